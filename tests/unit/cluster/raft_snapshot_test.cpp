// Snapshots sent in chunks. The receiving end, on a real engine and log: the node answers from
// its old indexes until the last chunk is swapped in; a chunk sent again after a lost answer is
// held already; a chunk out of place or of another snapshot is refused with where to go on; a
// restart in the middle of a transfer forgets the staging and keeps the old state; a crash once
// the install is committed (before or after the swap) is finished by the restart. The sending
// end, a leader against scripted peers: bounded chunks in order, the one whose answer was lost
// sent again, and the log then going on after the snapshot.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "sync.h"
#include "transport/test_peer.h"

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
  bool resumable = false;
  bool resume = false;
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
                                                    .resumable = c.resumable,
                                                    .resume = c.resume,
                                                    .records = c.records,
                                                    .members = {}});
    EXPECT_TRUE(body.has_value());
    const std::string_view text = node_->handleRaftSnapshot(mr, *body);
    const auto r = raft::decodeSnapshotResp(mr, text);
    EXPECT_TRUE(r.has_value()) << text;
    raft::SnapshotResp out = r.value_or(raft::SnapshotResp{});
    // The staged part's names live in this call's arena: kept as copies.
    staged_names_.clear();
    if (out.staged)
      for (std::string_view& n : out.staged->indices) n = staged_names_.emplace_back(n);
    return out;
  }
  std::deque<std::string> staged_names_;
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

// A new leader goes on with what the follower staged of its predecessor's snapshot: told what is
// staged, it sends a transfer at that point without the indexes staged whole; the follower keeps
// its staging and swaps the whole in. Without a staging of that point there is nothing to go on
// with, and a new leader that does not resume starts the follower over.
TEST_F(RaftSnapshot, ANewLeaderGoesOnWithWhatIsStagedAtTheSamePoint) {
  ASSERT_TRUE(send(first()).success);
  ASSERT_TRUE(send(second()).success);  // "old" is whole, "fresh" under way
  Chunk offer{.id = 77, .index = 60, .records = {creation("x")}, .resumable = true};
  auto r = send(offer);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.offset, std::optional<uint64_t>(0));
  ASSERT_TRUE(r.staged.has_value());
  EXPECT_EQ(r.staged->index, 50u);
  EXPECT_EQ(r.staged->term, 3u);
  EXPECT_EQ(r.staged->indices, (std::vector<std::string_view>{"old"}));
  EXPECT_EQ(indexDirCount(), 3u) << "the staging is kept";

  Chunk go_on{.id = 78,
              .index = 50,
              .done = true,
              .records = {creation("fresh"), doc("fresh", "f1", R"({"f":1})"),
                          doc("fresh", "f2", "{}")},
              .resume = true};
  r = send(go_on);
  EXPECT_TRUE(r.success);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(eng_->getDoc(mr_, "old", "o1")->value().source, R"({"n":10})");
  EXPECT_EQ(eng_->docCount("old").value_or(0), 1u);
  EXPECT_EQ(eng_->docCount("fresh").value_or(0), 2u);
  EXPECT_NE(info().find(R"("base_index":50)"), std::string::npos) << info();
  EXPECT_EQ(indexDirCount(), 2u);

  // Nothing staged of that point: refused without an offer, the leader starts over.
  go_on.id = 79;
  go_on.index = 80;
  r = send(go_on);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(r.staged.has_value());
  // A leader that cannot go on sends its first chunk without the offer: the follower starts over.
  ASSERT_TRUE(send({.id = 80, .index = 90, .records = {creation("y")}}).success);
  offer.id = 81;
  offer.index = 95;
  r = send(offer);
  EXPECT_FALSE(r.staged.has_value()) << "nothing is staged whole yet";
  EXPECT_TRUE(r.success);
}

// A follower whose disk is full while it stages: the chunk is refused, the log and the status
// say why (the log once, not at every try), and nothing of the old state is lost.
TEST_F(RaftSnapshot, AStuckStagingSaysWhyInTheLogAndTheStatus) {
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    // Room for the leader's term in "raft.json", none for the staging.
    fsx::testing::ScopedFaults full(fsx::testing::Faults{.disk_space = 30});
    EXPECT_FALSE(send(first()).success);
  }
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "raft: snapshot chunk at 0 not staged: no space left on device; the leader sends it again";
  EXPECT_NE(logged.find(line), std::string::npos) << logged;
  EXPECT_EQ(logged.find(line), logged.rfind(line)) << "said once: " << logged;
  EXPECT_NE(info().find(R"("install":{"index":50,"term":3,"staged":0,)"
                        R"("error":"no space left on device"})"),
            std::string::npos)
      << info();
  EXPECT_EQ(eng_->docCount("old").value_or(0), 2u);
  // Room again: the same chunk is taken and the status no longer names a trouble.
  EXPECT_TRUE(send(first()).success);
  EXPECT_NE(info().find(R"("install":{"index":50,"term":3,"staged":2,"error":null})"),
            std::string::npos)
      << info();
  ASSERT_TRUE(send(second()).success);
  EXPECT_TRUE(send(last()).done);
  EXPECT_EQ(info().find(R"("install")"), std::string::npos) << info();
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

// ---- the sending end ----------------------------------------------------------------------------

std::string httpAnswer(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

// What a scripted follower saw of the snapshot sent to it.
struct Received {
  struct Chunk {
    uint64_t id = 0;
    uint64_t index = 0;
    uint64_t offset = 0;
    size_t records = 0;
    size_t bytes = 0;
    bool done = false;
    bool resume = false;
  };
  std::mutex mu;  // guards the members below
  std::vector<Chunk> chunks;
  size_t upserts = 0;
  uint64_t held = 0;            // records of the snapshot taken
  uint64_t base = 0;            // its point, once whole
  uint64_t appended_after = 0;  // prev of the first append after the snapshot
  bool dropped = false;
  std::string offer;  // when set, the answer's "staged" to a resumable first chunk, once
  bool full = false;  // refuses every chunk, as a follower whose disk is full
};

// A voter that grants every pre-vote and vote and takes every append, or (`lagging`) one that holds nothing
// until it has a snapshot: it refuses appends, stages chunks in order (dropping the answer to
// the second chunk once, as a cut connection would) and then takes appends after the snapshot.
testing::ScriptServer::Script scriptedPeer(Received* got) {
  return [got](testing::ScriptServer&, testing::Peer& p, int) {
    while (auto req = p.readRequest()) {
      const std::string_view line(req->data(), req->find("\r\n"));
      const std::string_view body = std::string_view(*req).substr(req->find("\r\n\r\n") + 4);
      std::pmr::monotonic_buffer_resource mr;
      std::string answer = "{}";
      if (line.find("request-vote") != std::string_view::npos ||
          line.find("pre-vote") != std::string_view::npos) {
        if (const auto v = raft::decodeVoteReq(mr, body))
          answer = fmt::format(R"({{"term":{},"granted":true}})", v->term);
      } else if (line.find("append-entries") != std::string_view::npos) {
        if (const auto a = raft::decodeAppendArgs(mr, body)) {
          const uint64_t last = a->entries.empty() ? a->prev.index : a->entries.back().seq;
          bool ok = true;
          if (got != nullptr) {
            std::lock_guard lock(got->mu);
            ok = got->base != 0 && a->prev.index >= got->base;
            if (ok && got->appended_after == 0) got->appended_after = a->prev.index;
          }
          answer = fmt::format(R"({{"term":{},"success":{},"last_index":{}}})", a->term, ok,
                               ok ? last : (got != nullptr ? got->base : 0));
        }
      } else if (const auto c = raft::decodeSnapshotArgs(mr, body); c && got != nullptr) {
        std::lock_guard lock(got->mu);
        got->chunks.push_back({c->snapshot_id, c->last_included_index, c->offset, c->records.size(),
                               body.size(), c->done, c->resume});
        if (got->full) {
          answer = fmt::format(
              R"({{"term":{},"success":false,"last_index":0,"offset":0,"done":false}})", c->term);
          if (!p.send(httpAnswer(answer))) return;
          continue;
        }
        if (c->resumable && c->offset == 0 && !got->offer.empty()) {
          answer = fmt::format(
              R"({{"term":{},"success":false,"last_index":0,"offset":0,"done":false,"staged":{}}})",
              c->term, std::exchange(got->offer, {}));
          if (!p.send(httpAnswer(answer))) return;
          continue;
        }
        if (c->offset == got->held) {
          got->held += c->records.size();
          for (const auto& r : c->records) got->upserts += r.op == oprecord::OpKind::upsert;
        }
        if (c->done) got->base = c->last_included_index;
        if (got->chunks.size() == 2 && !got->dropped) {
          got->dropped = true;
          p.close();
          return;
        }
        answer = fmt::format(R"({{"term":{},"success":true,"last_index":0,"offset":{},"done":{}}})",
                             c->term, got->held, c->done);
      }
      if (!p.send(httpAnswer(answer))) return;
    }
  };
}

std::string infoOf(Cluster& node) {
  std::pmr::monotonic_buffer_resource mr;
  return std::string(node.raftInfo(mr).value_or("{}"));
}

class SnapshotSender : public EngineTest {
 protected:
  void leaderScenario();
  void resumeScenario();
  void healthScenario();
};

// Runs in the child process; its exit status is the verdict.
void SnapshotSender::leaderScenario() {
  // The leader's log was compacted past everything: a follower that holds nothing needs a
  // snapshot of its engine.
  create("books");
  putMany("books", 5000);
  {
    auto log = oplog::Oplog::openWith(dir_ + "/cluster", {});
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE((*log)->installBase(50, 1));
  }
  Received got;
  testing::ScriptServer voter(scriptedPeer(nullptr));
  testing::ScriptServer lagging(scriptedPeer(&got));
  const std::string pv = fmt::format("127.0.0.1:{}", voter.port());
  const std::string pl = fmt::format("127.0.0.1:{}", lagging.port());
  const std::vector<std::string_view> peers{pv, pl};
  auto made = Cluster::init(raftConfig(), *eng_, dir_, peers);
  ASSERT_TRUE(made.has_value());
  Cluster& node = **made;
  node.start();
  const auto appended = [&] {
    std::lock_guard lock(got.mu);
    return got.appended_after != 0;
  };
  for (int i = 0; i < 1500 && !appended(); ++i) sync::sleepMs(20);
  std::lock_guard lock(got.mu);
  if (got.appended_after == 0) {
    // The node's threads go on: leave before anything they use goes away.
    ADD_FAILURE() << "no append after the snapshot; chunks: " << got.chunks.size()
                  << "; node: " << infoOf(node);
    std::_Exit(1);
  }
  EXPECT_GE(got.chunks.size(), 3u);
  if (got.chunks.size() < 3) std::_Exit(1);
  const uint64_t id = got.chunks.front().id;
  const uint64_t index = got.chunks.front().index;
  uint64_t expect = 0;
  for (size_t i = 0; i < got.chunks.size(); ++i) {
    const auto& c = got.chunks[i];
    EXPECT_EQ(c.id, id) << i;
    EXPECT_EQ(c.index, index) << i;
    // Bounded: a few thousand records, never the whole store in one call.
    EXPECT_LE(c.records, 4096u) << i;
    EXPECT_LT(c.bytes, size_t{3} << 20) << i;
    if (i == 2) {
      EXPECT_EQ(c.offset, got.chunks[1].offset) << "the chunk whose answer was lost came again";
    } else {
      EXPECT_EQ(c.offset, expect) << i;
    }
    if (i != 1) expect = c.offset + c.records;
  }
  EXPECT_TRUE(got.chunks.back().done);
  EXPECT_EQ(got.upserts, 5000u);
  // After the snapshot the log goes on right after its point.
  EXPECT_EQ(got.appended_after, index);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs in the child process; its exit status is the verdict.
void SnapshotSender::resumeScenario() {
  create("books");
  putMany("books", 300);
  create("films");
  putMany("films", 20);
  {
    auto log = oplog::Oplog::openWith(dir_ + "/cluster", {});
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE((*log)->installBase(50, 1));
  }
  // The follower staged "books" whole from the previous leader's snapshot at 50.
  Received got{.dropped = true, .offer = R"({"index":50,"term":1,"indices":["books"]})"};
  testing::ScriptServer voter(scriptedPeer(nullptr));
  testing::ScriptServer lagging(scriptedPeer(&got));
  const std::string pv = fmt::format("127.0.0.1:{}", voter.port());
  const std::string pl = fmt::format("127.0.0.1:{}", lagging.port());
  const std::vector<std::string_view> peers{pv, pl};
  auto made = Cluster::init(raftConfig(), *eng_, dir_, peers);
  ASSERT_TRUE(made.has_value());
  Cluster& node = **made;
  node.start();
  const auto appended = [&] {
    std::lock_guard lock(got.mu);
    return got.appended_after != 0;
  };
  for (int i = 0; i < 1500 && !appended(); ++i) sync::sleepMs(20);
  std::lock_guard lock(got.mu);
  if (got.appended_after == 0 || got.chunks.size() < 2) {
    ADD_FAILURE() << "no append after the snapshot; chunks: " << got.chunks.size()
                  << "; node: " << infoOf(node);
    std::_Exit(1);
  }
  // The first transfer was offered the staged part; the next goes on with it at its point,
  // without "books", and the log then goes on after that point.
  EXPECT_FALSE(got.chunks[0].resume);
  for (size_t i = 1; i < got.chunks.size(); ++i) {
    EXPECT_TRUE(got.chunks[i].resume) << i;
    EXPECT_EQ(got.chunks[i].index, 50u) << i;
    EXPECT_NE(got.chunks[i].id, got.chunks[0].id) << i;
  }
  EXPECT_TRUE(got.chunks.back().done);
  EXPECT_EQ(got.upserts, 20u) << "only the documents of the index not staged whole";
  EXPECT_EQ(got.appended_after, 50u);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// Runs in the child process; its exit status is the verdict.
void SnapshotSender::healthScenario() {
  create("books");
  putMany("books", 50);
  {
    auto log = oplog::Oplog::openWith(dir_ + "/cluster", {});
    ASSERT_TRUE(log.has_value());
    ASSERT_TRUE((*log)->installBase(50, 1));
  }
  Received got{.dropped = true, .full = true};
  testing::ScriptServer voter(scriptedPeer(nullptr));
  testing::ScriptServer lagging(scriptedPeer(&got));
  const std::string pv = fmt::format("127.0.0.1:{}", voter.port());
  const std::string pl = fmt::format("127.0.0.1:{}", lagging.port());
  const std::vector<std::string_view> peers{pv, pl};
  auto made = Cluster::init(raftConfig(), *eng_, dir_, peers);
  ASSERT_TRUE(made.has_value());
  Cluster& node = **made;
  node.start();
  const auto chunks = [&] {
    std::lock_guard lock(got.mu);
    return got.chunks.size();
  };
  // Every transfer is refused at once, and the next tried a moment later: between two of them
  // the follower answers, nothing is being sent, and it still lacks the data.
  for (int i = 0; i < 1500 && chunks() < 3; ++i) sync::sleepMs(20);
  EXPECT_GE(chunks(), 3u);
  for (int i = 0; i < 150; ++i) {
    if (node.healthFigures(false).green) {
      ADD_FAILURE() << "green while a follower needs a snapshot; node: " << infoOf(node);
      std::_Exit(1);
    }
    sync::sleepMs(20);
  }
  {
    std::lock_guard lock(got.mu);
    got.full = false;
  }
  bool green = false;
  for (int i = 0; i < 1500 && !green; ++i) {
    green = node.healthFigures(false).green;
    sync::sleepMs(20);
  }
  EXPECT_TRUE(green) << "green once the install is complete; node: " << infoOf(node);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(SnapshotSender, HealthIsNotGreenWhileAFollowerNeedsAnInstallAndIsOnceItHasIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(healthScenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SnapshotSender, ALeaderGoesOnWithWhatTheFollowerStagedOfAnotherLeadersSnapshot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(resumeScenario(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SnapshotSender, ChunksInOrderAndTheOneWhoseAnswerWasLostSentAgain) {
  // The node's threads run for the life of the process: the scenario runs in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(leaderScenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvl::cluster::cluster
