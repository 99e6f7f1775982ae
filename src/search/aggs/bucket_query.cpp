// The per-document test of filter, filters and missing buckets, and the regular expressions of
// terms keys, over the shared evaluator.
#include <functional>

#include "search/aggs.h"
#include "search/aggs/internal.h"
#include "search/fallback.h"

namespace kvl::search::aggs::detail {

bool querySupported(const dsl::Query& q) noexcept {
  // Query strings are resolved against the index's fields before the buckets are filled.
  return fallback::supports(q, /*text_forms_pending=*/true);
}

bool queryMatches(const filter::Ctx& ctx, const DocRef& top, const json::Value& doc,
                  const dsl::Query& q) {
  // A query the evaluator cannot decide for this document does not count it.
  return fallback::eval(ctx, top.id, doc, q).value_or(false);
}

bool regexValid(std::string_view pattern) {
  return fallback::regexValid(pattern);
}

bool regexMatch(std::string_view pattern, std::string_view text) {
  return fallback::regexFullMatch(pattern, text);
}

}  // namespace kvl::search::aggs::detail

namespace kvl::search::aggs {

bool forEachBucketQuery(const AggSet& set, const std::function<bool(dsl::Query&)>& fn) {
  const auto inSub = [&](const AggSet* sub) {
    return sub == nullptr || forEachBucketQuery(*sub, fn);
  };
  for (const Agg& a : set.aggs) {
    bool go_on = true;
    if (const auto* f = a.as<FilterAgg>()) {
      go_on = (f->query == nullptr || fn(*f->query)) && inSub(f->sub);
    } else if (const auto* fs = a.as<FiltersAgg>()) {
      for (const auto& e : fs->entries) {
        go_on = (e.query == nullptr || fn(*e.query)) && inSub(e.sub);
        if (!go_on) break;
      }
    } else if (const auto* n = a.as<NestedAgg>()) {
      go_on = inSub(n->sub);
    } else if (const auto* r = a.as<ReverseNestedAgg>()) {
      go_on = inSub(r->sub);
    }
    if (!go_on) return false;
  }
  return true;
}

std::optional<std::string_view> outOfRangeDate(const filter::Ctx& ctx, const AggSet& set) {
  std::optional<std::string_view> why;
  forEachBucketQuery(set, [&](dsl::Query& q) {
    why = filter::outOfRangeDate(ctx, q);
    return !why;
  });
  return why;
}

}  // namespace kvl::search::aggs
