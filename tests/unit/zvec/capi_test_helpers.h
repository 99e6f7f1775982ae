// Helpers for tests that drive the store through its C interface: a scratch
// directory, a schema builder, document builders and result readers that
// turn C results into plain C++ values.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zvec/zvec_c_api.h"

namespace zvec_test {

// Creates a unique scratch directory under the system temp path on construction and removes it,
// with everything inside, on destruction, so each test starts from an empty directory.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zvec-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place and creates the directory, which is why the
    // template lives in a mutable std::string buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload of remove_all reports failure through ec instead of throwing, so the
    // destructor never throws.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Copies the C interface's last error message into a std::string, giving an empty string when no
// message is returned, and releases the returned buffer with std::free.
inline std::string lastError() {
  char* e = nullptr;
  zvec_get_last_error(&e);
  std::string s = e ? e : "";
  std::free(e);
  return s;
}

// One column for makeSchema: nullable unless told otherwise, dimension 0 and no index by default.
struct Col {
  const char* name;
  zvec_data_type_t type;
  bool nullable = true;
  uint32_t dim = 0;
  zvec_index_type_t index = ZVEC_INDEX_TYPE_NONE;
};

// Builds a schema named "test" with one field per Col, in order. Failures are recorded as
// non-fatal expectations, so the schema is still returned, possibly incomplete. The caller owns
// it.
inline zvec_collection_schema_t* makeSchema(const std::vector<Col>& cols) {
  auto* s = zvec_collection_schema_create("test");
  for (auto& c : cols) {
    auto* f = zvec_field_schema_create(c.name, c.type, c.nullable, c.dim);
    EXPECT_NE(f, nullptr) << lastError();
    if (c.index != ZVEC_INDEX_TYPE_NONE) {
      auto* p = zvec_index_params_create(c.index);
      // Inverted indexes get both invert flags set to true; any other index type keeps its default
      // params.
      if (c.index == ZVEC_INDEX_TYPE_INVERT) zvec_index_params_set_invert_params(p, true, true);
      EXPECT_EQ(zvec_field_schema_set_index_params(f, p), ZVEC_OK) << lastError();
      zvec_index_params_destroy(p);
    }
    EXPECT_EQ(zvec_collection_schema_add_field(s, f), ZVEC_OK) << lastError();
    zvec_field_schema_destroy(f);
  }
  return s;
}

// Creates and opens a collection at path with default options, destroying the schema afterwards. A
// failed creation is recorded as an expectation failure, and c is returned as the call left it.
inline zvec_collection_t* create(const std::string& path, const std::vector<Col>& cols) {
  auto* s = makeSchema(cols);
  zvec_collection_t* c = nullptr;
  EXPECT_EQ(zvec_collection_create_and_open(path.c_str(), s, nullptr, &c), ZVEC_OK) << lastError();
  zvec_collection_schema_destroy(s);
  return c;
}

inline zvec_collection_t* open(const std::string& path) {
  zvec_collection_t* c = nullptr;
  EXPECT_EQ(zvec_collection_open(path.c_str(), nullptr, &c), ZVEC_OK) << lastError();
  return c;
}

// A document under construction, destroyed with the builder.
struct Doc {
  // d is initialized before the constructor body runs, so the primary key is set on a freshly
  // created document.
  zvec_doc_t* d = zvec_doc_create();
  explicit Doc(const std::string& pk) { zvec_doc_set_pk(d, pk.c_str()); }
  // Declaring a move constructor deletes the implicit copy, so each handle has a single owner. The
  // moved-from Doc keeps a null handle.
  Doc(Doc&& o) noexcept : d(o.d) { o.d = nullptr; }
  ~Doc() { zvec_doc_destroy(d); }
  Doc& str(const char* col, const std::string& v) {
    EXPECT_EQ(zvec_doc_add_field_by_value(d, col, ZVEC_DATA_TYPE_STRING, v.data(), v.size()),
              ZVEC_OK);
    return *this;
  }
  // raw passes the address and sizeof of its own by-value copy of v. T must therefore have the
  // width the type tag expects: i32 sends 4 bytes for INT32 and i64 sends 8 for INT64.
  template <class T>
  Doc& raw(const char* col, zvec_data_type_t t, T v) {
    EXPECT_EQ(zvec_doc_add_field_by_value(d, col, t, &v, sizeof v), ZVEC_OK) << lastError();
    return *this;
  }
  Doc& i64(const char* col, int64_t v) { return raw(col, ZVEC_DATA_TYPE_INT64, v); }
  Doc& i32(const char* col, int32_t v) { return raw(col, ZVEC_DATA_TYPE_INT32, v); }
  Doc& null(const char* col, zvec_data_type_t t) {
    EXPECT_EQ(zvec_doc_set_field_null(d, col, t), ZVEC_OK);
    return *this;
  }
  Doc& bytes(const char* col, zvec_data_type_t t, const void* p, size_t n) {
    EXPECT_EQ(zvec_doc_add_field_by_value(d, col, t, p, n), ZVEC_OK) << lastError();
    return *this;
  }
};

// The call's overall status plus the counts of documents accepted and refused, zero-initialized
// before the call fills them.
struct Counts {
  zvec_status_t status;
  size_t ok, failed;
};

// Passes the raw handles in the order given; the Doc objects must outlive the call.
inline Counts upsert(zvec_collection_t* c, const std::vector<const Doc*>& docs) {
  std::vector<const zvec_doc_t*> ptrs;
  for (auto* d : docs) ptrs.push_back(d->d);
  Counts r{};
  r.status = zvec_collection_upsert(c, ptrs.data(), ptrs.size(), &r.ok, &r.failed);
  return r;
}

inline Counts remove(zvec_collection_t* c, const std::vector<std::string>& ids) {
  std::vector<const char*> ptrs;
  for (auto& s : ids) ptrs.push_back(s.c_str());
  Counts r{};
  r.status = zvec_collection_delete(c, ptrs.data(), ptrs.size(), &r.ok, &r.failed);
  return r;
}

// A returned document as plain values: column -> string rendering of the
// value ("<null>" for null).
struct Row {
  std::string pk;
  std::map<std::string, std::string> cols;
};

// Checks for null first. INT64 and INT32 are copied into a local of exactly 8 or 4 bytes. Every
// other type is read as a pointer and length and copied as raw bytes, so a string "red" gives p at
// its data and n = 3.
inline std::string render(const zvec_doc_t* d, const std::string& col, zvec_data_type_t t) {
  if (zvec_doc_is_field_null(d, col.c_str())) return "<null>";
  switch (t) {
    case ZVEC_DATA_TYPE_INT64: {
      int64_t v;
      EXPECT_EQ(zvec_doc_get_field_value_basic(d, col.c_str(), t, &v, 8), ZVEC_OK);
      return std::to_string(v);
    }
    case ZVEC_DATA_TYPE_INT32: {
      int32_t v;
      EXPECT_EQ(zvec_doc_get_field_value_basic(d, col.c_str(), t, &v, 4), ZVEC_OK);
      return std::to_string(v);
    }
    default: {
      const void* p = nullptr;
      size_t n = 0;
      EXPECT_EQ(zvec_doc_get_field_value_pointer(d, col.c_str(), t, &p, &n), ZVEC_OK);
      return std::string(static_cast<const char*>(p), n);
    }
  }
}

struct Out {
  std::string name;
  zvec_data_type_t type;
};

// Takes ownership of docs and frees the whole array with zvec_docs_free once every row is read, so
// callers must not touch docs afterwards. A missing key becomes "".
inline std::vector<Row> toRows(zvec_doc_t** docs, size_t n, const std::vector<Out>& cols) {
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    Row r;
    char* pk = zvec_doc_get_pk_copy(docs[i]);
    r.pk = pk ? pk : "";
    zvec_free(pk);
    for (auto& c : cols) r.cols[c.name] = render(docs[i], c.name, c.type);
    rows.push_back(std::move(r));
  }
  zvec_docs_free(docs, n);
  return rows;
}

// The pointers borrow from the strings inside cols, so cols must outlive every use of the returned
// vector.
inline std::vector<const char*> names(const std::vector<Out>& cols) {
  std::vector<const char*> v;
  for (auto& c : cols) v.push_back(c.name.c_str());
  return v;
}

inline std::vector<Row> fetch(zvec_collection_t* c, const std::vector<std::string>& ids,
                              const std::vector<Out>& cols = {}) {
  std::vector<const char*> idp;
  for (auto& s : ids) idp.push_back(s.c_str());
  auto nm = names(cols);
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  EXPECT_EQ(
      zvec_collection_fetch(c, idp.data(), idp.size(), nm.data(), nm.size(), false, &docs, &n),
      ZVEC_OK)
      << lastError();
  return toRows(docs, n, cols);
}

// out is written only when the query succeeds. Output fields are set only for a non-empty cols,
// leaving the query's default output otherwise.
inline zvec_status_t query(zvec_collection_t* c, const char* filter, int topk,
                           const std::vector<Out>& cols, std::vector<Row>* out) {
  auto* q = zvec_vector_query_create();
  zvec_vector_query_set_topk(q, topk);
  if (filter) zvec_vector_query_set_filter(q, filter);
  auto nm = names(cols);
  if (!cols.empty()) zvec_vector_query_set_output_fields(q, nm.data(), nm.size());
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  auto st = zvec_collection_query(c, q, &docs, &n);
  zvec_vector_query_destroy(q);
  if (st == ZVEC_OK) *out = toRows(docs, n, cols);
  return st;
}

inline std::vector<std::string> pks(const std::vector<Row>& rows) {
  std::vector<std::string> v;
  for (auto& r : rows) v.push_back(r.pk);
  return v;
}

// Reads the document count from a stats object that is destroyed right after.
inline uint64_t count(zvec_collection_t* c) {
  zvec_collection_stats_t* s = nullptr;
  EXPECT_EQ(zvec_collection_get_stats(c, &s), ZVEC_OK);
  uint64_t n = zvec_collection_stats_get_doc_count(s);
  zvec_collection_stats_destroy(s);
  return n;
}

// Every document an iterator yields, by id.
inline std::vector<Row> iterate(zvec_collection_t* c, const std::vector<Out>& cols) {
  // The options are only needed to create the iterator and are destroyed once it exists.
  auto* o = zvec_iterator_options_create();
  auto nm = names(cols);
  if (!cols.empty()) zvec_iterator_options_set_output_fields(o, nm.data(), nm.size());
  zvec_doc_iterator_t* it = nullptr;
  EXPECT_EQ(zvec_collection_create_iterator(c, o, &it), ZVEC_OK) << lastError();
  zvec_iterator_options_destroy(o);
  std::vector<Row> rows;
  while (true) {
    zvec_doc_t* d = nullptr;
    EXPECT_EQ(zvec_doc_iterator_next(it, &d), ZVEC_OK);
    // A null document with an OK status marks the end of iteration.
    if (!d) break;
    Row r;
    // The key is copied into the row before zvec_doc_destroy releases the document that owns the
    // pointer.
    r.pk = zvec_doc_get_pk_pointer(d);
    for (auto& col : cols) r.cols[col.name] = render(d, col.name, col.type);
    rows.push_back(std::move(r));
    zvec_doc_destroy(d);
  }
  zvec_doc_iterator_close(it);
  return rows;
}

}  // namespace zvec_test
