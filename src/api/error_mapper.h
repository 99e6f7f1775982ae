// Error answers in the shape clients of the main REST API expect.
//
// `make` builds the standard body
//   {"error":{"root_cause":[{"type":..,"reason":..[,index fields]}],"type":..,"reason":..
//    [,index fields]},"status":N}
// where the index fields are "index", "index_uuid" ("_na_"), "resource.type"
// ("index_or_alias") and "resource.id" (keys with a dot in them, not nested objects).
// The named builders fix the status and type of the common errors and format their
// reasons; `noHandler` alone gives the flat body {"error":text,"status":400}.
//
// Thread-safety: pure functions over the caller's arena.
// Ownership: the body lives in the arena passed in. Texts given to `make` (type, reason,
// index name) are referred to, not copied, and must outlive the body; reasons that the
// builders format are new texts in the arena. Every builder fails only with
// Err::OutOfMemory, and then returns nothing partial.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "api/jsonutil.h"

namespace kvl::api::error_mapper {

using Err = jsonutil::Err;

struct ApiError {
  jsonutil::Value body;      // the whole answer body
  std::uint16_t status = 0;  // the HTTP status; equals body's "status"

  // Compact JSON text of `body`, allocated from `mr`.
  [[nodiscard]] std::expected<std::string_view, Err> stringify(std::pmr::memory_resource& mr) const;
};

struct Fields {
  std::uint16_t status = 500;
  std::string_view type = {};
  std::string_view reason = {};
  std::optional<std::string_view> index = {};  // adds the four index fields when set
};

[[nodiscard]] std::expected<ApiError, Err> make(std::pmr::memory_resource& mr, const Fields& f);

// 400 "parsing_exception" with the given reason.
[[nodiscard]] std::expected<ApiError, Err> parsingException(std::pmr::memory_resource& mr,
                                                            std::string_view reason);
// 400 "illegal_argument_exception" with the given reason.
[[nodiscard]] std::expected<ApiError, Err> illegalArgument(std::pmr::memory_resource& mr,
                                                           std::string_view reason);
// 400 "mapper_parsing_exception" with the given reason.
[[nodiscard]] std::expected<ApiError, Err> mapperParsing(std::pmr::memory_resource& mr,
                                                         std::string_view reason);
// 400 "resource_already_exists_exception", "index [<name>] already exists", index fields.
[[nodiscard]] std::expected<ApiError, Err> resourceAlreadyExists(std::pmr::memory_resource& mr,
                                                                 std::string_view index);
// 404 "index_not_found_exception", "no such index [<name>]", index fields.
[[nodiscard]] std::expected<ApiError, Err> indexNotFound(std::pmr::memory_resource& mr,
                                                         std::string_view index);

// 403 "cluster_block_exception": the index's settings block document writes
// ("index [NAME] blocked by: [FORBIDDEN/8/index write (api)];").
[[nodiscard]] std::expected<ApiError, Err> writeBlocked(std::pmr::memory_resource& mr,
                                                        std::string_view index);
// 503 "unavailable_shards_exception" with the given reason (why the index cannot answer),
// index fields when an index is given.
[[nodiscard]] std::expected<ApiError, Err> indexUnavailable(std::pmr::memory_resource& mr,
                                                            std::optional<std::string_view> index,
                                                            std::string_view reason);

struct DocRef {
  std::string_view index;
  std::string_view id;
};
// 404 "document_missing_exception", "[<id>]: document missing", index fields.
[[nodiscard]] std::expected<ApiError, Err> documentMissing(std::pmr::memory_resource& mr,
                                                           const DocRef& doc);

struct Conflict {
  std::string_view reason = {};
  std::string_view index;
};
// 409 "version_conflict_engine_exception" with the given reason, index fields.
[[nodiscard]] std::expected<ApiError, Err> versionConflict(std::pmr::memory_resource& mr,
                                                           const Conflict& c);

// "korva_nel_engine_exception", reason "engine error: <text>" ("engine error" for an empty
// text); status 503 when isTransient(text), else 500.
[[nodiscard]] std::expected<ApiError, Err> engineError(std::pmr::memory_resource& mr,
                                                       std::string_view engine_text);

// 501 "korvanel_not_implemented", "<feature> is not implemented by Korvanel Index Server".
[[nodiscard]] std::expected<ApiError, Err> notImplemented(std::pmr::memory_resource& mr,
                                                          std::string_view feature);

// The reason every port gives a search its deadline stopped.
inline constexpr std::string_view kTimeoutReason =
    "request exceeded search.request-timeout-s while scanning";
// 504 "timeout_exception", kTimeoutReason.
[[nodiscard]] std::expected<ApiError, Err> timeout(std::pmr::memory_resource& mr);

// 400 "too_many_buckets_exception": aggregations that would create more than `limit` buckets.
[[nodiscard]] std::expected<ApiError, Err> tooManyBuckets(std::pmr::memory_resource& mr,
                                                          std::int64_t limit);

// 404 "search_context_missing_exception" of a scroll cursor that is unknown or has expired.
[[nodiscard]] std::expected<ApiError, Err> searchContextMissing(std::pmr::memory_resource& mr);

// 429 "too_many_scroll_contexts_exception": no room for another scroll cursor.
[[nodiscard]] std::expected<ApiError, Err> tooManyScrollContexts(std::pmr::memory_resource& mr);

struct Route {
  std::string_view path;
  std::string_view method;
};
// Flat 400 body {"error":"no handler found for uri [<path>] and method [<method>]",
// "status":400} for a request that matches no route.
[[nodiscard]] std::expected<ApiError, Err> noHandler(std::pmr::memory_resource& mr, const Route& r);

// Whether a vector-store error text names a condition that passes by itself (case-
// sensitive substrings "maintenance operation", "retry later", "create_iterator is not
// allowed", "fetch table failed"), so the client should retry (503).
[[nodiscard]] bool isTransient(std::string_view engine_text) noexcept;

}  // namespace kvl::api::error_mapper
