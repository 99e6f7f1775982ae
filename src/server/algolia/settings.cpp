// Index settings: kept as the JSON text last stored per engine index name, in memory only, in a
// table of bounded size. Settings belong to one incarnation of their index: deleting the index
// drops them, so an index made again under the name starts without them.
#include <mutex>
#include <new>
#include <string>

#include "engine/local.h"
#include "server/algolia/internal.h"

namespace kvl::server::algolia {

namespace {

// One settings text, and all keys and texts together; a client cannot grow the table further.
constexpr size_t kMaxSettingsText = size_t{1} << 20;
constexpr size_t kMaxSettingsTotal = size_t{64} << 20;

// The uuid of the engine index (or of the index an alias names); nothing when there is none.
std::optional<std::string> indexUuid(Ctx& ctx, std::string_view index) {
  const auto st = ctx.engine->acquire(index);
  if (!st) return std::nullopt;
  return (*st)->uuid;
}

void eraseLocked(Ctx& ctx, std::unordered_map<std::string, Ctx::Settings>::iterator it) {
  ctx.settings_bytes -= it->first.size() + it->second.text.size();
  ctx.settings.erase(it);
}

}  // namespace

std::optional<json::Value> storedSettings(Ctx& ctx, std::pmr::memory_resource& arena,
                                          std::string_view index) {
  // Read before the lock: no engine call is made under settings_mu.
  const std::optional<std::string> uuid = indexUuid(ctx, index);
  std::string_view text;
  {
    // A PUT frees the text it replaces, so the text is copied before the lock goes.
    std::lock_guard lock(ctx.settings_mu);
    const auto it = ctx.settings.find(std::string(index));
    if (it == ctx.settings.end()) return std::nullopt;
    Ctx::Settings& s = it->second;
    if (!s.uuid.empty() && s.uuid != uuid) {
      // The index they were stored for is gone (deleted, perhaps made again): they went with it.
      eraseLocked(ctx, it);
      return std::nullopt;
    }
    // Settings stored before the first object belong to the index that object made.
    if (s.uuid.empty() && uuid) s.uuid = *uuid;
    text = json::copyText(arena, s.text);
  }
  return json::parse(arena, text);
}

void dropSettings(Ctx& ctx, std::string_view index) {
  std::lock_guard lock(ctx.settings_mu);
  if (const auto it = ctx.settings.find(std::string(index)); it != ctx.settings.end())
    eraseLocked(ctx, it);
}

void getSettings(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index) {
  if (const auto settings = storedSettings(ctx, arena, index)) return sendOk(arena, rsp, *settings);
  // Clients ask for the settings to learn whether an index exists: an index that was never made
  // (and has no settings waiting for it) does not.
  if (!ctx.engine->exists(index)) return jerr(arena, rsp, 404, "index does not exist");
  sendOk(arena, rsp, json::obj(arena));
}

void putSettings(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp, std::string_view index) {
  if (req.body.size() > kMaxSettingsText)
    return jerr(arena, rsp, 400, "settings too large: at most 1 MiB");
  const auto parsed = json::parse(arena, req.body);
  if (!parsed)
    return jerr(arena, rsp, 400, json::notParsedReason(req.body, "invalid settings json"));
  if (!parsed->isObject()) return jerr(arena, rsp, 400, "settings must be a JSON object");
  const std::optional<std::string> uuid = indexUuid(ctx, index);
  {
    std::lock_guard lock(ctx.settings_mu);
    std::string key(index);
    const auto it = ctx.settings.find(key);
    const size_t old = it == ctx.settings.end() ? 0 : it->first.size() + it->second.text.size();
    const size_t total = ctx.settings_bytes - old + key.size() + req.body.size();
    if (total > kMaxSettingsTotal)
      return jerr(arena, rsp, 400, "settings table full: at most 64 MiB in all");
    try {
      Ctx::Settings fresh{.text = std::string(req.body), .uuid = uuid.value_or("")};
      if (it != ctx.settings.end()) {
        it->second.text.swap(fresh.text);
        it->second.uuid.swap(fresh.uuid);
      } else {
        ctx.settings.emplace(std::move(key), std::move(fresh));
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
