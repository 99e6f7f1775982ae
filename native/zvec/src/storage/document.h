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
  // Few columns per document: a vector searched linearly beats a map here.
  std::vector<Field> fields;

  [[nodiscard]] const Field* find(std::string_view name) const {
    for (auto& f : fields)
      if (f.name == name) return &f;
    return nullptr;
  }
  // Sets a column, replacing an earlier value of the same name.
  void set(Field f) {
    for (auto& g : fields)
      if (g.name == f.name) {
        g = std::move(f);
        return;
      }
    fields.push_back(std::move(f));
  }
};

}  // namespace zvec::storage
