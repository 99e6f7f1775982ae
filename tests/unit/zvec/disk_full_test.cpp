// A collection on a disk that fills up: writes are refused with the disk's error, reads keep
// answering exactly what was written before, and the collection takes writes again by itself
// once there is room, without a reopen by its owner. The disk is the store's test budget
// (disk_space.h): every byte the store and its database put on disk is taken from it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "capi_test_helpers.h"
#include "disk_space.h"
#include "storage/collection.h"
#include "storage/hold.h"
#include "storage/rocks_env.h"

using namespace zvec::storage;

namespace {

// The budget for one test; unlimited again afterwards.
class Disk {
 public:
  Disk() { zvec::storage::testing::setReopenGapMs(0); }
  ~Disk() {
    zvec::testing::setDiskSpace(-1);
    zvec::storage::testing::setReopenGapMs(1000);
  }
  void full() { zvec::testing::setDiskSpace(0); }
  void room(int64_t bytes) { zvec::testing::setDiskSpace(bytes); }
  void unlimited() { zvec::testing::setDiskSpace(-1); }
};

ColumnDef column(const char* name, zvec_data_type_t type, bool invert = false,
                 uint32_t dimension = 0) {
  ColumnDef c;
  c.name = name;
  c.type = type;
  c.dimension = dimension;
  if (invert) {
    IndexDef d;
    d.kind = ZVEC_INDEX_TYPE_INVERT;
    d.range_opt = true;
    c.index = d;
  }
  return c;
}

Schema schema() {
  Schema s;
  s.name = "t";
  EXPECT_TRUE(s.add(column("n", ZVEC_DATA_TYPE_INT64, true)));
  EXPECT_TRUE(s.add(column("tag", ZVEC_DATA_TYPE_STRING, true)));
  EXPECT_TRUE(s.add(column("v", ZVEC_DATA_TYPE_VECTOR_FP32, false, 2)));
  return s;
}

Document doc(const std::string& pk, int64_t n, const std::string& tag) {
  Document d;
  d.pk = pk;
  d.has_pk = true;
  d.fields.push_back(
      {"n", ZVEC_DATA_TYPE_INT64, false, std::string(reinterpret_cast<char*>(&n), 8)});
  d.fields.push_back({"tag", ZVEC_DATA_TYPE_STRING, false, tag});
  const float v[2] = {static_cast<float>(n), 1.0f};
  d.fields.push_back({"v", ZVEC_DATA_TYPE_VECTOR_FP32, false,
                      std::string(reinterpret_cast<const char*>(v), sizeof v)});
  return d;
}

// The model: id -> (n, tag).
using Model = std::map<std::string, std::pair<int64_t, std::string>>;

// What readers see: every live document (id -> n, tag), checked against the count and the
// filter index on "n".
Model seen(Collection& c) {
  OutputSpec out;
  out.columns = {"n", "tag"};
  auto docs = c.filterQuery("", 1 << 20, out);
  EXPECT_TRUE(docs) << (docs ? "" : docs.error().msg);
  Model m;
  if (!docs) return m;
  for (auto& d : *docs) {
    int64_t n = 0;
    std::memcpy(&n, d->find("n")->bytes.data(), 8);
    m[d->pk] = {n, d->find("tag")->bytes};
  }
  auto count = c.docCount();
  EXPECT_TRUE(count && *count == m.size());
  auto low = c.filterQuery("n < 50", 1 << 20, {});
  size_t want_low = 0;
  for (auto& [k, v] : m) want_low += v.first < 50;
  EXPECT_TRUE(low && low->size() == want_low);
  return m;
}

zvec::Result<void> upsert(Collection& c, const std::vector<Document>& docs) {
  std::vector<const Document*> ptrs;
  for (auto& d : docs) ptrs.push_back(&d);
  auto r = c.upsert(ptrs);
  if (!r) return std::unexpected(r.error());
  EXPECT_EQ(r->failed, 0u);
  return {};
}

void expectDiskFull(const zvec::Err& e, const std::string& what) {
  EXPECT_EQ(e.code, ZVEC_RESOURCE_EXHAUSTED) << what << ": " << e.msg;
  EXPECT_NE(e.msg.find("No space left on device"), std::string::npos) << what << ": " << e.msg;
}

}  // namespace

TEST(DiskFull, EveryWriteKindIsRefusedCleanlyAndWorksAgainOnceThereIsRoom) {
  struct Case {
    const char* what;
    std::function<zvec::Result<void>(Collection&)> write;
    std::function<void(Model&)> effect;
  } cases[] = {
      {"upsert",
       [](Collection& c) {
         return upsert(c, {doc("new", 7, "x"), doc("a", 99, "y")});
       },
       [](Model& m) {
         m["new"] = {7, "x"};
         m["a"] = {99, "y"};
       }},
      {"remove",
       [](Collection& c) -> zvec::Result<void> {
         auto r = c.remove(std::vector<std::string_view>{"b"});
         if (!r) return std::unexpected(r.error());
         return {};
       },
       [](Model& m) { m.erase("b"); }},
      {"remove by filter",
       [](Collection& c) -> zvec::Result<void> {
         auto r = c.removeByFilter("n >= 3");
         if (!r) return std::unexpected(r.error());
         return {};
       },
       [](Model& m) { std::erase_if(m, [](auto& kv) { return kv.second.first >= 3; }); }},
      {"add column",
       [](Collection& c) { return c.addColumn(column("extra", ZVEC_DATA_TYPE_INT32)); },
       [](Model&) {}},
      {"flush", [](Collection& c) { return c.flush(); }, [](Model&) {}},
      {"optimize", [](Collection& c) { return c.optimize(); }, [](Model&) {}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Disk disk;
    zvec_test::TempDir dir;
    auto c = Collection::create(dir.sub("c"), schema(), {});
    ASSERT_TRUE(c) << c.error().msg;
    Model model;
    std::vector<Document> first;
    for (int i = 0; i < 5; ++i) {
      const std::string id(1, static_cast<char>('a' + i));
      first.push_back(doc(id, i, "t" + id));
      model[id] = {i, "t" + id};
    }
    ASSERT_TRUE(upsert(**c, first));
    // A write on a full disk, then again while it stays full: the same refusal, nothing seen.
    disk.full();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = tc.write(**c);
      ASSERT_FALSE(r) << attempt;
      expectDiskFull(r.error(), tc.what);
      EXPECT_EQ(seen(**c), model) << attempt;
    }
    // Room again: the next write goes through, on the same collection object.
    disk.unlimited();
    auto r = tc.write(**c);
    ASSERT_TRUE(r) << r.error().msg;
    tc.effect(model);
    EXPECT_EQ(seen(**c), model);
    ASSERT_TRUE(upsert(**c, {doc("after", 1, "z")}));
    model["after"] = {1, "z"};
    EXPECT_EQ(seen(**c), model);
    ASSERT_TRUE((*c)->close());
    auto again = Collection::open(dir.sub("c"), {});
    ASSERT_TRUE(again) << again.error().msg;
    EXPECT_EQ(seen(**again), model);
  }
}

// Random writes on a disk whose room comes and goes; after every step the collection shows
// exactly the acknowledged writes, and a reopen at the end shows the same.
TEST(DiskFull, RandomWritesOnAFillingDiskMatchAModel) {
  const char* env_seed = std::getenv("KVL_SEED");
  const unsigned seed = env_seed ? static_cast<unsigned>(std::strtoul(env_seed, nullptr, 10))
                                 : std::random_device{}();
  std::fprintf(stderr, "DiskFull.RandomWritesOnAFillingDiskMatchAModel seed %u (KVL_SEED=%u)\n",
               seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  Disk disk;
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  auto made = Collection::create(path, schema(), {});
  ASSERT_TRUE(made) << made.error().msg;
  std::shared_ptr<Collection> c = *made;
  Model model;
  int refused = 0, written = 0;
  for (int step = 0; step < 250; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const int room = pick(0, 9);
    if (room == 0) disk.full();
    if (room == 1) disk.room(pick(1, 6000));
    if (room >= 8) disk.unlimited();
    const int op = pick(0, 9);
    zvec::Result<void> r;
    Model next = model;
    if (op <= 5) {
      std::vector<Document> docs;
      const int k = pick(1, 12);
      for (int i = 0; i < k; ++i) {
        const std::string id = "d" + std::to_string(pick(0, 80));
        const int64_t n = pick(0, 99);
        const std::string tag = "t" + std::to_string(pick(0, 5));
        docs.push_back(doc(id, n, tag));
        next[id] = {n, tag};
      }
      r = upsert(*c, docs);
    } else if (op <= 7) {
      std::vector<std::string> ids;
      for (int i = pick(1, 4); i > 0; --i) ids.push_back("d" + std::to_string(pick(0, 80)));
      std::vector<std::string_view> views(ids.begin(), ids.end());
      for (auto& id : ids) next.erase(id);
      auto g = c->remove(views);
      if (!g) r = std::unexpected(g.error());
    } else if (op == 8) {
      const int64_t bound = pick(0, 99);
      std::erase_if(next, [&](auto& kv) { return kv.second.first >= bound + 90; });
      auto g = c->removeByFilter("n >= " + std::to_string(bound + 90));
      if (!g) r = std::unexpected(g.error());
    } else {
      r = c->flush();
    }
    if (r) {
      model = std::move(next);
      ++written;
    } else {
      expectDiskFull(r.error(), "step " + std::to_string(step));
      ++refused;
    }
    ASSERT_EQ(seen(*c), model);
  }
  // Both outcomes must have happened for the run to prove anything.
  EXPECT_GT(refused, 10);
  EXPECT_GT(written, 10);
  disk.unlimited();
  ASSERT_TRUE(upsert(*c, {doc("last", 1, "t")}));
  model["last"] = {1, "t"};
  ASSERT_TRUE(c->close());
  c.reset();
  auto again = Collection::open(path, {});
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_EQ(seen(**again), model);
}

// A flush or optimize uses the database without the collection lock. A write that fails
// meanwhile, or a disk that fills under the work itself, must neither pull the database from
// under it nor leave anything but a clean refusal: reads show the acknowledged rows, writes
// are refused while the disk stays full and work again once there is room.
TEST(DiskFull, AFailureDuringAFlushOrOptimizeIsRefusedCleanly) {
  enum class Then { write_fails, disk_fills };
  struct Case {
    const char* what;
    bool optimize;
    const char* point;  // where the work is held (storage/hold.h)
    Then then;
    bool must_refuse;  // the flush or optimize itself fails (else it may also succeed)
  } cases[] = {
      {"write fails while a flush writes its files", false, "flush.write", Then::write_fails,
       false},
      {"disk fills before a flush writes its files", false, "flush.write", Then::disk_fills, true},
      {"write fails before optimize hands over", true, "optimize.handover", Then::write_fails,
       true},
      {"write fails while optimize trains its indexes", true, "optimize.indexes", Then::write_fails,
       true},
      {"disk fills before optimize compacts", true, "optimize.handover", Then::disk_fills, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    Disk disk;
    zvec_test::TempDir dir;
    auto made = Collection::create(dir.sub("c"), schema(), {});
    ASSERT_TRUE(made) << made.error().msg;
    Collection& c = **made;
    Model model;
    std::vector<Document> docs;
    for (int i = 0; i < 40; ++i) {
      const std::string id = "d" + std::to_string(i);
      docs.push_back(doc(id, i, "t"));
      model[id] = {i, "t"};
    }
    ASSERT_TRUE(upsert(c, docs));
    // Retired numbers, so that optimize renumbers; and rows not yet flushed.
    ASSERT_TRUE(upsert(c, {doc("d1", 70, "u")}));
    model["d1"] = {70, "u"};
    ASSERT_TRUE(c.remove(std::vector<std::string_view>{"d2"}));
    model.erase("d2");

    bool held = false;
    std::optional<zvec::Result<void>> inside;
    setHoldHookForTesting([&](std::string_view name) {
      if (held || name != tc.point) return;
      held = true;
      disk.full();
      if (tc.then == Then::write_fails) inside = upsert(c, {doc("lost", 5, "x")});
    });
    auto r = tc.optimize ? c.optimize() : c.flush();
    setHoldHookForTesting({});
    ASSERT_TRUE(held);
    if (inside) {
      ASSERT_FALSE(*inside);
      expectDiskFull(inside->error(), "the write beside the work");
    }
    if (tc.must_refuse) {
      ASSERT_FALSE(r);
    }
    if (!r) expectDiskFull(r.error(), tc.optimize ? "optimize" : "flush");

    // Still full: reads as acknowledged, writes refused with the disk's error.
    EXPECT_EQ(seen(c), model);
    auto refused = upsert(c, {doc("lost", 6, "x")});
    ASSERT_FALSE(refused);
    expectDiskFull(refused.error(), "a write while the disk stays full");
    EXPECT_EQ(seen(c), model);

    // Room again: writes, flush and optimize work on the same object, and a reopen agrees.
    disk.unlimited();
    ASSERT_TRUE(upsert(c, {doc("after", 3, "z")}));
    model["after"] = {3, "z"};
    auto flushed = c.flush();
    ASSERT_TRUE(flushed) << flushed.error().msg;
    auto optimized = c.optimize();
    ASSERT_TRUE(optimized) << optimized.error().msg;
    EXPECT_EQ(seen(c), model);
    ASSERT_TRUE(c.close());
    auto again = Collection::open(dir.sub("c"), {});
    ASSERT_TRUE(again) << again.error().msg;
    EXPECT_EQ(seen(**again), model);
  }
}
