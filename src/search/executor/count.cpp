// Count and delete by query on one index. Placeholder until the strategies land: both
// entries answer 501 so the endpoints can already be wired.
#include "search/executor.h"

namespace kvl::search::executor {
namespace {
std::expected<Outcome, Err> pending(std::pmr::memory_resource& mr, std::string_view what) {
  auto e = api::error_mapper::notImplemented(mr, what);
  if (!e) return std::unexpected(Err::OutOfMemory);
  return fromApiError(*e);
}
}  // namespace

std::expected<Outcome, Err> runCount(engine::local::Engine&, std::pmr::memory_resource& mr,
                                     std::string_view, const std::optional<json::Value>&,
                                     std::int32_t, bool) {
  return pending(mr, "_count");
}

std::expected<Outcome, Err> runDeleteByQuery(engine::local::Engine&,
                                             std::pmr::memory_resource& mr, std::string_view,
                                             const std::optional<json::Value>&) {
  return pending(mr, "_delete_by_query");
}

}  // namespace kvl::search::executor
