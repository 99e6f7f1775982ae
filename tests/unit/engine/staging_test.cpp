// The engine's state carried to another node: the export in bounded chunks (also while writes
// go on), staged indexes that no read sees until the swap, the swap itself (old pins keep
// reading, a failed metadata write changes nothing), and a restart that finishes a swap cut
// short or forgets a staging that never completed.
#include "engine/local/staging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fsx.h"
#include "index/metastore.h"
#include "local_test_fixture.h"

namespace kvl::engine::local {
namespace {

namespace fs = std::filesystem;
namespace ms = index::metastore;
using testutil::EngineTest;

constexpr std::string_view kBody =
    R"({"settings":{"index":{"refresh_interval":"5s"}},)"
    R"("mappings":{"properties":{"title":{"type":"text"},"n":{"type":"integer"}}}})";

// A record with owned texts, as a chunk gave it.
struct Owned {
  oprecord::OpKind op;
  std::string index, id, payload;
  int64_t dseq = 0, version = 0;
};

class StagingTest : public EngineTest {
 protected:
  // Every chunk of a whole export; each no larger than `limits` beyond its first record.
  std::vector<Owned> exportAll(const SnapshotExport::Limits& limits, size_t* chunks = nullptr) {
    SnapshotExport exp(*eng_);
    std::vector<Owned> out;
    size_t n = 0;
    while (!exp.atEnd()) {
      std::pmr::monotonic_buffer_resource mr;
      auto recs = exp.next(mr, limits);
      EXPECT_TRUE(recs.has_value());
      if (!recs) break;
      EXPECT_LE(recs->size(), std::max<size_t>(limits.records, 1));
      for (const auto& r : *recs)
        out.push_back({r.op, std::string(r.index), std::string(r.id), std::string(r.payload),
                       r.dseq, r.version});
      ++n;
    }
    if (chunks != nullptr) *chunks = n;
    return out;
  }
  static std::vector<oprecord::Record> asRecords(const std::vector<Owned>& owned) {
    std::vector<oprecord::Record> out;
    for (const auto& r : owned)
      out.push_back({.index = r.index,
                     .id = r.id,
                     .dseq = r.dseq,
                     .version = r.version,
                     .payload = r.payload,
                     .op = r.op});
    return out;
  }
  std::set<std::string> indexDirs() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/indices")) out.insert(e.path().filename());
    return out;
  }
  std::string clusterMeta() { return fsx::readWhole(dir_ + "/cluster_meta.json").value_or(""); }
  std::optional<std::string> source(std::string_view index, std::string_view id) {
    auto got = eng_->getDoc(mr_, index, id);
    if (!got || !*got) return std::nullopt;
    return std::string((*got)->source);
  }
};

oprecord::Record creation(std::string_view index, std::string_view body = kBody) {
  return {.index = index, .payload = body, .op = oprecord::OpKind::create_index};
}

oprecord::Record upsert(std::string_view index, std::string_view id, std::string_view src,
                        int64_t dseq = 1, int64_t version = 1) {
  return {.index = index,
          .id = id,
          .dseq = dseq,
          .version = version,
          .payload = src,
          .op = oprecord::OpKind::upsert};
}

TEST_F(StagingTest, ExportGivesEachIndexCreationThenEveryDocumentInBoundedChunks) {
  // An engine without indexes still has its (empty) alias table and templates to give.
  const auto tables = exportAll({});
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].payload, R"({"set":{},"unset":[],"whole":true})");
  EXPECT_EQ(tables[1].op, oprecord::OpKind::template_change);

  create("logs", kBody);
  ASSERT_TRUE(put("logs", "a", R"({"n":1})").has_value());
  ASSERT_TRUE(put("logs", "a", R"({"n":2})").has_value());
  ASSERT_TRUE(put("logs", "b", R"({"title":"hi"})").has_value());
  {
    // A document stored without a source (written straight to the store).
    auto doc = store::DocBuilder::init();
    ASSERT_TRUE(doc.has_value());
    ASSERT_TRUE(doc->setPk("raw").has_value());
    ASSERT_TRUE(doc->setField("_version", store::FieldValue::int64(4)).has_value());
    ASSERT_TRUE(doc->setField("_seq", store::FieldValue::int64(77)).has_value());
    auto wrote = state("logs").coll.upsert(std::span(&*doc, 1));
    ASSERT_TRUE(wrote.has_value() && wrote->failed == 0);
  }
  create("empty");
  create("more");
  putMany("more", 25);

  // Two records a chunk: every record exactly once, whatever the chunk boundaries.
  size_t chunks = 0;
  auto recs = exportAll({.bytes = size_t{1} << 20, .records = 2}, &chunks);
  ASSERT_EQ(recs.size(), 2u + 3 + 3 + 25);  // the tables, three creations, 3 + 25 documents
  recs.erase(recs.begin(), recs.begin() + 2);
  EXPECT_GE(chunks, recs.size() / 2);
  std::map<std::string, std::vector<const Owned*>> by_index;
  for (const auto& r : recs) by_index[r.index].push_back(&r);
  for (const auto& [name, list] : by_index) {
    ASSERT_EQ(list.front()->op, oprecord::OpKind::create_index) << name;
    std::set<std::string> ids;
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_EQ(list[i]->op, oprecord::OpKind::upsert) << name;
      EXPECT_TRUE(ids.insert(list[i]->id).second) << name << " " << list[i]->id << " twice";
    }
  }
  // An index's records are not interleaved with another's.
  for (size_t i = 1; i < recs.size(); ++i) {
    if (recs[i].index != recs[i - 1].index) {
      EXPECT_EQ(recs[i].op, oprecord::OpKind::create_index) << i;
    }
  }
  EXPECT_EQ(by_index["logs"].front()->payload,
            R"({"settings":{"index":{"refresh_interval":"5s"}},"mappings":{"properties":)"
            R"({"title":{"type":"text"},"n":{"type":"integer"}}}})");
  EXPECT_EQ(by_index["empty"].size(), 1u);
  std::map<std::string, const Owned*> logs;
  for (const Owned* r : by_index["logs"]) logs[r->id] = r;
  for (const char* id : {"a", "b"}) {
    auto stored = eng_->getDoc(mr_, "logs", id)->value();
    EXPECT_EQ(logs[id]->payload, stored.source) << id;
    EXPECT_EQ(logs[id]->version, stored.version) << id;
    EXPECT_EQ(logs[id]->dseq, stored.seq) << id;
  }
  EXPECT_EQ(logs["a"]->version, 2);
  EXPECT_EQ(logs["raw"]->payload, "{}");
  EXPECT_EQ(logs["raw"]->version, 4);
  EXPECT_EQ(logs["raw"]->dseq, 77);

  // A byte bound cuts chunks too: one large document a chunk.
  create("big");
  const std::string large = R"({"title":")" + std::string(3000, 'x') + R"("})";
  for (const char* id : {"1", "2", "3"}) ASSERT_TRUE(put("big", id, large).has_value());
  SnapshotExport exp(*eng_);
  while (!exp.atEnd()) {
    std::pmr::monotonic_buffer_resource mr;
    auto part = exp.next(mr, {.bytes = 1000, .records = 100});
    ASSERT_TRUE(part.has_value());
    size_t big_docs = 0;
    for (const auto& r : *part) big_docs += r.index == "big" && r.op == oprecord::OpKind::upsert;
    EXPECT_LE(big_docs, 1u);
  }
}

TEST_F(StagingTest, ExportReadsOnWhileWritesGoOn) {
  create("live");
  putMany("live", 40);  // bulk0 .. bulk39
  SnapshotExport exp(*eng_);
  std::vector<std::string> ids;
  std::pmr::monotonic_buffer_resource mr;
  auto first = exp.next(mr, {.bytes = size_t{1} << 20, .records = 5});
  ASSERT_TRUE(first.has_value());
  for (const auto& r : *first)
    if (r.op == oprecord::OpKind::upsert) ids.emplace_back(r.id);
  // Writes between chunks: new documents, a changed one, a deleted one.
  putMany("live", 10);
  ASSERT_TRUE(put("live", "bulk39", R"({"n":9})").has_value());
  ASSERT_TRUE(eng_->deleteDoc(mr_, "live", "bulk38").has_value());
  while (!exp.atEnd()) {
    std::pmr::monotonic_buffer_resource part_mr;
    auto part = exp.next(part_mr, {.bytes = size_t{1} << 20, .records = 5});
    ASSERT_TRUE(part.has_value());
    for (const auto& r : *part) ids.emplace_back(r.id);
  }
  std::set<std::string> seen;
  for (const auto& id : ids) EXPECT_TRUE(seen.insert(id).second) << id << " twice";
  // Every document that lived throughout comes, as it was or as it is now.
  for (int i = 0; i < 38; ++i) EXPECT_TRUE(seen.contains("bulk" + std::to_string(i))) << i;
  EXPECT_TRUE(seen.contains("bulk39"));
}

TEST_F(StagingTest, AnIndexDeletedDuringTheExportIsLetGoAtTheNextChunk) {
  create("gone");
  putMany("gone", 20);
  create("stays");
  putMany("stays", 20);
  SnapshotExport exp(*eng_);
  std::pmr::monotonic_buffer_resource mr;
  auto first = exp.next(mr, {.bytes = size_t{1} << 20, .records = 4});
  ASSERT_TRUE(first.has_value());
  // After the alias table and the templates, the first index's records.
  ASSERT_EQ(first->size(), 4u);
  const std::string_view under_way = first->back().index;
  // The deletion waits for the export's pin, which the next chunk lets go of.
  std::thread deleter([&] {
    std::pmr::monotonic_buffer_resource dmr;
    EXPECT_TRUE(eng_->deleteIndex(dmr, under_way).has_value());
  });
  while (eng_->exists(under_way)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::string> later;
  while (!exp.atEnd()) {
    std::pmr::monotonic_buffer_resource part_mr;
    auto part = exp.next(part_mr, {.bytes = size_t{1} << 20, .records = 4});
    ASSERT_TRUE(part.has_value());
    for (const auto& r : *part) later.emplace_back(r.index);
  }
  deleter.join();
  for (const auto& index : later) EXPECT_NE(index, under_way);
  EXPECT_FALSE(later.empty()) << "the other index follows";
}

TEST_F(StagingTest, StagedIndexesStayUnseenUntilTheSwapAndOldPinsKeepReading) {
  create("old");
  create("shared");
  ASSERT_TRUE(put("old", "o1", R"({"n":1})").has_value());
  ASSERT_TRUE(put("shared", "s1", R"({"n":1})").has_value());
  ASSERT_TRUE(put("shared", "gone", R"({"n":2})").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "shared").has_value());
  const std::string old_uuid = uuidOf("old");
  const std::string shared_uuid = uuidOf("shared");

  std::vector<std::string> told;
  Staging staging(*eng_, {.created = [&](std::string_view name, std::string_view uuid) {
    told.push_back(std::string(name) + "=" + std::string(uuid));
    return true;
  }});
  const std::vector<oprecord::Record> recs = {
      creation("shared"), upsert("shared", "s1", R"({"n":10})", 5, 3),
      upsert("shared", "s2", R"({"n":20})", 6), creation("fresh"),
      upsert("fresh", "f1", R"({"title":"x"})", 1)};
  ASSERT_TRUE(staging.apply(recs).has_value());
  // A chunk sent twice is applied twice: nothing changes the second time.
  ASSERT_TRUE(staging.apply(recs).has_value());
  ASSERT_EQ(staging.listing().size(), 2u);
  ASSERT_EQ(told.size(), 2u);

  // Reads answer from the live indexes; the staged directories are on disk, listed nowhere.
  EXPECT_FALSE(eng_->exists("fresh"));
  EXPECT_EQ(eng_->docCount("shared").value_or(0), 2u);
  EXPECT_EQ(source("shared", "s1"), R"({"n":1})");
  EXPECT_EQ(indexDirs().size(), 4u);
  for (const auto& [name, uuid] : staging.listing())
    EXPECT_EQ(clusterMeta().find(uuid), std::string::npos) << name;

  ASSERT_TRUE(staging.flush().has_value());
  auto pinned = eng_->acquire("old");
  ASSERT_TRUE(pinned.has_value());
  ASSERT_TRUE(staging.swapIn().has_value());
  EXPECT_TRUE(staging.listing().empty());

  EXPECT_FALSE(eng_->exists("old"));
  EXPECT_EQ(eng_->docCount("shared").value_or(0), 2u);
  EXPECT_EQ(source("shared", "s1"), R"({"n":10})");
  EXPECT_EQ(source("shared", "gone"), std::nullopt);
  EXPECT_EQ(source("al", "s2"), R"({"n":20})") << "the alias names the new index";
  EXPECT_EQ(eng_->getDoc(mr_, "shared", "s1")->value().version, 3);
  EXPECT_EQ(source("fresh", "f1"), R"({"title":"x"})");
  // A reader that pinned an old index before the swap reads it to the end; its directory goes
  // with the last pin.
  EXPECT_EQ((*pinned)->coll.docCount().value_or(0), 1u);
  EXPECT_TRUE(indexDirs().contains(old_uuid));
  pinned->reset();
  EXPECT_FALSE(indexDirs().contains(old_uuid));
  EXPECT_FALSE(indexDirs().contains(shared_uuid));
  EXPECT_EQ(indexDirs().size(), 2u);

  // The new indexes go on numbering after what they hold, and survive a restart.
  ASSERT_TRUE(put("shared", "s3", R"({"n":30})").has_value());
  EXPECT_GT(eng_->getDoc(mr_, "shared", "s3")->value().seq, 6);
  reopen();
  EXPECT_EQ(eng_->docCount("shared").value_or(0), 3u);
  EXPECT_EQ(eng_->docCount("fresh").value_or(0), 1u);
  EXPECT_FALSE(eng_->exists("old"));
  EXPECT_EQ(source("al", "s1"), R"({"n":10})");
}

// The alias table and the templates travel with the snapshot, first, and replace the
// follower's at the swap; a snapshot without them (from a node that does not send them) leaves
// the follower's as they were.
TEST_F(StagingTest, TheSnapshotCarriesTheAliasTableAndTheTemplates) {
  testutil::MemoryKeeper leader_templates{.entries = {{"logs", R"({"index_patterns":["l-*"]})"},
                                                      {"all", R"({"index_patterns":["*"]})"}}};
  eng_->template_keeper = leader_templates.keeper();
  create("books");
  create("films", R"({"aliases":{"cinema":{}}})");
  ASSERT_TRUE(eng_->addAlias(mr_, "shelf", "books").has_value());
  const auto recs = exportAll({.bytes = size_t{1} << 20, .records = 1});
  ASSERT_GE(recs.size(), 4u);
  EXPECT_EQ(recs[0].op, oprecord::OpKind::alias_change);
  EXPECT_EQ(recs[1].op, oprecord::OpKind::template_change);
  EXPECT_EQ(recs[1].payload,
            R"({"set":{"logs":{"index_patterns":["l-*"]},"all":{"index_patterns":["*"]}},)"
            R"("unset":[],"whole":true})");

  const std::string other = testutil::makeTempDir("follower");
  {
    auto made = Engine::init(other);
    ASSERT_TRUE(made.has_value());
    Engine& f = **made;
    testutil::MemoryKeeper follower_templates{.entries = {{"stale", "{}"}}};
    f.template_keeper = follower_templates.keeper();
    ASSERT_TRUE(f.createIndex(mr_, "books", std::nullopt).has_value());
    ASSERT_TRUE(f.createIndex(mr_, "gone", std::nullopt).has_value());
    ASSERT_TRUE(f.addAlias(mr_, "stale", "gone").has_value());
    ASSERT_TRUE(f.addAlias(mr_, "kept", "books").has_value());

    // Without the tables: aliases and templates stay.
    {
      std::vector<oprecord::Record> bare;
      for (const auto& r : asRecords(recs))
        if (r.op == oprecord::OpKind::create_index || r.op == oprecord::OpKind::upsert)
          bare.push_back(r);
      Staging staging(f, {});
      ASSERT_TRUE(staging.apply(bare).has_value());
      ASSERT_TRUE(staging.flush().has_value());
      ASSERT_TRUE(staging.swapIn().has_value());
      EXPECT_EQ(f.resolveName("kept"), "books");
      EXPECT_EQ(follower_templates.entries.size(), 1u);
    }
    Staging staging(f, {});
    ASSERT_TRUE(staging.apply(asRecords(recs)).has_value());
    ASSERT_TRUE(staging.flush().has_value());
    ASSERT_TRUE(staging.swapIn().has_value());
    auto list = f.listAliases(mr_);
    std::map<std::string, std::string> table;
    for (const auto& p : *list) table[std::string(p.alias)] = std::string(p.index);
    EXPECT_EQ(table, (std::map<std::string, std::string>{{"cinema", "films"}, {"shelf", "books"}}));
    EXPECT_EQ(follower_templates.entries, leader_templates.entries);
  }
  fs::remove_all(other);
}

TEST_F(StagingTest, RecordsRefusedForGoodArePassedOverAndTheRestApplied) {
  Staging staging(*eng_, {});
  const std::vector<oprecord::Record> recs = {
      upsert("nocreation", "x", R"({"n":1})"),  // no index to write to
      creation("Bad Name"),                     // not an index name
      creation("books"),
      upsert("books", "ok1", R"({"n":1})"),
      upsert("books", "bad", "not json"),  // no document
      // Not a snapshot record.
      {.index = "books", .payload = "n = 1", .op = oprecord::OpKind::delete_by_filter},
      upsert("books", "ok2", R"({"n":2})")};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(staging.apply(recs).has_value());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  for (const char* what : {"nocreation", "Bad Name", "'bad'", "delete_by_filter"})
    EXPECT_NE(logged.find(what), std::string::npos) << what << "\n" << logged;
  ASSERT_TRUE(staging.swapIn().has_value());
  EXPECT_EQ(eng_->docCount("books").value_or(0), 2u);
}

TEST_F(StagingTest, ASwapWhoseMetadataCannotBeWrittenChangesNothing) {
  create("live");
  ASSERT_TRUE(put("live", "a").has_value());
  Staging staging(*eng_, {});
  ASSERT_TRUE(staging.apply(std::vector{creation("next"), upsert("next", "b", "{}")}).has_value());
  ASSERT_TRUE(staging.flush().has_value());
  {
    fsx::testing::ScopedFaults full(fsx::testing::Faults{.disk_space = 0});
    ::testing::internal::CaptureStderr();
    auto r = staging.swapIn();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::NoSpace);
  }
  EXPECT_TRUE(eng_->exists("live"));
  EXPECT_FALSE(eng_->exists("next"));
  EXPECT_EQ(staging.listing().size(), 1u);
  ASSERT_TRUE(staging.swapIn().has_value());
  EXPECT_FALSE(eng_->exists("live"));
  EXPECT_EQ(eng_->docCount("next").value_or(0), 1u);
}

// A crash at any point of an install: the staging alone (never listed) is forgotten, and a
// swap whose listing was recorded is finished, whether the crash came before or after the
// cluster metadata changed over.
TEST_F(StagingTest, ARestartForgetsAnUnfinishedStagingAndFinishesARecordedSwap) {
  create("live");
  ASSERT_TRUE(put("live", "a", R"({"n":1})").has_value());
  const std::string live_uuid = uuidOf("live");
  std::vector<std::string> staged_uuids;
  std::vector<std::pair<std::string, std::string>> listing;
  {
    Staging staging(*eng_, {.created = [&](std::string_view, std::string_view uuid) {
      staged_uuids.emplace_back(uuid);
      return true;
    }});
    ASSERT_TRUE(staging
                    .apply(std::vector{creation("live"), upsert("live", "b", R"({"n":2})"),
                                       creation("other"), upsert("other", "c", "{}")})
                    .has_value());
    ASSERT_TRUE(staging.flush().has_value());
    listing = staging.listing();
  }  // dropped without a swap, as a crash would leave it
  ASSERT_EQ(staged_uuids.size(), 2u);
  reopen();
  EXPECT_EQ(source("live", "a"), R"({"n":1})");
  EXPECT_FALSE(eng_->exists("other"));

  // Before the swap: the listing is adopted; the old index and its directory go.
  ASSERT_TRUE(eng_->adoptIndexes(listing).has_value());
  EXPECT_EQ(source("live", "b"), R"({"n":2})");
  EXPECT_EQ(source("live", "a"), std::nullopt);
  EXPECT_EQ(eng_->docCount("other").value_or(0), 1u);
  EXPECT_FALSE(indexDirs().contains(live_uuid));
  // Adopting what the registry holds already (a crash after the swap) changes nothing.
  ASSERT_TRUE(eng_->adoptIndexes(listing).has_value());
  reopen();
  EXPECT_EQ(source("live", "b"), R"({"n":2})");
  EXPECT_EQ(eng_->docCount("other").value_or(0), 1u);

  // A staging that never completed: its directories go, registered ones stay whatever the
  // list says.
  std::vector<std::string> abandoned;
  {
    Staging staging(*eng_, {.created = [&](std::string_view, std::string_view uuid) {
      abandoned.emplace_back(uuid);
      return true;
    }});
    ASSERT_TRUE(staging.apply(std::vector{creation("x"), upsert("x", "y", "{}")}).has_value());
  }
  reopen();
  ASSERT_EQ(abandoned.size(), 1u);
  EXPECT_TRUE(indexDirs().contains(abandoned[0]));
  abandoned.push_back(uuidOf("live"));
  abandoned.push_back("../escape");
  eng_->removeUnlisted(abandoned);
  EXPECT_FALSE(indexDirs().contains(abandoned[0]));
  EXPECT_EQ(indexDirs().size(), 2u);
  EXPECT_EQ(source("live", "b"), R"({"n":2})");
}

TEST_F(StagingTest, DiscardRemovesEveryStagedDirectory) {
  create("live");
  Staging staging(*eng_, {});
  ASSERT_TRUE(staging.apply(std::vector{creation("a"), creation("b")}).has_value());
  EXPECT_EQ(indexDirs().size(), 3u);
  staging.discard();
  EXPECT_EQ(indexDirs().size(), 1u);
  EXPECT_TRUE(eng_->exists("live"));
  // A hook that refuses stops the creation before any directory exists.
  Staging refused(*eng_, {.created = [](std::string_view, std::string_view) { return false; }});
  EXPECT_FALSE(refused.apply(std::vector{creation("c")}).has_value());
  EXPECT_EQ(indexDirs().size(), 1u);
}

// Staged writes leave their sequence numbers to the flush: it is what makes them durable, and
// an index whose checkpoint could not be written must not be committed, or the node could hand
// its numbers out again after a crash.
TEST_F(StagingTest, FlushCheckpointsTheStagedNumbersOrFails) {
  Staging staging(*eng_, {});
  // Numbers far past the checkpoint's slack, as a snapshot of a long-lived index carries.
  ASSERT_TRUE(staging
                  .apply(std::vector{creation("logs"), upsert("logs", "a", R"({"n":1})", 5000),
                                     upsert("logs", "b", R"({"n":2})", 5001)})
                  .has_value());
  ASSERT_EQ(staging.listing().size(), 1u);
  const std::string uuid = staging.listing()[0].second;
  const ms::IndexLoc loc{.data_dir = dir_, .uuid = uuid};
  std::pmr::monotonic_buffer_resource tmp;
  {
    fsx::testing::ScopedFaults full({.disk_space = 0});
    auto flushed = staging.flush();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error(), Err::NoSpace);
  }
  EXPECT_LT(ms::loadSeqCheckpoint(tmp, loc), 5002u);
  ASSERT_TRUE(staging.flush().has_value());
  EXPECT_GE(ms::loadSeqCheckpoint(tmp, loc), 5002u);

  ASSERT_TRUE(staging.swapIn().has_value());
  reopen();
  auto next = put("logs", "c", R"({"n":3})");
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(next->seq, 5001u);
}

}  // namespace
}  // namespace kvl::engine::local
