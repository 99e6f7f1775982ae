// search::datemath — date-math expressions ("now-1d/d", "2024-01-15||+1M") to epoch ms.
//
// An expression is an anchor ("now", or an ISO-8601 date followed by "||") and then any
// number of "+N<unit>", "-N<unit>" and "/<unit>" operations, applied left to right; a text
// without an anchor is a plain ISO-8601 date or a decimal count of epoch milliseconds.
// Everything is UTC. Months and years are calendar units ("2024-01-31||+1M" is the last day of
// February, "/M" goes to the first of the month); weeks start on Mondays. Arithmetic stays
// within the years kFirstYear to kLastYear; a step past them is out of range, not a date.
//
// Thread-safety: pure functions. Ownership: nothing is allocated.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "search/datefmt.h"

namespace kvl::search::datemath {

// Wall-clock milliseconds since the epoch. Callers read it once per request so that every
// date expression of that request is evaluated against the same instant.
[[nodiscard]] std::int64_t nowMs() noexcept;

// Which end of its unit a rounding ("/d") takes. A range bound rounds so that it keeps the
// whole unit it names in or out: "gte" and "lt" take the first millisecond of the unit, "gt"
// and "lte" its last one ("lte": "2024-01-15||/d" holds all of the 15th).
enum class Round : bool { down, up };

// The rounding a range bound takes: `up` for an exclusive lower or an inclusive upper bound.
[[nodiscard]] constexpr Round boundRound(bool lower, bool inclusive) noexcept {
  return lower != inclusive ? Round::up : Round::down;
}

// Date math works on the calendar of these years (UTC): every step of an expression must land
// on an instant from the first millisecond of kFirstYear to the last of kLastYear. Plain dates
// and epoch milliseconds without arithmetic are taken as they are.
inline constexpr int kFirstYear = -30000;
inline constexpr int kLastYear = 30000;

// Why a text gives no instant.
enum class Fault : std::uint8_t {
  malformed,     // not a date, an epoch-millisecond count or an expression
  out_of_range,  // well formed, but a step leaves the supported years (or an epoch count 64 bits)
};

// Epoch milliseconds of `text` evaluated against `now_ms`, every rounding to the `round` end
// of its unit, or why there are none. With a `format`, the date (the whole text, or the anchor
// before "||") is read in that format first, then as ISO 8601 or epoch milliseconds.
[[nodiscard]] std::expected<std::int64_t, Fault> evaluate(
    std::string_view text, std::int64_t now_ms, Round round = Round::down,
    const datefmt::Format* format = nullptr) noexcept;

// evaluate() without the reason: nothing for a malformed text or one out of range.
[[nodiscard]] std::optional<std::int64_t> parse(std::string_view text, std::int64_t now_ms,
                                                Round round = Round::down,
                                                const datefmt::Format* format = nullptr) noexcept;

}  // namespace kvl::search::datemath
