// Sibling pipelines: one number per bucket of a sibling aggregation, read from the
// accumulated buckets (every bucket, not only those a size or an "after" shows).
#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs {

std::optional<double> pipeBucketVal(std::span<const Metric> subs, std::string_view path_metric,
                                    std::uint64_t doc_count, bool count_flag) noexcept {
  if (count_flag) return static_cast<double>(doc_count);
  for (const auto& m : subs) {
    if (m.name == path_metric) return m.scalarValue();
  }
  return std::nullopt;
}

List<double> collectPipelineValues(Mr& mr, Agg& target, std::string_view path_metric,
                                   bool count_flag) {
  List<double> out(&mr);
  auto take = [&](std::span<const Metric> subs, std::uint64_t doc_count) {
    if (auto v = pipeBucketVal(subs, path_metric, doc_count, count_flag)) out.push_back(*v);
  };
  if (auto* t = target.as<TermsAgg>()) {
    // Every bucket of the answer's list, also those past its size; none under its minimum.
    for (const auto& [k, b] : t->buckets)
      if (b.doc_count >= t->min_doc_count) take(b.subs, b.doc_count);
  } else if (auto* h = target.as<HistAgg>()) {
    // The buckets the histogram shows: its empty ones count 0 documents and hold no metric.
    detail::HistPick pick = detail::pickHist(mr, *h);
    for (const detail::HistEntry& e : pick.shown) take(pick.bucketOf(e).subs, e.dc);
  } else if (auto* c = target.as<CompositeAgg>()) {
    for (const auto& [k, b] : c->buckets) take(b.subs, b.doc_count);
  }
  return out;
}

}  // namespace kvl::search::aggs
