// minimum_should_match: reading the forms a request may write, and resolving them against the
// number of optional clauses (or query words) they apply to.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "search/dsl.h"

namespace kvl::search::dsl {

namespace {

bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A whole decimal integer with an optional sign ("+" or "-").
std::optional<std::int64_t> integer(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "N" or "N%", signed.
std::optional<MinShouldMatch::Step> plain(std::string_view s) noexcept {
  s = trim(s);
  MinShouldMatch::Step step;
  if (!s.empty() && s.back() == '%') {
    step.percent = true;
    s.remove_suffix(1);
  }
  auto v = integer(s);
  // Percentages past 100 in either direction mean all or none; larger ones are typing errors.
  if (!v || (step.percent && (*v < -100 || *v > 100))) return std::nullopt;
  step.value = *v;
  return step;
}

std::int64_t resolve(const MinShouldMatch::Step& s, std::int64_t n) noexcept {
  std::int64_t r = 0;
  if (s.percent) {
    // A share of the clauses, rounded toward zero; negative shares leave that many out.
    const std::int64_t calc = n * s.value / 100;
    r = calc < 0 ? n + calc : calc;
  } else {
    r = s.value < 0 ? n + s.value : s.value;
  }
  return r < 0 ? 0 : r;
}

}  // namespace

std::int64_t MinShouldMatch::required(std::int64_t n) const noexcept {
  if (count == 0) return n;
  if (steps[0].upper < 0) return resolve(steps[0], n);
  // Conditional steps, in the order written: up to a step's bound, what the steps before it
  // asked for (all clauses before the first) holds.
  std::int64_t result = n;
  for (std::uint8_t i = 0; i < count; ++i) {
    if (n <= steps[i].upper) return result;
    result = resolve(steps[i], n);
  }
  return result;
}

std::optional<MinShouldMatch> parseMinShouldMatch(const json::Value& v) {
  MinShouldMatch out;
  if (v.isInt()) {
    out.steps[0] = MinShouldMatch::Step{.upper = -1, .value = v.intValue(), .percent = false};
    out.count = 1;
    return out;
  }
  if (!v.isString()) return std::nullopt;
  std::string_view text = trim(v.textValue());
  if (text.empty()) return std::nullopt;
  if (text.find('<') == std::string_view::npos) {
    auto step = plain(text);
    if (!step) return std::nullopt;
    out.steps[0] = *step;
    out.count = 1;
    return out;
  }
  // Conditional steps "N<spec", separated by blanks (blanks around "<" allowed), bounds
  // rising.
  while (!text.empty()) {
    const std::size_t lt = text.find('<');
    if (lt == std::string_view::npos || out.count == MinShouldMatch::kMaxSteps) return std::nullopt;
    auto upper = integer(trim(text.substr(0, lt)));
    if (!upper || *upper < 0) return std::nullopt;
    if (out.count > 0 && *upper <= out.steps[out.count - 1].upper) return std::nullopt;
    std::string_view rest = trim(text.substr(lt + 1));
    std::size_t end = 0;
    while (end < rest.size() && !isBlank(rest[end])) ++end;
    auto step = plain(rest.substr(0, end));
    if (!step) return std::nullopt;
    step->upper = *upper;
    out.steps[out.count++] = *step;
    text = trim(rest.substr(end));
  }
  return out;
}

}  // namespace kvl::search::dsl
