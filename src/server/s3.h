// server::s3 — the small object-store client of the S3 snapshot repositories: put, get and
// delete one object, and list the keys under a prefix. Every request is signed with AWS
// Signature Version 4 (header signing, service "s3", the three signed headers host,
// x-amz-content-sha256 and x-amz-date) and addressed path-style: "/" bucket "/" key.
//
// Each request goes out on a new connection through the outbound client
// (transport::httpFetchTls); objects travel whole in memory, with no multipart upload,
// retry or streaming. An answer cut short or larger than kMaxAnswerBytes is no answer, never a
// short object.
//
// Thread-safety: stateless functions; concurrent calls share nothing.
// Ownership: every text built or returned (keys, signatures, bodies) lives in the arena the
// caller passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::server::s3 {

// The store settings of one repository (filled in, with their defaults, by the snapshot
// repository registry).
struct Config {
  std::string_view bucket{};
  std::string_view region{};
  std::string_view endpoint{};  // host name or address, without scheme or port
  std::string_view access_key{};
  std::string_view secret_key{};  // only ever used to derive the signing key
  std::string_view prefix{};      // key prefix of every object of the repository; may be empty
  uint16_t port = 0;
  bool use_tls = true;
};

// One answer of the store: the body as received and the HTTP status (not interpreted here).
struct Resp {
  std::string_view body{};
  uint16_t status = 0;
};

// Why a store request failed: no complete answer (status 0), or the status the store answered.
struct Failure {
  uint16_t status = 0;
};
// "no answer from the store" or "the store answered HTTP <status>".
[[nodiscard]] std::string describe(const Failure& f);

inline constexpr uint32_t kTimeoutMs = 60000;
inline constexpr size_t kMaxAnswerBytes = size_t{512} << 20;
// A listing stops after this many pages and returns what it has.
inline constexpr int kMaxListPages = 10000;

// ---- keys and encodings --------------------------------------------------------------------

// The full key of `name` under `prefix`: the name alone for an empty prefix, prefix + name
// when the prefix ends in "/", else prefix + "/" + name. Nothing else is normalised.
[[nodiscard]] std::string_view fullKey(std::pmr::memory_resource& arena, std::string_view prefix,
                                       std::string_view name);
// Percent-encoding: A-Z a-z 0-9 - . _ ~ stay, "/" stays when `keep_slash`, every other byte
// becomes "%XX" (upper-case hex).
[[nodiscard]] std::string_view uriEncode(std::pmr::memory_resource& arena, std::string_view text,
                                         bool keep_slash);

// ---- signing -------------------------------------------------------------------------------

using Digest = std::array<unsigned char, 32>;

// HMAC-SHA-256 of `msg` under `key`.
[[nodiscard]] Digest hmac(std::string_view key, std::string_view msg);
// 64 lower-case hex digits.
[[nodiscard]] std::string_view hexLower(std::pmr::memory_resource& arena, const Digest& d);
[[nodiscard]] std::string_view sha256Hex(std::pmr::memory_resource& arena, std::string_view bytes);
// Wall-clock seconds since the epoch.
[[nodiscard]] int64_t nowSeconds();

// The signing times of one request: "YYYYMMDD" and "YYYYMMDDTHHMMSSZ" (UTC, proleptic
// Gregorian; the year has at least four digits).
struct AmzDate {
  std::string_view date{};
  std::string_view date_time{};
};
[[nodiscard]] AmzDate amzDate(std::pmr::memory_resource& arena, int64_t epoch_seconds);

// The key that signs one day's requests: HMAC chain over "AWS4" + secret, the date stamp,
// the region, the service and "aws4_request".
[[nodiscard]] Digest signingKey(std::string_view secret, std::string_view date,
                                std::string_view region, std::string_view service);

struct SignInput {
  std::string_view method = "GET";
  std::string_view key{};    // the full object key; empty for the bucket itself
  std::string_view query{};  // already canonical: sorted by name, values percent-encoded
  std::string_view body{};
  int64_t epoch_seconds = 0;
};
// Everything one signed request sends.
struct Signed {
  std::string_view host{};           // the Host value signed and sent
  std::string_view target{};         // path, and "?" query when there is one
  std::string_view payload_hash{};   // hex SHA-256 of the body
  std::string_view date_time{};      // x-amz-date
  std::string_view authorization{};  // the Authorization value
  std::string_view extra_headers{};  // Authorization, x-amz-date, x-amz-content-sha256 lines
};
// Host value: the endpoint alone at the scheme's default port (443 with TLS, 80 without),
// else endpoint ":" port.
[[nodiscard]] Signed sign(std::pmr::memory_resource& arena, const Config& cfg, const SignInput& in);

// ---- requests ------------------------------------------------------------------------------

// One signed request now; nothing when no complete answer arrived (connection, TLS, time-out,
// an answer cut short or over the cap). Any HTTP status is an answer.
[[nodiscard]] std::optional<Resp> request(std::pmr::memory_resource& arena, const Config& cfg,
                                          const SignInput& in);
// PUT of fullKey(prefix, name); true for status 200 or 201 only.
[[nodiscard]] bool putObject(std::pmr::memory_resource& arena, const Config& cfg,
                             std::string_view name, std::string_view body);
// GET of fullKey(prefix, name); the body on status 200, else why not (a store's 404 is a
// missing object; anything else a store that failed).
[[nodiscard]] std::expected<std::string_view, Failure> getObject(std::pmr::memory_resource& arena,
                                                                 const Config& cfg,
                                                                 std::string_view name);
// DELETE of fullKey(prefix, name); true for any 2xx.
[[nodiscard]] bool deleteObject(std::pmr::memory_resource& arena, const Config& cfg,
                                std::string_view name);

// One page of a ListObjectsV2 answer: the keys in order and the token of the next page
// (none when this is the last page). Keys and token are XML-entity-decoded.
struct ListPage {
  std::vector<std::string_view> keys;
  std::optional<std::string_view> next_token;
};
[[nodiscard]] ListPage parseListPage(std::pmr::memory_resource& arena, std::string_view xml);
// Named (&amp; &lt; &gt; &quot; &apos;) and numeric (&#N; &#xH;) references decoded; an
// unknown or malformed reference, or one naming no Unicode scalar value (NUL included), stays
// as written.
[[nodiscard]] std::string_view xmlDecode(std::pmr::memory_resource& arena, std::string_view text);
// The query of one listing request for `effective_prefix` (already joined with the
// repository prefix), continuing after `token` when given.
[[nodiscard]] std::string_view listQuery(std::pmr::memory_resource& arena,
                                         std::string_view effective_prefix,
                                         std::optional<std::string_view> token);
// Every key under fullKey(cfg.prefix, prefix), as full keys, in the store's order, following
// continuation tokens; the failure of the first page that cannot be fetched or is not answered
// 200.
[[nodiscard]] std::expected<std::vector<std::string_view>, Failure> listKeys(
    std::pmr::memory_resource& arena, const Config& cfg, std::string_view prefix);

}  // namespace kvl::server::s3
