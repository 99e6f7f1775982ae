// The settings tree after a change of the k-NN search width: where the value goes, what it
// replaces, and that the tree it came from is left as it was.
#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <string>

#include "api/jsonutil.h"
#include "engine/local.h"

namespace kvl::engine::local {
namespace {

namespace json = api::jsonutil;

TEST(SettingsWithEfSearch, OneFlatValueWhereTheSearchReadsIt) {
  struct Case {
    const char* settings;
    std::optional<int32_t> ef;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", 48, R"({"index":{"knn.algo_param.ef_search":48}})"},
      {R"(null)", 48, R"({"index":{"knn.algo_param.ef_search":48}})"},
      {R"({"index":{"number_of_shards":1,"knn":true}})", 48,
       R"({"index":{"number_of_shards":1,"knn":true,"knn.algo_param.ef_search":48}})"},
      // A nested value and an older flat one give way to the new flat value.
      {R"({"index":{"knn":{"algo_param":{"ef_search":5,"m":16}},"knn.algo_param.ef_search":"7"}})",
       48, R"({"index":{"knn":{"algo_param":{"m":16}},"knn.algo_param.ef_search":48}})"},
      // Settings written without "index" lose their width to a new "index" object.
      {R"({"knn.algo_param.ef_search":9,"refresh_interval":"1s"})", 32,
       R"({"refresh_interval":"1s","index":{"knn.algo_param.ef_search":32}})"},
      {R"({"index":5})", 8, R"({"index":{"knn.algo_param.ef_search":8}})"},
      // Nothing removes the value, wherever it was.
      {R"({"index":{"knn.algo_param.ef_search":48,"a":1}})", std::nullopt, R"({"index":{"a":1}})"},
      {R"({"knn":{"algo_param":{"ef_search":3}},"b":2})", std::nullopt,
       R"({"knn":{"algo_param":{}},"b":2})"},
      {R"({"index":{"a":1}})", std::nullopt, R"({"index":{"a":1}})"},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource mr;
    auto before = json::parse(mr, c.settings);
    ASSERT_TRUE(before) << c.settings;
    const json::Value out = settingsWithEfSearch(mr, *before, c.ef);
    EXPECT_EQ(*json::stringify(mr, out), c.want) << c.settings;
    // The snapshot that still holds the old tree keeps reading it unchanged.
    EXPECT_EQ(*json::stringify(mr, *before), *json::stringify(mr, *json::parse(mr, c.settings)))
        << c.settings;
  }
}

}  // namespace
}  // namespace kvl::engine::local
