// Ranked queries through the C interface: full text, dense and sparse
// vectors, multi-queries, and their indexes across flush, reopen, crash,
// optimize and concurrent writers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "capi_test_helpers.h"

using namespace zvec_test;

namespace {

// Every dense column has kDim dimensions and the fixture loads kRows rows, d0 to d299; the
// brute-force references scan the same range.
constexpr uint32_t kDim = 8;
constexpr int kRows = 300;
// Word w of the eight can appear in the text of a row; textOf decides which ones.
const char* const kWords[] = {"apple", "banana", "cherry", "delta", "echo", "fox", "golf", "hotel"};

// One result as the tests compare it: the primary key copied out of the returned doc and its
// score.
struct Hit {
  std::string pk;
  float score;
};

// Seeding with 1000 + i makes each row's vector reproducible, so the tests can rebuild exact
// answers without reading the collection back. makeDoc shifts i by version * 7919 to give replaced
// rows other vectors.
std::vector<float> vectorOf(int i) {
  std::mt19937 rng(1000 + i);
  std::normal_distribution<float> g;
  std::vector<float> v(kDim);
  for (auto& x : v) x = g(rng);
  return v;
}

// Word w is added when bit w of i is set or when i is divisible by w + 2. For i = 6 that gives
// apple (6 % 2), banana and cherry (bits 1 and 2) and echo (6 % 6), so "apple banana cherry echo".
// Row 0 has all eight words, and a word never appears twice.
std::string textOf(int i) {
  std::string s;
  for (int w = 0; w < 8; ++w)
    if ((i >> w) & 1 || (i % (w + 2)) == 0) s += std::string(s.empty() ? "" : " ") + kWords[w];
  return s;
}

// The first id falls in 0..6 and the second in 10..14, so the two ids of a row never collide.
std::vector<uint32_t> sparseIdsOf(int i) {
  return {uint32_t(i % 7), uint32_t(10 + i % 5)};
}
// The first weight is 1, 2 or 3. The second is 0, 0.5, 1 or 1.5, and it is zero when i % 4 == 0.
std::vector<float> sparseWeightsOf(int i) {
  return {1.0f + i % 3, 0.5f * (i % 4)};
}

// Builds the sparse value layout: a uint32 count taken from ids, then the ids as uint32, then the
// weights as floats, all in host byte order. The weights are assumed to match the ids in length.
// Example: ids {1, 2} with weights {0.5, 1} give 4 + 8 + 8 = 20 bytes.
std::string sparseBytes(const std::vector<uint32_t>& ids, const std::vector<float>& w) {
  std::string b;
  uint32_t n = ids.size();
  b.append(reinterpret_cast<const char*>(&n), 4);
  b.append(reinterpret_cast<const char*>(ids.data()), ids.size() * 4);
  b.append(reinterpret_cast<const char*>(w.data()), w.size() * 4);
  return b;
}

// Makes a nullable FP32 vector field of kDim dimensions with the given index kind and metric. Only
// HNSW and IVF get extra parameters; flat uses only the metric.
zvec_field_schema_t* vecField(const char* name, zvec_index_type_t kind, zvec_metric_type_t metric) {
  auto* f = zvec_field_schema_create(name, ZVEC_DATA_TYPE_VECTOR_FP32, true, kDim);
  auto* p = zvec_index_params_create(kind);
  EXPECT_EQ(zvec_index_params_set_metric_type(p, metric), ZVEC_OK);
  if (kind == ZVEC_INDEX_TYPE_HNSW) {
    EXPECT_EQ(zvec_index_params_set_hnsw_params(p, 16, 100), ZVEC_OK);
  }
  if (kind == ZVEC_INDEX_TYPE_IVF) {
    EXPECT_EQ(zvec_index_params_set_ivf_params(p, 8, 10, 0), ZVEC_OK);
  }
  // The params object is destroyed right after being attached, and failures are reported through
  // EXPECT so the caller still gets the field.
  EXPECT_EQ(zvec_field_schema_set_index_params(f, p), ZVEC_OK) << lastError();
  zvec_index_params_destroy(p);
  return f;
}

// Columns: n (int64, inverted), body (full text, lowercase + stemmer),
// l2/ip/cos (HNSW), ivf (IVF, l2), flat (flat, cosine), sp (sparse).
zvec_collection_t* makeCollection(const std::string& path) {
  // Starts from an inverted-indexed int64 column n, which every filter in the tests uses.
  auto* s = makeSchema({{"n", ZVEC_DATA_TYPE_INT64, true, 0, ZVEC_INDEX_TYPE_INVERT}});
  auto* body = zvec_field_schema_create("body", ZVEC_DATA_TYPE_STRING, true, 0);
  auto* fp = zvec_index_params_create(ZVEC_INDEX_TYPE_FTS);
  // The filters are passed in this order, lowercase first and then stemmer.
  auto* filters = zvec_string_array_create(2);
  zvec_string_array_add(filters, 0, "lowercase");
  zvec_string_array_add(filters, 1, "stemmer");
  EXPECT_EQ(zvec_index_params_set_fts_params(fp, "standard", filters, nullptr), ZVEC_OK);
  zvec_string_array_destroy(filters);
  EXPECT_EQ(zvec_field_schema_set_index_params(body, fp), ZVEC_OK) << lastError();
  zvec_index_params_destroy(fp);
  std::vector<zvec_field_schema_t*> fields = {
      body,
      vecField("l2", ZVEC_INDEX_TYPE_HNSW, ZVEC_METRIC_TYPE_L2),
      vecField("ip", ZVEC_INDEX_TYPE_HNSW, ZVEC_METRIC_TYPE_IP),
      vecField("cos", ZVEC_INDEX_TYPE_HNSW, ZVEC_METRIC_TYPE_COSINE),
      vecField("ivf", ZVEC_INDEX_TYPE_IVF, ZVEC_METRIC_TYPE_L2),
      vecField("flat", ZVEC_INDEX_TYPE_FLAT, ZVEC_METRIC_TYPE_COSINE),
      zvec_field_schema_create("sp", ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32, true, 0)};
  // Each field schema is destroyed once it has been added to the collection schema.
  for (auto* f : fields) {
    EXPECT_EQ(zvec_collection_schema_add_field(s, f), ZVEC_OK) << lastError();
    zvec_field_schema_destroy(f);
  }
  // c stays null if creation fails; callers assert on that.
  zvec_collection_t* c = nullptr;
  EXPECT_EQ(zvec_collection_create_and_open(path.c_str(), s, nullptr, &c), ZVEC_OK) << lastError();
  zvec_collection_schema_destroy(s);
  return c;
}

// The pk is "d" + i. The five dense columns all get the same vector. The text shifts by version,
// but the sparse value does not. Example: makeDoc(0, 1) stores vectorOf(7919) and textOf(1).
Doc makeDoc(int i, int version = 0) {
  Doc d("d" + std::to_string(i));
  auto v = vectorOf(i + version * 7919);
  d.i64("n", i).str("body", textOf(i + version));
  for (const char* col : {"l2", "ip", "cos", "ivf", "flat"})
    d.bytes(col, ZVEC_DATA_TYPE_VECTOR_FP32, v.data(), v.size() * 4);
  auto sp = sparseBytes(sparseIdsOf(i), sparseWeightsOf(i));
  d.bytes("sp", ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32, sp.data(), sp.size());
  return d;
}

// Upserts rows [from, to) in one batch and requires every one to succeed. An ASSERT here only
// returns from load, so callers continue after a failure.
void load(zvec_collection_t* c, int from, int to, int version = 0) {
  std::vector<Doc> docs;
  for (int i = from; i < to; ++i) docs.push_back(makeDoc(i, version));
  std::vector<const Doc*> ptrs;
  for (auto& d : docs) ptrs.push_back(&d);
  auto r = upsert(c, ptrs);
  ASSERT_EQ(r.status, ZVEC_OK) << lastError();
  ASSERT_EQ(r.failed, 0u);
}

// The pk is copied into a std::string before zvec_docs_free releases the array and its docs.
std::vector<Hit> hits(zvec_doc_t** docs, size_t n) {
  std::vector<Hit> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({zvec_doc_get_pk_pointer(docs[i]), zvec_doc_get_score(docs[i])});
  zvec_docs_free(docs, n);
  return out;
}

// Options for one ranked query. A null pointer, an empty vector, ef 0 and linear false each mean
// the option is not sent, so the engine default applies.
struct Q {
  const char* field = nullptr;
  std::vector<float> vec{};
  const char* match = nullptr;
  const char* qs = nullptr;
  bool and_op = false;
  const char* filter = nullptr;
  int topk = 10;
  int ef = 0;
  bool linear = false;
};

// Builds, runs and destroys a single query. out is written only on ZVEC_OK, so a failed call
// leaves the caller's previous results in place.
zvec_status_t run(zvec_collection_t* c, const Q& q, std::vector<Hit>* out) {
  auto* vq = zvec_vector_query_create();
  zvec_vector_query_set_topk(vq, q.topk);
  if (q.field) zvec_vector_query_set_field_name(vq, q.field);
  if (!q.vec.empty()) zvec_vector_query_set_query_vector(vq, q.vec.data(), q.vec.size() * 4);
  if (q.filter) zvec_vector_query_set_filter(vq, q.filter);
  if (q.match || q.qs) {
    auto* f = zvec_fts_create();
    if (q.match) zvec_fts_set_match_string(f, q.match);
    if (q.qs) zvec_fts_set_query_string(f, q.qs);
    // The fts object is destroyed as soon as it is attached to the query.
    zvec_vector_query_set_fts(vq, f);
    zvec_fts_destroy(f);
  }
  // Switches full-text terms from any-of to all-of matching.
  if (q.and_op) zvec_vector_query_set_fts_params(vq, zvec_query_params_fts_create("AND"));
  // HNSW query params are attached only when ef is positive or a linear scan is asked for; the
  // last two arguments are always zero.
  if (q.ef > 0 || q.linear)
    zvec_vector_query_set_hnsw_params(vq, zvec_query_params_hnsw_create(q.ef, q.linear, 0, 0));
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  auto st = zvec_collection_query(c, vq, &docs, &n);
  zvec_vector_query_destroy(vq);
  if (st == ZVEC_OK) *out = hits(docs, n);
  return st;
}

// Records a failure but still returns, giving an empty result, so comparisons that follow report
// as well.
std::vector<Hit> mustRun(zvec_collection_t* c, const Q& q) {
  std::vector<Hit> out;
  EXPECT_EQ(run(c, q, &out), ZVEC_OK) << lastError();
  return out;
}

std::vector<std::string> ids(const std::vector<Hit>& h) {
  std::vector<std::string> v;
  for (auto& x : h) v.push_back(x.pk);
  return v;
}

enum class M { l2, ip, cos };
// Accumulates in double. l2 is the squared Euclidean distance with no square root, ip is the plain
// dot product, and cos is the cosine distance 1 - cos(a, b). Only ip ranks higher as better.
float score(M m, const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0, l2 = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
    l2 += (a[i] - b[i]) * (a[i] - b[i]);
  }
  if (m == M::l2) return l2;
  if (m == M::ip) return dot;
  return 1 - dot / std::sqrt(na * nb);
}

// Exact top-k over rows [0, kRows) whose number passes `keep`.
std::vector<Hit> bruteForce(M m, const std::vector<float>& q, size_t k,
                            const std::function<bool(int)>& keep = {}) {
  // Vectors are regenerated from their seeds, so this reflects version-0 rows only.
  std::vector<Hit> all;
  for (int i = 0; i < kRows; ++i)
    if (!keep || keep(i)) all.push_back({"d" + std::to_string(i), score(m, q, vectorOf(i))});
  bool higher = m == M::ip;
  // A stable sort keeps row order on ties, so equal scores rank the lower row number first.
  std::stable_sort(all.begin(), all.end(), [&](auto& a, auto& b) {
    return higher ? a.score > b.score : a.score < b.score;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

// Primary keys must match in exact order. Scores only need to agree within 1e-4 * (1 + |want|);
// for a wanted score of 2.5 that is 3.5e-4.
void expectSame(const std::vector<Hit>& got, const std::vector<Hit>& want,
                const std::string& what) {
  ASSERT_EQ(ids(got), ids(want)) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i].score, want[i].score, 1e-4 * (1 + std::fabs(want[i].score))) << what;
}

// Each test gets a fresh collection under its own temporary directory, preloaded with all kRows
// version-0 rows.
class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = makeCollection(dir_.sub("c"));
    ASSERT_NE(c_, nullptr);
    load(c_, 0, kRows);
  }
  // Tests that close and reopen reassign c_, so TearDown closes whichever handle is current.
  void TearDown() override {
    if (c_) {
      EXPECT_EQ(zvec_collection_close(c_), ZVEC_OK);
    }
  }
  TempDir dir_;
  zvec_collection_t* c_ = nullptr;
};

}  // namespace

TEST_F(Search, FullTextMatchHonoursFilterOperatorAndScoresBestFirst) {
  // A topk of 1000 exceeds the 300 rows, so every matching row is returned.
  auto or_all = mustRun(c_, {.match = "apple cherries", .topk = 1000});
  auto filtered =
      mustRun(c_, {.match = "apple cherries", .filter = "n >= 100 and n < 120", .topk = 1000});
  auto and_all = mustRun(c_, {.match = "apple cherries", .and_op = true, .topk = 1000});
  ASSERT_FALSE(or_all.empty());
  // The stemmer folds "cherries" to the indexed "cherry".
  std::set<std::string> with_apple, with_both;
  // with_apple collects rows holding apple or cherry, and with_both collects rows holding both.
  // These are the expected OR and AND results.
  for (int i = 0; i < kRows; ++i) {
    auto t = textOf(i);
    bool a = t.find("apple") != std::string::npos, ch = t.find("cherry") != std::string::npos;
    if (a || ch) with_apple.insert("d" + std::to_string(i));
    if (a && ch) with_both.insert("d" + std::to_string(i));
  }
  auto asSet = [](const std::vector<Hit>& h) {
    auto v = ids(h);
    return std::set<std::string>(v.begin(), v.end());
  };
  EXPECT_EQ(asSet(or_all), with_apple);
  EXPECT_EQ(asSet(and_all), with_both);
  // Results must come best first, and every match must score above zero.
  for (size_t i = 1; i < or_all.size(); ++i) EXPECT_GE(or_all[i - 1].score, or_all[i].score);
  for (auto& h : or_all) EXPECT_GT(h.score, 0.0f);
  // The filtered query is the unfiltered one restricted to the filter, with
  // the same scores (BM25 statistics do not depend on the filter).
  std::vector<Hit> expect;
  // Walking or_all keeps its order, so the expected filtered list is already ranked.
  for (auto& h : or_all) {
    int n = std::stoi(h.pk.substr(1));
    if (n >= 100 && n < 120) expect.push_back(h);
  }
  expectSame(filtered, expect, "filtered match");
  // More than three rows contain apple, so topk caps the count at 3.
  EXPECT_EQ(mustRun(c_, {.match = "apple", .topk = 3}).size(), 3u);
}

TEST_F(Search, QueryStringsAndTheirErrors) {
  auto both = mustRun(c_, {.qs = "apple AND cherry", .topk = 1000});
  auto minus = mustRun(c_, {.qs = "apple -cherry", .topk = 1000});
  auto all_apple = mustRun(c_, {.match = "apple", .topk = 1000});
  // Rows with apple split into those that also have cherry and those that do not, so the two
  // query-string results must add up to all apple rows.
  EXPECT_EQ(both.size() + minus.size(), all_apple.size());
  // Malformed text never fails; only hostile nesting does.
  EXPECT_EQ(run(c_, {.qs = "\"apple banana", .topk = 5}, &both), ZVEC_OK);
  // The temporary string lives until the end of the full expression, so its c_str stays valid
  // while run executes.
  EXPECT_EQ(run(c_, {.qs = std::string(500, '(').c_str(), .topk = 5}, &both),
            ZVEC_INVALID_ARGUMENT);
  // A full-text match on the int64 column n is refused.
  EXPECT_EQ(run(c_, {.field = "n", .match = "apple"}, &both), ZVEC_INVALID_ARGUMENT);
  // A filter naming an unknown column is refused, and the error text says so.
  EXPECT_EQ(run(c_, {.match = "apple", .filter = "nope = 1"}, &both), ZVEC_INVALID_ARGUMENT);
  EXPECT_NE(lastError().find("unknown column"), std::string::npos);
}

TEST_F(Search, DenseQueriesMatchExactSearchForEveryIndexKindAndMetric) {
  struct Case {
    const char* field;
    M metric;
    bool linear;
    int ef;
  };
  // The linear cases force exact scans on the three HNSW fields. l2 with ef 200 tests the graph
  // itself, which is expected to be exact over 300 rows. IVF and flat run with their defaults.
  const Case cases[] = {{"l2", M::l2, true, 0},   {"ip", M::ip, true, 0},
                        {"cos", M::cos, true, 0}, {"l2", M::l2, false, 200},
                        {"ivf", M::l2, false, 0}, {"flat", M::cos, false, 0}};
  for (int qi = 0; qi < 5; ++qi) {
    // The seeds 51000 + qi lie outside the row seeds 1000..1299, so no query equals a stored
    // vector.
    auto q = vectorOf(50000 + qi);
    for (auto& cs : cases) {
      std::string what =
          std::string(cs.field) + (cs.linear ? " linear" : "") + " q" + std::to_string(qi);
      auto got =
          mustRun(c_, {.field = cs.field, .vec = q, .topk = 10, .ef = cs.ef, .linear = cs.linear});
      expectSame(got, bruteForce(cs.metric, q, 10), what);
    }
  }
}

TEST_F(Search, FilteredKnnReturnsMinOfKAndMatchingRows) {
  auto q = vectorOf(777);
  for (const char* field : {"l2", "ivf", "flat"}) {
    // l2 and ivf use the L2 metric; flat uses cosine.
    M m = std::string(field) == "flat" ? M::cos : M::l2;
    // Only rows 0..2 pass, so a topk of 10 yields three hits.
    auto three = mustRun(c_, {.field = field, .vec = q, .filter = "n < 3", .topk = 10});
    expectSame(three, bruteForce(m, q, 10, [](int i) { return i < 3; }), field);
    auto sparse =
        mustRun(c_, {.field = field, .vec = q, .filter = "n in (5, 77, 150, 299)", .topk = 10});
    // Four listed rows exist, so all four come back.
    EXPECT_EQ(sparse.size(), 4u) << field;
    auto many = mustRun(c_, {.field = field, .vec = q, .filter = "n >= 150", .topk = 10});
    expectSame(many, bruteForce(m, q, 10, [](int i) { return i >= 150; }), field);
  }
  // Top-k beyond the matching rows and beyond ef returns every match.
  auto all = mustRun(c_, {.field = "l2", .vec = q, .filter = "n >= 100", .topk = 5000, .ef = 16});
  EXPECT_EQ(all.size(), 200u);
}

TEST_F(Search, VectorQueryErrors) {
  std::vector<Hit> out;
  // Nine values sent for an eight-dimensional field are refused, and the message mentions the
  // values.
  EXPECT_EQ(run(c_, {.field = "l2", .vec = std::vector<float>(kDim + 1, 1.0f)}, &out),
            ZVEC_INVALID_ARGUMENT);
  EXPECT_NE(lastError().find("values"), std::string::npos);
  EXPECT_EQ(run(c_, {.field = "nope", .vec = vectorOf(1)}, &out), ZVEC_INVALID_ARGUMENT);
  // A vector query on the string column body is refused.
  EXPECT_EQ(run(c_, {.field = "body", .vec = vectorOf(1)}, &out), ZVEC_INVALID_ARGUMENT);
}

namespace {

// One sub-query of a multi-query. candidates 0 leaves the candidate count unset.
struct Leg {
  const char* field = nullptr;
  std::vector<float> vec{};
  const char* match = nullptr;
  std::vector<uint32_t> sp_ids{};
  std::vector<float> sp_w{};
  int candidates = 0;
};

// Fused by rank, by weights, or (with `sum_groups`) by summed scores.
zvec_status_t multi(zvec_collection_t* c, const std::vector<Leg>& legs, int topk,
                    const std::vector<double>& weights, int rrf_k, const char* filter,
                    std::vector<Hit>* out, const std::vector<uint16_t>& sum_groups = {}) {
  // sum_groups selects summed fusion, passing null weights when none are given. Otherwise,
  // non-empty weights select weighted fusion, and with neither, reciprocal rank fusion uses rrf_k.
  auto* mq = zvec_multi_query_create();
  zvec_multi_query_set_topk(mq, topk);
  if (filter) zvec_multi_query_set_filter(mq, filter);
  for (auto& l : legs) {
    auto* s = zvec_sub_query_create();
    if (l.field) zvec_sub_query_set_field_name(s, l.field);
    if (!l.vec.empty()) zvec_sub_query_set_query_vector(s, l.vec.data(), l.vec.size() * 4);
    if (l.match) {
      auto* f = zvec_fts_create();
      zvec_fts_set_match_string(f, l.match);
      zvec_sub_query_set_fts(s, f);
      zvec_fts_destroy(f);
    }
    if (!l.sp_ids.empty())
      zvec_sub_query_set_sparse_vector(s, l.sp_ids.data(), l.sp_w.data(), l.sp_ids.size());
    if (l.candidates) zvec_sub_query_set_num_candidates(s, l.candidates);
    zvec_multi_query_add_sub_query(mq, s);
    // Each sub-query is destroyed after being added to the multi-query.
    zvec_sub_query_destroy(s);
  }
  if (!sum_groups.empty())
    zvec_multi_query_set_rerank_sum(mq, weights.empty() ? nullptr : weights.data(),
                                    sum_groups.data(), sum_groups.size());
  else if (!weights.empty())
    zvec_multi_query_set_rerank_weighted(mq, weights.data(), weights.size());
  else
    zvec_multi_query_set_rerank_rrf(mq, rrf_k);
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  auto st = zvec_collection_multi_query(c, mq, &docs, &n);
  zvec_multi_query_destroy(mq);
  if (st == ZVEC_OK) *out = hits(docs, n);
  return st;
}

// Fusion by hand over the single-query results.
std::vector<Hit> handFuse(const std::vector<std::vector<Hit>>& legs,
                          const std::vector<bool>& higher, const std::vector<double>& weights,
                          int rrf_k, size_t topk) {
  // acc sums each pk's contributions across legs. first_seen records the pk order by leg and then
  // by rank, which the stable sort later uses to break ties.
  std::map<std::string, double> acc;
  std::vector<std::string> first_seen;
  for (size_t l = 0; l < legs.size(); ++l) {
    const auto& h = legs[l];
    // lo and hi are the extreme scores of this leg, used for min-max normalisation.
    float lo = h.empty() ? 0 : h[0].score, hi = lo;
    for (auto& x : h) lo = std::min(lo, x.score), hi = std::max(hi, x.score);
    for (size_t r = 0; r < h.size(); ++r) {
      if (!acc.count(h[r].pk)) first_seen.push_back(h[r].pk);
      double add;
      if (weights.empty()) {
        // RRF adds 1 / (k + rank) with ranks starting at 1. With k = 60, the first hit adds 1/61
        // and the second adds 1/62.
        add = 1.0 / (rrf_k + double(r + 1));
      } else {
        // Normalises into [0, 1], with the leg's best score mapping to 1. higher says whether a
        // larger score is better. Scores 4, 2, 0 in a higher-is-better leg become 1, 0.5 and 0. A
        // leg whose scores are all equal gives 1 to each hit.
        double norm =
            hi == lo ? 1.0
                     : (higher[l] ? (h[r].score - lo) / (hi - lo) : (hi - h[r].score) / (hi - lo));
        add = weights[l] * norm;
      }
      acc[h[r].pk] += add;
    }
  }
  std::vector<Hit> out;
  for (auto& pk : first_seen) out.push_back({pk, float(acc[pk])});
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.score > b.score; });
  if (out.size() > topk) out.resize(topk);
  return out;
}

// Exact sparse dot product over matching ids. Unlike bruteForce, keep is called for every row, so
// it must be set.
std::vector<Hit> sparseBrute(const std::vector<uint32_t>& qi, const std::vector<float>& qw,
                             size_t k, const std::function<bool(int)>& keep) {
  std::vector<Hit> all;
  for (int i = 0; i < kRows; ++i) {
    if (!keep(i)) continue;
    auto di = sparseIdsOf(i);
    auto dw = sparseWeightsOf(i);
    double s = 0;
    bool shared = false;
    for (size_t a = 0; a < qi.size(); ++a)
      for (size_t b = 0; b < di.size(); ++b)
        if (qi[a] == di[b]) s += qw[a] * dw[b], shared = true;
    // A row sharing at least one id is kept even if its product is zero, for example when the
    // shared weight is 0.
    if (shared) all.push_back({"d" + std::to_string(i), float(s)});
  }
  std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.score > b.score; });
  if (all.size() > k) all.resize(k);
  return all;
}

}  // namespace

TEST_F(Search, MultiQueryFusionEqualsHandFusionOfTheLegs) {
  auto q = vectorOf(4242);
  // Id 3 matches rows with i % 7 == 3 and id 12 matches rows with i % 5 == 2.
  std::vector<uint32_t> si = {3, 12};
  std::vector<float> sw = {1.0f, 2.0f};
  const char* filter = "n >= 20";
  auto keep = [](int i) { return i >= 20; };
  // The single-query legs use the same topk as the candidate counts of the matching sub-queries:
  // 30, 20 and 25.
  auto text_leg = mustRun(c_, {.match = "apple hotel", .filter = filter, .topk = 30});
  auto dense_leg =
      mustRun(c_, {.field = "l2", .vec = q, .filter = filter, .topk = 20, .linear = true});
  auto sparse_leg = sparseBrute(si, sw, 25, keep);
  ASSERT_EQ(sparse_leg.size(), 25u);
  // The legs carry no filter of their own; the multi-query's filter applies to them.
  std::vector<Leg> legs = {{.match = "apple hotel", .candidates = 30},
                           {.field = "l2", .vec = q, .candidates = 20},
                           {.field = "sp", .sp_ids = si, .sp_w = sw, .candidates = 25}};
  // The dense leg of the multi-query searches the graph; pin its answer to
  // the exact one first so the comparison is about fusion only.
  auto dense_graph = mustRun(c_, {.field = "l2", .vec = q, .filter = filter, .topk = 20});
  ASSERT_EQ(ids(dense_graph), ids(dense_leg));

  struct Case {
    std::vector<double> weights;
    int rrf_k;
    int expect_k;
  };
  // Each case lists weights, the rrf_k passed in and the k expected in effect. Both 0 and -1 are
  // expected to behave as 60. expect_k is unused for the weighted case.
  const Case cases[] = {{{}, 0, 60}, {{}, -1, 60}, {{}, 10, 10}, {{0.2, 0.5, 0.3}, 0, 0}};
  for (auto& cs : cases) {
    std::vector<Hit> got;
    ASSERT_EQ(multi(c_, legs, 15, cs.weights, cs.rrf_k, filter, &got), ZVEC_OK) << lastError();
    // higher is true for text and sparse scores and false for the L2 distance.
    auto want = handFuse({text_leg, dense_leg, sparse_leg}, {true, false, true}, cs.weights,
                         cs.expect_k, 15);
    expectSame(got, want, cs.weights.empty() ? "rrf k " + std::to_string(cs.expect_k) : "weighted");
  }
  // num_candidates 0 takes top-k from each leg.
  std::vector<Hit> got;
  // Neither leg sets candidates, so each is expected to contribute its top 7, the multi-query's
  // topk.
  ASSERT_EQ(multi(c_, {{.match = "apple hotel"}, {.field = "sp", .sp_ids = si, .sp_w = sw}}, 7, {},
                  60, filter, &got),
            ZVEC_OK);
  auto want = handFuse({mustRun(c_, {.match = "apple hotel", .filter = filter, .topk = 7}),
                        sparseBrute(si, sw, 7, keep)},
                       {true, true}, {}, 60, 7);
  expectSame(got, want, "default candidates");
  // Summed: the text leg required, the sparse one adding to what it matches; each leg reads
  // every match, however few hits are asked for and whatever its candidate count.
  {
    // Every text match and every sparse match passing the filter serve as the summed reference.
    auto all_text = mustRun(c_, {.match = "apple hotel", .filter = filter, .topk = kRows});
    auto all_sparse = sparseBrute(si, sw, kRows, keep);
    std::map<std::string, double> extra;
    for (const Hit& h : all_sparse) extra[h.pk] = h.score;
    std::vector<Hit> want;
    // Only text matches appear. Each scores twice its text score plus its sparse score; extra[]
    // yields 0 for rows the sparse leg missed.
    for (const Hit& h : all_text) want.push_back({h.pk, float(2.0 * h.score + extra[h.pk])});
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.score > b.score; });
    want.resize(5);
    // Candidate counts of 1 and a topk of 5 must not limit the rows a summed leg reads. The
    // weights are 2 and 1, and the group flags are 1 for text and 0 for sparse.
    ASSERT_EQ(multi(c_,
                    {{.match = "apple hotel", .candidates = 1},
                     {.field = "sp", .sp_ids = si, .sp_w = sw, .candidates = 1}},
                    5, {2.0, 1.0}, 0, filter, &got, {1, 0}),
              ZVEC_OK)
        << lastError();
    expectSame(got, want, "summed");
    // Two group entries for a single leg are refused.
    EXPECT_EQ(multi(c_, {{.match = "apple hotel"}}, 5, {}, 0, nullptr, &got, {1, 2}),
              ZVEC_INVALID_ARGUMENT);
    // A summed fusion over a lone dense leg is refused.
    EXPECT_EQ(multi(c_, {{.field = "l2", .vec = q}}, 5, {}, 0, nullptr, &got, {1}),
              ZVEC_INVALID_ARGUMENT);
  }
  // Errors: no legs, weights not one per leg, a bad leg.
  EXPECT_EQ(multi(c_, {}, 5, {}, 60, nullptr, &got), ZVEC_INVALID_ARGUMENT);
  // One weight for three legs is refused.
  EXPECT_EQ(multi(c_, legs, 5, {1.0}, 60, nullptr, &got), ZVEC_INVALID_ARGUMENT);
  // A two-value vector for the eight-dimensional l2 field is refused.
  EXPECT_EQ(multi(c_, {{.field = "l2", .vec = {1, 2}}}, 5, {}, 60, nullptr, &got),
            ZVEC_INVALID_ARGUMENT);
}

TEST_F(Search, IndexesFollowReplacesDeletesOptimizeAndReopen) {
  auto q = vectorOf(9999);
  // Replace the first 50 rows (new vectors and texts) and delete 50 more.
  load(c_, 0, 50, 1);
  std::vector<std::string> gone;
  for (int i = 250; i < kRows; ++i) gone.push_back("d" + std::to_string(i));
  ASSERT_EQ(remove(c_, gone).ok, 50u);
  // Captures one full-text list and three dense lists. topk 400 covers every text match, and l2
  // runs linear so its answer is exact.
  auto snapshot = [&] {
    std::vector<std::vector<Hit>> r;
    r.push_back(mustRun(c_, {.match = "apple golf", .topk = 400}));
    r.push_back(mustRun(c_, {.field = "l2", .vec = q, .topk = 20, .linear = true}));
    r.push_back(mustRun(c_, {.field = "ivf", .vec = q, .topk = 20}));
    r.push_back(mustRun(c_, {.field = "flat", .vec = q, .topk = 20}));
    return r;
  };
  auto before = snapshot();
  for (auto& leg : before)
    for (auto& h : leg) {
      int n = std::stoi(h.pk.substr(1));
      ASSERT_LT(n, 250) << "a deleted row was returned";
    }
  // The replaced rows answer with their new vectors.
  auto v0 = vectorOf(0 + 7919);
  auto top = mustRun(c_, {.field = "flat", .vec = v0, .topk = 1});
  ASSERT_EQ(ids(top), std::vector<std::string>{"d0"});
  EXPECT_NEAR(top[0].score, 0.0f, 1e-5);

  // Each later snapshot must equal the one taken before flush, reopen and optimize, in both order
  // and scores.
  auto same = [&](const std::vector<std::vector<Hit>>& after, const std::string& when) {
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i)
      expectSame(after[i], before[i], when + " leg " + std::to_string(i));
  };
  ASSERT_EQ(zvec_collection_flush(c_), ZVEC_OK);
  ASSERT_EQ(zvec_collection_close(c_), ZVEC_OK);
  c_ = open(dir_.sub("c"));
  same(snapshot(), "after flush and reopen");
  ASSERT_EQ(zvec_collection_optimize(c_), ZVEC_OK) << lastError();
  same(snapshot(), "after optimize");
  ASSERT_EQ(zvec_collection_close(c_), ZVEC_OK);
  c_ = open(dir_.sub("c"));
  same(snapshot(), "after optimize and reopen");
  // Writes after a reopen keep the indexes growing.
  load(c_, 250, 260);
  auto back = mustRun(c_, {.field = "flat", .vec = vectorOf(255), .topk = 1});
  EXPECT_EQ(ids(back), std::vector<std::string>{"d255"});
}

TEST_F(Search, CreateIndexOverExistingRowsAndDropIndex) {
  auto* p = zvec_index_params_create(ZVEC_INDEX_TYPE_FTS);
  // A whitespace tokenizer with no filters replaces the standard tokenizer with lowercase and
  // stemmer on body.
  ASSERT_EQ(zvec_index_params_set_fts_params(p, "whitespace", nullptr, nullptr), ZVEC_OK);
  // Replacing the body index with a whitespace one: no stemming any more.
  ASSERT_EQ(zvec_collection_create_index(c_, "body", p), ZVEC_OK) << lastError();
  zvec_index_params_destroy(p);
  // Without stemming, "cherries" no longer reaches the indexed "cherry".
  EXPECT_TRUE(mustRun(c_, {.match = "cherries"}).empty());
  EXPECT_FALSE(mustRun(c_, {.match = "cherry"}).empty());
  ASSERT_EQ(zvec_collection_drop_index(c_, "body"), ZVEC_OK);
  std::vector<Hit> out;
  // Once the index is dropped, full-text queries on body are refused.
  EXPECT_EQ(run(c_, {.field = "body", .match = "cherry"}, &out), ZVEC_INVALID_ARGUMENT);
}

TEST(SearchCrash, IndexesAreRebuiltAfterACrashWithoutFlush) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot run threads in a forked child";
#endif
  TempDir dir;
  auto* c = makeCollection(dir.sub("c"));
  ASSERT_NE(c, nullptr);
  // The parent commits 100 rows and closes before forking, so the child opens a quiet collection.
  load(c, 0, 100);
  ASSERT_EQ(zvec_collection_flush(c), ZVEC_OK);
  ASSERT_EQ(zvec_collection_close(c), ZVEC_OK);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    zvec_collection_t* cc = nullptr;
    // Exit codes 2 and 3 tell a failed open apart from a failed upsert. _exit skips destructors
    // and atexit handlers.
    if (zvec_collection_open(dir.sub("c").c_str(), nullptr, &cc) != ZVEC_OK) _exit(2);
    std::vector<Doc> docs;
    for (int i = 100; i < kRows; ++i) docs.push_back(makeDoc(i));
    std::vector<const zvec_doc_t*> ptrs;
    for (auto& d : docs) ptrs.push_back(d.d);
    size_t ok = 0, failed = 0;
    if (zvec_collection_upsert(cc, ptrs.data(), ptrs.size(), &ok, &failed) != ZVEC_OK) _exit(3);
    _exit(0);  // no flush, no close: the index files still describe 100 rows
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // The child must have finished its upsert of rows 100..299 cleanly.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  c = open(dir.sub("c"));
  auto q = vectorOf(31337);
  // After reopening, exact scans must see all 300 rows the child wrote, which shows they were
  // recovered and indexed.
  for (const char* field : {"l2", "ivf", "flat"}) {
    M m = std::string(field) == "flat" ? M::cos : M::l2;
    expectSame(mustRun(c, {.field = field, .vec = q, .topk = 10, .linear = true}),
               bruteForce(m, q, 10), field);
  }
  auto text = mustRun(c, {.match = "apple", .topk = 1000});
  size_t want = 0;
  // The expected count of apple rows across all 300 rows.
  for (int i = 0; i < kRows; ++i) want += textOf(i).find("apple") != std::string::npos;
  EXPECT_EQ(text.size(), want);
  EXPECT_EQ(zvec_collection_close(c), ZVEC_OK);
}

TEST_F(Search, QueriesRunAlongsideWritesAndMaintenance) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    // Round r rewrites rows 10r..10r+39 as version r, all within 0..99, so the row count stays at
    // kRows. Rounds 3 and 6 also optimize, and rounds 2, 4 and 6 flush.
    for (int round = 1; round <= 6; ++round) {
      std::vector<Doc> docs;
      for (int i = 0; i < 40; ++i) docs.push_back(makeDoc(i + round * 10, round));
      std::vector<const zvec_doc_t*> ptrs;
      for (auto& d : docs) ptrs.push_back(d.d);
      size_t ok = 0, failed = 0;
      if (zvec_collection_upsert(c_, ptrs.data(), ptrs.size(), &ok, &failed) != ZVEC_OK) ++failures;
      if (round % 3 == 0 && zvec_collection_optimize(c_) != ZVEC_OK) ++failures;
      if (round % 2 == 0 && zvec_collection_flush(c_) != ZVEC_OK) ++failures;
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&, t] {
      int i = 0;
      // Readers stop once the writer sets stop. Each query must succeed and return a full page.
      while (!stop.load()) {
        std::vector<Hit> out;
        auto q = vectorOf(t * 1000 + i++);
        // Rows 0..199 always exist, because writes only replace them, so n < 200 always leaves at
        // least 10 candidates.
        if (run(c_, {.field = "l2", .vec = q, .filter = "n < 200", .topk = 10}, &out) != ZVEC_OK ||
            out.size() != 10)
          ++failures;
        if (run(c_, {.match = "apple", .topk = 5}, &out) != ZVEC_OK || out.size() != 5) ++failures;
        std::vector<Leg> legs = {{.match = "golf"},
                                 {.field = "sp", .sp_ids = {1, 11}, .sp_w = {1, 1}}};
        if (multi(c_, legs, 10, {}, 60, nullptr, &out) != ZVEC_OK || out.size() != 10) ++failures;
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  // failures is atomic because four threads increment it.
  EXPECT_EQ(failures.load(), 0) << lastError();
  // Every write replaced an existing pk, so the count is unchanged.
  EXPECT_EQ(count(c_), uint64_t(kRows));
}

#include "storage/files.h"
#include "storage/index_kinds.h"

// Flush writes each index object to a file and open loads it back only into
// an index of the same definition; anything else is refused so the
// collection rebuilds from the rows instead of answering with stale terms.
TEST(IndexFiles, LoadOnlyIntoTheSameDefinition) {
  using namespace zvec::storage;
  // Each case builds an index over one column, adds one value, writes its image to a file, then
  // reloads that file into fresh indexes.
  TempDir dir;
  ColumnDef text{.name = "t", .type = ZVEC_DATA_TYPE_STRING};
  ColumnDef dense{.name = "v", .type = ZVEC_DATA_TYPE_VECTOR_FP32, .dimension = kDim};
  ColumnDef sparse{.name = "s", .type = ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32};
  IndexDef fts{.kind = ZVEC_INDEX_TYPE_FTS, .tokenizer = "standard", .filters = {"lowercase"}};
  IndexDef fts_other = fts;
  fts_other.tokenizer = "whitespace";
  IndexDef hnsw{.kind = ZVEC_INDEX_TYPE_HNSW, .metric = ZVEC_METRIC_TYPE_L2};
  IndexDef hnsw_ip = hnsw;
  hnsw_ip.metric = ZVEC_METRIC_TYPE_IP;
  struct Case {
    const char* name;
    // col refers to the column definitions above, which outlive cases.
    const ColumnDef& col;
    IndexDef def, other;
    std::string value;
  };
  auto v = vectorOf(1);
  std::string vb(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  // The fts case differs only in tokenizer and the hnsw case only in metric. The sparse case uses
  // equal definitions, so it checks the reload alone.
  const Case cases[] = {
      {"fts", text, fts, fts_other, "Hello world"},
      {"hnsw", dense, hnsw, hnsw_ip, vb},
      {"sparse", sparse, IndexDef{}, IndexDef{}, sparseBytes({1, 2}, {0.5f, 1.0f})},
  };
  for (auto& cs : cases) {
    auto a = makeIndex(cs.col, cs.def);
    // makeIndex yields a holder that must be truthy and must contain a non-null index.
    ASSERT_TRUE(a && *a) << cs.name;
    ASSERT_TRUE((*a)->add(3, cs.value)) << cs.name;
    auto path = dir.sub(cs.name);
    auto image = (*a)->image();
    ASSERT_TRUE(image) << cs.name;
    ASSERT_TRUE(writeFileDurable(path, *image)) << cs.name;
    auto b = makeIndex(cs.col, cs.def);
    EXPECT_TRUE((*b)->load(path)) << cs.name;
    // A mismatching definition must reject the file, so the caller falls back to rebuilding from
    // rows.
    if (cs.def != cs.other) {
      auto c = makeIndex(cs.col, cs.other);
      EXPECT_FALSE((*c)->load(path)) << cs.name;
    }
  }
}
