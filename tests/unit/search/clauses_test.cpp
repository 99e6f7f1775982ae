// What queries and aggregations cost in clauses, and where the limit refuses them.
#include "search/clauses.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "index/json_fixture.h"

namespace kvl::search::clauses {
namespace {

// Each test parses its JSON into the fixture's arena and asks count() for the clause cost.
class Clauses : public ::testing::Test {
 protected:
  // When parsing fails, the failed EXPECT is recorded and 0 is returned, so a bad case also fails
  // its count check instead of crashing.
  std::uint64_t ofQuery(std::string_view text) {
    auto q = dsl::parse(j.mr, j.parse(text));
    EXPECT_TRUE(q.has_value()) << text;
    return q ? count(**q) : 0;
  }
  std::uint64_t ofAggs(std::string_view text) {
    auto a = aggs::parse(j.mr, j.parse(text));
    EXPECT_TRUE(a.has_value()) << text;
    return a ? count(*a) : 0;
  }
  test::JsonArena j;
};

// The table pins the per-kind costs. A match costs one per word, splitting on spaces and
// punctuation, so "one,two;three" costs 3, and an empty match still costs 1. terms costs 1 however
// many values it lists. multi_match and query_string with fields multiply words by fields (2 × 3 =
// 6, 2 × 2 = 4). In the bool case 1 + 2 + 1 + 1 = 5. In the nested-should case, 2 terms plus 1 for
// the empty bool give 3, so a non-empty bool adds nothing of its own.
TEST_F(Clauses, EveryKindCountsWhatItCostsPerDocument) {
  struct Case {
    const char* query;
    std::uint64_t want;
  };
  const Case cases[] = {
      {R"({"term":{"k":"a"}})", 1},
      {R"({"terms":{"k":["a","b","c"]}})", 1},
      {R"({"match_all":{}})", 1},
      {R"({"match":{"t":"quick brown fox"}})", 3},
      {R"({"match":{"t":""}})", 1},
      {R"({"match":{"t":"one,two;three"}})", 3},
      {R"({"match_phrase":{"t":"to be or not to be"}})", 6},
      {R"({"multi_match":{"query":"a b","fields":["x","y","z"]}})", 6},
      {R"({"query_string":{"query":"a AND b"}})", 3},
      {R"({"query_string":{"query":"a b","fields":["x","y"]}})", 4},
      {R"({"bool":{}})", 1},
      {R"({"bool":{"must":[{"term":{"k":"a"}}],"should":[{"match":{"t":"x y"}}],"must_not":[{"term":{"k":"b"}}],"filter":[{"range":{"n":{"gt":1}}}]}})",
       5},
      {R"({"bool":{"should":[{"bool":{"should":[{"term":{"k":"a"}},{"term":{"k":"b"}}]}},{"bool":{}}]}})",
       3},
      {R"({"nested":{"path":"p","query":{"bool":{"must":[{"term":{"p.a":1}},{"term":{"p.b":2}}]}}}})",
       2},
      {R"({"span_near":{"clauses":[{"span_term":{"t":"a"}},{"span_term":{"t":"b"}}],"slop":1}})",
       3},
      {R"({"terms_set":{"k":{"terms":["a","b","c","d"],"minimum_should_match":2}}})", 4},
  };
  // The failure message carries the query text, so a wrong row in the table can be told apart.
  for (const Case& c : cases) EXPECT_EQ(ofQuery(c.query), c.want) << c.query;
}

// A flat bool of n clauses and the same clauses nested in pairs cost the same: the count does
// not depend on how a client arranges the tree.
TEST_F(Clauses, NestingDoesNotHideClauses) {
  // The seed is printed through SCOPED_TRACE, so a failing round can be replayed by fixing it
  // here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  for (int round = 0; round < 20; ++round) {
    // n runs from 1 to 60 terms.
    const int n = 1 + static_cast<int>(rnd() % 60);
    std::string flat = R"({"bool":{"should":[)";
    // The nested form starts as the lone first term. Each later term wraps the tree so far with
    // the new term in a two-element must or should, so n = 3 gives bool[bool[v0, v1], v2].
    std::string nested = R"({"term":{"k":"v0"}})";
    for (int i = 0; i < n; ++i) {
      flat += (i ? "," : "") + std::string(R"({"term":{"k":"v)") + std::to_string(i) + "\"}}";
      if (i > 0) {
        nested = std::string(R"({"bool":{")") + (rnd() % 2 ? "must" : "should") + R"(":[)" +
                 nested + R"(,{"term":{"k":"v)" + std::to_string(i) + "\"}}]}}";
      }
    }
    flat += "]}}";
    // Both shapes must cost exactly n, the number of terms.
    EXPECT_EQ(ofQuery(flat), static_cast<std::uint64_t>(n)) << flat;
    EXPECT_EQ(ofQuery(nested), static_cast<std::uint64_t>(n)) << nested;
  }
}

// A terms aggregation holds no query and costs 0. filter costs its query (3 words). filters sums
// its buckets (1 + 2), and a sub-aggregation's queries add to its parent's (1 + 1 + 1).
TEST_F(Clauses, FilterAggregationsCountTheirQueries) {
  EXPECT_EQ(ofAggs(R"({"t":{"terms":{"field":"k"}}})"), 0u);
  EXPECT_EQ(ofAggs(R"({"f":{"filter":{"match":{"t":"a b c"}}}})"), 3u);
  EXPECT_EQ(
      ofAggs(R"({"f":{"filters":{"filters":{"x":{"term":{"k":"a"}},"y":{"match":{"t":"b c"}}}}}})"),
      3u);
  EXPECT_EQ(
      ofAggs(
          R"({"f":{"filter":{"term":{"k":"a"}},"aggs":{"g":{"filters":{"filters":[{"term":{"k":"b"}},{"term":{"k":"c"}}]}}}}})"),
      3u);
}

// refusal returns a message only when the count is over the limit. The limit itself is allowed,
// and a limit of 0 disables the check even for UINT64_MAX.
TEST_F(Clauses, TheLimitRefusesOnlyPastItAndZeroTurnsItOff) {
  EXPECT_FALSE(refusal(1024, 1024).has_value());
  ASSERT_TRUE(refusal(1025, 1024).has_value());
  EXPECT_EQ(*refusal(1025, 1024),
            "the request's queries hold 1025 clauses (bool clauses, words of text queries, "
            "filters); at most 1024 are allowed (search.max-clauses)");
  EXPECT_FALSE(refusal(UINT64_MAX, 0).has_value());
}

}  // namespace
}  // namespace kvl::search::clauses
