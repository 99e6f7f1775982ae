#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/json_fixture.h"
#include "search/dsl.h"
#include "search/dsl/querystring.h"

namespace kvl::search::dsl {
namespace {

// An index of three fields: title and body are text, tag is a keyword, n a number. Patterns
// match the names with a trailing "*" only.
class FakeFields final : public QsFields {
 public:
  List<std::string_view> expand(std::pmr::memory_resource& arena,
                                std::string_view name) const override {
    List<std::string_view> out(&arena);
    if (!name.ends_with('*')) {
      out.push_back(name);
      return out;
    }
    const std::string_view stem = name.substr(0, name.size() - 1);
    for (std::string_view f : {"title", "body", "tag", "n"})
      if (f.starts_with(stem)) out.push_back(f);
    return out;
  }
  bool isText(std::string_view field) const override {
    return field != "tag" && field != "n";
  }
};

class QueryString : public ::testing::Test {
 protected:
  std::string tree(std::string_view text, std::vector<std::string_view> fields,
                   Operator op = Operator::or_op, bool simple = false, bool all = false) {
    const QsInput in{.text = api::jsonutil::copyText(j.mr, text),
                     .fields = fields,
                     .default_op = op,
                     .all_fields = all,
                     .index = &index};
    auto r = simple ? QsParser::parseSimple(j.mr, in) : QsParser::parse(j.mr, in);
    if (!r) return "bad";
    return dump(**r);
  }
  std::string simple(std::string_view text, std::vector<std::string_view> fields,
                     Operator op = Operator::or_op) {
    return tree(text, fields, op, true);
  }

  FakeFields index;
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
      // Under AND a word's own terms are all required too ("wi-fi" is two of them).
      {"title:foo bar",
       {"title", "body"},
       AND,
       R"(bool(must[match(title="foo" and) bool(should[match(title="bar" and) match(body="bar" and)] msm=1)]))"},
      {"t:a AND t:b", {}, OR, R"(bool(must[match(t="a" or) match(t="b" or)]))"},
      {"t:a OR t:b AND t:c",
       {},
       OR,
       R"(bool(must[match(t="b" or) match(t="c" or)] should[match(t="a" or)]))"},
      {"t:a AND -t:b", {}, OR, R"(bool(must[match(t="a" or)] must_not[match(t="b" or)]))"},
      {"NOT t:a", {}, OR, R"(bool(must_not[match(t="a" or)]))"},
      {"+t:a t:b", {}, OR, R"(bool(must[match(t="a" or)] should[match(t="b" or)]))"},
      {"t:a AND OR t:b", {}, OR, R"(bool(should[match(t="a" or) match(t="b" or)] msm=1))"},
      {"t:a OR t:b", {}, AND, R"(bool(should[match(t="a" and) match(t="b" and)] msm=1))"},
      {"t:a | t:b", {}, AND, R"(bool(should[match(t="a" and) match(t="b" and)] msm=1))"},
      {"title:(x y)", {}, OR, R"(bool(should[match(title="x" or) match(title="y" or)] msm=1))"},
      {"(t:a OR t:b) AND t:c",
       {},
       OR,
       R"(bool(must[bool(should[match(t="a" or) match(t="b" or)] msm=1) match(t="c" or)]))"},
      {R"(title:"big apple"~2^3)", {}, OR, R"(match_phrase(title="big apple"))"},
      {"t:x^2 y^3", {"f"}, OR, R"(bool(should[match(t="x" or) match(f="y" or)] msm=1))"},
      {"t:x ANDROID", {"f"}, OR, R"(bool(should[match(t="x" or) match(f="ANDROID" or)] msm=1))"},
      // Stray syntax is stepped over; a ")" that closes nothing ends the text.
      {"^foo", {"f"}, OR, R"(match(f="foo" or))"},
      {"t:a) b", {}, OR, R"(match(t="a" or))"},
      {"t: : ^ x", {"f"}, OR, R"(match(f="x" or))"},
      {"t:() x:y", {}, OR, R"(match(x="y" or))"},
      {"t:", {}, OR, "match_none"},
      {"", {"f"}, OR, "match_none"},
      // Unterminated phrases and groups close at the end of the text.
      {R"(title:"abc)", {}, OR, R"(match_phrase(title="abc"))"},
      {"title:(x", {}, OR, R"(match(title="x" or))"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.text, c.fields, c.op), c.tree) << c.text;
}

TEST_F(QueryString, LeavesByFieldKind) {
  struct Case {
    const char* text;
    const char* tree;
  };
  const Case cases[] = {
      // Exact values: a word on a keyword or number field is a match there (a term).
      {"tag:error", R"(match(tag="error" or))"},
      // Ranges: brackets, braces, open ends, comparison marks.
      {"n:[1 TO 5]", R"(range(n gte="1" lte="5"))"},
      {"n:{1 TO 5]", R"(range(n gt="1" lte="5"))"},
      {"n:[1 TO *}", R"(range(n gte="1"))"},
      {"n:>3", R"(range(n gt="3"))"},
      {"n:>=3", R"(range(n gte="3"))"},
      {"n:<3", R"(range(n lt="3"))"},
      {"n:<=3", R"(range(n lte="3"))"},
      {"n:[* TO *]", R"(exists(n))"},
      // Every document, and "has the field".
      {"*:*", "match_all"},
      {"tag:*", R"(exists(tag))"},
      {"_exists_:tag", R"(exists(tag))"},
      // Prefixes: the beginning of a term on text, of the value on exact fields.
      {"title:qui*", R"(match(title="qui" or prefix))"},
      {"tag:err*", R"(prefix(tag="err"))"},
      {"tag:e?r*", R"(wildcard(tag="e?r*"))"},
      {"title:a*b", R"(wildcard(title="a*b"))"},
      // Fuzzy words: the number is the edits allowed (at most 2); without one, the length's.
      {"title:roam~1", R"(fuzzy(title="roam" edits=1))"},
      {"title:roam~2", R"(fuzzy(title="roam" edits=2))"},
      {"title:roaming~", R"(fuzzy(title="roaming" edits=2))"},
      {"title:roam~x", R"(match(title="roam~x" or))"},
      // Escapes keep the bytes literal: no field, range, wildcard or fuzzy reading.
      {R"(title:a\:b)", R"(match(title="a:b" or))"},
      {R"(title:a\*)", R"(match(title="a*" or))"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.text, {"title"}), c.tree) << c.text;
  // Field patterns in the text stand for the fields they match.
  EXPECT_EQ(tree("t*:x", {}), R"(bool(should[match(title="x" or) match(tag="x" or)] msm=1))");
  EXPECT_EQ(tree("*:x", {}), R"(bool(should[match(title="x" or) match(body="x" or) )"
                             R"(match(tag="x" or) match(n="x" or)] msm=1))");
}

TEST_F(QueryString, StarMeansEveryDocumentOrHasTheField) {
  EXPECT_EQ(tree("*", {"title"}, Operator::or_op, false, /*all=*/true), "match_all");
  EXPECT_EQ(tree("*", {"title", "tag"}), R"(bool(should[exists(title) exists(tag)] msm=1))");
  EXPECT_EQ(simple("*", {"title"}), R"(exists(title))");
  EXPECT_EQ(tree("*", {"title"}, Operator::or_op, true, true), "match_all");
}

TEST_F(QueryString, FieldBoostsReachTheLeaves) {
  const std::vector<std::string_view> fields{"title", "body"};
  const float boosts[] = {3.0f, 1.0f};
  const QsInput in{.text = "fox", .fields = fields, .boosts = boosts, .index = &index};
  auto r = QsParser::parse(j.mr, in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump(**r), R"(bool(should[match(title="fox" or ^3) match(body="fox" or)] msm=1))");
}

TEST_F(QueryString, DeepGroupsAreBad) {
  std::string deep = "t:x ";
  deep += std::string(100, '(');
  deep += "a";
  deep += std::string(100, ')');
  EXPECT_EQ(tree(deep, {"f"}), "bad");
}

TEST_F(QueryString, SimpleSyntax) {
  struct Case {
    const char* text;
    Operator op;
    const char* tree;
  };
  const auto OR = Operator::or_op;
  const auto AND = Operator::and_op;
  const Case cases[] = {
      // No field syntax: the colon stays in the word, for the field's analysis to cut.
      {"Æther:istanbul", OR, R"(match(f="Æther:istanbul" or))"},
      {"a b", OR, R"(bool(should[match(f="a" or) match(f="b" or)]))"},
      {"a b", AND, R"(bool(must[match(f="a" and) match(f="b" and)]))"},
      {"a | b", AND, R"(bool(should[match(f="a" and) match(f="b" and)]))"},
      {"a + b", OR, R"(bool(must[match(f="a" or) match(f="b" or)]))"},
      // A change of operator wraps what came before.
      {"a b | c", AND,
       R"(bool(should[bool(must[match(f="a" and) match(f="b" and)]) match(f="c" and)]))"},
      // "-x" is every document but x's, joined like any operand.
      {"a -b", AND,
       R"(bool(must[match(f="a" and) bool(should[match_all] must_not[match(f="b" and)])]))"},
      {"a -b", OR,
       R"(bool(should[match(f="a" or) bool(should[match_all] must_not[match(f="b" or)])]))"},
      // A "-" is a word's byte inside it; a "-" before a blank negates nothing.
      {"foo-bar", OR, R"(match(f="foo-bar" or))"},
      {"- a", OR, R"(match(f="a" or))"},
      {R"("big apple"~2 x)", OR, R"(bool(should[match_phrase(f="big apple") match(f="x" or)]))"},
      {"(a | b) + c", OR,
       R"(bool(must[bool(should[match(f="a" or) match(f="b" or)]) match(f="c" or)]))"},
      {"qui*", OR, R"(match(f="qui" or prefix))"},
      {"roam~1", OR, R"(fuzzy(f="roam" edits=1))"},
      {R"(a\|b)", OR, R"(match(f="a|b" or))"},
      // Stray syntax is stepped over.
      {"(a", OR, R"(match(f="a" or))"},
      {"a)", OR, R"(match(f="a" or))"},
      {"\"a", OR, R"(match(f="a" or))"},
      {"|", OR, "match_none"},
  };
  for (const auto& c : cases) EXPECT_EQ(simple(c.text, {"f"}, c.op), c.tree) << c.text;
  // Exact-value fields take a prefix of the value.
  EXPECT_EQ(simple("err*", {"tag"}), R"(prefix(tag="err"))");
}

}  // namespace
}  // namespace kvl::search::dsl
