#include "server/snapshots.h"

#include <unistd.h>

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
  for (const auto& c : cases) EXPECT_EQ(relativeKey("p/s1/", c.key), c.want) << c.key;
}

TEST(SnapshotNames, RenamingAndUsableNames) {
  std::pmr::monotonic_buffer_resource arena;
  struct Case {
    std::optional<std::string_view> pattern, replacement;
    std::string_view want;
  };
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
  for (std::string_view bad : {"", ".", ".."}) EXPECT_FALSE(usableSnapshotName(bad));
  for (std::string_view ok : {"...", "a.b", "_all", "a&b"}) EXPECT_TRUE(usableSnapshotName(ok));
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
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The registry file as written: read back with its settings and their defaults, and written
// again byte for byte.
TEST(SnapshotRepos, ReadsAndWritesTheRegistryFile) {
  namespace fs = std::filesystem;
  const fs::path golden = fs::path(__FILE__).parent_path() / "golden" / "snapshot_repos.json";
  const fs::path dir = fs::temp_directory_path() / ("kvl-reg-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_TRUE(loadRepos(arena, dir.string()).isObject());  // no file: empty
  EXPECT_EQ(loadRepos(arena, dir.string()).objectRef().size(), 0u);
  fs::copy_file(golden, reposPath(dir.string()));

  const json::Value reg = loadRepos(arena, dir.string());
  std::vector<std::string_view> names;
  for (const auto& m : reg.objectRef()) names.push_back(m.key);
  EXPECT_EQ(names, (std::vector<std::string_view>{"local", "aws", "minio", "plain", "badport"}));
  EXPECT_EQ(repoLocation(arena, dir.string(), "local"),
            std::optional<std::string_view>("/srv/backups"));
  EXPECT_EQ(repoLocation(arena, dir.string(), "aws"), std::nullopt);
  EXPECT_EQ(s3ConfigFor(arena, dir.string(), "local"), std::nullopt);
  EXPECT_EQ(s3ConfigFor(arena, dir.string(), "badport"), std::nullopt);

  struct Want {
    std::string_view repo, bucket, region, endpoint, prefix;
    uint16_t port;
    bool tls;
  };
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
  ASSERT_TRUE(saveRepos(arena, dir.string(), reg));
  EXPECT_EQ(slurp(reposPath(dir.string())), slurp(golden));
  EXPECT_EQ(fs::status(reposPath(dir.string())).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kvl::server::snapshots
