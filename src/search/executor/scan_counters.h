// The process-wide counters that scans bump: iterator fall-backs, scans stopped by the request
// deadline, and aggregations refused for too many buckets.
//
// The counters themselves belong to the server's metrics (which the search layer must not
// include), so the search layer reaches them through this table of pointers. Until start-up
// points it at the server's counters it points at counters of its own, which keeps searches
// (and their tests) working without a server.
//
// Thread-safety: the table is written once during start-up, before any search runs, and only
// read afterwards; the counters are atomics bumped with relaxed order (they order nothing).
#pragma once

#include <atomic>
#include <cstdint>

namespace kvl::search::executor {

struct ScanCounters {
  std::atomic<std::uint64_t>* iterator_scans = nullptr;    // scans that visit every document
  std::atomic<std::uint64_t>* timeouts = nullptr;          // scans ended by the deadline
  std::atomic<std::uint64_t>* too_many_buckets = nullptr;  // answers refused for buckets
};

namespace detail {
inline std::atomic<std::uint64_t> own_iterator_scans{0};
inline std::atomic<std::uint64_t> own_timeouts{0};
inline std::atomic<std::uint64_t> own_too_many_buckets{0};
}  // namespace detail

// Start-up replaces this with the server's counters.
inline ScanCounters scan_counters{.iterator_scans = &detail::own_iterator_scans,
                                  .timeouts = &detail::own_timeouts,
                                  .too_many_buckets = &detail::own_too_many_buckets};

inline void bumpCounter(std::atomic<std::uint64_t>* c) noexcept {
  if (c != nullptr) c->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace kvl::search::executor
