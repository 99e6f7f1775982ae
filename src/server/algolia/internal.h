// server::algolia internals — what the router's files share: answers, the access rule, task
// numbers and the operations behind the routes.
//
// Every operation answers exactly once through the responder, except that running out of
// memory may escape as std::bad_alloc, which dispatch answers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string_view>

#include "api/jsonutil.h"
#include "server/algolia/router.h"
#include "server/dialects/answer.h"
#include "server/http.h"

namespace kvl::server::algolia {

namespace json = api::jsonutil;

// The fixed time stamp of every answer.
inline constexpr std::string_view kTimestamp = "1970-01-01T00:00:00.000Z";
inline constexpr std::string_view kOutOfMemoryBody =
    R"J({"message":"out of memory","status":500})J";

// {"message": message, "status": status} with that HTTP status.
extern const dialects::Shape kShape;
inline void jerr(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
                 std::string_view message) {
  dialects::fail(arena, rsp, kShape, status, message);
}
// Answers `v` with status 200; throws std::bad_alloc when it cannot be serialised.
inline void sendOk(std::pmr::memory_resource& arena, http::Responder rsp, const json::Value& v) {
  dialects::send(arena, rsp, kShape, v);
}

// Whether the request's key may read (or write) the engine index: no scoped key or an admin key
// reaches everything; otherwise the key's first matching pattern decides, and an alias is judged
// by the index behind it.
[[nodiscard]] bool guard(Ctx& ctx, const security::ApiKey* key, std::string_view index, bool write);

// The next task number of this listener (the first is 1).
[[nodiscard]] uint64_t nextTask(Ctx& ctx);

// Object and index writes (objects.cpp). `index` is the engine name, `object_id` decoded.
// POST on the index (object_id absent: the body's objectID, else a fresh one) or PUT on an
// objectID.
void saveObject(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                http::Responder rsp, std::string_view index,
                std::optional<std::string_view> object_id);
void getObject(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
               std::string_view index, std::string_view object_id);
void deleteObject(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                  std::string_view index, std::string_view object_id);
void deleteIndex(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index);
void clearIndex(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                std::string_view index);
void batch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
           http::Responder rsp, std::string_view index);
// The engine's indexes, only those a scoped key's patterns match.
void listIndexes(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp);

// Settings (settings.cpp).
void getSettings(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index);
void putSettings(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp, std::string_view index);
// The stored settings of the index parsed into the arena, or nothing when none or unreadable.
// Settings stored for an index that has since been deleted are dropped here.
[[nodiscard]] std::optional<json::Value> storedSettings(Ctx& ctx, std::pmr::memory_resource& arena,
                                                        std::string_view index);
// Forgets the settings of an index that was deleted.
void dropSettings(Ctx& ctx, std::string_view index);

// Search (search.cpp): the answer of one search on the engine index (the empty answer for a
// page past the result window); a refusal with its status and message for a filter string it
// cannot read or filters over search.max-clauses (400), a missing index (404) or a store that
// failed (500).
struct SearchRefusal {
  uint16_t status = 500;
  std::string_view message{};
};
[[nodiscard]] std::expected<json::Value, SearchRefusal> searchIndex(
    Ctx& ctx, std::pmr::memory_resource& arena, std::string_view index, const json::Value& search);
// The query and browse routes: the body is the search object.
void searchRoute(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp, std::string_view index);
void multiQueries(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                  http::Responder rsp);

}  // namespace kvl::server::algolia
