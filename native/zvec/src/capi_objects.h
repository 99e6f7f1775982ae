// The C interface's opaque objects, defined over the store's C++ types.
//
// What: each struct named in zvec/zvec_c_api.h is a thin owner of one C++
// value; the C functions create, fill and read them. Query objects are
// plain descriptions; the collection is a shared_ptr so that open iterators
// keep it alive.
// Thread-safety: as stated by the C header (only collections are shared).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/roaring.h"

#include "storage/collection.h"
#include "zvec/zvec_c_api.h"

struct zvec_config_log {
  int level = ZVEC_LOG_LEVEL_WARN;
};

struct zvec_config_data {
  uint64_t memory_limit = 0;
  uint32_t query_threads = 0;
  uint32_t optimize_threads = 0;
  std::unique_ptr<zvec_config_log> log;
};

struct zvec_collection_schema {
  zvec::storage::Schema schema;
};

struct zvec_field_schema {
  zvec::storage::ColumnDef def;
};

struct zvec_index_params {
  zvec::storage::IndexDef def;
};

struct zvec_string_array {
  std::vector<std::string> items;
};

struct zvec_collection_options {
  zvec::storage::Options opts;
};

struct zvec_collection {
  std::shared_ptr<zvec::storage::Collection> coll;
};

struct zvec_collection_stats {
  uint64_t doc_count = 0;
  uint64_t journal_length = 0;
};

struct zvec_doc {
  zvec::storage::Document d;
};

struct zvec_fts {
  std::optional<std::string> match_string;
  std::optional<std::string> query_string;
};

struct zvec_query_params_fts {
  bool and_op = false;
};

struct zvec_query_params_hnsw {
  int ef = 0;
  bool linear = false;
};

struct zvec_vector_query {
  int topk = 10;
  std::optional<std::string> field;
  std::vector<float> vector;
  std::optional<std::string> filter;
  std::optional<zvec_fts> fts;
  std::optional<std::vector<std::string>> output_fields;
  bool include_vector = false;
  std::optional<zvec_query_params_fts> fts_params;
  std::optional<zvec_query_params_hnsw> hnsw_params;
};

struct zvec_sub_query {
  std::optional<std::string> field;
  std::vector<float> vector;
  std::optional<zvec_fts> fts;
  std::optional<zvec_query_params_fts> fts_params;
  std::vector<uint32_t> sparse_indices;
  std::vector<float> sparse_values;
  int num_candidates = 0;
};

struct zvec_multi_query {
  int topk = 10;
  std::optional<std::string> filter;
  std::optional<std::vector<std::string>> output_fields;
  bool include_vector = false;
  std::vector<zvec_sub_query> subs;
  std::vector<double> weights;  // empty: reciprocal-rank fusion (unless summed)
  int rrf_k = 60;
  bool sum = false;              // summed fusion (zvec_multi_query_set_rerank_sum)
  std::vector<uint16_t> groups;  // summed: each leg's required group, 0 for none
};

struct zvec_iterator_options {
  std::optional<std::vector<std::string>> output_fields;
  bool include_vector = false;
};

struct zvec_doc_iterator {
  std::shared_ptr<zvec::storage::Collection> coll;
  // Heap-held so the position below stays valid.
  std::unique_ptr<zvec::storage::Collection::IterSnapshot> snapshot;
  std::optional<roaring::Roaring::const_iterator> pos;
  zvec::storage::OutputSpec out;
  bool registered = false;
};
