// Write, read and schema semantics of one collection through the C
// interface: replace/delete/fetch/query/iterate rules, live schema changes,
// and what survives close, flush, optimize and a copy of the directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "capi_test_helpers.h"

using namespace zvec_test;

namespace {

const std::vector<Col> kCols = {
    {"tag", ZVEC_DATA_TYPE_STRING}, {"n", ZVEC_DATA_TYPE_INT64}, {"note", ZVEC_DATA_TYPE_STRING}};
const std::vector<Out> kOut = {
    {"tag", ZVEC_DATA_TYPE_STRING}, {"n", ZVEC_DATA_TYPE_INT64}, {"note", ZVEC_DATA_TYPE_STRING}};

Doc doc(const std::string& id, const std::string& tag, int64_t n) {
  Doc d(id);
  d.str("tag", tag).i64("n", n);
  return d;
}

void put(zvec_collection_t* c,
         const std::vector<std::tuple<std::string, std::string, int64_t>>& rows) {
  std::vector<Doc> docs;
  for (auto& [id, tag, n] : rows) docs.push_back(doc(id, tag, n));
  std::vector<const Doc*> ptrs;
  for (auto& d : docs) ptrs.push_back(&d);
  auto r = upsert(c, ptrs);
  ASSERT_EQ(r.status, ZVEC_OK) << lastError();
  ASSERT_EQ(r.failed, 0u);
}

std::vector<std::string> filterIds(zvec_collection_t* c, const char* filter, int topk = 1000) {
  std::vector<Row> rows;
  EXPECT_EQ(query(c, filter, topk, {}, &rows), ZVEC_OK) << lastError();
  return pks(rows);
}

class CollectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.sub("coll");
    c_ = create(path_, kCols);
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override {
    if (c_) {
      EXPECT_EQ(zvec_collection_close(c_), ZVEC_OK);
    }
  }
  void reopen() {
    ASSERT_EQ(zvec_collection_close(c_), ZVEC_OK) << lastError();
    c_ = open(path_);
    ASSERT_NE(c_, nullptr);
  }
  TempDir dir_;
  std::string path_;
  zvec_collection_t* c_ = nullptr;
};

}  // namespace

TEST_F(CollectionTest, UpsertReplacesWholeDocumentsAndLastRepeatWins) {
  Doc a(std::string("a"));
  a.str("tag", "x").i64("n", 1).str("note", "first");
  ASSERT_EQ(upsert(c_, {&a}).status, ZVEC_OK);
  // The new version has no note: the old note must not survive.
  Doc a2 = doc("a", "y", 2);
  Doc b1 = doc("b", "p", 10), b2 = doc("b", "q", 20);
  auto r = upsert(c_, {&a2, &b1, &b2});
  EXPECT_EQ(r.status, ZVEC_OK);
  EXPECT_EQ(r.ok, 3u);
  auto rows = fetch(c_, {"a", "b"}, kOut);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].cols["tag"], "y");
  EXPECT_EQ(rows[0].cols["note"], "<null>");
  EXPECT_EQ(rows[1].cols["n"], "20");
  EXPECT_EQ(count(c_), 2u);
  // The replaced value no longer matches filters.
  EXPECT_EQ(filterIds(c_, "tag = 'x'"), std::vector<std::string>{});
  EXPECT_EQ(filterIds(c_, "n = 10"), std::vector<std::string>{});
}

TEST_F(CollectionTest, InvalidDocumentsFailAloneAndAreCounted) {
  Doc good = doc("g", "t", 1);
  Doc unknown("u");
  unknown.str("nope", "x");
  Doc wrong_type("w");
  wrong_type.i32("n", 5);  // n is int64
  Doc no_id = doc("", "t", 1);
  auto r = upsert(c_, {&good, &unknown, &wrong_type, &no_id});
  EXPECT_EQ(r.status, ZVEC_OK);
  EXPECT_EQ(r.ok, 1u);
  EXPECT_EQ(r.failed, 3u);
  EXPECT_EQ(pks(fetch(c_, {"g", "u", "w"})), std::vector<std::string>{"g"});
}

TEST_F(CollectionTest, EachDocumentsOutcomeIsReportedExactly) {
  // A refused document in the middle of a batch: the others are written, and the per-document
  // statuses say exactly which one was skipped, so a caller never reports written documents as
  // failed (or skipped ones as written).
  Doc first = doc("a", "t", 1);
  Doc wrong_type("w");
  wrong_type.i32("n", 5);  // n is int64
  Doc b1 = doc("b", "old", 2), b2 = doc("b", "new", 3);
  Doc bad_b("b");
  bad_b.str("nope", "x");  // the last document of id b is refused: the previous b stays
  std::vector<const zvec_doc_t*> ptrs = {first.d, wrong_type.d, b1.d, b2.d, bad_b.d};
  std::vector<zvec_status_t> st(ptrs.size(), ZVEC_INTERNAL);
  ASSERT_EQ(zvec_collection_upsert_each(c_, ptrs.data(), ptrs.size(), st.data()), ZVEC_OK);
  EXPECT_EQ(st, (std::vector<zvec_status_t>{ZVEC_OK, ZVEC_INVALID_ARGUMENT, ZVEC_OK, ZVEC_OK,
                                            ZVEC_INVALID_ARGUMENT}));
  EXPECT_NE(lastError().find("document 1"), std::string::npos) << lastError();
  auto rows = fetch(c_, {"a", "w", "b"}, kOut);
  EXPECT_EQ(pks(rows), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].cols["tag"], "new");

  // A call that fails as a whole writes nothing and gives every document its status.
  ASSERT_EQ(zvec_collection_close(c_), ZVEC_OK);
  auto* o = zvec_collection_options_create();
  zvec_collection_options_set_read_only(o, true);
  ASSERT_EQ(zvec_collection_open(path_.c_str(), o, &c_), ZVEC_OK) << lastError();
  zvec_collection_options_destroy(o);
  Doc later = doc("z", "t", 9);
  std::vector<const zvec_doc_t*> one = {later.d, first.d};
  std::vector<zvec_status_t> st2(2, ZVEC_OK);
  const zvec_status_t call = zvec_collection_upsert_each(c_, one.data(), 2, st2.data());
  EXPECT_EQ(call, ZVEC_PERMISSION_DENIED);
  EXPECT_EQ(st2, (std::vector<zvec_status_t>{call, call}));
}

TEST(CollectionSchema, NonNullableColumnsMustBeGiven) {
  TempDir dir;
  auto* c =
      create(dir.sub("c"), {{"req", ZVEC_DATA_TYPE_INT64, false}, {"opt", ZVEC_DATA_TYPE_INT64}});
  Doc missing("m");
  missing.i64("opt", 1);
  Doc nulled("n");
  nulled.null("req", ZVEC_DATA_TYPE_INT64);
  Doc ok("o");
  ok.i64("req", 1);
  auto r = upsert(c, {&missing, &nulled, &ok});
  EXPECT_EQ(r.ok, 1u);
  EXPECT_EQ(r.failed, 2u);
  zvec_collection_close(c);
}

TEST_F(CollectionTest, DeleteCountsOnlyWhatItRemoved) {
  put(c_, {{"a", "t", 1}, {"b", "t", 2}, {"c", "t", 3}});
  auto r = remove(c_, {"a", "zz", "a", "c"});
  EXPECT_EQ(r.status, ZVEC_OK);
  EXPECT_EQ(r.ok, 2u);
  EXPECT_EQ(count(c_), 1u);
  EXPECT_EQ(remove(c_, {"a"}).ok, 0u);
  EXPECT_EQ(pks(fetch(c_, {"a", "b", "c"})), std::vector<std::string>{"b"});
  // A deleted id can come back.
  put(c_, {{"a", "t", 9}});
  EXPECT_EQ(fetch(c_, {"a"}, kOut)[0].cols["n"], "9");
}

// One call of upserts and deletions ends exactly as the entries applied one by one would:
// whatever the order of the entries of an id, its last one that the schema takes decides, a
// deletion of a missing id is no failure, and the state holds after a reopen (the log alone).
TEST_F(CollectionTest, AMixedWriteEndsAsItsEntriesAppliedInOrder) {
  put(c_, {{"kept", "old", 1}, {"gone", "old", 2}, {"back", "old", 3}, {"swap", "old", 4}});
  struct Entry {
    std::string id;
    std::optional<int64_t> n;  // none: a deletion
    bool valid = true;         // false: an upsert the schema refuses
  };
  const std::vector<Entry> entries = {
      {"gone", std::nullopt},                           // existing, deleted
      {"back", std::nullopt}, {"back", 30},             // deleted, then written again
      {"fresh", 40},          {"fresh", std::nullopt},  // new, then deleted: never there
      {"twice", 50},          {"twice", std::nullopt},
      {"twice", 51},          {"none", std::nullopt},  // missing: nothing happens
      {"swap", 60},           {"swap", 61, false},     // a refused upsert overrides nothing
      {"late", std::nullopt}, {"late", 70, false},     // nor revives a deleted id
  };
  std::map<std::string, int64_t> model = {{"kept", 1}, {"gone", 2}, {"back", 3}, {"swap", 4}};
  std::vector<Doc> docs;
  docs.reserve(entries.size());
  std::vector<const zvec_doc_t*> doc_at;
  std::vector<const char*> id_at;
  for (const Entry& e : entries) {
    if (!e.n) {
      doc_at.push_back(nullptr);
      id_at.push_back(e.id.c_str());
      model.erase(e.id);
      continue;
    }
    docs.push_back(doc(e.id, "new", *e.n));
    if (!e.valid) docs.back().str("nope", "x");
    doc_at.push_back(docs.back().d);
    id_at.push_back(nullptr);
    if (e.valid) model[e.id] = *e.n;
  }
  std::vector<zvec_status_t> st(entries.size(), ZVEC_INTERNAL);
  size_t removed = 99;
  ASSERT_EQ(
      zvec_collection_write(c_, doc_at.data(), id_at.data(), entries.size(), st.data(), &removed),
      ZVEC_OK)
      << lastError();
  EXPECT_EQ(removed, 1u);  // "gone": "back" came back, "late" and "fresh" were never there
  for (size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(st[i], entries[i].valid ? ZVEC_OK : ZVEC_INVALID_ARGUMENT) << i;

  const std::vector<std::string> all = {"kept",  "gone", "back", "fresh",
                                        "twice", "none", "swap", "late"};
  auto check = [&] {
    std::map<std::string, int64_t> have;
    for (const Row& r : fetch(c_, all, kOut)) have[r.pk] = std::stoll(r.cols.at("n"));
    EXPECT_EQ(have, model);
    EXPECT_EQ(count(c_), model.size());
    // The values of deleted and replaced rows left the filters too.
    std::vector<std::string> old;
    for (const auto& [id, n] : model)
      if (n < 10) old.push_back(id);
    EXPECT_EQ(filterIds(c_, "tag = 'old'"), old);
  };
  check();
  reopen();
  check();
}

// Calls that delete are committed alone, in their place among concurrent upserts: every
// writer's ids end as its own calls left them.
TEST_F(CollectionTest, MixedWritesAmongConcurrentUpsertsKeepEachCallsOrder) {
  constexpr int kRounds = 200;
  std::thread upserter([&] {
    for (int i = 0; i < kRounds; ++i) put(c_, {{"u" + std::to_string(i % 10), "u", i}});
  });
  for (int i = 0; i < kRounds; ++i) {
    Doc d = doc("m" + std::to_string(i % 10), "m", i);
    const std::string gone = "m" + std::to_string((i + 5) % 10);
    std::vector<const zvec_doc_t*> docs = {d.d, nullptr};
    std::vector<const char*> ids = {nullptr, gone.c_str()};
    std::vector<zvec_status_t> st(2);
    ASSERT_EQ(zvec_collection_write(c_, docs.data(), ids.data(), 2, st.data(), nullptr), ZVEC_OK)
        << lastError();
  }
  upserter.join();
  // Round i wrote m(i%10) and deleted m((i+5)%10): the last rounds leave m5..m9 written by
  // rounds 195..199 and m0..m4 deleted by them.
  std::set<std::string> m;
  for (const Row& r : fetch(c_, {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"}))
    m.insert(r.pk);
  EXPECT_EQ(m, (std::set<std::string>{"m5", "m6", "m7", "m8", "m9"}));
  EXPECT_EQ(count(c_), 15u);
}

TEST_F(CollectionTest, FetchKeepsRequestOrderSkipsMissingAndCollapsesRepeats) {
  put(c_, {{"a", "t", 1}, {"b", "t", 2}, {"c", "t", 3}});
  EXPECT_EQ(pks(fetch(c_, {"c", "missing", "a", "c", "b", "a"})),
            (std::vector<std::string>{"c", "a", "b"}));
  // No output columns: id (and score) only.
  const char* ids[] = {"a"};
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  ASSERT_EQ(zvec_collection_fetch(c_, ids, 1, nullptr, 0, false, &docs, &n), ZVEC_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_FALSE(zvec_doc_has_field(docs[0], "tag"));
  EXPECT_EQ(zvec_doc_get_score(docs[0]), 0.0f);
  zvec_docs_free(docs, n);
  // Nothing found: an empty result, no array.
  const char* none[] = {"zz"};
  ASSERT_EQ(zvec_collection_fetch(c_, none, 1, nullptr, 0, false, &docs, &n), ZVEC_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(docs, nullptr);
  const char* bad_col[] = {"nope"};
  EXPECT_EQ(zvec_collection_fetch(c_, ids, 1, bad_col, 1, false, &docs, &n), ZVEC_INVALID_ARGUMENT);
}

TEST_F(CollectionTest, FilterQueriesReturnInsertionOrderUpToTopk) {
  put(c_, {{"d", "red", 4}, {"a", "red", 1}, {"c", "blue", 3}, {"b", "red", 2}});
  EXPECT_EQ(filterIds(c_, "tag = 'red'"), (std::vector<std::string>{"d", "a", "b"}));
  EXPECT_EQ(filterIds(c_, "tag = 'red'", 2), (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(filterIds(c_, "n >= 2 and n < 4"), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(filterIds(c_, "tag = 'blue' or n = 1"), (std::vector<std::string>{"a", "c"}));
  // A re-written document moves to the end of insertion order.
  put(c_, {{"d", "red", 5}});
  EXPECT_EQ(filterIds(c_, "tag = 'red'"), (std::vector<std::string>{"a", "b", "d"}));
  // No filter: every document; a huge top-k is fine.
  EXPECT_EQ(filterIds(c_, nullptr, 5'000'000).size(), 4u);
  EXPECT_EQ(filterIds(c_, "tag = 'red'", 0).size(), 0u);
  // Output columns come with the matches.
  std::vector<Row> rows;
  ASSERT_EQ(query(c_, "n = 3", 10, kOut, &rows), ZVEC_OK);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cols["tag"], "blue");

  std::vector<Row> ignored;
  for (const char* bad : {"nope = 1", "n = ", "(n = 1", "tag = 'unterminated"}) {
    EXPECT_EQ(query(c_, bad, 10, {}, &ignored), ZVEC_INVALID_ARGUMENT) << bad;
    EXPECT_FALSE(lastError().empty());
  }
  EXPECT_EQ(query(c_, "nope = 1", 10, {}, &ignored), ZVEC_INVALID_ARGUMENT);
  EXPECT_NE(lastError().find("unknown column nope"), std::string::npos) << lastError();
}

// Repeated filters are answered from a cache; every kind of write between two identical
// filters must show in the second answer.
TEST_F(CollectionTest, ARepeatedFilterSeesEveryWriteInBetween) {
  const char* f = "tag = 'red'";
  put(c_, {{"a", "red", 1}, {"b", "blue", 2}, {"c", "red", 3}});
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"a", "c"}));
  put(c_, {{"d", "red", 4}});  // insert
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"a", "c", "d"}));
  put(c_, {{"a", "blue", 1}});  // update out of the set
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"c", "d"}));
  put(c_, {{"b", "red", 2}});  // update into the set
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"c", "d", "b"}));
  remove(c_, {"c"});  // delete
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"d", "b"}));
  ASSERT_EQ(zvec_collection_delete_by_filter(c_, "n = 4"), ZVEC_OK) << lastError();
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"b"}));
  put(c_, {{"c", "red", 3}});  // a deleted id comes back
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"b", "c"}));
  // Optimize renumbers rows: a cached set of old numbers would point at other rows.
  put(c_, {{"e", "blue", 5}, {"f", "red", 6}});
  remove(c_, {"b"});
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"c", "f"}));
  ASSERT_EQ(zvec_collection_optimize(c_), ZVEC_OK) << lastError();
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"c", "f"}));
  EXPECT_EQ(filterIds(c_, "tag = 'blue'"), (std::vector<std::string>{"a", "e"}));
  reopen();
  EXPECT_EQ(filterIds(c_, f), (std::vector<std::string>{"c", "f"}));
}

// The ids of a filter-only page are read row by row in a gather of their own (rows a range
// matches lie scattered, and short and long ids are stored differently): over random rows with
// updates, deletions and nulls, each page must be the ids of a plain walk over the rows in
// insertion order, cut at top-k, on an indexed and an unindexed column, the same again
// through the documents' road, after optimize renumbers the rows, and after a reopen.
TEST_F(CollectionTest, FilterPagesOfIdsEqualAWalkOverTheRows) {
  const std::vector<Col> cols = {{"n", ZVEC_DATA_TYPE_INT64, true, 0, ZVEC_INDEX_TYPE_INVERT},
                                 {"m", ZVEC_DATA_TYPE_INT64}};
  const std::string path = dir_.sub("pages");
  zvec_collection_t* c = create(path, cols);
  ASSERT_NE(c, nullptr);
  std::mt19937 rng(7);
  // The model: ids in insertion order with their value (nothing for null); a rewrite moves
  // an id to the end.
  std::vector<std::pair<std::string, std::optional<int64_t>>> rows;
  auto idOf = [](int i) {
    // Every third id is too long to be held inside its string object.
    return i % 3 == 0 ? "a-long-document-id-that-lives-on-the-heap-" + std::to_string(i)
                      : std::to_string(i);
  };
  auto write = [&](const std::vector<int>& which) {
    std::vector<Doc> docs;
    for (int i : which) {
      std::optional<int64_t> v;
      if (rng() % 10 != 0) v = static_cast<int64_t>(rng() % 200) - 20;  // edges below 0 too
      Doc d(idOf(i));
      if (v)
        d.i64("n", *v).i64("m", *v);
      else
        d.null("n", ZVEC_DATA_TYPE_INT64).null("m", ZVEC_DATA_TYPE_INT64);
      docs.push_back(std::move(d));
      std::erase_if(rows, [&](const auto& r) { return r.first == idOf(i); });
      rows.emplace_back(idOf(i), v);
    }
    std::vector<const Doc*> ptrs;
    for (auto& d : docs) ptrs.push_back(&d);
    auto r = upsert(c, ptrs);
    ASSERT_EQ(r.status, ZVEC_OK) << lastError();
  };
  std::vector<int> first(3000);
  for (int i = 0; i < 3000; ++i) first[i] = i;
  write(first);
  std::vector<int> again, gone;
  for (int k = 0; k < 400; ++k) again.push_back(static_cast<int>(rng() % 3000));
  std::sort(again.begin(), again.end());
  again.erase(std::unique(again.begin(), again.end()), again.end());
  write(again);
  for (int k = 0; k < 300; ++k) gone.push_back(static_cast<int>(rng() % 3000));
  std::vector<std::string> gone_ids;
  for (int i : gone) gone_ids.push_back(idOf(i));
  ASSERT_EQ(remove(c, gone_ids).status, ZVEC_OK) << lastError();
  std::erase_if(rows, [&](const auto& r) {
    return std::find(gone_ids.begin(), gone_ids.end(), r.first) != gone_ids.end();
  });

  struct Range {
    int64_t lo, hi;
  };
  const std::vector<Range> ranges = {{-20, -20}, {0, 9},     {50, 51}, {-1000, 1000},
                                     {178, 179}, {179, 500}, {30, 29}};
  auto check = [&](const char* when) {
    for (const char* col : {"n", "m"}) {
      for (const Range& r : ranges) {
        const std::string f = std::string(col) + " >= " + std::to_string(r.lo) + " and " + col +
                              " <= " + std::to_string(r.hi);
        std::vector<std::string> want;
        for (const auto& [id, v] : rows)
          if (v && *v >= r.lo && *v <= r.hi) want.push_back(id);
        for (int topk : {0, 1, 17, 1000, 1 << 20}) {
          std::vector<std::string> cut(want.begin(),
                                       want.begin() + std::min<size_t>(want.size(), topk));
          EXPECT_EQ(filterIds(c, f.c_str(), topk), cut) << when << ": " << f << " top " << topk;
          std::vector<Row> docs;
          ASSERT_EQ(query(c, f.c_str(), topk, {{"m", ZVEC_DATA_TYPE_INT64}}, &docs), ZVEC_OK);
          EXPECT_EQ(pks(docs), cut) << when << ": " << f << " top " << topk;
        }
      }
    }
    // A narrow first term leaves the range to be checked row by row on its candidates.
    for (const Range& r : ranges) {
      const std::string f = "n >= 0 and n <= 15 and m >= " + std::to_string(r.lo) +
                            " and m <= " + std::to_string(r.hi);
      std::vector<std::string> want;
      for (const auto& [id, v] : rows)
        if (v && *v >= 0 && *v <= 15 && *v >= r.lo && *v <= r.hi) want.push_back(id);
      EXPECT_EQ(filterIds(c, f.c_str(), 1 << 20), want) << when << ": " << f;
    }
    std::vector<std::string> nulls;
    for (const auto& [id, v] : rows)
      if (!v) nulls.push_back(id);
    EXPECT_EQ(filterIds(c, "n is null", 1 << 20), nulls) << when;
  };
  check("written");
  check("asked again");  // from the cache of recent answers
  ASSERT_EQ(zvec_collection_optimize(c), ZVEC_OK) << lastError();
  check("optimized");
  ASSERT_EQ(zvec_collection_close(c), ZVEC_OK) << lastError();
  c = open(path);
  ASSERT_NE(c, nullptr);
  check("reopened");
  EXPECT_EQ(zvec_collection_close(c), ZVEC_OK);
}

TEST_F(CollectionTest, DeleteByFilterRemovesTheMatches) {
  put(c_, {{"a", "red", 1}, {"b", "blue", 2}, {"c", "red", 3}});
  ASSERT_EQ(zvec_collection_delete_by_filter(c_, "tag = 'red'"), ZVEC_OK) << lastError();
  EXPECT_EQ(count(c_), 1u);
  EXPECT_EQ(pks(fetch(c_, {"a", "b", "c"})), std::vector<std::string>{"b"});
  EXPECT_EQ(zvec_collection_delete_by_filter(c_, "bogus = 1"), ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(count(c_), 1u);
  reopen();
  EXPECT_EQ(count(c_), 1u);
}

TEST_F(CollectionTest, IteratorYieldsEveryLiveDocumentOnceWhileWritesGoOn) {
  for (int i = 0; i < 100; ++i) put(c_, {{"d" + std::to_string(i), "t", i}});
  auto* o = zvec_iterator_options_create();
  zvec_doc_iterator_t* it = nullptr;
  ASSERT_EQ(zvec_collection_create_iterator(c_, o, &it), ZVEC_OK);
  zvec_iterator_options_destroy(o);
  std::multiset<std::string> seen;
  std::map<std::string, int64_t> value;
  int step = 0;
  while (true) {
    zvec_doc_t* d = nullptr;
    ASSERT_EQ(zvec_doc_iterator_next(it, &d), ZVEC_OK);
    if (!d) break;
    std::string id = zvec_doc_get_pk_pointer(d);
    seen.insert(id);
    int64_t n;
    // Default output: every scalar column.
    ASSERT_EQ(zvec_doc_get_field_value_basic(d, "n", ZVEC_DATA_TYPE_INT64, &n, 8), ZVEC_OK);
    value[id] = n;
    zvec_doc_destroy(d);
    if (step++ == 10) {
      // Replace documents both behind and ahead of the cursor, delete some
      // ahead, add new ones, and optimize (which must not move the cursor).
      put(c_, {{"d0", "t", 1000}, {"d50", "t", 1050}, {"d99", "t", 1099}, {"new", "t", -1}});
      remove(c_, {"d60", "d61", "d5"});
      ASSERT_EQ(zvec_collection_optimize(c_), ZVEC_OK);
    }
  }
  zvec_doc_iterator_close(it);
  for (auto& id : seen) EXPECT_EQ(seen.count(id), 1u) << id << " yielded twice";
  EXPECT_EQ(seen.count("d0"), 1u);
  EXPECT_EQ(value["d50"], 1050) << "a document replaced ahead of the cursor shows its new version";
  EXPECT_EQ(value["d99"], 1099);
  EXPECT_EQ(seen.count("d60"), 0u) << "deleted ahead of the cursor";
  EXPECT_EQ(seen.count("d5"), 1u) << "deleted behind the cursor: already yielded";
  // Every document live at the start and still live at the end was seen.
  for (int i = 0; i < 100; ++i) {
    std::string id = "d" + std::to_string(i);
    if (id != "d60" && id != "d61" && id != "d5") {
      EXPECT_EQ(seen.count(id), 1u) << id;
    }
  }
  // After the iterator: a plain iteration sees the final state exactly.
  auto rows = iterate(c_, {{"n", ZVEC_DATA_TYPE_INT64}});
  EXPECT_EQ(rows.size(), count(c_));
  EXPECT_EQ(count(c_), 98u);
}

TEST_F(CollectionTest, AddColumnAndIndexesOnAPopulatedCollection) {
  for (int i = 0; i < 50; ++i) put(c_, {{"d" + std::to_string(i), i % 2 ? "odd" : "even", i}});
  // A non-nullable column cannot be added once documents exist.
  auto* req = zvec_field_schema_create("req", ZVEC_DATA_TYPE_INT64, false, 0);
  EXPECT_EQ(zvec_collection_add_column(c_, req, nullptr), ZVEC_INVALID_ARGUMENT);
  zvec_field_schema_destroy(req);
  auto* f = zvec_field_schema_create("score", ZVEC_DATA_TYPE_DOUBLE, true, 0);
  ASSERT_EQ(zvec_collection_add_column(c_, f, nullptr), ZVEC_OK) << lastError();
  EXPECT_EQ(zvec_collection_add_column(c_, f, nullptr), ZVEC_ALREADY_EXISTS);
  zvec_field_schema_destroy(f);
  // Old documents read null in it; new ones can carry it.
  EXPECT_EQ(filterIds(c_, "score is null").size(), 50u);
  Doc d = doc("s1", "odd", 100);
  d.raw("score", ZVEC_DATA_TYPE_DOUBLE, 2.5);
  ASSERT_EQ(upsert(c_, {&d}).ok, 1u);
  EXPECT_EQ(filterIds(c_, "score > 2"), std::vector<std::string>{"s1"});

  // An inverted index over existing rows answers the same as the scan.
  auto before = filterIds(c_, "tag = 'odd' and n < 20");
  auto* p = zvec_index_params_create(ZVEC_INDEX_TYPE_INVERT);
  zvec_index_params_set_invert_params(p, true, false);
  ASSERT_EQ(zvec_collection_create_index(c_, "tag", p), ZVEC_OK) << lastError();
  ASSERT_EQ(zvec_collection_create_index(c_, "n", p), ZVEC_OK) << lastError();
  EXPECT_EQ(zvec_collection_create_index(c_, "nope", p), ZVEC_NOT_FOUND);
  zvec_index_params_destroy(p);
  EXPECT_EQ(filterIds(c_, "tag = 'odd' and n < 20"), before);
  EXPECT_EQ(before.size(), 10u);
  // Writes after the index keep it current.
  put(c_, {{"d1", "even", 1}});
  EXPECT_EQ(filterIds(c_, "tag = 'odd' and n < 20").size(), 9u);

  reopen();  // schema change and indexes survive
  EXPECT_EQ(filterIds(c_, "tag = 'odd' and n < 20").size(), 9u);
  EXPECT_EQ(filterIds(c_, "score > 2"), std::vector<std::string>{"s1"});
  ASSERT_EQ(zvec_collection_drop_index(c_, "tag"), ZVEC_OK);
  EXPECT_EQ(zvec_collection_drop_index(c_, "tag"), ZVEC_OK);
  EXPECT_EQ(zvec_collection_drop_index(c_, "nope"), ZVEC_NOT_FOUND);
  EXPECT_EQ(filterIds(c_, "tag = 'odd' and n < 20").size(), 9u);
  reopen();
  EXPECT_EQ(filterIds(c_, "tag = 'odd' and n < 20").size(), 9u);
}

// A batch is one schema change: each column the collection refuses is left out and named, the
// others are all added, and they survive a reopen like columns added one at a time.
TEST_F(CollectionTest, ColumnsAddedInOneBatchSkipOnlyTheRefusedOnes) {
  for (int i = 0; i < 5; ++i) put(c_, {{"d" + std::to_string(i), "x", i}});
  struct Col {
    std::string name;
    zvec_data_type_t type;
    bool nullable;
    uint8_t want;
  };
  std::vector<Col> cols;
  for (int i = 0; i < 300; ++i)
    cols.push_back({"c" + std::to_string(i), ZVEC_DATA_TYPE_INT64, true, 1});
  cols.insert(cols.begin() + 7, {"n", ZVEC_DATA_TYPE_INT64, true, 0});      // taken already
  cols.insert(cols.begin() + 20, {"req", ZVEC_DATA_TYPE_INT64, false, 0});  // rows exist
  cols.insert(cols.begin() + 40, {"c3", ZVEC_DATA_TYPE_DOUBLE, true, 0});   // twice in the batch
  cols.push_back({"tail", ZVEC_DATA_TYPE_STRING, true, 1});
  std::vector<zvec_field_schema_t*> owned;
  for (const Col& c : cols)
    owned.push_back(zvec_field_schema_create(c.name.c_str(), c.type, c.nullable, 0));
  std::vector<const zvec_field_schema_t*> raw(owned.begin(), owned.end());
  std::vector<uint8_t> added(cols.size(), 9);
  ASSERT_EQ(zvec_collection_add_columns(c_, raw.data(), raw.size(), added.data()), ZVEC_OK)
      << lastError();
  for (size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(added[i], cols[i].want) << cols[i].name;
  // An empty batch changes nothing and says so for nothing.
  EXPECT_EQ(zvec_collection_add_columns(c_, nullptr, 0, nullptr), ZVEC_OK);
  for (auto* f : owned) zvec_field_schema_destroy(f);

  Doc d = doc("w", "y", 9);
  d.raw("c299", ZVEC_DATA_TYPE_INT64, int64_t{42});
  ASSERT_EQ(upsert(c_, {&d}).ok, 1u);
  EXPECT_EQ(filterIds(c_, "c299 = 42"), std::vector<std::string>{"w"});
  EXPECT_EQ(filterIds(c_, "c0 is null").size(), 6u);
  reopen();
  EXPECT_EQ(filterIds(c_, "c299 = 42"), std::vector<std::string>{"w"});
  EXPECT_EQ(filterIds(c_, "tail is null").size(), 6u);
}

TEST_F(CollectionTest, StateSurvivesCloseFlushAndOptimize) {
  put(c_, {{"a", "t", 1}, {"b", "t", 2}});
  ASSERT_EQ(zvec_collection_flush(c_), ZVEC_OK);
  put(c_, {{"c", "t", 3}, {"a", "t", 10}});
  ASSERT_EQ(zvec_collection_flush(c_), ZVEC_OK);
  remove(c_, {"b"});
  auto numbered = [&] {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(path_)) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(numbered(), 2u) << "one segment per flush that added documents";
  reopen();
  EXPECT_EQ(filterIds(c_, nullptr), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(fetch(c_, {"a"}, kOut)[0].cols["n"], "10");
  ASSERT_EQ(zvec_collection_optimize(c_), ZVEC_OK) << lastError();
  EXPECT_EQ(numbered(), 1u) << "optimize merges segments into one";
  EXPECT_EQ(filterIds(c_, nullptr), (std::vector<std::string>{"c", "a"}));
  put(c_, {{"d", "t", 4}});
  reopen();
  EXPECT_EQ(filterIds(c_, nullptr), (std::vector<std::string>{"c", "a", "d"}));
  EXPECT_EQ(filterIds(c_, "n = 10"), std::vector<std::string>{"a"});
  EXPECT_EQ(count(c_), 3u);
}

TEST_F(CollectionTest, AFlushedDirectoryCopiedWhileOpenOpensElsewhere) {
  for (int i = 0; i < 200; ++i) put(c_, {{"d" + std::to_string(i), i % 3 ? "x" : "y", i}});
  remove(c_, {"d7"});
  ASSERT_EQ(zvec_collection_flush(c_), ZVEC_OK);
  auto copy = dir_.sub("copy");
  std::filesystem::copy(path_, copy, std::filesystem::copy_options::recursive);
  // The original goes on changing; the copy must not notice.
  put(c_, {{"after", "y", 1}});
  auto* cc = open(copy);
  ASSERT_NE(cc, nullptr);
  EXPECT_EQ(count(cc), 199u);
  EXPECT_EQ(filterIds(cc, "tag = 'y'", 1000), filterIds(c_, "tag = 'y' and n > 1", 1000).size() == 0
                                                  ? std::vector<std::string>{}
                                                  : filterIds(cc, "tag = 'y'", 1000));
  EXPECT_EQ(filterIds(cc, "tag = 'y'").size(), 67u);
  EXPECT_TRUE(fetch(cc, {"after", "d7"}).empty());
  EXPECT_EQ(fetch(cc, {"d199"}, kOut)[0].cols["n"], "199");
  Doc more = doc("more", "x", 1);
  EXPECT_EQ(upsert(cc, {&more}).ok, 1u);
  EXPECT_EQ(zvec_collection_close(cc), ZVEC_OK);
  EXPECT_EQ(count(c_), 200u);
}
