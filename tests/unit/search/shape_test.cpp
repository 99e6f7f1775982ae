/*
 * Tests the executor helpers that shape a search response: wildcard key matching, `_source`
 * filtering, highlight terms and marking, and more-like-this term counting and query building.
 * Each test allocates through the fixture's monotonic arena, which is released only when the
 * fixture is destroyed, so parsed values and returned views stay valid for the whole test. Results
 * are checked as stringified JSON, so the key order of a result is part of each expectation. The
 * last test swaps in a tiny buffer with a null upstream to show that the helpers throw
 * `std::bad_alloc` on exhaustion.
 */
#include <gtest/gtest.h>

#include <new>

#include <array>
#include <memory_resource>
#include <string>
#include <vector>

#include "index/mapping.h"
#include "search/dsl.h"
#include "search/executor.h"

namespace kvl::search::executor {
namespace {

class ShapeTest : public ::testing::Test {
 protected:
  // A failed parse is recorded as a test failure that names the text. JSON null is returned in
  // that case, so the test goes on without dereferencing an empty result.
  json::Value parse(std::string_view text) {
    auto v = json::parse(arena_, text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::null();
  }
  // Returns "<oom>" when stringify fails, so a mismatch shows up as a readable EXPECT_EQ message.
  std::string text(const json::Value& v) {
    auto s = json::stringify(arena_, v);
    return s ? std::string(*s) : "<oom>";
  }
  // Draws from the default upstream resource and frees nothing until teardown. Views into parsed
  // or produced values therefore never dangle within a test.
  std::pmr::monotonic_buffer_resource arena_;
};

// Only a literal true counts as the whole source, and only false turns the source off. Every other
// value, whether a string, number, null, empty list or empty object, leaves the source on but
// filtered.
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

// Matching is byte-exact and covers the whole key. A "*" matches any run of bytes, including dots
// and the empty run, and one or more stars match the empty key. Other bytes, even a "*" in the key
// or a ".", match only themselves. An empty pattern matches only the empty key.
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

// A spec may be a string, a list of patterns, or an object of includes and excludes. Non-string
// list entries such as 5 and null are skipped. An empty list and a number, null or true return the
// source unchanged.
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
      // An exclude inside an included object takes only its own part; a key holding the dots
      // of a path is in the object it goes through.
      {R"({"includes":["user"],"excludes":["user.age"]})",
       R"({"user":{"name":"a"},"user.name":"dotted"})"},
      {R"({"excludes":["user"]})", R"({"username":"u","name":"n","n":1})"},
      {R"(["user.name.x","n"])", R"({"n":1})"},
      {R"([])", src},
      {R"(5)", src},
      {R"(null)", src},
      {R"(true)", src},
  };
  // Every case filters this same parsed source. Later cases pass only if earlier calls left it
  // unchanged.
  const json::Value source = parse(src);
  for (const Case& c : cases) {
    // Kept keys must come out in source order, since the comparison is on text.
    EXPECT_EQ(text(filterSource(arena_, source, parse(c.spec))), c.want) << c.spec;
  }
  // A source that is not an object comes back whole.
  EXPECT_EQ(text(filterSource(arena_, parse("[1,2]"), parse(R"(["a"])"))), "[1,2]");
}

TEST_F(ShapeTest, FilterSourceWalksArraysOfObjects) {
  // The source mixes a list of strings and a list holding objects, a nested list and a scalar. It
  // also has objects reached through a list two levels down.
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
  // Expected outputs drop an array's non-object members when only a sub-path is included, and keep
  // them when a sibling key is excluded.
  for (const Case& c : cases) {
    EXPECT_EQ(text(filterSource(arena_, source, parse(c.spec))), c.want) << c.spec;
  }
}

TEST_F(ShapeTest, FilterSourceTakesDottedNamesForTheObjectsTheyGoThrough) {
  // Keys whose names hold dots act as paths. "a.b.c" is selected by "a", "a.b", "a.*" or "*.b",
  // but not by the longer "a.b.c.d". Inside "x", the key "y.z" is reached by "x.y".
  const json::Value source =
      parse(R"({"log.level":"warn","log":{"origin":{"file":"a"}},"a.b.c":1,"x":{"y.z":2},"ab":3})");
  struct Case {
    const char* spec;
    const char* want;
  };
  // An exclude that removes every member of an included object leaves it as {} rather than
  // dropping the key. Examples are "log.origin" under "log", and "*.y" inside "x".
  const Case cases[] = {
      {R"(["log"])", R"({"log.level":"warn","log":{"origin":{"file":"a"}}})"},
      {R"(["log.level"])", R"({"log.level":"warn"})"},
      {R"(["a.b"])", R"({"a.b.c":1})"},
      {R"(["a"])", R"({"a.b.c":1})"},
      {R"(["a.b.c.d"])", R"({})"},
      {R"(["x.y"])", R"({"x":{"y.z":2}})"},
      {R"(["a.*"])", R"({"a.b.c":1})"},
      {R"(["*.b"])", R"({"a.b.c":1})"},
      {R"(["l*g"])", R"({"log.level":"warn","log":{"origin":{"file":"a"}}})"},
      {R"({"excludes":["a.b","log"]})", R"({"x":{"y.z":2},"ab":3})"},
      {R"({"excludes":["*.y"]})",
       R"({"log.level":"warn","log":{"origin":{"file":"a"}},"a.b.c":1,"x":{},"ab":3})"},
      {R"({"includes":["log"],"excludes":["log.origin"]})", R"({"log.level":"warn","log":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(filterSource(arena_, source, parse(c.spec))), c.want) << c.spec;
  }
}

// Quoted phrases split into words, and brackets and a leading + or - are stripped. Only uppercase
// AND, OR and NOT are dropped as operators. Lowercase ones and all other words keep their
// spelling, and a "field:" prefix stays on its term. Input with only whitespace gives no terms.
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

// Query words as highlight terms.
std::vector<HighlightTerm> words(std::initializer_list<std::string_view> texts) {
  // Each text becomes a words-kind term. The views refer to the given strings, which here are
  // literals.
  std::vector<HighlightTerm> out;
  for (std::string_view t : texts) out.push_back({.kind = HighlightTerm::Kind::words, .text = t});
  return out;
}

TEST_F(ShapeTest, HighlightTextMarksWholeTermsOfTheAnalysis) {
  using K = HighlightTerm::Kind;
  struct Case {
    const char* text;
    std::vector<HighlightTerm> terms;
    const char* want;  // nullptr: nothing marked
  };
  // The default analysis cuts both the text and the query's words: whole terms, Unicode case
  // and accents folded. Prefixes and patterns match the text's terms without ASCII case.
  const Case cases[] = {
      {"The Quick fox", words({"quick", "brown"}), "The <em>Quick</em> fox"},
      {"cat CAT cAt", words({"cat"}), "<em>cat</em> <em>CAT</em> <em>cAt</em>"},
      {"e-mail support", words({"mail"}), "e-<em>mail</em> support"},
      {"The quick-fox", words({"Quick Fox"}), "The <em>quick</em>-<em>fox</em>"},
      {"ÉCOLE école", words({"école"}), "<em>ÉCOLE</em> <em>école</em>"},
      {"at end cat", words({"cat"}), "at end <em>cat</em>"},
      {"football", words({"foot", "football"}), "<em>football</em>"},
      {"Timeout after timing",
       {{.kind = K::prefix, .text = "TIM"}},
       "<em>Timeout</em> after <em>timing</em>"},
      {"fox fix fax",
       {{.kind = K::pattern, .text = "f?x"}},
       "<em>fox</em> <em>fix</em> <em>fax</em>"},
      {"fox box", {{.kind = K::pattern, .text = "*ox"}}, "<em>fox</em> <em>box</em>"},
      {"concatenate", words({"cat"}), nullptr},
      {"elk.bee", words({"bee"}), nullptr},
      {"ca", words({"cat"}), nullptr},
      {"dog", words({"", "x"}), nullptr},
      {"dog", {{.kind = K::prefix, .text = ""}}, nullptr},
  };
  // An empty result, not an unmarked copy, means no term marked anything. Passing nullptr makes
  // the cases run under the default analysis described above.
  for (const Case& c : cases) {
    auto got = highlightText(arena_, nullptr, c.text, c.terms);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  // Caller-supplied pre and post strings replace the default <em> pair verbatim around each marked
  // term.
  const auto tagged =
      highlightText(arena_, nullptr, "a red fox", words({"fox"}),
                    {.pre = "@kibana-highlighted-field@", .post = "@/kibana-highlighted-field@"});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, "a red @kibana-highlighted-field@fox@/kibana-highlighted-field@");
}

TEST_F(ShapeTest, HighlightOfAHitNamesItsFieldsTagsAndPatterns) {
  const json::Value src = parse(
      R"({"title":"The Quick fox","n":5,"tags":["quick","slow","quick one"],"empty":"",
          "user":{"bio":"quick wit"},"other":"slow","label":"quick","sub":"a quick sub"})");
  const auto terms = words({"quick", "brown"});
  // Gives each read a fresh arena copy of the terms. A read error fails the test and yields
  // nullopt, so callers see only the inner optional. That optional is empty when there is nothing
  // to highlight.
  const auto ask = [&](const char* section) {
    auto read = readHighlight(arena_, parse(section),
                              std::pmr::vector<HighlightTerm>(terms.begin(), terms.end(), &arena_));
    EXPECT_TRUE(read) << section;
    return read ? *read : std::nullopt;
  };

  auto one = ask(R"({"fields":{"n":{},"tags":{},"missing":{},"empty":{},"other":{},
                                "user.bio":{},"title":{}}})");
  ASSERT_TRUE(one);
  // A nullptr mapping means only the named fields are looked up in the source. No pattern
  // expansion takes place.
  auto got = highlightHit(arena_, *one, src, nullptr);
  ASSERT_TRUE(got);
  // Field order follows the request; every marked text of a list is shown; numbers, missing
  // and unmarked fields are left out.
  EXPECT_EQ(text(*got),
            R"({"tags":["<em>quick</em>","<em>quick</em> one"],"user.bio":["<em>quick</em> wit"],)"
            R"("title":["The <em>Quick</em> fox"]})");

  // Tags: the section's, replaced by a field's own; the list form of "fields".
  auto tags = ask(R"({"pre_tags":["<b>"],"post_tags":["</b>"],
                      "fields":[{"title":{}},{"label":{"pre_tags":["["],"post_tags":["]"]}}]})");
  ASSERT_TRUE(tags);
  got = highlightHit(arena_, *tags, src, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), R"({"title":["The <b>Quick</b> fox"],"label":["[quick]"]})");

  // A pattern stands for the text and keyword fields the mapping holds, sub-fields aside.
  auto table = index::mapping::parseMappings(parse(R"({"properties":{
      "title":{"type":"text","fields":{"keyword":{"type":"keyword"}}},"n":{"type":"long"},
      "label":{"type":"keyword"},"other":{"type":"text"},"sub":{"type":"text"}}})"));
  ASSERT_TRUE(table);
  auto star = ask(R"({"fields":{"*":{}}})");
  ASSERT_TRUE(star);
  got = highlightHit(arena_, *star, src, &*table);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), R"({"title":["The <em>Quick</em> fox"],"label":["<em>quick</em>"],)"
                        R"("sub":["a <em>quick</em> sub"]})");
  // Patterns match mapped field names, so "t*" picks title but not tags, which is not in the
  // mapping.
  auto t_star = ask(R"({"fields":{"t*":{}}})");
  got = highlightHit(arena_, *t_star, src, &*table);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), R"({"title":["The <em>Quick</em> fox"]})");

  // Nothing to highlight: no fields named, nothing marked, no terms.
  EXPECT_FALSE(ask(R"({"pre_tags":["<b>"]})"));
  // Dereferences ask's result directly, because a section that names a field reads as present.
  EXPECT_FALSE(highlightHit(arena_, *ask(R"({"fields":{"other":{}}})"), src, nullptr));
  // With an empty term list, the read still yields a section, but highlighting the hit produces
  // nothing.
  auto no_terms = readHighlight(arena_, parse(R"({"fields":{"title":{}}})"),
                                std::pmr::vector<HighlightTerm>(&arena_));
  ASSERT_TRUE(no_terms && *no_terms);
  EXPECT_FALSE(highlightHit(arena_, **no_terms, src, nullptr));

  // A malformed section is refused, naming what is wrong.
  auto names = ask(R"({"fields":["title","other"]})");
  ASSERT_TRUE(names);
  got = highlightHit(arena_, *names, src, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), R"({"title":["The <em>Quick</em> fox"]})");
  // Refused inputs: a non-string entry in the fields list, fields given as a bare string, a
  // non-string tag, and a field's empty post_tags.
  for (const char* bad :
       {R"({"fields":[1]})", R"({"fields":"title"})", R"({"pre_tags":[1],"fields":{"title":{}}})",
        R"({"fields":{"title":{"post_tags":[]}}})"}) {
    auto r = readHighlight(arena_, parse(bad), std::pmr::vector<HighlightTerm>(&arena_));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, Err::BadRequest) << bad;
  }
}

TEST_F(ShapeTest, HighlightTermsComeFromTheWholeQueryTree) {
  // Each match text stays one words term, "quick fox". A term query gives its value, and the range
  // clause contributes nothing. The query string is split, and the wildcard and prefix values keep
  // their kinds.
  auto q = dsl::parse(arena_, parse(R"({"bool":{
      "must":[{"match":{"title":"quick fox"}}],
      "filter":[{"term":{"level":"error"}},{"range":{"n":{"gte":1}}},
                {"query_string":{"query":"title:search AND engin* AND NOT dog"}}],
      "should":[{"wildcard":{"host":"web-?"}},{"prefix":{"path":"/var"}}],
      "must_not":[{"match":{"title":"cat"}}]}})"));
  ASSERT_TRUE(q);
  std::pmr::vector<HighlightTerm> got(&arena_);
  collectHighlightTerms(arena_, **q, got);
  std::string seen;
  for (const HighlightTerm& t : got)
    seen += std::to_string(static_cast<int>(t.kind)) + ":" + std::string(t.text) + " ";
  // Words (0), prefixes (1) and patterns (2) of must, should and filter clauses in turn;
  // nothing of must_not clauses or of a query string's NOT, nor the field prefixes and
  // operators of a query string.
  EXPECT_EQ(seen, "0:quick fox 2:web-? 1:/var 0:error 0:search 1:engin ");
}

TEST_F(ShapeTest, MoreLikeThisTermsAndQuery) {
  const std::string_view texts[] = {"The, the THE cat! a an is (cat) dog.dogs", "zebra\tThe\nCAT"};
  // A span over only the first text. "The, the THE" folds to the=3, "(cat)" and "cat!" give cat=2,
  // and "a", "an" and "is" are too short.
  auto counted = countMltTerms(arena_, std::span(texts, 1));
  std::string got;
  for (const MltTerm& t : counted) got += std::string(t.w) + "=" + std::to_string(t.n) + " ";
  // Count descending, then bytewise; terms under three bytes are dropped, and "." between
  // letters is inside a term.
  EXPECT_EQ(got, "the=3 cat=2 dog.dogs=1 ");

  // Adding "zebra\tThe\nCAT" raises the counts to the=4 and cat=3, which keep their order ahead of
  // zebra=1.
  auto both = countMltTerms(arena_, texts);
  // Tab and line feed cut words too; counts add up across texts.
  ASSERT_GE(both.size(), 2u);
  EXPECT_EQ(both[0].w, "the");
  EXPECT_EQ(both[0].n, 4);
  EXPECT_EQ(both[1].w, "cat");
  EXPECT_EQ(both[1].n, 3);

  const std::string_view fields[] = {"title", "body"};
  // A limit of 2 keeps the top two terms, joined by OR, and adds the given fields.
  auto q = mltQuery(arena_, counted, 2, fields);
  ASSERT_TRUE(q);
  EXPECT_EQ(text(*q), R"({"query_string":{"query":"the OR cat","fields":["title","body"]}})");
  // A limit above the term count keeps all three terms. An empty field list omits "fields".
  q = mltQuery(arena_, counted, 12, {});
  ASSERT_TRUE(q);
  EXPECT_EQ(text(*q), R"({"query_string":{"query":"the OR cat OR dog.dogs"}})");

  const std::string_view short_words[] = {"a an to of", ""};
  auto none = countMltTerms(arena_, short_words);
  EXPECT_TRUE(none.empty());
  // With no terms, mltQuery returns nothing rather than an empty query string.
  EXPECT_FALSE(mltQuery(arena_, none, 12, fields));

  struct Case {
    const char* mlt;
    std::size_t want;
  };
  // Integer limits below 1 clamp to 1. A string or float value, a missing key or a non-object body
  // all fall back to 12.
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
  const auto terms = words({"x"});
  std::string long_text;
  // 2048 one-letter terms, all matched by "x", so the marked output cannot fit in the small
  // buffer.
  for (int i = 0; i < 2048; ++i) long_text += "x ";
  // A 32-byte buffer with the null resource upstream. Any allocation beyond it throws bad_alloc
  // instead of growing.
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
