#include "sync.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {

using kvl::sync::WaitErr;

TEST(SyncCond, DeadlineInThePastTimesOutAtOnce) {
  kvl::sync::Mutex m;
  kvl::sync::Cond c;
  std::lock_guard lk(m);
  const auto r = kvl::sync::timedWaitUntil(c, m, kvl::sync::now() - 1'000'000'000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WaitErr::Timeout);
  // The mutex is held again on return: a second thread cannot take it.
  std::atomic<bool> got{true};
  auto t = kvl::sync::spawn(kvl::sync::kDefaultStackBytes, [&] { got = m.try_lock(); });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_FALSE(got);
}

TEST(SyncCond, UnsignalledWaitEndsAtTheDeadlineNotBefore) {
  kvl::sync::Mutex m;
  kvl::sync::Cond c;
  std::lock_guard lk(m);
  const std::int64_t deadline = kvl::sync::now() + 30'000'000;
  std::expected<void, WaitErr> r;
  // Spurious wake-ups return normally; the caller loops on the clock as real callers do.
  do {
    r = kvl::sync::timedWaitUntil(c, m, deadline);
  } while (r.has_value() && kvl::sync::now() < deadline);
  EXPECT_GE(kvl::sync::now(), deadline);
}

TEST(SyncCond, SignalWakesWaiterBeforeDeadline) {
  kvl::sync::Mutex m;
  kvl::sync::Cond c;
  bool ready = false;  // guarded by m
  auto t = kvl::sync::spawn(kvl::sync::kDefaultStackBytes, [&] {
    kvl::sync::sleepMs(5);
    std::lock_guard lk(m);
    ready = true;
    kvl::sync::signal(c);
  });
  ASSERT_TRUE(t.has_value());
  // A generous deadline: the test only fails if the signal is lost.
  const std::int64_t deadline = kvl::sync::now() + 60'000'000'000;
  kvl::sync::lock(m);
  bool timed_out = false;
  while (!ready && !timed_out) timed_out = !kvl::sync::timedWaitUntil(c, m, deadline).has_value();
  kvl::sync::unlock(m);
  EXPECT_TRUE(ready);
  EXPECT_FALSE(timed_out);
}

TEST(SyncThreads, StackSizeAndGuardPageAreApplied) {
  struct Case {
    std::size_t stack;
  };
  for (const Case c :
       {Case{kvl::sync::kConnectionStackBytes}, Case{kvl::sync::kDefaultStackBytes}}) {
    std::size_t stack = 0, guard = 0;
    auto t = kvl::sync::spawn(c.stack, [&] {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_getguardsize(&attr, &guard);
      pthread_attr_destroy(&attr);
    });
    ASSERT_TRUE(t.has_value());
    t->join();
    // The C library may hand out a larger cached stack; never a smaller one.
    EXPECT_GE(stack, c.stack);
    EXPECT_EQ(guard, kvl::sync::kGuardBytes);
  }
}

TEST(SyncThreads, DetachedThreadRunsItsBody) {
  kvl::sync::Mutex m;
  kvl::sync::Cond c;
  bool done = false;                      // guarded by m
  auto owned = std::make_unique<int>(7);  // move-only captures are accepted
  ASSERT_TRUE(kvl::sync::spawnDetached(kvl::sync::kDefaultStackBytes, [&, p = std::move(owned)] {
                std::lock_guard lk(m);
                done = *p == 7;
                kvl::sync::broadcast(c);
              }).has_value());
  std::lock_guard lk(m);
  while (!done) kvl::sync::wait(c, m);
  EXPECT_TRUE(done);
}

TEST(SyncLocks, RwLockSharesReadersAndExcludesWriter) {
  kvl::sync::RwLock l;
  kvl::sync::rlock(l);
  std::atomic<int> outcome{0};
  auto t = kvl::sync::spawn(kvl::sync::kDefaultStackBytes, [&] {
    // Another reader gets in while the first holds the lock ...
    std::shared_lock r(l);
    outcome = 1;
  });
  ASSERT_TRUE(t.has_value());
  t->join();
  EXPECT_EQ(outcome, 1);
  kvl::sync::runlock(l);
  kvl::sync::wlock(l);
  auto w = kvl::sync::spawn(kvl::sync::kDefaultStackBytes, [&] {
    // ... but not while a writer holds it.
    std::shared_lock r(l, std::try_to_lock);
    outcome = r.owns_lock() ? 2 : 3;
  });
  ASSERT_TRUE(w.has_value());
  w->join();
  kvl::sync::wunlock(l);
  EXPECT_EQ(outcome, 3);
}

TEST(SyncClock, MonotonicNeverGoesBackAndSleepLastsAtLeastItsTime) {
  const std::uint64_t a = kvl::sync::monotonicNs();
  kvl::sync::sleepMs(2);
  const std::uint64_t b = kvl::sync::monotonicNs();
  EXPECT_GT(a, 0u);
  EXPECT_GE(b - a, 2'000'000u);
  EXPECT_GT(kvl::sync::now(), 1'600'000'000LL * 1'000'000'000LL);
}

}  // namespace
