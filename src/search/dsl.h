// search::dsl — the query tree, and the parser from query DSL bodies into it.
//
// Every query of a request (the "query" of a search, count or delete-by-query, the bucket
// queries of filter aggregations) becomes one immutable tree of `Query` nodes, once per
// request; filter translation, planning, per-document evaluation, span evaluation and
// search execution all work on the tree, never on the JSON again. Dialects build trees of
// their own with the same node types.
//
// The parser is permissive about what it does not serve: a query name it does not know,
// or a known one in a form the system cannot serve, becomes an `unsupported` node with a
// short reason, and the planner decides whether to refuse. Only a body without the shape
// its name requires is `BadQuery`. Nesting beyond kMaxDepth is `Refused` with a reason naming
// the bound, so no body can exhaust the request thread's stack.
//
// Ownership: nodes, lists and computed texts live in the request arena handed to the
// parser; nothing is freed piece by piece (destructors of nodes are never run). Field
// names, query texts and JSON values refer to the parsed request body, which must outlive
// the tree. Builders outside this module must create every list with the arena's resource
// (`List<T>(&arena)`, `Query::Bool(&arena)`) so nothing lands on the process heap.
//
// Errors: an exhausted arena throws std::bad_alloc from every function here; it travels to
// the request boundary, which answers it.
//
// Thread-safety: a tree belongs to one request; it is built and read on that thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/jsonutil.h"
#include "search/datefmt.h"
#include "search/geo.h"

namespace kvl::search::painless {
struct Node;
}

namespace kvl::search::spans {

// The span tree of a span query (evaluated by the span evaluator): tags in this order.
struct Node {
  struct Term {
    std::string_view text;
  };
  struct Near {
    std::pmr::vector<const Node*> clauses;
    std::int64_t slop = 0;
    bool in_order = true;
  };
  struct OrQ {
    std::pmr::vector<const Node*> clauses;
  };
  struct First {
    const Node* match = nullptr;
    std::int64_t end = 0;
  };
  struct NotQ {
    const Node* include = nullptr;
    const Node* exclude = nullptr;
  };
  enum class Kind : std::uint8_t { term, near, or_q, first, not_q };

  std::variant<Term, Near, OrQ, First, NotQ> v;
  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
};

}  // namespace kvl::search::spans

namespace kvl::search::dsl {

namespace json = api::jsonutil;

struct TermsLookup;  // search/terms_lookup.h

enum class Err : std::uint8_t {
  BadQuery,  // the body does not have the shape its query name requires
  Refused,   // well formed, but over a limit or out of range; the parser says why
};

enum class Operator : std::uint8_t { or_op = 0, and_op = 1 };

template <class T>
using List = std::pmr::vector<T>;

// Deepest nesting of queries inside queries (bool clauses, nested, knn filters, rewrites
// that hold a base query, span clauses). Real queries stay far below it.
inline constexpr int kMaxDepth = 100;

// Most values one terms query may list. The per-document check looks them up in a hash set,
// but a list this long is still a client's mistake rather than a query.
inline constexpr std::size_t kMaxTermsCount = 65536;

// Deepest nesting of parenthesised groups in a query_string text. The full-text store
// refuses texts nested deeper than 64 levels, and plans may add a level or two around the
// client's text.
inline constexpr int kMaxQsGroupDepth = 32;

// A "minimum_should_match" as a request writes it: an integer or a percentage of the optional
// clauses (or query words), negative for "all but that many", or conditional steps such as
// "3<90%" (up to 3 all, above that 90%) and "2<-25% 9<-3". Kept as written and resolved against
// the number it applies to by `required`.
struct MinShouldMatch {
  struct Step {
    std::int64_t upper = -1;  // the step applies above this many; -1: a plain value
    std::int64_t value = 0;
    bool percent = false;
  };
  static constexpr std::size_t kMaxSteps = 8;
  std::array<Step, kMaxSteps> steps{};
  std::uint8_t count = 0;

  // How many of `n` must match: never negative, and above `n` when nothing can satisfy it.
  [[nodiscard]] std::int64_t required(std::int64_t n) const noexcept;
};

// An integer, or a text of the forms above; nothing for anything else (the caller refuses it).
[[nodiscard]] std::optional<MinShouldMatch> parseMinShouldMatch(const json::Value& v);

struct Query {
  struct MatchAll {};
  struct MatchNone {};
  struct Term {
    std::string_view field;
    json::Value value;
  };
  struct Terms {
    std::string_view field;
    List<json::Value> values;
    // The values as hash sets for the per-document check; built by the parser, null in
    // trees built elsewhere (the check then compares value by value).
    const TermsLookup* lookup = nullptr;
  };
  struct Range {
    std::string_view field;
    std::optional<json::Value> gt{}, gte{}, lt{}, lte{};  // absent bound: open
    // The "format" dates are written in (null: ISO 8601 or epoch milliseconds).
    const datefmt::Format* format = nullptr;
  };
  struct Exists {
    std::string_view field;
  };
  struct Prefix {
    std::string_view field;
    std::string_view value;
  };
  struct Wildcard {
    std::string_view field;
    std::string_view value;  // glob: "*" any run, "?" one character
    bool regex = false;      // `value` is a regular expression (RE2 syntax) matched whole
  };
  struct Ids {
    List<std::string_view> values;
  };
  struct Match {
    std::string_view field;
    std::string_view query;
    Operator operator_ = Operator::or_op;
    bool prefix_last = false;  // the last term matches as a prefix
    // With `prefix_last`: the terms form a phrase (match_phrase_prefix), in order and next to
    // each other; without it they are clauses of a bool (match_bool_prefix), counted by the
    // operator and `msm` as a match counts its words.
    bool phrase = false;
    // How much this field's ranking weighs where several fields rank one query (a field's
    // "^boost" in multi_match and query_string field lists).
    float boost = 1.0f;
    // How many of the query's words must match (or-operator only); absent: one. A query of
    // one word is a term query and ignores it.
    std::optional<MinShouldMatch> msm{};
    // "zero_terms_query": "all": a text the field's analysis leaves no term of (stopwords or
    // punctuation only) matches every document instead of none (planner::resolveZeroTerms).
    bool zero_terms_all = false;
    // "lenient": a text the field cannot hold as a value (a word on a number or date field)
    // matches nothing there instead of refusing the request (planner::resolveTextForms).
    bool lenient = false;
  };
  struct MatchPhrase {
    std::string_view field;
    std::string_view value;
    float boost = 1.0f;  // as Match::boost
    // How far apart the words may stand: the positions of a match, each less its offset in
    // the phrase, lie within `slop` of each other (0: next to each other, in order).
    std::uint32_t slop = 0;
  };
  struct GeoDistance {
    std::string_view field;
    geo::Point origin;
    double radius_m = 0;
  };
  struct GeoBoundingBox {
    std::string_view field;
    double top = 0, left = 0, bottom = 0, right = 0;
  };
  struct Nested {
    std::string_view path;
    Query* query = nullptr;  // its fields are relative to `path`
    std::optional<std::string_view> inner_hits_name{};
    std::uint64_t inner_hits_size = 3;
    bool inner_hits = false;
  };
  struct GeoPolygon {
    std::string_view field;
    List<geo::Point> points;
  };
  struct GeoShape {
    struct Shape {
      struct Envelope {
        double top, left, bottom, right;
      };
      struct Polygon {
        List<geo::Point> points;  // the outer ring
      };
      struct Multipolygon {
        List<List<geo::Point>> rings;  // outer rings only
      };
      struct Circle {
        geo::Point center;
        double radius_m = 0;
      };
      struct Point {
        geo::Point point;
      };
      enum class Kind : std::uint8_t { envelope, polygon, multipolygon, circle, point };
      std::variant<Envelope, Polygon, Multipolygon, Circle, Point> v;
      Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
    };
    std::string_view field;
    Shape shape;
    bool negate = false;  // relation disjoint
  };
  struct Span {
    std::string_view field;
    const spans::Node* node = nullptr;
  };
  struct TermsSet {
    std::string_view field;
    List<json::Value> values;
    std::optional<std::int64_t> msm{};
    std::optional<std::string_view> msm_field{};
  };
  struct Fuzzy {
    std::string_view field;
    std::string_view value;
    std::uint8_t max_edits = 0;  // 0..2
  };
  struct NeuralSparse {
    std::string_view field;
    List<std::uint32_t> indices;  // ascending feature ids
    List<float> weights;          // one per id
  };
  // Field lists may hold patterns ("title*", "*"): planner::resolveTextForms expands them to
  // the index's fields before anything reads the list.
  struct MultiMatch {
    List<std::string_view> fields;
    std::string_view query;
    Operator operator_ = Operator::or_op;
    List<float> boosts{};  // one per field ("title^3"), or empty when none has a boost
    bool lenient = false;  // as Match::lenient, field by field
  };
  // query_string and simple_query_string: a text in a small search syntax over `fields`.
  // planner::resolveTextForms turns it into a tree of ordinary queries once the index's
  // fields are known, so no other stage meets this kind.
  struct QueryString {
    List<std::string_view> fields;  // empty: every text field
    std::string_view query;
    Operator default_operator = Operator::or_op;
    List<float> boosts{};  // as MultiMatch::boosts
    bool simple = false;   // simple_query_string: no field prefixes, "+", "|", "-" operators
    bool lenient = false;  // as Match::lenient, for every value of the text
  };
  struct Knn {
    std::string_view field;
    List<float> vector;
    std::int64_t k = 10;
    Query* filter = nullptr;
    bool linear = false;
  };
  struct ScriptScoreKnn {
    std::string_view field;
    List<float> vector;
    std::optional<std::string_view> space_type{};
    Query* base = nullptr;
  };
  struct ScriptScoreCosmax {
    List<std::string_view> fields;
    List<float> vector;
    Query* base = nullptr;
  };
  struct Hybrid {
    List<Query*> queries;
  };
  struct Bool {
    explicit Bool(std::pmr::memory_resource* mr) : must(mr), should(mr), must_not(mr), filter(mr) {}
    List<Query*> must, should, must_not, filter;
    // How many should clauses must match, resolved against their number when parsed; -1: not
    // given (one when nothing else is required, none otherwise).
    std::int64_t minimum_should_match = -1;
  };
  struct ScriptFilter {
    const painless::Node* script = nullptr;
  };
  struct Unsupported {
    std::string_view name;  // the reason the planner reports
  };

  enum class Kind : std::uint8_t {
    match_all,
    match_none,
    term,
    terms,
    range,
    exists,
    prefix,
    wildcard,
    ids,
    match,
    match_phrase,
    geo_distance,
    geo_bounding_box,
    nested,
    geo_polygon,
    geo_shape,
    span,
    terms_set,
    fuzzy,
    neural_sparse,
    multi_match,
    query_string,
    knn,
    script_score_knn,
    script_score_cosmax,
    hybrid,
    bool_q,
    script_filter,
    unsupported,
  };

  std::variant<MatchAll, MatchNone, Term, Terms, Range, Exists, Prefix, Wildcard, Ids, Match,
               MatchPhrase, GeoDistance, GeoBoundingBox, Nested, GeoPolygon, GeoShape, Span,
               TermsSet, Fuzzy, NeuralSparse, MultiMatch, QueryString, Knn, ScriptScoreKnn,
               ScriptScoreCosmax, Hybrid, Bool, ScriptFilter, Unsupported>
      v;

  Kind kind() const noexcept { return static_cast<Kind>(v.index()); }
  template <class P>
  P* as() noexcept {
    return std::get_if<P>(&v);
  }
  template <class P>
  const P* as() const noexcept {
    return std::get_if<P>(&v);
  }
};

// A node holding `payload`, allocated in `arena`. Throws std::bad_alloc when the arena is
// exhausted (the request boundary answers it).
template <class P>
[[nodiscard]] Query* make(std::pmr::memory_resource& arena, P&& payload) {
  std::pmr::polymorphic_allocator<Query> alloc(&arena);
  return alloc.new_object<Query>(Query{std::forward<P>(payload)});
}

// A range node from its bounds as a client gave them. A JSON null bound is an open one, as
// every client means it ({"gte": 2, "lt": null} is "at least 2"); a range left with no bound
// at all then matches every document that holds a value in the field (an exists node).
// Every road that builds a range (the DSL parser, the dialects' filters) goes through here.
[[nodiscard]] Query* makeRange(std::pmr::memory_resource& arena, Query::Range r);

// ---- Parsing ----------------------------------------------------------------------------

// One query object of the DSL (exactly one member: the query name and its body). When given,
// `why` receives the reason for the client (in the arena): on `Err::Refused` always, on
// BadQuery when the parser has a specific one (an invalid regular expression, a pattern too
// long), else it stays empty.
[[nodiscard]] std::expected<Query*, Err> parse(std::pmr::memory_resource& arena,
                                               const json::Value& v,
                                               std::string_view* why = nullptr);

// Longest regular expression, wildcard or prefix pattern a query may carry.
inline constexpr std::size_t kMaxPatternBytes = 4096;

// The body of a "bool" query.
[[nodiscard]] std::expected<Query::Bool, Err> parseBool(std::pmr::memory_resource& arena,
                                                        const json::Value& body);

// A clause member of a bool: absent gives none, an object one query, an array one per
// element.
[[nodiscard]] std::expected<List<Query*>, Err> parseClauseList(std::pmr::memory_resource& arena,
                                                               const std::optional<json::Value>& v);

// A "fields" member: an array of strings, each cut before its first "^" (boost dropped).
[[nodiscard]] std::expected<List<std::string_view>, Err> parseFieldsList(
    std::pmr::memory_resource& arena, const std::optional<json::Value>& v);

// A "fields" member with the boosts: each "name^2.5" gives the name and 2.5; `boosts` stays
// empty when no field has one. A boost that is not a non-negative number is BadQuery. A single
// string reads as a list of one (a "default_field").
struct BoostedFields {
  List<std::string_view> fields;
  List<float> boosts;
};
[[nodiscard]] std::expected<BoostedFields, Err> parseBoostedFields(
    std::pmr::memory_resource& arena, const std::optional<json::Value>& v);

// The glob a regexp pattern is approximated by: ".*" and ".+" are runs, "." one character,
// an escaped byte itself; everything else is copied.
[[nodiscard]] std::string_view regexToGlob(std::pmr::memory_resource& arena,
                                           std::string_view pattern);

// The glob that matches exactly what a regexp pattern matches, or nothing when no glob
// does: only literal bytes (escaped metacharacters included) and ".*" runs convert.
[[nodiscard]] std::optional<std::string_view> exactGlob(std::pmr::memory_resource& arena,
                                                        std::string_view pattern);

// ---- Tree walks -------------------------------------------------------------------------

// Appends the field of every field-bearing leaf (and the path of a nested query), walking
// bool clauses only (must, should, must_not, filter). Duplicates are kept.
void collectFields(const Query& q, List<std::string_view>& out);

// Removes "path." from the start of the leaf fields of `q` (in place), walking bool clauses.
void stripFieldPrefix(Query& q, std::string_view path);

// `field` without "path." when it starts with that and is longer; else `field`.
[[nodiscard]] std::string_view strippedField(std::string_view field,
                                             std::string_view path) noexcept;

// ---- Diagnostics ------------------------------------------------------------------------

// A canonical one-line rendering of a tree (kinds, fields, values, lists in order), for
// tests and traces.
[[nodiscard]] std::string dump(const Query& q);
[[nodiscard]] std::string dump(const spans::Node& n);

// Walks the compound queries of `q` (bool clauses, nested queries, the filter of a k-NN query,
// the base of a script-score query, the legs of a hybrid one) and calls `leaf(query, prefix)` on
// every other query below them, or on `q` itself when it is none; `prefix` holds the enclosing
// nested paths, each followed by ".", as the walk enters them.
template <class F>
void forEachLeaf(Query& q, std::string& prefix, F&& leaf) {
  const auto child = [&](Query* c) {
    if (c != nullptr) forEachLeaf(*c, prefix, leaf);
  };
  switch (q.kind()) {
    case Query::Kind::bool_q: {
      auto& b = *q.as<Query::Bool>();
      for (auto* list : {&b.must, &b.filter, &b.should, &b.must_not})
        for (Query* c : *list) child(c);
      return;
    }
    case Query::Kind::nested: {
      auto& n = *q.as<Query::Nested>();
      const std::size_t keep = prefix.size();
      prefix.append(n.path).push_back('.');
      child(n.query);
      prefix.resize(keep);
      return;
    }
    case Query::Kind::knn:
      return child(q.as<Query::Knn>()->filter);
    case Query::Kind::script_score_knn:
      return child(q.as<Query::ScriptScoreKnn>()->base);
    case Query::Kind::script_score_cosmax:
      return child(q.as<Query::ScriptScoreCosmax>()->base);
    case Query::Kind::hybrid:
      for (Query* c : q.as<Query::Hybrid>()->queries) child(c);
      return;
    default:
      return leaf(q, std::as_const(prefix));
  }
}

}  // namespace kvl::search::dsl
