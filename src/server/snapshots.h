// server::snapshots — the snapshot API under "/_snapshot" on the main port: the repository
// registry (local directories and S3 buckets), snapshot creation (at once, or by a background
// job thread), listing, deletion and restore.
//
// Layout of a repository (LOC is an fs location, or DATA/snapshot_staging while an S3
// snapshot is assembled or restored; S3 keys are the same paths below the repository prefix):
//   LOC/SNAP/meta.json            the manifest: {"snapshot","repository","state",["reason"],
//                                 ["indices","index_details"],"start_time_in_millis",
//                                 ["end_time_in_millis"],["files"],["pending"]}, state
//                                 IN_PROGRESS, SUCCESS or FAILED
//   LOC/SNAP/indices/NAME/...     a full copy of the index directory (Engine::snapshotIndex)
// In an fs repository the server owns only what it wrote: LOC/SNAP is a directory it created
// itself (a name whose entry exists is refused), "files" lists every entry it wrote below it
// (paths relative to LOC/SNAP, directories ending in "/"), and "pending" (IN_PROGRESS only)
// names the indexes a background job is still to copy. Failures and deletion remove those
// entries and meta.json, then the directories left empty, never a whole tree; a manifest
// without "files" (written before the list existed) owns meta.json and the copies below
// indices/NAME of the names in its "indices". Neither member is ever shown in an answer. S3
// manifests carry neither (the staging tree lives in the data directory).
// The registry is DATA/snapshot_repos.json: {"repos":{REPO:{"type":"fs"|"s3","settings":{..}}}}
// (mode 0600, replaced whole). It alone keeps S3 secret keys: no answer and no log line shows
// them.
//
// Thread-safety: every entry may be called from any request thread. Registry changes are
// serialised on one process-wide mutex; snapshot names whose creation (or S3 restore) is
// running are held in a process-wide set, so a second operation cannot clear the first one's
// staging tree. Background jobs own copies of what they need. The manifests of background S3
// jobs that the store does not hold (running, or failed) are kept in a process-wide table.
// Ownership: everything built for an answer lives in the request arena; a job's memory lives in
// its own arena and is freed when the job ends.
// Lock order: the registry mutex, the in-use set's mutex and the mutex of the kept S3 job
// manifests are leaves; no engine lock is taken while any is held, and no network call is made
// under them.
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
#include "engine/local.h"
#include "fsx.h"
#include "server/http.h"
#include "server/s3.h"

namespace kvl::server::snapshots {

namespace json = kvl::api::jsonutil;

// One request as the router hands it over: the path split into segments (segment 0 is
// "_snapshot"; at most four). The snapshot name (segment 2) arrives percent-decoded; the
// repository name and the rest exactly as sent.
struct Call {
  std::string_view method{};
  std::span<const std::string_view> segments{};
  std::string_view body{};
  bool wait_for_completion = false;
  // "snapshot.allowed-paths": where fs repositories may lie; empty: anywhere usableLocation
  // allows. Borrowed for the call (background jobs copy it).
  std::span<const std::string> allowed_paths{};
};

// Answers every request under /_snapshot exactly once through `rsp`.
// Requires: `eng` and the data directory outlive any background job started here.
void handle(engine::local::Engine& eng, std::string_view data_dir, std::pmr::memory_resource& arena,
            const Call& call, http::Responder rsp);

// ---- registry --------------------------------------------------------------------------------

[[nodiscard]] std::string reposPath(std::string_view data_dir);
// The "repos" member of the registry file, whatever its kind; an empty object when the file
// is missing, unreadable, not JSON, not an object or has no such member.
[[nodiscard]] json::Value loadRepos(std::pmr::memory_resource& arena, std::string_view data_dir);
// Replaces the registry file with {"repos": registry}; the file system's error when it could
// not be written (Io when the text could not be built).
[[nodiscard]] fsx::Status saveRepos(std::pmr::memory_resource& arena, std::string_view data_dir,
                                    const json::Value& registry);
// The "settings"."location" text of REPO; none when there is no such record or no text there.
[[nodiscard]] std::optional<std::string_view> repoLocation(std::pmr::memory_resource& arena,
                                                           std::string_view data_dir,
                                                           std::string_view repo);
// The store settings of REPO when it is an S3 repository whose settings pass the registration
// checks, with their defaults filled in; else none.
[[nodiscard]] std::optional<s3::Config> s3ConfigFor(std::pmr::memory_resource& arena,
                                                    std::string_view data_dir,
                                                    std::string_view repo);
// Whether `location` is the data directory, lies inside it or holds it (both resolved through
// links; the parts that do not exist yet compared as written).
[[nodiscard]] bool overlapsDataDir(std::string_view location, std::string_view data_dir);
// Whether the absolute, resolved path `resolved` is "/" or lies in a directory of the system
// (/proc, /sys, /dev, /etc, /boot, /usr, /bin, /sbin, /lib*, /run), where snapshots never go.
[[nodiscard]] bool systemLocation(std::string_view resolved);
// Whether the absolute, resolved path `resolved` lies in a home or a system state directory
// (/root, /home, /var/lib, /opt, /srv), where snapshots go only when "snapshot.allowed-paths"
// names the place.
[[nodiscard]] bool privateLocation(std::string_view resolved);
// The location of an fs repository as snapshots use it: resolved through links, "." and "..";
// a directory the server may write, outside the data directory and no system directory; under
// one of `allowed` (each resolved too) when that is not empty, else in no home or state
// directory. Else the reason of the refusal (a repository_exception).
[[nodiscard]] std::expected<std::string, std::string_view> usableLocation(
    std::string_view location, std::string_view data_dir,
    std::span<const std::string> allowed = {});

// ---- answers ---------------------------------------------------------------------------------

// {"error":{"type":TYPE,"reason":REASON},"status":STATUS}.
void err(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
         std::string_view type, std::string_view reason);
// The compact JSON of `v`, or the out-of-memory answer when it cannot be built.
void sendJson(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
              const json::Value& v);

// ---- names -----------------------------------------------------------------------------------

// Snapshot names become directory names and key components: "", "." and "..", and names
// holding "/" or a NUL byte, never do.
[[nodiscard]] bool usableSnapshotName(std::string_view snap);
// The index names a body asks for; none meaning "every index" (no body, no usable "indices",
// "_all" or "*" anywhere in it, or nothing left after splitting).
[[nodiscard]] std::optional<std::vector<std::string_view>> parseIndices(
    std::pmr::memory_resource& arena, const std::optional<json::Value>& body);
// The target name of one restored index: the replacement with its first "$1" (else "$0")
// replaced by the name, the replacement itself without either, the name itself unless both
// rename members are given.
[[nodiscard]] std::string_view renamedName(std::pmr::memory_resource& arena, std::string_view name,
                                           std::optional<std::string_view> pattern,
                                           std::optional<std::string_view> replacement);
// The path below the snapshot of a listed key, when the key lies under `snap_prefix` (the
// repository prefix, SNAP and "/") and the rest is a plain relative path: not empty, no
// leading "/", no empty, "." or ".." segment, no NUL. None otherwise.
[[nodiscard]] std::optional<std::string_view> relativeKey(std::string_view snap_prefix,
                                                          std::string_view key);

}  // namespace kvl::server::snapshots
