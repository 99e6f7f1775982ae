// C interface: documents, writes, reads, queries and iterators.
#include <cstdlib>
#include <cstring>

#include "capi_guard.h"
#include "capi_objects.h"

using zvec::Err;
using zvec::capi::guard;
using zvec::capi::guardValue;
using zvec::capi::report;
using zvec::storage::DocPtr;
using zvec::storage::OutputSpec;

namespace {
// Every argument check in this file funnels through here, so a missing pointer always yields
// ZVEC_INVALID_ARGUMENT with the argument's name in the message, recorded by report before the
// status is returned.
zvec_status_t nullArg(const char* what) noexcept {
  return report(Err{ZVEC_INVALID_ARGUMENT, std::string("missing argument: ") + what});
}

// Builds owned copies of the caller's C strings. A null array or a null entry is skipped rather
// than refused, so the result can be shorter than count: for example names {"a", nullptr, "b"}
// with count 3 gives {"a", "b"}.
std::vector<std::string> copyNames(const char* const* names, size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i)
    if (names && names[i]) out.emplace_back(names[i]);
  return out;
}

// Setters of the members the vector query and the multi-query share (topk, filter, output
// fields, include_vector): one body each, so the two query objects cannot drift apart.
template <class Query>
zvec_status_t setTopk(Query* query, int topk) {
  // No guard is needed here or in setIncludeVector, since nothing in these two setters allocates
  // or throws. Zero is accepted and stored as is; only a negative topk is refused.
  if (!query) return nullArg("query");
  if (topk < 0) return report(Err{ZVEC_INVALID_ARGUMENT, "topk must not be negative"});
  query->topk = topk;
  return ZVEC_OK;
}

template <class Query>
zvec_status_t setFilter(Query* query, const char* filter) {
  if (!query) return nullArg("query");
  // Assigning a std::string may allocate, so the work runs inside guard, which turns a thrown
  // exception into a status. A null filter clears any earlier one instead of being refused.
  return guard([&] {
    if (filter)
      query->filter = filter;
    else
      query->filter.reset();
    return ZVEC_OK;
  });
}

template <class Query>
zvec_status_t setOutputFields(Query* query, const char* const* columns, size_t count) {
  if (!query) return nullArg("query");
  return guard([&] {
    // Replaces the whole list rather than appending, so each call states the full set of output
    // columns.
    query->output_fields = copyNames(columns, count);
    return ZVEC_OK;
  });
}

template <class Query>
zvec_status_t setIncludeVector(Query* query, bool include) {
  if (!query) return nullArg("query");
  query->include_vector = include;
  return ZVEC_OK;
}

// Hands a result to the caller as a malloc'd array of owned documents.
zvec::Result<void> handOut(std::vector<DocPtr> docs, zvec_doc_t*** out, size_t* count) {
  *out = nullptr;
  *count = 0;
  // An empty result leaves *out null and *count 0, with no allocation, which zvec_docs_free also
  // accepts.
  if (docs.empty()) return {};
  // calloc zeroes the array, so slots not yet filled stay null if a later step throws.
  auto** arr = static_cast<zvec_doc_t**>(std::calloc(docs.size(), sizeof(zvec_doc_t*)));
  if (!arr) return zvec::fail(ZVEC_RESOURCE_EXHAUSTED, "out of memory");
  size_t i = 0;
  // If building document i throws, only slots 0..i-1 hold documents; freeing exactly i of them
  // plus the array releases everything made so far before the exception is rethrown for guard to
  // report.
  try {
    for (; i < docs.size(); ++i) {
      auto d = std::make_unique<zvec_doc_t>();
      // Each document's contents are moved out of the storage result, so docs cannot be used after
      // this loop.
      d->d = std::move(*docs[i]);
      arr[i] = d.release();
    }
  } catch (...) {
    zvec_docs_free(arr, i);
    throw;
  }
  *out = arr;
  *count = docs.size();
  return {};
}

zvec::Result<void> handOutKeys(const zvec::storage::Collection::PackedKeys& keys, zvec_doc_t*** out,
                               size_t* count) {
  *out = nullptr;
  *count = 0;
  // The packed keys hold every id back to back in one byte string, and ends[i] is the offset just
  // past id i, so the number of ids equals the number of ends.
  const size_t n = keys.ends.size();
  if (n == 0) return {};
  auto** arr = static_cast<zvec_doc_t**>(std::calloc(n, sizeof(zvec_doc_t*)));
  if (!arr) return zvec::fail(ZVEC_RESOURCE_EXHAUSTED, "out of memory");
  size_t i = 0;
  try {
    // begin starts at 0 and then takes the previous end. For example bytes "abcde" with ends {2,
    // 5} gives id 0 as bytes [0, 2) = "ab" and id 1 as [2, 5) = "cde".
    for (size_t begin = 0; i < n; begin = keys.ends[i++]) {
      auto d = std::make_unique<zvec_doc_t>();
      // Only the key is filled in: these documents carry no fields and no score, just has_pk set.
      d->d.pk.assign(keys.bytes, begin, keys.ends[i] - begin);
      d->d.has_pk = true;
      arr[i] = d.release();
    }
  } catch (...) {
    zvec_docs_free(arr, i);
    throw;
  }
  *out = arr;
  *count = n;
  return {};
}

// Null doc or null column gives nullptr, which the callers read as "no such column".
const zvec::storage::Field* findField(const zvec_doc_t* doc, const char* column) {
  if (!doc || !column) return nullptr;
  return doc->d.find(column);
}

// A full-text part counts only when it holds a match string or a query string; an fts object set
// with neither leaves the query on its vector or filter path.
bool hasText(const std::optional<zvec_fts>& f) {
  return f && (f->match_string || f->query_string);
}
}  // namespace

extern "C" {

ZVEC_API void zvec_docs_free(zvec_doc_t** docs, size_t count) {
  // Accepts a null array, so the empty result from handOut can be passed straight back.
  if (!docs) return;
  // Each slot is wrapped and destroyed in turn; null slots are harmless since deleting a null
  // pointer does nothing.
  for (size_t i = 0; i < count; ++i) std::unique_ptr<zvec_doc_t> owned(docs[i]);
  std::free(docs);
}

ZVEC_API zvec_doc_t* zvec_doc_create(void) {
  // guardValue returns nullptr instead of letting an allocation failure escape across the C
  // boundary.
  return guardValue<zvec_doc_t*>(nullptr, [] { return std::make_unique<zvec_doc_t>().release(); });
}

ZVEC_API void zvec_doc_destroy(zvec_doc_t* doc) {
  std::unique_ptr<zvec_doc_t> owned(doc);
}

ZVEC_API zvec_status_t zvec_doc_set_pk(zvec_doc_t* doc, const char* pk) {
  if (!doc) return nullArg("doc");
  // An empty id is refused outright, so a document with has_pk set never carries an empty key from
  // this setter.
  if (!pk || !*pk) return report(Err{ZVEC_INVALID_ARGUMENT, "empty document id"});
  return guard([&] {
    doc->d.pk = pk;
    doc->d.has_pk = true;
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_doc_add_field_by_value(zvec_doc_t* doc, const char* column,
                                                   zvec_data_type_t type, const void* value,
                                                   size_t size) {
  if (!doc) return nullArg("doc");
  if (!column || !*column) return nullArg("column");
  // A null value is allowed only with size 0, giving an empty value.
  if (!value && size) return nullArg("value");
  // An unknown type code is refused before any bytes are looked at; the message carries the
  // numeric code.
  if (!zvec::storage::knownType(type))
    return report(Err{ZVEC_INVALID_ARGUMENT, "unknown data type " + std::to_string(type)});
  return guard([&]() -> zvec::Result<void> {
    // A throwaway column definition that holds just the type, so checkValue can test the bytes
    // without a schema.
    zvec::storage::ColumnDef probe;
    probe.type = type;
    const std::string_view bytes(static_cast<const char*>(value), size);
    // The vector dimension is checked against the schema at upsert.
    if (type == ZVEC_DATA_TYPE_VECTOR_FP32) {
      // Vectors are stored as raw 4-byte float elements: 12 bytes is 3 elements, while 10 bytes is
      // refused here.
      if (size % 4) return zvec::fail(ZVEC_INVALID_ARGUMENT, "vector size is not a multiple of 4");
    } else if (!zvec::storage::checkValue(probe, bytes)) {
      // The name only goes into the refusal's text: copied for a refusal alone, not per value.
      probe.name = column;
      // The second checkValue call, now with the name set, builds the same refusal again but
      // carrying the column name; the first call's result is only used to learn whether the value
      // fails.
      return zvec::storage::checkValue(probe, bytes);
    }
    // A document is built column by column: room for a typical row up front instead of
    // moving every value at each doubling.
    if (doc->d.fields.empty()) doc->d.fields.reserve(8);
    // Field values are stored as raw bytes in a std::string, copied from the caller's buffer; set
    // is given the column, type, a false null flag and the bytes.
    doc->d.set({column, type, false, std::string(bytes)});
    return {};
  });
}

ZVEC_API zvec_status_t zvec_doc_set_field_null(zvec_doc_t* doc, const char* column,
                                               zvec_data_type_t type) {
  if (!doc) return nullArg("doc");
  if (!column || !*column) return nullArg("column");
  return guard([&] {
    // A null field keeps its declared type but holds no bytes; the type is not checked against
    // knownType here, unlike the by-value setter.
    doc->d.set({column, type, true, {}});
    return ZVEC_OK;
  });
}

ZVEC_API char* zvec_doc_get_pk_copy(const zvec_doc_t* doc) {
  // Returns nullptr both for a document without a key and when malloc fails, so the caller cannot
  // tell those two apart from the result alone.
  if (!doc || !doc->d.has_pk) return nullptr;
  // The +1 copies the terminating NUL from c_str() as well, so the returned buffer is a complete C
  // string owned by the caller.
  auto* copy = static_cast<char*>(std::malloc(doc->d.pk.size() + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, doc->d.pk.c_str(), doc->d.pk.size() + 1);
  return copy;
}

ZVEC_API const char* zvec_doc_get_pk_pointer(const zvec_doc_t* doc) {
  // The pointer lives inside the document and is valid only until the document is changed or
  // destroyed.
  return doc && doc->d.has_pk ? doc->d.pk.c_str() : nullptr;
}

ZVEC_API float zvec_doc_get_score(const zvec_doc_t* doc) {
  return doc ? doc->d.score : 0.0f;
}

ZVEC_API bool zvec_doc_is_field_null(const zvec_doc_t* doc, const char* column) {
  auto* f = findField(doc, column);
  // A column the document does not have reports as null, the same as an explicit null value.
  return !f || f->null;
}

ZVEC_API bool zvec_doc_has_field(const zvec_doc_t* doc, const char* column) {
  return findField(doc, column) != nullptr;
}

ZVEC_API zvec_status_t zvec_doc_get_field_value_basic(const zvec_doc_t* doc, const char* column,
                                                      zvec_data_type_t type, void* out,
                                                      size_t out_size) {
  if (!doc) return nullArg("doc");
  if (!column) return nullArg("column");
  if (!out) return nullArg("out");
  auto* f = findField(doc, column);
  if (!f) return report(Err{ZVEC_NOT_FOUND, std::string("document has no column ") + column});
  if (f->null) return report(Err{ZVEC_NOT_FOUND, std::string("column ") + column + " is null"});
  // fixedWidth gives 0 for types with no fixed size, so those are refused here and must be read
  // through the pointer getter.
  uint32_t w = zvec::storage::fixedWidth(type);
  if (!w || f->type != type)
    return report(Err{ZVEC_INVALID_ARGUMENT, std::string("column ") + column + " holds " +
                                                 std::string(zvec::storage::typeName(f->type)) +
                                                 ", not " +
                                                 std::string(zvec::storage::typeName(type))});
  // Both sides must match: the caller's buffer must be at least w bytes, and the stored value must
  // be exactly w bytes long.
  if (out_size < w || f->bytes.size() != w)
    return report(Err{ZVEC_INVALID_ARGUMENT, "output place too small"});
  // Copies raw bytes, so the caller's out must have the in-memory layout of the requested type.
  std::memcpy(out, f->bytes.data(), w);
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_doc_get_field_value_pointer(const zvec_doc_t* doc, const char* column,
                                                        zvec_data_type_t type, const void** out,
                                                        size_t* size) {
  if (!doc) return nullArg("doc");
  if (!column) return nullArg("column");
  if (!out) return nullArg("out");
  *out = nullptr;
  // size is optional; out and size are cleared first so that every refusal below leaves them
  // empty.
  if (size) *size = 0;
  auto* f = findField(doc, column);
  if (!f) return report(Err{ZVEC_NOT_FOUND, std::string("document has no column ") + column});
  if (f->null) return report(Err{ZVEC_NOT_FOUND, std::string("column ") + column + " is null"});
  if (f->type != type)
    return report(Err{ZVEC_INVALID_ARGUMENT, std::string("column ") + column + " holds " +
                                                 std::string(zvec::storage::typeName(f->type)) +
                                                 ", not " +
                                                 std::string(zvec::storage::typeName(type))});
  *out = f->bytes.c_str();  // std::string keeps a NUL after the bytes
  // The size is the byte length; for a 3-element fp32 vector it would be 12.
  if (size) *size = f->bytes.size();
  return ZVEC_OK;
}

// --- writes -----------------------------------------------------------------

namespace {
// One upsert; `each` (empty, or one entry per document) receives every document's outcome.
zvec::Result<zvec::storage::WriteCounts> upsertDocs(zvec_collection_t* collection,
                                                    std::span<const zvec_doc_t* const> docs,
                                                    std::span<zvec_status_t> each) {
  // Null documents are passed through as null entries, so positions stay aligned with each; upsert
  // decides what a null entry means.
  std::vector<const zvec::storage::Document*> ds(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) ds[i] = docs[i] ? &docs[i]->d : nullptr;
  auto r = collection->coll->upsert(ds, each);
  // The call succeeded; the first skipped document's reason is kept for the caller.
  if (r && !r->first_refusal.empty()) zvec::capi::setLastError(r->first_refusal);
  return r;
}
}  // namespace

ZVEC_API zvec_status_t zvec_collection_upsert(zvec_collection_t* collection,
                                              const zvec_doc_t* const* docs, size_t count,
                                              size_t* ok, size_t* failed) {
  if (ok) *ok = 0;
  if (failed) *failed = 0;
  if (!collection) return nullArg("collection");
  if (!docs && count) return nullArg("docs");
  return guard([&]() -> zvec::Result<void> {
    // An empty span for each asks upsert for totals only.
    auto r = upsertDocs(collection, {docs, count}, {});
    if (!r) return std::unexpected(r.error());
    if (ok) *ok = r->ok;
    if (failed) *failed = r->failed;
    return {};
  });
}

ZVEC_API zvec_status_t zvec_collection_upsert_each(zvec_collection_t* collection,
                                                   const zvec_doc_t* const* docs, size_t count,
                                                   zvec_status_t* statuses) {
  if (!collection) return nullArg("collection");
  if (!docs && count) return nullArg("docs");
  // One status slot per document is required whenever there is at least one document.
  if (!statuses && count) return nullArg("statuses");
  return guard([&]() -> zvec::Result<void> {
    // Each status is written into the caller's array at the same index as its document.
    auto r = upsertDocs(collection, {docs, count}, {statuses, count});
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

ZVEC_API zvec_status_t zvec_collection_delete(zvec_collection_t* collection, const char* const* ids,
                                              size_t count, size_t* ok, size_t* failed) {
  if (ok) *ok = 0;
  if (failed) *failed = 0;
  if (!collection) return nullArg("collection");
  if (!ids && count) return nullArg("ids");
  return guard([&]() -> zvec::Result<void> {
    std::vector<std::string_view> v;
    v.reserve(count);
    // Null ids are not sent to remove; they are counted here instead.
    size_t bad = 0;
    for (size_t i = 0; i < count; ++i) {
      if (ids[i])
        v.emplace_back(ids[i]);
      else
        ++bad;
    }
    // ok comes from remove, while failed below is only the count of null ids skipped here.
    auto r = collection->coll->remove(v);
    if (!r) return std::unexpected(r.error());
    if (ok) *ok = r->ok;
    // With ids {"a", nullptr, "b"}, bad is 1 and v holds two ids.
    if (failed) *failed = bad;
    return {};
  });
}

ZVEC_API zvec_status_t zvec_collection_write(zvec_collection_t* collection,
                                             const zvec_doc_t* const* docs, const char* const* ids,
                                             size_t count, zvec_status_t* statuses,
                                             size_t* removed) {
  if (removed) *removed = 0;
  if (!collection) return nullArg("collection");
  if (!statuses && count) return nullArg("statuses");
  return guard([&]() -> zvec::Result<void> {
    // Entries start default-constructed; an index with neither a document nor an id stays that way
    // and is passed to write as is.
    std::vector<zvec::storage::WriteEntry> entries(count);
    for (size_t i = 0; i < count; ++i) {
      // When both arrays have an entry at the same index, the document wins and the id is ignored.
      if (docs && docs[i]) {
        entries[i].doc = &docs[i]->d;
      } else if (ids && ids[i]) {
        entries[i].id = ids[i];
        entries[i].remove = true;
      }
    }
    // A single write call takes the upserts and removes together, with one status per index
    // returned in the caller's array.
    auto r = collection->coll->write(entries, {statuses, count});
    if (!r) return std::unexpected(r.error());
    if (removed) *removed = r->removed;
    // The call succeeded; the first skipped document's reason is kept for the caller.
    if (!r->first_refusal.empty()) zvec::capi::setLastError(r->first_refusal);
    return {};
  });
}

ZVEC_API zvec_status_t zvec_collection_delete_by_filter(zvec_collection_t* collection,
                                                        const char* filter) {
  if (!collection) return nullArg("collection");
  // An empty filter is refused, so this call never removes rows without a condition.
  if (!filter || !*filter) return report(Err{ZVEC_INVALID_ARGUMENT, "empty filter"});
  return guard([&]() -> zvec::Result<void> {
    auto r = collection->coll->removeByFilter(filter);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// --- reads ------------------------------------------------------------------

ZVEC_API zvec_status_t zvec_collection_fetch(zvec_collection_t* collection, const char* const* ids,
                                             size_t id_count, const char* const* columns,
                                             size_t column_count, bool include_vector,
                                             zvec_doc_t*** docs, size_t* count) {
  // The result pointers are checked and cleared before anything else, so every later refusal
  // leaves them null and zero.
  if (!docs || !count) return nullArg("docs/count");
  *docs = nullptr;
  *count = 0;
  if (!collection) return nullArg("collection");
  if (!ids && id_count) return nullArg("ids");
  return guard([&]() -> zvec::Result<void> {
    std::vector<std::string_view> v;
    v.reserve(id_count);
    // Null ids are dropped, so fewer documents may come back than were asked for.
    for (size_t i = 0; i < id_count; ++i)
      if (ids[i]) v.emplace_back(ids[i]);
    // The second member is false here: fetch returns the named columns only, never every scalar
    // column by default; an empty column list is passed through unchanged.
    OutputSpec out{copyNames(columns, column_count), false, include_vector};
    auto r = collection->coll->fetch(v, out);
    if (!r) return std::unexpected(r.error());
    // Moves the fetched documents into a malloc'd array that the caller releases with
    // zvec_docs_free.
    return handOut(std::move(*r), docs, count);
  });
}

ZVEC_API zvec_vector_query_t* zvec_vector_query_create(void) {
  return guardValue<zvec_vector_query_t*>(
      nullptr, [] { return std::make_unique<zvec_vector_query_t>().release(); });
}

ZVEC_API void zvec_vector_query_destroy(zvec_vector_query_t* query) {
  std::unique_ptr<zvec_vector_query_t> owned(query);
}

ZVEC_API zvec_status_t zvec_vector_query_set_topk(zvec_vector_query_t* query, int topk) {
  return setTopk(query, topk);
}

ZVEC_API zvec_status_t zvec_vector_query_set_field_name(zvec_vector_query_t* query,
                                                        const char* column) {
  if (!query) return nullArg("query");
  if (!column) return nullArg("column");
  return guard([&] {
    query->field = column;
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_vector_query_set_query_vector(zvec_vector_query_t* query,
                                                          const void* data, size_t size) {
  if (!query) return nullArg("query");
  // size is in bytes: 16 bytes becomes 4 floats, while 6 bytes, or data null with a non-zero size,
  // is refused.
  if ((!data && size) || size % 4)
    return report(Err{ZVEC_INVALID_ARGUMENT, "query vector must be 4 bytes per element"});
  return guard([&] {
    // Resizing replaces any earlier vector; size 0 leaves an empty vector.
    query->vector.resize(size / 4);
    if (size) std::memcpy(query->vector.data(), data, size);
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_vector_query_set_filter(zvec_vector_query_t* query,
                                                    const char* filter) {
  return setFilter(query, filter);
}

ZVEC_API zvec_status_t zvec_vector_query_set_fts(zvec_vector_query_t* query,
                                                 const zvec_fts_t* fts) {
  if (!query) return nullArg("query");
  if (!fts) return nullArg("fts");
  return guard([&] {
    query->fts = *fts;
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_vector_query_set_output_fields(zvec_vector_query_t* query,
                                                           const char* const* columns,
                                                           size_t count) {
  return setOutputFields(query, columns, count);
}

ZVEC_API zvec_status_t zvec_vector_query_set_include_vector(zvec_vector_query_t* query,
                                                            bool include) {
  return setIncludeVector(query, include);
}

ZVEC_API zvec_status_t zvec_vector_query_set_fts_params(zvec_vector_query_t* query,
                                                        zvec_query_params_fts_t* params) {
  if (!query) return nullArg("query");
  if (!params) return nullArg("params");
  // The parameters are copied into the query and the caller's object is then deleted, so after
  // this call the caller must not use or destroy params. On a null query or null params nothing is
  // taken over.
  query->fts_params = *params;
  std::unique_ptr<zvec_query_params_fts_t> owned(params);  // taken over
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_vector_query_set_hnsw_params(zvec_vector_query_t* query,
                                                         zvec_query_params_hnsw_t* params) {
  if (!query) return nullArg("query");
  if (!params) return nullArg("params");
  query->hnsw_params = *params;
  std::unique_ptr<zvec_query_params_hnsw_t> owned(params);  // taken over
  return ZVEC_OK;
}

ZVEC_API zvec_fts_t* zvec_fts_create(void) {
  return guardValue<zvec_fts_t*>(nullptr, [] { return std::make_unique<zvec_fts_t>().release(); });
}

ZVEC_API void zvec_fts_destroy(zvec_fts_t* fts) {
  std::unique_ptr<zvec_fts_t> owned(fts);
}

ZVEC_API zvec_status_t zvec_fts_set_match_string(zvec_fts_t* fts, const char* text) {
  if (!fts) return nullArg("fts");
  if (!text) return nullArg("text");
  return guard([&] {
    fts->match_string = text;
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_fts_set_query_string(zvec_fts_t* fts, const char* text) {
  if (!fts) return nullArg("fts");
  if (!text) return nullArg("text");
  return guard([&] {
    fts->query_string = text;
    return ZVEC_OK;
  });
}

ZVEC_API zvec_query_params_fts_t* zvec_query_params_fts_create(const char* op) {
  return guardValue<zvec_query_params_fts_t*>(nullptr, [&]() -> zvec_query_params_fts_t* {
    // A null op means OR, the default, with and_op left false.
    bool and_op = false;
    // Matching is exact and case-sensitive: "AND" selects AND and "OR" keeps the default, while
    // anything else, "and" included, is refused.
    if (op && std::strcmp(op, "AND") == 0)
      and_op = true;
    else if (op && std::strcmp(op, "OR") != 0) {
      // The error is recorded through report and nullptr is returned, since this function has no
      // status to hand back.
      report(Err{ZVEC_INVALID_ARGUMENT,
                 std::string("full-text operator must be AND or OR, not ") + op});
      return nullptr;
    }
    auto p = std::make_unique<zvec_query_params_fts_t>();
    p->and_op = and_op;
    return p.release();
  });
}

ZVEC_API void zvec_query_params_fts_destroy(zvec_query_params_fts_t* params) {
  std::unique_ptr<zvec_query_params_fts_t> owned(params);
}

ZVEC_API zvec_query_params_hnsw_t* zvec_query_params_hnsw_create(int ef, bool is_linear, int flags,
                                                                 float radius) {
  // Only ef and the linear flag are kept; flags and radius are not stored in the parameters
  // object.
  return guardValue<zvec_query_params_hnsw_t*>(nullptr, [&] {
    auto p = std::make_unique<zvec_query_params_hnsw_t>();
    p->ef = ef;
    p->linear = is_linear;
    return p.release();
  });
}

ZVEC_API void zvec_query_params_hnsw_destroy(zvec_query_params_hnsw_t* params) {
  std::unique_ptr<zvec_query_params_hnsw_t> owned(params);
}

// The one ranked leg a single query describes: its text when it has one, else its vector
// (counting reads neither ef nor the linear flag).
namespace {

zvec::storage::SearchLeg legOf(const zvec_vector_query_t& query) {
  zvec::storage::SearchLeg leg;
  // A query with no field name leaves the leg's column at its default.
  if (query.field) leg.column = *query.field;
  // Text takes precedence: when the query carries match or query text, any vector and HNSW
  // parameters it also holds are not put into the leg.
  if (hasText(query.fts)) {
    leg.match_string = query.fts->match_string;
    leg.query_string = query.fts->query_string;
    leg.and_op = query.fts_params && query.fts_params->and_op;
  } else {
    leg.vector = query.vector;
    if (query.hnsw_params) {
      leg.ef = query.hnsw_params->ef;
      leg.linear = query.hnsw_params->linear;
    }
  }
  return leg;
}

}  // namespace

ZVEC_API zvec_status_t zvec_collection_query(zvec_collection_t* collection,
                                             const zvec_vector_query_t* query, zvec_doc_t*** docs,
                                             size_t* count) {
  if (!docs || !count) return nullArg("docs/count");
  *docs = nullptr;
  *count = 0;
  if (!collection) return nullArg("collection");
  if (!query) return nullArg("query");
  return guard([&]() -> zvec::Result<void> {
    OutputSpec out;
    if (query->output_fields) out.columns = *query->output_fields;
    out.include_vector = query->include_vector;
    std::string_view filter = query->filter ? *query->filter : std::string_view{};
    auto topk = static_cast<size_t>(query->topk);
    // Neither text nor vector, and no output columns asked for, means only ids are wanted:
    // filterKeys returns them packed and handOutKeys makes key-only documents, avoiding reading
    // field values.
    if (!hasText(query->fts) && query->vector.empty() && out.columns.empty() && !out.all_scalar) {
      // Keys only: a page of ten thousand ids costs one document each, built here.
      auto keys = collection->coll->filterKeys(filter, topk);
      if (!keys) return std::unexpected(keys.error());
      return handOutKeys(*keys, docs, count);
    }
    // Filter-only but with output columns: documents come back through filterQuery with those
    // columns.
    if (!hasText(query->fts) && query->vector.empty()) {
      auto r = collection->coll->filterQuery(filter, topk, out);
      if (!r) return std::unexpected(r.error());
      return handOut(std::move(*r), docs, count);
    }
    // Any text or vector goes to ranked search, with the filter and topk applied by search.
    auto r = collection->coll->search(legOf(*query), filter, topk, out);
    if (!r) return std::unexpected(r.error());
    return handOut(std::move(*r), docs, count);
  });
}

ZVEC_API zvec_status_t zvec_collection_query_keys(zvec_collection_t* collection,
                                                  const zvec_vector_query_t* query, char** keys,
                                                  size_t** ends, size_t* count) {
  if (!keys || !ends || !count) return nullArg("keys/ends/count");
  *keys = nullptr;
  *ends = nullptr;
  *count = 0;
  if (!collection) return nullArg("collection");
  if (!query) return nullArg("query");
  return guard([&]() -> zvec::Result<void> {
    // Only the pure filter path can answer with bare ids; any text or vector is refused rather
    // than being ignored.
    if (hasText(query->fts) || !query->vector.empty())
      return zvec::fail(ZVEC_INVALID_ARGUMENT, "only a filter-only query gives bare ids");
    std::string_view filter = query->filter ? *query->filter : std::string_view{};
    auto packed = collection->coll->filterKeys(filter, static_cast<size_t>(query->topk));
    if (!packed) return std::unexpected(packed.error());
    const size_t n = packed->ends.size();
    // No matches leaves keys and ends null and count 0, with nothing to free.
    if (n == 0) return {};
    // malloc, not new: released with zvec_free like every other buffer handed out. One byte
    // more than the ids so that an empty text still gets a buffer of its own.
    std::unique_ptr<char, decltype(&std::free)> bytes(
        static_cast<char*>(std::malloc(packed->bytes.size() + 1)), &std::free);
    // Both buffers are held by unique_ptr with std::free as deleter, so if one allocation fails
    // the other is released on return.
    std::unique_ptr<size_t, decltype(&std::free)> at(
        static_cast<size_t*>(std::malloc(n * sizeof(size_t))), &std::free);
    // A failed allocation returns an error without touching the outputs, which still hold their
    // cleared values.
    if (!bytes || !at) return zvec::fail(ZVEC_RESOURCE_EXHAUSTED, "out of memory");
    std::memcpy(bytes.get(), packed->bytes.data(), packed->bytes.size());
    // The trailing NUL comes after the last id only; ids are not separated by NULs, so the caller
    // must use ends to split them.
    bytes.get()[packed->bytes.size()] = '\0';
    // ends is copied as is: with ids "ab" and "cde", keys is "abcde" and ends is {2, 5}, so id i
    // spans [ends[i-1], ends[i]) with 0 before the first.
    std::memcpy(at.get(), packed->ends.data(), n * sizeof(size_t));
    *keys = bytes.release();
    *ends = at.release();
    *count = n;
    return {};
  });
}

ZVEC_API zvec_status_t zvec_collection_count(zvec_collection_t* collection,
                                             const zvec_vector_query_t* query, uint64_t limit,
                                             uint64_t* count) {
  if (!count) return nullArg("count");
  *count = 0;
  if (!collection) return nullArg("collection");
  if (!query) return nullArg("query");
  return guard([&]() -> zvec::Result<void> {
    std::string_view filter = query->filter ? *query->filter : std::string_view{};
    // Counting builds its leg with legOf just as a search would, and passes limit straight through
    // to count.
    auto r = collection->coll->count(legOf(*query), filter, limit);
    if (!r) return std::unexpected(r.error());
    *count = *r;
    return {};
  });
}

// --- multi-queries ------------------------------------------------------------

ZVEC_API zvec_multi_query_t* zvec_multi_query_create(void) {
  return guardValue<zvec_multi_query_t*>(
      nullptr, [] { return std::make_unique<zvec_multi_query_t>().release(); });
}

ZVEC_API void zvec_multi_query_destroy(zvec_multi_query_t* query) {
  std::unique_ptr<zvec_multi_query_t> owned(query);
}

ZVEC_API zvec_status_t zvec_multi_query_set_topk(zvec_multi_query_t* query, int topk) {
  return setTopk(query, topk);
}

ZVEC_API zvec_status_t zvec_multi_query_set_filter(zvec_multi_query_t* query, const char* filter) {
  return setFilter(query, filter);
}

ZVEC_API zvec_status_t zvec_multi_query_set_output_fields(zvec_multi_query_t* query,
                                                          const char* const* columns,
                                                          size_t count) {
  return setOutputFields(query, columns, count);
}

ZVEC_API zvec_status_t zvec_multi_query_set_include_vector(zvec_multi_query_t* query,
                                                           bool include) {
  return setIncludeVector(query, include);
}

ZVEC_API zvec_status_t zvec_multi_query_add_sub_query(zvec_multi_query_t* query,
                                                      const zvec_sub_query_t* sub) {
  if (!query) return nullArg("query");
  if (!sub) return nullArg("sub");
  return guard([&] {
    query->subs.push_back(*sub);
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_multi_query_set_rerank_weighted(zvec_multi_query_t* query,
                                                            const double* weights, size_t count) {
  if (!query) return nullArg("query");
  if (!weights && count) return nullArg("weights");
  return guard([&] {
    // Weighted fusion replaces any earlier weights and switches off sum mode; whether the weight
    // count matches the sub-queries is checked only when the multi-query runs.
    query->weights.assign(weights, weights + count);
    query->sum = false;
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_multi_query_set_rerank_rrf(zvec_multi_query_t* query, int k) {
  if (!query) return nullArg("query");
  // RRF uses no weights, so any set earlier are cleared, and sum mode is switched off.
  query->weights.clear();
  query->sum = false;
  // Any k below 1 becomes 60: for example k 0 or -5 gives 60, while k 10 stays 10.
  query->rrf_k = k < 1 ? 60 : k;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_multi_query_set_rerank_sum(zvec_multi_query_t* query,
                                                       const double* weights,
                                                       const uint16_t* groups, size_t count) {
  if (!query) return nullArg("query");
  if (!groups && count) return nullArg("groups");
  return guard([&] {
    // Weights are optional in sum mode; passing null clears them, which the run check reads as no
    // weighting.
    if (weights != nullptr) {
      query->weights.assign(weights, weights + count);
    } else {
      query->weights.clear();
    }
    // Groups are required whenever count is non-zero, one per sub-query, and sum mode is switched
    // on.
    query->groups.assign(groups, groups + count);
    query->sum = true;
    return ZVEC_OK;
  });
}

ZVEC_API zvec_sub_query_t* zvec_sub_query_create(void) {
  return guardValue<zvec_sub_query_t*>(
      nullptr, [] { return std::make_unique<zvec_sub_query_t>().release(); });
}

ZVEC_API void zvec_sub_query_destroy(zvec_sub_query_t* sub) {
  std::unique_ptr<zvec_sub_query_t> owned(sub);
}

ZVEC_API zvec_status_t zvec_sub_query_set_field_name(zvec_sub_query_t* sub, const char* column) {
  if (!sub) return nullArg("sub");
  if (!column) return nullArg("column");
  return guard([&] {
    sub->field = column;
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_sub_query_set_query_vector(zvec_sub_query_t* sub, const void* data,
                                                       size_t size) {
  if (!sub) return nullArg("sub");
  if ((!data && size) || size % 4)
    return report(Err{ZVEC_INVALID_ARGUMENT, "query vector must be 4 bytes per element"});
  return guard([&] {
    sub->vector.resize(size / 4);
    if (size) std::memcpy(sub->vector.data(), data, size);
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_sub_query_set_fts(zvec_sub_query_t* sub, const zvec_fts_t* fts) {
  if (!sub) return nullArg("sub");
  if (!fts) return nullArg("fts");
  return guard([&] {
    sub->fts = *fts;
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_sub_query_set_fts_params(zvec_sub_query_t* sub,
                                                     zvec_query_params_fts_t* params) {
  if (!sub) return nullArg("sub");
  if (!params) return nullArg("params");
  sub->fts_params = *params;
  std::unique_ptr<zvec_query_params_fts_t> owned(params);  // taken over
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_sub_query_set_sparse_vector(zvec_sub_query_t* sub,
                                                        const uint32_t* indices,
                                                        const float* values, size_t count) {
  if (!sub) return nullArg("sub");
  // Indices and values are parallel arrays of the same count, copied into the sub-query and
  // replacing any earlier sparse vector.
  if (count && (!indices || !values)) return nullArg("indices/values");
  return guard([&] {
    sub->sparse_indices.assign(indices, indices + count);
    sub->sparse_values.assign(values, values + count);
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_sub_query_set_num_candidates(zvec_sub_query_t* sub, int count) {
  if (!sub) return nullArg("sub");
  // Any int is stored; a count of zero or below becomes a candidate count of 0 when the leg is
  // built.
  sub->num_candidates = count;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_collection_multi_query(zvec_collection_t* collection,
                                                   const zvec_multi_query_t* query,
                                                   zvec_doc_t*** docs, size_t* count) {
  if (!docs || !count) return nullArg("docs/count");
  *docs = nullptr;
  *count = 0;
  if (!collection) return nullArg("collection");
  if (!query) return nullArg("query");
  // Checked before guard so a mismatch fails without building any legs: with 3 sub-queries, 2
  // weights is refused, while 0 weights is allowed.
  if (!query->weights.empty() && query->weights.size() != query->subs.size())
    return report(Err{ZVEC_INVALID_ARGUMENT, "one weight per sub-query is needed"});
  // In sum mode each sub-query needs a group; groups left from an earlier sum call are still
  // checked if sum is on.
  if (query->sum && query->groups.size() != query->subs.size())
    return report(Err{ZVEC_INVALID_ARGUMENT, "one group per sub-query is needed"});
  return guard([&]() -> zvec::Result<void> {
    std::vector<zvec::storage::SearchLeg> legs;
    legs.reserve(query->subs.size());
    for (const auto& sub : query->subs) {
      zvec::storage::SearchLeg leg;
      if (sub.field) leg.column = *sub.field;
      // Unlike legOf, a sub-query with text keeps its vector and sparse parts as well, so one leg
      // can carry several kinds of input.
      if (hasText(sub.fts)) {
        leg.match_string = sub.fts->match_string;
        leg.query_string = sub.fts->query_string;
        leg.and_op = sub.fts_params && sub.fts_params->and_op;
      }
      // Dense vector and sparse ids and weights are copied into every leg, empty when unset.
      leg.vector = sub.vector;
      leg.sparse_ids = sub.sparse_indices;
      leg.sparse_weights = sub.sparse_values;
      // Example: num_candidates 200 gives 200, while 0 or -1 gives 0.
      leg.candidates = sub.num_candidates > 0 ? static_cast<size_t>(sub.num_candidates) : 0;
      legs.push_back(std::move(leg));
    }
    OutputSpec out;
    if (query->output_fields) out.columns = *query->output_fields;
    out.include_vector = query->include_vector;
    // Fusion is given the weights, RRF k, sum flag and groups exactly as the rerank setters left
    // them.
    zvec::storage::Fusion fusion{.weights = query->weights,
                                 .rrf_k = query->rrf_k,
                                 .sum = query->sum,
                                 .groups = query->groups};
    auto r =
        collection->coll->multiSearch(legs, query->filter ? *query->filter : std::string_view{},
                                      fusion, static_cast<size_t>(query->topk), out);
    if (!r) return std::unexpected(r.error());
    return handOut(std::move(*r), docs, count);
  });
}

// --- iterators ----------------------------------------------------------------

ZVEC_API zvec_iterator_options_t* zvec_iterator_options_create(void) {
  return guardValue<zvec_iterator_options_t*>(
      nullptr, [] { return std::make_unique<zvec_iterator_options_t>().release(); });
}

ZVEC_API void zvec_iterator_options_destroy(zvec_iterator_options_t* options) {
  std::unique_ptr<zvec_iterator_options_t> owned(options);
}

ZVEC_API zvec_status_t zvec_iterator_options_set_output_fields(zvec_iterator_options_t* options,
                                                               const char* const* columns,
                                                               size_t count) {
  if (!options) return nullArg("options");
  return guard([&] {
    options->output_fields = copyNames(columns, count);
    return ZVEC_OK;
  });
}

ZVEC_API zvec_status_t zvec_iterator_options_set_include_vector(zvec_iterator_options_t* options,
                                                                bool include) {
  if (!options) return nullArg("options");
  options->include_vector = include;
  return ZVEC_OK;
}

ZVEC_API zvec_status_t zvec_collection_create_iterator(zvec_collection_t* collection,
                                                       const zvec_iterator_options_t* options,
                                                       zvec_doc_iterator_t** out) {
  if (!out) return nullArg("out");
  *out = nullptr;
  if (!collection) return nullArg("collection");
  return guard([&]() -> zvec::Result<void> {
    auto it = std::make_unique<zvec_doc_iterator_t>();
    // An options object with no columns or an empty list falls back to every scalar column.
    if (options && options->output_fields && !options->output_fields->empty()) {
      it->out.columns = *options->output_fields;
    } else {
      it->out.all_scalar = true;  // the default: every column but vectors
    }
    it->out.include_vector = options && options->include_vector;
    // Unknown output columns fail here rather than at the first document.
    if (!it->out.all_scalar) {
      // Each named column is looked up in the schema before the snapshot is taken, so a bad name
      // is refused without starting an iteration.
      auto schema = collection->coll->schema();
      for (auto& c : it->out.columns)
        if (schema.find(c) < 0) return zvec::fail(ZVEC_INVALID_ARGUMENT, "unknown column " + c);
    }
    // beginIteration must succeed before the iterator is marked registered, so close calls
    // endIteration only for a begun iteration.
    auto snap = collection->coll->beginIteration();
    if (!snap) return std::unexpected(snap.error());
    it->coll = collection->coll;
    // registered tells close that endIteration is owed; it is set only once the snapshot exists.
    it->registered = true;
    it->snapshot = std::make_unique<zvec::storage::Collection::IterSnapshot>(std::move(*snap));
    // The position starts at the first entry of the snapshot's live list; next advances it one
    // document at a time.
    it->pos = it->snapshot->live.begin();
    *out = it.release();
    return {};
  });
}

ZVEC_API zvec_status_t zvec_doc_iterator_next(zvec_doc_iterator_t* iterator, zvec_doc_t** out) {
  if (!out) return nullArg("out");
  *out = nullptr;
  if (!iterator) return nullArg("iterator");
  return guard([&]() -> zvec::Result<void> {
    // Documents are visited in the order of the snapshot's live list, taken when the iterator was
    // created.
    auto end = iterator->snapshot->live.end();
    while (*iterator->pos != end) {
      uint32_t num = **iterator->pos;
      // The position moves on before the read, so a failed read does not return the same document
      // again on the next call.
      ++*iterator->pos;
      auto d = iterator->coll->readForIterator(*iterator->snapshot, num, iterator->out);
      if (!d) return std::unexpected(d.error());
      // A document gone since the snapshot is skipped and the loop moves on to the next one within
      // the same call.
      if (!*d) continue;  // deleted since the iterator began
      auto doc = std::make_unique<zvec_doc_t>();
      doc->d = std::move(**d);
      *out = doc.release();
      return {};
    }
    // Reaching the end returns success with *out left null; that is how the caller learns the
    // iteration is over.
    return {};
  });
}

ZVEC_API void zvec_doc_iterator_close(zvec_doc_iterator_t* iterator) {
  std::unique_ptr<zvec_doc_iterator_t> owned(iterator);
  // endIteration runs before owned goes out of scope, so the collection is told before the
  // snapshot is destroyed; a null iterator does nothing.
  if (owned && owned->registered) owned->coll->endIteration();
}

}  // extern "C"
