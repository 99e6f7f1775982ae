// A writer killed in the middle of large batches: after reopening, every acknowledged document
// is there and new sequence numbers are above every stored one.
//
// The writer runs as a child process (this test binary again, filtered to the writer test), so
// the kill hits a process that has the store's threads and files open, as a crash would.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "engine/local_test_fixture.h"

namespace kvl::engine::local {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBatch = 2500;  // larger than the checkpoint slack

// The child: writes batches forever and reports each acknowledged batch on the pipe.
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
  for (int batch = 0;; ++batch) {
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
    const std::string line = fmt::format("{} {}\n", batch, out->back().seq);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(7);
  }
}

struct Acked {
  int batches = 0;
  uint64_t max_seq = 0;
};

// Runs the writer until it has acknowledged `want` batches, then kills it mid-batch.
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
  int batch = 0;
  unsigned long long seq = 0;
  while (acked.batches < want && std::fscanf(in, "%d %llu", &batch, &seq) == 2) {
    acked.batches = batch + 1;
    acked.max_seq = seq;
  }
  ::usleep(20'000);  // somewhere inside the next batch
  ::kill(pid, SIGKILL);
  // Acknowledgements written just before the kill still count.
  while (std::fscanf(in, "%d %llu", &batch, &seq) == 2) {
    acked.batches = batch + 1;
    acked.max_seq = seq;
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
    auto eng = Engine::init(dir);
    ASSERT_TRUE(eng.has_value());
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
