// Snapshot restore: S3 snapshots are first downloaded into the staging area; each selected
// index is then installed by the engine as a new open index, optionally renamed.
#include <fmt/format.h>

#include <expected>
#include <new>
#include <string>
#include <vector>

#include "fsx.h"
#include "server/s3.h"
#include "server/snapshots.h"
#include "server/snapshots/internal.h"

namespace kvl::server::snapshots {

namespace {

using engine::local::Engine;

constexpr std::string_view kRestoreType = "snapshot_restore_exception";

// Creates every parent directory of a file path (mode 0700), ignoring failures, which show up
// when the file is written.
void makeParentDirs(std::string_view path) {
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string_view dir = path.substr(0, i);
    if (dir.size() >= fsx::kMaxPath) continue;
    ignoreResult(fsx::makeDir(dir), "the write of the file reports what is missing");
  }
}

// Why a download failed: the snapshot is not in the store as a snapshot (nothing listed, or a
// listing the download refuses), or the store or the local disk failed (`why` says how).
struct DownloadFailure {
  bool missing = false;
  std::string why{};
};

// Fetches every object of the snapshot into stdir, one at a time in listing order. Every
// listed key must lie under the snapshot and be a plain relative path, or nothing is fetched:
// a hostile listing cannot make the download write outside stdir. Each object is fetched and
// written in an arena of its own.
std::expected<void, DownloadFailure> downloadTree(std::pmr::memory_resource& arena,
                                                  const s3::Config& cfg, std::string_view snap,
                                                  std::string_view stdir) {
  const std::string snap_prefix = std::string(snap) + "/";
  auto keys = s3::listKeys(arena, cfg, snap_prefix);
  if (!keys) {
    return std::unexpected(
        DownloadFailure{.why = "failed to list s3 objects: " + s3::describe(keys.error())});
  }
  if (keys->empty()) return std::unexpected(DownloadFailure{.missing = true});
  const std::string_view full = s3::fullKey(arena, cfg.prefix, snap_prefix);
  // The whole listing is checked before the first object is fetched.
  std::vector<std::string_view> rels;
  for (std::string_view key : *keys) {
    auto rel = relativeKey(full, key);
    if (!rel) return std::unexpected(DownloadFailure{.missing = true});
    rels.push_back(*rel);
  }
  for (std::string_view rel : rels) {
    std::pmr::monotonic_buffer_resource tmp;
    auto body = s3::getObject(tmp, cfg, snap_prefix + std::string(rel));
    if (!body) {
      return std::unexpected(DownloadFailure{
          .why = fmt::format("failed to fetch {} from s3: {}", rel, s3::describe(body.error()))});
    }
    const std::string path = std::string(stdir) + "/" + std::string(rel);
    makeParentDirs(path);
    if (auto w = fsx::writeWhole(path, *body); !w) {
      return std::unexpected(DownloadFailure{
          .why = fmt::format("failed to write the downloaded copy: {}", fsx::errText(w.error()))});
    }
  }
  return {};
}

// Whether the manifest's "indices" holds `name`: only what a snapshot copied can come back.
bool listsIndex(const json::Value& manifest, std::string_view name) {
  auto listed = json::get(manifest, "indices");
  if (!listed || !listed->isArray()) return false;
  for (const json::Value& e : listed->arrayRef()) {
    if (json::asStr(e) == name) return true;
  }
  return false;
}

}  // namespace

std::string_view renamedName(std::pmr::memory_resource& arena, std::string_view name,
                             std::optional<std::string_view> pattern,
                             std::optional<std::string_view> replacement) {
  if (!pattern || !replacement) return name;
  for (std::string_view marker : {"$1", "$0"}) {
    const size_t at = replacement->find(marker);
    if (at == std::string_view::npos) continue;
    std::pmr::string out(replacement->substr(0, at), &arena);
    out.append(name);
    out.append(replacement->substr(at + marker.size()));
    return json::copyText(arena, out);
  }
  return *replacement;
}

std::optional<std::string_view> relativeKey(std::string_view snap_prefix, std::string_view key) {
  if (!key.starts_with(snap_prefix)) return std::nullopt;
  const std::string_view rel = key.substr(snap_prefix.size());
  if (!fsx::plainRelative(rel)) return std::nullopt;
  return rel;
}

namespace detail {

namespace {

// Restores from a repository whose files are at `repo.loc`: for a store, after downloading the
// snapshot into `stdir`.
void restoreFrom(std::pmr::memory_resource& arena, const Target& t,
                 const std::optional<json::Value>& body, const Repo& repo, std::string_view stdir,
                 http::Responder rsp) {
  if (repo.s3) {
    ignoreResult(fsx::makeDir(repo.loc), "an existing staging root is fine");
    ignoreResult(fsx::makeDir(stdir), "the download reports what is missing");
    if (auto got = downloadTree(arena, *repo.s3, t.snap, stdir); !got) {
      if (got.error().missing) {
        return err(arena, rsp, 404, kSnapMissingType,
                   "[_snapshot] missing snapshot or s3 download failed");
      }
      // The store (or the disk) failed: that is no missing snapshot.
      return err(arena, rsp, 500, kRestoreType,
                 json::copyText(arena, "s3 download failed: " + got.error().why));
    }
  }

  auto m = readManifest(arena, repo.loc, t.snap);
  if (!m) return err(arena, rsp, 404, kSnapMissingType, kMissingSnap);
  std::vector<std::string_view> names;
  if (auto chosen = parseIndices(arena, body)) {
    names = std::move(*chosen);
  } else if (auto listed = json::get(*m, "indices"); listed && listed->isArray()) {
    for (const json::Value& e : listed->arrayRef()) {
      if (auto s = json::asStr(e)) names.push_back(*s);
    }
  }
  if (names.empty()) return err(arena, rsp, 400, kRestoreType, "no indices to restore");
  std::optional<std::string_view> pattern, replacement;
  if (body && body->isObject()) {
    pattern = json::getStr(*body, "rename_pattern");
    replacement = json::getStr(*body, "rename_replacement");
  }
  // Every name is answered for before anything is installed: a name that no index can have
  // never becomes a path, and one the snapshot does not hold is missing, not a failure.
  for (std::string_view name : names) {
    if (!engine::local::validIndexName(name)) {
      return err(arena, rsp, 400, kRestoreType,
                 json::copyText(arena, fmt::format("invalid index name [{}]", name)));
    }
    if (!listsIndex(*m, name)) {
      return err(
          arena, rsp, 404, "index_not_found_exception",
          json::copyText(arena, fmt::format("no such index [{}] in snapshot [{}]", name, t.snap)));
    }
  }
  const std::string_view indices_dir =
      joinPath(arena, joinPath(arena, repo.loc, t.snap), "indices");
  const auto refuse = [&](const Engine::RestoreError& e) {
    using Kind = Engine::RestoreError::Kind;
    if (e.kind == Kind::AliasExists)
      return err(arena, rsp, 400, "invalid_index_name_exception", e.reason);
    const uint16_t status = e.kind == Kind::BadName || e.kind == Kind::Exists ? 400 : 500;
    return err(arena, rsp, status, kRestoreType, e.reason);
  };
  // Every target is judged before the first is installed, so a refused restore leaves nothing:
  // its name, two sources renamed onto one, an index or alias of that name, a copy that cannot
  // be read.
  std::vector<Engine::RestoreReq> installs;
  for (std::string_view name : names) {
    const Engine::RestoreReq req{.source_dir = joinPath(arena, indices_dir, name),
                                 .target = renamedName(arena, name, pattern, replacement)};
    for (size_t i = 0; i < installs.size(); ++i) {
      if (installs[i].target != req.target) continue;
      return err(arena, rsp, 400, kRestoreType,
                 json::copyText(arena, fmt::format("indices [{}] and [{}] would both be restored "
                                                   "as [{}]; use rename_pattern/"
                                                   "rename_replacement to give each its own name",
                                                   names[i], name, req.target)));
    }
    if (auto refused = t.eng->restoreRefusal(arena, req)) return refuse(*refused);
    installs.push_back(req);
  }
  json::Value installed = json::arr(arena);
  for (const Engine::RestoreReq& req : installs) {
    // A target taken meanwhile by another request is refused here.
    if (auto r = t.eng->restoreIndex(arena, req); !r) return refuse(r.error());
    installed.arrayRef().push_back(json::str(req.target));
  }
  const auto n = static_cast<int64_t>(names.size());
  json::Value shards = json::obj(arena);
  shards.objectRef().appendUnique("total", json::int_(n));
  shards.objectRef().appendUnique("failed", json::int_(0));
  shards.objectRef().appendUnique("successful", json::int_(n));
  json::Value inner = json::obj(arena);
  inner.objectRef().appendUnique("snapshot", json::str(t.snap));
  inner.objectRef().appendUnique("indices", installed);
  inner.objectRef().appendUnique("shards", shards);
  json::Value answer = json::obj(arena);
  answer.objectRef().appendUnique("snapshot", inner);
  sendJson(arena, rsp, 200, answer);
}

}  // namespace

void restoreSnapshot(std::pmr::memory_resource& arena, const Target& t,
                     const std::optional<json::Value>& body, http::Responder rsp) {
  auto repo = resolveRepo(arena, t, rsp);
  if (!repo) return;
  if (!repo->s3) return restoreFrom(arena, t, body, *repo, {}, rsp);
  const std::string_view stdir = joinPath(arena, repo->loc, t.snap);
  // The staging tree of this name may belong to a creation that still runs.
  std::optional<Claim> claim = Claim::take(stdir);
  if (!claim) return answerBusy(arena, rsp);
  fsx::deleteTreeOrLink(stdir);
  // The downloaded copy goes before the answer, whatever it is (a download that failed halfway
  // included), so a client that has its answer finds nothing staged.
  http::CaptureResponder held;
  held.arena = &arena;
  struct Cleanup {
    std::string_view dir;
    ~Cleanup() { fsx::deleteTreeOrLink(dir); }
  };
  {
    const Cleanup cleanup{stdir};
    restoreFrom(arena, t, body, *repo, stdir, held.responder());
  }
  claim.reset();
  if (held.lost || held.status == 0) throw std::bad_alloc();
  rsp.raw(held.status, held.content_type, held.body);
}

}  // namespace detail

}  // namespace kvl::server::snapshots
