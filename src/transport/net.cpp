/*
 * Builds and tunes the sockets the transports use, and implements the plain TCP `Stream`.
 * `listenTcp` takes only literal addresses and records why it failed in a per-thread slot, which
 * `lastListenError` and `withListenReason` turn into text. `PlainStream` owns its descriptor and
 * retries reads and writes cut short by signals. `lingerClose` shuts down sending, drains what the
 * peer still sends under two time limits, then closes.
 */
#include "transport/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

namespace kvl::transport {
namespace {

// A lingering close reads until the peer has been quiet for kLingerQuietMs or
// kLingerMs have passed in all, whichever comes first.
constexpr int kLingerMs = 2000;
constexpr int kLingerQuietMs = 500;

// What the last listenTcp of this thread met: 0 after a success, an errno value, or
// kNotAnAddress.
constexpr int kNotAnAddress = -1;
thread_local int t_listen_error = 0;

// Records the reason before returning the error, so a later `lastListenError` on the same thread
// can report it.
std::unexpected<NetErr> listenFailed(int why) {
  t_listen_error = why;
  return std::unexpected(NetErr::ListenFailed);
}

}  // namespace

std::string lastListenError() {
  if (t_listen_error == 0) return {};
  if (t_listen_error == kNotAnAddress) return "not an IP address";
  // Converts the stored errno value into the system's message text.
  return std::error_code(t_listen_error, std::generic_category()).message();
}

std::string withListenReason(std::string_view name) {
  const std::string why = lastListenError();
  if (why.empty()) return std::string(name);
  return std::string(name) + " (" + why + ")";
}

std::string_view errName(NetErr e) {
  static constexpr std::string_view kNames[] = {"ListenFailed", "BadAddress"};
  return errNameOf(e, kNames);
}

bool isStrictIpv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    unsigned value = 0;
    // Accumulates one dotted part; the check runs after each digit, so a fourth digit ("1000") or
    // a value such as 256 fails at once.
    while (i < host.size() && host[i] >= '0' && host[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(host[i] - '0');
      if (value > 255 || i - start >= 3) return false;
      ++i;
    }
    const size_t len = i - start;
    if (len == 0 || (len > 1 && host[start] == '0')) return false;
    if (++parts == 4) return i == host.size();
    if (i >= host.size() || host[i] != '.') return false;
    ++i;
  }
}

std::expected<int, NetErr> listenTcp(const ListenSpec& spec) {
  t_listen_error = 0;
  sockaddr_storage ss{};
  socklen_t len = 0;
  // `inet_pton` needs a NUL-terminated string.
  const std::string host(spec.host);
  if (isStrictIpv4(spec.host)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(spec.port);
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return listenFailed(kNotAnAddress);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(spec.port);
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return listenFailed(kNotAnAddress);
    len = sizeof(sockaddr_in6);
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return listenFailed(errno);
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, spec.backlog) != 0) {
    const int why = errno;  // before close can change it
    closeFd(fd);
    return listenFailed(why);
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Returns 0 on failure, which looks the same as an unbound port.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

void tuneSocket(int fd) {
  const int one = 1, idle = 60, intvl = 10, cnt = 3;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

void dropPending(int fd, size_t max) {
  char buf[2048];
  while (max > 0) {
    // MSG_DONTWAIT makes this stop at the first read that finds nothing, hits end of stream or
    // fails.
    const ssize_t n = ::recv(fd, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
    if (n <= 0) return;
    max -= static_cast<size_t>(n);
  }
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of zero bytes is also treated as failure, so the loop cannot spin.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void closeFd(int fd) {
  if (fd >= 0) (void)::close(fd);
}

PlainStream::~PlainStream() {
  closeFd(fd_);
}

ssize_t PlainStream::readSome(char* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, len, 0);
    if (n < 0 && errno == EINTR) continue;
    // Every error other than EINTR becomes -1, so errno is not passed on.
    return n < 0 ? -1 : n;
  }
}

ssize_t PlainStream::readNow(char* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, len, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Only EAGAIN and EWOULDBLOCK mean "nothing yet"; other errors become -1.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : -1;
    return n;
  }
}

bool PlainStream::writeAll(std::initializer_list<std::string_view> pieces) {
  // One sendmsg for head and body keeps an answer in as few segments as the
  // kernel allows; a partial send continues from where it stopped.
  iovec iov[8];
  size_t n = 0;
  for (auto p : pieces) {
    if (p.empty()) continue;
    // More than eight non-empty pieces fail before any byte is sent.
    if (n == std::size(iov)) return false;
    iov[n++] = {const_cast<char*>(p.data()), p.size()};
  }
  size_t first = 0;
  while (first < n) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = n - first;
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    // Skips the pieces sent whole and trims the first partial one: with lengths 100 and 50, a send
    // of 120 moves past the first piece and leaves 30 bytes of the second, starting at its offset
    // 20.
    while (first < n && static_cast<size_t>(sent) >= iov[first].iov_len) {
      sent -= static_cast<ssize_t>(iov[first].iov_len);
      ++first;
    }
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + sent;
      iov[first].iov_len -= static_cast<size_t>(sent);
    }
  }
  return true;
}

void PlainStream::endSending() {
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_WR);
}

void PlainStream::lingerClose() {
  if (fd_ < 0) return;
  (void)::shutdown(fd_, SHUT_WR);
  char buf[16384];
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // Each wait lasts at most the quiet period or the time left; a poll that times out or fails
    // ends the drain.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kLingerQuietMs))) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    // End of stream, an error or nothing read ends the drain.
    if (n <= 0) break;
  }
  closeFd(fd_);
  // Marks the descriptor closed, so the destructor and a second call do nothing.
  fd_ = -1;
}

}  // namespace kvl::transport
