// What the Pinecone router's files share: the answer helpers, the stored form of a vector and
// its namespace, the query-string reader and the operations behind the routes.
//
// Thread-safety: stateless functions; everything returned lives in the request arena.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "server/dialects/answer.h"
#include "server/dialects/engine_error.h"
#include "server/http.h"
#include "server/pinecone/filter.h"
#include "server/pinecone/router.h"

namespace kvl::server::pinecone {

// The field holding a vector's namespace (the default namespace is the empty text), and the
// one holding its values.
inline constexpr std::string_view kNsField = "_pc_ns";
inline constexpr std::string_view kVectorField = "vector";

// Clients name the default namespace "__default__" as well as ""; both are stored as "".
inline constexpr std::string_view kDefaultNsName = "__default__";
[[nodiscard]] inline std::string_view storedNs(std::string_view asked) {
  return asked == kDefaultNsName ? std::string_view{} : asked;
}

// A namespace the store can hold: its filter clauses and stored fields take no NUL byte.
inline constexpr std::string_view kNulNamespace = "namespace must not hold a NUL byte";
[[nodiscard]] inline bool usableNs(std::string_view asked) {
  return asked.find('\0') == std::string_view::npos;
}

// Where a vector is stored. The default namespace keeps the vector's own id as its document id,
// so what the main port wrote, and what the default namespace held before, reads as before. A
// vector of any other namespace goes under kNsMark, the namespace's length in bytes in decimal,
// ":", the namespace, ":" and the id: a form no other pair of namespace and id gives, so one id
// in two namespaces is two vectors. A default-namespace id that begins with kNsMark takes that
// form too (with the length 0), so that no plain id reads as another namespace's vector.
inline constexpr char kNsMark = '\x1f';
// The document id of the vector `id` of the namespace `ns`; in the arena when it is not `id`.
[[nodiscard]] std::string_view docId(std::pmr::memory_resource& arena, std::string_view ns,
                                     std::string_view id);
// The vector id a document id stands for: the id part of the form above, else the whole id.
[[nodiscard]] std::string_view vectorId(std::string_view doc_id);
// Whether a document whose source names the namespace `stored` belongs to the namespace `ns`: a
// document without the member (written on the main port) belongs to every namespace.
[[nodiscard]] inline bool inNamespace(std::optional<std::string_view> stored, std::string_view ns) {
  return !stored || *stored == ns;
}

// A stored vector found by its id.
struct Found {
  std::string_view doc_id;
  engine::local::Engine::GetResult doc;
  std::optional<json::Value> source;  // none when the stored text does not parse
};
// The vectors `ids` of the namespace `ns`: one entry per id, none where the namespace holds no
// such vector (also when the index does not exist). Each is looked for under its document id;
// where that holds nothing and differs from the vector's own id, under the vector's own id,
// where every namespace's vectors were stored before namespaces had document ids of their own:
// that document counts when it belongs to `ns`. Errors: those of Engine::bulkGetDocs but
// IndexNotFound.
[[nodiscard]] std::expected<std::pmr::vector<std::optional<Found>>, engine::local::Error> locate(
    Ctx& ctx, std::pmr::memory_resource& arena, std::span<const std::string_view> ids,
    std::string_view ns);

// The scan behind statistics and listing reads at most this many documents.
inline constexpr int32_t kScanCap = 100000;
// topK is clamped to [1, kMaxTopK].
inline constexpr int64_t kMaxTopK = 100000;

inline constexpr std::string_view kOutOfMemoryBody = R"({"code":500,"message":"out of memory"})";

// {"code": status, "message": text} with that status.
extern const dialects::Shape kShape;
inline void jerr(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
                 std::string_view message) {
  dialects::fail(arena, rsp, kShape, status, message);
}
// The answer for an index that could not be pinned (`e` from Engine::acquire): one that is
// known but could not open says why (503), as it is not missing; any other is `missing` (404).
void jerrUnpinned(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e,
                  std::string_view missing);
// The answer for an engine call on the served index that failed (dialects::engineFailure): a
// write block is 403 naming it, a missing index 404 `missing`, a server fault 500 `what`.
void jerrEngine(std::pmr::memory_resource& arena, http::Responder rsp, const Ctx& ctx,
                engine::local::Err e, std::string_view what, std::string_view missing);
// `v` with status 200; throws std::bad_alloc when it cannot be serialised.
inline void sendOk(std::pmr::memory_resource& arena, http::Responder rsp, const json::Value& v) {
  dialects::send(arena, rsp, kShape, v);
}

// A stored source without "vector" and the namespace field, members in order; an empty object
// for a source that is not an object.
[[nodiscard]] json::Value metadataOf(std::pmr::memory_resource& arena, const json::Value& source);

// What a query hit shows of a stored source: "vector" ([] when absent) and the metadata, both
// as values ready to be written. Cut from the source text without building its tree (the
// values are most of it, and parsing their numbers would cost more than the rest of the
// answer); a source the cut does not understand goes through the parser, and one that does
// not parse shows [] and {}.
struct SourceParts {
  json::Value values;
  json::Value metadata;
};
[[nodiscard]] SourceParts sourceParts(std::pmr::memory_resource& arena, std::string_view source);

// The parameters fetch and list read from the query string, percent-decoded.
struct QueryParams {
  std::pmr::vector<std::string_view> ids;  // every "ids" value, in order
  std::optional<std::string_view> ns;      // the last "namespace" value
  std::optional<std::string_view> limit;
  std::optional<std::string_view> token;  // "paginationToken"
  std::optional<std::string_view> prefix;
};
[[nodiscard]] QueryParams readQuery(std::pmr::memory_resource& arena, std::string_view query);

// Whether `v` is a number that a 32-bit float holds without overflowing to infinity.
[[nodiscard]] inline bool fitsFloat(const json::Value& v) {
  const auto d = json::asF64(v);
  return d && std::isfinite(static_cast<float>(*d));
}

// The served index's field holding the vectors ("vector" as a k-NN field), or nullptr.
[[nodiscard]] const index::mapping::FieldDef* vectorField(const index::mapping::FieldTable& t);

// Answers a filter that cannot be used: 400 naming the unreadable piece, 400 naming a field that
// has no column (only scalar members of the first upsert have one), or 400 `unsupported` when
// the store cannot express it otherwise.
void answerFilterFailure(std::pmr::memory_resource& arena, http::Responder rsp,
                         const FilterFailure& f, std::string_view unsupported);

// The routes. Each answers exactly once; std::bad_alloc reaches dispatch.
void upsert(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
            http::Responder rsp);
void query(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
           http::Responder rsp);
void fetch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
           http::Responder rsp);
void deleteVectors(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp);
void update(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
            http::Responder rsp);
void describeStats(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp);
void listVectors(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp);

}  // namespace kvl::server::pinecone
