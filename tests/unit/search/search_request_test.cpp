/*
 * Unit tests for turning a JSON search body into a SearchRequest and for the checks built on the
 * result: sort parsing and its clause limit, the total-hit cap, paging bounds, error answers,
 * fast-path choice, the min_score cut, collapse, slice and index boost. Every helper parses and
 * stringifies into the fixture's single monotonic arena, so each parsed value and each result
 * viewing it lives until the test ends. Most tests are tables of rows run through one function,
 * with the body text streamed beside each failed expectation so the failing row can be found.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include "index/mapping.h"
#include "search/executor.h"

namespace kvl::search::executor {
namespace {

class SearchRequestTest : public ::testing::Test {
 protected:
  // A body that fails to parse is recorded as a test failure naming the text, but the empty
  // optional is still returned, so the call under test then sees it as an absent body.
  std::optional<json::Value> body(std::string_view text) {
    auto v = json::parse(arena_, text);
    EXPECT_TRUE(v) << text;
    return v;
  }
  // "<oom>" stands in when stringifying fails, so a comparison against expected JSON fails visibly
  // instead of reading an empty result.
  std::string text(const json::Value& v) {
    auto s = json::stringify(arena_, v);
    return s ? std::string(*s) : "<oom>";
  }
  // Shortcut for bodies expected to read without error and with no values given beside the body.
  SearchRequest read(std::string_view t) {
    auto r = readSearchRequest(arena_, body(t));
    EXPECT_TRUE(r);
    return *r;
  }
  SortParse sort(std::string_view t) { return parseSortSpecs(arena_, body(t)); }
  // A monotonic resource frees nothing until the fixture is destroyed, which keeps the string
  // views inside parsed values and parse results valid across a whole test.
  std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(SearchRequestTest, AbsentOrNonObjectBodyReadsAsDefaults) {
  // The first element is an empty optional, the absent body; the other two parse to an array and a
  // string.
  for (auto b : {std::optional<json::Value>(), body("[1,2]"), body("\"x\"")}) {
    auto r = readSearchRequest(arena_, b);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->from, 0);
    EXPECT_EQ(r->size, 10);
    EXPECT_TRUE(sourceIsAll(r->source_spec));
    EXPECT_FALSE(r->query);
    EXPECT_FALSE(r->min_score);
  }
}

TEST_F(SearchRequestTest, KeysOfTheWrongTypeCountAsAbsent) {
  // Each key here has the wrong JSON type: "from" is a string and "size" is a float rather than an
  // integer. Each is skipped without an error, leaving its default.
  auto r = read(R"({"from":"5","size":5.0,"min_score":"1","track_total_hits":"yes",
                   "suggest":[1]})");
  EXPECT_EQ(r.from, 0);
  EXPECT_EQ(r.size, 10);
  EXPECT_FALSE(r.min_score);
  EXPECT_FALSE(r.track_total_hits);
  EXPECT_FALSE(r.suggest);

  // The same keys at their right types are all taken; size 0 is kept as given, and "aggregations"
  // fills aggs.
  auto ok = read(R"({"from":3,"size":0,"min_score":2,"_source":false,"aggregations":{},
                    "search_after":[1],"suggest":{}})");
  EXPECT_EQ(ok.from, 3);
  EXPECT_EQ(ok.size, 0);
  ASSERT_TRUE(ok.min_score);
  EXPECT_EQ(*ok.min_score, 2.0);
  EXPECT_FALSE(sourceEnabled(ok.source_spec));
  EXPECT_TRUE(ok.aggs);
  EXPECT_TRUE(ok.search_after);
  EXPECT_TRUE(ok.suggest);
}

TEST_F(SearchRequestTest, ValuesGivenBesideTheBodyWinOverItsOwn) {
  auto q = body(R"({"term":{"c":3}})");
  // Fields left out of the designated initializer stay unset and do not replace anything.
  const RequestOverrides given{.from = 5, .size = 7, .query = q};
  auto over = readSearchRequest(
      arena_, body(R"({"from":1,"size":2,"query":{"term":{"a":1}},"post_filter":{"term":{"b":2}},
                     "track_total_hits":false,"sort":"f"})"),
      given);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->from, 5);
  EXPECT_EQ(over->size, 7);
  // The given query takes the body's place; the post filter still joins it.
  ASSERT_TRUE(over->query);
  EXPECT_EQ(text(*over->query),
            R"({"bool":{"must":[{"term":{"c":3}}],"filter":[{"term":{"b":2}}]}})");
  // The rest of the body is read as usual, and the total cap follows the given page.
  EXPECT_EQ(over->sort.kind, SortParse::Kind::Specs);
  // The body's track_total_hits false caps the total at from + size, computed from the given
  // values: 5 + 7 = 12, not the body's 1 + 2.
  EXPECT_EQ(totalCap(*over, Limits{}).cap, 12);

  // Only what is given is replaced.
  auto part = readSearchRequest(arena_, body(R"({"from":1,"size":2})"), {.size = 0});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->from, 1);
  EXPECT_EQ(part->size, 0);

  // Without a body the given values stand alone; a body that is not an object reads as all
  // keys absent, the given values included.
  auto none = readSearchRequest(arena_, std::nullopt, given);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->from, 5);
  EXPECT_EQ(none->size, 7);
  ASSERT_TRUE(none->query);
  EXPECT_EQ(text(*none->query), R"({"term":{"c":3}})");
  // The given from, size and query are dropped along with the body's keys, so the defaults 0 and
  // 10 come back.
  auto odd = readSearchRequest(arena_, body("[1]"), given);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->from, 0);
  EXPECT_EQ(odd->size, 10);
  EXPECT_FALSE(odd->query);
}

TEST_F(SearchRequestTest, TheFirstUnknownTopLevelKeyIsNamedWithItsValuesKind) {
  struct Case {
    const char* body;
    bool es_keys;
    const char* want;  // empty: every key is known
  };
  // The first two rows carry only accepted keys. In the rest, the message names the value's JSON
  // token kind, so 1 and 1.5 both read as VALUE_NUMBER, and only the first unknown key ("foo", not
  // "bar") is reported.
  const Case cases[] = {
      {R"({"query":{"match_all":{}},"size":1,"from":0,"sort":["n"],"_source":false,
           "aggs":{},"aggregations":{},"post_filter":{},"search_after":[1],"min_score":1,
           "track_total_hits":true,"highlight":{},"suggest":{},"rerank":{}})",
       false, ""},
      {R"({"timeout":"1s","profile":true,"version":true,"stored_fields":["*"],"collapse":{}})",
       false, ""},
      {R"({"foo":1,"bar":2})", false, "Unknown key for a VALUE_NUMBER in [foo]."},
      {R"({"size":1,"x":"s"})", false, "Unknown key for a VALUE_STRING in [x]."},
      {R"({"x":[1]})", false, "Unknown key for a START_ARRAY in [x]."},
      {R"({"x":null})", false, "Unknown key for a VALUE_NULL in [x]."},
      {R"({"x":true})", false, "Unknown key for a VALUE_BOOLEAN in [x]."},
      {R"({"x":1.5})", false, "Unknown key for a VALUE_NUMBER in [x]."},
      // The top-level knn section and its neighbours belong to the Elasticsearch flavour.
      {R"({"knn":{}})", false, "Unknown key for a START_OBJECT in [knn]."},
      {R"({"runtime_mappings":{}})", false,
       "Unknown key for a START_OBJECT in [runtime_mappings]."},
      {R"({"knn":{},"runtime_mappings":{}})", true, ""},
      // Keys are compared whole and exactly.
      {R"({"Query":{}})", false, "Unknown key for a START_OBJECT in [Query]."},
      {R"({"size ":1})", false, "Unknown key for a VALUE_NUMBER in [size ]."},
  };
  for (const Case& c : cases) {
    // es_keys is the only value given beside the body; it decides whether knn and runtime_mappings
    // count as known.
    auto r = readSearchRequest(arena_, body(c.body), {.es_keys = c.es_keys});
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->unknown_key, c.want) << c.body;
  }
  // A body that is not an object has no keys to refuse.
  EXPECT_EQ(read("[1]").unknown_key, "");
}

TEST_F(SearchRequestTest, AggsWinsOverAggregations) {
  // "aggregations" comes first in the text, yet "aggs" is kept, so the choice does not depend on
  // key order.
  auto r = read(R"({"aggregations":{"b":1},"aggs":{"a":1}})");
  ASSERT_TRUE(r.aggs);
  EXPECT_EQ(text(*r.aggs), R"({"a":1})");
}

TEST_F(SearchRequestTest, PostFilterIsFoldedIntoTheQuery) {
  auto with_query = read(R"({"query":{"term":{"a":1}},"post_filter":{"term":{"b":2}}})");
  ASSERT_TRUE(with_query.query);
  EXPECT_EQ(text(*with_query.query),
            R"({"bool":{"must":[{"term":{"a":1}}],"filter":[{"term":{"b":2}}]}})");

  // With no query, a match_all takes the must slot, so the post filter alone decides which
  // documents match.
  auto without_query = read(R"({"post_filter":{"term":{"b":2}}})");
  ASSERT_TRUE(without_query.query);
  EXPECT_EQ(text(*without_query.query),
            R"({"bool":{"must":[{"match_all":{}}],"filter":[{"term":{"b":2}}]}})");
}

TEST_F(SearchRequestTest, SortClauses) {
  struct Case {
    const char* body;
    SortParse::Kind kind;
    const char* clauses;  // name:dir per clause, for Specs
  };
  // A sort made only of _score clauses in descending order, or no sort at all, reads as ScoreOnly.
  // An ascending _score clause makes it Specs. A clause that is neither a string nor an object, or
  // a sort that is a number, reads as Bad. Order words are read without regard to case. A
  // non-string, non-object order value falls back to the default: desc for _score, asc for
  // everything else.
  const Case cases[] = {
      {R"({})", SortParse::Kind::ScoreOnly, ""},
      {R"({"sort":[]})", SortParse::Kind::ScoreOnly, ""},
      {R"({"sort":["_score"]})", SortParse::Kind::ScoreOnly, ""},
      {R"({"sort":["_score",{"_score":"desc"}]})", SortParse::Kind::ScoreOnly, ""},
      // Worst first is an order of its own, whatever follows it.
      {R"({"sort":[{"_score":"asc"}]})", SortParse::Kind::Specs, "#score:asc"},
      {R"({"sort":[{"_score":{"order":"asc"}},"_id"]})", SortParse::Kind::Specs,
       "#score:asc #id:asc"},
      {R"({"sort":[true]})", SortParse::Kind::Bad, ""},
      {R"({"sort":["a",null]})", SortParse::Kind::Bad, ""},
      {R"({"sort":[["a"]]})", SortParse::Kind::Bad, ""},
      {R"({"sort":5})", SortParse::Kind::Bad, ""},
      {R"({"sort":"price"})", SortParse::Kind::Specs, "price:asc"},
      {R"({"sort":["_doc"]})", SortParse::Kind::Specs, "#doc:asc"},
      {R"({"sort":["_id","_score"]})", SortParse::Kind::Specs, "#id:asc #score:desc"},
      {R"({"sort":{"a":"desc","b":"DESC","c":{"order":"desc"},"d":{"order":"Asc"},"e":7}})",
       SortParse::Kind::Specs, "a:desc b:desc c:desc d:asc e:asc"},
      {R"({"sort":[{"_score":7},{"_score":{"order":"asc"}},"x"]})", SortParse::Kind::Specs,
       "#score:desc #score:asc x:asc"},
  };
  for (const Case& c : cases) {
    SortParse s = sort(c.body);
    EXPECT_EQ(s.kind, c.kind) << c.body;
    std::string got;
    for (const SortSpec& sp : s.specs) {
      if (!got.empty()) got += ' ';
      // _score, _doc and _id print with a leading '#' because their field name is empty.
      got += sp.is_score ? "#score" : sp.is_doc ? "#doc" : sp.is_id ? "#id" : std::string(sp.field);
      got += sp.desc ? ":desc" : ":asc";
      // The field name is empty exactly when the clause is one of the three special sorts.
      EXPECT_TRUE(sp.field.empty() == (sp.is_score || sp.is_doc || sp.is_id)) << c.body;
    }
    EXPECT_EQ(got, c.clauses) << c.body;
  }
  // With no body at all, the sort reads as score order.
  EXPECT_EQ(parseSortSpecs(arena_, std::nullopt).kind, SortParse::Kind::ScoreOnly);
}

TEST_F(SearchRequestTest, SortClauseOptions) {
  // Covers "missing" as "_first", "_last", a negative integer, a string and null, together with
  // "mode", "unmapped_type" and an ordered _id clause.
  SortParse s = sort(R"({"sort":[{"a":{"order":"desc","missing":"_first","mode":"max",
      "unmapped_type":"long"}},{"b":{"missing":"_last"}},{"c":{"missing":-1152921504606846977}},
      {"d":{"missing":"zz","mode":"median"}},{"_id":{"order":"desc"}},{"e":{"missing":null}}]})");
  ASSERT_EQ(s.kind, SortParse::Kind::Specs) << s.reason;
  ASSERT_EQ(s.specs.size(), 6u);
  EXPECT_TRUE(s.specs[0].desc);
  // "_first" only sets missing_first and leaves the missing value empty; "_last" sets neither of
  // them.
  EXPECT_TRUE(s.specs[0].missing_first);
  EXPECT_EQ(s.specs[0].mode, SortMode::max);
  EXPECT_FALSE(s.specs[0].missing);
  EXPECT_FALSE(s.specs[1].missing_first);
  EXPECT_FALSE(s.specs[1].missing);
  ASSERT_TRUE(s.specs[2].missing);
  // The large negative number is compared through intValue, so it must be kept as an integer
  // value.
  EXPECT_EQ(s.specs[2].missing->intValue(), -1152921504606846977);
  ASSERT_TRUE(s.specs[3].missing);
  EXPECT_EQ(s.specs[3].missing->textValue(), "zz");
  EXPECT_EQ(s.specs[3].mode, SortMode::median);
  EXPECT_TRUE(s.specs[4].is_id && s.specs[4].desc);
  EXPECT_FALSE(s.specs[5].missing || s.specs[5].missing_first);
  // clauses counts the object clauses as read, six here, matching specs.
  EXPECT_EQ(s.clauses, 6u);
  EXPECT_EQ(s.specs[0].unmapped_type, "long");

  // Dashboards send unmapped_type on every clause, and a format on their time field.
  SortParse dash = sort(R"({"sort":[{"t":{"order":"desc","format":"strict_date_optional_time",
      "unmapped_type":"boolean"}},{"_doc":{"order":"desc","unmapped_type":"boolean"}},
      {"_score":{"unmapped_type":"boolean"}}]})");
  ASSERT_EQ(dash.kind, SortParse::Kind::Specs) << dash.reason;
  EXPECT_EQ(dash.specs[0].format, "strict_date_optional_time");
  EXPECT_TRUE(dash.specs[1].is_doc && dash.specs[1].unmapped_type.empty());
  EXPECT_TRUE(dash.specs[2].is_score);

  // Without a mode a list reads by the value that brings the document first.
  EXPECT_FALSE(s.specs[1].mode);
  // With no mode, sortMode picks min for an ascending clause and max for a descending one. An
  // explicit mode wins over the order, as the desc clause with mode min shows.
  EXPECT_EQ(sortMode(s.specs[1]), SortMode::min);
  EXPECT_EQ(sortMode(sort(R"({"sort":[{"b":"desc"}]})").specs[0]), SortMode::max);
  EXPECT_EQ(sortMode(sort(R"({"sort":[{"b":{"mode":"min","order":"desc"}}]})").specs[0]),
            SortMode::min);

  // Options a clause does not take, or values it cannot take, refuse the sort by name.
  const struct {
    const char* body;
    const char* reason;
  } refused[] = {
      {R"({"sort":[{"n":{"order":"asc","missing":"_first","foo":1}}]})",
       "sort: unknown option [foo] in the clause of [n]"},
      {R"({"sort":[{"_score":{"missing":"_first"}}]})",
       "sort: unknown option [missing] in the clause of [_score]"},
      {R"({"sort":[{"_doc":{"mode":"min"}}]})",
       "sort: unknown option [mode] in the clause of [_doc]"},
      {R"({"sort":[{"n":{"nested":{"path":"x"}}}]})",
       "sort: unknown option [nested] in the clause of [n]"},
      {R"({"sort":[{"n":{"order":1}}]})", "sort: [order] of [n] must be asc or desc"},
      {R"({"sort":[{"n":{"order":"up"}}]})", "sort: [order] of [n] must be asc or desc"},
      {R"({"sort":[{"n":"sideways"}]})", "sort: the order of [n] must be asc or desc"},
      {R"({"sort":[{"n":{"missing":[1]}}]})",
       "sort: [missing] of [n] must be _first, _last or a value"},
      {R"({"sort":[{"n":{"mode":"mean"}}]})",
       "sort: [mode] of [n] must be min, max, sum, avg or median"},
      {R"({"sort":[{"n":{"unmapped_type":5}}]})",
       "sort: [unmapped_type] of [n] must be a type name"},
      {R"({"sort":[{"n":{"format":true}}]})", "sort: [format] of [n] must be a date format"},
      {R"({"sort":[{"_doc":{"format":"date"}}]})",
       "sort: unknown option [format] in the clause of [_doc]"},
      {R"({"sort":[{"_geo_distance":{"loc":[0,0],"order":"asc"}}]})",
       "sort: [_geo_distance] sorts are not supported"},
      {R"({"sort":["n","_script"]})", "sort: [_script] sorts are not supported"},
  };
  for (const auto& c : refused) {
    SortParse r = sort(c.body);
    EXPECT_EQ(r.kind, SortParse::Kind::Bad) << c.body;
    EXPECT_EQ(r.reason, c.reason) << c.body;
  }
  // A clause that is no name and no object keeps the plain refusal.
  EXPECT_EQ(sort(R"({"sort":[true]})").reason, "");
}

// not_built names the first key whose effect is not built. An empty or off form (rescore [],
// explain false, script_fields {}, runtime_mappings {}) is accepted because it changes nothing,
// and runtime_mappings and retriever are judged only with es keys on.
TEST_F(SearchRequestTest, KeysThatChangeTheAnswerAreReadOrNamedAsNotBuilt) {
  const struct {
    const char* body;
    bool es;
    const char* not_built;  // "": accepted
  } rows[] = {
      {R"({"rescore":{"query":{}}})", false, "search option [rescore] (rescoring the top hits)"},
      {R"({"rescore":[]})", false, ""},
      {R"({"explain":true})", false,
       "search option [explain] (the explanation of each hit's score)"},
      {R"({"explain":false})", false, ""},
      {R"({"script_fields":{}})", false, ""},
      {R"({"script_fields":{"x":{"script":"1"}}})", false, "search option [script_fields]"},
      {R"({"size":1,"pit":{"id":"p"}})", false, "search option [pit] (point in time searches)"},
      {R"({"search_pipeline":"p"})", false, "search option [search_pipeline]"},
      {R"({"derived":{}})", false, ""},
      {R"({"runtime_mappings":{"r":{}}})", true,
       "search option [runtime_mappings] (runtime fields)"},
      {R"({"runtime_mappings":{}})", true, ""},
      {R"({"retriever":{"standard":{}}})", true, "search option [retriever]"},
      {R"({"timeout":"1s","profile":true,"stats":["a"],"ext":{},"terminate_after":0})", false, ""},
  };
  for (const auto& r : rows) {
    auto got = readSearchRequest(arena_, body(r.body), {.es_keys = r.es});
    ASSERT_TRUE(got) << r.body;
    EXPECT_EQ(got->not_built, r.not_built) << r.body;
  }
  // Hit options are read as flags, and stored_fields "_none_" turns the source off.
  auto hits = read(R"({"version":true,"seq_no_primary_term":true,"track_scores":true,
                       "stored_fields":"_none_","fields":["a"],"docvalue_fields":["b"]})");
  EXPECT_TRUE(hits.version && hits.seq_no_primary_term && hits.track_scores);
  EXPECT_FALSE(sourceEnabled(hits.source_spec));
  EXPECT_TRUE(hits.fields && hits.docvalue_fields);
  // A "_source" of the body wins over "stored_fields".
  EXPECT_TRUE(sourceIsAll(read(R"({"stored_fields":["_none_"],"_source":true})").source_spec));
  // stored_fields "*" leaves the whole source in place.
  EXPECT_TRUE(sourceIsAll(read(R"({"stored_fields":"*"})").source_spec));

  // k is a keyword, t is text, l is a long marked as an array, and n is an integer. The collapse
  // rows below pick among these fields.
  auto table = index::mapping::parseMappings(*body(R"({"properties":{"k":{"type":"keyword"},
      "t":{"type":"text"},"l":{"type":"long","array":true},"n":{"type":"integer"}}})"));
  ASSERT_TRUE(table);
  // Only a single-valued keyword or integer field collapses. Text, array-valued and unknown fields
  // are refused, as are a missing field and collapsing while scrolling. inner_hits reads as
  // Unsupported rather than BadRequest.
  const struct {
    const char* collapse;
    bool scrolls;
    Err err;  // OutOfMemory: read
  } collapses[] = {
      {R"({"field":"k"})", false, Err::OutOfMemory},
      {R"({"field":"n","max_concurrent_group_searches":4})", false, Err::OutOfMemory},
      {R"({"field":"t"})", false, Err::BadRequest},
      {R"({"field":"l"})", false, Err::BadRequest},
      {R"({"field":"nope"})", false, Err::BadRequest},
      {R"({"field":"k"})", true, Err::BadRequest},
      {R"({"field":"k","inner_hits":{"name":"x"}})", false, Err::Unsupported},
      {R"({"size":1})", false, Err::BadRequest},
  };
  for (const auto& c : collapses) {
    auto got = readCollapse(*body(c.collapse), *table, c.scrolls);
    // OutOfMemory is only the row's marker for success, per its field comment.
    if (c.err == Err::OutOfMemory) {
      EXPECT_TRUE(got) << c.collapse;
    } else {
      ASSERT_FALSE(got) << c.collapse;
      EXPECT_EQ(got.error().code, c.err) << c.collapse << " " << got.error().text;
    }
  }

  // Slice 1 of 3 on _id should hold about a third of the 300 ids, near 100. The bounds 60 and 140
  // leave room for uneven spread.
  auto slice = readSlice(*body(R"({"id":1,"max":3,"field":"_id"})"), true);
  ASSERT_TRUE(slice);
  int held = 0;
  for (int i = 0; i < 300; ++i) held += slice->holds(std::to_string(i)) ? 1 : 0;
  EXPECT_GT(held, 60);
  EXPECT_LT(held, 140);
  // These refused rows are max 1, an id equal to max, a negative id, and an id given as a string.
  for (const char* bad : {R"({"id":0,"max":1})", R"({"id":3,"max":3})", R"({"id":-1,"max":3})",
                          R"({"id":"0","max":2})"}) {
    auto r = readSlice(*body(bad), true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, Err::BadRequest) << bad;
  }
  // A slice that reads when the second argument is true is refused when it is false.
  EXPECT_EQ(readSlice(*body(R"({"id":0,"max":2})"), false).error().code, Err::BadRequest);
  // Slicing on a field other than _id is Unsupported, not BadRequest.
  EXPECT_EQ(readSlice(*body(R"({"id":0,"max":2,"field":"n"})"), true).error().code,
            Err::Unsupported);

  // In the array form, entries are matched against the index name. "logs-*" and "logs-1" both
  // match, and the earlier entry's 3 wins. In the object form, the key "alias" matches the alias
  // name.
  EXPECT_EQ(*indexBoost(*body(R"([{"a":2},{"logs-*":3},{"logs-1":4}])"), "alias", "logs-1"), 3);
  EXPECT_EQ(*indexBoost(*body(R"({"alias":1.5})"), "alias", "logs-1"), 1.5);
  // When no entry matches, the boost is 1. A non-numeric boost or an entry that is not an object
  // yields an empty result.
  EXPECT_EQ(*indexBoost(*body(R"([{"x":2}])"), "alias", "logs-1"), 1);
  EXPECT_FALSE(indexBoost(*body(R"([{"x":"high"}])"), "alias", "logs-1"));
  EXPECT_FALSE(indexBoost(*body(R"([1])"), "alias", "logs-1"));
}

TEST_F(SearchRequestTest, SortClauseLimitCountsEveryClause) {
  std::string many = R"({"sort":[)";
  // Builds 65 "_score" clauses joined by commas.
  for (int i = 0; i < 65; ++i) many += (i == 0 ? "" : ",") + std::string(R"("_score")");
  many += "]}";
  const SortParse scores = sort(many);
  // Redundant _score clauses still read as ScoreOnly, but each one counts toward the clause limit.
  EXPECT_EQ(scores.kind, SortParse::Kind::ScoreOnly);
  EXPECT_EQ(scores.clauses, 65u);
  // The default limit is 64, so 65 clauses are refused. A limit of 65 admits them, and a limit of
  // 0 turns the check off.
  const auto refused = sortClauseRefusal(scores, Limits{});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, Err::IllegalArgument);
  EXPECT_EQ(refused->text,
            "the sort holds 65 clauses; at most 64 are allowed (search.max-sort-clauses)");
  EXPECT_FALSE(sortClauseRefusal(scores, Limits{.max_sort_clauses = 65}));
  EXPECT_FALSE(sortClauseRefusal(scores, Limits{.max_sort_clauses = 0}));
  // The object form's two keys count as two clauses, which fit a limit of 2.
  EXPECT_FALSE(
      sortClauseRefusal(sort(R"({"sort":{"a":"asc","b":"desc"}})"), Limits{.max_sort_clauses = 2}));
}

TEST_F(SearchRequestTest, TrackTotalHitsSetsTheCap) {
  struct Case {
    const char* body;
    std::int32_t cap;
    bool explicit_cap;
  };
  // Cases that are absent, not a number, or true fall back to the server cap of 777. false caps at
  // from + size, with size defaulting to 10, then clips at 10000: 9000 + 5000 = 14000 gives 10000.
  // A number is taken as the cap and is not held to 777 or 10000 (20000 stays 20000); only a value
  // past the 32-bit range is clamped, to 2147483647.
  const Case cases[] = {
      {R"({})", 777, false},
      {R"({"track_total_hits":"5"})", 777, false},
      {R"({"track_total_hits":true})", 777, false},  // every match: see `every`
      {R"({"track_total_hits":false})", 10, true},
      {R"({"track_total_hits":false,"from":20,"size":5})", 25, true},
      {R"({"track_total_hits":false,"from":9000,"size":5000})", 10000, true},
      // Paging is refused later; the cap must not overflow meanwhile.
      {R"({"track_total_hits":false,"from":9223372036854775807,"size":9223372036854775807})", 10000,
       true},
      {R"({"track_total_hits":5})", 5, true},
      {R"({"track_total_hits":-1})", 10, true},  // the clients' false
      {R"({"track_total_hits":20000})", 20000, true},
      {R"({"track_total_hits":99999999999})", 2147483647, true},
  };
  for (const Case& c : cases) {
    const TotalCap t = totalCap(read(c.body), Limits{.total_cap = 777});
    EXPECT_EQ(t.cap, c.cap) << c.body;
    EXPECT_EQ(t.clip, c.explicit_cap) << c.body;
  }
  // true never clips, whatever the server's cap, and counts every match.
  const TotalCap every = totalCap(read(R"({"track_total_hits":true})"), Limits{.total_cap = 5});
  EXPECT_FALSE(every.clip);
  EXPECT_TRUE(every.every);
  EXPECT_FALSE(totalCap(read(R"({"track_total_hits":5})"), Limits{}).every);
  // Negative counts other than -1 are refused, naming the value.
  EXPECT_FALSE(trackTotalHitsRefusal(read(R"({"track_total_hits":-1})")));
  // -1 is the one negative value allowed, read like false. Any other negative value is refused
  // with the value named in the text.
  const auto refused = trackTotalHitsRefusal(read(R"({"track_total_hits":-3})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, Err::IllegalArgument);
  EXPECT_EQ(refused->text, "[track_total_hits] parameter must be positive or equals to -1, got -3");
}

TEST_F(SearchRequestTest, PagingLimits) {
  struct Case {
    std::int64_t from, size;
    PagingFault want;
  };
  // from + size may reach 10000 but not exceed it: 9990 + 10 passes and 9991 + 10 fails. Negative
  // values are reported before depth, so -1 with 20000 is Negative. INT64_MAX twice gives TooDeep
  // without overflowing the sum.
  const Case cases[] = {
      {0, 10, PagingFault::None},
      {0, 0, PagingFault::None},
      {9990, 10, PagingFault::None},
      {0, 10000, PagingFault::None},
      {9991, 10, PagingFault::TooDeep},
      {0, 10001, PagingFault::TooDeep},
      {INT64_MAX, INT64_MAX, PagingFault::TooDeep},
      {-1, 10, PagingFault::Negative},
      {0, -1, PagingFault::Negative},
      {-1, 20000, PagingFault::Negative},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkPaging(c.from, c.size), c.want) << c.from << "+" << c.size;
  }
  const Error neg = pagingError(PagingFault::Negative);
  EXPECT_EQ(neg.code, Err::IllegalArgument);
  EXPECT_EQ(neg.text, "from/size must be non-negative");
  const Error deep = pagingError(PagingFault::TooDeep);
  EXPECT_EQ(deep.code, Err::IllegalArgument);
  EXPECT_EQ(deep.text,
            "from + size must be less than or equal to [10000] (index.max-result-window)");
}

TEST_F(SearchRequestTest, RequestFaultAnswers) {
  struct Case {
    RequestFault fault;
    std::string_view agg;
    Err code;
    const char* reason;
  };
  // Each fault maps to one code and text. For AggsBad, a non-empty aggregation name is appended in
  // parentheses.
  const Case cases[] = {
      {RequestFault::BadSort, "", Err::BadRequest, "invalid sort"},
      {RequestFault::AggsUnsupported, "", Err::Unsupported, "this aggregation type"},
      {RequestFault::AggsBad, "", Err::BadRequest, "failed to parse aggregations"},
      {RequestFault::AggsBad, "top_metrics", Err::BadRequest,
       "failed to parse aggregations (unsupported aggregation type: top_metrics)"},
      {RequestFault::AggsGlobalBelow, "", Err::AggsExecution,
       "Global aggregations can only be defined as top level aggregations, not below another "
       "aggregation"},
      {RequestFault::SearchAfterNeedsSort, "", Err::IllegalArgument,
       "search_after requires an explicit sort on fields"},
      {RequestFault::BadQuery, "", Err::BadRequest, "failed to parse query"},
  };
  for (const Case& c : cases) {
    const Error e = requestError(c.fault, c.agg);
    EXPECT_EQ(e.code, c.code) << c.reason;
    EXPECT_EQ(e.text, c.reason);
  }
}

TEST_F(SearchRequestTest, SearchAfterAndTheRoadTaken) {
  struct Case {
    const char* body;
    bool lacks_sort;
    bool fast;  // with no aggregations, scroll or residual and a plain plan
  };
  // search_after lacks a sort when there is no sort or only score order. Any explicit non-score
  // order, including an ascending _score or a named field, or any search_after at all, leaves the
  // fast path.
  const Case cases[] = {
      {R"({})", false, true},
      {R"({"sort":["_score"]})", false, true},
      {R"({"sort":[{"_score":"asc"}]})", false, false},
      {R"({"sort":["_doc"],"search_after":[3]})", false, false},
      {R"({"sort":["_id"],"search_after":["a"]})", false, false},
      {R"({"sort":["_score"],"search_after":[1.5]})", true, false},
      {R"({"search_after":[1]})", true, false},
      {R"({"sort":"price"})", false, false},
  };
  // The default options carry no scroll.
  const SearchOpts opts;
  for (const Case& c : cases) {
    SearchRequest req = read(c.body);
    SortParse s = sort(c.body);
    EXPECT_EQ(searchAfterLacksSort(req, s), c.lacks_sort) << c.body;
    EXPECT_EQ(takesFastPath({.sort = &s, .req = &req, .opts = &opts}), c.fast) << c.body;
  }

  // Each of these alone sends a score-ordered search down the scan path.
  SearchRequest req = read("{}");
  SortParse s = sort("{}");
  // A 60-second scroll, given in nanoseconds.
  SearchOpts scroll{.scroll_ttl_ns = 60'000'000'000};
  EXPECT_FALSE(takesFastPath({.sort = &s, .req = &req, .opts = &scroll}));
  EXPECT_FALSE(takesFastPath({.sort = &s, .req = &req, .opts = &opts, .has_aggs = true}));
  EXPECT_FALSE(takesFastPath({.sort = &s, .req = &req, .opts = &opts, .has_residual = true}));
  // A scan-predicate plan leaves the fast path, while a knn plan stays on it.
  EXPECT_FALSE(takesFastPath(
      {.sort = &s, .req = &req, .opts = &opts, .plan_kind = planner::Plan::Kind::scan_predicate}));
  EXPECT_TRUE(takesFastPath(
      {.sort = &s, .req = &req, .opts = &opts, .plan_kind = planner::Plan::Kind::knn}));
}

TEST_F(SearchRequestTest, MinScoreCutsAtTheFirstLowerScore) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> scores;
    double min;
    std::size_t kept;
  };
  // minScoreKept counts the leading scores that reach min and stops at the first lower one. In
  // {3,1,2} with min 1.5, it keeps 1, because 1 ends the run before 2 is seen. A score equal to
  // min is kept, and a NaN also ends the run.
  const Case cases[] = {
      {{3, 2, 1}, 2, 2},   {{3, 2, 1}, 0, 3}, {{3, 2, 1}, 5, 0},   {{3, 1, 2}, 1.5, 1},
      {{3, nan, 2}, 1, 1}, {{}, 1, 0},        {{-1, -2}, -1.5, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(minScoreKept(c.scores.size(), c.min, [&](std::size_t i) { return c.scores[i]; }),
              c.kept)
        << c.min;
  }
}

TEST_F(SearchRequestTest, ExhaustedArenaIsOutOfMemory) {
  std::array<std::byte, 64> buf;
  // With a null upstream, any allocation beyond the 64 bytes throws bad_alloc instead of growing
  // the buffer.
  std::pmr::monotonic_buffer_resource small(buf.data(), buf.size(),
                                            std::pmr::null_memory_resource());
  std::string big = R"({"post_filter":{"term":{"b":2}},"sort":[)";
  for (int i = 0; i < 200; ++i) big += R"("f",)";
  big += R"("g"]})";
  // The body itself is parsed in the fixture's arena, so only the reading under test runs short.
  auto b = body(big);
  // readSearchRequest reports the exhaustion as an empty result, while parseSortSpecs lets
  // bad_alloc reach the caller.
  EXPECT_FALSE(readSearchRequest(small, b));
  EXPECT_THROW((void)parseSortSpecs(small, b), std::bad_alloc);
}

}  // namespace
}  // namespace kvl::search::executor
