// server::migrate — copying whole indexes out of another running search or vector server.
//
// One process-wide Manager holds at most one job: a list of source indexes copied one after the
// other on a detached background thread into local indexes (the source name with ASCII letters
// lower-cased). discover lists a source's indexes with their counts; start begins a job;
// statusJson shows the running or last job. The copy routines (one per source kind) read the
// source one page at a time (at most 500 records) and write each page through the engine before
// the next is fetched; each page's request, answer, tree and documents are freed once the page
// is written, so a copy holds one page, never the whole index.
//
// Thread-safety: Manager is shared by the request threads and the job thread; `mu` guards the
// job and every progress record. The job thread reads its records' names without the lock
// (start has written them before the thread begins) and takes `mu` for every change. Engine
// calls and source requests run without `mu`.
// Lock order: Manager::mu is taken alone, never around an engine or network call, except the
// look for existing targets at start and the target document count taken at the end of an
// index (engine registry then index locks inside mu; nothing under an engine lock ever takes
// mu).
// Ownership: the manager lives for the process; a job is owned by the manager and replaced
// whole by the next start, which waits for nothing since a running job refuses a new start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "server/migrate/source.h"

namespace kvl::server::migrate {

enum class JobState : uint8_t { running = 0, done = 1, failed = 2 };
enum class IndexState : uint8_t { pending = 0, copying = 1, done = 2, failed = 3 };

struct IndexProgress {
  std::string name;    // the source index, collection or class as requested
  std::string target;  // `name` with "A"-"Z" lower-cased, other bytes unchanged
  uint64_t source_count = 0;
  uint64_t copied = 0;
  uint64_t target_count = 0;
  std::optional<std::string> err;
  IndexState state = IndexState::pending;
  // An earlier record of the same job has this target: finding the index made already is
  // no conflict then.
  bool shares_target = false;
};

struct Job {
  std::string source_label;  // never holds credentials
  int64_t started_ms = 0;
  std::optional<std::string> err;  // set only when the job thread could not start
  std::vector<IndexProgress> indexes;
  JobState state = JobState::running;
};

enum class StartErr : uint8_t {
  Busy,          // a job is running
  TargetExists,  // a target names an index or alias the server has already
};
struct StartRefusal {
  StartErr why = StartErr::Busy;
  std::string target{};  // TargetExists: the first such target
};

class Manager {
 public:
  Manager(std::pmr::memory_resource* gpa, engine::local::Engine* engine)
      : gpa(gpa), engine(engine) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // {"state":"idle"} before the first start, else the job's state, "source", "started_ms",
  // "error" (when set) and "indexes" with one object per index. Every text is copied into
  // `arena`. Throws std::bad_alloc when the arena is exhausted.
  [[nodiscard]] json::Value statusJson(std::pmr::memory_resource& arena) const;

  std::pmr::memory_resource* const gpa;  // every index copy draws its pages from it
  engine::local::Engine* const engine;   // where target indexes are created and written

  mutable std::mutex mu;  // guards job and every field of the job and its progress records
  std::unique_ptr<Job> job;
};

// Starts a job copying `names` in order from `src`. Busy while a job runs, TargetExists when
// a target already names a local index or alias (a copy never writes into an index it did not
// make); nothing changes then. The caller's source, names and label may go away afterwards
// (they are copied). When the thread cannot be started the job ends failed at once with
// "failed to spawn worker thread". Throws std::bad_alloc, with nothing changed, when the job
// cannot be allocated.
[[nodiscard]] std::expected<void, StartRefusal> start(Manager& mgr, const Source& src,
                                                      std::span<const std::string_view> names,
                                                      std::string_view label);

// One source index as discovery lists it; `name` lives in the discovery arena.
struct Discovered {
  std::string_view name;
  uint64_t docs = 0;
};

enum class DiscoverErr : uint8_t { Unreachable, SourceError };

// The source's indexes with their counts, in the source's order. Unreachable or SourceError
// only from the first request of a kind; every later request is best effort (a count of 0).
// Throws std::bad_alloc when memory runs out.
[[nodiscard]] std::expected<std::vector<Discovered>, DiscoverErr> discover(
    std::pmr::memory_resource& arena, const Source& src);

// ---- the job and its helpers (used by the copy routines) ------------------------------------

// The body of the job thread: every index in order, then the job's final state.
void jobMain(Manager& mgr, const Source& src, Job& job);

// Short critical sections under mgr.mu.
void setSourceCount(Manager& mgr, IndexProgress& p, uint64_t count);
void bump(Manager& mgr, IndexProgress& p, uint64_t n);
// Marks the index failed with `message` ("error" when the copy cannot be made).
void setErr(Manager& mgr, IndexProgress& p, std::string_view message);

// One page of documents for the target index.
struct Doc {
  std::string_view id;
  std::string_view source;  // compact JSON text of the object to store
};

// Hands one page to the engine; false (after "bulk write failed") when the engine refuses it.
// Per-document rejections do not count: `copied` grows by the whole page.
[[nodiscard]] bool writeBatch(Manager& mgr, std::pmr::memory_resource& arena, IndexProgress& p,
                              std::span<const Doc> docs);

// Creates the target index from `body`. An existing index of that name is accepted only when
// this job made it for an earlier name with the same target; otherwise false, after
// kTargetExists (an index made meanwhile by someone else is never filled). False (after
// "target index creation failed") on any other failure.
inline constexpr std::string_view kTargetExists = "target index already exists";
[[nodiscard]] bool createTarget(Manager& mgr, std::pmr::memory_resource& arena, IndexProgress& p,
                                const json::Value& body);

// A count a source reports in JSON: a non-negative integer, else 0.
[[nodiscard]] uint64_t countOf(const std::optional<json::Value>& v) noexcept;

// Inferred mappings: {"mappings":{"properties":P}} built up field by field.
class InferredMapping {
 public:
  explicit InferredMapping(std::pmr::memory_resource& arena);
  // "vector": {"type":"knn_vector","dimension":d,"space_type":space}; reserved: a later field of
  // that name does not replace it.
  void vector(uint64_t dims, std::string_view space);
  // A field of the given type; replaces an earlier entry of that name in place unless the
  // earlier entry is reserved.
  void field(std::string_view name, std::string_view type, bool reserve = false);
  // The type by JSON value (numbers "double", booleans "boolean", strings "keyword"); nothing
  // for null, arrays, objects and integers beyond 64 bits.
  void typedByValue(std::string_view name, const json::Value& v);
  [[nodiscard]] json::Value body() const;

 private:
  std::pmr::memory_resource& arena_;
  json::Value props_;
  std::vector<std::string_view> reserved_;
};

// Loop guard of a paging copy: more pages than source_count / page_size + kPagesPastCount mean
// the source keeps answering without an end; a source that reported no count counts 0, so every
// copy ends. True, after recording kPagesPastCountError, when page `pages` is one too many.
inline constexpr uint64_t kPagesPastCount = 1000;
inline constexpr std::string_view kPagesPastCountError =
    "the source kept sending pages past its document count (more than 1000 pages beyond the "
    "count it reported)";
[[nodiscard]] bool tooManyPages(Manager& mgr, IndexProgress& p, uint64_t pages, uint64_t page_size);

// The copy routines, one per source kind: true when the index was copied; false after a
// message was recorded with setErr. Each throws std::bad_alloc when memory runs out.
[[nodiscard]] bool copyOpenSearch(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                                  IndexProgress& p);
[[nodiscard]] bool copyQdrant(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                              IndexProgress& p);
[[nodiscard]] bool copyChroma(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                              IndexProgress& p);
[[nodiscard]] bool copyPinecone(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                                IndexProgress& p);
[[nodiscard]] bool copyWeaviate(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                                IndexProgress& p);
[[nodiscard]] bool copySolr(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                            IndexProgress& p);

// The object count of a Weaviate class by its GraphQL aggregate, best effort: 0 when the name
// cannot stand in a GraphQL query or no count comes back. Throws std::bad_alloc.
[[nodiscard]] uint64_t weaviateCount(std::pmr::memory_resource& arena, const Source& src,
                                     std::string_view cls);

// Whether `name` may stand as a GraphQL name ([_A-Za-z][_0-9A-Za-z]*).
[[nodiscard]] bool graphqlName(std::string_view name) noexcept;

}  // namespace kvl::server::migrate
