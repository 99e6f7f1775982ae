// Indexes stored by versions that did not read member names holding dots as the paths they
// spell: their documents written as {"user.name": ...} have empty columns for user.name. Opening
// such an index refills those columns once, in the background, keeping versions and sequence
// numbers, letting racing writes win, and marking the index so that it never runs again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/old_dotted_store.h"

namespace kvl::engine::local {
namespace {

namespace mp = index::mapping;
namespace ms = index::metastore;
using testutil::kDocs;
using testutil::kDotted;
using testutil::kNested;
using testutil::sourceOf;
using DottedRefillTest = testutil::OldDottedStore;

// The columns are refilled for the documents holding dotted names, versions and sequence
// numbers stay, a write made while the refill runs keeps its values, and the index is marked:
// the next open does not run it again.
TEST_F(DottedRefillTest, StoredDottedNamesFillTheirColumnsOnceAndRacingWritesWin) {
  storeTheOldWay({"logs", "again"});  // both are refilled, one after the other
  std::vector<std::string> hooked;
  std::mutex hooked_mu;
  std::atomic<bool> answered_meanwhile{false};
  openWith([&](std::string_view index) {
    {
      std::lock_guard g(hooked_mu);
      hooked.emplace_back(index);
    }
    if (index != "logs") return;
    // The documents were scanned; d0 is written again before it is refilled, d3 deleted.
    std::pmr::monotonic_buffer_resource mr;
    ASSERT_TRUE(eng_->indexDoc(
        mr, {.index = "logs", .id = "d0", .source = R"({"user.name":"zed","user.age":99,"n":0})"}));
    ASSERT_TRUE(
        eng_->indexDoc(mr, {.index = "logs", .id = "new", .source = R"({"user.name":"new"})"}));
    ASSERT_TRUE(eng_->deleteDoc(mr, "logs", "d3").value_or(false));
    // Meanwhile the fields are read from the sources.
    const mp::FieldDef* f = state("logs").snap().table.byPath("user.name");
    answered_meanwhile = f != nullptr && f->state == mp::FieldState::source_only &&
                         state("logs").snap().writeTable().byPath("user.name")->hasColumn();
  });
  eng_->awaitDottedRefills();

  EXPECT_TRUE(answered_meanwhile);
  EXPECT_TRUE(marked("logs"));
  EXPECT_EQ(count("logs", "user_x2E_name = 'ann'"), uint64_t(kDotted - 2));
  EXPECT_EQ(count("logs", "user_x2E_age >= 30 and user_x2E_age < 35"), uint64_t(kDotted - 2));
  EXPECT_EQ(count("logs", "user_x2E_name = 'bob'"), uint64_t(kNested));
  EXPECT_EQ(count("logs", "user_x2E_name = 'zed' and user_x2E_age = 99"), 1u);
  EXPECT_EQ(count("logs", "user_x2E_name = 'new'"), 1u);
  const mp::FieldDef* f = state("logs").snap().table.byPath("user.name");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->state, mp::FieldState::columned);
  EXPECT_EQ(state("logs").snap().write_table, nullptr);
  for (int i : {3 * 5, 3 * 100, kDocs - 1}) {
    const std::string id = "d" + std::to_string(i);
    auto got = eng_->getDoc(mr_, "logs", id);
    ASSERT_TRUE(got.has_value() && got->has_value()) << id;
    EXPECT_EQ((*got)->version, 1) << id;
    EXPECT_EQ((*got)->seq, seq_before_[id]) << id;
    EXPECT_EQ((*got)->source, sourceOf(i)) << id;
  }
  auto d0 = eng_->getDoc(mr_, "logs", "d0");
  ASSERT_TRUE(d0.has_value() && d0->has_value());
  EXPECT_EQ((*d0)->version, 2);

  // Opened again, both are done: no refill starts.
  ASSERT_TRUE(marked("again"));
  EXPECT_EQ(count("again", "user_x2E_name = 'ann'"), uint64_t(kDotted));
  std::ranges::sort(hooked);
  EXPECT_EQ(hooked, (std::vector<std::string>{"again", "logs"}));
  reopen();
  eng_.reset();
  hooked.clear();
  openWith([&](std::string_view index) { hooked.emplace_back(index); });
  eng_->awaitDottedRefills();
  EXPECT_TRUE(hooked.empty());
  EXPECT_EQ(count("logs", "user_x2E_name = 'ann'"), uint64_t(kDotted - 2));
}

// An index where no document holds a dotted name on the way to a field is marked after the
// scan, without a document written again; one whose fields all lie at the top level without
// even a scan.
TEST_F(DottedRefillTest, IndexesWithoutDottedNamesAreMarkedWithoutARewrite) {
  for (std::string_view index : {"nested", "top"}) {
    // Unmapped members are not mapped on the way.
    create(index, index == "top"
                      ? R"({"mappings":{"dynamic":false,"properties":{"n":{"type":"integer"}}}})"
                      : R"({"mappings":{"dynamic":false,"properties":{
                          "user":{"properties":{"name":{"type":"keyword"}}},"n":{"type":"integer"}}}})");
    ASSERT_TRUE(put(index, "a", R"({"user":{"name":"bob"},"n":1,"x":{"a.b":1},"t":"1.5"})"));
    ASSERT_TRUE(put(index, "b", R"({"a.b":{"c":1},"n":2})"));
  }
  const std::string uuids[] = {uuidOf("nested"), uuidOf("top")};
  reopen();
  eng_.reset();
  for (const std::string& uuid : uuids) {
    std::pmr::monotonic_buffer_resource mr;
    auto meta = ms::loadIndexMeta(mr, {.data_dir = dir_, .uuid = uuid});
    ASSERT_TRUE(meta.has_value());
    meta->dotted_names_read = false;
    ASSERT_TRUE(ms::saveIndexMeta(mr, dir_, *meta).has_value());
  }
  int hooked = 0;
  openWith([&](std::string_view) { ++hooked; });
  eng_->awaitDottedRefills();
  EXPECT_EQ(hooked, 0);
  for (std::string_view index : {"nested", "top"}) {
    EXPECT_TRUE(marked(index)) << index;
    auto got = eng_->getDoc(mr_, index, "a");
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->version, 1);
  }
}

// A refill stopped part-way (the server stopping) leaves the index unmarked, and the next open
// runs it again to its end.
TEST_F(DottedRefillTest, ARefillStoppedPartWayRunsAgainAtTheNextOpen) {
  storeTheOldWay({"logs"});
  std::atomic<bool> in_refill{false};
  openWith([&](std::string_view) {
    in_refill = true;
    // Held until the engine stops, which ends the refill before its first batch.
    while (!engine_->stopping.load()) sync::sleepMs(1);
  });
  while (!in_refill.load()) sync::sleepMs(1);
  const std::string uuid = uuidOf("logs");
  eng_.reset();
  {
    std::pmr::monotonic_buffer_resource mr;
    auto meta = ms::loadIndexMeta(mr, {.data_dir = dir_, .uuid = uuid});
    ASSERT_TRUE(meta.has_value());
    EXPECT_FALSE(meta->dotted_names_read);
  }
  openWith({});
  eng_->awaitDottedRefills();
  EXPECT_TRUE(marked("logs"));
  EXPECT_EQ(count("logs", "user_x2E_name = 'ann'"), uint64_t(kDotted));
}

}  // namespace
}  // namespace kvl::engine::local
