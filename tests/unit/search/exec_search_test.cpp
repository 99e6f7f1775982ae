// The search as a caller sees it: request faults in their order, paging and totals,
// min_score, hit shaping, more_like_this, the trace, and lack of memory.
#include <gtest/gtest.h>

#include <iterator>

#include "exec_fixture.h"
#include "mem_budget.h"

namespace kvl::search::executor {
namespace {

using testutil::ExecFixture;

class ExecSearch : public ExecFixture {};

TEST_F(ExecSearch, FaultAnswers) {
  struct Case {
    const char* body;
    Err code;
    const char* reason;  // a prefix of the error's text
  };
  const Case cases[] = {
      {R"({"sort":[true]})", Err::BadRequest, "invalid sort"},
      // The sort is checked before the aggregations and paging.
      {R"({"sort":[5],"from":-1,"aggs":{"x":{"nope":{}}}})", Err::BadRequest, "invalid sort"},
      {R"({"aggs":{"x":{"avg":5}}})", Err::BadRequest, "failed to parse aggregations"},
      {R"({"aggs":{"x":{"nope":{}}},"from":-1})", Err::Unsupported, "aggregation type [nope]"},
      {R"({"aggs":{"g":{"terms":{"field":"tag"},"aggs":{"in":{"global":{}}}}}})",
       Err::AggsExecution, "Global aggregations can only be defined as top level aggregations"},
      {R"({"sort":["_score"],"search_after":[1]})", Err::IllegalArgument,
       "search_after requires an explicit sort on fields"},
      {R"({"from":-1})", Err::IllegalArgument, "from/size must be non-negative"},
      {R"({"size":-1})", Err::IllegalArgument, "from/size must be non-negative"},
      {R"({"from":9991,"size":10})", Err::IllegalArgument,
       "from + size must be less than or equal to [10000] (index.max-result-window)"},
      // Sums past 64 bits are refused the same way, never wrapped.
      {R"({"from":9223372036854775807,"size":9223372036854775807})", Err::IllegalArgument,
       "from + size must be less than or equal to [10000]"},
      {R"({"query":{"bool":{"must":5}}})", Err::BadRequest, "failed to parse query"},
      // Plans the store cannot run, on the fast path...
      {R"({"query":{"knn":{"cv":{"vector":[1,0,0],"filter":{"ids":{"values":["d1"]}}}}}})",
       Err::Unsupported, "query construct: ids inside a filter context"},
      {R"({"query":{"knn":{"title":{"vector":[1]}}}})", Err::BadRequest,
       "knn on non-knn_vector field"},
      // ...and on the scan path, where the subject has no prefix.
      {R"({"sort":["n"],"query":{"knn":{"cv":{"vector":[1,0,0],
          "filter":{"ids":{"values":["d1"]}}}}}})",
       Err::Unsupported, "ids inside a filter context"},
      {R"({"sort":["n"],"query":{"knn":{"title":{"vector":[1]}}}})", Err::BadRequest,
       "knn on non-knn_vector field"},
  };
  for (const Case& c : cases) {
    auto a = search(c.body);
    EXPECT_EQ(code(a), c.code) << c.body << " " << a.text;
    EXPECT_TRUE(reason(a).starts_with(c.reason)) << c.body << " " << a.text;
  }

  // The name as the request gave it, for the answer to quote.
  auto missing = search("{}", {}, "no-such-index");
  EXPECT_EQ(code(missing), Err::IndexNotFound);
  EXPECT_EQ(reason(missing), "no-such-index");
  // Every fault answer unpinned the index.
  EXPECT_EQ(state("docs").refs.load(), 0u);
}

TEST_F(ExecSearch, PagingAndTotals) {
  struct Case {
    const char* body;
    std::size_t hits;
    std::string total;
  };
  const Case cases[] = {
      {R"({"from":9990,"size":10})", 0, "6/eq"},
      {R"({"size":0})", 0, "6/eq"},
      {R"({"from":4})", 2, "6/eq"},
      {R"({"from":"5","size":2.0})", 6, "6/eq"},  // other types count as absent
      {R"({"track_total_hits":5})", 6, "5/gte"},
      {R"({"track_total_hits":-1,"size":2})", 2, "2/gte"},  // -1 is false
      {R"({"track_total_hits":false,"size":2})", 2, "2/gte"},
      {R"({"track_total_hits":true,"size":2})", 2, "6/eq"},
      {R"({"track_total_hits":0,"size":0})", 0, "0/gte"},
      {R"({"track_total_hits":6,"size":0})", 0, "6/eq"},
      // Only descending "_score" clauses keep the score order (and the fast path).
      {R"({"sort":[],"size":1})", 1, "6/eq"},
      {R"({"sort":["_score"],"size":1})", 1, "6/eq"},
      {R"({"sort":[{"_score":"asc"}],"size":1})", 1, "6/eq"},
  };
  for (const Case& c : cases) {
    auto a = search(c.body);
    ASSERT_TRUE(a.ok()) << c.body << " " << a.text;
    EXPECT_EQ(ids(a).size(), c.hits) << c.body;
    EXPECT_EQ(total(a), c.total) << c.body;
  }
  // The page is a window on one ranking.
  auto all = ids(search(R"({"query":{"match":{"title":"fox zebra dog"}}})"));
  auto tail = ids(search(R"({"query":{"match":{"title":"fox zebra dog"}},"from":2,"size":2})"));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(tail, (std::vector<std::string>(all.begin() + 2, all.begin() + 4)));
}

TEST_F(ExecSearch, MinScoreCutsRankedResultsOnly) {
  auto full = search(R"({"query":{"knn":{"lv":{"vector":[0,0],"k":3}}}})");
  ASSERT_EQ(scores(full).size(), 3u) << full.text;
  // Scores 1.0, 0.5 and 0.2: 0.5 keeps two, and the total follows.
  auto cut = search(R"({"query":{"knn":{"lv":{"vector":[0,0],"k":3}}},"min_score":0.5})");
  EXPECT_EQ(ids(cut), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(total(cut), "2/eq");
  auto none = search(R"({"query":{"knn":{"lv":{"vector":[0,0],"k":3}}},"min_score":2})");
  EXPECT_TRUE(ids(none).empty());
  EXPECT_EQ(total(none), "0/eq");
  EXPECT_TRUE(at(none.body, {"hits", "max_score"}).isNull());

  // Constant scores are never cut.
  auto filt = search(R"({"query":{"term":{"tag":"b"}},"min_score":5})");
  EXPECT_EQ(ids(filt).size(), 3u);
  EXPECT_EQ(total(filt), "3/eq");

  // Nothing cut but more ranked than read: the kept count is only a lower bound.
  auto bound = search(R"({"query":{"knn":{"lv":{"vector":[0,0],"k":3}}},"size":1,
      "min_score":0.1})");
  EXPECT_EQ(ids(bound), (std::vector<std::string>{"d1"}));
  EXPECT_EQ(total(bound), "1/gte");
}

TEST_F(ExecSearch, HitShape) {
  // "_source": true embeds the stored text byte for byte; the alias name is reported.
  auto whole = search(R"({"query":{"ids":{"values":["d1"]}}})", {}, "docs-alias");
  ASSERT_TRUE(whole.ok()) << whole.text;
  EXPECT_NE(
      whole.text.find(
          R"("_index":"docs-alias","_id":"d1","_score":1,"_source":{"title":"quick brown fox", "body":"alpha",)"),
      std::string::npos)
      << whole.text;

  struct Case {
    const char* source;
    const char* want;  // the hit's "_source", or "-" for none
  };
  const Case cases[] = {
      {"false", "-"},
      {R"(["title","n"])", R"({"title":"lazy dog","n":2})"},
      {R"("t*")", R"({"title":"lazy dog","tag":"a"})"},
      {R"({"includes":["ti*","tag"],"excludes":["tag"]})", R"({"title":"lazy dog"})"},
      {"5", nullptr},  // unchanged: every key
  };
  for (const Case& c : cases) {
    std::string body =
        std::string(R"({"query":{"ids":{"values":["d2"]}},"_source":)") + c.source + "}";
    auto a = search(body);
    ASSERT_TRUE(a.ok()) << body << a.text;
    const json::Value hit = at(a.body, {"hits", "hits"}).arrayRef().at(0);
    auto src = json::get(hit, "_source");
    if (c.want == nullptr) {
      ASSERT_TRUE(src) << body;
      EXPECT_EQ(src->objectRef().size(), 9u) << show(*src);
    } else if (std::string_view(c.want) == "-") {
      EXPECT_FALSE(src) << a.text;
    } else {
      ASSERT_TRUE(src) << body;
      EXPECT_EQ(show(*src), c.want) << body;
    }
  }
}

TEST_F(ExecSearch, HighlightOnFullTextOnly) {
  // Highlights are cut from the stored text even when the hits do not show it.
  for (const std::string shown : {"", R"(,"_source":false)"}) {
    auto a = search(R"({"query":{"match":{"title":"FOX brown"}},
        "highlight":{"fields":{"title":{},"body":{},"n":{}}})" +
                    shown + "}");
    ASSERT_TRUE(a.ok()) << a.text;
    const json::Array& hits = at(a.body, {"hits", "hits"}).arrayRef();
    ASSERT_EQ(hits.size(), 2u);
    for (const json::Value& h : hits) {
      const std::string id(json::getStr(h, "_id").value_or(""));
      const json::Value hl = json::get(h, "highlight").value_or(json::null());
      if (id == "d1") {
        EXPECT_EQ(show(hl), R"({"title":["quick <em>brown</em> <em>fox</em>"]})") << shown;
      } else {
        EXPECT_EQ(show(hl), R"({"title":["the <em>fox</em> jumps over the <em>fox</em>"]})")
            << shown;
      }
      EXPECT_EQ(json::get(h, "_source").has_value(), shown.empty()) << shown;
    }
  }
  // A vector or filter search has no terms to mark.
  for (const char* body :
       {R"({"query":{"knn":{"cv":{"vector":[1,0,0],"k":1}}},
                              "highlight":{"fields":{"title":{}}}})",
        R"({"query":{"term":{"tag":"a"}},"highlight":{"fields":{"title":{}}}})"}) {
    auto n = search(body);
    ASSERT_TRUE(n.ok()) << n.text;
    EXPECT_EQ(n.text.find("highlight"), std::string::npos) << n.text;
  }
}

TEST_F(ExecSearch, MoreLikeThis) {
  struct Case {
    const char* mlt;
    std::vector<std::string> ids;  // sorted
  };
  const Case cases[] = {
      // Liked text: the words of three bytes or more, most frequent first.
      {R"({"fields":["title"],"like":"zebra zebra of"})", {"d4", "d5"}},
      // A liked document of another index, read through its fields.
      {R"({"fields":["title"],"like":[{"_index":"other","_id":"o1"}]})", {"d2"}},
      // The searched index is the default; a missing document adds nothing. One term:
      // "crossing" and "zebra" count once each, so the first in byte order is kept.
      {R"({"fields":["title"],"like":[{"_id":"d4"},{"_id":"nope"},{"_index":"gone","_id":"x"}],
          "max_query_terms":1})",
       {"d4"}},
  };
  for (const Case& c : cases) {
    std::string body = std::string(R"({"query":{"more_like_this":)") + c.mlt + "}}";
    auto a = search(body);
    ASSERT_TRUE(a.ok()) << body << " " << a.text;
    auto got = ids(a);
    std::ranges::sort(got);
    EXPECT_EQ(got, c.ids) << body;
  }

  // A liked document of an index the caller may not read is skipped as if missing.
  const char* body = R"({"query":{"more_like_this":{"fields":["title"],
      "like":["lazy",{"_index":"secret","_id":"s1"}]}}})";
  auto allowed = search(body);
  auto got = ids(allowed);
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"d2", "d4", "d5"})) << allowed.text;
  int asked_secret = 0;
  SearchOpts guarded;
  guarded.may_read_index = [&](std::string_view idx) {
    asked_secret += idx == "secret";
    return idx != "secret";
  };
  auto denied = search(body, guarded);
  EXPECT_EQ(ids(denied), (std::vector<std::string>{"d2"})) << denied.text;
  EXPECT_EQ(asked_secret, 1);

  // Without words to look for the query runs unchanged (and this one does not parse).
  auto b = rewriteMoreLikeThis(*eng_, mr_, "docs", *json::parse(mr_, R"({"like":"an of to"})"), {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), MltErr::Bad);
  auto unchanged = search(R"({"query":{"more_like_this":{"like":"an of"}}})");
  EXPECT_FALSE(unchanged.ok());
}

TEST_F(ExecSearch, TraceOfTheFastPath) {
  Trace t(mr_);
  auto a = search(R"({"query":{"term":{"tag":"b"}}})", traced(t));
  ASSERT_TRUE(a.ok()) << a.text;
  const json::Value tr = at(a.body, {"trace"});
  EXPECT_EQ(show(json::get(tr, "plan").value_or(json::null())), R"("filter_only")");
  EXPECT_EQ(show(json::get(tr, "score_formula").value_or(json::null())),
            R"x("constant 1.0 (filter context)")x");
  auto pushed = json::getStr(json::get(tr, "decisions").value_or(json::null()), "pushed_filter");
  ASSERT_TRUE(pushed) << show(tr);
  EXPECT_NE(pushed->find("tag"), std::string_view::npos);
  std::vector<std::string> stages;
  for (const json::Value& s : json::get(tr, "stages")->arrayRef()) {
    stages.emplace_back(json::getStr(s, "stage").value_or("?"));
    if (stages.back() == "plan") {
      EXPECT_FALSE(json::get(s, "note")) << show(s);
    } else if (stages.back() == "execute") {
      EXPECT_EQ(json::getStr(s, "note").value_or(""), "path=fast matched=3 total=3");
    } else if (stages.back() == "fetch_sources") {
      EXPECT_EQ(json::getStr(s, "note").value_or(""), "3 docs");
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"plan", "execute", "fetch_sources"}));
  // The trace comes right after "took".
  EXPECT_TRUE(a.text.starts_with(R"({"took":)")) << a.text;
  EXPECT_LT(a.text.find(R"("trace")"), a.text.find(R"("timed_out")"));

  Trace k(mr_);
  SearchOpts ko = traced(k);
  ko.limits.knn_ef_default = 0;
  auto kn = search(R"({"query":{"knn":{"cv":{"vector":[1,0,0],"k":2}}}})", ko);
  ASSERT_TRUE(kn.ok());
  // The plan's decision, then the width the graph search starts from and where it came from.
  ASSERT_EQ(k.detail.size(), 2u);
  EXPECT_EQ(k.detail[0].k, "knn");
  EXPECT_TRUE(k.detail[0].v.ends_with(" filter=none")) << k.detail[0].v;
  EXPECT_EQ(k.detail[1].k, "knn_ef");
  EXPECT_EQ(k.detail[1].v, "0 (server default)");

  // Without a query there is nothing planned to explain.
  Trace n(mr_);
  auto none = search("", traced(n));
  ASSERT_TRUE(none.ok());
  const json::Value ntr = at(none.body, {"trace"});
  EXPECT_EQ(show(json::get(ntr, "plan").value_or(json::null())), R"("")");
  EXPECT_FALSE(json::get(ntr, "score_formula"));
  EXPECT_EQ(show(json::get(ntr, "decisions").value_or(json::null())), "{}");
  EXPECT_EQ(json::get(ntr, "stages")->arrayRef().size(), 2u);

  // Error answers carry no trace.
  Trace e(mr_);
  auto bad = search(R"({"sort":[true]})", traced(e));
  EXPECT_EQ(bad.text.find("trace"), std::string::npos);
}

TEST_F(ExecSearch, SuggestRunsAfterASuccessfulSearchAndEndsTheAnswer) {
  auto a = search(R"({"size":1,"suggest":{"s":{"text":"jumsp zebar","term":{"field":"title",
                  "prefix_length":0}}}})");
  ASSERT_TRUE(a.ok()) << a.text;
  ASSERT_TRUE(a.body.isObject());
  EXPECT_EQ(std::prev(a.body.objectRef().end())->key, "suggest");
  EXPECT_NE(a.text.find(R"("suggest":{"s":[{"text":"jumsp","offset":0,"length":5,)"
                        R"("options":[{"text":"jumps",)"),
            std::string::npos)
      << a.text;
  EXPECT_NE(a.text.find(R"({"text":"zebar","offset":6,"length":5,"options":[{"text":"zebra",)"),
            std::string::npos)
      << a.text;

  SearchOpts typed;
  typed.typed_keys = true;
  auto t = search(R"({"size":0,"suggest":{"s":{"text":"fxo","phrase":{"field":"title"}}}})", typed);
  EXPECT_NE(t.text.find(R"("suggest":{"phrase#s":[{"text":"fxo","offset":0,"length":3,)"),
            std::string::npos)
      << t.text;

  // A failed search never runs its suggest section; a bad section fails the search.
  auto failed = search(R"({"sort":[true],"suggest":{"s":{"text":"x","term":{"field":"nope"}}}})");
  EXPECT_EQ(reason(failed), "invalid sort");
  auto bad = search(R"({"suggest":{"s":{"text":"x","term":{"field":"nope"}}}})");
  EXPECT_EQ(code(bad), Err::BadRequest);
  EXPECT_EQ(reason(bad), "suggest: unknown field");
}

TEST_F(ExecSearch, RunningOutOfMemoryReachesTheCallerAndUnpins) {
  // Every budget either answers in full or runs out of memory (std::bad_alloc for the arena,
  // OutOfMemory from the store), never a partial answer or a stuck pin.
  const char* bodies[] = {
      R"({"query":{"match":{"title":"fox"}},"highlight":{"fields":{"title":{}}},
          "_source":["title"]})",
      R"({"query":{"more_like_this":{"fields":["title"],"like":[{"_index":"other","_id":"o1"}]}}})",
      R"({"query":{"script_score":{"query":{"match_all":{}},"script":{"source":
          "Math.max(cosineSimilarity(params.query_vector, doc[params.f1]), cosineSimilarity(params.query_vector, doc[params.f2])) + 1.0",
          "params":{"query_vector":[1,0,0],"f1":"cv","f2":"cw"}}}}})",
      R"({"size":1,"suggest":{"t":{"text":"jumsp zebar","term":{"field":"title"}},
          "p":{"text":"jumsp zebar","phrase":{"field":"title"}}}})",
  };
  for (const char* text : bodies) {
    std::pmr::monotonic_buffer_resource parse_mr;
    auto body = json::parse(parse_mr, text);
    ASSERT_TRUE(body) << text;
    bool answered = false;
    int ooms = 0;
    for (std::size_t limit = 256; !answered && limit < (std::size_t{1} << 22); limit *= 2) {
      mem_budget::LimitAllocator budget(mem_budget::processAllocator(), limit);
      std::pmr::monotonic_buffer_resource arena(256, &budget);
      try {
        auto out = runSearch(*eng_, arena, "docs", body, {});
        if (out) {
          answered = true;
        } else {
          // Running short never turns into a refusal of the search.
          EXPECT_EQ(out.error(), Err::OutOfMemory) << text << " at " << limit;
          ++ooms;
        }
      } catch (const std::bad_alloc&) {
        ++ooms;
      }
      EXPECT_EQ(state("docs").refs.load(), 0u) << text << " at " << limit;
    }
    EXPECT_TRUE(answered) << text;
    EXPECT_GT(ooms, 0) << text;
  }
}

}  // namespace
}  // namespace kvl::search::executor
