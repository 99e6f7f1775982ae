// server::dialects — the dialects a listener can speak besides the main port's REST API. The
// numbering is the launcher's slot order, start-up's order and the console's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvl::server::dialects {

enum class Kind : uint8_t { qdrant = 0, pinecone = 1, chroma = 2, algolia = 3, mcp = 4 };
inline constexpr std::array<Kind, 5> kKinds = {Kind::qdrant, Kind::pinecone, Kind::chroma,
                                               Kind::algolia, Kind::mcp};
inline constexpr size_t kKindCount = kKinds.size();

// "qdrant", "pinecone", ... as messages, the console API and configuration keys name them.
[[nodiscard]] std::string_view kindName(Kind k);

}  // namespace kvl::server::dialects
