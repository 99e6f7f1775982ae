/*
 * Turns a Pinecone request's optional metadata filter into the store's filter text for one
 * namespace. buildFilter always starts from namespaceClause, reads the filter with the dialect
 * kit's pcFilter, refuses skipped pieces and oversized filters, then translates it with
 * storeFilter and joins the result to the namespace clause. fieldWithoutColumn runs only when the
 * store refuses the translation, to name the field behind the refusal.
 */
#include "server/pinecone/filter.h"

#include <string>

#include <fmt/format.h>

#include "search/filter.h"

namespace kvl::server::pinecone {

namespace {

using dialects::terminated;
using search::dsl::List;
using search::dsl::Query;

// The first field named in `q` (in clause order) that the store has no column for.
std::string_view fieldWithoutColumn(const index::mapping::FieldTable& table, const Query& q) {
  const auto lacks = [&](std::string_view f) {
    // Yields the field itself when the table has no column for it, else an empty view, so callers
    // test the result with empty().
    return search::filter::fieldOf(table, f) == nullptr ? f : std::string_view{};
  };
  if (const auto* t = q.as<Query::Term>()) return lacks(t->field);
  if (const auto* t = q.as<Query::Terms>()) return lacks(t->field);
  if (const auto* r = q.as<Query::Range>()) return lacks(r->field);
  if (const auto* b = q.as<Query::Bool>()) {
    // Clauses are searched depth-first in must, should, must_not, filter order; Term, Terms and
    // Range name one field each, and any other query kind yields empty.
    for (const List<Query*>* clauses : {&b->must, &b->should, &b->must_not, &b->filter}) {
      for (const Query* c : *clauses)
        if (const std::string_view f = fieldWithoutColumn(table, *c); !f.empty()) return f;
    }
  }
  return {};
}

}  // namespace

std::string_view namespaceClause(std::pmr::memory_resource& arena, std::string_view ns) {
  // The namespace goes through strLit rather than being pasted in, so its bytes stay a literal.
  const std::string clause = fmt::format("_pc_ns = {}", search::filter::strLit(arena, ns));
  return terminated(arena, clause);
}

std::expected<std::optional<std::string_view>, FilterFailure> buildFilter(
    std::pmr::memory_resource& arena, const index::mapping::FieldTable& table, std::string_view ns,
    const json::Value* filter, uint64_t max_clauses) {
  using Kind = FilterFailure::Kind;
  const std::string_view clause = namespaceClause(arena, ns);
  if (filter == nullptr) return clause;
  const dialects::PcFilter pc = dialects::pcFilter(arena, *filter);
  // A skipped piece refuses the whole filter, even when the rest would translate.
  if (!pc.skipped.empty())
    return std::unexpected(FilterFailure{.kind = Kind::Unreadable, .reason = pc.skipped});
  if (pc.node == nullptr) return clause;
  if (auto why = dialects::filterTooLarge(arena, *pc.node, max_clauses))
    return std::unexpected(FilterFailure{.kind = Kind::TooLarge, .reason = *why});
  const auto res = dialects::storeFilter(arena, &table, *pc.node);
  switch (res.kind) {
    case search::filter::Result::Kind::str:
      return terminated(arena, fmt::format("({}) and ({})", clause, res.text));
    case search::filter::Result::Kind::match_none:
      // An engaged result holding an empty optional tells the caller no vector can match, which is
      // not an error.
      return std::optional<std::string_view>{};
    case search::filter::Result::Kind::match_all:
      return clause;
    case search::filter::Result::Kind::unsupported:
      return std::unexpected(FilterFailure{.kind = Kind::Unsupported,
                                           .reason = res.text,
                                           .field = fieldWithoutColumn(table, *pc.node)});
  }
  return clause;
}

}  // namespace kvl::server::pinecone
