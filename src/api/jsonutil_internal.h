// Pieces shared by the parser, the writer and the object code of api::jsonutil; not part
// of its public interface.
#pragma once

#include <cstddef>

namespace kvl::api::jsonutil::detail {

// Objects up to this many members are searched linearly (cheaper than hashing for the
// small objects that make up nearly every request); larger ones carry a hash index.
inline constexpr std::size_t kLinearLookupMax = 16;

}  // namespace kvl::api::jsonutil::detail
