// Bucket keys and bucket order: what a terms key is for the field's mapping, how it renders
// and compares, and which buckets a terms aggregation or a histogram shows in which order.
// Every render picks through here, that of several indexes' merged state too, so that the
// options of a request (order, minimum count, size, bounds) are applied once, to the whole.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "api/decimal.h"
#include "index/docvalues.h"
#include "index/mapping.h"
#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs::detail {

namespace {

using OsType = index::mapping::OsType;

// Writes the digits backwards from the end of a 48-byte buffer, which holds any 128-bit value's up
// to 39 digits and a sign, then copies the text into `mr` so it outlives the stack buffer; for
// example -120 is written as '0', '2', '1', '-' and read forward as "-120".
std::string_view decimalText(Mr& mr, __int128 v) {
  char buf[48];
  char* end = buf + sizeof buf;
  char* p = end;
  const bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the most negative 128-bit value from overflowing, as a
  // signed negation of it would.
  unsigned __int128 u =
      neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  // A do-while so that zero still writes one digit, "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  } while (u != 0);
  if (neg) *--p = '-';
  return json::copyText(mr, std::string_view(p, static_cast<std::size_t>(end - p)));
}

// An integer written in decimal, within the 64-bit signed and unsigned ranges.
std::optional<__int128> integerOf(std::string_view text) noexcept {
  // Text that does not parse, or whose magnitude overflows the parser, gives no integer; the sign
  // is applied only after the magnitude is widened to 128 bits.
  const auto p = api::decimal::parse(text);
  if (!p || p->overflow) return std::nullopt;
  const auto mag = static_cast<__int128>(p->mag);
  return p->neg ? -mag : mag;
}

// Parses a double from the whole text: `std::from_chars` takes no leading '+', so one is skipped
// first, and any trailing characters ("1.5x") or an empty text give no value.
std::optional<double> doubleOf(std::string_view text) noexcept {
  double d = 0;
  const char* b = text.data();
  if (!text.empty() && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, text.data() + text.size(), d);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return d;
}

// A whole number in the 64-bit ranges, from a double: truncated toward zero, as an integer
// field keeps a fraction it is given.
std::optional<__int128> truncated(double d) noexcept {
  // NaN and the infinities have no whole number.
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  // The lower limit is the smallest int64 and is included; the upper one is one past the largest
  // uint64 and is excluded, so every accepted value fits one of the two casts below.
  if (t < -9223372036854775808.0 || t >= 18446744073709551616.0) return std::nullopt;
  // Negative values go through int64 and the rest through uint64, since values from 2^63 upward
  // fit only the unsigned type; -3.7 truncates to -3 and 2.9 to 2.
  return t < 0 ? static_cast<__int128>(static_cast<std::int64_t>(t))
               : static_cast<__int128>(static_cast<std::uint64_t>(t));
}

// Integers pass as they are and floats are truncated. Texts are read as exact integers first, so a
// digit string past 2^53 keeps every digit, and only then as a double and truncated ("2.9" gives
// 2); any other value type gives no key.
std::optional<__int128> integerValue(const json::Value& v) noexcept {
  if (v.isInt()) return v.intValue();
  if (v.isFloat()) return truncated(v.floatValue());
  if (v.isString() || v.isNumberText()) {
    if (auto i = integerOf(v.textValue())) return i;
    if (auto d = doubleOf(v.textValue())) return truncated(*d);
  }
  return std::nullopt;
}

// Date keys are epoch milliseconds, so they compare as numbers alongside integer and decimal keys.
bool numericKind(KeyKind k) noexcept {
  return k == KeyKind::integer || k == KeyKind::decimal || k == KeyKind::date;
}

}  // namespace

// An unmapped field (null definition) and every type not listed below, keyword and text among
// them, key by their text.
KeyKind keyKindOf(const index::mapping::FieldDef* def) noexcept {
  if (def == nullptr) return KeyKind::text;
  switch (def->os_type) {
    case OsType::long_:
    case OsType::integer:
    case OsType::short_:
    case OsType::byte:
      return KeyKind::integer;
    case OsType::float_:
    case OsType::double_:
      return KeyKind::decimal;
    case OsType::boolean:
      return KeyKind::boolean;
    case OsType::date:
      return KeyKind::date;
    default:
      return KeyKind::text;
  }
}

// Turns a document value into the text of its terms bucket key for the field's kind; no key (null,
// a value the kind cannot hold, a non-finite number) means the value joins no bucket.
std::optional<std::string_view> termsKey(Mr& mr, KeyKind kind, const json::Value& v) {
  if (v.isNull()) return std::nullopt;
  switch (kind) {
    case KeyKind::text:
      // A string is its own key; any other value is keyed by its JSON text, and a failed stringify
      // is taken as an allocation failure.
      if (v.isString()) return v.textValue();
      if (auto t = json::stringify(mr, v)) return *t;
      throw std::bad_alloc();
    case KeyKind::integer:
      // A long field keys 2.9 and "2.9" both as "2", as the field itself keeps them.
      if (auto i = integerValue(v)) return decimalText(mr, *i);
      return std::nullopt;
    case KeyKind::decimal: {
      std::optional<double> d = numOf(v);
      // A number held as text is parsed here when `numOf` does not give a value for it.
      if (!d && v.isNumberText()) d = doubleOf(v.textValue());
      if (!d || !std::isfinite(*d)) return std::nullopt;
      return numText(mr, *d == 0 ? 0.0 : *d);  // -0 and 0 are one key
    }
    case KeyKind::boolean:
      // Only a real boolean or the exact texts "true" and "false" are boolean keys; "1" or "TRUE"
      // give none.
      if (v.isBool()) return v.boolValue() ? "true" : "false";
      if (v.isString() && (v.textValue() == "true" || v.textValue() == "false"))
        return v.textValue();
      return std::nullopt;
    case KeyKind::date: {
      // A date text may already be epoch milliseconds in digits; otherwise it is read as ISO 8601,
      // and any other text gives no key.
      if (v.isString()) {
        if (auto n = integerOf(v.textValue())) return decimalText(mr, *n);
        if (auto ms = index::docvalues::parseIso8601Millis(v.textValue()))
          return decimalText(mr, *ms);
        return std::nullopt;
      }
      // A non-text date value is epoch milliseconds, a float one truncated toward zero.
      if (auto i = integerValue(v)) return decimalText(mr, *i);
      return std::nullopt;
    }
  }
  // Reached only by a kind value outside the listed enumerators.
  return std::nullopt;
}

// Turns a key text back into the JSON written as the bucket's "key": booleans as 1 or 0, integers
// and dates as numbers, decimals as doubles, texts as strings.
json::Value keyValue(KeyKind kind, std::string_view text) {
  switch (kind) {
    case KeyKind::text:
      return json::str(text);
    case KeyKind::boolean:
      return json::int_(text == "true" ? 1 : 0);
    case KeyKind::integer:
    case KeyKind::date:
      if (auto i = api::decimal::parseAs<std::int64_t>(text)) return json::int_(*i);
      // Past the signed range (an unsigned long): the digits as they are.
      return json::Value::numberText(text);
    case KeyKind::decimal:
      // A decimal key text that does not parse as a double is kept as a string rather than
      // dropped.
      if (auto d = doubleOf(text)) return json::float_(*d);
      return json::str(text);
  }
  return json::str(text);
}

// Only boolean and date keys carry a "key_as_string": a boolean repeats its text, a date is
// written in the request's format with no zone; every other case gives none.
std::optional<std::string_view> keyAsString(Mr& mr, KeyKind kind, std::string_view text,
                                            const DateFormat* format) {
  if (kind == KeyKind::boolean) return text;
  if (kind == KeyKind::date) {
    if (auto i = api::decimal::parseAs<std::int64_t>(text))
      return formatDate(mr, *i, format, nullptr);
  }
  return std::nullopt;
}

// Gives -1, 0 or 1 for key order. Integer and date keys compare exactly as 128-bit integers, so
// two longs past 2^53 that are one apart stay apart; with a decimal involved they compare as
// doubles; when the doubles are equal or either side does not parse, or either kind is not
// numeric, the texts compare bytewise, so "10" before "9" happens only there.
int compareKeys(KeyKind ka, std::string_view a, KeyKind kb, std::string_view b) noexcept {
  const auto three = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (numericKind(ka) && numericKind(kb)) {
    if (ka != KeyKind::decimal && kb != KeyKind::decimal) {
      const auto x = integerOf(a), y = integerOf(b);
      if (x && y) return three(*x, *y);
    }
    const auto x = doubleOf(a), y = doubleOf(b);
    if (x && y && *x != *y) return three(*x, *y);
  }
  return three(a, b);
}

// Finds the number a bucket is ordered by for one metric step: a plain scalar metric gives
// `scalarValue()`, while a weighted average or a named member is looked up in the metric's
// rendered JSON, first at the top, then under "values"; NaN counts as no value.
std::optional<double> orderValue(Mr& mr, Metric& m, std::string_view member) {
  std::optional<double> v;
  if (member.empty() && m.kind != MetricKind::weighted_avg) {
    v = m.scalarValue();
  } else {
    // A single value that is only rendered (a weighted average), or a named member.
    const json::Value r = m.render(mr);
    std::optional<json::Value> got = json::get(r, member.empty() ? "value" : member);
    if (!got) {
      if (const auto values = json::get(r, "values")) {
        got = json::get(*values, member);
        // Percentiles are named with a fraction ("99.0"); "99" names the same one.
        if (!got) got = json::get(*values, fmt::format("{}.0", member));
      }
    }
    if (got) v = json::asF64(*got);
  }
  if (v && std::isnan(*v)) return std::nullopt;
  return v;
}

// Precomputes a bucket's ordering values once, so sorting does not render metrics on every
// comparison: the doc count plus one optional per metric step, in the order the steps appear. A
// null bucket, or a step naming no sub-metric of it, gets an empty value; with no metric steps
// nothing is allocated.
OrderVals orderVals(Mr& mr, std::span<const OrderStep> order, std::uint64_t dc, Bucket* b) {
  OrderVals out{.dc = dc};
  const auto n =
      static_cast<std::size_t>(std::ranges::count(order, OrderStep::By::metric, &OrderStep::by));
  if (n == 0) return out;
  std::pmr::polymorphic_allocator<std::optional<double>> alloc(&mr);
  auto* vals = alloc.allocate(n);
  std::size_t i = 0;
  for (const OrderStep& s : order) {
    if (s.by != OrderStep::By::metric) continue;
    std::optional<double> v;
    if (b != nullptr) {
      const auto m = std::ranges::find(b->subs, s.metric, &Metric::name);
      if (m != b->subs.end()) v = orderValue(mr, *m, s.member);
    }
    std::construct_at(vals + i++, v);
  }
  out.vals = {vals, n};
  return out;
}

// Compares two buckets step by step and returns at the first step that separates them, flipped for
// a descending step; a key step ends the walk, so steps after it never count. `mi` must advance in
// step with `orderVals`, which stored one value per metric step in the same order.
int orderCompare(std::span<const OrderStep> order, const OrderVals& a,
                 const OrderVals& b) noexcept {
  std::size_t mi = 0;
  for (const OrderStep& s : order) {
    int c = 0;
    switch (s.by) {
      case OrderStep::By::key:
        return 0;  // the caller's key comparison decides, in this step's direction
      case OrderStep::By::count:
        c = a.dc < b.dc ? -1 : (a.dc > b.dc ? 1 : 0);
        break;
      case OrderStep::By::metric: {
        const auto& x = a.vals[mi];
        const auto& y = b.vals[mi];
        ++mi;
        // A bucket without a value follows one with a value, in either direction.
        if (x.has_value() != y.has_value()) return x.has_value() ? -1 : 1;
        if (x) c = *x < *y ? -1 : (*x > *y ? 1 : 0);
        break;
      }
    }
    if (c != 0) return s.desc ? -c : c;
  }
  return 0;
}

// The direction of the first key step, used for the key tie-break; with no key step, keys break
// ties ascending.
bool keyDescending(std::span<const OrderStep> order) noexcept {
  const auto k = std::ranges::find(order, OrderStep::By::key, &OrderStep::by);
  return k != order.end() && k->desc;
}

// ---- terms ----------------------------------------------------------------------------

TermsPick pickTermsOf(Mr& mr, const TermsAgg& spec, List<TermsPick::Entry>&& entries) {
  // Picks as many buckets as the aggregation's own size asks for.
  return pickTermsOf(mr, spec, std::move(entries), spec.size);
}

// Filters entries by the minimum doc count, orders them by the request's order with the key as a
// final tie-break, keeps the first `size`, and sums the doc counts of the rest into `other`.
TermsPick pickTermsOf(Mr& mr, const TermsAgg& spec, List<TermsPick::Entry>&& entries,
                      std::uint64_t size) {
  using Entry = TermsPick::Entry;
  // Each entry travels with its precomputed ordering values, which are dropped once the pick is
  // made.
  struct Ranked {
    Entry e;
    OrderVals vals;
  };
  List<Ranked> all(&mr);
  all.reserve(entries.size());
  for (const Entry& e : entries) {
    // Buckets under the minimum are not part of the answer at all, other count included.
    if (e.dc < spec.min_doc_count) continue;
    all.push_back({e, orderVals(mr, spec.order, e.dc, e.bucket)});
  }
  const bool key_desc = keyDescending(spec.order);
  // Order steps first, then the key in the key step's direction, so two distinct keys never tie.
  const auto less = [&](const Ranked& a, const Ranked& b) {
    if (const int c = orderCompare(spec.order, a.vals, b.vals); c != 0) return c < 0;
    const int k = compareKeys(a.e.kind, a.e.key, b.e.kind, b.e.key);
    return key_desc ? k > 0 : k < 0;
  };
  const std::size_t n = all.size();
  // With size 0, `k` is 0 and every entry's count goes to `other`.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(size, n));
  TermsPick pick(mr);
  List<Ranked> kept(&mr);
  // The bounded path runs for 1 to 128 kept buckets when there are more than eight entries per
  // kept one: size 10 takes it for 81 entries, not for 80.
  if (k >= 1 && k <= 128 && 8 * k < n) {
    // Small size over many terms: a bounded insertion touches each entry once.
    kept.reserve(k + 1);
    for (const auto& e : all) {
      // An entry that ties with the last kept one is not placed before it, so of equal entries the
      // earlier stays, as the stable sort below keeps them.
      if (kept.size() == k && !less(e, kept.back())) {
        pick.other = addSatU(pick.other, e.e.dc);
        continue;
      }
      // `upper_bound` places an entry after its equals, keeping arrival order among ties.
      kept.insert(std::upper_bound(kept.begin(), kept.end(), e, less), e);
      if (kept.size() > k) {
        pick.other = addSatU(pick.other, kept.back().e.dc);
        kept.pop_back();
      }
    }
  } else {
    std::ranges::stable_sort(all, less);
    // Everything past the first `k` of the sorted list counts as other.
    for (std::size_t i = k; i < n; ++i) pick.other = addSatU(pick.other, all[i].e.dc);
    all.resize(k, Ranked{});
    kept = std::move(all);
  }
  pick.kept.reserve(kept.size());
  for (const Ranked& r : kept) pick.kept.push_back(r.e);
  return pick;
}

// Picks over an aggregation's own buckets; each entry points at its bucket so metric order steps
// can read the bucket's sub-metrics, so `t.buckets` must not change while the pick is used. A
// given size replaces the aggregation's size.
TermsPick pickTerms(Mr& mr, TermsAgg& t, std::optional<std::uint64_t> size) {
  List<TermsPick::Entry> all(&mr);
  all.reserve(t.buckets.size());
  for (auto& [k, b] : t.buckets)
    all.push_back({.key = k, .kind = t.key_kind, .dc = b.doc_count, .bucket = &b});
  return pickTermsOf(mr, t, std::move(all), size.value_or(t.size));
}

// ---- histograms -----------------------------------------------------------------------

List<HistEntry> shapeHist(Mr& mr, const HistAgg& h, List<HistEntry>&& entries,
                          std::uint64_t fill_limit) {
  // Sorted by bucket index so the fill below can walk entries and keys together.
  std::ranges::sort(entries, {}, &HistEntry::k);
  List<HistEntry> shown(&mr);
  const bool has = !entries.empty();
  // With no entries, 0 is passed for both ends and `has` tells `fillRange` that there are none.
  const auto range = h.fillRange(has, has ? entries.front().k : 0, has ? entries.back().k : 0);
  // The span is taken in unsigned arithmetic, so for a range whose end is not below its start it
  // does not overflow even across the whole int64 range; a range as wide as the limit or wider is
  // not filled.
  if (range &&
      static_cast<std::uint64_t>(range->second) - static_cast<std::uint64_t>(range->first) <
          fill_limit) {
    shown.reserve(static_cast<std::size_t>(range->second - range->first) + 1);
    auto it = entries.begin();
    // The loop ends by the check at its foot rather than in its condition, so `k` is never
    // incremented past the range's last key, not even at the top of the int64 range.
    for (std::int64_t k = range->first;; ++k) {
      while (it != entries.end() && it->k < k) ++it;
      if (it != entries.end() && it->k == k) {
        shown.push_back(*it);
      } else {
        // A gap in the range shows as a zero-count bucket with no bucket state behind it.
        shown.push_back({.k = k, .dc = 0, .bucket = nullptr});
      }
      if (k == range->second) break;
    }
  } else {
    shown.reserve(entries.size());
    for (const HistEntry& e : entries)
      if (e.dc >= std::max<std::uint64_t>(h.min_doc_count, 1)) shown.push_back(e);
  }
  // Entries are already in ascending key order, so a plain ascending key order needs no sort.
  const bool by_key_asc =
      h.order.size() == 1 && h.order.front().by == OrderStep::By::key && !h.order.front().desc;
  if (by_key_asc) return shown;
  List<OrderVals> vals(&mr);
  vals.reserve(shown.size());
  for (const HistEntry& e : shown) vals.push_back(orderVals(mr, h.order, e.dc, e.bucket));
  // Indexes are sorted instead of entries so that `vals[i]` stays paired with `shown[i]` during
  // the sort.
  List<std::size_t> at(&mr);
  at.reserve(shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) at.push_back(i);
  const bool key_desc = keyDescending(h.order);
  std::ranges::stable_sort(at, [&](std::size_t a, std::size_t b) {
    if (const int c = orderCompare(h.order, vals[a], vals[b]); c != 0) return c < 0;
    return key_desc ? shown[a].k > shown[b].k : shown[a].k < shown[b].k;
  });
  List<HistEntry> ordered(&mr);
  ordered.reserve(shown.size());
  for (const std::size_t i : at) ordered.push_back(shown[i]);
  return ordered;
}

HistPick pickHist(Mr& mr, HistAgg& h) {
  HistPick pick(mr);
  List<HistEntry> all(&mr);
  all.reserve(h.buckets.size());
  // Each entry points at its bucket in `h`, so metric order steps can read the bucket's
  // sub-metrics.
  for (auto& [k, b] : h.buckets) all.push_back({.k = k, .dc = b.doc_count, .bucket = &b});
  // The budget counted every bucket the fill brings into view; without one the fill stops at
  // kMaxGapFill.
  pick.shown = shapeHist(mr, h, std::move(all), kMaxGapFill);
  // An empty bucket shows its sub-metrics as they are before any value.
  freshSubs(mr, h.sub_specs, pick.empty.subs);
  return pick;
}

}  // namespace kvl::search::aggs::detail
