// The store's full-disk test hook: a budget of bytes that its file writes may still put on
// disk before they fail as on a full disk (ENOSPC), so that tests need neither a small file
// system nor root.
// Thread-safety: the budget is one atomic; every writer may call takeDiskSpace at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zvec {

// Takes `n` bytes from the budget: all of them when they fit, else what is left (the caller
// writes those and then fails with ENOSPC). `n` itself when no budget is set.
[[nodiscard]] size_t takeDiskSpace(size_t n);

// write(2) under the budget: writes at most what is left of it, and fails with ENOSPC when
// nothing is.
[[nodiscard]] ssize_t plannedWrite(int fd, const void* data, size_t n);

namespace testing {
// Bytes the store's writes (database files and its own files) may still put on disk; -1: no
// limit (the default).
void setDiskSpace(int64_t bytes);
}  // namespace testing

}  // namespace zvec
