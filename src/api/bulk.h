// api::bulk — the line model of bulk request bodies: newline-delimited action lines, each of
// index, create and update followed by its source line.
//
// Thread-safety: pure functions. Ownership: every text of a parsed operation is a slice of the
// body passed in (which must outlive the result); messages live in the arena.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace kvl::api::bulk {

enum class Action : uint8_t { index = 0, create = 1, update = 2, delete_ = 3 };

[[nodiscard]] std::string_view actionName(Action a);

struct Op {
  std::string_view index;
  std::optional<std::string_view> id;
  std::string_view payload;  // the trimmed source line; empty for delete
  Action action = Action::index;
};

// Either the operations in body order, or the message of the first malformed line.
struct ParseResult {
  std::vector<Op> ops;
  std::optional<std::string_view> bad;
};

struct Scanned {
  std::optional<std::string_view> index;
  std::optional<std::string_view> id;
  Action action = Action::index;
};

// The fast path for the common action line {"index":{"_index":"x","_id":"1"}}: only string
// values and no escapes. Nothing when the line needs the full JSON parse.
[[nodiscard]] std::optional<Scanned> scanSimpleAction(std::string_view line);

// Cuts the body into operations. Lines are numbered from 1, empty ones counted.
[[nodiscard]] ParseResult parse(std::pmr::memory_resource& arena, std::string_view body,
                                std::optional<std::string_view> default_index);

}  // namespace kvl::api::bulk
