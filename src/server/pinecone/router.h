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
  int32_t knn_ef_default = 600;
  // Clauses a filter may hold ("search.max-clauses"; 0: no limit).
  uint64_t max_clauses = search::executor::Limits{}.max_clauses;
};

// Answers one request of the listener exactly once through `rsp`.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);

}  // namespace kvl::server::pinecone
