/*
 * Checks how a mapping is read into a field table and turned into store columns. JSON text goes
 * through a JsonArena into parseMappings, which yields either a FieldTable of FieldDefs in mapping
 * order or Err::BadMapping. The table is then searched with byPath, tested with ignoredAbove, and
 * turned into store FieldSpecs by buildFieldSpecs and ftsIndexSpec. Type names, unknown-type
 * detection and column-name escaping are checked on their own. buildFieldSpecs reads the shared
 * lazy_fts flag, which one test changes and sets back to true before it ends.
 */
#include "index/mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/json_fixture.h"

namespace kvl::index::mapping {
namespace {

namespace zv = store;
using test::JsonArena;

// The arena is borrowed, so the parsed JSON stays in the caller's arena for as long as the test
// keeps that arena.
std::expected<FieldTable, Err> parse(JsonArena& j, std::string_view mapping) {
  return parseMappings(j.parse(mapping));
}

// Aliases fold into one kind and names match case-sensitively. Known types with no column kind,
// such as object, nested, geo_point and rank_feature, give unknown, just as an empty or
// unrecognised name does.
TEST(MappingTypes, EveryTypeNameMapsToItsKind) {
  struct Case {
    std::string_view name;
    OsType want;
  } cases[] = {
      {"text", OsType::text},
      {"match_only_text", OsType::text},
      {"search_as_you_type", OsType::text},
      {"keyword", OsType::keyword},
      {"constant_keyword", OsType::keyword},
      {"wildcard", OsType::keyword},
      {"ip", OsType::keyword},
      {"version", OsType::keyword},
      {"long", OsType::long_},
      {"unsigned_long", OsType::long_},
      {"integer", OsType::integer},
      {"short", OsType::short_},
      {"byte", OsType::byte},
      {"float", OsType::float_},
      {"half_float", OsType::float_},
      {"double", OsType::double_},
      {"scaled_float", OsType::double_},
      {"boolean", OsType::boolean},
      {"date", OsType::date},
      {"date_nanos", OsType::date},
      {"knn_vector", OsType::knn_vector},
      {"dense_vector", OsType::knn_vector},
      {"rank_features", OsType::rank_features},
      {"rank_feature", OsType::unknown},
      {"object", OsType::unknown},
      {"nested", OsType::unknown},
      {"geo_point", OsType::unknown},
      {"Text", OsType::unknown},
      {"", OsType::unknown},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOsType(c.name), c.want) << c.name;
}

// Names outside the known types are reported with the field's dotted path, including members under
// typed nested objects and multi-fields. A non-string type is quoted as its JSON text, so 5 gives
// "5". Known types that map to OsType::unknown are not reported, and a root that is not an object
// yields nothing.
TEST(MappingTypes, UnknownTypeIsFoundWhereverAFieldIsDeclared) {
  struct Case {
    std::string_view mapping;
    std::optional<std::pair<std::string_view, std::string_view>> want;  // type, field
  } cases[] = {
      {R"({"properties":{"f":{"type":"nonsense_type"}}})", {{"nonsense_type", "f"}}},
      {R"({"properties":{"a":{"type":"text"},"b":{"type":"Text"}}})", {{"Text", "b"}}},
      {R"({"properties":{"f":{"type":5}}})", {{"5", "f"}}},
      {R"({"properties":{"f":{"type":"string"}}})", {{"string", "f"}}},
      // Members of objects and nested fields, typed or not.
      {R"({"properties":{"o":{"properties":{"x":{"type":"bogus"}}}}})", {{"bogus", "o.x"}}},
      {R"({"properties":{"n":{"type":"nested","properties":{"x":{"type":"bogus"}}}}})",
       {{"bogus", "n.x"}}},
      // Multi-fields.
      {R"({"properties":{"t":{"type":"text","fields":{"raw":{"type":"keywrd"}}}}})",
       {{"keywrd", "t.raw"}}},
      // Known types, of this server or kept in the source only.
      {R"({"properties":{"t":{"type":"text","fields":{"k":{"type":"keyword"}}},
          "g":{"type":"geo_point"},"o":{"type":"object","properties":{"n":{"type":"long"}}},
          "n":{"type":"nested"},"r":{"type":"rank_feature"},"v":{"type":"dense_vector","dims":2},
          "plain":{"properties":{"d":{"type":"date_nanos"}}}}})",
       std::nullopt},
      {R"({"dynamic":"strict"})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh arena per case keeps each fixture alive only while its case is checked.
    JsonArena j;
    const auto got = unknownFieldType(j.parse(c.mapping));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.mapping;
    if (!got) continue;
    EXPECT_EQ(got->type, c.want->first) << c.mapping;
    EXPECT_EQ(got->field, c.want->second) << c.mapping;
  }
}

// An untyped object such as user gives no row of its own, only rows for its members. A typed
// object like meta becomes a source_only row, and its members are not walked. Entries that are not
// objects, or have neither a type nor properties (bad, raw, bare), are dropped.
TEST(MappingFields, WalkGivesFieldsInMappingOrderWithSubFieldsAfterTheirParent) {
  JsonArena j;
  auto t = parse(j, R"({"dynamic":"strict","properties":{
    "title":{"type":"text","analyzer":"english","copy_to":["all",3,"both"],
             "fields":{"keyword":{"type":"keyword"},"bad":5,"raw":{"index":false},
                       "en":{"type":"text","analyzer":"english","copy_to":"x"}}},
    "user":{"properties":{"name":{"type":"keyword","array":true,"copy_to":"all"}}},
    "meta":{"type":"object","properties":{"x":{"type":"keyword"}}},
    "n":{"type":"integer","array":true},
    "d":{"type":"date","array":true},
    "t2":{"type":"text","array":true,"analyzer":7},
    "geo":{"type":"geo_point"},
    "bare":{"dynamic":true},
    "all":{"type":"text"}}})");
  ASSERT_TRUE(t.has_value());
  struct Row {
    std::string path, col;
    OsType type;
    FieldState state;
    bool is_array;
    std::string analyzer;
    std::vector<std::string> copy_to;
  };
  // copy_to keeps only string entries, a single string becomes a one-item list, and multi-fields
  // keep none. A non-string analyzer gives "standard", and a multi-field does not inherit its
  // parent's analyzer. array stays set for keyword and integer but not for date or text.
  std::vector<Row> want = {
      {"title", "title", OsType::text, FieldState::columned, false, "english", {"all", "both"}},
      {"title.keyword",
       "title_x2E_keyword",
       OsType::keyword,
       FieldState::columned,
       false,
       "standard",
       {}},
      {"title.en", "title_x2E_en", OsType::text, FieldState::columned, false, "english", {}},
      {"user.name",
       "user_x2E_name",
       OsType::keyword,
       FieldState::columned,
       true,
       "standard",
       {"all"}},
      {"meta", "meta", OsType::unknown, FieldState::source_only, false, "standard", {}},
      {"n", "n", OsType::integer, FieldState::columned, true, "standard", {}},
      {"d", "d", OsType::date, FieldState::columned, false, "standard", {}},
      {"t2", "t2", OsType::text, FieldState::columned, false, "standard", {}},
      {"geo", "geo", OsType::unknown, FieldState::source_only, false, "standard", {}},
      {"all", "all", OsType::text, FieldState::columned, false, "standard", {}},
  };
  ASSERT_EQ(t->fields.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const FieldDef& f = t->fields[i];
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(f.path, want[i].path);
    EXPECT_EQ(f.col, want[i].col);
    EXPECT_EQ(f.os_type, want[i].type);
    EXPECT_EQ(f.state, want[i].state);
    EXPECT_EQ(f.is_array, want[i].is_array);
    EXPECT_EQ(f.analyzer, want[i].analyzer);
    EXPECT_EQ(f.copy_to, want[i].copy_to);
    // No field here is a vector or overrides tokenizing, so those members keep their defaults.
    EXPECT_EQ(f.dims, 0u);
    EXPECT_EQ(f.space_type, SpaceType::l2);
    EXPECT_FALSE(f.zfilters_override || f.tok_override || f.tok_extra);
  }
}

// ignore_above is kept only on keyword fields, multi-fields included, and only when it is a count.
// "x" and -1 leave no bound rather than failing the mapping.
TEST(MappingFields, IgnoreAboveIsAKeywordsCharacterBound) {
  JsonArena j;
  auto t = parse(j, R"({"properties":{
      "k":{"type":"keyword","ignore_above":3},
      "t":{"type":"text","fields":{"raw":{"type":"keyword","ignore_above":2}}},
      "n":{"type":"long","ignore_above":3},
      "bad":{"type":"keyword","ignore_above":"x"},
      "neg":{"type":"keyword","ignore_above":-1}}})");
  ASSERT_TRUE(t);
  auto bound = [&](std::string_view path) { return t->byPath(path)->ignore_above; };
  EXPECT_EQ(bound("k"), 3u);
  EXPECT_EQ(bound("t.raw"), 2u);
  // Other kinds, and values that are no count, have none (a stored mapping must still open).
  for (std::string_view path : {"t", "n", "bad", "neg"}) EXPECT_FALSE(bound(path)) << path;
  const FieldDef& k = *t->byPath("k");
  // The bound counts characters, not bytes: "héé" is three characters in five bytes, so it is not
  // above 3, while "abcd" is.
  EXPECT_FALSE(ignoredAbove(k, "abc"));
  EXPECT_FALSE(ignoredAbove(k, "h\xC3\xA9\xC3\xA9"));  // three characters, five bytes
  EXPECT_TRUE(ignoredAbove(k, "abcd"));
  // A keyword with no bound never ignores a value, however long.
  EXPECT_FALSE(ignoredAbove(*t->byPath("bad"), std::string(100, 'x')));
}

TEST(MappingFields, VectorRules) {
  // The defaults here are what a vector gets when the mapping says nothing: hnsw, m 24,
  // ef_construction 128, no quantization.
  struct Want {
    uint32_t dims;
    SpaceType space;
    std::string method = "hnsw";
    int32_t m = 24;
    int32_t efc = 128;
    std::string quantize = "";
  };
  // knn_vector defaults to l2 and dense_vector to cosinesimil. similarity wins over space_type, a
  // top-level space_type wins over method.space_type, and index_options.m wins over
  // method.parameters.m. A value of the wrong JSON kind, such as "x" or a string method, leaves
  // its default. An embed definition without a dimension gives 1024.
  struct Case {
    std::string_view field;
    std::optional<Want> want;  // nothing: BadMapping
  } cases[] = {
      {R"({"type":"knn_vector","dimension":3})", Want{3, SpaceType::l2}},
      {R"({"type":"dense_vector","dims":3})", Want{3, SpaceType::cosinesimil}},
      {R"({"type":"dense_vector","dims":3,"similarity":"l2_norm"})", Want{3, SpaceType::l2}},
      {R"({"type":"dense_vector","dims":3,"similarity":"cosine"})",
       Want{3, SpaceType::cosinesimil}},
      {R"({"type":"knn_vector","dimension":3,"similarity":"l2"})", Want{3, SpaceType::cosinesimil}},
      {R"({"type":"dense_vector","dims":3,"similarity":"max_inner_product"})",
       Want{3, SpaceType::innerproduct}},
      {R"({"type":"knn_vector","dimension":3,"space_type":"cosine"})", Want{3, SpaceType::l2}},
      {R"({"type":"knn_vector","dimension":3,"space_type":"innerproduct","similarity":"l2_norm"})",
       Want{3, SpaceType::l2}},
      {R"({"type":"knn_vector","dimension":3,"space_type":"innerproduct",
           "method":{"space_type":"cosinesimil"}})",
       Want{3, SpaceType::innerproduct}},
      {R"({"type":"knn_vector","dimension":3,
           "method":{"name":"ivf","space_type":"cosinesimil",
                     "parameters":{"m":8,"ef_construction":"x"}}})",
       Want{3, SpaceType::cosinesimil, "ivf", 8, 128}},
      {R"({"type":"knn_vector","dimension":3,"method":{"parameters":{"m":8,"ef_construction":64}},
           "index_options":{"m":32}})",
       Want{3, SpaceType::l2, "hnsw", 32, 64}},
      {R"({"type":"knn_vector","dimension":3,"method":"flat","index_options":{"m":"x"}})",
       Want{3, SpaceType::l2, "hnsw", 24, 128}},
      {R"({"type":"knn_vector","dimension":4,
           "method":{"name":"hnsw","parameters":{"quantization":"int8"}}})",
       Want{4, SpaceType::l2, "hnsw", 24, 128, "int8"}},
      // "dimension" is read before "dims" and must be an integer.
      {R"({"type":"knn_vector","dimension":"3","dims":3})", std::nullopt},
      {R"({"type":"knn_vector","dimension":3.0})", std::nullopt},
      {R"({"type":"knn_vector"})", std::nullopt},
      {R"({"type":"knn_vector","embed":"anything"})", Want{1024, SpaceType::l2}},
      // The store takes 1..65536 dimensions; nothing outside is cut to fit.
      {R"({"type":"knn_vector","dimension":65536})", Want{65536, SpaceType::l2}},
      {R"({"type":"knn_vector","dimension":1})", Want{1, SpaceType::l2}},
      {R"({"type":"knn_vector","dimension":0})", std::nullopt},
      {R"({"type":"knn_vector","dimension":-1})", std::nullopt},
      {R"({"type":"knn_vector","dimension":65537})", std::nullopt},
      {R"({"type":"knn_vector","dimension":100000000})", std::nullopt},
      {R"({"type":"knn_vector","dimension":4294967299})", std::nullopt},
      {R"({"type":"dense_vector","dims":-3})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    JsonArena j;
    // Each field is wrapped as the only property v, so a case that is taken yields exactly one
    // FieldDef.
    auto t = parse(j, std::string(R"({"properties":{"v":)") + std::string(c.field) + "}}");
    if (!c.want) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), Err::BadMapping);
      continue;
    }
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->fields.size(), 1u);
    const FieldDef& f = t->fields[0];
    EXPECT_EQ(f.os_type, OsType::knn_vector);
    EXPECT_EQ(f.dims, c.want->dims);
    EXPECT_EQ(f.space_type, c.want->space);
    EXPECT_EQ(f.method, c.want->method);
    EXPECT_EQ(f.hnsw_m, c.want->m);
    EXPECT_EQ(f.hnsw_ef_construction, c.want->efc);
    EXPECT_EQ(f.quantize, c.want->quantize);
    EXPECT_EQ(f.ef_search, 0);
  }
}

TEST(MappingFields, EmbedDefinitionIsRead) {
  JsonArena j;
  // No dimension is given, so the vector takes the 1024 that an embed definition brings.
  auto t = parse(j, R"({"properties":{"v":{"type":"knn_vector",
      "embed":{"source_field":"body","model":"mini","image":true}}}})");
  ASSERT_TRUE(t.has_value());
  const FieldDef& f = t->fields.at(0);
  EXPECT_EQ(f.dims, 1024u);
  EXPECT_EQ(f.embed_source, "body");
  EXPECT_EQ(f.embed_model, "mini");
  EXPECT_TRUE(f.embed_image);
}

// A root that is not an object, or that has no properties, gives an empty table. Any of the
// following rejects the whole mapping, even beside valid siblings: properties that are not an
// object, a member definition that is not an object, or a reserved or empty name at the top level.
TEST(MappingFields, ShapesThatGiveEmptyTablesOrErrors) {
  struct Case {
    std::string_view mapping;
    std::optional<size_t> fields;  // nothing: BadMapping
  } cases[] = {
      {R"([1,2])", 0},
      {R"({"dynamic":true})", 0},
      {R"({"properties":{}})", 0},
      {R"({"properties":[]})", std::nullopt},
      {R"({"properties":{"a":{"type":"keyword"},"b":"keyword"}})", std::nullopt},
      {R"({"properties":{"o":{"properties":{"b":3}}}})", std::nullopt},
      {R"({"properties":{"_source":{"type":"keyword"}}})", std::nullopt},
      {R"({"properties":{"_seq":{"type":"long"}}})", std::nullopt},
      {R"({"properties":{"_version":{"type":"long"}}})", std::nullopt},
      {R"({"properties":{"":{"type":"long"}}})", std::nullopt},
      // Only exact reserved names collide; nested ones get their own column name.
      {R"({"properties":{"a":{"properties":{"_seq":{"type":"long"}}}}})", 1},
      {R"({"properties":{"a":{"type":"keyword","properties":{"b":{"type":"long"}}}}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    JsonArena j;
    auto t = parse(j, c.mapping);
    if (!c.fields) {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error(), Err::BadMapping);
    } else {
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->fields.size(), *c.fields);
    }
  }
}

// Letters, digits and underscores pass through unchanged. Any other byte, including each byte of a
// UTF-8 character separately, becomes _x, two upper-case hex digits and _. A leading digit is
// escaped too, so "1st" gives "_x31_st" while "a1" is unchanged.
TEST(MappingColumns, ColumnNamesAreAlwaysPlainIdentifiers) {
  struct Case {
    std::string_view path, col;
  } cases[] = {
      {"title", "title"},
      {"under_score", "under_score"},
      {"a.b.c", "a_x2E_b_x2E_c"},
      {"1st", "_x31_st"},
      {"a1", "a1"},
      {"a b", "a_x20_b"},
      {"x' or '1'='1", "x_x27__x20_or_x20__x27_1_x27__x3D__x27_1"},
      {"-x", "_x2D_x"},
      {"\xC3\xA9t\xC3\xA9", "_xC3__xA9_t_xC3__xA9_"},
      {"a\tb", "a_x09_b"},
  };
  for (const Case& c : cases) EXPECT_EQ(colName(c.path), c.col) << c.path;
}

// Columns come out as _source, _seq and _version, then one per field in table order. geo is
// source_only and gets no column.
TEST(MappingColumns, SchemaHasReservedColumnsThenOneColumnPerField) {
  JsonArena j;
  auto t = parse(j, R"({"properties":{
    "body":{"type":"text","analyzer":"english"},
    "tag":{"type":"keyword"},
    "tags":{"type":"keyword","array":true},
    "l":{"type":"long"}, "i":{"type":"integer"}, "s":{"type":"short"}, "b":{"type":"byte"},
    "li":{"type":"long","array":true},
    "f":{"type":"float"}, "d":{"type":"double"},
    "fd":{"type":"half_float","array":true},
    "ok":{"type":"boolean"}, "when":{"type":"date"},
    "v":{"type":"knn_vector","dimension":8,"space_type":"innerproduct",
         "method":{"parameters":{"m":16,"ef_construction":100,"quantization":"fp16"}}},
    "vi":{"type":"knn_vector","dimension":4,"method":{"name":"ivf"},"similarity":"cosine"},
    "vf":{"type":"knn_vector","dimension":4,"method":{"name":"flat"}},
    "feat":{"type":"rank_features"},
    "geo":{"type":"geo_point"}}})");
  ASSERT_TRUE(t.has_value());
  // The monostate alternative means the column has no index.
  const zv::IndexSpec none = std::monostate{};
  const zv::IndexSpec inv = zv::InvertIndex{true, true};
  auto fts = [](std::string tok, std::vector<std::string> filters) {
    return zv::IndexSpec(zv::FtsIndex{std::move(tok), std::move(filters), std::nullopt});
  };
  struct Col {
    std::string name;
    zv::FieldType type;
    zv::IndexSpec index;
    uint32_t dim = 0;
  };
  auto expect = [&](const std::vector<zv::FieldSpec>& got, const std::vector<Col>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].name);
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].type, want[i].type);
      EXPECT_EQ(got[i].dimension, want[i].dim);
      EXPECT_TRUE(got[i].nullable);
      // Comparing the variant alternatives first ensures the std::get calls below read the kind
      // each side actually holds.
      ASSERT_EQ(got[i].index.index(), want[i].index.index());
      if (auto* w = std::get_if<zv::FtsIndex>(&want[i].index)) {
        auto& g = std::get<zv::FtsIndex>(got[i].index);
        EXPECT_EQ(g.tokenizer, w->tokenizer);
        EXPECT_EQ(g.filters, w->filters);
        EXPECT_EQ(g.extra_params, w->extra_params);
      }
      if (auto* w = std::get_if<zv::HnswIndex>(&want[i].index)) {
        auto& g = std::get<zv::HnswIndex>(got[i].index);
        EXPECT_EQ(g.m, w->m);
        EXPECT_EQ(g.ef_construction, w->ef_construction);
        EXPECT_EQ(g.metric, w->metric);
        EXPECT_EQ(g.quantize, w->quantize);
      }
      if (auto* w = std::get_if<zv::IvfIndex>(&want[i].index)) {
        EXPECT_EQ(std::get<zv::IvfIndex>(got[i].index).metric, w->metric);
        EXPECT_EQ(std::get<zv::IvfIndex>(got[i].index).n_list, 0);
      }
      if (auto* w = std::get_if<zv::FlatIndex>(&want[i].index)) {
        EXPECT_EQ(std::get<zv::FlatIndex>(got[i].index).metric, w->metric);
      }
    }
  };
  // short and byte share int32, dates are int64, half_float arrays become array_double, and each
  // vector column carries its dimension. v takes m, ef_construction and fp16 from
  // method.parameters and ip from innerproduct; vi takes cosine from similarity and has n_list 0.
  std::vector<Col> want = {
      {"_source", zv::FieldType::string, none},
      {"_seq", zv::FieldType::int64, inv},
      {"_version", zv::FieldType::int64, none},
      {"body", zv::FieldType::string, none},  // lazy full text: no index yet
      {"tag", zv::FieldType::string, inv},
      {"tags", zv::FieldType::array_string, inv},
      {"l", zv::FieldType::int64, inv},
      {"i", zv::FieldType::int32, inv},
      {"s", zv::FieldType::int32, inv},
      {"b", zv::FieldType::int32, inv},
      {"li", zv::FieldType::array_int64, inv},
      {"f", zv::FieldType::float32, inv},
      {"d", zv::FieldType::float64, inv},
      {"fd", zv::FieldType::array_double, inv},
      {"ok", zv::FieldType::boolean, inv},
      {"when", zv::FieldType::int64, inv},
      {"v", zv::FieldType::vector_fp32, zv::HnswIndex{16, 100, zv::Metric::ip, zv::Quantize::fp16},
       8},
      {"vi", zv::FieldType::vector_fp32, zv::IvfIndex{0, zv::Metric::cosine}, 4},
      {"vf", zv::FieldType::vector_fp32, zv::FlatIndex{zv::Metric::l2}, 4},
      {"feat", zv::FieldType::sparse_fp32, none},
  };
  // With lazy_fts set, buildFieldSpecs gives text columns no index.
  lazy_fts = true;
  expect(buildFieldSpecs(*t), want);

  lazy_fts = false;
  // With lazy_fts off, the english text column gets a full-text index: the standard tokenizer,
  // with stemmer after lowercase and ascii_folding.
  want[3].index = fts("standard", {"lowercase", "ascii_folding", "stemmer"});
  expect(buildFieldSpecs(*t), want);
  // Restored so later tests see true. An ASSERT inside the expect lambda only returns from the
  // lambda, so this line still runs.
  lazy_fts = true;
}

// The dotted key "a.b" and the nested a.b reach the same path. The first field keeps the path, the
// second stays in the table marked dup_col, and "a" itself is not a field.
TEST(MappingColumns, PathReachedTwiceKeepsTheEarlierFieldAndOneColumn) {
  JsonArena j;
  auto t = parse(j, R"({"properties":{"a.b":{"type":"keyword"},
                                      "a":{"properties":{"b":{"type":"long"}}}}})");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->fields.size(), 2u);
  const FieldDef* f = t->byPath("a.b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f, &t->fields[0]);
  EXPECT_EQ(f->os_type, OsType::keyword);
  EXPECT_TRUE(t->fields[1].dup_col);
  EXPECT_EQ(t->byPath("a"), nullptr);

  // Three reserved columns plus one for a_x2E_b: the duplicate adds no column, and the column
  // keeps the keyword's string type.
  auto specs = buildFieldSpecs(*t);
  ASSERT_EQ(specs.size(), 4u);
  EXPECT_EQ(specs[3].name, "a_x2E_b");
  EXPECT_EQ(specs[3].type, zv::FieldType::string);
}

TEST(MappingColumns, AnalyzerChoosesTokenizerAndFiltersUnlessOverridden) {
  // Only os_type and analyzer are set, so the rest of the FieldDef keeps its defaults.
  FieldDef f;
  f.os_type = OsType::text;
  struct Case {
    std::string analyzer, tokenizer;
    std::vector<std::string> filters;
  } cases[] = {
      {"standard", "standard", {"lowercase", "ascii_folding"}},
      {"whitespace", "whitespace", {"lowercase", "ascii_folding"}},
      {"english", "standard", {"lowercase", "ascii_folding", "stemmer"}},
      {"my_custom", "standard", {"lowercase", "ascii_folding"}},
  };
  // Every analyzer starts from lowercase and ascii_folding. whitespace changes the tokenizer,
  // english adds stemmer, and an unrecognised name falls back to the standard setup.
  for (const Case& c : cases) {
    f.analyzer = c.analyzer;
    auto spec = std::get<zv::FtsIndex>(ftsIndexSpec(f));
    EXPECT_EQ(spec.tokenizer, c.tokenizer) << c.analyzer;
    EXPECT_EQ(spec.filters, c.filters) << c.analyzer;
    EXPECT_FALSE(spec.extra_params);
  }
  // Overrides replace both the tokenizer and the filters, and tok_extra is passed through as the
  // index's extra parameters.
  f.tok_override = "ngram";
  f.tok_extra = R"({"ngram_min":2,"ngram_max":3})";
  f.zfilters_override = std::vector<std::string>{"lowercase"};
  auto spec = std::get<zv::FtsIndex>(ftsIndexSpec(f));
  EXPECT_EQ(spec.tokenizer, "ngram");
  EXPECT_EQ(spec.filters, std::vector<std::string>{"lowercase"});
  EXPECT_EQ(spec.extra_params, f.tok_extra);
}

}  // namespace
}  // namespace kvl::index::mapping
