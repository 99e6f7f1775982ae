// Engine errors as the routes answer them, from a fault on the disk to the body the client
// reads: a full disk says so, and what was acknowledged before survives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "server/routes.h"

namespace kvl::server::routes {
namespace {

using engine::local::Engine;
using engine::local::Err;
using engine::local::testutil::EngineTest;

class RoutesDiskFull : public EngineTest {
 protected:
  // The answer body the routes send for `e`.
  std::string answer(Err e, std::string_view index) {
    auto mapped = engineApiError(mr_, e, {.index = index});
    EXPECT_TRUE(mapped.has_value());
    if (!mapped) return {};
    EXPECT_EQ(mapped->status, 500);
    auto text = mapped->stringify(mr_);
    return text ? std::string(*text) : std::string();
  }
  std::vector<Engine::BulkDocIn> batch(std::string_view prefix, size_t n) {
    names_.clear();
    for (size_t i = 0; i < n; ++i) names_.push_back(std::string(prefix) + std::to_string(i));
    std::vector<Engine::BulkDocIn> in;
    for (const auto& id : names_) in.push_back({.id = id, .source = R"({"n":7})"});
    return in;
  }
  std::vector<std::string> names_;
};

TEST_F(RoutesDiskFull, RefusedWritesSaySoAndAcknowledgedDataSurvives) {
  static constexpr std::string_view kFullDisk =
      R"({"error":{"root_cause":[{"type":"korva_nel_engine_exception",)"
      R"("reason":"engine error: no space left on device"}],)"
      R"("type":"korva_nel_engine_exception",)"
      R"("reason":"engine error: no space left on device"},"status":500})";
  create("logs");
  auto first = put("logs", "a", R"({"n":1})");
  ASSERT_TRUE(first.has_value());
  const auto acked = eng_->bulkIndexDocs(mr_, "logs", batch("b", 10));
  ASSERT_TRUE(acked.has_value());
  const uint64_t last_acked_seq = acked->back().seq;

  {
    fsx::testing::ScopedFaults full({.disk_space = 0});
    ::testing::internal::CaptureStderr();
    // A new index needs its metadata files: refused, and nothing of it is left.
    auto made = eng_->createIndex(mr_, "more", std::nullopt);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), Err::NoSpace);
    EXPECT_EQ(answer(made.error(), "more"), kFullDisk);
    EXPECT_FALSE(eng_->exists("more"));

    // A batch that needs a higher durable sequence checkpoint cannot be numbered safely:
    // refused whole, nothing of it written.
    auto big = eng_->bulkIndexDocs(mr_, "logs", batch("c", engine::local::kSeqSlack + 10));
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error(), Err::NoSpace);
    EXPECT_EQ(answer(big.error(), "logs"), kFullDisk);

    // An alias lives in the cluster metadata file.
    auto alias = eng_->addAlias(mr_, "recent", "logs");
    ASSERT_FALSE(alias.has_value());
    EXPECT_EQ(alias.error(), Err::NoSpace);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("index metadata not written: no space left on device"), std::string::npos)
        << log;
    EXPECT_NE(log.find("sequence checkpoint of index [logs] not written: no space left on device"),
              std::string::npos)
        << log;
  }
  auto count = eng_->docCount("logs");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 11u) << "the refused batch wrote nothing";

  // Everything acknowledged before the disk filled is there after a restart, and numbering
  // goes on above every number handed out.
  reopen();
  EXPECT_FALSE(eng_->exists("more"));
  EXPECT_EQ(*eng_->docCount("logs"), 11u);
  auto a = eng_->getDoc(mr_, "logs", "a");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->source, R"({"n":1})");
  EXPECT_EQ((*a)->version, 1);
  auto b9 = eng_->getDoc(mr_, "logs", "b9");
  ASSERT_TRUE(b9.has_value() && b9->has_value());
  EXPECT_EQ((*b9)->seq, static_cast<int64_t>(last_acked_seq));
  auto after = put("logs", "d", R"({"n":2})");
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(after->seq, last_acked_seq);
  // With space again the batch that was refused goes through.
  auto retried = eng_->bulkIndexDocs(mr_, "logs", batch("c", engine::local::kSeqSlack + 10));
  ASSERT_TRUE(retried.has_value());
  for (const auto& d : *retried) EXPECT_FALSE(d.err.has_value());
}

TEST_F(RoutesDiskFull, OtherWriteFailuresKeepTheirUsualAnswer) {
  create("logs");
  fsx::testing::ScopedFaults broken({.fail_renames = 1});
  ::testing::internal::CaptureStderr();
  auto made = eng_->createIndex(mr_, "more", std::nullopt);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), Err::Engine);
  EXPECT_EQ(answer(made.error(), "more"),
            R"({"error":{"root_cause":[{"type":"korva_nel_engine_exception",)"
            R"("reason":"engine error"}],"type":"korva_nel_engine_exception",)"
            R"("reason":"engine error"},"status":500})");
  EXPECT_NE(log.find("index metadata not written: write failed"), std::string::npos) << log;
}

TEST_F(RoutesDiskFull, TemplateChangesThatCannotBeSavedAreUndone) {
  auto store = TemplateStore::init(dir_);
  ASSERT_EQ(store->put("logs", R"({"index_patterns":["logs-*"]})"), TemplateStore::Change::done);
  {
    fsx::testing::ScopedFaults full({.disk_space = 0});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store->put("logs", R"({"index_patterns":["other-*"]})"),
              TemplateStore::Change::no_space);
    EXPECT_EQ(store->put("more", R"({"index_patterns":["more-*"]})"),
              TemplateStore::Change::no_space);
    EXPECT_EQ(store->del("logs"), TemplateStore::Change::no_space);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("index templates not written: no space left on device"), std::string::npos)
        << log;
  }
  const auto reopened = TemplateStore::init(dir_);
  for (TemplateStore* s : {store.get(), reopened.get()}) {
    const auto list = s->list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "logs");
    EXPECT_EQ(list[0].raw, R"({"index_patterns":["logs-*"]})");
  }
}

}  // namespace
}  // namespace kvl::server::routes
