#include "search/datemath.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "index/docvalues.h"

namespace kvl::search::datemath {
namespace {

// 2024-03-15T13:45:30.250Z
constexpr std::int64_t kNow = 1710510330250;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kJan15 = 1705276800000;  // 2024-01-15T00:00:00Z

std::int64_t at(const char* iso) {
  return index::docvalues::parseIso8601Millis(iso).value();
}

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
      {"now+1M", at("2024-04-15T13:45:30.250Z")},
      {"now-1y", at("2023-03-15T13:45:30.250Z")},
      {"now-13M", at("2023-02-15T13:45:30.250Z")},
      {"now/M", at("2024-03-01")},
      {"now/y", at("2024-01-01")},
      {"now/w", at("2024-03-11")},  // the Monday before a Friday
      {"now/s", kNow - 250},
      {"now+90m/h", kNow + 90 * 60'000 - (kNow + 90 * 60'000) % kHour},
      {"now+0s", kNow},
      {"2024-01-15||", kJan15},
      {"2024-01-15||+1M", at("2024-02-15")},
      {"2024-01-31||+1M", at("2024-02-29")},  // past the end of a shorter month: its last day
      {"2023-01-31||+1M", at("2023-02-28")},
      {"2024-03-31||-1M", at("2024-02-29")},
      {"2024-02-29||+1y", at("2025-02-28")},
      {"2003-06-17T08:00:00Z||/M", at("2003-06-01")},
      {"1969-12-15||/M", at("1969-12-01")},
      {"1969-12-31||/w", at("1969-12-29")},
      {"2024-01-15||+1M/M-1d", at("2024-01-31")},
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

TEST(DateMath, RoundingUpTakesTheLastMillisecondOfTheUnit) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"2003-06-17||/M", at("2003-06-30T23:59:59.999Z")},
      {"2024-02-10||/M", at("2024-02-29T23:59:59.999Z")},
      {"2024-12-05||/y", at("2024-12-31T23:59:59.999Z")},
      {"now/w", at("2024-03-17T23:59:59.999Z")},
      {"now/d", at("2024-03-15T23:59:59.999Z")},
      {"now/h", at("2024-03-15T13:59:59.999Z")},
      {"1969-12-31T12:00:00Z||/d", -1},
      {"2024-03-01||/d", at("2024-03-01T23:59:59.999Z")},  // a boundary still spans its unit
      // Without a rounding there is nothing to round.
      {"now+1d", kNow + kDay},
      {"2024-01-15", kJan15},
      {"2024-01-15||+1M", at("2024-02-15")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text, kNow, Round::up), c.want) << c.text;
  // A range bound rounds up when it is an exclusive lower or an inclusive upper one.
  EXPECT_EQ(boundRound(true, false), Round::up);     // gt
  EXPECT_EQ(boundRound(true, true), Round::down);    // gte
  EXPECT_EQ(boundRound(false, false), Round::down);  // lt
  EXPECT_EQ(boundRound(false, true), Round::up);     // lte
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
  // Months and years are worked on the calendar, within about 28,000 years of 1970.
  EXPECT_EQ(parse("now+30000y", kNow), std::nullopt);
  EXPECT_EQ(parse("now-9223372036854775807M", kNow), std::nullopt);
  EXPECT_EQ(parse("now+768614336404564650y", kNow), std::nullopt);  // months overflow
  EXPECT_EQ(parse("now/M", INT64_MAX), std::nullopt);
  EXPECT_EQ(parse("now/w", INT64_MIN), std::nullopt);
  EXPECT_EQ(parse("now/d", INT64_MAX - 1, Round::up), std::nullopt);
}

TEST(DateMath, NowReadsTheWallClock) {
  const std::int64_t a = nowMs();
  EXPECT_GT(a, 1'600'000'000'000);  // after 2020
  EXPECT_GE(nowMs(), a);
}

}  // namespace
}  // namespace kvl::search::datemath
