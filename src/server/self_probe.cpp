#include "server/self_probe.h"

#include <openssl/rand.h>

#include <mutex>
#include <new>
#include <unordered_map>

namespace kvl::server::self_probe {

namespace {

std::mutex g_mu;  // guards openNonces()
// Open nonces and whether a listener has received each.
std::unordered_map<std::string, bool>& openNonces() {
  static auto* m = new std::unordered_map<std::string, bool>();  // lives for the process
  return *m;
}

}  // namespace

std::optional<Probe> Probe::open() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string nonce;
  for (unsigned char b : raw) {
    nonce.push_back(kHex[b >> 4]);
    nonce.push_back(kHex[b & 15]);
  }
  std::lock_guard lock(g_mu);
  openNonces().emplace(nonce, false);
  return Probe(std::move(nonce));
}

Probe::Probe(Probe&& o) noexcept : nonce_(std::move(o.nonce_)) {
  o.nonce_.clear();
}

Probe::~Probe() {
  if (nonce_.empty()) return;
  std::lock_guard lock(g_mu);
  openNonces().erase(nonce_);
}

std::string Probe::headerLine() const {
  return std::string(kHeader) + ": " + nonce_ + "\r\n";
}

bool Probe::seen() const {
  std::lock_guard lock(g_mu);
  const auto it = openNonces().find(nonce_);
  return it != openNonces().end() && it->second;
}

void note(std::string_view value) noexcept {
  if (value.size() != 32) return;
  try {
    const std::string key(value);
    std::lock_guard lock(g_mu);
    if (auto it = openNonces().find(key); it != openNonces().end()) it->second = true;
  } catch (const std::bad_alloc&) {
    // Not recording a probe only lets a self-copy through to its own checks; nothing breaks.
  }
}

}  // namespace kvl::server::self_probe
