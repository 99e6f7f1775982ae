// Filtered k-NN where the filter keeps few rows (1 %): the store answers by scoring the matching
// rows, so each query is set against an exact scan of the same rows done here, in this process,
// by plain code with the same distance kernel.
//
//   index  the dense index alone: DenseIndex::search with the matching rows as the allowed set
//   store  the whole store query through the C interface, as the server sends it: filter text
//          "tag = 0", query vector, top 10, output column "_seq" (filter evaluation, scoring and
//          the documents handed out)
//   scan   the peer: distances to every matching row of a contiguous array, then the best 10
//
// Data: BENCH_N (200,000) seeded clustered vectors of 128 dimensions (1,024 Gaussian centres)
// and 1,000 queries from the same mixture; row i carries the tag (i * 7919) % 100, so "tag = 0"
// keeps every hundredth row. The index (HNSW, M 16, ef_construction 100) and the collection are
// kept under bench/data/ and built only when missing (BENCH_FRESH=1 rebuilds them).
// Method: one thread, one query per call; each side warmed by one untimed pass, then
// BENCH_ROUNDS (7) passes interleaved index store scan, index store scan, ...; the table shows
// the median queries/s, per-row cost and the median ratio to the scan with its range. Run pinned
// (scripts/bench uses taskset -c 0). Every answer is checked against the scan's.
//
// Instruction counts: BENCH_SIDE=index|store|scan runs BENCH_QUERIES (100) queries of that side
// only, so that
//   valgrind --tool=callgrind --toggle-collect='zvec::vec::DenseIndex::search*' ...
//   valgrind --tool=callgrind --toggle-collect=zvec_collection_query ...
// count the instructions of exactly those calls.
#include <benchmark/benchmark.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vector/dense_index.h"
#include "vector/kernels.h"
#include "zvec/zvec_c_api.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kDim = 128;
constexpr uint32_t kCentres = 1024;
constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;
constexpr uint64_t kSeed = 20260607;

size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : def;
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

[[noreturn]] void die(const char* what) {
  char* e = nullptr;
  zvec_get_last_error(&e);
  std::fprintf(stderr, "zvec_subset_scan_bench: %s: %s\n", what, e ? e : "");
  std::exit(1);
}

int tagOf(size_t i) {
  return static_cast<int>((i * 7919) % 100);
}

struct Data {
  size_t n = 0;
  std::vector<float> base, queries;
  std::vector<uint32_t> subset;  // rows with tag 0, ascending
  const float* row(size_t i) const { return &base[i * kDim]; }
  const float* query(size_t i) const { return &queries[(i % kQueries) * kDim]; }
};

Data makeData(size_t n) {
  Data d;
  d.n = n;
  std::mt19937_64 rng(kSeed);
  std::normal_distribution<float> wide(0.0f, 1.0f), noise(0.0f, 0.5f);
  std::uniform_int_distribution<uint32_t> pick(0, kCentres - 1);
  std::vector<float> centres(size_t{kCentres} * kDim);
  for (auto& x : centres) x = wide(rng);
  auto draw = [&](std::vector<float>& out, size_t m) {
    out.resize(m * kDim);
    for (size_t i = 0; i < m; ++i) {
      const float* c = &centres[size_t{pick(rng)} * kDim];
      for (uint32_t j = 0; j < kDim; ++j) out[i * kDim + j] = c[j] + noise(rng);
    }
  };
  draw(d.base, n);
  draw(d.queries, kQueries);
  for (uint32_t i = 0; i < n; ++i) {
    if (tagOf(i) == 0) d.subset.push_back(i);
  }
  return d;
}

fs::path dataDir() {
  const char* src = std::getenv("KVL_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "bench" / "data";
}

// ------------------------------------------------------------------ sides

std::unique_ptr<zvec::vec::DenseIndex> indexFor(const Data& d, bool fresh) {
  using zvec::vec::DenseIndex;
  fs::path path = dataDir() / ("filtered-knn-n" + std::to_string(d.n) + ".zvi");
  if (!fresh) {
    if (auto idx = DenseIndex::load(path.string())) return std::move(*idx);
  }
  auto t0 = Clock::now();
  auto idx = DenseIndex::create({.dim = kDim, .m = 16, .ef_construction = 100});
  if (!idx) die("index parameters");
  DenseIndex& ix = **idx;
  std::atomic<uint32_t> next{0};
  auto work = [&] {
    for (uint32_t i; (i = next.fetch_add(1)) < d.n;) {
      if (!ix.add(i, {d.row(i), kDim})) die("index add");
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < 4; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  fs::create_directories(path.parent_path());
  if (!ix.save(path.string())) die("index save");
  std::printf("index: %zu vectors built in %.1f s -> %s\n", d.n, secondsSince(t0), path.c_str());
  return std::move(*idx);
}

// The collection as the server lays out an index: an id, a sequence column handed back with
// every hit, an integer tag with an inverted index and the HNSW-indexed vector.
zvec_collection_t* collectionFor(const Data& d, bool fresh) {
  fs::path dir = dataDir() / ("filtered-knn-n" + std::to_string(d.n) + ".coll");
  zvec_collection_t* c = nullptr;
  if (!fresh && fs::exists(dir / "db" / "CURRENT") &&
      zvec_collection_open(dir.c_str(), nullptr, &c) == ZVEC_OK) {
    return c;
  }
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  auto* s = zvec_collection_schema_create("bench_fknn");
  auto add = [&](const char* name, zvec_data_type_t t, uint32_t dim, zvec_index_params_t* p) {
    auto* f = zvec_field_schema_create(name, t, true, dim);
    if (p != nullptr && zvec_field_schema_set_index_params(f, p) != ZVEC_OK) die("index params");
    if (zvec_collection_schema_add_field(s, f) != ZVEC_OK) die("add field");
    zvec_field_schema_destroy(f);
    zvec_index_params_destroy(p);
  };
  add("_seq", ZVEC_DATA_TYPE_INT64, 0, nullptr);
  auto* inv = zvec_index_params_create(ZVEC_INDEX_TYPE_INVERT);
  zvec_index_params_set_invert_params(inv, true, false);
  add("tag", ZVEC_DATA_TYPE_INT32, 0, inv);
  auto* h = zvec_index_params_create(ZVEC_INDEX_TYPE_HNSW);
  zvec_index_params_set_metric_type(h, ZVEC_METRIC_TYPE_L2);
  zvec_index_params_set_hnsw_params(h, 16, 100);
  add("vec", ZVEC_DATA_TYPE_VECTOR_FP32, kDim, h);
  if (zvec_collection_create_and_open(dir.c_str(), s, nullptr, &c) != ZVEC_OK) die("create");
  zvec_collection_schema_destroy(s);
  auto t0 = Clock::now();
  std::vector<zvec_doc_t*> docs;
  for (size_t at = 0; at < d.n; at += 1000) {
    docs.clear();
    for (size_t i = at; i < std::min(d.n, at + 1000); ++i) {
      auto* doc = zvec_doc_create();
      zvec_doc_set_pk(doc, std::to_string(i).c_str());
      int64_t seq = static_cast<int64_t>(i);
      int32_t tag = tagOf(i);
      zvec_doc_add_field_by_value(doc, "_seq", ZVEC_DATA_TYPE_INT64, &seq, 8);
      zvec_doc_add_field_by_value(doc, "tag", ZVEC_DATA_TYPE_INT32, &tag, 4);
      zvec_doc_add_field_by_value(doc, "vec", ZVEC_DATA_TYPE_VECTOR_FP32, d.row(i), kDim * 4);
      docs.push_back(doc);
    }
    size_t ok = 0, failed = 0;
    if (zvec_collection_upsert(c, docs.data(), docs.size(), &ok, &failed) != ZVEC_OK || failed)
      die("upsert");
    for (auto* doc : docs) zvec_doc_destroy(doc);
  }
  if (zvec_collection_flush(c) != ZVEC_OK) die("flush");
  std::printf("collection: %zu rows loaded in %.1f s -> %s\n", d.n, secondsSince(t0), dir.c_str());
  return c;
}

using SearchFn = std::function<void(const float*, std::vector<uint32_t>&)>;

SearchFn indexSide(const zvec::vec::DenseIndex& idx, const roaring::Roaring& allowed) {
  return [&idx, &allowed](const float* q, std::vector<uint32_t>& ids) {
    auto r = idx.search({q, kDim}, {.k = kK, .allowed = &allowed});
    if (!r) die("index search");
    ids.clear();
    for (const auto& h : *r) ids.push_back(h.doc);
  };
}

SearchFn storeSide(zvec_collection_t* c) {
  return [c](const float* q, std::vector<uint32_t>& ids) {
    auto* vq = zvec_vector_query_create();
    zvec_vector_query_set_topk(vq, kK);
    zvec_vector_query_set_field_name(vq, "vec");
    zvec_vector_query_set_query_vector(vq, q, kDim * sizeof(float));
    zvec_vector_query_set_filter(vq, "tag = 0");
    const char* outs[] = {"_seq"};
    zvec_vector_query_set_output_fields(vq, outs, 1);
    zvec_doc_t** docs = nullptr;
    size_t n = 0;
    if (zvec_collection_query(c, vq, &docs, &n) != ZVEC_OK) die("store query");
    ids.clear();
    for (size_t i = 0; i < n; ++i) {
      ids.push_back(
          static_cast<uint32_t>(std::strtoul(zvec_doc_get_pk_pointer(docs[i]), nullptr, 10)));
    }
    zvec_docs_free(docs, n);
    zvec_vector_query_destroy(vq);
  };
}

// The peer of the end-to-end bench: every matching row's distance with the same run-time
// chosen kernel the store uses, then the best k.
SearchFn scanSide(const Data& d) {
  auto l2 = zvec::vec::kernels().l2sq;
  return [&d, l2, all = std::vector<std::pair<float, uint32_t>>()](
             const float* q, std::vector<uint32_t>& ids) mutable {
    all.clear();
    for (uint32_t i : d.subset) all.emplace_back(l2(d.row(i), q, kDim), i);
    const size_t k = std::min(kK, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<long>(k), all.end());
    ids.clear();
    for (size_t j = 0; j < k; ++j) ids.push_back(all[j].second);
  };
}

struct Side {
  const char* name;
  SearchFn fn;
  std::vector<double> qps;
  double median() const {
    auto v = qps;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

double pass(const Data& d, const SearchFn& fn) {
  std::vector<uint32_t> ids;
  auto t0 = Clock::now();
  for (size_t q = 0; q < kQueries; ++q) {
    fn(d.query(q), ids);
    benchmark::DoNotOptimize(ids.data());
  }
  return double(kQueries) / secondsSince(t0);
}

// Answers must agree with the scan's as sets of rows (equal distances may order differently).
size_t mismatches(const Data& d, const SearchFn& a, const SearchFn& b) {
  size_t bad = 0;
  std::vector<uint32_t> x, y;
  for (size_t q = 0; q < kQueries; ++q) {
    a(d.query(q), x);
    b(d.query(q), y);
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    bad += x != y;
  }
  return bad;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const size_t n = envSize("BENCH_N", 200000);
  const bool fresh = envSize("BENCH_FRESH", 0) != 0;
  Data d = makeData(n);
  std::printf(
      "zvec filtered k-NN bench: n %zu, d %u, %zu queries, k %zu, %zu matching rows; kernels %s\n",
      n, kDim, kQueries, kK, d.subset.size(), zvec::vec::kernels().name);
  roaring::Roaring allowed;
  allowed.addMany(d.subset.size(), d.subset.data());
  allowed.runOptimize();

  const char* only = std::getenv("BENCH_SIDE");
  std::unique_ptr<zvec::vec::DenseIndex> idx;
  zvec_collection_t* coll = nullptr;
  if (only == nullptr || std::string(only) == "index") idx = indexFor(d, fresh);
  if (only == nullptr || std::string(only) == "store") coll = collectionFor(d, fresh);

  if (only != nullptr) {
    SearchFn fn = std::string(only) == "index"   ? indexSide(*idx, allowed)
                  : std::string(only) == "store" ? storeSide(coll)
                                                 : scanSide(d);
    const size_t queries = envSize("BENCH_QUERIES", 100);
    std::vector<uint32_t> ids;
    auto t0 = Clock::now();
    for (size_t q = 0; q < queries; ++q) fn(d.query(q), ids);
    std::printf("%s: %zu queries in %.3f s\n", only, queries, secondsSince(t0));
    if (coll != nullptr && zvec_collection_close(coll) != ZVEC_OK) die("close");
    return 0;
  }

  Side s_index{"index", indexSide(*idx, allowed), {}};
  Side s_store{"store", storeSide(coll), {}};
  Side s_scan{"scan", scanSide(d), {}};
  std::printf("answers differing from the scan: index %zu, store %zu (of %zu)\n",
              mismatches(d, s_index.fn, s_scan.fn), mismatches(d, s_store.fn, s_scan.fn), kQueries);
  std::vector<Side*> sides = {&s_index, &s_store, &s_scan};
  for (Side* s : sides) pass(d, s->fn);
  const size_t rounds = std::max<size_t>(1, envSize("BENCH_ROUNDS", 7));
  for (size_t r = 0; r < rounds; ++r) {
    for (Side* s : sides) s->qps.push_back(pass(d, s->fn));
  }
  std::printf("\n%-8s %10s %12s %22s\n", "side", "q/s", "ns per row", "ratio to scan [range]");
  for (Side* s : sides) {
    std::vector<double> r;
    for (size_t i = 0; i < s->qps.size(); ++i) r.push_back(s->qps[i] / s_scan.qps[i]);
    std::sort(r.begin(), r.end());
    std::printf("%-8s %10.0f %12.1f %10.2fx [%.2f-%.2f]\n", s->name, s->median(),
                1e9 / s->median() / double(d.subset.size()), r[r.size() / 2], r.front(), r.back());
  }
  if (zvec_collection_close(coll) != ZVEC_OK) die("close");
  return 0;
}
