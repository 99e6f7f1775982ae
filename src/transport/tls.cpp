#include "transport/tls.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "transport/tls_glue.h"

namespace kvl::transport {
namespace {

// Every caller of the glue gives it a buffer of this size for its error text.
constexpr size_t kErrBuf = 256;
// The staging block of Conn::writeAll: the largest TLS record's worth of plaintext.
constexpr size_t kWriteBlock = 16384;

}  // namespace

std::string_view errName(TlsErr e) {
  static constexpr std::string_view kNames[] = {"HandshakeFailed", "OutOfMemory"};
  return transport::errNameOf(e, kNames);
}

// ---------------------------------------------------------------------------------------------
// Server side

std::expected<std::unique_ptr<Server>, std::string> Server::init(std::string_view cert_path,
                                                                 std::string_view key_path) {
  // The glue takes NUL-terminated paths.
  const std::string cert(cert_path);
  const std::string key(key_path);
  char err[kErrBuf] = {};
  kvl_tls_server* ctx = kvl_tls_server_new(cert.c_str(), key.c_str(), err, sizeof err);
  if (ctx == nullptr) return std::unexpected(std::string(err));
  std::unique_ptr<Server> s(new (std::nothrow) Server(ctx));
  if (!s) {
    kvl_tls_server_free(ctx);
    return std::unexpected(std::string("out of memory"));
  }
  return s;
}

Server::~Server() {
  kvl_tls_server_free(ctx_);
}

std::expected<std::unique_ptr<Conn>, TlsErr> Server::acceptConn(int fd) {
  char err[kErrBuf];  // a failed handshake is answered by closing; its text is not kept
  kvl_tls_conn* raw = kvl_tls_accept(ctx_, fd, err, sizeof err);
  if (raw == nullptr) return std::unexpected(TlsErr::HandshakeFailed);
  std::unique_ptr<Conn> c(new (std::nothrow) Conn(raw, fd));
  if (!c) {
    kvl_tls_close(raw);
    return std::unexpected(TlsErr::OutOfMemory);
  }
  return c;
}

std::unique_ptr<transport::Stream> Server::accept(int fd) {
  auto c = acceptConn(fd);
  if (!c) return nullptr;
  return std::move(*c);
}

Conn::~Conn() {
  closeSession();
  transport::closeFd(fd_);
}

void Conn::closeSession() {
  kvl_tls_close(raw_);
  raw_ = nullptr;
}

ssize_t Conn::readSome(char* buf, size_t len) {
  if (raw_ == nullptr) return -1;
  return kvl_tls_read(raw_, buf, len);
}

ssize_t Conn::readNow(char* buf, size_t len) {
  if (raw_ == nullptr) return -1;
  if (!kvl_tls_pending(raw_)) {
    // Nothing decrypted waits: only bytes on the socket can make a read succeed now. Once a
    // record has begun to arrive its rest follows promptly, so reading it may wait.
    char probe;
    ssize_t n;
    do {
      n = ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kWouldBlock : -1;
    if (n == 0) return 0;
  }
  return kvl_tls_read(raw_, buf, len);
}

bool Conn::hasPending() const {
  return raw_ != nullptr && kvl_tls_pending(raw_);
}

bool Conn::writeAll(std::initializer_list<std::string_view> pieces) {
  if (raw_ == nullptr) return false;
  char block[kWriteBlock];
  size_t used = 0;
  auto flush = [&] {
    const bool ok = used == 0 || kvl_tls_write(raw_, block, used) == static_cast<ssize_t>(used);
    used = 0;
    return ok;
  };
  for (std::string_view p : pieces) {
    while (!p.empty()) {
      const size_t n = std::min(p.size(), sizeof block - used);
      std::memcpy(block + used, p.data(), n);
      used += n;
      p.remove_prefix(n);
      if (used == sizeof block && !flush()) return false;
    }
  }
  return flush();
}

void Conn::lingerClose() {
  // Close-notify first, so the peer knows the answer it has is whole; then the plain
  // stream's lingering close takes over the socket.
  closeSession();
  transport::PlainStream plain(fd_);
  fd_ = -1;
  plain.lingerClose();
}

void Conn::endSending() {
  closeSession();
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_WR);
}

std::string_view Conn::protocol() const {
  return raw_ == nullptr ? std::string_view{} : kvl_tls_version(raw_);
}

// ---------------------------------------------------------------------------------------------
// Client side

std::expected<Client, TlsErr> Client::connect(int fd, const char* host) {
  char err[kErrBuf];  // the outbound client reports only that the request failed
  kvl_tls_client* raw = kvl_tls_client_new(
      fd, host, client_verify, client_ca_path ? client_ca_path->c_str() : nullptr, err, sizeof err);
  if (raw == nullptr) return std::unexpected(TlsErr::HandshakeFailed);
  return Client(raw);
}

Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    close();
    raw_ = o.raw_;
    o.raw_ = nullptr;
  }
  return *this;
}

ssize_t Client::read(std::span<char> buf) {
  if (raw_ == nullptr) return -1;
  return kvl_tls_read(raw_, buf.data(), buf.size());
}

bool Client::write(std::string_view bytes) {
  if (raw_ == nullptr) return false;
  // The glue writes at most INT_MAX bytes per call of the library; pieces keep each call
  // within that.
  while (!bytes.empty()) {
    const size_t n = std::min<size_t>(bytes.size(), INT_MAX);
    if (kvl_tls_write(raw_, bytes.data(), n) <= 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

void Client::close() {
  kvl_tls_client_close(raw_);
  raw_ = nullptr;
}

std::string_view Client::protocol() const {
  return raw_ == nullptr ? std::string_view{} : kvl_tls_version(raw_);
}

}  // namespace kvl::transport
