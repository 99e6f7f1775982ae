// server::pinecone — the Pinecone data-plane API over one engine index: upsert, query, fetch,
// update, delete, list and statistics, with namespaces.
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

namespace kvl::server::pinecone {

// Built afresh by the dialect launcher at every start of the listener.
struct Ctx {
  engine::local::Engine* engine = nullptr;
  std::string index_name = "pinecone";  // the one index this listener serves
  std::string metric = "cosine";        // its metric when the listener creates it
  // The limits and time-out the main port's searches run under ("knn.ef-search",
  // "scan.topk-cap", "search.request-timeout-s", ...).
  search::executor::Limits limits;
  uint64_t request_timeout_s = 0;
};

// Answers one request of the listener exactly once through `rsp`.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);

// The dialect's row: results as they are, failures as {"code": status, "message": text}.
extern const dialects::Row kRow;

}  // namespace kvl::server::pinecone
