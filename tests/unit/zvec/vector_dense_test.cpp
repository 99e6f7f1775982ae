// Dense indexes against an exhaustive reference on a seeded Gaussian
// mixture: recall of every kind and quantisation, filtered search, raw
// score conventions, retirement and rebuild, persistence and concurrency.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "vector/dense_index.h"
#include "vector/kernels.h"

namespace zvec::vec {
namespace {

// 32 dimensions, 6000 indexed rows, 100 query vectors and a top-10.
constexpr uint32_t kDim = 32;
constexpr size_t kRows = 6000;
constexpr size_t kQueries = 100;
constexpr size_t kK = 10;

struct Dataset {
  std::vector<float> rows;     // kRows * kDim
  std::vector<float> queries;  // kQueries * kDim
  // Returns the i-th kDim-wide slice of the flat array; row number i is also the number each row
  // is added under.
  std::span<const float> row(size_t i) const { return {&rows[i * kDim], kDim}; }
  std::span<const float> query(size_t i) const { return {&queries[i * kDim], kDim}; }
};

// Clustered data like real embeddings: 60 centres, points spread around them.
const Dataset& data() {
  // Built once on first use, as a function-local static, from a fixed seed, so every run and every
  // test sees the same points. Centres are drawn from N(0, 1) per coordinate, and each point is a
  // randomly picked centre plus N(0, 0.25) noise per coordinate.
  static const Dataset ds = [] {
    Dataset d;
    std::mt19937 rng(20240607);
    std::normal_distribution<float> wide(0.0f, 1.0f), narrow(0.0f, 0.25f);
    std::vector<float> centres(60 * kDim);
    for (auto& x : centres) x = wide(rng);
    std::uniform_int_distribution<size_t> pick(0, 59);
    auto draw = [&](std::vector<float>& out, size_t n) {
      out.resize(n * kDim);
      for (size_t i = 0; i < n; ++i) {
        size_t c = pick(rng);
        for (uint32_t j = 0; j < kDim; ++j) out[i * kDim + j] = centres[c * kDim + j] + narrow(rng);
      }
    };
    draw(d.rows, kRows);
    draw(d.queries, kQueries);
    return d;
  }();
  return ds;
}

// Accumulates in double. l2 returns the squared distance without a square root, cosine returns 1
// minus the cosine, and every other metric returns the plain dot product. For a = (1, 0) and b =
// (1, 1): l2 = 1, dot = 1, cosine = 1 - 1/sqrt2.
double refScore(Metric m, std::span<const float> a, std::span<const float> b) {
  double dot = 0, l2 = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double(a[i]) * b[i];
    l2 += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  switch (m) {
    case Metric::l2:
      return l2;
    case Metric::cosine:
      return 1.0 - dot / std::sqrt(na * nb);
    default:
      return dot;
  }
}

// Exhaustive top-k among the rows `keep` accepts.
template <class Keep>
std::vector<uint32_t> exactTopK(Metric m, std::span<const float> q, size_t k, Keep keep) {
  // Inner product ranks larger first, so its score is negated to sort ascending like the
  // distances. Ties fall to the lower row number because the pair compares its second member next.
  std::vector<std::pair<double, uint32_t>> all;
  for (uint32_t i = 0; i < kRows; ++i) {
    if (!keep(i)) continue;
    double s = refScore(m, q, data().row(i));
    all.emplace_back(m == Metric::ip ? -s : s, i);
  }
  // Caps k at the number of kept rows so partial_sort stays in range: k = 10 with 3 kept rows
  // returns 3 ids.
  size_t n = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + n, all.end());
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(all[i].second);
  return ids;
}
std::vector<uint32_t> exactTopK(Metric m, std::span<const float> q, size_t k) {
  return exactTopK(m, q, k, [](uint32_t) { return true; });
}

// Adds every row under its own row number. Failures are reported through EXPECT, but the index is
// still returned.
std::unique_ptr<DenseIndex> build(const DenseParams& p) {
  auto idx = DenseIndex::create(p);
  EXPECT_TRUE(idx.has_value());
  for (uint32_t i = 0; i < kRows; ++i) EXPECT_TRUE((*idx)->add(i, data().row(i)).has_value());
  return std::move(*idx);
}

// Counts how many of each query's exact top-kK appear among the results, ignoring order, and
// divides by the total wanted over all queries. For example, 950 found out of 1000 wanted gives
// 0.95. A null `allowed` admits every row.
double recall(const DenseIndex& idx, int ef, const roaring::Roaring* allowed = nullptr) {
  size_t hit = 0, want = 0;
  for (size_t qi = 0; qi < kQueries; ++qi) {
    auto truth = exactTopK(idx.params().metric, data().query(qi), kK,
                           [&](uint32_t i) { return allowed == nullptr || allowed->contains(i); });
    auto got = idx.search(data().query(qi), {.k = kK, .ef = ef, .allowed = allowed});
    EXPECT_TRUE(got.has_value());
    std::set<uint32_t> t(truth.begin(), truth.end());
    for (const Hit& h : *got) hit += t.count(h.doc);
    want += truth.size();
  }
  return double(hit) / double(want);
}

TEST(VectorDense, ApproximateRecallAgainstExactSearch) {
  struct Case {
    const char* name;
    DenseParams p;
    bool train;  // IVF answers exactly until rebuild trains it
    int ef;
    double min_recall;
  } cases[] = {
      {"hnsw l2",
       {.dim = kDim, .metric = Metric::l2, .m = 16, .ef_construction = 100},
       false,
       64,
       0.95},
      {"hnsw cosine",
       {.dim = kDim, .metric = Metric::cosine, .m = 16, .ef_construction = 100},
       false,
       64,
       0.95},
      {"hnsw ip",
       {.dim = kDim, .metric = Metric::ip, .m = 16, .ef_construction = 100},
       false,
       64,
       0.95},
      {"hnsw fp16", {.dim = kDim, .quantize = Quantize::fp16}, false, 64, 0.95},
      {"hnsw int8", {.dim = kDim, .quantize = Quantize::int8}, false, 64, 0.95},
      {"hnsw int4", {.dim = kDim, .quantize = Quantize::int4}, false, 128, 0.9},
      {"hnsw rabitq", {.dim = kDim, .quantize = Quantize::rabitq}, false, 128, 0.9},
      {"ivf trained", {.dim = kDim, .kind = Kind::ivf, .n_list = 64}, true, 100, 0.9},
      {"ivf default lists",
       {.dim = kDim, .metric = Metric::cosine, .kind = Kind::ivf},
       true,
       100,
       0.9},
      {"flat", {.dim = kDim, .kind = Kind::flat}, false, 0, 1.0},
  };
  roaring::Roaring all;
  all.addRange(0, kRows);
  for (const Case& c : cases) {
    auto idx = build(c.p);
    // The IVF cases are trained over every row; 440 fills the set with 0..kRows-1, since the end
    // of addRange is exclusive.
    if (c.train) {
      ASSERT_TRUE(idx->rebuild(all).has_value()) << c.name;
    }
    // int4 and rabitq get a wider beam (128) and a lower bar (0.9) than the other quantisations.
    EXPECT_GE(recall(*idx, c.ef), c.min_recall) << c.name;
    EXPECT_EQ(idx->size(), kRows) << c.name;
  }
}

TEST(VectorDense, QuantisedIndexesHoldFewerBytesPerVector) {
  auto fp32 = build({.dim = kDim});
  auto int8 = build({.dim = kDim, .quantize = Quantize::int8});
  auto int4 = build({.dim = kDim, .quantize = Quantize::int4});
  // An unquantised index keeps no codes. One int8 byte per float is 25% of the fp32 bytes, and the
  // check allows up to 30%. int4 codes must be smaller still.
  EXPECT_EQ(fp32->memory().code_bytes, 0u);
  EXPECT_LE(int8->memory().code_bytes * 10, fp32->memory().vector_bytes * 3);
  EXPECT_LT(int4->memory().code_bytes, int8->memory().code_bytes);
}

TEST(VectorDense, ExactSearchEqualsReferenceForEveryKind) {
  for (Kind kind : {Kind::hnsw, Kind::ivf, Kind::flat}) {
    for (Metric m : {Metric::l2, Metric::cosine, Metric::ip}) {
      auto idx = build({.dim = kDim, .metric = m, .kind = kind});
      for (size_t qi = 0; qi < 10; ++qi) {
        // `linear` forces exhaustive scoring, so every kind and metric must reproduce the
        // reference exactly, including the tie order.
        auto got = idx->search(data().query(qi), {.k = kK, .linear = true});
        ASSERT_TRUE(got.has_value());
        std::vector<uint32_t> ids;
        for (const Hit& h : *got) ids.push_back(h.doc);
        EXPECT_EQ(ids, exactTopK(m, data().query(qi), kK));
      }
    }
  }
}

TEST(VectorDense, RawScoresFollowTheMetricConventions) {
  // Rows 0..2 and a query chosen so every score is easy to compute by hand.
  const float rows[3][2] = {{1, 0}, {0, 2}, {3, 4}};
  const float q[2] = {1, 1};
  struct Case {
    Metric metric;
    std::vector<Hit> want;  // best first
  } cases[] = {
      // squared L2: (1-1)^2+(0-1)^2=1, 1+1=2, 4+9=13; smallest first
      {Metric::l2, {{0, 1.0f}, {1, 2.0f}, {2, 13.0f}}},
      // 1 - cos: 1-1/sqrt2, 1-1/sqrt2, 1-7/(5 sqrt2); smallest first
      {Metric::cosine,
       {{2, float(1 - 7 / (5 * std::sqrt(2.0)))},
        {0, float(1 - 1 / std::sqrt(2.0))},
        {1, float(1 - 1 / std::sqrt(2.0))}}},
      // dot: 1, 2, 7; largest first
      {Metric::ip, {{2, 7.0f}, {1, 2.0f}, {0, 1.0f}}},
  };
  // Both the graph path and the linear path of every kind must return the same order and the raw,
  // unnegated scores. The cosine scores of rows 0 and 1 tie, and the lower number comes first.
  for (Kind kind : {Kind::hnsw, Kind::ivf, Kind::flat}) {
    for (const Case& c : cases) {
      auto idx = DenseIndex::create({.dim = 2, .metric = c.metric, .kind = kind});
      ASSERT_TRUE(idx.has_value());
      for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE((*idx)->add(i, rows[i]).has_value());
      for (bool linear : {false, true}) {
        auto got = (*idx)->search(q, {.k = 5, .linear = linear});
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
          EXPECT_EQ((*got)[i].doc, c.want[i].doc) << int(kind) << " " << int(c.metric) << " " << i;
          EXPECT_NEAR((*got)[i].score, c.want[i].score, 1e-5) << int(kind) << " " << int(c.metric);
        }
      }
    }
  }
}

TEST(VectorDense, FilteredSearchReturnsOnlyAllowedRowsWithRecall) {
  // Masks that ignore the clusters: 0.05% (exact scoring), 1%, 10%, 50%.
  std::mt19937 rng(99);
  // At 0.0005 of 6000 rows, about 3 rows are expected and the mask may even be empty. The size
  // check then expects min(10, count) hits, so the index must still find every allowed row.
  for (double sel : {0.0005, 0.01, 0.1, 0.5}) {
    roaring::Roaring allowed;
    std::bernoulli_distribution keep(sel);
    for (uint32_t i = 0; i < kRows; ++i) {
      if (keep(rng)) allowed.add(i);
    }
    for (Quantize qz : {Quantize::none, Quantize::int8}) {
      auto idx = build({.dim = kDim, .quantize = qz});
      for (size_t qi = 0; qi < 20; ++qi) {
        auto got = idx->search(data().query(qi), {.k = kK, .ef = 64, .allowed = &allowed});
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), std::min<size_t>(kK, allowed.cardinality())) << sel;
        for (const Hit& h : *got) EXPECT_TRUE(allowed.contains(h.doc)) << sel;
      }
      EXPECT_GE(recall(*idx, 64, &allowed), 0.95) << sel << " q" << int(qz);
    }
  }
  auto idx = build({.dim = kDim});
  roaring::Roaring none;
  // An empty mask yields an empty result rather than an error.
  auto got = idx->search(data().query(0), {.k = kK, .allowed = &none});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
}

// A small filtered set is scored exactly through the number-to-row table
// (batched and prefetched); wide vectors as real embeddings have.
TEST(VectorDense, ExactScoringOfFilteredWideVectorsEqualsReference) {
  constexpr uint32_t d = 96;
  constexpr uint32_t rows = 4000;
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> x(size_t{rows} * d), q(d);
  for (auto& v : x) v = g(rng);
  for (auto& v : q) v = g(rng);
  // Every 50th of 4000 rows gives 80 allowed rows.
  roaring::Roaring allowed;  // every 50th row: 2%, below the graph's threshold
  for (uint32_t i = 0; i < rows; i += 50) allowed.add(i);
  std::vector<std::pair<double, uint32_t>> ref;
  for (uint32_t i : allowed) {
    double s = 0;
    for (uint32_t j = 0; j < d; ++j)
      s += (double(q[j]) - x[i * d + j]) * (double(q[j]) - x[i * d + j]);
    ref.emplace_back(s, i);
  }
  // The reference is ordered by distance, then by row number. The score tolerance at 569 is
  // relative, at 0.1% of the expected distance.
  std::sort(ref.begin(), ref.end());
  for (Kind kind : {Kind::hnsw, Kind::flat}) {
    auto idx = DenseIndex::create({.dim = d, .kind = kind});
    ASSERT_TRUE(idx.has_value());
    for (uint32_t i = 0; i < rows; ++i)
      ASSERT_TRUE((*idx)->add(i, {&x[size_t{i} * d], d}).has_value());
    auto got = (*idx)->search(q, {.k = 10, .allowed = &allowed});
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ((*got)[i].doc, ref[i].second) << int(kind) << " " << i;
      EXPECT_NEAR((*got)[i].score, ref[i].first, 1e-3 * ref[i].first) << int(kind) << " " << i;
    }
  }
}

// A filter wide enough for the graph, whose rows all lie in a cluster far from the query:
// the walk meets only rejected rows around the query and may never cross to the allowed
// ones. The answer must still be the exact top-k of the allowed rows, at a small beam and at
// a large one.
TEST(VectorDense, FilteredSearchFarFromTheQueryIsExact) {
  constexpr uint32_t d = 16;
  constexpr uint32_t rows = 4000;
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> x(size_t{rows} * d);
  // The allowed rows, every fourth one (1000 of 4000), are shifted by +40 on the first axis. The
  // queries, drawn from N(0, 1), therefore sit among rejected rows only.
  roaring::Roaring allowed;  // every fourth row, moved far along the first axis
  for (uint32_t i = 0; i < rows; ++i) {
    for (uint32_t j = 0; j < d; ++j) x[size_t{i} * d + j] = g(rng);
    if (i % 4 == 0) {
      x[size_t{i} * d] += 40.0f;
      allowed.add(i);
    }
  }
  auto idx = DenseIndex::create({.dim = d, .m = 8, .ef_construction = 40});
  ASSERT_TRUE(idx.has_value());
  for (uint32_t i = 0; i < rows; ++i)
    ASSERT_TRUE((*idx)->add(i, {&x[size_t{i} * d], d}).has_value());
  for (int qi = 0; qi < 10; ++qi) {
    std::vector<float> q(d);
    for (auto& v : q) v = g(rng);
    std::vector<std::pair<double, uint32_t>> ref;
    for (uint32_t i : allowed) {
      double s = 0;
      for (uint32_t j = 0; j < d; ++j)
        s += (double(q[j]) - x[size_t{i} * d + j]) * (double(q[j]) - x[size_t{i} * d + j]);
      ref.emplace_back(s, i);
    }
    std::sort(ref.begin(), ref.end());
    // Both a beam smaller than the answer's reach and a wide one must return the exact top 10.
    for (int ef : {10, 400}) {
      auto got = (*idx)->search(q, {.k = 10, .ef = ef, .allowed = &allowed});
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), 10u) << "query " << qi << " ef " << ef;
      for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ((*got)[i].doc, ref[i].second) << "query " << qi << " ef " << ef << " #" << i;
    }
  }
}

// The exact scoring of a small filtered set resolves numbers to rows in batches, reads
// vectors ahead and scores four rows at a time. Against a brute-force model over the rows
// the index holds (the one-row kernel's distances, ties to the lower number), with what
// trips such a path: retired rows and replaced rows still named by the filter, numbers
// without a vector, duplicate vectors (ties), and filters of 0, 1, k-1, k, k+1 live rows
// and around the batch size, at dimensions with and without a SIMD tail.
TEST(VectorDense, ExactScoringOfFilteredRowsEqualsBruteForceModel) {
  constexpr size_t k = 10;
  constexpr uint32_t rows = 3000;
  const KernelSet& ker = kernels();
  struct Index {
    Metric metric;
    Kind kind;
    Quantize quantize;
  };
  const Index kinds[] = {{Metric::l2, Kind::hnsw, Quantize::none},
                         {Metric::ip, Kind::hnsw, Quantize::none},
                         {Metric::l2, Kind::hnsw, Quantize::int8},
                         {Metric::l2, Kind::flat, Quantize::none}};
  // Sizes 0, 1, k-1, k and k+1 probe the top-k edges, and 255 to 257 straddle the batch size. Each
  // filter also names five dead numbers and two never-added ones (678 to 680).
  const size_t sizes[] = {0, 1, k - 1, k, k + 1, 255, 256, 257, 600};
  for (uint32_t d : {19u, 128u}) {
    for (const Index& ix : kinds) {
      SCOPED_TRACE(testing::Message() << "d " << d << " metric " << int(ix.metric) << " kind "
                                      << int(ix.kind) << " quantize " << int(ix.quantize));
      // The seed differs for each dimension, kind and quantisation, so each combination draws its
      // own data.
      std::mt19937 rng(d * 7 + int(ix.kind) * 3 + int(ix.quantize));
      std::normal_distribution<float> g(0.0f, 1.0f);
      auto idx = DenseIndex::create(
          {.dim = d, .metric = ix.metric, .kind = ix.kind, .quantize = ix.quantize});
      ASSERT_TRUE(idx.has_value());
      // number -> vector of every row the index holds and has not retired
      std::map<uint32_t, std::vector<float>> live;
      std::vector<float> v(d);
      for (uint32_t i = 0; i < rows; ++i) {
        // When i % 5 == 1, v keeps the previous row's values, so rows 1, 6, 11... duplicate rows
        // 0, 5, 10...
        if (i % 5 != 1) {  // every fifth row repeats the one before: equal distances
          for (auto& x : v) x = g(rng);
        }
        ASSERT_TRUE((*idx)->add(i, v).has_value());
        live[i] = v;
      }
      std::vector<uint32_t> dead;
      // Rows 3, 10, 17... are removed from both the index and the model.
      for (uint32_t i = 3; i < rows; i += 7) {  // deleted rows
        (*idx)->remove(i);
        live.erase(i);
        dead.push_back(i);
      }
      // Rows 5, 16, 27... that are still live are re-added under rows + i with a new vector. Those
      // numbers reach at most 5999, below rows * 3 (9000), so 9000 and 1 << 30 at 679 are never
      // present.
      for (uint32_t i = 5; i < rows; i += 11) {  // replaced rows: a new number, the old retired
        if (!live.contains(i)) continue;
        for (auto& x : v) x = g(rng);
        (*idx)->remove(i);
        live.erase(i);
        dead.push_back(i);
        ASSERT_TRUE((*idx)->add(rows + i, v).has_value());
        live[rows + i] = v;
      }
      std::vector<uint32_t> numbers;
      for (auto& [num, vec] : live) numbers.push_back(num);
      for (size_t size : sizes) {
        std::shuffle(numbers.begin(), numbers.end(), rng);
        roaring::Roaring allowed;
        for (size_t i = 0; i < size; ++i) allowed.add(numbers[i]);
        // Named by the filter but not searchable: retired, replaced, never added.
        for (size_t i = 0; i < 5; ++i) allowed.add(dead[(size + i * 13) % dead.size()]);
        allowed.add(rows * 3);
        allowed.add(1u << 30);
        for (int qi = 0; qi < 3; ++qi) {
          std::vector<float> q(d);
          for (auto& x : q) x = g(rng);
          // On the third query the vector equals a live row, so its distance is 0 and any
          // duplicate of that row ties with it.
          if (qi == 2 && size > 0) q = live[numbers[0]];  // a query equal to a row
          std::vector<std::pair<float, uint32_t>> model;
          for (size_t i = 0; i < size; ++i) {
            const float* r = live[numbers[i]].data();
            // The model scores with the index's own one-row kernels, which is why 702 can compare
            // scores with exact float equality. The ip distance is negated for sorting and negated
            // back into `raw`.
            float dist =
                ix.metric == Metric::ip ? -ker.dot(q.data(), r, d) : ker.l2sq(q.data(), r, d);
            model.emplace_back(dist, numbers[i]);
          }
          std::sort(model.begin(), model.end());
          // Keeps the best k, or fewer when the filter holds fewer live rows.
          model.resize(std::min(model.size(), k));
          for (bool linear : {false, true}) {
            auto got = (*idx)->search(q, {.k = k, .linear = linear, .allowed = &allowed});
            ASSERT_TRUE(got.has_value());
            ASSERT_EQ(got->size(), model.size()) << "size " << size << " linear " << linear;
            for (size_t i = 0; i < model.size(); ++i) {
              const float raw = ix.metric == Metric::ip ? -model[i].first : model[i].first;
              EXPECT_EQ((*got)[i].doc, model[i].second)
                  << "size " << size << " query " << qi << " linear " << linear << " #" << i;
              EXPECT_EQ((*got)[i].score, raw)
                  << "size " << size << " query " << qi << " linear " << linear << " #" << i;
            }
          }
        }
      }
    }
  }
}

TEST(VectorDense, BeamIsAtLeastTopK) {
  auto idx = build({.dim = kDim});
  // k = 500 exceeds ef = 10, so the index must widen its beam to at least k. The check then
  // expects 500 distinct rows sorted by ascending score.
  auto got = idx->search(data().query(0), {.k = 500, .ef = 10});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 500u);
  std::set<uint32_t> unique;
  for (const Hit& h : *got) unique.insert(h.doc);
  EXPECT_EQ(unique.size(), 500u);
  EXPECT_TRUE(std::is_sorted(got->begin(), got->end(),
                             [](const Hit& a, const Hit& b) { return a.score < b.score; }));
}

TEST(VectorDense, RetiredNumbersNeverComeBackAndRebuildDropsThem) {
  for (Kind kind : {Kind::hnsw, Kind::ivf, Kind::flat}) {
    auto idx = build({.dim = kDim, .kind = kind});
    // Retire every row nearest to query 0, half through remove, half by
    // leaving them out of the live set at rebuild.
    auto near = exactTopK(Metric::l2, data().query(0), 40);
    roaring::Roaring live;
    live.addRange(0, kRows);
    for (size_t i = 0; i < near.size(); ++i) {
      if (i % 2 == 0) idx->remove(near[i]);
      live.remove(near[i]);
    }
    idx->remove(kRows + 100);  // unknown: ignored
    ASSERT_TRUE(idx->rebuild(live).has_value());
    // The expected size is 6000 - 40 = 5960. The unknown number at 736 changes nothing.
    EXPECT_EQ(idx->size(), kRows - near.size()) << int(kind);
    std::set<uint32_t> gone(near.begin(), near.end());
    for (bool linear : {false, true}) {
      auto got = idx->search(data().query(0), {.k = kK, .ef = 200, .linear = linear});
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->size(), kK);
      for (const Hit& h : *got) EXPECT_EQ(gone.count(h.doc), 0u) << int(kind);
    }
  }
}

TEST(VectorDense, HnswRebuildAfterHeavyRetirementKeepsRecall) {
  auto idx = build({.dim = kDim, .quantize = Quantize::int8});
  roaring::Roaring live;
  // Only even numbers stay live, so the rebuild keeps 3000 rows.
  for (uint32_t i = 0; i < kRows; i += 2) live.add(i);  // half retired: full rebuild
  ASSERT_TRUE(idx->rebuild(live).has_value());
  EXPECT_EQ(idx->size(), kRows / 2);
  size_t hit = 0;
  for (size_t qi = 0; qi < kQueries; ++qi) {
    auto truth = exactTopK(Metric::l2, data().query(qi), kK, [](uint32_t i) { return i % 2 == 0; });
    auto got = idx->search(data().query(qi), {.k = kK, .ef = 64});
    ASSERT_TRUE(got.has_value());
    std::set<uint32_t> t(truth.begin(), truth.end());
    for (const Hit& h : *got) hit += t.count(h.doc);
  }
  EXPECT_GE(double(hit) / (kQueries * kK), 0.95);
  // New numbers keep working after the rebuild.
  ASSERT_TRUE(idx->add(kRows + 1, data().query(0)).has_value());
  auto got = idx->search(data().query(0), {.k = 1});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].doc, kRows + 1);
}

// Adds and removes made while a rebuild runs are in the rebuilt index: nothing added
// meanwhile is lost and nothing removed meanwhile comes back.
TEST(VectorDense, RebuildKeepsWritesMadeWhileItRuns) {
  struct Case {
    const char* name;
    DenseParams p;
  } cases[] = {
      {"hnsw", {.dim = kDim, .m = 12, .ef_construction = 64}},
      {"hnsw int8", {.dim = kDim, .m = 12, .ef_construction = 64, .quantize = Quantize::int8}},
      {"ivf", {.dim = kDim, .kind = Kind::ivf}},
      {"flat", {.dim = kDim, .kind = Kind::flat}},
  };
  // kFirst is 1200.
  constexpr uint32_t kFirst = kRows / 5;
  for (const Case& c : cases) {
    auto created = DenseIndex::create(c.p);
    ASSERT_TRUE(created.has_value()) << c.name;
    DenseIndex& idx = **created;
    std::set<uint32_t> want;
    for (uint32_t i = 0; i < kFirst; ++i) {
      ASSERT_TRUE(idx.add(i, data().row(i)).has_value());
      want.insert(i);
    }
    // A third retired, so the graph is built afresh; numbers from kFirst on are kept as the
    // collection keeps rows written after it took its live set.
    roaring::Roaring live;
    // Every number from kFirst up to 2^32 - 1 counts as live, so rows added while the rebuild runs
    // are kept by it. Of the first 1200 rows, those with i % 3 == 0 (400 rows) are retired.
    live.addRange(kFirst, uint64_t{1} << 32);
    for (uint32_t i = 0; i < kFirst; ++i) {
      if (i % 3 == 0)
        want.erase(i);
      else
        live.add(i);
    }
    std::atomic<bool> rebuilt{false};
    std::thread rebuild([&] {
      EXPECT_TRUE(idx.rebuild(live).has_value()) << c.name;
      rebuilt = true;
    });
    // Writes until the rebuild is over, then a few more.
    uint32_t next = kFirst, during = 0;
    // `after` counts adds made once the rebuild has finished; the loop stops after 50 of those or
    // when the rows run out. `during` counts adds made while it ran.
    for (int after = 0; after < 50 && next < kRows; ++next) {
      ASSERT_TRUE(idx.add(next, data().row(next)).has_value());
      want.insert(next);
      if (next % 7 == 0) {
        // The modulus makes `gone` smaller than `next`, so it names an already added number. That
        // number may already be gone, in which case both removals do nothing. `next` is at least
        // 1200 here, so the modulus is never zero.
        const auto gone = static_cast<uint32_t>((uint64_t{next} * 2654435761u) % next);
        idx.remove(gone);
        want.erase(gone);
      }
      if (rebuilt)
        ++after;
      else
        ++during;
    }
    rebuild.join();
    EXPECT_EQ(idx.size(), want.size()) << c.name << " with " << during << " adds meanwhile";
    for (size_t qi = 0; qi < 20; ++qi) {
      auto truth = exactTopK(Metric::l2, data().query(qi), kK,
                             [&](uint32_t i) { return want.count(i) > 0; });
      // The linear search must match the exact reference over `want` exactly, so any lost add or
      // revived removal shows up.
      auto got = idx.search(data().query(qi), {.k = kK, .linear = true});
      ASSERT_TRUE(got.has_value());
      std::vector<uint32_t> ids;
      for (const Hit& h : *got) ids.push_back(h.doc);
      EXPECT_EQ(ids, truth) << c.name << " query " << qi;
    }
  }
}

TEST(VectorDense, InvalidInputIsRefused) {
  auto idx = DenseIndex::create({.dim = 4});
  ASSERT_TRUE(idx.has_value());
  const float ok[4] = {1, 2, 3, 4}, bad[3] = {1, 2, 3};
  const float nan[4] = {1, NAN, 3, 4};
  struct Case {
    const char* what;
    std::expected<void, Error> got;
  };
  // Number 1 is added first so that re-adding it later is refused as present. The three refused
  // adds leave the size at 1, as 865 checks.
  ASSERT_TRUE((*idx)->add(1, ok).has_value());
  Case cases[] = {
      {"short vector", (*idx)->add(2, bad)},
      {"non-finite", (*idx)->add(3, nan)},
      {"number present", (*idx)->add(1, ok)},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error().code, Err::InvalidArgument) << c.what;
  }
  auto s = (*idx)->search(bad, {.k = 1});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code, Err::InvalidArgument);
  // A zero dimension, an m of 1000 and a negative n_list are each refused at create.
  for (DenseParams p : {DenseParams{.dim = 0}, DenseParams{.dim = 8, .m = 1000},
                        DenseParams{.dim = 8, .n_list = -1}}) {
    auto c = DenseIndex::create(p);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().code, Err::InvalidArgument);
  }
  EXPECT_EQ((*idx)->size(), 1u);
}

class VectorDenseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the process id, so concurrent test processes use separate
    // directories. TearDown deletes it.
    dir_ =
        std::filesystem::temp_directory_path() / ("zvec_vector_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::filesystem::path dir_;
};

TEST_F(VectorDenseFiles, SaveAndLoadGiveTheSameAnswers) {
  roaring::Roaring live;
  live.addRange(0, kRows);
  // Row 5 is retired through the live set and row 7 through remove, so the saved file must reflect
  // both.
  live.remove(5);
  const DenseParams params[] = {
      {.dim = kDim, .metric = Metric::cosine},
      {.dim = kDim, .quantize = Quantize::int4},
      {.dim = kDim, .metric = Metric::ip, .kind = Kind::ivf, .n_list = 16},
      {.dim = kDim, .kind = Kind::flat},
  };
  for (const DenseParams& p : params) {
    auto idx = build(p);
    idx->remove(7);
    ASSERT_TRUE(idx->rebuild(live).has_value());
    ASSERT_TRUE(idx->save(path("dense.idx")).has_value());
    // After a successful save no temporary file may be left beside the target.
    EXPECT_FALSE(std::filesystem::exists(path("dense.idx.tmp")));
    auto back = DenseIndex::load(path("dense.idx"));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ((*back)->size(), idx->size());
    EXPECT_EQ((*back)->params().quantize, p.quantize);
    for (size_t qi = 0; qi < 20; ++qi) {
      for (bool linear : {false, true}) {
        SearchOptions o{.k = kK, .ef = 50, .linear = linear};
        EXPECT_EQ(*idx->search(data().query(qi), o), *(*back)->search(data().query(qi), o));
      }
    }
    // The loaded index keeps growing like the original.
    ASSERT_TRUE((*back)->add(kRows, data().query(0)).has_value());
    // A linear search with k = kRows + 1 returns every row, which is one more than the original
    // now holds.
    auto all = (*back)->search(data().query(0), {.k = kRows + 1, .linear = true});
    EXPECT_EQ(all->size(), idx->size() + 1);
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const Hit& h) { return h.doc == kRows; }));
  }
}

TEST_F(VectorDenseFiles, DamagedFilesAreRefused) {
  auto idx = build({.dim = kDim});
  ASSERT_TRUE(idx->save(path("a.idx")).has_value());
  std::string bytes;
  {
    std::ifstream in(path("a.idx"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto write = [&](const std::string& b) {
    std::ofstream out(path("b.idx"), std::ios::binary | std::ios::trunc);
    out << b;
  };
  std::string flipped = bytes;
  // One bit of the middle byte is flipped. The cases also cover a file cut by 100 bytes, an empty
  // file and plain text; each must load as Corrupt.
  flipped[bytes.size() / 2] ^= 0x40;
  struct Case {
    const char* what;
    std::string content;
    Err want;
  } cases[] = {
      {"flipped byte", flipped, Err::Corrupt},
      {"truncated", bytes.substr(0, bytes.size() - 100), Err::Corrupt},
      {"empty", "", Err::Corrupt},
      {"other file", "hello world, this is not an index", Err::Corrupt},
  };
  for (const Case& c : cases) {
    write(c.content);
    auto r = DenseIndex::load(path("b.idx"));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().code, c.want) << c.what;
  }
  auto missing = DenseIndex::load(path("missing.idx"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, Err::NotFound);
  // Saving into a directory that does not exist fails with Io. A missing file at 944 fails with
  // NotFound.
  auto nodir = idx->save(path("no/such/dir/x.idx"));
  ASSERT_FALSE(nodir.has_value());
  EXPECT_EQ(nodir.error().code, Err::Io);
}

// The file layout is a contract with files already on disk: these small
// indexes (rows (1,0), (0,2), (3,4) as numbers 10..12, number 11 removed)
// must still load and answer, and save back to exactly the same bytes.
TEST_F(VectorDenseFiles, FileLayoutMatchesGoldenSamples) {
  static const char kHnsw[] =
      "\x5a\x56\x45\x43\x44\x4e\x53\x31\x01\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00"
      "\x08"
      "\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00"
      "\x01"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00\x01\x0a\x00\x00\x00\x00"
      "\x00"
      "\x02\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x0b\x00\x00\x00\x01\x01\x02\x00\x00\x00\x00"
      "\x00"
      "\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00"
      "\x00"
      "\x00\x00\x00\x00\x00\x00\x80\x3f\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x00\x00\x40"
      "\x40"
      "\x00\x00\x80\x40\x47\x18\x69\x4b\x32\x15\xae\x86";
  static const char kFlat[] =
      "\x5a\x56\x45\x43\x44\x4e\x53\x31\x01\x00\x00\x00\x02\x00\x00\x02\x00\x00\x00\x04\x00\x00\x00"
      "\x08"
      "\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x00\x00"
      "\x00"
      "\x00\x00\x00\x0a\x00\x00\x00\x0c\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x80\x3f"
      "\x00"
      "\x00\x00\x00\x00\x00\x40\x40\x00\x00\x80\x40\x02\x73\x31\xe7\xe4\xae\xa0\xf4";
  struct Case {
    const char* name;
    std::string bytes;
    Kind kind;
  } cases[] = {
      {"hnsw", std::string(kHnsw, sizeof kHnsw - 1), Kind::hnsw},
      {"flat", std::string(kFlat, sizeof kFlat - 1), Kind::flat},
  };
  for (const Case& c : cases) {
    {
      std::ofstream out(path("golden.idx"), std::ios::binary | std::ios::trunc);
      out << c.bytes;
    }
    auto idx = DenseIndex::load(path("golden.idx"));
    ASSERT_TRUE(idx.has_value()) << c.name << ": " << idx.error().message;
    EXPECT_EQ((*idx)->params().kind, c.kind);
    EXPECT_EQ((*idx)->params().dim, 2u);
    EXPECT_EQ((*idx)->params().m, 4);
    EXPECT_EQ((*idx)->size(), 2u);
    const float q[2] = {1, 1};
    // Against the query (1, 1), rows (1, 0) and (3, 4) score squared distances of 1 and 13. Number
    // 11 is absent because it was removed.
    EXPECT_EQ(*(*idx)->search(q, {.k = 5}), (std::vector<Hit>{{10, 1.0f}, {12, 13.0f}})) << c.name;
    ASSERT_TRUE((*idx)->save(path("again.idx")).has_value());
    std::ifstream in(path("again.idx"), std::ios::binary);
    std::string again((std::istreambuf_iterator<char>(in)), {});
    // Saving again must reproduce the sample byte for byte.
    EXPECT_EQ(again, c.bytes) << c.name;
  }
}

TEST(VectorDense, ConcurrentAddsAndSearches) {
  for (Quantize qz : {Quantize::none, Quantize::int8}) {
    auto created =
        DenseIndex::create({.dim = kDim, .m = 12, .ef_construction = 64, .quantize = qz});
    ASSERT_TRUE(created.has_value());
    DenseIndex& idx = **created;
    std::atomic<uint32_t> next{0};
    std::atomic<bool> done{false};
    std::atomic<size_t> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        // fetch_add hands each number to exactly one writer, so all kRows rows are added once
        // across the four threads.
        for (uint32_t i; (i = next.fetch_add(1)) < kRows;) {
          if (!idx.add(i, data().row(i)).has_value()) ++bad;
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        // Each reader starts at its own query and cycles through them until `done` is set. `bad`
        // counts failed calls and any hit numbered kRows or higher.
        for (size_t qi = t; !done.load(); qi = (qi + 1) % kQueries) {
          auto got = idx.search(data().query(qi), {.k = kK, .ef = 32});
          if (!got.has_value()) ++bad;
          for (const Hit& h : *got) bad += h.doc >= kRows;
        }
      });
    }
    // The writers are joined first, and only then is `done` set, so the readers keep searching for
    // the whole time rows are being added.
    for (int t = 0; t < 4; ++t) threads[t].join();
    done = true;
    for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(bad.load(), 0u);
    EXPECT_EQ(idx.size(), kRows);
    EXPECT_GE(recall(idx, 64), 0.9);
  }
}

}  // namespace
}  // namespace zvec::vec
