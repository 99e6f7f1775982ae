// search::geo — geo points, great-circle distances, distance texts and point-in-polygon.
//
// Small pure functions shared by the geo queries (parsed by search::dsl, checked per
// document by the evaluator) and by the geo aggregations. Coordinates are degrees and are
// used as given: nothing is range-checked, so a latitude of 95 is simply computed with.
//
// Thread-safety: pure functions, safe from any thread. Ownership: nothing is allocated.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "api/jsonutil.h"

namespace kvl::search::geo {

struct Point {
  double lat = 0;  // degrees
  double lon = 0;  // degrees
};

// A point from "lat,lon" text, a [lon, lat] array of two numbers, or an object with numeric
// "lat" and "lon". Anything else (geohashes included) gives nothing.
[[nodiscard]] std::optional<Point> parsePoint(const api::jsonutil::Value& v) noexcept;

// Great-circle distance in metres (haversine, mean Earth radius 6,371,008.8 m).
[[nodiscard]] double haversineMeters(double lat1, double lon1, double lat2, double lon2) noexcept;

// Metres of a text such as "10km", "1.5 mi" or "200" (no unit: metres).
[[nodiscard]] std::optional<double> parseDistance(std::string_view text) noexcept;

// Metres per unit for the unit names the distance texts accept (case-sensitive).
[[nodiscard]] std::optional<double> unitMeters(std::string_view unit) noexcept;

// Even-odd test with the ring taken as closed; a ring of fewer than 3 points holds nothing.
[[nodiscard]] bool pointInPolygon(Point p, std::span<const Point> ring) noexcept;

}  // namespace kvl::search::geo
