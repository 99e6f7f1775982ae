// The dialects' shared kit: the rows the launcher and the handler loop over, each dialect's
// answer shape, and the guard that answers a router's request exactly once.
#include <gtest/gtest.h>

#include <memory_resource>
#include <new>
#include <string>

#include "server/config.h"
#include "server/dialects/answer.h"
#include "server/dialects/batch.h"
#include "server/dialects/registry.h"
#include "server/dialects/routes.h"
#include "server/http.h"

namespace kvl::server::dialects {
namespace {

namespace json = api::jsonutil;

struct Answer {
  uint16_t status = 0;
  std::string body;
  int answers = 0;
};

// Records every answer, so a second one shows.
struct Recorder {
  Answer a;
  static void json(void* c, uint16_t status, std::string_view body) {
    auto* r = static_cast<Recorder*>(c);
    r->a.status = status;
    r->a.body = std::string(body);
    ++r->a.answers;
  }
  static void raw(void* c, uint16_t status, std::string_view, std::string_view body) {
    json(c, status, body);
  }
  static constexpr http::Responder::VTable kVTable{.json = &json, .raw = &raw};
  http::Responder responder() { return {this, &kVTable}; }
};

TEST(DialectRows, EachKindHasItsOwnRowAndPortSetting) {
  // A row out of place sends a port's requests to another dialect's router and context.
  const struct {
    Kind kind;
    std::string_view name;
    uint16_t config::Settings::*port;
    bool gated;
  } want[] = {
      {Kind::qdrant, "qdrant", &config::Settings::qdrant_port, true},
      {Kind::pinecone, "pinecone", &config::Settings::pinecone_port, true},
      {Kind::chroma, "chroma", &config::Settings::chroma_port, true},
      {Kind::algolia, "algolia", &config::Settings::algolia_port, true},
      // Its tools go through the REST router, which gates its writes itself.
      {Kind::mcp, "mcp", &config::Settings::mcp_port, false},
  };
  ASSERT_EQ(rows().size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].name);
    const Row& r = row(want[i].kind);
    EXPECT_EQ(rows()[i], &r);
    EXPECT_EQ(r.kind, want[i].kind);
    EXPECT_EQ(r.name, want[i].name);
    EXPECT_EQ(kindName(want[i].kind), want[i].name);
    EXPECT_TRUE(r.port_setting == want[i].port);
    EXPECT_EQ(r.gated, want[i].gated);
    EXPECT_FALSE(r.key_header.empty());
    ASSERT_NE(r.shape, nullptr);
    ASSERT_NE(r.dispatch, nullptr);
    // The factory makes a context of the row's own type, freed by the handle.
    const OwnedCtx ctx = r.make(Launcher::Config{});
    EXPECT_NE(ctx.get(), nullptr);
  }
}

TEST(DialectShapes, EachDialectWordsSuccessFailureAndLackOfMemoryItsOwnWay) {
  // What the dialects' clients parse: a message with a quote and a backslash must stay one
  // JSON string in every shape.
  constexpr std::string_view kMsg = R"(bad "name" \ here)";
  const struct {
    Kind kind;
    std::string_view ok, not_found, server_error, out_of_memory;
  } cases[] = {
      {Kind::qdrant, R"({"result":{"n":1},"status":"ok","time":0})",
       R"({"status":{"error":"bad \"name\" \\ here"},"time":0})",
       R"({"status":{"error":"bad \"name\" \\ here"},"time":0})",
       R"({"status":{"error":"out of memory"},"time":0})"},
      {Kind::pinecone, R"({"n":1})", R"({"code":404,"message":"bad \"name\" \\ here"})",
       R"({"code":500,"message":"bad \"name\" \\ here"})",
       R"({"code":500,"message":"out of memory"})"},
      {Kind::chroma, R"({"n":1})",
       R"({"error":"InvalidArgumentError","message":"bad \"name\" \\ here"})",
       R"({"error":"InternalError","message":"bad \"name\" \\ here"})",
       R"({"error":"InternalError","message":"out of memory"})"},
      {Kind::algolia, R"({"n":1})", R"({"message":"bad \"name\" \\ here","status":404})",
       R"({"message":"bad \"name\" \\ here","status":500})",
       R"({"message":"out of memory","status":500})"},
      {Kind::mcp, R"({"n":1})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"bad \"name\" \\ here"}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"bad \"name\" \\ here"}})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"out of memory"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kindName(c.kind));
    const Shape& shape = *row(c.kind).shape;
    std::pmr::monotonic_buffer_resource arena;
    json::Value v = json::obj(arena);
    v.objectRef().appendUnique("n", json::int_(1));

    Recorder ok;
    send(arena, ok.responder(), shape, v);
    EXPECT_EQ(ok.a.status, 200);
    EXPECT_EQ(ok.a.body, c.ok);

    Recorder nf;
    fail(arena, nf.responder(), shape, 404, kMsg);
    EXPECT_EQ(nf.a.status, 404);
    EXPECT_EQ(nf.a.body, c.not_found);

    Recorder se;
    fail(arena, se.responder(), shape, 500, kMsg);
    EXPECT_EQ(se.a.status, 500);
    EXPECT_EQ(se.a.body, c.server_error);

    // The fixed body is what answerOnce sends when even an error body cannot be built.
    Recorder oom;
    answerOnce(shape, oom.responder(), [](http::Responder) { throw std::bad_alloc(); });
    EXPECT_EQ(oom.a.status, 500);
    EXPECT_EQ(oom.a.body, c.out_of_memory);
    EXPECT_EQ(oom.a.answers, 1);
  }
  // The 401 its listener answers names the header the dialect's clients send the key in.
  const struct {
    Kind kind;
    std::string_view body;
  } refusals[] = {
      {Kind::qdrant,
       R"({"status":{"error":"missing or invalid API key; send it as api-key: <key>"},"time":0})"},
      {Kind::pinecone,
       R"({"code":401,"message":"missing or invalid API key; send it as Api-Key: <key>"})"},
      {Kind::chroma,
       R"({"error":"AuthError","message":"missing or invalid API key; send it as Authorization: Bearer <key>"})"},
      {Kind::algolia,
       R"({"message":"missing or invalid API key; send it as x-algolia-api-key: <key>","status":401})"},
      {Kind::mcp,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"missing or invalid API key; send it as Authorization: Bearer <key>"}})"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(unauthorizedBody(row(r.kind)), r.body) << kindName(r.kind);

  // A class the route names wins over the one chosen by status.
  std::pmr::monotonic_buffer_resource arena;
  Recorder named;
  fail(arena, named.responder(), *row(Kind::chroma).shape, 404, "gone", "NotFoundError");
  EXPECT_EQ(named.a.body, R"({"error":"NotFoundError","message":"gone"})");
}

TEST(DialectAnswerOnce, ARequestIsAnsweredExactlyOnce) {
  const Shape& shape = *row(Kind::pinecone).shape;
  // Out of memory after the answer went out: the client keeps that answer, nothing follows.
  Recorder late;
  answerOnce(shape, late.responder(), [](http::Responder rsp) {
    rsp.json(200, "{}");
    throw std::bad_alloc();
  });
  EXPECT_EQ(late.a.status, 200);
  EXPECT_EQ(late.a.body, "{}");
  EXPECT_EQ(late.a.answers, 1);
  // A route that answers twice: the first answer stands.
  Recorder twice;
  answerOnce(shape, twice.responder(), [](http::Responder rsp) {
    rsp.json(201, R"({"first":true})");
    rsp.raw(500, http::kJsonContentType, R"({"second":true})");
  });
  EXPECT_EQ(twice.a.status, 201);
  EXPECT_EQ(twice.a.body, R"({"first":true})");
  EXPECT_EQ(twice.a.answers, 1);
}

TEST(DialectRouteRows, LongerPathsMatchByPatternThenMethod) {
  // Routes of more than four segments, literals before slots, and an action word that is an
  // object id for the methods the action does not take (rows of the same pattern).
  struct Call {};
  using Row = RouteRow<Call>;
  constexpr auto run = [](const Call&) {};
  constexpr Row table[] = {
      {routes::kPost, "1/indexes/{id}/query", run, routes::Access::read},
      {routes::kGet, "1/indexes/{id}/query", run, routes::Access::read, KeyScope::capture},
      {routes::kGet, "1/indexes/{id}/task/*", run, routes::Access::read, KeyScope::none},
      {routes::kGet | routes::kPut, "1/indexes/{id}/{id}", run, routes::Access::write},
  };
  const struct {
    std::string_view method, path;
    int row;  // index in the table, -1: none
    size_t count;
    std::string_view first_capture;
  } cases[] = {
      {"POST", "/1/indexes/i/query", 0, 4, "i"},
      {"GET", "/1/indexes/i/query", 1, 4, "i"},
      // The literal fixes the pattern: no fallback to the slot row for another method.
      {"PUT", "/1/indexes/i/query", -1, 4, ""},
      {"PUT", "/1/indexes/i/obj", 3, 4, "i"},
      {"GET", "//1//indexes/_i//obj/", 3, 4, "_i"},
      {"GET", "/1/indexes/i/task/7", 2, 5, "i"},
      // More segments than the split holds never match a shorter pattern.
      {"GET", "/1/indexes/i/task/7/8", -1, 6, ""},
      {"GET", "/1/indexes", -1, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const auto split = routes::splitLong<5>(c.path);
    EXPECT_EQ(split.count, c.count);
    routes::Captures caps;
    const Row* got = matchRow(std::span<const Row>(table), c.method, split, caps);
    if (c.row < 0) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got - table, c.row);
    EXPECT_EQ(caps.raw[0], c.first_capture);
  }
}

TEST(DialectRouteRows, PrefixLiteralStarAndRestSegments) {
  // "word*" takes any segment beginning with the word, "\\*" only the segment "*" as sent, and
  // a closing "**" whatever follows: nothing, a few segments, or more than the split holds.
  struct Call {};
  using Row = RouteRow<Call>;
  constexpr auto run = [](const Call&) {};
  constexpr Row table[] = {
      {routes::kPost, "\\*/queries", run},
      {routes::kAnyMethod, "\\*/**", run, routes::Access::read, KeyScope::none},
      {routes::kGet, "tenants*/{id}", run},
      {routes::kGet, "c/{id}/op/**", run},
      {routes::kGet | routes::kPost, "*/{id}", run},
  };
  const struct {
    std::string_view method, path;
    int row;  // index in the table, -1: none
    std::string_view first_capture;
  } cases[] = {
      {"POST", "/*/queries", 0, ""},
      // The literal "*" fixes the pattern like any literal: no fallback for other methods.
      {"GET", "/*/queries", -1, ""},
      {"DELETE", "/*", 1, ""},
      {"GET", "/*/a/b/c/d/e", 1, ""},
      // "*" written otherwise, or another segment, is no literal "*".
      {"POST", "/%2A/queries", 4, "queries"},
      {"POST", "/x/queries", 4, "queries"},
      {"GET", "/**/queries", 4, "queries"},
      {"GET", "/tenants/t", 2, "t"},
      {"GET", "/tenantsXYZ/t", 2, "t"},
      {"GET", "/tenant/t", 4, "t"},
      {"GET", "/Tenants/t", 4, "t"},
      {"GET", "/tenants/t/u", -1, ""},
      {"GET", "/c/n/op", 3, "n"},
      {"GET", "//c/n/op/x/", 3, "n"},
      {"GET", "/c/n/op/x/y/z", 3, "n"},
      {"GET", "/c/n", 4, "n"},
      {"GET", "/c/n/other", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    routes::Captures caps;
    const Row* got =
        matchRow(std::span<const Row>(table), c.method, routes::splitLong<4>(c.path), caps);
    if (c.row < 0) {
      EXPECT_EQ(got, nullptr);
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got - table, c.row);
    EXPECT_EQ(caps.raw[0], c.first_capture);
  }
}

TEST(DialectBatchCheck, RecordsAreCheckedAgainstTheMappingTheWriteWillMake) {
  std::pmr::monotonic_buffer_resource mr;
  auto parse = [&](std::string_view t) { return *json::parse(mr, t); };
  const json::Value added = parse(R"({"tag":{"type":"keyword"},
      "vector":{"type":"knn_vector","dimension":2}})");
  const auto current =
      index::mapping::parseMappings(parse(R"({"properties":{"n":{"type":"double"}}})"));
  ASSERT_TRUE(current.has_value());
  struct Case {
    const char* what;
    const index::mapping::FieldTable* table;
    const char* second;  // the batch's second record; the first is always fine
    std::optional<std::string_view> reason_holds;
  } cases[] = {
      {"a fitting record", &*current, R"({"tag":"a","vector":[1,2],"n":3})", std::nullopt},
      {"a list in a field the write adds", nullptr, R"({"tag":["a","b"]})", "[tag]"},
      {"a vector of another dimension", nullptr, R"({"vector":[1,2,3]})", "Expected: 2, Given: 3"},
      {"a list in a field the index has", &*current, R"({"n":[1,2]})", "[n]"},
      {"unmapped members are kept", nullptr, R"({"other":[1,2]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const json::Value docs[] = {parse(R"({"tag":"x"})"), parse(c.second)};
    const auto p = mappingProblem(c.table, &added, docs);
    if (!c.reason_holds) {
      EXPECT_FALSE(p.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.what;
    EXPECT_EQ(p->pos, 1u) << c.what;
    EXPECT_NE(p->reason.find(*c.reason_holds), std::string::npos) << c.what << ": " << p->reason;
  }
  // Without added fields only the index's own apply.
  const json::Value docs[] = {parse(R"({"tag":["a","b"]})")};
  EXPECT_FALSE(mappingProblem(&*current, nullptr, docs).has_value());
}

}  // namespace
}  // namespace kvl::server::dialects
