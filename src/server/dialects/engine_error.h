// server::dialects — how every dialect answers an engine call that failed: one table from the
// engine's error to an HTTP status and a message, which each dialect then words in its own error
// shape. A write the engine did not carry out is never answered as done, and a refusal that no
// retry can cure (a write block, a bad document) is a 4xx, which the dialects' clients hand to
// their caller, where a 5xx would be retried (Algolia's client then reports "Unreachable hosts").
//
// Thread-safety: pure functions, except that Unavailable reads the engine's per-thread reason.
// Ownership: messages live in the arena passed in, or are static.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <string_view>

#include "engine/local.h"

namespace kvl::server::dialects {

struct EngineFailure {
  uint16_t status = 500;
  std::string_view message;
};

// What the answer names.
struct FailureWords {
  std::string_view index{};    // as the request named it; a write block names it
  std::string_view what{};     // the operation, for a server fault ("upsert failed")
  std::string_view missing{};  // the dialect's words for a missing index ("collection not found")
};

// IndexNotFound: 404 `missing`. Unavailable: 503 with why the index did not open.
// WriteBlocked: 403 naming the block as the main port does ("index [NAME] blocked by:
// [FORBIDDEN/8/index write (api)];"). NoSpace: 500 "`what`: no space left on device".
// A refusal of what the request holds (BadId, BadDocument, BadMapping, TooManyFields): 400
// "`what`: " and the error's name; DocumentConflict and VersionConflict: 409 likewise. Any
// other: 500 `what`. OutOfMemory throws std::bad_alloc, which every dialect router answers as
// its out-of-memory error.
[[nodiscard]] EngineFailure engineFailure(std::pmr::memory_resource& arena, engine::local::Err e,
                                          const FailureWords& w);

}  // namespace kvl::server::dialects
