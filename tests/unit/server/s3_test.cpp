/*
 * Tests the S3 client: the signing helpers, whole-request signing, UTC date stamps, key encoding
 * and joining, parsing of listing pages, and real requests sent to a scripted local store. The
 * pure tests pass a fixed epoch and fixed credentials, so every signature and date stamp they
 * expect is reproducible. The request tests use Store, which answers each connection with the next
 * queued reply and records what it was sent. A test must therefore queue its replies in the same
 * order as its calls, one reply per request.
 */
#include "server/s3.h"

#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "transport/test_peer.h"

namespace kvl::server::s3 {
namespace {

using kvl::testing::Peer;
using kvl::testing::ScriptServer;

// Copies the lowercase hex into a std::string so the result outlives the local arena that hexLower
// writes into.
std::string hex(const Digest& d) {
  std::pmr::monotonic_buffer_resource arena;
  return std::string(hexLower(arena, d));
}

// The signing-key derivation example of the AWS documentation (service "iam").
TEST(S3Sign, DerivesTheDocumentedSigningKey) {
  // signingKey takes the secret, the date stamp, the region and the service, in that order, and
  // the expected digest is compared as lowercase hex.
  EXPECT_EQ(
      hex(signingKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
      "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  // Hashing an empty input checks the zero-length case of sha256Hex.
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_EQ(sha256Hex(arena, ""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A key longer than a block is hashed first (RFC 4231, case 6).
  EXPECT_EQ(hex(hmac(std::string(131, '\xaa'),
                     "Test Using Larger Than Block-Size Key - Hash Key "
                     "First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// Whole requests at a fixed clock, checked against the signatures the AWS SDK's own signer
// gives for the same requests (path sent and signed as encoded once).
TEST(S3Sign, SignsWholeRequestsLikeTheReferenceSigner) {
  std::pmr::monotonic_buffer_resource arena;
  // The bucket holds a slash and the key holds a space and a plus, so the target shows what gets
  // percent-encoded: the bucket's slash is encoded, while the slashes between key segments are
  // kept. Port 9000 is not the default for plain HTTP, so the host carries it.
  const Config cfg{.bucket = "my/bucket",
                   .region = "eu-west-1",
                   .endpoint = "store.example",
                   .access_key = "AKIDEXAMPLE",
                   .secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                   .port = 9000,
                   .use_tls = false};
  const int64_t t = 1709251198;  // 2024-02-29T23:59:58Z
  const Signed put = sign(arena, cfg,
                          {.method = "PUT",
                           .key = "snap 1/indices/a+b/meta.json",
                           .body = R"({"a":1})",
                           .epoch_seconds = t});
  EXPECT_EQ(put.host, "store.example:9000");
  EXPECT_EQ(put.target, "/my%2Fbucket/snap%201/indices/a%2Bb/meta.json");
  EXPECT_EQ(put.date_time, "20240229T235958Z");
  EXPECT_EQ(put.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240229/eu-west-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=494f3a456d2330251aabd6fc00f00c465edbbd04ee7bff6b3615e1aec0463ce2");
  // The extra headers come in a fixed order (Authorization, x-amz-date, x-amz-content-sha256),
  // each ending in CRLF, and the content hash is the SHA-256 of the body.
  EXPECT_EQ(put.extra_headers, fmt::format("Authorization: {}\r\nx-amz-date: 20240229T235958Z\r\n"
                                           "x-amz-content-sha256: {}\r\n",
                                           put.authorization, sha256Hex(arena, R"({"a":1})")));

  // TLS on port 443 is the scheme's default, so this host carries no port.
  const Config list_cfg{.bucket = "bkt",
                        .region = "eu-west-1",
                        .endpoint = "store.example",
                        .access_key = "AKIDEXAMPLE",
                        .secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                        .port = 443,
                        .use_tls = true};
  // The query's parameters come out sorted by name, the token's plus, slash and equals sign are
  // percent-encoded, and the path keeps a trailing slash after the bucket.
  const Signed list =
      sign(arena, list_cfg,
           {.method = "GET", .query = listQuery(arena, "snap/1", "ab+c/="), .epoch_seconds = t});
  EXPECT_EQ(list.host, "store.example");
  EXPECT_EQ(list.target, "/bkt/?continuation-token=ab%2Bc%2F%3D&list-type=2&prefix=snap%2F1");
  EXPECT_EQ(list.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20240229/eu-west-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=5637e72a29afbb26931364100ac4e7ea8d237bfa75b8a727b675e5a5bb6293fa");
}

// The port is left out only when it matches the scheme: 443 with TLS, 80 without. The crossed
// pairs keep it.
TEST(S3Sign, SignsTheHostWithoutTheSchemesDefaultPort) {
  struct Case {
    bool tls;
    uint16_t port;
    std::string_view want;
  };
  const Case cases[] = {{true, 443, "s3.example"},
                        {false, 80, "s3.example"},
                        {false, 9000, "s3.example:9000"},
                        {true, 80, "s3.example:80"},
                        {false, 443, "s3.example:443"}};
  std::pmr::monotonic_buffer_resource arena;
  for (const auto& c : cases) {
    // No keys are needed, because only the host of a default request is read.
    const Config cfg{
        .bucket = "b", .region = "r", .endpoint = "s3.example", .port = c.port, .use_tls = c.tls};
    EXPECT_EQ(sign(arena, cfg, {}).host, c.want) << c.tls << " " << c.port;
  }
}

// amzDate converts epoch seconds to a UTC calendar stamp. Negative values fall on the day before
// epoch zero.
TEST(S3Sign, DatesFollowTheGregorianCalendarInUtc) {
  struct Case {
    int64_t t;
    std::string_view date_time;
  };
  // The cases cover epoch zero, the second before it, the turn into and out of a leap day, and
  // century years. A century year is a leap year only when it is divisible by 400.
  const Case cases[] = {
      {0, "19700101T000000Z"},           {-1, "19691231T235959Z"},
      {1709164799, "20240228T235959Z"},  {1709251198, "20240229T235958Z"},
      {1709251207, "20240301T000007Z"},  // seconds after midnight, the day after a leap day
      {951819630, "20000229T102030Z"},   // 2000 is a leap year (divisible by 400)
      {946684799, "19991231T235959Z"},   {4107499200, "21000228T120000Z"},
      {4107542400, "21000301T000000Z"},  // 2100 is not (divisible by 100)
      {13574563200, "24000229T000000Z"},
  };
  std::pmr::monotonic_buffer_resource arena;
  for (const auto& c : cases) {
    const AmzDate d = amzDate(arena, c.t);
    EXPECT_EQ(d.date_time, c.date_time) << c.t;
    // The short date is always the first eight characters of the full stamp.
    EXPECT_EQ(d.date, c.date_time.substr(0, 8)) << c.t;
  }
}

TEST(S3Keys, EncodesAndJoinsKeys) {
  std::pmr::monotonic_buffer_resource arena;
  struct Enc {
    std::string_view in;
    bool keep_slash;
    std::string_view want;
  };
  // Unreserved characters stay as they are. keep_slash decides whether "/" is kept or becomes %2F.
  // Each UTF-8 byte is encoded on its own with uppercase hex, and an empty key stays empty.
  const Enc encs[] = {
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"snap 1/indices/a+b", true, "snap%201/indices/a%2Bb"},
      {"a/b", false, "a%2Fb"},
      {"=%&?#", true, "%3D%25%26%3F%23"},
      {"\xc3\xa9", true, "%C3%A9"},
      {"", true, ""},
  };
  for (const auto& e : encs) EXPECT_EQ(uriEncode(arena, e.in, e.keep_slash), e.want) << e.in;

  struct Join {
    std::string_view prefix, name, want;
  };
  // A slash is added only when the prefix is non-empty and lacks a trailing one. The name is not
  // trimmed, so a leading slash doubles and an empty name leaves a trailing slash.
  const Join joins[] = {
      {"", "meta.json", "meta.json"},
      {"backups/", "meta.json", "backups/meta.json"},
      {"backups", "meta.json", "backups/meta.json"},
      {"a", "/b", "a//b"},
      {"a/b", "", "a/b/"},
  };
  for (const auto& j : joins) EXPECT_EQ(fullKey(arena, j.prefix, j.name), j.want);

  // Without a token, the continuation-token parameter is left out entirely.
  EXPECT_EQ(listQuery(arena, "snap/1", std::nullopt), "list-type=2&prefix=snap%2F1");
  EXPECT_EQ(listQuery(arena, "snap/1", "t/1"),
            "continuation-token=t%2F1&list-type=2&prefix=snap%2F1");
}

TEST(S3List, ReadsKeysTokensAndEntities) {
  std::pmr::monotonic_buffer_resource arena;
  struct Case {
    std::string_view name;
    std::string_view xml;
    std::vector<std::string_view> keys;
    std::optional<std::string_view> token;
  };
  // Keys are taken in order from every Key element, wherever it sits. A token is returned only
  // when IsTruncated is true and a token element exists. The five named entities and decimal or
  // hex references (with x or X) are decoded, numeric ones written as UTF-8. Unknown names, zero,
  // surrogates and unterminated references stay verbatim, and a key without its closing tag is
  // dropped.
  const Case cases[] = {
      {"last page",
       "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>a/meta.json</Key>"
       "</Contents><Contents><Key>b/x</Key></Contents></ListBucketResult>",
       {"a/meta.json", "b/x"},
       std::nullopt},
      {"no truncation element", "<Contents><Key>k</Key></Contents>", {"k"}, std::nullopt},
      {"truncated with token",
       "<IsTruncated>true</IsTruncated><Contents><Key>k1</Key></Contents>"
       "<NextContinuationToken>tok+/=</NextContinuationToken>",
       {"k1"},
       "tok+/="},
      {"truncated without token",
       "<IsTruncated>true</IsTruncated><Key>k1</Key>",
       {"k1"},
       std::nullopt},
      {"entities",
       "<IsTruncated>true</IsTruncated><Key>a&amp;b/meta.json</Key><Key>&lt;&gt;&quot;&apos;</Key>"
       "<Key>&#233;&#x41;&#X42;</Key><Key>&bogus; &#0; &#xD800; &amp</Key>"
       "<NextContinuationToken>t&amp;1</NextContinuationToken>",
       {"a&b/meta.json", "<>\"'",
        "\xc3\xa9"
        "AB",
        "&bogus; &#0; &#xD800; &amp"},
       "t&1"},
      {"key without closing tag", "<Key>a</Key><Key>b", {"a"}, std::nullopt},
      {"empty", "", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const ListPage p = parseListPage(arena, c.xml);
    EXPECT_EQ(p.keys, c.keys) << c.name;
    EXPECT_EQ(p.next_token, c.token) << c.name;
  }
}

// A scripted store on 127.0.0.1: answers each connection with the next answer in turn and
// records the requests.
struct Store {
  // Guards requests and next, since the handler may run on another thread while the test reads
  // them.
  std::mutex mu;
  std::vector<std::string> requests;
  std::vector<std::string> answers;
  size_t next = 0;
  // Reads one request and records it if it was read, then sends the next scripted reply, or a 500
  // once the script runs out, and closes. Every client call therefore gets its own connection.
  ScriptServer srv{[this](ScriptServer&, Peer& p, int) {
    auto r = p.readRequest();
    std::string a;
    {
      std::lock_guard lock(mu);
      if (r) requests.push_back(*r);
      a = next < answers.size() ? answers[next++] : "HTTP/1.1 500 X\r\nContent-Length: 0\r\n\r\n";
    }
    (void)p.send(a);
    p.close();
  }};
  // The prefix "repo" puts every object key under repo/, and the port comes from the running
  // server, which is not a default port.
  Config cfg() {
    return {.bucket = "bkt",
            .region = "us-east-1",
            .endpoint = "127.0.0.1",
            .access_key = "AK",
            .secret_key = "SK",
            .prefix = "repo",
            .port = srv.port(),
            .use_tls = false};
  }
};

// Builds a raw HTTP reply whose Content-Length is the exact body size.
std::string answer(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n\r\n{}", status, body.size(), body);
}

TEST(S3Requests, SendTheSignedHostAndHeaders) {
  Store st;
  // Five replies for five calls, in order: a 201 accepted, a 204 that putObject reports as false,
  // a 200 with data, a 404, and a body cut short.
  st.answers = {answer(201, ""), answer(204, ""), answer(200, "data"), answer(404, "<Error/>"),
                // cut short: the peer closes before the announced length
                "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"};
  std::pmr::monotonic_buffer_resource arena;
  const Config cfg = st.cfg();
  EXPECT_TRUE(putObject(arena, cfg, "s/meta.json", "{}"));
  EXPECT_FALSE(putObject(arena, cfg, "s/meta.json", "{}"));
  EXPECT_EQ(getObject(arena, cfg, "s/meta.json").value_or("?"), "data");
  // A missing object and a store that failed are told apart by the status.
  const auto missing = getObject(arena, cfg, "s/meta.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(describe(missing.error()), "the store answered HTTP 404");
  const auto cut = getObject(arena, cfg, "s/meta.json");
  ASSERT_FALSE(cut.has_value());
  // A transport failure has status 0, which separates it from any status the store actually sent.
  EXPECT_EQ(cut.error().status, 0);
  EXPECT_EQ(describe(cut.error()), "no answer from the store");
  ASSERT_EQ(st.requests.size(), 5u);
  // The first request shows the request line, bucket and prefix in the path, the host with its
  // port, the credential scope, and the hash of the "{}" body.
  const std::string& head = st.requests[0];
  EXPECT_EQ(head.rfind("PUT /bkt/repo/s/meta.json HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find(fmt::format("\r\nHost: 127.0.0.1:{}\r\n", st.srv.port())), std::string::npos);
  EXPECT_NE(head.find("\r\nAuthorization: AWS4-HMAC-SHA256 Credential=AK/"), std::string::npos);
  EXPECT_NE(head.find("/us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;"
                      "x-amz-date, Signature="),
            std::string::npos);
  EXPECT_NE(head.find("\r\nx-amz-content-sha256: "
                      "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a\r\n"),
            std::string::npos);
  EXPECT_EQ(head.find("SK"), std::string::npos);  // the secret never travels
  EXPECT_EQ(st.requests[2].rfind("GET /bkt/repo/s/meta.json HTTP/1.1\r\n", 0), 0u);
}

TEST(S3Requests, ListingFollowsTokensAndFailsAsAWhole) {
  Store st;
  // The first listKeys spends two replies following one token. The second gets a truncated page,
  // then a 403, so four requests are made in all.
  st.answers = {answer(200,
                       "<IsTruncated>true</IsTruncated><Key>repo/s/a</Key>"
                       "<NextContinuationToken>t&amp;2</NextContinuationToken>"),
                answer(200, "<IsTruncated>false</IsTruncated><Key>repo/s/b&amp;c</Key>"),
                answer(200,
                       "<IsTruncated>true</IsTruncated><Key>repo/s/a</Key>"
                       "<NextContinuationToken>t2</NextContinuationToken>"),
                answer(403, "<Error/>")};
  std::pmr::monotonic_buffer_resource arena;
  auto keys = listKeys(arena, st.cfg(), "s/");
  ASSERT_TRUE(keys.has_value());
  // Keys come back entity-decoded and still carry the "repo/" prefix.
  EXPECT_EQ(*keys, (std::vector<std::string_view>{"repo/s/a", "repo/s/b&c"}));
  const auto refused = listKeys(arena, st.cfg(), "s/");
  // One failed page fails the whole listing, with no partial keys.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().status, 403);
  ASSERT_EQ(st.requests.size(), 4u);
  EXPECT_EQ(st.requests[0].rfind("GET /bkt/?list-type=2&prefix=repo%2Fs%2F HTTP/1.1\r\n", 0), 0u)
      << st.requests[0];
  // The token is decoded from the page, then percent-encoded again for the next request.
  EXPECT_EQ(
      st.requests[1].rfind(
          "GET /bkt/?continuation-token=t%262&list-type=2&prefix=repo%2Fs%2F HTTP/1.1\r\n", 0),
      0u)
      << st.requests[1];
}

}  // namespace
}  // namespace kvl::server::s3
