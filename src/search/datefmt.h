// search::datefmt — date formats as requests name them: the built-in names clients send
// ("strict_date_optional_time", "epoch_millis", "basic_date_time", "week_date", their
// "strict_" forms, ...), patterns of letters ("yyyy-MM-dd'T'HH:mm:ss.SSSXXX", optional
// sections in brackets) and "||" lists of either. A format writes an instant in its first
// alternative and reads a text in any of them, the first that reads it whole winning.
//
// Every "format" a request gives for dates goes through here: hit fields, sort clauses and the
// sort values search_after takes back, range queries, date histograms, date ranges, composite
// date sources and terms over dates.
//
// Thread-safety: pure functions; a Format is immutable once made. Ownership: a Format and
// every text these functions return live in the arena they were given.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "index/docvalues.h"

namespace kvl::search::datefmt {

// One piece of a pattern: literal text, a run of one pattern letter, or the start or end of an
// optional section.
struct Piece {
  enum class Kind : std::uint8_t { literal, field, optional_start, optional_end };
  Kind kind = Kind::literal;
  char letter = 0;
  std::uint8_t count = 0;  // letters in the run: the width or the text form it writes
  // Digits a numeric field reads: a run of letters is a fixed width, a single letter (and the
  // fields of the lenient built-in formats) a range.
  std::uint8_t min_digits = 0;
  std::uint8_t max_digits = 0;
  std::string_view text{};  // literal text
};

// One "||" alternative: epoch milliseconds, epoch seconds (with up to three decimals), or a
// pattern that writes with `print` and reads with `read` (a built-in format may read more
// forms than it writes, as date_optional_time reads "2024-01" and writes a whole instant).
struct Form {
  enum class Kind : std::uint8_t { pattern, epoch_millis, epoch_second };
  Kind kind = Kind::pattern;
  std::span<const Piece> print{};
  std::span<const Piece> read{};
};

struct Format {
  std::span<const Form> forms;  // at least one; the first writes
  std::string_view text;        // as the request gave it
};

// A format text: a built-in name, a pattern, or a "||" list of them. The refusal's reason (in
// the arena) names the format and what is wrong with it ("unknown pattern letter [t]", "an
// unclosed quote", ...). Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] std::expected<const Format*, std::string_view> parse(std::pmr::memory_resource& mr,
                                                                   std::string_view text);

// The offset from UTC an instant is written with, and the names of its zone for the zone
// letters ("z": `abbr`, "VV": `id`). Null stands for UTC.
struct ZoneView {
  int offset_secs = 0;
  std::string_view id{};
  std::string_view abbr{};
};

// `utc_ms` written in the first form of `f` (null: ISO 8601 with milliseconds and an offset,
// "2024-01-07T03:00:00.000Z") at the offset of `zone` (null: UTC). Throws std::bad_alloc.
[[nodiscard]] std::string_view print(std::pmr::memory_resource& mr, std::int64_t utc_ms,
                                     const Format* f, const ZoneView* zone = nullptr);

// A text read in a format: its instant, with a text that names no offset taken as UTC, and
// whether it named one (a caller with a time zone takes the others as its wall times).
struct Instant {
  std::int64_t ms = 0;
  bool zoned = false;
};

// `text` read whole in the first form of `f` that can (null: the ISO 8601 forms a date field
// takes); nothing when none can, or the instant lies past 64 bits of milliseconds.
[[nodiscard]] std::optional<Instant> read(std::string_view text, const Format* f) noexcept;

// The date of the day `days` since 1970-01-01 (proleptic Gregorian, UTC): the inverse of
// index::docvalues::daysFromCivil, for every day a 64-bit count of milliseconds reaches.
[[nodiscard]] index::docvalues::CivilDate civilFromDays(std::int64_t days) noexcept;

}  // namespace kvl::search::datefmt
