// index::tombstones — the versions of an index's recently deleted documents, kept for a while
// (the index's "gc_deletes" window) so that a write carrying a version the document had before
// its deletion, sent late or out of order, can be told from a newer one and refused.
//
// Layout: indices/UUID/tombstones.log, one line per remembered deletion, in the order made:
//   {"id":S,"version":I,"ms":I}
// ending in a line feed; "ms" is the wall-clock time of the deletion (milliseconds since the
// epoch). A later line of an id replaces an earlier one. Lines are appended, each batch with one
// write before the deletions it records are made, so they outlive a crash of the process as
// the store's own writes do; the owner syncs them to the disk now and then (sync), which bounds
// what a crash of the machine may take. A crash amid an append leaves a torn last line, which
// is not read (and is cut off before the next append). The file is
// rewritten whole (temporary file, sync, rename, sync of the folder) when it holds more than
// twice the live lines, and when it is opened holding lines to drop; it goes when nothing is
// left to remember. Golden sample: tests/unit/index/golden/tombstones.log.
//
// Memory: one entry per deletion within the window. Expired entries are dropped when the
// entries have doubled since the last look, and by prune (the maintenance sweep), so what is
// kept stays bounded by the deletions of about one window.
//
// Thread-safety: none; the owner serialises every call (the engine: the index's write_mu).
// Ownership: a Store owns its file handle and its entries; texts returned are owned copies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "fsx.h"

namespace kvl::index::tombstones {

inline constexpr std::string_view kFile = "tombstones.log";

// One deletion to remember: the document and the version its deletion left.
struct Deletion {
  std::string_view id;
  int64_t version = 0;
};

class Store {
 public:
  // A store kept in memory only (no file): what it remembers goes with it.
  Store() = default;
  // A store of a new index, which has remembered nothing yet: its file at `path` is made by
  // the first deletion.
  explicit Store(std::string path) : path_(std::move(path)) {}
  // Reads the file at `path` (missing: nothing remembered yet), keeping the deletions made
  // less than `window_ms` before `now_ms`; rewrites it when it held anything else (expired,
  // replaced, torn or unreadable lines). Errors: the file could not be read, or its rewrite
  // not made (the store is not opened then). Throws std::bad_alloc.
  [[nodiscard]] static std::expected<Store, fsx::Err> open(std::string path, int64_t now_ms,
                                                           int64_t window_ms);
  Store(Store&& o) noexcept;
  Store& operator=(Store&& o) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The version the deletion of `id` left, when it was made less than `window_ms` ago.
  [[nodiscard]] std::optional<int64_t> find(std::string_view id, int64_t now_ms,
                                            int64_t window_ms) const;
  // Remembers `dels` (in order; a later one of an id wins) as made at `now_ms`: written to the
  // file first (one write, not synced: see sync), then in memory. Nothing is remembered with a
  // window of 0 or less, or for a version below 1. Errors (nothing remembered, the file as it
  // was): the append failed. Throws std::bad_alloc.
  [[nodiscard]] std::expected<void, fsx::Err> remember(std::span<const Deletion> dels,
                                                       int64_t now_ms, int64_t window_ms);
  // Makes what was appended since the last sync durable on the disk; nothing to do when nothing
  // was. Errors: the sync failed (the lines stay to be synced again).
  [[nodiscard]] std::expected<void, fsx::Err> sync();
  // Forgets the deletions made `window_ms` or longer before `now_ms`, and rewrites the file
  // when it holds more than twice the lines still live. A failed rewrite leaves the file as it
  // was (and is the error); memory is pruned either way. Throws std::bad_alloc.
  [[nodiscard]] std::expected<void, fsx::Err> prune(int64_t now_ms, int64_t window_ms);
  // Every deletion still within the window, as (id, version), in no particular order.
  [[nodiscard]] std::vector<std::pair<std::string, int64_t>> live(int64_t now_ms,
                                                                  int64_t window_ms) const;
  // Entries held in memory (expired ones not yet pruned included).
  [[nodiscard]] size_t size() const { return map_.size(); }
  // Lines the file holds, as far as this store wrote or read them.
  [[nodiscard]] size_t fileLines() const { return lines_; }

  // The fewest entries (and spare lines) before a look for expired ones, or a rewrite.
  static constexpr size_t kMinSweep = 4096;

 private:
  struct Tomb {
    int64_t version = 0;
    int64_t ms = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };
  using Map = boost::unordered_flat_map<std::string, Tomb, Hash, Eq>;

  static bool alive(const Tomb& t, int64_t now_ms, int64_t window_ms) {
    return window_ms > 0 && now_ms - t.ms < window_ms;
  }
  // Drops expired entries from memory; sets the size at which to look again.
  void dropExpired(int64_t now_ms, int64_t window_ms);
  // Writes the live entries as the whole file (or removes it when there are none).
  [[nodiscard]] std::expected<void, fsx::Err> rewrite();
  // Cuts the file back to its first `whole` bytes (its complete lines).
  [[nodiscard]] std::expected<void, fsx::Err> cutTorn(uint64_t whole);
  void closeFile();

  std::string path_;               // empty: memory only
  std::optional<fsx::Handle> fd_;  // opened for appending at the first append after a rewrite
  Map map_;
  size_t lines_ = 0;
  size_t sweep_at_ = kMinSweep;
  // The file may end in part of a line (a crash, or a failed append that could not be cut
  // off): the next append must not run into it.
  bool torn_ = false;
  bool unsynced_ = false;  // lines were appended through fd_ since its last sync
};

}  // namespace kvl::index::tombstones
