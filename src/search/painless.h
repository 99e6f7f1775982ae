// search::painless — the small script subset the server evaluates itself.
//
// Two forms are compiled into immutable trees and evaluated against a document's JSON
// source:
//   - boolean scripts (script queries): comparisons of doc['f'].value, params.x and
//     literals, combined with &&, || and ! and parentheses;
//   - numeric scripts (metric aggregations): one operand, or `condition ? operand : operand`.
// Anything outside that subset fails to compile and the caller treats the script as
// unsupported. Parameters are bound at compile time, so a compiled tree needs nothing but
// the document. Compiling never says why it failed.
//
// Thread-safety: compiled trees are immutable; evaluate them from any number of threads.
// Ownership: trees, tokens and texts live in the caller's arena; strings and field paths
// refer to the bytes of the source (and of the params tree), which must outlive the tree.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/jsonutil.h"

namespace kvl::search::painless {

enum class Err : std::uint8_t {
  Unsupported,  // outside the subset
};

// A reference to a document field: doc['path'].value, with .getMillis() setting `millis`.
struct Field {
  std::string_view path;
  bool millis = false;
};

// num, str or field, in that tag order.
using Operand = std::variant<double, std::string_view, Field>;

enum class Op : std::uint8_t { lt = 0, le = 1, gt = 2, ge = 3, eq = 4, ne = 5 };

struct Node {
  struct Land {
    const Node* l;
    const Node* r;
  };
  struct Lor {
    const Node* l;
    const Node* r;
  };
  struct Lnot {
    const Node* n;
  };
  struct Cmp {
    Operand l;
    Operand r;
    Op op;
  };
  std::variant<Land, Lor, Lnot, Cmp> v;
};

struct NumNode {
  struct Ternary {
    const Node* cond;
    Operand t;
    Operand f;
  };
  std::variant<Ternary, Operand> v;  // ternary, or val
};

// The value of an operand for one document: num, str or missing.
struct Missing {};
using Val = std::variant<double, std::string_view, Missing>;

// Trees taller than this do not compile: evaluation recurses once per level, and a script
// is never legitimately this deep.
inline constexpr int kMaxHeight = 512;

// A boolean script, or nullptr when the source is empty or outside the subset. `params` is
// the script's "params" value (anything not an object binds no parameter).
[[nodiscard]] const Node* compile(std::pmr::memory_resource& arena, std::string_view source,
                                  const api::jsonutil::Value& params) noexcept;

// A numeric script, or nullptr.
[[nodiscard]] const NumNode* compileNumeric(std::pmr::memory_resource& arena,
                                            std::string_view source,
                                            const api::jsonutil::Value& params) noexcept;

// Whether `doc` (a source root) satisfies the script. A comparison with a missing or
// ill-typed value is false.
[[nodiscard]] bool eval(const Node& node, const api::jsonutil::Value& doc) noexcept;

// The number the script gives for `doc`; nothing when the chosen operand is not a number.
[[nodiscard]] std::optional<double> evalNumeric(const NumNode& node,
                                                const api::jsonutil::Value& doc) noexcept;

[[nodiscard]] Val resolve(const Operand& operand, const api::jsonutil::Value& doc) noexcept;
[[nodiscard]] std::optional<double> operandNum(const Operand& operand,
                                               const api::jsonutil::Value& doc) noexcept;

// Field paths a script reads, appended depth first, left before right (duplicates kept).
// Throws std::bad_alloc when the list's allocator runs out.
void boolFields(const Node& node, std::pmr::vector<std::string_view>& out);
void numericFields(const NumNode& node, std::pmr::vector<std::string_view>& out);
void operandField(const Operand& operand, std::pmr::vector<std::string_view>& out);

// A canonical rendering, fully parenthesised: (doc[a] > 1 && !(doc[b] == "x")), with
// doc[f].millis for date reads. For tests and traces.
[[nodiscard]] std::string dump(const Node& node);
[[nodiscard]] std::string dump(const NumNode& node);

}  // namespace kvl::search::painless
