// search::planner — how a parsed query runs against the vector store.
//
// A query tree becomes a Plan: nothing to do, a full scan, a plain filter, one or several
// full-text queries, a fetch by ids, a k-NN search (one field, or the best of several), a
// sparse-vector search, a hybrid of full-text and k-NN legs, or a per-document scan. Beside
// the plan the planner may hand back a residual query: clauses the store cannot evaluate but
// the per-document evaluator (search::fallback) can, which the executor checks on every
// candidate. A plan never selects documents its query does not match: whatever cannot be
// pushed down exactly is left to the residual, to a per-document scan, or refused.
//
// Thread-safety: pure computation over read-only inputs; the field table must not change
// during a call.
//
// Ownership: plans, residual trees, filter expressions and full-text strings live in
// `Ctx::arena`. Every filter expression and full-text string in a plan is NUL-terminated
// (the byte after the view is 0), as the store takes C strings. Vectors and id lists refer to
// the query tree, which must outlive the plan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "index/mapping.h"
#include "search/dsl.h"
#include "search/filter.h"

namespace kvl::search::planner {

// Numbered like store::FtsOperator so it converts by value.
enum class FtsOp : std::uint8_t { or_op = 0, and_op = 1 };

// How the executor turns k-NN distances into scores.
enum class ScoreKind : std::uint8_t { knn_query, knn_script, knn_script_os3 };

// One full-text query on one text column. Exactly one of the two texts is set.
struct Fts {
  std::string_view col;
  std::optional<std::string_view> match_string{};  // plain text, matched with `op`
  std::optional<std::string_view> query_string{};  // the store's query-string syntax
  FtsOp op = FtsOp::or_op;
  // How much this column's ranking weighs beside the others of an fts_multi plan (the field's
  // boost); the executor fuses weighted rankings when any weight differs from 1, and multiplies
  // the scores of a summed plan by it.
  float weight = 1.0f;
  // In a summed fts_multi plan: 0 for text that only adds to the score of the documents it
  // matches; with kAllOfGroup set, an optional clause whose entries add to the score only of
  // the documents that match them all; else the required clause the entry belongs to (a
  // document matches the clause when it matches any entry of its group).
  std::uint16_t group = 0;
};

// The bit of an optional all-of group in Fts::group (the store reads groups so).
inline constexpr std::uint16_t kAllOfGroup = 0x8000;

struct KnnPlan {
  std::string_view col{};
  std::span<const float> vector{};
  std::int64_t k = 0;
  std::optional<std::string_view> filter{};
  std::int32_t ef = 0;  // the field's ef_search; 0 when unset
  index::mapping::SpaceType space = index::mapping::SpaceType::l2;
  ScoreKind kind = ScoreKind::knn_query;
  bool is_hnsw = false;
  bool linear = false;
};

struct SparsePlan {
  std::string_view col;
  std::span<const std::uint32_t> indices;
  std::span<const float> weights;
  std::optional<std::string_view> filter{};
};

struct Leg {
  struct Knn {
    std::string_view col;
    std::span<const float> vector;
    index::mapping::SpaceType space = index::mapping::SpaceType::l2;
  };
  std::variant<Fts, Knn> v;
};

struct Plan {
  struct Empty {};
  struct ScanAll {};
  struct FilterOnly {
    std::string_view filter;
  };
  struct ScanPredicate {};
  // `or_filter`: exact-value alternatives beside the text. Documents it selects (within
  // `filter`) are hits too, whether or not the text matches them; they score a constant on
  // top of their text score (see the executor).
  struct FtsQ {
    Fts q;
    std::optional<std::string_view> filter{};
    std::optional<std::string_view> or_filter{};
  };
  // Several full-text queries on different columns. Fused by the ranks they give (weighted by
  // the entries' weights), unless `summed`: the entries are then the scoring clauses of one
  // bool, and a hit is a document that matches some entry of every required group (any entry
  // when no group is required), scored by the sum of its entries' weighted scores.
  struct FtsMulti {
    dsl::List<Fts> entries;
    std::optional<std::string_view> filter{};
    std::optional<std::string_view> or_filter{};
    bool summed = false;
  };
  struct Ids {
    std::span<const std::string_view> ids;
  };
  struct Knn {
    KnnPlan plan;
  };
  struct KnnMultiMax {
    dsl::List<KnnPlan> legs;
  };
  struct Sparse {
    SparsePlan plan;
  };
  struct Hybrid {
    dsl::List<Leg> legs;
  };
  struct Unsupported {
    std::string_view reason;
  };
  struct Bad {
    std::string_view reason;
  };
  enum class Kind : std::uint8_t {
    empty,
    scan_all,
    filter_only,
    scan_predicate,
    fts,
    fts_multi,
    ids,
    knn,
    knn_multi_max,
    sparse,
    hybrid,
    unsupported,
    bad,
  };
  std::variant<Empty, ScanAll, FilterOnly, ScanPredicate, FtsQ, FtsMulti, Ids, Knn, KnnMultiMax,
               Sparse, Hybrid, Unsupported, Bad>
      v;

  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
  template <class P>
  const P* as() const noexcept {
    return std::get_if<P>(&v);
  }
};

// The name of a plan kind ("empty", "scan_all", ...), as traces show it.
[[nodiscard]] std::string_view kindName(Plan::Kind k) noexcept;

// ---- Query context ----------------------------------------------------------------------

// `q` with its bools rewritten into the flattest tree that matches the same documents, so that
// the planner scores nested text clauses as if they were written flat: a bool whose should
// clauses must all match requires them as must clauses (one that asks for more than it has
// matches nothing); a bool of one must clause is that clause; the clauses of a must bool
// without should clauses join their parent's lists; a must bool of should clauses alone
// becomes its parent's should group (when the parent has none) with the same count; a should
// bool of alternatives joins its parent's alternatives. A match on a text field whose
// minimum_should_match needs all its words (or at most one) becomes the and (or) match, one
// that needs more than it has matches nothing; on an exact-value field the count goes (the
// text is one term); a text of one word is a term query, whatever the count asks. Where no
// equivalent flatter form exists the node stays. The input is not changed; rewritten nodes
// live in `ctx.arena`. Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] const dsl::Query* flattenQueryContext(const filter::Ctx& ctx, const dsl::Query& q);

// Plans `q`. `residual` is the caller's slot for the per-document check (nullptr: the caller
// has none, so nothing may be left to it); the planner may replace what it holds. Planning
// never fails: a query the store cannot run becomes an `unsupported` or `bad` plan (a date
// outside the supported ones, filter::outOfRangeDate, is `bad`), and an exhausted arena throws
// std::bad_alloc.
[[nodiscard]] Plan planEx(const filter::Ctx& ctx, const dsl::Query& q, dsl::Query** residual);

// Resolves, in place and at any depth of compound queries, what only the index's fields
// tell: field patterns ("title*", "*") in multi_match, query_string and simple_query_string
// field lists become the index's matching fields (of a kind a text can be searched in: text,
// keyword, number, date, boolean, with a column), and every query_string and
// simple_query_string becomes the tree of ordinary queries its text stands for (words,
// phrases, prefixes, wildcards, fuzzy words, ranges, "has the field", every document) over its
// fields, or every text field when it names none. Every road (search, count, delete by query,
// filter aggregations) calls it before planning, so planning and per-document evaluation read
// one tree wherever the query stands. Throws std::bad_alloc when the arena is exhausted.
void resolveTextForms(const filter::Ctx& ctx, dsl::Query& q);

// Turns, in place, every match query of `q` that asks "zero_terms_query": "all" and whose text
// its field's analysis leaves no term of (stopwords and punctuation only) into match_all, at
// any depth of compound queries, so that every road that plans or evaluates the tree answers
// alike. Matches on fields that take their text as one term (keyword, number, date, boolean
// and keyword-tokenized text) always have a term.
void resolveZeroTerms(const filter::Ctx& ctx, dsl::Query& q);

// The names one index answers to in a search: its own, and the one the request gave (an alias,
// or the same name).
struct IndexNames {
  std::string_view concrete;
  std::string_view given;
};
// Rewrites, in place, the queries of `q` on the metadata fields "_id" and "_index" (where the
// mapping has no field of that name) into what this index can answer: term, terms and match on
// "_id" into ids queries, exists on "_id" into match_all, and every query on "_index" into
// match_all or match_none by the index's names. Gives the refusal, naming the field, of a
// query no road can answer: a query kind these fields do not take, or another metadata field
// (_source, _seq_no, _version, ...). Run after resolveTextForms, on every road.
[[nodiscard]] std::optional<std::string_view> resolveMetaFields(const filter::Ctx& ctx,
                                                                dsl::Query& q,
                                                                const IndexNames& names);

// planEx without a residual slot (delete by query, sub-plans).
[[nodiscard]] Plan plan(const filter::Ctx& ctx, const dsl::Query& q);

// Paths of the text fields that have a column, in table order.
[[nodiscard]] std::pmr::vector<std::string_view> allTextFields(const filter::Ctx& ctx);

// ---- Full-text strings --------------------------------------------------------------------

// One full-text fragment before planning; exactly one of `match` and `qs` is set.
struct TextFrag {
  std::string_view field;
  std::optional<std::string_view> match{};
  std::optional<std::string_view> qs{};
  FtsOp op = FtsOp::or_op;
  float boost = 1.0f;  // the entry's weight (the largest of the fragments it merges)
};

// The full-text plan of `frags` with `pushed` (a NUL-terminated filter) as its filter.
// `should` joins two fragments on one column with OR instead of AND. Fragments on exact-value
// fields beside text ones become the plan's `or_filter`; when they cannot be filtered by the
// store the plan is unsupported, for the caller to check per document.
// Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] Plan textPlanOp(const filter::Ctx& ctx, std::span<const TextFrag> frags,
                              std::optional<std::string_view> pushed, bool should);

// One scoring text clause of a bool: its fragments (one per field it searches), and whether a
// hit must match it (else it only adds to the score of the hits it matches).
struct ScoringClause {
  std::span<const TextFrag> frags;
  bool required = false;
  // Optional, and scoring only where every fragment matches (a bool of required text).
  bool all_of = false;
};

// The plan of a bool's scoring text clauses, every fragment on a text field with a column:
// each clause scores, and the plan's score is their sum. Clauses on one column are one query
// string there (required ones must all hold, "+(a) +(b) (c)"); clauses on several columns make
// a summed fts_multi plan. A required clause none of whose fragments leaves a term matches
// nothing, and neither does the plan. Throws std::bad_alloc when the arena is exhausted.
[[nodiscard]] Plan textPlanSum(const filter::Ctx& ctx, std::span<const ScoringClause> clauses,
                               std::optional<std::string_view> pushed);

// A fragment as one parenthesised query string.
[[nodiscard]] std::string_view fragToQs(std::pmr::memory_resource& arena, const TextFrag& f);

// A phrase as a quoted query string.
[[nodiscard]] std::string_view phraseQs(std::pmr::memory_resource& arena, std::string_view phrase,
                                        std::uint32_t slop = 0);

// Replaces the one byte the query-string syntax gives a meaning to inside a phrase, the quote
// that would end it, by a blank.
void sanitize(std::span<char> text) noexcept;

// A copy of `s` in `arena` followed by a NUL byte; the view excludes the NUL.
[[nodiscard]] std::string_view cstr(std::pmr::memory_resource& arena, std::string_view s);

// ---- Diagnostics --------------------------------------------------------------------------

// A one-line rendering of a plan, for tests and traces.
[[nodiscard]] std::string dump(const Plan& p);

}  // namespace kvl::search::planner
