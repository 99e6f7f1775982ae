// Authentication of requests: credential schemes, key resolution and the gate
// that decides which requests reach the API layers.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "server/http.h"

namespace kvl::server::http {
namespace {

using Dialect = dialects::Kind;
using security::ApiKey;
using security::Role;

// EVP_EncodeBlock writes 4 characters per started 3-byte group and a trailing NUL, hence
// 4*ceil(n/3)+1 bytes. Resizing to the returned count drops the NUL: for 10 input bytes the buffer
// is 17 bytes and 16 characters remain.
std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// prepareAuth must succeed after the keys are set. A test that builds a Handler without this
// helper exercises authentication before preparation.
Handler makeHandler(std::optional<std::string> admin, std::vector<ApiKey> scoped) {
  Handler h;
  h.api_key = std::move(admin);
  h.scoped_keys = std::move(scoped);
  EXPECT_TRUE(h.prepareAuth().has_value());
  return h;
}

// Three keys: k1 and k2 share the secret s1 with different patterns and roles, and k3's secret
// contains ':' to test how Basic credentials are split.
std::vector<ApiKey> twoKeys() {
  return {ApiKey{.name = "k1", .secret = "s1", .patterns = {"logs-*"}, .role = Role::read},
          ApiKey{.name = "k2", .secret = "s1", .patterns = {"*"}, .role = Role::write},
          ApiKey{.name = "k3", .secret = "pass:word", .patterns = {"x"}, .role = Role::read}};
}

TEST(ResolveAuth, CredentialForms) {
  const Handler h = makeHandler("adminkey", twoKeys());
  using K = Handler::AuthKind;
  struct Case {
    std::optional<std::string> header;
    K kind;
    const char* key_name;  // for scoped
  };
  const std::string basic_user_pass_word = "Basic " + base64("user:pass:word");
  // The scheme matches in any case, and surrounding whitespace and repeated spaces are ignored.
  // The token must match a secret exactly, and any other scheme is denied. For Basic, the decoded
  // text is split at its first ':' and only the password is compared. A missing ':', a length that
  // is not a multiple of 4, characters outside the alphabet, or more than 512 decoded bytes is
  // denied.
  const std::vector<Case> cases = {
      {std::nullopt, K::denied, nullptr},
      {"Bearer adminkey", K::admin, nullptr},
      {"BEARER adminkey", K::admin, nullptr},
      {"  bearer    adminkey \t", K::admin, nullptr},
      {"Bearer", K::denied, nullptr},
      {"Bearer      ", K::denied, nullptr},
      {"Bearer wrong", K::denied, nullptr},
      {"Bearer adminkeyx", K::denied, nullptr},
      {"Token adminkey", K::denied, nullptr},
      {"abc", K::denied, nullptr},
      // Two keys share a secret: the first one in configuration order wins.
      {"Bearer s1", K::scoped, "k1"},
      // Basic: the user name is ignored, the password may hold ":".
      {basic_user_pass_word, K::scoped, "k3"},
      {"basic " + base64("admin:adminkey"), K::admin, nullptr},
      {"Basic " + base64("adminkey"), K::denied, nullptr},                    // no ":"
      {"Basic " + base64("u:adminkey").substr(1), K::denied, nullptr},        // not whole quanta
      {"Basic !!!!" + base64("u:adminkey").substr(4), K::denied, nullptr},    // bad alphabet
      {"Basic " + base64("u:" + std::string(511, 'p')), K::denied, nullptr},  // 513 bytes
  };
  for (const auto& c : cases) {
    // A scoped result carries a pointer to the matching key, which is checked by name.
    const auto a = h.resolveAuth(c.header);
    EXPECT_EQ(a.kind, c.kind) << (c.header ? *c.header : "<none>");
    if (c.kind == K::scoped) {
      ASSERT_NE(a.key, nullptr);
      EXPECT_EQ(a.key->name, c.key_name);
    }
  }
}

TEST(ResolveAuth, LongBasicPasswordLimitIsOnDecodedLength) {
  // The limit applies to decoded bytes: 512 and 513 decoded bytes both encode to 4*171 = 684
  // characters, so the encoded length alone cannot tell the allowed case from the refused one.
  const std::string secret(510, 'p');  // "u:" + 510 = 512 decoded bytes: allowed
  Handler h = makeHandler(secret, {});
  EXPECT_EQ(h.resolveAuth("Basic " + base64("u:" + secret)).kind, Handler::AuthKind::admin);
  const std::string longer(511, 'p');  // 513 decoded bytes: refused even when right
  // The handler is rebuilt with the longer secret and prepared again by makeHandler.
  h = makeHandler(longer, {});
  EXPECT_EQ(h.resolveAuth("Basic " + base64("u:" + longer)).kind, Handler::AuthKind::denied);
}

TEST(ResolveAuth, NoKeysConfiguredMeansAdmin) {
  // With neither an admin key nor scoped keys, every request resolves as admin and any header is
  // ignored.
  const Handler h = makeHandler(std::nullopt, {});
  EXPECT_EQ(h.resolveAuth(std::nullopt).kind, Handler::AuthKind::admin);
  EXPECT_EQ(h.resolveAuth("Bearer whatever").kind, Handler::AuthKind::admin);
}

TEST(ResolveAuth, WorksBeforeDigestsArePrepared) {
  // prepareAuth is never called here, yet the admin key and k3's colon-holding secret still
  // resolve.
  Handler h;
  h.api_key = "adminkey";
  h.scoped_keys = twoKeys();
  EXPECT_EQ(h.resolveAuth("Bearer adminkey").kind, Handler::AuthKind::admin);
  EXPECT_EQ(h.resolveAuth("Bearer pass:word").kind, Handler::AuthKind::scoped);
  EXPECT_TRUE(Handler::tokenEql("a", "a"));
  EXPECT_FALSE(Handler::tokenEql("a", "b"));
}

TEST(PathNeedsBearer, OnlyExactExemptions) {
  struct Case {
    const char* method;
    const char* path;
    bool needs;
  };
  // Exemptions are exact (method, path) pairs: /health for any method, GET /, the console page and
  // its two listed files for GET or HEAD, GET /cluster/state, and POST to join, replicate and the
  // four raft endpoints. Near misses such as "/healthz", a trailing slash, "//" or ".." are not
  // normalized and need a key.
  const Case cases[] = {
      {"GET", "/health", false},
      {"POST", "/health", false},
      {"GET", "/", false},
      {"GET", "/healthz", true},
      {"GET", "/health/", true},
      {"GET", "//", true},
      {"GET", "/console", false},
      {"HEAD", "/console/", false},
      {"GET", "/console/console.html", false},
      {"GET", "/console/korvanel-reverse.png", false},
      {"GET", "/console/other.js", true},
      {"GET", "/console/../_cat/indices", true},
      {"POST", "/console", true},
      {"GET", "/consolex", true},
      {"GET", "/cluster/state", false},
      {"POST", "/cluster/state", true},
      {"POST", "/cluster/join", false},
      {"POST", "/internal/replicate", false},
      {"POST", "/internal/raft/request-vote", false},
      {"POST", "/internal/raft/pre-vote", false},
      {"POST", "/internal/raft/append-entries", false},
      {"POST", "/internal/raft/install-snapshot", false},
      {"GET", "/internal/replicate", true},
      {"POST", "/internal/other", true},
      {"DELETE", "/cluster/x", true},
      {"GET", "/idx/_search", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Handler::pathNeedsBearer(c.method, c.path), c.needs) << c.method << " " << c.path;
}

// routed marks a request that claims to be forwarded by a peer, cluster_token is the token it
// presents, and pass is the expected verdict.
struct GateCase {
  const char* what;
  const char* method;
  const char* path;
  std::optional<std::string> authorization;
  std::optional<std::string> cluster_token;
  bool routed;
  bool pass;
};

// Host and origin are left unset, and an unset host is served, so only keys, tokens and paths
// decide these cases.
void runGate(const Handler& h, const std::vector<GateCase>& cases) {
  for (const auto& c : cases) {
    const auto g = h.gate({.method = c.method,
                           .path = c.path,
                           .authorization = c.authorization,
                           .cluster_token = c.cluster_token,
                           .routed = c.routed});
    EXPECT_EQ(g.pass, c.pass) << c.what;
  }
}

TEST(Gate, WithoutAnyKeyWritesFromOtherSitesPagesAreRefused) {
  Handler open = makeHandler(std::nullopt, {});
  open.allowed_hosts = {"search.internal"};
  const Handler keyed = makeHandler("adminkey", {});
  struct Case {
    const char* method;
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool foreign;
  };
  // With no key configured, a write whose Origin is neither loopback, localhost nor the request's
  // own Host name (compared in any case, with any port) is refused. Opaque, schemeless and
  // hostless origins are refused. So is a name that only starts with localhost. GET and HEAD pass
  // whatever the origin.
  const std::vector<Case> cases = {
      {"PUT", {}, {}, false},  // not from a browser page
      {"POST", "http://evil.example", "127.0.0.1:9200", true},
      {"DELETE", "https://evil.example:9200", "127.0.0.1:9200", true},
      {"POST", "null", {}, true},  // an opaque origin: a sandboxed page or a file
      {"POST", "evil.example", {}, true},
      {"POST", "http://", {}, true},
      {"POST", "http://localhost.evil.example", "localhost:9200", true},
      {"POST", "http://LOCALHOST:3000", {}, false},
      {"POST", "http://127.0.0.1:8080/", {}, false},
      {"POST", "http://[::1]:9", {}, false},
      {"POST", "http://Search.Internal:8080", "search.internal:9200",
       false},  // the port may differ
      {"POST", "http://[fe80::1]:1", "[fe80::1]:9200", false},
      {"GET", "http://evil.example", {}, false},
      {"HEAD", "http://evil.example", {}, false},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.method) + " " + c.origin.value_or("(none)");
    const auto g = open.gate({.method = c.method,
                              .path = "/idx/_doc/1",
                              .authorization = {},
                              .cluster_token = {},
                              .host = c.host,
                              .origin = c.origin,
                              .routed = false});
    EXPECT_EQ(g.pass, !c.foreign) << what;
    // A foreign write is answered 403 with kForeignOriginBody. Otherwise status() reads 401.
    EXPECT_EQ(g.status(), c.foreign ? 403 : 401) << what;
    if (c.foreign) {
      EXPECT_EQ(g.body(), kForeignOriginBody) << what;
    }
    // With a key the key decides; the page's origin does not matter.
    const auto k = keyed.gate({.method = c.method,
                               .path = "/idx/_doc/1",
                               .authorization = "Bearer adminkey",
                               .cluster_token = {},
                               .host = c.host,
                               .origin = c.origin,
                               .routed = false});
    EXPECT_TRUE(k.pass) << what;
  }
}

// Without any key a page of another site can reach the port through a visitor's browser by
// pointing its own name at this machine; its requests then name that site in Host.
TEST(Gate, WithoutAnyKeyOnlyKnownHostNamesAreServed) {
  Handler open = makeHandler(std::nullopt, {});
  open.allowed_hosts = {"search.internal", "other.example"};
  const Handler keyed = makeHandler("adminkey", {});
  struct Case {
    std::optional<std::string> host;
    bool served;
  };
  // Missing or empty Host, IPv4 and bracketed IPv6 literals, localhost and the configured names
  // are served, in any case and with any port. Names that merely begin with an allowed name,
  // broken brackets, a bare integer and a trailing-dot localhost are refused.
  const std::vector<Case> cases = {
      {std::nullopt, true},  // an HTTP/1.0 client names no host
      {"", true},
      {"127.0.0.1", true},
      {"127.0.0.1:9200", true},
      {"10.1.2.3:80", true},
      {"[::1]:9200", true},
      {"[fe80::1]", true},
      {"localhost", true},
      {"LOCALHOST:9200", true},
      {"search.internal", true},
      {"Search.Internal:443", true},
      {"other.example:1", true},
      {"evil.example", false},
      {"evil.example:9200", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"search.internal.evil.example", false},
      {"[not-an-address]", false},
      {"[::1", false},
      {"2130706433", false},  // a number is not an address literal a browser sends
      {"localhost.", false},
  };
  for (const auto& c : cases) {
    const std::string what = c.host.value_or("(none)");
    EXPECT_EQ(open.hostAllowed(c.host), c.served) << what;
    for (const char* method : {"GET", "PUT"}) {
      // The refusal covers every method and path tried, including /health and the root, so the
      // host check applies before any path exemption.
      for (const char* path : {"/", "/health", "/idx/_doc/1", "/_console/dialects"}) {
        const auto g = open.gate({.method = method,
                                  .path = path,
                                  .authorization = {},
                                  .cluster_token = {},
                                  .host = c.host,
                                  .origin = {},
                                  .routed = false,
                                  .relay_key = {}});
        EXPECT_EQ(g.pass, c.served) << what << " " << method << " " << path;
        if (!c.served) {
          EXPECT_EQ(g.status(), 403) << what;
          EXPECT_EQ(g.body(), kForeignHostBody) << what;
        }
      }
    }
    // With a key the key decides, whatever the host.
    EXPECT_TRUE(keyed
                    .gate({.method = "PUT",
                           .path = "/idx/_doc/1",
                           .authorization = "Bearer adminkey",
                           .cluster_token = {},
                           .host = c.host,
                           .origin = {},
                           .routed = false,
                           .relay_key = {}})
                    .pass)
        << what;
  }
  // The dialect ports judge hosts alike.
  Handler dialect = makeHandler(std::nullopt, {});
  dialect.dialect = Dialect::qdrant;
  // A dialect port refuses an unknown host and serves a loopback address the same way as the main
  // port.
  const auto dialectGate = [&](std::string_view host) {
    return dialect.gate({.method = "GET",
                         .path = "/collections",
                         .authorization = {},
                         .cluster_token = {},
                         .host = host,
                         .origin = {},
                         .routed = false,
                         .relay_key = {}});
  };
  EXPECT_FALSE(dialectGate("evil.example").pass);
  EXPECT_TRUE(dialectGate("127.0.0.1").pass);
  // Peers proving the cluster's secret are let in by their names; a guessed token is not.
  Handler clustered = makeHandler(std::nullopt, {});
  // A cluster is present with the SHA-256 of its secret, and the peer's host name is not among
  // allowed_hosts.
  clustered.cluster = {.present = true, .secret_hash = security::sha256("clustersecret")};
  const auto peer = [&](std::optional<std::string_view> token) {
    return clustered.gate({.method = "POST",
                           .path = "/internal/replicate",
                           .authorization = {},
                           .cluster_token = token,
                           .host = "node-b.internal:9200",
                           .origin = {},
                           .routed = true,
                           .relay_key = {}});
  };
  // The right token lets the peer in despite its host name, while a wrong token is refused with
  // 403.
  EXPECT_TRUE(peer("clustersecret").pass);
  EXPECT_FALSE(peer("guess").pass);
  EXPECT_EQ(peer("guess").status(), 403);
}

TEST(Gate, WithAdminKeyAndNoCluster) {
  const Handler h = makeHandler("adminkey", twoKeys());
  // A request marked as routed is refused when there is no cluster, even with the admin key, while
  // exempt paths still pass when routed. Console API paths are not exempt.
  runGate(
      h,
      {
          {"no key", "GET", "/idx/_search", {}, {}, false, false},
          {"admin", "GET", "/idx/_search", "Bearer adminkey", {}, false, true},
          {"scoped", "GET", "/idx/_search", "Bearer s1", {}, false, true},
          {"health", "GET", "/health", {}, {}, false, true},
          {"console page", "GET", "/console", {}, {}, false, true},
          {"console api", "GET", "/_console/stats", {}, {}, false, false},
          // Without a cluster there are no peers: inter-node paths need a key.
          {"inter-node, no key", "POST", "/internal/replicate", {}, {}, false, false},
          {"inter-node, admin", "POST", "/internal/replicate", "Bearer adminkey", {}, false, true},
          // A forwarded request can only come from a cluster.
          {"routed, admin key", "GET", "/idx/_search", "Bearer adminkey", {}, true, false},
          {"routed exempt", "GET", "/health", {}, {}, true, true},
      });
  // A pass by a scoped key exposes the first key with that secret. An admin pass carries no key.
  const auto g = h.gate({.method = "GET",
                         .path = "/x",
                         .authorization = "Bearer s1",
                         .cluster_token = {},
                         .routed = false});
  ASSERT_NE(g.key, nullptr);
  EXPECT_EQ(g.key->name, "k1");
  EXPECT_EQ(h.gate({.method = "GET",
                    .path = "/x",
                    .authorization = "Bearer adminkey",
                    .cluster_token = {},
                    .routed = false})
                .key,
            nullptr);
}

TEST(Gate, RefusalsNameTheirChallenges) {
  const Handler keyed = makeHandler("adminkey", {});
  const Handler open = makeHandler(std::nullopt, {});
  struct Case {
    const char* what;
    const Handler* h;
    const char* method;
    bool page_script;
    std::string_view want;
  } cases[] = {
      {"a client without a key", &keyed, "GET", false, kAuthChallenge},
      {"a page's script", &keyed, "GET", true, kBearerChallenge},
      {"a write from another site's page is 403: no challenge", &open, "POST", true, ""},
      {"a refused write from another site without a key", &open, "POST", false, ""},
  };
  for (const Case& c : cases) {
    const auto g = c.h->gate({.method = c.method,
                              .path = "/idx/_doc/1",
                              .host = "127.0.0.1:9200",
                              .origin = "http://evil.example",
                              .page_script = c.page_script});
    EXPECT_FALSE(g.pass) << c.what;
    EXPECT_EQ(g.headers(), c.want) << c.what;
  }
  // Pins the exact header text: two WWW-Authenticate lines, Bearer first, each ending in CRLF.
  EXPECT_EQ(kAuthChallenge,
            "WWW-Authenticate: Bearer realm=\"korvanel\"\r\n"
            "WWW-Authenticate: Basic realm=\"korvanel\", charset=\"UTF-8\"\r\n");
}

TEST(Gate, DialectPortsHaveNoKeylessPaths) {
  Handler h = makeHandler("adminkey", twoKeys());
  h.dialect = Dialect::qdrant;
  // A dialect port has no exempt paths, so even the root, /health and /console need a key there,
  // and admin and scoped keys work as on the main port.
  runGate(h, {
                 {"root, no key", "GET", "/", {}, {}, false, false},
                 {"health, no key", "GET", "/health", {}, {}, false, false},
                 {"console page, no key", "GET", "/console", {}, {}, false, false},
                 {"root, admin", "GET", "/", "Bearer adminkey", {}, false, true},
                 {"collections, scoped", "GET", "/collections", "Bearer s1", {}, false, true},
             });
  // Without any key configured a dialect port is open like the main port.
  Handler open = makeHandler(std::nullopt, {});
  open.dialect = Dialect::mcp;
  // With no keys configured at all, a dialect port passes keyless requests.
  runGate(open, {{"root, no keys configured", "POST", "/", {}, {}, false, true}});
}

TEST(Gate, AuthOffStillRefusesForwardedWithoutCluster) {
  const Handler h = makeHandler(std::nullopt, {});
  // Even with no keys configured, a routed request is refused when no cluster exists.
  runGate(h, {
                 {"anything", "DELETE", "/idx", {}, {}, false, true},
                 {"routed", "DELETE", "/idx", {}, {}, true, false},
             });
}

TEST(Gate, ScopedKeysOnly) {
  const Handler h = makeHandler(std::nullopt, twoKeys());
  // Without an admin key a scoped key is still required, and /health stays exempt.
  runGate(h, {
                 {"no key", "GET", "/idx/_search", {}, {}, false, false},
                 {"scoped", "GET", "/idx/_search", "Bearer s1", {}, false, true},
                 {"health", "GET", "/health", {}, {}, false, true},
             });
}

TEST(Gate, ClusterWithSecret) {
  Handler h = makeHandler("adminkey", {});
  h.cluster = {.present = true, .secret_hash = security::sha256("clustersecret")};
  // Routed requests need the right cluster token, and an admin key does not replace a missing or
  // wrong one. Inter-node paths pass with the token and no key, and /internal/other is not exempt.
  runGate(
      h, {
             {"routed, right token", "POST", "/idx/_doc", {}, "clustersecret", true, true},
             {"routed, wrong token + admin key", "POST", "/idx/_doc", "Bearer adminkey", "nope",
              true, false},
             {"routed, no token", "POST", "/idx/_doc", "Bearer adminkey", {}, true, false},
             {"inter-node, right token",
              "POST",
              "/internal/replicate",
              {},
              "clustersecret",
              false,
              true},
             // The router checks the token of inter-node paths and answers a wrong one 403.
             {"inter-node, wrong token", "POST", "/internal/replicate", "Bearer adminkey", "nope",
              false, true},
             {"other /internal path", "POST", "/internal/other", {}, "clustersecret", false, false},
         });
}

TEST(Gate, RelayedKeyNameNeedsAValidTokenAndUnknownNamesGetNoRights) {
  Handler h = makeHandler("adminkey", twoKeys());
  h.cluster = {.present = true, .secret_hash = security::sha256("clustersecret")};
  // Builds a routed write that names a relayed key, with the token under test.
  auto gate = [&](std::optional<std::string_view> token, std::string_view name) {
    return h.gate({.method = "POST",
                   .path = "/logs-1/_doc",
                   .authorization = {},
                   .cluster_token = token,
                   .routed = true,
                   .relay_key = name});
  };
  const auto known = gate("clustersecret", "k1");
  ASSERT_TRUE(known.pass);
  ASSERT_NE(known.key, nullptr);
  EXPECT_EQ(known.key->name, "k1");
  // An unknown relayed name still passes with a key that has no index patterns and the read role.
  // A wrong token refuses even a known name.
  const auto unknown = gate("clustersecret", "nobody");
  ASSERT_TRUE(unknown.pass);
  ASSERT_NE(unknown.key, nullptr);
  EXPECT_TRUE(unknown.key->patterns.empty());
  EXPECT_EQ(unknown.key->role, Role::read);
  EXPECT_FALSE(gate("nope", "k1").pass);
}

TEST(Gate, ClusterWithoutSecretNeverTrustsTheRoutedFlag) {
  Handler h = makeHandler("adminkey", {});
  h.cluster = {.present = true, .secret_hash = std::nullopt};
  // Without a secret, the routed flag grants nothing: a routed request passes only on its own key.
  // GET /cluster/state stays exempt.
  runGate(h, {
                 {"routed, no key", "POST", "/idx/_doc", {}, {}, true, false},
                 {"routed, admin key", "POST", "/idx/_doc", "Bearer adminkey", {}, true, true},
                 {"inter-node without secret", "GET", "/cluster/state", {}, {}, false, true},
             });
}

TEST(RequestViews, PathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // The target is split at the first '?', so later ones stay in the query, and a trailing '?'
  // leaves an empty query.
  const Case cases[] = {{"/a", "/a", ""}, {"/a?b?c", "/a", "b?c"}, {"/?", "/", ""}};
  for (const auto& c : cases) {
    Request r;
    r.target = c.target;
    EXPECT_EQ(r.path(), c.path);
    EXPECT_EQ(r.query(), c.query);
  }
}

TEST(CaptureResponder, KeepsTheLastAnswerInTheArena) {
  std::pmr::monotonic_buffer_resource arena;
  CaptureResponder cap;
  cap.arena = &arena;
  std::string body = R"({"a":1})";
  // Each responder call replaces the captured status, content type and body. json sets
  // kJsonContentType.
  cap.responder().json(201, body);
  cap.responder().raw(202, "text/plain", "second");
  // Changing the caller's string after the first call shows that its text was copied at capture
  // time: the third call captures the modified text.
  body[0] = 'X';  // the capture holds its own copy
  EXPECT_EQ(cap.status, 202);
  EXPECT_EQ(cap.content_type, "text/plain");
  EXPECT_EQ(cap.body, "second");
  cap.responder().json(200, body);
  EXPECT_EQ(cap.content_type, kJsonContentType);
  EXPECT_EQ(cap.body, R"(X"a":1})");
}

TEST(FormatHead, LinesInOrder) {
  fmt::memory_buffer out;
  // Header names are written in lower case in a fixed order (connection, content-length,
  // content-type), followed by the product header when requested, and the head ends with a blank
  // line.
  formatHead(out, {.status = 429,
                   .content_type = kJsonContentType,
                   .content_length = 12,
                   .close = true,
                   .elastic_header = true});
  EXPECT_EQ(std::string_view(out.data(), out.size()),
            "HTTP/1.1 429 Too Many Requests\r\nconnection: close\r\ncontent-length: 12\r\n"
            "content-type: application/json; charset=utf-8\r\n"
            "X-Elastic-Product: Elasticsearch\r\n\r\n");
  out.clear();
  // A code with no known reason phrase keeps the space after the number. No connection line is
  // written when close is unset.
  formatHead(out, {.status = 299, .content_type = "text/plain", .content_length = 0});
  EXPECT_EQ(std::string_view(out.data(), out.size()),
            "HTTP/1.1 299 \r\ncontent-length: 0\r\ncontent-type: text/plain\r\n\r\n");
}

}  // namespace
}  // namespace kvl::server::http
