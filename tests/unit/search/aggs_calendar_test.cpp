// Calendar buckets of date histograms against the calendar library, over centuries around the
// epoch, leap days and the ends of the 64-bit range.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "search/aggs.h"

namespace kvl::search::aggs {
namespace {

namespace chr = std::chrono;
constexpr std::int64_t kDay = 86'400'000;

std::int64_t startOf(chr::year_month_day d) {
  return chr::sys_days{d}.time_since_epoch().count() * kDay;
}

// Every month from 1600 to 2400: the first and the last millisecond of the month fall in its
// bucket, and the bucket's start is the first of the month; quarters and years likewise.
TEST(AggsCalendar, BucketsStartOnTheFirstDayOfTheirUnit) {
  for (int y = 1600; y <= 2400; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      const chr::year_month_day first{chr::year{y}, chr::month{m}, chr::day{1}};
      const std::int64_t start = startOf(first);
      const std::int64_t end = startOf(first + chr::months{1}) - 1;
      for (const int unit : {1, 3, 12}) {
        const auto i = calendarIndex(static_cast<double>(start), unit);
        ASSERT_EQ(calendarIndex(static_cast<double>(end), unit), i) << y << "-" << m;
        // The next millisecond opens the next bucket exactly at a unit's end.
        ASSERT_EQ(calendarIndex(static_cast<double>(end + 1), unit), m % unit == 0 ? i + 1 : i)
            << y << "-" << m << " unit " << unit;
        const unsigned first_month = (m - 1) / unit * unit + 1;
        ASSERT_EQ(
            calendarStart(i, unit),
            static_cast<double>(startOf({chr::year{y}, chr::month{first_month}, chr::day{1}})))
            << y << "-" << m << " unit " << unit;
      }
    }
  }
}

TEST(AggsCalendar, CountsMonthsFromJanuary1970) {
  const auto at = [](int y, unsigned m, unsigned d) {
    return static_cast<double>(startOf({chr::year{y}, chr::month{m}, chr::day{d}}));
  };
  EXPECT_EQ(calendarIndex(0, 1), 0);
  EXPECT_EQ(calendarIndex(-1, 1), -1);   // 1969-12-31T23:59:59.999Z
  EXPECT_EQ(calendarIndex(-1, 12), -1);  // the year 1969
  EXPECT_EQ(calendarIndex(at(2024, 2, 29) + kDay - 1, 1), 54 * 12 + 1);
  EXPECT_EQ(calendarIndex(at(2024, 3, 1), 1), 54 * 12 + 2);
  EXPECT_EQ(calendarIndex(at(2024, 12, 31), 3), 54 * 4 + 3);
  EXPECT_EQ(calendarIndex(at(1, 1, 1), 12), -1969);
  EXPECT_EQ(calendarStart(-1969, 12), at(1, 1, 1));
  EXPECT_EQ(calendarIndex(0.5, 1), 0);
  EXPECT_EQ(calendarIndex(-0.5, 1), -1);  // a fraction before the epoch is in December 1969
  // The ends of the range saturate rather than wrap.
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  const auto top = calendarIndex(kMax, 1);
  const auto bottom = calendarIndex(-kMax, 1);
  EXPECT_GT(top, 0);
  EXPECT_LT(bottom, 0);
  EXPECT_LE(calendarStart(top, 1), kMax);
  EXPECT_GE(calendarStart(bottom, 1), -kMax);
  EXPECT_EQ(calendarStart(std::numeric_limits<std::int64_t>::max(), 12), kMax);
  EXPECT_EQ(calendarStart(std::numeric_limits<std::int64_t>::min(), 12), -kMax);
}

}  // namespace
}  // namespace kvl::search::aggs
