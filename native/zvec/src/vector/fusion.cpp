#include "vector/fusion.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>

namespace zvec::vec {

namespace {

// Accumulates fused scores per number, remembering first appearance so
// equal scores keep a stable order.
struct Fused {
  boost::unordered_flat_map<uint32_t, size_t> pos;
  std::vector<double> score;
  std::vector<uint32_t> docs;

  void add(uint32_t doc, double s) {
    auto [it, fresh] = pos.try_emplace(doc, docs.size());
    if (fresh) {
      docs.push_back(doc);
      score.push_back(0.0);
    }
    score[it->second] += s;
  }
  std::vector<Hit> top(size_t topk) const {
    std::vector<size_t> order(docs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return score[a] > score[b]; });
    order.resize(std::min(topk, order.size()));
    std::vector<Hit> out;
    out.reserve(order.size());
    for (size_t i : order) out.push_back({docs[i], static_cast<float>(score[i])});
    return out;
  }
};

}  // namespace

std::vector<Hit> fuseRrf(std::span<const Leg> legs, int k_rrf, size_t topk) {
  double k = k_rrf > 0 ? k_rrf : 60;
  Fused f;
  for (const Leg& leg : legs) {
    for (size_t r = 0; r < leg.hits.size(); ++r) f.add(leg.hits[r].doc, 1.0 / (k + double(r + 1)));
  }
  return f.top(topk);
}

std::expected<std::vector<Hit>, Error> fuseWeighted(std::span<const Leg> legs,
                                                    std::span<const double> weights, size_t topk) {
  if (weights.size() != legs.size()) {
    return std::unexpected(
        Error{Err::InvalidArgument,
              "weighted fusion needs one weight per leg: " + std::to_string(legs.size()) +
                  " legs, " + std::to_string(weights.size()) + " weights"});
  }
  Fused f;
  for (size_t i = 0; i < legs.size(); ++i) {
    const Leg& leg = legs[i];
    if (leg.hits.empty()) continue;
    auto [lo, hi] =
        std::minmax_element(leg.hits.begin(), leg.hits.end(),
                            [](const Hit& a, const Hit& b) { return a.score < b.score; });
    double mn = lo->score, mx = hi->score, range = mx - mn;
    for (const Hit& h : leg.hits) {
      double norm = 1.0;
      if (range > 0) norm = leg.higher_is_better ? (h.score - mn) / range : (mx - h.score) / range;
      f.add(h.doc, weights[i] * norm);
    }
  }
  return f.top(topk);
}

}  // namespace zvec::vec
