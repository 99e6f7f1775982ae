/*
 * Maps whole files read-only and hands out large writable blocks. open and openLazy both go
 * through map, which opens the file, sizes it with fstat, and maps it private and read-only, with
 * MAP_POPULATE only for open. The descriptor is closed once the mapping exists. An empty file gets
 * the static kEmpty buffer with size 0, so the destructor has nothing to unmap. takeBlock and
 * giveBlock pair by byte count: under 2 MiB they use malloc and free, and from 2 MiB up they use
 * an anonymous mapping aligned and rounded to 2 MiB.
 */
#include "filter/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace zvec::filter::io {

namespace {
// Gives an empty file a non-null data pointer that is never unmapped.
const char kEmpty[1] = {0};
}

std::shared_ptr<const MappedFile> MappedFile::open(const std::string& path, Error* err) {
  return map(path, err, true);
}

std::shared_ptr<const MappedFile> MappedFile::openLazy(const std::string& path, Error* err) {
  return map(path, err, false);
}

void MappedFile::populate() const {
  // A hint: where the kernel cannot populate this way, the pages fault in as they are read.
  if (size_ != 0) (void)::madvise(const_cast<char*>(data_), size_, MADV_POPULATE_READ);
}

std::shared_ptr<const MappedFile> MappedFile::map(const std::string& path, Error* err,
                                                  bool populate) {
  // Reads errno before any close, which may change it; each failure path calls this first and
  // closes afterwards.
  auto failed = [&](const char* what) -> std::shared_ptr<const MappedFile> {
    err->errno_value = errno;
    err->text = std::string(what) + " " + path + ": " + std::strerror(errno);
    return nullptr;
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("cannot open");
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto r = failed("cannot stat");
    ::close(fd);
    return r;
  }
  const auto size = static_cast<size_t>(st.st_size);
  // mmap rejects a zero length, so an empty file takes kEmpty instead of a mapping.
  if (size == 0) {
    ::close(fd);
    return std::make_shared<const MappedFile>(Key{}, kEmpty, 0);
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  if (p == MAP_FAILED) {
    auto r = failed("cannot map");
    ::close(fd);
    return r;
  }
  ::close(fd);  // the mapping keeps the file
  return std::make_shared<const MappedFile>(Key{}, static_cast<const char*>(p), size);
}

void adviseHugePages(const void* p, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kWorthIt = size_t{2} << 20;  // below one huge page there is nothing to gain
  if (p == nullptr || bytes < kWorthIt) return;
  // madvise needs page-aligned bounds, so begin is rounded up and end rounded down: p = 0x1234
  // with 3 MiB gives begin 0x2000 and end 0x301000.
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (end > begin)
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a hint
}

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
size_t hugeRounded(size_t bytes) {
  // Rounds up to whole 2 MiB units: 3 MiB becomes 4 MiB, and 2 MiB stays 2 MiB.
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}
}  // namespace

void prepareForWrite(void* p, size_t bytes) {
  constexpr uintptr_t kPage = 4096;
  if (p == nullptr || bytes < kHugePage) return;
  adviseHugePages(p, bytes);
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kPage - 1);
  if (end > begin)
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

void* takeBlock(size_t bytes, bool populate, size_t* granted) {
  // A zero request asks malloc for one byte, so a null result can only mean failure, while granted
  // still reports 0.
  if (bytes < kHugePage) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    if (granted != nullptr) *granted = bytes;
    return p;
  }
  // Keeps the rounding plus the spare huge page from overflowing size_t.
  if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
  const size_t size = hugeRounded(bytes);
  // Mapped with a huge page to spare, then trimmed to the aligned part.
  void* raw =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(raw);
  // With at = 0x1000 and size = 4 MiB, the mapping ends at 0x601000 and begin is 0x200000. The
  // head up to begin and the tail from 0x600000 are unmapped, which leaves exactly size bytes.
  const uintptr_t begin = (at + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (begin > at) ::munmap(raw, begin - at);
  if (const uintptr_t end = at + size + kHugePage; end > begin + size)
    ::munmap(reinterpret_cast<void*>(begin + size), end - begin - size);
  void* p = reinterpret_cast<void*>(begin);
  // Hints: where the kernel has no huge pages or cannot populate, pages fault in as used.
  (void)::madvise(p, size, MADV_HUGEPAGE);
  if (populate) (void)::madvise(p, size, MADV_POPULATE_WRITE);
  if (granted != nullptr) *granted = size;
  return p;
}

// bytes must match what takeBlock was given, because it decides again between free and munmap;
// hugeRounded then yields the length of the trimmed region.
void giveBlock(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kHugePage)
    std::free(p);
  else
    ::munmap(p, hugeRounded(bytes));
}

// A size of 0 means data_ is kEmpty, which was never mapped.
MappedFile::~MappedFile() {
  if (size_ != 0) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace zvec::filter::io
