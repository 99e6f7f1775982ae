// HTTPS on the blocking transport: the TLS configuration as the listener's stream factory,
// reached by the outbound client (one-shot and keep-alive, with parked connections resumed).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory_resource>
#include <string>
#include <thread>

#include "server/http.h"
#include "server/metrics.h"
#include "sync.h"
#include "transport/client.h"
#include "transport/test_peer.h"
#include "transport/tls.h"

namespace kvl::transport {
namespace {

TEST(TlsTransport, ServesHttpsAndKeepsSessionsAcrossParking) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string dir = testing::makeTempDir();
  const auto files = testing::makeCert(dir, "srv", "localhost", "DNS:localhost,IP:127.0.0.1");
  auto tls = Server::init(files.cert, files.key);
  ASSERT_TRUE(tls.has_value()) << (tls ? "" : tls.error());

  // Both live until the process ends, as the listener's connection threads point at them.
  static server::http::Handler handler;  // no keys: everything passes as admin
  ASSERT_TRUE(handler.prepareAuth().has_value());
  auto srv = server::http::Server::init(&handler, "127.0.0.1", 0);
  ASSERT_TRUE(srv.has_value());
  server::http::Server* listener = srv->release();
  listener->tls_srv = tls->release();
  auto loop = sync::spawnDetached(sync::kDefaultStackBytes, [listener] { listener->run(); });
  ASSERT_TRUE(loop.has_value());

  const int64_t conns_before = server::metrics::conns_active.load();
  client_ca_path = files.cert;
  std::pmr::monotonic_buffer_resource arena;
  auto one = transport::httpFetchTls(arena, {.host = "localhost",
                                             .port = listener->port(),
                                             .path = "/",
                                             .timeout_ms = 5000,
                                             .tls = true});
  ASSERT_TRUE(one.has_value()) << transport::errName(one.error());
  EXPECT_NE(one->status, 0);

  // The second and third requests find the connection parked between requests.
  transport::KeepAliveConn conn("localhost", listener->port(), true);
  for (int i = 0; i < 3; ++i) {
    auto r = conn.request(arena, {.path = "/", .body = "{}", .timeout_ms = 5000});
    ASSERT_TRUE(r.has_value()) << i << ": " << transport::errName(r.error());
    EXPECT_EQ(r->status, one->status);
    EXPECT_TRUE(conn.connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // A plain client gets no answer, only the close.
  auto plain = transport::httpFetch(
      arena, {.host = "127.0.0.1", .port = listener->port(), .timeout_ms = 5000});
  ASSERT_FALSE(plain.has_value());
  // Closed, or reset since the request bytes were never read.
  EXPECT_TRUE(plain.error() == transport::FetchErr::Truncated ||
              plain.error() == transport::FetchErr::ReceiveFailed)
      << transport::errName(plain.error());

  // Let the listener finish every connection before the process may exit: its threads must
  // not be inside the TLS library while that is torn down.
  conn.dropConn();
  for (int i = 0; i < 500 && server::metrics::conns_active.load() != conns_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server::metrics::conns_active.load(), conns_before);
  client_ca_path.reset();
  (void)std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace kvl::transport
