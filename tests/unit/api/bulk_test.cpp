// The bulk line model: operations, line numbering and every parse failure.
#include "api/bulk.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

namespace kvl::api::bulk {
namespace {

TEST(BulkParse, OperationsInBodyOrderWithSourcesConsumed) {
  std::pmr::monotonic_buffer_resource arena;
  // A delete takes no source line, so the index action after it is an action line; source
  // lines are trimmed; empty and CRLF lines are tolerated between operations.
  const std::string body =
      "{\"delete\":{\"_index\":\"a\",\"_id\":\"1\"}}\n"
      "\n"
      "{ \"index\" : { \"_id\" : \"2\" } }\r\n"
      "  {\"x\":1}  \r\n"
      "{\"update\":{\"_index\":\"b\"}}\n"
      "{\"doc\":{}}";
  const ParseResult r = parse(arena, body, "dflt");
  ASSERT_FALSE(r.bad) << *r.bad;
  ASSERT_EQ(r.ops.size(), 3u);
  EXPECT_EQ(r.ops[0].action, Action::delete_);
  EXPECT_EQ(r.ops[0].index, "a");
  EXPECT_EQ(r.ops[0].id, "1");
  EXPECT_EQ(r.ops[0].payload, "");
  EXPECT_EQ(r.ops[1].action, Action::index);
  EXPECT_EQ(r.ops[1].index, "dflt");
  EXPECT_EQ(r.ops[1].payload, "{\"x\":1}");
  EXPECT_EQ(r.ops[2].index, "b");
  EXPECT_FALSE(r.ops[2].id.has_value());
}

TEST(BulkParse, JsonPathTakesOnlyStringMetadata) {
  std::pmr::monotonic_buffer_resource arena;
  // An escape and a numeric id defeat the fast scanner; a numeric id counts as absent.
  const ParseResult r =
      parse(arena, "{\"create\":{\"_index\":\"a\\u0062\",\"_id\":7}}\n{}\n", std::nullopt);
  ASSERT_FALSE(r.bad) << *r.bad;
  ASSERT_EQ(r.ops.size(), 1u);
  EXPECT_EQ(r.ops[0].index, "ab");
  EXPECT_FALSE(r.ops[0].id.has_value());
  EXPECT_EQ(r.ops[0].action, Action::create);
}

TEST(BulkParse, FailuresNameTheLine) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"{\"delete\":{\"_index\":\"a\"}}\n{\"index\":{\"_index\":\"a\"}}",
       "Validation Failed: action [index] on line [2] is missing its source line"},
      {"{\"delete\":{\"_index\":\"a\"}}\n\n{\"index\":{\"_index\":\"a\"}}\n",
       "Validation Failed: empty source line [4]"},
      {"\n{nope\n", "Malformed action/metadata line [2]"},
      {"{\"index\":{},\"x\":1}\n{}\n", "Malformed action/metadata line [1], expected one action"},
      {"[1]\n", "Malformed action/metadata line [1], expected one action"},
      {"{\"upsert\":{\"_index\":\"a\"}}\n{}\n",
       "Malformed action/metadata line [1], invalid action [upsert]"},
      {"{\"index\":{\"_id\":\"1\"}}\n{}\n", "action/metadata line [1] missing _index"},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    const ParseResult r = parse(arena, c.body, std::nullopt);
    ASSERT_TRUE(r.bad) << c.body;
    EXPECT_EQ(*r.bad, c.message) << c.body;
    EXPECT_TRUE(r.ops.empty());
  }
}

TEST(BulkParse, EmptyBodiesHaveNoOperations) {
  for (const char* body : {"", "\n", "\n \r\n\t\n"}) {
    std::pmr::monotonic_buffer_resource arena;
    const ParseResult r = parse(arena, body, std::nullopt);
    EXPECT_FALSE(r.bad);
    EXPECT_TRUE(r.ops.empty());
  }
}

TEST(BulkScan, AcceptsOnlyPlainStringActionLines) {
  struct Case {
    const char* line;
    bool fast;
  };
  const Case cases[] = {
      {R"({"index":{}})", true},
      {R"( { "delete" : { "_index" : "a" , "_id" : "1", "routing": "r" } } )", true},
      {R"({"index":{"_id":1}})", false},           // number value
      {R"({"index":{"_id":"a\"b"}})", false},      // escape
      {R"({"index":{"_id":"1"}} x)", false},       // trailing text
      {R"({"merge":{"_id":"1"}})", false},         // not an action
      {R"({"index":{"_id":"1"},"x":{}})", false},  // a second member
  };
  for (const Case& c : cases) EXPECT_EQ(scanSimpleAction(c.line).has_value(), c.fast) << c.line;
  const auto s = scanSimpleAction(R"({"update":{"_index":"i","_id":"7"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->action, Action::update);
  EXPECT_EQ(s->index, "i");
  EXPECT_EQ(s->id, "7");
}

}  // namespace
}  // namespace kvl::api::bulk
