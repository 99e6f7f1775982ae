/*
 * Defines the six process-wide counters declared in the header; each starts at zero when the
 * process starts.
 */
#include "server/metrics.h"

namespace kvl::server::metrics {

std::atomic<int64_t> conns_active{0};
std::atomic<uint64_t> conns_rejected_total{0};
std::atomic<uint64_t> request_timeouts_total{0};
std::atomic<uint64_t> request_budget_trips_total{0};
std::atomic<uint64_t> too_many_buckets_total{0};
std::atomic<uint64_t> fallback_iterator_scans_total{0};

}  // namespace kvl::server::metrics
