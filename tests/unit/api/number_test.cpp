// Numbers as JSON carries them: integers kept exact beside doubles, and their exact order.
#include "api/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace kvl::api::number {
namespace {

// Collapses a partial_ordering to -1, 0 or 1 so cases can state the wanted order as an int; 9 lies
// outside that range and stands for unordered, which the NaN case expects.
int sign(std::partial_ordering o) {
  if (o == std::partial_ordering::unordered) return 9;
  return o < 0 ? -1 : (o > 0 ? 1 : 0);
}

TEST(Number, IntegersAndDoublesCompareByExactValue) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Each case puts an int64 beside a double and gives the wanted sign of compare(i, d).
  // 9007199254740992 is 2^53, so 2^53 + 1 as a double would round to 2^53 and read as equal; the
  // wanted 1 shows the integer is never rounded. -9223372036854777856.0 is the next double below
  // -2^63, because doubles at that size are 2048 apart.
  const struct {
    std::int64_t i;
    double d;
    int want;
  } cases[] = {
      // Past 2^53 a double rounds its neighbours onto itself; the integer must not.
      {9007199254740993, 9007199254740992.0, 1},
      {9007199254740992, 9007199254740992.0, 0},
      {9007199254740991, 9007199254740992.0, -1},
      {1800000000000000001, 1.8e18, 1},
      {1800000000000000000, 1.8e18, 0},
      {-1152921504606846977, -1152921504606846976.0, -1},
      {4611686018427387904, 4611686018427387904.0, 0},
      {2, 2.5, -1},
      {3, 2.5, 1},
      {-2, -2.5, 1},
      {0, -0.0, 0},
      // The ends of the range: 2^63 is past every integer, -2^63 is the least of them.
      {kMax, 9223372036854775808.0, -1},
      {kMin, -9223372036854775808.0, 0},
      {kMin, -9223372036854777856.0, 1},
      {kMax, std::numeric_limits<double>::infinity(), -1},
      {kMin, -std::numeric_limits<double>::infinity(), 1},
      {0, std::nan(""), 9},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare(c.i, c.d)), c.want) << c.i << " vs " << c.d;
    // The other way round is the mirror image.
    const int mirrored = c.want == 9 ? 9 : -c.want;
    // Both operands are wrapped as Num here, so this runs the Num-against-Num compare with mixed
    // kinds. Swapping the operands negates the sign, but unordered stays unordered, hence the
    // special case for 9.
    EXPECT_EQ(sign(compare(Num::float_(c.d), Num::int_(c.i))), mirrored) << c.d << " vs " << c.i;
  }
  // Same-kind comparisons: the two ends of the int64 range, and two doubles.
  EXPECT_EQ(sign(compare(Num::int_(kMin), Num::int_(kMax))), -1);
  EXPECT_EQ(sign(compare(Num::float_(2.5), Num::float_(2.25))), 1);
}

TEST(Number, TextsReadIntegersExactlyAndOtherNumbersAsDoubles) {
  const struct {
    const char* text;
    const char* want;  // "i:<n>", "d:<n>" or "-"
  } cases[] = {
      {"9007199254740993", "i:9007199254740993"},
      {"+42", "i:42"},
      {"-9223372036854775808", "i:-9223372036854775808"},
      // Beyond 64 bits: the nearest double.
      {"9223372036854775808", "d:9.2233720368547758e+18"},
      {"2.5", "d:2.5"},
      {"1e3", "d:1000"},
      {"-0", "i:0"},
      {"", "-"},
      {"+", "-"},
      {"+-1", "-"},
      {" 1", "-"},
      {"1x", "-"},
      {"inf", "-"},
      {"nan", "-"},
  };
  for (const auto& c : cases) {
    // ofText returns no value for anything the cases list as "-": whitespace, trailing junk, a
    // sign with no digits, a doubled sign, inf and nan. "-0" reads as the integer 0 and not as a
    // negative-zero double.
    auto n = ofText(c.text);
    std::string got = "-";
    if (n) {
      char buf[64];
      if (n->is_int) {
        std::snprintf(buf, sizeof buf, "i:%lld", static_cast<long long>(n->i));
      } else {
        // %.17g prints enough digits to round-trip any double, so a "d:" expectation pins the
        // exact double that was chosen.
        std::snprintf(buf, sizeof buf, "d:%.17g", n->d);
      }
      got = buf;
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// ofJson keeps a JSON integer as an integer even past 2^53, and gives nothing for a JSON string,
// even one holding digits. toJson keeps the kind, so the float 2.0 stays a float and does not
// become the int 2.
TEST(Number, JsonNumbersKeepTheirKind) {
  EXPECT_TRUE(ofJson(jsonutil::int_(9007199254740993))->is_int);
  EXPECT_EQ(ofJson(jsonutil::int_(9007199254740993))->i, 9007199254740993);
  EXPECT_FALSE(ofJson(jsonutil::float_(2.5))->is_int);
  EXPECT_FALSE(ofJson(jsonutil::Value::string("5")));
  EXPECT_TRUE(toJson(Num::int_(1800000000000000001)).isInt());
  EXPECT_TRUE(toJson(Num::float_(2.0)).isFloat());
}

}  // namespace
}  // namespace kvl::api::number
