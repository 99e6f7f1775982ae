// Single-primary epochs and full copies, on a real engine and log: a write admitted as the
// primary starts an epoch that its records carry and that a restart never starts again; the
// receiving end answers a record it holds under another epoch by who must take a copy; the
// primary is chosen among the nodes that hold no superseded tail; and a copy replaces the
// engine and restarts the log after its point, or, cut short by a crash, is forgotten or
// finished by the restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory_resource>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"

namespace kvl::cluster::cluster {
namespace {

namespace fs = std::filesystem;
using engine::local::testutil::EngineTest;

// Node addresses as texts sort: ":2" < ":3" < ":5" (this node).
Config config() {
  Config cfg;
  cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 5};
  return cfg;
}

std::string line(const oprecord::Record& r) {
  std::pmr::string out(std::pmr::new_delete_resource());
  r.encodeTo(out);
  out.push_back('\n');
  return std::string(out);
}

oprecord::Record upsert(uint64_t seq, uint64_t term, std::string_view index = "logs") {
  return {.seq = seq,
          .index = index,
          .id = "d" + std::to_string(seq % 3),
          .dseq = static_cast<int64_t>(seq),
          .version = 1,
          .term = term,
          .payload = R"({"n":1})",
          .op = oprecord::OpKind::upsert};
}

// Records seq from..to of `term`, as a replicate body.
std::string run(uint64_t from, uint64_t to, uint64_t term) {
  std::string body;
  for (uint64_t s = from; s <= to; ++s) body += line(upsert(s, term));
  return body;
}

class Resync : public EngineTest {
 protected:
  std::unique_ptr<Cluster> start(std::vector<std::string_view> peers = {}) {
    auto made = Cluster::init(config(), *eng_, dir_, peers);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }
  std::vector<oprecord::Record> logged(Cluster& node) {
    auto recs = node.log().readFrom(mr_, 1, 1000);
    EXPECT_TRUE(recs.has_value());
    return recs ? *recs : std::vector<oprecord::Record>{};
  }
  std::string stateFile() { return fsx::readWhole(dir_ + "/cluster/state.json").value_or(""); }
  size_t indexDirs() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ + "/indices")) n += e.is_directory();
    return n;
  }
};

TEST_F(Resync, AWriteAsThePrimaryStartsAnEpochItsRecordsCarryAndARestartNeverReuses) {
  create("logs");
  uint64_t first = 0;
  {
    auto node = start();
    ASSERT_TRUE(node->admitOwnWrite());  // alone: this node is the primary
    ASSERT_TRUE(put("logs", "a").has_value());
    ASSERT_TRUE(put("logs", "b").has_value());
    node->endOwnWrite();
    const auto recs = logged(*node);
    ASSERT_EQ(recs.size(), 2u);  // the creation was logged by no cluster
    first = recs[0].term;
    EXPECT_EQ(first >> 32, 1u);
    EXPECT_EQ(recs[1].term, first);  // one stint, one epoch
    EXPECT_EQ(node->logEpoch(), first);
    EXPECT_NE(stateFile().find(R"("epoch":)" + std::to_string(first)), std::string::npos)
        << stateFile();
    // Another write of the same stint keeps it.
    ASSERT_TRUE(node->admitOwnWrite());
    ASSERT_TRUE(put("logs", "c").has_value());
    node->endOwnWrite();
    EXPECT_EQ(logged(*node).back().term, first);
  }
  auto node = start();
  ASSERT_TRUE(node->admitOwnWrite());
  ASSERT_TRUE(put("logs", "d").has_value());
  node->endOwnWrite();
  EXPECT_EQ(logged(*node).back().term >> 32, 2u);
}

// A position both logs hold under different epochs: the side with the older one takes a copy.
TEST_F(Resync, ARecordHeldUnderAnotherEpochIsAnsweredByWhoTakesACopy) {
  create("logs");
  auto node = start();
  std::pmr::monotonic_buffer_resource arena;
  ASSERT_EQ(node->handleReplicate(arena, run(1, 4, 7)).status, 200);
  // The same records again: held, nothing to say.
  const auto same = node->handleReplicate(arena, run(1, 5, 7));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.applied_or_have, 5u);

  struct Case {
    const char* name;
    std::string body;
    std::optional<Cluster::ReplicatePrev> prev;
    bool resync;
  };
  const std::vector<Case> cases = {
      {"a held record of a newer epoch", run(3, 6, 9), std::nullopt, true},
      {"a held record of an older epoch", run(3, 6, 2), std::nullopt, false},
      {"the point before of a newer epoch", run(6, 6, 9), Cluster::ReplicatePrev{5, 9}, true},
      {"the point before of an older epoch", run(6, 6, 9), Cluster::ReplicatePrev{5, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = node->handleReplicate(arena, c.body, c.prev);
    EXPECT_EQ(got.status, 409);
    EXPECT_EQ(got.resync, c.resync);
    EXPECT_EQ(got.newer, !c.resync);
    EXPECT_NE(got.reason.find("epoch"), std::string::npos) << got.reason;
    EXPECT_EQ(node->logEnd(), 5u);  // nothing taken
  }
  // Records that continue the log where the sender's do are taken.
  const auto taken = node->handleReplicate(arena, run(6, 7, 9), Cluster::ReplicatePrev{5, 7});
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.applied_or_have, 7u);
  EXPECT_EQ(node->logEpoch(), 9u);
}

TEST_F(Resync, ThePrimaryIsNeverANodeWhoseTailAnotherEpochSuperseded) {
  create("logs");
  auto node = start({"127.0.0.1:2", "127.0.0.1:3"});
  std::pmr::monotonic_buffer_resource arena;
  // This node's log: records 1-3 of epoch 4, then 4-6 of epoch 9.
  ASSERT_EQ(node->handleReplicate(arena, run(1, 3, 4) + run(4, 6, 9)).status, 200);
  const auto report = [&](std::string_view who, std::string_view rest) {
    const std::string doc = R"({"node":"127.0.0.1:)" + std::string(who) + R"(","primary":"",)" +
                            std::string(rest) + "}";
    const Cluster::Asked asked{.ms = 0,
                               .of = *transport::Addr::parse("127.0.0.1:" + std::string(who))};
    node->mergeStateJson(arena, doc, &asked);
  };
  struct Case {
    const char* name;
    std::string two;    // what 127.0.0.1:2 reports
    std::string three;  // and 127.0.0.1:3
    std::string primary;
  };
  const std::vector<Case> cases = {
      {"the smallest holds records of epoch 4 where this node's are of 9",
       R"("last_seq":8,"epoch":4,"epoch_from":1)", R"("last_seq":6,"epoch":9,"epoch_from":4)",
       "127.0.0.1:3"},
      {"the smallest is only behind", R"("last_seq":3,"epoch":4,"epoch_from":1)",
       R"("last_seq":6,"epoch":9,"epoch_from":4)", "127.0.0.1:2"},
      {"a node of an older version reports no epoch: it is judged by its address",
       R"("last_seq":8)", R"("last_seq":6,"epoch":9,"epoch_from":4)", "127.0.0.1:2"},
      {"both hold superseded tails: this node stands in",
       R"("last_seq":8,"epoch":4,"epoch_from":1)", R"("last_seq":9,"epoch":4,"epoch_from":1)",
       "127.0.0.1:5"},
      {"this node's own tail is superseded", R"("last_seq":8,"epoch":4,"epoch_from":1)",
       R"("last_seq":9,"epoch":12,"epoch_from":5)", "127.0.0.1:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    report("2", c.two);
    report("3", c.three);
    EXPECT_EQ(node->primaryAddr(), c.primary);
  }
}

class ResyncInstall : public Resync {
 protected:
  Cluster::ResyncAnswer chunk(Cluster& node, const Cluster::ResyncChunk& c,
                              const std::vector<oprecord::Record>& recs) {
    std::string body;
    for (const auto& r : recs) body += line(r);
    std::pmr::monotonic_buffer_resource arena;
    return node.handleResync(arena, c, body);
  }
  static oprecord::Record creation(std::string_view index) {
    return {.index = index,
            .payload = R"({"settings":{},"mappings":{}})",
            .op = oprecord::OpKind::create_index};
  }
  static oprecord::Record doc(std::string_view index, std::string_view id) {
    return {.index = index,
            .id = id,
            .dseq = 3,
            .version = 2,
            .payload = R"({"copied":true})",
            .op = oprecord::OpKind::upsert};
  }
};

TEST_F(ResyncInstall, ACopyReplacesTheIndexesAndRestartsTheLogAfterItsPoint) {
  create("old");
  create("logs");
  ASSERT_TRUE(put("old", "x").has_value());
  auto node = start();
  std::pmr::monotonic_buffer_resource arena;
  ASSERT_EQ(node->handleReplicate(arena, run(1, 3, 4)).status, 200);

  const Cluster::ResyncChunk first{.id = 7, .offset = 0, .seq = 40, .term = 9};
  auto a = chunk(*node, first, {creation("fresh"), doc("fresh", "a")});
  ASSERT_EQ(a.status, 200) << a.reason;
  EXPECT_EQ(a.offset, 2u);
  // Until the last chunk the node answers from what it had, and takes no records.
  EXPECT_TRUE(eng_->exists("old"));
  EXPECT_FALSE(eng_->exists("fresh"));
  EXPECT_EQ(node->handleReplicate(arena, run(4, 4, 4)).status, 503);
  // Refused: another transfer meanwhile, a chunk out of place.
  EXPECT_EQ(chunk(*node, {.id = 8, .offset = 0, .seq = 40, .term = 9}, {}).status, 503);
  const auto gap = chunk(*node, {.id = 7, .offset = 5, .seq = 40, .term = 9}, {});
  EXPECT_EQ(gap.status, 409);
  EXPECT_EQ(gap.offset, 2u);
  // The chunk sent again after its answer was lost is held.
  EXPECT_EQ(chunk(*node, first, {creation("fresh"), doc("fresh", "a")}).offset, 2u);

  const auto done =
      chunk(*node, {.id = 7, .offset = 2, .seq = 40, .term = 9, .done = true}, {doc("fresh", "b")});
  ASSERT_EQ(done.status, 200) << done.reason;
  EXPECT_EQ(done.applied_seq, 40u);
  EXPECT_FALSE(eng_->exists("old"));
  EXPECT_EQ(eng_->docCount("fresh").value_or(0), 2u);
  EXPECT_EQ(node->logEnd(), 40u);
  EXPECT_EQ(node->selfSeq(), 40u);
  EXPECT_EQ(node->logEpoch(), 9u);
  EXPECT_FALSE(fs::exists(dir_ + "/cluster/resync.note"));
  // The last chunk sent again is answered as installed; the log goes on after the point.
  EXPECT_EQ(
      chunk(*node, {.id = 7, .offset = 2, .seq = 40, .term = 9, .done = true}, {}).applied_seq,
      40u);
  EXPECT_EQ(node->handleReplicate(arena, line(upsert(41, 9, "fresh"))).applied_or_have, 41u);
  // Another sender's copy of a point the node holds is not taken: it would take it back.
  const auto held =
      chunk(*node, {.id = 11, .offset = 0, .seq = 40, .term = 9}, {creation("other")});
  EXPECT_EQ(held.applied_seq, 40u);
  EXPECT_FALSE(eng_->exists("other"));
  EXPECT_EQ(chunk(*node, {.id = 12, .offset = 0, .seq = 30, .term = 9}, {creation("other")}).status,
            409);
  EXPECT_FALSE(eng_->exists("other"));
  EXPECT_EQ(node->logEnd(), 41u);
  // A copy of an older epoch than the log's would take the node back.
  EXPECT_EQ(chunk(*node, {.id = 9, .offset = 0, .seq = 50, .term = 4}, {}).status, 409);
}

// The copy is read while the sender goes on: it may already stand past records up to the
// sender's log end once it was read ("settle"). One of those the node cannot apply on top of
// the copy (here an upsert into an index a later record deleted, which the copy no longer
// holds) is passed over; past that point a record refused for good asks for a copy again.
TEST_F(ResyncInstall, RecordsTheCopyMayStandPastArePassedOverWhenRefused) {
  auto node = start();
  std::pmr::monotonic_buffer_resource arena;
  const auto done =
      chunk(*node, {.id = 3, .offset = 0, .seq = 40, .term = 9, .done = true, .settle = 43},
            {creation("fresh")});
  ASSERT_EQ(done.status, 200) << done.reason;
  const auto r =
      node->handleReplicate(arena, line(upsert(41, 9, "gone")) + line(upsert(42, 9, "fresh")) +
                                       line(upsert(43, 9, "gone")));
  EXPECT_EQ(r.status, 200) << r.reason;
  EXPECT_EQ(r.applied_or_have, 43u);
  EXPECT_EQ(eng_->docCount("fresh").value_or(0), 1u);
  const auto late =
      node->handleReplicate(arena, line(upsert(44, 9, "fresh")) + line(upsert(45, 9, "gone")));
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.applied_or_have, 44u);
  EXPECT_TRUE(late.resync);
}

TEST_F(ResyncInstall, ARestartForgetsACopyCutShortAndKeepsTheOldState) {
  create("old");
  const size_t before = indexDirs();
  {
    auto node = start();
    ASSERT_EQ(chunk(*node, {.id = 7, .offset = 0, .seq = 40, .term = 9},
                    {creation("fresh"), doc("fresh", "a")})
                  .status,
              200);
    EXPECT_EQ(indexDirs(), before + 1);
  }  // a crash: the staged index stays on disk
  auto node = start();
  EXPECT_EQ(indexDirs(), before);
  EXPECT_TRUE(eng_->exists("old"));
  EXPECT_FALSE(eng_->exists("fresh"));
  EXPECT_FALSE(fs::exists(dir_ + "/cluster/resync.note"));
  EXPECT_EQ(node->logEnd(), 0u);
}

// The swap happened (the engine lists the staged indexes) but the log did not restart after
// the copy's point: the restart does that, and removes the indexes the copy replaced.
TEST_F(ResyncInstall, ARestartFinishesACopyWhoseSwapHappened) {
  create("fresh");
  const std::string replaced = "0000000000000000000000";
  fs::create_directories(dir_ + "/indices/" + replaced);
  fs::create_directories(dir_ + "/cluster");
  ASSERT_TRUE(fsx::writeWholeAtomic(dir_ + "/cluster/resync.note",
                                    R"({"seq":40,"term":9,"uuids":[")" + uuidOf("fresh") +
                                        R"("],"drop":[")" + replaced + R"("]})")
                  .has_value());
  auto node = start();
  EXPECT_EQ(node->logEnd(), 40u);
  EXPECT_EQ(node->selfSeq(), 40u);
  EXPECT_EQ(node->logEpoch(), 9u);
  EXPECT_TRUE(eng_->exists("fresh"));
  EXPECT_FALSE(fs::exists(dir_ + "/indices/" + replaced));
  EXPECT_FALSE(fs::exists(dir_ + "/cluster/resync.note"));
}

}  // namespace
}  // namespace kvl::cluster::cluster
