/*
 * Unit tests for the date-format module. Each format string (a built-in name, a letter pattern or
 * a `||` list) is parsed into a Format, which then prints an instant or reads text back to epoch
 * milliseconds. A fixture wraps parse, print and read so that each case fits on one table row.
 * Expected instants are built from ISO-8601 text rather than hand-counted milliseconds. The four
 * tests cover built-in names, lists and lenient reading, pattern letters with zones, and parse
 * errors with their exact messages.
 */
#include "search/datefmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory_resource>
#include <string>

#include "index/docvalues.h"

namespace kvl::search::datefmt {
namespace {

// 2024-01-07T03:04:05.678Z, a Sunday in ISO week 1 of 2024, the 7th day of its year.
constexpr std::int64_t kAt = 1704596645678;

// Turns ISO-8601 text into epoch milliseconds through the doc-values parser, so the expected
// instants in the tables read as dates instead of raw numbers.
std::int64_t at(const char* iso) {
  return index::docvalues::parseIso8601Millis(iso).value();
}

// Every parse and print draws on mr_, a monotonic buffer resource that releases nothing until the
// fixture is destroyed, so each returned Format and printed text stays valid for the whole test.
class DateFormats : public ::testing::Test {
 protected:
  // A parse failure is recorded as a non-fatal failure and yields nullptr, so the test keeps
  // running; print with nullptr falls back to ISO output, so a bad format also shows up as a text
  // mismatch.
  const Format* format(std::string_view text) {
    auto f = parse(mr_, text);
    // The error is read only when the result holds no value; otherwise an empty string is
    // streamed.
    EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : std::string(f.error()));
    return f ? *f : nullptr;
  }
  // Copies the printed view into a std::string so that EXPECT_EQ against a literal compares
  // characters, not pointers; the instant defaults to kAt.
  std::string written(std::string_view text, std::int64_t ms = kAt) {
    return std::string(print(mr_, ms, format(text)));
  }
  // Reduces read's result to its milliseconds, or nullopt on refusal, so one EXPECT_EQ covers both
  // success and rejection; read takes no memory resource.
  std::optional<std::int64_t> readIn(std::string_view text, std::string_view fmt) {
    auto t = read(text, format(fmt));
    if (!t) return std::nullopt;
    return t->ms;
  }

  std::pmr::monotonic_buffer_resource mr_;
};

// Every built-in name writes what the peers write, its strict form the same; and every
// written text reads back in its own format to the instant it holds (cut to its precision).
TEST_F(DateFormats, BuiltInNamesWriteAndReadBack) {
  // One row per built-in name: the text it must write for kAt, and the instant that text reads
  // back as.
  struct Case {
    const char* name;
    const char* text;
    std::int64_t back;  // the instant the text reads back as
  };
  const std::int64_t day = at("2024-01-07");
  const std::int64_t hours = at("2024-01-07T03:00:00Z");
  const std::int64_t minutes = at("2024-01-07T03:04:00Z");
  const std::int64_t seconds = at("2024-01-07T03:04:05Z");
  // kAt's time of day alone, 3*3600000 + 4*60000 + 5678 = 11045678 ms, because formats without a
  // date read onto 1970-01-01; the no-millis forms drop the 678.
  const std::int64_t time = kAt - day;  // on 1970-01-01
  const Case cases[] = {
      {"epoch_millis", "1704596645678", kAt},
      {"epoch_second", "1704596645.678", kAt},
      {"date_optional_time", "2024-01-07T03:04:05.678Z", kAt},
      {"strict_date_optional_time", "2024-01-07T03:04:05.678Z", kAt},
      {"strict_date_optional_time_nanos", "2024-01-07T03:04:05.678Z", kAt},
      {"iso8601", "2024-01-07T03:04:05.678Z", kAt},
      {"basic_date", "20240107", day},
      {"basic_date_time", "20240107T030405.678Z", kAt},
      {"basic_date_time_no_millis", "20240107T030405Z", seconds},
      {"basic_ordinal_date", "2024007", day},
      {"basic_ordinal_date_time", "2024007T030405.678Z", kAt},
      {"basic_ordinal_date_time_no_millis", "2024007T030405Z", seconds},
      {"basic_time", "030405.678Z", time},
      {"basic_time_no_millis", "030405Z", time - 678},
      {"basic_t_time", "T030405.678Z", time},
      {"basic_t_time_no_millis", "T030405Z", time - 678},
      {"basic_week_date", "2024W017", day},
      {"strict_basic_week_date", "2024W017", day},
      {"basic_week_date_time", "2024W017T030405.678Z", kAt},
      {"basic_week_date_time_no_millis", "2024W017T030405Z", seconds},
      {"date", "2024-01-07", day},
      {"date_hour", "2024-01-07T03", hours},
      {"date_hour_minute", "2024-01-07T03:04", minutes},
      {"date_hour_minute_second", "2024-01-07T03:04:05", seconds},
      {"date_hour_minute_second_fraction", "2024-01-07T03:04:05.678", kAt},
      {"date_hour_minute_second_millis", "2024-01-07T03:04:05.678", kAt},
      {"date_time", "2024-01-07T03:04:05.678Z", kAt},
      {"date_time_no_millis", "2024-01-07T03:04:05Z", seconds},
      {"hour", "03", hours - day},
      {"hour_minute", "03:04", minutes - day},
      {"hour_minute_second", "03:04:05", seconds - day},
      {"hour_minute_second_fraction", "03:04:05.678", time},
      {"hour_minute_second_millis", "03:04:05.678", time},
      {"ordinal_date", "2024-007", day},
      {"ordinal_date_time", "2024-007T03:04:05.678Z", kAt},
      {"ordinal_date_time_no_millis", "2024-007T03:04:05Z", seconds},
      {"time", "03:04:05.678Z", time},
      {"time_no_millis", "03:04:05Z", time - 678},
      {"t_time", "T03:04:05.678Z", time},
      {"t_time_no_millis", "T03:04:05Z", time - 678},
      {"week_date", "2024-W01-7", day},
      {"week_date_time", "2024-W01-7T03:04:05.678Z", kAt},
      {"week_date_time_no_millis", "2024-W01-7T03:04:05Z", seconds},
      {"weekyear", "2024", at("2024-01-01")},  // the Monday of week 1
      {"weekyear_week", "2024-W01", at("2024-01-01")},
      {"weekyear_week_day", "2024-W01-7", day},
      {"year", "2024", at("2024-01-01")},
      {"year_month", "2024-01", at("2024-01-01")},
      {"year_month_day", "2024-01-07", day},
      {"strict_year_month_day", "2024-01-07", day},
      {"strict_date_hour_minute_second_millis", "2024-01-07T03:04:05.678", kAt},
  };
  // Each name must write its text and read that text back; the strict_ twin is checked only for
  // writing.
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.name), c.text) << c.name;
    EXPECT_EQ(readIn(c.text, c.name), c.back) << c.name;
    const std::string strict = std::string("strict_") + c.name;
    // Epoch names get no strict twin here, and names already strict would otherwise get a doubled
    // strict_strict_ prefix.
    if (std::string_view(c.name).starts_with("epoch") ||
        std::string_view(c.name).starts_with("strict"))
      continue;
    EXPECT_EQ(written(strict), c.text) << strict;
  }
}

// A list writes in its first format and reads in any; the optional-time formats read every
// cut of an instant, any fraction and any offset, and the lenient names fewer digits.
TEST_F(DateFormats, ListsAndReadableForms) {
  // A `||` list writes with its first format only, so reversing the order switches between ISO and
  // raw milliseconds.
  EXPECT_EQ(written("strict_date_optional_time||epoch_millis"), "2024-01-07T03:04:05.678Z");
  EXPECT_EQ(written("epoch_millis||strict_date_optional_time"), "1704596645678");
  struct Case {
    const char* text;
    const char* format;
    std::optional<std::int64_t> want;
  };
  // A nullopt row means read must refuse the text. Offsets are subtracted to reach UTC:
  // 03:04:05.6+01:00 becomes 02:04:05.600Z, and 03:04:05-0530 becomes 08:34:05Z. Trailing date
  // math (`||+1y`), a zone after a bare date, Feb 30, week 53 of a 52-week year and day 366 of a
  // common year are all refused.
  const Case cases[] = {
      {"1704596645678", "strict_date_optional_time||epoch_millis", kAt},
      {"2024-01-07T03:04:05.678Z", "epoch_millis||strict_date_optional_time", kAt},
      {"2024", "strict_date_optional_time", at("2024-01-01")},
      {"2024-01", "strict_date_optional_time", at("2024-01-01")},
      {"2024-01-07T03", "strict_date_optional_time", at("2024-01-07T03:00:00Z")},
      {"2024-01-07T03:04:05.678912345Z", "strict_date_optional_time_nanos", kAt},
      {"2024-01-07T03:04:05.6+01:00", "strict_date_optional_time", at("2024-01-07T02:04:05.600Z")},
      {"2024-01-07T03:04:05-0530", "date_optional_time", at("2024-01-07T08:34:05Z")},
      {"2024-1-7", "date", at("2024-01-07")},
      {"2024-1-7", "strict_date", std::nullopt},
      {"2024-01-07T03:04:05Z||+1y", "strict_date_optional_time", std::nullopt},
      {"2024-01-07Z", "date", std::nullopt},
      {"2024-02-30", "date", std::nullopt},
      {"2023-W53-1", "week_date", std::nullopt},  // 2023 has 52 ISO weeks
      {"2020-W53-1", "week_date", at("2020-12-28")},
      {"2023-366", "ordinal_date", std::nullopt},
      {"2024-366", "ordinal_date", at("2024-12-31")},
      {"1704596645", "epoch_second", kAt - 678},
      {"-1", "epoch_millis", -1},
      {"31/12/2023 23:59", "dd/MM/yyyy HH:mm", at("2023-12-31T23:59:00Z")},
      {"Jan 7, 2024", "MMM d, yyyy", at("2024-01-07")},
      {"07.01.24", "dd.MM.yy", at("2024-01-07")},
      {"2024-01-07 03:04", "yyyy-MM-dd[ HH:mm]", at("2024-01-07T03:04:00Z")},
      {"2024-01-07", "yyyy-MM-dd[ HH:mm]", at("2024-01-07")},
      {"07 Jan 2024 03:04 PM", "dd MMM yyyy hh:mm a", at("2024-01-07T15:04:00Z")},
  };
  // The message names both the text and the format, since several rows share the same text.
  for (const Case& c : cases)
    EXPECT_EQ(readIn(c.text, c.format), c.want) << c.text << " in " << c.format;
}

// Patterns write their letters; a date before the epoch and far years keep their signs.
TEST_F(DateFormats, PatternsWriteTheirLetters) {
  // One row per pattern: the format, the instant to print, and the exact text expected.
  struct Case {
    const char* format;
    std::int64_t ms;
    const char* want;
  };
  // At midnight `k` (clock hour 1 to 24) prints 24. 2021-01-03 is the Sunday of ISO week 53 of
  // week-year 2020, so `Y` differs from the calendar year. An hour before the epoch still prints
  // 1969-12-31. Nine `S` digits pad the milliseconds with zeros, and `''` writes one literal
  // quote.
  const Case cases[] = {
      {"yyyy-MM-dd'T'HH:mm:ss.SSSXXX", kAt, "2024-01-07T03:04:05.678Z"},
      {"yyyy/MM/dd HH:mm:ss", kAt, "2024/01/07 03:04:05"},
      {"EEEE, MMMM d, yyyy h:mm a", kAt, "Sunday, January 7, 2024 3:04 AM"},
      {"yy-M-d'T'k", at("2024-01-07"), "24-1-7T24"},
      {"Y-'W'ww-e", at("2021-01-03"), "2020-W53-7"},
      {"D", at("2024-12-31"), "366"},
      {"yyyy-MM-dd", at("1969-12-31T23:00:00Z"), "1969-12-31"},
      {"yyyy-MM-dd'T'HH:mm:ss.SSSSSSSSS", kAt, "2024-01-07T03:04:05.678000000"},
      {"''yyyy''", kAt, "'2024'"},
  };
  for (const Case& c : cases) EXPECT_EQ(written(c.format, c.ms), c.want) << c.format;
  // With no format, print writes ISO-8601 with milliseconds and Z.
  EXPECT_EQ(print(mr_, kAt, nullptr), "2024-01-07T03:04:05.678Z");
  // The zone shifts the wall clock by offset_secs: 3600 turns 03:04 into 04:04 and prints +01:00,
  // or +0100 in basic form.
  const ZoneView plus_one{.offset_secs = 3600, .id = "Europe/Paris", .abbr = "CET"};
  EXPECT_EQ(print(mr_, kAt, nullptr, &plus_one), "2024-01-07T04:04:05.678+01:00");
  EXPECT_EQ(print(mr_, kAt, format("date_time_no_millis"), &plus_one), "2024-01-07T04:04:05+01:00");
  EXPECT_EQ(print(mr_, kAt, format("basic_date_time"), &plus_one), "20240107T040405.678+0100");
  // `z` prints the zone's abbr and `VV` its id.
  EXPECT_EQ(print(mr_, kAt, format("HH:mm z VV"), &plus_one), "04:04 CET Europe/Paris");
}

// Each bad format must fail to parse with exactly the message shown, which quotes the whole format
// and names the first problem found.
TEST_F(DateFormats, RefusesWhatItCannotRead) {
  struct Case {
    const char* format;
    const char* why;
  };
  const Case cases[] = {
      {"strict_date_optional_timez",
       "Invalid format [strict_date_optional_timez]: unknown pattern letter [t]"},
      {"yyyy-Qq", "Invalid format [yyyy-Qq]: unknown pattern letter [Q]"},
      {"yyyy-MM-dd'T", "Invalid format [yyyy-MM-dd'T]: an unclosed quote"},
      {"date||", "Invalid format [date||]: an empty format"},
      {"date||nope", "Invalid format [date||nope]: unknown pattern letter [n]"},
      {"yyyy[-MM", "Invalid format [yyyy[-MM]: an unclosed [ ] section"},
  };
  // ASSERT_FALSE stops the test before error() could be read from a result that holds a value.
  for (const Case& c : cases) {
    auto f = parse(mr_, c.format);
    ASSERT_FALSE(f.has_value()) << c.format;
    EXPECT_EQ(f.error(), c.why);
  }
}

}  // namespace
}  // namespace kvl::search::datefmt
