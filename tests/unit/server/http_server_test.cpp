// The blocking transport in-process: what only an embedding caller can see
// (stopping a listener, the connection gauge).
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/http.h"
#include "server/metrics.h"
#include "sync.h"

namespace kvl::server::http {
namespace {

using namespace std::chrono_literals;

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

// Whether the server has stopped sending on a connection: what it sent is read to the end of
// its stream (false when that does not come within the socket's receive time-out).
bool endsSending(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) continue;
    return n == 0 || errno == ECONNRESET;
  }
}

// Sockets open in this process: the test's clients and the server's connections alike.
size_t openSockets() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

void setTimeouts(int fd, int seconds) {
  const timeval tv{.tv_sec = seconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// At the cap a connection that has sent nothing makes room before a served keep-alive client
// waiting for its next request, however new it is: a flood of connections that never send a
// request cannot push out the clients that do.
TEST(BlockingServer, AtTheCapASilentConnectionMakesRoomBeforeAnIdleServedOne) {
  static Handler handler;
  ASSERT_TRUE(handler.prepareAuth().has_value());
  auto srv = Server::init(&handler, "127.0.0.1", 0);
  ASSERT_TRUE(srv.has_value());
  static auto& kept = *new std::vector<Server*>;  // never destroyed, as above
  kept.push_back(srv->release());
  Server& s = *kept.back();
  s.limits.max_conns = 2;
  auto loop = sync::spawn(sync::kDefaultStackBytes, [&] { s.run(); });
  ASSERT_TRUE(loop.has_value());

  const int served = connectTo(s.port());
  EXPECT_NE(roundTrip(served, "GET /a HTTP/1.1\r\n\r\n").find("[/a]"), std::string::npos);
  std::this_thread::sleep_for(50ms);  // parked, waiting for its next request
  const int silent = connectTo(s.port());
  const int next = connectTo(s.port());
  setTimeouts(silent, 5);
  EXPECT_TRUE(endsSending(silent));
  EXPECT_NE(roundTrip(next, "GET /b HTTP/1.1\r\n\r\n").find("[/b]"), std::string::npos);
  EXPECT_NE(roundTrip(served, "GET /c HTTP/1.1\r\n\r\n").find("[/c]"), std::string::npos);

  s.stop();
  loop->join();
  for (const int fd : {served, silent, next}) ::close(fd);
}

// The transport's own refusals are decided from the head and sent at once, before any body is
// read and whatever the client does next; then the connection ends after a short, bounded
// linger. The body time-out is long here, so only the refusal itself can answer in time.
TEST(BlockingServer, RefusalsFromTheHeadComeFirstAndEndTheConnection) {
  static Handler handler;
  handler.api_key = "k";
  ASSERT_TRUE(handler.prepareAuth().has_value());
  auto srv = Server::init(&handler, "127.0.0.1", 0);
  ASSERT_TRUE(srv.has_value());
  static auto& kept = *new std::vector<Server*>;
  kept.push_back(srv->release());
  Server& s = *kept.back();
  s.limits.body_timeout_ms = 120000;
  s.limits.head_timeout_ms = 120000;
  auto loop = sync::spawn(sync::kDefaultStackBytes, [&] { s.run(); });
  ASSERT_TRUE(loop.has_value());

  struct Case {
    const char* what;
    std::string request;
    std::string_view status_line;
  };
  const std::vector<Case> cases = {
      {"stalled anonymous body", "POST /i/_doc HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nabc",
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"stalled anonymous chunked body",
       "POST /i/_doc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"anonymous, waiting for 100 Continue",
       "POST /i/_doc HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"unknown expectation",
       "PUT /i HTTP/1.1\r\nAuthorization: Bearer k\r\nContent-Length: 3\r\nExpect: 200-ok\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\n"},
      {"head over 16 KiB", "GET / HTTP/1.1\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  const size_t sockets_before = openSockets();
  std::vector<int> open;
  for (const Case& c : cases) {
    const int fd = connectTo(s.port());
    setTimeouts(fd, 10);
    ASSERT_EQ(::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    const std::string answer = readAnswer(fd);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.what << ": " << answer.substr(0, 80);
    EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << c.what;
    EXPECT_TRUE(endsSending(fd)) << c.what;
    open.push_back(fd);
  }
  // Clients that say nothing more are let go of after a short linger: only their own
  // sockets stay open.
  EXPECT_TRUE(eventually([&] { return openSockets() <= sockets_before + open.size(); }))
      << openSockets() - sockets_before << " sockets for " << open.size() << " clients";
  for (int fd : open) ::close(fd);

  // A client that goes on sending after its refusal is cut off: at most 64 KiB more is taken.
  const int fd = connectTo(s.port());
  setTimeouts(fd, 10);
  const std::string head = "POST /i/_doc HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  EXPECT_TRUE(readAnswer(fd).starts_with("HTTP/1.1 401 "));
  const std::string chunk(64 * 1024, 'x');
  size_t sent = 0;
  while (sent < 100000000) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << "sending stopped with " << errno;
  EXPECT_LT(sent, size_t{16} << 20) << "the refused upload was taken in";
  ::close(fd);
  s.stop();
  loop->join();
}

// A client may send its requests in any pieces and at any pace: a head cut in two, a body that
// follows its head after a pause, requests pipelined in one write, quick requests back to back
// and then a pause long enough that the connection is parked. Every request is answered, in
// order, on the one connection.
TEST(BlockingServer, RequestsInAnyPiecesAreAnsweredInOrder) {
  static Handler handler;
  ASSERT_TRUE(handler.prepareAuth().has_value());
  auto srv = Server::init(&handler, "127.0.0.1", 0);
  ASSERT_TRUE(srv.has_value());
  static auto& kept = *new std::vector<Server*>;
  kept.push_back(srv->release());
  Server& s = *kept.back();
  auto loop = sync::spawn(sync::kDefaultStackBytes, [&] { s.run(); });
  ASSERT_TRUE(loop.has_value());

  struct Piece {
    std::string_view bytes;
    int pause_ms;  // before these bytes
  };
  struct Case {
    std::string_view name;
    std::vector<Piece> pieces;
    std::vector<std::string_view> paths;  // the answers' paths, in order
  };
  const std::vector<Case> cases = {
      {"two pipelined in one write",
       {{"GET /p1 HTTP/1.1\r\n\r\nGET /p2 HTTP/1.1\r\n\r\n", 0}},
       {"[/p1]", "[/p2]"}},
      {"head cut mid-line",
       {{"GET /p3 HT", 0}, {"TP/1.1\r\nHost: 127.0.0.1\r\n", 20}, {"\r\n", 20}},
       {"[/p3]"}},
      {"body after its head",
       {{"POST /p4 HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n", 0},
        {"{\"a\":", 30},
        {"1}", 30}},
       {"[/p4]"}},
      {"pipelined behind a split body",
       {{"POST /p5 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{", 0},
        {"}GET /p6 HTTP/1.1\r\n\r\nGET /p7 HTT", 20},
        {"P/1.1\r\n\r\n", 20}},
       {"[/p5]", "[/p6]", "[/p7]"}},
  };
  const int fd = connectTo(s.port());
  setTimeouts(fd, 10);
  std::string got;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      got.clear();
      for (const Piece& p : c.pieces) {
        std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms));
        ASSERT_EQ(::send(fd, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(p.bytes.size()))
            << c.name;
      }
      // Reads until every answer is in, in order (or the connection ends or times out).
      for (;;) {
        size_t at = 0;
        size_t matched = 0;
        for (std::string_view path : c.paths) {
          const size_t found = got.find(path, at);
          if (found == std::string::npos) break;
          at = found + path.size();
          ++matched;
        }
        if (matched == c.paths.size()) break;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << c.name << ": answered only " << matched << " of " << c.paths.size()
                        << " in order: " << got;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    // Quick requests back to back, so that the connection is waited for on the CPU, then a
    // pause beyond any such wait, so that it is parked; the next round runs on a parked one.
    for (int i = 0; i < 50; ++i)
      ASSERT_NE(roundTrip(fd, "GET /q HTTP/1.1\r\n\r\n").find("[/q]"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::close(fd);
  s.stop();
  loop->join();
}

// On a single core, connections whose clients ask back to back must not keep a newcomer
// waiting: each request of a connection that arrives while the others are busy is answered
// before the busy ones have been served more than a bounded number of requests between them.
// A thread waiting on the CPU for its own connection's next request while others have work,
// or one connection served on and on while another waits, breaks the bound.
TEST(BlockingServer, ABusyCoreStillServesEveryConnectionInTurn) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  }
  // The server's threads and the clients below all start from this thread: one core for all.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);

  static Handler handler;
  ASSERT_TRUE(handler.prepareAuth().has_value());
  auto srv = Server::init(&handler, "127.0.0.1", 0);
  ASSERT_TRUE(srv.has_value());
  static auto& kept = *new std::vector<Server*>;
  kept.push_back(srv->release());
  Server& s = *kept.back();
  auto loop = sync::spawn(sync::kDefaultStackBytes, [&] { s.run(); });
  ASSERT_TRUE(loop.has_value());

  constexpr int kBusy = 4;
  std::atomic<uint64_t> served{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < kBusy; ++t) {
    busy.emplace_back([&] {
      const int fd = connectTo(s.port());
      setTimeouts(fd, 10);
      while (!done.load()) {
        if (roundTrip(fd, "GET /busy HTTP/1.1\r\n\r\n").find("[/busy]") == std::string::npos) break;
        served.fetch_add(1);
      }
      ::close(fd);
    });
  }
  ASSERT_TRUE(eventually([&] { return served.load() > 1000; }));

  const int fd = connectTo(s.port());
  setTimeouts(fd, 10);
  std::vector<uint64_t> waits;
  for (int i = 0; i < 40; ++i) {
    // A pause, so that this connection is parked like one whose client reads and thinks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const uint64_t before = served.load();
    ASSERT_NE(roundTrip(fd, "GET /late HTTP/1.1\r\n\r\n").find("[/late]"), std::string::npos);
    waits.push_back(served.load() - before);
  }
  done = true;
  for (auto& t : busy) t.join();
  ::close(fd);
  s.stop();
  loop->join();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  // Served in turn, the late request waits for about one request of each busy connection; the
  // bound leaves room for the scheduler's time slices, not for a wait behind long runs of them.
  // An unfair server makes the late request wait behind such runs every time, so the typical
  // wait tells; a loaded machine may stall any single one.
  std::ranges::sort(waits);
  EXPECT_LT(waits[waits.size() / 2], uint64_t{25} * kBusy)
      << "requests of others served while one waited (worst " << waits.back() << ")";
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
