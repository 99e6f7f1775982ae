// server::pinecone — the metadata filter language shared by the Pinecone and Chroma dialects:
// an object of field conditions with "$"-operators ($eq $ne $in $nin $gt $gte $lt $lte),
// combined by "$and" and "$or", turned into a query tree that search::filter::toFilter turns
// into the store's filter expression.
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
#include <expected>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "api/jsonutil.h"
#include "index/mapping.h"
#include "search/dsl.h"

namespace kvl::server::pinecone {

namespace json = api::jsonutil;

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
[[nodiscard]] PcFilter pcFilter(std::pmr::memory_resource& arena, const json::Value& v);

// Why a filter cannot be used.
struct FilterFailure {
  enum class Kind : uint8_t {
    Unreadable,   // a piece of the filter was skipped; `reason` names it
    Unsupported,  // the store cannot express it (e.g. a field without a column); `reason` says why
  };
  Kind kind = Kind::Unreadable;
  std::string_view reason;
  // Unsupported: the first field the filter names that has no column of its own (a list or
  // object member of the first upsert, or a member first seen later); empty when the refusal
  // has another cause.
  std::string_view field{};
};

// The clause "_pc_ns = '<ns>'" with the namespace written as a string literal, so no
// namespace can become filter syntax. NUL-terminated in the arena.
[[nodiscard]] std::string_view namespaceClause(std::pmr::memory_resource& arena,
                                               std::string_view ns);

// The store filter of one namespace narrowed by an optional filter value:
// "(<namespace clause>) and (<filter>)", the namespace clause alone when the filter adds no
// condition or matches everything, or nothing when no vector can match. The text is
// NUL-terminated in the arena, as the store takes it.
[[nodiscard]] std::expected<std::optional<std::string_view>, FilterFailure> buildFilter(
    std::pmr::memory_resource& arena, const index::mapping::FieldTable& table, std::string_view ns,
    const json::Value* filter);

}  // namespace kvl::server::pinecone
