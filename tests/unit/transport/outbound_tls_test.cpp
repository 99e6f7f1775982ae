// The outbound client over TLS against a scripted HTTPS peer (the server side of the TLS
// layer): verification settings, one-shot requests and reused pooled sessions.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "transport/client.h"
#include "transport/test_peer.h"

namespace kvl::transport {
namespace {

using testing::Peer;
using testing::ScriptServer;

// Fixture whose tests all share one TLS server, built once per suite from the self-signed "local"
// certificate and handed to each ScriptServer that should speak TLS.
class OutboundTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // makeTempDir gives an empty string when mkdtemp fails, and the assertion then ends suite
    // setup before any certificate is written.
    dir_ = testing::makeTempDir();
    ASSERT_FALSE(dir_.empty());
    local_ = testing::makeCert(dir_, "local", "localhost", "DNS:localhost,IP:127.0.0.1");
    other_ = testing::makeCert(dir_, "other", "other.example", "DNS:other.example");
    auto s = transport::Server::init(local_.cert, local_.key);
    ASSERT_TRUE(s.has_value());
    // release hands the server to the raw static pointer so it outlives every test;
    // TearDownTestSuite adopts it again to delete it.
    tls_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    // Re-adopting the pointer deletes the server at suite end, after every test's local
    // ScriptServer has been destroyed.
    std::unique_ptr<transport::Server> owned(tls_);
    (void)std::system(("rm -rf " + dir_).c_str());
  }
  // client_verify and client_ca_path are process-wide and tests change them, so each test is
  // followed by a reset to verification on with no CA path.
  void TearDown() override {
    transport::client_verify = true;
    transport::client_ca_path.reset();
  }

  // Answers every request of a connection with a chunked "hello" until the client leaves.
  static ScriptServer::Script chunkedHello() {
    // The loop keeps answering on one connection until readRequest sees end of stream, which is
    // what lets a reused pooled session show up as a single accepted connection; the chunks of 2
    // and 3 bytes decode to "hello".
    return [](ScriptServer&, Peer& p, int) {
      while (p.readRequest()) {
        if (!p.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n"))
          return;
      }
    };
  }

  static inline std::string dir_;
  static inline testing::CertFiles local_, other_;
  static inline transport::Server* tls_ = nullptr;
};

TEST_F(OutboundTls, OneShotRequestsFollowTheVerificationSettings) {
  ScriptServer srv(chunkedHello(), tls_);
  struct Case {
    bool verify;
    std::optional<std::string> ca;
    std::string_view host;
    bool ok;
  };
  // Verification fails with the wrong CA or with no CA path, because the system bundle does not
  // know the self-signed issuer; with verification off, even the wrong CA passes.
  const Case cases[] = {
      {true, local_.cert, "localhost", true},
      {true, local_.cert, "127.0.0.1", true},
      {true, other_.cert, "localhost", false},
      {true, std::nullopt, "localhost", false},  // the system bundle does not know this issuer
      {false, other_.cert, "localhost", true},
  };
  for (const auto& c : cases) {
    transport::client_verify = c.verify;
    transport::client_ca_path = c.ca;
    // Each request gets its own arena, released when the iteration ends.
    std::pmr::monotonic_buffer_resource arena;
    auto r = httpFetchTls(arena, {.host = c.host,
                                  .port = srv.port(),
                                  .method = "POST",
                                  .path = "/x",
                                  .body = "{}",
                                  .timeout_ms = 5000,
                                  .tls = true});
    // ASSERT stops at the first mismatch, with the host and verify flag printed.
    ASSERT_EQ(r.has_value(), c.ok) << c.host << " verify=" << c.verify;
    if (r) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "hello");
    } else {
      // Every failing case is a verification failure and must surface as TlsFailed, not as a
      // connect or receive error.
      EXPECT_EQ(r.error(), FetchErr::TlsFailed);
    }
  }
}

TEST_F(OutboundTls, PooledSessionsAreReused) {
  // The CA path must be set before the pool connects, so that its TLS handshake can verify the
  // local certificate.
  transport::client_ca_path = local_.cert;
  ScriptServer srv(chunkedHello(), tls_);
  auto pool = ConnPool::init("localhost", srv.port(), true);
  for (int i = 0; i < 3; ++i) {
    std::pmr::monotonic_buffer_resource arena;
    auto r = pool->request(arena, "/v1/embeddings", "Authorization: Bearer k\r\n", "{}");
    ASSERT_TRUE(r.has_value()) << errName(r.error());
    EXPECT_EQ(r->body, "hello");
  }
  // Three requests but one accepted connection: the pool kept the session open between calls.
  EXPECT_EQ(srv.accepted(), 1);
  // After the last request the connection is back in the pool, idle.
  EXPECT_EQ(pool->idleCount(), 1u);
}

// A long wait for an answer (a relayed write waiting for its commit): receives that time out
// are tried again, over TLS as over plain TCP, until the answer comes, the caller gives up, or
// the whole wait is spent.
TEST_F(OutboundTls, ALongAnswerWaitOutlastsEachReceiveAndEndsWhenTheCallerGivesUp) {
  using Clock = std::chrono::steady_clock;
  // Needed for the TLS pass of the loop below.
  transport::client_ca_path = local_.cert;
  struct Case {
    const char* name;
    int answer_after_ms;  // -1: never
    uint32_t total_ms;
    int give_up_after_ms;  // -1: never
    bool ok;
    int min_ms, max_ms;
  };
  // The fetch uses 300 ms receive time-outs. Case 1: the answer at 1200 ms comes after about four
  // timed-out receives. Case 2: the peer never answers, and keep_waiting turns false once 600 ms
  // have passed. Case 3: the caller never gives up, so the 900 ms total ends it. The lower bounds
  // sit a little under those times to allow for timer slack.
  const Case cases[] = {
      {"answered after many receive time-outs", 1200, 10000, -1, true, 1100, 4000},
      {"the caller gives up", -1, 10000, 600, false, 500, 2500},
      {"the whole wait is spent", -1, 900, -1, false, 800, 2500},
  };
  // The same cases run over plain TCP and then over TLS.
  for (const bool tls : {false, true}) {
    for (const Case& c : cases) {
      ScriptServer srv(
          [&](ScriptServer& s, Peer& p, int) {
            if (!p.readRequest()) return;
            // holdUntilStop keeps the connection open but silent, so the client sees only
            // timed-out receives and never an end of stream; the ScriptServer destructor releases
            // it.
            if (c.answer_after_ms < 0) return s.holdUntilStop();
            std::this_thread::sleep_for(std::chrono::milliseconds(c.answer_after_ms));
            (void)p.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone");
            // Holding keeps this script thread alive until teardown, after the answer is sent.
            s.holdUntilStop();
          },
          tls ? tls_ : nullptr);
      const auto t0 = Clock::now();
      // Counts keep_waiting calls, which shows the client consulted the caller repeatedly instead
      // of waiting once.
      int asked = 0;
      std::pmr::monotonic_buffer_resource arena;
      auto r = httpFetchTls(arena, {.host = "localhost",
                                    .port = srv.port(),
                                    .method = "POST",
                                    .path = "/x",
                                    .body = "{}",
                                    .timeout_ms = 300,
                                    .tls = tls,
                                    .answer_wait = FetchReq::AnswerWait{
                                        .total_ms = c.total_ms, .keep_waiting = [&] {
                                          ++asked;
                                          // A caller with give_up_after_ms of -1 always keeps
                                          // waiting; otherwise it stops once that many
                                          // milliseconds have passed since t0.
                                          return c.give_up_after_ms < 0 ||
                                                 Clock::now() - t0 <
                                                     std::chrono::milliseconds(c.give_up_after_ms);
                                        }}});
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      const std::string what = fmt::format("{} ({})", c.name, tls ? "tls" : "plain");
      ASSERT_EQ(r.has_value(), c.ok) << what << (r ? "" : std::string(errName(r.error())));
      if (r) {
        EXPECT_EQ(r->body, "done") << what;
      } else {
        // Both ways of ending without an answer, the caller giving up and the whole wait being
        // spent, must report ReceiveFailed.
        EXPECT_EQ(r.error(), FetchErr::ReceiveFailed) << what;
      }
      EXPECT_GE(ms, c.min_ms) << what;
      EXPECT_LE(ms, c.max_ms) << what;
      EXPECT_GE(asked, 2) << what;
    }
  }
}

}  // namespace
}  // namespace kvl::transport
