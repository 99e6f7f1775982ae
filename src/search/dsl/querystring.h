// search::dsl::QsParser — the query-string mini-language (words, "phrases", field:
// prefixes, AND/OR/NOT, +/- marks, (groups), ^boosts, ~fuzzy and trailing-* prefix words)
// turned into an ordinary query tree of match, match_phrase, fuzzy, query_string and bool
// nodes. Boosts and phrase slops are read past, never applied.
//
// Thread-safety: one parser per parse, on the caller's stack. Ownership: nodes and computed
// texts come from the arena; words refer to the bytes of the text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <span>
#include <string_view>

#include "search/dsl.h"

namespace kvl::search::dsl {

class QsParser {
 public:
  enum class Err : std::uint8_t {
    Bad,  // unterminated phrase or group, or groups nested too deep: the text is kept as is
  };
  enum class Occur : std::uint8_t { must = 0, should = 1, must_not = 2 };
  struct Clause {
    Query* q;
    Occur occur;
    bool by_default;  // the occur came from the default operator alone
  };

  // Parenthesised groups nested deeper than this make the text Bad.
  static constexpr int kMaxGroupDepth = 64;

  // The tree of `text`, or nullptr when the text holds no clause at all.
  [[nodiscard]] static std::expected<Query*, Err> parse(std::pmr::memory_resource& arena,
                                                        std::string_view text,
                                                        std::span<const std::string_view> fields,
                                                        Operator default_op);

 private:
  QsParser(std::pmr::memory_resource& arena, std::string_view src,
           std::span<const std::string_view> fields, Operator op)
      : arena_(arena), src_(src), default_fields_(fields), default_op_(op) {}

  std::expected<Query*, Err> parseExpr();
  std::expected<Query*, Err> parseGroup(std::span<const std::string_view> fields);
  std::expected<std::string_view, Err> readPhrase();
  std::string_view readWord();
  Query* leafTerm(std::span<const std::string_view> fields, std::string_view word);
  Query* leafText(std::span<const std::string_view> fields, std::string_view phrase);
  Query* assemble(std::span<const Clause> clauses);
  Query* wrapShould(List<Query*>&& nodes);
  void skipWs();
  void skipDigitsAfter(char mark);
  bool matchKeyword(std::string_view kw);
  bool atEnd() const { return pos_ >= src_.size(); }
  char peek() const { return atEnd() ? '\0' : src_[pos_]; }

  std::pmr::memory_resource& arena_;
  std::string_view src_;
  std::uint64_t pos_ = 0;
  std::span<const std::string_view> default_fields_;
  Operator default_op_;
  int depth_ = 0;
};

}  // namespace kvl::search::dsl
