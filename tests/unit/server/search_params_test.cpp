// The search family's pure helpers: query-parameter flags, keep-alive texts, the version
// test, the flat hits total and the top-level knn section.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>

#include "search/executor.h"
#include "server/routes.h"

namespace kvl::server::routes {
namespace {

TEST(SearchParams, FlagsAcceptBareEmptyTrueAndOne) {
  // The query begins at the first "?"; a later "?" is part of a value.
  for (const char* t :
       {"/i/_search?typed_keys", "/i/_search?typed_keys=", "/i/_search?a=1&typed_keys=true",
        "/i/_search?typed_keys=1&q=a?b", "/i/_search?q=a?&typed_keys"})
    EXPECT_TRUE(typedKeysParam(t)) << t;
  for (const char* t :
       {"/i/_search", "typed_keys", "/i/_search?typed_keys=false", "/i/_search?typed_keys=yes",
        "/i/_search?typed_keys=0", "/i/_search?typed_keys=2&typed_keys=1",
        "/i/_search?x=typed_keys", "/i/_search?q=?typed_keys"})
    EXPECT_FALSE(typedKeysParam(t)) << t;
  EXPECT_TRUE(restTotalAsIntParam("/i/_search?size=1&rest_total_hits_as_int"));
  EXPECT_FALSE(restTotalAsIntParam("/i/_search?rest_total_hits_as_int=false"));
}

TEST(SearchParams, KeepAliveTexts) {
  constexpr uint64_t s = 1000000000u;
  const struct {
    const char* text;
    std::optional<uint64_t> ns;
  } cases[] = {
      {"30", 30 * 60 * s},
      {"2h", 2 * 3600 * s},
      {"45s", 45 * s},
      {"1d", 86400 * s},
      {"5m", 300 * s},
      {"1_0s", 10 * s},
      {"+3s", 3 * s},
      {"-0m", 0},
      {"0", 0},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"m", std::nullopt},
      {"-1m", std::nullopt},
      {"1.5h", std::nullopt},
      {"_1s", std::nullopt},
      {"1_s", std::nullopt},
      {"10ms", 10 * s / 1000},
      {"300ms", 300 * s / 1000},
      {"7micros", 7000},
      {"9nanos", 9},
      {"ms", std::nullopt},
      // Products beyond 64 bits are refused rather than wrapped to a short keep-alive.
      {"213504d", std::nullopt},
      {"18446744073709551616s", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDurationNs(c.text), c.ns) << c.text;
}

TEST(SearchParams, CompatMajorVersion) {
  for (const char* v : {"3.0.0", "3", "10.1", "003.1"}) EXPECT_TRUE(compatMajorAtLeast3(v)) << v;
  for (const char* v : {"2.19.0", "", "x.1", ".3", "-3.0", "4294967296.0", "2"})
    EXPECT_FALSE(compatMajorAtLeast3(v)) << v;
}

std::string flat(std::pmr::memory_resource& arena, std::string_view text) {
  auto v = json::parse(arena, text);
  EXPECT_TRUE(v) << text;
  if (!v) return "";
  flattenHitsTotal(*v);
  return std::string(*json::stringify(arena, *v));
}

TEST(SearchParams, FlattenHitsTotalKeepsThePlaceOfTotal) {
  std::pmr::monotonic_buffer_resource arena;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"took":1,"hits":{"max_score":null,"total":{"value":7,"relation":"gte"},"hits":[]}})",
       R"({"took":1,"hits":{"max_score":null,"total":7,"hits":[]}})"},
      {R"({"hits":{"total":{"value":"x"}}})", R"({"hits":{"total":"x"}})"},
      {R"({"hits":{"total":{"relation":"eq"}}})", R"({"hits":{"total":{"relation":"eq"}}})"},
      {R"({"hits":{"total":3}})", R"({"hits":{"total":3}})"},
      {R"({"hits":[]})", R"({"hits":[]})"},
      {R"([1])", R"([1])"},
  };
  for (const auto& c : cases) EXPECT_EQ(flat(arena, c.in), c.out) << c.in;
}

std::string knn(std::pmr::memory_resource& arena, std::string_view text) {
  auto v = json::parse(arena, text);
  EXPECT_TRUE(v) << text;
  if (!v) return "";
  // The search reads the query made from the section in place of the body's own.
  const auto entries = es8KnnEntries(arena, *v);
  const auto req = search::executor::readSearchRequest(arena, *v, {.knn = entries});
  EXPECT_TRUE(req.has_value());
  if (req && req->query) v->objectRef().set("query", *req->query);
  return std::string(*json::stringify(arena, *v));
}

TEST(SearchParams, TopLevelKnnBecomesAQuery) {
  std::pmr::monotonic_buffer_resource arena;
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // One entry alone becomes the query; "k" defaults to 10; other members are ignored.
      {R"({"knn":{"field":"v","query_vector":[1,2],"num_candidates":5}})",
       R"({"knn":{"field":"v","query_vector":[1,2],"num_candidates":5},"query":{"knn":{"v":{"vector":[1,2],"k":10}}}})"},
      // With a query: a hybrid of the query first, then every entry in order.
      {R"({"query":{"match":{"t":"x"}},"knn":[{"field":"v","query_vector":[1],"k":3,"filter":{"term":{"a":1}}},{"field":"w","query_vector":[2]}]})",
       R"({"query":{"hybrid":{"queries":[{"match":{"t":"x"}},{"knn":{"v":{"vector":[1],"k":3,"filter":{"term":{"a":1}}}}},{"knn":{"w":{"vector":[2],"k":10}}}]}},"knn":[{"field":"v","query_vector":[1],"k":3,"filter":{"term":{"a":1}}},{"field":"w","query_vector":[2]}]})"},
      // Entries without a vector or a text field are dropped; the query stays.
      {R"({"query":{"match_all":{}},"knn":[{"field":"v"},{"field":1,"query_vector":[1]},3]})",
       R"({"query":{"match_all":{}},"knn":[{"field":"v"},{"field":1,"query_vector":[1]},3]})"},
      {R"({"knn":[]})", R"({"knn":[]})"},
      {R"({"size":1})", R"({"size":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(knn(arena, c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kvl::server::routes
