// The helper pool: background work (a flush or an optimisation built beside a collection) runs
// on threads of its own at the lowest priority, never on the workers that writes use.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "storage/workers.h"

using zvec::storage::Workers;

namespace {

int threadNice() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// Runs two tasks in one call of runAll: the first (the caller's) waits until the second has run,
// so the second can only have run on a pool thread. Gives that thread's nice value (or a
// value below -20 when the second never ran).
int niceOfAPoolThread(bool background) {
  std::atomic<int> nice{-100};
  std::atomic<bool> done{false};
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  tasks.emplace_back([&] {
    nice = threadNice();
    done = true;
  });
  Workers::instance().runAll(tasks, 0, background);
  return nice.load();
}

}  // namespace

TEST(Workers, BackgroundWorkRunsOnThreadsOfTheLowestPriority) {
  if (Workers::instance().size() == 0) GTEST_SKIP() << "one core: everything runs on the caller";
  const int own = threadNice();
  EXPECT_EQ(niceOfAPoolThread(/*background=*/true), 19);
  // A write's parallel parts keep the process's priority.
  EXPECT_EQ(niceOfAPoolThread(/*background=*/false), own);
  EXPECT_EQ(threadNice(), own) << "the caller's priority changed";
}
