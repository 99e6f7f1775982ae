/*
 * Names each column type for messages, and splits a NUL-separated string payload into views that
 * borrow the packed text.
 */
#include "filter/types.h"

namespace zvec::filter {

std::string_view typeName(ColumnType t) {
  switch (t) {
    case ColumnType::String:
      return "string";
    case ColumnType::Bool:
      return "bool";
    case ColumnType::Int32:
      return "int32";
    case ColumnType::Int64:
      return "int64";
    case ColumnType::Float32:
      return "float32";
    case ColumnType::Float64:
      return "float64";
    case ColumnType::ArrayString:
      return "array_string";
    case ColumnType::ArrayInt64:
      return "array_int64";
    case ColumnType::ArrayDouble:
      return "array_double";
  }
  // Reached only for a value outside the listed enumerators, such as a byte cast to ColumnType.
  return "unknown";
}

std::vector<std::string_view> splitPackedStrings(std::string_view packed) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < packed.size()) {
    size_t end = packed.find('\0', pos);
    // A final text with no NUL runs to the end. Trace "a\0\0b": "a", then "" (empty piece kept),
    // then "b". A trailing "a\0" yields just "a", and empty input yields no views.
    if (end == std::string_view::npos) end = packed.size();
    out.push_back(packed.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace zvec::filter
