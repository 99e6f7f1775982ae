// The vector store's storage layer side by side with SQLite in one run:
//   1  bulk upsert of the text rows (keyword, integer and full-text indexed
//      text columns), batches of 1,000, each call durable (log synced) --
//      peer: SQLite FTS5 through its C API (the same columns, the text
//      indexed), WAL, synchronous=NORMAL, 1,000 rows per transaction;
//   4  filter-only queries returning 10,000 keys: keyword term, integer range,
//      both -- peer: the same SQLite table through its B-tree indexes;
//  10  reopen after a clean shutdown up to the first answered BM25 query
//      (and a filter query), and reopen of a vector collection (HNSW) up to
//      the first answered k-NN query -- peer: a sequential read of the
//      collection's files (the I/O floor), right after each reopen.
//
// `--only=10` runs just the reopen part. Its collections are kept under
// bench/data/store-reopen/ and built only when missing (`--fresh` rebuilds
// them), so a change to open can be measured again in seconds.
//
// Data: bench/data/text.tsv ("id<TAB>source<TAB>length<TAB>text", made by
// scripts/bench-data-text) or BENCH_STORE_DATA; BENCH_STORE_DOCS caps the
// rows read; BENCH_ROUNDS sets the alternating rounds (default 3). The vector
// collection holds 200,000 seeded clustered 128-dimensional vectors
// (BENCH_FULL=1: 1,000,000; BENCH_REOPEN_VECTORS overrides).
// Method: each side gets an untimed warm pass where it makes sense, then the
// two are timed in alternating rounds (A B A B ...); the table shows medians
// over rounds and the ratio ours / peer with its spread (min..max of the
// per-round ratios). Query speed of the full-text index is measured by
// zvec_fts_bench; the B-tree table that answers 4 is loaded untimed.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zvec/zvec_c_api.h"
#include "zvec_store_common.h"
#ifdef KVL_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace fs = std::filesystem;

namespace {

using namespace zvec_bench;

size_t queryStore(zvec_collection_t* c, const std::string& filter, int topk) {
  auto* q = zvec_vector_query_create();
  zvec_vector_query_set_topk(q, topk);
  zvec_vector_query_set_filter(q, filter.c_str());
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  if (zvec_collection_query(c, q, &docs, &n) != ZVEC_OK) die("query");
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) bytes += std::strlen(zvec_doc_get_pk_pointer(docs[i]));
  zvec_docs_free(docs, n);
  zvec_vector_query_destroy(q);
  return n + (bytes == 0);  // keep the key reads
}

#ifdef KVL_HAVE_SQLITE
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite: %s: %s\n", sql, err);
    std::exit(1);
  }
}

double loadSqlite(sqlite3* db, const std::vector<Row>& rows) {
  auto t0 = Clock::now();
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=NORMAL");
  exec(db, "CREATE TABLE docs(id TEXT PRIMARY KEY, source TEXT, length INTEGER, text TEXT)");
  exec(db, "CREATE INDEX docs_source ON docs(source)");
  exec(db, "CREATE INDEX docs_length ON docs(length)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO docs VALUES(?,?,?,?)", -1, &st, nullptr);
  for (size_t at = 0; at < rows.size(); at += 1000) {
    exec(db, "BEGIN");
    for (size_t i = at; i < std::min(rows.size(), at + 1000); ++i) {
      sqlite3_bind_text(st, 1, rows[i].id.data(), static_cast<int>(rows[i].id.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(st, 2, rows[i].source.data(), static_cast<int>(rows[i].source.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, rows[i].length);
      sqlite3_bind_text(st, 4, rows[i].text.data(), static_cast<int>(rows[i].text.size()),
                        SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) {
        std::fprintf(stderr, "sqlite insert: %s\n", sqlite3_errmsg(db));
        std::exit(1);
      }
      sqlite3_reset(st);
    }
    exec(db, "COMMIT");
  }
  sqlite3_finalize(st);
  return secondsSince(t0);
}

// Measurement 1, peer: an FTS5 table holding the same columns, the text indexed.
double loadFts5(sqlite3* db, const std::vector<Row>& rows) {
  auto t0 = Clock::now();
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=NORMAL");
  exec(db,
       "CREATE VIRTUAL TABLE fts USING fts5(id UNINDEXED, source UNINDEXED, length UNINDEXED, "
       "text)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO fts VALUES(?,?,?,?)", -1, &st, nullptr);
  for (size_t at = 0; at < rows.size(); at += 1000) {
    exec(db, "BEGIN");
    for (size_t i = at; i < std::min(rows.size(), at + 1000); ++i) {
      sqlite3_bind_text(st, 1, rows[i].id.data(), static_cast<int>(rows[i].id.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(st, 2, rows[i].source.data(), static_cast<int>(rows[i].source.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(st, 3, rows[i].length);
      sqlite3_bind_text(st, 4, rows[i].text.data(), static_cast<int>(rows[i].text.size()),
                        SQLITE_STATIC);
      if (sqlite3_step(st) != SQLITE_DONE) {
        std::fprintf(stderr, "fts5 insert: %s\n", sqlite3_errmsg(db));
        std::exit(1);
      }
      sqlite3_reset(st);
    }
    exec(db, "COMMIT");
  }
  sqlite3_finalize(st);
  return secondsSince(t0);
}

size_t querySqlite(sqlite3* db, const std::string& where, int limit) {
  std::string sql = "SELECT id FROM docs WHERE " + where + " LIMIT " + std::to_string(limit);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  size_t n = 0, bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    bytes += static_cast<size_t>(sqlite3_column_bytes(st, 0));
    ++n;
  }
  sqlite3_finalize(st);
  return n + (bytes == 0);
}
#endif

// Reads every file under `dir` sequentially (the I/O floor of a reopen).
double readAll(const std::string& dir) {
  auto t0 = Clock::now();
  std::vector<char> buf(1 << 20);
  size_t total = 0;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    int fd = ::open(e.path().c_str(), O_RDONLY);
    if (fd < 0) continue;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
    ::close(fd);
  }
  return secondsSince(t0) + (total == 0 ? 0 : 0);
}

// Latency of one small write plus fdatasync here: the price of a durable call.
double fsyncMs(const std::string& dir) {
  std::string p = dir + "/fsync-probe";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  char block[4096] = {};
  auto t0 = Clock::now();
  for (int i = 0; i < 50; ++i) {
    if (::write(fd, block, sizeof block) < 0) break;
    ::fdatasync(fd);
  }
  double ms = secondsSince(t0) * 1000 / 50;
  ::close(fd);
  fs::remove(p);
  return ms;
}

struct Line {
  std::string what;
  double ours, peer;
  std::vector<double> ratios;
  std::string unit, target;
};

// Measurement 10: `rounds` reopens after a clean shutdown, each timed up to
// its first answer (`first` runs the queries) and followed by a sequential
// read of the same files; the first pass warms the page cache for both and
// is not counted. Leaves the collection open in *c after the last pass when
// `keep_open`.
template <class First>
Line measureReopen(const std::string& what, const std::string& dir, int rounds, First first,
                   zvec_collection_t** c, bool keep_open) {
  std::vector<double> ours, floor, ratio;
  for (int r = 0; r < rounds + 1; ++r) {
    auto t0 = Clock::now();
    double cpu0 = cpuSeconds();
    if (zvec_collection_open(dir.c_str(), nullptr, c) != ZVEC_OK) die("open");
    first(*c);
    double s = secondsSince(t0);
    double cpu = cpuSeconds() - cpu0;
    double f = readAll(dir);
    if (r > 0) {
      ours.push_back(s);
      floor.push_back(f);
      ratio.push_back(s / f);
    }
    std::printf("reopen %s pass %d: %.3f s (%.3f s CPU), files read in %.3f s\n", what.c_str(), r,
                s, cpu, f);
    if (r < rounds || !keep_open) {
      if (zvec_collection_close(*c) != ZVEC_OK) die("close");
      *c = nullptr;
    }
  }
  return {"10 reopen to first " + what + " (s)",
          median(ours),
          median(floor),
          ratio,
          "s",
          "pass <=5s and <=3x floor; world <=1s and <=1.5x"};
}

constexpr uint32_t kVecDim = 128;

// Seeded Gaussian mixture (1,024 centres): clustered like real embeddings,
// so the graph is built and searched as it would be in use.
std::vector<float> clusteredVectors(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> wide(0.0f, 1.0f), noise(0.0f, 0.5f);
  std::vector<float> centres(1024 * kVecDim);
  for (auto& x : centres) x = wide(rng);
  std::uniform_int_distribution<uint32_t> pick(0, 1023);
  std::vector<float> out(n * kVecDim);
  for (size_t i = 0; i < n; ++i) {
    const float* c = &centres[size_t{pick(rng)} * kVecDim];
    for (uint32_t j = 0; j < kVecDim; ++j) out[i * kVecDim + j] = c[j] + noise(rng);
  }
  return out;
}

// A collection of id + one HNSW-indexed vector column (M 16,
// ef_construction 100, l2), loaded 1,000 per call and closed cleanly.
void buildVectorStore(const std::string& dir, const std::vector<float>& vecs) {
  auto* s = zvec_collection_schema_create("bench_vec");
  auto* f = zvec_field_schema_create("vec", ZVEC_DATA_TYPE_VECTOR_FP32, false, kVecDim);
  auto* p = zvec_index_params_create(ZVEC_INDEX_TYPE_HNSW);
  zvec_index_params_set_metric_type(p, ZVEC_METRIC_TYPE_L2);
  zvec_index_params_set_hnsw_params(p, 16, 100);
  if (zvec_field_schema_set_index_params(f, p) != ZVEC_OK) die("hnsw params");
  if (zvec_collection_schema_add_field(s, f) != ZVEC_OK) die("add vector field");
  zvec_index_params_destroy(p);
  zvec_field_schema_destroy(f);
  zvec_collection_t* c = nullptr;
  if (zvec_collection_create_and_open(dir.c_str(), s, nullptr, &c) != ZVEC_OK) die("create");
  zvec_collection_schema_destroy(s);
  size_t n = vecs.size() / kVecDim;
  auto t0 = Clock::now();
  std::vector<zvec_doc_t*> docs;
  for (size_t at = 0; at < n; at += 1000) {
    docs.clear();
    for (size_t i = at; i < std::min(n, at + 1000); ++i) {
      auto* d = zvec_doc_create();
      zvec_doc_set_pk(d, ("v" + std::to_string(i)).c_str());
      zvec_doc_add_field_by_value(d, "vec", ZVEC_DATA_TYPE_VECTOR_FP32, &vecs[i * kVecDim],
                                  kVecDim * sizeof(float));
      docs.push_back(d);
    }
    size_t ok = 0, failed = 0;
    if (zvec_collection_upsert(c, docs.data(), docs.size(), &ok, &failed) != ZVEC_OK || failed)
      die("vector upsert");
    for (auto* d : docs) zvec_doc_destroy(d);
  }
  if (zvec_collection_close(c) != ZVEC_OK) die("close");
  std::printf("vector collection: %zu vectors loaded and closed in %.1f s\n", n, secondsSince(t0));
}

size_t queryKnn(zvec_collection_t* c, const float* q) {
  auto* vq = zvec_vector_query_create();
  zvec_vector_query_set_topk(vq, 10);
  zvec_vector_query_set_field_name(vq, "vec");
  zvec_vector_query_set_query_vector(vq, q, kVecDim * sizeof(float));
  return runQuery(c, vq, "k-NN query");
}

size_t vectorCount() {
  if (const char* v = std::getenv("BENCH_REOPEN_VECTORS")) return std::strtoull(v, nullptr, 10);
  const char* full = std::getenv("BENCH_FULL");
  return full && *full == '1' ? 1000000 : 200000;
}

// The k-NN half of 10: a vector collection (built when missing, or always
// when `fresh`) reopened to its first k-NN answer.
Line reopenKnn(const std::string& dir, int rounds, bool fresh) {
  size_t n = vectorCount();
  if (fresh || !fs::exists(dir + "/db/CURRENT")) {
    fs::remove_all(dir);
    buildVectorStore(dir, clusteredVectors(n, 20260607));
  }
  auto q = clusteredVectors(1, 7);
  zvec_collection_t* c = nullptr;
  return measureReopen(
      "k-NN", dir, rounds,
      [&](zvec_collection_t* col) {
        if (queryKnn(col, q.data()) == 0) die("no k-NN hit after reopen");
      },
      &c, false);
}

void printLine(const Line& l) {
  double lo = l.ratios.empty() ? 0 : *std::min_element(l.ratios.begin(), l.ratios.end());
  double hi = l.ratios.empty() ? 0 : *std::max_element(l.ratios.begin(), l.ratios.end());
  std::printf("%-34s %12.3f %12.3f %7.2fx (%.2f..%.2f)  %-6s %s\n", l.what.c_str(), l.ours, l.peer,
              median(l.ratios), lo, hi, l.unit.c_str(), l.target.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool only_reopen = false, fresh = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--only=10") {
      only_reopen = true;
    } else if (a == "--fresh") {
      fresh = true;
    } else {
      std::fprintf(stderr, "usage: zvec_store_bench [--only=10 [--fresh]]\n");
      return 2;
    }
  }
  std::string path = dataPath();
  if (path.empty()) {
    std::printf("zvec_store_bench: no text corpus (run scripts/bench-data-text); skipped\n");
    return 0;
  }
  size_t cap = SIZE_MAX;
  if (const char* c = std::getenv("BENCH_STORE_DOCS")) cap = std::strtoull(c, nullptr, 10);
  int rounds = 3;
  if (const char* r = std::getenv("BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  auto rows = loadRows(path, cap);
  std::printf("corpus: %s, %zu documents\n", path.c_str(), rows.size());
  std::string work = "bench/data/store-bench";
  fs::remove_all(work);
  fs::create_directories(work);
  std::printf("fsync of a 4 KiB write here: %.2f ms\n", fsyncMs(work));

  // Filter values: the most frequent source, and a length range holding
  // at least 10,000 rows.
  std::map<std::string, size_t> by_source;
  std::vector<int64_t> lengths;
  for (auto& r : rows) {
    ++by_source[r.source];
    lengths.push_back(r.length);
  }
  std::string top_source;
  size_t top_n = 0;
  for (auto& [s, n] : by_source)
    if (n > top_n) top_n = n, top_source = s;
  std::sort(lengths.begin(), lengths.end());
  int64_t lo = lengths[lengths.size() / 3], hi = lengths[lengths.size() / 3 * 2];
  struct Q {
    std::string name, ours, peer;
  } queries[] = {
      {"4 filter: keyword term", "source = '" + top_source + "'", "source = '" + top_source + "'"},
      {"4 filter: integer range",
       "length >= " + std::to_string(lo) + " and length <= " + std::to_string(hi),
       "length BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi)},
      {"4 filter: both",
       "source = '" + top_source + "' and length >= " + std::to_string(lo) +
           " and length <= " + std::to_string(hi),
       "source = '" + top_source + "' AND length BETWEEN " + std::to_string(lo) + " AND " +
           std::to_string(hi)},
  };

  // A word of the first document: the BM25 query answered first after reopen.
  std::string first_word = rows.front().text.substr(0, rows.front().text.find(' '));

  auto firstText = [&](zvec_collection_t* col) {
    if (queryText(col, first_word) == 0) die("no BM25 hit after reopen");
    queryStore(col, queries[0].ours, 10);
  };
  if (only_reopen) {
    std::string keep = "bench/data/store-reopen";
    std::string text_dir = keep + "/text";
    if (fresh || !fs::exists(text_dir + "/db/CURRENT")) {
      fs::remove_all(text_dir);
      auto* c = createStore(text_dir);
      double s = upsertRows(c, rows);
      if (zvec_collection_close(c) != ZVEC_OK) die("close");
      std::printf("text collection: loaded and closed in %.1f s\n", s);
    }
    zvec_collection_t* c = nullptr;
    std::vector<Line> lines;
    lines.push_back(measureReopen("BM25", text_dir, rounds, firstText, &c, false));
    lines.push_back(reopenKnn(keep + "/vectors", rounds, fresh));
    std::printf("\n%-34s %12s %12s %22s  %-6s %s\n", "measurement", "ours", "peer",
                "ratio (spread)", "unit", "targets");
    for (auto& l : lines) printLine(l);
    std::printf("peer of 10: sequential read of the collection's files (warm page cache)\n");
    return 0;
  }

  // --- 1: bulk load, alternating rounds, fresh directories each time.
  std::vector<double> ours_load, peer_load, load_ratio;
  std::string store_dir;
#ifdef KVL_HAVE_SQLITE
  sqlite3* db = nullptr;
#endif
  for (int r = 0; r < rounds; ++r) {
    store_dir = work + "/store" + std::to_string(r);
    auto* c = createStore(store_dir);
    double ours = upsertRows(c, rows);
    ours_load.push_back(rows.size() / ours);
    bool last = r == rounds - 1;
    if (!last) {
      zvec_collection_destroy(c);
    } else if (zvec_collection_close(c) != ZVEC_OK) {
      die("close");
    }
#ifdef KVL_HAVE_SQLITE
    {
      std::string fp = work + "/fts5-" + std::to_string(r) + ".db";
      sqlite3* fdb = nullptr;
      sqlite3_open(fp.c_str(), &fdb);
      double peer = loadFts5(fdb, rows);
      peer_load.push_back(rows.size() / peer);
      load_ratio.push_back(peer / ours);
      sqlite3_close(fdb);
      fs::remove(fp);
      fs::remove(fp + "-wal");
      fs::remove(fp + "-shm");
    }
    if (last) {
      std::string sp = work + "/sqlite.db";
      sqlite3_open(sp.c_str(), &db);
      (void)loadSqlite(db, rows);  // the B-tree table answering 4, untimed
    }
#endif
    std::printf("round %d: ours %.0f docs/s%s\n", r, rows.size() / ours,
                peer_load.empty()
                    ? ""
                    : (", sqlite " + std::to_string(int(peer_load.back())) + " docs/s").c_str());
  }

  // --- 10: reopen to the first answered query, against reading the files.
  zvec_collection_t* c = nullptr;
  Line reopen_text = measureReopen("BM25", store_dir, rounds, firstText, &c, true);

  // --- 4: filter-only queries returning 10,000 keys, alternating rounds.
  std::vector<Line> lines;
  lines.push_back({"1 bulk upsert (docs/s, higher=better)", median(ours_load), median(peer_load),
                   load_ratio, "doc/s", "pass >=1x and >=100k/s; world >=2x"});
  for (auto& q : queries) {
    std::vector<double> ours_ms, peer_ms, ratio;
    size_t got_ours = queryStore(c, q.ours, 10000);
    size_t got_peer = 0;
#ifdef KVL_HAVE_SQLITE
    got_peer = querySqlite(db, q.peer, 10000);
#endif
    for (int r = 0; r < rounds * 2; ++r) {
      constexpr int kReps = 20;
      auto t0 = Clock::now();
      for (int i = 0; i < kReps; ++i) queryStore(c, q.ours, 10000);
      double o = secondsSince(t0) * 1000 / kReps;
      ours_ms.push_back(o);
#ifdef KVL_HAVE_SQLITE
      t0 = Clock::now();
      for (int i = 0; i < kReps; ++i) querySqlite(db, q.peer, 10000);
      double p = secondsSince(t0) * 1000 / kReps;
      peer_ms.push_back(p);
      ratio.push_back(o / p);
#endif
    }
    lines.push_back(
        {q.name + " (" + std::to_string(got_ours) + "/" + std::to_string(got_peer) + " keys)",
         median(ours_ms), median(peer_ms), ratio, "ms", "pass <=1x and <5ms; world <=0.25x"});
  }
  lines.push_back(reopen_text);
  lines.push_back(reopenKnn(work + "/vectors", rounds, true));

  std::printf("\n%-34s %12s %12s %22s  %-6s %s\n", "measurement", "ours", "peer", "ratio (spread)",
              "unit", "targets");
  for (auto& l : lines) printLine(l);
  std::printf(
      "peer of 1: SQLite FTS5 (WAL, synchronous=NORMAL); of 4: SQLite table with B-tree "
      "indexes; of 10: sequential read of the collection's files (warm page cache)\n");
  std::printf("peak RSS of the run: %ld MB\n", rssMb());
  zvec_collection_close(c);
#ifdef KVL_HAVE_SQLITE
  if (db) sqlite3_close(db);
#endif
  fs::remove_all(work);
  return 0;
}
