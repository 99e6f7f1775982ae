// Request parsing: the "aggs" object into an AggSet with empty accumulators, plus the
// three set services the executor asks before scanning (index name, nested prefixes,
// field paths).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "api/decimal.h"
#include "index/docvalues.h"
#include "search/aggs.h"
#include "search/aggs/internal.h"
#include "search/datemath.h"

namespace kvl::search::aggs {

using detail::Fail;

namespace {

// Every refusal while parsing is thrown as `Fail` and turned into an error result by `atBoundary`.
[[noreturn]] void fail(Err e) {
  throw Fail{e};
}

// Refuses what is valid but not computed here, saying what it is.
[[noreturn]] void notComputed(Mr& mr, std::string_view what) {
  // The text is copied into `mr` since callers pass formatted temporaries that are gone once the
  // throw unwinds.
  throw Fail{Err::Unsupported, json::copyText(mr, what)};
}

// A missing key or a value that is not a string is a malformed aggregation.
std::string_view reqStr(const json::Value& spec, std::string_view key) {
  auto s = json::getStr(spec, key);
  if (!s) fail(Err::BadAgg);
  return *s;
}

// "size"-like integers: negative becomes 0, other types keep the default.
std::uint64_t sizeParam(const json::Value& spec, std::string_view key, std::uint64_t dflt) {
  // An absent key keeps the default.
  auto g = json::get(spec, key);
  if (!g) return dflt;
  auto i = json::asI64(*g);
  if (!i) return dflt;
  // -5 gives 0 and 25 gives 25.
  return *i < 0 ? 0 : static_cast<std::uint64_t>(*i);
}

// Moves a value into an object allocated from `mr`, for parts that are held by pointer.
template <class T>
T* box(Mr& mr, T&& v) {
  std::pmr::polymorphic_allocator<T> alloc(&mr);
  return alloc.template new_object<T>(std::move(v));
}

// An "include" or "exclude" regular expression, which a key must match whole.
std::string_view keyRegex(Mr& mr, std::string_view option, std::string_view pattern) {
  // Checked while parsing, so a bad pattern fails the request before any document is read, with a
  // message naming the option and the pattern; the pattern is returned as it was given.
  if (!detail::regexValid(pattern))
    throw Fail{Err::BadAgg, json::copyText(mr, fmt::format("[terms] [{}] is not a valid regular "
                                                           "expression: [{}]",
                                                           option, pattern))};
  return pattern;
}

// One side of a range's generated key: "*" when open, else the number, or for dates the
// instant in the aggregation's format and zone.
std::string sideText(Mr& mr, const std::optional<double>& b, const RangeAgg* dates) {
  // Keys of the two sides are joined with "-" by the caller, so a range with no "from" and a "to"
  // gets a key beginning "*-".
  if (!b) return "*";
  if (dates == nullptr) return detail::doubleKeyText(*b);
  return std::string(
      detail::formatDate(mr, detail::saturateI64(*b), dates->format, dates->zone));
}

// The ranges of a range, date_range or geo_distance aggregation, ordered by their lower bounds,
// then their upper ones (an open side first, for the lower bound, and last, for the upper),
// as the peers order them; ranges alike keep their request order. `dates` is the date range
// whose format and zone its bounds are read and its keys written in (null: numbers).
List<RangeSpec> parseRanges(Mr& mr, const json::Value& spec, const RangeAgg* dates) {
  // "ranges" must be an array; an empty one gives no ranges.
  auto arr = json::get(spec, "ranges");
  if (!arr || !arr->isArray()) fail(Err::BadAgg);
  // One instant for the whole aggregation, so every "now" in its bounds means the same moment.
  const std::int64_t now = dates != nullptr ? datemath::nowMs() : 0;
  List<RangeSpec> out(&mr);
  out.reserve(arr->arrayRef().size());
  for (const auto& e : arr->arrayRef()) {
    RangeSpec r(&mr);
    // An entry that is not an object becomes a range open on both sides, keyed "*-*".
    if (e.isObject()) {
      // An absent or null bound leaves that side open.
      auto bound = [&](std::string_view k) -> std::optional<double> {
        auto v = json::get(e, k);
        if (!v || v->isNull()) return std::nullopt;
        if (dates == nullptr) return json::asF64(*v);
        // A non-text date bound goes through `boundMs`: an integer is taken as milliseconds and a
        // float is truncated.
        if (!v->isString()) return boundMs(v);
        // A date text, or date math such as "now-10d/d"; without an offset, a wall time of the
        // aggregation's zone.
        if (auto ms = detail::dateMs(*v, now, dates->zone, dates->format)) return std::trunc(*ms);
        // A text that is neither a date nor date math refuses the request, naming the text and the
        // bound's key.
        throw Fail{Err::BadAgg,
                   json::copyText(mr, fmt::format("[date_range] cannot parse the date [{}] of [{}]",
                                                  v->textValue(), k))};
      };
      r.from = bound("from");
      r.to = bound("to");
      if (auto k = json::getStr(e, "key")) r.key = *k;
    }
    // An absent key is noticed by its null data; the generated one is copied into `mr` since it is
    // built in a temporary string.
    if (r.key.data() == nullptr) {
      r.key = json::copyText(mr, sideText(mr, r.from, dates) + "-" + sideText(mr, r.to, dates));
    }
    out.push_back(std::move(r));
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // Open lower bounds count as minus infinity and open upper ones as plus infinity, so [{from 5},
  // {to 3}, {from 5, to 8}] comes out as {to 3}, {from 5, to 8}, {from 5}.
  std::ranges::stable_sort(out, [&](const RangeSpec& a, const RangeSpec& b) {
    const double af = a.from.value_or(-kInf), bf = b.from.value_or(-kInf);
    if (af != bf) return af < bf;
    return a.to.value_or(kInf) < b.to.value_or(kInf);
  });
  return out;
}

// Reads a range or date_range aggregation; `dates` selects date bounds and keys.
RangeAgg parseRange(Mr& mr, std::string_view name, const json::Value& spec, bool dates) {
  if (!spec.isObject()) fail(Err::BadAgg);
  const std::string_view type = dates ? "date_range" : "range";
  // "time_zone" is accepted for date ranges only; a range given one is refused by `checkKeys`.
  static constexpr std::string_view kRange[] = {"field",  "ranges", "keyed",
                                                "format", "script", "missing"};
  static constexpr std::string_view kDateRange[] = {"field",  "ranges",  "keyed",    "format",
                                                    "script", "missing", "time_zone"};
  if (dates) {
    detail::checkKeys(mr, spec, type, kDateRange);
  } else {
    detail::checkKeys(mr, spec, type, kRange);
  }
  // These are known keys, so they are refused as unsupported options rather than as unknown ones.
  if (json::get(spec, "script")) detail::unsupportedOption(mr, type, "script");
  if (json::get(spec, "missing")) detail::unsupportedOption(mr, type, "missing");
  RangeAgg r(&mr);
  r.name = name;
  r.field = reqStr(spec, "field");
  r.is_date = dates;
  if (auto f = json::get(spec, "format")) {
    // A number pattern writes keys this server does not compute.
    if (!dates) detail::unsupportedOption(mr, type, "format");
    auto text = json::asStr(*f);
    if (!text) fail(Err::BadAgg);
    // The pattern is parsed here so that the bounds below are read in it.
    r.format = detail::parseDateFormat(mr, *text);
  }
  if (auto tz = json::get(spec, "time_zone")) {
    auto z = json::asStr(*tz);
    if (!z) fail(Err::BadAgg);
    r.zone = detail::parseZone(mr, *z);
  }
  if (auto k = json::get(spec, "keyed")) {
    auto b = json::asBool(*k);
    if (!b) fail(Err::BadAgg);
    r.keyed = *b;
  }
  // Needs the format and zone set above first: the bounds are read, and the keys written, in them.
  r.ranges = parseRanges(mr, spec, dates ? &r : nullptr);
  return r;
}

// Whether an interval text counts months, quarters or years ("1M", "2q", "year"): units with
// no fixed length.
bool calendarOnlyUnit(std::string_view text) noexcept {
  // Only these three names, and a number followed by 'M', 'q' or 'y', count: "2q" does, "1m"
  // (minutes) does not, and a lone "M" is too short.
  if (text == "month" || text == "quarter" || text == "year") return true;
  if (text.size() < 2 || (text.back() != 'M' && text.back() != 'q' && text.back() != 'y'))
    return false;
  // Whatever comes before the unit letter must parse as a number, so "xM" does not count.
  return api::decimal::parse(text.substr(0, text.size() - 1)).has_value();
}

// The buckets of the first of "calendar_interval", "fixed_interval" and "interval" that holds
// a text. A calendar interval that is no single unit is refused naming it: read as a fixed
// length it would put bucket bounds off the calendar. A fixed interval (or a legacy interval
// that is no single calendar unit) in months, quarters or years is refused the same way: a
// month is no fixed length, and 30 days would cut the calendar months apart.
DateStep dateInterval(Mr& mr, const json::Value& spec) {
  // Keys are tried in this order, and the first holding a text decides alone; a key whose value is
  // not a text is passed over.
  for (std::string_view k : {"calendar_interval", "fixed_interval", "interval"}) {
    if (auto s = json::getStr(spec, k)) {
      if (auto step = dateStep(k, *s)) return *step;
      // A calendar interval must be one unit, so "2d" is refused here with a hint toward a fixed
      // interval.
      if (k == "calendar_interval")
        throw Fail{Err::Refused,
                   json::copyText(mr, fmt::format("The supplied interval [{}] could not be parsed "
                                                  "as a calendar interval: [calendar_interval] "
                                                  "takes one unit (1m, 1h, 1d, 1w, 1M, 1q, 1y or "
                                                  "their names); use [fixed_interval] for "
                                                  "multiples such as 30d",
                                                  *s))};
      // "2M" given as "fixed_interval" or "interval" lands here, since no single calendar unit
      // took it.
      if (calendarOnlyUnit(*s))
        throw Fail{Err::Refused,
                   json::copyText(mr, fmt::format("The supplied interval [{}] could not be parsed "
                                                  "as a fixed interval: months, quarters and "
                                                  "years have no fixed length; use "
                                                  "[calendar_interval] with one unit (1M, 1q, "
                                                  "1y) or a fixed length in days such as 30d",
                                                  *s))};
      // Any other text that is no interval is a malformed aggregation.
      fail(Err::BadAgg);
    }
  }
  // Reached when none of the three keys holds a text.
  fail(Err::BadAgg);
}

// A non-empty array of numbers copied into `mr`; any element that is not a number fails the whole
// list.
std::span<const double> numberList(Mr& mr, const json::Value& v) {
  if (!v.isArray() || v.arrayRef().empty()) fail(Err::BadAgg);
  std::pmr::polymorphic_allocator<double> alloc(&mr);
  const auto n = v.arrayRef().size();
  double* out = alloc.allocate(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto d = json::asF64(v.arrayRef()[i]);
    if (!d) fail(Err::BadAgg);
    out[i] = *d;
  }
  return {out, n};
}

// Reads one metric aggregation's body; the kind's row gives its name in messages and the keys it
// accepts.
Metric parseMetricAt(Mr& mr, std::string_view name, MetricKind kind, const json::Value& spec) {
  Metric m(&mr);
  m.name = name;
  m.kind = kind;
  if (!spec.isObject()) fail(Err::BadAgg);
  const MetricInfo& row = metricRow(kind);
  detail::checkKeys(mr, spec, row.name, row.keys);
  // A value written in a number pattern is not computed here.
  if (json::get(spec, "format")) detail::unsupportedOption(mr, row.name, "format");
  // A null "missing" counts as not given; arrays and objects are refused, and any other value is
  // kept as it was written.
  if (auto miss = json::get(spec, "missing"); miss && !miss->isNull()) {
    if (miss->isArray() || miss->isObject()) fail(Err::BadAgg);
    m.missing = *miss;
  }
  // A weighted average reads a field from both the "value" and "weight" objects, each required,
  // and returns before any script or kind-specific option is read.
  if (kind == MetricKind::weighted_avg) {
    auto val = json::get(spec, "value");
    auto wt = json::get(spec, "weight");
    if (!val || !wt) fail(Err::BadAgg);
    m.field = reqStr(*val, "field");
    m.weight_field = reqStr(*wt, "field");
    return m;
  }
  // A script is a source text, or an object with "source" (or, failing that, "inline") and
  // optional "params"; a source that does not compile as a numeric script is a malformed
  // aggregation.
  if (auto sc = json::get(spec, "script")) {
    std::optional<std::string_view> src = json::asStr(*sc);
    json::Value params = json::obj(mr);
    if (!src && sc->isObject()) {
      src = json::getStr(*sc, "source");
      if (!src) src = json::getStr(*sc, "inline");
      if (auto p = json::get(*sc, "params")) params = *p;
    }
    if (!src) fail(Err::BadAgg);
    m.script = painless::compileNumeric(mr, *src, params);
    if (m.script == nullptr) fail(Err::BadAgg);
  } else {
    // Without a script the field is required.
    m.field = reqStr(spec, "field");
  }
  if (kind == MetricKind::extended_stats) {
    // A "sigma" that is not a number falls back to 2.0.
    if (auto s = json::get(spec, "sigma")) m.sigma = json::asF64(*s).value_or(2.0);
  }
  if (kind == MetricKind::percentiles) {
    // Without "percents", the metric's own default list stays.
    if (auto p = json::get(spec, "percents")) m.percents = numberList(mr, *p);
  }
  if (kind == MetricKind::percentile_ranks) {
    // Percentile ranks need the values whose ranks are asked for.
    auto v = json::get(spec, "values");
    if (!v) fail(Err::BadAgg);
    m.rank_values = numberList(mr, *v);
  }
  if (kind == MetricKind::percentiles || kind == MetricKind::percentile_ranks) {
    // A "keyed" that is not a boolean counts as true.
    if (auto k = json::get(spec, "keyed")) m.keyed = json::asBool(*k).value_or(true);
  }
  return m;
}

// Parses the query of a filter or filters entry and refuses one that cannot be tested against one
// document at a time.
dsl::Query* bucketQuery(Mr& mr, const json::Value& v) {
  std::string_view why;
  auto q = dsl::parse(mr, v, &why);
  // A query the parser refuses for a reason the client can act on (nested past the query
  // nesting bound, say) is refused with that reason, not as a malformed aggregation.
  if (!q && q.error() == dsl::Err::Refused && !why.empty()) throw Fail{Err::Refused, why};
  if (!q) fail(Err::BadAgg);
  if (!detail::querySupported(**q))
    notComputed(mr, "a filter aggregation whose query cannot be checked document by document");
  return *q;
}

// A formatted date key given back as "after": the instant it names, a text without an offset
// being a wall time of the source's zone.
CompositeAgg::KeyVal formattedAfter(Mr& mr, const CompositeAgg::Source& s, std::string_view text) {
  auto t = datefmt::read(text, s.format);
  if (!t) {
    throw Fail{Err::BadAgg,
               json::copyText(mr, fmt::format("[composite] [after] value [{}] of [{}] is not a "
                                              "date in the format [{}]",
                                              text, s.name, s.format->text))};
  }
  const auto ms = static_cast<double>(t->ms);
  // A text that carries its own offset is taken as it is; otherwise it is a wall time of the
  // source's zone and is converted to UTC through it, and with no zone the read instant stands.
  return {s.zone != nullptr && !t->zoned ? detail::zoneUtcOf(*s.zone, ms) : ms};
}

CompositeAgg::KeyVal afterValue(const json::Value& v) {
  // A long key past 2^53 comes back exact, so the page after it starts right after it.
  if (auto kv = detail::compositeKeyVal(v)) return *kv;
  // Any other value cannot be a composite key.
  fail(Err::BadAgg);
}

// The keys a composite source may hold (a date histogram's "format" writes its keys); of them,
// what changes keys beyond this server's numbers, texts and dates (a script, a bucket for
// missing values) is refused as not computed.
void checkSourceKeys(Mr& mr, std::string_view type, const json::Value& spec) {
  static constexpr std::string_view kTerms[] = {"field",         "order",      "missing_bucket",
                                                "missing_order", "value_type", "script"};
  static constexpr std::string_view kHistogram[] = {"field",          "interval",      "order",
                                                    "missing_bucket", "missing_order", "script"};
  static constexpr std::string_view kDateHistogram[] = {
      "field",  "calendar_interval", "fixed_interval", "interval", "order", "time_zone", "offset",
      "format", "missing_bucket",    "missing_order",  "script"};
  if (type == "terms") {
    detail::checkKeys(mr, spec, type, kTerms);
  } else if (type == "histogram") {
    detail::checkKeys(mr, spec, type, kHistogram);
  } else if (type == "date_histogram") {
    detail::checkKeys(mr, spec, type, kDateHistogram);
  } else {
    return;  // an unknown source type is refused by the caller
  }
  if (json::get(spec, "script")) detail::unsupportedOption(mr, type, "script");
  // "missing_bucket" is taken only as false; true, or any non-boolean, is refused.
  if (auto m = json::get(spec, "missing_bucket"); m && !(m->isBool() && !m->boolValue()))
    detail::unsupportedOption(mr, type, "missing_bucket");
}

// Reads a composite aggregation: its sources, page size and "after" key.
CompositeAgg parseComposite(Mr& mr, std::string_view name, const json::Value& spec) {
  CompositeAgg c(&mr);
  c.name = name;
  static constexpr std::string_view kKnown[] = {"sources", "size", "after"};
  detail::checkKeys(mr, spec, "composite", kKnown);
  auto srcs = json::get(spec, "sources");
  // "sources" must be a non-empty array.
  if (!srcs || !srcs->isArray() || srcs->arrayRef().empty()) fail(Err::BadAgg);
  for (const auto& e : srcs->arrayRef()) {
    // Each source is an object whose first member names it; that member's value is an object whose
    // first member names its type and holds its options.
    const auto* o = e.asObject();
    if (o == nullptr || o->empty()) fail(Err::BadAgg);
    const auto& first = *o->begin();
    const auto* inner = first.value.asObject();
    if (inner == nullptr || inner->empty()) fail(Err::BadAgg);
    const auto& type = *inner->begin();
    CompositeAgg::Source s;
    s.name = first.key;
    // Keys are checked before the field is read, so an unknown key is reported ahead of a missing
    // field.
    checkSourceKeys(mr, type.key, type.value);
    s.field = reqStr(type.value, "field");
    // Only "desc" turns a source descending; any other order text, or none, keeps it ascending.
    if (auto ord = json::getStr(type.value, "order"); ord && *ord == "desc") s.asc = false;
    if (type.key == "terms") {
      s.kind = CompositeAgg::SourceKind::terms;
    } else if (type.key == "date_histogram") {
      s.kind = CompositeAgg::SourceKind::date_histogram;
      const DateStep step = dateInterval(mr, type.value);
      s.interval = step.interval;
      s.offset = step.offset;
      s.months = step.months;
      // A given "offset" adds to the step's own offset, which is four days for weekly steps.
      if (auto off = json::get(type.value, "offset")) s.offset += detail::dateOffsetMs(mr, *off);
      if (auto tz = json::get(type.value, "time_zone")) {
        auto z = json::asStr(*tz);
        if (!z) fail(Err::BadAgg);
        s.zone = detail::parseZone(mr, *z);
      }
      if (auto f = json::get(type.value, "format")) {
        auto text = json::asStr(*f);
        if (!text) fail(Err::BadAgg);
        s.format = detail::parseDateFormat(mr, *text);
      }
    } else if (type.key == "histogram") {
      s.kind = CompositeAgg::SourceKind::histogram;
      auto iv = json::get(type.value, "interval");
      auto d = iv ? json::asF64(*iv) : std::nullopt;
      if (!d) fail(Err::BadAgg);
      s.interval = *d;
    } else {
      // Only terms, histogram and date_histogram sources are computed.
      notComputed(mr, fmt::format("composite source type [{}]", type.key));
    }
    c.sources.push_back(s);
  }
  c.size = sizeParam(spec, "size", 10);
  // Page sizes of 0 and 1 both become 1, and so does a negative size, which `sizeParam` made 0.
  if (c.size < 2) c.size = 1;
  // "after" must name a value for every source, and the values are kept in source order, not in
  // the order "after" lists them.
  if (auto a = json::get(spec, "after")) {
    if (!a->isObject()) fail(Err::BadAgg);
    List<CompositeAgg::KeyVal> kv(&mr);
    for (const auto& s : c.sources) {
      auto v = json::get(*a, s.name);
      if (!v) fail(Err::BadAgg);
      // A text given back for a source with a format is read in that format; every other value is
      // read as a plain key.
      kv.push_back(s.format != nullptr && v->isString() ? formattedAfter(mr, s, v->textValue())
                                                        : afterValue(*v));
    }
    c.after = std::move(kv);
  }
  return c;
}

// Declared ahead because sub-aggregations are parsed by recursion through these two.
AggSet parseSetAt(Mr& mr, const json::Value& v, int depth);
bool isTypeName(std::string_view k);

// A top hit shows its source and score. The other parts a hit may carry are taken as a
// search takes them beside its hits (dashboards send them with "_source" and read either);
// a highlight, which would be missing from every hit, is refused.
TopHitsSpec topHitsSpec(Mr& mr, const json::Value& spec) {
  static constexpr std::string_view kKnown[] = {"size",
                                                "from",
                                                "sort",
                                                "_source",
                                                "highlight",
                                                "version",
                                                "seq_no_primary_term",
                                                "explain",
                                                "track_scores",
                                                "stored_fields",
                                                "docvalue_fields",
                                                "script_fields",
                                                "fields"};
  detail::checkKeys(mr, spec, "top_hits", kKnown);
  if (json::get(spec, "highlight")) detail::unsupportedOption(mr, "top_hits", "highlight");
  return parseTopHitsSpec(spec);
}

// Parses a sub-aggregation set and keeps it in `mr`, for aggregations that hold their sub-set by
// pointer.
AggSet* boxSetAt(Mr& mr, const json::Value& v, int depth) {
  return box(mr, parseSetAt(mr, v, depth));
}

// Sub-aggregations of the kinds whose buckets carry metrics only (terms also one top_hits);
// `parent` is the type the request gave the aggregation that holds them.
void parseBucketSubs(Mr& mr, const json::Value& subs, std::string_view parent, List<Metric>& specs,
                     TermsAgg* terms) {
  // Each entry must be an object; its first member gives the type and the options.
  for (const auto& [name, entry] : subs.objectRef()) {
    const auto* o = entry.asObject();
    if (o == nullptr || o->empty()) fail(Err::BadAgg);
    const auto& type = *o->begin();
    // A global aggregation inside a bucket is refused with its own error.
    if (type.key == "global") fail(Err::GlobalBelow);
    if (type.key == "top_hits") {
      // Only a terms aggregation passes itself, so top_hits is refused below every other bucket
      // type.
      if (terms == nullptr)
        notComputed(mr, fmt::format("a [top_hits] aggregation below [{}]", parent));
      terms->top_spec = topHitsSpec(mr, type.value);
      terms->top_name = name;
    } else if (auto k = metricKindOf(type.key)) {
      specs.push_back(parseMetricAt(mr, name, *k, type.value));
    } else if (isTypeName(type.key)) {
      notComputed(mr, fmt::format("a [{}] aggregation below [{}] (its buckets take metric "
                                  "sub-aggregations only)",
                                  type.key, parent));
    } else {
      notComputed(mr, fmt::format("aggregation type [{}]", type.key));
    }
  }
}

// A list of keys for "include" or "exclude": texts as they are, numbers and booleans as
// their JSON text (the key text of a number or boolean field).
std::span<const std::string_view> keyList(Mr& mr, const json::Value& arr) {
  std::pmr::polymorphic_allocator<std::string_view> alloc(&mr);
  const auto n = arr.arrayRef().size();
  // At least one slot is allocated, so an empty list never asks for zero bytes; the span still has
  // length 0.
  auto* list = alloc.allocate(n == 0 ? 1 : n);
  for (std::size_t i = 0; i < n; ++i) {
    const json::Value& e = arr.arrayRef()[i];
    std::string_view key;
    if (e.isString()) {
      key = e.textValue();
    } else if (e.isInt() || e.isFloat() || e.isNumberText() || e.isBool()) {
      auto t = json::stringify(mr, e);
      if (!t) throw std::bad_alloc();
      key = *t;
    } else {
      // Null, arrays and objects are refused.
      fail(Err::BadAgg);
    }
    std::construct_at(list + i, key);
  }
  return {list, n};
}

// Reads a terms aggregation; the key kind stays as set when the aggregation is built until
// `setMapping` sets it for the field's mapping.
TermsAgg parseTerms(Mr& mr, std::string_view name, const json::Value& spec) {
  if (!spec.isObject()) fail(Err::BadAgg);
  // Options without an effect on an exact answer (shard sizes, execution hints) are taken.
  static constexpr std::string_view kKnown[] = {"field",
                                                "size",
                                                "order",
                                                "include",
                                                "exclude",
                                                "min_doc_count",
                                                "missing",
                                                "show_term_doc_count_error",
                                                "format",
                                                "shard_size",
                                                "shard_min_doc_count",
                                                "execution_hint",
                                                "collect_mode",
                                                "value_type",
                                                "script"};
  detail::checkKeys(mr, spec, "terms", kKnown);
  // A script is a known key, so it is refused as unsupported rather than unknown.
  if (json::get(spec, "script")) detail::unsupportedOption(mr, "terms", "script");
  TermsAgg t(&mr);
  t.name = name;
  t.field = reqStr(spec, "field");
  // Without "size", ten buckets.
  t.size = sizeParam(spec, "size", 10);
  if (auto ord = json::get(spec, "order")) t.order = detail::parseOrder(mr, *ord);
  // `minDocCount` gives no value when the request sets none, and the aggregation's default then
  // stays.
  if (auto n = detail::minDocCount(mr, spec)) t.min_doc_count = *n;
  // A null "missing" counts as not given; arrays and objects are refused.
  if (auto m = json::get(spec, "missing"); m && !m->isNull()) {
    if (m->isArray() || m->isObject()) fail(Err::BadAgg);
    t.missing = *m;
  }
  if (auto f = json::get(spec, "format")) {
    // Written into the texts of date keys; numbers and texts show as they are.
    auto text = json::asStr(*f);
    if (!text) fail(Err::BadAgg);
    t.format = detail::parseDateFormat(mr, *text);
  }
  if (auto e = json::get(spec, "show_term_doc_count_error")) {
    auto b = json::asBool(*e);
    if (!b) fail(Err::BadAgg);
    t.show_term_doc_count_error = *b;
  }
  // "include" is a list of keys, a regular expression, or an object asking for partitions, which
  // is refused.
  if (auto inc = json::get(spec, "include")) {
    if (inc->isArray()) {
      t.include_list = keyList(mr, *inc);
    } else if (inc->isString()) {
      t.include_regex = keyRegex(mr, "include", inc->textValue());
    } else if (inc->isObject()) {
      detail::unsupportedOption(mr, "terms", "include partitions");
    } else {
      fail(Err::BadAgg);
    }
  }
  // "exclude" has no partition form, so an object here is a malformed aggregation.
  if (auto exc = json::get(spec, "exclude")) {
    if (exc->isArray()) {
      t.exclude_list = keyList(mr, *exc);
    } else if (exc->isString()) {
      t.exclude_regex = keyRegex(mr, "exclude", exc->textValue());
    } else {
      fail(Err::BadAgg);
    }
  }
  return t;
}

// Reads a histogram or, with `dates`, a date_histogram.
HistAgg parseHistogram(Mr& mr, std::string_view name, const json::Value& spec, bool dates) {
  if (!spec.isObject()) fail(Err::BadAgg);
  static constexpr std::string_view kHistogram[] = {
      "field", "interval", "offset", "min_doc_count", "extended_bounds", "hard_bounds",
      "order", "missing",  "keyed",  "format",        "script"};
  static constexpr std::string_view kDateHistogram[] = {"field",           "calendar_interval",
                                                        "fixed_interval",  "interval",
                                                        "offset",          "time_zone",
                                                        "format",          "min_doc_count",
                                                        "extended_bounds", "hard_bounds",
                                                        "order",           "missing",
                                                        "keyed",           "script"};
  const std::string_view type = dates ? "date_histogram" : "histogram";
  if (dates) {
    detail::checkKeys(mr, spec, type, kDateHistogram);
  } else {
    detail::checkKeys(mr, spec, type, kHistogram);
  }
  if (json::get(spec, "script")) detail::unsupportedOption(mr, type, "script");
  HistAgg h(&mr);
  h.name = name;
  h.field = reqStr(spec, "field");
  h.is_date = dates;
  // A date histogram takes its interval from `dateInterval`; a given "offset" adds to the step's
  // own, and the zone is read after both.
  if (dates) {
    const DateStep step = dateInterval(mr, spec);
    h.interval = step.interval;
    h.offset = step.offset;
    h.months = step.months;
    if (auto off = json::get(spec, "offset")) h.offset += detail::dateOffsetMs(mr, *off);
    if (auto tz = json::get(spec, "time_zone")) {
      auto z = json::asStr(*tz);
      if (!z) fail(Err::BadAgg);
      h.zone = detail::parseZone(mr, *z);
    }
  } else {
    // A numeric histogram needs a numeric "interval"; its "offset" must be a finite number.
    auto iv = json::get(spec, "interval");
    auto d = iv ? json::asF64(*iv) : std::nullopt;
    if (!d) fail(Err::BadAgg);
    h.interval = *d;
    if (auto off = json::get(spec, "offset")) {
      auto o = json::asF64(*off);
      if (!o || !std::isfinite(*o)) fail(Err::BadAgg);
      h.offset = *o;
    }
  }
  if (json::get(spec, "format")) {
    // A number format writes a "key_as_string" this server does not compute.
    if (!dates) detail::unsupportedOption(mr, type, "format");
    auto f = json::getStr(spec, "format");
    if (!f) fail(Err::BadAgg);
    h.format = detail::parseDateFormat(mr, *f);
  }
  // Checked after both branches: an interval of 0, a negative one (a "-1d" that parsed above) or
  // NaN (which fails the "> 0" test) is a malformed aggregation.
  if (!(h.interval > 0) || !std::isfinite(h.interval)) fail(Err::BadAgg);
  if (auto n = detail::minDocCount(mr, spec)) h.min_doc_count = *n;
  // Read after the zone and format are set, since date bounds are read in them.
  h.extended_bounds = detail::parseBounds(mr, spec, "extended_bounds", dates, h.zone, h.format);
  h.hard_bounds = detail::parseBounds(mr, spec, "hard_bounds", dates, h.zone, h.format);
  if (auto ord = json::get(spec, "order")) h.order = detail::parseOrder(mr, *ord);
  if (auto m = json::get(spec, "missing"); m && !m->isNull()) {
    // A date "missing" may be date math, resolved against now, and is read in the zone and format;
    // a numeric one must be a number; either must be finite.
    auto d = dates ? detail::dateMs(*m, datemath::nowMs(), h.zone, h.format) : detail::numOf(*m);
    if (!d || !std::isfinite(*d)) fail(Err::BadAgg);
    h.missing = *d;
  }
  if (auto k = json::get(spec, "keyed")) {
    auto b = json::asBool(*k);
    if (!b) fail(Err::BadAgg);
    h.keyed = *b;
  }
  return h;
}

// Dispatches on the type name. Every name that `isTypeName` accepts and no branch here takes must
// be a metric name, since the last line dereferences the metric kind.
Agg parseKind(Mr& mr, std::string_view name, std::string_view type, const json::Value& spec) {
  if (type == "terms") return {parseTerms(mr, name, spec)};
  if (type == "histogram" || type == "date_histogram") {
    return {parseHistogram(mr, name, spec, type == "date_histogram")};
  }
  if (type == "range" || type == "date_range") {
    return {parseRange(mr, name, spec, type == "date_range")};
  }
  // The whole body of a filter aggregation is its query.
  if (type == "filter") return {FilterAgg{.name = name, .query = bucketQuery(mr, spec)}};
  // A missing aggregation becomes a filter for documents without the field: a bool query whose
  // only clause is must_not exists.
  if (type == "missing") {
    static constexpr std::string_view kKnown[] = {"field"};
    detail::checkKeys(mr, spec, type, kKnown);
    auto field = reqStr(spec, "field");
    dsl::Query::Bool b(&mr);
    b.must_not.push_back(dsl::make(mr, dsl::Query::Exists{field}));
    return {
        FilterAgg{.name = name, .query = dsl::make(mr, std::move(b)), .typed_prefix = "missing"}};
  }
  // A global aggregation takes an empty object only.
  if (type == "global") {
    if (!spec.isObject()) fail(Err::BadAgg);
    detail::checkKeys(mr, spec, type, {});
    return {FilterAgg{.name = name, .is_global = true}};
  }
  if (type == "filters") {
    FiltersAgg f(&mr);
    f.name = name;
    static constexpr std::string_view kKnown[] = {"filters", "other_bucket", "other_bucket_key"};
    detail::checkKeys(mr, spec, type, kKnown);
    auto fs = json::get(spec, "filters");
    if (!fs) fail(Err::BadAgg);
    // An object of filters gives named buckets; an array gives unnamed ones, in order.
    if (fs->isObject()) {
      f.keyed = true;
      for (const auto& [k, q] : fs->objectRef()) f.entries.push_back({k, bucketQuery(mr, q)});
    } else if (fs->isArray()) {
      for (const auto& q : fs->arrayRef()) f.entries.push_back({{}, bucketQuery(mr, q)});
    } else {
      fail(Err::BadAgg);
    }
    // The other bucket holds the documents that match none of the filters; naming its key
    // asks for it too. It is one more entry, whose query is that none matches, so it counts
    // and carries sub-aggregations as every entry does.
    bool other = false;
    std::string_view other_key = "_other_";
    if (auto o = json::get(spec, "other_bucket")) {
      auto b = json::asBool(*o);
      if (!b) fail(Err::BadAgg);
      other = *b;
    }
    // Naming an other key asks for the other bucket even when "other_bucket" is false, since this
    // is read after it and sets `other` again.
    if (auto k = json::get(spec, "other_bucket_key")) {
      auto t = json::asStr(*k);
      if (!t) fail(Err::BadAgg);
      other = true;
      other_key = *t;
    }
    if (other) {
      dsl::Query::Bool none(&mr);
      // Parsed again so that no query is shared between entries: nested prefixes are
      // rewritten in place, once per entry.
      if (fs->isObject()) {
        for (const auto& [k, q] : fs->objectRef()) none.must_not.push_back(bucketQuery(mr, q));
      } else {
        for (const auto& q : fs->arrayRef()) none.must_not.push_back(bucketQuery(mr, q));
      }
      // The other entry comes last; unnamed when the filters are unnamed.
      f.entries.push_back(
          {f.keyed ? other_key : std::string_view{}, dsl::make(mr, std::move(none))});
    }
    return {std::move(f)};
  }
  if (type == "geo_distance") {
    GeoDistAgg g(&mr);
    g.name = name;
    static constexpr std::string_view kKnown[] = {"field",  "origin",        "unit",
                                                  "ranges", "distance_type", "keyed"};
    detail::checkKeys(mr, spec, type, kKnown);
    // Distances are measured on the sphere, and rings render as a list.
    if (auto dt = json::get(spec, "distance_type"); dt && json::asStr(*dt) != "arc")
      detail::unsupportedOption(mr, type, "distance_type");
    // "keyed" is taken only as false.
    if (auto k = json::get(spec, "keyed"); k && !(k->isBool() && !k->boolValue()))
      detail::unsupportedOption(mr, type, "keyed");
    g.field = reqStr(spec, "field");
    auto origin = json::get(spec, "origin");
    auto p = origin ? geo::parsePoint(*origin) : std::nullopt;
    if (!p) fail(Err::BadAgg);
    g.origin = *p;
    // Without "unit", the aggregation's default unit stays; an unknown unit name is malformed.
    if (auto unit = json::getStr(spec, "unit")) {
      auto m = geo::unitMeters(*unit);
      if (!m) fail(Err::BadAgg);
      g.unit_m = *m;
    }
    // Rings are read as numeric ranges (null: no date format).
    g.ranges = parseRanges(mr, spec, nullptr);
    return {std::move(g)};
  }
  // Only "field" is read from the body.
  if (type == "geo_centroid") return {GeoCentroidAgg{.name = name, .field = reqStr(spec, "field")}};
  if (type == "top_hits") {
    TopHitsAgg t(&mr);
    t.name = name;
    t.spec = topHitsSpec(mr, spec);
    return {std::move(t)};
  }
  if (type == "nested") {
    static constexpr std::string_view kKnown[] = {"path"};
    detail::checkKeys(mr, spec, type, kKnown);
    // "path" is required.
    return {NestedAgg{.name = name, .path = reqStr(spec, "path")}};
  }
  if (type == "reverse_nested") {
    if (!spec.isObject()) fail(Err::BadAgg);
    static constexpr std::string_view kKnown[] = {"path"};
    detail::checkKeys(mr, spec, type, kKnown);
    // It climbs back to the top-level document only, not to an outer nested level.
    if (json::get(spec, "path")) detail::unsupportedOption(mr, type, "path");
    ReverseNestedAgg r(&mr);
    r.name = name;
    return {std::move(r)};
  }
  if (type == "multi_terms") {
    MultiTermsAgg m(&mr);
    m.name = name;
    // Options without an effect on an exact answer (shard sizes, hints) are taken.
    static constexpr std::string_view kKnown[] = {"terms",
                                                  "size",
                                                  "shard_size",
                                                  "order",
                                                  "min_doc_count",
                                                  "shard_min_doc_count",
                                                  "show_term_doc_count_error",
                                                  "collect_mode"};
    static constexpr std::string_view kTermKeys[] = {"field", "missing", "value_type", "script"};
    detail::checkKeys(mr, spec, type, kKnown);
    auto terms = json::get(spec, "terms");
    // "terms" must be a non-empty array of objects, each with a field; a script or a missing value
    // on any term is refused.
    if (!terms || !terms->isArray() || terms->arrayRef().empty()) fail(Err::BadAgg);
    for (const auto& e : terms->arrayRef()) {
      if (!e.isObject()) fail(Err::BadAgg);
      detail::checkKeys(mr, e, "multi_terms.terms", kTermKeys);
      if (json::get(e, "script")) detail::unsupportedOption(mr, type, "script");
      if (json::get(e, "missing")) detail::unsupportedOption(mr, type, "missing");
      m.fields.push_back(reqStr(e, "field"));
    }
    // Without "size", ten buckets.
    m.size = sizeParam(spec, "size", 10);
    if (auto ord = json::get(spec, "order")) {
      m.order = detail::parseOrder(mr, *ord);
      // Its buckets carry no sub-aggregations, so only counts and keys can order them.
      detail::checkOrder(mr, m.order, List<Metric>(&mr));
    }
    // `minDocCount` gives no value when the request sets none, and the aggregation's default then
    // stays.
    if (auto n = detail::minDocCount(mr, spec)) {
      // Every combination of values that no document holds is not computed.
      if (*n == 0) detail::unsupportedOption(mr, type, "min_doc_count 0");
      m.min_doc_count = *n;
    }
    return {std::move(m)};
  }
  if (type == "auto_date_histogram") {
    AutoDateHistAgg a(&mr);
    a.name = name;
    a.field = reqStr(spec, "field");
    static constexpr std::string_view kKnown[] = {"field",   "buckets",          "format",
                                                  "missing", "minimum_interval", "time_zone"};
    detail::checkKeys(mr, spec, type, kKnown);
    // Its rungs are fixed lengths from the epoch (weeks from Mondays): a zone's local days
    // and a value for documents without one are not computed.
    if (json::get(spec, "time_zone")) detail::unsupportedOption(mr, type, "time_zone");
    if (json::get(spec, "missing")) detail::unsupportedOption(mr, type, "missing");
    a.target = sizeParam(spec, "buckets", 10);
    // A target of 0 or 1 buckets, or a negative one, becomes 1.
    if (a.target < 2) a.target = 1;
    if (auto f = json::get(spec, "format")) {
      auto text = json::asStr(*f);
      if (!text) fail(Err::BadAgg);
      a.format = detail::parseDateFormat(mr, *text);
    }
    if (auto mi = json::get(spec, "minimum_interval")) {
      // Month and year are fixed lengths here, 30 and 365 days, in milliseconds.
      static constexpr std::pair<std::string_view, std::int64_t> kUnits[] = {
          {"second", 1000},  {"minute", 60000},     {"hour", 3600000},
          {"day", 86400000}, {"month", 2592000000}, {"year", 31536000000}};
      const auto text = json::asStr(*mi);
      const auto* u =
          text ? std::ranges::find(kUnits, *text, &std::pair<std::string_view, std::int64_t>::first)
               : std::end(kUnits);
      // A value that is not a text, or not one of these names, is refused with the list of names.
      if (u == std::end(kUnits))
        throw Fail{Err::BadAgg,
                   json::copyText(mr,
                                  "[auto_date_histogram] [minimum_interval] must be one of "
                                  "[second, minute, hour, day, month, year]")};
      a.min_interval_ms = u->second;
    }
    return {std::move(a)};
  }
  if (type == "composite") return {parseComposite(mr, name, spec)};
  // The pipeline kinds, all read the same way from "buckets_path".
  static constexpr std::pair<std::string_view, PipelineAgg::Kind> kPipes[] = {
      {"avg_bucket", PipelineAgg::Kind::avg_bucket},
      {"sum_bucket", PipelineAgg::Kind::sum_bucket},
      {"min_bucket", PipelineAgg::Kind::min_bucket},
      {"max_bucket", PipelineAgg::Kind::max_bucket},
      {"stats_bucket", PipelineAgg::Kind::stats_bucket},
  };
  for (const auto& [tn, kind] : kPipes) {
    if (type != tn) continue;
    auto path = reqStr(spec, "buckets_path");
    PipelineAgg p{
        .name = name, .path = path, .path_agg = path, .path_metric = "_count", .kind = kind};
    // The path splits at its first '>': "sales>total" names aggregation "sales" and metric
    // "total", "sales>a>b" metric "a>b"; without '>' the whole path names the aggregation and the
    // metric is the doc count.
    if (auto gt = path.find('>'); gt != std::string_view::npos) {
      p.path_agg = path.substr(0, gt);
      p.path_metric = path.substr(gt + 1);
    }
    return {p};
  }
  // Only called with a name from the kind table; what remains are the metric names.
  return {parseMetricAt(mr, name, *metricKindOf(type), spec)};
}

// The type names `parseSetAt` and `parseBucketSubs` treat as known; a name here must be handled by
// `parseKind` or be a metric name.
bool isTypeName(std::string_view k) {
  static constexpr std::string_view kNames[] = {
      "terms",      "histogram",      "date_histogram", "range",
      "date_range", "filter",         "missing",        "global",
      "filters",    "geo_distance",   "geo_centroid",   "top_hits",
      "nested",     "reverse_nested", "multi_terms",    "auto_date_histogram",
      "composite",  "avg_bucket",     "sum_bucket",     "min_bucket",
      "max_bucket", "stats_bucket"};
  return metricKindOf(k).has_value() || std::ranges::find(kNames, k) != std::end(kNames);
}

// `type` is the type the request gave the aggregation.
void attachSubs(Mr& mr, Agg& agg, std::string_view type, const json::Value& subs, int depth) {
  // Bucket aggregations whose buckets hold metrics get metric specs; those holding a whole set get
  // one parsed one level deeper.
  switch (agg.kind()) {
    case Agg::Kind::terms: {
      // Terms passes itself, so a top_hits among its subs can be kept.
      auto& t = *agg.as<TermsAgg>();
      parseBucketSubs(mr, subs, type, t.sub_specs, &t);
      return;
    }
    case Agg::Kind::hist:
      return parseBucketSubs(mr, subs, type, agg.as<HistAgg>()->sub_specs, nullptr);
    case Agg::Kind::range_agg:
      return parseBucketSubs(mr, subs, type, agg.as<RangeAgg>()->sub_specs, nullptr);
    case Agg::Kind::geo_dist:
      return parseBucketSubs(mr, subs, type, agg.as<GeoDistAgg>()->sub_specs, nullptr);
    case Agg::Kind::composite_agg:
      return parseBucketSubs(mr, subs, type, agg.as<CompositeAgg>()->sub_specs, nullptr);
    case Agg::Kind::filter_agg:
      agg.as<FilterAgg>()->sub = boxSetAt(mr, subs, depth + 1);
      return;
    case Agg::Kind::filters_agg:
      // Every entry accumulates on its own, so each gets a separate set.
      for (auto& e : agg.as<FiltersAgg>()->entries) e.sub = boxSetAt(mr, subs, depth + 1);
      return;
    case Agg::Kind::nested_agg: {
      auto& n = *agg.as<NestedAgg>();
      n.sub = boxSetAt(mr, subs, depth + 1);
      // Fields below a nested aggregation are rewritten by `stripPrefix` with its path, which is
      // how they are read inside the nested documents.
      n.sub->stripPrefix(n.path);
      return;
    }
    case Agg::Kind::reverse_nested_agg:
      agg.as<ReverseNestedAgg>()->sub = boxSetAt(mr, subs, depth + 1);
      return;
    default:
      // Every other kind, metrics and pipelines among them, takes no sub-aggregations.
      notComputed(mr, fmt::format("sub-aggregations below a [{}] aggregation", type));
  }
}

static_assert(kMaxDepth == 100, "the refusal below names the bound");

AggSet parseSetAt(Mr& mr, const json::Value& v, int depth) {
  // Depth 0 is the top-level set, so sets up to 100 levels below it are parsed.
  if (depth > kMaxDepth)
    throw Fail{Err::Refused,
               "aggregations nest deeper than 100 levels (the aggregation nesting bound)"};
  if (!v.isObject()) fail(Err::BadAgg);
  AggSet set(&mr);
  set.aggs.reserve(v.objectRef().size());
  for (const auto& [name, body] : v.objectRef()) {
    // Each aggregation's body must be an object holding its type, and optionally "aggs" or
    // "aggregations".
    if (!body.isObject()) fail(Err::BadAgg);
    std::optional<Agg> agg;
    std::string_view type;
    std::optional<json::Value> subs;
    for (const auto& [key, spec] : body.objectRef()) {
      if (key == "aggs" || key == "aggregations") {
        if (!spec.isObject()) fail(Err::BadAgg);
        subs = spec;
      } else if (isTypeName(key)) {
        // A global aggregation counts every document of the index, which means nothing
        // inside another aggregation's bucket.
        if (depth > 0 && key == "global") fail(Err::GlobalBelow);
        // `type` keeps the name the request used, which `attachSubs` and its messages need.
        agg.emplace(parseKind(mr, name, key, spec));
        type = key;
      } else if (key == "meta") {
        // "meta" is refused as not computed.
        notComputed(mr, fmt::format("[meta] of the aggregation [{}]", name));
      } else {
        notComputed(mr, fmt::format("aggregation type [{}]", key));
      }
    }
    // A body without a type (only sub-aggregations, or nothing) aggregates nothing.
    if (!agg) fail(Err::BadAgg);
    // Subs are attached after the whole body is read, so "aggs" may come before or after the type
    // key.
    if (subs) attachSubs(mr, *agg, type, *subs, depth);
    // An order by a metric needs that metric among the buckets' sub-aggregations.
    if (const auto* t = agg->as<TermsAgg>()) detail::checkOrder(mr, t->order, t->sub_specs);
    if (const auto* h = agg->as<HistAgg>()) detail::checkOrder(mr, h->order, h->sub_specs);
    set.aggs.push_back(std::move(*agg));
  }
  // A pipeline may name a sibling that follows it: the whole set is read first.
  detail::checkPipelines(mr, set);
  return set;
}

// Runs a parse step and turns a thrown `Fail` into an error result, storing its text in `why` when
// asked; other exceptions, such as `std::bad_alloc`, are not caught here.
template <class F>
auto atBoundary(F&& f, std::string_view* why = nullptr) -> std::expected<decltype(f()), Err> {
  try {
    return f();
  } catch (const Fail& e) {
    if (why != nullptr) *why = e.why;
    return std::unexpected(e.err);
  }
}

void stripMetrics(List<Metric>& specs, std::string_view path) {
  // Rewrites each metric's `field` with the nested path.
  for (auto& m : specs) m.field = dsl::strippedField(m.field, path);
}

}  // namespace

// The public entry points start at depth 0 and report refusals as error results.
std::expected<AggSet, Err> parse(Mr& mr, const json::Value& aggs, std::string_view* why) {
  return atBoundary([&] { return parseSetAt(mr, aggs, 0); }, why);
}

std::expected<AggSet*, Err> boxSet(Mr& mr, const json::Value& aggs) {
  return atBoundary([&] { return boxSetAt(mr, aggs, 0); });
}

std::expected<Metric, Err> parseMetricFull(Mr& mr, std::string_view name, MetricKind kind,
                                           const json::Value& body) {
  return atBoundary([&] { return parseMetricAt(mr, name, kind, body); });
}

// Parses a filter query outside any aggregation set, with the same checks as an entry of filters.
std::expected<dsl::Query*, Err> parseBucketQuery(Mr& mr, const json::Value& v) {
  return atBoundary([&] { return bucketQuery(mr, v); });
}

// Never throws: a body that is not an object, or a value of the wrong type, leaves the defaults.
TopHitsSpec parseTopHitsSpec(const json::Value& v) noexcept {
  TopHitsSpec s;
  if (!v.isObject()) return s;
  // Three hits from the first by default.
  s.size = sizeParam(v, "size", 3);
  s.from = sizeParam(v, "from", 0);
  // A boolean turns the source on or off; a text, array or object filters it; any other value is
  // passed over.
  if (auto src = json::get(v, "_source")) {
    if (src->isBool()) {
      s.source_enabled = src->boolValue();
    } else if (src->isString() || src->isArray() || src->isObject()) {
      s.source_filter = *src;
    }
  }
  // Only the first sort entry is read.
  auto sort = json::get(v, "sort");
  if (!sort) return s;
  json::Value decider = *sort;
  if (sort->isArray()) {
    if (sort->arrayRef().empty()) return s;
    decider = sort->arrayRef().front();
  }
  if (decider.isString()) {
    // "_score" leaves the sort field unset, meaning score order; any other name sorts by that
    // field in the default direction.
    if (decider.textValue() != "_score") s.sort_field = decider.textValue();
  } else if (const auto* o = decider.asObject(); o != nullptr && !o->empty()) {
    const auto& first = *o->begin();
    // A first sort entry on "_score" leaves the spec in score order.
    if (first.key == "_score") return s;
    s.sort_field = first.key;
    std::string_view dir = "asc";
    // Both {"f": "desc"} and {"f": {"order": "desc"}} sort descending; any other direction sorts
    // ascending.
    if (first.value.isString()) {
      dir = first.value.textValue();
    } else if (auto ord = json::getStr(first.value, "order")) {
      dir = *ord;
    }
    s.sort_desc = dir == "desc";
  }
  return s;
}

// Reads a fixed interval in milliseconds, either as a unit name or as a whole number with a
// one-letter unit ("ms" is the only two-letter one); "90m" gives 90 × 60000 = 5400000.
std::optional<std::int64_t> intervalMs(std::string_view text) noexcept {
  // Month, quarter and year are fixed 30, 90 and 365 days here.
  static constexpr std::pair<std::string_view, std::int64_t> kWhole[] = {
      {"second", 1000},    {"minute", 60000},     {"hour", 3600000},       {"day", 86400000},
      {"week", 604800000}, {"month", 2592000000}, {"quarter", 7776000000}, {"year", 31536000000}};
  for (const auto& [n, ms] : kWhole) {
    if (text == n) return ms;
  }
  // A number and a unit take at least two characters.
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  std::size_t unit_len = 1;
  // Milliseconds are the one unit of two letters: metrics dashboards send their panels'
  // intervals as "60000ms".
  if (text.size() > 2 && text.ends_with("ms")) {
    unit = 1;
    unit_len = 2;
  } else {
    switch (text.back()) {
      case 's':
        unit = 1000;
        break;
      case 'm':
        unit = 60000;
        break;
      case 'h':
        unit = 3600000;
        break;
      case 'd':
        unit = 86400000;
        break;
      case 'w':
        unit = 604800000;
        break;
      case 'M':
        unit = 2592000000;
        break;
      case 'y':
        unit = 31536000000;
        break;
      default:
        return std::nullopt;
    }
  }
  // The magnitude must fit int64 before the sign is applied.
  const auto parsed = api::decimal::parse(text.substr(0, text.size() - unit_len));
  if (!parsed || parsed->overflow ||
      parsed->mag > static_cast<uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  std::int64_t n = static_cast<std::int64_t>(parsed->mag);
  // A negative count such as "-1d" passes here and gives -86400000; callers reject intervals that
  // are not positive.
  if (parsed->neg) n = -n;
  std::int64_t out = 0;
  // A product beyond int64 is refused, not wrapped.
  if (__builtin_mul_overflow(n, unit, &out)) return std::nullopt;
  return out;
}

// Reads an interval for one of the three interval keys: a calendar or legacy interval first tries
// the single units by name or as "1" plus the letter; a fixed interval, or a legacy text that is
// no single unit, is read as a fixed length.
std::optional<DateStep> dateStep(std::string_view key, std::string_view text) noexcept {
  constexpr std::int64_t kDay = 86400000;
  struct Unit {
    std::string_view name, one;
    std::int64_t ms;
    std::uint8_t months;
  };
  static constexpr Unit kUnits[] = {
      {"second", "1s", 1000, 0},       {"minute", "1m", 60000, 0},
      {"hour", "1h", 3600000, 0},      {"day", "1d", kDay, 0},
      {"week", "1w", 7 * kDay, 0},     {"month", "1M", 30 * kDay, 1},
      {"quarter", "1q", 90 * kDay, 3}, {"year", "1y", 365 * kDay, 12},
  };
  if (key != "fixed_interval") {
    for (const Unit& u : kUnits) {
      if (text != u.name && text != u.one) continue;
      // A single month, quarter or year also records its length in months: 1, 3 or 12.
      DateStep step{.interval = static_cast<double>(u.ms), .months = u.months};
      // 1970-01-05, the first Monday after the epoch: calendar weeks start on Mondays.
      if (u.name == "week") step.offset = static_cast<double>(4 * kDay);
      return step;
    }
    // A calendar interval is only ever a single unit, so "2d" gives no step.
    if (key == "calendar_interval") return std::nullopt;
  }
  // Months, quarters and years have no fixed length.
  if (calendarOnlyUnit(text)) return std::nullopt;
  const auto ms = intervalMs(text);
  if (!ms) return std::nullopt;
  // "30d" as a fixed interval gives 2592000000 ms with no months and no offset.
  return DateStep{.interval = static_cast<double>(*ms)};
}

// An integer is milliseconds, a float is truncated to whole milliseconds, a text must be ISO 8601;
// anything else gives no bound.
std::optional<double> boundMs(const std::optional<json::Value>& v) noexcept {
  if (!v) return std::nullopt;
  if (v->isInt()) return static_cast<double>(v->intValue());
  if (v->isFloat()) return std::trunc(v->floatValue());
  if (v->isString()) {
    if (auto ms = index::docvalues::parseIso8601Millis(v->textValue())) {
      return static_cast<double>(*ms);
    }
  }
  return std::nullopt;
}

// Rewrites with the nested path every field the set reads, recursing into filter and filters
// sub-sets; nested aggregations have their own path rewritten.
void AggSet::stripPrefix(std::string_view path) {
  for (auto& a : aggs) {
    std::visit(
        [&](auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, TermsAgg>) {
            p.field = dsl::strippedField(p.field, path);
            stripMetrics(p.sub_specs, path);
            if (p.top_spec && p.top_spec->sort_field) {
              p.top_spec->sort_field = dsl::strippedField(*p.top_spec->sort_field, path);
            }
          } else if constexpr (std::is_same_v<T, HistAgg> || std::is_same_v<T, RangeAgg> ||
                               std::is_same_v<T, GeoDistAgg>) {
            p.field = dsl::strippedField(p.field, path);
            stripMetrics(p.sub_specs, path);
          } else if constexpr (std::is_same_v<T, CompositeAgg>) {
            for (auto& s : p.sources) s.field = dsl::strippedField(s.field, path);
            stripMetrics(p.sub_specs, path);
          } else if constexpr (std::is_same_v<T, MultiTermsAgg>) {
            for (auto& f : p.fields) f = dsl::strippedField(f, path);
          } else if constexpr (std::is_same_v<T, Metric> || std::is_same_v<T, GeoCentroidAgg> ||
                               std::is_same_v<T, AutoDateHistAgg>) {
            p.field = dsl::strippedField(p.field, path);
          } else if constexpr (std::is_same_v<T, TopHitsAgg>) {
            if (p.spec.sort_field) p.spec.sort_field = dsl::strippedField(*p.spec.sort_field, path);
          } else if constexpr (std::is_same_v<T, NestedAgg>) {
            p.path = dsl::strippedField(p.path, path);
          } else if constexpr (std::is_same_v<T, FilterAgg>) {
            // The query is rewritten in place, so a query object shared between two places would
            // be rewritten twice.
            if (p.query) dsl::stripFieldPrefix(*p.query, path);
            if (p.sub) p.sub->stripPrefix(path);
          } else if constexpr (std::is_same_v<T, FiltersAgg>) {
            for (auto& e : p.entries) {
              dsl::stripFieldPrefix(*e.query, path);
              if (e.sub) e.sub->stripPrefix(path);
            }
          }
          // reverse_nested addresses top-level fields; pipelines name aggregations.
        },
        a.v);
  }
}

// Gives the index name to terms and top_hits aggregations and to those inside filter, filters,
// nested and reverse_nested sub-sets.
void AggSet::setIndex(std::string_view index_name) {
  for (auto& a : aggs) {
    std::visit(
        [&](auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, TermsAgg> || std::is_same_v<T, TopHitsAgg>) {
            p.index_name = index_name;
          } else if constexpr (std::is_same_v<T, FilterAgg> || std::is_same_v<T, NestedAgg> ||
                               std::is_same_v<T, ReverseNestedAgg>) {
            if (p.sub) p.sub->setIndex(index_name);
          } else if constexpr (std::is_same_v<T, FiltersAgg>) {
            for (auto& e : p.entries) {
              if (e.sub) e.sub->setIndex(index_name);
            }
          }
        },
        a.v);
  }
}

namespace {

// A list of include or exclude keys as keys of the field's kind ("2016-05-03" of a date field
// is its epoch milliseconds, "2.0" of a long field is 2); a text that is no such key stays as
// it is and matches nothing.
std::span<const std::string_view> keysOfKind(Mr& mr, KeyKind kind,
                                             std::span<const std::string_view> list) {
  // Text keys are compared as they are written.
  if (kind == KeyKind::text) return list;
  std::pmr::polymorphic_allocator<std::string_view> alloc(&mr);
  // At least one slot is allocated, so an empty list never asks for zero bytes.
  auto* out = alloc.allocate(list.empty() ? 1 : list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    std::construct_at(out + i, detail::termsKey(mr, kind, json::str(list[i])).value_or(list[i]));
  return {out, list.size()};
}

}  // namespace

// Sets key kinds from the field mapping, walking the same sub-sets as `setIndex`.
void AggSet::setMapping(Mr& mr, const index::mapping::FieldTable& table) {
  for (auto& a : aggs) {
    std::visit(
        [&](auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, TermsAgg>) {
            const index::mapping::FieldDef* def = table.byPath(p.field);
            // A text field keeps the key kind it already has, and its lists are not converted.
            if (def != nullptr && def->os_type == index::mapping::OsType::text) return;
            p.key_kind = detail::keyKindOf(def);
            if (p.include_list) p.include_list = keysOfKind(mr, p.key_kind, *p.include_list);
            if (p.exclude_list) p.exclude_list = keysOfKind(mr, p.key_kind, *p.exclude_list);
          } else if constexpr (std::is_same_v<T, MultiTermsAgg>) {
            // Cleared first so a second call does not append another set of kinds.
            p.kinds.clear();
            for (auto f : p.fields) p.kinds.push_back(detail::keyKindOf(table.byPath(f)));
          } else if constexpr (std::is_same_v<T, FilterAgg> || std::is_same_v<T, NestedAgg> ||
                               std::is_same_v<T, ReverseNestedAgg>) {
            if (p.sub) p.sub->setMapping(mr, table);
          } else if constexpr (std::is_same_v<T, FiltersAgg>) {
            for (auto& e : p.entries) {
              if (e.sub) e.sub->setMapping(mr, table);
            }
          }
        },
        a.v);
  }
}

namespace {

void pathsInto(const AggSet& set, List<std::string_view>& out);

// A scripted metric reads the fields its script names; otherwise its field, plus the weight field
// when one is set.
void metricPaths(const Metric& m, List<std::string_view>& out) {
  if (m.script != nullptr) {
    painless::numericFields(*m.script, out);
    return;
  }
  out.push_back(m.field);
  if (!m.weight_field.empty()) out.push_back(m.weight_field);
}

void pathsInto(const AggSet& set, List<std::string_view>& out) {
  // Every path a bucket's metric reads: a weighted average's weight and a script's fields
  // too, or the bucket would fetch documents without them.
  auto specFields = [&](const List<Metric>& specs) {
    for (const auto& m : specs) metricPaths(m, out);
  };
  for (const auto& a : set.aggs) {
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, TermsAgg> || std::is_same_v<T, HistAgg> ||
                        std::is_same_v<T, RangeAgg> || std::is_same_v<T, GeoDistAgg>) {
            out.push_back(p.field);
            specFields(p.sub_specs);
          } else if constexpr (std::is_same_v<T, Metric>) {
            metricPaths(p, out);
          } else if constexpr (std::is_same_v<T, GeoCentroidAgg> ||
                               std::is_same_v<T, AutoDateHistAgg>) {
            out.push_back(p.field);
          } else if constexpr (std::is_same_v<T, NestedAgg>) {
            // A nested aggregation adds its path.
            out.push_back(p.path);
          } else if constexpr (std::is_same_v<T, MultiTermsAgg>) {
            for (auto f : p.fields) out.push_back(f);
          } else if constexpr (std::is_same_v<T, CompositeAgg>) {
            for (const auto& s : p.sources) out.push_back(s.field);
            specFields(p.sub_specs);
          } else if constexpr (std::is_same_v<T, FilterAgg>) {
            if (p.sub) pathsInto(*p.sub, out);
          } else if constexpr (std::is_same_v<T, FiltersAgg>) {
            for (const auto& e : p.entries) {
              if (e.sub) pathsInto(*e.sub, out);
            }
          }
        },
        a.v);
  }
}

}  // namespace

// Lists every field path the set reads, in visiting order and without removing repeats.
List<std::string_view> AggSet::fieldPaths(Mr& mr) const {
  List<std::string_view> out(&mr);
  pathsInto(*this, out);
  return out;
}

// Every alternative of an aggregation has a `name`.
std::string_view aggName(const Agg& a) noexcept {
  return std::visit([](const auto& p) { return p.name; }, a.v);
}

}  // namespace kvl::search::aggs
