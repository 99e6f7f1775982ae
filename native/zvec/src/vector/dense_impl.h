// Internals shared by the dense index kinds: the implementation interface
// behind DenseIndex, metric-to-distance mapping, bounded top-k and the
// per-thread visited marks of graph searches.
//
// Inside the indexes every metric is a distance, smaller is better:
//   l2 -> squared L2, cosine -> 1 - dot of normalised vectors, ip -> -dot.
// toRaw() turns a distance back into the raw score callers see.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "vector/io.h"
#include "vector/kernels.h"
#include "vector/types.h"

namespace zvec::vec::detail {

// dist = offset + sign * fn(a, b)
struct DistSpec {
  float (*fn)(const float*, const float*, size_t) = nullptr;
  float sign = 1;
  float offset = 0;
  uint32_t dim = 0;

  static DistSpec make(Metric m, uint32_t dim, const KernelSet& k = kernels()) {
    switch (m) {
      case Metric::cosine:
        return {k.dot, -1.0f, 1.0f, dim};
      case Metric::ip:
        return {k.dot, -1.0f, 0.0f, dim};
      default:
        return {k.l2sq, 1.0f, 0.0f, dim};
    }
  }
  float operator()(const float* a, const float* b) const { return offset + sign * fn(a, b, dim); }
};

inline float toRaw(Metric m, float dist) {
  return m == Metric::ip ? -dist : dist;
}

// Drops an error on purpose; the reason names why it cannot happen or does
// not matter, and every such place can be found by this name.
template <class T>
void ignoreError(const std::expected<T, Error>&, const char* reason) {
  (void)reason;
}

// Keeps the k smallest (dist, doc) pairs; ties go to the lower number so
// that exact results are deterministic.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) { heap_.reserve(std::min<size_t>(k, 1 << 16) + 1); }
  float worst() const { return heap_.empty() ? 0.0f : heap_.front().first; }
  bool full() const { return heap_.size() >= k_; }
  // Most rows of a long scan are farther than the k-th best: they are turned away here,
  // inline, before any heap work.
  void push(float d, uint32_t doc) {
    if (heap_.size() >= k_ && (k_ == 0 || d > heap_.front().first)) return;
    pushSlow(d, doc);
  }
  // Best first, converted to raw scores.
  void drain(Metric m, std::vector<Hit>& out) {
    std::sort_heap(heap_.begin(), heap_.end());
    out.clear();
    out.reserve(heap_.size());
    for (auto& [d, doc] : heap_) out.push_back({doc, toRaw(m, d)});
    heap_.clear();
  }

 private:
  void pushSlow(float d, uint32_t doc) {
    if (k_ == 0) return;
    if (heap_.size() < k_) {
      heap_.emplace_back(d, doc);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (std::pair(d, doc) < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = {d, doc};
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  size_t k_;
  std::vector<std::pair<float, uint32_t>> heap_;
};

// Visit marks of one thread's graph searches; a generation counter spares
// clearing the array between searches.
struct VisitedList {
  std::vector<uint16_t> mark;
  uint16_t cur = 0;
  void reset(size_t n) {
    if (mark.size() < n) mark.resize(std::max(n, mark.size() * 2), 0);
    if (++cur == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      cur = 1;
    }
  }
  bool testAndSet(uint32_t i) {
    if (mark[i] == cur) return true;
    mark[i] = cur;
    return false;
  }
};
VisitedList& threadVisited();

// Behind DenseIndex. Thread-safety: each implementation guards itself; the
// wrapper only serialises rebuild against add.
class DenseImpl {
 public:
  virtual ~DenseImpl() = default;
  // `v` has the index dimension and is already normalised for cosine.
  [[nodiscard]] virtual std::expected<void, Error> add(uint32_t doc, const float* v) = 0;
  virtual void remove(uint32_t doc) = 0;
  // `q` is normalised for cosine. Fills `out` best first with raw scores.
  virtual void search(const float* q, const SearchOptions& o, std::vector<Hit>& out) const = 0;
  virtual size_t size() const = 0;
  virtual MemoryStats memory() const = 0;
  // Calls f for every vector that is neither retired nor outside `live`.
  virtual void forEachLive(const roaring::Roaring& live,
                           const std::function<void(uint32_t, const float*)>& f) const = 0;
  // Applies `live`; gives a replacement when the structure is rebuilt,
  // nullptr when it was updated in place.
  [[nodiscard]] virtual std::expected<std::unique_ptr<DenseImpl>, Error> rebuild(
      const roaring::Roaring& live) = 0;
  virtual void write(io::Writer& w) const = 0;
  [[nodiscard]] virtual bool read(io::Reader& r) = 0;
};

// Parameters with defaults applied.
std::unique_ptr<DenseImpl> makeHnsw(const DenseParams& p);
std::unique_ptr<DenseImpl> makeLists(const DenseParams& p);  // ivf and flat

// Exact top-k over the rows named by `allowed`. `Rows` maps numbers to
// vectors: prefetch(doc) starts reading its number-to-row entry, vector(doc)
// gives the vector (nullptr when absent), reject(doc) leaves a row out
// (checked after the vector's read was issued).
template <class Rows>
void exactOverAllowed(const float* q, const DistSpec& dist, Metric m, size_t k,
                      const roaring::Roaring& allowed, const Rows& rows, std::vector<Hit>& out) {
  TopK top(k);
  uint32_t buf[256];
  const float* vec[256];
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&allowed.roaring, &it);
  // Numbers come out in batches; each batch's table entries, then its
  // vectors, are fetched before any row is scored, hiding the random reads.
  for (uint32_t got; (got = roaring_read_uint32_iterator(&it, buf, 256)) > 0;) {
    for (uint32_t i = 0; i < got; ++i) rows.prefetch(buf[i]);
    for (uint32_t i = 0; i < got; ++i) {
      vec[i] = rows.vector(buf[i]);
      if (vec[i] != nullptr) __builtin_prefetch(vec[i]);
    }
    // The first line of each vector is on its way; the rest of a vector is
    // requested a few rows ahead of its scoring.
    constexpr uint32_t kAhead = 4;
    const size_t bytes = size_t{dist.dim} * sizeof(float);
    for (uint32_t i = 0; i < got; ++i) {
      if (i + kAhead < got && vec[i + kAhead] != nullptr) {
        const char* p = reinterpret_cast<const char*>(vec[i + kAhead]);
        for (size_t off = 64; off < bytes; off += 64) __builtin_prefetch(p + off);
      }
      if (vec[i] != nullptr && !rows.reject(buf[i])) top.push(dist(q, vec[i]), buf[i]);
    }
  }
  top.drain(m, out);
}

}  // namespace zvec::vec::detail
