// Time zones and date formats of date buckets: a date histogram cuts days, weeks and months at
// the local midnights of its time zone, and its keys' texts are written in its format and zone.
// Zones come from the system's zone database through cctz; formats are the pattern letters
// clients write (yyyy-MM-dd'T'HH:mm:ss.SSSXXX) and the names of the common ones.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "api/decimal.h"
#include "index/docvalues.h"
#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs {

struct DateZone {
  cctz::time_zone tz;
  std::string_view name;
};

struct DateFormat {
  // One piece of a pattern: a run of one pattern letter, or literal text.
  struct Piece {
    char letter = 0;  // 0: literal
    int count = 0;
    std::string_view text{};
  };
  enum class Kind : std::uint8_t { pattern, epoch_millis, epoch_second };
  Kind kind = Kind::pattern;
  std::span<const Piece> pieces{};
};

namespace detail {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Local times are taken within this many milliseconds of the epoch (about 270,000 years), the
// range where the zone database's arithmetic is exact.
constexpr double kZoneRangeMs = 8.64e15;

[[noreturn]] void refuse(Mr& mr, Err e, std::string_view why) {
  throw Fail{e, json::copyText(mr, why)};
}

// "+01:00", "-0530", "+01", "UTC+2": an offset from UTC in seconds.
std::optional<int> offsetSeconds(std::string_view s) noexcept {
  for (std::string_view prefix : {"UTC", "GMT"})
    if (s.starts_with(prefix) && s.size() > prefix.size()) s.remove_prefix(prefix.size());
  if (s.size() < 2 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  std::string digits;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ':' && i == 2 && s.size() == 5) continue;
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    digits.push_back(s[i]);
  }
  int h = 0, m = 0;
  if (digits.size() == 1 || digits.size() == 2) {
    h = std::stoi(digits);
  } else if (digits.size() == 4) {
    h = std::stoi(digits.substr(0, 2));
    m = std::stoi(digits.substr(2));
  } else {
    return std::nullopt;
  }
  if (h > 18 || m > 59) return std::nullopt;
  return sign * (h * 3600 + m * 60);
}

// The names of UTC, in any case ("utc" is as common as "UTC").
bool utcName(std::string_view name) noexcept {
  static constexpr std::string_view kUtc[] = {
      "utc", "z", "gmt", "uct", "zulu", "etc/utc", "etc/gmt", "etc/uct", "etc/zulu", "universal"};
  return std::ranges::any_of(kUtc, [&](std::string_view u) {
    return std::ranges::equal(name, u, [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
    });
  });
}

const DateFormat::Piece kIsoPieces[] = {
    {'y', 4},    {0, 0, "-"}, {'M', 2},    {0, 0, "-"}, {'d', 2},    {0, 0, "T"}, {'H', 2},
    {0, 0, ":"}, {'m', 2},    {0, 0, ":"}, {'s', 2},    {0, 0, "."}, {'S', 3},    {'X', 3}};

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
constexpr std::string_view kDays[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};

// The names of the common formats, as the patterns they stand for.
std::optional<std::string_view> namedPattern(std::string_view name) noexcept {
  struct Named {
    std::string_view name, pattern;
  };
  static constexpr Named kNamed[] = {
      {"date_optional_time", "yyyy-MM-dd'T'HH:mm:ss.SSSXXX"},
      {"strict_date_optional_time_nanos", "yyyy-MM-dd'T'HH:mm:ss.SSSSSSSSSXXX"},
      {"date_time", "yyyy-MM-dd'T'HH:mm:ss.SSSXXX"},
      {"date_time_no_millis", "yyyy-MM-dd'T'HH:mm:ssXXX"},
      {"date", "yyyy-MM-dd"},
      {"year_month_day", "yyyy-MM-dd"},
      {"year_month", "yyyy-MM"},
      {"year", "yyyy"},
      {"date_hour", "yyyy-MM-dd'T'HH"},
      {"date_hour_minute", "yyyy-MM-dd'T'HH:mm"},
      {"date_hour_minute_second", "yyyy-MM-dd'T'HH:mm:ss"},
      {"date_hour_minute_second_millis", "yyyy-MM-dd'T'HH:mm:ss.SSS"},
      {"date_hour_minute_second_fraction", "yyyy-MM-dd'T'HH:mm:ss.SSS"},
      {"hour", "HH"},
      {"hour_minute", "HH:mm"},
      {"hour_minute_second", "HH:mm:ss"},
      {"hour_minute_second_millis", "HH:mm:ss.SSS"},
      {"basic_date", "yyyyMMdd"},
      {"basic_date_time", "yyyyMMdd'T'HHmmss.SSSZ"},
      {"basic_date_time_no_millis", "yyyyMMdd'T'HHmmssZ"},
  };
  if (name.starts_with("strict_")) name.remove_prefix(7);
  for (const Named& n : kNamed)
    if (n.name == name) return n.pattern;
  return std::nullopt;
}

constexpr std::string_view kLetters = "yuMLdDHkhKmsSaEZXxzV";

std::span<const DateFormat::Piece> parsePattern(Mr& mr, std::string_view format,
                                                std::string_view p) {
  List<DateFormat::Piece> out(&mr);
  auto bad = [&](std::string_view why) {
    refuse(mr, Err::Refused, fmt::format("Invalid format [{}]: {}", format, why));
  };
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\'') {
      // Quoted text; '' is a quote.
      std::pmr::string lit(&mr);
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '\'') {
        out.push_back({0, 0, "'"});
        i = j + 1;
        continue;
      }
      for (;; ++j) {
        if (j >= p.size()) bad("an unclosed quote");
        if (p[j] == '\'') {
          if (j + 1 < p.size() && p[j + 1] == '\'') {
            lit.push_back('\'');
            ++j;
            continue;
          }
          break;
        }
        lit.push_back(p[j]);
      }
      out.push_back({0, 0, json::copyText(mr, lit)});
      i = j + 1;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      if (kLetters.find(c) == std::string_view::npos)
        bad(fmt::format("unknown pattern letter [{}]", c));
      std::size_t j = i;
      while (j < p.size() && p[j] == c) ++j;
      const int n = static_cast<int>(j - i);
      if ((c == 'X' || c == 'x') && n > 3) bad("too many offset letters");
      if (c == 'V' && n != 2) bad("a zone id is written VV");
      out.push_back({c, n, {}});
      i = j;
    } else {
      std::size_t j = i;
      while (j < p.size() && p[j] != '\'' &&
             !((p[j] >= 'a' && p[j] <= 'z') || (p[j] >= 'A' && p[j] <= 'Z')))
        ++j;
      out.push_back({0, 0, p.substr(i, j - i)});
      i = j;
    }
  }
  std::pmr::polymorphic_allocator<DateFormat::Piece> alloc(&mr);
  auto* pieces = alloc.allocate(out.size());
  std::ranges::copy(out, pieces);
  return {pieces, out.size()};
}

void pad(std::pmr::string& s, std::int64_t v, int width) {
  if (v < 0) {
    s.push_back('-');
    v = -v;
  }
  fmt::format_to(std::back_inserter(s), "{:0{}}", v, width);
}

void offsetText(std::pmr::string& s, int secs, char letter, int count) {
  if (secs == 0 && (letter == 'X' || (letter == 'Z' && count == 5))) {
    s.push_back('Z');
    return;
  }
  s.push_back(secs < 0 ? '-' : '+');
  const int a = std::abs(secs);
  const int h = a / 3600, m = a / 60 % 60;
  fmt::format_to(std::back_inserter(s), "{:02}", h);
  if ((letter == 'X' || letter == 'x') && count == 1) {
    if (m != 0) fmt::format_to(std::back_inserter(s), "{:02}", m);
    return;
  }
  const bool colon =
      ((letter == 'X' || letter == 'x') && count == 3) || (letter == 'Z' && count >= 4);
  if (colon) s.push_back(':');
  fmt::format_to(std::back_inserter(s), "{:02}", m);
}

}  // namespace

const DateZone* parseZone(Mr& mr, std::string_view name) {
  cctz::time_zone tz;
  if (auto secs = offsetSeconds(name)) {
    if (*secs == 0) return nullptr;
    tz = cctz::fixed_time_zone(cctz::seconds(*secs));
  } else if (utcName(name)) {
    return nullptr;
  } else if (name.empty() || name.size() > 64 || !cctz::load_time_zone(std::string(name), &tz)) {
    refuse(mr, Err::Refused, fmt::format("Unknown time zone [{}]", name));
  }
  std::pmr::polymorphic_allocator<DateZone> alloc(&mr);
  return alloc.new_object<DateZone>(DateZone{.tz = tz, .name = json::copyText(mr, name)});
}

const DateFormat* parseDateFormat(Mr& mr, std::string_view text) {
  // Alternatives are for reading dates; keys are written in the first.
  const std::string_view first = text.substr(0, text.find("||"));
  DateFormat f;
  if (first == "epoch_millis") {
    f.kind = DateFormat::Kind::epoch_millis;
  } else if (first == "epoch_second") {
    f.kind = DateFormat::Kind::epoch_second;
  } else if (first == "strict_date_optional_time" || first == "date_optional_time" ||
             first == "strict_date_time" || first == "date_time") {
    return nullptr;  // the default text
  } else if (auto named = namedPattern(first)) {
    f.pieces = parsePattern(mr, text, *named);
  } else {
    f.pieces = parsePattern(mr, text, first);
  }
  std::pmr::polymorphic_allocator<DateFormat> alloc(&mr);
  return alloc.new_object<DateFormat>(f);
}

}  // namespace detail

std::expected<const DateFormat*, std::string_view> dateFormat(Mr& mr, std::string_view text) {
  try {
    return detail::parseDateFormat(mr, text);
  } catch (const detail::Fail& f) {
    return std::unexpected(f.why);
  }
}

std::string_view dateText(Mr& mr, std::int64_t utc_ms, const DateFormat* f) {
  return detail::formatDate(mr, utc_ms, f, nullptr);
}

std::optional<std::int64_t> dateOfText(std::string_view text, const DateFormat* f) noexcept {
  if (f != nullptr && f->kind != DateFormat::Kind::pattern) {
    const bool seconds = f->kind == DateFormat::Kind::epoch_second;
    const std::size_t dot = text.find('.');
    if (!seconds && dot != std::string_view::npos) return std::nullopt;
    const auto whole = api::decimal::parseI64(text.substr(0, dot));
    if (!whole) return std::nullopt;
    if (!seconds) return *whole;
    std::int64_t ms = 0;
    if (dot != std::string_view::npos) {
      const std::string_view frac = text.substr(dot + 1);
      if (frac.empty() || frac.size() > 3 ||
          !std::ranges::all_of(frac, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
      for (std::size_t i = 0; i < 3; ++i) ms = ms * 10 + (i < frac.size() ? frac[i] - '0' : 0);
      if (text.starts_with('-')) ms = -ms;
    }
    std::int64_t out = 0;
    if (__builtin_mul_overflow(*whole, std::int64_t{1000}, &out) ||
        __builtin_add_overflow(out, ms, &out))
      return std::nullopt;
    return out;
  }
  return index::docvalues::parseIso8601Millis(text);
}

namespace detail {

std::int64_t zoneOffsetMs(const DateZone& z, double utc_ms) noexcept {
  const double t = std::clamp(utc_ms, -kZoneRangeMs, kZoneRangeMs);
  const auto secs = static_cast<std::int64_t>(std::floor(t / 1000));
  const auto tp =
      std::chrono::time_point<std::chrono::system_clock, cctz::seconds>(cctz::seconds(secs));
  return static_cast<std::int64_t>(z.tz.lookup(tp).offset) * 1000;
}

double zoneUtcOf(const DateZone& z, double local_ms) noexcept {
  const double t = std::clamp(local_ms, -kZoneRangeMs, kZoneRangeMs);
  const auto secs = static_cast<std::int64_t>(std::floor(t / 1000));
  const double frac = t - static_cast<double>(secs) * 1000;
  const cctz::civil_second cs = cctz::civil_second(1970, 1, 1, 0, 0, 0) + secs;
  const cctz::time_zone::civil_lookup cl = z.tz.lookup(cs);
  // A local time skipped by a change of offset starts at the change; one that repeats is
  // taken at its first occurrence.
  const auto tp = cl.kind == cctz::time_zone::civil_lookup::SKIPPED ? cl.trans : cl.pre;
  return static_cast<double>(tp.time_since_epoch().count()) * 1000 + frac;
}

std::string_view formatDate(Mr& mr, std::int64_t utc_ms, const DateFormat* f, const DateZone* z) {
  if (f != nullptr && f->kind == DateFormat::Kind::epoch_millis)
    return json::copyText(mr, fmt::format("{}", utc_ms));
  if (f != nullptr && f->kind == DateFormat::Kind::epoch_second) {
    const std::int64_t s = floorDiv(utc_ms, 1000);
    const std::int64_t ms = utc_ms - s * 1000;
    return json::copyText(mr, ms == 0 ? fmt::format("{}", s) : fmt::format("{}.{:03}", s, ms));
  }
  if (f == nullptr && z == nullptr) return millisToIso(mr, utc_ms);
  const std::span<const DateFormat::Piece> pieces =
      f != nullptr ? f->pieces : std::span<const DateFormat::Piece>(kIsoPieces);
  const int off_secs =
      z != nullptr ? static_cast<int>(zoneOffsetMs(*z, static_cast<double>(utc_ms)) / 1000) : 0;
  std::int64_t local = utc_ms;
  if (__builtin_add_overflow(utc_ms, static_cast<std::int64_t>(off_secs) * 1000, &local))
    local = utc_ms;
  const std::int64_t days = floorDiv(local, kDayMs);
  const std::int64_t ms_of_day = local - days * kDayMs;
  const index::docvalues::CivilDate date = civilFromDays(days);
  const std::int64_t hour = ms_of_day / 3600000, minute = ms_of_day / 60000 % 60,
                     second = ms_of_day / 1000 % 60, millis = ms_of_day % 1000;
  std::pmr::string s(&mr);
  for (const DateFormat::Piece& p : pieces) {
    switch (p.letter) {
      case 0:
        s.append(p.text);
        break;
      case 'y':
      case 'u':
        if (p.count == 2) {
          pad(s, ((date.year % 100) + 100) % 100, 2);
        } else {
          pad(s, date.year, p.count);
        }
        break;
      case 'M':
      case 'L':
        if (p.count >= 4) {
          s.append(kMonths[date.month - 1]);
        } else if (p.count == 3) {
          s.append(kMonths[date.month - 1].substr(0, 3));
        } else {
          pad(s, date.month, p.count);
        }
        break;
      case 'd':
        pad(s, date.day, p.count);
        break;
      case 'D':
        pad(s,
            days - index::docvalues::daysFromCivil({.year = date.year, .month = 1, .day = 1}) + 1,
            p.count);
        break;
      case 'H':
        pad(s, hour, p.count);
        break;
      case 'k':
        pad(s, hour == 0 ? 24 : hour, p.count);
        break;
      case 'h':
        pad(s, hour % 12 == 0 ? 12 : hour % 12, p.count);
        break;
      case 'K':
        pad(s, hour % 12, p.count);
        break;
      case 'm':
        pad(s, minute, p.count);
        break;
      case 's':
        pad(s, second, p.count);
        break;
      case 'S': {
        const std::string digits = fmt::format("{:03}", millis);
        for (int i = 0; i < p.count; ++i)
          s.push_back(i < 3 ? digits[static_cast<std::size_t>(i)] : '0');
        break;
      }
      case 'a':
        s.append(hour < 12 ? "AM" : "PM");
        break;
      case 'E': {
        // 1970-01-01 was a Thursday.
        const auto wd = static_cast<std::size_t>(((days % 7) + 7 + 3) % 7);
        s.append(p.count >= 4 ? kDays[wd] : kDays[wd].substr(0, 3));
        break;
      }
      case 'Z':
      case 'X':
      case 'x':
        offsetText(s, off_secs, p.letter, p.count);
        break;
      case 'z':
        if (z == nullptr) {
          s.append("UTC");
        } else {
          const auto secs = floorDiv(utc_ms, 1000);
          s.append(z->tz
                       .lookup(std::chrono::time_point<std::chrono::system_clock, cctz::seconds>(
                           cctz::seconds(secs)))
                       .abbr);
        }
        break;
      case 'V':
        s.append(z != nullptr ? z->name : std::string_view("UTC"));
        break;
      default:
        break;
    }
  }
  return json::copyText(mr, s);
}

}  // namespace detail

}  // namespace kvl::search::aggs
