/*
 * Tests for reading a migration source from a JSON request body. parseSource takes source_type,
 * url and an optional api_key and yields host, port, TLS flag and a ready-made auth header line,
 * or SourceErr::BadSource. copySource moves a parsed source into another arena, and urlEncode and
 * pathEncode are checked for the bytes they keep.
 */
#include "server/migrate/source.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

namespace kvl::server::migrate {
namespace {

// The defaults fill failing cases, whose other fields are never compared.
struct Case {
  const char* body;
  bool ok;
  const char* host = "";
  uint16_t port = 0;
  bool tls = false;
  const char* auth = "";
};

TEST(ParseSource, Table) {
  // The scheme is optional and chooses TLS and a default port of 80 or 443, while a path or query
  // after the host is dropped. An explicit port must be plain digits from 0 to 65535. A host
  // holding "@", brackets, a blank, CR, LF or NUL is refused. The source_type must match exactly,
  // and the header form for api_key depends on it. An empty or non-string key gives no header, and
  // a key with CR, LF or NUL is refused.
  const Case cases[] = {
      // schemes, ports, paths
      {R"({"source_type":"opensearch","url":"http://10.1.2.3:9200/some/path?x=1"})", true,
       "10.1.2.3", 9200, false},
      {R"({"source_type":"opensearch","url":"https://search.example.com"})", true,
       "search.example.com", 443, true},
      {R"({"source_type":"opensearch","url":"https://h:8443/"})", true, "h", 8443, true},
      {R"({"source_type":"solr","url":"10.1.2.3"})", true, "10.1.2.3", 80, false},
      {R"({"source_type":"solr","url":"h:0"})", true, "h", 0, false},
      {R"({"source_type":"solr","url":"h:65535"})", true, "h", 65535, false},
      {R"({"source_type":"chroma","url":"ftp://h:21"})", false},  // "ftp" is not a host
      {R"({"source_type":"opensearch","url":"http://h:"})", false},
      {R"({"source_type":"opensearch","url":"http://h:99999"})", false},
      {R"({"source_type":"opensearch","url":"http://h:65536"})", false},
      {R"({"source_type":"opensearch","url":"http://h:ab"})", false},
      {R"({"source_type":"opensearch","url":"http://h:+80"})", false},
      {R"({"source_type":"opensearch","url":"http://:9200"})", false},
      {R"({"source_type":"opensearch","url":"http://"})", false},
      {R"({"source_type":"opensearch","url":""})", false},
      {R"({"source_type":"opensearch","url":"http:///h"})", false},
      // the last ":" splits host and port
      {R"({"source_type":"opensearch","url":"a:b:7000"})", true, "a:b", 7000, false},
      // hosts that could change what is sent or where
      {R"({"source_type":"opensearch","url":"http://user@h:9200"})", false},
      {R"({"source_type":"opensearch","url":"http://[::1]:9200"})", false},
      {R"({"source_type":"opensearch","url":"http://h x:9200"})", false},
      {R"({"source_type":"opensearch","url":"http://h\r\nX: y:9200"})", false},
      {R"({"source_type":"opensearch","url":"http://h\u0000:9200"})", false},
      // type texts are exact
      {R"({"source_type":"OpenSearch","url":"h:1"})", false},
      {R"({"source_type":"mongo","url":"h:1"})", false},
      {R"({"url":"h:1"})", false},
      {R"({"source_type":"qdrant"})", false},
      {R"({"source_type":"qdrant","url":7})", false},
      {R"([])", false},
      // credentials
      {R"({"source_type":"opensearch","url":"h:1","api_key":""})", true, "h", 1, false, ""},
      {R"({"source_type":"opensearch","url":"h:1","api_key":7})", true, "h", 1, false, ""},
      {R"({"source_type":"opensearch","url":"h:1","api_key":"user:pa:ss"})", true, "h", 1, false,
       "Authorization: Basic dXNlcjpwYTpzcw==\r\n"},
      {R"({"source_type":"elasticsearch","url":"h:1","api_key":"tok"})", true, "h", 1, false,
       "Authorization: Bearer tok\r\n"},
      {R"({"source_type":"qdrant","url":"h:1","api_key":"user:pw"})", true, "h", 1, false,
       "api-key: user:pw\r\n"},
      {R"({"source_type":"pinecone","url":"h:1","api_key":"pk"})", true, "h", 1, false,
       "Api-Key: pk\r\n"},
      {R"({"source_type":"weaviate","url":"h:1","api_key":"w"})", true, "h", 1, false,
       "Authorization: Bearer w\r\n"},
      {R"({"source_type":"opensearch","url":"h:1","api_key":"k\r\nX-Evil: 1"})", false},
      {R"({"source_type":"opensearch","url":"h:1","api_key":"k\n"})", false},
      {R"({"source_type":"opensearch","url":"h:1","api_key":"k\u0000"})", false},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    const auto body = json::parse(arena, c.body);
    ASSERT_TRUE(body) << c.body;
    const auto src = parseSource(arena, *body);
    ASSERT_EQ(src.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(src.error(), SourceErr::BadSource) << c.body;
      continue;
    }
    EXPECT_EQ(src->host, c.host) << c.body;
    // The host must be followed by a NUL in memory, so its data() can serve where a C string is
    // needed.
    EXPECT_EQ(src->host.data()[src->host.size()], '\0') << c.body;
    EXPECT_EQ(src->port, c.port) << c.body;
    EXPECT_EQ(src->tls, c.tls) << c.body;
    EXPECT_EQ(src->auth, c.auth) << c.body;
  }
}

TEST(ParseSource, EveryTypeText) {
  // The seven SourceType values from 0 to 6 must each have a text that parses back to the same
  // kind.
  for (uint8_t i = 0; i < 7; ++i) {
    const auto t = static_cast<SourceType>(i);
    std::pmr::monotonic_buffer_resource arena;
    const std::string text =
        std::string(R"({"source_type":")") + std::string(sourceTypeText(t)) + R"(","url":"h"})";
    const auto src = parseSource(arena, *json::parse(arena, text));
    ASSERT_TRUE(src) << text;
    EXPECT_EQ(src->kind, t);
  }
}

TEST(ParseSource, CopyOutlivesTheRequestArena) {
  std::pmr::monotonic_buffer_resource job;
  Source copy;
  {
    std::pmr::monotonic_buffer_resource req;
    const auto body = json::parse(req, R"({"source_type":"opensearch","url":"h:9","api_key":"t"})");
    // The source is parsed in req and copied into job, and req is destroyed before the checks, so
    // the copy must hold its host and auth in job.
    copy = copySource(job, *parseSource(req, *body));
  }
  EXPECT_EQ(copy.host, "h");
  // The copied host keeps its NUL terminator too.
  EXPECT_EQ(copy.host.data()[1], '\0');
  EXPECT_EQ(copy.auth, "Authorization: Bearer t\r\n");
  EXPECT_EQ(copy.port, 9);
}

TEST(UrlEncode, KeepsOnlyItsSetAndUpperCaseHex) {
  std::pmr::monotonic_buffer_resource arena;
  // urlEncode keeps letters, digits, "-._~" and "*" and writes every other byte as upper-case %XX.
  EXPECT_EQ(urlEncode(arena, "*"), "*");
  EXPECT_EQ(urlEncode(arena, "AoE+/x=="), "AoE%2B%2Fx%3D%3D");
  EXPECT_EQ(urlEncode(arena, "a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(urlEncode(arena, "\xc3\xa9 \n"), "%C3%A9%20%0A");
  // pathEncode also encodes "*", and an empty input gives an empty result.
  EXPECT_EQ(pathEncode(arena, "*a/b?c#d&e"), "%2Aa%2Fb%3Fc%23d%26e");
  EXPECT_EQ(pathEncode(arena, ""), "");
}

}  // namespace
}  // namespace kvl::server::migrate
