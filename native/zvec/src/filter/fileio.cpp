/*
 * Writes, reads and checksums the filter layer's files. writeFileAtomic writes a sibling .tmp
 * file, fsyncs and closes it, renames it over the target, then fsyncs the parent directory.
 * writeFileUnsynced writes in place and leaves durability to a later syncFilesystem call. A reader
 * calls readFile, then unseal, and parses only the returned body.
 */
#include "filter/fileio.h"

#include "filter/mapped_file.h"

#include "disk_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zvec::filter::io {

namespace {

// Must run before any call that can change errno, which is why callers build the text before close
// or unlink.
std::string sysText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Loops because a write may accept fewer bytes than asked. EINTR retries the same remainder; any
// other error returns false and leaves errno for sysText.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = plannedWrite(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

uint64_t checksum(std::string_view bytes) {
  // Word-at-a-time multiply-xor mix: catches torn and flipped writes at memory speed; it is no
  // defence against deliberate tampering and need not be.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ bytes.size();
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  // The last 0 to 7 bytes go into a zeroed word. Because the length is folded into the seed, "ab"
  // and "ab\0" start from different states even though their padded tails are equal.
  uint64_t tail = 0;
  std::memcpy(&tail, bytes.data() + i, bytes.size() - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

void Writer::reserve(size_t bytes) {
  out_.reserve(bytes);
  prepareForWrite(out_.data(), out_.capacity());
}

// Appends the checksum of the whole buffer as 8 bytes in host byte order, the trailer unseal
// expects.
void seal(std::string& bytes) {
  uint64_t c = checksum(bytes);
  bytes.append(reinterpret_cast<const char*>(&c), sizeof c);
}

// The returned body is a view into `file`, so it is valid only while the caller's buffer lives.
Result<std::string_view> unseal(std::string_view file, const std::string& path) {
  if (file.size() < 8) return fail(Errc::Corruption, "truncated file " + path);
  uint64_t stored;
  std::memcpy(&stored, file.data() + file.size() - 8, 8);
  auto body = file.substr(0, file.size() - 8);
  if (checksum(body) != stored) return fail(Errc::Corruption, "checksum mismatch in " + path);
  return body;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Errc::IoError, sysText("cannot create", tmp));
  // The data is fsynced before the rename, so the new name cannot point at data that never reached
  // the disk.
  bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
  std::string err = ok ? std::string() : sysText("cannot write", tmp);
  // A close error is reported only when nothing failed earlier, so the first error's text is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = sysText("cannot close", tmp);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail(Errc::IoError, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = sysText("cannot rename", tmp);
    ::unlink(tmp.c_str());
    return fail(Errc::IoError, err);
  }
  // The rename is durable only once the directory entry is.
  auto slash = path.rfind('/');
  // Finds the parent directory: "/data/a.idx" gives "/data", "/a.idx" gives "/" (slash at 0), and
  // "a.idx" gives ".".
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename has already happened, so an error from here on still leaves the new contents in
  // place.
  if (dfd < 0) return fail(Errc::IoError, sysText("cannot open directory", dir));
  int rc = ::fsync(dfd);
  ::close(dfd);
  if (rc != 0) return fail(Errc::IoError, sysText("cannot sync directory", dir));
  return {};
}

Result<void> writeFileUnsynced(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(Errc::IoError, sysText("cannot create", path));
  bool ok = writeAll(fd, bytes);
  std::string err = ok ? std::string() : sysText("cannot write", path);
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = sysText("cannot close", path);
  }
  if (!ok) {
    ::unlink(path.c_str());
    return fail(Errc::IoError, err);
  }
  return {};
}

Result<void> syncFilesystem(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(Errc::IoError, sysText("cannot open directory", dir));
  int rc = ::syncfs(dfd);
  std::string err = rc == 0 ? std::string() : sysText("cannot sync file system of", dir);
  ::close(dfd);
  if (rc != 0) return fail(Errc::IoError, err);
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(errno == ENOENT ? Errc::NotFound : Errc::IoError, sysText("cannot open", path));
  }
  std::string out;
  // The size is used only for the reservation. Reading continues to end of file in 64 KiB chunks,
  // so a failed lseek (-1) only skips the reserve.
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end > 0) out.reserve(static_cast<size_t>(end));
  ::lseek(fd, 0, SEEK_SET);
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = sysText("cannot read", path);
      ::close(fd);
      return fail(Errc::IoError, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zvec::filter::io
