// A fixed pool of worker threads fed through a bounded job ring.
//
// The event loop hands complete requests to the pool with submit(); a worker
// takes the oldest job and runs the pool's callback on it. The ring never
// grows: when it is full, submit() refuses and the caller answers the client
// itself (the loop says "server busy"), so a burst of requests cannot pile up
// memory or latency without bound.
//
// Thread-safety: submit() and stop() may be called from any thread. The
// callback runs on the worker threads, several at once.
// Ownership: the pool owns its threads; jobs are borrowed pointers that the
// callback receives exactly once. Destruction stops the pool and joins the
// workers after they have finished the jobs already queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include "sync.h"

namespace kvl::server::workerpool {

enum class PoolErr : uint8_t { OutOfMemory, SystemResources, Unexpected };

class Pool {
 public:
  using Process = void (*)(void* ctx, void* job);

  struct Options {
    size_t threads = 2;       // at least 1
    size_t queue_cap = 1024;  // ring size, at least 1
    size_t stack_bytes = sync::kDefaultStackBytes;
    void* ctx = nullptr;  // handed to every call of `process`
    Process process = nullptr;
  };

  // Starts the workers. When one cannot be started, the ones already running
  // are stopped and joined and the error is returned.
  [[nodiscard]] static std::expected<std::unique_ptr<Pool>, PoolErr> create(const Options& o);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues a job; false when the ring is full or the pool is stopping.
  [[nodiscard]] bool submit(void* job);

  // Workers finish the queued jobs and end; later submits are refused. Joins
  // them. Requires: not called from a worker.
  void stop();

  [[nodiscard]] size_t threadCount() const { return threads_.size(); }
  // Jobs waiting in the ring.
  [[nodiscard]] size_t queued() const;

 private:
  explicit Pool(const Options& o);
  void workerMain();

  void* const ctx_;
  const Process process_;

  mutable std::mutex mu_;  // guards ring_, head_, count_, stopping_
  std::condition_variable not_empty_;
  std::vector<void*> ring_;  // fixed capacity, allocated once
  size_t head_ = 0;          // index of the oldest job
  size_t count_ = 0;         // jobs waiting
  bool stopping_ = false;

  std::vector<sync::Thread> threads_;  // written only by create() and stop()
};

// The default number of workers: the CPU count when it is 3 or more, 2 below
// that, 4 when it cannot be read.
[[nodiscard]] size_t defaultThreads();

}  // namespace kvl::server::workerpool
