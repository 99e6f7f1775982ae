// Remembered deletions: kept for their window and no longer, written before they count, read
// back after a restart (also after a crash amid an append), and bounded in memory and on disk
// however many deletions pass through.
#include "index/tombstones.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fsx.h"

namespace kvl::index::tombstones {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kT0 = 1'700'000'000'000;  // a wall-clock time, in ms
constexpr int64_t kWindow = 60'000;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path golden(std::string_view name) {
  return fs::path(__FILE__).parent_path() / "golden" / name;
}

class Tombstones : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvl-tombs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path() const { return (dir_ / std::string(kFile)).string(); }
  Store open(int64_t now = kT0, int64_t window = kWindow) {
    auto s = Store::open(path(), now, window);
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : Store();
  }

  fs::path dir_;
};

TEST_F(Tombstones, ADeletionIsRememberedForItsWindowOnly) {
  Store s = open();
  const Deletion dels[] = {{"a", 6}, {"b", 2}, {"a", 9}, {"zero", 0}};
  ASSERT_TRUE(s.remember(dels, kT0, kWindow).has_value());
  struct Case {
    const char* id;
    int64_t now;
    int64_t window;
    std::optional<int64_t> want;
  } cases[] = {
      {"a", kT0, kWindow, 9},                // the later deletion of an id wins
      {"b", kT0 + kWindow - 1, kWindow, 2},  // still within the window
      {"b", kT0 + kWindow, kWindow, {}},     // the window has passed
      {"b", kT0 + 10, 5, {}},                // a window made shorter since
      {"zero", kT0, kWindow, {}},            // a version below 1 says nothing
      {"never", kT0, kWindow, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(s.find(c.id, c.now, c.window), c.want) << c.id << " at +" << c.now - kT0;

  // A window of 0 remembers nothing, and writes nothing.
  fs::remove(path());
  Store none = open(kT0, 0);
  const Deletion one[] = {{"c", 3}};
  ASSERT_TRUE(none.remember(one, kT0, 0).has_value());
  EXPECT_EQ(none.find("c", kT0, kWindow), std::nullopt);
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(Tombstones, TheFileMatchesTheGoldenSampleAndReadsBackAfterARestart) {
  {
    Store s = open();
    const Deletion first[] = {{"1", 6}};
    const Deletion second[] = {{"caf\u00e9 \"b\"\n", 12}};
    ASSERT_TRUE(s.remember(first, kT0, kWindow).has_value());
    ASSERT_TRUE(s.remember(second, kT0 + 1500, kWindow).has_value());
  }
  EXPECT_EQ(slurp(path()), slurp(golden("tombstones.log")));

  Store again = open(kT0 + 2000);
  EXPECT_EQ(again.find("1", kT0 + 2000, kWindow), 6);
  EXPECT_EQ(again.find("caf\u00e9 \"b\"\n", kT0 + 2000, kWindow), 12);
  EXPECT_EQ(again.size(), 2u);
  // Read where the first has expired: it is dropped and the file rewritten without it.
  Store later = open(kT0 + kWindow + 1);
  EXPECT_EQ(later.find("1", kT0 + kWindow + 1, kWindow), std::nullopt);
  EXPECT_EQ(later.find("caf\u00e9 \"b\"\n", kT0 + kWindow + 1, kWindow), 12);
  EXPECT_EQ(later.fileLines(), 1u);
  EXPECT_EQ(slurp(path()).find(R"("id":"1")"), std::string::npos);
}

TEST_F(Tombstones, ATornLastLineIsNotReadAndTheNextAppendStartsClean) {
  const std::string whole = R"({"id":"a","version":3,"ms":)" + std::to_string(kT0) + "}\n";
  {
    std::ofstream(path(), std::ios::binary) << whole << R"({"id":"b","vers)"
                                            << "\n"
                                            << "not json\n"
                                            << R"({"id":"c","version":4,"ms":)" << kT0;
  }
  Store s = open();
  EXPECT_EQ(s.find("a", kT0, kWindow), 3);
  EXPECT_EQ(s.find("b", kT0, kWindow), std::nullopt);
  EXPECT_EQ(s.find("c", kT0, kWindow), std::nullopt);  // cut short by a crash: never made
  const Deletion d[] = {{"d", 5}};
  ASSERT_TRUE(s.remember(d, kT0, kWindow).has_value());
  Store back = open();
  EXPECT_EQ(back.find("a", kT0, kWindow), 3);
  EXPECT_EQ(back.find("d", kT0, kWindow), 5);
  EXPECT_EQ(back.size(), 2u);
}

TEST_F(Tombstones, AFailedAppendRemembersNothingAndLeavesTheFileWhole) {
  Store s = open();
  const Deletion first[] = {{"a", 1}};
  ASSERT_TRUE(s.remember(first, kT0, kWindow).has_value());
  const std::string before = slurp(path());
  const Deletion more[] = {{"b", 2}, {"c", 3}};
  {
    // The disk fills in the middle of the batch's lines.
    fsx::testing::ScopedFaults full({.disk_space = 20});
    auto r = s.remember(more, kT0, kWindow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), fsx::Err::NoSpace);
  }
  EXPECT_EQ(s.find("b", kT0, kWindow), std::nullopt);
  EXPECT_EQ(slurp(path()), before);
  ASSERT_TRUE(s.remember(more, kT0, kWindow).has_value());
  {
    // A sync that fails is the caller's to try again; the lines stay.
    fsx::testing::ScopedFaults sync_fails({.fail_fsyncs = 1});
    EXPECT_FALSE(s.sync().has_value());
  }
  EXPECT_TRUE(s.sync().has_value());
  Store back = open();
  EXPECT_EQ(back.find("a", kT0, kWindow), 1);
  EXPECT_EQ(back.find("c", kT0, kWindow), 3);
  EXPECT_EQ(back.fileLines(), 3u);
}

TEST_F(Tombstones, MemoryAndFileStayBoundedByTheWindow) {
  // 150,000 deletions, 500 per millisecond, under a window of 20 ms: about 10,000 are live at
  // any time.
  constexpr int64_t kShort = 20;
  constexpr int kPerMs = 500;
  constexpr int kMs = 300;
  Store s = open(kT0, kShort);
  std::vector<std::string> ids(kPerMs);
  size_t most_held = 0, most_lines = 0;
  for (int ms = 0; ms < kMs; ++ms) {
    std::vector<Deletion> batch;
    for (int k = 0; k < kPerMs; ++k) {
      ids[k] = "d" + std::to_string(ms * kPerMs + k);
      batch.push_back({ids[k], 7});
    }
    ASSERT_TRUE(s.remember(batch, kT0 + ms, kShort).has_value());
    most_held = std::max(most_held, s.size());
    most_lines = std::max(most_lines, s.fileLines());
    if (ms % 100 == 99) {
      // The maintenance sweep, now and then.
      ASSERT_TRUE(s.prune(kT0 + ms, kShort).has_value());
    }
  }
  const size_t live = kShort * kPerMs;
  EXPECT_LE(most_held, 2 * live + Store::kMinSweep + kPerMs);
  EXPECT_LE(most_lines, 4 * live + 2 * Store::kMinSweep + kPerMs);
  EXPECT_EQ(s.find("d" + std::to_string(kMs * kPerMs - 1), kT0 + kMs - 1, kShort), 7);
  EXPECT_EQ(s.find("d0", kT0 + kMs - 1, kShort), std::nullopt);
  // Once the window has passed over every deletion, nothing is left, on disk either.
  ASSERT_TRUE(s.prune(kT0 + kMs + kShort, kShort).has_value());
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(fs::exists(path()));
  // And the file comes back with the next deletion.
  const Deletion d[] = {{"again", 2}};
  ASSERT_TRUE(s.remember(d, kT0 + kMs * 2, kShort).has_value());
  EXPECT_EQ(open(kT0 + kMs * 2, kShort).find("again", kT0 + kMs * 2, kShort), 2);
}

TEST_F(Tombstones, ALiveListGivesWhatAnotherNodeMustRemember) {
  Store s = open();
  const Deletion old[] = {{"old", 1}};
  const Deletion fresh[] = {{"x", 4}, {"y", 8}};
  ASSERT_TRUE(s.remember(old, kT0, kWindow).has_value());
  ASSERT_TRUE(s.remember(fresh, kT0 + kWindow / 2, kWindow).has_value());
  auto live = s.live(kT0 + kWindow, kWindow);
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, (std::vector<std::pair<std::string, int64_t>>{{"x", 4}, {"y", 8}}));
}

}  // namespace
}  // namespace kvl::index::tombstones
