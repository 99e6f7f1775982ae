// Fusion of the ranked legs of a multi-query into one ranking.
//
// Thread-safety: pure functions. Ownership: results by value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vector/types.h"

namespace zvec::vec {

// One leg: its hits best first, and whether larger raw scores are better
// (BM25, dot products) or smaller ones (l2 and cosine distances).
struct Leg {
  std::span<const Hit> hits;
  bool higher_is_better = true;
};

// Reciprocal-rank fusion: score(doc) = sum over legs of 1 / (k_rrf + rank),
// rank 1-based within the leg; k_rrf <= 0 means 60. Ties keep the order of
// first appearance (leg order, then rank). At most topk hits.
[[nodiscard]] std::vector<Hit> fuseRrf(std::span<const Leg> legs, int k_rrf, size_t topk);

// Weighted fusion: each leg's scores are min-max normalised to [0, 1] with 1
// for the leg's best (a leg whose scores are all equal gives 1 to each of its
// hits); score(doc) = sum of weight[i] * normalised score in leg i, a leg
// missing the doc adds nothing. Needs one weight per leg (InvalidArgument
// otherwise). Ties keep the order of first appearance. At most topk hits.
[[nodiscard]] std::expected<std::vector<Hit>, Error> fuseWeighted(std::span<const Leg> legs,
                                                                  std::span<const double> weights,
                                                                  size_t topk);

// A summed fusion's group with this bit set is optional and all-of: its legs' scores count for
// a document only when every leg of the group holds it. Other nonzero groups are required.
inline constexpr uint16_t kAllOfGroup = 0x8000;
[[nodiscard]] constexpr bool requiredGroup(uint16_t g) noexcept {
  return g != 0 && (g & kAllOfGroup) == 0;
}

// The legs of a summed fusion in the order it takes them: the required groups in ascending
// order, each group's legs as given, then the optional legs (all-of groups, then group 0).
[[nodiscard]] std::vector<size_t> summedOrder(std::span<const uint16_t> groups);

// Summed fusion, for legs whose larger scores are better and which hold every document they
// match: score(doc) = sum of weight[i] * raw score in leg i over the legs that hold it (no
// weights: 1 each). groups[i] is 0 for a leg that only adds to the score, an all-of group
// (kAllOfGroup) whose legs add only together, else the required group it belongs to: a
// document is kept only when some leg of every required group holds it (any leg, or every
// leg of an all-of group, when none is required). Needs one group per leg, and one weight per leg
// when any is given; a leg of distances is refused (InvalidArgument). Ties keep the order of first
// appearance (groups in ascending order, optional legs last). At most topk hits.
[[nodiscard]] std::expected<std::vector<Hit>, Error> fuseSum(std::span<const Leg> legs,
                                                             std::span<const double> weights,
                                                             std::span<const uint16_t> groups,
                                                             size_t topk);

}  // namespace zvec::vec
