#include "server/routes/agg_merge.h"

namespace kvl::server::routes {

bool aggsContainUnmergeableMetric(const json::Value& aggs) noexcept {
  (void)aggs;
  return false;
}

std::expected<json::Value, Err> mergeAggregations(std::pmr::memory_resource& arena,
                                                  std::span<const json::Value> results) {
  (void)arena;
  return results.empty() ? json::null() : results.front();
}

std::expected<json::Value, Err> mergeDocCountViews(std::pmr::memory_resource& arena,
                                                   std::span<const json::Value> views) {
  (void)arena;
  return views.empty() ? json::null() : views.front();
}

}  // namespace kvl::server::routes
