// The embedding and rerank client against a scripted local service: endpoint URLs, the exact
// request bodies and headers, answers in any order, and answers that are wrong.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory_resource>
#include <mutex>
#include <thread>
#include <vector>

#include "server/inference.h"
#include "transport/test_peer.h"

namespace kvl::server::inference {
namespace {

TEST(InferenceEndpoint, ParsesUrls) {
  // A scheme chooses TLS and the default port, 443 for https and 80 for http. Input without a
  // scheme is plain HTTP, and any path after the host is dropped. A non-numeric port, a port above
  // 65535, an empty host or an empty URL fails.
  struct Case {
    std::string_view url;
    bool ok;
    std::string_view host;
    uint16_t port;
    bool tls;
  } cases[] = {
      {"https://embed.example:8443/v1/anything", true, "embed.example", 8443, true},
      {"http://10.0.0.5", true, "10.0.0.5", 80, false},
      {"https://svc", true, "svc", 443, true},
      {"svc:9000", true, "svc", 9000, false},
      {"http://10.0.0.5:abc", false, "", 0, false},
      {"http://10.0.0.5:70000", false, "", 0, false},
      {"http://:8080", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const auto& c : cases) {
    // std::nullopt means no key is given, so no auth header is built.
    auto ep = Endpoint::parse(c.url, std::nullopt);
    ASSERT_EQ(ep.has_value(), c.ok) << c.url;
    if (!ep) continue;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    // parse never sets up a connection pool; only initPool does.
    EXPECT_FALSE(ep->pool) << c.url;
  }
}

TEST(InferenceEndpoint, KeyBecomesAHeaderAndWarnsOnlyInTheClear) {
  // A key becomes a complete Bearer header line with its CRLF, and an empty key gives no header at
  // all.
  EXPECT_EQ(Endpoint::parse("http://h", "k1")->auth, "Authorization: Bearer k1\r\n");
  EXPECT_EQ(Endpoint::parse("http://h", "")->auth, "");
  EXPECT_TRUE(Endpoint::parse("http://10.1.2.3:80", "k")->keyInClear());
  EXPECT_FALSE(Endpoint::parse("https://10.1.2.3", "k")->keyInClear());
  EXPECT_FALSE(Endpoint::parse("http://127.0.0.1:8081", "k")->keyInClear());
  EXPECT_FALSE(Endpoint::parse("http://localhost", "k")->keyInClear());
  EXPECT_FALSE(Endpoint::parse("http://10.1.2.3", std::nullopt)->keyInClear());
}

// A service that answers every request with one fixed answer and remembers what it got.
class FakeService {
 public:
  // The handler reads requests from its peer until readRequest yields none. It records each raw
  // request under mu_, then sends the fixed status and body with a matching Content-Length, so one
  // connection can carry several requests.
  FakeService(int status, std::string body)
      : server_([this, status, body](testing::ScriptServer&, testing::Peer& p, int) {
          while (auto req = p.readRequest()) {
            {
              std::lock_guard g(mu_);
              requests_.push_back(*req);
            }
            p.send(fmt::format(
                "HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                status, body.size(), body));
          }
        }) {}

  // The endpoint points at the loopback port the script server listens on, with the optional key.
  Endpoint endpoint(std::optional<std::string_view> key = std::nullopt) {
    return *Endpoint::parse(fmt::format("http://127.0.0.1:{}", server_.port()), key);
  }
  std::string lastRequest() {
    std::lock_guard g(mu_);
    return requests_.empty() ? std::string() : requests_.back();
  }
  std::string lastBody() {
    const std::string r = lastRequest();
    // The body is everything after the first CRLF CRLF of the last recorded request.
    return r.substr(r.find("\r\n\r\n") + 4);
  }
  size_t count() {
    std::lock_guard g(mu_);
    return requests_.size();
  }

 private:
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
  // Declared last, so it is built after mu_ and requests_, which its handler uses, and destroyed
  // before them.
  testing::ScriptServer server_;
};

// Each value is stringified and followed by ";", so two vectors give "[1,0];[0,1];".
std::string dump(std::pmr::memory_resource& mr, const std::vector<json::Value>& vs) {
  std::string out;
  for (const auto& v : vs) out += std::string(*json::stringify(mr, v)) + ";";
  return out;
}

TEST(InferenceEmbed, SendsTheDocumentedBodyAndOrdersAnswersByIndex) {
  // The answer lists index 1 first, and embed places each vector by its index, so the result
  // begins with [1,0] for input 0.
  FakeService svc(200, R"({"data":[{"index":1,"embedding":[0,1]},{"index":0,"embedding":[1,0]}]})");
  std::pmr::monotonic_buffer_resource mr;
  const Input two[] = {{"a"}, {"b"}};
  const Endpoint ep = svc.endpoint("secret");
  auto r = embed(mr, ep, two, "m", 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump(mr, *r), "[1,0];[0,1];");
  // The model goes first when set, and dimensions 0 is left out of the body.
  EXPECT_EQ(svc.lastBody(), R"({"model":"m","input":["a","b"]})");
  EXPECT_NE(svc.lastRequest().find("POST /v1/embeddings HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(svc.lastRequest().find("Authorization: Bearer secret\r\n"), std::string::npos);

  // An empty model is left out while 256 dimensions are sent, and an endpoint without a key sends
  // no Authorization header.
  ASSERT_TRUE(embed(mr, svc.endpoint(), two, "", 256).has_value());
  EXPECT_EQ(svc.lastBody(), R"({"dimensions":256,"input":["a","b"]})");
  EXPECT_EQ(svc.lastRequest().find("Authorization"), std::string::npos);

  // An input flagged true is sent as an object with an image field instead of a plain string.
  const Input image[] = {{"http://img/x.png", true}};
  // One input: the answer for position 1 is ignored.
  auto one = embed(mr, svc.endpoint(), image, "", 0);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(dump(mr, *one), "[1,0];");
  EXPECT_EQ(svc.lastBody(), R"({"input":[{"image":"http://img/x.png"}]})");
}

TEST(InferenceEmbed, WrongAnswersFailTheWholeCall) {
  // Each case must fail with BadResponse. A non-200 status, a body that is not JSON or not an
  // object, or data that is not an array all fail. So do fewer usable entries than inputs, or two
  // inputs answered without indexes. In the last case only slot 0 gets a usable embedding, so slot
  // 1 stays empty.
  struct Case {
    int status;
    std::string body;
    EmbedErr want;
  } cases[] = {
      {500, R"({"data":[]})", EmbedErr::BadResponse},
      {200, "not json", EmbedErr::BadResponse},
      {200, "[]", EmbedErr::BadResponse},
      {200, R"({"data":{}})", EmbedErr::BadResponse},
      {200, R"({"data":[{"index":0,"embedding":[1]}]})", EmbedErr::BadResponse},  // 2 inputs
      {200, R"({"data":[{"embedding":[1]},{"embedding":[2]}]})", EmbedErr::BadResponse},
      {200, R"({"data":[7,{"index":0},{"index":0,"embedding":[1]},{"index":5,"embedding":[9]}]})",
       EmbedErr::BadResponse},
  };
  const Input two[] = {{"a"}, {"b"}};
  for (const auto& c : cases) {
    FakeService svc(c.status, c.body);
    std::pmr::monotonic_buffer_resource mr;
    auto r = embed(mr, svc.endpoint(), two, "", 0);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error(), c.want) << c.body;
  }
  // A single input needs no index; a negative index counts as 0.
  FakeService one(200, R"({"data":[{"index":-3,"embedding":[4]}]})");
  std::pmr::monotonic_buffer_resource mr;
  const Input a[] = {{"a"}};
  auto r = embed(mr, one.endpoint(), a, "", 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump(mr, *r), "[4];");
}

TEST(InferenceEmbed, NoServiceIsUnreachable) {
  uint16_t port = 0;
  {
    // The service is destroyed at the end of this block, so its port is known but nothing listens
    // there any more.
    FakeService gone(200, "{}");
    port = gone.endpoint().port;
  }
  std::pmr::monotonic_buffer_resource mr;
  const Input a[] = {{"a"}};
  auto ep = Endpoint::parse(fmt::format("http://127.0.0.1:{}", port), std::nullopt);
  EXPECT_EQ(embed(mr, *ep, a, "", 0).error(), EmbedErr::Unreachable);
}

TEST(InferenceEmbed, PooledEndpointReusesItsConnection) {
  FakeService svc(200, R"({"data":[{"index":0,"embedding":[1]}]})");
  Endpoint ep = svc.endpoint();
  // initPool must give the endpoint a pool before it is used.
  ep.initPool();
  ASSERT_TRUE(ep.pool);
  std::pmr::monotonic_buffer_resource mr;
  const Input a[] = {{"a"}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(embed(mr, ep, a, "", 0).has_value());
  // Every call through the pooled endpoint still reaches the service as its own request.
  EXPECT_EQ(svc.count(), 3u);
}

TEST(InferenceRerank, SortsByScoreFromEitherAnswerShape) {
  // Two answer shapes are covered: results with relevance_score, and data with score. The second
  // also holds a string entry and an entry without any score.
  const std::string shapes[] = {
      R"({"results":[{"index":2,"relevance_score":0.9},{"index":0,"relevance_score":0.95}]})",
      R"({"data":[{"index":2,"score":0.9},{"index":0,"score":0.95},"x",{"index":1}]})",
  };
  for (const auto& body : shapes) {
    FakeService svc(200, body);
    std::pmr::monotonic_buffer_resource mr;
    const Input docs[] = {{"d0"}, {"d1"}, {"d2"}};
    // With top_n 2, hits are sorted by descending score and cut to two, so index 0 (0.95) comes
    // before index 2 (0.9).
    auto hits = rerank(mr, svc.endpoint(), {.query = {"q"}, .documents = docs, .top_n = 2});
    ASSERT_TRUE(hits.has_value()) << body;
    ASSERT_EQ(hits->size(), 2u) << body;
    EXPECT_EQ((*hits)[0].index, 0u);
    EXPECT_DOUBLE_EQ((*hits)[0].score, 0.95);
    EXPECT_EQ((*hits)[1].index, 2u);
    // The body lists query, documents and top_n, and has no model because none was given.
    EXPECT_EQ(svc.lastBody(), R"({"query":"q","documents":["d0","d1","d2"],"top_n":2})");
  }
  // Without top_n all three entries are kept, and the non-numeric score "high" counts as 0.0.
  FakeService ties(200, R"({"results":[{"index":1,"score":1},{"index":0,"score":1},
      {"index":2,"score":"high"}]})");
  std::pmr::monotonic_buffer_resource mr;
  auto hits = rerank(mr, ties.endpoint(), {.query = {"q"}, .model = "r"});
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].index, 1u);  // equal scores keep the answer's order
  EXPECT_EQ((*hits)[1].index, 0u);
  EXPECT_EQ((*hits)[2].score, 0.0);
  // A given model is the first field of the body.
  EXPECT_TRUE(ties.lastBody().starts_with(R"({"model":"r",)"));
}

TEST(InferenceRerank, BadAnswersAreBad) {
  // A non-200 status, an unparseable body, results that is not an array, or an answer with neither
  // results nor data each give RerankErr::Bad.
  for (auto [status, body] :
       {std::pair{500, std::string(R"({"results":[]})")}, std::pair{200, std::string("nope")},
        std::pair{200, std::string(R"({"results":{}})")},
        std::pair{200, std::string(R"({"other":[]})")}}) {
    FakeService svc(status, body);
    std::pmr::monotonic_buffer_resource mr;
    EXPECT_EQ(rerank(mr, svc.endpoint(), {.query = {"q"}}).error(), RerankErr::Bad) << body;
  }
}

TEST(InferenceEngineHook, FillsMissingVectorsThroughTheService) {
  FakeService svc(200, R"({"data":[{"index":0,"embedding":[3,4]}]})");
  Current cur;
  // The hook holds cur, not an endpoint. It is unavailable until an endpoint is set, which shows
  // it reads cur at call time.
  const engine::local::EmbedService hook = engineHook(cur);
  std::pmr::monotonic_buffer_resource mr;
  EXPECT_FALSE(hook.available(hook.ep));
  cur.set(std::make_shared<const Endpoint>(svc.endpoint()));
  EXPECT_TRUE(hook.available(hook.ep));
  const engine::local::EmbedInput in[] = {{.value = "pic", .is_image = true}};
  // An is_image input is sent as an image object, and both the model and dimensions 2 appear in
  // the body, model first.
  auto r = hook.embed(mr, hook.ep, std::span(in), "clip", 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(dump(mr, *r), "[3,4];");
  EXPECT_EQ(svc.lastBody(), R"({"model":"clip","dimensions":2,"input":[{"image":"pic"}]})");
}

}  // namespace
}  // namespace kvl::server::inference

namespace kvl::server::inference {
namespace {

// Writers embed through the engine hook while the endpoint in force is switched between two
// services under them: every call reaches one whole endpoint, and an endpoint switched away
// stays alive for the call that still holds it (a thread sanitizer build checks the rest).
TEST(InferenceCurrent, SwitchingWhileCallsRunIsSeenWhole) {
  FakeService a(200, R"({"data":[{"index":0,"embedding":[1,0]}]})");
  FakeService b(200, R"({"data":[{"index":0,"embedding":[0,1]}]})");
  Current cur;
  // The first endpoint, on service a with key ka, has no pool.
  cur.set(std::make_shared<const Endpoint>(a.endpoint("ka")));
  const engine::local::EmbedService hook = engineHook(cur);
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    // Each writer loops with a fresh arena per call; any error or any result without exactly one
    // vector counts as failed.
    writers.emplace_back([&] {
      while (!stop.load()) {
        std::pmr::monotonic_buffer_resource mr;
        const engine::local::EmbedInput in[] = {{.value = "x"}};
        auto r = hook.embed(mr, hook.ep, std::span(in), "", 0);
        if (r && r->size() == 1)
          ok.fetch_add(1);
        else
          failed.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    // Even rounds switch to service b with key kb, and odd rounds back to a with ka. Each new
    // endpoint gets its own pool before it is published.
    auto ep = (i % 2 == 0 ? b : a).endpoint(i % 2 == 0 ? "kb" : "ka");
    ep.initPool();
    const int before = ok.load();
    cur.set(std::make_shared<const Endpoint>(std::move(ep)));
    // Each endpoint serves calls of its own before the next switch: with three writers at most
    // three calls still run on the previous one, so a fourth completion began on this one. On a
    // busy machine a fixed pause could pass without any writer being scheduled.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Wait until at least four calls have finished since the switch, or until 10 seconds pass.
    while (ok.load() + failed.load() < before + 4 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Writers are stopped and joined before the counters and recorded requests are read.
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_GT(ok.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Each service saw only its own key.
  EXPECT_NE(a.lastRequest().find("Bearer ka\r\n"), std::string::npos);
  EXPECT_NE(b.lastRequest().find("Bearer kb\r\n"), std::string::npos);
}

TEST(InferenceEndpoint, KeysThatWouldBreakTheHeaderAreRefused) {
  // Keys holding CR, LF or NUL would end or split the header line, so parse refuses them. The
  // explicit length 3 keeps the NUL inside the string_view.
  for (std::string_view key : {std::string_view("a\r\nX-Evil: 1"), std::string_view("a\nb"),
                               std::string_view("a\rb"), std::string_view("a\0b", 3)})
    EXPECT_FALSE(Endpoint::parse("http://h:1", key).has_value());
  // url() reports the scheme, the host and the defaulted port.
  EXPECT_EQ(Endpoint::parse("https://h", "k")->url(), "https://h:443");
}

}  // namespace
}  // namespace kvl::server::inference
