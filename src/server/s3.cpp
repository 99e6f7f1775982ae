/*
 * Implements a small S3 object-store client: it builds full keys, signs each request with AWS
 * Signature Version 4, sends it, and reads list answers. Each put, get, delete and list call goes
 * through request. Request calls sign, which hashes the body, formats the time, builds the
 * canonical request and the string to sign, and derives the signing key. Request then passes the
 * signed target and headers to transport::httpFetchTls. Listing repeats signed GETs with
 * list-type=2 and decodes the key and continuation token of each XML page. Nothing is kept between
 * calls; every built text goes into the caller's arena.
 */
#include "server/s3.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "api/jsonutil.h"
#include "sync.h"
#include "transport/client.h"

namespace kvl::server::s3 {

namespace json = api::jsonutil;

namespace {

using PStr = std::pmr::string;

// The same list is signed into the canonical request and named in Authorization, so it must match
// the header lines that sign writes into the canonical request, in that order.
constexpr std::string_view kSignedHeaders = "host;x-amz-content-sha256;x-amz-date";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Days since 1970-01-01 to a civil date (proleptic Gregorian), counting in eras of 400 years
// from 0000-03-01 so that the leap day falls at the end of each counted year.
struct Civil {
  int64_t y;
  unsigned m, d;
};
// Trace for day 0: z becomes 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, d 1, m 1, and y =
// 369 + 1600 + 1 = 1970, which gives 1970-01-01.
Civil civilFromDays(int64_t z) {
  z += 719468;
  // Subtracting before dividing makes negative day counts round down to the earlier era instead of
  // toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Months 1 and 2 end a counted year that began in March, so they belong to the next calendar
  // year.
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y, m, d};
}

// The code point of a numeric reference body ("#65", "#x41"); none when malformed or not a
// scalar value other than NUL.
std::optional<uint32_t> numericRef(std::string_view body) {
  // A body needs '#' and at least one more character, so "#" alone is rejected before any
  // indexing.
  if (body.size() < 2 || body[0] != '#') return std::nullopt;
  body.remove_prefix(1);
  int base = 10;
  if (body[0] == 'x' || body[0] == 'X') {
    base = 16;
    body.remove_prefix(1);
  }
  // At most eight digits keeps v within uint32_t: 99999999 decimal and 0xFFFFFFFF hex both fit, so
  // the loop cannot wrap.
  if (body.empty() || body.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : body) {
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      return std::nullopt;
    v = v * static_cast<uint32_t>(base) + digit;
  }
  // Rejects zero, values above the Unicode range and surrogates. For example "#xD800" is refused,
  // so xmlDecode leaves it as written.
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return v;
}

// The text between `open` and the next `close` after it, from `from` on; the position after
// the closing tag is stored in `next`.
std::optional<std::string_view> between(std::string_view xml, std::string_view open,
                                        std::string_view close, size_t from, size_t* next) {
  // Searches from `from` only, which lets callers step through repeated tags. On any miss, `next`
  // is left untouched.
  const size_t a = xml.find(open, from);
  if (a == std::string_view::npos) return std::nullopt;
  const size_t start = a + open.size();
  const size_t b = xml.find(close, start);
  if (b == std::string_view::npos) return std::nullopt;
  if (next != nullptr) *next = b + close.size();
  return xml.substr(start, b - start);
}

}  // namespace

std::string_view fullKey(std::pmr::memory_resource& arena, std::string_view prefix,
                         std::string_view name) {
  // With an empty prefix, the caller's own view of name is returned, so it lives only as long as
  // name does.
  if (prefix.empty()) return name;
  PStr out(prefix, &arena);
  // Example: prefix "snap" with name "a" gives "snap/a"; prefix "snap/" with the same name gives
  // "snap/a" too.
  if (prefix.back() != '/') out.push_back('/');
  out.append(name);
  return json::copyText(arena, out);
}

std::string_view uriEncode(std::pmr::memory_resource& arena, std::string_view text,
                           bool keep_slash) {
  // Bucket and query values pass false, so their "/" becomes %2F. Object keys pass true, so their
  // path segments stay readable.
  return transport::percentEncode(arena, text, keep_slash ? "/" : "");
}

Digest hmac(std::string_view key, std::string_view msg) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out.data(), &len);
  return out;
}

std::string_view hexLower(std::pmr::memory_resource& arena, const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Each of the 32 digest bytes becomes two hex digits, so 64 bytes are allocated, with no
  // terminator.
  char* p = static_cast<char*>(arena.allocate(64, 1));
  for (size_t i = 0; i < d.size(); ++i) {
    p[2 * i] = kHex[d[i] >> 4];
    p[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return {p, 64};
}

std::string_view sha256Hex(std::pmr::memory_resource& arena, std::string_view bytes) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  return hexLower(arena, d);
}

int64_t nowSeconds() {
  return sync::now() / 1000000000;
}

AmzDate amzDate(std::pmr::memory_resource& arena, int64_t epoch_seconds) {
  // Division truncates toward zero, so secs is negative before 1970 and is moved into the day
  // before. Example: -1 gives day -1 at 86399 s, which is 1969-12-31T23:59:59Z.
  int64_t days = epoch_seconds / 86400;
  int64_t secs = epoch_seconds % 86400;
  if (secs < 0) {
    secs += 86400;
    days -= 1;
  }
  const Civil c = civilFromDays(days);
  const std::string date = fmt::format("{:04}{:02}{:02}", c.y, c.m, c.d);
  const std::string dt =
      fmt::format("{}T{:02}{:02}{:02}Z", date, secs / 3600, (secs % 3600) / 60, secs % 60);
  return {.date = json::copyText(arena, date), .date_time = json::copyText(arena, dt)};
}

Digest signingKey(std::string_view secret, std::string_view date, std::string_view region,
                  std::string_view service) {
  // "AWS4" + secret keys the first HMAC. Each later HMAC is keyed by the raw 32 bytes of the one
  // before.
  std::string k0 = "AWS4";
  k0.append(secret);
  const Digest k1 = hmac(k0, date);
  auto view = [](const Digest& d) {
    return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
  };
  const Digest k2 = hmac(view(k1), region);
  const Digest k3 = hmac(view(k2), service);
  // The secret's derived copies are wiped as soon as they are no longer needed.
  OPENSSL_cleanse(k0.data(), k0.size());
  return hmac(view(k3), "aws4_request");
}

Signed sign(std::pmr::memory_resource& arena, const Config& cfg, const SignInput& in) {
  // Example: endpoint "s3.local" on port 9000 signs "s3.local:9000"; with TLS on port 443 it signs
  // just "s3.local".
  const uint16_t default_port = cfg.use_tls ? 443 : 80;
  const std::string_view host =
      cfg.port == default_port
          ? cfg.endpoint
          : json::copyText(arena, fmt::format("{}:{}", cfg.endpoint, cfg.port));
  PStr path("/", &arena);
  path.append(uriEncode(arena, cfg.bucket, false));
  path.push_back('/');
  path.append(uriEncode(arena, in.key, true));
  const std::string_view payload_hash = sha256Hex(arena, in.body);
  const AmzDate when = amzDate(arena, in.epoch_seconds);

  // The canonical request has the method, the path, the query on its own line, three header lines,
  // a blank line, the signed-header list and the payload hash. Any byte that differs from what the
  // store rebuilds makes the signature fail.
  const std::string canonical = fmt::format(
      "{}\n{}\n{}\nhost:{}\nx-amz-content-sha256:{}\nx-amz-date:{}\n\n{}\n{}", in.method, path,
      in.query, host, payload_hash, when.date_time, kSignedHeaders, payload_hash);
  // The scope names the date stamp, not the full time, so it matches the key signingKey derives
  // from when.date.
  const std::string scope = fmt::format("{}/{}/s3/aws4_request", when.date, cfg.region);
  const std::string to_sign =
      fmt::format("{}\n{}\n{}\n{}", kAlgorithm, when.date_time, scope, sha256Hex(arena, canonical));
  const Digest key = signingKey(cfg.secret_key, when.date, cfg.region, "s3");
  const std::string_view signature =
      hexLower(arena, hmac({reinterpret_cast<const char*>(key.data()), key.size()}, to_sign));
  const std::string_view auth = json::copyText(
      arena, fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                         cfg.access_key, scope, kSignedHeaders, signature));
  const std::string_view headers = json::copyText(
      arena, fmt::format("Authorization: {}\r\nx-amz-date: {}\r\nx-amz-content-sha256: {}\r\n",
                         auth, when.date_time, payload_hash));
  // The query is appended to the target only after signing, because the canonical request carries
  // path and query on separate lines.
  if (!in.query.empty()) {
    path.push_back('?');
    path.append(in.query);
  }
  return {.host = host,
          .target = json::copyText(arena, path),
          .payload_hash = payload_hash,
          .date_time = when.date_time,
          .authorization = auth,
          .extra_headers = headers};
}

std::optional<Resp> request(std::pmr::memory_resource& arena, const Config& cfg,
                            const SignInput& in) {
  const Signed s = sign(arena, cfg, in);
  // The connection goes to endpoint and port, while the Host header sent is the signed value, so
  // the two host forms stay consistent with the signature.
  auto r = transport::httpFetchTls(arena, {.host = cfg.endpoint,
                                           .port = cfg.port,
                                           .method = in.method,
                                           .path = s.target,
                                           .body = in.body,
                                           .extra_headers = s.extra_headers,
                                           .timeout_ms = kTimeoutMs,
                                           .max_bytes = kMaxAnswerBytes,
                                           .tls = cfg.use_tls,
                                           .host_header = s.host});
  // No answer becomes nullopt; any status, even 500, is passed back for the caller to judge.
  if (!r) return std::nullopt;
  return Resp{.body = r->body, .status = r->status};
}

bool putObject(std::pmr::memory_resource& arena, const Config& cfg, std::string_view name,
               std::string_view body) {
  auto r = request(arena, cfg,
                   {.method = "PUT",
                    .key = fullKey(arena, cfg.prefix, name),
                    .body = body,
                    .epoch_seconds = nowSeconds()});
  return r && (r->status == 200 || r->status == 201);
}

std::string describe(const Failure& f) {
  if (f.status == 0) return "no answer from the store";
  return "the store answered HTTP " + std::to_string(f.status);
}

std::expected<std::string_view, Failure> getObject(std::pmr::memory_resource& arena,
                                                   const Config& cfg, std::string_view name) {
  auto r = request(
      arena, cfg,
      {.method = "GET", .key = fullKey(arena, cfg.prefix, name), .epoch_seconds = nowSeconds()});
  if (!r) return std::unexpected(Failure{});
  if (r->status != 200) return std::unexpected(Failure{.status = r->status});
  return r->body;
}

bool deleteObject(std::pmr::memory_resource& arena, const Config& cfg, std::string_view name) {
  auto r = request(
      arena, cfg,
      {.method = "DELETE", .key = fullKey(arena, cfg.prefix, name), .epoch_seconds = nowSeconds()});
  return r && r->status >= 200 && r->status < 300;
}

std::string_view xmlDecode(std::pmr::memory_resource& arena, std::string_view text) {
  // Without '&' there is nothing to decode, and the input view itself is returned.
  if (text.find('&') == std::string_view::npos) return text;
  PStr out(&arena);
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const size_t semi = c == '&' ? text.find(';', i + 1) : std::string_view::npos;
    // A reference whose body runs past eleven characters is treated as plain text. The longest
    // form accepted, "#x10FFFF", has eight.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::string_view ref = text.substr(i + 1, semi - i - 1);
    std::optional<uint32_t> cp;
    if (ref == "amp")
      cp = '&';
    else if (ref == "lt")
      cp = '<';
    else if (ref == "gt")
      cp = '>';
    else if (ref == "quot")
      cp = '"';
    else if (ref == "apos")
      cp = '\'';
    else
      cp = numericRef(ref);
    // An unknown reference emits only its '&' and moves on one byte, so "&&amp;" decodes to "&&".
    if (!cp) {
      out.push_back(c);
      ++i;
      continue;
    }
    json::appendUtf8(out, *cp);
    i = semi + 1;
  }
  return json::copyText(arena, out);
}

ListPage parseListPage(std::pmr::memory_resource& arena, std::string_view xml) {
  ListPage page;
  size_t pos = 0;
  for (;;) {
    size_t next = 0;
    auto key = between(xml, "<Key>", "</Key>", pos, &next);
    if (!key) break;
    page.keys.push_back(xmlDecode(arena, *key));
    pos = next;
  }
  // The token is read only when the page says it is truncated, so a stray token on a final page
  // does not start another request.
  if (xml.find("<IsTruncated>true</IsTruncated>") != std::string_view::npos) {
    if (auto tok = between(xml, "<NextContinuationToken>", "</NextContinuationToken>", 0, nullptr))
      page.next_token = xmlDecode(arena, *tok);
  }
  return page;
}

std::string_view listQuery(std::pmr::memory_resource& arena, std::string_view effective_prefix,
                           std::optional<std::string_view> token) {
  PStr q(&arena);
  // continuation-token comes before list-type and prefix because the query must already be sorted
  // by name for signing.
  if (token) {
    q.append("continuation-token=");
    q.append(uriEncode(arena, *token, false));
    q.push_back('&');
  }
  // Example: token "t/1" with prefix "p/" gives
  // "continuation-token=t%2F1&list-type=2&prefix=p%2F".
  q.append("list-type=2&prefix=");
  q.append(uriEncode(arena, effective_prefix, false));
  return json::copyText(arena, q);
}

std::expected<std::vector<std::string_view>, Failure> listKeys(std::pmr::memory_resource& arena,
                                                               const Config& cfg,
                                                               std::string_view prefix) {
  const std::string_view effective = fullKey(arena, cfg.prefix, prefix);
  std::vector<std::string_view> keys;
  std::optional<std::string_view> token;
  for (int page = 0; page < kMaxListPages; ++page) {
    // The key is empty, so the request path is "/bucket/". Each page is signed with a fresh time.
    auto r = request(arena, cfg,
                     {.method = "GET",
                      .query = listQuery(arena, effective, token),
                      .epoch_seconds = nowSeconds()});
    if (!r) return std::unexpected(Failure{});
    if (r->status != 200) return std::unexpected(Failure{.status = r->status});
    ListPage p = parseListPage(arena, r->body);
    keys.insert(keys.end(), p.keys.begin(), p.keys.end());
    // A truncated page without a token also ends the loop. After kMaxListPages pages the keys
    // gathered so far are returned with no failure.
    if (!p.next_token) break;
    token = p.next_token;
  }
  return keys;
}

}  // namespace kvl::server::s3
