/*
 * Tests the collection-facing helpers of the dialect layer. They cover id derivation from a
 * collection name, the mapping of distance-space names, parsing of the include list, and how where
 * and where_document clauses become a filter. The filter tests build with buildFilter over an
 * empty FieldTable and then check the pushed expression, the narrowing flags and the document
 * predicate. The last test shows that a clause adding no condition is accepted for reads but
 * refused once require_condition is set, as a delete sets it.
 */
#include <memory_resource>
#include <string>

#include <gtest/gtest.h>

#include "index/mapping.h"
#include "server/chroma/internal.h"

namespace kvl::server::chroma {
namespace {

// Copies the fixed-size id returned by uuidFromName into a std::string, so EXPECT_EQ compares and
// prints readable text.
std::string idOf(std::string_view name) {
  const auto id = uuidFromName(name);
  return {id.data(), id.size()};
}

TEST(ChromaIds, DerivedFromTheNameAsAVersion4Layout) {
  // Clients and other nodes address collections by these ids, so they must never change.
  EXPECT_EQ(idOf("main"), "0d6e4079-e367-43eb-937c-00722f5891d2");
  // The empty name is included to show that derivation is defined for any input. Position 14 holds
  // the version digit, position 19 the variant digit, and positions 8 and 23 the separators.
  for (std::string_view name : {"", "a", "docs", "x.y-z"}) {
    const std::string id = idOf(name);
    EXPECT_EQ(id[14], '4') << name;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << name;
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[23], '-');
  }
  EXPECT_NE(idOf("a"), idOf("b"));
}

TEST(ChromaSpace, ChromaNamesMapExactly) {
  EXPECT_EQ(spaceFromChroma("cosine"), "cosinesimil");
  EXPECT_EQ(spaceFromChroma("ip"), "innerproduct");
  // Matching is exact and case-sensitive, so "Cosine" and "IP" fall back to l2 just like unknown
  // or empty names.
  for (std::string_view other : {"l2", "", "Cosine", "euclidean", "IP"}) {
    EXPECT_EQ(spaceFromChroma(other), "l2") << other;
  }
}

TEST(ChromaInclude, AbsentNotAnArrayAndNames) {
  std::pmr::monotonic_buffer_resource arena;
  // Three cases differ: an absent include gives metadatas, documents and distances; an explicit
  // null gives nothing; an array keeps only known names and skips non-strings such as 7.
  const Include def = Include::parse(std::nullopt);
  EXPECT_TRUE(def.metadatas && def.documents && def.distances);
  EXPECT_FALSE(def.embeddings || def.uris);

  const Include none = Include::parse(json::null());
  EXPECT_FALSE(none.metadatas || none.documents || none.distances || none.embeddings || none.uris);

  const Include some =
      Include::parse(*json::parse(arena, R"(["uris", "embeddings", 7, "nonsense"])"));
  EXPECT_TRUE(some.uris && some.embeddings);
  EXPECT_FALSE(some.metadatas || some.documents || some.distances);
}

TEST(ChromaWhere, DocumentTestTable) {
  std::pmr::monotonic_buffer_resource arena;
  struct Case {
    const char* where_document;
    const char* source;
    bool match;
  };
  const Case cases[] = {
      {R"({"$contains":"fox"})", R"({"document":"quick fox"})", true},
      {R"({"$contains":"Fox"})", R"({"document":"quick fox"})", false},  // case-sensitive
      {R"({"$contains":""})", R"({})", true},
      {R"({"$not_contains":""})", R"({"document":"anything"})", false},
      {R"({"$not_contains":"fox"})", R"({"document":7})", true},  // no text document: ""
      {R"({"$not_contains":"fox"})", R"({"document":"a fox"})", false},
  };
  // An empty field table is enough, because where_document tests only the document text and never
  // a mapped field.
  const index::mapping::FieldTable table;
  for (const auto& c : cases) {
    auto f = buildFilter(arena,
                         {.table = &table, .where_document = json::parse(arena, c.where_document)});
    ASSERT_TRUE(f) << c.where_document;
    EXPECT_TRUE(f->hasDocPredicate());
    // A source whose document is not a string counts as empty text. So "$not_contains":"fox"
    // matches {"document":7}, and "$contains":"" matches even a source with no document.
    EXPECT_EQ(f->docMatches(*json::parse(arena, c.source)), c.match)
        << c.where_document << " on " << c.source;
  }
}

TEST(ChromaWhere, ClausesThatAddNoConditionAreRefusedOnlyWhenDeleting) {
  std::pmr::monotonic_buffer_resource arena;
  const index::mapping::FieldTable table;
  struct Case {
    const char* where;           // nullptr: absent
    const char* where_document;  // nullptr: absent
  };
  // Each case adds no condition: an empty object, null or a bare string for where, or a non-object
  // for where_document.
  const Case cases[] = {
      {"{}", nullptr},      {"null", nullptr}, {"\"x\"", nullptr},
      {nullptr, "\"red\""}, {nullptr, "null"},
  };
  for (const auto& c : cases) {
    FilterIn in{.table = &table};
    if (c.where) in.where = json::parse(arena, c.where);
    if (c.where_document) in.where_document = json::parse(arena, c.where_document);
    auto read = buildFilter(arena, in);
    ASSERT_TRUE(read);
    // With nothing to narrow, the read filter only pushes the always-true sequence bound, with no
    // narrowing, no empty result and no document test.
    EXPECT_EQ(read->pushed, "_seq >= 0");
    EXPECT_FALSE(read->narrowed || read->none || read->hasDocPredicate());
    in.require_condition = true;
    // Setting require_condition turns the same input into an error, which keeps a delete from
    // matching every record.
    EXPECT_FALSE(buildFilter(arena, in)) << (c.where ? c.where : c.where_document);
  }
  // A document test needs exactly one of its two operators.
  auto bad =
      buildFilter(arena, {.table = &table, .where_document = json::parse(arena, R"({"$and":[]})")});
  // An object with neither $contains nor $not_contains fails, and the error text names the
  // where_document clause.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("where_document"), std::string_view::npos);
}

}  // namespace
}  // namespace kvl::server::chroma
