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
  // "dflt" is the default index, which the index operation takes because its action line names no
  // _index.
  const ParseResult r = parse(arena, body, "dflt");
  // The streamed reason is evaluated only when the assertion fails, which is exactly when `bad`
  // holds a value, so dereferencing it here is sound.
  ASSERT_FALSE(r.bad) << *r.bad;
  ASSERT_EQ(r.ops.size(), 3u);
  EXPECT_EQ(r.ops[0].action, Action::delete_);
  EXPECT_EQ(r.ops[0].index, "a");
  EXPECT_EQ(r.ops[0].id, "1");
  // A delete consumes no source line, so its payload stays empty.
  EXPECT_EQ(r.ops[0].payload, "");
  EXPECT_EQ(r.ops[1].action, Action::index);
  EXPECT_EQ(r.ops[1].index, "dflt");
  EXPECT_EQ(r.ops[1].payload, "{\"x\":1}");
  EXPECT_EQ(r.ops[2].index, "b");
  // An update without _id keeps the id absent rather than empty.
  EXPECT_FALSE(r.ops[2].id.has_value());
}

// Both the escaped index name and the numeric id push the line onto the full JSON path, as the
// accepted cases in the fast scanner's test show.
TEST(BulkParse, JsonPathReadsIdsAndVersionParameters) {
  std::pmr::monotonic_buffer_resource arena;
  // An escape and a numeric id defeat the fast scanner; a number names the document by its
  // decimal text.
  const ParseResult r =
      parse(arena, "{\"create\":{\"_index\":\"a\\u0062\",\"_id\":7}}\n{}\n", std::nullopt);
  ASSERT_FALSE(r.bad) << *r.bad;
  ASSERT_EQ(r.ops.size(), 1u);
  EXPECT_EQ(r.ops[0].index, "ab");
  EXPECT_EQ(r.ops[0].id, "7");
  EXPECT_EQ(r.ops[0].action, Action::create);

  // Metadata a line cannot use fails that operation alone (`bad`), never the whole body.
  struct Case {
    std::string meta;
    std::optional<std::string_view> id;
    // Matched with find as a substring of the operation's reason, so the table keeps only the
    // telling part of each message.
    std::optional<std::string_view> bad;  // a part of the reason
    // Compared only for cases without `bad`; a refused operation's conditions are not checked.
    Conditions cond;
  } cases[] = {
      {R"("_id":-17)", "-17", std::nullopt, {}},
      {R"("_id":123456789012345678901234567890)",
       "123456789012345678901234567890",
       std::nullopt,
       {}},
      {R"("_id":1.5)", std::nullopt, "_id must be a string or an integer", {}},
      {R"("_id":true)", std::nullopt, "_id must be a string or an integer", {}},
      {R"("_id":null)", std::nullopt, "_id must be a string or an integer", {}},
      {R"("_id":"x","if_seq_no":3,"if_primary_term":1)",
       "x",
       std::nullopt,
       {.if_seq_no = 3, .if_primary_term = 1}},
      {R"("if_seq_no":"3","if_primary_term":"1")",
       std::nullopt,
       std::nullopt,
       {.if_seq_no = 3, .if_primary_term = 1}},
      {R"("if_seq_no":3)", std::nullopt, "must be used together", {}},
      {R"("if_seq_no":"x","if_primary_term":1)", std::nullopt, "if_seq_no must be an integer", {}},
      {R"("version":4,"version_type":"external")", std::nullopt, std::nullopt, {.external = 4}},
      {R"("version":4,"version_type":"external_gte")",
       std::nullopt,
       std::nullopt,
       {.external = 4, .external_gte = true}},
      {R"("version":4)", std::nullopt, "internal versioning can not be used", {}},
      {R"("version_type":"external")", std::nullopt, "needs a version", {}},
      {R"("version":4,"version_type":"force")",
       std::nullopt,
       "version_type [force] is not supported",
       {}},
      {R"("version":4,"version_type":"external","if_seq_no":1,"if_primary_term":1)",
       std::nullopt,
       "compare and write",
       {}},
      {R"("version_type":7)", std::nullopt, "version_type must be a string", {}},
  };
  // Each case becomes one index action on index "i", e.g. meta "_id":-17 gives
  // {"index":{"_index":"i","_id":-17}} followed by the source line {}; a fresh arena per case
  // keeps the results independent.
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource a;
    const std::string body = R"({"index":{"_index":"i",)" + c.meta + "}}\n{}\n";
    const ParseResult p = parse(a, body, std::nullopt);
    // The whole body must still parse; any metadata problem is expected on the operation's own
    // `bad`.
    ASSERT_FALSE(p.bad) << body;
    ASSERT_EQ(p.ops.size(), 1u);
    const Op& op = p.ops[0];
    EXPECT_EQ(op.index, "i") << body;
    // Refusal must match in both directions: an unexpected reason fails as much as a missing one.
    EXPECT_EQ(op.bad.has_value(), c.bad.has_value()) << body;
    if (op.bad && c.bad) {
      EXPECT_NE(op.bad->find(*c.bad), std::string_view::npos) << *op.bad;
    }
    // Id and conditions are checked only for operations the parser accepted.
    if (c.bad) continue;
    EXPECT_EQ(op.id, c.id) << body;
    EXPECT_EQ(op.cond.if_seq_no, c.cond.if_seq_no) << body;
    EXPECT_EQ(op.cond.if_primary_term, c.cond.if_primary_term) << body;
    EXPECT_EQ(op.cond.external, c.cond.external) << body;
    EXPECT_EQ(op.cond.external_gte, c.cond.external_gte) << body;
  }
  // The update API keeps no external versions.
  EXPECT_FALSE(conditionsOf(Action::update, {.version = 2, .version_type = "external"}));
  // Sequence-number conditions remain allowed on update, unlike the external version just above.
  EXPECT_TRUE(conditionsOf(Action::update, {.if_seq_no = 2, .if_primary_term = 1}));
}

// op_type "create" turns an index action into a create, and "index" leaves it as it is. Any other
// value, or any op_type on an update, refuses that item alone.
TEST(BulkParse, OpTypeCreateMakesAnIndexActionCreateOnly) {
  struct Case {
    std::string line;
    Action action;
    std::optional<std::string_view> bad;  // a part of the reason
  } cases[] = {
      {R"({"index":{"_id":"k","op_type":"create"}})", Action::create, std::nullopt},
      {R"({"index":{"op_type":"index","_id":"k"}})", Action::index, std::nullopt},
      {R"({"create":{"_id":"k","op_type":"create"}})", Action::create, std::nullopt},
      {R"({"create":{"_id":"k","op_type":"index"}})", Action::create, "does not fit"},
      {R"({"index":{"_id":"k","op_type":"upsert"}})", Action::index, "op_type must be"},
      {R"({"index":{"_id":"k","op_type":1}})", Action::index, "op_type must be"},
      {R"({"update":{"_id":"k","op_type":"create"}})", Action::update, "does not fit"},
      // A create compares with no document: a sequence-number condition can never hold.
      {R"({"index":{"_id":"k","op_type":"create","if_seq_no":1,"if_primary_term":1}})",
       Action::create, "compare and set"},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource a;
    // The default index "i" lets these action lines omit _index.
    const ParseResult p = parse(a, c.line + "\n{}\n", "i");
    ASSERT_FALSE(p.bad) << c.line;
    ASSERT_EQ(p.ops.size(), 1u) << c.line;
    EXPECT_EQ(p.ops[0].action, c.action) << c.line;
    // The id is read even when the operation is refused, so a per-item failure can still name its
    // document.
    EXPECT_EQ(p.ops[0].id, "k") << c.line;
    EXPECT_EQ(p.ops[0].bad.has_value(), c.bad.has_value()) << c.line;
    if (p.ops[0].bad && c.bad) {
      EXPECT_NE(p.ops[0].bad->find(*c.bad), std::string_view::npos);
    }
  }
}

// require_alias accepts a JSON boolean or the strings "true" and "false". Any other value leaves
// the flag unset and refuses the item.
TEST(BulkParse, RequireAliasIsReadAsAFlagOrRefusesItsItem) {
  struct Case {
    std::string line;
    Flag want;
    bool bad;
  } cases[] = {
      {R"({"index":{"_id":"k"}})", Flag::unset, false},
      {R"({"index":{"_id":"k","require_alias":true}})", Flag::on, false},
      {R"({"create":{"_id":"k","require_alias":false}})", Flag::off, false},
      {R"({"update":{"_id":"k","require_alias":"true"}})", Flag::on, false},
      {R"({"index":{"_id":"k","require_alias":"false"}})", Flag::off, false},
      {R"({"index":{"_id":"k","require_alias":"yes"}})", Flag::unset, true},
      {R"({"index":{"_id":"k","require_alias":1}})", Flag::unset, true},
      {R"({"index":{"_id":"k","require_alias":null}})", Flag::unset, true},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource a;
    const ParseResult p = parse(a, c.line + "\n{}\n", "i");
    ASSERT_FALSE(p.bad) << c.line;
    ASSERT_EQ(p.ops.size(), 1u) << c.line;
    EXPECT_EQ(p.ops[0].require_alias, c.want) << c.line;
    EXPECT_EQ(p.ops[0].bad.has_value(), c.bad) << c.line;
    EXPECT_EQ(p.ops[0].id, "k") << c.line;
  }
  // flagOr gives the fallback only for an unset flag; a set flag wins over it either way.
  EXPECT_TRUE(flagOr(Flag::unset, true));
  EXPECT_FALSE(flagOr(Flag::off, true));
  EXPECT_TRUE(flagOr(Flag::on, false));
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

// Lines holding only spaces, tabs or CR count as blank, so these bodies parse cleanly to nothing.
TEST(BulkParse, EmptyBodiesHaveNoOperations) {
  for (const char* body : {"", "\n", "\n \r\n\t\n"}) {
    std::pmr::monotonic_buffer_resource arena;
    const ParseResult r = parse(arena, body, std::nullopt);
    EXPECT_FALSE(r.bad);
    EXPECT_TRUE(r.ops.empty());
  }
}

// The fast scanner takes a line only when it is a single known action whose metadata carries plain
// string values, with no escapes, raw control bytes or invalid UTF-8; every other line falls to
// the JSON path.
TEST(BulkScan, AcceptsOnlyPlainStringActionLines) {
  struct Case {
    const char* line;
    bool fast;
  };
  const Case cases[] = {
      {R"({"index":{}})", true},
      {R"( { "delete" : { "_index" : "a" , "_id" : "1" } } )", true},
      {R"({"delete":{"_id":"1","routing":"r"}})", false},  // another key
      {"{\"index\":{\"_id\":\"a\x01\"}}", false},          // a raw control byte
      {"{\"index\":{\"_id\":\"\xC3\xA9\"}}", true},        // UTF-8
      {"{\"index\":{\"_id\":\"\xFF\"}}", false},           // not UTF-8
      {R"({"index":{"_id":1}})", false},                   // number value
      {R"({"index":{"_id":"a\"b"}})", false},              // escape
      {R"({"index":{"_id":"1"}} x)", false},               // trailing text
      {R"({"merge":{"_id":"1"}})", false},                 // not an action
      {R"({"index":{"_id":"1"},"x":{}})", false},          // a second member
  };
  // has_value tells whether the fast scanner took the line; false means the full parser must
  // handle it.
  for (const Case& c : cases) EXPECT_EQ(scanSimpleAction(c.line).has_value(), c.fast) << c.line;
  // A taken line yields the action and the raw _index and _id strings.
  const auto s = scanSimpleAction(R"({"update":{"_index":"i","_id":"7"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->action, Action::update);
  EXPECT_EQ(s->index, "i");
  EXPECT_EQ(s->id, "7");
}

}  // namespace
}  // namespace kvl::api::bulk
