// Writes that bring fields their mapping does not name: the mapping change they make, where it
// stands in the log, and what a replica does with their records.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "fsx.h"
#include "local_test_fixture.h"

namespace kvl::engine::local {
namespace {

namespace json = api::jsonutil;
namespace mp = index::mapping;
using testutil::EngineTest;
using testutil::Recorder;

// A log that applies what it holds when asked to settle, as the raft apply thread does once
// records are committed.
struct ApplyingLog : Recorder {
  Engine* eng = nullptr;
  size_t applied = 0;
  int settles = 0;
  // Reads the context back as the Recorder* that sink() stored before casting down, then applies
  // every record from `applied` onward in log order, each with a fresh arena. Later settles
  // therefore apply only what was logged since the last one, and it always reports success.
  static bool settle(void* ctx) {
    auto* self = static_cast<ApplyingLog*>(static_cast<Recorder*>(ctx));
    ++self->settles;
    const std::vector<oprecord::Record> all = self->asRecords();
    for (; self->applied < all.size(); ++self->applied) {
      std::pmr::monotonic_buffer_resource mr;
      // A failed apply is not reported here; the tests check the resulting index state instead.
      ignoreResult(self->eng->applyReplicated(mr, all[self->applied]), "the test reads the state");
    }
    return true;
  }
  // Keeps the Recorder's recording callbacks but points the context at this log and adds the
  // settle hook, so writes that wait on settle see their own records applied.
  OpSink sink() {
    OpSink s = Recorder::sink();
    s.ctx = static_cast<Recorder*>(this);
    s.settle = &settle;
    return s;
  }
};

class DynamicMappingTest : public EngineTest {
 protected:
  // Gives the sources ids d0, d1, ... by position and returns one result per source, or an empty
  // vector if the whole call fails.
  std::vector<Engine::BulkDocOut> bulk(std::string_view index,
                                       const std::vector<std::string>& sources) {
    std::vector<Engine::BulkDocIn> in;
    ids_.clear();
    // ids_ is filled completely before `in` is built, so growing it cannot move strings that
    // earlier entries refer to, and the ids outlive the call.
    for (size_t i = 0; i < sources.size(); ++i) ids_.push_back("d" + std::to_string(i));
    for (size_t i = 0; i < sources.size(); ++i) in.push_back({.id = ids_[i], .source = sources[i]});
    auto out = eng_->bulkIndexDocs(mr_, index, in);
    EXPECT_TRUE(out.has_value());
    return out.value_or(std::vector<Engine::BulkDocOut>{});
  }
  std::vector<std::string> ids_;
};

TEST_F(DynamicMappingTest, ABatchMapsItsNewFieldsOnceBeforeItsDocumentsAreLogged) {
  create("x");
  eng_->op_sink = rec_.sink();
  std::vector<std::string> sources;
  for (int i = 0; i < 50; ++i)
    sources.push_back(R"({"n":)" + std::to_string(i) + R"(,"late":"word )" + std::to_string(i) +
                      R"(","meta":{"level":)" + std::to_string(i % 3) + "}}");
  for (const auto& d : bulk("x", sources)) EXPECT_FALSE(d.err.has_value());

  // 51 records: one mapping change for all 50 documents, logged first, then one upsert each.
  ASSERT_EQ(rec_.recs.size(), 51u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::put_mapping);
  // The string becomes a text field with a keyword subfield; the integer becomes a long inside an
  // object.
  EXPECT_EQ(rec_.recs[0].payload,
            R"({"properties":{"late":{"type":"text","fields":{"keyword":{"type":"keyword"}}},)"
            R"("meta":{"properties":{"level":{"type":"long"}}}}})");
  for (size_t i = 1; i < rec_.recs.size(); ++i)
    EXPECT_EQ(rec_.recs[i].op, oprecord::OpKind::upsert);

  const auto& table = state("x").snap().table;
  for (std::string_view path : {"late", "late.keyword", "meta.level"}) {
    ASSERT_NE(table.byPath(path), nullptr) << path;
    EXPECT_EQ(table.byPath(path)->state, mp::FieldState::columned) << path;
  }
  // The values i % 3 == 2 for i in 0..49 are 2, 5, ... 47, which is 16 documents.
  EXPECT_EQ(state("x").coll.count({.filter = "meta_x2E_level = 2"}, 100).value_or(0), 16u);

  // Every field known: nothing more is logged than the documents.
  rec_.recs.clear();
  // Both fields are already mapped, so only the upsert is logged.
  bulk("x", {R"({"late":"again","meta":{"level":1}})"});
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::upsert);
}

TEST_F(DynamicMappingTest, DeferredWritesWaitForTheirMappingAndAreCheckedAgainstIt) {
  create("x");
  ApplyingLog log;
  log.eng = eng_.get();
  eng_->op_sink = log.sink();
  eng_->defer_apply = true;

  auto first = bulk("x", {R"({"v":true})"});
  ASSERT_FALSE(first[0].err.has_value()) << errName(*first[0].err);
  // The new field v logs a mapping change, which the single settle applies before the upsert is
  // checked and logged.
  ASSERT_EQ(log.recs.size(), 2u);
  EXPECT_EQ(log.recs[0].op, oprecord::OpKind::put_mapping);
  EXPECT_EQ(log.recs[1].op, oprecord::OpKind::upsert);
  EXPECT_EQ(log.settles, 1);
  // The change was applied before the document was checked and logged.
  const mp::FieldDef* v = state("x").snap().table.byPath("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->os_type, mp::OsType::boolean);

  // A later writer with a value the field cannot hold is refused, and logs nothing.
  auto second = bulk("x", {R"({"v":7})"});
  // v is now boolean, so 7 does not fit: the write is refused before anything is logged.
  EXPECT_EQ(second[0].err, Err::BadDocument);
  EXPECT_EQ(log.recs.size(), 2u);
}

TEST_F(DynamicMappingTest, ReplicatedAndCopiedWritesLeaveTheMappingAsTheyFindIt) {
  create("x");
  eng_->op_sink = rec_.sink();
  const oprecord::Record up{.index = "x",
                            .id = "r",
                            .dseq = 1,
                            .version = 1,
                            .payload = R"({"zz":1})",
                            .op = oprecord::OpKind::upsert};
  // A replicated upsert carrying an unmapped field zz is applied as is.
  ASSERT_TRUE(eng_->applyReplicated(mr_, up).has_value());
  EXPECT_EQ(state("x").snap().table.byPath("zz"), nullptr)
      << "a replica maps fields only from the mapping changes in the log";
  const Engine::BulkDocIn copied{
      .id = "c", .source = R"({"yy":"copied"})", .infer = &mp::inferNothing};
  ASSERT_TRUE(eng_->bulkIndexDocs(mr_, "x", std::span(&copied, 1)).has_value());
  EXPECT_EQ(state("x").snap().table.byPath("yy"), nullptr);
  // The one record comes from the copied write: applying the replicated record logged nothing.
  ASSERT_EQ(rec_.recs.size(), 1u);
  EXPECT_EQ(rec_.recs[0].op, oprecord::OpKind::upsert);
}

}  // namespace
}  // namespace kvl::engine::local
