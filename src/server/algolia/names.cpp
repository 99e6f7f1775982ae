/*
 * Turns Algolia index names into engine index names and decodes URL form text. Each function
 * copies into a buffer taken from the arena, sized for the longest possible result, and returns a
 * view of the bytes it filled.
 */
#include "server/algolia/names.h"

#include <cstddef>

namespace kvl::server::algolia {

namespace {

bool keptByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
         c == '_';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view sanitizeName(std::pmr::memory_resource& arena, std::string_view name) {
  if (name.empty()) return "algolia";
  // The first byte is lowered the same way the loop lowers it, so the prefix test sees the byte
  // the output will start with.
  const char first = name[0] >= 'A' && name[0] <= 'Z' ? static_cast<char>(name[0] + 32) : name[0];
  // Engine names may not start with these, nor with a byte that becomes "-".
  const bool prefix =
      first == '+' || first == '-' || first == '.' || first == '_' || !keptByte(first);
  // Each input byte yields exactly one output byte, so the length is fixed: "_Foo" needs 4 + 1
  // bytes and becomes "a_foo".
  const size_t len = name.size() + (prefix ? 1 : 0);
  char* out = static_cast<char*>(arena.allocate(len, 1));
  size_t n = 0;
  if (prefix) out[n++] = 'a';
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out[n++] = keptByte(c) ? c : '-';
  }
  return {out, n};
}

std::string_view pctDecode(std::pmr::memory_resource& arena, std::string_view text) {
  // With nothing to decode, the input view itself is returned, with nothing allocated.
  if (text.find_first_of("%+") == std::string_view::npos) return text;
  // Decoding never lengthens text, since each escape turns three bytes into one.
  char* out = static_cast<char*>(arena.allocate(text.size(), 1));
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out[n++] = ' ';
    } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      // "%4a" gives 4 * 16 + 10 = 74, one byte.
      out[n++] = static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out[n++] = c;
    }
  }
  return {out, n};
}

}  // namespace kvl::server::algolia
