// What a mapping takes: the depth and name-length limits, on mappings and on documents whose
// fields would become one, and the modes "dynamic" may name.
#include "index/mapping/limits.h"

#include <gtest/gtest.h>

#include <string>

#include "index/json_fixture.h"

namespace kvl::index::mapping {
namespace {

using test::JsonArena;

// {"a":{"properties":{"a":...{"x":{"type":"long"}}}}} with `levels` objects around the field.
std::string nested(int levels) {
  // Each pass wraps the definition so far as the member "a" of a new object, and the outermost
  // object becomes "x" under the root properties. So nested(2) puts objects x and x.a around the
  // long at x.a.a, three names deep.
  std::string out = R"({"type":"long"})";
  for (int i = 0; i < levels; ++i) out = R"({"properties":{"a":)" + out + "}}";
  return R"({"properties":{"x":)" + out + "}}";
}

// "a.a. ... .a" of `levels` names.
std::string dotted(size_t levels) {
  // Names are joined by dots with no trailing dot, so dotted(3) is "a.a.a"; two bytes per name
  // covers the 2n-1 characters.
  std::string out;
  out.reserve(levels * 2);
  for (size_t i = 0; i < levels; ++i) out.append(i == 0 ? "a" : ".a");
  return out;
}

// Settings may nest objects, use dotted keys, or drop the leading "index.". A numeric string is
// read as a number, a depth above the maximum is cut to kMaxDepthLimit, and zero or a non-number
// leaves the default.
TEST(MappingLimits, SettingsGiveTheLimitsInAnySpelling) {
  JsonArena j;
  struct Case {
    const char* settings;
    int64_t depth;
    int64_t name_length;
  } cases[] = {
      {"{}", kDefaultDepthLimit, kDefaultNameLengthLimit},
      {R"({"index":{"mapping":{"depth":{"limit":"5"}}}})", 5, kDefaultNameLengthLimit},
      {R"({"index.mapping.field_name_length.limit":40,"mapping.depth.limit":3})", 3, 40},
      {R"({"index.mapping.depth.limit":1000})", kMaxDepthLimit, kDefaultNameLengthLimit},
      {R"({"index.mapping.depth.limit":0,"index.mapping.field_name_length.limit":"x"})",
       kDefaultDepthLimit, kDefaultNameLengthLimit},
  };
  // One arena serves every case, so each parsed fixture stays alive to the end of the test.
  for (const Case& c : cases) {
    const MappingLimits l = limitsOf(j.parse(c.settings));
    EXPECT_EQ(l.depth, c.depth) << c.settings;
    EXPECT_EQ(l.name_length, c.name_length) << c.settings;
  }
}

TEST(MappingLimits, MappingsDeeperOrLongerThanTheLimitsAreRefused) {
  JsonArena j;
  // With a depth limit of 3 a leaf may sit three names deep. The error names the object whose
  // member would sit fourth.
  const MappingLimits small{.depth = 3, .name_length = 5};
  struct Case {
    const char* what;
    std::string mappings;
    MappingLimits limits;
    std::optional<std::string> reason;  // nothing: taken
  };
  // nested(n) puts its leaf n+1 names deep, so under limit 3 nested(2) is taken and nested(3) is
  // refused at x.a.a. Each dotted part counts as one level, and members of a typed nested object
  // count the same way. The name limit applies to each dotted part and to each multi-field name,
  // and it counts characters, so five two-byte "é" pass a limit of 5.
  const Case cases[] = {
      {"a field at the limit", nested(2), small, {}},
      {"one object too many", nested(3), small,
       "Limit of mapping depth [3] has been exceeded due to object field [x.a.a]"},
      {"dots count as objects",
       R"({"properties":{"o":{"properties":{"b.c.d":{"type":"long"}}}}})", small,
       "Limit of mapping depth [3] has been exceeded due to object field [o.b.c]"},
      {"dots at the limit", R"({"properties":{"b.c":{"properties":{"d":{"type":"long"}}}}})",
       small, {}},
      {"the default limit", nested(19), {}, {}},
      {"past the default limit", nested(20), {},
       "Limit of mapping depth [20] has been exceeded due to object field "
       "[x.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a]"},
      {"a typed object counts too",
       R"({"properties":{"o":{"type":"nested","properties":{"p":{"properties":{"q":{"properties":{"r":{"type":"long"}}}}}}}}})",
       small, "Limit of mapping depth [3] has been exceeded due to object field [o.p.q]"},
      {"a long name", R"({"properties":{"abcdef":{"type":"long"}}})", small,
       "Field name [abcdef] is longer than the limit of [5] characters"},
      {"one long name of a dotted path", R"({"properties":{"ab.abcdef":{"type":"long"}}})",
       small, "Field name [abcdef] is longer than the limit of [5] characters"},
      {"a long multi-field name",
       R"({"properties":{"t":{"type":"text","fields":{"keyword":{"type":"keyword"}}}}})", small,
       "Field name [keyword] is longer than the limit of [5] characters"},
      {"characters, not bytes", R"({"properties":{"ééééé":{"type":"long"}}})", small, {}},
  };
  for (const Case& c : cases) {
    const auto problem = mappingProblem(j.parse(c.mappings), c.limits);
    // Presence is checked first, so a case expected to pass never reaches *c.reason.
    ASSERT_EQ(problem.has_value(), c.reason.has_value()) << c.what;
    if (!problem) continue;
    EXPECT_EQ(problem->kind, MappingProblem::Kind::limit) << c.what;
    EXPECT_EQ(problem->reason, *c.reason) << c.what;
  }
}

TEST(MappingLimits, AHostileNameIsRefusedQuotedShort) {
  JsonArena j;
  // 400,000 levels in one name: refused in one pass over it, the quoted path cut short.
  const std::string name = dotted(400000);
  // With the default depth of 20, the message quotes only the first 20 names of the path, not all
  // 400,000.
  const auto problem =
      mappingProblem(j.parse(R"({"properties":{")" + name + R"(":{"type":"long"}}})"), {});
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->reason,
            "Limit of mapping depth [20] has been exceeded due to object field "
            "[a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a]");
  // 40000 characters exceed the default name limit, which the message shows as 32766. The quoted
  // name is cut to its first 256 characters followed by "...".
  const std::string long_name(40000, 'x');
  const auto too_long = documentLimitProblem(j.parse(R"({")" + long_name + R"(":1})"), {});
  ASSERT_TRUE(too_long.has_value());
  EXPECT_EQ(*too_long, "Field name [" + std::string(256, 'x') +
                           "...] is longer than the limit of [32766] characters");
}

// Booleans and the strings shown are taken at the root and inside objects, typed or not. Anything
// else, including a number or a case variant, is a Kind::dynamic problem that names the object by
// path, or _doc at the root.
TEST(MappingLimits, DynamicNamesAModeAtEveryLevel) {
  JsonArena j;
  for (const char* good :
       {R"({"dynamic":true})", R"({"dynamic":"false"})", R"({"dynamic":"runtime"})",
        R"({"dynamic":"strict_allow_templates"})",
        R"({"properties":{"o":{"dynamic":"strict","properties":{}}}})",
        R"({"properties":{"o":{"type":"object","dynamic":false}}})"}) {
    EXPECT_FALSE(mappingProblem(j.parse(good), {}).has_value()) << good;
  }
  struct Case {
    const char* mappings;
    const char* reason;
  } cases[] = {
      {R"({"dynamic":"banana"})",
       "unknown value [banana] for [dynamic] of [_doc]: it must be true, false, strict, "
       "strict_allow_templates or runtime"},
      {R"({"properties":{"o":{"properties":{"p":{"dynamic":1,"properties":{}}}}}})",
       "unknown value [1] for [dynamic] of [o.p]: it must be true, false, strict, "
       "strict_allow_templates or runtime"},
      {R"({"properties":{"n":{"type":"nested","dynamic":"Strict"}}})",
       "unknown value [Strict] for [dynamic] of [n]: it must be true, false, strict, "
       "strict_allow_templates or runtime"},
  };
  for (const Case& c : cases) {
    const auto problem = mappingProblem(j.parse(c.mappings), {});
    ASSERT_TRUE(problem.has_value()) << c.mappings;
    EXPECT_EQ(problem->kind, MappingProblem::Kind::dynamic);
    EXPECT_EQ(problem->reason, c.reason);
  }
}

// Dotted keys expand into objects, and array elements sit at the array's own level, so under l the
// "n" in [{"m":{"n":1}}] is three deep. Null values, the _x key and the empty key are not counted.
TEST(MappingLimits, ADocumentIsHeldToTheLimitsOfTheFieldsItWouldMap) {
  JsonArena j;
  const MappingLimits small{.depth = 2, .name_length = 8};
  struct Case {
    const char* doc;
    std::optional<std::string> reason;
  } cases[] = {
      {R"({"a":{"b":1},"c.d":"x"})", {}},
      {R"({"a":{"b":{"c":1}}})",
       "Limit of mapping depth [2] has been exceeded due to object field [a.b]"},
      {R"({"a":{"b.c":1}})", "Limit of mapping depth [2] has been exceeded due to object field [a.b]"},
      {R"({"l":[{"m":{"n":1}}]})",
       "Limit of mapping depth [2] has been exceeded due to object field [l.m]"},
      // What no field comes from is not held: nulls, and names inference passes over.
      {R"({"a":{"b":{"c":null}},"_x":{"y":{"z":1}},"":{"y":{"z":1}}})", {}},
      {R"({"longername":1})", "Field name [longername] is longer than the limit of [8] characters"},
  };
  for (const Case& c : cases) {
    // Comparing the optionals checks both absence and the message text in one step.
    EXPECT_EQ(documentLimitProblem(j.parse(c.doc), small), c.reason) << c.doc;
  }
}

}  // namespace
}  // namespace kvl::index::mapping
