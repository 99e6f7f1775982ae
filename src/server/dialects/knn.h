// What the dialects share of their nearest-neighbour searches (search::executor::knnSearch, run
// under search::executor::limitedOpts of the main port's limits and time-out): the status and
// message of a search that failed, which each dialect words in its own error shape.
//
// Thread-safety: pure functions. Ownership: messages live in the arena passed in, or are static.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "search/executor.h"

namespace kvl::server::dialects {

struct SearchFailure {
  uint16_t status = 500;
  std::string_view message;
};
// A failed k-NN search as the dialects answer it: 504 with the main port's time-out reason, 500
// with the store's text (paths and values taken out). Lack of memory throws std::bad_alloc, which
// every dialect router answers as its out-of-memory error.
[[nodiscard]] SearchFailure searchFailure(std::pmr::memory_resource& arena,
                                          const search::executor::Error& e);

}  // namespace kvl::server::dialects
