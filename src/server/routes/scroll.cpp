// "/_search/scroll" and "/_search/scroll/ID": the next page of a scroll cursor (GET, POST)
// and clearing cursors (DELETE).
#include <new>

#include "search/executor/scroll.h"
#include "server/routes.h"
#include "server/routes/search_error.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
namespace ex = search::executor;

namespace {

// The body as a JSON object, when it is one.
std::optional<json::Value> objectBody(std::pmr::memory_resource& arena, const http::Request& req) {
  if (req.body.empty()) return std::nullopt;
  auto parsed = json::parse(arena, req.body);
  if (!parsed || !parsed->isObject()) return std::nullopt;
  return parsed;
}

}  // namespace

void handleScrollNext(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp, std::optional<std::string_view> path_id) {
  const std::optional<json::Value> body = objectBody(arena, req);
  std::optional<std::string_view> id = body ? json::getStr(*body, "scroll_id") : std::nullopt;
  if (!id) {
    if (const auto raw = queryParam(req.query(), "scroll_id")) {
      const auto decoded = urlDecode(arena, *raw);
      id = decoded ? *decoded : *raw;
    }
  }
  // Clients that name the cursor in the path ("/_search/scroll/ID") send no body at all.
  if (!id && path_id && !path_id->empty()) id = path_id;
  if (!id) return sendBuilt(arena, rsp, em::parsingException(arena, "scroll_id is required"));

  uint64_t ttl = ctx.limits.scroll_default_ttl_ns;
  if (body) {
    if (const auto keep = json::getStr(*body, "scroll"); keep && !keep->empty()) {
      if (const auto ns = parseDurationNs(*keep)) ttl = *ns;
    }
  }
  if (ctx.scroll_store == nullptr)
    return sendSearchError(arena, rsp, ex::Error(ex::Err::ScrollMissing));
  auto out = ex::runScroll(*ctx.engine, *ctx.scroll_store, arena, *id, ttl);
  if (!out) return sendSearchError(arena, rsp, out.error());
  sendJson(arena, rsp, 200, *out);
}

void handleScrollDelete(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                        http::Responder rsp, std::optional<std::string_view> path_ids) {
  int64_t freed = 0;
  if (path_ids && ctx.scroll_store != nullptr) {
    std::string_view rest = *path_ids;
    for (;;) {
      const size_t comma = rest.find(',');
      if (const std::string_view one = rest.substr(0, comma); !one.empty())
        freed += ctx.scroll_store->remove(one) ? 1 : 0;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const std::optional<json::Value> body = objectBody(arena, req);
  if (body && ctx.scroll_store != nullptr) {
    if (const auto ids = json::get(*body, "scroll_id")) {
      if (const auto one = json::asStr(*ids)) {
        freed += ctx.scroll_store->remove(*one) ? 1 : 0;
      } else if (ids->isArray()) {
        for (const json::Value& v : ids->arrayRef()) {
          if (const auto s = json::asStr(v)) freed += ctx.scroll_store->remove(*s) ? 1 : 0;
        }
      }
    }
  }
  json::Value answer = json::obj(arena);
  add(answer, "succeeded", json::boolean(true));
  add(answer, "num_freed", json::int_(freed));
  sendJson(arena, rsp, 200, answer);
}

}  // namespace kvl::server::routes
