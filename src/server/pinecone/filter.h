// server::pinecone — a request's metadata filter (the language shared with the Chroma dialect,
// server/dialects/filter.h) narrowed to one namespace, as the store's filter expression.
//
// Thread-safety: pure functions over the request arena. Ownership: texts live in the arena;
// field names refer to the parsed request body, which must outlive them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "api/jsonutil.h"
#include "index/mapping.h"
#include "search/dsl.h"
#include "server/dialects/filter.h"

namespace kvl::server::pinecone {

namespace json = api::jsonutil;

// The language itself is the kit's; Pinecone adds the namespace every filter is narrowed to.
using dialects::filterTooLarge;
using dialects::PcFilter;
using dialects::pcFilter;

// Why a filter cannot be used.
struct FilterFailure {
  enum class Kind : uint8_t {
    Unreadable,   // a piece of the filter was skipped; `reason` names it
    Unsupported,  // the store cannot express it (e.g. a field without a column); `reason` says why
    TooLarge,     // it holds more clauses than allowed; `reason` says so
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
// NUL-terminated in the arena, as the store takes it. A filter of more than `max_clauses`
// clauses (0: no limit) is TooLarge.
[[nodiscard]] std::expected<std::optional<std::string_view>, FilterFailure> buildFilter(
    std::pmr::memory_resource& arena, const index::mapping::FieldTable& table, std::string_view ns,
    const json::Value* filter, uint64_t max_clauses);

}  // namespace kvl::server::pinecone
