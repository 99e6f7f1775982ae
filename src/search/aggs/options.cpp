// The options of the bucket kinds beside their field and interval: which keys a body may hold,
// the bucket order, minimum document counts, bounds of histograms and the value of documents
// without one. Every option a request gives is either honoured or refused: a key that is read
// by nobody would answer something else than what was asked.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "api/decimal.h"
#include "search/aggs.h"
#include "search/aggs/internal.h"
#include "search/datemath.h"

namespace kvl::search::aggs::detail {

namespace {

// The message is copied into mr, so the view inside Fail stays valid after the formatted string is
// gone.
[[noreturn]] void refuse(Mr& mr, Err e, std::string_view why) {
  throw Fail{e, json::copyText(mr, why)};
}

// The text of a value as a request shows it, for messages.
std::string shownValue(Mr& mr, const json::Value& v) {
  // Gives an empty text when the value cannot be shown.
  auto t = json::valueToString(mr, v);
  return t ? std::string(*t) : std::string();
}

bool lowerEquals(std::string_view a, std::string_view b) noexcept {
  // ASCII-only case folding. ranges::equal also requires equal lengths, so "DESC" matches "desc"
  // but "des" does not.
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return low(x) == low(y);
  });
}

// One "key": "asc" | "desc" member of an order object.
OrderStep orderStep(Mr& mr, std::string_view key, const json::Value& dir) {
  OrderStep s;
  const auto d = json::asStr(dir);
  // The direction must be a string equal to asc or desc, in any letter case.
  if (!d || !(lowerEquals(*d, "asc") || lowerEquals(*d, "desc")))
    refuse(mr, Err::BadAgg,
           fmt::format("Unknown order direction [{}] for [{}]: use [asc] or [desc]",
                       shownValue(mr, dir), key));
  s.desc = lowerEquals(*d, "desc");
  if (key == "_key" || key == "_term") {
    s.by = OrderStep::By::key;
  } else if (key == "_count") {
    s.by = OrderStep::By::count;
  } else {
    // Any other key is a metric path, split at its first dot: "stats.avg" gives metric "stats" and
    // member "avg".
    s.by = OrderStep::By::metric;
    const std::size_t dot = key.find('.');
    s.metric = key.substr(0, dot);
    if (dot != std::string_view::npos) s.member = key.substr(dot + 1);
    // "metric[member]" names a member the way percentiles paths are often written.
    if (const std::size_t br = s.metric.find('[');
        dot == std::string_view::npos && br != std::string_view::npos && key.back() == ']') {
      s.member = key.substr(br + 1, key.size() - br - 2);
      s.metric = key.substr(0, br);
    }
  }
  return s;
}

}  // namespace

std::span<const OrderStep> parseOrder(Mr& mr, const json::Value& v) {
  List<OrderStep> steps(&mr);
  // Each member of an order object becomes one step, in member order.
  auto fromObject = [&](const json::Value& o) {
    if (!o.isObject() || o.objectRef().empty())
      refuse(mr, Err::BadAgg, "[order] must be an object such as {\"_count\": \"desc\"}");
    for (const json::Member& m : o.objectRef()) steps.push_back(orderStep(mr, m.key, m.value));
  };
  if (const json::Array* a = v.asArray()) {
    if (a->empty()) refuse(mr, Err::BadAgg, "[order] must not be empty");
    for (const json::Value& e : *a) fromObject(e);
  } else {
    fromObject(v);
  }
  // A step after an order by key never decides: keys are unique.
  const auto key_at = std::ranges::find(steps, OrderStep::By::key, &OrderStep::by);
  // For example, [{"_count": "desc"}, {"_key": "asc"}, {"m": "asc"}] keeps only the first two
  // steps.
  if (key_at != steps.end()) steps.erase(key_at + 1, steps.end());
  std::pmr::polymorphic_allocator<OrderStep> alloc(&mr);
  // steps is destroyed on return, so the span points at a copy in mr that outlives it.
  OrderStep* out = alloc.allocate(steps.size());
  std::ranges::copy(steps, out);
  return {out, steps.size()};
}

// Each metric step must name a sub-metric; the first sub with that name is checked. A single-value
// metric takes no member, and a multi-value metric needs one.
void checkOrder(Mr& mr, std::span<const OrderStep> order, const List<Metric>& subs) {
  for (const OrderStep& s : order) {
    if (s.by != OrderStep::By::metric) continue;
    const auto m = std::ranges::find(subs, s.metric, &Metric::name);
    if (m == subs.end())
      refuse(mr, Err::Refused,
             fmt::format("Invalid aggregation order path [{}]: no metric sub-aggregation of "
                         "that name orders the buckets (use [_key], [_count] or the name of a "
                         "metric sub-aggregation)",
                         s.member.empty() ? std::string(s.metric)
                                          : fmt::format("{}.{}", s.metric, s.member)));
    const bool single = metricRow(m->kind).single_value;
    if (single && !s.member.empty())
      refuse(mr, Err::Refused,
             fmt::format("Invalid aggregation order path [{}.{}]: [{}] is a single-value metric",
                         s.metric, s.member, s.metric));
    if (!single && s.member.empty())
      refuse(mr, Err::Refused,
             fmt::format("Invalid aggregation order path [{}]: [{}] has several values; name "
                         "one, as in [{}.avg] or [{}.99]",
                         s.metric, s.metric, s.metric, s.metric));
  }
}

void checkKeys(Mr& mr, const json::Value& spec, std::string_view type,
               std::span<const std::string_view> known) {
  const json::Object* o = spec.asObject();
  // A spec that is not an object passes unchecked. Otherwise the first key not in known is
  // refused.
  if (o == nullptr) return;
  for (const json::Member& m : *o)
    if (std::ranges::find(known, m.key) == known.end())
      refuse(mr, Err::BadAgg, fmt::format("[{}] unknown field [{}]", type, m.key));
}

void unsupportedOption(Mr& mr, std::string_view type, std::string_view option) {
  refuse(mr, Err::Unsupported, fmt::format("[{}] option [{}]", type, option));
}

std::optional<std::uint64_t> minDocCount(Mr& mr, const json::Value& spec) {
  const auto v = json::get(spec, "min_doc_count");
  if (!v) return std::nullopt;
  // The value must read as an int64 and be non-negative, which keeps the unsigned cast exact.
  const auto n = json::asI64(*v);
  if (!n || *n < 0)
    refuse(mr, Err::BadAgg,
           fmt::format("[min_doc_count] must be a non-negative integer, got [{}]",
                       shownValue(mr, *v)));
  return static_cast<std::uint64_t>(*n);
}

namespace {

// Whether a date text names its instant without an offset ("2024-01-15", "2024-01-15T10:00",
// "2024-01-15||+1d"): a wall time, read on the clock of the histogram's zone.
bool wallTime(std::string_view text) noexcept {
  // Anything after "||" is date math and is ignored here. The text must be at least ten characters
  // with '-' at index 4, so epoch digits are never wall times. An offset sign or Z after the first
  // ten characters marks a zoned instant.
  text = text.substr(0, text.find("||"));
  if (text.size() < 10 || text[4] != '-') return false;
  const std::string_view rest = text.substr(10);
  return rest.find_first_of("Zz+-") == std::string_view::npos;
}

}  // namespace

// Ints are taken as epoch milliseconds, and floats only when finite. Texts are parsed rounding
// down. With a zone, only wall times move onto that zone's clock.
std::optional<double> dateMs(const json::Value& v, std::int64_t now_ms, const DateZone* zone,
                             const DateFormat* format) noexcept {
  if (v.isInt()) return static_cast<double>(v.intValue());
  if (v.isFloat())
    return std::isfinite(v.floatValue()) ? std::optional(v.floatValue()) : std::nullopt;
  if (v.isString()) {
    const std::string_view text = v.textValue();
    if (auto ms = datemath::parse(text, now_ms, datemath::Round::down, format)) {
      const auto d = static_cast<double>(*ms);
      if (zone == nullptr) return d;
      bool wall = false;
      if (format == nullptr) {
        wall = wallTime(text);
      } else if (!text.starts_with("now")) {
        const std::string_view date = text.substr(0, text.find("||"));
        const auto t = datefmt::read(date, format);
        wall = t ? !t->zoned : wallTime(date);
      }
      return wall ? zoneUtcOf(*zone, d) : d;
    }
  }
  return std::nullopt;
}

std::optional<HistAgg::Bounds> parseBounds(Mr& mr, const json::Value& spec, std::string_view key,
                                           bool dates, const DateZone* zone,
                                           const DateFormat* format) {
  const auto v = json::get(spec, key);
  if (!v) return std::nullopt;
  if (!v->isObject())
    refuse(mr, Err::BadAgg, fmt::format("[{}] must be an object with [min] and [max]", key));
  static constexpr std::string_view kSides[] = {"min", "max"};
  checkKeys(mr, *v, key, kSides);
  // now is read once, so "now" math in min and max refers to the same instant.
  const std::int64_t now = dates ? datemath::nowMs() : 0;
  HistAgg::Bounds b;
  for (const std::string_view side : kSides) {
    const auto s = json::get(*v, side);
    // A side that is absent or null stays unbounded.
    if (!s || s->isNull()) continue;
    std::optional<double> d;
    if (dates) {
      d = dateMs(*s, now, zone, format);
    } else {
      d = numOf(*s);
    }
    if (!d || !std::isfinite(*d))
      refuse(mr, Err::BadAgg,
             fmt::format("[{}.{}] must be {}, got [{}]", key, side,
                         dates ? "a date or epoch milliseconds" : "a number", shownValue(mr, *s)));
    (side == "min" ? b.min : b.max) = *d;
  }
  // Two bounds must satisfy min ≤ max; equal bounds are accepted.
  if (b.min && b.max && *b.min > *b.max)
    refuse(mr, Err::Refused,
           fmt::format("[{0}.min][{1}] cannot be greater than [{0}.max][{2}]", key,
                       numText(mr, *b.min), numText(mr, *b.max)));
  return b;
}

double dateOffsetMs(Mr& mr, const json::Value& v) {
  // A finite number is taken as milliseconds as it stands.
  if (const auto d = json::asF64(v); d && std::isfinite(*d)) return *d;
  auto bad = [&]() -> double {
    refuse(mr, Err::BadAgg,
           fmt::format("[offset] must be a time value such as [+6h] or [-1d], got [{}]",
                       shownValue(mr, v)));
  };
  const auto t = json::asStr(v);
  if (!t || t->empty()) return bad();
  std::string_view text = *t;
  bool neg = false;
  if (text.front() == '+' || text.front() == '-') {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  // A fixed length only: the calendar units have none.
  struct Unit {
    std::string_view suffix;
    double ms;
  };
  // Only fixed-length units are listed, so calendar units such as months are refused. Matching is
  // case-sensitive. For example, "-6h" gives -21600000 and "90m" gives 5400000.
  static constexpr Unit kUnits[] = {{"ms", 1},      {"s", 1000},     {"m", 60000},
                                    {"h", 3600000}, {"d", 86400000}, {"w", 604800000}};
  for (const Unit& u : kUnits) {
    if (!text.ends_with(u.suffix)) continue;
    const std::string_view digits = text.substr(0, text.size() - u.suffix.size());
    // "ms" also ends in "s": the digits decide which one the text is.
    if (digits.empty() || digits.back() < '0' || digits.back() > '9') continue;
    const auto n = api::decimal::parseAs<std::int64_t>(digits);
    // Digits that do not parse as a non-negative int64 refuse the offset instead of trying the
    // remaining units.
    if (!n || *n < 0) return bad();
    const double ms = static_cast<double>(*n) * u.ms;
    return neg ? -ms : ms;
  }
  return bad();
}

}  // namespace kvl::search::aggs::detail
