// Flat and IVF indexes: vectors kept in lists, scanned exactly.
//
// Flat keeps one list and scans all of it. IVF starts the same way (exact
// answers before training); rebuild() trains k-means centroids on the live
// vectors and redistributes them into one list per centroid, after which a
// search scans the lists of the `n_probe` nearest centroids. Later adds go
// to the list of their nearest centroid.
//
// Locking: one reader-writer lock (`mu_`) per index; searches share it,
// adds and removes take it exclusively (both are short).
#include <roaring/roaring.hh>

#include <cmath>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "vector/dense_impl.h"

#ifdef ZVEC_HAVE_FAISS
#include <faiss/Clustering.h>
#include <omp.h>
#endif

namespace zvec::vec::detail {

namespace {

constexpr uint64_t kNone = ~uint64_t{0};
constexpr size_t kMaxTrainPerList = 256;

// Rows per list aimed at when n_list is not given: about sqrt(rows) lists.
uint32_t defaultLists(size_t rows) {
  auto n = static_cast<uint32_t>(std::sqrt(static_cast<double>(rows)));
  return std::clamp<uint32_t>(n, 1, 65536);
}

struct List {
  std::vector<uint32_t> docs;
  std::vector<float> data;  // docs.size() * dim
};

// A few rounds of Lloyd's algorithm; serves when Faiss is absent.
void lloyd(const float* x, size_t n, uint32_t dim, uint32_t k, const DistSpec& l2,
           std::vector<float>& cent) {
  std::mt19937 rng(1234);
  std::vector<size_t> pick(n);
  for (size_t i = 0; i < n; ++i) pick[i] = i;
  std::shuffle(pick.begin(), pick.end(), rng);
  cent.assign(size_t{k} * dim, 0.0f);
  for (uint32_t c = 0; c < k; ++c) std::copy_n(x + pick[c] * dim, dim, &cent[size_t{c} * dim]);
  std::vector<uint32_t> assign(n);
  for (int it = 0; it < 10; ++it) {
    for (size_t i = 0; i < n; ++i) {
      float best = std::numeric_limits<float>::max();
      for (uint32_t c = 0; c < k; ++c) {
        float d = l2(x + i * dim, &cent[size_t{c} * dim]);
        if (d < best) best = d, assign[i] = c;
      }
    }
    std::vector<double> sum(size_t{k} * dim, 0.0);
    std::vector<size_t> cnt(k, 0);
    for (size_t i = 0; i < n; ++i) {
      ++cnt[assign[i]];
      for (uint32_t j = 0; j < dim; ++j) sum[size_t{assign[i]} * dim + j] += x[i * dim + j];
    }
    for (uint32_t c = 0; c < k; ++c) {
      if (cnt[c] == 0) continue;  // keep the old centre
      for (uint32_t j = 0; j < dim; ++j)
        cent[size_t{c} * dim + j] = float(sum[size_t{c} * dim + j] / cnt[c]);
    }
  }
}

class Lists final : public DenseImpl {
 public:
  explicit Lists(const DenseParams& p)
      : p_(p), dist_(DistSpec::make(p.metric, p.dim)), l2_(DistSpec::make(Metric::l2, p.dim)) {
    lists_.resize(1);
  }

  std::expected<void, Error> add(uint32_t doc, const float* v) override {
    std::unique_lock l(mu_);
    if (doc < where_.size() && where_[doc] != kNone) {
      return std::unexpected(
          Error{Err::InvalidArgument, "document number " + std::to_string(doc) + " is present"});
    }
    if (doc >= where_.size())
      where_.resize(std::max<size_t>(size_t{doc} + 1, where_.size() * 2), kNone);
    uint32_t li = nearestList(v);
    List& L = lists_[li];
    where_[doc] = (uint64_t{li} << 32) | L.docs.size();
    L.docs.push_back(doc);
    L.data.insert(L.data.end(), v, v + p_.dim);
    ++count_;
    return {};
  }

  void remove(uint32_t doc) override {
    std::unique_lock l(mu_);
    if (doc >= where_.size() || where_[doc] == kNone) return;
    uint32_t li = static_cast<uint32_t>(where_[doc] >> 32);
    size_t pos = static_cast<uint32_t>(where_[doc]);
    List& L = lists_[li];
    size_t last = L.docs.size() - 1;
    if (pos != last) {  // move the last row into the hole
      L.docs[pos] = L.docs[last];
      std::copy_n(&L.data[last * p_.dim], p_.dim, &L.data[pos * p_.dim]);
      where_[L.docs[pos]] = (uint64_t{li} << 32) | pos;
    }
    L.docs.pop_back();
    L.data.resize(last * p_.dim);
    where_[doc] = kNone;
    --count_;
  }

  void search(const float* q, const SearchOptions& o, std::vector<Hit>& out) const override {
    out.clear();
    std::shared_lock l(mu_);
    if (count_ == 0 || o.k == 0) return;
    const roaring::Roaring* allowed = o.allowed;
    if (allowed != nullptr && allowed->cardinality() * 4 < count_) {
      struct Rows {
        const Lists& l;
        void prefetch(uint32_t doc) const {
          if (doc < l.where_.size()) __builtin_prefetch(&l.where_[doc]);
        }
        const float* vector(uint32_t doc) const { return l.vecOf(doc); }
        bool reject(uint32_t) const { return false; }
      };
      exactOverAllowed(q, dist_, p_.metric, o.k, *allowed, Rows{*this}, out);
      return;
    }
    TopK top(o.k);
    auto scan = [&](const List& L) {
      for (size_t i = 0; i < L.docs.size(); ++i) {
        if (allowed != nullptr && !allowed->contains(L.docs[i])) continue;
        top.push(dist_(q, &L.data[i * p_.dim]), L.docs[i]);
      }
    };
    if (o.linear || centroids_.empty()) {
      for (const List& L : lists_) scan(L);
    } else {
      // Probe more lists for a wider beam; ef 100 probes a tenth of them.
      size_t ef = std::max<size_t>(o.ef > 0 ? size_t(o.ef) : 100, o.k);
      size_t nl = lists_.size();
      size_t probe = std::clamp<size_t>((nl * ef + 999) / 1000, std::min<size_t>(nl, 8), nl);
      std::vector<std::pair<float, uint32_t>> order(nl);
      for (uint32_t c = 0; c < nl; ++c) order[c] = {centroidDist(q, c), c};
      std::partial_sort(order.begin(), order.begin() + probe, order.end());
      for (size_t i = 0; i < probe; ++i) scan(lists_[order[i].second]);
    }
    top.drain(p_.metric, out);
  }

  size_t size() const override {
    std::shared_lock l(mu_);
    return count_;
  }

  MemoryStats memory() const override {
    std::shared_lock l(mu_);
    MemoryStats m;
    m.graph_bytes = where_.capacity() * 8 + centroids_.capacity() * 4;
    for (const List& L : lists_) {
      m.graph_bytes += L.docs.capacity() * 4;
      m.vector_bytes += L.data.capacity() * 4;
    }
    return m;
  }

  void forEachLive(const roaring::Roaring& live,
                   const std::function<void(uint32_t, const float*)>& f) const override {
    std::shared_lock l(mu_);
    for (const List& L : lists_) {
      for (size_t i = 0; i < L.docs.size(); ++i) {
        if (live.contains(L.docs[i])) f(L.docs[i], &L.data[i * p_.dim]);
      }
    }
  }

  std::expected<std::unique_ptr<DenseImpl>, Error> rebuild(const roaring::Roaring& live) override {
    std::vector<uint32_t> docs;
    std::vector<float> vecs;
    forEachLive(live, [&](uint32_t d, const float* v) {
      docs.push_back(d);
      vecs.insert(vecs.end(), v, v + p_.dim);
    });
    auto fresh = std::make_unique<Lists>(p_);
    if (p_.kind == Kind::ivf && !docs.empty()) fresh->train(vecs.data(), docs.size());
    for (size_t i = 0; i < docs.size(); ++i) {
      ignoreError(fresh->add(docs[i], &vecs[i * p_.dim]), "numbers are distinct");
    }
    return fresh;
  }

  // Body: u32 list count, centroids array, then per list: docs array and
  // data array (docs.size() * dim floats).
  void write(io::Writer& w) const override {
    std::shared_lock l(mu_);
    w.put<uint32_t>(static_cast<uint32_t>(lists_.size()));
    w.array<float>(centroids_);
    for (const List& L : lists_) {
      w.array<uint32_t>(L.docs);
      w.array<float>(L.data);
    }
  }

  bool read(io::Reader& r) override {
    std::unique_lock l(mu_);
    uint32_t nl = r.get<uint32_t>();
    if (r.failed() || nl == 0 || nl > r.remaining() / 16) return false;
    if (!r.array(centroids_, r.remaining() / 4)) return false;
    if (centroids_.size() != (nl == 1 && centroids_.empty() ? 0 : size_t{nl} * p_.dim))
      return false;
    if (p_.kind == Kind::flat && nl != 1) return false;
    lists_.assign(nl, {});
    count_ = 0;
    where_.clear();
    for (uint32_t li = 0; li < nl; ++li) {
      List& L = lists_[li];
      if (!r.array(L.docs, r.remaining() / 4) || !r.array(L.data, r.remaining() / 4)) return false;
      if (L.data.size() != L.docs.size() * p_.dim) return false;
      for (size_t i = 0; i < L.docs.size(); ++i) {
        uint32_t d = L.docs[i];
        if (d >= where_.size())
          where_.resize(std::max<size_t>(size_t{d} + 1, where_.size() * 2), kNone);
        if (where_[d] != kNone) return false;
        where_[d] = (uint64_t{li} << 32) | i;
      }
      count_ += L.docs.size();
    }
    return true;
  }

 private:
  const float* vecOf(uint32_t doc) const {
    if (doc >= where_.size() || where_[doc] == kNone) return nullptr;
    const List& L = lists_[where_[doc] >> 32];
    return &L.data[static_cast<uint32_t>(where_[doc]) * size_t{p_.dim}];
  }
  float centroidDist(const float* v, uint32_t c) const {
    // Centroids are means: compare by L2 for l2, by the metric otherwise
    // (cosine vectors are normalised; ip follows the dot product).
    return dist_(v, &centroids_[size_t{c} * p_.dim]);
  }
  uint32_t nearestList(const float* v) const {
    if (centroids_.empty()) return 0;
    uint32_t best = 0;
    float bd = std::numeric_limits<float>::max();
    for (uint32_t c = 0; c < lists_.size(); ++c) {
      float d = centroidDist(v, c);
      if (d < bd) bd = d, best = c;
    }
    return best;
  }

  void train(const float* x, size_t n) {
    uint32_t k = p_.n_list > 0 ? static_cast<uint32_t>(p_.n_list) : defaultLists(n);
    k = static_cast<uint32_t>(std::min<size_t>(k, n));
    size_t sample = std::min<size_t>(n, size_t{k} * kMaxTrainPerList);
    std::vector<float> sx;
    const float* tx = x;
    if (sample < n) {  // an evenly spread subset keeps training time bounded
      sx.resize(sample * p_.dim);
      for (size_t i = 0; i < sample; ++i) {
        std::copy_n(x + (i * n / sample) * p_.dim, p_.dim, &sx[i * p_.dim]);
      }
      tx = sx.data();
    }
    std::vector<float> cent(size_t{k} * p_.dim);
#ifdef ZVEC_HAVE_FAISS
    // Faiss's OpenMP loops on top of the threaded OpenBLAS oversubscribe the
    // cores (100x slower here); one OpenMP thread leaves the parallelism to
    // the BLAS products, where the work is. The setting is per thread.
    int omp_before = omp_get_max_threads();
    omp_set_num_threads(1);
    try {
      faiss::kmeans_clustering(p_.dim, sample, k, tx, cent.data());
    } catch (...) {  // Faiss reports bad input by throwing; fall back to our own
      lloyd(tx, sample, p_.dim, k, l2_, cent);
    }
    omp_set_num_threads(omp_before);
#else
    lloyd(tx, sample, p_.dim, k, l2_, cent);
#endif
    if (p_.metric == Metric::cosine) {
      for (uint32_t c = 0; c < k; ++c) {
        float* v = &cent[size_t{c} * p_.dim];
        float s = std::sqrt(kernels().dot(v, v, p_.dim));
        if (s > 0)
          for (uint32_t j = 0; j < p_.dim; ++j) v[j] /= s;
      }
    }
    std::unique_lock l(mu_);
    centroids_ = std::move(cent);
    lists_.assign(k, {});
  }

  DenseParams p_;
  DistSpec dist_, l2_;
  mutable std::shared_mutex mu_;  // guards:
  std::vector<float> centroids_;  // empty: untrained, one list
  std::vector<List> lists_;
  std::vector<uint64_t> where_;  // number -> (list << 32 | position), kNone when absent
  size_t count_ = 0;
};

}  // namespace

std::unique_ptr<DenseImpl> makeLists(const DenseParams& p) {
  return std::make_unique<Lists>(p);
}

}  // namespace zvec::vec::detail
