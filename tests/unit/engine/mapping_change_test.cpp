// Add-only mapping changes: which fields a change adds, what the stored mappings become, which
// changes are refused, and which added fields can become columns of a live collection.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <variant>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"

namespace kvl::engine::local {
namespace {

namespace json = api::jsonutil;
namespace mp = index::mapping;

constexpr std::string_view kOld =
    R"({"dynamic":false,"properties":{"n":{"type":"long"},"title":{"type":"text"},)"
    R"("user":{"properties":{"name":{"type":"keyword"}}}},"_meta":{"v":1}})";

struct MergeCase {
  const char* what;
  std::string_view old_mappings;
  std::string_view body;
  std::vector<std::string> added;  // paths, in order
  std::string merged;              // compact JSON
};

TEST(MergeMappings, AddsOnlyNewNamesAndKeepsEverythingElse) {
  const std::string old_same =
      R"({"dynamic":false,"properties":{"n":{"type":"long"},"title":{"type":"text"},)"
      R"("user":{"properties":{"name":{"type":"keyword"}}}},"_meta":{"v":1}})";
  const MergeCase cases[] = {
      {"same type again changes nothing",
       kOld,
       R"({"properties":{"n":{"type":"long"}}})",
       {},
       old_same},
      {"no properties in the body", kOld, R"({"dynamic":true})", {}, old_same},
      {"body not an object", kOld, "[1]", {}, old_same},
      {"new fields are appended in body order, top-level members keep their places",
       kOld,
       R"({"properties":{"z":{"type":"double"},"n":{"type":"long"},"a":{"type":"boolean"}}})",
       {"z", "a"},
       R"({"dynamic":false,"properties":{"n":{"type":"long"},"title":{"type":"text"},)"
       R"("user":{"properties":{"name":{"type":"keyword"}}},"z":{"type":"double"},)"
       R"("a":{"type":"boolean"}},"_meta":{"v":1}})"},
      {"a new field brings its sub-fields",
       kOld,
       R"({"properties":{"t2":{"type":"text","fields":{"raw":{"type":"keyword"}}}}})",
       {"t2", "t2.raw"},
       R"({"dynamic":false,"properties":{"n":{"type":"long"},"title":{"type":"text"},)"
       R"("user":{"properties":{"name":{"type":"keyword"}}},)"
       R"("t2":{"type":"text","fields":{"raw":{"type":"keyword"}}}},"_meta":{"v":1}})"},
      {"sub-fields and children under an existing name are dropped",
       kOld,
       R"({"properties":{"title":{"type":"text","fields":{"raw":{"type":"keyword"}}},)"
       R"("user":{"properties":{"age":{"type":"integer"}}}}})",
       {},
       old_same},
      {"old mappings without properties get them last",
       R"({"dynamic":false})",
       R"({"properties":{"k":{"type":"keyword"}}})",
       {"k"},
       R"({"dynamic":false,"properties":{"k":{"type":"keyword"}}})"},
      {"old mappings that are not an object",
       "null",
       R"({"properties":{"o":{"properties":{"d":{"type":"date"}}}}})",
       {"o.d"},
       R"({"properties":{"o":{"properties":{"d":{"type":"date"}}}}})"},
  };
  for (const MergeCase& c : cases) {
    std::pmr::monotonic_buffer_resource mr;
    auto old_v = json::parse(mr, c.old_mappings);
    auto body = json::parse(mr, c.body);
    ASSERT_TRUE(old_v && body) << c.what;
    auto m = mergeMappings(mr, *old_v, *body);
    ASSERT_TRUE(m.has_value()) << c.what << ": " << errName(m.error());
    std::vector<std::string> paths;
    for (const auto& f : m->added) paths.push_back(f.path);
    EXPECT_EQ(paths, c.added) << c.what;
    auto text = json::stringify(mr, m->merged);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.merged) << c.what;
    // The merged mappings must read back as a valid mapping for the next snapshot.
    EXPECT_TRUE(mp::parseMappings(m->merged).has_value()) << c.what;
  }
}

TEST(MergeMappings, RefusesTypeChangesAndMalformedProperties) {
  struct Case {
    const char* what;
    std::string_view old_mappings;
    std::string_view body;
    Err want;
  };
  const Case cases[] = {
      {"integer over long", kOld, R"({"properties":{"n":{"type":"integer"}}})", Err::BadMapping},
      {"nested path changes type", kOld,
       R"({"properties":{"user":{"properties":{"name":{"type":"text"}}}}})", Err::BadMapping},
      {"conflict after an acceptable new field", kOld,
       R"({"properties":{"z":{"type":"long"},"title":{"type":"keyword"}}})", Err::BadMapping},
      {"body properties not an object", kOld, R"({"properties":[]})", Err::BadMapping},
      {"body property not an object", kOld, R"({"properties":{"x":1}})", Err::BadMapping},
      {"stored properties not an object", R"({"properties":"x"})",
       R"({"properties":{"z":{"type":"long"}}})", Err::BadMapping},
      {"vector without a dimension", kOld, R"({"properties":{"v":{"type":"knn_vector"}}})",
       Err::BadMapping},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource mr;
    auto old_v = json::parse(mr, c.old_mappings);
    auto body = json::parse(mr, c.body);
    ASSERT_TRUE(old_v && body) << c.what;
    auto m = mergeMappings(mr, *old_v, *body);
    ASSERT_FALSE(m.has_value()) << c.what;
    EXPECT_EQ(m.error(), c.want) << c.what;
  }
}

TEST(LiveColumnSpec, OnlyScalarKindsGetAnIndexedColumn) {
  using FT = zvec::FieldType;
  struct Case {
    std::string_view type;
    bool array;
    std::optional<FT> want;
  };
  const Case cases[] = {
      {"long", false, FT::int64},          {"date", false, FT::int64},
      {"integer", false, FT::int32},       {"short", false, FT::int32},
      {"byte", false, FT::int32},          {"float", false, FT::float32},
      {"double", false, FT::float64},      {"boolean", false, FT::boolean},
      {"long", true, FT::array_int64},     {"double", true, FT::array_double},
      {"text", false, std::nullopt},       {"keyword", false, std::nullopt},
      {"knn_vector", false, std::nullopt}, {"rank_features", false, std::nullopt},
      {"geo_point", false, std::nullopt},
  };
  for (const Case& c : cases) {
    mp::FieldDef f;
    f.path = "a.b";
    f.col = mp::colName(f.path);
    f.os_type = mp::parseOsType(c.type);
    f.is_array = c.array;
    auto spec = liveColumnSpec(f);
    ASSERT_EQ(spec.has_value(), c.want.has_value()) << c.type;
    if (!spec) continue;
    EXPECT_EQ(spec->type, *c.want) << c.type;
    EXPECT_EQ(spec->name, f.col);
    EXPECT_TRUE(spec->nullable);
    EXPECT_EQ(spec->dimension, 0u);
    const auto* inv = std::get_if<zvec::InvertIndex>(&spec->index);
    ASSERT_NE(inv, nullptr) << c.type;
    EXPECT_TRUE(inv->range_opt && inv->wildcard);
  }
}

}  // namespace
}  // namespace kvl::engine::local
