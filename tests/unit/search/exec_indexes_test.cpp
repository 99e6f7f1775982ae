// A search over several indexes, checked against the answers each index gives on its own:
// totals and "took" add up, hits interleave by score with ties in index order, the page is cut
// after the merge, aggregations merge by kind; the first failing index ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exec_fixture.h"
#include "search/aggs.h"

namespace kvl::search::executor {
namespace {

using testutil::ExecFixture;
using testutil::kDocCount;

class ExecIndexes : public ExecFixture {
 protected:
  std::pmr::monotonic_buffer_resource arena_;

  SearchRequest request(std::string_view body, std::int64_t upto) {
    auto b = json::parse(arena_, json::copyText(arena_, body));
    EXPECT_TRUE(b.has_value()) << body;
    auto r = readSearchRequest(arena_, *b, {.from = 0, .size = upto, .query = std::nullopt});
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  std::string text(json::Value v) {
    // Elapsed time is the one member that may differ between two runs.
    if (v.isObject() && v.objectRef().find("took") != nullptr)
      v.objectRef().set("took", json::int_(0));
    auto t = json::stringify(arena_, v);
    return t ? std::string(*t) : "";
  }

  // The merged answer built from each index's own rendered answer: what the merge must equal.
  std::string reference(std::span<const std::string_view> names, const SearchRequest& req,
                        const IndexesPage& page) {
    std::int64_t took = 0, total = 0;
    bool gte = false;
    std::vector<json::Value> hits;
    for (std::string_view name : names) {
      auto out = runSearch(*eng_, arena_, name, req, {});
      EXPECT_TRUE(out.has_value()) << name;
      if (!out) return "";
      took += json::asI64(at(*out, {"took"})).value_or(0);
      total += json::asI64(at(*out, {"hits", "total", "value"})).value_or(0);
      gte = gte || json::asStr(at(*out, {"hits", "total", "relation"})) == "gte";
      for (const json::Value& h : at(*out, {"hits", "hits"}).arrayRef()) hits.push_back(h);
    }
    auto score = [](const json::Value& h) { return json::asF64(at(h, {"_score"})); };
    std::stable_sort(hits.begin(), hits.end(), [&](const json::Value& a, const json::Value& b) {
      const auto sa = score(a), sb = score(b);
      if (!sb) return sa.has_value();
      return sa && *sa > *sb;
    });
    const std::size_t n = hits.size();
    const std::size_t start = page.whole ? 0 : std::min<std::size_t>(page.from, n);
    const std::size_t end = page.whole ? n : std::min<std::size_t>(start + page.size, n);
    json::Value shown = json::arr(arena_);
    std::optional<double> max;
    for (std::size_t i = start; i < end; ++i) {
      shown.arrayRef().push_back(hits[i]);
      if (const auto s = score(hits[i]); s && (!max || *s > *max)) max = *s;
    }
    json::Value body = renderAnswer(arena_, {.took_ms = took,
                                             .total = {.value = total, .exact = !gte},
                                             .max_score = max,
                                             .hits = shown});
    return text(body);
  }

  // The answer without its aggregations, which the merge combines as state (see
  // AggregationsCombineEveryIndex).
  std::string hitsOf(json::Value v) {
    if (v.isObject()) v.objectRef().erase("aggregations");
    return text(v);
  }
};

TEST_F(ExecIndexes, MergedAnswerEqualsTheMergeOfEachIndexAnswer) {
  struct Case {
    const char* body;
    IndexesPage page;
  };
  const Case cases[] = {
      // Scores from two indexes interleave.
      {R"({"query":{"match":{"title":"lazy dog fox"}}})", {.from = 0, .size = 10}},
      // The page is cut after the merge; a page past the end is empty, the total still counts.
      {R"({"query":{"match":{"title":"lazy dog fox"}}})", {.from = 1, .size = 2}},
      {R"({"query":{"match":{"title":"lazy dog fox"}}})", {.from = 50, .size = 5}},
      // Equal scores keep index order, then each index's order.
      {R"({"query":{"match_all":{}}})", {.from = 0, .size = 10}},
      {R"({"query":{"match_all":{}}})", {.whole = true}},
      // Hits beside aggregations (scan path).
      {R"({"aggs":{"t":{"terms":{"field":"tag"}},"h":{"top_hits":{"size":2}},
           "f":{"filter":{"term":{"tag":"b"}},"aggs":{"n":{"histogram":{"field":"n","interval":2}}}}}})",
       {.from = 0, .size = 3}},
  };
  const std::string_view names[] = {"docs", "other"};
  for (const Case& c : cases) {
    const SearchRequest req = request(c.body, c.page.whole ? 10000 : c.page.from + c.page.size);
    auto merged = runSearchIndexes(*eng_, arena_, names, req, {}, c.page);
    ASSERT_TRUE(merged.has_value()) << c.body;
    EXPECT_EQ(hitsOf(*merged), reference(names, req, c.page)) << c.body;
  }
}

// Aggregations combine the state of every index: counts add up, metrics below a bucket and
// top hits see the documents of all of them.
TEST_F(ExecIndexes, AggregationsCombineEveryIndex) {
  const SearchRequest req = request(
      R"({"size":0,"aggs":{"t":{"terms":{"field":"tag","size":1},
          "aggs":{"s":{"sum":{"field":"n"}}}},"all":{"filter":{"match_all":{}},
          "aggs":{"h":{"top_hits":{"size":7,"_source":false}},
          "c":{"value_count":{"field":"title"}}}}}})",
      0);
  const std::string_view names[] = {"other", "docs"};
  auto merged = runSearchIndexes(*eng_, arena_, names, req, {}, {.from = 0, .size = 0});
  ASSERT_TRUE(merged.has_value());
  const json::Value aggs = at(*merged, {"aggregations"});
  EXPECT_EQ(text(at(aggs, {"t"})),
            R"({"doc_count_error_upper_bound":0,"sum_other_doc_count":3,"buckets":[)"
            R"({"key":"b","doc_count":3,"s":{"value":12}}]})");
  EXPECT_EQ(json::asI64(at(aggs, {"all", "doc_count"})), kDocCount + 1);
  EXPECT_EQ(json::asI64(at(aggs, {"all", "c", "value"})), kDocCount + 1);
  std::string ids;
  for (const json::Value& h : at(aggs, {"all", "h", "hits", "hits"}).arrayRef())
    ids += std::string(json::getStr(h, "_index").value_or("?")) + "/" +
           std::string(json::getStr(h, "_id").value_or("?")) + " ";
  EXPECT_EQ(ids, "other/o1 docs/d1 docs/d2 docs/d3 docs/d4 docs/d5 docs/d6 ");
}

TEST_F(ExecIndexes, TiesFollowIndexOrder) {
  const SearchRequest req = request(R"({"query":{"match_all":{}}})", 10);
  const std::string_view names[] = {"other", "docs"};
  auto merged = runSearchIndexes(*eng_, arena_, names, req, {}, {.from = 0, .size = 3});
  ASSERT_TRUE(merged.has_value());
  const json::Array& hits = at(*merged, {"hits", "hits"}).arrayRef();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(json::getStr(hits[0], "_id"), "o1");
  EXPECT_EQ(json::getStr(hits[1], "_id"), "d1");
  EXPECT_EQ(json::asI64(at(*merged, {"hits", "total", "value"})), kDocCount + 1);
}

// Hits in a field's order interleave by their sort values, as one index would order them; the
// values and the null scores stay as each index gave them.
TEST_F(ExecIndexes, FieldSortsMergeByTheirClauses) {
  const struct {
    const char* body;
    IndexesPage page;
    const char* ids;
  } cases[] = {
      {R"({"sort":[{"n":"asc"}]})", {.from = 0, .size = 10}, "d1,d2,d3,d4,d5,d6,o1"},
      {R"({"sort":[{"n":{"order":"desc","missing":"_first"}}]})",
       {.from = 0, .size = 3},
       "o1,d6,d5"},
      {R"({"sort":[{"n":{"order":"desc","missing":4}},"_id"]})",
       {.from = 1, .size = 4},
       "d5,d4,o1,d3"},
      {R"({"sort":[{"_id":"desc"}]})", {.from = 0, .size = 2}, "o1,d6"},
      {R"({"sort":["_doc"]})", {.from = 5, .size = 3}, "d6,o1"},
  };
  const std::string_view names[] = {"docs", "other"};
  for (const auto& c : cases) {
    const SearchRequest req = request(c.body, c.page.from + c.page.size);
    auto merged = runSearchIndexes(*eng_, arena_, names, req, {}, c.page);
    ASSERT_TRUE(merged.has_value()) << c.body;
    std::string ids;
    for (const json::Value& h : at(*merged, {"hits", "hits"}).arrayRef()) {
      ids += (ids.empty() ? "" : ",") + std::string(json::getStr(h, "_id").value_or("?"));
      EXPECT_TRUE(at(h, {"_score"}).isNull()) << c.body;
      EXPECT_TRUE(at(h, {"sort"}).isArray()) << c.body;
    }
    EXPECT_EQ(ids, c.ids) << c.body;
    EXPECT_TRUE(at(*merged, {"hits", "max_score"}).isNull()) << c.body;
  }
}

TEST_F(ExecIndexes, FirstFailingIndexEndsTheSearch) {
  const SearchRequest req = request(R"({"query":{"match_all":{}}})", 10);
  const std::string_view names[] = {"docs", "nope", "other"};
  auto merged = runSearchIndexes(*eng_, arena_, names, req, {}, {});
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(merged.error().code, Err::IndexNotFound);
  EXPECT_EQ(merged.error().text, "nope");
  auto counted = countIndexes(*eng_, arena_, names, std::nullopt, {});
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().code, Err::IndexNotFound);
}

TEST_F(ExecIndexes, CountsAddUp) {
  const std::string_view names[] = {"docs", "other", "secret"};
  auto all = countIndexes(*eng_, arena_, names, std::nullopt, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, static_cast<std::int64_t>(kDocCount) + 2);
  auto body = json::parse(arena_, R"({"query":{"match":{"title":"zebra"}}})");
  auto some = countIndexes(*eng_, arena_, names, *body, {});
  ASSERT_TRUE(some.has_value());
  EXPECT_EQ(*some, 3);
}

}  // namespace
}  // namespace kvl::search::executor
