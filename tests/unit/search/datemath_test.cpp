#include "search/datemath.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kvl::search::datemath {
namespace {

// 2024-03-15T13:45:30.250Z
constexpr std::int64_t kNow = 1710510330250;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kJan15 = 1705276800000;  // 2024-01-15T00:00:00Z

TEST(DateMath, EvaluatesExpressionsAgainstAFixedNow) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const std::int64_t today = kNow - kNow % kDay;
  const Case cases[] = {
      {"now", kNow},
      {"now/d", today},
      {"now+1h", kNow + kHour},
      {"now+1H", kNow + kHour},
      {"now+h", kNow + kHour},
      {"now-d", kNow - kDay},
      {"now-1d/d", today - kDay},
      {"now/d-1d", today - kDay},
      {"now+2w", kNow + 14 * kDay},
      {"now+1M", kNow + 30 * kDay},
      {"now-1y", kNow - 365 * kDay},
      {"now/M", kNow - kNow % (30 * kDay)},
      {"now/y", kNow - kNow % (365 * kDay)},
      {"now/s", kNow - 250},
      {"now+90m/h", kNow + 90 * 60'000 - (kNow + 90 * 60'000) % kHour},
      {"now+0s", kNow},
      {"2024-01-15||", kJan15},
      {"2024-01-15||+1M", kJan15 + 2'592'000'000},
      {"2024-01-15T10:30:00Z||/d", kJan15},
      {"2024-01-15||-1d+12h", kJan15 - kDay + 12 * kHour},
      {"2024-01-15", kJan15},
      {"1710510330250", kNow},
      {"-86400000", -kDay},
      {"+5", 5},
      {"1_000", 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text, kNow), c.want) << c.text;
  }
}

TEST(DateMath, MalformedTextsGiveNoValue) {
  const char* bad[] = {
      "now+5",   "now+",          "now/",
      "now+1x",  "now +1d",       "now+1d ",
      "nowhere", "now*2",         "now//d",
      "123||",   "2024-01-15+1d", "garbage||+1d",
      "",        "abc",           "1_",
      "_1",      "12a",           "now+1dd",
      "-",       "now-",          "9223372036854775808",
  };
  for (const char* t : bad) EXPECT_EQ(parse(t, kNow), std::nullopt) << t;
}

TEST(DateMath, RoundsNegativeAnchorsDown) {
  // 1969-12-31T12:00:00Z rounds to the start of 1969-12-31, not to the epoch.
  EXPECT_EQ(parse("now/d", -12 * kHour), -kDay);
  EXPECT_EQ(parse("-1||/d", 0), std::nullopt);  // a bare number is not an anchor
  EXPECT_EQ(parse("1969-12-31T12:00:00Z||/d", 0), -kDay);
  EXPECT_EQ(parse("now/d", -kDay), -kDay);  // a boundary stays put
}

TEST(DateMath, ArithmeticOutsideTheRangeGivesNoValue) {
  EXPECT_EQ(parse("now+99999999999999999999d", kNow), std::nullopt);
  EXPECT_EQ(parse("now+9223372036854775807s", kNow), std::nullopt);
  EXPECT_EQ(parse("now+1d", INT64_MAX - 1), std::nullopt);
  EXPECT_EQ(parse("now/y", INT64_MIN + 1), std::nullopt);
  EXPECT_EQ(parse("-9223372036854775808", kNow), INT64_MIN);
}

TEST(DateMath, NowReadsTheWallClock) {
  const std::int64_t a = nowMs();
  EXPECT_GT(a, 1'600'000'000'000);  // after 2020
  EXPECT_GE(nowMs(), a);
}

}  // namespace
}  // namespace kvl::search::datemath
