/*
 * Keeps each thread's deadline and call counter, and reads CLOCK_MONOTONIC when check asks for it,
 * throwing DeadlineExceeded once the time has passed; set also restarts the counter.
 */
#include "deadline.h"

#include <time.h>

namespace zvec::deadline {

namespace detail {
thread_local uint64_t t_deadline_ns = 0;
thread_local uint32_t t_ticks = 0;

void checkClock() {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return;
  // Seconds are scaled to nanoseconds so that `now` compares directly with the value given to set,
  // which uses the same clock and unit.
  const uint64_t now =
      static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  if (now > t_deadline_ns) throw DeadlineExceeded{};
}
}  // namespace detail

void set(uint64_t monotonic_ns) noexcept {
  detail::t_deadline_ns = monotonic_ns;
  detail::t_ticks = 0;
}

}  // namespace zvec::deadline
