// Parse and write throughput of api::jsonutil next to Boost.JSON's own DOM on the same
// input, in the same run.
//
// Inputs are generated in memory with a fixed seed:
//   docs  - one ~1 MB array of small documents (strings, integers, floats, tags, nested
//           objects, a short vector), the shape of a bulk load or a search answer;
//   lines - the same documents as newline-separated texts parsed one by one, as a bulk
//           request body is;
//   deep  - ~1 MB of objects nested close to the parser's depth limit.
// Each benchmark reports bytes of JSON text per second (bytes_per_second). BM_DottedNameLook
// is the look at a stored source's text that lets the refill of dotted member names pass a
// document by unparsed, beside BM_ParseLinesOurs, the parse it saves.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <charconv>
#include <memory_resource>
#include <random>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "index/docvalues.h"

namespace {

namespace ju = kvl::api::jsonutil;
namespace bj = boost::json;

constexpr std::size_t kTargetBytes = 1 << 20;

std::string word(std::mt19937& rng) {
  static const char* const kWords[] = {"alpha",  "search", "vector",    "index", "shard",
                                       "Zürich", "naïve",  "quick",     "brown", "fox",
                                       "jumps",  "over",   "the",       "lazy",  "dog",
                                       "€uro",   "data",   "retrieval", "kvl",   "node"};
  return kWords[rng() % std::size(kWords)];
}

std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += word(rng);
  }
  // Now and then a character the writer must escape.
  if (rng() % 8 == 0) s += "\\n\\\"quoted\\\"";
  return s;
}

std::string fmtDouble(double d) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

std::string document(std::mt19937& rng, int id) {
  std::uniform_real_distribution<double> price(0.5, 5000.0);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::string d = "{\"id\":" + std::to_string(id);
  d += ",\"title\":\"" + sentence(rng, 3 + rng() % 5) + "\"";
  d += ",\"body\":\"" + sentence(rng, 10 + rng() % 30) + "\"";
  d += ",\"price\":" + fmtDouble(price(rng));
  d += ",\"stock\":" + std::to_string(rng() % 100000);
  d += ",\"tags\":[";
  const int tags = 1 + rng() % 4;
  for (int t = 0; t < tags; ++t) d += (t ? ",\"" : "\"") + word(rng) + "\"";
  d += "],\"meta\":{\"created\":\"2026-0" + std::to_string(1 + rng() % 9) + "-1" +
       std::to_string(rng() % 10) + "T10:00:00Z\",\"views\":" + std::to_string(rng()) +
       ",\"ratio\":" + fmtDouble(unit(rng)) +
       ",\"flags\":{\"public\":" + (rng() % 2 ? "true" : "false") + ",\"deleted\":null}}";
  d += ",\"embedding\":[";
  for (int i = 0; i < 8; ++i) {
    if (i) d += ',';
    d += fmtDouble(unit(rng));
  }
  d += "]}";
  return d;
}

struct Inputs {
  std::string docs;
  std::vector<std::string> lines;
  std::size_t lines_bytes = 0;
  std::string deep;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs r;
    std::mt19937 rng(42);
    r.docs.push_back('[');
    for (int id = 0; r.docs.size() < kTargetBytes; ++id) {
      std::string d = document(rng, id);
      if (id) r.docs += ',';
      r.docs += d;
      r.lines_bytes += d.size() + 1;
      r.lines.push_back(std::move(d));
    }
    r.docs += ']';
    // Nested objects 900 deep (under the 1000 limit), each level with a few members.
    std::string one;
    constexpr int kDepth = 900;
    for (int i = 0; i < kDepth; ++i) one += "{\"n\":" + std::to_string(i) + ",\"s\":\"lvl\",\"c\":";
    one += "[1,2.5,\"leaf\"]";
    one += std::string(kDepth, '}');
    r.deep.push_back('[');
    while (r.deep.size() < kTargetBytes) {
      if (r.deep.size() > 1) r.deep += ',';
      r.deep += one;
    }
    r.deep += ']';
    return r;
  }();
  return in;
}

const std::string& pick(int which) {
  return which == 0 ? inputs().docs : inputs().deep;
}

// Both sides parse into an arena over one block that is allocated and touched once, as a
// server's reused heap memory would be; otherwise fresh pages fault in on every iteration
// and the figures measure the kernel rather than the parsers.
struct Block {
  Block() : bytes(std::size_t{256} << 20, std::byte{1}) {}
  std::vector<std::byte> bytes;
};
Block& block() {
  static Block b;
  return b;
}
struct OurArena {
  std::pmr::monotonic_buffer_resource mr{block().bytes.data(), block().bytes.size()};
};
struct BoostArena {
  bj::monotonic_resource mr{reinterpret_cast<unsigned char*>(block().bytes.data()),
                            block().bytes.size()};
};

bj::parse_options boostOptions() {
  bj::parse_options o;
  o.max_depth = ju::kMaxDepth;
  return o;
}

// ---- Parse ------------------------------------------------------------------------------

void BM_ParseOurs(benchmark::State& state) {
  const std::string& text = pick(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    OurArena arena;
    auto v = ju::parse(arena.mr, text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseBoost(benchmark::State& state) {
  const std::string& text = pick(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    BoostArena arena;
    bj::error_code ec;
    bj::value v = bj::parse(text, ec, &arena.mr, boostOptions());
    if (ec) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Many small texts, one arena for the whole body as a bulk request has.
void BM_ParseLinesOurs(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    OurArena arena;
    for (const auto& line : in.lines) {
      auto v = ju::parse(arena.mr, line);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.lines_bytes));
}

void BM_DottedNameLook(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    for (const auto& line : in.lines)
      benchmark::DoNotOptimize(kvl::index::docvalues::mayHoldDottedName(line));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.lines_bytes));
}

void BM_ParseLinesBoost(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    BoostArena arena;
    for (const auto& line : in.lines) {
      bj::value v = bj::parse(line, &arena.mr);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.lines_bytes));
}

// ---- Write ------------------------------------------------------------------------------

void BM_WriteOurs(benchmark::State& state) {
  const std::string& text = pick(static_cast<int>(state.range(0)));
  std::pmr::monotonic_buffer_resource tree_arena;
  const ju::Value v = *ju::parse(tree_arena, text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    OurArena arena;
    auto out = ju::stringify(arena.mr, v);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteBoost(benchmark::State& state) {
  const std::string& text = pick(static_cast<int>(state.range(0)));
  const bj::value v = bj::parse(text, {}, boostOptions());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = bj::serialize(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Argument 0: the document mix; 1: the deep document.
BENCHMARK(BM_ParseOurs)->ArgName("deep")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseBoost)->ArgName("deep")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseLinesOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseLinesBoost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DottedNameLook)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteOurs)->ArgName("deep")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBoost)->ArgName("deep")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Generate the inputs and touch the arena block before anything is timed.
  inputs();
  block();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
