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
