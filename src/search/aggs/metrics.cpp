// Metric arithmetic: taking values, the exact percentile and rank interpolation, variance,
// and the rendered objects; plus the value helpers every aggregation file shares.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "index/docvalues.h"
#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs {

namespace detail {

namespace {
// The innermost live DocScope of this thread, or null; each scope keeps the one it replaced in
// outer_, so the scopes form a stack.
thread_local DocScope* innermost = nullptr;
}  // namespace

// Pushes this scope as the thread's innermost. Its memory starts in the inline first_ buffer.
// Scopes must end in the reverse order of their creation, because the destructor puts back
// whatever was innermost when this one began.
DocScope::DocScope(const index::mapping::FieldTable* table)
    : table_(table), mr_(first_, sizeof first_), outer_(innermost) {
  innermost = this;
}

DocScope::~DocScope() {
  innermost = outer_;
}

DocScope* DocScope::current() noexcept {
  return innermost;
}

// With a scope, the path is read through the scope's memory and field table, so a value gathered
// into a list lives as long as the scope. Without one, the buffer's upstream refuses every
// allocation, so a read that needs memory throws bad_alloc, and the path then counts as absent.
std::optional<json::Value> resolveField(const json::Value& doc, std::string_view path) {
  if (DocScope* scope = DocScope::current())
    return index::docvalues::readKeptPath(scope->mr(), scope->table(), doc, path);
  // Without a scope nothing may be gathered: a list would outlive its memory.
  std::pmr::monotonic_buffer_resource none(std::pmr::null_memory_resource());
  try {
    return index::docvalues::readPath(none, nullptr, doc, path);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// An array counts only if some element is not null. For example, [null, null] holds nothing, so
// the metric's missing value replaces it.
bool holdsValue(const json::Value& v) noexcept {
  if (const auto* a = v.asArray())
    return std::ranges::any_of(*a, [](const auto& e) { return !e.isNull(); });
  return !v.isNull();
}

// Ints and floats convert directly. A string must be a number in its whole length: "+1.5" gives
// 1.5, while "1.5x" and "" give nothing. Booleans, arrays and objects give nothing.
std::optional<double> numOf(const json::Value& v) noexcept {
  if (v.isInt()) return static_cast<double>(v.intValue());
  if (v.isFloat()) return v.floatValue();
  if (v.isString()) {
    auto t = v.textValue();
    if (t.empty()) return std::nullopt;
    const char* b = t.data();
    if (*b == '+') ++b;  // from_chars refuses a leading plus that strtod accepts
    double d = 0;
    auto [p, ec] = std::from_chars(b, t.data() + t.size(), d);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// The text is allocated in mr. A failed stringify is reported as bad_alloc.
std::string_view numText(Mr& mr, double v) {
  auto s = json::stringify(mr, json::float_(v));
  if (!s) throw std::bad_alloc();
  std::string_view t = *s;
  // Non-finite numbers come back quoted; a key wants the bare text.
  if (t.size() >= 2 && t.front() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

// Plain decimal for magnitudes in [1e-3, 1e7), otherwise mantissa, "E" and exponent; zero keeps
// its sign. The scientific form of to_chars gives the significant digits and the exponent, and the
// branches below place the point.
std::string doubleKeyText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (t.front() == '-') {
    out.push_back('-');
    t.remove_prefix(1);
  }
  // digits is the leading digit plus any fraction digits of the mantissa. For example,
  // "1.2345e+03" gives digits "12345".
  const std::size_t e = t.find('e');
  std::string digits(1, t.front());
  if (t.size() > 1 && t[1] == '.') digits.append(t.substr(2, e - 2));
  int exp = 0;
  // A leading '+' on the exponent is skipped because from_chars rejects it.
  std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
  const double a = std::fabs(d);
  if (a >= 1e-3 && a < 1e7) {
    const int point = exp + 1;  // digits before the decimal point
    // When point is zero or less, zeros fill the gap after "0.". For example, 0.005 is "5e-03":
    // exp -3, point -2, giving "0.005".
    if (point <= 0) {
      out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0').append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point))
          .append(".")
          .append(digits, static_cast<std::size_t>(point));
    }
  } else {
    // Scientific branch: 1e7 gives digits "1" and exp 7, so the text is "1.0E7". A single digit
    // always gets a "0" fraction.
    out.push_back(digits.front());
    out.push_back('.');
    out.append(digits.size() > 1 ? std::string_view(digits).substr(1) : std::string_view("0"));
    out.append("E").append(std::to_string(exp));
  }
  return out;
}

// NaN maps to 0, and anything at or beyond either int64 bound clamps to that bound. The upper test
// uses >= because the literal rounds to 2^63, which an int64 cannot hold.
std::int64_t saturateI64(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Counts above the int64 maximum render as that maximum instead of wrapping negative.
std::int64_t saturateU64ToI64(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

// Each output metric carries its spec's settings, but its state is fresh and allocated in mr.
void freshSubs(Mr& mr, const List<Metric>& specs, List<Metric>& out) {
  out.reserve(specs.size());
  for (const auto& s : specs) out.push_back(s.fresh(mr));
}

void feedSubs(Mr& mr, List<Metric>& subs, const json::Value& doc) {
  for (auto& m : subs) {
    m.accumulate(mr, doc);
  }
}

// Each distinct text is returned to the resource that backs the metric's set, with its own size
// and alignment 1, and then the set is emptied. Empty texts are skipped.
void releaseSubs(List<Metric>& subs) noexcept {
  for (auto& m : subs) {
    Mr& own = *m.uniq.get_allocator().resource();
    for (const std::string_view t : m.uniq) {
      if (!t.empty()) own.deallocate(const_cast<char*>(t.data()), t.size(), 1);
    }
    m.uniq.clear();
  }
  subs.clear();
}

}  // namespace detail

namespace {

bool isPercentile(MetricKind k) {
  return k == MetricKind::percentiles || k == MetricKind::percentile_ranks;
}

// A distinct text is kept where the metric keeps its state, which may be a pool that takes it
// back when the metric is dropped (releaseSubs); `text` itself may be a per-document scratch.
void insertUniq(Metric& m, std::string_view text) {
  // The contains check comes first, so a text is copied only the first time it is seen.
  if (m.uniq.contains(text)) return;
  m.uniq.insert(json::copyText(*m.uniq.get_allocator().resource(), text));
}

// One number from a script or a field element.
void takeNumber(Metric& m, double v) {
  // Percentile kinds keep every sample, because the exact interpolation needs them all. The other
  // kinds fold the value into running totals.
  if (isPercentile(m.kind)) {
    m.samples.push_back(v);
  } else {
    m.accumulateNum(v);
  }
}

json::Value orNull(bool empty, double v) {
  return empty ? json::null() : json::float_(v);
}

// Keyed percentile output: whole numbers get ".0" so 50 reads as 50.0.
std::string_view percentKey(Mr& mr, double p) {
  // A whole finite percent gains ".0": 50 becomes "50.0", while 99.9 and infinity keep their own
  // text. The suffixed text is copied into mr, so the returned view outlives the temporary string.
  auto t = detail::numText(mr, p);
  if (std::isfinite(p) && std::floor(p) == p) {
    std::pmr::string s(t, &mr);
    s.append(".0");
    return json::copyText(mr, s);
  }
  return t;
}

template <class F>
json::Value valuesOf(Mr& mr, std::span<const double> points, bool keyed, F&& at) {
  if (keyed) {
    json::Value o = json::obj(mr);
    for (double p : points) o.objectRef().set(percentKey(mr, p), at(p));
    return o;
  }
  json::Value a = json::arr(mr);
  for (double p : points) {
    json::Value e = json::obj(mr);
    e.objectRef().appendUnique("key", json::float_(p));
    e.objectRef().appendUnique("value", at(p));
    a.arrayRef().push_back(e);
  }
  return a;
}

void put(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().appendUnique(k, v);
}

}  // namespace

// Copies only the settings. Every accumulator (count, sums, extremes, weights, distinct texts,
// samples) starts as Metric(&mr) leaves it, in mr.
Metric Metric::fresh(Mr& mr) const {
  Metric m(&mr);
  m.name = name;
  m.field = field;
  m.script = script;
  m.percents = percents;
  m.rank_values = rank_values;
  m.weight_field = weight_field;
  m.sigma = sigma;
  m.missing = missing;
  m.kind = kind;
  m.keyed = keyed;
  return m;
}

// value_count only counts. A NaN value adds to sum but never moves min or max, since every
// comparison with NaN is false.
void Metric::accumulateNum(double v) noexcept {
  ++count;
  if (kind == MetricKind::value_count) return;
  sum += v;
  sum_sq += v * v;
  if (v < min) min = v;
  if (v > max) max = v;
}

// There are three paths. A script feeds every kind except weighted_avg. weighted_avg reads two
// fields. Every other kind reads one field, and its missing value stands in when the field holds
// nothing.
void Metric::accumulate(Mr& given, const json::Value& doc) {
  // A value's text is needed only while it is taken; what the metric keeps is copied.
  Mr& mr = detail::docMemory(given);
  // A document whose script gives no number is skipped. For cardinality, the number's text is the
  // distinct key.
  if (script != nullptr && kind != MetricKind::weighted_avg) {
    auto v = painless::evalNumeric(*script, doc);
    if (!v) return;
    if (kind == MetricKind::value_count) {
      ++count;
    } else if (kind == MetricKind::cardinality) {
      insertUniq(*this, detail::numText(mr, *v));
    } else {
      takeNumber(*this, *v);
    }
    return;
  }
  // Both value and weight must be present and numeric, or the document is skipped; a multi-valued
  // field is an array, which numOf does not read. For example, values 2 (weight 1) and 4 (weight
  // 3) give wsum 14 and wtotal 4, which renders as 3.5.
  if (kind == MetricKind::weighted_avg) {
    auto v = detail::resolveField(doc, field);
    auto w = detail::resolveField(doc, weight_field);
    if (!v || !w) return;
    auto vn = detail::numOf(*v);
    auto wn = detail::numOf(*w);
    if (!vn || !wn) return;
    wsum += *vn * *wn;
    wtotal += *wn;
    return;
  }
  auto v = detail::resolveField(doc, field);
  if (!v || !detail::holdsValue(*v)) {
    if (!missing) return;
    v = missing;
  }
  detail::forEachValue(*v, [&](const json::Value& e) {
    if (e.isNull()) return;
    if (kind == MetricKind::value_count) {
      ++count;
    } else if (kind == MetricKind::cardinality) {
      // Strings count by their raw text and other values by their JSON text, so a string and a
      // number that print the same count once.
      if (e.isString()) {
        insertUniq(*this, e.textValue());
      } else {
        auto t = json::stringify(mr, e);
        if (!t) throw std::bad_alloc();
        insertUniq(*this, *t);
      }
    } else if (auto n = detail::numOf(e)) {
      takeNumber(*this, *n);
    }
  });
}

// Expects s sorted ascending and free of NaN. The rank is p/100·(n−1), interpolated between its
// two neighbours. For example, with s = {10, 20, 30, 40} and p = 50, the rank is 1.5, so the
// result is 20 + 0.5·10 = 25.
std::optional<double> percentileOf(std::span<const double> s, double p) noexcept {
  const auto n = s.size();
  if (n == 0) return std::nullopt;
  double rank = p / 100.0 * static_cast<double>(n - 1);
  // Percents outside 0..100 (and NaN) are clamped so the rank never leaves the samples.
  if (!(rank >= 0)) rank = 0;
  if (rank > static_cast<double>(n - 1)) rank = static_cast<double>(n - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  // hi stays in range, so p = 100 reads the last sample alone.
  const auto hi = std::min(lo + 1, n - 1);
  return s[lo] + (rank - static_cast<double>(lo)) * (s[hi] - s[lo]);
}

// Expects s sorted and free of NaN. A value below every sample gives 0, and one above every sample
// gives 100. A sample value ranks at the middle of its ties; for s = {1, 2, 2, 4}, v = 2 gives (1
// + 2/2)/4 = 50%.
json::Value rankOf(std::span<const double> s, double v) noexcept {
  const auto n = s.size();
  if (n == 0) return json::null();
  if (v < s.front()) return json::float_(0.0);
  if (v > s.back()) return json::float_(100.0);
  auto countLess = [&](double x) {
    return static_cast<double>(std::lower_bound(s.begin(), s.end(), x) - s.begin());
  };
  auto countEq = [&](double x) {
    auto [a, b] = std::equal_range(s.begin(), s.end(), x);
    return static_cast<double>(b - a);
  };
  const double dn = static_cast<double>(n);
  const double less = countLess(v);
  const double eq = countEq(v);
  if (eq > 0) return json::float_((less + eq / 2) / dn * 100);
  // Here s[0] < v < s[n-1] and v is not a sample, so less is in 1..n-1 (NaN compares false
  // everywhere and would land here with less possibly 0 or n: answer null instead).
  const auto li = static_cast<std::size_t>(less);
  // A value between samples interpolates between its neighbours' ranks. For s = {1, 2, 2, 4} and v
  // = 3, lo is 2 at rank 0.5 and hi is 4 at rank 0.875, which gives 68.75.
  if (li == 0 || li >= n) return json::null();
  const double lo = s[li - 1];
  const double hi = s[li];
  const double r_lo = (countLess(lo) + countEq(lo) / 2) / dn;
  const double r_hi = (less + countEq(hi) / 2) / dn;
  return json::float_((r_lo + (v - lo) / (hi - lo) * (r_hi - r_lo)) * 100);
}

json::Value Metric::render(Mr& mr) {
  json::Value o = json::obj(mr);
  // empty follows count, which percentile kinds never raise, so only the count-based kinds render
  // null for no values.
  const bool empty = count == 0;
  const double avg = empty ? 0 : sum / static_cast<double>(count);
  switch (kind) {
    case MetricKind::avg:
      put(o, "value", orNull(empty, avg));
      break;
    case MetricKind::min:
      put(o, "value", orNull(empty, min));
      break;
    case MetricKind::max:
      put(o, "value", orNull(empty, max));
      break;
    case MetricKind::sum:
      put(o, "value", json::float_(sum));
      break;
    case MetricKind::value_count:
      put(o, "value", json::int_(detail::saturateU64ToI64(count)));
      break;
    case MetricKind::cardinality:
      put(o, "value", json::int_(static_cast<std::int64_t>(uniq.size())));
      break;
    case MetricKind::stats:
    case MetricKind::extended_stats: {
      put(o, "count", json::int_(detail::saturateU64ToI64(count)));
      put(o, "min", orNull(empty, min));
      put(o, "max", orNull(empty, max));
      put(o, "avg", orNull(empty, avg));
      put(o, "sum", json::float_(sum));
      if (kind == MetricKind::stats) break;
      const double n = static_cast<double>(count);
      // The population variance is sum_sq/n − mean². Rounding can push it slightly below zero, so
      // it is clamped. For example, the values 2, 4, 6 give (56 − 48)/3 ≈ 2.667, and a sampling
      // variance of 4.
      double var_pop = empty ? 0 : (sum_sq - sum * sum / n) / n;
      if (var_pop < 0) var_pop = 0;
      const double var_samp = count > 1 ? var_pop * n / (n - 1) : 0;
      const double sd_pop = std::sqrt(var_pop);
      const double sd_samp = std::sqrt(var_samp);
      put(o, "sum_of_squares", orNull(empty, sum_sq));
      put(o, "variance", orNull(empty, var_pop));
      put(o, "variance_population", orNull(empty, var_pop));
      put(o, "variance_sampling", orNull(empty, var_samp));
      put(o, "std_deviation", orNull(empty, sd_pop));
      put(o, "std_deviation_population", orNull(empty, sd_pop));
      put(o, "std_deviation_sampling", orNull(empty, sd_samp));
      // Each bound is avg ± sigma standard deviations. The unsuffixed pair uses the population
      // deviation.
      json::Value b = json::obj(mr);
      put(b, "upper", orNull(empty, avg + sigma * sd_pop));
      put(b, "lower", orNull(empty, avg - sigma * sd_pop));
      put(b, "upper_population", orNull(empty, avg + sigma * sd_pop));
      put(b, "lower_population", orNull(empty, avg - sigma * sd_pop));
      put(b, "upper_sampling", orNull(empty, avg + sigma * sd_samp));
      put(b, "lower_sampling", orNull(empty, avg - sigma * sd_samp));
      put(o, "std_deviation_bounds", b);
      break;
    }
    case MetricKind::weighted_avg:
      put(o, "value", wtotal == 0 ? json::null() : json::float_(wsum / wtotal));
      break;
    case MetricKind::percentiles:
    case MetricKind::percentile_ranks: {
      // NaN sorts after every number. A plain < would break the strict weak ordering that sort
      // requires.
      std::ranges::sort(samples, [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
      });
      // NaN samples have no place among the numbers; they are left out of the order so
      // interpolation and tie counting see numbers only.
      auto first_nan = std::ranges::find_if(samples, [](double d) { return std::isnan(d); });
      std::span<const double> s(samples.begin(), first_nan);
      if (kind == MetricKind::percentiles) {
        put(o, "values", valuesOf(mr, percents, keyed, [&](double p) {
              auto v = percentileOf(s, p);
              return v ? json::float_(*v) : json::null();
            }));
      } else {
        put(o, "values", valuesOf(mr, rank_values, keyed, [&](double v) { return rankOf(s, v); }));
      }
      break;
    }
  }
  return o;
}

// The states are summed, and the extremes combine. Distinct texts are taken by view without
// copying. Samples are appended unsorted, since render sorts them.
void Metric::absorb(const Metric& o) {
  count += o.count;
  sum += o.sum;
  sum_sq += o.sum_sq;
  if (o.min < min) min = o.min;
  if (o.max > max) max = o.max;
  wsum += o.wsum;
  wtotal += o.wtotal;
  // The distinct texts of both live as long as the request (merged sets are never dropped).
  for (const std::string_view t : o.uniq) uniq.insert(t);
  samples.insert(samples.end(), o.samples.begin(), o.samples.end());
}

// Only avg, min, max, sum, value_count and cardinality give a number. An empty avg, min or max
// gives none, and so does every other kind.
std::optional<double> Metric::scalarValue() const noexcept {
  switch (kind) {
    case MetricKind::avg:
      if (count == 0) return std::nullopt;
      return sum / static_cast<double>(count);
    case MetricKind::min:
      if (count == 0) return std::nullopt;
      return min;
    case MetricKind::max:
      if (count == 0) return std::nullopt;
      return max;
    case MetricKind::sum:
      return sum;
    case MetricKind::value_count:
      return static_cast<double>(count);
    case MetricKind::cardinality:
      return static_cast<double>(uniq.size());
    default:
      return std::nullopt;
  }
}

}  // namespace kvl::search::aggs
