/*
 * Covers the snapshot helpers: mapping listed object keys to relative paths, renaming restored
 * indices and checking snapshot names, judging repository locations (system, private, allowed,
 * overlapping the data directory), removing only what a manifest owns, and round-tripping the
 * repository registry file. The filesystem tests build a scratch tree under the temp directory,
 * named with the process id, and remove it before and after use. Symlinks inside those trees show
 * that locations are judged after resolution, not by their spelling.
 */
#include "server/snapshots.h"

#include "server/snapshots/internal.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory_resource>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvl::server::snapshots {
namespace {

// Listed keys become paths below the staging directory: only plain relative paths under the
// snapshot pass.
TEST(SnapshotKeys, OnlyPlainPathsBelowTheSnapshotPass) {
  struct Case {
    std::string_view key;
    std::optional<std::string_view> want;
  };
  using namespace std::string_view_literals;
  // With prefix "p/s1/", a key passes only if it starts with the prefix and the rest is non-empty,
  // has no empty, "." or ".." segment, has no trailing slash and holds no NUL byte. "a..b" and
  // "c." pass because only whole segments are checked. "p/s1//etc/passwd" leaves "/etc/passwd",
  // whose empty first segment is refused.
  const Case cases[] = {
      {"p/s1/meta.json", "meta.json"},
      {"p/s1/indices/logs/zvec/000001.sst", "indices/logs/zvec/000001.sst"},
      {"p/s1/a..b/c.", "a..b/c."},
      {"p/s1/", std::nullopt},
      {"p/s1", std::nullopt},
      {"p/s2/meta.json", std::nullopt},
      {"q/s1/meta.json", std::nullopt},
      {"p/s1//etc/passwd", std::nullopt},
      {"p/s1/../../x", std::nullopt},
      {"p/s1/indices/../meta.json", std::nullopt},
      {"p/s1/./meta.json", std::nullopt},
      {"p/s1/indices//x", std::nullopt},
      {"p/s1/indices/x/", std::nullopt},
      {"p/s1/..", std::nullopt},
      {"p/s1/a\0b"sv, std::nullopt},
  };
  // The prefix is given with its trailing slash, which is why "p/s1" alone does not match it.
  for (const auto& c : cases) EXPECT_EQ(relativeKey("p/s1/", c.key), c.want) << c.key;
}

TEST(SnapshotNames, RenamingAndUsableNames) {
  std::pmr::monotonic_buffer_resource arena;
  struct Case {
    std::optional<std::string_view> pattern, replacement;
    std::string_view want;
  };
  // Exactly one substitution is made: the first "$1" if there is one, otherwise the first "$0",
  // and either one stands for the whole name here. The inserted name is not scanned again. So
  // "a$1$1" gives "alogs$1", and "$0-$1" keeps its "$0". A missing pattern or a missing
  // replacement leaves the name as it is.
  const Case cases[] = {
      {".*", "restored_$1", "restored_logs"},
      {".*", "copy-$0", "copy-logs"},
      {".*", "$0-$1", "$0-logs"},  // "$1" first, once
      {".*", "a$1$1", "alogs$1"},
      {".*", "fixed", "fixed"},
      {std::nullopt, "r-$1", "logs"},
      {".*", std::nullopt, "logs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renamedName(arena, "logs", c.pattern, c.replacement), c.want)
        << c.replacement.value_or("-");
  }
  using namespace std::string_view_literals;
  // Refused names: empty, ".", "..", anything with "/", and anything with a NUL byte. Names made
  // only of three dots, and "%2e%2e", pass, since only those two exact dot names are refused and
  // percent escapes are not decoded.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "../x"sv, "x\0y"sv, "\0"sv})
    EXPECT_FALSE(usableSnapshotName(bad)) << bad;
  for (std::string_view ok : {"...", "a.b", "_all", "a&b", "a b", "%2e%2e"})
    EXPECT_TRUE(usableSnapshotName(ok)) << ok;
}

TEST(SnapshotRepos, SystemDirectoriesAreNoLocations) {
  struct Case {
    std::string_view resolved;
    bool system;
  };
  // Only the leading component is compared, and as a whole component. "/proc/1234" is a system
  // location but "/procs" is not, and "/home/u/etc" is fine because "etc" is not first. "/" itself
  // and every relative path count as system.
  const Case cases[] = {
      {"/", true},
      {"/proc", true},
      {"/proc/1234", true},
      {"/sys/fs", true},
      {"/dev/shm", true},
      {"/etc", true},
      {"/etc/x/y", true},
      {"/boot", true},
      {"/usr/local/x", true},
      {"/bin", true},
      {"/sbin", true},
      {"/lib", true},
      {"/lib64/x", true},
      {"/libx32", true},
      {"/run/user/0", true},
      {"relative", true},
      {"/srv/backup", false},
      {"/tmp/x", false},
      {"/var/backups", false},
      {"/home/u/etc", false},
      {"/procs", false},
      {"/etcetera", false},
      {"/usrx", false},
      {"/running", false},
      {"/data/lib", false},
      {"/opt/run", false},
  };
  for (const auto& c : cases) EXPECT_EQ(systemLocation(c.resolved), c.system) << c.resolved;
}

TEST(SnapshotRepos, HomeAndStateDirectoriesArePrivate) {
  struct Case {
    std::string_view resolved;
    bool private_;
  };
  // "/var" itself and "/var/backups" are not private, but "/var/lib" and everything below it is.
  // Unlike systemLocation, a relative path is not private.
  const Case cases[] = {
      {"/root", true},          {"/root/backups", true}, {"/home", true},
      {"/home/u/snaps", true},  {"/var/lib", true},      {"/var/lib/korvanel", true},
      {"/opt", true},           {"/opt/x", true},        {"/srv/backup", true},
      {"/var", false},          {"/var/libx", false},    {"/var/backups", false},
      {"/var/tmp/x", false},    {"/tmp/x", false},       {"/homes", false},
      {"/rooted", false},       {"/data/home", false},   {"/mnt/lib", false},
      {"relative/home", false},
  };
  for (const auto& c : cases) EXPECT_EQ(privateLocation(c.resolved), c.private_) << c.resolved;
}

TEST(SnapshotRepos, AllowedPathsBoundWhereLocationsMayLie) {
  namespace fs = std::filesystem;
  // A scratch tree under the temp directory, named with the process id and cleared first, so a
  // tree left behind by an earlier run cannot change the results.
  const fs::path root = fs::temp_directory_path() / ("kvl-allowed-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data");
  fs::create_directories(root / "ok" / "repo");
  fs::create_directories(root / "outside");
  // The allowed entry is a symlink to "ok", so the list entries are resolved as well as the
  // locations. Reaching "ok/repo" through either spelling gives the same resolved path.
  fs::create_directory_symlink(root / "ok", root / "ok-link");
  // A link inside the allowed tree that points outside it. It is refused, so the check is made on
  // the resolved target.
  fs::create_directory_symlink(root / "outside", root / "ok" / "escape");
  const std::string data = (root / "data").string();
  const std::vector<std::string> allowed = {(root / "ok-link").string()};
  const std::string real_repo = fs::canonical(root / "ok" / "repo").string();
  struct Case {
    std::string loc;
    std::optional<std::string> resolved;  // none: refused
  };
  // "okx" is refused although its text starts with "ok", so containment is judged by whole path
  // components. "ok/../outside" resolves outside the allowed tree and is refused too.
  const Case cases[] = {
      {(root / "ok" / "repo").string(), real_repo},
      {(root / "ok-link" / "repo").string(), real_repo},
      {(root / "ok").string(), fs::canonical(root / "ok").string()},
      {(root / "outside").string(), std::nullopt},
      {(root / "ok" / "escape").string(), std::nullopt},
      {(root / "ok" / ".." / "outside").string(), std::nullopt},
      {(root / "okx").string(), std::nullopt},
      {"/etc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = usableLocation(c.loc, data, allowed);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.resolved) << c.loc;
  }
  // Without a list the same places outside are usable as before.
  EXPECT_TRUE(usableLocation((root / "outside").string(), data).has_value());
  fs::remove_all(root);
}

TEST(SnapshotRepos, UsableLocationsAreResolvedWritableDirectories) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("kvl-loc-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data");
  fs::create_directories(root / "repo" / "a");
  // A plain file, for the case where a location resolves to something that is not a directory.
  std::ofstream(root / "file") << "x";
  // Resolves to "/etc", a system location, so it is refused even though the link itself sits in
  // the scratch tree.
  fs::create_directory_symlink("/etc", root / "etc-link");
  fs::create_directory_symlink(root / "repo", root / "repo-link");
  const std::string data = (root / "data").string();
  const std::string real_repo = fs::canonical(root / "repo").string();
  struct Case {
    std::string loc;
    std::optional<std::string> resolved;  // none: refused
  };
  // A trailing slash, "." or "a/.." all resolve to the canonical repo path. "repo/../data" is
  // refused as the data directory. A missing path is refused, and so are "/proc/self", "/dev/null"
  // and "/".
  const Case cases[] = {
      {(root / "repo").string(), real_repo},
      {(root / "repo-link").string(), real_repo},
      {(root / "repo" / "a" / "..").string(), real_repo},
      {(root / "repo" / ".").string() + "/", real_repo},
      {(root / "etc-link").string(), std::nullopt},
      {(root / "repo" / ".." / "data").string(), std::nullopt},
      {(root / "file").string(), std::nullopt},
      {(root / "missing").string(), std::nullopt},
      {"/proc/self", std::nullopt},
      {"/dev/null", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = usableLocation(c.loc, data);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.resolved) << c.loc;
  }
  fs::remove_all(root);
}

// A snapshot directory holding the server's copy and things that are not the server's: the
// removal takes exactly the listed entries, the manifest and the directories left empty.
TEST(SnapshotFiles, RemovalTakesOnlyWhatTheManifestOwns) {
  namespace fs = std::filesystem;
  using detail::manifestEntries;
  using detail::removeOwned;
  const fs::path loc = fs::temp_directory_path() / ("kvl-own-" + std::to_string(::getpid()));
  // A sibling of the location, not inside it. Its secret file must survive every removal.
  const fs::path outside = loc.string() + "-outside";
  auto put = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  // Lists everything below dir relative to it, sorted so that the comparison does not depend on
  // iteration order. Real directories get a trailing "/", but a symlink to a directory does not. A
  // missing directory gives an empty list, the same as an empty one.
  auto left = [&](const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.push_back(fs::relative(e.path(), dir).string() +
                    (e.is_directory() && !e.is_symlink() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::pmr::monotonic_buffer_resource arena;
  struct Case {
    std::string_view manifest;
    std::vector<std::string> foreign;    // planted below the snapshot
    std::vector<std::string> want_left;  // what stays of the snapshot directory
  };
  // When the list is missing, the names in "indices" are used: "i" removes the whole indices/i
  // copy, while "..", "../x" and "I" (which differs in case) match nothing. In the last case,
  // "pending" names count as owned too, so indices/i goes although the file list names only
  // "indices/".
  const Case cases[] = {
      // The list names everything the server wrote; nothing else is there.
      {R"({"files":["indices/","indices/i/","indices/i/meta.json","indices/i/z/","indices/i/z/a"]})",
       {},
       {}},
      // Foreign files at every depth keep their directories.
      {R"({"files":["indices/","indices/i/","indices/i/meta.json","indices/i/z/","indices/i/z/a"]})",
       {"notes", "indices/i/z/planted"},
       {"indices/", "indices/i/", "indices/i/z/", "indices/i/z/planted", "notes"}},
      // Entries leaving the snapshot are not even looked at.
      {R"({"files":["../victim","/abs","indices/../../victim","indices/i/meta.json"]})",
       {"indices/i/z/a"},
       {"indices/", "indices/i/", "indices/i/z/", "indices/i/z/a"}},
      // Without a list: the copies of the index names in "indices", file by file.
      {R"({"indices":["i","..","../x","I"]})",
       {"indices/other/f", "top"},
       {"indices/", "indices/other/", "indices/other/f", "top"}},
      // While a job ran: its pending names.
      {R"({"files":["indices/"],"pending":["i"]})", {}, {}},
  };
  for (const auto& c : cases) {
    // Each case starts again from the same layout: the outside secret, a victim file in the
    // location beside the snapshot (which the escaping entries point at), the server's two index
    // files, the manifest and the case's foreign files.
    fs::remove_all(loc);
    fs::remove_all(outside);
    put(outside / "secret");
    put(loc / "victim");
    const fs::path snap = loc / "s";
    put(snap / "indices" / "i" / "meta.json");
    put(snap / "indices" / "i" / "z" / "a");
    std::ofstream(snap / "meta.json") << c.manifest;
    for (const auto& f : c.foreign) put(snap / f);
    auto m = json::parse(arena, c.manifest);
    ASSERT_TRUE(m.has_value());
    // manifestEntries takes the snapshot directory and the parsed manifest. removeOwned takes the
    // location and the snapshot name, and removes only those entries.
    const auto entries = manifestEntries(snap.string(), *m);
    removeOwned(loc.string(), "s", entries);
    EXPECT_EQ(left(snap), c.want_left) << c.manifest;
    EXPECT_TRUE(fs::exists(loc / "victim")) << c.manifest;
    EXPECT_TRUE(fs::exists(outside / "secret")) << c.manifest;
  }
  // A link inside the snapshot is never followed, whatever the list says.
  fs::remove_all(loc);
  put(outside / "secret");
  fs::create_directories(loc / "s" / "indices");
  // "indices/i" is made a link to the outside directory, so the listed "indices/i/secret" would
  // reach the secret file if the link were followed.
  fs::create_directory_symlink(outside, loc / "s" / "indices" / "i");
  std::ofstream(loc / "s" / "meta.json") << "{}";
  auto m = json::parse(arena, R"({"files":["indices/i/secret","indices/i/"],"indices":["i"]})");
  ASSERT_TRUE(m.has_value());
  removeOwned(loc.string(), "s", manifestEntries((loc / "s").string(), *m));
  EXPECT_TRUE(fs::exists(outside / "secret"));
  // The link itself stays as well, not only its target's contents.
  EXPECT_TRUE(fs::is_symlink(loc / "s" / "indices" / "i"));
  fs::remove_all(loc);
  fs::remove_all(outside);
}

TEST(SnapshotRepos, LocationsOverTheDataDirectoryOverlap) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("kvl-snap-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data" / "indices");
  fs::create_directories(root / "repos");
  fs::create_directory_symlink(root / "data", root / "repos" / "link");
  const std::string data = (root / "data").string();
  struct Case {
    fs::path loc;
    bool overlaps;
  };
  // A location overlaps when it is the data directory, lies inside it (even at a path that does
  // not exist yet), or contains it, as the scratch root and "/" do. A link to it, or a ".." path
  // to it, also overlaps. "data-other" does not, so the comparison is by whole components.
  const Case cases[] = {
      {root / "data", true},
      {root / "data" / "indices", true},
      {root / "data" / "not-yet", true},
      {root, true},
      {"/", true},
      {root / "repos" / "link", true},
      {root / "repos" / "link" / "x", true},
      {root / "repos" / ".." / "data", true},
      {root / "repos", false},
      {root / "repos" / "one", false},
      {root / "data-other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(overlapsDataDir(c.loc.string(), data), c.overlaps) << c.loc;
  fs::remove_all(root);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file in binary mode, so the byte-for-byte check below sees every byte as
  // written.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The registry file as written: read back with its settings and their defaults, and written
// again byte for byte.
TEST(SnapshotRepos, ReadsAndWritesTheRegistryFile) {
  namespace fs = std::filesystem;
  // The golden registry file is kept next to this source file and copied in after the empty
  // checks.
  const fs::path golden = fs::path(__FILE__).parent_path() / "golden" / "snapshot_repos.json";
  const fs::path dir = fs::temp_directory_path() / ("kvl-reg-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::pmr::monotonic_buffer_resource arena;
  // With no registry file present, loadRepos gives an empty object rather than a failure.
  EXPECT_TRUE(loadRepos(arena, dir.string()).isObject());  // no file: empty
  EXPECT_EQ(loadRepos(arena, dir.string()).objectRef().size(), 0u);
  fs::copy_file(golden, reposPath(dir.string()));

  const json::Value reg = loadRepos(arena, dir.string());
  std::vector<std::string_view> names;
  for (const auto& m : reg.objectRef()) names.push_back(m.key);
  // Repositories come back in the order the file lists them.
  EXPECT_EQ(names, (std::vector<std::string_view>{"local", "aws", "minio", "plain", "badport"}));
  EXPECT_EQ(repoLocation(arena, dir.string(), "local"),
            std::optional<std::string_view>("/srv/backups"));
  // An S3 repository has no filesystem location, and a filesystem one has no S3 config. The
  // badport repository yields no config at all.
  EXPECT_EQ(repoLocation(arena, dir.string(), "aws"), std::nullopt);
  EXPECT_EQ(s3ConfigFor(arena, dir.string(), "local"), std::nullopt);
  EXPECT_EQ(s3ConfigFor(arena, dir.string(), "badport"), std::nullopt);

  struct Want {
    std::string_view repo, bucket, region, endpoint, prefix;
    uint16_t port;
    bool tls;
  };
  // Expected S3 settings, including the values the reader supplies where the file leaves them out.
  const Want wants[] = {
      {"aws", "bk", "us-east-1", "s3.amazonaws.com", "", 443, true},
      {"minio", "b2", "eu-west-1", "10.0.0.5", "kvl/", 9000, false},
      {"plain", "b3", "us-east-1", "s3.amazonaws.com", "", 80, false},
  };
  for (const auto& w : wants) {
    auto c = s3ConfigFor(arena, dir.string(), w.repo);
    ASSERT_TRUE(c.has_value()) << w.repo;
    EXPECT_EQ(c->bucket, w.bucket);
    EXPECT_EQ(c->region, w.region);
    EXPECT_EQ(c->endpoint, w.endpoint);
    EXPECT_EQ(c->prefix, w.prefix);
    EXPECT_EQ(c->port, w.port) << w.repo;
    EXPECT_EQ(c->use_tls, w.tls) << w.repo;
    EXPECT_EQ(c->access_key, "AK");
    EXPECT_EQ(c->secret_key, "SK");
  }

  fs::remove(reposPath(dir.string()));
  // The file is removed first, so the bytes compared below come only from saveRepos writing the
  // loaded registry back.
  ASSERT_TRUE(saveRepos(arena, dir.string(), reg));
  EXPECT_EQ(slurp(reposPath(dir.string())), slurp(golden));
  // The registry holds access and secret keys, and the written file must be readable and writable
  // by its owner alone.
  EXPECT_EQ(fs::status(reposPath(dir.string())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvl::server::snapshots
