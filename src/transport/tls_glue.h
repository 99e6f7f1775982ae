// Thin glue over the TLS library (OpenSSL 3): the only file that sees its structures.
//
// The rest of the server holds opaque handles and calls these plain functions: one server
// configuration shared by every HTTPS listener, server connections made by accepting on it,
// and client connections for outbound requests (each with its own configuration and CA chain).
// TLS 1.2 and 1.3 are offered on both sides; versions and cipher suites are the library's
// defaults above that floor.
//
// Errors of the constructors are written as text into a caller-supplied buffer (callers use
// 256 bytes): the failing step's word, optionally followed by ": " and the library's
// description, truncated to the buffer and always NUL-terminated.
//
// Thread-safety: a server configuration may be used by any number of threads at once (accepts
// only read it). A connection handle belongs to one thread at a time.
// Ownership: every handle is freed by its own close/free function and by nothing else. No
// function here closes the socket: the caller owns it and closes it after the handle.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct kvl_tls_server;
struct kvl_tls_conn;
struct kvl_tls_client;

// A server configuration from a certificate file (PEM or DER; PEM may carry the chain after
// the leaf) and an unencrypted private key file (PEM or DER), or null with the error text.
[[nodiscard]] kvl_tls_server* kvl_tls_server_new(const char* cert_path, const char* key_path,
                                                 char* err, size_t err_len);

// Runs the server handshake on an accepted socket; the connection, or null with the error text.
[[nodiscard]] kvl_tls_conn* kvl_tls_accept(kvl_tls_server* srv, int fd, char* err, size_t err_len);

// One read: the count (above 0), 0 at the peer's close-notify or end of stream, -1 on error.
// On a server connection a socket that would block is waited on; on a client connection it
// is an error (the socket's receive time-out has passed).
[[nodiscard]] ssize_t kvl_tls_read(kvl_tls_conn* c, void* buf, size_t len);
[[nodiscard]] ssize_t kvl_tls_read(kvl_tls_client* c, void* buf, size_t len);

// Writes every byte: the length, or -1 on error (bytes already written stay written).
[[nodiscard]] ssize_t kvl_tls_write(kvl_tls_conn* c, const void* buf, size_t len);
[[nodiscard]] ssize_t kvl_tls_write(kvl_tls_client* c, const void* buf, size_t len);

// Whether decrypted or received-but-unprocessed bytes wait inside the connection, which
// polling the socket would not show.
[[nodiscard]] bool kvl_tls_pending(kvl_tls_conn* c);

// The negotiated protocol version ("TLSv1.3", "TLSv1.2", ...).
[[nodiscard]] const char* kvl_tls_version(kvl_tls_conn* c);
[[nodiscard]] const char* kvl_tls_version(kvl_tls_client* c);

// Runs the client handshake on a connected socket. `host` is sent as server name indication
// (when it is a name, not an address) and, with `verify`, checked against the certificate.
// With `verify` the CA chain comes from the first source that loads: `ca_path` when set and
// not empty, then the usual system bundles.
[[nodiscard]] kvl_tls_client* kvl_tls_client_new(int fd, const char* host, bool verify,
                                                 const char* ca_path, char* err, size_t err_len);

// Send close-notify (unless the session already failed) and free the handle.
void kvl_tls_close(kvl_tls_conn* c);
void kvl_tls_client_close(kvl_tls_client* c);
void kvl_tls_server_free(kvl_tls_server* srv);
