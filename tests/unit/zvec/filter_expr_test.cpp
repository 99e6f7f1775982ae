// Filter expressions end to end: every predicate form on every column type, with and without
// inverted indexes, through both the bitmap evaluation and the per-row check; then the texts
// that must be refused, and hostile input.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "filter/table.h"

namespace zvec::filter {
namespace {

using Rows = std::set<uint32_t>;

// Returns a view of the literal up to its terminator, so every put call passes its text column
// value as a std::string_view.
std::string_view sv(const char* s) {
  return s;
}

// Six rows exercising the corners: row 2 is null everywhere, row 1 holds extremes and empty
// arrays, row 3 has a '%' and '_' inside a text and -0.0 in a float column.
class FilterFixture {
 public:
  // Adds the nine columns, optionally indexes some before writing, writes rows 0, 1, 3, 4 and 5
  // through put, gives row 2 only a null text, and marks rows 0 to 5 live. Every kCases
  // expectation depends on exactly these values, so changing any literal here means re-deriving
  // the expected sets.
  explicit FilterFixture(bool indexed) {
    for (auto [n, t] :
         std::vector<std::pair<const char*, ColumnType>>{{"s", ColumnType::String},
                                                         {"b", ColumnType::Bool},
                                                         {"i32", ColumnType::Int32},
                                                         {"i64", ColumnType::Int64},
                                                         {"f32", ColumnType::Float32},
                                                         {"f64", ColumnType::Float64},
                                                         {"as", ColumnType::ArrayString},
                                                         {"ai", ColumnType::ArrayInt64},
                                                         {"ad", ColumnType::ArrayDouble}}) {
      EXPECT_TRUE(table.addColumn(n, t, true));
    }
    // Index half the columns before writing and the rest after, so both the incremental and
    // the bulk build paths serve the same rows.
    if (indexed) {
      for (auto n : {"s", "i32", "f32", "as", "ad"}) EXPECT_TRUE(table.createIndex(n, {}));
    }
    // The shared empty vectors give rows 1 and 4 empty arrays, which the cases expect to be not
    // null yet to satisfy no element predicate.
    std::vector<std::string_view> as0{"red", "green"}, as3{"blue"}, none;
    std::vector<int64_t> ai0{1, 2}, ai3{-5, 100}, ain;
    std::vector<double> ad0{0.5}, ad3{2.5, 3}, adn;
    put(0, sv("apple"), true, 5, -7, 0.1f, 2.5, as0, ai0, ad0);
    // INT32_MAX sits at the int32 boundary, and 3000000000 is beyond int32 range but valid int64,
    // which "i32 >= 2147483647" and "i64 = 3000000000" rely on.
    put(1, sv("banana"), false, INT32_MAX, 3000000000LL, 1.5f, -1.0, none, ain, adn);
    // The '%' and '_' are literal characters for the escaped like cases. -0.0f makes "f32 = 0"
    // match this row. 1e300 is the only f64 above 1e39.
    put(3, sv("50%_off"), true, -3, 0, -0.0f, 1e300, as3, ai3, ad3);
    // The empty text is the only row matching "s like ''" and "s <= ''". INT64_MIN backs "i64 <=
    // -9223372036854775808".
    put(4, sv(""), false, 0, INT64_MIN, 7.0f, 0.0, none, ain, adn);
    // The capital 'A' (0x41) sorts before 'a' (0x61) bytewise, so this row joins "s < 'a'"
    // together with '5' and ''.
    put(5, sv("Apple"), true, 1, INT64_MAX, 2.0f, 100.0, as0, ai0, ad0);
    // Writing a null creates row 2. Its other eight columns are never written, and every "is null"
    // case expects row 2.
    EXPECT_TRUE(table.set(2, "s", std::monostate{}));  // row 2 exists but holds nulls only
    if (indexed) {
      for (auto n : {"b", "i64", "f64", "ai"}) EXPECT_TRUE(table.createIndex(n, {}));
    }
    // Row 2 is live as well, so the bitmap path sees the all-null row.
    for (uint32_t r = 0; r < 6; ++r) live.add(r);
  }

  // Writes all nine columns of one row. The spans view the caller's vectors, which outlive each
  // set call.
  void put(uint32_t r, std::string_view s, bool b, int32_t i32, int64_t i64, float f32, double f64,
           const std::vector<std::string_view>& as, const std::vector<int64_t>& ai,
           const std::vector<double>& ad) {
    EXPECT_TRUE(table.set(r, "s", s));
    EXPECT_TRUE(table.set(r, "b", b));
    EXPECT_TRUE(table.set(r, "i32", i32));
    EXPECT_TRUE(table.set(r, "i64", i64));
    EXPECT_TRUE(table.set(r, "f32", f32));
    EXPECT_TRUE(table.set(r, "f64", f64));
    EXPECT_TRUE(table.set(r, "as", std::span<const std::string_view>(as)));
    EXPECT_TRUE(table.set(r, "ai", std::span<const int64_t>(ai)));
    EXPECT_TRUE(table.set(r, "ad", std::span<const double>(ad)));
  }

  ScalarTable table;
  // The rows the bitmap evaluation may return. It covers 0 to 5 here, so the bitmap path and the
  // per-row path can be compared directly.
  roaring::Roaring live;
};

// Copies the bitmap's members into an ordered set, so results compare with the expected sets by
// ==.
Rows toRows(const roaring::Roaring& r) {
  Rows out;
  for (uint32_t n : r) out.insert(n);
  return out;
}

struct Case {
  const char* filter;
  Rows expect;
};

// Each text with the rows it must select from the fixture, shared by the indexed and scanned runs.
// Example: "i32 > 4.5" keeps row 0 (5) and row 1 (INT32_MAX) but not -3, 0 or 1. "f32 > 0.1" omits
// row 0 because its stored 0.1f equals the narrowed literal. "ai between (-5, 100)" omits row 3
// because its only elements are the two excluded ends.
const Case kCases[] = {
    // strings: bytewise, nulls excluded from every form but `is null`
    {"s = 'apple'", {0}},
    {"s != 'apple'", {1, 3, 4, 5}},
    {"s > 'b'", {1}},
    {"s >= 'banana'", {1}},
    {"s < 'a'", {3, 4, 5}},
    {"s <= ''", {4}},
    {"s in ('apple', 'kiwi', 'Apple')", {0, 5}},
    {"s not in ('apple', '')", {1, 3, 5}},
    {"s = 'kiwi'", {}},
    {"s like 'a%'", {0}},
    {"s like '%a%'", {0, 1}},
    {"s like '_pple'", {0, 5}},
    {"s like '%'", {0, 1, 3, 4, 5}},
    {"s like ''", {4}},
    {"s like '50\\%\\_off'", {3}},
    {"s like '50\\%x%'", {}},
    {"s like 'b%n_n%'", {1}},
    {"s like '%p%e'", {0, 5}},
    {"s is null", {2}},
    {"s is not null", {0, 1, 3, 4, 5}},
    // bool
    {"b = true", {0, 3, 5}},
    {"b != true", {1, 4}},
    {"b in (false)", {1, 4}},
    {"b not in (true, false)", {}},
    // integers compare exactly against any decimal
    {"i32 < 3000000000", {0, 1, 3, 4, 5}},
    {"i32 = 3000000000", {}},
    {"i32 != 3000000000", {0, 1, 3, 4, 5}},
    {"i32 > -3000000000", {0, 1, 3, 4, 5}},
    {"i32 >= 2147483647", {1}},
    {"i32 > 4.5", {0, 1}},
    {"i32 = 5.0", {0}},
    {"i32 = 5.5", {}},
    {"i32 != 5.5", {0, 1, 3, 4, 5}},
    {"i32 <= -2.5", {3}},
    {"i32 < -3", {}},
    {"i32 >= -3.5", {0, 1, 3, 4, 5}},
    {"i32 in (5, 1, 3000000000, 2.5)", {0, 5}},
    {"i32 not in (5, 1)", {1, 3, 4}},
    {"i64 = 3000000000", {1}},
    {"i64 in (0, -7)", {0, 3}},
    {"i64 > 99999999999999999999999999", {}},
    {"i64 < 99999999999999999999999999", {0, 1, 3, 4, 5}},
    {"i64 <= -9223372036854775808", {4}},
    {"i64 >= 9223372036854775807", {5}},
    {"i64 != 0", {0, 1, 4, 5}},
    // floats: float32 compares after narrowing the literal; -0 equals 0
    {"f32 = 0.1", {0}},
    {"f32 > 0.1", {1, 4, 5}},
    {"f32 = 0", {3}},
    {"f32 in (1.5, 2)", {1, 5}},
    {"f32 not in (1.5, 2)", {0, 3, 4}},
    {"f64 >= 2.5", {0, 3, 5}},
    {"f64 in (2.5, -1)", {0, 1}},
    {"f64 != 2.5", {1, 3, 4, 5}},
    {"f64 < 100", {0, 1, 4}},
    {"f64 > 1000000000000000000000000000000000000000", {3}},
    {"f64 = 0.0", {4}},
    // arrays: any element; an empty array satisfies nothing but is not null
    {"as contain_any ('red', 'blue')", {0, 3, 5}},
    {"as = 'green'", {0, 5}},
    {"as != 'red'", {0, 3, 5}},
    {"as like 'gr%'", {0, 5}},
    {"as in ('blue')", {3}},
    {"as not in ('red', 'green')", {3}},
    {"as > 'm'", {0, 5}},
    {"as is null", {2}},
    {"as is not null", {0, 1, 3, 4, 5}},
    {"ai > 50", {3}},
    {"ai contain_any (2, 100)", {0, 3, 5}},
    {"ai not in (1, 2)", {3}},
    {"ai = 1.5", {}},
    {"ad = 2.5", {3}},
    {"ad < 1", {0, 5}},
    {"ad contain_any (3)", {3}},
    // connectives: `and` binds tighter than `or`; parentheses; keywords in any case
    {"s = 'apple' or i32 = -3 and b = false", {0}},
    {"(s = 'apple' or i32 = -3) and b = true", {0, 3}},
    {"s IS NOT NULL AND b = TRUE", {0, 3, 5}},
    {"((((s = 'apple'))))", {0}},
    {"s is null or s = 'banana' or i64 = 0", {1, 2, 3}},
    {"i32 >= 0 and i32 <= 5 and s != 'Apple'", {0, 4}},
    {"(i32 = 5 or i32 = 1) and (s like 'A%' or f64 = 2.5)", {0, 5}},
    {"  s\t=\n'apple'  ", {0}},
    // bounds on one column combine; on arrays each bound may hold on a different element
    {"f64 > -1 and f64 <= 2.5", {0, 4}},
    {"f32 >= 0 and f32 < 2 and f32 != 1.5", {0, 3}},
    {"i64 > 5 and i64 < 3", {}},
    {"i64 >= 0 and b = true and i64 <= 0", {3}},
    {"ai > 50 and ai < 0", {3}},
    {"ad > 2 and ad < 3", {3}},
    // between holds both ends on one element; on scalars it is the two comparisons
    {"ai between [0, 50]", {0, 5}},
    {"ai between (-5, 100)", {0, 5}},
    {"ai between (2, 100)", {}},
    {"ai between [-5, 1)", {3}},
    {"ad between [2, 3)", {3}},
    {"ad between (2.5, 3]", {3}},
    {"ad between [0.5, 0.5]", {0, 5}},
    {"i32 between [0, 5]", {0, 4, 5}},
    {"i32 between (0.5, 4.5)", {5}},
    {"i64 between [3000000000, 99999999999999999999999999]", {1, 5}},
    {"f32 between (0.1, 2]", {1, 5}},
    {"f64 between [5, 1]", {}},
    // not: the rows the inner expression leaves out, nulls included
    {"not (s = 'apple')", {1, 2, 3, 4, 5}},
    {"not (as contain_any ('red'))", {1, 2, 3, 4}},
    {"not (ai between [0, 50])", {1, 2, 3, 4}},
    {"not (s is null) and not (b = true)", {1, 4}},
    {"NOT (not (i32 = 5))", {0}},
    {"not (s = 'apple' or s = 'Apple') and s like '%a%'", {1}},
};

// The bool parameter is passed straight to FilterFixture as its indexed flag.
class FilterConformance : public ::testing::TestWithParam<bool> {};

// Each case is compiled once and run both ways: evaluate over the live bitmap and matches row by
// row must both give the expected set. The compiled program's description is printed when the
// bitmap result differs.
TEST_P(FilterConformance, EveryPredicateFormAgreesOnBitmapAndRowPaths) {
  FilterFixture fx(GetParam());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.filter);
    auto prog = fx.table.compile(c.filter);
    ASSERT_TRUE(prog) << prog.error().message;
    EXPECT_EQ(toRows(fx.table.evaluate(*prog, fx.live)), c.expect) << prog->describe();
    Rows by_row;
    for (uint32_t r = 0; r < 6; ++r)
      if (fx.table.matches(*prog, r)) by_row.insert(r);
    EXPECT_EQ(by_row, c.expect);
  }
}

// Names the two instantiations indexed and scanned after the bool parameter.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutIndexes, FilterConformance, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "indexed" : "scanned"; });

TEST(FilterEval, RetiredRowsNeverMatchEvenForIsNull) {
  FilterFixture fx(true);
  // Works on a copy, so the fixture's own live set stays whole.
  roaring::Roaring live = fx.live;
  live.remove(0);
  live.remove(2);
  // Row 0 would match s = 'apple' and row 2 would match "s is null", but both are removed from
  // live. So the first two give nothing, and b = true drops from {0, 3, 5} to {3, 5}.
  for (auto [f, expect] : std::vector<std::pair<const char*, Rows>>{
           {"s = 'apple'", {}}, {"s is null", {}}, {"b = true", {3, 5}}}) {
    auto prog = fx.table.compile(f);
    ASSERT_TRUE(prog);
    EXPECT_EQ(toRows(fx.table.evaluate(*prog, live)), expect) << f;
  }
}

// A column added after rows exist must read as null on all six rows, match no equality, and report
// zero memory bytes while nothing has been written to it.
TEST(FilterEval, ColumnAddedToPopulatedTableReadsAsNull) {
  FilterFixture fx(false);
  ASSERT_TRUE(fx.table.addColumn("late", ColumnType::Int64, true));
  auto isnull = fx.table.compile("late is null");
  auto eq = fx.table.compile("late = 0");
  ASSERT_TRUE(isnull && eq);
  EXPECT_EQ(toRows(fx.table.evaluate(*isnull, fx.live)), (Rows{0, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(fx.table.evaluate(*eq, fx.live).isEmpty());
  EXPECT_EQ(fx.table.column("late")->memoryBytes(), 0u);
}

TEST(FilterEval, LargeScansAgreeWithRowChecksAcrossDenseAndSparseChunks) {
  // Several 65536-row chunks with a partial last one; results from nearly all rows of a chunk
  // down to a handful, on columns with nulls, with and without indexes.
  constexpr uint32_t kRows = 150000;
  // The same data is checked unindexed, then with both indexes built after all writes.
  for (bool indexed : {false, true}) {
    ScalarTable t;
    ASSERT_TRUE(t.addColumn("v", ColumnType::Int64, true));
    ASSERT_TRUE(t.addColumn("s", ColumnType::String, true));
    const std::string keys[] = {"k0", "k1", "k2"};
    for (uint32_t n = 0; n < kRows; ++n) {
      // Rows with n % 11 == 5 leave v unwritten, so about one row in eleven is null. Written
      // values cycle 0 to 6.
      if (n % 11 != 5) {
        ASSERT_TRUE(t.set(n, "v", int64_t{n % 7}));
      }
      // The text cycles k0, k1, k2 in runs of 1000 rows, which gives long dense stretches and
      // clean boundaries.
      ASSERT_TRUE(t.set(n, "s", std::string_view(keys[(n / 1000) % 3])));
    }
    if (indexed) {
      ASSERT_TRUE(t.createIndex("v", {}) && t.createIndex("s", {}));
    }
    roaring::Roaring live;
    live.addRange(0, kRows);
    // One row is dropped from the middle of the second chunk, so results must honour live inside a
    // full chunk.
    live.remove(70000);
    for (const char* f :
         {"v != 3", "v = 3", "v >= 1 and v <= 5", "v is null", "v is not null", "s = 'k1'",
          "s != 'k0' and v < 5", "v = 6 and s = 'k2'", "s like 'k%'", "v in (0, 1, 2, 3, 4, 5)"}) {
      auto prog = t.compile(f);
      ASSERT_TRUE(prog);
      roaring::Roaring expect;
      // The reference answer comes from the per-row check over live rows only.
      for (uint32_t n : live)
        if (t.matches(*prog, n)) expect.add(n);
      EXPECT_EQ(t.evaluate(*prog, live), expect) << f << (indexed ? " indexed" : "");
      // Every filter must select more than 1000 rows, so that agreement is not reached trivially
      // on an empty result.
      EXPECT_GT(expect.cardinality(), 1000u) << f;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Refused texts

struct BadCase {
  std::string filter;
  // Matched as a substring, so messages may carry more context than the fragment.
  const char* fragment;  // expected inside the error text
};

// Each text must be refused with InvalidArgument, and its message must contain the listed
// fragment. "not s = 'a'" shows that not without a following '(' is read as a column name. The two
// strings built with explicit lengths keep an embedded NUL, and the unknown-name message shows
// that byte escaped.
TEST(FilterCompile, MalformedTextsAreInvalidArgumentWithAClearText) {
  FilterFixture fx(false);
  const std::vector<BadCase> bad = {
      {"", "empty"},
      {"   ", "empty"},
      {"nosuch = 1", "unknown column nosuch"},
      {"s = 1", "expected a quoted string"},
      {"i32 = 'x'", "expected a number"},
      {"b = 1", "expected true or false"},
      {"s like 5", "expected a quoted string"},
      {"i32 like '1%'", "like needs a string column"},
      {"s =", "expected a literal"},
      {"s = 'abc", "unterminated string"},
      {"s = 'abc\\", "unterminated string"},
      {"(s = 'a'", "missing ')'"},
      {"s = 'a')", "unexpected text"},
      {"s in ()", "empty list"},
      {"s in ('a',)", "expected a literal"},
      {"s in ('a'", "missing ')'"},
      {"s in 'a'", "expected '('"},
      {"s is", "expected 'null'"},
      {"s is not", "expected 'null'"},
      {"s not 'a'", "expected 'in'"},
      {"s == 'a'", "expected a literal"},
      {"s ~ 'a'", "expected an operator"},
      {"not s = 'a'", "unknown column not"},
      {"not ()", "expected a column name"},
      {"not (s = 'a'", "missing ')'"},
      {"s between [1, 2]", "between needs a numeric column"},
      {"b between [0, 1]", "between needs a numeric column"},
      {"i32 between 1, 2", "expected '[' or '('"},
      {"i32 between [1 2]", "expected ','"},
      {"i32 between [1, 2", "missing ']' or ')'"},
      {"i32 between ['a', 2]", "expected a number"},
      {[] {
         std::string s;
         // 70 nested "not (" wrappers go past the nesting limit.
         // LimitsAdmitTheirEdgeAndLargeLiterals accepts 64 parentheses, and 65 are refused further
         // down this list.
         for (int i = 0; i < 70; ++i) s += "not (";
         return s + "s = 'a'" + std::string(70, ')');
       }(),
       "nested deeper"},
      {"s", "expected an operator"},
      {"s = 'a' and", "expected a column name"},
      {"s = 'a' or or s = 'b'", "unknown column or"},
      {"s = 'a' s = 'b'", "unexpected text"},
      {"s = 'a' andb = 'b'", "unexpected text"},
      {"i32 = 1.", "malformed number"},
      {"i32 = -", "malformed number"},
      {"i32 = 1e5", "malformed number"},
      {"i32 = 12abc", "malformed number"},
      {"i32 = +1", "expected a literal"},
      {"( )", "expected a column name"},
      {std::string("s = 'a'\0and b = true", 20), "unexpected text"},
      {std::string("s\0x = 'a'", 9), "unknown column s\\x00x"},
      {"s like '" + std::string(5000, 'a') + "'", "like pattern longer"},
      {std::string(65, '(') + "s = 'a'" + std::string(65, ')'), "nested deeper"},
      {std::string(200000, '('), "nested deeper"},
  };
  for (const auto& c : bad) {
    // Only the first 60 bytes go into the trace, which keeps the 200000-byte case readable.
    SCOPED_TRACE(c.filter.substr(0, 60));
    auto prog = fx.table.compile(c.filter);
    ASSERT_FALSE(prog);
    EXPECT_EQ(prog.error().code, Errc::InvalidArgument);
    EXPECT_NE(prog.error().message.find(c.fragment), std::string::npos) << prog.error().message;
  }
  // The exact text callers show for an unknown column.
  EXPECT_EQ(fx.table.compile("ghost is null").error().message, "unknown column ghost");
}

// A column named not is still reachable. not followed by an operator reads as the column, and not
// followed by '(' reads as negation. So "not not in (2)" is the column with the not in operator,
// and "not (not between [1, 2])" is empty because both values 1 and 2 lie in range.
TEST(FilterCompile, AColumnNamedNotStillCompares) {
  ScalarTable t;
  ASSERT_TRUE(t.addColumn("not", ColumnType::Int64, true));
  ASSERT_TRUE(t.set(0, "not", int64_t{1}));
  ASSERT_TRUE(t.set(1, "not", int64_t{2}));
  roaring::Roaring live;
  live.addRange(0, 2);
  for (auto [f, expect] :
       std::vector<std::pair<const char*, Rows>>{{"not = 1", {0}},
                                                 {"not in (2)", {1}},
                                                 {"not not in (2)", {0}},
                                                 {"not (not = 1)", {1}},
                                                 {"not (not between [1, 2])", {}}}) {
    auto prog = t.compile(f);
    ASSERT_TRUE(prog) << f << ": " << prog.error().message;
    EXPECT_EQ(toRows(t.evaluate(*prog, live)), expect) << f;
  }
}

TEST(FilterCompile, LimitsAdmitTheirEdgeAndLargeLiterals) {
  FilterFixture fx(false);
  // 64 levels of parentheses is the deepest nesting accepted.
  std::string deep = std::string(64, '(') + "s = 'apple'" + std::string(64, ')');
  auto p = fx.table.compile(deep);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(toRows(fx.table.evaluate(*p, fx.live)), Rows{0});

  // A literal of a million digits is a valid (huge) number.
  auto huge = fx.table.compile("i64 < " + std::string(1000000, '9'));
  ASSERT_TRUE(huge);
  // Every non-null row is below the million-digit bound. Row 2's null is excluded, leaving 5.
  EXPECT_EQ(toRows(fx.table.evaluate(*huge, fx.live)).size(), 5u);
  auto hugef = fx.table.compile("f64 < -" + std::string(1000000, '9'));
  ASSERT_TRUE(hugef);
  EXPECT_TRUE(fx.table.evaluate(*hugef, fx.live).isEmpty());

  // A long `in` list (hashed) and a long flat `or` chain.
  std::string in = "i64 in (";
  // The list holds the multiples of 7 from 0 to 34993, plus 3000000000. Row 3 (0) and row 1
  // (3000000000) match, while row 0 (-7) and the two int64 extremes do not.
  for (int i = 0; i < 5000; ++i) in += std::to_string(i * 7) + ", ";
  in += "3000000000)";
  auto pin = fx.table.compile(in);
  ASSERT_TRUE(pin);
  EXPECT_EQ(toRows(fx.table.evaluate(*pin, fx.live)), (Rows{1, 3}));
  std::string chain = "s = 'x0'";
  // A flat chain of 20001 comparisons must compile even though nesting past 64 is refused, so
  // or-chains evidently do not count as depth. Only 'apple', on row 0, matches.
  for (int i = 1; i < 20000; ++i) chain += " or s = 'x" + std::to_string(i) + "'";
  chain += " or s = 'apple'";
  auto pchain = fx.table.compile(chain);
  ASSERT_TRUE(pchain);
  EXPECT_EQ(toRows(fx.table.evaluate(*pchain, fx.live)), Rows{0});

  // One byte past kMaxFilterBytes is refused, whatever the text contains.
  EXPECT_FALSE(fx.table.compile(std::string(kMaxFilterBytes + 1, ' ')));
}

TEST(FilterCompile, RandomAndMutatedTextsNeverCrash) {
  FilterFixture fx(true);
  const std::vector<std::string> pieces = {"s",
                                           "i32",
                                           "ad",
                                           "as",
                                           " ",
                                           "(",
                                           ")",
                                           "'",
                                           "\\",
                                           "=",
                                           "!=",
                                           "<",
                                           ">=",
                                           "in",
                                           "not",
                                           "is",
                                           "null",
                                           "and",
                                           "or",
                                           "like",
                                           ",",
                                           "'a%'",
                                           "-1.5",
                                           "7",
                                           "true",
                                           "contain_any",
                                           std::string(1, '\0'),
                                           "\xff",
                                           "%",
                                           "_",
                                           "99999999999999999999"};
  const std::string bytes = std::string("()'\\,=!<>%_ -.0123456789ainstru") + '\0';
  // A fixed seed makes every random text reproducible from run to run.
  std::mt19937 rng(7);
  int accepted = 0;
  // An accepted text must evaluate both ways without failing. A refused one must still be
  // InvalidArgument with a non-empty message.
  auto run = [&](const std::string& text) {
    auto prog = fx.table.compile(text);
    if (prog) {
      ++accepted;
      (void)fx.table.evaluate(*prog, fx.live);
      for (uint32_t r = 0; r < 6; ++r) (void)fx.table.matches(*prog, r);
    } else {
      EXPECT_EQ(prog.error().code, Errc::InvalidArgument);
      EXPECT_FALSE(prog.error().message.empty());
    }
  };
  for (int iter = 0; iter < 10000; ++iter) {
    std::string text;
    // Each text is 1 to 12 pieces, each optionally followed by a blank.
    int len = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) {
      text += pieces[rng() % pieces.size()];
      if (rng() % 2) text += ' ';
    }
    run(text);
  }
  // Valid texts with a few bytes inserted, dropped or replaced reach deeper into the parser.
  for (int iter = 0; iter < 20000; ++iter) {
    // Mutating a known valid case keeps most of its structure, so the edits reach paths that
    // purely random pieces rarely get past.
    std::string text = kCases[rng() % std::size(kCases)].filter;
    // One to three single-byte edits. The loop stops early if erasing empties the text, since
    // picking a position needs a non-empty string.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !text.empty(); --k) {
      size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, bytes[rng() % bytes.size()]);
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text[at] = bytes[rng() % bytes.size()];
          break;
      }
    }
    run(text);
  }
  // More than 1000 accepted texts shows the generators reach evaluation, not only parse errors.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace zvec::filter
