// The scan path: collection of every matching document, ordering, paging and the answer of
// searches the fast path cannot serve. Placeholder until the collectors land: every entry
// answers 501 so callers can already be wired and tested.
#include "search/executor.h"

namespace kvl::search::executor {
namespace {
std::expected<api::error_mapper::ApiError, Err> pending(std::pmr::memory_resource& mr) {
  auto e = api::error_mapper::notImplemented(mr, "this search shape");
  if (!e) return std::unexpected(Err::OutOfMemory);
  return *e;
}
}  // namespace

std::expected<CollectOutcome, Err> collectMatches(engine::local::IndexState&,
                                                  std::pmr::memory_resource& mr,
                                                  const filter::Ctx&, const planner::Plan&,
                                                  const dsl::Query*, const dsl::Query*,
                                                  std::span<const SortSpec>, aggs::AggSet*,
                                                  const SearchOpts&) {
  auto e = pending(mr);
  if (!e) return std::unexpected(e.error());
  return CollectOutcome{*e};
}

std::expected<Outcome, Err> runScanPath(engine::local::IndexState&, std::pmr::memory_resource& mr,
                                        const filter::Ctx&, const planner::Plan&,
                                        const dsl::Query*, const dsl::Query*, std::string_view,
                                        std::span<const SortSpec>, aggs::AggSet*,
                                        const std::optional<json::Value>&, SearchOpts,
                                        const PageParams&) {
  auto e = pending(mr);
  if (!e) return std::unexpected(e.error());
  return fromApiError(*e);
}

bool keyLessThan(std::span<const SortSpec>, std::span<const SortKey>, std::span<const SortKey>,
                 std::size_t ord_a, std::size_t ord_b, double, double) noexcept {
  return ord_a < ord_b;
}

SortKey keyOf(std::pmr::memory_resource&, const json::Value&) { return {}; }

}  // namespace kvl::search::executor
