// api::decimal — the one parser of integers written as text by clients and operators (query
// parameters, configuration values, addresses and status lines, filter and aggregation
// literals, date math), so that every place accepts the same spellings.
//
// The rule: an optional "+" or "-", then digits of the base (letters of either case above 9),
// with single underscores allowed between two digits ("9_200" is 9200; "_1", "1_", "1__0" and
// "+_1" are refused). Nothing for an empty text, a sign alone, blanks or any other character.
// The text is not trimmed. "-" is kept as given: the range helpers decide what a negative
// value means for them (for unsigned values only "-0", "-00", ... are accepted, giving 0).
//
// Thread-safety: pure functions. Everything is constexpr, so constant tables may use it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kvl::api::decimal {

struct Parsed {
  bool neg = false;
  uint64_t mag = 0;       // the magnitude; UINT64_MAX once `overflow` is set
  bool overflow = false;  // the magnitude does not fit 64 bits (every digit was still checked)
};

// The spelling check and the magnitude, in `base` (2..36).
[[nodiscard]] constexpr std::optional<Parsed> parse(std::string_view text, unsigned base = 10) {
  Parsed p;
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) p.neg = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  bool prev_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      if (!prev_digit) return std::nullopt;
      prev_digit = false;
      continue;
    }
    unsigned d = 0;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z')
      d = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
      d = static_cast<unsigned>(c - 'A') + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    if (!p.overflow && p.mag > (std::numeric_limits<uint64_t>::max() - d) / base) p.overflow = true;
    p.mag = p.overflow ? std::numeric_limits<uint64_t>::max() : p.mag * base + d;
    prev_digit = true;
  }
  if (!prev_digit) return std::nullopt;  // a trailing underscore
  return p;
}

// A value of the integral type T: nothing when out of T's range. Unsigned types take a "-"
// only before zero.
template <class T>
[[nodiscard]] constexpr std::optional<T> to(const Parsed& p) {
  if (p.overflow) return std::nullopt;
  if (p.neg) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      const uint64_t lim = static_cast<uint64_t>(std::numeric_limits<T>::max()) + 1;
      if (p.mag > lim) return std::nullopt;
      return p.mag == lim ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(p.mag));
    } else {
      if (p.mag != 0) return std::nullopt;
      return T{0};
    }
  }
  if (p.mag > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(p.mag);
}

// parse then to<T>, in `base`.
template <class T>
[[nodiscard]] constexpr std::optional<T> parseAs(std::string_view text, unsigned base = 10) {
  const auto p = parse(text, base);
  if (!p) return std::nullopt;
  return to<T>(*p);
}

// A decimal int64.
[[nodiscard]] constexpr std::optional<int64_t> parseI64(std::string_view text) {
  return parseAs<int64_t>(text);
}

// A decimal uint64 no larger than `max` ("-0" is 0).
[[nodiscard]] constexpr std::optional<uint64_t> parseU64(std::string_view text, uint64_t max) {
  const auto v = parseAs<uint64_t>(text);
  if (!v || *v > max) return std::nullopt;
  return v;
}

}  // namespace kvl::api::decimal
