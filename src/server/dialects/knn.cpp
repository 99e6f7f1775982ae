/*
 * Maps a failed k-NN search to a status and message: out of memory throws std::bad_alloc, a
 * time-out is a 504 with the main port's reason, and any other error is a 500 carrying the public
 * text, or a fixed message when that text is empty.
 */
#include "server/dialects/knn.h"

#include <new>
#include <string>

#include "api/error_mapper.h"
#include "api/jsonutil.h"
#include "engine/local.h"

namespace kvl::server::dialects {

namespace ex = search::executor;

SearchFailure searchFailure(std::pmr::memory_resource& arena, const ex::Error& e) {
  switch (e.code) {
    case ex::Err::OutOfMemory:
      throw std::bad_alloc();
    case ex::Err::Timeout:
      return {.status = 504, .message = api::error_mapper::kTimeoutReason};
    default:
      break;
  }
  const std::string text = engine::local::publicErrorText(e.text);
  return {.status = 500,
          .message = text.empty() ? std::string_view("vector store error")
                                  : api::jsonutil::copyText(arena, text)};
}

}  // namespace kvl::server::dialects
