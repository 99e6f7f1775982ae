// Whole-index copies: the directory copy a snapshot takes of an open index, the restore of such
// a copy as a new index, and the reset of every index.
//
// Copies never follow symbolic links. The tree copy itself skips (and fails on) links below
// its starting directory; the two ends of a copy are checked here, since opening a directory
// follows a link at the end of its path: a linked source would copy whatever the link points
// at, and deleting a linked destination would empty the link's target.
#include <fmt/format.h>

#include <mutex>
#include <new>
#include <shared_mutex>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "fsx.h"

namespace kvl::engine::local {

namespace ms = index::metastore;

namespace {

// A full copy may meet the store's background work (a compaction replacing files while they
// are read); a fresh attempt usually gets a clean copy.
constexpr int kCopyAttempts = 4;

// Replaces `to` with a copy of the tree at `from`; the first failure when the copy is
// incomplete (a linked source is Io).
fsx::Status replaceWithCopy(std::string_view from, std::string_view to) {
  fsx::deleteTreeOrLink(to);
  if (fsx::isLink(from)) return std::unexpected(fsx::Err::Io);
  return fsx::copyTree(from, to);
}

// A copy counts as good when its collection opens and can count its documents.
bool validateCopy(std::string_view dir) {
  auto coll = store::Collection::open(std::string(dir) + "/zvec");
  if (!coll) return false;
  const bool counted = coll->docCount().has_value();
  coll->close();
  return counted;
}

}  // namespace

std::expected<Engine::SnapshotIndexInfo, Err> Engine::snapshotIndex(
    std::pmr::memory_resource& arena, const SnapshotReq& req) {
  auto pinned = acquire(req.index);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  const std::string src = detail::indexDirOf(data_dir, st.uuid);
  // Clearing a destination that holds the index (or lies inside it) would destroy the very
  // data being copied.
  // Links in the leading parts are not resolved: the data directory's own placement behind a
  // link is thus no obstacle.
  if (fsx::pathsOverlap(src, req.dest_dir, fsx::Links::as_written)) {
    return std::unexpected(Err::Engine);
  }

  // Writers wait for the whole copy, so the copy holds exactly the writes made before it; the
  // background flush and optimisation wait too, so that no file changes under the copy.
  std::lock_guard wl(st.write_mu);
  std::lock_guard ol(st.optimize_mu);
  if (!st.coll.flush()) return std::unexpected(Err::Engine);
  bool copied = false;
  bool disk_full = false;
  for (int attempt = 0; attempt < kCopyAttempts && !copied && !disk_full; ++attempt) {
    auto r = replaceWithCopy(src, req.dest_dir);
    // Another attempt cannot find space the first one lacked.
    disk_full = !r && r.error() == fsx::Err::NoSpace;
    copied = r && validateCopy(req.dest_dir);
  }
  if (!copied) {
    fsx::deleteTreeOrLink(req.dest_dir);
    if (disk_full) {
      fmt::print(stderr, "error: snapshot copy of index [{}] not written: {}\n", st.name,
                 fsx::errText(fsx::Err::NoSpace));
    }
    return std::unexpected(disk_full ? Err::NoSpace : Err::Engine);
  }
  auto docs = st.coll.docCount();
  auto meta = ms::loadIndexMeta(arena, st.loc(data_dir));
  if (!meta) return std::unexpected(Err::Engine);
  return SnapshotIndexInfo{.name = json::copyText(arena, st.name),
                           .uuid = json::copyText(arena, st.uuid),
                           .docs = docs ? *docs : 0,
                           .mappings = meta->mappings,
                           .settings = meta->settings,
                           .created_ms = meta->created_ms};
}

void Engine::resetAllIndices(std::pmr::memory_resource& arena) {
  std::vector<std::string> names;
  try {
    names = indexNames();
    // Indexes that are not open go too: the reset replaces everything this node holds.
    std::shared_lock lock(mu);
    for (const auto& [k, u] : unopened) names.push_back(k);
  } catch (const std::bad_alloc&) {
    // A snapshot install calls this on a raft thread, where nothing may unwind. Nothing is
    // deleted then; the records applied next meet existing indexes.
    return;
  }
  // The deletions belong to this node's reset, not to the replicated history: they are made
  // here and now, also in deferred mode, and never reach the op sink.
  detail::SuppressEmit quiet;
  for (const std::string& n : names) {
    ignoreResult(deleteIndexImpl(arena, n, /*keep_aliases=*/true),
                 "an index deleted meanwhile needs no reset");
  }
}

std::optional<Engine::RestoreError> Engine::restoreRefusal(std::pmr::memory_resource& arena,
                                                           const RestoreReq& req) {
  using Kind = RestoreError::Kind;
  if (!validIndexName(req.target))
    return RestoreError{.kind = Kind::BadName, .reason = kRestoreBadName};
  {
    std::shared_lock lock(mu);
    if (map.contains(req.target) || unopened.contains(req.target))
      return RestoreError{.kind = Kind::Exists, .reason = kRestoreExists};
    // The new index would hide the alias while the cluster metadata still lists it.
    if (aliases.contains(req.target))
      return RestoreError{.kind = Kind::AliasExists, .reason = kAliasNameTaken};
  }
  const RestoreError failed{.kind = Kind::Failed, .reason = kRestoreFailed};
  try {
    if (fsx::isLink(req.source_dir)) return failed;
    auto src = ms::readJson(arena, std::string(req.source_dir) + "/" + std::string(ms::kMetaFile));
    if (!src || !src->isObject()) return failed;
  } catch (const std::bad_alloc&) {
    return failed;
  }
  return std::nullopt;
}

std::expected<void, Engine::RestoreError> Engine::restoreIndex(std::pmr::memory_resource& arena,
                                                               const RestoreReq& req) {
  using Kind = RestoreError::Kind;
  const RestoreError exists{.kind = Kind::Exists, .reason = kRestoreExists};
  const RestoreError alias_exists{.kind = Kind::AliasExists, .reason = kAliasNameTaken};
  const RestoreError failed{.kind = Kind::Failed, .reason = kRestoreFailed};
  const RestoreError no_space{.kind = Kind::NoSpace, .reason = kRestoreNoSpace};
  // A full disk is said as such (and logged); other write failures stay plain failures.
  auto writeFailed = [&](index::metastore::Err e, std::string_view what) {
    const Err mapped = detail::fromMetaWrite(e, Err::Engine, what);
    return mapped == Err::NoSpace ? no_space : failed;
  };
  if (auto refused = restoreRefusal(arena, req)) return std::unexpected(*refused);
  std::string dest;  // set once a copy may exist, which every failure before opening removes
  try {
    // The copy runs without the registry lock, which every request takes to pin an index;
    // the name is claimed when the index is registered (openExisting refuses a name taken
    // meanwhile, and that answers as if the other index had come first).
    auto src = ms::readJson(arena, std::string(req.source_dir) + "/" + std::string(ms::kMetaFile));
    if (!src || !src->isObject()) return std::unexpected(failed);

    const std::string uuid = ms::newUuid();
    dest = detail::indexDirOf(data_dir, uuid);
    auto undo = [&](const RestoreError& e) -> std::expected<void, RestoreError> {
      fsx::deleteTree(dest);
      return std::unexpected(e);
    };
    if (auto copied = replaceWithCopy(req.source_dir, dest); !copied) {
      if (copied.error() != fsx::Err::NoSpace) return undo(failed);
      fmt::print(stderr, "error: restored copy of index [{}] not written: {}\n", req.target,
                 fsx::errText(fsx::Err::NoSpace));
      return undo(no_space);
    }

    ms::IndexMeta meta{.name = req.target, .uuid = uuid};
    meta.created_ms = json::get(*src, "created_ms").and_then(json::asI64).value_or(0);
    meta.settings = json::get(*src, "settings").value_or(json::obj(arena));
    meta.mappings = json::get(*src, "mappings").value_or(json::obj(arena));
    const int64_t next_seq = json::get(*src, "next_seq").and_then(json::asI64).value_or(0);
    meta.next_seq = next_seq < 0 ? 0 : static_cast<uint64_t>(next_seq);
    // The source-only and lazy full-text lists, and how the documents were encoded, are read
    // the way opening an index reads them.
    if (auto copied = ms::loadIndexMeta(arena, {.data_dir = data_dir, .uuid = uuid})) {
      meta.source_only = std::move(copied->source_only);
      if (copied->fts_cols) meta.fts_cols.emplace(std::move(*copied->fts_cols));
      meta.dotted_names_read = copied->dotted_names_read;
    }
    if (auto saved = ms::saveIndexMeta(arena, data_dir, meta); !saved) {
      return undo(writeFailed(saved.error(), "index metadata"));
    }
    // The name is checked again where the index is registered: it may have been taken meanwhile.
    if (auto opened = openIndex(req.target, uuid, /*refuse_alias=*/true); !opened) {
      if (opened.error().from_store) return undo(failed);
      if (opened.error().err == Err::IndexAlreadyExists) return undo(exists);
      if (opened.error().err == Err::AliasExists) return undo(alias_exists);
      return undo(failed);
    }
    dest.clear();  // registered: from here on the index is the engine's to delete
    std::unique_lock lock(mu);
    if (auto saved = saveClusterMetaLocked(arena); !saved) {
      return std::unexpected(writeFailed(saved.error(), "cluster metadata"));
    }
    return {};
  } catch (const std::bad_alloc&) {
    // Kept local: a copy that did not become an index must not stay behind.
    if (!dest.empty()) fsx::deleteTree(dest);
    return std::unexpected(failed);
  }
}

}  // namespace kvl::engine::local
