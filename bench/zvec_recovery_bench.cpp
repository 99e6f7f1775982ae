// What a stop of the store costs, clean or not, against the store's size (the text rows of
// zvec_store_bench: keyword, integer and full-text indexed text columns):
//   R1  close after 1,000 changes since the last flush (a clean stop), in seconds;
//   R2  reopen after that close, up to the first answered BM25 query;
//   R3  reopen after a crash with 1,000 changes since the last flush, to the first answer;
//   R4  reopen after a crash with a tenth of the store changed since the last flush;
//   R6  close after a tenth of the store changed since the last flush (a clean stop right after
//       a burst of writes: the close writes the files, so that the next open has little to
//       replay), in seconds;
//   R7  reopen after that close, to the first answer;
//   R5  at the largest size: the latencies of durable 100-document upserts while a flush of the
//       collection runs beside them, against those of as long a window without a flush.
// A crash is the collection's directory copied while it is open, right after its writes
// returned: what a killed process leaves behind (every returned write is in the synced log).
// The changes are replacements of existing documents (new texts) and a few deletions, so
// reopening has to retire old versions as well as add new ones.
//
// Data: bench/data/text.tsv or BENCH_STORE_DATA (skipped without it). Sizes:
// BENCH_RECOVERY_SIZES, a comma list (default 100000,300000,1000000, each capped by the
// corpus); the store grows from one size to the next. BENCH_ROUNDS sets the reopens per
// measurement (default 1; the median is shown). The store's own progress lines on standard
// error show what a reopen rebuilt and why.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "zvec/zvec_c_api.h"
#include "zvec_store_common.h"

namespace fs = std::filesystem;
using namespace zvec_bench;

namespace {

constexpr size_t kFewChanges = 1000;

std::vector<size_t> sizes(size_t cap) {
  std::string list = "100000,300000,1000000";
  if (const char* s = std::getenv("BENCH_RECOVERY_SIZES")) list = s;
  std::vector<size_t> out;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    size_t n = std::min<size_t>(std::strtoull(list.c_str() + at, nullptr, 10), cap);
    if (n > 0 && (out.empty() || n > out.back())) out.push_back(n);
    at = end + 1;
  }
  return out;
}

zvec_collection_t* openStore(const std::string& dir) {
  zvec_collection_t* c = nullptr;
  if (zvec_collection_open(dir.c_str(), nullptr, &c) != ZVEC_OK) die("open");
  return c;
}

// Replaces `n` documents among the first `size` rows (spread over the store) with the texts of
// other rows, and deletes every 50th of them: the changes since the last flush.
void change(zvec_collection_t* c, const std::vector<Row>& rows, size_t size, size_t n,
            uint64_t salt) {
  std::vector<Row> batch;
  std::vector<std::string> gone;
  const size_t step = std::max<size_t>(1, size / n);
  for (size_t k = 0; k < n; ++k) {
    const size_t at = (k * step + salt) % size;
    Row r = rows[(at + 7919 * (salt + 1)) % size];
    r.id = rows[at].id;
    if (k % 50 == 49)
      gone.push_back(r.id);
    else
      batch.push_back(std::move(r));
  }
  upsertRows(c, batch);
  std::vector<const char*> ids;
  for (auto& g : gone) ids.push_back(g.c_str());
  size_t ok = 0, failed = 0;
  if (!ids.empty() && zvec_collection_delete(c, ids.data(), ids.size(), &ok, &failed) != ZVEC_OK)
    die("delete");
}

// The crash image of an open collection: its directory as a killed process leaves it.
void crashCopy(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// Reopens `dir` up to its first BM25 answer; checks the document count; closes it untimed.
double reopen(const std::string& dir, const std::string& word, uint64_t want_docs) {
  auto t0 = Clock::now();
  zvec_collection_t* c = openStore(dir);
  if (queryText(c, word) == 0) die("no BM25 hit after reopen");
  const double s = secondsSince(t0);
  if (docCount(c) != want_docs) {
    std::fprintf(stderr, "bench: %s reopened with %llu documents, %llu expected\n", dir.c_str(),
                 static_cast<unsigned long long>(docCount(c)),
                 static_cast<unsigned long long>(want_docs));
    std::exit(1);
  }
  if (zvec_collection_close(c) != ZVEC_OK) die("close");
  return s;
}

// A crash with `n` changes since the last flush, reopened `rounds` times (median).
double crashReopen(const std::string& dir, const std::vector<Row>& rows, size_t size, size_t n,
                   int rounds, const std::string& word) {
  const std::string image = dir + "-crash";
  zvec_collection_t* c = openStore(dir);
  if (zvec_collection_flush(c) != ZVEC_OK) die("flush");
  change(c, rows, size, n, n);
  const uint64_t docs = docCount(c);
  crashCopy(dir, image);
  if (zvec_collection_close(c) != ZVEC_OK) die("close");
  std::vector<double> s;
  for (int r = 0; r < rounds; ++r) {
    if (r > 0) crashCopy(dir, image);  // a reopen may have flushed the image
    s.push_back(reopen(image, word, docs));
  }
  fs::remove_all(image);
  return median(s);
}

struct Latency {
  double max_ms = 0, p99_ms = 0;
  size_t calls = 0;
};

// Upserts 100 new documents per durable call on a thread of its own for `seconds`, while
// `beside` runs on this one (when given); the latencies of the calls that overlap it, or of all
// of them without it. On a shared machine the calls are slow now and then anyway: the same
// window without a flush is the yardstick.
template <class Beside>
Latency writesBeside(zvec_collection_t* c, const std::vector<Row>& rows, const std::string& tag,
                     Beside beside, double* took_s) {
  struct Call {
    Clock::time_point begin, end;
  };
  std::vector<Call> calls;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (size_t at = 0; !stop.load(); at += 100) {
      std::span<const Row> part(rows.data() + at % (rows.size() - 100), 100);
      Call call{Clock::now(), {}};
      upsertRows(c, part, 100, tag + std::to_string(at / 100) + "-");
      call.end = Clock::now();
      calls.push_back(call);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto f0 = Clock::now();
  beside();
  const auto f1 = Clock::now();
  stop = true;
  writer.join();
  *took_s = std::chrono::duration<double>(f1 - f0).count();
  std::vector<double> ms;
  for (const Call& call : calls)
    if (call.end > f0 && call.begin < f1)
      ms.push_back(std::chrono::duration<double, std::milli>(call.end - call.begin).count());
  std::sort(ms.begin(), ms.end());
  Latency l;
  l.calls = ms.size();
  if (!ms.empty()) {
    l.max_ms = ms.back();
    l.p99_ms = ms[ms.size() * 99 / 100];
  }
  return l;
}

}  // namespace

int main() {
  const std::string path = dataPath();
  if (path.empty()) {
    std::printf("zvec_recovery_bench: no text corpus (run scripts/bench-data-text); skipped\n");
    return 0;
  }
  const auto want = sizes(SIZE_MAX);
  if (want.empty()) return 0;
  const auto rows = loadRows(path, want.back());
  const auto steps = sizes(rows.size());
  int rounds = 1;
  if (const char* r = std::getenv("BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  std::printf("corpus: %s, %zu documents; rounds %d\n", path.c_str(), rows.size(), rounds);
  const std::string word = rows.front().text.substr(0, rows.front().text.find(' '));

  const std::string work = "bench/data/recovery-bench";
  fs::remove_all(work);
  fs::create_directories(work);
  const std::string dir = work + "/text";
  zvec_collection_t* c = createStore(dir);
  size_t loaded = 0;
  std::printf("\n%10s %10s %12s %12s %12s %16s %12s %12s\n", "documents", "load/s", "R1 close s",
              "R2 reopen s", "R3 crash s", "R4 crash s", "R6 close s", "R7 reopen s");
  for (size_t size : steps) {
    const double load_s = upsertRows(c, std::span<const Row>(rows).subspan(loaded, size - loaded));
    const double rate = static_cast<double>(size - loaded) / load_s;
    loaded = size;
    if (zvec_collection_flush(c) != ZVEC_OK) die("flush");
    // R1 and R2: a clean stop after a few changes, and the reopen after it.
    change(c, rows, size, kFewChanges, 1);
    const uint64_t docs = docCount(c);
    auto t0 = Clock::now();
    if (zvec_collection_close(c) != ZVEC_OK) die("close");
    const double close_s = secondsSince(t0);
    std::vector<double> clean;
    for (int r = 0; r < rounds; ++r) clean.push_back(reopen(dir, word, docs));
    // R3 and R4: crashes after a few and after many changes.
    const double few = crashReopen(dir, rows, size, kFewChanges, rounds, word);
    const double many = crashReopen(dir, rows, size, size / 10, rounds, word);
    // R6 and R7: a clean stop after many changes, and the reopen after it.
    c = openStore(dir);
    if (zvec_collection_flush(c) != ZVEC_OK) die("flush");
    change(c, rows, size, size / 10, 5);
    const uint64_t docs_many = docCount(c);
    t0 = Clock::now();
    if (zvec_collection_close(c) != ZVEC_OK) die("close");
    const double close_many_s = secondsSince(t0);
    const double reopen_many_s = reopen(dir, word, docs_many);
    std::printf("%10zu %10.0f %12.3f %12.3f %12.3f %8.3f (%zu) %12.3f %12.3f\n", size, rate,
                close_s, median(clean), few, many, size / 10, close_many_s, reopen_many_s);
    std::fflush(stdout);
    c = openStore(dir);
  }
  // R5: writes beside a flush of the largest store, with a tenth of it changed since the last,
  // and as long again without one.
  change(c, rows, loaded, loaded / 10, 3);
  double flush_s = 0, idle_s = 0;
  const Latency during = writesBeside(
      c, rows, "w",
      [&] {
        if (zvec_collection_flush(c) != ZVEC_OK) die("flush");
      },
      &flush_s);
  const Latency alone = writesBeside(
      c, rows, "x", [&] { std::this_thread::sleep_for(std::chrono::duration<double>(flush_s)); },
      &idle_s);
  std::printf(
      "\nR5 at %zu documents: flush %.1f s. 100-document durable upserts during it: slowest "
      "%.1f ms, p99 %.1f ms (%zu calls); as long without a flush: slowest %.1f ms, p99 %.1f ms "
      "(%zu calls)\n",
      loaded, flush_s, during.max_ms, during.p99_ms, during.calls, alone.max_ms, alone.p99_ms,
      alone.calls);
  std::printf("peak RSS of the run: %ld MB\n", rssMb());
  if (zvec_collection_close(c) != ZVEC_OK) die("close");
  fs::remove_all(work);
  return 0;
}
