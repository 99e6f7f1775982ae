// server::migrate — sources: the description of another running server that indexes are
// copied from, and the one way every migration request reaches it.
//
// parseSource turns the console's {"source_type","url","api_key"} object into a Source; fetch
// sends one request to it through the outbound client (60 s time-out, answers up to 256 MiB,
// the source's credential header on every request). urlEncode and pathEncode percent-encode
// the names, ids and continuation tokens that go into a request target.
//
// Thread-safety: stateless; every function may run on many threads at once.
// Ownership: a Source's texts and every answer live in the arena passed in; a Source copied
// into another arena must have its texts copied with it (copySource).
// Secrets: the api_key lives only in `auth`, which goes only into request headers. Nothing here
// logs, and a Source's `auth` must never reach a label, a status or an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "api/jsonutil.h"
#include "transport/client.h"

namespace kvl::server::migrate {

namespace json = kvl::api::jsonutil;

enum class SourceType : uint8_t {
  opensearch = 0,
  elasticsearch = 1,
  qdrant = 2,
  chroma = 3,
  pinecone = 4,
  weaviate = 5,
  solr = 6,
};

// "opensearch", "elasticsearch", "qdrant", "chroma", "pinecone", "weaviate", "solr".
[[nodiscard]] std::string_view sourceTypeText(SourceType t) noexcept;
// The kind whose text equals `text` byte for byte (no case folding).
[[nodiscard]] std::optional<SourceType> sourceTypeFromText(std::string_view text) noexcept;

struct Source {
  // Host name or address without scheme, port or path. The byte after it is a NUL.
  std::string_view host{};
  // Ready header lines, each ending "\r\n"; empty for no credentials. Secret.
  std::string_view auth{};
  uint16_t port = 0;
  SourceType kind = SourceType::opensearch;
  bool tls = false;
};

enum class SourceErr : uint8_t { BadSource };

inline constexpr uint32_t kFetchTimeoutMs = 60000;
inline constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

// Parses {"source_type": T, "url": U, "api_key": K}. The url may start with "http://" or
// "https://" (TLS, default port 443), or carry no scheme (port 80); anything from the first
// "/" after the scheme is ignored; a last ":" introduces a decimal port 0-65535. BadSource for
// a body that is not an object, an unknown or differently cased type, a url that is not a
// string, an empty or malformed port, an empty host, a host holding CR, LF, NUL, a blank, "@",
// "[" or "]", and an api_key holding CR, LF or NUL (it would end the header line early). A
// non-empty string key becomes "api-key: K" for qdrant, "Api-Key: K" for pinecone,
// "Authorization: Basic base64(K)" when K holds ":" (user:password), else
// "Authorization: Bearer K". Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] std::expected<Source, SourceErr> parseSource(std::pmr::memory_resource& arena,
                                                           const json::Value& body);

// The same source with host (NUL-terminated) and auth copied into `arena`.
// Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] Source copySource(std::pmr::memory_resource& arena, const Source& src);

// One request to the source on a new connection: method and target as given (the caller has
// encoded what needs encoding), the body (empty for GET), the source's auth lines. Nothing when
// no complete answer arrived (connection, TLS, write or read failure, time-out, cut-off or
// oversized answer). A non-2xx status is an answer, not a failure. Throws std::bad_alloc when
// the arena is exhausted.
[[nodiscard]] std::optional<transport::SmallResp> fetch(std::pmr::memory_resource& arena,
                                                        const Source& src, std::string_view method,
                                                        std::string_view target,
                                                        std::string_view body);

// Percent-encoding byte by byte: "A"-"Z", "a"-"z", "0"-"9", "*", "-", ".", "_", "~" are kept,
// every other byte becomes "%" and two upper-case hexadecimal digits. Used for query values
// (the Solr cursor mark). Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] std::string_view urlEncode(std::pmr::memory_resource& arena, std::string_view text);
// The same for path segments and other query values, keeping only the unreserved bytes
// ("A"-"Z", "a"-"z", "0"-"9", "-", ".", "_", "~"), so a name can never add a segment, a query
// or a fragment to the target.
[[nodiscard]] std::string_view pathEncode(std::pmr::memory_resource& arena, std::string_view text);

}  // namespace kvl::server::migrate
