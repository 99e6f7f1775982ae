#include "server/snapshots.h"

#include <unistd.h>

#include <filesystem>
#include <memory_resource>
#include <string>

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

}  // namespace
}  // namespace kvl::server::snapshots
