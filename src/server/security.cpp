#include "server/security.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace kvl::server::security {
namespace {

std::string_view trim(std::string_view s, std::string_view set) {
  const size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

constexpr std::string_view kBlank = " ";
constexpr std::string_view kEntryWs = " \t\r\n";

// Calls fn for every piece of s between separators, empty pieces included.
template <typename Fn>
void splitEach(std::string_view s, char sep, Fn&& fn) {
  for (;;) {
    const size_t at = s.find(sep);
    fn(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::vector<ApiKey> parseKeys(std::string_view text) {
  std::vector<ApiKey> keys;
  splitEach(text, ';', [&](std::string_view raw) {
    const std::string_view entry = trim(raw, kEntryWs);
    if (entry.empty()) return;
    std::string_view fields[4];
    size_t n = 0;
    splitEach(entry, '|', [&](std::string_view f) {
      if (n < 4) fields[n] = f;
      ++n;
    });
    if (n < 3) return;
    const std::string_view name = trim(fields[0], kBlank);
    const std::string_view secret = trim(fields[1], kBlank);
    const std::string_view patterns = trim(fields[2], kBlank);
    if (name.empty() || secret.empty() || patterns.empty()) return;
    ApiKey key{.name = std::string(name), .secret = std::string(secret), .patterns = {}};
    // The role is compared exactly: a misspelt or capitalised role must not
    // grant more than reading.
    const std::string_view role = n >= 4 ? trim(fields[3], kBlank) : std::string_view{};
    key.role = role == "admin" ? Role::admin : role == "write" ? Role::write : Role::read;
    splitEach(patterns, ',', [&](std::string_view p) {
      p = trim(p, kBlank);
      if (!p.empty()) key.patterns.emplace_back(p);
    });
    keys.push_back(std::move(key));
  });
  return keys;
}

bool globMatch(std::string_view pattern, std::string_view name) {
  // Iterative wildcard match: on a mismatch after a star, let that star take
  // one more byte and retry. Only the most recent star needs remembering, so
  // this is linear in practice and never recurses on hostile patterns.
  size_t p = 0, n = 0;
  size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool keyMatchesIndex(const ApiKey& key, std::string_view index) {
  for (const auto& p : key.patterns)
    if (globMatch(p, index)) return true;
  return false;
}

bool allows(const ApiKey& key, std::string_view index, bool write) {
  if (key.role == Role::admin) return true;
  for (const auto& p : key.patterns) {
    if (globMatch(p, index)) return !write || key.role == Role::write;
  }
  return false;
}

Digest sha256(std::string_view bytes) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return d;
}

bool digestEqual(const Digest& a, const Digest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kvl::server::security
