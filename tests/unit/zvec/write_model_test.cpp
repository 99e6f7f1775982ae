// Differential test of a collection against a plain model: random upserts, deletes by id and
// by filter, flushes, optimizes and reopens, each followed by every kind of read (fetch,
// iteration, statistics, filter-only queries and their keys and counts, full text, dense
// vectors, multi-queries), all repeated so that whatever the store keeps between two equal
// queries is exercised. The filters that delete are the ones the reads use, so an answer kept
// from before a delete would show up as a row that is no longer there.
//
// Seeds: a fixed list, or only KVL_SEED when it is set; the failing seed is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capi_test_helpers.h"

using namespace zvec_test;

namespace {

// Vectors hold four floats, so every vector is written and queried as v.size() * 4 bytes.
constexpr uint32_t kDim = 4;
// Ids are drawn from k0 to k29, so upserts and deletes keep hitting the same documents, and check
// fetches exactly this pool of ids.
constexpr int kIds = 30;
constexpr int kSteps = 150;
// Used as the top-k, as the count limit and as the sub-query candidate count, so no read below is
// cut short except the three-row page.
constexpr int kAll = 1000;  // a top-k above anything the model can hold
// About one upsert in ten leaves the tag unset instead of picking one of these, which is what "tag
// is null" and "tag != 'red'" tell apart.
const char* const kTags[] = {"red", "blue", "green"};
// Bodies are one to three of these words joined by single spaces; hasWord splits on whitespace to
// decide which documents a full-text match must return.
const char* const kWords[] = {"alpha", "bravo", "charlie", "delta"};

// The model's copy of one document; tag and vec are optional because an upsert may leave them out,
// and rendered turns tag, n and body into the columns a read must return.
struct MDoc {
  std::optional<std::string> tag;
  int64_t n = 0;
  std::string body;
  std::optional<std::vector<float>> vec;
  uint64_t ord = 0;  // insertion order: a replaced document moves to the end
};

// Pairs a filter expression sent to the collection with a predicate that must pick the same
// documents from the model.
struct Filter {
  const char* text;
  std::function<bool(const MDoc&)> holds;
};

// A missing tag fails every equality test here, so the store is expected to leave null tags out of
// "tag = ..." filters.
bool tagIs(const MDoc& d, const char* t) {
  return d.tag && *d.tag == t;
}

// Built once as a function-local static and shared by deletes, filter-only reads and ranked reads;
// "tag != 'red'" also drops null tags, and "n >= 0" holds for every document because n is drawn
// from 0 to 9, so deleting by it empties the model.
const std::vector<Filter>& filters() {
  static const std::vector<Filter> f = {
      {"tag = 'red'", [](const MDoc& d) { return tagIs(d, "red"); }},
      {"tag = 'blue'", [](const MDoc& d) { return tagIs(d, "blue"); }},
      {"n >= 5", [](const MDoc& d) { return d.n >= 5; }},
      {"n < 3", [](const MDoc& d) { return d.n < 3; }},
      {"tag = 'red' and n >= 5", [](const MDoc& d) { return tagIs(d, "red") && d.n >= 5; }},
      {"tag in ('green', 'blue') or n = 7",
       [](const MDoc& d) { return tagIs(d, "green") || tagIs(d, "blue") || d.n == 7; }},
      {"tag != 'red'", [](const MDoc& d) { return d.tag && *d.tag != "red"; }},
      {"tag is null", [](const MDoc& d) { return !d.tag; }},
      {"n >= 0", [](const MDoc&) { return true; }},
  };
  return f;
}

// Compares whole whitespace-separated tokens exactly; the words are already lowercase, so the
// lowercase filter of the full-text index changes nothing for these bodies.
bool hasWord(const MDoc& d, const std::string& w) {
  std::istringstream in(d.body);
  std::string t;
  while (in >> t)
    if (t == w) return true;
  return false;
}

// Columns read back by fetch, iteration and filter queries; v is not among them, so only tag, n
// and body values are compared.
const std::vector<Out> kOut = {
    {"tag", ZVEC_DATA_TYPE_STRING}, {"n", ZVEC_DATA_TYPE_INT64}, {"body", ZVEC_DATA_TYPE_STRING}};

// The schema indexes tag and n with inverted indexes for filters, body with a full-text index
// using the standard analyser plus lowercase, and v with an HNSW index under L2 distance.
zvec_collection_t* makeCollection(const std::string& path) {
  auto* s = makeSchema({{"tag", ZVEC_DATA_TYPE_STRING, true, 0, ZVEC_INDEX_TYPE_INVERT},
                        {"n", ZVEC_DATA_TYPE_INT64, true, 0, ZVEC_INDEX_TYPE_INVERT}});
  auto* body = zvec_field_schema_create("body", ZVEC_DATA_TYPE_STRING, true, 0);
  auto* fp = zvec_index_params_create(ZVEC_INDEX_TYPE_FTS);
  auto* lower = zvec_string_array_create(1);
  zvec_string_array_add(lower, 0, "lowercase");
  EXPECT_EQ(zvec_index_params_set_fts_params(fp, "standard", lower, nullptr), ZVEC_OK);
  zvec_string_array_destroy(lower);
  EXPECT_EQ(zvec_field_schema_set_index_params(body, fp), ZVEC_OK) << lastError();
  zvec_index_params_destroy(fp);
  EXPECT_EQ(zvec_collection_schema_add_field(s, body), ZVEC_OK) << lastError();
  zvec_field_schema_destroy(body);
  auto* v = zvec_field_schema_create("v", ZVEC_DATA_TYPE_VECTOR_FP32, true, kDim);
  auto* vp = zvec_index_params_create(ZVEC_INDEX_TYPE_HNSW);
  EXPECT_EQ(zvec_index_params_set_metric_type(vp, ZVEC_METRIC_TYPE_L2), ZVEC_OK);
  EXPECT_EQ(zvec_index_params_set_hnsw_params(vp, 16, 100), ZVEC_OK);
  EXPECT_EQ(zvec_field_schema_set_index_params(v, vp), ZVEC_OK) << lastError();
  zvec_index_params_destroy(vp);
  EXPECT_EQ(zvec_collection_schema_add_field(s, v), ZVEC_OK) << lastError();
  zvec_field_schema_destroy(v);
  zvec_collection_t* c = nullptr;
  EXPECT_EQ(zvec_collection_create_and_open(path.c_str(), s, nullptr, &c), ZVEC_OK) << lastError();
  zvec_collection_schema_destroy(s);
  return c;
}

// A query object for the calls below; destroyed by the holder.
struct Query {
  // The handle is created in the member initializer, before the constructor sets the top-k and the
  // filter; a null filter leaves the query unfiltered.
  zvec_vector_query_t* q = zvec_vector_query_create();
  Query(const char* filter, int topk) {
    zvec_vector_query_set_topk(q, topk);
    if (filter) zvec_vector_query_set_filter(q, filter);
  }
  ~Query() { zvec_vector_query_destroy(q); }
  // Copying is deleted because the destructor frees q, and a copy would free it a second time.
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  // Both builders return *this so calls chain on a temporary Query, which frees q at the end of
  // the full expression that uses it.
  Query& match(const std::string& text) {
    auto* f = zvec_fts_create();
    zvec_fts_set_match_string(f, text.c_str());
    zvec_vector_query_set_fts(q, f);
    zvec_fts_destroy(f);
    return *this;
  }
  // check runs each dense query with linear both true and false and expects the same set from
  // both: every filtered document that has a vector.
  Query& dense(const std::vector<float>& v, bool linear) {
    zvec_vector_query_set_field_name(q, "v");
    zvec_vector_query_set_query_vector(q, v.data(), v.size() * 4);
    zvec_vector_query_set_hnsw_params(q, zvec_query_params_hnsw_create(0, linear, 0, 0));
    return *this;
  }
};

std::vector<std::string> run(zvec_collection_t* c, const Query& q) {
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  EXPECT_EQ(zvec_collection_query(c, q.q, &docs, &n), ZVEC_OK) << lastError();
  return pks(toRows(docs, n, {}));
}

// The keys come back as one byte buffer plus an array of end offsets; for "k1" and "k12" the bytes
// are "k1k12" and ends is {2, 5}, so the loop cuts [0, 2) and then [2, 5). Both buffers are
// released with zvec_free.
std::vector<std::string> keys(zvec_collection_t* c, const Query& q) {
  char* bytes = nullptr;
  size_t* ends = nullptr;
  size_t n = 0;
  EXPECT_EQ(zvec_collection_query_keys(c, q.q, &bytes, &ends, &n), ZVEC_OK) << lastError();
  std::vector<std::string> out;
  for (size_t i = 0, at = 0; i < n; at = ends[i++]) out.emplace_back(bytes + at, ends[i] - at);
  zvec_free(bytes);
  zvec_free(ends);
  return out;
}

uint64_t counted(zvec_collection_t* c, const Query& q) {
  uint64_t n = 0;
  EXPECT_EQ(zvec_collection_count(c, q.q, kAll, &n), ZVEC_OK) << lastError();
  return n;
}

// Joins a full-text sub-query on word and a dense sub-query on v under one optional filter; check
// expects the union of the two subsets, so a document matching either part must appear.
std::vector<std::string> multi(zvec_collection_t* c, const char* filter, const std::string& word,
                               const std::vector<float>& v) {
  auto* mq = zvec_multi_query_create();
  zvec_multi_query_set_topk(mq, kAll);
  if (filter) zvec_multi_query_set_filter(mq, filter);
  auto* text = zvec_sub_query_create();
  auto* f = zvec_fts_create();
  zvec_fts_set_match_string(f, word.c_str());
  zvec_sub_query_set_fts(text, f);
  zvec_fts_destroy(f);
  zvec_sub_query_set_num_candidates(text, kAll);
  zvec_multi_query_add_sub_query(mq, text);
  zvec_sub_query_destroy(text);
  auto* dense = zvec_sub_query_create();
  zvec_sub_query_set_field_name(dense, "v");
  zvec_sub_query_set_query_vector(dense, v.data(), v.size() * 4);
  zvec_sub_query_set_num_candidates(dense, kAll);
  zvec_multi_query_add_sub_query(mq, dense);
  zvec_sub_query_destroy(dense);
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  EXPECT_EQ(zvec_collection_multi_query(c, mq, &docs, &n), ZVEC_OK) << lastError();
  zvec_multi_query_destroy(mq);
  return pks(toRows(docs, n, {}));
}

// Ranked results are compared as sets because their order rests on scores the model does not
// compute.
std::set<std::string> asSet(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// Owns the collection handle and the model; each step applies one random operation to both, then
// check compares every read against the model.
class Runner {
 public:
  Runner(uint32_t seed, const std::string& path) : rng_(seed), path_(path) {
    c_ = makeCollection(path_);
  }
  // c_ can be null after a failed reopen, so only a live handle is closed.
  ~Runner() {
    if (c_) {
      EXPECT_EQ(zvec_collection_close(c_), ZVEC_OK) << lastError();
    }
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // pct splits 0..99 into 45% upsert, 18% delete by id, 22% delete by filter, 7% flush, 4%
  // optimize and 4% close-and-reopen; a pick of 63, for example, deletes by filter.
  void step(int i) {
    const int pick = pct();
    std::string what;
    if (pick < 45) {
      what = upsertSome();
    } else if (pick < 63) {
      what = deleteIds();
    } else if (pick < 85) {
      what = deleteByFilter();
    } else if (pick < 92) {
      // An ASSERT failure returns from step before check runs, and the test loop then stops on
      // HasFailure.
      ASSERT_EQ(zvec_collection_flush(c_), ZVEC_OK) << lastError();
      what = "flush";
    } else if (pick < 96) {
      ASSERT_EQ(zvec_collection_optimize(c_), ZVEC_OK) << lastError();
      what = "optimize";
    } else {
      // Closing and opening the same path makes every later read rely on what the store kept on
      // disk.
      ASSERT_EQ(zvec_collection_close(c_), ZVEC_OK) << lastError();
      c_ = open(path_);
      ASSERT_NE(c_, nullptr);
      what = "reopen";
    }
    // Set after the operation, so every failure in check is labelled with the step number and what
    // that step did.
    SCOPED_TRACE("step " + std::to_string(i) + ": " + what);
    // Twice: the second round reads whatever the first one left behind.
    for (int round = 0; round < 2; ++round) check();
  }

 private:
  // Every random choice draws from the one rng_, so a seed replays the same operations, filters
  // and query vectors.
  int pct() { return std::uniform_int_distribution<int>(0, 99)(rng_); }
  template <typename T, size_t N>
  const T& any(const T (&a)[N]) {
    // The upper bound is N - 1 because uniform_int_distribution includes both ends.
    return a[std::uniform_int_distribution<size_t>(0, N - 1)(rng_)];
  }
  std::string anyId() {
    return "k" + std::to_string(std::uniform_int_distribution(0, kIds - 1)(rng_));
  }
  std::vector<float> anyVec() {
    std::normal_distribution<float> g;
    std::vector<float> v(kDim);
    for (auto& x : v) x = g(rng_);
    return v;
  }
  const Filter& anyFilter() {
    const auto& f = filters();
    return f[std::uniform_int_distribution<size_t>(0, f.size() - 1)(rng_)];
  }

  // Makes one to four documents whose ids may repeat; n is drawn from 0 to 9, about 90% get a tag
  // and about 80% a vector.
  std::string upsertSome() {
    const int n = std::uniform_int_distribution(1, 4)(rng_);
    std::vector<std::pair<std::string, MDoc>> batch;
    std::vector<Doc> docs;
    for (int k = 0; k < n; ++k) {
      MDoc m;
      if (pct() >= 10) m.tag = any(kTags);
      m.n = std::uniform_int_distribution(0, 9)(rng_);
      const int words = std::uniform_int_distribution(1, 3)(rng_);
      for (int w = 0; w < words; ++w) m.body += std::string(w ? " " : "") + any(kWords);
      if (pct() >= 20) m.vec = anyVec();
      Doc d(anyId());
      if (m.tag) d.str("tag", *m.tag);
      d.i64("n", m.n).str("body", m.body);
      if (m.vec) d.bytes("v", ZVEC_DATA_TYPE_VECTOR_FP32, m.vec->data(), m.vec->size() * 4);
      batch.emplace_back(zvec_doc_get_pk_pointer(d.d), std::move(m));
      docs.push_back(std::move(d));
    }
    std::vector<const Doc*> ptrs;
    for (auto& d : docs) ptrs.push_back(&d);
    // The whole batch goes in one upsert call, and no document may fail even when an id repeats.
    auto r = upsert(c_, ptrs);
    EXPECT_EQ(r.status, ZVEC_OK) << lastError();
    EXPECT_EQ(r.failed, 0u);
    // The last document of each id wins and takes its place in insertion order.
    std::map<std::string, size_t> last;
    // Example: a batch k3, k7, k3 gives last {k3: 2, k7: 1}; the loop skips index 0, so k7 gets
    // the next ord and k3 the one after it, holding the second k3's values.
    for (size_t k = 0; k < batch.size(); ++k) last[batch[k].first] = k;
    std::string what = "upsert";
    for (size_t k = 0; k < batch.size(); ++k) {
      what += " " + batch[k].first;
      if (last[batch[k].first] != k) continue;
      batch[k].second.ord = next_ord_++;
      model_[batch[k].first] = batch[k].second;
    }
    return what;
  }

  // Ids may repeat in one call, and erase returns 0 for a repeat, so gone counts distinct ids that
  // were live; deleting k4 twice while k4 exists expects r.ok of 1.
  std::string deleteIds() {
    std::vector<std::string> ids;
    const int n = std::uniform_int_distribution(1, 3)(rng_);
    for (int k = 0; k < n; ++k) ids.push_back(anyId());
    size_t gone = 0;
    std::string what = "delete";
    for (auto& id : ids) {
      what += " " + id;
      gone += model_.erase(id);
    }
    auto r = remove(c_, ids);
    EXPECT_EQ(r.status, ZVEC_OK) << lastError();
    EXPECT_EQ(r.ok, gone) << what;
    return what;
  }

  // The model is pruned with the predicate paired with the very filter text sent to the store, so
  // any mismatch shows up in the next check.
  std::string deleteByFilter() {
    const Filter& f = anyFilter();
    EXPECT_EQ(zvec_collection_delete_by_filter(c_, f.text), ZVEC_OK) << lastError();
    std::erase_if(model_, [&](const auto& e) { return f.holds(e.second); });
    return std::string("delete where ") + f.text;
  }

  // The model's ids that pass `keep`, in insertion order.
  std::vector<std::string> expected(const std::function<bool(const MDoc&)>& keep) const {
    std::vector<std::pair<uint64_t, std::string>> v;
    for (const auto& [id, d] : model_)
      if (keep(d)) v.emplace_back(d.ord, id);
    // ord is unique, so sorting the pairs yields insertion order, the order filter-only queries
    // must return.
    std::sort(v.begin(), v.end());
    std::vector<std::string> ids;
    for (auto& [ord, id] : v) ids.push_back(id);
    return ids;
  }

  // A missing tag is expected to be read back as "<null>", and n as its decimal text.
  std::map<std::string, std::string> rendered(const MDoc& d) const {
    return {{"tag", d.tag.value_or("<null>")}, {"n", std::to_string(d.n)}, {"body", d.body}};
  }

  void check() {
    EXPECT_EQ(count(c_), model_.size());
    // Fetch: every id of the pool, existing ones only, in request order, with their values.
    std::vector<std::string> pool;
    for (int k = 0; k < kIds; ++k) pool.push_back("k" + std::to_string(k));
    std::vector<std::string> want_ids;
    for (auto& id : pool)
      if (model_.count(id)) want_ids.push_back(id);
    // All 30 ids are requested, including deleted and never-written ones; those must be absent and
    // the rest must come back in request order.
    auto rows = fetch(c_, pool, kOut);
    EXPECT_EQ(pks(rows), want_ids);
    for (auto& r : rows) {
      if (auto it = model_.find(r.pk); it != model_.end()) {
        EXPECT_EQ(r.cols, rendered(it->second)) << r.pk;
      }
    }
    // Iteration: every live document once.
    std::map<std::string, std::map<std::string, std::string>> seen, want_seen;
    // emplace reports false for a key already seen, so a document iterated twice fails here.
    for (auto& r : iterate(c_, kOut)) EXPECT_TRUE(seen.emplace(r.pk, r.cols).second) << r.pk;
    for (const auto& [id, d] : model_) want_seen.emplace(id, rendered(d));
    EXPECT_EQ(seen, want_seen);
    // Filter-only queries: documents, keys, counts and a short page.
    for (const auto& f : filters()) {
      SCOPED_TRACE(f.text);
      const auto want = expected(f.holds);
      std::vector<Row> got;
      EXPECT_EQ(query(c_, f.text, kAll, kOut, &got), ZVEC_OK) << lastError();
      EXPECT_EQ(pks(got), want);
      for (auto& r : got) {
        if (auto it = model_.find(r.pk); it != model_.end()) {
          EXPECT_EQ(r.cols, rendered(it->second)) << r.pk;
        }
      }
      EXPECT_EQ(keys(c_, Query(f.text, kAll)), want);
      EXPECT_EQ(counted(c_, Query(f.text, kAll)), want.size());
      // Example: five expected ids give a page of the first three, one gives that id alone, none
      // gives an empty page.
      const std::vector<std::string> page(want.begin(),
                                          want.begin() + std::min<size_t>(3, want.size()));
      EXPECT_EQ(run(c_, Query(f.text, 3)), page);
    }
    // Ranked queries, each under one filter of the pool and under none; compared as sets
    // (ranking itself is covered elsewhere).
    for (const char* word : kWords) {
      const Filter& f = anyFilter();
      // The filter is drawn before the roll that may discard it, so about a quarter of ranked
      // queries run unfiltered.
      const char* filter = pct() < 25 ? nullptr : f.text;
      SCOPED_TRACE(std::string(word) + " where " + (filter ? filter : "-"));
      auto pass = [&](const MDoc& d) { return !filter || f.holds(d); };
      const auto text = asSet(expected([&](const MDoc& d) { return pass(d) && hasWord(d, word); }));
      EXPECT_EQ(asSet(run(c_, Query(filter, kAll).match(word))), text);
      EXPECT_EQ(counted(c_, Query(filter, kAll).match(word)), text.size());
      // With a top-k of kAll, a dense query must return every filtered document that has a vector
      // and none without.
      const auto vectors = asSet(expected([&](const MDoc& d) { return pass(d) && d.vec; }));
      const auto v = anyVec();
      EXPECT_EQ(asSet(run(c_, Query(filter, kAll).dense(v, true))), vectors);
      EXPECT_EQ(asSet(run(c_, Query(filter, kAll).dense(v, false))), vectors);
      auto both = text;
      both.insert(vectors.begin(), vectors.end());
      EXPECT_EQ(asSet(multi(c_, filter, word, v)), both);
    }
  }

  std::mt19937 rng_;
  std::string path_;
  zvec_collection_t* c_ = nullptr;
  // Keyed by id; insertion order lives in each MDoc's ord, since std::map keeps its entries sorted
  // by id.
  std::map<std::string, MDoc> model_;
  // Only grows, so ords stay unique across replacements and deletes.
  uint64_t next_ord_ = 0;
};

// KVL_SEED is read as base 10, and text that does not parse as a number gives seed 0.
std::vector<uint32_t> seeds() {
  if (const char* s = std::getenv("KVL_SEED"))
    return {static_cast<uint32_t>(std::strtoul(s, nullptr, 10))};
  return {20261214, 4242};
}

}  // namespace

// Each seed gets a fresh temporary directory and Runner, and the first failure ends the whole
// test.
TEST(WriteModel, EveryReadMatchesTheModelThroughWritesDeletesAndReopens) {
  for (uint32_t seed : seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with KVL_SEED=" + std::to_string(seed) +
                 ")");
    std::cout << "write model: seed " << seed << "\n";
    TempDir dir;
    Runner r(seed, dir.sub("c"));
    for (int i = 0; i < kSteps; ++i) {
      r.step(i);
      if (::testing::Test::HasFailure()) return;  // the first divergence is the one to read
    }
  }
}
