// The snapshot API's entry and the repository registry: routing by depth and method, the
// answers, registering, reading and removing repositories, and the lookups the snapshot
// operations use.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <new>
#include <set>
#include <system_error>

#include "fsx.h"
#include "index/metastore.h"
#include "server/snapshots.h"
#include "server/snapshots/internal.h"
#include "sync.h"

namespace kvl::server::snapshots {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kS3Reason =
    "s3 repository requires settings.bucket, access_key, secret_key";
constexpr std::string_view kDefaultEndpoint = "s3.amazonaws.com";

// Registry changes load, change and save the whole file; one at a time, so that two
// overlapping registrations cannot lose one of the two.
sync::Mutex g_registry_mu;  // guards the registry file's load-change-save cycles

// Texts that go into a request line, a header or a host name: nothing that could split them.
bool plainText(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ' ' || c == '\t') return false;
  }
  return true;
}

// The store settings as registration checks them: bucket, access_key and secret_key texts;
// endpoint without scheme or port; port an integer 1..65535 when given.
std::optional<s3::Config> s3FromSettings(const json::Value& settings) {
  if (!settings.isObject()) return std::nullopt;
  s3::Config c;
  auto bucket = json::getStr(settings, "bucket");
  auto access = json::getStr(settings, "access_key");
  auto secret = json::getStr(settings, "secret_key");
  if (!bucket || !access || !secret) return std::nullopt;
  c.bucket = *bucket;
  c.access_key = *access;
  c.secret_key = *secret;
  c.use_tls = json::get(settings, "use_tls").and_then(json::asBool).value_or(true);
  c.region = json::getStr(settings, "region").value_or("us-east-1");
  c.endpoint = json::getStr(settings, "endpoint").value_or(kDefaultEndpoint);
  c.prefix = json::getStr(settings, "prefix").value_or("");
  c.port = c.use_tls ? 443 : 80;
  if (auto port = json::get(settings, "port")) {
    auto n = json::asI64(*port);
    if (!n || *n < 1 || *n > 65535) return std::nullopt;
    c.port = static_cast<uint16_t>(*n);
  }
  if (c.bucket.empty() || c.endpoint.empty() || c.access_key.empty()) return std::nullopt;
  if (!plainText(c.bucket) || !plainText(c.endpoint) || !plainText(c.access_key) ||
      !plainText(c.region))
    return std::nullopt;
  if (c.endpoint.find_first_of(":/") != std::string_view::npos) return std::nullopt;
  return c;
}

// A copy of the registry for an answer: S3 secret keys are left out.
json::Value withoutSecrets(const json::Value& registry) {
  if (auto* o = registry.asObject()) {
    for (auto& m : *o) {
      if (auto settings = json::get(m.value, "settings")) {
        if (auto* s = settings->asObject()) s->erase("secret_key");
      }
    }
  }
  return registry;
}

constexpr std::string_view kNoAccess = "cannot create/access repository location";
constexpr std::string_view kOverData = "repository location must lie outside the data directory";
constexpr std::string_view kSystemDir =
    "repository location must not be the root directory or a system directory";
constexpr std::string_view kPrivateDir =
    "repository location lies in a home or system state directory (/root, /home, /var/lib, "
    "/opt, /srv); name the place for snapshots in snapshot.allowed-paths";
constexpr std::string_view kNotAllowed =
    "repository location must lie under one of the paths of snapshot.allowed-paths";
constexpr std::string_view kRelative = "repository location must be an absolute path";
constexpr std::string_view kOtherData =
    "repository location lies in a server's data directory (one that holds korvanel.lock or "
    "cluster_meta.json)";

// Whether `dir` holds the files that mark a server's data directory.
bool isDataDir(std::string_view dir) {
  for (const std::string_view marker :
       {index::metastore::kDataDirLockFile, index::metastore::kClusterMetaFile}) {
    if (fsx::entryKind(fmt::format("{}/{}", dir == "/" ? "" : dir, marker))) return true;
  }
  return false;
}

// Whether the resolved path `placed` is some server's data directory, or lies in the part of
// one that its server writes (its indexes, operation log, logs and snapshot staging): snapshots
// written or deleted there would mix with live files. Elsewhere below a data directory (a
// directory made there by hand) is the operator's own place, like anywhere else.
bool inDataDir(std::string_view placed) {
  if (isDataDir(placed)) return true;
  for (size_t slash = placed.rfind('/'); slash != std::string_view::npos;
       slash = slash == 0 ? std::string_view::npos : placed.rfind('/', slash - 1)) {
    const std::string_view below = placed.substr(slash + 1);
    const std::string_view first = below.substr(0, below.find('/'));
    const bool served = first == index::metastore::kIndicesDir || first == "cluster" ||
                        first == "logs" || first == "snapshot_staging";
    if (served && isDataDir(slash == 0 ? "/" : placed.substr(0, slash))) return true;
  }
  return false;
}

// Why snapshots may not go to the resolved path `placed`, if they may not.
std::optional<std::string_view> placeRefusal(std::string_view placed, std::string_view data_dir,
                                             std::span<const std::string> allowed) {
  if (overlapsDataDir(placed, data_dir)) return kOverData;
  if (systemLocation(placed)) return kSystemDir;
  if (inDataDir(placed)) return kOtherData;
  if (allowed.empty()) {
    // Without a list, existing setups keep working wherever they are, except in the places
    // where the accounts and services of the machine keep their own files.
    if (privateLocation(placed)) return kPrivateDir;
    return std::nullopt;
  }
  const bool inside = std::ranges::any_of(allowed, [&](const std::string& a) {
    return fsx::pathWithin(placed, a, fsx::Links::resolved);
  });
  return inside ? std::nullopt : std::optional(kNotAllowed);
}

// Where a location lies before it is created: its resolved path when it exists, else its
// resolved parent with its last part. None when neither can be placed.
std::optional<std::string> placeBeforeCreating(std::string_view location) {
  if (auto whole = fsx::realPath(location)) return *whole;
  while (location.size() > 1 && location.back() == '/') location.remove_suffix(1);
  const size_t slash = location.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view(".")
                                  : slash == 0                    ? std::string_view("/")
                                                                  : location.substr(0, slash);
  const std::string_view last =
      slash == std::string_view::npos ? location : location.substr(slash + 1);
  auto base = fsx::realPath(parent);
  if (!base || !fsx::plainRelative(last)) return std::nullopt;
  return (*base == "/" ? std::string() : *base) + "/" + std::string(last);
}

// Registration: a location is judged where it would lie before anything is created there, then
// created (one level), then judged again where it really lies (a link made meanwhile); a
// directory created here for a location then refused is removed again. The refusal, if any.
std::optional<std::string_view> registerableLocation(std::string_view location,
                                                     std::string_view data_dir,
                                                     std::span<const std::string> allowed) {
  if (location.empty() || location.size() >= fsx::kMaxPath) return kNoAccess;
  // Relative to the server's working directory a location would move with it; without a list
  // of places to hold it to, only a full path is taken.
  if (allowed.empty() && !location.starts_with('/')) return kRelative;
  const auto placed = placeBeforeCreating(location);
  if (!placed) return kNoAccess;
  if (auto refused = placeRefusal(*placed, data_dir, allowed)) return refused;
  const auto made = fsx::makeDir(location);
  if (!made) return kNoAccess;
  auto usable = usableLocation(location, data_dir, allowed);
  if (usable) return std::nullopt;
  if (*made == fsx::MadeDir::created) {
    const size_t cut = placed->rfind('/');
    const std::string parent = cut == 0 ? std::string("/") : placed->substr(0, cut);
    ignoreResult(fsx::removeUnder(parent, std::string_view(*placed).substr(cut + 1),
                                  fsx::Removal::empty_dir),
                 "an empty directory left behind holds nothing");
  }
  return usable.error();
}

bool methodIs(std::string_view m, std::string_view want) {
  return m == want;
}

// The answer to a registry file that could not be written; a full disk says so.
void notPersisted(std::pmr::memory_resource& arena, http::Responder rsp, const fsx::Status& why) {
  err(arena, rsp, 500, "repository_exception",
      why.error() == fsx::Err::NoSpace
          ? "failed to persist repository registry: no space left on device"
          : "failed to persist repository registry");
}

void registerRepo(std::pmr::memory_resource& arena, const detail::Target& t,
                  const std::optional<json::Value>& body, http::Responder rsp) {
  const std::string_view data_dir = t.data_dir;
  const std::string_view repo = t.repo;
  if (!body) return err(arena, rsp, 400, "illegal_argument_exception", "missing repository body");
  const std::string_view type = json::getStr(*body, "type").value_or("fs");
  json::Value settings = json::get(*body, "settings").value_or(json::obj(arena));
  if (!body->isObject()) settings = json::obj(arena);
  json::Value record = json::obj(arena);
  if (type == "fs") {
    auto location = json::getStr(settings, "location");
    if (!location)
      return err(arena, rsp, 400, "repository_exception",
                 "fs repository requires settings.location");
    if (auto refused = registerableLocation(*location, data_dir, t.allowed_paths))
      return err(arena, rsp, 400, "repository_exception", *refused);
    json::Value s = json::obj(arena);
    s.objectRef().appendUnique("location", json::str(*location));
    record.objectRef().appendUnique("type", json::str("fs"));
    record.objectRef().appendUnique("settings", s);
  } else if (type == "s3") {
    if (!s3FromSettings(settings)) return err(arena, rsp, 400, "repository_exception", kS3Reason);
    record.objectRef().appendUnique("type", json::str("s3"));
    record.objectRef().appendUnique("settings", settings);
  } else {
    return err(arena, rsp, 400, "repository_exception",
               "only 'fs' and 's3' repositories are supported");
  }
  std::lock_guard lock(g_registry_mu);
  json::Value reg = loadRepos(arena, data_dir);
  if (!reg.isObject()) reg = json::obj(arena);
  reg.objectRef().set(repo, record);
  if (auto saved = saveRepos(arena, data_dir, reg); !saved) return notPersisted(arena, rsp, saved);
  // Kept manifests belong to the store the repository named before.
  detail::dropRepoManifests(data_dir, repo);
  rsp.json(200, R"({"acknowledged":true})");
}

void deleteRepo(std::pmr::memory_resource& arena, std::string_view data_dir, std::string_view repo,
                http::Responder rsp) {
  std::lock_guard lock(g_registry_mu);
  json::Value reg = loadRepos(arena, data_dir);
  if (!reg.isObject() || reg.objectRef().find(repo) == nullptr)
    return err(arena, rsp, 404, detail::kRepoMissingType, detail::kMissingRepo);
  reg.objectRef().erase(repo);
  if (auto saved = saveRepos(arena, data_dir, reg); !saved) return notPersisted(arena, rsp, saved);
  detail::dropRepoManifests(data_dir, repo);
  rsp.json(200, R"({"acknowledged":true})");
}

void getRepos(std::pmr::memory_resource& arena, std::string_view data_dir, std::string_view repo,
              http::Responder rsp) {
  const json::Value reg = withoutSecrets(loadRepos(arena, data_dir));
  if (repo == "_all" || repo == "*") return sendJson(arena, rsp, 200, reg);
  auto record = json::get(reg, repo);
  if (!record) return err(arena, rsp, 404, detail::kRepoMissingType, detail::kMissingRepo);
  json::Value one = json::obj(arena);
  one.objectRef().appendUnique(repo, *record);
  sendJson(arena, rsp, 200, one);
}

void route(engine::local::Engine& eng, std::string_view data_dir, std::pmr::memory_resource& arena,
           const Call& call, http::Responder rsp) {
  const std::string_view m = call.method;
  const size_t n = call.segments.size();
  if (n < 1 || n > 4)
    return err(arena, rsp, 400, "illegal_argument_exception", "malformed _snapshot path");
  std::optional<json::Value> body;
  if (!call.body.empty()) body = json::parse(arena, call.body);

  if (n == 1) {
    if (methodIs(m, "GET"))
      return sendJson(arena, rsp, 200, withoutSecrets(loadRepos(arena, data_dir)));
    return err(arena, rsp, 405, "method_not_allowed", "unsupported method for /_snapshot");
  }
  const std::string_view repo = call.segments[1];
  if (n == 2) {
    if (methodIs(m, "PUT")) {
      return registerRepo(arena,
                          {.data_dir = data_dir, .repo = repo, .allowed_paths = call.allowed_paths},
                          body, rsp);
    }
    if (methodIs(m, "GET")) return getRepos(arena, data_dir, repo, rsp);
    if (methodIs(m, "DELETE")) return deleteRepo(arena, data_dir, repo, rsp);
    return err(arena, rsp, 405, "method_not_allowed", "unsupported method for /_snapshot/<repo>");
  }
  const std::string_view snap = call.segments[2];
  // The name becomes a directory and a key component before anything else looks at it.
  if (!usableSnapshotName(snap)) {
    return err(arena, rsp, 400, "illegal_argument_exception",
               "snapshot name must not be empty, \".\" or \"..\", nor hold \"/\" or a NUL byte");
  }
  const detail::Target t{.eng = &eng,
                         .data_dir = data_dir,
                         .repo = repo,
                         .snap = snap,
                         .allowed_paths = call.allowed_paths};
  if (n == 3) {
    if (methodIs(m, "PUT")) {
      if (snap == "_all" || snap == "*") {
        return err(arena, rsp, 400, "illegal_argument_exception",
                   "snapshot name must not be \"_all\" or \"*\"");
      }
      return detail::createSnapshot(arena, t, body, call.wait_for_completion, rsp);
    }
    if (methodIs(m, "GET")) return detail::getSnapshot(arena, t, rsp);
    if (methodIs(m, "DELETE")) return detail::deleteSnapshot(arena, t, rsp);
    return err(arena, rsp, 405, "method_not_allowed", "unsupported method for a snapshot");
  }
  if (!methodIs(m, "POST") || call.segments[3] != "_restore")
    return err(arena, rsp, 405, "method_not_allowed", "unsupported snapshot sub-resource");
  detail::restoreSnapshot(arena, t, body, rsp);
}

// The in-use set of Claim.
std::mutex g_claims_mu;  // guards g_claims
std::set<std::string, std::less<>> g_claims;

// Two spellings of one directory claim the same entry.
std::string claimKey(std::string_view dir) {
  std::error_code ec;
  stdfs::path p = stdfs::weakly_canonical(stdfs::absolute(stdfs::path(dir), ec), ec);
  if (ec) return std::string(dir);
  return p.lexically_normal().string();
}

}  // namespace

// ---- entry and answers
// ---------------------------------------------------------------------------

void handle(engine::local::Engine& eng, std::string_view data_dir, std::pmr::memory_resource& arena,
            const Call& call, http::Responder rsp) {
  // A responder that remembers whether an answer went out, so running out of memory after
  // the answer is not answered a second time.
  struct Tracker {
    http::Responder inner;
    bool sent = false;
    static void json(void* c, uint16_t st, std::string_view body) {
      auto* t = static_cast<Tracker*>(c);
      if (t->sent) return;
      t->sent = true;
      t->inner.json(st, body);
    }
    static void raw(void* c, uint16_t st, std::string_view ct, std::string_view body) {
      auto* t = static_cast<Tracker*>(c);
      if (t->sent) return;
      t->sent = true;
      t->inner.raw(st, ct, body);
    }
  };
  static const http::Responder::VTable vt{&Tracker::json, &Tracker::raw};
  Tracker tr{.inner = rsp};
  route(eng, data_dir, arena, call, {&tr, &vt});
}

void err(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
         std::string_view type, std::string_view reason) {
  json::Value e = json::obj(arena);
  e.objectRef().appendUnique("type", json::str(type));
  e.objectRef().appendUnique("reason", json::str(reason));
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("error", e);
  o.objectRef().appendUnique("status", json::int_(status));
  sendJson(arena, rsp, status, o);
}

void sendJson(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
              const json::Value& v) {
  auto text = json::stringify(arena, v);
  if (!text) return rsp.json(500, http::kOutOfMemoryBody);
  rsp.json(status, *text);
}

// ---- registry ----------------------------------------------------------------------------------

std::string reposPath(std::string_view data_dir) {
  return std::string(data_dir) + "/snapshot_repos.json";
}

json::Value loadRepos(std::pmr::memory_resource& arena, std::string_view data_dir) {
  auto v = detail::readJsonFile(arena, reposPath(data_dir));
  if (!v) return json::obj(arena);
  return json::get(*v, "repos").value_or(json::obj(arena));
}

fsx::Status saveRepos(std::pmr::memory_resource& arena, std::string_view data_dir,
                      const json::Value& registry) {
  json::Value o = json::obj(arena);
  o.objectRef().appendUnique("repos", registry);
  auto text = json::stringify(arena, o);
  if (!text) return std::unexpected(fsx::Err::Io);
  auto written = fsx::writeWholeAtomic(reposPath(data_dir), *text);
  if (!written) {
    fmt::print(stderr, "error: snapshot repository registry not written: {}\n",
               fsx::errText(written.error()));
  }
  return written;
}

std::optional<std::string_view> repoLocation(std::pmr::memory_resource& arena,
                                             std::string_view data_dir, std::string_view repo) {
  auto record = json::get(loadRepos(arena, data_dir), repo);
  if (!record) return std::nullopt;
  auto settings = json::get(*record, "settings");
  if (!settings) return std::nullopt;
  return json::getStr(*settings, "location");
}

std::optional<s3::Config> s3ConfigFor(std::pmr::memory_resource& arena, std::string_view data_dir,
                                      std::string_view repo) {
  auto record = json::get(loadRepos(arena, data_dir), repo);
  if (!record || json::getStr(*record, "type") != "s3") return std::nullopt;
  auto settings = json::get(*record, "settings");
  if (!settings) return std::nullopt;
  return s3FromSettings(*settings);
}

bool overlapsDataDir(std::string_view location, std::string_view data_dir) {
  return fsx::pathsOverlap(location, data_dir, fsx::Links::resolved);
}

bool systemLocation(std::string_view resolved) {
  if (!resolved.starts_with('/')) return true;
  const std::string_view rest = resolved.substr(1);
  const std::string_view top = rest.substr(0, rest.find('/'));
  if (top.empty()) return true;  // the root itself
  for (std::string_view sys : {"proc", "sys", "dev", "etc", "boot", "usr", "bin", "sbin", "run"}) {
    if (top == sys) return true;
  }
  return top.starts_with("lib");
}

bool privateLocation(std::string_view resolved) {
  if (!resolved.starts_with('/')) return false;
  const std::string_view rest = resolved.substr(1);
  const size_t cut = rest.find('/');
  const std::string_view top = rest.substr(0, cut);
  for (std::string_view dir : {"root", "home", "opt", "srv"}) {
    if (top == dir) return true;
  }
  if (top != "var" || cut == std::string_view::npos) return false;
  const std::string_view below = rest.substr(cut + 1);
  return below.substr(0, below.find('/')) == "lib";
}

std::expected<std::string, std::string_view> usableLocation(std::string_view location,
                                                            std::string_view data_dir,
                                                            std::span<const std::string> allowed) {
  auto resolved = fsx::realPath(location);
  if (!resolved) return std::unexpected(kNoAccess);
  if (auto refused = placeRefusal(*resolved, data_dir, allowed)) return std::unexpected(*refused);
  if (!fsx::canWriteIn(*resolved)) return std::unexpected(kNoAccess);
  return *resolved;
}

// ---- names
// ---------------------------------------------------------------------------------------

bool usableSnapshotName(std::string_view snap) {
  return !snap.empty() && snap != "." && snap != ".." &&
         snap.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

namespace detail {

std::optional<Repo> findRepo(std::pmr::memory_resource& arena, const Target& t) {
  if (auto cfg = s3ConfigFor(arena, t.data_dir, t.repo)) {
    return Repo{.s3 = *cfg, .loc = json::copyText(arena, stagingRoot(t.data_dir))};
  }
  auto loc = repoLocation(arena, t.data_dir, t.repo);
  if (!loc) return std::nullopt;
  auto usable = usableLocation(*loc, t.data_dir, t.allowed_paths);
  if (!usable) return std::nullopt;
  return Repo{.loc = json::copyText(arena, *usable)};
}

std::optional<Repo> resolveRepo(std::pmr::memory_resource& arena, const Target& t,
                                http::Responder rsp) {
  if (auto cfg = s3ConfigFor(arena, t.data_dir, t.repo)) {
    return Repo{.s3 = *cfg, .loc = json::copyText(arena, stagingRoot(t.data_dir))};
  }
  auto loc = repoLocation(arena, t.data_dir, t.repo);
  if (!loc) {
    err(arena, rsp, 404, kRepoMissingType, kMissingRepo);
    return std::nullopt;
  }
  // Checked on every use: the registry file may have been edited, and the place may have
  // changed (a link swapped) since registration. Snapshots then work on the resolved path.
  auto usable = usableLocation(*loc, t.data_dir, t.allowed_paths);
  if (!usable) {
    err(arena, rsp, 400, "repository_exception", usable.error());
    return std::nullopt;
  }
  return Repo{.loc = json::copyText(arena, *usable)};
}

std::string stagingRoot(std::string_view data_dir) {
  return std::string(data_dir) + "/snapshot_staging";
}

std::string_view joinPath(std::pmr::memory_resource& arena, std::string_view a,
                          std::string_view b) {
  std::pmr::string s(a, &arena);
  s.push_back('/');
  s.append(b);
  return json::copyText(arena, s);
}

std::optional<json::Value> readJsonFile(std::pmr::memory_resource& arena, std::string_view path) {
  auto text = fsx::readWholeAlloc(&arena, path);
  if (!text) return std::nullopt;
  // The tree refers to the text, which must live as long as the arena does.
  return json::parse(arena, json::copyText(arena, *text));
}

std::optional<json::Value> readManifest(std::pmr::memory_resource& arena, std::string_view loc,
                                        std::string_view snap) {
  const std::string dir = std::string(loc) + "/" + std::string(snap);
  // A link at the name is no snapshot of this repository, whatever it points at.
  if (fsx::isLink(dir)) return std::nullopt;
  return readJsonFile(arena, dir + "/meta.json");
}

void answerBusy(std::pmr::memory_resource& arena, http::Responder rsp) {
  err(arena, rsp, 400, "concurrent_snapshot_execution_exception",
      "another operation on this snapshot name is running; retry when it has ended");
}

std::optional<Claim> Claim::take(std::string_view dir) {
  std::string key = claimKey(dir);
  std::lock_guard lock(g_claims_mu);
  if (!g_claims.insert(key).second) return std::nullopt;
  return Claim(std::move(key));
}

void Claim::release() noexcept {
  if (key_.empty()) return;
  std::lock_guard lock(g_claims_mu);
  g_claims.erase(key_);
  key_.clear();
}

}  // namespace detail

}  // namespace kvl::server::snapshots
