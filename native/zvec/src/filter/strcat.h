// Internal: builds short texts (error messages, file names) from pieces without a formatting
// library, since the store links nothing it does not need.
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace zvec::filter::detail {

inline void append(std::string& out, std::string_view s) {
  out.append(s);
}
inline void append(std::string& out, const char* s) {
  out.append(s);
}
inline void append(std::string& out, const std::string& s) {
  out.append(s);
}
inline void append(std::string& out, char c) {
  out.push_back(c);
}
template <typename T>
requires(std::integral<T> || std::floating_point<T>) void append(std::string& out, T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

template <typename... A>
std::string cat(const A&... parts) {
  std::string out;
  (append(out, parts), ...);
  return out;
}

}  // namespace zvec::filter::detail
