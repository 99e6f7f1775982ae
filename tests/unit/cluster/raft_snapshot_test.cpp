// The receiving end of a snapshot sent in chunks, on a real engine and log: the node answers
// from its old indexes until the last chunk is swapped in; a chunk sent again after a lost
// answer is held already; a chunk out of place or of another snapshot is refused with where to
// go on; a restart in the middle of a transfer forgets the staging and keeps the old state; a
// crash once the install is committed (before or after the swap) is finished by the restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"

namespace kvl::cluster::cluster {
namespace {

namespace fs = std::filesystem;
using engine::local::testutil::EngineTest;

constexpr std::string_view kLeader = "127.0.0.1:2";

Config raftConfig() {
  Config cfg;
  cfg.mode = Mode::raft;
  cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
  return cfg;
}

oprecord::Record creation(std::string_view index) {
  return {.index = index,
          .payload = R"({"settings":{},"mappings":{}})",
          .op = oprecord::OpKind::create_index};
}

oprecord::Record doc(std::string_view index, std::string_view id, std::string_view src) {
  return {.index = index,
          .id = id,
          .dseq = 3,
          .version = 2,
          .payload = src,
          .op = oprecord::OpKind::upsert};
}

struct Chunk {
  uint64_t id = 41;
  uint64_t index = 50;
  uint64_t offset = 0;
  bool done = false;
  std::vector<oprecord::Record> records{};
};

class RaftSnapshot : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    create("old");
    ASSERT_TRUE(put("old", "o1", R"({"n":1})").has_value());
    ASSERT_TRUE(put("old", "o2", R"({"n":2})").has_value());
    startNode();
  }
  void TearDown() override {
    node_.reset();
    EngineTest::TearDown();
  }
  void startNode() {
    const std::vector<std::string_view> peers{kLeader};
    auto n = Cluster::init(raftConfig(), *eng_, dir_, peers);
    ASSERT_TRUE(n.has_value());
    node_ = std::move(*n);
  }
  // The process ends (nothing is cleaned up) and starts again on the same directory.
  void restart() {
    node_.reset();
    reopen();
    startNode();
  }
  // The answer to one chunk, parsed.
  raft::SnapshotResp send(const Chunk& c) {
    std::pmr::monotonic_buffer_resource mr;
    const auto body = raft::encodeSnapshotArgs(mr, {.term = 3,
                                                    .leader = kLeader,
                                                    .last_included_index = c.index,
                                                    .last_included_term = 3,
                                                    .snapshot_id = c.id,
                                                    .offset = c.offset,
                                                    .done = c.done,
                                                    .chunked = true,
                                                    .records = c.records,
                                                    .members = {}});
    EXPECT_TRUE(body.has_value());
    const std::string_view text = node_->handleRaftSnapshot(mr, *body);
    const auto r = raft::decodeSnapshotResp(mr, text);
    EXPECT_TRUE(r.has_value()) << text;
    return r.value_or(raft::SnapshotResp{});
  }
  std::string info() {
    std::pmr::monotonic_buffer_resource mr;
    return std::string(node_->raftInfo(mr).value_or("{}"));
  }
  bool clusterFile(std::string_view name) {
    return fs::exists(dir_ + "/cluster/" + std::string(name));
  }
  size_t indexDirCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ + "/indices")) ++n;
    return n;
  }
  // The first two chunks of the snapshot: the old index made anew with one document changed,
  // and a new index.
  Chunk first() { return {.records = {creation("old"), doc("old", "o1", R"({"n":10})")}}; }
  Chunk second() {
    return {.offset = 2, .records = {creation("fresh"), doc("fresh", "f1", R"({"f":1})")}};
  }
  Chunk last() { return {.offset = 4, .done = true, .records = {doc("fresh", "f2", "{}")}}; }

  std::unique_ptr<Cluster> node_;
};

TEST_F(RaftSnapshot, ChunksAreStagedBesideTheOldStateAndSwappedInAtTheEnd) {
  auto r = send(first());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.offset, std::optional<uint64_t>(2));
  EXPECT_FALSE(r.done);
  EXPECT_TRUE(node_->catchingUp());
  EXPECT_TRUE(clusterFile("install.staging"));
  // The answer was lost and the chunk comes again: held already, staged once.
  r = send(first());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.offset, std::optional<uint64_t>(2));
  // A chunk out of place is refused with the place to go on from.
  Chunk ahead = last();
  r = send(ahead);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.offset, std::optional<uint64_t>(2));
  r = send(second());
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.offset, std::optional<uint64_t>(4));

  // Until the last chunk, reads answer from the old state.
  EXPECT_EQ(eng_->docCount("old").value_or(0), 2u);
  EXPECT_EQ(eng_->getDoc(mr_, "old", "o1")->value().source, R"({"n":1})");
  EXPECT_FALSE(eng_->exists("fresh"));
  EXPECT_NE(info().find(R"("commit_index":0)"), std::string::npos) << info();

  r = send(last());
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.offset, std::optional<uint64_t>(5));
  EXPECT_FALSE(node_->catchingUp());
  EXPECT_EQ(eng_->docCount("old").value_or(0), 1u);
  EXPECT_EQ(eng_->getDoc(mr_, "old", "o1")->value().source, R"({"n":10})");
  EXPECT_EQ(eng_->docCount("fresh").value_or(0), 2u);
  EXPECT_NE(info().find(R"("commit_index":50,"last_applied":50,"base_index":50)"),
            std::string::npos)
      << info();
  EXPECT_FALSE(clusterFile("install.staging"));
  EXPECT_FALSE(clusterFile("install.commit"));
  EXPECT_EQ(indexDirCount(), 2u) << "the old index's directory goes";
  // The last chunk sent again finds the snapshot held.
  r = send(last());
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.done);

  restart();
  EXPECT_EQ(eng_->getDoc(mr_, "old", "o1")->value().source, R"({"n":10})");
  EXPECT_EQ(eng_->docCount("fresh").value_or(0), 2u);
  EXPECT_NE(info().find(R"("base_index":50)"), std::string::npos) << info();
}

TEST_F(RaftSnapshot, AnotherSnapshotStartsOnlyAtItsBeginningAndReplacesTheOneUnderWay) {
  ASSERT_TRUE(send(first()).success);
  ASSERT_TRUE(send(second()).success);
  EXPECT_EQ(indexDirCount(), 3u);
  // Another snapshot's chunk in the middle: refused, start from 0.
  Chunk other = second();
  other.id = 99;
  auto r = send(other);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.offset, std::optional<uint64_t>(0));
  // Its beginning replaces the transfer under way and its staged indexes.
  Chunk begin{.id = 99, .index = 60, .done = true, .records = {creation("b"), doc("b", "x", "{}")}};
  r = send(begin);
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(eng_->exists("old"));
  EXPECT_FALSE(eng_->exists("fresh"));
  EXPECT_EQ(eng_->docCount("b").value_or(0), 1u);
  EXPECT_EQ(indexDirCount(), 1u);
}

TEST_F(RaftSnapshot, ARestartInTheMiddleForgetsTheStagingAndKeepsTheOldState) {
  ASSERT_TRUE(send(first()).success);
  ASSERT_TRUE(send(second()).success);
  restart();
  EXPECT_FALSE(clusterFile("install.staging"));
  EXPECT_EQ(indexDirCount(), 1u);
  EXPECT_EQ(eng_->docCount("old").value_or(0), 2u);
  EXPECT_EQ(eng_->getDoc(mr_, "old", "o1")->value().source, R"({"n":1})");
  EXPECT_FALSE(node_->catchingUp());
  // The leader's next chunk learns that the transfer must start over.
  auto r = send(last());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.offset, std::optional<uint64_t>(0));
  ASSERT_TRUE(send(first()).success);
  ASSERT_TRUE(send(second()).success);
  EXPECT_TRUE(send(last()).done);
  EXPECT_EQ(eng_->docCount("fresh").value_or(0), 2u);
}

// A crash once every chunk is durable: before the swap the restart makes the swap, after it the
// restart restarts the log; either way the node comes back with the snapshot and its base.
TEST_F(RaftSnapshot, ARestartFinishesAnInstallCutShortOnceCommitted) {
  for (const std::string_view point : {"committed", "swapped"}) {
    SCOPED_TRACE(point);
    node_->install_stop_for_test = [point](std::string_view at) { return at == point; };
    Chunk whole{.id = point.size(),
                .index = point == "committed" ? 60u : 70u,
                .done = true,
                .records = {creation("old"), doc("old", "o3", R"({"n":3})"), creation("fresh")}};
    std::pmr::monotonic_buffer_resource mr;
    const auto body = raft::encodeSnapshotArgs(mr, {.term = 3,
                                                    .leader = kLeader,
                                                    .last_included_index = whole.index,
                                                    .last_included_term = 3,
                                                    .snapshot_id = whole.id,
                                                    .done = true,
                                                    .chunked = true,
                                                    .records = whole.records,
                                                    .members = {kLeader, "127.0.0.1:1"}});
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(node_->handleRaftSnapshot(mr, *body), "{}");
    EXPECT_TRUE(clusterFile("install.commit"));
    restart();
    EXPECT_FALSE(clusterFile("install.commit"));
    EXPECT_FALSE(clusterFile("install.staging"));
    EXPECT_EQ(eng_->docCount("old").value_or(0), 1u);
    EXPECT_EQ(eng_->getDoc(mr_, "old", "o3")->value().source, R"({"n":3})");
    EXPECT_TRUE(eng_->exists("fresh"));
    EXPECT_EQ(indexDirCount(), 2u);
    const std::string want = R"("commit_index":)" + std::to_string(whole.index) +
                             R"(,"last_applied":)" + std::to_string(whole.index) +
                             R"(,"base_index":)" + std::to_string(whole.index);
    EXPECT_NE(info().find(want), std::string::npos) << info();
    EXPECT_NE(info().find(R"("voters":2)"), std::string::npos) << info();
  }
}

}  // namespace
}  // namespace kvl::cluster::cluster
