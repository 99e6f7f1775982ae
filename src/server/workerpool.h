// A fixed pool of worker threads fed through a bounded queue of jobs, shared
// fairly between the keys that submit them.
//
// The event loop hands complete requests to the pool with submit(), naming the
// key the request came with (a scoped key, the admin key, or no key); a worker
// takes the next job and runs the pool's callback on it. Jobs wait in one
// queue per key, and workers take them round-robin over the keys with jobs
// waiting, so one key's burst does not stand in front of another key's
// request. While another key has a job waiting, a key already running on its
// share of the workers (`key_share_percent` of them, at least one) gets no
// further worker. Besides the `threads` workers any key may take, the pool
// keeps that share again in reserve for keys below their share: when one key
// keeps every worker busy, another key's request still starts at once.
//
// The queue never grows: when `queue_cap` jobs wait in all, submit() refuses
// and the caller answers the client itself (the loop says "server busy"), so a
// burst of requests cannot pile up memory or latency without bound. Jobs of
// one key start in the order they were submitted.
//
// Thread-safety: submit() and stop() may be called from any thread. The
// callback runs on the worker threads, several at once.
// Ownership: the pool owns its threads; jobs are borrowed pointers that the
// callback receives exactly once; keys are only compared, never read.
// Destruction stops the pool and joins the workers after they have finished
// the jobs already queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "sync.h"

namespace kvl::server::workerpool {

enum class PoolErr : uint8_t { OutOfMemory, SystemResources, Unexpected };

class Pool {
 public:
  using Process = void (*)(void* ctx, void* job);

  struct Options {
    size_t threads = 2;       // workers any key may take; at least 1
    size_t queue_cap = 1024;  // jobs waiting in all, at least 1
    // The share of the workers, in percent (1..100), one key may run on while another key's job
    // waits; as many workers again stand by for keys below it.
    unsigned key_share_percent = 50;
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

  // Queues a job of `key`; false when the queue is full or the pool is stopping.
  [[nodiscard]] bool submit(void* job, const void* key = nullptr);

  // Workers finish the queued jobs and end; later submits are refused. Joins
  // them. Requires: not called from a worker.
  void stop();

  // The workers any key may take (the reserve kept for keys below their share not counted).
  [[nodiscard]] size_t threadCount() const { return workers_; }
  // The most jobs of one key that run at once while another key's job waits.
  [[nodiscard]] size_t keyShare() const { return share_; }
  // Jobs waiting.
  [[nodiscard]] size_t queued() const;
  // Jobs of `key` running now.
  [[nodiscard]] size_t running(const void* key) const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // One job waiting; the waiting jobs of a key are a list through `next`.
  struct Slot {
    void* job = nullptr;
    uint32_t next = kNone;
  };
  // The jobs of one key: waiting (first to last) and running.
  struct Queue {
    uint32_t first = kNone;
    uint32_t last = kNone;
    size_t running = 0;
  };

  explicit Pool(const Options& o);
  void workerMain();
  // The next job a free worker may start, taken off its key's queue; false when none may
  // start now.
  [[nodiscard]] bool takeLocked(void*& job, const void*& key);
  // Takes the first job of the key at `turn_[i]` and moves the round past it.
  void popLocked(size_t i, void*& job, const void*& key);

  void* const ctx_;
  const Process process_;
  const size_t workers_;  // the workers any key may take
  const size_t share_;    // the most one key runs on while another key waits; also the reserve

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable not_empty_;
  std::vector<Slot> slots_;                               // fixed, queue_cap entries
  std::vector<uint32_t> free_;                            // slots not holding a job
  boost::unordered_flat_map<const void*, Queue> queues_;  // keys with jobs waiting or running
  std::vector<const void*> turn_;  // keys with jobs waiting, in the round's order
  size_t next_turn_ = 0;           // where the round goes on in turn_
  size_t count_ = 0;               // jobs waiting
  size_t busy_ = 0;                // jobs running
  bool stopping_ = false;

  std::vector<sync::Thread> threads_;  // written only by create() and stop()
};

// The default number of workers: the CPU count when it is 3 or more, 2 below
// that, 4 when it cannot be read.
[[nodiscard]] size_t defaultThreads();

}  // namespace kvl::server::workerpool
