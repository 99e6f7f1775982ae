// The pieces of the cluster's state notes and transfers (see notes.h).
#include "cluster/notes.h"

#include <chrono>
#include <random>

#include "engine/local.h"
#include "fsx.h"

namespace kvl::cluster::cluster {
namespace json = api::jsonutil;

// Writes a comma before every element but the first, so {"a","b"} becomes ["a","b"] and an empty
// span becomes [].
void putTexts(std::pmr::string& out, std::span<const std::string> texts) {
  out.push_back('[');
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out.push_back(',');
    json::writeTo(out, json::str(texts[i]));
  }
  out.push_back(']');
}

std::vector<std::string> textsOf(const json::Value& obj, std::string_view key) {
  std::vector<std::string> out;
  if (const auto a = json::get(obj, key); a && a->isArray())
    for (const json::Value& e : a->arrayRef())
      if (const auto s = json::asStr(e)) out.emplace_back(*s);
  return out;
}

uint64_t u64Of(const json::Value& obj, std::string_view key) {
  const auto v = json::get(obj, key);
  const auto i = v ? json::asI64(*v) : std::nullopt;
  return i && *i > 0 ? static_cast<uint64_t>(*i) : 0;
}

uint64_t randomId() {
  // Seeded once per thread from random_device mixed with the steady clock, so threads share no
  // generator and need no lock.
  thread_local std::mt19937_64 rnd(
      std::random_device{}() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  // The shift keeps each draw below 2^63, so asI64 reads it back as positive; a zero draw is
  // redrawn, because u64Of reads 0 as absent.
  uint64_t id = 0;
  while (id == 0) id = rnd() >> 1;
  return id;
}

std::string_view installCause(engine::local::Err e) {
  using E = engine::local::Err;
  switch (e) {
    case E::NoSpace:
      return fsx::errText(fsx::Err::NoSpace);
    case E::OutOfMemory:
      return "out of memory";
    case E::WriteFailed:
      return "a file could not be written";
    case E::Engine:
      return "the store refused the write";
    // Any other code falls back to the engine's own name for it.
    default:
      return engine::local::errName(e);
  }
}

}  // namespace kvl::cluster::cluster
