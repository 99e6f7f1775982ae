// Merge of the accumulated aggregation state of several indexes.
//
// Every index ran the same request, so their sets hold the same aggregations in the same
// order. The state of each later index is added into the first one's, aggregation by
// aggregation and bucket by bucket (counts, the sums, extremes, distinct texts and samples of
// metrics, kept top hits), and the sum is rendered once: the answer is the one a single index
// holding every document would give, sub-aggregations of a bucket and sibling pipelines
// included. Counts add up saturating.

#include <algorithm>
#include <cstdint>
#include <new>

#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs {
namespace {

using detail::addSatU;

void absorbSet(Mr& mr, AggSet& into, AggSet& from, int depth);

void absorbSubs(List<Metric>& into, const List<Metric>& from) {
  for (std::size_t i = 0; i < into.size() && i < from.size(); ++i) into[i].absorb(from[i]);
}

// A bucket of the same key in another index: its count, metrics and top hits added. Buckets
// that create their metrics on first use (ranges, rings) may have none yet on either side.
void absorbBucket(Mr& mr, const List<Metric>& specs, Bucket& into, const Bucket& from) {
  into.doc_count = addSatU(into.doc_count, from.doc_count);
  if (into.subs.empty() && !from.subs.empty()) detail::freshSubs(mr, specs, into.subs);
  absorbSubs(into.subs, from.subs);
  if (from.top == nullptr) return;
  if (into.top == nullptr) {
    into.top = from.top;
  } else {
    into.top->absorb(*from.top);
  }
}

// Buckets by key: a key only `from` holds moves over whole; a shared one adds up.
template <class Map, class Add>
void absorbMap(Map& into, Map& from, Add&& add) {
  for (auto& [key, b] : from) {
    auto it = into.find(key);
    if (it == into.end()) {
      into.emplace(key, std::move(b));
    } else {
      add(it->second, b);
    }
  }
}

// Whole-number keys rewritten as the decimal keys of the same numbers (10 keyed "10" either
// way, 2^53 + 1 as the double it rounds to), buckets that come to share a key added up.
void keysAsDecimals(Mr& mr, TermsAgg& t) {
  std::pmr::unordered_map<std::string_view, Bucket> out(&mr);
  for (auto& [key, b] : t.buckets) {
    const auto d = detail::termsKey(mr, KeyKind::decimal, json::Value::numberText(key));
    const std::string_view k = d.value_or(key);
    auto it = out.find(k);
    if (it == out.end()) {
      out.emplace(k, std::move(b));
    } else {
      absorbBucket(mr, t.sub_specs, it->second, b);
    }
  }
  t.buckets = std::move(out);
  t.key_kind = KeyKind::decimal;
}

void absorbTerms(Mr& mr, TermsAgg& into, TermsAgg& from) {
  if (into.key_kind != from.key_kind) {
    // The same field mapped differently. Whole numbers and decimals meet as decimals, as the
    // peers merge a long and a double field: numbers in numeric order. Keys that one index
    // reads as numbers and another as texts can only meet as texts.
    const auto numeric = [](KeyKind k) { return k == KeyKind::integer || k == KeyKind::decimal; };
    if (into.buckets.empty()) {
      into.key_kind = from.key_kind;
    } else if (from.buckets.empty()) {
      // nothing of `from` to read in another kind
    } else if (numeric(into.key_kind) && numeric(from.key_kind)) {
      if (into.key_kind == KeyKind::integer) keysAsDecimals(mr, into);
      if (from.key_kind == KeyKind::integer) keysAsDecimals(mr, from);
    } else {
      into.key_kind = KeyKind::text;
    }
  }
  absorbMap(into.buckets, from.buckets,
            [&](Bucket& a, const Bucket& b) { absorbBucket(mr, into.sub_specs, a, b); });
  into.total_docs_with_value = addSatU(into.total_docs_with_value, from.total_docs_with_value);
}

void absorbHist(Mr& mr, HistAgg& into, HistAgg& from) {
  if (from.buckets.empty()) return;
  if (into.buckets.empty()) {
    into.lo = from.lo;
    into.hi = from.hi;
  } else {
    into.lo = std::min(into.lo, from.lo);
    into.hi = std::max(into.hi, from.hi);
  }
  absorbMap(into.buckets, from.buckets,
            [&](Bucket& a, const Bucket& b) { absorbBucket(mr, into.sub_specs, a, b); });
}

// Ranges and rings are the same list in every index (parsed from one request): by position.
void absorbRanges(Mr& mr, const List<Metric>& specs, List<RangeSpec>& into,
                  const List<RangeSpec>& from) {
  for (std::size_t i = 0; i < into.size() && i < from.size(); ++i)
    absorbBucket(mr, specs, into[i].bucket, from[i].bucket);
}

void absorbSub(Mr& mr, AggSet* into, AggSet* from, int depth) {
  if (into != nullptr && from != nullptr) absorbSet(mr, *into, *from, depth + 1);
}

void absorbOne(Mr& mr, Agg& into, Agg& from, int depth) {
  switch (into.kind()) {
    case Agg::Kind::terms:
      return absorbTerms(mr, *into.as<TermsAgg>(), *from.as<TermsAgg>());
    case Agg::Kind::metric:
      return into.as<Metric>()->absorb(*from.as<Metric>());
    case Agg::Kind::hist:
      return absorbHist(mr, *into.as<HistAgg>(), *from.as<HistAgg>());
    case Agg::Kind::range_agg: {
      auto& r = *into.as<RangeAgg>();
      return absorbRanges(mr, r.sub_specs, r.ranges, from.as<RangeAgg>()->ranges);
    }
    case Agg::Kind::geo_dist: {
      auto& g = *into.as<GeoDistAgg>();
      return absorbRanges(mr, g.sub_specs, g.ranges, from.as<GeoDistAgg>()->ranges);
    }
    case Agg::Kind::filter_agg: {
      auto& a = *into.as<FilterAgg>();
      const auto& b = *from.as<FilterAgg>();
      a.doc_count = addSatU(a.doc_count, b.doc_count);
      return absorbSub(mr, a.sub, b.sub, depth);
    }
    case Agg::Kind::filters_agg: {
      auto& a = into.as<FiltersAgg>()->entries;
      auto& b = from.as<FiltersAgg>()->entries;
      for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        a[i].doc_count = addSatU(a[i].doc_count, b[i].doc_count);
        absorbSub(mr, a[i].sub, b[i].sub, depth);
      }
      return;
    }
    case Agg::Kind::geo_centroid: {
      auto& a = *into.as<GeoCentroidAgg>();
      const auto& b = *from.as<GeoCentroidAgg>();
      a.sum_lat += b.sum_lat;
      a.sum_lon += b.sum_lon;
      a.count = addSatU(a.count, b.count);
      return;
    }
    case Agg::Kind::top_hits:
      return into.as<TopHitsAgg>()->absorb(*from.as<TopHitsAgg>());
    case Agg::Kind::nested_agg: {
      auto& a = *into.as<NestedAgg>();
      const auto& b = *from.as<NestedAgg>();
      a.doc_count = addSatU(a.doc_count, b.doc_count);
      return absorbSub(mr, a.sub, b.sub, depth);
    }
    case Agg::Kind::reverse_nested_agg: {
      // Documents of different indexes are different documents, whatever their ids.
      auto& a = *into.as<ReverseNestedAgg>();
      const auto& b = *from.as<ReverseNestedAgg>();
      a.doc_count = addSatU(a.doc_count, b.doc_count);
      return absorbSub(mr, a.sub, b.sub, depth);
    }
    case Agg::Kind::multi_terms_agg: {
      auto& a = *into.as<MultiTermsAgg>();
      auto& b = *from.as<MultiTermsAgg>();
      if (a.kinds.empty()) a.kinds = b.kinds;
      absorbMap(a.buckets, b.buckets,
                [](MultiTermsAgg::MBucket& x, const MultiTermsAgg::MBucket& y) {
                  x.doc_count = addSatU(x.doc_count, y.doc_count);
                });
      return;
    }
    case Agg::Kind::auto_date_hist: {
      auto& a = into.as<AutoDateHistAgg>()->samples;
      const auto& b = from.as<AutoDateHistAgg>()->samples;
      a.insert(a.end(), b.begin(), b.end());
      return;
    }
    case Agg::Kind::composite_agg: {
      // Each index held only its own page. The page of all lies within their union, and every
      // index that has a key of it held that key whole: an index that passed over or dropped
      // the key held `size` smaller ones past "after", which would keep it off the page of all.
      auto& a = *into.as<CompositeAgg>();
      absorbMap(a.buckets, from.as<CompositeAgg>()->buckets,
                [&](CompositeAgg::CBucket& x, const CompositeAgg::CBucket& y) {
                  x.doc_count = addSatU(x.doc_count, y.doc_count);
                  absorbSubs(x.subs, y.subs);
                });
      return;
    }
    case Agg::Kind::pipeline:
      return;  // computed at render time from the merged buckets of its sibling
  }
}

void absorbSet(Mr& mr, AggSet& into, AggSet& from, int depth) {
  if (depth > kMaxDepth) throw detail::Fail{Err::BadAgg};
  for (std::size_t i = 0; i < into.aggs.size() && i < from.aggs.size(); ++i) {
    // Sets parsed from one request agree; a set that does not is left out rather than misread.
    if (into.aggs[i].kind() != from.aggs[i].kind()) continue;
    absorbOne(mr, into.aggs[i], from.aggs[i], depth);
  }
}

}  // namespace

std::expected<json::Value, Err> mergeSets(Mr& arena, std::span<AggSet* const> sets, bool typed_keys,
                                          std::int64_t max_buckets) {
  if (sets.empty() || sets.front() == nullptr) return json::null();
  AggSet& first = *sets.front();
  auto merged = detail::guarded([&]() -> std::expected<void, Err> {
    for (AggSet* s : sets.subspan(1))
      if (s != nullptr) absorbSet(arena, first, *s, 0);
    return {};
  });
  if (!merged) return std::unexpected(merged.error());
  // Each index kept to the limit on its own; buckets of several indexes may pass it together.
  if (max_buckets >= 1 && first.countBuckets() > static_cast<std::uint64_t>(max_buckets))
    return std::unexpected(Err::TooManyBuckets);
  return first.render(arena, typed_keys);
}

}  // namespace kvl::search::aggs
