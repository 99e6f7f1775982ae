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
#include "server/net.h"
#include "sync.h"

namespace kvl::server::http_async {
namespace {

constexpr uint64_t kListenTag = ~uint64_t{0};    // userdata of the listening socket
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;  // userdata of the eventfd
constexpr size_t kReadChunk = 64 * 1024;         // one read takes at most this
constexpr size_t kMaxHeadWait = 256 * 1024;      // bytes waited for a head's end
constexpr size_t kMaxEvents = 256;
constexpr int kWaitMs = 1000;
constexpr size_t kArenaFirstBlock = 4096;
constexpr uint32_t kReadInterest = poller::kIn | poller::kRdHup;
constexpr uint32_t kWriteInterest = poller::kOut | poller::kRdHup;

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
    case 429:
      return "Too Many Requests";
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

void bufferedWrite(void* ctx, uint16_t status, std::string_view content_type,
                   std::string_view body) {
  auto* r = static_cast<BufferedResponder*>(ctx);
  if (r->responded) return;
  r->responded = true;
  try {
    writeHead(*r->conn, status, content_type, body.size());
    if (!r->is_head) r->conn->resp.append(body);
  } catch (const std::bad_alloc&) {
    // What was appended goes out; the client sees a short answer and the
    // close, never a hang.
    r->conn->keep_alive = false;
  }
}

void bufferedJson(void* ctx, uint16_t status, std::string_view body) {
  bufferedWrite(ctx, status, http::kJsonContentType, body);
}

}  // namespace

const http::Responder::VTable BufferedResponder::vtable = {&bufferedJson, &bufferedWrite};

void writeHead(Conn& c, uint16_t status, std::string_view content_type, size_t body_len) {
  fmt::memory_buffer head;
  fmt::format_to(std::back_inserter(head),
                 "HTTP/1.1 {} {}\r\ncontent-type: {}\r\ncontent-length: {}\r\nconnection: {}\r\n",
                 status, shortReason(status), content_type, body_len,
                 c.keep_alive ? "keep-alive" : "close");
  if (http::es8_flavor.load(std::memory_order_relaxed))
    fmt::format_to(std::back_inserter(head), "X-Elastic-Product: Elasticsearch\r\n");
  fmt::format_to(std::back_inserter(head), "\r\n");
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
    s->conns_.resize(n);
    s->free_slots_.reserve(n);
    s->outbox_.reserve(n);
    s->outbox_spare_.reserve(n);
    // Pushed from the highest down, so slot 0 is taken first.
    for (size_t i = n; i-- > 0;) {
      s->conns_[i].slot = static_cast<uint32_t>(i);
      s->free_slots_.push_back(static_cast<uint32_t>(i));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(AsyncErr::OutOfMemory);
  }

  auto poll = poller::EpollPoller::create();
  if (!poll) return std::unexpected(AsyncErr::SocketFailed);
  s->poll_ = std::move(*poll);

  const std::string_view addr = host.empty() || host == "localhost" ? "127.0.0.1" : host;
  if (!net::isStrictIpv4(addr)) return std::unexpected(AsyncErr::BadAddress);
  auto fd = net::listenTcp({.host = addr, .port = port, .backlog = 1024});
  if (!fd) return std::unexpected(AsyncErr::ListenFailed);
  s->listen_fd_ = *fd;
  const int fl = ::fcntl(*fd, F_GETFL);
  if (fl < 0 || ::fcntl(*fd, F_SETFL, fl | O_NONBLOCK) != 0)
    return std::unexpected(AsyncErr::SocketFailed);
  s->port_ = net::boundPort(*fd);

  s->event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->event_fd_ < 0) return std::unexpected(AsyncErr::SocketFailed);
  if (!s->poll_.add(s->listen_fd_, poller::kIn, kListenTag) ||
      !s->poll_.add(s->event_fd_, poller::kIn, kWakeTag))
    return std::unexpected(AsyncErr::SocketFailed);

  auto pool = workerpool::Pool::create(
      {.threads = opts.worker_threads != 0 ? opts.worker_threads : workerpool::defaultThreads(),
       .queue_cap = opts.queue_cap,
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
  for (Conn& c : conns_)
    if (c.fd >= 0) net::closeFd(c.fd);
  if (listen_fd_ >= 0) net::closeFd(listen_fd_);
  if (event_fd_ >= 0) net::closeFd(event_fd_);
}

void AsyncServerImpl::stop() {
  stopping_.store(true);
  const uint64_t one = 1;
  ignoreResult(::write(event_fd_, &one, sizeof one), "the loop also wakes within a second");
}

void AsyncServerImpl::run() {
  std::array<poller::Event, kMaxEvents> events;
  while (!stopping_.load(std::memory_order_relaxed)) {
    auto n = poll_.wait(events, kWaitMs);
    if (!n) continue;  // interrupted: wait again
    for (size_t i = 0; i < *n; ++i) {
      const poller::Event& ev = events[i];
      if (ev.userdata == kWakeTag) {
        drainOutbox();
        continue;
      }
      if (ev.userdata == kListenTag) {
        acceptAll();
        continue;
      }
      if (ev.userdata >= conns_.size()) continue;
      Conn& c = conns_[ev.userdata];
      if (c.state == State::free) continue;
      if (c.state == State::processing) {
        // A worker holds the slot: take the socket out of the epoll set so
        // a level-triggered hang-up is not reported again and again, and
        // close it once the worker has handed the slot back.
        if (ev.hup && !c.closing) {
          c.closing = true;
          ignoreResult(poll_.remove(c.fd), "the socket is closed at hand-back anyway");
        }
        continue;
      }
      if (ev.hup) {
        closeConn(c);
      } else if (c.state == State::reading && ev.readable) {
        onRead(c);
      } else if (c.state == State::writing && ev.writable) {
        onWrite(c);
      }
    }
  }
}

void AsyncServerImpl::acceptAll() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing more now, or an error: the next readiness retries
    net::tuneSocket(fd);
    uint32_t slot = 0;
    {
      std::lock_guard lk(conns_mu_);
      if (free_slots_.empty()) {
        slot = UINT32_MAX;
      } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
      }
    }
    if (slot == UINT32_MAX) {  // every slot in use: no answer, no count
      net::closeFd(fd);
      continue;
    }
    Conn& c = conns_[slot];
    c.fd = fd;
    c.state = State::reading;
    c.read_len = 0;
    c.write_off = 0;
    c.resp.clear();
    c.keep_alive = true;
    c.head_found = false;
    c.scanned = 0;
    c.closing = false;
    if (!poll_.add(fd, kReadInterest, slot)) closeConn(c);
  }
}

bool AsyncServerImpl::growReadBuf(Conn& c, size_t need) {
  if (c.read_cap >= need) return true;
  const size_t cap = need + need / 2 + 128;
  try {
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (c.read_len > 0) std::memcpy(bigger.get(), c.read_buf.get(), c.read_len);
    c.read_buf = std::move(bigger);
    c.read_cap = cap;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void AsyncServerImpl::onRead(Conn& c) {
  for (;;) {
    if (!growReadBuf(c, c.read_len + kReadChunk)) {
      closeConn(c);
      return;
    }
    ssize_t n;
    do {
      n = ::recv(c.fd, c.read_buf.get() + c.read_len, kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      closeConn(c);
      return;
    }
    c.read_len += static_cast<size_t>(n);
    tryParse(c);
    // A full read suggests more is waiting; anything else waits for the
    // next readiness report.
    if (c.state != State::reading || static_cast<size_t>(n) < kReadChunk) return;
  }
}

void AsyncServerImpl::tryParse(Conn& c) {
  if (c.state != State::reading) return;
  const std::string_view buf(c.read_buf.get(), c.read_len);
  if (!c.head_found) {
    // Resume the search a few bytes back: the end marker may straddle the
    // previous read.
    if (!headEndIn(buf, c.scanned >= 3 ? c.scanned - 3 : 0)) {
      c.scanned = c.read_len;
      if (c.read_len > kMaxHeadWait) quickResponse(c, 400, "request header too large");
      return;
    }
    c.head_found = true;
  }
  // Parsed again on every pass: the views must point into the buffer as it
  // is now, which may have moved while the body arrived.
  auto head = httpparse::parseHead(buf);
  if (!head) {
    quickResponse(c, 400, "bad request");
    return;
  }
  if (head->chunked) {
    quickResponse(c, 400, "chunked request bodies are not supported");
    return;
  }
  const uint64_t body_len = head->content_length.value_or(0);
  if (body_len > opts_.max_body_bytes) {
    quickResponse(c, 413, "request body too large");
    return;
  }
  if (c.read_len - head->head_len < body_len) return;

  c.parsed = *head;
  c.parsed.content_length = body_len;
  c.keep_alive = keepAliveOf(*head);
  c.state = State::processing;
  // While a worker has it, only a hang-up is of interest; pipelined bytes
  // wait in the socket until the answer is out.
  if (!poll_.modify(c.fd, poller::kRdHup, c.slot)) {
    closeConn(c);
    return;
  }
  if (!pool_->submit(&c)) {
    c.state = State::reading;
    quickResponse(c, 503, "server busy");
  }
}

void AsyncServerImpl::quickResponse(Conn& c, uint16_t status, std::string_view reason) {
  c.keep_alive = false;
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
    closeConn(c);
    return;
  }
  armWrite(c);
}

void AsyncServerImpl::armWrite(Conn& c) {
  c.state = State::writing;
  if (!poll_.modify(c.fd, kWriteInterest, c.slot)) closeConn(c);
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
  }
  finishRequest(c);
}

void AsyncServerImpl::finishRequest(Conn& c) {
  if (!c.keep_alive) {
    closeConn(c);
    return;
  }
  // Drop the answered request; a pipelined one behind it moves to the front.
  const size_t used = std::min(
      c.read_len, c.parsed.head_len + static_cast<size_t>(c.parsed.content_length.value_or(0)));
  if (used < c.read_len) std::memmove(c.read_buf.get(), c.read_buf.get() + used, c.read_len - used);
  c.read_len -= used;
  c.resp.clear();
  c.write_off = 0;
  c.head_found = false;
  c.scanned = 0;
  c.parsed = {};
  c.state = State::reading;
  if (!poll_.modify(c.fd, kReadInterest, c.slot)) {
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
    // Most answers fit the socket buffer: send at once and skip a round
    // through epoll; onWrite arms for writability when the socket is full.
    onWrite(*c);
  }
  outbox_spare_.clear();
}

void AsyncServerImpl::closeConn(Conn& c) {
  if (c.fd >= 0) {
    if (!c.closing) ignoreResult(poll_.remove(c.fd), "closing the socket removes it as well");
    net::closeFd(c.fd);
  }
  c.fd = -1;
  c.state = State::free;
  c.read_len = 0;
  c.write_off = 0;
  c.closing = false;
  std::lock_guard lk(conns_mu_);
  free_slots_.push_back(c.slot);  // reserved for every slot at init: cannot throw
}

void AsyncServerImpl::processJob(void* server, void* conn) {
  auto* s = static_cast<AsyncServerImpl*>(server);
  Conn& c = *static_cast<Conn*>(conn);
  const httpparse::Head& h = c.parsed;
  const std::string_view method = httpparse::methodName(h.method);
  {
    mem_budget::LimitAllocator budget(mem_budget::processAllocator(), 0);
    std::pmr::monotonic_buffer_resource arena(kArenaFirstBlock, &budget);

    http::Request req;
    req.method = method;
    req.target = h.target;
    req.content_type = h.content_type;
    req.cluster_token = h.cluster_token;
    req.host = h.host;
    req.routed = h.routed;
    req.relay_key = h.relay_key;
    req.body = std::string_view(c.read_buf.get() + h.head_len,
                                static_cast<size_t>(h.content_length.value_or(0)));
    if (h.authorization) {
      req.authorization = h.authorization;
    } else if (auto k = h.api_key ? h.api_key : h.algolia_api_key) {
      try {
        std::pmr::string bearer("Bearer ", &arena);
        bearer.append(*k);
        const size_t len = bearer.size();
        char* p = static_cast<char*>(arena.allocate(len, 1));
        std::memcpy(p, bearer.data(), len);
        req.authorization = std::string_view(p, len);
      } catch (const std::bad_alloc&) {
        // Left absent: the gate then treats the request as carrying no key.
      }
    }

    c.resp.clear();
    const auto gate = s->handler_->gate({.method = method,
                                         .path = req.path(),
                                         .authorization = req.authorization,
                                         .cluster_token = req.cluster_token,
                                         .routed = req.routed,
                                         .relay_key = req.relay_key});
    if (!gate.pass) {
      c.keep_alive = false;
      try {
        writeHead(c, 401, http::kJsonContentType, http::kUnauthorizedBody.size());
        c.resp.append(http::kUnauthorizedBody);
      } catch (const std::bad_alloc&) {
      }
    } else {
      req.key = gate.key;
      BufferedResponder rsp{.conn = &c, .is_head = method == "HEAD"};
      try {
        if (s->opts_.before_job == nullptr || s->opts_.before_job(s->opts_.hook_ctx))
          s->handler_->handle(arena, req, rsp.responder());
      } catch (...) {
        // Nothing may unwind out of a worker; an escaped error is answered
        // like a handler that gave no answer.
      }
      if (!rsp.responded) {
        c.resp.clear();
        try {
          writeHead(c, 500, http::kJsonContentType, http::kEmptyResponseBody.size());
          c.resp.append(http::kEmptyResponseBody);
        } catch (const std::bad_alloc&) {
        }
      }
    }
  }
  // An answer that could not be buffered at all ends the connection.
  if (c.resp.empty()) c.keep_alive = false;
  bool wake = false;
  {
    std::lock_guard lk(s->outbox_mu_);
    // Only the answer that finds the outbox empty wakes the loop: the loop
    // takes the whole list at once, so later ones ride on that wake-up.
    wake = s->outbox_.empty();
    s->outbox_.push_back(&c);  // reserved for every slot at init: cannot throw
  }
  if (wake) {
    const uint64_t one = 1;
    ignoreResult(::write(s->event_fd_, &one, sizeof one), "the counter only overflows at 2^64");
  }
}

}  // namespace kvl::server::http_async
