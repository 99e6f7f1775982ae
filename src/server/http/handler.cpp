// The handler: authentication, the dialect rows, and the responders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory_resource>
#include <new>
#include <optional>

#include "api/error_mapper.h"
#include "cluster/cluster.h"
#include "server/dialects/registry.h"
#include "server/http.h"
#include "server/httpparse.h"
#include "server/metrics.h"
#include "server/routes.h"

namespace kvl::server::http {

std::atomic<bool> es8_flavor{false};

namespace {

using httpparse::equalsIgnoreCase;

constexpr std::string_view kAsciiWs = " \t\n\r\v\f";
// Decoded Basic credentials longer than this are refused outright.
constexpr size_t kMaxBasicDecoded = 512;

std::string_view trimWs(std::string_view s) {
  const size_t b = s.find_first_not_of(kAsciiWs);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAsciiWs) - b + 1);
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Strict standard base64 (RFC 4648): whole quanta, "=" only as the final one
// or two characters. Returns false for anything else.
bool decodeBase64(std::string_view in, std::array<unsigned char, kMaxBasicDecoded + 3>& out,
                  size_t& out_len) {
  if (in.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  const size_t decoded = in.size() / 4 * 3 - pad;
  if (decoded > kMaxBasicDecoded) return false;
  for (size_t i = 0; i < in.size() - pad; ++i)
    if (!isBase64Char(in[i])) return false;
  if (in.empty()) {
    out_len = 0;
    return true;
  }
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) != in.size() / 4 * 3) return false;
  out_len = decoded;
  return true;
}

// Console files served without a key, so a browser can load the page that
// then asks for one.
bool isConsoleAsset(std::string_view path) {
  return path == "/console" || path == "/console/" || path == "/console/console.html" ||
         path == "/console/korvanel-reverse.png";
}

// Copies text into the arena; empty when it cannot be allocated.
std::string_view arenaCopy(std::pmr::memory_resource* arena, std::string_view s) {
  if (arena == nullptr || s.empty()) return {};
  try {
    char* p = static_cast<char*>(arena->allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  } catch (const std::bad_alloc&) {
    // A responder reports nothing back: the loss is recorded, and the capture's caller answers
    // out of memory once the handler has returned.
    return {};
  }
}

void httpWriteHeaders(void* ctx, uint16_t status, std::string_view content_type,
                      std::string_view headers, std::string_view body) {
  auto* r = static_cast<HttpResponder*>(ctx);
  r->responded = true;
  fmt::memory_buffer head;
  formatHead(head, {.status = status,
                    .content_type = content_type,
                    .content_length = body.size(),
                    .close = !r->keep_alive,
                    .elastic_header = es8_flavor.load(std::memory_order_relaxed),
                    .extra_headers = headers});
  const std::string_view h(head.data(), head.size());
  if (!r->stream->writeAll({h, r->is_head ? std::string_view{} : body})) r->broken = true;
}

void httpWrite(void* ctx, uint16_t status, std::string_view content_type, std::string_view body) {
  httpWriteHeaders(ctx, status, content_type, {}, body);
}

void httpJson(void* ctx, uint16_t status, std::string_view body) {
  httpWrite(ctx, status, kJsonContentType, body);
}

void captureRaw(void* ctx, uint16_t status, std::string_view content_type, std::string_view body) {
  auto* c = static_cast<CaptureResponder*>(ctx);
  c->status = status;
  c->content_type = arenaCopy(c->arena, content_type);
  c->body = arenaCopy(c->arena, body);
  c->lost = c->content_type.size() != content_type.size() || c->body.size() != body.size();
}

void captureJson(void* ctx, uint16_t status, std::string_view body) {
  captureRaw(ctx, status, kJsonContentType, body);
}

void sentJson(void* ctx, uint16_t status, std::string_view body) {
  auto* t = static_cast<SentTracker*>(ctx);
  if (t->sent) return;
  t->sent = true;
  t->inner.json(status, body);
}

void sentRaw(void* ctx, uint16_t status, std::string_view content_type, std::string_view body) {
  auto* t = static_cast<SentTracker*>(ctx);
  if (t->sent) return;
  t->sent = true;
  t->inner.raw(status, content_type, body);
}

void sentRawHeaders(void* ctx, uint16_t status, std::string_view content_type,
                    std::string_view headers, std::string_view body) {
  auto* t = static_cast<SentTracker*>(ctx);
  if (t->sent) return;
  t->sent = true;
  t->inner.rawWithHeaders(status, content_type, headers, body);
}

}  // namespace

const Responder::VTable HttpResponder::vtable = {&httpJson, &httpWrite, &httpWriteHeaders};
const Responder::VTable CaptureResponder::vtable = {&captureJson, &captureRaw, nullptr};
const Responder::VTable SentTracker::vtable = {&sentJson, &sentRaw, &sentRawHeaders};

std::string_view reasonPhrase(uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Content";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

void formatHead(fmt::memory_buffer& out, const AnswerHead& h) {
  // Every answer pays for its head, so it is appended piece by piece rather than through a
  // format string; only the two numbers are formatted.
  const auto put = [&](std::string_view s) { out.append(s.data(), s.data() + s.size()); };
  const auto num = [&](uint64_t v) {
    const fmt::format_int f(v);
    out.append(f.data(), f.data() + f.size());
  };
  put("HTTP/1.1 ");
  num(h.status);
  put(" ");
  put(reasonPhrase(h.status));
  put("\r\n");
  if (h.close) put("connection: close\r\n");
  put("content-length: ");
  num(h.content_length);
  put("\r\ncontent-type: ");
  put(h.content_type);
  put("\r\n");
  if (h.elastic_header) put("X-Elastic-Product: Elasticsearch\r\n");
  put(h.extra_headers);
  put("\r\n");
}

bool admit(mem_budget::LimitAllocator& budget, bool from_peer, std::size_t outside,
           std::size_t carried) {
  // How long a request waits for room before its 429.
  constexpr auto kAdmissionWait = std::chrono::milliseconds(2000);
  if (from_peer) {
    budget.joinForced(mem_budget::processPool(), outside, carried);
    return true;
  }
  return budget.join(mem_budget::processPool(), outside,
                     std::chrono::steady_clock::now() + kAdmissionWait, carried);
}

bool ClusterAuth::checkToken(std::optional<std::string_view> token) const {
  if (!present) return false;
  if (!secret_hash) return true;
  if (!token) return false;
  return security::digestEqual(security::sha256(*token), *secret_hash);
}

std::expected<void, HandlerErr> Handler::prepareAuth() {
  try {
    api_key_hash.reset();
    if (api_key) api_key_hash = security::sha256(*api_key);
    scoped_key_hashes.clear();
    scoped_key_hashes.reserve(scoped_keys.size());
    for (const auto& k : scoped_keys) scoped_key_hashes.push_back(security::sha256(k.secret));
  } catch (const std::bad_alloc&) {
    // Start-up or a listener start: the caller reports it before any request is served.
    return std::unexpected(HandlerErr::OutOfMemory);
  }
  return {};
}

void answerNoRoute(std::pmr::memory_resource& arena, const Request& req, Responder rsp) {
  namespace em = api::error_mapper;
  auto err = em::noHandler(arena, {.path = req.path(), .method = req.method});
  if (err) {
    auto text = err->stringify(arena);
    if (text) {
      rsp.json(err->status, *text);
      return;
    }
  }
  rsp.json(500, kOutOfMemoryBody);
}

namespace {

// A dialect request on a cluster node. Dialect requests are served by the node that receives
// them, never relayed to the leader, and the routers do not say which requests write. So every
// request is tracked and answered into a capture first: one that logged nothing (a read) goes
// out at once, on any node; one that logged a record goes out as a success only when the
// commit gate the main port's writes pass lets it (raft: committed and applied). A record the
// log refused means the write was not carried out (on a node that does not lead the engine
// drops it; a full log disk refuses it on any node), so such a request gets the gate's answer
// whatever the router said after it (a dialect that waits for its index's creation to be
// applied would otherwise answer "not committed" for a full log disk). Other error answers pass
// unchanged without a wait.
void dispatchCommitted(const dialects::Row& row, void* dialect_ctx,
                       cluster::cluster::Cluster& cl, std::pmr::memory_resource& arena,
                       const Request& req, Responder rsp) {
  using cluster::cluster::Cluster;
  CaptureResponder held;
  held.arena = &arena;
  Cluster::beginWrite();
  try {
    row.dispatch(dialect_ctx, arena, req, held.responder());
  } catch (...) {
    Cluster::dropWrite();
    throw;
  }
  const bool success = held.status >= 200 && held.status <= 299;
  std::optional<routes::WriteRefusal> refusal;
  if (Cluster::writeLogged() && (success || Cluster::writeRefused())) {
    refusal = routes::finishTrackedWrite(arena, cl);
  } else {
    Cluster::dropWrite();
  }
  if (refusal) return dialects::fail(arena, rsp, *row.shape, refusal->status, refusal->reason);
  if (held.lost || held.status == 0) throw std::bad_alloc();
  rsp.raw(held.status, held.content_type, held.body);
}

// Passes every answer on, except a 500 given while the request is over its memory budget:
// that failure is the budget's (the routes answer "out of memory" wherever an allocation
// fails), so it goes out as the budget's 429 in the listener's own shape. A client then reads
// "ask for less, or retry", never "the server failed".
struct BudgetGuard {
  Responder inner;
  const Request* req = nullptr;
  const Handler* handler = nullptr;

  [[nodiscard]] Responder responder() { return {this, &vtable}; }
  // Whether the answer was replaced by the budget's refusal; every refusal for the budget
  // that passes here is counted.
  [[nodiscard]] bool swallowed(uint16_t status) const {
    if ((status != 500 && status != 429) || !req->overBudget()) return false;
    metrics::bump(metrics::request_budget_trips_total);
    if (status == 429) return false;
    inner.json(429, handler->budgetBody(req->budget->trippedPool()));
    return true;
  }

  static void json(void* ctx, uint16_t status, std::string_view body) {
    auto* g = static_cast<BudgetGuard*>(ctx);
    if (!g->swallowed(status)) g->inner.json(status, body);
  }
  static void raw(void* ctx, uint16_t status, std::string_view type, std::string_view body) {
    auto* g = static_cast<BudgetGuard*>(ctx);
    if (!g->swallowed(status)) g->inner.raw(status, type, body);
  }
  static void rawHeaders(void* ctx, uint16_t status, std::string_view type,
                         std::string_view headers, std::string_view body) {
    auto* g = static_cast<BudgetGuard*>(ctx);
    if (!g->swallowed(status)) g->inner.rawWithHeaders(status, type, headers, body);
  }
  static const Responder::VTable vtable;
};
const Responder::VTable BudgetGuard::vtable = {&BudgetGuard::json, &BudgetGuard::raw,
                                               &BudgetGuard::rawHeaders};

}  // namespace

void Handler::handle(std::pmr::memory_resource& arena, const Request& req, Responder rsp) const {
  // Each listener answers every request with its dialect's router, whatever the path: a
  // dialect port never reaches the REST API. A handler without its context has no routes.
  BudgetGuard guard{.inner = rsp, .req = &req, .handler = this};
  if (!dialect) {
    if (ctx != nullptr) return routes::dispatch(*ctx, arena, req, guard.responder());
    return answerNoRoute(arena, req, guard.responder());
  }
  if (dialect_ctx == nullptr) return answerNoRoute(arena, req, guard.responder());
  const dialects::Row& row = dialects::row(*dialect);
  if (row.gated && ctx != nullptr && ctx->cluster != nullptr)
    return dispatchCommitted(row, dialect_ctx, *ctx->cluster, arena, req, guard.responder());
  row.dispatch(dialect_ctx, arena, req, guard.responder());
}

bool Handler::tokenEql(std::string_view a, std::string_view b) {
  return security::digestEqual(security::sha256(a), security::sha256(b));
}

Handler::Auth Handler::resolveAuth(std::optional<std::string_view> authorization) const {
  if (!api_key && scoped_keys.empty()) return {.kind = AuthKind::admin};
  if (!authorization) return {};
  const std::string_view text = trimWs(*authorization);

  std::array<unsigned char, kMaxBasicDecoded + 3> decoded;
  std::string_view token;
  if (text.size() > 6 && startsWithIgnoreCase(text, "bearer ")) {
    token = trimWs(text.substr(7));
  } else if (text.size() < 6) {
    return {};
  } else if (startsWithIgnoreCase(text, "basic ")) {
    size_t len = 0;
    if (!decodeBase64(trimWs(text.substr(6)), decoded, len)) return {};
    const std::string_view creds(reinterpret_cast<const char*>(decoded.data()), len);
    const size_t colon = creds.find(':');
    if (colon == std::string_view::npos) return {};
    token = creds.substr(colon + 1);  // the user name is not part of the secret
  } else {
    return {};
  }
  if (token.empty()) return {};

  const security::Digest presented = security::sha256(token);
  if (api_key) {
    const bool ok =
        api_key_hash ? security::digestEqual(presented, *api_key_hash) : tokenEql(token, *api_key);
    if (ok) return {.kind = AuthKind::admin};
  }
  const bool hashed = scoped_key_hashes.size() == scoped_keys.size();
  for (size_t i = 0; i < scoped_keys.size(); ++i) {
    const bool ok = hashed ? security::digestEqual(presented, scoped_key_hashes[i])
                           : tokenEql(token, scoped_keys[i].secret);
    if (ok) return {.kind = AuthKind::scoped, .key = &scoped_keys[i]};
  }
  return {};
}

const security::ApiKey* Handler::relayedKey(std::string_view name) const {
  for (const auto& k : scoped_keys)
    if (k.name == name) return &k;
  // A name this node does not know grants nothing: every index and admin route refuses it.
  static const security::ApiKey unknown{
      .name = "(unknown relayed key)", .secret = {}, .patterns = {}, .role = security::Role::read};
  return &unknown;
}

bool Handler::isInterNode(std::string_view method, std::string_view path) {
  if (method == "GET") return path == "/cluster/state";
  if (method != "POST") return false;
  return path == "/cluster/join" || path == "/internal/replicate" || path == "/internal/resync" ||
         path == "/internal/raft/request-vote" || path == "/internal/raft/pre-vote" ||
         path == "/internal/raft/append-entries" || path == "/internal/raft/install-snapshot" ||
         path == "/internal/raft/timeout-now";
}

bool Handler::fromPeer(const httpparse::Head& head) const {
  return head.method == httpparse::Method::POST && head.target.starts_with("/internal/") &&
         cluster.present && cluster.checkToken(head.cluster_token);
}

bool Handler::pathNeedsBearer(std::string_view method, std::string_view path) {
  if (path == "/health" || path == "/") return false;
  if ((method == "GET" || method == "HEAD") && isConsoleAsset(path)) return false;
  return !isInterNode(method, path);
}

std::string_view Handler::budgetBody(bool pool) const {
  const std::string& shaped = pool ? pool_budget_body : budget_body;
  return shaped.empty() ? http::budgetBody(pool) : std::string_view(shaped);
}

std::string_view Handler::Gate::body() const {
  if (body_refused) return kKeylessBodyBody;
  if (foreign_host) return kForeignHostBody;
  if (foreign_origin) return kForeignOriginBody;
  return unauthorized_body.empty() ? kUnauthorizedBody : unauthorized_body;
}

std::string_view Handler::Gate::headers() const {
  if (status() != 401) return {};
  return page_script ? kBearerChallenge : kAuthChallenge;
}

namespace {

// The host of an authority ("host", "host:port", "[v6]" or "[v6]:port").
std::string_view authorityHost(std::string_view a) {
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    return close == std::string_view::npos ? a : a.substr(0, close + 1);
  }
  return a.substr(0, a.find(':'));
}

}  // namespace

bool Handler::foreignOrigin(std::optional<std::string_view> origin,
                            std::optional<std::string_view> host) {
  if (!origin) return false;
  const size_t sep = origin->find("://");
  if (sep == std::string_view::npos) return true;  // "null" or nothing a browser would send
  std::string_view authority = origin->substr(sep + 3);
  authority = authority.substr(0, authority.find('/'));
  const std::string_view h = authorityHost(authority);
  if (h.empty()) return true;
  if (equalsIgnoreCase(h, "localhost") || h == "127.0.0.1" || h == "[::1]") return false;
  return !(host && equalsIgnoreCase(h, authorityHost(*host)));
}

bool Handler::hostAllowed(std::optional<std::string_view> host) const {
  if (!host || host->empty()) return true;  // HTTP/1.0 clients may name none
  const std::string_view h = authorityHost(*host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    const std::string inner(h.substr(1, h.size() - 2));
    in6_addr a{};
    return ::inet_pton(AF_INET6, inner.c_str(), &a) == 1;
  }
  if (transport::isStrictIpv4(h) || equalsIgnoreCase(h, "localhost")) return true;
  return std::ranges::any_of(allowed_hosts,
                             [h](const std::string& a) { return equalsIgnoreCase(h, a); });
}

Handler::Gate Handler::gate(const GateIn& in) const {
  Gate g = gateOf(in);
  // A client of a dialect reads a refusal in its own error shape.
  if (!g.pass) g.unauthorized_body = unauthorized_body;
  return g;
}

Handler::Gate Handler::gateOf(const GateIn& in) const {
  const bool keyless = !api_key && scoped_keys.empty();
  // Without any key, a page on another site can still reach this port through the browser of
  // someone on this machine's network by pointing its own name at our address: the browser
  // then treats us as that site, Origin and all. Its requests name that site in Host, so a
  // name we were not told to answer for is refused. Peers proving the cluster's secret pass.
  if (keyless && !hostAllowed(in.host) &&
      !(cluster.secret_hash && cluster.checkToken(in.cluster_token)))
    return {.foreign_host = true};
  Gate g = gateKey(in);
  g.page_script = in.page_script;
  // Without any key, anyone who reaches the port may write, and so may a page open in a
  // browser on this machine: a form post or a plain fetch needs no consent of ours. The
  // browser names the page's origin, so writes from other sites' pages are refused.
  if (g.pass && keyless && in.method != "GET" && in.method != "HEAD" &&
      foreignOrigin(in.origin, in.host))
    return {.foreign_origin = true, .page_script = in.page_script};
  return g;
}

bool Handler::refuseFromHead(std::pmr::memory_resource& arena, const Request& head,
                             Responder rsp) const {
  // Only the main port's routes say from the path alone what a key may do; the dialects
  // judge their keys with the request.
  if (dialect || ctx == nullptr) return false;
  if (head.key == nullptr || head.key->role == security::Role::admin) return false;
  return !routes::authorizeHead(*ctx, arena, head, rsp);
}

Handler::Gate Handler::gateKey(const GateIn& in) const {
  const Auth auth = resolveAuth(in.authorization);
  const security::ApiKey* key = auth.kind == AuthKind::scoped ? auth.key : nullptr;
  // Without any key configured everyone resolves to admin; only a presented admin key counts.
  const bool admin = auth.kind == AuthKind::admin && (api_key || !scoped_keys.empty());

  // Only the main port has paths that go without a key: on a dialect port "/" and every other
  // path belong to the dialect's API and need one like any request.
  if (!dialect && !pathNeedsBearer(in.method, in.path)) {
    // Inter-node endpoints answer peers, which present the cluster token
    // rather than an API key. Without a cluster there are no peers, and the
    // path is treated like any other.
    if (!isInterNode(in.method, in.path)) {
      // These paths take no body. One sent without a key, while keys are configured, would
      // only be held for a client that has proven nothing: it is refused from the head.
      if (in.has_body && auth.kind == AuthKind::denied) return {.body_refused = true};
      return {.pass = true, .key = key, .admin = admin};
    }
    // The router checks the token of every inter-node path and answers a wrong one itself.
    if (cluster.present) return {.pass = true, .key = key, .admin = admin};
  }

  if (in.routed) {
    // A forwarded request is let in on the cluster token alone only when that
    // token was proven against a configured secret; the bare header proves
    // nothing. Without a cluster no request can have been forwarded.
    if (!cluster.present) return {};
    if (cluster.secret_hash) {
      if (!cluster.checkToken(in.cluster_token)) return {};
      // A relayed write keeps the rights of the key the client used at the relaying node.
      if (in.relay_key) return {.pass = true, .key = relayedKey(*in.relay_key)};
      return {.pass = true, .key = key, .admin = admin};
    }
  }

  if (auth.kind == AuthKind::denied) return {};
  return {.pass = true, .key = key, .admin = admin};
}

}  // namespace kvl::server::http
