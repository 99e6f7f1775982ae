// The lenient query-string language: how text becomes clauses.
#include <gtest/gtest.h>

#include "fts/query.h"

namespace zvec::fts::qs {
namespace {

// Compact rendering: a group is (...), clauses carry + (must), ? (should) or - (must_not).
std::string show(const Node& n) {
  std::string s;
  if (!n.field.empty() && n.kind != Node::Kind::group) s += n.field + ":";
  switch (n.kind) {
    case Node::Kind::word:
      s += n.text;
      if (n.prefix) s += "*";
      if (n.fuzzy >= 0) s += "~" + std::to_string(n.fuzzy);
      break;
    case Node::Kind::phrase:
      s += "\"" + n.text + "\"";
      if (n.slop) s += "~" + std::to_string(n.slop);
      break;
    case Node::Kind::group:
      s += "(";
      for (size_t i = 0; i < n.clauses.size(); ++i) {
        if (i) s += " ";
        const Clause& c = n.clauses[i];
        s += c.occur == Occur::must ? "+" : c.occur == Occur::should ? "?" : "-";
        s += show(c.node);
      }
      s += ")";
      break;
  }
  if (n.boost != 1.0f) {
    char b[32];
    std::snprintf(b, sizeof b, "^%g", n.boost);
    s += b;
  }
  return s;
}

std::string parsed(std::string_view text, Operator op = Operator::or_op) {
  auto r = parse(text, op, 64);
  if (!r) return "ERROR " + r.error().message;
  return show(*r);
}

TEST(FtsQueryString, ShapesTable) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      // What the planner hands over: terms, AND/OR, groups, phrases, analysed expansions.
      {"quick brown", "(?quick ?brown)"},
      {"quick AND brown", "(+quick +brown)"},
      {"quick OR brown", "(?quick ?brown)"},
      {"(quick brown) AND (fox)", "(+(?quick ?brown) +(?fox))"},
      {"(quick AND brown) OR (fox)", "(?(+quick +brown) ?(?fox))"},
      {"\"rock n roll\"", "(?\"rock n roll\")"},
      {"(quick OR fast) OR television", "(?(?quick ?fast) ?television)"},
      {"a AND ab", "(+a +ab)"},
      // Operators and marks.
      {"a OR b AND c", "(?a +b +c)"},
      {"a AND -b", "(+a -b)"},
      {"NOT a", "(-a)"},
      {"+a -b c", "(+a -b ?c)"},
      {"a && b || c", "(+a +b ?c)"},
      {"ANDROID and or not", "(?ANDROID ?and ?or ?not)"},
      // Fields, phrases with slop, boosts, prefix and fuzzy marks.
      {"title:(x y)", "(?(?title:x ?title:y))"},
      {"title:\"big apple\"~2^3", "(?title:\"big apple\"~2^3)"},
      {"title: foo", "(?title:foo)"},
      {"foo^2 (a b)^0.5", "(?foo^2 ?(?a ?b)^0.5)"},
      {"hel* a*b * x*y*", "(?hel* ?a*b ?* ?x*y*)"},
      {"roam~ roam~1 roam~7 roam~x ~1", "(?roam~2 ?roam~1 ?roam~2 ?roam~x ?~1)"},
      {"a\\:b c\\\"d", "(?a:b ?c\"d)"},
      // Malformed text never fails.
      {"x \"abc", "(?x ?\"abc\")"},
      {"(x y", "(?(?x ?y))"},
      {"a) b", "(?a ?b)"},
      {"^foo", "(?foo)"},
      {"a: : ^ + - \"\" () AND", "()"},
      {"", "()"},
      {"foo^abc bar^", "(?foo ?abc ?bar)"},
      {"\"a b\"~ c", "(?\"a b\" ?c)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;
}

TEST(FtsQueryString, DefaultAndOperatorMakesBareClausesRequiredButOrStillOffersAChoice) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"a b", "(+a +b)"},
      {"a -b", "(+a -b)"},
      // An explicit OR binds its neighbours before the default operator does.
      {"a OR b", "(?a ?b)"},
      {"a || b", "(?a ?b)"},
      {"a | b", "(?a ?b)"},
      {"a b OR c", "(+a ?b ?c)"},
      {"(a OR b) c", "(+(?a ?b) +c)"},
      {"(quick AND brown) OR (fox)", "(?(+quick +brown) ?(+fox))"},
      // A clause required by a mark or by AND stays required.
      {"+a OR b", "(+a ?b)"},
      {"a AND b OR c", "(+a +b ?c)"},
      {"NOT a OR b", "(-a ?b)"},
      // An escaped bar is a word.
      {"a \\| b", "(+a +| +b)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsed(text, Operator::and_op), want) << text;
  EXPECT_EQ(parsed("a | b"), "(?a ?b)");
}

TEST(FtsQueryString, EscapedMarksAreBytesOfTheWord) {
  auto r = parse("ba\\* quack\\~ \\-foo \\AND x\\~2 ba*", Operator::or_op, 64);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->clauses.size(), 6u);
  const char* texts[] = {"ba*", "quack~", "-foo", "AND", "x~2", "ba"};
  for (size_t i = 0; i < 6; ++i) {
    const Node& w = r->clauses[i].node;
    EXPECT_EQ(w.text, texts[i]);
    EXPECT_EQ(r->clauses[i].occur, Occur::should) << texts[i];
    EXPECT_EQ(w.fuzzy, -1) << texts[i];
    EXPECT_EQ(w.prefix, i == 5) << texts[i];
  }
}

TEST(FtsQueryString, OnlyExcessiveNestingIsAnError) {
  std::string ok(64, '(');
  ok += "a";
  EXPECT_EQ(parse(ok, Operator::or_op, 64).has_value(), true);
  std::string deep(65, '(');
  deep += "a";
  auto r = parse(deep, Operator::or_op, 64);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Code::InvalidArgument);
  // A very deep hostile text fails cleanly instead of exhausting the stack.
  std::string hostile(1'000'000, '(');
  EXPECT_FALSE(parse(hostile, Operator::or_op, 64).has_value());
  // Many closing parentheses are simply skipped.
  EXPECT_EQ(parsed(std::string(10'000, ')') + "a"), "(?a)");
}

}  // namespace
}  // namespace zvec::fts::qs
