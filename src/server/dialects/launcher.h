// server::dialects — the launcher of the extra listeners that speak other products' APIs
// (Qdrant, Pinecone, Chroma, Algolia) and the MCP tool endpoint over the same engine.
//
// Each start builds a fresh handler, dialect context and blocking server, so in-memory dialect
// state (Chroma collection metadata, Algolia settings and task numbers) does not survive a stop
// and start. Stopped servers, their handlers and contexts stay allocated for the life of the
// process: connections still open on them keep a valid handler.
//
// Thread-safety: `mu` serialises start, stopListener and portOf and every write of the running
// servers, ports and the routes context's port fields. Other readers of those port fields (the
// console's status) read the atomics without the lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/executor/limits.h"
#include "server/dialects/kind.h"
#include "server/http.h"
#include "server/security.h"

namespace kvl::engine::local {
class Engine;
}

namespace kvl::server::dialects {

enum class StartErr : uint8_t { AlreadyRunning, ListenFailed, OutOfMemory };
[[nodiscard]] std::string_view errName(StartErr e);

class Launcher {
 public:
  struct Config {
    engine::local::Engine* engine = nullptr;
    routes::Ctx* routes_ctx = nullptr;
    std::optional<std::string> api_key;
    std::vector<security::ApiKey> scoped_keys;
    std::vector<std::string> allowed_hosts;  // http::Handler::allowed_hosts of the main port
    http::StreamFactory* tls_srv = nullptr;  // set: every dialect listener speaks HTTPS
    std::string host = "0.0.0.0";
    http::Server::Limits limits;  // the main blocking listener's connection, body and budget caps
    std::string pinecone_index = "pinecone";
    std::string pinecone_metric = "cosine";
    // The main port's search limits and time-out, for the dialects' own searches.
    search::executor::Limits search_limits;
    uint64_t request_timeout_s = 0;
  };

  explicit Launcher(Config cfg) : cfg_(std::move(cfg)) {}
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Starts the kind's listener on `port` and its accept thread.
  [[nodiscard]] std::expected<void, StartErr> start(Kind kind, uint16_t port);
  // True when a running listener was stopped, false when the kind was not running. Open
  // connections of the stopped listener are not cut.
  bool stopListener(Kind kind);
  // The kind's running port, 0 when stopped.
  [[nodiscard]] uint16_t portOf(Kind kind) const;

  [[nodiscard]] const Config& config() const { return cfg_; }
  [[nodiscard]] bool tls() const { return cfg_.tls_srv != nullptr; }

 private:
  void setCtxPort(Kind kind, uint16_t port);

  const Config cfg_;
  mutable std::mutex mu_;
  std::array<http::Server*, kKindCount> servers_{};  // guarded by mu_; never freed once made
  std::array<uint16_t, kKindCount> ports_{};         // guarded by mu_; 0: not running
};

}  // namespace kvl::server::dialects
