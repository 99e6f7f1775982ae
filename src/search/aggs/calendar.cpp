// Calendar buckets of date histograms: months, quarters and years start on the first day of
// their unit (UTC), so they are counted in calendar months since January 1970 rather than in
// milliseconds. The arithmetic is on 64-bit day and month counts, valid for every instant a
// double of milliseconds can hold.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "index/docvalues.h"
#include "search/aggs.h"
#include "search/aggs/internal.h"

namespace kvl::search::aggs {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Months since January 1970 of the day `days` since 1970-01-01.
std::int64_t monthsOfDay(std::int64_t days) noexcept {
  const index::docvalues::CivilDate d = detail::civilFromDays(days);
  return (d.year - 1970) * 12 + d.month - 1;
}

// Past this many months from 1970 (about 83 billion years) no instant of 64-bit milliseconds
// lies; starts beyond it are saturated.
constexpr std::int64_t kMaxMonths = 1'000'000'000'000;

}  // namespace

std::int64_t calendarIndex(double ms, int months) noexcept {
  const std::int64_t t = detail::saturateI64(std::floor(ms));
  return detail::floorDiv(monthsOfDay(detail::floorDiv(t, kDayMs)), months);
}

double calendarStart(std::int64_t index, int months) noexcept {
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  std::int64_t total = 0;
  if (__builtin_mul_overflow(index, months, &total)) return index < 0 ? -kMax : kMax;
  if (total > kMaxMonths) return kMax;
  if (total < -kMaxMonths) return -kMax;
  const std::int64_t year = 1970 + detail::floorDiv(total, 12);
  const auto month = static_cast<unsigned>(total - detail::floorDiv(total, 12) * 12 + 1);
  const std::int64_t days =
      index::docvalues::daysFromCivil({.year = year, .month = month, .day = 1});
  return std::clamp(static_cast<double>(days) * static_cast<double>(kDayMs), -kMax, kMax);
}

// Dates are bucketed on the clock of the histogram's zone: the local time of an instant is
// what days, weeks and months divide, and a bucket's bound is the instant of its local start.
std::int64_t HistAgg::indexOf(double v) const noexcept {
  if (zone != nullptr) v += static_cast<double>(detail::zoneOffsetMs(*zone, v));
  if (months != 0) return calendarIndex(v - offset, months);
  return detail::saturateI64(std::floor((v - offset) / interval));
}

std::int64_t HistAgg::indexOfKey(double key) const noexcept {
  if (zone != nullptr) key += static_cast<double>(detail::zoneOffsetMs(*zone, key));
  if (months != 0) return calendarIndex(key - offset, months);
  // A key reads back as the bound it was written from, up to the rounding of its text.
  return detail::saturateI64(std::round((key - offset) / interval));
}

double HistAgg::lowerBound(std::int64_t index) const noexcept {
  const double local = months != 0 ? calendarStart(index, months) + offset
                                   : static_cast<double>(index) * interval + offset;
  return zone != nullptr ? detail::zoneUtcOf(*zone, local) : local;
}

double CompositeAgg::Source::bucketKey(double v) const noexcept {
  if (std::isnan(v)) return v;
  // As a date histogram's buckets: on the local clock of the zone.
  const double local =
      zone != nullptr ? v + static_cast<double>(detail::zoneOffsetMs(*zone, v)) : v;
  const double start = months != 0
                           ? calendarStart(calendarIndex(local - offset, months), months) + offset
                           : interval * std::floor((local - offset) / interval) + offset;
  return zone != nullptr ? detail::zoneUtcOf(*zone, start) : start;
}

}  // namespace kvl::search::aggs
