// server::procstat — what the process and its machine look like right now: resident memory,
// CPU time and cores, load and disk space, for the monitoring endpoints.
//
// Thread-safety: every function reads the kernel's figures afresh and keeps no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kvl::server {

// Resident set size of this process in bytes; 0 when it cannot be read.
[[nodiscard]] std::uint64_t processRssBytes();

// The logical CPU count; 0 when it cannot be read.
[[nodiscard]] std::uint64_t cpuCores();

// User plus system CPU time of the process, in seconds.
[[nodiscard]] double processCpuSeconds();

// The 1, 5 and 15 minute load averages; none when they cannot be read or the first is negative.
[[nodiscard]] std::optional<std::array<double, 3>> loadAverage();

// Total and available (to unprivileged users) bytes of the file system holding `path`; each
// saturates at 2^63 - 1. None when the file system cannot be asked.
struct DiskSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};
[[nodiscard]] std::optional<DiskSpace> diskSpace(const char* path);

}  // namespace kvl::server
