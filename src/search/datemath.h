// search::datemath — date-math expressions ("now-1d/d", "2024-01-15||+1M") to epoch ms.
//
// An expression is an anchor ("now", or an ISO-8601 date followed by "||") and then any
// number of "+N<unit>", "-N<unit>" and "/<unit>" operations, applied left to right; a text
// without an anchor is a plain ISO-8601 date or a decimal count of epoch milliseconds.
// Everything is UTC, and months and years are fixed lengths (30 and 365 days) rather than
// calendar units, so "/M" rounds to a multiple of 30 days since the epoch.
//
// Thread-safety: pure functions. Ownership: nothing is allocated.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kvl::search::datemath {

// Wall-clock milliseconds since the epoch. Callers read it once per request so that every
// date expression of that request is evaluated against the same instant.
[[nodiscard]] std::int64_t nowMs() noexcept;

// Epoch milliseconds of `text` evaluated against `now_ms`; nothing when the text is not a
// valid expression or its arithmetic leaves the 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse(std::string_view text,
                                                std::int64_t now_ms) noexcept;

}  // namespace kvl::search::datemath
