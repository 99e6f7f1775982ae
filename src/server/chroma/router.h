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
#include "server/dialects/registry.h"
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
  // The limits and time-out the main port's searches run under ("knn.ef-search",
  // "scan.topk-cap", "search.request-timeout-s", ...).
  search::executor::Limits limits;
  uint64_t request_timeout_s = 0;
};

// Answers one request of the listener exactly once through `rsp`.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);

// The dialect's row: results as they are, failures as {"error": class, "message": text}, the
// class "InternalError" for a server error and "InvalidArgumentError" otherwise unless the
// route names one.
extern const dialects::Row kRow;

}  // namespace kvl::server::chroma
