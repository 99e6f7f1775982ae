// server::algolia names — how Algolia index names and path pieces become engine names and texts.
//
// Thread-safety: pure functions. Ownership: results live in the arena passed in, or are the
// input itself when nothing had to change (so they must not outlive the input).
#pragma once

#include <memory_resource>
#include <string_view>

namespace kvl::server::algolia {

// The engine index name of an Algolia index name: "" becomes "algolia"; upper-case ASCII letters
// are lowered; every byte outside a-z, 0-9, "+", "-", "." and "_" becomes "-" (each byte of a
// multi-byte character on its own); a result starting with "+", "-", "." or "_" gets an "a" in
// front. The engine's own rule still decides at creation (length).
// Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] std::string_view sanitizeName(std::pmr::memory_resource& arena,
                                            std::string_view name);

// URL form decoding: "+" is a space, "%" with two hex digits is that byte, any other "%" stays.
// Text without "%" and "+" comes back as it is. Throws std::bad_alloc.
[[nodiscard]] std::string_view pctDecode(std::pmr::memory_resource& arena, std::string_view text);

}  // namespace kvl::server::algolia
