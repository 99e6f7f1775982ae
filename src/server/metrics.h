// Process-wide counters of the server.
//
// Six 64-bit atomics that the transports and search execution bump and that the
// metrics endpoint and the memory reclaimer read. Every access is a relaxed
// atomic operation: the counters are statistics, never used to order other
// memory, so any thread may touch them at any time without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace kvl::server::metrics {

// Open connections of the blocking transport (gauge). A connection thread adds
// one when it starts serving a connection and takes it back once the socket is
// closed; the event-loop transport leaves it alone.
extern std::atomic<int64_t> conns_active;
// Connections the blocking transport's accept loop refused at "server.max-conns".
extern std::atomic<uint64_t> conns_rejected_total;
// Searches that ran past "search.request-timeout-s".
extern std::atomic<uint64_t> request_timeouts_total;
// Requests answered 429 because their memory budget tripped before an answer.
extern std::atomic<uint64_t> request_budget_trips_total;
// Aggregations refused for exceeding the bucket limit.
extern std::atomic<uint64_t> too_many_buckets_total;
// Searches that fell back to iterating every document.
extern std::atomic<uint64_t> fallback_iterator_scans_total;

// Adds one to a counter. The relaxed order is enough: readers only report it.
template <typename T>
inline void bump(std::atomic<T>& counter, T by = 1) {
  counter.fetch_add(by, std::memory_order_relaxed);
}

// The named guard events, one atomic add each, callable from any thread.
inline void connOpened() {
  bump(conns_active, int64_t{1});
}
inline void connClosed() {
  conns_active.fetch_sub(1, std::memory_order_relaxed);
}
inline void connRejected() {
  bump(conns_rejected_total);
}
inline void requestTimedOut() {
  bump(request_timeouts_total);
}
inline void budgetTripped() {
  bump(request_budget_trips_total);
}
inline void bucketLimitHit() {
  bump(too_many_buckets_total);
}
inline void fallbackIteratorScan() {
  bump(fallback_iterator_scans_total);
}

}  // namespace kvl::server::metrics
