// The blocking transport: accept loop, connection threads and the request loop.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "mem_budget.h"
#include "server/http.h"
#include "server/httpparse.h"
#include "server/metrics.h"
#include "sync.h"

namespace kvl::server::http {
namespace {

constexpr size_t kReadBufBytes = 16 * 1024;  // the whole head must fit here
constexpr size_t kSmallBodyCap = size_t{16} << 20;
constexpr size_t kRefusalDrainBytes = 64 * 1024;
constexpr size_t kChunkedDrainExtra = 256 * 1024;
constexpr auto kIdleWait = std::chrono::seconds(10);
// First block of a request arena; later blocks grow geometrically.
constexpr size_t kArenaFirstBlock = 4096;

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

// One connection's read side: a buffer holding bytes read but not yet
// consumed ([beg_, end_)), over the connection's stream.
class Server::Conn {
 public:
  explicit Conn(net::Stream& s) : stream(s) {}

  net::Stream& stream;

  [[nodiscard]] std::string_view buffered() const { return {buf_ + beg_, end_ - beg_}; }
  void consume(size_t n) { beg_ += n; }

  // Reads the next request head into the buffer. Nothing at end of stream, on
  // a read error, a head over the buffer or a head the parser refuses.
  [[nodiscard]] std::optional<httpparse::Head> readHead() {
    if (beg_ > 0) {
      std::memmove(buf_, buf_ + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    size_t scanned = 0;
    for (;;) {
      if (end_ > scanned) {
        auto h = httpparse::parseHead({buf_, end_});
        if (h) {
          beg_ = h->head_len;
          return *h;
        }
        if (h.error() != httpparse::HeadError::Incomplete) return std::nullopt;
        scanned = end_;
      }
      if (end_ == sizeof buf_) return std::nullopt;
      if (!fill()) return std::nullopt;
    }
  }

  // Reads more bytes after what is buffered; false at end of stream or error.
  [[nodiscard]] bool fill() {
    if (beg_ == end_) beg_ = end_ = 0;
    if (end_ == sizeof buf_) {
      std::memmove(buf_, buf_ + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    }
    const ssize_t n = stream.readSome(buf_ + end_, sizeof buf_ - end_);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }

  // Reads exactly `len` bytes into `dst`, buffered bytes first.
  [[nodiscard]] bool readExact(char* dst, size_t len) {
    const size_t from_buf = std::min(len, end_ - beg_);
    std::memcpy(dst, buf_ + beg_, from_buf);
    beg_ += from_buf;
    for (size_t got = from_buf; got < len;) {
      const ssize_t n = stream.readSome(dst + got, len - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads and discards up to `len` bytes; false when the stream ended first.
  bool skip(uint64_t len) {
    while (len > 0) {
      if (beg_ == end_ && !fill()) return false;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(len, end_ - beg_));
      beg_ += n;
      len -= n;
    }
    return true;
  }

  // Decodes a chunked body, handing payload to sink, until its end or until
  // `raw_limit` raw bytes were taken. Done, NeedMore (limit reached) or Error
  // (bad framing or the stream ended).
  template <typename Sink>
  httpparse::ChunkedDecoder::Status decodeChunked(httpparse::ChunkedDecoder& dec,
                                                  uint64_t raw_limit, Sink&& sink) {
    using St = httpparse::ChunkedDecoder::Status;
    uint64_t raw = 0;
    while (raw < raw_limit) {
      if (beg_ == end_ && !fill()) return St::Error;
      std::string_view in = buffered();
      in = in.substr(0, static_cast<size_t>(std::min<uint64_t>(in.size(), raw_limit - raw)));
      const auto step = dec.feed(in, sink);
      beg_ += step.consumed;
      raw += step.consumed;
      if (step.status != St::NeedMore) return step.status;
    }
    return St::NeedMore;
  }

 private:
  char buf_[kReadBufBytes];
  size_t beg_ = 0;
  size_t end_ = 0;
};

std::expected<std::unique_ptr<Server>, ServerErr> Server::init(const Handler* handler,
                                                               std::string_view host,
                                                               uint16_t port) {
  auto fd = net::listenTcp({.host = host, .port = port, .backlog = 1024});
  if (!fd) return std::unexpected(ServerErr::ListenFailed);
  try {
    std::unique_ptr<Server> s(new Server(handler, *fd));
    s->port_ = net::boundPort(*fd);
    return s;
  } catch (const std::bad_alloc&) {
    net::closeFd(*fd);
    return std::unexpected(ServerErr::OutOfMemory);
  }
}

Server::Server(const Handler* handler, int listen_fd) : handler_(handler), listen_fd_(listen_fd) {}

Server::~Server() {
  net::closeFd(listen_fd_);
}

void Server::stop() {
  stopping_.store(true);
  {
    std::lock_guard lock(idle_mu_);
    idle_cond_.notify_all();
  }
  // shutdown wakes a thread blocked in accept (close alone does not on
  // Linux); run() sees the failure and the stopping flag and returns.
  (void)::shutdown(listen_fd_, SHUT_RDWR);
}

void Server::refuseAtCapacity(int fd) const {
  // A TLS client could not read a plain answer; it just sees the close.
  if (tls_srv == nullptr) {
    (void)net::sendAll(fd, kAtCapacityAnswer);
    net::dropPending(fd, 2048);
  }
  net::closeFd(fd);
}

void Server::run() {
  while (!stopping_.load()) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_.load() || errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
      // Out of descriptors: back off briefly instead of spinning on a queue
      // the kernel keeps reporting.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (stopping_.load()) {
      net::closeFd(fd);
      return;
    }
    if (limits.max_conns != 0) {
      if (active_conns_.fetch_add(1) >= limits.max_conns) {
        active_conns_.fetch_sub(1);
        metrics::bump(metrics::conns_rejected_total);
        refuseAtCapacity(fd);
        continue;
      }
    }
    net::tuneSocket(fd);
    {
      std::lock_guard lock(idle_mu_);
      if (idle_workers_ > 0 && handoff_ < 0) {
        handoff_ = fd;
        idle_cond_.notify_one();
        continue;
      }
    }
    auto started = sync::spawnDetached(sync::kConnectionStackBytes, [this, fd] { workerMain(fd); });
    if (!started) {
      if (limits.max_conns != 0) active_conns_.fetch_sub(1);
      net::closeFd(fd);
    }
  }
}

void Server::workerMain(int fd) {
  for (;;) {
    connMain(fd);
    std::unique_lock lock(idle_mu_);
    ++idle_workers_;
    const auto until = std::chrono::steady_clock::now() + kIdleWait;
    while (handoff_ < 0 && !stopping_.load()) {
      if (idle_cond_.wait_until(lock, until) == std::cv_status::timeout) break;
    }
    --idle_workers_;
    // A connection handed over just as the wait ended is still served.
    if (handoff_ < 0) return;
    fd = handoff_;
    handoff_ = -1;
  }
}

namespace {

// Writes one of the transport's own answers. These never carry the
// compatibility header: they are the transport's, not a handler's.
bool writeOwnAnswer(net::Stream& s, uint16_t status, std::string_view body, bool is_head) {
  fmt::memory_buffer head;
  formatHead(head, {.status = status, .content_length = body.size(), .close = true});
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

}  // namespace

void Server::connMain(int fd) {
  metrics::conns_active.fetch_add(1, std::memory_order_relaxed);
  struct Release {
    Server* s;
    ~Release() {
      if (s->limits.max_conns != 0) s->active_conns_.fetch_sub(1);
      metrics::conns_active.fetch_sub(1, std::memory_order_relaxed);
    }
  } release{this};

  std::unique_ptr<net::Stream> stream;
  if (tls_srv != nullptr) {
    stream = tls_srv->accept(fd);
    if (!stream) return;
  } else {
    // A TLS client talking to a plain listener would get an answer it cannot
    // read; close on its first handshake byte instead.
    unsigned char first = 0;
    ssize_t n;
    do {
      n = ::recv(fd, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || first == 0x16) {
      net::closeFd(fd);
      return;
    }
    try {
      stream = std::make_unique<net::PlainStream>(fd);
    } catch (const std::bad_alloc&) {
      net::closeFd(fd);
      return;
    }
  }

  Conn conn(*stream);
  for (;;) {
    const auto head = conn.readHead();
    if (!head) return;
    const bool is_head = head->method == httpparse::Method::HEAD;
    const std::string_view method = httpparse::methodName(head->method);

    mem_budget::LimitAllocator budget(mem_budget::processAllocator(), limits.max_request_bytes);
    std::pmr::monotonic_buffer_resource arena(kArenaFirstBlock, &budget);

    Request req;
    req.method = method;
    req.routed = head->routed;
    try {
      req.target = *copyOpt(arena, head->target);
      req.content_type = copyOpt(arena, head->content_type);
      req.host = copyOpt(arena, head->host);
      req.cluster_token = copyOpt(arena, head->cluster_token);
      if (head->authorization) {
        req.authorization = copyOpt(arena, head->authorization);
      } else if (auto k = head->api_key ? head->api_key : head->algolia_api_key) {
        const std::string bearer = fmt::format("Bearer {}", *k);
        req.authorization = copyOpt(arena, bearer);
      }
    } catch (const std::bad_alloc&) {
      return;
    }
    const std::string_view path = req.path();

    const bool expects_continue = head->expect && *head->expect == "100-continue";
    const auto gate = handler_->gate({.method = method,
                                      .path = path,
                                      .authorization = req.authorization,
                                      .cluster_token = req.cluster_token,
                                      .routed = req.routed});
    if (!gate.pass) {
      // Take in a little of an upload so the client is reading when the
      // refusal arrives; larger bodies are cut off by the close.
      const auto m = head->method;
      if ((m == httpparse::Method::POST || m == httpparse::Method::PUT ||
           m == httpparse::Method::PATCH) &&
          (!head->expect || expects_continue)) {
        if (expects_continue && !stream->writeAll({"HTTP/1.1 100 Continue\r\n\r\n"})) return;
        if (head->chunked) {
          httpparse::ChunkedDecoder dec;
          (void)conn.decodeChunked(dec, kRefusalDrainBytes, [](std::string_view) {});
        } else if (head->content_length) {
          (void)conn.skip(std::min<uint64_t>(*head->content_length, kRefusalDrainBytes));
        }
      }
      (void)writeOwnAnswer(*stream, 401, kUnauthorizedBody, is_head);
      stream->lingerClose();
      return;
    }
    req.key = gate.key;

    if (head->expect) {
      if (!expects_continue) return;  // an expectation we cannot meet: no 417, just close
      if (!stream->writeAll({"HTTP/1.1 100 Continue\r\n\r\n"})) return;
    }

    const size_t cap = endsWith(path, "/_bulk") ? limits.max_body_bytes
                                                : std::min(limits.max_body_bytes, kSmallBodyCap);
    enum class BodyFail { None, TooLarge, Budget } fail = BodyFail::None;
    if (head->chunked) {
      std::pmr::vector<char> body(&arena);
      httpparse::ChunkedDecoder dec;
      const auto sink = [&](std::string_view piece) {
        // Once the body is refused the remaining pieces are only counted off.
        if (fail != BodyFail::None) return;
        if (body.size() + piece.size() > cap) {
          fail = BodyFail::TooLarge;
          return;
        }
        try {
          body.insert(body.end(), piece.begin(), piece.end());
        } catch (const std::bad_alloc&) {
          fail = BodyFail::Budget;
        }
      };
      using St = httpparse::ChunkedDecoder::Status;
      for (;;) {
        const St st = conn.decodeChunked(dec, kReadBufBytes, sink);
        if (st == St::Done) break;
        if (st == St::Error) return;  // bad framing or the stream ended
        if (fail != BodyFail::None) break;
      }
      if (fail != BodyFail::None && !dec.done()) {
        (void)conn.decodeChunked(
            dec, std::min<uint64_t>(uint64_t{4} * cap, cap + kChunkedDrainExtra), sink);
      }
      if (fail == BodyFail::None) req.body = std::string_view(body.data(), body.size());
    } else if (head->content_length && *head->content_length > 0) {
      const uint64_t len = *head->content_length;
      if (len > cap) {
        fail = BodyFail::TooLarge;
        (void)conn.skip(std::min<uint64_t>(uint64_t{4} * cap, len));
      } else {
        char* dst = nullptr;
        try {
          dst = static_cast<char*>(arena.allocate(static_cast<size_t>(len), 1));
        } catch (const std::bad_alloc&) {
          if (!budget.tripped()) return;
          // The body alone is over the request budget: take it in so the
          // client can read the refusal, then answer it.
          fail = BodyFail::Budget;
          if (!conn.skip(len)) return;
        }
        if (dst != nullptr) {
          if (!conn.readExact(dst, static_cast<size_t>(len))) return;
          req.body = std::string_view(dst, static_cast<size_t>(len));
        }
      }
    }
    if (fail == BodyFail::TooLarge) {
      (void)writeOwnAnswer(*stream, 413, kTooLargeBody, is_head);
      stream->lingerClose();
      return;
    }
    if (fail == BodyFail::Budget) {
      metrics::bump(metrics::request_budget_trips_total);
      (void)writeOwnAnswer(*stream, 429, kBudgetBody, is_head);
      stream->lingerClose();
      return;
    }

    HttpResponder rsp;
    rsp.stream = stream.get();
    rsp.is_head = is_head;
    rsp.keep_alive = head->keepAlive();
    bool out_of_memory = false;
    try {
      handler_->handle(arena, req, rsp.responder());
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    } catch (...) {
      // Nothing may unwind out of a connection thread; an escaped error is
      // answered like a handler that gave no answer.
    }
    if (!rsp.responded) {
      if (budget.tripped()) {
        metrics::bump(metrics::request_budget_trips_total);
        (void)writeOwnAnswer(*stream, 429, kBudgetBody, is_head);
      } else {
        (void)writeOwnAnswer(*stream, 500, out_of_memory ? kOutOfMemoryBody : kEmptyResponseBody,
                             is_head);
      }
      stream->lingerClose();
      return;
    }
    if (rsp.broken) return;
    if (!rsp.keep_alive) {
      // Pipelined requests after a closing one go unanswered; let the client
      // read this answer before the close.
      if (!conn.buffered().empty()) stream->lingerClose();
      return;
    }
  }
}

}  // namespace kvl::server::http
