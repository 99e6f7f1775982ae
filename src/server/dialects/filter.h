// server::dialects — the metadata filter language the Pinecone and Chroma dialects share: an
// object of field conditions with "$"-operators ($eq $ne $in $nin $gt $gte $lt $lte), combined
// by "$and" and "$or", turned into a query tree that search::filter::toFilter turns into the
// store's filter expression.
//
// A filter never widens what a request selects: a piece that cannot be read (an unknown
// operator such as "$exists", a "$in" whose operand is not an array, an "$and"/"$or" that is
// not a non-empty array or holds an item that adds no condition, a field with no operator) is
// reported, and every caller refuses such a filter with a 400 naming it.
//
// Thread-safety: pure functions over the request arena. Ownership: nodes and texts live in the
// arena; field names and values refer to the parsed request body, which must outlive them.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "api/jsonutil.h"
#include "index/mapping.h"
#include "search/dsl.h"
#include "search/filter.h"

namespace kvl::server::dialects {

// A translated filter value.
struct PcFilter {
  // The condition; null when the value adds none (not an object, or an empty one).
  const search::dsl::Query* node = nullptr;
  // The first piece that could not be read, for the client; empty when the filter was read
  // whole. A filter with a skipped piece must not be used.
  std::string_view skipped;
};

// The query tree of a filter value: one bool node whose must, should (minimum 1 when used) and
// must_not clauses follow the members in body order. A plain member value means "$eq".
// Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] PcFilter pcFilter(std::pmr::memory_resource& arena, const api::jsonutil::Value& v);

// The refusal of a filter tree of more than `max_clauses` clauses (0: no limit), in the arena;
// nothing when it fits.
[[nodiscard]] std::optional<std::string_view> filterTooLarge(std::pmr::memory_resource& arena,
                                                             const search::dsl::Query& node,
                                                             uint64_t max_clauses);

// The store's filter expression of a tree, with date math read against the clock now.
[[nodiscard]] search::filter::Result storeFilter(std::pmr::memory_resource& arena,
                                                 const index::mapping::FieldTable* table,
                                                 const search::dsl::Query& node);

// `text` copied into the arena with a terminating NUL, as the store takes filter texts.
[[nodiscard]] std::string_view terminated(std::pmr::memory_resource& arena, std::string_view text);

}  // namespace kvl::server::dialects
