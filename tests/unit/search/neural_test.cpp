// "neural" clauses embedded through the hook become overrides read into the query: the walk
// meets them in query order, each lands in its clause's place as "knn", and the request's own
// tree is never changed.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "search/executor.h"

namespace kvl::search::executor {
namespace {

struct Calls {
  std::vector<std::string> texts;  // query_text of every clause the hook saw, in order
  std::string refuse;              // a text the hook refuses
};

std::expected<json::Value, EmbedFault> fakeEmbed(const void* ctx, std::pmr::memory_resource& mr,
                                                 const json::Value& neural, std::string_view) {
  auto* calls = static_cast<Calls*>(const_cast<void*>(ctx));
  const json::Object& on = neural.objectRef();
  const std::string_view text = json::getStr(on.begin()->value, "query_text").value_or("");
  calls->texts.emplace_back(text);
  if (text == calls->refuse) return std::unexpected(EmbedFault{.reason = "no", .client = true});
  json::Value spec = json::obj(mr);
  spec.objectRef().appendUnique("vector", json::str(text));
  json::Value out = json::obj(mr);
  out.objectRef().appendUnique(on.begin()->key, spec);
  return out;
}

std::string text(std::pmr::memory_resource& mr, const json::Value& v) {
  return std::string(*json::stringify(mr, v));
}

TEST(Neural, ClausesLandInTheirPlaceWithoutChangingTheRequest) {
  struct Case {
    const char* query;
    const char* want;  // the query read with the overrides
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {R"({"neural":{"v":{"query_text":"a"}}})", R"({"knn":{"v":{"vector":"a"}}})", {"a"}},
      // Nested in arrays and objects, in query order; siblings keep their places.
      {R"({"bool":{"must":[{"match":{"t":"x"}},{"neural":{"v":{"query_text":"a"}}}],"should":{"neural":{"w":{"query_text":"b"}},"boost":2}}})",
       R"({"bool":{"must":[{"match":{"t":"x"}},{"knn":{"v":{"vector":"a"}}}],"should":{"knn":{"w":{"vector":"b"}},"boost":2}}})",
       {"a", "b"}},
      // Behind a vector's numbers and among scalars in the same array.
      {R"({"bool":{"filter":{"knn":{"f":{"vector":[0.5,-1,2.5],"k":1}}},"should":[1.5,"x",null,{"neural":{"v":{"query_text":"a"}}}],"must":{"neural":{"w":{"query_text":"b"}}}}})",
       R"({"bool":{"filter":{"knn":{"f":{"vector":[0.5,-1,2.5],"k":1}}},"should":[1.5,"x",null,{"knn":{"v":{"vector":"a"}}}],"must":{"knn":{"w":{"vector":"b"}}}}})",
       {"a", "b"}},
      // "knn" beside "neural" is no single query: left for the parser to refuse.
      {R"({"knn":{},"neural":{"v":{"query_text":"a"}}})",
       R"({"knn":{},"neural":{"v":{"query_text":"a"}}})",
       {}},
      {R"([{"neural":{"v":{"query_text":"a"}}}])", R"([{"neural":{"v":{"query_text":"a"}}}])", {}},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource mr;
    const json::Value query = *json::parse(mr, c.query);
    Calls calls;
    std::pmr::vector<NeuralOverride> done(&mr);
    EXPECT_FALSE(embedNeural(mr, query, "i", {.fn = &fakeEmbed, .ctx = &calls}, done)) << c.query;
    EXPECT_EQ(calls.texts, c.calls) << c.query;
    EXPECT_EQ(text(mr, withNeural(mr, query, done)), c.want) << c.query;
    EXPECT_EQ(text(mr, query), c.query) << "the request's tree changed";
  }
}

TEST(Neural, FirstRefusalEndsTheWalk) {
  std::pmr::monotonic_buffer_resource mr;
  const json::Value query = *json::parse(
      mr,
      R"({"bool":{"must":[{"neural":{"v":{"query_text":"a"}}},{"neural":{"v":{"query_text":"b"}}},{"neural":{"v":{"query_text":"c"}}}]}})");
  Calls calls{.texts = {}, .refuse = "b"};
  std::pmr::vector<NeuralOverride> done(&mr);
  const auto fault = embedNeural(mr, query, "i", {.fn = &fakeEmbed, .ctx = &calls}, done);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->reason, "no");
  EXPECT_TRUE(fault->client);
  EXPECT_EQ(calls.texts, (std::vector<std::string>{"a", "b"}));
}

TEST(Neural, OverridesReachTheRequestReadAndItsKnnEntries) {
  std::pmr::monotonic_buffer_resource mr;
  const json::Value body = *json::parse(
      mr, R"({"query":{"neural":{"v":{"query_text":"a"}}},"post_filter":{"term":{"t":1}}})");
  const json::Value filter = *json::parse(mr, R"({"neural":{"w":{"query_text":"b"}}})");
  Calls calls;
  std::pmr::vector<NeuralOverride> done(&mr);
  const EmbedHook hook{.fn = &fakeEmbed, .ctx = &calls};
  ASSERT_FALSE(embedNeural(mr, *json::get(body, "query"), "i", hook, done));
  ASSERT_FALSE(embedNeural(mr, filter, "i", hook, done));
  const KnnOverride knn[] = {{.field = "x", .vector = json::arr(mr), .filter = filter}};
  auto req = readSearchRequest(mr, body, {.knn = knn, .neural = done});
  ASSERT_TRUE(req && req->query);
  EXPECT_EQ(
      text(mr, *req->query),
      R"({"bool":{"must":[{"hybrid":{"queries":[{"knn":{"v":{"vector":"a"}}},{"knn":{"x":{"vector":[],"k":10,"filter":{"knn":{"w":{"vector":"b"}}}}}}]}}],"filter":[{"term":{"t":1}}]}})");
}

}  // namespace
}  // namespace kvl::search::executor
