// Applying committed records on a raft node when the disk is full, for longer than any number
// of tries would cover: a record the engine refuses for a full disk is never passed over. At
// start-up the node stops before it and its apply thread applies it once space returns; a
// snapshot install that meets it answers failure and keeps its marker, and the leader's next
// install succeeds. Long stretches of upserts are applied in bounded runs without losing an
// order, and so are long tails of writes and deletions of a few documents.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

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

// Upserts of one index are written in runs, cut before a repeated id and at a bounded length:
// a stretch of more documents than one run takes, with ids repeated across it, leaves every
// document at its last version, none lost at a cut and none written twice out of order.
TEST_F(RaftApply, AStretchOfUpsertsLongerThanOneRunKeepsEveryLastVersion) {
  const std::string dir = dir_ + "/cluster";
  constexpr int kDocs = 9000;  // more than two runs
  {
    auto log = oplog::Oplog::openWith(dir, {});
    ASSERT_TRUE(log.has_value());
    std::vector<std::string> ids;
    std::vector<std::string> payloads;
    std::vector<oprecord::Record> recs;
    recs.push_back({.seq = 1,
                    .index = "books",
                    .term = 1,
                    .payload = R"({"mappings":{"properties":{"n":{"type":"integer"}}}})",
                    .op = oprecord::OpKind::create_index});
    // Every seventh record writes an id again: its second version must win.
    for (int i = 0; i < kDocs; ++i) {
      const int doc = i % 7 == 6 ? i - 5 : i;
      ids.push_back("d" + std::to_string(doc));
      payloads.push_back(fmt::format(R"({{"n":{}}})", i));
    }
    for (int i = 0; i < kDocs; ++i) {
      recs.push_back({.seq = static_cast<uint64_t>(i) + 2,
                      .index = "books",
                      .id = ids[i],
                      .dseq = i + 1,
                      .version = i % 7 == 6 ? 2 : 1,
                      .term = 1,
                      .payload = payloads[i],
                      .op = oprecord::OpKind::upsert});
    }
    ASSERT_TRUE((*log)->appendExactMany(recs).has_value());
  }
  ASSERT_TRUE(fsx::writeWhole(dir + "/state.json",
                              fmt::format(R"({{"last_applied":0,"commit_index":{}}})", kDocs + 1)));
  auto node = Cluster::init(raftConfig(), *eng_, dir_, {});
  ASSERT_TRUE(node.has_value());
  const int rewritten = kDocs / 7;
  EXPECT_EQ(eng_->docCount("books").value_or(0), static_cast<uint64_t>(kDocs - rewritten));
  for (int i = 0; i < kDocs; ++i) {
    const bool again = i % 7 == 6;
    const int doc = again ? i - 5 : i;
    if (!again && (doc + 5) % 7 == 6 && doc + 5 < kDocs) continue;  // rewritten later
    std::pmr::monotonic_buffer_resource mr;
    const auto got = eng_->getDoc(mr, "books", "d" + std::to_string(doc));
    ASSERT_TRUE(got.has_value() && got->has_value()) << doc;
    EXPECT_EQ((*got)->source, fmt::format(R"({{"n":{}}})", i)) << doc;
    EXPECT_EQ((*got)->version, again ? 2 : 1) << doc;
  }
}

// A node holding a few documents restarts with a long committed tail of writes and deletions
// of them in its log (the index's life of many updates). Start-up applies the tail in runs,
// one engine call per few thousand records rather than one per record, and ends with every
// document as the last record of its id left it.
TEST_F(RaftApply, ALongTailOfMixedRecordsIsAppliedAtStartUpInFewBatches) {
  const std::string dir = dir_ + "/cluster";
  constexpr int kRecords = 16000;
  constexpr int kIds = 121;
  std::map<std::string, int> model;  // id -> the n of its last write
  {
    auto log = oplog::Oplog::openWith(dir, {});
    ASSERT_TRUE(log.has_value());
    std::deque<std::string> texts;
    std::vector<oprecord::Record> recs;
    recs.push_back({.seq = 1,
                    .index = "books",
                    .term = 1,
                    .payload = R"({"mappings":{"properties":{"n":{"type":"integer"}}}})",
                    .op = oprecord::OpKind::create_index});
    for (int i = 0; i < kRecords; ++i) {
      const std::string& id = texts.emplace_back("d" + std::to_string(i * 37 % kIds));
      const bool del = i % 4 == 3;
      oprecord::Record r{.seq = static_cast<uint64_t>(i) + 2,
                         .index = "books",
                         .id = id,
                         .dseq = i + 1,
                         .term = 1,
                         .op = del ? oprecord::OpKind::delete_ : oprecord::OpKind::upsert};
      if (del) {
        model.erase(id);
      } else {
        r.version = 1;
        r.payload = texts.emplace_back(fmt::format(R"({{"n":{}}})", i));
        model[id] = i;
      }
      recs.push_back(r);
    }
    ASSERT_TRUE((*log)->appendExactMany(recs).has_value());
  }
  ASSERT_TRUE(fsx::writeWhole(
      dir + "/state.json", fmt::format(R"({{"last_applied":0,"commit_index":{}}})", kRecords + 1)));
  auto node = Cluster::init(raftConfig(), *eng_, dir_, {});
  ASSERT_TRUE(node.has_value());
  const auto stats = (*node)->replicationStats();
  EXPECT_EQ(stats.applied_records, static_cast<uint64_t>(kRecords) + 1);
  EXPECT_LE(stats.apply_batches, 12u);
  EXPECT_EQ(eng_->docCount("books").value_or(0), model.size());
  for (int d = 0; d < kIds; ++d) {
    const std::string id = "d" + std::to_string(d);
    std::pmr::monotonic_buffer_resource mr;
    const auto got = eng_->getDoc(mr, "books", id);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->has_value(), model.contains(id)) << id;
    if (got->has_value()) EXPECT_EQ((*got)->source, fmt::format(R"({{"n":{}}})", model[id])) << id;
  }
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
