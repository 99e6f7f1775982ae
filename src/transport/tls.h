// TLS for the listeners and for outbound connections, over the glue in tls_glue.h.
//
// Server: the one server configuration every HTTPS listener shares, built at start-up from
// "server.ssl-cert" and "server.ssl-key". It is the blocking transport's StreamFactory: the
// transport hands it each accepted socket and gets back a Conn, the connection's byte stream
// after a completed handshake.
// Client: one outbound TLS session on a connected socket, verified by default against
// "tls.ca-file" or the system CA bundle (client_verify / client_ca_path below).
//
// Thread-safety: a Server is read-only after init and shared by every connection thread. A
// Conn or Client belongs to one thread at a time. client_verify and client_ca_path are written
// once during start-up, before any thread that connects out is started, and only read after.
// Ownership: a Conn owns its socket (as every transport::Stream does) and closes it when destroyed,
// after sending close-notify. A Client does not own its socket: the caller closes the socket
// after the Client.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/net.h"

struct kvl_tls_server;
struct kvl_tls_conn;
struct kvl_tls_client;

namespace kvl::transport {

enum class TlsErr : uint8_t { HandshakeFailed, OutOfMemory };

[[nodiscard]] std::string_view errName(TlsErr e);

// Outbound settings: verification stays on unless "tls.verify" is exactly "false"; the CA
// file ("tls.ca-file") is used first when set.
inline bool client_verify = true;
inline std::optional<std::string> client_ca_path;

// One server-side TLS connection as a byte stream.
class Conn final : public transport::Stream {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  ssize_t readSome(char* buf, size_t len) override;
  ssize_t readNow(char* buf, size_t len) override;
  bool hasPending() const override;
  // Gathers the pieces into 16 KiB blocks so an answer goes out in as few TLS records as its
  // size allows; false when any block could not be written whole.
  bool writeAll(std::initializer_list<std::string_view> pieces) override;
  void lingerClose() override;
  void endSending() override;
  int fd() const override { return fd_; }

  // The negotiated protocol version, e.g. "TLSv1.3".
  [[nodiscard]] std::string_view protocol() const;

 private:
  friend class Server;
  Conn(kvl_tls_conn* raw, int fd) : raw_(raw), fd_(fd) {}
  void closeSession();

  kvl_tls_conn* raw_;  // owned; null once the session is closed
  int fd_;
};

// The shared server configuration.
class Server final : public transport::StreamFactory {
 public:
  // Requires: both paths name readable files. On failure the error is the glue's text
  // (e.g. "parse ssl-key: ..."), which start-up prints after "TLS init failed: ".
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, std::string> init(
      std::string_view cert_path, std::string_view key_path);

  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the handshake on an accepted socket. On failure the socket stays open: the caller
  // closes it (without an answer).
  [[nodiscard]] std::expected<std::unique_ptr<Conn>, TlsErr> acceptConn(int fd);

  // The transport's entry: acceptConn as a plain stream, nothing on failure.
  [[nodiscard]] std::unique_ptr<transport::Stream> accept(int fd) override;

 private:
  explicit Server(kvl_tls_server* ctx) : ctx_(ctx) {}
  kvl_tls_server* ctx_;  // owned
};

// One outbound TLS session. Move-only; destroying it sends close-notify and frees the session
// (not the socket).
class Client {
 public:
  // Handshake on a connected socket with `host` as the server name, using client_verify and
  // client_ca_path. Requires: the socket's send and receive time-outs are set; they bound
  // every step of the handshake, read and write.
  [[nodiscard]] static std::expected<Client, TlsErr> connect(int fd, const char* host);

  Client(Client&& o) noexcept : raw_(o.raw_) { o.raw_ = nullptr; }
  Client& operator=(Client&& o) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(); }

  // One read: the count, 0 when the peer closed, negative on error or time-out.
  [[nodiscard]] ssize_t read(std::span<char> buf);
  // Writes every byte; false on error or time-out.
  [[nodiscard]] bool write(std::string_view bytes);
  // Sends close-notify and frees the session; idempotent.
  void close();

  [[nodiscard]] std::string_view protocol() const;

 private:
  explicit Client(kvl_tls_client* raw) : raw_(raw) {}
  kvl_tls_client* raw_;  // owned; null once closed
};

}  // namespace kvl::transport
