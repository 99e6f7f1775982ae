// Time zones and date formats of date buckets: a date histogram cuts days, weeks and months at
// the local midnights of its time zone, and its keys' texts are written in its format and zone.
// Zones come from the system's zone database through cctz; formats are search::datefmt's.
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
  auto f = datefmt::parse(mr, text);
  if (!f) throw Fail{Err::Refused, f.error()};
  return *f;
}

}  // namespace detail

std::expected<const DateFormat*, std::string_view> dateFormat(Mr& mr, std::string_view text) {
  return datefmt::parse(mr, text);
}

std::string_view dateText(Mr& mr, std::int64_t utc_ms, const DateFormat* f) {
  return datefmt::print(mr, utc_ms, f);
}

std::optional<std::int64_t> dateOfText(std::string_view text, const DateFormat* f) noexcept {
  auto t = datefmt::read(text, f);
  if (!t) return std::nullopt;
  return t->ms;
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
  if (z == nullptr) return datefmt::print(mr, utc_ms, f);
  const auto secs = floorDiv(utc_ms, 1000);
  const auto at = z->tz.lookup(
      std::chrono::time_point<std::chrono::system_clock, cctz::seconds>(cctz::seconds(secs)));
  const datefmt::ZoneView view{
      .offset_secs = static_cast<int>(zoneOffsetMs(*z, static_cast<double>(utc_ms)) / 1000),
      .id = z->name,
      .abbr = json::copyText(mr, at.abbr)};
  return datefmt::print(mr, utc_ms, f, &view);
}

}  // namespace detail

}  // namespace kvl::search::aggs
