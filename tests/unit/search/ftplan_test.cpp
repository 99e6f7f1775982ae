#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "filter_fixture.h"
#include "search/planner.h"

namespace kvl::search::test {
namespace {

using planner::FtsOp;
using planner::TextFrag;

class FtPlan : public QueryFixture {
 protected:
  std::string run(std::vector<TextFrag> frags, std::optional<std::string_view> pushed = {},
                  bool should = false) {
    return planner::dump(planner::textPlanOp(ctx, frags, pushed, should));
  }
  static TextFrag m(std::string_view field, std::string_view text, FtsOp op = FtsOp::or_op) {
    return {.field = field, .match = text, .op = op};
  }
  std::deque<std::string> words_;  // texts of built fragments, kept alive for the test
};

TEST_F(FtPlan, EntriesPerTextColumn) {
  EXPECT_EQ(run({m("title", "quick brown", FtsOp::and_op)}),
            R"(fts(title match="quick brown" and))");
  EXPECT_EQ(run({m("title", "quick"), m("body", "fox")}, "price = 1"),
            R"(fts_multi(title match="quick" or; body match="fox" or) filter=[price = 1])");
  // Fields with stopwords hand the text to their analyzer, which drops them (a text of
  // stopwords alone finds nothing there).
  EXPECT_EQ(run({m("stopped", "the quick fox")}), R"(fts(stopped match="the quick fox" or))");
  EXPECT_EQ(run({m("stopped", "the of a")}), R"(fts(stopped match="the of a" or))");
  EXPECT_EQ(run({m("title", "quick brown", FtsOp::and_op), m("title", "fox", FtsOp::and_op)}),
            R"~(fts(title qs="(quick AND brown) AND (fox)" and))~");
  EXPECT_EQ(run({m("title", "quick brown"), {.field = "title", .qs = "\"a b\""}}, {}, true),
            R"~(fts(title qs="(quick OR brown) OR ("a b")" or))~");
  // Many fragments of one column sit side by side: the text never nests deeper than one
  // fragment (the store refuses texts nested over 64 levels).
  std::vector<TextFrag> many;
  std::string want = "fts(title qs=\"";
  for (int i = 0; i < 100; ++i) {
    many.push_back(m("title", words_.emplace_back("w" + std::to_string(i))));
    want += (i ? " OR (w" : "(w") + std::to_string(i) + ")";
  }
  EXPECT_EQ(run(many, {}, true), want + "\" or)");
}

TEST_F(FtPlan, NonTextFragmentsBecomeTermFilters) {
  // Beside a text entry an exact-value alternative is a filter of its own; one the store
  // cannot answer leaves both to the per-document check.
  EXPECT_EQ(run({m("title", "x"), m("name", "x"), m("tags", "y")}, "price = 1"),
            R"(fts(title match="x" or) filter=[price = 1] or=[((name = 'x') or (tags contain_any ('y')))])");
  EXPECT_EQ(run({m("title", "x"), m("price", "abc")}), R"(fts(title match="x" or))");
  EXPECT_EQ(run({m("title", "x"), m("name", "1")}),
            R"(unsupported("should clauses mixing text with exact-value queries the store cannot filter"))");
  EXPECT_EQ(run({m("name", "x"), m("tags", "x")}),
            "filter_only[((name = 'x') or (tags contain_any ('x')))]");
  EXPECT_EQ(run({m("name", "x")}, "price = 1"), "filter_only[(name = 'x') and (price = 1)]");
  EXPECT_EQ(run({m("price", "abc")}, "price = 1"), "empty");
  EXPECT_EQ(run({{.field = "name", .qs = "x"}}), "empty");
  EXPECT_EQ(run({m("nope", "x")}), "empty");
  EXPECT_EQ(run({m("ghost", "x")}), R"(unsupported("field is source-only"))");
}

TEST_F(FtPlan, QueryStringPieces) {
  struct Q {
    TextFrag frag;
    const char* want;
  } cases[] = {
      // Match words are escaped: no mark, operator, wildcard, fuzzy mark or group of the
      // query-string language comes from them.
      {m("t", "-a +b", FtsOp::and_op), R"((\-a AND \+b))"},
      {m("t", "ba* quack~ x^2 (a|b) f:g \"q\"", FtsOp::and_op),
       R"((ba\* AND quack\~ AND x\^2 AND \(a\|b\) AND f\:g AND \"q\"))"},
      {m("t", "cats AND dogs NOT OR or", FtsOp::or_op), R"((cats OR \AND OR dogs OR \NOT OR \OR OR or))"},
      // Or-words carry their operator, so a merged string never reads them as AND.
      {m("t", "-a +b", FtsOp::or_op), R"((\-a OR \+b))"},
      {m("t", " quick\tbrown ", FtsOp::or_op), "(quick OR brown)"},
      {m("t", "  ", FtsOp::and_op), "()"},
      {{.field = "t", .qs = "a OR b"}, "(a OR b)"},
  };
  for (const Q& c : cases) EXPECT_EQ(planner::fragToQs(j.mr, c.frag), c.want);
  // Only a quote would end the phrase: every other byte is the analyzer's to cut.
  EXPECT_EQ(planner::phraseQs(j.mr, "rock-n-roll"), "\"rock-n-roll\"");
  EXPECT_EQ(planner::phraseQs(j.mr, " a:b+(c)\\ "), "\"a:b+(c)\\\"");
  EXPECT_EQ(planner::phraseQs(j.mr, "say \"hi\""), "\"say  hi\"");
  EXPECT_EQ(planner::phraseQs(j.mr, ""), "\"\"");
}

}  // namespace
}  // namespace kvl::search::test
