// Index settings: kept as the JSON text last stored per engine index name, in memory only, in a
// table of bounded size.
#include <mutex>
#include <new>
#include <string>

#include "server/algolia/internal.h"

namespace kvl::server::algolia {

namespace {

// One settings text, and all keys and texts together; a client cannot grow the table further.
constexpr size_t kMaxSettingsText = size_t{1} << 20;
constexpr size_t kMaxSettingsTotal = size_t{64} << 20;

}  // namespace

std::optional<json::Value> storedSettings(Ctx& ctx, std::pmr::memory_resource& arena,
                                          std::string_view index) {
  std::string_view text;
  {
    // A PUT frees the text it replaces, so the text is copied before the lock goes.
    std::lock_guard lock(ctx.settings_mu);
    const auto it = ctx.settings.find(std::string(index));
    if (it == ctx.settings.end()) return std::nullopt;
    text = json::copyText(arena, it->second);
  }
  return json::parse(arena, text);
}

void getSettings(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index) {
  const auto settings = storedSettings(ctx, arena, index);
  sendOk(arena, rsp, settings ? *settings : json::obj(arena));
}

void putSettings(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp, std::string_view index) {
  if (req.body.size() > kMaxSettingsText)
    return jerr(arena, rsp, 400, "settings too large: at most 1 MiB");
  const auto parsed = json::parse(arena, req.body);
  if (!parsed) return jerr(arena, rsp, 400, "invalid settings json");
  if (!parsed->isObject()) return jerr(arena, rsp, 400, "settings must be a JSON object");
  {
    std::lock_guard lock(ctx.settings_mu);
    std::string key(index);
    const auto it = ctx.settings.find(key);
    const size_t old = it == ctx.settings.end() ? 0 : it->first.size() + it->second.size();
    const size_t total = ctx.settings_bytes - old + key.size() + req.body.size();
    if (total > kMaxSettingsTotal)
      return jerr(arena, rsp, 400, "settings table full: at most 64 MiB in all");
    try {
      if (it != ctx.settings.end()) {
        std::string copy(req.body);
        it->second.swap(copy);
      } else {
        ctx.settings.emplace(std::move(key), std::string(req.body));
      }
    } catch (const std::bad_alloc&) {
      // Both branches leave the table as it was when the copy cannot be made.
      return jerr(arena, rsp, 500, "oom");
    }
    ctx.settings_bytes = total;
  }
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("taskID", json::int_(static_cast<int64_t>(nextTask(ctx))));
  o.objectRef().appendUnique("updatedAt", json::str(kTimestamp));
  sendOk(arena, rsp, o);
}

}  // namespace kvl::server::algolia
