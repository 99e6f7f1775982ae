// Fusion of the ranked legs of a multi-query into one ranking.
//
// Thread-safety: pure functions. Ownership: results by value.
#pragma once

#include <cstddef>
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

}  // namespace zvec::vec
