// Typed aggregations over cached columns. Dictionary ids index flat arrays, so terms and
// cardinality cost one increment per row with no hashing; keyword texts are copied once per
// bucket, at the end.
#include "search/executor/typed_aggs.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "search/aggs/internal.h"
#include "search/executor/cache_pred.h"

namespace kvl::search::executor {

namespace mapping = index::mapping;
using aggs::MetricKind;
using colcache::Column;
using mapping::OsType;

namespace {

bool numericType(OsType t) {
  // Every mapped type except keyword and boolean counts as numeric here.
  return t != OsType::keyword && t != OsType::boolean;
}

// The column of a numeric field, or null.
const Column* numericColumn(const mapping::FieldTable& table, const colcache::Snapshot& snap,
                            std::string_view field) {
  // Null when the field has no cache definition, is a keyword or boolean, or the snapshot holds no
  // column at its path.
  const auto* f = cacheDef(table, field);
  if (f == nullptr || !numericType(f->os_type)) return nullptr;
  return snap.get(f->path);
}

const Column* keywordColumn(const mapping::FieldTable& table, const colcache::Snapshot& snap,
                            std::string_view field) {
  const auto* f = cacheDef(table, field);
  if (f == nullptr || f->os_type != OsType::keyword) return nullptr;
  const Column* c = snap.get(f->path);
  // Only a string column has the dictionary ids the terms and cardinality counters index by.
  return c != nullptr && c->kind == Column::Kind::strs ? c : nullptr;
}

// A script's value is what the document path aggregates; the columns cannot give it. Nor do
// they tell which documents lack the field, which a "missing" value stands in for.
bool subMetricOk(const aggs::Metric& m) {
  if (m.script != nullptr || m.missing) return false;
  switch (m.kind) {
    case MetricKind::avg:
    case MetricKind::min:
    case MetricKind::max:
    case MetricKind::sum:
    case MetricKind::value_count:
    case MetricKind::stats:
    case MetricKind::extended_stats:
      return true;
    default:
      return false;
  }
}

// The columns of every sub-metric, or false when one does not qualify.
bool subColumns(const mapping::FieldTable& table, const colcache::Snapshot& snap,
                const aggs::List<aggs::Metric>& specs, std::pmr::vector<const Column*>& out) {
  // Pushes one column per spec, in spec order, so `sub_cols[s]` pairs with the s-th sub-metric. On
  // false the list may be partly filled, but the caller then refuses the whole set.
  for (const auto& s : specs) {
    if (!subMetricOk(s)) return false;
    const Column* c = numericColumn(table, snap, s.field);
    if (c == nullptr) return false;
    out.push_back(c);
  }
  return true;
}

void readSubs(TypedAgg& e, std::size_t row) {
  // Overwrites the current row's values. A row without a value leaves `nullopt`, which `feedVals`
  // skips.
  for (std::size_t s = 0; s < e.sub_cols.size(); ++s) e.sub_vals[s] = e.sub_cols[s]->numAt(row);
}

void feedVals(aggs::List<aggs::Metric>& subs, const std::pmr::vector<std::optional<double>>& vals) {
  for (std::size_t s = 0; s < vals.size() && s < subs.size(); ++s) {
    if (vals[s]) subs[s].accumulateNum(*vals[s]);
  }
}

// False when a new bucket passes the bucket limit.
bool histBump(std::pmr::memory_resource& mr, TypedAgg& e, double v) {
  // The limit is found where `bucketAt` returns null for a new bucket.
  aggs::HistAgg& h = *e.h;
  // The same bucket the document path computes; none outside the hard bounds.
  const auto k = h.bucketOf(v);
  // A value outside the hard bounds counts nowhere but is not a failure.
  if (!k) return true;
  aggs::Bucket* b = h.bucketAt(mr, *k);
  if (b == nullptr) return false;
  ++b->doc_count;
  feedVals(b->subs, e.sub_vals);
  return true;
}

void rangeBump(std::pmr::memory_resource& mr, TypedAgg& e, double v) {
  aggs::RangeAgg& r = *e.r;
  for (auto& spec : r.ranges) {
    // `from` is inclusive and `to` exclusive: with from 10 and to 20, 10 is counted and 20 is not.
    // The loop does not stop at the first hit, so a value counts in every range that holds it.
    if (spec.from && !(*spec.from <= v)) continue;
    if (spec.to && !(*spec.to > v)) continue;
    // Sub-metrics of a range bucket are created on its first hit.
    if (spec.bucket.subs.empty() && !r.sub_specs.empty()) {
      aggs::detail::freshSubs(mr, r.sub_specs, spec.bucket.subs);
    }
    ++spec.bucket.doc_count;
    feedVals(spec.bucket.subs, e.sub_vals);
  }
}

}  // namespace

// Entries keep pointers into `set.aggs` and into the snapshot's columns. Any aggregation that does
// not qualify returns `nullopt` for the whole set.
std::optional<TypedAggs> planTypedAggs(std::pmr::memory_resource& mr,
                                       const mapping::FieldTable& table,
                                       const colcache::Snapshot& snap, aggs::AggSet& set) {
  TypedAggs out(&mr);
  out.reserve(set.aggs.size());
  for (auto& a : set.aggs) {
    TypedAgg e(&mr);
    switch (a.kind()) {
      case aggs::Agg::Kind::terms: {
        auto& t = *a.as<aggs::TermsAgg>();
        // A column holds no value for a document without one: "missing" is the documents'.
        if (t.top_spec || t.include_regex || t.exclude_regex || t.include_list || t.exclude_list ||
            t.missing)
          return std::nullopt;
        e.col = keywordColumn(table, snap, t.field);
        if (e.col == nullptr || !subColumns(table, snap, t.sub_specs, e.sub_cols)) {
          return std::nullopt;
        }
        const std::uint64_t d = e.col->dict.size();
        const std::uint64_t s = t.sub_specs.size();
        // The bound covers the count table even without sub-metrics. With 1,000,000 keywords and 5
        // sub-metrics the table needs 5,000,000 entries and is refused; with no sub-metrics it
        // needs 1,000,000 and is kept.
        if (d * std::max<std::uint64_t>(s, 1) > kMaxTermsTable) return std::nullopt;
        e.kind = TypedAgg::Kind::terms;
        e.t = &t;
        e.counts.assign(d, 0);
        // The table is laid out id-major: keyword `id` and sub-metric `s` sit at `id * s_n + s`.
        // With 3 sub-metrics, id 2 and sub-metric 1 sit at index 7.
        e.subs.reserve(d * s);
        for (std::uint64_t id = 0; id < d; ++id) {
          for (const auto& spec : t.sub_specs) e.subs.push_back(spec.fresh(mr));
        }
        break;
      }
      case aggs::Agg::Kind::metric: {
        auto& m = *a.as<aggs::Metric>();
        if (m.script != nullptr || m.missing) return std::nullopt;
        if (m.kind == MetricKind::cardinality) {
          e.col = keywordColumn(table, snap, m.field);
          if (e.col == nullptr) return std::nullopt;
          e.kind = TypedAgg::Kind::card_str;
          // A flag per dictionary id, so each distinct keyword is recorded once however many rows
          // hold it.
          e.seen.assign(e.col->dict.size(), 0);
        } else {
          if (!subMetricOk(m)) return std::nullopt;
          e.col = numericColumn(table, snap, m.field);
          if (e.col == nullptr) return std::nullopt;
          e.kind = TypedAgg::Kind::metric;
        }
        e.m = &m;
        break;
      }
      case aggs::Agg::Kind::hist: {
        auto& h = *a.as<aggs::HistAgg>();
        if (h.missing) return std::nullopt;
        e.col = numericColumn(table, snap, h.field);
        if (e.col == nullptr || !subColumns(table, snap, h.sub_specs, e.sub_cols)) {
          return std::nullopt;
        }
        e.kind = TypedAgg::Kind::hist;
        e.h = &h;
        // Sized to the sub-metric columns so `readSubs` can fill it by index.
        e.sub_vals.assign(e.sub_cols.size(), std::nullopt);
        break;
      }
      case aggs::Agg::Kind::range_agg: {
        auto& r = *a.as<aggs::RangeAgg>();
        e.col = numericColumn(table, snap, r.field);
        if (e.col == nullptr || !subColumns(table, snap, r.sub_specs, e.sub_cols)) {
          return std::nullopt;
        }
        e.kind = TypedAgg::Kind::range_agg;
        e.r = &r;
        e.sub_vals.assign(e.sub_cols.size(), std::nullopt);
        break;
      }
      default:
        return std::nullopt;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool typedAggsRow(std::pmr::memory_resource& mr, TypedAggs& list, std::size_t row) {
  for (auto& e : list) {
    switch (e.kind) {
      case TypedAgg::Kind::terms: {
        const std::uint32_t id = e.col->idAt(row);
        // A row without a keyword counts in no bucket, and its sub-metric values are not read.
        if (id == colcache::kNullId) break;
        ++e.counts[id];
        const std::size_t s_n = e.sub_cols.size();
        for (std::size_t s = 0; s < s_n; ++s) {
          if (auto v = e.sub_cols[s]->numAt(row)) e.subs[id * s_n + s].accumulateNum(*v);
        }
        break;
      }
      case TypedAgg::Kind::metric:
        // Plain metrics accumulate straight into the request's own Metric object; nothing is left
        // to fold at the end.
        if (auto v = e.col->numAt(row)) e.m->accumulateNum(*v);
        break;
      case TypedAgg::Kind::card_str: {
        const std::uint32_t id = e.col->idAt(row);
        if (id != colcache::kNullId) e.seen[id] = 1;
        break;
      }
      case TypedAgg::Kind::hist: {
        auto v = e.col->numAt(row);
        // NaN has no bucket on the document path either (bucketOf skips it).
        if (!v) break;
        readSubs(e, row);
        // The failure returns at once, so later aggregations in the list do not see this row.
        if (!histBump(mr, e, *v)) return false;
        break;
      }
      case TypedAgg::Kind::range_agg: {
        auto v = e.col->numAt(row);
        if (!v) break;
        readSubs(e, row);
        // Ranges are fixed in advance and add no buckets, so they cannot pass the limit.
        rangeBump(mr, e, *v);
        break;
      }
    }
  }
  return true;
}

namespace {

// Keywords that some row of the index holds, matching or not: the keys min_doc_count 0 shows.
std::pmr::vector<std::uint8_t> keysOfIndex(std::pmr::memory_resource& mr, const TypedAgg& e) {
  std::pmr::vector<std::uint8_t> held(e.counts.size(), 0, &mr);
  // Walks every row of the column, matched or not, using the length of `nulls` as the row count.
  for (std::size_t row = 0; row < e.col->nulls.size(); ++row) {
    const std::uint32_t id = e.col->idAt(row);
    if (id != colcache::kNullId && id < held.size()) held[id] = 1;
  }
  return held;
}

}  // namespace

void typedAggsFinish(std::pmr::memory_resource& mr, TypedAggs& list) {
  for (auto& e : list) {
    if (e.kind == TypedAgg::Kind::terms) {
      aggs::TermsAgg& t = *e.t;
      const std::size_t s_n = e.sub_cols.size();
      // The column holds every row of the index: the document scan is not needed for its keys.
      const bool zeros = t.min_doc_count == 0;
      std::pmr::vector<std::uint8_t> held(&mr);
      if (zeros) {
        held = keysOfIndex(mr, e);
        // Marks the terms aggregation as already holding its keys, as the comment above gives the
        // reason.
        t.keys_seeded = true;
      }
      for (std::size_t id = 0; id < e.counts.size(); ++id) {
        // An unmatched keyword is kept only when `min_doc_count` is 0 and some row of the index
        // holds it; its bucket then shows a count of 0. Dictionary ids that no row holds are
        // skipped even then.
        if (e.counts[id] == 0 && !(zeros && held[id] != 0)) continue;
        aggs::Bucket b(&mr);
        b.doc_count = e.counts[id];
        b.subs.reserve(s_n);
        // The sub-metrics are moved out of the table, which is one reason this fold may run only
        // once.
        for (std::size_t s = 0; s < s_n; ++s) b.subs.push_back(std::move(e.subs[id * s_n + s]));
        // The keyword text is copied into the arena, so the bucket key does not point into the
        // snapshot's dictionary.
        t.buckets.emplace(json::copyText(mr, e.col->dict[id]), std::move(b));
        t.total_docs_with_value += e.counts[id];
      }
    } else if (e.kind == TypedAgg::Kind::card_str) {
      for (std::size_t id = 0; id < e.seen.size(); ++id) {
        // One copied text per distinct keyword seen, so the set's size is the cardinality.
        if (e.seen[id] != 0) e.m->uniq.insert(json::copyText(mr, e.col->dict[id]));
      }
    }
  }
}

}  // namespace kvl::search::executor
