// The C interface's own rules: error reporting, schema checks, value
// layouts of every column type, ownership of returned objects, and the
// query kinds this store does not answer yet.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi_test_helpers.h"

using namespace zvec_test;

TEST(CapiErrors, LastErrorIsPerThreadAndACopy) {
  TempDir dir;
  zvec_collection_t* c = nullptr;
  // Opening a path with no collection gives NOT_FOUND and leaves the output pointer null.
  EXPECT_EQ(zvec_collection_open(dir.sub("missing").c_str(), nullptr, &c), ZVEC_NOT_FOUND);
  EXPECT_EQ(c, nullptr);
  char* a = nullptr;
  // The returned text is a heap copy that the caller releases with std::free, as done below.
  ASSERT_EQ(zvec_get_last_error(&a), ZVEC_OK);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(std::string(a).find("no collection"), std::string::npos) << a;
  char* b = nullptr;
  zvec_get_last_error(&b);
  EXPECT_NE(a, b) << "each call hands out its own copy";
  EXPECT_STREQ(a, b);
  std::free(a);
  std::free(b);

  std::string other = "unset";
  // The other thread never failed, so its last error is empty even though this thread's is not.
  std::thread([&] { other = lastError(); }).join();
  EXPECT_EQ(other, "") << "another thread's failure must not show here";

  zvec_clear_last_error();
  // Seeded with a non-null value to show that, after clearing, the call writes null into it.
  char* none = reinterpret_cast<char*>(1);
  zvec_get_last_error(&none);
  EXPECT_EQ(none, nullptr);
}

TEST(CapiErrors, NullArgumentsAreRefusedNotCrashed) {
  size_t ok = 7, failed = 7;
  EXPECT_EQ(zvec_collection_upsert(nullptr, nullptr, 0, &ok, &failed), ZVEC_INVALID_ARGUMENT);
  // The success count is reset to 0 even though the call is refused.
  EXPECT_EQ(ok, 0u);
  EXPECT_EQ(zvec_collection_flush(nullptr), ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(zvec_doc_set_pk(nullptr, "x"), ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(zvec_get_last_error(nullptr), ZVEC_INVALID_ARGUMENT);
  // Closing and freeing null are no-ops that must not crash; close even reports OK.
  EXPECT_EQ(zvec_collection_close(nullptr), ZVEC_OK);
  zvec_docs_free(nullptr, 3);
  zvec_doc_iterator_close(nullptr);
}

TEST(CapiSchema, RefusesBadColumnsAndIndexes) {
  // An empty name, an unknown type value and a vector column with dimension 0 each give null
  // instead of a field.
  EXPECT_EQ(zvec_field_schema_create("", ZVEC_DATA_TYPE_STRING, true, 0), nullptr);
  EXPECT_EQ(zvec_field_schema_create("x", static_cast<zvec_data_type_t>(77), true, 0), nullptr);
  EXPECT_NE(lastError().find("unknown data type"), std::string::npos);
  EXPECT_EQ(zvec_field_schema_create("v", ZVEC_DATA_TYPE_VECTOR_FP32, true, 0), nullptr);
  EXPECT_EQ(zvec_index_params_create(static_cast<zvec_index_type_t>(5)), nullptr);

  auto* s = zvec_collection_schema_create("s");
  auto* f = zvec_field_schema_create("a", ZVEC_DATA_TYPE_INT64, true, 0);
  EXPECT_EQ(zvec_collection_schema_add_field(s, f), ZVEC_OK);
  // Adding the same field a second time is refused as a duplicate.
  EXPECT_EQ(zvec_collection_schema_add_field(s, f), ZVEC_ALREADY_EXISTS);

  // Each index kind accepts only certain column types: full-text needs a string, HNSW a dense
  // vector, and an inverted index refuses vectors but takes string arrays; FLAT accepts a sparse
  // vector.
  struct Case {
    zvec_index_type_t kind;
    zvec_data_type_t type;
    zvec_status_t want;
  } cases[] = {
      {ZVEC_INDEX_TYPE_FTS, ZVEC_DATA_TYPE_INT64, ZVEC_INVALID_ARGUMENT},
      {ZVEC_INDEX_TYPE_HNSW, ZVEC_DATA_TYPE_STRING, ZVEC_INVALID_ARGUMENT},
      {ZVEC_INDEX_TYPE_INVERT, ZVEC_DATA_TYPE_VECTOR_FP32, ZVEC_INVALID_ARGUMENT},
      {ZVEC_INDEX_TYPE_INVERT, ZVEC_DATA_TYPE_ARRAY_STRING, ZVEC_OK},
      {ZVEC_INDEX_TYPE_FTS, ZVEC_DATA_TYPE_STRING, ZVEC_OK},
      {ZVEC_INDEX_TYPE_HNSW, ZVEC_DATA_TYPE_VECTOR_FP32, ZVEC_OK},
      {ZVEC_INDEX_TYPE_FLAT, ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32, ZVEC_OK},
  };
  for (auto& c : cases) {
    // Dimension 4 for every column, so the vector cases do not fail on a zero dimension.
    auto* col = zvec_field_schema_create("c", c.type, true, 4);
    auto* p = zvec_index_params_create(c.kind);
    EXPECT_EQ(zvec_field_schema_set_index_params(col, p), c.want)
        << "kind " << c.kind << " on type " << c.type;
    zvec_index_params_destroy(p);
    zvec_field_schema_destroy(col);
  }
  // Parameter setters check their kind and ranges.
  auto* inv = zvec_index_params_create(ZVEC_INDEX_TYPE_INVERT);
  // Setters for another index kind are refused on inverted-index params, and so is an out-of-range
  // metric.
  EXPECT_EQ(zvec_index_params_set_hnsw_params(inv, 1, 100), ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(zvec_index_params_set_fts_params(inv, "standard", nullptr, nullptr),
            ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(zvec_index_params_set_metric_type(inv, static_cast<zvec_metric_type_t>(9)),
            ZVEC_INVALID_ARGUMENT);
  zvec_index_params_destroy(inv);
  auto* arr = zvec_string_array_create(1);
  // Position 1 in an array created with capacity 1 is past its end.
  EXPECT_EQ(zvec_string_array_add(arr, 1, "x"), ZVEC_INVALID_ARGUMENT);
  zvec_string_array_destroy(arr);

  zvec_field_schema_destroy(f);
  zvec_collection_schema_destroy(s);
}

// One document carrying every column type, and one carrying nulls, read
// back byte for byte (vectors only when asked for).
TEST(CapiValues, EveryColumnTypeRoundTripsWithNulls) {
  TempDir dir;
  auto* c = create(dir.sub("c"), {{"s", ZVEC_DATA_TYPE_STRING},
                                  {"b", ZVEC_DATA_TYPE_BOOL},
                                  {"i32", ZVEC_DATA_TYPE_INT32},
                                  {"i64", ZVEC_DATA_TYPE_INT64},
                                  {"f32", ZVEC_DATA_TYPE_FLOAT},
                                  {"f64", ZVEC_DATA_TYPE_DOUBLE},
                                  {"as", ZVEC_DATA_TYPE_ARRAY_STRING},
                                  {"ai", ZVEC_DATA_TYPE_ARRAY_INT64},
                                  {"ad", ZVEC_DATA_TYPE_ARRAY_DOUBLE},
                                  {"v", ZVEC_DATA_TYPE_VECTOR_FP32, true, 3},
                                  {"sp", ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32}});
  ASSERT_NE(c, nullptr);
  // Concatenates the native bytes of each argument in order; for example, pack(int64_t{1},
  // int64_t{-5}) gives 16 bytes.
  auto pack = [](auto... xs) {
    std::string out;
    (out.append(reinterpret_cast<const char*>(&xs), sizeof xs), ...);
    return out;
  };
  struct V {
    const char* col;
    zvec_data_type_t type;
    std::string bytes;
  };
  // Edge values per column: INT32's minimum and 2^53 + 1 for INT64, which a round trip through
  // double would change. String arrays are texts each followed by NUL ("a", "", "bc" give 6
  // bytes). The sparse value is laid out as a count, then indices, then weights.
  std::vector<V> values = {
      {"s", ZVEC_DATA_TYPE_STRING, std::string("h\xc3\xa9llo", 6)},
      {"b", ZVEC_DATA_TYPE_BOOL, std::string(1, '\1')},
      {"i32", ZVEC_DATA_TYPE_INT32, pack(int32_t{-2147483647 - 1})},
      {"i64", ZVEC_DATA_TYPE_INT64, pack(int64_t{9007199254740993})},
      {"f32", ZVEC_DATA_TYPE_FLOAT, pack(1.5f)},
      {"f64", ZVEC_DATA_TYPE_DOUBLE, pack(-0.25)},
      {"as", ZVEC_DATA_TYPE_ARRAY_STRING, std::string("a\0\0bc\0", 6)},  // "a", "", "bc"
      {"ai", ZVEC_DATA_TYPE_ARRAY_INT64, pack(int64_t{1}, int64_t{-5})},
      {"ad", ZVEC_DATA_TYPE_ARRAY_DOUBLE, pack(2.5, 3.5)},
      {"v", ZVEC_DATA_TYPE_VECTOR_FP32, pack(1.f, 2.f, 3.f)},
      {"sp", ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32,
       pack(uint32_t{2}, uint32_t{7}, uint32_t{9}, .5f, .25f)},
  };
  // "full" carries every column with a value; "empty" sets every column to null explicitly.
  Doc full("full");
  Doc empty("empty");
  for (auto& v : values) {
    full.bytes(v.col, v.type, v.bytes.data(), v.bytes.size());
    empty.null(v.col, v.type);
  }
  Doc sparse_only("absent");  // columns left out read as null too
  auto r = upsert(c, {&full, &empty, &sparse_only});
  ASSERT_EQ(r.status, ZVEC_OK) << lastError();
  // All three documents are accepted, including the ones with no values.
  EXPECT_EQ(r.ok, 3u);
  EXPECT_EQ(r.failed, 0u);

  for (bool with_vectors : {false, true}) {
    std::vector<const char*> cols;
    for (auto& v : values) cols.push_back(v.col);
    const char* ids[] = {"full", "empty", "absent"};
    zvec_doc_t** docs = nullptr;
    size_t n = 0;
    // Documents come back in the order of ids, so docs[0] is "full" and docs[1] and docs[2] are
    // the null cases.
    ASSERT_EQ(zvec_collection_fetch(c, ids, 3, cols.data(), cols.size(), with_vectors, &docs, &n),
              ZVEC_OK);
    ASSERT_EQ(n, 3u);
    for (auto& v : values) {
      bool is_vec =
          v.type == ZVEC_DATA_TYPE_VECTOR_FP32 || v.type == ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32;
      SCOPED_TRACE(v.col);
      // Vector columns are left out entirely unless vectors are asked for.
      if (is_vec && !with_vectors) {
        EXPECT_FALSE(zvec_doc_has_field(docs[0], v.col));
        continue;
      }
      const void* p = nullptr;
      size_t len = 0;
      ASSERT_EQ(zvec_doc_get_field_value_pointer(docs[0], v.col, v.type, &p, &len), ZVEC_OK);
      // The stored bytes must equal the bytes given, byte for byte.
      EXPECT_EQ(std::string(static_cast<const char*>(p), len), v.bytes);
      EXPECT_FALSE(zvec_doc_is_field_null(docs[0], v.col));
      // Explicit nulls and columns left out both read as null, and neither has a value to point
      // at.
      for (size_t k : {1u, 2u}) {
        EXPECT_TRUE(zvec_doc_is_field_null(docs[k], v.col));
        EXPECT_EQ(zvec_doc_get_field_value_pointer(docs[k], v.col, v.type, &p, &len),
                  ZVEC_NOT_FOUND);
      }
    }
    zvec_docs_free(docs, n);
  }

  // Typed getters: the right width works; a wrong type or a null does not.
  const char* ids[] = {"full", "empty"};
  const char* cols[] = {"i32", "i64", "f32", "f64", "b", "s"};
  zvec_doc_t** docs = nullptr;
  size_t n = 0;
  ASSERT_EQ(zvec_collection_fetch(c, ids, 2, cols, 6, false, &docs, &n), ZVEC_OK);
  int32_t i32 = 0;
  int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool b = false;
  // The typed getter takes the buffer size, which must equal the width of the asked type.
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[0], "i32", ZVEC_DATA_TYPE_INT32, &i32, 4), ZVEC_OK);
  EXPECT_EQ(i32, -2147483647 - 1);
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[0], "i64", ZVEC_DATA_TYPE_INT64, &i64, 8), ZVEC_OK);
  EXPECT_EQ(i64, 9007199254740993);
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[0], "f32", ZVEC_DATA_TYPE_FLOAT, &f32, 4), ZVEC_OK);
  EXPECT_EQ(f32, 1.5f);
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[0], "f64", ZVEC_DATA_TYPE_DOUBLE, &f64, 8),
            ZVEC_OK);
  EXPECT_EQ(f64, -0.25);
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[0], "b", ZVEC_DATA_TYPE_BOOL, &b, 1), ZVEC_OK);
  EXPECT_TRUE(b);
  // Asking a column for a type other than its own, or passing a buffer narrower than the type, is
  // refused; a null value or an unknown column is NOT_FOUND.
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[0], "i32", ZVEC_DATA_TYPE_INT64, &i64, 8),
            ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[0], "i64", ZVEC_DATA_TYPE_INT64, &i64, 4),
            ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[0], "s", ZVEC_DATA_TYPE_INT64, &i64, 8),
            ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[1], "i64", ZVEC_DATA_TYPE_INT64, &i64, 8),
            ZVEC_NOT_FOUND);
  EXPECT_EQ(zvec_doc_get_field_value_basic(docs[0], "nope", ZVEC_DATA_TYPE_INT64, &i64, 8),
            ZVEC_NOT_FOUND);
  // The string pointer is NUL-terminated in place.
  const void* p = nullptr;
  size_t len = 0;
  ASSERT_EQ(zvec_doc_get_field_value_pointer(docs[0], "s", ZVEC_DATA_TYPE_STRING, &p, &len),
            ZVEC_OK);
  // The byte just past the reported length is a NUL, so the pointer can go straight to C string
  // functions.
  EXPECT_EQ(static_cast<const char*>(p)[len], '\0');
  zvec_docs_free(docs, n);
  EXPECT_EQ(zvec_collection_close(c), ZVEC_OK);
}

TEST(CapiValues, MalformedValuesAreRefusedAtTheDocument) {
  auto* d = zvec_doc_create();
  int64_t x = 1;
  struct Case {
    zvec_data_type_t type;
    std::string bytes;
  } cases[] = {
      {ZVEC_DATA_TYPE_INT64, std::string(4, '\0')},
      {ZVEC_DATA_TYPE_BOOL, std::string(2, '\0')},
      {ZVEC_DATA_TYPE_ARRAY_INT64, std::string(12, '\0')},
      {ZVEC_DATA_TYPE_ARRAY_STRING, std::string("ab", 2)},  // last text without its NUL
      {ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32, std::string("\x02\0\0\0\x01\0\0\0", 8)},
      {ZVEC_DATA_TYPE_VECTOR_FP32, std::string(6, '\0')},
  };
  // Each length fits no whole value of its type: an INT64 needs 8 bytes, a BOOL 1, an INT64 array
  // a multiple of 8, and an FP32 vector a multiple of 4. The sparse value declares a count of 2
  // but carries only one index.
  for (auto& c : cases)
    EXPECT_EQ(zvec_doc_add_field_by_value(d, "c", c.type, c.bytes.data(), c.bytes.size()),
              ZVEC_INVALID_ARGUMENT)
        << "type " << c.type;
  EXPECT_EQ(zvec_doc_add_field_by_value(d, "c", static_cast<zvec_data_type_t>(6), &x, 8),
            ZVEC_INVALID_ARGUMENT);
  // An empty primary key is refused.
  EXPECT_EQ(zvec_doc_set_pk(d, ""), ZVEC_INVALID_ARGUMENT);
  zvec_doc_destroy(d);
}

// Ranked queries need an index that can rank: a column without one is a
// clear argument error and the result stays empty.
TEST(CapiQueries, RankedQueriesWithoutASuitableIndexAreRefused) {
  TempDir dir;
  auto* c = create(dir.sub("c"),
                   {{"t", ZVEC_DATA_TYPE_STRING}, {"v", ZVEC_DATA_TYPE_VECTOR_FP32, true, 2}});
  // Outputs seeded with non-null values to show that a refused query clears them.
  zvec_doc_t** docs = reinterpret_cast<zvec_doc_t**>(1);
  size_t n = 9;

  auto* q = zvec_vector_query_create();
  auto* fts = zvec_fts_create();
  zvec_fts_set_match_string(fts, "hello");
  ASSERT_EQ(zvec_vector_query_set_fts(q, fts), ZVEC_OK);
  zvec_fts_destroy(fts);  // the query holds its own copy
  auto* and_params = zvec_query_params_fts_create("AND");
  ASSERT_EQ(zvec_vector_query_set_fts_params(q, and_params), ZVEC_OK);  // taken over
  // The string column "t" has no full-text index, so a full-text query on it is refused.
  EXPECT_EQ(zvec_collection_query(c, q, &docs, &n), ZVEC_INVALID_ARGUMENT);
  EXPECT_NE(lastError().find("full-text"), std::string::npos);
  EXPECT_EQ(docs, nullptr);
  EXPECT_EQ(n, 0u);
  zvec_vector_query_destroy(q);

  q = zvec_vector_query_create();
  float v[2] = {1, 2};
  zvec_vector_query_set_field_name(q, "v");
  zvec_vector_query_set_query_vector(q, v, sizeof v);
  // The vector column was created without a vector index, so the HNSW query is refused even though
  // its params are accepted.
  ASSERT_EQ(zvec_vector_query_set_hnsw_params(q, zvec_query_params_hnsw_create(2048, false, 0, 0)),
            ZVEC_OK);
  EXPECT_EQ(zvec_collection_query(c, q, &docs, &n), ZVEC_INVALID_ARGUMENT);
  EXPECT_NE(lastError().find("vector index"), std::string::npos);
  zvec_vector_query_destroy(q);

  auto* mq = zvec_multi_query_create();
  auto* sub = zvec_sub_query_create();
  uint32_t ids[] = {1};
  float w[] = {0.5f};
  zvec_sub_query_set_sparse_vector(sub, ids, w, 1);
  zvec_multi_query_add_sub_query(mq, sub);
  zvec_sub_query_destroy(sub);
  zvec_multi_query_set_rerank_rrf(mq, 0);
  // A sparse sub-query against a collection with no sparse column is refused.
  EXPECT_EQ(zvec_collection_multi_query(c, mq, &docs, &n), ZVEC_INVALID_ARGUMENT);
  EXPECT_NE(lastError().find("sparse"), std::string::npos);
  zvec_multi_query_destroy(mq);

  EXPECT_EQ(zvec_query_params_fts_create("XOR"), nullptr);
  zvec_collection_close(c);
}

// Bare ids come packed, and are exactly the ids of the documents the same query gives: same
// order, same cut at top-k, short and long ids.
TEST(CapiQueries, PackedIdsEqualTheQuerysDocuments) {
  TempDir dir;
  auto* c = create(dir.sub("c"), {{"n", ZVEC_DATA_TYPE_INT64, true, 0, ZVEC_INDEX_TYPE_INVERT},
                                  {"v", ZVEC_DATA_TYPE_VECTOR_FP32, true, 2}});
  // The ids include one longer than small-string storage, a digit, and a multi-byte UTF-8 id; "7"
  // is then removed, so a deleted id must not appear.
  const std::vector<std::string> ids = {"a", "b", "a-much-longer-id-than-sso-allows", "7", "é"};
  std::vector<Doc> docs;
  // Each document's "n" is its position in ids, so "n >= 1" drops only "a".
  for (size_t i = 0; i < ids.size(); ++i) docs.emplace_back(ids[i]).i64("n", int64_t(i));
  std::vector<const Doc*> ptrs;
  for (auto& d : docs) ptrs.push_back(&d);
  ASSERT_EQ(upsert(c, ptrs).status, ZVEC_OK) << lastError();
  ASSERT_TRUE(remove(c, {"7"}).status == ZVEC_OK);

  // The keys come back as one buffer plus an array of end offsets, where id i spans from the
  // previous end (0 for the first) to ends[i]; ids "a" and "b" give "ab" with ends {1, 2}. The
  // outputs are seeded with non-null values to show they are overwritten.
  auto packed = [&](const char* filter, int topk, std::vector<std::string>* out) {
    auto* q = zvec_vector_query_create();
    zvec_vector_query_set_topk(q, topk);
    if (filter) zvec_vector_query_set_filter(q, filter);
    char* keys = reinterpret_cast<char*>(1);
    size_t* ends = reinterpret_cast<size_t*>(1);
    size_t n = 9;
    const zvec_status_t st = zvec_collection_query_keys(c, q, &keys, &ends, &n);
    zvec_vector_query_destroy(q);
    if (st == ZVEC_OK) {
      // An empty result gives null buffers, and a non-empty one has both.
      EXPECT_EQ(keys == nullptr, n == 0);
      EXPECT_EQ(ends == nullptr, n == 0);
      for (size_t i = 0, begin = 0; i < n; begin = ends[i++]) {
        out->emplace_back(keys + begin, ends[i] - begin);
      }
      if (n > 0) {
        // A NUL follows the last id.
        EXPECT_EQ(keys[ends[n - 1]], '\0');
      }
    }
    zvec_free(keys);
    zvec_free(ends);
    return st;
  };
  // No filter, a filter that drops one id, and one that matches nothing, each at top-k values from
  // 0 up to past the row count.
  for (const char* filter : {static_cast<const char*>(nullptr), "n >= 1", "n >= 100"}) {
    for (int topk : {0, 1, 2, 3, 100}) {
      std::vector<Row> rows;
      std::vector<std::string> got;
      ASSERT_EQ(query(c, filter, topk, {}, &rows), ZVEC_OK) << lastError();
      ASSERT_EQ(packed(filter, topk, &got), ZVEC_OK) << lastError();
      // The packed ids must match the ids of the ordinary query's rows, in the same order.
      EXPECT_EQ(got, pks(rows)) << (filter ? filter : "all") << " top " << topk;
    }
  }

  // Ranked queries have scores to give, so they are refused rather than stripped of them.
  auto* q = zvec_vector_query_create();
  float v[2] = {1, 2};
  zvec_vector_query_set_field_name(q, "v");
  zvec_vector_query_set_query_vector(q, v, sizeof v);
  char* keys = nullptr;
  size_t* ends = nullptr;
  size_t n = 0;
  // The outputs stay empty on refusal, and a null keys pointer is refused as well.
  EXPECT_EQ(zvec_collection_query_keys(c, q, &keys, &ends, &n), ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(zvec_collection_query_keys(c, q, nullptr, &ends, &n), ZVEC_INVALID_ARGUMENT);
  zvec_vector_query_destroy(q);
  zvec_collection_close(c);
}

TEST(CapiLifecycle, CreateOpenDestroy) {
  TempDir dir;
  auto path = dir.sub("c");
  auto* c = create(path, {{"a", ZVEC_DATA_TYPE_INT64}});
  ASSERT_NE(c, nullptr);
  auto* s = makeSchema({{"a", ZVEC_DATA_TYPE_INT64}});
  zvec_collection_t* again = nullptr;
  // Creating again at a path that holds a collection is refused.
  EXPECT_EQ(zvec_collection_create_and_open(path.c_str(), s, nullptr, &again), ZVEC_ALREADY_EXISTS);
  zvec_collection_schema_destroy(s);
  Doc d("x");
  d.i64("a", 5);
  ASSERT_EQ(upsert(c, {&d}).status, ZVEC_OK);
  EXPECT_EQ(zvec_collection_destroy(c), ZVEC_OK);
  // Destroying the collection removes its directory, so opening it afterwards gives NOT_FOUND.
  EXPECT_FALSE(std::filesystem::exists(path));
  zvec_collection_t* gone = nullptr;
  EXPECT_EQ(zvec_collection_open(path.c_str(), nullptr, &gone), ZVEC_NOT_FOUND);
}

TEST(CapiLifecycle, ReadOnlyOpenRefusesWrites) {
  TempDir dir;
  auto path = dir.sub("c");
  auto* c = create(path, {{"a", ZVEC_DATA_TYPE_INT64}});
  Doc d("x");
  d.i64("a", 5);
  ASSERT_EQ(upsert(c, {&d}).status, ZVEC_OK);
  ASSERT_EQ(zvec_collection_close(c), ZVEC_OK);
  auto* o = zvec_collection_options_create();
  zvec_collection_options_set_read_only(o, true);
  // 8 << 20 is 8 MiB.
  zvec_collection_options_set_max_buffer_size(o, 8 << 20);
  zvec_collection_t* ro = nullptr;
  ASSERT_EQ(zvec_collection_open(path.c_str(), o, &ro), ZVEC_OK) << lastError();
  zvec_collection_options_destroy(o);
  EXPECT_EQ(count(ro), 1u);
  // A write through a read-only handle is refused as a permission error, while reads such as count
  // still work.
  EXPECT_EQ(upsert(ro, {&d}).status, ZVEC_PERMISSION_DENIED);
  EXPECT_EQ(zvec_collection_close(ro), ZVEC_OK);
}

TEST(CapiSetup, InitializeOnceAndConfigOwnership) {
  auto* cfg = zvec_config_data_create();
  ASSERT_NE(cfg, nullptr);
  // 1 << 30 bytes is 1 GiB.
  EXPECT_EQ(zvec_config_data_set_memory_limit(cfg, 1 << 30), ZVEC_OK);
  EXPECT_EQ(zvec_config_data_set_query_thread_count(cfg, 4), ZVEC_OK);
  EXPECT_EQ(zvec_config_data_set_optimize_thread_count(cfg, 2), ZVEC_OK);
  // Level 9 is out of range, so no log config is made.
  EXPECT_EQ(zvec_config_log_create_console(9), nullptr);
  auto* log = zvec_config_log_create_console(ZVEC_LOG_LEVEL_WARN);
  ASSERT_EQ(zvec_config_data_set_log_config(cfg, log), ZVEC_OK);  // taken over
  // Initialization is process-wide and another test in this process may have run it first, so the
  // first call's expected status depends on was.
  bool was = zvec_is_initialized();
  EXPECT_EQ(zvec_initialize(cfg), was ? ZVEC_FAILED_PRECONDITION : ZVEC_OK);
  EXPECT_TRUE(zvec_is_initialized());
  // A second initialization always fails the precondition.
  EXPECT_EQ(zvec_initialize(cfg), ZVEC_FAILED_PRECONDITION);
  zvec_config_data_destroy(cfg);
  EXPECT_NE(std::string(zvec_get_version()), "");
}

// The analyzer a full-text index is built with, on its own: the same tokens, with the byte
// ranges they came from, and the same refusals.
TEST(CapiAnalyzer, CutsTextAsAFullTextIndexDoes) {
  zvec_string_array_t* filters = zvec_string_array_create(2);
  ASSERT_EQ(zvec_string_array_add(filters, 0, "lowercase"), ZVEC_OK);
  ASSERT_EQ(zvec_string_array_add(filters, 1, "ascii_folding"), ZVEC_OK);
  zvec_analyzer_t* a = nullptr;
  ASSERT_EQ(zvec_analyzer_create("standard", filters, nullptr, &a), ZVEC_OK);
  ASSERT_NE(a, nullptr);

  struct Tok {
    std::string term;
    uint32_t position, start, end;
    bool operator==(const Tok&) const = default;
  };
  std::vector<Tok> got;
  // Records each token with its position and byte range; returning true lets the walk go on.
  auto collect = [](void* ctx, const char* term, size_t len, uint32_t position, uint32_t start,
                    uint32_t end) {
    static_cast<std::vector<Tok>*>(ctx)->push_back({std::string(term, len), position, start, end});
    return true;
  };
  // Not NUL-terminated: only `len` bytes are read.
  const std::string text = "École e-mail!trailing";
  // "École" takes 6 bytes because É is two bytes in UTF-8, so 13 bytes end at "mail", just before
  // "!". The filters fold É to e and lowercase it, the hyphen splits "e" from "mail", and start
  // and end are byte offsets into the input.
  ASSERT_EQ(zvec_analyzer_analyze(a, text.data(), 13, collect, &got), ZVEC_OK);
  EXPECT_EQ(got, (std::vector<Tok>{{"ecole", 0, 0, 6}, {"e", 1, 7, 8}, {"mail", 2, 9, 13}}));

  // A callback that returns false stops the walk.
  int calls = 0;
  auto once = [](void* ctx, const char*, size_t, uint32_t, uint32_t, uint32_t) {
    ++*static_cast<int*>(ctx);
    return false;
  };
  // The callback returns false after its first token, so it runs exactly once.
  ASSERT_EQ(zvec_analyzer_analyze(a, "a b c", 5, once, &calls), ZVEC_OK);
  EXPECT_EQ(calls, 1);

  got.clear();
  // Normalizing yields one token for the whole 13-byte input: the filters fold Ü to u and ß to ss
  // and lowercase it, and the hyphen is kept.
  ASSERT_EQ(zvec_analyzer_normalize(a, "Über-Straße", 13, collect, &got), ZVEC_OK);
  EXPECT_EQ(got, (std::vector<Tok>{{"uber-strasse", 0, 0, 13}}));

  // A long text gives the tokens of the whole, positions and offsets counted through it.
  std::string big;
  // 30000 words, w0 to w29999, every seventh followed by a newline and the rest by a space, then
  // one 70000-byte word and "end": 30002 tokens in all.
  for (int i = 0; i < 30000; ++i) big += "w" + std::to_string(i) + (i % 7 == 0 ? "\n" : " ");
  big += std::string(70000, 'z') + " end";
  got.clear();
  ASSERT_EQ(zvec_analyzer_analyze(a, big.data(), big.size(), collect, &got), ZVEC_OK);
  ASSERT_EQ(got.size(), 30002u);
  // Positions run through the whole text without a gap.
  for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].position, i);
  EXPECT_EQ(got[29999].term, "w29999");
  EXPECT_EQ(got[29999].start, big.find("w29999 "));
  // The 70000-byte word comes back as one token, not cut.
  EXPECT_EQ(got[30000].term.size(), 70000u);
  EXPECT_EQ(big.substr(got[30001].start, got[30001].end - got[30001].start), "end");

  // Null text with a non-zero length, or a null callback, is refused.
  EXPECT_EQ(zvec_analyzer_analyze(a, nullptr, 3, collect, &got), ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(zvec_analyzer_analyze(a, "x", 1, nullptr, nullptr), ZVEC_INVALID_ARGUMENT);
  zvec_analyzer_destroy(a);

  zvec_analyzer_t* bad = nullptr;
  EXPECT_EQ(zvec_analyzer_create("klingon", nullptr, nullptr, &bad), ZVEC_INVALID_ARGUMENT);
  EXPECT_EQ(bad, nullptr);
  // The error names the unknown analyzer.
  EXPECT_NE(lastError().find("klingon"), std::string::npos);
  // An ngram_min above ngram_max is refused.
  EXPECT_EQ(zvec_analyzer_create("ngram", nullptr, "{\"ngram_min\":3,\"ngram_max\":2}", &bad),
            ZVEC_INVALID_ARGUMENT);
  // A null output pointer is refused.
  EXPECT_EQ(zvec_analyzer_create("standard", nullptr, nullptr, nullptr), ZVEC_INVALID_ARGUMENT);
  zvec_string_array_destroy(filters);
}
