// search::clauses — what the queries of one request cost, counted in clauses, so that one
// request cannot hold a thread for minutes with a query that grows without bound.
//
// A clause is one unit of per-document work: every clause of a bool (at any depth) counts, and
// a text query counts its words (times its fields for the many-field kinds), since each word is
// one more term to look up in every document; a span query counts its span nodes, a terms_set
// query its values; every other leaf counts 1. The queries of filter and filters aggregations
// count like the search's own query. The server refuses a request whose total is over
// "search.max-clauses" (every road: search, count, delete by query, multi-search, dialect
// filters) before anything runs.
//
// Thread-safety: pure functions over trees the caller owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "search/aggs.h"
#include "search/dsl.h"

namespace kvl::search::clauses {

// The clauses of one query tree (at least 1).
[[nodiscard]] std::uint64_t count(const dsl::Query& q) noexcept;

// The clauses of the queries of filter and filters aggregations, sub-aggregations included.
[[nodiscard]] std::uint64_t count(const aggs::AggSet& set) noexcept;

// The words of a query text as counted above: runs of bytes between blanks and punctuation
// (at least 1).
[[nodiscard]] std::uint64_t words(std::string_view text) noexcept;

// The reason a request holding `n` clauses is refused under `limit` (0: no limit), or
// nothing when it is within it.
[[nodiscard]] std::optional<std::string> refusal(std::uint64_t n, std::uint64_t limit);

}  // namespace kvl::search::clauses
