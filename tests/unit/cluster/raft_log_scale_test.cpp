// A raft node over a long log of many segments: start-up reads each segment once and replays the
// log in that pass (committed records applied, membership changes taken); as leader, a follower
// that holds everything gets heartbeats that read no file, and one that holds nothing gets every
// record in order. Reads are counted by the log (readStats), not timed.
//
// The leader's threads run for the life of the process, so that scenario runs in a child
// process of its own (a death test that must exit 0).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "sync.h"
#include "transport/test_peer.h"

namespace kvl::cluster::cluster {
namespace {

using engine::local::testutil::EngineTest;
namespace fs = std::filesystem;

constexpr uint64_t kSegmentBytes = 16 * 1024;
constexpr std::string_view kBooks = R"({"mappings":{"properties":{"n":{"type":"integer"}}}})";

// A log of term 1 as a leader leaves it: the term's opening record, the index's creation, then
// `docs` upserts d0.. (one of them followed by a membership change that adds `added`). Returns
// the log's last sequence.
uint64_t writeLog(const std::string& dir, uint64_t docs, std::string_view added) {
  auto log = oplog::Oplog::openWith(dir, {.segment_max_bytes = kSegmentBytes});
  EXPECT_TRUE(log.has_value());
  if (!log) return 0;
  const std::string change = fmt::format("add {}", added);
  std::vector<oprecord::Record> recs{
      {.term = 1, .op = oprecord::OpKind::config_change},
      {.index = "books", .term = 1, .payload = kBooks, .op = oprecord::OpKind::create_index}};
  std::vector<std::string> ids;
  ids.reserve(docs);
  for (uint64_t k = 0; k < docs; ++k) ids.push_back("d" + std::to_string(k));
  for (uint64_t k = 0; k < docs; ++k) {
    recs.push_back({.index = "books",
                    .id = ids[k],
                    .dseq = static_cast<int64_t>(k + 1),
                    .version = 1,
                    .term = 1,
                    .payload = R"({"n":7})"});
    if (k == docs / 3 && !added.empty())
      recs.push_back({.term = 1, .payload = change, .op = oprecord::OpKind::config_change});
    if (recs.size() >= 100) {
      EXPECT_TRUE((*log)->appendMany(recs).has_value());
      recs.clear();
    }
  }
  if (!recs.empty()) {
    EXPECT_TRUE((*log)->appendMany(recs).has_value());
  }
  return (*log)->lastSeq();
}

uint64_t segmentBytes(const std::string& dir, size_t& count) {
  uint64_t bytes = 0;
  count = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (oplog::Oplog::parseSegName(e.path().filename().string())) {
      bytes += e.file_size();
      ++count;
    }
  }
  return bytes;
}

std::string infoOf(Cluster& node) {
  std::pmr::monotonic_buffer_resource mr;
  return std::string(node.raftInfo(mr).value_or("{}"));
}

Config raftConfig() {
  Config cfg;
  cfg.mode = Mode::raft;
  cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
  cfg.oplog_segment_bytes = kSegmentBytes;
  return cfg;
}

class RaftLogScale : public EngineTest {
 protected:
  void leaderScenario();
};

// The log was left by a crash: its last records are not committed. Start-up reads every
// segment once, applies what "state.json" says is committed and takes the membership change.
TEST_F(RaftLogScale, StartUpReadsEachSegmentOnceAndReplaysTheLogInThatPass) {
  const std::string dir = dir_ + "/cluster";
  const uint64_t last = writeLog(dir, 6000, "127.0.0.1:3");
  ASSERT_EQ(last, 6003u);
  const uint64_t commit = last - 7;  // d0..d5992 are committed, with the membership change
  ASSERT_TRUE(fsx::writeWhole(dir + "/state.json",
                              fmt::format(R"({{"last_applied":0,"commit_index":{}}})", commit)));
  size_t segments = 0;
  const uint64_t bytes = segmentBytes(dir, segments);
  ASSERT_GT(segments, 30u);

  const std::vector<std::string_view> peers{"127.0.0.1:2"};
  auto node = Cluster::init(raftConfig(), *eng_, dir_, peers);
  ASSERT_TRUE(node.has_value());
  const oplog::ReadStats read = (*node)->log().readStats();
  EXPECT_EQ(read.files_opened, segments);
  EXPECT_EQ(read.bytes_read, bytes);

  EXPECT_EQ(eng_->docCount("books").value_or(0), 5993u);
  const std::string info = infoOf(**node);
  EXPECT_NE(info.find(fmt::format(R"("commit_index":{},"last_applied":{})", commit, commit)),
            std::string::npos)
      << info;
  EXPECT_NE(info.find(R"("voters":3)"), std::string::npos) << info;
  const auto members = fsx::readWhole(dir + "/members.json");
  ASSERT_TRUE(members.has_value());
  EXPECT_NE(members->find("127.0.0.1:3"), std::string::npos) << *members;
}

TEST_F(RaftLogScale, AsLeaderHeartbeatsReadNoFileAndAnEmptyFollowerGetsEveryRecord) {
  // Re-run from a fresh process: the store's background threads do not survive a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(leaderScenario(), ::testing::ExitedWithCode(0), "");
}

std::string httpAnswer(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

// A voter that grants every vote and keeps a log of its own: it takes an append that continues
// it and refuses one that does not, telling its last index (an empty follower refuses the
// leader's first call with 0).
struct FakeFollower {
  std::mutex mu;                 // guards the fields below
  std::vector<uint64_t> seqs;    // the log: what it took, in order
  std::vector<std::string> ids;  // the ids of the records taken, alike
  uint64_t appends = 0;          // append-entries calls answered
  uint64_t appends_with_entries = 0;

  uint64_t last() {
    std::lock_guard lock(mu);
    return seqs.empty() ? 0 : seqs.back();
  }
  struct Counts {
    uint64_t calls = 0;
    uint64_t with_entries = 0;
  };
  Counts counts() {
    std::lock_guard lock(mu);
    return {appends, appends_with_entries};
  }

  std::string answer(std::string_view line, std::string_view body) {
    std::pmr::monotonic_buffer_resource mr;
    if (line.find("/internal/raft/request-vote") != std::string_view::npos ||
        line.find("/internal/raft/pre-vote") != std::string_view::npos) {
      if (const auto v = raft::decodeVoteReq(mr, body))
        return fmt::format(R"({{"term":{},"granted":true}})", v->term);
      return "{}";
    }
    const auto a = raft::decodeAppendArgs(mr, body);
    if (!a) return "{}";
    std::lock_guard lock(mu);
    ++appends;
    if (!a->entries.empty()) ++appends_with_entries;
    const uint64_t have = seqs.empty() ? 0 : seqs.back();
    if (a->prev.index > have)
      return fmt::format(R"({{"term":{},"success":false,"last_index":{}}})", a->term, have);
    for (const oprecord::Record& r : a->entries) {
      if (r.seq <= (seqs.empty() ? 0 : seqs.back())) continue;
      seqs.push_back(r.seq);
      ids.emplace_back(r.id);
    }
    const uint64_t now = seqs.empty() ? 0 : seqs.back();
    return fmt::format(R"({{"term":{},"success":true,"last_index":{}}})", a->term, now);
  }
};

testing::ScriptServer::Script serve(FakeFollower& f) {
  return [&f](testing::ScriptServer&, testing::Peer& p, int) {
    while (auto req = p.readRequest()) {
      const size_t head_end = req->find("\r\n\r\n");
      const std::string_view line(req->data(), req->find("\r\n"));
      const std::string_view body = std::string_view(*req).substr(head_end + 4);
      if (!p.send(httpAnswer(f.answer(line, body)))) return;
    }
  };
}

bool waitUntil(const std::function<bool()>& pred, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (pred()) return true;
    sync::sleepMs(20);
  }
  return pred();
}

// Runs in the child process; its exit status is the verdict.
void RaftLogScale::leaderScenario() {
  const std::string dir = dir_ + "/cluster";
  const uint64_t last = writeLog(dir, 3000, "");
  ASSERT_TRUE(fsx::writeWhole(dir + "/state.json",
                              fmt::format(R"({{"last_applied":0,"commit_index":{}}})", last)));
  // One follower already holds the whole log; the other holds nothing.
  FakeFollower full;
  for (uint64_t s = 1; s <= last; ++s) full.seqs.push_back(s);
  FakeFollower empty;
  testing::ScriptServer a(serve(full));
  testing::ScriptServer b(serve(empty));
  const std::string pa = fmt::format("127.0.0.1:{}", a.port());
  const std::string pb = fmt::format("127.0.0.1:{}", b.port());
  const std::vector<std::string_view> peers{pa, pb};
  auto made = Cluster::init(raftConfig(), *eng_, dir_, peers);
  ASSERT_TRUE(made.has_value());
  Cluster& node = **made;
  node.start();
  ASSERT_TRUE(waitUntil([&] { return node.admitsWrites(); }, 10000)) << infoOf(node);

  // The empty follower receives the whole log, read from the segment files, in order.
  const uint64_t end = node.logEnd();
  ASSERT_EQ(end, last + 1);  // the new term's opening record
  ASSERT_TRUE(waitUntil([&] { return empty.last() == end; }, 10000)) << empty.last();
  {
    std::lock_guard lock(empty.mu);
    ASSERT_EQ(empty.seqs.size(), end);
    for (uint64_t s = 1; s <= end; ++s) ASSERT_EQ(empty.seqs[s - 1], s);
    EXPECT_EQ(empty.ids[2], "d0");
    EXPECT_EQ(empty.ids[last - 1], "d2999");
  }

  // From now on both hold everything: ten heartbeats each, and not a byte read for them.
  ASSERT_TRUE(waitUntil([&] { return full.last() == end; }, 5000));
  sync::sleepMs(300);  // answers to calls that were on their way
  const oplog::ReadStats before = node.log().readStats();
  const FakeFollower::Counts full0 = full.counts();
  const FakeFollower::Counts empty0 = empty.counts();
  ASSERT_TRUE(waitUntil([&] { return full.counts().calls >= full0.calls + 10; }, 5000));
  ASSERT_TRUE(waitUntil([&] { return empty.counts().calls >= empty0.calls + 10; }, 5000));
  const oplog::ReadStats after = node.log().readStats();
  EXPECT_EQ(after.files_opened, before.files_opened);
  EXPECT_EQ(after.bytes_read, before.bytes_read);
  EXPECT_EQ(full.counts().with_entries, full0.with_entries);
  EXPECT_EQ(empty.counts().with_entries, empty0.with_entries);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace
}  // namespace kvl::cluster::cluster
