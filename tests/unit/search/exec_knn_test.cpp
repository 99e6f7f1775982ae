// The one nearest-neighbour entry of the dialects (knnSearch): the width rule it shares with the
// main port, its hits against the main port's fast path over a seeded random index, and the
// deadline, limits and sources it honours.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/local_test_fixture.h"
#include "error_text.h"
#include "search/executor.h"
#include "search/executor/scan_counters.h"

namespace kvl::search::executor {
namespace {

using engine::local::testutil::EngineTest;

TEST(KnnWidth, FirstGivenWinsThenAtLeastK) {
  std::pmr::monotonic_buffer_resource mr;
  struct Case {
    const char* settings;
    KnnEfAsk ask;
    bool graph;
    std::int32_t topk;
    std::int32_t want;
    std::string_view source;
  };
  const char* kNone = "{}";
  const char* kIndex = R"({"index":{"knn.algo_param.ef_search":40}})";
  const Case cases[] = {
      {kIndex, {.request = 20, .field = 30, .server_default = 600}, true, 5, 20, "request"},
      {kIndex, {.request = 0, .field = 30, .server_default = 600}, true, 5, 30, "field"},
      {kIndex, {.request = -4, .field = 0, .server_default = 600}, true, 5, 40, "index setting"},
      {kNone, {.server_default = 600}, true, 5, 600, "server default"},
      // The dialects take the default as configured, the main port widens it for long vectors.
      {kNone, {.server_default = 100, .scale_dim = 0}, true, 5, 100, "server default"},
      {kNone, {.server_default = 100, .scale_dim = 768}, true, 5, 200, "server default"},
      // Never narrower than the hits asked for.
      {kIndex, {.request = 8}, true, 50, 50, "request"},
      {R"({"index":{"knn.algo_param.ef_search":0}})",
       {.server_default = 600},
       true,
       3,
       3,
       "index setting"},
      // A field that is no graph takes no width at all.
      {kIndex, {.request = 8}, false, 5, 0, "not a graph"},
  };
  for (const Case& c : cases) {
    const auto settings = api::jsonutil::parse(mr, c.settings);
    ASSERT_TRUE(settings.has_value());
    const KnnEfChoice got = knnWidth(*settings, c.ask, c.graph, c.topk);
    EXPECT_EQ(got.ef, c.want) << c.settings << " request " << c.ask.request;
    EXPECT_EQ(got.source, c.source) << c.settings << " request " << c.ask.request;
  }
}

constexpr int kDims = 16;

class KnnEntry : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    create("v", fmt::format(R"({{"mappings":{{"properties":{{
        "vector":{{"type":"knn_vector","dimension":{},"space_type":"l2"}},
        "flat":{{"type":"knn_vector","dimension":{},"method":{{"name":"flat"}}}}}}}}}})",
                            kDims, kDims));
    // KVL_SEED=<n> replays a printed run.
    const char* fixed = std::getenv("KVL_SEED");
    seed_ = fixed != nullptr ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10))
                             : std::random_device{}();
    std::printf("KnnEntry seed %u (replay with KVL_SEED=%u)\n", seed_, seed_);
    rng_.seed(seed_);
    std::vector<std::string> ids, sources;
    for (int i = 0; i < 3000; ++i) {
      const std::string v = vectorText();
      ids.push_back(std::to_string(i));
      sources.push_back(fmt::format(R"({{"vector":{},"flat":{},"n":{}}})", v, v, i));
    }
    std::vector<engine::local::Engine::BulkDocIn> in;
    for (size_t i = 0; i < ids.size(); ++i) in.push_back({.id = ids[i], .source = sources[i]});
    auto out = eng_->bulkIndexDocs(mr_, "v", in);
    ASSERT_TRUE(out.has_value());
    for (const auto& d : *out) ASSERT_FALSE(d.err.has_value());
  }

  std::vector<float> vector() {
    std::uniform_int_distribution<int> d(-64, 64);
    std::vector<float> v(kDims);
    for (float& x : v) x = static_cast<float>(d(rng_)) / 64.0f;
    return v;
  }
  std::string vectorText() { return fmt::format("[{}]", fmt::join(vector(), ",")); }

  // The main port's ids for a k-NN query of the field.
  std::vector<std::string> mainIds(std::string_view field, const std::vector<float>& q, int k) {
    const std::string body = fmt::format(R"({{"size":{},"_source":false,"query":{{"knn":{{"{}":
        {{"vector":[{}],"k":{}}}}}}}}})",
                                         k, field, fmt::join(q, ","), k);
    auto parsed = api::jsonutil::parse(mr_, api::jsonutil::copyText(mr_, body));
    EXPECT_TRUE(parsed.has_value());
    auto out = runSearch(*eng_, mr_, "v", *parsed, SearchOpts{});
    EXPECT_TRUE(out.has_value());
    std::vector<std::string> ids;
    if (!out) return ids;
    const auto hits = api::jsonutil::get(*api::jsonutil::get(*out, "hits"), "hits");
    for (const auto& h : hits->arrayRef()) ids.emplace_back(*api::jsonutil::getStr(h, "_id"));
    return ids;
  }

  struct Run {
    std::expected<KnnHits, Error> hits;
    std::vector<std::string> ids;
  };
  Run entry(const KnnRequest& q, const SearchOpts& opts = {}) {
    auto st = eng_->acquire("v");
    EXPECT_TRUE(st.has_value());
    Run r{.hits = knnSearch(**st, mr_, q, opts), .ids = {}};
    st->reset();
    if (r.hits)
      for (const KnnHit& h : r.hits->hits) r.ids.emplace_back(h.id);
    return r;
  }
  const index::mapping::FieldDef* field(std::string_view path) {
    auto st = eng_->acquire("v");
    const index::mapping::FieldDef* f = (*st)->snap().table.byPath(path);
    st->reset();
    return f;
  }

  unsigned seed_ = 0;
  std::mt19937 rng_;
};

// At any width the index sets, the entry ranks what the main port ranks, in the same order:
// both search with the index's width, raised to k.
TEST_F(KnnEntry, RanksAsTheMainPortAtTheIndexWidth) {
  for (const int ef : {10, 40}) {
    ASSERT_TRUE(eng_->putKnnEfSearch(mr_, "v", ef).has_value());
    const index::mapping::FieldDef* f = field("vector");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 15; ++i) {
      const std::vector<float> q = vector();
      const int k = 1 + i % 12;
      const Run r = entry({.field = f, .vector = q, .k = k});
      ASSERT_TRUE(r.hits.has_value()) << testutil::describe(r.hits.error());
      EXPECT_EQ(r.hits->ef.ef, std::max(ef, k));
      EXPECT_EQ(r.hits->ef.source, "index setting");
      EXPECT_EQ(r.ids, mainIds("vector", q, k))
          << "seed " << seed_ << " ef " << ef << " query " << i;
    }
  }
}

TEST_F(KnnEntry, RequestWidthLimitsSourcesAndNonGraphFields) {
  ASSERT_TRUE(eng_->putKnnEfSearch(mr_, "v", 600).has_value());
  const std::vector<float> q = vector();
  const index::mapping::FieldDef* f = field("vector");
  const Run asked = entry({.field = f, .vector = q, .k = 5, .ef = 12});
  ASSERT_TRUE(asked.hits.has_value());
  EXPECT_EQ(asked.hits->ef.ef, 12);
  EXPECT_EQ(asked.hits->ef.source, "request");

  // The server's bound on collected matches holds here too.
  SearchOpts capped;
  capped.limits.topk_cap = 3;
  const Run few = entry({.field = f, .vector = q, .k = 50}, capped);
  ASSERT_TRUE(few.hits.has_value());
  EXPECT_EQ(few.ids.size(), 3u);

  // Sources come with the hits when asked, and not otherwise.
  const Run with = entry({.field = f, .vector = q, .k = 4, .with_source = true});
  ASSERT_TRUE(with.hits.has_value());
  ASSERT_EQ(with.ids.size(), 4u);
  for (const KnnHit& h : with.hits->hits) {
    ASSERT_TRUE(h.source.has_value());
    EXPECT_NE(h.source->find(fmt::format(R"("n":{}}})", h.id)), std::string_view::npos)
        << *h.source;
  }
  for (const KnnHit& h : few.hits->hits) EXPECT_FALSE(h.source.has_value());

  // An exhaustive field ranks exactly: the same ids as the graph at a generous width, and no
  // width is sent.
  const Run flat = entry({.field = field("flat"), .vector = q, .k = 10, .ef = 12});
  ASSERT_TRUE(flat.hits.has_value());
  EXPECT_EQ(flat.hits->ef.ef, 0);
  EXPECT_EQ(flat.ids, mainIds("flat", q, 10));
}

TEST_F(KnnEntry, APassedDeadlineOrAGoneClientStopsTheSearch) {
  const std::vector<float> q = vector();
  const index::mapping::FieldDef* f = field("vector");
  SearchOpts late;
  late.deadline_ns = 1;  // long past
  SearchOpts gone;
  gone.client = {.gone = [](const void*) noexcept { return true; }, .ctx = nullptr};
  for (const SearchOpts& o : {late, gone}) {
    const std::uint64_t before = scan_counters.timeouts->load();
    const Run r = entry({.field = f, .vector = q, .k = 5}, o);
    ASSERT_FALSE(r.hits.has_value());
    EXPECT_EQ(r.hits.error().code, Err::Timeout);
    EXPECT_EQ(scan_counters.timeouts->load(), before + 1);
  }
  SearchOpts later;
  later.deadline_ns = static_cast<__int128>(deadlineAfter(60));
  EXPECT_TRUE(entry({.field = f, .vector = q, .k = 5}, later).hits.has_value());
}

}  // namespace
}  // namespace kvl::search::executor
