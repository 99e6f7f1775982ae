#include "server/qdrant/router.h"

#include <memory>
#include <string>

#include "engine/local.h"
#include "server/qdrant/internal.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::qdrant {

namespace {

constexpr std::string_view kRootBody =
    R"J({"title":"qdrant - vector search engine (Korvanel Index Server dialect)","version":"1.12.0"})J";

json::Value envelope(std::pmr::memory_resource& arena, const json::Value& result) {
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("result", result);
  o.objectRef().appendUnique("status", json::str("ok"));
  o.objectRef().appendUnique("time", json::int_(0));
  return o;
}

json::Value errorBody(std::pmr::memory_resource& arena, uint16_t /*status*/,
                      std::string_view message, std::string_view /*cls*/) {
  json::Value err = json::obj(arena);
  err.objectRef().appendUnique("error", json::str(message));
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("status", err);
  o.objectRef().appendUnique("time", json::int_(0));
  return o;
}

dialects::OwnedCtx makeCtx(const dialects::Launcher::Config& cfg) {
  auto c = std::make_unique<Ctx>();
  c->engine = cfg.engine;
  c->limits = cfg.search_limits;
  c->request_timeout_s = cfg.request_timeout_s;
  return dialects::own(std::move(c));
}

void dispatchInner(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   const Segments& s, http::Responder rsp) {
  const std::string_view m = req.method;
  if (s.count == 0) {
    if (m == "GET") return rsp.json(200, kRootBody);
    return fail(arena, rsp, 404, "not found");
  }
  if (s.count > 4 || s.seg[0] != "collections") return fail(arena, rsp, 404, "not found");
  if (s.count == 1) {
    if (m == "GET") return listCollections(ctx, arena, rsp, req.key);
    return fail(arena, rsp, 404, "not found");
  }
  const std::string_view name = s.seg[1];
  if (s.count == 2) {
    if (m == "PUT") return createCollection(ctx, arena, rsp, name, req.body);
    if (m == "DELETE") return deleteCollection(ctx, arena, rsp, name);
    if (m == "GET") return collectionInfo(ctx, arena, rsp, name);
    return fail(arena, rsp, 404, "not found");
  }
  const std::string_view third = s.seg[2];
  if (s.count == 3) {
    if (third == "exists" && m == "GET") {
      json::Value r = json::obj(arena);
      r.objectRef().appendUnique("exists", json::boolean(ctx.engine->exists(name)));
      return ok(arena, rsp, r);
    }
    if (third == "points" && m == "PUT") return upsertPoints(ctx, arena, rsp, name, req.body);
    if (third == "points" && m == "POST") return retrievePoints(ctx, arena, rsp, name, req.body);
    if (third == "index" && m == "PUT") return createPayloadIndex(ctx, arena, rsp, name, req.body);
    return fail(arena, rsp, 404, "not found");
  }
  const std::string_view op = s.seg[3];
  if (third != "points" || m != "POST") return fail(arena, rsp, 404, "not found");
  if (op == "query") return queryPoints(ctx, arena, rsp, name, req);
  if (op == "search") return searchPoints(ctx, arena, rsp, name, req);
  if (op == "delete") return deletePoints(ctx, arena, rsp, name, req.body);
  if (op == "scroll") return scrollPoints(ctx, arena, rsp, name, req.body);
  if (op == "count") return countPoints(ctx, arena, rsp, name, req.body);
  return fail(arena, rsp, 404, "not found");
}

}  // namespace

constinit const dialects::Shape kShape{
    .wrap = &envelope, .error = &errorBody, .out_of_memory = kOutOfMemoryBody};

constinit const dialects::Row kRow{.kind = dialects::Kind::qdrant,
                                   .name = "qdrant",
                                   .port_setting = &config::Settings::qdrant_port,
                                   .key_header = "api-key",
                                   .make = &makeCtx,
                                   .dispatch = &dialects::dispatchAs<Ctx, &dispatch>,
                                   .shape = &kShape,
                                   .gated = true};

void failUnpinned(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e) {
  if (e == engine::local::Err::Unavailable)
    return fail(arena, rsp, 503, engine::local::Engine::unavailableReason());
  fail(arena, rsp, 404, "collection not found");
}

json::Value operationAnswer(std::pmr::memory_resource& arena) {
  json::Value r = json::obj(arena);
  r.objectRef().appendUnique("operation_id", json::int_(0));
  r.objectRef().appendUnique("status", json::str("completed"));
  return r;
}

Segments splitPath(std::string_view path) {
  Segments s;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > i) {
      if (s.count == 4) {
        s.count = 5;
        break;
      }
      s.seg[s.count++] = path.substr(i, end - i);
    }
    i = end + 1;
  }
  return s;
}

std::optional<std::string_view> keyedCollection(const Segments& s) {
  if (s.count >= 2 && s.seg[0] == "collections") return s.seg[1];
  return std::nullopt;
}

bool isRead(std::string_view method, const Segments& s) {
  if (method == "GET") return true;
  if (method != "POST" || s.count < 3 || s.seg[2] != "points") return false;
  if (s.count == 3) return true;
  if (s.count > 4) return false;
  const std::string_view op = s.seg[3];
  return op == "query" || op == "search" || op == "scroll" || op == "count";
}

void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder once) {
  dialects::answerOnce(kShape, once, [&](http::Responder rsp) {
    const Segments s = splitPath(req.path());
    // A scoped key is judged on the same segments the routes use, so no spelling of a path
    // (doubled slashes, a collection named like an operation) reaches a route unchecked; an
    // alias is judged by the collection behind it, since the routes reach that one.
    if (req.key != nullptr && req.key->role != security::Role::admin) {
      if (auto coll = keyedCollection(s)) {
        if (!routes::keyAllowsIndex(*ctx.engine, req.key, *coll, !isRead(req.method, s)))
          return fail(arena, rsp, 403, "api key is not authorized for this collection");
      }
    }
    dispatchInner(ctx, arena, req, s, rsp);
  });
}

}  // namespace kvl::server::qdrant
