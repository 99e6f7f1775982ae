// The Chroma router: one table of rows for the fixed system routes, tenants and databases (which
// hold nothing and only echo their names), the collection routes and the record operations of
// one collection.
#include "server/chroma/router.h"

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/local.h"
#include "mem_budget.h"
#include "server/chroma/internal.h"
#include "server/dialects/routes.h"
#include "server/routes.h"

namespace kvl::server::chroma {

namespace {

void notFound(std::pmr::memory_resource& arena, http::Responder rsp) {
  fail(arena, rsp, 404, kNotFound, "not found");
}
void collectionNotFound(std::pmr::memory_resource& arena, http::Responder rsp) {
  fail(arena, rsp, 404, kNotFound, "collection not found");
}
void refused(std::pmr::memory_resource& arena, http::Responder rsp) {
  fail(arena, rsp, 403, "AuthorizationError", kKeyRefused);
}

// The path after "/api/v2" is "tenants/{tenant}/databases/{database}/collections/{name}/{op}"
// at most; the rows that run that deep take whatever follows as well.
constexpr size_t kMaxSegments = 7;
using Segments = routes::LongSplit<kMaxSegments>;

// What a route is handed: the path's segments as sent (the tenant is the second, the database
// the fourth) and, for the rows that capture a collection, its resolved name.
struct Call {
  Ctx& ctx;
  std::pmr::memory_resource& arena;
  const http::Request& req;
  http::Responder rsp;
  const Segments& seg;
  std::string_view name;
};
using Row = dialects::RouteRow<Call>;
using routes::Access;
using routes::kAnyMethod;
using routes::kDelete;
using routes::kGet;
using routes::kPost;
constexpr auto kNone = dialects::KeyScope::none;

Place placeOf(const Call& c) {
  return {.tenant = c.seg.seg[1], .database = c.seg.seg[3]};
}
Op opOf(const Call& c) {
  return {.ctx = c.ctx,
          .arena = c.arena,
          .body = c.req.body,
          .rsp = c.rsp,
          .index = c.name,
          .client = c.req.client};
}

void heartbeat(const Call& c) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  json::Value o = json::obj(c.arena);
  o.objectRef().appendUnique("nanosecond heartbeat", json::int_(ns / 1000000 * 1000000));
  send(c.arena, c.rsp, o);
}

void emptyObject(const Call& c) {
  send(c.arena, c.rsp, json::obj(c.arena));
}
void noRoute(const Call& c) {
  notFound(c.arena, c.rsp);
}

void tenant(const Call& c) {
  json::Value o = json::obj(c.arena);
  o.objectRef().appendUnique("name", json::str(c.seg.seg[1]));
  send(c.arena, c.rsp, o);
}

void database(const Call& c) {
  const std::string_view name = c.seg.seg[3];
  const auto id = uuidFromName(name);
  json::Value o = json::obj(c.arena);
  json::Object& oo = o.objectRef();
  oo.appendUnique("id", json::strCopy(c.arena, std::string_view(id.data(), id.size())));
  oo.appendUnique("name", json::str(name));
  oo.appendUnique("tenant", json::str(c.seg.seg[1]));
  send(c.arena, c.rsp, o);
}

void collection(const Call& c) {
  sendCollection(c.ctx, c.arena, c.rsp, c.name, placeOf(c));
}

void dropCollection(const Call& c) {
  // Only a collection that is gone is not found; a deletion that failed says so.
  if (auto gone = c.ctx.engine->deleteIndex(c.arena, c.name); !gone)
    return failEngine(c.arena, c.rsp, gone.error(), c.name, "delete failed");
  send(c.arena, c.rsp, json::obj(c.arena));
}

void countRecords(const Call& c) {
  const auto n = c.ctx.engine->docCount(c.name);
  // A count that could not be taken is never answered as 0.
  if (!n && n.error() == engine::local::Err::OutOfMemory) throw std::bad_alloc();
  if (!n && (n.error() == engine::local::Err::IndexNotFound ||
             n.error() == engine::local::Err::Unavailable))
    return failUnpinned(c.arena, c.rsp, n.error());
  if (!n) return fail(c.arena, c.rsp, 500, kInternal, "count failed");
  const std::string text = fmt::format("{}", *n);
  c.rsp.json(200, text);
}

// A record operation's rows: the method it takes, then every other method, which finds no
// route only once the collection is resolved and the key judged for the operation's access.
#define KVL_RECORD_ROWS(op, methods, handler, access)                                  \
  {methods, "tenants*/*/databases/*/collections/{id}/" op "/**", handler, access},     \
      {kAnyMethod, "tenants*/*/databases/*/collections/{id}/" op "/**", &noRoute, access}

// The fixed routes come first; every other path is under a first segment that begins with
// "tenants". A row that captures a collection names it in its first capture, which is resolved
// (404 when no collection answers to it) before the key is judged and the method looked at.
constexpr Row kRoutes[] = {
    {kGet, "heartbeat", &heartbeat, Access::read, kNone},
    {kGet, "version", [](const Call& c) { c.rsp.json(200, "\"1.0.0\""); }, Access::read, kNone},
    {kGet, "pre-flight-checks",
     [](const Call& c) {
       c.rsp.json(200, R"({"max_batch_size":10000,"supports_base64_encoding":false})");
     },
     Access::read, kNone},
    {kGet, "auth/identity",
     [](const Call& c) { c.rsp.json(200, R"({"user_id":"","tenant":"*","databases":["*"]})"); },
     Access::read, kNone},
    {kPost, "reset",
     [](const Call& c) { fail(c.arena, c.rsp, 501, "NotImplementedError", "reset is disabled"); },
     Access::write, kNone},
    // Tenants and databases hold nothing: they only echo their names.
    {kPost, "tenants*", &emptyObject, Access::write, kNone},
    {kAnyMethod, "tenants*/*", &tenant, Access::read, kNone},
    {kPost, "tenants*/*/databases", &emptyObject, Access::write, kNone},
    {kAnyMethod, "tenants*/*/databases",
     [](const Call& c) { send(c.arena, c.rsp, json::arr(c.arena)); }, Access::read, kNone},
    {kDelete, "tenants*/*/databases/*", &emptyObject, Access::write, kNone},
    {kAnyMethod, "tenants*/*/databases/*", &database, Access::read, kNone},
    // Collections: the key filters what the list and the count show, and creation judges it
    // on the name in the body.
    {kGet, "tenants*/*/databases/*/collections_count/**",
     [](const Call& c) { countCollections(c.ctx, c.arena, c.req, c.rsp); }, Access::read, kNone},
    {kPost, "tenants*/*/databases/*/collections",
     [](const Call& c) { createCollection(c.ctx, c.arena, c.req, c.rsp, placeOf(c)); },
     Access::write, kNone},
    {kGet, "tenants*/*/databases/*/collections",
     [](const Call& c) { listCollections(c.ctx, c.arena, c.req, c.rsp, placeOf(c)); },
     Access::read, kNone},
    {kAnyMethod, "tenants*/*/databases/*/collections/by-id", &noRoute, Access::read, kNone},
    {kAnyMethod, "tenants*/*/databases/*/collections/by-id/{id}/**", &collection, Access::read},
    {kGet, "tenants*/*/databases/*/collections/{id}", &collection, Access::read},
    {kDelete, "tenants*/*/databases/*/collections/{id}", &dropCollection, Access::write},
    {kAnyMethod, "tenants*/*/databases/*/collections/{id}",
     [](const Call& c) { fail(c.arena, c.rsp, 405, "MethodNotAllowed", "unsupported method"); },
     Access::read, kNone},
    // The records of one collection.
    KVL_RECORD_ROWS("add", kPost, [](const Call& c) { addOrUpsert(opOf(c)); }, Access::write),
    KVL_RECORD_ROWS("upsert", kPost, [](const Call& c) { addOrUpsert(opOf(c)); }, Access::write),
    KVL_RECORD_ROWS("update", kPost, [](const Call& c) { updateDocs(opOf(c)); }, Access::write),
    KVL_RECORD_ROWS("delete", kPost, [](const Call& c) { deleteDocs(opOf(c)); }, Access::write),
    KVL_RECORD_ROWS("get", kPost, [](const Call& c) { getDocs(opOf(c)); }, Access::read),
    KVL_RECORD_ROWS("query", kPost, [](const Call& c) { queryDocs(opOf(c)); }, Access::read),
    KVL_RECORD_ROWS("count", kGet, &countRecords, Access::read),
    // An operation no row names is judged as a write.
    {kAnyMethod, "tenants*/*/databases/*/collections/{id}/*/**", &noRoute, Access::write},
};

#undef KVL_RECORD_ROWS

// Whether `rest` is the segments joined by single slashes, each after one "/", and nothing
// else: no doubled or trailing slash and no segment past the split.
bool writtenPlainly(std::string_view rest, const Segments& s) {
  if (s.count > kMaxSegments) return false;
  for (size_t i = 0; i < s.count; ++i) {
    if (!rest.starts_with('/')) return false;
    rest.remove_prefix(1);
    if (!rest.starts_with(s.seg[i])) return false;
    rest.remove_prefix(s.seg[i].size());
  }
  return rest.empty();
}

void dispatchInner(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp) {
  const std::string_view path = req.path();
  constexpr std::string_view kPrefix = "/api/v2";
  if (!path.starts_with(kPrefix)) {
    return fail(arena, rsp, 404, kNotFound, "not found (v2 API only)");
  }
  const std::string_view rest = path.substr(kPrefix.size());
  const Segments seg = routes::splitLong<kMaxSegments>(rest);
  // The fixed routes answer their paths only as written; the tenant routes take any spelling
  // once the path goes on with "/tenants".
  if (!rest.starts_with("/tenants") && !writtenPlainly(rest, seg)) return notFound(arena, rsp);
  routes::Captures caps;
  const Row* row = dialects::matchRow(std::span<const Row>(kRoutes), req.method, seg, caps);
  if (row == nullptr) return notFound(arena, rsp);
  std::optional<std::string> name;
  if (caps.count > 0) {
    name = resolveCollection(ctx, caps.raw[0]);
    if (!name) return collectionNotFound(arena, rsp);
    if (row->key == dialects::KeyScope::capture &&
        !keyAllows(ctx, req, *name, row->access == Access::write))
      return refused(arena, rsp);
  }
  row->run({.ctx = ctx,
            .arena = arena,
            .req = req,
            .rsp = rsp,
            .seg = seg,
            .name = name ? std::string_view(*name) : std::string_view{}});
}

}  // namespace

namespace {

json::Value errorBody(std::pmr::memory_resource& arena, uint16_t status, std::string_view msg,
                      std::string_view cls) {
  if (cls.empty()) cls = status >= 500 ? kInternal : kInvalid;
  json::Value o = json::obj(arena);
  json::Object& oo = o.objectRef();
  oo.appendUnique("error", json::str(cls));
  oo.appendUnique("message", json::str(msg));
  return o;
}

dialects::OwnedCtx makeCtx(const dialects::Launcher::Config& cfg) {
  auto c = std::make_unique<Ctx>();
  c->engine = cfg.engine;
  c->gpa = mem_budget::processAllocator();
  c->limits = cfg.search_limits;
  c->request_timeout_s = cfg.request_timeout_s;
  return dialects::own(std::move(c));
}

}  // namespace

constinit const dialects::Shape kShape{
    .wrap = nullptr, .error = &errorBody, .out_of_memory = kOomBody};

constinit const dialects::Row kRow{.kind = dialects::Kind::chroma,
                                   .name = "chroma",
                                   .port_setting = &config::Settings::chroma_port,
                                   .key_header = "Authorization",
                                   .make = &makeCtx,
                                   .dispatch = &dialects::dispatchAs<Ctx, &dispatch>,
                                   .shape = &kShape,
                                   .gated = true};

bool keyAllows(Ctx& ctx, const http::Request& req, std::string_view index, bool write) {
  // An alias is judged by the collection behind it: that is the one the routes reach.
  return req.key == nullptr || routes::keyAllowsIndex(*ctx.engine, req.key, index, write);
}

void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp) {
  dialects::answerOnce(kShape, rsp,
                       [&](http::Responder once) { dispatchInner(ctx, arena, req, once); });
}

void failUnpinned(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e) {
  if (e != engine::local::Err::Unavailable) e = engine::local::Err::IndexNotFound;
  failEngine(arena, rsp, e, {}, {});
}

void failEngine(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e,
                std::string_view index, std::string_view what) {
  const dialects::EngineFailure f = dialects::engineFailure(
      arena, e, {.index = index, .what = what, .missing = "collection not found"});
  // The classes the peer's clients know for these statuses.
  std::string_view cls = kInternal;
  switch (f.status) {
    case 400:
      cls = kInvalid;
      break;
    case 403:
      cls = "AuthorizationError";
      break;
    case 404:
      cls = kNotFound;
      break;
    case 409:
      cls = "UniqueConstraintError";
      break;
    default:
      break;
  }
  fail(arena, rsp, f.status, cls, f.message);
}

}  // namespace kvl::server::chroma
