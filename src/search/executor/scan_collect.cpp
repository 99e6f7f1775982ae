// Collection of every matching document of a search that the fast path cannot answer.
//
// Unscored plans (every document, a filter, a per-document predicate) are served from the
// index's column cache when every field they read is cached and the index is small; else by
// one batched filter query on the store, which reads typed columns of all matches in one
// call; and finally by iterating every document with the per-document evaluator. Scored plans
// run on the store first; their hits are then given sort keys and fed to aggregations from
// the column cache when it can, else from documents fetched a chunk at a time.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <unordered_map>

#include "engine/local.h"
#include "mem_budget.h"
#include "search/clauses.h"
#include "search/colcache.h"
#include "search/executor/cache_pred.h"
#include "search/executor/scan.h"
#include "search/executor/scan_counters.h"
#include "search/executor/typed_aggs.h"
#include "search/fallback.h"
#include "sync.h"

namespace kvl::search::executor {

using Kind = planner::Plan::Kind;

bool deadlinePassed(__int128 deadline_ns, const sync::ClientProbe& client) noexcept {
  // Nobody will read the answer of a search whose client has left: stop it like a late one.
  if (client.clientGone()) return true;
  return deadline_ns != 0 && static_cast<__int128>(sync::now()) > deadline_ns;
}

bool deadlinePassed(const SearchOpts& opts) noexcept {
  return deadlinePassed(opts.deadline_ns, opts.client);
}

Error timeoutError() {
  bumpCounter(scan_counters.timeouts);
  return Error(Err::Timeout);
}

std::optional<Error> clauseRefusal(const dsl::Query* query, const aggs::AggSet* aggs,
                                   const Limits& limits) {
  const std::uint64_t n = (query != nullptr ? clauses::count(*query) : 0) +
                          (aggs != nullptr ? clauses::count(*aggs) : 0);
  auto why = clauses::refusal(n, limits.max_clauses);
  if (!why) return std::nullopt;
  return Error(Err::IllegalArgument, std::move(*why));
}

namespace {

// What the store holds for one document it hands back with `cols` short columns: the document
// and its id, and a name and a value per column, with the allocator's headers.
constexpr std::size_t storeDocBytes(std::size_t cols) noexcept { return 160 + cols * 80; }

constexpr std::string_view kScanLimitReason =
    "query requires scanning more than scan.max-docs documents; add a more selective filter";

using Step = std::expected<Collected, Error>;

// Thrown when accumulation passes the bucket limit; collectMatches answers it. The limit
// stops the scan at the first bucket too many, whichever road feeds the aggregations.
struct BucketLimitPassed {};
// Thrown when accumulation refuses a document (its values combine into too many keys).
struct AggsRefused {
  std::string_view reason;
};

void typedRow(std::pmr::memory_resource& mr, TypedAggs& typed, std::size_t row) {
  if (!typedAggsRow(mr, typed, row)) throw BucketLimitPassed{};
}

// Ends the collection with a refusal.
std::unexpected<Error> refuse(Err code, std::string_view text = {}) {
  return std::unexpected(Error(code, std::string(text)));
}

class Collector {
 public:
  Collector(std::pmr::memory_resource& mr, const ScanJob& job)
      : st_(*job.st),
        mr_(mr),
        ctx_(*job.ctx),
        plan_(*job.plan),
        sort_(job.sort),
        aggs_(job.aggs),
        opts_(*job.opts),
        collect_hits_(job.collect_hits),
        slice_(job.slice),
        exact_total_(job.exact_total),
        out_(mr) {}

  Step unscored(const dsl::Query* query, const std::optional<ColumnList>& cols);
  Step scored(const dsl::Query* residual, const std::optional<ColumnList>& cols);

 private:
  std::expected<std::optional<Collected>, Error> viaCache(const dsl::Query* query);
  std::expected<std::optional<Collected>, Error> viaCacheScored(const ExecResult& res);
  std::expected<std::optional<Collected>, Error> viaQuery(const ColumnList& cols);

  // A snapshot holding a column for every wanted path, with its typed aggregations; nothing
  // when the cache cannot serve the search.
  struct Cached {
    colcache::SnapshotRef snap;
    std::optional<TypedAggs> typed;
    std::pmr::vector<const colcache::Column*> sort_cols;
  };
  std::optional<Cached> openCache(std::pmr::vector<std::string_view>& wanted);
  // The keys of row `row` read from the cached columns; `_id` gives `id`.
  std::pmr::vector<SortKey> cachedKeys(const Cached& c, std::size_t row, std::string_view id);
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
    // A slice's total is what it holds, whatever the store counted for the whole index.
    out_.total = slice_ != nullptr ? count_ : total;
    out_.total_exact = slice_ != nullptr || exact;
    return std::move(out_);
  }

  // Whether a document is the search's to see: every one, or those of its slice.
  bool mine(std::string_view id) const noexcept { return slice_ == nullptr || slice_->holds(id); }

  engine::local::IndexState& st_;
  std::pmr::memory_resource& mr_;
  const filter::Ctx& ctx_;
  const planner::Plan& plan_;
  std::span<const SortSpec> sort_;
  aggs::AggSet* aggs_;
  const SearchOpts& opts_;
  bool collect_hits_;
  const Slice* slice_;
  bool exact_total_;
  Collected out_;
  std::uint64_t count_ = 0;
};

void Collector::accept(const Found& f) {
  if (!mine(f.id)) return;
  if (aggs_ != nullptr) {
    auto fed = aggs_->accumulate(mr_, ctx_, *f.row, aggs::DocRef{.id = f.id, .score = f.score});
    if (!fed) {
      if (fed.error() == aggs::Err::Refused) throw AggsRefused{aggs_->refusal};
      throw BucketLimitPassed{};
    }
  }
  ++count_;
  if (!collect_hits_) return;
  const std::string_view id = f.id_kept ? f.id : json::copyText(mr_, f.id);
  out_.matches.push_back(
      Match{.id = id, .score = f.score, .keys = keysOf(mr_, sort_, f.row, id), .ord = f.ord});
}

Step Collector::unscored(const dsl::Query* query, const std::optional<ColumnList>& cols) {
  auto cached = viaCache(query);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) return std::move(**cached);
  if (opts_.trace != nullptr) opts_.trace->putColumnCacheIneligible();
  if (cols && (plan_.kind() == Kind::filter_only || plan_.kind() == Kind::scan_all)) {
    auto batched = viaQuery(*cols);
    if (!batched) return std::unexpected(batched.error());
    if (*batched) return std::move(**batched);
  }
  if (opts_.trace != nullptr) opts_.trace->putIteratorScan();
  return viaIterator(query, cols);
}

std::optional<Collector::Cached> Collector::openCache(std::pmr::vector<std::string_view>& wanted) {
  const auto& table = *ctx_.table;
  for (const SortSpec& s : sort_) {
    if (readsField(s)) wanted.push_back(s.field);
  }
  std::pmr::vector<const index::mapping::FieldDef*> fields(&mr_);
  for (std::string_view p : wanted) {
    const auto* f = cacheDef(table, p);
    if (f == nullptr) return std::nullopt;
    if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  }
  auto docs = st_.coll.docCount();
  // An index whose size is unknown is read from the store.
  if (!docs) return std::nullopt;
  if (*docs > colcache::kMaxRows) return std::nullopt;
  colcache::IndexCache* cache = colcache::cacheOf(st_);
  if (cache == nullptr) return std::nullopt;
  const std::uint64_t version = st_.mutation_version.load(std::memory_order_acquire);
  auto snap = cache->acquire(st_.coll, table, version, fields);
  // A failed build only closes this road: the search goes on without the cache, and the
  // store is asked again by the next one.
  if (!snap) return std::nullopt;
  Cached c{.snap = std::move(*snap),
           .typed = std::nullopt,
           .sort_cols = std::pmr::vector<const colcache::Column*>(&mr_)};
  if (aggs_ != nullptr) {
    c.typed = planTypedAggs(mr_, table, *c.snap, *aggs_);
    if (!c.typed) return std::nullopt;
  }
  c.sort_cols.reserve(sort_.size());
  for (const SortSpec& s : sort_) {
    const colcache::Column* col = nullptr;
    if (readsField(s)) {
      if (const auto* f = cacheDef(table, s.field)) col = c.snap->get(f->path);
    }
    c.sort_cols.push_back(col);
  }
  return c;
}

std::pmr::vector<SortKey> Collector::cachedKeys(const Cached& c, std::size_t row,
                                                std::string_view id) {
  std::pmr::vector<SortKey> keys(&mr_);
  keys.reserve(sort_.size());
  for (std::size_t i = 0; i < sort_.size(); ++i) {
    const colcache::Column* col = c.sort_cols[i];
    SortKey k;
    if (sort_[i].is_id) {
      keys.push_back({.kind = SortKey::Kind::str, .str = id});
      continue;
    }
    if (col != nullptr && !col->isNull(row)) {
      switch (col->kind) {
        case colcache::Column::Kind::strs:
          if (auto t = col->strAt(row))
            k = {.kind = SortKey::Kind::str, .str = json::copyText(mr_, *t)};
          break;
        case colcache::Column::Kind::ints:
          // Long and date cells stay integers: 2^53 + 1 must not tie with 2^53.
          k = {.kind = SortKey::Kind::int_, .i = col->ints[row], .str = {}};
          break;
        case colcache::Column::Kind::floats:
          k = {.kind = SortKey::Kind::num, .num = col->floats[row], .str = {}};
          break;
      }
    }
    keys.push_back(settleKey(sort_[i], k));
  }
  return keys;
}

std::expected<std::optional<Collected>, Error> Collector::viaCache(const dsl::Query* query) {
  const std::uint64_t start = sync::monotonicNs();
  const Kind kind = plan_.kind();
  if (kind != Kind::scan_all && kind != Kind::filter_only) return std::nullopt;
  // A scan of everything matches every row whatever its query tree says.
  const dsl::Query* pred_query = kind == Kind::filter_only ? query : nullptr;
  std::pmr::vector<std::string_view> wanted(&mr_);
  if (pred_query != nullptr) {
    if (!cachePredOk(ctx_, *pred_query)) return std::nullopt;
    dsl::collectFields(*pred_query, wanted);
  }
  if (aggs_ != nullptr) {
    const auto paths = aggs_->fieldPaths(mr_);
    wanted.insert(wanted.end(), paths.begin(), paths.end());
  }
  auto cached = openCache(wanted);
  if (!cached) return std::nullopt;
  const colcache::Snapshot& snap = *cached->snap;
  if (snap.row_count > opts_.limits.scan_max_docs) {
    return refuse(Err::IllegalArgument, kScanLimitReason);
  }
  std::optional<CachePred> pred;
  if (pred_query != nullptr) pred = compileCachePred(mr_, ctx_, snap, *pred_query);
  TypedAggs* typed = cached->typed ? &*cached->typed : nullptr;

  if (!collect_hits_ && typed == nullptr && !pred && slice_ == nullptr) {
    count_ = snap.row_count;
  } else {
    if (collect_hits_) out_.matches.reserve(pred ? 0 : snap.row_count);
    for (std::size_t r = 0; r < snap.row_count; ++r) {
      if (pred && !pred->eval(r)) continue;
      if (!mine(snap.pks[r])) continue;
      if (typed != nullptr) typedRow(mr_, *typed, r);
      ++count_;
      if (!collect_hits_) continue;
      const std::string_view id = json::copyText(mr_, snap.pks[r]);
      out_.matches.push_back(
          Match{.id = id, .score = 1.0, .keys = cachedKeys(*cached, r, id), .ord = r});
    }
  }
  if (typed != nullptr) typedAggsFinish(mr_, *typed);
  if (opts_.trace != nullptr) opts_.trace->stageCollectColumnCache(start, out_.matches.size());
  return done(count_, true);
}

std::expected<std::optional<Collected>, Error> Collector::viaCacheScored(const ExecResult& res) {
  const std::uint64_t start = sync::monotonicNs();
  if (aggs_ == nullptr && sort_.empty()) return std::nullopt;
  std::pmr::vector<std::string_view> wanted(&mr_);
  if (aggs_ != nullptr) {
    const auto paths = aggs_->fieldPaths(mr_);
    wanted.insert(wanted.end(), paths.begin(), paths.end());
  }
  const bool sorts_fields = std::any_of(sort_.begin(), sort_.end(), readsField);
  // Nothing to read from a column: the chunked feed has no fields to read either.
  if (wanted.empty() && !sorts_fields) return std::nullopt;
  auto cached = openCache(wanted);
  if (!cached) return std::nullopt;
  const colcache::Snapshot& snap = *cached->snap;
  TypedAggs* typed = cached->typed ? &*cached->typed : nullptr;

  for (std::size_t i = 0; i < res.ids.size(); ++i) {
    auto found = snap.pk_index.find(res.ids[i]);
    // A hit written after the snapshot was built is not in it; it is left out entirely.
    if (found == snap.pk_index.end()) continue;
    if (!mine(res.ids[i])) continue;
    const std::size_t row = found->second;
    if (typed != nullptr) typedRow(mr_, *typed, row);
    ++count_;
    if (!collect_hits_) continue;
    const std::string_view id = json::copyText(mr_, res.ids[i]);
    const std::size_t ord = out_.matches.size();
    out_.matches.push_back(
        Match{.id = id, .score = res.scoreAt(i), .keys = cachedKeys(*cached, row, id), .ord = ord});
  }
  if (typed != nullptr) typedAggsFinish(mr_, *typed);
  if (opts_.trace != nullptr) {
    opts_.trace->stageCollectScoredCacheFed(start, out_.matches.size());
  }
  return done(res.total, res.total_exact);
}

std::expected<std::optional<Collected>, Error> Collector::viaQuery(const ColumnList& cols) {
  const std::uint64_t start = sync::monotonicNs();
  const auto* filter_plan = plan_.as<planner::Plan::FilterOnly>();
  const std::string_view filter = filter_plan != nullptr ? filter_plan->filter : "_seq >= 0";
  const auto names = columnNames(mr_, cols);
  // The store takes a 32-bit topk; an answer that fills it may have been cut short.
  const std::uint64_t want = std::min({opts_.limits.scan_max_docs, opts_.limits.topk_cap,
                                       std::uint64_t{std::numeric_limits<std::int32_t>::max()}});
  // The store builds every match with its columns in its own memory before one is read here:
  // that is counted in the request's budget first, as at most every document of the index.
  // Without room for it the iterator, which reads one document at a time, does the work.
  const std::uint64_t most = std::min(want, st_.coll.docCount().value_or(want));
  mem_budget::Hold held(mr_);
  if (!held.tryResize(static_cast<std::size_t>(
          std::min<std::uint64_t>(most * storeDocBytes(names.size()), SIZE_MAX))))
    return std::nullopt;
  auto res = st_.coll.query({.filter = filter,
                             .output_fields = std::span<const std::string_view>(names),
                             .topk = static_cast<std::int32_t>(want)});
  // The iterator reads the same documents.
  if (!res) return std::nullopt;
  const std::size_t n = res->count();
  // What came back is counted from here on, the guess given back.
  if (!held.resize(n * storeDocBytes(names.size()))) throw std::bad_alloc();
  if (n >= opts_.limits.scan_max_docs) {
    return refuse(Err::IllegalArgument, kScanLimitReason);
  }
  if (n >= want) return std::nullopt;

  ScratchArena scratch;
  for (std::size_t i = 0; i < n; ++i) {
    scratch.reset();
    const store::DocView doc = res->at(i);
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
    // Failing that, the counted matches stand in for the document count.
    if (auto docs = st_.coll.docCount()) total = *docs;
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
  if (!it) return std::unexpected(storeError(it.error()));

  // The whole query, not only a residual: nothing was filtered by the store on this road.
  const bool evaluate = plan_.kind() == Kind::filter_only || plan_.kind() == Kind::scan_predicate;
  const dsl::Query* pred = evaluate ? query : nullptr;
  ScratchArena scratch;
  std::uint64_t read = 0;
  for (;;) {
    auto next = it->next();
    if (!next) return std::unexpected(storeError(next.error()));
    if (!*next) break;
    const IteratedDoc doc{**next};
    if (read >= opts_.limits.scan_max_docs) return refuse(Err::IllegalArgument, kScanLimitReason);
    ++read;
    if (read % kDeadlineEvery == 0 && deadlinePassed(opts_)) return std::unexpected(timeoutError());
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
    auto id = doc.v.pk(scratch.mr());
    if (!id) continue;
    if (pred != nullptr) {
      auto ok = fallback::eval(ctx_, *id, row, *pred);
      if (!ok && ok.error() == fallback::Err::Timeout) return std::unexpected(timeoutError());
      if (!ok)
        return refuse(Err::Unsupported, "a query that cannot be checked document by document");
      if (!*ok) continue;
    }
    accept({.row = &row, .id = *id, .ord = static_cast<std::size_t>(count_)});
  }
  it->close();
  return done(count_, true);
}

Step Collector::scored(const dsl::Query* residual, const std::optional<ColumnList>& cols) {
  // Every hit is needed: sorting, aggregations and residual checks see all of them.
  auto run = executePlan(st_, mr_, plan_,
                         {.extract_upto = std::numeric_limits<std::size_t>::max(),
                          .total_cap = kMaxResultWindow,
                          .knn_ef_default = opts_.limits.knn_ef_default,
                          .knn_score_os3 = opts_.knn_score_os3,
                          .exact_total = exact_total_});
  if (!run) return std::unexpected(std::move(run.error()));
  const ExecResult& res = *run;
  if (residual == nullptr) {
    // A residual must be checked on each hit's source, which the cache does not hold.
    auto cached = viaCacheScored(res);
    if (!cached) return std::unexpected(cached.error());
    if (*cached) return std::move(**cached);
  }
  return chunked(res, residual, cols);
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
      if (!docs) return std::unexpected(storeError(docs.error()));
      std::pmr::unordered_map<std::string_view, json::Value> rows(&chunk.mr());
      rows.reserve(docs->count());
      for (std::size_t i = 0; i < docs->count(); ++i) {
        const store::DocView doc = docs->at(i);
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
    if (!texts) return std::unexpected(std::move(texts.error()));
    for (std::size_t i = 0; i < len && i < texts->size(); ++i) {
      scratch.reset();
      auto doc = json::parse(scratch.mr(), (*texts)[i]);
      if (!doc) continue;
      if (residual != nullptr) {
        // A residual that cannot be checked on this document drops the hit, not the search.
        auto ok = fallback::eval(ctx_, ids[i], *doc, *residual);
        if (!ok && ok.error() == fallback::Err::Timeout) return std::unexpected(timeoutError());
        if (!ok || !*ok) continue;
      }
      accept(
          {.row = &*doc, .id = ids[i], .score = page[i].score, .ord = base + i, .id_kept = true});
    }
  }
  // The hits checked were all the store ranked; past its cap more may match.
  if (residual != nullptr) return done(count_, res.total_exact);
  return done(res.total, res.total_exact);
}

}  // namespace

std::expected<Collected, Error> collectMatches(std::pmr::memory_resource& mr,
                                               const ScanJob& job) try {
  const planner::Plan& plan = *job.plan;
  // Typed columns are read only when they hold everything the search reads of a document:
  // not for aggregations that need whole sources, per-document predicates or residuals.
  std::optional<ColumnList> cols;
  const bool whole_sources = job.aggs != nullptr && job.aggs->needsSource();
  if (!whole_sources && plan.kind() != Kind::scan_predicate && job.residual == nullptr) {
    cols = planColumns(mr, {.table = job.ctx->table,
                            .plan = &plan,
                            .query = job.query,
                            .sort = job.sort,
                            .aggs = job.aggs});
  }
  Collector c(mr, job);
  switch (plan.kind()) {
    case Kind::scan_all:
    case Kind::filter_only:
    case Kind::scan_predicate:
      return c.unscored(job.query, cols);
    default:
      return c.scored(job.residual, cols);
  }
} catch (const BucketLimitPassed&) {
  return std::unexpected(tooManyBuckets(job.opts->limits.max_buckets));
} catch (const AggsRefused& r) {
  return refuse(Err::IllegalArgument, r.reason);
}

}  // namespace kvl::search::executor
