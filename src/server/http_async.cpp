// The event loop, the parser glue, the workers' request path and the answer
// buffers of the event-loop transport.
#include "server/http_async.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory_resource>
#include <new>

#include <fmt/format.h>

#include "fsx.h"
#include "mem_budget.h"
#include "server/metrics.h"
#include "server/upload_share.h"
#include "sync.h"
#include "transport/net.h"

namespace kvl::server::http_async {
namespace {

constexpr uint64_t kListenTag = ~uint64_t{0};     // userdata of the listening socket
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;   // userdata of the eventfd
constexpr size_t kReadChunk = 64 * 1024;          // one read takes at most this
constexpr size_t kHeadChunk = 16 * 1024;          // a head buffer grows by about this
constexpr size_t kRefusalDrainBytes = 64 * 1024;  // of a refused request, dropped after answering
constexpr size_t kMaxEvents = 256;
constexpr int kMaxReadsPerEvent = 32;
// Time-outs are checked this often; the wait never sleeps longer.
constexpr int kSweepMs = 100;
constexpr uint64_t kMsNs = 1000000;
// A lingering close lasts this long at most, and ends once the peer is quiet this long.
constexpr uint64_t kLingerNs = 2000 * kMsNs;
constexpr uint64_t kLingerQuietNs = 500 * kMsNs;
// How long a body waits for room in the budget of all requests before its 429.
constexpr uint64_t kRoomWaitNs = 2000 * kMsNs;

// The size a read buffer grows to for `need` bytes: by half again, never past `most`.
size_t grownCap(size_t need, size_t most) {
  return std::max(need, std::min(need + need / 2 + 128, most));
}
// A refused client is given less: it has sent nothing we serve.
constexpr uint64_t kRefusalLingerNs = 1000 * kMsNs;
constexpr size_t kArenaFirstBlock = 4096;
// At the slot cap, a connection without a complete head that was accepted less than this long
// ago may still be a client sending its first request: it is spared while a key's uploads over
// its share can make room instead.
constexpr uint64_t kNewConnNs = 100 * kMsNs;

// What a connection's peer has left in its socket, looked at without taking any of it.
enum class PeerInput { silent, waiting, gone };
PeerInput peerInput(int fd) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return PeerInput::waiting;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PeerInput::silent;
  return PeerInput::gone;  // the end of its stream with nothing before it, or a reset
}

// Waits for a request's head: a new connection, or a served one kept alive.
bool awaitsHead(const Conn& c) {
  return c.state == State::reading && !c.head_found;
}

// Has proven nothing: no complete head yet and never served (so no key shown), or refused.
bool isStranger(const Conn& c) {
  return (awaitsHead(c) && !c.served) || c.state == State::lingering;
}

// The tenants of the worker pool that are no scoped key: only their addresses are used.
constexpr char kAdminTenant = 'a';
constexpr char kNoKeyTenant = 'n';

// The status lines of this transport name only the codes the API layers use;
// every other code reads "OK".
std::string_view shortReason(uint16_t status) {
  switch (status) {
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "OK";
  }
}

bool containsIgnoreCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (httpparse::equalsIgnoreCase(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

// HTTP/1.1 keeps the connection and HTTP/1.0 does not, unless a Connection
// header names "close" or "keep-alive"; then it stays exactly when
// "keep-alive" is named, so a header naming both keeps it.
bool keepAliveOf(const httpparse::Head& h) {
  if (h.connection) {
    const bool ka = containsIgnoreCase(*h.connection, "keep-alive");
    if (ka || containsIgnoreCase(*h.connection, "close")) return ka;
  }
  return h.http11;
}

// Where the head's closing empty line ends, looking only at bytes from
// `from` on, so a head arriving in many small pieces is scanned once.
bool headEndIn(std::string_view buf, size_t from) {
  for (size_t i = buf.find('\n', from); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return true;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return true;
  }
  return false;
}

// An answer head: status line, content type, content length, connection, the compatibility
// header while that flavour is on, `extra_headers` and the empty line.
void formatHead(fmt::memory_buffer& head, const Conn& c, uint16_t status,
                std::string_view content_type, size_t body_len, std::string_view extra_headers) {
  fmt::format_to(std::back_inserter(head),
                 "HTTP/1.1 {} {}\r\ncontent-type: {}\r\ncontent-length: {}\r\nconnection: {}\r\n",
                 status, shortReason(status), content_type, body_len,
                 c.keep_alive ? "keep-alive" : "close");
  if (http::es8_flavor.load(std::memory_order_relaxed))
    fmt::format_to(std::back_inserter(head), "X-Elastic-Product: Elasticsearch\r\n");
  head.append(extra_headers.data(), extra_headers.data() + extra_headers.size());
  fmt::format_to(std::back_inserter(head), "\r\n");
}

void bufferedWriteHeaders(void* ctx, uint16_t status, std::string_view content_type,
                          std::string_view headers, std::string_view body) {
  auto* r = static_cast<BufferedResponder*>(ctx);
  if (r->responded) return;
  r->responded = true;
  Conn& c = *r->conn;
  try {
    fmt::memory_buffer head;
    formatHead(head, c, status, content_type, body.size(), headers);
    const size_t n = head.size() + (r->is_head ? 0 : body.size());
    // The answer outlives the request's arena until a client, perhaps a slow one, has read it
    // all: the buffer takes over the room the request held in the budget of all requests, and
    // is counted there until it is freed.
    if (r->budget != nullptr) c.claim.takeOver(*r->budget, n);
    c.resp.reserve(n);
    c.resp.append(head.data(), head.size());
    if (!r->is_head) c.resp.append(body);
  } catch (const std::bad_alloc&) {
    // What was appended goes out; the client sees a short answer and the
    // close, never a hang.
    c.keep_alive = false;
  }
}

void bufferedWrite(void* ctx, uint16_t status, std::string_view content_type,
                   std::string_view body) {
  bufferedWriteHeaders(ctx, status, content_type, {}, body);
}

void bufferedJson(void* ctx, uint16_t status, std::string_view body) {
  bufferedWrite(ctx, status, http::kJsonContentType, body);
}

}  // namespace

const http::Responder::VTable BufferedResponder::vtable = {&bufferedJson, &bufferedWrite,
                                                           &bufferedWriteHeaders};

void writeHead(Conn& c, uint16_t status, std::string_view content_type, size_t body_len,
               std::string_view extra_headers) {
  fmt::memory_buffer head;
  formatHead(head, c, status, content_type, body_len, extra_headers);
  c.resp.append(head.data(), head.size());
}

std::string_view errName(AsyncErr e) {
  switch (e) {
    case AsyncErr::OutOfMemory:
      return "OutOfMemory";
    case AsyncErr::BadAddress:
      return "BadAddress";
    case AsyncErr::SocketFailed:
      return "SocketFailed";
    case AsyncErr::ListenFailed:
      return "ListenFailed";
    case AsyncErr::SystemResources:
      return "SystemResources";
    case AsyncErr::Unexpected:
      return "Unexpected";
  }
  return "Unexpected";
}

AsyncServerImpl::AsyncServerImpl(const http::Handler* handler, const Options& opts)
    : handler_(handler), opts_(opts) {}

std::expected<std::unique_ptr<AsyncServerImpl>, AsyncErr> AsyncServerImpl::init(
    const http::Handler* handler, std::string_view host, uint16_t port, const Options& opts) {
  std::unique_ptr<AsyncServerImpl> s;
  try {
    s.reset(new AsyncServerImpl(handler, opts));
    const size_t n = opts.max_conns == 0 ? 1 : opts.max_conns;
    s->conns_ = std::make_unique<Conn[]>(n);
    s->n_conns_ = n;
    s->free_slots_.reserve(n);
    s->outbox_.reserve(n);
    s->outbox_spare_.reserve(n);
    // Pushed from the highest down, so slot 0 is taken first.
    for (size_t i = n; i-- > 0;) {
      s->conns_[i].slot = static_cast<uint32_t>(i);
      s->free_slots_.push_back(static_cast<uint32_t>(i));
    }
  } catch (const std::bad_alloc&) {
    // Start-up: the caller reports the error.
    return std::unexpected(AsyncErr::OutOfMemory);
  }

  auto poll = poller::EpollPoller::create();
  if (!poll) return std::unexpected(AsyncErr::SocketFailed);
  s->poll_ = std::move(*poll);

  const std::string_view addr = host.empty() || host == "localhost" ? "127.0.0.1" : host;
  if (!transport::isStrictIpv4(addr)) return std::unexpected(AsyncErr::BadAddress);
  auto fd = transport::listenTcp({.host = addr, .port = port, .backlog = 1024});
  if (!fd) return std::unexpected(AsyncErr::ListenFailed);
  s->listen_fd_ = *fd;
  const int fl = ::fcntl(*fd, F_GETFL);
  if (fl < 0 || ::fcntl(*fd, F_SETFL, fl | O_NONBLOCK) != 0)
    return std::unexpected(AsyncErr::SocketFailed);
  s->port_ = transport::boundPort(*fd);

  s->event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->event_fd_ < 0) return std::unexpected(AsyncErr::SocketFailed);
  if (!s->poll_.add(s->listen_fd_, poller::kIn, kListenTag) ||
      !s->poll_.add(s->event_fd_, poller::kIn, kWakeTag))
    return std::unexpected(AsyncErr::SocketFailed);

  auto pool = workerpool::Pool::create(
      {.threads = opts.worker_threads != 0 ? opts.worker_threads : workerpool::defaultThreads(),
       .queue_cap = opts.queue_cap,
       .key_share_percent = opts.key_share_percent,
       .stack_bytes = sync::kDefaultStackBytes,
       .ctx = s.get(),
       .process = &AsyncServerImpl::processJob});
  if (!pool) {
    switch (pool.error()) {
      case workerpool::PoolErr::OutOfMemory:
        return std::unexpected(AsyncErr::OutOfMemory);
      case workerpool::PoolErr::SystemResources:
        return std::unexpected(AsyncErr::SystemResources);
      case workerpool::PoolErr::Unexpected:
        return std::unexpected(AsyncErr::Unexpected);
    }
  }
  s->pool_ = std::move(*pool);
  return s;
}

AsyncServerImpl::~AsyncServerImpl() {
  // Workers finish what is queued and hand it to the outbox, which nobody
  // drains any more; then every socket still open is closed here.
  if (pool_) pool_->stop();
  for (size_t i = 0; i < n_conns_; ++i)
    if (conns_[i].fd >= 0) transport::closeFd(conns_[i].fd);
  if (listen_fd_ >= 0) transport::closeFd(listen_fd_);
  if (event_fd_ >= 0) transport::closeFd(event_fd_);
}

void AsyncServerImpl::stop() {
  stopping_.store(true);
  const uint64_t one = 1;
  ignoreResult(::write(event_fd_, &one, sizeof one), "the loop also wakes within a second");
}

void AsyncServerImpl::run() {
  std::array<poller::Event, kMaxEvents> events;
  while (!stopping_.load(std::memory_order_relaxed)) {
    if (opts_.before_wait != nullptr) opts_.before_wait(opts_.hook_ctx);
    auto n = poll_.wait(events, kSweepMs);
    ++waits_;
    const size_t got = n ? *n : 0;  // a failed wait (interrupted) only sweeps
    for (size_t i = 0; i < got; ++i) {
      const poller::Event& ev = events[i];
      if (ev.userdata == kWakeTag) {
        drainOutbox();
      } else if (ev.userdata == kListenTag) {
        acceptAll();
      } else if (ev.userdata < n_conns_) {
        // A connection closed while this batch is handled (made room for another) may have
        // left events in it; they must not reach the client accepted into its slot since,
        // whose own events come with the next wait. A stale hang-up would close it unanswered.
        Conn& c = conns_[ev.userdata];
        if (c.accepted_after_wait != waits_) onEvent(c, ev);
      }
    }
    const uint64_t now = sync::monotonicNs();
    if (now - last_sweep_ns_ >= kSweepMs * kMsNs) {
      last_sweep_ns_ = now;
      sweep(now);
    }
  }
}

uint32_t AsyncServerImpl::interest(const Conn& c, uint32_t base) const {
  // Once the peer has half-closed, its read hang-up would be reported at
  // every wait; errors and full hang-ups still come without asking.
  return c.peer_closed ? base : base | poller::kRdHup;
}

void AsyncServerImpl::onEvent(Conn& c, const poller::Event& ev) {
  if (c.state == State::free) return;
  if (c.state == State::processing) {
    // A worker holds the slot. A full hang-up takes the socket out of the
    // epoll set (so it is not reported again and again) and closes it once
    // the worker has handed the slot back; a half-close still gets its
    // answer. Either way the request's probe now says the client has left.
    if (ev.hup && !c.closing) {
      c.gone.store(true, std::memory_order_relaxed);
      c.closing = true;
      ignoreResult(poll_.remove(c.fd), "the socket is closed at hand-back anyway");
    } else if (ev.rdhup && !c.peer_closed && !c.closing) {
      c.peer_closed = true;
      if (!poll_.modify(c.fd, interest(c, 0), c.slot)) {
        c.gone.store(true, std::memory_order_relaxed);
        c.closing = true;
        ignoreResult(poll_.remove(c.fd), "closed at hand-back");
        return;
      }
      askPeer(c);
    }
    return;
  }
  if (ev.hup) {
    closeConn(c);
    return;
  }
  if (ev.rdhup && !c.peer_closed) {
    // The peer sends nothing more: what it has sent is still read and
    // answered; the end of its stream then closes the connection.
    c.peer_closed = true;
    const uint32_t base = c.state == State::writing ? poller::kOut : poller::kIn;
    if (!poll_.modify(c.fd, interest(c, base), c.slot)) {
      closeConn(c);
      return;
    }
  }
  if ((c.state == State::reading || c.state == State::lingering) && (ev.readable || ev.rdhup)) {
    onRead(c);
  } else if (c.state == State::writing && ev.writable) {
    onWrite(c);
  }
}

Conn* AsyncServerImpl::evictable() {
  // A request being run or answered is never taken. Strangers (no complete head yet, so no key
  // proven, or refused) go first, the oldest first; one accepted a moment ago may be a client
  // about to send its request, so a key over its share goes before it. Then the keep-alive
  // connection idle longest, then the slowest trickling upload.
  Conn* stranger = nullptr;
  Conn* idle = nullptr;
  size_t uploads = 0;
  const uint64_t now = sync::monotonicNs();
  const auto uploading = [](const Conn& c) { return c.state == State::reading && c.gated; };
  for (size_t i = 0; i < n_conns_; ++i) {
    Conn& c = conns_[i];
    if (isStranger(c)) {
      if (stranger == nullptr || c.phase_ns < stranger->phase_ns) stranger = &c;
    } else if (awaitsHead(c)) {
      if (idle == nullptr || c.phase_ns < idle->phase_ns) idle = &c;
    } else if (uploading(c)) {
      ++uploads;
    }
  }
  if (stranger != nullptr && now - stranger->phase_ns >= kNewConnNs) return stranger;
  Conn* over = nullptr;
  Conn* trickling = nullptr;
  if (uploads > 0) {
    const size_t share = http::uploadShare(n_conns_, opts_.upload_share_percent);
    upload_counts_.clear();
    try {
      for (size_t i = 0; i < n_conns_; ++i)
        if (uploading(conns_[i])) ++upload_counts_[conns_[i].uploader];
    } catch (const std::bad_alloc&) {
      upload_counts_.clear();  // no counts: only the trickling rule applies
    }
    http::UploadPicker pick(share, now);
    for (size_t i = 0; i < n_conns_; ++i) {
      const Conn& c = conns_[i];
      if (!uploading(c)) continue;
      const auto held = upload_counts_.find(c.uploader);
      const size_t got = c.read_len > c.parsed.head_len ? c.read_len - c.parsed.head_len : 0;
      pick.consider(i, held == upload_counts_.end() ? 0 : held->second, got, c.body_ns);
    }
    if (pick.overShare() != http::UploadPicker::kNone) over = &conns_[pick.overShare()];
    if (pick.trickling() != http::UploadPicker::kNone) trickling = &conns_[pick.trickling()];
  }
  if (over != nullptr) return over;
  if (stranger != nullptr) return stranger;
  return idle != nullptr ? idle : trickling;
}

size_t AsyncServerImpl::freeSlots() {
  std::lock_guard lk(conns_mu_);
  return free_slots_.size();
}

bool AsyncServerImpl::settleYoungStrangers() {
  // A connection accepted a moment ago may be a client whose whole request already waits in
  // its socket, or one that has already left: the loop has not yet read the one nor handled the
  // other's hang-up, as both come with its next wait. Taking the oldest stranger then could drop
  // a request while dead connections keep their slots. So their input is taken now: a stranger's
  // waiting bytes are read (a complete request goes to the workers and is no stranger any more),
  // and a connection waiting for a head whose peer has gone is closed, which loses nothing.
  // Only while every stranger is young, as an old one makes room at no cost; stops at the first
  // connection closed, and looks at each connection once between two waits, so a batch of
  // accepts at the cap costs at most one look at each.
  const uint64_t now = sync::monotonicNs();
  const auto waiting = [](const Conn& c) { return awaitsHead(c) || c.state == State::lingering; };
  bool young = false;
  for (size_t i = 0; i < n_conns_; ++i) {
    const Conn& c = conns_[i];
    if (!isStranger(c)) continue;
    if (now - c.phase_ns >= kNewConnNs) return false;
    young = true;
  }
  if (!young) return false;
  // Out of descriptors there may be free slots already: what counts is a connection closed.
  const size_t free_before = freeSlots();
  for (size_t i = 0; i < n_conns_; ++i) {
    Conn& c = conns_[i];
    if (!waiting(c) || c.settled_after_wait == waits_) continue;
    PeerInput in = peerInput(c.fd);
    if (in == PeerInput::waiting && isStranger(c)) {
      onRead(c);
      if (freeSlots() > free_before) return true;
      if (!waiting(c)) continue;
      // What came before the end of a stream is read first; the end shows only then.
      in = peerInput(c.fd);
    }
    if (in == PeerInput::gone) {
      closeConn(c);
      return true;
    }
    c.settled_after_wait = waits_;
  }
  return false;
}

bool AsyncServerImpl::makeRoom() {
  if (settleYoungStrangers()) return true;
  Conn* victim = evictable();
  if (victim == nullptr) return false;
  closeConn(*victim);
  return true;
}

void AsyncServerImpl::acceptAll() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors: make room the same way as for slots, so the
      // pending connection is taken at the next readiness report.
      if ((errno == EMFILE || errno == ENFILE) && makeRoom()) continue;
      return;  // nothing more now, or an error: the next readiness retries
    }
    transport::tuneSocket(fd);
    uint32_t slot = UINT32_MAX;
    {
      std::lock_guard lk(conns_mu_);
      if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
      }
    }
    if (slot == UINT32_MAX && makeRoom()) {
      std::lock_guard lk(conns_mu_);
      slot = free_slots_.back();  // the slot just set free
      free_slots_.pop_back();
    }
    if (slot == UINT32_MAX) {  // every slot busy with a request: no answer, no count
      transport::closeFd(fd);
      continue;
    }
    Conn& c = conns_[slot];
    const uint64_t now = sync::monotonicNs();
    c.fd = fd;
    c.state = State::reading;
    c.read_len = 0;
    c.write_off = 0;
    c.resp.clear();
    c.keep_alive = true;
    c.head_found = false;
    c.scanned = 0;
    c.closing = false;
    c.gated = false;
    c.key = nullptr;
    c.served = false;
    c.peer_closed = false;
    c.asked = false;
    c.linger = false;
    c.short_linger = false;
    c.preflight = false;
    c.peer = http::peerUploader(reinterpret_cast<const sockaddr*>(&peer), peer_len);
    c.uploader = 0;
    c.keyless_client = 0;
    c.phase_ns = now;
    c.progress_ns = now;
    c.accepted_after_wait = waits_;
    c.settled_after_wait = 0;
    c.gone.store(false, std::memory_order_relaxed);
    if (!poll_.add(fd, interest(c, poller::kIn), slot)) closeConn(c);
  }
}

bool AsyncServerImpl::growReadBuf(Conn& c, size_t need, size_t most) {
  if (c.read_cap >= need) return true;
  const size_t cap = grownCap(need, most);
  const size_t add = cap - c.read_cap;
  const size_t held = buffered_.load(std::memory_order_relaxed);
  // An admitted body's growth is held in the budget of all requests first (claimBody); where
  // that budget is the tighter bound, it alone holds the body back.
  const mem_budget::Pool& pool = mem_budget::processPool();
  const bool pool_bounds = c.gated && !c.from_peer && pool.on() &&
                           pool.limit() <= opts_.max_buffered_bytes;
  if (opts_.max_buffered_bytes != 0 && !pool_bounds && held + add > opts_.max_buffered_bytes &&
      !makeBufferRoom(c, add))
    return false;
  try {
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (c.read_len > 0) std::memcpy(bigger.get(), c.read_buf.get(), c.read_len);
    c.read_buf = std::move(bigger);
    c.read_cap = cap;
  } catch (const std::bad_alloc&) {
    // The read buffer stays as it was; the caller refuses or closes the connection.
    return false;
  }
  buffered_.fetch_add(add, std::memory_order_relaxed);
  return true;
}

bool AsyncServerImpl::makeBufferRoom(const Conn& self, size_t add) {
  // Bytes of heads not yet complete belong to clients that have proven nothing: they must not
  // take the room that requests (an admin's among them) need. So the buffers of connections
  // that have never sent a complete head go first, the oldest first.
  while (buffered_.load(std::memory_order_relaxed) + add > opts_.max_buffered_bytes) {
    Conn* oldest = nullptr;
    for (size_t i = 0; i < n_conns_; ++i) {
      Conn& o = conns_[i];
      if (&o == &self || o.state != State::reading || o.head_found || o.served || o.read_cap == 0)
        continue;
      if (oldest == nullptr || o.phase_ns < oldest->phase_ns) oldest = &o;
    }
    if (oldest == nullptr) return false;
    closeConn(*oldest);
  }
  return true;
}

void AsyncServerImpl::freeBuffers(Conn& c) {
  buffered_.fetch_sub(c.read_cap, std::memory_order_relaxed);
  c.read_buf.reset();
  c.read_cap = 0;
  std::string().swap(c.resp);
}

void AsyncServerImpl::onRead(Conn& c) {
  // One fast sender must not keep the loop from everyone else: after this
  // many reads the rest waits for the next (level-triggered) report.
  for (int rounds = 0; rounds < kMaxReadsPerEvent; ++rounds) {
    if (c.state == State::lingering) {
      // Woken after the allowance was used up: only the peer's leaving is watched then.
      if (c.linger_left == 0) {
        closeConn(c);
        return;
      }
      // Bytes that will never be used: drop them without buffering.
      char scratch[16 * 1024];
      const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof scratch, c.linger_left));
      ssize_t n;
      do {
        n = ::recv(c.fd, scratch, want, 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        closeConn(c);  // the peer has gone
        return;
      }
      c.progress_ns = sync::monotonicNs();
      c.linger_left -= std::min(c.linger_left, static_cast<uint64_t>(n));
      if (c.linger_left == 0) {
        // A client still sending is held up rather than reset at once: it may not have read
        // its answer yet. Nothing more is read until it leaves or the linger ends.
        if (!poll_.modify(c.fd, interest(c, 0), c.slot)) closeConn(c);
        return;
      }
      continue;
    }

    // A head grows its buffer in small steps; the body of an admitted
    // request grows it as its bytes arrive, never past the body's end, and
    // nothing after that end is read until the request is answered. Memory
    // is spent only on bytes a client has really sent.
    const size_t end =
        c.gated ? c.parsed.head_len + static_cast<size_t>(c.parsed.content_length.value_or(0))
                : SIZE_MAX;
    const size_t step = c.gated ? kReadChunk : kHeadChunk;
    const size_t need = std::min(end, c.read_len + step);
    if (c.gated && need > c.read_cap && !claimBody(c, grownCap(need, end), sync::monotonicNs()))
      return;
    if (!growReadBuf(c, need, end)) {
      quickResponse(c, 503, "server busy");
      return;
    }
    const size_t want = std::min({kReadChunk, c.read_cap - c.read_len, end - c.read_len});
    ssize_t n;
    do {
      n = ::recv(c.fd, c.read_buf.get() + c.read_len, want, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (c.read_len == 0) freeBuffers(c);  // woken for nothing: hold no memory while idle
      return;
    }
    if (n <= 0) {
      // End of stream (or an error) before a whole request: nothing to answer.
      closeConn(c);
      return;
    }
    const uint64_t now = sync::monotonicNs();
    // The first byte of a head after an answer: the head's time starts now.
    if (c.read_len == 0 && c.served) c.phase_ns = now;
    c.progress_ns = now;
    c.read_len += static_cast<size_t>(n);
    tryParse(c);
    // A full read suggests more is waiting; anything else waits for the
    // next readiness report.
    if (c.state != State::reading) return;
    if (static_cast<size_t>(n) < want) return;
  }
}

void AsyncServerImpl::tryParse(Conn& c) {
  if (c.state != State::reading) return;
  const std::string_view buf(c.read_buf.get(), c.read_len);
  if (!c.head_found) {
    if (httpparse::headTooLarge(buf)) {
      quickResponse(c, 431, "request header too large");
      return;
    }
    // Resume the search a few bytes back: the end marker may straddle the
    // previous read.
    if (!headEndIn(buf, c.scanned >= 3 ? c.scanned - 3 : 0)) {
      c.scanned = c.read_len;
      return;
    }
    c.head_found = true;
  }
  // Parsed again on every pass: the views must point into the buffer as it
  // is now, which may have moved while the body arrived.
  auto head = httpparse::parseHead(buf);
  if (!head) {
    quickResponse(c, 400,
                  head.error() == httpparse::HeadError::RepeatedHost ? "more than one Host header"
                  : head.error() == httpparse::HeadError::BadHost    ? "malformed Host header"
                                                                     : "bad request");
    return;
  }
  if (head->chunked) {
    quickResponse(c, 400, "chunked request bodies are not supported");
    return;
  }
  if (!c.gated && !admit(c, *head)) return;
  const uint64_t body_len = head->content_length.value_or(0);
  if (c.read_len - head->head_len < body_len) return;

  c.parsed = *head;
  c.parsed.content_length = body_len;
  c.keep_alive = keepAliveOf(*head);
  c.state = State::processing;
  c.gone.store(false, std::memory_order_relaxed);
  c.asked = false;
  // While a worker has it, only a hang-up is of interest; pipelined bytes
  // wait in the socket until the answer is out.
  if (!poll_.modify(c.fd, interest(c, 0), c.slot)) {
    closeConn(c);
    return;
  }
  if (c.peer_closed) askPeer(c);
  if (!pool_->submit(&c, c.tenant)) {
    c.state = State::reading;
    quickResponse(c, 503, "server busy");
  }
}

bool AsyncServerImpl::admit(Conn& c, const httpparse::Head& head) {
  // Until the request is complete and parsed again only the head's sizes are
  // used: the buffer may move while the body arrives, leaving views dangling.
  c.parsed = head;
  const uint64_t body_len = head.content_length.value_or(0);
  const std::string_view method = httpparse::methodName(head.method);
  // The key is checked before any of the body is kept: an anonymous upload is
  // answered at once, and at most 64 KiB more of it are read and dropped.
  std::string bearer;
  std::optional<std::string_view> authorization = head.authorization;
  if (!authorization) {
    if (auto k = head.api_key ? head.api_key : head.algolia_api_key) {
      try {
        bearer = fmt::format("Bearer {}", *k);
        authorization = bearer;
      } catch (const std::bad_alloc&) {
        // Left absent: the gate then treats the request as carrying no key.
      }
    }
  }
  const auto gate = handler_->gate({.method = method,
                                    .path = head.target.substr(0, head.target.find('?')),
                                    .authorization = authorization,
                                    .cluster_token = head.cluster_token,
                                    .host = head.host,
                                    .origin = head.origin,
                                    .page_script = head.page_script,
                                    .routed = head.routed,
                                    .relay_key = head.relay_key,
                                    .has_body = body_len > 0});
  if (!gate.pass) {
    refuse(c, gate.status(), gate.body(), gate.headers());
    return false;
  }
  if (httpparse::expectationOf(head) == httpparse::Expectation::unknown) {
    quickResponse(c, 417, "only the expectation 100-continue is supported");
    return false;
  }
  if (body_len > opts_.max_body_bytes) {
    quickResponse(c, 413, "request body too large");
    return false;
  }
  // The body is part of what the request holds; one that alone would not fit
  // the budget is refused as the handler would be.
  if (opts_.max_request_bytes != 0 && body_len + kArenaFirstBlock > opts_.max_request_bytes) {
    metrics::bump(metrics::request_budget_trips_total);
    refuse(c, 429, handler_->budgetBody(false));
    return false;
  }
  // A body that could not be buffered beside what the others hold now is
  // refused at once rather than half-way: as too large when it could never be
  // (a retry would not help), else as busy.
  const size_t need = head.head_len + static_cast<size_t>(body_len);
  if (opts_.max_buffered_bytes != 0 && need > opts_.max_buffered_bytes) {
    quickResponse(c, 413, "request body too large");
    return false;
  }
  // Where the budget of all requests is the tighter bound, that budget holds bodies back as
  // their bytes arrive (with its wait and its 429), and the buffered bound is not asked here.
  const mem_budget::Pool& pool = mem_budget::processPool();
  const bool pool_bounds = pool.on() && pool.limit() <= opts_.max_buffered_bytes;
  if (opts_.max_buffered_bytes != 0 && !pool_bounds && need > c.read_cap &&
      buffered_.load(std::memory_order_relaxed) + (need - c.read_cap) > opts_.max_buffered_bytes &&
      !makeBufferRoom(c, need - c.read_cap)) {
    quickResponse(c, 503, "server busy");
    return false;
  }
  c.gated = true;
  c.from_peer = handler_->fromPeer(head);
  c.key = gate.key;
  c.uploader = http::uploaderOf(gate, c.peer);
  c.keyless_client = http::keylessClient(gate, c.peer);
  // The workers are shared fairly between keys: the admin key and requests without a key are
  // keys of their own.
  c.tenant = gate.key != nullptr ? static_cast<const void*>(gate.key)
             : authorization     ? &kAdminTenant
                                 : &kNoKeyTenant;
  c.body_ns = sync::monotonicNs();
  // A scoped key's upload still on its way: where the path decides that the key may not make
  // the request, it is refused before the body is taken in. That check reads the engine, so
  // a worker makes it, never the loop. With every worker busy the request goes on as usual.
  const bool body_pending = c.read_len < head.head_len + body_len;
  if (body_pending && gate.key != nullptr && gate.key->role != security::Role::admin &&
      startPreflight(c))
    return false;
  return true;
}

bool AsyncServerImpl::startPreflight(Conn& c) {
  c.preflight = true;
  c.keep_alive = true;  // the worker clears it when it refuses
  c.state = State::processing;
  c.gone.store(false, std::memory_order_relaxed);
  // The buffer must not move while the worker reads the head in it: nothing more is read
  // until the worker hands the connection back.
  if (!poll_.modify(c.fd, interest(c, 0), c.slot)) {
    closeConn(c);
    return true;
  }
  if (pool_->submit(&c, c.tenant)) return true;
  c.preflight = false;
  c.state = State::reading;
  if (!poll_.modify(c.fd, interest(c, poller::kIn), c.slot)) {
    closeConn(c);
    return true;
  }
  return false;
}

void AsyncServerImpl::askPeer(Conn& c) {
  // The peer sends nothing more: it has closed its socket (gone), or only its sending side
  // (still reading, waiting for the answer). Only a write tells: a closed socket answers it
  // with a reset, reported as a hang-up. The interim "100 Continue" is read past by every
  // HTTP/1.1 client; the worker writes its answer into the buffer, never to the socket, so
  // the loop may send this while the request is in work. HTTP/1.0 clients may not be sent one:
  // theirs is answered either way.
  if (c.asked || !c.parsed.http11) return;
  c.asked = true;
  static constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
  ignoreResult(::send(c.fd, kInterim.data(), kInterim.size(), MSG_NOSIGNAL | MSG_DONTWAIT),
               "a client that cannot take it is judged by its hang-up");
}

void AsyncServerImpl::refuse(Conn& c, uint16_t status, std::string_view body,
                             std::string_view headers) {
  c.keep_alive = false;
  c.linger = true;  // the rest of the request may still be on its way
  c.short_linger = true;
  // The body is dropped, never kept.
  c.read_len = std::min(c.read_len, c.parsed.head_len);
  c.resp.clear();
  try {
    writeHead(c, status, http::kJsonContentType, body.size(), headers);
    c.resp.append(body);
  } catch (const std::bad_alloc&) {
    // No refusal can be written: the connection ends.
    closeConn(c);
    return;
  }
  armWrite(c);
  if (c.state == State::writing) onWrite(c);
}
void AsyncServerImpl::quickResponse(Conn& c, uint16_t status, std::string_view reason) {
  c.keep_alive = false;
  c.linger = true;  // the request's remaining bytes may still be on their way
  std::array<char, 512> body_buf;
  const auto r = fmt::format_to_n(
      body_buf.data(), body_buf.size(),
      R"J({{"error":{{"type":"transport_error","reason":"{}"}},"status":{}}})J", reason, status);
  const std::string_view body = r.size <= body_buf.size()
                                    ? std::string_view(body_buf.data(), r.size)
                                    : std::string_view(R"J({"status":500})J");
  c.resp.clear();
  try {
    writeHead(c, status, http::kJsonContentType, body.size());
    c.resp.append(body);
  } catch (const std::bad_alloc&) {
    // No refusal can be written: the connection ends.
    closeConn(c);
    return;
  }
  armWrite(c);
}

void AsyncServerImpl::armWrite(Conn& c) {
  c.state = State::writing;
  c.progress_ns = sync::monotonicNs();
  if (!poll_.modify(c.fd, interest(c, poller::kOut), c.slot)) closeConn(c);
}

void AsyncServerImpl::onWrite(Conn& c) {
  while (c.write_off < c.resp.size()) {
    const ssize_t n =
        ::send(c.fd, c.resp.data() + c.write_off, c.resp.size() - c.write_off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (c.state != State::writing) armWrite(c);  // first try came straight from a worker
      return;
    }
    if (n <= 0) {
      closeConn(c);
      return;
    }
    c.write_off += static_cast<size_t>(n);
    c.progress_ns = sync::monotonicNs();
  }
  finishRequest(c);
}

void AsyncServerImpl::startLinger(Conn& c) {
  // Closing with unread bytes would reset the connection, and the peer could
  // lose the answer just sent. Stop sending, drop what still comes for a
  // moment, then close.
  (void)::shutdown(c.fd, SHUT_WR);
  freeBuffers(c);
  c.claim.release();
  c.read_len = 0;
  c.state = State::lingering;
  c.phase_ns = c.progress_ns = sync::monotonicNs();
  c.linger_left = c.short_linger ? kRefusalDrainBytes : UINT64_MAX;
  c.linger_until_ns = c.phase_ns + (c.short_linger ? kRefusalLingerNs : kLingerNs);
  if (!poll_.modify(c.fd, poller::kIn, c.slot)) closeConn(c);
}

void AsyncServerImpl::finishRequest(Conn& c) {
  const size_t used =
      c.gated ? std::min(c.read_len, c.parsed.head_len +
                                         static_cast<size_t>(c.parsed.content_length.value_or(0)))
              : c.read_len;
  if (!c.keep_alive) {
    if (c.linger || used < c.read_len) {
      startLinger(c);
    } else {
      closeConn(c);
    }
    return;
  }
  // Drop the answered request; a pipelined one behind it moves to the front.
  if (used < c.read_len) std::memmove(c.read_buf.get(), c.read_buf.get() + used, c.read_len - used);
  c.read_len -= used;
  c.write_off = 0;
  c.head_found = false;
  c.scanned = 0;
  c.parsed = {};
  c.gated = false;
  c.from_peer = false;
  c.claim.release();
  c.room_wait_ns = 0;
  c.key = nullptr;
  c.served = true;
  c.state = State::reading;
  c.phase_ns = c.progress_ns = sync::monotonicNs();
  // Between requests the connection holds no memory; a pipelined request
  // keeps what it needs.
  if (c.read_len == 0) {
    freeBuffers(c);
  } else {
    std::string().swap(c.resp);
  }
  if (!poll_.modify(c.fd, interest(c, poller::kIn), c.slot)) {
    closeConn(c);
    return;
  }
  // A pipelined request already here is served without waiting for the socket.
  if (c.read_len > 0) tryParse(c);
}

void AsyncServerImpl::drainOutbox() {
  // The counter is read before the list is taken: an answer queued after
  // the take then finds the list empty and wakes the loop again.
  uint64_t count = 0;
  ignoreResult(::read(event_fd_, &count, sizeof count), "a spurious wake finds an empty outbox");
  {
    std::lock_guard lk(outbox_mu_);
    outbox_.swap(outbox_spare_);
  }
  for (Conn* c : outbox_spare_) {
    if (c->closing) {
      closeConn(*c);
      continue;
    }
    if (c->state != State::processing) continue;
    if (c->preflight) {
      c->preflight = false;
      if (c->keep_alive) {
        // The key may make this request: go on reading its body.
        c->state = State::reading;
        c->progress_ns = sync::monotonicNs();
        if (!poll_.modify(c->fd, interest(*c, poller::kIn), c->slot)) closeConn(*c);
        continue;
      }
      if (c->resp.empty()) {  // refused, but the refusal could not be written
        closeConn(*c);
        continue;
      }
    }
    // Most answers fit the socket buffer: send at once and skip a round
    // through epoll; onWrite arms for writability when the socket is full.
    c->progress_ns = sync::monotonicNs();
    onWrite(*c);
  }
  outbox_spare_.clear();
}

void AsyncServerImpl::closeConn(Conn& c) {
  if (c.fd >= 0) {
    if (!c.closing) ignoreResult(poll_.remove(c.fd), "closing the socket removes it as well");
    transport::closeFd(c.fd);
  }
  c.fd = -1;
  c.state = State::free;
  c.read_len = 0;
  c.write_off = 0;
  c.closing = false;
  c.preflight = false;
  c.parsed = {};
  c.gated = false;
  c.from_peer = false;
  c.claim.release();
  c.room_wait_ns = 0;
  freeBuffers(c);
  std::lock_guard lk(conns_mu_);
  free_slots_.push_back(c.slot);  // reserved for every slot at init: cannot throw
}

bool AsyncServerImpl::claimBody(Conn& c, size_t cap, uint64_t now) {
  if (c.from_peer) return true;  // counted when admitted, never refused
  const size_t end = c.parsed.head_len + static_cast<size_t>(c.parsed.content_length.value_or(0));
  // The loop never waits: a body without room stops being read, and the sweep tries again.
  if (c.claim.growTo(mem_budget::processPool(), cap, end, mem_budget::Deadline{}, c.uploader))
    return true;
  if (c.room_wait_ns == 0) {
    c.room_wait_ns = now;
    if (!poll_.modify(c.fd, interest(c, 0), c.slot)) closeConn(c);
  }
  return false;
}

void AsyncServerImpl::sweep(uint64_t now) {
  const auto late = [now](uint64_t since, uint64_t limit_ms) {
    return limit_ms != 0 && now - since > limit_ms * kMsNs;
  };
  for (size_t i = 0; i < n_conns_; ++i) {
    Conn& c = conns_[i];
    bool expired = false;
    switch (c.state) {
      case State::free:
      case State::processing:  // the request's own deadline governs
        break;
      case State::reading:
        if (c.room_wait_ns != 0) {
          // Paused for room in the budget of all requests: go on once there is some, else
          // refuse the body once it has waited long enough.
          const size_t end =
              c.parsed.head_len + static_cast<size_t>(c.parsed.content_length.value_or(0));
          if (claimBody(c, grownCap(std::min(end, c.read_len + kReadChunk), end), now)) {
            c.room_wait_ns = 0;
            if (!poll_.modify(c.fd, interest(c, poller::kIn), c.slot)) closeConn(c);
          } else if (c.state == State::reading && now - c.room_wait_ns > kRoomWaitNs) {
            c.room_wait_ns = 0;
            metrics::bump(metrics::request_budget_trips_total);
            refuse(c, 429, handler_->budgetBody(true));
          }
          break;
        }
        if (c.head_found) {
          expired = late(c.progress_ns, opts_.body_timeout_ms);
        } else if (c.served && c.read_len == 0) {
          expired = late(c.phase_ns, opts_.idle_timeout_ms);
        } else {
          expired = late(c.phase_ns, opts_.head_timeout_ms);
        }
        break;
      case State::writing:
        expired = late(c.progress_ns, opts_.body_timeout_ms);
        break;
      case State::lingering:
        expired = now > c.linger_until_ns || now - c.progress_ns > kLingerQuietNs;
        break;
    }
    if (expired) closeConn(c);
  }
}

namespace {

bool connGone(const void* ctx) noexcept {
  return static_cast<const Conn*>(ctx)->gone.load(std::memory_order_relaxed);
}

}  // namespace

void AsyncServerImpl::preflightJob(Conn& c) {
  const httpparse::Head& h = c.parsed;
  mem_budget::LimitAllocator budget(mem_budget::processAllocator(), 0);
  std::pmr::monotonic_buffer_resource arena(kArenaFirstBlock, &budget);
  http::Request req;
  req.method = httpparse::methodName(h.method);
  req.key = c.key;
  req.target = h.target;
  req.content_type = h.content_type;
  req.host = h.host;
  req.origin = h.origin;
  req.routed = h.routed;
  http::CaptureResponder early;
  early.arena = &arena;
  bool refused = false;
  try {
    refused = handler_->refuseFromHead(arena, req, early.responder());
  } catch (...) {
    // Nothing may unwind out of a worker; the request goes on and the router decides.
  }
  c.resp.clear();
  if (!refused) return;
  // Refused: the loop sends the answer and ends the connection (it has kept the connection
  // alive until now, so that flag tells the loop which way the check went).
  c.keep_alive = false;
  c.linger = true;  // the body is on its way
  c.short_linger = true;
  const bool whole = !early.lost && early.status != 0;
  const std::string_view body = whole ? early.body : http::kOutOfMemoryBody;
  try {
    writeHead(c, whole ? early.status : 500, http::kJsonContentType, body.size());
    c.resp.append(body);
  } catch (const std::bad_alloc&) {
    c.resp.clear();  // nothing to send: the loop closes the connection
  }
}

void AsyncServerImpl::processJob(void* server, void* conn) {
  auto* s = static_cast<AsyncServerImpl*>(server);
  Conn& c = *static_cast<Conn*>(conn);
  if (c.preflight) {
    s->preflightJob(c);
    s->handBack(c);
    return;
  }
  const httpparse::Head& h = c.parsed;
  const std::string_view method = httpparse::methodName(h.method);
  const size_t body_len = static_cast<size_t>(h.content_length.value_or(0));
  {
    // The body already sits in the connection's buffer; it counts against
    // the budget all the same, as it would on the blocking transport.
    const size_t limit = s->opts_.max_request_bytes == 0
                             ? 0
                             : std::max<size_t>(1, s->opts_.max_request_bytes - body_len);
    mem_budget::LimitAllocator budget(mem_budget::processAllocator(), limit);
    // The body's claim was taken for this key: the request's share is the same key's.
    budget.setKey(c.uploader);
    // Admission: the request, its body included, joins the budget of all requests in
    // progress.
    const bool admitted =
        http::admit(budget, s->handler_->fromPeer(h), body_len, c.claim.handOver());
    std::pmr::monotonic_buffer_resource arena(kArenaFirstBlock, &budget);

    http::Request req;
    req.method = method;
    req.budget = &budget;
    req.key = c.key;
    req.target = h.target;
    req.content_type = h.content_type;
    req.cluster_token = h.cluster_token;
    req.host = h.host;
    req.origin = h.origin;
    req.routed = h.routed;
    req.relay_key = h.relay_key;
    req.keyless_client = c.keyless_client;
    req.client = {.gone = &connGone, .ctx = &c};
    req.body = std::string_view(c.read_buf.get() + h.head_len, body_len);
    bool out_of_memory = false;
    BufferedResponder rsp{.conn = &c, .budget = &budget, .is_head = method == "HEAD"};
    c.resp.clear();
    try {
      if (h.authorization) {
        req.authorization = h.authorization;
      } else if (auto k = h.api_key ? h.api_key : h.algolia_api_key) {
        std::pmr::string bearer("Bearer ", &arena);
        bearer.append(*k);
        const size_t len = bearer.size();
        char* p = static_cast<char*>(arena.allocate(len, 1));
        std::memcpy(p, bearer.data(), len);
        req.authorization = std::string_view(p, len);
      }
      if (!admitted) {
        metrics::bump(metrics::request_budget_trips_total);
        c.keep_alive = false;
        rsp.responder().json(429, s->handler_->budgetBody(true));
      } else if (s->opts_.before_job == nullptr || s->opts_.before_job(s->opts_.hook_ctx)) {
        s->handler_->handle(arena, req, rsp.responder());
      }
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (...) {
      // Nothing may unwind out of a worker; an escaped error is answered
      // like a handler that gave no answer.
    }
    if (!rsp.responded) {
      c.resp.clear();
      std::string_view body = out_of_memory ? http::kOutOfMemoryBody : http::kEmptyResponseBody;
      uint16_t status = 500;
      if (budget.tripped()) {
        // Out of its budget with nothing said: the same refusal as the
        // blocking transport's, and the connection ends.
        metrics::bump(metrics::request_budget_trips_total);
        status = 429;
        body = s->handler_->budgetBody(budget.trippedPool());
        c.keep_alive = false;
      }
      try {
        writeHead(c, status, http::kJsonContentType, body.size());
        c.resp.append(body);
      } catch (const std::bad_alloc&) {
      }
    }
    // The request's body stays in the read buffer until its answer is out: it goes on being
    // counted, in the room the request held for it.
    c.claim.takeOver(budget, c.read_cap);
  }
  // An answer that could not be buffered at all ends the connection.
  if (c.resp.empty()) c.keep_alive = false;
  s->handBack(c);
}

void AsyncServerImpl::handBack(Conn& c) {
  bool wake = false;
  {
    std::lock_guard lk(outbox_mu_);
    // Only the answer that finds the outbox empty wakes the loop: the loop
    // takes the whole list at once, so later ones ride on that wake-up.
    wake = outbox_.empty();
    outbox_.push_back(&c);  // reserved for every slot at init: cannot throw
  }
  if (wake) {
    const uint64_t one = 1;
    ignoreResult(::write(event_fd_, &one, sizeof one), "the counter only overflows at 2^64");
  }
}

}  // namespace kvl::server::http_async
