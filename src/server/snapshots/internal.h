// Shared by the files of server::snapshots: the repository lookup of the snapshot operations,
// the set of snapshot names in use, manifests and paths.
#pragma once

#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "server/http.h"
#include "server/s3.h"
#include "server/snapshots.h"

namespace kvl::server::snapshots::detail {

// Where the operations on one repository's snapshots read and write: the fs location, or for
// S3 the staging root DATA/snapshot_staging with the store settings.
struct Repo {
  std::optional<s3::Config> s3{};
  std::string_view loc{};
};

// What every snapshot operation works on.
struct Target {
  engine::local::Engine* eng = nullptr;
  std::string_view data_dir{};
  std::string_view repo{};
  std::string_view snap{};
  std::span<const std::string> allowed_paths{};  // "snapshot.allowed-paths"
};

// The repository of `t`, or none after answering 404 (not registered) or 400 (an fs location
// over the data directory).
[[nodiscard]] std::optional<Repo> resolveRepo(std::pmr::memory_resource& arena, const Target& t,
                                              http::Responder rsp);
// The same without answering, for background jobs.
[[nodiscard]] std::optional<Repo> findRepo(std::pmr::memory_resource& arena, const Target& t);

[[nodiscard]] std::string stagingRoot(std::string_view data_dir);
// a + "/" + b in the arena.
[[nodiscard]] std::string_view joinPath(std::pmr::memory_resource& arena, std::string_view a,
                                        std::string_view b);
// A file read whole and parsed; none when unreadable or not JSON.
[[nodiscard]] std::optional<json::Value> readJsonFile(std::pmr::memory_resource& arena,
                                                      std::string_view path);
// LOC/SNAP/meta.json read whole and parsed; none when unreadable or not JSON, or when LOC/SNAP
// is a link (no snapshot of this repository, whatever it points at).
[[nodiscard]] std::optional<json::Value> readManifest(std::pmr::memory_resource& arena,
                                                      std::string_view loc, std::string_view snap);

// A snapshot directory (or S3 staging tree) held by a running creation or restore. While a
// claim lives, no other claim on the same directory is granted. Move-only; released when
// destroyed.
class Claim {
 public:
  // Nothing when the directory is claimed already.
  [[nodiscard]] static std::optional<Claim> take(std::string_view dir);
  Claim(Claim&& o) noexcept : key_(std::move(o.key_)) { o.key_.clear(); }
  Claim& operator=(Claim&& o) noexcept {
    if (this != &o) {
      release();
      key_ = std::move(o.key_);
      o.key_.clear();
    }
    return *this;
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() { release(); }

 private:
  explicit Claim(std::string key) : key_(std::move(key)) {}
  void release() noexcept;
  std::string key_;
};

// Manifests of background S3 snapshots that the store does not hold: IN_PROGRESS while the job
// runs (its manifest exists only in staging), FAILED with the reason once it failed (a failed
// job uploads no manifest, so without this the failure would read as a missing snapshot). Kept
// per data directory, repository and name until the name is deleted or used again or the
// repository is registered anew or removed; not across a restart. Safe for concurrent use.
struct KeptManifest {
  std::string text;  // the manifest as JSON text
  bool failed = false;
};
void keepManifest(const Target& t, KeptManifest m);
void dropManifest(const Target& t);
void dropRepoManifests(std::string_view data_dir, std::string_view repo);
[[nodiscard]] std::optional<KeptManifest> keptManifest(const Target& t);
// Those of one repository, in name order.
[[nodiscard]] std::vector<KeptManifest> keptManifests(std::string_view data_dir,
                                                      std::string_view repo);

// ---- what the server wrote in an fs repository (owned.cpp) ---------------------------------

// The manifest members that say what the server wrote; never shown in an answer.
inline constexpr std::string_view kFilesKey = "files";
inline constexpr std::string_view kPendingKey = "pending";

// The entries of the copy of `index` below SNAPDIR/indices, relative to SNAPDIR, directories
// ending in "/" (the copy's own directory first); links and special files are left out.
[[nodiscard]] std::vector<std::string> ownedCopy(std::string_view snapdir, std::string_view index);
// What a manifest read from SNAPDIR says the server wrote there: its "files" (plain relative
// paths only), or for a manifest without that list the copies of the names in its "indices";
// then the copies of the names in "pending".
[[nodiscard]] std::vector<std::string> manifestEntries(std::string_view snapdir,
                                                       const json::Value& manifest);
// Removes the entries below LOC/SNAP (files first), then LOC/SNAP/meta.json, then every
// directory among or above the entries that is left empty, deepest first, then LOC/SNAP when
// empty. Nothing is followed through a link; whatever else is there stays.
void removeOwned(std::string_view loc, std::string_view snap, std::span<const std::string> entries);
// The manifest without the members above.
[[nodiscard]] json::Value publicManifest(std::pmr::memory_resource& arena,
                                         const json::Value& manifest);

// The answer to an operation on a snapshot name that another operation is still working on.
void answerBusy(std::pmr::memory_resource& arena, http::Responder rsp);

void createSnapshot(std::pmr::memory_resource& arena, const Target& t,
                    const std::optional<json::Value>& body, bool wait, http::Responder rsp);
void getSnapshot(std::pmr::memory_resource& arena, const Target& t, http::Responder rsp);
void deleteSnapshot(std::pmr::memory_resource& arena, const Target& t, http::Responder rsp);
void restoreSnapshot(std::pmr::memory_resource& arena, const Target& t,
                     const std::optional<json::Value>& body, http::Responder rsp);

inline constexpr std::string_view kMissingRepo = "[_snapshot] missing repository";
inline constexpr std::string_view kMissingSnap = "[_snapshot] missing snapshot";
inline constexpr std::string_view kRepoMissingType = "repository_missing_exception";
inline constexpr std::string_view kSnapMissingType = "snapshot_missing_exception";

}  // namespace kvl::server::snapshots::detail
