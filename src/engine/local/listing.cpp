// Index listings and per-index metrics. The registry lock is held only to copy the names; the
// counting happens under a pin per index, so a slow collection never blocks the registry, and an
// index deleted in between is simply left out.
#include <mutex>
#include <new>
#include <shared_mutex>

#include "engine/local.h"
#include "engine/local/internal.h"

namespace kvl::engine::local {

namespace {

// Runs `visit(name, state)` on every registered index under its own pin. The names are copied
// under the registry lock first, so no index lock is taken while the registry is held.
template <class Visit>
void forEachPinned(Engine& eng, Visit&& visit) {
  for (const std::string& name : eng.indexNames()) {
    auto pinned = eng.acquire(name);
    if (!pinned) continue;
    visit(name, **pinned);
  }
}

// A collection that cannot report statistics counts as empty rather than failing the listing.
uint64_t docsOr0(IndexState& st) {
  auto n = st.coll.docCount();
  return n ? *n : 0;
}

}  // namespace

std::expected<std::vector<Engine::IndexInfo>, Err> Engine::listIndices(
    std::pmr::memory_resource& arena) {
  std::vector<IndexInfo> out;
  forEachPinned(*this, [&](const std::string& name, IndexState& st) {
    out.push_back({.name = json::copyText(arena, name),
                   .uuid = json::copyText(arena, st.uuid),
                   .docs = docsOr0(st)});
  });
  return out;
}

std::vector<Engine::UnopenedInfo> Engine::unopenedIndices(std::pmr::memory_resource& arena) {
  std::vector<UnopenedInfo> out;
  std::shared_lock lock(mu);
  out.reserve(unopened.size());
  for (const auto& [name, u] : unopened) {
    out.push_back({.name = json::copyText(arena, name),
                   .uuid = json::copyText(arena, u.uuid),
                   .error = json::copyText(arena, u.error),
                   .reason = json::copyText(arena, u.reason),
                   .recovering = u.recovering});
  }
  return out;
}

std::expected<std::vector<Engine::IndexMetric>, Err> Engine::indexMetrics(
    std::pmr::memory_resource& arena) {
  std::vector<IndexMetric> out;
  forEachPinned(*this, [&](const std::string& name, IndexState& st) {
    size_t fts = 0;
    {
      std::lock_guard g(st.fts_mu);
      fts = st.fts_ready.size();
    }
    out.push_back({.name = json::copyText(arena, name),
                   .docs = docsOr0(st),
                   .segments = segmentCount(st.uuid),
                   .fts_materialized = fts});
  });
  return out;
}

std::expected<Engine::MetaView, Err> Engine::getMeta(std::pmr::memory_resource& arena,
                                                     std::string_view name) {
  auto pinned = acquire(name);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  // The snapshot stays valid while pinned; its trees are copied so the view outlives the pin.
  const MetaSnapshot& snap = st.snap();
  auto copy = [&](const json::Value& v) -> std::optional<json::Value> {
    auto text = json::stringify(arena, v);
    if (!text) return std::nullopt;
    return json::parse(arena, *text);
  };
  auto settings = copy(snap.meta.settings);
  auto mappings = copy(snap.meta.mappings);
  if (!settings || !mappings) return std::unexpected(Err::Engine);
  return MetaView{.name = json::copyText(arena, st.name),
                  .uuid = json::copyText(arena, st.uuid),
                  .settings = *settings,
                  .mappings = *mappings,
                  .created_ms = snap.meta.created_ms};
}

}  // namespace kvl::engine::local
