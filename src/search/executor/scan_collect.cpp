// Collection of every matching document of a search that the fast path cannot answer.
//
// Unscored plans (every document, a filter, a per-document predicate) try one batched filter
// query on the store first, which reads typed columns of all matches in one call, and fall
// back to iterating every document with the per-document evaluator. Scored plans run on the
// store first; their hits are then given sort keys and fed to aggregations from documents
// fetched a chunk at a time.
//
// This server keeps no in-memory column cache, so the strategies that would serve from one
// never apply; the trace still says so, so a reader of a trace sees why a scan read the store.
#include <algorithm>
#include <limits>
#include <new>
#include <unordered_map>

#include "engine/local.h"
#include "search/executor/scan.h"
#include "search/executor/scan_counters.h"
#include "search/fallback.h"
#include "sync.h"

namespace kvl::search::executor {

namespace em = api::error_mapper;
using Kind = planner::Plan::Kind;

bool deadlinePassed(const SearchOpts& opts) noexcept {
  return opts.deadline_ns != 0 && static_cast<__int128>(sync::now()) > opts.deadline_ns;
}

std::expected<em::ApiError, Err> storeFailure(std::pmr::memory_resource& mr) {
  const std::string text = engine::local::publicErrorText(engine::zvec::lastError());
  auto e = em::engineError(mr, text);
  if (!e) return std::unexpected(Err::OutOfMemory);
  return *e;
}

namespace {

constexpr std::string_view kScanLimitReason =
    "query requires scanning more than scan.max-docs documents; add a more selective filter";

// A store call that failed on a road with a fall-back leaves its text behind; it must not be
// mistaken later for the text of a call that failed afterwards.
void forgetStoreError(std::string_view why) noexcept {
  (void)why;
  try {
    (void)engine::zvec::lastError();
  } catch (...) {
    // Nothing to forget then.
  }
}

using Step = std::expected<CollectOutcome, Err>;

Step answer(std::expected<em::ApiError, em::Err> e) {
  if (!e) return std::unexpected(Err::OutOfMemory);
  return CollectOutcome{*e};
}

Step answer(std::expected<em::ApiError, Err> e) {
  if (!e) return std::unexpected(e.error());
  return CollectOutcome{*e};
}

class Collector {
 public:
  Collector(engine::local::IndexState& st, std::pmr::memory_resource& mr, const filter::Ctx& ctx,
            const planner::Plan& plan, std::span<const SortSpec> sort, aggs::AggSet* aggs,
            const SearchOpts& opts)
      : st_(st), mr_(mr), ctx_(ctx), plan_(plan), sort_(sort), aggs_(aggs), opts_(opts), out_(mr) {}

  Step unscored(const dsl::Query* query, const std::optional<ColumnList>& cols);
  Step scored(const dsl::Query* residual, const std::optional<ColumnList>& cols);

 private:
  std::expected<std::optional<CollectOutcome>, Err> viaQuery(const ColumnList& cols);
  Step viaIterator(const dsl::Query* query, const std::optional<ColumnList>& cols);
  Step chunked(const ExecResult& res, const dsl::Query* residual,
               const std::optional<ColumnList>& cols);

  // Feeds one matching document to the aggregations, counts it and, when hits are wanted,
  // keeps it as a match. `id` must live in the request arena when `id_kept` is set; otherwise
  // it is copied.
  struct Found {
    const json::Value* row = nullptr;
    std::string_view id;
    double score = 1.0;
    std::size_t ord = 0;
    bool id_kept = false;
  };
  void accept(const Found& f);

  Step done(std::uint64_t total, bool exact) {
    out_.total = total;
    out_.total_exact = exact;
    return CollectOutcome{std::move(out_)};
  }

  engine::local::IndexState& st_;
  std::pmr::memory_resource& mr_;
  const filter::Ctx& ctx_;
  const planner::Plan& plan_;
  std::span<const SortSpec> sort_;
  aggs::AggSet* aggs_;
  const SearchOpts& opts_;
  Collected out_;
  std::uint64_t count_ = 0;
};

void Collector::accept(const Found& f) {
  if (aggs_ != nullptr) {
    if (!aggs_->accumulate(mr_, ctx_, *f.row, aggs::DocRef{.id = f.id, .score = f.score})) {
      throw std::bad_alloc();
    }
  }
  ++count_;
  if (!opts_.collect_hits) return;
  const std::string_view id = f.id_kept ? f.id : json::copyText(mr_, f.id);
  out_.matches.push_back(
      Match{.id = id, .score = f.score, .keys = keysOf(mr_, sort_, f.row, id), .ord = f.ord});
}

Step Collector::unscored(const dsl::Query* query, const std::optional<ColumnList>& cols) {
  // No column cache is kept, so that road is never open.
  if (opts_.trace != nullptr) opts_.trace->putColumnCacheIneligible();
  if (cols && (plan_.kind() == Kind::filter_only || plan_.kind() == Kind::scan_all)) {
    auto batched = viaQuery(*cols);
    if (!batched) return std::unexpected(batched.error());
    if (*batched) return std::move(**batched);
  }
  if (opts_.trace != nullptr) opts_.trace->putIteratorScan();
  return viaIterator(query, cols);
}

std::expected<std::optional<CollectOutcome>, Err> Collector::viaQuery(const ColumnList& cols) {
  const std::uint64_t start = sync::monotonicNs();
  const auto* filter_plan = plan_.as<planner::Plan::FilterOnly>();
  const std::string_view filter = filter_plan != nullptr ? filter_plan->filter : "_seq >= 0";
  const auto names = columnNames(mr_, cols);
  // The store takes a 32-bit topk; an answer that fills it may have been cut short.
  const std::uint64_t want = std::min({opts_.scan_max_docs, opts_.topk_cap,
                                       std::uint64_t{std::numeric_limits<std::int32_t>::max()}});
  auto res = st_.coll.query({.filter = filter,
                             .output_fields = std::span<const std::string_view>(names),
                             .topk = static_cast<std::int32_t>(want)});
  if (!res) {
    forgetStoreError("the iterator reads the same documents");
    return std::nullopt;
  }
  const std::size_t n = res->count();
  if (n >= opts_.scan_max_docs) {
    auto e = answer(em::illegalArgument(mr_, kScanLimitReason));
    if (!e) return std::unexpected(e.error());
    return std::move(*e);
  }
  if (n >= want) return std::nullopt;

  ScratchArena scratch;
  for (std::size_t i = 0; i < n; ++i) {
    scratch.reset();
    const engine::zvec::DocView doc = res->at(i);
    const json::Value row = buildRow(scratch.mr(), doc, cols);
    auto id = doc.pk(scratch.mr());
    if (!id) continue;
    accept({.row = &row, .id = *id, .ord = i});
  }
  res->deinit();

  std::uint64_t total = count_;
  if (plan_.kind() == Kind::scan_all) {
    // The collection's own count also holds documents without an id, which a search of
    // everything still reports.
    if (auto docs = st_.coll.docCount()) {
      total = *docs;
    } else {
      forgetStoreError("the counted matches stand in for the document count");
    }
  }
  if (opts_.trace != nullptr) opts_.trace->stageCollectBatched(start, out_.matches.size());
  return done(total, true);
}

Step Collector::viaIterator(const dsl::Query* query, const std::optional<ColumnList>& cols) {
  bumpCounter(scan_counters.iterator_scans);
  std::pmr::vector<std::string_view> names(&mr_);
  if (cols) {
    names = columnNames(mr_, *cols);
  } else {
    names.push_back(index::mapping::kSourceCol);
  }
  auto it = st_.coll.iterate(std::span<const std::string_view>(names));
  if (!it) return answer(storeFailure(mr_));

  // The whole query, not only a residual: nothing was filtered by the store on this road.
  const bool evaluate = plan_.kind() == Kind::filter_only || plan_.kind() == Kind::scan_predicate;
  const dsl::Query* pred = evaluate ? query : nullptr;
  ScratchArena scratch;
  std::uint64_t read = 0;
  for (;;) {
    auto next = it->next();
    if (!next) return answer(storeFailure(mr_));
    if (!*next) break;
    const IteratedDoc doc{**next};
    if (read >= opts_.scan_max_docs) return answer(em::illegalArgument(mr_, kScanLimitReason));
    ++read;
    if (read % kDeadlineEvery == 0 && deadlinePassed(opts_)) {
      bumpCounter(scan_counters.timeouts);
      return answer(em::timeout(mr_));
    }
    scratch.reset();
    json::Value row;
    if (cols) {
      row = buildRow(scratch.mr(), doc.v, *cols);
    } else {
      auto text = doc.v.getString(scratch.mr(), index::mapping::kSourceCol.data());
      if (!text) continue;
      auto parsed = json::parse(scratch.mr(), *text);
      if (!parsed) continue;
      row = *parsed;
    }
    if (pred != nullptr) {
      auto ok = fallback::eval(ctx_, row, *pred);
      if (!ok) return answer(em::notImplemented(mr_, "this query on the scan path"));
      if (!*ok) continue;
    }
    auto id = doc.v.pk(scratch.mr());
    if (!id) continue;
    accept({.row = &row, .id = *id, .ord = static_cast<std::size_t>(count_)});
  }
  it->close();
  return done(count_, true);
}

Step Collector::scored(const dsl::Query* residual, const std::optional<ColumnList>& cols) {
  // Every hit is needed: sorting, aggregations and residual checks see all of them.
  auto run = executePlan(st_, mr_, plan_, std::numeric_limits<std::size_t>::max(), 10000,
                         opts_.knn_ef_default, opts_.knn_score_os3);
  if (!run) {
    if (run.error() == Err::Engine) return answer(storeFailure(mr_));
    return std::unexpected(run.error());
  }
  if (const auto* e = std::get_if<em::ApiError>(&*run)) return CollectOutcome{*e};
  // Without a column cache there is no cache-fed road: hits are read in chunks.
  return chunked(std::get<ExecResult>(*run), residual, cols);
}

Step Collector::chunked(const ExecResult& res, const dsl::Query* residual,
                        const std::optional<ColumnList>& cols) {
  if (opts_.trace != nullptr) opts_.trace->putScoredAggFeed();
  const std::size_t n = res.ids.size();
  const bool by_columns = cols.has_value() && residual == nullptr;
  const auto names =
      by_columns ? columnNames(mr_, *cols) : std::pmr::vector<std::string_view>(&mr_);
  const json::Value empty = json::obj(mr_);

  ScratchArena chunk;
  ScratchArena scratch;
  for (std::size_t base = 0; base < n; base += kScoredChunk) {
    chunk.reset();
    const std::size_t len = std::min(kScoredChunk, n - base);
    const auto ids = std::span<const std::string_view>(res.ids).subspan(base, len);

    if (by_columns) {
      auto docs =
          st_.coll.fetchFields({.ids = ids, .cols = std::span<const std::string_view>(names)});
      if (!docs) return answer(storeFailure(mr_));
      std::pmr::unordered_map<std::string_view, json::Value> rows(&chunk.mr());
      rows.reserve(docs->count());
      for (std::size_t i = 0; i < docs->count(); ++i) {
        const engine::zvec::DocView doc = docs->at(i);
        auto id = doc.pk(chunk.mr());
        if (!id) continue;
        rows.emplace(*id, buildRow(chunk.mr(), doc, *cols));
      }
      docs->deinit();
      for (std::size_t i = 0; i < len; ++i) {
        auto found = rows.find(ids[i]);
        const json::Value* row = found != rows.end() ? &found->second : &empty;
        accept({.row = row,
                .id = ids[i],
                .score = res.scoreAt(base + i),
                .ord = base + i,
                .id_kept = true});
      }
      continue;
    }

    std::pmr::vector<Match> page(&chunk.mr());
    page.reserve(len);
    for (std::size_t i = 0; i < len; ++i) {
      page.push_back(Match{.id = ids[i],
                           .score = res.scoreAt(base + i),
                           .keys = std::pmr::vector<SortKey>(&chunk.mr()),
                           .ord = base + i});
    }
    auto texts = fetchSources(st_, chunk.mr(), page);
    if (!texts) {
      if (texts.error() == Err::Engine) return answer(storeFailure(mr_));
      return std::unexpected(texts.error());
    }
    for (std::size_t i = 0; i < len && i < texts->size(); ++i) {
      scratch.reset();
      auto doc = json::parse(scratch.mr(), (*texts)[i]);
      if (!doc) continue;
      if (residual != nullptr) {
        // A residual that cannot be checked on this document drops the hit, not the search.
        auto ok = fallback::eval(ctx_, *doc, *residual);
        if (!ok || !*ok) continue;
      }
      accept(
          {.row = &*doc, .id = ids[i], .score = page[i].score, .ord = base + i, .id_kept = true});
    }
  }
  if (residual != nullptr) return done(count_, true);
  return done(res.total, res.total_exact);
}

}  // namespace

std::expected<CollectOutcome, Err> collectMatches(
    engine::local::IndexState& st, std::pmr::memory_resource& mr, const filter::Ctx& ctx,
    const planner::Plan& plan, const dsl::Query* query, const dsl::Query* residual,
    std::span<const SortSpec> sort, aggs::AggSet* aggs, const SearchOpts& opts) try {
  // Typed columns are read only when they hold everything the search reads of a document:
  // not for aggregations that need whole sources, per-document predicates or residuals.
  std::optional<ColumnList> cols;
  const bool whole_sources = aggs != nullptr && aggs->needsSource();
  if (!whole_sources && plan.kind() != Kind::scan_predicate && residual == nullptr) {
    cols = planColumns(
        mr, {.table = ctx.table, .plan = &plan, .query = query, .sort = sort, .aggs = aggs});
  }
  Collector c(st, mr, ctx, plan, sort, aggs, opts);
  switch (plan.kind()) {
    case Kind::scan_all:
    case Kind::filter_only:
    case Kind::scan_predicate:
      return c.unscored(query, cols);
    default:
      return c.scored(residual, cols);
  }
} catch (const std::bad_alloc&) {
  return std::unexpected(Err::OutOfMemory);
}

}  // namespace kvl::search::executor
