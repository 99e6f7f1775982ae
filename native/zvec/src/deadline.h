// The calling thread's deadline for queries: long loops of query evaluation (phrase matching,
// boolean trees, many terms) check it, so one query cannot hold a thread past the time its
// caller has for it.
//
// What: `set` arms (or with 0 clears) a deadline on the monotonic clock for the calling thread;
// `check` throws DeadlineExceeded once it has passed, reading the clock only every few calls so
// the checks cost next to nothing in hot loops. The C layer turns the exception into the status
// ZVEC_DEADLINE_EXCEEDED.
// Thread-safety: the deadline is thread_local; nothing is shared.
#pragma once

#include <cstdint>
#include <exception>

namespace zvec::deadline {

struct DeadlineExceeded : std::exception {
  [[nodiscard]] const char* what() const noexcept override { return "deadline exceeded"; }
};

// CLOCK_MONOTONIC nanoseconds; 0: none.
void set(uint64_t monotonic_ns) noexcept;

namespace detail {
extern thread_local uint64_t t_deadline_ns;
extern thread_local uint32_t t_ticks;
void checkClock();
}  // namespace detail

// Throws DeadlineExceeded when the thread's deadline has passed (the clock is read on every
// 256th call).
inline void check() {
  if (detail::t_deadline_ns == 0) return;
  if ((++detail::t_ticks & 255u) != 0) return;
  detail::checkClock();
}

}  // namespace zvec::deadline
