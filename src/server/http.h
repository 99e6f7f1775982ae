// The HTTP front end's request model and the blocking transport.
//
// Every listener hands each request to the API layers the same way: a Request
// (the parsed request), an arena that lives exactly as long as the request, and
// a Responder (the channel the answer goes back through). Handler::handle is the
// single entry from a transport into the API layers; it picks the router of the
// listener's dialect. Authentication happens in the transport, before handle.
//
// Server is the blocking transport: one accept loop and a set of detached
// connection threads. A thread serves one connection with blocking reads and
// writes while it has requests; a keep-alive connection with nothing to read
// is parked instead of holding its thread, and whichever thread is free takes
// it up again when its next request arrives. So a busy thread goes straight
// on to the next ready connection without a context switch, and idle
// connections cost no threads. Threads with nothing to do end after 10 s.
// A body is read as its bytes arrive; when it pauses, its connection is parked the same way
// with the request kept, so an upload that stalls holds no thread either. The body's bytes are
// held in the budget of all requests (mem_budget::processPool) as they are buffered: a body
// that finds no room there waits up to 2 s, then is answered 429; one larger than its path's
// cap is answered 413, and one that alone would not fit the request's budget 429, both from
// the head before any of it is read.
// A head must be complete within `head_timeout_ms` of its first byte (of the
// accept for a new connection), a keep-alive connection may wait idle for
// `idle_timeout_ms`, and a body or answer that moves no byte for
// `body_timeout_ms` ends its connection. At the connection limit, or out of
// descriptors, a connection is closed to make room, in this order: the oldest
// that has not sent a complete head (so has proven no key) and is over 100 ms
// old; the slowest upload of a key (or, without a key, a client address) that
// holds more than `upload_share_percent` of the cap with uploads; the newest
// connections without a complete head; the keep-alive connection nearest its
// idle time-out; the slowest upload trickling in. So a flood of connections
// that never finish a head cannot push out served clients, and no one key can
// hold every place with uploads. The 503 at capacity is left for when every
// connection has a request in progress.
//
// Thread-safety: a Handler is read-only once prepared and is shared by every
// connection thread of its listener. Requests and responders belong to one
// thread. Server::stop may be called from any thread.
// Ownership: every view in a Request points into the request arena or the
// connection's buffers and is valid only during Handler::handle. A Server and
// its Handler must live until the process ends once run() has started: its
// connection threads keep pointers to both.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "mem_budget.h"
#include "server/dialects/kind.h"
#include "server/security.h"
#include "sync.h"
#include "transport/net.h"

namespace kvl::server::routes {
struct Ctx;
}
namespace kvl::server::httpparse {
struct Head;
}

namespace kvl::server::http {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// The Elasticsearch compatibility flavour: every answer a handler writes
// through a network responder then carries "X-Elastic-Product:
// Elasticsearch". Written once at start-up before any listener runs.
extern std::atomic<bool> es8_flavor;

// One request as the API layers see it.
struct Request {
  std::string_view method;                // upper-case standard name
  const security::ApiKey* key = nullptr;  // the scoped key that authenticated it
  std::string_view target;                // path and "?query" exactly as sent
  // Authorization, or "Bearer " + the "api-key"/"x-algolia-api-key" value.
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> content_type;
  std::optional<std::string_view> cluster_token;  // "X-KVL-Cluster"
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;  // "Origin", sent by browsers
  std::string_view body;
  bool routed = false;  // "X-KVL-Routed" present: forwarded by another node
  // "X-KVL-Key": the name of the scoped key the client used at the relaying node; trusted only
  // on a routed request with a valid token.
  std::optional<std::string_view> relay_key;
  // A request that came without any key (none is configured): the client's address
  // (http::peerUploader), whose share of what keys share out it counts against; 0 for a
  // request with a key, the admin's included.
  std::uint64_t keyless_client = 0;
  // Whether the client has left; long work consults it and stops early.
  sync::ClientProbe client;
  // The request's memory budget (the transport's, under the request arena); null when there
  // is none. A handler may reserve room in it before work it must not leave half done.
  mem_budget::LimitAllocator* budget = nullptr;

  // Whether the request ran out of its memory budget (its own or the process-wide one): work
  // that failed for memory then ends the request, which is answered 429, rather than
  // answering a part of it.
  [[nodiscard]] bool overBudget() const noexcept { return budget != nullptr && budget->tripped(); }

  // The target before the first "?".
  [[nodiscard]] std::string_view path() const { return target.substr(0, target.find('?')); }
  // The target after the first "?", empty without one.
  [[nodiscard]] std::string_view query() const {
    const size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  }
};

// The answer channel of one request: a context and a table of operations.
// Handlers answer every request exactly once; failures to deliver are the
// responder's own business and are never reported back.
struct Responder {
  struct VTable {
    void (*json)(void* ctx, uint16_t status, std::string_view body);
    void (*raw)(void* ctx, uint16_t status, std::string_view content_type, std::string_view body);
    // A raw answer with extra header lines ("Name: value\r\n" each). Optional: responders
    // that do not reach a client (captures) leave it out and get the plain raw answer.
    void (*raw_headers)(void* ctx, uint16_t status, std::string_view content_type,
                        std::string_view headers, std::string_view body) = nullptr;
  };

  void* ctx = nullptr;
  const VTable* vtable = nullptr;

  void json(uint16_t status, std::string_view body) const { vtable->json(ctx, status, body); }
  void raw(uint16_t status, std::string_view content_type, std::string_view body) const {
    vtable->raw(ctx, status, content_type, body);
  }
  void rawWithHeaders(uint16_t status, std::string_view content_type, std::string_view headers,
                      std::string_view body) const {
    if (vtable->raw_headers != nullptr)
      vtable->raw_headers(ctx, status, content_type, headers, body);
    else
      vtable->raw(ctx, status, content_type, body);
  }
};

// The standard reason phrase of a status code, empty for unknown codes.
[[nodiscard]] std::string_view reasonPhrase(uint16_t status);

struct AnswerHead {
  uint16_t status = 200;
  std::string_view content_type = kJsonContentType;
  size_t content_length = 0;
  bool close = false;                // adds "connection: close"
  bool elastic_header = false;       // adds "X-Elastic-Product: Elasticsearch"
  std::string_view extra_headers{};  // whole header lines, each ending "\r\n"
};

// Appends the answer head (status line, headers, empty line) to `out`.
void formatHead(fmt::memory_buffer& out, const AnswerHead& h);

// Blocking-transport responder: writes the answer straight to the connection.
struct HttpResponder {
  transport::Stream* stream = nullptr;
  bool is_head = false;    // HEAD: announce the length, send no body
  bool broken = false;     // writing failed; the connection must close
  bool responded = false;  // an answer was written (or attempted)
  bool keep_alive = true;  // the connection stays open after this answer

  [[nodiscard]] Responder responder() { return {this, &vtable}; }
  static const Responder::VTable vtable;
};

// Keeps the answer in memory for an internal caller; a later answer replaces
// an earlier one.
struct CaptureResponder {
  std::pmr::memory_resource* arena = nullptr;  // copies of type and body go here
  std::string_view content_type;
  std::string_view body;
  uint16_t status = 0;
  bool lost = false;  // the arena could not hold a copy: type or body is incomplete

  [[nodiscard]] Responder responder() { return {this, &vtable}; }
  static const Responder::VTable vtable;
};

// Passes the first answer on to `inner` and drops any later one, and remembers that one went
// out, so a failure after the answer (running out of memory) is not answered a second time.
struct SentTracker {
  Responder inner;
  bool sent = false;

  [[nodiscard]] Responder responder() { return {this, &vtable}; }
  static const Responder::VTable vtable;
};

// What the authentication gate needs of the node's cluster: whether there is
// one, and the digest of its shared secret when "cluster.secret" is set.
// Start-up fills it when it builds the cluster.
struct ClusterAuth {
  bool present = false;
  std::optional<security::Digest> secret_hash;

  // Whether a forwarded request's token is right: no cluster never is; a
  // cluster without a secret accepts everything; otherwise the digests must
  // be equal.
  [[nodiscard]] bool checkToken(std::optional<std::string_view> token) const;
};

enum class HandlerErr : uint8_t { OutOfMemory };

// What a listener needs to answer requests. One per listener; never freed.
struct Handler {
  enum class AuthKind : uint8_t { admin, scoped, denied };
  struct Auth {
    AuthKind kind = AuthKind::denied;
    const security::ApiKey* key = nullptr;  // set for scoped
  };

  // What the gate decides for one request.
  struct GateIn {
    std::string_view method;
    std::string_view path;
    std::optional<std::string_view> authorization{};
    std::optional<std::string_view> cluster_token{};
    std::optional<std::string_view> host{};    // Host header
    std::optional<std::string_view> origin{};  // Origin header
    bool page_script = false;                // sent by a page's script (Sec-Fetch-Dest: empty)
    bool routed = false;
    std::optional<std::string_view> relay_key{};
    bool has_body = false;  // the head announces a body (a length above 0, or chunked)
  };
  struct Gate {
    bool pass = false;
    const security::ApiKey* key = nullptr;  // becomes Request::key
    bool admin = false;                     // passed with the admin key (never while keyless)
    bool foreign_origin = false;            // refused as a write from another site's page
    bool foreign_host = false;              // refused for naming a host we do not answer for
    // Refused for sending a body, without a key, to a path that needs none (and takes none).
    bool body_refused = false;
    bool page_script = false;               // the request came from a page's script
    // The 401 body of the listener's dialect; empty: the main port's.
    std::string_view unauthorized_body{};

    // The refusal the transport sends when the request does not pass.
    [[nodiscard]] uint16_t status() const {
      return body_refused ? 413 : foreign_origin || foreign_host ? 403 : 401;
    }
    [[nodiscard]] std::string_view body() const;
    // The header lines that go with the refusal: a 401 names how to present a key.
    [[nodiscard]] std::string_view headers() const;
  };

  std::optional<std::string> api_key;  // the admin key; none when off or scoped-only
  std::vector<security::ApiKey> scoped_keys;
  std::vector<security::Digest> scoped_key_hashes;  // one per key once prepared
  routes::Ctx* ctx = nullptr;
  // The dialect this listener speaks (its row in server/dialects/registry.h); none: the main
  // port's REST API.
  std::optional<dialects::Kind> dialect;
  void* dialect_ctx = nullptr;  // the dialect row's context; borrowed, outlives the handler
  std::optional<security::Digest> api_key_hash;
  ClusterAuth cluster;
  // Host names (lower case, without port) a request may name in its Host header while no key
  // is configured, besides IP literals and "localhost" ("server.allowed-hosts").
  std::vector<std::string> allowed_hosts;
  // The body of the 401 in the shape of the listener's dialect (dialects::unauthorizedBody);
  // empty on the main port, which answers kUnauthorizedBody.
  std::string unauthorized_body;
  // The bodies of the two memory-budget refusals (429: the request's own budget, the budget of
  // all requests) in the shape of the listener's dialect (dialects::budgetBody); empty on the
  // main port, which answers kBudgetBody and kPoolBudgetBody.
  std::string budget_body;
  std::string pool_budget_body;

  // The body of a 429 for memory in the listener's shape: the budget of all requests' when
  // `pool`, else the request's own.
  [[nodiscard]] std::string_view budgetBody(bool pool) const;

  // Computes the digests of the admin key and of every scoped key.
  [[nodiscard]] std::expected<void, HandlerErr> prepareAuth();

  // The one entry from a transport into the API layers: answers through `rsp`.
  // May throw std::bad_alloc when the request arena runs out; the transport
  // answers that.
  void handle(std::pmr::memory_resource& arena, const Request& req, Responder rsp) const;

  // Resolves presented credentials (Bearer or Basic) to admin, a scoped key or
  // denied. With no key configured at all, everything is admin.
  [[nodiscard]] Auth resolveAuth(std::optional<std::string_view> authorization) const;

  // Whether a request needs a key. Only the exact probe paths, the console's
  // page and assets (GET or HEAD) and the inter-node endpoints go without one.
  [[nodiscard]] static bool pathNeedsBearer(std::string_view method, std::string_view path);

  // Whether (method, path) is one of the inter-node endpoints.
  [[nodiscard]] static bool isInterNode(std::string_view method, std::string_view path);
  // Whether a request is a peer's batch of log records: a POST under "/internal/" with the
  // right cluster token. It gets the whole body cap, room in its budget for the body and its
  // parse, and admission never turns it away.
  [[nodiscard]] bool fromPeer(const httpparse::Head& head) const;
  // The scoped key of a relayed request by name; a key that refuses everything when unknown.
  [[nodiscard]] const security::ApiKey* relayedKey(std::string_view name) const;

  // Whether SHA-256(a) equals SHA-256(b), compared in constant time.
  [[nodiscard]] static bool tokenEql(std::string_view a, std::string_view b);

  // The authentication gate every transport runs before reading the body.
  [[nodiscard]] Gate gate(const GateIn& in) const;
  // The gate's decision, its refusal not yet worded for the dialect.
  [[nodiscard]] Gate gateOf(const GateIn& in) const;

  // The key part of the gate: API key, cluster token and the paths that need neither.
  [[nodiscard]] Gate gateKey(const GateIn& in) const;

  // Whether a request naming this Host may be served while no key is configured: no Host, an
  // IP literal, "localhost" or a name of `allowed_hosts` (any port, any letter case). Anything
  // else is how a page of a site whose name was re-pointed at this machine reaches it.
  [[nodiscard]] bool hostAllowed(std::optional<std::string_view> host) const;

  // Whether a request the gate let through is refused from its head alone, before its body is
  // read: where the path and the key decide access (a read key writing to an index it may only
  // read), the refusal is answered through `rsp` and the result is true. `head` carries no body.
  [[nodiscard]] bool refuseFromHead(std::pmr::memory_resource& arena, const Request& head,
                                    Responder rsp) const;

  // Whether a write with this Origin comes from a page other than this server's own or the
  // local machine's ("null", the opaque origin, included). A request without Origin, as
  // every non-browser client sends, is not foreign.
  [[nodiscard]] static bool foreignOrigin(std::optional<std::string_view> origin,
                                          std::optional<std::string_view> host);
};

// Sent with every 401, on both transports: the two ways a client may present a key. A page's
// own script (the console, a search page) gets the Bearer challenge alone, so that the browser
// does not cover the page with a password dialog of its own.
inline constexpr std::string_view kBearerChallenge =
    "WWW-Authenticate: Bearer realm=\"korvanel\"\r\n";
inline constexpr std::string_view kAuthChallenge =
    "WWW-Authenticate: Bearer realm=\"korvanel\"\r\n"
    "WWW-Authenticate: Basic realm=\"korvanel\", charset=\"UTF-8\"\r\n";

// The fixed answers the blocking transport writes itself.
inline constexpr std::string_view kUnauthorizedBody =
    R"J({"error":{"root_cause":[{"type":"security_exception","reason":"missing or invalid credentials"}],"type":"security_exception","reason":"missing or invalid credentials"},"status":401})J";
inline constexpr std::string_view kForeignOriginBody =
    R"J({"error":{"root_cause":[{"type":"security_exception","reason":"writes from a web page of another origin need an API key"}],"type":"security_exception","reason":"writes from a web page of another origin need an API key"},"status":403})J";
inline constexpr std::string_view kForeignHostBody =
    R"J({"error":{"root_cause":[{"type":"security_exception","reason":"this host name needs an API key or server.allowed-hosts"}],"type":"security_exception","reason":"this host name needs an API key or server.allowed-hosts"},"status":403})J";
inline constexpr std::string_view kKeylessBodyBody =
    R"J({"error":{"root_cause":[{"type":"payload_too_large","reason":"this path takes no request body without an API key"}],"type":"payload_too_large","reason":"this path takes no request body without an API key"},"status":413})J";
inline constexpr std::string_view kBadRequestBody =
    R"J({"error":{"root_cause":[{"type":"illegal_argument_exception","reason":"bad request"}],"type":"illegal_argument_exception","reason":"bad request"},"status":400})J";
inline constexpr std::string_view kExpectationFailedBody =
    R"J({"error":{"root_cause":[{"type":"expectation_failed","reason":"only the expectation 100-continue is supported"}],"type":"expectation_failed","reason":"only the expectation 100-continue is supported"},"status":417})J";
inline constexpr std::string_view kHeadTooLargeBody =
    R"J({"error":{"root_cause":[{"type":"request_header_too_large","reason":"request header too large"}],"type":"request_header_too_large","reason":"request header too large"},"status":431})J";
inline constexpr std::string_view kRepeatedHostBody =
    R"J({"error":{"root_cause":[{"type":"illegal_argument_exception","reason":"more than one Host header"}],"type":"illegal_argument_exception","reason":"more than one Host header"},"status":400})J";
inline constexpr std::string_view kBadHostBody =
    R"J({"error":{"root_cause":[{"type":"illegal_argument_exception","reason":"malformed Host header"}],"type":"illegal_argument_exception","reason":"malformed Host header"},"status":400})J";
inline constexpr std::string_view kTooLargeBody =
    R"J({"error":{"root_cause":[{"type":"payload_too_large","reason":"request body too large"}],"type":"payload_too_large","reason":"request body too large"},"status":413})J";
inline constexpr std::string_view kBudgetBody =
    R"J({"error":{"root_cause":[{"type":"circuit_breaking_exception","reason":"request exceeded the per-request memory budget (search.max-request-mb)"}],"type":"circuit_breaking_exception","reason":"request exceeded the per-request memory budget (search.max-request-mb)"},"status":429})J";
inline constexpr std::string_view kPoolBudgetBody =
    R"J({"error":{"root_cause":[{"type":"circuit_breaking_exception","reason":"requests in progress hold the memory budget of all requests (search.max-total-request-mb), retry"}],"type":"circuit_breaking_exception","reason":"requests in progress hold the memory budget of all requests (search.max-total-request-mb), retry"},"status":429})J";
// The reason of the two budget refusals, for answers in other shapes (the dialects').
inline constexpr std::string_view kBudgetReason =
    "request exceeded the per-request memory budget (search.max-request-mb)";
inline constexpr std::string_view kPoolBudgetReason =
    "requests in progress hold the memory budget of all requests "
    "(search.max-total-request-mb), retry";
// The 429 body for a request refused for memory: the process-wide budget's when that is what
// ran out, else the request's own.
[[nodiscard]] constexpr std::string_view budgetBody(bool pool) noexcept {
  return pool ? kPoolBudgetBody : kBudgetBody;
}
[[nodiscard]] inline std::string_view budgetBody(const Request& req) noexcept {
  return budgetBody(req.budget != nullptr && req.budget->trippedPool());
}

// Admission, once a request's head and body are read: `budget` joins the budget of all requests
// in progress, with `outside` bytes the request holds beside it (a body in a connection
// buffer), of which `carried` are held there already (mem_budget::Claim::handOver), waiting
// briefly for room. A peer's replication (`from_peer`) is counted there but
// never turned away. False when there is no room in time: the request is answered 429
// kPoolBudgetBody.
[[nodiscard]] bool admit(mem_budget::LimitAllocator& budget, bool from_peer, std::size_t outside,
                         std::size_t carried = 0);

inline constexpr std::string_view kEmptyResponseBody =
    R"J({"error":"empty response","status":500})J";
inline constexpr std::string_view kOutOfMemoryBody = R"J({"error":"out of memory","status":500})J";
inline constexpr std::string_view kAtCapacityAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: application/json\r\n"
    "Connection: close\r\nContent-Length: 109\r\n\r\n"
    R"J({"error":{"type":"circuit_breaking_exception","reason":"server at capacity (max-conns), retry"},"status":503})J";

// The REST API's answer to a method and path that match no route (404 or 405 by the path).
void answerNoRoute(std::pmr::memory_resource& arena, const Request& req, Responder rsp);

// The listener's stream maker, declared beside the streams in the transport floor.
using StreamFactory = transport::StreamFactory;

enum class ServerErr : uint8_t { ListenFailed, OutOfMemory };
[[nodiscard]] std::string_view errName(ServerErr e);

// The blocking transport of one listener.
class Server {
 public:
  struct Limits {
    size_t max_conns = 0;                       // 0: no limit
    size_t max_body_bytes = size_t{256} << 20;  // body cap
    size_t max_request_bytes = 0;               // per-request budget, 0: none
    uint64_t head_timeout_ms = 30000;           // 0: no limit, for all three
    uint64_t body_timeout_ms = 30000;
    uint64_t idle_timeout_ms = 60000;
    // At the cap, the share of it (percent, 1..100) one key or keyless address may hold with
    // uploads before its slowest one makes room.
    unsigned upload_share_percent = 50;
  };

  // A listening server on host:port. Requires: `handler` outlives the server.
  [[nodiscard]] static std::expected<std::unique_ptr<Server>, ServerErr> init(
      const Handler* handler, std::string_view host, uint16_t port);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The accept loop; returns when the listener is stopped or its socket fails.
  void run();
  // Stops accepting and ends idle connection threads; connections being
  // served go on until their clients close them. Any thread.
  void stop();

  [[nodiscard]] uint16_t port() const { return port_; }

  // Set before run(); read-only afterwards.
  Limits limits;
  StreamFactory* tls_srv = nullptr;  // none: plain HTTP

 private:
  class Conn;
  struct Pending;
  enum class Outcome : uint8_t { Park, Close };
  // How far reading a request's body got: whole, waiting for bytes (the connection parks),
  // the stream ended, or refused for a cap or a budget.
  enum class BodyStep : uint8_t { Done, Park, Close, TooLarge, OverRequest, OverPool };

  Server(const Handler* handler, int listen_fd, int epoll_fd, int wake_fd, int timer_fd);
  void workerMain();
  // Takes a parked connection for serving; nothing when it is gone or taken.
  [[nodiscard]] Conn* claim(uint64_t id);
  // Closes the parked connections whose time is up, and arms the timer for the next.
  void sweep();
  // Closes the oldest parked connection that has not sent a complete head, when it is at
  // least `min_age_ns` old; false when there is none.
  [[nodiscard]] bool evictStranger(uint64_t min_age_ns);
  // Closes the parked served connection nearest its time-out (of the kEvictScan nearest);
  // false when there is none.
  [[nodiscard]] bool evictIdle();
  // Makes room for one more connection (see the order above); false when every connection has
  // a request in progress.
  [[nodiscard]] bool makeRoom();
  void armTimerLocked(uint64_t deadline_ns);
  [[nodiscard]] bool spawnWorker();
  // Asks the stall watcher to add a waiting thread if the serving ones stop finishing
  // requests before one of them becomes the waiter; false when it cannot run.
  [[nodiscard]] bool watchForStall();
  void stallWatcherMain();
  // Takes this thread out of the idle count when it may end; false when it
  // must stay as the last waiter of open connections.
  [[nodiscard]] bool leaveIdle();
  [[nodiscard]] Outcome serve(Conn& c);
  // Reads the next request's head and decides what it can from it (the key, the access of
  // the key, the body's size); nothing when the body is to be read next (c.pending is set),
  // else how the connection goes on.
  [[nodiscard]] std::optional<Outcome> takeHead(Conn& c);
  // Reads what has arrived of the pending request's body without waiting for more.
  [[nodiscard]] BodyStep readBody(Conn& c);
  // Makes room for `need` bytes of body, held in the budget of all requests (waiting briefly
  // for it); false when there is none.
  [[nodiscard]] bool growBody(Pending& p, size_t need);
  // Admits and answers the pending request, whose body is whole; nothing when the next
  // request of the connection may follow at once.
  [[nodiscard]] std::optional<Outcome> answer(Conn& c);
  // Sends one of the transport's own refusals and ends the connection: what the client still
  // sends is dropped for a short while, with the connection parked between reads.
  // `headers`: whole header lines, each ending "\r\n" (a 401's challenges).
  [[nodiscard]] Outcome refuse(Conn& c, uint16_t status, std::string_view body, bool is_head,
                               std::string_view headers = {});
  // Drops what a refused connection's client still sends: Park while it may send more within
  // its allowance, Close once that is used up, the time is over or the client has gone.
  [[nodiscard]] Outcome dropRefused(Conn& c);
  [[nodiscard]] bool park(Conn& c);
  void closeConn(Conn* c);
  // Ends a body still arriving, read by a thread or parked (its reader sees its stream end and
  // closes the connection): with `over_share`, the slowest of a key holding more than its share of the cap with
  // uploads, else the slowest trickling one. False when there is none.
  [[nodiscard]] bool evictUpload(bool over_share);
  // Takes an upload of `uploader` off its count (body_mu_ held).
  void uncountUploadLocked(uint64_t uploader);
  void refuseAtCapacity(int fd) const;

  const Handler* handler_;
  int listen_fd_;
  // Connections waiting for their next request, each armed for one wake-up;
  // plus the stop event.
  int epoll_fd_;
  int wake_fd_;
  int timer_fd_;  // fires at the earliest deadline of a parked connection
  uint16_t port_ = 0;
  std::atomic<size_t> active_conns_{0};  // maintained only while limits.max_conns != 0
  std::atomic<size_t> open_conns_{0};    // accepted and not yet closed
  std::atomic<size_t> idle_workers_{0};  // threads waiting for a ready connection
  std::atomic<unsigned> serving_{0};     // threads serving a connection
  std::atomic<uint64_t> finished_{0};    // connections handed back by serving threads, ever
  std::mutex stall_mu_;  // guards watcher_started_, watch_
  std::condition_variable stall_cv_;
  bool watcher_started_ = false;
  bool watch_ = false;  // a serving thread left no waiter behind
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> next_park_id_{kFirstParkId};

  // A parked connection is registered under a fresh id per park; the epoll
  // event carries the id, and whoever removes the id here (the thread woken
  // for it, the sweep or an eviction) owns the connection. A stale event
  // finds nothing and is dropped.
  static constexpr uint64_t kStopTag = 0;
  static constexpr uint64_t kTimerTag = 1;
  static constexpr uint64_t kFirstParkId = 2;
  // Connections whose body is still arriving, each registered by its pending request for as
  // long as the body is not whole, whether a thread reads it or it is parked; an eviction
  // shuts the socket down under the lock, so the socket is still that connection's.
  struct BodyWatch;
  friend class BodyRead;
  std::mutex body_mu_;  // guards bodies_, uploads_ and every watch's `evicted`
  std::vector<BodyWatch*> bodies_;
  // Bodies arriving per uploader (see upload_share.h), the evicted ones no longer counted.
  boost::unordered_flat_map<uint64_t, size_t> uploads_;
  std::mutex parked_mu_;  // guards parked_, by_deadline_, strangers_, timer_at_
  boost::unordered_flat_map<uint64_t, Conn*> parked_;
  std::set<std::pair<uint64_t, uint64_t>> by_deadline_;  // (monotonic deadline, id)
  // The parked connections that have not sent a complete head, or were refused:
  // (monotonic accept, id).
  std::set<std::pair<uint64_t, uint64_t>> strangers_;
  uint64_t timer_at_ = 0;                                // 0: not armed
};

}  // namespace kvl::server::http
