#include "server/qdrant/router.h"

namespace kvl::server::qdrant {

void dispatch(Ctx& /*ctx*/, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp) {
  // No routes yet: every request is a route that does not exist.
  http::answerNoRoute(arena, req, rsp);
}

}  // namespace kvl::server::qdrant
