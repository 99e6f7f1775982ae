// server::dialects — how a vector dialect maps a record's metadata value to a field of the index
// the first write creates.
#pragma once

#include <memory_resource>
#include <optional>
#include <string_view>

#include "api/jsonutil.h"

namespace kvl::server::dialects {

namespace json = kvl::api::jsonutil;

// The field definition ({"type": ...}) for a metadata value: numbers are doubles, so a later
// fraction fits a field that began with a whole number; booleans and texts get their own type.
// Null, arrays, objects and out-of-range numbers get none and stay in the source only.
[[nodiscard]] inline std::optional<json::Value> metadataField(std::pmr::memory_resource& arena,
                                                              const json::Value& v) {
  std::string_view type;
  if (v.isInt() || v.isFloat()) {
    type = "double";
  } else if (v.isBool()) {
    type = "boolean";
  } else if (v.isString()) {
    type = "keyword";
  } else {
    return std::nullopt;
  }
  json::Value def = json::obj(arena);
  def.objectRef().appendUnique("type", json::str(type));
  return def;
}

}  // namespace kvl::server::dialects
