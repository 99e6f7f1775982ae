/*
 * Tests span query evaluation. Each query is parsed through QueryFixture, and its span node is
 * evaluated over analyzed tokens into half-open intervals of token positions. The cases cover
 * every node kind and the text analysis used by spans::matches. They also check that running out
 * of memory throws rather than reading as a non-match. A seeded random check confirms that the
 * in-order span_near and span_not give exactly what brute-force reference definitions give. All
 * evaluation allocates through the fixture's j.mr resource.
 */
#include "search/spans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "filter_fixture.h"
#include "index/mapping.h"

namespace kvl::search::test {
namespace {

class Spans : public QueryFixture {
 protected:
  // The intervals of a span query over `text`, as "[s,e) [s,e)".
  std::string intervals(std::string_view query, std::string_view text) {
    // A query that does not parse as a span records a failure and prints "?", so the case fails
    // instead of crashing.
    const auto* span = q(query)->as<dsl::Query::Span>();
    EXPECT_NE(span, nullptr) << query;
    if (span == nullptr) return "?";
    // Passing nullptr gives the default analysis. The views in words point into terms, which
    // outlives the eval call.
    const std::vector<std::string> terms = index::mapping::analyzeText(nullptr, text);
    std::pmr::vector<std::string_view> words(terms.begin(), terms.end(), &j.mr);
    const spans::Intervals r = spans::eval(j.mr, *span->node, words);
    std::string out;
    // Intervals are printed in the order eval returns them, separated by single spaces.
    for (const spans::Interval& i : r)
      out += (out.empty() ? "" : " ") +
             ("[" + std::to_string(i.start) + "," + std::to_string(i.end) + ")");
    return out;
  }
};

// Builds a span_near of two span_term clauses on field "f", with the given slop and order flag.
std::string near(std::string_view a, std::string_view b, int slop, bool in_order) {
  return R"({"span_near":{"clauses":[{"span_term":{"f":")" + std::string(a) +
         R"("}},{"span_term":{"f":")" + std::string(b) + R"("}}],"slop":)" + std::to_string(slop) +
         R"(,"in_order":)" + (in_order ? "true" : "false") + "}}";
}

// Gaps are the span length minus the clause lengths. For quick at 1 and fox at 3, the span [1,4)
// has length 3 and lengths 1+1, so the gap is 1. It passes slop 1 and fails slop 0. An uppercase
// span_term value still matches the lowercased text.
TEST_F(Spans, EveryNodeKind) {
  struct Case {
    std::string query;
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"span_term":{"f":"QUICK"}})", "The quick brown fox", "[1,2)"},
      {R"({"span_term":{"f":"quick"}})", "quick, quick!", "[0,1) [1,2)"},
      {near("quick", "fox", 1, true), "The quick brown fox", "[1,4)"},
      {near("quick", "fox", 0, true), "The quick brown fox", ""},
      {near("fox", "quick", 5, true), "The quick brown fox", ""},
      {near("fox", "quick", 1, false), "The quick brown fox", "[1,4)"},
      {near("a", "b", 1, true), "a x b b", "[0,3)"},
      // The sweep meets (a@0, b@2) first, a gap of one, then (a@1, b@2).
      {near("a", "b", 0, false), "a a b", "[1,3)"},
      {near("a", "b", 1, false), "a a b", "[0,3) [1,3)"},
      {near("a", "zz", 9, false), "a a b", ""},
      // Overlapping clauses give a negative gap, kept for any slop of zero or more.
      {near("a", "a", 0, false), "a", "[0,1)"},
      {R"({"span_near":{"clauses":[{"span_term":{"f":"b"}}],"slop":0}})", "a b b", "[1,2) [2,3)"},
      {R"({"span_first":{"match":{"span_term":{"f":"quick"}},"end":2}})", "quick brown quick",
       "[0,1)"},
      {R"({"span_not":{"include":{"span_term":{"f":"quick"}},"exclude":)" +
           near("quick", "brown", 0, true) + "}}",
       "quick brown quick", "[2,3)"},
      {R"({"span_not":{"include":{"span_term":{"f":"quick"}},"exclude":{"span_term":{"f":"zz"}}}})",
       "quick brown quick", "[0,1) [2,3)"},
      {R"({"span_or":{"clauses":[{"span_term":{"f":"fox"}},{"span_term":{"f":"the"}}]}})",
       "the fox", "[0,1) [1,2)"},
      {R"({"span_or":{"clauses":[{"span_term":{"f":"a"}},{"span_term":{"f":"a"}}]}})", "a",
       "[0,1) [0,1)"},
      {R"({"span_near":{"clauses":[)" + near("a", "b", 0, true) +
           R"(,{"span_term":{"f":"c"}}],"slop":1,"in_order":true}})",
       "a b x c", "[0,4)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(intervals(c.query, c.text), c.want) << c.query << " over " << c.text;
}

// matches analyzes the raw text itself, with nullptr selecting the default analysis, before
// evaluating the span.
TEST_F(Spans, MatchesCutsTheTextAsTheFieldIndexesIt) {
  struct Case {
    const char* a;
    const char* b;
    const char* text;
    bool want;
  };
  // The default analysis: Unicode word boundaries, lowercase and ASCII folding.
  const Case cases[] = {
      {"ray", "scan", "An X-Ray; scan.", true},
      {"ray", "scan", "x ray scan", true},
      {"ray", "scan", "ray—scan", true},
      {"ecole", "scan", "ÉCOLE scan", true},
      {"ray", "scan", "ray.scan", false},           // one term between letters
      {"x-ray", "scan", "An X-Ray; scan.", false},  // a hyphen is never inside a term
      {"ray", "scan", "", false},
  };
  for (const Case& c : cases) {
    const auto* span = q(near(c.a, c.b, 0, true))->as<dsl::Query::Span>();
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(spans::matches(j.mr, *span->node, nullptr, c.text), c.want)
        << c.a << " " << c.b << " over " << c.text;
  }
}

// A text that cannot be evaluated for want of memory ends the search; it never reads as a
// document that does not match.
TEST_F(Spans, RunningOutOfMemoryIsNotANonMatch) {
  const auto* span = q(near("x-ray", "scan", 0, true))->as<dsl::Query::Span>();
  ASSERT_NE(span, nullptr);
  // No initial buffer and a null upstream, so the first allocation inside matches throws.
  std::pmr::monotonic_buffer_resource refusing(std::pmr::null_memory_resource());
  EXPECT_THROW((void)spans::matches(refusing, *span->node, nullptr, "An X-Ray; scan."),
               std::bad_alloc);
}

// The plain definitions of the in-order near and of span_not: every candidate interval is
// compared with every other, as the fast forms must reproduce exactly.
spans::Intervals nearInOrderReference(std::pmr::memory_resource& mr,
                                      const std::vector<spans::Intervals>& lists,
                                      std::int64_t slop) {
  spans::Intervals out(&mr);
  // For each first-clause interval, each later clause picks the interval starting at or after the
  // previous end with the smallest end. For a at [0,1) and b at [2,3), the span is [0,3) and the
  // gap is 3 - 2 = 1.
  for (const spans::Interval& a : lists[0]) {
    std::uint32_t prev_end = a.end;
    std::int64_t lengths = a.end - a.start;
    bool complete = true;
    for (std::size_t c = 1; c < lists.size() && complete; ++c) {
      const spans::Interval* best = nullptr;
      for (const spans::Interval& b : lists[c])
        if (b.start >= prev_end && (best == nullptr || b.end < best->end)) best = &b;
      if (best == nullptr) {
        complete = false;
      } else {
        lengths += best->end - best->start;
        prev_end = best->end;
      }
    }
    // The signed cast lets a negative slop such as -1 reject every match.
    if (complete && static_cast<std::int64_t>(prev_end - a.start) - lengths <= slop)
      out.push_back({a.start, prev_end});
  }
  // Orders the results by start as eval does. A stable sort keeps the first-clause order among
  // equal starts.
  std::stable_sort(out.begin(), out.end(), spans::lessByStart);
  return out;
}

spans::Intervals notReference(std::pmr::memory_resource& mr, const spans::Intervals& inc,
                              const spans::Intervals& exc) {
  spans::Intervals out(&mr);
  for (const spans::Interval& a : inc) {
    bool hit = false;
    // Half-open overlap: an exclude interval that only touches the include's edge does not remove
    // it.
    for (const spans::Interval& b : exc) hit = hit || (b.start < a.end && b.end > a.start);
    if (!hit) out.push_back(a);
  }
  return out;
}

TEST_F(Spans, FastInOrderNearAndNotAgreeWithThePlainDefinitions) {
  // Random texts over three words; clauses are terms and in-order pairs, so clause lists hold
  // intervals of different lengths that overlap and share starts.
  std::mt19937 rng(7);
  const char* words[] = {"a", "b", "c"};
  const std::string pairs[] = {near("a", "b", 1, true), near("b", "a", 0, true),
                               near("a", "c", 2, false)};
  for (int round = 0; round < 300; ++round) {
    std::pmr::vector<std::string_view> tokens(&j.mr);
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) tokens.push_back(words[rng() % 3]);
    std::vector<const spans::Node*> clauses;
    std::vector<spans::Intervals> lists;
    const int k = 2 + static_cast<int>(rng() % 3);
    for (int c = 0; c < k; ++c) {
      std::string body = rng() % 2 ? R"({"span_term":{"f":")" + std::string(words[rng() % 3]) + "\"}}"
                                   : pairs[rng() % 3];
      const auto* span = q(body)->as<dsl::Query::Span>();
      ASSERT_NE(span, nullptr) << body;
      clauses.push_back(span->node);
      lists.push_back(spans::eval(j.mr, *span->node, tokens));
    }
    // Slop ranges from -1 to 2. The -1 value exercises a negative slop.
    const std::int64_t slop = static_cast<std::int64_t>(rng() % 4) - 1;
    // Builds the near node by hand from already parsed clause nodes, bypassing the DSL so it can
    // take 2 to 4 clauses of mixed kinds.
    spans::Node nearNode{spans::Node::Near{
        .clauses = std::pmr::vector<const spans::Node*>(clauses.begin(), clauses.end(), &j.mr),
        .slop = slop,
        .in_order = true}};
    const spans::Intervals got = spans::eval(j.mr, nearNode, tokens);
    const bool any_empty =
        std::any_of(lists.begin(), lists.end(), [](const auto& l) { return l.empty(); });
    // If any clause has no intervals, the expected result is empty.
    spans::Intervals want = any_empty ? spans::Intervals(&j.mr)
                                      : nearInOrderReference(j.mr, lists, slop);
    EXPECT_EQ(std::vector(got.begin(), got.end()), std::vector(want.begin(), want.end()))
        << "round " << round;

    // Excludes the second clause's intervals from the first's and checks the result against the
    // overlap definition.
    spans::Node notNode{spans::Node::NotQ{.include = clauses[0], .exclude = clauses[1]}};
    const spans::Intervals kept = spans::eval(j.mr, notNode, tokens);
    spans::Intervals kept_want = notReference(j.mr, lists[0], lists[1]);
    EXPECT_EQ(std::vector(kept.begin(), kept.end()),
              std::vector(kept_want.begin(), kept_want.end()))
        << "round " << round;
  }
}

}  // namespace
}  // namespace kvl::search::test
