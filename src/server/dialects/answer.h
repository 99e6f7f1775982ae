// server::dialects — how every dialect answers: one send and one fail, each worded by the
// dialect's shape (its success envelope, its error body, its fixed out-of-memory body), and one
// guard that answers a router's request at most once.
//
// Thread-safety: stateless; shapes are constants. Ownership: every text is built in the request
// arena passed in.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <new>
#include <string_view>

#include "api/jsonutil.h"
#include "server/http.h"

namespace kvl::server::dialects {

// The wording of one dialect's answers.
struct Shape {
  // The success envelope around a result; none: the result is the whole body.
  api::jsonutil::Value (*wrap)(std::pmr::memory_resource& arena,
                               const api::jsonutil::Value& result) = nullptr;
  // The body of a failure. `cls` is an error class the dialect's clients read (Chroma's); empty
  // for the dialect's own choice by status. Throws std::bad_alloc.
  api::jsonutil::Value (*error)(std::pmr::memory_resource& arena, uint16_t status,
                                std::string_view message, std::string_view cls) = nullptr;
  // The fixed body of the 500 answered when not even an error body could be built.
  std::string_view out_of_memory;
};

// `v` in the shape's success envelope as compact JSON, status 200. Throws std::bad_alloc when
// the text cannot be built; nothing has been sent then.
void send(std::pmr::memory_resource& arena, http::Responder rsp, const Shape& shape,
          const api::jsonutil::Value& v);
// A failure in the shape's error body. Throws std::bad_alloc like send.
void fail(std::pmr::memory_resource& arena, http::Responder rsp, const Shape& shape,
          uint16_t status, std::string_view message, std::string_view cls = {});

// Runs `route(rsp')` so that the request is answered exactly once: a second answer is dropped,
// and running out of memory before any answer went out is answered with the shape's
// out-of-memory body (after one went out, nothing more is sent).
template <class Route>
void answerOnce(const Shape& shape, http::Responder rsp, Route&& route) {
  http::SentTracker tracker{.inner = rsp};
  try {
    route(tracker.responder());
  } catch (const std::bad_alloc&) {
    if (!tracker.sent) rsp.json(500, shape.out_of_memory);
  }
}

}  // namespace kvl::server::dialects
