// The settings tree after a change of the k-NN search width or the total-fields limit: where
// the value goes, what it replaces, and that the tree it came from is left as it was.
#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <string>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "index/mapping.h"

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
      {R"({"knn":{"algo_param":{"ef_search":3}},"b":2})", std::nullopt, R"({"b":2})"},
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

TEST(SettingsWithTotalFields, OneNestedValueWhateverSpellingsCameBefore) {
  struct Case {
    const char* settings;
    std::optional<int64_t> limit;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", 5, R"({"index":{"mapping":{"total_fields":{"limit":"5"}}}})"},
      {R"(null)", 5, R"({"index":{"mapping":{"total_fields":{"limit":"5"}}}})"},
      // Other members stay where they were, the nested objects on the way too.
      {R"({"index":{"number_of_shards":1,"mapping":{"depth":{"limit":3},"total_fields":{"limit":2}}}})",
       7,
       R"({"index":{"number_of_shards":1,"mapping":{"depth":{"limit":3},"total_fields":{"limit":"7"}}}})"},
      // Every older spelling gives way: flat at the top, flat in "index", mixed, and without
      // the "index." prefix; objects left empty go with them.
      {R"({"index.mapping.total_fields.limit":2,"refresh_interval":"1s"})", 9,
       R"({"refresh_interval":"1s","index":{"mapping":{"total_fields":{"limit":"9"}}}})"},
      {R"({"index":{"mapping.total_fields.limit":"2","mapping.total_fields":{"limit":3},"a":1}})",
       9, R"({"index":{"a":1,"mapping":{"total_fields":{"limit":"9"}}}})"},
      {R"({"mapping":{"total_fields":{"limit":4}},"b":2})", 9,
       R"({"b":2,"index":{"mapping":{"total_fields":{"limit":"9"}}}})"},
      {R"({"index":5})", 8, R"({"index":{"mapping":{"total_fields":{"limit":"8"}}}})"},
      // Nothing removes the value, wherever it was.
      {R"({"index":{"mapping":{"total_fields":{"limit":"5"}},"a":1}})", std::nullopt,
       R"({"index":{"a":1}})"},
      {R"({"index.mapping.total_fields.limit":5,"index":{"a":1}})", std::nullopt,
       R"({"index":{"a":1}})"},
      {R"({"index":{"a":1}})", std::nullopt, R"({"index":{"a":1}})"},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource mr;
    auto before = json::parse(mr, c.settings);
    ASSERT_TRUE(before) << c.settings;
    const json::Value out = settingsWithTotalFields(mr, *before, c.limit);
    EXPECT_EQ(*json::stringify(mr, out), c.want) << c.settings;
    // What the index reads back is the value given (or the default without one).
    EXPECT_EQ(index::mapping::totalFieldsSetting(out), c.limit) << c.settings;
    // The snapshot that still holds the old tree keeps reading it unchanged.
    EXPECT_EQ(*json::stringify(mr, *before), *json::stringify(mr, *json::parse(mr, c.settings)))
        << c.settings;
  }
}

}  // namespace
}  // namespace kvl::engine::local
