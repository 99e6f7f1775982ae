// One document as the C interface sees it: an id, a score and column values
// in the byte layouts of the interface.
//
// What: a document being built for an upsert, or one handed out by fetch,
// query and iterators (then read-only). Values are owned by the document, so
// pointers into it stay valid for the document's life.
// Thread-safety: one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zvec/zvec_c_api.h"

namespace zvec::storage {

struct Field {
  std::string name;
  zvec_data_type_t type = ZVEC_DATA_TYPE_UNDEFINED;
  bool null = false;
  std::string bytes;
};

struct Document {
  std::string pk;
  bool has_pk = false;
  float score = 0.0f;
  // Columns in the order they were set. Fields are only ever appended (or replaced in place
  // through set), which the name index below relies on.
  std::vector<Field> fields;

  [[nodiscard]] const Field* find(std::string_view name) const {
    // Most documents have few columns, where a linear search beats hashing; a document of a
    // collection with thousands of columns is looked up once per column, so it gets an index.
    if (fields.size() <= kLinearFields) {
      for (auto& f : fields)
        if (f.name == name) return &f;
      return nullptr;
    }
    indexNewFields();
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &fields[it->second];
  }
  // Sets a column, replacing an earlier value of the same name.
  void set(Field f) {
    if (const Field* g = find(f.name)) {
      fields[static_cast<size_t>(g - fields.data())] = std::move(f);
      return;
    }
    fields.push_back(std::move(f));
  }

  // The name index of find (internal): first position of each name among the first
  // `indexed_` fields.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  static constexpr size_t kLinearFields = 16;
  mutable std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> by_name_{};
  mutable size_t indexed_ = 0;

 private:
  void indexNewFields() const {
    if (indexed_ > fields.size()) {  // the list was replaced: start over
      by_name_.clear();
      indexed_ = 0;
    }
    for (; indexed_ < fields.size(); ++indexed_) by_name_.try_emplace(fields[indexed_].name, indexed_);
  }
};

}  // namespace zvec::storage
