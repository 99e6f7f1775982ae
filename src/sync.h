// sync: locks, condition variables, clocks, sleeps and threads with fixed stack sizes.
//
// Mutex, RwLock and Cond are thin owners of the POSIX objects with default attributes (the
// condition variable measures deadlines on the real-time clock, matching `now()`). Mutex meets
// the standard Lockable requirements and RwLock the SharedLockable ones, so std::lock_guard,
// std::unique_lock and std::shared_lock work with them; the free functions lock/unlock/... are
// the same operations for code that prefers them.
//
// Thread-safety: every type here is meant to be shared between threads; none is copyable or
// movable (they hold the POSIX object in place). No wait is cancellable: a thread blocked in
// `wait` leaves only when signalled (or spuriously, so callers loop on their condition).
//
// Threads: the server gives every thread an explicit stack with a 4 KiB guard page below it:
// kDefaultStackBytes for background threads, listener loops and pool workers,
// kConnectionStackBytes for blocking connection threads.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

namespace kvl::sync {

class Mutex {
 public:
  Mutex() = default;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock();
  void unlock();
  [[nodiscard]] bool try_lock();
  pthread_mutex_t* native() { return &m_; }

 private:
  pthread_mutex_t m_ = PTHREAD_MUTEX_INITIALIZER;
};

class RwLock {
 public:
  RwLock() = default;
  ~RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock();  // exclusive
  void unlock();
  [[nodiscard]] bool try_lock();
  void lock_shared();
  void unlock_shared();
  [[nodiscard]] bool try_lock_shared();

 private:
  pthread_rwlock_t l_ = PTHREAD_RWLOCK_INITIALIZER;
};

class Cond {
 public:
  Cond() = default;
  ~Cond();
  Cond(const Cond&) = delete;
  Cond& operator=(const Cond&) = delete;
  pthread_cond_t* native() { return &c_; }

 private:
  pthread_cond_t c_ = PTHREAD_COND_INITIALIZER;
};

enum class WaitErr { Timeout };

void lock(Mutex& m);
void unlock(Mutex& m);
void rlock(RwLock& l);
void runlock(RwLock& l);
void wlock(RwLock& l);
void wunlock(RwLock& l);

// Requires: `m` locked by the caller; it is locked again on return. May wake without a signal.
void wait(Cond& c, Mutex& m);
void signal(Cond& c);
void broadcast(Cond& c);

// Waits until signalled or until `deadline_ns` (nanoseconds of the real-time clock, as `now()`)
// has passed. Only the time-out gives WaitErr::Timeout, also at once for a deadline already in
// the past; any other wake returns normally and the caller re-checks its condition and clock.
// Requires: `m` locked by the caller; it is locked again on return.
[[nodiscard]] std::expected<void, WaitErr> timedWaitUntil(Cond& c, Mutex& m,
                                                          std::int64_t deadline_ns);

// One nanosleep; a signal may end it early and it is not resumed.
void sleepMs(std::uint32_t ms);
// Nanoseconds since the Unix epoch on the real-time clock (may jump when the clock is set): for
// time stamps, timed-wait deadlines and "now" in date math.
[[nodiscard]] std::int64_t now();
// Nanoseconds of the monotonic clock (never goes backwards), 0 when unreadable: for durations.
[[nodiscard]] std::uint64_t monotonicNs();

// ---- cancellation ----------------------------------------------------------------------------

// Asks whether whoever waits for a piece of work is still there, so long work can stop early
// once nobody will read its result (a request whose client has closed its connection). The
// transport that owns the connection provides it; the work only borrows it, and `ctx` must
// outlive every call. Safe to call from any thread and often: an implementation keeps its own
// answer cheap. The empty probe always answers "still there".
struct ClientProbe {
  bool (*gone)(const void* ctx) noexcept = nullptr;
  const void* ctx = nullptr;

  [[nodiscard]] bool clientGone() const noexcept { return gone != nullptr && gone(ctx); }
};

// ---- threads -------------------------------------------------------------------------------

inline constexpr std::size_t kGuardBytes = 4096;
inline constexpr std::size_t kDefaultStackBytes = std::size_t{16} << 20;
inline constexpr std::size_t kConnectionStackBytes = std::size_t{4} << 20;

enum class ThreadErr {
  SystemResources,  // the kernel refused the thread (limits, memory for the stack)
  Unexpected,       // any other failure to set up or start the thread
};

// A joinable thread with a fixed stack. Joins in its destructor when still joinable.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  [[nodiscard]] bool joinable() const { return started_; }
  void join();

 private:
  friend std::expected<Thread, ThreadErr> spawn(std::size_t, std::move_only_function<void()>);
  pthread_t t_{};
  bool started_ = false;
};

// Starts `body` on a new joinable thread with a stack of `stack_bytes` (rounded up to whole
// pages) and a kGuardBytes guard page. On failure `body` is destroyed without running.
[[nodiscard]] std::expected<Thread, ThreadErr> spawn(std::size_t stack_bytes,
                                                     std::move_only_function<void()> body);

// Same, detached: the thread ends on its own and cannot be joined.
[[nodiscard]] std::expected<void, ThreadErr> spawnDetached(std::size_t stack_bytes,
                                                           std::move_only_function<void()> body);

}  // namespace kvl::sync
