// The column cache itself: what a snapshot holds, when it is rebuilt, how concurrent
// requesters share one build, cached predicates row by row, and searches racing writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/local_test_fixture.h"
#include "search/colcache.h"
#include "search/executor.h"
#include "search/executor/cache_pred.h"
#include "search_limits.h"

namespace kvl::search::executor {
namespace {

namespace json = api::jsonutil;
namespace mapping = index::mapping;
using colcache::Column;
using engine::local::Engine;

// The kinds here cover what the cache columns (keyword, integer, boolean, float, date, long) and
// what the tests expect it to refuse: text and an array keyword.
constexpr std::string_view kMapping = R"({"mappings":{"properties":{
    "tag":{"type":"keyword"},"n":{"type":"integer"},"flag":{"type":"boolean"},
    "r":{"type":"float"},"ts":{"type":"date"},"title":{"type":"text"},
    "list":{"type":"keyword","array":true},"p":{"type":"long"}}}})";

// id, source; row order in a snapshot is the store's, so tests find rows by id.
constexpr std::pair<const char*, const char*> kDocs[] = {
    {"d0", R"({"tag":"b","n":-3,"flag":true,"r":1.5,"ts":"2024-01-02T00:00:00Z","p":5})"},
    {"d1", R"({"tag":"a","n":7,"flag":false,"ts":1704153600000})"},
    {"d2", R"({"tag":"b","r":-0.5,"list":["x"]})"},
    {"d3", R"({"n":0,"tag":""})"},
    {"d4", R"({"title":"nothing cached"})"},
};

// Every test starts with index "c" holding the five kDocs. Each document's error is checked to be
// empty, so the row counts the tests assert are exact.
class ColcacheTest : public engine::local::testutil::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    create("c", kMapping);
    std::vector<Engine::BulkDocIn> in;
    for (const auto& [id, src] : kDocs) in.push_back({.id = id, .source = src});
    auto out = eng_->bulkIndexDocs(mr_, "c", in);
    ASSERT_TRUE(out.has_value());
    for (const auto& d : *out) ASSERT_FALSE(d.err.has_value());
  }
  // The table is re-read from the index state on each call, so a mapping change such as
  // mapSourceOnly is seen.
  const mapping::FieldTable& table() { return state("c").snap().table; }
  // What a search of the index reads its dates against.
  filter::Ctx ctx(const mapping::FieldTable& t) {
    // now_ms is the same instant both ts values resolve to, so the "now"-relative bounds in the
    // predicate cases fall on that day.
    return {.arena = &mr_, .table = &t, .now_ms = 1704153600000};
  }
  // Names go through cacheDef, the same resolver the cache uses, so a sub-path yields its parent's
  // definition.
  std::vector<const mapping::FieldDef*> fields(std::initializer_list<std::string_view> names) {
    std::vector<const mapping::FieldDef*> out;
    for (auto n : names) {
      const auto* f = cacheDef(table(), n);
      EXPECT_NE(f, nullptr) << n;
      out.push_back(f);
    }
    return out;
  }
  colcache::IndexCache& cache() {
    auto* c = colcache::cacheOf(state("c"));
    EXPECT_NE(c, nullptr);
    return *c;
  }
  // mutation_version is what acquire compares to decide whether a stored snapshot is current. The
  // rebuild test shows that a write changes it.
  std::uint64_t version() { return state("c").mutation_version.load(); }
  // On failure this yields an empty SnapshotRef, which is why tests assert on it before
  // dereferencing.
  colcache::SnapshotRef snapshot(std::initializer_list<std::string_view> names) {
    auto got = cache().acquire(state("c").coll, table(), version(), fields(names));
    EXPECT_TRUE(got.has_value());
    return got ? std::move(*got) : colcache::SnapshotRef();
  }
  // Rows are located through pk_index rather than by position, because row order follows the
  // store.
  static std::size_t rowOf(const colcache::Snapshot& s, std::string_view id) {
    return s.pk_index.at(id);
  }
};

// A string column keeps a dictionary of distinct values in first-seen order, and rows with equal
// values share one id. A missing value reads as kNullId. The typed accessors of the wrong kind
// yield nullopt or kNullId instead of converting.
TEST_F(ColcacheTest, SnapshotHoldsTypedColumnsWithNullsAndAFirstSeenDictionary) {
  auto s = snapshot({"tag", "n", "flag", "r", "ts"});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->row_count, std::size(kDocs));
  for (const auto& [id, src] : kDocs) EXPECT_EQ(s->pks[rowOf(*s, id)], id);

  const Column& tag = *s->get("tag");
  ASSERT_EQ(tag.kind, Column::Kind::strs);
  ASSERT_EQ(tag.dict.size(), 3u);  // "b", "a" and the empty text, in the order rows met them
  for (const auto& [id, want] : {std::pair{"d0", "b"}, {"d1", "a"}, {"d2", "b"}, {"d3", ""}}) {
    EXPECT_EQ(tag.strAt(rowOf(*s, id)), std::optional<std::string_view>(want)) << id;
  }
  EXPECT_EQ(tag.idAt(rowOf(*s, "d0")), tag.idAt(rowOf(*s, "d2")));
  // d4 has no tag, so its id is the null id and not a dictionary entry.
  EXPECT_EQ(tag.idAt(rowOf(*s, "d4")), colcache::kNullId);
  EXPECT_EQ(tag.numAt(rowOf(*s, "d0")), std::nullopt);

  const Column& n = *s->get("n");
  EXPECT_EQ(n.kind, Column::Kind::ints);
  EXPECT_EQ(n.intAt(rowOf(*s, "d0")), -3);
  // d3 holds n = 0, a real value distinct from null; d2 has no n and so reads as null.
  EXPECT_EQ(n.numAt(rowOf(*s, "d3")), 0.0);
  EXPECT_TRUE(n.isNull(rowOf(*s, "d2")));
  // Numeric columns have no dictionary, so idAt gives the null id even where a value is present.
  EXPECT_EQ(n.idAt(rowOf(*s, "d0")), colcache::kNullId);

  // Booleans are stored as integers 1 and 0.
  EXPECT_EQ(s->get("flag")->intAt(rowOf(*s, "d0")), 1);
  EXPECT_EQ(s->get("flag")->intAt(rowOf(*s, "d1")), 0);
  const Column& r = *s->get("r");
  EXPECT_EQ(r.kind, Column::Kind::floats);
  EXPECT_EQ(r.numAt(rowOf(*s, "d2")), -0.5);
  EXPECT_EQ(r.intAt(rowOf(*s, "d0")), 1);  // truncated toward zero
  // Dates are epoch milliseconds whichever way the document wrote them.
  EXPECT_EQ(s->get("ts")->intAt(rowOf(*s, "d0")), 1704153600000);
  // d1 wrote the date as a number and d0 as a string; both read as the same value.
  EXPECT_EQ(s->get("ts")->intAt(rowOf(*s, "d1")), 1704153600000);
}

TEST_F(ColcacheTest, OnlyScalarColumnedFieldsAreCacheable) {
  // A field read from the sources has no column to cache.
  mapSourceOnly("c", R"({"properties":{"late":{"type":"keyword"}}})", {"late"});
  const struct {
    const char* name;
    const char* resolves_to;  // null: not cacheable
  } cases[] = {
      {"tag", "tag"},      {"ts", "ts"},      {"p.x", "p"},  // a sub-path reads its parent's column
      {"title", nullptr},  {"list", nullptr}, {"late", nullptr}, {"nope", nullptr},
      {"nope.x", nullptr},
  };
  // A null resolves_to means cacheDef must return null. Otherwise the returned definition's path
  // is the column actually read, which is the parent "p" for "p.x".
  for (const auto& c : cases) {
    const auto* f = cacheDef(table(), c.name);
    if (c.resolves_to == nullptr) {
      EXPECT_EQ(f, nullptr) << c.name;
    } else {
      ASSERT_NE(f, nullptr) << c.name;
      EXPECT_EQ(f->path, c.resolves_to);
    }
  }
}

TEST_F(ColcacheTest, RebuildsKeepEarlierColumnsAndFollowWrites) {
  auto a = snapshot({"tag"});
  auto again = snapshot({"tag"});
  // At an unchanged version, a request whose columns are already held returns the very same
  // snapshot object.
  EXPECT_EQ(a.get(), again.get());

  // Another column at the same version: one rebuild holding both, reused for either.
  auto ab = snapshot({"n"});
  // A column not yet held, at the same version, builds a new snapshot that also carries the
  // earlier columns. That snapshot then serves requests for either.
  EXPECT_NE(ab.get(), a.get());
  EXPECT_NE(ab->get("tag"), nullptr);
  EXPECT_NE(ab->get("n"), nullptr);
  EXPECT_EQ(snapshot({"tag"}).get(), ab.get());
  EXPECT_EQ(a->get("n"), nullptr);  // a held snapshot never changes

  // The write advances the version, so the next acquire rebuilds even for columns already held.
  ASSERT_TRUE(put("c", "d9", R"({"tag":"z","n":1})").has_value());
  auto after = snapshot({"tag"});
  EXPECT_NE(after.get(), ab.get());
  EXPECT_EQ(after->row_count, std::size(kDocs) + 1);
  EXPECT_EQ(after->get("tag")->strAt(rowOf(*after, "d9")), "z");
  // The rebuild asked only for tag yet still carries n, so columns once requested are kept across
  // versions.
  EXPECT_NE(after->get("n"), nullptr);
  // The older snapshot keeps its own row count and ids; the new document appears only in the
  // rebuild.
  EXPECT_EQ(ab->row_count, std::size(kDocs));
  EXPECT_FALSE(ab->pk_index.contains("d9"));
}

// A snapshot a search still holds outlives its index's cache.
TEST_F(ColcacheTest, AHeldSnapshotStaysReadableAfterItsIndexIsDeleted) {
  auto s = snapshot({"tag"});
  // This first confirms a cache really exists for the index, so the deletion tears down a live
  // one.
  ASSERT_NE(state("c").colcache.load(), nullptr);
  ASSERT_TRUE(eng_->deleteIndex(mr_, "c").has_value());
  // The SnapshotRef still held by the test keeps the snapshot readable after the index is gone.
  EXPECT_EQ(s->row_count, std::size(kDocs));
  EXPECT_EQ(s->get("tag")->strAt(rowOf(*s, "d1")), "a");
}

// The build hook blocks the first build until the test lets it go.
struct BuildGate {
  // mu and cv guard the started and open flags. builds is atomic because the hook runs on both
  // requester threads.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool open = false;
  std::atomic<int> builds{0};
};
// The gate is global because on_build is a plain function pointer with no way to carry context.
BuildGate* g_gate = nullptr;

// Every call is counted, but only the first call blocks. It marks started, wakes the test, and
// waits until open is set; later calls return at once.
void gatedBuild() {
  BuildGate& g = *g_gate;
  if (g.builds.fetch_add(1) > 0) return;
  std::unique_lock lock(g.mu);
  g.started = true;
  g.cv.notify_all();
  g.cv.wait(lock, [&] { return g.open; });
}

TEST_F(ColcacheTest, RequestersArrivingDuringABuildShareItOrBuildOnTop) {
  const struct {
    const char* what;
    std::string_view second;  // the field the second requester wants
    int builds;
  } cases[] = {
      {"same columns: one build", "tag", 1},
      {"another column: a second build after the first, holding both", "n", 2},
  };
  for (const auto& c : cases) {
    // The write gives a version with no snapshot yet, so the first acquire in each case must
    // build.
    ASSERT_TRUE(put("c", "bump", "{}").has_value());  // a fresh version for each case
    BuildGate gate;
    g_gate = &gate;
    // The hook runs inside each build the cache performs, which lets the test hold the first build
    // open.
    colcache::IndexCache::on_build = &gatedBuild;
    auto& cache = this->cache();
    auto& st = state("c");
    const auto v = version();
    const auto first_fields = fields({"tag"});
    const auto second_fields = fields({c.second});
    colcache::SnapshotRef s1, s2;
    std::thread t1([&] { s1 = *cache.acquire(st.coll, table(), v, first_fields); });
    {
      std::unique_lock lock(gate.mu);
      // The second requester is started only once the first is inside its build, so it surely
      // arrives mid-build.
      gate.cv.wait(lock, [&] { return gate.started; });
    }
    // If t2 asks for the same columns, it should wait and share t1's build. If it asks for another
    // column, it should build again after t1 finishes, holding both columns.
    std::thread t2([&] { s2 = *cache.acquire(st.coll, table(), v, second_fields); });
    {
      std::lock_guard lock(gate.mu);
      // open is set under the mutex and notified after, so the waiting hook's predicate cannot
      // miss it.
      gate.open = true;
    }
    gate.cv.notify_all();
    t1.join();
    t2.join();
    // The hook and the global pointer are cleared before the loop-local gate is destroyed.
    colcache::IndexCache::on_build = nullptr;
    g_gate = nullptr;

    // Expected results: same columns give one build and one shared snapshot; another column gives
    // two builds and distinct snapshots, with s2 holding both fields.
    EXPECT_EQ(gate.builds.load(), c.builds) << c.what;
    ASSERT_TRUE(s1 && s2) << c.what;
    EXPECT_EQ(s1.get() == s2.get(), c.builds == 1) << c.what;
    EXPECT_NE(s2->get("tag"), nullptr) << c.what;
    EXPECT_NE(s2->get(c.second), nullptr) << c.what;
  }
}

// For each query, cachePredOk must accept it, and compileCachePred turns it into a per-row test.
// Every row is evaluated and the matching ids are compared, sorted and comma-joined.
TEST_F(ColcacheTest, CachedPredicatesMatchTheRowsTheyShould) {
  auto s = snapshot({"tag", "n", "flag", "r", "ts"});
  const struct {
    const char* query;
    const char* ids;  // matching ids, sorted
  } cases[] = {
      {R"({"match_all":{}})", "d0,d1,d2,d3,d4"},
      {R"({"term":{"tag":"b"}})", "d0,d2"},
      {R"({"term":{"tag":""}})", "d3"},
      {R"({"term":{"tag":"zz"}})", ""},
      {R"({"terms":{"tag":["zz","a"]}})", "d1"},
      {R"({"terms":{"tag":["zz"]}})", ""},
      {R"({"terms":{"tag":[]}})", ""},
      {R"({"term":{"flag":false}})", "d1"},
      {R"({"terms":{"flag":[true,false]}})", "d0,d1"},
      {R"({"term":{"n":7}})", "d1"},
      {R"({"term":{"r":1.5}})", "d0"},
      {R"({"terms":{"n":[0,-3,99]}})", "d0,d3"},
      {R"({"range":{"n":{"gte":-3,"lt":7}}})", "d0,d3"},
      {R"({"range":{"r":{"gt":-0.5}}})", "d0"},
      {R"({"term":{"ts":"2024-01-02T00:00:00Z"}})", "d0,d1"},
      {R"({"range":{"ts":{"lt":"2024-01-02T00:00:00.001Z"}}})", "d0,d1"},
      {R"({"term":{"ts":1704153600000}})", "d0,d1"},
      // Dates read as every road reads them: date math after a zoned anchor, roundings to
      // the end of the unit a bound keeps, now, and the range's format.
      {R"({"range":{"ts":{"gte":"2023-01-02T00:00:00Z||+1y"}}})", "d0,d1"},
      {R"({"range":{"ts":{"gte":"2023-01-02T00:00:01Z||+1y"}}})", ""},
      {R"({"range":{"ts":{"gte":"2023-01-02T01:00:00+01:00||+1y"}}})", "d0,d1"},
      {R"({"term":{"ts":"2024-01-01T00:00:00Z||+1d"}})", "d0,d1"},
      {R"({"range":{"ts":{"lte":"2024-01-01||/d"}}})", ""},
      {R"({"range":{"ts":{"lte":"2024-01-02||/d"}}})", "d0,d1"},
      {R"({"range":{"ts":{"gt":"2024-01-02||/d"}}})", ""},
      {R"({"range":{"ts":{"gte":"now/d","lt":"now+1d/d"}}})", "d0,d1"},
      {R"({"range":{"ts":{"gte":"02/01/2024","format":"dd/MM/yyyy"}}})", "d0,d1"},
      {R"({"range":{"ts":{"gt":"01/01/2024 23:59","format":"dd/MM/yyyy HH:mm"}}})", "d0,d1"},
      {R"({"range":{"ts":{"gte":1704153600,"format":"epoch_second"}}})", "d0,d1"},
      {R"({"range":{"ts":{"gt":1704153600,"format":"epoch_second"}}})", ""},
      {R"({"exists":{"field":"r"}})", "d0,d2"},
      // Rows without the field never match a leaf and always match its negation.
      {R"({"bool":{"must_not":[{"term":{"tag":"b"}}]}})", "d1,d3,d4"},
      {R"({"bool":{"must_not":[{"range":{"n":{"lt":1}}},{"exists":{"field":"r"}}]}})", "d1,d4"},
      {R"({"bool":{"must":[{"term":{"tag":"b"}}],"filter":[{"exists":{"field":"n"}}]}})", "d0"},
      {R"({"bool":{}})", "d0,d1,d2,d3,d4"},
  };
  for (const auto& c : cases) {
    auto body = json::parse(mr_, c.query);
    ASSERT_TRUE(body.has_value()) << c.query;
    auto q = dsl::parse(mr_, *body);
    ASSERT_TRUE(q.has_value()) << c.query;
    // Only queries accepted by cachePredOk are handed to compileCachePred, the order a search
    // would follow.
    ASSERT_TRUE(cachePredOk(ctx(table()), **q)) << c.query;
    const CachePred pred = compileCachePred(mr_, ctx(table()), *s, **q);
    std::vector<std::string> got;
    for (std::size_t r = 0; r < s->row_count; ++r) {
      if (pred.eval(r)) got.emplace_back(s->pks[r]);
    }
    // The ids are sorted because rows come in store order, which the tests do not fix.
    std::sort(got.begin(), got.end());
    std::string joined;
    // An empty match set joins to an empty string, which matches the cases listing no ids.
    for (const auto& id : got) joined += (joined.empty() ? "" : ",") + id;
    EXPECT_EQ(joined, c.ids) << c.query;
  }
}

// A long cell is compared as the integer it is: a term, terms or range bound next to it
// (2^53 + 1 beside 2^53, 1.8e18 + 1 beside 1.8e18 + 100) is no match for it.
TEST_F(ColcacheTest, CachedPredicatesCompareLongsExactly) {
  // A separate index holds long and date values large enough that a double cannot tell neighbours
  // apart, to test exact integer comparison.
  create("big", R"({"mappings":{"properties":{"p":{"type":"long"},"ts":{"type":"date"}}}})");
  const std::pair<const char*, const char*> docs[] = {
      {"a", R"({"p":9007199254740992,"ts":9007199254740992})"},
      {"b", R"({"p":9007199254740993,"ts":9007199254740993})"},
      {"c", R"({"p":1800000000000000001})"},
      {"d", R"({"p":4611686018427387904})"},
      {"e", R"({"p":-1152921504606846977})"},
  };
  std::vector<Engine::BulkDocIn> in;
  for (const auto& [id, src] : docs) in.push_back({.id = id, .source = src});
  auto out = eng_->bulkIndexDocs(mr_, "big", in);
  ASSERT_TRUE(out.has_value());
  auto& st = state("big");
  const mapping::FieldTable& t = st.snap().table;
  // Both definitions are passed in one acquire at the current version, so one snapshot holds both
  // columns.
  auto snap = colcache::cacheOf(st)->acquire(st.coll, t, st.mutation_version.load(),
                                             std::vector{cacheDef(t, "p"), cacheDef(t, "ts")});
  ASSERT_TRUE(snap.has_value());
  const struct {
    const char* query;
    const char* ids;
  } cases[] = {
      {R"({"term":{"p":9007199254740993}})", "b"},
      {R"({"term":{"p":9007199254740992.0}})", "a"},
      {R"({"term":{"p":1800000000000000100}})", ""},
      {R"({"terms":{"p":[1800000000000000000,1800000000000000001]}})", "c"},
      {R"({"range":{"p":{"gt":9007199254740992}}})", "b,c,d"},
      {R"({"range":{"p":{"gt":9007199254740992.0,"lt":4611686018427387904}}})", "b,c"},
      {R"({"range":{"p":{"lt":-1152921504606846976}}})", "e"},
      {R"({"bool":{"must_not":[{"term":{"p":1800000000000000100}}]}})", "a,b,c,d,e"},
      {R"({"range":{"ts":{"gte":9007199254740993}}})", "b"},
  };
  for (const auto& c : cases) {
    auto body = json::parse(mr_, c.query);
    ASSERT_TRUE(body.has_value()) << c.query;
    auto q = dsl::parse(mr_, *body);
    ASSERT_TRUE(q.has_value()) << c.query;
    ASSERT_TRUE(cachePredOk(ctx(t), **q)) << c.query;
    // snap is an expected holding a SnapshotRef, so two dereferences reach the Snapshot itself.
    const CachePred pred = compileCachePred(mr_, ctx(t), **snap, **q);
    std::vector<std::string> got;
    for (std::size_t r = 0; r < (*snap)->row_count; ++r) {
      if (pred.eval(r)) got.emplace_back((*snap)->pks[r]);
    }
    std::sort(got.begin(), got.end());
    std::string joined;
    for (const auto& id : got) joined += (joined.empty() ? "" : ",") + id;
    EXPECT_EQ(joined, c.ids) << c.query;
  }
}

// cachePredOk must refuse every case. The cases cover minimum_should_match, prefix, terms on a
// date, a value that does not fit its format, values whose JSON type differs from the field's,
// ranges on keyword or boolean, text and array fields, an unknown field, and match_none.
TEST_F(ColcacheTest, QueriesTheColumnsCannotAnswerAreNotEligible) {
  const char* cases[] = {
      R"({"bool":{"should":[{"term":{"tag":"a"}}],"minimum_should_match":0}})",
      R"({"bool":{"filter":[{"term":{"tag":"a"}},{"prefix":{"tag":"a"}}]}})",
      R"({"terms":{"ts":["2024-01-02T00:00:00Z"]}})",
      R"({"range":{"ts":{"gte":"2024/01/02","format":"dd/MM/yyyy"}}})",
      R"({"term":{"tag":5}})",
      R"({"term":{"n":"7"}})",
      R"({"term":{"flag":"true"}})",
      R"({"range":{"tag":{"gte":"a"}}})",
      R"({"range":{"flag":{"gte":0}}})",
      R"({"range":{"n":{"gte":"1"}}})",
      R"({"term":{"title":"nothing"}})",
      R"({"term":{"list":"x"}})",
      R"({"exists":{"field":"nope"}})",
      R"({"match_none":{}})",
  };
  for (const char* text : cases) {
    auto body = json::parse(mr_, text);
    ASSERT_TRUE(body.has_value()) << text;
    auto q = dsl::parse(mr_, *body);
    ASSERT_TRUE(q.has_value()) << text;
    EXPECT_FALSE(cachePredOk(ctx(table()), **q)) << text;
  }
}

// An index that grew past the row limit after it was counted: the build refuses rather than
// keep a cut snapshot, and the search takes another road with exact totals and buckets.
TEST_F(ColcacheTest, AnIndexOverTheRowLimitIsNotCachedAndSearchesStayExact) {
  // The guard sets the static max_rows and restores kMaxRows in its destructor, so an early ASSERT
  // return still resets it for later tests.
  struct Limit {
    explicit Limit(std::size_t n) { colcache::IndexCache::max_rows = n; }
    ~Limit() { colcache::IndexCache::max_rows = colcache::kMaxRows; }
  };
  // The helper runs a size-0 terms aggregation through the full search path with a trace. It
  // returns the hits and aggregations text, or a "refused" line.
  const auto search = [&](std::pmr::memory_resource& mr, Trace& trace) {
    auto body = json::parse(mr, R"({"size":0,"aggs":{"t":{"terms":{"field":"tag","size":100}}}})");
    auto r = runSearch(*eng_, mr, "c", body, testutil::serverLimits(&trace));
    EXPECT_TRUE(r.has_value());
    if (!r) return std::string("refused: ") + r.error().text;
    return std::string(*json::stringify(mr, *json::get(*r, "hits"))) + " " +
           std::string(*json::stringify(mr, *json::get(*r, "aggregations")));
  };
  // A search counts as cached when any trace stage note starts with the column-cache path tag.
  const auto cached = [](const Trace& t) {
    for (const auto& s : t.stages) {
      if (std::string_view(s.note).starts_with("path=column-cache")) return true;
    }
    return false;
  };

  std::pmr::monotonic_buffer_resource mr;
  Trace plain(mr);
  const std::string expected = search(mr, plain);
  // Under the default limit the first search is served from the cache and counts all five
  // documents.
  EXPECT_TRUE(cached(plain));
  EXPECT_NE(expected.find(R"("total":{"value":5,"relation":"eq"})"), std::string::npos) << expected;

  // A write makes the snapshot stale, so the next search must build again.
  ASSERT_TRUE(eng_->indexDoc(mr_, {.index = "c", .id = "d5", .source = R"({"tag":"a"})"}));
  {
    const Limit limit(5);  // the index now holds 6
    auto got = cache().acquire(state("c").coll, table(), version(), fields({"tag"}));
    // The build is refused outright with TooManyRows; no partial snapshot is returned.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), colcache::Err::TooManyRows);
    Trace limited(mr);
    const std::string answer = search(mr, limited);
    // The search still answers without the cache, with exact figures: 6 in total, "a" from d1 and
    // d5, and "b" from d0 and d2.
    EXPECT_FALSE(cached(limited));
    EXPECT_NE(answer.find(R"("total":{"value":6,"relation":"eq"})"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"key":"a","doc_count":2})"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"key":"b","doc_count":2})"), std::string::npos) << answer;
  }
  // At exactly the limit the cache serves again.
  const Limit limit(6);
  Trace again(mr);
  (void)search(mr, again);
  EXPECT_TRUE(cached(again));
}

// Searches and writes on one index at once: every answer is one consistent snapshot (its
// total equals the sum of its buckets), totals never go back, and the last answer sees every
// write.
TEST_F(ColcacheTest, SearchesStayConsistentWhileWritesLand) {
  constexpr int kWrites = 150;
  constexpr int kReaders = 4;
  // writing ends the reader loops once the writer finishes. failures and cached_answers are atomic
  // because every thread updates them.
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::atomic<int> cached_answers{0};

  // The helper returns the hit total and the sum of bucket doc_counts, or -1 for both when the
  // search is refused.
  auto search = [&](std::pmr::memory_resource& mr, Trace* trace) -> std::pair<long, long> {
    auto body = json::parse(mr, R"({"size":0,"aggs":{"t":{"terms":{"field":"tag","size":100}}}})");
    auto r = runSearch(*eng_, mr, "c", body, testutil::serverLimits(trace));
    if (!r) return {-1, -1};
    const auto total =
        json::asI64(*json::get(*json::get(*json::get(*r, "hits"), "total"), "value"));
    long sum = 0;
    const auto aggs = *json::get(*r, "aggregations");
    for (const auto& b : json::get(*json::get(aggs, "t"), "buckets")->arrayRef()) {
      sum += *json::asI64(*json::get(b, "doc_count"));
    }
    return {static_cast<long>(total.value_or(-1)), sum};
  };

  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      // Each reader keeps its own last total, to check that totals never decrease.
      long last = 0;
      while (writing.load()) {
        std::pmr::monotonic_buffer_resource mr;
        Trace trace(mr);
        const auto [total, sum] = search(mr, &trace);
        // d4 has no tag; every other document has one.
        if (total < 0 || sum != total - 1 || total < last) failures.fetch_add(1);
        last = total;
        for (const auto& s : trace.stages) {
          // Counting cache-served answers shows that at least some reads took the cache path while
          // writes were landing.
          if (std::string_view(s.note).starts_with("path=column-cache")) cached_answers++;
        }
      }
    });
  }
  std::thread writer([&] {
    std::pmr::monotonic_buffer_resource mr;
    for (int i = 0; i < kWrites; ++i) {
      const std::string id = "w" + std::to_string(i);
      // Writes cycle through five tags, so every new document has a tag and adds to some bucket.
      const std::string src = R"({"tag":"w)" + std::to_string(i % 5) + R"("})";
      if (!eng_->indexDoc(mr, {.index = "c", .id = id, .source = src})) failures.fetch_add(1);
    }
    writing.store(false);
  });
  // The writer is joined first; it clears writing only after its last write, which lets the
  // readers' loops end.
  writer.join();
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(cached_answers.load(), 0);
  std::pmr::monotonic_buffer_resource mr;
  // After all writes, a final search must count the five original documents plus every write.
  const auto [total, sum] = search(mr, nullptr);
  EXPECT_EQ(total, static_cast<long>(std::size(kDocs)) + kWrites);
  EXPECT_EQ(sum, total - 1);
}

}  // namespace
}  // namespace kvl::search::executor
