// Index clones: a new index made from another one's metadata and filled with its documents
// through the ordinary read and write paths, so the copies are logged and numbered like any
// other write of the target.
#include <algorithm>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "engine/local/iter_doc.h"

namespace kvl::engine::local {

namespace {

// The id column is enough to enumerate documents; a small stored column keeps the iterator
// from loading every source just to throw it away.
constexpr std::string_view kIdScanCols[] = {"_version"};

}  // namespace

std::expected<void, Err> Engine::cloneIndex(std::pmr::memory_resource& arena, const CloneReq& req) {
  auto view = getMeta(arena, req.source);
  if (!view) return std::unexpected(view.error());
  json::Value body = json::obj(arena);
  body.objectRef().appendUnique("mappings", view->mappings);
  // The copy is a new index that takes writes (its own first of all): a write block of the
  // source, which clients set before they clone, stays with the source.
  json::Value settings = settingsWith(arena, view->settings, {.path = "blocks.write", .value = {}});
  // A block the client gives the copy waits for the copy's own writes.
  std::optional<SettingChange> block;
  for (const SettingChange& c : req.settings) {
    if (c.path == "blocks.write") {
      block = c;
      continue;
    }
    settings = settingsWith(arena, settings, c);
  }
  body.objectRef().appendUnique("settings", settings);
  if (req.aliases) body.objectRef().appendUnique("aliases", *req.aliases);
  if (auto made = createIndex(arena, req.target, body); !made) {
    return std::unexpected(made.error());
  }
  if (req.created && !req.created()) return std::unexpected(Err::Unavailable);

  // The ids are taken once, up front: documents written to the source after this point
  // may or may not reach the target, like any write racing a copy.
  std::vector<std::string_view> ids;
  {
    auto pinned = acquire(req.source);
    if (!pinned) return std::unexpected(pinned.error());
    auto it = (*pinned)->coll.iterate(std::span<const std::string_view>(kIdScanCols));
    if (!it) return std::unexpected(Err::Engine);
    for (;;) {
      auto doc = it->next();
      if (!doc) return std::unexpected(Err::Engine);
      if (!doc->has_value()) break;
      const detail::IterDoc d(**doc);
      auto pk = d->pk(arena);
      if (pk) ids.push_back(*pk);
    }
  }

  const std::span<const std::string_view> all(ids);
  for (size_t from = 0; from < all.size(); from += kCloneBatch) {
    const auto batch = all.subspan(from, std::min(kCloneBatch, all.size() - from));
    // Sources of one batch live only as long as the batch, so a large clone does not pile
    // every document up in the caller's arena.
    std::pmr::monotonic_buffer_resource scratch;
    auto got = bulkGetDocs(scratch, req.source, batch);
    if (!got) return std::unexpected(got.error());
    std::vector<BulkDocIn> docs;
    docs.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      // The copy takes the source's mapping: what that leaves unmapped stays so.
      if ((*got)[i])
        docs.push_back(
            {.id = batch[i], .source = (*got)[i]->source, .infer = &index::mapping::inferNothing});
    }
    if (docs.empty()) continue;
    // A document the target refuses stays out of the copy; only a failed call ends it.
    auto wrote = bulkIndexDocs(scratch, req.target, docs);
    if (!wrote) return std::unexpected(wrote.error());
  }
  if (block && block->value) {
    auto blocked = putSettings(arena, req.target, std::span(&*block, 1));
    if (!blocked) return std::unexpected(blocked.error().err);
  }
  return {};
}

}  // namespace kvl::engine::local
