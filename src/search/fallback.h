// search::fallback — the per-document evaluator: does one stored document match a query?
//
// Whatever the vector store cannot filter (analysed text, date ranges, geo, spans, fuzzy
// words, scripts, nested objects) is checked here against the document's JSON source: the
// planner leaves such clauses as a residual query and search execution (and the filter
// buckets of aggregations) call `eval` once per candidate document. `supports` tells
// beforehand whether a whole tree can be evaluated here.
//
// A field with a column is read as the store holds it: a value the encoder could not put in
// the column (a list in a single-valued field, an empty list, text in a number field) is read
// as missing, and list elements it dropped are skipped, so that a query checked here and the
// same query answered by the store select the same documents. Fields without a column
// (unmapped, source-only) are read from the source as they are.
//
// Malformed data is never an error: a value of the wrong type, an unparsable date or a value
// that is not a point simply does not match. The errors are `Unsupported`, for a query kind
// this evaluator does not serve, reported only when evaluation reaches it, so callers check
// `supports` first, and `Timeout`: the clock is read every few hundred clauses evaluated, so
// a tree of many clauses on a large document stops at the request's deadline.
//
// Thread-safety: pure functions; any number of threads may evaluate with the same tree.
// Ownership: nothing is allocated from the caller; span queries use a scratch arena of their
// own, released before returning.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "api/jsonutil.h"
#include "index/mapping.h"
#include "search/dsl.h"
#include "search/filter.h"

namespace kvl::search::fallback {

namespace json = api::jsonutil;

enum class Err : std::uint8_t {
  Unsupported,  // the tree holds a query kind that cannot be evaluated per document
  Timeout,      // ctx.deadline_ns passed during the evaluation
};

enum class LikeKind : std::uint8_t { prefix = 0, wildcard = 1, regex = 2 };

// Whether every leaf of `q` can be evaluated by `eval`. With `text_forms_pending`, query
// strings count as leaves it can evaluate: the caller resolves them into ordinary queries
// (planner::resolveTextForms) before anything evaluates the tree.
[[nodiscard]] bool supports(const dsl::Query& q, bool text_forms_pending = false) noexcept;

// Whether `doc` (the source's root object, as stored) matches `q`. Reads `ctx.table` and
// `ctx.now_ms`.
[[nodiscard]] std::expected<bool, Err> eval(const filter::Ctx& ctx, const json::Value& doc,
                                            const dsl::Query& q);
// As eval, for the document stored under `id`, which ids queries compare.
[[nodiscard]] std::expected<bool, Err> eval(const filter::Ctx& ctx, std::string_view id,
                                            const json::Value& doc, const dsl::Query& q);
// As eval, for one object of a nested list (inner hits), read as a nested query reads it: the
// object has no columns of its own, and its paths are read in it as they are.
[[nodiscard]] std::expected<bool, Err> evalNestedObject(const filter::Ctx& ctx,
                                                        const json::Value& object,
                                                        const dsl::Query& q);

// The term query's rule: analysed words on a mapped text field, else typed equality of any
// value of the field.
[[nodiscard]] bool evalTerm(const filter::Ctx& ctx, const json::Value& doc, std::string_view path,
                            const json::Value& wanted);

// Whether `v` (or any element of it, arrays flattened) equals `wanted` as a field of type `t`.
[[nodiscard]] bool anyElement(const json::Value& v, const json::Value& wanted,
                              index::mapping::OsType t, std::int64_t now_ms);

// Terms of the query text found among the terms of the field's values, both cut by the
// default text analysis (index::mapping::forEachToken of no field): all of them (and-operator)
// or one (or-operator). Reads the source as it is (no field table).
[[nodiscard]] bool evalMatch(const json::Value& doc, std::string_view path, std::string_view text,
                             dsl::Operator op);

// A prefix (literal), glob or regular-expression pattern (RE2 syntax, matched whole) against
// the field's string values, read from the source as they are (no field table, so whole values:
// `eval` matches the words of analysed text fields instead, see filter::likeMatchesWords).
[[nodiscard]] bool evalLike(const json::Value& doc, std::string_view path, std::string_view pattern,
                            LikeKind kind);

// Whether a regular expression (RE2 syntax) compiles, and whether it matches a whole text (an
// invalid one matches nothing). Compiled forms are kept per thread, so a pattern tested against
// many texts is compiled once.
[[nodiscard]] bool regexValid(std::string_view pattern);
[[nodiscard]] bool regexFullMatch(std::string_view pattern, std::string_view text);

// "*" any run of bytes, "?" one byte, every other byte itself; anchored at both ends.
[[nodiscard]] bool globMatch(std::string_view pattern, std::string_view text) noexcept;

// ASCII capitals to lower case, every other byte as it is.
[[nodiscard]] constexpr char foldAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace kvl::search::fallback
