/*
 * Serves the Qdrant REST dialect by matching each request's method and path segments against a
 * fixed route table, then calling the matching collection or point handler with a Call. dispatch
 * splits the path once and matches a row. For a non-admin key it checks the collection named by
 * the path before any route runs. The route then runs inside answerOnce, so one response goes out.
 * envelope and errorBody give answers the dialect's JSON shape, and kRow registers the dialect
 * with makeCtx, which builds the shared Ctx from the launcher's config.
 */
#include "server/qdrant/router.h"

#include <memory>
#include <string>

#include "engine/local.h"
#include "server/qdrant/internal.h"
#include "server/dialects/routes.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::qdrant {

namespace {

// Already JSON, so the root route writes it directly without going through envelope.
constexpr std::string_view kRootBody =
    R"J({"title":"qdrant - vector search engine (Korvanel Index Server dialect)","version":"1.12.0"})J";

// Success shape: the handler's result sits under "result", and "time" is always 0.
json::Value envelope(std::pmr::memory_resource& arena, const json::Value& result) {
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("result", result);
  o.objectRef().appendUnique("status", json::str("ok"));
  o.objectRef().appendUnique("time", json::int_(0));
  return o;
}

// The HTTP status and class are ignored, so every failure has the same body, with the message
// under "status"."error".
json::Value errorBody(std::pmr::memory_resource& arena, uint16_t /*status*/,
                      std::string_view message, std::string_view /*cls*/) {
  json::Value err = json::obj(arena);
  err.objectRef().appendUnique("error", json::str(message));
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("status", err);
  o.objectRef().appendUnique("time", json::int_(0));
  return o;
}

// Copies the engine pointer, search limits and time-out from the config, so later changes to the
// config do not reach a running listener.
dialects::OwnedCtx makeCtx(const dialects::Launcher::Config& cfg) {
  auto c = std::make_unique<Ctx>();
  c->engine = cfg.engine;
  c->limits = cfg.search_limits;
  c->request_timeout_s = cfg.request_timeout_s;
  return dialects::own(std::move(c));
}

// What a route of the table is handed: the collection is the first captured segment.
struct Call {
  Ctx& ctx;
  std::pmr::memory_resource& arena;
  const http::Request& req;
  http::Responder rsp;
  // Set from caps.raw[0] by dispatch, and only read by rows whose pattern has an {id} slot.
  std::string_view name;
};
using Row = dialects::RouteRow<Call>;
using routes::Access;
using routes::kDelete;
using routes::kGet;
using routes::kPost;
using routes::kPut;
// dispatch only finds a collection to check for rows scoped KeyScope::capture, so rows given kNone
// reach their handler without a per-collection key check.
constexpr auto kNone = dialects::KeyScope::none;

// Asks the engine by name without pinning the collection, so a missing collection gets 200 with
// "exists": false rather than 404.
void existsRoute(const Call& c) {
  json::Value r = json::obj(c.arena);
  r.objectRef().appendUnique("exists", json::boolean(c.ctx.engine->exists(c.name)));
  ok(c.arena, c.rsp, r);
}

// Collection names are taken as sent, "_" first or not, so every slot is "{id}".
constexpr Row kRoutes[] = {
    {kGet, "", [](const Call& c) { c.rsp.json(200, kRootBody); }, Access::read, kNone},
    {kGet, "collections",
     [](const Call& c) { listCollections(c.ctx, c.arena, c.rsp, c.req.key); }, Access::read,
     kNone},
    {kPut, "collections/{id}",
     [](const Call& c) { createCollection(c.ctx, c.arena, c.rsp, c.name, c.req.body); },
     Access::write},
    {kDelete, "collections/{id}",
     [](const Call& c) { deleteCollection(c.ctx, c.arena, c.rsp, c.name); }, Access::write},
    {kGet, "collections/{id}", [](const Call& c) { collectionInfo(c.ctx, c.arena, c.rsp, c.name); },
     Access::read},
    {kGet, "collections/{id}/exists", &existsRoute, Access::read},
    {kPut, "collections/{id}/points",
     [](const Call& c) { upsertPoints(c.ctx, c.arena, c.rsp, c.name, c.req.body); },
     Access::write},
    {kPost, "collections/{id}/points",
     [](const Call& c) { retrievePoints(c.ctx, c.arena, c.rsp, c.name, c.req.body); },
     Access::read},
    {kPut, "collections/{id}/index",
     [](const Call& c) { createPayloadIndex(c.ctx, c.arena, c.rsp, c.name, c.req.body); },
     Access::write},
    {kPost, "collections/{id}/points/query",
     [](const Call& c) { queryPoints(c.ctx, c.arena, c.rsp, c.name, c.req); }, Access::read},
    {kPost, "collections/{id}/points/search",
     [](const Call& c) { searchPoints(c.ctx, c.arena, c.rsp, c.name, c.req); }, Access::read},
    {kPost, "collections/{id}/points/delete",
     [](const Call& c) { deletePoints(c.ctx, c.arena, c.rsp, c.name, c.req.body); },
     Access::write},
    {kPost, "collections/{id}/points/scroll",
     [](const Call& c) { scrollPoints(c.ctx, c.arena, c.rsp, c.name, c.req.body); },
     Access::read},
    {kPost, "collections/{id}/points/count",
     [](const Call& c) { countPoints(c.ctx, c.arena, c.rsp, c.name, c.req.body); },
     Access::read},
};

// Fills caps from the {id} slot of the matching row and returns null when no row fits both method
// and segments.
const Row* matchRow(std::string_view method, const Segments& s, routes::Captures& caps) {
  return dialects::matchRow(std::span<const Row>(kRoutes), method, s, caps);
}

}  // namespace

constinit const dialects::Shape kShape{
    .wrap = &envelope, .error = &errorBody, .out_of_memory = kOutOfMemoryBody};

// Uses "api-key" as the header the key is read from, and dispatchAs turns the registry's call into
// a call on this dialect's Ctx.
constinit const dialects::Row kRow{.kind = dialects::Kind::qdrant,
                                   .name = "qdrant",
                                   .port_setting = &config::Settings::qdrant_port,
                                   .key_header = "api-key",
                                   .make = &makeCtx,
                                   .dispatch = &dialects::dispatchAs<Ctx, &dispatch>,
                                   .shape = &kShape,
                                   .gated = true};

// Apart from Unavailable, every error from pinning is reported as a missing collection, with no
// name or detail in the message.
void failUnpinned(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e) {
  if (e != engine::local::Err::Unavailable) e = engine::local::Err::IndexNotFound;
  failEngine(arena, rsp, e, {}, {});
}

// engineFailure picks the status and message, and "collection not found" is the text it is given
// for a missing index.
void failEngine(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e,
                std::string_view name, std::string_view what) {
  const dialects::EngineFailure f = dialects::engineFailure(
      arena, e, {.index = name, .what = what, .missing = "collection not found"});
  fail(arena, rsp, f.status, f.message);
}

// A fixed answer with operation_id 0 and status "completed" for write routes to send.
json::Value operationAnswer(std::pmr::memory_resource& arena) {
  json::Value r = json::obj(arena);
  r.objectRef().appendUnique("operation_id", json::int_(0));
  r.objectRef().appendUnique("status", json::str("completed"));
  return r;
}

Segments splitPath(std::string_view path) {
  return routes::splitPath(path);
}

// For a path no route takes, such as "collections/a/xyz", this gives "a" so the key is still
// checked; "collections" alone gives no collection.
std::optional<std::string_view> keyedCollection(const Segments& s) {
  if (s.count >= 2 && s.seg[0] == "collections") return s.seg[1];
  return std::nullopt;
}

// Uses the same table as dispatch, so a read or write route is judged by its row. For example,
// POST "collections/a/points" is a read, and PUT on the same path is a write.
bool isRead(std::string_view method, const Segments& s) {
  routes::Captures caps;
  if (const Row* row = matchRow(method, s, caps)) return row->access == routes::Access::read;
  // A path no route takes is answered 404 after the key is judged, as a write unless a GET.
  return method == "GET";
}

void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder once) {
  dialects::answerOnce(kShape, once, [&](http::Responder rsp) {
    const Segments s = splitPath(req.path());
    routes::Captures caps;
    const Row* row = matchRow(req.method, s, caps);
    // A scoped key is judged on the same segments the routes use, so no spelling of a path
    // (doubled slashes, a collection named like an operation) reaches a route unchecked; an
    // alias is judged by the collection behind it, since the routes reach that one.
    if (req.key != nullptr && req.key->role != security::Role::admin) {
      // No collection stays unset when the matched row has no per-collection scope, and then no
      // check is made.
      std::optional<std::string_view> coll;
      if (row == nullptr)
        coll = keyedCollection(s);
      else if (row->key == dialects::KeyScope::capture)
        coll = caps.raw[0];
      // A key that may not use this collection gets 403 before the 404 for an unknown path, so an
      // unknown route can be refused for a collection the key lacks.
      if (coll && !routes::keyAllowsIndex(*ctx.engine, req.key, *coll, !isRead(req.method, s)))
        return fail(arena, rsp, 403, "api key is not authorized for this collection");
    }
    if (row == nullptr) return fail(arena, rsp, 404, "not found");
    // Passes the request's own arena and responder, so the handler's answer is the one answerOnce
    // sends.
    row->run({.ctx = ctx, .arena = arena, .req = req, .rsp = rsp, .name = caps.raw[0]});
  });
}

}  // namespace kvl::server::qdrant
