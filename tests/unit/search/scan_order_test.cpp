// Ordering of scanned matches: sort keys read from documents, the clause-by-clause order, the
// heap selection against a full sort, and the sort values shown in hits.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "index/json_fixture.h"
#include "search/executor/scan.h"

namespace kvl::search::executor {
namespace {

namespace json = api::jsonutil;

std::string show(const SortKey& k) {
  switch (k.kind) {
    case SortKey::Kind::none:
      return "none";
    case SortKey::Kind::num:
      return "num:" + std::to_string(k.num);
    case SortKey::Kind::str:
      return "str:" + std::string(k.str);
  }
  return "?";
}

TEST(ScanKeys, KeyOfReadsScalarsOnly) {
  kvl::test::JsonArena j;
  const struct {
    const char* json;
    std::string want;
  } cases[] = {
      {"true", "num:1.000000"},
      {"false", "num:0.000000"},
      {"-7", "num:-7.000000"},
      {"2.5", "num:2.500000"},
      {R"("abc")", "str:abc"},
      {"null", "none"},
      {"123456789012345678901234567890", "none"},  // kept as number text
      {"[1]", "none"},
      {R"({"a":1})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(keyOf(j.mr, j.parse(c.json))), c.want) << c.json;
}

TEST(ScanKeys, ExtractKeyTakesFirstArrayElementAndFallsBackToParent) {
  kvl::test::JsonArena j;
  const auto doc =
      j.parse(R"({"n":[3,1],"e":[],"title":"Zed","obj":{"x":1},"deep":{"v":"in"},"flag":true})");
  const struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"n", "num:3.000000"},
      {"e", "none"},
      {"title.keyword", "str:Zed"},  // sub-field missing: the parent's text
      {"obj.keyword", "none"},       // parent is an object
      {"n.raw", "none"},             // parent is an array
      {"deep.v", "str:in"},
      {"flag", "num:1.000000"},
      {"missing", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(extractKey(j.mr, doc, c.path)), c.want) << c.path;
}

// A document for the ordering tests: one key per clause, a score and a collection order.
struct Doc {
  std::string name;
  std::vector<SortKey> keys;
  double score = 1.0;
};

SortKey num(double v) {
  return SortKey{.kind = SortKey::Kind::num, .num = v, .str = {}};
}
SortKey str(std::string_view s) {
  return SortKey{.kind = SortKey::Kind::str, .num = 0, .str = s};
}
constexpr SortKey kNone{};

std::string orderOf(std::vector<SortSpec> sort, const std::vector<Doc>& docs) {
  std::vector<std::size_t> idx(docs.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return keyLessThan(sort, {.keys = docs[a].keys, .score = docs[a].score, .ord = a},
                       {.keys = docs[b].keys, .score = docs[b].score, .ord = b});
  });
  std::string out;
  for (std::size_t i : idx) out += (out.empty() ? "" : ",") + docs[i].name;
  return out;
}

SortSpec field(bool desc) {
  return SortSpec{.field = "f", .desc = desc};
}
SortSpec scoreClause(bool desc) {
  return SortSpec{.field = {}, .desc = desc, .is_score = true};
}
SortSpec docClause(bool desc) {
  return SortSpec{.field = {}, .desc = desc, .is_score = false, .is_doc = true};
}

TEST(ScanOrder, FieldClausesPlaceMissingLastAndNumbersBeforeTexts) {
  const std::vector<Doc> nums = {{"five", {num(5)}}, {"none", {kNone}}, {"three", {num(3)}}};
  EXPECT_EQ(orderOf({field(false)}, nums), "three,five,none");
  EXPECT_EQ(orderOf({field(true)}, nums), "five,three,none");

  const std::vector<Doc> mixed = {{"text10", {str("10")}}, {"num2", {num(2)}}};
  EXPECT_EQ(orderOf({field(false)}, mixed), "num2,text10");
  EXPECT_EQ(orderOf({field(true)}, mixed), "text10,num2");

  const std::vector<Doc> texts = {{"abc", {str("abc")}},
                                  {"ab", {str("ab")}},
                                  {"b", {str("b")}},
                                  {"hi", {str("\xC3\xA9")}}};  // bytes above 0x7F sort last
  EXPECT_EQ(orderOf({field(false)}, texts), "ab,abc,b,hi");
  EXPECT_EQ(orderOf({field(true)}, texts), "hi,b,abc,ab");
}

TEST(ScanOrder, TiesFallToLaterClausesThenCollectionOrder) {
  const std::vector<Doc> docs = {
      {"a", {num(1), str("y")}}, {"b", {num(1), str("x")}}, {"c", {num(1), str("x")}}};
  const SortSpec second{.field = "g"};
  EXPECT_EQ(orderOf({field(false), second}, docs), "b,c,a");
  EXPECT_EQ(orderOf({field(false)}, docs), "a,b,c");
  EXPECT_EQ(orderOf({field(true)}, docs), "a,b,c");
}

TEST(ScanOrder, DocIgnoresDirectionAndScoreFollowsIt) {
  const std::vector<Doc> docs = {{"a", {kNone}, 0.5}, {"b", {kNone}, 2.0}, {"c", {kNone}, 1.0}};
  EXPECT_EQ(orderOf({docClause(true)}, docs), "a,b,c");
  EXPECT_EQ(orderOf({scoreClause(true)}, docs), "b,c,a");
  EXPECT_EQ(orderOf({scoreClause(false)}, docs), "a,c,b");
}

TEST(ScanOrder, TopKSelectMatchesTheFullSortPrefix) {
  std::pmr::monotonic_buffer_resource mr;
  std::mt19937 rng(7);
  const std::vector<std::vector<SortSpec>> sorts = {
      {field(false)},
      {field(true)},
      {field(true), scoreClause(true)},
      {scoreClause(false), docClause(false)},
  };
  const char* words[] = {"a", "b", "ab", "ba"};
  for (const auto& sort : sorts) {
    for (std::size_t k : {1u, 2u, 7u, 40u, 99u}) {
      std::pmr::vector<Match> all(&mr);
      for (std::size_t i = 0; i < 200; ++i) {
        std::pmr::vector<SortKey> keys(&mr);
        for (std::size_t c = 0; c < sort.size(); ++c) {
          // Few distinct values, so most comparisons are ties.
          switch (rng() % 3) {
            case 0:
              keys.push_back(num(static_cast<double>(rng() % 4)));
              break;
            case 1:
              keys.push_back(str(words[rng() % 4]));
              break;
            default:
              keys.push_back(kNone);
          }
        }
        all.push_back(
            Match{.id = "", .score = static_cast<double>(rng() % 3), .keys = keys, .ord = i});
      }
      std::pmr::vector<Match> full = all;
      std::stable_sort(full.begin(), full.end(),
                       [&](const Match& a, const Match& b) { return matchLess(sort, a, b); });
      topKSelect(all, k, sort);
      for (std::size_t i = 0; i < k; ++i) {
        ASSERT_EQ(all[i].ord, full[i].ord) << "k=" << k << " position " << i;
      }
    }
  }
}

TEST(ScanOrder, SortValuesRenderIntegersOnlyWhenExact) {
  std::pmr::monotonic_buffer_resource mr;
  const Match m{.id = "x", .score = 0.25, .keys = std::pmr::vector<SortKey>(&mr), .ord = 17};
  const SortSpec f{.field = "f"};
  const struct {
    SortSpec clause;
    SortKey key;
    const char* want;
  } cases[] = {
      {f, num(999999999999999.0), "999999999999999"},
      {f, num(1e15), "1000000000000000"},  // a float: the writer prints it positionally
      {f, num(2.5), "2.5"},
      {f, num(-3), "-3"},
      {f, str("t"), R"("t")"},
      {f, kNone, "null"},
      {scoreClause(false), kNone, "0.25"},
      {docClause(false), kNone, "17"},
  };
  for (const auto& c : cases) {
    const json::Value v = keyJson(c.clause, m, c.key);
    EXPECT_EQ(*json::stringify(mr, v), c.want);
  }
  // The kind, not only the text, tells a client whether the value is exact.
  EXPECT_TRUE(keyJson(f, m, num(999999999999999.0)).isInt());
  EXPECT_TRUE(keyJson(f, m, num(1e15)).isFloat());
  EXPECT_TRUE(keyJson(f, m, num(-1e15)).isFloat());
}

}  // namespace
}  // namespace kvl::search::executor
