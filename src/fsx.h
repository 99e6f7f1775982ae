// fsx: the server's only door to the file system (and to the kernel's random source).
//
// Every function is total: it answers true/false, a value or nothing, and never throws and
// never hands back an errno; each caller decides what a failure means to it. Paths are byte
// texts used as given (relative paths are relative to the working directory); a path of
// kMaxPath bytes or more is refused before any system call is made.
//
// Files are created with mode 0600 and directories with mode 0700 (the umask still applies);
// every descriptor is opened close-on-exec.
//
// Thread-safety: stateless apart from the fault hooks (see `testing`), so every function may be
// called from any thread. Ownership: returned texts and lists are owned by the caller (a
// `std::pmr::string` lives in the memory resource the caller passed).
//
// Tests inject failures through `fsx::testing::Faults` instead of needing a full disk or a
// broken device: a failed fsync, a rename that fails, or a disk that fills after N bytes.
#pragma once

#include <cstddef>
#include <cstdint>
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

enum class MakeDirResult : std::uint8_t {
  ok = 0,      // created
  exists = 1,  // the path already exists (whatever it is)
  err = 2,     // any other failure, including a path that is too long
};

struct Stat {
  std::uint64_t size = 0;
  bool is_file = false;  // true only for a regular file
};

// ---- descriptors ---------------------------------------------------------------------------

// Opens read-only.
[[nodiscard]] std::optional<Handle> openRead(std::string_view path);
// Opens write-only, creating (0600) or truncating.
[[nodiscard]] std::optional<Handle> openCreate(std::string_view path);
// Opens write-only for appending, creating (0600) when missing; existing bytes stay.
[[nodiscard]] std::optional<Handle> openAppend(std::string_view path);
void closeHandle(Handle h);

// Reads until `buf` is full; false when a read returns 0 (end of file) or fails first.
[[nodiscard]] bool readAll(Handle h, std::span<char> buf);
// One read: the byte count (0 at end of file), or nothing on error.
[[nodiscard]] std::optional<std::size_t> readSome(Handle h, std::span<char> buf);
// Writes every byte; false when a write fails or writes nothing.
[[nodiscard]] bool writeAll(Handle h, std::string_view bytes);
[[nodiscard]] bool fsyncHandle(Handle h);
[[nodiscard]] bool ftruncateHandle(Handle h, std::uint64_t length);
// Size of the open file.
[[nodiscard]] std::optional<std::uint64_t> statFd(Handle h);
[[nodiscard]] std::optional<std::uint64_t> handleSize(Handle h);

// ---- paths ---------------------------------------------------------------------------------

// Size and type, following symbolic links; nothing on any failure.
[[nodiscard]] std::optional<Stat> statPath(std::string_view path);

// The whole file in `mr`: nothing when it cannot be opened or read whole (or `mr` runs out);
// an empty file gives an empty (present) text. Bytes appended after the size was taken are not
// read. There is no size limit of its own.
[[nodiscard]] std::optional<std::pmr::string> readWholeAlloc(std::pmr::memory_resource* mr,
                                                             std::string_view path);
// Same, in an ordinary string.
[[nodiscard]] std::optional<std::string> readWhole(std::string_view path);

// Creates or truncates (0600), writes every byte, fsyncs, closes. True only when all of that
// worked, fsync included; a failure may leave the file truncated or partly written.
[[nodiscard]] bool writeWhole(std::string_view path, std::string_view bytes);

// Crash-safe replacement: writes `path` + ".tmp" with writeWhole, renames it over `path`, then
// fsyncs the parent directory so the rename itself is durable. False at the first failure.
// Before the rename the target keeps its previous content (a stale ".tmp" may remain); when
// only the directory fsync fails the new content is in place but may not survive a crash.
// Requires: path shorter than kMaxPath - 4 bytes.
[[nodiscard]] bool writeWholeAtomic(std::string_view path, std::string_view bytes);

// fsyncs the directory that holds `path` ("." for a bare name), making a rename or create in
// it durable.
[[nodiscard]] bool fsyncParentDir(std::string_view path);

[[nodiscard]] bool renamePath(std::string_view from, std::string_view to);
// mkdir 0700 without creating parents.
[[nodiscard]] MakeDirResult makeDir(std::string_view path);
// unlink; true only when the entry was removed (directories are not).
[[nodiscard]] bool deletePath(std::string_view path);

// Names in the directory except "." and "..", in file-system order, hidden names included,
// types not tested. Nothing when the directory cannot be read.
[[nodiscard]] std::optional<std::vector<std::string>> listDir(std::string_view path);

// Copies a file's bytes (through a 1 MiB buffer) to a created or truncated destination (0600)
// and fsyncs it. True exactly when every step, fsync included, worked.
[[nodiscard]] bool copyFile(std::string_view from, std::string_view to);

// Copies a directory tree: creates `to` (0700, an existing one is reused), then copies regular
// files and directories below it. Symbolic links are never followed: a link, device, pipe or
// socket in the tree is not copied and makes the result false, as does a tree deeper than
// kMaxTreeDepth. Other entries are still copied after a failed one; what was copied stays.
[[nodiscard]] bool copyTree(std::string_view from, std::string_view to);

// Best-effort removal of a directory and everything below it; links are removed, never
// followed. Whatever cannot be removed stays. A path that is not a directory is left alone.
void deleteTree(std::string_view path);

// Whether the path itself is a symbolic link (a trailing "/" does not make it resolve it).
[[nodiscard]] bool isLink(std::string_view path);

// Removes whatever stands at `path` (trailing "/" ignored): a link is removed itself, never
// what it points at; a directory goes with everything below it, best effort as deleteTree.
void deleteTreeOrLink(std::string_view path);

// How pathsOverlap places a path: as written, or with every link along it resolved.
enum class Links : std::uint8_t { as_written, resolved };

// Whether one of the two paths lies inside the other or they are the same, compared part by
// part ("/a/b" is not inside "/a/bc") as absolute paths with "." and ".." resolved. Links are
// resolved as far as the path exists when asked; otherwise a link in the leading parts is
// taken for the directory it stands for. A path that cannot be placed (unusable, or its
// resolution fails) overlaps everything, so that a caller refusing overlaps refuses what it
// cannot check.
[[nodiscard]] bool pathsOverlap(std::string_view a, std::string_view b, Links links);

// ---- random --------------------------------------------------------------------------------

// Fills `out` from the kernel's random source (getrandom). False when the kernel cannot
// provide the bytes; there is deliberately no weaker fallback, since callers use the bytes for
// keys and identifiers that must not be guessable.
[[nodiscard]] bool randomBytes(std::span<std::byte> out);

// ---- failure injection for tests -----------------------------------------------------------

namespace testing {

// Process-wide; every counter is consumed by the calls it matches. Install with ScopedFaults.
struct Faults {
  int fail_fsyncs = 0;            // the next N fsync calls (files and directories) fail ...
  int fsyncs_before_failure = 0;  // ... after this many have succeeded
  int fail_renames = 0;           // the next N renames fail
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
