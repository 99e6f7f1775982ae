// Snapshot creation (at once, or by a background job thread), listing and deletion, for fs and
// S3 repositories.
#include <fmt/format.h>

#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "fsx.h"
#include "server/s3.h"
#include "server/snapshots.h"
#include "server/snapshots/internal.h"
#include "sync.h"

namespace kvl::server::snapshots {

namespace {

using engine::local::Engine;
using engine::local::Err;

constexpr std::string_view kGone = "an index to snapshot no longer exists";
constexpr std::string_view kCopyFailed = "failed to copy an index into the repository";
constexpr std::string_view kCopyNoSpace =
    "failed to copy an index into the repository: no space left on device";
constexpr std::string_view kUploadFailed =
    "failed to upload snapshot to s3 (check bucket/credentials/endpoint)";

int64_t nowMs() {
  return sync::now() / 1000000;
}

// What copying the selected indexes gave: the names copied in order, their details, the
// entries written (fs only), and the reason of the first failure with the name it met (which
// ends the copying).
struct Copied {
  json::Value indices;
  json::Value details;
  std::set<std::string> files;
  std::optional<std::string_view> failure;
  std::string_view failed_name{};
};

Copied copyIndices(std::pmr::memory_resource& arena, Engine& eng, std::string_view snapdir,
                   const std::vector<std::string_view>& names, bool record_files) {
  Copied c;
  c.indices = json::arr(arena);
  c.details = json::obj(arena);
  const std::string_view indices_dir = detail::joinPath(arena, snapdir, "indices");
  for (std::string_view name : names) {
    c.failed_name = name;
    // Only index and alias names are ever copied, so a name cannot lead the copy elsewhere.
    if (!engine::local::validIndexName(name)) {
      c.failure = kGone;
      break;
    }
    std::expected<Engine::SnapshotIndexInfo, Err> info = std::unexpected(Err::OutOfMemory);
    try {
      info = eng.snapshotIndex(
          arena, {.index = name, .dest_dir = detail::joinPath(arena, indices_dir, name)});
    } catch (const std::bad_alloc&) {
      // Kept local: a copy that failed for any reason ends the same way, in a FAILED manifest
      // (or removed files), never in a snapshot left half made.
    }
    if (!info) {
      c.failure = info.error() == Err::IndexNotFound ? kGone
                  : info.error() == Err::NoSpace     ? kCopyNoSpace
                                                     : kCopyFailed;
      break;
    }
    if (record_files) {
      for (std::string& e : detail::ownedCopy(snapdir, name)) c.files.insert(std::move(e));
    }
    json::Value d = json::obj(arena);
    d.objectRef().appendUnique("uuid", json::str(info->uuid));
    d.objectRef().appendUnique("docs", json::int_(static_cast<int64_t>(info->docs)));
    c.details.objectRef().set(name, d);
    c.indices.arrayRef().push_back(json::str(name));
  }
  if (!c.failure) c.failed_name = {};
  return c;
}

struct ManifestIn {
  std::string_view snap;
  std::string_view repo;
  std::string_view state;
  int64_t start_ms = 0;
  const Copied* copied = nullptr;  // absent while in progress
  int64_t end_ms = 0;
};

json::Value manifest(std::pmr::memory_resource& arena, const ManifestIn& in) {
  json::Value m = json::obj(arena);
  auto& o = m.objectRef();
  o.appendUnique("snapshot", json::str(in.snap));
  o.appendUnique("repository", json::str(in.repo));
  o.appendUnique("state", json::str(in.state));
  if (in.copied != nullptr) {
    if (in.copied->failure) o.appendUnique("reason", json::str(*in.copied->failure));
    o.appendUnique("indices", in.copied->indices);
    o.appendUnique("index_details", in.copied->details);
  }
  o.appendUnique("start_time_in_millis", json::int_(in.start_ms));
  if (in.copied != nullptr) o.appendUnique("end_time_in_millis", json::int_(in.end_ms));
  return m;
}

// What an fs manifest keeps beside the public members: the entries the server wrote, and while
// a background job runs, the names it is still to copy.
struct Owned {
  const std::set<std::string>* files = nullptr;
  const std::vector<std::string_view>* pending = nullptr;
};

// The manifest text as stored in an fs repository.
std::string_view storedText(std::pmr::memory_resource& arena, const json::Value& m,
                            const Owned& owned) {
  json::Value out = json::obj(arena);
  for (const json::Member& mem : m.objectRef()) out.objectRef().appendUnique(mem.key, mem.value);
  json::Value files = json::arr(arena);
  // The snapshot's own "indices" directory is made before any copy.
  files.arrayRef().push_back(json::str("indices/"));
  if (owned.files != nullptr) {
    for (const std::string& f : *owned.files) files.arrayRef().push_back(json::strCopy(arena, f));
  }
  out.objectRef().appendUnique(detail::kFilesKey, files);
  if (owned.pending != nullptr) {
    json::Value pending = json::arr(arena);
    for (std::string_view n : *owned.pending) pending.arrayRef().push_back(json::str(n));
    out.objectRef().appendUnique(detail::kPendingKey, pending);
  }
  auto text = json::stringify(arena, out);
  if (!text) throw std::bad_alloc();
  return *text;
}

// The relative paths of the regular files below root/rel, in directory order; links are
// followed as stat follows them, to a bounded depth.
void walkFiles(const std::string& root, const std::string& rel, int depth,
               std::vector<std::string>& out) {
  auto names = fsx::listDir(rel.empty() ? root : root + "/" + rel);
  if (!names) return;
  for (const std::string& n : *names) {
    const std::string child = rel.empty() ? n : rel + "/" + n;
    auto st = fsx::statPath(root + "/" + child);
    if (!st) continue;
    if (st->is_file) {
      out.push_back(child);
    } else if (depth < fsx::kMaxTreeDepth) {
      walkFiles(root, child, depth + 1, out);
    }
  }
}

// Stores every regular file below local_root under key_prefix + "/" + its relative path, one
// at a time, stopping at the first failure. Each file is read and sent in an arena of its own,
// so an index of any size never sits whole in the request's memory.
bool uploadTree(const s3::Config& cfg, std::string_view key_prefix, std::string_view local_root) {
  std::vector<std::string> files;
  walkFiles(std::string(local_root), "", 0, files);
  for (const std::string& rel : files) {
    std::pmr::monotonic_buffer_resource tmp;
    auto bytes = fsx::readWholeAlloc(&tmp, std::string(local_root) + "/" + rel);
    if (!bytes) return false;
    const std::string key = std::string(key_prefix) + "/" + rel;
    if (!s3::putObject(tmp, cfg, key, *bytes)) return false;
  }
  return true;
}

// Uploads the assembled snapshot: the index copies first, the manifest last, so a snapshot
// whose manifest is in the bucket is complete.
bool uploadSnapshot(std::pmr::memory_resource& arena, const s3::Config& cfg, std::string_view snap,
                    std::string_view snapdir, std::string_view manifest_text) {
  const std::string prefix = std::string(snap) + "/indices";
  if (!uploadTree(cfg, prefix, detail::joinPath(arena, snapdir, "indices"))) return false;
  return s3::putObject(arena, cfg, std::string(snap) + "/meta.json", manifest_text);
}

// The background job: owns copies of everything it needs, and the claim on its directory.
struct SnapJob {
  Engine* engine = nullptr;
  std::string data_dir;
  std::string repo;
  std::string snap;
  std::string loc;  // where the request found the repository (resolved)
  std::vector<std::string> allowed_paths;
  std::vector<std::string> names;
  detail::Claim claim;

  detail::Target target() const {
    return {.eng = engine,
            .data_dir = data_dir,
            .repo = repo,
            .snap = snap,
            .allowed_paths = allowed_paths};
  }
};

// A background job has nobody to answer: its failure goes to the log. Names come from clients
// and are written as JSON strings, so they cannot forge log lines.
void logJobFailure(std::pmr::memory_resource& arena, const SnapJob& job, std::string_view reason) {
  const auto quoted = [&](std::string_view s) {
    return json::stringify(arena, json::str(s)).value_or("?");
  };
  fmt::print(stderr, "error: background snapshot {} in repository {} failed: {}\n",
             quoted(job.snap), quoted(job.repo), reason);
}

// The manifest an S3 job keeps in memory, since the store holds none for it.
void keepS3Manifest(std::pmr::memory_resource& arena, const SnapJob& job, const json::Value& m,
                    bool failed) {
  auto text = json::stringify(arena, m);
  if (!text) throw std::bad_alloc();
  detail::keepManifest(job.target(), {.text = std::string(*text), .failed = failed});
}

void runJobIn(std::pmr::memory_resource& arena, SnapJob& job) {
  auto repo = detail::findRepo(arena, job.target());
  // The repository went away, or its location is no longer usable or lies elsewhere now: the
  // manifest stays IN_PROGRESS where the request wrote it.
  if (!repo || repo->loc != job.loc) return;
  const std::string_view snapdir = detail::joinPath(arena, repo->loc, job.snap);
  const std::string_view manifest_path = detail::joinPath(arena, snapdir, "meta.json");
  std::vector<std::string_view> names(job.names.begin(), job.names.end());
  const int64_t start = nowMs();
  Copied copied = copyIndices(arena, *job.engine, snapdir, names, !repo->s3);
  const int64_t end = nowMs();
  ManifestIn in{.snap = job.snap,
                .repo = job.repo,
                .state = copied.failure ? "FAILED" : "SUCCESS",
                .start_ms = start,
                .copied = &copied,
                .end_ms = end};
  const json::Value m = manifest(arena, in);
  auto text = json::stringify(arena, m);
  if (!text) throw std::bad_alloc();
  const std::string_view stored = repo->s3 ? *text : storedText(arena, m, {.files = &copied.files});
  ignoreResult(fsx::writeWholeAtomic(manifest_path, stored),
               "the job has nobody to tell; the manifest stays IN_PROGRESS");
  if (repo->s3) {
    if (!copied.failure && !uploadSnapshot(arena, *repo->s3, job.snap, snapdir, *text))
      copied.failure = kUploadFailed;
    fsx::deleteTreeOrLink(snapdir);
    if (copied.failure) {
      in.state = "FAILED";
      keepS3Manifest(arena, job, manifest(arena, in), true);
    } else {
      // The store holds the manifest now.
      detail::dropManifest(job.target());
    }
  }
  if (copied.failure) logJobFailure(arena, job, *copied.failure);
}

void runJob(std::unique_ptr<SnapJob> job) {
  std::pmr::monotonic_buffer_resource arena;
  try {
    runJobIn(arena, *job);
  } catch (const std::bad_alloc&) {
    // Out of memory: an fs manifest keeps whatever state was written last; an S3 snapshot, with
    // nothing in the store, is marked failed.
    try {
      std::pmr::monotonic_buffer_resource small;
      if (detail::keptManifest(job->target())) {
        keepS3Manifest(small, *job,
                       manifest(small, {.snap = job->snap,
                                        .repo = job->repo,
                                        .state = "FAILED",
                                        .start_ms = nowMs(),
                                        .copied = nullptr,
                                        .end_ms = 0}),
                       true);
      }
      logJobFailure(small, *job, "out of memory");
    } catch (const std::bad_alloc&) {
      // Nothing more can be recorded.
    }
  }
}

}  // namespace

std::optional<std::vector<std::string_view>> parseIndices(std::pmr::memory_resource& arena,
                                                          const std::optional<json::Value>& body) {
  if (!body) return std::nullopt;
  auto v = json::get(*body, "indices");
  if (!v) return std::nullopt;
  std::vector<std::string_view> names;
  if (auto s = json::asStr(*v)) {
    if (*s == "_all" || *s == "*") return std::nullopt;
    size_t pos = 0;
    while (pos <= s->size()) {
      size_t comma = s->find(',', pos);
      if (comma == std::string_view::npos) comma = s->size();
      std::string_view piece = s->substr(pos, comma - pos);
      while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
      while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
      if (!piece.empty()) names.push_back(piece);
      pos = comma + 1;
    }
  } else if (auto* a = v->asArray()) {
    for (const json::Value& e : *a) {
      auto s = json::asStr(e);
      if (!s) continue;
      if (*s == "_all" || *s == "*") return std::nullopt;
      names.push_back(*s);
    }
  } else {
    return std::nullopt;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

namespace detail {

void createSnapshot(std::pmr::memory_resource& arena, const Target& t,
                    const std::optional<json::Value>& body, bool wait, http::Responder rsp) {
  auto repo = resolveRepo(arena, t, rsp);
  if (!repo) return;
  const std::string_view snapdir = joinPath(arena, repo->loc, t.snap);
  const std::string_view manifest_path = joinPath(arena, snapdir, "meta.json");

  // A name is in use while its manifest exists and while an operation on it still runs (a
  // background S3 job's manifest exists only in staging, and a second creation would clear
  // the staging tree under it). In an fs repository, any entry of that name is in the way:
  // the snapshot directory must be the server's own, so that it can be removed again.
  auto in_use = [&] {
    err(arena, rsp, 400, "invalid_snapshot_name_exception",
        "snapshot with the same name already exists");
  };
  auto taken = [&] {
    if (fsx::statPath(manifest_path)) return in_use();
    err(arena, rsp, 400, "invalid_snapshot_name_exception",
        "the repository location already holds an entry of that name that is no snapshot");
  };
  auto claim = Claim::take(snapdir);
  if (!claim) return in_use();
  if (repo->s3) {
    // A store that cannot be asked leaves the name free: the upload reports the failure.
    if (s3::getObject(arena, *repo->s3, std::string(t.snap) + "/meta.json")) return in_use();
    fsx::deleteTreeOrLink(snapdir);
    ignoreResult(fsx::makeDir(repo->loc), "an existing staging root is fine");
    // The name is used again: a failed job's manifest kept for it goes.
    dropManifest(t);
  } else if (fsx::entryKind(snapdir)) {
    return taken();
  }

  std::vector<std::string_view> names;
  if (auto chosen = parseIndices(arena, body)) {
    names = std::move(*chosen);
  } else {
    auto all = t.eng->listIndices(arena);
    if (!all) return err(arena, rsp, 500, "snapshot_exception", "cannot list indices");
    for (const auto& info : *all) names.push_back(info.name);
    // An index still being opened after a start belongs in a snapshot of everything: it is
    // named, so the snapshot waits for it (below) rather than leave it out unsaid.
    for (const auto& u : t.eng->unopenedIndices(arena))
      if (u.recovering) names.push_back(u.name);
  }
  if (names.empty()) return err(arena, rsp, 400, "snapshot_exception", "no indices to snapshot");
  // An index that cannot be read now is refused before anything is written, with why (it is
  // recovering, or failed to open): the client tries again, rather than find a failed copy.
  for (std::string_view n : names) {
    if (!engine::local::validIndexName(n)) continue;
    auto pinned = t.eng->acquire(n);
    if (!pinned && pinned.error() == engine::local::Err::Unavailable) {
      return err(arena, rsp, 503, "unavailable_shards_exception",
                 json::copyText(arena, engine::local::Engine::unavailableReason()));
    }
  }
  const auto notFound = [&](std::string_view name) {
    err(arena, rsp, 404, "index_not_found_exception",
        json::copyText(arena, fmt::format("no such index [{}]", name)));
  };
  // A snapshot taken at once answers for its names before anything is written; a background
  // one reports a missing index in its FAILED manifest.
  if (wait) {
    for (std::string_view n : names) {
      if (!engine::local::validIndexName(n) || !t.eng->exists(n)) return notFound(n);
    }
  }

  if (repo->s3) {
    ignoreResult(fsx::makeDir(snapdir), "a failure shows up as copy failures");
  } else if (auto made = fsx::makeDir(snapdir); !made || *made != fsx::MadeDir::created) {
    // Made by someone else since the look above: not ours either.
    if (made) return taken();
    return err(arena, rsp, 500, "snapshot_exception",
               json::copyText(arena, fmt::format("cannot create the snapshot directory: {}",
                                                 fsx::errText(made.error()))));
  }
  ignoreResult(fsx::makeDir(joinPath(arena, snapdir, "indices")),
               "a failure shows up as copy failures");
  // Removes what this request wrote, when it ends without a snapshot.
  const auto undo = [&](const std::set<std::string>& files) {
    if (repo->s3) return fsx::deleteTreeOrLink(snapdir);
    std::vector<std::string> entries(files.begin(), files.end());
    entries.emplace_back("indices/");
    removeOwned(repo->loc, t.snap, entries);
  };

  if (!wait) {
    const json::Value m = manifest(
        arena, {.snap = t.snap, .repo = t.repo, .state = "IN_PROGRESS", .start_ms = nowMs()});
    if (auto text = json::stringify(arena, m)) {
      const std::string_view stored =
          repo->s3 ? *text : storedText(arena, m, {.files = nullptr, .pending = &names});
      ignoreResult(fsx::writeWholeAtomic(manifest_path, stored),
                   "the job writes the final manifest");
      // Kept before the job starts, so the job's own outcome always replaces it.
      if (repo->s3) keepManifest(t, {.text = std::string(*text)});
    }
    auto job = std::make_unique<SnapJob>(
        SnapJob{.engine = t.eng,
                .data_dir = std::string(t.data_dir),
                .repo = std::string(t.repo),
                .snap = std::string(t.snap),
                .loc = std::string(repo->loc),
                .allowed_paths = {t.allowed_paths.begin(), t.allowed_paths.end()},
                .names = {},
                .claim = std::move(*claim)});
    for (std::string_view n : names) job->names.emplace_back(n);
    auto started = sync::spawnDetached(sync::kDefaultStackBytes,
                                       [j = std::move(job)]() mutable { runJob(std::move(j)); });
    if (!started) {
      // Nothing was copied: the name is freed again rather than held by a manifest that no
      // job will ever finish.
      undo({});
      dropManifest(t);
      return err(arena, rsp, 500, "snapshot_exception", "failed to start background snapshot");
    }
    return rsp.json(200, R"({"accepted":true})");
  }

  const int64_t start = nowMs();
  const Copied copied = copyIndices(arena, *t.eng, snapdir, names, !repo->s3);
  if (copied.failure) {
    undo(copied.files);
    // An index deleted since the look above is as missing as one never there.
    if (*copied.failure == kGone) return notFound(copied.failed_name);
    return err(arena, rsp, 500, "snapshot_exception", *copied.failure);
  }
  const json::Value m = manifest(arena, {.snap = t.snap,
                                         .repo = t.repo,
                                         .state = "SUCCESS",
                                         .start_ms = start,
                                         .copied = &copied,
                                         .end_ms = nowMs()});
  auto text = json::stringify(arena, m);
  if (!text) {
    undo(copied.files);
    return err(arena, rsp, 500, "snapshot_exception", "oom");
  }
  const std::string_view stored = repo->s3 ? *text : storedText(arena, m, {.files = &copied.files});
  if (!fsx::writeWholeAtomic(manifest_path, stored)) {
    undo(copied.files);
    return err(arena, rsp, 500, "snapshot_exception", "failed to write snapshot manifest");
  }
  json::Value answer = json::obj(arena);
  answer.objectRef().appendUnique("snapshot", m);
  if (repo->s3) {
    const bool ok = uploadSnapshot(arena, *repo->s3, t.snap, snapdir, *text);
    fsx::deleteTreeOrLink(snapdir);
    if (!ok) return err(arena, rsp, 500, "snapshot_exception", kUploadFailed);
  }
  sendJson(arena, rsp, 200, answer);
}

void getSnapshot(std::pmr::memory_resource& arena, const Target& t, http::Responder rsp) {
  auto repo = resolveRepo(arena, t, rsp);
  if (!repo) return;
  const bool all = t.snap == "_all" || t.snap == "*";
  json::Value list = json::arr(arena);
  auto answer = [&] {
    json::Value o = json::obj(arena);
    o.objectRef().appendUnique("snapshots", list);
    sendJson(arena, rsp, 200, o);
  };
  if (repo->s3) {
    const s3::Config& cfg = *repo->s3;
    // A store that cannot answer is a failure, never an empty list or a missing snapshot; only
    // the store's own 404 says that a manifest is not there.
    const auto storeFailed = [&](std::string_view what, const s3::Failure& f) {
      err(arena, rsp, 500, "snapshot_exception",
          json::copyText(arena, fmt::format("{}: {}", what, s3::describe(f))));
    };
    const auto addKept = [&](const KeptManifest& k) {
      if (auto m = json::parse(arena, json::copyText(arena, k.text))) list.arrayRef().push_back(*m);
    };
    if (!all) {
      // A background job the store knows nothing of yet, or one that failed, is answered from
      // memory: also while the store is down.
      if (auto kept = keptManifest(t)) {
        addKept(*kept);
        return answer();
      }
      auto body = s3::getObject(arena, cfg, std::string(t.snap) + "/meta.json");
      if (!body && body.error().status == 404)
        return err(arena, rsp, 404, kSnapMissingType, kMissingSnap);
      if (!body) return storeFailed("failed to read the snapshot manifest from s3", body.error());
      if (auto m = json::parse(arena, *body)) list.arrayRef().push_back(*m);
      return answer();
    }
    const std::string_view base = s3::fullKey(arena, cfg.prefix, "");
    auto keys = s3::listKeys(arena, cfg, "");
    if (!keys) return storeFailed("failed to list s3 objects", keys.error());
    for (std::string_view key : *keys) {
      // Only SNAPNAME/meta.json right below the prefix names a snapshot; the copied index
      // directories hold meta.json files of their own.
      if (!key.starts_with(base)) continue;
      const std::string_view rel = key.substr(base.size());
      const size_t slash = rel.find('/');
      if (slash == std::string_view::npos || rel.substr(slash) != "/meta.json") continue;
      if (!usableSnapshotName(rel.substr(0, slash))) continue;
      auto body = s3::getObject(arena, cfg, rel);
      // A manifest deleted since the listing is simply gone.
      if (!body && body.error().status == 404) continue;
      if (!body) return storeFailed("failed to read a snapshot manifest from s3", body.error());
      if (auto m = json::parse(arena, *body)) list.arrayRef().push_back(*m);
    }
    for (const KeptManifest& k : keptManifests(t.data_dir, t.repo)) addKept(k);
    return answer();
  }
  if (!all) {
    auto m = readManifest(arena, repo->loc, t.snap);
    if (!m) return err(arena, rsp, 404, kSnapMissingType, kMissingSnap);
    list.arrayRef().push_back(publicManifest(arena, *m));
    return answer();
  }
  if (auto entries = fsx::listDir(repo->loc)) {
    for (const std::string& e : *entries) {
      if (auto m = readManifest(arena, repo->loc, e))
        list.arrayRef().push_back(publicManifest(arena, *m));
    }
  }
  answer();
}

void deleteSnapshot(std::pmr::memory_resource& arena, const Target& t, http::Responder rsp) {
  auto repo = resolveRepo(arena, t, rsp);
  if (!repo) return;
  if (!repo->s3) {
    const std::string_view snapdir = joinPath(arena, repo->loc, t.snap);
    // A job still writing the snapshot would leave files behind that no manifest lists.
    auto claim = Claim::take(snapdir);
    if (!claim) return answerBusy(arena, rsp);
    auto m = readManifest(arena, repo->loc, t.snap);
    if (!m) return err(arena, rsp, 404, kSnapMissingType, kMissingSnap);
    removeOwned(repo->loc, t.snap, manifestEntries(snapdir, *m));
    return rsp.json(200, R"({"acknowledged":true})");
  }
  const s3::Config& cfg = *repo->s3;
  const std::string snap_prefix = std::string(t.snap) + "/";
  auto keys = s3::listKeys(arena, cfg, snap_prefix);
  if (!keys) return err(arena, rsp, 500, "snapshot_exception", "failed to list s3 objects");
  const std::string_view base = s3::fullKey(arena, cfg.prefix, "");
  const std::string_view full = s3::fullKey(arena, cfg.prefix, snap_prefix);
  std::vector<std::string_view> mine;
  // A store that lists keys beyond the snapshot must not get them deleted.
  for (std::string_view key : *keys) {
    if (key.starts_with(full)) mine.push_back(key.substr(base.size()));
  }
  // A failed background job is a snapshot of its own (FAILED), whatever it left in the store.
  const auto kept = keptManifest(t);
  const bool failed_job = kept && kept->failed;
  if (mine.empty() && !failed_job) return err(arena, rsp, 404, kSnapMissingType, kMissingSnap);
  for (std::string_view rel : mine) {
    std::pmr::monotonic_buffer_resource tmp;
    ignoreResult(s3::deleteObject(tmp, cfg, rel), "a key left behind is listed again next time");
  }
  if (failed_job) dropManifest(t);
  rsp.json(200, R"({"acknowledged":true})");
}

}  // namespace detail

}  // namespace kvl::server::snapshots
