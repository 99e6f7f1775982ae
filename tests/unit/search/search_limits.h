// The limits a search runs under in a server with its default settings, for the suites that
// run whole searches as a request would.
#pragma once

#include "search/executor.h"

namespace kvl::search::executor::testutil {

// The default limits; `trace`, when given, receives the search's trace.
inline SearchOpts serverLimits(Trace* trace = nullptr) {
  SearchOpts o;
  o.trace = trace;
  o.limits = Limits{};
  return o;
}

}  // namespace kvl::search::executor::testutil
