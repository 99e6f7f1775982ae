// Whole-index copies: a snapshot copy of an open index while another thread writes, its
// restore under a new name, the reset of every index, and that no copy follows a symbolic link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/local.h"
#include "fsx.h"
#include "index/metastore.h"
#include "local_test_fixture.h"

namespace kvl::engine::local {
namespace {

namespace fs = std::filesystem;
namespace ms = index::metastore;
using testutil::EngineTest;

// The same body as in the clone tests; its settings are compared literally against the snapshot
// info.
constexpr std::string_view kBody =
    R"({"settings":{"index":{"refresh_interval":"5s"}},)"
    R"("mappings":{"properties":{"title":{"type":"text"},"n":{"type":"integer"}}}})";

std::string text(std::pmr::memory_resource& mr, const json::Value& v) {
  auto s = json::stringify(mr, v);
  return s ? std::string(*s) : "?";
}

// The stream is a temporary, so the file is written and closed by the end of the statement; an
// existing file is truncated.
void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path) << bytes;
}

// Adds helpers for snapshot destinations under dir_/repo, for listing the index directories, and
// for reading an integer field from a JSON file.
class CopiesTest : public EngineTest {
 protected:
  std::string snapDir(std::string_view name) { return dir_ + "/repo/" + std::string(name); }
  // Only the parent of dest is created, so snapshotIndex makes dest itself. On failure the test
  // failure is recorded and a default info is returned, so the caller can go on.
  Engine::SnapshotIndexInfo snapshot(std::string_view index, const std::string& dest) {
    fs::create_directories(fs::path(dest).parent_path());
    auto info = eng_->snapshotIndex(mr_, {.index = index, .dest_dir = dest});
    EXPECT_TRUE(info.has_value()) << errName(info.error());
    return info.value_or(Engine::SnapshotIndexInfo{});
  }
  // Entry names under dir_/indices, sorted so that listings taken before and after can be compared
  // regardless of directory iteration order.
  std::vector<std::string> indexDirs() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ + "/indices")) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns -1 when the file cannot be read, or when the key is missing or not an integer, so
  // taking the larger of two reads picks whichever file holds the field.
  int64_t intIn(const std::string& path, std::string_view key) {
    auto v = ms::readJson(mr_, path);
    return v ? json::get(*v, key).and_then(json::asI64).value_or(-1) : -1;
  }
};

TEST_F(CopiesTest, SnapshotUnderConcurrentWritesHoldsWholeBatchesAndRestores) {
  create("src", kBody);
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "src").has_value());
  const std::string dest = snapDir("src");
  fs::create_directories(dest);
  // The stale file must be gone after the snapshot.
  writeFile(dest + "/stale", "left over from an earlier copy");

  // One writer adds batches of 10 documents; each batch is one write call, so a consistent
  // copy holds a prefix of whole batches.
  constexpr int kPerBatch = 10;
  // stop ends the writer loop; batches counts only the batches that were written.
  std::atomic<bool> stop{false};
  std::atomic<int> batches{0};
  std::thread writer([&] {
    for (int b = 0; !stop.load(); ++b) {
      // A fresh arena for each batch keeps memory from building up over the loop.
      std::pmr::monotonic_buffer_resource mr;
      std::vector<std::string> ids;
      for (int i = 0; i < kPerBatch; ++i)
        ids.push_back(std::to_string(b) + "-" + std::to_string(i));
      std::vector<Engine::BulkDocIn> in;
      for (const auto& id : ids) in.push_back({.id = id, .source = R"({"n":1})"});
      auto out = eng_->bulkIndexDocs(mr, "src", in);
      // The writer quits on its first failed batch, so batches never counts a failed write.
      if (!out) return;
      batches.fetch_add(1);
    }
  });
  while (batches.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto info = eng_->snapshotIndex(mr_, {.index = "al", .dest_dir = dest});
  // Read after the snapshot returns, this bounds how many batches could be in the copy; for
  // example, 9 gives at most 90 documents.
  const int after = batches.load();
  stop = true;
  writer.join();
  ASSERT_TRUE(info.has_value()) << errName(info.error());

  EXPECT_EQ(info->name, "src") << "an alias reports the index's own name";
  EXPECT_EQ(info->uuid, uuidOf("src"));
  // A count such as 73 would mean a batch was split; a valid count is a multiple of 10 between 50
  // and after times 10.
  EXPECT_EQ(info->docs % kPerBatch, 0u);
  EXPECT_GE(info->docs, 5u * kPerBatch);
  EXPECT_LE(info->docs, static_cast<uint64_t>(after) * kPerBatch);
  EXPECT_EQ(text(mr_, info->mappings), text(mr_, eng_->getMeta(mr_, "src")->mappings));
  EXPECT_EQ(text(mr_, info->settings), R"({"index":{"refresh_interval":"5s"}})");
  EXPECT_EQ(info->created_ms, eng_->getMeta(mr_, "src")->created_ms);
  EXPECT_FALSE(fs::exists(dest + "/stale")) << "the destination is emptied first";
  EXPECT_TRUE(fs::exists(dest + "/meta.json"));

  auto r = eng_->restoreIndex(mr_, {.source_dir = dest, .target = "copy"});
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  ASSERT_EQ(eng_->docCount("copy").value_or(0), info->docs);
  // Batches are numbered from 0 in write order, so a copy holding whole batches holds exactly the
  // ids b-i for each b below docs / 10.
  const int whole = static_cast<int>(info->docs / kPerBatch);
  std::vector<std::string> ids;
  for (int b = 0; b < whole; ++b) {
    for (int i = 0; i < kPerBatch; ++i) ids.push_back(std::to_string(b) + "-" + std::to_string(i));
  }
  std::vector<std::string_view> views(ids.begin(), ids.end());
  auto got = eng_->bulkGetDocs(mr_, "copy", views);
  ASSERT_TRUE(got.has_value());
  // Every id of those whole batches must be found in the restored index.
  for (size_t i = 0; i < got->size(); ++i) EXPECT_TRUE((*got)[i].has_value()) << ids[i];
}

TEST_F(CopiesTest, RestoreInstallsTheCopyUnderANewUuidWithItsMetadataAndNumbers) {
  create("src", kBody);
  ASSERT_TRUE(put("src", "a", R"({"n":1})").has_value());
  ASSERT_TRUE(put("src", "a", R"({"n":2})").has_value());
  // A vector field added to a filled index stays in the source only; the copy must keep that.
  auto extra = json::parse(mr_, R"({"properties":{"body":{"type":"knn_vector","dimension":2}}})");
  // Added after "src" already holds a document, so "body" lands on the source-only list that the
  // restore must carry over.
  ASSERT_TRUE(eng_->putMapping(mr_, "src", *extra).has_value());
  const std::string dest = snapDir("src");
  const auto info = snapshot("src", dest);
  const auto src_doc = eng_->getDoc(mr_, "src", "a")->value();
  // next_seq may be stored in seq.json or in meta.json; a file without it reads as -1, so the
  // larger of the two values is taken.
  const int64_t copied_seq =
      std::max(intIn(dest + "/seq.json", "next_seq"), intIn(dest + "/meta.json", "next_seq"));
  ASSERT_GE(copied_seq, 0);

  eng_->op_sink = rec_.sink();
  auto r = eng_->restoreIndex(mr_, {.source_dir = dest, .target = "copy"});
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  // The sink was empty before the restore, and it stays empty.
  EXPECT_TRUE(rec_.recs.empty()) << "a restore stays on this node";

  IndexState& st = state("copy");
  EXPECT_NE(st.uuid, info.uuid);
  // The restored counter starts kSeqSlack above the copied value.
  EXPECT_EQ(st.next_seq.load(), static_cast<uint64_t>(copied_seq) + kSeqSlack);
  EXPECT_EQ(st.snap().meta.source_only, std::vector<std::string_view>{"body"});
  auto view = eng_->getMeta(mr_, "copy");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->created_ms, info.created_ms);
  EXPECT_EQ(text(mr_, view->settings), text(mr_, info.settings));
  EXPECT_EQ(text(mr_, view->mappings), text(mr_, info.mappings));
  auto doc = eng_->getDoc(mr_, "copy", "a");
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->source, R"({"n":2})");
  // Unlike a clone, a restore keeps the document's version and sequence number.
  EXPECT_EQ((*doc)->version, src_doc.version);
  EXPECT_EQ((*doc)->seq, src_doc.seq);

  // After reopening, the engine still knows "copy" and its document.
  reopen();
  EXPECT_TRUE(eng_->exists("copy")) << "the restored index is in the cluster metadata";
  EXPECT_EQ(eng_->docCount("copy").value_or(0), 1u);
}

TEST_F(CopiesTest, RefusedRestoresLeaveNothingBehind) {
  create("src", kBody);
  ASSERT_TRUE(put("src", "a").has_value());
  const std::string good = snapDir("src");
  snapshot("src", good);

  // Copies broken in the ways a repository can be.
  const std::string no_meta = snapDir("no_meta");
  fs::create_directories(no_meta);
  const std::string no_store = snapDir("no_store");
  fs::create_directories(no_store);
  fs::copy_file(good + "/meta.json", no_store + "/meta.json");
  const std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  writeFile(outside + "/secret", "not part of any index");
  const std::string inner_link = snapDir("inner_link");
  fs::copy(good, inner_link, fs::copy_options::recursive);
  fs::create_directory_symlink(outside, inner_link + "/zvec/elsewhere");
  const std::string linked = snapDir("linked");
  fs::create_directory_symlink(good, linked);

  // The alias gives a target name that is taken by an alias and not by an index.
  ASSERT_TRUE(eng_->addAlias(mr_, "src-alias", "src").has_value());

  const std::string uuid_before = uuidOf("src");
  const auto dirs_before = indexDirs();
  using Kind = Engine::RestoreError::Kind;
  struct Case {
    std::string source, target;
    Kind kind;
    std::string_view reason;
  };
  const Case cases[] = {
      {good, "_hidden", Kind::BadName, Engine::kRestoreBadName},
      {good, "Upper", Kind::BadName, Engine::kRestoreBadName},
      {good, "src", Kind::Exists, Engine::kRestoreExists},
      {good, "src-alias", Kind::AliasExists, Engine::kAliasNameTaken},
      {no_meta, "t1", Kind::Failed, Engine::kRestoreFailed},
      {no_store, "t2", Kind::Failed, Engine::kRestoreFailed},
      {inner_link, "t3", Kind::Failed, Engine::kRestoreFailed},
      {linked, "t4", Kind::Failed, Engine::kRestoreFailed},
      {dir_ + "/missing", "t5", Kind::Failed, Engine::kRestoreFailed},
  };
  for (const Case& c : cases) {
    auto r = eng_->restoreIndex(mr_, {.source_dir = c.source, .target = c.target});
    ASSERT_FALSE(r.has_value()) << c.source << " as " << c.target;
    EXPECT_EQ(r.error().kind, c.kind) << c.source << " as " << c.target;
    EXPECT_EQ(r.error().reason, c.reason) << c.source << " as " << c.target;
    // The targets "src" and "src-alias" exist before the call, so the check that the target is
    // absent applies only to new names.
    EXPECT_FALSE(eng_->exists(c.target) && c.target != "src" && c.target != "src-alias");
  }
  // The sorted listings must match, so no failed restore left an index directory behind.
  EXPECT_EQ(indexDirs(), dirs_before) << "failed restores remove their copies";
  EXPECT_EQ(eng_->indexCount(), 1u);
  EXPECT_EQ(uuidOf("src"), uuid_before);
  EXPECT_EQ(eng_->docCount("src").value_or(0), 1u);
}

TEST_F(CopiesTest, AFullDiskFailsCopyAndRestoreAsSuchAndLeavesNothingBehind) {
  create("src", kBody);
  ASSERT_TRUE(put("src", "a").has_value());
  const std::string good = snapDir("good");
  snapshot("src", good);
  const auto dirs_before = indexDirs();
  {
    // While `full` is in scope, both the snapshot and the restore are expected to fail with
    // no-space errors.
    fsx::testing::ScopedFaults full({.disk_space = 0});
    ::testing::internal::CaptureStderr();
    const std::string dest = snapDir("full");
    auto info = eng_->snapshotIndex(mr_, {.index = "src", .dest_dir = dest});
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), Err::NoSpace);
    // Nothing is left at the destination of the failed snapshot.
    EXPECT_FALSE(fs::exists(dest)) << "a failed copy is removed";

    auto r = eng_->restoreIndex(mr_, {.source_dir = good, .target = "copy"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Engine::RestoreError::Kind::NoSpace);
    EXPECT_EQ(r.error().reason, Engine::kRestoreNoSpace);
    // Only the snapshot's failure message is checked in the captured stderr.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("snapshot copy of index [src] not written: no space left on device"),
              std::string::npos)
        << log;
  }
  EXPECT_FALSE(eng_->exists("copy"));
  EXPECT_EQ(indexDirs(), dirs_before) << "the failed restore removed its copy";
  EXPECT_EQ(eng_->docCount("src").value_or(0), 1u);
  // The same restore succeeds once the fault scope has ended, so the failed attempt left nothing
  // in its way.
  auto r = eng_->restoreIndex(mr_, {.source_dir = good, .target = "copy"});
  ASSERT_TRUE(r.has_value()) << r.error().reason;
  EXPECT_EQ(eng_->docCount("copy").value_or(0), 1u);
}

TEST_F(CopiesTest, SnapshotNeverFollowsLinks) {
  create("src", kBody);
  ASSERT_TRUE(put("src", "a").has_value());
  const std::string outside = dir_ + "/outside";
  fs::create_directories(outside);
  writeFile(outside + "/keep", "someone else's file");

  // A destination that is a link is replaced by a real copy; the link's target is untouched.
  const std::string dest = snapDir("src");
  fs::create_directories(fs::path(dest).parent_path());
  // The destination path itself is a directory link that points outside.
  fs::create_directory_symlink(outside, dest);
  snapshot("src", dest);
  EXPECT_FALSE(fs::is_symlink(dest));
  // The copy was written into a real directory at dest.
  EXPECT_TRUE(fs::exists(dest + "/zvec"));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  EXPECT_FALSE(fs::exists(outside + "/meta.json"));

  // A link inside the index directory fails every attempt; the partial copy is removed.
  const std::string index_dir = dir_ + "/indices/" + uuidOf("src");
  // The link is placed inside the live index directory, not in the destination.
  fs::create_directory_symlink(outside, index_dir + "/elsewhere");
  const std::string dest2 = snapDir("again");
  auto linked = eng_->snapshotIndex(mr_, {.index = "src", .dest_dir = dest2});
  ASSERT_FALSE(linked.has_value());
  // The partial copy at dest2 is removed, and the file behind the link is untouched.
  EXPECT_EQ(linked.error(), Err::Engine);
  EXPECT_FALSE(fs::exists(dest2));
  EXPECT_TRUE(fs::exists(outside + "/keep"));
  // The link is removed so that the later checks and the reopen see a plain index.
  fs::remove(index_dir + "/elsewhere");

  // Destinations that hold the index (or lie inside it) would destroy it when cleared.
  for (const std::string& bad : {dir_, dir_ + "/indices", index_dir, index_dir + "/zvec/x"}) {
    // Each of these would mean clearing the index directory or a directory that holds it.
    auto r = eng_->snapshotIndex(mr_, {.index = "src", .dest_dir = bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), Err::Engine) << bad;
  }
  // meta.json is still in place, so none of the refused destinations was cleared.
  EXPECT_TRUE(fs::exists(index_dir + "/meta.json"));
  reopen();
  EXPECT_EQ(eng_->docCount("src").value_or(0), 1u) << "the index survives on disk";

  // For a missing index, not even the destination directory is created.
  auto missing = eng_->snapshotIndex(mr_, {.index = "nope", .dest_dir = snapDir("nope")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), Err::IndexNotFound);
  EXPECT_FALSE(fs::exists(snapDir("nope")));
}

TEST_F(CopiesTest, ResetDeletesEveryIndexLocallyAndKeepsAliases) {
  create("x");
  create("y");
  ASSERT_TRUE(put("x", "a").has_value());
  ASSERT_TRUE(eng_->addAlias(mr_, "al", "x").has_value());
  eng_->op_sink = rec_.sink();
  eng_->defer_apply = true;  // even in deferred mode the deletions are carried out here

  // Indices "x" and "y" are deleted, along with their directories.
  eng_->resetAllIndices(mr_);
  EXPECT_EQ(eng_->indexCount(), 0u);
  EXPECT_TRUE(indexDirs().empty());
  EXPECT_TRUE(rec_.recs.empty()) << "a reset is not part of the replicated history";
  // suppress_emit is false again once the reset returns.
  EXPECT_FALSE(Engine::suppress_emit);
  auto aliases = eng_->listAliases(mr_);
  ASSERT_TRUE(aliases.has_value());
  ASSERT_EQ(aliases->size(), 1u);
  EXPECT_EQ((*aliases)[0].alias, "al");
  // The alias entry is kept, but the index it names is gone.
  EXPECT_FALSE(eng_->exists("al")) << "the alias resolves to nothing now";

  // Deferred mode is turned off before the reopen.
  eng_->defer_apply = false;
  reopen();
  // The reset lasts across the reopen.
  EXPECT_EQ(eng_->indexCount(), 0u);
}

}  // namespace
}  // namespace kvl::engine::local
