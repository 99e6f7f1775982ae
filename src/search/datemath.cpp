#include "search/datemath.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "api/decimal.h"
#include "index/docvalues.h"

namespace kvl::search::datemath {

namespace {

namespace chr = std::chrono;

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kWeekMs = 7 * kDayMs;
// 1970-01-05, the first Monday after the epoch: weeks start on Mondays.
constexpr std::int64_t kMondayMs = 4 * kDayMs;
constexpr std::int64_t yearStartMs(int year) noexcept {
  return chr::sys_days{chr::year{year} / chr::January / chr::day{1}}.time_since_epoch().count() *
         kDayMs;
}
// The supported instants: every step of an expression stays within them.
constexpr std::int64_t kFirstMs = yearStartMs(kFirstYear);
constexpr std::int64_t kLastMs = yearStartMs(kLastYear + 1) - 1;
// The calendar library holds years within +-32767; a step may pass the supported years by a
// little on its way (rounding up goes to the next unit, then back by a millisecond).
constexpr std::int64_t kCalendarYears = 32'000;

constexpr bool supported(std::int64_t t) noexcept {
  return t >= kFirstMs && t <= kLastMs;
}

constexpr std::optional<std::int64_t> fixedMillis(char c) noexcept {
  switch (c) {
    case 's':
      return 1'000;
    case 'm':
      return 60'000;
    case 'h':
    case 'H':
      return 3'600'000;
    case 'd':
      return kDayMs;
    case 'w':
      return kWeekMs;
    default:
      return std::nullopt;
  }
}

constexpr bool isUnit(char c) noexcept {
  return c == 'M' || c == 'y' || fixedMillis(c).has_value();
}

constexpr bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

std::expected<std::int64_t, Fault> parseEpochMillis(std::string_view s) noexcept {
  const auto p = api::decimal::parse(s);
  if (!p) return std::unexpected(Fault::malformed);
  const auto n = api::decimal::to<std::int64_t>(*p);
  if (!n) return std::unexpected(Fault::out_of_range);
  return *n;
}

// The last multiple of `step` at or before `t` (toward negative infinity, also before 1970).
std::optional<std::int64_t> floorTo(std::int64_t t, std::int64_t step) noexcept {
  std::int64_t q = t / step;
  if (t % step != 0 && t < 0) {
    if (q == INT64_MIN / step) return std::nullopt;
    --q;
  }
  return q * step;  // |q * step| <= |t| + step: no overflow
}

struct Civil {
  chr::year_month_day date;
  chr::milliseconds time_of_day;
};

std::optional<Civil> civil(std::int64_t t) noexcept {
  if (!supported(t)) return std::nullopt;
  const chr::sys_time<chr::milliseconds> at{chr::milliseconds{t}};
  const chr::sys_days day = chr::floor<chr::days>(at);
  return Civil{chr::year_month_day{day}, at - day};
}

std::int64_t millisOf(const chr::year_month_day& d, chr::milliseconds time_of_day) noexcept {
  return (chr::sys_days{d}.time_since_epoch() + time_of_day).count();
}

// `t` moved by `n` calendar months, the day of month kept or, past the end of the shorter
// month, its last day (January 31 plus one month is the end of February).
std::optional<std::int64_t> addMonths(std::int64_t t, std::int64_t n) noexcept {
  auto c = civil(t);
  if (!c) return std::nullopt;
  std::int64_t months = static_cast<std::int64_t>(static_cast<int>(c->date.year())) * 12 +
                        static_cast<unsigned>(c->date.month()) - 1;
  if (__builtin_add_overflow(months, n, &months)) return std::nullopt;
  const std::int64_t year = months >= 0 ? months / 12 : (months - 11) / 12;
  if (year < -kCalendarYears || year > kCalendarYears) return std::nullopt;
  const chr::year y{static_cast<int>(year)};
  const chr::month m{static_cast<unsigned>(months - year * 12 + 1)};
  const chr::day last = chr::year_month_day_last{y, chr::month_day_last{m}}.day();
  return millisOf({y, m, std::min(c->date.day(), last)}, c->time_of_day);
}

// `t` moved by `n` of `unit`; nothing when the result leaves the representable range.
std::optional<std::int64_t> add(std::int64_t t, std::int64_t n, char unit) noexcept {
  if (unit == 'M' || unit == 'y') {
    if (unit == 'y' && __builtin_mul_overflow(n, 12, &n)) return std::nullopt;
    return addMonths(t, n);
  }
  std::int64_t delta = 0;
  if (__builtin_mul_overflow(n, *fixedMillis(unit), &delta) ||
      __builtin_add_overflow(t, delta, &t)) {
    return std::nullopt;
  }
  return t;
}

// The start of the `unit` that holds `t`: the first of the month or of January for months
// and years, Monday for weeks, the whole second, minute, hour or day otherwise.
std::optional<std::int64_t> roundDown(std::int64_t t, char unit) noexcept {
  if (unit == 'M' || unit == 'y') {
    auto c = civil(t);
    if (!c) return std::nullopt;
    const chr::month m = unit == 'M' ? c->date.month() : chr::January;
    return millisOf({c->date.year(), m, chr::day{1}}, chr::milliseconds{0});
  }
  if (unit == 'w') {
    std::int64_t shifted = 0;
    if (__builtin_sub_overflow(t, kMondayMs, &shifted)) return std::nullopt;
    auto weeks = floorTo(shifted, kWeekMs);
    if (!weeks) return std::nullopt;
    return *weeks + kMondayMs;  // back where it came from: cannot overflow
  }
  return floorTo(t, *fixedMillis(unit));
}

}  // namespace

std::int64_t nowMs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return ns / 1'000'000;
}

std::expected<std::int64_t, Fault> evaluate(std::string_view text, std::int64_t now_ms, Round round,
                                            const datefmt::Format* format) noexcept {
  const auto malformed = std::unexpected(Fault::malformed);
  const auto out_of_range = std::unexpected(Fault::out_of_range);
  std::int64_t anchor = 0;
  std::string_view ops;
  if (text.size() >= 3 && text.starts_with("now")) {
    anchor = now_ms;
    ops = text.substr(3);
  } else if (auto bar = text.find("||"); bar != std::string_view::npos) {
    // A date in the request's format, else in the forms every date takes.
    std::optional<std::int64_t> a;
    if (format != nullptr) {
      if (auto t = datefmt::read(text.substr(0, bar), format)) a = t->ms;
    }
    if (!a) a = index::docvalues::parseIso8601Millis(text.substr(0, bar));
    if (!a) return malformed;
    anchor = *a;
    ops = text.substr(bar + 2);
  } else {
    if (format != nullptr) {
      if (auto t = datefmt::read(text, format)) return t->ms;
    }
    if (auto a = index::docvalues::parseIso8601Millis(text)) return *a;
    return parseEpochMillis(text);
  }

  // The whole text is read before a step out of range is reported, so that a malformed
  // expression is told as such wherever its fault lies.
  bool in_range = true;
  std::size_t i = 0;
  while (i < ops.size()) {
    const char c = ops[i++];
    if (c == '+' || c == '-') {
      if (i >= ops.size()) return malformed;
      std::int64_t n = 0;
      bool fits = true;
      std::size_t start = i;
      while (i < ops.size() && isDigit(ops[i])) {
        fits = fits && !__builtin_mul_overflow(n, 10, &n) &&
               !__builtin_add_overflow(n, ops[i] - '0', &n);
        ++i;
      }
      if (i == start) n = 1;
      if (i >= ops.size() || !isUnit(ops[i])) return malformed;
      const char unit = ops[i++];
      if (!in_range) continue;
      auto moved = fits ? add(anchor, c == '-' ? -n : n, unit) : std::nullopt;
      in_range = moved && supported(*moved);
      if (in_range) anchor = *moved;
    } else if (c == '/') {
      if (i >= ops.size() || !isUnit(ops[i])) return malformed;
      const char unit = ops[i++];
      if (!in_range) continue;
      auto rounded = roundDown(anchor, unit);
      if (rounded && round == Round::up) {
        // The last millisecond of the unit: one unit on, less one.
        rounded = add(*rounded, 1, unit);
        if (rounded) --*rounded;
      }
      in_range = rounded && supported(*rounded);
      if (in_range) anchor = *rounded;
    } else {
      return malformed;
    }
  }
  if (!in_range) return out_of_range;
  return anchor;
}

std::optional<std::int64_t> parse(std::string_view text, std::int64_t now_ms, Round round,
                                  const datefmt::Format* format) noexcept {
  auto r = evaluate(text, now_ms, round, format);
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace kvl::search::datemath
