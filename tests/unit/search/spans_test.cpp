#include "search/spans.h"

#include <gtest/gtest.h>

#include <string>

#include "filter_fixture.h"
#include "search/fallback.h"

namespace kvl::search::test {
namespace {

class Spans : public QueryFixture {
 protected:
  // The intervals of a span query over `text`, as "[s,e) [s,e)".
  std::string intervals(std::string_view query, std::string_view text) {
    const auto* span = q(query)->as<dsl::Query::Span>();
    EXPECT_NE(span, nullptr) << query;
    if (span == nullptr) return "?";
    std::pmr::vector<std::string_view> words(&j.mr);
    fallback::forEachWord(text, [&](std::string_view w) {
      words.push_back(w);
      return true;
    });
    auto r = spans::eval(j.mr, *span->node, words);
    if (!r) return "<oom>";
    std::string out;
    for (const spans::Interval& i : *r)
      out += (out.empty() ? "" : " ") +
             ("[" + std::to_string(i.start) + "," + std::to_string(i.end) + ")");
    return out;
  }
};

std::string near(std::string_view a, std::string_view b, int slop, bool in_order) {
  return R"({"span_near":{"clauses":[{"span_term":{"f":")" + std::string(a) +
         R"("}},{"span_term":{"f":")" + std::string(b) + R"("}}],"slop":)" + std::to_string(slop) +
         R"(,"in_order":)" + (in_order ? "true" : "false") + "}}";
}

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

TEST_F(Spans, MatchesSplitsAtTheEvaluatorsSeparators) {
  const auto* span = q(near("x-ray", "scan", 0, true))->as<dsl::Query::Span>();
  ASSERT_NE(span, nullptr);
  EXPECT_EQ(spans::matches(j.mr, *span->node, "An X-Ray; scan."), true);
  EXPECT_EQ(spans::matches(j.mr, *span->node, "x ray scan"), false);
  EXPECT_EQ(spans::matches(j.mr, *span->node, ""), false);
}

}  // namespace
}  // namespace kvl::search::test
