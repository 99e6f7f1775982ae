// An index stored the way versions that did not read member names holding dots as the paths
// they spell left it: its documents written as {"user.name": ...} have empty columns for
// user.name, and its metadata lacks the mark of the refill that fills them on open.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "engine/local_test_fixture.h"
#include "index/metastore.h"

namespace kvl::engine::local::testutil {

namespace mp = index::mapping;
namespace ms = index::metastore;

constexpr std::string_view kOldDottedMapping = R"({"mappings":{"properties":{
  "user":{"properties":{"name":{"type":"keyword"},"age":{"type":"integer"}}},
  "n":{"type":"integer"}}}})";

// More documents than one batch of the refill holds.
constexpr int kDocs = 700;

// Document i: one in three spells its user with member names holding dots, one in three nests
// it, the rest has none. Dotted users are "ann" (age 30), nested ones "bob" (age 40).
inline std::string sourceOf(int i) {
  const std::string n = std::to_string(i);
  switch (i % 3) {
    case 0:
      return R"({"user.name":"ann","user.age":30,"n":)" + n + "}";
    case 1:
      return R"({"user":{"name":"bob","age":40},"n":)" + n + "}";
    default:
      return R"({"n":)" + n + R"(,"note":"v1.2: x"})";
  }
}
constexpr int kDotted = (kDocs + 2) / 3;
constexpr int kNested = (kDocs + 1) / 3;

class OldDottedStore : public EngineTest {
 protected:
  // Stores each of `indexes` as an earlier version left it: every document of sourceOf, those
  // holding dotted names with their user columns empty, and meta.json without the refill's
  // mark. Leaves the engine closed.
  void storeTheOldWay(std::initializer_list<std::string_view> indexes) {
    std::vector<std::string> uuids;
    for (std::string_view index : indexes) {
      storeDocsTheOldWay(index);
      uuids.push_back(uuidOf(index));
    }
    reopen();
    eng_->awaitDottedRefills();  // new indexes are marked: nothing to wait for
    eng_.reset();
    for (const std::string& uuid : uuids) {
      std::pmr::monotonic_buffer_resource mr;
      auto meta = ms::loadIndexMeta(mr, {.data_dir = dir_, .uuid = uuid});
      ASSERT_TRUE(meta.has_value());
      ASSERT_TRUE(meta->dotted_names_read);
      meta->dotted_names_read = false;
      ASSERT_TRUE(ms::saveIndexMeta(mr, dir_, *meta).has_value());
    }
  }
  void storeDocsTheOldWay(std::string_view index) {
    create(index, kOldDottedMapping);
    std::vector<std::string> ids, srcs;
    for (int i = 0; i < kDocs; ++i) {
      ids.push_back("d" + std::to_string(i));
      srcs.push_back(sourceOf(i));
    }
    std::vector<Engine::BulkDocIn> in;
    for (int i = 0; i < kDocs; ++i) in.push_back({.id = ids[i], .source = srcs[i]});
    auto out = eng_->bulkIndexDocs(mr_, index, in);
    ASSERT_TRUE(out.has_value());
    for (int i = 0; i < kDocs; ++i) {
      auto got = eng_->getDoc(mr_, index, ids[i]);
      ASSERT_TRUE(got.has_value() && got->has_value());
      seq_before_[ids[i]] = (*got)->seq;
    }
    IndexState& st = state(index);
    // The old encoder found nothing at user.name in {"user.name": ...}.
    mp::FieldTable old = st.snap().table;
    for (mp::FieldDef& f : old.fields) {
      if (f.path.starts_with("user.")) f.state = mp::FieldState::source_only;
    }
    std::vector<std::string_view> dotted;
    for (int i = 0; i < kDocs; i += 3) dotted.push_back(ids[i]);
    {
      std::lock_guard wl(st.write_mu);
      auto done = detail::rewriteLocked(st, old, dotted);
      ASSERT_TRUE(done.has_value());
      ASSERT_EQ(done->written, dotted.size());
    }
    ASSERT_EQ(count(index, "user_x2E_name = 'ann'"), 0u);
    ASSERT_EQ(count(index, "user_x2E_name = 'bob'"), uint64_t(kNested));
  }
  // Opens the data directory with `hook` as the refill's test hook, and waits for the refills.
  void openWith(std::function<void(std::string_view)> hook) {
    auto e = Engine::init(dir_, {.open_later = true});
    ASSERT_TRUE(e.has_value());
    eng_ = std::move(*e);
    engine_ = eng_.get();
    eng_->dotted_refill_hook = std::move(hook);
    eng_->recoverIndexes({});
  }
  uint64_t count(std::string_view index, std::string_view filter) {
    return state(index).coll.count({.filter = std::string(filter)}, 100000).value_or(9999999);
  }
  // The engine open now, for hooks that run while eng_ is being reset.
  Engine* engine_ = nullptr;
  std::map<std::string, int64_t> seq_before_;  // by id, as written
  bool marked(std::string_view index) {
    std::pmr::monotonic_buffer_resource mr;
    auto meta = ms::loadIndexMeta(mr, {.data_dir = dir_, .uuid = uuidOf(index)});
    return meta && meta->dotted_names_read && state(index).snap().meta.dotted_names_read;
  }
};

}  // namespace kvl::engine::local::testutil
