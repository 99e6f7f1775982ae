// index::settings — the index settings this server knows: which a client may give when an index
// is created and which it may change later, the values each takes, and the readers of those
// that change what the server does. A settings tree is read whatever its spelling: nested,
// flat ("index.blocks.write") or mixed, under an "index" object or at the top.
//
// A setting is one of:
//   applied  the server acts on it (analysis, blocks.write, max_result_window, the total-fields,
//            depth and field-name length limits of the mapping, the k-NN search width,
//            analyze.max_token_count, gc_deletes, and at creation mapping.ignore_malformed);
//   shown    kept and shown because the server already gives its effect or it has none here
//            (number_of_shards, number_of_replicas, auto_expand_replicas, refresh_interval,
//            knn, max_ngram_diff, max_shingle_diff);
// and anything else is refused, so that an acknowledged setting is never one that is ignored.
//
// Thread-safety: pure functions. Ownership: texts of the results live in the arena given, or
// refer to the tree read.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"

namespace kvl::index::settings {

namespace json = kvl::api::jsonutil;

// The value of the setting `path` (its name without "index.", such as "blocks.write") in
// `settings`, under "index" or at the top, however its keys are split; null when absent.
[[nodiscard]] const json::Value* find(const json::Value& settings, std::string_view path) noexcept;

// One setting of a request: its name without "index." and its value (null resets it).
struct Given {
  std::string_view path;
  json::Value value;
};
// The settings of a request ({"index": {...}}, flat keys, or a mix) one by one, in the order
// given; "analysis" is one setting holding its whole object. A tree deeper than the settings
// nest is cut where it stops, its rest given as one value (which no setting takes).
[[nodiscard]] std::vector<Given> flatten(std::pmr::memory_resource& arena,
                                         const json::Value& settings);

// Where a setting is given: in the body of an index's creation, or to an existing index.
enum class Road : std::uint8_t { create, update };
// Why `g` is refused on `road`, naming the setting ("index." and its path); nothing when it
// is taken. On an update, null (reset to the default) is taken for every setting that may
// change, and for one the server does not know (there is nothing to reset).
[[nodiscard]] std::optional<std::string> refusal(const Given& g, Road road);

// The paging bound of searches on an index: from + size at most this.
inline constexpr std::int64_t kMaxResultWindow = 10000;
// "max_result_window" of the settings, kMaxResultWindow without one.
[[nodiscard]] std::int64_t maxResultWindow(const json::Value& settings) noexcept;
// Whether "blocks.write" is set: the index takes no document writes.
[[nodiscard]] bool writeBlocked(const json::Value& settings) noexcept;
// How long a deleted document's version is remembered by default, in milliseconds.
inline constexpr std::int64_t kGcDeletesMs = 60'000;
// "gc_deletes" of the settings in milliseconds (a time value: "60s", "1m", "0"),
// kGcDeletesMs without one.
[[nodiscard]] std::int64_t gcDeletesMs(const json::Value& settings) noexcept;

}  // namespace kvl::index::settings
