// Searches on an index stored by a version that did not read member names holding dots: term,
// range, aggregation and sort on user.name / user.age find the documents written as
// {"user.name": ...}, while the refill of their columns runs (from the sources) and after it
// (from the columns).
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "engine/old_dotted_store.h"
#include "error_text.h"
#include "search/executor.h"
#include "search_limits.h"

namespace kvl::search::executor {
namespace {

namespace json = api::jsonutil;
using engine::local::testutil::kDotted;
using engine::local::testutil::kNested;

class DottedRefillSearch : public engine::local::testutil::OldDottedStore {
 protected:
  // The answer to `body` on "logs", as text at `path` (a path through objects and lists).
  std::string answer(std::string_view body, std::initializer_list<std::string_view> path) {
    std::pmr::monotonic_buffer_resource mr;
    auto parsed = json::parse(mr, json::copyText(mr, body));
    EXPECT_TRUE(parsed.has_value()) << body;
    auto out = runSearch(*engine_, mr, "logs", *parsed, testutil::serverLimits());
    if (!out) return testutil::describe(out.error());
    json::Value v = *out;
    for (std::string_view k : path) {
      if (const json::Array* a = v.asArray()) {
        const size_t i = std::stoul(std::string(k));
        if (i >= a->size()) return "<absent>";
        v = (*a)[i];
      } else {
        auto next = json::get(v, k);
        if (!next) return "<absent>";
        v = *next;
      }
    }
    return std::string(*json::stringify(mr, v));
  }
  // Every way of reading user.name and user.age answers as if the documents had been stored
  // with their columns filled.
  void expectAnswers(std::string_view when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(
        answer(R"({"query":{"term":{"user.name":"ann"}},"size":0})", {"hits", "total", "value"}),
        std::to_string(kDotted));
    EXPECT_EQ(answer(R"({"query":{"range":{"user.age":{"gte":30,"lt":35}}},"size":0})",
                     {"hits", "total", "value"}),
              std::to_string(kDotted));
    EXPECT_EQ(answer(R"({"size":0,"aggs":{"u":{"terms":{"field":"user.name"}}}})",
                     {"aggregations", "u", "buckets"}),
              R"([{"key":"ann","doc_count":)" + std::to_string(kDotted) +
                  R"(},{"key":"bob","doc_count":)" + std::to_string(kNested) + "}]");
    EXPECT_EQ(answer(R"({"size":0,"aggs":{"a":{"min":{"field":"user.age"}}}})",
                     {"aggregations", "a", "value"}),
              "30");
    // Ages 30 (d0, d3) come first, then 40 (d1, d4), then the documents without one.
    const std::string sorted = R"({"query":{"range":{"n":{"lt":6}}},"_source":false,
        "sort":[{"user.age":"asc"},{"n":"asc"}]})";
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i)
      ids.push_back(answer(sorted, {"hits", "hits", std::to_string(i), "_id"}));
    EXPECT_EQ(ids, (std::vector<std::string>{R"("d0")", R"("d3")", R"("d1")", R"("d4")", R"("d2")",
                                             R"("d5")"}));
  }
};

TEST_F(DottedRefillSearch, TermRangeAggsAndSortFindDocumentsStoredWithDottedNames) {
  storeTheOldWay({"logs"});
  bool checked_meanwhile = false;
  openWith([&](std::string_view) {
    expectAnswers("while the columns are refilled");
    checked_meanwhile = true;
  });
  engine_->awaitDottedRefills();
  EXPECT_TRUE(checked_meanwhile);
  ASSERT_TRUE(marked("logs"));
  expectAnswers("from the refilled columns");
}

}  // namespace
}  // namespace kvl::search::executor
