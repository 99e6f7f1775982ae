// api::number — a number as JSON carries it: a 64-bit integer kept exact, or a double, and the
// one comparison of the two.
//
// A double holds integers exactly only up to 2^53, so a long value such as 2^53 + 1 read
// through a double becomes 2^53 and ties with its neighbour. Every place that compares
// client numbers with stored 64-bit values (sort keys, cached predicates, the per-document
// evaluator, composite keys) keeps integers as integers and compares an integer with a double
// by their exact values: 2^53 + 1 is above the double 2^53, 2 is below 2.5.
//
// Thread-safety: pure functions on values.
#pragma once

#include <charconv>
#include <cmath>
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/jsonutil.h"

namespace kvl::api::number {

struct Num {
  bool is_int = false;
  std::int64_t i = 0;  // when is_int
  double d = 0;        // otherwise

  [[nodiscard]] static constexpr Num int_(std::int64_t v) noexcept {
    return Num{.is_int = true, .i = v, .d = 0};
  }
  [[nodiscard]] static constexpr Num float_(double v) noexcept {
    return Num{.is_int = false, .i = 0, .d = v};
  }
  // The nearest double (an integer beyond 2^53 rounds).
  [[nodiscard]] constexpr double toDouble() const noexcept {
    return is_int ? static_cast<double>(i) : d;
  }
};

// The exact order of an integer and a double; unordered against NaN.
[[nodiscard]] inline std::partial_ordering compare(std::int64_t a, double b) noexcept {
  if (std::isnan(b)) return std::partial_ordering::unordered;
  // 2^63 is exactly representable; every double at or past it lies beyond every int64.
  if (b >= 9223372036854775808.0) return std::partial_ordering::less;
  if (b < -9223372036854775808.0) return std::partial_ordering::greater;
  // Inside the range the whole part of b converts exactly, so the integers compare exactly
  // and only b's fraction can still separate them.
  const double whole = std::trunc(b);
  const auto bi = static_cast<std::int64_t>(whole);
  if (a != bi) return a <=> bi;
  const double frac = b - whole;
  if (frac > 0) return std::partial_ordering::less;
  if (frac < 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

[[nodiscard]] inline std::partial_ordering compare(const Num& a, const Num& b) noexcept {
  if (a.is_int && b.is_int) return a.i <=> b.i;
  if (a.is_int) return compare(a.i, b.d);
  if (b.is_int) return 0 <=> compare(b.i, a.d);
  return a.d <=> b.d;
}

// A decimal integer text within 64 bits stays exact; any other number text (a fraction, an
// exponent, an integer beyond 64 bits) is read as a double. A leading "+" is allowed; blanks,
// infinities, NaN and anything else are not.
[[nodiscard]] inline std::optional<Num> ofText(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t i = 0;
  if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i);
      ec == std::errc() && p == s.data() + s.size()) {
    return Num::int_(i);
  }
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return Num::float_(d);
}

// The number a JSON number holds: an integer exactly, a float, a number text (beyond 64 bits
// or beyond a double) as the nearest double. Nothing for any other value.
[[nodiscard]] inline std::optional<Num> ofJson(const jsonutil::Value& v) noexcept {
  if (v.isInt()) return Num::int_(v.intValue());
  if (v.isFloat()) return Num::float_(v.floatValue());
  if (v.isNumberText()) return ofText(v.textValue());
  return std::nullopt;
}

// An integer as an integer; a double as a float (the writer prints whole doubles without a
// fraction part).
[[nodiscard]] inline jsonutil::Value toJson(const Num& n) noexcept {
  return n.is_int ? jsonutil::int_(n.i) : jsonutil::float_(n.d);
}

}  // namespace kvl::api::number
