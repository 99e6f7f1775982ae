#include <gtest/gtest.h>

#include <new>

#include <array>
#include <memory_resource>
#include <string>
#include <vector>

#include "search/executor.h"

namespace kvl::search::executor {
namespace {

class ShapeTest : public ::testing::Test {
 protected:
  json::Value parse(std::string_view text) {
    auto v = json::parse(arena_, text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::null();
  }
  std::string text(const json::Value& v) {
    auto s = json::stringify(arena_, v);
    return s ? std::string(*s) : "<oom>";
  }
  std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(ShapeTest, SourceSpecFlags) {
  EXPECT_TRUE(sourceIsAll(json::boolean(true)));
  EXPECT_TRUE(sourceEnabled(json::boolean(true)));
  EXPECT_FALSE(sourceEnabled(json::boolean(false)));
  EXPECT_FALSE(sourceIsAll(json::boolean(false)));
  for (auto spec : {json::str("a"), json::int_(1), json::null(), parse("[]"), parse("{}")}) {
    EXPECT_TRUE(sourceEnabled(spec));
    EXPECT_FALSE(sourceIsAll(spec));
  }
}

TEST_F(ShapeTest, PatternMatch) {
  struct Case {
    const char* pattern;
    const char* key;
    bool want;
  };
  const Case cases[] = {
      {"user*", "user", true},    {"user*", "username", true},
      {"user*", "name", false},   {"*", "", true},
      {"*", "anything", true},    {"a*b", "axb", true},
      {"a*b", "a*b", true},       {"a*b", "axbc", false},
      {"title", "title", true},   {"title", "Title", false},
      {"title", "titles", false}, {"*.y", "o.y", true},
      {"*.y", "o.x", false},      {"o.*", "o.x.z", true},
      {"o.*", "o", false},        {"*a*a*", "banana", true},
      {"**", "", true},           {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patMatch(c.pattern, c.key), c.want) << c.pattern << " vs " << c.key;
  }
}

TEST_F(ShapeTest, FilterSourceBySpec) {
  const char* src =
      R"({"user":{"name":"a","age":3},"username":"u","name":"n","user.name":"dotted","n":1})";
  struct Case {
    const char* spec;
    const char* want;
  };
  const Case cases[] = {
      {R"("user*")", R"({"user":{"name":"a","age":3},"username":"u","user.name":"dotted"})"},
      {R"("*")", src},
      {R"(["name","n",5,null])", R"({"name":"n","n":1})"},
      // A dotted path reaches into the object; a key holding the dots is matched as well.
      {R"(["user.name"])", R"({"user":{"name":"a"},"user.name":"dotted"})"},
      {R"(["use.x"])", R"({})"},
      {R"({"excludes":["user.name"]})", R"({"user":{"age":3},"username":"u","name":"n","n":1})"},
      {R"({"includes":["user*"],"excludes":["username"]})",
       R"({"user":{"name":"a","age":3},"user.name":"dotted"})"},
      // A wildcard anywhere, across the dots of a path.
      {R"(["*.age"])", R"({"user":{"age":3}})"},
      {R"({"excludes":["*name"]})", R"({"user":{"age":3},"n":1})"},
      {R"(["u*me"])", R"({"user":{"name":"a"},"username":"u","user.name":"dotted"})"},
      // A single pattern in place of a list, under either spelling.
      {R"({"includes":"name"})", R"({"name":"n"})"},
      {R"({"include":"n","exclude":"x"})", R"({"n":1})"},
      {R"({"excludes":"n"})",
       R"({"user":{"name":"a","age":3},"username":"u","name":"n","user.name":"dotted"})"},
      {R"({"excludes":["*"]})", R"({})"},
      // An exclude inside an included object takes only its own part.
      {R"({"includes":["user"],"excludes":["user.age"]})", R"({"user":{"name":"a"}})"},
      {R"([])", src},
      {R"(5)", src},
      {R"(null)", src},
      {R"(true)", src},
  };
  const json::Value source = parse(src);
  for (const Case& c : cases) {
    EXPECT_EQ(text(filterSource(arena_, source, parse(c.spec))), c.want) << c.spec;
  }
  // A source that is not an object comes back whole.
  EXPECT_EQ(text(filterSource(arena_, parse("[1,2]"), parse(R"(["a"])"))), "[1,2]");
}

TEST_F(ShapeTest, FilterSourceWalksArraysOfObjects) {
  const json::Value source = parse(
      R"({"tags":["a","b"],"items":[{"k":1,"v":2},{"k":3},[{"v":4}],7],"deep":{"l":[{"m":{"x":1,"y":2}}]}})");
  struct Case {
    const char* spec;
    const char* want;
  };
  const Case cases[] = {
      // Arrays add no level: "items.v" is the "v" of every object in the list. Values that
      // are not objects belong to "items" itself and only come with it.
      {R"(["items.v"])", R"({"items":[{"v":2},[{"v":4}]]})"},
      {R"({"excludes":["items.k"]})",
       R"({"tags":["a","b"],"items":[{"v":2},[{"v":4}],7],"deep":{"l":[{"m":{"x":1,"y":2}}]}})"},
      {R"(["tags"])", R"({"tags":["a","b"]})"},
      {R"(["deep.l.m.y"])", R"({"deep":{"l":[{"m":{"y":2}}]}})"},
      {R"({"includes":["deep"],"excludes":["deep.*.x"]})", R"({"deep":{"l":[{"m":{"y":2}}]}})"},
      {R"(["tags.none"])", R"({})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(filterSource(arena_, source, parse(c.spec))), c.want) << c.spec;
  }
}

TEST_F(ShapeTest, HighlightTermsFromQueryText) {
  struct Case {
    const char* query;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"title:search AND engine", {"title:search", "engine"}},
      {R"(  "quick brown"  (fox OR -dog) +NOT cat)", {"quick", "brown", "fox", "dog", "cat"}},
      {"and or not AND OR NOT Fox fox", {"and", "or", "not", "Fox", "fox"}},
      {"\t", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    splitHighlightTerms(c.query, got);
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST_F(ShapeTest, HighlightTextMarksWholeTermsOfTheAnalysis) {
  struct Case {
    const char* text;
    std::vector<std::string_view> terms;
    const char* want;  // nullptr: nothing marked
  };
  // The default analysis cuts both the text and the query's words: whole terms, Unicode case
  // and accents folded.
  const Case cases[] = {
      {"The Quick fox", {"quick", "brown"}, "The <em>Quick</em> fox"},
      {"cat CAT cAt", {"cat"}, "<em>cat</em> <em>CAT</em> <em>cAt</em>"},
      {"e-mail support", {"mail"}, "e-<em>mail</em> support"},
      {"The quick-fox", {"Quick Fox"}, "The <em>quick</em>-<em>fox</em>"},
      {"ÉCOLE école", {"école"}, "<em>ÉCOLE</em> <em>école</em>"},
      {"at end cat", {"cat"}, "at end <em>cat</em>"},
      {"football", {"foot", "football"}, "<em>football</em>"},
      {"concatenate", {"cat"}, nullptr},
      {"elk.bee", {"bee"}, nullptr},
      {"ca", {"cat"}, nullptr},
      {"dog", {"", "x"}, nullptr},
  };
  for (const Case& c : cases) {
    auto got = highlightText(arena_, nullptr, c.text, c.terms);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST_F(ShapeTest, HighlightSourceFields) {
  const char* src =
      R"({"title":"The Quick fox","n":5,"tags":["quick"],"empty":"","user":{"bio":"quick wit"},
          "other":"slow"})";
  const std::vector<std::string_view> terms{"quick", "brown"};
  auto got = highlightSource(
      arena_, parse(R"({"fields":{"n":{},"tags":{},"missing":{},"empty":{},"other":{},
                                  "user.bio":{},"title":{}}})"),
      src, terms, nullptr);
  ASSERT_TRUE(got);
  // Field order follows the highlight request; numbers, arrays, missing and unmarked fields are
  // left out.
  EXPECT_EQ(text(*got),
            R"({"user.bio":["<em>quick</em> wit"],"title":["The <em>Quick</em> fox"]})");

  struct Case {
    const char* spec;
    const char* source;
    std::vector<std::string_view> terms;
  };
  const Case none[] = {
      {R"({"fields":["title"]})", src, terms}, {R"({"fields":{"other":{}}})", src, terms},
      {R"({"pre_tags":["<b>"]})", src, terms}, {R"(["title"])", src, terms},
      {R"({"fields":{"title":{}}})", src, {}}, {R"({"fields":{"title":{}}})", "{not json", terms},
  };
  for (const Case& c : none) {
    EXPECT_FALSE(highlightSource(arena_, parse(c.spec), c.source, c.terms, nullptr))
        << c.spec << " " << c.source;
  }
}

TEST_F(ShapeTest, HighlightTermsComeOnlyFromFullTextPlans) {
  const char* src = R"({"title":"Search engine basics","body":"quick Search"})";
  const json::Value spec = parse(R"({"fields":{"title":{},"body":{}}})");
  using P = planner::Plan;

  P qs{.v = P::FtsQ{.q = {.col = "title", .query_string = "title:search AND engine"}}};
  auto got = buildHighlight(arena_, spec, src, qs, nullptr);
  ASSERT_TRUE(got);
  // "title:search" is cut at its colon like the text is, so "Search" is marked too.
  EXPECT_EQ(
      text(*got),
      R"({"title":["<em>Search</em> <em>engine</em> basics"],"body":["quick <em>Search</em>"]})");

  P multi{.v = P::FtsMulti{.entries = dsl::List<planner::Fts>(&arena_)}};
  auto& entries = std::get<P::FtsMulti>(multi.v).entries;
  entries.push_back({.col = "title", .match_string = "basics"});
  entries.push_back({.col = "body", .match_string = "quick"});
  got = buildHighlight(arena_, spec, src, multi, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got),
            R"({"title":["Search engine <em>basics</em>"],"body":["<em>quick</em> Search"]})");

  const P others[] = {
      P{.v = P::FilterOnly{.filter = "title = 'search'"}},
      P{.v = P::Knn{.plan = {.col = "v", .k = 3}}}, P{.v = P::ScanAll{}},
      P{.v = P::FtsQ{.q = {.col = "title"}}},  // a leg without text has no terms
  };
  for (const P& p : others) {
    EXPECT_FALSE(buildHighlight(arena_, spec, src, p, nullptr)) << planner::kindName(p.kind());
  }
}

TEST_F(ShapeTest, MoreLikeThisTermsAndQuery) {
  const std::string_view texts[] = {"The, the THE cat! a an is (cat) dog.dogs", "zebra\tThe\nCAT"};
  auto counted = countMltTerms(arena_, std::span(texts, 1));
  std::string got;
  for (const MltTerm& t : counted) got += std::string(t.w) + "=" + std::to_string(t.n) + " ";
  // Count descending, then bytewise; terms under three bytes are dropped, and "." between
  // letters is inside a term.
  EXPECT_EQ(got, "the=3 cat=2 dog.dogs=1 ");

  auto both = countMltTerms(arena_, texts);
  // Tab and line feed cut words too; counts add up across texts.
  ASSERT_GE(both.size(), 2u);
  EXPECT_EQ(both[0].w, "the");
  EXPECT_EQ(both[0].n, 4);
  EXPECT_EQ(both[1].w, "cat");
  EXPECT_EQ(both[1].n, 3);

  const std::string_view fields[] = {"title", "body"};
  auto q = mltQuery(arena_, counted, 2, fields);
  ASSERT_TRUE(q);
  EXPECT_EQ(text(*q), R"({"query_string":{"query":"the OR cat","fields":["title","body"]}})");
  q = mltQuery(arena_, counted, 12, {});
  ASSERT_TRUE(q);
  EXPECT_EQ(text(*q), R"({"query_string":{"query":"the OR cat OR dog.dogs"}})");

  const std::string_view short_words[] = {"a an to of", ""};
  auto none = countMltTerms(arena_, short_words);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(mltQuery(arena_, none, 12, fields));

  struct Case {
    const char* mlt;
    std::size_t want;
  };
  const Case limits[] = {{R"({"max_query_terms":0})", 1},
                         {R"({"max_query_terms":1})", 1},
                         {R"({"max_query_terms":-4})", 1},
                         {R"({"max_query_terms":2})", 2},
                         {R"({"max_query_terms":"5"})", 12},
                         {R"({"max_query_terms":5.0})", 12},
                         {R"({})", 12},
                         {R"("text")", 12}};
  for (const Case& c : limits) EXPECT_EQ(mltMaxTerms(parse(c.mlt)), c.want) << c.mlt;
}

// These helpers leave running out of memory to the search's entry points.
TEST_F(ShapeTest, ExhaustedArenaThrowsOutOfMemory) {
  const json::Value source = parse(R"({"a":1,"b":2,"c":3})");
  const std::vector<std::string_view> terms{"x"};
  std::string long_text;
  for (int i = 0; i < 2048; ++i) long_text += "x ";
  std::array<std::byte, 32> buf;
  std::pmr::monotonic_buffer_resource small(buf.data(), buf.size(),
                                            std::pmr::null_memory_resource());
  EXPECT_THROW((void)filterSource(small, source, parse(R"(["a","b","c"])")), std::bad_alloc);
  EXPECT_THROW((void)highlightText(small, nullptr, long_text, terms), std::bad_alloc);
  const std::string_view texts[] = {"alpha beta gamma delta epsilon zeta"};
  EXPECT_THROW((void)countMltTerms(small, texts), std::bad_alloc);
}

}  // namespace
}  // namespace kvl::search::executor
