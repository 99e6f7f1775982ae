/*
 * Keeps the test budget of writable bytes as one atomic counter, with -1 meaning no budget.
 * takeDiskSpace subtracts from it in a compare-exchange loop, and plannedWrite writes only the
 * bytes it is granted.
 */
#include "disk_space.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace zvec {

namespace {
std::atomic<int64_t> g_disk_space{-1};
}  // namespace

size_t takeDiskSpace(size_t n) {
  int64_t left = g_disk_space.load(std::memory_order_relaxed);
  for (;;) {
    if (left < 0) return n;
    const int64_t take = std::min<int64_t>(left, static_cast<int64_t>(n));
    // On failure compare_exchange_weak reloads `left`, so the loop retries against the current
    // budget and also rechecks it for -1.
    if (g_disk_space.compare_exchange_weak(left, left - take, std::memory_order_relaxed))
      return static_cast<size_t>(take);
  }
}

ssize_t plannedWrite(int fd, const void* data, size_t n) {
  const size_t fits = takeDiskSpace(n);
  // A zero grant for a non-empty write fails at once with ENOSPC. A zero-byte write still reaches
  // write(2).
  if (fits == 0 && n > 0) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, data, fits);
}

namespace testing {
void setDiskSpace(int64_t bytes) {
  g_disk_space.store(bytes < 0 ? -1 : bytes, std::memory_order_relaxed);
}
}  // namespace testing

}  // namespace zvec
