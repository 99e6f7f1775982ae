// "/_search/scroll" and "/_search/scroll/ID": the next page of a scroll cursor (GET, POST)
// and clearing cursors (DELETE).
#include <iterator>
#include <new>

#include <fmt/format.h>

#include "search/executor.h"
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

constexpr std::string_view kAllCursors = "_all";

}  // namespace

std::string_view scrollOwner(std::pmr::memory_resource& arena, const http::Request& req) {
  const security::ApiKey* key = req.key;
  if (key == nullptr || key->role == security::Role::admin) return {};
  // The digest names the credential itself: two keys never share cursors, even under one name.
  const security::Digest d = security::sha256(key->secret);
  std::pmr::string owner("key:", &arena);
  for (uint8_t b : d) fmt::format_to(std::back_inserter(owner), "{:02x}", b);
  return json::copyText(arena, owner);
}

ex::ScrollCaller scrollCaller(std::pmr::memory_resource& arena, const http::Request& req) {
  ex::ScrollCaller who{.owner = scrollOwner(arena, req)};
  if (req.keyless_client != 0)
    who.share = json::copyText(arena, fmt::format("addr:{:016x}", req.keyless_client));
  return who;
}

void handleScrollNext(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp, std::optional<std::string_view> path_id) {
  const std::optional<json::Value> body = objectBody(arena, req);
  if (body) {
    // A page is the cursor's next one, whatever else is asked: a key that would ask for more
    // is refused rather than silently dropped.
    for (const json::Member& m : body->objectRef()) {
      if (m.key == "scroll_id" || m.key == "scroll") continue;
      return sendBuilt(arena, rsp, em::parsingException(arena, ex::unknownKeyReason(arena, m)));
    }
  }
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
  const ex::ScrollCaller who = scrollCaller(arena, req);
  auto out = ex::runScroll(*ctx.engine, *ctx.scroll_store, arena, who, *id, ttl);
  if (!out) return sendSearchError(arena, rsp, out.error());
  // Every page shows its total as the client asks on that request, as the first page did.
  if (restTotalAsIntParam(req.target)) flattenHitsTotal(*out);
  sendJson(arena, rsp, 200, *out);
}

void handleScrollDelete(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                        http::Responder rsp, std::optional<std::string_view> path_ids) {
  int64_t freed = 0;
  const ex::ScrollCaller who = scrollCaller(arena, req);
  const auto clear = [&](std::string_view one) {
    if (one.empty() || ctx.scroll_store == nullptr) return;
    if (one == kAllCursors) {
      freed += static_cast<int64_t>(ctx.scroll_store->removeAll(who));
    } else {
      freed += ctx.scroll_store->remove(who, one) ? 1 : 0;
    }
  };
  if (path_ids) {
    std::string_view rest = *path_ids;
    for (;;) {
      const size_t comma = rest.find(',');
      clear(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  const std::optional<json::Value> body = objectBody(arena, req);
  if (body) {
    if (const auto ids = json::get(*body, "scroll_id")) {
      if (const auto one = json::asStr(*ids)) {
        clear(*one);
      } else if (ids->isArray()) {
        for (const json::Value& v : ids->arrayRef()) {
          if (const auto s = json::asStr(v)) clear(*s);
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
