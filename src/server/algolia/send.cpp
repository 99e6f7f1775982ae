/*
 * Turns one JSON value into text in the request arena and answers it 200, sending nothing when
 * that text cannot be built.
 */
#include "server/algolia/send.h"

namespace kvl::server::algolia {

std::expected<void, SendErr> send(std::pmr::memory_resource& arena, http::Responder rsp,
                                  const api::jsonutil::Value& v) {
  auto text = api::jsonutil::stringify(arena, v);
  // The responder is untouched here, so the caller can still answer.
  if (!text) return std::unexpected(SendErr::OutOfMemory);
  rsp.json(200, *text);
  return {};
}

}  // namespace kvl::server::algolia
