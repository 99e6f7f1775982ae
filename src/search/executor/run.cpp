// One search on one index: request checks in their answering order, planning, the choice
// between the fast path and the scan path, and the fast path's page and answer.
#include <algorithm>
#include <limits>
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
  const HitOptions* hits = nullptr;
  double boost = 1.0;  // the index's factor of "indices_boost"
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
  // A cap the request gave is counted one past, so that exactly that many matches read as
  // exact and only more than that as a bound.
  const std::int32_t count_to =
      f.total.clip && f.total.cap < std::numeric_limits<std::int32_t>::max() ? f.total.cap + 1
                                                                             : f.total.cap;
  auto run = executePlan(*f.st, mr, *f.plan,
                         {.extract_upto = extract_upto,
                          .total_cap = count_to,
                          .knn_ef_default = opts.limits.knn_ef_default,
                          .knn_score_os3 = opts.knn_score_os3,
                          .exact_total = f.total.every});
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
  // Without a source to show, a value to read or text to highlight the stored documents are
  // not read at all: that read is a third of a short query's work. A traced search still reads
  // them so its stages stay the same whatever the request shows. The page is rendered straight
  // from the result otherwise: ten thousand hits need no list of matches and no empty sources
  // besides.
  const HitOptions& shape = *f.hits;
  const bool needs_sources = sourceEnabled(shape.source_spec) || shape.parsesSource() ||
                             shape.version || shape.seq_no || trace != nullptr;
  std::pmr::vector<StoredDoc> stored(&mr);
  if (needs_sources) {
    std::pmr::vector<Match> page(&mr);
    page.reserve(n);
    for (std::size_t i = range.begin; i < range.end; ++i) {
      page.push_back(Match{.id = r.ids[i],
                           .score = r.scoreAt(i),
                           .keys = std::pmr::vector<SortKey>(&mr),
                           .ord = i - range.begin});
    }
    auto fetched = fetchStored(*f.st, mr, page, shape.seq_no);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    stored = std::move(*fetched);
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
    const double score = r.scoreAt(range.begin + i) * f.boost;
    out.scores.push_back(score);
    // As pageMaxScore: the first score, then the larger of each pair.
    max_score = max_score ? std::max(*max_score, score) : score;
    HitParts hit{.index = f.index,
                 .id = r.ids[range.begin + i],
                 .score = score,
                 .source_spec = shape.source_spec,
                 .source_text = std::string_view()};
    if (needs_sources) shapeHit(mr, shape, &f.st->snap().table, stored[i], hit);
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
  if (!req.not_built.empty()) return refuse(Err::Unsupported, req.not_built);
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
    agg_set->setMapping(mr, st.snap().table);
  }

  if (searchAfterLacksSort(req, sort))
    return std::unexpected(requestError(RequestFault::SearchAfterNeedsSort));
  if (auto why = trackTotalHitsRefusal(req)) return std::unexpected(std::move(*why));
  // The index's own bound, at most the server's.
  const std::int64_t window = index::settings::maxResultWindow(st.snap().meta.settings);
  if (PagingFault pf = checkPaging(req.from, req.size, window); pf != PagingFault::None) {
    return std::unexpected(pagingError(pf, window));
  }
  const bool scrolls = opts.scroll_ttl_ns.has_value();
  const index::mapping::FieldDef* collapse = nullptr;
  if (req.collapse) {
    auto c = readCollapse(*req.collapse, st.snap().table, scrolls);
    if (!c) return std::unexpected(std::move(c.error()));
    collapse = *c;
  }
  std::optional<Slice> slice;
  if (req.slice) {
    auto sl = readSlice(*req.slice, scrolls);
    if (!sl) return std::unexpected(std::move(sl.error()));
    slice = *sl;
  }
  double boost = 1.0;
  if (req.indices_boost) {
    auto b = indexBoost(*req.indices_boost, index, st.name);
    if (!b) return std::unexpected(std::move(b.error()));
    boost = *b;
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
  const planner::IndexNames names{.concrete = st.name, .given = index};
  if (agg_set != nullptr) {
    if (auto why = aggs::outOfRangeDate(ctx, *agg_set)) return refuse(Err::BadRequest, *why);
    std::optional<std::string_view> meta_refusal;
    aggs::forEachBucketQuery(*agg_set, [&](dsl::Query& q) {
      planner::resolveTextForms(ctx, q);
      meta_refusal = planner::resolveMetaFields(ctx, q, names);
      planner::resolveZeroTerms(ctx, q);
      return !meta_refusal;
    });
    if (meta_refusal) return refuse(Err::BadRequest, *meta_refusal);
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
    planner::resolveTextForms(ctx, *query);
    if (auto too_many = clauseRefusal(query, agg_set, opts.limits))
      return std::unexpected(std::move(*too_many));
    if (auto why = planner::resolveMetaFields(ctx, *query, names))
      return refuse(Err::BadRequest, *why);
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

  // What each hit holds; a highlight marks the words of the query as it was planned.
  std::pmr::vector<HighlightTerm> terms(&mr);
  if (req.highlight && query != nullptr) collectHighlightTerms(mr, *query, terms);
  auto hits = hitOptions(mr, req, terms);
  if (!hits) return std::unexpected(std::move(hits.error()));
  // Each hit of a collapsed search shows the value it stands for.
  if (collapse != nullptr) hits->fields.push_back(FieldAsk{.pattern = collapse->path});

  const TotalCap total_cap = totalCap(req, opts.limits);
  const bool fast =
      collapse == nullptr && takesFastPath(RoadFacts{.sort = &sort,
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
                                    .hits = &*hits,
                                    .boost = boost,
                                    .total = total_cap,
                                    .t0 = t0});
  }

  if (const auto* u = plan.as<Plan::Unsupported>()) return refuse(Err::Unsupported, u->reason);
  if (const auto* b = plan.as<Plan::Bad>()) return refuse(Err::BadRequest, b->reason);
  const std::span<const SortSpec> specs = sort.kind == SortParse::Kind::Specs
                                              ? std::span<const SortSpec>(sort.specs)
                                              : std::span<const SortSpec>();
  return scanPathResult(
      mr,
      ScanJob{.st = &st,
              .ctx = &ctx,
              .plan = &plan,
              .query = query,
              .residual = residual,
              .sort = specs,
              .aggs = agg_set,
              .opts = &opts,
              .collect_hits = req.from + req.size > 0,
              .slice = slice ? &*slice : nullptr,
              .exact_total = total_cap.every},
      PageParams{.t0 = t0,
                 .index = index,
                 .from = static_cast<std::size_t>(req.from),
                 .size = static_cast<std::size_t>(req.size),
                 .source_spec = req.source_spec,
                 .search_after = req.search_after,
                 .hits = &*hits,
                 .hits_text = scrolls ? hitOptionsText(mr, req, terms) : std::string_view(),
                 .collapse = collapse,
                 .track_scores = req.track_scores,
                 .boost = boost,
                 .total_cap = total_cap});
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
  const std::int64_t bound =
      req.terminate_after != 0 ? req.terminate_after : opts.terminate_after.value_or(0);
  if (bound < 0) return std::unexpected(*terminateAfterRefusal(bound));
  auto pinned = eng.acquire(index);
  if (!pinned) return std::unexpected(pinFailure(pinned.error(), index));
  // The pin is dropped while unwinding when the request runs out of memory.
  const store::ThreadDeadline store_deadline(opts.deadline_ns);
  if (bound == 0) return searchPinned(eng, mr, **pinned, index, req, opts, t0);
  // A cursor holds every match for the pages after the first, which the bound would not stop.
  if (opts.scroll_ttl_ns) return refuse(Err::Unsupported, "[terminate_after] with a scroll");
  // At most `bound` matches are taken: the page ends there, and so does the total.
  SearchRequest bounded = req;
  bounded.size = std::clamp<std::int64_t>(bound - req.from, 0, req.size);
  auto r = searchPinned(eng, mr, **pinned, index, bounded, opts, t0);
  if (r && r->total.value > bound) {
    r->total.value = bound;
    r->total.exact = true;
    r->terminated_early = true;
  }
  return r;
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
