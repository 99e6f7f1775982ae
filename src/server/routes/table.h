// Route tables: each route is one row {methods, path pattern, handler, read/write, scoped-key
// rule}, and one matcher finds the row of a request. The main port's table lives in
// dispatch.cpp; the dialect routers can build tables of their own rows (any handler type) and
// match them with the same `matchRoute`.
//
// A pattern is up to four segments joined by "/" ("" is the root); a dialect's split may hold
// more. Each segment is one of:
//   literal     ("_doc") matches exactly that text;
//   "{index}"   an index name: any segment that does not start with "_";
//   "{target}"  an index name or "_all";
//   "{id}"      any segment;
//   "*"         any segment, not captured (the handler reads the raw segment if it wants it);
//   "word*"     any segment that begins with "word", not captured;
//   "\\text"    exactly "text", read as a literal: "\\*" is the segment "*" itself;
//   "**"        as the last segment: whatever follows, none or more segments, also more than
//               the split holds (a path cut short by a LongSplit), not captured.
// The "{...}" segments are captured, in order, as raw (still percent-encoded) text.
//
// Matching: the first row whose pattern matches the path fixes the pattern; the route is the
// first row with that same pattern whose methods include the request's. A path whose pattern
// has no row for the method has no route, like a path that matches no pattern, so a literal
// row ("health") shadows a slot row ("{index}") for every method.
//
// Thread-safety: tables are immutable (constant rows); matching keeps no state.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "server/routes.h"

namespace kvl::server::routes {

// A set of methods as bits; `kAnyMethod` also takes methods outside the list.
enum Method : uint16_t {
  kGet = 1u << 0,
  kHead = 1u << 1,
  kPost = 1u << 2,
  kPut = 1u << 3,
  kDelete = 1u << 4,
  kOtherMethod = 1u << 5,
  kAnyMethod = 0x3f,
};
using Methods = uint16_t;

// The bit of one method text; kOtherMethod for any other text.
[[nodiscard]] constexpr Methods methodBit(std::string_view m) {
  if (m == "GET") return kGet;
  if (m == "HEAD") return kHead;
  if (m == "POST") return kPost;
  if (m == "PUT") return kPut;
  if (m == "DELETE") return kDelete;
  return kOtherMethod;
}

// Whether the request changes data, as far as the rights of a scoped key go.
enum class Access : uint8_t { read, write };

// What a scoped (not admin) key needs before the route runs.
enum class KeyRule : uint8_t {
  none,        // nothing to check (the root)
  path_names,  // the first segment names the indexes: the key needs read or write on them
  path_names_and_target,  // as path_names; a write also needs the index or alias in the third
                          // segment (clone target, alias being pointed elsewhere)
  body_names,             // the handler checks every index named in the body
  admin_only,             // refused to scoped keys
  admin_writes,           // reads pass; writes are refused to scoped keys
};

// The key rule of a path that no row of the main table matches, decided from its segments the
// same way the rows were assigned.
[[nodiscard]] KeyRule keyRuleFor(const PathSplit& s);

// The last pattern segment that takes the rest of the path.
inline constexpr std::string_view kRestOfPath = "**";

// Whether a pattern segment matches a path segment, and whether it is captured.
[[nodiscard]] bool segmentMatches(std::string_view pattern, std::string_view seg);
[[nodiscard]] constexpr bool segmentCaptures(std::string_view pattern) {
  return !pattern.empty() && pattern.front() == '{';
}

struct Captures {
  std::array<std::string_view, 4> raw{};
  size_t count = 0;
};

// Whether `pattern` matches the segments `seg` of a path of `count` pieces (more pieces than
// `seg` holds match only a pattern ending in "**"); the captured segments go to `caps`.
[[nodiscard]] bool patternMatchesIn(std::string_view pattern,
                                    std::span<const std::string_view> seg, size_t count,
                                    Captures& caps);
[[nodiscard]] inline bool patternMatches(std::string_view pattern, const PathSplit& s,
                                         Captures& caps) {
  return patternMatchesIn(pattern, s.seg, s.count, caps);
}

// A path split like splitPath into up to N segments; `count` is N + 1 for more pieces. For
// dialects whose paths run longer than the main port's.
template <size_t N>
struct LongSplit {
  std::array<std::string_view, N> seg{};
  size_t count = 0;
};
template <size_t N>
[[nodiscard]] LongSplit<N> splitLong(std::string_view path) {
  LongSplit<N> s;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    const size_t end = std::min(path.find('/', i), path.size());
    if (s.count == N) {
      s.count = N + 1;
      break;
    }
    s.seg[s.count++] = path.substr(i, end - i);
    i = end;
  }
  return s;
}

// The row of a request in `table` (see Matching above), or nullptr. `Row` has `methods` and
// `pattern` members; `Split` is a PathSplit or a LongSplit.
template <class Row, class Split>
[[nodiscard]] const Row* matchRoute(std::span<const Row> table, std::string_view method,
                                    const Split& s, Captures& caps) {
  const Methods bit = methodBit(method);
  for (const Row& first : table) {
    if (!patternMatchesIn(first.pattern, s.seg, s.count, caps)) continue;
    for (const Row& r : table)
      if (r.pattern == first.pattern && (r.methods & bit) != 0) return &r;
    return nullptr;
  }
  return nullptr;
}

// ---- the main port's table --------------------------------------------------------------------

// What a handler of the main table gets: the request and its captured segments, decoded.
struct RouteCall {
  Ctx& ctx;
  std::pmr::memory_resource& arena;
  const http::Request& req;
  http::Responder rsp;
  const PathSplit& path;
  std::span<const std::string_view> params;  // the "{...}" segments, percent-decoded
};

struct Route {
  Methods methods = 0;
  std::string_view pattern;
  void (*handler)(const RouteCall&) = nullptr;
  Access access = Access::read;
  KeyRule key = KeyRule::path_names;
};

// The rows of the main port, in matching order.
[[nodiscard]] std::span<const Route> mainRoutes();

}  // namespace kvl::server::routes
