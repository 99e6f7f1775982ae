// Word segmentation by Unicode word boundaries (internal to the analyzer).
//
// icuWordSpans asks ICU's dictionary-aware word break iterator; asciiWordSpans gives the same
// spans for pure ASCII text without ICU (most text is ASCII, and ICU's rule engine is the
// single largest cost of indexing it). A test checks the two agree on random ASCII text.
//
// Thread-safety: both are safe to call from any thread (ICU iterators are per thread).
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zvec::fts::detail {

using Span = std::pair<uint32_t, uint32_t>;  // [begin, end) byte offsets of one word

// Words only: runs of blanks and punctuation are left out.
void icuWordSpans(std::string_view text, bool chinese, std::vector<Span>& out);
// Requires: every byte of text is below 0x80.
void asciiWordSpans(std::string_view text, std::vector<Span>& out);

}  // namespace zvec::fts::detail
