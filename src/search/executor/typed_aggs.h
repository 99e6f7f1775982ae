// Aggregations computed straight from cached columns: whether every aggregation of a request
// can be (planTypedAggs), the per-row counters (typedAggsRow), and the fold of the counters
// into the ordinary aggregation objects (typedAggsFinish), so rendering is the same whichever
// way the numbers were gathered. All or nothing: one aggregation that does not qualify keeps
// the whole search off the cache.
//
// Thread-safety: a typed list belongs to one request and one thread.
//
// Ownership: the list lives in the request arena; it points into the request's AggSet, which
// must outlive it, and into the snapshot, which must stay referenced until typedAggsFinish
// has returned. Functions throw std::bad_alloc when the arena is exhausted.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <vector>

#include "index/mapping.h"
#include "search/aggs.h"
#include "search/colcache.h"

namespace kvl::search::executor {

struct TypedAgg {
  enum class Kind : std::uint8_t { terms, metric, card_str, hist, range_agg };
  explicit TypedAgg(std::pmr::memory_resource* mr)
      : counts(mr), subs(mr), sub_cols(mr), seen(mr), sub_vals(mr) {}

  Kind kind = Kind::metric;
  aggs::TermsAgg* t = nullptr;
  aggs::Metric* m = nullptr;
  aggs::HistAgg* h = nullptr;
  aggs::RangeAgg* r = nullptr;
  const colcache::Column* col = nullptr;
  std::pmr::vector<std::uint64_t> counts;              // terms: matching rows per id
  std::pmr::vector<aggs::Metric> subs;                 // terms: id x sub-metrics
  std::pmr::vector<const colcache::Column*> sub_cols;  // one per sub-metric
  std::pmr::vector<std::uint8_t> seen;                 // card_str: per id
  std::pmr::vector<std::optional<double>> sub_vals;    // hist, range: the current row's
};

using TypedAggs = std::pmr::vector<TypedAgg>;

// The per-keyword sub-metric table of a terms aggregation is refused above this many entries.
inline constexpr std::uint64_t kMaxTermsTable = 4000000;

// The typed list for every aggregation of the set (empty for none), or nothing when one of
// them cannot be computed from the snapshot's columns.
[[nodiscard]] std::optional<TypedAggs> planTypedAggs(std::pmr::memory_resource& mr,
                                                     const index::mapping::FieldTable& table,
                                                     const colcache::Snapshot& snap,
                                                     aggs::AggSet& set);

// Counts one matching row; each row at most once. False when a new bucket passed the set's
// bucket limit (AggSet::limitBuckets); the search is then refused.
[[nodiscard]] bool typedAggsRow(std::pmr::memory_resource& mr, TypedAggs& list, std::size_t row);

// Folds the counters into the aggregation objects; once, after the last row. The terms buckets
// it makes are checked against the bucket limit in the answer, as the other roads' are.
void typedAggsFinish(std::pmr::memory_resource& mr, TypedAggs& list);

}  // namespace kvl::search::executor
