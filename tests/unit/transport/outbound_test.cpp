// The outbound HTTP client against scripted loopback peers: request form, answer framing,
// refusals, time-outs, persistent connections and the pool.
#include <gtest/gtest.h>

#include <latch>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

#include "transport/client.h"
#include "transport/test_peer.h"

namespace kvl::transport {
namespace {

using testing::Peer;
using testing::ScriptServer;

// Each case pairs an input with the expected host and port, or with nothing when it must be
// refused. The split is at the last colon, so "a:b:7000" keeps "a:b" as the host, and an empty
// host is accepted. The port may carry a leading sign ("h:-00" reads 0) and single underscores
// between digits. It is refused when it is over 65535, missing or empty, holds a blank, has a
// leading, trailing or doubled underscore, or is "-1" or hex.
TEST(AddrParse, SplitsAtTheLastColonAndReadsThePort) {
  struct Case {
    std::string_view text;
    std::optional<std::pair<std::string_view, uint16_t>> want;
  };
  const Case cases[] = {
      {"10.0.0.5:9300", {{"10.0.0.5", 9300}}},
      {"a:b:7000", {{"a:b", 7000}}},
      {":80", {{"", 80}}},
      {"h:9_200", {{"h", 9200}}},
      {"h:+80", {{"h", 80}}},
      {"h:-00", {{"h", 0}}},
      {"h:65535", {{"h", 65535}}},
      {"host:99999", std::nullopt},
      {"host:65536", std::nullopt},
      {"host", std::nullopt},
      {"h:", std::nullopt},
      {"h: 80", std::nullopt},
      {"h:_80", std::nullopt},
      {"h:80_", std::nullopt},
      {"h:8__0", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:0x50", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto a = Addr::parse(c.text);
    // The ASSERT stops the test at the first case whose success differs, so the lines below never
    // dereference an empty optional; the streamed text names the failing input.
    ASSERT_EQ(a.has_value(), c.want.has_value()) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->host, c.want->first) << c.text;
    EXPECT_EQ(a->port, c.want->second) << c.text;
  }
  // str() joins host and port with one colon, so a host that holds colons itself comes back
  // unchanged.
  EXPECT_EQ(Addr::parse("a:b:7000")->str(), "a:b:7000");
}

// A peer that records each request and answers it with the given bytes, then closes.
struct Recorder {
  // The mutex guards requests because the peer script appends while the client call on the test
  // thread is still waiting for its answer.
  std::mutex mu;
  std::vector<std::string> requests;
  void add(std::string r) {
    std::lock_guard lock(mu);
    requests.push_back(std::move(r));
  }
};

// Compares both requests byte for byte. Host carries host:port, Connection: close is sent, and
// Content-Type is application/json even for a GET. Extra headers come before Content-Length, and a
// request with no body still says Content-Length: 0. The doubled braces are fmt escapes, so the
// expected POST body is the 7 bytes {"a":1}.
TEST(HttpFetch, SendsOneCompleteRequestWithHostPortAndLength) {
  Recorder rec;
  // The script reads one request, records it if it could be read, answers with a 2-byte body and
  // closes. Each fetch therefore needs its own connection.
  ScriptServer srv([&](ScriptServer&, Peer& p, int) {
    auto r = p.readRequest();
    if (r) rec.add(*r);
    (void)p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    p.close();
  });
  std::pmr::monotonic_buffer_resource arena;
  auto get = httpFetch(arena, {.host = "127.0.0.1",
                               .port = srv.port(),
                               .method = "GET",
                               .path = "/_cluster/health?x=1",
                               .extra_headers = "Authorization: Bearer k\r\n"});
  ASSERT_TRUE(get.has_value()) << errName(get.error());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "ok");
  auto post = httpFetch(arena, {.host = "127.0.0.1",
                                .port = srv.port(),
                                .method = "POST",
                                .path = "/v1/embeddings",
                                .body = R"({"a":1})"});
  ASSERT_TRUE(post.has_value());
  // Two recorded requests show each fetch sent exactly one request that the peer could read whole.
  ASSERT_EQ(rec.requests.size(), 2u);
  EXPECT_EQ(rec.requests[0], fmt::format("GET /_cluster/health?x=1 HTTP/1.1\r\n"
                                         "Host: 127.0.0.1:{}\r\nConnection: close\r\n"
                                         "Content-Type: application/json\r\n"
                                         "Authorization: Bearer k\r\nContent-Length: 0\r\n\r\n",
                                         srv.port()));
  EXPECT_EQ(rec.requests[1], fmt::format("POST /v1/embeddings HTTP/1.1\r\n"
                                         "Host: 127.0.0.1:{}\r\nConnection: close\r\n"
                                         "Content-Type: application/json\r\n"
                                         "Content-Length: 7\r\n\r\n{{\"a\":1}}",
                                         srv.port()));
}

// A caller that names the Host value gets exactly that value on the wire (an object store
// signs the host without the default port); a value that could split the head is refused.
TEST(HttpFetch, SendsTheHostValueTheCallerNames) {
  Recorder rec;
  ScriptServer srv([&](ScriptServer&, Peer& p, int) {
    auto r = p.readRequest();
    if (r) rec.add(*r);
    (void)p.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    p.close();
  });
  std::pmr::monotonic_buffer_resource arena;
  // host_header replaces the default host:port value, so the expected head below has "Host: store"
  // with no port; the method and path fall back to GET and "/".
  auto r = httpFetch(arena, {.host = "127.0.0.1", .port = srv.port(), .host_header = "store"});
  ASSERT_TRUE(r.has_value()) << errName(r.error());
  ASSERT_EQ(rec.requests.size(), 1u);
  EXPECT_EQ(rec.requests[0],
            "GET / HTTP/1.1\r\nHost: store\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n");
  // The values hold CR LF, a blank or a bare LF, or are empty; each must be refused with
  // BadRequest.
  for (std::string_view bad : {"a\r\nX: 1", "a b", "a\n", ""}) {
    auto b = httpFetch(arena, {.host = "127.0.0.1", .port = srv.port(), .host_header = bad});
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), FetchErr::BadRequest);
  }
  // Still one accepted connection: only the first fetch connected, so every refusal happened
  // before a connection was opened.
  EXPECT_EQ(srv.accepted(), 1);
}

// Each answer is sent whole; then the peer closes, or keeps the connection open when `hold`
// (an answer with a known end must not wait for the close).
TEST(HttpFetch, AcceptsOnlyCompleteAnswers) {
  // With hold, the peer keeps the connection open after its bytes, so success shows the client
  // stopped at the answer's own end rather than at the close. cap becomes max_bytes and defaults
  // to 1 << 20, i.e. 1048576.
  struct Case {
    std::string_view name;
    std::string_view answer;
    bool hold;
    std::optional<std::pair<uint16_t, std::string_view>> want;  // nothing: failure
    size_t cap = 1 << 20;
  };
  // Notable cases: a lower-case Content-Length: 2 cuts "hello" to "he". Chunk size 7 covers
  // exactly CR LF "0" CR LF CR LF, so that text is data and not the end. Size 2 followed by "Wiki"
  // leaves "ki" where CR LF must be, which fails. An unreadable status still succeeds with status
  // 0. The three over-cap cases each carry 11 body bytes against a cap of 10.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, {{200, "hello"}}},
      {"length ignores extra bytes",
       "HTTP/1.1 200 OK\r\ncontent-length:2\r\n\r\nhello",
       true,
       {{200, "he"}}},
      {"length short of its count", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", false,
       std::nullopt},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true, {{204, ""}}},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx",
       true,
       {{200, "x"}}},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
       true,
       {{200, "Wikipedia"}}},
      {"chunk extensions and trailers",
       "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING:Chunked\r\n\r\n4;x=1\r\nWiki\r\n5 ; "
       "y=\"a\"\r\npedia\r\n"
       "0\r\nX-Trailer: 1\r\n\r\n",
       true,
       {{200, "Wikipedia"}}},
      {"chunk data that looks like the end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n\r\n0\r\n\r\n\r\n0\r\n\r\n",
       true,
       {{200, "\r\n0\r\n\r\n"}}},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n", false, std::nullopt},
      {"chunk cut inside its data",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nWiki", false, std::nullopt},
      {"bad chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nWiki\r\n0\r\n\r\n", true,
       std::nullopt},
      {"chunk not followed by CR LF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nWiki\r\n0\r\n\r\n", true,
       std::nullopt},
      {"read to the close",
       "HTTP/1.1 500 Oops\r\nX: y\r\n\r\nall of it",
       false,
       {{500, "all of it"}}},
      {"unreadable status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", true, {{0, ""}}},
      {"head never completed", "HTTP/1.1 200 OK\r\nContent-Len", false, std::nullopt},
      {"two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true, std::nullopt},
      {"length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", true,
       std::nullopt, 10},
      {"read-to-close body over the cap", "HTTP/1.1 200 OK\r\n\r\nhello world", false, std::nullopt,
       10},
      {"chunked body over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello "
       "\r\n5\r\nworld\r\n0\r\n\r\n",
       true, std::nullopt, 10},
  };
  for (const auto& c : cases) {
    // A fresh server for each case keeps accepted counts and held connections from leaking between
    // cases.
    ScriptServer srv([&](ScriptServer& s, Peer& p, int) {
      (void)p.readRequest();
      (void)p.send(c.answer);
      if (c.hold) s.holdUntilStop();
      p.close();
    });
    std::pmr::monotonic_buffer_resource arena;
    // The 5-second time-out bounds a held case whose framing is not recognised, so it fails
    // instead of hanging the test.
    auto r = httpFetch(
        arena, {.host = "127.0.0.1", .port = srv.port(), .timeout_ms = 5000, .max_bytes = c.cap});
    ASSERT_EQ(r.has_value(), c.want.has_value())
        << c.name << (r ? "" : std::string(" failed: ") + std::string(errName(r.error())));
    if (!r) continue;
    EXPECT_EQ(r->status, c.want->first) << c.name;
    EXPECT_EQ(r->body, c.want->second) << c.name;
  }
}

// Two peers: a silent one that sends nothing, and a stalled one that promises 10 body bytes but
// sends only "ab". Both keep the connection open, so the 200 ms time-out ends the wait and the
// error is ReceiveFailed. A peer that closes early yields Truncated instead (see
// AFreshConnectionThatFailsIsNotRetried).
TEST(HttpFetch, TimesOutOnASilentOrStalledPeer) {
  for (std::string_view partial :
       {std::string_view{}, std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab")}) {
    ScriptServer srv([&](ScriptServer& s, Peer& p, int) {
      (void)p.readRequest();
      if (!partial.empty()) (void)p.send(partial);
      s.holdUntilStop();
    });
    std::pmr::monotonic_buffer_resource arena;
    auto r = httpFetch(arena, {.host = "127.0.0.1", .port = srv.port(), .timeout_ms = 200});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FetchErr::ReceiveFailed);
  }
}

TEST(HttpFetch, NothingListeningFailsToConnect) {
  // The port comes from a server destroyed at the end of the block, so nothing listens on it when
  // the fetch runs; it is kept as an int and narrowed back to uint16_t for the call.
  int port;
  {
    ScriptServer srv([](ScriptServer&, Peer&, int) {});
    port = srv.port();
  }
  std::pmr::monotonic_buffer_resource arena;
  auto r = httpFetch(arena, {.host = "127.0.0.1", .port = static_cast<uint16_t>(port)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FetchErr::ConnectFailed);
}

// Nothing that could split a request line or a header reaches the wire.
TEST(HttpFetch, RefusesLineBreaksNulAndBlanksBeforeConnecting) {
  // The peer only closes. It is there so accepted() can show at the end that no refused request
  // ever opened a connection.
  ScriptServer srv([](ScriptServer&, Peer& p, int) { p.close(); });
  using namespace std::string_view_literals;
  struct Case {
    std::string_view method = "GET";
    std::string_view path = "/";
    std::string_view headers{};
  };
  // Each case changes one field from GET and "/". The path and header cases with NUL use sv
  // literals so the embedded NUL stays in the view; a plain literal would end there. The header
  // cases cover a bare LF, a bare CR, a NUL, a missing final CR LF, a blank line that would end
  // the head and smuggle a second request, and a lone CR LF.
  const Case cases[] = {
      {.method = "GET\r\nX: 1"},
      {.method = "GET /x"},
      {.method = ""},
      {.path = "/a b"},
      {.path = "/a\r\nX-Injected: 1"},
      {.path = "/a\nb"},
      {.path = "/a\0b"sv},
      {.path = ""},
      {.headers = "X-A: 1\r\nX-B: 2\nX-C: 3\r\n"},
      {.headers = "X-A: 1\rX-B: 2\r\n"},
      {.headers = "X-A: \0\r\n"sv},
      {.headers = "X-A: 1"},
      {.headers = "X-A: 1\r\n\r\nGET /smuggled HTTP/1.1\r\n"},
      {.headers = "\r\n"},
  };
  std::pmr::monotonic_buffer_resource arena;
  for (const auto& c : cases) {
    auto r = httpFetch(arena, {.host = "127.0.0.1",
                               .port = srv.port(),
                               .method = c.method,
                               .path = c.path,
                               .extra_headers = c.headers});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), FetchErr::BadRequest);
  }
  // The same checks hold on a persistent connection: an LF before the final CR LF is refused. A
  // cluster secret holding CR LF is refused too, since it becomes a header value (see
  // CarriesClusterHeaders).
  KeepAliveConn conn("127.0.0.1", srv.port(), false);
  auto r = conn.request(arena, {.path = "/x", .extra_headers = "X-A: 1\n\r\n"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FetchErr::BadRequest);
  auto h = httpRequestConn(conn, arena, {.path = "/x", .secret = "s\r\nX-Evil: 1"});
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error(), FetchErr::BadRequest);
  EXPECT_EQ(srv.accepted(), 0);
}

// ---------------------------------------------------------------------------------------------
// Persistent connections

// Answers the requests of each connection in turn with `answers[i]`; after the last one the
// connection is closed.
ScriptServer::Script answerInTurn(std::vector<std::string> answers, Recorder* rec = nullptr) {
  // The script owns the moved answers and the recorder pointer. On each connection it answers the
  // requests in order; if a request can't be read or a send fails, it returns without the explicit
  // close.
  return [answers = std::move(answers), rec](ScriptServer&, Peer& p, int) {
    for (const auto& a : answers) {
      auto r = p.readRequest();
      if (!r) return;
      if (rec != nullptr) rec->add(*r);
      if (!p.send(a)) return;
    }
    p.close();
  };
}

// The first answer carries "HTT" past its 2-byte body, and the second starts with "P/1.1". The
// client must keep those extra bytes and read them before new ones, or the second status line
// would be unreadable. The third answer is never requested.
TEST(KeepAliveConn, KeepsBytesPastAnAnswerForTheNext) {
  Recorder rec;
  ScriptServer srv(answerInTurn(
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTT",
       "P/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 202 Accepted\r\n\r\n"},
      &rec));
  std::pmr::monotonic_buffer_resource arena;
  KeepAliveConn conn("127.0.0.1", srv.port(), false);
  auto a = conn.request(arena, {.path = "/a", .body = "{}", .extra_headers = "X-K: v\r\n"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "ok");
  auto b = conn.request(arena, {.path = "/b"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->status, 201);
  EXPECT_EQ(b->body, "x");
  // Still connected after two answers, because the peer has a third answer waiting and has not
  // closed; one accepted connection served both requests.
  EXPECT_TRUE(conn.connected());
  EXPECT_EQ(srv.accepted(), 1);
  ASSERT_EQ(rec.requests.size(), 2u);
  // Unlike httpFetch, no Connection: close is sent. This request names no method but goes out as
  // POST with Content-Length: 2 for "{}".
  EXPECT_EQ(rec.requests[0], fmt::format("POST /a HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                         "Content-Type: application/json\r\nX-K: v\r\n"
                                         "Content-Length: 2\r\n\r\n{{}}",
                                         srv.port()));
}

// A chunk whose data holds CR LF "0" CR LF must not end the answer early, or its rest would
// be read as the next answer.
TEST(KeepAliveConn, FindsTheEndOfAChunkedAnswerByWalkingChunks) {
  // Chunk size "a" is hex 10, covering "ab", CR LF, "0", CR LF, CR LF, "c" (2+2+1+2+2+1 bytes).
  // Only the following "0" chunk ends the answer, so "next" is left intact for the second request.
  ScriptServer srv(answerInTurn(
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nab\r\n0\r\n\r\nc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext"}));
  std::pmr::monotonic_buffer_resource arena;
  KeepAliveConn conn("127.0.0.1", srv.port(), false);
  auto a = conn.request(arena, {.path = "/a"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "ab\r\n0\r\n\r\nc");
  auto b = conn.request(arena, {.path = "/b"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->body, "next");
  EXPECT_EQ(srv.accepted(), 1);
}

// The sleep lets the peer's close reach the client, so the second request meets a dead idle
// connection. The client opens a new one and retries, giving two accepted connections and the
// answer "1".
TEST(KeepAliveConn, ReconnectsOnceWhenTheIdleConnectionWasClosed) {
  // Every connection answers one request and closes, as a peer that drops idle connections.
  ScriptServer srv(answerInTurn({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"}));
  std::pmr::monotonic_buffer_resource arena;
  KeepAliveConn conn("127.0.0.1", srv.port(), false);
  ASSERT_TRUE(conn.request(arena, {.path = "/a"}).has_value());
  ASSERT_TRUE(conn.connected());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the close arrive
  auto b = conn.request(arena, {.path = "/b"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->body, "1");
  EXPECT_EQ(srv.accepted(), 2);
}

// The peer promises 5 bytes, sends 2 and closes. On a connection that was just opened this is
// Truncated, with no retry: one accepted connection, and the client is left disconnected.
TEST(KeepAliveConn, AFreshConnectionThatFailsIsNotRetried) {
  ScriptServer srv([](ScriptServer&, Peer& p, int) {
    (void)p.readRequest();
    (void)p.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab");
    p.close();
  });
  std::pmr::monotonic_buffer_resource arena;
  KeepAliveConn conn("127.0.0.1", srv.port(), false);
  auto r = conn.request(arena, {.path = "/a"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FetchErr::Truncated);
  EXPECT_FALSE(conn.connected());
  EXPECT_EQ(srv.accepted(), 1);
}

// Three answers that end reuse: an explicit Connection: close, an HTTP/1.0 status line, and a body
// with no length or chunking read to the close. After each, connected() is false and the next
// request opens a second connection.
TEST(KeepAliveConn, ClosesAfterConnectionCloseOrAnAnswerReadToTheClose) {
  for (std::string_view first :
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n1",
        "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n1", "HTTP/1.1 200 OK\r\n\r\n1"}) {
    ScriptServer srv(answerInTurn({std::string(first)}));
    std::pmr::monotonic_buffer_resource arena;
    KeepAliveConn conn("127.0.0.1", srv.port(), false);
    auto a = conn.request(arena, {.path = "/a"});
    ASSERT_TRUE(a.has_value()) << first;
    EXPECT_EQ(a->body, "1");
    EXPECT_FALSE(conn.connected()) << first;
    ASSERT_TRUE(conn.request(arena, {.path = "/b"}).has_value());
    EXPECT_EQ(srv.accepted(), 2);
  }
}

// A 20-byte body against max_bytes 10 fails with TooLarge, and the connection is not kept.
TEST(KeepAliveConn, FailsAnAnswerOverTheCap) {
  ScriptServer srv(
      answerInTurn({"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij"}));
  std::pmr::monotonic_buffer_resource arena;
  KeepAliveConn conn("127.0.0.1", srv.port(), false);
  auto r = conn.request(arena, {.path = "/a", .max_bytes = 10});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), FetchErr::TooLarge);
  EXPECT_FALSE(conn.connected());
}

// With a secret, X-KVL-Cluster is sent just before X-KVL-Routed: 1. Without one only X-KVL-Routed
// appears; the second request shows it is added on its own.
TEST(KeepAliveConn, CarriesClusterHeaders) {
  Recorder rec;
  ScriptServer srv(answerInTurn({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
                                &rec));
  std::pmr::monotonic_buffer_resource arena;
  KeepAliveConn conn("127.0.0.1", srv.port(), false);
  ASSERT_TRUE(httpRequestConn(conn, arena, {.path = "/_raft/append", .secret = "s3"}).has_value());
  ASSERT_TRUE(httpRequestConn(conn, arena, {.path = "/_raft/append"}).has_value());
  ASSERT_EQ(rec.requests.size(), 2u);
  EXPECT_NE(rec.requests[0].find("\r\nX-KVL-Cluster: s3\r\nX-KVL-Routed: 1\r\n"),
            std::string::npos);
  EXPECT_EQ(rec.requests[1].find("X-KVL-Cluster"), std::string::npos);
  EXPECT_NE(rec.requests[1].find("\r\nX-KVL-Routed: 1\r\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Pool

TEST(ConnPool, KeepsAtMostEightIdleAndReusesThem) {
  // The latch releases only once nine connections each hold a first request, so nine requests are
  // in flight at once and nine connections must be opened. When all nine come back, the idle count
  // equals kMaxIdle, so those beyond that limit are not kept.
  constexpr int kParallel = 9;
  std::latch all_in(kParallel);
  ScriptServer srv([&](ScriptServer&, Peer& p, int index) {
    bool first = true;
    // Each connection serves requests until one can't be read, so idle connections stay usable for
    // the later requests.
    while (auto r = p.readRequest()) {
      // The first request of every connection waits until nine are in flight, so the pool
      // has to open nine connections and gets all nine back together.
      if (first) all_in.arrive_and_wait();
      first = false;
      if (!p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  });
  // init's result is tested for truthiness and then used through ->.
  auto pool = ConnPool::init("127.0.0.1", srv.port(), false);
  ASSERT_TRUE(pool);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kParallel; ++i) {
    threads.emplace_back([&] {
      std::pmr::monotonic_buffer_resource arena;
      auto r = pool->request(arena, "/p", "", "{}");
      if (r && r->body == "ok") ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kParallel);
  EXPECT_EQ(srv.accepted(), kParallel);
  EXPECT_EQ(pool->idleCount(), ConnPool::kMaxIdle);
  std::pmr::monotonic_buffer_resource arena;
  // Three requests in a row each take an idle connection and give it back, so the accepted count
  // stays nine and the idle count does not change.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool->request(arena, "/p", "", "{}").has_value());
  EXPECT_EQ(srv.accepted(), kParallel);  // served by idle connections, none new
  EXPECT_EQ(pool->idleCount(), ConnPool::kMaxIdle);
}

TEST(ConnPool, DropsAConnectionThatFailed) {
  // The peer reads the request and closes without an answer. The request fails, and an idle count
  // of 0 shows the broken connection was not put back.
  ScriptServer srv([](ScriptServer&, Peer& p, int) {
    (void)p.readRequest();
    p.close();
  });
  auto pool = ConnPool::init("127.0.0.1", srv.port(), false);
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_FALSE(pool->request(arena, "/p", "", "").has_value());
  EXPECT_EQ(pool->idleCount(), 0u);
}

}  // namespace
}  // namespace kvl::transport
