// server::mcp — the MCP tool endpoint: JSON-RPC over HTTP whose tools run as internal REST requests
// carrying the caller's key.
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

#include "server/http.h"

namespace kvl::engine::local {
class Engine;
}
namespace kvl::server::routes {
struct Ctx;
}

namespace kvl::server::mcp {

// Built afresh by the dialect launcher at every start of the listener.
struct Ctx {
  engine::local::Engine* engine = nullptr;
  routes::Ctx* routes_ctx = nullptr;
  int32_t knn_ef_default = 600;
};

// Answers one request of the listener exactly once through `rsp`.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);

}  // namespace kvl::server::mcp
