// Index clones: the target gets the source's mappings, settings and documents as fresh writes
// of its own (new versions and sequence numbers, logged like any write), in batches of
// kCloneBatch; refusals create nothing and copy nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/local.h"
#include "local_test_fixture.h"

namespace kvl::engine::local {
namespace {

using testutil::EngineTest;

// Request body with one index setting and two mapped fields, so that the comparisons of settings
// and mappings between source and target are made on non-empty values.
constexpr std::string_view kBody =
    R"({"settings":{"index":{"refresh_interval":"5s"}},)"
    R"("mappings":{"properties":{"title":{"type":"text"},"n":{"type":"integer"}}}})";

// Compares JSON by its serialized text; a value that fails to stringify comes back as "?" instead
// of an error.
std::string text(std::pmr::memory_resource& mr, const json::Value& v) {
  auto s = json::stringify(mr, v);
  return s ? std::string(*s) : "?";
}

// Sizes of the groups the op sink is handed, one per emit or emit-many call.
struct GroupSink {
  // One entry per sink call: the op kind of the call's first record and how many records it
  // carried, so each batch boundary shows up as its own entry.
  std::vector<std::pair<oprecord::OpKind, size_t>> groups;
  // The single-record path is logged as a group of one, so it stays apart from batched calls.
  static uint64_t emit(void* ctx, const oprecord::Record& r) {
    static_cast<GroupSink*>(ctx)->groups.emplace_back(r.op, 1);
    return 0;
  }
  static uint64_t emitMany(void* ctx, std::span<const oprecord::Record> rs) {
    // rs.front() needs a non-empty span, so this relies on the engine handing emit-many at least
    // one record.
    static_cast<GroupSink*>(ctx)->groups.emplace_back(rs.front().op, rs.size());
    return 0;
  }
  // The sink carries a raw pointer to this object, so the GroupSink must outlive every engine call
  // that can emit through it.
  OpSink sink() { return {.ctx = this, .emit = &emit, .emit_many = &emitMany}; }
};

TEST_F(EngineTest, CloneThroughAnAliasCopiesMetadataAndDocumentsAsFreshWrites) {
  create("src", kBody);
  // Three puts leave "a" at version 3 in the source, while its copy in the target is expected at
  // version 1.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(put("src", "a", R"({"title":"x","n":7})").has_value());
  ASSERT_TRUE(put("src", "b", R"({"n":2})").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "src").has_value());
  // The sink is installed only after the source writes and the alias, so the log holds only what
  // the clone itself emits.
  eng_->op_sink = rec_.sink();

  // The source is named through the alias; the checks below compare the target with "src" itself.
  auto r = eng_->cloneIndex(mr_, {.source = "al", .target = "dst"});
  ASSERT_TRUE(r.has_value()) << errName(r.error());

  auto from = eng_->getMeta(mr_, "src");
  auto to = eng_->getMeta(mr_, "dst");
  ASSERT_TRUE(from && to);
  EXPECT_EQ(to->name, "dst");
  // The target is a new index, so it gets its own uuid and does not share the source's.
  EXPECT_NE(to->uuid, from->uuid);
  EXPECT_EQ(text(mr_, to->mappings), text(mr_, from->mappings));
  EXPECT_EQ(text(mr_, to->settings), text(mr_, from->settings));

  EXPECT_EQ(eng_->docCount("dst").value_or(0), 2u);
  auto a = eng_->getDoc(mr_, "dst", "a");
  auto b = eng_->getDoc(mr_, "dst", "b");
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ((*a)->source, R"({"title":"x","n":7})");
  EXPECT_EQ((*b)->source, R"({"n":2})");
  EXPECT_EQ((*a)->version, 1) << "the copy is a new document of the target";
  EXPECT_EQ((*b)->version, 1);
  // The target numbers its own writes from its own counter, whatever the source had.
  std::vector<int64_t> seqs = {(*a)->seq, (*b)->seq};
  // The test does not fix the order in which documents are copied, so the sequence numbers are
  // sorted before comparing.
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(eng_->getDoc(mr_, "src", "a")->value().version, 3) << "the source is untouched";

  // Creation and writes reach the log under the target's name, like any other write.
  ASSERT_EQ(rec_.recs.size(), 3u);
  // There are exactly three records: create_index first, then one upsert per live document, with
  // no record for the alias.
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::create_index);
  EXPECT_EQ(rec_.recs[0].index, "dst");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(rec_.recs[i].op, oprecord::OpKind::upsert);
    EXPECT_EQ(rec_.recs[i].index, "dst");
    EXPECT_EQ(rec_.recs[i].version, 1);
  }
}

// With 2500 documents, the expected sink calls are one create_index record, then emit-many groups
// of 1000, 1000 and 500.
TEST_F(EngineTest, CloneCopiesInBatchesOfAThousand) {
  create("src");
  putMany("src", 2500);
  GroupSink groups;
  eng_->op_sink = groups.sink();
  ASSERT_TRUE(eng_->cloneIndex(mr_, {.source = "src", .target = "dst"}).has_value());
  const std::vector<std::pair<oprecord::OpKind, size_t>> want = {
      {oprecord::OpKind::create_index, 1},
      {oprecord::OpKind::upsert, 1000},
      {oprecord::OpKind::upsert, 1000},
      {oprecord::OpKind::upsert, 500}};
  EXPECT_EQ(groups.groups, want);
  EXPECT_EQ(eng_->docCount("dst").value_or(0), 2500u);
}

TEST_F(EngineTest, CloneOfAnEmptyIndexCreatesAnEmptyTarget) {
  create("src", kBody);
  ASSERT_TRUE(eng_->cloneIndex(mr_, {.source = "src", .target = "dst"}).has_value());
  // The default of 99 makes a missing target fail the check instead of reading as zero.
  EXPECT_EQ(eng_->docCount("dst").value_or(99), 0u);
}

// A taken target, a missing source, and target names starting with an underscore or holding
// uppercase letters must each fail with their own error.
TEST_F(EngineTest, RefusedClonesCreateAndCopyNothing) {
  create("src");
  create("taken");
  ASSERT_TRUE(put("src", "a").has_value());
  ASSERT_TRUE(put("taken", "own").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "src").has_value());
  eng_->op_sink = rec_.sink();
  struct Case {
    const char* source;
    const char* target;
    Err want;
  };
  const Case cases[] = {
      {"src", "taken", Err::IndexAlreadyExists},
      {"nope", "fresh", Err::IndexNotFound},
      {"src", "_bad", Err::BadMapping},
      {"src", "Upper", Err::BadMapping},
  };
  for (const Case& c : cases) {
    auto r = eng_->cloneIndex(mr_, {.source = c.source, .target = c.target});
    ASSERT_FALSE(r.has_value()) << c.source << " -> " << c.target;
    EXPECT_EQ(r.error(), c.want) << c.source << " -> " << c.target;
  }
  // Only "src" and "taken" exist, so no refused call left a target behind.
  EXPECT_EQ(eng_->indexCount(), 2u);
  EXPECT_EQ(eng_->docCount("taken").value_or(0), 1u);
  // getDoc succeeds but finds no "a" in "taken", so nothing was copied onto the existing index.
  EXPECT_FALSE(eng_->getDoc(mr_, "taken", "a")->has_value()) << "nothing copied onto it";
  // Not even a create_index record was logged for any refusal.
  EXPECT_TRUE(rec_.recs.empty());
}

}  // namespace
}  // namespace kvl::engine::local
