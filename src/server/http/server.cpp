// The blocking transport: accept loop, connection threads and the request loop.
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "fsx.h"
#include "mem_budget.h"
#include "server/http.h"
#include "server/httpparse.h"
#include "server/metrics.h"
#include "server/upload_share.h"
#include "sync.h"

namespace kvl::server::http {
namespace {

constexpr size_t kReadBufBytes = httpparse::kMaxHeadBytes;  // the whole head must fit here
constexpr size_t kSmallBodyCap = size_t{16} << 20;
// After a refusal the client may still be sending its request; so that it can read the answer
// rather than see a reset, this much of what it sends is dropped, for this long at most.
constexpr size_t kRefusalDrainBytes = 64 * 1024;
constexpr uint64_t kRefusalLingerNs = 1'000'000'000;
constexpr size_t kChunkedDrainExtra = 256 * 1024;
constexpr int kIdleWaitMs = 10000;  // an idle connection thread ends after this
// With every core busy, the longest ready connections may go without a waiting thread while
// all serving threads are held up (a lock, a long request) before one is added.
constexpr int kStallCheckMs = 2;
// First block of a request arena; later blocks grow geometrically.
constexpr size_t kArenaFirstBlock = 4096;
// At the connection cap, a connection without a complete head that was accepted less than this
// long ago may still be a client sending its first request: it is spared while a key's uploads
// over its share can make room instead.
constexpr uint64_t kNewConnNs = 100'000'000;
constexpr int kEvictScan = 256;
// A body streaming in that runs dry is waited for this long before its connection parks.
constexpr int kBodyPauseMs = 2;

// A keep-alive client that asks back to back sends its next request soon after it has read an
// answer: within microseconds when it polls, a few tens of them when it sleeps in recv and the
// kernel has to wake it (more on a virtual machine). Parking the connection puts this thread
// to sleep too, and the request then also pays for this thread's wake-up through the poller.
// So a thread waits on the CPU for the next request of a connection whose requests have been
// following their answers closely, for about twice the usual gap within a floor and a cap; a
// client that thinks between requests is parked at once and costs no CPU. Spinning only pays
// while a core is free: a thread never spins while the server's other threads have requests
// to serve on every core it may use.
constexpr uint64_t kSpinCapNs = 150'000;
constexpr uint64_t kSpinFloorNs = 50'000;  // gaps vary: a short average is no promise
constexpr uint64_t kQuickGapNs = 200'000;  // a smoothed gap above this: no spin
constexpr uint64_t kNoGap = UINT64_MAX;
std::atomic<unsigned> spinning_threads{0};

// The cores this thread may run on (threads of a server pinned to one core have one, however
// many the machine has). Connection threads inherit it from the thread that starts them.
unsigned usableCpus() {
  thread_local const unsigned n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
      return std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  }();
  return n;
}

// The fixed answers are part of the wire contract; keep their sizes pinned.
static_assert(kUnauthorizedBody.size() == 181);
static_assert(kTooLargeBody.size() == 163);
static_assert(kBudgetBody.size() == 277);
static_assert(kAtCapacityAnswer.size() == 233);

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view errName(ServerErr e) {
  switch (e) {
    case ServerErr::ListenFailed:
      return "ListenFailed";
    case ServerErr::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unknown";
}

struct Server::BodyWatch {
  int fd = -1;
  Uploader uploader = 0;
  uint64_t start_ns = 0;  // monotonic
  std::atomic<uint64_t> got{0};
  size_t slot = 0;       // index in bodies_
  bool evicted = false;  // body_mu_
};

// Registers a connection as reading a body for as long as it lives (nothing when the body is
// already buffered whole, as most are: those cost no lock), and counts it as an upload of its
// uploader. It stays registered while the connection is parked waiting for more of the body,
// so a stalled upload still counts against its uploader's share and can be made to room.
class BodyRead {
 public:
  BodyRead(Server& s, int fd, Uploader uploader) : s_(s) {
    w_.fd = fd;
    w_.uploader = uploader;
    w_.start_ns = sync::monotonicNs();
    std::lock_guard lk(s_.body_mu_);
    try {
      w_.slot = s_.bodies_.size();
      s_.bodies_.push_back(&w_);
      try {
        ++s_.uploads_[w_.uploader];
      } catch (const std::bad_alloc&) {
        s_.bodies_.pop_back();
        throw;
      }
    } catch (const std::bad_alloc&) {
      return;  // unwatched: the body time-out still ends a stalled one
    }
    on_ = true;
  }
  ~BodyRead() {
    if (!on_) return;
    std::lock_guard lk(s_.body_mu_);
    if (!w_.evicted) s_.uncountUploadLocked(w_.uploader);
    Server::BodyWatch* last = s_.bodies_.back();
    s_.bodies_[w_.slot] = last;
    last->slot = w_.slot;
    s_.bodies_.pop_back();
  }
  BodyRead(const BodyRead&) = delete;
  BodyRead& operator=(const BodyRead&) = delete;

  void count(size_t n) { w_.got.fetch_add(n, std::memory_order_relaxed); }

 private:
  Server& s_;
  Server::BodyWatch w_;
  bool on_ = false;
};

// A request between its head and its admission: what the head decided, the request arena
// holding its copied head, and its body as it arrives. The body lives outside the arena, in a
// buffer whose bytes are held in the budget of all requests as they come (`claim`), so that
// bodies still arriving cannot together take more than that budget.
struct Server::Pending {
  explicit Pending(size_t budget_bytes)
      : budget(mem_budget::processAllocator(), budget_bytes), arena(kArenaFirstBlock, &budget) {}
  ~Pending() { std::free(body); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  mem_budget::LimitAllocator budget;
  std::pmr::monotonic_buffer_resource arena;
  Request req;
  bool is_head = false;
  bool inter_node = false;
  bool keep_alive = true;
  bool http11 = true;
  bool chunked = false;
  uint64_t length = 0;  // Content-Length
  size_t cap = 0;       // the body cap of the path
  size_t budget_bytes = 0;
  httpparse::ChunkedDecoder dec;
  char* body = nullptr;  // malloc'd
  size_t body_len = 0;
  size_t body_room = 0;
  mem_budget::Claim claim;
  // How long the body has waited for room so far: the wait is bounded for the whole body, not
  // per step, so a body that gets a little room now and then cannot wait on step after step.
  std::chrono::steady_clock::duration room_waited{};
  std::optional<BodyRead> watch;  // set while the body is not yet whole
};

// One connection: its socket, its stream once serving has begun, and the
// bytes read but not yet consumed ([beg_, end_)). Lives on the heap so that a
// parked connection keeps a partly received request.
class Server::Conn {
 public:
  Conn(int fd, Uploader peer) : fd(fd), accepted_ns(sync::monotonicNs()), peer(peer) {}

  const int fd;
  const uint64_t accepted_ns;                 // monotonic
  std::unique_ptr<transport::Stream> stream;  // set when a thread first serves it
  bool registered = false;                    // in the server's epoll set
  bool served = false;                        // at least one request was answered
  uint64_t head_start_ns = 0;                 // first byte of the head being read; 0 before it
  uint64_t deadline_ns = 0;                   // when the current park times out (monotonic)
  uint64_t answered_ns = 0;                   // when the last answer went out; 0 before the first
  // Smoothed time from an answer to the arrival of the next request; kNoGap before the first.
  uint64_t gap_ns = kNoGap;
  // Refused: nothing more is served; what the client still sends is dropped, up to
  // `linger_left` bytes until `linger_until_ns` (monotonic), then the connection closes.
  bool lingering = false;
  bool linger_full = false;  // the allowance is used up: nothing more is read
  uint64_t linger_left = 0;
  uint64_t linger_until_ns = 0;

  const Uploader peer;    // the client's address, whom its uploads without a key count against
  Uploader uploader = 0;  // whom the current request's body counts against
  bool stranger = false;  // parked among the strangers (see Server::strangers_)

  // The request whose body is still arriving: kept here across parks, so that a body that
  // stalls holds no thread while it waits for its bytes.
  std::optional<Server::Pending> pending;
  uint64_t body_moved_ns = 0;  // when a byte of that body last arrived (monotonic)

  [[nodiscard]] std::string_view buffered() const { return {buf_ + beg_, end_ - beg_}; }

  enum class HeadRead : uint8_t { Ok, Park, Close, TooLarge, RepeatedHost, BadHost, Bad };

  // Takes the next request head from the buffer, reading without waiting.
  // Park when the head is not complete and nothing more has arrived; TooLarge
  // when it cannot fit the buffer; RepeatedHost for a head naming two hosts, BadHost for one
  // whose Host line is folded or has a blank before its colon; Bad for any other head the
  // parser refuses (a control byte, an unknown method or version, a malformed header);
  // Close at end of stream or on a read error.
  [[nodiscard]] HeadRead readHead(httpparse::Head& out) {
    if (beg_ > 0) {
      std::memmove(buf_, buf_ + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    for (;;) {
      if (end_ > scanned_) {
        auto h = httpparse::parseHead({buf_, end_});
        if (h) {
          beg_ = h->head_len;
          scanned_ = 0;
          head_start_ns = 0;
          out = *h;
          return HeadRead::Ok;
        }
        if (h.error() == httpparse::HeadError::RepeatedHost) return HeadRead::RepeatedHost;
        if (h.error() == httpparse::HeadError::BadHost) return HeadRead::BadHost;
        if (h.error() != httpparse::HeadError::Incomplete) return HeadRead::Bad;
        scanned_ = end_;
      }
      if (end_ == sizeof buf_) return HeadRead::TooLarge;
      if (stream->hasPending()) {
        if (!fill()) return HeadRead::Close;
        continue;
      }
      const ssize_t n = stream->readNow(buf_ + end_, sizeof buf_ - end_);
      if (n == transport::Stream::kWouldBlock) return HeadRead::Park;
      if (n <= 0) return HeadRead::Close;
      if (head_start_ns == 0) head_start_ns = sync::monotonicNs();
      end_ += static_cast<size_t>(n);
    }
  }

  // Reads more bytes after what is buffered, waiting for them; false at end
  // of stream or on error.
  [[nodiscard]] bool fill() { return fillNow(true) > 0; }

  // Reads more bytes after what is buffered: their count, 0 at end of stream, -1 on error, or
  // kWouldBlock when `wait` is false and nothing has arrived.
  [[nodiscard]] ssize_t fillNow(bool wait) {
    if (beg_ == end_) beg_ = end_ = 0;
    if (end_ == sizeof buf_) {
      std::memmove(buf_, buf_ + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    const ssize_t n = wait ? stream->readSome(buf_ + end_, sizeof buf_ - end_)
                           : stream->readNow(buf_ + end_, sizeof buf_ - end_);
    if (n > 0) end_ += static_cast<size_t>(n);
    return n;
  }

  // Moves up to `len` bytes of what is buffered into `dst`; their count.
  size_t takeBuffered(char* dst, size_t len) {
    const size_t n = std::min(len, end_ - beg_);
    std::memcpy(dst, buf_ + beg_, n);
    beg_ += n;
    return n;
  }

  // Forgets every byte read but not yet consumed.
  void dropBuffered() { beg_ = end_ = scanned_ = 0; }

  // Decodes a chunked body from what is buffered, handing payload to sink, reading more
  // without waiting: Done, Error (bad framing), or NeedMore with `got` the last read's result
  // (kWouldBlock: nothing more yet; 0 or -1: the stream ended or failed).
  template <typename Sink>
  httpparse::ChunkedDecoder::Status decodeChunkedNow(httpparse::ChunkedDecoder& dec, Sink&& sink,
                                                     ssize_t& got) {
    using St = httpparse::ChunkedDecoder::Status;
    for (;;) {
      if (beg_ == end_) {
        got = fillNow(false);
        if (got <= 0 || got == transport::Stream::kWouldBlock) return St::NeedMore;
      }
      const auto step = dec.feed(buffered(), sink);
      beg_ += step.consumed;
      if (step.status != St::NeedMore) return step.status;
    }
  }

 private:
  char buf_[kReadBufBytes];
  size_t beg_ = 0;
  size_t end_ = 0;
  size_t scanned_ = 0;  // bytes already known not to hold a whole head
};

std::expected<std::unique_ptr<Server>, ServerErr> Server::init(const Handler* handler,
                                                               std::string_view host,
                                                               uint16_t port) {
  auto fd = transport::listenTcp({.host = host, .port = port, .backlog = 1024});
  if (!fd) return std::unexpected(ServerErr::ListenFailed);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  const auto fail = [&](ServerErr e) {
    transport::closeFd(ep);
    transport::closeFd(wake);
    transport::closeFd(timer);
    transport::closeFd(*fd);
    return std::unexpected(e);
  };
  // Both wake a single waiting thread per event.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kStopTag;
  epoll_event tev{};
  tev.events = EPOLLIN | EPOLLET;
  tev.data.u64 = kTimerTag;
  if (ep < 0 || wake < 0 || timer < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0 ||
      ::epoll_ctl(ep, EPOLL_CTL_ADD, timer, &tev) != 0)
    return fail(ServerErr::ListenFailed);
  try {
    std::unique_ptr<Server> s(new Server(handler, *fd, ep, wake, timer));
    s->port_ = transport::boundPort(*fd);
    return s;
  } catch (const std::bad_alloc&) {
    // Start-up, or a dialect listener started from the console, which reports it.
    return fail(ServerErr::OutOfMemory);
  }
}

Server::Server(const Handler* handler, int listen_fd, int epoll_fd, int wake_fd, int timer_fd)
    : handler_(handler),
      listen_fd_(listen_fd),
      epoll_fd_(epoll_fd),
      wake_fd_(wake_fd),
      timer_fd_(timer_fd) {}

Server::~Server() {
  transport::closeFd(listen_fd_);
  transport::closeFd(epoll_fd_);
  transport::closeFd(wake_fd_);
  transport::closeFd(timer_fd_);
}

void Server::stop() {
  stopping_.store(true);
  // Wake one waiting thread; each one that ends passes the wake-up on.
  const uint64_t one = 1;
  ignoreResult(::write(wake_fd_, &one, sizeof one), "a failed wake only delays the end");
  // shutdown wakes a thread blocked in accept (close alone does not on
  // Linux); run() sees the failure and the stopping flag and returns.
  (void)::shutdown(listen_fd_, SHUT_RDWR);
  {
    std::lock_guard lk(stall_mu_);
  }
  stall_cv_.notify_all();
}

void Server::refuseAtCapacity(int fd) const {
  // A TLS client could not read a plain answer; it just sees the close.
  if (tls_srv == nullptr) {
    (void)transport::sendAll(fd, kAtCapacityAnswer);
    transport::dropPending(fd, 2048);
  }
  transport::closeFd(fd);
}

void Server::run() {
  while (!stopping_.load()) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load() || errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
      // Out of descriptors: make room by closing a waiting connection, or
      // back off briefly instead of spinning on a queue the kernel keeps
      // reporting.
      const bool no_fds = errno == EMFILE || errno == ENFILE;
      if (no_fds && makeRoom()) continue;
      if (no_fds || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (stopping_.load()) {
      transport::closeFd(fd);
      return;
    }
    if (limits.max_conns != 0) {
      // At the limit a waiting connection makes room; only when every
      // connection has a request in progress is the newcomer refused.
      if (active_conns_.fetch_add(1) >= limits.max_conns && !makeRoom()) {
        active_conns_.fetch_sub(1);
        metrics::bump(metrics::conns_rejected_total);
        refuseAtCapacity(fd);
        continue;
      }
    }
    transport::tuneSocket(fd);
    if (limits.body_timeout_ms != 0) {
      // Blocking reads and writes give up when the peer moves no byte for
      // this long (the TLS layer keeps to the same limit).
      const timeval tv{.tv_sec = static_cast<time_t>(limits.body_timeout_ms / 1000),
                       .tv_usec = static_cast<suseconds_t>(limits.body_timeout_ms % 1000 * 1000)};
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    Conn* c = nullptr;
    try {
      c = new Conn(fd, peerUploader(reinterpret_cast<const sockaddr*>(&peer), peer_len));
    } catch (const std::bad_alloc&) {
      if (limits.max_conns != 0) active_conns_.fetch_sub(1);
      transport::closeFd(fd);
      continue;
    }
    open_conns_.fetch_add(1);
    metrics::conns_active.fetch_add(1, std::memory_order_relaxed);
    // The connection waits for its first byte like any idle one; a thread
    // takes it up when the byte arrives, so a client that connects and says
    // nothing holds no thread.
    if (!park(*c)) {
      closeConn(c);
      continue;
    }
    if (idle_workers_.load() == 0) ignoreResult(spawnWorker(), "the next accept tries again");
  }
}

bool Server::spawnWorker() {
  idle_workers_.fetch_add(1);  // counted from now, so racing callers do not all spawn
  auto started = sync::spawnDetached(sync::kConnectionStackBytes, [this] { workerMain(); });
  if (!started) idle_workers_.fetch_sub(1);
  return started.has_value();
}

namespace {

uint64_t after(uint64_t start_ns, uint64_t ms) {
  return ms == 0 ? UINT64_MAX : start_ns + ms * 1000000;
}

}  // namespace

bool Server::park(Conn& c) {
  // Idle between requests: the idle time-out. A new connection, or one with
  // part of a head: the head time-out, counted from the accept or from the
  // head's first byte.
  const uint64_t now = sync::monotonicNs();
  uint64_t deadline = 0;
  if (c.lingering) {
    deadline = c.linger_until_ns;
  } else if (c.pending) {
    // In the middle of a body: it must move a byte every body time-out.
    deadline = after(c.body_moved_ns, limits.body_timeout_ms);
  } else if (c.served && c.buffered().empty()) {
    deadline = after(now, limits.idle_timeout_ms);
  } else {
    if (c.head_start_ns == 0) c.head_start_ns = now;
    deadline = after(c.served ? c.head_start_ns : c.accepted_ns, limits.head_timeout_ms);
  }
  // Once in the table, the connection belongs to whichever thread takes its
  // id out: a worker woken for it, the sweep or an eviction, any of which may
  // serve, close and free it. So the table lock stays held until it is armed
  // in epoll: before that, nobody can free it (or close its socket, whose
  // number a new connection could then reuse) while this thread still uses it.
  const uint64_t id = next_park_id_.fetch_add(1);
  const int op = c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  c.registered = true;
  c.deadline_ns = deadline;
  // A connection whose head was let through and whose body is arriving has proven its key: it
  // counts as an upload, not a stranger.
  c.stranger = (!c.served && !c.pending) || c.lingering;
  epoll_event ev{};
  // A refused client that has sent its allowance is only watched for leaving.
  ev.events = (c.linger_full ? 0u : static_cast<uint32_t>(EPOLLIN)) | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = id;
  try {
    std::lock_guard lk(parked_mu_);
    parked_.emplace(id, &c);
    try {
      by_deadline_.emplace(deadline, id);
      try {
        if (c.stranger) strangers_.emplace(c.accepted_ns, id);
      } catch (const std::bad_alloc&) {
        by_deadline_.erase({deadline, id});
        throw;
      }
    } catch (const std::bad_alloc&) {
      parked_.erase(id);
      throw;
    }
    if (::epoll_ctl(epoll_fd_, op, c.fd, &ev) != 0) {
      parked_.erase(id);
      by_deadline_.erase({deadline, id});
      if (c.stranger) strangers_.erase({c.accepted_ns, id});
      return false;
    }
    armTimerLocked(deadline);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

Server::Conn* Server::claim(uint64_t id) {
  std::lock_guard lk(parked_mu_);
  const auto it = parked_.find(id);
  if (it == parked_.end()) return nullptr;
  Conn* c = it->second;
  parked_.erase(it);
  by_deadline_.erase({c->deadline_ns, id});
  if (c->stranger) strangers_.erase({c->accepted_ns, id});
  return c;
}

void Server::armTimerLocked(uint64_t deadline_ns) {
  if (deadline_ns == UINT64_MAX || (timer_at_ != 0 && timer_at_ <= deadline_ns)) return;
  timer_at_ = deadline_ns;
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(deadline_ns / 1000000000);
  its.it_value.tv_nsec = static_cast<long>(deadline_ns % 1000000000);
  if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &its, nullptr) != 0) timer_at_ = 0;
}

void Server::sweep() {
  std::vector<Conn*> expired;
  {
    std::lock_guard lk(parked_mu_);
    const uint64_t now = sync::monotonicNs();
    while (!by_deadline_.empty() && by_deadline_.begin()->first <= now) {
      const uint64_t id = by_deadline_.begin()->second;
      by_deadline_.erase(by_deadline_.begin());
      const auto it = parked_.find(id);
      if (it == parked_.end()) continue;
      try {
        expired.push_back(it->second);
      } catch (const std::bad_alloc&) {
        by_deadline_.emplace(it->second->deadline_ns, id);  // the next sweep takes it
        break;
      }
      if (it->second->stranger) strangers_.erase({it->second->accepted_ns, id});
      parked_.erase(it);
    }
    timer_at_ = 0;
    if (!by_deadline_.empty()) armTimerLocked(std::max(by_deadline_.begin()->first, now + 1));
  }
  for (Conn* c : expired) closeConn(c);
}

bool Server::evictStranger(uint64_t min_age_ns) {
  Conn* victim = nullptr;
  {
    std::lock_guard lk(parked_mu_);
    if (strangers_.empty()) return false;
    const auto [accepted_ns, id] = *strangers_.begin();
    if (sync::monotonicNs() - accepted_ns < min_age_ns) return false;
    strangers_.erase(strangers_.begin());
    const auto it = parked_.find(id);
    if (it == parked_.end()) return false;  // never so: the two are changed together
    victim = it->second;
    parked_.erase(it);
    by_deadline_.erase({victim->deadline_ns, id});
  }
  closeConn(victim);
  return true;
}

bool Server::evictIdle() {
  Conn* victim = nullptr;
  {
    std::lock_guard lk(parked_mu_);
    // A parked connection belongs to the table: its fields may be read under the lock. The
    // look is bounded; strangers parked meanwhile are passed over.
    int looked = 0;
    for (auto pos = by_deadline_.begin(); pos != by_deadline_.end() && looked < kEvictScan;
         ++pos, ++looked) {
      const auto it = parked_.find(pos->second);
      if (it == parked_.end() || it->second->stranger) continue;
      // A body in progress is a request, not a waiting connection: evictUpload judges it.
      if (it->second->pending) continue;
      victim = it->second;
      parked_.erase(it);
      by_deadline_.erase(pos);
      break;
    }
  }
  if (victim == nullptr) return false;
  closeConn(victim);
  return true;
}

bool Server::makeRoom() {
  // A connection accepted a moment ago may be a client about to send its request, so a key
  // over its share goes before it; a keyed client's keep-alive connection and its upload go
  // only when no stranger is left.
  return evictStranger(kNewConnNs) || evictUpload(true) || evictStranger(0) || evictIdle() ||
         evictUpload(false);
}

void Server::uncountUploadLocked(uint64_t uploader) {
  const auto it = uploads_.find(uploader);
  if (it == uploads_.end()) return;
  if (--it->second == 0) uploads_.erase(it);
}

bool Server::evictUpload(bool over_share) {
  const size_t share = uploadShare(limits.max_conns, limits.upload_share_percent);
  std::lock_guard lk(body_mu_);
  UploadPicker pick(share, sync::monotonicNs());
  for (size_t i = 0; i < bodies_.size(); ++i) {
    const BodyWatch* w = bodies_[i];
    if (w->evicted) continue;
    const auto held = uploads_.find(w->uploader);
    pick.consider(i, held == uploads_.end() ? 0 : held->second,
                  w->got.load(std::memory_order_relaxed), w->start_ns);
  }
  const size_t at = over_share ? pick.overShare() : pick.trickling();
  if (at == UploadPicker::kNone) return false;
  BodyWatch* victim = bodies_[at];
  victim->evicted = true;
  uncountUploadLocked(victim->uploader);
  // Its stream now ends: a thread reading the body sees so at once, and a connection parked
  // waiting for more of it is woken by the poller and sees the same; either way the connection
  // closes (counted off the cap then).
  (void)::shutdown(victim->fd, SHUT_RDWR);
  return true;
}

void Server::closeConn(Conn* c) {
  std::unique_ptr<Conn> owned(c);
  if (!owned->stream) transport::closeFd(owned->fd);
  owned.reset();  // the stream closes the socket
  if (limits.max_conns != 0) active_conns_.fetch_sub(1);
  open_conns_.fetch_sub(1);
  metrics::conns_active.fetch_sub(1, std::memory_order_relaxed);
}

bool Server::leaveIdle() {
  size_t cur = idle_workers_.load();
  while (cur > 1 || open_conns_.load() == 0) {
    if (idle_workers_.compare_exchange_weak(cur, cur - 1)) {
      // A connection accepted meanwhile may have seen this thread as its
      // waiter: stay for it.
      if (cur == 1 && open_conns_.load() != 0) {
        idle_workers_.fetch_add(1);
        return false;
      }
      return true;
    }
  }
  return false;
}

void Server::workerMain() {
  // Entered already counted as idle (spawnWorker).
  for (;;) {
    epoll_event ev{};
    const int n = ::epoll_wait(epoll_fd_, &ev, 1, static_cast<int>(kIdleWaitMs));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {  // the epoll set is gone
      idle_workers_.fetch_sub(1);
      return;
    }
    if (n == 1 && ev.data.u64 == kTimerTag) {
      uint64_t ticks = 0;
      // Only the thread that takes the expiry sweeps.
      if (::read(timer_fd_, &ticks, sizeof ticks) == sizeof ticks) sweep();
      continue;
    }
    Conn* c = n == 1 && ev.data.u64 >= kFirstParkId ? claim(ev.data.u64) : nullptr;
    if (n == 1 && ev.data.u64 >= kFirstParkId && c == nullptr) continue;  // closed meanwhile
    if (n == 0 || c == nullptr) {
      // Nothing to do for a while, or the listener stops: end this thread
      // unless it is the last one waiting while connections are open, so a
      // parked connection always has someone to wake for it.
      const bool stop = stopping_.load();
      if ((stop || n == 0) && leaveIdle()) {
        if (stop) {
          const uint64_t one = 1;
          ignoreResult(::write(wake_fd_, &one, sizeof one), "pass the stop on");
        }
        return;
      }
      continue;
    }
    // Leaving the wait: make sure someone else waits while this thread is busy, however long
    // its request takes. While enough threads serve to keep every core busy, another one
    // would only take turns with them on the cores, and a request whose thread is put aside
    // for the others then waits for all of them: the next waiter is rather the first of these
    // threads to finish, and the watcher adds one only when none has finished for a while
    // (they are waiting for something, not using the cores).
    const unsigned serving = serving_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (idle_workers_.fetch_sub(1) == 1) {
      if (serving < 2 * usableCpus() || !watchForStall())
        ignoreResult(spawnWorker(), "retried on the next wake");
    }
    Outcome out = Outcome::Close;
    try {
      out = c->lingering ? dropRefused(*c) : serve(*c);
    } catch (...) {
      // Nothing may unwind out of a connection thread: out of memory while
      // setting the connection up ends just that connection.
    }
    serving_.fetch_sub(1, std::memory_order_relaxed);
    if (out == Outcome::Close || !park(*c)) closeConn(c);
    idle_workers_.fetch_add(1);
    finished_.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Server::watchForStall() {
  std::lock_guard lk(stall_mu_);
  if (!watcher_started_) {
    if (!sync::spawnDetached(sync::kDefaultStackBytes, [this] { stallWatcherMain(); })) return false;
    watcher_started_ = true;
  }
  watch_ = true;
  stall_cv_.notify_one();
  return true;
}

void Server::stallWatcherMain() {
  for (;;) {
    {
      std::unique_lock lk(stall_mu_);
      stall_cv_.wait(lk, [&] { return watch_ || stopping_.load(); });
      if (stopping_.load()) return;
      watch_ = false;
    }
    // Until a thread waits for ready connections again: while the serving threads go on
    // finishing requests, one of them soon becomes the waiter; when none has finished for a
    // whole check, they are all held up and a new thread takes the wait.
    uint64_t seen = finished_.load(std::memory_order_relaxed);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStallCheckMs));
      if (stopping_.load() || idle_workers_.load() > 0) break;
      const uint64_t now = finished_.load(std::memory_order_relaxed);
      if (now == seen) {
        ignoreResult(spawnWorker(), "checked again on the next stall");
        break;
      }
      seen = now;
    }
  }
}

namespace {

// Writes one of the transport's own answers. These never carry the
// compatibility header: they are the transport's, not a handler's.
bool writeOwnAnswer(transport::Stream& s, uint16_t status, std::string_view body, bool is_head,
                    std::string_view headers = {}) {
  fmt::memory_buffer head;
  formatHead(
      head,
      {.status = status, .content_length = body.size(), .close = true, .extra_headers = headers});
  return s.writeAll(
      {std::string_view(head.data(), head.size()), is_head ? std::string_view{} : body});
}

std::optional<std::string_view> copyOpt(std::pmr::memory_resource& arena,
                                        std::optional<std::string_view> s) {
  if (!s) return std::nullopt;
  if (s->empty()) return std::string_view{};
  char* p = static_cast<char*>(arena.allocate(s->size(), 1));
  std::memcpy(p, s->data(), s->size());
  return std::string_view(p, s->size());
}

// Whether the client of a request in progress has left, asked of its socket at most every
// kProbeEveryNs; the answer is remembered once it is yes. A client that gives up closes its
// socket, but the end of its stream alone does not say so: a client may also only half-close
// (send nothing more) and wait for its answer. Only a write tells the two apart: a socket
// closed for good answers it with a reset. So once the stream has ended, the probe sends the
// interim answer "100 Continue", which every HTTP/1.1 client reads past (only on a plain
// connection, from the connection's own thread and before the answer: anywhere else it
// could cut into the answer); the next look finds the reset of a client that has gone.
struct SocketProbe {
  int fd = -1;
  bool may_write = false;                // plain HTTP/1.1: an interim answer may be sent
  std::thread::id owner{};               // the connection's thread
  const bool* responded = nullptr;       // the answer has begun (owner's thread only)
  mutable std::atomic<uint64_t> next_ns{0};
  mutable std::atomic<bool> gone{false};
  mutable std::atomic<bool> asked{false};  // the interim answer was sent
};
constexpr uint64_t kProbeEveryNs = 20'000'000;
constexpr std::string_view kInterimContinue = "HTTP/1.1 100 Continue\r\n\r\n";

bool socketGone(const void* ctx) noexcept {
  const auto* p = static_cast<const SocketProbe*>(ctx);
  if (p->gone.load(std::memory_order_relaxed)) return true;
  const uint64_t now = sync::monotonicNs();
  if (now < p->next_ns.load(std::memory_order_relaxed)) return false;
  p->next_ns.store(now + kProbeEveryNs, std::memory_order_relaxed);
  pollfd pf{p->fd, POLLRDHUP, 0};
  if (::poll(&pf, 1, 0) <= 0) return false;
  if ((pf.revents & (POLLHUP | POLLERR)) != 0) {
    p->gone.store(true, std::memory_order_relaxed);
  } else if ((pf.revents & POLLRDHUP) != 0 && p->may_write &&
             std::this_thread::get_id() == p->owner && !*p->responded &&
             !p->asked.exchange(true, std::memory_order_relaxed)) {
    ignoreResult(::send(p->fd, kInterimContinue.data(), kInterimContinue.size(),
                        MSG_NOSIGNAL | MSG_DONTWAIT),
                 "a client that cannot take the interim answer is judged by its socket");
  }
  return p->gone.load(std::memory_order_relaxed);
}

// Waits on the CPU, for at most `budget_ns`, for the next bytes of a connection; true when
// something arrived (or the stream ended or failed, which the next read reports). Gives up as
// soon as the threads serving requests (`serving`, this one included) outnumber the cores.
bool awaitBriefly(int fd, uint64_t budget_ns, const std::atomic<unsigned>& serving) {
  const unsigned cpus = usableCpus();
  if (serving.load(std::memory_order_relaxed) > cpus) return false;
  if (spinning_threads.fetch_add(1, std::memory_order_relaxed) >= std::max(1u, cpus / 4)) {
    spinning_threads.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  const uint64_t end = sync::monotonicNs() + budget_ns;
  bool ready = false;
  do {
    char b = 0;
    const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ready = true;
      break;
    }
  } while (serving.load(std::memory_order_relaxed) <= cpus && sync::monotonicNs() < end);
  spinning_threads.fetch_sub(1, std::memory_order_relaxed);
  return ready;
}

}  // namespace

Server::Outcome Server::refuse(Conn& c, uint16_t status, std::string_view body, bool is_head,
                               std::string_view headers) {
  // Answer first: a client stalled half-way through its body, or waiting for "100 Continue",
  // must not hold the refusal back (nor a thread while it stalls). Then stop sending and
  // drop what still comes, parked between reads.
  (void)writeOwnAnswer(*c.stream, status, body, is_head, headers);
  c.stream->endSending();
  c.pending.reset();  // after the answer: its body may lie in the request's arena
  c.dropBuffered();
  c.lingering = true;
  c.linger_left = kRefusalDrainBytes;
  c.linger_until_ns = sync::monotonicNs() + kRefusalLingerNs;
  return dropRefused(c);
}

Server::Outcome Server::dropRefused(Conn& c) {
  // Woken after the allowance was used up: the client has left, or the socket failed.
  if (c.linger_full) return Outcome::Close;
  char scratch[16 * 1024];
  while (c.linger_left > 0) {
    ssize_t n = 0;
    do {
      n = ::recv(c.fd, scratch, std::min<uint64_t>(sizeof scratch, c.linger_left), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return sync::monotonicNs() < c.linger_until_ns ? Outcome::Park : Outcome::Close;
    if (n <= 0) return Outcome::Close;  // the client has gone, or the socket failed
    c.linger_left -= static_cast<uint64_t>(n);
  }
  // A client still sending is held up rather than reset at once: closing with its bytes unread
  // would reset the connection, and a client busy writing could lose the answer it has not yet
  // read. So nothing more is read; it leaves, or the time runs out.
  c.linger_full = true;
  return sync::monotonicNs() < c.linger_until_ns ? Outcome::Park : Outcome::Close;
}

Server::Outcome Server::serve(Conn& conn) {
  if (!conn.stream) {
    if (tls_srv != nullptr) {
      conn.stream = tls_srv->accept(conn.fd);
      if (!conn.stream) return Outcome::Close;
    } else {
      // A TLS client talking to a plain listener would get an answer it
      // cannot read; close on its first handshake byte instead.
      unsigned char first = 0;
      ssize_t n;
      do {
        n = ::recv(conn.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::Park;
      if (n <= 0 || first == 0x16) return Outcome::Close;
      conn.stream = std::make_unique<transport::PlainStream>(conn.fd);
    }
  }
  for (;;) {
    // A connection parked in the middle of a body goes on with that body.
    if (!conn.pending) {
      if (const auto out = takeHead(conn)) return *out;
    }
    Pending& p = *conn.pending;
    switch (readBody(conn)) {
      case BodyStep::Done:
        break;
      case BodyStep::Park:
        return Outcome::Park;
      case BodyStep::Close:
        return Outcome::Close;
      case BodyStep::TooLarge:
        return refuse(conn, 413, kTooLargeBody, p.is_head);
      case BodyStep::OverRequest:
        metrics::bump(metrics::request_budget_trips_total);
        return refuse(conn, 429, handler_->budgetBody(false), p.is_head);
      case BodyStep::OverPool:
        // No room came in time: the client may retry once other requests have ended.
        metrics::bump(metrics::request_budget_trips_total);
        return refuse(conn, 429, handler_->budgetBody(true), p.is_head);
    }
    if (const auto out = answer(conn)) return *out;
  }
}

std::optional<Server::Outcome> Server::takeHead(Conn& conn) {
  transport::Stream* const stream = conn.stream.get();
  httpparse::Head parsed;
  switch (conn.readHead(parsed)) {
    case Conn::HeadRead::Ok:
      break;
    case Conn::HeadRead::Park:
      return Outcome::Park;
    case Conn::HeadRead::Close:
      return Outcome::Close;
    case Conn::HeadRead::TooLarge:
      return refuse(conn, 431, kHeadTooLargeBody, false);
    case Conn::HeadRead::RepeatedHost:
      return refuse(conn, 400, kRepeatedHostBody, false);
    case Conn::HeadRead::BadHost:
      return refuse(conn, 400, kBadHostBody, false);
    case Conn::HeadRead::Bad:
      return refuse(conn, 400, kBadRequestBody, false);
  }
  if (conn.answered_ns != 0) {
    // One long pause (a client that came back after a while) is held to a bound so that
    // the average returns to a quick client's gap within a few requests.
    const uint64_t gap = std::min(sync::monotonicNs() - conn.answered_ns, 4 * kSpinCapNs);
    conn.gap_ns = conn.gap_ns == kNoGap ? gap : (3 * conn.gap_ns + gap) / 4;
    conn.answered_ns = 0;
  }
  const httpparse::Head* const head = &parsed;
  const bool is_head = head->method == httpparse::Method::HEAD;
  const std::string_view method = httpparse::methodName(head->method);

  // Peers post batches of log records: with a proven token they get the whole body cap, like
  // a bulk request, and the request budget leaves room for the body and its parse.
  const bool inter_node = handler_->fromPeer(*head);
  const size_t budget_bytes = inter_node && limits.max_request_bytes != 0
                                  ? std::max(limits.max_request_bytes, limits.max_body_bytes * 4)
                                  : limits.max_request_bytes;
  Pending& p = conn.pending.emplace(budget_bytes);
  p.is_head = is_head;
  p.inter_node = inter_node;
  p.keep_alive = head->keepAlive();
  p.http11 = head->http11;
  p.chunked = head->chunked;
  p.length = head->chunked ? 0 : head->content_length.value_or(0);
  p.budget_bytes = budget_bytes;
  Request& req = p.req;
  req.method = method;
  req.routed = head->routed;
  req.budget = &p.budget;
  try {
    auto& arena = p.arena;
    req.target = *copyOpt(arena, head->target);
    req.content_type = copyOpt(arena, head->content_type);
    req.host = copyOpt(arena, head->host);
    req.origin = copyOpt(arena, head->origin);
    req.cluster_token = copyOpt(arena, head->cluster_token);
    req.relay_key = copyOpt(arena, head->relay_key);
    if (head->authorization) {
      req.authorization = copyOpt(arena, head->authorization);
    } else if (auto k = head->api_key ? head->api_key : head->algolia_api_key) {
      const std::string bearer = fmt::format("Bearer {}", *k);
      req.authorization = copyOpt(arena, bearer);
    }
  } catch (const std::bad_alloc&) {
    // Nothing can be answered without the request's head: the connection ends.
    return Outcome::Close;
  }
  const std::string_view path = req.path();

  const auto gate = handler_->gate({.method = method,
                                    .path = path,
                                    .authorization = req.authorization,
                                    .cluster_token = req.cluster_token,
                                    .host = req.host,
                                    .origin = head->origin,
                                    .page_script = head->page_script,
                                    .routed = req.routed,
                                    .relay_key = req.relay_key,
                                    .has_body = head->chunked || p.length > 0});
  if (!gate.pass) return refuse(conn, gate.status(), gate.body(), is_head, gate.headers());
  req.key = gate.key;
  req.keyless_client = keylessClient(gate, conn.peer);
  conn.uploader = uploaderOf(gate, conn.peer);
  // The body and the request's work count against its key's share of the budget of all
  // requests.
  p.budget.setKey(conn.uploader);

  // Where the path and the key decide, a request its key may not make is refused before
  // its body is read: a read key's upload is not taken in only to be refused.
  const bool has_body = head->chunked || p.length > 0;
  if (has_body) {
    CaptureResponder early;
    early.arena = &p.arena;
    bool refused = false;
    try {
      refused = handler_->refuseFromHead(p.arena, req, early.responder());
    } catch (const std::bad_alloc&) {
      // Out of budget this early: the request goes on and the router decides as usual.
    }
    if (refused && (early.lost || early.status == 0))
      return refuse(conn, 500, kOutOfMemoryBody, is_head);
    if (refused) return refuse(conn, early.status, early.body, is_head);
  }

  const auto expectation = httpparse::expectationOf(*head);
  if (expectation == httpparse::Expectation::unknown)
    return refuse(conn, 417, kExpectationFailedBody, is_head);

  p.cap = endsWith(path, "/_bulk") || inter_node ? limits.max_body_bytes
                                                 : std::min(limits.max_body_bytes, kSmallBodyCap);
  // A body known to be too large is refused before any of it is read, and so is one that
  // alone would not fit the request's budget; a client waiting for "100 Continue" then sends
  // nothing at all.
  if (p.length > p.cap) return refuse(conn, 413, kTooLargeBody, is_head);
  // A body that fills the budget with the arena's first block leaves nothing to work with.
  if (budget_bytes != 0 && p.length != 0 && p.length + kArenaFirstBlock >= budget_bytes) {
    metrics::bump(metrics::request_budget_trips_total);
    return refuse(conn, 429, handler_->budgetBody(false), is_head);
  }
  // The body sits beside the arena, not in it, and counts against the request's budget all
  // the same.
  if (budget_bytes != 0 && p.length != 0)
    p.budget.setLimit(budget_bytes - static_cast<size_t>(p.length));

  if (expectation == httpparse::Expectation::continue_ &&
      !stream->writeAll({"HTTP/1.1 100 Continue\r\n\r\n"}))
    return Outcome::Close;
  // A body not already here is watched while it arrives (see evictUpload).
  if (head->chunked || p.length > conn.buffered().size())
    p.watch.emplace(*this, conn.fd, conn.uploader);
  conn.body_moved_ns = sync::monotonicNs();
  return std::nullopt;
}

bool Server::growBody(Pending& p, size_t need) {
  // How long a body waits for room in the budget of all requests before its 429.
  constexpr auto kRoomWait = std::chrono::milliseconds(2000);
  constexpr size_t kFirstStep = 64 * 1024;
  if (need <= p.body_room) return true;
  // A chunked body is held no further than its cap, nor than what fits its request's budget
  // (beyond that it is refused at once).
  const size_t most = !p.chunked            ? static_cast<size_t>(p.length)
                      : p.budget_bytes != 0 ? std::min(p.cap, p.budget_bytes)
                                            : p.cap;
  size_t room = std::min(most, std::max({need, 2 * p.body_room, kFirstStep}));
  // A peer's replication is never turned away: it joins the budget when admitted, forced.
  if (!p.inter_node) {
    mem_budget::Pool& pool = mem_budget::processPool();
    // Each step asks for a useful amount, so that near a full budget a body does not creep on
    // by the byte.
    const size_t step = std::min(most, std::max(need, p.body_len + kFirstStep));
    const auto start = std::chrono::steady_clock::now();
    const auto left = p.room_waited < kRoomWait ? kRoomWait - p.room_waited
                                                : std::chrono::steady_clock::duration{};
    const bool got = p.claim.growTo(pool, step, most, start + left, p.budget.key());
    p.room_waited += std::chrono::steady_clock::now() - start;
    if (!got) return false;
    if (pool.on()) room = std::max(need, std::min(room, p.claim.held()));
  }
  char* grown = static_cast<char*>(std::realloc(p.body, room));
  if (grown == nullptr) return false;
  p.body = grown;
  p.body_room = room;
  return true;
}

Server::BodyStep Server::readBody(Conn& conn) {
  Pending& p = *conn.pending;
  bool flowing = false;  // bytes came in this call
  const auto moved = [&](size_t n) {
    conn.body_moved_ns = sync::monotonicNs();
    if (p.watch) p.watch->count(n);
    flowing = true;
  };
  // A body that is streaming in runs dry for a moment now and then: wait a little for its
  // next bytes rather than park and be woken through the poller for each of them. A body
  // that brought nothing (a stalled one) parks at once.
  const auto more = [&] {
    if (!flowing) return false;
    flowing = false;
    pollfd pf{conn.fd, POLLIN, 0};
    return ::poll(&pf, 1, kBodyPauseMs) > 0;
  };
  if (p.chunked) {
    using St = httpparse::ChunkedDecoder::Status;
    BodyStep fail = BodyStep::Done;
    const auto sink = [&](std::string_view piece) {
      if (fail != BodyStep::Done) return;
      if (p.body_len + piece.size() > p.cap) {
        fail = BodyStep::TooLarge;
        return;
      }
      // Past what its request's budget can hold: refused at once, never after a wait for room
      // it could not use.
      if (p.budget_bytes != 0 && p.body_len + piece.size() + kArenaFirstBlock >= p.budget_bytes) {
        fail = BodyStep::OverRequest;
        return;
      }
      if (!growBody(p, p.body_len + piece.size())) {
        fail = BodyStep::OverPool;
        return;
      }
      std::memcpy(p.body + p.body_len, piece.data(), piece.size());
      p.body_len += piece.size();
    };
    for (;;) {
      ssize_t got = 0;
      const St st = conn.decodeChunkedNow(p.dec, sink, got);
      if (fail != BodyStep::Done) return fail;
      if (st == St::Error) return BodyStep::Close;  // bad framing
      if (st == St::Done) break;
      if (got == transport::Stream::kWouldBlock) {
        if (more()) continue;
        return BodyStep::Park;
      }
      if (got <= 0) return BodyStep::Close;  // the stream ended or failed
      moved(static_cast<size_t>(got));
    }
    if (p.budget_bytes != 0) {
      if (p.body_len + kArenaFirstBlock >= p.budget_bytes) return BodyStep::OverRequest;
      p.budget.setLimit(p.budget_bytes - p.body_len);
    }
  } else {
    const size_t len = static_cast<size_t>(p.length);
    while (p.body_len < len) {
      if (!growBody(p, std::min(len, p.body_len + 1))) return BodyStep::OverPool;
      const size_t want = std::min(p.body_room, len) - p.body_len;
      size_t n = conn.takeBuffered(p.body + p.body_len, want);
      if (n == 0) {
        const ssize_t got = conn.stream->readNow(p.body + p.body_len, want);
        if (got == transport::Stream::kWouldBlock) {
          if (more()) continue;
          return BodyStep::Park;
        }
        if (got <= 0) return BodyStep::Close;
        n = static_cast<size_t>(got);
        moved(n);
      }
      p.body_len += n;
    }
  }
  p.watch.reset();
  p.req.body = std::string_view(p.body == nullptr ? "" : p.body, p.body_len);
  return BodyStep::Done;
}

std::optional<Server::Outcome> Server::answer(Conn& conn) {
  Pending& p = *conn.pending;
  transport::Stream* const stream = conn.stream.get();
  const bool is_head = p.is_head;
  // Admission: the body, already held in the budget of all requests, moves to the request.
  if (!admit(p.budget, p.inter_node, p.body_len, p.claim.handOver())) {
    metrics::bump(metrics::request_budget_trips_total);
    (void)writeOwnAnswer(*stream, 429, handler_->budgetBody(true), is_head);
    stream->lingerClose();
    return Outcome::Close;
  }

  HttpResponder rsp;
  SocketProbe probe{.fd = conn.fd,
                    .may_write = tls_srv == nullptr && p.http11,
                    .owner = std::this_thread::get_id(),
                    .responded = &rsp.responded};
  p.req.client = {.gone = &socketGone, .ctx = &probe};
  rsp.stream = stream;
  rsp.is_head = is_head;
  rsp.keep_alive = p.keep_alive;
  bool out_of_memory = false;
  try {
    handler_->handle(p.arena, p.req, rsp.responder());
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (...) {
    // Nothing may unwind out of a connection thread; an escaped error is
    // answered like a handler that gave no answer.
  }
  if (!rsp.responded) {
    if (p.budget.tripped()) {
      metrics::bump(metrics::request_budget_trips_total);
      (void)writeOwnAnswer(*stream, 429, handler_->budgetBody(p.budget.trippedPool()), is_head);
    } else {
      (void)writeOwnAnswer(*stream, 500, out_of_memory ? kOutOfMemoryBody : kEmptyResponseBody,
                           is_head);
    }
    stream->lingerClose();
    return Outcome::Close;
  }
  conn.pending.reset();
  if (rsp.broken) return Outcome::Close;
  conn.served = true;
  if (!rsp.keep_alive) {
    // Pipelined requests after a closing one go unanswered; let the client
    // read this answer before the close.
    if (!conn.buffered().empty()) stream->lingerClose();
    return Outcome::Close;
  }
  // A client that waits for this answer has sent nothing more yet: park, unless it is
  // one that asks again at once.
  if (conn.buffered().empty() && !stream->hasPending()) {
    conn.answered_ns = sync::monotonicNs();
    if (conn.gap_ns > kQuickGapNs ||
        !awaitBriefly(conn.fd, std::clamp(2 * conn.gap_ns, kSpinFloorNs, kSpinCapNs), serving_))
      return Outcome::Park;
  }
  return std::nullopt;
}

}  // namespace kvl::server::http
