/*
 * Checks the error builders, each of which builds an ApiError in the given memory resource whose
 * JSON body carries the error object twice, once inside root_cause and once as "error", followed
 * by the status. The table compares each stringified body to exact text, which also fixes the key
 * order. Other tests check that the root cause is a separate object and which engine texts count
 * as transient. The last test checks that an allocation failure surfaces as Err::OutOfMemory
 * instead of an exception.
 */
#include "api/error_mapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory_resource>
#include <string>

namespace kvl::api::error_mapper {
namespace {

namespace ju = jsonutil;

// The body `make` gives for a type and reason, with or without the index fields.
std::string standardBody(int status, const std::string& type, const std::string& reason,
                         const std::string& index = "") {
  // With type "t" and reason "r" this gives "type":"t","reason":"r".
  std::string fields = "\"type\":\"" + type + "\",\"reason\":\"" + reason + "\"";
  // Index errors add four more fields: index, index_uuid fixed to "_na_", resource.type and
  // resource.id.
  if (!index.empty()) {
    fields += ",\"index\":\"" + index +
              "\",\"index_uuid\":\"_na_\",\"resource.type\":\"index_or_alias\","
              "\"resource.id\":\"" +
              index + "\"";
  }
  // The same fields appear first in root_cause's one object and then in the error object, with
  // status last.
  return "{\"error\":{\"root_cause\":[{" + fields + "}]," + fields +
         "},\"status\":" + std::to_string(status) + "}";
}

// engineError prefixes "engine error: " (just "engine error" for an empty text) and gives 503 only
// for texts isTransient accepts, case-sensitively, otherwise 500; noHandler uses a flat string
// error.
TEST(ErrorMapperTest, EveryBuilderGivesItsStatusTypeReasonAndKeyOrder) {
  using Build = std::function<std::expected<ApiError, Err>(std::pmr::memory_resource&)>;
  const struct {
    const char* name;
    Build build;
    int status;
    std::string body;
  } cases[] = {
      {"make without index",
       [](auto& mr) { return make(mr, {.status = 418, .type = "t", .reason = "r"}); }, 418,
       R"({"error":{"root_cause":[{"type":"t","reason":"r"}],"type":"t","reason":"r"},"status":418})"},
      {"make with index",
       [](auto& mr) {
         return make(mr, {.status = 400, .type = "t", .reason = "r", .index = "ix"});
       },
       400, standardBody(400, "t", "r", "ix")},
      {"parsingException", [](auto& mr) { return parsingException(mr, "bad \"q\""); }, 400,
       standardBody(400, "parsing_exception", R"(bad \"q\")")},
      {"illegalArgument", [](auto& mr) { return illegalArgument(mr, "nope"); }, 400,
       standardBody(400, "illegal_argument_exception", "nope")},
      {"mapperParsing", [](auto& mr) { return mapperParsing(mr, "field [x]"); }, 400,
       standardBody(400, "mapper_parsing_exception", "field [x]")},
      {"resourceAlreadyExists", [](auto& mr) { return resourceAlreadyExists(mr, "books"); }, 400,
       standardBody(400, "resource_already_exists_exception", "index [books] already exists",
                    "books")},
      {"indexNotFound", [](auto& mr) { return indexNotFound(mr, "a]b"); }, 404,
       standardBody(404, "index_not_found_exception", "no such index [a]b]", "a]b")},
      {"documentMissing",
       [](auto& mr) { return documentMissing(mr, {.index = "books", .id = "7"}); }, 404,
       standardBody(404, "document_missing_exception", "[7]: document missing", "books")},
      {"versionConflict",
       [](auto& mr) {
         return versionConflict(mr, {.reason = "[1]: version conflict", .index = "books"});
       },
       409,
       standardBody(409, "version_conflict_engine_exception", "[1]: version conflict", "books")},
      {"engineError permanent", [](auto& mr) { return engineError(mr, "disk on fire"); }, 500,
       standardBody(500, "korva_nel_engine_exception", "engine error: disk on fire")},
      {"engineError transient",
       [](auto& mr) { return engineError(mr, "segment busy: maintenance operation in progress"); },
       503,
       standardBody(503, "korva_nel_engine_exception",
                    "engine error: segment busy: maintenance operation in progress")},
      {"engineError other case", [](auto& mr) { return engineError(mr, "Maintenance Operation"); },
       500, standardBody(500, "korva_nel_engine_exception", "engine error: Maintenance Operation")},
      {"engineError empty", [](auto& mr) { return engineError(mr, ""); }, 500,
       standardBody(500, "korva_nel_engine_exception", "engine error")},
      {"notImplemented", [](auto& mr) { return notImplemented(mr, "_rollup"); }, 501,
       standardBody(501, "korvanel_not_implemented",
                    "_rollup is not implemented by Korvanel Index Server")},
      {"timeout", [](auto& mr) { return timeout(mr); }, 504,
       standardBody(504, "timeout_exception",
                    "request exceeded search.request-timeout-s while scanning")},
      {"noHandler", [](auto& mr) { return noHandler(mr, {.path = "/x", .method = "PATCH"}); }, 400,
       R"({"error":"no handler found for uri [/x] and method [PATCH]","status":400})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::pmr::monotonic_buffer_resource mr;
    // The lambda runs with the per-case arena, so every case starts with fresh memory.
    auto e = c.build(mr);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->status, c.status);
    // The status inside the body must agree with the status field of the ApiError.
    EXPECT_EQ(ju::asI64(*ju::get(e->body, "status")), e->status);
    // Stringifying can fail, so its result is checked before the text is compared.
    auto text = e->stringify(mr);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.body);
  }
}

// The root cause and the error object are separate objects, so a handler that adds a
// field to one of them does not change the other.
TEST(ErrorMapperTest, RootCauseIsASeparateObject) {
  std::pmr::monotonic_buffer_resource mr;
  auto e = indexNotFound(mr, "books");
  ASSERT_TRUE(e.has_value());
  ju::Value error = *ju::get(e->body, "error");
  ju::Value cause = (*ju::get(error, "root_cause")).arrayRef().at(0);
  // Adding a member to the error object must leave the root cause without it.
  ASSERT_TRUE(ju::put(error, mr, "extra", ju::int_(1)).has_value());
  EXPECT_FALSE(ju::get(cause, "extra").has_value());
  // The six members are type, reason, index, index_uuid, resource.type and resource.id, exactly
  // what indexNotFound sets.
  EXPECT_EQ(cause.objectRef().size(), 6u);
}

// Matching is case-sensitive and needs the whole phrase: "maintenance" alone or "Retry Later" is
// not transient.
TEST(ErrorMapperTest, TransientEngineTexts) {
  const struct {
    const char* text;
    bool transient;
  } cases[] = {
      {"maintenance operation", true},
      {"segment busy: maintenance operation in progress", true},
      {"please retry later", true},
      {"create_iterator is not allowed now", true},
      {"x: fetch table failed: y", true},
      {"Maintenance Operation", false},
      {"Retry Later", false},
      {"maintenance", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTransient(c.text), c.transient) << c.text;
}

// An exhausted arena fails the builder as a whole with OutOfMemory.
TEST(ErrorMapperTest, ExhaustedArenaGivesOutOfMemory) {
  // Every allocation throws std::bad_alloc, so each builder fails at its first allocation.
  class Refusing : public std::pmr::memory_resource {
    void* do_allocate(std::size_t, std::size_t) override { throw std::bad_alloc(); }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
  } mr;
  // The builders return OutOfMemory instead of letting bad_alloc escape, including noHandler with
  // its different body and timeout, which takes no text.
  EXPECT_EQ(make(mr, {.status = 400, .type = "t", .reason = "r"}).error(), Err::OutOfMemory);
  EXPECT_EQ(indexNotFound(mr, "books").error(), Err::OutOfMemory);
  EXPECT_EQ(engineError(mr, "x").error(), Err::OutOfMemory);
  EXPECT_EQ(noHandler(mr, {.path = "/", .method = "GET"}).error(), Err::OutOfMemory);
  EXPECT_EQ(timeout(mr).error(), Err::OutOfMemory);
}

}  // namespace
}  // namespace kvl::api::error_mapper
