/*
 * Routes Algolia-style REST paths to their handlers. kRow registers the dialect: its port setting,
 * API-key header, the Ctx built by makeCtx, and dispatch as the entry point. dispatch wraps
 * dispatchInner in answerOnce; dispatchInner splits the path into at most five segments, turns an
 * encoded "*" index into "*", looks up the matching row of kRoutes, decodes and sanitizes the
 * index capture, checks the key through guard for capture-scoped rows, and hands a Call to the
 * row's handler. The Ctx carries the engine, the allocator, search limits and a task counter
 * shared by all requests.
 */
#include "server/algolia/router.h"

#include <array>
#include <memory>

#include "mem_budget.h"
#include "server/algolia/internal.h"
#include "server/algolia/names.h"
#include "server/dialects/routes.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::algolia {

namespace {

// The error class is ignored; the body is only {"message", "status"}.
json::Value errorBody(std::pmr::memory_resource& arena, uint16_t status,
                      std::string_view message, std::string_view /*cls*/) {
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("message", json::str(message));
  o.objectRef().appendUnique("status", json::int_(status));
  return o;
}

// Copies the engine pointer and two search limits from the launcher config and takes the
// process-wide allocator.
dialects::OwnedCtx makeCtx(const dialects::Launcher::Config& cfg) {
  auto c = std::make_unique<Ctx>();
  c->engine = cfg.engine;
  c->gpa = mem_budget::processAllocator();
  c->knn_ef_default = cfg.search_limits.knn_ef_default;
  c->max_clauses = cfg.search_limits.max_clauses;
  return dialects::own(std::move(c));
}

}  // namespace

// No wrapping of success bodies; errors use errorBody, and running out of memory answers a fixed
// body.
constinit const dialects::Shape kShape{
    .wrap = nullptr, .error = &errorBody, .out_of_memory = kOutOfMemoryBody};

// The API key is read from the x-algolia-api-key header and the port from the algolia_port
// setting; requests reach dispatch with the Ctx made by makeCtx.
constinit const dialects::Row kRow{.kind = dialects::Kind::algolia,
                                   .name = "algolia",
                                   .port_setting = &config::Settings::algolia_port,
                                   .key_header = "x-algolia-api-key",
                                   .make = &makeCtx,
                                   .dispatch = &dialects::dispatchAs<Ctx, &dispatch>,
                                   .shape = &kShape,
                                   .gated = true};

bool guard(Ctx& ctx, const security::ApiKey* key, std::string_view index, bool write) {
  // No key or an admin key passes without asking the engine; any other key is checked against this
  // index, for writing when `write` is set.
  if (key == nullptr || key->role == security::Role::admin) return true;
  return routes::keyAllowsIndex(*ctx.engine, key, index, write);
}

uint64_t nextTask(Ctx& ctx) {
  // Relaxed ordering suffices because only distinct numbers are needed; the value before the
  // increment is returned.
  return ctx.task_counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Paths are "1/indexes/{index}/{action}/{id}" at most.
constexpr size_t kMaxSegments = 5;
using Segments = routes::LongSplit<kMaxSegments>;

// What a route is handed: the engine name of the index and the path's fourth segment as sent
// (an objectID once decoded, where the route takes one).
struct Call {
  Ctx& ctx;
  std::pmr::memory_resource& arena;
  const http::Request& req;
  http::Responder rsp;
  std::string_view index;
  // The raw fourth path segment; handlers that take an objectID decode it themselves.
  std::string_view fourth;
};
using Row = dialects::RouteRow<Call>;
using routes::Access;
using routes::kAnyMethod;
using routes::kDelete;
using routes::kGet;
using routes::kPost;
using routes::kPut;
// Rows with this scope are never checked by guard.
constexpr auto kNone = dialects::KeyScope::none;

// Every task, whatever its id, is reported as published with nothing pending.
void taskStatus(std::pmr::memory_resource& arena, http::Responder rsp) {
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("status", json::str("published"));
  o.objectRef().appendUnique("pendingTask", json::boolean(false));
  sendOk(arena, rsp, o);
}

// Answers 405 for methods that no more specific row of the same path takes.
void notAllowed(const Call& c) {
  jerr(c.arena, c.rsp, 405, "method not allowed");
}
void search(const Call& c) {
  searchRoute(c.ctx, c.arena, c.req, c.rsp, c.index);
}
void settingsGet(const Call& c) {
  getSettings(c.ctx, c.arena, c.rsp, c.index);
}
void settingsPut(const Call& c) {
  putSettings(c.ctx, c.arena, c.req, c.rsp, c.index);
}
void objectGet(const Call& c) {
  // The index is decoded by dispatchInner already; only the objectID is decoded here.
  getObject(c.ctx, c.arena, c.rsp, c.index, pctDecode(c.arena, c.fourth));
}
void objectPut(const Call& c) {
  saveObject(c.ctx, c.arena, c.req, c.rsp, c.index, pctDecode(c.arena, c.fourth));
}
void objectDelete(const Call& c) {
  deleteObject(c.ctx, c.arena, c.rsp, c.index, pctDecode(c.arena, c.fourth));
}

// An action word is an objectID for the methods the action does not take, so each action's
// pattern carries the object rows after its own.
#define KVL_OBJECT_ROWS(pattern)                                    \
  {kGet, pattern, &objectGet, Access::read},                        \
      {kPut, pattern, &objectPut, Access::write}, {kDelete, pattern, &objectDelete, Access::write}

// "*" names every index only for multiple queries; elsewhere it is no index at all, so it is
// never mapped onto an engine name that writes or reads could reach.
constexpr Row kRoutes[] = {
    {kPost, "1/indexes/\\*/queries",
     [](const Call& c) { multiQueries(c.ctx, c.arena, c.req, c.rsp); }, Access::read, kNone},
    {kAnyMethod, "1/indexes/\\*/**", [](const Call& c) { jerr(c.arena, c.rsp, 404, "not found"); },
     Access::read, kNone},
    {kGet, "1/indexes", [](const Call& c) { listIndexes(c.ctx, c.arena, c.req, c.rsp); },
     Access::read, kNone},
    {kAnyMethod, "1/indexes", &notAllowed, Access::read, kNone},
    {kPost, "1/indexes/{id}",
     [](const Call& c) { saveObject(c.ctx, c.arena, c.req, c.rsp, c.index, std::nullopt); },
     Access::write},
    {kDelete, "1/indexes/{id}", [](const Call& c) { deleteIndex(c.ctx, c.arena, c.rsp, c.index); },
     Access::write},
    {kAnyMethod, "1/indexes/{id}", &notAllowed, Access::read, kNone},
    {kPost, "1/indexes/{id}/query", &search, Access::read},
    KVL_OBJECT_ROWS("1/indexes/{id}/query"),
    {kPost, "1/indexes/{id}/query/*", &search, Access::read},
    {kGet | kPost, "1/indexes/{id}/browse", &search, Access::read},
    {kPut, "1/indexes/{id}/browse", &objectPut, Access::write},
    {kDelete, "1/indexes/{id}/browse", &objectDelete, Access::write},
    {kGet | kPost, "1/indexes/{id}/browse/*", &search, Access::read},
    {kPost, "1/indexes/{id}/batch",
     [](const Call& c) { batch(c.ctx, c.arena, c.req, c.rsp, c.index); }, Access::write},
    KVL_OBJECT_ROWS("1/indexes/{id}/batch"),
    {kPost, "1/indexes/{id}/batch/*",
     [](const Call& c) { batch(c.ctx, c.arena, c.req, c.rsp, c.index); }, Access::write},
    {kPost, "1/indexes/{id}/clear",
     [](const Call& c) { clearIndex(c.ctx, c.arena, c.rsp, c.index); }, Access::write},
    KVL_OBJECT_ROWS("1/indexes/{id}/clear"),
    {kPost, "1/indexes/{id}/clear/*",
     [](const Call& c) { clearIndex(c.ctx, c.arena, c.rsp, c.index); }, Access::write},
    {kGet, "1/indexes/{id}/settings", &settingsGet, Access::read},
    {kPut, "1/indexes/{id}/settings", &settingsPut, Access::write},
    {kAnyMethod, "1/indexes/{id}/settings", &notAllowed, Access::read, kNone},
    {kGet, "1/indexes/{id}/settings/*", &settingsGet, Access::read},
    {kPut, "1/indexes/{id}/settings/*", &settingsPut, Access::write},
    {kAnyMethod, "1/indexes/{id}/settings/*", &notAllowed, Access::read, kNone},
    {kGet, "1/indexes/{id}/task/*", [](const Call& c) { taskStatus(c.arena, c.rsp); },
     Access::read, kNone},
    KVL_OBJECT_ROWS("1/indexes/{id}/{id}"),
};

#undef KVL_OBJECT_ROWS

void dispatchInner(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp) {
  // Splits the request path into at most kMaxSegments segments.
  Segments seg = routes::splitLong<kMaxSegments>(req.path());
  // The index segment is "*" however it is encoded, so that "%2A" meets the rows of "*" and
  // never a row that would take it for an index name.
  if (seg.count >= 3 && pctDecode(arena, seg.seg[2]) == "*") seg.seg[2] = "*";
  routes::Captures caps;
  const Row* row = dialects::matchRow(std::span<const Row>(kRoutes), req.method, seg, caps);
  // A path or method no row takes is answered 404.
  if (row == nullptr) return jerr(arena, rsp, 404, "not found");
  // The first capture is the index, percent-decoded then sanitized; rows without a capture get an
  // empty index.
  const std::string_view index =
      caps.count > 0 ? sanitizeName(arena, pctDecode(arena, caps.raw[0])) : std::string_view{};
  // Only rows scoped to the captured index are key-checked; the row's access decides whether write
  // rights are needed.
  if (row->key == dialects::KeyScope::capture &&
      !guard(ctx, req.key, index, row->access == Access::write))
    return jerr(arena, rsp, 403, "forbidden");
  // `fourth` is empty when the path has fewer than four segments.
  row->run({.ctx = ctx,
            .arena = arena,
            .req = req,
            .rsp = rsp,
            .index = index,
            .fourth = seg.count >= 4 ? seg.seg[3] : std::string_view{}});
}

}  // namespace

// Each request is answered exactly once through the responder answerOnce hands in.
void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp) {
  // Every request is answered, also when its answer could not be built.
  dialects::answerOnce(kShape, rsp,
                       [&](http::Responder once) { dispatchInner(ctx, arena, req, once); });
}

}  // namespace kvl::server::algolia
