// server::qdrant internals shared by the router's files: the answer envelopes, point ids and
// payloads, query vectors, the filter language and the route operations.
//
// Thread-safety: pure functions over the request arena, plus route operations that reach only
// the engine (whose own locks serialise what they change).
// Ownership: every text and JSON value returned lives in the request arena passed in.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "index/mapping.h"
#include "search/dsl.h"
#include "server/dialects/answer.h"
#include "server/dialects/engine_error.h"
#include "server/http.h"
#include "server/routes.h"
#include "server/qdrant/router.h"

namespace kvl::engine::local {
class Engine;
struct IndexState;
}  // namespace kvl::engine::local

namespace kvl::server::qdrant {

namespace json = api::jsonutil;

// The body of every answer that could not be built for lack of memory.
inline constexpr std::string_view kOutOfMemoryBody =
    R"J({"status":{"error":"out of memory"},"time":0})J";
// The refusal of a filter on a payload field the collection has no index for; {} is the field
// name as a JSON string.
inline constexpr std::string_view kUndeclaredFieldFmt =
    "filter uses payload field {} without a payload index (declare it before inserting points)";

// The refusal of a payload key that runs through a list ("a[].b"); {} is the key.
inline constexpr std::string_view kListPathFmt =
    "payload key \"{}\" is not supported: paths through lists ([]) are not indexed";

// Envelopes: {"result": R, "status": "ok", "time": 0} with status 200, and
// {"status": {"error": text}, "time": 0} with the given status.
extern const dialects::Shape kShape;
inline void ok(std::pmr::memory_resource& arena, http::Responder rsp, const json::Value& result) {
  dialects::send(arena, rsp, kShape, result);
}
inline void fail(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
                 std::string_view message) {
  dialects::fail(arena, rsp, kShape, status, message);
}
// The answer for a collection that could not be pinned (`e` from Engine::acquire): one that is
// known but could not open says why (503), as it is not missing; any other is "collection not
// found" (404).
void failUnpinned(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e);
// The answer for an engine call on the collection `name` that failed (dialects::engineFailure):
// a write block is 403 naming it, a missing collection 404 "collection not found", a server
// fault 500 `what`.
void failEngine(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e,
                std::string_view name, std::string_view what);
// The result of a completed write: {"operation_id": 0, "status": "completed"}.
[[nodiscard]] json::Value operationAnswer(std::pmr::memory_resource& arena);

// ---- the router's view of a request --------------------------------------------------------

// The path split at "/" as the main port splits it (empty pieces dropped; `count` is 5 for
// five or more pieces, and only the first four are kept).
using Segments = routes::PathSplit;
[[nodiscard]] Segments splitPath(std::string_view path);

// The collection a scoped key is checked against (segment 2 under "collections"), if any.
[[nodiscard]] std::optional<std::string_view> keyedCollection(const Segments& s);
// Whether a request only reads, by the route it takes: GET; POST on "points" (retrieve); POST
// on points/query, points/search, points/scroll or points/count. Everything else writes.
[[nodiscard]] bool isRead(std::string_view method, const Segments& s);

// ---- points --------------------------------------------------------------------------------

// Point ids. The store keeps an integer id as its decimal text and a UUID in its canonical form
// (lower case, hyphenated), so every spelling of one id reaches one document; a document written
// on the main port keeps the id it was given, and is answered with it.

// The number a document id stands for when its text is the canonical decimal form of an
// unsigned 64-bit integer ("0", or digits without a leading zero, at most 2^64 - 1).
[[nodiscard]] std::optional<uint64_t> idNumber(std::string_view id);
// The canonical form (lower case, hyphenated) of a UUID written hyphenated (8-4-4-4-12 hex
// digits), as 32 hex digits, braced ("{...}") or as a URN ("urn:uuid:..."), in any case of its
// digits; nothing for any other text.
[[nodiscard]] std::optional<std::array<char, 36>> canonicalUuid(std::string_view text);
// A point id of a write as its document id: an unsigned 64-bit integer as its decimal text, a
// UUID in its canonical form. Any other value (a negative or fractional number, one past
// 2^64 - 1, a string that is no UUID) is refused, with why.
[[nodiscard]] std::expected<std::string_view, std::string> writeId(std::pmr::memory_resource& arena,
                                                                   const json::Value& id);
// A point id of a read or a deletion: the documents it may name, in the order they are looked
// for. An integer names its decimal text. A string names itself first, so that an id the server
// answered (a main-port id such as "007", a UUID stored as written there) reaches its document
// when sent back, and then, for a UUID in another spelling, its canonical form. A string
// holding the canonical decimal form of an integer is refused: that id is answered as a number.
struct IdRef {
  std::string_view id;
  std::string_view canonical;  // equal to `id` when there is no other form
};
[[nodiscard]] std::expected<IdRef, std::string> readId(std::pmr::memory_resource& arena,
                                                       const json::Value& id);
// The ids of a request's list (`what` names it in the refusal), or why one of them is refused.
[[nodiscard]] std::expected<std::pmr::vector<IdRef>, std::string> idList(
    std::pmr::memory_resource& arena, const json::Array& list, std::string_view what);
// A scroll's "offset" as the document id it starts at: an integer as its decimal text, a string
// as sent (offsets are the ids the server answered). Nothing for any other value.
[[nodiscard]] std::optional<std::string_view> offsetId(std::pmr::memory_resource& arena,
                                                       const json::Value& id);
// A document id as a point id: an integer when idNumber reads it, else the text.
[[nodiscard]] json::Value idOut(std::pmr::memory_resource& arena, std::string_view id);
// Scroll order: ids that read as numbers by value, before every other id; those bytewise.
[[nodiscard]] bool idLess(std::string_view a, std::string_view b);
// The stored source text parsed; an empty object when it is not JSON.
[[nodiscard]] json::Value parseSource(std::pmr::memory_resource& arena, std::string_view text);

// What of its payload and vectors a returned point carries ("with_payload", "with_vector").
struct PointShape {
  bool payload = true;
  // Payload keys (dotted paths) kept (none given: every key) or dropped.
  std::optional<std::vector<std::string_view>> include{};
  std::vector<std::string_view> exclude{};
  bool vectors = false;
  // The vector names wanted; none: every vector.
  std::optional<std::vector<std::string_view>> names{};
  // Whether the stored source has to be read at all.
  [[nodiscard]] bool needsSource() const { return payload || vectors; }
};
// Reads "with_payload" (a boolean, a list of keys, {"include": [...]} or {"exclude": [...]};
// absent or null: `payload_default`) and "with_vector" (or "with_vectors": a boolean or a
// list of vector names; absent or null: none) of a request body, or why one is refused. Names
// of vectors are checked against `table`. A key may run through lists ("a[].b": the member b
// of every object in the list a); any other bracket is refused. Keys live in `arena`.
[[nodiscard]] std::expected<PointShape, std::string> readPointShape(
    std::pmr::memory_resource& arena, const json::Value& body, bool payload_default,
    const index::mapping::FieldTable& table);
// The stored source's payload: every member but the vectors of the collection, then as
// `shape` selects. An empty object for a source that is not an object.
[[nodiscard]] json::Value payloadOf(std::pmr::memory_resource& arena, const json::Value& source,
                                    const index::mapping::FieldTable& table,
                                    const PointShape& shape);
// Adds "payload" and "vector" to an output point as `shape` asks: the single unnamed vector
// as a list, named vectors as an object of name to list.
void addPayloadAndVectors(std::pmr::memory_resource& arena, json::Value& point,
                          const json::Value& source, const index::mapping::FieldTable& table,
                          const PointShape& shape);

// A JSON array of numbers as 32-bit floats; nothing for another value or element.
[[nodiscard]] std::optional<std::pmr::vector<float>> parseVec(std::pmr::memory_resource& arena,
                                                              const json::Value& v);

// "limit" of a request: an integer clamped to [1, kMaxLimit], else `fallback`.
inline constexpr int64_t kMaxLimit = 100000;
[[nodiscard]] int32_t readLimit(const json::Value& body, int32_t fallback);

// ---- filters -------------------------------------------------------------------------------

// A Qdrant filter as a query tree; nothing when it holds no condition (null clauses count as
// absent). A part the translation does not read becomes an unsupported node, which refuses
// the filter. Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] search::dsl::Query* qdrantFilter(std::pmr::memory_resource& arena,
                                               const json::Value& filter);
// One condition of a filter clause (a nested filter, or a condition on a key).
[[nodiscard]] search::dsl::Query* qdrantCondition(std::pmr::memory_resource& arena,
                                                  const json::Value& cond);

// A request's "filter" as the store's filter expression.
struct StoreFilter {
  enum class Kind : uint8_t { all, none, expr, refused };
  Kind kind = Kind::all;
  std::string_view text{};  // expr: the expression; refused: the reason
};
// Translates `filter` (absent: every point) against the index's field table; a filter of more
// than `max_clauses` clauses (0: no limit) is refused. Fails only with std::bad_alloc.
[[nodiscard]] StoreFilter storeFilter(std::pmr::memory_resource& arena,
                                      const index::mapping::FieldTable& table,
                                      std::optional<json::Value> filter, uint64_t max_clauses);

// ---- route operations ----------------------------------------------------------------------

using Arena = std::pmr::memory_resource;

void listCollections(Ctx& ctx, Arena& arena, http::Responder rsp, const security::ApiKey* key);
void createCollection(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                      std::string_view body);
void deleteCollection(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name);
void collectionInfo(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name);
void createPayloadIndex(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                        std::string_view body);

void upsertPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                  std::string_view body);
void retrievePoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                    std::string_view body);
void deletePoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                  std::string_view body);
void countPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                 std::string_view body);
void scrollPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                  std::string_view body);

void searchPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                  const http::Request& req);
void queryPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                 const http::Request& req);

}  // namespace kvl::server::qdrant
