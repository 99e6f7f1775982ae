// Rendering: the accumulated set as the answer's "aggregations" object, with exact key
// orders, bucket orders and typed-keys names; and the bucket count the limit is checked on.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "api/number.h"
#include "search/aggs.h"
#include "search/aggs/internal.h"
#include "search/source.h"

namespace kvl::search::aggs {

namespace {

using detail::floorDiv;
using detail::saturateU64ToI64;

// Carries the memory resource and the typed-keys choice down the render. name() returns the plain
// name when keys are untyped, with no copy. When they are typed it returns a copy in the resource,
// written as prefix, '#', name; for example prefix "sterms" and name "genres" give
// "sterms#genres".
struct Out {
  Mr& mr;
  bool typed;

  std::string_view name(std::string_view prefix, std::string_view n) const {
    if (!typed) return n;
    std::pmr::string s(prefix, &mr);
    s.push_back('#');
    s.append(n);
    return json::copyText(mr, s);
  }
};

void put(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().set(k, v);
}
// Bucket counts are unsigned. They go through saturateU64ToI64 before they are written as a JSON
// integer, because json::int_ takes a signed 64-bit value.
json::Value count(std::uint64_t c) {
  return json::int_(saturateU64ToI64(c));
}

// Writes each metric sub-aggregation into the bucket object in list order, under its name. With
// typed keys, the prefix comes from metricPrefix of the metric's kind.
void renderSubs(const Out& out, json::Value& bucket, List<Metric>& subs) {
  for (auto& m : subs) put(bucket, out.name(metricPrefix(m.kind), m.name), m.render(out.mr));
}

// Declared ahead because singleBucket recurses into nested sets, and the nested sets are rendered
// by this function.
void renderSetInto(const Out& out, AggSet& set, json::Value target, int depth);

json::Value compositeKeyValue(const CompositeAgg::KeyVal& kv) {
  if (const auto* s = std::get_if<std::string_view>(&kv.v)) return json::str(*s);
  if (const auto* i = std::get_if<std::int64_t>(&kv.v)) return json::int_(*i);
  if (const auto* b = std::get_if<bool>(&kv.v)) return json::boolean(*b);
  const double d = std::get<double>(kv.v);
  if (std::floor(d) == d && std::fabs(d) < 9.2e18) return json::int_(static_cast<std::int64_t>(d));
  return json::float_(d);
}

// Builds the shape shared by filter, nested and reverse_nested results: doc_count first, then any
// sub-aggregations in the same object, one depth level lower. A null sub leaves only doc_count.
json::Value singleBucket(const Out& out, std::uint64_t doc_count, AggSet* sub, int depth) {
  json::Value o = json::obj(out.mr);
  put(o, "doc_count", count(doc_count));
  if (sub) renderSetInto(out, *sub, o, depth + 1);
  return o;
}

}  // namespace

namespace detail {

// Writes the members in this order: key, key_as_string (only when keyAsString yields text for this
// kind and format), doc_count, an error bound that is always 0 when requested, the metric subs,
// and last the bucket's top_hits under its own name.
json::Value termsBucket(Mr& mr, bool typed, const TermsAgg& spec, const TermsPick::Entry& e) {
  const Out out{mr, typed};
  json::Value b = json::obj(mr);
  put(b, "key", keyValue(e.kind, e.key));
  if (auto s = keyAsString(mr, e.kind, e.key, spec.format)) put(b, "key_as_string", json::str(*s));
  put(b, "doc_count", count(e.dc));
  if (spec.show_term_doc_count_error) put(b, "doc_count_error_upper_bound", json::int_(0));
  renderSubs(out, b, e.bucket->subs);
  if (e.bucket->top) put(b, out.name("top_hits", e.bucket->top->name), e.bucket->top->render(mr));
  return b;
}

// dates is non-null only for a date range, and the text lambda is called only under that check.
// from and to appear only when the range sets them. Their _as_string forms turn the milliseconds
// into an int64 through saturateI64 before formatting them with the range's format and zone.
json::Value rangeBucket(Mr& mr, bool typed, RangeSpec& r, const RangeAgg* dates,
                        std::uint64_t doc_count) {
  const Out out{mr, typed};
  json::Value b = json::obj(out.mr);
  put(b, "key", json::str(r.key));
  const auto text = [&](double ms) {
    return json::str(formatDate(out.mr, detail::saturateI64(ms), dates->format, dates->zone));
  };
  if (r.from) {
    put(b, "from", json::float_(*r.from));
    if (dates != nullptr) put(b, "from_as_string", text(*r.from));
  }
  if (r.to) {
    put(b, "to", json::float_(*r.to));
    if (dates != nullptr) put(b, "to_as_string", text(*r.to));
  }
  put(b, "doc_count", count(doc_count));
  renderSubs(out, b, r.bucket.subs);
  return b;
}

namespace {

// A part past the end of the kinds list is treated as text.
KeyKind partKind(const MultiTermsAgg& m, std::size_t i) noexcept {
  return i < m.kinds.size() ? m.kinds[i] : KeyKind::text;
}

}  // namespace

// Joins each bucket's parts with '|' after formatting each part for its kind, so parts "a" and "5"
// give "a|5". It then sorts the buckets and keeps the first size of them. The other count sums
// only the buckets that passed the minimum but fell past size.
MultiTermsPick pickMultiTerms(Mr& mr, MultiTermsAgg& m) {
  using Entry = MultiTermsPick::Entry;
  List<Entry> all(&mr);
  all.reserve(m.buckets.size());
  for (auto& kv : m.buckets) {
    // Buckets under the minimum are not part of the answer at all, other count included.
    if (kv.second.doc_count < m.min_doc_count) continue;
    std::pmr::string j(&mr);
    for (std::size_t i = 0; i < kv.second.parts.size(); ++i) {
      if (i > 0) j.push_back('|');
      const std::string_view part = kv.second.parts[i];
      j.append(keyAsString(mr, partKind(m, i), part).value_or(part));
    }
    all.push_back({json::copyText(mr, j), &kv.second});
  }
  // As the request orders them (more documents first by default); ties by their keys, field
  // by field, each as its kind orders (numbers by value), so the order is total.
  const bool key_desc = keyDescending(m.order);
  // Direction for the key tie-break comes from keyDescending(m.order). If every compared part is
  // equal, the comparator returns false, so equal buckets never compare as less.
  std::ranges::sort(all, [&](const Entry& a, const Entry& b) {
    const int by =
        orderCompare(m.order, OrderVals{.dc = a.b->doc_count}, OrderVals{.dc = b.b->doc_count});
    if (by != 0) return by < 0;
    for (std::size_t i = 0; i < a.b->parts.size() && i < b.b->parts.size(); ++i) {
      const KeyKind k = partKind(m, i);
      if (const int c = compareKeys(k, a.b->parts[i], k, b.b->parts[i]); c != 0)
        return key_desc ? c > 0 : c < 0;
    }
    return false;
  });
  // Takes min(size, number of candidates): with size 10 and 4 candidates, k is 4 and other stays
  // 0.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(m.size, all.size()));
  MultiTermsPick pick(mr);
  for (std::size_t i = k; i < all.size(); ++i) pick.other += all[i].b->doc_count;
  // k never exceeds all.size(), so this only shrinks the list. The placeholder Entry is never
  // copied in.
  all.resize(k, Entry{{}, nullptr});
  pick.kept = std::move(all);
  return pick;
}

// The key is an array with one JSON value per part, each typed by partKind.
json::Value multiTermsKey(Mr& mr, const MultiTermsAgg& m, const MultiTermsAgg::MBucket& b) {
  json::Value key = json::arr(mr);
  for (std::size_t i = 0; i < b.parts.size(); ++i)
    key.arrayRef().push_back(keyValue(partKind(m, i), b.parts[i]));
  return key;
}

// No sub-aggregations are rendered. The joined text passed in becomes key_as_string unchanged.
json::Value multiTermsBucket(Mr& mr, const MultiTermsAgg& m, std::string_view joined,
                             const MultiTermsAgg::MBucket& b, std::uint64_t doc_count) {
  json::Value o = json::obj(mr);
  put(o, "key", multiTermsKey(mr, m, b));
  put(o, "key_as_string", json::str(joined));
  put(o, "doc_count", count(doc_count));
  return o;
}

namespace {

// Where the buckets of a rung start: weeks on Mondays, as calendar weeks do (1970-01-05 is the
// first Monday after the epoch); the other rungs at whole multiples of their length.
std::int64_t rungOffset(const AutoDateHistAgg::Rung& r) noexcept {
  constexpr std::int64_t kDay = 86400000;
  return r.ms == 7 * kDay ? 4 * kDay : 0;
}

// The bucket of a sample at a rung, by its index and its key; a key past the ends of the
// 64-bit range is the nearest end.
std::int64_t rungIndex(std::int64_t s, std::int64_t ms, std::int64_t off) noexcept {
  // Subtracting a positive offset can overflow only near the low end of the range, so an overflow
  // clamps to the minimum. floorDiv rounds toward negative infinity, so a sample before the epoch
  // falls in the bucket below, not in bucket 0.
  std::int64_t shifted = 0;
  if (__builtin_sub_overflow(s, off, &shifted)) shifted = std::numeric_limits<std::int64_t>::min();
  return floorDiv(shifted, ms);
}

// Reverses rungIndex: index times ms, plus the offset. For weeks, a sample at 0 ms gets index
// floorDiv(-4 days, 7 days) = -1 and key -7 + 4 = -3 days, which is the Monday before. An overflow
// returns the end of the range on the index's side.
std::int64_t rungKey(std::int64_t index, std::int64_t ms, std::int64_t off) noexcept {
  std::int64_t k = 0;
  if (__builtin_mul_overflow(index, ms, &k) || __builtin_add_overflow(k, off, &k))
    return index < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
  return k;
}

}  // namespace

// Picks the first rung in ladder order whose length is at least min_interval_ms and for which hi
// and lo lie fewer than target buckets apart. An index gap below the target means at most target
// buckets. If no rung qualifies, the last rung is used. Each sample then maps to its rung key.
// Only keys that hold samples become buckets, and gaps are not filled. No samples gives an empty
// pick whose interval is left unset.
AutoDatePick pickAutoDate(Mr& mr, AutoDateHistAgg& a) {
  AutoDatePick pick(mr);
  if (a.samples.empty()) return pick;
  const auto [lo_it, hi_it] = std::ranges::minmax_element(a.samples);
  const std::int64_t lo = *lo_it, hi = *hi_it;
  // A target of 0 is treated as 1, so the loop still has a bound to test against.
  const std::uint64_t t = a.target == 0 ? 1 : a.target;
  const AutoDateHistAgg::Rung* rung = &AutoDateHistAgg::LADDER.back();
  for (const auto& r : AutoDateHistAgg::LADDER) {
    if (r.ms < a.min_interval_ms) continue;
    const std::int64_t off = rungOffset(r);
    const auto span =
        static_cast<std::uint64_t>(rungIndex(hi, r.ms, off) - rungIndex(lo, r.ms, off));
    if (span < t) {
      rung = &r;
      break;
    }
  }
  const std::int64_t off = rungOffset(*rung);
  List<std::int64_t> keys(&mr);
  keys.reserve(a.samples.size());
  for (auto s : a.samples) keys.push_back(rungKey(rungIndex(s, rung->ms, off), rung->ms, off));
  std::ranges::sort(keys);
  // The keys are sorted, so equal keys sit together. Each run becomes one bucket holding the run's
  // length as its count; keys 10, 10, 20 give (10, 2) and (20, 1).
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    pick.buckets.emplace_back(keys[i], j - i);
    i = j;
  }
  pick.interval = rung->label;
  return pick;
}

// Dates here are formatted with no zone, unlike histogram and range keys.
json::Value autoDateBucket(Mr& mr, const AutoDateHistAgg& a, std::int64_t key,
                           std::uint64_t doc_count) {
  json::Value b = json::obj(mr);
  put(b, "key", json::int_(key));
  put(b, "key_as_string", json::str(formatDate(mr, key, a.format, nullptr)));
  put(b, "doc_count", count(doc_count));
  return b;
}

// Sorts every bucket by lessThan. It skips each bucket that is not strictly after "after", then
// stops at size buckets. With size 2 and "after" equal to the second bucket's key, the third and
// fourth buckets are shown.
List<CompositeAgg::CBucket*> pickComposite(Mr& mr, CompositeAgg& c) {
  List<CompositeAgg::CBucket*> all(&mr);
  all.reserve(c.buckets.size());
  for (auto& kv : c.buckets) all.push_back(&kv.second);
  std::ranges::sort(
      all, [&](const auto* a, const auto* b) { return c.lessThan(a->keyvals, b->keyvals); });
  List<CompositeAgg::CBucket*> shown(&mr);
  for (auto* b : all) {
    if (shown.size() >= c.size) break;
    if (c.after && !c.lessThan(*c.after, b->keyvals)) continue;
    shown.push_back(b);
  }
  return shown;
}

// Converts a JSON value, such as a request's "after" entry, to a key part: a string, a bool, an
// int64 or a double. A NaN, or anything api::number::ofJson does not read as a number, gives
// nullopt.
std::optional<CompositeAgg::KeyVal> compositeKeyVal(const json::Value& v) noexcept {
  if (v.isString()) return CompositeAgg::KeyVal{v.textValue()};
  if (v.isBool()) return CompositeAgg::KeyVal{v.boolValue()};
  auto n = api::number::ofJson(v);
  if (!n) return std::nullopt;
  if (n->is_int) return CompositeAgg::KeyVal{n->i};
  if (std::isnan(n->d)) return std::nullopt;
  return CompositeAgg::KeyVal{n->d};
}

// Writes one member per source, by position, so kvs must hold at least as many entries as there
// are sources. A double part whose source has a date format is written as formatted text. Every
// other part is written through compositeKeyValue.
json::Value compositeKey(Mr& mr, const CompositeAgg& c, const List<CompositeAgg::KeyVal>& kvs) {
  json::Value k = json::obj(mr);
  for (std::size_t i = 0; i < c.sources.size(); ++i) {
    const CompositeAgg::Source& s = c.sources[i];
    const double* ms = std::get_if<double>(&kvs[i].v);
    if (s.format != nullptr && ms != nullptr) {
      put(k, s.name, json::str(formatDate(mr, saturateI64(*ms), s.format, s.zone)));
    } else {
      put(k, s.name, compositeKeyValue(kvs[i]));
    }
  }
  return k;
}

json::Value compositeBucket(Mr& mr, bool typed, const CompositeAgg& c, CompositeAgg::CBucket& b,
                            std::uint64_t doc_count) {
  json::Value o = json::obj(mr);
  put(o, "key", compositeKey(mr, c, b.keyvals));
  put(o, "doc_count", count(doc_count));
  renderSubs(Out{mr, typed}, o, b.subs);
  return o;
}

// The bucket's lower bound is written as an integer when wholeKeys() holds, after passing through
// saturateI64, and as a float otherwise.
json::Value histKey(const HistAgg& h, std::int64_t k) {
  const double lower = h.lowerBound(k);
  return h.wholeKeys() ? json::int_(detail::saturateI64(lower)) : json::float_(lower);
}

json::Value histBucket(Mr& mr, bool typed, const HistAgg& h, std::int64_t k,
                       std::uint64_t doc_count, Bucket& bk) {
  const Out out{mr, typed};
  json::Value b = json::obj(mr);
  put(b, "key", histKey(h, k));
  // Only date histograms write key_as_string, and it is the same text that histKeyText gives to
  // keyed output and pipelines.
  if (h.is_date) put(b, "key_as_string", json::str(histKeyText(mr, h, k)));
  put(b, "doc_count", count(doc_count));
  renderSubs(out, b, bk.subs);
  return b;
}

std::string_view histKeyText(Mr& mr, const HistAgg& h, std::int64_t k) {
  return formatDate(mr, detail::saturateI64(h.lowerBound(k)), h.format, h.zone);
}

// Unkeyed, the bucket array is returned as it is. Keyed, each bucket is stored under its
// key_as_string, or under its key as text when there is none. A failure to produce that text is
// raised as an allocation failure.
json::Value histObject(Mr& mr, const HistAgg& h, json::Value buckets) {
  json::Value o = json::obj(mr);
  if (!h.keyed) {
    put(o, "buckets", buckets);
    return o;
  }
  json::Value keyed = json::obj(mr);
  for (const json::Value& b : buckets.arrayRef()) {
    const json::Value* name = b.objectRef().find("key_as_string");
    if (name == nullptr) name = b.objectRef().find("key");
    auto text = json::valueToString(mr, *name);
    if (!text) throw std::bad_alloc();
    keyed.objectRef().set(*text, b);
  }
  put(o, "buckets", keyed);
  return o;
}

// Shared by terms and multi_terms. The error bound is always 0, and sum_other_doc_count is the
// count of the buckets that were cut off.
json::Value termsObject(Mr& mr, std::uint64_t other, json::Value buckets) {
  json::Value o = json::obj(mr);
  put(o, "doc_count_error_upper_bound", json::int_(0));
  put(o, "sum_other_doc_count", count(other));
  put(o, "buckets", buckets);
  return o;
}

}  // namespace detail

namespace {

json::Value renderTerms(const Out& out, TermsAgg& t) {
  const detail::TermsPick pick = detail::pickTerms(out.mr, t);
  json::Value buckets = json::arr(out.mr);
  for (const auto& e : pick.kept)
    buckets.arrayRef().push_back(detail::termsBucket(out.mr, out.typed, t, e));
  return detail::termsObject(out.mr, pick.other, buckets);
}

json::Value renderHist(const Out& out, HistAgg& h) {
  detail::HistPick pick = detail::pickHist(out.mr, h);
  json::Value buckets = json::arr(out.mr);
  for (const detail::HistEntry& e : pick.shown)
    buckets.arrayRef().push_back(
        detail::histBucket(out.mr, out.typed, h, e.k, e.dc, pick.bucketOf(e)));
  return detail::histObject(out.mr, h, buckets);
}

// Ranges or rings in their order; keyed, an object from each key to its bucket (which then
// leaves its key out; a key named twice shows its last range).
json::Value renderRanges(const Out& out, List<RangeSpec>& ranges, const RangeAgg* dates,
                         bool keyed) {
  json::Value buckets = keyed ? json::obj(out.mr) : json::arr(out.mr);
  for (auto& r : ranges) {
    json::Value b = detail::rangeBucket(out.mr, out.typed, r, dates, r.bucket.doc_count);
    if (!keyed) {
      buckets.arrayRef().push_back(b);
      continue;
    }
    json::Value without = json::obj(out.mr);
    for (const json::Member& m : b.objectRef())
      if (m.key != "key") put(without, m.key, m.value);
    put(buckets, r.key, without);
  }
  json::Value o = json::obj(out.mr);
  put(o, "buckets", buckets);
  return o;
}

json::Value renderMultiTerms(const Out& out, MultiTermsAgg& m) {
  const detail::MultiTermsPick pick = detail::pickMultiTerms(out.mr, m);
  json::Value buckets = json::arr(out.mr);
  for (const auto& e : pick.kept)
    buckets.arrayRef().push_back(
        detail::multiTermsBucket(out.mr, m, e.joined, *e.b, e.b->doc_count));
  return detail::termsObject(out.mr, pick.other, buckets);
}

json::Value renderAutoDate(const Out& out, AutoDateHistAgg& a) {
  const detail::AutoDatePick pick = detail::pickAutoDate(out.mr, a);
  json::Value buckets = json::arr(out.mr);
  for (const auto& [key, n] : pick.buckets)
    buckets.arrayRef().push_back(detail::autoDateBucket(out.mr, a, key, n));
  json::Value o = json::obj(out.mr);
  put(o, "buckets", buckets);
  put(o, "interval", json::str(pick.interval));
  return o;
}

// after_key is the key of the last shown bucket, so sending it back as "after" starts the next
// page. It is left out when the page is empty.
json::Value renderComposite(const Out& out, CompositeAgg& c) {
  const List<CompositeAgg::CBucket*> shown = detail::pickComposite(out.mr, c);
  json::Value buckets = json::arr(out.mr);
  for (auto* b : shown)
    buckets.arrayRef().push_back(detail::compositeBucket(out.mr, out.typed, c, *b, b->doc_count));
  json::Value o = json::obj(out.mr);
  put(o, "buckets", buckets);
  if (!shown.empty()) put(o, "after_key", detail::compositeKey(out.mr, c, shown.back()->keyvals));
  return o;
}

json::Value renderGeoCentroid(const Out& out, const GeoCentroidAgg& g) {
  json::Value o = json::obj(out.mr);
  // location appears only when at least one point was seen, so there is no 0/0. For example, count
  // 2 with sum_lat 10 gives lat 5. count is always written.
  if (g.count > 0) {
    json::Value loc = json::obj(out.mr);
    put(loc, "lat", json::float_(g.sum_lat / static_cast<double>(g.count)));
    put(loc, "lon", json::float_(g.sum_lon / static_cast<double>(g.count)));
    put(o, "location", loc);
  }
  put(o, "count", count(g.count));
  return o;
}

json::Value renderFilters(const Out& out, FiltersAgg& f, int depth) {
  // Keyed, each entry's bucket is stored under the entry's key; unkeyed, the buckets form an array
  // in entry order.
  json::Value buckets = f.keyed ? json::obj(out.mr) : json::arr(out.mr);
  for (auto& e : f.entries) {
    json::Value b = singleBucket(out, e.doc_count, e.sub, depth);
    if (f.keyed) {
      put(buckets, e.key, b);
    } else {
      buckets.arrayRef().push_back(b);
    }
  }
  json::Value o = json::obj(out.mr);
  put(o, "buckets", buckets);
  return o;
}

json::Value renderPipeline(const Out& out, const PipelineAgg& p, AggSet& set);

// Gives the type shown before '#' under typed keys. min_bucket and max_bucket share
// "bucket_metric_value". stats_bucket has its own type, and every other pipeline kind is
// "simple_value". A kind that matches no case gives an empty view.
std::string_view prefixOf(const Agg& a) noexcept {
  switch (a.kind()) {
    case Agg::Kind::terms:
      // Named by what the keys are, as clients that read typed keys expect: texts, whole
      // numbers (booleans and dates too) or decimals.
      switch (a.as<TermsAgg>()->key_kind) {
        case KeyKind::integer:
        case KeyKind::boolean:
        case KeyKind::date:
          return "lterms";
        case KeyKind::decimal:
          return "dterms";
        case KeyKind::text:
          break;
      }
      return "sterms";
    case Agg::Kind::metric:
      return metricPrefix(a.as<Metric>()->kind);
    case Agg::Kind::hist:
      return a.as<HistAgg>()->is_date ? "date_histogram" : "histogram";
    case Agg::Kind::range_agg:
      return a.as<RangeAgg>()->is_date ? "date_range" : "range";
    case Agg::Kind::filter_agg:
      return a.as<FilterAgg>()->is_global ? "global" : a.as<FilterAgg>()->typed_prefix;
    case Agg::Kind::filters_agg:
      return "filters";
    case Agg::Kind::geo_dist:
      return "geo_distance";
    case Agg::Kind::geo_centroid:
      return "geo_centroid";
    case Agg::Kind::top_hits:
      return "top_hits";
    case Agg::Kind::nested_agg:
      return "nested";
    case Agg::Kind::reverse_nested_agg:
      return "reverse_nested";
    case Agg::Kind::multi_terms_agg:
      return "multi_terms";
    case Agg::Kind::auto_date_hist:
      return "auto_date_histogram";
    case Agg::Kind::composite_agg:
      return "composite";
    case Agg::Kind::pipeline:
      switch (a.as<PipelineAgg>()->kind) {
        case PipelineAgg::Kind::stats_bucket:
          return "stats_bucket";
        case PipelineAgg::Kind::min_bucket:
        case PipelineAgg::Kind::max_bucket:
          return "bucket_metric_value";
        default:
          return "simple_value";
      }
  }
  return {};
}

// geo_distance is always rendered unkeyed and without date strings. A pipeline gets the whole set
// so it can find its sibling by name.
json::Value renderAgg(const Out& out, AggSet& set, Agg& a, int depth) {
  json::Value v;
  switch (a.kind()) {
    case Agg::Kind::terms:
      v = renderTerms(out, *a.as<TermsAgg>());
      break;
    case Agg::Kind::metric:
      v = a.as<Metric>()->render(out.mr);
      break;
    case Agg::Kind::hist:
      v = renderHist(out, *a.as<HistAgg>());
      break;
    case Agg::Kind::range_agg: {
      auto& r = *a.as<RangeAgg>();
      v = renderRanges(out, r.ranges, r.is_date ? &r : nullptr, r.keyed);
      break;
    }
    case Agg::Kind::filter_agg: {
      auto& f = *a.as<FilterAgg>();
      v = singleBucket(out, f.doc_count, f.sub, depth);
      break;
    }
    case Agg::Kind::filters_agg:
      v = renderFilters(out, *a.as<FiltersAgg>(), depth);
      break;
    case Agg::Kind::geo_dist:
      v = renderRanges(out, a.as<GeoDistAgg>()->ranges, nullptr, false);
      break;
    case Agg::Kind::geo_centroid:
      v = renderGeoCentroid(out, *a.as<GeoCentroidAgg>());
      break;
    case Agg::Kind::top_hits:
      v = a.as<TopHitsAgg>()->render(out.mr);
      break;
    case Agg::Kind::nested_agg:
      v = singleBucket(out, a.as<NestedAgg>()->doc_count, a.as<NestedAgg>()->sub, depth);
      break;
    case Agg::Kind::reverse_nested_agg: {
      auto& r = *a.as<ReverseNestedAgg>();
      v = singleBucket(out, r.doc_count, r.sub, depth);
      break;
    }
    case Agg::Kind::multi_terms_agg:
      v = renderMultiTerms(out, *a.as<MultiTermsAgg>());
      break;
    case Agg::Kind::auto_date_hist:
      v = renderAutoDate(out, *a.as<AutoDateHistAgg>());
      break;
    case Agg::Kind::composite_agg:
      v = renderComposite(out, *a.as<CompositeAgg>());
      break;
    case Agg::Kind::pipeline: {
      const auto& p = *a.as<PipelineAgg>();
      v = renderPipeline(out, p, set);
      break;
    }
  }
  return v;
}

void renderSetInto(const Out& out, AggSet& set, json::Value target, int depth) {
  // Depth starts at 0 for the top set and rises by one for each single-bucket level. Past
  // kMaxDepth the render throws, and atBoundary turns that into BadAgg.
  if (depth > kMaxDepth) throw detail::Fail{Err::BadAgg};
  for (auto& a : set.aggs)
    put(target, out.name(prefixOf(a), aggName(a)), renderAgg(out, set, a, depth));
}

}  // namespace

namespace {

// Reads the first sibling whose name matches; with no match the list stays empty. Each sum adds
// every value, NaN included, while min and max skip NaN. For values 2, 5 and 5: sum 12, avg 4, min
// 2 with one key, max 5 with two keys.
json::Value renderPipeline(const Out& out, const PipelineAgg& p, AggSet& set) {
  List<PipeValue> vals(&out.mr);
  for (auto& a : set.aggs) {
    if (aggName(a) != p.path_agg) continue;
    vals = collectPipelineValues(out.mr, a, p.path_metric);
    break;
  }
  double sum = 0;
  double mn = std::numeric_limits<double>::quiet_NaN();
  double mx = std::numeric_limits<double>::quiet_NaN();
  for (const PipeValue& v : vals) {
    sum += v.value;
    if (std::isnan(v.value)) continue;
    if (std::isnan(mn) || v.value < mn) mn = v.value;
    if (std::isnan(mx) || v.value > mx) mx = v.value;
  }
  const bool empty = vals.empty();
  // The average divides by the number of values, NaN ones included.
  const double avg = empty ? 0 : sum / static_cast<double>(vals.size());
  // When every value was NaN the minimum and maximum have nothing to report: null.
  auto num = [&](double d) { return empty || std::isnan(d) ? json::null() : json::float_(d); };
  // The keys of the buckets that hold the minimum or maximum, as the peers list them.
  auto keysOf = [&](double d) {
    json::Value keys = json::arr(out.mr);
    for (const PipeValue& v : vals)
      if (!std::isnan(d) && v.value == d) keys.arrayRef().push_back(json::str(v.key));
    return keys;
  };
  json::Value o = json::obj(out.mr);
  switch (p.kind) {
    case PipelineAgg::Kind::avg_bucket:
      put(o, "value", empty ? json::null() : json::float_(avg));
      break;
    case PipelineAgg::Kind::sum_bucket:
      // With no values the sum is written as 0, while avg is null.
      put(o, "value", json::float_(sum));
      break;
    case PipelineAgg::Kind::min_bucket:
      put(o, "value", num(mn));
      put(o, "keys", keysOf(mn));
      break;
    case PipelineAgg::Kind::max_bucket:
      put(o, "value", num(mx));
      put(o, "keys", keysOf(mx));
      break;
    case PipelineAgg::Kind::stats_bucket:
      // count is the number of values collected, one per bucket that yielded a value.
      put(o, "count", json::int_(static_cast<std::int64_t>(vals.size())));
      put(o, "min", num(mn));
      put(o, "max", num(mx));
      put(o, "avg", empty ? json::null() : json::float_(avg));
      put(o, "sum", json::float_(sum));
      break;
  }
  return o;
}

template <class F>
auto atBoundary(F&& f) -> std::expected<decltype(f()), Err> {
  try {
    return f();
  } catch (const detail::Fail& e) {
    return std::unexpected(e.err);
  }
}

// Numbers by value; booleans as 0 and 1, false first.
api::number::Num numberKey(const CompositeAgg::KeyVal& kv) noexcept {
  if (const auto* i = std::get_if<std::int64_t>(&kv.v)) return api::number::Num::int_(*i);
  if (const auto* b = std::get_if<bool>(&kv.v)) return api::number::Num::int_(*b ? 1 : 0);
  return api::number::Num::float_(std::get<double>(kv.v));
}

}  // namespace

// Compares source by source, up to the shortest of the sources and the two keys. Each source's asc
// flag sets the direction. With sources (asc, desc), a = (1, "x") and b = (1, "y") tie on the
// first part. On the second, c is -1, and desc returns false, so b sorts first. Keys that are
// equal throughout are not less.
bool CompositeAgg::lessThan(std::span<const KeyVal> a, std::span<const KeyVal> b) const noexcept {
  for (std::size_t i = 0; i < sources.size() && i < a.size() && i < b.size(); ++i) {
    const auto* as = std::get_if<std::string_view>(&a[i].v);
    const auto* bs = std::get_if<std::string_view>(&b[i].v);
    int c = 0;
    if (as && bs) {
      c = as->compare(*bs);
    } else if (as) {
      c = 1;  // a number sorts before a text
    } else if (bs) {
      c = -1;
    } else {
      const api::number::Num x = numberKey(a[i]);
      const api::number::Num y = numberKey(b[i]);
      const std::partial_ordering o = api::number::compare(x, y);
      if (o == std::partial_ordering::unordered) {
        // A NaN (from a numeric text such as "nan") goes after every other number, so that
        // the order stays total: sorting, and the composite's held page, rely on that.
        const bool xn = !x.is_int && std::isnan(x.d);
        const bool yn = !y.is_int && std::isnan(y.d);
        c = xn == yn ? 0 : (xn ? 1 : -1);
      } else {
        // Maps the partial ordering to -1, 0 or 1, so the direction step above works the same for
        // texts and numbers.
        c = o < 0 ? -1 : (o > 0 ? 1 : 0);
      }
    }
    if (c == 0) continue;
    return sources[i].asc ? c < 0 : c > 0;
  }
  return false;
}

// _index falls back to index_name when the entry has none. A stored source that fails to parse is
// shown as an empty object before any source filter is applied. With a sort field, sort holds the
// entry's key as a double or a text, or null for any other type.
json::Value TopHitsAgg::renderHit(Mr& mr, const Entry& e) const {
  json::Value h = json::obj(mr);
  put(h, "_index", json::str(e.index.empty() ? index_name : e.index));
  put(h, "_id", json::str(e.id));
  put(h, "_score", json::float_(e.score));
  if (e.src_json) {
    auto src = json::parse(mr, *e.src_json);
    json::Value shown = src ? *src : json::obj(mr);
    if (spec.source_filter) shown = source::filterSource(mr, shown, *spec.source_filter);
    put(h, "_source", shown);
  }
  if (spec.sort_field) {
    json::Value s = json::arr(mr);
    if (const auto* d = std::get_if<double>(&e.key.v)) {
      s.arrayRef().push_back(json::float_(*d));
    } else if (const auto* t = std::get_if<std::string_view>(&e.key.v)) {
      s.arrayRef().push_back(json::str(*t));
    } else {
      s.arrayRef().push_back(json::null());
    }
    put(h, "sort", s);
  }
  return h;
}

// Shows the window from `from` to from + size, clipped to the number of entries. With 5 entries,
// from 3 and size 10, hits 3 and 4 are shown. Testing n - start < size avoids overflow in start +
// size. max_score covers only the shown hits and is null when there are none.
json::Value TopHitsAgg::render(Mr& mr) const {
  const std::uint64_t n = entries.size();
  const std::uint64_t start = std::min(spec.from, n);
  const std::uint64_t end = n - start < spec.size ? n : start + spec.size;
  json::Value hits = json::arr(mr);
  std::optional<double> max_score;
  for (std::uint64_t i = start; i < end; ++i) {
    const auto& e = entries[i];
    if (!max_score || e.score > *max_score) max_score = e.score;
    hits.arrayRef().push_back(renderHit(mr, e));
  }
  json::Value total = json::obj(mr);
  put(total, "value", count(this->total));
  put(total, "relation", json::str("eq"));
  json::Value inner = json::obj(mr);
  put(inner, "total", total);
  put(inner, "max_score", max_score ? json::float_(*max_score) : json::null());
  put(inner, "hits", hits);
  json::Value o = json::obj(mr);
  put(o, "hits", inner);
  return o;
}

// Splits the milliseconds into days and second-of-day with floorDiv, so times before the epoch go
// backwards. For example, -1 gives secs -1, millis 999, days -1 and sod 86399, which is
// 1969-12-31T23:59:59.999Z. A negative year gets a leading '-'.
std::string_view millisToIso(Mr& mr, std::int64_t m) {
  const std::int64_t secs = floorDiv(m, 1000);
  // The remainder directly: secs * 1000 leaves the 64-bit range at the far ends.
  const std::int64_t millis = (m % 1000 + 1000) % 1000;
  const std::int64_t days = floorDiv(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  const index::docvalues::CivilDate date = detail::civilFromDays(days);
  const std::int64_t y = date.year;
  char buf[64];
  const int len =
      std::snprintf(buf, sizeof buf, "%s%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                    y < 0 ? "-" : "", static_cast<long long>(y < 0 ? -y : y),
                    static_cast<long long>(date.month), static_cast<long long>(date.day),
                    static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                    static_cast<long long>(sod % 60), static_cast<long long>(millis));
  return json::copyText(mr, std::string_view(buf, static_cast<std::size_t>(len)));
}

namespace {

// The buckets of a terms-like list an answer shows: those at or above the minimum count, at most
// `size` of them.
template <class Map>
std::size_t shownOf(const Map& buckets, std::uint64_t min_doc_count, std::uint64_t size) noexcept {
  std::uint64_t n = 0;
  for (const auto& kv : buckets) {
    if (kv.second.doc_count >= min_doc_count) ++n;
  }
  return static_cast<std::size_t>(std::min(n, size));
}

}  // namespace

// Counts the buckets visible at this level and in single-bucket subs. Terms and multi_terms count
// only what is shown. Ranges count every range, and composite counts at most its size. filter and
// filters count themselves, while nested counts only its sub. Metrics, top hits, centroids,
// auto_date_histogram and pipelines add nothing.
std::size_t AggSet::countBuckets() const noexcept {
  std::size_t n = 0;
  for (const auto& a : aggs) {
    switch (a.kind()) {
      case Agg::Kind::terms: {
        const TermsAgg& t = *a.as<TermsAgg>();
        n += shownOf(t.buckets, t.min_doc_count, t.size);
        break;
      }
      case Agg::Kind::hist:
        n += a.as<HistAgg>()->shownBuckets();
        break;
      case Agg::Kind::range_agg:
        n += a.as<RangeAgg>()->ranges.size();
        break;
      case Agg::Kind::filter_agg:
        n += 1 + (a.as<FilterAgg>()->sub ? a.as<FilterAgg>()->sub->countBuckets() : 0);
        break;
      case Agg::Kind::filters_agg:
        for (const auto& e : a.as<FiltersAgg>()->entries) {
          n += 1 + (e.sub ? e.sub->countBuckets() : 0);
        }
        break;
      case Agg::Kind::geo_dist:
        n += a.as<GeoDistAgg>()->ranges.size();
        break;
      case Agg::Kind::nested_agg:
        n += a.as<NestedAgg>()->sub ? a.as<NestedAgg>()->sub->countBuckets() : 0;
        break;
      case Agg::Kind::reverse_nested_agg:
        n += a.as<ReverseNestedAgg>()->sub ? a.as<ReverseNestedAgg>()->sub->countBuckets() : 0;
        break;
      case Agg::Kind::multi_terms_agg: {
        const MultiTermsAgg& m = *a.as<MultiTermsAgg>();
        n += shownOf(m.buckets, m.min_doc_count, m.size);
        break;
      }
      case Agg::Kind::composite_agg: {
        const CompositeAgg& c = *a.as<CompositeAgg>();
        n += std::min<std::size_t>(c.buckets.size(), c.size);
        break;
      }
      default:
        break;
    }
  }
  return n;
}

namespace {

// Gives histograms and composites a pointer to the budget, descending into filter, filters, nested
// and reverse_nested subs. The budget is held by address, so it must outlive every later use of
// those aggregations.
void attachBudget(AggSet& set, BucketBudget& budget) {
  for (auto& a : set.aggs) {
    std::visit(
        [&](auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, HistAgg> || std::is_same_v<T, CompositeAgg>) {
            p.budget = &budget;
          } else if constexpr (std::is_same_v<T, FilterAgg> || std::is_same_v<T, NestedAgg> ||
                               std::is_same_v<T, ReverseNestedAgg>) {
            if (p.sub) attachBudget(*p.sub, budget);
          } else if constexpr (std::is_same_v<T, FiltersAgg>) {
            for (auto& e : p.entries) {
              if (e.sub) attachBudget(*e.sub, budget);
            }
          }
        },
        a.v);
  }
}

}  // namespace

// Attaches the budget first, so buckets created later are charged to it. The result is what take
// returns for the count that already exists.
bool AggSet::limitBuckets(BucketBudget& budget) {
  attachBudget(*this, budget);
  // What exists already (the fixed buckets, and any created before) counts from the start.
  return budget.take(countBuckets());
}

// Builds a fresh object. A Fail raised during rendering becomes the returned Err.
std::expected<json::Value, Err> AggSet::render(Mr& mr, bool typed_keys) {
  return atBoundary([&] {
    json::Value o = json::obj(mr);
    renderSetInto(Out{mr, typed_keys}, *this, o, 0);
    return o;
  });
}

std::expected<void, Err> AggSet::renderInto(Mr& mr, bool typed_keys, json::Value target) {
  // A target that is not an object is refused with BadAgg before anything is written.
  if (!target.isObject()) return std::unexpected(Err::BadAgg);
  auto r = atBoundary([&] {
    renderSetInto(Out{mr, typed_keys}, *this, target, 0);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace kvl::search::aggs
