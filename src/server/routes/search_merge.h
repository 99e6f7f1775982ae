// The merge of per-index search answers into one, shared by the cross-index search and by
// multi-search lines that name several indexes.
//
// Thread-safety: a Merged belongs to one request on one thread. Ownership: hits and
// aggregation results are handles into the request arena.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "search/executor.h"
#include "server/routes.h"

namespace kvl::server::routes {

// What the per-index answers add up to.
struct Merged {
  explicit Merged(std::pmr::memory_resource& mr);
  int64_t took = 0;
  int64_t total = 0;
  bool gte = false;
  int64_t count = 0;  // count and delete by query
  std::pmr::vector<json::Value> hits;
  std::pmr::vector<json::Value> aggs;
};

// Adds one index's answer body of the given kind.
void accumulate(Merged& m, SearchKind kind, const json::Value& body);

// The merged search answer {"took","timed_out","_shards","hits","aggregations"?}: hits by
// descending score (unscored last, ties in index order), cut to [from, from + size). An
// exhausted arena throws std::bad_alloc.
[[nodiscard]] json::Value searchAnswer(std::pmr::memory_resource& arena, Merged& m, int64_t from,
                                       int64_t size);

// A non-negative paging value (negative as 0): `given` (from the query string) when set and the
// body is an object or absent, else the body's integer member, else the default.
[[nodiscard]] int64_t pagingValue(const std::optional<json::Value>& body, std::string_view key,
                                  int64_t dflt, std::optional<int64_t> given = std::nullopt);

// Appends the pieces of a comma list of index names, trimmed of spaces, empty pieces skipped.
// Patterns are not expanded: "logs-*" is a name like any other.
void splitIndexList(std::string_view text, std::pmr::vector<std::string_view>& out);

// The distinct indexes `names` stand for (aliases resolved, each index once, in the order
// first named), so that naming an index twice, also through an alias, neither repeats its hits
// nor adds its counts twice. On a name that is neither an index nor an alias of one: that
// name.
[[nodiscard]] std::expected<std::pmr::vector<std::string_view>, std::string_view> distinctIndexes(
    engine::local::Engine& eng, std::pmr::memory_resource& arena,
    std::span<const std::string_view> names);

// The search options of a cross-index operation: no trace, no scroll.
[[nodiscard]] search::executor::SearchOpts crossIndexOpts(const Ctx& ctx, const http::Request& req);

}  // namespace kvl::server::routes
