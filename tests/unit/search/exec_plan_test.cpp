// Plan execution on a real store: hits, totals and scores of every plan kind, and the
// score and ef rules behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "exec_fixture.h"

namespace kvl::search::executor {
namespace {

using index::mapping::SpaceType;
using planner::ScoreKind;
using testutil::ExecFixture;

TEST(ScoreNormalize, SpacesAndKinds) {
  struct Case {
    ScoreKind kind;
    SpaceType space;
    double raw, want;
  };
  const Case cases[] = {
      {ScoreKind::knn_query, SpaceType::cosinesimil, 0.2, 0.9},
      {ScoreKind::knn_script, SpaceType::cosinesimil, 0.2, 1.8},
      {ScoreKind::knn_script_os3, SpaceType::cosinesimil, 0.2, 0.9},
      {ScoreKind::knn_query, SpaceType::l2, 1.0, 0.5},
      {ScoreKind::knn_script, SpaceType::l2, 0.0, 1.0},
      {ScoreKind::knn_query, SpaceType::innerproduct, 3.0, 4.0},
      {ScoreKind::knn_query, SpaceType::innerproduct, 0.0, 1.0},
      {ScoreKind::knn_query, SpaceType::innerproduct, -1.0, 0.5},
      {ScoreKind::knn_script, SpaceType::innerproduct, -3.0, 0.25},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(score::normalize(c.kind, c.space, c.raw), c.want)
        << int(c.kind) << " " << int(c.space) << " " << c.raw;
  }
}

TEST(EfRules, EfForDimension) {
  struct Case {
    std::int32_t base;
    std::size_t dim;
    std::int32_t want;
  };
  const Case cases[] = {
      {100, 384, 100},    {100, 385, 100},
      {100, 768, 200},    {100, 4096, 400},
      {1000, 1536, 2048}, {0, 4096, 0},
      {-5, 4096, -5},     {100, 3, 100},
      {600, 1024, 1600},  {2000000000, std::size_t{1} << 40, 2048},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(efForDim(c.base, c.dim), c.want) << c.base << " x " << c.dim;
  }
}

TEST(EfRules, EfFromIndexSettings) {
  std::pmr::monotonic_buffer_resource mr;
  struct Case {
    const char* settings;
    std::optional<std::int32_t> want;
  };
  const Case cases[] = {
      {R"({"index":{"knn.algo_param.ef_search":"128"}})", 128},
      {R"({"index":{"knn.algo_param.ef_search":256}})", 256},
      {R"({"knn.algo_param.ef_search":64})", 64},
      {R"({"index":{"knn":{"algo_param":{"ef_search":"32"}}}})", 32},
      {R"({"knn":{"algo_param":{"ef_search":48}}})", 48},
      // A flat text that does not parse ends the lookup, even with a nested value.
      {R"({"index":{"knn.algo_param.ef_search":"12x","knn":{"algo_param":{"ef_search":5}}}})",
       std::nullopt},
      // So does a flat value of another kind: it is no width.
      {R"({"index":{"knn.algo_param.ef_search":true,"knn":{"algo_param":{"ef_search":5}}}})",
       std::nullopt},
      // Every spelling of the setting counts, also with "index." at the top, or beside an
      // "index" member that holds no settings.
      {R"({"index.knn.algo_param.ef_search":80})", 80},
      {R"({"index":5,"knn.algo_param.ef_search":64})", 64},
      {R"({"index":{"knn":{"algo_param":5}}})", std::nullopt},
      {R"({"index":{"knn":{"algo_param":{"ef_search":1.5}}}})", std::nullopt},
      {R"({"index":{"knn.algo_param.ef_search":"99999999999"}})", std::nullopt},
      {R"({"index":{"knn.algo_param.ef_search":99999999999}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = json::parse(mr, c.settings);
    ASSERT_TRUE(v) << c.settings;
    EXPECT_EQ(settingsEfSearch(*v), c.want) << c.settings;
  }
}

class ExecPlan : public ExecFixture {};

TEST_F(ExecPlan, ConstantScorePlansAndTheirTotals) {
  struct Case {
    const char* body;
    std::vector<std::string> ids;  // empty: checked by count only
    std::string total;
    std::size_t hits;
  };
  const Case cases[] = {
      // No body: every document, in the store's order.
      {"", {}, "6/eq", 6},
      {R"({"query":{"match_all":{}},"size":2})", {}, "6/eq", 2},
      {R"({"query":{"term":{"tag":"b"}}})", {}, "3/eq", 3},
      {R"({"query":{"term":{"tag":"nope"}}})", {}, "0/eq", 0},
      // ids: a missing id is simply absent; the total counts the documents fetched.
      {R"({"query":{"ids":{"values":["d3","nope","d1"]}}})", {"d3", "d1"}, "2/eq", 2},
      // An ids query is not cut to the page end when counting.
      {R"({"query":{"ids":{"values":["d3","d1","d2"]}},"size":1})", {"d3"}, "3/eq", 1},
  };
  for (const Case& c : cases) {
    auto a = search(c.body);
    ASSERT_TRUE(a.ok()) << c.body << a.text;
    EXPECT_EQ(total(a), c.total) << c.body;
    EXPECT_EQ(ids(a).size(), c.hits) << c.body;
    if (!c.ids.empty()) {
      EXPECT_EQ(ids(a), c.ids) << c.body;
    }
    for (double s : scores(a)) EXPECT_EQ(s, 1.0) << c.body;
    if (c.hits == 0) {
      EXPECT_TRUE(at(a.body, {"hits", "max_score"}).isNull()) << c.body;
    }
  }
  // A field the index does not map has no column; its documents are read from their
  // sources, and none here holds it.
  SearchOpts scan;
  scan.limits.scan_max_docs = 1000;
  auto u = search(R"({"query":{"term":{"unmapped":"x"}}})", scan);
  ASSERT_TRUE(u.ok()) << u.text;
  EXPECT_EQ(total(u), "0/eq");
  EXPECT_TRUE(ids(u).empty());
}

TEST_F(ExecPlan, FilterAtTheCapIsALowerBound) {
  // Three matches, a cap of 2: the store is asked for two and the total cannot be exact.
  auto a = search(R"({"query":{"term":{"tag":"b"}},"size":1,"track_total_hits":2})");
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(total(a), "2/gte");
  EXPECT_EQ(ids(a).size(), 1u);
}

TEST_F(ExecPlan, FullTextScoresRankAndCount) {
  auto a = search(R"({"query":{"match":{"title":"fox"}}})");
  ASSERT_TRUE(a.ok()) << a.text;
  auto got = ids(a);
  ASSERT_EQ(got.size(), 2u) << a.text;
  // "fox" twice in d3's title ranks it above d1.
  EXPECT_EQ(got[0], "d3");
  EXPECT_EQ(got[1], "d1");
  auto s = scores(a);
  EXPECT_GT(s[0], s[1]);
  EXPECT_GT(s[1], 0.0);
  EXPECT_EQ(json::asF64(at(a.body, {"hits", "max_score"})).value_or(-1), s[0]);
  EXPECT_EQ(total(a), "2/eq");

  // Over two text columns the ranks are fused; body's "fox" brings d2 in.
  Trace t(mr_);
  auto m =
      search(R"({"query":{"multi_match":{"query":"fox","fields":["title","body"]}}})", traced(t));
  ASSERT_TRUE(m.ok()) << m.text;
  EXPECT_EQ(t.plan_kind, "fts_multi");
  auto mid = ids(m);
  std::ranges::sort(mid);
  EXPECT_EQ(mid, (std::vector<std::string>{"d1", "d2", "d3"}));
  EXPECT_EQ(total(m), "3/eq");
  auto ms = scores(m);
  EXPECT_TRUE(std::ranges::is_sorted(ms, std::greater<>())) << m.text;
}

// A bool's text clauses all score: the hits are the documents its required clauses match
// (each of them, a group of alternatives by any one), scored by the sum of what every clause
// that matches them scores alone, on the fast path and on the scored scan road (a sort on the
// score with an aggregation beside). The reference is each clause searched on its own.
TEST_F(ExecPlan, BoolScoresAreTheSumOfItsTextClauses) {
  struct Part {
    const char* match;  // one single-field match, searched alone for its scores
    int group;          // 0: adds to the score only; else the required clause it belongs to
  };
  struct Case {
    const char* query;
    std::vector<Part> parts;
  };
  const Case cases[] = {
      {R"({"bool":{"must":[{"match":{"title":"fox"}},{"match":{"body":"alpha"}}]}})",
       {{R"({"match":{"title":"fox"}})", 1}, {R"({"match":{"body":"alpha"}})", 2}}},
      {R"({"bool":{"must":{"match":{"title":"fox"}},"should":{"match":{"body":"alpha"}}}})",
       {{R"({"match":{"title":"fox"}})", 1}, {R"({"match":{"body":"alpha"}})", 0}}},
      {R"({"bool":{"should":[{"match":{"title":"zebra"}},{"match":{"body":"fox"}}]}})",
       {{R"({"match":{"title":"zebra"}})", 0}, {R"({"match":{"body":"fox"}})", 0}}},
      {R"({"bool":{"should":[{"match":{"title":"fox"}},{"match":{"title":"quick"}}],
          "minimum_should_match":2}})",
       {{R"({"match":{"title":"fox"}})", 1}, {R"({"match":{"title":"quick"}})", 2}}},
      {R"({"bool":{"must":{"match":{"title":"fox"}},"minimum_should_match":1,
          "should":[{"match":{"title":"quick"}},{"match":{"body":"alpha"}}]}})",
       {{R"({"match":{"title":"fox"}})", 1},
        {R"({"match":{"title":"quick"}})", 2},
        {R"({"match":{"body":"alpha"}})", 2}}},
      {R"({"query_string":{"query":"fox AND alpha"}})",
       {{R"({"match":{"title":"fox"}})", 1},
        {R"({"match":{"body":"fox"}})", 1},
        {R"({"match":{"title":"alpha"}})", 2},
        {R"({"match":{"body":"alpha"}})", 2}}},
      {R"({"bool":{"must":[{"bool":{"should":[{"match":{"title":"dog"}},{"match":{"body":"fox"}}]}},
          {"bool":{"should":[{"match":{"title":"lazy"}},{"match":{"body":"alpha"}}]}}]}})",
       {{R"({"match":{"title":"dog"}})", 1},
        {R"({"match":{"body":"fox"}})", 1},
        {R"({"match":{"title":"lazy"}})", 2},
        {R"({"match":{"body":"alpha"}})", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::map<std::string, double> want;  // id -> summed score
    std::map<std::string, std::set<int>> met;
    std::set<int> groups;
    for (const Part& p : c.parts) {
      auto alone = search(fmt::format(R"({{"query":{},"size":100}})", p.match));
      ASSERT_TRUE(alone.ok()) << alone.text;
      const auto is = ids(alone);
      const auto ss = scores(alone);
      for (std::size_t i = 0; i < is.size(); ++i) {
        want[is[i]] += ss[i];
        if (p.group != 0) met[is[i]].insert(p.group);
      }
      if (p.group != 0) groups.insert(p.group);
    }
    std::erase_if(want, [&](const auto& kv) { return !groups.empty() && met[kv.first] != groups; });
    ASSERT_FALSE(want.empty());
    for (const char* shape : {R"({{"query":{},"size":100}})",
                              R"({{"query":{},"size":100,"sort":["_score"],
                                   "aggs":{{"t":{{"terms":{{"field":"tag"}}}}}}}})"}) {
      auto a = search(fmt::format(fmt::runtime(shape), c.query));
      ASSERT_TRUE(a.ok()) << a.text;
      const auto is = ids(a);
      const auto ss = scores(a);
      EXPECT_EQ(total(a), std::to_string(want.size()) + "/eq");
      ASSERT_EQ(is.size(), want.size()) << a.text;
      for (std::size_t i = 0; i < is.size(); ++i) {
        ASSERT_TRUE(want.contains(is[i])) << is[i];
        EXPECT_NEAR(ss[i], want[is[i]], 1e-5) << is[i];
      }
      EXPECT_TRUE(std::ranges::is_sorted(ss, std::greater<>())) << a.text;
    }
  }
}

TEST_F(ExecPlan, KnnScoresPerSpace) {
  struct Case {
    const char* body;
    std::string first, last;
    std::vector<double> scores;
  };
  const Case cases[] = {
      // cosine: distances 0, 1 (d2, d4, d5) and 2 -> (2 - d) / 2
      {R"({"query":{"knn":{"cv":{"vector":[1,0,0],"k":5}}}})",
       "d1",
       "d3",
       {1.0, 0.5, 0.5, 0.5, 0.0}},
      // l2: squared distances 0, 1, 4 -> 1 / (1 + d)
      {R"({"query":{"knn":{"lv":{"vector":[0,0],"k":3}}}})", "d1", "d3", {1.0, 0.5, 0.2}},
      // inner product 3, 0, -1 on an exhaustive (non-graph) field
      {R"({"query":{"knn":{"iv":{"vector":[1,0],"k":3}}}})", "d1", "d2", {4.0, 1.0, 0.5}},
      // a k-NN script score keeps 1 + cosine under older compatibility
      {R"({"query":{"script_score":{"query":{"match_all":{}},"script":{"lang":"knn",
          "source":"knn_score","params":{"field":"cv","query_value":[1,0,0],
          "space_type":"cosinesimil"}}}}})",
       "d1",
       "d3",
       {2.0, 1.0, 1.0, 1.0, 0.0}},
  };
  for (const Case& c : cases) {
    auto a = search(c.body);
    ASSERT_TRUE(a.ok()) << c.body << a.text;
    auto got = ids(a);
    ASSERT_EQ(got.size(), c.scores.size()) << a.text;
    EXPECT_EQ(got.front(), c.first) << c.body;
    EXPECT_EQ(got.back(), c.last) << c.body;
    auto s = scores(a);
    for (std::size_t i = 0; i < s.size(); ++i) EXPECT_NEAR(s[i], c.scores[i], 1e-6) << c.body;
  }
  // The same script score under compatibility 3 halves it.
  auto os3 = search(R"({"query":{"script_score":{"query":{"match_all":{}},"script":{"lang":"knn",
      "source":"knn_score","params":{"field":"cv","query_value":[1,0,0],
      "space_type":"cosinesimil"}}}},"size":1})",
                    [] {
                      SearchOpts o;
                      o.knn_score_os3 = true;
                      return o;
                    }());
  ASSERT_EQ(scores(os3).size(), 1u) << os3.text;
  EXPECT_NEAR(scores(os3)[0], 1.0, 1e-6);
}

TEST_F(ExecPlan, KnnKBoundsHitsAndMakesTheTotalExact) {
  auto a = search(R"({"query":{"knn":{"cv":{"vector":[1,0,0],"k":2}}},"size":20})");
  ASSERT_TRUE(a.ok()) << a.text;
  ASSERT_EQ(ids(a).size(), 2u) << a.text;
  EXPECT_EQ(ids(a).front(), "d1");
  EXPECT_EQ(total(a), "2/eq");

  // A script score has no k: it ranks every vector, the page cuts the hits only.
  auto s = search(R"({"query":{"script_score":{"query":{"match_all":{}},"script":{"lang":"knn",
      "source":"knn_score","params":{"field":"cv","query_value":[1,0,0],
      "space_type":"cosinesimil"}}}},"size":2})");
  ASSERT_TRUE(s.ok()) << s.text;
  EXPECT_EQ(ids(s).size(), 2u);
  EXPECT_EQ(total(s), "5/eq");

  // A filter pushed into the k-NN query.
  auto f = search(R"({"query":{"knn":{"cv":{"vector":[1,0,0],"k":5,
      "filter":{"term":{"tag":"b"}}}}}})");
  ASSERT_TRUE(f.ok()) << f.text;
  auto fid = ids(f);
  EXPECT_EQ(fid.size(), 3u) << f.text;
  EXPECT_EQ(fid.front(), "d4") << f.text;  // distance 1 beats d3's 2; d4 < d5 on ties
}

TEST_F(ExecPlan, MultiFieldMaximumKeepsTheBestScorePerDocument) {
  auto a = search(R"({"query":{"script_score":{"query":{"match_all":{}},"script":{"source":
      "Math.max(cosineSimilarity(params.query_vector, doc[params.f1]), cosineSimilarity(params.query_vector, doc[params.f2])) + 1.0",
      "params":{"query_vector":[1,0,0],"f1":"cv","f2":"cw"}}}}})");
  ASSERT_TRUE(a.ok()) << a.text;
  // d1 is the query in cv, d2 in cw: both 1.0, ordered by id. d4 and d5 tie at 0.5 in both
  // fields; d3 is opposite in both.
  EXPECT_EQ(ids(a), (std::vector<std::string>{"d1", "d2", "d4", "d5", "d3"}));
  auto s = scores(a);
  ASSERT_EQ(s.size(), 5u);
  const double want[] = {1.0, 1.0, 0.5, 0.5, 0.0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(s[i], want[i], 1e-6) << i;
  EXPECT_EQ(total(a), "5/eq");
}

TEST_F(ExecPlan, SparseAndHybrid) {
  Trace t(mr_);
  auto sp =
      search(R"({"query":{"neural_sparse":{"feat":{"query_tokens":{"apple":1.0}}}}})", traced(t));
  ASSERT_TRUE(sp.ok()) << sp.text;
  EXPECT_EQ(t.plan_kind, "sparse");
  auto sid = ids(sp);
  ASSERT_GE(sid.size(), 2u) << sp.text;
  EXPECT_EQ(sid[0], "d1");  // weight 2 beats 1
  EXPECT_EQ(sid[1], "d2");
  EXPECT_TRUE(std::ranges::is_sorted(scores(sp), std::greater<>())) << sp.text;

  Trace th(mr_);
  auto h = search(R"({"query":{"hybrid":{"queries":[{"match":{"title":"zebra"}},
      {"knn":{"cv":{"vector":[1,0,0]}}}]}}})",
                  traced(th));
  ASSERT_TRUE(h.ok()) << h.text;
  EXPECT_EQ(th.plan_kind, "hybrid");
  auto hid = ids(h);
  std::ranges::sort(hid);
  // The text leg brings d4 and d5; the vector leg has no k of its own and ranks every
  // vector, so d4 and d5, found by both legs, lead the fused ranking.
  EXPECT_EQ(hid, (std::vector<std::string>{"d1", "d2", "d3", "d4", "d5"})) << h.text;
  EXPECT_EQ(total(h), "5/eq");
  auto top = ids(h);
  top.resize(2);
  std::ranges::sort(top);
  EXPECT_EQ(top, (std::vector<std::string>{"d4", "d5"})) << h.text;
  EXPECT_TRUE(std::ranges::is_sorted(scores(h), std::greater<>())) << h.text;
}

TEST_F(ExecPlan, ExecutePlanDirectly) {
  auto& st = state("docs");
  const ExecParams kParams{
      .extract_upto = 10, .total_cap = 10000, .knn_ef_default = 100, .knn_score_os3 = false};
  // An empty plan touches nothing: no hits, exact zero.
  auto e = executePlan(st, mr_, planner::Plan{planner::Plan::Empty{}}, kParams);
  ASSERT_TRUE(e);
  const ExecResult& er = *e;
  EXPECT_TRUE(er.ids.empty());
  EXPECT_EQ(er.total, 0u);
  EXPECT_TRUE(er.total_exact);

  // Plans that cannot run are refused: unsupported ones as not done here, bad ones as the
  // client's fault, each with its reason.
  auto u =
      executePlan(st, mr_, planner::Plan{planner::Plan::Unsupported{"nested sorting"}}, kParams);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), Err::Unsupported);
  EXPECT_EQ(u.error().text, "query construct: nested sorting");
  auto b = executePlan(st, mr_, planner::Plan{planner::Plan::Bad{"broken leg"}}, kParams);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), Err::BadRequest);
  EXPECT_EQ(b.error().text, "broken leg");

  // A filter the store refuses fails the call with an engine error.
  auto f =
      executePlan(st, mr_, planner::Plan{planner::Plan::FilterOnly{"no_such_col = 1"}}, kParams);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), Err::Engine);
  // The store's text travels in the error itself, for the answer to show.
  EXPECT_NE(f.error().text.find("no_such_col"), std::string::npos) << f.error().text;
}

TEST_F(ExecPlan, SourcesFollowThePageAndShowMissingDocumentsAsEmpty) {
  auto& st = state("docs");
  std::pmr::vector<Match> page(&mr_);
  for (const char* id : {"d2", "gone", "d1"}) {
    page.push_back(Match{.id = id, .keys = std::pmr::vector<SortKey>(&mr_)});
  }
  auto src = fetchSources(st, mr_, page);
  ASSERT_TRUE(src);
  ASSERT_EQ(src->size(), 3u);
  EXPECT_NE((*src)[0].find("lazy dog"), std::string_view::npos);
  EXPECT_EQ((*src)[1], "{}");
  EXPECT_NE((*src)[2].find("quick brown fox"), std::string_view::npos);

  auto none = fetchSources(st, mr_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kvl::search::executor
