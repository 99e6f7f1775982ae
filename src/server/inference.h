// server::inference — the client of the external embedding and reranking service.
//
// An Endpoint names the service (host, port, TLS) and carries the Authorization line; embed and
// rerank speak its JSON protocol ("POST /v1/embeddings", "POST /v1/rerank") through the outbound
// HTTP client, over a keep-alive pool when one is attached.
//
// Thread-safety: an Endpoint is not changed once built; embed and rerank keep no state and may
// run on many threads at once (the pool hands each its own connection). Current is the one
// switchable "endpoint in force" that the engine and the REST API share: readers take a
// reference to the whole endpoint, so a switch never shows them half of the old and half of the
// new one, and the old endpoint stays alive until its last reader lets go.
// Ownership: results live in the arena passed in. Copies of an Endpoint share its pool. A
// Current given to the engine through engineHook must outlive the engine (start-up keeps it
// for the life of the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"

namespace kvl::transport {
class ConnPool;
}

namespace kvl::server::inference {

namespace json = kvl::api::jsonutil;

enum class EmbedErr : uint8_t { Unreachable, BadResponse, OutOfMemory };
enum class RerankErr : uint8_t { Bad };

[[nodiscard]] std::string_view errName(EmbedErr e);

inline constexpr uint32_t kTimeoutMs = 120000;
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

struct Endpoint {
  std::string host;
  std::string auth;  // "Authorization: Bearer <key>\r\n", or empty
  std::shared_ptr<transport::ConnPool> pool{};
  uint16_t port = 0;
  bool tls = false;

  // "https://host[:port][/path]", "http://..." or a bare "host[:port]"; the path is ignored.
  // Nothing for an empty host, a port that is not a decimal number up to 65535, or a key
  // holding CR, LF or NUL (it would end the Authorization header line early).
  [[nodiscard]] static std::optional<Endpoint> parse(std::string_view url,
                                                     std::optional<std::string_view> api_key);
  // Attaches a keep-alive pool; without one (allocation failed) calls use one-shot connections.
  void initPool();
  // A key would travel unencrypted to another machine: plain HTTP, a key, and a host that is
  // not the loopback interface.
  [[nodiscard]] bool keyInClear() const;
  // "http://host:port" or "https://host:port".
  [[nodiscard]] std::string url() const;
};

// The endpoint in force, switchable at run time.
class Current {
 public:
  // The endpoint in force; none when no service is configured.
  [[nodiscard]] std::shared_ptr<const Endpoint> get() const;
  // Puts `ep` in force for every later get(); earlier readers keep the one they hold.
  void set(std::shared_ptr<const Endpoint> ep);

 private:
  mutable std::mutex mu_;  // guards ep_
  std::shared_ptr<const Endpoint> ep_;
};

struct Input {
  std::string_view value;
  bool is_image = false;
};

struct RerankHit {
  size_t index = 0;
  double score = 0;
};

// A text input as a JSON string, an image as {"image": value}.
[[nodiscard]] json::Value inputJson(std::pmr::memory_resource& mr, const Input& in);

// One vector (the service's "embedding" value) per input, in input order.
[[nodiscard]] std::expected<std::vector<json::Value>, EmbedErr> embed(
    std::pmr::memory_resource& arena, const Endpoint& ep, std::span<const Input> inputs,
    std::string_view model, int32_t dims);

struct RerankReq {
  Input query{};
  std::span<const Input> documents{};
  int64_t top_n = 0;
  std::string_view model{};
};

// Hits sorted by score, highest first (equal scores keep the service's order).
[[nodiscard]] std::expected<std::vector<RerankHit>, RerankErr> rerank(
    std::pmr::memory_resource& arena, const Endpoint& ep, const RerankReq& req);

// The engine's view of the service: whatever endpoint `cur` holds at each call. Requires: `cur`
// outlives the engine.
[[nodiscard]] engine::local::EmbedService engineHook(const Current& cur);

}  // namespace kvl::server::inference
