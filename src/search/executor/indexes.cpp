// One search, count or delete by query run on several indexes in turn and merged: each index
// runs to its typed result, and the answer is written once from their sum.
#include <algorithm>
#include <new>

#include <boost/unordered/unordered_flat_set.hpp>

#include "search/aggs.h"
#include "search/executor.h"
#include "search/executor/scan.h"

namespace kvl::search::executor {
namespace {

// A hit of one index with the score it ranks by (none for a hit in a field's order), and its
// match when the request sorts by fields.
struct Ranked {
  std::optional<double> score;
  json::Value hit;
  const Match* match = nullptr;
  std::size_t ord = 0;  // index order, then each index's own order
};

// Descending score; hits without a score after every scored one. Stable, so equal scores keep
// index order, then each index's own order.
void rankByScore(std::pmr::vector<Ranked>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const Ranked& a, const Ranked& b) {
    if (!b.score) return a.score.has_value();
    return a.score && *a.score > *b.score;
  });
}

// The clause order every index sorted its own hits by; ties (and "_doc" clauses) keep index
// order, then each index's own order. Each index's keys are already read as its mapping reads
// them, so they compare across indexes as they did within one.
void rankBySort(std::pmr::vector<Ranked>& hits, std::span<const SortSpec> sort) {
  static const std::pmr::vector<SortKey> kNoKeys;
  auto position = [](const Ranked& r) {
    return SortPosition{.keys = r.match != nullptr ? std::span<const SortKey>(r.match->keys)
                                                   : std::span<const SortKey>(kNoKeys),
                        .score = r.match != nullptr ? r.match->score : 0.0,
                        .ord = r.ord};
  };
  std::stable_sort(hits.begin(), hits.end(), [&](const Ranked& a, const Ranked& b) {
    return keyLessThan(sort, position(a), position(b));
  });
}

// Keeps the first hit of each collapse value across the indexes, in merged order. Each index
// answered its best hit of every value it holds among its first groups, so the best hit of a
// value overall is among them.
void collapseMerged(std::pmr::memory_resource& mr, const json::Value& collapse,
                    std::pmr::vector<Ranked>& hits) {
  const auto field = json::getStr(collapse, "field");
  if (!field) return;
  using Alloc = std::pmr::polymorphic_allocator<std::string_view>;
  boost::unordered_flat_set<std::string_view, boost::hash<std::string_view>, std::equal_to<>, Alloc>
      seen{Alloc(&mr)};
  std::erase_if(hits, [&](const Ranked& r) {
    std::string_view key = "null";
    if (auto fields = json::get(r.hit, "fields"); fields && fields->isObject()) {
      if (const json::Value* values = fields->objectRef().find(*field)) {
        if (values->isArray() && !values->arrayRef().empty()) {
          auto text = json::stringify(mr, values->arrayRef().front());
          if (!text) throw std::bad_alloc();
          key = *text;
        }
      }
    }
    return !seen.insert(key).second;
  });
}

template <class Each>
std::expected<std::int64_t, Error> sumOver(std::span<const std::string_view> names, Each each) {
  std::int64_t sum = 0;
  for (const std::string_view name : names) {
    auto n = each(name);
    if (!n) return std::unexpected(std::move(n.error()));
    sum += static_cast<std::int64_t>(*n);
  }
  return sum;
}

}  // namespace

std::expected<json::Value, Error> runSearchIndexes(engine::local::Engine& eng,
                                                   std::pmr::memory_resource& mr,
                                                   std::span<const std::string_view> names,
                                                   const SearchRequest& req, const SearchOpts& opts,
                                                   const IndexesPage& page) {
  std::int64_t took = 0;
  HitsTotal total;
  bool terminated_early = false;
  std::pmr::vector<Ranked> hits(&mr);
  std::pmr::vector<aggs::AggSet*> agg_sets(&mr);
  // Each index's sorted matches, kept while hits point at them (moving a list keeps its
  // elements in place).
  std::pmr::vector<std::pmr::vector<Match>> sorted(&mr);
  for (const std::string_view name : names) {
    auto one = searchIndex(eng, mr, name, req, opts);
    if (!one) return std::unexpected(std::move(one.error()));
    SearchResult& r = *one;
    sorted.push_back(std::move(r.sorted));
    const std::pmr::vector<Match>& matches = sorted.back();
    // Kept unrendered; the merge recombines them by the kind each one was parsed as.
    if (r.aggs != nullptr) agg_sets.push_back(r.aggs);
    // A failing suggestion fails the index's search as it does on its own; the suggestions
    // themselves are not answered across indexes.
    auto suggestions = runSuggestions(eng, mr, name, req, opts);
    if (!suggestions) return std::unexpected(std::move(suggestions.error()));
    took += r.took_ms;
    total.value += r.total.value;
    total.exact = total.exact && r.total.exact;
    terminated_early = terminated_early || r.terminated_early;
    const json::Array& list = r.hits.arrayRef();
    for (std::size_t i = 0; i < list.size(); ++i) {
      hits.push_back(
          Ranked{.score = i < r.scores.size() ? std::optional<double>(r.scores[i]) : std::nullopt,
                 .hit = list[i],
                 .match = i < matches.size() ? &matches[i] : nullptr,
                 .ord = hits.size()});
    }
  }

  // Each index clipped its own total to a cap the request gave; their sum may pass it.
  total = clipTotal(total, totalCap(req, opts.limits));
  if (req.sort.kind == SortParse::Kind::Specs) {
    rankBySort(hits, req.sort.specs);
  } else {
    rankByScore(hits);
  }
  if (req.collapse) collapseMerged(mr, *req.collapse, hits);
  const std::size_t n = hits.size();
  const PageRange range =
      page.whole ? PageRange{.begin = 0, .end = n} : pageRange(page.from, page.size, n);
  json::Value shown = json::arr(mr);
  shown.arrayRef().reserve(range.end - range.begin);
  std::optional<double> max_score;
  for (std::size_t i = range.begin; i < range.end; ++i) {
    shown.arrayRef().push_back(hits[i].hit);
    if (const auto s = hits[i].score; s && (!max_score || *s > *max_score)) max_score = *s;
  }
  json::Value body = renderAnswer(mr, AnswerParts{.took_ms = took,
                                                  .trace = nullptr,
                                                  .total = total,
                                                  .max_score = max_score,
                                                  .hits = shown,
                                                  .terminated_early = terminated_early});
  if (!agg_sets.empty()) {
    auto merged = aggs::mergeSets(mr, agg_sets, opts.typed_keys, opts.limits.max_buckets);
    if (!merged) {
      if (merged.error() == aggs::Err::TooManyBuckets)
        return std::unexpected(tooManyBuckets(opts.limits.max_buckets));
      // Parsing already bounds the nesting that rendering refuses.
      return std::unexpected(requestError(RequestFault::AggsBad));
    }
    body.objectRef().appendUnique("aggregations", *merged);
  }
  return body;
}

std::expected<std::int64_t, Error> countIndexes(engine::local::Engine& eng,
                                                std::pmr::memory_resource& mr,
                                                std::span<const std::string_view> names,
                                                const std::optional<json::Value>& body,
                                                const SearchOpts& opts) {
  return sumOver(names,
                 [&](std::string_view name) { return countIndex(eng, mr, name, body, opts); });
}

std::expected<DeleteSummary, Error> deleteByQueryIndexes(engine::local::Engine& eng,
                                                         std::pmr::memory_resource& mr,
                                                         std::span<const std::string_view> names,
                                                         const DeleteRequest& req,
                                                         const SearchOpts& opts) {
  DeleteSummary sum(mr);
  sum.proceed_on_conflicts = req.proceed_on_conflicts;
  DeleteRequest each = req;
  for (const std::string_view name : names) {
    // The limit is the request's: what earlier indexes took on counts against it.
    if (req.max_docs) {
      if (sum.total >= *req.max_docs) break;
      each.max_docs = *req.max_docs - sum.total;
    }
    auto done = deleteByQueryIndex(eng, mr, name, each, opts);
    if (!done) return std::unexpected(std::move(done.error()));
    sum.took_ms += done->took_ms;
    sum.total += done->total;
    sum.deleted += done->deleted;
    sum.conflicts.insert(sum.conflicts.end(), done->conflicts.begin(), done->conflicts.end());
    // Aborted at a conflict: the indexes after it are not touched.
    if (sum.failed()) break;
  }
  return sum;
}

}  // namespace kvl::search::executor
