/*
 * Tests for the MCP tool helpers. appendSegment percent-encodes one path segment, and
 * routes::splitPath and routes::urlDecode must read it back as one segment holding the original
 * bytes. argErr builds a 400 error result whose body is JSON, and catalogText must parse as an
 * array of tool entries.
 */
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <string_view>

#include "api/jsonutil.h"
#include "server/mcp/tools.h"
#include "server/routes.h"

namespace kvl::server::mcp {
namespace {

// Appends into an arena-backed string, then copies the result into a std::string for comparison.
std::string segment(std::pmr::memory_resource& arena, std::string_view s) {
  std::pmr::string out(&arena);
  appendSegment(out, s);
  return std::string(out);
}

TEST(McpSegment, EncodesEverythingButTheUnreservedSet) {
  std::pmr::monotonic_buffer_resource arena;
  // Letters, digits, "-._~" and "," "*" stay as they are. Every other byte, "%" included, becomes
  // %XX in upper-case hex, so a "%" already present cannot be decoded twice.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"books", "books"},
      {"Az09-._~,*", "Az09-._~,*"},  // names, comma lists and wildcards stay readable
      {"docs/_doc/d1", "docs%2F_doc%2Fd1"},
      {"a/b?x=1#y", "a%2Fb%3Fx%3D1%23y"},
      {"100%", "100%25"},
      {"%2F", "%252F"},  // decoded once by the router: stays the three bytes "%2F"
      {"a b+c", "a%20b%2Bc"},
      {"x\"},\"_index\":\"other", "x%22%7D,%22_index%22%3A%22other"},
      {std::string_view("\0\n\xff", 3), "%00%0A%FF"},
      {"é", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(segment(arena, c.in), c.out) << c.in;
}

// Whatever bytes an argument holds, the router sees exactly one segment and decodes it back to
// those bytes.
TEST(McpSegment, EveryByteRoundTripsThroughTheRouterAsOneSegment) {
  std::pmr::monotonic_buffer_resource arena;
  std::string all;
  // Every byte value from 0 to 255 in one string.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  for (const std::string_view s :
       {std::string_view(all), std::string_view("../.."), std::string_view("?#/&=")}) {
    // The path must split into exactly the encoded argument and "_doc", whatever bytes the
    // argument holds.
    const std::string path = "/" + segment(arena, s) + "/_doc";
    const routes::PathSplit split = routes::splitPath(path);
    ASSERT_EQ(split.count, 2u) << path;
    EXPECT_EQ(split.seg[1], "_doc");
    const auto decoded = routes::urlDecode(arena, split.seg[0]);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, s);
  }
}

TEST(McpTools, ArgumentErrorIsJsonWhateverTheName) {
  std::pmr::monotonic_buffer_resource arena;
  const ToolResult r = argErr(arena, "documents[].doc");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"missing or invalid required argument: documents[].doc"})");
  // A quote and a newline in the name must be escaped, so the body still parses and the error text
  // comes back unchanged.
  const ToolResult quoted = argErr(arena, "a\"b\n");
  const auto v = api::jsonutil::parse(arena, quoted.body);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(api::jsonutil::getStr(*v, "error"), "missing or invalid required argument: a\"b\n");
}

TEST(McpTools, CatalogParsesIntoThirteenTools) {
  std::pmr::monotonic_buffer_resource arena;
  const auto catalog = api::jsonutil::parse(arena, catalogText());
  ASSERT_TRUE(catalog.has_value());
  ASSERT_TRUE(catalog->isArray());
  EXPECT_EQ(catalog->arrayRef().size(), 13u);
  // Every tool must carry an inputSchema whose type is "object".
  for (const auto& tool : catalog->arrayRef()) {
    const auto schema = api::jsonutil::get(tool, "inputSchema");
    ASSERT_TRUE(schema.has_value());
    EXPECT_EQ(api::jsonutil::getStr(*schema, "type"), "object");
  }
}

}  // namespace
}  // namespace kvl::server::mcp
