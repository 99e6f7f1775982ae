// fsx: the server's only door to the file system (and to the kernel's random source).
//
// Every function is total: it never throws (except std::bad_alloc from the two whole-file
// readers, see readWholeAlloc), and a failure comes back as an `Err` that keeps
// its category (missing, full disk, no permission, other I/O, path too long) so that callers
// can report a full disk as such; each caller decides what a failure means to it. Paths are
// byte texts used as given (relative paths are relative to the working directory); a path of
// kMaxPath bytes or more is refused (TooLong) before any system call is made.
//
// Files are created with mode 0600 and directories with mode 0700 (the umask still applies);
// every descriptor is opened close-on-exec.
//
// Thread-safety: stateless apart from the fault hooks (see `testing`), so every function may be
// called from any thread. Ownership: returned texts and lists are owned by the caller (a
// `std::pmr::string` lives in the memory resource the caller passed).
//
// Tests inject failures through `fsx::testing::Faults` instead of needing a full disk or a
// broken device: a failed fsync, a rename that fails, a read that fails, or a disk that fills
// after N bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvl {

// Marks a failure that is ignored on purpose, with the reason, so that every swallowed result
// can be found with one search. Works for bool, std::optional and std::expected alike.
template <class T>
inline void ignoreResult(const T& /*result*/, std::string_view /*why*/) noexcept {}

}  // namespace kvl

namespace kvl::fsx {

// Paths are copied into a buffer of this size with a terminating NUL, so the longest usable path
// is kMaxPath - 1 bytes.
inline constexpr std::size_t kMaxPath = 4096;

// Tree copy and tree delete go at most this many directory levels below the starting directory;
// deeper entries are not copied (the copy fails) or not removed. The server's own trees are a
// handful of levels deep; the bound keeps a hostile or looping tree from exhausting the stack.
inline constexpr int kMaxTreeDepth = 64;

// An open file descriptor.
using Handle = int;

// Why a file-system call failed.
enum class Err : std::uint8_t {
  NotFound,    // the file or a directory on its path is missing (or the path holds a NUL)
  NoSpace,     // the disk or the quota is full
  Permission,  // access denied, or a read-only file system
  Io,          // any other failure: device error, short read, unexpected kind of file ...
  TooLong,     // the path is kMaxPath bytes or more, or a name in it is too long
};

// "NotFound", "NoSpace", ... for logs and tests.
[[nodiscard]] std::string_view errName(Err e) noexcept;
// A short lower-case text for answers and logs: "no such file or directory", "no space left
// on device", "permission denied", "input/output error", "file name too long".
[[nodiscard]] std::string_view errText(Err e) noexcept;
// The category of an errno value.
[[nodiscard]] Err errFromErrno(int e) noexcept;

template <class T>
using Result = std::expected<T, Err>;
using Status = std::expected<void, Err>;

// What makeDir found: a directory it created, or something already at the path (whatever it is).
enum class MadeDir : std::uint8_t { created, existed };

struct Stat {
  std::uint64_t size = 0;
  bool is_file = false;  // true only for a regular file
};

// ---- descriptors ---------------------------------------------------------------------------

// Opens read-only.
[[nodiscard]] Result<Handle> openRead(std::string_view path);
// Opens write-only, creating (0600) or truncating.
[[nodiscard]] Result<Handle> openCreate(std::string_view path);
// Opens write-only for appending, creating (0600) when missing; existing bytes stay.
[[nodiscard]] Result<Handle> openAppend(std::string_view path);
void closeHandle(Handle h);

// Reads until `buf` is full; Io when a read returns 0 (end of file) first.
[[nodiscard]] Status readAll(Handle h, std::span<char> buf);
// One read: the byte count (0 at end of file).
[[nodiscard]] Result<std::size_t> readSome(Handle h, std::span<char> buf);
// Reads at `offset` until `buf` is full or the file ends (the handle's position is not used):
// the byte count, short only at the end of the file.
[[nodiscard]] Result<std::size_t> readAt(Handle h, std::uint64_t offset, std::span<char> buf);
// Writes every byte; fails when a write fails or writes nothing (Io).
[[nodiscard]] Status writeAll(Handle h, std::string_view bytes);
[[nodiscard]] Status fsyncHandle(Handle h);
[[nodiscard]] Status ftruncateHandle(Handle h, std::uint64_t length);
// Size of the open file.
[[nodiscard]] Result<std::uint64_t> statFd(Handle h);
[[nodiscard]] Result<std::uint64_t> handleSize(Handle h);

// ---- paths ---------------------------------------------------------------------------------

// Size and type, following symbolic links.
[[nodiscard]] Result<Stat> statPath(std::string_view path);

// The whole file in `mr`: an error when it cannot be opened or read whole; an empty file gives
// an empty (present) text. Bytes appended after the size was taken are not read. There is no
// size limit of its own. Throws std::bad_alloc when `mr` runs out, so that a file that could
// not be read for lack of memory never passes for a missing or unreadable one.
[[nodiscard]] Result<std::pmr::string> readWholeAlloc(std::pmr::memory_resource* mr,
                                                      std::string_view path);
// Same, in an ordinary string (and throws std::bad_alloc alike).
[[nodiscard]] Result<std::string> readWhole(std::string_view path);

// Creates or truncates (0600), writes every byte, fsyncs, closes. Succeeds only when all of
// that worked, fsync included; a failure may leave the file truncated or partly written.
[[nodiscard]] Status writeWhole(std::string_view path, std::string_view bytes);

// Crash-safe replacement: writes `path` + ".tmp" with writeWhole, renames it over `path`, then
// fsyncs the parent directory so the rename itself is durable. Fails at the first failure.
// Before the rename the target keeps its previous content (a stale ".tmp" may remain); when
// only the directory fsync fails the new content is in place but may not survive a crash.
// Requires: path shorter than kMaxPath - 4 bytes.
[[nodiscard]] Status writeWholeAtomic(std::string_view path, std::string_view bytes);

// fsyncs the directory that holds `path` ("." for a bare name), making a rename or create in
// it durable.
[[nodiscard]] Status fsyncParentDir(std::string_view path);

[[nodiscard]] Status renamePath(std::string_view from, std::string_view to);
// mkdir 0700 without creating parents. An existing entry of any kind is `existed`, not an error.
[[nodiscard]] Result<MadeDir> makeDir(std::string_view path);
// unlink; succeeds only when the entry was removed (directories are not).
[[nodiscard]] Status deletePath(std::string_view path);

// Names in the directory except "." and "..", in file-system order, hidden names included,
// types not tested. An error when the directory cannot be read whole.
[[nodiscard]] Result<std::vector<std::string>> listDir(std::string_view path);

// Copies a file's bytes (through a 1 MiB buffer) to a created or truncated destination (0600)
// and fsyncs it. Succeeds exactly when every step, fsync included, worked.
[[nodiscard]] Status copyFile(std::string_view from, std::string_view to);

// Copies a directory tree: creates `to` (0700, an existing one is reused), then copies regular
// files and directories below it. Symbolic links are never followed: a link, device, pipe or
// socket in the tree is not copied and fails the result (Io), as does a tree deeper than
// kMaxTreeDepth. Other entries are still copied after a failed one; what was copied stays;
// the first failure is the one reported.
[[nodiscard]] Status copyTree(std::string_view from, std::string_view to);

// The sizes of the regular files below a directory added up, for reports of disk use. Links
// are not followed and do not count; entries that vanish or cannot be read meanwhile count 0,
// as does a path that is not a readable directory.
[[nodiscard]] std::uint64_t treeBytes(std::string_view path);

// Best-effort removal of a directory and everything below it; links are removed, never
// followed. Whatever cannot be removed stays. A path that is not a directory is left alone.
void deleteTree(std::string_view path);

// Whether the path itself is a symbolic link (a trailing "/" does not make it resolve it).
[[nodiscard]] bool isLink(std::string_view path);

// Removes whatever stands at `path` (trailing "/" ignored): a link is removed itself, never
// what it points at; a directory goes with everything below it, best effort as deleteTree.
void deleteTreeOrLink(std::string_view path);

// What stands at a path itself: a link is reported as a link, never followed.
enum class EntryKind : std::uint8_t { file, dir, link, other };
[[nodiscard]] Result<EntryKind> entryKind(std::string_view path);

// The absolute path with every link, "." and ".." resolved; every part must exist.
[[nodiscard]] Result<std::string> realPath(std::string_view path);

// Whether the process may create and remove entries in the directory `path` (a directory it
// may write and search; a read-only file system says no).
[[nodiscard]] bool canWriteIn(std::string_view path);

// Whether `rel` is a plain relative path: not empty, no leading "/", no empty, "." or ".."
// part, no NUL.
[[nodiscard]] bool plainRelative(std::string_view rel) noexcept;

// What removeUnder removes at the end of the path.
enum class Removal : std::uint8_t {
  file,       // a file (or a link, itself); never a directory
  empty_dir,  // a directory, only when it is empty
};
// Removes the one entry `rel` below the directory `root` without following a link anywhere
// below `root`: each leading part of `rel` must be a directory itself (a link there fails
// NotFound), so the removal cannot reach outside `root`. `rel` must be plainRelative (else
// NotFound). Nothing but that entry is touched; a directory that is not empty stays (Io).
[[nodiscard]] Status removeUnder(std::string_view root, std::string_view rel, Removal what);

// How pathsOverlap places a path: as written, or with every link along it resolved.
enum class Links : std::uint8_t { as_written, resolved };

// Whether one of the two paths lies inside the other or they are the same, compared part by
// part ("/a/b" is not inside "/a/bc") as absolute paths with "." and ".." resolved. Links are
// resolved as far as the path exists when asked; otherwise a link in the leading parts is
// taken for the directory it stands for. A path that cannot be placed (unusable, or its
// resolution fails) overlaps everything, so that a caller refusing overlaps refuses what it
// cannot check.
[[nodiscard]] bool pathsOverlap(std::string_view a, std::string_view b, Links links);
// Whether `inner` lies inside `outer` or is the same, placed as pathsOverlap places them. A
// path that cannot be placed lies inside nothing, so that a caller admitting only what lies
// inside refuses what it cannot check.
[[nodiscard]] bool pathWithin(std::string_view inner, std::string_view outer, Links links);

// ---- locks ---------------------------------------------------------------------------------

// Why lockExclusive did not take the lock: another open file holds it (`held`, with the
// process id the holder wrote into the file when that can be read), or the file could not be
// opened (`err`).
struct LockRefusal {
  bool held = false;
  std::optional<std::int64_t> holder_pid{};
  Err err = Err::Io;
};

// Opens `path` (creating it, 0600, when missing) and takes an exclusive advisory lock (flock)
// on it without waiting. Once the lock is taken the file is rewritten to hold the calling
// process's id and a line feed, so that a refused process can name the holder; a failed
// rewrite (a full disk) keeps the lock all the same. The lock lasts until the returned handle
// is closed or the process ends; the handle is not inherited by programs the process runs.
[[nodiscard]] std::expected<Handle, LockRefusal> lockExclusive(std::string_view path);

// ---- random --------------------------------------------------------------------------------

// Fills `out` from the kernel's random source (getrandom). False when the kernel cannot
// provide the bytes; there is deliberately no weaker fallback, since callers use the bytes for
// keys and identifiers that must not be guessable.
[[nodiscard]] bool randomBytes(std::span<std::byte> out);

// ---- failure injection for tests -----------------------------------------------------------

namespace testing {

// Process-wide; every counter is consumed by the calls it matches. Install with ScopedFaults.
// A failed fsync, rename or read reports Io; a write past the disk space reports NoSpace.
struct Faults {
  int fail_fsyncs = 0;            // the next N fsync calls (files and directories) fail ...
  int fsyncs_before_failure = 0;  // ... after this many have succeeded
  int fail_renames = 0;           // the next N renames fail
  int fail_reads = 0;             // the next N reads of an open file (readAll, readSome) fail
  // Bytes that writes may still put on disk before they fail as with a full disk; -1 means no
  // limit. A write that straddles the limit writes the part that fits and then fails.
  std::int64_t disk_space = -1;
};

// Installs a fault plan for its lifetime and removes it afterwards.
// Requires: no two ScopedFaults alive at once.
class ScopedFaults {
 public:
  explicit ScopedFaults(const Faults& f);
  ~ScopedFaults();
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace testing

}  // namespace kvl::fsx
