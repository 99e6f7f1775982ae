// Queries on a document's id and index, rewritten per index into what the roads can answer.
#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "search/planner.h"

namespace kvl::search::test {
namespace {

// Each query is resolved as if it ran on the concrete index "logs-1", which the request named
// "logs". The `_index` cases below match against either name.
class MetaFields : public QueryFixture {
 protected:
  // The rewritten query as dsl::dump shows it, or "refused: " and the reason.
  std::string resolve(std::string_view body) {
    dsl::Query* query = q(body);
    // Text forms are resolved before the meta-field rewrite. The `match` and `query_string` cases
    // on `_id` below expect the same ids query a `term` gives once this step has run.
    planner::resolveTextForms(ctx, *query);
    auto why = planner::resolveMetaFields(ctx, *query, {.concrete = "logs-1", .given = "logs"});
    // A reason means the query was refused. Only that reason is returned, prefixed so a test can
    // match its start.
    if (why) return "refused: " + std::string(*why);
    return dsl::dump(*query);
  }
  // Renders a body with no rewriting, as the expected form to compare a resolved query against.
  std::string dumped(std::string_view body) { return dsl::dump(*q(body)); }
};

TEST_F(MetaFields, IdQueriesBecomeIdsQueries) {
  const std::string one = dumped(R"({"ids":{"values":["1"]}})");
  EXPECT_EQ(resolve(R"({"term":{"_id":"1"}})"), one);
  // The number 1 and the string "1" both name the same id.
  EXPECT_EQ(resolve(R"({"term":{"_id":1}})"), one);
  EXPECT_EQ(resolve(R"({"match":{"_id":"1"}})"), one);
  EXPECT_EQ(resolve(R"({"terms":{"_id":["1","2"]}})"), dumped(R"({"ids":{"values":["1","2"]}})"));
  EXPECT_EQ(resolve(R"({"query_string":{"query":"_id:1"}})"), one);
  // The negated `exists` on `_id` is expected to become a negated `match_all`. Every document has
  // an id, so the inner `exists` is answered as matching all.
  EXPECT_EQ(resolve(R"({"bool":{"must_not":{"exists":{"field":"_id"}}}})"),
            dumped(R"({"bool":{"must_not":{"match_all":{}}}})"));
  for (std::string_view kind : {"prefix", "wildcard", "regexp", "fuzzy"}) {
    const std::string body = "{\"" + std::string(kind) + "\":{\"_id\":\"1\"}}";
    // `rfind(prefix, 0) == 0` checks that the result starts with the prefix. Pattern queries on
    // `_id` are all refused rather than rewritten.
    EXPECT_EQ(resolve(body).rfind("refused: field [_id]", 0), 0u) << body;
  }
}

// No `_index` query reads documents; each is decided from the index names alone. For example,
// "logs-*" and prefix "lo" match "logs-1", "logs" matches the given name, and "*-2" or "other"
// match neither.
TEST_F(MetaFields, IndexQueriesAreAnsweredByTheIndexNames) {
  const std::string all = dumped(R"({"match_all":{}})");
  const std::string none = dumped(R"({"match_none":{}})");
  struct Case {
    const char* body;
    bool hit;
  } cases[] = {
      {R"({"term":{"_index":"logs-1"}})", true},        {R"({"term":{"_index":"logs"}})", true},
      {R"({"term":{"_index":"logs-*"}})", true},        {R"({"term":{"_index":"other"}})", false},
      {R"({"terms":{"_index":["x","logs-1"]}})", true}, {R"({"match":{"_index":"other"}})", false},
      {R"({"prefix":{"_index":"lo"}})", true},          {R"({"wildcard":{"_index":"*-2"}})", false},
      {R"({"exists":{"field":"_index"}})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.body), c.hit ? all : none) << c.body;
  // Ranges on `_index` are refused, not decided by name.
  EXPECT_EQ(resolve(R"({"range":{"_index":{"gte":"a"}}})").rfind("refused: field [_index]", 0), 0u);
}

TEST_F(MetaFields, OtherMetadataFieldsAreRefusedAndMappedFieldsKept) {
  // Other underscore fields are refused with this exact message, even under a `bool` filter.
  for (std::string_view field : {"_seq_no", "_source", "_version", "_routing", "_ignored"}) {
    const std::string body =
        R"({"bool":{"filter":{"exists":{"field":")" + std::string(field) + "\"}}}}";
    EXPECT_EQ(resolve(body), "refused: field [" + std::string(field) +
                                 "] is a metadata field that cannot be searched");
  }
  // Fields of the document that merely start with "_" are its own.
  EXPECT_EQ(resolve(R"({"term":{"_private":"x"}})"), dumped(R"({"term":{"_private":"x"}})"));
}

}  // namespace
}  // namespace kvl::search::test
