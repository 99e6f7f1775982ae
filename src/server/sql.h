// server::sql — the small SQL subset of the _sql endpoint: a count of documents, optionally
// grouped by one field and filtered by comparisons joined with AND, translated into an
// ordinary search body (a bool filter and a terms aggregation named "g").
//
//   SELECT [field [alias],] COUNT(*) [alias] FROM [db.]index [AS t]
//     [WHERE cond [AND cond]...] [GROUP BY field] [ORDER BY x [DESC] [ASC]] [LIMIT n]
//   cond: field = v | field >= v | field <= v | field > v | field < v | field IN (v, ...)
//
// Everything else is refused with one answer that points the client at the query DSL; no
// statement ever reaches anything but a search body, so its texts are only ever JSON values.
//
// Thread-safety: pure functions. Ownership: tokens and translations refer to the statement's
// bytes and to the arena passed in; both must outlive them. Running out of arena memory
// throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"

namespace kvl::server::sql {

namespace json = kvl::api::jsonutil;

// The one failure: the statement is outside the subset (or does not tokenize).
enum class Err : uint8_t { Unsupported };

struct Tok {
  std::string_view text;  // for a quoted string, the bytes between the quotes
  bool is_str = false;
};

struct Translated {
  explicit Translated(std::pmr::memory_resource& mr) : columns(&mr), kinds(&mr) {}
  std::string_view index;
  json::Value body;                            // {"size":0[,"query":...][,"aggs":{"g":...}]}
  std::pmr::vector<std::string_view> columns;  // in SELECT order
  std::pmr::vector<bool> kinds;                // true for a count column
  std::string_view group_field;                // empty without GROUP BY
  size_t limit = 100;
};

// Splits a statement into tokens: words (letters, digits, ".", "-", "_"), quoted strings
// ('...' or "...", no escapes), "(", ")", "*", ",", and the operators = == ! != < <= > >=.
// Any other byte (";", "+", bytes of 128 and above, ...) and an unterminated quote fail.
[[nodiscard]] std::expected<std::pmr::vector<Tok>, Err> tokenize(std::pmr::memory_resource& arena,
                                                                 std::string_view statement);

// The statement as a search body on one index, with its columns.
[[nodiscard]] std::expected<Translated, Err> translate(std::pmr::memory_resource& arena,
                                                       std::span<const Tok> toks);

// The text after the last "." ("db.logs" -> "logs"); the whole word without one.
[[nodiscard]] std::string_view bareField(std::string_view word);

}  // namespace kvl::server::sql
