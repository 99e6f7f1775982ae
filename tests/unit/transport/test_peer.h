// Test helpers for the outbound client and the TLS layer: certificates made at test time
// with the openssl command, and a scripted HTTP peer on 127.0.0.1 (a thread per connection,
// plain or over transport/tls.h) whose answers are raw bytes chosen by each test.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "transport/net.h"
#include "transport/tls.h"

namespace kvl::testing {

inline std::string makeTempDir() {
  std::string tmpl = "/tmp/kvl-tls-XXXXXX";
  const char* d = ::mkdtemp(tmpl.data());
  return d == nullptr ? std::string() : tmpl;
}

struct CertFiles {
  std::string cert;
  std::string key;
};

// A self-signed certificate (usable as its own CA) for `cn` with the given subjectAltName,
// PEM files `<dir>/<name>.crt` and `<dir>/<name>.key`.
inline CertFiles makeCert(const std::string& dir, std::string_view name, std::string_view cn,
                          std::string_view san) {
  CertFiles f{fmt::format("{}/{}.crt", dir, name), fmt::format("{}/{}.key", dir, name)};
  const std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN={} -addext subjectAltName={} -keyout {} -out {} >/dev/null 2>&1",
      cn, san, f.key, f.cert);
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return f;
}

// One accepted connection as the script sees it.
class Peer {
 public:
  explicit Peer(std::unique_ptr<transport::Stream> s) : s_(std::move(s)) {}

  // The next request, head and Content-Length body; nothing at end of stream.
  std::optional<std::string> readRequest() {
    for (;;) {
      const size_t head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t body_len = 0;
        std::string lower = buf_.substr(0, head_end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) body_len = std::stoul(lower.substr(cl + 15));
        const size_t total = head_end + 4 + body_len;
        if (buf_.size() >= total) {
          std::string req = buf_.substr(0, total);
          buf_.erase(0, total);
          return req;
        }
      }
      char tmp[4096];
      const ssize_t n = s_->readSome(tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  bool send(std::string_view bytes) { return s_->writeAll({bytes}); }
  // The peer sees the end of the stream; the socket itself is closed with the server.
  void close() { ::shutdown(s_->fd(), SHUT_RDWR); }
  transport::Stream& stream() { return *s_; }

 private:
  std::unique_ptr<transport::Stream> s_;
  std::string buf_;
};

// A listener on 127.0.0.1 that runs `script` on its own thread for every connection.
class ScriptServer {
 public:
  using Script = std::function<void(ScriptServer&, Peer&, int conn_index)>;

  explicit ScriptServer(Script script, transport::Server* tls = nullptr)
      : script_(std::move(script)), tls_(tls) {
    ::signal(SIGPIPE, SIG_IGN);  // as the server process does
    auto fd = transport::listenTcp({.host = "127.0.0.1", .port = 0});
    EXPECT_TRUE(fd.has_value());
    listen_fd_ = fd.value_or(-1);
    port_ = transport::boundPort(listen_fd_);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listen_fd_);
  }

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // Holds the calling script until the server is torn down (a peer that never answers).
  void holdUntilStop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stop_; });
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int index = accepted_.fetch_add(1);
      std::lock_guard lock(mu_);
      if (stop_) {
        ::close(fd);
        return;
      }
      threads_.emplace_back([this, fd, index] { serve(fd, index); });
    }
  }

  void serve(int fd, int index) {
    {
      // Registered before the handshake, so teardown can wake a handshake that waits.
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
    }
    std::unique_ptr<transport::Stream> s;
    bool handshake_ok = true;
    if (tls_ != nullptr) {
      s = tls_->accept(fd);
      if (!s) {
        handshake_ok = false;
        s = std::make_unique<transport::PlainStream>(fd);  // closed at teardown
        ::shutdown(fd, SHUT_RDWR);
      }
    } else {
      s = std::make_unique<transport::PlainStream>(fd);
    }
    auto peer = std::make_unique<Peer>(std::move(s));
    Peer* p = peer.get();
    {
      std::lock_guard lock(mu_);
      peers_.push_back(std::move(peer));
    }
    if (handshake_ok) script_(*this, *p, index);
  }

  Script script_;
  transport::Server* tls_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;

  std::mutex mu_;  // guards stop_, fds_, peers_, threads_
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<int> fds_;                      // every accepted socket
  std::vector<std::unique_ptr<Peer>> peers_;  // kept open until teardown
  std::vector<std::thread> threads_;
};

}  // namespace kvl::testing
