// server::qdrant — the Qdrant REST API over the engine's indexes: collections, points, vector
// search and filters.
//
// Thread-safety: one Ctx per running listener, shared by its connection threads;
// it is only read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <string>
#include <unordered_map>

#include "search/executor/limits.h"
#include "server/dialects/registry.h"
#include "server/http.h"

namespace kvl::engine::local {
class Engine;
}
namespace kvl::server::routes {
struct Ctx;
}

namespace kvl::server::qdrant {

// Built afresh by the dialect launcher at every start of the listener.
struct Ctx {
  engine::local::Engine* engine = nullptr;
  // The limits and time-out the main port's searches run under ("knn.ef-search",
  // "scan.topk-cap", "search.request-timeout-s", ...).
  search::executor::Limits limits{};
  uint64_t request_timeout_s = 0;
};

// Answers one request of the listener exactly once through `rsp`.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);

// The dialect's row: {"result": R, "status": "ok", "time": 0} around results,
// {"status": {"error": text}, "time": 0} for failures.
extern const dialects::Row kRow;

}  // namespace kvl::server::qdrant
