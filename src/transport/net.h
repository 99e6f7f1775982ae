// Socket helpers of the transports: listening sockets, per-connection tuning and
// the byte stream a connection is served over.
//
// `Stream` is the seam between the HTTP code and the wire: the plain TCP stream
// lives here, and a TLS stream implements the same interface, so the request
// loop never knows which one it serves.
//
// Floor: this folder is the transport library (kvl_transport),
// below both the server and the cluster node; it includes nothing from either.
//
// Thread-safety: free functions are safe anywhere; a Stream belongs to the one
// thread serving its connection.
// Ownership: a Stream owns its socket and closes it when destroyed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace kvl::transport {

// The name of an error value of the transports, from the names listed in the enum's order;
// "Unknown" past the end. One rule for every error enum of net and tls.
template <class E, size_t N>
[[nodiscard]] constexpr std::string_view errNameOf(E e, const std::string_view (&names)[N]) {
  const auto i = static_cast<size_t>(e);
  return i < N ? names[i] : std::string_view("Unknown");
}

enum class NetErr : uint8_t { ListenFailed, BadAddress };

[[nodiscard]] std::string_view errName(NetErr e);

// Whether `host` is a dotted-quad IPv4 address: four decimal parts of at most
// 255, none with a leading zero other than "0" itself.
[[nodiscard]] bool isStrictIpv4(std::string_view host);

struct ListenSpec {
  std::string_view host;  // IPv4 dotted quad or IPv6 literal, no names
  uint16_t port = 0;
  int backlog = 1024;
};

// A listening TCP socket (close-on-exec, address reuse) or an error.
[[nodiscard]] std::expected<int, NetErr> listenTcp(const ListenSpec& spec);

// Why this thread's last listenTcp failed, for start-up messages: the system's text of the
// error ("Address already in use", "Permission denied", "Cannot assign requested address"),
// "not an IP address" for a host that is neither literal, or empty after a success (or
// before any call). Kept per thread, so listeners started on other threads do not mix.
[[nodiscard]] std::string lastListenError();

// `name` followed by " (" lastListenError() ")" when there is a reason, else `name` alone.
[[nodiscard]] std::string withListenReason(std::string_view name);

// The port a bound socket listens on (useful after binding port 0).
[[nodiscard]] uint16_t boundPort(int fd);

// Low latency and dead-peer detection for an accepted connection: no Nagle
// delay, TCP keep-alive after 60 s idle, 3 probes 10 s apart. Failures are
// ignored; the connection works without them.
void tuneSocket(int fd);

// Reads and discards whatever has already arrived, up to `max` bytes, without
// waiting.
void dropPending(int fd, size_t max);

// Writes every byte to a socket (no SIGPIPE); false on any failure.
[[nodiscard]] bool sendAll(int fd, std::string_view bytes);

// The byte stream of one connection.
class Stream {
 public:
  virtual ~Stream() = default;
  // One read of up to `len` bytes: the count, 0 at end of stream, -1 on error.
  [[nodiscard]] virtual ssize_t readSome(char* buf, size_t len) = 0;
  // Like readSome, but never waits: kWouldBlock when nothing has arrived.
  static constexpr ssize_t kWouldBlock = -2;
  [[nodiscard]] virtual ssize_t readNow(char* buf, size_t len) = 0;
  // Whether bytes the stream has already taken off the socket wait to be read
  // (a TLS record decrypted ahead); the socket alone would not show them.
  [[nodiscard]] virtual bool hasPending() const { return false; }
  // Writes the pieces in order as one burst; false when any byte failed.
  [[nodiscard]] virtual bool writeAll(std::initializer_list<std::string_view> pieces) = 0;
  // Ends the connection politely: stop sending, give the peer a moment to take
  // the answer while discarding what it still sends, then close. Without this a
  // close with unread request bytes resets the connection and the peer may lose
  // the answer it was just sent.
  virtual void lingerClose() = 0;
  // Ends our side of the conversation after a final answer (close-notify first where the
  // stream has one), keeping the socket open so the caller can drop what the peer still
  // sends before closing.
  virtual void endSending() = 0;
  [[nodiscard]] virtual int fd() const = 0;
};

// A plain TCP stream over an accepted socket.
class PlainStream final : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  ~PlainStream() override;
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  ssize_t readSome(char* buf, size_t len) override;
  ssize_t readNow(char* buf, size_t len) override;
  bool writeAll(std::initializer_list<std::string_view> pieces) override;
  void lingerClose() override;
  void endSending() override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// Closes a descriptor, retrying nothing (close must not be retried on Linux).
void closeFd(int fd);

// Wraps an accepted socket into the stream a connection is served over (the
// TLS layer's handshake lives behind this). Returns nothing when the
// connection cannot be set up; the socket is then closed.
class StreamFactory {
 public:
  virtual ~StreamFactory() = default;
  [[nodiscard]] virtual std::unique_ptr<Stream> accept(int fd) = 0;
};

}  // namespace kvl::transport
