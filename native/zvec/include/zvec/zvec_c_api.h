/*
 * zvec_c_api.h -- the flat C interface of the embedded vector store.
 *
 * What: every object of the store (configuration, schemas, index parameters,
 * collection options, collections, documents, queries, iterators) is an opaque
 * handle created and destroyed through the functions below. Functions that can
 * fail return a zvec_status_t; on any status other than ZVEC_OK the calling
 * thread's last-error text describes the failure (zvec_get_last_error).
 *
 * Thread-safety: a collection handle may be used from many threads at once
 * (queries, writes, flush/optimize); the store serialises what must be
 * serialised. Every other object (schema, document being built, query,
 * options, iterator) belongs to one thread at a time. The last-error text is
 * kept per thread.
 *
 * Ownership, in short:
 *   - *_create returns a new object (NULL when out of memory or on a bad
 *     argument) that the caller releases with the matching *_destroy.
 *   - "copies": the callee copies the argument; the caller still owns and
 *     destroys its object.
 *   - "takes over": on ZVEC_OK the callee owns the argument and the caller
 *     must not destroy it; on failure the caller still owns it.
 *   - Texts passed in are NUL-terminated and only read during the call.
 *   - Document arrays returned by fetch/query/multi-query are released with
 *     zvec_docs_free (array and every document); a document from an iterator
 *     is released with zvec_doc_destroy. Texts the store copies out (primary
 *     keys, error texts) are released with zvec_free (or libc free: the store
 *     allocates them with malloc).
 *   - Pointers into a document (zvec_doc_get_field_value_pointer,
 *     zvec_doc_get_pk_pointer) stay valid until the document is released.
 */
#ifndef ZVEC_ZVEC_C_API_H
#define ZVEC_ZVEC_C_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define ZVEC_API __declspec(dllexport)
#else
#define ZVEC_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Status codes. 0 is success; every other value names the failure.         */
typedef enum zvec_status {
  ZVEC_OK = 0,
  ZVEC_NOT_FOUND = 1,
  ZVEC_ALREADY_EXISTS = 2,
  ZVEC_INVALID_ARGUMENT = 3,
  ZVEC_PERMISSION_DENIED = 4,
  ZVEC_FAILED_PRECONDITION = 5,
  ZVEC_RESOURCE_EXHAUSTED = 6,
  ZVEC_UNAVAILABLE = 7,
  ZVEC_INTERNAL = 8,
  ZVEC_NOT_SUPPORTED = 9,
  ZVEC_UNKNOWN = 10,
  ZVEC_DEADLINE_EXCEEDED = 11 /* the calling thread's deadline passed (see below) */
} zvec_status_t;

/* Column data types (codes are part of the interface). */
typedef enum zvec_data_type {
  ZVEC_DATA_TYPE_UNDEFINED = 0,
  ZVEC_DATA_TYPE_STRING = 2,
  ZVEC_DATA_TYPE_BOOL = 3,
  ZVEC_DATA_TYPE_INT32 = 4,
  ZVEC_DATA_TYPE_INT64 = 5,
  ZVEC_DATA_TYPE_FLOAT = 8,
  ZVEC_DATA_TYPE_DOUBLE = 9,
  ZVEC_DATA_TYPE_VECTOR_FP32 = 23,
  ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32 = 31,
  ZVEC_DATA_TYPE_ARRAY_STRING = 41,
  ZVEC_DATA_TYPE_ARRAY_INT64 = 44,
  ZVEC_DATA_TYPE_ARRAY_DOUBLE = 48,
  /* Not a type: widens the enum so that any int code a caller passes is a valid value of it
     (unknown codes are then refused as ZVEC_INVALID_ARGUMENT rather than being undefined). */
  ZVEC_DATA_TYPE_MAX_ENUM_ = 0x7FFFFFFF
} zvec_data_type_t;

/* Index kinds. */
typedef enum zvec_index_type {
  ZVEC_INDEX_TYPE_NONE = 0,
  ZVEC_INDEX_TYPE_HNSW = 1,
  ZVEC_INDEX_TYPE_IVF = 2,
  ZVEC_INDEX_TYPE_FLAT = 3,
  ZVEC_INDEX_TYPE_INVERT = 10,
  ZVEC_INDEX_TYPE_FTS = 11
} zvec_index_type_t;

/* Distance metrics of dense-vector indexes. */
typedef enum zvec_metric_type {
  ZVEC_METRIC_TYPE_UNDEFINED = 0,
  ZVEC_METRIC_TYPE_L2 = 1,     /* squared Euclidean distance, smallest first */
  ZVEC_METRIC_TYPE_IP = 2,     /* inner product, largest first */
  ZVEC_METRIC_TYPE_COSINE = 3  /* 1 - cosine similarity, smallest first */
} zvec_metric_type_t;

/* Vector quantisation of HNSW indexes. */
typedef enum zvec_quantize_type {
  ZVEC_QUANTIZE_TYPE_NONE = 0,
  ZVEC_QUANTIZE_TYPE_FP16 = 1,
  ZVEC_QUANTIZE_TYPE_INT8 = 2,
  ZVEC_QUANTIZE_TYPE_INT4 = 3,
  ZVEC_QUANTIZE_TYPE_RABITQ = 4
} zvec_quantize_type_t;

/* Log levels of zvec_config_log_create_console. */
typedef enum zvec_log_level {
  ZVEC_LOG_LEVEL_DEBUG = 0,
  ZVEC_LOG_LEVEL_INFO = 1,
  ZVEC_LOG_LEVEL_WARN = 2,
  ZVEC_LOG_LEVEL_ERROR = 3
} zvec_log_level_t;

/* Opaque objects. */
typedef struct zvec_config_data zvec_config_data_t;
typedef struct zvec_config_log zvec_config_log_t;
typedef struct zvec_collection_schema zvec_collection_schema_t;
typedef struct zvec_field_schema zvec_field_schema_t;
typedef struct zvec_index_params zvec_index_params_t;
typedef struct zvec_string_array zvec_string_array_t;
typedef struct zvec_collection_options zvec_collection_options_t;
typedef struct zvec_collection zvec_collection_t;
typedef struct zvec_collection_stats zvec_collection_stats_t;
typedef struct zvec_doc zvec_doc_t;
typedef struct zvec_vector_query zvec_vector_query_t;
typedef struct zvec_fts zvec_fts_t;
typedef struct zvec_query_params_fts zvec_query_params_fts_t;
typedef struct zvec_query_params_hnsw zvec_query_params_hnsw_t;
typedef struct zvec_multi_query zvec_multi_query_t;
typedef struct zvec_sub_query zvec_sub_query_t;
typedef struct zvec_iterator_options zvec_iterator_options_t;
typedef struct zvec_doc_iterator zvec_doc_iterator_t;

/* ------------------------------------------------------------------------ */
/* Process set-up. zvec_initialize may be called once; collections can be    */
/* opened without it (defaults apply).                                        */
ZVEC_API bool zvec_is_initialized(void);
ZVEC_API zvec_config_data_t* zvec_config_data_create(void);
ZVEC_API void zvec_config_data_destroy(zvec_config_data_t* config);
/* 0 keeps the store's default for each of these. */
ZVEC_API zvec_status_t zvec_config_data_set_memory_limit(zvec_config_data_t* config,
                                                         uint64_t bytes);
ZVEC_API zvec_status_t zvec_config_data_set_query_thread_count(zvec_config_data_t* config,
                                                               uint32_t count);
ZVEC_API zvec_status_t zvec_config_data_set_optimize_thread_count(zvec_config_data_t* config,
                                                                  uint32_t count);
/* A log configuration writing to standard error at `level` (zvec_log_level_t). */
ZVEC_API zvec_config_log_t* zvec_config_log_create_console(int level);
/* Takes over `log` on ZVEC_OK. */
ZVEC_API zvec_status_t zvec_config_data_set_log_config(zvec_config_data_t* config,
                                                       zvec_config_log_t* log);
ZVEC_API void zvec_config_log_destroy(zvec_config_log_t* log);
/* Reads `config` (the caller destroys it). Fails with ZVEC_FAILED_PRECONDITION
 * when already initialised. */
ZVEC_API zvec_status_t zvec_initialize(const zvec_config_data_t* config);
/* Static text, never freed. */
ZVEC_API const char* zvec_get_version(void);

/* ------------------------------------------------------------------------ */
/* Errors and memory.                                                         */
/* Stores in *out a malloc'd NUL-terminated copy of the calling thread's last
 * error text, or NULL when there is none. Always returns ZVEC_OK unless `out`
 * is NULL. The text stays the thread's last error until the next failure. */
ZVEC_API zvec_status_t zvec_get_last_error(char** out);
/* Clears the calling thread's last error text. */
ZVEC_API void zvec_clear_last_error(void);
/* Releases a text the store copied out (ids, error texts). NULL is allowed. */
ZVEC_API void zvec_free(void* ptr);
/* Releases a result of fetch/query/multi-query: every document and the array. */
ZVEC_API void zvec_docs_free(zvec_doc_t** docs, size_t count);

/* ------------------------------------------------------------------------ */
/* Schemas and index parameters.                                             */
ZVEC_API zvec_collection_schema_t* zvec_collection_schema_create(const char* name);
ZVEC_API void zvec_collection_schema_destroy(zvec_collection_schema_t* schema);
/* Copies `field`. Fails with ZVEC_ALREADY_EXISTS on a repeated column name. */
ZVEC_API zvec_status_t zvec_collection_schema_add_field(zvec_collection_schema_t* schema,
                                                        const zvec_field_schema_t* field);

/* `dimension` is the vector length for ZVEC_DATA_TYPE_VECTOR_FP32, else 0.
 * NULL on an empty name, an unknown type or a dense vector without dimension. */
ZVEC_API zvec_field_schema_t* zvec_field_schema_create(const char* name, zvec_data_type_t type,
                                                       bool nullable, uint32_t dimension);
ZVEC_API void zvec_field_schema_destroy(zvec_field_schema_t* field);
/* Copies `params`; the index kind must suit the column type (inverted and
 * full-text over scalar columns, HNSW/IVF/flat over dense vectors). */
ZVEC_API zvec_status_t zvec_field_schema_set_index_params(zvec_field_schema_t* field,
                                                          const zvec_index_params_t* params);

ZVEC_API zvec_index_params_t* zvec_index_params_create(zvec_index_type_t kind);
ZVEC_API void zvec_index_params_destroy(zvec_index_params_t* params);
ZVEC_API zvec_status_t zvec_index_params_set_invert_params(zvec_index_params_t* params,
                                                           bool range_opt, bool wildcard);
/* `filters` (may be NULL) and `extra_params` (JSON object text, may be NULL)
 * are copied. */
ZVEC_API zvec_status_t zvec_index_params_set_fts_params(zvec_index_params_t* params,
                                                        const char* tokenizer,
                                                        const zvec_string_array_t* filters,
                                                        const char* extra_params);
ZVEC_API zvec_status_t zvec_index_params_set_metric_type(zvec_index_params_t* params,
                                                         zvec_metric_type_t metric);
ZVEC_API zvec_status_t zvec_index_params_set_hnsw_params(zvec_index_params_t* params, int m,
                                                         int ef_construction);
ZVEC_API zvec_status_t zvec_index_params_set_quantize_type(zvec_index_params_t* params,
                                                           zvec_quantize_type_t quantize);
/* `n_iters`: k-means training iterations; `flags`: reserved, pass 0. */
ZVEC_API zvec_status_t zvec_index_params_set_ivf_params(zvec_index_params_t* params, int n_list,
                                                        int n_iters, int flags);

/* A fixed-size list of texts; every position is set with zvec_string_array_add. */
ZVEC_API zvec_string_array_t* zvec_string_array_create(size_t count);
/* Copies `text` into position `pos` (< count). */
ZVEC_API zvec_status_t zvec_string_array_add(zvec_string_array_t* array, size_t pos,
                                             const char* text);
ZVEC_API void zvec_string_array_destroy(zvec_string_array_t* array);

/* ------------------------------------------------------------------------ */
/* Collection options.                                                       */
ZVEC_API zvec_collection_options_t* zvec_collection_options_create(void);
ZVEC_API void zvec_collection_options_destroy(zvec_collection_options_t* options);
ZVEC_API zvec_status_t zvec_collection_options_set_read_only(zvec_collection_options_t* options,
                                                             bool read_only);
ZVEC_API zvec_status_t zvec_collection_options_set_enable_mmap(zvec_collection_options_t* options,
                                                               bool enable);
/* Write-buffer size in bytes; 0 keeps the default. */
ZVEC_API zvec_status_t zvec_collection_options_set_max_buffer_size(
    zvec_collection_options_t* options, uint64_t bytes);

/* ------------------------------------------------------------------------ */
/* Collections. `options` may be NULL (defaults). The handle is released by   */
/* zvec_collection_close or zvec_collection_destroy, never both.             */
/* Creates the collection directory `path` (its parent must exist); fails with
 * ZVEC_ALREADY_EXISTS when a collection is already there. Reads `schema`. */
ZVEC_API zvec_status_t zvec_collection_create_and_open(const char* path,
                                                       const zvec_collection_schema_t* schema,
                                                       const zvec_collection_options_t* options,
                                                       zvec_collection_t** out);
/* ZVEC_NOT_FOUND when no collection is at `path`. */
ZVEC_API zvec_status_t zvec_collection_open(const char* path,
                                            const zvec_collection_options_t* options,
                                            zvec_collection_t** out);
/* Makes every write durable and releases the handle (NULL is allowed). The
 * writes since the last flush stay in the log, which the next open replays. */
ZVEC_API zvec_status_t zvec_collection_close(zvec_collection_t* collection);
/* Releases the handle and removes the collection's directory. */
ZVEC_API zvec_status_t zvec_collection_destroy(zvec_collection_t* collection);
/* Makes every write durable and writes the in-memory index files. */
ZVEC_API zvec_status_t zvec_collection_flush(zvec_collection_t* collection);
/* As zvec_collection_flush, for background work while writes go on: the files
 * are always built beside the collection (from the last ones and the journal),
 * so that no write waits for more than a moment, even when most documents are
 * new since the last files (zvec_collection_flush then encodes memory as it is,
 * which is cheaper but holds writes up meanwhile). */
ZVEC_API zvec_status_t zvec_collection_flush_beside(zvec_collection_t* collection);
/* Whether each upsert is durable when it returns (the default). Off, upserts
 * reach the log unsynced and are durable only once a later flush returns: for
 * a bulk load that a crash throws away anyway. Turning it back on covers the
 * writes after it, not those before: flush for those. */
ZVEC_API zvec_status_t zvec_collection_set_write_sync(zvec_collection_t* collection,
                                                      bool synced);
/* Merges segments, drops retired internal numbers, compacts storage. */
ZVEC_API zvec_status_t zvec_collection_optimize(zvec_collection_t* collection);
/* Arms a deadline for the calling thread: queries and counts it makes stop
 * with ZVEC_DEADLINE_EXCEEDED once CLOCK_MONOTONIC passes `monotonic_ns`.
 * 0 clears it. The deadline stays until changed, for every collection. */
ZVEC_API void zvec_set_thread_deadline(uint64_t monotonic_ns);
/* Adds a column (copied) to a live collection; existing documents hold null
 * in it, so the column must be nullable. `expression` is reserved: NULL. */
ZVEC_API zvec_status_t zvec_collection_add_column(zvec_collection_t* collection,
                                                  const zvec_field_schema_t* field,
                                                  const char* expression);
/* Adds `count` columns (copied) with one durable schema change. A column the
 * collection refuses (a taken name, a required column while documents exist, ...)
 * is skipped and its entry of `added` (NULL, or `count` entries) is 0, an added
 * one's 1. An error status (the schema could not be written) adds none. */
ZVEC_API zvec_status_t zvec_collection_add_columns(zvec_collection_t* collection,
                                                   const zvec_field_schema_t* const* fields,
                                                   size_t count, uint8_t* added);
/* Builds (or replaces) the index of a column over the existing documents. */
ZVEC_API zvec_status_t zvec_collection_create_index(zvec_collection_t* collection,
                                                    const char* column,
                                                    const zvec_index_params_t* params);
/* As zvec_collection_create_index, unless the column already has an index with exactly these
 * parameters: then nothing is built. *rebuilt (when not NULL) is 1 when an index was built. */
ZVEC_API zvec_status_t zvec_collection_ensure_index(zvec_collection_t* collection,
                                                    const char* column,
                                                    const zvec_index_params_t* params,
                                                    uint8_t* rebuilt);
ZVEC_API zvec_status_t zvec_collection_drop_index(zvec_collection_t* collection,
                                                  const char* column);
/* *out is released with zvec_collection_stats_destroy. */
ZVEC_API zvec_status_t zvec_collection_get_stats(zvec_collection_t* collection,
                                                 zvec_collection_stats_t** out);
ZVEC_API uint64_t zvec_collection_stats_get_doc_count(const zvec_collection_stats_t* stats);
/* The changes made since the collection's index files were last written (an
 * upper bound): what an open after a crash replays over those files. */
ZVEC_API uint64_t zvec_collection_stats_get_journal_length(const zvec_collection_stats_t* stats);
ZVEC_API void zvec_collection_stats_destroy(zvec_collection_stats_t* stats);

/* ------------------------------------------------------------------------ */
/* Documents.                                                                */
ZVEC_API zvec_doc_t* zvec_doc_create(void);
ZVEC_API void zvec_doc_destroy(zvec_doc_t* doc);
/* Copies `pk` (the document id, non-empty). */
ZVEC_API zvec_status_t zvec_doc_set_pk(zvec_doc_t* doc, const char* pk);
/* Copies `size` bytes at `value` as the column's value. Layout by type:
 * STRING the text bytes (no NUL needed); BOOL 1 byte; INT32/FLOAT 4;
 * INT64/DOUBLE 8; VECTOR_FP32 4 bytes per element; ARRAY_INT64 and
 * ARRAY_DOUBLE 8 bytes per element; ARRAY_STRING each text followed by a NUL;
 * SPARSE_VECTOR_FP32 a u32 count n, n u32 ids, n f32 weights. Setting a
 * column twice keeps the last value. */
ZVEC_API zvec_status_t zvec_doc_add_field_by_value(zvec_doc_t* doc, const char* column,
                                                   zvec_data_type_t type, const void* value,
                                                   size_t size);
ZVEC_API zvec_status_t zvec_doc_set_field_null(zvec_doc_t* doc, const char* column,
                                               zvec_data_type_t type);
/* A malloc'd copy of the id (release with zvec_free), NULL when it has none. */
ZVEC_API char* zvec_doc_get_pk_copy(const zvec_doc_t* doc);
/* The id inside the document, NULL when it has none. */
ZVEC_API const char* zvec_doc_get_pk_pointer(const zvec_doc_t* doc);
/* The score of the document in the query that returned it (0 otherwise). */
ZVEC_API float zvec_doc_get_score(const zvec_doc_t* doc);
/* True when the column is null or absent from the document. */
ZVEC_API bool zvec_doc_is_field_null(const zvec_doc_t* doc, const char* column);
/* True when the document carries the column (null or not). */
ZVEC_API bool zvec_doc_has_field(const zvec_doc_t* doc, const char* column);
/* Reads a fixed-width value (BOOL 1 byte, INT32/FLOAT 4, INT64/DOUBLE 8) into
 * `out` of `out_size` bytes. ZVEC_NOT_FOUND for an absent or null column,
 * ZVEC_INVALID_ARGUMENT for a type mismatch or a too small `out`. */
ZVEC_API zvec_status_t zvec_doc_get_field_value_basic(const zvec_doc_t* doc, const char* column,
                                                      zvec_data_type_t type, void* out,
                                                      size_t out_size);
/* Points *out at the value inside the document and stores its byte length
 * (layouts as for zvec_doc_add_field_by_value; a STRING is followed by a NUL
 * not counted in the length). */
ZVEC_API zvec_status_t zvec_doc_get_field_value_pointer(const zvec_doc_t* doc,
                                                        const char* column,
                                                        zvec_data_type_t type,
                                                        const void** out, size_t* size);

/* ------------------------------------------------------------------------ */
/* Writes. ok/failed may be NULL. Each call is durable when it returns and    */
/* all-or-nothing: a failing status means nothing of the call was written.  */
/* Upserts replace whole documents; within one call a repeated id keeps the  */
/* last document. A document that does not fit the schema counts as failed  */
/* (and is skipped) while the others are written.                            */
ZVEC_API zvec_status_t zvec_collection_upsert(zvec_collection_t* collection,
                                              const zvec_doc_t* const* docs, size_t count,
                                              size_t* ok, size_t* failed);
/* As zvec_collection_upsert, reporting each document's own outcome in
 * `statuses` (`count` entries): ZVEC_OK when it was written (also when a
 * later document of the same id in the call replaced it), else the status of
 * the reason it was skipped (the first such reason's text is then the
 * thread's last error). On a failing call nothing was written and every
 * entry holds the call's status. */
ZVEC_API zvec_status_t zvec_collection_upsert_each(zvec_collection_t* collection,
                                                   const zvec_doc_t* const* docs, size_t count,
                                                   zvec_status_t* statuses);
/* `ok` counts the ids that existed and were removed. */
ZVEC_API zvec_status_t zvec_collection_delete(zvec_collection_t* collection,
                                              const char* const* ids, size_t count, size_t* ok,
                                              size_t* failed);
ZVEC_API zvec_status_t zvec_collection_delete_by_filter(zvec_collection_t* collection,
                                                        const char* filter);
/* Upserts and deletes in one call, in the given order: entry i upserts docs[i]
 * when it is not NULL, else deletes the document whose id is ids[i] (a missing
 * document is no failure; with both NULL the entry fails as a missing document).
 * `docs` and `ids` both hold `count` entries (either may be NULL when it would
 * hold only NULLs). Durable when it returns and all-or-nothing, as the calls
 * above; a later entry of an id overrides the earlier ones, so a delete then an
 * upsert of one id leaves the upserted document and an upsert then a delete
 * leaves none. `statuses` (`count` entries) receives each entry's outcome as
 * zvec_collection_upsert_each gives it (ZVEC_OK for every delete); `removed`
 * (may be NULL) the number of documents present before the call that it
 * deleted. */
ZVEC_API zvec_status_t zvec_collection_write(zvec_collection_t* collection,
                                             const zvec_doc_t* const* docs,
                                             const char* const* ids, size_t count,
                                             zvec_status_t* statuses, size_t* removed);

/* ------------------------------------------------------------------------ */
/* Reads. Results (*docs, *count) are released with zvec_docs_free; *docs is  */
/* NULL when *count is 0. With no output columns (NULL or 0) a document     */
/* carries its id and score only.                                           */
/* Existing documents only, in request order, a repeated id returned once. */
ZVEC_API zvec_status_t zvec_collection_fetch(zvec_collection_t* collection,
                                             const char* const* ids, size_t id_count,
                                             const char* const* columns, size_t column_count,
                                             bool include_vector, zvec_doc_t*** docs,
                                             size_t* count);

ZVEC_API zvec_vector_query_t* zvec_vector_query_create(void);
ZVEC_API void zvec_vector_query_destroy(zvec_vector_query_t* query);
ZVEC_API zvec_status_t zvec_vector_query_set_topk(zvec_vector_query_t* query, int topk);
ZVEC_API zvec_status_t zvec_vector_query_set_field_name(zvec_vector_query_t* query,
                                                        const char* column);
/* Copies `size` bytes of f32 values. */
ZVEC_API zvec_status_t zvec_vector_query_set_query_vector(zvec_vector_query_t* query,
                                                          const void* data, size_t size);
ZVEC_API zvec_status_t zvec_vector_query_set_filter(zvec_vector_query_t* query,
                                                    const char* filter);
/* Copies `fts`. */
ZVEC_API zvec_status_t zvec_vector_query_set_fts(zvec_vector_query_t* query,
                                                 const zvec_fts_t* fts);
/* Copies the names. */
ZVEC_API zvec_status_t zvec_vector_query_set_output_fields(zvec_vector_query_t* query,
                                                           const char* const* columns,
                                                           size_t count);
ZVEC_API zvec_status_t zvec_vector_query_set_include_vector(zvec_vector_query_t* query,
                                                            bool include);
/* Takes over `params` on ZVEC_OK. */
ZVEC_API zvec_status_t zvec_vector_query_set_fts_params(zvec_vector_query_t* query,
                                                        zvec_query_params_fts_t* params);
/* Takes over `params` on ZVEC_OK. */
ZVEC_API zvec_status_t zvec_vector_query_set_hnsw_params(zvec_vector_query_t* query,
                                                         zvec_query_params_hnsw_t* params);

ZVEC_API zvec_fts_t* zvec_fts_create(void);
ZVEC_API void zvec_fts_destroy(zvec_fts_t* fts);
/* Plain text: analysed and its terms combined with OR (AND with "AND" params). */
ZVEC_API zvec_status_t zvec_fts_set_match_string(zvec_fts_t* fts, const char* text);
/* Query-string syntax: AND/OR/NOT, +/-, groups, phrases, prefixes, fuzzy, boosts. */
ZVEC_API zvec_status_t zvec_fts_set_query_string(zvec_fts_t* fts, const char* text);

/* `op` is "AND" or "OR" (NULL means "OR"). */
ZVEC_API zvec_query_params_fts_t* zvec_query_params_fts_create(const char* op);
ZVEC_API void zvec_query_params_fts_destroy(zvec_query_params_fts_t* params);
/* `ef`: search breadth (< 1: default); `is_linear`: exact search; `flags`:
 * reserved, pass 0; `radius`: reserved, pass 0. */
ZVEC_API zvec_query_params_hnsw_t* zvec_query_params_hnsw_create(int ef, bool is_linear,
                                                                 int flags, float radius);
ZVEC_API void zvec_query_params_hnsw_destroy(zvec_query_params_hnsw_t* params);

/* Filter-only (no vector, no full text): every match in insertion order, at
 * most topk of them, score 0. */
ZVEC_API zvec_status_t zvec_collection_query(zvec_collection_t* collection,
                                             const zvec_vector_query_t* query,
                                             zvec_doc_t*** docs, size_t* count);

/* The ids zvec_collection_query gives for the same filter-only query, without
 * building a document per id: `keys` holds them back to back (followed by one
 * NUL) and id i ends at byte ends[i] (it starts where id i-1 ends, or at 0).
 * Output fields and include_vector are ignored. Both buffers are released
 * with zvec_free; both are NULL when nothing matched. A query with a vector or
 * a text is ZVEC_INVALID_ARGUMENT. */
ZVEC_API zvec_status_t zvec_collection_query_keys(zvec_collection_t* collection,
                                                  const zvec_vector_query_t* query, char** keys,
                                                  size_t** ends, size_t* count);

/* The number of documents zvec_collection_query would give for the same
 * filter-only or full-text query with topk = `limit` (its topk is ignored),
 * counted without ranking: a capped total costs what reaching the cap costs.
 * A query with a vector is ZVEC_INVALID_ARGUMENT. */
ZVEC_API zvec_status_t zvec_collection_count(zvec_collection_t* collection,
                                             const zvec_vector_query_t* query, uint64_t limit,
                                             uint64_t* count);

/* ------------------------------------------------------------------------ */
/* Multi-queries: legs fused by reciprocal rank (default, k 60) or weights. */
ZVEC_API zvec_multi_query_t* zvec_multi_query_create(void);
ZVEC_API void zvec_multi_query_destroy(zvec_multi_query_t* query);
ZVEC_API zvec_status_t zvec_multi_query_set_topk(zvec_multi_query_t* query, int topk);
ZVEC_API zvec_status_t zvec_multi_query_set_filter(zvec_multi_query_t* query,
                                                   const char* filter);
ZVEC_API zvec_status_t zvec_multi_query_set_output_fields(zvec_multi_query_t* query,
                                                          const char* const* columns,
                                                          size_t count);
ZVEC_API zvec_status_t zvec_multi_query_set_include_vector(zvec_multi_query_t* query,
                                                           bool include);
/* Copies `sub`. */
ZVEC_API zvec_status_t zvec_multi_query_add_sub_query(zvec_multi_query_t* query,
                                                      const zvec_sub_query_t* sub);
/* One weight per leg, in leg order; copies the weights. */
ZVEC_API zvec_status_t zvec_multi_query_set_rerank_weighted(zvec_multi_query_t* query,
                                                            const double* weights, size_t count);
/* `k` < 1 means 60. */
ZVEC_API zvec_status_t zvec_multi_query_set_rerank_rrf(zvec_multi_query_t* query, int k);
/* Legs fused by the sum of their raw scores, each times its weight (NULL weights: 1 each), for
 * legs whose larger scores are better (full text, sparse). groups[i] is 0 for a leg that only
 * adds to the score; with the bit 0x8000 set, an optional group whose legs add to the score of
 * a document only when all of them match it; else the required group it belongs to: a
 * document is a hit only when some leg of every required group matches it (when none is
 * required: any leg, or all the legs of an optional group). Each leg reads every
 * document it matches. One group (and weight) per leg, copied; the count is checked when the
 * query runs (ZVEC_INVALID_ARGUMENT), as is a leg of distances. */
ZVEC_API zvec_status_t zvec_multi_query_set_rerank_sum(zvec_multi_query_t* query,
                                                       const double* weights,
                                                       const uint16_t* groups, size_t count);

ZVEC_API zvec_sub_query_t* zvec_sub_query_create(void);
ZVEC_API void zvec_sub_query_destroy(zvec_sub_query_t* sub);
ZVEC_API zvec_status_t zvec_sub_query_set_field_name(zvec_sub_query_t* sub, const char* column);
ZVEC_API zvec_status_t zvec_sub_query_set_query_vector(zvec_sub_query_t* sub, const void* data,
                                                       size_t size);
/* Copies `fts`. */
ZVEC_API zvec_status_t zvec_sub_query_set_fts(zvec_sub_query_t* sub, const zvec_fts_t* fts);
/* Takes over `params` on ZVEC_OK. */
ZVEC_API zvec_status_t zvec_sub_query_set_fts_params(zvec_sub_query_t* sub,
                                                     zvec_query_params_fts_t* params);
/* Copies `count` ids and weights. */
ZVEC_API zvec_status_t zvec_sub_query_set_sparse_vector(zvec_sub_query_t* sub,
                                                        const uint32_t* indices,
                                                        const float* values, size_t count);
ZVEC_API zvec_status_t zvec_sub_query_set_num_candidates(zvec_sub_query_t* sub, int count);

ZVEC_API zvec_status_t zvec_collection_multi_query(zvec_collection_t* collection,
                                                   const zvec_multi_query_t* query,
                                                   zvec_doc_t*** docs, size_t* count);

/* ------------------------------------------------------------------------ */
/* Iteration: every live document once, in internal order, even while       */
/* writes go on (a document written after the iterator was created may or   */
/* may not be seen; none is seen twice).                                     */
ZVEC_API zvec_iterator_options_t* zvec_iterator_options_create(void);
ZVEC_API void zvec_iterator_options_destroy(zvec_iterator_options_t* options);
/* Without output columns every scalar column is returned. Copies the names. */
ZVEC_API zvec_status_t zvec_iterator_options_set_output_fields(zvec_iterator_options_t* options,
                                                               const char* const* columns,
                                                               size_t count);
ZVEC_API zvec_status_t zvec_iterator_options_set_include_vector(zvec_iterator_options_t* options,
                                                                bool include);
/* `options` may be NULL. The iterator keeps the collection's data alive but
 * must be closed before the collection is. */
ZVEC_API zvec_status_t zvec_collection_create_iterator(zvec_collection_t* collection,
                                                       const zvec_iterator_options_t* options,
                                                       zvec_doc_iterator_t** out);
/* ZVEC_OK with *out set to the next document (release with zvec_doc_destroy),
 * or ZVEC_OK with *out NULL at the end. */
ZVEC_API zvec_status_t zvec_doc_iterator_next(zvec_doc_iterator_t* iterator, zvec_doc_t** out);
ZVEC_API void zvec_doc_iterator_close(zvec_doc_iterator_t* iterator);

/* ------------------------------------------------------------------------ */
/* Text analysis: the analyzer a full-text index is built with, on its own,  */
/* so that a caller cuts text into exactly the terms the index holds and    */
/* searches for. An analyzer is immutable once created and may be used from */
/* many threads at once.                                                    */
typedef struct zvec_analyzer zvec_analyzer_t;

/* The tokenizer, filters and extra parameters that zvec_index_params_set_fts_params takes (a NULL
 * tokenizer is "standard", NULL filters none, NULL extra parameters none). ZVEC_INVALID_ARGUMENT
 * for a name or parameter the full-text index would refuse. */
ZVEC_API zvec_status_t zvec_analyzer_create(const char* tokenizer,
                                            const zvec_string_array_t* filters,
                                            const char* extra_params, zvec_analyzer_t** out);
ZVEC_API void zvec_analyzer_destroy(zvec_analyzer_t* analyzer);

/* One token: its term (`len` bytes, not NUL-terminated, readable only during the call), its
 * position among the tokens and the byte range [start, end) of the text it was cut from.
 * Returning false stops the walk. */
typedef bool (*zvec_token_fn)(void* ctx, const char* term, size_t len, uint32_t position,
                              uint32_t start, uint32_t end);

/* Calls `fn` for each token of the `len` bytes at `text` (which need not be NUL-terminated and
 * may hold any bytes; invalid UTF-8 is replaced), in order. */
ZVEC_API zvec_status_t zvec_analyzer_analyze(const zvec_analyzer_t* analyzer, const char* text,
                                             size_t len, zvec_token_fn fn, void* ctx);

/* The analyzer's filters without tokenizing and without stemming, as prefix and fuzzy query
 * terms are normalised: calls `fn` once with the normalised word (position 0, the whole range),
 * or not at all when nothing is left of it. */
ZVEC_API zvec_status_t zvec_analyzer_normalize(const zvec_analyzer_t* analyzer, const char* word,
                                               size_t len, zvec_token_fn fn, void* ctx);

#ifdef __cplusplus
}
#endif

#endif /* ZVEC_ZVEC_C_API_H */
