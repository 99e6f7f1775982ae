/*
 * Checks how a parsed JSON document becomes column values: ISO-8601 dates, numeric coercions, path
 * reads through nested objects, member names holding dots and lists, and a quick text scan for
 * dotted names. The Encode fixture parses a mapping into a FieldTable, applies analysis settings
 * and calls buildDoc against the fake document API. It then reads each recorded column's type,
 * bytes and null flag. documentProblem is checked alongside, so the write path refuses exactly the
 * values a column would be left empty by.
 */
#include "index/docvalues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "engine/fake_zvec.h"
#include "index/json_fixture.h"

namespace kvl::index::docvalues {
namespace {

namespace zv = store;
using test::FakeDoc;
using test::FakeDocs;
using test::FakeValue;
using test::JsonArena;

// Milliseconds in a day: 24 * 3600 * 1000.
constexpr int64_t kDay = 86400000;

TEST(DocDates, Iso8601Texts) {
  const int64_t jan1 = daysFromCivil({2024, 1, 1}) * kDay;
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-01-01", jan1},
      {"2024-02-29", daysFromCivil({2024, 2, 29}) * kDay},
      {"2024-02-31", daysFromCivil({2024, 3, 2}) * kDay},  // only checked against 31
      {"2024-01-01T10:00:00+02:00", jan1 + 8 * 3600000},
      {"2024-01-01T08:00:00Z", jan1 + 8 * 3600000},
      {"2024-01-01T10:00:00-0130", jan1 + 11 * 3600000 + 30 * 60000},
      {"2024-01-01T10:00:00+05", jan1 + 5 * 3600000},
      {"2024-01-01T10:00:00.5Z", jan1 + 10 * 3600000 + 500},
      {"2024-01-01T10:00:00.25", jan1 + 10 * 3600000 + 250},
      {"2024-01-01T10:00:00.123456z", jan1 + 10 * 3600000 + 123},
      {"2024-01-01T10:00", jan1 + 10 * 3600000},
      {"2024-01-01 10:00:00", jan1 + 10 * 3600000},
      {"2024-01-01Z", jan1},
      {"2024-01-01T10:00:00Zjunk", jan1 + 10 * 3600000},
      {"1969-12-31", -kDay},
      {"2024/01/01", std::nullopt},
      {"20240101", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01-01T10", std::nullopt},
      {"2024-01-01T1x:00", std::nullopt},
      {"2024-01-01T10:00:0x", std::nullopt},
      {"2024-01-01X", std::nullopt},
      {"2024-01-01T10:00:00+", std::nullopt},
      {"2024-01-01T10:00:00+x1", std::nullopt},
      {"2O24-01-01", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseIso8601Millis(c.text), c.want) << c.text;
  // Days are counted from 1970-01-01 and are negative before it, so 2000-03-01 is day 11017.
  EXPECT_EQ(daysFromCivil({1970, 1, 1}), 0);
  EXPECT_EQ(daysFromCivil({2000, 3, 1}), 11017);
  EXPECT_EQ(daysFromCivil({1600, 1, 1}), -135140);
}

TEST(DocValues, ConversionsSharedWithTheQuerySide) {
  JsonArena j;
  auto v = j.parse(R"({"int":1700000000000,"flt":1.9,"neg":-1.9,"big":1e300,"str":"2024-01-01",
                       "n":"2.5","bad":"2.5x","inf":"inf","t":true,
                       "a":{"b":{"c":3},"arr":[{"x":1}]}})");
  auto at = [&](std::string_view p) { return lookupPath(v, p).value(); };
  // Integers pass as milliseconds. Floats are truncated toward zero (1.9 gives 1, -1.9 gives -1),
  // 1e300 is out of range, texts go through parseIso8601Millis, and booleans give nothing.
  EXPECT_EQ(dateToMillis(at("int")), 1700000000000);
  EXPECT_EQ(dateToMillis(at("flt")), 1);
  EXPECT_EQ(dateToMillis(at("neg")), -1);
  EXPECT_EQ(dateToMillis(at("big")), std::nullopt);
  EXPECT_EQ(dateToMillis(at("str")), daysFromCivil({2024, 1, 1}) * kDay);
  EXPECT_EQ(dateToMillis(at("t")), std::nullopt);
  EXPECT_EQ(coerceF64(at("int")), 1700000000000.0);
  // Numeric texts are parsed, while trailing junk and non-finite texts such as "inf" are refused.
  EXPECT_EQ(coerceF64(at("n")), 2.5);
  EXPECT_EQ(coerceF64(at("bad")), std::nullopt);
  EXPECT_EQ(coerceF64(at("inf")), std::nullopt);
  EXPECT_EQ(coerceF64(at("t")), std::nullopt);

  EXPECT_EQ(lookupPath(v, "a.b.c")->intValue(), 3);
  EXPECT_FALSE(lookupPath(v, "a.arr.x"));  // arrays are never entered
  EXPECT_FALSE(lookupPath(v, "a.b.c.d"));
  EXPECT_FALSE(lookupPath(v, "a.missing"));

  // These pin the exact ids featureId returns, which sparse columns use as their keys (see
  // VectorsAndSparseFeatures).
  EXPECT_EQ(featureId(""), 2166136261u);
  EXPECT_EQ(featureId("a"), 0xE40C292Cu);
  EXPECT_EQ(featureId("foobar"), 0xBF9CF968u);
}

// The JSON text of a read value; "<none>" when nothing is found.
std::string shown(JsonArena& j, const std::optional<json::Value>& v) {
  if (!v) return "<none>";
  // Stringifies into the arena's resource; value() throws if stringify failed.
  return std::string(json::stringify(j.mr, *v).value());
}

// valueAt gathers every spelling of the path, whether nested, dotted or mixed, in document order.
// It returns a list when more than one value is found and drops nulls when another value exists.
// lookupPath returns the first value found, null included, and enters no list.
TEST(DocPaths, EverySpellingOfAPathReadsTheSameField) {
  JsonArena j;
  struct Case {
    std::string_view doc;
    std::string_view path;
    std::string_view values;  // valueAt
    std::string_view first;   // lookupPath
  } cases[] = {
      {R"({"log":{"level":"warn"}})", "log.level", R"("warn")", R"("warn")"},
      {R"({"log.level":"warn"})", "log.level", R"("warn")", R"("warn")"},
      {R"({"a":{"b.c":1}})", "a.b.c", "1", "1"},
      {R"({"a.b":{"c":1}})", "a.b.c", "1", "1"},
      {R"({"a.b.c":1,"x":2})", "a.b.c", "1", "1"},
      {R"({"a":{"b":1},"a.c":2})", "a.b", "1", "1"},
      {R"({"ab.c":1,"a.bc":2})", "ab.c", "1", "1"},
      // One document spelling a path twice holds both values, in document order.
      {R"({"a.b":1,"a":{"b":2}})", "a.b", "[1,2]", "1"},
      {R"({"a":{"b":2},"a.b":1})", "a.b", "[2,1]", "2"},
      {R"({"a.b":[1,2],"a":{"b":3},"a.b.c":4})", "a.b", "[1,2,3]", "[1,2]"},
      {R"({"a.b":null,"a":{"b":2}})", "a.b", "2", "null"},
      // A single value found directly stays as it is.
      {R"({"a.b":null})", "a.b", "null", "null"},
      {R"({"a.b":[1,[2]]})", "a.b", "[1,[2]]", "[1,[2]]"},
      // Lists of objects, spelt either way inside and out; lookupPath enters no list.
      {R"({"items":[{"p.x":1},{"p":{"x":2}},{"p.x":[3]}]})", "items.p.x", "[1,2,3]", "<none>"},
      {R"({"items.p":[{"x":1},{"x":null}]})", "items.p.x", "1", "<none>"},
      // What is not there: a name only beginning a segment, a scalar on the way, an object
      // path (objects are what fields lie in, not values), an empty segment spelt as such.
      {R"({"a.bc":1})", "a.b", "<none>", "<none>"},
      {R"({"a.b":"x"})", "a.b.c", "<none>", "<none>"},
      {R"({"a.b":"x"})", "a", "<none>", "<none>"},
      {R"({"a..b":1,"a":{"":{"b":2}}})", "a..b", "[1,2]", "1"},
      {R"(5)", "a", "<none>", "<none>"},
  };
  for (const Case& c : cases) {
    const json::Value doc = j.parse(c.doc);
    // Both readers run on the same document and path, so the two expected columns differ only in
    // how each reader resolves duplicates and lists.
    EXPECT_EQ(shown(j, valueAt(j.mr, doc, c.path)), c.values) << c.doc << " at " << c.path;
    EXPECT_EQ(shown(j, lookupPath(doc, c.path)), c.first) << c.doc << " at " << c.path;
  }
}

// The documents whose columns depend on reading member names holding dots: those holding
// such a name on the way to a field, however deep and through lists, and no others.
TEST(DocPaths, DottedReachFindsNamesHoldingDotsOnTheWayToAField) {
  JsonArena j;
  const std::string_view paths[] = {"log.level", "http.response.status_code", "items.p.x", "n"};
  // in() is true when some member name holding a dot joins segments of a mapped path at the depth
  // where they stand, even inside lists. For example, "response.status_code" under "http" joins
  // two segments of http.response.status_code.
  const DottedReach reach{std::span<const std::string_view>(paths)};
  struct Case {
    std::string_view doc;
    bool found;
  } cases[] = {
      {R"({"log":{"level":"warn"},"n":1})", false},
      {R"({"log.level":"warn"})", true},
      {R"({"log.level":null})", true},
      {R"({"http":{"response.status_code":500}})", true},
      {R"({"http.response":{"status_code":500}})", true},
      {R"({"http":{"response":{"status_code":500}},"a":{"b.c":1}})", false},
      {R"({"items":[{"p":{"x":1}},{"p.x":2}]})", true},
      {R"({"items":[[{"p":{"x.y":2}}]]})", false},
      {R"({"items.p":[{"x":1}]})", true},
      // Names holding dots that lead nowhere mapped, or only begin a segment.
      {R"({"labels":{"app.kubernetes.io/name":"web"},"log":{"level":"x"}})", false},
      {R"({"other":{"log.level":"x"}})", false},
      {R"({"log.levels":"x","log.level.x":1,"lo.g":2})", false},
      {R"("log.level")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(reach.in(j.parse(c.doc)), c.found) << c.doc;
  // With no mapped paths, a dotted name reaches nothing.
  EXPECT_FALSE(DottedReach({}).in(j.parse(R"({"log.level":"warn"})")));
}

// The quick look at a document's text before it is parsed: no member name holding a dot, no
// need to parse; dots in numbers, texts and malformed text are no member names.
TEST(DocPaths, MayHoldDottedNameLooksAtMemberNamesOnly) {
  // Only a quoted text followed, after any whitespace, by a colon counts as a member name. Escaped
  // quotes and backslashes are followed correctly, so a \" inside a value does not start a name.
  // An escape that may hide a dot, or a name cut off by the end of the text, is answered with
  // true. Empty text gives false.
  struct Case {
    std::string_view text;
    bool may;
  } cases[] = {
      {R"({"a":1})", false},
      {R"({"a":1.5,"t":"v1.2: x.y","l":["a.b",2.5e3]})", false},
      {R"({"a":{"b":"c.d"} , "e" : "f.g"})", false},
      {R"({"q":"say \"x.y\":1"})", false},
      {R"({"log.level":"warn"})", true},
      {R"({"a":{"b.c" :1}})", true},
      {"{\"a\":[{\"b.c\"\n:1}]}", true},
      {R"({"log\u002elevel":1})", true},
      {R"({"a\\":1,"b":"c.d"})", false},
      {R"({"x":"q\".y","z":1})", false},
      {R"({"a\"b.c":1})", true},
      {R"({"a.b)", true},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(mayHoldDottedName(c.text), c.may) << c.text;
}

TEST(DocPaths, ManySegmentsAndLargeObjects) {
  JsonArena j;
  // A member name of many segments is one step: no recursion or rescan per segment.
  std::string name = "s";
  // The name becomes "s" plus 400000 more ".s" segments, which a per-segment recursion or rescan
  // could not read in reasonable time or stack.
  for (int i = 0; i < 400000; ++i) name += ".s";
  const json::Value deep = j.parse(R"({")" + name + R"(":7,"s":{"s":1}})");
  EXPECT_EQ(shown(j, valueAt(j.mr, deep, name)), "7");
  EXPECT_EQ(shown(j, lookupPath(deep, name)), "7");
  // Dropping the leading "s." leaves a path one segment short, which matches no member.
  EXPECT_EQ(shown(j, valueAt(j.mr, deep, name.substr(2))), "<none>");
  EXPECT_EQ(shown(j, valueAt(j.mr, deep, "s.s")), "1");

  // Objects large enough to keep a hash index read every spelling alike.
  std::string big = "{";
  // Forty plain members, k0 to k39, each followed by a comma that the closing piece appended next
  // relies on.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const json::Value doc = j.parse(big + R"("k.x":"dotted","k":{"x":"nested"}})");
  EXPECT_EQ(shown(j, valueAt(j.mr, doc, "k.x")), R"(["dotted","nested"])");
  EXPECT_EQ(shown(j, lookupPath(doc, "k.x")), R"("dotted")");
  EXPECT_EQ(shown(j, valueAt(j.mr, doc, "k17")), "17");
  // A path of more segments than are probed is read member by member.
  const std::string many = "a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r";
  const json::Value longer =
      j.parse(big + R"(")" + many.substr(0, 9) + R"(":{")" + many.substr(10) + R"(":1},"a":{"b":2}})");
  EXPECT_EQ(shown(j, valueAt(j.mr, longer, many)), "1");
  EXPECT_EQ(shown(j, valueAt(j.mr, longer, "a.b")), "2");
}

// Encodes `source` with `mapping` through the recording stand-in for the store.
class Encode : public ::testing::Test {
 protected:
  // Each call replaces table_ with the new mapping, so later documentProblem calls see the latest
  // mapping. The builder is kept in docs_, and the document recorded for it is returned, with id
  // doc1, seq 7 and version 2.
  const FakeDoc& encode(std::string_view mapping, std::string_view source,
                        std::string_view settings = "{}") {
    auto t = index::mapping::parseMappings(j_.parse(mapping));
    EXPECT_TRUE(t.has_value());
    table_ = std::move(*t);
    index::mapping::applyAnalysis(table_.fields, j_.parse(settings));
    json::Value parsed = j_.parse(source);
    auto doc = buildDoc(
        j_.mr, table_, {.id = "doc1", .seq = 7, .version = 2, .source = source, .parsed = &parsed});
    EXPECT_TRUE(doc.has_value());
    docs_.push_back(std::move(*doc));
    return FakeDocs::of(docs_.back().doc);
  }

  static const FakeValue& col(const FakeDoc& d, const std::string& name) {
    // Type -1 marks a column buildDoc never wrote, so a missing column can be told apart from a
    // written null.
    static const FakeValue kMissing{-1, false, "<missing>"};
    auto it = d.fields.find(name);
    return it == d.fields.end() ? kMissing : it->second;
  }
  static std::string text(const FakeDoc& d, const std::string& name) {
    const FakeValue& v = col(d, name);
    // A written null shows as "<null>", and a missing column as "<missing>", its bytes.
    return v.is_null ? "<null>" : v.bytes;
  }

  // Members are destroyed in reverse order, so the builders in docs_ go first while this API is
  // still installed.
  zv::testing::ScopedApi api_{test::fakeDocApi()};
  JsonArena j_;
  index::mapping::FieldTable table_;
  std::vector<zv::DocBuilder> docs_;
};

// _source, _seq and _version come first. The geo_point field gets no column, and a 150-character
// name works. That makes five columns: the three reserved ones, "a" and the long name.
TEST_F(Encode, ReservedColumnsComeFirstAndUnmappedFieldsHaveNoColumn) {
  const std::string longName(150, 'L');
  const std::string src = R"({"a":"x","geo":{"lat":1},")" + longName + R"(":5})";
  const FakeDoc& d =
      encode(R"({"properties":{"a":{"type":"keyword"},"geo":{"type":"geo_point"},")" + longName +
                 R"(":{"type":"long"}}})",
             src);
  EXPECT_EQ(d.pk, "doc1");
  ASSERT_GE(d.order.size(), 3u);
  EXPECT_EQ(d.order[0], "_source");
  EXPECT_EQ(d.order[1], "_seq");
  EXPECT_EQ(d.order[2], "_version");
  EXPECT_EQ(col(d, "_source").bytes, src);
  EXPECT_EQ(col(d, "_seq").as<int64_t>(), 7);
  EXPECT_EQ(col(d, "_version").as<int64_t>(), 2);
  EXPECT_EQ(col(d, "_version").type, ZVEC_DATA_TYPE_INT64);
  EXPECT_EQ(text(d, "a"), "x");
  EXPECT_EQ(col(d, longName).as<int64_t>(), 5);
  EXPECT_EQ(d.fields.count("geo"), 0u);
  EXPECT_EQ(d.fields.size(), 5u);
}

TEST_F(Encode, ScalarCoercions) {
  const std::string mapping = R"({"properties":{"v":{"type":"TYPE"}}})";
  struct Case {
    std::string_view type, value;
    std::optional<std::string> want;  // the stored bytes; nothing: null
  };
  // Each helper gives the value's native bytes, the form in which the fake records a column.
  auto i32 = [](int32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto i64 = [](int64_t v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  auto f32 = [](float v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  auto f64 = [](double v) { return std::string(reinterpret_cast<char*>(&v), 8); };
  // Integers are truncated toward zero, and only a result out of range is refused: 2147483647.9
  // gives INT32_MAX, 2147483648.5 nothing. A short is stored in 4 bytes and takes INT32_MIN here.
  // Booleans accept true and false only, as literals or exact texts. Keywords stringify numbers,
  // so 2.0 gives "2".
  Case cases[] = {
      {"integer", "3", i32(3)},
      {"integer", "3.0", i32(3)},
      // A fraction is dropped, toward zero; what stays out of range is refused.
      {"integer", "3.5", i32(3)},
      {"integer", "-3.9", i32(-3)},
      {"integer", "2147483647.9", i32(INT32_MAX)},
      {"integer", "2147483648.5", std::nullopt},
      {"long", R"("1500.5")", i64(1500)},
      {"long", "1500.5", i64(1500)},
      {"long", "9.3e18", std::nullopt},
      {"integer", "4294967296", std::nullopt},
      {"short", "-2147483648", i32(INT32_MIN)},
      {"integer", R"("abc")", std::nullopt},
      {"integer", R"("-12")", i32(-12)},
      {"integer", "99999999999999999999", std::nullopt},  // number text, not an integer
      {"long", R"("42")", i64(42)},
      {"long", "1e300", std::nullopt},
      {"long", "true", std::nullopt},
      {"long", R"({"a":1})", std::nullopt},
      {"long", "[1]", std::nullopt},
      {"float", "1.5", f32(1.5f)},
      {"float", R"("2.25")", f32(2.25f)},
      {"half_float", "2", f32(2.0f)},
      {"double", "0.1", f64(0.1)},
      {"double", R"("x")", std::nullopt},
      {"boolean", "true", std::string("\1", 1)},
      {"boolean", R"("false")", std::string("\0", 1)},
      {"boolean", "1", std::nullopt},
      {"boolean", R"("True")", std::nullopt},
      {"date", R"("1970-01-02")", i64(kDay)},
      {"date", "1.9", i64(1)},
      {"date", R"("nope")", std::nullopt},
      {"keyword", "true", "true"},
      {"keyword", "12", "12"},
      {"keyword", "2.0", "2"},
      {"keyword", R"("")", ""},
      {"keyword", "null", std::nullopt},
      {"keyword", R"("a\u0000b")", std::nullopt},  // would read back cut at the NUL
      {"text", "1.5", "1.5"},
      {"knn_vector", "5", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string m = mapping;
    m.replace(m.find("TYPE"), 4, c.type);
    // A knn_vector mapping needs a dimension, inserted before the closing braces:
    // {"properties":{"v":{"type":"knn_vector","dimension":1}}}.
    if (c.type == "knn_vector") m.insert(m.find("}}}"), R"(,"dimension":1)");
    std::string src = std::string(R"({"v":)") + std::string(c.value) + "}";
    SCOPED_TRACE(src + " as " + std::string(c.type));
    const FakeValue& v = col(encode(m, src), "v");
    ASSERT_NE(v.type, -1);
    EXPECT_EQ(v.is_null, !c.want.has_value());
    if (c.want) {
      EXPECT_EQ(v.bytes, *c.want);
    }
    // The write path refuses exactly the values the column would be left empty by: nothing
    // it takes is stored unseen, nothing it refuses would have been stored.
    const bool given = c.value != "null";
    EXPECT_EQ(documentProblem(table_, j_.parse(src)).has_value(), given && !c.want.has_value());
    // A field still read from the sources (its column being filled after a mapping change)
    // refuses the same values: one taken meanwhile would stay against the mapping.
    if (c.type != "knn_vector") {
      index::mapping::FieldTable filling = table_;
      filling.fields[0].state = index::mapping::FieldState::source_only;
      EXPECT_EQ(documentProblem(filling, j_.parse(src)).has_value(), given && !c.want.has_value())
          << "source-only";
    }
    if (!given) continue;
    index::mapping::FieldTable lenient = table_;
    lenient.fields[0].ignore_malformed = true;
    // With ignore_malformed every other non-null value is accepted. The exceptions are vectors and
    // list values such as "[1]", which may still be refused.
    if (c.type != "knn_vector" && c.value.front() != '[') {
      EXPECT_FALSE(documentProblem(lenient, j_.parse(src)).has_value()) << "ignore_malformed";
    }
  }
}

// A refusal reads "failed to parse field [path] of type [type]:" and then the reason.
// unsigned_long is held to the long range, and a date's format is not read. An array field refuses
// objects and nested lists, and a single-valued field refuses several values gathered through a
// list of objects.
TEST_F(Encode, RefusalsNameTheFieldTheTypeAndTheValue) {
  const std::string m = R"({"properties":{"u":{"type":"unsigned_long"},"s":{"type":"short"},
      "d":{"type":"date","format":"dd.MM.yyyy"},"la":{"type":"long","array":true},
      "o":{"properties":{"k":{"type":"keyword"}}},"t":{"type":"text","fields":{"n":{"type":"long"}}}}})";
  // Encodes an empty document only to set table_ from this mapping.
  encode(m, "{}");
  const struct {
    std::string_view src;
    std::string_view says;
  } cases[] = {
      {R"({"u":18446744073709551615})",
       "failed to parse field [u] of type [unsigned_long]: value [18446744073709551615] is out of "
       "range for a long"},
      {R"({"u":"99999999999999999999"})", "is out of range for a long"},
      {R"({"s":3000000000})",
       "[s] of type [short]: value [3000000000] is out of range for an integer"},
      {R"({"d":"31.01.2024"})",
       "value [31.01.2024] is not a date (an ISO-8601 text such as 2024-01-31 or "
       "2024-01-31T10:00:00Z, or epoch milliseconds); the mapping's format [dd.MM.yyyy] is not "
       "read, only these forms are"},
      {R"({"la":[1,2,{"x":1}]})", "[la] of type [long]: an object is not a value of this field"},
      {R"({"la":[1,[2]]})", "a list inside a list is not a value of this field"},
      {R"({"o":[{"k":{"z":1}},{"x":1}]})", "[o.k] of type [keyword]: an object is not a value"},
      {R"({"o":[{"k":"a"},{"k":"b"}]})", "[o.k] of type [keyword]: a list of values needs"},
      // A sub-field is held to its own type as it reads its parent's value.
      {R"({"t":"abc"})", "[t.n] of type [long]: value [abc] is not an integer"},
  };
  for (const auto& c : cases) {
    auto why = documentProblem(table_, j_.parse(c.src));
    ASSERT_TRUE(why.has_value()) << c.src;
    EXPECT_NE(why->find(c.says), std::string::npos) << *why;
  }
  // One k among the objects of a list is accepted. "12" satisfies the long sub-field t.n, and "3"
  // and 4.0 fit the long array. A text where an object is mapped is accepted.
  for (std::string_view ok : {R"({"o":[{"k":"a"},{"x":1}],"t":"12","la":["3",4.0]})",
                              R"({"o":{"k":"a"},"u":9223372036854775807})", R"({"o":"flat"})"}) {
    EXPECT_FALSE(documentProblem(table_, j_.parse(ok)).has_value()) << ok;
  }
}

TEST_F(Encode, SubFieldsReadTheirParentAndArraysOnlyFitArrayFields) {
  const std::string m =
      R"({"properties":{"title":{"type":"keyword","fields":{"keyword":{"type":"keyword"}}},
      "obj":{"properties":{"name":{"type":"keyword"}}}}})";
  const FakeDoc& d = encode(m, R"({"title":"Hello","obj":"flat"})");
  EXPECT_EQ(text(d, "title"), "Hello");
  // A dot in a path is written as "_x2E_" in the column name.
  EXPECT_EQ(text(d, "title_x2E_keyword"), "Hello");
  // Only a sub-field reads its parent: a text holds nothing below it.
  EXPECT_EQ(text(d, "obj_x2E_name"), "<null>");

  // A list given to fields not marked as arrays leaves their columns null.
  const FakeDoc& d2 = encode(m, R"({"title":["a","b"],"obj":{"other":1}})");
  EXPECT_EQ(text(d2, "title"), "<null>");
  EXPECT_EQ(text(d2, "title_x2E_keyword"), "<null>");
  EXPECT_EQ(text(d2, "obj_x2E_name"), "<null>");
}

TEST_F(Encode, PathsRunThroughListsOfObjects) {
  const std::string m = R"({"properties":{"items":{"properties":{
      "price":{"type":"long","array":true},"tag":{"type":"keyword"},"deep":{"properties":{
      "v":{"type":"double","array":true}}}}}}})";
  const FakeDoc& d = encode(m, R"({"items":[{"price":1,"tag":"a","deep":[{"v":0.5},{"v":[1.5]}]},
      {"price":[3,4]},{"other":1},"loose",{"price":null}]})");
  // Prices from every object in the list are flattened in order. Non-objects and nulls are
  // skipped, and a nested list of objects and a nested value list both contribute.
  EXPECT_EQ(col(d, "items_x2E_price").asVec<int64_t>(), (std::vector<int64_t>{1, 3, 4}));
  // One object of the list holds the single value.
  EXPECT_EQ(text(d, "items_x2E_tag"), "a");
  EXPECT_EQ(col(d, "items_x2E_deep_x2E_v").asVec<double>(), (std::vector<double>{0.5, 1.5}));
}

TEST_F(Encode, DottedNamesFillTheColumnsOfTheirPath) {
  const std::string m = R"({"properties":{"log":{"properties":{"level":{"type":"keyword"}}},
      "n":{"properties":{"v":{"type":"long","array":true}}},
      "a":{"properties":{"msg":{"type":"text","fields":{"keyword":{"type":"keyword"}}}}}}})";
  // Dotted and nested spellings fill the same column. For the array n.v they combine as 1, 2, 3,
  // while "a.msg.keyword" fills only the sub-field column and leaves a.msg null.
  const FakeDoc& d = encode(m, R"({"log.level":"warn","n.v":1,"n":{"v":[2,3]},"a.msg":"hi"})");
  EXPECT_EQ(text(d, "log_x2E_level"), "warn");
  EXPECT_EQ(col(d, "n_x2E_v").asVec<int64_t>(), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(text(d, "a_x2E_msg"), "hi");
  EXPECT_EQ(text(d, "a_x2E_msg_x2E_keyword"), "hi");
  const FakeDoc& d2 = encode(m, R"({"log":{"level":"info"},"a":{"msg.keyword":"x"}})");
  EXPECT_EQ(text(d2, "log_x2E_level"), "info");
  EXPECT_EQ(text(d2, "a_x2E_msg"), "<null>");
  EXPECT_EQ(text(d2, "a_x2E_msg_x2E_keyword"), "x");

  // A field that holds one value is given two when a document spells its path twice.
  const auto why = documentProblem(table_, j_.parse(R"({"log.level":"a","log":{"level":"b"}})"));
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("failed to parse field [log.level] of type [keyword]"), std::string::npos)
      << *why;
  // The same doubled spelling is accepted for the array field n.v.
  EXPECT_FALSE(documentProblem(table_, j_.parse(R"({"log.level":"a","n.v":[1],"n":{"v":2}})")));
}

TEST_F(Encode, ArrayColumns) {
  const std::string m = R"({"properties":{"k":{"type":"keyword","array":true},
      "n":{"type":"short","array":true},"f":{"type":"float","array":true}}})";
  // In string arrays nulls, objects and elements holding a NUL are dropped. The rest are stored
  // NUL-terminated: "a\0", "1\0", "true\0" and "2.5\0" make 2+2+5+4 = 13 bytes. The short array
  // truncates 3.5 to 3, drops "x" and keeps 70000. The float array drops true and "x".
  const FakeDoc& d =
      encode(m, R"({"k":["a",1,true,2.5,null,{"x":1},"b\u0000c"],"n":[1,"2",3.0,3.5,"x",70000],
                    "f":[1,"2.5",true,"x"]})");
  EXPECT_EQ(col(d, "k").type, ZVEC_DATA_TYPE_ARRAY_STRING);
  EXPECT_EQ(col(d, "k").bytes, std::string("a\0"
                                           "1\0"
                                           "true\0"
                                           "2.5\0",
                                           13));
  EXPECT_EQ(col(d, "n").type, ZVEC_DATA_TYPE_ARRAY_INT64);
  EXPECT_EQ(col(d, "n").asVec<int64_t>(), (std::vector<int64_t>{1, 2, 3, 3, 70000}));
  EXPECT_EQ(col(d, "f").asVec<double>(), (std::vector<double>{1.0, 2.5}));

  // A single value becomes a one-element array. A list holding only an object leaves the column
  // null, though it is still typed as a double array.
  const FakeDoc& one = encode(m, R"({"k":"solo","n":5,"f":[{"a":1}]})");
  EXPECT_EQ(col(one, "k").bytes, std::string("solo\0", 5));
  EXPECT_EQ(col(one, "n").asVec<int64_t>(), std::vector<int64_t>{5});
  EXPECT_TRUE(col(one, "f").is_null);
  EXPECT_EQ(col(one, "f").type, ZVEC_DATA_TYPE_ARRAY_DOUBLE);
}

// What aggregations and sorts read of a keyword with ignore_above is what its column holds:
// values past it (numbers as their text) are in neither, single or listed, also through a
// sub-field; other fields and unmapped paths read as readPath does.
TEST_F(Encode, KeptValuesAreWhatTheColumnHolds) {
  const std::string m = R"({"properties":{"k":{"type":"keyword","ignore_above":3},
      "ka":{"type":"keyword","array":true,"ignore_above":3},
      "t":{"type":"text","fields":{"raw":{"type":"keyword","ignore_above":3}}}}})";
  // The column's values as one text: an element per value, each followed by "|".
  auto held = [](const FakeValue& v) {
    if (v.is_null) return std::string("<none>");
    if (v.type != ZVEC_DATA_TYPE_ARRAY_STRING) return v.bytes + "|";
    std::string out = v.bytes;
    std::replace(out.begin(), out.end(), '\0', '|');
    return out;
  };
  auto kept = [&](const json::Value& doc, std::string_view path) {
    PathScratch scratch;
    // PathScratch supplies the memory the kept value is read into. A list result is printed
    // element by element, texts as they are and other values as JSON.
    auto v = readKeptPath(scratch.mr(), &table_, doc, path);
    if (!v) return std::string("<none>");
    std::string out;
    const json::Array* a = v->asArray();
    for (const json::Value& e : a ? std::span<const json::Value>(*a) : std::span(&*v, 1)) {
      out += e.isString() ? std::string(e.textValue()) : std::string(*json::stringify(j_.mr, e));
      out += "|";
    }
    return out;
  };
  for (std::string_view source : {
           R"({"k":"abc","ka":["ab","abcd","xyz"],"t":"abc"})",
           R"({"k":"abcd","ka":["abcd","wxyz"],"t":"abcd"})",
           R"({"k":1234,"ka":[12,1234,true],"t":"ab"})",
           R"({"k":"\u00e9t\u00e9","ka":"abcd","t":"\u00e9t\u00e9s"})",
       }) {
    const FakeDoc& d = encode(m, source);
    const json::Value doc = j_.parse(source);
    // For the plain, array and sub-field keyword, what readKeptPath returns must equal what the
    // column holds, whatever ignore_above removed.
    for (const auto& [path, col] : {std::pair{"k", "k"}, {"ka", "ka"}, {"t.raw", "t_x2E_raw"}})
      EXPECT_EQ(kept(doc, path), held(this->col(d, col))) << source << " " << path;
    // A field without ignore_above reads as it is.
    EXPECT_EQ(kept(doc, "t"), std::string(doc.objectRef().find("t")->textValue()) + "|");
  }
  const json::Value doc = j_.parse(R"({"k":"abcdef","other":"abcdef"})");
  PathScratch scratch;
  // An unmapped path, and any path when no table is given, is read whole, with no ignore_above
  // applied.
  EXPECT_EQ(readKeptPath(scratch.mr(), &table_, doc, "other")->textValue(), "abcdef");
  EXPECT_EQ(readKeptPath(scratch.mr(), nullptr, doc, "k")->textValue(), "abcdef");
}

TEST_F(Encode, VectorsAndSparseFeatures) {
  const std::string m = R"({"properties":{"v":{"type":"knn_vector","dimension":4},
      "feat":{"type":"rank_features"}}})";
  // "s":"no" is not a number, so only x and y enter the sparse vector.
  const FakeDoc& ok = encode(m, R"({"v":[1,2.5,-3,0],"feat":{"x":0.5,"y":2,"s":"no"}})");
  EXPECT_EQ(col(ok, "v").type, ZVEC_DATA_TYPE_VECTOR_FP32);
  EXPECT_EQ(col(ok, "v").asVec<float>(), (std::vector<float>{1, 2.5f, -3, 0}));

  const FakeValue& sp = col(ok, "feat");
  EXPECT_EQ(sp.type, ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32);
  // Layout: a 32-bit count, then the ids in ascending order, then the float weights in the same
  // order. That is 4 + 8 * 2 = 20 bytes, with weights at offsets 12 and 16.
  ASSERT_EQ(sp.bytes.size(), 4u + 8u * 2);
  auto words = sp.asVec<uint32_t>();
  uint32_t x = featureId("x"), y = featureId("y");
  EXPECT_EQ(words[0], 2u);
  EXPECT_EQ(words[1], std::min(x, y));
  EXPECT_EQ(words[2], std::max(x, y));
  float w1, w2;
  std::memcpy(&w1, sp.bytes.data() + 12, 4);
  std::memcpy(&w2, sp.bytes.data() + 16, 4);
  EXPECT_EQ(w1, x < y ? 0.5f : 2.0f);
  EXPECT_EQ(w2, x < y ? 2.0f : 0.5f);

  // Each of these leaves both columns null: too few or too many vector elements, a text element, a
  // list or empty object for the features, or a text weight.
  for (std::string_view src : {R"({"v":[1,2,3],"feat":{}})", R"({"v":[1,2,3,"4"],"feat":[1]})",
                               R"({"v":[1,2,3,4,5],"feat":{"a":"1"}})"}) {
    const FakeDoc& bad = encode(m, src);
    EXPECT_TRUE(col(bad, "v").is_null) << src;
    EXPECT_TRUE(col(bad, "feat").is_null) << src;
  }

  // The write path refuses what would be stored without its vector, naming field and sizes.
  struct Problem {
    std::string_view src;
    std::optional<std::string_view> says;
  } problems[] = {
      {R"({"v":[1,2,3,4]})", std::nullopt},
      {R"({"v":null,"feat":"x"})", std::nullopt},
      {R"({"other":1})", std::nullopt},
      {R"({"v":[1,2,3]})",
       "[v] of type [knn_vector]: Vector dimension mismatch. Expected: 4, Given: 3"},
      {R"({"v":[1,2,3,"4"]})", "vector element [3] is not a finite number"},
      {R"({"v":[1,2,3,1e300]})", "vector element [3] is not a finite number"},
      {R"({"v":"1,2,3,4"})", "expected an array of 4 numbers"},
  };
  // Only the vector is refused. A non-object for the rank_features field passes documentProblem,
  // though its column is left null.
  for (const Problem& p : problems) {
    auto why = documentProblem(table_, j_.parse(p.src));
    EXPECT_EQ(why.has_value(), p.says.has_value()) << p.src;
    if (why && p.says) {
      EXPECT_NE(why->find(*p.says), std::string::npos) << *why;
    }
  }
}

TEST_F(Encode, CopyToFillsTargetsThatHaveNoValueOfTheirOwn) {
  const std::string m = R"({"properties":{"a":{"type":"keyword","copy_to":"all_text"},
      "b":{"type":"integer","copy_to":["all_text","other"]},
      "c":{"type":"geo_point","copy_to":"all_text"},
      "all_text":{"type":"text"},"other":{"type":"keyword"}}})";
  // Sources are copied in mapping order (a, b, c) and not document order, nulls are skipped, and
  // the geo object is copied as its JSON text, space-separated. "other" receives only b.
  const FakeDoc& d = encode(m, R"({"b":3,"a":"a","c":[null,{"lat":1}]})");
  EXPECT_EQ(text(d, "all_text"), R"(a 3 {"lat":1})");
  EXPECT_EQ(text(d, "other"), "3");

  // A target holding its own value keeps it, and with nothing to copy the target stays null.
  const FakeDoc& own = encode(m, R"({"a":"a","b":3,"all_text":"mine"})");
  EXPECT_EQ(text(own, "all_text"), "mine");
  const FakeDoc& none = encode(m, R"({"a":null})");
  EXPECT_EQ(text(none, "all_text"), "<null>");
}

TEST_F(Encode, TextFieldsStoreTheAnalysedText) {
  const std::string m = R"({"properties":{"t":{"type":"text","analyzer":"my"},
      "k":{"type":"keyword"},"plain":{"type":"text"}}})";
  const std::string settings = R"({"analysis":{"analyzer":{"my":{"filter":["stop","eg"]}},
      "filter":{"eg":{"type":"edge_ngram","min_gram":2,"max_gram":3}}}})";
  const FakeDoc& d =
      encode(m, R"({"t":"The Quick, fox!","k":"The Quick","plain":"The Quick"})", settings);
  // "The" is dropped by stop, punctuation goes, and each remaining word yields its 2- and 3-byte
  // prefixes: quick gives qu and qui, fox gives fo and fox. Keyword and unanalysed text keep the
  // source bytes.
  EXPECT_EQ(text(d, "t"), "qu qui fo fox");
  EXPECT_EQ(text(d, "k"), "The Quick");
  EXPECT_EQ(text(d, "plain"), "The Quick");
}

TEST_F(Encode, StoreRefusalEndsTheBuildAndDestroysTheDocument) {
  zv::Api a = test::fakeDocApi();
  // The unary plus turns the captureless lambda into the function pointer the API table holds, and
  // only column "n" is refused.
  a.zvec_doc_add_field_by_value =
      +[](zvec_doc_t*, const char* col, zvec_data_type_t, const void*, size_t) -> zvec_status_t {
    return std::string_view(col) == "n" ? ZVEC_INVALID_ARGUMENT : ZVEC_OK;
  };
  zv::testing::ScopedApi scoped(a);
  auto t = index::mapping::parseMappings(j_.parse(R"({"properties":{"n":{"type":"long"}}})"));
  json::Value parsed = j_.parse(R"({"n":1})");
  auto doc = buildDoc(j_.mr, *t, {.id = "x", .source = "{}", .parsed = &parsed});
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error(), zv::Err::InvalidArgument);
  EXPECT_EQ(FakeDocs::get().destroyed, 1);

  // An id holding a NUL is refused with the same error, and the document built so far is
  // destroyed: the second destruction counted.
  auto nul = buildDoc(j_.mr, *t, {.id = std::string_view("a\0b", 3), .parsed = &parsed});
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), zv::Err::InvalidArgument);
  EXPECT_EQ(FakeDocs::get().destroyed, 2);
}

}  // namespace
}  // namespace kvl::index::docvalues
