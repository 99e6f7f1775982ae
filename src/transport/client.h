// kvl::transport's outbound side: node addresses and the small HTTP/1.1 client every
// outbound call of the server goes through (peer nodes, the embedding service, object stores,
// migration sources and evaluation baselines).
//
// Two forms, both over plain TCP or TLS (transport/tls.h):
// - httpFetchTls: one request on a new connection, closed afterwards.
// - KeepAliveConn: a persistent connection carrying POSTs one after the other, owned by a
//   caller thread or lent out by a ConnPool.
// An answer is read whole into memory. It counts only when it is complete: a Content-Length
// answer needs exactly that many body bytes, a chunked answer its last chunk, any other answer
// a clean close by the peer. A cut-off, oversized or malformed answer is a failure, never a
// short success; a non-2xx status is not a failure (the caller decides). The extra header
// block, method and path are checked before anything is sent: CR, LF or NUL inside them (or a
// blank in the path) refuses the request, so callers must percent-encode path segments.
//
// Thread-safety: httpFetchTls keeps no shared state. A KeepAliveConn is used by one thread at
// a time. A ConnPool is shared: its mutex is held only to take or return an idle connection,
// never during network input or output.
// Ownership: the body of a SmallResp lives in the arena passed to the request; a pool owns its
// idle connections and lives until the process ends.
//
// This is the transport floor: it stands on the TLS and socket code of transport/ and
// knows nothing of the engine or the cluster node (cluster/cluster.h), which builds on it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sync.h"
#include "transport/tls.h"

namespace kvl::transport {

// Decimal numbers of addresses and status lines: an optional leading "+", then digits, with
// single underscores between digits skipped ("9_200" is 9200); "-" followed only by zeros is
// 0. Nothing for an empty text, blanks, a leading or trailing underscore, any other character
// or a value above `max`.
[[nodiscard]] std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max);

// A node address, host as written.
struct Addr {
  std::string host;
  uint16_t port = 0;

  // Splits at the last ":" ("a:b:7000" is host "a:b", port 7000); nothing without a ":" or
  // with a bad port. The host may be empty.
  [[nodiscard]] static std::optional<Addr> parse(std::string_view text);
  // "host:port".
  [[nodiscard]] std::string str() const;
};

// The result of a request: the body (de-chunked) in the caller's arena and the status code
// (0 when the status line cannot be read).
struct SmallResp {
  std::string_view body{};
  uint16_t status = 0;
};

enum class FetchErr : uint8_t {
  BadRequest,     // CR, LF or NUL in the method, path, host or headers; blank in the path
  ConnectFailed,  // name not resolved, refused, or timed out
  TlsFailed,      // handshake failed (including a certificate that does not verify)
  SendFailed,
  ReceiveFailed,  // receive error or time-out before the answer was complete
  Truncated,      // the peer closed before the answer was complete
  BadAnswer,      // unreadable head, bad Content-Length or chunk framing
  TooLarge,       // the answer is larger than the cap
  OutOfMemory,
};

[[nodiscard]] std::string_view errName(FetchErr e);

using FetchResult = std::expected<SmallResp, FetchErr>;

// A socket connected to host:port (every resolved address in turn), with `timeout_ms` as its
// send and receive time-out (0: none), so connecting, each send and each receive wait at most
// that long; nothing when no address connects.
[[nodiscard]] std::optional<int> tcpConnect(const char* host, uint16_t port, uint32_t timeout_ms);

inline constexpr size_t kDefaultMaxAnswerBytes = size_t{64} << 20;

struct FetchReq {
  std::string_view host{};
  uint16_t port = 0;
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view body{};
  // Zero or more complete header lines, each ending with CR LF, copied in unchanged.
  std::string_view extra_headers{};
  uint32_t timeout_ms = 30000;
  size_t max_bytes = kDefaultMaxAnswerBytes;  // cap on the answer body
  bool tls = false;
  // The "Host" value to send instead of host:port, for peers that check it against what they
  // were told to expect (a request signature covering the host at its scheme's default port).
  std::optional<std::string_view> host_header{};
  // For an answer that may be long in coming (a relayed write waiting for its commit): once the
  // request is out, the answer may take `total_ms` in all instead of `timeout_ms` per receive,
  // and `keep_waiting`, when set, is asked about every kAnswerCheckMs while nothing arrives;
  // false gives the wait up (ReceiveFailed).
  struct AnswerWait {
    uint32_t total_ms = 0;
    std::function<bool()> keep_waiting{};
  };
  std::optional<AnswerWait> answer_wait{};
};
inline constexpr uint32_t kAnswerCheckMs = 250;

// One request on a new connection that is closed afterwards ("Connection: close").
[[nodiscard]] FetchResult httpFetchTls(std::pmr::memory_resource& arena, const FetchReq& req);
// The same without TLS, whatever req.tls says.
[[nodiscard]] FetchResult httpFetch(std::pmr::memory_resource& arena, FetchReq req);

// Percent-encoding for the paths and query values of outbound requests: A-Z a-z 0-9 - . _ ~
// and the bytes in `keep` stay, every other byte becomes "%XX" (upper-case hex). The text
// lives in the arena.
[[nodiscard]] std::string_view percentEncode(std::pmr::memory_resource& arena,
                                             std::string_view text, std::string_view keep = {});

// One persistent connection: unconnected until its first request, connected again after a
// failure or an answer that closed it.
class KeepAliveConn {
 public:
  KeepAliveConn(std::string_view host, uint16_t port, bool tls);
  ~KeepAliveConn();
  KeepAliveConn(const KeepAliveConn&) = delete;
  KeepAliveConn& operator=(const KeepAliveConn&) = delete;

  struct Post {
    std::string_view path{};
    std::string_view body{};
    std::string_view extra_headers{};  // complete lines ending with CR LF
    uint32_t timeout_ms = 30000;
    size_t max_bytes = kDefaultMaxAnswerBytes;
  };

  // POSTs on the connection, connecting first when needed. When a connection that was already
  // open fails (the peer may have closed it while idle), the request is sent once more on a
  // new connection, so a POST can reach the peer twice.
  [[nodiscard]] FetchResult request(std::pmr::memory_resource& arena, const Post& post);

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Closes the session and the socket and forgets unread bytes.
  void dropConn();

 private:
  [[nodiscard]] std::expected<void, FetchErr> ensureConn(uint32_t timeout_ms);
  [[nodiscard]] FetchResult attempt(std::pmr::memory_resource& arena, std::string_view head,
                                    const Post& post);

  std::string host_;
  uint16_t port_;
  bool tls_;
  int fd_ = -1;
  std::optional<transport::Client> tconn_;  // while connected over TLS
  std::string carry_;  // bytes read past the previous answer: the start of the next one
};

// Idle persistent connections to one host and port, reused last in, first out.
class ConnPool {
 public:
  static constexpr size_t kMaxIdle = 8;
  static constexpr uint32_t kTimeoutMs = 120000;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  [[nodiscard]] static std::unique_ptr<ConnPool> init(std::string_view host, uint16_t port,
                                                      bool tls);

  // POSTs through a pooled connection (a new one when none is idle). The number of
  // connections is not limited, only the number kept idle.
  [[nodiscard]] FetchResult request(std::pmr::memory_resource& arena, std::string_view path,
                                    std::string_view extra_headers, std::string_view body);

  [[nodiscard]] size_t idleCount();

 private:
  ConnPool(std::string_view host, uint16_t port, bool tls);
  [[nodiscard]] std::unique_ptr<KeepAliveConn> acquire();
  void release(std::unique_ptr<KeepAliveConn> conn);

  std::string host_;
  uint16_t port_;
  bool tls_;

  sync::Mutex mu_;                                    // guards idle_
  std::vector<std::unique_ptr<KeepAliveConn>> idle_;  // most recently returned last
};

// The header block every inter-node request carries: "X-KVL-Cluster: <secret>" (when a secret
// is set) and "X-KVL-Routed: 1", each line ending with CR LF, in the arena. Nothing when the
// arena is exhausted or the secret holds CR, LF or NUL.
[[nodiscard]] std::optional<std::string_view> clusterHeaders(
    std::pmr::memory_resource& arena, std::optional<std::string_view> secret);

struct NodeRequest {
  std::string_view path{};
  std::string_view body{};
  std::optional<std::string_view> secret{};
  uint32_t timeout_ms = 30000;
  size_t max_bytes = kDefaultMaxAnswerBytes;
};

// An inter-node POST on a persistent connection, with the cluster headers.
[[nodiscard]] FetchResult httpRequestConn(KeepAliveConn& conn, std::pmr::memory_resource& arena,
                                          const NodeRequest& req);

}  // namespace kvl::transport
