// The engine's registry and the life of an index against the real store: names, creation,
// reopening with the sequence rule, aliases, deletion while pinned, deferred creation.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <fstream>

#include "engine/local_test_fixture.h"
#include "mem_budget.h"
#include "store/zvec_c.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;
namespace fs = std::filesystem;
namespace ms = index::metastore;

TEST(IndexNames, FollowTheNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"logs-2024.01_a+b", true},
      {"9lives", true},
      {"Logs", false},
      {"my logs", false},
      {"_x", false},
      {"-x", false},
      {"+x", false},
      {".x", false},
      {"a/b", false},
      // Letters and signs of other scripts, lowercase and visible; broken UTF-8 never.
      {"test-weird-index-中文", true},
      {"índice-ß", true},
      {"Ärger", false},
      {"a\u00a0b", false},  // a no-break space
      {"a\u200bb", false},  // a zero-width space
      {"a\xff"
       "b",
       false},
      {"a\xc3", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validIndexName(c.name), c.ok) << c.name;
}

TEST_F(EngineTest, CreateRejectsBadNamesAndDuplicatesAndLeavesNoDirectory) {
  EXPECT_EQ(eng_->createIndex(mr_, "Bad", std::nullopt).error(), Err::BadMapping);
  create("logs");
  EXPECT_EQ(eng_->createIndex(mr_, "logs", std::nullopt).error(), Err::IndexAlreadyExists);
  auto bad = json::parse(mr_, R"({"mappings":{"properties":{"v":{"type":"knn_vector"}}}})");
  EXPECT_EQ(eng_->createIndex(mr_, "vec", *bad).error(), Err::BadMapping);
  EXPECT_FALSE(eng_->exists("vec"));
  // Only the one good index has a directory.
  size_t dirs = 0;
  for (const auto& e : fs::directory_iterator(fs::path(dir_) / "indices")) dirs += e.is_directory();
  EXPECT_EQ(dirs, 1u);
}

TEST_F(EngineTest, ReopenedIndexKeepsDocumentsAndStartsAboveItsCheckpoint) {
  create("logs");
  ASSERT_TRUE(put("logs", "a").has_value());
  const std::string uuid = uuidOf("logs");
  reopen();
  ASSERT_TRUE(eng_->exists("logs"));
  IndexState& st = state("logs");
  EXPECT_EQ(st.uuid, uuid);
  EXPECT_EQ(st.next_seq.load(), 1u + kSeqSlack);
  auto got = eng_->getDoc(mr_, "logs", "a");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->version, 1);
  // The next write gets a number above everything handed out before the restart.
  auto r = put("logs", "b");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->seq, 1u + kSeqSlack);
}

TEST_F(EngineTest, ReopenTakesTheLargerOfSeqFileAndMetadata) {
  create("logs");
  const std::string uuid = uuidOf("logs");
  eng_.reset();
  std::pmr::monotonic_buffer_resource tmp;
  const ms::IndexLoc loc{.data_dir = dir_, .uuid = uuid};
  ASSERT_TRUE(ms::saveSeqCheckpoint(tmp, loc, 5000).has_value());
  auto meta = ms::loadIndexMeta(tmp, loc);
  ASSERT_TRUE(meta.has_value());
  meta->next_seq = 7000;
  ASSERT_TRUE(ms::saveIndexMeta(tmp, dir_, *meta).has_value());
  open();
  IndexState& st = state("logs");
  EXPECT_EQ(st.next_seq.load(), 8024u);
  // Nothing on disk covers numbers from 8024 on yet: the first write records one that does
  // before it uses 8024, so a crash right after it cannot lead to 8024 being handed out again.
  ASSERT_TRUE(put("logs", "first").has_value());
  EXPECT_GE(ms::loadSeqCheckpoint(tmp, loc), 8025u);
  putMany("logs", 1023);
  EXPECT_LT(ms::loadSeqCheckpoint(tmp, loc), 9048u);
  ASSERT_TRUE(put("logs", "last").has_value());
  EXPECT_GE(ms::loadSeqCheckpoint(tmp, loc) + kSeqSlack, st.next_seq.load());
}

// Single writes after a reopen, then a crash before any shutdown: the numbers used must not
// come back after the next reopen.
TEST_F(EngineTest, NumbersUsedAfterAReopenAreNotReusedAfterACrash) {
  create("logs");
  reopen();
  uint64_t highest = 0;
  for (int i = 0; i < 10; ++i) highest = put("logs", fmt::format("d{}", i))->seq;
  open();  // no checkpoint at the end: as after a crash
  EXPECT_GT(put("logs", "next")->seq, highest);
}

TEST_F(EngineTest, IndexThatFailsToOpenIsReportedAndKeptKnown) {
  create("good");
  create("broken");
  const std::string uuid = uuidOf("broken");
  eng_.reset();
  fs::remove(fs::path(dir_) / "indices" / uuid / "meta.json");
  ::testing::internal::CaptureStderr();
  open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("warning: index broken ({}) failed to open: MetaMissing", uuid)),
            std::string::npos)
      << err;
  EXPECT_TRUE(eng_->exists("good"));
  EXPECT_TRUE(eng_->exists("broken"));
  auto st = eng_->acquire("broken");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), Err::Unavailable);
  EXPECT_EQ(Engine::unavailableReason(),
            "index [broken] is not open: failed to open: MetaMissing (its metadata file is "
            "missing or unreadable)");
}

// Opening the collection of the index whose directory holds `t_refused_uuid` fails as on a
// full disk; every other open goes through to the store.
thread_local std::string t_store_text;
std::string g_refused_uuid;

store::Api refusingOpens() {
  store::Api a = store::libraryApi();
  a.zvec_collection_open = +[](const char* path, const zvec_collection_options_t* o,
                               zvec_collection_t** out) -> zvec_status_t {
    if (!g_refused_uuid.empty() &&
        std::string_view(path).find(g_refused_uuid) != std::string_view::npos) {
      t_store_text = std::string(
                         "storage: IO error: No space left on device: While appending "
                         "to file: ") +
                     path + "/db/MANIFEST-000009: No space left on device";
      return ZVEC_RESOURCE_EXHAUSTED;
    }
    t_store_text.clear();
    return ::zvec_collection_open(path, o, out);
  };
  a.zvec_get_last_error = +[](char** out) -> zvec_status_t {
    *out = t_store_text.empty() ? nullptr : strdup(t_store_text.c_str());
    return ZVEC_OK;
  };
  a.zvec_clear_last_error = +[] { t_store_text.clear(); };
  return a;
}

TEST_F(EngineTest, AnIndexThatCannotOpenIsRefusedKeptAndTriedAgainUntilItOpens) {
  create("good");
  create("t1");
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(put("t1", id).has_value());
  const std::string uuid = uuidOf("t1");
  reopen();
  eng_.reset();
  g_refused_uuid = uuid;
  store::testing::ScopedApi scoped(refusingOpens());
  ::testing::internal::CaptureStderr();
  open();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(fmt::format("warning: index t1 ({}) failed to open: ResourceExhausted", uuid)),
            std::string::npos)
      << err;
  const std::string why =
      "index [t1] is not open: failed to open: ResourceExhausted (no space left on device)";

  // Known, refused with the reason, never created over, listed with why.
  EXPECT_TRUE(eng_->exists("t1"));
  ASSERT_TRUE(eng_->addAlias(mr_, "a1", "t1").has_value());
  // The error of a call that must fail (nothing when it succeeds).
  auto failure = [](const auto& r) -> std::optional<Err> {
    if (r) return std::nullopt;
    return Err(r.error());
  };
  struct Refused {
    const char* what;
    std::function<std::optional<Err>()> call;
  } refusals[] = {
      {"acquire", [&] { return failure(eng_->acquire("t1")); }},
      {"acquire by alias", [&] { return failure(eng_->acquire("a1")); }},
      {"write", [&] { return failure(put("t1", "d")); }},
      {"read", [&] { return failure(eng_->getDoc(mr_, "t1", "a")); }},
      {"refresh", [&] { return failure(eng_->refreshIndex("t1")); }},
      {"open again", [&] { return failure(eng_->retryOpen("a1")); }},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(), Err::Unavailable);
    EXPECT_EQ(Engine::unavailableReason(), why);
  }
  auto again = eng_->createIndex(mr_, "t1", std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().err, Err::IndexAlreadyExists);
  const auto listed = eng_->unopenedIndices(mr_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "t1");
  EXPECT_EQ(listed[0].uuid, uuid);
  EXPECT_EQ(listed[0].error, "ResourceExhausted");
  // Metadata changes (the alias above, a new index) keep it in the cluster metadata.
  create("other");
  std::pmr::monotonic_buffer_resource tmp;
  auto meta = ms::loadClusterMeta(tmp, dir_);
  std::map<std::string, std::string> indices;
  for (const auto& e : meta.indices) indices[std::string(e.name)] = std::string(e.uuid);
  EXPECT_EQ(indices["t1"], uuid);
  EXPECT_EQ(indices.size(), 3u);

  // Once it can open, a retry (here through the alias) brings back every document.
  g_refused_uuid.clear();
  ASSERT_TRUE(eng_->retryOpen("a1").has_value());
  EXPECT_TRUE(eng_->unopenedIndices(mr_).empty());
  for (const char* id : {"a", "b", "c"}) {
    auto got = eng_->getDoc(mr_, "t1", id);
    ASSERT_TRUE(got.has_value() && got->has_value()) << id;
  }
  EXPECT_TRUE(put("t1", "d").has_value());
  EXPECT_TRUE(eng_->retryOpen("t1").has_value());  // an open index stays as it is
  EXPECT_EQ(eng_->retryOpen("nope").error(), Err::IndexNotFound);
}

TEST_F(EngineTest, AnIndexThatCannotOpenCanBeDeletedAndItsNameUsedAgain) {
  create("t1");
  ASSERT_TRUE(put("t1", "a").has_value());
  const std::string uuid = uuidOf("t1");
  reopen();
  eng_.reset();
  g_refused_uuid = uuid;
  store::testing::ScopedApi scoped(refusingOpens());
  ::testing::internal::CaptureStderr();
  open();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(eng_->deleteIndex(mr_, "t1").has_value());
  EXPECT_FALSE(eng_->exists("t1"));
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "indices" / uuid));
  EXPECT_EQ(eng_->retryOpen("t1").error(), Err::IndexNotFound);
  std::pmr::monotonic_buffer_resource tmp;
  EXPECT_TRUE(ms::loadClusterMeta(tmp, dir_).indices.empty());
  create("t1");
  EXPECT_FALSE(eng_->getDoc(mr_, "t1", "a")->has_value());
  g_refused_uuid.clear();
}

TEST_F(EngineTest, AliasesResolveButNeverShadowAnIndex) {
  create("real");
  eng_->aliases.insert_or_assign("logs", "real");
  EXPECT_TRUE(eng_->exists("logs"));
  EXPECT_EQ(eng_->deleteIndex(mr_, "logs").error(), Err::IndexNotFound);
  // An alias whose index is not registered counts as absent.
  eng_->aliases.insert_or_assign("old", "gone");
  EXPECT_FALSE(eng_->exists("old"));
  EXPECT_EQ(eng_->acquire("old").error(), Err::IndexNotFound);
  EXPECT_EQ(eng_->refreshIndex("old").error(), Err::IndexNotFound);
}

TEST_F(EngineTest, DeletionWaitsForPinsThenRemovesEverything) {
  create("logs");
  ASSERT_TRUE(put("logs", "a").has_value());
  const fs::path idx_dir = fs::path(dir_) / "indices" / uuidOf("logs");
  auto pinned = eng_->acquire("logs");
  ASSERT_TRUE(pinned.has_value());
  auto deleting = std::async(std::launch::async, [&] { return eng_->deleteIndex(mr_, "logs"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Gone from the registry at once, but the pinned state is still whole and readable.
  EXPECT_FALSE(eng_->exists("logs"));
  EXPECT_EQ((*pinned)->coll.docCount().value_or(0), 1u);
  EXPECT_TRUE(fs::exists(idx_dir));
  pinned->reset();
  ASSERT_TRUE(deleting.get().has_value());
  EXPECT_FALSE(fs::exists(idx_dir));
  // The cluster metadata no longer lists it.
  reopen();
  EXPECT_EQ(eng_->indexCount(), 0u);
}

TEST_F(EngineTest, APinLetsGoExactlyOnceWhereverItIsMovedOrDropped) {
  // A pin counted twice would keep a deleted index's files forever; one dropped twice would
  // free the state under another reader.
  create("p");
  IndexState& st = state("p");
  const auto pins = [&] { return st.refs.load(); };
  ASSERT_EQ(pins(), 0u);
  auto first = eng_->acquire("p");
  ASSERT_TRUE(first.has_value());
  Pin held = std::move(*first);
  EXPECT_EQ(pins(), 1u) << "a move hands the pin over";
  {
    auto second = eng_->acquire("p");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(pins(), 2u);
    held = std::move(*second);
    EXPECT_EQ(pins(), 1u) << "assigning over a pin drops the one it held";
  }
  EXPECT_EQ(pins(), 1u) << "the moved-from pin holds nothing";
  held.reset();
  held.reset();
  EXPECT_EQ(pins(), 0u);
  EXPECT_EQ(held.get(), nullptr);
  { auto scoped = eng_->acquire("p"); }
  EXPECT_EQ(pins(), 0u) << "a pin goes with its scope";
}

TEST_F(EngineTest, PinsDroppedWhileTheIndexIsDeletedFreeItOnce) {
  // Readers pinning and releasing while the index is deleted: the state is freed exactly once,
  // by whoever drops the last pin after the deleter's, and nobody touches it afterwards (the
  // race and memory checkers see any slip).
  for (int round = 0; round < 10; ++round) {
    create("race");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          if (auto p = eng_->acquire("race")) p->reset();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(eng_->deleteIndex(mr_, "race").has_value());
    stop.store(true);
    for (auto& r : readers) r.join();
    EXPECT_FALSE(eng_->exists("race"));
  }
}

TEST_F(EngineTest, ShutdownCheckpointsAndLeavesPinnedCollectionsOpen) {
  create("idle");
  create("busy");
  ASSERT_TRUE(put("idle", "a").has_value());
  ASSERT_TRUE(put("busy", "a").has_value());
  IndexState& idle = state("idle");
  auto busy = eng_->acquire("busy");
  ASSERT_TRUE(busy.has_value());
  eng_->closeForShutdown();
  std::pmr::monotonic_buffer_resource tmp;
  EXPECT_EQ(ms::loadSeqCheckpoint(tmp, idle.loc(dir_)), 1u);
  EXPECT_EQ(idle.coll.handle, nullptr);
  // A search that pinned the index before the shutdown can still read it.
  EXPECT_EQ((*busy)->coll.docCount().value_or(0), 1u);
  // The locks stay held (in the server, until the process exits): no write gets in.
  EXPECT_FALSE(idle.write_mu.try_lock());
  EXPECT_FALSE(eng_->mu.try_lock_shared());
  // Let go of them so the test can end normally.
  busy->reset();
  for (auto& [name, st] : eng_->map) st->write_mu.unlock();
  eng_->mu.unlock();
}

TEST_F(EngineTest, ClusterMetadataSurvivesAndAbsurdUuidReadsUnknown) {
  const std::string first = eng_->cluster_uuid;
  EXPECT_EQ(first.size(), ms::kUuidLen);
  open();
  EXPECT_EQ(eng_->cluster_uuid, first);
  eng_.reset();
  std::ofstream(fs::path(dir_) / "cluster_meta.json") << R"({"cluster_uuid":7,"indices":{}})";
  open();
  EXPECT_EQ(eng_->cluster_uuid, "unknown");
}

TEST_F(EngineTest, InitFailsWhenTheDataDirectoryCannotBeWritten) {
  // Below a regular file no directory can be made, whoever runs the test (root included).
  const fs::path file = fs::path(dir_) / "plain-file";
  std::ofstream(file) << "not a directory";
  auto e = Engine::init((file / "data").string());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), Err::WriteFailed);
}

TEST_F(EngineTest, AnExhaustedArenaUnwindsToTheCallerWithNothingLeftHeld) {
  create("logs");
  ASSERT_TRUE(put("logs", "a").has_value());
  auto body = json::parse(mr_, R"({"mappings":{"properties":{"n":{"type":"integer"}}}})");
  ASSERT_TRUE(body.has_value());
  const std::vector<Engine::BulkDocIn> docs = {{.id = "b", .source = R"({"n":2})"},
                                               {.id = "c", .source = R"({"n":3})"}};
  int threw = 0;
  for (size_t limit : {0, 100, 300, 1000, 3000}) {
    const std::string name = fmt::format("more{}", limit);
    mem_budget::LimitAllocator budget(mem_budget::processAllocator(), limit);
    std::pmr::monotonic_buffer_resource arena(&budget);
    // Each call either completes or lets std::bad_alloc through; never a half-made index, a
    // held registry lock or a pin left behind.
    try {
      ASSERT_TRUE(eng_->createIndex(arena, name, *body).has_value());
    } catch (const std::bad_alloc&) {
      ++threw;
      EXPECT_FALSE(eng_->exists(name)) << limit;
    }
    try {
      ASSERT_TRUE(eng_->bulkIndexDocs(arena, "logs", docs).has_value());
    } catch (const std::bad_alloc&) {
      ++threw;
    }
    EXPECT_EQ(state("logs").refs.load(), 0u) << limit;
  }
  EXPECT_GT(threw, 0) << "the smallest arenas must run out";
  EXPECT_EQ(eng_->indexCount(), eng_->indexNames().size());
  size_t dirs = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(dir_) / "indices")) ++dirs;
  EXPECT_EQ(dirs, eng_->indexCount()) << "no directory of an index that was not made";
  auto a = eng_->getDoc(mr_, "logs", "a");
  ASSERT_TRUE(a.has_value() && a->has_value());
}

TEST_F(EngineTest, DeferredCreateAndDeleteOnlyLogUntilApplied) {
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;
  auto body = json::parse(mr_, R"({"settings":{"a":1},"mappings":{"properties":{}}})");
  auto uuid = eng_->createIndex(mr_, "logs", *body);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->size(), ms::kUuidLen);
  EXPECT_EQ(eng_->acquire("logs").error(), Err::IndexNotFound);
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::create_index);
  EXPECT_EQ(rec_.recs[0].payload, R"({"settings":{"a":1},"mappings":{"properties":{}}})");

  ASSERT_TRUE(eng_->applyReplicated(mr_, rec_.asRecords()[0]).has_value());
  EXPECT_TRUE(eng_->exists("logs"));
  EXPECT_NE(uuidOf("logs"), *uuid);  // applied with an identifier of its own
  EXPECT_EQ(rec_.recs.size(), 1u);   // applying logs nothing again

  ASSERT_TRUE(eng_->deleteIndex(mr_, "logs").has_value());
  EXPECT_TRUE(eng_->exists("logs"));
  ASSERT_EQ(rec_.recs.size(), 2u);
  EXPECT_EQ(rec_.recs[1].op, oprecord::OpKind::delete_index);
  ASSERT_TRUE(eng_->applyReplicated(mr_, rec_.asRecords()[1]).has_value());
  EXPECT_FALSE(eng_->exists("logs"));
}

// A deletion logged but not yet applied: no write of the index is logged behind it (it would
// find no index when applied); a write that creates indexes on first use creates it anew,
// once; a second deletion finds nothing, unless a creation came between. A leader change
// forgets all of it.
TEST_F(EngineTest, DeferredWritesBehindALoggedDeletionAreRefusedOrRecreateTheIndex) {
  create("logs");
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;
  ASSERT_TRUE(eng_->deleteIndex(mr_, "logs").has_value());
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_TRUE(eng_->exists("logs"));
  EXPECT_FALSE(eng_->existsForWrite("logs"));

  const std::vector<Engine::BulkDocIn> doc{{.id = "a", .source = R"({"n":1})"}};
  EXPECT_EQ(eng_->bulkIndexDocs(mr_, "logs", doc).error(), Err::IndexNotFound);
  const std::vector<std::string_view> ids{"a"};
  EXPECT_EQ(eng_->bulkDeleteDocs(mr_, "logs", ids).error().err, Err::IndexNotFound);
  EXPECT_EQ(eng_->deleteByFilterCounted("logs", "n >= 0").error().err, Err::IndexNotFound);
  EXPECT_EQ(eng_->putMapping(mr_, "logs", *json::parse(mr_, R"({"properties":{}})")).error().err,
            Err::IndexNotFound);
  EXPECT_EQ(eng_->deleteIndex(mr_, "logs").error(), Err::IndexNotFound);
  EXPECT_EQ(rec_.recs.size(), 1u) << "nothing logged behind the deletion";

  ASSERT_TRUE(eng_->createIndex(mr_, "logs", std::nullopt).has_value());
  EXPECT_EQ(eng_->createIndex(mr_, "logs", std::nullopt).error().err, Err::IndexAlreadyExists);
  ASSERT_EQ(rec_.recs.size(), 2u);
  EXPECT_EQ(rec_.recs[1].op, oprecord::OpKind::create_index);
  EXPECT_FALSE(eng_->existsForWrite("logs")) << "the new index exists once applied";
  ASSERT_TRUE(eng_->deleteIndex(mr_, "logs").has_value());
  ASSERT_EQ(rec_.recs.size(), 3u);

  // Applied in log order: deleted, created, deleted.
  for (const auto& r : rec_.asRecords()) ASSERT_TRUE(eng_->applyReplicated(mr_, r).has_value());
  EXPECT_FALSE(eng_->exists("logs"));

  // A deletion a new leader cut off: forgotten, and the index takes writes again.
  eng_->defer_apply = false;
  create("logs");
  eng_->defer_apply = true;
  ASSERT_TRUE(eng_->deleteIndex(mr_, "logs").has_value());
  eng_->clearAllPending();
  EXPECT_TRUE(eng_->existsForWrite("logs"));
  EXPECT_TRUE(eng_->bulkIndexDocs(mr_, "logs", doc).has_value());
}

TEST_F(EngineTest, ImmediateCreateAndDeleteAreLogged) {
  eng_->op_sink = rec_.sink();
  create("logs");
  ASSERT_TRUE(eng_->deleteIndex(mr_, "logs").has_value());
  ASSERT_EQ(rec_.recs.size(), 2u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::create_index);
  EXPECT_EQ(rec_.recs[0].index, "logs");
  EXPECT_EQ(rec_.recs[1].op, oprecord::OpKind::delete_index);
}

TEST(PublicErrorText, HidesPathsAndQuotedValues) {
  EXPECT_EQ(publicErrorText("cannot open /data/indices/abc/zvec: denied"),
            "cannot open <...> denied");
  EXPECT_EQ(publicErrorText("bad value 'secret text' in column n"), "bad value <...> in column n");
  EXPECT_EQ(publicErrorText("plain failure"), "plain failure");
}

}  // namespace
}  // namespace kvl::engine::local

namespace kvl::engine::local {
namespace {

// Helpers for the start-up tests of the server process, which has no HTTP way yet to create an
// index: run with KVL_ENGINE_TOOL_DIR set, they create an index "logs" with three documents in
// that data directory, or (with KVL_ENGINE_TOOL_CHECK) check that they are all still there.
TEST(EngineTool, MakeOrCheckIndex) {
  const char* dir = std::getenv("KVL_ENGINE_TOOL_DIR");
  if (!dir) GTEST_SKIP() << "a helper of the server start-up tests";
  auto eng = Engine::init(dir);
  ASSERT_TRUE(eng.has_value());
  std::pmr::monotonic_buffer_resource mr;
  if (std::getenv("KVL_ENGINE_TOOL_CHECK")) {
    EXPECT_EQ((*eng)->docCount("logs").value_or(0), 3u);
    auto r = (*eng)->indexDoc(mr, {.index = "logs", .id = "after", .source = "{}"});
    ASSERT_TRUE(r.has_value());
    EXPECT_GE(r->seq, kSeqSlack);
    return;
  }
  ASSERT_TRUE((*eng)->createIndex(mr, "logs", std::nullopt).has_value());
  for (std::string_view id : {"a", "b", "c"}) {
    ASSERT_TRUE((*eng)->indexDoc(mr, {.index = "logs", .id = id, .source = "{}"}).has_value());
  }
}

}  // namespace
}  // namespace kvl::engine::local
