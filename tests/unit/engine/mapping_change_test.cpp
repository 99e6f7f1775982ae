// Add-only mapping changes: which fields a change adds, what the stored mappings become, which
// changes are refused, and which added fields can become columns of a live collection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "fsx.h"
#include "index/metastore.h"
#include "local_test_fixture.h"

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
      {"no properties in the body", kOld, R"({"_meta":{"v":2}})", {}, old_same},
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
      {"sub-fields under an existing field are dropped",
       kOld,
       R"({"properties":{"title":{"type":"text","fields":{"raw":{"type":"keyword"}}}}})",
       {},
       old_same},
      {"an existing object gains the properties it lacks, in a copy",
       kOld,
       R"({"properties":{"user":{"properties":{"age":{"type":"integer"},)"
       R"("name":{"type":"keyword"},"addr":{"properties":{"city":{"type":"keyword"}}}}}}})",
       {"user.age", "user.addr.city"},
       R"({"dynamic":false,"properties":{"n":{"type":"long"},"title":{"type":"text"},)"
       R"("user":{"properties":{"name":{"type":"keyword"},"age":{"type":"integer"},)"
       R"("addr":{"properties":{"city":{"type":"keyword"}}}}}},"_meta":{"v":1}})"},
      {"properties under a typed field are dropped",
       kOld,
       R"({"properties":{"title":{"properties":{"x":{"type":"long"}}}}})",
       {},
       old_same},
      {"the body's dynamic mode replaces the index's in its place",
       kOld,
       R"({"dynamic":"strict"})",
       {},
       R"({"dynamic":"strict","properties":{"n":{"type":"long"},"title":{"type":"text"},)"
       R"("user":{"properties":{"name":{"type":"keyword"}}}},"_meta":{"v":1}})"},
      {"a value that names no mode is not taken", kOld, R"({"dynamic":"sometimes"})", {}, old_same},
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
    const std::string old_text(*json::stringify(mr, *old_v));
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
    EXPECT_EQ(*json::stringify(mr, *old_v), old_text) << c.what << ": the old mappings changed";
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

TEST(LiveColumnSpec, ScalarsKeywordsAndTextsGetAColumnOtherKindsNone) {
  using FT = store::FieldType;
  enum class Ix { invert, fts, none };
  struct Case {
    std::string_view type;
    bool array;
    bool with_fts;
    std::optional<FT> want;
    Ix index;
  };
  const Case cases[] = {
      {"long", false, true, FT::int64, Ix::invert},
      {"date", false, true, FT::int64, Ix::invert},
      {"integer", false, true, FT::int32, Ix::invert},
      {"short", false, true, FT::int32, Ix::invert},
      {"byte", false, true, FT::int32, Ix::invert},
      {"float", false, true, FT::float32, Ix::invert},
      {"double", false, true, FT::float64, Ix::invert},
      {"boolean", false, true, FT::boolean, Ix::invert},
      {"long", true, true, FT::array_int64, Ix::invert},
      {"double", true, true, FT::array_double, Ix::invert},
      {"keyword", false, true, FT::string, Ix::invert},
      {"keyword", true, true, FT::array_string, Ix::invert},
      // A text's full-text index comes with its column, or on first use when indexes are lazy.
      {"text", false, true, FT::string, Ix::fts},
      {"text", false, false, FT::string, Ix::none},
      {"knn_vector", false, true, std::nullopt, Ix::none},
      {"rank_features", false, true, std::nullopt, Ix::none},
      {"geo_point", false, true, std::nullopt, Ix::none},
  };
  for (const Case& c : cases) {
    mp::FieldDef f;
    f.path = "a.b";
    f.col = mp::colName(f.path);
    f.os_type = mp::parseOsType(c.type);
    f.is_array = c.array;
    auto spec = liveColumnSpec(f, c.with_fts);
    ASSERT_EQ(spec.has_value(), c.want.has_value()) << c.type;
    if (!spec) continue;
    EXPECT_EQ(spec->type, *c.want) << c.type;
    EXPECT_EQ(spec->name, f.col);
    EXPECT_TRUE(spec->nullable);
    EXPECT_EQ(spec->dimension, 0u);
    switch (c.index) {
      case Ix::invert: {
        const auto* inv = std::get_if<store::InvertIndex>(&spec->index);
        ASSERT_NE(inv, nullptr) << c.type;
        EXPECT_TRUE(inv->range_opt && inv->wildcard);
        break;
      }
      case Ix::fts:
        EXPECT_NE(std::get_if<store::FtsIndex>(&spec->index), nullptr) << c.type;
        break;
      case Ix::none:
        EXPECT_TRUE(std::holds_alternative<std::monostate>(spec->index)) << c.type;
        break;
    }
  }
}

}  // namespace
}  // namespace kvl::engine::local

namespace kvl::engine::local {
namespace {

class PutMappingTest : public testutil::EngineTest {
 protected:
  json::Value body(std::string_view text) {
    auto v = json::parse(mr_, text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::null();
  }
  // meta.json as written, for the members a restart reads.
  json::Value metaFile(std::string_view name) {
    std::ifstream in(index::metastore::metaPath({.data_dir = dir_, .uuid = uuidOf(name)}));
    std::stringstream ss;
    ss << in.rdbuf();
    files_.push_back(ss.str());
    auto v = json::parse(mr_, files_.back());
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::null();
  }
  static std::vector<std::string> strings(const std::optional<json::Value>& v) {
    std::vector<std::string> out;
    if (!v || !v->isArray()) return out;
    for (const auto& e : v->arrayRef()) out.emplace_back(json::asStr(e).value_or("?"));
    return out;
  }
  std::deque<std::string> files_;
};

TEST_F(PutMappingTest, OnAFilledIndexScalarsAndTextsBecomeColumnsAndVectorsStayInTheSource) {
  create("x");
  ASSERT_TRUE(put("x", "1", R"({"body":"stored before the change"})").has_value());
  eng_->op_sink = rec_.sink();
  const std::string_view req =
      R"({"properties":{"n2":{"type":"long"},"body":{"type":"text"},"n":{"type":"integer"},)"
      R"("tag":{"type":"keyword"},"v":{"type":"knn_vector","dimension":2}}})";
  auto r = eng_->putMapping(mr_, "x", body(req));
  ASSERT_TRUE(r.has_value()) << errName(r.error());

  const auto& table = state("x").snap().table;
  for (std::string_view path : {"n2", "body", "tag"}) {
    ASSERT_NE(table.byPath(path), nullptr) << path;
    EXPECT_EQ(table.byPath(path)->state, mp::FieldState::columned) << path;
  }
  ASSERT_NE(table.byPath("v"), nullptr);
  EXPECT_EQ(table.byPath("v")->state, mp::FieldState::source_only);
  EXPECT_EQ(strings(json::get(metaFile("x"), "source_only")), std::vector<std::string>{"v"});

  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::put_mapping);
  EXPECT_EQ(rec_.recs[0].index, "x");
  EXPECT_EQ(rec_.recs[0].payload, req) << "the request as received, not the merged result";

  // The new columns take values, and everything survives a restart.
  ASSERT_TRUE(put("x", "2", R"({"n":2,"n2":7,"body":"hello","tag":"t"})").has_value());
  reopen();
  const auto& again = state("x").snap().table;
  for (std::string_view path : {"n2", "body", "tag"}) {
    ASSERT_NE(again.byPath(path), nullptr) << path;
    EXPECT_EQ(again.byPath(path)->state, mp::FieldState::columned) << path;
  }
  EXPECT_EQ(again.byPath("v")->state, mp::FieldState::source_only);
  auto got = eng_->getDoc(mr_, "x", "2");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_NE((*got)->source.find("hello"), std::string_view::npos);
}

TEST_F(PutMappingTest, AReplicatedRecordRepeatsTheMergeWithoutLoggingItAgain) {
  create("x");
  ASSERT_TRUE(put("x", "1").has_value());
  eng_->op_sink = rec_.sink();
  const oprecord::Record rec{.index = "x",
                             .payload = R"({"properties":{"n2":{"type":"long"}}})",
                             .op = oprecord::OpKind::put_mapping};
  for (int i = 0; i < 2; ++i) {  // applying the same record again changes nothing
    auto r = eng_->applyReplicated(mr_, rec);
    ASSERT_TRUE(r.has_value()) << errName(r.error());
    const auto* f = state("x").snap().table.byPath("n2");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->state, mp::FieldState::columned);
  }
  EXPECT_TRUE(rec_.recs.empty()) << "a replicated change is not logged a second time";

  const oprecord::Record clash{.index = "x",
                               .payload = R"({"properties":{"n2":{"type":"keyword"}}})",
                               .op = oprecord::OpKind::put_mapping};
  EXPECT_EQ(eng_->applyReplicated(mr_, clash).error(), Err::BadMapping);
}

TEST_F(PutMappingTest, RefusedChangesLeaveIndexAndLogUntouched) {
  create("x");
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "x").has_value());
  eng_->op_sink = rec_.sink();
  const MetaSnapshot* before = &state("x").snap();
  struct Case {
    std::string_view name, req;
    Err want;
  };
  const Case cases[] = {
      {"x", R"({"properties":{"n":{"type":"long"},"z":{"type":"long"}}})", Err::BadMapping},
      {"x", R"({"properties":7})", Err::BadMapping},
      {"al", R"({"properties":{"z":{"type":"long"}}})", Err::IndexNotFound},
      {"nope", R"({"properties":{"z":{"type":"long"}}})", Err::IndexNotFound},
  };
  for (const Case& c : cases) {
    auto r = eng_->putMapping(mr_, c.name, body(c.req));
    ASSERT_FALSE(r.has_value()) << c.req;
    EXPECT_EQ(r.error(), c.want) << c.req;
  }
  // Deferred mode refuses a conflict at once, and only logs an accepted change.
  eng_->defer_apply = true;
  auto conflict = eng_->putMapping(mr_, "x", body(R"({"properties":{"tag":{"type":"text"}}})"));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_TRUE(rec_.recs.empty());
  ASSERT_TRUE(eng_->putMapping(mr_, "x", body(R"({"properties":{"z":{"type":"long"}}})")));
  EXPECT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(&state("x").snap(), before);
  EXPECT_EQ(state("x").snap().table.byPath("z"), nullptr);
}

TEST_F(PutMappingTest, TheTotalFieldsLimitRefusesCreationAndChangesWholly) {
  auto props = [](int n, std::string_view type) {
    std::string out = R"({"properties":{)";
    for (int i = 0; i < n; ++i)
      out +=
          (i ? ",\"f" : "\"f") + std::to_string(i) + R"(":{"type":")" + std::string(type) + "\"}";
    return out + "}}";
  };
  // Parsed values refer to their text, which must outlive them.
  std::deque<std::string> texts;
  auto held = [&](std::string text) { return body(texts.emplace_back(std::move(text))); };
  auto create_body = [&](std::string_view settings, const std::string& mappings) {
    return held(R"({"settings":)" + std::string(settings) + R"(,"mappings":)" + mappings + "}");
  };
  // 1000 fields pass the default; the 1001st (here a sub-field) does not.
  ASSERT_TRUE(eng_->createIndex(mr_, "full", create_body("{}", props(1000, "long"))));
  const std::string with_sub = props(999, "long").substr(0, props(999, "long").size() - 2) +
                               R"(,"t":{"type":"text","fields":{"k":{"type":"keyword"}}}}})";
  struct Case {
    std::string name, settings, mappings;
    bool ok;
    int64_t limit;
  };
  const Case cases[] = {
      {"sub", "{}", with_sub, false, 1000},
      {"flat", R"({"index.mapping.total_fields.limit":"3"})", props(4, "long"), false, 3},
      {"nested", R"({"index":{"mapping":{"total_fields":{"limit":4}}}})", props(4, "long"), true,
       0},
      {"mixed", R"({"index":{"mapping.total_fields.limit":1}})", props(2, "long"), false, 1},
      // Objects count as fields too.
      {"objects", R"({"mapping":{"total_fields":{"limit":2}}})",
       R"({"properties":{"o":{"properties":{"a":{"type":"long"},"b":{"type":"long"}}}}})", false,
       2},
  };
  for (const Case& c : cases) {
    auto r = eng_->createIndex(mr_, c.name, create_body(c.settings, c.mappings));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(eng_->exists(c.name), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), Err::TooManyFields) << c.name;
      EXPECT_EQ(r.error().fields_limit, c.limit) << c.name;
    }
  }

  // A change that would pass the limit changes nothing and logs nothing; one within it goes.
  ASSERT_TRUE(eng_->createIndex(
      mr_, "few", create_body(R"({"index.mapping.total_fields.limit":3})", props(2, "long"))));
  eng_->op_sink = rec_.sink();
  const MetaSnapshot* before = &state("few").snap();
  auto over = eng_->putMapping(mr_, "few",
                               body(R"({"properties":{"x":{"type":"long"},"y":{"type":"long"}}})"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Err::TooManyFields);
  EXPECT_EQ(over.error().fields_limit, 3);
  EXPECT_EQ(&state("few").snap(), before);
  EXPECT_TRUE(rec_.recs.empty());
  ASSERT_TRUE(eng_->putMapping(mr_, "few", body(R"({"properties":{"x":{"type":"long"}}})")));
  EXPECT_NE(state("few").snap().table.byPath("x"), nullptr);
  // Naming only fields it already has is no change, whatever the count.
  ASSERT_TRUE(eng_->putMapping(mr_, "full", held(props(1000, "long"))));
}

// "index.max-total-fields" caps every index: a creation that asks for more is refused, naming
// both numbers, and an index's own limit (or the default) never reaches past it.
TEST_F(PutMappingTest, TheServerCapBoundsEveryIndexsOwnLimit) {
  auto props = [](int n) {
    std::string out = R"({"properties":{)";
    for (int i = 0; i < n; ++i)
      out += (i ? ",\"f" : "\"f") + std::to_string(i) + R"(":{"type":"long"})";
    return out + "}}";
  };
  std::deque<std::string> texts;
  auto create_body = [&](std::string_view settings, int fields) {
    return body(texts.emplace_back(R"({"settings":)" + std::string(settings) + R"(,"mappings":)" +
                                   props(fields) + "}"));
  };
  eng_->max_total_fields = 5;
  struct Case {
    std::string name, settings;
    int fields;
    bool ok;
    int64_t limit, cap;
  };
  const Case cases[] = {
      {"above", R"({"index.mapping.total_fields.limit":6})", 1, false, 6, 5},
      {"far-above", R"({"index":{"mapping":{"total_fields":{"limit":100000000}}}})", 1, false,
       100000000, 5},
      {"at", R"({"index.mapping.total_fields.limit":5})", 5, true, 0, 0},
      {"default", "{}", 6, false, 5, 0},
      {"below", R"({"index.mapping.total_fields.limit":2})", 3, false, 2, 0},
  };
  for (const Case& c : cases) {
    auto r = eng_->createIndex(mr_, c.name, create_body(c.settings, c.fields));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(eng_->exists(c.name), c.ok) << c.name;
    if (r) continue;
    EXPECT_EQ(r.error(), Err::TooManyFields) << c.name;
    EXPECT_EQ(r.error().fields_limit, c.limit) << c.name;
    EXPECT_EQ(r.error().fields_cap, c.cap) << c.name;
  }
  // An index made before the cap was lowered keeps its limit only up to the cap.
  eng_->max_total_fields = 3;
  auto over = eng_->putMapping(mr_, "at", body(R"({"properties":{"x":{"type":"long"}}})"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().fields_limit, 3);
}

// A thousand added numbers become columns of a live collection with one schema change, and
// the store filters on the last of them before and after a restart.
TEST_F(PutMappingTest, AWideChangeOnAFilledIndexGivesEveryNumberItsColumn) {
  create(
      "x",
      R"({"settings":{"index.mapping.total_fields.limit":5000},"mappings":{"properties":{"n":{"type":"long"}}}})");
  ASSERT_TRUE(put("x", "1", R"({"n":1})").has_value());
  std::string req = R"({"properties":{"t":{"type":"text"})";
  for (int i = 0; i < 1000; ++i) req += ",\"f" + std::to_string(i) + R"(":{"type":"long"})";
  req += "}}";
  ASSERT_TRUE(eng_->putMapping(mr_, "x", body(req)).has_value());
  const auto& table = state("x").snap().table;
  for (int i : {0, 500, 999}) {
    const auto* f = table.byPath("f" + std::to_string(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f->state, mp::FieldState::columned) << i;
  }
  EXPECT_EQ(table.byPath("t")->state, mp::FieldState::columned);
  ASSERT_TRUE(put("x", "2", R"({"n":2,"f999":7,"t":"hello"})").has_value());
  for (int round = 0; round < 2; ++round) {
    auto n = state("x").coll.count({.filter = "f999 = 7"}, 10);
    ASSERT_TRUE(n.has_value()) << round;
    EXPECT_EQ(*n, 1u) << round;
    if (round == 0) reopen();
  }
}

// Documents stored before a field was mapped hold its values in their sources only: the change
// fills the new column from them, also for what is written while it runs, and a replica does
// the same when it applies the record.
TEST_F(PutMappingTest, StoredValuesOfAnAddedFieldFillItsNewColumn) {
  constexpr int kDocs = 1500;
  for (std::string_view index : {"x", "y"}) {
    // Fields the mapping does not name stay in the sources only, as in indexes written before
    // documents mapped their own fields.
    create(index, R"({"mappings":{"dynamic":false}})");
    std::vector<std::string> ids, srcs;
    for (int i = 0; i < kDocs; ++i) {
      ids.push_back("d" + std::to_string(i));
      // Every other document holds a number, some a text that is none, the rest nothing.
      srcs.push_back(i % 2 == 0    ? R"({"m":)" + std::to_string(i) + R"(,"flag":true})"
                     : i % 10 == 1 ? std::string(R"({"m":"many"})")
                                   : std::string(R"({"tag":"a"})"));
    }
    std::vector<Engine::BulkDocIn> in;
    for (int i = 0; i < kDocs; ++i) in.push_back({.id = ids[i], .source = srcs[i]});
    auto out = eng_->bulkIndexDocs(mr_, index, in);
    ASSERT_TRUE(out.has_value());
  }
  const std::string_view req = R"({"properties":{"m":{"type":"long"},"flag":{"type":"boolean"}}})";

  // Writes go on while the change runs: new documents, and documents of the pass written
  // again with other values, which the fill must not take back.
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    std::pmr::monotonic_buffer_resource mr;
    for (int k = 0; k < 400 && !stop.load(); ++k) {
      const std::string src = R"({"m":)" + std::to_string(100000 + k) + "}";
      const std::string id = k % 2 == 0 ? "w" + std::to_string(k) : "d" + std::to_string(2 * k);
      if (eng_->indexDoc(mr, {.index = "x", .id = id, .source = src}).has_value()) ++written;
    }
  });
  auto r = eng_->putMapping(mr_, "x", body(req));
  stop = true;
  writer.join();
  ASSERT_TRUE(r.has_value()) << errName(r.error());

  // The replica's road: the logged record applied.
  const oprecord::Record rec{.index = "y", .payload = req, .op = oprecord::OpKind::put_mapping};
  ASSERT_TRUE(eng_->applyReplicated(mr_, rec).has_value());

  for (std::string_view index : {"x", "y"}) {
    const auto& table = state(index).snap().table;
    ASSERT_NE(table.byPath("m"), nullptr) << index;
    EXPECT_EQ(table.byPath("m")->state, mp::FieldState::columned) << index;
    EXPECT_TRUE(strings(json::get(metaFile(index), "source_only")).empty()) << index;
    // What the column holds is what the sources hold, document by document.
    int numbers = 0, flags = 0, rewritten = 0;
    for (int i = 0; i < kDocs + 400; ++i) {
      const std::string id = (i < kDocs ? "d" : "w") + std::to_string(i < kDocs ? i : i - kDocs);
      auto got = eng_->getDoc(mr_, index, id);
      ASSERT_TRUE(got.has_value());
      if (!got->has_value()) continue;
      auto src = json::parse(mr_, (*got)->source);
      ASSERT_TRUE(src.has_value());
      const auto m = json::get(*src, "m");
      if (m && m->isInt()) ++numbers;
      if (m && m->isInt() && m->intValue() >= 100000) ++rewritten;
      if (json::get(*src, "flag")) ++flags;
    }
    auto& coll = state(index).coll;
    EXPECT_EQ(coll.count({.filter = "m >= 0"}, 100000).value_or(0), uint64_t(numbers)) << index;
    EXPECT_EQ(coll.count({.filter = "m >= 100000"}, 100000).value_or(0), uint64_t(rewritten))
        << index;
    EXPECT_EQ(coll.count({.filter = "flag = true"}, 100000).value_or(0), uint64_t(flags)) << index;
  }
  EXPECT_GT(written.load(), 0);
}

// A mapping change holds only its index: it goes through while another thread holds the
// registry for reading, as every request that pins an index does.
TEST_F(PutMappingTest, AChangeOnAFilledIndexNeedsTheRegistryOnlyShared) {
  create("x");
  ASSERT_TRUE(put("x", "1").has_value());
  const json::Value req = body(R"({"properties":{"late":{"type":"long"}}})");
  std::unique_ptr<std::shared_lock<sync::RwLock>> reader =
      std::make_unique<std::shared_lock<sync::RwLock>>(eng_->mu);
  auto change = std::async(std::launch::async, [&] { return eng_->putMapping(mr_, "x", req); });
  const bool finished = change.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  reader.reset();  // lets a change that waited for the registry finish, so the test ends
  EXPECT_TRUE(finished) << "the change waited for the registry";
  ASSERT_TRUE(change.get().has_value());
  EXPECT_EQ(state("x").snap().table.byPath("late")->state, mp::FieldState::columned);
}

// Deferred mode: a change that passed its first look at the index and then waited for the
// index's change lock, while the index's deletion (and a new creation) was logged, is refused
// rather than logged after the deletion, where it would land on the new index.
TEST_F(PutMappingTest, AChangeHeldBehindALoggedDeletionIsRefusedNotLogged) {
  const json::Value req = body(R"({"properties":{"late":{"type":"long"}}})");
  using Change = std::function<std::expected<void, MappingErr>()>;
  const std::pair<const char*, Change> changes[] = {
      {"mapping", [&] { return eng_->putMapping(mr_, "x", req); }},
      {"total fields", [&] { return eng_->putTotalFieldsLimit(mr_, "x", 5); }},
  };
  for (const auto& [what, run] : changes) {
    create("x");
    eng_->op_sink = rec_.sink();
    eng_->defer_apply = true;
    rec_.recs.clear();
    auto held = std::make_unique<std::unique_lock<sync::Mutex>>(state("x").lockChange());
    auto change = std::async(std::launch::async, run);
    // Let it pass its first look and wait for the change lock (were it later, it would be
    // refused by that look: the answer is the same).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(eng_->deleteIndex(mr_, "x").has_value()) << what;
    held.reset();
    auto r = change.get();
    ASSERT_FALSE(r.has_value()) << what;
    EXPECT_EQ(r.error(), Err::IndexNotFound) << what;
    ASSERT_EQ(rec_.recs.size(), 1u) << what;
    EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::delete_index) << what;
    // The logged deletion is applied, as the log's apply would.
    eng_->defer_apply = false;
    eng_->op_sink = {};
    ASSERT_TRUE(eng_->deleteIndex(mr_, "x").has_value()) << what;
  }
}

TEST_F(PutMappingTest, AnEmptyIndexIsRebuiltWithRealColumns) {
  create("x");
  ASSERT_TRUE(eng_->putMapping(mr_, "x", body(R"({"properties":{"body":{"type":"text"}}})")));
  const auto& table = state("x").snap().table;
  ASSERT_NE(table.byPath("body"), nullptr);
  EXPECT_EQ(table.byPath("body")->state, mp::FieldState::columned);
  EXPECT_FALSE(json::get(metaFile("x"), "source_only").has_value());
  // The rebuilt collection takes documents with the new field and survives a restart.
  ASSERT_TRUE(put("x", "1", R"({"body":"hello there","n":3})").has_value());
  reopen();
  EXPECT_EQ(state("x").snap().table.byPath("body")->state, mp::FieldState::columned);
  auto got = eng_->getDoc(mr_, "x", "1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_NE((*got)->source.find("hello"), std::string_view::npos);
}

TEST_F(PutMappingTest, AnIndexEmptiedLaterLosesItsSourceOnlyFieldsOnAnyChange) {
  create("x");
  ASSERT_TRUE(put("x", "1").has_value());
  ASSERT_TRUE(eng_->putMapping(
      mr_, "x", body(R"({"properties":{"k":{"type":"knn_vector","dimension":2}}})")));
  EXPECT_EQ(state("x").snap().table.byPath("k")->state, mp::FieldState::source_only);
  ASSERT_TRUE(eng_->deleteDoc(mr_, "x", "1").value_or(false));
  ASSERT_TRUE(eng_->flush("x").has_value());
  ASSERT_EQ(eng_->docCount("x").value_or(99), 0u);
  ASSERT_TRUE(eng_->putMapping(mr_, "x", body("{}")));
  EXPECT_EQ(state("x").snap().table.byPath("k")->state, mp::FieldState::columned);
  EXPECT_FALSE(json::get(metaFile("x"), "source_only").has_value());
}

TEST_F(PutMappingTest, AFailedRebuildLeavesTheOldCollectionInUse) {
  create("x");
  const MetaSnapshot* before = &state("x").snap();
  {
    fsx::testing::ScopedFaults faults({.fail_renames = 1});
    auto r = eng_->putMapping(mr_, "x", body(R"({"properties":{"body":{"type":"text"}}})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::Engine);
  }
  EXPECT_EQ(&state("x").snap(), before);
  ASSERT_TRUE(put("x", "1", R"({"n":5})").has_value());
  auto got = eng_->getDoc(mr_, "x", "1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  // And the change goes through once the disk behaves.
  ASSERT_TRUE(eng_->deleteDoc(mr_, "x", "1").value_or(false));
  ASSERT_TRUE(eng_->flush("x").has_value());
  ASSERT_TRUE(eng_->putMapping(mr_, "x", body(R"({"properties":{"body":{"type":"text"}}})")));
  EXPECT_EQ(state("x").snap().table.byPath("body")->state, mp::FieldState::columned);
}

TEST_F(PutMappingTest, LazyFullTextIndexesStayRecorded) {
  create("x");
  ASSERT_TRUE(put("x", "1", R"({"title":"a b"})").has_value());
  IndexState& st = state("x");
  if (!st.lazy_fts) GTEST_SKIP() << "full-text indexes are built eagerly in this configuration";
  {
    std::lock_guard g(st.fts_mu);
    st.fts_ready.insert_or_assign("title", 1);
  }
  ASSERT_TRUE(eng_->putMapping(mr_, "x", body(R"({"properties":{"d":{"type":"date"}}})")));
  EXPECT_EQ(strings(json::get(metaFile("x"), "fts_cols")), std::vector<std::string>{"title"});
}

// A change keeps one snapshot, not one per change: a replaced snapshot is freed once no pin
// that may still read it is left, and not before.
TEST_F(PutMappingTest, ReplacedSnapshotsAreFreedOnceNoPinCanReadThem) {
  create("x");
  ASSERT_TRUE(put("x", "1").has_value());
  IndexState& st = state("x");
  const auto change = [&](int i) {
    const std::string req = R"({"properties":{"f)" + std::to_string(i) + R"(":{"type":"long"}}})";
    ASSERT_TRUE(eng_->putMapping(mr_, "x", body(req)).has_value()) << i;
  };
  for (int i = 0; i < 50; ++i) change(i);
  EXPECT_EQ(st.snapshots.retained(), 0u) << "nobody reads the replaced snapshots";

  auto pinned = eng_->acquire("x");
  ASSERT_TRUE(pinned.has_value());
  const MetaSnapshot& seen = (*pinned)->snap();
  const size_t fields = seen.table.fields.size();
  for (int i = 50; i < 80; ++i) change(i);
  // Every snapshot replaced while the pin is held may have been read by it.
  EXPECT_EQ(st.snapshots.retained(), 30u);
  EXPECT_EQ(seen.table.fields.size(), fields);
  EXPECT_NE(seen.field("f49"), nullptr);
  EXPECT_EQ(seen.field("f50"), nullptr);
  // A pin taken after the changes reads the current one, and keeps nothing older.
  {
    auto later = eng_->acquire("x");
    ASSERT_TRUE(later.has_value());
    EXPECT_NE((*later)->snap().field("f79"), nullptr);
  }
  pinned->reset();
  EXPECT_EQ(st.snapshots.retained(), 0u);
}

// A field added at a path no stored source holds reads its column at once: nothing is rewritten
// and meta.json is written once. One that stored sources hold (kept there while the mapping did
// not name it) is filled from them, also when the index was reopened since they were written.
TEST_F(PutMappingTest, OnlyFieldsTheStoredSourcesHoldAreFilledFromThem) {
  create("x", R"({"mappings":{"dynamic":false,"properties":{"a":{"type":"long"}}}})");
  for (int i = 0; i < 20; ++i) {
    const std::string src = R"({"a":)" + std::to_string(i) + R"(,"held":)" + std::to_string(i) +
                            R"(,"o":{"deep":)" + std::to_string(i) + R"(},"items":[{"k":1}]})";
    ASSERT_TRUE(put("x", "d" + std::to_string(i), src).has_value());
  }
  const auto columned = [&](std::string_view path) {
    const mp::FieldDef* f = state("x").snap().field(path);
    return f != nullptr && f->state == mp::FieldState::columned;
  };
  const auto count = [&](std::string_view filter) {
    return state("x").coll.count({.filter = filter}, 1000).value_or(999);
  };
  for (int round = 0; round < 2; ++round) {
    // Fields no source holds: their columns are read at once.
    const std::string fresh = "fresh" + std::to_string(round);
    const std::string req = R"({"properties":{")" + fresh +
                            R"(":{"type":"long"},"o":{"properties":{"other)" +
                            std::to_string(round) + R"(":{"type":"long"}}}}})";
    const uint64_t version = state("x").mutation_version.load();
    ASSERT_TRUE(eng_->putMapping(mr_, "x", body(req)).has_value()) << round;
    EXPECT_EQ(state("x").mutation_version.load(), version) << round << ": nothing was rewritten";
    EXPECT_TRUE(columned(fresh)) << round;
    EXPECT_FALSE(json::get(metaFile("x"), "source_only").has_value()) << round;
    ASSERT_TRUE(put("x", "n" + std::to_string(round), R"({")" + fresh + R"(":5})").has_value());
    EXPECT_EQ(count(fresh + " = 5"), 1u) << round;
    reopen();  // the next round counts the sources anew
  }
  // Fields the sources hold, nested and through a list of objects too: filled.
  const json::Value held = body(R"({"properties":{"held":{"type":"long"},)"
                                R"("o":{"properties":{"deep":{"type":"long"}}},)"
                                R"("items":{"properties":{"k":{"type":"long","array":true}}}}})");
  const uint64_t version = state("x").mutation_version.load();
  ASSERT_TRUE(eng_->putMapping(mr_, "x", held).has_value());
  EXPECT_GT(state("x").mutation_version.load(), version);
  for (std::string_view path : {"held", "o.deep", "items.k"}) EXPECT_TRUE(columned(path)) << path;
  EXPECT_EQ(count("held >= 0"), 20u);
  EXPECT_EQ(count("o_x2E_deep >= 10"), 10u);
  EXPECT_EQ(count("items_x2E_k = 1"), 20u);
}

}  // namespace
}  // namespace kvl::engine::local
