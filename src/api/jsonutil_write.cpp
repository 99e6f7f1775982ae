// The compact JSON writer.
#include "api/jsonutil.h"

namespace kvl::api::jsonutil {

void writeTo(std::pmr::string& out, const Value& v) {}

std::expected<std::string_view, Err> stringify(std::pmr::memory_resource& mr, const Value& v) {
  return std::unexpected(Err::OutOfMemory);
}

std::expected<std::string_view, Err> valueToString(std::pmr::memory_resource& mr, const Value& v) {
  if (v.isString()) return v.textValue();
  return stringify(mr, v);
}

bool validUtf8(std::string_view s) noexcept {
  return false;
}

}  // namespace kvl::api::jsonutil
