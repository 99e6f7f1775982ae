// Index templates as the engine replicates them, against a keeper that holds them in memory:
// a change is stored and logged (in deferred mode only logged, and stored when applied), a
// change the keeper refuses is neither, a removal of nothing is refused before anything is
// logged; and the payload of the name-table records reads back as written.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/local.h"
#include "local_test_fixture.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;
using testutil::MemoryKeeper;
using Entries = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kLogs = R"({"index_patterns":["logs-*"]})";
constexpr std::string_view kMetrics = R"({"index_patterns":["m-*"],"template":{"aliases":{"m":{}}}})";

TEST_F(EngineTest, TemplateChangesAreStoredAndLoggedAndAnotherNodeAppliesThem) {
  MemoryKeeper kept;
  eng_->template_keeper = kept.keeper();
  eng_->op_sink = rec_.sink();
  ASSERT_TRUE(eng_->putTemplate("logs", kLogs).has_value());
  ASSERT_TRUE(eng_->putTemplate("metrics", kMetrics).has_value());
  ASSERT_TRUE(eng_->putTemplate("logs", R"({"index_patterns":["l-*"]})").has_value());
  EXPECT_EQ(eng_->deleteTemplate("nope").error(), Err::IndexNotFound);
  kept.full = true;
  EXPECT_EQ(eng_->putTemplate("more", kLogs).error(), Err::NoSpace);
  ASSERT_TRUE(eng_->deleteTemplate("metrics").has_value());
  const Entries want{{"logs", R"({"index_patterns":["l-*"]})"}};
  EXPECT_EQ(kept.entries, want);
  ASSERT_EQ(rec_.recs.size(), 4u) << "refused changes are not logged";
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::template_change);
  EXPECT_EQ(rec_.recs[0].payload, R"({"set":{"logs":{"index_patterns":["logs-*"]}},"unset":[]})");
  EXPECT_EQ(rec_.recs[3].payload, R"({"set":{},"unset":["metrics"]})");

  // Another node, from the records alone; and again over what it has (a replay).
  MemoryKeeper other;
  const TemplateKeeper saved = *eng_->template_keeper;
  eng_->template_keeper = other.keeper();
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& r : rec_.asRecords()) ASSERT_TRUE(eng_->applyReplicated(mr_, r).has_value());
  EXPECT_EQ(other.entries, want);
  eng_->template_keeper = saved;
}

TEST_F(EngineTest, InDeferredModeATemplateChangeIsStoredOnlyWhenApplied) {
  MemoryKeeper kept;
  eng_->template_keeper = kept.keeper();
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;
  ASSERT_TRUE(eng_->putTemplate("logs", kLogs).has_value());
  EXPECT_TRUE(kept.entries.empty());
  ASSERT_EQ(rec_.recs.size(), 1u);
  eng_->defer_apply = false;
  ASSERT_TRUE(eng_->applyReplicated(mr_, rec_.asRecords()[0]).has_value());
  EXPECT_EQ(kept.entries, (Entries{{"logs", std::string(kLogs)}}));
  EXPECT_EQ(eng_->templateTable().set, kept.entries);
}

TEST(TableChangePayload, RoundTripsAndRefusesWhatIsNoChange) {
  const TableChange aliases{.set = {{"a", "x"}, {"b\"q", "y"}}, .unset = {"c"}};
  const std::string text = tableChangePayload(aliases, TableValues::text);
  EXPECT_EQ(text, R"({"set":{"a":"x","b\"q":"y"},"unset":["c"]})");
  const auto back = parseTableChange(text, TableValues::text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->set, aliases.set);
  EXPECT_EQ(back->unset, aliases.unset);
  EXPECT_FALSE(back->whole);

  const TableChange all{.set = {{"t", R"({"index_patterns":["*"]})"}}, .whole = true};
  const auto again =
      parseTableChange(tableChangePayload(all, TableValues::json), TableValues::json);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->set, all.set);
  EXPECT_TRUE(again->whole);

  for (const auto& [payload, values] : std::vector<std::pair<std::string, TableValues>>{
           {"", TableValues::text},
           {"[]", TableValues::text},
           {R"({"set":[]})", TableValues::text},
           {R"({"set":{"a":1}})", TableValues::text},
           {R"({"set":{"t":"x"}})", TableValues::json},
           {R"({"unset":"a"})", TableValues::text},
           {R"({"unset":[1]})", TableValues::text},
       })
    EXPECT_FALSE(parseTableChange(payload, values).has_value()) << payload;
}

}  // namespace
}  // namespace kvl::engine::local
