// The HTTP and JSON-RPC levels of the MCP endpoint: which requests are messages, and which
// method a message asks for.
#include "server/mcp/router.h"

#include <memory>
#include <new>
#include <string_view>

#include "server/mcp/tools.h"
#include "server/routes.h"

namespace kvl::server::mcp {

namespace {

using routes::add;

constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";

// The HTTP-level refusals; the GET hint tells a browser or a probe what the port is for.
constexpr std::string_view kGetHint = "{\"error\":\"MCP endpoint \u2014 POST JSON-RPC to /mcp\"}";
constexpr std::string_view kPostRequired = R"({"error":"POST required"})";
constexpr std::string_view kUnknownPath = R"({"error":"unknown MCP path; POST to /mcp"})";
constexpr std::string_view kOriginRefused = R"({"error":"origin not allowed"})";
constexpr std::string_view kInitializeFailed =
    R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"internal error"}})J";

void handle(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
            http::Responder rsp) {
  const std::optional<json::Value> msg = json::parse(arena, req.body);
  if (!msg)
    return rpcError(arena, rsp, json::null(), -32700,
                    json::notParsedReason(req.body, "parse error"));
  const std::optional<std::string_view> method = json::getStr(*msg, "method");
  if (!method) return rpcError(arena, rsp, json::null(), -32600, "invalid request: missing method");
  const std::optional<json::Value> given = json::get(*msg, "params");
  const json::Value params = given ? *given : json::obj(arena);

  // A notification wants no answer, whatever it says; the client only needs to know it arrived.
  const std::optional<json::Value> id = json::get(*msg, "id");
  if (!id) return rsp.raw(202, http::kJsonContentType, {});

  if (*method == "initialize") {
    try {
      return replyResult(arena, rsp, *id, initializeResult(arena, params));
    } catch (const std::bad_alloc&) {
      // The initialize answer has its own fixed JSON-RPC error.
      return rsp.json(200, kInitializeFailed);
    }
  }
  if (*method == "ping") return replyResult(arena, rsp, *id, json::obj(arena));
  if (*method == "tools/list") {
    const std::optional<json::Value> catalog = json::parse(arena, catalogText());
    if (!catalog) return rpcError(arena, rsp, *id, -32603, "tool catalog error");
    json::Value result = json::obj(arena);
    add(result, "tools", *catalog);
    return replyResult(arena, rsp, *id, result);
  }
  if (*method == "tools/call") return toolsCall(ctx, arena, req, rsp, *id, params);
  rpcError(arena, rsp, *id, -32601, "method not found");
}

}  // namespace

json::Value initializeResult(std::pmr::memory_resource& arena, json::Value params) {
  const std::optional<std::string_view> asked = json::getStr(params, "protocolVersion");
  json::Value caps = json::obj(arena);
  add(caps, "tools", json::obj(arena));
  json::Value info = json::obj(arena);
  add(info, "name", json::str("Korvanel Index Server"));
  add(info, "version", json::str("1.3.1"));
  json::Value result = json::obj(arena);
  add(result, "protocolVersion", json::str(asked.value_or(kDefaultProtocolVersion)));
  add(result, "capabilities", caps);
  add(result, "serverInfo", info);
  add(result, "instructions",
      json::str("Tools drive an OpenSearch-compatible search + vector engine. Use search with a "
                "full query DSL, or hybrid_search for BM25+vector fusion. Writes refresh by "
                "default so reads see them immediately."));
  return result;
}

namespace {

// A refusal the handler answers for this port (a refused key, a request over its memory
// budget), as a JSON-RPC error without a request id.
// -32001 is the server-defined code for a refused key; a refusal for memory (429) and a server
// fault are the standard internal error, the rest the standard invalid request.
json::Value rpcErrorBody(std::pmr::memory_resource& arena, uint16_t status,
                         std::string_view message, std::string_view /*cls*/) {
  const int64_t code = status == 401 || status == 403   ? -32001
                       : status >= 500 || status == 429 ? -32603
                                                        : -32600;
  json::Value err = json::obj(arena);
  add(err, "code", json::int_(code));
  add(err, "message", json::str(message));
  json::Value o = json::obj(arena);
  add(o, "jsonrpc", json::str("2.0"));
  add(o, "id", json::null());
  add(o, "error", err);
  return o;
}

constinit const dialects::Shape kShape{
    .wrap = nullptr, .error = &rpcErrorBody, .out_of_memory = kOutOfMemoryAnswer};

dialects::OwnedCtx makeCtx(const dialects::Launcher::Config& cfg) {
  auto c = std::make_unique<Ctx>();
  c->engine = cfg.engine;
  c->routes_ctx = cfg.routes_ctx;
  c->knn_ef_default = cfg.search_limits.knn_ef_default;
  return dialects::own(std::move(c));
}

}  // namespace

// Its tools run through the REST router, which gates writes itself.
constinit const dialects::Row kRow{.kind = dialects::Kind::mcp,
                                   .name = "mcp",
                                   .port_setting = &config::Settings::mcp_port,
                                   .key_header = "Authorization",
                                   .make = &makeCtx,
                                   .dispatch = &dialects::dispatchAs<Ctx, &dispatch>,
                                   .shape = &kShape,
                                   .gated = false};

void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp) {
  // A browser sends Origin; a page of another site must not reach the tools through a browser
  // that runs on a machine which can reach this port. Clients outside browsers send none.
  if (req.origin && http::Handler::foreignOrigin(req.origin, std::nullopt))
    return rsp.raw(403, http::kJsonContentType, kOriginRefused);
  if (req.method == "GET") return rsp.raw(405, http::kJsonContentType, kGetHint);
  if (req.method != "POST") return rsp.raw(405, http::kJsonContentType, kPostRequired);
  const std::string_view path = req.path();
  if (path != "/mcp" && path != "/mcp/" && path != "/")
    return rsp.raw(404, http::kJsonContentType, kUnknownPath);

  // Running out of memory after the answer went out must not answer twice.
  http::SentTracker tr{.inner = rsp};
  try {
    handle(ctx, arena, req, tr.responder());
  } catch (const std::bad_alloc&) {
    if (tr.sent) return;
    if (!req.overBudget()) return rsp.json(200, kOutOfMemoryAnswer);
    // Over the memory budget the handler answers this failure as the budget's 429, like every
    // request of every port, in the error shape above.
    rsp.json(500, kOutOfMemoryAnswer);
  }
}

}  // namespace kvl::server::mcp
