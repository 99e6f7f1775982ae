#include "server/algolia/router.h"

#include <array>
#include <memory>

#include "mem_budget.h"
#include "server/algolia/internal.h"
#include "server/algolia/names.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::algolia {

namespace {

json::Value errorBody(std::pmr::memory_resource& arena, uint16_t status,
                      std::string_view message, std::string_view /*cls*/) {
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("message", json::str(message));
  o.objectRef().appendUnique("status", json::int_(status));
  return o;
}

dialects::OwnedCtx makeCtx(const dialects::Launcher::Config& cfg) {
  auto c = std::make_unique<Ctx>();
  c->engine = cfg.engine;
  c->gpa = mem_budget::processAllocator();
  c->knn_ef_default = cfg.search_limits.knn_ef_default;
  c->max_clauses = cfg.search_limits.max_clauses;
  return dialects::own(std::move(c));
}

}  // namespace

constinit const dialects::Shape kShape{
    .wrap = nullptr, .error = &errorBody, .out_of_memory = kOutOfMemoryBody};

constinit const dialects::Row kRow{.kind = dialects::Kind::algolia,
                                   .name = "algolia",
                                   .port_setting = &config::Settings::algolia_port,
                                   .key_header = "x-algolia-api-key",
                                   .make = &makeCtx,
                                   .dispatch = &dialects::dispatchAs<Ctx, &dispatch>,
                                   .shape = &kShape,
                                   .gated = true};

bool guard(Ctx& ctx, const security::ApiKey* key, std::string_view index, bool write) {
  if (key == nullptr || key->role == security::Role::admin) return true;
  return routes::keyAllowsIndex(*ctx.engine, key, index, write);
}

uint64_t nextTask(Ctx& ctx) {
  return ctx.task_counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {

constexpr size_t kMaxSegments = 5;

// The path's segments without empty pieces; count is kMaxSegments + 1 when there are more.
struct Segments {
  std::array<std::string_view, kMaxSegments> s{};
  size_t count = 0;
};

Segments split(std::string_view path) {
  Segments out;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (piece.empty()) continue;
    if (out.count == kMaxSegments) {
      out.count = kMaxSegments + 1;
      break;
    }
    out.s[out.count++] = piece;
  }
  return out;
}

// Runs the route after its access check; a refusal is answered 403.
template <class F>
void guarded(Ctx& ctx, const http::Request& req, std::pmr::memory_resource& arena,
             http::Responder rsp, std::string_view index, bool write, F&& run) {
  if (!guard(ctx, req.key, index, write)) return jerr(arena, rsp, 403, "forbidden");
  run();
}

void taskStatus(std::pmr::memory_resource& arena, http::Responder rsp) {
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("status", json::str("published"));
  o.objectRef().appendUnique("pendingTask", json::boolean(false));
  sendOk(arena, rsp, o);
}

void dispatchInner(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp) {
  const Segments seg = split(req.path());
  if (seg.count > kMaxSegments || seg.count < 2 || seg.s[0] != "1" || seg.s[1] != "indexes")
    return jerr(arena, rsp, 404, "not found");
  const std::string_view m = req.method;
  if (seg.count == 2) {
    if (m == "GET") return listIndexes(ctx, arena, req, rsp);
    return jerr(arena, rsp, 405, "method not allowed");
  }
  const std::string_view decoded = pctDecode(arena, seg.s[2]);
  // "*" names every index only for multiple queries; elsewhere it is no index at all, so it is
  // never mapped onto an engine name that writes or reads could reach.
  if (decoded == "*") {
    if (seg.count == 4 && seg.s[3] == "queries" && m == "POST")
      return multiQueries(ctx, arena, req, rsp);
    return jerr(arena, rsp, 404, "not found");
  }
  const std::string_view index = sanitizeName(arena, decoded);
  if (seg.count == 3) {
    if (m == "POST")
      return guarded(ctx, req, arena, rsp, index, true,
                     [&] { saveObject(ctx, arena, req, rsp, index, std::nullopt); });
    if (m == "DELETE")
      return guarded(ctx, req, arena, rsp, index, true,
                     [&] { deleteIndex(ctx, arena, rsp, index); });
    return jerr(arena, rsp, 405, "method not allowed");
  }
  // The fourth segment is compared as sent: "batch" read with GET is an objectID.
  const std::string_view fourth = seg.s[3];
  if (fourth == "query" && m == "POST")
    return guarded(ctx, req, arena, rsp, index, false,
                   [&] { searchRoute(ctx, arena, req, rsp, index); });
  if (fourth == "browse" && (m == "GET" || m == "POST"))
    return guarded(ctx, req, arena, rsp, index, false,
                   [&] { searchRoute(ctx, arena, req, rsp, index); });
  if (fourth == "batch" && m == "POST")
    return guarded(ctx, req, arena, rsp, index, true, [&] { batch(ctx, arena, req, rsp, index); });
  if (fourth == "clear" && m == "POST")
    return guarded(ctx, req, arena, rsp, index, true, [&] { clearIndex(ctx, arena, rsp, index); });
  if (fourth == "settings") {
    if (m == "GET")
      return guarded(ctx, req, arena, rsp, index, false,
                     [&] { getSettings(ctx, arena, rsp, index); });
    if (m == "PUT")
      return guarded(ctx, req, arena, rsp, index, true,
                     [&] { putSettings(ctx, arena, req, rsp, index); });
    return jerr(arena, rsp, 405, "method not allowed");
  }
  if (fourth == "task" && seg.count == 5 && m == "GET") return taskStatus(arena, rsp);
  if (seg.count == 4) {
    const std::string_view object_id = pctDecode(arena, fourth);
    if (m == "GET")
      return guarded(ctx, req, arena, rsp, index, false,
                     [&] { getObject(ctx, arena, rsp, index, object_id); });
    if (m == "PUT")
      return guarded(ctx, req, arena, rsp, index, true,
                     [&] { saveObject(ctx, arena, req, rsp, index, object_id); });
    if (m == "DELETE")
      return guarded(ctx, req, arena, rsp, index, true,
                     [&] { deleteObject(ctx, arena, rsp, index, object_id); });
  }
  jerr(arena, rsp, 404, "not found");
}

}  // namespace

void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp) {
  // Every request is answered, also when its answer could not be built.
  dialects::answerOnce(kShape, rsp,
                       [&](http::Responder once) { dispatchInner(ctx, arena, req, once); });
}

}  // namespace kvl::server::algolia
