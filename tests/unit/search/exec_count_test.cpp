// Counted totals: a search reads its page from a ranking cut to the page and counts its total
// separately, without ranking. Totals, relations and pages must be those of ranking up to the
// total cap and counting what came back, on random queries over a real index with rewritten
// and deleted documents.
#include <gtest/gtest.h>

#include <random>

#include "exec_fixture.h"
#include "search/dsl.h"
#include "search/filter.h"
#include "search/planner.h"

namespace kvl::search::executor {
namespace {

namespace zv = store;
using testutil::ExecFixture;

constexpr std::string_view kWords[] = {"alpha", "beta", "gamma", "delta", "fox", "dog",
                                       "zebra", "cat",  "mouse", "owl",   "hen", "yak",
                                       "emu",   "gnu",  "eel",   "ant",   "bee", "rare"};
constexpr std::string_view kTags[] = {"a", "b", "c", "d"};

class ExecCount : public ExecFixture {
 protected:
  // A few thousand documents whose words follow a skewed distribution (the first words are
  // in most documents, "rare" in a handful), then rewrites and deletions so that postings
  // hold numbers that are no longer live.
  static void SetUpTestSuite() {
    ExecFixture::SetUpTestSuite();
    std::pmr::monotonic_buffer_resource mr;
    create(
        mr, "many",
        R"({"mappings":{"properties":{"body":{"type":"text"},"tag":{"type":"keyword"},"n":{"type":"integer"}}}})");
    std::mt19937 rng(7);
    std::vector<std::string> srcs;
    std::vector<std::string> ids;
    auto doc = [&](int i) {
      std::string body;
      const int len = 1 + static_cast<int>(rng() % 6);
      for (int w = 0; w < len; ++w) {
        // Word k is drawn with probability about 1/(k+1)^1.2.
        std::size_t k = 0;
        while (k + 1 < std::size(kWords) - 1 && rng() % 100 < 45) ++k;
        if (rng() % 997 == 0) k = std::size(kWords) - 1;
        body += std::string(kWords[k]) + " ";
      }
      return R"({"body":")" + body + R"(","tag":")" + std::string(kTags[rng() % 4]) + R"(","n":)" +
             std::to_string(i % 500) + "}";
    };
    constexpr int kN = 3000;
    for (int i = 0; i < kN; ++i) {
      ids.push_back("m" + std::to_string(i));
      srcs.push_back(doc(i));
    }
    // Every fifth document written again with another text, every seventh deleted.
    for (int i = 0; i < kN; i += 5) {
      ids.push_back("m" + std::to_string(i));
      srcs.push_back(doc(i));
    }
    std::vector<engine::local::Engine::BulkDocIn> in;
    for (std::size_t i = 0; i < ids.size(); ++i) in.push_back({.id = ids[i], .source = srcs[i]});
    auto out = eng_->bulkIndexDocs(mr, "many", in);
    ASSERT_TRUE(out.has_value());
    for (int i = 0; i < kN; i += 7) ASSERT_TRUE(eng_->deleteDoc(mr, "many", ids[i]).has_value());
  }

  // The plan of one query as a search would run it.
  planner::Plan planOf(engine::local::IndexState& st, std::string_view query) {
    auto v = json::parse(mr_, json::copyText(mr_, query));
    EXPECT_TRUE(v.has_value()) << query;
    auto q = dsl::parse(mr_, *v);
    EXPECT_TRUE(q.has_value()) << query;
    const filter::Ctx ctx{.arena = &mr_, .table = &st.snap().table, .now_ms = 0};
    planner::Plan p = planner::plan(ctx, **q);
    ensureFtsForPlan(*eng_, st, p);
    return p;
  }

  // The previous method: rank up to the cap and count what came back.
  struct Counted {
    std::vector<std::string> ids;
    std::uint64_t total = 0;
    bool exact = false;
  };
  Counted rankToTheCap(engine::local::IndexState& st, const planner::Plan& plan, std::size_t upto,
                       std::int32_t total_cap) {
    const auto cap = std::max<std::int32_t>(total_cap, static_cast<std::int32_t>(upto));
    zv::QuerySpec spec{.output_fields = std::span<const std::string_view>(), .topk = cap};
    if (const auto* f = plan.as<planner::Plan::FilterOnly>()) {
      spec.filter = f->filter;
    } else {
      const auto* t = plan.as<planner::Plan::FtsQ>();
      spec.field = t->q.col;
      spec.filter = t->filter;
      spec.match_string = t->q.match_string;
      spec.query_string = t->q.query_string;
      spec.fts_operator =
          t->q.op == planner::FtsOp::and_op ? zv::FtsOperator::and_op : zv::FtsOperator::or_op;
    }
    auto docs = st.coll.query(spec);
    EXPECT_TRUE(docs.has_value());
    Counted c;
    if (!docs) return c;
    for (std::size_t i = 0; i < std::min(docs->count(), upto); ++i)
      c.ids.emplace_back(docs->at(i).pk(mr_).value_or(""));
    c.total = docs->count();
    c.exact = docs->count() < static_cast<std::uint64_t>(cap);
    return c;
  }
};

std::string randomQuery(std::mt19937& rng) {
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  auto text = [&] {
    std::string t = word();
    for (int extra = static_cast<int>(rng() % 3); extra > 0; --extra) t += " " + word();
    if (rng() % 10 == 0) t += " nosuchword";
    return t;
  };
  const std::string tag = std::string(kTags[rng() % 4]);
  switch (rng() % 7) {
    case 0:
      return R"({"match":{"body":")" + text() + R"("}})";
    case 1:
      return R"({"match":{"body":{"query":")" + text() + R"(","operator":"and"}}})";
    case 2:
      return R"({"bool":{"must":{"match":{"body":")" + text() + R"("}},"filter":{"term":{"tag":")" +
             tag + R"("}}}})";
    case 3:
      return R"j({"query_string":{"query":")j" + word() + " AND (" + word() + " OR " + word() +
             R"j()","default_field":"body"}})j";
    case 4:
      return R"j({"query_string":{"query":"\")j" + word() + " " + word() + R"j(\" OR -)j" + word() +
             R"j(","default_field":"body"}})j";
    case 5:
      return R"({"bool":{"filter":{"term":{"tag":")" + tag + R"("}}}})";
    default:
      return R"({"bool":{"filter":{"range":{"n":{"gte":)" + std::to_string(rng() % 500) +
             R"(,"lt":)" + std::to_string(rng() % 500) + "}}}}}";
  }
}

TEST_F(ExecCount, TotalsRelationsAndPagesMatchRankingToTheCap) {
  auto& st = state("many");
  std::mt19937 rng(20261214);
  constexpr std::size_t kUpto[] = {0, 1, 3, 10, 100, 2000};
  constexpr std::int32_t kCaps[] = {0, 1, 7, 10, 100, 500, 1000, 10000};
  int counted = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string query = randomQuery(rng);
    const planner::Plan plan = planOf(st, query);
    if (plan.kind() != planner::Plan::Kind::fts && plan.kind() != planner::Plan::Kind::filter_only)
      continue;
    if (const auto* f = plan.as<planner::Plan::FtsQ>(); f && f->or_filter) continue;
    const std::size_t upto = kUpto[rng() % std::size(kUpto)];
    const std::int32_t cap = kCaps[rng() % std::size(kCaps)];
    const Counted want = rankToTheCap(st, plan, upto, cap);
    auto got = executePlan(
        st, mr_, plan,
        {.extract_upto = upto, .total_cap = cap, .knn_ef_default = 100, .knn_score_os3 = false});
    ASSERT_TRUE(got.has_value()) << query;
    const ExecResult& r = *got;
    std::vector<std::string> ids(r.ids.begin(), r.ids.end());
    SCOPED_TRACE(query + " upto " + std::to_string(upto) + " cap " + std::to_string(cap));
    EXPECT_EQ(r.total, want.total);
    EXPECT_EQ(r.total_exact, want.exact);
    EXPECT_EQ(ids, want.ids);
    counted += want.total > upto;
  }
  // The random draw must reach the case that matters: totals beyond the page.
  EXPECT_GT(counted, 100);
}

// Failures of the count surface like those of the ranking they replace.
TEST_F(ExecCount, StoreCountRefusesVectorsAndBadFilters) {
  auto& st = state("many");
  const float v[] = {1, 2, 3};
  auto vec = st.coll.count({.vector = v, .topk = 10}, 10);
  ASSERT_FALSE(vec.has_value());
  EXPECT_NE(vec.error().text.find("only filters and full text"), std::string::npos);
  auto bad = st.coll.count({.filter = "no_such_col = 1"}, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text.find("unknown column"), std::string::npos);
}

}  // namespace
}  // namespace kvl::search::executor
