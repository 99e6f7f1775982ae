/*
 * Turns a result or failure into one HTTP answer: send puts the result in the shape's envelope
 * when it has one, fail builds the shape's error body, and answer stringifies either in the arena
 * and writes it.
 */
#include "server/dialects/answer.h"

namespace kvl::server::dialects {

namespace json = api::jsonutil;

namespace {

void answer(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
            const json::Value& body) {
  const auto text = json::stringify(arena, body);
  // Thrown before anything is written, so answerOnce can still send the out-of-memory body.
  if (!text) throw std::bad_alloc();
  rsp.json(status, *text);
}

}  // namespace

void send(std::pmr::memory_resource& arena, http::Responder rsp, const Shape& shape,
          const json::Value& v) {
  answer(arena, rsp, 200, shape.wrap != nullptr ? shape.wrap(arena, v) : v);
}

void fail(std::pmr::memory_resource& arena, http::Responder rsp, const Shape& shape,
          uint16_t status, std::string_view message, std::string_view cls) {
  answer(arena, rsp, status, shape.error(arena, status, message, cls));
}

}  // namespace kvl::server::dialects
