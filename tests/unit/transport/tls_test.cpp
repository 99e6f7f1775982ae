// The TLS layer: loading the server configuration, server handshakes against the client side,
// outbound verification, and the server connection as a byte stream.
#include "transport/tls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "transport/test_peer.h"
#include "transport/tls_glue.h"

#include <openssl/ssl.h>

namespace kvl::transport {
namespace {

// Fixture that makes its certificates once per suite, while each test builds its own servers with
// serverFor; SIGPIPE is ignored so that a write to a closed socket pair fails with an error
// instead of ending the process.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // as the server process does
    dir_ = testing::makeTempDir();
    ASSERT_FALSE(dir_.empty());
    local_ = testing::makeCert(dir_, "local", "localhost", "DNS:localhost,IP:127.0.0.1");
    other_ = testing::makeCert(dir_, "other", "other.example", "DNS:other.example");
  }
  static void TearDownTestSuite() { (void)std::system(("rm -rf " + dir_).c_str()); }

  // Records the init error as a test failure and returns null, so callers must check the pointer
  // before use.
  static std::unique_ptr<Server> serverFor(const testing::CertFiles& f) {
    auto s = Server::init(f.cert, f.key);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    return s ? std::move(*s) : nullptr;
  }

  // A connected pair: the server handshake runs on its own thread, the client handshake
  // through the glue, so its error text can be read.
  struct Session {
    // Set only when the server handshake succeeded.
    std::unique_ptr<Conn> server;
    kvl_tls_client* client = nullptr;
    // Closed by the destructor; -1 means there is nothing to close.
    int client_fd = -1;
    std::string client_err;
    ~Session() {
      kvl_tls_client_close(client);
      if (client_fd >= 0) ::close(client_fd);
    }
  };

  struct ClientOpts {
    const char* host = "localhost";
    bool verify = true;
    const char* ca = nullptr;
  };

  // Runs both handshakes over an AF_UNIX socket pair, with no listener. On return, a null server
  // or client field marks the side that failed.
  static void connect(Server& srv, const ClientOpts& o, Session& s) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Five-second timeouts on the client end bound a handshake that would otherwise wait forever
    // on a server that stalls.
    timeval tv{.tv_sec = 5, .tv_usec = 0};
    (void)::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The server handshake runs on its own thread because both sides must make progress at once on
    // the same pair. If it fails, no Conn owns the server end, so this thread closes it.
    std::thread t([&] {
      auto c = srv.acceptConn(fds[0]);
      if (c)
        s.server = std::move(*c);
      else
        ::close(fds[0]);
    });
    // Zeroed, so client_err stays empty when the glue writes no message.
    char err[256] = {};
    s.client_fd = fds[1];
    s.client = kvl_tls_client_new(fds[1], o.host, o.verify, o.ca, err, sizeof err);
    s.client_err = err;
    // Shutting the client end gives the server an end of stream, so its failing handshake returns
    // and the join cannot hang.
    if (s.client == nullptr) ::shutdown(fds[1], SHUT_RDWR);  // ends a server still waiting
    t.join();
  }

  static inline std::string dir_;
  static inline testing::CertFiles local_, other_;
};

// The transports name their errors from lists in enum order; a value past the list is
// "Unknown" rather than a read past its end.
TEST(TransportErrNames, FollowTheEnumOrder) {
  EXPECT_EQ(errName(TlsErr::HandshakeFailed), "HandshakeFailed");
  EXPECT_EQ(errName(TlsErr::OutOfMemory), "OutOfMemory");
  // The values 7 and 2 lie past the named lists, so they must come back as "Unknown".
  EXPECT_EQ(errName(static_cast<TlsErr>(7)), "Unknown");
  EXPECT_EQ(transport::errName(transport::NetErr::ListenFailed), "ListenFailed");
  EXPECT_EQ(transport::errName(transport::NetErr::BadAddress), "BadAddress");
  EXPECT_EQ(transport::errName(static_cast<transport::NetErr>(2)), "Unknown");
}

TEST_F(TlsTest, ServerInitReportsTheFailingStep) {
  const std::string missing = dir_ + "/missing.pem";
  struct Case {
    std::string cert, key, prefix;
  };
  // A missing file and a file of the wrong kind fail the parse step that names the file's role.
  // The matching pair's certificate with another key parses but fails a later check, and its
  // message starts with "own cert".
  const Case cases[] = {
      {missing, local_.key, "parse ssl-cert: "}, {local_.key, local_.key, "parse ssl-cert: "},
      {local_.cert, missing, "parse ssl-key: "}, {local_.cert, local_.cert, "parse ssl-key: "},
      {local_.cert, other_.key, "own cert"},
  };
  for (const auto& c : cases) {
    auto s = Server::init(c.cert, c.key);
    ASSERT_FALSE(s.has_value()) << c.prefix;
    EXPECT_TRUE(s.error().starts_with(c.prefix)) << s.error();
    // Each message must stay under 256 bytes.
    EXPECT_LT(s.error().size(), 256u);
  }
}

TEST_F(TlsTest, ServerLoadsDerFilesAndPemChains) {
  const std::string der_cert = dir_ + "/local.der", der_key = dir_ + "/local.key.der";
  // Converts the local certificate and key to DER, so that loading files that are not PEM is
  // exercised.
  ASSERT_EQ(std::system(("openssl x509 -in " + local_.cert + " -outform DER -out " + der_cert +
                         " && openssl pkey -in " + local_.key + " -outform DER -out " + der_key)
                            .c_str()),
            0);
  // Leaf first: the server must serve the local leaf, which the client trusts through local_.cert,
  // even with a second certificate after it.
  const std::string chain = dir_ + "/chain.pem";  // leaf followed by another certificate
  ASSERT_EQ(std::system(("cat " + local_.cert + " " + other_.cert + " > " + chain).c_str()), 0);
  // Each pair must load and then complete a handshake that verifies against the local CA.
  for (const auto& [cert, key] : {std::pair{der_cert, der_key}, std::pair{chain, local_.key}}) {
    auto srv = Server::init(cert, key);
    ASSERT_TRUE(srv.has_value()) << cert << ": " << (srv ? "" : srv.error());
    Session s;
    connect(**srv, {.ca = local_.cert.c_str()}, s);
    EXPECT_NE(s.client, nullptr) << cert << ": " << s.client_err;
    EXPECT_NE(s.server, nullptr);
  }
}

TEST_F(TlsTest, OutboundVerification) {
  auto local = serverFor(local_);
  auto other = serverFor(other_);
  ASSERT_TRUE(local && other);
  const std::string missing = dir_ + "/missing-ca.pem";
  struct Case {
    std::string_view name;
    Server* srv;
    ClientOpts opts;
    bool ok;
  };
  // Wrong CAs, a name the certificate lacks, and a missing CA file fail; turning verification off
  // lets both the wrong CA and the other host through.
  const Case cases[] = {
      {"own CA, name", local.get(), {.ca = local_.cert.c_str()}, true},
      {"own CA, address", local.get(), {.host = "127.0.0.1", .ca = local_.cert.c_str()}, true},
      {"wrong CA", local.get(), {.ca = other_.cert.c_str()}, false},
      {"wrong CA, verification off",
       local.get(),
       {.verify = false, .ca = other_.cert.c_str()},
       true},
      {"certificate for another host", other.get(), {.ca = other_.cert.c_str()}, false},
      {"another host, verification off", other.get(), {.verify = false}, true},
      // A missing CA file falls back to the system bundle, which does not know this issuer.
      {"missing CA file", local.get(), {.ca = missing.c_str()}, false},
  };
  for (const auto& c : cases) {
    Session s;
    connect(*c.srv, c.opts, s);
    // Both sides must agree: a handshake the client rejects leaves the server without a Conn as
    // well.
    EXPECT_EQ(s.client != nullptr, c.ok) << c.name << ": " << s.client_err;
    EXPECT_EQ(s.server != nullptr, c.ok) << c.name;
    if (!c.ok) {
      // Every refusal comes from the client's side of the handshake, with this prefix.
      EXPECT_TRUE(s.client_err.starts_with("client handshake: ")) << s.client_err;
    }
  }
}

TEST_F(TlsTest, NegotiatesTls13AndCarriesBytesBothWays) {
  auto srv = serverFor(local_);
  Session s;
  connect(*srv, {.ca = local_.cert.c_str()}, s);
  ASSERT_NE(s.client, nullptr) << s.client_err;
  ASSERT_NE(s.server, nullptr);
  EXPECT_STREQ(kvl_tls_version(s.client), "TLSv1.3");
  EXPECT_EQ(s.server->protocol(), "TLSv1.3");

  // Nothing sent yet: a read that must not wait says so.
  char buf[70000];
  // Nothing has been sent yet, so a non-waiting read must report kWouldBlock rather than 0, which
  // would mean end of stream.
  EXPECT_EQ(s.server->readNow(buf, sizeof buf), transport::Stream::kWouldBlock);

  // Pieces that straddle the 16 KiB staging block arrive whole and in order.
  const std::string a(20000, 'a'), b(5, 'b'), c(40000, 'c');
  // The writer runs on its own thread while this one reads, so neither side waits for the other to
  // drain the pair.
  std::thread writer([&] { EXPECT_TRUE(s.server->writeAll({a, b, c})); });
  std::string got;
  // Reads until all 20000 + 5 + 40000 = 60005 bytes have arrived; buf is larger than any single
  // read can return.
  while (got.size() < a.size() + b.size() + c.size()) {
    const ssize_t n = kvl_tls_read(s.client, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  EXPECT_EQ(got, a + b + c);

  // Then the other way: a short client write read back on the server side.
  ASSERT_EQ(kvl_tls_write(s.client, "ping", 4), 4);
  std::string in;
  while (in.size() < 4) {
    const ssize_t n = s.server->readSome(buf, sizeof buf);
    ASSERT_GT(n, 0);
    in.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(in, "ping");
}

// Peers limited to an older protocol: TLS 1.2 is served, anything below it is refused.
TEST_F(TlsTest, ServesTls12AndRefusesOlderProtocols) {
  auto srv = serverFor(local_);
  for (const auto& [max_version, want] :
       {std::pair{TLS1_2_VERSION, "TLSv1.2"}, std::pair{TLS1_1_VERSION, ""}}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::unique_ptr<Conn> conn;
    std::thread t([&] {
      auto c = srv->acceptConn(fds[0]);
      if (c) conn = std::move(*c);
    });
    // A raw OpenSSL client, so that the highest protocol version offered can be capped below what
    // the glue would offer.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Allows versions down to TLS 1.0, so that the cap alone decides what is offered.
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL_CTX_set_security_level(ctx, 0);  // let the old protocol be offered at all
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[1]);
    const bool client_ok = SSL_connect(ssl) == 1;
    // A failed client shuts its end, so the server handshake sees end of stream and the thread can
    // be joined.
    if (!client_ok) ::shutdown(fds[1], SHUT_RDWR);
    t.join();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fds[1]);
    // No Conn took the server end, so it is closed here.
    if (!conn) ::close(fds[0]);
    // An empty want marks a version that must be refused.
    EXPECT_EQ(conn != nullptr, std::string_view(want) != "") << max_version;
    if (conn) {
      EXPECT_EQ(conn->protocol(), want);
    }
  }
}

// Close-notify and a plain end of stream read alike: 0.
TEST_F(TlsTest, APeerThatClosesReadsAsEndOfStream) {
  auto srv = serverFor(local_);
  {
    Session s;
    connect(*srv, {.ca = local_.cert.c_str()}, s);
    ASSERT_NE(s.client, nullptr);
    kvl_tls_client_close(s.client);  // sends close-notify
    // Nulled, so the Session destructor does not close the client a second time.
    s.client = nullptr;
    char buf[64];
    EXPECT_EQ(s.server->readSome(buf, sizeof buf), 0);
  }
  {
    Session s;
    connect(*srv, {.ca = local_.cert.c_str()}, s);
    ASSERT_NE(s.client, nullptr);
    ::shutdown(s.client_fd, SHUT_RDWR);  // no close-notify
    char buf[64];
    // A bare end of stream with no close-notify must also read as 0, not as an error.
    EXPECT_EQ(s.server->readSome(buf, sizeof buf), 0);
  }
  {
    Session s;
    connect(*srv, {.ca = local_.cert.c_str()}, s);
    ASSERT_NE(s.client, nullptr);
    s.server.reset();  // close-notify, then the socket closes
    char buf[64];
    EXPECT_EQ(kvl_tls_read(s.client, buf, sizeof buf), 0);
  }
}

// A plain client (or garbage) on a TLS listener fails the handshake instead of hanging.
TEST_F(TlsTest, HandshakeWithAPlainPeerFails) {
  auto srv = serverFor(local_);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const std::string_view plain = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // The plain request is written before acceptConn on this same thread. The server reads it where
  // a ClientHello should be and fails at once, so no second thread is needed.
  ASSERT_EQ(::write(fds[1], plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
  auto c = srv->acceptConn(fds[0]);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), TlsErr::HandshakeFailed);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The module's client reads the process-wide outbound settings.
TEST_F(TlsTest, ClientUsesTheOutboundSettings) {
  auto srv = serverFor(local_);
  // Resets the process-wide settings even when an ASSERT leaves the loop early.
  struct Restore {
    ~Restore() {
      client_verify = true;
      client_ca_path.reset();
    }
  } restore;
  for (const auto& [verify, ca, ok] :
       {std::tuple{true, std::optional<std::string>(local_.cert), true},
        std::tuple{true, std::optional<std::string>(other_.cert), false},
        std::tuple{false, std::optional<std::string>(other_.cert), true}}) {
    client_verify = verify;
    client_ca_path = ca;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::unique_ptr<transport::Stream> server_side;
    // accept returns a null Stream on a failed handshake; in that case the server end is closed
    // after the join.
    std::thread t([&] { server_side = srv->accept(fds[0]); });
    auto c = Client::connect(fds[1], "localhost");
    // As in connect: shutting the client end on failure ends the server handshake so the thread
    // can be joined.
    if (!c) ::shutdown(fds[1], SHUT_RDWR);
    t.join();
    if (!server_side) ::close(fds[0]);
    // Every row carries a CA path, so dereferencing ca here is fine.
    EXPECT_EQ(c.has_value(), ok) << verify << " " << *ca;
    if (c) {
      ASSERT_TRUE(c->write("hi"));
      char buf[8];
      // Exactly the two bytes of "hi" must arrive at the server end.
      ASSERT_EQ(server_side->readSome(buf, sizeof buf), 2);
      c->close();
    }
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace kvl::transport
