// The limits a search runs under in a server with its default settings, for the suites that
// run whole searches as a request would.
#pragma once

#include "search/executor.h"

namespace kvl::search::executor::testutil {

// Default scan, top-k and bucket limits; `trace`, when given, receives the search's trace.
inline SearchOpts serverLimits(Trace* trace = nullptr) {
  SearchOpts o;
  o.trace = trace;
  o.scan_max_docs = 1000000;
  o.topk_cap = 100000;
  o.max_buckets = 65535;
  return o;
}

}  // namespace kvl::search::executor::testutil
