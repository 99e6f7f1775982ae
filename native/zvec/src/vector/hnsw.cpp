// The HNSW graph: layered proximity graph, greedy descent through the upper
// layers, beam search with `ef` on layer 0, neighbour selection heuristic.
//
// Storage: nodes live in slots 0..n-1 (dense even when document numbers
// have holes). One contiguous record per slot keeps what a layer-0 search
// touches together:
//   [u32 doc][u8 retired][u8 level][u16 pad][u32 count][u32 link * m0][search data]
// where the search data is the vector (unquantised; padded to start on a
// cache line, in records of whole lines) or its code. Quantised
// indexes keep the full vectors in `raw_` for building and re-scoring.
// Upper-layer links hang off `upper_[slot]`: per layer [count][link * m].
//
// Locking: `grow_mu_` (shared by searches and inserts, exclusive only while
// the arrays are reallocated) guards the addresses of every array;
// `alloc_mu_` serialises slot allocation and quantiser training; the
// striped node locks guard one link list each and a thread never holds two;
// `entry_mu_` guards the entry point. Lock order: alloc_mu_ -> grow_mu_ ->
// entry_mu_ -> node lock. Searches read link lists without node locks:
// links are published with atomic stores after the record they point to is
// complete, so a reader sees either the old or the new list entries, each a
// valid slot.
#include <roaring/roaring.hh>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <shared_mutex>
#include <thread>

#include "filter/mapped_file.h"
#include "vector/dense_impl.h"
#include "vector/quantizer.h"

namespace zvec::vec::detail {

VisitedList& threadVisited() {
  thread_local VisitedList v;
  return v;
}

namespace {

constexpr int kMaxLevel = 24;
constexpr int kDefaultEf = 100;
constexpr uint32_t kTrainRows = 4096;
constexpr size_t kNodeLocks = 4096;
// A filtered walk collects ef accepted rows by expanding about ef / share
// nodes (share: the part of the graph the filter allows), and each expansion
// computes distances to about this many neighbours not seen before, for
// records scattered over memory. An exact scan computes one distance per
// allowed row, in number order, which memory serves better: it is chosen
// whenever it touches no more rows than the walk is expected to.
constexpr double kFreshPerExpansion = 0.5;  // of the m0 layer-0 neighbours

inline uint32_t loadU32(const uint32_t* p) {
  return std::atomic_ref<const uint32_t>(*p).load(std::memory_order_acquire);
}
inline void storeU32(uint32_t* p, uint32_t v) {
  std::atomic_ref<uint32_t>(*p).store(v, std::memory_order_release);
}

struct AlignedFree {
  void operator()(char* p) const { std::free(p); }
};

using DistPair = std::pair<float, uint32_t>;  // (distance, slot)
struct FarFirst {
  bool operator()(const DistPair& a, const DistPair& b) const { return a.first < b.first; }
};
struct NearFirst {
  bool operator()(const DistPair& a, const DistPair& b) const { return a.first > b.first; }
};
using MaxHeap = std::priority_queue<DistPair, std::vector<DistPair>, FarFirst>;
using MinHeap = std::priority_queue<DistPair, std::vector<DistPair>, NearFirst>;

class Hnsw final : public DenseImpl {
 public:
  explicit Hnsw(const DenseParams& p)
      : p_(p),
        m_(static_cast<uint32_t>(p.m)),
        m0_(2 * m_),
        efc_(static_cast<uint32_t>(p.ef_construction)),
        level_mult_(1.0 / std::log(static_cast<double>(std::max<uint32_t>(m_, 2)))),
        dist_(DistSpec::make(p.metric, p.dim)),
        quant_(p.quantize, p.dim),
        locks_(std::make_unique<std::mutex[]>(kNodeLocks)) {
    quantized_ = quant_.active();
    data_off_ = 16 + size_t{m0_} * 4;
    size_t data = quantized_ ? quant_.codeBytes() : size_t{p.dim} * 4;
    if (quantized_) {
      rec_size_ = (data_off_ + data + 15) / 16 * 16;  // keeps codes 16-byte aligned
    } else {
      // Full vectors start on a cache line and records are whole lines: a
      // 128-d vector is then 8 lines rather than 9, which the walk and exact
      // scans feel (they are bound by memory), for a few bytes of padding.
      data_off_ = (data_off_ + 63) / 64 * 64;
      rec_size_ = (data_off_ + data + 63) / 64 * 64;
    }
    vec_bytes_ = data;  // what a distance reads of a record
    codes_ready_.store(quantized_ && quant_.trained(), std::memory_order_relaxed);
  }

  std::expected<void, Error> add(uint32_t doc, const float* v) override {
    uint32_t slot;
    int level;
    {
      std::lock_guard a(alloc_mu_);
      slot = n_.load(std::memory_order_relaxed);
      if (slot == UINT32_MAX) return std::unexpected(Error{Err::InvalidArgument, "index full"});
      ensureCapacityLocked(slot + 1, doc);
      std::shared_lock g(grow_mu_);
      if (slotOf(doc) != 0) {
        return std::unexpected(
            Error{Err::InvalidArgument, "document number " + std::to_string(doc) + " is present"});
      }
      level = randomLevel();
      char* r = rec(slot);
      std::memset(r, 0, rec_size_);
      std::memcpy(r, &doc, 4);
      r[5] = static_cast<char>(level);
      if (quantized_) {
        std::memcpy(&raw_[size_t{slot} * p_.dim], v, size_t{p_.dim} * 4);
        if (codes_ready_.load(std::memory_order_relaxed)) {
          quant_.encode(v, reinterpret_cast<uint8_t*>(r + data_off_));
        }
      } else {
        std::memcpy(r + data_off_, v, size_t{p_.dim} * 4);
      }
      if (level > 0) {
        upper_[slot] = std::make_unique<uint32_t[]>(size_t(level) * (m_ + 1));
      }
      std::atomic_ref<uint32_t>(doc_slot_[doc]).store(slot + 1, std::memory_order_release);
      n_.store(slot + 1, std::memory_order_release);
      if (quantized_ && !codes_ready_.load(std::memory_order_relaxed) && slot + 1 >= kTrainRows) {
        trainLocked(slot + 1);
      }
    }
    std::shared_lock g(grow_mu_);
    insert(slot, level);
    return {};
  }

  void remove(uint32_t doc) override {
    std::shared_lock g(grow_mu_);
    if (doc >= doc_slot_.size() || slotOf(doc) == 0) return;
    retire(slotOf(doc) - 1);
  }

  void search(const float* q, const SearchOptions& o, std::vector<Hit>& out) const override {
    out.clear();
    std::shared_lock g(grow_mu_);
    uint32_t n = n_.load(std::memory_order_acquire);
    if (n == 0 || o.k == 0) return;
    const size_t ef = std::max<size_t>(o.ef > 0 ? size_t(o.ef) : size_t(kDefaultEf), o.k);
    bool exact = o.linear;
    // A walk that has computed as many distances as an exact scan would stops, and the scan
    // answers instead: a filtered search never costs much more than scoring its rows.
    size_t budget = std::numeric_limits<size_t>::max();
    if (o.allowed != nullptr && !exact) {
      const uint64_t card = o.allowed->cardinality();
      if (card == 0) return;
      const double share = std::min(1.0, double(card) / double(n));
      const double walk = double(ef) * kFreshPerExpansion * double(m0_) / share;
      exact = double(card) <= walk;
      budget = card;
    }
    if (exact) return exactScan(q, o, n, out);

    bool codes = quantized_ && codes_ready_.load(std::memory_order_acquire);
    std::optional<MaxHeap> walked;
    if (codes) {
      thread_local Quantizer::Prepared prep;
      quant_.prepare(q, p_.metric != Metric::l2, prep);
      auto d = [&](uint32_t s) { return codeDist(prep, s); };
      walked = searchGraph(d, ef, o.allowed, budget);
      if (!walked) return exactScan(q, o, n, out);
      MaxHeap& top = *walked;
      // Re-score every candidate of the beam on the full vectors: the
      // codes only have to bring the true neighbours into the beam.
      std::vector<DistPair> c;
      c.reserve(top.size());
      while (!top.empty()) {
        uint32_t s = top.top().second;
        c.emplace_back(dist_(q, rawVec(s)), s);
        top.pop();
      }
      for (auto& x : c) top.push(x);
    } else {
      auto d = [&](uint32_t s) { return dist_(q, rawVec(s)); };
      walked = searchGraph(d, ef, o.allowed, budget);
      if (!walked) return exactScan(q, o, n, out);
    }
    MaxHeap& top = *walked;
    while (top.size() > o.k) top.pop();
    out.resize(top.size());
    for (size_t i = top.size(); i-- > 0;) {
      out[i] = {docOf(top.top().second), toRaw(p_.metric, top.top().first)};
      top.pop();
    }
    // Equal distances come out in heap order; order them by number so
    // results are stable.
    std::stable_sort(out.begin(), out.end(),
                     [&](const Hit& a, const Hit& b) { return better(a, b); });
  }

  size_t size() const override {
    return n_.load(std::memory_order_acquire) - retired_n_.load(std::memory_order_acquire);
  }

  MemoryStats memory() const override {
    std::shared_lock g(grow_mu_);
    MemoryStats m;
    uint32_t n = n_.load(std::memory_order_acquire);
    size_t data = quantized_ ? quant_.codeBytes() : size_t{p_.dim} * 4;
    m.graph_bytes = cap_ * (rec_size_ - data) + doc_slot_.capacity() * 4 + upper_.capacity() * 8;
    for (uint32_t s = 0; s < n; ++s) {
      if (upper_[s]) m.graph_bytes += size_t(levelOf(s)) * (m_ + 1) * 4;
    }
    if (quantized_) {
      m.code_bytes = cap_ * data;
      m.vector_bytes = raw_.capacity() * 4;
    } else {
      m.vector_bytes = cap_ * data;
    }
    return m;
  }

  void forEachLive(const roaring::Roaring& live,
                   const std::function<void(uint32_t, const float*)>& f) const override {
    std::shared_lock g(grow_mu_);
    uint32_t n = n_.load(std::memory_order_acquire);
    for (uint32_t s = 0; s < n; ++s) {
      if (!retired(s) && live.contains(docOf(s))) f(docOf(s), rawVec(s));
    }
  }

  std::expected<std::unique_ptr<DenseImpl>, Error> rebuild(const roaring::Roaring& live) override {
    {
      std::shared_lock g(grow_mu_);
      uint32_t n = n_.load(std::memory_order_acquire);
      for (uint32_t s = 0; s < n; ++s) {
        if (!retired(s) && !live.contains(docOf(s))) retire(s);
      }
    }
    uint32_t n = n_.load(std::memory_order_acquire);
    uint32_t gone = retired_n_.load(std::memory_order_acquire);
    // Retired nodes still route searches well until they are a sizeable part
    // of the graph; past that, or to re-fit quantiser ranges on the full data,
    // build afresh.
    bool refit = quantized_ && quant_.needsTraining() && n - gone > 0 &&
                 (!codes_ready_.load() || trained_rows_ * 2 < n - gone);
    if (gone * 5 <= n && !refit) return nullptr;

    auto fresh = std::make_unique<Hnsw>(p_);
    std::vector<uint32_t> docs;
    std::vector<float> vecs;
    {
      std::shared_lock g(grow_mu_);
      for (uint32_t s = 0; s < n; ++s) {
        if (retired(s)) continue;
        docs.push_back(docOf(s));
        const float* v = rawVec(s);
        vecs.insert(vecs.end(), v, v + p_.dim);
      }
    }
    if (fresh->quantized_ && fresh->quant_.needsTraining() && !docs.empty()) {
      fresh->quant_.train(vecs.data(), docs.size());
      fresh->trained_rows_ = docs.size();
      fresh->codes_ready_.store(true);
    }
    fresh->bulkAdd(docs, vecs);
    return fresh;
  }

  void write(io::Writer& w) const override;
  bool read(io::Reader& r) override;

  // Inserts many vectors with a few threads (rebuilds and loads of raw data).
  void bulkAdd(const std::vector<uint32_t>& docs, const std::vector<float>& vecs) {
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    if (docs.size() < 10000) threads = 1;
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < docs.size();) {
        ignoreError(add(docs[i], &vecs[i * p_.dim]), "numbers are distinct");
      }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }

 private:
  // ---- record access (callers hold grow_mu_ shared)
  // Slot + 1 of a number (0: absent); written by adds while searches read.
  uint32_t slotOf(uint32_t doc) const {
    return std::atomic_ref<const uint32_t>(doc_slot_[doc]).load(std::memory_order_acquire);
  }
  char* rec(uint32_t s) const { return mem_.get() + size_t{s} * rec_size_; }
  uint32_t docOf(uint32_t s) const {
    uint32_t d;
    std::memcpy(&d, rec(s), 4);
    return d;
  }
  bool retired(uint32_t s) const {
    return std::atomic_ref<char>(rec(s)[4]).load(std::memory_order_relaxed) != 0;
  }
  void retire(uint32_t s) {
    char expect = 0;
    if (std::atomic_ref<char>(rec(s)[4]).compare_exchange_strong(expect, 1)) {
      retired_n_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  // Brings in the layer-0 link list of `s` (count and links).
  void prefetchLinks(uint32_t s) const {
    const char* p = rec(s);
    for (size_t off = 0; off < data_off_; off += 64) __builtin_prefetch(p + off);
  }
  int levelOf(uint32_t s) const { return static_cast<unsigned char>(rec(s)[5]); }
  uint32_t* links0(uint32_t s) const { return reinterpret_cast<uint32_t*>(rec(s) + 12); }
  // [count][links] of `level` (0 = the base layer).
  uint32_t* links(uint32_t s, int level) const {
    if (level == 0) return links0(s);
    return upper_[s].get() + size_t(level - 1) * (m_ + 1);
  }
  const float* rawVec(uint32_t s) const {
    if (quantized_) return &raw_[size_t{s} * p_.dim];
    return reinterpret_cast<const float*>(rec(s) + data_off_);
  }
  float codeDist(const Quantizer::Prepared& prep, uint32_t s) const {
    float v = quant_.eval(prep, reinterpret_cast<const uint8_t*>(rec(s) + data_off_), kernels());
    switch (p_.metric) {
      case Metric::cosine:
        return 1.0f - v;
      case Metric::ip:
        return -v;
      default:
        return v;
    }
  }
  bool better(const Hit& a, const Hit& b) const {
    if (a.score != b.score) return p_.metric == Metric::ip ? a.score > b.score : a.score < b.score;
    return a.doc < b.doc;
  }
  std::mutex& nodeLock(uint32_t s) const { return locks_[s % kNodeLocks]; }

  int randomLevel() {
    // splitmix64 over a counter: reproducible for a given insertion order.
    uint64_t z = (rng_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    double u = (static_cast<double>(z >> 11) + 1.0) * (1.0 / 9007199254740993.0);
    return std::min(kMaxLevel, static_cast<int>(-std::log(u) * level_mult_));
  }

  // Grows the arrays to hold `slots` slots and number `doc`. Caller holds
  // alloc_mu_ and no grow lock.
  void ensureCapacityLocked(size_t slots, uint32_t doc) {
    if (slots <= cap_ && doc < doc_slot_.size()) return;
    std::unique_lock g(grow_mu_);
    if (slots > cap_) {
      size_t cap = std::max<size_t>({slots, cap_ * 2, 1024});
      std::unique_ptr<char[], AlignedFree> mem(
          static_cast<char*>(std::aligned_alloc(64, cap * rec_size_)));
      if (!mem) throw std::bad_alloc();
      filter::io::adviseHugePages(mem.get(), cap * rec_size_);  // see mapped_file.h
      if (cap_ > 0) std::memcpy(mem.get(), mem_.get(), cap_ * rec_size_);
      mem_ = std::move(mem);
      if (quantized_) raw_.resize(cap * p_.dim);
      upper_.resize(cap);
      cap_ = cap;
    }
    if (doc >= doc_slot_.size()) {
      doc_slot_.resize(std::max<size_t>(size_t{doc} + 1, doc_slot_.size() * 2), 0);
    }
  }

  // Fits the quantiser on the first `n` rows and encodes them. Caller holds
  // alloc_mu_ (no slot is being written) and grow_mu_ shared.
  void trainLocked(uint32_t n) {
    quant_.train(raw_.data(), n);
    for (uint32_t s = 0; s < n; ++s) {
      quant_.encode(rawVec(s), reinterpret_cast<uint8_t*>(rec(s) + data_off_));
    }
    trained_rows_ = n;
    codes_ready_.store(true, std::memory_order_release);
  }

  // Copies the link list of (s, level) under its node lock into `out`
  // (room for m0 entries); returns the count.
  uint32_t copyLinks(uint32_t s, int level, uint32_t* out) const {
    std::lock_guard l(nodeLock(s));
    const uint32_t* ll = links(s, level);
    std::memcpy(out, ll + 1, size_t{ll[0]} * 4);
    return ll[0];
  }
  void copyLinks(uint32_t s, int level, std::vector<uint32_t>& out) const {
    out.resize(m0_);
    out.resize(copyLinks(s, level, out.data()));
  }

  // ---- search on one layer during construction (raw vectors, node locks)
  MaxHeap searchLayerBuild(const float* v, uint32_t entry, int level) const {
    VisitedList& vis = threadVisited();
    // Nodes inserted after this point may show up in link lists; they lie
    // beyond the marks and are skipped.
    uint32_t n = n_.load(std::memory_order_acquire);
    vis.reset(n);
    MaxHeap top;
    MinHeap cand;
    float d0 = dist_(v, rawVec(entry));
    top.emplace(d0, entry);
    cand.emplace(d0, entry);
    vis.testAndSet(entry);
    float bound = d0;
    uint32_t nb[512];
    while (!cand.empty()) {
      auto [d, s] = cand.top();
      if (d > bound && top.size() >= efc_) break;
      cand.pop();
      if (level == 0 && !cand.empty()) prefetchLinks(cand.top().second);
      uint32_t cnt = copyLinks(s, level, nb);
      // As in the query walk: keep the unvisited neighbours and start
      // fetching all of their vectors before the first distance.
      uint32_t nf = 0;
      for (uint32_t i = 0; i < cnt; ++i) {
        uint32_t x = nb[i];
        if (x >= n || vis.testAndSet(x)) continue;
        nb[nf++] = x;
        const char* r = reinterpret_cast<const char*>(rawVec(x));
        for (size_t off = 0; off < size_t{p_.dim} * 4; off += 64) __builtin_prefetch(r + off);
      }
      for (uint32_t i = 0; i < nf; ++i) {
        uint32_t x = nb[i];
        float dx = dist_(v, rawVec(x));
        if (top.size() < efc_ || dx < bound) {
          cand.emplace(dx, x);
          top.emplace(dx, x);
          if (top.size() > efc_) top.pop();
          bound = top.top().first;
        }
      }
    }
    return top;
  }

  // Keeps candidates that are closer to the base than to any kept one
  // (diversity), at most `maxm`, nearest first. `c` is sorted ascending.
  void selectNeighbours(std::vector<DistPair>& c, size_t maxm) const {
    if (c.size() <= maxm) return;
    std::vector<DistPair> keep;
    keep.reserve(maxm);
    for (auto& cp : c) {
      if (keep.size() >= maxm) break;
      bool good = true;
      for (auto& k : keep) {
        if (dist_(rawVec(cp.second), rawVec(k.second)) < cp.first) {
          good = false;
          break;
        }
      }
      if (good) keep.push_back(cp);
    }
    c.swap(keep);
  }

  // Links `s` to its selected neighbours at `level` and them back to it.
  // Returns the nearest selected neighbour (the next layer's entry point).
  uint32_t connect(uint32_t s, MaxHeap& top, int level) {
    std::vector<DistPair> c;
    c.reserve(top.size());
    while (!top.empty()) {
      c.push_back(top.top());
      top.pop();
    }
    std::reverse(c.begin(), c.end());
    selectNeighbours(c, m_);
    uint32_t maxm = level == 0 ? m0_ : m_;
    {
      std::lock_guard l(nodeLock(s));
      uint32_t* ll = links(s, level);
      for (size_t i = 0; i < c.size(); ++i) storeU32(ll + 1 + i, c[i].second);
      storeU32(ll, static_cast<uint32_t>(c.size()));
    }
    std::vector<DistPair> nc;
    for (auto& [d, nbr] : c) {
      std::lock_guard l(nodeLock(nbr));
      uint32_t* ll = links(nbr, level);
      uint32_t cnt = ll[0];
      bool present = false;
      for (uint32_t i = 0; i < cnt; ++i) present |= ll[1 + i] == s;
      if (present) continue;
      if (cnt < maxm) {
        storeU32(ll + 1 + cnt, s);
        storeU32(ll, cnt + 1);
        continue;
      }
      nc.clear();
      const float* nv = rawVec(nbr);
      nc.emplace_back(d, s);
      for (uint32_t i = 0; i < cnt; ++i) nc.emplace_back(dist_(nv, rawVec(ll[1 + i])), ll[1 + i]);
      std::sort(nc.begin(), nc.end());
      selectNeighbours(nc, maxm);
      for (size_t i = 0; i < nc.size(); ++i) storeU32(ll + 1 + i, nc[i].second);
      storeU32(ll, static_cast<uint32_t>(nc.size()));
    }
    return c.empty() ? s : c.front().second;
  }

  void insert(uint32_t s, int level) {
    const float* v = rawVec(s);
    std::unique_lock e(entry_mu_);
    auto [entry, max_level] = unpackTop(top_.load(std::memory_order_acquire));
    if (entry < 0) {  // first node
      top_.store(packTop(s, level), std::memory_order_release);
      return;
    }
    // Only an insert that raises the top layer keeps the entry lock, so
    // that no other insert starts from a layer being rewired.
    if (level <= max_level) e.unlock();
    uint32_t cur = static_cast<uint32_t>(entry);
    float dcur = dist_(v, rawVec(cur));
    std::vector<uint32_t> nb;
    for (int l = max_level; l > level; --l) {
      for (bool moved = true; moved;) {
        moved = false;
        copyLinks(cur, l, nb);
        for (uint32_t x : nb) {
          float dx = dist_(v, rawVec(x));
          if (dx < dcur) {
            dcur = dx;
            cur = x;
            moved = true;
          }
        }
      }
    }
    for (int l = std::min(level, max_level); l >= 0; --l) {
      MaxHeap top = searchLayerBuild(v, cur, l);
      cur = connect(s, top, l);
    }
    if (level > max_level) top_.store(packTop(s, level), std::memory_order_release);
  }

  // ---- query search: greedy descent, then the layer-0 beam with the
  // filter and retired nodes checked as results are collected. Nothing when
  // the beam has computed more than `budget` distances.
  template <class D>
  std::optional<MaxHeap> searchGraph(const D& dist, size_t ef, const roaring::Roaring* allowed,
                                     size_t budget) const {
    auto [entry, max_level] = unpackTop(top_.load(std::memory_order_acquire));
    MaxHeap top;
    if (entry < 0) return top;
    uint32_t cur = static_cast<uint32_t>(entry);
    float dcur = dist(cur);
    for (int l = max_level; l > 0; --l) {
      for (bool moved = true; moved;) {
        moved = false;
        const uint32_t* ll = links(cur, l);
        uint32_t cnt = std::min(loadU32(ll), m_);
        for (uint32_t i = 0; i < cnt; ++i) {
          uint32_t x = loadU32(ll + 1 + i);
          float dx = dist(x);
          if (dx < dcur) {
            dcur = dx;
            cur = x;
            moved = true;
          }
        }
      }
    }
    uint32_t n = n_.load(std::memory_order_acquire);
    VisitedList& vis = threadVisited();
    vis.reset(n);
    MinHeap cand;
    bool any_retired = retired_n_.load(std::memory_order_relaxed) > 0;
    auto accept = [&](uint32_t s) {
      return !(any_retired && retired(s)) && (allowed == nullptr || allowed->contains(docOf(s)));
    };
    float bound = std::numeric_limits<float>::max();
    if (accept(cur)) {
      top.emplace(dcur, cur);
      bound = dcur;
    }
    cand.emplace(dcur, cur);
    vis.testAndSet(cur);
    while (!cand.empty()) {
      auto [d, s] = cand.top();
      if (d > bound && top.size() >= ef) break;
      cand.pop();
      // The next candidate's link list is read on the next turn: start
      // fetching it now (the record's head lies before its vector, which the
      // hardware's forward prefetch does not bring in).
      if (!cand.empty()) prefetchLinks(cand.top().second);
      const uint32_t* ll = links0(s);
      uint32_t cnt = std::min(loadU32(ll), m0_);
      // Gather the unvisited neighbours first so their data (every line of
      // the vector or code) can be prefetched while the first distances are
      // computed. The head line (number, retired flag) is fetched too:
      // accept() reads it.
      uint32_t fresh[512];
      uint32_t nf = 0;
      for (uint32_t i = 0; i < cnt; ++i) {
        uint32_t x = loadU32(ll + 1 + i);
        if (x >= n || vis.testAndSet(x)) continue;
        fresh[nf++] = x;
        const char* r = rec(x);
        __builtin_prefetch(r);
        for (size_t off = 0; off < vec_bytes_; off += 64) __builtin_prefetch(r + data_off_ + off);
      }
      if (nf > budget) return std::nullopt;
      budget -= nf;
      for (uint32_t i = 0; i < nf; ++i) {
        uint32_t x = fresh[i];
        float dx = dist(x);
        if (top.size() < ef || dx < bound) {
          cand.emplace(dx, x);
          prefetchLinks(x);
          if (accept(x)) {
            top.emplace(dx, x);
            if (top.size() > ef) top.pop();
            bound = top.top().first;
          }
        }
      }
    }
    return top;
  }

  void exactScan(const float* q, const SearchOptions& o, uint32_t n, std::vector<Hit>& out) const {
    bool any_retired = retired_n_.load(std::memory_order_relaxed) > 0;
    if (o.allowed != nullptr && o.allowed->cardinality() * 4 < n) {
      // Reads straight from the arrays (their addresses are stable under grow_mu_): one
      // table load per row, then the vector's address by arithmetic.
      struct Rows {
        const Hnsw& h;
        const uint32_t* slot_of;  // doc_slot_
        size_t table;             // its length
        const char* base;         // the first vector
        size_t stride;            // bytes from one slot's vector to the next
        uint32_t n;
        bool any_retired;
        void prefetch(uint32_t doc) const {
          if (doc < table) __builtin_prefetch(&slot_of[doc]);
        }
        const float* vector(uint32_t doc) const {
          if (doc >= table) return nullptr;
          // slot + 1, 0 when absent: absent numbers wrap past n.
          const uint32_t s = loadU32(&slot_of[doc]) - 1;
          if (s >= n) return nullptr;
          if (any_retired) __builtin_prefetch(h.rec(s));
          return reinterpret_cast<const float*>(base + size_t{s} * stride);
        }
        bool reject(uint32_t doc) const {
          return any_retired && h.retired(loadU32(&slot_of[doc]) - 1);
        }
      };
      const char* base =
          quantized_ ? reinterpret_cast<const char*>(raw_.data()) : rec(0) + data_off_;
      const size_t stride = quantized_ ? size_t{p_.dim} * 4 : rec_size_;
      exactOverAllowed(
          q, dist_, p_.metric, o.k, *o.allowed,
          Rows{*this, doc_slot_.data(), doc_slot_.size(), base, stride, n, any_retired}, out);
      return;
    }
    TopK top(o.k);
    for (uint32_t s = 0; s < n; ++s) {
      if (retired(s)) continue;
      if (o.allowed != nullptr && !o.allowed->contains(docOf(s))) continue;
      top.push(dist_(q, rawVec(s)), docOf(s));
    }
    top.drain(p_.metric, out);
  }

  DenseParams p_;
  uint32_t m_, m0_, efc_;
  double level_mult_;
  DistSpec dist_;
  Quantizer quant_;
  bool quantized_ = false;
  size_t data_off_ = 0, rec_size_ = 0, vec_bytes_ = 0;

  mutable std::shared_mutex grow_mu_;  // guards the addresses of:
  std::unique_ptr<char[], AlignedFree> mem_;
  std::vector<float> raw_;
  std::vector<std::unique_ptr<uint32_t[]>> upper_;
  std::vector<uint32_t> doc_slot_;  // number -> slot + 1 (0: absent)
  size_t cap_ = 0;

  std::mutex alloc_mu_;  // guards: slot allocation, doc_slot_ entries, training, rng_
  uint64_t rng_ = 42;
  size_t trained_rows_ = 0;
  std::atomic<uint32_t> n_{0};
  std::atomic<uint32_t> retired_n_{0};
  std::atomic<bool> codes_ready_{false};

  // Entry point and top layer, packed so searches read them in one load;
  // written only under entry_mu_.
  static constexpr uint64_t kNoTop = ~uint64_t{0};
  static uint64_t packTop(uint32_t slot, int level) {
    return (uint64_t(uint32_t(level)) << 32) | slot;
  }
  static std::pair<int64_t, int> unpackTop(uint64_t t) {
    if (t == kNoTop) return {-1, -1};
    return {int64_t(uint32_t(t)), int(t >> 32)};
  }
  std::mutex entry_mu_;  // serialises updates of top_
  std::atomic<uint64_t> top_{kNoTop};

  std::unique_ptr<std::mutex[]> locks_;  // one per stripe of slots; guards their link lists

  friend std::unique_ptr<DenseImpl> detail::makeHnsw(const DenseParams&);
};

// Body: u32 n, u32 retired, i64 entry, i32 max level, u64 trained rows,
// u8 codes ready, quantiser; per slot: u32 doc, u8 retired, u8 level,
// layer-0 [count, links], per upper layer [count, links]; then n * dim
// floats (the stored vectors); then n * code bytes when codes are ready.
void Hnsw::write(io::Writer& w) const {
  std::shared_lock g(grow_mu_);
  auto [entry, max_level] = unpackTop(top_.load(std::memory_order_acquire));
  uint32_t n = n_.load(std::memory_order_acquire);
  w.put<uint32_t>(n);
  w.put<uint32_t>(retired_n_.load());
  w.put<int64_t>(entry);
  w.put<int32_t>(max_level);
  w.put<uint64_t>(trained_rows_);
  bool codes = codes_ready_.load();
  w.put<uint8_t>(codes ? 1 : 0);
  quant_.write(w);
  std::vector<uint32_t> nb;
  for (uint32_t s = 0; s < n; ++s) {
    w.put<uint32_t>(docOf(s));
    w.put<uint8_t>(retired(s) ? 1 : 0);
    w.put<uint8_t>(static_cast<uint8_t>(levelOf(s)));
    for (int l = 0; l <= levelOf(s); ++l) {
      copyLinks(s, l, nb);
      w.put<uint32_t>(static_cast<uint32_t>(nb.size()));
      w.bytes(nb.data(), nb.size() * 4);
    }
  }
  for (uint32_t s = 0; s < n; ++s) w.bytes(rawVec(s), size_t{p_.dim} * 4);
  if (codes) {
    for (uint32_t s = 0; s < n; ++s) w.bytes(rec(s) + data_off_, quant_.codeBytes());
  }
}

bool Hnsw::read(io::Reader& r) {
  uint32_t n = r.get<uint32_t>();
  uint32_t retired_n = r.get<uint32_t>();
  int64_t entry = r.get<int64_t>();
  int32_t max_level = r.get<int32_t>();
  uint64_t trained_rows = r.get<uint64_t>();
  bool codes = r.get<uint8_t>() != 0;
  if (r.failed() || !quant_.read(r)) return false;
  if (quant_.kind() != Quantizer(p_.quantize, p_.dim).kind()) return false;
  // Every slot takes at least 14 bytes: refuse counts the file cannot hold
  // before allocating for them.
  if (n > r.remaining() / 14 || retired_n > n || max_level > kMaxLevel || (n == 0) != (entry < 0) ||
      entry >= int64_t{n} || (codes && !quant_.trained())) {
    return false;
  }
  std::lock_guard a(alloc_mu_);
  if (n > 0) ensureCapacityLocked(n, 0);
  std::unique_lock g(grow_mu_);
  uint32_t counted_retired = 0;
  for (uint32_t s = 0; s < n; ++s) {
    uint32_t doc = r.get<uint32_t>();
    uint8_t ret = r.get<uint8_t>();
    uint8_t level = r.get<uint8_t>();
    if (r.failed() || level > kMaxLevel || ret > 1) return false;
    char* rc = rec(s);
    std::memset(rc, 0, rec_size_);
    std::memcpy(rc, &doc, 4);
    rc[4] = static_cast<char>(ret);
    rc[5] = static_cast<char>(level);
    counted_retired += ret;
    if (level > 0) upper_[s] = std::make_unique<uint32_t[]>(size_t(level) * (m_ + 1));
    for (int l = 0; l <= level; ++l) {
      uint32_t cnt = r.get<uint32_t>();
      if (cnt > (l == 0 ? m0_ : m_)) return false;
      uint32_t* ll = links(s, l);
      ll[0] = cnt;
      if (!r.bytes(ll + 1, size_t{cnt} * 4)) return false;
      for (uint32_t i = 0; i < cnt; ++i) {
        if (ll[1 + i] >= n) return false;
      }
    }
    if (doc >= doc_slot_.size()) {
      doc_slot_.resize(std::max<size_t>(size_t{doc} + 1, doc_slot_.size() * 2), 0);
    }
    if (doc_slot_[doc] != 0) return false;
    doc_slot_[doc] = s + 1;
  }
  if (counted_retired != retired_n) return false;
  if (entry >= 0 && levelOf(static_cast<uint32_t>(entry)) != max_level) return false;
  for (uint32_t s = 0; s < n; ++s) {
    float* dst =
        quantized_ ? &raw_[size_t{s} * p_.dim] : reinterpret_cast<float*>(rec(s) + data_off_);
    if (!r.bytes(dst, size_t{p_.dim} * 4)) return false;
  }
  if (codes) {
    for (uint32_t s = 0; s < n; ++s) {
      if (!r.bytes(rec(s) + data_off_, quant_.codeBytes())) return false;
    }
  }
  n_.store(n);
  retired_n_.store(retired_n);
  if (entry >= 0) top_.store(packTop(static_cast<uint32_t>(entry), max_level));
  trained_rows_ = trained_rows;
  codes_ready_.store(codes);
  rng_ += n * 0x9e3779b97f4a7c15ull;
  return true;
}

}  // namespace

std::unique_ptr<DenseImpl> makeHnsw(const DenseParams& p) {
  return std::make_unique<Hnsw>(p);
}

}  // namespace zvec::vec::detail
