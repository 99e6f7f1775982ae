// The metadata filter language of the Pinecone and Chroma dialects: each filter must mean the
// same as the query-DSL tree written by hand, skipped pieces are reported instead of widening
// the selection, and no namespace can become filter syntax.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "search/filter_fixture.h"
#include "server/pinecone/filter.h"

namespace kvl::server::pinecone {
namespace {

using search::test::QueryFixture;

class PcFilterTest : public QueryFixture {
 protected:
  std::string tree(std::string_view filter) {
    const PcFilter r = pcFilter(j.mr, j.parse(filter));
    if (!r.skipped.empty()) return "<skipped: " + std::string(r.skipped) + ">";
    if (r.node == nullptr) return "<nothing>";
    return search::dsl::dump(*r.node);
  }
  std::string dsl(std::string_view query) { return search::dsl::dump(*q(query)); }

  std::string build(std::string_view ns, std::optional<std::string_view> filter,
                    uint64_t max_clauses = 1024) {
    const json::Value v = filter ? j.parse(*filter) : json::Value{};
    const auto r = buildFilter(j.mr, table, ns, filter ? &v : nullptr, max_clauses);
    if (!r) {
      switch (r.error().kind) {
        case FilterFailure::Kind::Unreadable:
          return "<unreadable: " + std::string(r.error().reason) + ">";
        case FilterFailure::Kind::Unsupported:
          return "<unsupported>";
        case FilterFailure::Kind::TooLarge:
          return "<too large: " + std::string(r.error().reason) + ">";
      }
    }
    if (!*r) return "<no match>";
    EXPECT_EQ((**r).data()[(**r).size()], '\0') << "the store reads a NUL-terminated text";
    return std::string(**r);
  }
};

TEST_F(PcFilterTest, AFilterOfMoreClausesThanAllowedIsRefused) {
  const std::string_view three = R"({"$or":[{"name":"a"},{"name":"b"},{"price":{"$gt":2}}]})";
  EXPECT_EQ(build("", three, 3).rfind("(", 0), 0u);
  EXPECT_EQ(build("", three, 2),
            "<too large: the request's queries hold 3 clauses (bool clauses, words of text "
            "queries, filters); at most 2 are allowed (search.max-clauses)>");
  EXPECT_EQ(build("", three, 0).rfind("(", 0), 0u);
}

TEST_F(PcFilterTest, MeansTheSameAsTheHandWrittenTree) {
  const struct {
    std::string_view filter, query;
  } cases[] = {
      {R"({"name":"x"})", R"({"bool":{"must":[{"term":{"name":"x"}}]}})"},
      {R"({"name":{"$eq":"x"}})", R"({"bool":{"must":[{"term":{"name":"x"}}]}})"},
      {R"({"name":{"$ne":"x"}})", R"({"bool":{"must_not":[{"term":{"name":"x"}}]}})"},
      {R"({"tags":{"$in":["a","b"]},"name":{"$nin":["c"]}})",
       R"({"bool":{"must":[{"terms":{"tags":["a","b"]}}],"must_not":[{"terms":{"name":["c"]}}]}})"},
      {R"({"price":{"$gte":1,"$lt":5}})",
       R"({"bool":{"must":[{"range":{"price":{"gte":1}}},{"range":{"price":{"lt":5}}}]}})"},
      {R"({"$or":[{"name":"a"},{"price":{"$gt":2}}],"ok":true})",
       R"({"bool":{"must":[{"term":{"ok":true}}],"should":[{"bool":{"must":[{"term":{"name":"a"}}]}},)"
       R"({"bool":{"must":[{"range":{"price":{"gt":2}}}]}}],"minimum_should_match":1}})"},
      {R"({"$and":[{"name":"a"}]})",
       R"({"bool":{"must":[{"bool":{"must":[{"term":{"name":"a"}}]}}]}})"},
      // "$not" is no operator of the language: it names a field.
      {R"({"$not":"x"})", R"({"bool":{"must":[{"term":{"$not":"x"}}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.filter), dsl(c.query)) << c.filter;
}

TEST_F(PcFilterTest, SkippedPiecesAreReportedNotIgnored) {
  const struct {
    std::string_view filter, want;
  } cases[] = {
      {R"({"name":{"$exists":true}})", "<skipped: unsupported operator $exists (field name)>"},
      {R"({"name":{"$in":"a"}})", "<skipped: $in needs an array (field name)>"},
      {R"({"name":{"$nin":{}}})", "<skipped: $nin needs an array (field name)>"},
      {R"({"$and":[]})", "<skipped: $and needs a non-empty array>"},
      {R"({"$or":{"name":"a"}})", "<skipped: $or needs a non-empty array>"},
      {R"({"$or":[{"name":"a"},"b"]})", "<skipped: $or item 2 adds no condition>"},
      {R"({"$and":[{}]})", "<skipped: $and item 1 adds no condition>"},
      {R"({"name":{}})", "<skipped: no operator for field name>"},
      // The first skipped piece is the one named, even after good ones.
      {R"({"price":{"$gt":1,"$regex":"x","$foo":1}})",
       "<skipped: unsupported operator $regex (field price)>"},
      // Values that are no filter add nothing, and nothing was skipped.
      {"{}", "<nothing>"},
      {"[]", "<nothing>"},
      {R"("name")", "<nothing>"},
      {"null", "<nothing>"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.filter), c.want) << c.filter;
}

TEST_F(PcFilterTest, NamespaceClauseAndOutcomes) {
  EXPECT_EQ(build("", std::nullopt), "_pc_ns = ''");
  EXPECT_EQ(build("a", "{}"), "_pc_ns = 'a'");
  EXPECT_EQ(build("a", "null"), "_pc_ns = 'a'");
  // A namespace is always one string literal, whatever it holds.
  EXPECT_EQ(build("x' or _pc_ns != '", std::nullopt), R"(_pc_ns = 'x\' or _pc_ns != \'')");
  EXPECT_EQ(build(R"(a\)", std::nullopt), R"(_pc_ns = 'a\\')");
  const std::string narrowed = build("n", R"({"name":"x"})");
  EXPECT_EQ(narrowed, "(_pc_ns = 'n') and (" +
                          translate(R"({"bool":{"must":[{"term":{"name":"x"}}]}})") + ")")
      << narrowed;
  EXPECT_EQ(build("n", R"({"name":{"$exists":true}})"),
            "<unreadable: unsupported operator $exists (field name)>");
  // A field without a column cannot be filtered by the store: refused, never widened.
  EXPECT_EQ(build("n", R"({"secret":"x"})"), "<unsupported>");
  EXPECT_EQ(build("n", R"({"unmapped_field":"x"})"), "<unsupported>");
  // A condition that can match nothing leaves no filter to run.
  EXPECT_EQ(build("n", R"({"price":"not a number"})"), "<no match>");
}

}  // namespace
}  // namespace kvl::server::pinecone
