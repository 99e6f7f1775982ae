// Fields a document brings that its mapping does not name: inference, the scan that tells them
// apart, and the part of an inferred mapping a change has to add.
#include "index/mapping/dynamic.h"

#include <gtest/gtest.h>

#include <string>

#include "index/json_fixture.h"

namespace kvl::index::mapping {
namespace {

using test::JsonArena;

TEST(Inference, PropertiesFollowTheSampleDocument) {
  JsonArena j;
  const json::Value doc =
      j.parse(R"({"b":true,"i":3,"big":123456789012345678901234,"f":1.5,"s":"x","_meta":1,"":2,)"
              R"("o":{"n":null,"k":[null,7]},"empty":{},"nulls":[null],"nested":[[1]],"none":null,)"
              R"("tags":["x"],"fs":[0.5],"flags":[true],"objs":[{"a":"y"}],)"
              R"("mixed":[{"n":1,"o":{"x":"p"}},{"b":true,"f":2.5,"o":{"y":3}},7]})");
  auto [props, any] = inferProperties(j.mr, doc);
  EXPECT_TRUE(any);
  // Lists of values become list fields (strings as keywords); lists of booleans have no list
  // column and stay unmapped; a list of objects maps what all its objects hold, each field a
  // list field, since the document holds one value per object.
  EXPECT_EQ(*json::stringify(j.mr, props),
            R"({"b":{"type":"boolean"},"i":{"type":"long"},"big":{"type":"long"},)"
            R"("f":{"type":"double"},"s":{"type":"text","fields":{"keyword":{"type":"keyword"}}},)"
            R"("o":{"properties":{"k":{"type":"long","array":true}}},)"
            R"("tags":{"type":"keyword","array":true},"fs":{"type":"double","array":true},)"
            R"("objs":{"properties":{"a":{"type":"keyword","array":true}}},)"
            R"("mixed":{"properties":{"n":{"type":"long","array":true},"o":{"properties":{)"
            R"("x":{"type":"keyword","array":true},"y":{"type":"long","array":true}}},)"
            R"("f":{"type":"double","array":true}}}})");
  EXPECT_FALSE(inferProperties(j.mr, j.parse(R"({"_id":1,"x":null})")).second);
  EXPECT_EQ(*json::stringify(j.mr, inferNothing(j.mr, doc)), "{}");
}

TEST(Inference, MergingKeepsTheFirstTypeOfAPathAndJoinsObjects) {
  JsonArena j;
  json::Value into = j.parse(R"({"a":{"type":"long"},"o":{"properties":{"x":{"type":"long"}}}})");
  mergeProperties(into, j.parse(R"({"a":{"type":"text"},"o":{"properties":{"x":{"type":"text"},)"
                                R"("y":{"type":"boolean"}}},"b":{"type":"double"}})"));
  EXPECT_EQ(*json::stringify(j.mr, into),
            R"({"a":{"type":"long"},"o":{"properties":{"x":{"type":"long"},)"
            R"("y":{"type":"boolean"}}},"b":{"type":"double"}})");
}

TEST(Inference, DottedNamesMapTheObjectsTheyGoThrough) {
  JsonArena j;
  constexpr std::string_view kText = R"({"type":"text","fields":{"keyword":{"type":"keyword"}}})";
  const auto infer = [&](std::string_view doc) {
    return std::string(*json::stringify(j.mr, inferDocument(j.mr, j.parse(doc))));
  };
  struct Case {
    std::string_view doc;
    std::string want;
  } cases[] = {
      // Each spelling alone, and the spellings mixed in one document, map one object path.
      {R"({"log.level":"warn"})",
       std::string(R"({"log":{"properties":{"level":)") + kText.data() + "}}}"},
      {R"({"log.level":"warn","log":{"origin":5}})",
       std::string(R"({"log":{"properties":{"level":)") + kText.data() +
           R"(,"origin":{"type":"long"}}}})"},
      {R"({"log":{"origin":5},"log.level":"warn"})",
       std::string(R"({"log":{"properties":{"origin":{"type":"long"},"level":)") + kText.data() +
           "}}}"},
      {R"({"a":{"b.c":1},"a.b":{"d":2}})",
       R"({"a":{"properties":{"b":{"properties":{"c":{"type":"long"},"d":{"type":"long"}}}}}})"},
      // One value reached twice is a list there: its list form, or none for booleans.
      {R"({"a.b":1,"a":{"b":2},"t.x":"p","t":{"x":"q"},"f.y":true,"f":{"y":false}})",
       R"({"a":{"properties":{"b":{"type":"long","array":true}}},)"
       R"("t":{"properties":{"x":{"type":"keyword","array":true}}},"f":{"properties":{}}})"},
      // A name running into a field another spelling mapped keeps its dots; empty segments too.
      {R"({"a":1,"a.b":2,"x..y":3,"z.":4})",
       R"({"a":{"type":"long"},"a.b":{"type":"long"},"x..y":{"type":"long"},"z.":{"type":"long"}})"},
      // Lists of objects spelt with dotted names give list fields, as lists always do.
      {R"({"items":[{"p.q":1},{"p":{"q":2}}]})",
       R"({"items":{"properties":{"p":{"properties":{"q":{"type":"long","array":true}}}}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(infer(c.doc), c.want) << c.doc;

  // A name of very many segments nests no deeper than inference goes, and costs no recursion.
  std::string name = "s";
  for (int i = 0; i < 400000; ++i) name += ".s";
  const std::string deep = infer(R"({")" + name + R"(":1})");
  EXPECT_LT(deep.size(), 2 * name.size() + 8000);
  EXPECT_NE(deep.find(R"({"type":"long"})"), std::string::npos);

  // What a mapping already names through the object path is not new, however it is spelt.
  const MappedPaths mapped = MappedPaths::of(
      j.parse(R"({"properties":{"log":{"properties":{"level":{"type":"keyword"}}}}})"));
  const json::Value doc = j.parse(R"({"log.level":"warn","log":{"origin":"disk"}})");
  EXPECT_TRUE(mapped.scan(doc).unmapped);
  EXPECT_EQ(*json::stringify(j.mr, mapped.unmapped(j.mr, inferDocument(j.mr, doc))),
            std::string(R"({"log":{"properties":{"origin":)") + kText.data() + "}}}");
}

TEST(DynamicMode, NamedModesAndEverythingElse) {
  JsonArena j;
  struct Case {
    std::string_view value;
    std::optional<Dynamic> want;
  } cases[] = {
      {"true", Dynamic::on},          {R"("true")", Dynamic::on},
      {"false", Dynamic::off},        {R"("false")", Dynamic::off},
      {R"("runtime")", Dynamic::off}, {R"("strict")", Dynamic::strict},
      {R"("strict_allow_templates")", Dynamic::strict},
      {R"("Strict")", std::nullopt},  {"1", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDynamic(j.parse(c.value)), c.want) << c.value;
}

// One mapping, many documents: what each brings.
TEST(MappedPaths, ScanFindsWhatTheMappingDoesNotName) {
  JsonArena j;
  const MappedPaths paths = MappedPaths::of(j.parse(
      R"({"properties":{"a":{"type":"keyword"},"title":{"type":"text","fields":{"raw":{"type":"keyword"}}},)"
      R"("user":{"properties":{"name":{"type":"keyword"},"addr":{"properties":{"city":{"type":"keyword"}}}}},)"
      R"("items":{"properties":{"price":{"type":"double","array":true}}},)"
      R"("blob":{"type":"object","properties":{"x":{"type":"long"}}},"off":{"enabled":false},)"
      R"("dotted.name":{"type":"long"},)"
      R"("quiet":{"dynamic":false,"properties":{"k":{"type":"long"}}},)"
      R"("locked":{"dynamic":"strict","properties":{"k":{"type":"long"},)"
      R"("open":{"dynamic":true,"properties":{}}}}}})"));
  struct Case {
    const char* what;
    std::string_view doc;
    bool unmapped;
    std::optional<std::string> strict;
    std::optional<std::string> concrete{};
  };
  const Case cases[] = {
      {"every member mapped",
       R"({"a":"x","title":"t","user":{"name":"n"},"dotted":{"name":1}})",
       false,
       {}},
      {"a new top-level member", R"({"a":"x","b":1})", true, {}},
      {"a new member of a mapped object", R"({"user":{"age":3}})", true, {}},
      {"deeper", R"({"user":{"addr":{"zip":"z"}}})", true, {}},
      {"in the objects of a list", R"({"items":[{"price":1},{"qty":2}]})", true, {}},
      {"a dotted member names the path", R"({"dotted.name":4,"user.name":"n"})", false, {}},
      {"a dotted member that is new", R"({"user.age":4})", true, {}},
      {"inside a field or an opaque object",
       R"({"title":{"x":1},"blob":{"y":2},"off":{"z":3}})",
       false,
       {}},
      {"a value where the mapping has an object", R"({"user":"bob"})", false, {},
       "object mapping for [user] tried to parse field [user] as object, but found a concrete "
       "value"},
      {"values in a list where the mapping has an object", R"({"user":{"addr":[{"city":"c"},7]}})",
       false, {},
       "object mapping for [user.addr] tried to parse field [addr] as object, but found a "
       "concrete value"},
      {"a typed object takes objects only", R"({"blob":true})", false, {},
       "object mapping for [blob] tried to parse field [blob] as object, but found a concrete "
       "value"},
      {"nulls and lists of objects where the mapping has an object",
       R"({"user":null,"items":[{"price":1},null]})", false, {}},
      {"nothing to map",
       R"({"n":null,"e":[],"l":[[1]],"b":[true],"o":{"n":null},"_x":1,"":2})",
       false,
       {}},
      {"a new member of an object that takes none", R"({"quiet":{"j":1}})", false, {}},
      {"a new member of a strict object", R"({"locked":{"j":1}})", false,
       "mapping set to strict, dynamic introduction of [j] within [locked] is not allowed"},
      {"a strict object refuses even a null", R"({"locked":{"j":null}})", false,
       "mapping set to strict, dynamic introduction of [j] within [locked] is not allowed"},
      {"an object inside a strict one may open again", R"({"locked":{"open":{"q":1}}})", true, {}},
      {"a strict object refuses names inference passes over",
       R"({"locked":{"_j":1}})", false,
       "mapping set to strict, dynamic introduction of [_j] within [locked] is not allowed"},
      {"and an empty name", R"({"locked":{"":1}})", false,
       "mapping set to strict, dynamic introduction of [] within [locked] is not allowed"},
      {"a typed object maps nothing new", R"({"blob":{"fresh":1}})", false, {}},
      {"not an object", "[1]", false, {}},
  };
  for (const Case& c : cases) {
    const MappedPaths::Scan s = paths.scan(j.parse(c.doc));
    EXPECT_EQ(s.unmapped, c.unmapped) << c.what;
    EXPECT_EQ(s.strict, c.strict) << c.what;
    EXPECT_EQ(s.concrete, c.concrete) << c.what;
  }
  const MappedPaths strict = MappedPaths::of(j.parse(R"({"dynamic":"strict"})"));
  EXPECT_EQ(strict.scan(j.parse(R"({"b":1})")).strict,
            "mapping set to strict, dynamic introduction of [b] within [_doc] is not allowed");
  EXPECT_FALSE(
      MappedPaths::of(j.parse(R"({"dynamic":false})")).scan(j.parse(R"({"b":1})")).unmapped);
  // A mode that names nothing is no mode: new fields are taken.
  EXPECT_TRUE(
      MappedPaths::of(j.parse(R"({"dynamic":"maybe"})")).scan(j.parse(R"({"b":1})")).unmapped);
}

// "dynamic" holds at every level: of the mappings, of an object, of an object with a type of
// its own, and of an object a dotted name makes.
TEST(MappedPaths, DynamicHoldsAtEveryLevel) {
  JsonArena j;
  const MappedPaths paths = MappedPaths::of(j.parse(
      R"({"dynamic":"strict","properties":{"o":{"properties":{"a":{"type":"long"}}},)"
      R"("n":{"type":"nested","dynamic":"strict","properties":{"k":{"type":"long"}}},)"
      R"("free":{"dynamic":true,"properties":{"in":{"type":"object","dynamic":false}}},)"
      R"("x.y":{"dynamic":"strict","properties":{}}}})"));
  struct Case {
    const char* doc;
    bool unmapped;
    std::optional<std::string> strict;
  } cases[] = {
      {R"({"o":{"a":1,"b":2}})", false,
       "mapping set to strict, dynamic introduction of [b] within [o] is not allowed"},
      {R"({"n":[{"k":1},{"z":2}]})", false,
       "mapping set to strict, dynamic introduction of [z] within [n] is not allowed"},
      {R"({"free":{"new":1}})", true, {}},
      {R"({"free":{"in":{"anything":1}}})", false, {}},
      {R"({"x":{"y":{"z":1}}})", false,
       "mapping set to strict, dynamic introduction of [z] within [y] is not allowed"},
      {R"({"x.y.z":1})", false,
       "mapping set to strict, dynamic introduction of [x.y.z] within [y] is not allowed"},
  };
  for (const Case& c : cases) {
    const MappedPaths::Scan s = paths.scan(j.parse(c.doc));
    EXPECT_EQ(s.unmapped, c.unmapped) << c.doc;
    EXPECT_EQ(s.strict, c.strict) << c.doc;
  }
}

// Where the mapping keeps new fields out, a field it does not name is in the source only, where
// no query reads it; elsewhere a field not mapped yet is read from the source.
TEST(MappedPaths, ReadableTellsWhatQueriesFindOutsideTheMapping) {
  JsonArena j;
  const MappedPaths open = MappedPaths::of(j.parse(R"({"properties":{"a":{"type":"long"}}})"));
  EXPECT_FALSE(open.keepsFieldsOut());
  EXPECT_TRUE(open.readable("b"));
  MappedPaths paths;
  paths = MappedPaths::of(j.parse(
      R"({"dynamic":false,"properties":{"t":{"type":"text"},)"
      R"("o":{"dynamic":true,"properties":{}},"q":{"properties":{}},)"
      R"("g":{"type":"object","properties":{"x":{"type":"long"}}},"off":{"enabled":false}}})"));
  EXPECT_TRUE(paths.keepsFieldsOut());
  const struct {
    const char* path;
    bool readable;
  } cases[] = {
      {"b", false},        {"b.keyword", false}, {"t", true},     {"t.raw", true},
      {"o.new", true},     {"q.new", false},     {"g.y", true},   {"g.x.deep", true},
      {"off.any", true},   {"o", true},
  };
  for (const auto& c : cases) EXPECT_EQ(paths.readable(c.path), c.readable) << c.path;
}

// A name of a stored mapping (an index written by an older version) may stand for any number of
// objects: reading it, scanning documents against it and freeing it stay safe.
TEST(MappedPaths, AMappingOfAnyDepthIsWalkedWithoutRecursion) {
  JsonArena j;
  std::string name;
  for (int i = 0; i < 200000; ++i) name.append(i == 0 ? "a" : ".a");
  const json::Value mappings =
      j.parse(R"({"properties":{")" + name + R"(":{"type":"long"},"b":{"type":"long"}}})");
  for (int round = 0; round < 2; ++round) {
    MappedPaths paths = MappedPaths::of(mappings);
    const MappedPaths::Scan s = paths.scan(j.parse(R"({"c":1,")" + name + R"(":2})"));
    EXPECT_TRUE(s.unmapped);
    EXPECT_FALSE(s.limit.has_value());
    EXPECT_TRUE(paths.readable(name));
    paths = MappedPaths::of(mappings);  // the replaced tree is freed as the last one is
  }
  // A new name of that depth is refused by its name alone, before anything reads it.
  const MappedPaths plain = MappedPaths::of(j.parse(R"({"properties":{}})"));
  const MappedPaths::Scan s = plain.scan(j.parse(R"({"x":{")" + name + R"(":1}})"));
  ASSERT_TRUE(s.limit.has_value());
  EXPECT_EQ(*s.limit,
            "Limit of mapping depth [20] has been exceeded due to object field "
            "[x.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a]");
}

TEST(MappedPaths, UnmappedKeepsOnlyWhatAChangeMustAdd) {
  JsonArena j;
  const MappedPaths paths = MappedPaths::of(j.parse(
      R"({"properties":{"a":{"type":"keyword"},"user":{"properties":{"name":{"type":"keyword"}}},)"
      R"("quiet":{"dynamic":false,"properties":{}}}})"));
  struct Case {
    const char* what;
    std::string_view props;
    std::string_view want;
  };
  const Case cases[] = {
      {"known fields go, whatever their inferred type",
       R"({"a":{"type":"long"},"b":{"type":"long"}})", R"({"b":{"type":"long"}})"},
      {"an object keeps its new members only",
       R"({"user":{"properties":{"name":{"type":"text"},"age":{"type":"long"}}}})",
       R"({"user":{"properties":{"age":{"type":"long"}}}})"},
      {"an object with nothing new goes", R"({"user":{"properties":{"name":{"type":"text"}}}})",
       "{}"},
      {"a typed value where the mapping has an object goes", R"({"user":{"type":"text"}})", "{}"},
      {"an object that takes no new fields gains none",
       R"({"quiet":{"properties":{"k":{"type":"long"}}}})", "{}"},
      {"a dotted name is read as its path",
       R"({"user.name":{"type":"long"},"user.age":{"type":"long"}})",
       R"({"user.age":{"type":"long"}})"},
  };
  for (const Case& c : cases) {
    const json::Value left = paths.unmapped(j.mr, j.parse(c.props));
    EXPECT_EQ(*json::stringify(j.mr, left), c.want) << c.what;
  }
}

}  // namespace
}  // namespace kvl::index::mapping
