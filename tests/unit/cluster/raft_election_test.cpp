// A raft node that wins an election against two scripted peers: its first append carries a
// record of its own term, and it takes no write until that record is committed and applied. A
// follower that stores such a record takes it for no membership change. Pre-votes: a node
// that no majority would vote for, or that hears its leader, raises no term. A leader that
// cannot take writes hands its leadership to a voter that can.
//
// The node's threads run for the life of the process, so the scenario that starts them runs in
// a child process of its own (a death test that must exit 0).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "sync.h"
#include "transport/test_peer.h"

namespace kvl::cluster::cluster {
namespace {

using engine::local::testutil::EngineTest;
namespace json = api::jsonutil;

// What the scripted peers saw of the leader's append-entries calls, in arrival order.
struct Seen {
  struct Append {
    uint64_t term = 0;
    uint64_t prev = 0;
    std::vector<oprecord::Record> entries;
    std::vector<std::string> payloads{};  // the entries' payloads, owned
  };
  std::mutex mu;  // guards appends, stand_asks
  std::vector<Append> appends;
  std::vector<std::string> stand_asks;  // the bodies of the leader's requests to stand
  std::atomic<bool> ack{false};         // answer appends (else: no answer at all)
  // Say in the answers that this peer could take writes; it says it applied what the leader's
  // commit point covers of what it holds, as a follower would.
  std::atomic<bool> ready{false};
  [[nodiscard]] size_t standAsks() {
    std::lock_guard lock(mu);
    return stand_asks.size();
  }
};

std::string httpAnswer(std::string_view body) {
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

// A voter that grants every pre-vote and vote, once `ack` is set takes every append (saying
// whether it is `ready`), and stands whenever the leader asks it to.
testing::ScriptServer::Script votingPeer(Seen& seen) {
  return [&seen](testing::ScriptServer&, testing::Peer& p, int) {
    while (auto req = p.readRequest()) {
      const size_t head_end = req->find("\r\n\r\n");
      const std::string_view line(req->data(), req->find("\r\n"));
      const std::string_view body = std::string_view(*req).substr(head_end + 4);
      std::pmr::monotonic_buffer_resource mr;
      std::string answer = "{}";
      if (line.find("/internal/raft/request-vote") != std::string_view::npos ||
          line.find("/internal/raft/pre-vote") != std::string_view::npos) {
        if (const auto v = raft::decodeVoteReq(mr, body))
          answer = fmt::format(R"({{"term":{},"granted":true}})", v->term);
      } else if (line.find("/internal/raft/append-entries") != std::string_view::npos) {
        if (const auto a = raft::decodeAppendArgs(mr, body)) {
          Seen::Append got{.term = a->term, .prev = a->prev.index, .entries = a->entries};
          for (oprecord::Record& r : got.entries) {
            got.payloads.emplace_back(r.payload);
            r.payload = {};
            r.index = {};
            r.id = {};
          }
          {
            std::lock_guard lock(seen.mu);
            seen.appends.push_back(std::move(got));
          }
          const uint64_t last = a->entries.empty() ? a->prev.index : a->entries.back().seq;
          if (seen.ack)
            answer = fmt::format(
                R"({{"term":{},"success":true,"last_index":{},"applied":{},"ready":{}}})", a->term,
                last, std::min(a->leader_commit, last), seen.ready.load());
        }
      } else if (line.find("/internal/raft/timeout-now") != std::string_view::npos) {
        if (const auto t = raft::decodeTimeoutNow(mr, body)) {
          std::lock_guard lock(seen.mu);
          seen.stand_asks.emplace_back(body);
          answer = fmt::format(R"({{"term":{},"granted":true}})", t->term);
        }
      }
      if (!p.send(httpAnswer(answer))) return;
    }
  };
}

// Polls `pred` every 20 ms for up to `ms`.
bool waitUntil(const std::function<bool()>& pred, int ms) {
  for (int waited = 0; waited <= ms; waited += 20) {
    if (pred()) return true;
    sync::sleepMs(20);
  }
  return pred();
}

std::string infoOf(Cluster& node) {
  std::pmr::monotonic_buffer_resource mr;
  return std::string(node.raftInfo(mr).value_or("{}"));
}

std::string addrOf(const testing::ScriptServer& peer) {
  return fmt::format("127.0.0.1:{}", peer.port());
}

class RaftElection : public EngineTest {
 protected:
  // A raft node at 127.0.0.1:1 (election time-out 1,295 ms) on this engine, voting with `peers`.
  std::unique_ptr<Cluster> raftNode(std::vector<std::string_view> peers) {
    Config cfg;
    cfg.mode = Mode::raft;
    cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
    auto made = Cluster::init(cfg, *eng_, dir_, peers);
    return made ? std::move(*made) : nullptr;
  }
  void leaderScenario();
  void refusedScenario();
  void handOverScenario();
  void standScenario();
  // The engine on the same directory with the index "books" listed but still opening, as
  // after a restart whose stores take long to open.
  void openingEngine() {
    create("books");
    reopen();
    eng_.reset();
    auto e = engine::local::Engine::init(dir_, {.open_later = true});
    ASSERT_TRUE(e.has_value());
    eng_ = std::move(*e);
    ASSERT_TRUE(eng_->openingAtStart());
  }
};

// Runs in the child process; its exit status is the verdict.
void RaftElection::leaderScenario() {
  Seen seen;
  seen.ready = true;  // whether the peers could lead changes nothing while this node can
  testing::ScriptServer a(votingPeer(seen));
  testing::ScriptServer b(votingPeer(seen));
  const std::string pa = addrOf(a);
  const std::string pb = addrOf(b);
  const auto made = raftNode({pa, pb});
  ASSERT_TRUE(made);
  Cluster& node = *made;
  node.start();
  ASSERT_TRUE(waitUntil([&] { return node.raftLeader(); }, 10000)) << infoOf(node);

  // Not caught up: no write is admitted, and one that reaches the op sink is not logged.
  EXPECT_FALSE(node.raftCaughtUp());
  EXPECT_FALSE(node.admitsWrites());
  Cluster::beginWrite();
  std::pmr::monotonic_buffer_resource mr;
  ASSERT_TRUE(eng_->createIndex(mr, "early", std::nullopt).has_value());
  EXPECT_EQ(node.finishWriteOutcome(), Cluster::WriteOutcome::not_committed);
  EXPECT_EQ(node.logEnd(), 1u) << infoOf(node);

  // The first append to a peer carries the opening record: seq 1, this term, a
  // configuration change with nothing in it.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard lock(seen.mu);
        return !seen.appends.empty();
      },
      3000));
  {
    std::lock_guard lock(seen.mu);
    const Seen::Append& first = seen.appends.front();
    ASSERT_EQ(first.entries.size(), 1u);
    EXPECT_EQ(first.prev, 0u);
    EXPECT_EQ(first.entries[0].seq, 1u);
    EXPECT_EQ(first.entries[0].op, oprecord::OpKind::config_change);
    EXPECT_EQ(first.entries[0].term, first.term);
    EXPECT_EQ(first.payloads[0], "");
  }
  // Still refused while the peers do not take it, however long that lasts.
  sync::sleepMs(600);
  EXPECT_FALSE(node.admitsWrites());

  seen.ack = true;
  ASSERT_TRUE(waitUntil([&] { return node.admitsWrites(); }, 5000)) << infoOf(node);
  Cluster::beginWrite();
  ASSERT_TRUE(eng_->createIndex(mr, "books", std::nullopt).has_value());
  EXPECT_EQ(node.finishWriteOutcome(), Cluster::WriteOutcome::committed) << infoOf(node);
  EXPECT_TRUE(eng_->exists("books"));
  EXPECT_FALSE(eng_->exists("early"));
  // A leader that takes writes keeps its leadership, however ready its followers say they are.
  sync::sleepMs(1500);
  EXPECT_EQ(seen.standAsks(), 0u);
  EXPECT_TRUE(node.raftLeader());
  EXPECT_TRUE(node.admitsWrites());
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(RaftElection, ANewLeaderOpensItsTermAndTakesWritesOnlyOnceThatIsCommitted) {
  // Re-run from a fresh process: the store's background threads do not survive a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(leaderScenario(), ::testing::ExitedWithCode(0), "");
}

// A leader whose indexes are still opening after a restart hands its leadership to a voter
// that says it could take writes: it holds writes back, asks that voter (and no other) to stand
// for its term, and follows it once it stands. A voter that is not ready is not asked, and
// until one is, the leader goes on as it is.
void RaftElection::handOverScenario() {
  openingEngine();
  Seen sa;
  Seen sb;
  sa.ack = true;
  sb.ack = true;
  testing::ScriptServer a(votingPeer(sa));
  testing::ScriptServer b(votingPeer(sb));
  const std::string pa = addrOf(a);
  const std::string pb = addrOf(b);
  const auto made = raftNode({pa, pb});
  ASSERT_TRUE(made);
  Cluster& node = *made;
  node.start();
  ASSERT_TRUE(waitUntil([&] { return node.admitsWrites(); }, 10000)) << infoOf(node);

  // Past the time a new leader gets to catch up, no voter is ready: it stays.
  sync::sleepMs(1500);
  EXPECT_EQ(sa.standAsks() + sb.standAsks(), 0u);
  EXPECT_TRUE(node.admitsWrites()) << infoOf(node);

  sa.ready = true;
  ASSERT_TRUE(waitUntil([&] { return sa.standAsks() > 0; }, 3000)) << infoOf(node);
  EXPECT_FALSE(node.admitsWrites()) << "writes are held back while the leadership passes";
  EXPECT_TRUE(node.raftLeader());
  EXPECT_EQ(sb.standAsks(), 0u);
  uint64_t term = 0;
  {
    std::lock_guard lock(sa.mu);
    std::pmr::monotonic_buffer_resource mr;
    const auto t = raft::decodeTimeoutNow(mr, sa.stand_asks.front());
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->leader, "127.0.0.1:1");
    term = t->term;
  }
  EXPECT_NE(infoOf(node).find(fmt::format(R"("role":"leader","term":{})", term)),
            std::string::npos);

  // The voter stands in the next term with the log the leader has: it gets the vote.
  std::pmr::monotonic_buffer_resource mr;
  const uint64_t last = node.logEnd();
  const std::string_view vote = node.handleRaftVote(
      mr, fmt::format(R"({{"term":{},"candidate":"{}","last_index":{},"last_term":{}}})", term + 1,
                      pa, last, term));
  EXPECT_EQ(vote, fmt::format(R"({{"term":{},"granted":true}})", term + 1));
  EXPECT_FALSE(node.raftLeader());
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(RaftElection, ALeaderThatCannotTakeWritesHandsOverToAReadyVoter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(handOverScenario(), ::testing::ExitedWithCode(0), "");
}

// The receiving end: a follower says in its append answers what it applied and whether it
// could take writes (not while its indexes open), and heeds a request to stand only from the
// leader of its current term, and only when it could; the request itself moves nothing.
TEST_F(RaftElection, AFollowerStandsWhenItsLeaderAsksOnlyIfItCouldTakeWrites) {
  openingEngine();
  const auto made = raftNode({"127.0.0.1:2", "127.0.0.1:3"});
  ASSERT_TRUE(made);
  Cluster& node = *made;
  std::pmr::monotonic_buffer_resource mr;
  const std::string_view heartbeat =
      R"({"term":2,"leader":"127.0.0.1:2","prev_index":0,"prev_term":0,"leader_commit":0,)"
      R"("entries":[]})";
  const auto stand = [&](std::string_view body) {
    return std::string(node.handleRaftTimeoutNow(mr, body));
  };
  EXPECT_EQ(node.handleRaftAppend(mr, heartbeat),
            R"({"term":2,"success":true,"last_index":0,"applied":0,"ready":false})");
  EXPECT_EQ(stand(R"({"term":2,"leader":"127.0.0.1:2"})"), R"({"term":2,"granted":false})")
      << "its indexes are still opening";

  ASSERT_EQ(eng_->recoverIndexes({}).opened, 1u);
  EXPECT_FALSE(eng_->openingAtStart());
  EXPECT_EQ(node.handleRaftAppend(mr, heartbeat),
            R"({"term":2,"success":true,"last_index":0,"applied":0,"ready":true})");
  const std::string raft_json = dir_ + "/cluster/raft.json";
  const auto durable = fsx::readWhole(raft_json);
  struct Case {
    std::string_view body;
    std::string_view answer;
    const char* why;
  } cases[] = {
      {R"({"term":2,"leader":"127.0.0.1:3"})", R"({"term":2,"granted":false})", "not its leader"},
      {R"({"term":1,"leader":"127.0.0.1:2"})", R"({"term":2,"granted":false})", "a past term"},
      {R"({"term":3,"leader":"127.0.0.1:2"})", R"({"term":2,"granted":false})", "a later term"},
      {R"({"term":2})", "{}", "no leader named"},
      {R"({"term":2,"leader":"127.0.0.1:2"})", R"({"term":2,"granted":true})", "its leader"},
  };
  for (const Case& c : cases) EXPECT_EQ(stand(c.body), c.answer) << c.why;
  EXPECT_EQ(fsx::readWhole(raft_json), durable) << "neither term nor vote moved";
  EXPECT_NE(infoOf(node).find(R"("role":"follower","term":2,"leader":"127.0.0.1:2")"),
            std::string::npos)
      << infoOf(node);
}

// A follower stores the opening record of a leader's term like any other record; it neither
// changes the voters nor leaves a membership change in flight ("members.json" keeps base 0).
TEST_F(RaftElection, AFollowerTakesTheOpeningRecordForNoMembershipChange) {
  const auto made = raftNode({"127.0.0.1:2", "127.0.0.1:3"});
  ASSERT_TRUE(made);
  Cluster& node = *made;
  const std::string members = dir_ + "/cluster/members.json";
  const auto before = fsx::readWhole(members);
  ASSERT_TRUE(before.has_value());
  std::pmr::monotonic_buffer_resource mr;
  const std::string_view answer = node.handleRaftAppend(
      mr, R"({"term":4,"leader":"127.0.0.1:2","prev_index":0,"prev_term":0,"leader_commit":0,)"
          R"("entries":[{"seq":1,"op":"config_change","index":"","term":4}]})");
  EXPECT_EQ(answer, R"({"term":4,"success":true,"last_index":1,"applied":0,"ready":true})");
  EXPECT_EQ(fsx::readWhole(members), before);
  const std::string info = infoOf(node);
  EXPECT_NE(info.find(R"("voters":3)"), std::string::npos) << info;
}

// The receiving end of pre-votes: granted by the vote's rules while this node hears no leader,
// refused while it does (a leader's call came lately, or an install is under way), refused to
// a stranger; a pre-vote moves neither the term nor the vote.
TEST_F(RaftElection, APreVoteIsRefusedWhileALeaderIsHeardAndChangesNothing) {
  const auto made = raftNode({"127.0.0.1:2", "127.0.0.1:3"});
  ASSERT_TRUE(made);
  Cluster& node = *made;
  const auto preVote = [&](std::string_view candidate, uint64_t term) {
    std::pmr::monotonic_buffer_resource mr;
    return std::string(node.handleRaftPreVote(
        mr, fmt::format(R"({{"term":{},"candidate":"{}","last_index":0,"last_term":0}})", term,
                        candidate)));
  };
  const std::string raft_json = dir_ + "/cluster/raft.json";

  EXPECT_EQ(preVote("127.0.0.1:2", 1), R"({"term":0,"granted":true})");
  EXPECT_EQ(preVote("127.0.0.1:9", 1), R"({"term":0,"granted":false})") << "a stranger";
  EXPECT_NE(infoOf(node).find(R"("term":0)"), std::string::npos) << infoOf(node);

  std::pmr::monotonic_buffer_resource mr;
  ASSERT_EQ(node.handleRaftAppend(mr, R"({"term":1,"leader":"127.0.0.1:3","prev_index":0,)"
                                      R"("prev_term":0,"leader_commit":0,"entries":[]})"),
            R"({"term":1,"success":true,"last_index":0,"applied":0,"ready":true})");
  const auto durable = fsx::readWhole(raft_json);
  EXPECT_EQ(preVote("127.0.0.1:2", 2), R"({"term":1,"granted":false})") << "its leader is heard";
  {
    // An install keeps the leader heard however long it lasts.
    sync::sleepMs(static_cast<uint32_t>(raft::kLeaderLeaseMs) + 100);
    const Cluster::InstallContact installing(node);
    EXPECT_EQ(preVote("127.0.0.1:2", 2), R"({"term":1,"granted":false})") << "an install";
  }
  EXPECT_EQ(preVote("127.0.0.1:2", 2), R"({"term":1,"granted":true})") << "the leader is gone";
  EXPECT_EQ(preVote("127.0.0.1:2", 1), R"({"term":1,"granted":false})") << "a term not above";
  EXPECT_EQ(fsx::readWhole(raft_json), durable) << "neither term nor vote moved";

  // The vote itself is still free in the next term.
  const std::string_view vote = node.handleRaftVote(
      mr, R"({"term":2,"candidate":"127.0.0.1:2","last_index":0,"last_term":0})");
  EXPECT_EQ(vote, R"({"term":2,"granted":true})");
}

// Asked about pre-votes and votes: counts both kinds, refuses every pre-vote and would grant
// every vote (so a node that skipped the pre-vote would win).
struct Asked {
  std::atomic<int> pre_votes{0};
  std::atomic<int> votes{0};
};

testing::ScriptServer::Script refusingPeer(Asked& asked) {
  return [&asked](testing::ScriptServer&, testing::Peer& p, int) {
    while (auto req = p.readRequest()) {
      const std::string_view line(req->data(), req->find("\r\n"));
      const std::string_view body = std::string_view(*req).substr(req->find("\r\n\r\n") + 4);
      std::pmr::monotonic_buffer_resource mr;
      std::string answer = "{}";
      if (const auto v = raft::decodeVoteReq(mr, body)) {
        const bool pre = line.find("/internal/raft/pre-vote") != std::string_view::npos;
        ++(pre ? asked.pre_votes : asked.votes);
        answer = pre ? fmt::format(R"({{"term":{},"granted":false}})", v->term - 1)
                     : fmt::format(R"({{"term":{},"granted":true}})", v->term);
      }
      if (!p.send(httpAnswer(answer))) return;
    }
  };
}

// Runs in the child process; its exit status is the verdict.
void RaftElection::refusedScenario() {
  Asked asked;
  testing::ScriptServer a(refusingPeer(asked));
  testing::ScriptServer b(refusingPeer(asked));
  const std::string pa = addrOf(a);
  const std::string pb = addrOf(b);
  const auto made = raftNode({pa, pb});
  ASSERT_TRUE(made);
  Cluster& node = *made;
  {
    // While an install is under way the node asks nobody, past any time-out.
    const Cluster::InstallContact installing(node);
    node.start();
    sync::sleepMs(3500);
    EXPECT_EQ(asked.pre_votes.load(), 0);
  }
  // Then its time-outs run, but no majority would vote for it: it never raises its term.
  ASSERT_TRUE(waitUntil([&] { return asked.pre_votes.load() >= 4; }, 15000)) << infoOf(node);
  EXPECT_EQ(asked.votes.load(), 0);
  const std::string info = infoOf(node);
  EXPECT_NE(info.find(R"("role":"follower","term":0)"), std::string::npos) << info;
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(RaftElection, ANodeThatNoMajorityWouldVoteForNeverRaisesItsTerm) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedScenario(), ::testing::ExitedWithCode(0), "");
}

// Asked by its leader to stand, a follower asks for votes at once, without waiting for its
// time-out (which the leader's calls keep pushing) and without a pre-vote (which a voter that
// hears the leader would refuse).
void RaftElection::standScenario() {
  Asked asked;
  testing::ScriptServer a(refusingPeer(asked));
  testing::ScriptServer b(refusingPeer(asked));
  const std::string pa = addrOf(a);
  const std::string pb = addrOf(b);
  const auto made = raftNode({pa, pb});
  ASSERT_TRUE(made);
  Cluster& node = *made;
  node.start();
  std::pmr::monotonic_buffer_resource mr;
  ASSERT_EQ(node.handleRaftAppend(
                mr, fmt::format(R"({{"term":1,"leader":"{}","prev_index":0,"prev_term":0,)"
                                R"("leader_commit":0,"entries":[]}})",
                                pa)),
            R"({"term":1,"success":true,"last_index":0,"applied":0,"ready":true})");
  ASSERT_EQ(node.handleRaftTimeoutNow(mr, fmt::format(R"({{"term":1,"leader":"{}"}})", pa)),
            R"({"term":1,"granted":true})");
  // The leader's next heartbeat comes before the vote; it does not put the election off.
  ASSERT_EQ(node.handleRaftAppend(
                mr, fmt::format(R"({{"term":1,"leader":"{}","prev_index":0,"prev_term":0,)"
                                R"("leader_commit":0,"entries":[]}})",
                                pa)),
            R"({"term":1,"success":true,"last_index":0,"applied":0,"ready":true})");
  // Before its time-out (1,295 ms for this address) would have passed; and only a node that
  // skips the pre-vote can win here: the peers refuse every pre-vote.
  ASSERT_TRUE(waitUntil([&] { return node.raftLeader(); }, 1000)) << infoOf(node);
  EXPECT_EQ(asked.pre_votes.load(), 0);
  EXPECT_GE(asked.votes.load(), 1);
  EXPECT_NE(infoOf(node).find(R"("role":"leader","term":2)"), std::string::npos) << infoOf(node);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(RaftElection, AFollowerAskedToStandAsksForVotesAtOnceWithoutAPreVote) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(standScenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvl::cluster::cluster
