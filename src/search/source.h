// search::source — the part of a document's source a "_source" spec keeps: include and
// exclude patterns over dotted paths. Hits, multi-get documents and top hits apply it alike.
//
// Thread-safety: pure functions. Ownership: results live in the given arena and may share
// sub-trees with the source, which must outlive them.
#pragma once

#include <memory_resource>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"

namespace kvl::search::source {

namespace json = api::jsonutil;

// Whether a dotted path matches a pattern whose every "*" stands for any run of bytes, dots
// included ("o.*", "*.y", "user*"); other bytes match themselves.
[[nodiscard]] bool patMatch(std::string_view pattern, std::string_view key) noexcept;

// A new object of the source's fields kept by the patterns, which name dotted paths into
// nested objects (arrays add no level; a member name holding dots, {"log.level": ...}, stands
// for the objects it goes through, and is kept or dropped whole with them). A path an include
// names is kept whole, one an exclude names is dropped whole; objects reached only on the way to
// a named path keep just what the patterns keep inside them and are left out when that is
// nothing. Without includes every field is in. A source that is not an object comes back
// unchanged.
[[nodiscard]] json::Value pickFields(std::pmr::memory_resource& mr, const json::Value& source,
                                     const std::vector<std::string_view>& includes,
                                     const std::vector<std::string_view>& excludes);

// Applies a "_source" spec to a parsed source: a pattern, a list of patterns, or an object of
// "includes" and "excludes" (each a pattern or a list; "include" and "exclude" read alike);
// any other spec leaves the source unchanged.
[[nodiscard]] json::Value filterSource(std::pmr::memory_resource& mr, const json::Value& source,
                                       const json::Value& spec);

}  // namespace kvl::search::source
