// The search executor's errors as REST answers.
#include "server/routes/search_error.h"

#include <new>
#include <string>

#include "engine/local.h"
#include "server/routes.h"

namespace kvl::server::routes {

namespace em = api::error_mapper;
namespace ex = search::executor;

// Picks the builder by the error's code; every builder writes into the caller's arena, and a
// failed allocation becomes Err::OutOfMemory instead of an exception.
std::expected<em::ApiError, em::Err> searchError(std::pmr::memory_resource& arena,
                                                 const ex::Error& e) {
  using E = ex::Err;
  // Checked before anything is copied, since copying the text needs the arena that has just run
  // out.
  if (e.code == E::OutOfMemory) return std::unexpected(em::Err::OutOfMemory);
  // A std::bad_alloc from copyText or any builder lands in the empty catch and ends at the final
  // return.
  try {
    // The builders keep views of the texts they are given.
    const std::string_view text = json::copyText(arena, e.text);
    switch (e.code) {
      // Already answered above; the case only keeps the switch covering every code and breaks to
      // the final return.
      case E::OutOfMemory:
        break;
      case E::Engine: {
        // The store's text may name files and quote document values; the client sees it
        // without them.
        const std::string shown = engine::local::publicErrorText(e.text);
        return em::engineError(arena, shown);
      }
      case E::BadRequest:
        return em::parsingException(arena, text);
      case E::IllegalArgument:
        return em::illegalArgument(arena, text);
      case E::Unsupported:
        return em::notImplemented(arena, text);
      case E::IndexNotFound:
        return em::indexNotFound(arena, text);
      case E::AggsExecution:
        return em::make(arena,
                        {.status = 400, .type = "aggregation_execution_exception", .reason = text});
      case E::TooManyBuckets:
        // This body is built from the error's limit, not from its text.
        return em::tooManyBuckets(arena, e.limit);
      case E::Timeout:
        return em::timeout(arena);
      case E::ScrollMissing:
        return em::searchContextMissing(arena);
      case E::TooManyScrolls:
        return em::tooManyScrollContexts(arena);
      case E::Unavailable:
        return em::indexUnavailable(arena, std::nullopt, text);
      case E::WriteBlocked:
        return em::writeBlocked(arena, text);
    }
  } catch (const std::bad_alloc&) {
  }
  // Reached from the OutOfMemory case's break or from an exhausted arena.
  return std::unexpected(em::Err::OutOfMemory);
}

void sendSearchError(std::pmr::memory_resource& arena, http::Responder rsp, const ex::Error& e) {
  sendBuilt(arena, rsp, searchError(arena, e));
}

}  // namespace kvl::server::routes
