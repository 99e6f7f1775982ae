// server::chroma internals shared by the router and the record operations: the error and
// success answers, collection ids and records, the where filter, the include list and the
// reading back of records from their stored sources.
//
// Thread-safety: everything here works on the request arena; the context's metadata map is
// only touched under its meta_mu, which is never held together with an engine lock.
// Errors: out-of-memory in the arena travels as std::bad_alloc up to dispatch, which answers it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "index/mapping.h"
#include "search/dsl.h"
#include "server/chroma/router.h"
#include "server/dialects/answer.h"
#include "server/dialects/engine_error.h"
#include "server/http.h"

namespace kvl::server::chroma {

namespace json = api::jsonutil;

// What every record operation is handed by the router.
struct Op {
  Ctx& ctx;
  std::pmr::memory_resource& arena;
  std::string_view body;
  http::Responder rsp;
  std::string_view index;      // the resolved collection: an index or alias name
  sync::ClientProbe client{};  // the request's, for long searches
};

// ---- answers (router.cpp) ----

// {"error": cls, "message": msg} with `status`.
extern const dialects::Shape kShape;
inline void fail(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
                 std::string_view cls, std::string_view msg) {
  dialects::fail(arena, rsp, kShape, status, msg, cls);
}
// The answer for a collection that could not be pinned (`e` from Engine::acquire): one that is
// known but could not open says why (503), as it is not missing; any other is "collection not
// found" (404).
void failUnpinned(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e);
// The answer for an engine call on the collection `index` that failed
// (dialects::engineFailure), with the error class of its status: a write block is 403
// naming it, a missing collection 404 "collection not found", a server fault 500 `what`.
void failEngine(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e,
                std::string_view index, std::string_view what);
// `v` as compact JSON with status 200. Throws std::bad_alloc when the text cannot be built.
inline void send(std::pmr::memory_resource& arena, http::Responder rsp, const json::Value& v) {
  dialects::send(arena, rsp, kShape, v);
}

inline constexpr std::string_view kInvalid = "InvalidArgumentError";
inline constexpr std::string_view kOomBody = R"({"error":"InternalError","message":"out of memory"})";
inline constexpr std::string_view kNotFound = "NotFoundError";
inline constexpr std::string_view kInternal = "InternalError";

// ---- collections (collections.cpp) ----

// The 36-character id derived from the name's SHA-256 (a version-4 UUID layout).
[[nodiscard]] std::array<char, 36> uuidFromName(std::string_view name);
// The index or alias a collection name or id stands for; nothing when none does.
[[nodiscard]] std::optional<std::string> resolveCollection(Ctx& ctx, std::string_view s);

struct Place {
  std::string_view tenant;
  std::string_view database;
};
[[nodiscard]] json::Value collectionJson(Ctx& ctx, std::pmr::memory_resource& arena,
                                         std::string_view name, Place place);
// Sends the record of `name`; 503 when its index is known but not open.
void sendCollection(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                    std::string_view name, Place place);
void createCollection(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp, Place place);
// Every collection the request's key may read.
void listCollections(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp, Place place);
void countCollections(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp);

// "cosinesimil", "innerproduct" or "l2": the space the collection's vector field gets.
[[nodiscard]] std::string_view chromaSpace(Ctx& ctx, std::string_view name);
[[nodiscard]] std::string_view spaceFromChroma(std::string_view s);

// Whether the request's key may read (write false) or write the index. Requests without a
// scoped key, and admin keys, may do anything.
[[nodiscard]] bool keyAllows(Ctx& ctx, const http::Request& req, std::string_view index,
                             bool write);
inline constexpr std::string_view kKeyRefused = "api key is not authorized for this collection";

// ---- writes (writes.cpp) ----

void addOrUpsert(const Op& op);
void updateDocs(const Op& op);

// ---- filter, get and delete (where.cpp, read.cpp) ----

struct WhereFilter {
  std::string_view pushed;  // NUL-terminated in the arena
  std::optional<std::string_view> contains{};
  std::optional<std::string_view> not_contains{};
  bool none = false;      // the where clause can match nothing
  bool narrowed = false;  // a where or where_document clause gave a condition
  // The where clause that `pushed` expresses, for testing records one by one (recordMatches),
  // with the field table it was built against; null when it adds no condition.
  const search::dsl::Query* where = nullptr;
  const index::mapping::FieldTable* table = nullptr;

  [[nodiscard]] bool hasDocPredicate() const { return contains || not_contains; }
  // Whether the record's document passes the document test.
  [[nodiscard]] bool docMatches(const json::Value& source) const;
  // Whether the record passes the whole filter, where clause included, read from its source as
  // the store reads it: the test of records chosen by id. `table` must still be pinned.
  [[nodiscard]] bool recordMatches(std::pmr::memory_resource& arena,
                                   const json::Value& source) const;
};

// Why a where or where_document clause cannot be served, for the 400 answer.
struct FilterRefusal {
  std::string_view message;
};

struct FilterIn {
  const index::mapping::FieldTable* table = nullptr;
  std::optional<json::Value> where{};
  std::optional<json::Value> where_document{};
  // Delete: a clause that is given but yields no condition is refused rather than read as
  // "every record".
  bool require_condition = false;
  uint64_t max_clauses = 0;  // a where of more clauses is refused; 0: no limit
};
[[nodiscard]] std::expected<WhereFilter, FilterRefusal> buildFilter(
    std::pmr::memory_resource& arena, const FilterIn& in);

struct Include {
  bool metadatas = false;
  bool documents = false;
  bool embeddings = false;
  bool uris = false;
  bool distances = false;

  // Absent: metadatas, documents and distances; not an array: nothing; an array: the names
  // it holds.
  [[nodiscard]] static Include parse(std::optional<json::Value> v);
};

// A record read back from its parsed source.
[[nodiscard]] json::Value metadataOf(std::pmr::memory_resource& arena, const json::Value& src);
[[nodiscard]] json::Value columnOf(const json::Value& src, std::string_view member);
// The stored source text parsed; the empty object when it does not parse as one.
[[nodiscard]] json::Value parseSource(std::pmr::memory_resource& arena, std::string_view text);

void getDocs(const Op& op);
void deleteDocs(const Op& op);

// ---- query (query.cpp) ----

void queryDocs(const Op& op);

// Whether a JSON number is finite once narrowed to the 32-bit floats vectors are stored in.
[[nodiscard]] bool fitsFloat(const json::Value& v);

// The text of a failed store call as the client may see it (paths and quoted values taken
// out), in `arena`.
[[nodiscard]] std::string_view storeErrorText(std::pmr::memory_resource& arena,
                                              std::string_view text);

}  // namespace kvl::server::chroma
