// The query-string language of full-text search, parsed into a syntax tree (internal).
//
//   terms, upper-case AND / OR / NOT, + / - marks, ( groups ), "phrases" with ~slop,
//   field: prefixes (on a word, a phrase or a group), word* prefix terms, word~N fuzzy terms,
//   ^boost on words, phrases and groups, backslash to take the next byte literally.
//
// Parsing is lenient: an unterminated quote or group closes at the end of the text, a ")" that
// closes nothing is skipped, an empty clause or a lone mark is dropped. Only groups nested
// deeper than the given bound fail (InvalidArgument), which also bounds the recursion.
//
// How clauses combine: a clause starts with the default operator's occur (must for AND,
// should for OR); an AND before it makes it must (and the previous clause too, when that was
// should); an OR makes it should; "+" makes it must, "-" must_not, and NOT must_not over all.
//
// Thread-safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fts/fts.h"

namespace zvec::fts::qs {

enum class Occur : uint8_t { must, should, must_not };

struct Clause;

struct Node {
  enum class Kind : uint8_t { word, phrase, group };
  Kind kind = Kind::group;
  std::string text;   // word (without its * or ~N mark) or phrase text
  std::string field;  // the field prefix in force ("" when none)
  float boost = 1.0f;
  uint32_t slop = 0;  // phrase only
  bool prefix = false;
  int fuzzy = -1;               // maximum edits of a fuzzy word, -1 when not fuzzy
  std::vector<Clause> clauses;  // group only
};

struct Clause {
  Occur occur;
  Node node;
};

// Fuzzy words without a number ("roam~") allow this many edits; more than this is capped.
inline constexpr int kMaxFuzzyEdits = 2;

[[nodiscard]] std::expected<Node, Err> parse(std::string_view text, Operator default_op,
                                             int max_depth);

}  // namespace zvec::fts::qs
