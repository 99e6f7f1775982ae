// The search executor's errors as the REST API answers them: status and body, byte for byte,
// for every category the executor reports.
#include <gtest/gtest.h>

#include <memory_resource>
#include <optional>
#include <string>

#include "search/executor.h"
#include "server/routes/search_error.h"

namespace kvl::server::routes {
namespace {

namespace ex = search::executor;

// {"error":{"root_cause":[{cause}],<cause>},"status":N} for a cause without index fields.
std::string standard(std::string_view type, std::string_view reason, int status) {
  // The cause fragment is built once and written twice, inside the root_cause array and again as
  // the error object's own members. For example, standard("x", "y", 400) gives
  // {"error":{"root_cause":[{"type":"x","reason":"y"}],"type":"x","reason":"y"},"status":400}.
  const std::string cause =
      R"("type":")" + std::string(type) + R"(","reason":")" + std::string(reason) + R"(")";
  // Nothing is escaped here, so each type and reason handed in must hold no quote or backslash.
  // Every expected text in the table stays within that rule.
  return R"({"error":{"root_cause":[{)" + cause + "}]," + cause + R"(},"status":)" +
         std::to_string(status) + "}";
}

// Status and serialised body of one mapped error. The body is held as a std::string copy, so it
// stays valid after the arena it was serialised in is gone.
struct Mapped {
  int status = 0;
  std::string body;
};

// The answer of `e`, built and serialised in `mr`; nothing when it is out of memory.
std::optional<Mapped> answer(std::pmr::memory_resource& mr, const ex::Error& e) {
  auto mapped = searchError(mr, e);
  // A failed mapping becomes nullopt, so the table loop's ASSERT can name the failing case instead
  // of dereferencing an empty result.
  if (!mapped) return std::nullopt;
  auto text = mapped->stringify(mr);
  // A mapping that succeeds but cannot be stringified is marked as a failure here. It still yields
  // a Mapped with an empty body, so the body check also fails and names the case.
  EXPECT_TRUE(text.has_value());
  return Mapped{.status = mapped->status, .body = text ? std::string(*text) : ""};
}

// TooManyBuckets carries its limit in a field set after construction, not through the constructor.
// The limit appears verbatim in the reason: 11 becomes "[11]".
ex::Error bucketsOver(std::int64_t limit) {
  ex::Error e(ex::Err::TooManyBuckets);
  e.limit = limit;
  return e;
}

// Bodies are compared as whole strings, so member order, spacing and punctuation all count, not
// only the status.
TEST(SearchError, EveryCategoryHasItsStatusAndBody) {
  struct Case {
    const char* what;
    ex::Error error;
    int status;
    std::string body;
  };
  // The Engine category is the case to watch: its status follows its text (500, or 503 for a
  // failure that passes by itself), and quoted values and paths in the text are masked as <...>.
  // IndexNotFound is the only case not built with standard(), because both of its causes also
  // carry index and resource fields.
  const Case cases[] = {
      {"a query that does not parse", ex::requestError(ex::RequestFault::BadSort), 400,
       standard("parsing_exception", "invalid sort", 400)},
      {"a value not allowed", ex::pagingError(ex::PagingFault::Negative), 400,
       standard("illegal_argument_exception", "from/size must be non-negative", 400)},
      {"something not done here", ex::requestError(ex::RequestFault::AggsUnsupported), 501,
       standard("korvanel_not_implemented",
                "this aggregation type is not implemented by Korvanel Index Server", 501)},
      {"nested aggregations that cannot run", ex::requestError(ex::RequestFault::AggsGlobalBelow),
       400,
       standard("aggregation_execution_exception",
                "Global aggregations can only be defined as top level aggregations, not below "
                "another aggregation",
                400)},
      {"too many buckets", bucketsOver(11), 400,
       standard("too_many_buckets_exception",
                "Trying to create too many buckets. Must be less than or equal to: [11]. This "
                "limit can be set by changing the [search.max_buckets] setting.",
                400)},
      {"a scan past its deadline", ex::Error(ex::Err::Timeout), 504,
       standard("timeout_exception", "request exceeded search.request-timeout-s while scanning",
                504)},
      {"an unknown scroll cursor", ex::Error(ex::Err::ScrollMissing), 404,
       standard("search_context_missing_exception", "No search context found for id", 404)},
      {"a write to an index whose settings block writes", ex::Error(ex::Err::WriteBlocked, "logs"),
       403,
       standard("cluster_block_exception",
                "index [logs] blocked by: [FORBIDDEN/8/index write (api)];", 403)},
      {"a full scroll store", ex::Error(ex::Err::TooManyScrolls), 429,
       standard("too_many_scroll_contexts_exception",
                "Trying to create too many scroll contexts. Clear unused scrolls or raise the "
                "[scroll.max-open], [scroll.max-ids] and [scroll.max-mb] settings.",
                429)},
      {"an unknown index", ex::Error(ex::Err::IndexNotFound, "logs-1"), 404,
       R"({"error":{"root_cause":[{"type":"index_not_found_exception",)"
       R"("reason":"no such index [logs-1]","index":"logs-1","index_uuid":"_na_",)"
       R"("resource.type":"index_or_alias","resource.id":"logs-1"}],)"
       R"("type":"index_not_found_exception","reason":"no such index [logs-1]",)"
       R"("index":"logs-1","index_uuid":"_na_","resource.type":"index_or_alias",)"
       R"("resource.id":"logs-1"},"status":404})"},
      // The store's text loses paths and quoted values, which may hold document data.
      {"a failed store call", ex::Error(ex::Err::Engine, R"(bad value "s3cret" in /data/x/seg.1)"),
       500, standard("korva_nel_engine_exception", "engine error: bad value <...> in <...>", 500)},
      {"a store failure that passes by itself",
       ex::Error(ex::Err::Engine, "fetch table failed, retry later"), 503,
       standard("korva_nel_engine_exception", "engine error: fetch table failed, retry later",
                503)},
      {"a store failure without a text", ex::Error(ex::Err::Engine), 500,
       standard("korva_nel_engine_exception", "engine error", 500)},
  };
  for (const Case& c : cases) {
    // Each case gets its own arena, so nothing allocated for one case is still in it when the next
    // case runs.
    std::pmr::monotonic_buffer_resource mr;
    const auto got = answer(mr, c.error);
    // ASSERT rather than EXPECT, because the next two lines dereference got.
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->status, c.status) << c.what;
    EXPECT_EQ(got->body, c.body) << c.what;
  }
}

// The error's texts are copied into the arena: the body stays whole after the error is gone
// (a sanitised build reports any read of the freed text).
TEST(SearchError, TheBodyOutlivesTheErrorItCameFrom) {
  std::pmr::monotonic_buffer_resource mr;
  // Declared outside the inner block so that it keeps a copy of the ApiError after the executor
  // error is destroyed at the closing brace.
  std::optional<api::error_mapper::ApiError> mapped;
  {
    const ex::Error e(ex::Err::IndexNotFound, std::string(64, 'x'));
    auto built = searchError(mr, e);
    ASSERT_TRUE(built.has_value());
    mapped = *built;
  }
  // Serialisation happens only now, after the error's own string is gone, so any view still
  // pointing into it would read freed memory.
  auto text = mapped->stringify(mr);
  ASSERT_TRUE(text.has_value());
  // Only checks that the reason holds the whole 64-character name inside its brackets; the rest of
  // the body is covered by the table test.
  EXPECT_NE(text->find("no such index [" + std::string(64, 'x') + "]"), std::string::npos);
}

TEST(SearchError, OutOfMemoryIsLeftToTheCaller) {
  std::pmr::monotonic_buffer_resource mr;
  // The OutOfMemory category produces no body at all. The failure comes back as the mapper's own
  // OutOfMemory error value.
  auto oom = searchError(mr, ex::Error(ex::Err::OutOfMemory));
  ASSERT_FALSE(oom.has_value());
  EXPECT_EQ(oom.error(), api::error_mapper::Err::OutOfMemory);

  // An arena that runs out while the body is built gives the same.
  std::pmr::monotonic_buffer_resource empty(std::pmr::null_memory_resource());
  auto none = searchError(empty, ex::Error(ex::Err::BadRequest, "failed to parse query"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), api::error_mapper::Err::OutOfMemory);
}

}  // namespace
}  // namespace kvl::server::routes
