// The inside of the MCP endpoint: the JSON-RPC envelopes, the tool catalog and the tools. Each
// tool builds one REST request (method, target, body) and answers the REST answer as its text.
//
// Arguments never change which route a tool reaches: index names and document ids are
// percent-encoded as one path segment, and every body is built with the JSON writer.
//
// Thread-safety: stateless; every text lives in the request arena. Functions that build JSON may
// throw std::bad_alloc when the arena runs out; `dispatch` answers that.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "api/jsonutil.h"
#include "server/http.h"
#include "server/mcp/router.h"

namespace kvl::server::mcp {

namespace json = kvl::api::jsonutil;

// The captured answer of one internal request; status 0 when nothing was answered.
struct ToolResult {
  std::string_view body{};
  uint16_t status = 0;
  // What of a multi-item request was not done although the request as a whole succeeded (the
  // items of a bulk that failed, named); empty when everything was.
  std::string_view failed{};
};

// One internal REST request.
struct InternalCall {
  std::string_view method;
  std::string_view target;  // path, with a query where needed
  std::string_view body{};
};

// Runs `call` through the whole REST entry with the caller's key (none for an admin caller) and
// captures its answer in the arena.
[[nodiscard]] ToolResult callInternal(routes::Ctx& rctx, std::pmr::memory_resource& arena,
                                      const security::ApiKey* key, const InternalCall& call);

// {"error":"missing or invalid required argument: NAME"} with status 400.
[[nodiscard]] ToolResult argErr(std::pmr::memory_resource& arena, std::string_view name);

// Appends `s` to `out` as one path segment: every byte but A-Z, a-z, 0-9 and "-._~,*" as %XX.
void appendSegment(std::pmr::string& out, std::string_view s);

// The stored tool catalog, a JSON array parsed anew for every listing.
[[nodiscard]] std::string_view catalogText();

// 200 {"jsonrpc":"2.0","id":ID,"result":RESULT}.
void replyResult(std::pmr::memory_resource& arena, http::Responder rsp, json::Value id,
                 json::Value result);
// 200 {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":MESSAGE}}.
void rpcError(std::pmr::memory_resource& arena, http::Responder rsp, json::Value id, int32_t code,
              std::string_view message);

// The answer when even an error envelope cannot be built: needs no memory.
inline constexpr std::string_view kOutOfMemoryAnswer =
    R"J({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"out of memory"}})J";

// The result of "initialize": the client's protocol version echoed when it sends one.
[[nodiscard]] json::Value initializeResult(std::pmr::memory_resource& arena, json::Value params);

// The failed items of a bulk answer (`body`, one item per entry of the request, in order), one
// line each: "documents[I] (id ID): TYPE: REASON", after a line counting them; empty when none
// failed or the answer is not a bulk answer.
[[nodiscard]] std::string_view bulkFailures(std::pmr::memory_resource& arena,
                                            std::string_view body);

// Runs one "tools/call" and answers it: argument errors, unknown tools, REST failures and tools
// that did only part of what they were asked become results with "isError" true (the last with
// a second text naming what failed); only a malformed call is a JSON-RPC error.
void toolsCall(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
               http::Responder rsp, json::Value id, json::Value params);

}  // namespace kvl::server::mcp
