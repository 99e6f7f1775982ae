// Migration sources: parsing the console's description and sending requests to the source.
#include "server/migrate/source.h"

#include <openssl/evp.h>

#include <array>
#include <new>
#include <string>

namespace kvl::server::migrate {

namespace {

// Entry i is the text of SourceType value i: both conversions below go by position, so reordering
// this table changes the meaning of every stored kind.
constexpr std::array<std::string_view, 7> kTypeTexts = {
    "opensearch", "elasticsearch", "qdrant", "chroma", "pinecone", "weaviate", "solr"};

// Bytes that would let the host change the request line, the Host header or what the resolver
// and the TLS name check see: line breaks and NUL end a header early, a blank splits it, "@"
// is userinfo in a URL, brackets are IPv6 literal syntax the client does not take.
bool badHostByte(char c) {
  return c == '\r' || c == '\n' || c == '\0' || c == ' ' || c == '\t' || c == '@' || c == '[' ||
         c == ']';
}

bool badKeyByte(char c) {
  // Only bytes that would end the header line are refused; any other byte of the key goes into the
  // header as given.
  return c == '\r' || c == '\n' || c == '\0';
}

// Strict decimal 0..65535: digits only, at least one.
std::optional<uint16_t> parsePort(std::string_view s) {
  // More than five digits can never be at most 65535; with five digits at most (99999), v also
  // cannot overflow uint32_t.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Copies `s` with a NUL after it; the view excludes the NUL.
std::string_view copyWithNul(std::pmr::memory_resource& arena, std::string_view s) {
  char* p = static_cast<char*>(arena.allocate(s.size() + 1, 1));
  if (!s.empty()) std::char_traits<char>::copy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return {p, s.size()};
}

// Builds one header line ending in CRLF: "api-key" for Qdrant, "Api-Key" for Pinecone, otherwise
// Basic when the key holds a ':' (as in "user:pass") and Bearer when it does not.
std::string buildAuth(SourceType kind, std::string_view key) {
  std::string line;
  if (kind == SourceType::qdrant) {
    line.append("api-key: ").append(key);
  } else if (kind == SourceType::pinecone) {
    // The Pinecone data plane reads its key from this header only.
    line.append("Api-Key: ").append(key);
  } else if (key.find(':') != std::string_view::npos) {
    // Base64 takes 4 characters for every started 3-byte group; a 10-byte key needs 4*4 = 16, plus
    // one byte for the NUL that EVP_EncodeBlock writes after them.
    std::string b64(4 * ((key.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(key.data()),
                                  static_cast<int>(key.size()));
    // The returned length excludes that NUL, so the resize drops it.
    b64.resize(static_cast<size_t>(n));
    line.append("Authorization: Basic ").append(b64);
  } else {
    line.append("Authorization: Bearer ").append(key);
  }
  line.append("\r\n");
  return line;
}

}  // namespace

std::string_view sourceTypeText(SourceType t) noexcept {
  const auto i = static_cast<size_t>(t);
  // Values outside the table map to "?" rather than reading past its end.
  return i < kTypeTexts.size() ? kTypeTexts[i] : std::string_view("?");
}

std::optional<SourceType> sourceTypeFromText(std::string_view text) noexcept {
  for (size_t i = 0; i < kTypeTexts.size(); ++i)
    if (kTypeTexts[i] == text) return static_cast<SourceType>(i);
  return std::nullopt;
}

std::expected<Source, SourceErr> parseSource(std::pmr::memory_resource& arena,
                                             const json::Value& body) {
  if (!body.isObject()) return std::unexpected(SourceErr::BadSource);
  const auto type_text = json::getStr(body, "source_type");
  if (!type_text) return std::unexpected(SourceErr::BadSource);
  const auto kind = sourceTypeFromText(*type_text);
  if (!kind) return std::unexpected(SourceErr::BadSource);
  const auto url_text = json::getStr(body, "url");
  if (!url_text) return std::unexpected(SourceErr::BadSource);

  std::string_view rest = *url_text;
  // A URL without a scheme is read as plain http: "h:8080" gives host "h" and port 8080.
  bool tls = false;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    tls = true;
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  }
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos)
    rest = rest.substr(0, slash);
  uint16_t port = tls ? 443 : 80;
  std::string_view host = rest;
  // rfind takes the last colon, so "h:1:2" gives host "h:1" and port 2; "h:", with no digits after
  // the colon, is refused.
  if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    const auto p = parsePort(rest.substr(colon + 1));
    if (!p) return std::unexpected(SourceErr::BadSource);
    port = *p;
    host = rest.substr(0, colon);
  }
  if (host.empty()) return std::unexpected(SourceErr::BadSource);
  for (char c : host)
    if (badHostByte(c)) return std::unexpected(SourceErr::BadSource);

  std::string_view key;
  // The key is optional; without one, auth stays empty and no credential header is sent.
  if (const auto k = json::getStr(body, "api_key")) key = *k;
  for (char c : key)
    if (badKeyByte(c)) return std::unexpected(SourceErr::BadSource);

  Source src;
  src.host = copyWithNul(arena, host);
  // buildAuth returns a temporary string, so the line is copied into the arena that the Source's
  // views point into.
  if (!key.empty()) src.auth = json::copyText(arena, buildAuth(*kind, key));
  src.port = port;
  src.kind = *kind;
  src.tls = tls;
  return src;
}

// The host and auth are copied into `arena`, so the result does not depend on the memory behind
// src's views; the host keeps its trailing NUL.
Source copySource(std::pmr::memory_resource& arena, const Source& src) {
  Source out = src;
  out.host = copyWithNul(arena, src.host);
  out.auth = src.auth.empty() ? std::string_view{} : json::copyText(arena, src.auth);
  return out;
}

std::optional<transport::SmallResp> fetch(std::pmr::memory_resource& arena, const Source& src,
                                          std::string_view method, std::string_view target,
                                          std::string_view body) {
  // The auth line goes in verbatim as extra headers, since it already ends in CRLF.
  auto r = transport::httpFetchTls(arena, {.host = src.host,
                                           .port = src.port,
                                           .method = method,
                                           .path = target,
                                           .body = body,
                                           .extra_headers = src.auth,
                                           .timeout_ms = kFetchTimeoutMs,
                                           .max_bytes = kMaxAnswerBytes,
                                           .tls = src.tls});
  if (!r) {
    // Only exhausted memory is thrown; every other fetch error becomes an empty result for the
    // caller to judge.
    if (r.error() == transport::FetchErr::OutOfMemory) throw std::bad_alloc();
    return std::nullopt;
  }
  return *r;
}

std::string_view urlEncode(std::pmr::memory_resource& arena, std::string_view text) {
  // The two encoders differ only in the "*" argument passed to percentEncode.
  return transport::percentEncode(arena, text, "*");
}

std::string_view pathEncode(std::pmr::memory_resource& arena, std::string_view text) {
  return transport::percentEncode(arena, text);
}

}  // namespace kvl::server::migrate
