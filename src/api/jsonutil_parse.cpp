// JSON parsing into the arena value tree.
#include "api/jsonutil.h"

namespace kvl::api::jsonutil {

std::optional<Value> parse(std::pmr::memory_resource& mr, std::string_view text) {
  return std::nullopt;  // filled in by the tokenizer-driven builder
}

}  // namespace kvl::api::jsonutil
