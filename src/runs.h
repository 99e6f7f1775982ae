// runs: cutting a sequence into runs whose keys do not repeat, for writers that hand a whole
// run to the store in one call (the store writes one call's documents as one set, so a key
// that came twice would lose the order of its two versions).
//
// Thread-safety: pure functions. Ownership: the keys are borrowed from the caller's elements
// for the duration of the call.
#pragma once

#include <boost/unordered/unordered_flat_set.hpp>

#include <cstddef>
#include <string_view>

namespace kvl {

// The end of the run that starts at element `first`: the run takes the elements after it, up
// to (not including) `end`, while `joins(k)` holds and `key(k)` differs from every key already
// in the run; the first element is always in it. Requires: first < end. Linear in the run's
// length (the keys seen go into a hash set), so a run of a million elements costs a million
// steps rather than half a million squared comparisons.
template <typename Joins, typename Key>
[[nodiscard]] size_t distinctRunEnd(size_t first, size_t end, Joins&& joins, Key&& key) {
  boost::unordered_flat_set<std::string_view> seen{std::string_view(key(first))};
  size_t k = first + 1;
  while (k < end && joins(k) && seen.insert(std::string_view(key(k))).second) ++k;
  return k;
}

}  // namespace kvl
