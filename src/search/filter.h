// search::filter — query trees to the vector store's filter expressions.
//
// The store filters documents by a small SQL-like predicate over scalar columns. toFilter
// turns a parsed query tree into that text, or says that the query matches nothing, matches
// everything, or cannot be expressed exactly (with a reason), in which case the caller
// evaluates it per document (search::fallback) or refuses it. Translation is conservative:
// a pushed-down filter must never select a different set of documents than the per-document
// evaluator would, so whatever cannot be written with the same meaning is `unsupported`.
// That includes every leaf on a field without a column (unmapped or source-only): documents
// may hold such a field in their source, where only the evaluator can read it.
//
// Thread-safety: pure functions over read-only inputs; the field table and the tree must not
// change during a call.
//
// Ownership: every text returned lives in `Ctx::arena` (the request arena); texts are not
// NUL-terminated. Callers handing them to the store make a NUL-terminated copy.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "api/jsonutil.h"
#include "index/mapping.h"
#include "search/datemath.h"
#include "search/dsl.h"

namespace kvl::search::filter {

namespace json = api::jsonutil;
using index::mapping::FieldDef;
using index::mapping::FieldTable;
using index::mapping::OsType;

// What translation and per-document evaluation read of a request. Requires: `arena` and
// `table` outlive every text produced with this context.
struct Ctx {
  std::pmr::memory_resource* arena = nullptr;
  const FieldTable* table = nullptr;
  std::int64_t now_ms = 0;  // "now" of the request's date math, read once per request
  // The request's deadline (real-time clock ns, as sync::now(); 0: none): per-document
  // evaluation gives up past it.
  __int128 deadline_ns = 0;
  // Whether a negated prefix or wildcard becomes "not (col like ...)": the store's complement
  // over the live documents, which holds for documents without a value and, on a list, for
  // those with no value matching. Off, it is left unsupported, so the REST planner checks it
  // per document; a caller without that check (a dialect's filter) turns it on.
  bool like_complement = false;
  // The id of the document being checked, where the per-document evaluator is given it
  // (fallback::eval with an id): ids queries read it; without it they cannot be checked.
  std::optional<std::string_view> doc_id{};
};

// The outcome of a translation.
struct Result {
  enum class Kind : std::uint8_t { str, match_none, match_all, unsupported };
  Kind kind = Kind::match_all;
  std::string_view text{};  // str: the expression; unsupported: the reason

  static Result expr(std::string_view t) { return {Kind::str, t}; }
  static Result none() { return {Kind::match_none, {}}; }
  static Result all() { return {Kind::match_all, {}}; }
  static Result unsupported(std::string_view why) { return {Kind::unsupported, why}; }
  bool isStr() const { return kind == Kind::str; }
};

// The one entry point: the filter of `q`. Throws std::bad_alloc when the arena is exhausted;
// the request boundary answers it.
[[nodiscard]] Result toFilter(const Ctx& ctx, const dsl::Query& q);

// The first field whose path is `path`, provided it has a column (not source-only).
[[nodiscard]] const FieldDef* fieldOf(const FieldTable& table, std::string_view path);

// `v` as a literal of a column of type `t`; nothing when it cannot be one. A date is read as
// dateValue reads it.
// Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] std::optional<std::string_view> lit(const Ctx& ctx, OsType t, const json::Value& v,
                                                  datemath::Round round = datemath::Round::down,
                                                  const datefmt::Format* format = nullptr);

// The instant a query compares a date field with (a term value, a range bound): a number is
// epoch milliseconds (a float truncated), a text date math against `now_ms` with its roundings
// to the `round` end of their unit. With a `format` (a range's), texts are read in it, and so
// are numbers as their decimal text, as the peers read them ("epoch_second" takes seconds),
// a number no form of the format reads staying epoch milliseconds. Every road that compares
// dates (filters, the per-document check, the column cache) reads them here.
[[nodiscard]] std::optional<std::int64_t> dateValue(const json::Value& v, std::int64_t now_ms,
                                                    datemath::Round round,
                                                    const datefmt::Format* format = nullptr);

// `text` as a single-quoted literal, with a backslash before every quote and backslash.
[[nodiscard]] std::string_view strLit(std::pmr::memory_resource& arena, std::string_view text);

// `parts` with `sep` between them.
[[nodiscard]] std::string_view joinWith(std::pmr::memory_resource& arena,
                                        std::span<const std::string_view> parts,
                                        std::string_view sep);

// The translation of a term query (also a phrase on a non-text field).
[[nodiscard]] Result termFilter(const Ctx& ctx, std::string_view field, const json::Value& value);

// Prefix (`prefix` set: the value is a literal prefix) or glob (`*`, `?`) patterns. On a text
// field they test its ".keyword" sub-field (the whole value); a text field without a usable
// keyword sub-field is matched word by word per document instead (unsupported here).
[[nodiscard]] Result likeFilter(const Ctx& ctx, std::string_view field, std::string_view value,
                                bool prefix);

// Whether prefix, wildcard and regexp queries on the field `path` match its words, as a match
// query sees them (a text field without a keyword ".keyword" sub-field that has a column),
// rather than its whole value.
[[nodiscard]] bool likeMatchesWords(const FieldTable& table, std::string_view path);

// The first date in `q` that cannot be compared: a range bound, term, terms or match value on
// a date field (nested queries' fields taken below their path) given as a text that is no
// date, whose date math leaves the years datemath supports, or an epoch count past 64 bits.
// The answer is the refusal's reason naming the field and the value (in the arena); nothing
// when every date can be compared. Throws std::bad_alloc.
[[nodiscard]] std::optional<std::string_view> outOfRangeDate(const Ctx& ctx, const dsl::Query& q);

// The reason given for a field that is mapped but kept in the source only.
inline constexpr std::string_view kSourceOnly = "field is source-only";

}  // namespace kvl::search::filter
