/*
 * Counts the clauses that the queries of one request hold, and words the refusal when that total
 * passes a limit. count walks a query tree recursively. Bools and hybrids sum their children, text
 * kinds count tokens through words, span queries count nodes through spanNodes, and knn and
 * script-score wrappers add 1 to their inner query. The aggregation overload sums the queries of
 * filter and filters aggregations, going down through sub-aggregations. Every sum goes through add
 * and mul, which stick at UINT64_MAX instead of wrapping, so a huge tree still compares as over
 * any limit.
 */
#include "search/clauses.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "index/mapping.h"

namespace kvl::search::clauses {

namespace {

using dsl::Query;

// Sums saturate: a count only has to say "too many".
std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  // When the sum wraps, it is pinned at the maximum. For example, UINT64_MAX + 1 gives UINT64_MAX,
  // not 0, which would pass any limit.
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Each node counts itself plus its children, and a null child counts 0. For example, near(term,
// term) gives 1 + 1 + 1 = 3, and not(include: term, exclude: null) gives 2.
std::uint64_t spanNodes(const spans::Node* n) noexcept {
  if (n == nullptr) return 0;
  using K = spans::Node::Kind;
  switch (n->kind()) {
    case K::term:
      return 1;
    case K::near: {
      std::uint64_t c = 1;
      for (const spans::Node* x : std::get<spans::Node::Near>(n->v).clauses)
        c = add(c, spanNodes(x));
      return c;
    }
    case K::or_q: {
      std::uint64_t c = 1;
      for (const spans::Node* x : std::get<spans::Node::OrQ>(n->v).clauses)
        c = add(c, spanNodes(x));
      return c;
    }
    case K::first:
      return add(1, spanNodes(std::get<spans::Node::First>(n->v).match));
    case K::not_q: {
      const auto& x = std::get<spans::Node::NotQ>(n->v);
      return add(1, add(spanNodes(x.include), spanNodes(x.exclude)));
    }
  }
  // Reached only for a kind that the switch does not list; such a node counts as one.
  return 1;
}

// A text over `fields` fields (an empty list searches the default fields: counted once).
std::uint64_t textCost(std::string_view text, std::size_t fields) noexcept {
  // For example, "red shoes" over 3 fields gives 2 × 3 = 6, and over an empty field list gives 2 ×
  // 1 = 2.
  return mul(words(text), std::max<std::size_t>(fields, 1));
}

// A missing subquery counts 0, so an empty slot adds nothing to a sum; callers that need a floor
// of 1 apply std::max themselves.
std::uint64_t countOr1(const Query* q) noexcept {
  return q == nullptr ? 0 : count(*q);
}

}  // namespace

// Counts each token that forEachToken yields; the callback returns true so the cutting goes on to
// the end. A text with no tokens, such as an empty one, still counts 1.
std::uint64_t words(std::string_view text) noexcept {
  std::uint64_t n = 0;
  try {
    index::mapping::forEachToken(nullptr, text, [&](const index::mapping::TextToken&) {
      ++n;
      return true;
    });
  } catch (const std::bad_alloc&) {
    // Out of memory while cutting: the words counted so far are a lower bound, which is all a
    // cost needs; the search itself meets the shortage and answers it.
  }
  return std::max<std::uint64_t>(n, 1);
}

std::uint64_t count(const Query& q) noexcept {
  switch (q.kind()) {
    case Query::Kind::bool_q: {
      const auto& b = *q.as<Query::Bool>();
      std::uint64_t c = 0;
      // Clauses from all four lists count alike. For example, must [match "a b"] plus filter [one
      // leaf] gives 2 + 1 = 3; a bool with no clauses gets 1 from the max.
      for (const auto* list : {&b.must, &b.should, &b.must_not, &b.filter})
        for (const Query* x : *list) c = add(c, countOr1(x));
      return std::max<std::uint64_t>(c, 1);
    }
    case Query::Kind::match:
      return words(q.as<Query::Match>()->query);
    case Query::Kind::match_phrase:
      return words(q.as<Query::MatchPhrase>()->value);
    case Query::Kind::multi_match: {
      const auto* m = q.as<Query::MultiMatch>();
      return textCost(m->query, m->fields.size());
    }
    case Query::Kind::query_string: {
      const auto* m = q.as<Query::QueryString>();
      return textCost(m->query, m->fields.size());
    }
    case Query::Kind::span:
      return std::max<std::uint64_t>(spanNodes(q.as<Query::Span>()->node), 1);
    case Query::Kind::terms_set:
      return std::max<std::uint64_t>(q.as<Query::TermsSet>()->values.size(), 1);
    case Query::Kind::nested:
      return std::max<std::uint64_t>(countOr1(q.as<Query::Nested>()->query), 1);
    case Query::Kind::knn:
      // The knn itself counts 1, plus its filter when one is present; the two script-score kinds
      // below count the same way with their base query.
      return add(1, countOr1(q.as<Query::Knn>()->filter));
    case Query::Kind::script_score_knn:
      return add(1, countOr1(q.as<Query::ScriptScoreKnn>()->base));
    case Query::Kind::script_score_cosmax:
      return add(1, countOr1(q.as<Query::ScriptScoreCosmax>()->base));
    case Query::Kind::hybrid: {
      std::uint64_t c = 0;
      for (const Query* x : q.as<Query::Hybrid>()->queries) c = add(c, countOr1(x));
      return std::max<std::uint64_t>(c, 1);
    }
    // Any kind not listed above counts as a single clause.
    default:
      return 1;
  }
}

// Unlike the query overload, this one can return 0. A filter aggregation without a query adds 0,
// while each filters entry adds at least 1. Nested and reverse-nested aggregations add only their
// sub-aggregations, and other kinds add nothing, not even for their sub-aggregations.
std::uint64_t count(const aggs::AggSet& set) noexcept {
  std::uint64_t c = 0;
  for (const aggs::Agg& a : set.aggs) {
    if (const auto* f = a.as<aggs::FilterAgg>()) {
      c = add(c, countOr1(f->query));
      if (f->sub != nullptr) c = add(c, count(*f->sub));
    } else if (const auto* fs = a.as<aggs::FiltersAgg>()) {
      for (const auto& e : fs->entries) {
        c = add(c, std::max<std::uint64_t>(countOr1(e.query), 1));
        if (e.sub != nullptr) c = add(c, count(*e.sub));
      }
    } else if (const auto* n = a.as<aggs::NestedAgg>()) {
      if (n->sub != nullptr) c = add(c, count(*n->sub));
    } else if (const auto* r = a.as<aggs::ReverseNestedAgg>()) {
      if (r->sub != nullptr) c = add(c, count(*r->sub));
    }
  }
  return c;
}

std::optional<std::string> refusal(std::uint64_t n, std::uint64_t limit) {
  // A limit of 0 turns the check off, and a total equal to the limit passes. For example, with
  // limit 1024, n = 1024 gives nothing and n = 1025 gives the message.
  if (limit == 0 || n <= limit) return std::nullopt;
  return fmt::format(
      "the request's queries hold {} clauses (bool clauses, words of text queries, filters); "
      "at most {} are allowed (search.max-clauses)",
      n, limit);
}

}  // namespace kvl::search::clauses
