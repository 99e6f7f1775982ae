// What the store benchmarks built on the text corpus share: the corpus rows, the collection of
// the text rows (keyword, integer and full-text indexed text columns) built through the C
// interface, a BM25 query, timing helpers and the exit on a failed call.
//
// Thread-safety: plain functions without shared state (die() reads the calling thread's last
// error).
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "zvec/zvec_c_api.h"

namespace zvec_bench {

using Clock = std::chrono::steady_clock;

// One line of the corpus: "id<TAB>source<TAB>length<TAB>text".
struct Row {
  std::string id, source, text;
  int64_t length;
};

inline double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// CPU seconds used by this process so far (user + system): on a busy shared
// machine it shows the work of a pass apart from time spent waiting.
inline double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

inline long rssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// The corpus file (scripts/bench-data-text), or BENCH_STORE_DATA; empty when there is none.
inline std::string dataPath() {
  if (const char* p = std::getenv("BENCH_STORE_DATA")) return p;
  for (const char* p : {"bench/data/text.tsv", "bench/data/fts-corpus/text.tsv"})
    if (std::filesystem::exists(p)) return p;
  return "";
}

inline std::vector<Row> loadRows(const std::string& path, size_t cap) {
  std::vector<Row> rows;
  std::ifstream in(path);
  std::string line;
  while (rows.size() < cap && std::getline(in, line)) {
    size_t a = line.find('\t'), b = line.find('\t', a + 1), c = line.find('\t', b + 1);
    if (c == std::string::npos) continue;
    char* end = nullptr;
    long long len = std::strtoll(line.c_str() + b + 1, &end, 10);
    if (end == line.c_str() + b + 1) continue;  // a header line
    rows.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(c + 1), len});
  }
  return rows;
}

[[noreturn]] inline void die(const char* what) {
  char* e = nullptr;
  zvec_get_last_error(&e);
  std::fprintf(stderr, "bench: %s: %s\n", what, e ? e : "");
  std::exit(1);
}

// A collection of the text rows: "source" (keyword, inverted), "length" (integer, inverted) and
// "text" (full text, standard tokenizer).
inline zvec_collection_t* createStore(const std::string& path) {
  auto* s = zvec_collection_schema_create("bench");
  auto add = [&](const char* name, zvec_data_type_t t, zvec_index_type_t kind) {
    auto* f = zvec_field_schema_create(name, t, true, 0);
    auto* p = zvec_index_params_create(kind);
    if (kind == ZVEC_INDEX_TYPE_INVERT) zvec_index_params_set_invert_params(p, true, false);
    if (kind == ZVEC_INDEX_TYPE_FTS)
      zvec_index_params_set_fts_params(p, "standard", nullptr, nullptr);
    if (zvec_field_schema_set_index_params(f, p) != ZVEC_OK) die("index params");
    zvec_index_params_destroy(p);
    if (zvec_collection_schema_add_field(s, f) != ZVEC_OK) die("add field");
    zvec_field_schema_destroy(f);
  };
  add("source", ZVEC_DATA_TYPE_STRING, ZVEC_INDEX_TYPE_INVERT);
  add("length", ZVEC_DATA_TYPE_INT64, ZVEC_INDEX_TYPE_INVERT);
  add("text", ZVEC_DATA_TYPE_STRING, ZVEC_INDEX_TYPE_FTS);
  zvec_collection_t* c = nullptr;
  if (zvec_collection_create_and_open(path.c_str(), s, nullptr, &c) != ZVEC_OK) die("create");
  zvec_collection_schema_destroy(s);
  return c;
}

// Upserts `rows` through the C interface, `batch` per call (each call durable); the id of
// row i is `id_prefix` + its corpus id. Returns the seconds taken.
inline double upsertRows(zvec_collection_t* c, std::span<const Row> rows, size_t batch = 1000,
                         const std::string& id_prefix = "") {
  auto t0 = Clock::now();
  std::vector<zvec_doc_t*> docs;
  std::string id;
  for (size_t at = 0; at < rows.size(); at += batch) {
    size_t end = std::min(rows.size(), at + batch);
    docs.clear();
    for (size_t i = at; i < end; ++i) {
      auto* d = zvec_doc_create();
      id = id_prefix + rows[i].id;
      zvec_doc_set_pk(d, id.c_str());
      zvec_doc_add_field_by_value(d, "source", ZVEC_DATA_TYPE_STRING, rows[i].source.data(),
                                  rows[i].source.size());
      zvec_doc_add_field_by_value(d, "length", ZVEC_DATA_TYPE_INT64, &rows[i].length, 8);
      zvec_doc_add_field_by_value(d, "text", ZVEC_DATA_TYPE_STRING, rows[i].text.data(),
                                  rows[i].text.size());
      docs.push_back(d);
    }
    size_t ok = 0, failed = 0;
    if (zvec_collection_upsert(c, docs.data(), docs.size(), &ok, &failed) != ZVEC_OK || failed)
      die("upsert");
    for (auto* d : docs) zvec_doc_destroy(d);
  }
  return secondsSince(t0);
}

// Runs `q` (and destroys it); the number of hits. `what` names the query when it fails.
inline size_t runQuery(zvec_collection_t* c, zvec_vector_query_t* q, const char* what) {
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  if (zvec_collection_query(c, q, &docs, &n) != ZVEC_OK) die(what);
  zvec_docs_free(docs, n);
  zvec_vector_query_destroy(q);
  return n;
}

// BM25 top-10 of a match string; the number of hits.
inline size_t queryText(zvec_collection_t* c, const std::string& text) {
  auto* q = zvec_vector_query_create();
  zvec_vector_query_set_topk(q, 10);
  auto* f = zvec_fts_create();
  zvec_fts_set_match_string(f, text.c_str());
  zvec_vector_query_set_fts(q, f);
  zvec_fts_destroy(f);
  return runQuery(c, q, "text query");
}

inline uint64_t docCount(zvec_collection_t* c) {
  zvec_collection_stats_t* st = nullptr;
  if (zvec_collection_get_stats(c, &st) != ZVEC_OK) die("stats");
  const uint64_t n = zvec_collection_stats_get_doc_count(st);
  zvec_collection_stats_destroy(st);
  return n;
}

}  // namespace zvec_bench
