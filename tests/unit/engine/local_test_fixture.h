// A temporary data directory with an engine on it and an op sink that records what the engine
// hands over, for the engine's tests against the real store.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "index/metastore.h"

namespace kvl::engine::local::testutil {

namespace fs = std::filesystem;
namespace json = api::jsonutil;

// A record with owned texts.
struct Rec {
  oprecord::OpKind op;
  std::string index, id, payload;
  int64_t dseq = 0, version = 0;
};

struct Recorder {
  std::vector<Rec> recs;
  int calls = 0;  // emit or emit_many calls
  static uint64_t emit(void* ctx, const oprecord::Record& r) {
    auto* self = static_cast<Recorder*>(ctx);
    ++self->calls;
    self->add(r);
    return self->recs.size();
  }
  static uint64_t emitMany(void* ctx, std::span<const oprecord::Record> rs) {
    auto* self = static_cast<Recorder*>(ctx);
    ++self->calls;
    for (const auto& r : rs) self->add(r);
    return self->recs.size();
  }
  void add(const oprecord::Record& r) {
    recs.push_back(
        {r.op, std::string(r.index), std::string(r.id), std::string(r.payload), r.dseq, r.version});
  }
  OpSink sink() { return {.ctx = this, .emit = &emit, .emit_many = &emitMany}; }
  // The records as plain records again (texts borrowed from this recorder).
  std::vector<oprecord::Record> asRecords() const {
    std::vector<oprecord::Record> out;
    for (const auto& r : recs) {
      out.push_back({.index = r.index,
                     .id = r.id,
                     .dseq = r.dseq,
                     .version = r.version,
                     .payload = r.payload,
                     .op = r.op});
    }
    return out;
  }
};

// Index templates held in memory, for an engine's template keeper.
struct MemoryKeeper {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  Entries entries;
  bool full = false;  // the next change finds the disk full
  static std::expected<void, Err> change(void* ctx, const TableChange& c) {
    auto* self = static_cast<MemoryKeeper*>(ctx);
    if (std::exchange(self->full, false)) return std::unexpected(Err::NoSpace);
    if (c.whole) self->entries.clear();
    for (const auto& n : c.unset)
      std::erase_if(self->entries, [&](const auto& e) { return e.first == n; });
    for (const auto& [n, body] : c.set) {
      auto it = std::find_if(self->entries.begin(), self->entries.end(),
                             [&](const auto& e) { return e.first == n; });
      if (it != self->entries.end())
        it->second = body;
      else
        self->entries.emplace_back(n, body);
    }
    return {};
  }
  static Entries list(void* ctx) { return static_cast<MemoryKeeper*>(ctx)->entries; }
  TemplateKeeper keeper() { return {.ctx = this, .change = &change, .list = &list}; }
};

inline std::string makeTempDir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("kvl-") + tag + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("engine");
    ASSERT_FALSE(dir_.empty());
    open();
  }
  void TearDown() override {
    eng_.reset();
    fs::remove_all(dir_);
  }
  void open() {
    eng_.reset();
    auto e = Engine::init(dir_);
    ASSERT_TRUE(e.has_value());
    eng_ = std::move(*e);
  }
  // Closes the engine like a shutdown would and opens the directory again.
  void reopen() {
    for (const auto& n : eng_->indexNames()) {
      auto st = eng_->acquire(n);
      ASSERT_TRUE(st.has_value());
      eng_->checkpointSeq(**st);
    }
    open();
  }
  void create(std::string_view name, std::string_view body = R"({"mappings":{"properties":{
      "title":{"type":"text"},"tag":{"type":"keyword"},"n":{"type":"integer"}}}})") {
    auto parsed = json::parse(mr_, body);
    ASSERT_TRUE(parsed.has_value());
    auto made = eng_->createIndex(mr_, name, *parsed);
    ASSERT_TRUE(made.has_value()) << errName(made.error());
  }
  // Adds `props` ({"properties": ...}) to the mapping of `index` and leaves the fields of
  // `paths` read from the stored sources, as an index keeps them whose field was mapped after
  // its documents were written and whose columns were never filled (written by an older
  // version, or stopped before the fill ended). Reopens the engine.
  void mapSourceOnly(std::string_view index, std::string_view props,
                     const std::vector<std::string>& paths) {
    auto body = json::parse(mr_, props);
    ASSERT_TRUE(body.has_value()) << props;
    auto put = eng_->putMapping(mr_, index, *body);
    ASSERT_TRUE(put.has_value()) << errName(put.error());
    std::string uuid;
    {
      auto st = eng_->acquire(index);
      ASSERT_TRUE(st.has_value());
      uuid = (*st)->uuid;
    }
    reopen();  // the sequence checkpoint is written; meta.json is changed with nothing open
    eng_.reset();
    std::pmr::monotonic_buffer_resource mr;
    auto meta = index::metastore::loadIndexMeta(mr, {.data_dir = dir_, .uuid = uuid});
    ASSERT_TRUE(meta.has_value());
    for (const std::string& p : paths) meta->source_only.push_back(json::copyText(mr, p));
    ASSERT_TRUE(index::metastore::saveIndexMeta(mr, dir_, *meta).has_value());
    open();
  }
  std::expected<Engine::IndexResult, Err> put(std::string_view index, std::string_view id,
                                              std::string_view src = R"({"n":1})",
                                              Engine::OpType op = Engine::OpType::index,
                                              std::optional<Precond> pre = std::nullopt) {
    return eng_->indexDoc(mr_, {.index = index, .id = id, .source = src, .op = op, .precond = pre});
  }
  // `n` new documents in one batch.
  void putMany(std::string_view index, int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back("bulk" + std::to_string(next_bulk_id_++));
    std::vector<Engine::BulkDocIn> in;
    for (const auto& id : ids) in.push_back({.id = id, .source = "{}"});
    auto out = eng_->bulkIndexDocs(mr_, index, in);
    ASSERT_TRUE(out.has_value());
    for (const auto& d : *out) ASSERT_FALSE(d.err.has_value());
  }
  IndexState& state(std::string_view name) {
    auto st = eng_->acquire(name);
    EXPECT_TRUE(st.has_value());
    IndexState& s = **st;
    st->reset();  // the registry keeps it alive for the test
    return s;
  }
  std::string uuidOf(std::string_view name) { return state(name).uuid; }

  std::pmr::monotonic_buffer_resource mr_;
  std::string dir_;
  std::unique_ptr<Engine> eng_;
  Recorder rec_;
  int next_bulk_id_ = 0;
};

}  // namespace kvl::engine::local::testutil
