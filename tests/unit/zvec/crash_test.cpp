// Durability under SIGKILL: a child process upserts in a loop and reports
// each call that returned; the parent kills it at a random moment, reopens
// the collection and checks that every reported call is fully present and
// no call is half-present.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "capi_test_helpers.h"

using namespace zvec_test;

namespace {

constexpr int kDocsPerCall = 20;

// Batch b writes b-0..b-19 with n = b, moves "hot" to n = b and deletes
// batch b-5's first document (so replaces and deletes are in play too).
[[noreturn]] void childLoop(const std::string& path, int first_batch, int fd) {
  zvec_collection_t* c = nullptr;
  if (zvec_collection_open(path.c_str(), nullptr, &c) != ZVEC_OK) _exit(2);
  for (int b = first_batch;; ++b) {
    std::vector<Doc> docs;
    for (int i = 0; i < kDocsPerCall; ++i) {
      Doc d("b" + std::to_string(b) + "-" + std::to_string(i));
      d.i64("n", b).str("tag", "batch");
      docs.push_back(std::move(d));
    }
    Doc hot("hot");
    hot.i64("n", b).str("tag", "hot");
    docs.push_back(std::move(hot));
    std::vector<const Doc*> ptrs;
    for (auto& d : docs) ptrs.push_back(&d);
    if (upsert(c, ptrs).status != ZVEC_OK) _exit(3);
    if (b - 5 >= first_batch && remove(c, {"b" + std::to_string(b - 5) + "-0"}).status != ZVEC_OK)
      _exit(4);
    if (b % 25 == 0 && zvec_collection_flush(c) != ZVEC_OK) _exit(5);
    int32_t done = b;
    if (write(fd, &done, sizeof done) != sizeof done) _exit(6);
  }
}

}  // namespace

TEST(Crash, EveryReturnedCallSurvivesSigkillAndNoCallIsHalfPresent) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in a forked child";
#endif
  TempDir dir;
  auto path = dir.sub("c");
  auto* c = create(path, {{"n", ZVEC_DATA_TYPE_INT64}, {"tag", ZVEC_DATA_TYPE_STRING}});
  ASSERT_EQ(zvec_collection_close(c), ZVEC_OK);

  std::mt19937 rng(12345);
  int next_batch = 1;
  int hot_expected = 0;  // the last reported batch so far (0: none)
  int reported_total = 0;
  for (int round = 0; round < 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int first = next_batch;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      childLoop(path, first, fds[1]);
    }
    close(fds[1]);
    int last = first - 1;  // no call of this round returned yet
    int32_t b;
    // On a busy machine the child may need a while to open the store; the kill only proves
    // something once calls are returning, so wait for the first one (bounded), then let it
    // run on for a random time.
    pollfd pfd{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (poll(&pfd, 1, 30000) == 1 && read(fds[0], &b, sizeof b) == sizeof b) last = b;
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed with exit " << WEXITSTATUS(status);
    while (read(fds[0], &b, sizeof b) == sizeof b) last = b;
    reported_total += last - first + 1;
    close(fds[0]);

    c = open(path);
    ASSERT_NE(c, nullptr) << lastError();
    SCOPED_TRACE("round " + std::to_string(round) + " batches " + std::to_string(first) + ".." +
                 std::to_string(last));
    // Every reported batch is complete (except the documents deleted later).
    for (int k = first; k <= last; ++k) {
      std::vector<std::string> ids;
      for (int i = 1; i < kDocsPerCall; ++i)
        ids.push_back("b" + std::to_string(k) + "-" + std::to_string(i));
      auto rows = fetch(c, ids, {{"n", ZVEC_DATA_TYPE_INT64}});
      ASSERT_EQ(rows.size(), ids.size()) << "batch " << k;
      for (auto& r : rows) EXPECT_EQ(r.cols["n"], std::to_string(k));
    }
    // The batch in flight when the child died is all there or not at all.
    std::vector<std::string> pending;
    for (int i = 0; i < kDocsPerCall; ++i)
      pending.push_back("b" + std::to_string(last + 1) + "-" + std::to_string(i));
    auto got = fetch(c, pending).size();
    EXPECT_TRUE(got == 0 || got == pending.size()) << got << " of a batch present";
    if (last >= first) hot_expected = last;
    auto hot = fetch(c, {"hot"}, {{"n", ZVEC_DATA_TYPE_INT64}});
    if (got == pending.size()) hot_expected = last + 1;
    if (hot_expected > 0) {
      ASSERT_EQ(hot.size(), 1u);
      EXPECT_EQ(std::stoll(hot[0].cols["n"]), hot_expected);
    }
    // Counts agree with what a full scan sees.
    EXPECT_EQ(iterate(c, {}).size(), count(c));
    // Writes go on from where the store actually is.
    next_batch = last + 2;
    ASSERT_EQ(zvec_collection_close(c), ZVEC_OK);
  }
  EXPECT_GT(reported_total, 10) << "the child barely ran: the test proved little";
}
