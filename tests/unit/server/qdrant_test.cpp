// The Qdrant dialect's pure rules: point ids in and out, scroll order, how the router reads a
// path for scoped keys, limits, and the filter language as query trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "server/qdrant/internal.h"

namespace kvl::server::qdrant {
namespace {

namespace dsl = search::dsl;

// Only canonical decimal text counts as a number: no sign, no separators, no leading zero except
// "0" itself, and the value must fit in uint64_t. 18446744073709551616 is UINT64_MAX + 1, so it is
// refused.
TEST(QdrantIds, DocumentIdsReadAsNumbersOnlyInTheirCanonicalDecimalForm) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"42", 42},
      {"0", 0},
      {"9223372036854775808", uint64_t{INT64_MAX} + 1},
      {"18446744073709551615", UINT64_MAX},
      // Other texts of a number are ids of their own (written on the main port).
      {"0042", std::nullopt},
      {"00", std::nullopt},
      {"-7", std::nullopt},
      {"+5", std::nullopt},
      {"1_000", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"12a", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(idNumber(text), want) << text;
  std::pmr::monotonic_buffer_resource arena;
  // A canonical id within the signed range goes out as a JSON integer.
  EXPECT_TRUE(idOut(arena, "42").isInt());
  // Ids that are not canonical numbers go out as strings, spelled exactly as stored.
  for (std::string_view s : {"0042", "-7", "12a"}) {
    const json::Value v = idOut(arena, s);
    ASSERT_TRUE(v.isString()) << s;
    EXPECT_EQ(v.textValue(), s);
  }
  // Unsigned ids above the signed range go out as the numbers they are.
  const json::Value big = idOut(arena, "18446744073709551615");
  ASSERT_TRUE(big.isNumberText());
  EXPECT_EQ(big.textValue(), "18446744073709551615");
}

// Upper, lower or mixed case, with or without hyphens, in braces, or after a lowercase "urn:uuid:"
// prefix, all reduce to the lowercase hyphenated form.
TEST(QdrantIds, UuidsInEverySpellingHaveOneCanonicalForm) {
  constexpr std::string_view kCanon = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";
  for (std::string_view s :
       {"9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d", "9B1DEB4D-3B7D-4BAD-9BDD-2B0D7B3DCB6D",
        "9b1deb4d3b7d4bad9bdd2b0d7b3dcb6d", "9B1deb4d3B7D4bad9bdd2b0d7b3dcb6D",
        "{9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d}",
        "urn:uuid:9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"}) {
    const auto c = canonicalUuid(s);
    ASSERT_TRUE(c.has_value()) << s;
    EXPECT_EQ(std::string_view(c->data(), c->size()), kCanon) << s;
  }
  // Refused: a wrong length, underscores, a misplaced hyphen, a non-hex digit, braces around the
  // unhyphenated form, parentheses, and an uppercase URN prefix.
  for (std::string_view s :
       {"", "007", "abc", "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6",
        "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d0", "9b1deb4d_3b7d_4bad_9bdd_2b0d7b3dcb6d",
        "9b1deb4d-3b7d4-bad-9bdd-2b0d7b3dcb6d", "9g1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d",
        "{9b1deb4d3b7d4bad9bdd2b0d7b3dcb6d}", "(9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d)",
        "URN:UUID:9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"}) {
    EXPECT_FALSE(canonicalUuid(s).has_value()) << s;
  }
}

// writeId accepts only non-negative integers, including number text up to UINT64_MAX, and UUIDs,
// which it stores in canonical form. readId also accepts other strings and returns both the id as
// sent and the canonical id to look for.
TEST(QdrantIds, WritesTakeIntegersAndUuidsReadsAlsoTheStringsTheServerAnswers) {
  std::pmr::monotonic_buffer_resource arena;
  constexpr std::string_view kCanon = "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d";
  struct Case {
    json::Value id;
    std::optional<std::string_view> write;  // the document id a write stores
    std::optional<std::pair<std::string_view, std::string_view>> read;  // looked for, in order
  };
  // The string "7" is refused by both calls, because a stored "7" is answered as the number 7. A
  // negative integer, a number past UINT64_MAX, a float, a boolean and null are also refused.
  const Case cases[] = {
      {json::int_(12), "12", {{"12", "12"}}},
      {json::int_(0), "0", {{"0", "0"}}},
      {json::Value::numberText("18446744073709551615"),
       "18446744073709551615",
       {{"18446744073709551615", "18446744073709551615"}}},
      {json::str(kCanon), kCanon, {{kCanon, kCanon}}},
      {json::str("9B1DEB4D3B7D4BAD9BDD2B0D7B3DCB6D"),
       kCanon,
       {{"9B1DEB4D3B7D4BAD9BDD2B0D7B3DCB6D", kCanon}}},
      // Main-port ids: read as they are, never written.
      {json::str("007"), std::nullopt, {{"007", "007"}}},
      {json::str("abc"), std::nullopt, {{"abc", "abc"}}},
      {json::str("-7"), std::nullopt, {{"-7", "-7"}}},
      // The decimal text of an integer is answered as the number, so it is refused as a string.
      {json::str("7"), std::nullopt, std::nullopt},
      {json::int_(-12), std::nullopt, std::nullopt},
      {json::Value::numberText("18446744073709551616"), std::nullopt, std::nullopt},
      {json::Value::numberText("1e400"), std::nullopt, std::nullopt},
      {json::boolean(true), std::nullopt, std::nullopt},
      {json::float_(1.5), std::nullopt, std::nullopt},
      {json::null(), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Only used in failure messages; "?" stands in when stringify fails.
    const std::string shown(json::stringify(arena, c.id).value_or("?"));
    const auto w = writeId(arena, c.id);
    // Converts the optional holding the arena's view to an optional view, so it compares with the
    // expected value.
    EXPECT_EQ(w ? std::optional<std::string_view>(*w) : std::nullopt, c.write) << shown;
    const auto r = readId(arena, c.id);
    // readId must succeed exactly for the cases that list something to look for.
    ASSERT_EQ(r.has_value(), c.read.has_value()) << shown;
    if (r) {
      EXPECT_EQ(r->id, c.read->first) << shown;
      EXPECT_EQ(r->canonical, c.read->second) << shown;
    }
  }
  // A list with one id that is none is refused whole, naming the place.
  auto list = json::parse(arena, R"([1, "a", -1])");
  ASSERT_TRUE(list.has_value());
  // The third element, -1, is no valid id, so no partial list comes back. The error names the
  // place as "points[2]", counting from zero.
  auto ids = idList(arena, list->arrayRef(), "points");
  ASSERT_FALSE(ids.has_value());
  EXPECT_NE(ids.error().find("points[2]"), std::string::npos) << ids.error();
}

// Ids answered as numbers compare by value, so 2 < 9223372036854775808 < 18446744073709551615.
// Every string id comes after all of them.
TEST(QdrantIds, UnsignedIdsAboveTheSignedRangeSortAsNumbers) {
  std::vector<std::string_view> ids = {"18446744073709551615", "a", "9223372036854775808", "2"};
  std::stable_sort(ids.begin(), ids.end(), idLess);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"2", "9223372036854775808", "18446744073709551615",
                                                "a"}));
}

// "-3" and "007" are not canonical numbers, so they sort bytewise among the strings. '-' is below
// '0', and '0' is below 'a'.
TEST(QdrantIds, ScrollOrderIsNumericThenBytewise) {
  // Only ids answered as numbers sort as numbers; other texts of numbers are strings.
  std::vector<std::string_view> ids = {"10", "b", "2", "a", "-3", "1", "ab", "007"};
  std::stable_sort(ids.begin(), ids.end(), idLess);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"1", "2", "10", "-3", "007", "a", "ab", "b"}));
}

TEST(QdrantIds, ScrollOrderIsTotalWithUuidsThatStartWithDigits) {
  // Bytewise, "10" < "1a..." < "2", while 2 < 10 as numbers: without a rule between the two
  // kinds the order had a cycle and pages depended on the store's order.
  const std::vector<std::string_view> all = {"2b00", "10", "1a00", "3", "2", "0a00"};
  // Checks irreflexivity, asymmetry and transitivity over all 6 × 6 × 6 triples, which a strict
  // weak ordering used by stable_sort requires.
  for (std::string_view a : all) {
    EXPECT_FALSE(idLess(a, a));
    for (std::string_view b : all) {
      if (idLess(a, b)) {
        EXPECT_FALSE(idLess(b, a)) << a << " " << b;
      }
      for (std::string_view c : all)
        if (idLess(a, b) && idLess(b, c)) {
          EXPECT_TRUE(idLess(a, c)) << a << " " << b << " " << c;
        }
    }
  }
  std::vector<std::string_view> ids = all;
  std::stable_sort(ids.begin(), ids.end(), idLess);
  // Numbers come first by value (2, 3, 10), then strings bytewise ("0a00" < "1a00" < "2b00").
  EXPECT_EQ(ids, (std::vector<std::string_view>{"2", "3", "10", "0a00", "1a00", "2b00"}));
}

// splitPath drops empty segments, so "//collections/c" and "/collections//c//" both give two
// segments. keyedCollection returns the second segment only when the first is "collections".
TEST(QdrantRouter, PathSegmentsAndReadsForScopedKeys) {
  struct Case {
    std::string_view method, path;
    int count;
    std::optional<std::string_view> coll;
    bool read;
  };
  // In these cases every GET reads, and a POST reads only on points and on points/query, search,
  // scroll or count. A collection named "scrollable" or "search" does not change the route. HEAD
  // and exists are not reads.
  const std::vector<Case> cases = {
      {"GET", "/", 0, std::nullopt, true},
      {"GET", "/collections/", 1, std::nullopt, true},
      {"DELETE", "//collections/c", 2, "c", false},
      {"DELETE", "/collections//c//", 2, "c", false},
      {"POST", "/collections/c/points", 3, "c", true},
      {"PUT", "/collections/c/points", 3, "c", false},
      {"POST", "/collections/c/points/query", 4, "c", true},
      {"POST", "/collections/c/points/search", 4, "c", true},
      {"POST", "/collections/c/points/scroll", 4, "c", true},
      {"POST", "/collections/c/points/count", 4, "c", true},
      {"POST", "/collections/c/points/delete", 4, "c", false},
      {"POST", "/collections/scrollable/points/delete", 4, "scrollable", false},
      {"POST", "/collections/search/index/query", 4, "search", false},
      {"POST", "/collections/c/points/query/x", 5, "c", false},
      {"GET", "/collections/c/points/x/y", 5, "c", true},
      {"GET", "/other/c", 2, std::nullopt, true},
      // Collection names are taken as sent: one starting with "_" still takes its routes.
      {"POST", "/collections/_c/points/query", 4, "_c", true},
      {"POST", "/collections/_c/points", 3, "_c", true},
      // A route's method decides, not the path alone.
      {"HEAD", "/collections/c", 2, "c", false},
      {"POST", "/collections/c/exists", 3, "c", false},
  };
  for (const Case& c : cases) {
    const Segments s = splitPath(c.path);
    EXPECT_EQ(s.count, c.count) << c.path;
    EXPECT_EQ(keyedCollection(s), c.coll) << c.path;
    EXPECT_EQ(isRead(c.method, s), c.read) << c.method << " " << c.path;
  }
}

// An integer limit is clamped to [1, 100000]. A string, a float such as 3.0, or no limit at all
// gives the default passed in, here 10.
TEST(QdrantLimits, LimitIsClampedIntegerElseTheDefault) {
  std::pmr::monotonic_buffer_resource arena;
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {R"({"limit":0})", 1},
      {R"({"limit":-3})", 1},
      {R"({"limit":7})", 7},
      {R"({"limit":"5"})", 10},
      {R"({"limit":3.0})", 10},
      {R"({})", 10},
      {R"({"limit":9999999999})", 100000},
  };
  for (const auto& [body, want] : cases)
    EXPECT_EQ(readLimit(*json::parse(arena, body), 10), want) << body;
}

class QdrantFilterTest : public ::testing::Test {
 protected:
  std::pmr::monotonic_buffer_resource arena;
  dsl::Query* filter(std::string_view text) {
    // Dereferences the parse result, so each test text must be valid JSON.
    return qdrantFilter(arena, *json::parse(arena, text));
  }
};

TEST_F(QdrantFilterTest, ClausesBecomeOneBoolNode) {
  // "must" may be a single condition instead of an array. A filter with should clauses gets
  // minimum_should_match 1.
  const dsl::Query* q =
      filter(R"({"must":{"key":"a","match":{"value":1}},"should":[{"key":"n","range":{"gte":3}},)"
             R"({"key":"t","match":{"any":["x","y"]}}],"must_not":[{"key":"x","is_empty":true}]})");
  ASSERT_NE(q, nullptr);
  const auto* b = q->as<dsl::Query::Bool>();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->must.size(), 1u);
  EXPECT_EQ(b->must[0]->kind(), dsl::Query::Kind::term);
  ASSERT_EQ(b->should.size(), 2u);
  const auto* r = b->should[0]->as<dsl::Query::Range>();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->gte.has_value());
  EXPECT_FALSE(r->gt.has_value());
  ASSERT_NE(b->should[1]->as<dsl::Query::Terms>(), nullptr);
  EXPECT_EQ(b->should[1]->as<dsl::Query::Terms>()->values.size(), 2u);
  EXPECT_EQ(b->minimum_should_match, 1);
  // is_empty is "not exists", whatever its value.
  ASSERT_EQ(b->must_not.size(), 1u);
  // is_empty becomes a bool whose only must_not is an exists on the key.
  const auto* empty = b->must_not[0]->as<dsl::Query::Bool>();
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(empty->must_not.size(), 1u);
  EXPECT_EQ(empty->must_not[0]->kind(), dsl::Query::Kind::exists);
}

TEST_F(QdrantFilterTest, AConditionReadsItsKeyAndOneTest) {
  // A key beside a nested clause, or a match beside a range, would leave one of them unread:
  // both are refused. A text match needs every word.
  for (std::string_view text :
       {R"({"must":[{"key":"a","must":[{"key":"b","match":{"value":2}}]}]})",
        R"({"must":[{"key":"a","match":{"value":"x"},"range":{"gt":1}}]})"}) {
    // Each refused condition becomes an unsupported node in its clause, so the bool around it
    // still exists.
    const auto* b = filter(text)->as<dsl::Query::Bool>();
    ASSERT_NE(b, nullptr) << text;
    EXPECT_EQ(b->must[0]->kind(), dsl::Query::Kind::unsupported) << text;
  }
  // A condition without a key reads as a nested filter. With no should clauses,
  // minimum_should_match stays -1.
  const auto* nested =
      filter(R"({"must":[{"must":[{"key":"b","match":{"value":2}}]}]})")->as<dsl::Query::Bool>();
  const auto* inner = nested->must[0]->as<dsl::Query::Bool>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->must[0]->as<dsl::Query::Term>()->field, "b");
  EXPECT_EQ(inner->minimum_should_match, -1);

  // A text match becomes a Match node whose words are all required (and operator).
  const auto* text =
      filter(R"({"must":[{"key":"a","match":{"text":"two words"}}]})")->as<dsl::Query::Bool>();
  const auto* m = text->must[0]->as<dsl::Query::Match>();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->operator_, dsl::Operator::and_op);
  EXPECT_EQ(m->query, "two words");
}

TEST_F(QdrantFilterTest, EmptyAndNullClausesAreNoFilter) {
  // A mapping with field x of type long, so storeFilter can resolve the one key these filters use.
  auto parsed =
      index::mapping::parseMappings(*json::parse(arena, R"({"properties":{"x":{"type":"long"}}})"));
  ASSERT_TRUE(parsed);
  const index::mapping::FieldTable& table = *parsed;
  // An empty clause list, an empty object, or null clauses all give no query node.
  for (std::string_view text : {R"({"must":[]})", R"({})", R"({"must":null,"should":null})",
                                R"({"must_not":null,"min_should":null})"})
    EXPECT_EQ(filter(text), nullptr) << text;
  // A nested filter without conditions is met by every point.
  for (std::string_view text :
       {R"({"must":[{"should":[]}]})", R"({"should":[{},{"key":"x","match":{"value":1}}]})",
        R"({"min_should":{"conditions":[{"key":"x","match":{"value":1}}],"min_count":0}})"}) {
    EXPECT_EQ(storeFilter(arena, table, *json::parse(arena, text), 1024).kind,
              StoreFilter::Kind::all)
        << text;
  }
  // Negating an empty condition, which every point meets, leaves nothing, so the result is none.
  EXPECT_EQ(storeFilter(arena, table, *json::parse(arena, R"({"must_not":[{}]})"), 1024).kind,
            StoreFilter::Kind::none);
}

TEST_F(QdrantFilterTest, UnreadableConditionsAreRefusedNotDropped) {
  // Dropping any of these would answer points the client excluded.
  index::mapping::FieldTable table;
  // A key without a test, a test without a key, except, has_id, a non-object clause, is_null, and
  // a filter that is not an object all come back refused with an "unsupported filter" reason.
  for (std::string_view text :
       {R"({"must":[{"key":"x"}]})", R"({"must":[{"match":{"value":1}}]})",
        R"({"must":[{"key":"x","match":{"except":[1]}}]})", R"({"must":[{"has_id":[1,2]}]})",
        R"({"must_not":[7]})", R"({"should":[{"is_null":{"key":"b"}}]})", R"([1])", R"("x")"}) {
    const StoreFilter f = storeFilter(arena, table, *json::parse(arena, text), 1024);
    EXPECT_EQ(f.kind, StoreFilter::Kind::refused) << text;
    EXPECT_TRUE(f.text.starts_with("unsupported filter")) << text << ": " << f.text;
  }
  // A null filter imposes no condition.
  EXPECT_EQ(storeFilter(arena, table, json::null(), 1024).kind, StoreFilter::Kind::all);
}

TEST_F(QdrantFilterTest, IsEmptyInTheClientsForm) {
  // The object form names the key inside is_empty instead of beside it.
  const auto* b = filter(R"({"must":[{"is_empty":{"key":"city"}}]})")->as<dsl::Query::Bool>();
  ASSERT_NE(b, nullptr);
  const auto* empty = b->must[0]->as<dsl::Query::Bool>();
  ASSERT_NE(empty, nullptr);
  ASSERT_EQ(empty->must_not.size(), 1u);
  EXPECT_EQ(empty->must_not[0]->as<dsl::Query::Exists>()->field, "city");
}

TEST_F(QdrantFilterTest, AFilterOfMoreClausesThanAllowedIsRefused) {
  auto parsed = index::mapping::parseMappings(
      *json::parse(arena, R"({"properties":{"k":{"type":"keyword"}}})"));
  ASSERT_TRUE(parsed.has_value());
  const index::mapping::FieldTable table = std::move(*parsed);
  // Builds a should list of n keyword matches. The text is copied into the arena so it lives as
  // long as the arena, beyond the lambda's local string.
  auto conditions = [&](int n) {
    std::string text = R"({"should":[)";
    for (int i = 0; i < n; ++i)
      text += (i ? "," : "") + std::string(R"({"key":"k","match":{"value":"v)") +
              std::to_string(i) + R"("}})";
    return *json::parse(arena, json::copyText(arena, text + "]}"));
  };
  // Eight conditions under a limit of 8 pass, nine are refused, and a limit of 0 disables the
  // check.
  EXPECT_EQ(storeFilter(arena, table, conditions(8), 8).kind, StoreFilter::Kind::expr);
  const StoreFilter over = storeFilter(arena, table, conditions(9), 8);
  EXPECT_EQ(over.kind, StoreFilter::Kind::refused);
  EXPECT_NE(over.text.find("at most 8 are allowed (search.max-clauses)"), std::string_view::npos)
      << over.text;
  EXPECT_EQ(storeFilter(arena, table, conditions(9), 0).kind, StoreFilter::Kind::expr);
}

TEST_F(QdrantFilterTest, DeepNestingIsRefusedNotWalked) {
  std::string text;
  // 200 wrappers plus the condition give 201 levels, far past the 20-level limit named in the
  // refusal.
  for (int i = 0; i < 200; ++i) text += R"({"must":[)";
  text += R"({"key":"a","match":{"value":1}})";
  for (int i = 0; i < 200; ++i) text += "]}";
  index::mapping::FieldTable table;
  const StoreFilter f = storeFilter(arena, table, *json::parse(arena, text), 1024);
  EXPECT_EQ(f.kind, StoreFilter::Kind::refused);
  EXPECT_NE(f.text.find("nested deeper than 20 levels"), std::string_view::npos) << f.text;
}

}  // namespace
}  // namespace kvl::server::qdrant
