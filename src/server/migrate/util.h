// Small helpers shared by discovery and the copy routines (internal to server::migrate).
#pragma once

#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "server/migrate/migrate.h"

namespace kvl::server::migrate::util {

// The parts joined, in `arena`. Throws std::bad_alloc.
[[nodiscard]] inline std::string_view cat(std::pmr::memory_resource& arena,
                                          std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view p : parts) s.append(p);
  return json::copyText(arena, s);
}

// Follows object members; nothing as soon as a step is not an object holding the key.
[[nodiscard]] inline std::optional<json::Value> at(std::optional<json::Value> v,
                                                   std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (!v) return std::nullopt;
    v = json::get(*v, k);
  }
  return v;
}

// Compact JSON text in `arena`. Throws std::bad_alloc.
[[nodiscard]] inline std::string_view text(std::pmr::memory_resource& arena, const json::Value& v) {
  auto t = json::stringify(arena, v);
  if (!t) throw std::bad_alloc();
  return *t;
}

// Unsigned decimal text with blanks, CR and LF trimmed at both ends; 0 when it is not one.
[[nodiscard]] inline uint64_t decimalText(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// A record id: an integer in decimal, a string unchanged; nothing for anything else.
[[nodiscard]] inline std::optional<std::string_view> idText(std::pmr::memory_resource& arena,
                                                            const std::optional<json::Value>& v) {
  if (!v) return std::nullopt;
  if (v->isString()) return v->textValue();
  if (v->isInt()) return json::copyText(arena, std::to_string(v->intValue()));
  return std::nullopt;
}

}  // namespace kvl::server::migrate::util
