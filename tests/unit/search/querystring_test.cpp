#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/json_fixture.h"
#include "search/dsl.h"
#include "search/dsl/querystring.h"

namespace kvl::search::dsl {
namespace {

class QueryString : public ::testing::Test {
 protected:
  // The tree the rewrite of a query_string node gives, or "kept".
  std::string rewritten(std::string_view text, std::vector<std::string_view> fields,
                        Operator op = Operator::or_op) {
    Query::QueryString qs{List<std::string_view>(fields.begin(), fields.end(), &j.mr),
                          api::jsonutil::copyText(j.mr, text), op};
    Query* q = make(j.mr, std::move(qs));
    Query* r = rewriteQsOperators(j.mr, *q);
    if (r == nullptr) return "kept";
    return dump(*r);
  }

  test::JsonArena j;
};

TEST_F(QueryString, FieldsOperatorsAndMarks) {
  struct Case {
    const char* text;
    std::vector<std::string_view> fields;
    Operator op;
    const char* tree;
  };
  const auto OR = Operator::or_op;
  const auto AND = Operator::and_op;
  const Case cases[] = {
      {"title:foo bar",
       {"title", "body"},
       OR,
       R"(bool(should[match(title="foo" or) bool(should[match(title="bar" or) match(body="bar" or)] msm=1)] msm=1))"},
      {"title:foo bar",
       {"title", "body"},
       AND,
       R"(bool(must[match(title="foo" or) bool(should[match(title="bar" or) match(body="bar" or)] msm=1)]))"},
      {"t:a AND t:b", {}, OR, R"(bool(must[match(t="a" or) match(t="b" or)]))"},
      {"t:a OR t:b AND t:c",
       {},
       OR,
       R"(bool(must[match(t="b" or) match(t="c" or)] should[match(t="a" or)]))"},
      {"t:a AND -t:b", {}, OR, R"(bool(must[match(t="a" or)] must_not[match(t="b" or)]))"},
      {"NOT t:a", {}, OR, R"(bool(must_not[match(t="a" or)]))"},
      {"+t:a t:b", {}, OR, R"(bool(must[match(t="a" or)] should[match(t="b" or)]))"},
      {"- t:a", {}, OR, R"(bool(must_not[match(t="a" or)]))"},
      {"t:a AND OR t:b", {}, OR, R"(bool(should[match(t="a" or) match(t="b" or)] msm=1))"},
      // Under a default of AND, OR offers a choice between its neighbours.
      {"t:a OR t:b", {}, AND, R"(bool(should[match(t="a" or) match(t="b" or)] msm=1))"},
      {"t:a t:b OR t:c",
       {},
       AND,
       R"(bool(must[match(t="a" or)] should[match(t="b" or) match(t="c" or)]))"},
      {"+t:a OR t:b", {}, AND, R"(bool(must[match(t="a" or)] should[match(t="b" or)]))"},
      // The symbol forms of the operators, as the full-text index reads them too.
      {"t:a | t:b", {}, AND, R"(bool(should[match(t="a" or) match(t="b" or)] msm=1))"},
      {"t:a || t:b && t:c",
       {},
       OR,
       R"(bool(must[match(t="b" or) match(t="c" or)] should[match(t="a" or)]))"},
      {"t:a AND t:b OR t:c",
       {},
       AND,
       R"(bool(must[match(t="a" or) match(t="b" or)] should[match(t="c" or)]))"},
      // Groups: a field prefix before a group applies inside it.
      {"title:(x y)", {}, OR, R"(bool(should[match(title="x" or) match(title="y" or)] msm=1))"},
      {"(t:a OR t:b) AND t:c",
       {},
       OR,
       R"(bool(must[bool(should[match(t="a" or) match(t="b" or)] msm=1) match(t="c" or)]))"},
      {"t:(a (b c))^2",
       {},
       OR,
       R"(bool(should[match(t="a" or) bool(should[match(t="b" or) match(t="c" or)] msm=1)] msm=1))"},
      // Phrases, slops and boosts.
      {R"(title:"big apple"~2^3)", {}, OR, R"(match_phrase(title="big apple"))"},
      {R"(t:x "big apple")",
       {"a", "b"},
       OR,
       R"(bool(should[match(t="x" or) bool(should[match_phrase(a="big apple") match_phrase(b="big apple")] msm=1)] msm=1))"},
      {R"(t:x "big apple")",
       {},
       OR,
       R"(bool(should[match(t="x" or) query_string([]="\"big apple\"" or)] msm=1))"},
      {R"(t:x "")", {}, OR, R"(match(t="x" or))"},
      {"t:x^2 y^3", {"f"}, OR, R"(bool(should[match(t="x" or) match(f="y" or)] msm=1))"},
      // Operator words are exact, upper case and standalone.
      {"t:x ANDROID", {"f"}, OR, R"(bool(should[match(t="x" or) match(f="ANDROID" or)] msm=1))"},
      {"t:x and y",
       {"f"},
       OR,
       R"(bool(should[match(t="x" or) match(f="and" or) match(f="y" or)] msm=1))"},
      {"t:x AND(y)", {"f"}, OR, R"(bool(must[match(t="x" or) match(f="y" or)]))"},
      // Fuzzy and prefix words.
      {"t:roam~2", {}, OR, R"(fuzzy(t="roam" edits=1))"},
      {"t:roam~", {}, OR, R"(fuzzy(t="roam" edits=1))"},
      {"t:roam~x", {}, OR, R"(match(t="roam~x" or))"},
      {"t:a*b", {}, OR, R"(match(t="a*b" or))"},
      {"t:ab*", {}, OR, R"(match(t="ab" or prefix))"},
      {"t:x ab* cd~1 ef",
       {},
       AND,
       R"(bool(must[match(t="x" or) query_string([]="ab*" and) query_string([]="cd~" and) query_string([]="ef" and)]))"},
      // Stray syntax is stepped over.
      {"^foo", {"f"}, OR, R"(match(f="foo" or))"},
      {"t:a) b", {}, OR, R"(match(t="a" or))"},
      {"t: : ^ x", {"f"}, OR, R"(match(f="x" or))"},
      {"+) t:a", {}, OR, R"(match(t="a" or))"},
      {"t:() x:y", {}, OR, R"(match(x="y" or))"},
      {"t:", {}, OR, "kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewritten(c.text, c.fields, c.op), c.tree) << c.text;
  }
}

TEST_F(QueryString, MalformedTextIsKept) {
  for (const char* text : {R"(title:"abc)", "title:(x", "t:x (a b", R"(t:x "a)"}) {
    EXPECT_EQ(rewritten(text, {"f"}), "kept") << text;
  }
  std::string deep = "t:x ";
  deep += std::string(100'000, '(');
  deep += "a";
  deep += std::string(100'000, ')');
  EXPECT_EQ(rewritten(deep, {"f"}), "kept");

  auto bad = QsParser::parse(j.mr, R"(t:"abc)", {}, Operator::or_op);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), QsParser::Err::Bad);
}

TEST_F(QueryString, SingleWordRewrites) {
  struct Case {
    const char* text;
    std::vector<std::string_view> fields;
    const char* tree;
  };
  const Case cases[] = {
      {"hello*",
       {"f1", "f2"},
       R"(bool(should[match(f1="hello" or prefix) match(f2="hello" or prefix)]))"},
      {"  hello*\n", {"f"}, R"(bool(should[match(f="hello" or prefix)]))"},
      {"x*", {"f"}, R"(bool(should[match(f="x" or prefix)]))"},
      {"roam~2", {"f"}, R"(bool(should[fuzzy(f="roam" edits=1)]))"},
      {"roaming~", {"f"}, R"(bool(should[fuzzy(f="roaming" edits=2)]))"},
      {"hel?o*", {"f"}, "kept"},
      {"a*b*", {"f"}, "kept"},
      {"*", {"f"}, "kept"},
      {"hello*", {}, "kept"},
      {"~2", {"f"}, "kept"},
      {"roam~x", {"f"}, "kept"},
      {"a-b*", {"f"}, "kept"},
      {"a\\b~1", {"f"}, "kept"},
      {"two words*", {"f"}, "kept"},
      {"(x)*", {"f"}, "kept"},
      {"plain", {"f"}, "kept"},
      {R"("a phrase")", {"f"}, "kept"},
      {"a OR b", {"f"}, "kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewritten(c.text, c.fields), c.tree) << c.text;
}

TEST_F(QueryString, OnlyQueryStringNodesAreRewritten) {
  Query* q = make(j.mr, Query::Match{"t", "a:b"});
  EXPECT_EQ(rewriteQsOperators(j.mr, *q), nullptr);
}

TEST(QsHasFieldOrBoost, DetectsFieldPrefixesAndBoostsOutsideQuotes) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"title:foo", true},  {"foo^2", true},    {"^foo", true},      {"a.b:c", true},
      {"a_1:c", true},      {"foo bar", false}, {R"("a:b")", false}, {R"("a^b" c)", false},
      {R"("x" a:b)", true}, {":foo", false},    {"a :b", false},     {"a-:b", false},
      {"", false},          {"a\"b:c", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qsHasFieldOrBoost(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kvl::search::dsl
