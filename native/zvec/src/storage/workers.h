// The store's pool of helper threads for the parallel parts of a write and of a rebuild.
//
// What: Workers::instance() is a process-wide pool of a few threads (as many as the process may
// use cores besides the caller's, at most three). runAll() runs a list of tasks on the pool and
// the calling thread and returns once all are done; helpOne() lets a task that must wait for a
// queued result run another queued task instead of blocking. Background work (a flush or an
// optimisation building its state beside a collection) runs on as many threads of its own, at
// the lowest scheduling priority, so that it takes only the CPU that writes and queries leave.
// Thread-safety: safe for concurrent use; every call of runAll() has its own batch.
// Ownership: the pool lives as long as the process.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace zvec::storage {

inline constexpr unsigned kMaxWorkers = 3;

// Puts the calling thread alone (on Linux a thread's nice value is its own) at nice 19, for
// background work that must take only the CPU that writes and queries leave. Not SCHED_IDLE:
// such work takes locks that writers wait for (briefly), and a thread of that class holding
// one on a busy machine would hold the writers up far longer.
inline void lowestPriorityForThisThread() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

// A few long-lived threads for the parallel parts of an upsert. They live as
// long as the process because each keeps per-thread analysis state (ICU break
// iterators, scratch buffers) that costs more to build than a slice of work:
// a fresh thread per call would build it every time.
class Workers {
 public:
  // As many workers as the process may use cores besides the caller's (the
  // affinity mask, not the machine: a process pinned to one core gets none
  // and runs everything on the calling thread).
  static Workers& instance() {
    static Workers w([] {
      cpu_set_t set;
      unsigned cores = std::max(1u, std::thread::hardware_concurrency());
      if (sched_getaffinity(0, sizeof set, &set) == 0) cores = std::max(1, CPU_COUNT(&set));
      return std::min(kMaxWorkers, cores - 1);
    }());
    return w;
  }

  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    background_cv_.notify_all();
    for (auto& t : threads_) t.join();
    for (auto& t : background_threads_) t.join();
  }

  [[nodiscard]] size_t size() const { return threads_.size(); }

  // Runs one queued task of the calling task's own call of runAll that never waits, if there
  // is one: what a task does instead of blocking while the result it needs is still queued.
  bool helpOne() {
    Item item{};
    {
      std::lock_guard lock(mu_);
      if (!takeLocked(current_batch_, /*waits_too=*/false, item)) return false;
    }
    execute(item);
    return true;
  }

  // Runs every task and returns when all are done: the first here, the others on the workers,
  // and this thread takes its own queued tasks while it waits (so progress never depends on a
  // free worker, and never on another call's work). Rethrows the first failure. The `waiting`
  // tasks after the first may wait for later ones, but only through helpOne(); no other task
  // may wait for another. `background` work (a flush building its state beside a collection)
  // goes to the background threads instead of the workers: it never holds a worker that writes
  // and queries need, and takes only the CPU they leave.
  void runAll(std::span<const std::function<void()>> tasks, size_t waiting = 0,
              bool background = false) {
    if (tasks.empty()) return;
    Batch b;
    b.left = tasks.size();
    if (tasks.size() > 1) {
      std::lock_guard lock(mu_);
      auto& q = background ? background_ : queue_;
      for (size_t i = 1; i < tasks.size(); ++i) q.push_back({&tasks[i], &b, i <= waiting});
    }
    if (background)
      background_cv_.notify_all();
    else
      cv_.notify_all();
    execute({&tasks[0], &b});
    for (;;) {
      Item item{};
      bool took = false;
      {
        std::lock_guard lock(mu_);
        took = takeLocked(&b, /*waits_too=*/true, item);
      }
      if (took) {
        execute(item);
        continue;
      }
      std::unique_lock lock(b.mu);
      b.cv.wait(lock, [&] { return b.left == 0; });
      break;
    }
    if (b.error) std::rethrow_exception(b.error);
  }

 private:
  struct Batch {
    std::mutex mu;  // guards left and error
    std::condition_variable cv;
    size_t left = 0;
    std::exception_ptr error;
  };
  struct Item {
    const std::function<void()>* fn = nullptr;
    Batch* batch = nullptr;
    bool may_wait = false;
  };

  explicit Workers(unsigned n) {
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { loop(queue_, cv_); });
    for (unsigned i = 0; i < n; ++i)
      background_threads_.emplace_back([this] {
        lowestPriorityForThisThread();
        loop(background_, background_cv_);
      });
  }

  // Takes the first queued task of `batch` (that never waits, unless `waits_too`).
  bool takeLocked(const Batch* batch, bool waits_too, Item& out) {
    for (auto* q : {&queue_, &background_}) {
      auto it = std::find_if(q->begin(), q->end(), [&](const Item& i) {
        return i.batch == batch && (waits_too || !i.may_wait);
      });
      if (it == q->end()) continue;
      out = *it;
      q->erase(it);
      return true;
    }
    return false;
  }

  static void execute(Item item) {
    Batch* outer = std::exchange(current_batch_, item.batch);
    std::exception_ptr error;
    try {
      (*item.fn)();
    } catch (...) {
      error = std::current_exception();
    }
    current_batch_ = outer;
    // Notified under the lock: the waiter may free the batch as soon as it
    // sees the count reach zero.
    std::lock_guard lock(item.batch->mu);
    if (error && !item.batch->error) item.batch->error = error;
    if (--item.batch->left == 0) item.batch->cv.notify_all();
  }

  void loop(std::deque<Item>& q, std::condition_variable& cv) {
    for (;;) {
      Item item;
      {
        std::unique_lock lock(mu_);
        cv.wait(lock, [&] { return stop_ || !q.empty(); });
        if (q.empty()) return;
        item = q.front();
        q.pop_front();
      }
      execute(item);
    }
  }

  // The call of runAll whose task this thread runs (helpOne takes only that call's tasks).
  static inline thread_local Batch* current_batch_ = nullptr;
  std::mutex mu_;  // guards queue_, background_ and stop_
  std::condition_variable cv_;
  std::condition_variable background_cv_;
  std::deque<Item> queue_;
  std::deque<Item> background_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
  std::vector<std::thread> background_threads_;
};

}  // namespace zvec::storage
