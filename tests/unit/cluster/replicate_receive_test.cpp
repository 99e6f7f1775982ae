// The receiving end of replication answers for every record it applied, also when its request
// arena runs out part way through a batch: what is applied is logged, and nothing unwinds.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <string_view>

#include "cluster/cluster.h"
#include "engine/local_test_fixture.h"
#include "mem_budget.h"

namespace kvl::cluster::cluster {
namespace {

using engine::local::testutil::EngineTest;

class ReplicateReceive : public EngineTest {};

TEST_F(ReplicateReceive, AnArenaRunningOutKeepsAppliedAndLoggedInStep) {
  create("logs");
  Config cfg;
  cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
  auto made = Cluster::init(cfg, *eng_, dir_, {});
  ASSERT_TRUE(made.has_value());
  Cluster& node = **made;
  const uint64_t start = node.logEnd();
  uint64_t have = start;
  int refused = 0;
  for (std::size_t limit = 256; limit <= (std::size_t{32} << 10); limit += 64) {
    SCOPED_TRACE(limit);
    std::pmr::string body(std::pmr::new_delete_resource());
    std::vector<std::string> ids;
    for (uint64_t k = 1; k <= 3; ++k) ids.push_back("d" + std::to_string(have + k));
    for (uint64_t k = 1; k <= 3; ++k) {
      const oprecord::Record r{.seq = have + k,
                               .index = "logs",
                               .id = ids[k - 1],
                               .dseq = static_cast<int64_t>(have + k),
                               .version = 1,
                               .payload = R"({"title":"a fairly long title to decode","n":1})",
                               .op = oprecord::OpKind::upsert};
      r.encodeTo(body);
      body.push_back('\n');
    }
    mem_budget::LimitAllocator budget(mem_budget::processAllocator(), limit);
    std::pmr::monotonic_buffer_resource arena(64, &budget);
    Cluster::ReplicateResult got;
    ASSERT_NO_THROW(got = node.handleReplicate(arena, body));
    if (got.status != 200) ++refused;
    // Whatever was taken is in the log, and the answer says exactly how far that goes.
    EXPECT_EQ(node.logEnd(), got.applied_or_have);
    ASSERT_GE(got.applied_or_have, have);
    have = got.applied_or_have;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(have, start);
  auto n = eng_->docCount("logs");
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, have - start);
}

std::string upsertLine(uint64_t seq) {
  std::pmr::string line(std::pmr::new_delete_resource());
  const oprecord::Record r{.seq = seq,
                           .index = "logs",
                           .id = "d" + std::to_string(seq),
                           .dseq = static_cast<int64_t>(seq),
                           .version = 1,
                           .payload = R"({"n":1})",
                           .op = oprecord::OpKind::upsert};
  r.encodeTo(line);
  line.push_back('\n');
  return std::string(line);
}

// A primary's own write takes the next number when its record reaches the log; a replicated
// record applied meanwhile would take the same one. So records that continue the log wait
// (503, the sender retries) while an own write is under way; those the log holds pass.
TEST_F(ReplicateReceive, RecordsContinuingTheLogWaitWhileAnOwnWriteIsUnderWay) {
  create("logs");
  Config cfg;
  cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
  auto made = Cluster::init(cfg, *eng_, dir_, {});
  ASSERT_TRUE(made.has_value());
  Cluster& node = **made;
  std::pmr::monotonic_buffer_resource arena;
  ASSERT_EQ(node.handleReplicate(arena, upsertLine(1)).status, 200);

  ASSERT_TRUE(node.admitOwnWrite());  // alone: this node is the primary
  const auto held = node.handleReplicate(arena, upsertLine(1));
  EXPECT_EQ(held.status, 200);
  EXPECT_EQ(held.applied_or_have, 1u);
  const auto waits = node.handleReplicate(arena, upsertLine(1) + upsertLine(2));
  EXPECT_EQ(waits.status, 503);
  EXPECT_EQ(waits.applied_or_have, 1u);
  EXPECT_EQ(node.logEnd(), 1u);
  EXPECT_EQ(eng_->docCount("logs").value_or(0), 1u);
  node.endOwnWrite();

  const auto taken = node.handleReplicate(arena, upsertLine(1) + upsertLine(2));
  EXPECT_EQ(taken.status, 200);
  EXPECT_EQ(taken.applied_or_have, 2u);
  EXPECT_EQ(node.logEnd(), 2u);
  EXPECT_EQ(eng_->docCount("logs").value_or(0), 2u);
}

}  // namespace
}  // namespace kvl::cluster::cluster
