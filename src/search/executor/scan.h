// The scan path's own building blocks, shared by its collection, ordering and answer files:
// typed rows read from store columns, sort keys, the top-k selection, inner hits, and the small
// scratch arena that per-document work runs in.
//
// Thread-safety: pure functions over the caller's data; a ScratchArena belongs to one scan on
// one thread.
//
// Ownership: values, keys and texts live in the memory resource passed in. Functions that
// build into an arena throw std::bad_alloc when it is exhausted, and the public entry points
// of the scan path (collectMatches, runScanPath) let it through to the request boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "index/mapping.h"
#include "search/aggs.h"
#include "search/dsl.h"
#include "search/executor.h"
#include "store/zvec.h"
#include "sync.h"

namespace kvl::search::executor {

// The deadline is read from the clock once per this many scanned documents.
inline constexpr std::uint64_t kDeadlineEvery = 256;
// Scored hits are read from the store this many at a time, which bounds a chunk's memory.
inline constexpr std::size_t kScoredChunk = 512;
// Above this many needed hits a full sort is as cheap as a heap.
inline constexpr std::size_t kTopKMax = 10000;

// Per-document memory: reset before each document, so a scan of a million documents holds
// one document's rows and parsed source at a time. Keeps its first block across resets.
class ScratchArena {
 public:
  ScratchArena()
      : first_(std::make_unique_for_overwrite<std::byte[]>(kFirstBlock)),
        mr_(first_.get(), kFirstBlock) {}
  ScratchArena(const ScratchArena&) = delete;
  ScratchArena& operator=(const ScratchArena&) = delete;

  std::pmr::memory_resource& mr() noexcept { return mr_; }
  void reset() noexcept { mr_.release(); }

 private:
  static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;
  std::unique_ptr<std::byte[]> first_;
  std::pmr::monotonic_buffer_resource mr_;
};

// Whether the request's deadline (wall clock) has passed, or its client has gone; a request
// without a deadline and without a probe runs on.
[[nodiscard]] bool deadlinePassed(const SearchOpts& opts) noexcept;
// The same for a deadline and a probe held apart from the options.
[[nodiscard]] bool deadlinePassed(__int128 deadline_ns, const sync::ClientProbe& client) noexcept;

// The refusal of a search whose aggregations pass `limit` buckets; counts it in the process
// counters.
[[nodiscard]] Error tooManyBuckets(std::int64_t limit);

// The end of a search whose deadline passed (or whose client left); counts it in the process
// counters.
[[nodiscard]] Error timeoutError();

// The refusal of a request whose query and aggregations hold more clauses than
// `limits.max_clauses` (see search/clauses.h); nothing when they fit. Either may be null.
[[nodiscard]] std::optional<Error> clauseRefusal(const dsl::Query* query, const aggs::AggSet* aggs,
                                                 const Limits& limits);

// A document handed out by an iterator, freed on every way out of the loop body.
class IteratedDoc {
 public:
  explicit IteratedDoc(store::DocView d) noexcept : v(d) {}
  IteratedDoc(const IteratedDoc&) = delete;
  IteratedDoc& operator=(const IteratedDoc&) = delete;
  ~IteratedDoc() { v.destroy(); }

  store::DocView v;
};

// ---- Columns and rows -------------------------------------------------------------------

// Fields read as typed columns instead of parsing stored sources, in first-seen order.
using ColumnList = std::pmr::vector<const index::mapping::FieldDef*>;

struct ColumnNeeds {
  const index::mapping::FieldTable* table = nullptr;
  const planner::Plan* plan = nullptr;
  const dsl::Query* query = nullptr;  // may be null
  std::span<const SortSpec> sort;
  const aggs::AggSet* aggs = nullptr;  // may be null
};

// The columns that hold every field the query (filter plans only), the aggregations and the
// sort clauses read; nothing when one of them has no column that reads like its source value
// (source-only, array, vector or unknown fields, or a text field while an aggregation reads a
// text field). An empty list is a valid answer: nothing needs a field.
[[nodiscard]] std::optional<ColumnList> planColumns(std::pmr::memory_resource& mr,
                                                    const ColumnNeeds& need);

// The store column names of a column list, for the store's output fields.
[[nodiscard]] std::pmr::vector<std::string_view> columnNames(std::pmr::memory_resource& mr,
                                                             const ColumnList& cols);

// A JSON object of the document's typed columns, each placed at its field's dotted path.
// Null or unreadable columns are left out. When a path runs through a member that already
// holds a value other than an object (a field a and a field a.b), the earlier value is kept
// and the deeper field is left out, so a read of a.b still falls back to a.
[[nodiscard]] json::Value buildRow(std::pmr::memory_resource& mr, const store::DocView& doc,
                                   std::span<const index::mapping::FieldDef* const> cols);

// ---- Sort keys --------------------------------------------------------------------------

// The sort key of a document for a field path of an index whose fields are `table` (may be
// null): the value docvalues::readPath reads there (through lists of objects; a sub-field such
// as title.keyword reads title). A list reads as the mode says: its least or greatest value,
// or the sum, mean or median of its numbers.
[[nodiscard]] SortKey extractKey(std::pmr::memory_resource& mr,
                                 const index::mapping::FieldTable* table, const json::Value& doc,
                                 std::string_view path, SortMode mode);

// The key a clause compares for a key read from a document or a column: an instant on a date
// field, and the clause's "missing" value where the document has none.
[[nodiscard]] SortKey settleKey(const SortSpec& clause, const SortKey& k) noexcept;

// The keys of one document, one per clause: `_id` the id, `_score` and `_doc` none, a field
// the settled extractKey of the row under the clause's mode (`row` may be null when no clause
// reads a field).
[[nodiscard]] std::pmr::vector<SortKey> keysOf(std::pmr::memory_resource& mr,
                                               std::span<const SortSpec> sort,
                                               const json::Value* row, std::string_view id);

[[nodiscard]] inline bool matchLess(std::span<const SortSpec> sort, const Match& a,
                                    const Match& b) noexcept {
  return keyLessThan(sort, {.keys = a.keys, .score = a.score, .ord = a.ord},
                     {.keys = b.keys, .score = b.score, .ord = b.ord});
}

// Moves the k first matches (in sort order) to the front of the list, sorted; the rest stay
// behind them in no particular order. Requires: k <= matches.size().
void topKSelect(std::span<Match> matches, std::size_t k, std::span<const SortSpec> sort);

// A hit's "sort" value for one clause.
// Date keys of a clause with a format are written in it (in the arena).
[[nodiscard]] json::Value keyJson(std::pmr::memory_resource& mr, const SortSpec& clause,
                                  const Match& m, const SortKey& key);
// The "sort" values of a match: keyJson of each clause.
[[nodiscard]] json::Value sortValues(std::pmr::memory_resource& mr, std::span<const SortSpec> sort,
                                     const Match& m);

// One hit of a page of a scan-path search or a scroll, as both show it: renderHit of its
// parts; under a field sort (sort values given) the "sort" values and a null "_score" unless
// the search tracks scores; and its inner hits. One road for every page, so that later pages
// of a scroll read like the first.
struct PageHit {
  HitParts parts;
  std::optional<json::Value> inner_hits{};
  std::optional<json::Value> sort_values{};  // present: the page follows a field sort
  bool track_scores = false;                 // keep "_score" beside sort values
};
[[nodiscard]] json::Value renderPageHit(std::pmr::memory_resource& mr, const PageHit& hit);

// ---- Inner hits -------------------------------------------------------------------------

// Appends the nested queries that ask for inner hits: walks bool must, should and filter
// clauses (never must_not) and does not look inside a listed nested query.
void collectInnerHits(const dsl::Query& q, std::pmr::vector<const dsl::Query::Nested*>& out);

struct InnerHitsInput {
  const filter::Ctx* ctx = nullptr;
  std::string_view index;
  std::string_view id;
  const json::Value* doc = nullptr;  // the parent hit's parsed source
};

// The "inner_hits" object of one hit for the listed requests.
[[nodiscard]] json::Value renderInnerHits(std::pmr::memory_resource& mr, const InnerHitsInput& in,
                                          std::span<const dsl::Query::Nested* const> requests);

}  // namespace kvl::search::executor
