#include "search/datemath.h"

#include <time.h>

#include "api/decimal.h"
#include "index/docvalues.h"

namespace kvl::search::datemath {

namespace {

constexpr std::optional<std::int64_t> unitMillis(char c) noexcept {
  switch (c) {
    case 's':
      return 1'000;
    case 'm':
      return 60'000;
    case 'h':
    case 'H':
      return 3'600'000;
    case 'd':
      return 86'400'000;
    case 'w':
      return 604'800'000;
    case 'M':
      return 2'592'000'000;
    case 'y':
      return 31'536'000'000;
    default:
      return std::nullopt;
  }
}

constexpr bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

std::optional<std::int64_t> parseEpochMillis(std::string_view s) noexcept {
  return api::decimal::parseI64(s);
}

}  // namespace

std::int64_t nowMs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return ns / 1'000'000;
}

std::optional<std::int64_t> parse(std::string_view text, std::int64_t now_ms) noexcept {
  std::int64_t anchor = 0;
  std::string_view ops;
  if (text.size() >= 3 && text.starts_with("now")) {
    anchor = now_ms;
    ops = text.substr(3);
  } else if (auto bar = text.find("||"); bar != std::string_view::npos) {
    auto a = index::docvalues::parseIso8601Millis(text.substr(0, bar));
    if (!a) return std::nullopt;
    anchor = *a;
    ops = text.substr(bar + 2);
  } else {
    if (auto a = index::docvalues::parseIso8601Millis(text)) return a;
    return parseEpochMillis(text);
  }

  std::size_t i = 0;
  while (i < ops.size()) {
    const char c = ops[i++];
    if (c == '+' || c == '-') {
      if (i >= ops.size()) return std::nullopt;
      std::int64_t n = 0;
      std::size_t start = i;
      while (i < ops.size() && isDigit(ops[i])) {
        if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, ops[i] - '0', &n)) {
          return std::nullopt;
        }
        ++i;
      }
      if (i == start) n = 1;
      if (i >= ops.size()) return std::nullopt;
      auto unit = unitMillis(ops[i++]);
      if (!unit) return std::nullopt;
      std::int64_t delta = 0;
      if (__builtin_mul_overflow(n, *unit, &delta)) return std::nullopt;
      if (c == '-' ? __builtin_sub_overflow(anchor, delta, &anchor)
                   : __builtin_add_overflow(anchor, delta, &anchor)) {
        return std::nullopt;
      }
    } else if (c == '/') {
      if (i >= ops.size()) return std::nullopt;
      auto unit = unitMillis(ops[i++]);
      if (!unit) return std::nullopt;
      // Floor toward negative infinity: the last boundary at or before the instant, also
      // before 1970. The product cannot overflow: |q * unit| <= |anchor| + unit.
      std::int64_t q = anchor / *unit;
      if (anchor % *unit != 0 && anchor < 0) {
        if (q == INT64_MIN / *unit) return std::nullopt;
        --q;
      }
      anchor = q * *unit;
    } else {
      return std::nullopt;
    }
  }
  return anchor;
}

}  // namespace kvl::search::datemath
