// The answers of searches that end without one: the search executor's error values turned
// into the error bodies and statuses clients of the REST API expect. This is the one place
// where a search error gets an HTTP shape; every caller of the executor that answers over
// HTTP goes through it.
//
// Thread-safety: pure functions over the caller's arena.
// Ownership: bodies live in the arena passed in; the texts of the error are copied into it,
// so the error may go before the body.
#pragma once

#include <expected>
#include <memory_resource>

#include "api/error_mapper.h"
#include "search/executor.h"
#include "server/http.h"

namespace kvl::server::routes {

// The error body and status of `e`. Err::OutOfMemory when `e` is itself out of memory (each
// caller answers that its own way) or when the arena runs out while building.
[[nodiscard]] std::expected<api::error_mapper::ApiError, api::error_mapper::Err> searchError(
    std::pmr::memory_resource& arena, const search::executor::Error& e);

// Sends the answer of `e`: its error body, or the out-of-memory answer.
void sendSearchError(std::pmr::memory_resource& arena, http::Responder rsp,
                     const search::executor::Error& e);

}  // namespace kvl::server::routes
