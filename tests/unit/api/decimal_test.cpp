// The one integer spelling every parser of the server shares: signs, underscores, ranges and
// bases.
#include "api/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kvl::api::decimal {
namespace {

TEST(Decimal, UnderscoresOnlyBetweenTwoDigits) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> out;
  };
  const Case cases[] = {
      {"9_200", 9200},
      {"1_2_3", 123},
      {"+7", 7},
      {"-7", -7},
      {"007", 7},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"-_1", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"_", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseI64(c.in), c.out) << c.in;
}

TEST(Decimal, RangesAtTheEdges) {
  EXPECT_EQ(parseI64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(parseI64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(parseI64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseU64("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(parseU64("18446744073709551616", UINT64_MAX), std::nullopt);
  EXPECT_EQ(parseU64("65535", 65535), 65535u);
  EXPECT_EQ(parseU64("65536", 65535), std::nullopt);
  // Unsigned values take "-" only before zeros.
  EXPECT_EQ(parseU64("-00", 10), 0u);
  EXPECT_EQ(parseU64("-1", 10), std::nullopt);
  // Far past 64 bits the spelling is still checked, and the sign is kept for callers that
  // clamp instead of refusing.
  const auto huge = parse("-99999999999999999999999");
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->overflow);
  EXPECT_TRUE(huge->neg);
  EXPECT_FALSE(parse("99999999999999999999999x"));
  EXPECT_EQ(parseAs<uint8_t>("255"), 255);
  EXPECT_EQ(parseAs<uint8_t>("256"), std::nullopt);
  EXPECT_EQ(parseAs<int8_t>("-128"), -128);
}

TEST(Decimal, OtherBasesTakeEitherLetterCase) {
  EXPECT_EQ(parseAs<uint32_t>("00e9", 16), 0xe9u);
  EXPECT_EQ(parseAs<uint32_t>("00E9", 16), 0xe9u);
  EXPECT_EQ(parseAs<uint32_t>("ff_ff", 16), 0xffffu);
  EXPECT_EQ(parseAs<uint32_t>("g", 16), std::nullopt);
  EXPECT_EQ(parseAs<uint32_t>("a", 10), std::nullopt);
  static_assert(parseAs<int>("1_000").value() == 1000);  // usable in constant expressions
}

}  // namespace
}  // namespace kvl::api::decimal
