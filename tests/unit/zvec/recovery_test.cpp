// What a crash leaves the next open: the flushed files with the journal replayed over them give
// exactly the written documents, and every answer a rebuild from the rows would give.
//
// A crash is simulated by copying the collection's directory while it is open, at a moment the
// test chooses (between calls, or inside a flush held at one of its hold points): every call
// that returned is in the synced log, which is what a killed process leaves behind. Each copy
// is opened twice: as it is (files + journal) and without its manifest (every row read), and
// both must agree with a model of the written documents and with each other, scores included.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "capi_test_helpers.h"
#include "storage/collection.h"
#include "storage/hold.h"

using namespace zvec::storage;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kDim = 4;

struct Row {
  int64_t n = 0;
  std::string tag;
  std::string text;
  std::vector<float> v;
};
// The written documents, each with the order of its last write (insertion order).
struct Model {
  std::map<std::string, std::pair<uint64_t, Row>> docs;
  uint64_t clock = 0;
};

Schema schema() {
  Schema s;
  s.name = "r";
  IndexDef inverted{.kind = ZVEC_INDEX_TYPE_INVERT};
  inverted.range_opt = true;
  IndexDef fts{.kind = ZVEC_INDEX_TYPE_FTS, .tokenizer = "standard", .filters = {"lowercase"}};
  IndexDef flat{.kind = ZVEC_INDEX_TYPE_FLAT, .metric = ZVEC_METRIC_TYPE_L2};
  EXPECT_TRUE(s.add(ColumnDef{.name = "n", .type = ZVEC_DATA_TYPE_INT64, .index = inverted}));
  EXPECT_TRUE(s.add(ColumnDef{.name = "tag", .type = ZVEC_DATA_TYPE_STRING, .index = inverted}));
  EXPECT_TRUE(s.add(ColumnDef{.name = "text", .type = ZVEC_DATA_TYPE_STRING, .index = fts}));
  EXPECT_TRUE(s.add(ColumnDef{
      .name = "v", .type = ZVEC_DATA_TYPE_VECTOR_FP32, .dimension = kDim, .index = flat}));
  return s;
}

const char* const kWords[] = {"amber", "birch", "cedar", "dune", "ember", "fjord", "glade"};

Row randomRow(std::mt19937_64& rng) {
  Row r;
  r.n = static_cast<int64_t>(rng() % 50);
  r.tag = "t" + std::to_string(rng() % 4);
  r.text = std::string(kWords[rng() % 7]) + " " + kWords[rng() % 7] + " " + kWords[rng() % 7];
  std::uniform_int_distribution<int> g(-20, 20);  // small integers: exact distances
  for (uint32_t i = 0; i < kDim; ++i) r.v.push_back(static_cast<float>(g(rng)));
  return r;
}

Document doc(const std::string& pk, const Row& r) {
  Document d;
  d.pk = pk;
  d.has_pk = true;
  d.fields.push_back(
      {"n", ZVEC_DATA_TYPE_INT64, false, std::string(reinterpret_cast<const char*>(&r.n), 8)});
  d.fields.push_back({"tag", ZVEC_DATA_TYPE_STRING, false, r.tag});
  d.fields.push_back({"text", ZVEC_DATA_TYPE_STRING, false, r.text});
  d.fields.push_back({"v", ZVEC_DATA_TYPE_VECTOR_FP32, false,
                      std::string(reinterpret_cast<const char*>(r.v.data()), r.v.size() * 4)});
  return d;
}

void upsert(Collection& c, Model& m, const std::string& pk, const Row& r) {
  Document d = doc(pk, r);
  const Document* p = &d;
  auto w = c.upsert(std::span<const Document* const>(&p, 1));
  ASSERT_TRUE(w) << w.error().msg;
  ASSERT_EQ(w->ok, 1u);
  m.docs[pk] = {++m.clock, r};
}

// Documents "d0" to "d{n-1}" with random rows, in one write.
void upsertMany(Collection& c, Model& m, std::mt19937_64& rng, int n) {
  std::vector<Document> docs;
  for (int i = 0; i < n; ++i) {
    Row r = randomRow(rng);
    docs.push_back(doc("d" + std::to_string(i), r));
    m.docs["d" + std::to_string(i)] = {++m.clock, r};
  }
  std::vector<const Document*> ptrs;
  for (auto& d : docs) ptrs.push_back(&d);
  auto w = c.upsert(ptrs);
  ASSERT_TRUE(w) << w.error().msg;
}

void erase(Collection& c, Model& m, const std::string& pk) {
  std::string_view id = pk;
  ASSERT_TRUE(c.remove(std::span<const std::string_view>(&id, 1)));
  m.docs.erase(pk);
}

std::string line(const std::string& pk, const Row& r) {
  std::string s = pk + " " + std::to_string(r.n) + " " + r.tag + " " + r.text;
  for (float x : r.v) s += " " + std::to_string(static_cast<int>(x));
  return s;
}

// Every live document in insertion order.
std::vector<std::string> dump(Collection& c) {
  OutputSpec all;
  all.all_scalar = true;
  all.include_vector = true;
  auto docs = c.filterQuery("", 1 << 20, all);
  EXPECT_TRUE(docs) << docs.error().msg;
  std::vector<std::string> out;
  if (!docs) return out;
  for (auto& d : *docs) {
    Row r;
    for (auto& f : d->fields) {
      if (f.name == "n") std::memcpy(&r.n, f.bytes.data(), 8);
      if (f.name == "tag") r.tag = f.bytes;
      if (f.name == "text") r.text = f.bytes;
      if (f.name == "v") {
        r.v.resize(f.bytes.size() / 4);
        std::memcpy(r.v.data(), f.bytes.data(), f.bytes.size());
      }
    }
    out.push_back(line(d->pk, r));
  }
  EXPECT_EQ(*c.docCount(), out.size());
  return out;
}

std::vector<std::string> dump(const Model& m) {
  std::vector<std::pair<uint64_t, std::string>> by_order;
  for (auto& [pk, e] : m.docs) by_order.emplace_back(e.first, line(pk, e.second));
  std::sort(by_order.begin(), by_order.end());
  std::vector<std::string> out;
  for (auto& [order, l] : by_order) out.push_back(l);
  return out;
}

// The answers of filters, full text (BM25 scores) and exact k-NN, as text.
std::vector<std::string> answers(Collection& c) {
  std::vector<std::string> out;
  auto put = [&](const char* what, const zvec::Result<std::vector<DocPtr>>& r) {
    std::string s = what;
    if (!r) {
      s += " failed: " + r.error().msg;
    } else {
      for (auto& d : *r) s += " " + d->pk + "=" + std::to_string(d->score);
    }
    out.push_back(std::move(s));
  };
  for (const char* f :
       {"n >= 25", "tag = 't1'", "tag in ('t0', 't2') and n < 20", "text like 'amber%'"})
    put(f, c.filterQuery(f, 1000, {}));
  for (const char* q : {"amber", "birch cedar", "glade fjord dune"}) {
    SearchLeg leg;
    leg.match_string = q;
    put(q, c.search(leg, "", 8, {}));
    put(q, c.search(leg, "tag = 't3'", 8, {}));
  }
  SearchLeg knn;
  knn.vector = {3, -4, 5, 0};
  knn.linear = true;
  put("knn", c.search(knn, "", 8, {}));
  put("knn filtered", c.search(knn, "n < 30", 8, {}));
  return out;
}

// Opens the crash image at `copy` as it is and without its files; both must hold the model's
// documents and give the same answers. Returns how many journal entries the first replayed.
size_t checkCrashImage(const std::string& copy, const Model& m) {
  size_t replayed = 0;
  std::vector<std::string> replayed_answers;
  {
    auto c = Collection::open(copy, {});
    EXPECT_TRUE(c) << c.error().msg;
    if (!c) return 0;
    EXPECT_TRUE((*c)->openedFromFiles());
    replayed = (*c)->replayedAtOpen();
    EXPECT_EQ(dump(**c), dump(m)) << "files and journal";
    replayed_answers = answers(**c);
    EXPECT_TRUE((*c)->close());
  }
  const std::string rows_only = copy + "-rows";
  fs::remove_all(rows_only);
  fs::copy(copy, rows_only, fs::copy_options::recursive);
  fs::remove(rows_only + "/MANIFEST.zvs");
  auto c = Collection::open(rows_only, {});
  EXPECT_TRUE(c) << c.error().msg;
  if (!c) return replayed;
  EXPECT_FALSE((*c)->openedFromFiles());
  EXPECT_EQ(dump(**c), dump(m)) << "every row";
  EXPECT_EQ(answers(**c), replayed_answers) << "a rebuild answers as the replay";
  EXPECT_TRUE((*c)->close());
  fs::remove_all(rows_only);
  return replayed;
}

// What a killed process leaves: the directory as it is now.
std::string crashCopy(const std::string& path, const std::string& name) {
  const std::string copy = fs::path(path).parent_path() / name;
  fs::remove_all(copy);
  fs::copy(path, copy, fs::copy_options::recursive);
  return copy;
}

// Holds the first flush or optimize step that reaches `point` until released, and notes every
// point passed.
class Gate {
 public:
  explicit Gate(std::string point) : point_(std::move(point)) {
    setHoldHookForTesting([this](std::string_view name) {
      std::unique_lock lock(mu_);
      passed_.emplace_back(name);
      if (name != point_) return;
      if (reached_) return;
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    });
  }
  ~Gate() {
    release();
    setHoldHookForTesting({});
  }
  bool waitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool passed(std::string_view point) {
    std::lock_guard lock(mu_);
    return std::find(passed_.begin(), passed_.end(), point) != passed_.end();
  }

 private:
  std::string point_;
  std::vector<std::string> passed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false;
};

// Random upserts (new and replacing), deletions and re-upserts of deleted ids, with flushes and
// an optimize between them; a crash image is taken after each step and checked.
TEST(Recovery, CrashImagesReopenToTheWrittenDocumentsAndAnswerAsARebuild) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  auto made = Collection::create(path, schema(), {});
  ASSERT_TRUE(made) << made.error().msg;
  Collection& c = **made;
  Model m;
  auto writes = [&](int n, int ids) {
    for (int i = 0; i < n; ++i) {
      const std::string pk = "d" + std::to_string(rng() % ids);
      if (rng() % 4 == 0 && m.docs.count(pk))
        erase(c, m, pk);
      else
        upsert(c, m, pk, randomRow(rng));
    }
  };
  // A load with nothing flushed since create; its flush (memory written as it is, since most
  // rows are new); changes and flushes built beside the collection from the files and the
  // journal; an optimize (a renumbered image); a flush with nothing new.
  const char* steps[] = {"load",     "flush",   "changes", "flush", "changes",
                         "optimize", "changes", "flush",   "flush"};
  size_t replayed_total = 0;
  for (size_t s = 0; s < std::size(steps); ++s) {
    SCOPED_TRACE(std::string("after step ") + std::to_string(s) + " " + steps[s]);
    const std::string step = steps[s];
    if (step == "load") writes(400, 200);
    if (step == "changes") writes(40, 240);
    if (step == "flush") ASSERT_TRUE(c.flush());
    if (step == "optimize") ASSERT_TRUE(c.optimize());
    const size_t replayed = checkCrashImage(crashCopy(path, "crash"), m);
    if (step == "flush" || step == "optimize") EXPECT_EQ(replayed, 0u) << "the files hold all";
    replayed_total += replayed;
  }
  EXPECT_GT(replayed_total, 0u) << "no crash image needed the journal: the test proved little";
  // A clean stop leaves the journal too, and the next open replays it.
  writes(30, 240);
  ASSERT_TRUE(c.close());
  auto again = Collection::open(path, {});
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_TRUE((*again)->openedFromFiles());
  EXPECT_GT((*again)->replayedAtOpen(), 0u);
  EXPECT_EQ(dump(**again), dump(m));
}

// A deletion, a re-upsert of the deleted id and a replacement after a flush: the replayed
// document comes back last in insertion order, the deleted one stays away, and the full-text
// statistics count neither old version.
TEST(Recovery, DeletesAndReupsertsAfterAFlush) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  auto made = Collection::create(path, schema(), {});
  ASSERT_TRUE(made) << made.error().msg;
  Collection& c = **made;
  Model m;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10; ++i) upsert(c, m, "d" + std::to_string(i), randomRow(rng));
  ASSERT_TRUE(c.flush());
  erase(c, m, "d2");
  erase(c, m, "d5");
  Row back = randomRow(rng);
  back.text = "amber amber amber";
  upsert(c, m, "d2", back);
  upsert(c, m, "d0", randomRow(rng));
  erase(c, m, "d0");
  upsert(c, m, "d0", randomRow(rng));
  const std::string copy = crashCopy(path, "crash");
  EXPECT_EQ(checkCrashImage(copy, m), 6u);
  auto reopened = Collection::open(copy, {});
  ASSERT_TRUE(reopened);
  auto all = dump(**reopened);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_TRUE(all[7].starts_with("d2 ")) << all[7];
  EXPECT_TRUE(all[8].starts_with("d0 ")) << all[8];
}

// A crash at any step of a flush, with writes made after the flush took its journal point:
// the copy opens to every write made before it, whichever files it found. A flush builds its
// state beside the collection when few rows changed since the files, and writes memory out as
// it is when most did: both ways.
TEST(Recovery, ACrashAtAnyStepOfAFlushLosesNothing) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Case {
    const char* point;
    int base;  // documents flushed before the changes (40 writes)
    Collection::FlushMode mode = Collection::FlushMode::now;
  } cases[] = {{"flush.image", 300},
               {"flush.write", 300},
               {"flush.files", 300},
               {"flush.trim", 300},
               {"flush.write", 30},
               {"flush.trim", 30},
               // A background flush builds beside the collection even when most rows are new.
               {"flush.image", 30, Collection::FlushMode::beside},
               {"flush.files", 30, Collection::FlushMode::beside},
               {"flush.trim", 30, Collection::FlushMode::beside}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.point) + ", " + std::to_string(cs.base) + " flushed before" +
                 (cs.mode == Collection::FlushMode::beside ? ", beside" : ""));
    std::mt19937_64 rng(seed);
    zvec_test::TempDir dir;
    const std::string path = dir.sub("c");
    auto made = Collection::create(path, schema(), {});
    ASSERT_TRUE(made) << made.error().msg;
    Collection& c = **made;
    Model m;
    for (int i = 0; i < cs.base; ++i) upsert(c, m, "d" + std::to_string(i), randomRow(rng));
    ASSERT_TRUE(c.flush());
    for (int i = 0; i < 40; ++i) {
      const std::string pk = "d" + std::to_string(rng() % (cs.base + 20));
      if (rng() % 3 == 0 && m.docs.count(pk))
        erase(c, m, pk);
      else
        upsert(c, m, pk, randomRow(rng));
    }
    Gate gate(cs.point);
    auto flushed = std::async(std::launch::async, [&] { return c.flush(cs.mode); });
    ASSERT_TRUE(gate.waitReached());
    // Writes while the flush is held: after its journal point, so only the journal has them.
    for (int i = 0; i < 15; ++i) upsert(c, m, "late" + std::to_string(i % 10), randomRow(rng));
    erase(c, m, "late3");
    const std::string copy = crashCopy(path, "crash");
    gate.release();
    auto r = flushed.get();
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_GT(checkCrashImage(copy, m), 0u);
    // And after the flush has finished: only the late writes are left to replay.
    EXPECT_EQ(checkCrashImage(crashCopy(path, "after"), m), 16u);
  }
}

// Close during a flush: the flush gives up at its next step and the stop does not wait for it.
TEST(Recovery, CloseStopsAFlushAtWork) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  Model m;
  {
    auto made = Collection::create(path, schema(), {});
    ASSERT_TRUE(made) << made.error().msg;
    Collection& c = **made;
    std::mt19937_64 rng(11);
    for (int i = 0; i < 200; ++i) upsert(c, m, "d" + std::to_string(i), randomRow(rng));
    ASSERT_TRUE(c.flush());
    for (int i = 0; i < 20; ++i) upsert(c, m, "d" + std::to_string(i), randomRow(rng));
    Gate gate("flush.image");  // a flush built beside: few rows changed since the files
    auto flushed = std::async(std::launch::async, [&] { return c.flush(); });
    ASSERT_TRUE(gate.waitReached());
    auto closed = std::async(std::launch::async, [&] { return c.close(); });
    // The close waits for the flush's step to end, and the flush then stops.
    EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate.release();
    auto r = flushed.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ZVEC_FAILED_PRECONDITION) << r.error().msg;
    ASSERT_TRUE(closed.get());
  }
  auto c = Collection::open(path, {});
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(dump(**c), dump(m));
}

// A clean stop syncs the log and leaves a short journal to the next open; a long one (ten
// thousand entries or more) it writes out, so that the next open is quick.
TEST(Recovery, CloseWritesTheFilesOnlyForALongJournal) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  std::mt19937_64 rng(13);
  auto load = [&](Collection& c, int from, int to) {
    std::vector<Document> docs;
    for (int i = from; i < to; ++i) docs.push_back(doc("d" + std::to_string(i), randomRow(rng)));
    std::vector<const Document*> ptrs;
    for (auto& d : docs) ptrs.push_back(&d);
    auto w = c.upsert(ptrs);
    ASSERT_TRUE(w) << w.error().msg;
  };
  struct Step {
    int from, to;
    size_t replayed;
  } steps[] = {{0, 20, 20}, {20, 10020, 0}, {10020, 10100, 80}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.to - step.from) + " written before the close");
    auto c = step.from == 0 ? Collection::create(path, schema(), {}) : Collection::open(path, {});
    ASSERT_TRUE(c) << c.error().msg;
    load(**c, step.from, step.to);
    ASSERT_TRUE((*c)->close());
    auto again = Collection::open(path, {});
    ASSERT_TRUE(again) << again.error().msg;
    EXPECT_TRUE((*again)->openedFromFiles());
    EXPECT_EQ((*again)->replayedAtOpen(), step.replayed);
    EXPECT_EQ(*(*again)->docCount(), static_cast<uint64_t>(step.to));
  }
}

// Columns and indexes changed after the files were written: the files are brought to the new
// schema and the journal replayed over them, with the same answers as a rebuild.
TEST(Recovery, SchemaChangesAfterTheFilesAreReplayedOverThem) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  auto made = Collection::create(path, schema(), {});
  ASSERT_TRUE(made) << made.error().msg;
  Collection& c = **made;
  Model m;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 40; ++i) upsert(c, m, "d" + std::to_string(i), randomRow(rng));
  ASSERT_TRUE(c.flush());
  ASSERT_TRUE(c.addColumn(ColumnDef{.name = "note", .type = ZVEC_DATA_TYPE_STRING}));
  ASSERT_TRUE(c.dropIndex("tag"));
  ASSERT_TRUE(c.createIndex("tag", IndexDef{.kind = ZVEC_INDEX_TYPE_FTS, .tokenizer = "standard"}));
  ASSERT_TRUE(c.dropIndex("n"));
  for (int i = 30; i < 50; ++i) upsert(c, m, "d" + std::to_string(i), randomRow(rng));
  const std::string copy = crashCopy(path, "crash");
  EXPECT_EQ(checkCrashImage(copy, m), 20u);
  auto reopened = Collection::open(copy, {});
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->schema(), c.schema());
  SearchLeg leg;
  leg.column = "tag";
  leg.match_string = "t1";
  auto hits = (*reopened)->search(leg, "", 100, {});
  ASSERT_TRUE(hits) << hits.error().msg;
  EXPECT_EQ(hits->size(),
            static_cast<size_t>(std::count_if(m.docs.begin(), m.docs.end(), [](auto& e) {
              return e.second.second.tag == "t1";
            })));
}

// Stores written before the journal existed: one stopped cleanly (its files are current) and
// one killed after writes that followed its last flush (its files are older than the log).
// Both open to the same 33 documents; from then on the journal serves them as any other.
TEST(Recovery, StoresWrittenBeforeTheJournalOpenAndThenJournal) {
  const fs::path golden = fs::path(__FILE__).parent_path() / "store_golden";
  struct Case {
    const char* name;
    bool from_files;
  } cases[] = {{"v1_clean", true}, {"v1_crashed", false}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    zvec_test::TempDir dir;
    const std::string path = dir.sub("c");
    fs::copy(golden / cs.name, path, fs::copy_options::recursive);
    testing::internal::CaptureStderr();
    auto c = Collection::open(path, {});
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(c) << c.error().msg;
    EXPECT_EQ((*c)->openedFromFiles(), cs.from_files);
    if (cs.from_files) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_NE(said.find("[store] " + path +
                          ": rebuilding from the rows (files older than the "
                          "log)\n"),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("[store] " + path + ": done, 33 rows in "), std::string::npos) << said;
    }
    // d0..d34 with n = i, but d3 and d4 deleted and d5 rewritten last (n = 500).
    auto docs = (*c)->filterQuery("", 100, OutputSpec{.columns = {"n", "text"}});
    ASSERT_TRUE(docs) << docs.error().msg;
    std::vector<std::string> got;
    for (auto& d : *docs) {
      int64_t n = 0;
      std::memcpy(&n, d->fields[0].bytes.data(), 8);
      got.push_back(d->pk + "=" + std::to_string(n));
    }
    std::vector<std::string> want;
    for (int i = 0; i < 30; ++i)
      if (i != 3 && i != 4 && i != 5)
        want.push_back("d" + std::to_string(i) + "=" + std::to_string(i));
    want.push_back("d5=500");
    for (int i = 30; i < 35; ++i) want.push_back("d" + std::to_string(i) + "=" + std::to_string(i));
    EXPECT_EQ(got, want);
    SearchLeg leg;
    leg.match_string = "changed";
    auto hit = (*c)->search(leg, "", 5, {});
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->size(), 1u);
    EXPECT_EQ((*hit)[0]->pk, "d5");
    // Writes from here on are journaled: a crash replays them over the old files.
    Model m;
    std::mt19937_64 rng(3);
    upsert(**c, m, "new", randomRow(rng));
    const std::string copy = crashCopy(path, "crash");
    auto reopened = Collection::open(copy, {});
    ASSERT_TRUE(reopened) << reopened.error().msg;
    EXPECT_TRUE((*reopened)->openedFromFiles());
    EXPECT_EQ((*reopened)->replayedAtOpen(), 1u);
    EXPECT_EQ(*(*reopened)->docCount(), 34u);
  }
}

// A replay finds the rows of the documents its journal names by looking each up when they are
// few, and by reading every row in order when they are many (a load since the files): both
// give the written documents and the answers of a rebuild, and the journal's length is what
// the statistics report until a flush writes the files.
TEST(Recovery, AShortAndALongJournalReplayToTheSameDocuments) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  struct Case {
    const char* what;
    int changes;  // over 2,000 flushed documents
  } cases[] = {{"few changes: looked up", 60}, {"many changes: read in order", 800}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    std::mt19937_64 rng(seed);
    zvec_test::TempDir dir;
    const std::string path = dir.sub("c");
    auto made = Collection::create(path, schema(), {});
    ASSERT_TRUE(made) << made.error().msg;
    Collection& c = **made;
    Model m;
    upsertMany(c, m, rng, 2000);
    ASSERT_TRUE(c.flush());
    EXPECT_EQ(c.stats()->journal, 0u);
    for (int i = 0; i < cs.changes; ++i) {
      const std::string pk = "d" + std::to_string(rng() % 2600);
      if (rng() % 5 == 0 && m.docs.count(pk))
        erase(c, m, pk);
      else
        upsert(c, m, pk, randomRow(rng));
    }
    EXPECT_EQ(c.stats()->journal, static_cast<uint64_t>(cs.changes));
    EXPECT_EQ(checkCrashImage(crashCopy(path, "crash"), m), static_cast<size_t>(cs.changes));
  }
}

// An open that replayed a long journal encodes what it built, and the next flush writes that
// image without building anything (even a flush for background work, which then leaves what
// came after the open to the journal): a crash before it replays the journal again, one during
// it loses nothing, and after it only what came after the open is replayed.
TEST(Recovery, ALongReplayIsWrittenBackByTheNextFlush) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  std::mt19937_64 rng(21);
  Model m;
  {
    auto made = Collection::create(path, schema(), {});
    ASSERT_TRUE(made) << made.error().msg;
    upsertMany(**made, m, rng, 12000);
    crashCopy(path, "killed");  // before any flush: the whole load is in the journal
  }
  const std::string killed = fs::path(path).parent_path() / "killed";
  auto c = Collection::open(killed, {});
  ASSERT_TRUE(c) << c.error().msg;
  ASSERT_EQ((*c)->replayedAtOpen(), 12000u);
  EXPECT_EQ((*c)->stats()->journal, 12000u);
  EXPECT_EQ(checkCrashImage(crashCopy(killed, "again"), m), 12000u) << "not written yet";
  for (int i = 0; i < 3; ++i) upsert(**c, m, "open" + std::to_string(i), randomRow(rng));
  {
    Gate gate("flush.files");
    auto flushed =
        std::async(std::launch::async, [&] { return (*c)->flush(Collection::FlushMode::beside); });
    ASSERT_TRUE(gate.waitReached());
    const std::string copy = crashCopy(killed, "during");
    gate.release();
    ASSERT_TRUE(flushed.get());
    EXPECT_FALSE(gate.passed("flush.image")) << "the replay was built again";
    EXPECT_EQ(checkCrashImage(copy, m), 12003u);
  }
  EXPECT_EQ((*c)->stats()->journal, 3u);
  EXPECT_EQ(checkCrashImage(crashCopy(killed, "after"), m), 3u);
  // From there on the files are the base as any other.
  upsert(**c, m, "later", randomRow(rng));
  ASSERT_TRUE((*c)->flush());
  EXPECT_EQ(checkCrashImage(crashCopy(killed, "later"), m), 0u);
}

// A flush for background work builds the files beside the collection even when most documents
// are new since the last files (memory would otherwise be encoded under the lock): writes go on
// while it is held, and its files hold what it started from.
TEST(Recovery, AFlushBesideLetsWritesGoOnWhenMostDocumentsAreNew) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  auto made = Collection::create(path, schema(), {});
  ASSERT_TRUE(made) << made.error().msg;
  Collection& c = **made;
  Model m;
  std::mt19937_64 rng(23);
  for (int i = 0; i < 300; ++i) upsert(c, m, "d" + std::to_string(i), randomRow(rng));
  Gate gate("flush.image");  // reached only by a flush built beside the collection
  auto flushed =
      std::async(std::launch::async, [&] { return c.flush(Collection::FlushMode::beside); });
  ASSERT_TRUE(gate.waitReached());
  auto wrote = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) upsert(c, m, "late" + std::to_string(i), randomRow(rng));
  });
  EXPECT_EQ(wrote.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "writes waited for the flush";
  gate.release();
  wrote.get();
  ASSERT_TRUE(flushed.get());
  EXPECT_EQ(c.stats()->journal, 20u);
  EXPECT_EQ(checkCrashImage(crashCopy(path, "crash"), m), 20u);
}

// Files written after every row their database holds belong to another state of it (a
// directory put together from two copies): the rows decide.
TEST(Recovery, FilesNewerThanTheirDatabaseAreNotTrusted) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  auto made = Collection::create(path, schema(), {});
  ASSERT_TRUE(made) << made.error().msg;
  Model m;
  std::mt19937_64 rng(17);
  for (int i = 0; i < 20; ++i) upsert(**made, m, "d" + std::to_string(i), randomRow(rng));
  ASSERT_TRUE((*made)->flush());
  const std::string old_copy = crashCopy(path, "old");
  const Model old_model = m;
  for (int i = 20; i < 40; ++i) upsert(**made, m, "d" + std::to_string(i), randomRow(rng));
  ASSERT_TRUE((*made)->flush());
  const std::string mixed = crashCopy(path, "mixed");
  fs::remove_all(mixed + "/db");
  fs::copy(old_copy + "/db", mixed + "/db", fs::copy_options::recursive);
  testing::internal::CaptureStderr();
  auto c = Collection::open(mixed, {});
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_FALSE((*c)->openedFromFiles());
  EXPECT_NE(said.find("rebuilding from the rows (files newer than the log)"), std::string::npos)
      << said;
  EXPECT_EQ(dump(**c), dump(old_model));
}

// What a rebuild and a replay say on standard error.
TEST(Recovery, RebuildsAndReplaysSayWhatTheyDo) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  Model m;
  {
    auto made = Collection::create(path, schema(), {});
    ASSERT_TRUE(made) << made.error().msg;
    std::mt19937_64 rng(9);
    for (int i = 0; i < 20; ++i) upsert(**made, m, "d" + std::to_string(i), randomRow(rng));
    erase(**made, m, "d4");
    ASSERT_TRUE((*made)->close());
  }
  testing::internal::CaptureStderr();
  {
    auto c = Collection::open(path, {});
    ASSERT_TRUE(c) << c.error().msg;
  }
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[store] " + path + ": journal replay of 21 changes\n"), std::string::npos)
      << said;
  EXPECT_NE(said.find("[store] " + path + ": done, 20 documents in "), std::string::npos) << said;
  fs::remove(path + "/MANIFEST.zvs");
  testing::internal::CaptureStderr();
  {
    auto c = Collection::open(path, {});
    ASSERT_TRUE(c) << c.error().msg;
    EXPECT_EQ(dump(**c), dump(m));
  }
  said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("[store] " + path + ": rebuilding from the rows (no index files)\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("[store] " + path + ": done, 19 rows in "), std::string::npos) << said;
  // The rebuilt state was written: the next open neither rebuilds nor replays.
  testing::internal::CaptureStderr();
  auto c = Collection::open(path, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->openedFromFiles());
  EXPECT_EQ((*c)->replayedAtOpen(), 0u);
}

}  // namespace
