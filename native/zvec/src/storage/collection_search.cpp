// Ranked queries of a collection: full text, dense and sparse vectors, and
// multi-queries that fuse several of them.
#include <mutex>
#include <optional>

#include "storage/collection.h"
#include "storage/index_kinds.h"
#include "vector/fusion.h"

namespace zvec::storage {

namespace {
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

bool isText(const SearchLeg& leg) {
  return leg.match_string || leg.query_string;
}
}  // namespace

Result<int> Collection::legColumnLocked(const SearchLeg& leg) const {
  if (!leg.column.empty()) {
    int c = schema_.find(leg.column);
    if (c < 0) return fail(ZVEC_INVALID_ARGUMENT, "unknown column " + leg.column);
    return c;
  }
  // Without a column name the query's own shape picks the column: the first
  // full-text column for text, the first sparse or dense column for vectors.
  for (size_t i = 0; i < schema_.columns().size(); ++i) {
    const auto* idx = indexes_[i].get();
    if (isText(leg)               ? dynamic_cast<const FtsColumnIndex*>(idx) != nullptr
        : !leg.sparse_ids.empty() ? dynamic_cast<const SparseColumnIndex*>(idx) != nullptr
                                  : schema_.columns()[i].type == ZVEC_DATA_TYPE_VECTOR_FP32)
      return static_cast<int>(i);
  }
  return fail(ZVEC_INVALID_ARGUMENT, isText(leg)               ? "no column has a full-text index"
                                     : !leg.sparse_ids.empty() ? "no sparse vector column"
                                                               : "no vector column");
}

Result<Collection::LegHits> Collection::runLegLocked(const SearchLeg& leg,
                                                     const roaring::Roaring& allowed, size_t k,
                                                     bool every_match) const {
  auto c = legColumnLocked(leg);
  if (!c) return std::unexpected(c.error());
  const ColumnDef& col = schema_.columns()[*c];
  const ColumnIndex* idx = indexes_[*c].get();
  LegHits out;
  if (k == 0) return out;

  if (col.type == ZVEC_DATA_TYPE_STRING) {
    const auto* fidx = dynamic_cast<const FtsColumnIndex*>(idx);
    if (!fidx) return fail(ZVEC_INVALID_ARGUMENT, "column " + col.name + " has no full-text index");
    if (!isText(leg))
      return fail(ZVEC_INVALID_ARGUMENT, "a query on column " + col.name + " needs a text");
    std::vector<fts::Hit> hits;
    auto op = leg.and_op ? fts::Operator::and_op : fts::Operator::or_op;
    const size_t want = every_match ? fts::FullTextIndex::kEveryMatch : k;
    // The query-string language is the richer one; a match string is used
    // when it is the only text given.
    if (leg.query_string) {
      auto r = fidx->index().searchQueryString(*leg.query_string, allowed, want,
                                               fts::QueryStringOptions{.default_operator = op});
      if (!r) return std::unexpected(ftsErr(r.error()));
      hits = std::move(*r);
    } else {
      hits = fidx->index().searchMatch(*leg.match_string, op, allowed, want);
    }
    out.hits.reserve(hits.size());
    for (auto& h : hits) out.hits.push_back({h.doc, h.score});
    return out;
  }

  if (col.type == ZVEC_DATA_TYPE_VECTOR_FP32) {
    const auto* didx = dynamic_cast<const DenseColumnIndex*>(idx);
    if (!didx) return fail(ZVEC_INVALID_ARGUMENT, "column " + col.name + " has no vector index");
    if (leg.vector.size() != col.dimension)
      return fail(ZVEC_INVALID_ARGUMENT, "query vector has " + std::to_string(leg.vector.size()) +
                                             " values, column " + col.name + " holds " +
                                             std::to_string(col.dimension));
    // Callers cap ef while top-k may be larger: the index searches with a
    // beam of max(ef, k).
    auto r = didx->index().search(
        leg.vector,
        vec::SearchOptions{
            .k = k, .ef = leg.ef < 1 ? 0 : leg.ef, .linear = leg.linear, .allowed = &allowed});
    if (!r) return std::unexpected(vecErr(r.error()));
    out.hits = std::move(*r);
    out.higher_is_better = didx->higherIsBetter();
    return out;
  }

  if (col.type == ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32) {
    const auto* sidx = dynamic_cast<const SparseColumnIndex*>(idx);
    if (!sidx) return fail(ZVEC_INTERNAL, "sparse column " + col.name + " has no index");
    if (leg.sparse_ids.size() != leg.sparse_weights.size())
      return fail(ZVEC_INVALID_ARGUMENT, "sparse query ids and weights differ in length");
    auto r = sidx->index().search(leg.sparse_ids, leg.sparse_weights, k, &allowed);
    if (!r) return std::unexpected(vecErr(r.error()));
    out.hits = std::move(*r);
    return out;
  }
  return fail(ZVEC_INVALID_ARGUMENT, "column " + col.name + " cannot be searched by rank");
}

Result<std::vector<DocPtr>> Collection::handOutLocked(const std::vector<vec::Hit>& hits,
                                                      const OutputSpec& out) const {
  auto cols = resolveOutputLocked(out);
  if (!cols) return std::unexpected(cols.error());
  std::vector<DocPtr> docs;
  docs.reserve(hits.size());
  // The hits' ids lie scattered over memory: request them all before the
  // first copy.
  for (auto& h : hits) {
    if (h.doc < pks_.size()) __builtin_prefetch(&pks_[h.doc]);
  }
  for (auto& h : hits) {
    auto d = materializeColsLocked(h.doc, *cols);
    d->score = h.score;
    docs.push_back(std::move(d));
  }
  return docs;
}

Result<const roaring::Roaring*> Collection::allowedLocked(
    std::string_view filter, std::shared_ptr<const roaring::Roaring>& holder) const {
  if (blank(filter)) return &live_;
  auto m = evalFilterLocked(filter);
  if (!m) return std::unexpected(m.error());
  holder = std::move(*m);
  return holder.get();
}

Result<std::vector<DocPtr>> Collection::search(const SearchLeg& leg, std::string_view filter,
                                               size_t topk, const OutputSpec& out) {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  std::shared_ptr<const roaring::Roaring> matched;
  auto allowed = allowedLocked(filter, matched);
  if (!allowed) return std::unexpected(allowed.error());
  auto hits = runLegLocked(leg, **allowed, topk);
  if (!hits) return std::unexpected(hits.error());
  return handOutLocked(hits->hits, out);
}

Result<Collection::PackedKeys> Collection::filterKeys(std::string_view filter, size_t topk) {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  std::shared_ptr<const roaring::Roaring> matched;
  auto allowed = allowedLocked(filter, matched);
  if (!allowed) return std::unexpected(allowed.error());
  const size_t n = std::min<uint64_t>(topk, (*allowed)->cardinality());
  std::vector<uint32_t> nums(n);
  // Read from the front up to n, not through rangeUint32Array: the installed release of it
  // converts every container it touches whole (a term's dense containers hold 65,536 rows).
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&(*allowed)->roaring, &it);
  nums.resize(roaring_read_uint32_iterator(&it, nums.data(), static_cast<uint32_t>(n)));
  return packKeysLocked(nums);
}

Collection::PackedKeys Collection::packKeysLocked(std::span<const uint32_t> nums) const {
  // The rows of a range lie scattered over the whole id array, so nearly every id is a miss
  // to memory: left to the loop, the misses come one after another (each append waits for
  // its id's length). Each id object is requested a few rows ahead, and the text of an id too
  // long to sit inside its object (held elsewhere on the heap) half as far ahead, once its
  // object has arrived: the misses overlap.
  constexpr size_t kAhead = 16;
  PackedKeys keys;
  keys.ends.reserve(nums.size());
  keys.bytes.reserve(nums.size() * 8);
  const size_t n = nums.size();
  for (size_t i = 0; i < std::min(n, kAhead); ++i) __builtin_prefetch(&pks_[nums[i]]);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&pks_[nums[i + kAhead]]);
    if (i + kAhead / 2 < n) __builtin_prefetch(pks_[nums[i + kAhead / 2]].data());
    keys.bytes.append(pks_[nums[i]]);
    keys.ends.push_back(keys.bytes.size());
  }
  return keys;
}

Result<uint64_t> Collection::count(const SearchLeg& leg, std::string_view filter, uint64_t limit) {
  if (!leg.vector.empty() || !leg.sparse_ids.empty())
    return fail(ZVEC_INVALID_ARGUMENT, "only filters and full text can be counted");
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  if (!isText(leg)) {
    // As filterQuery reads it.
    auto m = evalFilterLocked(filter);
    if (!m) return std::unexpected(m.error());
    return std::min<uint64_t>((*m)->cardinality(), limit);
  }
  std::shared_ptr<const roaring::Roaring> matched;
  auto allowed_or = allowedLocked(filter, matched);
  if (!allowed_or) return std::unexpected(allowed_or.error());
  const roaring::Roaring& allowed = **allowed_or;
  auto c = legColumnLocked(leg);
  if (!c) return std::unexpected(c.error());
  const ColumnDef& col = schema_.columns()[*c];
  const auto* fidx = col.type == ZVEC_DATA_TYPE_STRING
                         ? dynamic_cast<const FtsColumnIndex*>(indexes_[*c].get())
                         : nullptr;
  if (!fidx || limit == 0) {
    // Whatever the ranked search makes of it (its own failure, or nothing).
    auto hits = runLegLocked(leg, allowed, limit);
    if (!hits) return std::unexpected(hits.error());
    return hits->hits.size();
  }
  auto op = leg.and_op ? fts::Operator::and_op : fts::Operator::or_op;
  if (leg.query_string) {
    auto r = fidx->index().countQueryString(*leg.query_string, allowed, limit,
                                            fts::QueryStringOptions{.default_operator = op});
    if (!r) return std::unexpected(ftsErr(r.error()));
    return *r;
  }
  return fidx->index().countMatch(*leg.match_string, op, allowed, limit);
}

Result<void> Collection::runSummedLegsLocked(std::span<const SearchLeg> legs,
                                             std::span<const uint16_t> groups,
                                             const roaring::Roaring& allowed,
                                             std::vector<LegHits>& results) const {
  if (groups.size() != legs.size())
    return fail(ZVEC_INVALID_ARGUMENT,
                "summed fusion needs one group per leg: " + std::to_string(legs.size()) +
                    " legs, " + std::to_string(groups.size()) + " groups");
  // In the fusion's order, a leg searches only the documents every group before it matched:
  // nothing else can be kept, or scored, by it. Each leg holds every document it matches there,
  // since a document that ranks low in each leg may still have the best sum.
  const std::vector<size_t> order = vec::summedOrder(groups);
  roaring::Roaring candidates = allowed;
  roaring::Roaring met;  // what the current group's legs matched
  for (size_t at = 0; at < order.size(); ++at) {
    const size_t i = order[at];
    // A text leg's hits are added up whatever their order: it need not rank them.
    auto r = runLegLocked(legs[i], candidates, candidates.cardinality(), /*every_match=*/true);
    if (!r) return std::unexpected(r.error());
    results[i] = std::move(*r);
    if (!vec::requiredGroup(groups[i])) continue;
    for (const vec::Hit& h : results[i].hits) met.add(h.doc);
    if (at + 1 == order.size() || groups[order[at + 1]] != groups[i]) {
      candidates &= met;
      met = roaring::Roaring();
    }
  }
  return {};
}

Result<std::vector<DocPtr>> Collection::multiSearch(std::span<const SearchLeg> legs,
                                                    std::string_view filter, const Fusion& fusion,
                                                    size_t topk, const OutputSpec& out) {
  if (legs.empty()) return fail(ZVEC_INVALID_ARGUMENT, "a multi-query needs at least one leg");
  if (!fusion.sum && !fusion.weights.empty() && fusion.weights.size() != legs.size())
    return fail(ZVEC_INVALID_ARGUMENT,
                "weighted fusion needs one weight per leg: " + std::to_string(legs.size()) +
                    " legs, " + std::to_string(fusion.weights.size()) + " weights");
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  std::shared_ptr<const roaring::Roaring> matched;
  auto allowed_or = allowedLocked(filter, matched);
  if (!allowed_or) return std::unexpected(allowed_or.error());
  const roaring::Roaring& allowed = **allowed_or;
  std::vector<LegHits> results(legs.size());
  if (fusion.sum) {
    auto summed = runSummedLegsLocked(legs, fusion.groups, allowed, results);
    if (!summed) return std::unexpected(summed.error());
  } else {
    for (size_t i = 0; i < legs.size(); ++i) {
      const SearchLeg& leg = legs[i];
      auto r = runLegLocked(leg, allowed, leg.candidates ? leg.candidates : topk);
      if (!r) return std::unexpected(r.error());
      results[i] = std::move(*r);
    }
  }
  std::vector<vec::Leg> ranked;
  ranked.reserve(results.size());
  for (auto& r : results) ranked.push_back({r.hits, r.higher_is_better});
  std::vector<vec::Hit> fused;
  if (fusion.sum) {
    auto f = vec::fuseSum(ranked, fusion.weights, fusion.groups, topk);
    if (!f) return std::unexpected(vecErr(f.error()));
    fused = std::move(*f);
  } else if (fusion.weights.empty()) {
    fused = vec::fuseRrf(ranked, fusion.rrf_k, topk);
  } else {
    auto f = vec::fuseWeighted(ranked, fusion.weights, topk);
    if (!f) return std::unexpected(vecErr(f.error()));
    fused = std::move(*f);
  }
  return handOutLocked(fused, out);
}

}  // namespace zvec::storage
