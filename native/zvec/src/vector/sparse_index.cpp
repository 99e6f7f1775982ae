/*
 * Inverted index of sparse vectors: each dimension keeps a list of (document, weight) postings,
 * and a search sums query weight times posting weight per document and keeps the k highest.
 * Removal only marks a number in `removed`; searches and image() skip marked numbers, and
 * rebuild() drops their postings along with those outside the given live set. All state sits
 * behind one reader-writer lock in State: add, remove and rebuild hold it exclusively, while
 * search, size, memoryBytes and image share it. save() writes image() to a file and load() reads
 * one back, checking every posting against the document list.
 */
#include "vector/sparse_index.h"

#include <roaring/roaring.hh>

#include <boost/unordered/unordered_flat_map.hpp>
#include <cmath>
#include <mutex>
#include <shared_mutex>

#include "vector/io.h"

namespace zvec::vec {

namespace {

// Sparse index file: magic "ZVECSPR1", u32 layout version, then
//   docs array (u32, every present number), u64 list count, per list:
//   u32 dimension, postings array of (u32 doc, f32 weight);
// and the checksum (io.h). Removed numbers are left out when writing.
constexpr char kMagic[9] = "ZVECSPR1";
constexpr uint32_t kVersion = 1;

struct Posting {
  uint32_t doc;
  float w;
};

// Dense per-thread accumulator: one float per number plus the list of
// numbers touched, so a search costs the postings it reads, not the index.
struct Accumulator {
  // acc and seen are indexed by document number and are all zero between searches; touched names
  // the entries that must be reset.
  std::vector<float> acc;
  std::vector<uint8_t> seen;
  std::vector<uint32_t> touched;
};

}  // namespace

// Locking: `mu` guards everything below it; adds, removes and rebuilds take
// it exclusively, searches share it.
struct SparseIndex::State {
  mutable std::shared_mutex mu;  // guards:
  boost::unordered_flat_map<uint32_t, std::vector<Posting>> lists;
  roaring::Roaring docs;     // every number added
  roaring::Roaring removed;  // added, then removed (postings dropped at rebuild)
  // Largest number ever added, which sizes the dense accumulator; neither removal nor rebuild
  // lowers it.
  uint32_t max_doc = 0;
};

SparseIndex::SparseIndex() : s_(std::make_unique<State>()) {}
SparseIndex::~SparseIndex() = default;

std::expected<void, Error> SparseIndex::add(uint32_t doc, std::span<const uint32_t> indices,
                                            std::span<const float> values) {
  if (indices.size() != values.size()) {
    return std::unexpected(Error{Err::InvalidArgument,
                                 "sparse vector has " + std::to_string(indices.size()) +
                                     " indices and " + std::to_string(values.size()) + " values"});
  }
  for (float v : values) {
    if (!std::isfinite(v)) {
      return std::unexpected(Error{Err::InvalidArgument, "sparse vector weight is not finite"});
    }
  }
  // Merge repeated dimensions so each list holds a document once.
  boost::unordered_flat_map<uint32_t, float> merged;
  // Example: indices {3, 3} with values {0.5, 0.25} give one posting of weight 0.75 on dimension
  // 3.
  for (size_t i = 0; i < indices.size(); ++i) merged[indices[i]] += values[i];
  std::unique_lock l(s_->mu);
  // Removed numbers stay in docs, so they are refused here too.
  if (s_->docs.contains(doc)) {
    return std::unexpected(
        Error{Err::InvalidArgument, "document number " + std::to_string(doc) + " is present"});
  }
  s_->docs.add(doc);
  s_->max_doc = std::max(s_->max_doc, doc);
  for (auto& [dim, w] : merged) s_->lists[dim].push_back({doc, w});
  return {};
}

void SparseIndex::remove(uint32_t doc) {
  std::unique_lock l(s_->mu);
  // Postings stay in place until rebuild(); removing an absent or already removed number changes
  // nothing.
  if (s_->docs.contains(doc)) s_->removed.add(doc);
}

std::expected<std::vector<Hit>, Error> SparseIndex::search(std::span<const uint32_t> indices,
                                                           std::span<const float> values, size_t k,
                                                           const roaring::Roaring* allowed) const {
  if (indices.size() != values.size()) {
    return std::unexpected(
        Error{Err::InvalidArgument, "sparse query has different numbers of indices and values"});
  }
  std::vector<Hit> out;
  if (k == 0) return out;
  // Each thread reuses its own accumulator across searches and across indexes; it only ever grows.
  thread_local Accumulator a;
  std::shared_lock l(s_->mu);
  if (s_->docs.isEmpty()) return out;
  bool any_removed = !s_->removed.isEmpty();
  auto keep = [&](uint32_t d) {
    return !(any_removed && s_->removed.contains(d)) &&
           (allowed == nullptr || allowed->contains(d));
  };
  std::vector<Hit> cand;
  size_t need = size_t{s_->max_doc} + 1;
  // A hash map replaces the dense arrays only when the numbers run past 2^24 and are spread thin;
  // for example max_doc 100,000,000 with 1,000,000 documents exceeds 8 * 1,000,000.
  if (need > (size_t{1} << 24) && need > 8 * s_->docs.cardinality()) {
    // Numbers far apart: a dense accumulator would be mostly empty memory.
    boost::unordered_flat_map<uint32_t, float> acc;
    for (size_t i = 0; i < indices.size(); ++i) {
      auto it = s_->lists.find(indices[i]);
      if (it == s_->lists.end()) continue;
      for (const Posting& p : it->second) acc[p.doc] += values[i] * p.w;
    }
    for (auto& [d, v] : acc) {
      if (keep(d)) cand.push_back({d, v});
    }
  } else {
    if (a.acc.size() < need) {
      a.acc.resize(need, 0.0f);
      a.seen.resize(need, 0);
    }
    a.touched.clear();
    for (size_t i = 0; i < indices.size(); ++i) {
      auto it = s_->lists.find(indices[i]);
      if (it == s_->lists.end()) continue;
      float qw = values[i];
      for (const Posting& p : it->second) {
        // seen puts each document into touched once, even if its sum later returns to zero.
        if (!a.seen[p.doc]) {
          a.seen[p.doc] = 1;
          a.touched.push_back(p.doc);
        }
        a.acc[p.doc] += qw * p.w;
      }
    }
    cand.reserve(a.touched.size());
    for (uint32_t d : a.touched) {
      if (keep(d)) cand.push_back({d, a.acc[d]});
      // Resetting every touched entry restores the all-zero state that the next search on this
      // thread relies on.
      a.acc[d] = 0.0f;
      a.seen[d] = 0;
    }
  }
  // Higher score first; equal scores rank by lower number, so the order is fully determined.
  auto better = [](const Hit& x, const Hit& y) {
    return x.score != y.score ? x.score > y.score : x.doc < y.doc;
  };
  // With fewer candidates than k, all of them are returned.
  size_t n = std::min(k, cand.size());
  std::partial_sort(cand.begin(), cand.begin() + n, cand.end(), better);
  cand.resize(n);
  return cand;
}

void SparseIndex::rebuild(const roaring::Roaring& live) {
  std::unique_lock l(s_->mu);
  // Survivors are numbers that were added, not removed, and are in live.
  roaring::Roaring keep = s_->docs - s_->removed;
  keep &= live;
  boost::unordered::erase_if(s_->lists, [&](auto& entry) {
    auto& v = entry.second;
    std::erase_if(v, [&](const Posting& p) { return !keep.contains(p.doc); });
    v.shrink_to_fit();
    return v.empty();
  });
  // Numbers that left stay known, so that re-adding one is still refused.
  s_->removed = s_->docs - keep;
}

size_t SparseIndex::size() const {
  std::shared_lock l(s_->mu);
  // removed is always a subset of docs, so this difference cannot underflow.
  return s_->docs.cardinality() - s_->removed.cardinality();
}

size_t SparseIndex::memoryBytes() const {
  std::shared_lock l(s_->mu);
  size_t b = s_->docs.getSizeInBytes() + s_->removed.getSizeInBytes();
  // Counts a fixed 48 bytes per list on top of the capacity of its postings.
  for (auto& [dim, v] : s_->lists) b += 48 + v.capacity() * sizeof(Posting);
  return b;
}

std::expected<void, Error> SparseIndex::save(const std::string& path) const {
  return io::writeFile(path, image());
}

std::string SparseIndex::image() const {
  io::Writer w;
  std::shared_lock l(s_->mu);
  w.bytes(kMagic, 8);
  w.put<uint32_t>(kVersion);
  // Only present numbers are written, so a loaded index starts with an empty removed set and may
  // have a lower max_doc.
  roaring::Roaring keep = s_->docs - s_->removed;
  std::vector<uint32_t> docs(keep.cardinality());
  keep.toUint32Array(docs.data());
  w.array<uint32_t>(docs);
  // Every list is written, even one whose postings are all removed; its array is then empty.
  w.put<uint64_t>(s_->lists.size());
  bool any_removed = !s_->removed.isEmpty();
  std::vector<Posting> live;
  for (auto& [dim, v] : s_->lists) {
    live.clear();
    for (const Posting& p : v) {
      if (!any_removed || !s_->removed.contains(p.doc)) live.push_back(p);
    }
    w.put<uint32_t>(dim);
    w.array<Posting>(live);
  }
  return w.finish();
}

std::expected<std::unique_ptr<SparseIndex>, Error> SparseIndex::load(const std::string& path) {
  auto r = io::Reader::open(path, kMagic, kVersion);
  if (!r) return std::unexpected(r.error());
  auto idx = std::make_unique<SparseIndex>();
  State& s = *idx->s_;
  std::vector<uint32_t> docs;
  if (!r->array(docs, r->remaining() / 4))
    return std::unexpected(io::corrupt(path, "bad document list"));
  s.docs.addMany(docs.size(), docs.data());
  // maximum() is read only when at least one number exists.
  if (!docs.empty()) s.max_doc = s.docs.maximum();
  uint64_t nl = r->get<uint64_t>();
  // The count is bounded by the bytes left, so an impossible count fails before the loop runs.
  if (r->failed() || nl > r->remaining() / 12)
    return std::unexpected(io::corrupt(path, "bad list count"));
  std::vector<Posting> v;
  for (uint64_t i = 0; i < nl; ++i) {
    uint32_t dim = r->get<uint32_t>();
    if (!r->array(v, r->remaining() / sizeof(Posting))) break;
    for (const Posting& p : v) {
      // Each posting must name a listed document and carry a finite weight, the same rule that
      // add() enforces on weights.
      if (!s.docs.contains(p.doc) || !std::isfinite(p.w)) {
        return std::unexpected(io::corrupt(path, "posting of an unknown document"));
      }
    }
    auto [it, fresh] = s.lists.try_emplace(dim, std::move(v));
    // A repeated dimension is refused rather than merged.
    if (!fresh) return std::unexpected(io::corrupt(path, "dimension listed twice"));
    // Puts the moved-from vector into a known empty state before it is read into again.
    v = {};
  }
  // The trailing checksum is checked only after every list has been read.
  if (auto fin = r->finish(); !fin) return std::unexpected(fin.error());
  return idx;
}

}  // namespace zvec::vec
