// The one list of metric aggregation names: what each computes, the keys its body takes, how
// typed keys prefix its result, whether it has one value or several, and whether results of
// several indexes can be combined. Parsing, rendering, orders and buckets paths by a metric and
// the cross-index refusal all read it, so a metric added here is known to all of them at once.
#include <array>

#include "search/aggs.h"

namespace kvl::search::aggs {
namespace {

// Body keys every field metric takes besides its own: the value's field or script, the value
// of documents without one, how the value is written, and a type hint for unmapped fields.
constexpr std::string_view kFieldKeys[] = {"field", "script", "missing", "format", "value_type"};
// Sketch settings of the peers' estimating metrics: this server counts exactly, so they change
// nothing and are taken.
constexpr std::string_view kCardinalityKeys[] = {"field",      "script",
                                                 "missing",    "format",
                                                 "value_type", "precision_threshold",
                                                 "execution_hint"};
constexpr std::string_view kExtendedStatsKeys[] = {"field",  "script",     "missing",
                                                   "format", "value_type", "sigma"};
constexpr std::string_view kPercentilesKeys[] = {"field",      "script", "missing", "format",
                                                 "value_type", "percents", "keyed", "tdigest",
                                                 "hdr"};
constexpr std::string_view kPercentileRanksKeys[] = {"field",      "script", "missing", "format",
                                                     "value_type", "values", "keyed",   "tdigest",
                                                     "hdr"};
constexpr std::string_view kWeightedAvgKeys[] = {"value", "weight", "format", "value_type"};

// The computed metrics come first, in MetricKind order, so a kind is its own row number. Every
// computed metric keeps its whole state (sums, extremes, distinct texts, samples), so results of
// several indexes combine exactly.
constexpr std::array<MetricInfo, 13> kMetrics{{
    {.name = "avg",
     .kind = MetricKind::avg,
     .typed_prefix = "avg",
     .mergeable = true,
     .single_value = true,
     .keys = kFieldKeys},
    {.name = "min",
     .kind = MetricKind::min,
     .typed_prefix = "min",
     .mergeable = true,
     .single_value = true,
     .keys = kFieldKeys},
    {.name = "max",
     .kind = MetricKind::max,
     .typed_prefix = "max",
     .mergeable = true,
     .single_value = true,
     .keys = kFieldKeys},
    {.name = "sum",
     .kind = MetricKind::sum,
     .typed_prefix = "sum",
     .mergeable = true,
     .single_value = true,
     .keys = kFieldKeys},
    {.name = "value_count",
     .kind = MetricKind::value_count,
     .typed_prefix = "value_count",
     .mergeable = true,
     .single_value = true,
     .keys = kFieldKeys},
    {.name = "cardinality",
     .kind = MetricKind::cardinality,
     .typed_prefix = "cardinality",
     .mergeable = true,
     .single_value = true,
     .keys = kCardinalityKeys},
    {.name = "stats",
     .kind = MetricKind::stats,
     .typed_prefix = "stats",
     .mergeable = true,
     .single_value = false,
     .keys = kFieldKeys},
    {.name = "extended_stats",
     .kind = MetricKind::extended_stats,
     .typed_prefix = "extended_stats",
     .mergeable = true,
     .single_value = false,
     .keys = kExtendedStatsKeys},
    {.name = "weighted_avg",
     .kind = MetricKind::weighted_avg,
     .typed_prefix = "weighted_avg",
     .mergeable = true,
     .single_value = true,
     .keys = kWeightedAvgKeys},
    {.name = "percentiles",
     .kind = MetricKind::percentiles,
     .typed_prefix = "tdigest_percentiles",
     .mergeable = true,
     .single_value = false,
     .keys = kPercentilesKeys},
    {.name = "percentile_ranks",
     .kind = MetricKind::percentile_ranks,
     .typed_prefix = "tdigest_percentile_ranks",
     .mergeable = true,
     .single_value = false,
     .keys = kPercentileRanksKeys},
    // Known names this server does not compute: a request for them is refused as
    // unsupported, and a search of several indexes refuses them before any index runs.
    {.name = "median_absolute_deviation",
     .kind = std::nullopt,
     .typed_prefix = "median_absolute_deviation",
     .mergeable = false,
     .single_value = true,
     .keys = {}},
    {.name = "matrix_stats",
     .kind = std::nullopt,
     .typed_prefix = "matrix_stats",
     .mergeable = false,
     .single_value = false,
     .keys = {}},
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
  return metricRow(k).typed_prefix;
}

const MetricInfo& metricRow(MetricKind k) noexcept {
  return kMetrics[static_cast<std::size_t>(k)];
}

bool containsUnmergeableMetric(const json::Value& section) noexcept {
  return sectionHasUnmergeable(section);
}

}  // namespace kvl::search::aggs
