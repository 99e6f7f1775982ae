/*
 * Wraps POSIX mutexes, read-write locks, condition variables, clocks and threads behind the
 * kvl::sync interface. The lock wrappers forward to pthread calls and discard their return codes,
 * except the try-locks and the timed wait. Both spawn functions go through start, which sizes the
 * stack, sets the guard size and detach state, and moves the body to the heap. A trampoline
 * running on the new thread owns and frees that body. spawn wraps the handle in a joinable Thread,
 * while spawnDetached discards it.
 */
#include "sync.h"

#include <unistd.h>

#include <climits>

#include <cerrno>
#include <ctime>
#include <memory>
#include <new>
#include <utility>

namespace kvl::sync {

Mutex::~Mutex() {
  pthread_mutex_destroy(&m_);
}
void Mutex::lock() {
  pthread_mutex_lock(&m_);
}
void Mutex::unlock() {
  pthread_mutex_unlock(&m_);
}
bool Mutex::try_lock() {
  return pthread_mutex_trylock(&m_) == 0;
}

RwLock::~RwLock() {
  pthread_rwlock_destroy(&l_);
}
void RwLock::lock() {
  pthread_rwlock_wrlock(&l_);
}
void RwLock::unlock() {
  pthread_rwlock_unlock(&l_);
}
bool RwLock::try_lock() {
  return pthread_rwlock_trywrlock(&l_) == 0;
}
bool RwLock::try_lock_shared() {
  return pthread_rwlock_tryrdlock(&l_) == 0;
}
void RwLock::lock_shared() {
  pthread_rwlock_rdlock(&l_);
}
void RwLock::unlock_shared() {
  pthread_rwlock_unlock(&l_);
}

Cond::~Cond() {
  pthread_cond_destroy(&c_);
}

void lock(Mutex& m) {
  m.lock();
}
void unlock(Mutex& m) {
  m.unlock();
}
void rlock(RwLock& l) {
  l.lock_shared();
}
void runlock(RwLock& l) {
  l.unlock_shared();
}
void wlock(RwLock& l) {
  l.lock();
}
void wunlock(RwLock& l) {
  l.unlock();
}

void wait(Cond& c, Mutex& m) {
  pthread_cond_wait(c.native(), m.native());
}
void signal(Cond& c) {
  pthread_cond_signal(c.native());
}
void broadcast(Cond& c) {
  pthread_cond_broadcast(c.native());
}

std::expected<void, WaitErr> timedWaitUntil(Cond& c, Mutex& m, std::int64_t deadline_ns) {
  // A negative deadline is clamped to zero, an instant already past, so the wait times out at
  // once.
  if (deadline_ns < 0) deadline_ns = 0;
  timespec ts{};
  // The absolute deadline is split into seconds and nanoseconds, e.g. 2500000000 becomes 2 s and
  // 500000000 ns.
  ts.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
  ts.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
  // Only ETIMEDOUT is reported; any other return, including a spurious wakeup, counts as success,
  // so callers must recheck their condition.
  if (pthread_cond_timedwait(c.native(), m.native(), &ts) == ETIMEDOUT) {
    return std::unexpected(WaitErr::Timeout);
  }
  return {};
}

void sleepMs(std::uint32_t ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  // 1500 ms gives 1 s and 500000000 ns; if a signal interrupts nanosleep it returns early and the
  // rest is not slept.
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&ts, nullptr);
}

std::int64_t now() {
  timespec ts{};
  // A clock failure yields 0 rather than an error.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::uint64_t monotonicNs() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// ---- threads ---------------------------------------------------------------------------------

namespace {

using Body = std::move_only_function<void()>;

void* trampoline(void* arg) {
  // Taking ownership here means the body is freed when it returns.
  std::unique_ptr<Body> body(static_cast<Body*>(arg));
  (*body)();
  return nullptr;
}

ThreadErr fromErrno(int rc) {
  // EAGAIN and ENOMEM become SystemResources; every other code becomes Unexpected.
  return rc == EAGAIN || rc == ENOMEM ? ThreadErr::SystemResources : ThreadErr::Unexpected;
}

// Starts the thread; on success the body belongs to it, on failure it is destroyed here.
std::expected<pthread_t, ThreadErr> start(std::size_t stack_bytes, Body body, bool detached) {
  const long page_l = sysconf(_SC_PAGESIZE);
  // Falls back to 4096 bytes if sysconf fails.
  const std::size_t page = page_l > 0 ? static_cast<std::size_t>(page_l) : 4096;
  const auto min_stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  std::size_t stack = stack_bytes < min_stack ? min_stack : stack_bytes;
  // Rounds up to a whole page, e.g. 10000 bytes with 4096-byte pages becomes 12288.
  stack = (stack + page - 1) / page * page;

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return std::unexpected(ThreadErr::Unexpected);
  // Destroys attr on every return once pthread_attr_init has succeeded.
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } guard{&attr};
  if (pthread_attr_setstacksize(&attr, stack) != 0 ||
      pthread_attr_setguardsize(&attr, kGuardBytes) != 0 ||
      pthread_attr_setdetachstate(
          &attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE) != 0) {
    return std::unexpected(ThreadErr::Unexpected);
  }
  std::unique_ptr<Body> heap_body;
  try {
    heap_body = std::make_unique<Body>(std::move(body));
  } catch (const std::bad_alloc&) {
    // A thread that cannot be started is reported like any other refusal of the system.
    return std::unexpected(ThreadErr::SystemResources);
  }
  pthread_t t{};
  const int rc = pthread_create(&t, &attr, trampoline, heap_body.get());
  // On failure heap_body still owns the body and frees it here.
  if (rc != 0) return std::unexpected(fromErrno(rc));
  // The thread owns the body from here on (trampoline frees it).
  static_cast<void>(heap_body.release());
  return t;
}

}  // namespace

// Clearing the source's started_ leaves exactly one object responsible for joining.
Thread::Thread(Thread&& o) noexcept : t_(o.t_), started_(std::exchange(o.started_, false)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Joins any thread this object already holds before taking over another, so a joinable thread
    // is never left unjoined.
    join();
    t_ = o.t_;
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

Thread::~Thread() {
  join();
}

void Thread::join() {
  // Calling join twice, or on a moved-from or default Thread, does nothing.
  if (!started_) return;
  pthread_join(t_, nullptr);
  started_ = false;
}

std::expected<Thread, ThreadErr> spawn(std::size_t stack_bytes,
                                       std::move_only_function<void()> body) {
  auto t = start(stack_bytes, std::move(body), false);
  if (!t) return std::unexpected(t.error());
  Thread th;
  th.t_ = *t;
  th.started_ = true;
  return th;
}

std::expected<void, ThreadErr> spawnDetached(std::size_t stack_bytes,
                                             std::move_only_function<void()> body) {
  auto t = start(stack_bytes, std::move(body), true);
  if (!t) return std::unexpected(t.error());
  return {};
}

}  // namespace kvl::sync
