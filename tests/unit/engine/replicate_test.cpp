// Reads by id and the receiving end of replication: records applied as they come, again and
// again, without being logged a second time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "engine/local_test_fixture.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;

TEST_F(EngineTest, ReadsGiveAbsentForMissingIdsAndRepeatResults) {
  create("logs");
  ASSERT_TRUE(put("logs", "a", R"({"n":5})").has_value());
  auto missing = eng_->getDoc(mr_, "logs", "zzz");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(eng_->getDoc(mr_, "nope", "a").error(), Err::IndexNotFound);
  const std::string_view ids[] = {"a", "b", "a"};
  auto many = eng_->bulkGetDocs(mr_, "logs", ids);
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), 3u);
  ASSERT_TRUE((*many)[0].has_value());
  EXPECT_FALSE((*many)[1].has_value());
  ASSERT_TRUE((*many)[2].has_value());
  EXPECT_EQ((*many)[2]->source, R"({"n":5})");
  EXPECT_EQ((*many)[0]->seq, (*many)[2]->seq);
}

TEST_F(EngineTest, ReplicatedUpsertStoresItsOwnNumbersAndRaisesTheCounter) {
  create("logs");
  create("busy");
  state("busy").next_seq = 100;
  state("logs").next_seq = 10;
  const oprecord::Record up{.index = "logs",
                            .id = "x",
                            .dseq = 41,
                            .version = 7,
                            .payload = R"({"n":1})",
                            .op = oprecord::OpKind::upsert};
  eng_->op_sink = rec_.sink();
  // Applied twice: the same stored document, no record handed on.
  ASSERT_TRUE(eng_->applyReplicated(mr_, up).has_value());
  ASSERT_TRUE(eng_->applyReplicated(mr_, up).has_value());
  EXPECT_EQ(state("logs").next_seq.load(), 42u);
  auto got = eng_->getDoc(mr_, "logs", "x");
  EXPECT_EQ((*got)->version, 7);
  EXPECT_EQ((*got)->seq, 41);
  EXPECT_EQ(*eng_->docCount("logs"), 1u);
  oprecord::Record busy = up;
  busy.index = "busy";
  ASSERT_TRUE(eng_->applyReplicated(mr_, busy).has_value());
  EXPECT_EQ(state("busy").next_seq.load(), 100u);
  EXPECT_TRUE(rec_.recs.empty());
  EXPECT_FALSE(Engine::suppress_emit);  // cleared again after the call

  oprecord::Record bad = up;
  bad.payload = "{not json";
  EXPECT_EQ(eng_->applyReplicated(mr_, bad).error(), Err::BadDocument);
  oprecord::Record lost = up;
  lost.index = "nope";
  EXPECT_EQ(eng_->applyReplicated(mr_, lost).error(), Err::IndexNotFound);
}

TEST_F(EngineTest, ReplicatedDeletesChangeTheMutationVersionAndRepeatHarmlessly) {
  create("logs");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(put("logs", fmt::format("d{}", i), fmt::format(R"({{"n":{}}})", i)).has_value());
  }
  IndexState& st = state("logs");
  const oprecord::Record del{.index = "logs", .id = "d0", .op = oprecord::OpKind::delete_};
  const oprecord::Record dbf{
      .index = "logs", .payload = "n >= 2", .op = oprecord::OpKind::delete_by_filter};
  uint64_t v = st.mutation_version.load();
  ASSERT_TRUE(eng_->applyReplicated(mr_, del).has_value());
  EXPECT_GT(st.mutation_version.load(), v);
  v = st.mutation_version.load();
  ASSERT_TRUE(eng_->applyReplicated(mr_, del).has_value());  // already gone: fine, no change
  EXPECT_EQ(st.mutation_version.load(), v);
  // A query with the record's own filter, before and after: what it deleted is gone from it.
  auto matching = [&] {
    auto r = st.coll.query({.filter = "n >= 2", .topk = 10});
    EXPECT_TRUE(r.has_value());
    return r ? r->count() : size_t{99};
  };
  EXPECT_EQ(matching(), 2u);
  ASSERT_TRUE(eng_->applyReplicated(mr_, dbf).has_value());
  EXPECT_GT(st.mutation_version.load(), v);
  EXPECT_EQ(matching(), 0u);
  ASSERT_TRUE(eng_->applyReplicated(mr_, dbf).has_value());
  EXPECT_EQ(*eng_->docCount("logs"), 1u);
  EXPECT_EQ(matching(), 0u);
}

TEST_F(EngineTest, ReplicatedIndexRecordsToleratePresentAndAbsentIndexes) {
  create("logs");
  ASSERT_TRUE(put("logs", "a").has_value());
  const oprecord::Record again{.index = "logs",
                               .payload = R"({"settings":{},"mappings":{}})",
                               .op = oprecord::OpKind::create_index};
  ASSERT_TRUE(eng_->applyReplicated(mr_, again).has_value());
  EXPECT_EQ(*eng_->docCount("logs"), 1u);  // untouched
  const oprecord::Record drop{.index = "gone", .op = oprecord::OpKind::delete_index};
  EXPECT_TRUE(eng_->applyReplicated(mr_, drop).has_value());
  const oprecord::Record mapping{
      .index = "gone", .payload = "{}", .op = oprecord::OpKind::put_mapping};
  EXPECT_TRUE(eng_->applyReplicated(mr_, mapping).has_value());
  const oprecord::Record member{.op = oprecord::OpKind::config_change};
  EXPECT_TRUE(eng_->applyReplicated(mr_, member).has_value());
  const oprecord::Record broken{.index = "x", .payload = "{", .op = oprecord::OpKind::create_index};
  EXPECT_EQ(eng_->applyReplicated(mr_, broken).error(), Err::BadDocument);
}

TEST_F(EngineTest, ATotalFieldsLimitIsLoggedAndHoldsOnTheFollowerToo) {
  // A follower that missed the limit would take mapping changes its primary refused, or
  // refuse the ones it took.
  create("logs", R"({"mappings":{"properties":{"a":{"type":"long"}}}})");
  eng_->op_sink = rec_.sink();
  ASSERT_TRUE(eng_->putTotalFieldsLimit(mr_, "logs", 2).has_value());
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::put_settings);
  EXPECT_EQ(rec_.recs[0].index, "logs");
  EXPECT_EQ(rec_.recs[0].payload, R"({"index.mapping.total_fields.limit":2})");
  // Above the server's cap nothing changes and nothing is logged.
  eng_->max_total_fields = 50;
  auto over = eng_->putTotalFieldsLimit(mr_, "logs", 51);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().err, Err::TooManyFields);
  EXPECT_EQ(over.error().fields_cap, 50);
  EXPECT_EQ(rec_.recs.size(), 1u);

  const auto three =
      json::parse(mr_, R"({"properties":{"b":{"type":"long"},"c":{"type":"long"}}})");
  const std::string other = testutil::makeTempDir("follower");
  {
    auto follower = Engine::init(other);
    ASSERT_TRUE(follower.has_value());
    Engine& f = **follower;
    const oprecord::Record mk{.index = "logs",
                              .payload = R"({"mappings":{"properties":{"a":{"type":"long"}}}})",
                              .op = oprecord::OpKind::create_index};
    ASSERT_TRUE(f.applyReplicated(mr_, mk).has_value());
    ASSERT_TRUE(f.applyReplicated(mr_, rec_.asRecords()[0]).has_value());
    for (Engine* e : {eng_.get(), &f}) {
      auto refused = e->putMapping(mr_, "logs", *three);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().fields_limit, 2);
    }
    // Back to the default, logged as null, and the change is taken on both.
    ASSERT_TRUE(eng_->putTotalFieldsLimit(mr_, "logs", std::nullopt).has_value());
    ASSERT_EQ(rec_.recs.size(), 2u);
    EXPECT_EQ(rec_.recs[1].payload, R"({"index.mapping.total_fields.limit":null})");
    ASSERT_TRUE(f.applyReplicated(mr_, rec_.asRecords()[1]).has_value());
    for (Engine* e : {eng_.get(), &f}) EXPECT_TRUE(e->putMapping(mr_, "logs", *three).has_value());
    // A record for an index the follower no longer has changes nothing; one it cannot read
    // is refused.
    const oprecord::Record gone{.index = "gone",
                                .payload = R"({"index.mapping.total_fields.limit":3})",
                                .op = oprecord::OpKind::put_settings};
    EXPECT_TRUE(f.applyReplicated(mr_, gone).has_value());
    const oprecord::Record bad{.index = "logs",
                               .payload = R"({"index.mapping.total_fields.limit":-1})",
                               .op = oprecord::OpKind::put_settings};
    EXPECT_EQ(f.applyReplicated(mr_, bad).error(), Err::BadDocument);
  }
  testutil::fs::remove_all(other);
}

TEST_F(EngineTest, AWriteBlockIsLoggedRefusesWritesAndLetsReplicatedOnesThrough) {
  create("logs");
  ASSERT_TRUE(put("logs", "a", R"({"n":1})").has_value());
  eng_->op_sink = rec_.sink();
  const SettingChange changes[] = {
      {.path = "blocks.write", .value = json::boolean(true)},
      {.path = "refresh_interval", .value = json::str("30s")},
  };
  ASSERT_TRUE(eng_->putSettings(mr_, "logs", changes).has_value());
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::put_settings);
  EXPECT_EQ(rec_.recs[0].payload, R"({"index.blocks.write":true,"index.refresh_interval":"30s"})");
  EXPECT_TRUE(state("logs").snap().write_blocked);

  // Every client write is refused whole, and nothing is logged.
  EXPECT_EQ(put("logs", "b", R"({"n":2})").error(), Err::WriteBlocked);
  const Engine::BulkDocIn doc{.id = "c", .source = R"({"n":3})"};
  EXPECT_EQ(eng_->bulkIndexDocs(mr_, "logs", std::span(&doc, 1)).error(), Err::WriteBlocked);
  const std::string_view id = "a";
  EXPECT_EQ(eng_->bulkDeleteDocs(mr_, "logs", std::span(&id, 1)).error().err, Err::WriteBlocked);
  EXPECT_EQ(eng_->deleteByFilterCounted("logs", "_seq >= 0").error().err, Err::WriteBlocked);
  EXPECT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(*eng_->docCount("logs"), 1u);

  // A write the log holds from before the block is applied all the same.
  const oprecord::Record early{.index = "logs",
                               .id = "z",
                               .dseq = 100,
                               .version = 1,
                               .payload = R"({"n":9})",
                               .op = oprecord::OpKind::upsert};
  ASSERT_TRUE(eng_->applyReplicated(mr_, early).has_value());
  EXPECT_EQ(*eng_->docCount("logs"), 2u);

  // The logged change, applied on a follower, blocks it too; lifting it reaches it the same way.
  const std::string other = testutil::makeTempDir("follower");
  {
    auto follower = Engine::init(other);
    ASSERT_TRUE(follower.has_value());
    Engine& f = **follower;
    const oprecord::Record mk{
        .index = "logs", .payload = R"({"mappings":{}})", .op = oprecord::OpKind::create_index};
    ASSERT_TRUE(f.applyReplicated(mr_, mk).has_value());
    ASSERT_TRUE(f.applyReplicated(mr_, rec_.asRecords()[0]).has_value());
    const Engine::BulkDocIn one{.id = "f", .source = "{}"};
    EXPECT_EQ(f.bulkIndexDocs(mr_, "logs", std::span(&one, 1)).error(), Err::WriteBlocked);
    auto meta = f.getMeta(mr_, "logs");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(*json::stringify(mr_, meta->settings),
              R"({"index":{"blocks":{"write":true},"refresh_interval":"30s"}})");

    const SettingChange lift{.path = "blocks.write", .value = std::nullopt};
    ASSERT_TRUE(eng_->putSettings(mr_, "logs", std::span(&lift, 1)).has_value());
    EXPECT_EQ(rec_.recs.back().payload, R"({"index.blocks.write":null})");
    ASSERT_TRUE(f.applyReplicated(mr_, rec_.asRecords().back()).has_value());
    for (Engine* e : {eng_.get(), &f})
      EXPECT_TRUE(e->bulkIndexDocs(mr_, "logs", std::span(&one, 1)).has_value());
  }
  testutil::fs::remove_all(other);
}

TEST_F(EngineTest, PrimaryRecordsReplayedOnAFollowerGiveTheSameDocuments) {
  // What a primary logs, applied on a second engine, gives the same documents and versions.
  create("logs");
  eng_->op_sink = rec_.sink();
  ASSERT_TRUE(put("logs", "a", R"({"n":1})").has_value());
  ASSERT_TRUE(put("logs", "a", R"({"n":2})").has_value());
  ASSERT_TRUE(put("logs", "b", R"({"n":3})").has_value());
  ASSERT_TRUE(eng_->deleteDoc(mr_, "logs", "b").has_value());
  const uint64_t primary_next = state("logs").next_seq.load();
  ASSERT_TRUE(eng_->deleteIndex(mr_, "logs").has_value());
  const auto recs = rec_.asRecords();

  const std::string other = testutil::makeTempDir("follower");
  {
    auto follower = Engine::init(other);
    ASSERT_TRUE(follower.has_value());
    Engine& f = **follower;
    // The primary's creation record came before the sink was installed; replay it by hand.
    const oprecord::Record mk{.index = "logs",
                              .payload = R"({"mappings":{"properties":{
        "n":{"type":"integer"}}}})",
                              .op = oprecord::OpKind::create_index};
    ASSERT_TRUE(f.applyReplicated(mr_, mk).has_value());
    for (size_t i = 0; i + 1 < recs.size(); ++i) {
      ASSERT_TRUE(f.applyReplicated(mr_, recs[i]).has_value()) << i;
    }
    auto a = f.getDoc(mr_, "logs", "a");
    ASSERT_TRUE(a.has_value() && a->has_value());
    EXPECT_EQ((*a)->version, 2);
    EXPECT_EQ((*a)->source, R"({"n":2})");
    EXPECT_FALSE(f.getDoc(mr_, "logs", "b")->has_value());
    // The follower goes on above every number the primary handed out, the deletion's too.
    auto next = f.indexDoc(mr_, {.index = "logs", .id = "c", .source = R"({"n":4})"});
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->seq, primary_next);
    ASSERT_TRUE(f.applyReplicated(mr_, recs.back()).has_value());
    EXPECT_FALSE(f.exists("logs"));
  }
  testutil::fs::remove_all(other);
}

// A log of upserts and deletes over a few ids, applied in runs of every length, leaves the
// same documents as the records applied one by one: whatever a run holds of an id (deleted then
// written again, written then deleted, written twice), its last record decides, also across
// the borders of the runs; and the numbering moves past every record of either kind.
TEST_F(EngineTest, RunsOfMixedWritesEndAsTheRecordsAppliedOneByOne) {
  create("one");
  create("runs");
  std::deque<std::string> texts;  // the records borrow them
  std::vector<oprecord::Record> log;
  uint32_t x = 11;
  int64_t versions[5] = {};
  for (int i = 0; i < 400; ++i) {
    x = x * 1103515245 + 12345;
    const int d = static_cast<int>((x >> 16) % 5);
    texts.push_back(fmt::format("d{}", d));
    oprecord::Record r{.id = texts.back(), .dseq = i + 1};
    if ((x >> 8) % 3 == 0) {
      r.op = oprecord::OpKind::delete_;
      versions[d] = 0;
    } else {
      texts.push_back(fmt::format(R"({{"n":{}}})", i));
      r.payload = texts.back();
      r.version = ++versions[d];
    }
    log.push_back(r);
  }
  for (oprecord::Record r : log) {
    r.index = "one";
    ASSERT_TRUE(eng_->applyReplicated(mr_, r).has_value());
  }
  for (size_t i = 0, len = 1; i < log.size(); i += len, len = len % 37 + 1) {
    std::vector<oprecord::Record> run(
        log.begin() + static_cast<std::ptrdiff_t>(i),
        log.begin() + static_cast<std::ptrdiff_t>(std::min(log.size(), i + len)));
    for (auto& r : run) r.index = "runs";
    auto out = eng_->applyReplicatedRun(mr_, run);
    ASSERT_TRUE(out.has_value());
    for (const auto& e : *out) EXPECT_FALSE(e.has_value());
  }
  for (int d = 0; d < 5; ++d) {
    const std::string id = fmt::format("d{}", d);
    auto a = eng_->getDoc(mr_, "one", id);
    auto b = eng_->getDoc(mr_, "runs", id);
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->has_value(), b->has_value()) << id;
    ASSERT_EQ(b->has_value(), versions[d] != 0) << id;
    if (!b->has_value()) continue;
    EXPECT_EQ((*b)->source, (*a)->source) << id;
    EXPECT_EQ((*b)->version, versions[d]) << id;
  }
  EXPECT_EQ(*eng_->docCount("runs"), *eng_->docCount("one"));
  EXPECT_EQ(state("runs").next_seq.load(), 401u);
  EXPECT_EQ(state("one").next_seq.load(), 401u);
}

}  // namespace
}  // namespace kvl::engine::local
