// One search on one index: request checks in their answering order, planning, the choice
// between the fast path and the scan path, and the fast path's page and answer.
#include <algorithm>
#include <new>
#include <string>

#include <fmt/format.h>

#include "engine/local.h"
#include "search/aggs.h"
#include "search/datemath.h"
#include "search/dsl.h"
#include "search/executor.h"
#include "search/executor/scan.h"
#include "search/executor/scan_counters.h"
#include "search/suggest.h"
#include "store/zvec.h"
#include "sync.h"

namespace kvl::search::executor {

using planner::Plan;

namespace {

// Ends the search with a refusal.
std::unexpected<Error> refuse(Err code, std::string_view text) {
  return std::unexpected(Error(code, std::string(text)));
}

// The leading results that "min_score" keeps, and what that does to the total. Constant
// scores are never cut.
void applyMinScore(ExecResult& r, double min_score) {
  if (r.constant_score) return;
  const std::size_t n = r.ids.size();
  const std::size_t kept = minScoreKept(n, min_score, [&r](std::size_t i) { return r.scoreAt(i); });
  if (kept < n) {
    r.ids.resize(kept);
    r.raw_scores.resize(kept);
  } else if (r.total > kept) {
    // Every result read kept its place, but the store ranked more than were read: how many
    // of those pass is unknown, so the kept number is only a lower bound.
    r.total_exact = false;
  }
  r.total = std::min<std::uint64_t>(r.total, kept);
}

struct FastPath {
  engine::local::IndexState* st = nullptr;
  std::string_view index;
  const SearchRequest* req = nullptr;
  const SearchOpts* opts = nullptr;
  const Plan* plan = nullptr;
  TotalCap total;
  std::uint64_t t0 = 0;
};

std::expected<SearchResult, Error> runFastPath(std::pmr::memory_resource& mr, const FastPath& f) {
  const SearchRequest& req = *f.req;
  const SearchOpts& opts = *f.opts;
  Trace* trace = opts.trace;
  // Paging was checked: both are non-negative and their sum is at most the result window.
  const auto extract_upto = static_cast<std::size_t>(req.from + req.size);

  const std::uint64_t exec_start = sync::monotonicNs();
  auto run = executePlan(*f.st, mr, *f.plan,
                         {.extract_upto = extract_upto,
                          .total_cap = f.total.cap,
                          .knn_ef_default = opts.limits.knn_ef_default,
                          .knn_score_os3 = opts.knn_score_os3});
  if (!run) return std::unexpected(std::move(run.error()));
  ExecResult& r = *run;
  if (trace) {
    trace->stageExecuteFast(exec_start, r.ids.size(),
                            static_cast<std::int64_t>(std::min<std::uint64_t>(r.total, INT64_MAX)));
  }
  if (req.min_score) applyMinScore(r, *req.min_score);

  const PageRange range = pageRange(req.from, req.size, r.ids.size());
  const std::size_t n = range.end - range.begin;

  const std::uint64_t fetch_start = sync::monotonicNs();
  // Without a source to show or text to highlight the stored documents are not read at all:
  // that read is a third of a short query's work. A traced search still reads them so its
  // stages stay the same whatever the request shows. The page is rendered straight from the
  // result otherwise: ten thousand hits need no list of matches and no empty sources besides.
  const bool needs_sources = sourceEnabled(req.source_spec) || req.highlight || trace != nullptr;
  std::pmr::vector<std::string_view> sources(&mr);
  if (needs_sources) {
    std::pmr::vector<Match> page(&mr);
    page.reserve(n);
    for (std::size_t i = range.begin; i < range.end; ++i) {
      page.push_back(Match{.id = r.ids[i],
                           .score = r.scoreAt(i),
                           .keys = std::pmr::vector<SortKey>(&mr),
                           .ord = i - range.begin});
    }
    auto fetched = fetchSources(*f.st, mr, page);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    sources = std::move(*fetched);
    if (trace) trace->stageFetchSources(fetch_start, page.size());
  }

  SearchResult out(mr);
  json::Value& hits = out.hits;
  out.scores.reserve(n);
  // A caller that only sends the answer gets the hits written straight into text: building
  // and walking an object per hit costs several times the writing.
  std::optional<HitsText> text;
  if (opts.hits_as_text) {
    text.emplace(mr, f.index);
  } else {
    hits.arrayRef().reserve(n);
  }
  std::optional<double> max_score;
  for (std::size_t i = 0; i < n; ++i) {
    const double score = r.scoreAt(range.begin + i);
    out.scores.push_back(score);
    // As pageMaxScore: the first score, then the larger of each pair.
    max_score = max_score ? std::max(*max_score, score) : score;
    HitParts hit{.index = f.index,
                 .id = r.ids[range.begin + i],
                 .score = score,
                 .source_spec = req.source_spec,
                 .source_text = needs_sources ? sources[i] : std::string_view(),
                 .highlight = std::nullopt};
    if (req.highlight) {
      hit.highlight = buildHighlight(mr, *req.highlight, sources[i], *f.plan, &f.st->snap().table);
    }
    if (text) {
      text->add(hit);
    } else {
      hits.arrayRef().push_back(renderHit(mr, hit));
    }
  }
  if (text) hits = text->finish();

  const HitsTotal total = clipTotal(
      HitsTotal{.value = static_cast<std::int64_t>(std::min<std::uint64_t>(r.total, INT64_MAX)),
                .exact = r.total_exact},
      f.total);
  const std::uint64_t now = sync::monotonicNs();
  out.took_ms = static_cast<std::int64_t>(now > f.t0 ? (now - f.t0) / 1000000 : 0);
  out.trace = trace;
  out.total = total;
  out.max_score = max_score;
  return out;
}

std::expected<SearchResult, Error> searchPinned(engine::local::Engine& eng,
                                                std::pmr::memory_resource& mr,
                                                engine::local::IndexState& st,
                                                std::string_view index, SearchRequest req,
                                                const SearchOpts& opts, std::uint64_t t0) {
  // A key no search reads would otherwise be dropped silently, the answer differing from what
  // was asked for.
  if (!req.unknown_key.empty()) return refuse(Err::BadRequest, req.unknown_key);
  SortParse& sort = req.sort;
  if (sort.kind == SortParse::Kind::Bad) {
    if (sort.reason.empty()) return std::unexpected(requestError(RequestFault::BadSort));
    return refuse(Err::BadRequest, sort.reason);
  }
  if (auto why = sortClauseRefusal(sort, opts.limits)) return std::unexpected(std::move(*why));
  if (auto bad = prepareSorts(mr, sort.specs, st.snap().table))
    return std::unexpected(std::move(*bad));

  // In the arena: the result hands the accumulated set on unrendered.
  aggs::AggSet* agg_set = nullptr;
  if (req.aggs) {
    std::string_view why;
    auto parsed = aggs::parse(mr, *req.aggs, &why);
    if (!parsed) {
      switch (parsed.error()) {
        case aggs::Err::Refused:
          return refuse(Err::IllegalArgument, why);
        case aggs::Err::Unsupported:
          // An option that is not computed is named; a kind that is not, by the general text.
          if (!why.empty()) return refuse(Err::Unsupported, why);
          return std::unexpected(requestError(RequestFault::AggsUnsupported));
        case aggs::Err::GlobalBelow:
          return std::unexpected(requestError(RequestFault::AggsGlobalBelow));
        case aggs::Err::BadAgg:
          if (!why.empty()) return refuse(Err::BadRequest, why);
          [[fallthrough]];
        case aggs::Err::TooManyBuckets:  // only accumulation counts buckets
          return std::unexpected(requestError(RequestFault::AggsBad));
      }
    }
    agg_set = std::pmr::polymorphic_allocator<>(&mr).new_object<aggs::AggSet>(std::move(*parsed));
    agg_set->setIndex(index);
  }

  if (searchAfterLacksSort(req, sort))
    return std::unexpected(requestError(RequestFault::SearchAfterNeedsSort));
  // The index's own bound, at most the server's.
  const std::int64_t window = index::settings::maxResultWindow(st.snap().meta.settings);
  if (PagingFault pf = checkPaging(req.from, req.size, window); pf != PagingFault::None) {
    return std::unexpected(pagingError(pf, window));
  }

  if (req.query && req.query->isObject()) {
    if (auto mlt = json::get(*req.query, "more_like_this")) {
      auto rewritten = rewriteMoreLikeThis(eng, mr, index, *mlt, opts.may_read_index);
      if (rewritten) {
        req.query = *rewritten;
      } else if (rewritten.error() == MltErr::OutOfMemory) {
        return std::unexpected(Err::OutOfMemory);
      }
      // Bad: no terms to look for; the query runs as it was given.
    }
  }

  const filter::Ctx ctx{.arena = &mr,
                        .table = &st.snap().table,
                        .now_ms = datemath::nowMs(),
                        .deadline_ns = opts.deadline_ns};
  if (agg_set != nullptr) {
    if (auto why = aggs::outOfRangeDate(ctx, *agg_set)) return refuse(Err::BadRequest, *why);
    aggs::forEachBucketQuery(*agg_set, [&](dsl::Query& q) {
      planner::resolveZeroTerms(ctx, q);
      return true;
    });
  }
  Plan plan{Plan::ScanAll{}};
  dsl::Query* query = nullptr;
  dsl::Query* residual = nullptr;
  if (req.query) {
    std::string_view why;
    auto parsed = dsl::parse(mr, *req.query, &why);
    if (!parsed) {
      if (parsed.error() == dsl::Err::Refused) return refuse(Err::IllegalArgument, why);
      if (!why.empty()) return refuse(Err::BadRequest, why);
      return std::unexpected(requestError(RequestFault::BadQuery));
    }
    query = *parsed;
  }
  if (auto too_many = clauseRefusal(query, agg_set, opts.limits))
    return std::unexpected(std::move(*too_many));
  if (query != nullptr) {
    if (dsl::Query* rewritten = dsl::rewriteQsOperators(mr, *query)) query = rewritten;
    if (dsl::Query* split = planner::splitExactQueryStrings(ctx, *query)) query = split;
    planner::resolveZeroTerms(ctx, *query);
    const std::uint64_t plan_start = sync::monotonicNs();
    plan = planner::planEx(ctx, *query, &residual);
    ensureFtsForPlan(eng, st, plan);
    if (opts.trace) {
      opts.trace->recordPlan(plan, plan_start, residual != nullptr);
      if (const auto* knn = plan.as<Plan::Knn>(); knn && knn->plan.is_hnsw) {
        opts.trace->putKnnEf(
            chooseKnnEf(st.snap().meta.settings, knn->plan, opts.limits.knn_ef_default));
      }
    }
  }

  const bool fast = takesFastPath(RoadFacts{.sort = &sort,
                                            .req = &req,
                                            .opts = &opts,
                                            .has_aggs = agg_set != nullptr,
                                            .has_residual = residual != nullptr,
                                            .plan_kind = plan.kind()});
  if (fast) {
    return runFastPath(mr, FastPath{.st = &st,
                                    .index = index,
                                    .req = &req,
                                    .opts = &opts,
                                    .plan = &plan,
                                    .total = totalCap(req, opts.limits),
                                    .t0 = t0});
  }

  if (const auto* u = plan.as<Plan::Unsupported>()) return refuse(Err::Unsupported, u->reason);
  if (const auto* b = plan.as<Plan::Bad>()) return refuse(Err::BadRequest, b->reason);
  const std::span<const SortSpec> specs = sort.kind == SortParse::Kind::Specs
                                              ? std::span<const SortSpec>(sort.specs)
                                              : std::span<const SortSpec>();
  return scanPathResult(mr,
                        ScanJob{.st = &st,
                                .ctx = &ctx,
                                .plan = &plan,
                                .query = query,
                                .residual = residual,
                                .sort = specs,
                                .aggs = agg_set,
                                .opts = &opts,
                                .collect_hits = req.from + req.size > 0},
                        PageParams{.t0 = t0,
                                   .index = index,
                                   .from = static_cast<std::size_t>(req.from),
                                   .size = static_cast<std::size_t>(req.size),
                                   .source_spec = req.source_spec,
                                   .highlight = req.highlight,
                                   .search_after = req.search_after});
}

}  // namespace

Error pinFailure(engine::local::Err e, std::string_view index) {
  using E = engine::local::Err;
  if (e == E::OutOfMemory) return Err::OutOfMemory;
  if (e == E::Unavailable)
    return Error(Err::Unavailable, std::string(engine::local::Engine::unavailableReason()));
  return Error(Err::IndexNotFound, std::string(index));
}

std::expected<SearchResult, Error> searchIndex(engine::local::Engine& eng,
                                               std::pmr::memory_resource& mr,
                                               std::string_view index, const SearchRequest& req,
                                               SearchOpts opts) {
  const std::uint64_t t0 = sync::monotonicNs();
  auto pinned = eng.acquire(index);
  if (!pinned) return std::unexpected(pinFailure(pinned.error(), index));
  // The pin is dropped while unwinding when the request runs out of memory.
  const store::ThreadDeadline store_deadline(opts.deadline_ns);
  return searchPinned(eng, mr, **pinned, index, req, opts, t0);
}

std::expected<json::Value, Error> runSearchInner(engine::local::Engine& eng,
                                                 std::pmr::memory_resource& mr,
                                                 std::string_view index, const SearchRequest& req,
                                                 SearchOpts opts) {
  const bool typed = opts.typed_keys;
  auto result = searchIndex(eng, mr, index, req, std::move(opts));
  if (!result) return std::unexpected(std::move(result.error()));
  return renderResult(mr, *result, typed);
}

std::expected<json::Value, Error> runSearch(engine::local::Engine& eng,
                                            std::pmr::memory_resource& mr, std::string_view index,
                                            const std::optional<json::Value>& body,
                                            SearchOpts opts) {
  auto req = readSearchRequest(mr, body);
  if (!req) return std::unexpected(req.error());
  return runSearch(eng, mr, index, *req, std::move(opts));
}

std::expected<std::optional<json::Value>, Error> runSuggestions(engine::local::Engine& eng,
                                                                std::pmr::memory_resource& mr,
                                                                std::string_view index,
                                                                const SearchRequest& req,
                                                                const SearchOpts& opts) {
  if (!req.suggest && !req.suggest_malformed) return std::nullopt;
  // Suggestions are corrected word by word after the search: the same deadline and departed
  // client end them, between two words.
  suggest::StopCheck stop = [deadline = opts.deadline_ns, client = opts.client] {
    return deadlinePassed(deadline, client);
  };
  // A section that is not an object is refused like an unsupported suggester.
  const json::Value section = req.suggest ? *req.suggest : json::null();
  // Suggestions are extras: when the index has gone since the search, or the cache cannot
  // be made, the search answer stands alone.
  auto pinned = eng.acquire(index);
  if (!pinned) return std::nullopt;
  suggest::Cache* cache = suggest::cacheOf(**pinned);
  if (cache == nullptr) return std::nullopt;
  auto out = suggest::run(mr, *cache, **pinned,
                          {.section = &section, .typed = opts.typed_keys, .stop = std::move(stop)});
  if (!out) {
    switch (out.error()) {
      case suggest::Err::BadField:
        return refuse(Err::BadRequest, "suggest: unknown field");
      case suggest::Err::Unsupported:
        return refuse(Err::BadRequest, "suggest: only term and phrase suggesters are supported");
      case suggest::Err::TooManyWords:
        return refuse(Err::IllegalArgument, fmt::format("suggest: a text holds more than {} words",
                                                        suggest::kMaxTextWords));
      case suggest::Err::Stopped:
        bumpCounter(scan_counters.timeouts);
        return std::unexpected(Error(Err::Timeout));
      case suggest::Err::ScanFailed:
        return std::nullopt;
    }
  }
  return std::optional<json::Value>(*out);
}

std::expected<json::Value, Error> runSearch(engine::local::Engine& eng,
                                            std::pmr::memory_resource& mr, std::string_view index,
                                            const SearchRequest& req, SearchOpts opts) {
  // The options are kept for the suggestions: their deadline, client and typed keys.
  auto inner = runSearchInner(eng, mr, index, req, opts);
  if (!inner || !inner->isObject()) return inner;
  auto suggestions = runSuggestions(eng, mr, index, req, opts);
  if (!suggestions) return std::unexpected(std::move(suggestions.error()));
  if (*suggestions) inner->objectRef().set("suggest", **suggestions);
  return inner;
}

}  // namespace kvl::search::executor
