// Merge of aggregation results across indexes.
//
// Every index renders its own "aggregations" object; here they become one, each result merged
// by the kind the request gives it. Only a result the request does not name (a plain member,
// or a caller without the parsed request) is told by its shape (see kindOf). The builders of
// the JSON tree throw std::bad_alloc when the arena runs dry, and it travels on to the
// request boundary.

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

#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs {
namespace {

using detail::addSat;
using detail::addSatU;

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

// One level of the request's aggregations and the limits of the merge; `set` is null where the
// request's aggregations are not known (the kinds are then told by shape).
struct Level {
  const AggSet* set = nullptr;
  std::int64_t max_buckets = 0;

  Level below(const AggSet* sub) const { return {.set = sub, .max_buckets = max_buckets}; }

  // The request's aggregation a result name stands for; typed keys put the kind before a "#".
  const Agg* find(std::string_view name) const noexcept {
    if (set == nullptr) return nullptr;
    for (int pass = 0; pass < 2; ++pass) {
      for (const Agg& a : set->aggs)
        if (aggName(a) == name) return &a;
      const std::size_t hash = name.find('#');
      if (hash == std::string_view::npos) break;
      name = name.substr(hash + 1);
    }
    return nullptr;
  }
};

json::Value mergeAggsImpl(std::pmr::memory_resource& arena, std::span<const json::Value> results,
                          const Level& level);
json::Value mergeViewsImpl(std::pmr::memory_resource& arena, std::span<const json::Value> views,
                           const Level& level);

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
  return detail::centroidAnswer(arena, sum_lat, sum_lon, weight);
}

// Named buckets ("buckets" as an object, as keyed filters render): each name merges as a
// single-bucket view.
json::Value mergeKeyedObject(std::pmr::memory_resource& arena, const json::Object& first_buckets,
                             std::span<const json::Value> views, const Level& level,
                             const FiltersAgg* filters) {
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
    const AggSet* sub = nullptr;
    if (filters != nullptr)
      for (const auto& e : filters->entries)
        if (e.key == m.key) sub = e.sub;
    merged.objectRef().appendUnique(m.key, mergeViewsImpl(arena, same, level.below(sub)));
  }
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("buckets", merged);
  return out;
}

// Anonymous buckets (unkeyed filters) merge by their position in the request.
json::Value mergePositional(std::pmr::memory_resource& arena, std::size_t count,
                            std::span<const json::Value> views, const Level& level,
                            const FiltersAgg* filters) {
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
    const AggSet* sub =
        filters != nullptr && i < filters->entries.size() ? filters->entries[i].sub : nullptr;
    merged.arrayRef().push_back(mergeViewsImpl(arena, same, level.below(sub)));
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

// The buckets of every view recombined by key text, in first-seen order, with their counts
// summed; every member but the count comes from the first index that had the key.
struct KeyedBuckets {
  explicit KeyedBuckets(std::pmr::memory_resource& arena) : entries(&arena) {}
  std::pmr::vector<Entry> entries;
  std::uint64_t sum_other = 0;  // the views' "sum_other_doc_count", added up
};

KeyedBuckets collectKeyed(std::pmr::memory_resource& arena, std::span<const json::Value> views) {
  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::string_view, std::size_t>>;
  boost::unordered_flat_map<std::string_view, std::size_t, boost::hash<std::string_view>,
                            std::equal_to<>, Alloc>
      pos{Alloc(&arena)};
  KeyedBuckets out(arena);
  for (const json::Value& v : views) {
    if (!v.isObject()) continue;
    out.sum_other = addSatU(out.sum_other, countOf(json::get(v, "sum_other_doc_count")));
    const auto buckets = json::get(v, "buckets");
    if (!buckets || !buckets->isArray()) continue;
    for (const json::Value& b : buckets->arrayRef()) {
      const json::Object* bo = b.asObject();
      if (!bo) continue;
      const json::Value* key = bo->find("key");
      if (!key) continue;
      const std::string_view text = keyText(arena, *key);
      const std::uint64_t dc = countOf(json::get(b, "doc_count"));
      const auto [it, fresh] = pos.try_emplace(text, out.entries.size());
      if (fresh)
        out.entries.push_back({.key = text, .dc = dc, .first = bo});
      else
        out.entries[it->second].dc = addSatU(out.entries[it->second].dc, dc);
    }
  }
  return out;
}

// A merged bucket: a copy of the first index's, so that the index's own answer is never
// changed under its feet, with the summed count.
json::Value bucketOf(std::pmr::memory_resource& arena, const Entry& e) {
  json::Value b = json::obj(arena);
  b.objectRef().reserve(e.first->size() + 1);
  for (const json::Member& m : *e.first) b.objectRef().appendUnique(m.key, m.value);
  b.objectRef().set("doc_count", countValue(e.dc));
  return b;
}

json::Value bucketList(std::pmr::memory_resource& arena, std::span<const Entry> entries) {
  json::Value merged = json::arr(arena);
  merged.arrayRef().reserve(entries.size());
  for (const Entry& e : entries) merged.arrayRef().push_back(bucketOf(arena, e));
  return merged;
}

// The kind a rendered key tells: a number or a text.
KeyKind renderedKind(const json::Object& bucket) noexcept {
  const json::Value* key = bucket.find("key");
  if (key == nullptr || key->isString()) return KeyKind::text;
  return key->isInt() || key->isNumberText() ? KeyKind::integer : KeyKind::decimal;
}

// Terms-like buckets, with the error and other-count members: by count, or as the request's
// terms aggregation asks (its order, minimum count and size applied to the sums; an order by
// a sub-metric cannot be told from rendered buckets and leaves them by key).
json::Value mergeTermsList(std::pmr::memory_resource& arena, std::span<const json::Value> views,
                           const TermsAgg* spec) {
  KeyedBuckets k = collectKeyed(arena, views);
  std::uint64_t other = k.sum_other;
  if (spec == nullptr) {
    // Keys are unique, so count-then-key is a total order and any sort gives the same result.
    std::ranges::sort(k.entries, [&](const Entry& a, const Entry& b) {
      if (a.dc != b.dc) return a.dc > b.dc;
      return a.key < b.key;
    });
  } else {
    List<detail::TermsPick::Entry> all(&arena);
    all.reserve(k.entries.size());
    for (const Entry& e : k.entries)
      all.push_back({.key = e.key, .kind = renderedKind(*e.first), .dc = e.dc, .bucket = nullptr});
    const detail::TermsPick pick = detail::pickTermsOf(arena, *spec, std::move(all));
    // The buckets under the minimum count were never part of an answer; those past the size are.
    for (const Entry& e : k.entries)
      if (e.dc >= spec->min_doc_count) other = addSatU(other, e.dc);
    std::pmr::vector<Entry> kept(&arena);
    kept.reserve(pick.kept.size());
    for (const auto& p : pick.kept) {
      const auto e = std::ranges::find(k.entries, p.key, &Entry::key);
      kept.push_back(*e);
      other -= std::min(other, e->dc);
    }
    k.entries = std::move(kept);
  }
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("doc_count_error_upper_bound", json::int_(0));
  out.objectRef().appendUnique("sum_other_doc_count", countValue(other));
  out.objectRef().appendUnique("buckets", bucketList(arena, k.entries));
  return out;
}

// Buckets that stand for the request's own list (ranges, geo rings): every index answered the
// same list, so the i-th bucket of each is the same range, whatever its key says (two ranges
// may share a key and still count apart). The first view's buckets in order, each with the
// counts of that position summed; the views' "sum_other_doc_count" is added up too.
KeyedBuckets collectPositional(std::pmr::memory_resource& arena,
                               std::span<const json::Value> views) {
  KeyedBuckets out(arena);
  for (const json::Value& v : views) {
    if (!v.isObject()) continue;
    out.sum_other = addSatU(out.sum_other, countOf(json::get(v, "sum_other_doc_count")));
    const auto buckets = json::get(v, "buckets");
    if (!buckets || !buckets->isArray()) continue;
    const json::Array& list = buckets->arrayRef();
    const bool first = &v == &views.front();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json::Object* bo = list[i].asObject();
      const std::uint64_t dc = bo != nullptr ? countOf(json::get(list[i], "doc_count")) : 0;
      if (first) {
        const json::Value* key = bo != nullptr ? bo->find("key") : nullptr;
        if (bo == nullptr || key == nullptr) break;  // no bucket list of a range: nothing kept
        out.entries.push_back({.key = keyText(arena, *key), .dc = dc, .first = bo});
      } else if (i < out.entries.size()) {
        out.entries[i].dc = addSatU(out.entries[i].dc, dc);
      }
    }
  }
  return out;
}

// Buckets whose order is the request's (ranges, geo rings): merged by position, no other
// member.
json::Value mergeRangeList(std::pmr::memory_resource& arena, std::span<const json::Value> views) {
  KeyedBuckets k = collectPositional(arena, views);
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("buckets", bucketList(arena, k.entries));
  return out;
}

// The number a bucket key holds; keys that are not numbers order last.
double numericKey(const Entry& e) noexcept {
  const json::Value* key = e.first->find("key");
  return numberOf(key ? std::optional<json::Value>(*key) : std::nullopt)
      .value_or(std::numeric_limits<double>::infinity());
}

void sortByNumericKey(std::pmr::vector<Entry>& entries) {
  std::ranges::stable_sort(
      entries, [](const Entry& a, const Entry& b) { return numericKey(a) < numericKey(b); });
}

// Histogram buckets recombined by key and shaped as one index's are (see detail::shapeHist):
// the empty buckets between the first and the last key that one index alone could not know
// of, and out to the extended bounds (min_doc_count 0, as far as the bucket limit allows), the
// minimum count on the sums, the request's order. Buckets shown as an object ("keyed") are
// taken as the list of its values.
json::Value mergeHistogram(std::pmr::memory_resource& arena, std::span<const json::Value> views,
                           const HistAgg& h, const Level& level) {
  std::pmr::vector<json::Value> lists(&arena);
  lists.reserve(views.size());
  for (const json::Value& v : views) {
    const auto b = json::get(v, "buckets");
    if (!b || !b->isObject()) {
      lists.push_back(v);
      continue;
    }
    json::Value list = json::arr(arena);
    for (const json::Member& m : b->objectRef()) list.arrayRef().push_back(m.value);
    json::Value copy = json::obj(arena);
    copy.objectRef().appendUnique("buckets", list);
    lists.push_back(copy);
  }
  KeyedBuckets k = collectKeyed(arena, lists);
  // Keys find their bucket index as the numbers they read back as; the first bucket of an
  // index stands for it.
  using Alloc = std::pmr::polymorphic_allocator<std::pair<const std::int64_t, std::size_t>>;
  boost::unordered_flat_map<std::int64_t, std::size_t, boost::hash<std::int64_t>, std::equal_to<>,
                            Alloc>
      by_index{Alloc(&arena)};
  List<detail::HistEntry> entries(&arena);
  std::pmr::vector<const Entry*> firsts(&arena);
  for (const Entry& e : k.entries) {
    const double key = numericKey(e);
    if (!std::isfinite(key)) continue;  // no key of a histogram: nothing it could fill
    const std::int64_t at = h.indexOfKey(key);
    const auto [it, fresh] = by_index.try_emplace(at, entries.size());
    if (fresh) {
      entries.push_back({.k = at, .dc = e.dc, .bucket = nullptr});
      firsts.push_back(&e);
    } else {
      entries[it->second].dc = addSatU(entries[it->second].dc, e.dc);
    }
  }
  const std::uint64_t limit =
      level.max_buckets >= 1 ? static_cast<std::uint64_t>(level.max_buckets) : detail::kMaxGapFill;
  const List<detail::HistEntry> shown = detail::shapeHist(arena, h, std::move(entries), limit);
  json::Value list = json::arr(arena);
  list.arrayRef().reserve(shown.size());
  for (const detail::HistEntry& e : shown) {
    const auto it = by_index.find(e.k);
    if (it != by_index.end()) {
      Entry merged = *firsts[it->second];
      merged.dc = e.dc;
      list.arrayRef().push_back(bucketOf(arena, merged));
      continue;
    }
    json::Value b = json::obj(arena);
    b.objectRef().appendUnique("key", detail::histKey(h, e.k));
    if (h.is_date)
      b.objectRef().appendUnique("key_as_string", json::str(detail::histKeyText(arena, h, e.k)));
    b.objectRef().appendUnique("doc_count", json::int_(0));
    list.arrayRef().push_back(b);
  }
  return detail::histObject(arena, h, list);
}

// auto_date_histogram: buckets by key; the interval is the first index's.
json::Value mergeAutoDate(std::pmr::memory_resource& arena, const json::Value& a,
                          std::span<const json::Value> views) {
  KeyedBuckets k = collectKeyed(arena, views);
  sortByNumericKey(k.entries);
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("buckets", bucketList(arena, k.entries));
  if (const auto interval = json::get(a, "interval"))
    out.objectRef().appendUnique("interval", *interval);
  return out;
}

// Composite buckets in their key order, cut to the requested size; every index gave its first
// `size` buckets past the same "after", so the first `size` of their union are the answer's.
json::Value mergeComposite(std::pmr::memory_resource& arena, std::span<const json::Value> views,
                           const CompositeAgg& c) {
  KeyedBuckets k = collectKeyed(arena, views);
  using KeyVal = CompositeAgg::KeyVal;
  auto keyvals = [&](const Entry& e) {
    std::pmr::vector<KeyVal> out(&arena);
    const json::Value* key = e.first->find("key");
    for (const auto& src : c.sources) {
      const auto v = key ? json::get(*key, src.name) : std::nullopt;
      const auto kv = v ? detail::compositeKeyVal(*v) : std::nullopt;
      out.push_back(kv.value_or(KeyVal{0.0}));
    }
    return out;
  };
  std::pmr::vector<std::pair<std::pmr::vector<KeyVal>, const Entry*>> keyed(&arena);
  keyed.reserve(k.entries.size());
  for (const Entry& e : k.entries) keyed.emplace_back(keyvals(e), &e);
  std::ranges::stable_sort(
      keyed, [&](const auto& a, const auto& b) { return c.lessThan(a.first, b.first); });
  if (keyed.size() > c.size) keyed.resize(c.size, {std::pmr::vector<KeyVal>(&arena), nullptr});
  json::Value list = json::arr(arena);
  for (const auto& [kv, e] : keyed) list.arrayRef().push_back(bucketOf(arena, *e));
  json::Value out = json::obj(arena);
  out.objectRef().appendUnique("buckets", list);
  if (!keyed.empty()) {
    if (const json::Value* key = keyed.back().second->first->find("key"))
      out.objectRef().appendUnique("after_key", *key);
  }
  return out;
}

// Whether every view that is an object lists the same bucket keys in the same order as the
// first: the answers of one request's ranges, which merge by position.
bool sameKeyLists(std::pmr::memory_resource& arena, std::span<const json::Value> views) {
  const auto keysOf = [](const json::Value& v) -> const json::Array* {
    const auto b = v.isObject() ? json::get(v, "buckets") : std::nullopt;
    return b && b->isArray() ? &b->arrayRef() : nullptr;
  };
  const json::Array* first = views.empty() ? nullptr : keysOf(views.front());
  if (first == nullptr) return false;
  for (const json::Value& v : views.subspan(1)) {
    if (!v.isObject()) continue;
    const json::Array* other = keysOf(v);
    if (other == nullptr || other->size() != first->size()) return false;
    for (std::size_t i = 0; i < first->size(); ++i) {
      const auto a = json::get((*first)[i], "key");
      const auto b = json::get((*other)[i], "key");
      if (!a || !b || keyText(arena, *a) != keyText(arena, *b)) return false;
    }
  }
  return true;
}

// Buckets with keys whose kind the request does not tell: ranges (a first bucket holding
// "from" or "to") keep their order, merging by position when every index listed the same keys
// (one request's ranges, which may share a key) and by key otherwise; everything else is
// ordered like terms.
json::Value mergeKeyedList(std::pmr::memory_resource& arena, const json::Array& first_buckets,
                           std::span<const json::Value> views) {
  bool by_count = true;
  if (!first_buckets.empty()) {
    if (const json::Object* b0 = first_buckets.front().asObject())
      by_count = !holds(*b0, "from") && !holds(*b0, "to");
  }
  if (!by_count) {
    KeyedBuckets k =
        sameKeyLists(arena, views) ? collectPositional(arena, views) : collectKeyed(arena, views);
    json::Value out = json::obj(arena);
    out.objectRef().appendUnique("doc_count_error_upper_bound", json::int_(0));
    out.objectRef().appendUnique("sum_other_doc_count", countValue(k.sum_other));
    out.objectRef().appendUnique("buckets", bucketList(arena, k.entries));
    return out;
  }
  return mergeTermsList(arena, views, nullptr);
}

// The merge the request's own aggregation asks for; nothing when the result's shape is not
// that kind's (the shape rules then decide).
std::optional<json::Value> mergeByKind(std::pmr::memory_resource& arena, const json::Value& a,
                                       std::span<const json::Value> views, const Agg& agg,
                                       const Level& level) {
  const json::Object* o = a.asObject();
  if (o == nullptr) return std::nullopt;
  const json::Value* buckets = o->find("buckets");
  const bool list = buckets != nullptr && buckets->isArray();
  switch (agg.kind()) {
    case Agg::Kind::terms:
      if (!list) return std::nullopt;
      return mergeTermsList(arena, views, agg.as<TermsAgg>());
    case Agg::Kind::multi_terms_agg:
      if (!list) return std::nullopt;
      return mergeTermsList(arena, views, nullptr);
    case Agg::Kind::hist:
      if (!list && !(agg.as<HistAgg>()->keyed && buckets != nullptr && buckets->isObject()))
        return std::nullopt;
      return mergeHistogram(arena, views, *agg.as<HistAgg>(), level);
    case Agg::Kind::range_agg:
    case Agg::Kind::geo_dist:
      if (!list) return std::nullopt;
      return mergeRangeList(arena, views);
    case Agg::Kind::auto_date_hist:
      if (!list) return std::nullopt;
      return mergeAutoDate(arena, a, views);
    case Agg::Kind::composite_agg:
      if (!list) return std::nullopt;
      return mergeComposite(arena, views, *agg.as<CompositeAgg>());
    case Agg::Kind::filter_agg:
      return mergeViewsImpl(arena, views, level.below(agg.as<FilterAgg>()->sub));
    case Agg::Kind::nested_agg:
      return mergeViewsImpl(arena, views, level.below(agg.as<NestedAgg>()->sub));
    case Agg::Kind::reverse_nested_agg:
      return mergeViewsImpl(arena, views, level.below(agg.as<ReverseNestedAgg>()->sub));
    case Agg::Kind::filters_agg: {
      const auto* f = agg.as<FiltersAgg>();
      if (buckets != nullptr && buckets->isObject())
        return mergeKeyedObject(arena, buckets->objectRef(), views, level, f);
      if (list) return mergePositional(arena, buckets->arrayRef().size(), views, level, f);
      return std::nullopt;
    }
    case Agg::Kind::top_hits:
      return mergeTopHits(arena, views);
    case Agg::Kind::geo_centroid:
      return mergeCentroid(arena, views);
    case Agg::Kind::metric:
    case Agg::Kind::pipeline:
      // A metric's value cannot be recombined from its parts (a search of several indexes
      // refuses them); a search that names one index keeps it as that index gave it.
      return a;
  }
  return std::nullopt;
}

json::Value mergeOne(std::pmr::memory_resource& arena, const json::Value& a,
                     std::span<const json::Value> views, const Agg* agg, const Level& level) {
  if (agg != nullptr)
    if (auto by_kind = mergeByKind(arena, a, views, *agg, level)) return *by_kind;
  switch (kindOf(a)) {
    case Kind::TopHits:
      return mergeTopHits(arena, views);
    case Kind::Centroid:
      return mergeCentroid(arena, views);
    case Kind::SingleBucket:
      return mergeViewsImpl(arena, views, level.below(nullptr));
    case Kind::KeyedObjectBuckets:
      return mergeKeyedObject(arena, a.objectRef().find("buckets")->objectRef(), views,
                              level.below(nullptr), nullptr);
    case Kind::PositionalBuckets:
      return mergePositional(arena, a.objectRef().find("buckets")->arrayRef().size(), views,
                             level.below(nullptr), nullptr);
    case Kind::KeyedListBuckets:
      return mergeKeyedList(arena, a.objectRef().find("buckets")->arrayRef(), views);
    case Kind::Other:
      break;
  }
  return a;
}

json::Value mergeAggsImpl(std::pmr::memory_resource& arena, std::span<const json::Value> results,
                          const Level& level) {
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
    out.objectRef().appendUnique(m.key, mergeOne(arena, m.value, views, level.find(m.key), level));
  }
  return out;
}

json::Value mergeViewsImpl(std::pmr::memory_resource& arena, std::span<const json::Value> views,
                           const Level& level) {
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
    const json::Value subs = mergeAggsImpl(arena, rest, level);
    if (const json::Object* so = subs.asObject())
      for (const json::Member& m : *so) out.objectRef().appendUnique(m.key, m.value);
  }
  return out;
}

}  // namespace

json::Value mergeAggregations(std::pmr::memory_resource& arena,
                              std::span<const json::Value> results, const MergeSpec& spec) {
  return mergeAggsImpl(arena, results, Level{.set = spec.aggs, .max_buckets = spec.max_buckets});
}

json::Value mergeDocCountViews(std::pmr::memory_resource& arena, std::span<const json::Value> views,
                               const MergeSpec& spec) {
  return mergeViewsImpl(arena, views, Level{.set = spec.aggs, .max_buckets = spec.max_buckets});
}

namespace detail {

json::Value centroidAnswer(Mr& mr, double sum_lat, double sum_lon, double weight) {
  json::Value out = json::obj(mr);
  if (!(weight > 0)) {
    out.objectRef().appendUnique("count", json::int_(0));
    return out;
  }
  json::Value loc = json::obj(mr);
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

}  // namespace detail

}  // namespace kvl::search::aggs
