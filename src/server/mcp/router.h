// server::mcp — the MCP tool endpoint: JSON-RPC 2.0 posted over HTTP to "/mcp" (also "/mcp/" and
// "/"), answered with plain JSON. No sessions and no server-sent events: every POST carries one
// message and gets one answer. Each tool runs as one internal request to the REST API carrying
// the caller's key, so a scoped key can do here exactly what it can do on the main port.
//
// Thread-safety: one Ctx per running listener, shared by its connection threads; it is only
// read. Everything a request builds lives in its arena.
#pragma once

#include <cstdint>
#include <memory_resource>

#include "server/dialects/registry.h"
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
  routes::Ctx* routes_ctx = nullptr;  // the REST API every tool call goes through
  int32_t knn_ef_default = 600;
};

// Answers one request of the listener exactly once through `rsp`. A request whose Origin names
// a host other than this machine's loopback names is refused 403 before anything runs, so a web
// page cannot drive the tools through a browser on this machine.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp);

// The dialect's row. Its tools answer in JSON-RPC; a refusal from outside the router gets the
// plain {"error": text, "status": status}.
extern const dialects::Row kRow;

}  // namespace kvl::server::mcp
