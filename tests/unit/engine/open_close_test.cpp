// Opening the indexes of a data directory in the background: what an index that is still
// recovering answers, to clients and to replication, and what a deletion meanwhile leaves.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "engine/local/staging.h"
#include "engine/local_test_fixture.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;
namespace fs = std::filesystem;
namespace ms = index::metastore;

class RecoveryTest : public EngineTest {
 protected:
  // The engine on the same directory, its indexes left recovering.
  void openLater() {
    eng_.reset();
    auto e = Engine::init(dir_, {.open_later = true});
    ASSERT_TRUE(e.has_value());
    eng_ = std::move(*e);
  }
};

TEST_F(RecoveryTest, ARecoveringIndexIsKnownAndRefusedSayingSoAlsoToReplication) {
  create("t1");
  ASSERT_TRUE(put("t1", "a").has_value());
  ASSERT_TRUE(put("t1", "b").has_value());
  create("t2");
  reopen();
  openLater();
  const std::string why =
      "index [t1] is recovering: it is being opened after a restart; retry later";

  EXPECT_EQ(eng_->recoveringCount(), 2u);
  EXPECT_TRUE(eng_->openingAtStart());
  EXPECT_TRUE(eng_->indexNames().empty());
  const auto all = eng_->allIndexNames();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), (std::set<std::string>{"t1", "t2"}));
  EXPECT_TRUE(eng_->exists("t1"));
  for (const auto& u : eng_->unopenedIndices(mr_)) EXPECT_TRUE(u.recovering) << u.name;

  auto failure = [](const auto& r) -> std::optional<Err> {
    if (r) return std::nullopt;
    return Err(r.error());
  };
  auto mappings = json::parse(mr_, R"({"properties":{"extra":{"type":"keyword"}}})");
  ASSERT_TRUE(mappings.has_value());
  // A replicated change must wait for the index, never pass as meant for a deleted one: its
  // apply answers the transient Unavailable, which the cluster retries.
  const oprecord::Record mapping_rec{.index = "t1",
                                     .payload = R"({"properties":{"extra":{"type":"keyword"}}})",
                                     .op = oprecord::OpKind::put_mapping};
  const oprecord::Record upsert_rec{.index = "t1",
                                    .id = "c",
                                    .dseq = 5,
                                    .version = 1,
                                    .payload = R"({"n":3})",
                                    .op = oprecord::OpKind::upsert};
  struct Refused {
    const char* what;
    std::function<std::optional<Err>()> call;
  } refusals[] = {
      {"acquire", [&] { return failure(eng_->acquire("t1")); }},
      {"read", [&] { return failure(eng_->getDoc(mr_, "t1", "a")); }},
      {"write", [&] { return failure(put("t1", "d")); }},
      {"mapping change", [&] { return failure(eng_->putMapping(mr_, "t1", *mappings)); }},
      {"refresh", [&] { return failure(eng_->refreshIndex("t1")); }},
      {"open again", [&] { return failure(eng_->retryOpen("t1")); }},
      {"replicated mapping", [&] { return failure(eng_->applyReplicated(mr_, mapping_rec)); }},
      {"replicated write", [&] { return failure(eng_->applyReplicated(mr_, upsert_rec)); }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(), Err::Unavailable);
    EXPECT_EQ(Engine::unavailableReason(), why);
  }
  EXPECT_EQ(eng_->createIndex(mr_, "t1", std::nullopt).error().err, Err::IndexAlreadyExists);
  // A transfer to another node would drop the index there: it is refused until it can be read.
  {
    SnapshotExport exported(*eng_);
    auto chunk = exported.next(mr_, {});
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error(), Err::Unavailable);
  }

  const auto done = eng_->recoverIndexes({.threads = 2});
  EXPECT_EQ(done.opened, 2u);
  EXPECT_EQ(done.failed, 0u);
  EXPECT_EQ(eng_->recoveringCount(), 0u);
  EXPECT_FALSE(eng_->openingAtStart());
  for (const char* id : {"a", "b"}) {
    auto got = eng_->getDoc(mr_, "t1", id);
    ASSERT_TRUE(got.has_value() && got->has_value()) << id;
  }
  // The changes refused above go through now, replicated ones included.
  ASSERT_TRUE(eng_->applyReplicated(mr_, mapping_rec).has_value());
  ASSERT_TRUE(eng_->applyReplicated(mr_, upsert_rec).has_value());
  EXPECT_NE(eng_->acquire("t1").value()->snap().table.byPath("extra"), nullptr);
  EXPECT_TRUE(eng_->getDoc(mr_, "t1", "c")->has_value());
  SnapshotExport exported(*eng_);
  EXPECT_TRUE(exported.next(mr_, {}).has_value());
}

TEST_F(RecoveryTest, AnIndexDeletedBeforeOrWhileItOpensLeavesNothingBehind) {
  create("early");
  ASSERT_TRUE(put("early", "a").has_value());
  create("during");
  ASSERT_TRUE(put("during", "a").has_value());
  create("kept");
  ASSERT_TRUE(put("kept", "a").has_value());
  const fs::path early_dir = fs::path(dir_) / "indices" / uuidOf("early");
  const fs::path during_dir = fs::path(dir_) / "indices" / uuidOf("during");
  reopen();
  openLater();

  ASSERT_TRUE(eng_->deleteIndex(mr_, "early").has_value());
  bool deleted_during = false;
  const auto done = eng_->recoverIndexes({.threads = 1, .before_open = [&](std::string_view index) {
                                            if (index != "during") return;
                                            // Deleted while its store opens, and the name taken at
                                            // once by a new index.
                                            deleted_during =
                                                eng_->deleteIndex(mr_, "during").has_value();
                                            create("during");
                                          }});
  EXPECT_TRUE(deleted_during);
  EXPECT_EQ(done.opened, 1u);
  EXPECT_FALSE(fs::exists(early_dir));
  EXPECT_FALSE(fs::exists(during_dir));
  EXPECT_FALSE(eng_->getDoc(mr_, "during", "a")->has_value());
  EXPECT_TRUE(eng_->getDoc(mr_, "kept", "a")->has_value());
  std::pmr::monotonic_buffer_resource tmp;
  std::set<std::string> listed;
  for (const auto& e : ms::loadClusterMeta(tmp, dir_).indices) listed.emplace(e.name);
  EXPECT_EQ(listed, (std::set<std::string>{"during", "kept"}));
}

}  // namespace
}  // namespace kvl::engine::local
