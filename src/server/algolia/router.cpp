#include "server/algolia/router.h"

#include <array>
#include <new>

#include "server/algolia/internal.h"
#include "server/algolia/names.h"
#include "server/algolia/send.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::algolia {

void jerr(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
          std::string_view message) {
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("message", json::str(message));
  o.objectRef().appendUnique("status", json::int_(status));
  const auto text = json::stringify(arena, o);
  if (!text) throw std::bad_alloc();
  rsp.json(status, *text);
}

void sendOk(std::pmr::memory_resource& arena, http::Responder rsp, const json::Value& v) {
  if (!send(arena, rsp, v)) throw std::bad_alloc();
}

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
  try {
    dispatchInner(ctx, arena, req, rsp);
  } catch (const std::bad_alloc&) {
    // Every request is answered, also when its answer could not be built.
    rsp.json(500, kOutOfMemoryBody);
  }
}

void answerError(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
                 std::string_view message) {
  jerr(arena, rsp, status, message);
}

}  // namespace kvl::server::algolia
