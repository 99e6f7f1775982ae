// Process and machine figures read from the kernel.
#include "server/procstat.h"

#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace kvl::server {

std::uint64_t processRssBytes() {
  // The second figure of statm is the resident page count.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

std::uint64_t cpuCores() {
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

double processCpuSeconds() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return (us(ru.ru_utime) + us(ru.ru_stime)) / 1e6;
}

std::optional<std::array<double, 3>> loadAverage() {
  std::array<double, 3> v{};
  if (getloadavg(v.data(), 3) != 3 || v[0] < 0) return std::nullopt;
  return v;
}

namespace {

// a x b, or 2^63 - 1 when that does not fit a signed 64-bit integer.
std::uint64_t satMul(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r) || r > kMax) return kMax;
  return r;
}

}  // namespace

std::optional<DiskSpace> diskSpace(const char* path) {
  struct statvfs sv {};
  if (statvfs(path, &sv) != 0) return std::nullopt;
  const std::uint64_t unit = sv.f_frsize != 0 ? sv.f_frsize : sv.f_bsize;
  return DiskSpace{.total = satMul(sv.f_blocks, unit), .free = satMul(sv.f_bavail, unit)};
}

}  // namespace kvl::server
