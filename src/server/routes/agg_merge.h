// server::routes aggregation merge — one "aggregations" object from the rendered
// aggregation results of several indexes (cross-index search, multi-search lines that
// name several indexes), and the test that refuses, before any index runs, the metrics
// whose rendered values cannot be combined exactly.
//
// The per-index results arrive as rendered JSON trees, so each aggregation's kind is
// recognised from the shape of its value: document counts add up, bucket lists are
// recombined by key, top hits are re-ranked by score, and everything else (metric
// values, plain members) is taken from the first index that answered.
//
// Thread-safety: pure functions over trees the caller owns; the inputs are only read.
// Ownership: the merged tree is built in `arena` and may share scalar texts and whole
// sub-trees (bucket members, hits) with the inputs, so the inputs' texts must outlive it.
#pragma once

#include <memory_resource>
#include <span>

#include "api/jsonutil.h"
#include "search/aggs.h"
#include "server/routes.h"

namespace kvl::server::routes {

// Whether a request's aggregation section asks, at any depth (under "aggs" or
// "aggregations"), for a metric that cannot be merged across indexes (avg, sum, min, max,
// value_count, cardinality, stats, extended_stats, weighted_avg, percentiles,
// percentile_ranks, median_absolute_deviation, matrix_stats). Anything but an object
// gives false.
[[nodiscard]] bool aggsContainUnmergeableMetric(const json::Value& aggs) noexcept;

// What the merge knows of the request: its parsed aggregations, when they parse, tell every
// result's kind (a histogram and a range render alike), its order and its gaps; without them
// the kinds are told by shape.
struct MergeSpec {
  const search::aggs::AggSet* aggs = nullptr;
  // The bucket limit of the search; a merged histogram shows its empty buckets only up to it
  // (at most 2^24 when there is none).
  std::int64_t max_buckets = 0;
};

// Merges the rendered "aggregations" objects of the indexes that answered one, in index
// order, name by name. The result keeps the first object's names in its order; names
// only later objects hold are dropped. When the first result is not an object it is
// returned unchanged; an empty list gives null. Buckets keep their kind's order and shape:
// terms by count with their error and other-count members, histograms by key with the empty
// buckets between the first and the last (unless min_doc_count asks otherwise), ranges in
// request order, composite buckets in their key order cut to their size with a new
// "after_key". An exhausted arena throws std::bad_alloc.
[[nodiscard]] json::Value mergeAggregations(std::pmr::memory_resource& arena,
                                            std::span<const json::Value> results,
                                            const MergeSpec& spec = {});

// Merges single-bucket results (filter, missing, global, nested, a filters bucket): the
// integer "doc_count" values are summed and the remaining members (sub-aggregations,
// plain members such as a key) are merged with mergeAggregations. An exhausted arena throws
// std::bad_alloc.
[[nodiscard]] json::Value mergeDocCountViews(std::pmr::memory_resource& arena,
                                             std::span<const json::Value> views,
                                             const MergeSpec& spec = {});

}  // namespace kvl::server::routes
