// Applying committed records on a raft node when the disk is full, for longer than any number
// of tries would cover: a record the engine refuses for a full disk is never passed over. At
// start-up the node stops before it and its apply thread applies it once space returns; a
// snapshot install that meets it answers failure and keeps its marker, and the leader's next
// install succeeds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory_resource>
#include <optional>
#include <string>

#include "cluster/cluster.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "sync.h"

namespace kvl::cluster::cluster {
namespace {

using engine::local::testutil::EngineTest;

std::string infoOf(Cluster& node) {
  std::pmr::monotonic_buffer_resource mr;
  return std::string(node.raftInfo(mr).value_or("{}"));
}

Config raftConfig() {
  Config cfg;
  cfg.mode = Mode::raft;
  cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
  return cfg;
}

class RaftApply : public EngineTest {
 protected:
  void startUpScenario();
};

// A node restarts with a committed but unapplied index creation in its log while the disk is
// full. Start-up must stop before it (not report it "not applied" and move on, which would
// leave this node without the index for good); the apply thread then retries it for as long
// as the disk stays full and applies it once space returns.
TEST_F(RaftApply, AtStartUpARecordRefusedForAFullDiskIsLeftForTheApplyThread) {
  const std::string dir = dir_ + "/cluster";
  {
    auto log = oplog::Oplog::openWith(dir, {});
    ASSERT_TRUE(log.has_value());
    const oprecord::Record made{
        .seq = 1,
        .index = "books",
        .term = 1,
        .payload = R"({"mappings":{"properties":{"title":{"type":"text"}}}})",
        .op = oprecord::OpKind::create_index};
    ASSERT_TRUE((*log)->appendExactMany(std::span(&made, 1)).has_value());
  }
  ASSERT_TRUE(fsx::writeWhole(dir + "/state.json", R"({"last_applied":0,"commit_index":1})"));

  // The apply thread runs for the life of the process: the rest runs in a child process.
  // Re-run from a fresh process: the store's background threads do not survive a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startUpScenario(), ::testing::ExitedWithCode(0), "");
}

// Runs in the child process; its exit status is the verdict.
void RaftApply::startUpScenario() {
  std::optional<fsx::testing::ScopedFaults> full(fsx::testing::Faults{.disk_space = 0});
  ::testing::internal::CaptureStderr();
  auto node = Cluster::init(raftConfig(), *eng_, dir_, {});
  ASSERT_TRUE(node.has_value());
  EXPECT_FALSE(eng_->exists("books"));
  const std::string info = infoOf(**node);
  EXPECT_NE(info.find(R"("commit_index":1,"last_applied":0)"), std::string::npos) << info;
  (*node)->start();
  // Full well past the time start-up used to give a record before passing it over.
  sync::sleepMs(2500);
  EXPECT_FALSE(eng_->exists("books"));
  full.reset();
  for (int i = 0; i < 250 && !eng_->exists("books"); ++i) sync::sleepMs(20);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(eng_->exists("books")) << logged;
  // The operator is told the disk was full, and nothing was given up.
  EXPECT_NE(logged.find("no space left on device"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("not applied"), std::string::npos) << logged;
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The install of a snapshot meets a full disk while it stages the new indexes: it answers
// "success":false and the node keeps answering from what it had (nothing was emptied). The
// leader's next install, once space is back, replaces everything.
TEST_F(RaftApply, AnInstallThatMeetsAFullDiskFailsKeepingTheOldStateAndTheNextOneSucceeds) {
  create("old");
  ASSERT_TRUE(put("old", "kept").has_value());
  const std::vector<std::string_view> peers{"127.0.0.1:2"};
  auto node = Cluster::init(raftConfig(), *eng_, dir_, peers);
  ASSERT_TRUE(node.has_value());
  const std::string body =
      R"({"term":3,"leader":"127.0.0.1:2","last_included_index":7,"last_included_term":3,)"
      R"("records":[)"
      R"({"seq":1,"op":"create_index","index":"books","payload":"{\"settings\":{},\"mappings\":{}}"},)"
      R"({"seq":2,"op":"upsert","index":"books","id":"a","dseq":1,"version":1,"payload":"{\"t\":1}"},)"
      R"({"seq":3,"op":"upsert","index":"books","id":"b","dseq":2,"version":1,"payload":"{\"t\":2}"}],)"
      R"("members":[]})";  // a voter list would start the voter threads
  {
    // Room for the term, none for the staged index's metadata.
    fsx::testing::ScopedFaults full(fsx::testing::Faults{.disk_space = 200});
    std::pmr::monotonic_buffer_resource mr;
    ::testing::internal::CaptureStderr();
    const std::string_view answer = (*node)->handleRaftSnapshot(mr, body);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, R"({"term":3,"success":false,"last_index":0})") << logged;
    EXPECT_EQ(logged.find("not applied"), std::string::npos) << logged;
  }
  EXPECT_EQ(eng_->docCount("old").value_or(0), 1u);
  EXPECT_FALSE(eng_->exists("books"));
  EXPECT_NE(infoOf(**node).find(R"("commit_index":0)"), std::string::npos) << infoOf(**node);

  std::pmr::monotonic_buffer_resource mr;
  EXPECT_EQ((*node)->handleRaftSnapshot(mr, body), R"({"term":3,"success":true,"last_index":0})");
  EXPECT_EQ(eng_->docCount("books").value_or(0), 2u);
  EXPECT_FALSE(eng_->exists("old"));
  const std::string info = infoOf(**node);
  EXPECT_NE(info.find(R"("commit_index":7,"last_applied":7,"base_index":7)"), std::string::npos)
      << info;
}

}  // namespace
}  // namespace kvl::cluster::cluster
