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

// dist = offset + sign * fn(a, b); fn4 gives fn of four rows at once.
struct DistSpec {
  float (*fn)(const float*, const float*, size_t) = nullptr;
  void (*fn4)(const float*, const float* const*, size_t, float*) = nullptr;
  float sign = 1;
  float offset = 0;
  uint32_t dim = 0;

  static DistSpec make(Metric m, uint32_t dim, const KernelSet& k = kernels()) {
    switch (m) {
      case Metric::cosine:
        return {k.dot, k.dot_x4, -1.0f, 1.0f, dim};
      case Metric::ip:
        return {k.dot, k.dot_x4, -1.0f, 0.0f, dim};
      default:
        return {k.l2sq, k.l2sq_x4, 1.0f, 0.0f, dim};
    }
  }
  float operator()(const float* a, const float* b) const { return offset + sign * fn(a, b, dim); }
  // The distances of q to rows[0..3], each equal to operator()(q, rows[j]).
  void four(const float* q, const float* const* rows, float* out) const {
    fn4(q, rows, dim, out);
    for (int j = 0; j < 4; ++j) out[j] = offset + sign * out[j];
  }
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
// (checked only when the row's distance could enter the top k, so the
// lines it reads are read for few rows).
//
// The rows of a selective filter lie scattered over memory and are scored
// once each: the scan is bound by fetching vectors, not by arithmetic. So
// numbers are resolved to vectors a batch ahead of their scoring (the table
// entries of a whole batch are requested before the first is read), every
// line of a vector is requested a fixed number of rows before it is scored,
// and rows are scored four at a time, which keeps four independent sums in
// flight and shares the query's loads among them.
template <class Rows>
void exactOverAllowed(const float* q, const DistSpec& dist, Metric m, size_t k,
                      const roaring::Roaring& allowed, const Rows& rows, std::vector<Hit>& out) {
  TopK top(k);
  constexpr uint32_t kBatch = 256;
  // Rows whose vectors are on their way while one is scored: for 128-d
  // vectors about 64 lines in flight, which covers the latency of memory
  // without crowding out the lines already requested.
  constexpr uint32_t kAhead = 8;
  constexpr uint32_t kPad = kAhead + 4;
  struct Batch {
    uint32_t n = 0;
    uint32_t doc[kBatch];
    // The batch's vectors, then the first few of the next batch's (or a
    // harmless address), so the rows to request are always at i + kAhead.
    const float* vec[kBatch + kPad];
  };
  Batch store[2];
  Batch* cur = &store[0];
  Batch* nxt = &store[1];
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&allowed.roaring, &it);
  bool exhausted = false;
  auto fill = [&](Batch& b) {
    b.n = 0;
    uint32_t buf[kBatch];
    while (b.n == 0 && !exhausted) {
      const uint32_t got = roaring_read_uint32_iterator(&it, buf, kBatch);
      if (got == 0) {
        exhausted = true;
        break;
      }
      for (uint32_t i = 0; i < got; ++i) rows.prefetch(buf[i]);
      for (uint32_t i = 0; i < got; ++i) {
        const float* v = rows.vector(buf[i]);
        b.doc[b.n] = buf[i];
        b.vec[b.n] = v;
        b.n += v != nullptr;
      }
    }
  };
  const size_t bytes = size_t{dist.dim} * sizeof(float);
  auto request4 = [bytes](const float* const* v) {
    const char *p0 = reinterpret_cast<const char*>(v[0]), *p1 = reinterpret_cast<const char*>(v[1]),
               *p2 = reinterpret_cast<const char*>(v[2]), *p3 = reinterpret_cast<const char*>(v[3]);
    for (size_t off = 0; off < bytes; off += 64) {
      __builtin_prefetch(p0 + off);
      __builtin_prefetch(p1 + off);
      __builtin_prefetch(p2 + off);
      __builtin_prefetch(p3 + off);
    }
  };
  // A row is offered to the top k only when its distance could enter it;
  // the rejection check (a retired row) comes after that cheap test.
  auto offer = [&](float d, uint32_t doc) {
    if (top.full() && d > top.worst()) return;
    if (!rows.reject(doc)) top.push(d, doc);
  };
  fill(*cur);
  for (uint32_t i = cur->n; i < cur->n + kPad; ++i) cur->vec[i] = q;
  for (uint32_t i = 0; i < kAhead; i += 4) request4(&cur->vec[i]);
  while (cur->n > 0) {
    fill(*nxt);
    for (uint32_t i = 0; i < kPad; ++i) cur->vec[cur->n + i] = i < nxt->n ? nxt->vec[i] : q;
    uint32_t i = 0;
    for (; i + 4 <= cur->n; i += 4) {
      request4(&cur->vec[i + kAhead]);
      float d4[4];
      dist.four(q, &cur->vec[i], d4);
      // Most groups hold no row near enough: one test turns all four away.
      const float best = std::min(std::min(d4[0], d4[1]), std::min(d4[2], d4[3]));
      if (top.full() && best > top.worst()) continue;
      for (uint32_t j = 0; j < 4; ++j) offer(d4[j], cur->doc[i + j]);
    }
    // The last few rows, one at a time; the rows after them are asked for
    // as a group of four would have.
    if (i < cur->n) request4(&cur->vec[i + kAhead]);
    for (; i < cur->n; ++i) offer(dist(q, cur->vec[i]), cur->doc[i]);
    std::swap(cur, nxt);
  }
  top.drain(m, out);
}

}  // namespace zvec::vec::detail
