// The router's pure helpers: query items, percent-decoding, the path split, what counts as
// a write, the rights check outside a request, document merging and mapping inference.
#include "server/routes.h"
#include "server/routes/table.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <utility>
#include <vector>

namespace kvl::server::routes {
namespace {

TEST(RoutesQuery, FirstItemWinsAndValuesStayRaw) {
  const std::string_view q = "a=1&b&c=&a=2&d=x%20y";
  EXPECT_EQ(queryParam(q, "a"), "1");
  EXPECT_EQ(queryParam(q, "b"), "");
  EXPECT_EQ(queryParam(q, "c"), "");
  EXPECT_EQ(queryParam(q, "d"), "x%20y");
  EXPECT_FALSE(queryParam(q, "e"));
  EXPECT_FALSE(queryParam("", "a"));
  for (const char* t : {"wait_for_completion", "wait_for_completion=", "wait_for_completion=true"})
    EXPECT_TRUE(queryFlagTrue(t, "wait_for_completion")) << t;
  for (const char* t : {"wait_for_completion=false", "wait_for_completion=1", "x=1"})
    EXPECT_FALSE(queryFlagTrue(t, "wait_for_completion")) << t;
}

TEST(RoutesCat, SizesTakeTheLargestUnitWithOneDecimalCut) {
  std::pmr::monotonic_buffer_resource arena;
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0b"},
      {1023, "1023b"},
      {1024, "1kb"},
      {1536, "1.5kb"},
      {1663, "1.6kb"},  // 1.624...: cut, not rounded
      {(std::uint64_t{70} << 20) + (std::uint64_t{1} << 19), "70.5mb"},
      {(std::uint64_t{1} << 30) - 1, "1023.9mb"},
      {std::uint64_t{1} << 30, "1gb"},
      {std::uint64_t{3} << 40, "3tb"},
      {UINT64_MAX, "16383.9pb"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(humanBytes(arena, bytes), want) << bytes;
}

TEST(RoutesUrlDecode, DecodesOnlyWellFormedEscapes) {
  std::pmr::monotonic_buffer_resource arena;
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"idx%2Cother", "idx,other"}, {"a+b", "a+b"}, {"%2a%2A", "**"}, {"100%", "100%"},
      {"%zz%4", "%zz%4"},           {"%41%", "A%"}};
  for (const Case& c : cases) {
    auto r = urlDecode(arena, c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.out) << c.in;
  }
  const std::string_view plain = "plain";
  EXPECT_EQ(urlDecode(arena, plain)->data(), plain.data());  // no copy without "%"
}

TEST(RoutesPath, EmptyPiecesAreSkippedAndLongPathsCountFive) {
  const PathSplit a = splitPath("//idx//_doc///1/");
  EXPECT_EQ(a.count, 3u);
  EXPECT_EQ(a.seg[0], "idx");
  EXPECT_EQ(a.seg[1], "_doc");
  EXPECT_EQ(a.seg[2], "1");
  EXPECT_EQ(splitPath("/").count, 0u);
  EXPECT_EQ(splitPath("/a/b/c/d").count, 4u);
  EXPECT_EQ(splitPath("/a/b/c/d/e").count, 5u);
}

TEST(RoutesMutation, DecidedByMethodAndActionPosition) {
  struct Case {
    const char* method;
    const char* path;
    bool write;
  };
  const Case cases[] = {
      {"GET", "/idx/_doc/1", false},
      {"HEAD", "/idx", false},
      {"POST", "/idx/_search", false},
      {"POST", "/idx/_count", false},
      {"POST", "/idx/_refresh", false},
      {"POST", "/_search/scroll", false},
      // Scroll pages and clearing, with the cursor in the path too: served where it lives.
      {"POST", "/_search/scroll/abc", false},
      {"DELETE", "/_search/scroll/abc", false},
      {"DELETE", "/_search/scroll", false},
      {"DELETE", "/_search/scroll/a,b", false},
      {"POST", "/cluster/join", false},
      // Multi-search and multi-get only read, on "/" and on an index.
      {"POST", "/_msearch", false},
      {"POST", "/logs-1/_msearch", false},
      {"POST", "/_mget", false},
      {"POST", "/logs-1/_mget", false},
      {"POST", "/logs-1/_mget/x", true},
      {"PUT", "/idx/_doc/1", true},
      // An id spelled like a read action is still a document write.
      {"PUT", "/idx/_doc/_count", true},
      {"POST", "/idx/_update/_search", true},
      {"DELETE", "/idx", true},
      {"POST", "/_bulk", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isMutation(c.method, c.path), c.write) << c.path;
}

// The main table's rows, matched the way a request is: which pattern answers and what it
// captures, literal rows shadowing slots for every method, "_all" only where it is accepted.
TEST(RoutesTable, MatchesOneRowPerRequest) {
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no route
    std::vector<std::string_view> caps;
  };
  const Case cases[] = {
      {"GET", "/", "", {}},
      {"PUT", "/", nullptr, {}},
      {"GET", "/health", "health", {}},
      {"PUT", "/health", nullptr, {}},  // not an index named "health"
      {"PUT", "/logs", "{index}", {"logs"}},
      {"GET", "/_all", nullptr, {}},
      {"POST", "/_all/_search", "{target}/_search", {"_all"}},
      {"GET", "/_all/_mapping", nullptr, {}},
      {"DELETE", "/logs/_search", nullptr, {}},
      {"PATCH", "/_index_template/t1", "_index_template/*", {}},
      {"GET", "/_nodes/a/b", "_nodes/*/*", {}},
      {"POST", "/_search/scroll", "_search/scroll", {}},
      {"DELETE", "/_search/scroll/abc", "_search/scroll/{id}", {"abc"}},
      {"PUT", "/logs/_doc/_search", "{index}/_doc/{id}", {"logs", "_search"}},
      {"PUT", "/logs/_doc/1/x", nullptr, {}},
      {"GET", "/a/b/c/d/e", nullptr, {}},
  };
  for (const Case& c : cases) {
    Captures caps;
    const Route* r = matchRoute(mainRoutes(), c.method, splitPath(c.path), caps);
    if (c.pattern == nullptr) {
      EXPECT_EQ(r, nullptr) << c.method << " " << c.path;
      continue;
    }
    ASSERT_NE(r, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(r->pattern, c.pattern) << c.path;
    EXPECT_EQ(std::vector<std::string_view>(caps.raw.begin(), caps.raw.begin() + caps.count),
              c.caps)
        << c.path;
  }
}

// Each row's read/write flag and key rule must agree with what the cluster relay (isMutation)
// and the rule for unrouted paths decide for the same request, or a scoped key would be judged
// differently on a route than on the relay.
TEST(RoutesTable, RowsAgreeWithTheWriteAndKeyRulesOfTheirPaths) {
  const std::pair<Methods, std::string_view> methods[] = {
      {kGet, "GET"}, {kHead, "HEAD"},     {kPost, "POST"},
      {kPut, "PUT"}, {kDelete, "DELETE"}, {kOtherMethod, "PATCH"}};
  for (const Route& r : mainRoutes()) {
    std::string path;
    std::string_view p = r.pattern;
    while (!p.empty()) {
      const size_t slash = p.find('/');
      const std::string_view part = p.substr(0, slash);
      path += '/';
      path += segmentCaptures(part) || part == "*" ? std::string("x1") : std::string(part);
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    if (path.empty()) path = "/";
    EXPECT_EQ(r.key, keyRuleFor(splitPath(path))) << path;
    for (const auto& [bit, name] : methods) {
      if ((r.methods & bit) == 0) continue;
      EXPECT_EQ(r.access == Access::write, isMutation(name, path)) << name << " " << path;
    }
  }
}

TEST(RoutesAccess, WithoutARequestEngineOnlyUnscopedRightsPass) {
  // Outside dispatch no alias can be resolved, so a scoped key is refused even where its
  // patterns would match; no key and admin keys need no resolving.
  const security::ApiKey reader{.name = "r", .secret = "s", .patterns = {"*"}};
  const security::ApiKey admin{
      .name = "a", .secret = "t", .patterns = {}, .role = security::Role::admin};
  EXPECT_FALSE(keyAllowsIndex(&reader, "logs", false));
  EXPECT_TRUE(keyAllowsIndex(&admin, "logs", true));
  EXPECT_TRUE(keyAllowsIndex(nullptr, "logs", true));
}

TEST(RoutesMerge, NestedObjectsMergeAndOtherValuesReplace) {
  std::pmr::monotonic_buffer_resource arena;
  auto base = json::parse(arena, R"({"a":{"c":2},"d":3,"e":[1]})");
  auto patch = json::parse(arena, R"({"a":{"b":1},"e":{"x":1},"f":null})");
  const json::Value merged = mergeJson(arena, *base, *patch);
  EXPECT_EQ(*json::stringify(arena, merged), R"({"a":{"c":2,"b":1},"d":3,"e":{"x":1},"f":null})");
  EXPECT_EQ(*json::stringify(arena, *base), R"({"a":{"c":2},"d":3,"e":[1]})");
  EXPECT_EQ(*json::stringify(arena, mergeJson(arena, *base, json::int_(4))), "4");
}

}  // namespace
}  // namespace kvl::server::routes
