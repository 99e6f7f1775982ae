// Scroll cursors: the complete ordered id list of a scrolling search, kept under a generated
// scroll id so that a client can read the following pages one after another.
//
// A cursor carries a deadline on the monotonic clock; every page request renews it by the
// keep-alive it gives. Expired cursors are swept on every page request, on every 16th
// creation and whenever a creation would pass a limit; there is no timer thread.
//
// A cursor belongs to whoever opened it: the admin, or one API key (an owner identity the
// caller derives from the key). Only its owner and the admin read its pages or clear it; to
// anyone else it does not exist. Scroll ids are random, so nobody finds another's cursor by
// counting.
//
// The store is bounded: at most `max_open` cursors, `max_ids` ids and `max_bytes` bytes of
// cursor memory in all cursors together, one key (any owner but the admin) at most a quarter
// of each, so that no key can fill the
// store for the others, and all keys together at most the rest after the admin's reserve of a
// quarter (one at least, for limits of two or more), so that keys filling their shares side by
// side never lock the admin out. Where no key is configured, callers reach every cursor as the
// admin does, and each client address holds at most a quarter as a key would (its share;
// there is no admin then to keep a reserve for), or more while all cursors together stay
// within three quarters, so that a lone client keeps most of the store and others still find room. A cursor's bytes are its ids packed in one buffer with their
// ends, its scores and sort values, plus its texts and a fixed overhead (cursorBytes); they are counted before the copy is
// made, so a refused cursor never holds its ids even for a moment. A creation that would pass a limit (after the expired cursors are
// swept) is refused and registers nothing. A keep-alive longer than one day counts as one day.
//
// Thread-safety: every member function may be called from any number of threads. `mu_`
// guards the map, the per-owner counts and every cursor in it; ids are copied before it is
// taken; it is never held while the vector store is called. Two requests advancing one cursor
// at once get disjoint consecutive pages.
//
// Ownership: the store owns its cursors. A Batch is copied into the caller's arena.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "search/executor.h"
#include "sync.h"

namespace kvl::engine::local {
class Engine;
}

namespace kvl::search::executor {

inline constexpr std::string_view kScrollIdPrefix = "kvl-scroll-";
// The longest keep-alive a cursor gets, whatever the request asks.
inline constexpr std::uint64_t kMaxScrollTtlNs = std::uint64_t{86400} * 1000000000u;

struct ScrollLimits {
  std::size_t max_open = 500;
  std::uint64_t max_ids = 10000000;
  std::uint64_t max_bytes = std::uint64_t{512} << 20;
};

// Who opens, reads or clears a cursor: the admin (an empty owner), who reaches every cursor,
// or the owner identity of one API key.
struct ScrollCaller {
  std::string_view owner{};
  // Whose share of the store the cursors it opens count against, where that is not the owner:
  // a caller without any key (an empty owner) names its client address here, so that each
  // such client is bounded as a key is. Empty: the owner's (none for the admin).
  std::string_view share{};
  [[nodiscard]] bool admin() const noexcept { return owner.empty(); }
  [[nodiscard]] std::string_view shareOf() const noexcept { return share.empty() ? owner : share; }
};

struct ScrollStore {
  // One page taken from a cursor; texts in the caller's arena.
  struct Batch {
    std::string_view index;
    std::pmr::vector<std::string_view> ids;
    bool done = false;  // the page reached the end of the list
    HitsTotal total{};  // the search's total, as its first page reported it
    // The search's "_source" spec as JSON text; empty for the whole source.
    std::string_view source_spec;
    // What else each hit holds (hitOptionsText); empty for nothing.
    std::string_view hit_options;
    std::pmr::vector<double> scores;          // one per id
    std::pmr::vector<std::string_view> sorts;  // one per id under a field sort: its values
    bool sorted = false;                       // the search followed a field sort
  };

  enum class CreateErr : std::uint8_t {
    TooMany,      // a limit would be passed
    OutOfMemory,  // nothing was registered
  };

  struct CreateArgs {
    ScrollCaller caller{};
    std::string_view index;
    std::span<const std::string_view> ids;  // every match in result order
    std::size_t pos = 0;                    // first id not yet handed out
    std::size_t size = 0;                   // page size
    std::uint64_t ttl_ns = 0;
    HitsTotal total{};  // what the first page reported; every later page repeats it
    // The search's "_source" spec as JSON text, which every page applies; empty: the whole
    // source.
    std::string_view source_spec;
    // What else each hit of every page holds (hitOptionsText); empty: nothing.
    std::string_view hit_options;
    std::span<const double> scores;  // one per id (none: every score 1)
    // Under a field sort, one per id: the JSON text of the hit's sort values.
    std::span<const std::string_view> sorts;
    bool sorted = false;
  };

  explicit ScrollStore(ScrollLimits limits = {}) : limits_(limits) {}

  // What a cursor created with `a` holds in the store's memory.
  [[nodiscard]] static std::uint64_t cursorBytes(const CreateArgs& a) noexcept;
  ScrollStore(const ScrollStore&) = delete;
  ScrollStore& operator=(const ScrollStore&) = delete;

  // Registers a cursor owned by the caller and returns its id: kScrollIdPrefix and 32 hex
  // digits of the kernel's random bytes.
  [[nodiscard]] std::expected<std::string, CreateErr> create(const CreateArgs& a);
  // The next page of the cursor, renewing its deadline; none when the id is unknown, the
  // cursor has expired or the caller may not reach it. A cursor whose ids are all handed out
  // gives empty pages.
  [[nodiscard]] std::optional<Batch> next(std::pmr::memory_resource& mr, const ScrollCaller& who,
                                          std::string_view id, std::uint64_t ttl_ns);
  // True when a cursor the caller may reach was removed.
  [[nodiscard]] bool remove(const ScrollCaller& who, std::string_view id);
  // Removes every cursor the caller may reach (all of them for the admin); how many.
  std::size_t removeAll(const ScrollCaller& who);

  // What the store holds now (expired cursors not yet swept included), in all or for one share
  // (ScrollCaller::shareOf; empty: the admin's cursors).
  [[nodiscard]] std::size_t openCount();
  [[nodiscard]] std::uint64_t heldIds();
  [[nodiscard]] std::uint64_t heldBytes();
  [[nodiscard]] std::size_t openCount(std::string_view share);

  // Test hook: the monotonic clock the store reads.
  std::uint64_t (*now_ns)() = &sync::monotonicNs;

 private:
  struct Cursor {
    std::string owner;  // empty: the admin's
    std::string share;  // ScrollCaller::shareOf of its creator: whose share it counts against
    std::string index;
    // Every id, one after another, and where each ends: two allocations for the whole list
    // instead of one string per id.
    std::string id_text;
    std::vector<std::uint32_t> id_ends;
    std::uint64_t bytes = 0;  // cursorBytes, as counted in the usage
    [[nodiscard]] std::size_t count() const noexcept { return id_ends.size(); }
    [[nodiscard]] std::string_view id(std::size_t i) const noexcept {
      const std::uint32_t from = i == 0 ? 0 : id_ends[i - 1];
      return std::string_view(id_text).substr(from, id_ends[i] - from);
    }
    std::size_t pos = 0;
    std::size_t size = 0;
    std::uint64_t deadline_ns = 0;
    HitsTotal total{};
    std::string source_spec;
    std::string hit_options;
    std::vector<double> scores;
    // Under a field sort, each id's sort values as JSON text, packed as the ids are.
    std::string sort_text;
    std::vector<std::uint32_t> sort_ends;
    [[nodiscard]] std::string_view sortValues(std::size_t i) const noexcept {
      const std::uint32_t from = i == 0 ? 0 : sort_ends[i - 1];
      return std::string_view(sort_text).substr(from, sort_ends[i] - from);
    }
    bool sorted = false;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return boost::hash<std::string_view>()(s);
    }
  };
  using Map =
      boost::unordered_flat_map<std::string, std::unique_ptr<Cursor>, Hash, std::equal_to<>>;
  struct Usage {
    std::size_t open = 0;
    std::uint64_t ids = 0;
    std::uint64_t bytes = 0;
    void add(std::uint64_t n_ids, std::uint64_t n_bytes) noexcept {
      ++open;
      ids += n_ids;
      bytes += n_bytes;
    }
    void sub(std::uint64_t n_ids, std::uint64_t n_bytes) noexcept {
      --open;
      ids -= n_ids;
      bytes -= n_bytes;
    }
  };
  using UsageMap = boost::unordered_flat_map<std::string, Usage, Hash, std::equal_to<>>;

  void sweepLocked(std::uint64_t now);
  // `key`: the cursor is a key's (counted among all keys'); `share`: whose share it counts
  // against, empty for none.
  [[nodiscard]] bool fitsLocked(bool key, std::string_view share, std::uint64_t ids,
                                std::uint64_t bytes) const noexcept;
  // Counts a cursor about to be made, or forgets the counts of one that leaves the store.
  void countLocked(bool key, std::string_view share, std::uint64_t ids, std::uint64_t bytes);
  void releaseLocked(bool key, std::string_view share, std::uint64_t ids, std::uint64_t bytes);
  // A new cursor of `a` under a fresh id, made outside the lock.
  [[nodiscard]] std::expected<std::pair<std::string, std::unique_ptr<Cursor>>, CreateErr> build(
      const CreateArgs& a, std::uint64_t n_bytes) const;
  // The cursor of `id` when `who` may reach it, else null.
  [[nodiscard]] Map::iterator findLocked(const ScrollCaller& who, std::string_view id);
  static std::uint64_t deadline(std::uint64_t now, std::uint64_t ttl_ns) noexcept;

  const ScrollLimits limits_;
  std::atomic<std::uint64_t> counter_{0};  // creations, for the sweep of every 16th
  sync::Mutex mu_;  // guards map_, held_, usage_, keys_ and every cursor
  Map map_;
  Usage held_;      // all cursors, those being made included
  UsageMap usage_;  // per share (keys, and keyless client addresses)
  Usage keys_;      // all keys together
};

// One page of a scroll, shown as the search's first page shows its hits: their scores (null
// under a field sort, with the sort values of each hit), their stored sources as the search's
// "_source" spec shows them, with what else the search asked its hits to hold (versions,
// fields, highlights), under the search's own total and the same "_shards" block.
// Err::ScrollMissing for an unknown or expired id, or a cursor `who` may not reach,
// Err::IndexNotFound when the scrolled index has gone, Err::Engine when the store fails to read
// the sources.
[[nodiscard]] std::expected<json::Value, Error> runScroll(
    engine::local::Engine& eng, ScrollStore& store, std::pmr::memory_resource& mr,
    const ScrollCaller& who, std::string_view id, std::uint64_t ttl_ns);

}  // namespace kvl::search::executor
