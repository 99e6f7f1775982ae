// Search execution: the request model of one search, its paging and total rules, the
// hit and answer shapes that need no execution, and the shaping of hit sources and
// highlights.
//
// Everything declared here is pure: it reads JSON trees and writes new ones into the
// request arena it is given, and touches no index. Running a search (pinning the index,
// planning, executing, fetching sources) is added beside these helpers by the execution
// entry points (`runSearch`, `runSearchInner`, `executePlan`, `runScanPath`,
// `fetchSources`, `rewriteMoreLikeThis`), which build on the pieces below.
//
// Thread-safety: no function here keeps state; a tree may be read from several threads,
// but each request builds into its own arena on its own thread.
//
// Ownership: returned values and texts live in the arena passed in (or refer to the
// input tree, which must outlive them).
//
// Errors: an exhausted arena throws std::bad_alloc, which the entry points (runSearch,
// runCount, runScroll, executePlan, collectMatches, runScanPath) let through to the request
// boundary; pins and store results are released while unwinding. `Err::OutOfMemory` is still
// returned where a non-throwing call below (the engine, the store) reports it as a value.
// A search that cannot be answered as asked (a bad query, an unknown index, too many buckets,
// a failed store call, ...) ends with an Error that names its category and carries the texts
// its answer needs; the server turns it into the client's answer. Nothing here knows HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonutil.h"
#include "index/settings.h"
#include "search/executor/limits.h"
#include "search/planner.h"
#include "search/source.h"
#include "sync.h"

namespace kvl::store {
struct Error;
}
namespace kvl::search::datefmt {
struct Format;
}

namespace kvl::search::executor {

namespace json = api::jsonutil;

enum class Err : std::uint8_t {
  OutOfMemory,
  Engine,  // a vector-store call failed; Error::text holds the store's text of the failure
  // The request is refused; `text` is as noted.
  BadRequest,       // it does not parse; text: why
  IllegalArgument,  // it asks for something not allowed; text: why
  Unsupported,      // it is valid but this server does not do it; text: what is not done
  IndexNotFound,    // text: the index or alias as the request named it
  AggsExecution,    // its aggregations cannot run as nested; text: why
  TooManyBuckets,   // its aggregations pass the bucket limit; Error::limit holds the limit
  Timeout,          // its deadline passed (or its client left) during a scan
  ScrollMissing,    // the scroll cursor is unknown or has expired
  TooManyScrolls,   // the scroll store has no room for another cursor
  Unavailable,      // the index is known but not open; text: why
  WriteBlocked,     // the index's settings block writes; text: the index as named
};

// A failed or refused step of a search: its category and the texts its answer shows (for
// Engine, the store's own text of the failure, which the answer shows once paths and quoted
// values are taken out). Converts to and from Err like the store binding's Error, so code that
// needs only the category compares and switches on it as an Err.
struct Error {
  Err code = Err::Engine;
  std::string text{};
  std::int64_t limit = 0;  // TooManyBuckets only

  Error(Err c) : code(c) {}  // NOLINT(google-explicit-constructor): an Err is an Error
  Error(Err c, std::string t) : code(c), text(std::move(t)) {}
  operator Err() const noexcept { return code; }  // NOLINT(google-explicit-constructor)
};

// The search error of a failed store call: OutOfMemory for the store's, Timeout when the
// request's deadline stopped it (counted like a scan's time-out), else Engine with the
// store's text.
[[nodiscard]] Error storeError(const store::Error& e);

// The candidate-list width of a graph k-NN search and where it came from (chooseKnnEf).
struct KnnEfChoice {
  std::int32_t ef = 0;
  std::string_view source;
};

struct ScrollStore;  // receives scroll cursors; kept by the server

// ---- The search trace -------------------------------------------------------------------

// How one search was run: its plan kind, score formula, decisions and timed stages, shown
// under "trace" in the answer. One per traced request, in the request arena, filled by the
// request's own thread (no lock). Recording never fails and never changes the search: when
// the arena is exhausted a note or value is left empty, or the record is dropped.
struct Trace {
  struct Stage {
    std::string_view name;
    std::int64_t us = 0;  // elapsed microseconds
    std::string_view note;
  };
  struct Kv {
    std::string_view k;
    std::string_view v;
  };

  explicit Trace(std::pmr::memory_resource& mr) : arena(&mr), stages(&mr), detail(&mr) {}

  std::pmr::memory_resource* arena;
  std::pmr::vector<Stage> stages;
  std::string_view plan_kind;  // empty until the search plans a query
  std::pmr::vector<Kv> detail;
  std::string_view score_formula;

  // Stages, each timed from `start_ns` (monotonic nanoseconds) to now.
  void stagePlan(std::uint64_t start_ns) noexcept;
  void stageExecuteFast(std::uint64_t start_ns, std::size_t matched, std::int64_t total) noexcept;
  void stageFetchSources(std::uint64_t start_ns, std::size_t hits) noexcept;
  void stageCollectColumnCache(std::uint64_t start_ns, std::size_t matched) noexcept;
  void stageCollectBatched(std::uint64_t start_ns, std::size_t matched) noexcept;
  void stageCollectScoredCacheFed(std::uint64_t start_ns, std::size_t matched) noexcept;
  void stageSortTopK(std::uint64_t start_ns, std::size_t k) noexcept;
  void stageSortFull(std::uint64_t start_ns, std::size_t n) noexcept;

  // Decisions.
  void putResidualFilter() noexcept;
  void putPushedFilter(std::string_view filter) noexcept;
  void putFtsLeg(std::string_view col) noexcept;
  void putKnn(const planner::KnnPlan& knn) noexcept;
  void putKnnEf(const KnnEfChoice& ef) noexcept;
  void putHybridLegs(std::size_t legs) noexcept;
  void putColumnCacheIneligible() noexcept;
  void putIteratorScan() noexcept;
  void putScoredAggFeed() noexcept;

  // What a search with a query records once planned, in this order: "residual_filter"
  // (when a residual is left), the plan kind, the "plan" stage, the kind's decision and
  // the score formula.
  void recordPlan(const planner::Plan& plan, std::uint64_t plan_start_ns, bool residual) noexcept;

  // {"plan", "score_formula" (when set), "decisions", "stages"}. A decision recorded twice
  // keeps its first position and its last value.
  [[nodiscard]] std::expected<json::Value, Error> render(std::pmr::memory_resource& mr) const;

  // The building blocks of the recorders, for callers with their own texts.
  [[nodiscard]] static std::int64_t elapsedUs(std::uint64_t start_ns,
                                              std::uint64_t now_ns) noexcept;
  void addStage(std::string_view name, std::int64_t us, std::string_view note) noexcept;
  void addDecision(std::string_view k, std::string_view v) noexcept;
};

// How the scores of a plan kind are formed, as the trace shows it ("" for kinds whose
// scores need no explanation).
[[nodiscard]] std::string_view scoreFormula(const planner::Plan& plan) noexcept;

// How one search runs, apart from what the request asks: its deadline, its trace, the
// server's limits, its scroll and its reading rights. The executor never changes them; what
// the request asks is read into a SearchRequest. Passed by value.
struct SearchOpts {
  __int128 deadline_ns = 0;  // absolute wall clock; 0 means no deadline
  // "terminate_after" of the request's URL: at most this many matches are taken per index
  // (0: no bound). A negative value is the refusal of one that is no count.
  std::optional<std::int64_t> terminate_after{};
  // Asked at every deadline check: a search whose client has gone stops there as if its
  // deadline had passed. Borrowed from the request.
  sync::ClientProbe client{};
  Trace* trace = nullptr;                      // when set the answer carries "trace"
  Limits limits{};                             // the server's, as configured
  std::optional<std::uint64_t> scroll_ttl_ns;  // set when the request opens a scroll
  ScrollStore* store = nullptr;
  // Who owns the scroll the request opens (ScrollCaller::owner): empty for the admin; and whose
  // share of the store it counts against when not the owner's (ScrollCaller::share).
  std::string_view scroll_owner{};
  std::string_view scroll_share{};
  bool typed_keys = false;
  bool knn_score_os3 = false;
  // The caller only serialises the answer: its "hits"."hits" may come as JSON text
  // (json::rawJson) instead of an array of objects. Callers that read or reorder hits leave it
  // false.
  bool hits_as_text = false;
  // Whether the request's key may read an index (more_like_this reads liked documents
  // from other indexes). Empty: every index may be read.
  std::function<bool(std::string_view)> may_read_index{};
};

// ---- Sorting ----------------------------------------------------------------------------

// One sort value of a hit: a double, a 64-bit integer (kept exact: long and date values pass
// 2^53), a text in the request arena, or nothing.
struct SortKey {
  enum class Kind : std::uint8_t { none, num, int_, str };
  Kind kind = Kind::none;
  double num = 0;      // num
  std::int64_t i = 0;  // int_
  std::string_view str;
};

// How a clause reads a field that holds a list of values: the least or greatest value, or the
// sum, mean or median of its numbers.
enum class SortMode : std::uint8_t { min, max, sum, avg, median };

struct SortSpec {
  std::string_view field;
  bool desc = false;
  bool is_score = false;
  bool is_doc = false;
  bool is_id = false;
  // The field is mapped as a date: its keys are instants (epoch milliseconds) whatever form the
  // source wrote them in. Set once the index is known (prepareSorts).
  bool is_date = false;
  // The field is mapped as a number: a text given for it ("search_after", "missing") reads as
  // the number it spells, since clients send 64-bit values as texts to keep them exact. Set by
  // prepareSorts.
  bool is_number = false;
  // Documents without a value sort first (in either direction) instead of last.
  bool missing_first = false;
  // "missing" given as a value: documents without one sort, and show, as if they held it.
  std::optional<json::Value> missing{};
  // That value as a key of this field (prepareSorts); none until then or without a value.
  SortKey missing_key{};
  // "mode" as given; without one see sortMode.
  std::optional<SortMode> mode{};
  // The searched index's fields, which say how the field's path reads (prepareSorts). Borrowed.
  const index::mapping::FieldTable* table = nullptr;
  // "unmapped_type": the type the clause takes a field as where the index does not map it
  // (empty: not given). Such a field has no values in that index, so every document sorts as
  // missing; prepareSorts sets `unmapped` then and reads "missing" as a value of that type.
  std::string_view unmapped_type{};
  bool unmapped = false;
  // "format" (empty: not given): on a date field the hit's sort values are written in it, and
  // "search_after" reads them back. prepareSorts sets `formatted` and `date_format` (null for
  // the ISO 8601 default) on date fields only; other fields show their values as they are.
  std::string_view format{};
  bool formatted = false;
  const datefmt::Format* date_format = nullptr;
};

// The mode a clause reads a list of values with: its own, else the least value ascending and
// the greatest descending (a document sorts by the value that brings it first).
[[nodiscard]] inline SortMode sortMode(const SortSpec& s) noexcept {
  return s.mode.value_or(s.desc ? SortMode::max : SortMode::min);
}

// Whether a clause reads a field of the documents (not "_score", "_doc" or "_id", nor a field
// the index does not map that the clause takes as unmapped).
[[nodiscard]] inline bool readsField(const SortSpec& s) noexcept {
  return !s.is_score && !s.is_doc && !s.is_id && !s.unmapped;
}

struct SortParse {
  enum class Kind : std::uint8_t { Specs, ScoreOnly, Bad };
  Kind kind = Kind::ScoreOnly;
  std::pmr::vector<SortSpec> specs;  // Specs only
  // Bad: why, naming the clause and the option (empty: the sort is not a list of names and
  // objects).
  std::string_view reason{};
  // Clauses the body gave, "_score" clauses included: what the clause limit counts.
  std::size_t clauses = 0;
};

// Reads the body's "sort" (readSearchRequest calls it once per request). A sort made only
// of descending "_score" clauses or an empty list means the ranking, so it comes back as
// ScoreOnly and keeps the fast path open. A clause that is neither a string nor an
// object, an option a clause does not know, or an option value it cannot take makes the sort
// Bad. Throws std::bad_alloc (readSearchRequest answers it).
[[nodiscard]] SortParse parseSortSpecs(std::pmr::memory_resource& mr,
                                       const std::optional<json::Value>& body);

// ---- The request body -------------------------------------------------------------------

// What "track_total_hits" asks for (absent, or of another type: the server's cap).
struct TrackTotalHits {
  enum class Kind : std::uint8_t {
    Every,    // true: count every match, exactly
    PageEnd,  // false (or -1): count up to the end of the page, the total clipped there
    UpTo,     // a non-negative integer: count exactly up to it, clipped there
    Refused,  // any other negative integer: the search is refused
  };
  Kind kind = Kind::Every;
  std::int64_t upto = 0;  // UpTo and Refused only, as given
};

// The search request: the keys of a search body that the search reads, with the values given
// beside the body already in place; everything else is ignored. A body that is absent or
// not an object reads as all keys absent.
struct SearchRequest {
  std::int64_t from = 0;
  std::int64_t size = 10;
  // "terminate_after": at most this many matches of each index are taken (0: no bound); a
  // negative value is the refusal of one that is no count. The URL's beside it is in
  // SearchOpts::terminate_after; the body's wins.
  std::int64_t terminate_after = 0;
  std::optional<double> min_score;
  json::Value source_spec = json::boolean(true);
  std::optional<json::Value> highlight;
  // The effective query: "query", with "post_filter" folded in as a bool filter.
  std::optional<json::Value> query;
  std::optional<json::Value> aggs;  // "aggs", else "aggregations"
  std::optional<json::Value> search_after;
  SortParse sort;                                  // "sort", read once
  std::optional<TrackTotalHits> track_total_hits;  // booleans and integers only
  std::optional<json::Value> suggest;              // objects only
  bool suggest_malformed = false;  // "suggest" is there but not an object: refused as unsupported
  // What each hit holds besides its source: "version", "seq_no_primary_term", and the
  // "fields" and "docvalue_fields" lists (see hitOptions). "stored_fields": "_none_" is read as
  // a "_source" of false.
  bool version = false;
  bool seq_no_primary_term = false;
  std::optional<json::Value> fields;
  std::optional<json::Value> docvalue_fields;
  // Hits in a field's order still show their scores ("track_scores": true).
  bool track_scores = false;
  // "collapse", "slice" and "indices_boost" as given; read with the index (readCollapse,
  // readSlice, indexBoost).
  std::optional<json::Value> collapse;
  std::optional<json::Value> slice;
  std::optional<json::Value> indices_boost;
  // The refusal of the first top-level key no search reads ("Unknown key for a VALUE_NUMBER in
  // [foo]."), which the search answers as a parse failure; empty when every key is known.
  std::string_view unknown_key;
  // What the first key given asks for that changes the answer but is not built here ("rescore",
  // "explain": true, a non-empty "script_fields", ...), which the search refuses as not
  // implemented; empty when there is none.
  std::string_view not_built;
};

// Values given beside the body (the query string, a rerank window, the page of one index in
// a cross-index search) that take the place of the body's own. They apply where the body is
// an object or absent; a body of another kind reads as all keys absent, these included.
// ---- Neural clauses ----------------------------------------------------------------------

// Why a neural clause was not embedded: the request's own fault (`client`) or the service's
// or the configuration's.
struct EmbedFault {
  std::string_view reason;
  bool client = false;
};

// The embedding service as a search reaches it: turns the value of one "neural" member into
// the value of the "knn" member that takes its place, with the service's embedding of its text
// or image. The search floor cannot include the server, which owns the service, so the call
// comes in as a function and the context it runs with. An exhausted arena throws
// std::bad_alloc.
struct EmbedHook {
  using Fn = std::expected<json::Value, EmbedFault> (*)(const void* ctx,
                                                        std::pmr::memory_resource& mr,
                                                        const json::Value& neural,
                                                        std::string_view index);
  Fn fn = nullptr;
  const void* ctx = nullptr;  // borrowed; handed to every call
};

// One embedded "neural" clause: the object that holds it, the member's position there, and the
// value of the "knn" member that stands in its place.
struct NeuralOverride {
  const json::Object* clause = nullptr;
  std::size_t member = 0;
  json::Value knn;
};

// Embeds every "neural" clause of a query tree through the hook, depth first with members in
// order, appending one override per clause to `out`; the tree itself is not changed. An object
// holding "knn" beside "neural" is no single query: it is left for the parser to refuse. A
// value that is not an object holds no clause. The first refusal ends the walk; running out of
// memory is the refusal "oom".
[[nodiscard]] std::optional<EmbedFault> embedNeural(std::pmr::memory_resource& mr,
                                                    const json::Value& query,
                                                    std::string_view index, const EmbedHook& hook,
                                                    std::pmr::vector<NeuralOverride>& out);

// The value with every overridden "neural" member turned into its "knn" member, in its place:
// new objects and arrays along the way to them, everything else shared with `v`; `v` itself
// when no override lies below it. Throws std::bad_alloc.
[[nodiscard]] json::Value withNeural(std::pmr::memory_resource& mr, const json::Value& v,
                                     std::span<const NeuralOverride> done);

// One nearest-neighbour search given beside the query (a top-level "knn" entry of the
// Elasticsearch 8 body). Values are taken as given; the query parser judges them.
struct KnnOverride {
  std::string_view field;
  json::Value vector;              // the query vector
  json::Value k = json::int_(10);  // hits wanted
  std::optional<json::Value> filter{};
};

struct RequestOverrides {
  std::optional<std::int64_t> from{};
  std::optional<std::int64_t> size{};
  std::optional<json::Value> query{};  // replaces "query"; "post_filter" still joins it
  // What of each stored source hits show when the body has no "_source" of its own (the
  // "_source" parameters of the request's URL).
  std::optional<json::Value> source{};
  // Searches that run with the query, each as a "knn" query on its field. One alone is the
  // query; with the query or with each other they all join under "hybrid" (the query first,
  // then these in order). Borrowed: they must outlive the request read.
  std::span<const KnnOverride> knn{};
  // The embedded "neural" clauses of the query and of those searches (embedNeural). Borrowed.
  std::span<const NeuralOverride> neural{};
  // The body is read in the Elasticsearch flavour: its own top-level keys ("knn", whose
  // searches come in `knn`, and the others of searchKeyKnown) are known.
  bool es_keys = false;
};

// Whether a top-level key of a search body is one a search of the given flavour knows: one
// the search reads, or one the dialect's own search body defines that is accepted without
// being acted on (execution hints such as "timeout" and "profile", and the other keys its
// clients send). The OpenSearch flavour has no top-level "knn".
[[nodiscard]] bool searchKeyKnown(std::string_view key, bool es_keys) noexcept;
// The refusal of a body member whose key is not known, naming the key and the kind of its
// value: "Unknown key for a START_OBJECT in [knn].". In the arena; throws std::bad_alloc.
[[nodiscard]] std::string_view unknownKeyReason(std::pmr::memory_resource& mr,
                                                const json::Member& m);

// "from" or "size" as a number: integers as they are, and numbers beyond 64 bits (or not
// finite) as the nearest 64-bit extreme, so that paging refuses them as it refuses any other
// value too large or negative instead of falling back to the default. Nothing for other
// values (fractions and strings count as absent).
[[nodiscard]] std::optional<std::int64_t> pagingNumber(const json::Value& v) noexcept;

// The one reader of a search body. Keys of another type than accepted count as absent
// ("from": "5" reads as 0). Only lack of memory fails; a bad sort is read as
// SortParse::Kind::Bad and an unknown top-level key as SearchRequest::unknown_key, both
// answered by the search.
[[nodiscard]] std::expected<SearchRequest, Error> readSearchRequest(
    std::pmr::memory_resource& mr, const std::optional<json::Value>& body,
    const RequestOverrides& overrides = {});

// The cap a search counts hits to, and whether the answer's total is clipped to it.
struct TotalCap {
  std::int32_t cap = Limits{}.total_cap;
  bool clip = false;   // the cap came from the request
  bool every = false;  // every match is counted, whatever the cap says
};

// The cap of "track_total_hits": absent, the server's cap; true, every match; false, the end
// of the page; an integer, itself. Only the last two clip the total.
[[nodiscard]] TotalCap totalCap(const SearchRequest& req, const Limits& limits) noexcept;

// The refusal of a "track_total_hits" no search takes (a negative integer other than -1);
// nothing when it is taken.
[[nodiscard]] std::optional<Error> trackTotalHitsRefusal(const SearchRequest& req);

inline constexpr std::int64_t kMaxResultWindow = index::settings::kMaxResultWindow;

enum class PagingFault : std::uint8_t { None, Negative, TooDeep };

// `window` is the index's bound on from + size (its "max_result_window").
[[nodiscard]] PagingFault checkPaging(std::int64_t from, std::int64_t size,
                                      std::int64_t window = kMaxResultWindow) noexcept;

// The refusal of a paging fault (requires fault != None), naming the bound passed.
[[nodiscard]] Error pagingError(PagingFault fault, std::int64_t window = kMaxResultWindow);

// The request faults answered before anything runs, in the order they are checked
// (paging has its own, above).
enum class RequestFault : std::uint8_t {
  BadSort,               // BadRequest "invalid sort"
  AggsUnsupported,       // Unsupported "this aggregation type"
  AggsBad,               // BadRequest "failed to parse aggregations" (+ type)
  AggsGlobalBelow,       // AggsExecution: global below another
  SearchAfterNeedsSort,  // IllegalArgument
  BadQuery,              // BadRequest "failed to parse query"
};

// The refusal of a fault. `unsupported_agg` is the aggregation type recorded by the
// aggregation parser for AggsBad (empty when none was).
[[nodiscard]] Error requestError(RequestFault fault, std::string_view unsupported_agg = {});

// The refusal of a sort of more clauses than `limits.max_sort_clauses` (0: no limit), or
// nothing when it is within it.
[[nodiscard]] std::optional<Error> sortClauseRefusal(const SortParse& sort, const Limits& limits);

// "collapse": the field whose values group the hits, each group shown by its first hit in the
// search's order. It must be a field the index maps with a column of single values: keyword,
// number, date or boolean. BadRequest for a malformed section, an unmapped or text field, a
// list field or a search that scrolls; Unsupported for "inner_hits" or a field kept in the
// source only.
[[nodiscard]] std::expected<const index::mapping::FieldDef*, Error> readCollapse(
    const json::Value& v, const index::mapping::FieldTable& table, bool scrolls);

// One slice of a sliced scroll: the documents whose id hashes to `id` among `max` slices.
struct Slice {
  std::uint32_t id = 0;
  std::uint32_t max = 1;
  [[nodiscard]] bool holds(std::string_view doc_id) const noexcept;
};
// "slice": {"id", "max"} (and "field" "_id", the default), on a search that scrolls.
// BadRequest for a malformed section or a search that does not scroll; Unsupported for
// slicing by another field.
[[nodiscard]] std::expected<Slice, Error> readSlice(const json::Value& v, bool scrolls);

// The factor "indices_boost" gives the scores of one index: the first entry (a list of
// one-member objects, or one object) naming the index by its name as given or its own name,
// or by a "*" pattern; 1 when none does. BadRequest for a malformed section.
[[nodiscard]] std::expected<double, Error> indexBoost(const json::Value& v, std::string_view given,
                                                      std::string_view own);

// "search_after" pages by sort values, so it needs a sort on a field, "_id" or "_doc".
[[nodiscard]] bool searchAfterLacksSort(const SearchRequest& req, const SortParse& sort) noexcept;

// What decides between running the plan directly on the vector store (score order, no
// aggregations, no scroll, no search_after, nothing left to check per document) and the
// scan path.
struct RoadFacts {
  const SortParse* sort = nullptr;
  const SearchRequest* req = nullptr;
  const SearchOpts* opts = nullptr;
  bool has_aggs = false;
  bool has_residual = false;
  planner::Plan::Kind plan_kind = planner::Plan::Kind::scan_all;
};
[[nodiscard]] bool takesFastPath(const RoadFacts& f) noexcept;

// The number of leading ranked results kept by "min_score": the list is cut at the first
// score below it or not a number.
template <class ScoreAt>
[[nodiscard]] std::size_t minScoreKept(std::size_t n, double min_score, ScoreAt&& score_at) {
  for (std::size_t i = 0; i < n; ++i) {
    const double s = score_at(i);
    if (!(s >= min_score)) return i;  // also stops at NaN
  }
  return n;
}

// ---- The answer ------------------------------------------------------------------------

// A hit on a page: `ord` is its position in the page; `keys` (sort values) are empty on
// the fast path.
struct Match {
  std::string_view id;
  double score = 0;
  std::pmr::vector<SortKey> keys;
  std::size_t ord = 0;
};

struct HitsTotal {
  std::int64_t value = 0;
  bool exact = true;  // "eq", else "gte"
};

// Clips a counted total to a cap the request gave ("track_total_hits"): the total stays
// exact only when it was exact and did not exceed the cap. Without such a cap, unchanged.
[[nodiscard]] HitsTotal clipTotal(HitsTotal counted, const TotalCap& cap) noexcept;

// The largest score of a page (the first score, then the maximum with each following
// one); nothing for an empty page.
[[nodiscard]] std::optional<double> pageMaxScore(std::span<const Match> page) noexcept;

// The page [from, from + size) of n ranked results, cut to what exists.
struct PageRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};
[[nodiscard]] PageRange pageRange(std::int64_t from, std::int64_t size, std::size_t n) noexcept;

// One hit of the page.
struct HitParts {
  std::string_view index{};  // as the caller named it: an alias stays the alias
  std::string_view id{};
  double score = 0;
  json::Value source_spec = json::boolean(true);
  std::string_view source_text = "{}";  // the stored JSON text
  std::optional<json::Value> highlight{};
  std::optional<std::int64_t> version{};
  std::optional<std::int64_t> seq_no{};  // shown with "_primary_term" 1
  std::optional<json::Value> fields{};   // the "fields" object
};

// {"_index","_id","_version"?,"_seq_no"?,"_primary_term"?,"_score","_source"?,"fields"?,
// "highlight"?}. A "_source" of true embeds the stored text as it is; any other enabled spec
// parses it (an empty object when it does not parse) and filters it. Throws std::bad_alloc.
[[nodiscard]] json::Value renderHit(std::pmr::memory_resource& mr, const HitParts& hit);

// A page of hits written straight into JSON text, exactly as stringify gives the array of
// renderHit trees: a page of ten thousand hits would otherwise build and walk ten thousand
// objects only to serialise them. Throws std::bad_alloc.
class HitsText {
 public:
  // Requires: every hit added names `index`.
  HitsText(std::pmr::memory_resource& mr, std::string_view index);
  HitsText(const HitsText&) = delete;
  HitsText& operator=(const HitsText&) = delete;

  void add(const HitParts& hit);
  // The array as JSON text (json::rawJson); nothing may be added after.
  [[nodiscard]] json::Value finish();

 private:
  void writeRest(const HitParts& hit);  // "_source", "highlight" and the closing brace

  std::pmr::memory_resource& mr_;
  json::Writer w_;
  std::string_view open_;  // ,{"_index":INDEX,"_id":  (the comma dropped for the first hit)
  bool first_ = true;
  // The text of the last score with the closing brace, ,"_score":S} , kept for the next hit:
  // pages of constant or tied scores format each number once.
  double last_score_ = 0;
  std::size_t score_len_ = 0;  // 0: nothing kept
  char score_text_[48] = {};
};

struct AnswerParts {
  std::int64_t took_ms = 0;
  const Trace* trace = nullptr;  // rendered right after "took" when set
  HitsTotal total{};
  std::optional<double> max_score{};  // null when the page is empty
  // The array of hit objects, or the same already written as JSON text (json::rawJson).
  json::Value hits;
  bool terminated_early = false;  // "terminated_early": true after "timed_out" when set
};

// The search answer: "took", "trace"?, "timed_out", "_shards", "hits". Throws std::bad_alloc.
[[nodiscard]] json::Value renderAnswer(std::pmr::memory_resource& mr, const AnswerParts& parts);

// ---- Sources ----------------------------------------------------------------------------

// False only for the JSON value false.
[[nodiscard]] bool sourceEnabled(const json::Value& spec) noexcept;
// True only for the JSON value true: the stored text is embedded without parsing.
[[nodiscard]] bool sourceIsAll(const json::Value& spec) noexcept;

// Source filtering (search/source.h), named here for the executor's callers.
using source::filterSource;
using source::patMatch;
using source::pickFields;

// ---- Highlighting -----------------------------------------------------------------------

// One text a highlight marks: a query's words (cut by each field's own analysis), a prefix the
// field's terms may start with, or a pattern ("*" any run, "?" one character) they may match.
struct HighlightTerm {
  enum class Kind : std::uint8_t { words, prefix, pattern };
  Kind kind = Kind::words;
  std::string_view text;
};

// The tags a mark is wrapped in.
struct HighlightTags {
  std::string_view pre = "<em>";
  std::string_view post = "</em>";
};

// Splits a query string into the words to mark when it cannot be taken apart: pieces between
// tab, space, '"', '(', ')', '+' and '-', without the operators AND, OR and NOT. Appends
// to `out` in order, duplicates and case kept.
void splitHighlightTerms(std::string_view text, std::vector<std::string_view>& out);

// Appends what a query tree marks: the words of its match, phrase, multi_match, term, terms
// and fuzzy clauses, the prefixes and patterns of its prefix and wildcard clauses, and the
// clauses of its query strings taken apart (field prefixes, operators and boosts dropped),
// through bool clauses (never must_not), nested queries, knn filters and hybrid legs. Every
// term marks every highlighted field. Texts refer to the tree or live in the arena. Throws
// std::bad_alloc.
void collectHighlightTerms(std::pmr::memory_resource& mr, const dsl::Query& q,
                           std::pmr::vector<HighlightTerm>& out);

// Wraps every term of `text` that one of `terms` names, both cut by the analysis of the field
// `def` (null: the default text analysis), in the tags. Nothing when no term occurs. Works in
// the arena. Throws std::bad_alloc.
[[nodiscard]] std::optional<std::string_view> highlightText(std::pmr::memory_resource& mr,
                                                            const index::mapping::FieldDef* def,
                                                            std::string_view text,
                                                            std::span<const HighlightTerm> terms,
                                                            const HighlightTags& tags = {});

// A request's "highlight" section as a search applies it: the fields it names (an object of
// field names or "*" patterns, or a list of one-member objects and names), each with the tags it
// gives
// ("pre_tags"/"post_tags": the first of each list; else the section's, else "<em>" and
// "</em>"), and the terms of the query.
struct HighlightAsk {
  struct Field {
    std::string_view pattern;
    HighlightTags tags;
  };
  std::pmr::vector<Field> fields;
  std::pmr::vector<HighlightTerm> terms;
};

// Nothing when the section names no field (the search then highlights nothing); BadRequest
// naming the option for a section whose fields or tags are malformed.
[[nodiscard]] std::expected<std::optional<HighlightAsk>, Error> readHighlight(
    std::pmr::memory_resource& mr, const json::Value& section,
    std::pmr::vector<HighlightTerm> terms);

// The "highlight" object of one hit: each asked field whose value in the source is a non-empty
// text (a list of texts: each one, in order) holding a marked term maps to the list of its
// marked texts. A pattern stands for the text and keyword fields `table` maps that it matches
// (sub-fields such as title.keyword left out), in the table's order. Fields are cut by their
// own analysis when `table` maps them as text. Nothing when no field was marked.
[[nodiscard]] std::optional<json::Value> highlightHit(std::pmr::memory_resource& mr,
                                                      const HighlightAsk& ask,
                                                      const json::Value& source,
                                                      const index::mapping::FieldTable* table);

// ---- What a hit holds besides its source -------------------------------------------------

// One entry of "fields" or "docvalue_fields": a field name or "*" pattern, the format its date
// values are written in, and whether fields the index does not map count too.
struct FieldAsk {
  std::string_view pattern;
  const datefmt::Format* date_format = nullptr;  // null: ISO 8601 with milliseconds
  bool include_unmapped = false;
};

// The entries of a "fields" and a "docvalue_fields" list, in that order: names, patterns and
// {"field", "format", "include_unmapped"} objects. BadRequest naming the list for anything
// else, or for a date format that is not known.
[[nodiscard]] std::expected<std::pmr::vector<FieldAsk>, Error> readFieldAsks(
    std::pmr::memory_resource& mr, const std::optional<json::Value>& fields,
    const std::optional<json::Value>& docvalue_fields);

// The "fields" object of one hit: every asked field (a pattern: every field `table` maps that
// it matches, vectors and feature maps aside, and with include_unmapped the source's own
// fields it matches) mapped to the list of its values in the source (lists flattened, objects
// and nulls left out, a sub-field reading its parent's value), each as the field's type reads
// it: numbers as numbers, booleans as booleans, keywords as texts and dates as texts in the
// asked format. A field is named once, by the first entry that asks for it; a field without
// values is left out. Nothing when no field has a value. Throws std::bad_alloc.
[[nodiscard]] std::optional<json::Value> hitFields(std::pmr::memory_resource& mr,
                                                   std::span<const FieldAsk> asks,
                                                   const json::Value& source,
                                                   const index::mapping::FieldTable* table);

// What every hit of a search holds besides "_index", "_id" and "_score", read once per search.
struct HitOptions {
  json::Value source_spec = json::boolean(true);
  bool version = false;
  bool seq_no = false;
  std::pmr::vector<FieldAsk> fields;
  std::optional<HighlightAsk> highlight;

  explicit HitOptions(std::pmr::memory_resource& mr) : fields(&mr) {}
  // Whether a hit needs its stored source parsed (beyond a "_source" of true).
  [[nodiscard]] bool parsesSource() const noexcept {
    return !fields.empty() || highlight.has_value();
  }
};

// The hit options of a request, the highlight marking `terms`. BadRequest for a malformed
// "fields", "docvalue_fields" or "highlight". Throws std::bad_alloc.
[[nodiscard]] std::expected<HitOptions, Error> hitOptions(std::pmr::memory_resource& mr,
                                                          const SearchRequest& req,
                                                          std::span<const HighlightTerm> terms);

// The hit options of a request written as one JSON text for a scroll cursor to keep, and read
// back from it for every later page (with the "_source" spec the cursor keeps beside it).
// Empty when the request asks for nothing beyond its source. Throws std::bad_alloc.
[[nodiscard]] std::string_view hitOptionsText(std::pmr::memory_resource& mr,
                                              const SearchRequest& req,
                                              std::span<const HighlightTerm> terms);
[[nodiscard]] std::expected<HitOptions, Error> hitOptionsOfText(std::pmr::memory_resource& mr,
                                                                std::string_view text,
                                                                const json::Value& source_spec);

// What a page's fetch read of one stored document.
struct StoredDoc {
  std::string_view source = "{}";  // "{}" for a document the store no longer has
  std::int64_t version = 0;
  std::int64_t seq = 0;
};

// Fills the parts of a hit its options ask for from its stored document: the source spec and
// text, version, sequence number, "fields" and "highlight". Throws std::bad_alloc.
void shapeHit(std::pmr::memory_resource& mr, const HitOptions& opts,
              const index::mapping::FieldTable* table, const StoredDoc& doc, HitParts& hit);

// ---- more_like_this ---------------------------------------------------------------------

struct MltTerm {
  std::string_view w;  // a term of the default text analysis
  std::uint32_t n = 0;
};

// Counts the terms of `texts` as the default text analysis cuts them (terms under three bytes
// dropped) and orders them by count descending, then bytewise.
[[nodiscard]] std::pmr::vector<MltTerm> countMltTerms(std::pmr::memory_resource& mr,
                                                      std::span<const std::string_view> texts);

// The query_string query of the leading `max_terms` terms joined with " OR ", searching
// `fields` when there are any. Nothing when there is no term.
[[nodiscard]] std::optional<json::Value> mltQuery(std::pmr::memory_resource& mr,
                                                  std::span<const MltTerm> terms,
                                                  std::size_t max_terms,
                                                  std::span<const std::string_view> fields);

// The number of terms a more_like_this value asks for: an integer "max_query_terms"
// raised to at least 1 (0 and 1 both give 1), else 12.
[[nodiscard]] std::size_t mltMaxTerms(const json::Value& mlt) noexcept;

}  // namespace kvl::search::executor

// ==== Execution ============================================================================
// The entry points below touch the engine: they pin indexes, run plans on the vector store
// and read stored documents. Each runs on the calling request thread and writes only into
// the request arena.

namespace kvl::engine::local {
class Engine;
struct IndexState;
enum class Err : uint8_t;
}  // namespace kvl::engine::local
namespace kvl::search::aggs {
struct AggSet;
}

namespace kvl::search::score {
// The final score of a k-NN raw score (a distance for l2 and cosine, a similarity for inner
// product).
[[nodiscard]] double normalize(planner::ScoreKind kind, index::mapping::SpaceType space,
                               double raw) noexcept;
}  // namespace kvl::search::score

namespace kvl::search::executor {

// The search error of an index that could not be pinned by the name `index`: OutOfMemory,
// Unavailable (with the engine's reason) for an index that is known but not open, else
// IndexNotFound.
[[nodiscard]] Error pinFailure(engine::local::Err e, std::string_view index);

// ---- Plan execution on the vector store -----------------------------------------------

// The ranked ids of one plan run with their raw scores and counted total.
struct ExecResult {
  struct Transform {
    planner::ScoreKind kind = planner::ScoreKind::knn_query;
    index::mapping::SpaceType space = index::mapping::SpaceType::l2;
  };
  explicit ExecResult(std::pmr::memory_resource& mr) : ids(&mr), raw_scores(&mr) {}
  std::pmr::vector<std::string_view> ids;  // rank order, texts in the arena
  std::pmr::vector<double> raw_scores;     // same order and length as ids
  std::uint64_t total = 0;
  std::uint64_t total_found = 0;       // 0 for every plan kind
  bool total_exact = true;             // "eq", else "gte"
  bool constant_score = false;         // every result scores 1.0
  std::optional<Transform> transform;  // when set, final = score::normalize(raw)
  [[nodiscard]] double scoreAt(std::size_t i) const noexcept;
};

// How a plan runs on the store.
struct ExecParams {
  std::size_t extract_upto = 0;                 // leading results the caller uses (from + size)
  std::int32_t total_cap = Limits{}.total_cap;  // hits counted before the total is a bound
  std::int32_t knn_ef_default = Limits{}.knn_ef_default;  // see chooseKnnEf
  bool knn_score_os3 = false;
  // Filter and text plans count every match, whatever `total_cap` says (nearest-neighbour
  // plans keep their own k). The count is taken without ranking where the store can.
  bool exact_total = false;
};

// Runs `plan` on the pinned index's collection. Fails with Err::Engine when a store call fails
// (carrying the store's text) and Err::OutOfMemory when the store runs out; a plan that cannot
// run on the store is refused (bad: BadRequest; unsupported or scan_predicate: Unsupported).
// An exhausted arena throws std::bad_alloc.
[[nodiscard]] std::expected<ExecResult, Error> executePlan(engine::local::IndexState& st,
                                                           std::pmr::memory_resource& mr,
                                                           const planner::Plan& plan,
                                                           const ExecParams& params);

// "knn.algo_param.ef_search" of an index's settings, however it is spelled.
[[nodiscard]] std::optional<std::int32_t> settingsEfSearch(const json::Value& settings) noexcept;
// The base ef scaled for vectors longer than 384 dimensions (at most 4 x base and 2048).
[[nodiscard]] std::int32_t efForDim(std::int32_t base, std::size_t dim) noexcept;

// What a graph k-NN search may take its candidate-list width from. The first given wins:
// "request" (the request's own width), "field" (the mapping's ef_search), "index setting"
// (knn.algo_param.ef_search of the index's settings), "server default" ("knn.ef-search").
// Request and field widths below 1 count as not given.
struct KnnEfAsk {
  std::int32_t request = 0;
  std::int32_t field = 0;
  std::int32_t server_default = Limits{}.knn_ef_default;
  // The main port's queries widen the server default for long vectors (efForDim of this
  // dimension); 0 takes it as configured.
  std::size_t scale_dim = 0;
};
// The width by that rule, before it is raised to the number of hits asked for, and where it
// came from. Meaningful for graph (HNSW) fields only.
[[nodiscard]] KnnEfChoice chooseKnnEf(const json::Value& settings, const KnnEfAsk& ask) noexcept;
// The main port's ask for a planned search: the field's width, then the index's, then the
// server default scaled by the query vector's dimension.
[[nodiscard]] KnnEfAsk knnEfAsk(const planner::KnnPlan& p, std::int32_t ef_default) noexcept;
[[nodiscard]] KnnEfChoice chooseKnnEf(const json::Value& settings, const planner::KnnPlan& p,
                                      std::int32_t ef_default) noexcept;
// The width a search for `topk` hits runs with: chooseKnnEf raised to `topk` (the graph walk
// must keep at least as many candidates as it returns), or 0 for a field that is no graph.
[[nodiscard]] KnnEfChoice knnWidth(const json::Value& settings, const KnnEfAsk& ask, bool is_hnsw,
                                   std::int32_t topk) noexcept;
// Builds the lazily created full-text indexes a plan's text legs need; outcome ignored.
void ensureFtsForPlan(engine::local::Engine& eng, engine::local::IndexState& st,
                      const planner::Plan& plan) noexcept;

// ---- Nearest neighbours of one vector field --------------------------------------------

// One nearest-neighbour search of one vector field, as the vector-database dialects ask it:
// their own k, filter and width, typed hits back. It runs like the main port's k-NN: the width
// by chooseKnnEf (the request's, the field's, the index's, then "knn.ef-search" as configured)
// raised to k, k within the server's `topk_cap`, and the search's deadline and client probe
// tested before the store query and once per kDeadlineEvery hits read, as a scan tests them.
struct KnnRequest {
  // A knn_vector field of the pinned index that has a column. Borrowed.
  const index::mapping::FieldDef* field = nullptr;
  std::span<const float> vector{};           // as long as the field's dimension
  std::int32_t k = 10;                       // hits wanted, at least 1
  std::optional<std::string_view> filter{};  // the store's filter expression; none: every document
  std::int32_t ef = 0;                       // the request's own width; below 1: none
  bool with_source = false;                  // read each hit's stored source with it
};

struct KnnHit {
  std::string_view id;
  double raw =
      0;  // the store's score: a distance for l2 and cosine, a similarity for inner product
  std::optional<std::string_view> source{};  // with_source: the stored JSON text, when there is one
};

struct KnnHits {
  explicit KnnHits(std::pmr::memory_resource& mr) : hits(&mr) {}
  std::pmr::vector<KnnHit> hits;  // best first, as the store ranked them; none without an id
  KnnEfChoice ef;                 // the width searched with (0 for a field that is no graph)
};

// Fails with Err::Timeout (the deadline passed or the client left; counted as a timed-out
// scan), Err::Engine with the store's text, or Err::OutOfMemory when the store runs out. An
// exhausted arena throws std::bad_alloc. Texts live in `mr`.
[[nodiscard]] std::expected<KnnHits, Error> knnSearch(engine::local::IndexState& st,
                                                      std::pmr::memory_resource& mr,
                                                      const KnnRequest& q, const SearchOpts& opts);

// The options of a search that runs under the server's limits and time-out for one client: the
// deadline is `timeout_s` seconds from now on the wall clock (none for 0).
[[nodiscard]] SearchOpts limitedOpts(const Limits& limits, std::uint64_t timeout_s,
                                     sync::ClientProbe client);
// That deadline alone: 0 for no time-out.
[[nodiscard]] std::uint64_t deadlineAfter(std::uint64_t timeout_s);

// ---- Sources and more_like_this --------------------------------------------------------

// The stored source text of each match, in page order ("{}" for a document the store no
// longer has). One store call. Err::Engine when it fails.
[[nodiscard]] std::expected<std::pmr::vector<std::string_view>, Error> fetchSources(
    engine::local::IndexState& st, std::pmr::memory_resource& mr, std::span<const Match> page);
// The same with each document's version and, when asked, its sequence number.
[[nodiscard]] std::expected<std::pmr::vector<StoredDoc>, Error> fetchStored(
    engine::local::IndexState& st, std::pmr::memory_resource& mr, std::span<const Match> page,
    bool with_seq);

enum class MltErr : std::uint8_t { Bad, OutOfMemory };
// A more_like_this value turned into a query_string query of its most frequent terms.
// Liked documents are read only from indexes `may_read` allows (empty: all).
[[nodiscard]] std::expected<json::Value, MltErr> rewriteMoreLikeThis(
    engine::local::Engine& eng, std::pmr::memory_resource& mr, std::string_view index,
    const json::Value& mlt, const std::function<bool(std::string_view)>& may_read);

// ---- The search ------------------------------------------------------------------------

// One index's search before its answer is written. Kept typed so that a search over several
// indexes adds counts and ranks hits by their scores instead of reading them back from
// rendered answers. Everything lives in the request arena.
struct SearchResult {
  explicit SearchResult(std::pmr::memory_resource& mr)
      : hits(json::arr(mr)), scores(&mr), sorted(&mr) {}
  std::int64_t took_ms = 0;
  const Trace* trace = nullptr;
  HitsTotal total;
  std::optional<double> max_score;  // null when the page is empty or follows a field sort
  json::Value hits;                 // the page's hit objects, in answer order
  // Each hit's score, in the order of `hits`; empty when the hits follow a field sort (their
  // "_score" is null then).
  std::pmr::vector<double> scores;
  // When the hits follow a field sort: the page's matches in the order of `hits`, whose keys a
  // search over several indexes merges by. Empty otherwise.
  std::pmr::vector<Match> sorted;
  aggs::AggSet* aggs = nullptr;  // accumulated, not rendered; null without aggregations
  std::optional<std::string_view> scroll_id;  // the cursor the search opened
  // More matches than "terminate_after" allowed were there: the total and the hits stop at it.
  bool terminated_early = false;
};

// The answer of one index: "_scroll_id" (when a cursor was opened), the members of
// renderAnswer, then "aggregations". Rendering aggregations refused as malformed fails the
// answer. An exhausted arena throws std::bad_alloc.
[[nodiscard]] std::expected<json::Value, Error> renderResult(std::pmr::memory_resource& mr,
                                                             const SearchResult& r,
                                                             bool typed_keys);

// One search on one index or alias, without its suggestions, up to the typed result.
[[nodiscard]] std::expected<SearchResult, Error> searchIndex(engine::local::Engine& eng,
                                                             std::pmr::memory_resource& mr,
                                                             std::string_view index,
                                                             const SearchRequest& req,
                                                             SearchOpts opts);

// The "suggest" member a search answers with, run on the index after the search; nothing when
// the request asks for none, or when the index or its cache has gone since (suggestions are
// extras). The search's deadline and client end it between two words.
[[nodiscard]] std::expected<std::optional<json::Value>, Error> runSuggestions(
    engine::local::Engine& eng, std::pmr::memory_resource& mr, std::string_view index,
    const SearchRequest& req, const SearchOpts& opts);

// One search on one index or alias: the whole answer body, or the error that refuses or
// ends it. An exhausted arena throws std::bad_alloc, a store that runs out answers
// Err::OutOfMemory. The request and its texts must outlive the answer, which may point into
// them.
[[nodiscard]] std::expected<json::Value, Error> runSearch(engine::local::Engine& eng,
                                                          std::pmr::memory_resource& mr,
                                                          std::string_view index,
                                                          const SearchRequest& req,
                                                          SearchOpts opts);
// The same for a body read as it is (readSearchRequest without overrides).
[[nodiscard]] std::expected<json::Value, Error> runSearch(engine::local::Engine& eng,
                                                          std::pmr::memory_resource& mr,
                                                          std::string_view index,
                                                          const std::optional<json::Value>& body,
                                                          SearchOpts opts);
// The search without the "suggest" section.
[[nodiscard]] std::expected<json::Value, Error> runSearchInner(engine::local::Engine& eng,
                                                               std::pmr::memory_resource& mr,
                                                               std::string_view index,
                                                               const SearchRequest& req,
                                                               SearchOpts opts);

// ---- Several indexes -------------------------------------------------------------------

// The page a search over several indexes answers: every index was asked for its first
// from + size hits (the caller sets that in the request), and the page is cut after the merge.
struct IndexesPage {
  std::int64_t from = 0;   // non-negative
  std::int64_t size = 10;  // non-negative
  bool whole = false;      // every merged hit, for a rerank that cuts its own page
};

// The same search on each index in turn (names already resolved, each index once), merged into
// one answer: "took" and the totals add up ("gte" when any index counted only so far), hits
// are ranked by descending score (ties in index order, hits without a score last), or by the
// request's sort clauses when it has some (ties in index order), and cut to the page,
// "max_score" is the page's, and the aggregations are merged name by name by the kind the
// request gives them (see aggs::mergeSets). The first index that fails ends the
// search with its error; suggestions are run as on one index but not answered. An exhausted
// arena throws std::bad_alloc.
[[nodiscard]] std::expected<json::Value, Error> runSearchIndexes(
    engine::local::Engine& eng, std::pmr::memory_resource& mr,
    std::span<const std::string_view> names, const SearchRequest& req, const SearchOpts& opts,
    const IndexesPage& page);

// Counts on each index in turn; the sum of their counts. The first index that fails ends it
// with its error.
[[nodiscard]] std::expected<std::int64_t, Error> countIndexes(
    engine::local::Engine& eng, std::pmr::memory_resource& mr,
    std::span<const std::string_view> names, const std::optional<json::Value>& body,
    const SearchOpts& opts);
struct DeleteRequest;
struct DeleteSummary;
// Deletes by query on each index in turn, all of them together taking on at most the
// request's max_docs matches; the summed summary. The first index that fails ends it with its
// error, and with conflicts=abort the first index that met a conflict ends it with the summary
// so far (deletions already done stay).
[[nodiscard]] std::expected<DeleteSummary, Error> deleteByQueryIndexes(
    engine::local::Engine& eng, std::pmr::memory_resource& mr,
    std::span<const std::string_view> names, const DeleteRequest& req, const SearchOpts& opts);

// ---- The scan path ---------------------------------------------------------------------

// One search on the scan path: what it reads, what it looks for and how it runs. Borrows
// everything it points to; all of it must outlive the call.
struct ScanJob {
  engine::local::IndexState* st = nullptr;  // pinned by the caller
  const filter::Ctx* ctx = nullptr;
  const planner::Plan* plan = nullptr;   // never unsupported or bad
  const dsl::Query* query = nullptr;     // null: no query (every document)
  const dsl::Query* residual = nullptr;  // what the plan leaves to check per document
  std::span<const SortSpec> sort;        // empty: score order, then collection order
  aggs::AggSet* aggs = nullptr;          // fed every match; may be null
  const SearchOpts* opts = nullptr;
  bool collect_hits = true;  // false: only count and aggregate (the page is empty)
  // A sliced scroll's slice: documents outside it are neither counted, aggregated nor hits.
  const Slice* slice = nullptr;
  bool exact_total = false;  // every match of a text plan is read, however many
};

// The page a scan-path search answers with.
struct PageParams {
  std::uint64_t t0 = 0;    // monotonic ns at the start of the search
  std::string_view index;  // as the caller named it: an alias stays the alias
  std::size_t from = 0;
  std::size_t size = 10;
  json::Value source_spec = json::boolean(true);  // used when `hits` is null
  std::optional<json::Value> search_after;
  const HitOptions* hits = nullptr;  // what each hit holds; null: its source by `source_spec`
  std::string_view hits_text{};      // the same for a scroll cursor (hitOptionsText)
  // The field whose values collapse the hits (readCollapse); null: no collapse.
  const index::mapping::FieldDef* collapse = nullptr;
  bool track_scores = false;  // hits in a field's order show their scores
  double boost = 1.0;         // the index's factor of "indices_boost"
  TotalCap total_cap{};       // a cap the request gave clips the answer's total
};

struct Collected {
  explicit Collected(std::pmr::memory_resource& mr) : matches(&mr) {}
  std::pmr::vector<Match> matches;  // in the order the strategy found them
  std::uint64_t total = 0;
  bool total_exact = true;
};

// Gathers every matching document of the index (ids, scores, sort keys, collection
// order), counts them and feeds them to the aggregations.
[[nodiscard]] std::expected<Collected, Error> collectMatches(std::pmr::memory_resource& mr,
                                                             const ScanJob& job);

// Everything the fast path does not answer: collection, global aggregations,
// search_after, ordering, paging, sources, scroll and aggregations in the answer.
[[nodiscard]] std::expected<json::Value, Error> runScanPath(std::pmr::memory_resource& mr,
                                                            const ScanJob& job,
                                                            const PageParams& page);
// The same up to the typed result; `job.aggs` becomes the result's unrendered aggregations.
[[nodiscard]] std::expected<SearchResult, Error> scanPathResult(std::pmr::memory_resource& mr,
                                                                const ScanJob& job,
                                                                const PageParams& page);

// What the sort compares of one match: its sort keys, its score and its place in collection
// order (which breaks ties).
struct SortPosition {
  std::span<const SortKey> keys;
  double score = 0;
  std::size_t ord = 0;
};
// a sorts strictly before b under the sort clauses.
[[nodiscard]] bool keyLessThan(std::span<const SortSpec> sort, const SortPosition& a,
                               const SortPosition& b) noexcept;
// A JSON value as a sort key: bool 1.0/0.0, integers exactly, floats, strings; anything else
// none.
[[nodiscard]] SortKey keyOf(std::pmr::memory_resource& mr, const json::Value& v);
// A key of a date clause as the instant it names: a number is epoch milliseconds (a fraction
// dropped), a text is read as ISO-8601; anything else, or a text that is no date, has no key.
// Columns hold dates as milliseconds, so keys from sources and from "search_after" compare with
// them only in this form.
[[nodiscard]] SortKey instantKey(const SortKey& k) noexcept;
// The key a value the client gives for a clause stands for ("search_after", "missing"): keyOf,
// read as an instant on a date field and as the number a text spells on a number field.
[[nodiscard]] SortKey clauseKey(std::pmr::memory_resource& mr, const SortSpec& clause,
                                const json::Value& v);
// What the index's mapping tells each field clause: `is_date` and `is_number` from the field's
// type, and the "missing" value as a key of that field. A missing value the field cannot hold
// (a text that is no date on a date field, or no number on a number field) refuses the
// search (BadRequest).
[[nodiscard]] std::optional<Error> prepareSorts(std::pmr::memory_resource& mr,
                                                std::span<SortSpec> sort,
                                                const index::mapping::FieldTable& table);

// ---- Count and delete by query ---------------------------------------------------------

// A count reads past the server's scan and total limits (it has no page to cut); of `opts` it
// takes the graph search width and the clause limit of `limits`, the score variant, the
// deadline and the client probe (past the deadline, or with the client gone: Err::Timeout).
[[nodiscard]] std::expected<json::Value, Error> runCount(engine::local::Engine& eng,
                                                         std::pmr::memory_resource& mr,
                                                         std::string_view index,
                                                         const std::optional<json::Value>& body,
                                                         const SearchOpts& opts);
// The count alone, as runCount finds it.
// The refusal of a "terminate_after" that is no count (read as a negative bound).
[[nodiscard]] std::optional<Error> terminateAfterRefusal(std::optional<std::int64_t> bound);
[[nodiscard]] std::expected<std::uint64_t, Error> countIndex(engine::local::Engine& eng,
                                                             std::pmr::memory_resource& mr,
                                                             std::string_view index,
                                                             const std::optional<json::Value>& body,
                                                             const SearchOpts& opts);
// The refusal of the first member of a client's count body that no count reads (a count reads
// only "query"), naming it as a search's refusal does; nothing for a body without one (or one
// that is no object, which counts every document). The count entries do not ask it: bodies
// built by the server itself (SQL) may carry more.
[[nodiscard]] std::optional<Error> countBodyRefusal(std::pmr::memory_resource& mr,
                                                    const std::optional<json::Value>& body);

// A delete by query as asked: its body, whose "query" selects the documents, and how many of
// them it may take on.
struct DeleteRequest {
  std::optional<json::Value> body{};
  std::optional<std::uint64_t> max_docs{};  // none: every match
  // "conflicts": "proceed": a document changed between its match and its deletion is counted
  // and passed over; with "abort" (the default) it also ends the deletion and fails the
  // request.
  bool proceed_on_conflicts = false;
};
// What the query string gives beside the body, as sent.
struct DeleteParams {
  std::optional<std::string_view> max_docs{};
  std::optional<std::string_view> size{};  // older clients' name of max_docs
  std::optional<std::string_view> conflicts{};
  // The first parameter of the query string that a delete by query elsewhere reads and that
  // is not carried out here (such as "sort", "from" or "terminate_after", which choose the
  // matches it takes on).
  std::optional<std::string_view> not_done{};
};
// The delete by query `body` and `params` ask for. The body may hold "query", "max_docs" (a
// positive integer; "size" is read as its older name) and "conflicts" ("abort" or "proceed");
// the query string may give all but the query. Any other member of the body is refused
// (BadRequest naming it; IllegalArgument for the options a delete by query has elsewhere, such
// as "slice" and "sort", which are not carried out here), as are the query string's options
// that are not carried out (`not_done`), bad values and two different limits, so nothing is
// deleted for a request that asks what is not done.
[[nodiscard]] std::expected<DeleteRequest, Error> readDeleteRequest(
    std::pmr::memory_resource& mr, const std::optional<json::Value>& body,
    const DeleteParams& params);

// What a delete by query did.
struct DeleteSummary {
  explicit DeleteSummary(std::pmr::memory_resource& mr) : conflicts(&mr) {}
  std::int64_t took_ms = 0;
  std::uint64_t total = 0;  // the matches it took on (at most max_docs): deleted or conflicts
  std::uint64_t deleted = 0;
  // Matches it took on that changed (or went) between their match and their deletion, and
  // were kept.
  struct Conflict {
    std::string_view index;
    std::string_view id;
  };
  std::pmr::vector<Conflict> conflicts;
  bool proceed_on_conflicts = false;
  // Whether the request failed: conflicts it was not asked to pass over.
  [[nodiscard]] bool failed() const noexcept { return !conflicts.empty() && !proceed_on_conflicts; }
};
// The deletion alone, as runDeleteByQuery does it.
[[nodiscard]] std::expected<DeleteSummary, Error> deleteByQueryIndex(engine::local::Engine& eng,
                                                                     std::pmr::memory_resource& mr,
                                                                     std::string_view index,
                                                                     const DeleteRequest& req,
                                                                     const SearchOpts& opts);
// The summary clients of the endpoint read, keys in their order; a failed request lists its
// conflicts under "failures".
[[nodiscard]] json::Value deleteByQueryAnswer(std::pmr::memory_resource& mr,
                                              const DeleteSummary& d);
// Of `opts` a delete by query takes the clause limit, the deadline and the client probe; a
// deletion already handed to the engine is not cut short. It takes on the documents written
// before it began that its query matches, at most max_docs of them, and deletes each by its id
// (logged so) and only while it is as it was when it matched (its sequence number, checked by
// the engine under the index's write lock); a document changed or deleted meanwhile is kept
// and counted as a conflict. With conflicts=abort the deletion stops at the first conflict:
// nothing after it is deleted or counted. On a raft node each round of matches waits for its
// deletions to be applied before the next round reads the store.
[[nodiscard]] std::expected<json::Value, Error> runDeleteByQuery(engine::local::Engine& eng,
                                                                 std::pmr::memory_resource& mr,
                                                                 std::string_view index,
                                                                 const DeleteRequest& req,
                                                                 const SearchOpts& opts);

}  // namespace kvl::search::executor
