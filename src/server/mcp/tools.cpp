// The MCP tools: the catalog, argument checks, and the one REST request each tool makes.
#include <array>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "server/mcp/tools.h"
#include "server/routes.h"

namespace kvl::server::mcp {

namespace {

using routes::add;

// The catalog as clients see it from "tools/list": names, descriptions and input schemas.
constexpr std::string_view kCatalog = R"J([
{"name":"list_indices","description":"List all indices with document counts and sizes.","inputSchema":{"type":"object","properties":{}}},
{"name":"cluster_health","description":"Cluster health: status, node count, active shards.","inputSchema":{"type":"object","properties":{}}},
{"name":"server_stats","description":"Server stats: uptime, RSS, disk, index/doc counts, enabled dialects, inference endpoint.","inputSchema":{"type":"object","properties":{}}},
{"name":"get_mapping","description":"Get the field mapping for an index.","inputSchema":{"type":"object","properties":{"index":{"type":"string"}},"required":["index"]}},
{"name":"create_index","description":"Create an index. Optionally supply OpenSearch mappings and settings objects. Declare knn_vector fields (with an optional embed block for inline embedding) here.","inputSchema":{"type":"object","properties":{"index":{"type":"string"},"mappings":{"type":"object"},"settings":{"type":"object"}},"required":["index"]}},
{"name":"delete_index","description":"Delete an index and all its documents.","inputSchema":{"type":"object","properties":{"index":{"type":"string"}},"required":["index"]}},
{"name":"index_document","description":"Index (create/replace) one document. If id is omitted a random id is assigned. Refreshes by default so reads see it.","inputSchema":{"type":"object","properties":{"index":{"type":"string"},"id":{"type":"string"},"document":{"type":"object"},"refresh":{"type":"boolean","default":true}},"required":["index","document"]}},
{"name":"bulk_index","description":"Index many documents in one call. documents is an array of {id?, doc} entries. Refreshes by default.","inputSchema":{"type":"object","properties":{"index":{"type":"string"},"documents":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string"},"doc":{"type":"object"}},"required":["doc"]}},"refresh":{"type":"boolean","default":true}},"required":["index","documents"]}},
{"name":"get_document","description":"Fetch one document by id.","inputSchema":{"type":"object","properties":{"index":{"type":"string"},"id":{"type":"string"}},"required":["index","id"]}},
{"name":"delete_document","description":"Delete one document by id. Refreshes by default.","inputSchema":{"type":"object","properties":{"index":{"type":"string"},"id":{"type":"string"},"refresh":{"type":"boolean","default":true}},"required":["index","id"]}},
{"name":"search","description":"Search an index. Pass a full OpenSearch request as body, or the convenience fields query/size/from/sort/aggs/_source. Supports match, term, bool, range, knn, neural, hybrid, aggregations.","inputSchema":{"type":"object","properties":{"index":{"type":"string"},"body":{"type":"object"},"query":{"type":"object"},"size":{"type":"integer"},"from":{"type":"integer"},"sort":{"type":"array"},"aggs":{"type":"object"},"_source":{}},"required":["index"]}},
{"name":"count","description":"Count documents in an index, optionally matching a query.","inputSchema":{"type":"object","properties":{"index":{"type":"string"},"query":{"type":"object"}},"required":["index"]}},
{"name":"hybrid_search","description":"Hybrid BM25 + vector search fused with RRF, in one call. text is matched against text_field (BM25) and embedded server-side for a neural query against vector_field (a knn_vector with an embed mapping).","inputSchema":{"type":"object","properties":{"index":{"type":"string"},"text":{"type":"string"},"text_field":{"type":"string"},"vector_field":{"type":"string"},"k":{"type":"integer","default":10},"size":{"type":"integer","default":10}},"required":["index","text","text_field","vector_field"]}}
])J";

// What one tool call works with.
struct Call {
  // Each tools/call builds one Call and hands it by const reference to the chosen tool. Only
  // `ctx.routes_ctx` is read, to reach the REST router, and `req` is used for its key and body
  // size.
  Ctx& ctx;
  std::pmr::memory_resource& arena;
  const http::Request& req;
  // The call's "arguments", or an empty object when the call has none; it is not checked to be an
  // object.
  json::Value args;
};

// Callers build a local pmr string and return this view, so the view must point at text the arena
// holds, not at `s`, which dies when the caller returns.
std::string_view keep(std::pmr::memory_resource& arena, const std::pmr::string& s) {
  return json::copyText(arena, s);
}

// JSON text of a value built or received here; throws std::bad_alloc like the builders do.
std::string_view text(std::pmr::memory_resource& arena, const json::Value& v) {
  // A failed stringify becomes std::bad_alloc, so every tool's out-of-memory path ends in the same
  // catch in toolsCall.
  auto t = json::stringify(arena, v);
  if (!t) throw std::bad_alloc();
  return *t;
}

// An index argument may not reach past its own path segment, nor name a route of its own:
// names beginning "_" are the REST API's endpoints ("_snapshot", "_cluster", ...).
std::optional<std::string_view> indexArg(const json::Value& args) {
  // Missing, empty or "_"-leading names yield nullopt, and the tool answers argErr("index").
  // "logs" passes, while "_cluster" is refused. An empty name would make "/" + "" + "/_mapping"
  // into "//_mapping". A name with a slash still stays one segment, because indexPath encodes it.
  const std::optional<std::string_view> index = json::getStr(args, "index");
  if (!index || index->empty() || index->front() == '_') return std::nullopt;
  return index;
}

// A document id is one non-empty path segment: an empty one would drop out of the path and turn
// the request into another route.
std::optional<std::string_view> idArg(const json::Value& args) {
  // Unlike indexArg, a leading "_" is allowed, since the id follows "/_doc/" and cannot name a
  // route.
  const std::optional<std::string_view> id = json::getStr(args, "id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

// "/" INDEX, then the route's own words as given, then "/" ID when there is an id; INDEX and ID
// each stay one encoded segment.
std::string_view indexPath(std::pmr::memory_resource& arena, std::string_view index,
                           std::string_view rest = {}, std::optional<std::string_view> id = {}) {
  // Example: index "my logs", rest "/_doc", id "a/b" gives "/my%20logs/_doc/a%2Fb". `rest` is
  // appended unencoded, so it must always be a literal written by the tool, never an argument.
  std::pmr::string p(&arena);
  p.push_back('/');
  appendSegment(p, index);
  p.append(rest);
  if (id) {
    p.push_back('/');
    appendSegment(p, *id);
  }
  return keep(arena, p);
}

// Forwards the caller's key, so the REST router applies the same permissions it would on its own
// port.
ToolResult run(const Call& c, const InternalCall& call) {
  return callInternal(*c.ctx.routes_ctx, c.arena, c.req.key, call);
}

// After a write the index is refreshed so the caller's next read sees it, unless the caller
// asked for no refresh with a plain false. The refresh carries the same key; its answer does
// not change the write's.
void maybeRefresh(const Call& c, std::string_view index, const ToolResult& write) {
  // Status 0 means nothing answered, and 300 or above means the write did not succeed; neither is
  // followed by a refresh.
  if (write.status == 0 || write.status >= 300) return;
  const std::optional<json::Value> refresh = json::get(c.args, "refresh");
  // Only a JSON boolean false skips the refresh. A string "false" or a number 0 still refreshes.
  if (refresh && refresh->isBool() && !refresh->boolValue()) return;
  (void)run(c, {.method = "POST", .target = indexPath(c.arena, index, "/_refresh")});
}

// A GET with an empty body.
ToolResult toolGet(const Call& c, std::string_view target) {
  return run(c, {.method = "GET", .target = target});
}

// These three tools take no arguments and ignore any that are given.
ToolResult listIndices(const Call& c) {
  return toolGet(c, "/_cat/indices?format=json");
}
ToolResult clusterHealth(const Call& c) {
  return toolGet(c, "/_cluster/health");
}
ToolResult serverStats(const Call& c) {
  return toolGet(c, "/_console/stats");
}

ToolResult getMapping(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  // For example, index "logs" gives GET "/logs/_mapping".
  return toolGet(c, indexPath(c.arena, *index, "/_mapping"));
}

ToolResult createIndex(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  // Only the keys that are present are copied, as given, with no type check. With neither key, the
  // body is "{}". Every other argument is ignored.
  json::Value body = json::obj(c.arena);
  for (const std::string_view key : {"mappings", "settings"})
    if (const auto v = json::get(c.args, key)) add(body, key, *v);
  return run(c,
             {.method = "PUT", .target = indexPath(c.arena, *index), .body = text(c.arena, body)});
}

ToolResult deleteIndex(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  // No refresh follows a delete of a whole index.
  return run(c, {.method = "DELETE", .target = indexPath(c.arena, *index)});
}

ToolResult indexDocument(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  const auto doc = json::get(c.args, "document");
  if (!doc) return argErr(c.arena, "document");
  // Without a text id the server picks one; an empty text would drop out of the path.
  const auto id = json::getStr(c.args, "id");
  if (id && id->empty()) return argErr(c.arena, "id");
  // The document is serialized before the method is chosen, so both branches send the same text.
  // It is not checked to be an object.
  const std::string_view body = text(c.arena, *doc);
  // With an id this is a PUT to that id; without one it is a POST, and the server assigns the id.
  const ToolResult r =
      id ? run(c,
               {.method = "PUT", .target = indexPath(c.arena, *index, "/_doc", id), .body = body})
         : run(c, {.method = "POST", .target = indexPath(c.arena, *index, "/_doc"), .body = body});
  // The refresh reuses `index` and the call's own "refresh" argument, and the write's result is
  // returned unchanged.
  maybeRefresh(c, *index, r);
  return r;
}

ToolResult bulkIndex(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  const auto docs = json::get(c.args, "documents");
  if (!docs) return argErr(c.arena, "documents");
  // Every entry is checked before any line is written. For [{"doc":{}},{"id":"x"}] the answer is
  // argErr("documents[].doc"), and nothing is indexed.
  const json::Array* entries = docs->asArray();
  if (entries == nullptr) return argErr(c.arena, "documents (must be an array)");
  for (const json::Value& e : *entries)
    if (!json::get(e, "doc")) return argErr(c.arena, "documents[].doc");

  // The lines are about as long as the documents were in the request; reserving that much
  // up front keeps the growing text from leaving copies of itself behind in the arena.
  std::pmr::string body(&c.arena);
  // Example: a 900-byte request with 3 entries reserves 900 + 48 = 948 bytes. The extra 16 per
  // entry covers the action line.
  body.reserve(c.req.body.size() + 16 * entries->size());
  for (const json::Value& e : *entries) {
    json::Value meta = json::obj(c.arena);
    // An entry with id "a" writes {"index":{"_id":"a"}}; without a text id it writes {"index":{}},
    // and the server assigns one.
    if (const auto id = json::getStr(e, "id")) add(meta, "_id", json::str(*id));
    json::Value action = json::obj(c.arena);
    add(action, "index", meta);
    json::writeTo(body, action);
    body.push_back('\n');
    // The check above guarantees that every entry has a "doc", so the optional is always engaged
    // here.
    json::writeTo(body, *json::get(e, "doc"));
    body.push_back('\n');
  }
  ToolResult r =
      run(c, {.method = "POST", .target = indexPath(c.arena, *index, "/_bulk"), .body = body});
  // The refresh runs on any 2xx answer, even when some documents were refused.
  maybeRefresh(c, *index, r);
  // A bulk answers 200 also when some of its documents were refused: the call did not do all
  // it was asked, and says which documents it left out.
  if (r.status != 0 && r.status < 300) r.failed = bulkFailures(c.arena, r.body);
  return r;
}

ToolResult getDocument(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  const auto id = idArg(c.args);
  if (!id) return argErr(c.arena, "id");
  // GET "/INDEX/_doc/ID", with both parts encoded.
  return toolGet(c, indexPath(c.arena, *index, "/_doc", id));
}

ToolResult deleteDocument(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  const auto id = idArg(c.args);
  if (!id) return argErr(c.arena, "id");
  const ToolResult r =
      run(c, {.method = "DELETE", .target = indexPath(c.arena, *index, "/_doc", id)});
  // As with index_document, a successful delete refreshes unless "refresh" is false.
  maybeRefresh(c, *index, r);
  return r;
}

ToolResult search(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  // A full request body wins; the convenience fields are only read without one.
  std::string_view body;
  // A present "body" is sent whole, and any convenience fields beside it are dropped. Example:
  // {"index":"a","size":5} sends {"size":5}, and bare {"index":"a"} sends "{}".
  if (const auto full = json::get(c.args, "body")) {
    body = text(c.arena, *full);
  } else {
    json::Value b = json::obj(c.arena);
    for (const std::string_view key : {"query", "size", "from", "sort", "aggs", "_source"})
      if (const auto v = json::get(c.args, key)) add(b, key, *v);
    body = text(c.arena, b);
  }
  return run(c, {.method = "POST", .target = indexPath(c.arena, *index, "/_search"), .body = body});
}

ToolResult count(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  // Without "query" the body stays an empty view, so the count request carries no body at all
  // rather than "{}".
  std::string_view body;
  if (const auto q = json::get(c.args, "query")) {
    json::Value b = json::obj(c.arena);
    add(b, "query", *q);
    body = text(c.arena, b);
  }
  return run(c, {.method = "POST", .target = indexPath(c.arena, *index, "/_count"), .body = body});
}

ToolResult hybridSearch(const Call& c) {
  const auto index = indexArg(c.args);
  if (!index) return argErr(c.arena, "index");
  const auto txt = json::getStr(c.args, "text");
  if (!txt) return argErr(c.arena, "text");
  const auto text_field = json::getStr(c.args, "text_field");
  if (!text_field) return argErr(c.arena, "text_field");
  const auto vector_field = json::getStr(c.args, "vector_field");
  if (!vector_field) return argErr(c.arena, "vector_field");
  // A value that asI64 cannot read, or a missing one, falls back to 10, the catalog's default for
  // "k" and "size".
  const auto intOr10 = [&](std::string_view key) {
    const auto v = json::get(c.args, key);
    return v ? json::asI64(*v).value_or(10) : 10;
  };

  // With text "red shoes", text_field "title", vector_field "emb" and size 3, the body becomes
  // {"size":3,"query":{"hybrid":{"queries":[{"match":{"title":"red
  // shoes"}},{"neural":{"emb":{"query_text":"red shoes","k":10}}}]}}}.
  json::Value match_field = json::obj(c.arena);
  add(match_field, *text_field, json::str(*txt));
  json::Value match = json::obj(c.arena);
  add(match, "match", match_field);

  json::Value neural_params = json::obj(c.arena);
  add(neural_params, "query_text", json::str(*txt));
  add(neural_params, "k", json::int_(intOr10("k")));
  json::Value neural_field = json::obj(c.arena);
  add(neural_field, *vector_field, neural_params);
  json::Value neural = json::obj(c.arena);
  add(neural, "neural", neural_field);

  json::Value queries = json::arr(c.arena);
  // The match query is pushed before the neural one, so their order in "queries" is fixed.
  queries.arrayRef().push_back(match);
  queries.arrayRef().push_back(neural);
  json::Value hybrid = json::obj(c.arena);
  add(hybrid, "queries", queries);
  json::Value query = json::obj(c.arena);
  add(query, "hybrid", hybrid);
  json::Value body = json::obj(c.arena);
  add(body, "size", json::int_(intOr10("size")));
  add(body, "query", query);
  return run(c, {.method = "POST",
                 .target = indexPath(c.arena, *index, "/_search"),
                 .body = text(c.arena, body)});
}

// Pairs a catalog name with the function toolsCall runs for it.
struct Tool {
  std::string_view name;
  ToolResult (*run)(const Call&);
};

// tools/call matches names only against this table, and tools/list shows only kCatalog. The two
// lists carry the same 13 names, so a tool added to one must be added to the other.
constexpr std::array<Tool, 13> kTools{{
    {"list_indices", &listIndices},
    {"cluster_health", &clusterHealth},
    {"server_stats", &serverStats},
    {"get_mapping", &getMapping},
    {"create_index", &createIndex},
    {"delete_index", &deleteIndex},
    {"index_document", &indexDocument},
    {"bulk_index", &bulkIndex},
    {"get_document", &getDocument},
    {"delete_document", &deleteDocument},
    {"search", &search},
    {"count", &count},
    {"hybrid_search", &hybridSearch},
}};

// Status 404 makes toolsCall report the unknown name as a result with "isError" true, not as a
// JSON-RPC error.
ToolResult unknownTool(std::pmr::memory_resource& arena, std::string_view name) {
  std::pmr::string m("unknown tool: ", &arena);
  m.append(name);
  json::Value b = json::obj(arena);
  add(b, "error", json::str(keep(arena, m)));
  return {.body = text(arena, b), .status = 404};
}

}  // namespace

std::string_view catalogText() {
  return kCatalog;
}

std::string_view bulkFailures(std::pmr::memory_resource& arena, std::string_view body) {
  // An unparseable body, "errors" not true, or "items" not an array all give empty text without
  // scanning. An "errors" that is not a boolean counts as false.
  const auto parsed = json::parse(arena, body);
  if (!parsed) return {};
  const auto errors = json::get(*parsed, "errors");
  const auto items = json::get(*parsed, "items");
  if (!errors || !json::asBool(*errors).value_or(false) || !items || !items->isArray()) return {};
  std::pmr::string lines(&arena);
  size_t failed = 0;
  const json::Array& list = items->arrayRef();
  // `i` counts every item, including skipped ones, so "documents[I]" is the entry's position in
  // the request.
  for (size_t i = 0; i < list.size(); ++i) {
    // Each item is {ACTION: {"_id", "status", "error": {"type", "reason"}}}.
    const json::Object* item = list[i].asObject();
    // Only the first member is read; its key is the action, such as "index", and its value holds
    // the item's outcome.
    if (item == nullptr || item->empty()) continue;
    const json::Value& result = item->begin()->value;
    const auto error = json::get(result, "error");
    if (!error) continue;
    ++failed;
    lines.append("\ndocuments[").append(std::to_string(i)).append("]");
    if (const auto id = json::getStr(result, "_id")) {
      lines.append(" (id ");
      // The id is written as a JSON string, so it appears quoted and escaped, as in (id "b").
      json::writeTo(lines, json::str(*id));
      lines.append(")");
    }
    lines.append(": ");
    if (const auto type = json::getStr(*error, "type")) lines.append(*type).append(": ");
    // Without a text "reason", the whole error value is written as JSON.
    if (const auto reason = json::getStr(*error, "reason"))
      lines.append(*reason);
    else
      json::writeTo(lines, *error);
  }
  if (failed == 0) return {};
  std::pmr::string out(&arena);
  // Example: 1 failure among 2 items gives "bulk_index: 1 of 2 document failed; it was not
  // written:" followed by the item lines.
  out.append("bulk_index: ")
      .append(std::to_string(failed))
      .append(" of ")
      .append(std::to_string(list.size()))
      .append(failed == 1 ? " document failed; it was not written:"
                          : " documents failed; they were not written:")
      .append(lines);
  return keep(arena, out);
}

void appendSegment(std::pmr::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : s) {
    // The cast keeps bytes of 0x80 and above from going negative, so `b >> 4` and `b & 0xF` both
    // index the 16-entry table.
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                       b == '-' || b == '.' || b == '_' || b == '~' || b == ',' || b == '*';
    // Example: "a b/é" becomes "a%20b%2F%C3%A9", with each UTF-8 byte of "é" encoded separately.
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

ToolResult callInternal(routes::Ctx& rctx, std::pmr::memory_resource& arena,
                        const security::ApiKey* key, const InternalCall& call) {
  // Only the method, key, target and body are set on this request, so the router sees none of the
  // outer request's other fields.
  http::Request req;
  req.method = call.method;
  req.key = key;
  req.target = call.target;
  req.body = call.body;
  http::CaptureResponder cap;
  cap.arena = &arena;
  // The internal request runs synchronously; the captured body and status are read only after
  // dispatch returns.
  routes::dispatch(rctx, arena, req, cap.responder());
  return {.body = cap.body, .status = cap.status};
}

ToolResult argErr(std::pmr::memory_resource& arena, std::string_view name) {
  std::pmr::string m("missing or invalid required argument: ", &arena);
  m.append(name);
  json::Value b = json::obj(arena);
  add(b, "error", json::str(keep(arena, m)));
  // Status 400 makes toolsCall set "isError" on the result.
  return {.body = text(arena, b), .status = 400};
}

// Always HTTP 200, and the JSON-RPC envelope carries the outcome. `id` is echoed as the client
// sent it.
void replyResult(std::pmr::memory_resource& arena, http::Responder rsp, json::Value id,
                 json::Value result) {
  json::Value env = json::obj(arena);
  add(env, "jsonrpc", json::str("2.0"));
  add(env, "id", id);
  add(env, "result", result);
  rsp.json(200, text(arena, env));
}

// Also HTTP 200, since a JSON-RPC error is still a delivered answer.
void rpcError(std::pmr::memory_resource& arena, http::Responder rsp, json::Value id, int32_t code,
              std::string_view message) {
  json::Value err = json::obj(arena);
  add(err, "code", json::int_(code));
  add(err, "message", json::str(message));
  json::Value env = json::obj(arena);
  add(env, "jsonrpc", json::str("2.0"));
  add(env, "id", id);
  add(env, "error", err);
  rsp.json(200, text(arena, env));
}

void toolsCall(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
               http::Responder rsp, json::Value id, json::Value params) {
  const std::optional<std::string_view> name = json::getStr(params, "name");
  // A missing name is the only tool-level failure answered as a JSON-RPC error (-32602).
  if (!name) return rpcError(arena, rsp, id, -32602, "missing tool name");
  const std::optional<json::Value> given = json::get(params, "arguments");

  ToolResult r;
  try {
    // The Call is built inside the try, so a failed allocation of the default arguments object is
    // caught as well.
    const Call c{.ctx = ctx, .arena = arena, .req = req, .args = given ? *given : json::obj(arena)};
    const Tool* tool = nullptr;
    // The scan stops only at the end of the table, so a duplicated name would resolve to its last
    // entry.
    for (const Tool& t : kTools)
      if (t.name == *name) tool = &t;
    r = tool != nullptr ? tool->run(c) : unknownTool(arena, *name);
  } catch (const std::bad_alloc&) {
    // Over the memory budget the router refuses the whole call (429).
    if (req.overBudget()) throw;
    // The tool call's answer is a JSON-RPC error carrying the call's id.
    return rpcError(arena, rsp, id, -32603, "out of memory");
  }

  // The body is always the first item, even when it is empty, and `failed` is added only when it
  // is non-empty. So content has one item, or two when a bulk left documents out.
  json::Value content = json::arr(arena);
  for (const std::string_view t : {r.body, r.failed}) {
    if (t.empty() && !content.arrayRef().empty()) continue;
    json::Value item = json::obj(arena);
    add(item, "type", json::str("text"));
    add(item, "text", json::str(t));
    content.arrayRef().push_back(item);
  }
  json::Value result = json::obj(arena);
  add(result, "content", content);
  // Example: a bulk that answers 200 with one refused document gives "isError" true. Any 2xx or
  // 3xx answer with no failures gives false.
  add(result, "isError", json::boolean(r.status == 0 || r.status >= 400 || !r.failed.empty()));
  replyResult(arena, rsp, id, result);
}

}  // namespace kvl::server::mcp
