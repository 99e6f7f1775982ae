// Process-wide version constants of the server.
#pragma once

#include <string_view>

namespace kvl {

// The server's own version, reported by the banner and the root answer.
inline constexpr std::string_view kVersion = "1.3.1";

}  // namespace kvl
