// The blocking transport in-process: what only an embedding caller can see
// (stopping a listener, the connection gauge).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/http.h"
#include "server/metrics.h"
#include "sync.h"

namespace kvl::server::http {
namespace {

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Reads until a whole answer with a body has arrived, or the connection ends.
std::string readAnswer(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // The transport's own answers spell the header "Content-Length".
      std::string head = got.substr(0, head_end);
      std::ranges::transform(head, head.begin(), [](unsigned char ch) { return std::tolower(ch); });
      const size_t cl = head.find("content-length: ");
      const size_t len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
      if (got.size() >= head_end + 4 + len) return got;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Sends one request and reads its answer.
std::string roundTrip(int fd, std::string_view req) {
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  return readAnswer(fd);
}

// A server that has run keeps connection threads that point at it, so tests
// keep it alive to the end of the process like the server does.
Server* g_kept_server = nullptr;

template <typename Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 200; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p();
}

TEST(BlockingServer, StopEndsTheAcceptLoopButNotServedConnections) {
  static Handler handler;  // no keys: everything passes as admin
  ASSERT_TRUE(handler.prepareAuth().has_value());
  auto srv = Server::init(&handler, "127.0.0.1", 0);
  ASSERT_TRUE(srv.has_value());
  g_kept_server = srv->release();
  Server& s = *g_kept_server;
  ASSERT_NE(s.port(), 0);
  const int64_t before = metrics::conns_active.load();

  std::atomic<bool> returned{false};
  auto loop = sync::spawn(sync::kDefaultStackBytes, [&] {
    s.run();
    returned = true;
  });
  ASSERT_TRUE(loop.has_value());

  const int a = connectTo(s.port());
  EXPECT_NE(roundTrip(a, "GET /a HTTP/1.1\r\n\r\n").find("HTTP/1.1 400 Bad Request"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return metrics::conns_active.load() == before + 1; }));

  s.stop();
  EXPECT_TRUE(eventually([&] { return returned.load(); }));
  loop->join();

  // The open keep-alive connection is still served after the stop...
  EXPECT_NE(roundTrip(a, "GET /b HTTP/1.1\r\n\r\n").find("[/b]"), std::string::npos);
  // ...and leaves the gauge when its client closes it.
  ::close(a);
  EXPECT_TRUE(eventually([&] { return metrics::conns_active.load() == before; }));
}

// Keep-alive clients beyond the connection cap: every accept at the cap evicts a parked
// connection while other threads park, wake and re-park theirs, so a connection may be taken
// from the table by another thread the moment it is parked. Each request either gets its
// whole answer or a clean close (the client then reconnects), and every connection leaves the
// gauge at the end. Under the race detector this also checks that parking never touches a
// connection another thread may already have freed.
TEST(BlockingServer, ParkedConnectionsChurnUnderTheConnectionCap) {
  static Handler handler;
  ASSERT_TRUE(handler.prepareAuth().has_value());
  auto srv = Server::init(&handler, "127.0.0.1", 0);
  ASSERT_TRUE(srv.has_value());
  // Like g_kept_server, never destroyed: a destructor at exit would drop the pointers.
  static auto& kept = *new std::vector<Server*>;
  kept.push_back(srv->release());
  Server& s = *kept.back();
  s.limits.max_conns = 3;
  const int64_t before = metrics::conns_active.load();
  auto loop = sync::spawn(sync::kDefaultStackBytes, [&] { s.run(); });
  ASSERT_TRUE(loop.has_value());

  constexpr int kClients = 8;
  constexpr int kRequests = 60;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      int fd = connectTo(s.port());
      for (int i = 0; i < kRequests; ++i) {
        // The server may have closed this connection already, so a failed send is no fault.
        constexpr std::string_view req = "GET /b HTTP/1.1\r\n\r\n";
        const bool sent = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(req.size());
        if (sent && readAnswer(fd).find("[/b]") != std::string::npos) {
          answered.fetch_add(1);
        } else {  // evicted or refused at the cap: a fresh connection
          ::close(fd);
          fd = connectTo(s.port());
        }
      }
      ::close(fd);
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_GT(answered.load(), 0);

  s.stop();
  loop->join();
  EXPECT_TRUE(eventually([&] { return metrics::conns_active.load() == before; }));
}

TEST(BlockingServer, ListenFailures) {
  Handler handler;
  EXPECT_FALSE(Server::init(&handler, "localhost", 0).has_value());  // names are not resolved
  EXPECT_FALSE(Server::init(&handler, "127.0.0.01", 0).has_value());
  EXPECT_FALSE(Server::init(&handler, "256.0.0.1", 0).has_value());
  EXPECT_TRUE(Server::init(&handler, "::1", 0).has_value());
  auto first = Server::init(&handler, "127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(Server::init(&handler, "127.0.0.1", (*first)->port()).has_value());
}

}  // namespace
}  // namespace kvl::server::http
