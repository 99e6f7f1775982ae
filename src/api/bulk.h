// api::bulk — the line model of bulk request bodies: newline-delimited action lines, each of
// index, create and update followed by its source line.
//
// Thread-safety: pure functions. Ownership: every text of a parsed operation is a slice of the
// body passed in (which must outlive the result); messages live in the arena.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvl::api::bulk {

enum class Action : uint8_t { index = 0, create = 1, update = 2, delete_ = 3 };

[[nodiscard]] std::string_view actionName(Action a);

// Version parameters of one write as the client gave them (action line or query string).
struct VersionParams {
  std::optional<int64_t> if_seq_no{};
  std::optional<int64_t> if_primary_term{};
  std::optional<int64_t> version{};
  std::optional<std::string_view> version_type{};
};

// What a write's version parameters ask for.
struct Conditions {
  // Compare-and-write against the document's sequence number and primary term.
  std::optional<int64_t> if_seq_no{};
  std::optional<int64_t> if_primary_term{};
  // A version the client keeps: the write must carry a higher one (or an equal one, with
  // external_gte) and the document takes it.
  std::optional<int64_t> external{};
  bool external_gte = false;
};

// The conditions of `p` for an action, or the reason they are refused (a 400 for the client).
[[nodiscard]] std::expected<Conditions, std::string> conditionsOf(Action a, const VersionParams& p);

// A flag's value as clients write it, "true" or "false"; otherwise why it is none (a 400).
[[nodiscard]] std::expected<bool, std::string> flagValue(std::string_view text);

// A flag an action line may set or leave to the request.
enum class Flag : uint8_t { unset, off, on };
[[nodiscard]] inline bool flagOr(Flag f, bool fallback) {
  return f == Flag::unset ? fallback : f == Flag::on;
}

struct Op {
  std::string_view index{};
  std::optional<std::string_view> id{};
  std::string_view payload{};  // the trimmed source line; empty for delete
  Action action = Action::index;
  Conditions cond{};
  // Why the action line's metadata cannot be used (a number that is not an integer, an
  // unsupported version type, ...): the operation answers 400 with it and is not run.
  std::optional<std::string_view> bad{};
  // "require_alias" of the action line: unset when the line does not say (the request's flag
  // then decides).
  Flag require_alias = Flag::unset;
};

// Either the operations in body order, or the message of the first malformed line.
struct ParseResult {
  std::pmr::vector<Op> ops;  // in the arena given to parse
  std::optional<std::string_view> bad;
};

struct Scanned {
  std::optional<std::string_view> index{};
  std::optional<std::string_view> id{};
  Action action = Action::index;
};

// The fast path for the common action line {"index":{"_index":"x","_id":"1"}}: only the keys
// "_index" and "_id" with string values, no escapes, no control bytes and valid UTF-8. Nothing
// when the line needs the full JSON parse.
[[nodiscard]] std::optional<Scanned> scanSimpleAction(std::string_view line);

// Cuts the body into operations. Lines are numbered from 1, empty ones counted. The list of
// operations is allocated in `arena` (std::bad_alloc when it cannot hold it).
[[nodiscard]] ParseResult parse(std::pmr::memory_resource& arena, std::string_view body,
                                std::optional<std::string_view> default_index);

}  // namespace kvl::api::bulk
