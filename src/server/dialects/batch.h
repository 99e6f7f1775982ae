// server::dialects — checking a dialect's batch of records against the mapping its index will
// have, before the write changes the index. A vector dialect's first write makes the index (or
// adds the vector field and fields for its first record's metadata) and only then writes the
// records; a record that mapping refuses would leave the batch refused but the index made or
// extended after the batch's own first record, which a corrected retry could not undo. The
// engine's all-or-nothing batch write (engine::local::Engine::BulkMode) checks the records
// again against the mapping as it then is.
//
// Thread-safety: pure functions. Ownership: texts are the caller's.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "api/jsonutil.h"
#include "index/mapping.h"

namespace kvl::server::dialects {

// A record a mapping cannot take: its position in the batch and why, as the engine words it.
struct RecordProblem {
  size_t pos = 0;
  std::string reason;
};

// The first of `docs` (parsed sources, in batch order) that could not be written under the
// fields of `current` (nullptr: the index does not exist yet) joined by those of `added` (a
// "properties" object; nullptr or not an object: none); nothing when every one can. Properties
// that do not parse add nothing (the mapping change that follows reports them).
[[nodiscard]] std::optional<RecordProblem> mappingProblem(
    const index::mapping::FieldTable* current, const api::jsonutil::Value* added,
    std::span<const api::jsonutil::Value> docs);

}  // namespace kvl::server::dialects
