// Word segmentation by Unicode word boundaries, and analysis done ahead of time (internal to
// the analyzer and to the writers that feed full-text indexes).
//
// icuWordSpans asks ICU's dictionary-aware word break iterator; asciiWordSpans gives the same
// spans for pure ASCII text without ICU (most text is ASCII, and ICU's rule engine is the
// single largest cost of indexing it). A test checks the two agree on random ASCII text.
//
// LentTokens lets a writer analyse texts before it takes its locks (and on several threads at
// once), then hand the result to the index, whose add() analyses the text again under the
// writer's exclusive lock: while a LentTokens is alive, the next Analyzer::analyze() on the same
// thread of exactly that text (same bytes at the same address) takes the lent tokens instead of
// analysing. Only the analyzer that produced the tokens, or one with the same parameters, may
// receive them.
//
// Thread-safety: all of it is safe to call from any thread (ICU iterators are per thread, and a
// loan is visible only to the thread that made it).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "fts/fts.h"

namespace zvec::fts {

namespace detail {

using Span = std::pair<uint32_t, uint32_t>;  // [begin, end) byte offsets of one word

// Words only: runs of blanks and punctuation are left out.
void icuWordSpans(std::string_view text, bool chinese, std::vector<Span>& out);
// Requires: every byte of text is below 0x80.
void asciiWordSpans(std::string_view text, std::vector<Span>& out);

}  // namespace detail

// Requires: `text` and `tokens` outlive the loan; loans do not nest. The tokens are moved out
// when taken; a loan nobody takes leaves them as they were.
class LentTokens {
 public:
  LentTokens(std::string_view text, std::vector<Token>& tokens);
  ~LentTokens();
  LentTokens(const LentTokens&) = delete;
  LentTokens& operator=(const LentTokens&) = delete;
};

}  // namespace zvec::fts
