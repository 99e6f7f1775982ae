// kvl::store's table of the vector library's C functions.
//
// The binding calls the library only through the active Api table, so that tests can stand a
// fake in for single functions (an injected "maintenance operation" failure, a recorder of the
// parameters a query was built with) without a second build of the library. In production the
// table holds the library's own functions and never changes.
//
// Thread-safety: api() may be called from any thread. testing::ScopedApi swaps the table for
// the whole process; tests install it before starting any thread that uses the binding.
#pragma once

#include <zvec/zvec_c_api.h>

#include <cstdint>

// Every library function the binding calls.
#define KVL_ZVEC_FUNCTIONS(X)                    \
  X(zvec_is_initialized)                         \
  X(zvec_config_data_create)                     \
  X(zvec_config_data_destroy)                    \
  X(zvec_config_data_set_memory_limit)           \
  X(zvec_config_data_set_query_thread_count)     \
  X(zvec_config_data_set_optimize_thread_count)  \
  X(zvec_config_log_create_console)              \
  X(zvec_config_data_set_log_config)             \
  X(zvec_config_log_destroy)                     \
  X(zvec_initialize)                             \
  X(zvec_get_version)                            \
  X(zvec_get_last_error)                         \
  X(zvec_clear_last_error)                       \
  X(zvec_free)                                   \
  X(zvec_docs_free)                              \
  X(zvec_collection_schema_create)               \
  X(zvec_collection_schema_destroy)              \
  X(zvec_collection_schema_add_field)            \
  X(zvec_field_schema_create)                    \
  X(zvec_field_schema_destroy)                   \
  X(zvec_field_schema_set_index_params)          \
  X(zvec_index_params_create)                    \
  X(zvec_index_params_destroy)                   \
  X(zvec_index_params_set_invert_params)         \
  X(zvec_index_params_set_fts_params)            \
  X(zvec_index_params_set_metric_type)           \
  X(zvec_index_params_set_hnsw_params)           \
  X(zvec_index_params_set_quantize_type)         \
  X(zvec_index_params_set_ivf_params)            \
  X(zvec_string_array_create)                    \
  X(zvec_string_array_add)                       \
  X(zvec_string_array_destroy)                   \
  X(zvec_collection_options_create)              \
  X(zvec_collection_options_destroy)             \
  X(zvec_collection_options_set_read_only)       \
  X(zvec_collection_options_set_enable_mmap)     \
  X(zvec_collection_options_set_max_buffer_size) \
  X(zvec_collection_create_and_open)             \
  X(zvec_collection_open)                        \
  X(zvec_collection_close)                       \
  X(zvec_collection_destroy)                     \
  X(zvec_collection_flush)                       \
  X(zvec_collection_flush_beside)                \
  X(zvec_collection_set_write_sync)              \
  X(zvec_collection_optimize)                    \
  X(zvec_collection_add_column)                  \
  X(zvec_collection_add_columns)                 \
  X(zvec_set_thread_deadline)                    \
  X(zvec_collection_create_index)                \
  X(zvec_collection_ensure_index)                \
  X(zvec_collection_drop_index)                  \
  X(zvec_collection_get_stats)                   \
  X(zvec_collection_stats_get_doc_count)         \
  X(zvec_collection_stats_get_journal_length)    \
  X(zvec_collection_stats_destroy)               \
  X(zvec_doc_create)                             \
  X(zvec_doc_destroy)                            \
  X(zvec_doc_set_pk)                             \
  X(zvec_doc_add_field_by_value)                 \
  X(zvec_doc_set_field_null)                     \
  X(zvec_doc_get_pk_copy)                        \
  X(zvec_doc_get_pk_pointer)                     \
  X(zvec_doc_get_score)                          \
  X(zvec_doc_is_field_null)                      \
  X(zvec_doc_get_field_value_basic)              \
  X(zvec_doc_get_field_value_pointer)            \
  X(zvec_collection_upsert_each)                 \
  X(zvec_collection_delete)                      \
  X(zvec_collection_delete_by_filter)            \
  X(zvec_collection_write)                       \
  X(zvec_collection_fetch)                       \
  X(zvec_vector_query_create)                    \
  X(zvec_vector_query_destroy)                   \
  X(zvec_vector_query_set_topk)                  \
  X(zvec_vector_query_set_field_name)            \
  X(zvec_vector_query_set_query_vector)          \
  X(zvec_vector_query_set_filter)                \
  X(zvec_vector_query_set_fts)                   \
  X(zvec_vector_query_set_output_fields)         \
  X(zvec_vector_query_set_include_vector)        \
  X(zvec_vector_query_set_fts_params)            \
  X(zvec_vector_query_set_hnsw_params)           \
  X(zvec_fts_create)                             \
  X(zvec_fts_destroy)                            \
  X(zvec_fts_set_match_string)                   \
  X(zvec_fts_set_query_string)                   \
  X(zvec_query_params_fts_create)                \
  X(zvec_query_params_fts_destroy)               \
  X(zvec_query_params_hnsw_create)               \
  X(zvec_query_params_hnsw_destroy)              \
  X(zvec_collection_query)                       \
  X(zvec_collection_query_keys)                  \
  X(zvec_collection_count)                       \
  X(zvec_multi_query_create)                     \
  X(zvec_multi_query_destroy)                    \
  X(zvec_multi_query_set_topk)                   \
  X(zvec_multi_query_set_filter)                 \
  X(zvec_multi_query_set_output_fields)          \
  X(zvec_multi_query_set_include_vector)         \
  X(zvec_multi_query_add_sub_query)              \
  X(zvec_multi_query_set_rerank_weighted)        \
  X(zvec_multi_query_set_rerank_rrf)             \
  X(zvec_multi_query_set_rerank_sum)             \
  X(zvec_sub_query_create)                       \
  X(zvec_sub_query_destroy)                      \
  X(zvec_sub_query_set_field_name)               \
  X(zvec_sub_query_set_query_vector)             \
  X(zvec_sub_query_set_fts)                      \
  X(zvec_sub_query_set_fts_params)               \
  X(zvec_sub_query_set_sparse_vector)            \
  X(zvec_sub_query_set_num_candidates)           \
  X(zvec_collection_multi_query)                 \
  X(zvec_iterator_options_create)                \
  X(zvec_iterator_options_destroy)               \
  X(zvec_iterator_options_set_output_fields)     \
  X(zvec_iterator_options_set_include_vector)    \
  X(zvec_collection_create_iterator)             \
  X(zvec_doc_iterator_next)                      \
  X(zvec_doc_iterator_close)                     \
  X(zvec_analyzer_create)                        \
  X(zvec_analyzer_destroy)                       \
  X(zvec_analyzer_analyze)                       \
  X(zvec_analyzer_normalize)

namespace kvl::store {

struct Api {
#define KVL_ZVEC_MEMBER(name) decltype(&::name) name = &::name;
  KVL_ZVEC_FUNCTIONS(KVL_ZVEC_MEMBER)
#undef KVL_ZVEC_MEMBER
  // The pause between attempts of an operation refused during maintenance.
  void (*sleep_ms)(uint32_t ms) = nullptr;  // nullptr: sync::sleepMs
};

// The active table.
[[nodiscard]] const Api& api();

// The library's own functions (a copy to start a fake from).
[[nodiscard]] Api libraryApi();

namespace testing {

// Installs `a` as the active table for its lifetime and restores the previous one afterwards.
class ScopedApi {
 public:
  explicit ScopedApi(const Api& a);
  ~ScopedApi();
  ScopedApi(const ScopedApi&) = delete;
  ScopedApi& operator=(const ScopedApi&) = delete;

 private:
  const Api* prev_;
  Api own_;
};

}  // namespace testing

}  // namespace kvl::store
