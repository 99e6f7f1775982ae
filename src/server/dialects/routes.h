// server::dialects — a dialect's route table: rows of {methods, path pattern, handler, read or
// write, whose index a scoped key is judged on}, matched with the main port's routes::matchRoute
// (patterns, captures and precedence as in server/routes/table.h), so that a dialect reads its
// paths the same way the main port does and judges a scoped key on the segments its routes run
// on.
//
// Thread-safety: tables are constant rows; matching keeps no state.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "server/routes/table.h"

namespace kvl::server::dialects {

// The index a scoped (not admin) key is judged on before a row runs.
enum class KeyScope : uint8_t {
  none,     // none: the route names no index, or filters what it shows by the key itself
  capture,  // the index named by the row's first captured segment, as the dialect reads it
            // (as sent, or the collection an id stands for)
};

template <class Call>
struct RouteRow {
  routes::Methods methods = 0;
  std::string_view pattern;
  void (*run)(const Call&) = nullptr;
  routes::Access access = routes::Access::read;
  KeyScope key = KeyScope::capture;
};

// The row of a request in `table`, or nullptr (no pattern, or no row for the method). `Split`
// is routes::PathSplit, or a routes::LongSplit for paths longer than four segments.
template <class Call, class Split>
[[nodiscard]] const RouteRow<Call>* matchRow(std::span<const RouteRow<Call>> table,
                                             std::string_view method, const Split& s,
                                             routes::Captures& caps) {
  return routes::matchRoute(table, method, s, caps);
}

}  // namespace kvl::server::dialects
