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

// Renders a key as "kind:value" so one string comparison checks both the kind and the value;
// std::to_string prints doubles with six decimals, so 2.5 reads "num:2.500000". The trailing "?"
// is reached only when the kind holds none of the four enumerators.
std::string show(const SortKey& k) {
  switch (k.kind) {
    case SortKey::Kind::none:
      return "none";
    case SortKey::Kind::num:
      return "num:" + std::to_string(k.num);
    case SortKey::Kind::int_:
      return "int:" + std::to_string(k.i);
    case SortKey::Kind::str:
      return "str:" + std::string(k.str);
  }
  return "?";
}

// Booleans become the doubles 1 and 0. Numbers without a decimal point stay exact int_ keys. A
// decimal point makes a double, so 9007199254740993.0 rounds to ...992. Null, a number beyond 64
// bits, lists and objects all give no key.
TEST(ScanKeys, KeyOfReadsScalarsOnly) {
  kvl::test::JsonArena j;
  const struct {
    const char* json;
    std::string want;
  } cases[] = {
      {"true", "num:1.000000"},
      {"false", "num:0.000000"},
      {"-7", "int:-7"},
      // Integers stay exact past 2^53, where a double would round them.
      {"9007199254740993", "int:9007199254740993"},
      {"-1152921504606846977", "int:-1152921504606846977"},
      {"2.5", "num:2.500000"},
      {"9007199254740993.0", "num:9007199254740992.000000"},
      {R"("abc")", "str:abc"},
      {"null", "none"},
      {"123456789012345678901234567890", "none"},  // kept as number text
      {"[1]", "none"},
      {R"({"a":1})", "none"},
  };
  // Each case is parsed in the arena, turned into a key and rendered; the JSON text goes into the
  // failure message.
  for (const auto& c : cases) EXPECT_EQ(show(keyOf(j.mr, j.parse(c.json))), c.want) << c.json;
}

TEST(ScanKeys, ExtractKeyReadsPathsAsTheirValuesLie) {
  kvl::test::JsonArena j;
  // "items" holds an object with p 4, one whose p is the list [2,9], and one without p. The path
  // gathers 4, 2 and 9, so min picks 2 and max picks 9.
  const auto doc = j.parse(R"({"n":[3,1],"e":[],"title":"Zed","obj":{"x":1},"deep":{"v":"in"},
      "flag":true,"a":"x","items":[{"p":4},{"p":[2,9]},{"q":1}],"one":[{"p":"z"}]})");
  const struct {
    const char* path;
    std::string want;
  } cases[] = {
      {"n", "int:1"},
      {"e", "none"},
      {"title.keyword", "str:Zed"},  // an unmapped keyword sub-field: the parent's text
      {"obj.keyword", "none"},       // parent is an object
      {"n.raw", "none"},             // no sub-field: nothing at the path
      {"a.b", "none"},               // a text holds nothing below it
      {"deep.v", "str:in"},
      {"flag", "num:1.000000"},
      {"missing", "none"},
      {"items.p", "int:2"},  // every object of the list, lists among them flattened
      {"one.p", "str:z"},
      {"items.r", "none"},
  };
  for (const auto& c : cases) {
    // Under SortMode::min a list gives its smallest value, so "n":[3,1] yields 1 and the empty
    // list "e" yields no key.
    EXPECT_EQ(show(extractKey(j.mr, nullptr, doc, c.path, SortMode::min)), c.want) << c.path;
  }
  EXPECT_EQ(show(extractKey(j.mr, nullptr, doc, "items.p", SortMode::max)), "int:9");
}

TEST(ScanKeys, ListsReadByModeKeepIntegersExact) {
  kvl::test::JsonArena j;
  // Worked numbers for "n": the sum is 3 - 1 + 9007199254740993 + 1 = 9007199254740996. The
  // average is that sum divided by 4, which is 2251799813685249 exactly. The median of the sorted
  // list [-1, 1, 3, big] is the mean of its middle pair, (1 + 3) / 2 = 2. For "odd", the sorted
  // list is [1, 3, 5], so the median is 3. For "mix", only the numbers 2 and 1.5 are averaged,
  // giving 1.75. For "big", 2^63 - 1 + 1 overflows int64, so the sum becomes a double.
  const auto doc = j.parse(R"({"n":[3,-1,9007199254740993,1],"s":["b","a","c"],
      "mix":[2,"x",1.5],"e":[],"big":[9223372036854775807,1],"odd":[5,1,3]})");
  const struct {
    const char* path;
    SortMode mode;
    std::string want;
  } cases[] = {
      {"n", SortMode::min, "int:-1"},
      {"n", SortMode::max, "int:9007199254740993"},
      {"n", SortMode::sum, "int:9007199254740996"},
      {"n", SortMode::avg, "int:2251799813685249"},
      {"n", SortMode::median, "int:2"},
      {"odd", SortMode::median, "int:3"},
      {"s", SortMode::min, "str:a"},
      {"s", SortMode::max, "str:c"},
      {"s", SortMode::sum, "none"},  // no numbers to add
      {"mix", SortMode::min, "num:1.500000"},
      {"mix", SortMode::max, "str:x"},  // texts sort after numbers
      {"mix", SortMode::avg, "num:1.750000"},
      {"e", SortMode::min, "none"},
      // A sum past 64 bits goes on as a double rather than wrapping.
      {"big", SortMode::sum, "num:9223372036854775808.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(extractKey(j.mr, nullptr, doc, c.path, c.mode)), c.want)
        << c.path << " mode " << static_cast<int>(c.mode);
  }
}

// A document for the ordering tests: one key per clause, a score and a collection order.
struct Doc {
  std::string name;
  // Holds one key per sort clause, in the same order as the clause list passed to orderOf.
  std::vector<SortKey> keys;
  // Read only by score clauses; it defaults to 1.0 so that field-only tests tie on score.
  double score = 1.0;
};

// Builds a double key; the string part stays empty.
SortKey num(double v) {
  return SortKey{.kind = SortKey::Kind::num, .num = v, .str = {}};
}
// The key keeps a string_view, so the text must outlive the key; the literals used here always do.
SortKey str(std::string_view s) {
  return SortKey{.kind = SortKey::Kind::str, .num = 0, .str = s};
}
// A value-initialized key, which these tests use as the missing value.
constexpr SortKey kNone{};

// Sorts indices rather than Docs so the names can be read back afterwards. The index is also
// passed as ord, and stable_sort keeps input order on full ties, so equal documents come out in
// collection order.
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

// Ascending, "text10" follows "num2" even though its text "10" is greater than 2, because every
// number sorts before every text. Descending flips that order, yet the missing key stays last in
// both directions.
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
  // Texts compare byte by byte: "ab" comes before "abc", which comes before "b". The first byte
  // 0xC3 is above every ASCII byte, so it sorts last.
  EXPECT_EQ(orderOf({field(false)}, texts), "ab,abc,b,hi");
  EXPECT_EQ(orderOf({field(true)}, texts), "hi,b,abc,ab");
}

// Builds an exact 64-bit integer key.
SortKey exact(std::int64_t v) {
  return SortKey{.kind = SortKey::Kind::int_, .i = v, .str = {}};
}

// 2^53 + 1 sorts above the double 2^53, which it would equal if it were converted to a double
// first. The values near -2^60 are likewise kept apart by exact comparison.
TEST(ScanOrder, IntegersCompareExactlyWithEachOtherAndWithDoubles) {
  const std::vector<Doc> docs = {
      {"p53+1", {exact(9007199254740993)}},
      {"p53", {exact(9007199254740992)}},
      {"d53", {num(9007199254740992.0)}},
      {"p53-1", {exact(9007199254740991)}},
      {"m60", {exact(-1152921504606846976)}},
      {"m60-1", {exact(-1152921504606846977)}},
      {"p62", {exact(4611686018427387904)}},
      {"d2.5", {num(2.5)}},
      {"two", {exact(2)}},
  };
  // The integer 2^53 and the double 2^53 tie and keep collection order.
  EXPECT_EQ(orderOf({field(false)}, docs), "m60-1,m60,two,d2.5,p53-1,p53,d53,p53+1,p62");
  // Descending reverses the values, but p53 still precedes d53: ties keep collection order in
  // either direction.
  EXPECT_EQ(orderOf({field(true)}, docs), "p62,p53+1,p53,d53,p53-1,d2.5,two,m60,m60-1");
}

TEST(ScanOrder, MissingValuesGoFirstWhenAskedInEitherDirection) {
  const std::vector<Doc> docs = {{"five", {exact(5)}}, {"none", {kNone}}, {"neg", {exact(-2)}}};
  SortSpec first = field(false);
  first.missing_first = true;
  EXPECT_EQ(orderOf({first}, docs), "none,neg,five");
  first.desc = true;
  // With missing_first set, the missing key leads even when descending, while the present values
  // reverse.
  EXPECT_EQ(orderOf({first}, docs), "none,five,neg");

  // A missing value stands in for the absent key: it sorts, and shows, as that value.
  SortSpec valued = field(false);
  // missing_key stands in only for an absent key; a present key is returned unchanged.
  valued.missing_key = exact(3);
  EXPECT_EQ(show(settleKey(valued, kNone)), "int:3");
  EXPECT_EQ(show(settleKey(valued, exact(-2))), "int:-2");
  SortSpec date = field(false);
  date.is_date = true;
  // A date clause reads ISO text as epoch milliseconds: one second after the epoch gives 1000. A
  // double is truncated, so 1500.9 becomes 1500.
  EXPECT_EQ(show(settleKey(date, str("1970-01-01T00:00:01Z"))), "int:1000");
  EXPECT_EQ(show(settleKey(date, num(1500.9))), "int:1500");
  SortSpec number = field(false);
  number.is_number = true;
  // A number clause parses numeric text, keeping integers exact and decimals as doubles. Text that
  // is not a number stays a str key.
  EXPECT_EQ(show(settleKey(number, str("9007199254740993"))), "int:9007199254740993");
  EXPECT_EQ(show(settleKey(number, str("2.5"))), "num:2.500000");
  EXPECT_EQ(show(settleKey(number, str("many"))), "str:many");
}

TEST(ScanOrder, TiesFallToLaterClausesThenCollectionOrder) {
  const std::vector<Doc> docs = {
      {"a", {num(1), str("y")}}, {"b", {num(1), str("x")}}, {"c", {num(1), str("x")}}};
  const SortSpec second{.field = "g"};
  // The second clause puts "x" before "y". b and c tie on both clauses, so ord keeps them as b
  // then c.
  EXPECT_EQ(orderOf({field(false), second}, docs), "b,c,a");
  EXPECT_EQ(orderOf({field(false)}, docs), "a,b,c");
  // A descending clause reverses values, not ties.
  EXPECT_EQ(orderOf({field(true)}, docs), "a,b,c");
}

TEST(ScanOrder, DocIgnoresDirectionAndScoreFollowsIt) {
  const std::vector<Doc> docs = {{"a", {kNone}, 0.5}, {"b", {kNone}, 2.0}, {"c", {kNone}, 1.0}};
  // The doc clause orders by ord alone, so desc has no effect.
  EXPECT_EQ(orderOf({docClause(true)}, docs), "a,b,c");
  // Scores 2.0, 1.0 and 0.5 give b, c, a; ascending reverses this.
  EXPECT_EQ(orderOf({scoreClause(true)}, docs), "b,c,a");
  EXPECT_EQ(orderOf({scoreClause(false)}, docs), "a,c,b");
}

TEST(ScanOrder, TopKSelectMatchesTheFullSortPrefix) {
  std::pmr::monotonic_buffer_resource mr;
  // A fixed seed keeps every run, and any failure, reproducible.
  std::mt19937 rng(7);
  const std::vector<std::vector<SortSpec>> sorts = {
      {field(false)},
      {field(true)},
      {field(true), scoreClause(true)},
      {scoreClause(false), docClause(false)},
  };
  const char* words[] = {"a", "b", "ab", "ba"};
  for (const auto& sort : sorts) {
    // The k values range from 1 up to 99 out of 200 matches, covering small and large selections.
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
        // Scores come from only three values and ord is i, so ord is the only field that can tell
        // tied matches apart.
        all.push_back(
            Match{.id = "", .score = static_cast<double>(rng() % 3), .keys = keys, .ord = i});
      }
      // The copy is taken before topKSelect rearranges all in place, so the full sort works on the
      // untouched input.
      std::pmr::vector<Match> full = all;
      std::stable_sort(full.begin(), full.end(),
                       [&](const Match& a, const Match& b) { return matchLess(sort, a, b); });
      topKSelect(all, k, sort);
      for (std::size_t i = 0; i < k; ++i) {
        // Ord is compared because two matches in one position can carry equal keys and still be
        // different matches.
        ASSERT_EQ(all[i].ord, full[i].ord) << "k=" << k << " position " << i;
      }
    }
  }
}

TEST(ScanOrder, SortValuesRenderIntegersOnlyWhenExact) {
  std::pmr::monotonic_buffer_resource mr;
  // The score 0.25 and ord 17 are what the score and doc clauses render below, since those clauses
  // have no key of their own.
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
      // Integer keys are exact at any size.
      {f, exact(1800000000000000001), "1800000000000000001"},
      {f, exact(-1152921504606846977), "-1152921504606846977"},
      {f, str("t"), R"("t")"},
      {f, kNone, "null"},
      {scoreClause(false), kNone, "0.25"},
      {docClause(false), kNone, "17"},
      // A date clause with a format writes its instants in it (here the ISO 8601 default).
      {SortSpec{.field = "d", .is_date = true, .formatted = true}, exact(1704412800000),
       R"("2024-01-05T00:00:00.000Z")"},
  };
  for (const auto& c : cases) {
    const json::Value v = keyJson(mr, c.clause, m, c.key);
    EXPECT_EQ(*json::stringify(mr, v), c.want);
  }
  // The kind, not only the text, tells a client whether the value is exact.
  EXPECT_TRUE(keyJson(mr, f, m, num(999999999999999.0)).isInt());
  EXPECT_TRUE(keyJson(mr, f, m, num(1e15)).isFloat());
  EXPECT_TRUE(keyJson(mr, f, m, num(-1e15)).isFloat());
  EXPECT_TRUE(keyJson(mr, f, m, exact(1800000000000000001)).isInt());
}

}  // namespace
}  // namespace kvl::search::executor
