// The per-document test of filter, filters and missing buckets, over the shared evaluator.
#include "search/aggs.h"
#include "search/aggs/internal.h"
#include "search/fallback.h"

namespace kvl::search::aggs::detail {

bool querySupported(const dsl::Query& q) noexcept {
  return fallback::supports(q);
}

bool queryMatches(const filter::Ctx& ctx, const json::Value& doc, const dsl::Query& q) {
  // A query the evaluator cannot decide for this document does not count it.
  return fallback::eval(ctx, doc, q).value_or(false);
}

bool globMatch(std::string_view pattern, std::string_view text) noexcept {
  return fallback::globMatch(pattern, text);
}

}  // namespace kvl::search::aggs::detail

namespace kvl::search::aggs {

std::optional<std::string_view> outOfRangeDate(const filter::Ctx& ctx, const AggSet& set) {
  const auto inSub = [&](const AggSet* sub) -> std::optional<std::string_view> {
    return sub != nullptr ? outOfRangeDate(ctx, *sub) : std::nullopt;
  };
  for (const Agg& a : set.aggs) {
    std::optional<std::string_view> why;
    if (const auto* f = a.as<FilterAgg>()) {
      if (f->query != nullptr) why = filter::outOfRangeDate(ctx, *f->query);
      if (!why) why = inSub(f->sub);
    } else if (const auto* fs = a.as<FiltersAgg>()) {
      for (const auto& e : fs->entries) {
        if (e.query != nullptr) why = filter::outOfRangeDate(ctx, *e.query);
        if (!why) why = inSub(e.sub);
        if (why) break;
      }
    } else if (const auto* n = a.as<NestedAgg>()) {
      why = inSub(n->sub);
    } else if (const auto* r = a.as<ReverseNestedAgg>()) {
      why = inSub(r->sub);
    }
    if (why) return why;
  }
  return std::nullopt;
}

}  // namespace kvl::search::aggs
