/*
 * Tests for the HTTP/1.x request-head parser and the chunked body decoder. parseHead either fills
 * a head record or returns one HeadError, and the tables pin which ambiguous heads it refuses and
 * with which error. The head record holds the method, target, version, selected headers, body
 * length and head_len. headTooLarge and expectationOf are checked against raw buffers and parsed
 * heads. ChunkedDecoder is driven through the local decode helper, which feeds the input in
 * fixed-size pieces so the result is checked at many split points.
 */
#include "server/httpparse.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace kvl::server::httpparse {
namespace {

TEST(ParseHead, AcceptsAndExtractsHeaders) {
  // Header names appear in mixed case and Host has blanks around its value, so the assertions show
  // that names match case-insensitively and values are trimmed. The body "hello" follows the blank
  // line.
  const std::string raw =
      "POST /idx/_doc?refresh=true HTTP/1.1\r\n"
      "Host:  example:9200 \r\n"
      "content-TYPE: application/json\r\n"
      "Authorization: Bearer first\r\n"
      "authorization: Bearer second\r\n"
      "X-KVL-Routed: \r\n"
      "x-kvl-cluster: tok\r\n"
      "api-key: k\r\n"
      "X-Algolia-API-Key: a\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello";
  const auto h = parseHead(raw);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->method, Method::POST);
  EXPECT_EQ(h->target, "/idx/_doc?refresh=true");
  EXPECT_TRUE(h->http11);
  // The surrounding blanks of "  example:9200 " are trimmed away, and the port stays part of the
  // host value.
  EXPECT_EQ(h->host, "example:9200");
  EXPECT_EQ(h->content_type, "application/json");
  EXPECT_EQ(h->authorization, "Bearer second");  // the last occurrence wins
  EXPECT_TRUE(h->routed);                        // presence is enough
  EXPECT_EQ(h->cluster_token, "tok");
  EXPECT_EQ(h->api_key, "k");
  EXPECT_EQ(h->algolia_api_key, "a");
  EXPECT_EQ(h->content_length, 5u);
  // head_len counts through the terminating blank line, so the rest of the buffer is exactly the
  // five body bytes that Content-Length announces.
  EXPECT_EQ(raw.substr(h->head_len), "hello");
  EXPECT_FALSE(h->page_script);
  // page_script is set only when Sec-Fetch-Dest is "empty", compared case-insensitively. Any other
  // value, or another Sec-Fetch header, leaves it false.
  for (const auto& [line, script] :
       std::initializer_list<std::pair<const char*, bool>>{{"Sec-Fetch-Dest: empty", true},
                                                           {"sec-fetch-dest: EMPTY", true},
                                                           {"Sec-Fetch-Dest: document", false},
                                                           {"Sec-Fetch-Mode: cors", false}}) {
    const auto p = parseHead(std::string("GET / HTTP/1.1\r\n") + line + "\r\n\r\n");
    ASSERT_TRUE(p.has_value()) << line;
    EXPECT_EQ(p->page_script, script) << line;
  }
}

TEST(ParseHead, BareLineFeedsAndIncompleteHeads) {
  // Bare LF line ends are accepted. head_len 24 is 15 bytes for "GET / HTTP/1.0\n", plus 8 for
  // "Host: x\n", plus 1 for the final "\n".
  const auto h = parseHead("GET / HTTP/1.0\nHost: x\n\nrest");
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->http11);
  EXPECT_EQ(h->head_len, 24u);
  // A head without its final blank line is Incomplete, not malformed, so the caller can wait for
  // more bytes. An empty buffer is the same case.
  EXPECT_EQ(parseHead("GET / HTTP/1.1\r\nHost: x\r\n").error(), HeadError::Incomplete);
  EXPECT_EQ(parseHead("").error(), HeadError::Incomplete);
}

TEST(ParseHead, RefusesWhatCouldBeReadTwoWays) {
  struct Case {
    const char* raw;
    HeadError err;
  };
  // Method and version tokens match exactly and case-sensitively. The request line must be exactly
  // three parts split by single spaces. Content-Length must be one plain run of digits that fits
  // and appears once, even when a repeat has the same value. Transfer-Encoding must be chunked
  // alone and cannot come with Content-Length. Host may appear once, even when the first value is
  // empty.
  const Case cases[] = {
      {"FETCH / HTTP/1.1\r\n\r\n", HeadError::BadMethod},
      {"get / HTTP/1.1\r\n\r\n", HeadError::BadMethod},
      {"GET / HTTP/2.0\r\n\r\n", HeadError::BadVersion},
      {"GET / http/1.1\r\n\r\n", HeadError::BadVersion},
      {"GET /  HTTP/1.1\r\n\r\n", HeadError::BadRequestLine},
      {"GET HTTP/1.1\r\n\r\n", HeadError::BadRequestLine},
      {"GET /a b HTTP/1.1\r\n\r\n", HeadError::BadRequestLine},
      {"GET / HTTP/1.1\r\n folded: x\r\n\r\n", HeadError::BadHeader},
      {"GET / HTTP/1.1\r\n: empty\r\n\r\n", HeadError::BadHeader},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", HeadError::BadHeader},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       HeadError::BadContentLength},
      {"GET / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", HeadError::BadContentLength},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadError::BadContentLength},
      {"GET / HTTP/1.1\r\nContent-Length: +1\r\n\r\n", HeadError::BadContentLength},
      {"GET / HTTP/1.1\r\nContent-Length: \r\n\r\n", HeadError::BadContentLength},
      {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       HeadError::BadContentLength},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", HeadError::BadTransferEncoding},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       HeadError::BadTransferEncoding},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       HeadError::BadTransferEncoding},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\nHost: localhost\r\n\r\n", HeadError::RepeatedHost},
      {"GET / HTTP/1.1\r\nhost: a\r\nX-A: 1\r\nHOST: a\r\n\r\n", HeadError::RepeatedHost},
      {"GET / HTTP/1.1\r\nHost:\r\nHost: a\r\n\r\n", HeadError::RepeatedHost},
      // A folded Host line, and a blank before a Host header's colon; a folded line after
      // another header, and another header's blank before its colon, stay plain bad headers.
      {"GET / HTTP/1.1\r\nHost: localhost\r\n evil.example\r\n\r\n", HeadError::BadHost},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\tevil.example\r\n\r\n", HeadError::BadHost},
      {"GET / HTTP/1.1\r\nHost : evil.example\r\n\r\n", HeadError::BadHost},
      {"GET / HTTP/1.1\r\nhOsT\t: evil.example\r\n\r\n", HeadError::BadHost},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n more\r\nHost: a\r\n\r\n", HeadError::BadHeader},
      {"GET / HTTP/1.1\r\nX-A : 1\r\n\r\n", HeadError::BadHeader},
  };
  // Each case must fail, and with exactly the error listed, not just any error.
  for (const auto& c : cases) {
    const auto h = parseHead(c.raw);
    ASSERT_FALSE(h.has_value()) << c.raw;
    EXPECT_EQ(h.error(), c.err) << c.raw;
  }
  // All nine standard methods are accepted.
  for (const char* m :
       {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
    const auto h = parseHead(std::string(m) + " / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(h.has_value()) << m;
    // methodName maps each parsed method back to the same text it was parsed from.
    EXPECT_EQ(methodName(h->method), m);
  }
  // The chunked value of Transfer-Encoding is matched case-insensitively.
  EXPECT_TRUE(parseHead("GET / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n")->chunked);
}

TEST(ParseHead, KeepAliveRules) {
  struct Case {
    const char* raw;
    bool keep;
  };
  // Keep-alive defaults by version, on for 1.1 and off for 1.0. A Connection value of close or
  // keep-alive overrides that default, case-insensitively. A list is not split into tokens.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close, upgrade\r\n\r\n", true},  // whole value only
  };
  // Every head here is valid, so the parse result is dereferenced without a check.
  for (const auto& c : cases) EXPECT_EQ(parseHead(c.raw)->keepAlive(), c.keep) << c.raw;
}

// Feeds the input in pieces of `step` bytes and collects the payload.
struct Decoded {
  // The status of the last feed call, or NeedMore when nothing was fed.
  ChunkedDecoder::Status status;
  std::string payload;
  // Total bytes the decoder reported as consumed; bytes after the body stay outside this count.
  size_t consumed;
};

// Each feed gets at most step bytes, starting right after what the decoder has consumed so far.
// The loop stops on the first status other than NeedMore, or when the input is used up, in which
// case the status stays NeedMore.
Decoded decode(std::string_view in, size_t step) {
  ChunkedDecoder dec;
  Decoded out{ChunkedDecoder::Status::NeedMore, {}, 0};
  while (out.consumed < in.size()) {
    const auto piece = in.substr(out.consumed, step);
    const auto r = dec.feed(piece, [&](std::string_view p) { out.payload.append(p); });
    out.consumed += r.consumed;
    out.status = r.status;
    if (r.status != ChunkedDecoder::Status::NeedMore) break;
  }
  return out;
}

TEST(ParseHead, HeadsOverTheLimitAreTooLarge) {
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  // padded(n) returns a complete head of exactly n bytes: the fixed start, 'p' filler, then the
  // 4-byte CRLF CRLF terminator.
  const auto padded = [&](size_t total) {  // a whole head of exactly `total` bytes
    return start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
  };
  struct Case {
    std::string buf;
    bool too_large;
  };
  // The limit covers the head alone: a head of exactly kMaxHeadBytes passes even with a large body
  // after it, and one byte more fails. For an unterminated prefix, the answer depends on whether a
  // terminator could still arrive within the limit.
  const Case cases[] = {
      {padded(kMaxHeadBytes), false},
      {padded(kMaxHeadBytes) + std::string(100000, 'b'), false},  // a body may follow
      {padded(kMaxHeadBytes + 1), true},
      {padded(kMaxHeadBytes + 1).substr(0, kMaxHeadBytes), true},       // cannot end in time
      {padded(kMaxHeadBytes + 1).substr(0, kMaxHeadBytes - 1), false},  // may still end
      {start + std::string(100, 'p'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(headTooLarge(c.buf), c.too_large) << c.buf.size();
    // Every head that is not too large and parses must report a head_len within the limit.
    if (!c.too_large && parseHead(c.buf)) {
      EXPECT_LE(parseHead(c.buf)->head_len, kMaxHeadBytes);
    }
  }
}

TEST(ParseHead, Expectations) {
  struct Case {
    const char* header;
    Expectation want;
  };
  // Only a whole value of 100-continue, trimmed and compared case-insensitively, gives continue_.
  // Any other value, a list or an empty value gives unknown, and no Expect header gives none.
  const Case cases[] = {
      {"", Expectation::none},
      {"Expect: 100-continue\r\n", Expectation::continue_},
      {"expect:   100-Continue \r\n", Expectation::continue_},
      {"Expect: 200-ok\r\n", Expectation::unknown},
      {"Expect: 100-continue, x\r\n", Expectation::unknown},
      {"Expect:\r\n", Expectation::unknown},
  };
  for (const Case& c : cases) {
    const std::string raw = std::string("PUT /i HTTP/1.1\r\n") + c.header + "\r\n";
    const auto h = parseHead(raw);
    ASSERT_TRUE(h.has_value()) << c.header;
    EXPECT_EQ(expectationOf(*h), c.want) << c.header;
  }
}

TEST(ChunkedDecoder, DecodesAcrossAnySplit) {
  // Chunk sizes are hex, so 1A is the 26-byte alphabet. The extension after ";" is skipped, and
  // the zero chunk is followed by one trailer line and the closing blank line.
  const std::string body =
      "5\r\nhello\r\n"
      "1A;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "0\r\nTrailer: x\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  // Steps from 1 byte up to one large piece put split points inside sizes, extensions, CRLFs and
  // the trailer, and the payload must not depend on where they fall.
  for (size_t step : {1, 2, 3, 7, 1000}) {
    const auto d = decode(body + next, step);
    EXPECT_EQ(d.status, ChunkedDecoder::Status::Done) << step;
    EXPECT_EQ(d.payload, "helloabcdefghijklmnopqrstuvwxyz") << step;
    // It stops right after the body: the pipelined request is left alone.
    EXPECT_EQ(d.consumed, body.size()) << step;
  }
}

TEST(ChunkedDecoder, RefusesBadFraming) {
  const char* bad[] = {
      "x\r\n",                  // not hex
      "\r\n",                   // no size
      "5\nhello\r\n0\r\n\r\n",  // bare LF after the size
      "5\r\nhelloX\r\n",        // payload longer than announced
      "5\r\nhello\r\n0\r\n\n",  // bare LF ending the body
      "11111111111111111\r\n",  // size overflows 64 bits
  };
  for (const char* b : bad) EXPECT_EQ(decode(b, 1000).status, ChunkedDecoder::Status::Error) << b;
  // A cut inside a chunk's payload is not an error: the decoder only asks for more bytes.
  EXPECT_EQ(decode("5\r\nhel", 1000).status, ChunkedDecoder::Status::NeedMore);
}

TEST(ChunkedDecoder, EndlessTrailerIsCutOff) {
  // This trailer line never ends. Fed in 4096-byte pieces, the decoder must reach Error within
  // 20000 bytes rather than keep returning NeedMore.
  std::string body = "0\r\nX-Long: ";
  body.append(20000, 'a');
  EXPECT_EQ(decode(body, 4096).status, ChunkedDecoder::Status::Error);
}

}  // namespace
}  // namespace kvl::server::httpparse
