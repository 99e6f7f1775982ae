// server::algolia::send — the success answer shared by the Algolia, Pinecone and Chroma routers:
// one JSON value serialised compactly and answered with status 200.
//
// Thread-safety: stateless; the text lives in the request arena.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>

#include "api/jsonutil.h"
#include "server/http.h"

namespace kvl::server::algolia {

enum class SendErr : uint8_t { OutOfMemory };

// Serialises `v` and answers it with status 200. When the text cannot be built nothing is sent
// and the failure is returned: each router answers it in its own error shape.
[[nodiscard]] std::expected<void, SendErr> send(std::pmr::memory_resource& arena,
                                                http::Responder rsp, const api::jsonutil::Value& v);

}  // namespace kvl::server::algolia
