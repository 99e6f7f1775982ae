// A writer killed in the middle of large batches, while background flushes write the index's
// files beside its writes: after reopening, every acknowledged document is there, the reopen
// replayed only what came after the last flush, and new sequence numbers are above every
// stored one.
//
// The writer runs as a child process (this test binary again, filtered to the writer test), so
// the kill hits a process that has the store's threads and files open, as a crash would.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/local_test_fixture.h"

namespace kvl::engine::local {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBatch = 2500;  // larger than the checkpoint slack

// The child: writes batches forever and reports each acknowledged batch on the pipe ("B batch
// seq"), while another thread flushes the index in the background whenever its journal holds a
// batch and reports each flush done ("F").
TEST(EngineCrash, ChildWriter) {
  const char* dir = std::getenv("KVL_ENGINE_CRASH_DIR");
  const char* fd_text = std::getenv("KVL_ENGINE_CRASH_FD");
  const char* round = std::getenv("KVL_ENGINE_CRASH_ROUND");
  if (!dir || !fd_text || !round) GTEST_SKIP() << "runs only as the crash test's child";
  const int fd = std::atoi(fd_text);
  auto eng = Engine::init(dir);
  if (!eng) _exit(3);
  std::pmr::monotonic_buffer_resource init_mr;
  if (!(*eng)->exists("logs") && !(*eng)->createIndex(init_mr, "logs", std::nullopt)) _exit(4);
  std::mutex pipe_mu;
  const auto report = [&](const std::string& line) {
    std::lock_guard g(pipe_mu);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(7);
  };
  // Flushes done so far: the writer waits for one when it gets far ahead, since background
  // writes run at the lowest priority and a busy machine (other tests at once) could otherwise
  // starve them for as long as the writer runs.
  std::atomic<int> flushes{0};
  std::thread([&] {
    const Engine::OptimizeThresholds th{.flush_quiet_ms = 1 << 30,
                                        .flush_quiet_docs = 1u << 30,
                                        .flush_idle_ms = 1 << 30,
                                        .flush_docs = kBatch,
                                        .flush_share = 1u << 20,
                                        .flush_open_docs = 1u << 30};
    const std::vector<std::string> names = {"logs"};
    auto pinned = (*eng)->acquire("logs");
    if (!pinned) _exit(8);
    for (;;) {
      (*eng)->flushSweep(th, names);
      // The sweep forgets what the store said once it has flushed (only this thread sweeps).
      if (!(*pinned)->flush_watch.known) {
        flushes.fetch_add(1);
        report("F\n");
      }
      ::usleep(2000);
    }
  }).detach();
  int batches_at_flush = 0, flushes_seen = 0;
  for (int batch = 0;; ++batch) {
    if (const int f = flushes.load(); f != flushes_seen) {
      flushes_seen = f;
      batches_at_flush = batch;
    }
    // At most a few batches past the last flush, and never stalled for more than 30 s.
    for (int waited = 0; batch - batches_at_flush >= 6 && flushes.load() == flushes_seen &&
                         waited < 30'000;
         ++waited)
      ::usleep(1000);
    std::pmr::monotonic_buffer_resource mr;
    std::vector<std::string> ids;
    for (size_t i = 0; i < kBatch; ++i) ids.push_back(fmt::format("r{}-b{}-{}", round, batch, i));
    std::vector<Engine::BulkDocIn> in;
    for (const auto& id : ids) in.push_back({.id = id, .source = R"({"n":1})"});
    auto out = (*eng)->bulkIndexDocs(mr, "logs", in);
    if (!out) _exit(5);
    for (const auto& d : *out) {
      if (d.err) _exit(6);
    }
    report(fmt::format("B {} {}\n", batch, out->back().seq));
  }
}

struct Acked {
  int batches = 0;
  uint64_t max_seq = 0;
  int flushes = 0;
};

// Reads one report of the child into `acked`; false at the end of the pipe.
bool readReport(FILE* in, Acked& acked) {
  char kind = 0;
  if (std::fscanf(in, " %c", &kind) != 1) return false;
  if (kind == 'F') {
    ++acked.flushes;
    return true;
  }
  int batch = 0;
  unsigned long long seq = 0;
  if (kind != 'B' || std::fscanf(in, "%d %llu", &batch, &seq) != 2) return false;
  acked.batches = batch + 1;
  acked.max_seq = seq;
  return true;
}

// Runs the writer until it has acknowledged `want` batches and flushed in the background twice,
// then kills it mid-batch (and maybe mid-flush).
Acked runAndKill(const std::string& dir, int round, int want) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const std::string r = std::to_string(round);
    ::setenv("KVL_ENGINE_CRASH_DIR", dir.c_str(), 1);
    ::setenv("KVL_ENGINE_CRASH_FD", fd.c_str(), 1);
    ::setenv("KVL_ENGINE_CRASH_ROUND", r.c_str(), 1);
    ::execl("/proc/self/exe", "unit_engine", "--gtest_filter=EngineCrash.ChildWriter", nullptr);
    _exit(127);
  }
  ::close(fds[1]);
  Acked acked;
  FILE* in = ::fdopen(fds[0], "r");
  // (Bounded: a writer that never gets flushed is killed all the same, and the checks fail.)
  while ((acked.batches < want || acked.flushes < 2) && acked.batches < 40 * want &&
         readReport(in, acked)) {
  }
  ::usleep(20'000);  // somewhere inside the next batch
  ::kill(pid, SIGKILL);
  // Acknowledgements written just before the kill still count.
  while (readReport(in, acked)) {
  }
  std::fclose(in);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "writer ended early with " << WEXITSTATUS(status);
  return acked;
}

TEST(EngineCrash, KilledWriterLosesNoAcknowledgedDocumentAndNeverReusesNumbers) {
  if (std::getenv("KVL_ENGINE_CRASH_DIR")) GTEST_SKIP();
  const std::string dir = testutil::makeTempDir("crash");
  for (int round = 0; round < 2; ++round) {
    const Acked acked = runAndKill(dir, round, 3);
    ASSERT_GE(acked.batches, 3);
    ASSERT_GE(acked.flushes, 2);
    auto eng = Engine::init(dir);
    ASSERT_TRUE(eng.has_value());
    {
      // The files the background flushes wrote held most of the load: the reopen replayed
      // what came after the last one (a batch or so, and the one the kill cut short).
      auto pinned = (*eng)->acquire("logs");
      ASSERT_TRUE(pinned.has_value());
      auto stats = (*pinned)->coll.stats();
      ASSERT_TRUE(stats.has_value());
      EXPECT_LT(stats->journal, stats->docs);
    }
    std::pmr::monotonic_buffer_resource mr;
    for (int b = 0; b < acked.batches; ++b) {
      for (size_t i : {size_t{0}, kBatch / 2, kBatch - 1}) {
        const std::string id = fmt::format("r{}-b{}-{}", round, b, i);
        auto got = (*eng)->getDoc(mr, "logs", id);
        ASSERT_TRUE(got.has_value() && got->has_value()) << id;
      }
    }
    EXPECT_EQ(*(*eng)->docCount("logs") >= static_cast<uint64_t>(acked.batches) * kBatch, true);
    // Every stored number, acknowledged or not, is below what the reopened index hands out.
    auto pinned = (*eng)->acquire("logs");
    ASSERT_TRUE(pinned.has_value());
    const std::string_view cols[] = {"_seq"};
    auto it = (*pinned)->coll.iterate(cols);
    ASSERT_TRUE(it.has_value());
    int64_t max_stored = -1;
    for (;;) {
      auto d = it->next();
      ASSERT_TRUE(d.has_value());
      if (!d->has_value()) break;
      max_stored = std::max(max_stored, (*d)->getInt64("_seq").value_or(-1));
      (*d)->destroy();
    }
    it->close();
    pinned->reset();
    EXPECT_GE(max_stored, static_cast<int64_t>(acked.max_seq));
    auto next = (*eng)->indexDoc(mr, {.index = "logs", .id = "probe", .source = "{}"});
    ASSERT_TRUE(next.has_value());
    EXPECT_GT(static_cast<int64_t>(next->seq), max_stored);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvl::engine::local
