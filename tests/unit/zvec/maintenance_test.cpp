// Optimize and flush keep the collection serving: held at each of their hold points, they let
// searches, upserts and deletes on other threads finish, the searches with the answers from
// before; once they finish, every row written meanwhile is there, nothing deleted meanwhile
// came back, and so it stays after a reopen. Rows come from a seeded random model.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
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

namespace {

// Vectors have eight floats, so doc() encodes each one as 32 bytes, and expected() sums eight
// squared differences.
constexpr uint32_t kDim = 8;

// The model's copy of one document: n is what the "n < 20" filter and removeByFilter("n = 7")
// test, text is what the "cedar" match tests, and v is what both k-NN legs rank.
struct Row {
  int64_t n = 0;
  std::string text;
  std::vector<float> v;
};
using Model = std::map<std::string, Row>;

// Each column carries a different index: inverted with range_opt on n for the range filter, full
// text with lowercase on text, and HNSW under L2 on v. answers() asks something of each, so a hold
// point that broke any one index would show.
Schema schema() {
  Schema s;
  s.name = "m";
  IndexDef inverted{.kind = ZVEC_INDEX_TYPE_INVERT};
  inverted.range_opt = true;
  IndexDef fts{.kind = ZVEC_INDEX_TYPE_FTS, .tokenizer = "standard", .filters = {"lowercase"}};
  IndexDef hnsw{.kind = ZVEC_INDEX_TYPE_HNSW, .metric = ZVEC_METRIC_TYPE_L2};
  EXPECT_TRUE(s.add(ColumnDef{.name = "n", .type = ZVEC_DATA_TYPE_INT64, .index = inverted}));
  EXPECT_TRUE(s.add(ColumnDef{.name = "text", .type = ZVEC_DATA_TYPE_STRING, .index = fts}));
  EXPECT_TRUE(s.add(ColumnDef{
      .name = "v", .type = ZVEC_DATA_TYPE_VECTOR_FP32, .dimension = kDim, .index = hnsw}));
  return s;
}

// n goes in as its 8 raw bytes and v as size*4 raw bytes, both in host order; dump() reads them
// back with memcpy in the same layout.
Document doc(const std::string& pk, const Row& r) {
  Document d;
  d.pk = pk;
  d.has_pk = true;
  d.fields.push_back(
      {"n", ZVEC_DATA_TYPE_INT64, false, std::string(reinterpret_cast<const char*>(&r.n), 8)});
  d.fields.push_back({"text", ZVEC_DATA_TYPE_STRING, false, r.text});
  d.fields.push_back({"v", ZVEC_DATA_TYPE_VECTOR_FP32, false,
                      std::string(reinterpret_cast<const char*>(r.v.data()), r.v.size() * 4)});
  return d;
}

const char* const kWords[] = {"amber", "birch", "cedar", "dune", "ember", "fjord", "glade"};

// n falls in 0..99, so about a fifth of the rows pass "n < 20". text is two of the seven words, so
// some rows hold "cedar" and some do not.
Row randomRow(std::mt19937_64& rng) {
  Row r;
  r.n = static_cast<int64_t>(rng() % 100);
  r.text = std::string(kWords[rng() % 7]) + " " + kWords[rng() % 7];
  std::normal_distribution<float> g;
  for (uint32_t i = 0; i < kDim; ++i) r.v.push_back(g(rng));
  return r;
}

// The model changes only after the write returned ok for one document. An ASSERT failure here
// returns from this helper only, so the caller goes on.
void upsert(Collection& c, Model& model, const std::string& pk, const Row& r) {
  Document d = doc(pk, r);
  const Document* p = &d;
  auto w = c.upsert(std::span<const Document* const>(&p, 1));
  ASSERT_TRUE(w) << w.error().msg;
  ASSERT_EQ(w->ok, 1u);
  model[pk] = r;
}

void erase(Collection& c, Model& model, const std::string& pk) {
  std::string_view id = pk;
  ASSERT_TRUE(c.remove(std::span<const std::string_view>(&id, 1)));
  model.erase(pk);
}

// Every live row as "pk n text v0", sorted by id.
std::vector<std::string> dump(Collection& c) {
  OutputSpec all;
  all.all_scalar = true;
  all.include_vector = true;
  // A limit of 1 << 20 (1048576) is far above the at most 460 ids these tests use, so no live row
  // is cut off.
  auto docs = c.filterQuery("", 1 << 20, all);
  EXPECT_TRUE(docs);
  std::vector<std::string> out;
  if (!docs) return out;
  for (auto& d : *docs) {
    int64_t n = 0;
    float v0 = 0;
    std::string text;
    for (auto& f : d->fields) {
      if (f.name == "n") std::memcpy(&n, f.bytes.data(), 8);
      if (f.name == "text") text = f.bytes;
      if (f.name == "v") std::memcpy(&v0, f.bytes.data(), 4);
    }
    out.push_back(d->pk + " " + std::to_string(n) + " " + text + " " + std::to_string(v0));
  }
  // Lines are sorted so they line up with the model's map order. "d1 ..." sorts before "d10 ..."
  // because the space (32) is below '0' (48), just as the key "d1" sorts before "d10".
  std::sort(out.begin(), out.end());
  return out;
}

// Built with the same to_string formatting as dump(Collection&), so v0 compares at six decimals
// and never bit for bit.
std::vector<std::string> dump(const Model& m) {
  std::vector<std::string> out;
  for (auto& [pk, r] : m)
    out.push_back(pk + " " + std::to_string(r.n) + " " + r.text + " " + std::to_string(r.v[0]));
  return out;
}

// The answers of the searches the test compares: k-NN through the graph and exact, full
// text, and a filter.
struct Answers {
  std::vector<std::string> knn, exact, text, filtered;
  bool operator==(const Answers&) const = default;
};

// On failure it records a test failure and returns an empty list, so the Answers comparison that
// follows fails too.
std::vector<std::string> ids(const zvec::Result<std::vector<DocPtr>>& docs) {
  EXPECT_TRUE(docs) << (docs ? "" : docs.error().msg);
  std::vector<std::string> out;
  if (docs)
    for (auto& d : *docs) out.push_back(d->pk);
  return out;
}

// knn keeps its ranked order. text and filtered are sorted because their order is not what is
// compared. ef 400 is well above the few hundred rows, so the graph is expected to match the
// brute-force top 10.
Answers answers(Collection& c, const std::vector<float>& q) {
  Answers a;
  SearchLeg knn{.column = "v", .vector = q, .ef = 400};
  a.knn = ids(c.search(knn, "", 10, {}));
  SearchLeg exact{.column = "v", .vector = q, .linear = true};
  a.exact = ids(c.search(exact, "", 10, {}));
  SearchLeg text{.column = "text", .match_string = "cedar"};
  a.text = ids(c.search(text, "", 1000, {}));
  std::sort(a.text.begin(), a.text.end());
  a.filtered = ids(c.filterQuery("n < 20", 1000, {}));
  std::sort(a.filtered.begin(), a.filtered.end());
  return a;
}

// The answers the model gives to the searches of answers() (k-NN exact by brute force).
Answers expected(const Model& m, const std::vector<float>& q) {
  Answers a;
  std::vector<std::pair<float, std::string>> d;
  for (auto& [pk, r] : m) {
    float s = 0;
    for (uint32_t i = 0; i < kDim; ++i) s += (r.v[i] - q[i]) * (r.v[i] - q[i]);
    d.emplace_back(s, pk);
  }
  std::sort(d.begin(), d.end());
  for (size_t i = 0; i < d.size() && i < 10; ++i) a.knn.push_back(d[i].second);
  // Both k-NN legs expect the same exact top 10.
  a.exact = a.knn;
  for (auto& [pk, r] : m) {
    if (r.text.find("cedar") != std::string::npos) a.text.push_back(pk);
    if (r.n < 20) a.filtered.push_back(pk);
  }
  return a;
}

// Holds the work at one named point until released.
class Gate {
 public:
  // Any other point name returns at once. At the named point the hook marks it reached, wakes
  // waitReached(), and blocks that thread until release(); every thread that reaches the point
  // blocks this way.
  explicit Gate(std::string point) : point_(std::move(point)) {
    setHoldHookForTesting([this](std::string_view name) {
      if (name != point_) return;
      std::unique_lock lock(mu_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    });
  }
  // release() comes first so a thread still held can go on before the hook is cleared; without it
  // that thread would wait forever.
  ~Gate() {
    release();
    setHoldHookForTesting({});
  }
  // Gives up after 60 s and returns false, so a work that never reaches the point fails the test
  // instead of hanging it.
  bool waitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [this] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string point_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false, released_ = false;
};

}  // namespace

TEST(Maintenance, SearchesAndWritesGoOnWhileOptimizeOrFlushIsHeld) {
  // A fresh seed each run, printed and traced, so a failing run can be repeated.
  const uint64_t seed = std::random_device{}();
  std::printf("maintenance model: seed %llu\n", static_cast<unsigned long long>(seed));
  // The {"flush.write", true} case needs optimize to pass the flush's "flush.write" point, or
  // waitReached() fails.
  struct Case {
    const char* point;
    bool optimize;  // else a flush
  } cases[] = {
      {"optimize.handover", true}, {"optimize.indexes", true}, {"flush.write", true},
      {"flush.image", false},      {"flush.write", false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.point) + (cs.optimize ? " in optimize" : " in flush") + ", seed " +
                 std::to_string(seed));
    // Reseeded for each case, so each case starts from the same rows.
    std::mt19937_64 rng(seed);
    zvec_test::TempDir dir;
    const std::string path = dir.sub("c");
    Model model;
    auto made = Collection::create(path, schema(), {});
    ASSERT_TRUE(made) << made.error().msg;
    Collection& c = **made;
    for (int i = 0; i < 400; ++i) upsert(c, model, "d" + std::to_string(i), randomRow(rng));
    // After this flush the files hold all 400 rows, and the changes that follow exist only beyond
    // them.
    ASSERT_TRUE(c.flush());
    // Replaced and deleted rows leave retired numbers, so optimize renumbers.
    for (int i = 0; i < 60; ++i) {
      const std::string pk = "d" + std::to_string(rng() % 400);
      if (rng() % 2)
        upsert(c, model, pk, randomRow(rng));
      else if (model.count(pk))
        erase(c, model, pk);
    }
    const std::vector<float> q = randomRow(rng).v;
    const Answers before = answers(c, q);
    // The baseline: the answers before the work must already match the model.
    ASSERT_EQ(before, expected(model, q));

    // The hook is installed before the work starts, so the work cannot pass the point unheld.
    Gate gate(cs.point);
    auto work =
        std::async(std::launch::async, [&] { return cs.optimize ? c.optimize() : c.flush(); });
    ASSERT_TRUE(gate.waitReached()) << "never reached the hold point";
    // Held: every call below must finish while the work waits.
    auto meanwhile = std::async(std::launch::async, [&] {
      Answers during = answers(c, q);
      EXPECT_EQ(during, before) << "a search while held answers as before";
      for (int i = 0; i < 30; ++i) {
        const std::string pk = "d" + std::to_string(rng() % 460);
        switch (rng() % 3) {
          case 0:
            upsert(c, model, pk, randomRow(rng));
            break;
          case 1:
            if (model.count(pk)) erase(c, model, pk);
            break;
          default:
            EXPECT_EQ(answers(c, q), expected(model, q)) << "a search after writes while held";
        }
      }
      // value_or(0) turns a failed call into a count of 0, which fails the check whenever the
      // model holds some n = 7 rows.
      EXPECT_EQ(c.removeByFilter("n = 7").value_or(0),
                static_cast<size_t>(std::count_if(model.begin(), model.end(),
                                                  [](auto& e) { return e.second.n == 7; })));
      std::erase_if(model, [](auto& e) { return e.second.n == 7; });
    });
    // If a write or search waited on the held work, this times out after 60 s instead of the test
    // hanging.
    const bool finished = meanwhile.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "searches and writes waited for the held work";
    // Still not ready means the work stayed held the whole time the other calls ran.
    EXPECT_EQ(work.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the work went on although held";
    gate.release();
    // Waited on again after the release, in case it timed out above while blocked behind the held
    // work.
    meanwhile.wait();
    auto done = work.get();
    ASSERT_TRUE(done) << done.error().msg;

    EXPECT_EQ(dump(c), dump(model)) << "after the work";
    EXPECT_EQ(answers(c, q), expected(model, q)) << "after the work";
    // A copy of the directory now is what a crash would leave; the collection itself closes
    // cleanly. Both open to the model's rows.
    const std::string copy = dir.sub("copy");
    std::filesystem::copy(path, copy, std::filesystem::copy_options::recursive);
    ASSERT_TRUE(c.close());
    // The copy is opened as a crash would leave it, and the path as the clean close left it.
    for (const std::string& p : {copy, path}) {
      auto again = Collection::open(p, {});
      ASSERT_TRUE(again) << again.error().msg;
      EXPECT_EQ(dump(**again), dump(model)) << "reopened " << p;
      EXPECT_EQ(answers(**again, q), expected(model, q)) << "reopened " << p;
      ASSERT_TRUE((*again)->close());
    }
  }
}
