/*
 * Parses geographic points and distances from query values and computes plane and sphere geometry
 * on them. A point comes as "lat,lon" text, a [lon, lat] array or a {lat, lon} object; a distance
 * comes as a number with an optional unit suffix, converted to meters. Text numbers in both go
 * through parseWholeDouble, which accepts only plain decimals that fill the whole text.
 */
#include "search/geo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>

namespace kvl::search::geo {

namespace json = api::jsonutil;

namespace {

// Only ASCII spaces are trimmed, so a tab makes the number parse fail.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The whole text must be a decimal number; from_chars alone would accept a valid prefix.
// Only plain decimal notation: from_chars would also take "inf" and "nan".
std::optional<double> parseWholeDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // This character filter keeps out "inf", "nan" and hex, which from_chars would otherwise read.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  // from_chars rejects a leading "+", which decimal input commonly carries.
  if (s.front() == '+') {
    s.remove_prefix(1);
    // Texts like "+-3" or "++3" are rejected here, because from_chars would read the "-3" left
    // after the plus is removed.
    if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  }
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check rejects "1.2.3", where from_chars stops after "1.2".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Point> parsePoint(const json::Value& v) noexcept {
  if (auto s = json::asStr(v)) {
    // The text is split at the first comma, so "1,2,3" fails because "2,3" is not a number.
    auto comma = s->find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto lat = parseWholeDouble(trimSpaces(s->substr(0, comma)));
    auto lon = parseWholeDouble(trimSpaces(s->substr(comma + 1)));
    if (!lat || !lon) return std::nullopt;
    return Point{*lat, *lon};
  }
  if (auto* a = v.asArray()) {
    if (a->size() != 2) return std::nullopt;
    // An array is in longitude-then-latitude order, the reverse of the text form.
    auto lon = json::asF64((*a)[0]);
    auto lat = json::asF64((*a)[1]);
    if (!lat || !lon) return std::nullopt;
    return Point{*lat, *lon};
  }
  if (v.isObject()) {
    auto latv = json::get(v, "lat");
    auto lonv = json::get(v, "lon");
    if (!latv || !lonv) return std::nullopt;
    auto lat = json::asF64(*latv);
    auto lon = json::asF64(*lonv);
    if (!lat || !lon) return std::nullopt;
    return Point{*lat, *lon};
  }
  return std::nullopt;
}

double haversineMeters(double lat1, double lon1, double lat2, double lon2) noexcept {
  constexpr double kRad = std::numbers::pi / 180.0;
  const double p1 = lat1 * kRad, p2 = lat2 * kRad;
  const double dp = (lat2 - lat1) * kRad, dl = (lon2 - lon1) * kRad;
  const double sp = std::sin(dp / 2), sl = std::sin(dl / 2);
  const double a = sp * sp + std::cos(p1) * std::cos(p2) * sl * sl;
  // The constant is 2R for a sphere of radius 6371008.8 m. The min stops rounding from pushing
  // asin's argument past 1, which would give NaN.
  return 12742017.6 * std::asin(std::min(1.0, std::sqrt(a)));
}

std::optional<double> unitMeters(std::string_view unit) noexcept {
  struct Unit {
    std::string_view name;
    double meters;
  };
  // Matching is exact and case-sensitive: "NM" is known, but "nm" and "Km" are not.
  static constexpr std::array<Unit, 19> kUnits{{
      {"m", 1},
      {"meters", 1},
      {"km", 1000},
      {"kilometers", 1000},
      {"mi", 1609.344},
      {"miles", 1609.344},
      {"yd", 0.9144},
      {"yards", 0.9144},
      {"ft", 0.3048},
      {"feet", 0.3048},
      {"in", 0.0254},
      {"inch", 0.0254},
      {"nmi", 1852},
      {"nauticalmiles", 1852},
      {"NM", 1852},
      {"cm", 0.01},
      {"centimeters", 0.01},
      {"mm", 0.001},
      {"millimeters", 0.001},
  }};
  for (const auto& u : kUnits) {
    if (u.name == unit) return u.meters;
  }
  return std::nullopt;
}

std::optional<double> parseDistance(std::string_view text) noexcept {
  text = trimSpaces(text);
  if (text.empty()) return std::nullopt;
  std::size_t n = 0;
  // This reads the numeric prefix. "10.5 km" gives the number 10.5 and the unit "km", so the
  // result is 10500.
  while (n < text.size()) {
    char c = text[n];
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E') {
      ++n;
    } else {
      break;
    }
  }
  auto num = parseWholeDouble(text.substr(0, n));
  if (!num) return std::nullopt;
  auto unit = trimSpaces(text.substr(n));
  // A bare number is taken as meters.
  if (unit.empty()) return *num;
  auto per = unitMeters(unit);
  if (!per) return std::nullopt;
  return *num * *per;
}

// Even-odd ray casting treats lat and lon as plane coordinates. Because j starts at the last
// vertex, the ring needs no repeated closing point.
bool pointInPolygon(Point p, std::span<const Point> ring) noexcept {
  if (ring.size() < 3) return false;
  bool inside = false;
  for (std::size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
    const Point& a = ring[i];
    const Point& b = ring[j];
    // This strict, half-open test counts a vertex lying on the ray only once and ensures a.lat !=
    // b.lat, so the division below is never by zero.
    if ((a.lat > p.lat) != (b.lat > p.lat)) {
      double cross = a.lon + (p.lat - a.lat) * (b.lon - a.lon) / (b.lat - a.lat);
      if (p.lon < cross) inside = !inside;
    }
  }
  return inside;
}

}  // namespace kvl::search::geo
