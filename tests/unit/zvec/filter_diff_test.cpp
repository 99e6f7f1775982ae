// Differential test: random filter expressions over random rows, evaluated by the store (with
// and without inverted indexes, after incremental updates and retirements) and by a plain
// reference written straight from the language's definition.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "filter/table.h"

namespace zvec::filter {
namespace {

// ---- the reference model ----

using Strs = std::vector<std::string>;
using Ints = std::vector<int64_t>;
using Dbls = std::vector<double>;
using Val = std::variant<std::string, bool, int64_t, double, Strs, Ints, Dbls>;
using Cell = std::optional<Val>;

// Name and type of one test column; kCols below is shared by the generator, the reference and the
// writes.
struct ColDef {
  const char* name;
  ColumnType type;
};
const ColDef kCols[] = {
    {"s", ColumnType::String},       {"b", ColumnType::Bool},
    {"i32", ColumnType::Int32},      {"i64", ColumnType::Int64},
    {"f32", ColumnType::Float32},    {"f64", ColumnType::Float64},
    {"as", ColumnType::ArrayString}, {"ai", ColumnType::ArrayInt64},
    {"ad", ColumnType::ArrayDouble},
};
constexpr size_t kNumCols = std::size(kCols);

// One token of a LIKE pattern; byte is read only when kind is 0.
struct LikeTok {
  int kind;  // 0 byte, 1 one, 2 run
  char byte;
};

// A literal as both its text and its meaning.
struct Lit {
  std::string text;
  std::string s;
  long double num = 0;  // exact for every literal generated here
  bool b = false;
};

// Node of a filter expression tree. And, Or and Not use kids; leaves use col together with the
// fields that belong to their kind.
struct Expr {
  enum Kind { And, Or, Not, Cmp, In, NotIn, Like, Between, IsNull, NotNull } kind;
  std::vector<Expr> kids;
  size_t col = 0;
  std::string op;
  std::vector<Lit> lits;
  std::vector<LikeTok> pattern;
  bool lo_open = false, hi_open = false;  // Between
};

// Simulates the pattern as a set of reachable positions, one text byte at a time. For example,
// with "a%" on "ab": start {0}; after 'a' the position is {1}, and the trailing % also reaches 2;
// after 'b' the % stays at 2, so the match succeeds.
bool likeRef(const std::string& t, const std::vector<LikeTok>& p) {
  // dp[j]: the pattern prefix of length j matches the text prefix consumed so far.
  std::vector<char> dp(p.size() + 1, 0), next(p.size() + 1);
  dp[0] = 1;
  // Leading % tokens match zero bytes, so their end positions are reachable before any byte is
  // read.
  for (size_t j = 0; j < p.size() && p[j].kind == 2; ++j) dp[j + 1] = 1;
  for (char c : t) {
    std::fill(next.begin(), next.end(), 0);
    for (size_t j = 0; j < p.size(); ++j) {
      // A % either keeps consuming (it was already past) or starts consuming at this byte.
      if (p[j].kind == 2 && (dp[j + 1] || dp[j])) next[j + 1] = 1;
      if (dp[j] && (p[j].kind == 1 || (p[j].kind == 0 && p[j].byte == c))) next[j + 1] = 1;
    }
    // After a byte, any % that follows a reached position can also match zero bytes. Scanning j
    // upward lets consecutive % tokens chain.
    for (size_t j = 0; j < p.size(); ++j)
      if (p[j].kind == 2 && next[j]) next[j + 1] = 1;
    dp.swap(next);
  }
  return dp[p.size()];
}

template <typename T>
bool ordered(const T& a, const std::string& op, const T& b) {
  // Any op other than the five checked first is treated as ">=".
  if (op == "=") return a == b;
  if (op == "!=") return a != b;
  if (op == "<") return a < b;
  if (op == "<=") return a <= b;
  if (op == ">") return a > b;
  return a >= b;
}

// One scalar element against one predicate.
bool elemHolds(const Expr& e, ColumnType t, const Val& v) {
  // Strings compare as strings; every other value compares as a long double, with true as 1 and
  // false as 0.
  auto numOf = [&](const Val& x) -> long double {
    if (auto* i = std::get_if<int64_t>(&x)) return static_cast<long double>(*i);
    if (auto* b = std::get_if<bool>(&x)) return *b ? 1 : 0;
    return static_cast<long double>(std::get<double>(x));
  };
  auto litNum = [&](const Lit& l) -> long double {
    if (t == ColumnType::Bool) return l.b ? 1 : 0;
    // Literals are first rounded to the column's precision. On a Float32 column, 0.1 becomes 0.1f
    // and so equals the stored cell. On double columns, 2.4999999999999999999 compares as the
    // double it rounds to. Integer columns keep the exact value, so an x.5 literal never equals an
    // integer.
    if (t == ColumnType::Float32) return static_cast<float>(static_cast<double>(l.num));
    if (t == ColumnType::Float64 || t == ColumnType::ArrayDouble) return static_cast<double>(l.num);
    return l.num;
  };
  bool is_str = std::holds_alternative<std::string>(v);
  auto eq = [&](const Lit& l) {
    return is_str ? std::get<std::string>(v) == l.s : numOf(v) == litNum(l);
  };
  switch (e.kind) {
    case Expr::Cmp:
      return is_str ? ordered(std::get<std::string>(v), e.op, e.lits[0].s)
                    : ordered(numOf(v), e.op, litNum(e.lits[0]));
    case Expr::In:
      for (const auto& l : e.lits)
        if (eq(l)) return true;
      return false;
    case Expr::NotIn:
      for (const auto& l : e.lits)
        if (eq(l)) return false;
      return true;
    case Expr::Like:
      return likeRef(std::get<std::string>(v), e.pattern);
    case Expr::Between: {
      // Both ends on this one element.
      const long double x = numOf(v), lo = litNum(e.lits[0]), hi = litNum(e.lits[1]);
      return (e.lo_open ? x > lo : x >= lo) && (e.hi_open ? x < hi : x <= hi);
    }
    default:
      return false;
  }
}

// Boolean operators and null tests work on the whole row. Every other predicate fails on a null
// cell and holds for an array when any element satisfies it. That includes not in, and it means an
// empty array satisfies none of them.
bool holds(const Expr& e, const std::vector<Cell>& row) {
  switch (e.kind) {
    case Expr::And:
      for (const auto& k : e.kids)
        if (!holds(k, row)) return false;
      return true;
    case Expr::Or:
      for (const auto& k : e.kids)
        if (holds(k, row)) return true;
      return false;
    case Expr::Not:
      return !holds(e.kids[0], row);
    case Expr::IsNull:
      return !row[e.col].has_value();
    case Expr::NotNull:
      return row[e.col].has_value();
    default:
      break;
  }
  const Cell& c = row[e.col];
  if (!c) return false;
  ColumnType t = kCols[e.col].type;
  if (auto* ss = std::get_if<Strs>(&*c)) {
    for (const auto& x : *ss)
      if (elemHolds(e, t, Val(x))) return true;
    return false;
  }
  if (auto* is = std::get_if<Ints>(&*c)) {
    for (auto x : *is)
      if (elemHolds(e, t, Val(x))) return true;
    return false;
  }
  if (auto* ds = std::get_if<Dbls>(&*c)) {
    for (auto x : *ds)
      if (elemHolds(e, t, Val(x))) return true;
    return false;
  }
  return elemHolds(e, t, *c);
}

// ---- random data and expressions ----

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  size_t pick(size_t n) { return rng_() % n; }
  // Returns true with roughly the given percent chance.
  bool coin(int percent) { return static_cast<int>(rng_() % 100) < percent; }

  std::string str() {
    // The fixed strings include LIKE metacharacters, a quote and a backslash, so quoting and
    // escaping are exercised.
    static const char* fixed[] = {"",    "a",   "ab",   "b",           "ba",
                                  "a%b", "a_b", "it's", "back\\slash", "\xff\x01"};
    if (coin(40)) return fixed[pick(std::size(fixed))];
    std::string s;
    // Otherwise 0 to 3 letters from a small alphabet, so equal values are common.
    for (size_t n = pick(4); n > 0; --n) s.push_back("abc"[pick(3)]);
    return s;
  }
  int64_t i32() {
    static const int64_t edge[] = {INT32_MIN, INT32_MAX, 0, -1, 1};
    // One draw in ten takes an extreme or near-zero value; the rest fall in -20..20.
    return coin(10) ? edge[pick(5)] : static_cast<int64_t>(pick(41)) - 20;
  }
  int64_t i64() {
    static const int64_t edge[] = {INT64_MIN, INT64_MAX, 3000000000LL, -3000000000LL};
    // The extremes include values beyond the int32 range; the rest fall in -500..500.
    return coin(5) ? edge[pick(4)] : static_cast<int64_t>(pick(1001)) - 500;
  }
  double dbl() {
    // Both -0.0 and 0.0 appear, so zero equality is checked across signs.
    static const double v[] = {-1.5, -0.0, 0.0, 0.1, 0.5, 1.0, 2.5, 1e10, 3.25, -7.0};
    return v[pick(std::size(v))];
  }

  Cell cell(ColumnType t) {
    if (coin(15)) return std::nullopt;
    switch (t) {
      case ColumnType::String:
        return Val(str());
      case ColumnType::Bool:
        return Val(coin(50));
      case ColumnType::Int32:
        return Val(i32());
      case ColumnType::Int64:
        return Val(i64());
      case ColumnType::Float32:
        // Float32 cells are rounded to float before being stored, so the model holds exactly what
        // the column returns.
        return Val(static_cast<double>(static_cast<float>(dbl())));
      case ColumnType::Float64:
        return Val(dbl());
      case ColumnType::ArrayString: {
        Strs v;
        for (size_t n = pick(4); n > 0; --n) v.push_back(str());
        return Val(v);
      }
      case ColumnType::ArrayInt64: {
        Ints v;
        for (size_t n = pick(4); n > 0; --n) v.push_back(i64());
        return Val(v);
      }
      case ColumnType::ArrayDouble: {
        Dbls v;
        for (size_t n = pick(4); n > 0; --n) v.push_back(dbl());
        return Val(v);
      }
    }
    return std::nullopt;
  }

  // Puts a backslash before each quote and backslash, so "it's" becomes 'it\'s'.
  static std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  }

  Lit lit(ColumnType t) {
    Lit l;
    switch (t) {
      case ColumnType::String:
      case ColumnType::ArrayString:
        l.s = str();
        l.text = quote(l.s);
        return l;
      case ColumnType::Bool:
        l.b = coin(50);
        l.text = l.b ? "true" : "false";
        return l;
      case ColumnType::Int32:
      case ColumnType::Int64:
      case ColumnType::ArrayInt64: {
        int64_t v = t == ColumnType::Int32 ? i32() : i64();
        // ±3000000000 lies outside the int32 range, which tests comparisons of Int32 columns with
        // literals they cannot hold.
        if (coin(10)) v = coin(50) ? 3000000000LL : -3000000000LL;
        if (coin(15)) {  // a literal with a fraction: x.5
          // The text always denotes v + 0.5. For v = 4 it is "4.5". For v = -3 it is "-2.5",
          // written from v + 1. For v = -1 the sign has to be spelled out as "-0.5", because
          // to_string(0) would lose it.
          l.num = static_cast<long double>(v) + 0.5L;
          l.text = (v < 0 && v + 1 == 0 ? "-0" : std::to_string(v < 0 ? v + 1 : v)) + ".5";
          if (v < 0) l.num = static_cast<long double>(v + 1) - 0.5L;
          return l;
        }
        l.num = static_cast<long double>(v);
        l.text = std::to_string(v);
        return l;
      }
      default: {
        // Each text pairs with the exact value at the same position in val_of.
        static const char* text_of[] = {
            "-1.5", "0",           "0.1",  "0.5", "1",
            "2.5",  "10000000000", "3.25", "-7",  "2.4999999999999999999"};
        static const long double val_of[] = {-1.5L, 0,     0.1L,  0.5L, 1,
                                             2.5L,  1e10L, 3.25L, -7,   2.4999999999999999999L};
        size_t i = pick(std::size(val_of));
        l.num = val_of[i];
        l.text = text_of[i];
        return l;
      }
    }
  }

  // Appends the filter source to text while building the matching tree, so both describe the same
  // predicate. At depth 0 it always yields a leaf. Otherwise there is a 12% chance of not, then a
  // 45% chance of an and/or node with 2 or 3 children.
  Expr expr(int depth, std::string& text) {
    if (depth > 0 && coin(12)) {
      Expr e;
      e.kind = Expr::Not;
      text += "not (";
      e.kids.push_back(expr(depth - 1, text));
      text += ")";
      return e;
    }
    if (depth > 0 && coin(45)) {
      Expr e;
      e.kind = coin(50) ? Expr::And : Expr::Or;
      size_t n = 2 + pick(2);
      text += "(";
      for (size_t i = 0; i < n; ++i) {
        if (i) text += e.kind == Expr::And ? " and " : " or ";
        e.kids.push_back(expr(depth - 1, text));
      }
      text += ")";
      return e;
    }
    Expr e;
    e.col = pick(kNumCols);
    ColumnType t = kCols[e.col].type;
    bool is_str = t == ColumnType::String || t == ColumnType::ArrayString;
    text += kCols[e.col].name;
    bool is_num = !is_str && t != ColumnType::Bool;
    // Forms: 0–1 compare, 2–3 in or not in, 4 is null, 5 is not null, 6 between for numbers or
    // like for strings. Only string columns draw from seven forms, so a Bool column never gets
    // between or like.
    int form = static_cast<int>(pick(is_str ? 7 : 6));
    if (is_num && coin(15)) form = 6;
    switch (form) {
      case 0:
      case 1: {
        static const char* ops[] = {"=", "!=", "<", "<=", ">", ">="};
        e.kind = Expr::Cmp;
        e.op = ops[pick(6)];
        e.lits.push_back(lit(t));
        text += " " + e.op + " " + e.lits[0].text;
        break;
      }
      case 2:
      case 3: {
        e.kind = form == 2 ? Expr::In : Expr::NotIn;
        // contain_any is modelled as In, because the reference already matches an array when any
        // element is in the list.
        bool any = form == 2 && coin(30);
        if (form == 3)
          text += " not in (";
        else if (any)
          text += " contain_any (";
        else
          text += " in (";
        // Long lists go through the hashed path.
        size_t n = coin(10) ? 20 + pick(20) : 1 + pick(4);
        for (size_t i = 0; i < n; ++i) {
          e.lits.push_back(lit(t));
          text += (i ? ", " : "") + e.lits.back().text;
        }
        text += ")";
        break;
      }
      case 4:
        e.kind = Expr::IsNull;
        text += " is null";
        break;
      case 5:
        e.kind = Expr::NotNull;
        text += " is not null";
        break;
      case 6:
        if (is_num) {
          e.kind = Expr::Between;
          e.lo_open = coin(50);
          e.hi_open = coin(50);
          e.lits.push_back(lit(t));
          e.lits.push_back(lit(t));
          // A bracket picks a closed end and a parenthesis an open one, as in "between [1, 2.5)".
          text += std::string(" between ") + (e.lo_open ? "(" : "[") + e.lits[0].text + ", " +
                  e.lits[1].text + (e.hi_open ? ")" : "]");
          break;
        }
        [[fallthrough]];
      default: {
        e.kind = Expr::Like;
        text += " like '";
        // Up to five tokens. Literal bytes escape %, _, backslash and quote with a backslash so
        // they match themselves, while the bare _ and % tokens are wildcards.
        for (size_t n = pick(6); n > 0; --n) {
          int k = static_cast<int>(pick(6));
          if (k <= 2) {
            char c = "ab%_c\\'"[pick(7)];
            e.pattern.push_back({0, c});
            if (c == '%' || c == '_' || c == '\\' || c == '\'') text += '\\';
            text += c;
          } else if (k == 3) {
            e.pattern.push_back({1, 0});
            text += '_';
          } else {
            e.pattern.push_back({2, 0});
            text += '%';
          }
        }
        text += "'";
        break;
      }
    }
    return e;
  }

 private:
  std::mt19937 rng_;
};

// Turns a model cell into the typed set call: null through monostate, strings and string arrays as
// views into the cell, which outlives the call. Int32 columns narrow the int64 to int32; the
// generator keeps their values in range, so the cast is exact.
void write(ScalarTable& t, uint32_t n, size_t col, const Cell& c) {
  const char* name = kCols[col].name;
  Result<void> r;
  if (!c) {
    r = t.set(n, name, std::monostate{});
  } else {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            r = t.set(n, name, std::string_view(v));
          } else if constexpr (std::is_same_v<T, Strs>) {
            std::vector<std::string_view> views(v.begin(), v.end());
            r = t.set(n, name, std::span<const std::string_view>(views));
          } else if constexpr (std::is_same_v<T, Ints>) {
            r = t.set(n, name, std::span<const int64_t>(v));
          } else if constexpr (std::is_same_v<T, Dbls>) {
            r = t.set(n, name, std::span<const double>(v));
          } else if constexpr (std::is_same_v<T, int64_t>) {
            if (kCols[col].type == ColumnType::Int32)
              r = t.set(n, name, static_cast<int32_t>(v));
            else
              r = t.set(n, name, v);
          } else {
            r = t.set(n, name, v);
          }
        },
        *c);
  }
  // Every generated value fits its column, so every write must succeed.
  ASSERT_TRUE(r) << r.error().message;
}

TEST(FilterDifferential, RandomExpressionsMatchTheReference) {
  constexpr uint32_t kRows = 3000;
  Gen g(20261214);
  ScalarTable plain, indexed;
  for (const auto& c : kCols) {
    ASSERT_TRUE(plain.addColumn(c.name, c.type, true));
    ASSERT_TRUE(indexed.addColumn(c.name, c.type, true));
  }
  // The model keeps one cell per row and column; live holds the rows not retired.
  std::vector<std::vector<Cell>> rows(kRows, std::vector<Cell>(kNumCols));
  roaring::Roaring live;
  auto put = [&](uint32_t n) {
    for (size_t c = 0; c < kNumCols; ++c) {
      rows[n][c] = g.cell(kCols[c].type);
      write(plain, n, c, rows[n][c]);
      write(indexed, n, c, rows[n][c]);
    }
    live.add(n);
  };
  // First half written before the indexes exist (bulk build), the rest after (incremental).
  for (uint32_t n = 0; n < kRows / 2; ++n) put(n);
  for (const auto& c : kCols) ASSERT_TRUE(indexed.createIndex(c.name, {}));
  for (uint32_t n = kRows / 2; n < kRows; ++n) put(n);
  // Rewrites, single-column changes and retirements, as upserts and deletes cause them.
  for (int i = 0; i < 1500; ++i) {
    uint32_t n = static_cast<uint32_t>(g.pick(kRows));
    // Retiring a row nulls every model cell and takes the row out of live; otherwise one cell is
    // redrawn and written to both tables.
    if (g.coin(20)) {
      plain.clearRow(n);
      indexed.clearRow(n);
      for (auto& c : rows[n]) c.reset();
      live.remove(n);
    } else {
      size_t c = g.pick(kNumCols);
      rows[n][c] = g.cell(kCols[c].type);
      write(plain, n, c, rows[n][c]);
      write(indexed, n, c, rows[n][c]);
    }
  }

  // Each expression is first evaluated by the reference over the live rows. Both tables must then
  // select exactly the same rows. matches is also checked on every seventh row, retired ones
  // included, where the model sees only null cells.
  for (int iter = 0; iter < 1500; ++iter) {
    std::string text;
    Expr e = g.expr(3, text);
    SCOPED_TRACE(text);
    std::vector<uint32_t> expect;
    for (uint32_t n : live)
      if (holds(e, rows[n])) expect.push_back(n);
    for (ScalarTable* t : {&plain, &indexed}) {
      auto prog = t->compile(text);
      ASSERT_TRUE(prog) << prog.error().message;
      roaring::Roaring got = t->evaluate(*prog, live);
      std::vector<uint32_t> got_v(got.begin(), got.end());
      ASSERT_EQ(got_v, expect) << (t == &plain ? "scanned" : "indexed") << " " << prog->describe();
      for (uint32_t n = 0; n < kRows; n += 7)
        ASSERT_EQ(t->matches(*prog, n), holds(e, rows[n])) << "row " << n;
    }
  }
}

TEST(FilterDifferential, LikeMatchesTheReferenceOnLongTexts) {
  // Patterns wider than one machine word run the multi-word automaton.
  Gen g(99);
  ScalarTable t;
  ASSERT_TRUE(t.addColumn("s", ColumnType::String, true));
  std::vector<std::string> texts;
  for (uint32_t n = 0; n < 200; ++n) {
    std::string s;
    for (size_t k = g.pick(200); k > 0; --k) s.push_back("ab"[g.pick(2)]);
    texts.push_back(s);
    ASSERT_TRUE(t.set(n, "s", std::string_view(texts.back())));
  }
  roaring::Roaring live;
  live.addRange(0, 200);
  for (int iter = 0; iter < 300; ++iter) {
    std::vector<LikeTok> p;
    std::string text = "s like '";
    for (size_t k = g.pick(150); k > 0; --k) {
      size_t r = g.pick(10);
      if (r < 6) {
        char c = "ab"[g.pick(2)];
        p.push_back({0, c});
        text += c;
      } else if (r < 8) {
        p.push_back({1, 0});
        text += '_';
      } else {
        p.push_back({2, 0});
        text += '%';
      }
    }
    text += "'";
    auto prog = t.compile(text);
    ASSERT_TRUE(prog);
    auto got = t.evaluate(*prog, live);
    // Every row is checked both ways, so a wrongly set bit and a wrongly missing bit are both
    // caught.
    for (uint32_t n = 0; n < 200; ++n)
      ASSERT_EQ(got.contains(n), likeRef(texts[n], p)) << text << " vs " << texts[n];
  }
}

}  // namespace
}  // namespace zvec::filter
