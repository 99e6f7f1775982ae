// The event-loop transport in-process: what the wire tests cannot reach
// (workers held busy, hang-ups while a worker holds a slot, slots coming back
// after clients that leave early) and the answer buffer's head format.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/http_async.h"
#include "sync.h"

namespace kvl::server::http_async {
namespace {

using namespace std::chrono_literals;

int connectTo(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};  // a hung server fails the test, not the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  EXPECT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads one answer with a content-length body; empty when the connection
// closed first.
// The next final answer; interim (1xx) answers before it are read past, as clients do.
std::string readAnswer(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    size_t head_end = got.find("\r\n\r\n");
    while (head_end != std::string::npos && got.starts_with("HTTP/1.1 1")) {
      got.erase(0, head_end + 4);
      head_end = got.find("\r\n\r\n");
    }
    if (head_end != std::string::npos) {
      const size_t cl = got.find("content-length: ");
      const size_t len = std::stoul(got.substr(cl + 16));
      if (got.size() >= head_end + 4 + len) return got;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<size_t>(n));
  }
}

// Everything until the peer closes.
std::string readToClose(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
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

template <typename Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

// Holds workers before they serve a request, until opened.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int inside = 0;
  bool serve = true;  // false: the handler is skipped, leaving no answer

  static bool hook(void* ctx) {
    auto* h = static_cast<Hold*>(ctx);
    std::unique_lock lk(h->mu);
    ++h->inside;
    h->cv.notify_all();
    h->cv.wait(lk, [h] { return h->open; });
    --h->inside;
    return h->serve;
  }
  void close() {
    std::lock_guard lk(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool waitInside(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return inside >= n; });
  }
};

// A running server on a free loopback port, stopped and joined at the end.
class Running {
 public:
  // `setup` may give the handler keys; without, everything passes.
  Running(AsyncServerImpl::Options o, Hold* hold = nullptr,
          void (*setup)(http::Handler&) = nullptr) {
    handler_.dialect.reset();  // the main port
    if (setup != nullptr) setup(handler_);
    EXPECT_TRUE(handler_.prepareAuth().has_value());
    if (hold != nullptr) {
      o.before_job = &Hold::hook;
      o.hook_ctx = hold;
    }
    auto s = AsyncServerImpl::init(&handler_, "127.0.0.1", 0, o);
    EXPECT_TRUE(s.has_value());
    if (!s) return;
    srv_ = std::move(*s);
    auto t = sync::spawn(sync::kDefaultStackBytes, [this] { srv_->run(); });
    EXPECT_TRUE(t.has_value());
    if (t) loop_ = std::move(*t);
  }
  ~Running() {
    if (!srv_) return;
    srv_->stop();
    if (loop_.joinable()) loop_.join();
  }
  AsyncServerImpl& operator*() { return *srv_; }
  AsyncServerImpl* operator->() { return srv_.get(); }

 private:
  http::Handler handler_;
  std::unique_ptr<AsyncServerImpl> srv_;
  sync::Thread loop_;
};

constexpr std::string_view kGet = "GET /x HTTP/1.1\r\n\r\n";
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json; charset=utf-8\r\n"
    "content-length: 72\r\nconnection: close\r\n\r\n"
    R"J({"error":{"type":"transport_error","reason":"server busy"},"status":503})J";

TEST(AsyncServer, FullJobRingIsAnsweredBusyAndQueuedRequestsStillRun) {
  Hold hold;
  hold.close();
  Running srv({.max_conns = 64, .worker_threads = 2, .queue_cap = 4}, &hold);
  ASSERT_EQ(srv->workerCount(), 2u);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connectTo(srv->port()));
    sendAll(held.back(), kGet);
  }
  ASSERT_TRUE(hold.waitInside(2));
  for (size_t i = 0; i < 4; ++i) {
    held.push_back(connectTo(srv->port()));
    sendAll(held.back(), kGet);
    ASSERT_TRUE(eventually([&] { return srv->queuedJobs() == i + 1; }));
  }
  const int late = connectTo(srv->port());
  sendAll(late, kGet);
  EXPECT_EQ(readToClose(late), kBusy);
  ::close(late);

  hold.release();
  for (int fd : held) {
    EXPECT_NE(readAnswer(fd).find("HTTP/1.1 400 Bad Request"), std::string::npos);
    ::close(fd);
  }
}

TEST(AsyncServer, HangUpWhileProcessingKeepsTheSlotUntilTheWorkerHandsItBack) {
  Hold hold;
  hold.close();
  Running srv({.max_conns = 1, .worker_threads = 2}, &hold);
  const int a = connectTo(srv->port());
  sendAll(a, kGet);
  ASSERT_TRUE(hold.waitInside(1));
  ::close(a);  // the worker is still writing the answer into this slot

  // The only slot is still held: a newcomer is closed without an answer, and
  // the loop must not spin on the hung-up socket meanwhile.
  std::this_thread::sleep_for(50ms);
  const int b = connectTo(srv->port());
  EXPECT_EQ(readToClose(b), "");
  ::close(b);

  hold.release();
  // Handed back, closed, and the slot serves the next connection.
  std::string answer;
  ASSERT_TRUE(eventually([&] {
    const int c = connectTo(srv->port());
    sendAll(c, kGet);
    answer = readAnswer(c);
    ::close(c);
    return !answer.empty();
  }));
  EXPECT_NE(answer.find("HTTP/1.1 400 Bad Request"), std::string::npos);
}

// At the cap a connection that has sent nothing makes room before a served keep-alive client
// waiting for its next request, however new it is: a flood of connections that never send a
// request cannot push out the clients that do.
TEST(AsyncServer, AtTheCapASilentConnectionMakesRoomBeforeAnIdleServedOne) {
  Running srv({.max_conns = 2, .worker_threads = 1});
  const int served = connectTo(srv->port());
  sendAll(served, kGet);
  EXPECT_NE(readAnswer(served), "");
  const int silent = connectTo(srv->port());
  const int next = connectTo(srv->port());
  EXPECT_TRUE(endsSending(silent));
  sendAll(next, kGet);
  EXPECT_NE(readAnswer(next), "");
  sendAll(served, kGet);
  EXPECT_NE(readAnswer(served), "");
  for (const int fd : {served, silent, next}) ::close(fd);
}

// Parks the event loop before its next wait while a Hold is closed, so that what several
// clients do meanwhile reaches the loop in one batch, as when it falls behind on a busy machine.
void parkLoop(void* ctx) { (void)Hold::hook(ctx); }

// At the cap the loop may meet a client whose whole request already waits in its socket together
// with connections whose peers have left, before it has read the one or seen the others leave.
// The request is served: it is read before anyone is taken for room, and the hang-up of a
// connection closed to make room never reaches the client given its slot.
TEST(AsyncServer, AtTheCapARequestTheLoopHasNotReadYetIsServed) {
  Hold parked;
  const auto options = [&parked](size_t slots) {
    AsyncServerImpl::Options o{.max_conns = slots, .worker_threads = 1};
    o.before_wait = &parkLoop;
    o.hook_ctx = &parked;
    return o;
  };
  {
    // The request came first, then two clients that left at once.
    Running srv(options(2));
    parked.close();
    ASSERT_TRUE(parked.waitInside(1));
    const int patient = connectTo(srv->port());
    sendAll(patient, kGet);
    for (int i = 0; i < 2; ++i) ::close(connectTo(srv->port()));
    parked.release();
    EXPECT_NE(readAnswer(patient), "") << "the request that came first";
    ::close(patient);
  }
  {
    // A served client resets its connection just after a new client sent its request.
    Running srv(options(1));
    const int left = connectTo(srv->port());
    sendAll(left, kGet);
    ASSERT_NE(readAnswer(left), "");
    parked.close();
    ASSERT_TRUE(parked.waitInside(1));
    const int patient = connectTo(srv->port());
    sendAll(patient, kGet);
    linger l{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(left, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(left);
    parked.release();
    EXPECT_NE(readAnswer(patient), "") << "the client given the slot of one that reset";
    ::close(patient);
  }
}

// Clients that leave at every stage: before sending, mid-head, mid-body,
// before reading the answer, with a reset, after a pipelined pair. There are
// more slots than the clients, the ring and the workers can hold at once, so
// a patient client is always served; afterwards every slot must be usable
// again.
TEST(AsyncServer, ClientsLeavingEarlyGiveEverySlotBack) {
  constexpr size_t kSlots = 64;
  Running srv({.max_conns = kSlots, .worker_threads = 2, .queue_cap = 8});
  const uint16_t port = srv->port();
  auto client = [port](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 150; ++i) {
      const int fd = connectTo(port);
      switch (rng() % 7) {
        case 0:
          break;
        case 1:
          sendAll(fd, "GET /half HTTP/1.1\r\nHo");
          break;
        case 2:
          sendAll(fd, "POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
          break;
        case 3:
          sendAll(fd, kGet);  // and leave before the answer
          break;
        case 4: {
          sendAll(fd, kGet);
          linger l{.l_onoff = 1, .l_linger = 0};  // close with a reset
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          break;
        }
        case 5:
          sendAll(fd, std::string(kGet) + std::string(kGet));
          (void)readAnswer(fd);
          break;
        default:
          sendAll(fd, kGet);
          EXPECT_FALSE(readAnswer(fd).empty())
              << "iteration " << i << " seed " << seed;  // never a lost answer for a patient client
          break;
      }
      ::close(fd);
    }
  };
  std::vector<std::thread> ts;
  for (unsigned t = 0; t < 4; ++t) ts.emplace_back(client, 1234 + t);
  for (auto& t : ts) t.join();

  // All slots at once: each connection must be served, none closed for want
  // of a slot (the loop may still be closing the last leavers, so retry).
  ASSERT_TRUE(eventually([&] {
    std::vector<int> fds;
    for (size_t i = 0; i < kSlots; ++i) fds.push_back(connectTo(port));
    bool all = true;
    for (int fd : fds) {
      sendAll(fd, kGet);
      all = all && !readAnswer(fd).empty();
    }
    for (int fd : fds) ::close(fd);
    return all;
  }));
}

TEST(AsyncServer, APeerThatHalfClosesWhileItsRequestRunsStillGetsTheAnswer) {
  Hold hold;
  hold.close();
  Running srv({.max_conns = 4, .worker_threads = 1}, &hold);
  const int fd = connectTo(srv->port());
  sendAll(fd, kGet);
  ASSERT_TRUE(hold.waitInside(1));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);  // done sending, still reading
  std::this_thread::sleep_for(50ms);     // the loop sees the half-close first
  hold.release();
  EXPECT_NE(readAnswer(fd).find("HTTP/1.1 400 Bad Request"), std::string::npos);
  EXPECT_EQ(readToClose(fd), "") << "closed after the answer";
  ::close(fd);
}

TEST(AsyncServer, BuffersAreBoundedAndFreedWhileAConnectionWaits) {
  Running srv({.max_conns = 4, .worker_threads = 1, .max_buffered_bytes = size_t{1} << 20});
  const int fd = connectTo(srv->port());
  const std::string body(300 * 1024, 'b');
  for (int i = 0; i < 2; ++i) {
    sendAll(fd, "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    sendAll(fd, body);
    EXPECT_NE(readAnswer(fd).find("HTTP/1.1 400 Bad Request"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return srv->bufferedBytes() == 0; }))
        << "the idle connection keeps " << srv->bufferedBytes() << " bytes";
  }
  // More than the bound can ever hold is refused as too large before any of it is kept.
  const int big = connectTo(srv->port());
  sendAll(big, "POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_NE(readAnswer(big).find("HTTP/1.1 413 Payload Too Large"), std::string::npos);
  EXPECT_LE(srv->bufferedBytes(), size_t{64} << 10);
  ::close(big);
  ::close(fd);
}

TEST(AsyncServer, ARequestLeftWithoutAnswerGetsTheEmptyResponseAndTheConnectionStays) {
  Hold hold;
  hold.serve = false;
  Running srv({.max_conns = 4, .worker_threads = 1}, &hold);
  const int fd = connectTo(srv->port());
  for (int i = 0; i < 2; ++i) {
    sendAll(fd, kGet);
    EXPECT_EQ(readAnswer(fd),
              "HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json; "
              "charset=utf-8\r\ncontent-length: 39\r\nconnection: keep-alive\r\n\r\n"
              R"J({"error":"empty response","status":500})J");
  }
  ::close(fd);
}

// The admin key "k" and a scoped read key "rk".
void withKeys(http::Handler& h) {
  h.api_key = "k";
  h.scoped_keys = {security::ApiKey{
      .name = "reader", .secret = "rk", .patterns = {"*"}, .role = security::Role::read}};
}

// Refusals decided from the head go out at once, before any body is read and whatever the
// client does next, and the connection ends after a short, bounded linger. The body time-out
// is long here, so only the refusal itself can answer in time.
TEST(AsyncServer, RefusalsFromTheHeadComeFirstAndEndTheConnection) {
  Running srv({.max_conns = 16, .worker_threads = 2, .body_timeout_ms = 120000}, nullptr,
              &withKeys);
  struct Case {
    const char* what;
    std::string request;
    std::string_view status_line;
  };
  const std::vector<Case> cases = {
      {"stalled anonymous body", "POST /i/_doc HTTP/1.1\r\nContent-Length: 1000000\r\n\r\nabc",
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"anonymous, waiting for 100 Continue",
       "POST /i/_doc HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n"},
      {"unknown expectation",
       "PUT /i HTTP/1.1\r\nAuthorization: Bearer k\r\nContent-Length: 3\r\nExpect: 200-ok\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed\r\n"},
      {"head over 16 KiB", "GET / HTTP/1.1\r\nX-Pad: " + std::string(17000, 'p') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"head over 16 KiB, still coming", "GET / HTTP/1.1\r\nX-Pad: " + std::string(17000, 'p'),
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  const size_t sockets_before = openSockets();
  std::vector<int> open;
  for (const Case& c : cases) {
    const int fd = connectTo(srv->port());
    sendAll(fd, c.request);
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

  // A client that goes on sending after its refusal is cut off after 64 KiB more.
  const int fd = connectTo(srv->port());
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sendAll(fd, "POST /i/_doc HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n");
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
}

// A scoped key's body still on its way is held back while a worker judges the head; a key that
// may make the request then sends the rest and is answered, on the same connection as often
// as it likes.
TEST(AsyncServer, ScopedKeysBodiesArriveAfterTheHeadIsJudged) {
  Running srv({.max_conns = 8, .worker_threads = 1}, nullptr, &withKeys);
  const int fd = connectTo(srv->port());
  for (int i = 0; i < 3; ++i) {
    sendAll(fd, "POST /x HTTP/1.1\r\nAuthorization: Bearer rk\r\nContent-Length: 10\r\n\r\n01234");
    std::this_thread::sleep_for(50ms);
    sendAll(fd, "56789");
    const std::string answer = readAnswer(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.substr(0, 80);
    EXPECT_NE(answer.find("connection: keep-alive"), std::string::npos);
  }
  ::close(fd);
}

TEST(AsyncServer, InitAcceptsOnlyIpv4Hosts) {
  http::Handler handler;
  ASSERT_TRUE(handler.prepareAuth().has_value());
  for (std::string_view host : {"::1", "example.org", "1.2.3", "256.1.1.1"}) {
    auto s = AsyncServerImpl::init(&handler, host, 0, {.max_conns = 4, .worker_threads = 1});
    ASSERT_FALSE(s.has_value()) << host;
    EXPECT_EQ(s.error(), AsyncErr::BadAddress) << host;
  }
  // "localhost" (and an empty host) mean the IPv4 loopback address.
  for (std::string_view host : {"localhost", ""}) {
    auto s = AsyncServerImpl::init(&handler, host, 0, {.max_conns = 4, .worker_threads = 1});
    ASSERT_TRUE(s.has_value()) << host;
    const int fd = connectTo((*s)->port());  // connects to 127.0.0.1
    ::close(fd);
  }
}

TEST(AsyncHead, StatusLinesAndHeaders) {
  struct Case {
    uint16_t status;
    bool keep_alive;
    std::string_view want;
  };
  const Case cases[] = {
      {200, true,
       "HTTP/1.1 200 OK\r\ncontent-type: t/x\r\ncontent-length: 5\r\nconnection: "
       "keep-alive\r\n\r\n"},
      // Codes outside the transport's short table read "OK".
      {202, true,
       "HTTP/1.1 202 OK\r\ncontent-type: t/x\r\ncontent-length: 5\r\nconnection: "
       "keep-alive\r\n\r\n"},
      {413, false,
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: t/x\r\ncontent-length: 5\r\nconnection: "
       "close\r\n\r\n"},
      {504, true,
       "HTTP/1.1 504 Gateway Timeout\r\ncontent-type: t/x\r\ncontent-length: 5\r\nconnection: "
       "keep-alive\r\n\r\n"},
  };
  for (const Case& k : cases) {
    Conn c;
    c.keep_alive = k.keep_alive;
    writeHead(c, k.status, "t/x", 5);
    EXPECT_EQ(c.resp, k.want);
  }
  http::es8_flavor.store(true);
  Conn c;
  writeHead(c, 201, "t/x", 0);
  http::es8_flavor.store(false);
  EXPECT_EQ(c.resp,
            "HTTP/1.1 201 Created\r\ncontent-type: t/x\r\ncontent-length: 0\r\nconnection: "
            "keep-alive\r\nX-Elastic-Product: Elasticsearch\r\n\r\n");
}

TEST(AsyncHead, BufferedResponderKeepsTheFirstAnswerAndOmitsHeadBodies) {
  Conn c;
  BufferedResponder r{.conn = &c};
  r.responder().json(201, "{}");
  r.responder().raw(500, "text/plain", "second");
  EXPECT_TRUE(r.responded);
  EXPECT_TRUE(c.resp.starts_with("HTTP/1.1 201 Created\r\n"));
  EXPECT_TRUE(c.resp.ends_with("\r\n\r\n{}"));

  Conn h;
  BufferedResponder hr{.conn = &h, .is_head = true};
  hr.responder().raw(200, "text/plain", std::string(1000, 'x'));
  EXPECT_NE(h.resp.find("content-length: 1000\r\n"), std::string::npos);
  EXPECT_TRUE(h.resp.ends_with("\r\n\r\n"));  // no body bytes follow
}

}  // namespace
}  // namespace kvl::server::http_async
