// The compiled form of a filter expression, shared by the compiler and the evaluator.
// Internal to the filter layer.
//
// Thread-safety: immutable after compile(); safe to read from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "filter/expr.h"
#include "filter/types.h"

namespace zvec::filter {

enum class Cmp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

// `like` pattern matcher. Patterns without wildcards, with one trailing `%`, one leading `%`,
// or both around a plain text use direct comparisons; everything else runs a bit-parallel
// automaton (one bit per pattern position), which is linear in the text length.
class LikeMatcher {
 public:
  enum class Mode : uint8_t { Exact, Prefix, Suffix, Contains, General };
  struct Token {
    enum Kind : uint8_t { Byte, One, Run } kind;
    uint8_t byte = 0;
  };
  void init(std::vector<Token> tokens);
  [[nodiscard]] bool match(std::string_view text) const;
  [[nodiscard]] Mode mode() const { return mode_; }
  // Bytes every match starts with (before the first wildcard); narrows index lookups.
  [[nodiscard]] const std::string& fixedPrefix() const { return prefix_; }
  [[nodiscard]] std::string describe() const;

 private:
  Mode mode_ = Mode::Exact;
  std::string lit_;     // the plain text of the fast modes
  std::string prefix_;  // see fixedPrefix()
  std::vector<Token> tokens_;
  // General mode: states 0..m, words_ words per state set.
  uint32_t m_ = 0;
  uint32_t words_ = 0;
  uint8_t class_of_[256] = {};  // byte -> row of adv_ (0: bytes absent from the pattern)
  std::vector<uint64_t> adv_;   // per class: states that advance on such a byte
  std::vector<uint64_t> loop_;  // states that stay on any byte (just after a `%`)
  std::vector<uint64_t> skip_;  // states holding a `%` (epsilon to the next state)
};

// Lets hashed string sets be probed with a string_view without building a string.
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

enum class PredKind : uint8_t {
  IsNull,
  NotNull,
  IntRange,    // lo <= v <= hi; empty when lo > hi (ints and bools)
  IntIn,       // v in ints
  IntNotIn,    // v not in ints (also !=)
  FloatCmp,    // v cmp d (float32 literals are narrowed then widened back)
  FloatIn,     // v in floats
  FloatNotIn,  // v not in floats
  StrCmp,      // v cmp s, bytewise
  StrIn,       // v in strs
  StrNotIn,    // v not in strs
  StrLike,     // like
  FloatRange,  // d (lo) .. d_hi, each bound open or closed: merged comparisons of one column
};

struct Pred {
  PredKind kind = PredKind::IsNull;
  Cmp cmp = Cmp::Eq;
  uint32_t slot = 0;
  ColumnType type = ColumnType::String;
  int64_t lo = 0, hi = -1;
  double d = 0;
  double d_hi = 0;
  bool lo_open = false, hi_open = false;
  std::string s;
  std::vector<int64_t> ints;         // sorted, distinct
  std::vector<uint64_t> float_keys;  // InvertedIndex::floatKey of the listed values, sorted
  std::vector<std::string> strs;     // sorted, distinct
  // Long lists are also hashed (kHashFrom entries and more).
  boost::unordered_flat_set<int64_t> int_set;
  boost::unordered_flat_set<uint64_t> float_set;
  boost::unordered_flat_set<std::string, StrHash, std::equal_to<>> str_set;
  LikeMatcher like;

  static constexpr size_t kHashFrom = 16;
};

struct Node {
  enum Kind : uint8_t { And, Or, Leaf, Not } kind = Leaf;
  uint32_t pred = 0;               // Leaf
  std::vector<uint32_t> children;  // And / Or; Not: exactly one
};

struct ProgramData {
  std::vector<Node> nodes;
  std::vector<Pred> preds;
  uint32_t root = 0;
  std::vector<uint32_t> columns;
};

}  // namespace zvec::filter
