// zvec::filter expression compiler — turns a filter expression text into a Program over the
// columns of a Catalog.
//
// Grammar (keywords in lower case, matched ASCII case-insensitively; blanks are space, tab,
// CR, LF):
//   filter      = disjunction
//   disjunction = conjunction *( "or" conjunction )        ; "and" binds tighter than "or"
//   conjunction = unary *( "and" unary )
//   unary       = "(" disjunction ")" / "not" "(" disjunction ")" / predicate
//   predicate   = column cmp literal / column "in" list / column "not in" list
//               / column "contain_any" list / column "like" string
//               / column "between" ( "[" / "(" ) literal "," literal ( "]" / ")" )
//               / column "is null" / column "is not null"
//   cmp         = "=" / "!=" / ">" / ">=" / "<" / "<="
//   list        = "(" literal *( "," literal ) ")"
//   literal     = string / number / "true" / "false"
//   string      = "'" chars "'"        ; backslash escapes the next byte
//   number      = [ "-" ] digits [ "." digits ]
//   column      = the bytes up to the next blank
//
// Meaning: comparisons are typed by the column. Integer columns compare exactly against any
// decimal literal (an int32 column against 3000000000, or an int64 against 2.5, is valid and
// decided mathematically); float32 columns compare after narrowing the literal to float32;
// float64 against the literal read as a double; strings compare bytewise; bool columns take
// true/false. Every predicate on null is false except `is null`. On array columns a predicate
// holds when any element satisfies it (an empty array satisfies none); `contain_any` holds
// when any element equals a listed literal (on a scalar column it means `in`). `like` matches
// the whole value: `%` any run of bytes, `_` exactly one byte, `\%` `\_` `\\` literal bytes;
// matching is linear in the value's length.
// `not (e)` holds exactly where `e` does not, null rows included (so `not (x = 1)` keeps the
// rows where x is null, unlike `x != 1`); on arrays `not (a contain_any (1))` is "no element
// is 1". `between` bounds one element from both sides, "[" and "]" closed, "(" and ")" open:
// on an array column it holds when a single element lies inside, where `a >= 1 and a < 5` may
// be met by two different elements. It takes numeric columns only.
//
// Limits: kMaxFilterBytes of text, kMaxDepth nested parentheses, kMaxLikePattern bytes per
// pattern. Anything malformed, over a limit, or naming an unknown column is InvalidArgument
// with a readable text ("unknown column NAME", "expected ... at offset N"). The parser never
// recurses beyond kMaxDepth and accepts any bytes (NULs included) without crashing.
//
// Thread-safety: compile() is a pure function; a Program is immutable and may be shared by
// concurrent evaluations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter/types.h"

namespace zvec::filter {

inline constexpr size_t kMaxFilterBytes = 16u << 20;
inline constexpr int kMaxDepth = 64;
inline constexpr size_t kMaxLikePattern = 4096;

struct CatalogEntry {
  std::string name;
  ColumnType type = ColumnType::String;
  bool nullable = true;
  bool indexed = false;  // an inverted index exists (the evaluator may use it)
};

// The columns an expression may name. A column's slot is its position; evaluation receives
// bindings in the same order.
class Catalog {
 public:
  uint32_t add(CatalogEntry entry);
  [[nodiscard]] std::optional<uint32_t> find(std::string_view name) const;
  [[nodiscard]] const std::vector<CatalogEntry>& entries() const { return entries_; }
  // Requires: `slot` < entries().size().
  void setIndexed(uint32_t slot, bool indexed) { entries_[slot].indexed = indexed; }

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::vector<CatalogEntry> entries_;
  // Name to slot. Collections may hold thousands of columns, and every name an expression
  // mentions is looked up here.
  std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> slots_;
};

struct ProgramData;  // the compiled tree; see program.h

class Program {
 public:
  Program();
  ~Program();
  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;

  // Column slots the program reads (sorted, distinct).
  [[nodiscard]] const std::vector<uint32_t>& columns() const;
  [[nodiscard]] const ProgramData& data() const { return *data_; }
  // A readable rendering of the compiled form, for error texts and tests.
  [[nodiscard]] std::string describe() const;

 private:
  friend Result<Program> compile(std::string_view, const Catalog&);
  std::unique_ptr<ProgramData> data_;
};

[[nodiscard]] Result<Program> compile(std::string_view text, const Catalog& catalog);

}  // namespace zvec::filter
