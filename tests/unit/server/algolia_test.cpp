/*
 * Table tests for the dialect's request translation: index-name sanitizing, percent decoding,
 * filter clauses turned into query-DSL JSON, list filters, parameter reading, paging arithmetic
 * and the search body handed to the executor. Every helper allocates in a pmr monotonic arena, and
 * results are compared as stringified JSON. readSearch turns a request into parsed parameters that
 * restrictFields, retrieved and searchBody then consult. It refuses any parameter whose effect
 * would be lost instead of ignoring it.
 */
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/algolia/names.h"
#include "server/algolia/params.h"

namespace kvl::server::algolia {
namespace {

// Stringifies v in mr and copies the text into an owned string for EXPECT_EQ.
std::string text(std::pmr::memory_resource& mr, const json::Value& v) {
  return std::string(*json::stringify(mr, v));
}

// On a parse failure the test is marked failed with the input, and an empty object is returned so
// the test can continue.
json::Value parsed(std::pmr::memory_resource& mr, std::string_view s) {
  auto v = json::parse(mr, s);
  EXPECT_TRUE(v.has_value()) << s;
  return v.value_or(json::obj(mr));
}

TEST(AlgoliaNames, SanitizeTable) {
  std::pmr::monotonic_buffer_resource mr;
  // Names are lowercased, and disallowed characters such as a space, '*', '/' or ':' become '-',
  // while '.', '_', '+' and '-' are kept inside a name. A result that starts with one of these
  // marks gets "a" prepended, and the empty name maps to a fixed default.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "algolia"},
      {"Products", "products"},
      {"My Index", "my-index"},
      {" x", "a-x"},
      {"_a", "a_a"},
      {".hidden", "a.hidden"},
      {"+p", "a+p"},
      {"-", "a-"},
      {"*", "a-"},
      {"Caf\xc3\xa9", "caf--"},  // each byte of a multi-byte character on its own
      {"a/b:c", "a-b-c"},
      {"ok.name_1+2-3", "ok.name_1+2-3"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeName(mr, in), want) << in;
}

TEST(AlgoliaNames, PercentDecodeTable) {
  std::pmr::monotonic_buffer_resource mr;
  // '+' becomes a space and %XX is decoded with hex digits in either case. A stray or short escape
  // (%zz, %4, a trailing %) stays literal. %00 yields a real NUL byte, so that expected value is
  // built with an explicit length of 3.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"a+b", "a b"},
      {"%20x", " x"},
      {"%2a%2A", "**"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"a%00b", std::string_view("a\0b", 3)},
      {"caf%C3%A9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(pctDecode(mr, in), want) << in;
}

TEST(AlgoliaFilters, ClauseTable) {
  std::pmr::monotonic_buffer_resource mr;
  // Comparison operators produce term, range or must_not clauses with a numeric value, while ':'
  // produces a string term. Quotes are stripped and a leading '-' negates, inside or outside the
  // quotes. A lone quote is kept literally. "A TO B" becomes an inclusive range, and whitespace
  // and exponent forms are accepted (2e1 gives 20). A missing attribute, a missing value or a
  // non-numeric bound gives nullopt.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      // Numeric comparisons compare with a floating number.
      {"year=2020", R"({"term":{"year":2020}})"},
      {"price > 10", R"({"range":{"price":{"gt":10}}})"},
      {"price>=1.5", R"({"range":{"price":{"gte":1.5}}})"},
      {"price <= -2", R"({"range":{"price":{"lte":-2}}})"},
      {"price<3", R"({"range":{"price":{"lt":3}}})"},
      {"price != 4", R"({"bool":{"must_not":[{"term":{"price":4}}]}})"},
      // ">=" is found before "=", so it is never read as "=" with a value of "=5".
      {"a>=5", R"({"range":{"a":{"gte":5}}})"},
      {"price > ten", std::nullopt},
      {"> 5", std::nullopt},
      {"price >", std::nullopt},
      // Facet matches compare with the text.
      {"year:2020", R"({"term":{"year":"2020"}})"},
      {"brand : acme", R"({"term":{"brand":"acme"}})"},
      {"brand:\"Acme Co\"", R"({"term":{"brand":"Acme Co"}})"},
      {"brand:-acme", R"({"bool":{"must_not":[{"term":{"brand":"acme"}}]}})"},
      {"brand:\"-acme\"", R"({"bool":{"must_not":[{"term":{"brand":"acme"}}]}})"},
      {"brand:\"", R"({"term":{"brand":"\""}})"},
      {"price:10 TO 20", R"({"range":{"price":{"gte":10,"lte":20}}})"},
      {"price: 1.5 TO 2e1 ", R"({"range":{"price":{"gte":1.5,"lte":20}}})"},
      {"price:10 TO x", std::nullopt},
      {"brand:", std::nullopt},
      {":acme", std::nullopt},
      {"brand", std::nullopt},
  };
  for (const auto& [clause, want] : cases) {
    // nullopt means the clause was refused. The expected JSON is compared only when a value was
    // produced.
    const auto got = filterClause(mr, clause);
    if (!want) {
      EXPECT_FALSE(got.has_value()) << clause;
    } else {
      ASSERT_TRUE(got.has_value()) << clause;
      EXPECT_EQ(text(mr, *got), *want) << clause;
    }
  }
}

TEST(AlgoliaFilters, StringValuesOnTextAttributesCompareWholeValues) {
  std::pmr::monotonic_buffer_resource mr;
  const std::string_view names[] = {"actor", "title"};
  // Only exactly listed names count as text attributes ("actors" does not match "actor"). A string
  // facet match on one of them is redirected to its .keyword subfield so the whole value is
  // compared.
  const TextAttrs attrs{.names = names};
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"actor:Keanu Reeves", R"({"term":{"actor.keyword":"Keanu Reeves"}})"},
      {"actor:\"Keanu Reeves\"", R"({"term":{"actor.keyword":"Keanu Reeves"}})"},
      {"actor:-Keanu", R"({"bool":{"must_not":[{"term":{"actor.keyword":"Keanu"}}]}})"},
      // Numbers, ranges and attributes that are not text keep their field.
      {"actor=3", R"({"term":{"actor":3}})"},
      {"actor:1 TO 2", R"({"range":{"actor":{"gte":1,"lte":2}}})"},
      {"brand:acme", R"({"term":{"brand":"acme"}})"},
      {"actors:x", R"({"term":{"actors":"x"}})"},
  };
  for (const auto& [clause, want] : cases) {
    const auto got = filterClause(mr, clause, attrs);
    ASSERT_TRUE(got.has_value()) << clause;
    EXPECT_EQ(text(mr, *got), want) << clause;
  }
  // Facets on a text attribute count its whole values under the attribute's own name.
  const auto p = readSearch(
      mr, parsed(mr, R"({"facets":["actor","brand"],"facetFilters":[["title:A b","brand:c"]]})"),
      attrs);
  ASSERT_TRUE(p.has_value());
  // With no query text and no fields, the body is a filter-only bool query. The inner facetFilters
  // array becomes a should clause that needs one match. Paging defaults to from 0 and size 20, and
  // each facet gets a terms aggregation of size 100, using the .keyword field for text attributes
  // while keeping the facet's own name as the key.
  EXPECT_EQ(text(mr, searchBody(mr, *p, std::pmr::vector<std::string_view>(&mr))),
            R"({"query":{"bool":{"filter":[{"bool":{"should":[{"term":{"title.keyword":"A b"}},)"
            R"({"term":{"brand":"c"}}],"minimum_should_match":1}}]}},)"
            R"("from":0,"size":20,"track_total_hits":true,)"
            R"("aggs":{"actor":{"terms":{"field":"actor.keyword","size":100}},)"
            R"("brand":{"terms":{"field":"brand","size":100}}}})");
}

TEST(AlgoliaFilters, FilterStringTakesConjunctionsOnly) {
  std::pmr::monotonic_buffer_resource mr;
  // Clauses are split on AND in either case, with whitespace trimmed and empty conjunctions
  // skipped, as in "and  AND". OR, parentheses, upper-case NOT or any clause that does not parse
  // refuses the whole string, and an empty or blank string yields no clauses.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"brand:acme AND price > 10", R"([{"term":{"brand":"acme"}},{"range":{"price":{"gt":10}}}])"},
      {"  brand:acme and  AND price<3 ",
       R"([{"term":{"brand":"acme"}},{"range":{"price":{"lt":3}}}])"},
      {"", "[]"},
      {"   ", "[]"},
      {"brand:acme OR brand:x", std::nullopt},
      {"brand:acme or brand:x", std::nullopt},
      {"(brand:acme)", std::nullopt},
      {"NOT brand:acme", std::nullopt},
      {"brand:acme AND nonsense", std::nullopt},
      // Lower-case "not" is an attribute name, not the operator.
      {"not brand:acme", R"([{"term":{"not brand":"acme"}}])"},
  };
  for (const auto& [filters, want] : cases) {
    std::pmr::vector<json::Value> out(&mr);
    // The output vector is inspected only when the string was accepted.
    const bool ok = appendFilters(mr, filters, out);
    EXPECT_EQ(ok, want.has_value()) << filters;
    if (!ok || !want) continue;
    json::Value arr = json::arr(mr);
    for (const auto& c : out) arr.arrayRef().push_back(c);
    EXPECT_EQ(text(mr, arr), *want) << filters;
  }
}

TEST(AlgoliaFilters, ListFiltersAreReadWholeOrRefused) {
  std::pmr::monotonic_buffer_resource mr;
  struct Case {
    // Selects how items are read: facet and numeric clauses, or bare tags on the _tags field.
    ListFilter kind;
    std::string_view in;
    std::string_view want;  // the clauses, or the refusal
  } cases[] = {
      {ListFilter::facet, R"([["brand:a","brand:b"],"tag:x",[]])",
       R"([{"bool":{"should":[{"term":{"brand":"a"}},{"term":{"brand":"b"}}],"minimum_should_match":1}},)"
       R"({"term":{"tag":"x"}},{"bool":{"should":[],"minimum_should_match":1}}])"},
      {ListFilter::facet, "[]", "[]"},
      // One filter on its own, bare or as a JSON string, still filters.
      {ListFilter::facet, "\"brand:a\"", R"([{"term":{"brand":"a"}}])"},
      {ListFilter::facet, "brand:a", R"([{"term":{"brand":"a"}}])"},
      // A filter dropped would widen the search to every object.
      {ListFilter::facet, R"([["brand:a","junk"]])", "unsupported facetFilters item: junk"},
      {ListFilter::facet, R"(["tag:x",7])", "unsupported facetFilters item: 7"},
      {ListFilter::facet, "{}", "unsupported facetFilters item: {}"},
      {ListFilter::facet, "not json", "unsupported facetFilters item: not json"},
      {ListFilter::numeric, R"(["price>10",["n=1","n:2 TO 3"]])",
       R"([{"range":{"price":{"gt":10}}},{"bool":{"should":[{"term":{"n":1}},)"
       R"({"range":{"n":{"gte":2,"lte":3}}}],"minimum_should_match":1}}])"},
      {ListFilter::numeric, R"(["brand:a"])", "unsupported numericFilters item: brand:a"},
      {ListFilter::tag, R"(["red",["big","-small"]])",
       R"([{"term":{"_tags":"red"}},{"bool":{"should":[{"term":{"_tags":"big"}},)"
       R"({"bool":{"must_not":[{"term":{"_tags":"small"}}]}}],"minimum_should_match":1}}])"},
      {ListFilter::tag, R"([""])", "unsupported tagFilters item: "},
  };
  for (const auto& c : cases) {
    std::pmr::vector<json::Value> out(&mr);
    // A returned message is the refusal, and it names the parameter and the item as given. nullopt
    // means every item was accepted. Outer items are ANDed, and inner arrays become should clauses
    // needing one match. An empty inner array therefore gives a should clause with no
    // alternatives, which the test expects as is. Numeric lists refuse facet clauses, and an empty
    // tag is refused.
    const auto refused = appendListFilters(mr, c.kind, c.in, out);
    if (refused) {
      EXPECT_EQ(*refused, c.want) << c.in;
      continue;
    }
    json::Value arr = json::arr(mr);
    for (const auto& cl : out) arr.arrayRef().push_back(cl);
    EXPECT_EQ(text(mr, arr), c.want) << c.in;
  }
}

TEST(AlgoliaParams, ParametersThatWouldChangeTheAnswerAreBuiltOrRefused) {
  std::pmr::monotonic_buffer_resource mr;
  // Geo, slicing, advanced syntax, similarQuery inside params and an unreadable facet filter would
  // each change the results, so each one refuses the whole search.
  for (std::string_view refused :
       {R"({"aroundLatLng":"40.7, -74.0"})", R"({"aroundLatLngViaIP":true})",
        R"({"insideBoundingBox":[[1,2,3,4]]})", R"({"offset":5,"length":2})",
        R"({"advancedSyntax":true})", R"({"params":"similarQuery=red%20shoe"})",
        R"({"facetFilters":["junk"]})"})
    EXPECT_FALSE(readSearch(mr, parsed(mr, refused)).has_value()) << refused;
  // Disabled or empty forms of the same parameters are accepted, as are highlighting and analytics
  // settings, which do not change the hits.
  for (std::string_view fine :
       {R"({"aroundLatLngViaIP":false,"insideBoundingBox":[],"advancedSyntax":false})",
        R"({"attributesToHighlight":["a"],"analytics":false})"})
    EXPECT_TRUE(readSearch(mr, parsed(mr, fine)).has_value()) << fine;

  // attributesToRetrieve is given inside the percent-encoded params string, and the assertions
  // below show that it keeps title and drops secret.
  const auto p = readSearch(
      mr, parsed(mr, R"({"restrictSearchableAttributes":["body"],"maxValuesPerFacet":3,)"
                     R"("params":"attributesToRetrieve=%5B%22*%22%2C%22-secret%22%5D"})"));
  ASSERT_TRUE(p.has_value());
  std::pmr::vector<std::string_view> fields(&mr);
  fields.push_back("title");
  fields.push_back("body");
  // Of the candidate fields, only those named in restrictSearchableAttributes are kept, so title
  // is removed.
  const auto kept = restrictFields(mr, *p, fields);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], "body");
  EXPECT_EQ(p->max_values_per_facet, 3);
  EXPECT_TRUE(retrieved(*p, "title"));
  EXPECT_FALSE(retrieved(*p, "secret"));
  // A comma-separated string with spaces also works and acts as an allow-list: year is retrieved,
  // body is not.
  const auto only = readSearch(mr, parsed(mr, R"({"attributesToRetrieve":"title, year"})"));
  ASSERT_TRUE(only.has_value());
  EXPECT_TRUE(retrieved(*only, "year"));
  EXPECT_FALSE(retrieved(*only, "body"));
}

TEST(AlgoliaParams, MembersWinOverParamsKeys) {
  std::pmr::monotonic_buffer_resource mr;
  // The same keys appear both as members and inside params, so each lookup below shows which
  // source is taken.
  const json::Value s = parsed(
      mr,
      R"({"query":"hat","facets":["a","*"],"page":"2","params":"query=red%20shoe&hitsPerPage=5&noeq&x%41=1&page=9"})");
  // The member "hat" beats params' "red shoe". In the same way, the member page "2" beats params'
  // page=9.
  EXPECT_EQ(paramStr(mr, s, "query"), "hat");
  EXPECT_EQ(paramStr(mr, s, "facets"), R"(["a","*"])");
  EXPECT_EQ(paramInt(mr, s, "hitsPerPage", 20), 5);
  EXPECT_EQ(paramInt(mr, s, "page", 0), 2);  // a string member is read as its number
  // A params key with no '=' has no value. Keys are matched in their encoded form, so "x%41" is
  // found and "xA" is not.
  EXPECT_EQ(paramStr(mr, s, "noeq"), std::nullopt);
  EXPECT_EQ(paramStr(mr, s, "xA"), std::nullopt);  // keys are not decoded
  EXPECT_EQ(paramStr(mr, s, "x%41"), "1");
  EXPECT_EQ(paramInt(mr, s, "missing", 7), 7);
  const json::Value p = parsed(mr, R"({"params":"query=red%20shoe&hitsPerPage=5x"})");
  EXPECT_EQ(paramStr(mr, p, "query"), "red shoe");
  // "5x" is not an integer, so the default 20 is used. The query from params is decoded, so "%20"
  // becomes a space.
  EXPECT_EQ(paramInt(mr, p, "hitsPerPage", 20), 20);
}

TEST(AlgoliaParams, FacetNamesAndSearchableAttributes) {
  std::pmr::monotonic_buffer_resource mr;
  // Facets may be an array, a JSON string or bare text. "*" and non-string items are dropped, and
  // a bare number yields no names.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(["brand","*","tags",3])", "brand,tags,"},
      {R"("brand")", "brand,"},
      {"brand", "brand,"},
      {R"(["*"])", ""},
      {"*", ""},
      {"5", ""},
  };
  for (const auto& [in, want] : cases) {
    std::string joined;
    for (std::string_view n : facetNames(mr, in)) joined.append(n).append(",");
    EXPECT_EQ(joined, want) << in;
  }
  // One outer unordered(...) or ordered(...) wrapper is removed, and other strings are kept
  // verbatim even when unbalanced, such as "x)". Non-strings are skipped.
  const json::Value settings = parsed(
      mr, R"J({"searchableAttributes":["title","unordered(body)","ordered(a(b))",1,"x)"]})J");
  std::string joined;
  for (std::string_view f : searchableFields(mr, settings)) joined.append(f).append(",");
  EXPECT_EQ(joined, "title,body,a(b),x),");
  // A setting that is a string instead of an array yields no fields.
  EXPECT_TRUE(searchableFields(mr, parsed(mr, R"({"searchableAttributes":"title"})")).empty());
}

TEST(AlgoliaParams, PagingNeverOverflows) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // pageStart is page times hitsPerPage, saturating: 3*20 gives 60, and 2^62*20 overflows, so it
  // gives INT64_MAX.
  EXPECT_EQ(pageStart(3, 20), 60);
  EXPECT_EQ(pageStart(int64_t{1} << 62, 20), kMax);
  EXPECT_EQ(pageStart(2, kMax), kMax);
  // pageCount rounds up: 45/20 gives 3, 40/20 gives 2 and 0 hits give 0 pages. Extreme operands do
  // not overflow: (kMax, 1) gives kMax and (5, kMax) gives 1.
  EXPECT_EQ(pageCount(45, 20), 3);
  EXPECT_EQ(pageCount(40, 20), 2);
  EXPECT_EQ(pageCount(0, 20), 0);
  EXPECT_EQ(pageCount(kMax, 1), kMax);
  EXPECT_EQ(pageCount(5, kMax), 1);
}

TEST(AlgoliaParams, SearchBodyHandedToTheExecutor) {
  std::pmr::monotonic_buffer_resource mr;
  const json::Value s = parsed(
      mr,
      R"({"query":"red shoe","filters":"price > 10","facetFilters":["brand:acme"],"facets":"brand","hitsPerPage":0,"page":-3})");
  // Out-of-range paging is clamped: hitsPerPage 0 becomes 1 and page -3 becomes 0.
  const auto p = readSearch(mr, s);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->hits_per_page, 1);
  EXPECT_EQ(p->page, 0);
  std::pmr::vector<std::string_view> fields(&mr);
  fields.push_back("name");
  // The query text is matched across the given fields. Clauses from the filters string come before
  // facetFilters clauses, and a single facet string yields one aggregation.
  EXPECT_EQ(text(mr, searchBody(mr, *p, fields)),
            R"({"query":{"bool":{"must":[{"multi_match":{"query":"red shoe","fields":["name"]}}],)"
            R"("filter":[{"range":{"price":{"gt":10}}},{"term":{"brand":"acme"}}]}},)"
            R"("from":0,"size":1,"track_total_hits":true,)"
            R"("aggs":{"brand":{"terms":{"field":"brand","size":100}}}})");
  // No text, or no field to search it in, and no filter: everything matches.
  const auto bare = readSearch(mr, parsed(mr, R"({"query":"x","page":2})"));
  ASSERT_TRUE(bare.has_value());
  // Even with query text, an empty field list gives match_all. from is page*size = 2*20 = 40.
  EXPECT_EQ(text(mr, searchBody(mr, *bare, std::pmr::vector<std::string_view>(&mr))),
            R"({"query":{"match_all":{}},"from":40,"size":20,"track_total_hits":true})");
  // A disjunction in the filters string refuses the whole search instead of dropping the filter.
  EXPECT_FALSE(readSearch(mr, parsed(mr, R"({"filters":"a:1 OR b:2"})")).has_value());
}

}  // namespace
}  // namespace kvl::server::algolia
