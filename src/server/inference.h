// server::inference — the client of the external embedding and reranking service.
//
// An Endpoint names the service (host, port, TLS) and carries the Authorization line; embed and
// rerank speak its JSON protocol ("POST /v1/embeddings", "POST /v1/rerank") through the outbound
// HTTP client, over a keep-alive pool when one is attached.
//
// Thread-safety: an Endpoint is not changed after start-up built it; embed and rerank keep no
// state and may run on many threads at once (the pool hands each its own connection).
// Ownership: results live in the arena passed in. Copies of an Endpoint share its pool. An
// Endpoint given to the engine through engineHook must outlive the engine (start-up keeps it
// for the life of the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"

namespace kvl::cluster::cluster {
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
  std::shared_ptr<cluster::cluster::ConnPool> pool{};
  uint16_t port = 0;
  bool tls = false;

  // "https://host[:port][/path]", "http://..." or a bare "host[:port]"; the path is ignored.
  // Nothing for an empty host or a port that is not a decimal number up to 65535.
  [[nodiscard]] static std::optional<Endpoint> parse(std::string_view url,
                                                     std::optional<std::string_view> api_key);
  // Attaches a keep-alive pool; without one (allocation failed) calls use one-shot connections.
  void initPool();
  // A key would travel unencrypted to another machine: plain HTTP, a key, and a host that is
  // not the loopback interface.
  [[nodiscard]] bool keyInClear() const;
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

// The engine's view of the service. Requires: `ep` outlives the engine.
[[nodiscard]] engine::local::EmbedService engineHook(const Endpoint& ep);

}  // namespace kvl::server::inference
