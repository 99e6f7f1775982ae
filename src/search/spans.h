// search::spans — positions at which a span query matches the words of one text.
//
// A span node (term, near, or, first, not) is evaluated over the words of one string value,
// numbered from 0, giving the half-open word ranges at which it matches; the text matches
// when the root gives at least one range. The per-document evaluator calls this once per
// string value of the span query's field.
//
// Thread-safety: pure computation over its inputs.
// Ownership: every list is allocated from the memory resource passed in (a scratch arena of
// one document evaluation) and is never freed piece by piece; returned lists live as long as
// that resource. A resource that runs out throws std::bad_alloc, which ends the request: a
// document is never dropped from a result because its text could not be evaluated.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "index/mapping.h"
#include "search/dsl.h"

namespace kvl::search::spans {

// Word positions [start, end).
struct Interval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

// Ascending start, then ascending end: the order of every list handed between nodes.
[[nodiscard]] inline bool lessByStart(const Interval& a, const Interval& b) noexcept {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

using Intervals = std::pmr::vector<Interval>;

// The ranges at which `node` matches `tokens` (the words of one text in position order),
// sorted by lessByStart.
[[nodiscard]] Intervals eval(std::pmr::memory_resource& mr, const Node& node,
                             std::span<const std::string_view> tokens);

// Whether `node` matches `text` cut into terms by the analysis of the field `def` (null: the
// default text analysis), so positions are those of the terms the field indexes.
[[nodiscard]] bool matches(std::pmr::memory_resource& mr, const Node& node,
                           const index::mapping::FieldDef* def, std::string_view text);

}  // namespace kvl::search::spans
