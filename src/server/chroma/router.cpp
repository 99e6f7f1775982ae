// The Chroma router: the fixed system routes, tenants and databases (which hold nothing and only
// echo their names), the collection routes and the record operations of one collection.
#include "server/chroma/router.h"

#include <chrono>
#include <memory>
#include <new>
#include <string_view>

#include <fmt/format.h>

#include "engine/local.h"
#include "mem_budget.h"
#include "server/chroma/internal.h"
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

// Up to eight path segments, empty ones skipped; `count` is how many there were (capped at 8,
// since no route looks further).
struct Segments {
  std::array<std::string_view, 8> s{};
  size_t count = 0;
};
Segments split(std::string_view path) {
  Segments out;
  size_t i = 0;
  while (i < path.size() && out.count < out.s.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.s[out.count++] = path.substr(i, j - i);
    i = j + 1;
  }
  return out;
}

void heartbeat(std::pmr::memory_resource& arena, http::Responder rsp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("nanosecond heartbeat", json::int_(ns / 1000000 * 1000000));
  send(arena, rsp, o);
}

// The operations on the records of one resolved collection.
void recordOp(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp, std::string_view index, std::string_view op) {
  const bool read = op == "get" || op == "query" || op == "count";
  if (!keyAllows(ctx, req, index, !read)) return refused(arena, rsp);
  const Op args{.ctx = ctx,
                .arena = arena,
                .body = req.body,
                .rsp = rsp,
                .index = index,
                .client = req.client};
  if (req.method == "POST") {
    if (op == "add" || op == "upsert") return addOrUpsert(args);
    if (op == "update") return updateDocs(args);
    if (op == "get") return getDocs(args);
    if (op == "query") return queryDocs(args);
    if (op == "delete") return deleteDocs(args);
  } else if (req.method == "GET" && op == "count") {
    const auto n = ctx.engine->docCount(index);
    // A count that could not be taken is never answered as 0.
    if (!n && n.error() == engine::local::Err::OutOfMemory) throw std::bad_alloc();
    if (!n && (n.error() == engine::local::Err::IndexNotFound ||
               n.error() == engine::local::Err::Unavailable))
      return failUnpinned(arena, rsp, n.error());
    if (!n) return fail(arena, rsp, 500, kInternal, "count failed");
    const std::string text = fmt::format("{}", *n);
    rsp.json(200, text);
    return;
  }
  notFound(arena, rsp);
}

void collectionRoutes(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp, const Segments& seg, Place place) {
  const std::string_view m = req.method;
  if (seg.count == 5) {
    if (m == "POST") return createCollection(ctx, arena, req, rsp, place);
    if (m == "GET") return listCollections(ctx, arena, req, rsp, place);
    return notFound(arena, rsp);
  }
  if (seg.s[5] == "by-id") {
    if (seg.count == 6) return notFound(arena, rsp);
    auto name = resolveCollection(ctx, seg.s[6]);
    if (!name) return collectionNotFound(arena, rsp);
    if (!keyAllows(ctx, req, *name, false)) return refused(arena, rsp);
    return send(arena, rsp, collectionJson(ctx, arena, *name, place));
  }
  auto name = resolveCollection(ctx, seg.s[5]);
  if (!name) return collectionNotFound(arena, rsp);
  if (seg.count >= 7) return recordOp(ctx, arena, req, rsp, *name, seg.s[6]);
  if (m == "GET") {
    if (!keyAllows(ctx, req, *name, false)) return refused(arena, rsp);
    return send(arena, rsp, collectionJson(ctx, arena, *name, place));
  }
  if (m == "DELETE") {
    if (!keyAllows(ctx, req, *name, true)) return refused(arena, rsp);
    if (!ctx.engine->deleteIndex(arena, *name)) return collectionNotFound(arena, rsp);
    return send(arena, rsp, json::obj(arena));
  }
  fail(arena, rsp, 405, "MethodNotAllowed", "unsupported method");
}

void dispatchInner(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp) {
  const std::string_view path = req.path();
  constexpr std::string_view kPrefix = "/api/v2";
  if (!path.starts_with(kPrefix)) {
    return fail(arena, rsp, 404, kNotFound, "not found (v2 API only)");
  }
  const std::string_view r = path.substr(kPrefix.size());
  const std::string_view m = req.method;
  if (m == "GET") {
    if (r == "/heartbeat") return heartbeat(arena, rsp);
    if (r == "/version") return rsp.json(200, "\"1.0.0\"");
    if (r == "/pre-flight-checks") {
      return rsp.json(200, R"({"max_batch_size":10000,"supports_base64_encoding":false})");
    }
    if (r == "/auth/identity") {
      return rsp.json(200, R"({"user_id":"","tenant":"*","databases":["*"]})");
    }
  } else if (m == "POST" && r == "/reset") {
    return fail(arena, rsp, 501, "NotImplementedError", "reset is disabled");
  }
  if (r.size() < 8 || !r.starts_with("/tenants")) return notFound(arena, rsp);

  // The first segment is "tenants" or any word beginning with it.
  const Segments seg = split(r);
  if (seg.count == 1) {
    if (m == "POST") return send(arena, rsp, json::obj(arena));
    return notFound(arena, rsp);
  }
  const std::string_view tenant = seg.s[1];
  if (seg.count == 2) {
    json::Value o = json::obj(arena);
    o.objectRef().appendUnique("name", json::str(tenant));
    return send(arena, rsp, o);
  }
  if (seg.s[2] != "databases") return notFound(arena, rsp);
  if (seg.count == 3) {
    return send(arena, rsp, m == "POST" ? json::obj(arena) : json::arr(arena));
  }
  const std::string_view database = seg.s[3];
  if (seg.count == 4) {
    if (m == "DELETE") return send(arena, rsp, json::obj(arena));
    const auto id = uuidFromName(database);
    json::Value o = json::obj(arena);
    json::Object& oo = o.objectRef();
    oo.appendUnique("id", json::strCopy(arena, std::string_view(id.data(), id.size())));
    oo.appendUnique("name", json::str(database));
    oo.appendUnique("tenant", json::str(tenant));
    return send(arena, rsp, o);
  }
  const Place place{.tenant = tenant, .database = database};
  if (seg.s[4] == "collections_count" && m == "GET") {
    return countCollections(ctx, arena, req, rsp);
  }
  if (seg.s[4] == "collections") return collectionRoutes(ctx, arena, req, rsp, seg, place);
  notFound(arena, rsp);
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
  if (e == engine::local::Err::Unavailable)
    return fail(arena, rsp, 503, kInternal, engine::local::Engine::unavailableReason());
  fail(arena, rsp, 404, kNotFound, "collection not found");
}

}  // namespace kvl::server::chroma
