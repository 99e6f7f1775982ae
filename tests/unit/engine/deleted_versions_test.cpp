// A deleted document's version outlives the document for the index's gc_deletes window: a
// write carrying an older version of the client's own is refused on every road, on a restart,
// on a node that applies the logged deletion, with the deletion still pending (raft), and on a
// node that took a snapshot; a newer version, or the window passing, lets it through.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/local/staging.h"
#include "engine/local_test_fixture.h"
#include "fsx.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;

class DeletedVersions : public EngineTest {
 protected:
  // A write of `id` on one road, with the client's version `v`; the error and its reason.
  struct Outcome {
    std::optional<Err> err;
    std::string reason;
    int64_t version = 0;
    bool created = false;
  };
  using Road = std::function<Outcome(Engine&, std::string_view id, ExternalVersion v)>;
  static std::vector<std::pair<const char*, Road>> roads(std::pmr::memory_resource& mr,
                                                         std::string_view index) {
    auto single = [&mr, index](Engine::OpType op) {
      return [&mr, index, op](Engine& e, std::string_view id, ExternalVersion v) {
        std::string_view why;
        auto r = e.indexDoc(mr, {.index = index,
                                 .id = id,
                                 .source = R"({"n":1})",
                                 .op = op,
                                 .external = v,
                                 .reason = &why});
        if (!r) return Outcome{.err = r.error(), .reason = std::string(why)};
        return Outcome{.version = r->version, .created = r->created};
      };
    };
    auto bulk = [&mr, index](bool create_only) {
      return [&mr, index, create_only](Engine& e, std::string_view id, ExternalVersion v) {
        // Beside a plain write, which lands whatever the item does.
        const Engine::BulkDocIn in[] = {
            {.id = id, .source = R"({"n":1})", .create_only = create_only, .external = v},
            {.id = "beside", .source = R"({"n":2})"}};
        auto out = e.bulkWriteDocs(mr, index, in);
        EXPECT_TRUE(out.has_value());
        EXPECT_FALSE((*out)[1].err.has_value());
        const Engine::BulkDocOut& d = (*out)[0];
        return Outcome{.err = d.err,
                       .reason = std::string(d.reason),
                       .version = d.version,
                       .created = d.created};
      };
    };
    return {{"_doc", single(Engine::OpType::index)},
            {"_create", single(Engine::OpType::create)},
            {"bulk index", bulk(false)},
            {"bulk create", bulk(true)}};
  }
  Engine::BulkDelOut del(Engine& e, std::string_view index, std::string_view id,
                         std::optional<ExternalVersion> v = std::nullopt) {
    const Engine::BulkDelIn in[] = {{.id = id, .external = v}};
    auto out = e.bulkDeleteDocs(mr_, index, in);
    EXPECT_TRUE(out.has_value());
    return out ? (*out)[0] : Engine::BulkDelOut{.err = Err::Engine};
  }
  // Whether every road refuses version `v` of `id` (deleted at version `held`), and the
  // document stays deleted.
  void expectRefused(Engine& e, std::string_view index, std::string_view id, int64_t held,
                     ExternalVersion v) {
    for (const auto& [name, road] : roads(mr_, index)) {
      const Outcome o = road(e, id, v);
      ASSERT_EQ(o.err, Err::VersionConflict) << name << " " << id << " v" << v.version;
      EXPECT_EQ(o.reason, fmt::format("[{}]: version conflict, current version [{}] is higher{} "
                                      "the one provided [{}]",
                                      id, held, v.gte ? " than" : " or equal to", v.version))
          << name;
      EXPECT_FALSE(e.getDoc(mr_, index, id)->has_value()) << name;
    }
  }
};

TEST_F(DeletedVersions, EveryRoadRefusesAnOlderVersionOfADeletedDocument) {
  create("logs");
  eng_->op_sink = rec_.sink();
  // The client's own versions: written at 5, deleted at 6.
  ASSERT_TRUE(
      eng_->indexDoc(mr_,
                     {.index = "logs", .id = "1", .source = "{}", .external = ExternalVersion{5}})
          .has_value());
  const Engine::BulkDelOut gone = del(*eng_, "logs", "1", ExternalVersion{6});
  ASSERT_FALSE(gone.err.has_value());
  EXPECT_TRUE(gone.deleted);
  EXPECT_EQ(gone.version, 6);
  ASSERT_EQ(rec_.recs.back().op, oprecord::OpKind::delete_);
  EXPECT_EQ(rec_.recs.back().version, 6);  // every node that applies it remembers it

  expectRefused(*eng_, "logs", "1", 6, {5});
  expectRefused(*eng_, "logs", "1", 6, {6});
  expectRefused(*eng_, "logs", "1", 6, {5, true});
  // A deletion of an older version is refused as well, and changes nothing.
  EXPECT_EQ(del(*eng_, "logs", "1", ExternalVersion{4}).err, Err::VersionConflict);
  // A newer version goes through on every road, and is the document's version.
  int64_t v = 7;
  for (const auto& [name, road] : roads(mr_, "logs")) {
    const std::string id = fmt::format("r{}", v);
    ASSERT_FALSE(del(*eng_, "logs", id, ExternalVersion{v - 1}).err.has_value());
    const Outcome ok = road(*eng_, id, {v, name[0] == 'b'});
    ASSERT_FALSE(ok.err.has_value()) << name << ": " << ok.reason;
    EXPECT_EQ(ok.version, v) << name;
    EXPECT_TRUE(ok.created) << name;
    ++v;
  }
  // Equal with external_gte is newer enough.
  const Outcome gte = roads(mr_, "logs")[0].second(*eng_, "1", {6, true});
  ASSERT_FALSE(gte.err.has_value()) << gte.reason;
  EXPECT_EQ((*eng_->getDoc(mr_, "logs", "1"))->version, 6);
}

TEST_F(DeletedVersions, InternalDeletionsAndDeletionsOfMissingDocuments) {
  create("logs");
  eng_->op_sink = rec_.sink();
  // An internal deletion leaves the stored version + 1, as its answer says.
  ASSERT_TRUE(put("logs", "a").has_value());
  ASSERT_TRUE(put("logs", "a").has_value());
  const Engine::BulkDelOut a = del(*eng_, "logs", "a");
  EXPECT_TRUE(a.deleted);
  EXPECT_EQ(a.version, 3);
  expectRefused(*eng_, "logs", "a", 3, {3});
  // A write without a version of its own starts the document anew, as it always did.
  auto plain = put("logs", "a");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->version, 1);
  EXPECT_TRUE(plain->created);

  // A deletion with the client's version finds no document, and is remembered all the same:
  // the write it overtook is refused when it comes.
  const size_t logged = rec_.recs.size();
  const uint64_t next = state("logs").next_seq.load();
  const Engine::BulkDelOut early = del(*eng_, "logs", "late", ExternalVersion{10});
  ASSERT_FALSE(early.err.has_value());
  EXPECT_FALSE(early.deleted);
  EXPECT_EQ(early.version, 10);
  EXPECT_EQ(early.seq, next);
  ASSERT_EQ(rec_.recs.size(), logged + 1);
  EXPECT_EQ(rec_.recs.back().version, 10);
  expectRefused(*eng_, "logs", "late", 10, {9});
  // Without a version of its own, deleting a missing document still logs nothing.
  const size_t before_plain = rec_.recs.size();
  EXPECT_FALSE(del(*eng_, "logs", "never").deleted);
  EXPECT_EQ(rec_.recs.size(), before_plain);
  // In one batch: a deletion, then a write of an older version of the same id.
  const Engine::BulkDocIn batch[] = {{.id = "b", .external = ExternalVersion{8}, .remove = true},
                                     {.id = "b", .source = "{}", .external = ExternalVersion{7}},
                                     {.id = "b", .source = "{}", .external = ExternalVersion{9}}};
  auto out = eng_->bulkWriteDocs(mr_, "logs", batch);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE((*out)[0].err.has_value());
  EXPECT_EQ((*out)[1].err, Err::VersionConflict);
  EXPECT_FALSE((*out)[2].err.has_value());
  EXPECT_EQ((*eng_->getDoc(mr_, "logs", "b"))->version, 9);
}

TEST_F(DeletedVersions, TheyOutliveARestartAndGoWithTheWindow) {
  create("logs");
  create("quick", R"({"settings":{"index":{"gc_deletes":"0"}}})");
  ASSERT_EQ(del(*eng_, "logs", "1", ExternalVersion{6}).version, 6);
  // Where nothing is remembered, a deletion that finds no document makes none, as before.
  eng_->op_sink = rec_.sink();
  const Engine::BulkDelOut nothing = del(*eng_, "quick", "1", ExternalVersion{6});
  EXPECT_FALSE(nothing.err.has_value());
  EXPECT_EQ(nothing.version, 0);
  EXPECT_TRUE(rec_.recs.empty());
  eng_->op_sink.reset();
  reopen();
  expectRefused(*eng_, "logs", "1", 6, {5});
  // A window of 0 remembers nothing: the late write goes through, as it did before.
  const Outcome late = roads(mr_, "quick")[0].second(*eng_, "1", {5});
  EXPECT_FALSE(late.err.has_value()) << late.reason;
  // Shortening the window lets go of what is older than it at once.
  const SettingChange none{.path = "gc_deletes", .value = json::str("0")};
  ASSERT_TRUE(eng_->putSettings(mr_, "logs", std::span(&none, 1)).has_value());
  const Outcome now = roads(mr_, "logs")[0].second(*eng_, "1", {5});
  EXPECT_FALSE(now.err.has_value()) << now.reason;
  // The maintenance sweep forgets what the window no longer covers, and its file goes.
  const std::string file =
      dir_ + "/indices/" + uuidOf("logs") + "/" + std::string(index::tombstones::kFile);
  EXPECT_TRUE(testutil::fs::exists(file));
  const std::string names[] = {"logs"};
  eng_->optimizeSweep({}, names);
  EXPECT_EQ(state("logs").tombstones.size(), 0u);
  EXPECT_FALSE(testutil::fs::exists(file));
}

TEST_F(DeletedVersions, EveryNodeThatAppliesTheDeletionRemembersIt) {
  create("logs");
  eng_->op_sink = rec_.sink();
  ASSERT_TRUE(put("logs", "1").has_value());
  ASSERT_TRUE(del(*eng_, "logs", "1", ExternalVersion{6}).deleted);
  ASSERT_EQ(del(*eng_, "logs", "missing", ExternalVersion{4}).version, 4);
  const auto recs = rec_.asRecords();

  // A follower applying the log, one record at a time or as a run.
  for (bool as_run : {false, true}) {
    const std::string other = testutil::makeTempDir("follower");
    {
      auto follower = Engine::init(other);
      ASSERT_TRUE(follower.has_value());
      Engine& f = **follower;
      const oprecord::Record mk{
          .index = "logs", .payload = "{}", .op = oprecord::OpKind::create_index};
      ASSERT_TRUE(f.applyReplicated(mr_, mk).has_value());
      if (as_run) {
        auto r = f.applyReplicatedRun(mr_, recs);
        ASSERT_TRUE(r.has_value());
      } else {
        for (const auto& r : recs) ASSERT_TRUE(f.applyReplicated(mr_, r).has_value());
      }
      // As the new primary after a failover.
      expectRefused(f, "logs", "1", 6, {6});
      expectRefused(f, "logs", "missing", 4, {2});
    }
    testutil::fs::remove_all(other);
  }
}

TEST_F(DeletedVersions, APendingDeletionHoldsUntilAppliedAndAfter) {
  create("logs");
  ASSERT_TRUE(put("logs", "1").has_value());
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;
  ASSERT_TRUE(del(*eng_, "logs", "1", ExternalVersion{6}).deleted);
  // Logged, not applied: the write path already holds the deletion's version.
  const Outcome early = roads(mr_, "logs")[0].second(*eng_, "1", {5});
  EXPECT_EQ(early.err, Err::VersionConflict) << early.reason;
  for (const auto& r : rec_.asRecords()) {
    ASSERT_TRUE(eng_->applyReplicated(mr_, r).has_value());
    eng_->clearPendingAt(r.index, r.id, static_cast<uint64_t>(r.dseq));
  }
  EXPECT_TRUE(state("logs").pending.empty());
  const Outcome applied = roads(mr_, "logs")[0].second(*eng_, "1", {5});
  EXPECT_EQ(applied.err, Err::VersionConflict) << applied.reason;
  const Outcome newer = roads(mr_, "logs")[0].second(*eng_, "1", {7});
  EXPECT_FALSE(newer.err.has_value()) << newer.reason;
}

TEST_F(DeletedVersions, ASnapshotCarriesThemToTheNodeThatInstallsIt) {
  create("logs");
  ASSERT_TRUE(put("logs", "live").has_value());
  ASSERT_TRUE(del(*eng_, "logs", "gone", ExternalVersion{6}).version == 6);
  // Deleted, then written again since: the document stands on the other node too.
  ASSERT_TRUE(put("logs", "back").has_value());
  ASSERT_TRUE(del(*eng_, "logs", "back", ExternalVersion{3}).deleted);
  ASSERT_TRUE(eng_->indexDoc(mr_, {.index = "logs",
                                   .id = "back",
                                   .source = R"({"n":9})",
                                   .external = ExternalVersion{4}})
                  .has_value());

  SnapshotExport exp(*eng_);
  std::vector<std::vector<oprecord::Record>> chunks;
  std::vector<std::unique_ptr<std::pmr::monotonic_buffer_resource>> arenas;
  while (!exp.atEnd()) {
    arenas.push_back(std::make_unique<std::pmr::monotonic_buffer_resource>());
    auto recs = exp.next(*arenas.back(), {.records = 2});
    ASSERT_TRUE(recs.has_value());
    chunks.push_back(std::move(*recs));
  }
  const std::string other = testutil::makeTempDir("installer");
  {
    auto node = Engine::init(other);
    ASSERT_TRUE(node.has_value());
    Engine& f = **node;
    Staging staging(f, {});
    for (const auto& c : chunks) ASSERT_TRUE(staging.apply(c).has_value());
    ASSERT_TRUE(staging.flush().has_value());
    ASSERT_TRUE(staging.swapIn().has_value());
    expectRefused(f, "logs", "gone", 6, {5});
    EXPECT_TRUE(f.getDoc(mr_, "logs", "live")->has_value());
    auto back = f.getDoc(mr_, "logs", "back");
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ((*back)->version, 4);
  }
  testutil::fs::remove_all(other);
}

TEST_F(DeletedVersions, ADeletionThatCannotBeRememberedIsNotMade) {
  create("logs");
  ASSERT_TRUE(put("logs", "1").has_value());
  eng_->op_sink = rec_.sink();
  {
    fsx::testing::ScopedFaults full({.disk_space = 0});
    const Engine::BulkDelOut d = del(*eng_, "logs", "1", ExternalVersion{6});
    EXPECT_EQ(d.err, Err::NoSpace);
    EXPECT_FALSE(d.deleted);
  }
  EXPECT_TRUE(eng_->getDoc(mr_, "logs", "1")->has_value());
  EXPECT_TRUE(rec_.recs.empty());
  EXPECT_TRUE(del(*eng_, "logs", "1", ExternalVersion{6}).deleted);
  // What the flush syncs reads back after a restart.
  ASSERT_TRUE(eng_->flush("logs").has_value());
  reopen();
  expectRefused(*eng_, "logs", "1", 6, {6});
}

TEST_F(DeletedVersions, AnIndexCopyAndItsRestoreKeepThem) {
  create("logs");
  ASSERT_EQ(del(*eng_, "logs", "gone", ExternalVersion{6}).version, 6);
  const std::string copy = testutil::makeTempDir("copy") + "/logs";
  ASSERT_TRUE(eng_->snapshotIndex(mr_, {.index = "logs", .dest_dir = copy}).has_value());
  ASSERT_TRUE(eng_->restoreIndex(mr_, {.source_dir = copy, .target = "restored"}).has_value());
  expectRefused(*eng_, "restored", "gone", 6, {6});
  testutil::fs::remove_all(testutil::fs::path(copy).parent_path());
}

}  // namespace
}  // namespace kvl::engine::local
