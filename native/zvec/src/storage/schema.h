// Collection schema: typed columns, nullability and one optional index each.
//
// What: `ColumnDef` and `IndexDef` describe columns; `Schema` holds them in
// order with stable column ids (an id never changes or gets reused, so rows
// written before a schema change still decode). Schemas are persisted in the
// collection's metadata as a compact binary encoding.
// Also: `checkValue` validates the bytes of one column value against its
// column (the layouts of the C interface).
// Thread-safety: plain values; the collection guards its copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "status.h"

namespace zvec::storage {

// Byte width of a fixed-width type, 0 for variable-length ones.
[[nodiscard]] uint32_t fixedWidth(zvec_data_type_t t);
[[nodiscard]] bool knownType(zvec_data_type_t t);
[[nodiscard]] bool isVectorType(zvec_data_type_t t);
[[nodiscard]] std::string_view typeName(zvec_data_type_t t);

struct IndexDef {
  zvec_index_type_t kind = ZVEC_INDEX_TYPE_NONE;
  // inverted
  bool range_opt = false;
  bool wildcard = false;
  // full text
  std::string tokenizer{};
  std::vector<std::string> filters{};
  std::string extra_params{};
  // dense vectors
  zvec_metric_type_t metric = ZVEC_METRIC_TYPE_UNDEFINED;
  int m = 16;
  int ef_construction = 200;
  zvec_quantize_type_t quantize = ZVEC_QUANTIZE_TYPE_NONE;
  int n_list = 0;
  int n_iters = 10;

  bool operator==(const IndexDef&) const = default;
};

struct ColumnDef {
  std::string name;
  zvec_data_type_t type = ZVEC_DATA_TYPE_UNDEFINED;
  bool nullable = true;
  uint32_t dimension = 0;
  std::optional<IndexDef> index{};
  uint32_t id = 0;  // stable, assigned by the schema

  bool operator==(const ColumnDef&) const = default;
};

// Checks that an index kind suits a column type.
[[nodiscard]] Result<void> checkIndexFits(const ColumnDef& col, const IndexDef& idx);

// Checks the bytes of one non-null value against its column.
[[nodiscard]] Result<void> checkValue(const ColumnDef& col, std::string_view bytes);

class Schema {
 public:
  std::string name;

  [[nodiscard]] const std::vector<ColumnDef>& columns() const { return columns_; }
  [[nodiscard]] std::vector<ColumnDef>& columnsMut() { return columns_; }
  // Position of a column by name, -1 when absent.
  [[nodiscard]] int find(std::string_view name) const;
  [[nodiscard]] int findId(uint32_t id) const;
  // Appends a column, assigning its id. AlreadyExists on a repeated name.
  [[nodiscard]] Result<void> add(ColumnDef col);
  // Takes back the column added last (its id stays used). Requires: a column.
  void removeLast();

  [[nodiscard]] std::string encode() const;
  [[nodiscard]] static Result<Schema> decode(std::string_view bytes);

  bool operator==(const Schema& o) const {
    return name == o.name && columns_ == o.columns_ && next_id_ == o.next_id_;
  }

 private:
  // FNV-1a: column names are short, and the map mixes the result further.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      uint64_t h = 14695981039346656037ull;
      for (const unsigned char c : s) h = (h ^ c) * 1099511628211ull;
      return h;
    }
  };
  std::vector<ColumnDef> columns_;
  // Column name to position: every document written looks up every column by name (several
  // times), and collections may hold thousands of columns. Names never change once added.
  boost::unordered_flat_map<std::string, int, NameHash, std::equal_to<>> by_name_;
  uint32_t next_id_ = 1;
};

}  // namespace zvec::storage
