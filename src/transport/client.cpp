#include "transport/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "api/decimal.h"
#include "transport/net.h"

namespace kvl::transport {
namespace {

// Reads go through a fixed buffer on the stack.
constexpr size_t kReadChunk = 8192;
// Room for the answer's head (and chunk framing) on top of the body cap.
constexpr size_t kHeadAllowance = 65536;

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Whether the comma-separated header value lists `token` (ASCII case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (iequals(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The extra header block must be whole lines, each ending with CR LF, none empty (an empty
// line would end the head and make the rest a body) and none with a stray CR, LF or NUL.
bool validHeaderBlock(std::string_view block) {
  while (!block.empty()) {
    const size_t end = block.find("\r\n");
    if (end == 0 || end == std::string_view::npos) return false;
    if (hasLineBreakOrNul(block.substr(0, end))) return false;
    block.remove_prefix(end + 2);
  }
  return true;
}

struct RequestLine {
  std::string_view method;
  std::string_view path;
  std::string_view host;
  std::string_view extra_headers;
};

// Anything that could split the request line or a header line refuses the request before a
// byte is sent.
bool validRequest(const RequestLine& r) {
  if (r.method.empty() || hasLineBreakOrNul(r.method) ||
      r.method.find(' ') != std::string_view::npos)
    return false;
  if (r.path.empty() || hasLineBreakOrNul(r.path) || r.path.find(' ') != std::string_view::npos)
    return false;
  return !hasLineBreakOrNul(r.host) && validHeaderBlock(r.extra_headers);
}

timeval toTimeval(uint32_t timeout_ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  return tv;
}

void setTimeouts(int fd, uint32_t timeout_ms) {
  const timeval tv = toTimeval(timeout_ms);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void setRecvTimeout(int fd, uint32_t timeout_ms) {
  const timeval tv = toTimeval(timeout_ms);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// The wire of one connection: the TLS session when there is one, else the socket.
struct Wire {
  int fd;
  transport::Client* tls;

  [[nodiscard]] ssize_t read(char* buf, size_t len) const {
    if (tls != nullptr) return tls->read({buf, len});
    for (;;) {
      const ssize_t n = ::recv(fd, buf, len, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  [[nodiscard]] bool write(std::string_view bytes) const {
    if (tls != nullptr) return tls->write(bytes);
    return transport::sendAll(fd, bytes);
  }
};

// How the body of an answer ends.
enum class Framing : uint8_t { Length, Chunked, ToClose, Empty };

struct Head {
  size_t len = 0;  // head bytes including the empty line
  uint16_t status = 0;
  Framing framing = Framing::ToClose;
  uint64_t length = 0;       // Framing::Length
  bool close_after = false;  // the peer closes the connection after this answer
};

// The status: the three characters after the first blank of the status line.
uint16_t readStatus(std::string_view status_line) {
  const size_t blank = status_line.find(' ');
  if (blank == std::string_view::npos || status_line.size() < blank + 4) return 0;
  const std::string_view code = status_line.substr(blank + 1, 3);
  if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return static_cast<uint16_t>(*parseDecimal(code, 999));
}

std::expected<Head, FetchErr> parseHead(std::string_view head, bool head_request) {
  Head h;
  h.len = head.size();
  head.remove_suffix(4);  // the final CR LF CR LF
  const size_t eol = head.find("\r\n");
  const std::string_view status_line = head.substr(0, eol);
  h.status = readStatus(status_line);
  // HTTP/1.0 peers close after each answer unless they say otherwise.
  const bool v10 = status_line.starts_with("HTTP/1.0");
  bool keep_alive = false, chunked = false, has_te = false;
  std::optional<uint64_t> length;
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trimBlanks(line.substr(0, colon));
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (iequals(name, "transfer-encoding")) {
      has_te = true;
      // Chunked counts only as the last coding; anything else is read to the close.
      const size_t comma = value.rfind(',');
      chunked = iequals(
          trimBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1)), "chunked");
    } else if (iequals(name, "content-length")) {
      const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      const auto n = digits ? parseDecimal(value, UINT64_MAX) : std::nullopt;
      // Two different lengths leave the end of the body unknown.
      if (!n || (length && *length != *n)) return std::unexpected(FetchErr::BadAnswer);
      length = n;
    } else if (iequals(name, "connection")) {
      if (hasToken(value, "close")) h.close_after = true;
      if (hasToken(value, "keep-alive")) keep_alive = true;
    }
  }
  if (v10 && !keep_alive) h.close_after = true;
  if (head_request || (h.status >= 100 && h.status < 200) || h.status == 204 || h.status == 304)
    h.framing = Framing::Empty;
  else if (has_te)
    h.framing = chunked ? Framing::Chunked : Framing::ToClose;
  else if (length) {
    h.framing = Framing::Length;
    h.length = *length;
  }
  return h;
}

// Walks a chunked body as it arrives, chunk by chunk, resuming where the last walk stopped.
// Chunk extensions after ";" are ignored; the body ends after the last chunk and its trailers.
class Dechunker {
 public:
  enum class State : uint8_t { NeedMore, Done, Bad };

  // `in` is every body byte received so far (it only grows between calls).
  State feed(std::string_view in) {
    for (;;) {
      const size_t eol = in.find("\r\n", pos_);
      if (eol == std::string_view::npos)
        return in.size() - pos_ > kMaxLine ? State::Bad : State::NeedMore;
      std::string_view line = in.substr(pos_, eol - pos_);
      line = trimBlanks(line.substr(0, line.find(';')));
      uint64_t size = 0;
      if (line.empty() || line.size() > 15) return State::Bad;
      for (char c : line) {
        const int d = hexDigit(c);
        if (d < 0) return State::Bad;
        size = size * 16 + static_cast<uint64_t>(d);
      }
      if (size == 0) return trailers(in, eol + 2);
      const size_t data = eol + 2;
      if (in.size() - data < size + 2) return State::NeedMore;
      if (in.substr(data + size, 2) != "\r\n") return State::Bad;
      body.append(in.substr(data, size));
      pos_ = data + size + 2;
    }
  }

  std::string body;
  size_t end = 0;  // with Done: the body bytes the chunked encoding took, trailers included

 private:
  static constexpr size_t kMaxLine = 4096;

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  State trailers(std::string_view in, size_t at) {
    for (;;) {
      const size_t eol = in.find("\r\n", at);
      if (eol == std::string_view::npos)
        return in.size() - at > kHeadAllowance ? State::Bad : State::NeedMore;
      if (eol == at) {
        end = eol + 2;
        return State::Done;
      }
      at = eol + 2;
    }
  }

  size_t pos_ = 0;
};

struct Answer {
  uint16_t status = 0;
  std::string_view body;  // into the read buffer or the de-chunker
  size_t end = 0;         // bytes of the buffer the answer took
  bool close_after = false;
};

// The long wait of FetchReq::answer_wait: the socket's receive time-out is kAnswerCheckMs, and
// a receive that timed out is tried again while the caller wants to wait and time is left.
struct AnswerWaiting {
  std::chrono::steady_clock::time_point until;
  const std::function<bool()>* keep_waiting = nullptr;

  [[nodiscard]] bool again(int err) const {
    if (err != EAGAIN && err != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    return keep_waiting == nullptr || !*keep_waiting || (*keep_waiting)();
  }
};

struct AnswerReader {
  Wire wire;
  size_t max_bytes;
  bool head_request;
  const AnswerWaiting* waiting = nullptr;

  // Reads one complete answer into `buf` (which may already hold its first bytes).
  std::expected<Answer, FetchErr> read(std::string& buf, Dechunker& chunks) const {
    std::optional<Head> head;
    char chunk[kReadChunk];
    for (;;) {
      if (!head) {
        const size_t at = buf.find("\r\n\r\n");
        if (at != std::string::npos) {
          auto h = parseHead(std::string_view(buf).substr(0, at + 4), head_request);
          if (!h) return std::unexpected(h.error());
          if (h->status >= 100 && h->status < 200 && h->status != 101) {
            // An interim answer ("100 Continue") precedes the real one: drop it, read on.
            buf.erase(0, h->len);
            continue;
          }
          head = *h;
        } else if (buf.size() > kHeadAllowance) {
          return std::unexpected(FetchErr::BadAnswer);
        }
      }
      if (head) {
        auto done = complete(*head, buf, chunks);
        if (!done) return std::unexpected(done.error());
        if (*done) return answer(*head, buf, chunks);
      }
      if (buf.size() > max_bytes + kHeadAllowance) return std::unexpected(FetchErr::TooLarge);
      const ssize_t n = wire.read(chunk, sizeof chunk);
      if (n < 0) {
        // A TLS read that timed out leaves the session's "want read" state, which allows it to
        // be tried again.
        if (waiting != nullptr && waiting->again(errno)) continue;
        return std::unexpected(FetchErr::ReceiveFailed);
      }
      if (n == 0) {
        // Only an answer without framing ends with the connection.
        if (head && head->framing == Framing::ToClose) {
          Answer a = answer(*head, buf, chunks);
          a.close_after = true;
          return a;
        }
        return std::unexpected(FetchErr::Truncated);
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::expected<bool, FetchErr> complete(const Head& h, const std::string& buf,
                                         Dechunker& chunks) const {
    const std::string_view after = std::string_view(buf).substr(h.len);
    switch (h.framing) {
      case Framing::Empty:
        return true;
      case Framing::Length:
        if (h.length > max_bytes) return std::unexpected(FetchErr::TooLarge);
        return after.size() >= h.length;
      case Framing::Chunked:
        switch (chunks.feed(after)) {
          case Dechunker::State::Done:
            if (chunks.body.size() > max_bytes) return std::unexpected(FetchErr::TooLarge);
            return true;
          case Dechunker::State::Bad:
            return std::unexpected(FetchErr::BadAnswer);
          case Dechunker::State::NeedMore:
            if (chunks.body.size() > max_bytes) return std::unexpected(FetchErr::TooLarge);
            return false;
        }
        return false;
      case Framing::ToClose:
        if (after.size() > max_bytes) return std::unexpected(FetchErr::TooLarge);
        return false;
    }
    return false;
  }

  static Answer answer(const Head& h, const std::string& buf, const Dechunker& chunks) {
    const std::string_view after = std::string_view(buf).substr(h.len);
    Answer a;
    a.status = h.status;
    a.close_after = h.close_after;
    switch (h.framing) {
      case Framing::Empty:
        a.end = h.len;
        break;
      case Framing::Length:
        a.body = after.substr(0, h.length);
        a.end = h.len + h.length;
        break;
      case Framing::Chunked:
        a.body = chunks.body;
        a.end = h.len + chunks.end;
        break;
      case Framing::ToClose:
        a.body = after;
        a.end = buf.size();
        break;
    }
    return a;
  }
};

std::expected<std::string_view, FetchErr> copyToArena(std::pmr::memory_resource& arena,
                                                      std::string_view s) {
  if (s.empty()) return std::string_view{};
  try {
    char* p = static_cast<char*>(arena.allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return std::string_view(p, s.size());
  } catch (const std::bad_alloc&) {
    // The outbound client serves background threads too; they take failures as values.
    return std::unexpected(FetchErr::OutOfMemory);
  }
}

FetchResult toResult(std::pmr::memory_resource& arena, const Answer& a) {
  auto body = copyToArena(arena, a.body);
  if (!body) return std::unexpected(body.error());
  return SmallResp{.body = *body, .status = a.status};
}

struct HeadParts {
  std::string_view method;
  std::string_view path;
  std::string_view host;
  uint16_t port;
  std::optional<std::string_view> host_header;
  bool close;
  std::string_view extra_headers;
  size_t body_len;
};

// The port is always written, also 80 and 443, so every peer sees the same Host form, unless
// the caller names the exact value.
std::string buildHead(const HeadParts& p) {
  const std::string host =
      p.host_header ? std::string(*p.host_header) : fmt::format("{}:{}", p.host, p.port);
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Type: application/json\r\n{}"
      "Content-Length: {}\r\n\r\n",
      p.method, p.path, host, p.close ? "Connection: close\r\n" : "", p.extra_headers, p.body_len);
}

}  // namespace

std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
  return api::decimal::parseU64(text, max);
}

std::optional<Addr> Addr::parse(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parseDecimal(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  return Addr{.host = std::string(text.substr(0, colon)), .port = static_cast<uint16_t>(*port)};
}

std::string Addr::str() const {
  return fmt::format("{}:{}", host, port);
}

std::string_view errName(FetchErr e) {
  switch (e) {
    case FetchErr::BadRequest:
      return "BadRequest";
    case FetchErr::ConnectFailed:
      return "ConnectFailed";
    case FetchErr::TlsFailed:
      return "TlsFailed";
    case FetchErr::SendFailed:
      return "SendFailed";
    case FetchErr::ReceiveFailed:
      return "ReceiveFailed";
    case FetchErr::Truncated:
      return "Truncated";
    case FetchErr::BadAnswer:
      return "BadAnswer";
    case FetchErr::TooLarge:
      return "TooLarge";
    case FetchErr::OutOfMemory:
      return "OutOfMemory";
  }
  return "Unknown";
}

std::optional<int> tcpConnect(const char* host, uint16_t port, uint32_t timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host, service.c_str(), &hints, &list) != 0) return std::nullopt;
  std::optional<int> out;
  for (addrinfo* a = list; a != nullptr && !out; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Set before connecting: the send time-out bounds the connect as well.
    setTimeouts(fd, timeout_ms);
    // Head and body go out in two writes: without this the body waits for the peer's delayed
    // acknowledgement of the head, some 40 ms per request on a kept-alive connection.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
      out = fd;
    else
      ::close(fd);
  }
  ::freeaddrinfo(list);
  return out;
}

FetchResult httpFetchTls(std::pmr::memory_resource& arena, const FetchReq& req) {
  if (!validRequest({req.method, req.path, req.host, req.extra_headers}) ||
      (req.host_header && (req.host_header->empty() || hasLineBreakOrNul(*req.host_header) ||
                           req.host_header->find(' ') != std::string_view::npos)))
    return std::unexpected(FetchErr::BadRequest);
  const std::string host(req.host);  // NUL-terminated for the resolver and the TLS layer
  const auto fd = tcpConnect(host.c_str(), req.port, req.timeout_ms);
  if (!fd) return std::unexpected(FetchErr::ConnectFailed);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{*fd};
  // Declared after the socket's closer, so the session's close-notify goes out while the
  // socket is still open, on every path.
  std::optional<transport::Client> tls;
  if (req.tls) {
    auto c = transport::Client::connect(*fd, host.c_str());
    if (!c) return std::unexpected(FetchErr::TlsFailed);
    tls.emplace(std::move(*c));
  }
  const Wire wire{*fd, tls ? &*tls : nullptr};
  const std::string head = buildHead({.method = req.method,
                                      .path = req.path,
                                      .host = req.host,
                                      .port = req.port,
                                      .host_header = req.host_header,
                                      .close = true,
                                      .extra_headers = req.extra_headers,
                                      .body_len = req.body.size()});
  if (!wire.write(head) || !wire.write(req.body)) return std::unexpected(FetchErr::SendFailed);
  std::optional<AnswerWaiting> waiting;
  if (req.answer_wait) {
    setRecvTimeout(*fd, kAnswerCheckMs);
    waiting = AnswerWaiting{.until = std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(req.answer_wait->total_ms),
                            .keep_waiting = &req.answer_wait->keep_waiting};
  }
  std::string buf;
  Dechunker chunks;
  const AnswerReader reader{.wire = wire,
                            .max_bytes = req.max_bytes,
                            .head_request = req.method == "HEAD",
                            .waiting = waiting ? &*waiting : nullptr};
  auto a = reader.read(buf, chunks);
  if (!a) return std::unexpected(a.error());
  return toResult(arena, *a);
}

FetchResult httpFetch(std::pmr::memory_resource& arena, FetchReq req) {
  req.tls = false;
  return httpFetchTls(arena, req);
}

// ---------------------------------------------------------------------------------------------
// Persistent connections

KeepAliveConn::KeepAliveConn(std::string_view host, uint16_t port, bool tls)
    : host_(host), port_(port), tls_(tls) {}

KeepAliveConn::~KeepAliveConn() {
  dropConn();
}

void KeepAliveConn::dropConn() {
  tconn_.reset();  // close-notify before the socket goes
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  carry_.clear();
}

std::expected<void, FetchErr> KeepAliveConn::ensureConn(uint32_t timeout_ms) {
  if (fd_ >= 0) {
    setTimeouts(fd_, timeout_ms);  // this request's time-out, not the one it was opened with
    return {};
  }
  const auto fd = tcpConnect(host_.c_str(), port_, timeout_ms);
  if (!fd) return std::unexpected(FetchErr::ConnectFailed);
  fd_ = *fd;
  if (tls_) {
    auto c = transport::Client::connect(fd_, host_.c_str());
    if (!c) {
      dropConn();
      return std::unexpected(FetchErr::TlsFailed);
    }
    tconn_.emplace(std::move(*c));
  }
  return {};
}

FetchResult KeepAliveConn::request(std::pmr::memory_resource& arena, const Post& post) {
  if (!validRequest({"POST", post.path, host_, post.extra_headers}))
    return std::unexpected(FetchErr::BadRequest);
  // No "Connection" header: the connection stays open by default.
  const std::string head = buildHead({.method = "POST",
                                      .path = post.path,
                                      .host = host_,
                                      .port = port_,
                                      .host_header = std::nullopt,
                                      .close = false,
                                      .extra_headers = post.extra_headers,
                                      .body_len = post.body.size()});
  for (;;) {
    const bool reused = connected();
    if (auto c = ensureConn(post.timeout_ms); !c) return std::unexpected(c.error());
    auto r = attempt(arena, head, post);
    if (r) return r;
    dropConn();
    // Only a connection that sat idle may have been closed by the peer meanwhile; a fresh
    // one that fails would fail again.
    if (!reused || r.error() == FetchErr::OutOfMemory || r.error() == FetchErr::TooLarge) return r;
  }
}

FetchResult KeepAliveConn::attempt(std::pmr::memory_resource& arena, std::string_view head,
                                   const Post& post) {
  const Wire wire{fd_, tconn_ ? &*tconn_ : nullptr};
  if (!wire.write(head) || !wire.write(post.body)) return std::unexpected(FetchErr::SendFailed);
  std::string buf = std::move(carry_);
  carry_.clear();
  Dechunker chunks;
  const AnswerReader reader{.wire = wire, .max_bytes = post.max_bytes, .head_request = false};
  auto a = reader.read(buf, chunks);
  if (!a) return std::unexpected(a.error());
  auto out = toResult(arena, *a);
  if (!out) return out;
  if (a->close_after) {
    dropConn();
  } else {
    carry_.assign(buf, a->end);  // the start of the next answer, if the peer sent it early
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Pool

ConnPool::ConnPool(std::string_view host, uint16_t port, bool tls)
    : host_(host), port_(port), tls_(tls) {}

std::unique_ptr<ConnPool> ConnPool::init(std::string_view host, uint16_t port, bool tls) {
  return std::unique_ptr<ConnPool>(new (std::nothrow) ConnPool(host, port, tls));
}

std::unique_ptr<KeepAliveConn> ConnPool::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return std::unique_ptr<KeepAliveConn>(new (std::nothrow) KeepAliveConn(host_, port_, tls_));
}

void ConnPool::release(std::unique_ptr<KeepAliveConn> conn) {
  if (conn->connected()) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) {
      try {
        idle_.push_back(std::move(conn));
        return;
      } catch (const std::bad_alloc&) {
        // dropped below
      }
    }
  }
  conn.reset();  // closes it, outside the lock
}

FetchResult ConnPool::request(std::pmr::memory_resource& arena, std::string_view path,
                              std::string_view extra_headers, std::string_view body) {
  auto conn = acquire();
  if (!conn) return std::unexpected(FetchErr::OutOfMemory);
  auto r = conn->request(arena, {.path = path,
                                 .body = body,
                                 .extra_headers = extra_headers,
                                 .timeout_ms = kTimeoutMs,
                                 .max_bytes = kMaxBytes});
  release(std::move(conn));
  return r;
}

size_t ConnPool::idleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// ---------------------------------------------------------------------------------------------
// Inter-node requests

std::optional<std::string_view> clusterHeaders(std::pmr::memory_resource& arena,
                                               std::optional<std::string_view> secret) {
  // A secret that could end its header line would let the next text pass as headers.
  if (secret && hasLineBreakOrNul(*secret)) return std::nullopt;
  std::string block;
  if (secret) block = fmt::format("X-KVL-Cluster: {}\r\n", *secret);
  block += "X-KVL-Routed: 1\r\n";
  auto copy = copyToArena(arena, block);
  if (!copy) return std::nullopt;
  return *copy;
}

FetchResult httpRequestConn(KeepAliveConn& conn, std::pmr::memory_resource& arena,
                            const NodeRequest& req) {
  if (req.secret && hasLineBreakOrNul(*req.secret)) return std::unexpected(FetchErr::BadRequest);
  const auto headers = clusterHeaders(arena, req.secret);
  if (!headers) return std::unexpected(FetchErr::OutOfMemory);
  return conn.request(arena, {.path = req.path,
                              .body = req.body,
                              .extra_headers = *headers,
                              .timeout_ms = req.timeout_ms,
                              .max_bytes = req.max_bytes});
}

std::string_view percentEncode(std::pmr::memory_resource& arena, std::string_view text,
                               std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto stays = [keep](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || keep.find(ch) != std::string_view::npos;
  };
  std::size_t n = 0;
  for (char ch : text) n += stays(ch) ? 1 : 3;
  if (n == 0) return {};
  char* out = static_cast<char*>(arena.allocate(n, 1));
  std::size_t j = 0;
  for (char ch : text) {
    if (stays(ch)) {
      out[j++] = ch;
      continue;
    }
    const auto c = static_cast<unsigned char>(ch);
    out[j++] = '%';
    out[j++] = kHex[c >> 4];
    out[j++] = kHex[c & 0xF];
  }
  return {out, n};
}

}  // namespace kvl::transport
