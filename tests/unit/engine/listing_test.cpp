// Index listings and metrics: names, UUIDs and document counts per index, lazy full-text counts,
// and that a collection which cannot count is reported as empty instead of failing the list.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/local.h"
#include "local_test_fixture.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;

TEST_F(EngineTest, ListIndicesReportsEveryIndexWithItsCount) {
  create("a");
  create("b");
  putMany("a", 3);
  ASSERT_TRUE(eng_->flush("a").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "a").has_value());

  auto l = eng_->listIndices(mr_);
  ASSERT_TRUE(l.has_value());
  std::map<std::string, std::pair<std::string, uint64_t>> got;
  for (const auto& i : *l) got[std::string(i.name)] = {std::string(i.uuid), i.docs};
  ASSERT_EQ(got.size(), 2u) << "aliases are not listed as indexes";
  EXPECT_EQ(got["a"], std::make_pair(uuidOf("a"), uint64_t{3}));
  EXPECT_EQ(got["b"], std::make_pair(uuidOf("b"), uint64_t{0}));
}

TEST_F(EngineTest, MetricsCountDocsAndMaterialisedFullTextColumns) {
  create("a");
  putMany("a", 2);
  ASSERT_TRUE(eng_->flush("a").has_value());
  {
    IndexState& st = state("a");
    std::lock_guard g(st.fts_mu);
    st.fts_ready.insert_or_assign("title", 1);
  }
  auto m = eng_->indexMetrics(mr_);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].name, "a");
  EXPECT_EQ((*m)[0].docs, 2u);
  EXPECT_EQ((*m)[0].fts_materialized, 1u);
  EXPECT_EQ((*m)[0].segments, eng_->segmentCount(uuidOf("a")));
}

TEST_F(EngineTest, ACollectionThatCannotCountListsAsEmpty) {
  create("a");
  putMany("a", 2);
  ASSERT_TRUE(eng_->flush("a").has_value());
  ASSERT_EQ(eng_->docCount("a").value_or(0), 2u);
  state("a").coll.close();  // the store can no longer report statistics
  auto l = eng_->listIndices(mr_);
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].docs, 0u);
  auto m = eng_->indexMetrics(mr_);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].docs, 0u);
}

}  // namespace
}  // namespace kvl::engine::local

namespace kvl::engine::local {
namespace {

TEST_F(EngineTest, GetMetaThroughAnAliasGivesTheIndexAndACopyOfItsMetadata) {
  create("x",
         R"({"settings":{"number_of_shards":1},"mappings":{"properties":{"n":{"type":"long"}}}})");
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "x").has_value());
  std::pmr::monotonic_buffer_resource view_mr;
  auto v = eng_->getMeta(view_mr, "al");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->name, "x");
  EXPECT_EQ(v->uuid, uuidOf("x"));
  EXPECT_GT(v->created_ms, 0);
  EXPECT_EQ(json::stringify(view_mr, v->mappings).value_or(""),
            R"({"properties":{"n":{"type":"long"}}})");
  EXPECT_EQ(json::stringify(view_mr, v->settings).value_or(""), R"({"number_of_shards":1})");
  // The view does not share the index's trees: a later mapping change leaves it as it was.
  auto change = json::parse(mr_, R"({"properties":{"m":{"type":"long"}}})");
  ASSERT_TRUE(eng_->putMapping(mr_, "x", *change).has_value());
  EXPECT_EQ(json::stringify(view_mr, v->mappings).value_or(""),
            R"({"properties":{"n":{"type":"long"}}})");

  auto missing = eng_->getMeta(view_mr, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Err::IndexNotFound);
}

}  // namespace
}  // namespace kvl::engine::local
