/*
 * Checks the executor's Trace: each stage call appends one record and each put call sets one
 * decision, recordPlan adds the plan kind, its score formula, plan-specific decisions and a plan
 * stage, and render builds a JSON value in a given arena that the fixture stringifies for exact
 * comparison. Stage times are held at 0 by passing kFuture as the start, because elapsedUs gives 0
 * when the end comes before the start. Decisions keep the position of their first put and the
 * value of their last. When the arena runs out, records are dropped without error and only render
 * reports the failure.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory_resource>
#include <string>

#include "search/executor.h"
#include "sync.h"

namespace kvl::search::executor {
namespace {

using P = planner::Plan;
using index::mapping::SpaceType;

class TraceTest : public ::testing::Test {
 protected:
  // Renders into the fixture arena and then stringifies. Either step failing yields "<oom>", which
  // never equals an expected JSON text, so the comparing test fails too, and the EXPECT_TRUE shows
  // when rendering was the step that failed.
  std::string rendered(const Trace& t) {
    auto v = t.render(arena_);
    EXPECT_TRUE(v);
    if (!v) return "<oom>";
    auto s = json::stringify(arena_, *v);
    return s ? std::string(*s) : "<oom>";
  }
  // Stage timings vary; these tests pin them to 0 by starting "in the future".
  static constexpr std::uint64_t kFuture = UINT64_MAX;
  // One growing arena backs every Trace and rendering in a test; nothing is freed until the
  // fixture is destroyed at the end of the test.
  std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(TraceTest, EmptyTraceRendersAnEmptyPlan) {
  // An empty trace still renders all three keys (an empty plan, an empty decisions object and an
  // empty stages array) but has no score_formula key.
  Trace t(arena_);
  EXPECT_EQ(rendered(t), R"j({"plan":"","decisions":{},"stages":[]})j");
}

TEST_F(TraceTest, ElapsedMicrosecondsRoundDownAndNeverGoNegative) {
  // Start and end are in nanoseconds and the result is in whole microseconds, truncated: 999 ns
  // gives 0, 1000 ns gives 1, and 5,000,999 ns gives 5000. An end before the start gives 0 instead
  // of wrapping around.
  EXPECT_EQ(Trace::elapsedUs(1000, 1999), 0);
  EXPECT_EQ(Trace::elapsedUs(1000, 2000), 1);
  EXPECT_EQ(Trace::elapsedUs(0, 5'000'999), 5000);
  EXPECT_EQ(Trace::elapsedUs(2000, 1000), 0);

  // A stage timed from a real earlier instant takes at least the time slept in between.
  Trace t(arena_);
  std::uint64_t start = sync::monotonicNs();
  // Busy-waits until 2,000,000 ns (2000 us) have passed, so a stage measured from start must
  // report took_us of at least 2000.
  while (sync::monotonicNs() - start < 2'000'000) {
  }
  t.stageSortFull(start, 3);
  ASSERT_EQ(t.stages.size(), 1u);
  EXPECT_GE(t.stages[0].us, 2000);
}

TEST_F(TraceTest, StageNotes) {
  Trace t(arena_);
  // Records appear in call order, one per call, and several share a stage name with different
  // notes. Counts print as given: a total of -1, 0 docs, and the full unsigned range.
  t.stagePlan(kFuture);
  t.stageExecuteFast(kFuture, 7, -1);
  t.stageFetchSources(kFuture, 0);
  t.stageCollectColumnCache(kFuture, 12);
  t.stageCollectBatched(kFuture, 150000);
  t.stageCollectScoredCacheFed(kFuture, 3);
  t.stageSortTopK(kFuture, 10);
  // This literal is UINT64_MAX, so the note must carry the full 64-bit unsigned value without
  // truncation.
  t.stageSortFull(kFuture, 18446744073709551615ull);
  EXPECT_EQ(rendered(t),
            R"j({"plan":"","decisions":{},"stages":[)j"
            R"j({"stage":"plan","took_us":0},)j"
            R"j({"stage":"execute","took_us":0,"note":"path=fast matched=7 total=-1"},)j"
            R"j({"stage":"fetch_sources","took_us":0,"note":"0 docs"},)j"
            R"j({"stage":"collect","took_us":0,"note":"path=column-cache matched=12"},)j"
            R"j({"stage":"collect","took_us":0,"note":"path=batched-query matched=150000"},)j"
            R"j({"stage":"collect","took_us":0,"note":"path=scored+cache-fed-aggs matched=3"},)j"
            R"j({"stage":"sort","took_us":0,"note":"top-k heap select k=10"},)j"
            R"j({"stage":"sort","took_us":0,"note":"full sort n=18446744073709551615"}]})j");
}

TEST_F(TraceTest, DecisionsKeepFirstPositionAndLastValue) {
  Trace t(arena_);
  // Each put renders a fixed explanatory string. hybrid_legs is set twice, keeps its fourth
  // position and shows 3 from the second call.
  t.putColumnCacheIneligible();
  t.putIteratorScan();
  t.putScoredAggFeed();
  t.putHybridLegs(2);
  t.putHybridLegs(3);
  EXPECT_EQ(rendered(t),
            R"j({"plan":"","decisions":{)j"
            R"j("column_cache":"ineligible (field types, filter shape, or >100k docs)",)j"
            R"j("iterator_scan":"batched query unavailable; per-doc iterator",)j"
            R"j("scored_agg_feed":"cache ineligible; chunked source fetch",)j"
            R"j("hybrid_legs":"3"},"stages":[]})j");
}

TEST_F(TraceTest, RecordedPlanPerKind) {
  struct Case {
    P plan;
    bool residual;
    const char* want;
  };
  // Two default legs, so the hybrid case expects hybrid_legs to read 2, matching the list size.
  dsl::List<planner::Leg> legs(&arena_);
  legs.resize(2);
  // A residual filter adds the residual_filter decision before the kind's own decisions. The knn
  // note prints col, k, ef, hnsw and the filter, or "none" when no filter is set. The formula text
  // follows the space type (l2 or cosine). The ids case renders no score_formula key.
  Case cases[] = {
      {P{.v = P::FilterOnly{.filter = "status = 'a'"}}, false,
       R"j({"plan":"filter_only","score_formula":"constant 1.0 (filter context)",)j"
       R"j("decisions":{"pushed_filter":"status = 'a'"},"stages":[{"stage":"plan","took_us":0}]})j"},
      {P{.v = P::FtsQ{.q = {.col = "body", .match_string = "x"}}}, true,
       R"j({"plan":"fts","score_formula":"bm25 raw score","decisions":{)j"
       R"j("residual_filter":"non-pushable filter evaluated per doc on the scored stream",)j"
       R"j("fts_leg":"col=body"},"stages":[{"stage":"plan","took_us":0}]})j"},
      {P{.v = P::Knn{.plan = {.col = "emb", .k = 5, .ef = 0, .space = SpaceType::l2}}}, false,
       R"j({"plan":"knn","score_formula":"l2: 1/(1+d^2)","decisions":{)j"
       R"j("knn":"col=emb k=5 ef=0 hnsw=false filter=none"},"stages":[{"stage":"plan","took_us":0}]})j"},
      {P{.v = P::Knn{.plan = {.col = "emb",
                              .k = 3,
                              .filter = "n > 1",
                              .ef = 64,
                              .space = SpaceType::cosinesimil,
                              .is_hnsw = true}}},
       false,
       R"j({"plan":"knn","score_formula":"cosine: knn=(2-d)/2, knn_score per compat.version",)j"
       R"j("decisions":{"knn":"col=emb k=3 ef=64 hnsw=true filter=n > 1"},)j"
       R"j("stages":[{"stage":"plan","took_us":0}]})j"},
      {P{.v = P::Hybrid{.legs = legs}}, false,
       R"j({"plan":"hybrid","score_formula":"rrf/weighted fusion of leg ranks",)j"
       R"j("decisions":{"hybrid_legs":"2"},"stages":[{"stage":"plan","took_us":0}]})j"},
      {P{.v = P::Ids{}}, true,
       R"j({"plan":"ids","decisions":{)j"
       R"j("residual_filter":"non-pushable filter evaluated per doc on the scored stream"},)j"
       R"j("stages":[{"stage":"plan","took_us":0}]})j"},
  };
  for (const Case& c : cases) {
    Trace t(arena_);
    // With kFuture as the start, the plan stage shows 0 us. The kind name is streamed on failure
    // so the failing case can be identified.
    t.recordPlan(c.plan, kFuture, c.residual);
    EXPECT_EQ(rendered(t), c.want) << planner::kindName(c.plan.kind());
  }
}

TEST_F(TraceTest, ScoreFormulaPerKind) {
  struct Case {
    P plan;
    std::string_view want;
  };
  // The formula depends on the kind and, for knn, also on the space type. Kinds without a formula
  // give an empty view.
  const Case cases[] = {
      {P{.v = P::ScanAll{}}, "constant 1.0 (filter context)"},
      {P{.v = P::ScanPredicate{}}, "constant 1.0 (filter context)"},
      {P{.v = P::FtsMulti{}}, "bm25 raw score"},
      {P{.v = P::Knn{.plan = {.space = SpaceType::innerproduct}}}, "ip: piecewise normalize(raw)"},
      {P{.v = P::Sparse{}}, "sparse dot product (min-max normalized by rerank)"},
      {P{.v = P::Empty{}}, ""},
      {P{.v = P::KnnMultiMax{}}, ""},
      {P{.v = P::Unsupported{.reason = "x"}}, ""},
      {P{.v = P::Bad{.reason = "x"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scoreFormula(c.plan), c.want) << planner::kindName(c.plan.kind());
  }
}

TEST_F(TraceTest, ExhaustedArenaDropsRecordsButNeverFails) {
  // Only 256 bytes, with null_memory_resource as upstream: once the buffer is used up, every
  // further allocation fails instead of falling back to the heap. A hundred stages and a hundred
  // long decisions are more than it can hold.
  std::array<std::byte, 256> buf;
  std::pmr::monotonic_buffer_resource small(buf.data(), buf.size(),
                                            std::pmr::null_memory_resource());
  Trace t(small);
  for (int i = 0; i < 100; ++i) {
    t.stageCollectBatched(kFuture, 123456789);
    t.putPushedFilter("a rather long filter expression that will not fit for long");
  }
  // Fewer than 100 of each survive, so the records that no longer fit were dropped without any
  // exception reaching the test.
  EXPECT_LT(t.stages.size(), 100u);
  EXPECT_LT(t.detail.size(), 100u);
  // Rendering into an exhausted arena is the search's out-of-memory.
  EXPECT_FALSE(t.render(small));
  // Whatever was kept still renders elsewhere.
  EXPECT_TRUE(t.render(arena_));
}

}  // namespace
}  // namespace kvl::search::executor
