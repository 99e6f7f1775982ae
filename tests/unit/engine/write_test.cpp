// The document write path against the real store: versions and sequence numbers, conflicts and
// preconditions, batches, deletions, deferred (raft) mode with its pending table, the sequence
// checkpoint, and missing vectors filled by the embedding service.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/local_test_fixture.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;
namespace fs = std::filesystem;
namespace oplog = cluster::oplog;
namespace ms = index::metastore;

TEST_F(EngineTest, RewritesRaiseTheVersionAndTakeConsecutiveNumbers) {
  create("logs");
  eng_->op_sink = rec_.sink();
  auto a = put("logs", "x", R"({"n":1})");
  auto b = put("logs", "x", R"({"n":2})");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->version, 1);
  EXPECT_TRUE(a->created);
  EXPECT_EQ(b->version, 2);
  EXPECT_FALSE(b->created);
  EXPECT_EQ(b->seq, a->seq + 1);
  auto got = eng_->getDoc(mr_, "logs", "x");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->source, R"({"n":2})");
  EXPECT_EQ((*got)->version, 2);
  EXPECT_EQ((*got)->seq, static_cast<int64_t>(b->seq));
  ASSERT_EQ(rec_.recs.size(), 2u);
  EXPECT_EQ(rec_.recs[1].op, oplog::OpKind::upsert);
  EXPECT_EQ(rec_.recs[1].dseq, static_cast<int64_t>(b->seq));
  EXPECT_EQ(rec_.recs[1].version, 2);
  EXPECT_EQ(rec_.recs[1].payload, R"({"n":2})");

  auto gen = eng_->indexDoc(mr_, {.index = "logs", .source = "{}"});
  ASSERT_TRUE(gen.has_value());
  EXPECT_EQ(gen->id.size(), ms::kUuidLen);
  EXPECT_TRUE(eng_->getDoc(mr_, "logs", gen->id)->has_value());
}

TEST_F(EngineTest, ConflictsAndPreconditions) {
  create("logs");
  auto first = put("logs", "x");
  ASSERT_TRUE(first.has_value());
  const auto seq = static_cast<int64_t>(first->seq);
  struct Case {
    const char* what;
    const char* id;
    Engine::OpType op;
    std::optional<Precond> pre;
    std::optional<Err> want;
  } cases[] = {
      {"create on existing", "x", Engine::OpType::create, std::nullopt, Err::DocumentConflict},
      {"precondition on missing", "y", Engine::OpType::index, Precond{0, 1}, Err::VersionConflict},
      {"wrong seq_no", "x", Engine::OpType::index, Precond{seq + 1, 1}, Err::VersionConflict},
      {"wrong term", "x", Engine::OpType::index, Precond{seq, 2}, Err::VersionConflict},
      {"matching precondition", "x", Engine::OpType::index, Precond{seq, 1}, std::nullopt},
      {"stale after the write", "x", Engine::OpType::index, Precond{seq, 1}, Err::VersionConflict},
  };
  for (const auto& c : cases) {
    auto r = put("logs", c.id, R"({"n":2})", c.op, c.pre);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), *c.want) << c.what;
    } else {
      EXPECT_TRUE(r.has_value()) << c.what;
    }
  }
  EXPECT_EQ(put("logs", "z", "[1]").error(), Err::BadDocument);
  EXPECT_EQ(put("nope", "z").error(), Err::IndexNotFound);
}

TEST_F(EngineTest, BatchChainsRepeatedIdsAndSkipsBadSources) {
  create("logs");
  ASSERT_TRUE(put("logs", "old").has_value());
  eng_->op_sink = rec_.sink();
  const uint64_t start = state("logs").next_seq.load();
  const Engine::BulkDocIn in[] = {
      {.id = "old", .source = R"({"n":1})"},
      {.id = "old", .source = R"({"n":2})"},
      {.id = "bad", .source = "{nope"},
      {.id = "old", .source = R"({"n":3})"},
      {.id = "new", .source = "{}", .create_only = true},
      {.id = "new", .source = "{}", .create_only = true},
      {.source = "{}"},
  };
  auto out = eng_->bulkIndexDocs(mr_, "logs", in);
  ASSERT_TRUE(out.has_value());
  const auto& o = *out;
  EXPECT_EQ(o[0].version, 2);
  EXPECT_EQ(o[1].version, 3);
  EXPECT_EQ(o[3].version, 4);
  EXPECT_EQ(o[2].err, Err::BadDocument);
  EXPECT_EQ(o[2].id, "bad");
  EXPECT_TRUE(o[4].created);
  EXPECT_EQ(o[5].err, Err::DocumentConflict);
  EXPECT_EQ(o[6].id.size(), ms::kUuidLen);
  // Accepted documents take consecutive numbers; rejected ones take none.
  EXPECT_EQ(o[0].seq, start);
  EXPECT_EQ(o[1].seq, start + 1);
  EXPECT_EQ(o[3].seq, start + 2);
  EXPECT_EQ(o[4].seq, start + 3);
  EXPECT_EQ(o[6].seq, start + 4);
  EXPECT_EQ(state("logs").next_seq.load(), start + 5);
  auto got = eng_->getDoc(mr_, "logs", "old");
  EXPECT_EQ((*got)->source, R"({"n":3})");
  EXPECT_EQ((*got)->version, 4);
  // All records of the batch in one hand-over, in order.
  EXPECT_EQ(rec_.calls, 1);
  ASSERT_EQ(rec_.recs.size(), 5u);
  EXPECT_EQ(rec_.recs[2].payload, R"({"n":3})");
}

TEST_F(EngineTest, LargeBatchIsWrittenWholeInSeveralUpserts) {
  create("logs");
  std::vector<std::string> srcs;
  std::vector<std::string> ids;
  for (int i = 0; i < 1234; ++i) {
    ids.push_back(fmt::format("d{}", i));
    srcs.push_back(fmt::format(R"({{"n":{}}})", i));
  }
  std::vector<Engine::BulkDocIn> in;
  for (int i = 0; i < 1234; ++i) in.push_back({.id = ids[i], .source = srcs[i]});
  const uint64_t version_before = state("logs").mutation_version.load();
  auto out = eng_->bulkIndexDocs(mr_, "logs", in);
  ASSERT_TRUE(out.has_value());
  for (const auto& d : *out) ASSERT_FALSE(d.err.has_value()) << d.id;
  EXPECT_EQ(*eng_->docCount("logs"), 1234u);
  EXPECT_EQ(state("logs").mutation_version.load() - version_before, 3u);  // 500 + 500 + 234
  EXPECT_EQ(state("logs").docs_since_optimize.load(), 1234u);
  std::vector<std::string_view> some = {"d0", "d777", "d1233"};
  auto got = eng_->bulkGetDocs(mr_, "logs", some);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[1]->source, R"({"n":777})");
}

TEST_F(EngineTest, DeletionsReportWhatTheyRemovedAndLogOnlyThat) {
  create("logs");
  ASSERT_TRUE(put("logs", "a").has_value());
  eng_->op_sink = rec_.sink();
  EXPECT_FALSE(*eng_->deleteDoc(mr_, "logs", "missing"));
  EXPECT_TRUE(rec_.recs.empty());
  const std::string_view ids[] = {"a", "a", "b"};
  auto out = eng_->bulkDeleteDocs(mr_, "logs", ids);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE((*out)[0].deleted);
  EXPECT_FALSE((*out)[1].deleted);
  EXPECT_FALSE((*out)[2].deleted);
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oplog::OpKind::delete_);
  EXPECT_EQ(rec_.recs[0].dseq, 0);
  EXPECT_EQ(*eng_->docCount("logs"), 0u);
}

TEST_F(EngineTest, DeleteByFilterCountsAndLogsOnlyWhenSomethingWent) {
  create("logs");
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(put("logs", fmt::format("d{}", i), fmt::format(R"({{"n":{}}})", i)).has_value());
  }
  eng_->op_sink = rec_.sink();
  EXPECT_EQ(*eng_->deleteByFilterCounted("logs", "n >= 7"), 3u);
  EXPECT_EQ(*eng_->deleteByFilterCounted("logs", "n > 100"), 0u);
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oplog::OpKind::delete_by_filter);
  EXPECT_EQ(rec_.recs[0].payload, "n >= 7");
  EXPECT_EQ(*eng_->docCount("logs"), 7u);
  EXPECT_EQ(eng_->deleteByFilterCounted("nope", "n > 1").error(), Err::IndexNotFound);
}

TEST_F(EngineTest, DeferredWritesArePendingUntilApplied) {
  create("logs");
  ASSERT_TRUE(put("logs", "stored").has_value());
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;

  auto a = put("logs", "new");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->version, 1);
  EXPECT_FALSE(eng_->getDoc(mr_, "logs", "new")->has_value());  // reads never see pending
  // A second write builds on the pending one.
  auto b = put("logs", "new");
  EXPECT_EQ(b->version, 2);
  EXPECT_EQ(put("logs", "new", "{}", Engine::OpType::create).error(), Err::DocumentConflict);

  // Deleting the stored one is pending too; deleting it again finds the pending deletion.
  EXPECT_TRUE(*eng_->deleteDoc(mr_, "logs", "stored"));
  EXPECT_FALSE(*eng_->deleteDoc(mr_, "logs", "stored"));
  EXPECT_TRUE(eng_->getDoc(mr_, "logs", "stored")->has_value());
  // Indexing over a pending deletion counts as new.
  auto c = put("logs", "stored");
  EXPECT_EQ(c->version, 1);
  EXPECT_TRUE(c->created);
  EXPECT_EQ(*eng_->deleteByFilterCounted("logs", "n > 100"), 0u);

  const auto recs = rec_.asRecords();
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(recs[2].op, oplog::OpKind::delete_);
  EXPECT_GT(recs[2].dseq, 0);
  EXPECT_EQ(recs[4].op, oplog::OpKind::delete_by_filter);  // logged even when nothing matches
  EXPECT_EQ(state("logs").pending.size(), 2u);

  // Applying the records in order, as the raft apply thread does.
  for (const auto& r : recs) {
    ASSERT_TRUE(eng_->applyReplicated(mr_, r).has_value());
    if (r.op == oplog::OpKind::upsert || r.op == oplog::OpKind::delete_) {
      eng_->clearPendingAt(r.index, r.id, static_cast<uint64_t>(std::max<int64_t>(r.dseq, 0)));
    }
  }
  EXPECT_TRUE(state("logs").pending.empty());
  EXPECT_EQ((*eng_->getDoc(mr_, "logs", "new"))->version, 2);
  EXPECT_EQ((*eng_->getDoc(mr_, "logs", "stored"))->version, 1);
  EXPECT_EQ(rec_.recs.size(), 5u);  // applying logged nothing
}

TEST_F(EngineTest, PendingEntriesClearOnlyUpToTheirNumber) {
  create("logs");
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;
  ASSERT_TRUE(put("logs", "a").has_value());
  auto second = put("logs", "a");
  const uint64_t dseq = second->seq;
  eng_->clearPendingAt("logs", "a", dseq - 1);
  ASSERT_EQ(state("logs").pending.size(), 1u);
  EXPECT_EQ(state("logs").pending.begin()->second.dseq, dseq);
  eng_->clearPendingAt("logs", "a", dseq);
  EXPECT_TRUE(state("logs").pending.empty());
  ASSERT_TRUE(put("logs", "b").has_value());
  eng_->clearAllPending();
  EXPECT_TRUE(state("logs").pending.empty());
  eng_->clearPendingAt("gone", "a", 1);  // silently nothing
}

TEST_F(EngineTest, CheckpointFollowsTheCounterAndBatchesReserveAhead) {
  create("logs");
  std::pmr::monotonic_buffer_resource tmp;
  const std::string uuid = uuidOf("logs");
  const ms::IndexLoc loc{.data_dir = dir_, .uuid = uuid};
  putMany("logs", 1023);
  EXPECT_EQ(ms::loadSeqCheckpoint(tmp, loc), 0u);
  ASSERT_TRUE(put("logs", "one").has_value());
  EXPECT_EQ(ms::loadSeqCheckpoint(tmp, loc), 1024u);
  // A batch larger than the slack makes its last number durable before writing anything.
  std::vector<std::string> ids;
  for (int i = 0; i < 3000; ++i) ids.push_back(fmt::format("b{}", i));
  std::vector<Engine::BulkDocIn> in;
  for (const auto& id : ids) in.push_back({.id = id, .source = "{}"});
  ASSERT_TRUE(eng_->bulkIndexDocs(mr_, "logs", in).has_value());
  EXPECT_GE(ms::loadSeqCheckpoint(tmp, loc), 4024u);
  EXPECT_EQ(state("logs").next_seq.load(), 4024u);
}

// An embedding service that answers with [len(text), 1, 0] for each input.
std::optional<std::vector<json::Value>> fakeEmbed(std::pmr::memory_resource& mr, const void* ep,
                                                  std::span<const EmbedInput> inputs,
                                                  std::string_view model, int32_t dims) {
  auto* calls = static_cast<int*>(const_cast<void*>(ep));
  ++*calls;
  if (model == "broken") return std::nullopt;
  EXPECT_EQ(dims, 3);
  std::vector<json::Value> out;
  for (const auto& in : inputs) {
    json::Value a = json::arr(mr);
    a.arrayRef().push_back(json::int_(static_cast<int64_t>(in.value.size())));
    a.arrayRef().push_back(json::int_(1));
    a.arrayRef().push_back(json::int_(0));
    out.push_back(a);
  }
  return out;
}

TEST_F(EngineTest, MissingVectorsAreEmbeddedBeforeIndexing) {
  create("vec", R"({"mappings":{"properties":{"body":{"type":"text"},
      "v":{"type":"knn_vector","dimension":3,"embed":{"source_field":"body","model":"m"}},
      "w":{"type":"knn_vector","dimension":3,"embed":{"source_field":"body","model":"broken"}}}}})");
  int calls = 0;
  eng_->inference_ep = EmbedService{.ep = &calls, .embed = &fakeEmbed};
  // Field w's model fails: any document needing it fails the call.
  EXPECT_EQ(put("vec", "a", R"({"body":"hello"})").error(), Err::EmbeddingFailed);
  // Both members present (null counts): nothing to embed, nothing called.
  calls = 0;
  ASSERT_TRUE(put("vec", "b", R"({"body":"hello","v":null,"w":[1,1,1]})").has_value());
  EXPECT_EQ(calls, 0);
  auto r = put("vec", "c", R"({"body":"hello","w":[1,1,1]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ((*eng_->getDoc(mr_, "vec", "c"))->source,
            R"({"body":"hello","w":[1,1,1],"v":[5,1,0]})");
}

}  // namespace
}  // namespace kvl::engine::local
