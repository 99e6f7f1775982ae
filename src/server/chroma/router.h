// server::chroma — the Chroma REST API (v2) over the engine's indexes: collections, record writes,
// where filters, get, delete and query.
//
// Thread-safety: one Ctx per running listener, shared by its connection threads;
// meta_mu guards the metadata map.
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

namespace kvl::server::chroma {

// Built afresh by the dialect launcher at every start of the listener.
struct Ctx {
  engine::local::Engine* engine = nullptr;
  std::mutex meta_mu;  // guards metadata
  // Collection name -> the collection's stored metadata text; lives only as long as the listener.
  std::unordered_map<std::string, std::string> metadata;
  std::pmr::memory_resource* gpa = nullptr;
  int32_t knn_ef_default = 600;
  // Clauses a filter may hold ("search.max-clauses"; 0: no limit).
  uint64_t max_clauses = search::executor::Limits{}.max_clauses;
};

// Answers one request of the listener exactly once through `rsp`.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);

}  // namespace kvl::server::chroma
