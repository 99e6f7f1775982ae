// Sibling pipelines: one number per bucket of a sibling aggregation, read from the
// accumulated buckets (every bucket, not only those a size or an "after" shows).
//
// A buckets path names the sibling and, after ">", what each bucket gives: its count
// ("_count", or nothing), a single-value metric by its name, or a member of a multi-value one
// ("stats.max", "pct.99", "pct[99.9]"). A path that names nothing the buckets hold is refused
// when the request is parsed, so a pipeline never answers null for a misspelt path.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs {

namespace {

// The metric of a path and, for a multi-value one, its member.
struct MetricPath {
  std::string_view metric;
  std::string_view member;
};

MetricPath splitMetricPath(std::string_view path) noexcept {
  if (const std::size_t br = path.find('['); br != std::string_view::npos && path.back() == ']')
    return {path.substr(0, br), path.substr(br + 1, path.size() - br - 2)};
  const std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {path, {}};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

bool countPath(std::string_view path) noexcept {
  return path.empty() || path == "_count";
}

// The sub-metric specifications of the bucket kinds a pipeline reads; null for other kinds.
const List<Metric>* bucketMetrics(const Agg& a) noexcept {
  if (const auto* t = a.as<TermsAgg>()) return &t->sub_specs;
  if (const auto* h = a.as<HistAgg>()) return &h->sub_specs;
  if (const auto* c = a.as<CompositeAgg>()) return &c->sub_specs;
  if (const auto* r = a.as<RangeAgg>()) return &r->sub_specs;
  if (const auto* g = a.as<GeoDistAgg>()) return &g->sub_specs;
  return nullptr;
}

// Whether a metric's rendered result has the member (as an order by it reads members).
bool hasMember(Mr& mr, const Metric& spec, std::string_view member) {
  Metric m = spec.fresh(mr);
  const json::Value r = m.render(mr);
  if (json::get(r, member)) return true;
  const auto values = json::get(r, "values");
  if (!values || !values->isObject()) return false;
  return json::get(*values, member) || json::get(*values, fmt::format("{}.0", member));
}

[[noreturn]] void refusePath(Mr& mr, const PipelineAgg& p, std::string_view why) {
  throw detail::Fail{Err::Refused,
                     json::copyText(mr, fmt::format("Invalid buckets_path [{}] of [{}]: {}",
                                                    p.path, p.name, why))};
}

void checkPipeline(Mr& mr, AggSet& set, const PipelineAgg& p) {
  const auto target =
      std::ranges::find_if(set.aggs, [&](const Agg& a) { return aggName(a) == p.path_agg; });
  if (target == set.aggs.end())
    refusePath(mr, p, fmt::format("no sibling aggregation is named [{}]", p.path_agg));
  // A composite otherwise holds only the buckets of its page.
  if (auto* c = target->as<CompositeAgg>()) c->every_bucket = true;
  const List<Metric>* subs = bucketMetrics(*target);
  if (subs == nullptr)
    refusePath(mr, p,
               fmt::format("[{}] has no buckets to read (name a terms, histogram, "
                           "date_histogram, range, date_range, geo_distance or composite "
                           "aggregation)",
                           p.path_agg));
  if (countPath(p.path_metric)) return;
  const MetricPath mp = splitMetricPath(p.path_metric);
  const auto m = std::ranges::find(*subs, mp.metric, &Metric::name);
  if (m == subs->end())
    refusePath(mr, p,
               fmt::format("[{}] has no metric sub-aggregation [{}] (use [_count] or the name "
                           "of a metric sub-aggregation)",
                           p.path_agg, mp.metric));
  const bool single = metricRow(m->kind).single_value;
  if (single && !mp.member.empty())
    refusePath(mr, p, fmt::format("[{}] is a single-value metric", mp.metric));
  if (!single && mp.member.empty())
    refusePath(mr, p,
               fmt::format("[{}] has several values; name one, as in [{}.max] or [{}.99]",
                           mp.metric, mp.metric, mp.metric));
  if (!single && !hasMember(mr, *m, mp.member))
    refusePath(mr, p, fmt::format("[{}] has no value [{}]", mp.metric, mp.member));
}

}  // namespace

namespace detail {

void checkPipelines(Mr& mr, AggSet& set) {
  for (const Agg& a : set.aggs)
    if (const auto* p = a.as<PipelineAgg>()) checkPipeline(mr, set, *p);
}

}  // namespace detail

std::optional<double> pipeBucketVal(Mr& mr, std::span<Metric> subs, std::string_view path_metric,
                                    std::uint64_t doc_count) {
  if (countPath(path_metric)) return static_cast<double>(doc_count);
  const MetricPath mp = splitMetricPath(path_metric);
  const auto m = std::ranges::find(subs, mp.metric, &Metric::name);
  if (m == subs.end()) return std::nullopt;
  if (mp.member.empty() && m->kind != MetricKind::weighted_avg) return m->scalarValue();
  return detail::orderValue(mr, *m, mp.member);
}

List<PipeValue> collectPipelineValues(Mr& mr, Agg& target, std::string_view path_metric) {
  List<PipeValue> out(&mr);
  auto take = [&](std::span<Metric> subs, std::uint64_t doc_count, auto&& key) {
    if (auto v = pipeBucketVal(mr, subs, path_metric, doc_count))
      out.push_back({.key = key(), .value = *v});
  };
  if (auto* t = target.as<TermsAgg>()) {
    // Every bucket of the answer's list, in its order, also those past its size; none under
    // its minimum.
    const detail::TermsPick all =
        detail::pickTerms(mr, *t, std::numeric_limits<std::uint64_t>::max());
    for (const auto& e : all.kept) {
      take(e.bucket->subs, e.dc, [&] {
        return detail::keyAsString(mr, e.kind, e.key, t->format).value_or(e.key);
      });
    }
  } else if (auto* h = target.as<HistAgg>()) {
    // The buckets the histogram shows: its empty ones count 0 documents and hold no metric.
    detail::HistPick pick = detail::pickHist(mr, *h);
    for (const detail::HistEntry& e : pick.shown)
      take(pick.bucketOf(e).subs, e.dc, [&] {
        if (h->is_date) return detail::histKeyText(mr, *h, e.k);
        return json::copyText(mr, detail::doubleKeyText(h->lowerBound(e.k)));
      });
  } else if (auto* c = target.as<CompositeAgg>()) {
    // Every bucket, whatever "after" and "size" show, in key order.
    List<CompositeAgg::CBucket*> all(&mr);
    all.reserve(c->buckets.size());
    for (auto& kv : c->buckets) all.push_back(&kv.second);
    std::ranges::sort(all, [&](const auto* a, const auto* b) {
      return c->lessThan(a->keyvals, b->keyvals);
    });
    for (CompositeAgg::CBucket* b : all) {
      take(b->subs, b->doc_count, [&] {
        auto text = json::valueToString(mr, detail::compositeKey(mr, *c, b->keyvals));
        if (!text) throw std::bad_alloc();
        return *text;
      });
    }
  } else if (auto* r = target.as<RangeAgg>()) {
    for (auto& range : r->ranges)
      take(range.bucket.subs, range.bucket.doc_count, [&] { return range.key; });
  } else if (auto* g = target.as<GeoDistAgg>()) {
    for (auto& range : g->ranges)
      take(range.bucket.subs, range.bucket.doc_count, [&] { return range.key; });
  }
  return out;
}

}  // namespace kvl::search::aggs
