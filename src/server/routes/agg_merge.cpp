// Merge of rendered aggregation results across indexes.
//
// Every index renders its own "aggregations" object; here they become one. The merge works
// on the rendered trees, so it tells the kinds apart by shape (see kindOf). The builders of
// the JSON tree throw std::bad_alloc when the arena runs dry, and it travels on to the
// request boundary.
#include "server/routes/agg_merge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

namespace kvl::server::routes {
namespace {

constexpr std::array<std::string_view, 13> kUnmergeableMetrics = {"avg",
                                                                  "sum",
                                                                  "min",
                                                                  "max",
                                                                  "value_count",
                                                                  "cardinality",
                                                                  "stats",
                                                                  "extended_stats",
                                                                  "weighted_avg",
                                                                  "percentiles",
                                                                  "percentile_ranks",
                                                                  "median_absolute_deviation",
                                                                  "matrix_stats"};

// Counts are summed in 64 bits and may, in theory, meet adversarial or corrupt inputs;
// saturating keeps a sum from wrapping into a small or negative number.
std::int64_t addSat(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::uint64_t addSatU(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

json::Value countValue(std::uint64_t n) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return json::int_(static_cast<std::int64_t>(std::min(n, kMax)));
}

// A non-negative integer count; anything else counts 0.
std::uint64_t countOf(const std::optional<json::Value>& v) noexcept {
  if (!v) return 0;
  const auto i = json::asI64(*v);
  return i && *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
}

// A number usable in comparisons and arithmetic: integers and finite-or-infinite floats;
// NaN is treated as no number, since it would break the orderings below.
std::optional<double> numberOf(const std::optional<json::Value>& v) noexcept {
  if (!v) return std::nullopt;
  const auto d = json::asF64(*v);
  if (!d || std::isnan(*d)) return std::nullopt;
  return d;
}

bool holds(const json::Object& o, std::string_view key) noexcept {
  return o.find(key) != nullptr;
}

// ---- Shape recognition --------------------------------------------------------------------

enum class Kind : std::uint8_t {
  TopHits,
  Centroid,
  SingleBucket,
  KeyedObjectBuckets,
  PositionalBuckets,
  KeyedListBuckets,
  Other,
};

// A geo centroid renders either {"location": {...}, "count": n} or, having seen no point,
// {"count": 0} alone. The stats-like results ({"count", "min", "max", "avg", "sum", ...},
// stats_bucket included) also carry "count" but never "location" and never stand alone,
// and they must pass through untouched: averaging them as centroids would erase them.
bool isCentroidShape(const json::Object& a) noexcept {
  if (!holds(a, "count") || holds(a, "values") || holds(a, "buckets") || holds(a, "doc_count"))
    return false;
  return holds(a, "location") || a.size() == 1;
}

Kind kindOf(const json::Value& a) noexcept {
  const json::Object* o = a.asObject();
  if (!o) return Kind::Other;
  if (const json::Value* hits = o->find("hits");
      hits && hits->isObject() && holds(hits->objectRef(), "hits"))
    return Kind::TopHits;
  if (isCentroidShape(*o)) return Kind::Centroid;
  const json::Value* buckets = o->find("buckets");
  if (holds(*o, "doc_count") && !buckets) return Kind::SingleBucket;
  if (!buckets) return Kind::Other;
  if (buckets->isObject()) return Kind::KeyedObjectBuckets;
  if (const json::Array* arr = buckets->asArray()) {
    if (!arr->empty()) {
      const json::Object* first = arr->front().asObject();
      if (!first || !holds(*first, "key")) return Kind::PositionalBuckets;
    }
    return Kind::KeyedListBuckets;
  }
  return Kind::Other;
}

// ---- Merges by kind -------------------------------------------------------------------

json::Value mergeAggsImpl(std::pmr::memory_resource& arena, std::span<const json::Value> results);
json::Value mergeViewsImpl(std::pmr::memory_resource& arena, std::span<const json::Value> views);

// Hits of all indexes re-ranked by score; the page keeps as many hits as the largest
// single index returned, which is the size every index was asked for.
json::Value mergeTopHits(std::pmr::memory_resource& arena, std::span<const json::Value> views) {
  struct Ranked {
    double score;
    json::Value hit;
  };
  std::int64_t total = 0;
  std::optional<double> max_score;
  std::size_t longest = 0;
  std::pmr::vector<Ranked> all(&arena);
  for (const json::Value& v : views) {
    const auto hits = json::get(v, "hits");
    if (!hits || !hits->isObject()) continue;
    if (const auto t = json::get(*hits, "total")) {
      if (const auto n = json::get(*t, "value"); n && n->isInt())
        total = addSat(total, n->intValue());
    }
    if (const auto m = numberOf(json::get(*hits, "max_score")))
      max_score = max_score ? std::max(*max_score, *m) : *m;
    const auto list = json::get(*hits, "hits");
    if (!list || !list->isArray()) continue;
    longest = std::max(longest, list->arrayRef().size());
    for (const json::Value& h : list->arrayRef())
      all.push_back({numberOf(json::get(h, "_score")).value_or(0.0), h});
  }
  std::ranges::stable_sort(all, [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  const std::size_t keep = std::min(all.size(), longest);

  json::Value kept = json::arr(arena);
  kept.arrayRef().reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) kept.arrayRef().push_back(all[i].hit);

  json::Value total_obj = json::obj(arena);
  total_obj.objectRef().appendUnique("value", json::int_(total));
  total_obj.objectRef().appendUnique("relation", json::str("eq"));
  json::Value inner = json::obj(arena);
  inner.objectRef().appendUnique("total", total_obj);
  inner.objectRef().appendUnique("max_score", max_score ? json::float_(*max_score) : json::null());
  inner.objectRef().appendUnique("hits", kept);
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("hits", inner);
  return out;
}

// The count-weighted mean of the per-index centroids.
json::Value mergeCentroid(std::pmr::memory_resource& arena, std::span<const json::Value> views) {
  double sum_lat = 0, sum_lon = 0, weight = 0;
  for (const json::Value& v : views) {
    if (!v.isObject()) continue;
    const auto w = numberOf(json::get(v, "count"));
    if (!w || !(*w > 0)) continue;
    const auto loc = json::get(v, "location");
    if (!loc || !loc->isObject()) continue;
    const auto lat = numberOf(json::get(*loc, "lat"));
    const auto lon = numberOf(json::get(*loc, "lon"));
    if (!lat || !lon) continue;
    sum_lat += *w * *lat;
    sum_lon += *w * *lon;
    weight += *w;
  }
  json::Value out = json::obj(arena);
  if (!(weight > 0)) {
    out.objectRef().appendUnique("count", json::int_(0));
    return out;
  }
  json::Value loc = json::obj(arena);
  loc.objectRef().appendUnique("lat", json::float_(sum_lat / weight));
  loc.objectRef().appendUnique("lon", json::float_(sum_lon / weight));
  out.objectRef().appendUnique("location", loc);
  // Truncated to an integer; a weight past the integer range (only from corrupt input) is
  // capped rather than converted out of range.
  constexpr double kCap = 9.2e18;
  out.objectRef().appendUnique("count",
                               json::int_(static_cast<std::int64_t>(std::min(weight, kCap))));
  return out;
}

// Named buckets ("buckets" as an object, as keyed filters render): each name merges as a
// single-bucket view.
json::Value mergeKeyedObject(std::pmr::memory_resource& arena, const json::Object& first_buckets,
                             std::span<const json::Value> views) {
  json::Value merged = json::obj(arena);
  merged.objectRef().reserve(first_buckets.size());
  std::pmr::vector<json::Value> same(&arena);
  for (const json::Member& m : first_buckets) {
    same.clear();
    for (const json::Value& v : views) {
      const auto b = json::get(v, "buckets");
      if (!b || !b->isObject()) continue;
      if (const json::Value* x = b->objectRef().find(m.key)) same.push_back(*x);
    }
    merged.objectRef().appendUnique(m.key, mergeViewsImpl(arena, same));
  }
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("buckets", merged);
  return out;
}

// Anonymous buckets (unkeyed filters) merge by their position in the request.
json::Value mergePositional(std::pmr::memory_resource& arena, std::size_t count,
                            std::span<const json::Value> views) {
  json::Value merged = json::arr(arena);
  merged.arrayRef().reserve(count);
  std::pmr::vector<json::Value> same(&arena);
  for (std::size_t i = 0; i < count; ++i) {
    same.clear();
    for (const json::Value& v : views) {
      const auto b = json::get(v, "buckets");
      if (!b || !b->isArray() || b->arrayRef().size() <= i) continue;
      same.push_back(b->arrayRef()[i]);
    }
    merged.arrayRef().push_back(mergeViewsImpl(arena, same));
  }
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("buckets", merged);
  return out;
}

// One merged key of a keyed bucket list.
struct Entry {
  std::string_view key;                 // the bucket key as text
  std::uint64_t dc = 0;                 // summed document count
  const json::Object* first = nullptr;  // the bucket as the first index that had the key gave it
};

std::string_view keyText(std::pmr::memory_resource& arena, const json::Value& key) {
  if (key.isString()) return key.textValue();
  auto t = json::valueToString(arena, key);
  if (!t) throw std::bad_alloc();
  return *t;
}

// Buckets with keys (terms, histograms, ranges, ...) are recombined by key text; every
// member but the count comes from the first index that had the key.
json::Value mergeKeyedList(std::pmr::memory_resource& arena, const json::Array& first_buckets,
                           std::span<const json::Value> views) {
  // Range buckets keep the request's order; everything else is ordered by count.
  bool by_count = true;
  if (!first_buckets.empty()) {
    if (const json::Object* b0 = first_buckets.front().asObject())
      by_count = !holds(*b0, "from") && !holds(*b0, "to");
  }

  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::string_view, std::size_t>>;
  boost::unordered_flat_map<std::string_view, std::size_t, boost::hash<std::string_view>,
                            std::equal_to<>, Alloc>
      pos{Alloc(&arena)};
  std::pmr::vector<Entry> entries(&arena);
  std::uint64_t sum_other = 0;
  for (const json::Value& v : views) {
    if (!v.isObject()) continue;
    sum_other = addSatU(sum_other, countOf(json::get(v, "sum_other_doc_count")));
    const auto buckets = json::get(v, "buckets");
    if (!buckets || !buckets->isArray()) continue;
    for (const json::Value& b : buckets->arrayRef()) {
      const json::Object* bo = b.asObject();
      if (!bo) continue;
      const json::Value* key = bo->find("key");
      if (!key) continue;
      const std::string_view text = keyText(arena, *key);
      const std::uint64_t dc = countOf(json::get(b, "doc_count"));
      const auto [it, fresh] = pos.try_emplace(text, entries.size());
      if (fresh)
        entries.push_back({.key = text, .dc = dc, .first = bo});
      else
        entries[it->second].dc = addSatU(entries[it->second].dc, dc);
    }
  }
  // Keys are unique, so count-then-key is a total order and any sort gives the same result.
  if (by_count)
    std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
      return a.dc != b.dc ? a.dc > b.dc : a.key < b.key;
    });

  json::Value merged = json::arr(arena);
  merged.arrayRef().reserve(entries.size());
  for (const Entry& e : entries) {
    // A copy, so that the index's own answer is never changed under its feet.
    json::Value b = json::obj(arena);
    b.objectRef().reserve(e.first->size() + 1);
    for (const json::Member& m : *e.first) b.objectRef().appendUnique(m.key, m.value);
    b.objectRef().set("doc_count", countValue(e.dc));
    merged.arrayRef().push_back(b);
  }
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("doc_count_error_upper_bound", json::int_(0));
  out.objectRef().appendUnique("sum_other_doc_count", countValue(sum_other));
  out.objectRef().appendUnique("buckets", merged);
  return out;
}

json::Value mergeOne(std::pmr::memory_resource& arena, const json::Value& a,
                     std::span<const json::Value> views) {
  switch (kindOf(a)) {
    case Kind::TopHits:
      return mergeTopHits(arena, views);
    case Kind::Centroid:
      return mergeCentroid(arena, views);
    case Kind::SingleBucket:
      return mergeViewsImpl(arena, views);
    case Kind::KeyedObjectBuckets:
      return mergeKeyedObject(arena, a.objectRef().find("buckets")->objectRef(), views);
    case Kind::PositionalBuckets:
      return mergePositional(arena, a.objectRef().find("buckets")->arrayRef().size(), views);
    case Kind::KeyedListBuckets:
      return mergeKeyedList(arena, a.objectRef().find("buckets")->arrayRef(), views);
    case Kind::Other:
      break;
  }
  return a;
}

json::Value mergeAggsImpl(std::pmr::memory_resource& arena, std::span<const json::Value> results) {
  if (results.empty()) return json::null();
  const json::Object* first = results.front().asObject();
  if (!first) return results.front();
  json::Value out = json::obj(arena);
  out.objectRef().reserve(first->size());
  std::pmr::vector<json::Value> views(&arena);
  views.reserve(results.size());
  for (const json::Member& m : *first) {
    views.clear();
    for (const json::Value& r : results) {
      if (const json::Object* o = r.asObject())
        if (const json::Value* v = o->find(m.key)) views.push_back(*v);
    }
    out.objectRef().appendUnique(m.key, mergeOne(arena, m.value, views));
  }
  return out;
}

json::Value mergeViewsImpl(std::pmr::memory_resource& arena, std::span<const json::Value> views) {
  std::int64_t docs = 0;
  std::pmr::vector<json::Value> rest(&arena);
  rest.reserve(views.size());
  for (const json::Value& v : views) {
    const json::Object* o = v.asObject();
    if (!o) continue;
    if (const json::Value* dc = o->find("doc_count"); dc && dc->isInt())
      docs = addSat(docs, dc->intValue());
    json::Value copy = json::obj(arena);
    copy.objectRef().reserve(o->size());
    for (const json::Member& m : *o)
      if (m.key != "doc_count") copy.objectRef().appendUnique(m.key, m.value);
    rest.push_back(copy);
  }
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("doc_count", json::int_(docs));
  if (!rest.empty()) {
    const json::Value subs = mergeAggsImpl(arena, rest);
    if (const json::Object* so = subs.asObject())
      for (const json::Member& m : *so) out.objectRef().appendUnique(m.key, m.value);
  }
  return out;
}

bool sectionHasMetric(const json::Value& aggs) noexcept {
  const json::Object* o = aggs.asObject();
  if (!o) return false;
  for (const json::Member& agg : *o) {
    const json::Object* def = agg.value.asObject();
    if (!def) continue;
    for (const json::Member& k : *def)
      if (std::ranges::find(kUnmergeableMetrics, k.key) != kUnmergeableMetrics.end()) return true;
    for (std::string_view sub : {"aggs", "aggregations"})
      if (const json::Value* s = def->find(sub); s && sectionHasMetric(*s)) return true;
  }
  return false;
}

}  // namespace

bool aggsContainUnmergeableMetric(const json::Value& aggs) noexcept {
  return sectionHasMetric(aggs);
}

json::Value mergeAggregations(std::pmr::memory_resource& arena,
                              std::span<const json::Value> results) {
  return mergeAggsImpl(arena, results);
}

json::Value mergeDocCountViews(std::pmr::memory_resource& arena,
                               std::span<const json::Value> views) {
  return mergeViewsImpl(arena, views);
}

}  // namespace kvl::server::routes
