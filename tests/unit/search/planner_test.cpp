#include "search/planner.h"

#include <gtest/gtest.h>

#include "filter_fixture.h"

namespace kvl::search::test {
namespace {

struct Case {
  const char* query;
  const char* plan;      // planner::dump of the plan
  const char* residual;  // dsl::dump of the residual, "-" when none
};

class Planner : public QueryFixture {
 protected:
  // Plans with a residual slot (or without one) and renders "plan | residual".
  std::pair<std::string, std::string> run(std::string_view body, bool slot) {
    dsl::Query* residual = nullptr;
    // As every road does: the text forms only the index's fields tell are resolved first.
    dsl::Query* query = q(body);
    planner::resolveTextForms(ctx, *query);
    const planner::Plan p = planner::planEx(ctx, *query, slot ? &residual : nullptr);
    return {planner::dump(p), residual != nullptr ? dsl::dump(*residual) : "-"};
  }
  void check(std::initializer_list<Case> cases, bool slot = true) {
    for (const Case& c : cases) {
      auto [plan, residual] = run(c.query, slot);
      EXPECT_EQ(plan, c.plan) << c.query;
      EXPECT_EQ(residual, c.residual) << c.query;
    }
  }
};

TEST_F(Planner, LeafQueries) {
  check({
      {R"({"term":{"price":1}})", "filter_only[price = 1]", "-"},
      {R"({"match_all":{}})", "scan_all", "-"},
      {R"({"term":{"price":"abc"}})", "empty", "-"},
      {R"({"geo_distance":{"distance":"1km","loc":[0,0]}})", "scan_predicate", "-"},
      {R"({"match_phrase_prefix":{"title":"quick br"}})", "scan_predicate", "-"},
      {R"({"ids":{"values":["a","b"]}})", "ids(a,b)", "-"},
      {R"({"more_like_this":{"like":"x"}})", R"(unsupported("more_like_this"))", "-"},
      {R"({"match":{"title":{"query":"quick brown","operator":"and"}}})",
       R"(fts(title match="quick brown" and))", "-"},
      {R"({"match_phrase":{"title":"a: b"}})", R"(fts(title qs=""a: b"" or))", "-"},
      {R"({"match_phrase":{"name":"a b"}})", "filter_only[name = 'a b']", "-"},
      {R"({"multi_match":{"query":"x","fields":["title","name"]}})",
       R"(fts(title match="x" or) or=[name = 'x'])", "-"},
      // Each word in one of the text fields: each word is a required group of alternatives,
      // and every field that holds a word adds to the score.
      {R"({"query_string":{"query":"a AND b"}})",
       R"(fts_multi(title match="b" or g1; body match="b" or g1; stopped match="b" or g1; )"
       R"(title match="a" or g2; body match="a" or g2; stopped match="a" or g2) sum)",
       "-"},
      {R"({"query_string":{"query":"a AND b","fields":["title"]}})",
       R"x(fts(title qs="(a) AND (b)" or))x", "-"},
      // A field the mapping does not know may be in the sources: read there.
      {R"({"query_string":{"query":"a","fields":["nope"]}})", "scan_predicate", "-"},
      {R"({"query_string":{"query":"price:[1 TO 5] AND name:x*"}})",
       "filter_only[(price >= 1 and price <= 5) and (name like 'x%')]", "-"},
      {R"({"bool":{"filter":{"query_string":{"query":"name:t1"}}}})", "filter_only[(name = 't1')]",
       "-"},
      {R"({"bool":{"must_not":{"query_string":{"query":"name:t1"}}}})",
       "filter_only[(name != 't1' or name is null)]", "-"},
      {R"({"query_string":{"query":"*"}})", "scan_all", "-"},
      {R"({"query_string":{"query":"name:*"}})", "filter_only[name is not null]", "-"},
  });
}

// Leaves a column would read differently from the stored source run per document, alone and
// inside a bool whose other clauses still push down.
TEST_F(Planner, LeavesTheColumnsReadDifferentlyAreScanned) {
  check({
      {R"({"term":{"name":"1"}})", "scan_predicate", "-"},
      {R"({"range":{"name":{"gt":"apple"}}})", "scan_predicate", "-"},
      {R"({"range":{"ok":{"gte":true}}})", "scan_predicate", "-"},
      {R"({"exists":{"field":"v"}})", "scan_predicate", "-"},
      {R"({"term":{"price":"2.0"}})", "filter_only[price = 2]", "-"},
      {R"({"match_phrase":{"name":"42"}})", "filter_only[name = '42']", "-"},
  });
}

TEST_F(Planner, SourceOnlyFieldsAreCheckedPerDocumentOrRefused) {
  check({
      {R"({"term":{"secret":"x"}})", "scan_predicate", "-"},
      {R"({"match":{"ghost":"x"}})", "scan_predicate", "-"},
      {R"({"match_phrase":{"ghost":"x"}})", "scan_predicate", "-"},
      {R"({"bool":{"must":{"match":{"title":"x"}},"filter":{"term":{"secret":"y"}}}})",
       R"(fts(title match="x" or))", R"(bool(filter[term(secret="y")]))"},
  });
}

TEST_F(Planner, VectorQueries) {
  check({
      {R"({"knn":{"v":{"vector":[1,2,3],"k":5,"filter":{"term":{"price":1}}}}})",
       "knn(v dims=3 k=5 ef=64 cosinesimil hnsw filter=[price = 1])", "-"},
      {R"({"knn":{"v":{"vector":[1,2,3],"linear":true}}})",
       "knn(v dims=3 k=10 ef=64 cosinesimil hnsw linear)", "-"},
      {R"({"knn":{"v":{"vector":[1,2,3],"filter":{"term":{"price":"abc"}}}}})", "empty", "-"},
      {R"({"knn":{"v":{"vector":[1,2,3],"filter":{"ids":{"values":["1"]}}}}})",
       R"(unsupported("ids inside a filter context"))", "-"},
      {R"({"knn":{"name":{"vector":[1]}}})", R"(bad("knn on non-knn_vector field"))", "-"},
      {R"({"knn":{"nope":{"vector":[1]}}})", "empty", "-"},
      {R"({"script_score":{"query":{"term":{"price":1}},"script":{"lang":"knn",
         "source":"knn_score","params":{"field":"v","query_value":[1,2,3],"space_type":"l2"}}}})",
       "knn(v dims=3 k=0 ef=64 l2 script hnsw filter=[price = 1])", "-"},
      {R"({"script_score":{"script":{"lang":"knn","source":"knn_score",
         "params":{"field":"name","query_value":[1]}}}})",
       R"(bad("knn_score on non-knn_vector field"))", "-"},
      {R"({"script_score":{"script":{"source":
         "Math.max(cosineSimilarity(params.query_vector, doc[params.f1]), cosineSimilarity(params.query_vector, doc[params.f2])) + 1.0",
         "params":{"query_vector":[1,0,0],"f1":"w","f2":"v"}}}})",
       "knn_multi_max(v dims=3 k=0 ef=64 cosinesimil hnsw)", "-"},
      {R"({"script_score":{"script":{"source":
         "cosineSimilarity(params.query_vector, doc[params.f]) + 1.0",
         "params":{"query_vector":[1,0,0,0],"f":"v"}}}})",
       R"(bad("script_score cosineSimilarity: no matching knn_vector fields"))", "-"},
      {R"({"script_score":{"query":{"geo_distance":{"distance":"1km","loc":[0,0]}},
         "script":{"source":"cosineSimilarity(params.query_vector, doc[params.f]) + 1.0",
         "params":{"query_vector":[1,0,0],"f":"v"}}}})",
       "knn_multi_max(v dims=3 k=0 ef=64 cosinesimil hnsw)", "geo_distance(loc (0,0) r=1000)"},
      {R"({"neural_sparse":{"feat":{"query_tokens":{"a":1,"b":2}}}})", "sparse(feat n=2)", "-"},
      {R"({"neural_sparse":{"name":{"query_tokens":{"a":1}}}})",
       R"(bad("neural_sparse target is not a rank_features field"))", "-"},
  });
  // Without a slot the base filter can be neither pushed nor checked: refused, not ignored.
  check({{R"({"script_score":{"query":{"geo_distance":{"distance":"1km","loc":[0,0]}},
            "script":{"source":"cosineSimilarity(params.query_vector, doc[params.f]) + 1.0",
            "params":{"query_vector":[1,0,0],"f":"v"}}}})",
          R"(unsupported("geo query as a knn or delete-by-query filter"))", "-"}},
        false);
}

// A field the mapping does not know has no column, but documents may hold it in their source:
// the store would read it as missing everywhere, so the per-document evaluator decides, and
// whatever else the query holds still goes to the store where it can.
TEST_F(Planner, UnmappedFieldsAreCheckedPerDocument) {
  constexpr const char* kWhy = R"(unsupported("query on a field without a mapping"))";
  check({
      {R"({"term":{"nope":1}})", "scan_predicate", "-"},
      {R"({"bool":{"must_not":{"term":{"nope":"x"}}}})", "scan_predicate", "-"},
      {R"({"bool":{"filter":[{"term":{"price":1}},{"exists":{"field":"nope"}}]}})",
       "scan_predicate", "-"},
      {R"({"range":{"price.raw":{"gte":1}}})", "scan_predicate", "-"},
      {R"({"match":{"nope":"x"}})", "scan_predicate", "-"},
      {R"({"bool":{"must":[{"match":{"title":"x"}},{"match":{"nope":"y"}}]}})",
       R"(fts(title match="x" or))", R"(bool(must[match(nope="y" or)]))"},
      // A match on a keyword is a term of its whole text; numeric text there is compared as
      // a number per document.
      {R"({"match":{"name":"a b"}})", "filter_only[name = 'a b']", "-"},
      {R"({"match":{"name":"10"}})", "scan_predicate", "-"},
      {R"({"bool":{"filter":{"term":{"nope":1}},"must":{"match":{"title":"x"}}}})",
       R"(fts(title match="x" or))", "bool(filter[term(nope=1)])"},
      // A vector search cannot take a per-document check without losing its top k.
      {R"({"knn":{"v":{"vector":[1,2,3],"filter":{"term":{"nope":1}}}}})", kWhy, "-"},
  });
  // Without a slot a scored query cannot leave the check behind: refused, never widened.
  check({{R"({"bool":{"filter":{"term":{"nope":1}},"must":{"match":{"title":"x"}}}})", kWhy, "-"}},
        false);
}

// Alternatives across text and exact-value fields keep both sides; query strings on
// exact-value fields become filters on them.
TEST_F(Planner, ExactValueFieldsBesideText) {
  check({
      {R"({"query_string":{"query":"t1","default_field":"name"}})", "filter_only[name = 't1']",
       "-"},
      {R"({"query_string":{"query":"t1 OR t2","fields":["name"]}})",
       "filter_only[((name = 't1') or (name = 't2'))]", "-"},
      {R"({"query_string":{"query":"\"a b\"","fields":["name"]}})", "filter_only[name = 'a b']",
       "-"},
      {R"({"query_string":{"query":"","fields":["name"]}})", "empty", "-"},
      {R"({"bool":{"must":[{"match":{"title":"x"}},
         {"query_string":{"query":"t1","default_field":"name"}}]}})",
       R"(fts(title match="x" or) filter=[(name = 't1')])", "-"},
      {R"({"bool":{"must":[{"match":{"title":"x"}},{"match":{"name":"t1"}}]}})",
       R"(fts(title match="x" or) filter=[(name = 't1')])", "-"},
      {R"({"bool":{"should":[{"match":{"title":"x"}},{"match":{"name":"t1"}}]}})",
       R"(fts(title match="x" or) or=[((name = 't1'))])", "-"},
      {R"({"query_string":{"query":"x","fields":["title","name"]}})",
       R"(fts(title match="x" or) or=[((name = 'x'))])", "-"},
      // An unmapped field may be in the sources: read there.
      {R"({"query_string":{"query":"x","fields":["nope","name"]}})", "scan_predicate", "-"},
      // Under a required clause with a minimum of one, the should clauses are still
      // alternatives; without the minimum they only rank, as before.
      {R"({"bool":{"must":{"term":{"price":1}},"minimum_should_match":1,
         "should":[{"match":{"title":"x"}},{"term":{"name":"a"}}]}})",
       R"(fts(title match="x" or) filter=[(price = 1)] or=[((name = 'a'))])", "-"},
      // Without it the should clauses only rank: every document the must clause selects is a
      // hit, the text adds to the score of those it matches.
      {R"({"bool":{"must":{"term":{"price":1}},"should":[{"match":{"title":"x"}},{"term":{"name":"a"}}]}})",
       R"(fts(title match="x" or) filter=[(price = 1)] or=[_seq >= 0])", "-"},
      {R"({"bool":{"must_not":{"match":{"name":"t1"}}}})",
       "filter_only[(name != 't1' or name is null)]", "-"},
  });
}

// A NUL byte is never part of a column value: exact-value queries holding one find nothing
// (and so everything under must_not); full text reads it as a blank.
TEST_F(Planner, NulBytesInQueryValues) {
  check({
      {R"({"term":{"name":"a\u0000b"}})", "empty", "-"},
      {R"({"terms":{"name":["a\u0000b","c"]}})", "filter_only[name in ('c')]", "-"},
      {R"({"prefix":{"name":"a\u0000"}})", "empty", "-"},
      {R"({"wildcard":{"name":"a\u0000*"}})", "empty", "-"},
      {R"({"range":{"price":{"gte":"1\u0000"}}})", "empty", "-"},
      {R"({"match_phrase":{"name":"a\u0000b"}})", "empty", "-"},
      {R"({"match":{"name":"a\u0000b"}})", "empty", "-"},
      {R"({"bool":{"must_not":{"term":{"name":"a\u0000b"}}}})", "scan_all", "-"},
      {R"({"match":{"title":"quick\u0000fox"}})", R"(fts(title match="quick fox" or))", "-"},
      {R"({"match_phrase":{"title":"quick\u0000fox"}})", R"(fts(title qs=""quick fox"" or))", "-"},
  });
}

TEST_F(Planner, HybridLegs) {
  check({
      {R"({"hybrid":{"queries":[{"match":{"title":"x"}},{"knn":{"v":{"vector":[1,2,3]}}},
         {"term":{"price":"abc"}}]}})",
       R"(hybrid(fts title match="x" or; knn v dims=3 cosinesimil))", "-"},
      {R"({"hybrid":{"queries":[{"match":{"title":"x"}},{"term":{"price":1}}]}})",
       R"(unsupported("hybrid sub-query must be a text or knn query"))", "-"},
      {R"({"hybrid":{"queries":[{"knn":{"v":{"vector":[1,2,3],"filter":{"term":{"price":1}}}}}]}})",
       R"(unsupported("hybrid sub-query with a filter"))", "-"},
      {R"({"hybrid":{"queries":[{"knn":{"name":{"vector":[1]}}}]}})",
       R"(bad("knn on non-knn_vector field"))", "-"},
      {R"({"hybrid":{"queries":[{"match":{"nope":"x"}}]}})", "empty", "-"},
      // Legs are alternatives: text required on several fields cannot be one, alternatives can.
      {R"({"hybrid":{"queries":[{"bool":{"must":[{"match":{"title":"x"}},{"match":{"body":"y"}}]}}]}})",
       R"(unsupported("required text clauses on several fields in a hybrid sub-query"))", "-"},
      {R"({"hybrid":{"queries":[{"bool":{"should":[{"match":{"title":"x"}},{"match":{"body":"y"}}]}}]}})",
       R"(hybrid(fts title match="x" or; fts body match="y" or))", "-"},
  });
}

TEST_F(Planner, BoolWithKnn) {
  check({
      {R"({"bool":{"must":[{"knn":{"v":{"vector":[1,2,3]}}},{"match":{"title":"x"}}]}})",
       R"~(unsupported("knn beside scored text clauses in one bool (a hybrid query combines them)"))~",
       "-"},
      {R"({"bool":{"must":[{"knn":{"v":{"vector":[1,2,3]}}},{"knn":{"v":{"vector":[1,2,3]}}}]}})",
       R"(unsupported("multiple knn clauses"))", "-"},
      {R"({"bool":{"must_not":{"knn":{"v":{"vector":[1,2,3]}}}}})",
       R"(unsupported("knn query inside must_not"))", "-"},
      {R"({"bool":{"must":{"knn":{"v":{"vector":[1,2,3],"filter":{"term":{"price":1}}}}},
         "filter":{"term":{"name":"a"}}}})",
       "knn(v dims=3 k=10 ef=64 cosinesimil hnsw filter=[(price = 1) and ((name = 'a'))])", "-"},
      {R"({"bool":{"must":{"knn":{"v":{"vector":[1,2,3]}}},"filter":{"term":{"name":"a"}}}})",
       "knn(v dims=3 k=10 ef=64 cosinesimil hnsw filter=[(name = 'a')])", "-"},
      // A text must_not next to k-NN is checked per document, never dropped.
      {R"({"bool":{"must":{"knn":{"v":{"vector":[1,2,3]}}},"must_not":{"match":{"title":"x"}}}})",
       "knn(v dims=3 k=10 ef=64 cosinesimil hnsw)", R"(bool(must_not[match(title="x" or)]))"},
      {R"({"bool":{"must":{"knn":{"v":{"vector":[1,2,3]}}},"must_not":{"match":{"title":"x"}},
         "filter":{"geo_distance":{"distance":"1km","loc":[0,0]}}}})",
       "knn(v dims=3 k=10 ef=64 cosinesimil hnsw)",
       R"(bool(must[bool(filter[geo_distance(loc (0,0) r=1000)])] must_not[match(title="x" or)]))"},
  });
  check(
      {{R"({"bool":{"must":{"knn":{"v":{"vector":[1,2,3]}}},"must_not":{"match":{"title":"x"}}}})",
        R"~(unsupported("text must_not beside knn in a hybrid leg or a delete by query"))~", "-"}},
      false);
}

TEST_F(Planner, BoolWithText) {
  check({
      // Required text on two fields: both must match and both score.
      {R"({"bool":{"must":[{"match":{"title":"x"}},{"match":{"body":"y"}}]}})",
       R"(fts_multi(title match="x" or g1; body match="y" or g2) sum)", "-"},
      // What the store cannot filter is checked per document beside them.
      {R"({"bool":{"must":[{"match":{"title":"x"}},{"match":{"body":"y"}},
         {"geo_distance":{"distance":"1km","loc":[0,0]}}]}})",
       R"(fts_multi(title match="x" or g1; body match="y" or g2) sum)",
       R"(bool(must[geo_distance(loc (0,0) r=1000)]))"},
      // A should that is a bool of required text adds where all of it matches; beside text
      // alternatives alone it is one more alternative.
      {R"({"bool":{"must":{"match":{"title":"x"}},"should":{"bool":{"must":[{"match":{"body":"y"}},
         {"match":{"title":"z"}}]}}}})",
       R"(fts_multi(title match="x" or g1; body match="y" or all1; title match="z" or all1) sum)",
       "-"},
      {R"({"bool":{"should":[{"match":{"title":"x"}},{"bool":{"must":[{"match":{"body":"y"}},
         {"match":{"title":"z"}}]}}]}})",
       R"(fts_multi(title match="x" or opt; body match="y" or all1; title match="z" or all1) sum)",
       "-"},
      // Text in a filter must match but adds nothing to the score.
      {R"({"bool":{"must":{"match":{"title":"x"}},"filter":{"match_phrase":{"body":"a b"}}}})",
       R"~(fts_multi(title match="x" or g1; body qs=""a b"" or ^0 g2) sum)~", "-"},
      {R"({"bool":{"must":{"match":{"title":"x"}},"filter":{"match_phrase":{"title":"a b"}}}})",
       R"~(fts(title qs="(x) AND ("a b")^0" or))~", "-"},
      // Should text beside required text adds to the score of what it matches; on the same
      // column it joins the required text's query string as an optional part.
      {R"({"bool":{"must":{"match":{"title":"x"}},"should":{"match":{"body":"y"}}}})",
       R"(fts_multi(title match="x" or g1; body match="y" or opt) sum)", "-"},
      {R"({"bool":{"must":{"match":{"title":"x"}},"should":{"match":{"title":"y"}}}})",
       R"~(fts(title qs="+(x) (y)" or))~", "-"},
      {R"({"bool":{"should":[{"match":{"title":"x"}},{"match":{"body":"y"}}]}})",
       R"(fts_multi(title match="x" or opt; body match="y" or opt) sum)", "-"},
      {R"({"bool":{"must":[{"match":{"title":"x"}},{"multi_match":{"query":"y","fields":["title","body"]}}],
         "should":[{"match":{"body":"z"}},{"match_phrase":{"title":"a b"}}]}})",
       R"~(fts_multi(title qs="+(x) ("a b")" or g1; title match="y" or g2; body match="y" or g2; )~"
       R"~(body match="z" or opt) sum)~",
       "-"},
      {R"({"bool":{"must_not":{"match":{"title":"x"}}}})", "scan_predicate", "-"},
      {R"({"bool":{"must_not":{"match_phrase":{"title":"x"}}}})", "scan_predicate", "-"},
      {R"({"bool":{"filter":{"match_phrase":{"title":"a b"}}}})", R"(fts(title qs=""a b"" or))",
       "-"},
      {R"({"bool":{"should":{"match":{"title":"x"}},"must":{"term":{"price":1}}}})",
       R"(fts(title match="x" or) filter=[(price = 1)] or=[_seq >= 0])", "-"},
      {R"({"bool":{"must":[{"match":{"title":"quick brown"}},{"match":{"title":"fox"}}],
         "must_not":{"term":{"price":3}}}})",
       R"~(fts(title qs="(quick OR brown) AND (fox)" or) filter=[(price != 3 or price is null)])~",
       "-"},
      {R"({"bool":{"should":[{"match":{"title":{"query":"quick brown","operator":"and"}}},
         {"match":{"title":"fox"}}]}})",
       R"~(fts(title qs="(quick AND brown) OR (fox)" and))~", "-"},
      // Ids in a filter are checked per document, which knows its id.
      {R"({"bool":{"must":{"match":{"title":"x"}},"filter":{"ids":{"values":["1"]}}}})",
       R"(fts(title match="x" or))", R"(bool(filter[ids["1"]]))"},
      {R"({"bool":{"filter":{"ids":{"values":["1"]}}}})", "scan_predicate", "-"},
      {R"({"bool":{"filter":{"term":{"price":"abc"}},"must":{"match":{"title":"x"}}}})", "empty",
       "-"},
      {R"({"bool":{"filter":{"term":{"price":1}}}})", "filter_only[(price = 1)]", "-"},
      {R"({"bool":{}})", "scan_all", "-"},
      // Text alternatives next to non-text ones keep their OR meaning: the text is ranked
      // and the others are a filter of their own beside it.
      {R"({"bool":{"should":[{"match":{"title":"x"}},{"term":{"price":1}}]}})",
       R"(fts(title match="x" or) or=[((price = 1))])", "-"},
      {R"({"bool":{"should":[{"match_phrase":{"title":"x"}},{"term":{"price":1}}]}})",
       R"(fts(title qs=""x"" or) or=[((price = 1))])", "-"},
      // Alternatives the store cannot filter are checked per document.
      {R"({"bool":{"should":[{"match":{"title":"x"}},{"geo_distance":{"distance":"1km","loc":[0,0]}}]}})",
       "scan_predicate", "-"},
      // With text required besides, all the text ranks and the alternatives are checked per
      // document.
      {R"({"bool":{"must":{"match":{"body":"y"}},"minimum_should_match":1,
         "should":[{"match":{"title":"x"}},{"term":{"price":1}}]}})",
       R"(fts_multi(body match="y" or g1; title match="x" or opt) sum)",
       R"~(bool(must[bool(should[match(title="x" or) term(price=1)] msm=1)]))~"},
      // A required phrase on a keyword column stays a required filter beside text.
      {R"({"bool":{"must":[{"match":{"title":"x"}},{"match_phrase":{"name":"a b"}}]}})",
       R"(fts(title match="x" or) filter=[(name = 'a b')])", "-"},
      {R"({"bool":{"filter":[{"match_phrase":{"name":"a b"}}],"must":{"match":{"title":"x"}}}})",
       R"(fts(title match="x" or) filter=[(name = 'a b')])", "-"},
      {R"({"bool":{"filter":{"bool":{"must":[{"multi_match":{"query":"x","fields":["body"]}},
         {"term":{"price":2}}]}}}})",
       R"(fts(body match="x" or) filter=[((price = 2))])", "-"},
  });
  check(
      {{R"({"bool":{"must":[{"match":{"title":"x"}},{"match":{"body":"y"}}]}})",
        R"(fts_multi(title match="x" or g1; body match="y" or g2) sum)", "-"},
       {R"({"bool":{"must":{"match":{"title":"x"}},"must_not":{"match":{"body":"y"}}}})",
        R"~(unsupported("text must_not or text clauses on several fields in a hybrid leg or a delete by query"))~",
        "-"},
       {R"({"bool":{"must":{"match":{"title":"x"}},"filter":{"geo_distance":{"distance":"1km",
            "loc":[0,0]}}}})",
        R"(unsupported("geo query as a knn or delete-by-query filter"))", "-"}},
      false);
}

TEST_F(Planner, FiltersAndStringsAreNulTerminated) {
  const planner::Plan p = planner::plan(ctx, *q(R"({"bool":{"must":{"match":{"title":"quick"}},
      "filter":{"term":{"price":1}}}})"));
  const auto* fts = p.as<planner::Plan::FtsQ>();
  ASSERT_NE(fts, nullptr);
  ASSERT_TRUE(fts->filter.has_value());
  EXPECT_EQ(fts->filter->data()[fts->filter->size()], '\0');
  EXPECT_EQ(fts->q.match_string->data()[fts->q.match_string->size()], '\0');
  EXPECT_EQ(fts->q.col.data()[fts->q.col.size()], '\0');
  EXPECT_EQ(planner::kindName(planner::Plan::Kind::knn_multi_max), "knn_multi_max");
}

// Should clauses beside a must or filter clause only add to the score: the documents the rest
// selects are all hits, whatever the should clauses are and wherever the rest comes from.
TEST_F(Planner, OptionalShouldClausesNeverNarrow) {
  check({
      {R"({"bool":{"filter":{"term":{"name":"a"}},"should":{"match":{"title":"x"}}}})",
       R"(fts(title match="x" or) filter=[(name = 'a')] or=[_seq >= 0])", "-"},
      {R"({"bool":{"must":{"match":{"title":"x"}},"should":{"term":{"name":"zzz"}}}})",
       R"(fts(title match="x" or))", "-"},
      {R"({"bool":{"must":{"match_all":{}},"should":[{"ids":{"values":["1"]}},
         {"match_phrase":{"title":"a b"}}]}})",
       R"(fts(title qs=""a b"" or) or=[_seq >= 0])", "-"},
      {R"({"bool":{"filter":{"bool":{}},"should":{"term":{"name":"zzz"}}}})", "scan_all", "-"},
      {R"({"bool":{"filter":{"match_phrase":{"title":"a b"}},"should":{"term":{"name":"zzz"}}}})",
       R"(fts(title qs=""a b"" or))", "-"},
      {R"({"bool":{"must":{"bool":{}},"should":{"match":{"title":"x"}}}})",
       R"(fts(title match="x" or) or=[_seq >= 0])", "-"},
      // Should text on a field without a column has nothing to rank by: the rest alone.
      {R"({"bool":{"filter":{"term":{"name":"a"}},"should":{"match":{"nope":"x"}}}})",
       "filter_only[(name = 'a')]", "-"},
  });
}

// Bools in query context plan as their flat forms, so nested text is ranked.
TEST_F(Planner, NestedBoolsPlanAsTheirFlatForms) {
  const std::pair<const char*, const char*> pairs[] = {
      {R"({"bool":{"must":{"bool":{"should":[{"match":{"title":"x"}}]}}}})",
       R"({"match":{"title":"x"}})"},
      {R"({"bool":{"must":[{"bool":{"should":[{"match":{"title":"x"}},{"match":{"title":"y"}}]}}],
         "filter":{"term":{"name":"a"}}}})",
       R"({"bool":{"should":[{"match":{"title":"x"}},{"match":{"title":"y"}}],
         "minimum_should_match":1,"filter":{"term":{"name":"a"}}}})"},
      {R"({"bool":{"must":[{"bool":{"must":[{"match":{"title":"x"}},{"term":{"name":"a"}}]}},
         {"bool":{"filter":{"term":{"price":1}}}}]}})",
       R"({"bool":{"must":[{"match":{"title":"x"}},{"term":{"name":"a"}}],
         "filter":{"term":{"price":1}}}})"},
      {R"({"bool":{"should":[{"bool":{"should":[{"match":{"title":"x"}},{"match":{"body":"y"}}]}},
         {"match":{"title":"z"}}]}})",
       R"({"bool":{"should":[{"match":{"title":"x"}},{"match":{"body":"y"}},{"match":{"title":"z"}}]}})"},
      // Should clauses that must all match are must clauses.
      {R"({"bool":{"should":[{"match":{"title":"x"}},{"match":{"title":"y"}}],"minimum_should_match":"100%"}})",
       R"({"bool":{"must":[{"match":{"title":"x"}},{"match":{"title":"y"}}]}})"},
  };
  for (const auto& [nested, flat] : pairs) {
    EXPECT_EQ(run(nested, true), run(flat, true)) << nested;
    EXPECT_NE(run(nested, true).first, "scan_predicate") << nested;
  }
  check({
      // Two groups of alternatives under one must: the first becomes the should group, the
      // second stays a clause of its own.
      {R"({"bool":{"must":[{"bool":{"should":[{"term":{"name":"a"}},{"term":{"name":"b"}}]}},
         {"bool":{"should":[{"term":{"price":1}},{"term":{"price":2}}]}}]}})",
       "filter_only[(((price = 1) or (price = 2))) and ((name = 'a') or (name = 'b'))]", "-"},
      {R"({"bool":{"should":[{"match":{"title":"x"}}],"minimum_should_match":2}})", "empty", "-"},
  });
}

// A minimum_should_match that counts part of the clauses (or of a match's words) ranks by the
// text and counts per document; where that cannot be done the query is refused.
TEST_F(Planner, MinimumShouldMatchCountsPerDocument) {
  const char* group =
      R"({"bool":{"should":[{"match":{"title":"a"}},{"match":{"title":"b"}},{"match":{"title":"c"}}],"minimum_should_match":2}})";
  check({
      {group, R"~(fts(title qs="(a) OR (b) OR (c)" or))~",
       R"~(bool(must[bool(should[match(title="a" or) match(title="b" or) match(title="c" or)] msm=2)]))~"},
      {R"({"match":{"title":{"query":"a b c","minimum_should_match":2}}})",
       R"(fts(title match="a b c" or))", R"~(bool(must[match(title="a b c" or msm=2)]))~"},
      // Beside required text, a required should group of text is one more required clause,
      // matched by any of its alternatives; all of it ranks.
      {R"({"bool":{"must":{"match":{"title":"x"}},"should":[{"match":{"title":"y"}},
         {"match":{"body":"z"}}],"minimum_should_match":1}})",
       R"(fts_multi(title match="x" or g1; title match="y" or g2; body match="z" or g2) sum)", "-"},
      // Two of three is counted per document.
      {R"({"bool":{"must":{"match":{"title":"x"}},"should":[{"match":{"title":"y"}},
         {"match":{"body":"z"}},{"match":{"body":"w"}}],"minimum_should_match":2}})",
       R"~(fts_multi(title qs="+(x) (y)" or g1; body qs="(z) OR (w)" or opt) sum)~",
       R"~(bool(must[bool(should[match(title="y" or) match(body="z" or) match(body="w" or)] msm=2)]))~"},
      {R"({"match":{"title":{"query":"a b c","minimum_should_match":"100%"}}})",
       R"(fts(title match="a b c" and))", "-"},
      {R"({"match":{"title":{"query":"a b c","minimum_should_match":4}}})", "empty", "-"},
      {R"({"match":{"title":{"query":"a b","minimum_should_match":"50%"}}})",
       R"(fts(title match="a b" or))", "-"},
      // One word is a term query, whatever the minimum; the same word twice is two clauses.
      {R"({"match":{"title":{"query":"a","minimum_should_match":2}}})",
       R"(fts(title match="a" or))", "-"},
      {R"({"match":{"title":{"query":"a a","minimum_should_match":3}}})", "empty", "-"},
      // On a keyword the text is one term, whatever the count.
      {R"({"match":{"name":{"query":"a b","minimum_should_match":2}}})",
       "filter_only[name = 'a b']", "-"},
  });
  // Phrases are counted per document too: the phrases rank, the count is the residual's.
  EXPECT_EQ(run(R"({"bool":{"should":[{"match_phrase":{"title":"a b"}},
                   {"match_phrase":{"title":"b c"}},{"match_phrase":{"title":"c d"}}],
                   "minimum_should_match":2}})",
                true)
                .second.substr(0, 35),
            R"(bool(must[bool(should[match_phrase()");
  // Without a per-document check (delete by query) the count is refused, never dropped.
  EXPECT_EQ(run(group, false).first.substr(0, 4), "bad(");
  EXPECT_EQ(run(R"({"match":{"title":{"query":"a b c","minimum_should_match":2}}})", false)
                .first.substr(0, 4),
            "bad(");
}

// "zero_terms_query":"all" turns a match whose text the field's analysis leaves no term of
// into match_all wherever it stands; every other match stays as it is.
TEST_F(Planner, ZeroTermsAllMatchesEverythingOnlyWhenNoTermIsLeft) {
  const auto resolved = [&](std::string_view body) {
    dsl::Query* tree = q(body);
    planner::resolveZeroTerms(ctx, *tree);
    return dsl::dump(*tree);
  };
  const auto zero = [](std::string_view field, std::string_view text, std::string_view opt) {
    return std::string(R"({"match":{")") + std::string(field) + R"(":{"query":")" +
           std::string(text) + R"(","zero_terms_query":")" + std::string(opt) + R"("}}})";
  };
  struct ZeroCase {
    std::string query;
    bool all;  // resolved into match_all
  };
  const ZeroCase cases[] = {
      {zero("stopped", "the of a", "all"), true},
      {zero("stopped", "The", "all"), true},  // stopwords are compared without case
      {zero("body", " ?! ", "all"), true},
      {zero("nowhere", "--", "all"), true},  // an unmapped field is read as text
      {zero("stopped", "the fox", "all"), false},
      {zero("body", "the", "all"), false},  // no stopwords on this field
      {zero("stopped", "the", "none"), false},
      {R"({"match":{"stopped":"the"}})", false},
      {zero("name", "!!", "all"), false},  // a keyword's text is one term
      {zero("price", " ", "all"), false},
  };
  for (const ZeroCase& c : cases) {
    EXPECT_EQ(resolved(c.query) == "match_all", c.all) << c.query << " -> " << resolved(c.query);
  }
  // Below compound queries and nested paths too.
  const std::string inner = zero("stopped", "the", "all");
  EXPECT_EQ(resolved(R"({"bool":{"must_not":[)" + inner + R"(],"filter":[)" + inner + "]}}"),
            "bool(must_not[match_all] filter[match_all])");
  EXPECT_EQ(resolved(R"({"constant_score":{"filter":)" + inner + "}}"), "match_all");
}

TEST_F(Planner, DatesThatAreNoDatesAreBadPlansNamingFieldAndText) {
  struct DateCase {
    const char* query;
    const char* reason;  // the start of the bad plan's text; empty for a plan that runs
  };
  const DateCase cases[] = {
      {R"({"range":{"when":{"lt":"10000-01-01"}}})",
       "[range] bound [lt] of field [when]: [10000-01-01] is not a date"},
      {R"({"range":{"when":{"gte":"2024-01-01","lt":"yesterday"}}})",
       "[range] bound [lt] of field [when]: [yesterday] is not a date"},
      {R"({"bool":{"must_not":[{"term":{"when":"soon"}}]}})",
       "[term] value of field [when]: [soon] is not a date"},
      {R"({"terms":{"when":["2024-01-01","x"]}})", "[terms] value of field [when]: [x] is not"},
      {R"({"range":{"when":{"gte":"now-1d/d","lt":"2024-02-01||+1M"}}})", ""},
      {R"({"range":{"when":{"gte":"1705276800000"}}})", ""},
      // Only date fields read their values as dates.
      {R"({"range":{"name":{"lt":"yesterday"}}})", ""},
  };
  for (const DateCase& c : cases) {
    const std::string plan = run(c.query, true).first;
    if (*c.reason == '\0') {
      EXPECT_EQ(plan.find("bad("), std::string::npos) << c.query << " -> " << plan;
    } else {
      EXPECT_EQ(plan.rfind(std::string("bad(\"") + c.reason, 0), 0u) << c.query << " -> " << plan;
    }
  }
}

}  // namespace
}  // namespace kvl::search::test
