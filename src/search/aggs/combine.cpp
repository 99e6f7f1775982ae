// Merge of the accumulated aggregation state of several indexes, rendered once.
//
// Each index ran the same request, so their sets hold the same aggregations in the same order;
// the first index's set tells each one's kind. Terms and histograms recombine every bucket and
// apply the request's options to the sums, as one index holding every document would; the
// other kinds answer what the rendered results would merge to (see merge.cpp), every index
// contributing what its own answer shows. Document counts add up saturating, and a merged
// bucket's other members are the first index's that had its key.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs {
namespace {

using detail::addSat;
using detail::addSatU;
using detail::saturateU64ToI64;

// A count as the answer shows it: capped to the signed range.
std::uint64_t shown(std::uint64_t n) noexcept {
  return static_cast<std::uint64_t>(saturateU64ToI64(n));
}

struct Ctx {
  Mr& mr;
  bool typed;
  std::int64_t max_buckets;
};

json::Value mergeLevel(const Ctx& c, std::span<AggSet* const> sets, int depth);

// Buckets recombined by their key's text, in the order keys are first seen: the first index's
// bucket stands for its key and the counts of the others add up (saturating).
template <class Entry>
class ByKey {
 public:
  explicit ByKey(Mr& mr) : entries(&mr), pos_(Alloc(&mr)) {}
  // `make` builds the entry of a key seen for the first time; it is not called otherwise.
  template <class Make>
  void add(std::string_view key, std::uint64_t dc, Make&& make) {
    const auto [it, fresh] = pos_.try_emplace(key, entries.size());
    if (fresh)
      entries.push_back(std::forward<Make>(make)());
    else
      entries[it->second].dc = addSatU(entries[it->second].dc, dc);
  }

  std::pmr::vector<Entry> entries;

 private:
  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::string_view, std::size_t>>;
  boost::unordered_flat_map<std::string_view, std::size_t, boost::hash<std::string_view>,
                            std::equal_to<>, Alloc>
      pos_;
};

// The aggregation of a set a result name stands for, found as the merge of rendered results
// finds it (typed keys put the kind before a "#").
const Agg* findByName(const AggSet& set, std::string_view name) noexcept {
  for (int pass = 0; pass < 2; ++pass) {
    for (const Agg& a : set.aggs)
      if (aggName(a) == name) return &a;
    const std::size_t hash = name.find('#');
    if (hash == std::string_view::npos) break;
    name = name.substr(hash + 1);
  }
  return nullptr;
}

// Whether every set has the first one's aggregations, each result name tells its own
// aggregation and no two results share a name; otherwise the level merges as rendered.
bool typedLevel(const Ctx& c, std::span<AggSet* const> sets) {
  const AggSet& first = *sets.front();
  for (const AggSet* s : sets) {
    if (s == nullptr || s->aggs.size() != first.aggs.size()) return false;
    for (std::size_t i = 0; i < first.aggs.size(); ++i)
      if (s->aggs[i].kind() != first.aggs[i].kind()) return false;
  }
  std::vector<std::string_view> names;
  names.reserve(first.aggs.size());
  for (const Agg& a : first.aggs) {
    const std::string_view name = detail::renderedName(c.mr, c.typed, a);
    if (findByName(first, name) != &a) return false;
    if (std::ranges::find(names, name) != names.end()) return false;
    names.push_back(name);
  }
  return true;
}

// The level rendered index by index and merged as rendered results.
json::Value mergeRendered(const Ctx& c, std::span<AggSet* const> sets, int depth) {
  std::pmr::vector<json::Value> rendered(&c.mr);
  rendered.reserve(sets.size());
  for (AggSet* s : sets) {
    json::Value o = json::obj(c.mr);
    for (Agg& a : s->aggs)
      o.objectRef().set(detail::renderedName(c.mr, c.typed, a),
                        detail::renderOne(c.mr, c.typed, *s, a, depth));
    rendered.push_back(o);
  }
  return mergeAggregations(c.mr, rendered, {.aggs = sets.front(), .max_buckets = c.max_buckets});
}

// One aggregation rendered per index and merged as rendered results.
json::Value mergeOneRendered(const Ctx& c, std::span<AggSet* const> sets, std::size_t i,
                             std::string_view name, int depth) {
  std::pmr::vector<json::Value> rendered(&c.mr);
  rendered.reserve(sets.size());
  for (AggSet* s : sets) {
    json::Value o = json::obj(c.mr);
    o.objectRef().appendUnique(name, detail::renderOne(c.mr, c.typed, *s, s->aggs[i], depth));
    rendered.push_back(o);
  }
  const json::Value merged =
      mergeAggregations(c.mr, rendered, {.aggs = sets.front(), .max_buckets = c.max_buckets});
  return *merged.objectRef().find(name);
}

// A single bucket: the counts add up, the sub-aggregations merge below it.
json::Value mergeSingle(const Ctx& c, std::span<const std::uint64_t> counts,
                        std::span<AggSet* const> subs, int depth) {
  std::int64_t docs = 0;
  for (const std::uint64_t n : counts) docs = addSat(docs, saturateU64ToI64(n));
  json::Value out = json::obj(c.mr);
  out.objectRef().appendUnique("doc_count", json::int_(docs));
  if (subs.front() != nullptr) {
    const json::Value merged = mergeLevel(c, subs, depth + 1);
    for (const json::Member& m : merged.objectRef()) out.objectRef().appendUnique(m.key, m.value);
  }
  return out;
}

// The bucket at `at` of every index's filters, merged as a single bucket.
json::Value mergeFilterEntry(const Ctx& c, std::span<AggSet* const> sets, std::size_t i,
                             std::size_t at, int depth) {
  std::pmr::vector<std::uint64_t> counts(&c.mr);
  std::pmr::vector<AggSet*> subs(&c.mr);
  for (AggSet* s : sets) {
    const auto& e = s->aggs[i].as<FiltersAgg>()->entries[at];
    counts.push_back(e.doc_count);
    subs.push_back(e.sub);
  }
  return mergeSingle(c, counts, subs, depth);
}

json::Value mergeFilters(const Ctx& c, std::span<AggSet* const> sets, std::size_t i, int depth) {
  const FiltersAgg& first = *sets.front()->aggs[i].as<FiltersAgg>();
  json::Value buckets = first.keyed ? json::obj(c.mr) : json::arr(c.mr);
  if (first.keyed) {
    // A key named twice shows once, where it came first, with the last bucket of that key.
    for (std::size_t at = 0; at < first.entries.size(); ++at) {
      const std::string_view key = first.entries[at].key;
      if (buckets.objectRef().find(key) != nullptr) continue;
      std::size_t last = at;
      for (std::size_t j = at + 1; j < first.entries.size(); ++j)
        if (first.entries[j].key == key) last = j;
      buckets.objectRef().appendUnique(key, mergeFilterEntry(c, sets, i, last, depth));
    }
  } else {
    buckets.arrayRef().reserve(first.entries.size());
    for (std::size_t at = 0; at < first.entries.size(); ++at)
      buckets.arrayRef().push_back(mergeFilterEntry(c, sets, i, at, depth));
  }
  json::Value out = json::obj(c.mr);
  out.objectRef().appendUnique("buckets", buckets);
  return out;
}

// Every bucket of every index, recombined by key with their counts added up, then picked as
// one index's would be: the minimum count, the order and the size apply to the sums, so a key
// that no single index ranks high enough still shows when all of them together do. A merged
// bucket's members are the first index's that had its key.
json::Value mergeTerms(const Ctx& c, std::span<AggSet* const> sets, std::size_t i) {
  using Entry = detail::TermsPick::Entry;
  ByKey<Entry> seen(c.mr);
  for (AggSet* s : sets) {
    TermsAgg& t = *s->aggs[i].as<TermsAgg>();
    for (auto& [key, b] : t.buckets) {
      const std::uint64_t dc = shown(b.doc_count);
      seen.add(key, dc,
               [&] { return Entry{.key = key, .kind = t.key_kind, .dc = dc, .bucket = &b}; });
    }
  }
  const TermsAgg& spec = *sets.front()->aggs[i].as<TermsAgg>();
  const detail::TermsPick pick = detail::pickTermsOf(c.mr, spec, std::move(seen.entries));
  json::Value buckets = json::arr(c.mr);
  buckets.arrayRef().reserve(pick.kept.size());
  for (const Entry& e : pick.kept)
    buckets.arrayRef().push_back(detail::termsBucket(c.mr, c.typed, spec, e));
  return detail::termsObject(c.mr, pick.other, buckets);
}

// As terms, with a bucket's key told by the JSON text of its parts, which orders ties too.
json::Value mergeMultiTerms(const Ctx& c, std::span<AggSet* const> sets, std::size_t i) {
  struct Entry {
    std::string_view key;
    std::uint64_t dc;
    std::string_view joined;
    const MultiTermsAgg::MBucket* first;
  };
  ByKey<Entry> seen(c.mr);
  std::pmr::vector<Entry>& entries = seen.entries;
  std::uint64_t other = 0;
  for (AggSet* s : sets) {
    const detail::MultiTermsPick pick =
        detail::pickMultiTerms(c.mr, *s->aggs[i].as<MultiTermsAgg>());
    other = addSatU(other, shown(pick.other));
    for (const auto& e : pick.kept) {
      auto text = json::valueToString(c.mr, detail::multiTermsKey(c.mr, *e.b));
      if (!text) throw std::bad_alloc();
      const std::uint64_t dc = shown(e.b->doc_count);
      seen.add(*text, dc,
               [&] { return Entry{.key = *text, .dc = dc, .joined = e.joined, .first = e.b}; });
    }
  }
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
    if (a.dc != b.dc) return a.dc > b.dc;
    return a.key < b.key;
  });
  json::Value buckets = json::arr(c.mr);
  buckets.arrayRef().reserve(entries.size());
  for (const Entry& e : entries)
    buckets.arrayRef().push_back(detail::multiTermsBucket(c.mr, e.joined, *e.first, e.dc));
  return detail::termsObject(c.mr, other, buckets);
}

// Each index's buckets at its own interval, recombined by key and ordered by it; the interval
// shown is the first index's.
json::Value mergeAutoDate(const Ctx& c, std::span<AggSet* const> sets, std::size_t i) {
  struct Entry {
    std::int64_t key;
    std::uint64_t dc;
  };
  std::pmr::vector<Entry> entries(&c.mr);
  std::string_view interval;
  for (AggSet* s : sets) {
    const detail::AutoDatePick pick = detail::pickAutoDate(c.mr, *s->aggs[i].as<AutoDateHistAgg>());
    if (s == sets.front()) interval = pick.interval;
    for (const auto& [key, n] : pick.buckets) {
      const auto same = std::ranges::find(entries, key, &Entry::key);
      if (same == entries.end())
        entries.push_back({.key = key, .dc = shown(n)});
      else
        same->dc = addSatU(same->dc, shown(n));
    }
  }
  // Keys compare as the numbers a rendered key reads back as.
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    return static_cast<double>(a.key) < static_cast<double>(b.key);
  });
  json::Value buckets = json::arr(c.mr);
  buckets.arrayRef().reserve(entries.size());
  for (const Entry& e : entries)
    buckets.arrayRef().push_back(detail::autoDateBucket(c.mr, e.key, e.dc));
  json::Value out = json::obj(c.mr);
  out.objectRef().appendUnique("buckets", buckets);
  out.objectRef().appendUnique("interval", json::str(interval));
  return out;
}

// Every bucket of every index, recombined by its index with the counts added up, then shaped
// as one index's would be: the empty buckets between and out to the extended bounds (min_doc_count
// 0, as far as the bucket limit allows), the minimum count on the sums, the order. A merged
// bucket's sub-metrics are the first index's that had it.
json::Value mergeHist(const Ctx& c, std::span<AggSet* const> sets, std::size_t i,
                      std::string_view name, int depth) {
  const HistAgg& spec = *sets.front()->aggs[i].as<HistAgg>();
  if (!c.typed)
    for (const Metric& m : spec.sub_specs)
      // A sub-metric named like a bucket member takes its place in the bucket, where the
      // rendered merge reads keys and counts from.
      if (m.name == "key" || m.name == "key_as_string" || m.name == "doc_count")
        return mergeOneRendered(c, sets, i, name, depth);
  List<detail::HistEntry> entries(&c.mr);
  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::int64_t, std::size_t>>;
  boost::unordered_flat_map<std::int64_t, std::size_t, boost::hash<std::int64_t>, std::equal_to<>,
                            Alloc>
      at{Alloc(&c.mr)};
  for (AggSet* s : sets) {
    for (auto& [k, b] : s->aggs[i].as<HistAgg>()->buckets) {
      const std::uint64_t dc = shown(b.doc_count);
      const auto [it, fresh] = at.try_emplace(k, entries.size());
      if (fresh)
        entries.push_back({.k = k, .dc = dc, .bucket = &b});
      else
        entries[it->second].dc = addSatU(entries[it->second].dc, dc);
    }
  }
  const std::uint64_t limit =
      c.max_buckets >= 1 ? static_cast<std::uint64_t>(c.max_buckets) : detail::kMaxGapFill;
  const List<detail::HistEntry> shown_list =
      detail::shapeHist(c.mr, spec, std::move(entries), limit);
  Bucket empty(&c.mr);
  detail::freshSubs(c.mr, spec.sub_specs, empty.subs);
  json::Value list = json::arr(c.mr);
  list.arrayRef().reserve(shown_list.size());
  for (const detail::HistEntry& e : shown_list)
    list.arrayRef().push_back(detail::histBucket(c.mr, c.typed, spec, e.k, e.dc,
                                                 e.bucket != nullptr ? *e.bucket : empty));
  return detail::histObject(c.mr, spec, list);
}

// Each index's page of buckets (its first `size` past the same "after"), recombined by key and
// cut to `size` in key order: the first `size` of their union are the answer's. Keys order as
// the key object reads back (a NaN number as 0).
json::Value mergeComposite(const Ctx& c, std::span<AggSet* const> sets, std::size_t i) {
  using KeyVal = CompositeAgg::KeyVal;
  const CompositeAgg& spec = *sets.front()->aggs[i].as<CompositeAgg>();
  struct Entry {
    std::string_view text;
    std::uint64_t dc;
    json::Value key;
    CompositeAgg::CBucket* first;
    std::pmr::vector<KeyVal> keyvals;
  };
  ByKey<Entry> seen(c.mr);
  std::pmr::vector<Entry>& entries = seen.entries;
  for (AggSet* s : sets) {
    CompositeAgg& comp = *s->aggs[i].as<CompositeAgg>();
    for (CompositeAgg::CBucket* b : detail::pickComposite(c.mr, comp)) {
      const json::Value key = detail::compositeKey(c.mr, comp, b->keyvals);
      auto text = json::valueToString(c.mr, key);
      if (!text) throw std::bad_alloc();
      const std::uint64_t dc = shown(b->doc_count);
      seen.add(*text, dc, [&] {
        std::pmr::vector<KeyVal> kvs(&c.mr);
        for (const auto& src : spec.sources) {
          const auto v = json::get(key, src.name);
          const auto kv = v ? detail::compositeKeyVal(*v) : std::nullopt;
          kvs.push_back(kv.value_or(KeyVal{0.0}));
        }
        return Entry{.text = *text, .dc = dc, .key = key, .first = b, .keyvals = std::move(kvs)};
      });
    }
  }
  std::pmr::vector<const Entry*> order(&c.mr);
  order.reserve(entries.size());
  for (const Entry& e : entries) order.push_back(&e);
  std::ranges::stable_sort(
      order, [&](const Entry* a, const Entry* b) { return spec.lessThan(a->keyvals, b->keyvals); });
  if (order.size() > spec.size) order.resize(spec.size);
  // Each index's page kept to the limit; their union may still pass it.
  if (c.max_buckets >= 1 && order.size() > static_cast<std::uint64_t>(c.max_buckets))
    throw detail::Fail{Err::TooManyBuckets};
  json::Value buckets = json::arr(c.mr);
  buckets.arrayRef().reserve(order.size());
  for (const Entry* e : order)
    buckets.arrayRef().push_back(detail::compositeBucket(c.mr, c.typed, spec, *e->first, e->dc));
  json::Value out = json::obj(c.mr);
  out.objectRef().appendUnique("buckets", buckets);
  if (!order.empty()) out.objectRef().appendUnique("after_key", order.back()->key);
  return out;
}

// Range or ring buckets in request order, merged by position: every index parsed the same
// list, so the i-th range of each is the same range, whatever its key says (ranges that share
// a key still count apart). Each bucket shows as the first index's with the counts summed.
json::Value mergeRanges(const Ctx& c, std::span<AggSet* const> sets, std::size_t i) {
  const auto rangesOf = [&](AggSet* s) -> List<RangeSpec>& {
    Agg& a = s->aggs[i];
    if (auto* r = a.as<RangeAgg>()) return r->ranges;
    return a.as<GeoDistAgg>()->ranges;
  };
  const RangeAgg* first_range = sets.front()->aggs[i].as<RangeAgg>();
  const bool is_date = first_range != nullptr && first_range->is_date;
  List<RangeSpec>& first = rangesOf(sets.front());
  json::Value buckets = json::arr(c.mr);
  buckets.arrayRef().reserve(first.size());
  for (std::size_t at = 0; at < first.size(); ++at) {
    std::uint64_t dc = 0;
    for (AggSet* s : sets) {
      const List<RangeSpec>& ranges = rangesOf(s);
      if (at < ranges.size()) dc = addSatU(dc, shown(ranges[at].bucket.doc_count));
    }
    buckets.arrayRef().push_back(detail::rangeBucket(c.mr, c.typed, first[at], is_date, dc));
  }
  json::Value out = json::obj(c.mr);
  out.objectRef().appendUnique("buckets", buckets);
  return out;
}

// The count-weighted mean of the centroids each index shows.
json::Value mergeCentroid(const Ctx& c, std::span<AggSet* const> sets, std::size_t i) {
  double sum_lat = 0, sum_lon = 0, weight = 0;
  for (AggSet* s : sets) {
    const GeoCentroidAgg& g = *s->aggs[i].as<GeoCentroidAgg>();
    if (g.count == 0) continue;
    const auto w = static_cast<double>(saturateU64ToI64(g.count));
    const double lat = g.sum_lat / static_cast<double>(g.count);
    const double lon = g.sum_lon / static_cast<double>(g.count);
    if (std::isnan(lat) || std::isnan(lon)) continue;
    sum_lat += w * lat;
    sum_lon += w * lon;
    weight += w;
  }
  return detail::centroidAnswer(c.mr, sum_lat, sum_lon, weight);
}

// The hits each index shows, re-ranked by score (a NaN score ranks as 0, equal scores keep index
// order); as many are kept as the longest single list.
json::Value mergeTopHits(const Ctx& c, std::span<AggSet* const> sets, std::size_t i) {
  struct Ranked {
    double score;
    const TopHitsAgg* from;
    const TopHitsAgg::Entry* entry;
  };
  std::int64_t total = 0;
  std::optional<double> max_score;
  std::size_t longest = 0;
  std::pmr::vector<Ranked> all(&c.mr);
  for (AggSet* s : sets) {
    const TopHitsAgg& t = *s->aggs[i].as<TopHitsAgg>();
    total = addSat(total, saturateU64ToI64(t.total));
    const std::uint64_t n = t.entries.size();
    const std::uint64_t start = std::min(t.spec.from, n);
    const std::uint64_t end = n - start < t.spec.size ? n : start + t.spec.size;
    std::optional<double> own_max;
    for (std::uint64_t k = start; k < end; ++k) {
      const auto& e = t.entries[k];
      if (!own_max || e.score > *own_max) own_max = e.score;
      all.push_back({std::isnan(e.score) ? 0.0 : e.score, &t, &e});
    }
    if (own_max && !std::isnan(*own_max))
      max_score = max_score ? std::max(*max_score, *own_max) : *own_max;
    longest = std::max(longest, static_cast<std::size_t>(end - start));
  }
  std::ranges::stable_sort(all, [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  const std::size_t keep = std::min(all.size(), longest);
  json::Value kept = json::arr(c.mr);
  kept.arrayRef().reserve(keep);
  for (std::size_t k = 0; k < keep; ++k)
    kept.arrayRef().push_back(all[k].from->renderHit(c.mr, *all[k].entry));

  json::Value total_obj = json::obj(c.mr);
  total_obj.objectRef().appendUnique("value", json::int_(total));
  total_obj.objectRef().appendUnique("relation", json::str("eq"));
  json::Value inner = json::obj(c.mr);
  inner.objectRef().appendUnique("total", total_obj);
  inner.objectRef().appendUnique("max_score", max_score ? json::float_(*max_score) : json::null());
  inner.objectRef().appendUnique("hits", kept);
  json::Value out = json::obj(c.mr);
  out.objectRef().appendUnique("hits", inner);
  return out;
}

template <class A>
json::Value mergeSingleKind(const Ctx& c, std::span<AggSet* const> sets, std::size_t i, int depth) {
  std::pmr::vector<std::uint64_t> counts(&c.mr);
  std::pmr::vector<AggSet*> subs(&c.mr);
  for (AggSet* s : sets) {
    const A& a = *s->aggs[i].as<A>();
    counts.push_back(a.doc_count);
    subs.push_back(a.sub);
  }
  return mergeSingle(c, counts, subs, depth);
}

json::Value mergeLevel(const Ctx& c, std::span<AggSet* const> sets, int depth) {
  if (depth > kMaxDepth) throw detail::Fail{Err::BadAgg};
  if (!typedLevel(c, sets)) return mergeRendered(c, sets, depth);
  AggSet& first = *sets.front();
  json::Value out = json::obj(c.mr);
  out.objectRef().reserve(first.aggs.size());
  for (std::size_t i = 0; i < first.aggs.size(); ++i) {
    Agg& a = first.aggs[i];
    const std::string_view name = detail::renderedName(c.mr, c.typed, a);
    json::Value v;
    switch (a.kind()) {
      case Agg::Kind::terms:
        v = mergeTerms(c, sets, i);
        break;
      case Agg::Kind::filter_agg:
        v = mergeSingleKind<FilterAgg>(c, sets, i, depth);
        break;
      case Agg::Kind::nested_agg:
        v = mergeSingleKind<NestedAgg>(c, sets, i, depth);
        break;
      case Agg::Kind::reverse_nested_agg:
        v = mergeSingleKind<ReverseNestedAgg>(c, sets, i, depth);
        break;
      case Agg::Kind::filters_agg:
        v = mergeFilters(c, sets, i, depth);
        break;
      case Agg::Kind::geo_centroid:
        v = mergeCentroid(c, sets, i);
        break;
      case Agg::Kind::top_hits:
        v = mergeTopHits(c, sets, i);
        break;
      case Agg::Kind::metric:
      case Agg::Kind::pipeline:
        // A metric's value cannot be recombined from its parts (a search of several indexes
        // refuses them); a search of one index shows it as that index computed it.
        v = detail::renderOne(c.mr, c.typed, first, a, depth);
        break;
      case Agg::Kind::range_agg:
      case Agg::Kind::geo_dist:
        v = mergeRanges(c, sets, i);
        break;
      case Agg::Kind::multi_terms_agg:
        v = mergeMultiTerms(c, sets, i);
        break;
      case Agg::Kind::auto_date_hist:
        v = mergeAutoDate(c, sets, i);
        break;
      case Agg::Kind::composite_agg:
        v = mergeComposite(c, sets, i);
        break;
      case Agg::Kind::hist:
        v = mergeHist(c, sets, i, name, depth);
        break;
    }
    out.objectRef().appendUnique(name, v);
  }
  return out;
}

}  // namespace

std::expected<json::Value, Err> mergeSets(Mr& arena, std::span<AggSet* const> sets, bool typed_keys,
                                          std::int64_t max_buckets) {
  if (sets.empty()) return json::null();
  const Ctx c{arena, typed_keys, max_buckets};
  return detail::guarded(
      [&]() -> std::expected<json::Value, Err> { return mergeLevel(c, sets, 0); });
}

}  // namespace kvl::search::aggs
