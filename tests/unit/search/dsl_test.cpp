/*
 * Tests the query DSL parser. Each table case parses a JSON body with the fixture arena's memory
 * resource, turns the tree back into text with dump, and compares that text. Failures are split
 * into BadQuery for malformed input and Refused for input past a limit or in a format the server
 * cannot read, and an optional third argument receives the refusal reason. A query the parser
 * recognises but cannot serve becomes an unsupported node named in the dump rather than an error.
 * Further tests cover the helpers around parsing: minimum_should_match resolution, field lists,
 * field collection, path stripping and regex-to-glob conversion.
 */
#include "search/dsl.h"

#include <gtest/gtest.h>

#include <string>

#include "index/docvalues.h"
#include "index/json_fixture.h"

namespace kvl::search::dsl {
namespace {

namespace json = api::jsonutil;

// One table row: a request body and the text Dsl::parsed is expected to give for it.
struct Case {
  const char* body;
  const char* tree;  // dump of the parsed tree, or "BadQuery"
};

// Fixture that hands its JsonArena's memory resource to every parse, so JSON bodies and parsed
// trees are allocated from the same arena.
class Dsl : public ::testing::Test {
 protected:
  // Collapses a parse result into one comparable string: the dump on success, "BadQuery" for that
  // error, and "Refused" for any other error value.
  std::string parsed(std::string_view body) {
    auto q = parse(j.mr, j.parse(body));
    if (!q) return q.error() == Err::BadQuery ? "BadQuery" : "Refused";
    return dump(**q);
  }
  // Records a test failure for a body that does not parse and returns null, so callers must check
  // the pointer before using it.
  Query* must(std::string_view body) {
    auto q = parse(j.mr, j.parse(body));
    EXPECT_TRUE(q.has_value()) << body;
    return q.value_or(nullptr);
  }
  // Runs every row and labels any mismatch with the body that produced it.
  void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(parsed(c.body), c.tree) << c.body;
  }

  test::JsonArena j;
};

// A regexp that fails to compile, or a regexp, wildcard or prefix pattern over kMaxPatternBytes,
// is BadQuery with a reason naming the pattern and the problem. The expected texts give the limit
// as 4096 bytes, one below the 4097 sent.
TEST_F(Dsl, BadPatternsAreRefusedWithTheirReason) {
  const std::string long_pattern(kMaxPatternBytes + 1, 'a');
  struct P {
    std::string body;
    const char* why;
  } cases[] = {
      {R"({"regexp":{"f":"a(b"}})", "invalid regular expression [a(b]: missing ): a(b"},
      {R"({"regexp":{"f":"a[b"}})", "invalid regular expression [a[b]: missing ]: [b"},
      {R"({"regexp":{"f":")" + long_pattern + "\"}}",
       "regexp pattern longer than 4096 bytes (4097 given)"},
      {R"({"wildcard":{"f":")" + long_pattern + "\"}}",
       "wildcard pattern longer than 4096 bytes (4097 given)"},
      {R"({"bool":{"must":{"prefix":{"f":")" + long_pattern + "\"}}}}",
       "prefix pattern longer than 4096 bytes (4097 given)"},
  };
  for (const P& c : cases) {
    std::string_view why;
    // The third argument receives the reason as a view, which is compared as text below.
    auto q = parse(j.mr, j.parse(c.body), &why);
    ASSERT_FALSE(q.has_value()) << c.body;
    EXPECT_EQ(q.error(), Err::BadQuery);
    EXPECT_EQ(why, c.why);
  }
  // A valid pattern parses and leaves the reason empty.
  std::string_view why;
  EXPECT_TRUE(parse(j.mr, j.parse(R"({"regexp":{"f":"(a|b)+"}})"), &why).has_value());
  EXPECT_EQ(why, "");
}

// A query object needs exactly one key naming the query. Extra keys, empty objects and non-objects
// are BadQuery, even inside a bool list. An unknown name is not an error but an unsupported node
// that keeps the name as written, so "Match" is not folded to match. The bodies of match_all and
// match_none are not inspected.
TEST_F(Dsl, QueryObjectsMustHoldExactlyOneName) {
  check({
      {R"({"match_all": {}, "size": 10})", "BadQuery"},
      {R"({})", "BadQuery"},
      {R"([])", "BadQuery"},
      {R"("match_all")", "BadQuery"},
      {R"({"bool": {"must": [{}]}})", "BadQuery"},
      {R"({"match_all": 5})", "match_all"},
      {R"({"match_none": null})", "match_none"},
      {R"({"more_like_this": {"like": "x"}})", R"(unsupported("more_like_this"))"},
      {R"({"Match": {"f": "x"}})", R"(unsupported("Match"))"},
  });
}

// A term value may be bare, an array, null, or an object with value, where boost is ignored. A
// boost beside the field is BadQuery for term but skipped for terms. prefix reads value before
// query. A regexp made only of literals and ".*" runs is rewritten to a wildcard, while "a.c",
// character classes, escaped stars and escape classes stay regexp nodes.
TEST_F(Dsl, TermLevelLeaves) {
  check({
      {R"({"term": {"tag": "x"}})", R"(term(tag="x"))"},
      {R"({"term": {"n": {"value": 7, "boost": 2}}})", "term(n=7)"},
      {R"({"term": {"n": {"boost": 2}}})", "BadQuery"},
      {R"({"term": {"n": [1, 2]}})", "term(n=[1,2])"},
      {R"({"term": {"n": null}})", "term(n=null)"},
      {R"({"term": {"n": 1, "boost": 2}})", "BadQuery"},
      {R"({"term": {}})", "BadQuery"},
      {R"({"terms": {"boost": 2, "f": [1, "a"]}})", R"(terms(f=[1,"a"]))"},
      {R"({"terms": {"f": {"index": "i", "id": "1", "path": "p"}}})", "BadQuery"},
      {R"({"terms": [1]})", "BadQuery"},
      {R"({"ids": {"values": ["a", "b"]}})", R"(ids["a","b"])"},
      {R"({"ids": {"values": []}})", "ids[]"},
      {R"({"ids": {"values": ["a", 1]}})", "BadQuery"},
      {R"({"ids": {"values": "a"}})", "BadQuery"},
      {R"({"exists": {"field": "f", "boost": 1}})", "exists(f)"},
      {R"({"exists": {"field": 3}})", "BadQuery"},
      {R"({"exists": "f"})", "BadQuery"},
      {R"({"prefix": {"f": "ab"}})", R"(prefix(f="ab"))"},
      {R"({"prefix": {"f": {"query": "ab"}}})", R"(prefix(f="ab"))"},
      {R"({"prefix": {"f": {"value": "v", "query": "q"}}})", R"(prefix(f="v"))"},
      {R"({"prefix": {"f": {"value": 1}}})", "BadQuery"},
      {R"({"wildcard": {"f": {"value": "a*b?"}}})", R"(wildcard(f="a*b?"))"},
      {R"({"wildcard": {"f": 5}})", "BadQuery"},
      {R"({"match_phrase": {"f": {"query": "big apple", "slop": 2}}})",
       R"(match_phrase(f="big apple"))"},
      {R"({"match_phrase": {"f": ""}})", R"(match_phrase(f=""))"},
      {R"({"regexp": {"f": "ab.*c"}})", R"(wildcard(f="ab*c"))"},
      // Only literals and ".*" runs have an exact glob; other patterns stay expressions.
      {R"({"regexp": {"f": {"value": "a.c", "flags": "ALL"}}})", R"(regexp(f="a.c"))"},
      {R"({"regexp": {"f": "a\\.b\\%_.*"}})", R"(wildcard(f="a.b%_*"))"},
      {R"({"regexp": {"f": "[a-c]+"}})", R"(regexp(f="[a-c]+"))"},
      {R"({"regexp": {"f": "a\\*"}})", R"(regexp(f="a\\*"))"},
      {R"({"regexp": {"f": "\\d+"}})", R"(regexp(f="\\d+"))"},
      {R"({"regexp": {"f": {"flags": "ALL"}}})", "BadQuery"},
      {R"({"regexp": {"f": 5}})", "BadQuery"},
  });
}

// from and to read as gte and lte, and gte=2 is kept over from=1 in the same object. Only the
// first field of the range object is read, so g is dropped. A range whose bounds are all null
// becomes exists on the field, while one holding nothing but a format is BadQuery.
TEST_F(Dsl, RangesReadTheFirstFieldAndInclusiveAliases) {
  check({
      {R"({"range": {"f": {"from": 1, "to": 5}}})", "range(f gte=1 lte=5)"},
      {R"({"range": {"f": {"gte": 2, "from": 1}}})", "range(f gte=2)"},
      // A null bound is an open one; with no bound left the range asks for any value.
      {R"({"range": {"f": {"gt": "now-1d/d", "lt": null}}})", R"(range(f gt="now-1d/d"))"},
      {R"({"range": {"f": {"gte": null, "to": null}}})", "exists(f)"},
      {R"({"range": {"f": {"format": "yyyy"}}})", "BadQuery"},
      // A format is read for the dates of the bounds; one the server cannot read is refused.
      {R"({"range": {"f": {"gte": "2024", "format": "yyyy||epoch_millis"}}})",
       R"(range(f gte="2024" format=yyyy||epoch_millis))"},
      {R"({"range": {"f": {"gte": "2024", "format": "strict_date_optional_timez"}}})", "Refused"},
      {R"({"range": {"f": {"gte": "2024", "format": 5}}})", "Refused"},
      {R"({"range": {"f": {"lte": 3}, "g": {"gte": 1}}})", "range(f lte=3)"},
      {R"({"range": {"f": 3}})", "BadQuery"},
      {R"({"range": {}})", "BadQuery"},
  });
}

// A number or boolean match query is held as its text, so 42 dumps as "42". The operator is read
// without regard to case, and any value other than and, such as all, gives or. match_phrase_prefix
// and match_bool_prefix become match nodes with a flag, and combined_fields becomes multi_match.
// Field boosts stay in the dump, but a text or negative boost is BadQuery. For query_string,
// fields replaces default_field.
TEST_F(Dsl, TextLeaves) {
  check({
      {R"({"match": {"f": 42}})", R"(match(f="42" or))"},
      {R"({"match": {"f": 1.5}})", R"(match(f="1.5" or))"},
      {R"({"match": {"f": {"query": true}}})", R"(match(f="true" or))"},
      {R"({"match": {"f": {"query": "a b", "operator": "AND"}}})", R"(match(f="a b" and))"},
      {R"({"match": {"f": {"query": "a b", "operator": "all"}}})", R"(match(f="a b" or))"},
      {R"({"match": {"f": {"operator": "and"}}})", "BadQuery"},
      {R"({"match": {"f": null}})", "BadQuery"},
      {R"({"match": {"f": ["a"]}})", "BadQuery"},
      {R"({"match_phrase_prefix": {"t": "quick br"}})", R"(match(t="quick br" or phrase_prefix))"},
      {R"({"match_bool_prefix": {"t": {"query": "q", "operator": "And"}}})",
       R"(match(t="q" and prefix))"},
      {R"({"multi_match": {"query": "q", "fields": ["title^2", "body"]}})",
       R"(multi_match([title^2,body]="q" or))"},
      {R"({"multi_match": {"query": "q", "fields": ["title^0.5", "b*^3"]}})",
       R"(multi_match([title^0.5,b*^3]="q" or))"},
      {R"({"multi_match": {"query": "q", "fields": ["title^x"]}})", "BadQuery"},
      {R"({"multi_match": {"query": "q", "fields": ["title^-1"]}})", "BadQuery"},
      {R"({"combined_fields": {"query": "q", "fields": ["a"], "operator": "and"}})",
       R"(multi_match([a]="q" and))"},
      {R"({"multi_match": {"query": "q"}})", "BadQuery"},
      {R"({"multi_match": {"query": "q", "fields": []}})", "BadQuery"},
      {R"({"multi_match": {"query": 5, "fields": ["a"]}})", "BadQuery"},
      {R"({"multi_match": {"query": "q", "fields": "a"}})", "BadQuery"},
      {R"({"query_string": {"query": "x", "default_field": "body"}})",
       R"(query_string([body]="x" or))"},
      {R"({"query_string": {"query": "x", "fields": ["a^3"], "default_field": "body"}})",
       R"(query_string([a^3]="x" or))"},
      {R"({"query_string": {"query": "x", "default_field": "*^2"}})",
       R"(query_string([*^2]="x" or))"},
      {R"({"simple_query_string": {"query": "x", "default_operator": "and"}})",
       R"(simple_query_string([]="x" and))"},
      {R"({"query_string": {"query": 1}})", "BadQuery"},
      {R"({"query_string": "x"})", "BadQuery"},
  });
}

// With no fuzziness, edits follow the byte length of the value: 2 bytes give 0, 3 to 5 give 1, and
// 6 give 2, so "héé", 5 bytes in UTF-8, gets 1. A number is clamped into 0..2, so 9 gives 2 and -3
// gives 0, and "AUTO" follows the length rule.
TEST_F(Dsl, FuzzyEditDistances) {
  check({
      {R"({"fuzzy": {"f": "ab"}})", R"(fuzzy(f="ab" edits=0))"},
      {R"({"fuzzy": {"f": "abc"}})", R"(fuzzy(f="abc" edits=1))"},
      {R"({"fuzzy": {"f": "abcde"}})", R"(fuzzy(f="abcde" edits=1))"},
      {R"({"fuzzy": {"f": "abcdef"}})", R"(fuzzy(f="abcdef" edits=2))"},
      {R"({"fuzzy": {"f": "héé"}})", R"(fuzzy(f="héé" edits=1))"},  // 5 bytes
      {R"({"fuzzy": {"f": {"value": "abcdef", "fuzziness": 1}}})", R"(fuzzy(f="abcdef" edits=1))"},
      {R"({"fuzzy": {"f": {"value": "abcdef", "fuzziness": 9}}})", R"(fuzzy(f="abcdef" edits=2))"},
      {R"({"fuzzy": {"f": {"value": "abcdef", "fuzziness": -3}}})", R"(fuzzy(f="abcdef" edits=0))"},
      {R"({"fuzzy": {"f": {"value": "abcdef", "fuzziness": "AUTO"}}})",
       R"(fuzzy(f="abcdef" edits=2))"},
      {R"({"fuzzy": {"f": {"value": "ab", "fuzziness": "1"}}})", R"(fuzzy(f="ab" edits=0))"},
      {R"({"fuzzy": {"f": {"fuzziness": 1}}})", "BadQuery"},
      {R"({"fuzzy": {"f": 5}})", "BadQuery"},
      {R"({"fuzzy": {"f": "abc", "g": "abc"}})", "BadQuery"},
  });
}

// A bool list takes one object or an array; any other type is BadQuery. The dump lists should,
// must_not and filter and omits an empty must. A text minimum_should_match is resolved against the
// should count: "-34%" of 3 is -1.02, cut toward zero to -1, so 2 of 3 are required. dis_max
// becomes a should bool, boosting keeps only positive, constant_score prefers filter over query,
// and function_score keeps only its query, or match_all without one.
TEST_F(Dsl, CompoundQueriesAndRewrites) {
  check({
      {R"({"bool": {"must": {"term": {"a": 1}}}})", "bool(must[term(a=1)])"},
      {R"({"bool": {"must": "x"}})", "BadQuery"},
      {R"({"bool": {"filter": null}})", "BadQuery"},
      // A text count is read like a number, resolved against the should clauses.
      {R"({"bool": {"should": [{"term": {"a": 1}}], "minimum_should_match": "1"}})",
       "bool(should[term(a=1)] msm=1)"},
      {R"({"bool": {"should": [{"term": {"a": 1}}, {"term": {"a": 2}}, {"term": {"a": 3}}],
          "minimum_should_match": "-34%"}})",
       "bool(should[term(a=1) term(a=2) term(a=3)] msm=2)"},
      {R"({"bool": {"should": [{"term": {"a": 1}}], "minimum_should_match": "1 or 2"}})",
       "Refused"},
      {R"({"bool": {"should": [{"term": {"a": 1}}], "minimum_should_match": 2, "boost": 3}})",
       "bool(should[term(a=1)] msm=2)"},
      {R"({"bool": {}})", "bool()"},
      {R"({"bool": []})", "BadQuery"},
      {R"({"bool": {"must_not": [{"exists": {"field": "a"}}], "filter": [{"term": {"b": 2}}],
                    "should": [{"match_all": {}}], "must": []}})",
       "bool(should[match_all] must_not[exists(a)] filter[term(b=2)])"},
      {R"({"bool": {"must": [{"term": {"a": 1}}, {"bad": 1, "x": 2}]}})", "BadQuery"},
      {R"({"dis_max": {"queries": [{"term": {"a": 1}}, {"term": {"b": 2}}], "tie_breaker": 0.3}})",
       "bool(should[term(a=1) term(b=2)])"},
      {R"({"dis_max": {"queries": []}})", "BadQuery"},
      {R"({"boosting": {"positive": {"term": {"a": 1}}, "negative": {"term": {"b": 1}}}})",
       "term(a=1)"},
      {R"({"boosting": {"negative": {"term": {"b": 1}}}})", "BadQuery"},
      {R"({"constant_score": {"query": {"term": {"a": 1}}, "boost": 2}})", "term(a=1)"},
      {R"({"constant_score": {"filter": {"term": {"f": 1}}, "query": {"term": {"q": 1}}}})",
       "term(f=1)"},
      {R"({"constant_score": {"boost": 2}})", "BadQuery"},
      {R"({"hybrid": {"queries": [{"match_all": {}}, {"term": {"a": 1}}]}})",
       "hybrid([match_all term(a=1)])"},
      {R"({"hybrid": {"queries": []}})", "BadQuery"},
      {R"({"function_score": {"functions": [{"weight": 2}, {"script_score": {"script": "x"}}]}})",
       "match_all"},
      {R"({"function_score": {"query": {"term": {"a": 1}}, "boost_mode": "sum",
                              "functions": [{"script_score": {"script": {"source": "_score"}}}]}})",
       "term(a=1)"},
      {R"({"terms_set": {"f": {"terms": ["a", "b"], "minimum_should_match_field": "req"}}})",
       R"(terms_set(f=["a","b"] msm_field=req))"},
      {R"({"terms_set": {"f": {"terms": [1], "minimum_should_match": 2}}})",
       "terms_set(f=[1] msm=2)"},
      {R"({"terms_set": {"f": {"terms": [1], "minimum_should_match": "2"}}})", "terms_set(f=[1])"},
      {R"({"terms_set": {"f": {"terms": [1], "minimum_should_match_script": {"source": "2"}}}})",
       R"(unsupported("terms_set minimum_should_match_script"))"},
      {R"({"terms_set": {"f": {"minimum_should_match": 2}}})", "BadQuery"},
  });
}

// minimum_should_match of n clauses: integers, negatives, percentages (toward zero) and
// conditional steps, as written.
TEST(MinShouldMatch, ResolvesEveryFormAgainstTheClauseCount) {
  // Each row gives a spec as JSON text, a clause count, and the count required() must return.
  test::JsonArena j;
  struct Row {
    const char* spec;
    std::int64_t n;
    std::int64_t want;  // -1: refused
  };
  // Traced rows: "75%" of 4 is 3. "-25%" of 4 removes 1, leaving 3. -5 of 3 goes no lower than 0,
  // and 5 of 3 stays 5. With "3<90%", counts up to 3 require all, so 3 needs 3 and 10 needs 9.
  // With "2<-25% 9<-3", 2 needs 2, 8 needs 8 - 2 = 6, and 12 needs 12 - 3 = 9. Empty, non-numeric,
  // over 100%, unfinished or falling thresholds, fractions and booleans are refused.
  const Row rows[] = {
      {"2", 3, 2},
      {"5", 3, 5},
      {"-1", 3, 2},
      {"-5", 3, 0},
      {"\"2\"", 3, 2},
      {"\"75%\"", 4, 3},
      {"\"67%\"", 3, 2},
      {"\"-25%\"", 4, 3},
      {"\"-34%\"", 3, 2},
      {"\"100%\"", 3, 3},
      {"\"0%\"", 3, 0},
      {"\"3<90%\"", 3, 3},
      {"\"3<90%\"", 10, 9},
      {"\"2<-25% 9<-3\"", 2, 2},
      {"\"2<-25% 9<-3\"", 8, 6},
      {"\"2<-25% 9<-3\"", 12, 9},
      {"\" 3 < 90% \"", 10, 9},
      {"\"\"", 3, -1},
      {"\"x\"", 3, -1},
      {"\"150%\"", 3, -1},
      {"\"2<\"", 3, -1},
      {"\"9<1 2<1\"", 3, -1},
      {"1.5", 3, -1},
      {"true", 3, -1},
  };
  // A refused spec must give no value; any other spec must resolve to the wanted count.
  for (const Row& r : rows) {
    auto m = parseMinShouldMatch(j.parse(r.spec));
    if (r.want < 0) {
      EXPECT_FALSE(m.has_value()) << r.spec;
    } else {
      ASSERT_TRUE(m.has_value()) << r.spec;
      EXPECT_EQ(m->required(r.n), r.want) << r.spec << " of " << r.n;
    }
  }
}

// Inside a nested query, the path and its following dot are removed from field names. inner_hits
// size is raised to 0 when negative, 2.5 is taken as 3, and inner_hits true gives an unnamed entry
// of size 3. Only names starting with the path, a dot and more text are stripped, so ab.c and a.
// stay unchanged, and knn keeps a.v.
TEST_F(Dsl, NestedStripsItsPathAndReadsInnerHits) {
  check({
      {R"({"nested": {"path": "a", "query": {"term": {"a.b": 1}}}})", "nested(a term(b=1))"},
      {R"({"nested": {"path": "a", "query": {"term": {"a.b": 1}}, "inner_hits": {"size": -5}}})",
       "nested(a term(b=1) inner_hits=- size=0)"},
      {R"({"nested": {"path": "a", "query": {"term": {"a.b": 1}},
                      "inner_hits": {"name": "hits", "size": 2.5}}})",
       "nested(a term(b=1) inner_hits=hits size=3)"},
      {R"({"nested": {"path": "a", "query": {"term": {"a.b": 1}}, "inner_hits": true}})",
       "nested(a term(b=1) inner_hits=- size=3)"},
      // Inner nested queries strip their own longer path first; the outer strip shortens
      // only the inner path.
      {R"({"nested": {"path": "a", "query": {"nested": {"path": "a.b",
           "query": {"term": {"a.b.c": 1}}}}}})",
       "nested(a nested(b term(c=1)))"},
      // Text leaves inside bool clauses are stripped; vector and id leaves are not.
      {R"({"nested": {"path": "a", "query": {"bool": {"must": [{"match": {"a.x": "t"}},
           {"knn": {"a.v": {"vector": [1]}}}, {"term": {"ab.c": 1}}, {"term": {"a.": 1}}]}}}})",
       R"(nested(a bool(must[match(x="t" or) knn(a.v [1] k=10) term(ab.c=1) term(a.=1)])))"},
      {R"({"nested": {"query": {"term": {"a.b": 1}}}})", "BadQuery"},
      {R"({"nested": {"path": "a"}})", "BadQuery"},
      {R"({"nested": {"path": 1, "query": {"term": {"a.b": 1}}}})", "BadQuery"},
  });
}

// A point may be an object with lat and lon, the text "lat,lon", or an array [lon, lat], which is
// why [3, 4] dumps as (4,3). Here other, listed after loc, is the point used. Distances may be
// numbers or text with a unit, "10km" giving 10000; a spaced unit or a boolean is BadQuery. A box
// takes corner pairs or four edges but not both, and needs every edge.
TEST_F(Dsl, GeoLeaves) {
  check({
      {R"({"geo_distance": {"distance": 5, "loc": {"lat": 40.7, "lon": -74}}})",
       "geo_distance(loc (40.7,-74) r=5)"},
      {R"({"geo_distance": {"distance": "10km", "distance_type": "arc", "loc": "1,2",
                            "other": [3, 4]}})",
       "geo_distance(other (4,3) r=10000)"},
      {R"({"geo_distance": {"loc": "1,2"}})", "BadQuery"},
      {R"({"geo_distance": {"distance": "10 KM", "loc": "1,2"}})", "BadQuery"},
      {R"({"geo_distance": {"distance": true, "loc": "1,2"}})", "BadQuery"},
      {R"({"geo_distance": {"distance": 5, "_name": "x"}})", "BadQuery"},
      {R"({"geo_distance": {"distance": 5, "loc": "somewhere"}})", "BadQuery"},
      {R"({"geo_bounding_box": {"type": "indexed", "loc": {
           "top_left": {"lat": 40.8, "lon": -74.1}, "bottom_right": [-73.9, 40.6]}}})",
       "geo_bounding_box(loc top=40.8 left=-74.1 bottom=40.6 right=-73.9)"},
      {R"({"geo_bounding_box": {"loc": {"top_right": "40.8,-73.9", "bottom_left": "40.6,-74.1"}}})",
       "geo_bounding_box(loc top=40.8 left=-74.1 bottom=40.6 right=-73.9)"},
      {R"({"geo_bounding_box": {"loc": {"top": 40.8, "left": -74.1, "bottom": 40.6, "right": -73.9}}})",
       "geo_bounding_box(loc top=40.8 left=-74.1 bottom=40.6 right=-73.9)"},
      {R"({"geo_bounding_box": {"loc": {"top_left": "40.8,-74.1", "top": 40.8, "left": -74.1,
           "bottom": 40.6, "right": -73.9}}})",
       "BadQuery"},
      {R"({"geo_bounding_box": {"loc": {"top": 40.8, "left": -74.1, "bottom": 40.6}}})",
       "BadQuery"},
      {R"({"geo_bounding_box": {"loc": [1, 2]}})", "BadQuery"},
      {R"({"geo_polygon": {"loc": {"points": [[0, 0], "10,0", {"lat": 10, "lon": 10}]}}})",
       "geo_polygon(loc [(0,0) (10,0) (10,10)])"},
      {R"({"geo_polygon": {"loc": {"points": []}}})", "geo_polygon(loc [])"},
      {R"({"geo_polygon": {"loc": {"points": [[0, 0], "x"]}}})", "BadQuery"},
      {R"({"geo_polygon": {"loc": {}}})", "BadQuery"},
      {R"({"geo_polygon": {"loc": {"points": {}}}})", "BadQuery"},
  });
}

// Shape coordinates are [lon, lat] pairs and dump as (lat,lon), and an envelope's two pairs give
// the top-left and bottom-right corners. A polygon keeps only its first ring, so the hole ring is
// absent from the dump, and a multipolygon keeps the first ring of each part. A disjoint relation
// shows in the dump. Contains, indexed shapes and line strings become unsupported, and a circle
// radius must be text with a unit.
TEST_F(Dsl, GeoShapes) {
  check({
      {R"({"geo_shape": {"loc": {"shape": {"type": "envelope",
           "coordinates": [[-74.1, 40.8], [-73.9, 40.6]]}}}})",
       "geo_shape(loc envelope(top=40.8 left=-74.1 bottom=40.6 right=-73.9))"},
      {R"({"geo_shape": {"loc": {"relation": "within", "shape": {"type": "Polygon",
           "coordinates": [[[0, 0], [10, 0], [10, 10]], [[1, 1], [2, 2], [1, 2]]]}}}})",
       "geo_shape(loc polygon[(0,0) (0,10) (10,10)])"},
      {R"({"geo_shape": {"loc": {"shape": {"type": "MultiPolygon",
           "coordinates": [[[[0, 0], [1, 0], [1, 1]]], [[[5, 5], [6, 5], [6, 6]]]]}}}})",
       "geo_shape(loc multipolygon[[(0,0) (0,1) (1,1)] [(5,5) (5,6) (6,6)]])"},
      {R"({"geo_shape": {"loc": {"shape": {"type": "multipolygon", "coordinates": []}}}})",
       "geo_shape(loc multipolygon[])"},
      {R"({"geo_shape": {"loc": {"shape": {"type": "circle", "coordinates": [1, 2],
           "radius": "1km"}}}})",
       "geo_shape(loc circle((2,1) r=1000))"},
      {R"({"geo_shape": {"loc": {"relation": "disjoint", "shape": {"type": "point",
           "coordinates": [1, 2]}}}})",
       "geo_shape(loc disjoint point(2,1))"},
      {R"({"geo_shape": {"loc": {"relation": "contains", "shape": {"type": "point",
           "coordinates": [1, 2]}}}})",
       R"(unsupported("geo_shape relation contains"))"},
      {R"({"geo_shape": {"loc": {"relation": "WITHIN", "shape": {"type": "point",
           "coordinates": [1, 2]}}}})",
       R"(unsupported("geo_shape relation contains"))"},
      {R"({"geo_shape": {"loc": {"indexed_shape": {"id": "x"}, "shape": {}}}})",
       R"(unsupported("geo_shape indexed_shape"))"},
      {R"({"geo_shape": {"loc": {"shape": {"type": "linestring", "coordinates": [[1, 2]]}}}})",
       R"(unsupported("geo_shape shape type"))"},
      {R"({"geo_shape": {"loc": {"shape": {"type": "envelope",
           "coordinates": [[1, 2], [3, 4], [5, 6]]}}}})",
       "BadQuery"},
      {R"({"geo_shape": {"loc": {"shape": {"type": "circle", "coordinates": [1, 2],
           "radius": 100}}}})",
       "BadQuery"},
      {R"({"geo_shape": {"loc": {"shape": {"type": "polygon", "coordinates": []}}}})", "BadQuery"},
      {R"({"geo_shape": {"loc": {"shape": {"type": "polygon", "coordinates": [[]]}}}})",
       "geo_shape(loc polygon[])"},
      {R"({"geo_shape": {"loc": {"shape": {"coordinates": [1, 2]}}}})", "BadQuery"},
      {R"({"geo_shape": {"loc": {"relation": "within"}}})", "BadQuery"},
      {R"({"geo_shape": {"ignore_unmapped": true}})", "BadQuery"},
  });
}

// Span clauses form one tree under the field of the first span_term, so body is used over title.
// span_or ignores slop, in_order may be the text "false", and span_first needs end. A span_multi
// anywhere makes the enclosing span query unsupported under its own name, even ahead of a
// malformed clause that alone would be BadQuery. span_not needs exclude, and an empty clause list
// is BadQuery.
TEST_F(Dsl, SpanQueries) {
  check({
      {R"({"span_near": {"clauses": [{"span_term": {"body": "quick"}},
           {"span_term": {"title": {"value": "fox"}}}], "slop": 2}})",
       R"(span(body near(slop=2 in_order=true term("quick") term("fox"))))"},
      {R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}], "in_order": "false"}})",
       R"(span(f near(slop=0 in_order=false term("a"))))"},
      {R"({"span_or": {"clauses": [{"span_term": {"f": "a"}}, {"span_term": {"f": "b"}}],
           "slop": 5}})",
       R"(span(f or(term("a") term("b"))))"},
      {R"({"span_first": {"match": {"span_term": {"f": "a"}}, "end": 3}})",
       R"(span(f first(end=3 term("a"))))"},
      {R"({"span_not": {"include": {"span_term": {"f": "a"}},
           "exclude": {"span_near": {"clauses": [{"span_term": {"g": "b"}}]}}}})",
       R"(span(f not(term("a") near(slop=0 in_order=true term("b")))))"},
      {R"({"span_first": {"match": {"span_term": {"f": "a"}}}})", "BadQuery"},
      {R"({"span_first": {"match": {"span_multi": {}}}})", R"(unsupported("span_first"))"},
      {R"({"span_multi": {"match": {"prefix": {"f": "a"}}}})", R"(unsupported("span_multi"))"},
      {R"({"span_near": {"clauses": [{"span_term": {"f": "a"}}, {"span_multi": {}},
           {"bad": 1, "worse": 2}]}})",
       R"(unsupported("span_near"))"},
      {R"({"span_not": {"include": {"span_multi": {}}}})", R"(unsupported("span_not"))"},
      {R"({"span_not": {"include": {"span_term": {"f": "a"}}}})", "BadQuery"},
      {R"({"span_near": {"clauses": []}})", "BadQuery"},
      {R"({"span_near": {"clauses": [{"span_term": {"f": "a"}, "x": 1}]}})", "BadQuery"},
      {R"({"span_term": {"f": 5}})", "BadQuery"},
      {R"({"span_term": {"f": "a", "g": "b"}})", "BadQuery"},
      {R"({"span_": {}})", R"(unsupported("span_"))"},
  });
}

// A k of 3.0 dumps as the default 10, while the integers 0 and -2 are kept. linear shows only when
// it is the boolean true. A knn script_score becomes script_score_knn, with match_all as its base
// when no query is given. Sources that add, or take the max of, cosineSimilarity over doc fields
// become script_score_cosmax with each distinct field listed once. A missing field param or a
// cut-off source is BadQuery.
TEST_F(Dsl, VectorQueries) {
  check({
      {R"({"knn": {"v": {"vector": [1, 2.5], "k": 3.0}}})", "knn(v [1,2.5] k=10)"},
      {R"({"knn": {"v": {"vector": [], "k": 0}}})", "knn(v [] k=0)"},
      {R"({"knn": {"v": {"vector": [1], "k": -2, "linear": 1}}})", "knn(v [1] k=-2)"},
      {R"({"knn": {"v": {"vector": [1], "linear": true, "filter": {"term": {"a": 1}}}}})",
       "knn(v [1] k=10 linear filter=term(a=1))"},
      {R"({"knn": {"v": {"vector": [1], "filter": {"term": {}}}}})", "BadQuery"},
      {R"({"knn": {"v": {"k": 3}}})", "BadQuery"},
      {R"({"knn": {"v": {"vector": [1, "2"]}}})", "BadQuery"},
      {R"({"knn": {"v": [1, 2]}})", "BadQuery"},
      {R"({"script_score": {"query": {"term": {"a": 1}}, "script": {"lang": "knn",
           "source": "knn_score", "params": {"field": "v", "query_value": [1, 2],
           "space_type": "cosinesimil"}}}})",
       "script_score_knn(v [1,2] space=cosinesimil base=term(a=1))"},
      {R"({"script_score": {"script": {"lang": "knn", "source": "knn_score",
           "params": {"field": "v", "query_value": [1]}}}})",
       "script_score_knn(v [1] base=match_all)"},
      {R"({"script_score": {"script": {"lang": "knn", "source": "knn_score"}}})", "BadQuery"},
      {R"({"script_score": {"script": {"lang": "knn", "source": "knn_score",
           "params": {"field": "v", "query_value": ["x"]}}}})",
       "BadQuery"},
      {R"({"script_score": {"query": {"match_all": {}}}})", "BadQuery"},
      {R"({"script_score": {"script": {"source":
           "Math.max(cosineSimilarity(params.query_vector, doc[params.f1]), cosineSimilarity(params.query_vector, doc[params.f2])) + 1.0",
           "params": {"query_vector": [1, 0], "f1": "va", "f2": "vb"}}}})",
       "script_score_cosmax([va,vb] [1,0] base=match_all)"},
      {R"({"script_score": {"query": {"term": {"a": 1}}, "script": {"source":
           "cosineSimilarity(params.query_vector, doc[params.f]) + cosineSimilarity(params.query_vector, doc[params.g]) + doc[params.h]",
           "params": {"query_vector": [1], "f": "v", "g": "v", "h": 3}}}})",
       "script_score_cosmax([v] [1] base=term(a=1))"},
      {R"({"script_score": {"script": {"source":
           "cosineSimilarity(params.query_vector, doc[params.f]) + 1",
           "params": {"query_vector": [1]}}}})",
       "BadQuery"},
      {R"({"script_score": {"script": {"source": "cosineSimilarity(params.query_vector, doc[params.f",
           "params": {"query_vector": [1], "f": "v"}}}})",
       "BadQuery"},
      {R"({"function_score": {"query": {"term": {"a": 1}}, "functions": [{"weight": 1},
           {"script_score": {"script": {"lang": "other",
           "source": "cosineSimilarity(params.query_vector, doc[params.f]) ",
           "params": {"query_vector": [0.5], "f": "v"}}}}]}})",
       "script_score_cosmax([v] [0.5] base=term(a=1))"},
      {R"({"function_score": {"functions": [{"script_score": {"script": {
           "source": "cosineSimilarity(params.query_vector, doc[params.f]) "}}}]}})",
       "BadQuery"},
  });
}

// query_tokens become feature ids sorted ascending, with each weight moved alongside its id, and
// the empty token also yields an entry. An empty tokens object, text weights, query_text alone, or
// a second field are BadQuery.
TEST_F(Dsl, NeuralSparseSortsFeatureIdsAndKeepsWeightsBesideThem) {
  using index::docvalues::featureId;
  // Two tokens given in descending id order.
  std::string a = "alpha", b = "beta";
  // Swapping a and b puts the higher id first in the body, so the parser has to reorder them.
  if (featureId(a) < featureId(b)) std::swap(a, b);
  ASSERT_GT(featureId(a), featureId(b));
  const std::string body = R"({"neural_sparse": {"sv": {"query_tokens": {")" + a + R"(": 0.5, ")" +
                           b + R"(": 2, "": 1}, "model_id": "m"}}})";
  Query* q = must(body);
  ASSERT_NE(q, nullptr);
  // The following assertion stops the test if the node is not a NeuralSparse one.
  const auto* ns = q->as<Query::NeuralSparse>();
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->field, "sv");
  ASSERT_EQ(ns->indices.size(), 3u);
  ASSERT_TRUE(std::is_sorted(ns->indices.begin(), ns->indices.end()));
  for (std::size_t i = 0; i < 3; ++i) {
    // The third id is neither a's nor b's, so it belongs to the empty token and must carry weight
    // 1.
    const float want = ns->indices[i] == featureId(a)   ? 0.5f
                       : ns->indices[i] == featureId(b) ? 2.0f
                                                        : 1.0f;
    EXPECT_EQ(ns->weights[i], want) << i;
  }
  EXPECT_NE(std::find(ns->indices.begin(), ns->indices.end(), 2166136261u), ns->indices.end());

  check({
      {R"({"neural_sparse": {"sv": {"query_tokens": {}}}})", "BadQuery"},
      {R"({"neural_sparse": {"sv": {"query_tokens": {"a": "1"}}}})", "BadQuery"},
      {R"({"neural_sparse": {"sv": {"query_text": "x"}}})", "BadQuery"},
      {R"({"neural_sparse": {"sv": {"query_tokens": {"a": 1}}, "tv": {}}})", "BadQuery"},
  });
}

// A comparison of doc['a'].value with a literal or a params value is held as an expression with
// params substituted, so params.x with x set to 1 dumps as 1. Any other script becomes
// unsupported, and its name records the lang and source.
TEST_F(Dsl, ScriptQueries) {
  check({
      {R"({"script": {"script": {"source": "doc['a'].value > params.x", "params": {"x": 1}}}})",
       "script((doc[a] > 1))"},
      {R"({"script": {"script": {"lang": "painless", "source": "doc['a'].value > 1"},
           "boost": 1}})",
       "script((doc[a] > 1))"},
      {R"({"script": {"boost": 1}})", "BadQuery"},
  });
  // Returns the unsupported node's name, or a marker text when parsing failed or the node is of
  // another kind.
  auto reason = [&](std::string_view body) -> std::string {
    Query* q = must(body);
    const auto* u = q ? q->as<Query::Unsupported>() : nullptr;
    return u ? std::string(u->name) : "<not unsupported>";
  };
  EXPECT_EQ(reason(R"({"script": {"script": {"lang": "expression", "source": "doc['a'] > 1"}}})"),
            R"(script query (lang=expression source="doc['a'] > 1"))");
  // A script given as bare text is reported as painless with an empty source.
  EXPECT_EQ(reason(R"({"script": {"script": "doc['a'].value > 1"}})"),
            R"(script query (lang=painless source=""))");
  EXPECT_EQ(reason(R"({"script": {"script": {"source": "doc['a'].value * 2 > 1"}}})"),
            R"(script query (lang=painless source="doc['a'].value * 2 > 1"))");

  // Long sources are cut (400 bytes for script queries, 600 for script_score), never inside
  // a character.
  const std::string long_src(1000, 'x');
  // Script query sources are cut to 400 bytes in the reason.
  EXPECT_EQ(reason(R"({"script": {"script": {"lang": "x", "source": ")" + long_src + R"("}}})"),
            "script query (lang=x source=\"" + std::string(400, 'x') + "\")");
  EXPECT_EQ(reason(R"({"script_score": {"script": {"source": ")" + long_src + R"("}}})"),
            "script_score (lang=painless source=\"" + std::string(600, 'x') + "\")");
  // 399 bytes plus the two-byte é would reach 401, so the cut falls before é and keeps 399 bytes.
  const std::string accented = std::string(399, 'x') + "é" + std::string(10, 'y');
  EXPECT_EQ(reason(R"({"script": {"script": {"lang": "x", "source": ")" + accented + R"("}}})"),
            "script query (lang=x source=\"" + std::string(399, 'x') + "\")");
  // 398 bytes plus é is exactly 400, so é is kept whole and only y is dropped.
  const std::string exact = std::string(398, 'x') + "é" + "y";
  EXPECT_EQ(reason(R"({"script": {"script": {"lang": "x", "source": ")" + exact + R"("}}})"),
            "script query (lang=x source=\"" + std::string(398, 'x') + "é\")");
}

// Limits and value checks give Refused with a reason text. They cover terms lists over
// kMaxTermsCount values, query_string or simple_query_string groups nested past kMaxQsGroupDepth,
// NUL bytes in ids, and latitudes or longitudes beyond ±90 and ±180. The coordinate checks are
// skipped when validation_method is IGNORE_MALFORMED or coerce.
TEST_F(Dsl, ClientMistakesAreRefusedWithAReason) {
  // n opening parentheses around a and n closing ones, so nestGroups(3) gives "(((a)))".
  auto nestGroups = [](int n) {
    return std::string(static_cast<std::size_t>(n), '(') + "a" +
           std::string(static_cast<std::size_t>(n), ')');
  };
  // Each step adds a JSON-escaped backslash before an opening parenthesis, which the query text
  // then reads as an escaped parenthesis.
  auto escapedOpens = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += R"(\\()";
    return out;
  };
  // A terms body on field t with n distinct strings w0, w1 and so on.
  auto terms = [](std::size_t n) {
    std::string b = R"({"terms":{"t":[)";
    for (std::size_t i = 0; i < n; ++i) b += (i ? ",\"w" : "\"w") + std::to_string(i) + "\"";
    return b + "]}}";
  };
  struct R {
    std::string body;
    const char* why;  // "" when the body parses
  };
  // The 50-group refusal reports the depth actually found, and simple_query_string uses the
  // query_string wording.
  const R rows[] = {
      {terms(kMaxTermsCount), ""},
      {terms(kMaxTermsCount + 1),
       "the terms query on [t] lists 65537 values; at most 65536 are allowed"},
      {R"({"query_string":{"query":")" + nestGroups(kMaxQsGroupDepth) + R"("}})", ""},
      {R"({"query_string":{"query":")" + nestGroups(kMaxQsGroupDepth + 1) + R"("}})",
       "the query_string query nests groups 33 levels deep; at most 32 are allowed"},
      // Parentheses inside phrases and escaped ones open no group; stray closers close none.
      {R"x({"query_string":{"query":"\")x" + nestGroups(40) + R"x(\" )x" + escapedOpens(40) +
           R"x( ))))"}})x",
       ""},
      {R"({"bool":{"should":{"simple_query_string":{"query":")" + nestGroups(50) + R"("}}}})",
       "the query_string query nests groups 50 levels deep; at most 32 are allowed"},
      {R"({"ids":{"values":["a","b\u0000c"]}})", "query values must not contain a NUL byte"},
      // Only ids are refused: other texts holding a NUL parse and simply match nothing.
      {R"({"bool":{"filter":{"term":{"k":"\u0000"}}}})", ""},
      {R"({"terms":{"k":[1,"x\u0000"]}})", ""},
      {R"({"match":{"t":"a\u0000"}})", ""},
      {R"({"term":{"k":1}})", ""},
      {R"({"geo_distance":{"distance":"1km","p":{"lat":90,"lon":-180}}})", ""},
      {R"({"geo_distance":{"distance":"1km","p":{"lat":90.5,"lon":0}}})",
       "illegal latitude value [90.5] for [geo_distance]"},
      {R"({"geo_distance":{"distance":"1km","p":[181,0]}})",
       "illegal longitude value [181] for [geo_distance]"},
      {R"({"geo_distance":{"distance":"1km","validation_method":"IGNORE_MALFORMED","p":{"lat":200,"lon":0}}})",
       ""},
      {R"({"geo_bounding_box":{"p":{"top_left":{"lat":91,"lon":0},"bottom_right":{"lat":0,"lon":1}}}})",
       "illegal latitude value [91] for [geo_bounding_box]"},
      {R"({"geo_bounding_box":{"p":{"top_right":{"lat":10,"lon":-181},"bottom_left":{"lat":0,"lon":1}}}})",
       "illegal longitude value [-181] for [geo_bounding_box]"},
      {R"({"geo_bounding_box":{"p":{"top":10,"left":0,"bottom":-90,"right":180}}})", ""},
      {R"({"geo_bounding_box":{"validation_method":"coerce","p":{"top":100,"left":0,"bottom":0,"right":1}}})",
       ""},
  };
  for (const R& r : rows) {
    std::string_view why;
    auto q = parse(j.mr, j.parse(r.body), &why);
    // Labels keep at most the first 120 bytes, since some bodies list tens of thousands of values.
    const std::string label = r.body.substr(0, 120);
    // An empty reason marks a row that must parse.
    if (*r.why == '\0') {
      EXPECT_TRUE(q.has_value()) << label;
      continue;
    }
    // Otherwise the error must be Refused, not BadQuery, and the reason must match exactly.
    ASSERT_FALSE(q.has_value()) << label;
    EXPECT_EQ(q.error(), Err::Refused) << label;
    EXPECT_EQ(why, r.why) << label;
  }
}

// nest(d, kind) wraps one match_all in d layers of kind, giving d + 1 query objects. For bool,
// constant_score and nested alike, d equal to kMaxDepth is refused with the bound's reason and
// kMaxDepth - 1 parses, while 10,000 layers give the same reason.
TEST_F(Dsl, NestingBeyondTheLimitIsRefusedNamingTheBoundNotACrash) {
  // Built directly: the JSON parser would refuse this depth before the query parser saw it.
  auto nest = [&](int depth, std::string_view kind) {
    // v starts as the innermost match_all, and each pass of the loop wraps it in one more layer.
    json::Value v = json::obj(j.mr);
    (void)json::put(v, j.mr, "match_all", json::obj(j.mr));
    for (int i = 0; i < depth; ++i) {
      json::Value body = json::obj(j.mr);
      json::Value outer = json::obj(j.mr);
      if (kind == "bool") {
        (void)json::put(body, j.mr, "must", v);
      } else if (kind == "constant_score") {
        (void)json::put(body, j.mr, "filter", v);
      } else {
        (void)json::put(body, j.mr, "path", json::str("p"));
        (void)json::put(body, j.mr, "query", v);
      }
      (void)json::put(outer, j.mr, kind, body);
      v = outer;
    }
    return v;
  };
  const std::string_view bound = "queries nest deeper than 100 levels (the query nesting bound)";
  for (std::string_view kind : {"bool", "constant_score", "nested"}) {
    for (int depth : {kMaxDepth, 10'000}) {
      std::string_view why;
      auto deep = parse(j.mr, nest(depth, kind), &why);
      ASSERT_FALSE(deep.has_value()) << kind << depth;
      EXPECT_EQ(deep.error(), Err::Refused) << kind << depth;
      EXPECT_EQ(why, bound) << kind << depth;
    }
    EXPECT_TRUE(parse(j.mr, nest(kMaxDepth - 1, kind)).has_value()) << kind;
  }

  // A chain of 10,000 span_first queries, each holding the previous one as match, must hit the
  // same depth bound and reason.
  json::Value span = json::obj(j.mr);
  json::Value term = json::obj(j.mr);
  (void)json::put(term, j.mr, "f", json::str("a"));
  (void)json::put(span, j.mr, "span_term", term);
  for (int i = 0; i < 10'000; ++i) {
    json::Value body = json::obj(j.mr), outer = json::obj(j.mr);
    (void)json::put(body, j.mr, "match", span);
    (void)json::put(body, j.mr, "end", json::int_(1));
    (void)json::put(outer, j.mr, "span_first", body);
    span = outer;
  }
  std::string_view why;
  auto deep_span = parse(j.mr, span, &why);
  ASSERT_FALSE(deep_span.has_value());
  EXPECT_EQ(deep_span.error(), Err::Refused);
  EXPECT_EQ(why, bound);
}

// A 64-byte buffer with null_memory_resource upstream throws std::bad_alloc on the first
// allocation it cannot fit, and parse lets that exception propagate instead of returning an error.
TEST_F(Dsl, ArenaExhaustionThrowsToTheRequestBoundary) {
  json::Value body = j.parse(R"({"bool": {"must": [{"term": {"a": 1}}, {"term": {"b": 2}}]}})");
  char buf[64];
  std::pmr::monotonic_buffer_resource tiny(buf, sizeof buf, std::pmr::null_memory_resource());
  EXPECT_THROW((void)parse(tiny, body), std::bad_alloc);
}

// Boosts are cut at the first ^, so "a^b^c" leaves "a". Empty names stay, an absent list gives an
// empty one, and a non-string element or a non-array is BadQuery.
TEST_F(Dsl, FieldListsDropBoosts) {
  auto fields = parseFieldsList(j.mr, j.parse(R"(["title^3", "body", "a^b^c", ""])"));
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (List<std::string_view>{"title", "body", "a", ""}));
  EXPECT_TRUE(parseFieldsList(j.mr, std::nullopt)->empty());
  EXPECT_EQ(parseFieldsList(j.mr, j.parse(R"(["a", 1])")).error(), Err::BadQuery);
  EXPECT_EQ(parseFieldsList(j.mr, j.parse(R"("a")")).error(), Err::BadQuery);
}

// collectFields appends to the list, leaving "kept" in place, and descends through bool clauses in
// must, should, must_not, filter order, including a nested bool. It adds term, range,
// neural_sparse and span fields and a nested query's path, while match, ids and knn, including the
// term in its filter, add nothing.
TEST_F(Dsl, CollectFieldsWalksBoolClausesOnly) {
  Query* q = must(R"({"bool": {
      "must": [{"match": {"title": "x"}}, {"term": {"tag": 1}}],
      "should": [{"nested": {"path": "n", "query": {"term": {"n.x": 1}}}},
                 {"bool": {"filter": {"neural_sparse": {"sv": {"query_tokens": {"a": 1}}}}}}],
      "must_not": [{"knn": {"v": {"vector": [1], "filter": {"term": {"inner": 1}}}}},
                   {"span_term": {"s": "a"}}],
      "filter": [{"range": {"date": {"gte": 1}}}, {"ids": {"values": ["1"]}}]}})");
  ASSERT_NE(q, nullptr);
  List<std::string_view> out(&j.mr);
  out.push_back("kept");
  collectFields(*q, out);
  EXPECT_EQ(out, (List<std::string_view>{"kept", "tag", "n", "sv", "s", "date"}));
}

TEST_F(Dsl, StrippedField) {
  EXPECT_EQ(strippedField("a.b.c", "a"), "b.c");
  EXPECT_EQ(strippedField("a.b.c", "a.b"), "c");
  EXPECT_EQ(strippedField("a", "a"), "a");
  EXPECT_EQ(strippedField("a.", "a"), "a.");
  EXPECT_EQ(strippedField("ab.c", "a"), "ab.c");
  EXPECT_EQ(strippedField("x.a.b", "a"), "x.a.b");
}

// regexToGlob always returns a glob. A dot becomes ?, .* becomes *, and .+ becomes ?*. An escaped
// dot or backslash gives the plain character, a trailing lone backslash stays, and every other
// byte, including +, *, ^, [ and |, is copied.
TEST_F(Dsl, RegexToGlob) {
  struct G {
    const char* re;
    const char* glob;
  };
  const G cases[] = {
      {"ab.*c", "ab*c"},  {"a.c", "a?c"}, {"a\\.b", "a.b"},
      {"a+b", "a+b"},     {"a.", "a?"},   {"a\\", "a\\"},
      {"a\\\\b", "a\\b"}, {"x.+", "x?*"}, {"^a[bc]|d$", "^a[bc]|d$"},
      {"a*", "a*"},       {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(regexToGlob(j.mr, c.re), c.glob) << c.re;
  }
}

// exactGlob gives a glob only for literals, escaped punctuation such as an escaped dot or percent
// sign, and .* runs. "a.c", ".+", escape classes, an escaped star, a trailing backslash, and + or
// * repeats give no value.
TEST_F(Dsl, ExactGlobOnlyWhereTheMatchesAreTheSame) {
  struct G {
    const char* re;
    std::optional<std::string_view> glob;
  };
  const G cases[] = {
      {"ab.*c", "ab*c"},      {"a\\.b\\%", "a.b%"},  {"a\\\\b", "a\\b"},    {"", ""},
      {"a.c", std::nullopt},  {"x.+", std::nullopt}, {"a\\", std::nullopt}, {"a\\d", std::nullopt},
      {"a\\*", std::nullopt}, {"a+b", std::nullopt}, {"a*", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exactGlob(j.mr, c.re), c.glob) << c.re;
}

}  // namespace
}  // namespace kvl::search::dsl
