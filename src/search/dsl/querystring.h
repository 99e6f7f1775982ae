// search::dsl::QsParser — the two query-string languages turned into ordinary query trees.
//
// query_string (`parse`): words, "phrases", field: prefixes (on a word, a phrase, a group or a
// range), AND/OR/NOT and &&/||/|, +/- marks, (groups), [a TO b] and {a TO b} ranges (either end
// "*"), >, >=, <, <= ranges, * and ? wildcards, trailing-* prefixes, ~ fuzzy words, "*" and
// "*:*" for every document, field:* and _exists_:field for "has the field", backslash escapes,
// ^boosts (read past).
//
// simple_query_string (`parseSimple`): no field syntax (a ":" is part of the word and the
// analysis decides); "+" and "|" join what stands on either side, a "-" before a word, phrase
// or group excludes it (as "everything but"), "(...)", "phrases", trailing-* prefixes, ~
// fuzzy words, backslash escapes. Whitespace joins with the default operator. A change of
// operator wraps what came before, so "a b | c" under AND reads as (a AND b) OR c.
//
// Both are lenient: an unterminated phrase or group closes at the end of the text, a ")" that
// closes no group is stepped over (simple) or ends the text (query_string), empty clauses drop
// out. Leaves become match, match_phrase, prefix, wildcard, fuzzy, range, exists and
// match_all nodes over the fields the text names or the default fields, one node per field
// (several wrapped as alternatives).
//
// Thread-safety: one parser per parse, on the caller's stack. Ownership: nodes and computed
// texts come from the arena; words without escapes refer to the bytes of the text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <span>
#include <string_view>

#include "search/dsl.h"

namespace kvl::search::dsl {

// What a query string needs to know of the index's fields.
class QsFields {
 public:
  virtual ~QsFields() = default;
  // The fields a name written in the text stands for: a pattern ("title*", "*") the matching
  // fields, in the index's order; any other name itself, mapped or not.
  [[nodiscard]] virtual List<std::string_view> expand(std::pmr::memory_resource& arena,
                                                      std::string_view name) const = 0;
  // Whether the field holds analysed text (its words are searched) rather than exact values.
  [[nodiscard]] virtual bool isText(std::string_view field) const = 0;
};

struct QsInput {
  std::string_view text{};
  // The fields of words that name none, each with its boost (`boosts` empty: all 1).
  std::span<const std::string_view> fields{};
  std::span<const float> boosts{};
  Operator default_op = Operator::or_op;
  // The default fields are every field (the query named none): "*" alone is then every
  // document rather than "has one of the fields".
  bool all_fields = false;
  // Null: names as written, every field text.
  const QsFields* index = nullptr;
};

class QsParser {
 public:
  enum class Err : std::uint8_t {
    Bad,  // groups nested deeper than kMaxGroupDepth
  };
  enum class Occur : std::uint8_t { must = 0, should = 1, must_not = 2 };
  struct Clause {
    Query* q;
    Occur occur;
    bool by_default;  // the occur came from the default operator alone
  };

  // Parenthesised groups nested deeper than this make the text Bad.
  static constexpr int kMaxGroupDepth = 64;

  // The tree of a query_string text; match_none when the text holds no clause at all.
  [[nodiscard]] static std::expected<Query*, Err> parse(std::pmr::memory_resource& arena,
                                                        const QsInput& in);
  // The tree of a simple_query_string text; match_none when it holds no clause.
  [[nodiscard]] static std::expected<Query*, Err> parseSimple(std::pmr::memory_resource& arena,
                                                              const QsInput& in);

 private:
  // One field a leaf searches, with its boost.
  struct Target {
    std::string_view field;
    float boost = 1.0f;
  };
  using Targets = std::span<const Target>;
  // A word as read: its bytes with escapes removed, and what its unescaped bytes say.
  struct Word {
    std::string_view text;
    bool escaped = false;  // some byte was escaped: no wildcard, fuzzy or range reading
  };

  QsParser(std::pmr::memory_resource& arena, const QsInput& in);

  // query_string
  std::expected<Query*, Err> parseExpr();
  std::expected<Query*, Err> parseGroup(Targets fields);
  std::expected<Query*, Err> parsePrimary(Targets fields, bool named);
  std::expected<Query*, Err> parseFielded(std::string_view name);
  Word readWord(bool simple);
  std::string_view readPhrase();
  Query* rangeBracket(Targets fields);
  Query* assemble(std::span<const Clause> clauses);
  // simple_query_string
  std::expected<Query*, Err> parseSimpleExpr();

  // Leaves over `fields`.
  Query* leafWord(Targets fields, const Word& w, bool named);
  Query* leafPhrase(Targets fields, std::string_view phrase);
  Query* leafRange(Targets fields, std::optional<json::Value> gt, std::optional<json::Value> gte,
                   std::optional<json::Value> lt, std::optional<json::Value> lte);
  Query* exists(Targets fields);
  Query* anyOf(List<Query*>&& nodes);
  List<Target> targetsOf(std::string_view name);
  bool isText(std::string_view field) const;

  void skipWs();
  void skipDigitsAfter(char mark);
  std::uint8_t fuzzyEdits(std::string_view digits, std::string_view word) const;
  bool matchKeyword(std::string_view kw);
  bool atEnd() const { return pos_ >= src_.size(); }
  char peek() const { return atEnd() ? '\0' : src_[pos_]; }

  std::pmr::memory_resource& arena_;
  std::string_view src_;
  std::uint64_t pos_ = 0;
  List<Target> default_fields_;
  Targets fields_;  // the fields in force: the default ones, or a field group's
  Operator default_op_;
  bool all_fields_;
  const QsFields* index_;
  int depth_ = 0;
};

}  // namespace kvl::search::dsl
