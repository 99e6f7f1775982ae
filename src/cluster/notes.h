// The small pieces the cluster's state notes and transfers share: the JSON of a note's lists
// and numbers, the id of a transfer, and why a step of installing one failed. Raft snapshots
// (cluster_raft_snapshot.cpp) and single-primary copies (cluster_resync.cpp) both use them.
//
// Thread-safety: plain functions; `randomId` keeps a generator per thread.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"

namespace kvl::engine::local {
enum class Err : uint8_t;
}  // namespace kvl::engine::local

namespace kvl::cluster::cluster {

// Appends `texts` as a JSON array of strings. Throws std::bad_alloc.
void putTexts(std::pmr::string& out, std::span<const std::string> texts);
// The strings of the array member `key` of `obj` (other elements left out; none when absent).
[[nodiscard]] std::vector<std::string> textsOf(const api::jsonutil::Value& obj,
                                               std::string_view key);
// The integer member `key` of `obj`; 0 when absent, not an integer, or not above 0.
[[nodiscard]] uint64_t u64Of(const api::jsonutil::Value& obj, std::string_view key);
// A random number above 0 that a JSON integer reads back as itself (below 2^63).
[[nodiscard]] uint64_t randomId();
// Why a step of installing a transfer failed, for the log and the console: the cause a person
// can act on.
[[nodiscard]] std::string_view installCause(engine::local::Err e);

}  // namespace kvl::cluster::cluster
