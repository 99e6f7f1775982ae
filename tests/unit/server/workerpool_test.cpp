// The worker pool's job queue: bounded, first in first out for one key, shared
// in turn between keys (with a reserve for keys below their share of the
// workers), and nothing queued is dropped when the pool stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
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

// Holds every job until that job is let go, and records the order in which the
// jobs started.
struct Turnstile {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<intptr_t> started;
  std::set<intptr_t> let_go;
  bool all_go = false;

  static void process(void* ctx, void* job) {
    auto* t = static_cast<Turnstile*>(ctx);
    const auto n = reinterpret_cast<intptr_t>(job);
    std::unique_lock lk(t->mu);
    t->started.push_back(n);
    t->cv.notify_all();
    t->cv.wait(lk, [&] { return t->all_go || t->let_go.contains(n); });
  }
  // Waits until `n` jobs have started; the jobs started so far.
  std::vector<intptr_t> startedOnce(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return started.size() >= n; });
    return started;
  }
  void letGo(intptr_t n) {
    {
      std::lock_guard lk(mu);
      let_go.insert(n);
    }
    cv.notify_all();
  }
  void letAllGo() {
    {
      std::lock_guard lk(mu);
      all_go = true;
    }
    cv.notify_all();
  }
};

// Keys of the tests: only their addresses count.
const char kHeavy = 'h';
const char kOther = 'o';
const char kThird = 't';

// Jobs of key K are numbered K*100 + i.
void* keyJob(char k, intptr_t i) {
  return job((k == kHeavy ? 1 : k == kOther ? 2 : 3) * 100 + i);
}

TEST(WorkerPool, AnotherKeysJobStartsAtOnceWhileOneKeyHoldsEveryWorker) {
  Turnstile t;
  // Two workers, a share of one each, one more standing by.
  auto pool = Pool::create({.threads = 2,
                            .queue_cap = 16,
                            .key_share_percent = 50,
                            .ctx = &t,
                            .process = &Turnstile::process});
  ASSERT_TRUE(pool.has_value());
  Pool& p = **pool;
  EXPECT_EQ(p.threadCount(), 2u);
  EXPECT_EQ(p.keyShare(), 1u);
  for (intptr_t i = 1; i <= 6; ++i) ASSERT_TRUE(p.submit(keyJob(kHeavy, i), &kHeavy));
  auto first = t.startedOnce(2);
  std::sort(first.begin(), first.end());  // the two workers start at once
  EXPECT_EQ(first, (std::vector<intptr_t>{101, 102}));
  EXPECT_EQ(p.queued(), 4u);
  // Nothing of the heavy key has finished, yet the other key's job starts.
  ASSERT_TRUE(p.submit(keyJob(kOther, 1), &kOther));
  EXPECT_EQ(t.startedOnce(3).back(), 201);
  EXPECT_EQ(p.running(&kHeavy), 2u);
  // Every worker busy: a third key waits, and the next worker freed goes to it, not to the
  // heavy key that was first in line.
  ASSERT_TRUE(p.submit(keyJob(kThird, 1), &kThird));
  t.letGo(101);
  EXPECT_EQ(t.startedOnce(4).back(), 301);
  // The heavy key runs on its share while others run: the worker standing by is not for it.
  t.letGo(201);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(t.startedOnce(4).size(), 4u);
  // With the other keys done it has the pool's workers again.
  t.letGo(301);
  EXPECT_EQ(t.startedOnce(5).back(), 103);
  t.letGo(102);
  EXPECT_EQ(t.startedOnce(6).back(), 104);
  t.letAllGo();
  p.stop();
  EXPECT_EQ(t.started.size(), 8u);
}

TEST(WorkerPool, WaitingJobsAreTakenInTurnPerKeyEachKeyInOrder) {
  Turnstile t;
  auto pool = Pool::create({.threads = 1,
                            .queue_cap = 16,
                            .key_share_percent = 100,
                            .ctx = &t,
                            .process = &Turnstile::process});
  ASSERT_TRUE(pool.has_value());
  Pool& p = **pool;
  // The worker and the one standing by are held by two other keys while the jobs queue up.
  static const char kFill1 = '1';
  static const char kFill2 = '2';
  ASSERT_TRUE(p.submit(job(1), &kFill1));
  ASSERT_TRUE(p.submit(job(2), &kFill2));
  t.startedOnce(2);
  for (intptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(p.submit(keyJob(kHeavy, i), &kHeavy));
  ASSERT_TRUE(p.submit(keyJob(kOther, 1), &kOther));
  ASSERT_TRUE(p.submit(keyJob(kOther, 2), &kOther));
  ASSERT_TRUE(p.submit(keyJob(kThird, 1), &kThird));
  // Each finished job lets the next one in: the keys take turns, a key's jobs keep their order.
  const intptr_t finish[] = {1, 2, 101, 201, 301, 102};
  for (size_t k = 0; k < std::size(finish); ++k) {
    t.letGo(finish[k]);
    t.startedOnce(k + 3);
  }
  const std::vector<intptr_t> started = t.startedOnce(8);
  EXPECT_EQ(std::vector<intptr_t>(started.begin() + 2, started.end()),
            (std::vector<intptr_t>{101, 201, 301, 102, 202, 103}));
  t.letAllGo();
  p.stop();
}

TEST(WorkerPool, AFullQueueRefusesEveryKey) {
  Turnstile t;
  auto pool = Pool::create({.threads = 1,
                            .queue_cap = 2,
                            .key_share_percent = 100,
                            .ctx = &t,
                            .process = &Turnstile::process});
  ASSERT_TRUE(pool.has_value());
  Pool& p = **pool;
  ASSERT_TRUE(p.submit(keyJob(kHeavy, 1), &kHeavy));
  ASSERT_TRUE(p.submit(keyJob(kOther, 1), &kOther));
  t.startedOnce(2);  // the worker and the one standing by
  ASSERT_TRUE(p.submit(keyJob(kHeavy, 2), &kHeavy));
  ASSERT_TRUE(p.submit(keyJob(kHeavy, 3), &kHeavy));
  EXPECT_FALSE(p.submit(keyJob(kThird, 1), &kThird));
  EXPECT_FALSE(p.submit(keyJob(kHeavy, 4), &kHeavy));
  t.letAllGo();
  p.stop();
  EXPECT_EQ(t.started.size(), 4u);
}

TEST(WorkerPool, DefaultThreadCountIsAtLeastTwo) {
  EXPECT_GE(defaultThreads(), 2u);
}

}  // namespace
}  // namespace kvl::server::workerpool
