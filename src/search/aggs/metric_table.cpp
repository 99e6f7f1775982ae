// The one list of metric aggregation names: what each computes, how typed keys prefix its
// result, and whether results of several indexes can be combined. Parsing, rendering and the
// cross-index refusal all read it, so a metric added here is known to all three at once.
#include <array>

#include "search/aggs.h"

namespace kvl::search::aggs {
namespace {

// The computed metrics come first, in MetricKind order, so a kind is its own row number.
constexpr std::array<MetricInfo, 13> kMetrics{{
    {.name = "avg", .kind = MetricKind::avg, .typed_prefix = "avg", .mergeable = false},
    {.name = "min", .kind = MetricKind::min, .typed_prefix = "min", .mergeable = false},
    {.name = "max", .kind = MetricKind::max, .typed_prefix = "max", .mergeable = false},
    {.name = "sum", .kind = MetricKind::sum, .typed_prefix = "sum", .mergeable = false},
    {.name = "value_count",
     .kind = MetricKind::value_count,
     .typed_prefix = "value_count",
     .mergeable = false},
    {.name = "cardinality",
     .kind = MetricKind::cardinality,
     .typed_prefix = "cardinality",
     .mergeable = false},
    {.name = "stats", .kind = MetricKind::stats, .typed_prefix = "stats", .mergeable = false},
    {.name = "extended_stats",
     .kind = MetricKind::extended_stats,
     .typed_prefix = "extended_stats",
     .mergeable = false},
    {.name = "weighted_avg",
     .kind = MetricKind::weighted_avg,
     .typed_prefix = "weighted_avg",
     .mergeable = false},
    {.name = "percentiles",
     .kind = MetricKind::percentiles,
     .typed_prefix = "tdigest_percentiles",
     .mergeable = false},
    {.name = "percentile_ranks",
     .kind = MetricKind::percentile_ranks,
     .typed_prefix = "tdigest_percentile_ranks",
     .mergeable = false},
    // Known names this server does not compute: a request for them is refused as
    // unsupported, but they still count as metrics a cross-index search cannot merge.
    {.name = "median_absolute_deviation",
     .kind = std::nullopt,
     .typed_prefix = "median_absolute_deviation",
     .mergeable = false},
    {.name = "matrix_stats",
     .kind = std::nullopt,
     .typed_prefix = "matrix_stats",
     .mergeable = false},
}};

constexpr bool rowsFollowKinds() {
  for (std::size_t i = 0; i < kMetrics.size(); ++i) {
    if (kMetrics[i].kind && static_cast<std::size_t>(*kMetrics[i].kind) != i) return false;
  }
  return true;
}
static_assert(rowsFollowKinds(), "computed metrics must sit at the row of their MetricKind");

bool sectionHasUnmergeable(const json::Value& section) noexcept {
  const json::Object* o = section.asObject();
  if (o == nullptr) return false;
  for (const json::Member& agg : *o) {
    const json::Object* def = agg.value.asObject();
    if (def == nullptr) continue;
    for (const json::Member& k : *def) {
      if (const MetricInfo* m = metricInfo(k.key); m != nullptr && !m->mergeable) return true;
    }
    for (const std::string_view sub :
         {std::string_view("aggs"), std::string_view("aggregations")}) {
      if (const json::Value* s = def->find(sub); s != nullptr && sectionHasUnmergeable(*s))
        return true;
    }
  }
  return false;
}

}  // namespace

std::span<const MetricInfo> metricTable() noexcept {
  return kMetrics;
}

const MetricInfo* metricInfo(std::string_view name) noexcept {
  for (const MetricInfo& m : kMetrics) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

std::optional<MetricKind> metricKindOf(std::string_view t) noexcept {
  const MetricInfo* m = metricInfo(t);
  return m != nullptr ? m->kind : std::nullopt;
}

std::string_view metricPrefix(MetricKind k) noexcept {
  return kMetrics[static_cast<std::size_t>(k)].typed_prefix;
}

bool containsUnmergeableMetric(const json::Value& section) noexcept {
  return sectionHasUnmergeable(section);
}

}  // namespace kvl::search::aggs
