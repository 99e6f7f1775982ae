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
  int32_t knn_ef_default = 600;
  // Clauses a filter may hold ("search.max-clauses"; 0: no limit).
  uint64_t max_clauses = search::executor::Limits{}.max_clauses;
};

// Answers one request of the listener exactly once through `rsp`.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);

}  // namespace kvl::server::qdrant
