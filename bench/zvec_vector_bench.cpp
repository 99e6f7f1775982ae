// Dense vector search of the store against local peers, on seeded clustered
// data: HNSW build time and queries/s at the lowest ef reaching recall@10
// 0.95 (vs hnswlib compiled for this machine and Faiss HNSW), the same for
// quantised graphs (vs Faiss IndexHNSWSQ) with memory, and filtered k-NN at
// 1% and 10% selectivity (vs an exact scan of the filtered rows).
//
// Data: 200,000 vectors of 128 dimensions drawn around 1,024 Gaussian
// centres (BENCH_FULL=1: 1,000,000; BENCH_N overrides), 1,000 queries from
// the same mixture. Exact top-10 answers (unfiltered, 1% and 10% masks that
// ignore the clusters) are computed once and cached in bench/data/ beside a
// manifest of the seed and parameters.
//
// Protocol: one thread, one query per call; each side warmed by one untimed
// pass, then timed passes interleaved A B A B A B; the table shows median
// figures and the median ratio with its spread. Run pinned (scripts/bench
// uses taskset -c 0).
#include <benchmark/benchmark.h>
#include <sys/utsname.h>
#include <roaring/roaring.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vector/dense_index.h"
#include "vector/kernels.h"

#ifdef KVL_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif
#ifdef ZVEC_HAVE_FAISS
#include <faiss/IndexHNSW.h>
#include <omp.h>
#endif

namespace {

using zvec::vec::DenseIndex;
using zvec::vec::DenseParams;
using zvec::vec::Quantize;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDim = 128;
constexpr uint32_t kCentres = 1024;
constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;
constexpr uint64_t kSeed = 20260607;
// Graph degree and construction ef, shared by our index, hnswlib and Faiss so that their builds
// and graphs are compared at the same settings.
constexpr int kM = 16;
constexpr int kEfc = 100;
// Number of timed passes per side in interleave, after the one warm-up pass.
constexpr int kRounds = 7;
// Must stay ascending: lowestEf stops at the first ef reaching 0.95. The Faiss SQ fallback uses
// the last entry, 1024.
const int kEfSweep[] = {10, 12,  16,  20,  24,  32,  40,  48,  64,  80,
                        96, 128, 160, 192, 256, 384, 512, 768, 1024};

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// An unset or empty variable gives def; a non-numeric value parses to 0 by strtoull.
size_t envSize(const char* name, size_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 10) : def;
}

// ------------------------------------------------------------------ data

struct Data {
  size_t n = 0;
  std::vector<float> base;              // n * kDim
  std::vector<float> queries;           // kQueries * kDim
  // Both masks are built by walking i upward, so they are ascending. roaring's addMany and the
  // scans read them in that order.
  std::vector<uint32_t> mask1, mask10;  // filter rows, ascending
  // exact top-10 per query: unfiltered, 1% and 10%
  std::vector<uint32_t> gt, gt1, gt10;
  // Row-major layout: row i occupies base[i*kDim, (i+1)*kDim).
  const float* row(size_t i) const { return &base[i * kDim]; }
  const float* query(size_t i) const { return &queries[i * kDim]; }
};

// Each vector picks a centre uniformly and adds N(0, 0.5) noise to every coordinate. It draws from
// the caller's rng, so the call order in makeData fixes the data for a given seed.
void draw(std::mt19937_64& rng, const std::vector<float>& centres, std::vector<float>& out,
          size_t n) {
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::uniform_int_distribution<uint32_t> pick(0, kCentres - 1);
  out.resize(n * kDim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[size_t{pick(rng)} * kDim];
    for (uint32_t j = 0; j < kDim; ++j) out[i * kDim + j] = c[j] + noise(rng);
  }
}

// Queries are striped over the threads (thread t takes q = t, t+threads, ...). Each writes only
// its own kK slots of gt, so no locking is needed. A null rows means every one of the n rows is a
// candidate.
std::vector<uint32_t> exactTopK(const Data& d, const std::vector<uint32_t>* rows) {
  std::vector<uint32_t> gt(kQueries * kK);
  const auto& k = zvec::vec::kernels();
  // hardware_concurrency may report 0 when unknown; the clamp keeps 1 to 4 workers.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, uint32_t>> all;
      for (size_t q = t; q < kQueries; q += threads) {
        all.clear();
        auto consider = [&](uint32_t i) {
          all.emplace_back(k.l2sq(d.query(q), d.row(i), kDim), i);
        };
        if (rows != nullptr) {
          for (uint32_t i : *rows) consider(i);
        } else {
          for (uint32_t i = 0; i < d.n; ++i) consider(i);
        }
        // Pairs compare distance first, then id, so equal distances rank the lower id first.
        std::partial_sort(all.begin(), all.begin() + kK, all.end());
        for (size_t j = 0; j < kK; ++j) gt[q * kK + j] = all[j].second;
      }
    });
  }
  for (auto& th : pool) th.join();
  return gt;
}

Data makeData(size_t n) {
  Data d;
  d.n = n;
  // The rng is consumed in a fixed order: centres, base rows, queries, then the two masks.
  // Reordering these draws changes the data and silently invalidates the cached ground truth.
  std::mt19937_64 rng(kSeed);
  std::normal_distribution<float> wide(0.0f, 1.0f);
  std::vector<float> centres(size_t{kCentres} * kDim);
  for (auto& x : centres) x = wide(rng);
  draw(rng, centres, d.base, n);
  draw(rng, centres, d.queries, kQueries);
  std::bernoulli_distribution p1(0.01), p10(0.10);
  for (uint32_t i = 0; i < n; ++i) {
    if (p1(rng)) d.mask1.push_back(i);
    if (p10(rng)) d.mask10.push_back(i);
  }

  // scripts/bench runs from the repository root; KVL_SOURCE_DIR overrides.
  const char* src = std::getenv("KVL_SOURCE_DIR");
  std::filesystem::path dir = std::filesystem::path(src != nullptr ? src : ".") / "bench" / "data";
  std::filesystem::create_directories(dir);
  // The cache name covers n, dimension, centre count and seed. Any other change to the generator
  // needs a new stem, or the stale file is reused.
  std::string stem = "vectors-n" + std::to_string(n) + "-d" + std::to_string(kDim) + "-c" +
                     std::to_string(kCentres) + "-s" + std::to_string(kSeed);
  auto gtPath = dir / (stem + ".gt");
  // Three blocks (unfiltered, 1%, 10%) of kQueries × kK u32 ids: 3 × 1000 × 10 = 30,000 ids, or
  // 120,000 bytes.
  size_t want = 3 * kQueries * kK;
  std::vector<uint32_t> all(want);
  std::ifstream in(gtPath, std::ios::binary);
  // The cache is used only when the full 120,000 bytes are read. A missing or short file falls
  // through to recomputing and rewriting it.
  if (in && in.read(reinterpret_cast<char*>(all.data()), want * 4) &&
      in.gcount() == std::streamsize(want * 4)) {
    std::printf("ground truth: cached %s\n", gtPath.c_str());
  } else {
    auto t0 = Clock::now();
    auto a = exactTopK(d, nullptr), b = exactTopK(d, &d.mask1), c = exactTopK(d, &d.mask10);
    std::copy(a.begin(), a.end(), all.begin());
    std::copy(b.begin(), b.end(), all.begin() + kQueries * kK);
    std::copy(c.begin(), c.end(), all.begin() + 2 * kQueries * kK);
    std::ofstream out(gtPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(all.data()), want * 4);
    // A text record of how the cached file was made, written beside it; nothing here reads it
    // back.
    std::ofstream man(dir / (stem + ".manifest"), std::ios::trunc);
    man << "generator: zvec_vector_bench\nseed: " << kSeed << "\nrows: " << n << "\ndim: " << kDim
        << "\ncentres: " << kCentres
        << " (N(0,1) per coordinate)\nnoise: N(0,0.5)\nqueries: " << kQueries
        << " from the same mixture\nk: " << kK
        << "\nmasks: bernoulli 0.01 and 0.10 per row, same rng after the queries\n"
        << "metric: squared l2\nlayout: u32 ids, [unfiltered | 1% | 10%] x queries x k\n";
    std::printf("ground truth: computed in %.1f s -> %s\n", seconds(t0, Clock::now()),
                gtPath.c_str());
  }
  // Splits the buffer in the layout order given in the manifest: unfiltered, then 1%, then 10%.
  d.gt.assign(all.begin(), all.begin() + kQueries * kK);
  d.gt1.assign(all.begin() + kQueries * kK, all.begin() + 2 * kQueries * kK);
  d.gt10.assign(all.begin() + 2 * kQueries * kK, all.end());
  return d;
}

// ------------------------------------------------------------------ systems

// One searchable system: search(q, ef, out ids).
using SearchFn = std::function<void(const float*, int, std::vector<uint32_t>&)>;

// Counts each returned id found among the query's exact top-10 and divides by kQueries × kK =
// 10,000. A side returning fewer than k ids therefore loses recall; for example, 9,500 hits gives
// 0.95.
double recallOf(const Data& d, const std::vector<uint32_t>& gt, const SearchFn& s, int ef) {
  size_t hit = 0;
  std::vector<uint32_t> ids;
  for (size_t q = 0; q < kQueries; ++q) {
    s(d.query(q), ef, ids);
    for (uint32_t id : ids) {
      hit += std::find(&gt[q * kK], &gt[q * kK] + kK, id) != &gt[q * kK] + kK;
    }
  }
  return double(hit) / double(kQueries * kK);
}

// Lowest ef of the sweep reaching 0.95; -1 when none does.
std::pair<int, double> lowestEf(const Data& d, const std::vector<uint32_t>& gt, const SearchFn& s) {
  double r = 0;
  // When no ef reaches 0.95, the returned recall is the one measured at the largest ef, 1024.
  for (int ef : kEfSweep) {
    r = recallOf(d, gt, s, ef);
    if (r >= 0.95) return {ef, r};
  }
  return {-1, r};
}

double qpsPass(const Data& d, const SearchFn& s, int ef) {
  std::vector<uint32_t> ids;
  auto t0 = Clock::now();
  for (size_t q = 0; q < kQueries; ++q) {
    s(d.query(q), ef, ids);
    // Keeps the compiler from dropping the search whose result is otherwise unused.
    benchmark::DoNotOptimize(ids.data());
  }
  return double(kQueries) / seconds(t0, Clock::now());
}

struct Side {
  std::string name;
  SearchFn fn;
  // ef -1 marks a side that reached no target. interleave skips it, so its qps stays empty.
  int ef = -1;
  double recall = 0;
  std::vector<double> qps{};
  // Upper median for even counts. With kRounds = 7 it is the fourth of the sorted values.
  double median() const {
    auto v = qps;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

// Warm each side once, then time kRounds interleaved passes.
void interleave(const Data& d, std::vector<Side*> sides) {
  for (Side* s : sides) {
    if (s->ef > 0) qpsPass(d, s->fn, s->ef);
  }
  for (int r = 0; r < kRounds; ++r) {
    for (Side* s : sides) {
      if (s->ef > 0) s->qps.push_back(qpsPass(d, s->fn, s->ef));
    }
  }
}

// Median and spread of per-round ratios a/b.
struct Ratio {
  double med = 0, lo = 0, hi = 0;
};
// Pairs rounds by index, so ratios come from passes run close together. If either side was
// skipped, r is empty and the result is all zeros.
Ratio ratio(const Side& a, const Side& b) {
  std::vector<double> r;
  for (size_t i = 0; i < std::min(a.qps.size(), b.qps.size()); ++i)
    r.push_back(a.qps[i] / b.qps[i]);
  if (r.empty()) return {};
  std::sort(r.begin(), r.end());
  return {r[r.size() / 2], r.front(), r.back()};
}

// ------------------------------------------------------------------ table

struct Row {
  std::string what, ours, peer, ratio, pass, world, verdict;
};
// Filled by run in measurement order and printed once at the end by printTable.
std::vector<Row> table;

// Formats a single double. snprintf truncates anything past the 63 characters that fit.
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}
std::string ratioText(const Ratio& r) {
  char b[96];
  std::snprintf(b, sizeof b, "%.2fx [%.2f-%.2f]", r.med, r.lo, r.hi);
  return b;
}
// world-class takes precedence over pass; neither gives FAIL.
std::string verdict(bool pass, bool world) {
  return world ? "world-class" : pass ? "pass" : "FAIL";
}

void printTable() {
  std::printf("\n%-44s %-22s %-22s %-20s %-22s %-22s %s\n", "measurement", "ours", "peer", "ratio",
              "pass", "world-class", "verdict");
  for (const Row& r : table) {
    std::printf("%-44s %-22s %-22s %-20s %-22s %-22s %s\n", r.what.c_str(), r.ours.c_str(),
                r.peer.c_str(), r.ratio.c_str(), r.pass.c_str(), r.world.c_str(),
                r.verdict.c_str());
  }
}

std::string packageVersion(const char* pkg) {
  // Asks dpkg for the installed package version. It yields "?" when nothing is printed, for
  // example when the package or dpkg is absent.
  std::string cmd = std::string("dpkg-query -W -f='${Version}' ") + pkg + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out.empty() ? "?" : out;
}

// Builds whose time is not compared (quantised graphs, Faiss peers) may use
// several threads to keep the run short; BENCH_BUILD_THREADS=1 disables it.
unsigned helperThreads() {
  // A value of 0 is raised to 1, so at least the calling thread builds.
  return static_cast<unsigned>(std::max<size_t>(1, envSize("BENCH_BUILD_THREADS", 4)));
}

// Row ids are handed out by an atomic counter to the pool and to the calling thread. With threads
// = 1 only the caller works, inserting rows in order 0..n-1. The timing excludes create. Any
// failure aborts.
std::unique_ptr<DenseIndex> buildOurs(const Data& d, Quantize q, unsigned threads, double& secs) {
  auto idx = DenseIndex::create({.dim = kDim, .m = kM, .ef_construction = kEfc, .quantize = q});
  if (!idx) std::abort();
  DenseIndex& ix = **idx;
  auto t0 = Clock::now();
  std::atomic<uint32_t> next{0};
  auto work = [&] {
    for (uint32_t i; (i = next.fetch_add(1)) < d.n;) {
      if (!ix.add(i, {d.row(i), kDim})) std::abort();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  secs = seconds(t0, Clock::now());
  return std::move(*idx);
}

SearchFn oursFn(const DenseIndex& idx, const roaring::Roaring* allowed = nullptr) {
  // idx and the roaring set are captured by reference and pointer, so both must outlive the
  // returned function. A null allowed means an unfiltered search.
  return [&idx, allowed](const float* q, int ef, std::vector<uint32_t>& ids) {
    auto r = idx.search({q, kDim}, {.k = kK, .ef = ef, .allowed = allowed});
    ids.clear();
    for (const auto& h : *r) ids.push_back(h.doc);
  };
}

const char* qname(Quantize q) {
  switch (q) {
    case Quantize::fp16:
      return "fp16";
    case Quantize::int8:
      return "int8";
    case Quantize::int4:
      return "int4";
    default:
      return "fp32";
  }
}

// Runs section 6 (fp32 against hnswlib and Faiss), then 7 (filtered), then 6b (quantised), and
// prints the table last.
void run() {
  // BENCH_N wins; BENCH_FULL only changes the default from 200,000 to 1,000,000.
  size_t n = envSize("BENCH_N", envSize("BENCH_FULL", 0) != 0 ? 1000000 : 200000);
  utsname u{};
  uname(&u);
  std::printf("zvec vector bench: n %zu, d %u, %u centres, %zu queries, k %zu, M %d, efc %d\n", n,
              kDim, kCentres, kQueries, kK, kM, kEfc);
  std::printf("kernel %s; kernels %s; hnswlib %s; faiss %s\n", u.release, zvec::vec::kernels().name,
              packageVersion("libhnswlib-dev").c_str(), packageVersion("libfaiss-dev").c_str());
#ifdef ZVEC_HAVE_FAISS
  // Faiss searches run single-threaded to match the one-thread protocol. Only its builds raise the
  // OpenMP thread count.
  omp_set_num_threads(1);
#endif
  Data d = makeData(n);

  // ---- 6: fp32 HNSW
  // Build times, interleaved A B A B (BENCH_BUILD_ROUNDS, default 2); the
  // indexes of the last round serve the query measurements.
  size_t build_rounds = std::max<size_t>(1, envSize("BENCH_BUILD_ROUNDS", 2));
  std::vector<double> ours_builds, build_ratios;
  std::unique_ptr<DenseIndex> ours;
  auto t0 = Clock::now();
#ifdef KVL_HAVE_HNSWLIB
  hnswlib::L2Space space(kDim);
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> hlp;
  std::vector<double> hl_builds;
#endif
  // Each round builds ours, then hnswlib. The reset before each build frees the previous index
  // first, so at most one of each is held. Each round's time ratio is recorded.
  for (size_t r = 0; r < build_rounds; ++r) {
    double secs = 0;
    ours.reset();
    ours = buildOurs(d, Quantize::none, 1, secs);
    ours_builds.push_back(secs);
    std::printf("built ours fp32 in %.1f s\n", secs);
#ifdef KVL_HAVE_HNSWLIB
    hlp.reset();
    t0 = Clock::now();
    // Capacity n, degree kM, construction ef kEfc and random seed 100, matching our build
    // parameters.
    hlp = std::make_unique<hnswlib::HierarchicalNSW<float>>(&space, n, kM, kEfc, 100);
    for (uint32_t i = 0; i < n; ++i) hlp->addPoint(d.row(i), i);
    hl_builds.push_back(seconds(t0, Clock::now()));
    std::printf("built hnswlib in %.1f s\n", hl_builds.back());
    build_ratios.push_back(ours_builds.back() / hl_builds.back());
#endif
  }
  // A true median that averages the two middle values, unlike Side::median. With the default two
  // build rounds it is their mean.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0.0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double ours_build = median(ours_builds);
  // Queries use the index from the last build round.
  Side s_ours{"ours", oursFn(*ours)};
  std::tie(s_ours.ef, s_ours.recall) = lowestEf(d, d.gt, s_ours.fn);
#ifdef KVL_HAVE_HNSWLIB
  double hl_build = median(hl_builds);
  auto& hl = *hlp;
  Side s_hl{"hnswlib", [&hl](const float* q, int ef, std::vector<uint32_t>& ids) {
              hl.setEf(ef);
              auto r = hl.searchKnn(q, kK);
              ids.clear();
              // searchKnn returns a max-heap, so ids come out farthest first. recallOf treats them
              // as a set, so the order does not matter.
              while (!r.empty()) {
                ids.push_back(static_cast<uint32_t>(r.top().second));
                r.pop();
              }
            }};
  std::tie(s_hl.ef, s_hl.recall) = lowestEf(d, d.gt, s_hl.fn);
#endif
#ifdef ZVEC_HAVE_FAISS
  t0 = Clock::now();
  faiss::IndexHNSWFlat fh(kDim, kM);
  fh.hnsw.efConstruction = kEfc;
  // The Faiss build may use helper threads, so its build time is listed as information only.
  // Queries go back to one thread.
  omp_set_num_threads(static_cast<int>(helperThreads()));
  fh.add(n, d.base.data());
  omp_set_num_threads(1);
  double fh_build = seconds(t0, Clock::now());
  std::printf("built faiss hnsw in %.1f s (%u threads)\n", fh_build, helperThreads());
  auto faissFn = [](faiss::IndexHNSW& ix) {
    return [&ix](const float* q, int ef, std::vector<uint32_t>& ids) {
      ix.hnsw.efSearch = ef;  // Faiss takes ef from the index, not per query
      float dist[kK];
      faiss::Index::idx_t lab[kK];
      ix.search(1, q, kK, dist, lab);
      ids.clear();
      for (size_t i = 0; i < kK; ++i) {
        // Faiss fills unused slots with a negative label; those are dropped rather than counted as
        // row ids.
        if (lab[i] >= 0) ids.push_back(static_cast<uint32_t>(lab[i]));
      }
    };
  };
  Side s_fh{"faiss", faissFn(fh)};
  std::tie(s_fh.ef, s_fh.recall) = lowestEf(d, d.gt, s_fh.fn);
#endif

  std::vector<Side*> sides = {&s_ours};
#ifdef KVL_HAVE_HNSWLIB
  sides.push_back(&s_hl);
#endif
#ifdef ZVEC_HAVE_FAISS
  sides.push_back(&s_fh);
#endif
  interleave(d, sides);
  for (Side* s : sides) {
    std::printf("%-8s ef %4d recall %.4f qps %.0f\n", s->name.c_str(), s->ef, s->recall,
                s->median());
  }
#ifdef KVL_HAVE_HNSWLIB
  {
    // The QPS pass needs a median ratio of at least 0.8; world-class needs at least 1.
    Ratio r = ratio(s_ours, s_hl);
    table.push_back({"6 HNSW fp32 QPS @recall0.95 vs hnswlib",
                     fmt("%.0f", s_ours.median()) + " (ef " + std::to_string(s_ours.ef) + ")",
                     fmt("%.0f", s_hl.median()) + " (ef " + std::to_string(s_hl.ef) + ")",
                     ratioText(r), ">= 0.8x", ">= 1x", verdict(r.med >= 0.8, r.med >= 1.0)});
    double br = median(build_ratios);
    // Spread of the per-round build-time ratios, shown beside their median.
    auto [lo, hi] = std::minmax_element(build_ratios.begin(), build_ratios.end());
    table.push_back({"6 HNSW build time vs hnswlib", fmt("%.1f s", ours_build),
                     fmt("%.1f s", hl_build),
                     fmt("%.2fx", br) + fmt(" [%.2f", *lo) + fmt("-%.2f]", *hi), "<= 1.5x", "<= 1x",
                     verdict(br <= 1.5, br <= 1.0)});
  }
#endif
#ifdef ZVEC_HAVE_FAISS
  {
    Ratio r = ratio(s_ours, s_fh);
    table.push_back({"6 HNSW fp32 QPS @recall0.95 vs Faiss HNSW",
                     fmt("%.0f", s_ours.median()) + " (ef " + std::to_string(s_ours.ef) + ")",
                     fmt("%.0f", s_fh.median()) + " (ef " + std::to_string(s_fh.ef) + ")",
                     ratioText(r), "(info)", "(info)", "-"});
    table.push_back({"6 HNSW build vs Faiss HNSW (" + std::to_string(helperThreads()) + " thr)",
                     fmt("%.1f s", ours_build), fmt("%.1f s", fh_build),
                     fmt("%.2fx", ours_build / fh_build), "(info)", "(info)", "-"});
  }
#endif
  // Taken now because the fp32 index is freed before the quantised builds; 6b compares against
  // these sizes.
  auto fp32_mem = ours->memory();

  // ---- 7: filtered k-NN against an exact scan of the filtered rows
  for (auto [pct, mask, gt] :
       {std::tuple{1, &d.mask1, &d.gt1}, std::tuple{10, &d.mask10, &d.gt10}}) {
    roaring::Roaring allowed;
    allowed.addMany(mask->size(), mask->data());
    // Compresses runs in the bitmap before it is used as the allowed set of every query.
    allowed.runOptimize();
    Side f_ours{"ours", oursFn(*ours, &allowed)};
    std::tie(f_ours.ef, f_ours.recall) = lowestEf(d, *gt, f_ours.fn);
    const auto& ker = zvec::vec::kernels();
#ifdef KVL_HAVE_HNSWLIB
    auto l2 = space.get_dist_func();
    void* l2p = space.get_dist_func_param();
#endif
    // Keeps a max-heap of at most kK pairs, with front() being the worst kept distance. A closer
    // row is pushed, then the worst is popped once the heap exceeds kK. Distances use hnswlib's
    // function when it is built in, otherwise our kernel.
    Side f_scan{"exact scan", [&](const float* q, int, std::vector<uint32_t>& ids) {
                  std::vector<std::pair<float, uint32_t>> top;
                  top.reserve(kK + 1);
                  for (uint32_t i : *mask) {
#ifdef KVL_HAVE_HNSWLIB
                    float dd = l2(q, d.row(i), l2p);
#else
                    float dd = ker.l2sq(q, d.row(i), kDim);
#endif
                    if (top.size() < kK || dd < top.front().first) {
                      top.emplace_back(dd, i);
                      std::push_heap(top.begin(), top.end());
                      if (top.size() > kK) {
                        std::pop_heap(top.begin(), top.end());
                        top.pop_back();
                      }
                    }
                  }
                  ids.clear();
                  // Ids are left in heap order, not sorted; recall compares them as a set.
                  for (auto& p : top) ids.push_back(p.second);
                }};
    (void)ker;
    // The scan ignores ef, but interleave times only sides with ef > 0.
    f_scan.ef = 1;
    f_scan.recall = recallOf(d, *gt, f_scan.fn, 1);
    interleave(d, {&f_ours, &f_scan});
    std::printf("filtered %d%%: ours ef %d recall %.4f qps %.0f; exact scan recall %.4f qps %.0f\n",
                pct, f_ours.ef, f_ours.recall, f_ours.median(), f_scan.recall, f_scan.median());
    Ratio r = ratio(f_ours, f_scan);
    // At 1% the search must also match the scan's speed (ratio at least 1). At 10% only reaching
    // recall 0.95 counts.
    bool pass = f_ours.ef > 0 && (pct != 1 || r.med >= 1.0);
    bool world = f_ours.ef > 0 && f_ours.recall >= 0.98 && (pct != 1 || r.med >= 1.5);
    table.push_back({"7 filtered k-NN " + std::to_string(pct) + "% QPS, recall",
                     fmt("%.0f", f_ours.median()) + fmt(" r%.3f", f_ours.recall),
                     fmt("%.0f", f_scan.median()) + " (exact)", ratioText(r),
                     pct == 1 ? "r>=0.95, >= 1x" : "r>=0.95",
                     pct == 1 ? "r>=0.98, >= 1.5x" : "r>=0.98", verdict(pass, world)});
  }
  // Frees the fp32 graph before the quantised ones are built. Later code uses only s_ours's
  // recorded qps and fp32_mem.
  ours.reset();

  // ---- 6b: quantised graphs against Faiss IndexHNSWSQ
  for (Quantize q : {Quantize::int8, Quantize::fp16, Quantize::int4}) {
    double qb = 0;
    // Built with helper threads, since quantised build times are not compared.
    auto qi = buildOurs(d, q, helperThreads(), qb);
    Side sq{std::string("ours ") + qname(q), oursFn(*qi)};
    std::tie(sq.ef, sq.recall) = lowestEf(d, d.gt, sq.fn);
    auto mem = qi->memory();
    std::vector<Side*> qs = {&sq};
#ifdef ZVEC_HAVE_FAISS
    // Maps our quantisation to the Faiss scalar quantizer of the same width; int4 falls to the
    // last branch.
    auto qt = q == Quantize::int8   ? faiss::ScalarQuantizer::QT_8bit
              : q == Quantize::fp16 ? faiss::ScalarQuantizer::QT_fp16
                                    : faiss::ScalarQuantizer::QT_4bit;
    t0 = Clock::now();
    faiss::IndexHNSWSQ fsq(kDim, qt, kM);
    fsq.hnsw.efConstruction = kEfc;
    omp_set_num_threads(static_cast<int>(helperThreads()));
    // The scalar quantizer needs training on the data, for value ranges, before vectors can be
    // added.
    fsq.train(n, d.base.data());
    fsq.add(n, d.base.data());
    omp_set_num_threads(1);
    double fsq_build = seconds(t0, Clock::now());
    Side sf{std::string("faiss SQ ") + qname(q), faissFn(fsq)};
    std::tie(sf.ef, sf.recall) = lowestEf(d, d.gt, sf.fn);
    // Estimate of Faiss memory: code bytes per vector times n, plus the graph arrays, counted as
    // 4-byte neighbour ids, 8-byte offsets and 4-byte levels.
    size_t fsq_bytes = fsq.storage->sa_code_size() * n + fsq.hnsw.neighbors.size() * 4 +
                       fsq.hnsw.offsets.size() * 8 + fsq.hnsw.levels.size() * 4;
    // At ef where Faiss never reaches 0.95, compare at its best ef instead.
    if (sf.ef < 0) sf.ef = kEfSweep[std::size(kEfSweep) - 1];
    qs.push_back(&sf);
#endif
    interleave(d, qs);
    std::printf(
        "%s: build %.1f s ef %d recall %.4f qps %.0f code %zu B vector(rescoring) %zu B graph %zu "
        "B\n",
        sq.name.c_str(), qb, sq.ef, sq.recall, sq.median(), mem.code_bytes, mem.vector_bytes,
        mem.graph_bytes);
    std::string what = std::string("6b HNSW ") + qname(q);
#ifdef ZVEC_HAVE_FAISS
    std::printf("%s: build %.1f s ef %d recall %.4f qps %.0f bytes %zu\n", sf.name.c_str(),
                fsq_build, sf.ef, sf.recall, sf.median(), fsq_bytes);
    Ratio r = ratio(sq, sf);
    table.push_back(
        {what + " QPS @0.95 vs Faiss SQ",
         fmt("%.0f", sq.median()) + fmt(" r%.3f", sq.recall) + " ef" + std::to_string(sq.ef),
         fmt("%.0f", sf.median()) + fmt(" r%.3f", sf.recall) + " ef" + std::to_string(sf.ef),
         ratioText(r), "r>=0.95, >= 1x", ">= ours fp32",
         verdict(sq.ef > 0 && r.med >= 1.0, sq.ef > 0 && sq.median() >= s_ours.median())});
    table.push_back({what + " index bytes vs Faiss SQ", fmt("%.1f MiB", mem.total() / 1048576.0),
                     fmt("%.1f MiB", fsq_bytes / 1048576.0),
                     fmt("%.2fx", double(mem.total()) / fsq_bytes), "(info)", "(info)", "-"});
#endif
    if (q == Quantize::int8) {
      // vr compares the int8 codes with the fp32 vectors alone. sr also adds the graph to both
      // sides.
      double vr = double(mem.code_bytes) / fp32_mem.vector_bytes;
      double sr =
          double(mem.code_bytes + mem.graph_bytes) / (fp32_mem.vector_bytes + fp32_mem.graph_bytes);
      table.push_back({"6b int8 search bytes vs fp32 (codes / vectors)",
                       fmt("%.1f MiB", mem.code_bytes / 1048576.0),
                       fmt("%.1f MiB", fp32_mem.vector_bytes / 1048576.0), fmt("%.2fx", vr),
                       "<= 0.3x", "<= 0.3x", verdict(vr <= 0.3, vr <= 0.3)});
      table.push_back({"6b int8 graph+codes vs fp32 graph+vectors",
                       fmt("%.1f MiB", (mem.code_bytes + mem.graph_bytes) / 1048576.0),
                       fmt("%.1f MiB", (fp32_mem.vector_bytes + fp32_mem.graph_bytes) / 1048576.0),
                       fmt("%.2fx", sr), "(info)", "(info)", "-"});
    }
  }
  printTable();
}

// Micro benchmarks of the dispatched kernels (d = 128).
void BM_Kernel(benchmark::State& state, const zvec::vec::KernelSet* k, int which) {
  // Constant inputs. The codes and halves are fixed values, enough for timing but not a check of
  // results.
  std::vector<float> a(kDim, 0.5f), b(kDim, 0.25f), step(kDim, 0.01f);
  std::vector<uint8_t> codes(kDim, 7);
  std::vector<uint16_t> half(kDim, zvec::vec::floatToHalf(0.3f));
  for (auto _ : state) {
    // which selects the kernel in the order of the names array in main: 0 l2sq, 1 dot, 2 l2sq_u8,
    // 3 l2sq_u4, otherwise l2sq_f16.
    float r = which == 0   ? k->l2sq(a.data(), b.data(), kDim)
              : which == 1 ? k->dot(a.data(), b.data(), kDim)
              : which == 2 ? k->l2sq_u8(a.data(), step.data(), codes.data(), kDim)
              : which == 3 ? k->l2sq_u4(a.data(), step.data(), codes.data(), kDim)
                           : k->l2sq_f16(a.data(), half.data(), kDim);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines show up while it runs
  // The comparison tables run before the micro benchmarks are registered and run.
  run();
  const char* names[] = {"l2sq", "dot", "l2sq_u8", "l2sq_u4", "l2sq_f16"};
  // Registers all five kernels for each kernel set that supportedKernels returns, named
  // kernel/<set>/<kernel>.
  for (const auto* k : zvec::vec::supportedKernels()) {
    for (int w = 0; w < 5; ++w) {
      benchmark::RegisterBenchmark((std::string("kernel/") + k->name + "/" + names[w]).c_str(),
                                   BM_Kernel, k, w)
          ->MinTime(0.05);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
