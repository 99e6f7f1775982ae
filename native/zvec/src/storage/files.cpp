/*
 * Wraps POSIX calls for whole-file reads and crash-durable writes. writeFileDurable writes path +
 * ".tmp", fsyncs it and renames it over path. It then fsyncs the containing directory through
 * syncDir so the rename itself reaches disk. ioErr turns failures into Err: ENOSPC becomes
 * ZVEC_RESOURCE_EXHAUSTED, anything else becomes ZVEC_INTERNAL, and errno's text is appended.
 */
#include "storage/files.h"

#include "disk_space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zvec::storage {

namespace {
Err ioErr(std::string_view what, const std::string& path) {
  // errno is read first, before building the message can change it.
  int e = errno;
  return Err{e == ENOSPC ? ZVEC_RESOURCE_EXHAUSTED : ZVEC_INTERNAL,
             std::string(what) + " " + path + ": " + std::strerror(e)};
}
}  // namespace

Result<void> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ioErr("cannot open directory", dir));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return std::unexpected(ioErr("cannot sync directory", dir));
  return {};
}

Result<void> writeFileDurable(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ioErr("cannot create", tmp));
  size_t done = 0;
  while (done < data.size()) {
    // A short write loops on from done, and EINTR retries the same range.
    ssize_t n = plannedWrite(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = ioErr("cannot write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto e = ioErr("cannot sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  ::close(fd);
  // If the rename fails, the temp file stays behind. A path without '/' syncs "."; "a.bin" syncs
  // the current directory.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(ioErr("cannot rename", tmp));
  auto slash = path.find_last_of('/');
  return syncDir(slash == std::string::npos ? "." : path.substr(0, slash));
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gives ZVEC_NOT_FOUND instead of an I/O error.
    if (errno == ENOENT) return fail(ZVEC_NOT_FOUND, "no file " + path);
    return std::unexpected(ioErr("cannot open", path));
  }
  struct stat st {};
  ::fstat(fd, &st);
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // The result is trimmed to the bytes actually read, so early EOF or a read error after opening
  // gives a shorter string, not an error.
  out.resize(done);
  return out;
}

}  // namespace zvec::storage
