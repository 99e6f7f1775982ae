// C interface: process set-up, errors, schemas, index parameters, options
// and the collection lifecycle.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "capi_guard.h"
#include "capi_objects.h"

using zvec::Err;
using zvec::capi::guard;
using zvec::capi::guardValue;
using zvec::capi::report;

namespace {
// Process-wide flag that zvec_initialize sets once. It is atomic so that concurrent callers agree
// on which one of them flipped it.
std::atomic<bool> g_initialized{false};

// Records an INVALID_ARGUMENT error through report and returns its status; for example,
// nullArg("config") reports "missing argument: config". It is called before any guard is entered.
zvec_status_t nullArg(const char* what) noexcept {
  return report(Err{ZVEC_INVALID_ARGUMENT, std::string("missing argument: ") + what});
}
}  // namespace

extern "C" {

// Reports only whether zvec_initialize has succeeded; nothing in this interface clears the flag
// again.
ZVEC_API bool zvec_is_initialized(void) {
  return g_initialized.load();
}

ZVEC_API zvec_config_data_t* zvec_config_data_create(void) {
  // nullptr is the value guardValue falls back on. On success the caller owns the object and frees
  // it with zvec_config_data_destroy.
  return guardValue<zvec_config_data_t*>(
      nullptr, [] { return std::make_unique<zvec_config_data_t>().release(); });
}

ZVEC_API void zvec_config_data_destroy(zvec_config_data_t* config) {
  // The unique_ptr deletes the object when the function returns; a null pointer is allowed and
  // does nothing.
  std::unique_ptr<zvec_config_data_t> owned(config);
}

ZVEC_API zvec_status_t zvec_config_data_set_memory_limit(zvec_config_data_t* config,
                                                         uint64_t bytes) {
  if (!config) return nullArg("config");
  // Any value, 0 included, is stored as given; there is no range check here.
  config->memory_limit = bytes;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_config_data_set_query_thread_count(zvec_config_data_t* config,
                                                               uint32_t count) {
  if (!config) return nullArg("config");
  config->query_threads = count;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_config_data_set_optimize_thread_count(zvec_config_data_t* config,
                                                                  uint32_t count) {
  if (!config) return nullArg("config");
  config->optimize_threads = count;
  return ZVEC_OK;
}

ZVEC_API zvec_config_log_t* zvec_config_log_create_console(int level) {
  return guardValue<zvec_config_log_t*>(nullptr, [&]() -> zvec_config_log_t* {
    // Accepts only levels from ZVEC_LOG_LEVEL_DEBUG through ZVEC_LOG_LEVEL_ERROR. Any other level
    // records the error and yields nullptr.
    if (level < ZVEC_LOG_LEVEL_DEBUG || level > ZVEC_LOG_LEVEL_ERROR) {
      report(Err{ZVEC_INVALID_ARGUMENT, "log level must be 0..3"});
      return nullptr;
    }
    auto log = std::make_unique<zvec_config_log_t>();
    log->level = level;
    return log.release();
  });
}

ZVEC_API zvec_status_t zvec_config_data_set_log_config(zvec_config_data_t* config,
                                                       zvec_config_log_t* log) {
  if (!config) return nullArg("config");
  if (!log) return nullArg("log");
  // After a successful call the config owns `log`, and reset releases any log set earlier. On
  // either null-argument failure, ownership stays with the caller.
  config->log.reset(log);
  return ZVEC_OK;
}

ZVEC_API void zvec_config_log_destroy(zvec_config_log_t* log) {
  std::unique_ptr<zvec_config_log_t> owned(log);
}

ZVEC_API zvec_status_t zvec_initialize(const zvec_config_data_t* config) {
  return guard([&]() -> zvec_status_t {
    // Only the first call succeeds: the compare-exchange moves the flag from false to true in one
    // step, so two racing callers cannot both get ZVEC_OK.
    bool expected = false;
    if (!g_initialized.compare_exchange_strong(expected, true))
      return report(Err{ZVEC_FAILED_PRECONDITION, "the store is already initialized"});
    return ZVEC_OK;
  });
}

// Returns a string literal with static storage, which the caller must not free.
ZVEC_API const char* zvec_get_version(void) {
  return "0.1.0";
}

ZVEC_API zvec_status_t zvec_get_last_error(char** out) {
  // A null `out` returns the status directly, without recording an error text.
  if (!out) return ZVEC_INVALID_ARGUMENT;
  *out = nullptr;
  const std::string& e = zvec::capi::lastError();
  // With no recorded error, *out stays nullptr and the status is still ZVEC_OK, so callers must
  // test *out rather than the status.
  if (e.empty()) return ZVEC_OK;
  // malloc, not new: callers release it with free (or zvec_free).
  auto* copy = static_cast<char*>(std::malloc(e.size() + 1));
  // On allocation failure *out remains nullptr.
  if (!copy) return ZVEC_RESOURCE_EXHAUSTED;
  // Copying size + 1 bytes includes the terminating NUL that std::string keeps after its data.
  std::memcpy(copy, e.data(), e.size() + 1);
  *out = copy;
  return ZVEC_OK;
}

ZVEC_API void zvec_clear_last_error(void) {
  zvec::capi::clearLastError();
}

ZVEC_API void zvec_free(void* ptr) {
  // Releases malloc'd buffers handed out by this interface, such as the text from
  // zvec_get_last_error. std::free ignores null.
  std::free(ptr);
}

// --- schemas -------------------------------------------------------------

ZVEC_API zvec_collection_schema_t* zvec_collection_schema_create(const char* name) {
  return guardValue<zvec_collection_schema_t*>(nullptr, [&] {
    auto s = std::make_unique<zvec_collection_schema_t>();
    // A null name leaves the schema name at its default; the name is not checked here.
    if (name) s->schema.name = name;
    return s.release();
  });
}

ZVEC_API void zvec_collection_schema_destroy(zvec_collection_schema_t* schema) {
  std::unique_ptr<zvec_collection_schema_t> owned(schema);
}

ZVEC_API zvec_status_t zvec_collection_schema_add_field(zvec_collection_schema_t* schema,
                                                        const zvec_field_schema_t* field) {
  if (!schema) return nullArg("schema");
  if (!field) return nullArg("field");
  // The field object stays owned by the caller. Any error that add returns becomes the status.
  return guard([&] { return schema->schema.add(field->def); });
}

ZVEC_API zvec_field_schema_t* zvec_field_schema_create(const char* name, zvec_data_type_t type,
                                                       bool nullable, uint32_t dimension) {
  return guardValue<zvec_field_schema_t*>(nullptr, [&]() -> zvec_field_schema_t* {
    // Checks run in order (name present and non-empty, type known, then a dimension for fp32
    // vectors), and the first failure records its error and returns nullptr.
    if (!name || !*name) {
      report(Err{ZVEC_INVALID_ARGUMENT, "empty column name"});
      return nullptr;
    }
    if (!zvec::storage::knownType(type)) {
      report(Err{ZVEC_INVALID_ARGUMENT,
                 "unknown data type " + std::to_string(type) + " of column " + name});
      return nullptr;
    }
    // Only VECTOR_FP32 requires a dimension: ("emb", VECTOR_FP32, false, 0) is rejected, while
    // ("emb", VECTOR_FP32, false, 128) is accepted.
    if (type == ZVEC_DATA_TYPE_VECTOR_FP32 && dimension == 0) {
      report(
          Err{ZVEC_INVALID_ARGUMENT, std::string("vector column ") + name + " needs a dimension"});
      return nullptr;
    }
    auto f = std::make_unique<zvec_field_schema_t>();
    f->def.name = name;
    f->def.type = type;
    f->def.nullable = nullable;
    // Every other type stores dimension 0 whatever was passed, so a scalar column created with
    // dimension 7 keeps 0.
    f->def.dimension = type == ZVEC_DATA_TYPE_VECTOR_FP32 ? dimension : 0;
    return f.release();
  });
}

ZVEC_API void zvec_field_schema_destroy(zvec_field_schema_t* field) {
  std::unique_ptr<zvec_field_schema_t> owned(field);
}

ZVEC_API zvec_status_t zvec_field_schema_set_index_params(zvec_field_schema_t* field,
                                                          const zvec_index_params_t* params) {
  if (!field) return nullArg("field");
  if (!params) return nullArg("params");
  return guard([&]() -> zvec::Result<void> {
    // The parameters are tested against the field's current definition before they are attached.
    // On a refusal the field's existing index stays as it was.
    if (auto r = zvec::storage::checkIndexFits(field->def, params->def); !r) return r;
    field->def.index = params->def;
    return {};
  });
}

ZVEC_API zvec_index_params_t* zvec_index_params_create(zvec_index_type_t kind) {
  return guardValue<zvec_index_params_t*>(nullptr, [&]() -> zvec_index_params_t* {
    // Exactly the five listed kinds are accepted; any other value is reported and yields nullptr.
    switch (kind) {
      case ZVEC_INDEX_TYPE_HNSW:
      case ZVEC_INDEX_TYPE_IVF:
      case ZVEC_INDEX_TYPE_FLAT:
      case ZVEC_INDEX_TYPE_INVERT:
      case ZVEC_INDEX_TYPE_FTS:
        break;
      default:
        report(Err{ZVEC_INVALID_ARGUMENT, "unknown index kind " + std::to_string(kind)});
        return nullptr;
    }
    auto p = std::make_unique<zvec_index_params_t>();
    p->def.kind = kind;
    // The vector kinds HNSW, IVF and FLAT start with the L2 metric. INVERT and FTS leave the
    // metric untouched by this function.
    if (kind != ZVEC_INDEX_TYPE_INVERT && kind != ZVEC_INDEX_TYPE_FTS)
      p->def.metric = ZVEC_METRIC_TYPE_L2;
    return p.release();
  });
}

ZVEC_API void zvec_index_params_destroy(zvec_index_params_t* params) {
  std::unique_ptr<zvec_index_params_t> owned(params);
}

ZVEC_API zvec_status_t zvec_index_params_set_invert_params(zvec_index_params_t* params,
                                                           bool range_opt, bool wildcard) {
  if (!params) return nullArg("params");
  // Only an INVERT params object takes these flags; on any other kind nothing changes.
  if (params->def.kind != ZVEC_INDEX_TYPE_INVERT)
    return report(Err{ZVEC_INVALID_ARGUMENT, "inverted parameters on another index kind"});
  params->def.range_opt = range_opt;
  params->def.wildcard = wildcard;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_index_params_set_fts_params(zvec_index_params_t* params,
                                                        const char* tokenizer,
                                                        const zvec_string_array_t* filters,
                                                        const char* extra_params) {
  if (!params) return nullArg("params");
  return guard([&]() -> zvec_status_t {
    if (params->def.kind != ZVEC_INDEX_TYPE_FTS)
      return report(Err{ZVEC_INVALID_ARGUMENT, "full-text parameters on another index kind"});
    // Null arguments select defaults: tokenizer "standard", no filters and empty extra parameters.
    // Each call replaces all three values, and the filter texts are copied out of the string
    // array.
    params->def.tokenizer = tokenizer ? tokenizer : "standard";
    params->def.filters = filters ? filters->items : std::vector<std::string>{};
    params->def.extra_params = extra_params ? extra_params : "";
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_index_params_set_metric_type(zvec_index_params_t* params,
                                                         zvec_metric_type_t metric) {
  if (!params) return nullArg("params");
  // Only L2, IP and COSINE are accepted. The index kind is not checked, so any params object takes
  // a metric.
  if (metric != ZVEC_METRIC_TYPE_L2 && metric != ZVEC_METRIC_TYPE_IP &&
      metric != ZVEC_METRIC_TYPE_COSINE)
    return report(Err{ZVEC_INVALID_ARGUMENT, "unknown metric " + std::to_string(metric)});
  params->def.metric = metric;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_index_params_set_hnsw_params(zvec_index_params_t* params, int m,
                                                         int ef_construction) {
  if (!params) return nullArg("params");
  // Both ranges are inclusive: m=16 with ef_construction=200 passes, while m=1 or
  // ef_construction=0 fails and stores nothing. No kind check is made.
  if (m < 2 || m > 1024 || ef_construction < 1 || ef_construction > 100000)
    return report(
        Err{ZVEC_INVALID_ARGUMENT, "HNSW m must be 2..1024 and ef_construction 1..100000"});
  params->def.m = m;
  params->def.ef_construction = ef_construction;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_index_params_set_quantize_type(zvec_index_params_t* params,
                                                           zvec_quantize_type_t quantize) {
  if (!params) return nullArg("params");
  // The enum is treated as one contiguous range from NONE through RABITQ inclusive.
  if (quantize < ZVEC_QUANTIZE_TYPE_NONE || quantize > ZVEC_QUANTIZE_TYPE_RABITQ)
    return report(Err{ZVEC_INVALID_ARGUMENT, "unknown quantization " + std::to_string(quantize)});
  params->def.quantize = quantize;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_index_params_set_ivf_params(zvec_index_params_t* params, int n_list,
                                                        int n_iters, int flags) {
  if (!params) return nullArg("params");
  // Only lower bounds are checked, so n_list=1 with n_iters=1 is the smallest accepted pair and no
  // upper bound applies.
  if (n_list < 1 || n_iters < 1)
    return report(Err{ZVEC_INVALID_ARGUMENT, "IVF n_list and n_iters must be at least 1"});
  params->def.n_list = n_list;
  params->def.n_iters = n_iters;
  return ZVEC_OK;
}

ZVEC_API zvec_string_array_t* zvec_string_array_create(size_t count) {
  return guardValue<zvec_string_array_t*>(nullptr, [&] {
    auto a = std::make_unique<zvec_string_array_t>();
    // The array starts as `count` empty strings and never grows. Slots that zvec_string_array_add
    // never fills stay empty.
    a->items.resize(count);
    return a.release();
  });
}

ZVEC_API zvec_status_t zvec_string_array_add(zvec_string_array_t* array, size_t pos,
                                             const char* text) {
  if (!array) return nullArg("array");
  if (!text) return nullArg("text");
  // For example, count 3 accepts positions 0, 1 and 2 only. Writing a position again replaces its
  // text.
  if (pos >= array->items.size())
    return report(Err{ZVEC_INVALID_ARGUMENT, "string array position out of range"});
  return guard([&] {
    array->items[pos] = text;
    return ZVEC_OK;
  });
}

ZVEC_API void zvec_string_array_destroy(zvec_string_array_t* array) {
  std::unique_ptr<zvec_string_array_t> owned(array);
}

// --- options ---------------------------------------------------------------

ZVEC_API zvec_collection_options_t* zvec_collection_options_create(void) {
  return guardValue<zvec_collection_options_t*>(
      nullptr, [] { return std::make_unique<zvec_collection_options_t>().release(); });
}

ZVEC_API void zvec_collection_options_destroy(zvec_collection_options_t* options) {
  std::unique_ptr<zvec_collection_options_t> owned(options);
}

ZVEC_API zvec_status_t zvec_collection_options_set_read_only(zvec_collection_options_t* options,
                                                             bool read_only) {
  if (!options) return nullArg("options");
  // Setters store values without validation; a null options object is the only error.
  options->opts.read_only = read_only;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_collection_options_set_enable_mmap(zvec_collection_options_t* options,
                                                               bool enable) {
  if (!options) return nullArg("options");
  options->opts.enable_mmap = enable;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t
zvec_collection_options_set_max_buffer_size(zvec_collection_options_t* options, uint64_t bytes) {
  if (!options) return nullArg("options");
  options->opts.max_buffer_bytes = bytes;
  return ZVEC_OK;
}

// --- collections -----------------------------------------------------------

ZVEC_API zvec_status_t zvec_collection_create_and_open(const char* path,
                                                       const zvec_collection_schema_t* schema,
                                                       const zvec_collection_options_t* options,
                                                       zvec_collection_t** out) {
  if (!out) return nullArg("out");
  *out = nullptr;
  if (!path || !*path) return nullArg("path");
  if (!schema) return nullArg("schema");
  return guard([&]() -> zvec::Result<void> {
    auto c = zvec::storage::Collection::create(path, schema->schema,
                                               options ? options->opts : zvec::storage::Options{});
    // Creation errors pass through unchanged as the status, and no handle is allocated.
    if (!c) return std::unexpected(c.error());
    auto h = std::make_unique<zvec_collection_t>();
    // The handle owns the collection. The caller releases it with zvec_collection_close or
    // zvec_collection_destroy.
    h->coll = std::move(*c);
    *out = h.release();
    return {};
  });
}

ZVEC_API zvec_status_t zvec_collection_open(const char* path,
                                            const zvec_collection_options_t* options,
                                            zvec_collection_t** out) {
  if (!out) return nullArg("out");
  *out = nullptr;
  // The steps match zvec_collection_create_and_open, but no schema is passed.
  if (!path || !*path) return nullArg("path");
  return guard([&]() -> zvec::Result<void> {
    auto c =
        zvec::storage::Collection::open(path, options ? options->opts : zvec::storage::Options{});
    if (!c) return std::unexpected(c.error());
    auto h = std::make_unique<zvec_collection_t>();
    h->coll = std::move(*c);
    *out = h.release();
    return {};
  });
}

ZVEC_API zvec_status_t zvec_collection_close(zvec_collection_t* collection) {
  // Closing null is a successful no-op, unlike the other collection calls, which report a missing
  // argument.
  if (!collection) return ZVEC_OK;
  // The handle is freed when the function returns even if close fails, so the pointer is invalid
  // after any call.
  std::unique_ptr<zvec_collection_t> owned(collection);
  return guard([&] { return owned->coll->close(); });
}

ZVEC_API zvec_status_t zvec_collection_destroy(zvec_collection_t* collection) {
  if (!collection) return nullArg("collection");
  std::unique_ptr<zvec_collection_t> owned(collection);
  // The handle is freed whatever destroy returns.
  return guard([&] { return owned->coll->destroy(); });
}

ZVEC_API zvec_status_t zvec_collection_flush(zvec_collection_t* collection) {
  if (!collection) return nullArg("collection");
  return guard([&] { return collection->coll->flush(); });
}

ZVEC_API zvec_status_t zvec_collection_flush_beside(zvec_collection_t* collection) {
  if (!collection) return nullArg("collection");
  // Passes FlushMode::beside, whereas zvec_collection_flush calls flush with no mode.
  return guard(
      [&] { return collection->coll->flush(zvec::storage::Collection::FlushMode::beside); });
}

ZVEC_API zvec_status_t zvec_collection_set_write_sync(zvec_collection_t* collection,
                                                      bool synced) {
  if (!collection) return nullArg("collection");
  // Not guarded: a non-null collection always gets ZVEC_OK.
  collection->coll->setWriteSync(synced);
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_collection_optimize(zvec_collection_t* collection) {
  if (!collection) return nullArg("collection");
  return guard([&] { return collection->coll->optimize(); });
}

ZVEC_API void zvec_set_thread_deadline(uint64_t monotonic_ns) {
  // Only the calling thread's deadline changes, in CLOCK_MONOTONIC nanoseconds, and 0 clears it.
  // It stays armed for later calls on that thread until set again.
  zvec::deadline::set(monotonic_ns);
}

ZVEC_API zvec_status_t zvec_collection_add_column(zvec_collection_t* collection,
                                                  const zvec_field_schema_t* field,
                                                  const char* expression) {
  if (!collection) return nullArg("collection");
  if (!field) return nullArg("field");
  // A non-empty expression is refused before the collection is touched; null or "" adds a plain
  // column.
  if (expression && *expression)
    return report(Err{ZVEC_NOT_SUPPORTED, "computed column values are not supported"});
  return guard([&] { return collection->coll->addColumn(field->def); });
}

ZVEC_API zvec_status_t zvec_collection_add_columns(zvec_collection_t* collection,
                                                   const zvec_field_schema_t* const* fields,
                                                   size_t count, uint8_t* added) {
  if (!collection) return nullArg("collection");
  // fields may be null only when count is 0.
  if (count != 0 && !fields) return nullArg("fields");
  return guard([&]() -> zvec::Result<void> {
    std::vector<zvec::storage::ColumnDef> defs;
    defs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      // A null entry stops the call before addColumns runs, so no column of the batch is added.
      if (!fields[i]) return std::unexpected(zvec::Err{ZVEC_INVALID_ARGUMENT, "null field"});
      defs.push_back(fields[i]->def);
    }
    auto refused = collection->coll->addColumns(std::move(defs));
    if (!refused) return std::unexpected(refused.error());
    // addColumns yields one refused flag per column, and `added` inverts it: refused {false, true}
    // gives added {1, 0}. added must hold count bytes.
    if (added)
      for (size_t i = 0; i < count; ++i) added[i] = (*refused)[i] ? 0 : 1;
    return {};
  });
}

ZVEC_API zvec_status_t zvec_collection_create_index(zvec_collection_t* collection,
                                                    const char* column,
                                                    const zvec_index_params_t* params) {
  if (!collection) return nullArg("collection");
  if (!column) return nullArg("column");
  if (!params) return nullArg("params");
  return guard([&] { return collection->coll->createIndex(column, params->def); });
}

ZVEC_API zvec_status_t zvec_collection_ensure_index(zvec_collection_t* collection,
                                                    const char* column,
                                                    const zvec_index_params_t* params,
                                                    uint8_t* rebuilt) {
  // rebuilt is cleared first, so it reads 0 on every error path too.
  if (rebuilt) *rebuilt = 0;
  if (!collection) return nullArg("collection");
  if (!column) return nullArg("column");
  if (!params) return nullArg("params");
  return guard([&]() -> zvec::Result<void> {
    auto built = collection->coll->ensureIndex(column, params->def);
    if (!built) return std::unexpected(built.error());
    // 1 exactly when ensureIndex returned true, else 0.
    if (rebuilt) *rebuilt = *built ? 1 : 0;
    return {};
  });
}

ZVEC_API zvec_status_t zvec_collection_drop_index(zvec_collection_t* collection,
                                                  const char* column) {
  if (!collection) return nullArg("collection");
  if (!column) return nullArg("column");
  return guard([&] { return collection->coll->dropIndex(column); });
}

ZVEC_API zvec_status_t zvec_collection_get_stats(zvec_collection_t* collection,
                                                 zvec_collection_stats_t** out) {
  if (!out) return nullArg("out");
  *out = nullptr;
  if (!collection) return nullArg("collection");
  return guard([&]() -> zvec::Result<void> {
    auto n = collection->coll->stats();
    if (!n) return std::unexpected(n.error());
    // The two counters are copied into a stats object that the caller frees with
    // zvec_collection_stats_destroy.
    auto s = std::make_unique<zvec_collection_stats_t>();
    s->doc_count = n->docs;
    s->journal_length = n->journal;
    *out = s.release();
    return {};
  });
}

ZVEC_API uint64_t zvec_collection_stats_get_doc_count(const zvec_collection_stats_t* stats) {
  // A null stats reads as 0, the same value as an empty collection.
  return stats ? stats->doc_count : 0;
}

ZVEC_API uint64_t zvec_collection_stats_get_journal_length(const zvec_collection_stats_t* stats) {
  return stats ? stats->journal_length : 0;
}

ZVEC_API void zvec_collection_stats_destroy(zvec_collection_stats_t* stats) {
  std::unique_ptr<zvec_collection_stats_t> owned(stats);
}

}  // extern "C"
