// API keys: the scoped-key model, its configuration syntax, index-pattern
// matching and the digest helpers every secret comparison goes through.
//
// Thread-safety: every function is pure; keys are built once at start-up and
// only read afterwards, so any number of threads may share them.
// Ownership: parseKeys returns owned values; nothing here keeps pointers into
// its arguments.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::server::security {

enum class Role : uint8_t { read = 0, write = 1, admin = 2 };

// One scoped key: a client presenting `secret` may reach the indexes that
// `patterns` match, for reading, or also for writing with role write.
struct ApiKey {
  std::string name;  // for reference in refusals only
  std::string secret;
  std::vector<std::string> patterns;  // in configuration order; may be empty
  Role role = Role::read;
};

// Parses the "security.keys" value: entries separated by ";", each
// "name|secret|pattern,pattern|role". Malformed entries (fewer than three
// fields, or an empty name, secret or pattern list) are skipped silently; an
// unknown role reads as `read`. Keys keep their order, duplicates included.
[[nodiscard]] std::vector<ApiKey> parseKeys(std::string_view text);

// Whole-name wildcard match where "*" stands for any run of bytes (also none).
// Case-sensitive; a pattern without "*" matches only the identical name.
[[nodiscard]] bool globMatch(std::string_view pattern, std::string_view name);

// Whether any of the key's patterns matches the index name (role ignored).
[[nodiscard]] bool keyMatchesIndex(const ApiKey& key, std::string_view index);

// Whether the key may read (write == false) or write the index: admin keys
// reach everything; otherwise the first matching pattern decides, reads are
// allowed and writes only for role write; no match refuses.
[[nodiscard]] bool allows(const ApiKey& key, std::string_view index, bool write);

using Digest = std::array<uint8_t, 32>;

// SHA-256 of the raw bytes.
[[nodiscard]] Digest sha256(std::string_view bytes);

// Compares two digests in time independent of where they differ.
[[nodiscard]] bool digestEqual(const Digest& a, const Digest& b);

}  // namespace kvl::server::security
