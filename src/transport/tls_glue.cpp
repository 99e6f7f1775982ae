#include "transport/tls_glue.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Where a client looks for trust anchors when no CA file is configured (or it does not load).
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/cert.pem",
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
};

constexpr std::string_view kNoCaBundle =
    "TLS verify requested but no CA bundle found (set tls.ca-file or tls.verify=false)";

// The step's word, then ": " and the library's newest error description when it has one.
void setErr(char* err, size_t err_len, std::string_view step, bool with_lib) {
  if (err == nullptr || err_len == 0) return;
  char lib[128] = {};
  if (with_lib) {
    const unsigned long code = ERR_peek_last_error();
    if (code != 0) ERR_error_string_n(code, lib, sizeof lib);
  }
  std::string_view parts[3] = {step, lib[0] != 0 ? ": " : "", lib};
  size_t at = 0;
  for (std::string_view p : parts) {
    const size_t n = std::min(p.size(), err_len - 1 - at);
    std::memcpy(err + at, p.data(), n);
    at += n;
  }
  err[at] = 0;
  ERR_clear_error();
}

// Keys are read without a password; the library must never prompt on the terminal.
int noPassword(char*, int, int, void*) {
  return -1;
}

// The certificate file as the leaf followed by any chain certificates (PEM), or one DER
// certificate.
bool loadCertChain(const char* path, X509Ptr& leaf, std::vector<X509Ptr>& chain) {
  BioPtr bio(BIO_new_file(path, "rb"));
  if (!bio) return false;
  leaf.reset(PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr));
  if (leaf) {
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr))
      chain.emplace_back(next);
    ERR_clear_error();  // the read past the last certificate always fails
    return true;
  }
  if (BIO_reset(bio.get()) < 0) return false;
  ERR_clear_error();
  leaf.reset(d2i_X509_bio(bio.get(), nullptr));
  return leaf != nullptr;
}

PkeyPtr loadKey(const char* path) {
  BioPtr bio(BIO_new_file(path, "rb"));
  if (!bio) return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr));
  if (key) return key;
  if (BIO_reset(bio.get()) < 0) return nullptr;
  ERR_clear_error();
  return PkeyPtr(d2i_PrivateKey_bio(bio.get(), nullptr));
}

// Both sides: at least TLS 1.2, and a peer that closes the socket without close-notify reads
// as a plain end of stream (the HTTP layer's framing decides whether an answer was whole).
bool configureCommon(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return true;
}

// The socket's own receive or send time-out in milliseconds, -1 when it has none.
int socketTimeoutMs(int fd, bool write) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, write ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, &len) != 0) return -1;
  const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
  return ms <= 0 ? -1 : static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// A blocking socket with a time-out reports a stalled peer as "try again"; waiting here
// keeps to the same limit, so a peer that stops mid-record cannot hold the thread forever.
bool waitFd(int fd, int ssl_error) {
  const bool write = ssl_error == SSL_ERROR_WANT_WRITE;
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  const int limit = socketTimeoutMs(fd, write);
  for (;;) {
    const int r = ::poll(&p, 1, limit);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool isWant(int e) {
  return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

// After a fatal error the library forbids close-notify on the session.
bool isFatal(int e) {
  return e == SSL_ERROR_SSL || e == SSL_ERROR_SYSCALL;
}

// A server connection waits out a socket that would block; a client connection's socket is
// blocking with a time-out, so "would block" there means the time-out passed.
struct Io {
  SSL* ssl;
  int fd;
  bool wait_on_want;
  bool* failed;
};

ssize_t readOnce(const Io& io, void* buf, size_t len) {
  ERR_clear_error();
  for (;;) {
    size_t got = 0;
    const int r = SSL_read_ex(io.ssl, buf, std::min<size_t>(len, INT_MAX), &got);
    if (r == 1) return static_cast<ssize_t>(got);
    const int e = SSL_get_error(io.ssl, r);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (isWant(e) && io.wait_on_want && waitFd(io.fd, e)) continue;
    if (isFatal(e)) *io.failed = true;
    ERR_clear_error();
    return -1;
  }
}

ssize_t writeAll(const Io& io, const void* buf, size_t len) {
  ERR_clear_error();
  const auto* p = static_cast<const unsigned char*>(buf);
  size_t done = 0;
  while (done < len) {
    size_t wrote = 0;
    const int r = SSL_write_ex(io.ssl, p + done, std::min<size_t>(len - done, INT_MAX), &wrote);
    if (r == 1) {
      done += wrote;
      continue;
    }
    const int e = SSL_get_error(io.ssl, r);
    if (isWant(e) && io.wait_on_want && waitFd(io.fd, e)) continue;
    if (isFatal(e)) *io.failed = true;
    ERR_clear_error();
    return -1;
  }
  return static_cast<ssize_t>(len);
}

void closeNotify(SSL* ssl, bool failed) {
  if (ssl == nullptr || failed) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl);  // one-way: the peer's answering close-notify is not awaited
  ERR_clear_error();
}

bool isIpLiteral(const char* host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

}  // namespace

struct kvl_tls_server {
  CtxPtr ctx;
};

struct kvl_tls_conn {
  SslPtr ssl;
  int fd = -1;
  bool failed = false;
};

struct kvl_tls_client {
  CtxPtr ctx;  // the client's own configuration with its CA chain
  SslPtr ssl;
  int fd = -1;
  bool failed = false;
};

kvl_tls_server* kvl_tls_server_new(const char* cert_path, const char* key_path, char* err,
                                   size_t err_len) {
  ERR_clear_error();
  std::unique_ptr<kvl_tls_server> s(new (std::nothrow) kvl_tls_server{});
  if (!s) return setErr(err, err_len, "out of memory", false), nullptr;
  // The library seeds itself from the operating system; a generator that cannot be seeded
  // would make every key exchange unsafe.
  if (RAND_status() != 1) return setErr(err, err_len, "rng seed", true), nullptr;
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  if (!loadCertChain(cert_path, leaf, chain))
    return setErr(err, err_len, "parse ssl-cert", true), nullptr;
  PkeyPtr key = loadKey(key_path);
  if (!key) return setErr(err, err_len, "parse ssl-key", true), nullptr;
  s->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!s->ctx || !configureCommon(s->ctx.get()))
    return setErr(err, err_len, "ssl config", true), nullptr;
  bool ok = SSL_CTX_use_certificate(s->ctx.get(), leaf.get()) == 1 &&
            SSL_CTX_use_PrivateKey(s->ctx.get(), key.get()) == 1 &&
            SSL_CTX_check_private_key(s->ctx.get()) == 1;
  for (auto& c : chain) ok = ok && SSL_CTX_add1_chain_cert(s->ctx.get(), c.get()) == 1;
  if (!ok) return setErr(err, err_len, "own cert", true), nullptr;
  return s.release();
}

kvl_tls_conn* kvl_tls_accept(kvl_tls_server* srv, int fd, char* err, size_t err_len) {
  ERR_clear_error();
  std::unique_ptr<kvl_tls_conn> c(new (std::nothrow) kvl_tls_conn{});
  if (!c) return setErr(err, err_len, "out of memory", false), nullptr;
  c->fd = fd;
  c->ssl.reset(SSL_new(srv->ctx.get()));
  if (!c->ssl || SSL_set_fd(c->ssl.get(), fd) != 1)
    return setErr(err, err_len, "ssl setup", true), nullptr;
  for (;;) {
    const int r = SSL_accept(c->ssl.get());
    if (r == 1) return c.release();
    const int e = SSL_get_error(c->ssl.get(), r);
    if (isWant(e) && waitFd(fd, e)) continue;
    return setErr(err, err_len, "handshake", true), nullptr;
  }
}

ssize_t kvl_tls_read(kvl_tls_conn* c, void* buf, size_t len) {
  return readOnce({c->ssl.get(), c->fd, true, &c->failed}, buf, len);
}
ssize_t kvl_tls_read(kvl_tls_client* c, void* buf, size_t len) {
  return readOnce({c->ssl.get(), c->fd, false, &c->failed}, buf, len);
}
ssize_t kvl_tls_write(kvl_tls_conn* c, const void* buf, size_t len) {
  return writeAll({c->ssl.get(), c->fd, true, &c->failed}, buf, len);
}
ssize_t kvl_tls_write(kvl_tls_client* c, const void* buf, size_t len) {
  return writeAll({c->ssl.get(), c->fd, false, &c->failed}, buf, len);
}

bool kvl_tls_pending(kvl_tls_conn* c) {
  return SSL_has_pending(c->ssl.get()) == 1;
}

const char* kvl_tls_version(kvl_tls_conn* c) {
  return SSL_get_version(c->ssl.get());
}
const char* kvl_tls_version(kvl_tls_client* c) {
  return SSL_get_version(c->ssl.get());
}

kvl_tls_client* kvl_tls_client_new(int fd, const char* host, bool verify, const char* ca_path,
                                   char* err, size_t err_len) {
  ERR_clear_error();
  std::unique_ptr<kvl_tls_client> c(new (std::nothrow) kvl_tls_client{});
  if (!c) return setErr(err, err_len, "out of memory", false), nullptr;
  c->fd = fd;
  if (RAND_status() != 1) return setErr(err, err_len, "rng seed", true), nullptr;
  c->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!c->ctx || !configureCommon(c->ctx.get()))
    return setErr(err, err_len, "ssl config", true), nullptr;
  if (verify) {
    bool loaded = false;
    if (ca_path != nullptr && ca_path[0] != 0)
      loaded = SSL_CTX_load_verify_locations(c->ctx.get(), ca_path, nullptr) == 1;
    for (const char* bundle : kSystemBundles) {
      if (loaded) break;
      ERR_clear_error();
      loaded = SSL_CTX_load_verify_locations(c->ctx.get(), bundle, nullptr) == 1;
    }
    if (!loaded) return setErr(err, err_len, kNoCaBundle, false), nullptr;
    SSL_CTX_set_verify(c->ctx.get(), SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(c->ctx.get(), SSL_VERIFY_NONE, nullptr);
  }
  ERR_clear_error();
  c->ssl.reset(SSL_new(c->ctx.get()));
  if (!c->ssl || SSL_set_fd(c->ssl.get(), fd) != 1)
    return setErr(err, err_len, "ssl setup", true), nullptr;
  // Server name indication carries names only; an address is checked against the
  // certificate's IP entries instead of its DNS names.
  bool named = true;
  if (isIpLiteral(host)) {
    if (verify) named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl.get()), host) == 1;
  } else {
    named = SSL_set_tlsext_host_name(c->ssl.get(), host) == 1 &&
            (!verify || SSL_set1_host(c->ssl.get(), host) == 1);
  }
  if (!named) return setErr(err, err_len, "set hostname", true), nullptr;
  const int r = SSL_connect(c->ssl.get());
  if (r != 1) return setErr(err, err_len, "client handshake", true), nullptr;
  return c.release();
}

void kvl_tls_close(kvl_tls_conn* c) {
  if (c == nullptr) return;
  std::unique_ptr<kvl_tls_conn> owned(c);
  closeNotify(owned->ssl.get(), owned->failed);
}

void kvl_tls_client_close(kvl_tls_client* c) {
  if (c == nullptr) return;
  std::unique_ptr<kvl_tls_client> owned(c);
  closeNotify(owned->ssl.get(), owned->failed);
}

void kvl_tls_server_free(kvl_tls_server* srv) {
  std::unique_ptr<kvl_tls_server> owned(srv);
}
