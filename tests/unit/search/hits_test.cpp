/*
 * Exercises how the executor builds the per-hit parts of a search response. One test reads fields
 * requests into FieldAsk lists and resolves them against a mapping and a source document, covering
 * type coercion, date formats, wildcard patterns, unmapped fields and dotted member names; it also
 * checks that malformed docvalue_fields entries fail as bad requests. The other packs a request's
 * hit options and highlight terms into text, as a scroll cursor keeps them, reads them back and
 * renders a hit from a stored document with them. A shared monotonic arena owns every parsed
 * value, so results stay valid until the fixture is destroyed.
 */
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "index/mapping.h"
#include "search/executor.h"

namespace kvl::search::executor {
namespace {

class HitsTest : public ::testing::Test {
 protected:
  // A parse failure is recorded as a test failure and replaced by JSON null, so the test keeps
  // running with a value it can still pass on.
  json::Value parse(std::string_view text) {
    auto v = json::parse(arena_, text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::null();
  }
  std::string text(const std::optional<json::Value>& v) {
    if (!v) return "<none>";
    auto s = json::stringify(arena_, *v);
    return s ? std::string(*s) : "<oom>";
  }
  // Reads the list as the fields parameter, leaving docvalue_fields out; on error it returns an
  // empty arena list, so the row still runs and fails on its expected output.
  std::pmr::vector<FieldAsk> asks(std::string_view fields) {
    auto r = readFieldAsks(arena_, parse(fields), std::nullopt);
    EXPECT_TRUE(r) << fields;
    return r ? std::move(*r) : std::pmr::vector<FieldAsk>(&arena_);
  }
  // Memory is released only when the fixture goes away, which keeps every string_view and json
  // value handed out alive for the whole test.
  std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(HitsTest, FieldsReadEveryValueAsItsFieldTypeReadsIt) {
  auto table = index::mapping::parseMappings(parse(R"({"properties":{
      "t":{"type":"date"},"n":{"type":"long"},"d":{"type":"double"},"b":{"type":"boolean"},
      "k":{"type":"keyword"},"msg":{"type":"text","fields":{"keyword":{"type":"keyword"}}},
      "user":{"properties":{"name":{"type":"keyword"},"age":{"type":"integer"}}},
      "v":{"type":"knn_vector","dimension":2}}})"));
  ASSERT_TRUE(table);
  // Several values are stored in forms other than their mapped types: n as the string "7", b as
  // the string "true", k as the number 5, and d with a null. The rows expect 7, true and "5", with
  // the null dropped.
  const json::Value src = parse(R"({"t":"2024-01-05T10:00:00Z","n":"7","d":[1,2.5,null],
      "b":"true","k":5,"msg":"hello world","user":[{"name":"a","age":3},{"name":"b"}],
      "v":[1,2],"extra":{"deep":["x","y"]},"dotted.key":1,"empty":[]})");
  const struct {
    const char* fields;
    const char* want;
  } rows[] = {
      {R"(["n","d","b","k"])", R"({"n":[7],"d":[1,2.5],"b":[true],"k":["5"]})"},
      // Dates in the default format or the one asked; a sub-field reads its parent.
      {R"(["t",{"field":"msg.keyword"}])",
       R"({"t":["2024-01-05T10:00:00.000Z"],"msg.keyword":["hello world"]})"},
      {R"([{"field":"t","format":"epoch_millis"},{"field":"t","format":"date"}])",
       R"({"t":["1704448800000"]})"},
      {R"([{"field":"t","format":"yyyy/MM/dd"}])", R"({"t":["2024/01/05"]})"},
      // Lists of objects hold the path's values in each; patterns skip vectors.
      {R"(["user.*"])", R"({"user.name":["a","b"],"user.age":[3]})"},
      {R"(["*"])", R"({"t":["2024-01-05T10:00:00.000Z"],"n":[7],"d":[1,2.5],"b":[true],"k":["5"],)"
                   R"("msg":["hello world"],"msg.keyword":["hello world"],"user.name":["a","b"],)"
                   R"("user.age":[3]})"},
      // Fields the mapping does not know count only when asked.
      {R"(["extra.deep","nope"])", "<none>"},
      {R"([{"field":"extra.*","include_unmapped":"true"}])", R"({"extra.deep":["x","y"]})"},
      {R"([{"field":"*","include_unmapped":true},"v"])",
       R"({"t":["2024-01-05T10:00:00.000Z"],"n":[7],"d":[1,2.5],"b":[true],"k":["5"],)"
       R"("msg":["hello world"],"msg.keyword":["hello world"],"user.name":["a","b"],)"
       R"("user.age":[3],"extra.deep":["x","y"],"dotted.key":[1]})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(text(hitFields(arena_, asks(r.fields), src, &*table)), r.want) << r.fields;
  }

  // Member names holding dots are the paths they spell; a document spelling a path both ways
  // shows the values of both, in document order.
  const json::Value dotted =
      parse(R"({"user.name":"c","user":{"name":"d","age.x":1},"msg.keyword":"k",
      "extra.deep":"z","extra":{"deep":["w"]},"list":[{"o.p":1},{"o":{"p":2}}]})");
  // user.name appears both as a dotted member and as a nested one, giving c then d in document
  // order; list shows the same inside arrays, where o.p and o{p} both reach list.o.p.
  const struct {
    const char* fields;
    const char* want;
  } spelt[] = {
      {R"(["user.name","msg.keyword"])", R"({"user.name":["c","d"],"msg.keyword":["k"]})"},
      {R"([{"field":"extra.deep","include_unmapped":true}])", R"({"extra.deep":["z","w"]})"},
      {R"([{"field":"*","include_unmapped":true}])",
       R"({"msg.keyword":["k"],"user.name":["c","d"],"user.age.x":[1],"extra.deep":["z","w"],)"
       R"("list.o.p":[1,2]})"},
  };
  for (const auto& r : spelt) {
    EXPECT_EQ(text(hitFields(arena_, asks(r.fields), dotted, &*table)), r.want) << r.fields;
  }

  // Each entry is passed as docvalue_fields, so its error text starts with that name.
  // include_unmapped accepts the string "true" above but rejects "sometimes" here.
  for (const char* bad :
       {R"("n")", R"([1])", R"([{"format":"date"}])", R"([{"field":"t","format":"yyyy QQQ"}])",
        R"([{"field":"t","include_unmapped":"sometimes"}])"}) {
    auto r = readFieldAsks(arena_, std::nullopt, parse(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, Err::BadRequest) << bad;
    EXPECT_TRUE(r.error().text.starts_with("[docvalue_fields]")) << r.error().text;
  }
}

TEST_F(HitsTest, AScrollCursorKeepsWhatItsHitsHold) {
  auto req = readSearchRequest(arena_, parse(R"({"version":true,"seq_no_primary_term":true,
                        "fields":[{"field":"t","format":"epoch_millis"}],"docvalue_fields":["n"],
                        "highlight":{"pre_tags":["<b>"],"post_tags":["</b>"],
                                     "fields":{"msg":{}}}})"));
  ASSERT_TRUE(req);
  const HighlightTerm terms[] = {{.kind = HighlightTerm::Kind::words, .text = "hello"},
                                 {.kind = HighlightTerm::Kind::prefix, .text = "wor"}};
  // The kept text holds version, seq_no, both field lists and the highlight settings together with
  // the matched terms; reading it back with false as the source spec turns _source off.
  const std::string_view kept = hitOptionsText(arena_, *req, terms);
  auto back = hitOptionsOfText(arena_, kept, json::boolean(false));
  ASSERT_TRUE(back) << kept;
  EXPECT_TRUE(back->version && back->seq_no);
  EXPECT_FALSE(sourceEnabled(back->source_spec));
  // fields and docvalue_fields come back as one list of two asks, with t and its format first.
  ASSERT_EQ(back->fields.size(), 2u);
  EXPECT_EQ(back->fields[0].pattern, "t");
  EXPECT_NE(back->fields[0].date_format, nullptr);
  ASSERT_TRUE(back->highlight);
  ASSERT_EQ(back->highlight->terms.size(), 2u);
  EXPECT_EQ(back->highlight->terms[1].kind, HighlightTerm::Kind::prefix);

  // The hit the page shows, from its stored document.
  HitParts hit{.index = "i", .id = "1"};
  // Version and seq come from the stored record, and the highlight tags each word a kept term
  // matches: hello in full, world through the prefix wor.
  shapeHit(arena_, *back, nullptr,
           {.source = R"({"t":1000,"n":2,"msg":"hello world"})", .version = 3, .seq = 9}, hit);
  EXPECT_EQ(text(renderHit(arena_, hit)),
            R"({"_index":"i","_id":"1","_version":3,"_seq_no":9,"_primary_term":1,"_score":0,)"
            R"("highlight":{"msg":["<b>hello</b> <b>world</b>"]}})");

  // A search that asks for nothing beyond its source keeps nothing.
  auto plain = readSearchRequest(arena_, parse(R"({"size":3})"));
  // A request with no extra hit options keeps empty text, so its cursor carries nothing for them.
  EXPECT_TRUE(hitOptionsText(arena_, *plain, {}).empty());
}

}  // namespace
}  // namespace kvl::search::executor
