// Scroll cursors: the complete ordered id list of a scrolling search, kept under a generated
// scroll id so that a client can read the following pages one after another.
//
// A cursor carries a deadline on the monotonic clock; every page request renews it by the
// keep-alive it gives. Expired cursors are swept on every page request, on every 16th
// creation and whenever a creation would pass a limit; there is no timer thread.
//
// The store is bounded: at most `max_open` cursors and `max_ids` ids in all cursors together.
// A creation that would pass either (after the expired cursors are swept) is refused and
// registers nothing. A keep-alive longer than one day counts as one day.
//
// Thread-safety: every member function may be called from any number of threads. `mu_`
// guards the map and every cursor in it; ids are copied before it is taken; it is never
// held while the vector store is called. The sequence counter is an atomic bumped outside
// the lock, so scroll ids are unique without it. Two requests advancing one cursor at once
// get disjoint consecutive pages.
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
};

struct ScrollStore {
  // One page taken from a cursor; texts in the caller's arena.
  struct Batch {
    std::string_view index;
    std::pmr::vector<std::string_view> ids;
    bool done = false;  // the page reached the end of the list
    HitsTotal total{};  // the search's total, as its first page reported it
  };

  enum class CreateErr : std::uint8_t {
    TooMany,      // a limit would be passed
    OutOfMemory,  // nothing was registered
  };

  struct CreateArgs {
    std::string_view index;
    std::span<const std::string_view> ids;  // every match in result order
    std::size_t pos = 0;                    // first id not yet handed out
    std::size_t size = 0;                   // page size
    std::uint64_t ttl_ns = 0;
    HitsTotal total{};  // what the first page reported; every later page repeats it
  };

  explicit ScrollStore(ScrollLimits limits = {}) : limits_(limits) {}
  ScrollStore(const ScrollStore&) = delete;
  ScrollStore& operator=(const ScrollStore&) = delete;

  // Registers a cursor and returns its id ("kvl-scroll-<n>-<monotonic ns>", n counting from 1).
  [[nodiscard]] std::expected<std::string, CreateErr> create(const CreateArgs& a);
  // The next page of the cursor, renewing its deadline; none when the id is unknown or the
  // cursor has expired. A cursor whose ids are all handed out gives empty pages.
  [[nodiscard]] std::optional<Batch> next(std::pmr::memory_resource& mr, std::string_view id,
                                          std::uint64_t ttl_ns);
  // True when a cursor was removed.
  [[nodiscard]] bool remove(std::string_view id);

  // What the store holds now (expired cursors not yet swept included).
  [[nodiscard]] std::size_t openCount();
  [[nodiscard]] std::uint64_t heldIds();

  // Test hook: the monotonic clock the store reads.
  std::uint64_t (*now_ns)() = &sync::monotonicNs;

 private:
  struct Cursor {
    std::string index;
    std::vector<std::string> ids;
    std::size_t pos = 0;
    std::size_t size = 0;
    std::uint64_t deadline_ns = 0;
    HitsTotal total{};
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return boost::hash<std::string_view>()(s);
    }
  };
  using Map =
      boost::unordered_flat_map<std::string, std::unique_ptr<Cursor>, Hash, std::equal_to<>>;

  void sweepLocked(std::uint64_t now);
  [[nodiscard]] bool fitsLocked(std::size_t ids) const noexcept;
  static std::uint64_t deadline(std::uint64_t now, std::uint64_t ttl_ns) noexcept;

  const ScrollLimits limits_;
  std::atomic<std::uint64_t> counter_{0};
  sync::Mutex mu_;  // guards map_, held_ids_ and every cursor
  Map map_;
  std::uint64_t held_ids_ = 0;
};

// One page of a scroll: the hits of the page with their full stored sources and score 1, under
// the search's own total and the same "_shards" block as its first page.
// Err::ScrollMissing for an unknown or expired id, Err::IndexNotFound when the scrolled index
// has gone, Err::Engine when the store fails to read the sources.
[[nodiscard]] std::expected<json::Value, Error> runScroll(engine::local::Engine& eng,
                                                          ScrollStore& store,
                                                          std::pmr::memory_resource& mr,
                                                          std::string_view id,
                                                          std::uint64_t ttl_ns);

}  // namespace kvl::search::executor
