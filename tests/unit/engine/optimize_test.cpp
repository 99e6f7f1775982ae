// Background optimisation decisions and their report lines, maintenance calls, and lazily built
// full-text indexes with their least-recently-used cap.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "engine/local_test_fixture.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;
namespace fs = std::filesystem;
namespace ms = index::metastore;
using Th = Engine::OptimizeThresholds;

TEST(OptimizeDecision, ThresholdsGapAndEmergency) {
  const Th def{};
  constexpr int64_t kMin = 60'000;
  const int64_t now = 10'000'000;
  struct Case {
    const char* what;
    Th th;
    Th::Inputs in;
    bool fire, emergency;
  } cases[] = {
      {"many docs, 10 min after", def, {150000, 0, 3, now, now - 10 * kMin}, true, false},
      {"many docs, 1 min after", def, {150000, 0, 3, now, now - kMin}, false, false},
      {"bytes over", def, {1, 300u << 20, 0, now, 0}, true, false},
      {"segments over", def, {1, 0, 8, now, 0}, true, false},
      {"ceiling inside the gap", def, {10, 0, 20, now, now - kMin}, false, true},
      {"ceiling off", {.emergency_segments = 0}, {10, 0, 20, now, now - kMin}, false, false},
      {"nothing new", def, {0, 0, 0, now, 0}, false, false},
      {"zero thresholds fire on nothing", {.docs = 0}, {0, 0, 0, now, 0}, true, false},
  };
  for (const auto& c : cases) {
    const auto d = c.th.decide(c.in);
    EXPECT_EQ(d.fire, c.fire) << c.what;
    EXPECT_EQ(d.emergency, c.emergency) << c.what;
  }
}

TEST_F(EngineTest, SegmentCountCountsNumericEntriesOnly) {
  const std::string uuid = "segtest";
  const fs::path zdir = fs::path(dir_) / "indices" / uuid / "zvec";
  fs::create_directories(zdir);
  for (const char* n : {"1", "2", "12", "tmp", "3a"}) fs::create_directory(zdir / n);
  std::ofstream(zdir / "7") << "a file counts too";
  EXPECT_EQ(eng_->segmentCount(uuid), 4u);
  EXPECT_EQ(eng_->segmentCount("missing"), 0u);
}

TEST_F(EngineTest, SweepOptimisesWhatCrossedAThresholdAndReportsIt) {
  create("busy");
  create("idle");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(put("busy", fmt::format("d{}", i)).has_value());
  const Th th{.docs = 5, .bytes = 1u << 30, .segments = 1000, .min_gap_ms = 0};
  const std::vector<std::string> names = {"busy", "idle", "gone"};
  ::testing::internal::CaptureStderr();
  eng_->optimizeSweep(th, names);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[optimize] busy: docs=5 bytes=35 segments=")) << err;
  EXPECT_NE(err.find("ms\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("idle"), std::string::npos) << err;
  IndexState& st = state("busy");
  EXPECT_EQ(st.docs_since_optimize.load(), 0u);
  EXPECT_EQ(st.bytes_since_optimize.load(), 0u);
  EXPECT_GT(st.last_optimize_ms.load(), 0);
  EXPECT_EQ(*eng_->docCount("busy"), 5u);
  // The sweep also records every index's sequence checkpoint.
  std::pmr::monotonic_buffer_resource tmp;
  const std::string uuid = uuidOf("busy");
  EXPECT_EQ(ms::loadSeqCheckpoint(tmp, {.data_dir = dir_, .uuid = uuid}), 5u);
}

// A due optimisation waits while the index is being written, for at most the gap between
// optimisations; an index over the segment ceiling never waits.
TEST_F(EngineTest, SweepLetsABulkLoadFinishBeforeItOptimises) {
  create("load");
  putMany("load", 5);
  const std::vector<std::string> names = {"load"};
  auto sweep = [&](const Th& th) {
    ::testing::internal::CaptureStderr();
    eng_->optimizeSweep(th, names);
    return ::testing::internal::GetCapturedStderr().starts_with("[optimize] load:");
  };
  const Th writing{.docs = 5,
                   .bytes = 1u << 30,
                   .segments = 1000,
                   .min_gap_ms = 1 << 30,
                   .emergency_segments = 0,
                   .optimize_quiet_ms = 1 << 30};
  EXPECT_FALSE(sweep(writing)) << "writes are going on";
  Th paused = writing;
  paused.optimize_quiet_ms = 0;
  EXPECT_TRUE(sweep(paused)) << "the writes paused";
  putMany("load", 5);
  Th waited_long = writing;
  waited_long.min_gap_ms = 0;
  EXPECT_TRUE(sweep(waited_long)) << "it has waited the whole gap";
  putMany("load", 5);
  Th ceiling = writing;
  ceiling.emergency_segments = 1;
  ASSERT_GE(eng_->segmentCount(uuidOf("load")), 1u);
  EXPECT_TRUE(sweep(ceiling)) << "over the segment ceiling";
}

// The sweeps flush an index (its files then hold everything, and its manifest changes) when its
// journal is long (a load included: the flush is built beside the writes), when it was quiet
// after enough changes, or idle after any; when it was just opened with a long journal (a
// replay, written back at once); never twice for the same changes.
TEST_F(EngineTest, SweepsFlushALongJournalAQuietOrIdleIndexAndAReplayAtOpen) {
  create("a");
  create("b");
  auto manifest = [&](std::string_view name) {
    std::ifstream in(fs::path(dir_) / "indices" / uuidOf(name) / "zvec" / "MANIFEST.zvs",
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const Th never{.docs = 1u << 30,
                 .bytes = 1u << 30,
                 .segments = 1000,
                 .min_gap_ms = 1 << 30,
                 .flush_quiet_ms = 1 << 30,
                 .flush_quiet_docs = 1u << 30,
                 .flush_idle_ms = 1 << 30,
                 .flush_docs = 1u << 30,
                 .flush_share = 1,
                 .flush_open_docs = 1u << 30};
  Th quiet = never;
  quiet.flush_quiet_ms = 0;
  quiet.flush_quiet_docs = 10;
  Th busy = never;
  busy.flush_docs = 3;
  busy.flush_share = 4;
  Th idle = never;
  idle.flush_idle_ms = 0;
  Th opened = never;
  opened.flush_open_docs = 10;
  const std::vector<std::string> names = {"a", "b"};
  putMany("a", 5);
  putMany("b", 20);
  std::string a0 = manifest("a"), b0 = manifest("b");
  struct Step {
    const char* what;
    int a_writes, b_writes;
    Th th;
    bool a_flushed, b_flushed;
  } steps[] = {
      {"nothing due", 0, 0, never, false, false},
      {"quiet: b's journal is long enough, a's not", 0, 0, quiet, false, true},
      {"quiet again: nothing new", 0, 0, quiet, false, false},
      {"busy: a is mostly new (a load), b wrote too little", 10, 2, busy, true, false},
      {"busy: b's journal is under a quarter of it", 0, 4, busy, false, false},
      {"idle: b changed, a did not", 0, 0, idle, false, true},
      {"idle: nothing new", 0, 0, idle, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.a_writes) putMany("a", step.a_writes);
    if (step.b_writes) putMany("b", step.b_writes);
    // The quick sweep and the full one apply the same rule.
    if (&step - steps < 3)
      eng_->flushSweep(step.th, names);
    else
      eng_->optimizeSweep(step.th, names);
    EXPECT_EQ(manifest("a") != a0, step.a_flushed);
    EXPECT_EQ(manifest("b") != b0, step.b_flushed);
    a0 = manifest("a");
    b0 = manifest("b");
  }
  // A deletion alone waits for the idle rule.
  std::pmr::monotonic_buffer_resource tmp;
  ASSERT_TRUE(eng_->deleteDoc(tmp, "a", "bulk0").has_value());
  eng_->flushSweep(quiet, names);
  EXPECT_EQ(manifest("a"), a0);
  eng_->flushSweep(idle, names);
  EXPECT_NE(manifest("a"), a0);
  // What was flushed is what a reopen finds.
  putMany("b", 12);
  reopen();
  EXPECT_EQ(*eng_->docCount("a"), 14u);
  EXPECT_EQ(*eng_->docCount("b"), 38u);
  // b's journal came back with the reopen (a clean stop leaves a short one to replay): the
  // first look after the open writes it back, a later one with the same rule does not.
  a0 = manifest("a");
  b0 = manifest("b");
  eng_->flushSweep(opened, names);
  EXPECT_EQ(manifest("a"), a0);
  EXPECT_NE(manifest("b"), b0);
  putMany("b", 12);
  b0 = manifest("b");
  eng_->flushSweep(opened, names);
  EXPECT_EQ(manifest("b"), b0);
}

TEST_F(EngineTest, MaintenanceCallsResolveNamesAndResetCounters) {
  create("logs");
  ASSERT_TRUE(put("logs", "a").has_value());
  EXPECT_EQ(eng_->forceMerge("nope").error(), Err::IndexNotFound);
  EXPECT_EQ(eng_->flush("nope").error(), Err::IndexNotFound);
  ASSERT_TRUE(eng_->forceMerge("logs").has_value());
  EXPECT_EQ(state("logs").docs_since_optimize.load(), 0u);
  EXPECT_EQ(state("logs").last_optimize_ms.load(), 0);  // only the background sweep sets it
  ASSERT_TRUE(eng_->flush("logs").has_value());
  eng_->flushAll();
  EXPECT_EQ(state("logs").refs.load(), 0u);
}

TEST_F(EngineTest, LazyFullTextIndexesKeepTheMostRecentlyUsed) {
  ASSERT_TRUE(index::mapping::lazy_fts.load());
  create("docs", R"({"mappings":{"properties":{
      "a":{"type":"text"},"b":{"type":"text"},"c":{"type":"text"},"k":{"type":"keyword"}}}})");
  eng_->fts_max_cols = 2;
  IndexState& st = state("docs");
  ASSERT_TRUE(st.lazy_fts);
  for (const char* col : {"a", "b", "a", "c", "k", "nothing"}) eng_->ensureFtsCol(st, col);
  std::vector<std::string> built;
  for (const auto& [k, v] : st.fts_ready) built.push_back(k);
  std::sort(built.begin(), built.end());
  EXPECT_EQ(built, (std::vector<std::string>{"a", "c"}));
  // The set survives a restart through the metadata file.
  std::pmr::monotonic_buffer_resource tmp;
  const std::string uuid = uuidOf("docs");
  auto meta = ms::loadIndexMeta(tmp, {.data_dir = dir_, .uuid = uuid});
  ASSERT_TRUE(meta.has_value() && meta->fts_cols.has_value());
  std::vector<std::string> listed(meta->fts_cols->begin(), meta->fts_cols->end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, built);
  reopen();
  EXPECT_EQ(state("docs").fts_ready.size(), 2u);
  EXPECT_TRUE(state("docs").fts_ready.contains("c"));
}

// An index built under other analysis (an earlier build's: its synonyms applied to queries
// only) is built again from its column when the index opens, so documents written before
// answer as new ones do; an index already built this way is left alone.
TEST_F(EngineTest, FullTextIndexesBuiltUnderOtherAnalysisAreRebuiltOnOpen) {
  create("syn", R"({"settings":{"analysis":{
      "filter":{"syn":{"type":"synonym","synonyms":["tv => television"]}},
      "analyzer":{"an":{"tokenizer":"standard","filter":["lowercase","syn"]}}}},
    "mappings":{"properties":{"s":{"type":"text","analyzer":"an"}}}})");
  ASSERT_TRUE(put("syn", "1", R"({"s":"tv repair"})").has_value());
  ASSERT_TRUE(put("syn", "2", R"({"s":"a television"})").has_value());
  auto found = [&](std::string_view text) -> size_t {
    IndexState& st = state("syn");
    eng_->ensureFtsCol(st, "s");
    auto r = st.coll.query({.field = "s",
                            .match_string = text,
                            .output_fields = std::span<const std::string_view>(),
                            .topk = 10});
    EXPECT_TRUE(r.has_value());
    return r ? r->count() : 0;
  };
  EXPECT_EQ(found("tv"), 2u);
  // What an earlier build left: the same column under the analysis without the rules.
  ASSERT_TRUE(state("syn")
                  .coll
                  .createIndex("s", store::FtsIndex{.tokenizer = "standard",
                                                    .filters = {"lowercase"},
                                                    .extra_params = std::nullopt})
                  .has_value());
  EXPECT_EQ(found("tv"), 1u);
  reopen();
  EXPECT_EQ(found("tv"), 2u);
  EXPECT_EQ(found("television"), 2u);
  // Nothing to do the second time.
  auto again = state("syn").coll.ensureIndex(
      "s", index::mapping::ftsIndexSpec(*state("syn").snap().table.byPath("s")));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

}  // namespace
}  // namespace kvl::engine::local
