// The receiving end of replication answers for every record it applied, also when its request
// arena runs out part way through a batch: what is applied is logged, and nothing unwinds.
#include <gtest/gtest.h>

#include <map>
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

std::string line(const oprecord::Record& r) {
  std::pmr::string out(std::pmr::new_delete_resource());
  r.encodeTo(out);
  out.push_back('\n');
  return std::string(out);
}

// A request of interleaved upserts and deletes is applied in runs (one engine call per run of
// one index), leaving the documents its records one by one would. A record the engine refuses
// ends the request there: what is answered as applied, and logged, is exactly what was
// applied, and the record after it is not; the receiver asks the sender for a full copy.
TEST_F(ReplicateReceive, ARequestIsAppliedInRunsAndEndsAtARefusedRecord) {
  create("logs");
  Config cfg;
  cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
  auto made = Cluster::init(cfg, *eng_, dir_, {});
  ASSERT_TRUE(made.has_value());
  Cluster& node = **made;
  std::string body;
  std::map<std::string, int64_t> model;  // id -> the n of its last write
  uint64_t seq = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "d" + std::to_string(i * 7 % 10);
    const std::string src = R"({"n":)" + std::to_string(i) + "}";
    const bool del = i % 3 == 2;
    body += line({.seq = ++seq,
                  .index = "logs",
                  .id = id,
                  .dseq = static_cast<int64_t>(seq),
                  .version = del ? 0 : 1,
                  .payload = del ? std::string_view() : std::string_view(src),
                  .op = del ? oprecord::OpKind::delete_ : oprecord::OpKind::upsert});
    if (del)
      model.erase(id);
    else
      model[id] = i;
  }
  body +=
      line({.seq = ++seq, .index = "more", .payload = "{}", .op = oprecord::OpKind::create_index});
  for (int i = 0; i < 9; ++i)
    body += line({.seq = ++seq,
                  .index = "more",
                  .id = "m" + std::to_string(i),
                  .dseq = static_cast<int64_t>(seq),
                  .version = 1,
                  .payload = R"({"n":1})",
                  .op = oprecord::OpKind::upsert});
  const uint64_t last_good = seq;
  body += line({.seq = ++seq,
                .index = "gone",
                .id = "x",
                .dseq = 1,
                .version = 1,
                .payload = R"({"n":1})",
                .op = oprecord::OpKind::upsert});
  body += line({.seq = ++seq,
                .index = "logs",
                .id = "late",
                .dseq = static_cast<int64_t>(seq),
                .version = 1,
                .payload = R"({"n":1})",
                .op = oprecord::OpKind::upsert});

  std::pmr::monotonic_buffer_resource arena;
  const auto got = node.handleReplicate(arena, body);
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(got.applied_or_have, last_good);
  EXPECT_EQ(node.logEnd(), last_good);
  // The answer says which record was refused and why, for the sender to tell.
  EXPECT_EQ(got.reason, "record " + std::to_string(last_good + 1) +
                            " (upsert on 'gone') could not be applied: IndexNotFound");
  // Refused for good, it would be refused at every try: the receiver asks for a full copy.
  EXPECT_TRUE(got.resync);
  const auto stats = node.replicationStats();
  EXPECT_EQ(stats.applied_records, last_good);
  EXPECT_LE(stats.apply_batches, 3u);  // the run of "logs", the creation, the run of "more"
  for (int d = 0; d < 10; ++d) {
    const std::string id = "d" + std::to_string(d);
    auto doc = eng_->getDoc(arena, "logs", id);
    ASSERT_TRUE(doc.has_value());
    ASSERT_EQ(doc->has_value(), model.contains(id)) << id;
    if (doc->has_value())
      EXPECT_EQ((*doc)->source, R"({"n":)" + std::to_string(model[id]) + "}") << id;
  }
  EXPECT_FALSE(eng_->getDoc(arena, "logs", "late")->has_value());
  EXPECT_EQ(eng_->docCount("more").value_or(0), 9u);
}

// A line the receiver cannot read (a kind of record a newer version writes) ends the request
// there with 400: what came before is applied and logged, and the answer names the record and
// its kind. A gap is a 409 without a reason: the sender's usual way to find the end.
TEST_F(ReplicateReceive, AnUnreadableRecordIsNamedAndAGapIsNot) {
  create("logs");
  Config cfg;
  cfg.advertise = transport::Addr{.host = "127.0.0.1", .port = 1};
  auto made = Cluster::init(cfg, *eng_, dir_, {});
  ASSERT_TRUE(made.has_value());
  Cluster& node = **made;
  const uint64_t start = node.logEnd();
  std::string body = upsertLine(start + 1) + upsertLine(start + 2);
  body += R"({"seq":)" + std::to_string(start + 3) +
          R"(,"op":"shard_move","index":"logs"})"
          "\n";
  body += upsertLine(start + 4);
  std::pmr::monotonic_buffer_resource arena;
  const auto got = node.handleReplicate(arena, body);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.applied_or_have, start + 2);
  EXPECT_EQ(node.logEnd(), start + 2);
  EXPECT_EQ(got.reason,
            "record " + std::to_string(start + 3) + R"( of kind "shard_move" could not be read)");
  const auto gap = node.handleReplicate(arena, upsertLine(start + 9));
  EXPECT_EQ(gap.status, 409);
  EXPECT_EQ(gap.applied_or_have, start + 2);
  EXPECT_EQ(gap.reason, "");
}

}  // namespace
}  // namespace kvl::cluster::cluster
