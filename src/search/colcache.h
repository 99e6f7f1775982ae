// search::colcache — an in-memory copy of selected fields ("columns") of every document of a
// small index, so that scans can filter, sort and aggregate without reading documents.
//
// A Snapshot is built for one mutation version of its index and never changes once
// published. Every write raises the index's version, and the next search that wants the cache
// builds a new snapshot; a search that still holds the old one keeps reading it unchanged.
// Rebuilds keep every column earlier searches asked for, so the columns of an index only grow
// (a field that stopped being cacheable is dropped).
//
// Thread-safety: IndexCache is safe for any number of concurrent searches; at most one build
// runs per index, and requesters that need another snapshot wait for it. A Snapshot is
// immutable and read without locks while referenced.
//
// Ownership: IndexCache::acquire hands out one reference that the caller gives back with
// Snapshot::release (SnapshotRef does that on every way out). Columns, dictionary texts and
// ids live in the snapshot and stay valid while the reference is held. An IndexCache belongs
// to its index state and is freed with it (freeIndexCache).
//
// Lock order: an index's write_mu is taken only to create its cache, with no other lock held;
// IndexCache::mu is never held while the store is queried.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "index/mapping.h"
#include "store/zvec.h"

namespace kvl::engine::local {
struct IndexState;
}

namespace kvl::search::colcache {

// A row without a value for a keyword column.
inline constexpr std::uint32_t kNullId = 0xffffffff;
// A snapshot holds at most this many rows; larger indexes are not served from the cache.
inline constexpr std::size_t kMaxRows = 100000;

enum class Err : std::uint8_t {
  Engine,       // the store query failed (its text is the thread's last store error)
  OutOfMemory,  // the build could not allocate
  TooManyRows,  // the index holds more rows than a snapshot may (it grew after it was counted)
};

// One field over all rows. A null row holds 0, 0.0 or kNullId.
struct Column {
  enum class Kind : std::uint8_t { ints, floats, strs };
  Kind kind = Kind::ints;
  std::span<const std::int64_t> ints;
  std::span<const double> floats;
  std::span<const std::uint32_t> ids;
  std::span<const std::string_view> dict;  // an id is a position here
  std::span<const std::uint8_t> nulls;     // 1 when the row has no value

  [[nodiscard]] bool isNull(std::size_t row) const noexcept { return nulls[row] != 0; }
  // The number of a numeric cell; none for a null row or a keyword column.
  [[nodiscard]] std::optional<double> numAt(std::size_t row) const noexcept {
    if (nulls[row] != 0) return std::nullopt;
    if (kind == Kind::ints) return static_cast<double>(ints[row]);
    if (kind == Kind::floats) return floats[row];
    return std::nullopt;
  }
  // Floats are truncated toward zero.
  [[nodiscard]] std::optional<std::int64_t> intAt(std::size_t row) const noexcept;
  [[nodiscard]] std::uint32_t idAt(std::size_t row) const noexcept {
    return kind == Kind::strs && nulls[row] == 0 ? ids[row] : kNullId;
  }
  [[nodiscard]] std::optional<std::string_view> strAt(std::size_t row) const noexcept {
    const std::uint32_t id = idAt(row);
    if (id == kNullId) return std::nullopt;
    return dict[id];
  }
};

class Snapshot {
 public:
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::uint64_t version = 0;  // the mutation version its requester read before the build
  std::size_t row_count = 0;
  std::vector<std::string_view> pks;  // per row (texts in the arena); no id gives ""
  boost::unordered_flat_map<std::string_view, std::uint32_t> pk_index;  // a repeated id: last row
  boost::unordered_flat_map<std::string_view, Column> cols;             // by field path

  // The column of a field path, or null.
  [[nodiscard]] const Column* get(std::string_view path) const noexcept {
    auto it = cols.find(path);
    return it == cols.end() ? nullptr : &it->second;
  }
  void acquire() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // The call that drops the last reference frees the snapshot.
  static void release(const Snapshot* s) noexcept;

 private:
  friend class IndexCache;
  Snapshot() = default;

  std::pmr::monotonic_buffer_resource arena_;  // ids, column arrays, dictionary texts, map keys
  mutable std::atomic<std::uint32_t> refs_{1};
};

// Holds one reference and gives it back when it goes.
class SnapshotRef {
 public:
  SnapshotRef() = default;
  explicit SnapshotRef(const Snapshot* s) noexcept : s_(s) {}
  SnapshotRef(SnapshotRef&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  SnapshotRef& operator=(SnapshotRef&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  SnapshotRef(const SnapshotRef&) = delete;
  SnapshotRef& operator=(const SnapshotRef&) = delete;
  ~SnapshotRef() { reset(); }

  void reset() noexcept {
    if (s_ != nullptr) Snapshot::release(std::exchange(s_, nullptr));
  }
  [[nodiscard]] const Snapshot* get() const noexcept { return s_; }
  const Snapshot* operator->() const noexcept { return s_; }
  const Snapshot& operator*() const noexcept { return *s_; }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  const Snapshot* s_ = nullptr;
};

class IndexCache {
 public:
  IndexCache() = default;
  IndexCache(const IndexCache&) = delete;
  IndexCache& operator=(const IndexCache&) = delete;
  ~IndexCache();

  // A snapshot of `version` that holds a column for every wanted field, building one when the
  // current snapshot does not fit. Requires: `wanted` are cacheable fields of `table`. A
  // collection of more than `max_rows` documents gives TooManyRows and no snapshot.
  [[nodiscard]] std::expected<SnapshotRef, Err> acquire(
      store::Collection& coll, const index::mapping::FieldTable& table, std::uint64_t version,
      std::span<const index::mapping::FieldDef* const> wanted);

  // Test hook: called by a builder after its store query, before it fills the columns, so a
  // test can make a write or a second search land in the middle of a build.
  static inline void (*on_build)() = nullptr;
  // The most rows a snapshot holds; tests lower it to reach the refusal with a small index.
  static inline std::size_t max_rows = kMaxRows;

 private:
  [[nodiscard]] std::expected<const Snapshot*, Err> build(
      store::Collection& coll, const index::mapping::FieldTable& table, std::uint64_t version,
      std::span<const index::mapping::FieldDef* const> wanted, const Snapshot* prev);

  std::mutex mu_;                      // guards current_, building_
  std::condition_variable cond_;       // broadcast whenever a build ends
  const Snapshot* current_ = nullptr;  // holds one reference of its own
  bool building_ = false;
};

// The index's cache, created on first use under the index's write_mu; null when it cannot be
// allocated.
[[nodiscard]] IndexCache* cacheOf(engine::local::IndexState& st) noexcept;

// The field a name reads from the cache: the field of that path, else of the path cut at its
// last "."; only scalar, columned, non-array fields of a cacheable type. Null otherwise.
[[nodiscard]] const index::mapping::FieldDef* cacheableField(
    const index::mapping::FieldTable& table, std::string_view name) noexcept;

}  // namespace kvl::search::colcache
