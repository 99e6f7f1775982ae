// Hybrid retrieval: BM25 top-k fused with k-NN top-k by reciprocal rank
// (k 60, top-10), through the store's C interface as one multi-query, side
// by side with Xapian + hnswlib + an RRF merge in one driver.
//
// Data: the text corpus (bench/data/text.tsv, made by scripts/bench-data-text,
// or BENCH_HYBRID_DATA), capped at BENCH_HYBRID_DOCS rows (default 200,000:
// two HNSW builds of the full corpus on one loaded core take far longer
// than the rest of `make bench`). Every document gets a 128-d vector derived
// from its text: hashed TF-IDF over 4,096 buckets, a seeded Gaussian random
// projection, L2-normalised; a query's vector comes from its own text the
// same way. 1,000 two-term queries are drawn with a fixed seed from the
// documents. Both sides use inner product, M 16, ef_construction 100, ef 100
// and 20 candidates per leg.
// Method: one untimed warm pass per side, then BENCH_ROUNDS (default 3)
// alternating rounds of all queries (ours, peer, ours, ...); the table gives
// the median of the per-round means, p99, and the ratio ours / peer with its
// spread. Pin the process with taskset.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "zvec/zvec_c_api.h"
#ifdef KVL_HAVE_XAPIAN
#include <xapian.h>
#endif
#ifdef KVL_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Width of every document and query vector, and of both HNSW indexes.
constexpr int kDim = 128;
// Words hash into this many buckets, so different words can share a bucket and its IDF.
constexpr uint32_t kBuckets = 4096;
constexpr int kCandidates = 20;
// The multi-query surface carries no ef: our vector leg searches with the
// index default (100), so the peer's graph searches with the same beam.
constexpr int kEf = 100;
// RRF constant: a hit at 1-based rank r adds 1 / (60 + r).
constexpr int kRrf = 60;

// Reads the store's last error message and prints an empty string when there is none.
[[noreturn]] void die(const char* what) {
  char* e = nullptr;
  zvec_get_last_error(&e);
  std::fprintf(stderr, "zvec_hybrid_bench: %s: %s\n", what, e ? e : "");
  std::exit(1);
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// An empty vector gives 0, which happens for peer columns when the peer is not built.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs of ASCII letters and digits become lowercase words, and any other character ends a word.
// Example: "Hello, world2!" gives "hello" and "world2".
std::vector<std::string> words(const std::string& t) {
  std::vector<std::string> out;
  std::string w;
  for (size_t i = 0; i <= t.size(); ++i) {
    unsigned char ch = i < t.size() ? t[i] : ' ';
    if (std::isalnum(ch)) {
      w.push_back(static_cast<char>(std::tolower(ch)));
    } else if (!w.empty()) {
      out.push_back(std::move(w));
      w.clear();
    }
  }
  return out;
}

// 64-bit FNV-1a over the bytes, reduced to a bucket index.
uint32_t bucket(const std::string& w) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : w) h = (h ^ c) * 1099511628211ull;
  return static_cast<uint32_t>(h % kBuckets);
}

// Hashed TF-IDF, projected to kDim dimensions and L2-normalised.
struct Embedder {
  // Overwritten for every bucket by the constructor.
  std::vector<float> idf = std::vector<float>(kBuckets, 1.0f);
  // Row-major: row b holds the kDim floats that bucket b adds to a vector.
  std::vector<float> proj;  // kBuckets x kDim

  // Each bucket is counted at most once per document. Smoothed IDF is ln((1 + N) / (1 + df)) + 1.
  // Example: N = 200,000 and df = 0 gives about 13.2, and a bucket in every document gives 1.
  explicit Embedder(const std::vector<std::string>& texts) {
    std::vector<uint32_t> df(kBuckets);
    std::vector<uint32_t> seen;
    for (auto& t : texts) {
      seen.clear();
      for (auto& w : words(t)) seen.push_back(bucket(w));
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      for (auto b : seen) ++df[b];
    }
    for (uint32_t b = 0; b < kBuckets; ++b)
      idf[b] = std::log((1.0f + texts.size()) / (1.0f + df[b])) + 1.0f;
    // A fixed seed gives documents and queries the same projection within and across runs.
    std::mt19937 rng(20261214);
    std::normal_distribution<float> g;
    proj.resize(size_t(kBuckets) * kDim);
    for (auto& x : proj) x = g(rng);
  }

  // Sums projection rows weighted by term count times IDF, which multiplies the sparse bucket
  // vector by the matrix. Unit length makes inner product equal cosine.
  std::vector<float> embed(const std::string& text) const {
    std::unordered_map<uint32_t, float> tf;
    for (auto& w : words(text)) tf[bucket(w)] += 1.0f;
    std::vector<float> v(kDim, 0.0f);
    for (auto [b, f] : tf) {
      float wgt = f * idf[b];
      const float* row = &proj[size_t(b) * kDim];
      for (int d = 0; d < kDim; ++d) v[d] += wgt * row[d];
    }
    double n = 0;
    for (float x : v) n += double(x) * x;
    if (n > 0)
      for (auto& x : v) x = static_cast<float>(x / std::sqrt(n));
    else
      v[0] = 1.0f;  // a text without words still gets a unit vector
    return v;
  }
};

// The text is everything after the third tab, so tabs inside the text are kept. Lines with fewer
// than three tabs, or not starting with a digit, such as a header, are skipped.
std::vector<std::string> loadTexts(const std::string& path, size_t cap) {
  std::ifstream in(path);
  std::vector<std::string> texts;
  std::string line;
  while (texts.size() < cap && std::getline(in, line)) {
    size_t t = 0;
    for (int i = 0; i < 3 && t != std::string::npos; ++i) {
      t = line.find('\t', t);
      if (t != std::string::npos) ++t;
    }
    if (t == std::string::npos || t == 0) continue;
    if (!std::isdigit(static_cast<unsigned char>(line[0]))) continue;  // header
    texts.push_back(line.substr(t));
  }
  return texts;
}

// Keeps words of three or more letters only, dropping ones with digits, then picks two distinct
// words. It retries until n queries exist.
std::vector<std::pair<std::string, std::string>> drawQueries(const std::vector<std::string>& texts,
                                                             size_t n) {
  std::mt19937_64 rng(20261214);
  std::vector<std::pair<std::string, std::string>> qs;
  while (qs.size() < n) {
    auto ws = words(texts[rng() % texts.size()]);
    std::erase_if(ws, [](const std::string& w) {
      return w.size() < 3 || !std::all_of(w.begin(), w.end(), ::isalpha);
    });
    std::sort(ws.begin(), ws.end());
    ws.erase(std::unique(ws.begin(), ws.end()), ws.end());
    if (ws.size() < 2) continue;
    size_t i = rng() % ws.size(), j = rng() % ws.size();
    if (i != j) qs.push_back({ws[i], ws[j]});
  }
  return qs;
}

struct Timing {
  double mean_ms = 0, p99_ms = 0;
};

// Same method as the FTS benchmark: with n = 1000, p99 is the sorted element at index 990.
Timing timeAll(size_t n, const std::function<void(size_t)>& run) {
  std::vector<double> ms(n);
  for (size_t i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    run(i);
    ms[i] = secondsSince(t0) * 1e3;
  }
  Timing t;
  for (double x : ms) t.mean_ms += x;
  t.mean_ms /= static_cast<double>(n);
  std::sort(ms.begin(), ms.end());
  t.p99_ms = ms[std::min(n - 1, n * 99 / 100)];
  return t;
}

// The text field gets the standard tokenizer with a lowercase filter. The vector field gets HNSW
// with inner product, M 16 and ef_construction 100, matching the peer.
zvec_collection_t* buildOurs(const std::string& dir, const std::vector<std::string>& texts,
                             const std::vector<std::vector<float>>& vecs) {
  auto* s = zvec_collection_schema_create("hybrid");
  auto* ft = zvec_field_schema_create("text", ZVEC_DATA_TYPE_STRING, true, 0);
  auto* fp = zvec_index_params_create(ZVEC_INDEX_TYPE_FTS);
  auto* filters = zvec_string_array_create(1);
  zvec_string_array_add(filters, 0, "lowercase");
  zvec_index_params_set_fts_params(fp, "standard", filters, nullptr);
  zvec_string_array_destroy(filters);
  if (zvec_field_schema_set_index_params(ft, fp) != ZVEC_OK) die("fts params");
  zvec_index_params_destroy(fp);
  auto* fv = zvec_field_schema_create("emb", ZVEC_DATA_TYPE_VECTOR_FP32, true, kDim);
  auto* vp = zvec_index_params_create(ZVEC_INDEX_TYPE_HNSW);
  zvec_index_params_set_metric_type(vp, ZVEC_METRIC_TYPE_IP);
  zvec_index_params_set_hnsw_params(vp, 16, 100);
  if (zvec_field_schema_set_index_params(fv, vp) != ZVEC_OK) die("hnsw params");
  zvec_index_params_destroy(vp);
  for (auto* f : {ft, fv}) {
    if (zvec_collection_schema_add_field(s, f) != ZVEC_OK) die("add field");
    zvec_field_schema_destroy(f);
  }
  zvec_collection_t* c = nullptr;
  if (zvec_collection_create_and_open(dir.c_str(), s, nullptr, &c) != ZVEC_OK) die("create");
  zvec_collection_schema_destroy(s);
  std::vector<zvec_doc_t*> docs;
  // Upserts go in batches of 1,000. The primary key is the decimal row index, which queryOurs
  // parses back and which matches the peer's labels.
  for (size_t at = 0; at < texts.size(); at += 1000) {
    docs.clear();
    for (size_t i = at; i < std::min(texts.size(), at + 1000); ++i) {
      auto* d = zvec_doc_create();
      zvec_doc_set_pk(d, std::to_string(i).c_str());
      zvec_doc_add_field_by_value(d, "text", ZVEC_DATA_TYPE_STRING, texts[i].data(),
                                  texts[i].size());
      // Byte length of kDim 4-byte floats.
      zvec_doc_add_field_by_value(d, "emb", ZVEC_DATA_TYPE_VECTOR_FP32, vecs[i].data(), kDim * 4);
      docs.push_back(d);
    }
    size_t ok = 0, failed = 0;
    // Any rejected document aborts the run, since a missing row would skew both timing and
    // overlap.
    if (zvec_collection_upsert(c, docs.data(), docs.size(), &ok, &failed) != ZVEC_OK || failed)
      die("upsert");
    for (auto* d : docs) zvec_doc_destroy(d);
  }
  return c;
}

// One hybrid query through the C interface; the ids of the fused top-10.
std::vector<uint64_t> queryOurs(zvec_collection_t* c, const std::string& text,
                                const std::vector<float>& v) {
  // One full-text sub-query on text and one vector sub-query on emb, each with kCandidates
  // candidates, fused by RRF into the top 10. Ids are the parsed primary keys.
  auto* mq = zvec_multi_query_create();
  zvec_multi_query_set_topk(mq, 10);
  auto* s1 = zvec_sub_query_create();
  zvec_sub_query_set_field_name(s1, "text");
  auto* f = zvec_fts_create();
  zvec_fts_set_match_string(f, text.c_str());
  zvec_sub_query_set_fts(s1, f);
  zvec_fts_destroy(f);
  zvec_sub_query_set_num_candidates(s1, kCandidates);
  zvec_multi_query_add_sub_query(mq, s1);
  zvec_sub_query_destroy(s1);
  auto* s2 = zvec_sub_query_create();
  zvec_sub_query_set_field_name(s2, "emb");
  zvec_sub_query_set_query_vector(s2, v.data(), kDim * 4);
  zvec_sub_query_set_num_candidates(s2, kCandidates);
  zvec_multi_query_add_sub_query(mq, s2);
  zvec_sub_query_destroy(s2);
  zvec_multi_query_set_rerank_rrf(mq, kRrf);
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  if (zvec_collection_multi_query(c, mq, &docs, &n) != ZVEC_OK) die("multi-query");
  zvec_multi_query_destroy(mq);
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < n; ++i)
    ids.push_back(std::strtoull(zvec_doc_get_pk_pointer(docs[i]), nullptr, 10));
  zvec_docs_free(docs, n);
  return ids;
}

// The peer's merge: reciprocal rank over the two candidate lists.
[[maybe_unused]] std::vector<uint64_t> rrfMerge(const std::vector<uint64_t>& a,
                                                const std::vector<uint64_t>& b) {
  // Scores are kept in first-seen order and found by linear search, which is enough for at most 40
  // entries. Example: ranks 1 and 3 give 1/61 + 1/63 ≈ 0.0323, which beats rank 1 in one list
  // alone (≈ 0.0164).
  std::vector<std::pair<uint64_t, double>> acc;
  auto add = [&](const std::vector<uint64_t>& list) {
    for (size_t r = 0; r < list.size(); ++r) {
      auto it = std::find_if(acc.begin(), acc.end(), [&](auto& p) { return p.first == list[r]; });
      if (it == acc.end()) {
        acc.push_back({list[r], 0});
        it = acc.end() - 1;
      }
      it->second += 1.0 / (kRrf + double(r + 1));
    }
  };
  add(a);
  add(b);
  // A stable sort leaves tied documents in first-seen order, so list a wins ties.
  std::stable_sort(acc.begin(), acc.end(), [](auto& x, auto& y) { return x.second > y.second; });
  std::vector<uint64_t> out;
  for (size_t i = 0; i < acc.size() && i < 10; ++i) out.push_back(acc[i].first);
  return out;
}

}  // namespace

int main() {
  std::string path = "bench/data/text.tsv";
  if (const char* p = std::getenv("BENCH_HYBRID_DATA")) path = p;
  // A missing corpus exits with 0 so the rest of the benchmarks still run.
  if (!fs::exists(path)) {
    std::printf("zvec_hybrid_bench: no text corpus (run scripts/bench-data-text); skipped\n");
    return 0;
  }
  size_t cap = 200000;
  if (const char* c = std::getenv("BENCH_HYBRID_DOCS")) cap = std::strtoull(c, nullptr, 10);
  int rounds = 3;
  // Values below 1, or unparsable ones, become a single round.
  if (const char* r = std::getenv("BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  auto texts = loadTexts(path, cap);
  auto t0 = Clock::now();
  // IDF comes from the loaded documents only, and queries are embedded with the same statistics.
  Embedder emb(texts);
  std::vector<std::vector<float>> vecs;
  vecs.reserve(texts.size());
  for (auto& t : texts) vecs.push_back(emb.embed(t));
  auto queries = drawQueries(texts, 1000);
  std::vector<std::string> qtext;
  std::vector<std::vector<float>> qvec;
  for (auto& [a, b] : queries) {
    // The same joined string feeds the full-text leg and the query embedding.
    qtext.push_back(a + " " + b);
    qvec.push_back(emb.embed(qtext.back()));
  }
  std::printf("corpus: %s, %zu documents, vectors made in %.1f s\n", path.c_str(), texts.size(),
              secondsSince(t0));
  std::string work = "bench/data/hybrid-bench";
  fs::remove_all(work);
  fs::create_directories(work);

  t0 = Clock::now();
  // Build time covers upserts into both the full-text and the HNSW index.
  auto* c = buildOurs(work + "/store", texts, vecs);
  std::printf("ours: loaded (full text + HNSW) in %.1f s\n", secondsSince(t0));

#if defined(KVL_HAVE_XAPIAN) && defined(KVL_HAVE_HNSWLIB)
  t0 = Clock::now();
  {
    Xapian::WritableDatabase wdb(work + "/xapian", Xapian::DB_CREATE_OR_OVERWRITE);
    Xapian::TermGenerator tg;
    for (size_t d = 0; d < texts.size(); ++d) {
      Xapian::Document doc;
      tg.set_document(doc);
      tg.index_text(texts[d]);
      // Xapian numbers documents from 1, so the peer subtracts 1 to get row d.
      wdb.add_document(doc);  // document id d + 1
    }
    wdb.commit();
  }
  Xapian::Database xdb(work + "/xapian");
  hnswlib::InnerProductSpace space(kDim);
  // hnswlib arguments: capacity, M 16, ef_construction 100, and 100 as the random seed.
  hnswlib::HierarchicalNSW<float> hl(&space, texts.size(), 16, 100, 100);
  for (size_t d = 0; d < texts.size(); ++d) hl.addPoint(vecs[d].data(), d);
  hl.setEf(kEf);
  std::printf("peer: Xapian + hnswlib built in %.1f s\n", secondsSince(t0));
  Xapian::Enquire enq(xdb);
  enq.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0.5));
  auto peer = [&](size_t i) {
    enq.set_query(Xapian::Query(Xapian::Query::OP_OR, Xapian::Query(queries[i].first),
                                Xapian::Query(queries[i].second)));
    Xapian::MSet ms = enq.get_mset(0, kCandidates);
    std::vector<uint64_t> a, b;
    for (auto it = ms.begin(); it != ms.end(); ++it) a.push_back(*it - 1);
    // searchKnn's queue pops the farthest hit first, so the list is reversed afterwards.
    auto knn = hl.searchKnn(qvec[i].data(), kCandidates);
    while (!knn.empty()) {
      b.push_back(knn.top().second);
      knn.pop();
    }
    std::reverse(b.begin(), b.end());  // best first
    return rrfMerge(a, b);
  };
#endif
  volatile size_t sink = 0;
  auto ours = [&](size_t i) { return queryOurs(c, qtext[i], qvec[i]); };
  double overlap = 0;
#if defined(KVL_HAVE_XAPIAN) && defined(KVL_HAVE_HNSWLIB)
  // The share of our ids also in the peer's list, divided by the longer list's length; an empty
  // peer list counts as 1. This pass also runs every query on both sides before the timed rounds.
  for (size_t i = 0; i < qtext.size(); ++i) {
    auto x = ours(i), y = peer(i);
    size_t same = 0;
    for (auto id : x) same += std::find(y.begin(), y.end(), id) != y.end();
    overlap += y.empty() ? 1.0 : double(same) / double(std::max(x.size(), y.size()));
  }
  overlap /= double(qtext.size());
#endif
  std::vector<double> om, op, pm, pp, ratio;
  // Ours and the peer alternate inside each round.
  for (int r = 0; r < rounds; ++r) {
    auto o = timeAll(qtext.size(), [&](size_t i) { sink = sink + ours(i).size(); });
    om.push_back(o.mean_ms);
    op.push_back(o.p99_ms);
#if defined(KVL_HAVE_XAPIAN) && defined(KVL_HAVE_HNSWLIB)
    auto p = timeAll(qtext.size(), [&](size_t i) { sink = sink + peer(i).size(); });
    pm.push_back(p.mean_ms);
    pp.push_back(p.p99_ms);
    ratio.push_back(o.mean_ms / p.mean_ms);
#endif
  }
  std::printf("\n%-40s %9s %9s %9s %9s %8s %15s  %s\n", "measurement", "ours ms", "ours p99",
              "peer ms", "peer p99", "ratio", "spread", "targets (pass / world-class)");
  // Without a peer both bounds are 0, and the spread is shown as the range lo..hi.
  double lo = ratio.empty() ? 0 : *std::min_element(ratio.begin(), ratio.end());
  double hi = ratio.empty() ? 0 : *std::max_element(ratio.begin(), ratio.end());
  std::printf("%-40s %9.3f %9.3f %9.3f %9.3f %8.2f %7.2f..%-7.2f  %s\n",
              "8 hybrid BM25+kNN RRF k60 top-10", median(om), median(op), median(pm), median(pp),
              median(ratio), lo, hi, "<= 1.1x / <= 0.8x");
  std::printf("top-10 overlap ours vs peer: %.3f (tokenisers and graphs differ)\n", overlap);
  // The collection is closed before its directory is deleted.
  zvec_collection_close(c);
  fs::remove_all(work);
  return 0;
}
