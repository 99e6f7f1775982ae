// Applying committed records on a raft node: a record the engine refuses for a full disk is
// not passed over; it is applied once space returns.
#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <string>
#include <thread>

#include "cluster/cluster.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "sync.h"

namespace kvl::cluster::cluster {
namespace {

using engine::local::testutil::EngineTest;

class RaftApply : public EngineTest {};

// A node that restarts with a committed but unapplied index creation in its log applies it at
// start-up. Here the disk is full when it tries: the creation must wait for space, not be
// reported "not applied" and dropped, which would leave this node without the index for good.
TEST_F(RaftApply, ARecordRefusedForAFullDiskIsAppliedOnceSpaceReturns) {
  const std::string dir = dir_ + "/cluster";
  {
    auto log = oplog::Oplog::openWith(dir, {});
    ASSERT_TRUE(log.has_value());
    const oplog::Record made{.seq = 1,
                             .index = "books",
                             .term = 1,
                             .payload = R"({"mappings":{"properties":{"title":{"type":"text"}}}})",
                             .op = oplog::OpKind::create_index};
    ASSERT_TRUE((*log)->appendExactMany(std::span(&made, 1)).has_value());
  }
  ASSERT_TRUE(fsx::writeWhole(dir + "/state.json", R"({"last_applied":0,"commit_index":1})"));

  std::optional<fsx::testing::ScopedFaults> full(fsx::testing::Faults{.disk_space = 0});
  bool absent_while_full = false;
  std::thread freer([&] {
    // Space comes back a while after the node met the full disk.
    sync::sleepMs(300);
    absent_while_full = !eng_->exists("books");
    full.reset();
  });
  Config cfg;
  cfg.mode = Mode::raft;
  cfg.advertise = Addr{.host = "127.0.0.1", .port = 1};
  ::testing::internal::CaptureStderr();
  auto node = Cluster::init(cfg, *eng_, dir_, {});
  freer.join();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(node.has_value());
  EXPECT_TRUE(absent_while_full);
  EXPECT_TRUE(eng_->exists("books")) << logged;
  // The operator is told the disk was full, and nothing was given up.
  EXPECT_NE(logged.find("no space left on device"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("not applied"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kvl::cluster::cluster
