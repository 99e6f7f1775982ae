#include "search/fallback.h"

#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "sync.h"

namespace kvl::search::test {
namespace {

struct Case {
  const char* doc;
  const char* query;
  const char* want;  // "match", "-" or "unsupported"
};

class Fallback : public QueryFixture {
 protected:
  std::string run(std::string_view doc, std::string_view query) {
    auto r = fallback::eval(ctx, j.parse(doc), *q(query));
    if (!r) return "unsupported";
    return *r ? "match" : "-";
  }
  void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(run(c.doc, c.query), c.want) << c.doc << " | " << c.query;
  }
};

TEST_F(Fallback, TermComparesByFieldType) {
  check({
      // On a mapped text field a term is one indexed term: normalised (case, accents), never
      // cut into several.
      {R"({"title":"the quick brown dog"})", R"({"term":{"title":"Quick"}})", "match"},
      {R"({"title":"the quick brown dog"})", R"({"term":{"title":"Quick Fox"}})", "-"},
      {R"({"title":"the quick brown dog"})", R"({"term":{"title":"quick brown"}})", "-"},
      {R"({"title":"an École"})", R"({"term":{"title":"école"}})", "match"},
      {R"({"title":"e-mail"})", R"({"term":{"title":"e-mail"}})", "-"},
      {R"({"title":"the quick brown dog"})", R"({"term":{"title":5}})", "-"},
      {R"({"name":"Quick Fox"})", R"({"term":{"name":"Quick Fox"}})", "match"},
      {R"({"name":"quick fox"})", R"({"term":{"name":"Quick Fox"}})", "-"},
      {R"({"name":"1.0"})", R"({"term":{"name":1}})", "match"},
      {R"({"name":5})", R"({"term":{"name":"abc"}})", "-"},
      {R"({"ok":true})", R"({"term":{"ok":"true"}})", "match"},
      {R"({"ok":true})", R"({"term":{"ok":"True"}})", "-"},
      {R"({"when":"2024-01-15"})", R"({"term":{"when":"now-1d/d"}})", "match"},
      {R"({"when":1705276800000.7})", R"({"term":{"when":1705276800000}})", "match"},
      {R"({"when":"someday"})", R"({"term":{"when":"now"}})", "-"},
      {R"({"free":["a",["b","c"]]})", R"({"term":{"free":"c"}})", "match"},
      {R"({"tags":[]})", R"({"term":{"tags":"c"}})", "-"},
      // Unmapped fields compare numbers numerically and strings exactly.
      {R"({"free":5})", R"({"term":{"free":"5.0"}})", "match"},
      {R"({"free":"Red"})", R"({"term":{"free":"red"}})", "-"},
      // A missing "x.keyword" reads a scalar "x".
      {R"({"x":"Red"})", R"({"term":{"x.keyword":"Red"}})", "match"},
      {R"({"x":{"y":1}})", R"({"term":{"x.keyword":"Red"}})", "-"},
      {R"({})", R"({"term":{"name":"a"}})", "-"},
      {R"({"tags":["a","b"]})", R"({"terms":{"tags":["z","b"]}})", "match"},
      {R"({"tags":["a","b"]})", R"({"terms":{"tags":["z"]}})", "-"},
      // Whole-valued decimal text equals the integer; a boolean never equals stored text.
      {R"({"price":2})", R"({"term":{"price":"2.0"}})", "match"},
      {R"({"name":"true"})", R"({"term":{"name":true}})", "-"},
  });
}

TEST_F(Fallback, IntegersPastTwoToThe53CompareExactly) {
  check({
      // A long and the double its neighbour rounds to are different values.
      {R"({"price":9007199254740993})", R"({"term":{"price":9007199254740992.0}})", "-"},
      {R"({"price":9007199254740992})", R"({"term":{"price":9007199254740992.0}})", "match"},
      {R"({"price":1800000000000000001})", R"({"term":{"price":1800000000000000100}})", "-"},
      {R"({"price":1800000000000000001})", R"({"term":{"price":"1800000000000000001"}})", "match"},
      {R"({"price":1800000000000000001})", R"({"term":{"price":"1800000000000000000"}})", "-"},
      {R"({"free":"9007199254740993"})", R"({"term":{"free":9007199254740992}})", "-"},
      {R"({"nums":[1,-1152921504606846977]})", R"({"term":{"nums":-1152921504606846976}})", "-"},
      {R"({"price":1800000000000000001})",
       R"({"bool":{"must_not":[{"term":{"price":1800000000000000100}}]}})", "match"},
      {R"({"price":9007199254740993})", R"({"range":{"price":{"gt":9007199254740992.0}}})",
       "match"},
      {R"({"price":9007199254740993})", R"({"range":{"price":{"gt":9007199254740993}}})", "-"},
      {R"({"price":4611686018427387904})",
       R"({"range":{"price":{"gte":"4611686018427387904","lt":4611686018427387905}}})", "match"},
      {R"({"price":-1152921504606846977})", R"({"range":{"price":{"gte":-1152921504606846976}}})",
       "-"},
      {R"({"score":2.5})", R"({"range":{"score":{"gt":2,"lt":3}}})", "match"},
  });
}

TEST_F(Fallback, RangesCompareNumbersStringsAndDates) {
  check({
      {R"({"free":["5",20]})", R"({"range":{"free":{"gte":10}}})", "match"},
      {R"({"free":["5",8]})", R"({"range":{"free":{"gte":10}}})", "-"},
      {R"({"name":"banana"})", R"({"range":{"name":{"gt":"apple"}}})", "match"},
      {R"({"name":"banana"})", R"({"range":{"name":{"gt":5}}})", "-"},
      {R"({"name":"ab"})", R"({"range":{"name":{"lt":"abc"}}})", "match"},
      {R"({"price":"12"})", R"({"range":{"price":{"gt":"9"}}})", "match"},
      {R"({"price":12})", R"({"range":{"price":{"gt":10,"lte":"x"}}})", "-"},
      {R"({"ok":true})", R"({"range":{"ok":{"gte":0}}})", "-"},
      {R"({"when":"2024-01-15T10:00:00Z"})",
       R"({"range":{"when":{"gte":"now-1d/d","lt":"now/d"}}})", "match"},
      {R"({"when":"2024-01-16T10:00:00Z"})",
       R"({"range":{"when":{"gte":"now-1d/d","lt":"now/d"}}})", "-"},
      {R"({"when":"2024-01-15"})", R"({"range":{"when":{"gte":"last week"}}})", "-"},
  });
}

TEST_F(Fallback, ExistsPrefixWildcard) {
  check({
      {R"({"free":[]})", R"({"exists":{"field":"free"}})", "match"},
      {R"({"name":""})", R"({"exists":{"field":"name"}})", "match"},
      {R"({"name":null})", R"({"exists":{"field":"name"}})", "-"},
      {R"({"x":"s"})", R"({"exists":{"field":"x.keyword"}})", "match"},
      // A vector field exists only where the document holds one.
      {R"({"price":1})", R"({"exists":{"field":"v"}})", "-"},
      {R"({"v":[1,2,3]})", R"({"exists":{"field":"v"}})", "match"},
      {R"({"name":"abc"})", R"({"prefix":{"name":"ab"}})", "match"},
      {R"({"name":"Abc"})", R"({"prefix":{"name":"ab"}})", "-"},
      {R"({"name":"a"})", R"({"prefix":{"name":"ab"}})", "-"},
      {R"({"free":["x","abz"]})", R"({"prefix":{"free":"ab"}})", "match"},
      {R"({"name":"a1b2"})", R"({"wildcard":{"name":"a*b?"}})", "match"},
      {R"({"name":"a1b"})", R"({"wildcard":{"name":"a*b?"}})", "-"},
      {R"({"name":"50%"})", R"({"wildcard":{"name":"5%"}})", "-"},
  });
}

// On a text field without a keyword sub-field, prefix, wildcard and regexp queries test each
// word a match query sees (case folded), not the whole value; with a keyword sub-field, and on
// keyword or unmapped fields, they test the whole value as the store's filter does.
TEST_F(Fallback, PatternsOnAnalysedTextMatchWords) {
  check({
      {R"({"body":"word1 t1 alpha beta"})", R"({"prefix":{"body":"alp"}})", "match"},
      {R"({"body":"word1 t1 alpha beta"})", R"({"prefix":{"body":"ALP"}})", "match"},
      {R"({"body":"word1 t1 alpha beta"})", R"({"prefix":{"body":"w"}})", "match"},
      {R"({"body":"word1 t1 alpha beta"})", R"({"prefix":{"body":"lpha"}})", "-"},
      {R"({"body":"word1 t1 alpha beta"})", R"({"prefix":{"body":"alpha beta"}})", "-"},
      {R"({"body":"Hello, World!"})", R"({"prefix":{"body":"worl"}})", "match"},
      {R"({"body":"Café au lait"})", R"({"prefix":{"body":"caf"}})", "match"},
      {R"({"body":"word1 t1 alpha beta"})", R"({"wildcard":{"body":"al?ha"}})", "match"},
      {R"({"body":"word1 t1 alpha beta"})", R"({"wildcard":{"body":"*ET*"}})", "match"},
      {R"({"body":"word1 t1 alpha beta"})", R"({"wildcard":{"body":"word1*beta"}})", "-"},
      {R"({"body":"word1 t1 alpha beta"})", R"({"regexp":{"body":"t[0-9]"}})", "match"},
      {R"({"body":"word1 t1 alpha beta"})", R"({"regexp":{"body":"t1 alpha"}})", "-"},
      {R"({"body":""})", R"({"prefix":{"body":""}})", "-"},
      // A source-only text field is text all the same.
      {R"({"ghost":"red fox"})", R"({"prefix":{"ghost":"fo"}})", "match"},
      // With a keyword sub-field the whole value is tested, as the store's filter does.
      {R"({"title":"word1 t1 alpha beta"})", R"({"prefix":{"title":"alp"}})", "-"},
      {R"({"title":"word1 t1 alpha beta"})", R"({"prefix":{"title":"word1 t"}})", "match"},
      {R"({"name":"word1 t1 alpha"})", R"({"prefix":{"name":"alp"}})", "-"},
      {R"({"free":"word1 t1 alpha"})", R"({"prefix":{"free":"alp"}})", "-"},
  });
}

// Per-document evaluation stops at the request's deadline: a tree of many clauses on one
// document ends with Timeout rather than running on.
TEST_F(Fallback, EvaluationStopsAtTheDeadline) {
  std::string many = R"({"bool":{"should":[)";
  for (int i = 0; i < 2000; ++i)
    many += (i ? "," : "") + std::string(R"({"term":{"name":"n)") + std::to_string(i) + R"("}})";
  many += "]}}";
  const dsl::Query* tree = q(many);
  const json::Value doc = j.parse(R"({"name":"none"})");
  filter::Ctx late = ctx;
  late.deadline_ns = 1;  // long past
  auto r = fallback::eval(late, doc, *tree);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fallback::Err::Timeout);
  // Without a deadline, or before it, the same tree is simply evaluated.
  auto plain = fallback::eval(ctx, doc, *tree);
  EXPECT_TRUE(plain.has_value() && !*plain);
  filter::Ctx early = ctx;
  early.deadline_ns = static_cast<__int128>(sync::now()) + 3'600'000'000'000;
  auto in_time = fallback::eval(early, doc, *tree);
  EXPECT_TRUE(in_time.has_value() && !*in_time);
}

// A field with a column is read as the store holds it, so a query checked here and the same
// query answered by the store agree: what the column could not take (a list in a
// single-valued field, an empty list, a value of the wrong kind, list elements that do not
// convert) is not seen. Fields without a column read the source as it is.
TEST_F(Fallback, FieldsWithAColumnReadWhatTheColumnHolds) {
  check({
      // A list in a single-valued field leaves its column empty.
      {R"({"price":["5",20]})", R"({"range":{"price":{"gte":10}}})", "-"},
      {R"({"price":["5",20]})", R"({"term":{"price":20}})", "-"},
      {R"({"price":["5",20]})", R"({"exists":{"field":"price"}})", "-"},
      {R"({"price":["5",20]})", R"({"bool":{"must_not":{"term":{"price":20}}}})", "match"},
      {R"({"name":["x","abz"]})", R"({"prefix":{"name":"ab"}})", "-"},
      {R"({"body":["x","caf\u00e9 y"]})", R"({"match":{"body":"CAF\u00e9"}})", "-"},
      {R"({"title":["red fox"]})", R"({"exists":{"field":"title.keyword"}})", "-"},
      // Values of the wrong kind leave it empty as well.
      {R"({"price":"abc"})", R"({"term":{"price":"abc"}})", "-"},
      {R"({"price":3.5})", R"({"term":{"price":3.5}})", "-"},
      {R"({"price":{"n":1}})", R"({"exists":{"field":"price"}})", "-"},
      {R"({"ok":1})", R"({"exists":{"field":"ok"}})", "-"},
      {R"({"when":"someday"})", R"({"bool":{"must_not":{"exists":{"field":"when"}}}})", "match"},
      // What a column converts still counts.
      {R"({"price":"12"})", R"({"term":{"price":12}})", "match"},
      {R"({"score":"1.5"})", R"({"range":{"score":{"gt":1}}})", "match"},
      {R"({"ok":"true"})", R"({"exists":{"field":"ok"}})", "match"},
      // ... and as the column holds it: the boolean true, a keyword's text "1.5".
      {R"({"ok":"true"})", R"({"term":{"ok":true}})", "match"},
      {R"({"ok":"false"})", R"({"term":{"ok":"true"}})", "-"},
      {R"({"name":1.5})", R"({"prefix":{"name":"1."}})", "match"},
      {R"({"tags":[true,"x"]})", R"({"wildcard":{"tags":"t*e"}})", "match"},
      {R"({"name":5})", R"({"term":{"name":"abc"}})", "-"},
      // List columns keep the elements that convert; none left is an empty column.
      {R"({"tags":[]})", R"({"exists":{"field":"tags"}})", "-"},
      {R"({"tags":[]})", R"({"bool":{"must_not":{"exists":{"field":"tags"}}}})", "match"},
      {R"({"tags":[{"o":1},null]})", R"({"exists":{"field":"tags"}})", "-"},
      {R"({"tags":["a",["b","c"]]})", R"({"term":{"tags":"c"}})", "-"},
      {R"({"tags":["a",["b","c"]]})", R"({"term":{"tags":"a"}})", "match"},
      {R"({"tags":"a"})", R"({"term":{"tags":"a"}})", "match"},
      {R"({"nums":["1","x",2]})", R"({"terms":{"nums":[2,7]}})", "match"},
      {R"({"nums":["x"]})", R"({"exists":{"field":"nums"}})", "-"},
      // A match on a non-text column is a term of its whole text, as the store answers it.
      {R"({"name":"a c"})", R"({"match":{"name":"a"}})", "-"},
      {R"({"name":"A c"})", R"({"match":{"name":"A c"}})", "match"},
      {R"({"name":"010"})", R"({"match":{"name":"10"}})", "match"},
      {R"({"price":3})", R"({"match":{"price":"3"}})", "match"},
      {R"({"secret":"a c"})", R"({"match":{"secret":"A"}})", "match"},
      // Fields without a column: unmapped, source-only, and the objects of a nested list.
      {R"({"free":[]})", R"({"exists":{"field":"free"}})", "match"},
      {R"({"secret":["a","b"]})", R"({"term":{"secret":"b"}})", "match"},
      {R"({"obj":[{"price":["1",2]}]})",
       R"({"nested":{"path":"obj","query":{"range":{"obj.price":{"gte":2}}}}})", "match"},
  });
}

TEST_F(Fallback, GlobMatching) {
  struct G {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"*", "", true},         {"", "", true},          {"", "a", false},
      {"a*", "abc", true},     {"*c", "abc", true},     {"a?c", "abc", true},
      {"a?c", "ac", false},    {"*b*", "abc", true},    {"a*b*c", "axxbyyc", true},
      {"a*bc", "abcbc", true}, {"a*bc", "abcb", false}, {"A*", "abc", false},
      {"**", "x", true},       {"a**", "a", true},
  };
  for (const G& c : cases)
    EXPECT_EQ(fallback::globMatch(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

// Query and value are cut by the field's one analysis (here the default): Unicode word
// boundaries, so hyphens, slashes and blanks cut, "_" stays inside a word and "." and "'"
// stay between letters; case and accents fold.
TEST_F(Fallback, MatchCutsTextAsTheFieldIndexesIt) {
  check({
      {R"({"body":"X-Ray scan"})", R"({"match":{"body":"x-ray"}})", "match"},
      {R"({"body":"x ray"})", R"({"match":{"body":{"query":"x-ray","operator":"and"}}})", "match"},
      {R"({"body":"xray"})", R"({"match":{"body":"x-ray"}})", "-"},
      {R"({"body":"e-mail support"})", R"({"match":{"body":"mail"}})", "match"},
      {R"({"body":"elk.bee"})", R"({"match":{"body":"bee"}})", "-"},
      {R"({"body":"elk.bee"})", R"({"match":{"body":"ELK.BEE"}})", "match"},
      {R"({"body":"snake_case, ok"})", R"({"match":{"body":"SNAKE_CASE"}})", "match"},
      {R"({"body":"snake_case, ok"})", R"({"match":{"body":"snake"}})", "-"},
      {R"({"body":"a/b c"})", R"({"match":{"body":{"query":"c a","operator":"and"}}})", "match"},
      {R"({"body":"a b"})", R"({"match":{"body":{"query":"a z","operator":"and"}}})", "-"},
      {R"({"body":"a b"})", R"({"match":{"body":{"query":"a z","operator":"or"}}})", "match"},
      {R"({"body":"École, Straße"})", R"({"match":{"body":"ecole"}})", "match"},
      {R"({"body":"École, Straße"})", R"({"match":{"body":"STRASSE"}})", "match"},
      // A text without terms asks for nothing an index holds: it finds nothing.
      {R"({"body":"anything"})", R"({"match":{"body":"!!!"}})", "-"},
      {R"({})", R"({"match":{"body":"!!!"}})", "-"},
      // A number in a text field is indexed as its text.
      {R"({"body":5})", R"({"match":{"body":"5"}})", "match"},
      {R"({"free":5})", R"({"term":{"free":5}})", "match"},
      {R"({"body":5})", R"({"term":{"body":5}})", "-"},
      {R"({"free":["x","caf\u00e9 y"]})", R"({"match":{"free":"CAF\u00c9"}})", "match"},
      // Every term of the query counts, however many there are.
      {R"({"body":"w1"})",
       R"({"match":{"body":{"operator":"and","query":
         "w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 w1 zz"}}})",
       "-"},
      {R"({"body":"The Quick brown fox"})", R"({"match_phrase_prefix":{"body":"quick bro"}})",
       "match"},
      {R"({"body":"The Quick brown-fox"})", R"({"match_phrase_prefix":{"body":"BROWN f"}})",
       "match"},
      {R"({"body":"The Quick brown fox"})", R"({"match_phrase_prefix":{"body":"qui bro"}})", "-"},
      // A phrase of no terms asks for nothing the index could hold, as a match of none does.
      {R"({"body":"x"})", R"({"match_phrase_prefix":{"body":"  "}})", "-"},
      // The phrase forms keep their order; the bool form counts its words like a match.
      {R"({"body":"bro jump"})", R"({"match_phrase_prefix":{"body":"jump bro"}})", "-"},
      {R"({"body":"jump brown"})", R"({"match_phrase_prefix":{"body":"jump bro"}})", "match"},
      {R"({"body":"a fox named brown"})", R"({"match_bool_prefix":{"body":"brown fox jum"}})",
       "match"},
      {R"({"body":"a fox named brown"})",
       R"({"match_bool_prefix":{"body":{"query":"brown fox jum","operator":"and"}}})", "-"},
      {R"({"body":"a fox named brown"})",
       R"({"match_bool_prefix":{"body":{"query":"brown fox jum","minimum_should_match":3}}})", "-"},
      {R"({"body":"jumping fox"})",
       R"({"match_bool_prefix":{"body":{"query":"brown fox jum","minimum_should_match":2}}})",
       "match"},
      // A phrase lies within one value of a list, never across two.
      {R"({"free":["red fox","brown dog"]})", R"({"match_phrase":{"free":"fox brown"}})", "-"},
      {R"({"free":["red fox","brown dog"]})", R"({"match_phrase":{"free":"Brown-Dog"}})", "match"},
  });
}

// A match with a minimum_should_match counts the query words a document holds; a bool counts
// its should clauses (the count resolved when parsed).
TEST_F(Fallback, MinimumShouldMatchCountsWordsAndClauses) {
  const char* cat = R"({"body":"the cat"})";
  const char* two = R"({"body":"cat and dog"})";
  auto match = [](const char* msm) {
    return std::string(R"({"match":{"body":{"query":"cat dog fox","minimum_should_match":)") + msm +
           "}}}";
  };
  const std::string cases[][3] = {
      {cat, match("2"), "-"},
      {two, match("2"), "match"},
      {two, match("\"100%\""), "-"},
      {two, match("-1"), "match"},
      {cat, match("-1"), "-"},
      {cat, match("\"34%\""), "match"},
      {two, match("\"2<-1\""), "match"},
      {cat, match("\"3<-1\""), "-"},
      {cat,
       R"({"bool":{"should":[{"match":{"body":"cat"}},{"match":{"body":"dog"}}],"minimum_should_match":2}})",
       "-"},
      {two,
       R"({"bool":{"should":[{"match":{"body":"cat"}},{"match":{"body":"dog"}}],"minimum_should_match":"100%"}})",
       "match"},
      // One word is a term query: no minimum applies. The same word twice is two words.
      {cat, R"({"match":{"body":{"query":"cat","minimum_should_match":2}}})", "match"},
      {two, R"({"match":{"body":{"query":"fox","minimum_should_match":3}}})", "-"},
      {cat, R"({"match":{"body":{"query":"cat cat","minimum_should_match":2}}})", "match"},
      {cat, R"({"match":{"body":{"query":"cat cat","minimum_should_match":3}}})", "-"},
  };
  for (const auto& [doc, query, want] : cases)
    EXPECT_EQ(run(doc, query), want) << doc << " | " << query;
}

TEST_F(Fallback, FuzzyWithinEditDistance) {
  std::string long_word(70, 'a');
  std::string doc = R"({"name":")" + long_word + R"("})";
  std::string query = R"({"fuzzy":{"name":{"value":")" + long_word + R"(","fuzziness":2}}})";
  check({
      {R"({"name":"web search"})", R"({"fuzzy":{"name":{"value":"serch","fuzziness":1}}})",
       "match"},
      {R"({"name":"SEARCH"})", R"({"fuzzy":{"name":{"value":"serch","fuzziness":1}}})", "match"},
      {R"({"name":"starch"})", R"({"fuzzy":{"name":{"value":"serch","fuzziness":1}}})", "-"},
      {R"({"name":"ab"})", R"({"fuzzy":{"name":{"value":"ba","fuzziness":1}}})", "-"},
      {R"({"name":"ab"})", R"({"fuzzy":{"name":{"value":"ba","fuzziness":2}}})", "match"},
      {doc.c_str(), query.c_str(), "-"},
  });
}

TEST_F(Fallback, GeoQueries) {
  check({
      {R"({"loc":[179,0]})", R"({"geo_bounding_box":{"loc":{"top":10,"left":170,"bottom":-10,
         "right":-170}}})",
       "match"},
      {R"({"loc":{"lat":0,"lon":-179}})", R"({"geo_bounding_box":{"loc":{"top":10,"left":170,
         "bottom":-10,"right":-170}}})",
       "match"},
      {R"({"loc":"0,0"})", R"({"geo_bounding_box":{"loc":{"top":10,"left":170,"bottom":-10,
         "right":-170}}})",
       "-"},
      {R"({"loc":["bad",[2,1]]})", R"({"geo_distance":{"distance":"1km","loc":[2,1]}})", "match"},
      {R"({"loc":[2.1,1]})", R"({"geo_distance":{"distance":"1km","loc":[2,1]}})", "-"},
      {R"({"loc":[5,5]})", R"({"geo_polygon":{"loc":{"points":[[0,0],[10,0],[10,10],[0,10]]}}})",
       "match"},
      {R"({"loc":[1,2]})",
       R"({"geo_shape":{"loc":{"shape":{"type":"point","coordinates":[1,2]}}}})", "match"},
      {R"({"loc":"not a point"})", R"({"geo_shape":{"loc":{"relation":"disjoint",
         "shape":{"type":"point","coordinates":[1,2]}}}})",
       "match"},
      {R"({})", R"({"geo_shape":{"loc":{"relation":"disjoint",
         "shape":{"type":"point","coordinates":[1,2]}}}})",
       "-"},
      {R"({"loc":[0.5,0.5]})", R"({"geo_shape":{"loc":{"shape":{"type":"multipolygon",
         "coordinates":[[[[5,5],[6,5],[6,6]]],[[[0,0],[1,0],[1,1],[0,1]]]]}}}})",
       "match"},
      {R"({"loc":[1,2.005]})", R"({"geo_shape":{"loc":{"shape":{"type":"circle",
         "coordinates":[1,2],"radius":"1km"}}}})",
       "match"},
      {R"({"loc":[-74,40.7]})", R"({"geo_shape":{"loc":{"shape":{"type":"envelope",
         "coordinates":[[-74.1,40.8],[-73.9,40.6]]}}}})",
       "match"},
  });
}

TEST_F(Fallback, TermsSetNestedAndSpans) {
  check({
      {R"({"tags":["a","b"]})", R"({"terms_set":{"tags":{"terms":["a","b","c"]}}})", "-"},
      {R"({"tags":["a","b","c"]})", R"({"terms_set":{"tags":{"terms":["a","b","c"]}}})", "match"},
      {R"({"tags":["a"],"req":1})",
       R"({"terms_set":{"tags":{"terms":["a","b"],"minimum_should_match_field":"req"}}})", "match"},
      {R"({"tags":["a"],"req":"1"})",
       R"({"terms_set":{"tags":{"terms":["a","b"],"minimum_should_match_field":"req"}}})", "-"},
      {R"({"tags":["a"]})", R"({"terms_set":{"tags":{"terms":["a"],"minimum_should_match":0}}})",
       "-"},
      {R"({"a":[{"b":1},5,{"b":2}]})", R"({"nested":{"path":"a","query":{"term":{"a.b":2}}}})",
       "match"},
      {R"({"a":{"b":2}})", R"({"nested":{"path":"a","query":{"term":{"a.b":2}}}})", "match"},
      {R"({"a":[{"b":1}]})", R"({"nested":{"path":"a","query":{"term":{"a.b":2}}}})", "-"},
      {R"({"a":[{"b":1}]})", R"({"nested":{"path":"a","query":{"ids":{"values":["x"]}}}})",
       "unsupported"},
      {R"({"free":["no", "The quick, brown fox"]})",
       R"({"span_near":{"clauses":[{"span_term":{"free":"QUICK"}},{"span_term":{"free":"fox"}}],
         "slop":1}})",
       "match"},
      {R"({"body":"The quick, brown fox"})",
       R"({"span_near":{"clauses":[{"span_term":{"body":"QUICK"}},{"span_term":{"body":"fox"}}],
         "slop":0}})",
       "-"},
      {R"({"body":7})", R"({"span_term":{"body":"7"}})", "match"},
  });
}

TEST_F(Fallback, BoolMatrix) {
  constexpr const char* kDoc = R"({"a":1,"b":2})";
  check({
      {kDoc, R"({"bool":{}})", "match"},
      {kDoc, R"({"bool":{"must":[{"term":{"a":1}},{"term":{"b":2}}]}})", "match"},
      {kDoc, R"({"bool":{"must":[{"term":{"a":1}},{"term":{"b":3}}]}})", "-"},
      {kDoc, R"({"bool":{"filter":{"term":{"a":2}}}})", "-"},
      {kDoc, R"({"bool":{"must_not":{"term":{"a":1}}}})", "-"},
      {kDoc, R"({"bool":{"must_not":{"term":{"a":2}}}})", "match"},
      {kDoc, R"({"bool":{"should":[{"term":{"a":2}},{"term":{"b":2}}]}})", "match"},
      {kDoc, R"({"bool":{"should":[{"term":{"a":2}},{"term":{"b":3}}]}})", "-"},
      // With a must clause and no minimum, should clauses are not even looked at.
      {kDoc, R"({"bool":{"must":{"term":{"a":1}},"should":[{"term":{"a":2}},{"term":{"b":3}}],
                 "minimum_should_match":0}})",
       "match"},
      {kDoc, R"({"bool":{"must":{"term":{"a":1}},"should":{"ids":{"values":["x"]}}}})", "match"},
      {kDoc, R"({"bool":{"must":{"term":{"a":1}},"should":[{"term":{"a":1}},{"term":{"b":3}}],
                 "minimum_should_match":2}})",
       "-"},
      {kDoc, R"({"bool":{"must":{"term":{"a":1}},"should":[{"term":{"a":1}},{"term":{"b":2}}],
                 "minimum_should_match":2}})",
       "match"},
      {kDoc, R"({"bool":{"must":[{"term":{"a":5}},{"ids":{"values":["x"]}}]}})", "-"},
      {kDoc, R"({"bool":{"must":[{"ids":{"values":["x"]}},{"term":{"a":5}}]}})", "unsupported"},
      {kDoc, R"({"bool":{"must_not":[{"term":{"a":1}},{"ids":{"values":["x"]}}]}})", "-"},
      {kDoc, R"({"match_phrase":{"a":"1"}})", "match"},
      {kDoc, R"({"match_none":{}})", "-"},
  });
}

// A terms query checks every document against hash sets of its values; the answer must be
// the one comparing the values one by one gives, for every field kind and value form.
TEST_F(Fallback, TermsLookupAnswersAsValueByValue) {
  const char* docs[] = {
      R"({"title":"The QUICK brown-fox, jumps","name":"Quick","tags":["a","B","10"],"price":5,
          "nums":[1,"2",3],"score":2.5,"ok":true,"when":"2024-01-15","extra":"x y"})",
      R"({"title":["lazy dog","x"],"name":"10","tags":[],"price":"5","nums":[],"score":"2.50",
          "ok":"false","when":1705276800000,"extra":7})",
      R"({"title":42,"name":true,"tags":"a","price":9007199254740993,"score":9007199254740992,
          "ok":false,"when":"2024-01-16T12:00:00Z","extra":[["x"],[true]]})",
      R"({"title":"","name":"","price":-0.0,"score":0,"ok":null,"when":"garbage","secret":"s"})",
      R"({"title":null,"name":null,"price":null,"when":null,"extra":null})",
      R"({})",
  };
  const char* lists[] = {
      R"(["quick","zebra"])",
      R"(["Quick Fox"])",
      R"(["", "!!"])",
      R"(["10", 5, 2.5])",
      R"(["5.0", 9007199254740992])",
      R"([9007199254740993])",
      R"([9007199254740992.0, "9007199254740993", 2.50])",
      R"(["9007199254740992", 9007199254740993.0])",
      R"([0, "x"])",
      R"([true, "false"])",
      R"(["true"])",
      R"(["2024-01-15", 1705276800000.9, "now-1d/d", "now"])",
      R"(["x", 7, null, {}, []])",
      R"(["s", "a", "b"])",
      R"(["a b c d e f g h i j k l m n o p q r s t u v w x y z aa bb cc dd ee ff lazy"])",
  };
  const char* fields[] = {"title", "name", "tags",   "price", "nums",         "score",
                          "ok",    "when", "secret", "extra", "title.keyword"};
  for (const char* f : fields) {
    for (const char* l : lists) {
      const std::string body = std::string(R"({"terms":{")") + f + R"(":)" + l + "}}";
      dsl::Query* hashed = q(body);
      auto* t = hashed->as<dsl::Query::Terms>();
      ASSERT_NE(t, nullptr);
      ASSERT_NE(t->lookup, nullptr) << body;
      dsl::Query plain = *hashed;
      plain.as<dsl::Query::Terms>()->lookup = nullptr;
      for (const char* d : docs) {
        const json::Value doc = j.parse(d);
        auto a = fallback::eval(ctx, doc, *hashed);
        auto b = fallback::eval(ctx, doc, plain);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(*a, *b) << body << " | " << d;
      }
    }
  }
}

TEST_F(Fallback, PhrasesKeepStopwordGapsAndTakeSlop) {
  check({
      {R"({"stopped":"quick the fox"})", R"({"match_phrase":{"stopped":"quick fox"}})", "-"},
      {R"({"stopped":"quick the fox"})", R"({"match_phrase":{"stopped":"quick the fox"}})",
       "match"},
      {R"({"stopped":"quick the fox"})", R"({"match_phrase":{"stopped":"quick of fox"}})", "match"},
      {R"({"stopped":"quick the fox"})",
       R"({"match_phrase":{"stopped":{"query":"quick fox","slop":1}}})", "match"},
      {R"({"stopped":"quick fox"})", R"({"match_phrase":{"stopped":"quick fox"}})", "match"},
      {R"({"body":"quick brown fox"})",
       R"({"match_phrase":{"body":{"query":"quick fox","slop":1}}})", "match"},
      {R"({"body":"quick brown red fox"})",
       R"({"match_phrase":{"body":{"query":"quick fox","slop":1}}})", "-"},
      {R"({"body":"fox quick"})", R"({"match_phrase":{"body":"quick fox"}})", "-"},
      {R"({"body":["quick","fox"]})", R"({"match_phrase":{"body":"quick fox"}})", "-"},
  });
}

TEST_F(Fallback, IdsReadTheIdTheCallerGives) {
  const auto* ids = q(R"({"bool":{"must_not":{"ids":{"values":["a","b"]}}}})");
  const auto doc = j.parse("{}");
  EXPECT_FALSE(fallback::eval(ctx, doc, *ids).has_value());
  EXPECT_EQ(fallback::eval(ctx, "a", doc, *ids), false);
  EXPECT_EQ(fallback::eval(ctx, "c", doc, *ids), true);
}

TEST_F(Fallback, SupportsEveryLeafOrNothing) {
  struct S {
    const char* query;
    bool want;
  } cases[] = {
      {R"({"bool":{}})", true},
      {R"({"bool":{"must":{"match":{"t":"x"}},"must_not":{"fuzzy":{"n":"abc"}}}})", true},
      {R"({"bool":{"filter":{"bool":{"should":{"match_phrase":{"t":"x"}}}}}})", true},
      {R"({"bool":{"filter":{"bool":{"should":{"ids":{"values":["1"]}}}}}})", true},
      {R"({"nested":{"path":"a","query":{"term":{"a.b":1}}}})", true},
      {R"({"nested":{"path":"a","query":{"ids":{"values":["1"]}}}})", true},
      {R"({"multi_match":{"query":"x","fields":["a"]}})", true},
      {R"({"query_string":{"query":"x"}})", false},
      {R"({"more_like_this":{"like":"x"}})", false},
  };
  for (const S& c : cases) EXPECT_EQ(fallback::supports(*q(c.query)), c.want) << c.query;
}

}  // namespace
}  // namespace kvl::search::test
