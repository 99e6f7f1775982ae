/*
 * Checks the geo helpers against fixed cases: parsePoint reading a point from text, array or
 * object JSON, haversineMeters giving great-circle distance, parseDistance turning a number with
 * an optional unit into metres, and pointInPolygon testing a point against a ring. The
 * table-driven tests compare whether an optional is present first and read its value only when
 * both sides have one, so a wrong accept or reject ends the test before an empty optional is read.
 */
#include "search/geo.h"

#include <gtest/gtest.h>

#include <vector>

#include "index/json_fixture.h"

namespace kvl::search::geo {
namespace {

TEST(GeoPoint, AcceptsTextArrayAndObjectForms) {
  test::JsonArena j;
  struct Case {
    const char* json;
    std::optional<Point> want;
  };
  // Text puts latitude first, while the array form puts longitude first, so [-74.0, 40.7] gives
  // lat 40.7. An object needs both members as numbers and ignores others such as alt.
  const Case cases[] = {
      {R"("40.7, -74.0")", Point{40.7, -74.0}},
      {R"("40.7,-74")", Point{40.7, -74.0}},
      {R"([-74.0, 40.7])", Point{40.7, -74.0}},
      {R"([-74, 40])", Point{40, -74}},
      {R"({"lat": 40.7, "lon": -74.0, "alt": 3})", Point{40.7, -74.0}},
      {R"("95,200")", Point{95, 200}},  // no range check
      {R"({"lat": "40.7", "lon": -74.0})", std::nullopt},
      {R"({"lat": 40.7})", std::nullopt},
      {R"("1,2,3")", std::nullopt},
      {R"("40.7")", std::nullopt},
      {R"("40.7x,1")", std::nullopt},
      {R"("dr5regw3pg6")", std::nullopt},
      {R"("inf,nan")", std::nullopt},
      {R"("+1.5, -2e1")", Point{1.5, -20}},
      {R"([1, 2, 3])", std::nullopt},
      {R"([1, "2"])", std::nullopt},
      {R"(null)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parsePoint(j.parse(c.json));
    // Each assertion streams the JSON text, so a failure names its case.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got) {
      EXPECT_DOUBLE_EQ(got->lat, c.want->lat) << c.json;
      EXPECT_DOUBLE_EQ(got->lon, c.want->lon) << c.json;
    }
  }
}

// One degree of arc on the equator is R times pi/180, so 111195.08 m fixes R near 6371008.8 m; the
// 12742017.6 below is twice that.
TEST(GeoDistance, HaversineUsesTheMeanEarthRadius) {
  EXPECT_NEAR(haversineMeters(0, 0, 0, 1), 111195.08, 0.01);
  EXPECT_EQ(haversineMeters(12.5, 40, 12.5, 40), 0);
  // Antipodes: half the circumference, without asin of a value above 1.
  EXPECT_NEAR(haversineMeters(0, 0, 0, 180), 12742017.6 * 3.14159265358979 / 2, 1);
  // New York to London, roughly 5,570 km.
  EXPECT_NEAR(haversineMeters(40.7128, -74.0060, 51.5074, -0.1278), 5'570'000, 10'000);
}

TEST(GeoDistance, ParsesNumbersWithUnits) {
  struct Case {
    const char* text;
    std::optional<double> metres;
  };
  // No unit means metres, and a sign is kept, so -1km gives -1000. Units match case-sensitively:
  // NM is nautical miles, but nm, KM and spelled-out metres are rejected.
  const Case cases[] = {
      {"1.5mi", 2414.016},
      {" 200 ", 200},
      {"10 km", 10000},
      {"10km", 10000},
      {"1e3m", 1000},
      {"3 NM", 5556},
      {"2nauticalmiles", 3704},
      {"12in", 0.3048},
      {"5 yd", 4.572},
      {"1ft", 0.3048},
      {"100cm", 1},
      {"7mm", 0.007},
      {"-1km", -1000},
      {"10 KM", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"5 metres", std::nullopt},
      {"5nm", std::nullopt},
      {"1.2.3km", std::nullopt},
      {"km", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDistance(c.text);
    ASSERT_EQ(got.has_value(), c.metres.has_value()) << c.text;
    if (got) {
      // The 1e-9 tolerance absorbs rounding in factors such as 0.3048 m per foot.
      EXPECT_NEAR(*got, *c.metres, 1e-9) << c.text;
    }
  }
}

TEST(GeoPolygon, EvenOddRuleOverAClosedRing) {
  // The ring is given without repeating its first point; inside means an odd number of edge
  // crossings.
  const std::vector<Point> square{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
  EXPECT_TRUE(pointInPolygon({5, 5}, square));
  EXPECT_FALSE(pointInPolygon({15, 5}, square));
  EXPECT_FALSE(pointInPolygon({5, -1}, square));

  // Repeating the first point changes nothing.
  std::vector<Point> closed = square;
  closed.push_back(square.front());
  EXPECT_TRUE(pointInPolygon({5, 5}, closed));

  // Too few points hold nothing.
  const std::vector<Point> two{{0, 0}, {10, 10}};
  EXPECT_FALSE(pointInPolygon({5, 5}, two));
  EXPECT_FALSE(pointInPolygon({0, 0}, {}));

  // A concave ring: the notch is outside.
  const std::vector<Point> u{{0, 0}, {10, 0}, {10, 10}, {5, 10}, {5, 3}, {3, 3}, {3, 10}, {0, 10}};
  // The notch spans x from 3 to 5 above y 3, so (4,8) falls in it while (1,1) and (8,8) lie in the
  // arms.
  EXPECT_TRUE(pointInPolygon({1, 1}, u));
  EXPECT_TRUE(pointInPolygon({8, 8}, u));
  EXPECT_FALSE(pointInPolygon({4, 8}, u));
}

}  // namespace
}  // namespace kvl::search::geo
