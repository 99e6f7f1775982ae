// Helpers shared by the engine's files; not part of its interface.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/local.h"

namespace kvl::engine::local::detail {

// Real-time clock in milliseconds.
[[nodiscard]] int64_t wallMs();
[[nodiscard]] std::string indexDirOf(std::string_view data_dir, std::string_view uuid);
[[nodiscard]] std::string zvecDirOf(std::string_view data_dir, std::string_view uuid);

// Writes `meta` as the index's metadata file. A lazily indexed state first lists there the
// full-text indexes it has built (copied into `arena`), so it reopens in the same mode with
// those known; once written, the file counts as a sequence checkpoint, so the recorded one
// moves up to meta.next_seq. Requires: st.meta_mu held.
[[nodiscard]] std::expected<void, index::metastore::Err> writeMetaLocked(
    std::pmr::memory_resource& arena, std::string_view data_dir, IndexState& st,
    index::metastore::IndexMeta& meta);

// The engine error for a failed metadata write of `what`: a full disk is NoSpace, memory
// `oom`, any other failure `other`. Every failure but memory is logged with its cause.
[[nodiscard]] Err fromMetaWrite(index::metastore::Err e, Err other, std::string_view what,
                                Err oom = Err::OutOfMemory);

// The engine error of a failed store call: NoSpace when the disk is full, else Engine.
[[nodiscard]] inline Err storeErr(const store::Error& e) {
  return store::noSpace(e) ? Err::NoSpace : Err::Engine;
}

// storeErr, with the store's text of the failure.
[[nodiscard]] inline Error storeFailed(const store::Error& e) {
  return Error(storeErr(e), e.text);
}

// What an index still opening at start-up tells its requests, after "index [NAME] is ".
inline constexpr std::string_view kRecoveringReason =
    "recovering: it is being opened after a restart; retry later";

// Refuses a request for the index `index`, which is known but not open because its open failed
// for `reason`, and parks why for Engine::unavailableReason.
std::unexpected<Err> unavailable(std::string_view index, std::string_view reason);
// The same for the index `index` as `u` describes it (failed, or still recovering).
std::unexpected<Err> unavailable(std::string_view index, const Engine::Unopened& u);

// Runs fn(0) .. fn(n - 1), each once, on up to `threads` threads (the caller's among them) and
// returns when all have run. `fn` must not throw. Threads that cannot be started leave their
// share to the others.
void forEachParallel(size_t n, size_t threads, const std::function<void(size_t)>& fn);

// Makes `snap` the state's current snapshot; the state keeps the older ones alive for the
// readers still holding them. While the index's dotted member names are refilled, the snapshot
// reads those fields from the sources first (readWhileRefilled). Requires: st's change lock held.
void installSnapshot(IndexState& st, std::unique_ptr<MetaSnapshot> snap);

// Unless `snap` marks the documents written with member names holding dots read: makes the
// fields of `paths` read from the sources, with their columns still written
// (MetaSnapshot::write_table).
void readWhileRefilled(MetaSnapshot& snap, std::span<const std::string> paths);

// Which stored documents a pass over an index's sources picks (idsNeeding).
struct SourcePick {
  // Whether the parsed source (an object) is picked; `scratch` holds what it reads.
  std::function<bool(std::pmr::memory_resource& scratch, const api::jsonutil::Value& source)> needs;
  // Optional, asked first with the source's text: false passes it over unparsed.
  std::function<bool(std::string_view text)> may_need{};
  // Optional: true ends the pass early, with what it picked so far (so does a deleted index).
  std::function<bool()> halted{};
};

// The ids of the stored documents `pick` picks, in store order. Takes no index lock.
// Errors: Engine, NoSpace (from the store).
[[nodiscard]] std::expected<std::vector<std::string>, Err> idsNeeding(IndexState& st,
                                                                      const SourcePick& pick);

struct Rewritten {
  size_t written = 0;
  size_t refused = 0;  // documents the store would not take (they keep their old row)
};

// Writes the stored documents of `ids` again as `table` encodes them, with their stored source,
// sequence number and version: only the columns change. Ids no longer stored are passed over;
// nothing is logged. Requires: st.write_mu held, so that no write of these documents falls in
// between. Errors: Engine, NoSpace (from the store).
[[nodiscard]] std::expected<Rewritten, Err> rewriteLocked(IndexState& st,
                                                          const index::mapping::FieldTable& table,
                                                          std::span<const std::string_view> ids);

// The index's file of remembered deletions.
[[nodiscard]] std::string tombstonesPathOf(std::string_view data_dir, std::string_view uuid);

// Remembers the deletions `dels` of `st` (the versions they leave) for the index's gc_deletes
// window, as made now: written so that a crash of the process keeps them and, with `sync`,
// synced to the disk so that a crash of the machine keeps them too. Errors (nothing remembered,
// or not known to be on the disk): NoSpace, WriteFailed; running out of memory throws
// std::bad_alloc. Requires: st.write_mu held (or `st` not registered).
[[nodiscard]] std::expected<void, Err> rememberDeletionsLocked(
    IndexState& st, std::span<const index::tombstones::Deletion> dels, bool sync);

// The version the deletion of `id` left, while the index remembers it; 0 when it does not.
// Requires: st.write_mu held.
[[nodiscard]] int64_t deletedVersionLocked(const IndexState& st, std::string_view id);

// Sets the calling thread's suppress flag for a scope and restores it on every exit.
class SuppressEmit {
 public:
  SuppressEmit() : prev_(Engine::suppress_emit) { Engine::suppress_emit = true; }
  ~SuppressEmit() { Engine::suppress_emit = prev_; }
  SuppressEmit(const SuppressEmit&) = delete;
  SuppressEmit& operator=(const SuppressEmit&) = delete;

 private:
  bool prev_;
};

}  // namespace kvl::engine::local::detail
