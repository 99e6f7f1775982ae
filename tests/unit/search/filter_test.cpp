#include "search/filter.h"

#include <gtest/gtest.h>

#include "filter_fixture.h"

namespace kvl::search::test {
namespace {

// Fields the mapping does not know have no column; the stored source may still hold them.
constexpr const char* kUnmapped = "<unsupported: query on a field without a mapping>";

struct Case {
  const char* query;
  const char* want;  // the expression, or <none>, <all>, <unsupported: reason>
};

class Filter : public QueryFixture {
 protected:
  void check(std::initializer_list<Case> cases) {
    for (const Case& c : cases) EXPECT_EQ(translate(c.query), c.want) << c.query;
  }
};

TEST_F(Filter, LiteralsFollowTheColumnType) {
  check({
      {R"({"term":{"name":"O'Neil\\x"}})", R"(name = 'O\'Neil\\x')"},
      {R"({"term":{"name":null}})", "<none>"},
      {R"({"term":{"price":-7}})", "price = -7"},
      {R"({"term":{"price":2.0}})", "price = 2"},
      {R"({"term":{"price":2.5}})", "<none>"},
      {R"({"term":{"price":"1_000"}})", "price = 1000"},
      {R"({"term":{"price":"+12"}})", "price = 12"},
      {R"({"term":{"price":"1__0"}})", "<none>"},
      {R"({"term":{"price":"abc"}})", "<none>"},
      {R"({"term":{"price":"99999999999999999999"}})", "<none>"},
      {R"({"term":{"score":3.0}})", "score = 3"},
      {R"({"term":{"score":0.1}})", "score = 0.1"},
      {R"({"term":{"score":"0.25"}})", "score = 0.25"},
      {R"({"term":{"score":1e-7}})", "score = 0.0000001"},
      {R"({"term":{"score":"x1"}})", "<none>"},
      {R"({"term":{"ok":true}})", "ok = true"},
      {R"({"term":{"ok":"false"}})", "ok = false"},
      {R"({"term":{"ok":"True"}})", "<none>"},
      {R"({"term":{"ok":1}})", "<none>"},
      {R"({"term":{"when":"now-1d/d"}})", "when = 1705276800000"},
      {R"({"term":{"when":86400000.9}})", "when = 86400000"},
      {R"({"term":{"when":"2024-01-15"}})", "when = 1705276800000"},
      {R"({"term":{"when":"yesterday"}})", "<none>"},
      {R"({"term":{"v":"x"}})", "<none>"},
      {R"({"term":{"tags":"a"}})", "tags contain_any ('a')"},
  });
}

TEST_F(Filter, FieldsThatAreUnmappedTextOrSourceOnly) {
  check({
      // Neither "no document" nor "every document": the source decides, per document.
      {R"({"term":{"nope":"x"}})", kUnmapped},
      {R"({"terms":{"nope":["x"]}})", kUnmapped},
      {R"({"range":{"nope":{"gte":1}}})", kUnmapped},
      {R"({"prefix":{"nope":"a"}})", kUnmapped},
      {R"({"wildcard":{"nope":"a*"}})", kUnmapped},
      {R"({"exists":{"field":"nope"}})", kUnmapped},
      {R"({"bool":{"must_not":{"term":{"nope":"x"}}}})", kUnmapped},
      {R"({"bool":{"must_not":{"terms":{"nope":["x"]}}}})", kUnmapped},
      {R"({"bool":{"must_not":{"range":{"nope":{"gte":1}}}}})", kUnmapped},
      {R"({"bool":{"must_not":{"exists":{"field":"nope"}}}})", kUnmapped},
      // An empty terms list matches nothing whatever the field.
      {R"({"terms":{"nope":[]}})", "<none>"},
      {R"({"term":{"title":"x"}})", "<unsupported: term on an analyzed text field>"},
      {R"({"terms":{"body":["x"]}})", "<unsupported: terms on an analyzed text field>"},
      // A mapped field kept in the source only is not unmapped: the evaluator must see it.
      {R"({"term":{"secret":"x"}})", "<unsupported: field is source-only>"},
      {R"({"terms":{"secret":["x"]}})", "<unsupported: field is source-only>"},
      {R"({"range":{"secret":{"gt":"a"}}})", "<unsupported: field is source-only>"},
      {R"({"prefix":{"secret":"a"}})", "<unsupported: field is source-only>"},
      {R"({"exists":{"field":"secret"}})", "<unsupported: field is source-only>"},
      {R"({"bool":{"must_not":{"term":{"secret":"x"}}}})", "<unsupported: field is source-only>"},
      {R"({"bool":{"must_not":{"exists":{"field":"secret"}}}})",
       "<unsupported: field is source-only>"},
  });
}

TEST_F(Filter, TermsAndRanges) {
  check({
      {R"({"terms":{"tags":["a","b"]}})", "tags contain_any ('a', 'b')"},
      {R"({"terms":{"price":["x",3]}})", "price in (3)"},
      {R"({"terms":{"price":["x","y"]}})", "<none>"},
      {R"({"terms":{"price":[]}})", "<none>"},
      {R"({"range":{"price":{"gte":10,"lt":20}}})", "price >= 10 and price < 20"},
      {R"({"range":{"price":{"lte":5,"gt":1}}})", "price > 1 and price <= 5"},
      {R"({"range":{"score":{"gt":"1.5"}}})", "score > 1.5"},
      {R"({"range":{"price":{"gte":"x","lt":20}}})", "<none>"},
      // gt 2.5 holds for 3: no integer literal says that, so the evaluator decides.
      {R"({"range":{"price":{"gt":2.5}}})",
       "<unsupported: fractional range bound on integer field>"},
      {R"({"range":{"price":{"lt":"2.5"}}})",
       "<unsupported: fractional range bound on integer field>"},
      {R"({"bool":{"must_not":{"range":{"price":{"gt":2.5}}}}})",
       "<unsupported: fractional range bound on integer field>"},
      {R"({"range":{"price":{"gt":2.0}}})", "price > 2"},
      // On a list one element has to meet both ends: one `between`, not two comparisons that
      // two elements could meet.
      {R"({"range":{"nums":{"gte":1}}})", "nums >= 1"},
      {R"({"range":{"nums":{"gt":1,"lte":"5"}}})", "nums between (1, 5]"},
      {R"({"range":{"nums":{"gte":1,"gt":2}}})",
       "<unsupported: two bounds on one side of a range on an array field>"},
      {R"({"range":{"nums":{"gte":"x","lt":5}}})", "<none>"},
      // Dates are epoch milliseconds in their column; roundings go to the end of their unit
      // that keeps the bound's meaning.
      {R"({"range":{"when":{"gte":"now-1d"}}})", "when >= 1705320000000"},
      {R"({"range":{"when":{"gt":"2024-01-15||/d","lt":"2024-01-16||/d"}}})",
       "when > 1705363199999 and when < 1705363200000"},
      {R"({"range":{"when":{"gte":"2024-01-15||/d","lte":"2024-01-15||/d"}}})",
       "when >= 1705276800000 and when <= 1705363199999"},
      {R"({"range":{"when":{"gte":"not a date"}}})", "<none>"},
  });
}

TEST_F(Filter, ExistsReadsKeywordSubFieldsButNotParents) {
  check({
      {R"({"exists":{"field":"price"}})", "price is not null"},
      // {"price":{"raw":5}} leaves the price column empty while price.raw exists.
      {R"({"exists":{"field":"price.raw"}})", kUnmapped},
      {R"({"exists":{"field":"title"}})", "title_x2E_keyword is not null"},
      // Without a keyword column a text field's presence is only known from the source.
      {R"({"exists":{"field":"body"}})",
       "<unsupported: exists on analyzed text field without .keyword sub-field>"},
      {R"({"bool":{"must_not":{"exists":{"field":"body"}}}})",
       "<unsupported: exists on analyzed text field without .keyword sub-field>"},
      {R"({"bool":{"must_not":{"exists":{"field":"price"}}}})", "(price is null)"},
      {R"({"bool":{"must_not":{"exists":{"field":"price.raw"}}}})", kUnmapped},
      {R"({"bool":{"must_not":{"exists":{"field":"title"}}}})", "(title_x2E_keyword is null)"},
  });
}

// Leaves the store would answer differently from the per-document evaluator are either
// written so that both agree or left to the evaluator.
TEST_F(Filter, LeavesTheStoreWouldReadDifferentlyGoToTheEvaluator) {
  constexpr const char* kNumKw = "<unsupported: numeric value on a keyword field>";
  constexpr const char* kKwRange = "<unsupported: range on a keyword field>";
  constexpr const char* kVec = "<unsupported: exists on a vector field>";
  check({
      // Booleans have no order per document.
      {R"({"range":{"ok":{"gte":true}}})", "<unsupported: range on boolean field>"},
      {R"({"bool":{"must_not":{"range":{"ok":{"lt":"true"}}}}})",
       "<unsupported: range on boolean field>"},
      // "1.0" in a document equals a wanted 1 on a keyword field.
      {R"({"term":{"name":42}})", kNumKw},
      {R"({"term":{"name":"1"}})", kNumKw},
      {R"({"term":{"name":"-2.5e1"}})", kNumKw},
      {R"({"terms":{"name":["a","7"]}})", kNumKw},
      {R"({"terms":{"tags":[1]}})", kNumKw},
      {R"({"bool":{"must_not":{"term":{"name":2.5}}}})", kNumKw},
      {R"({"bool":{"must_not":{"terms":{"name":["x","3"]}}}})", kNumKw},
      // Text that is not a number still compares bytewise on both sides.
      {R"({"term":{"name":"1a"}})", "name = '1a'"},
      {R"({"term":{"name":"inf"}})", "name = 'inf'"},
      {R"({"terms":{"name":["a","b"]}})", "name in ('a', 'b')"},
      // A boolean never equals stored text per document.
      {R"({"term":{"name":true}})", "<none>"},
      {R"({"terms":{"name":[false,"x"]}})", "name in ('x')"},
      {R"({"bool":{"must_not":{"term":{"name":true}}}})", "<all>"},
      // Keyword ranges compare numbers numerically and never order text against a number.
      {R"({"range":{"name":{"gt":"apple"}}})", kKwRange},
      {R"({"range":{"name":{"gt":5}}})", kKwRange},
      {R"({"bool":{"must_not":{"range":{"name":{"lte":"5"}}}}})", kKwRange},
      // Whole-valued decimal text names an integer.
      {R"({"term":{"price":"2.0"}})", "price = 2"},
      {R"({"term":{"price":"2e1"}})", "price = 20"},
      {R"({"terms":{"price":["3.0","x"]}})", "price in (3)"},
      {R"({"range":{"price":{"gte":"2.0"}}})", "price >= 2"},
      {R"({"bool":{"must_not":{"term":{"price":"2.0"}}}})", "(price != 2 or price is null)"},
      {R"({"term":{"price":"2.5"}})", "<none>"},
      // Bounds past the integer range still bound every value.
      {R"({"range":{"price":{"lt":1e20}}})", "<unsupported: range bound beyond the integer range>"},
      {R"({"range":{"price":{"gt":"-1e19"}}})",
       "<unsupported: range bound beyond the integer range>"},
      // Vector and feature presence is not in any scalar column.
      {R"({"exists":{"field":"v"}})", kVec},
      {R"({"exists":{"field":"feat"}})", kVec},
      {R"({"bool":{"must_not":{"exists":{"field":"feat"}}}})", kVec},
  });
}

TEST_F(Filter, PrefixAndWildcardMatchOnlyWhatTheySay) {
  check({
      {R"({"prefix":{"name":"ab"}})", "name like 'ab%'"},
      {R"({"prefix":{"title":"ab"}})", "title_x2E_keyword like 'ab%'"},
      // The store's like reads "%", "_" and "\" as pattern characters: they are escaped.
      {R"({"prefix":{"name":"50%_"}})", R"(name like '50\%\_%')"},
      {R"({"prefix":{"name":"a'b\\"}})", R"(name like 'a\'b\\%')"},
      {R"({"wildcard":{"name":"a*b?"}})", "name like 'a%b_'"},
      {R"({"wildcard":{"name":"1%*"}})", R"(name like '1\%%')"},
      // Without a keyword sub-field the words of the text are matched, per document.
      {R"({"prefix":{"body":"ab"}})", "<unsupported: prefix/wildcard on an analyzed text field>"},
      {R"({"wildcard":{"ghost":"a*"}})", "<unsupported: field is source-only>"},
      {R"({"prefix":{"price":"1"}})", "<unsupported: prefix/wildcard on non-keyword field>"},
  });
}

TEST_F(Filter, Negations) {
  check({
      {R"({"bool":{"must_not":{"term":{"name":"x"}}}})", "(name != 'x' or name is null)"},
      {R"({"bool":{"must_not":{"term":{"price":"abc"}}}})", "<all>"},
      // On a list no element may equal it (where "!=" would hold for any other element).
      {R"({"bool":{"must_not":{"term":{"tags":"x"}}}})", "(not (tags contain_any ('x')))"},
      // A term on text matches analysed words; its keyword column is not its complement.
      {R"({"bool":{"must_not":{"term":{"title":"x"}}}})",
       "<unsupported: must_not term on analyzed text field>"},
      {R"({"bool":{"must_not":{"terms":{"title":["x"]}}}})",
       "<unsupported: must_not terms on analyzed text field>"},
      {R"({"bool":{"must_not":{"terms":{"price":[1,"x",2]}}}})",
       "(price not in (1, 2) or price is null)"},
      {R"({"bool":{"must_not":{"terms":{"price":["x"]}}}})", "<all>"},
      {R"({"bool":{"must_not":{"terms":{"tags":["x","y"]}}}})",
       "(not (tags contain_any ('x', 'y')))"},
      {R"({"bool":{"must_not":{"range":{"price":{"gte":10,"lt":20}}}}})",
       "(price < 10 or price >= 20 or price is null)"},
      // "gt" a rounded date excludes the whole unit: its complement runs to the unit's last
      // millisecond; "gte" starts at its first.
      {R"({"bool":{"must_not":{"range":{"when":{"gt":"now/d"}}}}})",
       "(when <= 1705449599999 or when is null)"},
      {R"({"bool":{"must_not":{"range":{"when":{"gte":"now/d","lte":"now/d"}}}}})",
       "(when < 1705363200000 or when > 1705449599999 or when is null)"},
      {R"({"bool":{"must_not":{"range":{"price":{"gte":"x"}}}}})", "<all>"},
      {R"({"bool":{"must_not":{"range":{"nums":{"gte":1}}}}})", "(not (nums >= 1))"},
      {R"({"bool":{"must_not":{"range":{"nums":{"gte":1,"lt":3}}}}})",
       "(not (nums between [1, 3)))"},
      {R"({"bool":{"must_not":{"match_all":{}}}})", "<none>"},
      {R"({"bool":{"must_not":{"match_none":{}}}})", "<all>"},
      {R"({"bool":{"must_not":{"prefix":{"name":"a"}}}})",
       "<unsupported: negation of bool/prefix/wildcard clauses>"},
      {R"({"bool":{"must_not":{"bool":{}}}})",
       "<unsupported: negation of bool/prefix/wildcard clauses>"},
      {R"({"bool":{"must_not":{"ids":{"values":["1"]}}}})",
       "<unsupported: negation of this query type>"},
  });
}

TEST_F(Filter, NegatedPatternsAreTheStoresComplementWhenAskedFor) {
  // A dialect's filter has no per-document check: there a negated pattern is "not (like)",
  // which holds for documents without a value and, on a list, with no element matching.
  ctx.like_complement = true;
  check({
      {R"({"bool":{"must_not":{"wildcard":{"name":"*a_b*"}}}})", R"((not (name like '%a\_b%')))"},
      {R"({"bool":{"must_not":{"wildcard":{"tags":"*x*"}}}})", "(not (tags like '%x%'))"},
      {R"({"bool":{"must_not":{"prefix":{"title":"ab"}}}})",
       "(not (title_x2E_keyword like 'ab%'))"},
      {R"({"bool":{"must_not":{"prefix":{"name":"a\u0000"}}}})", "<all>"},
      {R"({"bool":{"must_not":{"prefix":{"body":"ab"}}}})",
       "<unsupported: prefix/wildcard on an analyzed text field>"},
      {R"({"bool":{"must_not":{"regexp":{"name":"a[bc]d"}}}})",
       "<unsupported: negation of a regexp>"},
  });
}

TEST_F(Filter, BoolCombinesClausesInOrder) {
  check({
      {R"({"bool":{}})", "<all>"},
      {R"({"bool":{"must":{"term":{"price":1}}}})", "(price = 1)"},
      {R"({"bool":{"should":[{"term":{"price":1}},{"term":{"name":"b"}}],
                   "must_not":{"term":{"ok":true}},"filter":{"range":{"score":{"gt":0}}},
                   "must":{"match_all":{}},"minimum_should_match":1}})",
       "(score > 0) and (ok != true or ok is null) and ((price = 1) or (name = 'b'))"},
      {R"({"bool":{"must":{"bool":{"should":[{"term":{"price":1}},{"term":{"price":2}}]}},
                   "filter":{"term":{"ok":false}}}})",
       "(((price = 1) or (price = 2))) and (ok = false)"},
      // price "abc" has no literal: no document can match it.
      {R"({"bool":{"must":[{"term":{"price":1}},{"term":{"price":"abc"}}]}})", "<none>"},
      {R"({"bool":{"must":[{"term":{"price":"abc"}},{"ids":{"values":["1"]}}]}})", "<none>"},
      {R"({"bool":{"must":[{"ids":{"values":["1"]}},{"term":{"price":"abc"}}]}})",
       "<unsupported: ids inside a filter context>"},
      {R"({"bool":{"must":[{"term":{"price":1}},{"term":{"nope":1}}]}})", kUnmapped},
      // minimum_should_match above one cannot be written, whatever the clauses.
      {R"({"bool":{"minimum_should_match":2}})", "<unsupported: minimum_should_match > 1>"},
      {R"({"bool":{"must":{"term":{"price":1}},"should":{"geo_distance":{"distance":"1km",
                   "loc":[0,0]}}}})",
       "(price = 1)"},
      {R"({"bool":{"must":{"term":{"price":1}},"should":{"term":{"price":2}},
                   "minimum_should_match":0}})",
       "(price = 1)"},
      {R"({"bool":{"should":[{"term":{"price":"abc"}},{"term":{"price":"x"}}]}})", "<none>"},
      {R"({"bool":{"should":[{"term":{"price":"abc"}},{"match_all":{}}],
                   "filter":{"term":{"price":3}},"minimum_should_match":1}})",
       "(price = 3)"},
      {R"({"bool":{"should":[{"term":{"price":"abc"}},{"term":{"price":2}}]}})", "((price = 2))"},
      {R"({"bool":{"should":[{"term":{"nope":1}},{"term":{"price":2}}]}})", kUnmapped},
      {R"({"bool":{"should":[{"term":{"price":1}},{"match":{"title":"x"}}]}})",
       "<unsupported: scoring query in pure filter context>"},
  });
}

TEST_F(Filter, QueriesThatAreNeverFilters) {
  check({
      {R"({"match_phrase":{"name":"a b"}})", "name = 'a b'"},
      // A phrase is answered by the column alone, so numeric text stays exact text.
      {R"({"match_phrase":{"name":"42"}})", "name = '42'"},
      {R"({"match_phrase":{"tags":"1.0"}})", "tags contain_any ('1.0')"},
      {R"({"match_phrase":{"title":"a b"}})",
       "<unsupported: scoring query in pure filter context>"},
      {R"({"ids":{"values":["1"]}})", "<unsupported: ids inside a filter context>"},
      {R"({"geo_distance":{"distance":"1km","loc":[0,0]}})",
       "<unsupported: geo query as a knn or delete-by-query filter>"},
      {R"({"fuzzy":{"name":"x"}})", "<unsupported: fuzzy as a knn or delete-by-query filter>"},
      {R"({"match":{"title":"x"}})", "<unsupported: scoring query in pure filter context>"},
      {R"({"more_like_this":{"like":"x"}})", "<unsupported: more_like_this>"},
  });
}

TEST_F(Filter, HelpersQuoteAndJoin) {
  EXPECT_EQ(filter::strLit(j.mr, R"(a'b\c)"), R"('a\'b\\c')");
  EXPECT_EQ(filter::strLit(j.mr, ""), "''");
  std::string_view parts[] = {"a", "b", "c"};
  EXPECT_EQ(filter::joinWith(j.mr, parts, " or "), "a or b or c");
  EXPECT_EQ(filter::joinWith(j.mr, std::span(parts).first(1), " or "), "a");
  EXPECT_EQ(filter::joinWith(j.mr, {}, " or "), "");
  EXPECT_EQ(filter::fieldOf(table, "secret"), nullptr);
  ASSERT_NE(filter::fieldOf(table, "title.keyword"), nullptr);
  EXPECT_EQ(filter::fieldOf(table, "title.keyword")->col, "title_x2E_keyword");
}

TEST_F(Filter, DeepBoolTreesAreLeftToThePerDocumentCheck) {
  // Every bool level adds parentheses, and the store refuses expressions nested over 64
  // levels: deep trees are not pushed down at all.
  auto nest = [](int levels) {
    std::string body = R"({"term":{"name":"a"}})";
    for (int i = 0; i < levels; ++i)
      body = R"({"bool":{"should":[)" + body + R"(,{"term":{"name":"b"}}]}})";
    return body;
  };
  const std::string shallow = translate(nest(20));
  EXPECT_TRUE(shallow.starts_with("(")) << shallow;
  int depth = 0, deepest = 0;
  for (char c : shallow) {
    if (c == '(') deepest = std::max(deepest, ++depth);
    if (c == ')') --depth;
  }
  EXPECT_LE(deepest, 64);
  EXPECT_EQ(
      translate(nest(21)),
      "<unsupported: bool clauses nested deeper than 20 levels (the pushed-down filter bound)>");
}

TEST_F(Filter, ArenaExhaustionThrowsToTheRequestBoundary) {
  dsl::Query* query = q(R"({"bool":{"must":[{"term":{"name":"a long enough value"}}]}})");
  std::byte buf[8];
  std::pmr::monotonic_buffer_resource tiny(buf, sizeof buf, std::pmr::null_memory_resource());
  filter::Ctx small{.arena = &tiny, .table = &table, .now_ms = kNow};
  EXPECT_THROW((void)filter::toFilter(small, *query), std::bad_alloc);
}

}  // namespace
}  // namespace kvl::search::test
