// index::metastore — the engine's small JSON state files and the 22-character identifiers.
//
// Layout under the data directory:
//   cluster_meta.json {"cluster_uuid":S,"indices":{name:uuid,...}[,"aliases":{alias:index,...}]}
//   indices/UUID/meta.json       {"name":S,"uuid":S,"created_ms":I,"settings":V,"mappings":V,
//                                 "next_seq":I[,"source_only":[S,...]][,"fts_cols":[S,...]]
//                                 [,"dotted_names_read":true]}
//   indices/UUID/seq.json        {"next_seq":I}
//   indices/UUID/zvec/           the collection's own directory
//   <any of the files>.tmp       an atomic write in progress
// Files are compact JSON (no blanks, no final newline) with the keys in the order above;
// "aliases" only when there is one, "source_only" only when not empty, "fts_cols" whenever
// the list is present (an empty one as []), "dotted_names_read" only when true (files of
// versions that did not read member names holding dots lack it). Golden samples:
// tests/unit/index/golden/.
//
// Writes replace a file whole: the text goes to the name + ".tmp", is synced, renamed over
// the target, and the directory is synced, so a reader or a crash sees the old or the new
// content, never a mixture. Reads are lenient: a member of the wrong kind falls back to its
// default, and a missing or damaged file reads as absent (or as a new cluster).
//
// Memory: the readers let std::bad_alloc through (a file that could not be read for lack of
// memory must not pass for a missing one); the writers report it as OutOfMemory.
//
// Thread-safety: no locks and no shared state (besides none for identifiers); callers
// serialise the writers of each file. Ownership: everything read lives in the caller's arena
// (texts are views into it; the small lists are ordinary vectors of such views).
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "fsx.h"

namespace kvl::index::metastore {

namespace json = kvl::api::jsonutil;

// A failed write keeps the file system's category, so a full disk can be reported as such.
enum class Err : uint8_t {
  WriteFailed,  // an I/O failure of another kind (also a path whose temporary name is too long)
  OutOfMemory,
  NoSpace,     // the disk or the quota is full
  Permission,  // access denied, or a read-only file system
  NotFound,    // a directory on the path is missing
  TooLong,     // the file system refused a name as too long
};

// The category of a file-system failure.
[[nodiscard]] Err fromFsx(fsx::Err e) noexcept;
// "no space left on device", "permission denied", ..., "write failed", "out of memory".
[[nodiscard]] std::string_view errText(Err e) noexcept;

inline constexpr std::string_view kClusterMetaFile = "cluster_meta.json";
// The lock file of a data directory; a server holds its lock for the life of its process.
// With kClusterMetaFile it marks a directory as some server's data directory.
inline constexpr std::string_view kDataDirLockFile = "korvanel.lock";
inline constexpr std::string_view kIndicesDir = "indices";
inline constexpr std::string_view kMetaFile = "meta.json";
inline constexpr std::string_view kSeqFile = "seq.json";
inline constexpr std::string_view kTmpSuffix = ".tmp";
inline constexpr size_t kUuidLen = 22;

struct ClusterMeta {
  struct Entry {
    std::string_view name;
    std::string_view uuid;  // for an alias: the name of the index it points at
  };
  std::string_view cluster_uuid{};
  std::vector<Entry> indices{};
  std::vector<Entry> aliases{};
};

struct IndexMeta {
  std::string_view name;
  std::string_view uuid;
  int64_t created_ms = 0;
  json::Value settings{};  // as given at creation (an object)
  json::Value mappings{};  // as given and merged by mapping changes (an object)
  uint64_t next_seq = 0;
  std::vector<std::string_view> source_only{};
  std::optional<std::vector<std::string_view>> fts_cols{};
  // The columns of every stored document were encoded reading member names that hold dots as
  // the paths they spell ({"log.level": ...} as log -> level). False for indexes written by
  // earlier versions, whose such documents are refilled once when the index is opened.
  bool dotted_names_read = false;
};

// Where one index's files live.
struct IndexLoc {
  std::string_view data_dir;
  std::string_view uuid;
};

[[nodiscard]] std::string clusterMetaPath(std::string_view data_dir);
[[nodiscard]] std::string indexDir(const IndexLoc& loc);
[[nodiscard]] std::string metaPath(const IndexLoc& loc);
[[nodiscard]] std::string seqPath(const IndexLoc& loc);

// Writes `v` as compact JSON to `path` atomically (see the header note). A path of
// fsx::kMaxPath - 4 bytes or more (its temporary name would not fit) fails without touching
// the file system.
[[nodiscard]] std::expected<void, Err> writeJsonAtomic(std::pmr::memory_resource& mr,
                                                       std::string_view path, const json::Value& v);

// The parsed file; nothing when it is missing, unreadable or not JSON.
[[nodiscard]] std::optional<json::Value> readJson(std::pmr::memory_resource& mr,
                                                  std::string_view path);

[[nodiscard]] std::expected<void, Err> saveClusterMeta(std::pmr::memory_resource& mr,
                                                       std::string_view data_dir,
                                                       const ClusterMeta& meta);
// A missing or damaged file gives a new cluster with a fresh identifier.
[[nodiscard]] ClusterMeta loadClusterMeta(std::pmr::memory_resource& mr, std::string_view data_dir);

[[nodiscard]] std::expected<void, Err> saveIndexMeta(std::pmr::memory_resource& mr,
                                                     std::string_view data_dir,
                                                     const IndexMeta& meta);
// Nothing when the file is missing, not JSON, not an object, or lacks a string name or uuid.
[[nodiscard]] std::optional<IndexMeta> loadIndexMeta(std::pmr::memory_resource& mr,
                                                     const IndexLoc& loc);

[[nodiscard]] std::expected<void, Err> saveSeqCheckpoint(std::pmr::memory_resource& mr,
                                                         const IndexLoc& loc, uint64_t next_seq);
// 0 when there is no usable checkpoint.
[[nodiscard]] uint64_t loadSeqCheckpoint(std::pmr::memory_resource& mr, const IndexLoc& loc);

// Fills `out` with 22 characters of [0-9A-Za-z] drawn from the kernel's random source. The
// identifiers name indexes and documents, so they are never derived from the clock; if the
// kernel cannot give random bytes the process stops with a message rather than hand out
// guessable or repeated identifiers.
void newUuid(std::span<char, kUuidLen> out);
[[nodiscard]] std::string newUuid();

}  // namespace kvl::index::metastore
