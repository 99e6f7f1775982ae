// A stand-in for the vector library's document calls: records what the binding hands over
// (primary key, column values with their type codes and bytes, nulls) so tests can check the
// exact encoding without a store behind it. Single-threaded, process-wide, like the table.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/zvec_c.h"

namespace kvl::test {

struct FakeValue {
  int type = 0;
  bool is_null = false;
  std::string bytes;

  template <class T>
  T as() const {
    T v{};
    std::memcpy(&v, bytes.data(), std::min(sizeof v, bytes.size()));
    return v;
  }
  template <class T>
  std::vector<T> asVec() const {
    std::vector<T> v(bytes.size() / sizeof(T));
    std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }
};

struct FakeDoc {
  std::string pk;
  std::map<std::string, FakeValue> fields;
  std::vector<std::string> order;  // column names in the order they were set
};

struct FakeDocs {
  std::vector<std::unique_ptr<FakeDoc>> docs;
  int destroyed = 0;

  static FakeDocs& get() {
    static FakeDocs d;
    return d;
  }
  static FakeDoc& of(zvec_doc_t* d) { return *reinterpret_cast<FakeDoc*>(d); }
};

// The library table with the document-building calls replaced by the recorder.
inline store::Api fakeDocApi() {
  store::Api a = store::libraryApi();
  FakeDocs::get() = FakeDocs{};
  a.zvec_get_last_error = +[](char** out) -> zvec_status_t {
    *out = nullptr;
    return ZVEC_OK;
  };
  a.zvec_clear_last_error = +[] {};
  a.zvec_doc_create = +[]() -> zvec_doc_t* {
    auto& d = FakeDocs::get().docs.emplace_back(std::make_unique<FakeDoc>());
    return reinterpret_cast<zvec_doc_t*>(d.get());
  };
  a.zvec_doc_destroy = +[](zvec_doc_t*) { ++FakeDocs::get().destroyed; };
  a.zvec_doc_set_pk = +[](zvec_doc_t* d, const char* pk) -> zvec_status_t {
    FakeDocs::of(d).pk = pk;
    return ZVEC_OK;
  };
  a.zvec_doc_add_field_by_value = +[](zvec_doc_t* d, const char* col, zvec_data_type_t t,
                                      const void* v, size_t n) -> zvec_status_t {
    FakeDoc& doc = FakeDocs::of(d);
    doc.fields[col] = FakeValue{t, false, std::string(static_cast<const char*>(v), n)};
    doc.order.emplace_back(col);
    return ZVEC_OK;
  };
  a.zvec_doc_set_field_null =
      +[](zvec_doc_t* d, const char* col, zvec_data_type_t t) -> zvec_status_t {
    FakeDoc& doc = FakeDocs::of(d);
    doc.fields[col] = FakeValue{t, true, {}};
    doc.order.emplace_back(col);
    return ZVEC_OK;
  };
  return a;
}

}  // namespace kvl::test
