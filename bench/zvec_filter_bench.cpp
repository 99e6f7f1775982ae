// Filter-only evaluation over 1M rows: a keyword term, an integer range, and both together,
// each returning about 10,000 row numbers; with and without inverted indexes. Also the
// per-row check used inside vector search, and the index build.
//
// Data is generated in memory (seeded), nothing is read from disk.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "filter/table.h"

namespace {

using zvec::filter::ColumnType;
using zvec::filter::ScalarTable;

constexpr uint32_t kRows = 1'000'000;

// kw: 100 keywords (10,000 rows each); tag: 10 tags (100,000 rows each); n: a permutation of
// 0..kRows-1, so a range of width w selects w rows.
ScalarTable& table(bool indexed) {
  static ScalarTable* tables[2] = {nullptr, nullptr};
  ScalarTable*& t = tables[indexed ? 1 : 0];
  if (t) return *t;
  t = new ScalarTable();  // lives for the whole run, shared by the benchmarks
  (void)t->addColumn("kw", ColumnType::String, true);
  (void)t->addColumn("tag", ColumnType::String, true);
  (void)t->addColumn("n", ColumnType::Int64, true);
  std::mt19937_64 rng(42);
  std::vector<int64_t> perm(kRows);
  std::iota(perm.begin(), perm.end(), 0);
  std::shuffle(perm.begin(), perm.end(), rng);
  std::vector<std::string> kws, tags;
  for (int i = 0; i < 100; ++i) kws.push_back("keyword-" + std::to_string(i));
  for (int i = 0; i < 10; ++i) tags.push_back("tag-" + std::to_string(i));
  for (uint32_t r = 0; r < kRows; ++r) {
    (void)t->set(r, "kw", std::string_view(kws[rng() % kws.size()]));
    (void)t->set(r, "tag", std::string_view(tags[rng() % tags.size()]));
    (void)t->set(r, "n", perm[r]);
  }
  if (indexed)
    for (const char* c : {"kw", "tag", "n"}) (void)t->createIndex(c, {.range_opt = true});
  return *t;
}

const roaring::Roaring& liveRows() {
  static roaring::Roaring live = [] {
    roaring::Roaring r;
    r.addRange(0, kRows);
    r.remove(12345);  // one retired row keeps the live set honest
    return r;
  }();
  return live;
}

void runFilter(benchmark::State& state, const char* filter) {
  const ScalarTable& t = table(state.range(0) != 0);
  const auto& live = liveRows();
  size_t hits = 0;
  std::vector<uint32_t> numbers;
  for (auto _ : state) {
    auto prog = t.compile(filter);
    if (!prog) {
      state.SkipWithError(prog.error().message.c_str());
      return;
    }
    roaring::Roaring r = t.evaluate(*prog, live);
    numbers.resize(r.cardinality());
    r.toUint32Array(numbers.data());  // the caller turns numbers into keys next
    hits = numbers.size();
    benchmark::DoNotOptimize(numbers.data());
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_KeywordTerm(benchmark::State& s) {
  runFilter(s, "kw = 'keyword-42'");
}
void BM_IntRange(benchmark::State& s) {
  runFilter(s, "n >= 500000 and n < 510000");
}
void BM_KeywordAndRange(benchmark::State& s) {
  runFilter(s, "tag = 'tag-3' and n >= 200000 and n < 300000");
}
void BM_KeywordIn(benchmark::State& s) {
  runFilter(s, "kw in ('keyword-1', 'keyword-2', 'keyword-3') and tag != 'tag-0'");
}
void BM_Prefix(benchmark::State& s) {
  runFilter(s, "kw like 'keyword-7%'");
}
BENCHMARK(BM_KeywordTerm)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntRange)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeywordAndRange)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeywordIn)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prefix)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMicrosecond);

// The check a filtered vector search makes per candidate.
void BM_MatchesPerRow(benchmark::State& state) {
  const ScalarTable& t = table(false);
  auto prog = t.compile("tag = 'tag-3' and n >= 200000 and n < 300000");
  uint32_t row = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.matches(*prog, row));
    row = (row + 7919) % kRows;
  }
}
BENCHMARK(BM_MatchesPerRow);

void BM_BuildIndex(benchmark::State& state) {
  ScalarTable& t = table(false);
  for (auto _ : state) {
    (void)t.createIndex(state.range(0) ? "n" : "kw", {});
    state.PauseTiming();
    (void)t.dropIndex(state.range(0) ? "n" : "kw");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildIndex)->Arg(0)->Arg(1)->ArgName("int")->Unit(benchmark::kMillisecond);

// What a reopen pays for the scalar part of a flushed collection: loading every column and
// index file of the 1M-row table (kw, tag, n, all indexed).
void BM_LoadFlushed(benchmark::State& state) {
  const ScalarTable& t = table(true);
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zvec-filter-bench-" + std::to_string(getpid())))
          .string();
  if (auto r = t.save(dir); !r) {
    state.SkipWithError(r.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    ScalarTable back;
    if (auto r = back.load(dir); !r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(back.column("n"));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadFlushed)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
