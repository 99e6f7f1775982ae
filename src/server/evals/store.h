// server::evals — stored relevance-evaluation sets and the history of their runs.
//
// The Store owns "evals.json" of the data directory: one JSON object
//   {"sets": {NAME: SET, ...}, "runs": {NAME: [{"ran_at_ms": ms, "summary": {...}}, ...]}}
// written compactly, members in stored order ("sets" is created by the first stored set,
// "runs" by the first recorded run). A set is kept exactly as the client sent it; a history
// holds at most kMaxHistory entries, oldest first. Nothing is ever deleted. A sample file:
// tests/unit/server/golden/evals.json.
//
// The text in memory is the truth: every operation parses it afresh in the caller's arena.
// A change is written crash-safely (temporary file, fsync, rename, directory fsync) before it
// becomes the truth, so a failed write leaves both the file and the answers as they were.
// A file found unusable at start-up (not JSON, not an object, "sets" or "runs" not objects)
// is renamed to "evals.json.corrupt-<epoch ms>" before anything is written over it.
//
// Thread-safety: every member function may be called from any thread; `mu_` serialises them.
// No operation calls out (no search, no network) while holding it.
// Ownership: values returned live in the arena passed in and stay valid after the call.
// Lock order: Store::mu_ is a leaf.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "api/jsonutil.h"
#include "sync.h"

namespace kvl::server::evals {

namespace json = kvl::api::jsonutil;

enum class StoreErr : std::uint8_t {
  OutOfMemory,
  NotSaved,  // the file could not be written (or a damaged file could not be set aside)
  NoSpace,   // the file could not be written: the disk is full
};

inline constexpr std::size_t kMaxHistory = 20;

class Store {
 public:
  // A store over `path` (normally data_dir + "/evals.json"). A missing or unreadable file
  // starts it empty; a damaged one is set aside first (and logged on standard error).
  [[nodiscard]] static std::unique_ptr<Store> init(std::string path);

  // Stores `set` under `name`: a new name goes last, an existing one is replaced in place.
  // Requires: `name` is valid UTF-8.
  [[nodiscard]] std::expected<void, StoreErr> putSet(std::pmr::memory_resource& arena,
                                                     std::string_view name, const json::Value& set);
  // The stored set, or nothing.
  [[nodiscard]] std::optional<json::Value> getSet(std::pmr::memory_resource& arena,
                                                  std::string_view name);
  // [{"name", "queries": element count of its "queries" array, 0 when not an array}, ...]
  // in stored order.
  [[nodiscard]] json::Value listSets(std::pmr::memory_resource& arena);
  // The "summary" of the newest history entry of `name`, or nothing.
  [[nodiscard]] std::optional<json::Value> lastRun(std::pmr::memory_resource& arena,
                                                   std::string_view name);
  // Appends one history entry, dropping the oldest beyond kMaxHistory. The document is re-read
  // under the lock, so changes made meanwhile (a set stored during a run) are kept.
  [[nodiscard]] std::expected<void, StoreErr> appendRun(std::pmr::memory_resource& arena,
                                                        std::string_view name,
                                                        const json::Value& entry);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  // The current document parsed in `arena` (an empty object when the text is unusable).
  [[nodiscard]] json::Value loadLocked(std::pmr::memory_resource& arena);
  // Writes `doc` and makes it the truth; on failure nothing changes.
  [[nodiscard]] std::expected<void, StoreErr> saveLocked(std::pmr::memory_resource& arena,
                                                         const json::Value& doc);
  [[nodiscard]] bool setAsideLocked();

  std::string path_;
  sync::Mutex mu_;  // guards bytes_, damaged_ and the file
  std::string bytes_ = "{}";
  bool damaged_ = false;  // the file on disk is unusable and still in place
};

// Whether a document read from disk can be used: an object whose "sets" and "runs", where
// present, are objects.
[[nodiscard]] bool usableDocument(std::pmr::memory_resource& arena, std::string_view text);

}  // namespace kvl::server::evals
