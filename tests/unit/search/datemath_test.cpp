#include "search/datemath.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <expected>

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

// The first millisecond of a year.
std::int64_t yearStart(int y) {
  namespace chr = std::chrono;
  return chr::sys_days{chr::year{y} / chr::January / chr::day{1}}.time_since_epoch().count() * kDay;
}

// A well-formed expression that leaves the supported years is told apart from a malformed
// one, so that callers can refuse it instead of reading it as no date; the edges of the
// supported years still evaluate, and plain dates are taken as they are.
TEST(DateMath, StepsPastTheSupportedYearsAreOutOfRange) {
  struct Case {
    const char* text;
    std::expected<std::int64_t, Fault> want;
  };
  const auto out = std::unexpected(Fault::out_of_range);
  const auto bad = std::unexpected(Fault::malformed);
  const Case cases[] = {
      {"now-29000y", yearStart(2024 - 29000) + (kNow - yearStart(2024))},
      {"now-100000y", out},
      {"now+100000y", out},
      {"now+28000y", out},  // the year 30024
      {"now-1200000M", out},
      {"now-40000000d", out},  // fixed units too: about 109,000 years back
      {"now+99999999999999999999d", out},
      {"now-100000y/d", out},
      {"now-100000y+100000y", out},  // a step out of range is not brought back
      // The first and the last millisecond of the supported years.
      {"2024-01-01||-32024y", yearStart(kFirstYear)},
      {"2024-01-01||-32024y-1s", out},
      {"2024-01-01||-32025y+2000y", out},  // a step out of range is not brought back
      {"2024-06-01||-32024y/y", yearStart(kFirstYear)},
      {"2024-06-01||-32025y/y", out},
      {"2024-06-01||+27976y/y", yearStart(kLastYear)},
      {"2024-06-01||+27977y/y", out},
      {"now-100000y+", bad},  // malformed wherever the fault lies
      {"now-100000y x", bad},
      {"12x", bad},
      // Epoch milliseconds past 64 bits are out of range; any 64-bit count is taken.
      {"9223372036854775808", out},
      {"-9223372036854775809", out},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.text, kNow), c.want) << c.text;
  // Rounding up stays within the year it rounds.
  EXPECT_EQ(evaluate("2024-06-01||-32024y/y", kNow, Round::up), yearStart(kFirstYear + 1) - 1);
  EXPECT_EQ(evaluate("2024-06-01||+27976y/y", kNow, Round::up), yearStart(kLastYear + 1) - 1);
  EXPECT_EQ(evaluate("2024-06-01||+27977y/y", kNow, Round::up), out);
  EXPECT_EQ(parse("now-100000y", kNow), std::nullopt);
}

TEST(DateMath, NowReadsTheWallClock) {
  const std::int64_t a = nowMs();
  EXPECT_GT(a, 1'600'000'000'000);  // after 2020
  EXPECT_GE(nowMs(), a);
}

}  // namespace
}  // namespace kvl::search::datemath
