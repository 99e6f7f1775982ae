// The worker pool's job ring: bounded, first in first out, and nothing queued
// is dropped when the pool stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "server/workerpool.h"

namespace kvl::server::workerpool {
namespace {

// Holds every worker at its first job until opened; records the jobs in the
// order they ran.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::vector<intptr_t> ran;

  static void process(void* ctx, void* job) {
    auto* g = static_cast<Gate*>(ctx);
    std::unique_lock lk(g->mu);
    ++g->entered;
    g->cv.notify_all();
    g->cv.wait(lk, [g] { return g->open; });
    g->ran.push_back(reinterpret_cast<intptr_t>(job));
  }
  void waitEntered(int n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

void* job(intptr_t n) {
  return reinterpret_cast<void*>(n);
}

TEST(WorkerPool, FullRingRefusesUntilAWorkerTakesAJob) {
  Gate g;
  auto pool = Pool::create({.threads = 2, .queue_cap = 3, .ctx = &g, .process = &Gate::process});
  ASSERT_TRUE(pool.has_value());
  Pool& p = **pool;
  EXPECT_EQ(p.threadCount(), 2u);
  ASSERT_TRUE(p.submit(job(1)));
  ASSERT_TRUE(p.submit(job(2)));
  g.waitEntered(2);  // both workers busy, ring empty again
  for (intptr_t i = 3; i <= 5; ++i) EXPECT_TRUE(p.submit(job(i))) << i;
  EXPECT_EQ(p.queued(), 3u);
  EXPECT_FALSE(p.submit(job(6)));  // ring full: refused, not blocked
  EXPECT_EQ(p.queued(), 3u);
  g.release();
  p.stop();
  std::lock_guard lk(g.mu);
  EXPECT_EQ(g.ran.size(), 5u);
}

TEST(WorkerPool, OneWorkerRunsJobsInOrderAcrossTheRingWrap) {
  Gate g;
  g.open = true;
  auto pool = Pool::create({.threads = 1, .queue_cap = 2, .ctx = &g, .process = &Gate::process});
  ASSERT_TRUE(pool.has_value());
  // More jobs than the ring holds, submitted as room appears, so head and
  // tail wrap several times.
  for (intptr_t i = 0; i < 50; ++i) {
    while (!(*pool)->submit(job(i))) std::this_thread::yield();
  }
  (*pool)->stop();
  std::vector<intptr_t> want(50);
  for (intptr_t i = 0; i < 50; ++i) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(g.ran, want);
}

TEST(WorkerPool, StopRunsWhatIsQueuedThenRefusesNewJobs) {
  Gate g;
  auto pool = Pool::create({.threads = 1, .queue_cap = 8, .ctx = &g, .process = &Gate::process});
  ASSERT_TRUE(pool.has_value());
  Pool& p = **pool;
  ASSERT_TRUE(p.submit(job(1)));
  g.waitEntered(1);
  ASSERT_TRUE(p.submit(job(2)));
  ASSERT_TRUE(p.submit(job(3)));
  std::thread stopper([&] { p.stop(); });
  // The stop waits for the held worker; once released it drains the ring.
  g.release();
  stopper.join();
  EXPECT_FALSE(p.submit(job(4)));
  EXPECT_EQ(g.ran, (std::vector<intptr_t>{1, 2, 3}));
}

TEST(WorkerPool, DefaultThreadCountIsAtLeastTwo) {
  EXPECT_GE(defaultThreads(), 2u);
}

}  // namespace
}  // namespace kvl::server::workerpool
