#include "fsx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>

namespace kvl::fsx {

std::string_view errName(Err e) noexcept {
  switch (e) {
    case Err::NotFound:
      return "NotFound";
    case Err::NoSpace:
      return "NoSpace";
    case Err::Permission:
      return "Permission";
    case Err::Io:
      return "Io";
    case Err::TooLong:
      return "TooLong";
  }
  return "Io";
}

std::string_view errText(Err e) noexcept {
  switch (e) {
    case Err::NotFound:
      return "no such file or directory";
    case Err::NoSpace:
      return "no space left on device";
    case Err::Permission:
      return "permission denied";
    case Err::Io:
      return "input/output error";
    case Err::TooLong:
      return "file name too long";
  }
  return "input/output error";
}

Err errFromErrno(int e) noexcept {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return Err::NotFound;
    case ENOSPC:
    case EDQUOT:
      return Err::NoSpace;
    case EACCES:
    case EPERM:
    case EROFS:
      return Err::Permission;
    case ENAMETOOLONG:
      return Err::TooLong;
    default:
      return Err::Io;
  }
}

namespace {

// The failure the last system call left in errno.
std::unexpected<Err> lastErr() {
  return std::unexpected(errFromErrno(errno));
}

// ---- fault hooks -----------------------------------------------------------------------------

std::atomic<int> g_fail_fsyncs{0};
std::atomic<int> g_fsync_passes{0};
std::atomic<int> g_fail_renames{0};
std::atomic<int> g_fail_reads{0};
std::atomic<std::int64_t> g_disk_space{-1};

// Consumes one pending fault of a counter; true when this call is to fail.
bool takeFault(std::atomic<int>& pending) {
  int n = pending.load(std::memory_order_relaxed);
  while (n > 0) {
    if (pending.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// How many of `want` bytes the simulated disk still takes (all of them without a plan).
std::size_t takeDiskSpace(std::size_t want) {
  std::int64_t left = g_disk_space.load(std::memory_order_relaxed);
  while (left >= 0) {
    const auto take =
        static_cast<std::int64_t>(std::min<std::uint64_t>(want, static_cast<std::uint64_t>(left)));
    if (g_disk_space.compare_exchange_weak(left, left - take, std::memory_order_relaxed)) {
      return static_cast<std::size_t>(take);
    }
  }
  return want;
}

int doFsync(int fd) {
  if (g_fail_fsyncs.load(std::memory_order_relaxed) > 0 && !takeFault(g_fsync_passes) &&
      takeFault(g_fail_fsyncs)) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

// ---- paths -----------------------------------------------------------------------------------

// A path copied into a fixed buffer with its NUL. Too long, or holding a NUL of its own (which
// would silently name a different file), makes it unusable and the operation fails untouched.
class ZPath {
 public:
  explicit ZPath(std::string_view p) {
    too_long_ = p.size() >= kMaxPath;
    ok_ = !too_long_ && p.find('\0') == std::string_view::npos;
    if (!ok_) return;
    std::copy(p.begin(), p.end(), buf_.begin());
    buf_[p.size()] = '\0';
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // Why the path is unusable: too long, or (holding a NUL) naming no file.
  [[nodiscard]] std::unexpected<Err> why() const {
    return std::unexpected(too_long_ ? Err::TooLong : Err::NotFound);
  }
  [[nodiscard]] const char* c_str() const { return buf_.data(); }

 private:
  std::array<char, kMaxPath> buf_;
  bool ok_ = false;
  bool too_long_ = false;
};

Result<Handle> openFlags(std::string_view path, int flags, mode_t mode = 0) {
  ZPath z(path);
  if (!z.ok()) return z.why();
  int fd;
  do {
    fd = ::open(z.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lastErr();
  return fd;
}

struct FdCloser {
  Handle fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Result<struct statx> statxAt(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_TYPE | STATX_SIZE, &sx) != 0) return lastErr();
  return sx;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string p;
  p.reserve(dir.size() + 1 + name.size());
  p.append(dir).push_back('/');
  p.append(name);
  return p;
}

// `follow` false: a source or destination that is a symbolic link is refused (O_NOFOLLOW), so a
// link planted in a tree cannot redirect the copy.
Status copyFileImpl(std::string_view from, std::string_view to, bool follow) {
  const int nofollow = follow ? 0 : O_NOFOLLOW;
  auto src = openFlags(from, O_RDONLY | nofollow);
  if (!src) return std::unexpected(src.error());
  FdCloser src_guard{*src};
  auto dst = openFlags(to, O_WRONLY | O_CREAT | O_TRUNC | nofollow, 0600);
  if (!dst) return std::unexpected(dst.error());
  FdCloser dst_guard{*dst};
  constexpr std::size_t kBuf = std::size_t{1} << 20;
  std::unique_ptr<char[]> buf;
  try {
    buf = std::make_unique_for_overwrite<char[]>(kBuf);
  } catch (const std::bad_alloc&) {
    // The storage layer answers values: its callers (the op-log, the metastore, background jobs)
    // keep their invariants that way.
    return std::unexpected(Err::Io);
  }
  for (;;) {
    auto n = readSome(*src, std::span<char>(buf.get(), kBuf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (auto w = writeAll(*dst, std::string_view(buf.get(), *n)); !w) return w;
  }
  if (doFsync(*dst) != 0) return lastErr();
  return {};
}

// The entry's own type bits (a link is reported as a link). Kept out of copyTreeAt so the path
// buffer is not on the stack while the copy recurses.
Result<unsigned> entryType(std::string_view path) {
  ZPath z(path);
  if (!z.ok()) return z.why();
  auto sx = statxAt(AT_FDCWD, z.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!sx) return std::unexpected(sx.error());
  return sx->stx_mode & S_IFMT;
}

Status copyTreeAt(std::string_view from, std::string_view to, int depth) {
  ignoreResult(makeDir(to), "an existing destination directory is reused");
  auto names = listDir(from);
  if (!names) return std::unexpected(names.error());
  Status all{};
  auto note = [&all](const Status& r) {
    if (all && !r) all = r;  // the first failure is the one reported
  };
  for (const auto& name : *names) {
    const std::string src = joinPath(from, name);
    const std::string dst = joinPath(to, name);
    const auto type = entryType(src);
    if (!type) {
      note(std::unexpected(type.error()));
      continue;
    }
    if (S_ISREG(*type)) {
      note(copyFileImpl(src, dst, false));
    } else if (S_ISDIR(*type) && depth < kMaxTreeDepth) {
      note(copyTreeAt(src, dst, depth + 1));
    } else {
      // Links, devices, pipes, sockets and too-deep directories are not copied.
      note(std::unexpected(Err::Io));
    }
  }
  return all;
}

std::uint64_t treeBytesAt(std::string_view path, int depth) {
  auto names = listDir(path);
  if (!names) return 0;
  std::uint64_t sum = 0;
  for (const auto& name : *names) {
    const std::string child = joinPath(path, name);
    ZPath z(child);
    if (!z.ok()) continue;
    auto sx = statxAt(AT_FDCWD, z.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!sx) continue;  // removed meanwhile
    const unsigned type = sx->stx_mode & S_IFMT;
    if (S_ISREG(type)) {
      sum += sx->stx_size;
    } else if (S_ISDIR(type) && depth < kMaxTreeDepth) {
      sum += treeBytesAt(child, depth + 1);
    }
  }
  return sum;
}

void deleteTreeAt(std::string_view path, int depth) {
  auto names = listDir(path);
  if (names) {
    for (const auto& name : *names) {
      const std::string child = joinPath(path, name);
      if (child.size() >= kMaxPath) continue;
      if (deletePath(child)) continue;
      if (depth < kMaxTreeDepth) deleteTreeAt(child, depth + 1);
    }
  }
  ZPath z(path);
  if (z.ok()) ::rmdir(z.c_str());
}

}  // namespace

// ---- descriptors -----------------------------------------------------------------------------

Result<Handle> openRead(std::string_view path) {
  return openFlags(path, O_RDONLY);
}

Result<Handle> openCreate(std::string_view path) {
  return openFlags(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

Result<Handle> openAppend(std::string_view path) {
  return openFlags(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
}

void closeHandle(Handle h) {
  ::close(h);
}

Status readAll(Handle h, std::span<char> buf) {
  if (takeFault(g_fail_reads)) return std::unexpected(Err::Io);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(h, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastErr();
    if (n == 0) return std::unexpected(Err::Io);  // the file ended early
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> readSome(Handle h, std::span<char> buf) {
  if (takeFault(g_fail_reads)) return std::unexpected(Err::Io);
  ssize_t n;
  do {
    n = ::read(h, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return lastErr();
  return static_cast<std::size_t>(n);
}

Result<std::size_t> readAt(Handle h, std::uint64_t offset, std::span<char> buf) {
  if (takeFault(g_fail_reads)) return std::unexpected(Err::Io);
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(h, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastErr();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Status writeAll(Handle h, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t room = takeDiskSpace(bytes.size());
    if (room == 0) return std::unexpected(Err::NoSpace);
    const ssize_t n = ::write(h, bytes.data(), room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastErr();
    if (n == 0) return std::unexpected(Err::Io);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status fsyncHandle(Handle h) {
  if (doFsync(h) != 0) return lastErr();
  return {};
}

Status ftruncateHandle(Handle h, std::uint64_t length) {
  if (::ftruncate(h, static_cast<off_t>(length)) != 0) return lastErr();
  return {};
}

Result<std::uint64_t> statFd(Handle h) {
  auto sx = statxAt(h, "", AT_EMPTY_PATH);
  if (!sx) return std::unexpected(sx.error());
  return sx->stx_size;
}

Result<std::uint64_t> handleSize(Handle h) {
  return statFd(h);
}

// ---- locks -----------------------------------------------------------------------------------

std::expected<Handle, LockRefusal> lockExclusive(std::string_view path) {
  auto fd = openFlags(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return std::unexpected(LockRefusal{.err = fd.error()});
  int rc;
  do {
    rc = ::flock(*fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int why = errno;
    LockRefusal refusal{.held = why == EWOULDBLOCK, .err = errFromErrno(why)};
    if (refusal.held) {
      // The holder may not have written its id yet (or could not): then it stays unknown.
      std::array<char, 32> buf{};
      const ssize_t n = ::pread(*fd, buf.data(), buf.size() - 1, 0);
      std::int64_t pid = 0;
      if (n > 0) {
        const auto [end, ec] = std::from_chars(buf.data(), buf.data() + n, pid);
        if (ec == std::errc() && pid > 0 && end < buf.data() + n && *end == '\n')
          refusal.holder_pid = pid;
      }
    }
    ::close(*fd);
    return std::unexpected(refusal);
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  if (::ftruncate(*fd, 0) == 0) {
    ignoreResult(writeAll(*fd, text), "the lock holds without its id; a refused process says less");
  }
  return *fd;
}

// ---- paths -----------------------------------------------------------------------------------

std::uint64_t treeBytes(std::string_view path) {
  return treeBytesAt(path, 0);
}

Result<Stat> statPath(std::string_view path) {
  ZPath z(path);
  if (!z.ok()) return z.why();
  auto sx = statxAt(AT_FDCWD, z.c_str(), 0);
  if (!sx) return std::unexpected(sx.error());
  return Stat{.size = sx->stx_size, .is_file = S_ISREG(sx->stx_mode)};
}

Result<std::pmr::string> readWholeAlloc(std::pmr::memory_resource* mr, std::string_view path) {
  auto fd = openRead(path);
  if (!fd) return std::unexpected(fd.error());
  FdCloser guard{*fd};
  auto size = statFd(*fd);
  if (!size) return std::unexpected(size.error());
  std::pmr::string out(mr);
  if (*size == 0) return out;
  // A size no string can hold is a file that cannot be read whole, not a lack of memory.
  if (*size > out.max_size()) return std::unexpected(Err::Io);
  // Plain resize: resize_and_overwrite of this C library passes the lambda the capacity
  // instead of the asked size. Running out of memory throws: it must not pass for a missing
  // or unreadable file.
  out.resize(*size);
  if (auto r = readAll(*fd, std::span<char>(out.data(), out.size())); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

Result<std::string> readWhole(std::string_view path) {
  auto r = readWholeAlloc(std::pmr::new_delete_resource(), path);
  if (!r) return std::unexpected(r.error());
  return std::string(*r);
}

Status writeWhole(std::string_view path, std::string_view bytes) {
  auto fd = openCreate(path);
  if (!fd) return std::unexpected(fd.error());
  FdCloser guard{*fd};
  if (auto w = writeAll(*fd, bytes); !w) return w;
  // A failed fsync means the bytes may never reach the disk; callers must not treat the file as
  // written.
  return fsyncHandle(*fd);
}

Status fsyncParentDir(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view(".")
                         : slash == 0                    ? std::string_view("/")
                                                         : path.substr(0, slash);
  auto fd = openFlags(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  FdCloser guard{*fd};
  return fsyncHandle(*fd);
}

Status writeWholeAtomic(std::string_view path, std::string_view bytes) {
  std::string tmp;
  try {
    tmp.reserve(path.size() + 4);
    tmp.append(path).append(".tmp");
  } catch (const std::bad_alloc&) {
    // The storage layer answers values: its callers (the op-log, the metastore, background jobs)
    // keep their invariants that way.
    return std::unexpected(Err::Io);
  }
  if (auto r = writeWhole(tmp, bytes); !r) return r;
  if (auto r = renamePath(tmp, path); !r) return r;
  return fsyncParentDir(path);
}

Status renamePath(std::string_view from, std::string_view to) {
  ZPath zf(from);
  ZPath zt(to);
  if (!zf.ok()) return zf.why();
  if (!zt.ok()) return zt.why();
  if (takeFault(g_fail_renames)) return std::unexpected(Err::Io);
  if (::rename(zf.c_str(), zt.c_str()) != 0) return lastErr();
  return {};
}

Result<MadeDir> makeDir(std::string_view path) {
  ZPath z(path);
  if (!z.ok()) return z.why();
  if (::mkdir(z.c_str(), 0700) == 0) return MadeDir::created;
  if (errno == EEXIST) return MadeDir::existed;
  return lastErr();
}

Status deletePath(std::string_view path) {
  ZPath z(path);
  if (!z.ok()) return z.why();
  if (::unlink(z.c_str()) != 0) return lastErr();
  return {};
}

Result<std::vector<std::string>> listDir(std::string_view path) {
  auto fd = openFlags(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  DIR* dir = ::fdopendir(*fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(*fd);
    return std::unexpected(errFromErrno(e));
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } guard{dir};
  try {
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      const std::string_view n(e->d_name);
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // A read error mid-way would give a silently short list; callers that copy or delete a
    // tree must not mistake that for the whole directory.
    if (errno != 0) return lastErr();
    return names;
  } catch (const std::bad_alloc&) {
    // The storage layer answers values: its callers (the op-log, the metastore, background jobs)
    // keep their invariants that way.
    return std::unexpected(Err::Io);
  }
}

Status copyFile(std::string_view from, std::string_view to) {
  return copyFileImpl(from, to, true);
}

Status copyTree(std::string_view from, std::string_view to) {
  try {
    return copyTreeAt(from, to, 0);
  } catch (const std::bad_alloc&) {
    // The storage layer answers values: its callers (the op-log, the metastore, background jobs)
    // keep their invariants that way.
    return std::unexpected(Err::Io);
  }
}

void deleteTree(std::string_view path) {
  try {
    deleteTreeAt(path, 0);
  } catch (const std::bad_alloc&) {
    // Best effort: whatever was not reached stays.
  }
}

bool isLink(std::string_view path) {
  // A trailing separator would make the lookup resolve the link it is asked about.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  ZPath z(path);
  struct stat st {};
  return z.ok() && ::lstat(z.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void deleteTreeOrLink(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (isLink(path)) {
    ignoreResult(deletePath(path), "what cannot be removed stays");
    return;
  }
  deleteTree(path);
}

Result<EntryKind> entryKind(std::string_view path) {
  auto type = entryType(path);
  if (!type) return std::unexpected(type.error());
  if (S_ISREG(*type)) return EntryKind::file;
  if (S_ISDIR(*type)) return EntryKind::dir;
  if (S_ISLNK(*type)) return EntryKind::link;
  return EntryKind::other;
}

Result<std::string> realPath(std::string_view path) {
  ZPath z(path);
  if (!z.ok()) return z.why();
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(z.c_str(), nullptr), &::free);
  if (!resolved) return lastErr();
  try {
    return std::string(resolved.get());
  } catch (const std::bad_alloc&) {
    // The storage layer answers values.
    return std::unexpected(Err::Io);
  }
}

bool canWriteIn(std::string_view path) {
  ZPath z(path);
  if (!z.ok()) return false;
  struct stat st {};
  if (::stat(z.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::access(z.c_str(), W_OK | X_OK) == 0;
}

bool plainRelative(std::string_view rel) noexcept {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view part = rel.substr(pos, slash - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = slash + 1;
  }
  return true;
}

Status removeUnder(std::string_view root, std::string_view rel, Removal what) {
  if (!plainRelative(rel)) return std::unexpected(Err::NotFound);
  if (root.size() + 1 + rel.size() >= kMaxPath) return std::unexpected(Err::TooLong);
  auto top = openFlags(root, O_RDONLY | O_DIRECTORY);
  if (!top) return std::unexpected(top.error());
  FdCloser dir{*top};
  std::array<char, kMaxPath> name{};
  size_t pos = 0;
  for (;;) {
    const size_t slash = rel.find('/', pos);
    const std::string_view part =
        rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    std::copy(part.begin(), part.end(), name.begin());
    name[part.size()] = '\0';
    if (slash == std::string_view::npos) break;
    // A leading part that is a link fails here (O_NOFOLLOW), so nothing outside root is named.
    int next;
    do {
      next = ::openat(dir.fd, name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    if (next < 0) return std::unexpected(errno == ELOOP ? Err::NotFound : errFromErrno(errno));
    ::close(dir.fd);
    dir.fd = next;
    pos = slash + 1;
  }
  const int flags = what == Removal::empty_dir ? AT_REMOVEDIR : 0;
  if (::unlinkat(dir.fd, name.data(), flags) != 0) return lastErr();
  return {};
}

namespace {

// An absolute path with "." and ".." resolved, and the links along it when asked; none when it
// cannot be placed.
std::optional<std::filesystem::path> placePath(std::string_view p, Links links) {
  if (!ZPath(p).ok()) return std::nullopt;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) return std::nullopt;
  if (links == Links::resolved) {
    abs = std::filesystem::weakly_canonical(abs, ec);
    if (ec) return std::nullopt;
  }
  return abs.lexically_normal();
}

bool placedWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty part a trailing separator leaves
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

bool pathsOverlap(std::string_view a, std::string_view b, Links links) {
  const auto pa = placePath(a, links);
  if (!pa) return true;
  const auto pb = placePath(b, links);
  if (!pb) return true;
  return placedWithin(*pa, *pb) || placedWithin(*pb, *pa);
}

bool pathWithin(std::string_view inner, std::string_view outer, Links links) {
  const auto pi = placePath(inner, links);
  const auto po = placePath(outer, links);
  return pi && po && placedWithin(*pi, *po);
}

// ---- random ----------------------------------------------------------------------------------

bool randomBytes(std::span<std::byte> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- fault hooks -----------------------------------------------------------------------------

namespace testing {

ScopedFaults::ScopedFaults(const Faults& f) {
  g_fail_fsyncs.store(f.fail_fsyncs);
  g_fsync_passes.store(f.fsyncs_before_failure);
  g_fail_renames.store(f.fail_renames);
  g_fail_reads.store(f.fail_reads);
  g_disk_space.store(f.disk_space);
}

ScopedFaults::~ScopedFaults() {
  g_fail_fsyncs.store(0);
  g_fsync_passes.store(0);
  g_fail_renames.store(0);
  g_fail_reads.store(0);
  g_disk_space.store(-1);
}

}  // namespace testing

}  // namespace kvl::fsx
