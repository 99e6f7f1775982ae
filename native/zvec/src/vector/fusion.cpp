/*
 * Combines several ranked hit lists (legs) into one list by one of three schemes: reciprocal-rank
 * fusion, weighted sums of min-max-normalised scores, and summed similarities gated by groups of
 * legs. Each scheme feeds a Fused accumulator, which keeps one score per document in order of
 * first appearance and returns the best topk. fuseSum orders legs with summedOrder and, when any
 * group is required, lets only the first group bring documents in. It holds all-of groups apart
 * until every leg of the group has held a document, and drops documents that missed a required
 * group.
 */
#include "vector/fusion.h"

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <string>

namespace zvec::vec {

namespace {

// Accumulates fused scores per number, remembering first appearance so
// equal scores keep a stable order.
struct Fused {
  // Maps a document to its slot in score and docs; the slot is also its rank of first appearance,
  // which breaks ties in top().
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
    // Only the first topk are ordered; equal scores by first appearance.
    const size_t n = std::min(topk, order.size());
    // Only the first n slots are sorted, e.g. topk 10 over 1000 documents orders ten; the
    // comparator puts higher scores first, then lower slots.
    std::partial_sort(
        order.begin(), order.begin() + static_cast<ptrdiff_t>(n), order.end(),
        [&](size_t a, size_t b) { return score[a] > score[b] || (score[a] == score[b] && a < b); });
    order.resize(n);
    std::vector<Hit> out;
    out.reserve(order.size());
    for (size_t i : order) out.push_back({docs[i], static_cast<float>(score[i])});
    return out;
  }
};

}  // namespace

std::vector<size_t> summedOrder(std::span<const uint16_t> groups) {
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Group 0 sorts after every numbered group, and stable_sort keeps legs of one group adjacent in
  // their given order: groups {0,2,1,2} give order {2,1,3,0}.
  auto rank = [&](size_t i) { return groups[i] == 0 ? UINT32_MAX : uint32_t{groups[i]}; };
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rank(a) < rank(b); });
  return order;
}

std::expected<std::vector<Hit>, Error> fuseSum(std::span<const Leg> legs,
                                               std::span<const double> weights,
                                               std::span<const uint16_t> groups, size_t topk) {
  if (groups.size() != legs.size() || (!weights.empty() && weights.size() != legs.size()))
    return std::unexpected(
        Error{Err::InvalidArgument, "summed fusion needs one group (and any weights) per leg: " +
                                        std::to_string(legs.size()) + " legs"});
  for (const Leg& leg : legs)
    if (!leg.higher_is_better)
      return std::unexpected(Error{Err::InvalidArgument, "summed fusion adds similarities only"});
  // A document enters with the first group, and each later group only keeps (and scores) the
  // documents that have met every one before.
  const std::vector<size_t> order = summedOrder(groups);
  const uint16_t first = groups[order.empty() ? 0 : order[0]];
  size_t required = 0;
  // Equal groups are adjacent in order, so each required group is counted once however many legs
  // it has.
  for (size_t i = 0; i < order.size(); ++i)
    if (requiredGroup(groups[order[i]]) && (i == 0 || groups[order[i]] != groups[order[i - 1]]))
      ++required;
  // The legs of each all-of group, and what its legs gave each document so far.
  boost::unordered_flat_map<uint16_t, uint32_t> all_of_legs;
  for (uint16_t g : groups)
    if ((g & kAllOfGroup) != 0) ++all_of_legs[g];
  struct Partial {
    uint32_t doc;
    uint16_t group;
    uint32_t legs = 0;
    double score = 0;
  };
  std::vector<Partial> partial;
  boost::unordered_flat_map<uint64_t, size_t> partial_at;

  Fused f;
  // Per fused document: the required groups it has met (one missed, it is dropped at the end),
  // and the last one counted.
  std::vector<uint32_t> met;
  std::vector<uint16_t> last;
  for (size_t i : order) {
    const uint16_t g = groups[i];
    const double w = weights.empty() ? 1.0 : weights[i];
    // A document absent from the first group cannot meet every required group, so only that
    // group's legs add new documents; later legs only add to documents already fused.
    const bool brings = required == 0 || g == first;
    if ((g & kAllOfGroup) != 0) {
      // Counted once every leg of the group has held the document.
      for (const Hit& h : legs[i].hits) {
        // The group fills the high 32 bits and the document the low 32, so a document gets one
        // partial per all-of group.
        auto [at, fresh] = partial_at.try_emplace(uint64_t{g} << 32 | h.doc, partial.size());
        if (fresh) partial.push_back({.doc = h.doc, .group = g});
        Partial& p = partial[at->second];
        ++p.legs;
        p.score += w * static_cast<double>(h.score);
      }
      continue;
    }
    for (const Hit& h : legs[i].hits) {
      auto at = f.pos.find(h.doc);
      if (at == f.pos.end()) {
        if (!brings) continue;
        f.add(h.doc, 0.0);
        met.push_back(0);
        last.push_back(0);
        at = f.pos.find(h.doc);
      }
      const size_t p = at->second;
      // Because a group's legs are adjacent, last[p] stops a document found by two legs of one
      // group from counting that group twice.
      if (requiredGroup(g) && last[p] != g) {
        last[p] = g;
        ++met[p];
      }
      f.score[p] += w * static_cast<double>(h.score);
    }
  }
  for (const Partial& p : partial) {
    // A partial counts only when every leg of its group held the document, e.g. p.legs must be 3
    // for a group of three legs.
    if (p.legs != all_of_legs[p.group]) continue;
    auto at = f.pos.find(p.doc);
    if (at == f.pos.end()) {
      // With required groups, an all-of group adds to documents already fused but never brings one
      // in.
      if (required != 0) continue;
      f.add(p.doc, 0.0);
      met.push_back(0);
      last.push_back(0);
      at = f.pos.find(p.doc);
    }
    f.score[at->second] += p.score;
  }
  Fused out;
  for (size_t p = 0; p < f.docs.size(); ++p)
    if (met[p] == required) out.add(f.docs[p], f.score[p]);
  return out.top(topk);
}

std::vector<Hit> fuseRrf(std::span<const Leg> legs, int k_rrf, size_t topk) {
  double k = k_rrf > 0 ? k_rrf : 60;
  Fused f;
  for (const Leg& leg : legs) {
    // Each hit adds 1/(k + rank) with rank from 1: at the default k of 60 first place gives 1/61
    // and second 1/62, and a document in several legs sums its shares.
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
    // Skipped because an empty leg has no minimum or maximum and adds no documents.
    if (leg.hits.empty()) continue;
    auto [lo, hi] =
        std::minmax_element(leg.hits.begin(), leg.hits.end(),
                            [](const Hit& a, const Hit& b) { return a.score < b.score; });
    double mn = lo->score, mx = hi->score, range = mx - mn;
    for (const Hit& h : leg.hits) {
      double norm = 1.0;
      // Scales each leg to 0..1 with its best hit at 1: scores 0.2, 0.5, 0.8 with higher better
      // give 0, 0.5, 1, and lower-is-better legs use mx - score. When every hit has the same score
      // the range is 0 and each gets 1.0.
      if (range > 0) norm = leg.higher_is_better ? (h.score - mn) / range : (mx - h.score) / range;
      f.add(h.doc, weights[i] * norm);
    }
  }
  return f.top(topk);
}

}  // namespace zvec::vec
