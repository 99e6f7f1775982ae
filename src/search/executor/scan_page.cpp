// The scan path after collection: global aggregations, search_after, ordering, the page, its
// hits with inner hits and sort values, and the answer with its aggregations.
#include <algorithm>
#include <limits>
#include <new>
#include <unordered_map>

#include <boost/unordered/unordered_flat_set.hpp>

#include "engine/local.h"
#include "index/docvalues.h"
#include "search/executor/scan.h"
#include "search/executor/scan_counters.h"
#include "search/executor/scroll.h"
#include "search/fallback.h"
#include "sync.h"

namespace kvl::search::executor {

json::Value renderPageHit(std::pmr::memory_resource& mr, const PageHit& hit) {
  json::Value out = renderHit(mr, hit.parts);
  json::Object& o = out.objectRef();
  // With an explicit order a score would suggest a ranking the hits do not follow, unless
  // the request asks to see it.
  if (hit.sort_values && !hit.track_scores) o.set("_score", json::null());
  if (hit.inner_hits) o.appendUnique("inner_hits", *hit.inner_hits);
  if (hit.sort_values) o.appendUnique("sort", *hit.sort_values);
  return out;
}

namespace {

// Nothing when the search goes on, else the refusal that ends it.
using Step = std::optional<Error>;

// Global aggregations count every document of the index, matching or not, and terms that
// show keys without matches (min_doc_count 0) take their keys from every document, so they
// need a scan of their own.
Step feedGlobalAggs(engine::local::IndexState& st, std::pmr::memory_resource& mr,
                    const filter::Ctx& ctx, aggs::AggSet& set, const SearchOpts& opts) {
  const std::string_view source_col[] = {index::mapping::kSourceCol};
  auto it = st.coll.iterate(std::span<const std::string_view>(source_col));
  if (!it) return storeError(it.error());
  ScratchArena scratch;
  std::uint64_t read = 0;
  for (;;) {
    auto next = it->next();
    if (!next) return storeError(next.error());
    if (!*next) break;
    const IteratedDoc doc{**next};
    if (read >= opts.limits.scan_max_docs) {
      return Error(Err::IllegalArgument,
                   set.hasGlobal()
                       ? "global aggregation requires scanning more than scan.max-docs documents"
                       : "terms with min_doc_count 0 require scanning more than scan.max-docs "
                         "documents");
    }
    ++read;
    if (read % kDeadlineEvery == 0 && deadlinePassed(opts)) return timeoutError();
    scratch.reset();
    auto text = doc.v.getString(scratch.mr(), index::mapping::kSourceCol.data());
    if (!text) continue;
    auto parsed = json::parse(scratch.mr(), *text);
    if (!parsed) continue;
    const std::string_view id = doc.v.pk(scratch.mr()).value_or(std::string_view(""));
    auto fed = set.accumulateGlobal(mr, ctx, *parsed, aggs::DocRef{.id = id, .score = 1.0});
    if (!fed) {
      if (fed.error() == aggs::Err::Refused)
        return Error(Err::IllegalArgument, std::string(set.refusal));
      return tooManyBuckets(opts.limits.max_buckets);
    }
  }
  it->close();
  return std::nullopt;
}

// Keeps the matches that sort after the given sort values.
Step applySearchAfter(std::pmr::memory_resource& mr, std::span<const SortSpec> sort,
                      const json::Value& after, std::pmr::vector<Match>& matches) {
  const json::Array* values = after.asArray();
  if (values == nullptr || values->size() != sort.size()) {
    return Error(Err::IllegalArgument, "search_after must match the sort field count");
  }
  std::pmr::vector<SortKey> keys(&mr);
  keys.reserve(sort.size());
  double score = 0.0;
  // Past every match it ties with, so matches equal to the after point are dropped.
  std::size_t ord = std::numeric_limits<std::size_t>::max() - 1;
  for (std::size_t i = 0; i < sort.size(); ++i) {
    const json::Value& e = (*values)[i];
    if (sort[i].is_score) {
      score = json::asF64(e).value_or(0.0);
      keys.push_back(SortKey{});
    } else if (sort[i].is_doc) {
      // A hit shows its collection order for a _doc clause; handed back, it bounds that order,
      // so paging by _doc resumes right after the last hit instead of ending.
      if (auto o = json::asI64(e); o && *o >= 0) ord = static_cast<std::size_t>(*o);
      keys.push_back(SortKey{});
    } else {
      keys.push_back(clauseKey(mr, sort[i], e));
    }
  }
  std::erase_if(matches, [&](const Match& m) {
    return !keyLessThan(sort, {.keys = keys, .score = score, .ord = ord},
                        {.keys = m.keys, .score = m.score, .ord = m.ord});
  });
  return std::nullopt;
}

// Orders the matches so that the first `need` are the page's and its predecessors', in order.
void order(std::span<Match> matches, std::size_t need, std::span<const SortSpec> sort,
           const SearchOpts& opts) {
  const std::uint64_t start = sync::monotonicNs();
  const std::size_t n = matches.size();
  // A heap of `need` entries beats sorting everything when only a small prefix is shown; a
  // scroll pages through every match, so it needs them all in order.
  if (!opts.scroll_ttl_ns && need < n / 2 && need <= kTopKMax) {
    topKSelect(matches, need, sort);
    if (opts.trace != nullptr) opts.trace->stageSortTopK(start, need);
    return;
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [&](const Match& a, const Match& b) { return matchLess(sort, a, b); });
  if (opts.trace != nullptr) opts.trace->stageSortFull(start, n);
}

struct HitsInput {
  std::string_view index;
  const filter::Ctx* ctx = nullptr;
  std::span<const Match> page;
  std::span<const StoredDoc> docs;
  std::span<const SortSpec> sort;
  std::span<const dsl::Query::Nested* const> inner;
  const HitOptions* shape = nullptr;
  bool track_scores = false;
};

json::Value renderHits(std::pmr::memory_resource& mr, const HitsInput& in) {
  json::Value hits = json::arr(mr);
  for (std::size_t i = 0; i < in.page.size(); ++i) {
    const Match& m = in.page[i];
    const StoredDoc doc = i < in.docs.size() ? in.docs[i] : StoredDoc{};
    PageHit hit{.parts = {.index = in.index, .id = m.id, .score = m.score},
                .track_scores = in.track_scores};
    shapeHit(mr, *in.shape, in.ctx != nullptr ? in.ctx->table : nullptr, doc, hit.parts);
    if (!in.inner.empty()) {
      const json::Value doc_value = json::parse(mr, doc.source).value_or(json::obj(mr));
      hit.inner_hits = renderInnerHits(
          mr, {.ctx = in.ctx, .index = in.index, .id = m.id, .doc = &doc_value}, in.inner);
    }
    if (!in.sort.empty()) hit.sort_values = sortValues(mr, in.sort, m);
    hits.arrayRef().push_back(renderPageHit(mr, hit));
  }
  return hits;
}

// Where a new cursor starts, how many ids each later page takes, its keep-alive, and the total
// every page reports.
struct ScrollPage {
  std::size_t pos = 0;
  std::size_t size = 0;
  std::uint64_t ttl_ns = 0;
  HitsTotal total{};
  const json::Value* source_spec = nullptr;  // what of each source the pages show
  std::string_view hits_text;                // and what else a hit holds (hitOptionsText)
  std::span<const SortSpec> sort{};          // the order whose values the pages show
};

// Hands every match's id, score and sort values, in final order, to the store, so that every
// page shows its hits as the first one does; the id text comes back in the arena.
std::expected<std::string_view, ScrollStore::CreateErr> registerScroll(
    std::pmr::memory_resource& mr, const SearchOpts& opts, std::string_view index,
    std::span<const Match> matches, const ScrollPage& page) {
  std::pmr::vector<std::string_view> ids(&mr);
  std::pmr::vector<double> scores(&mr);
  std::pmr::vector<std::string_view> sorts(&mr);
  ids.reserve(matches.size());
  scores.reserve(matches.size());
  if (!page.sort.empty()) sorts.reserve(matches.size());
  for (const Match& m : matches) {
    ids.push_back(m.id);
    scores.push_back(m.score);
    if (page.sort.empty()) continue;
    auto text = json::stringify(mr, sortValues(mr, page.sort, m));
    if (!text) return std::unexpected(ScrollStore::CreateErr::OutOfMemory);
    sorts.push_back(*text);
  }
  // The whole source needs no spec to be kept; any other one goes along as its text.
  std::string_view spec_text;
  if (page.source_spec != nullptr && !sourceIsAll(*page.source_spec)) {
    auto text = json::stringify(mr, *page.source_spec);
    if (!text) return std::unexpected(ScrollStore::CreateErr::OutOfMemory);
    spec_text = *text;
  }
  auto id = opts.store->create({.caller = {.owner = opts.scroll_owner, .share = opts.scroll_share},
                                .index = index,
                                .ids = ids,
                                .pos = page.pos,
                                .size = page.size,
                                .ttl_ns = page.ttl_ns,
                                .total = page.total,
                                .source_spec = spec_text,
                                .hit_options = page.hits_text,
                                .scores = scores,
                                .sorts = sorts,
                                .sorted = !page.sort.empty()});
  if (!id) return std::unexpected(id.error());
  return json::copyText(mr, *id);
}

// Keeps, in order, the first match of each value of the collapse field (documents without a
// value make one group of their own) until `need` groups are kept. The field's column is read
// for a chunk of matches at a time, so a page of groups reads only as far as it has to.
Step collapseMatches(engine::local::IndexState& st, std::pmr::memory_resource& mr,
                     const index::mapping::FieldDef& field, std::pmr::vector<Match>& matches,
                     std::size_t need) {
  using Alloc = std::pmr::polymorphic_allocator<std::string_view>;
  boost::unordered_flat_set<std::string_view, boost::hash<std::string_view>, std::equal_to<>, Alloc>
      seen{Alloc(&mr)};
  std::pmr::vector<Match> kept(&mr);
  ColumnList cols(&mr);
  cols.push_back(&field);
  const std::string_view names[] = {field.col};
  ScratchArena chunk;
  for (std::size_t base = 0; base < matches.size() && kept.size() < need; base += kScoredChunk) {
    chunk.reset();
    const std::size_t len = std::min(kScoredChunk, matches.size() - base);
    std::pmr::vector<std::string_view> ids(&chunk.mr());
    ids.reserve(len);
    for (std::size_t i = 0; i < len; ++i) ids.push_back(matches[base + i].id);
    auto docs = st.coll.fetchFields({.ids = ids, .cols = names});
    if (!docs) return storeError(docs.error());
    // id -> the value's JSON text, the group it belongs to ("null": no value)
    std::pmr::unordered_map<std::string_view, std::string_view> keys(&chunk.mr());
    for (std::size_t i = 0; i < docs->count(); ++i) {
      const store::DocView doc = docs->at(i);
      auto id = doc.pk(chunk.mr());
      if (!id) continue;
      const json::Value row = buildRow(chunk.mr(), doc, cols);
      auto v = index::docvalues::lookupPath(row, field.path);
      if (!v) continue;
      auto text = json::stringify(chunk.mr(), *v);
      if (!text) throw std::bad_alloc();
      keys.emplace(*id, *text);
    }
    docs->deinit();
    for (std::size_t i = 0; i < len && kept.size() < need; ++i) {
      const Match& m = matches[base + i];
      auto k = keys.find(m.id);
      const std::string_view key = k != keys.end() ? k->second : std::string_view("null");
      if (seen.contains(key)) continue;
      seen.insert(json::copyText(mr, key));
      kept.push_back(m);
    }
  }
  matches = std::move(kept);
  return std::nullopt;
}

}  // namespace

Error tooManyBuckets(std::int64_t limit) {
  bumpCounter(scan_counters.too_many_buckets);
  Error e(Err::TooManyBuckets);
  e.limit = limit;
  return e;
}

void collectInnerHits(const dsl::Query& q, std::pmr::vector<const dsl::Query::Nested*>& out) {
  if (const auto* n = q.as<dsl::Query::Nested>()) {
    if (n->inner_hits) out.push_back(n);
    return;
  }
  const auto* b = q.as<dsl::Query::Bool>();
  if (b == nullptr) return;
  // must_not clauses match documents by what they do not hold: nothing to show.
  for (const auto* clauses : {&b->must, &b->should, &b->filter}) {
    for (const dsl::Query* c : *clauses) {
      if (c != nullptr) collectInnerHits(*c, out);
    }
  }
}

json::Value renderInnerHits(std::pmr::memory_resource& mr, const InnerHitsInput& in,
                            std::span<const dsl::Query::Nested* const> requests) {
  json::Value out = json::obj(mr);
  for (const dsl::Query::Nested* req : requests) {
    std::span<const json::Value> elements;
    auto at = index::docvalues::lookupPath(*in.doc, req->path);
    if (at) {
      if (const json::Array* a = at->asArray()) {
        elements = std::span<const json::Value>(*a);
      } else {
        elements = std::span<const json::Value>(&*at, 1);
      }
    }
    std::uint64_t count = 0;
    json::Value kept = json::arr(mr);
    for (std::size_t offset = 0; offset < elements.size(); ++offset) {
      const json::Value& el = elements[offset];
      if (!el.isObject()) continue;
      if (req->query != nullptr) {
        auto ok = fallback::evalNestedObject(*in.ctx, el, *req->query);
        if (!ok || !*ok) continue;
      }
      ++count;
      if (kept.arrayRef().size() >= req->inner_hits_size) continue;
      json::Value nested = json::obj(mr);
      nested.objectRef().appendUnique("field", json::str(req->path));
      nested.objectRef().appendUnique("offset", json::int_(static_cast<std::int64_t>(offset)));
      json::Value hit = json::obj(mr);
      json::Object& h = hit.objectRef();
      h.appendUnique("_index", json::str(in.index));
      h.appendUnique("_id", json::str(in.id));
      h.appendUnique("_nested", nested);
      h.appendUnique("_score", json::float_(1.0));
      h.appendUnique("_source", el);
      kept.arrayRef().push_back(hit);
    }
    json::Value total = json::obj(mr);
    total.objectRef().appendUnique("value", json::int_(static_cast<std::int64_t>(count)));
    total.objectRef().appendUnique("relation", json::str("eq"));
    json::Value body = json::obj(mr);
    body.objectRef().appendUnique("total", total);
    body.objectRef().appendUnique("max_score", count > 0 ? json::float_(1.0) : json::null());
    body.objectRef().appendUnique("hits", kept);
    json::Value wrapper = json::obj(mr);
    wrapper.objectRef().appendUnique("hits", body);
    out.objectRef().set(req->inner_hits_name.value_or(req->path), wrapper);
  }
  return out;
}

std::expected<SearchResult, Error> scanPathResult(std::pmr::memory_resource& mr, const ScanJob& job,
                                                  const PageParams& page) {
  engine::local::IndexState& st = *job.st;
  const filter::Ctx& ctx = *job.ctx;
  const std::span<const SortSpec> sort = job.sort;
  aggs::AggSet* const aggs = job.aggs;
  const SearchOpts& opts = *job.opts;
  const std::string_view index = page.index;
  if (aggs != nullptr && opts.limits.max_buckets >= 1) {
    // Buckets are counted as they are created, so a request over the limit stops early.
    std::pmr::polymorphic_allocator<aggs::BucketBudget> alloc(&mr);
    auto* budget = alloc.new_object<aggs::BucketBudget>(aggs::BucketBudget{
        .limit = static_cast<std::uint64_t>(opts.limits.max_buckets), .used = 0});
    if (!aggs->limitBuckets(*budget))
      return std::unexpected(tooManyBuckets(opts.limits.max_buckets));
  }

  auto collected = collectMatches(mr, job);
  if (!collected) return std::unexpected(std::move(collected.error()));
  Collected& c = *collected;

  if (aggs != nullptr && aggs->needsEveryDocument()) {
    if (auto refused = feedGlobalAggs(st, mr, ctx, *aggs, opts))
      return std::unexpected(std::move(*refused));
  }
  // Scores as the request weighs this index; "search_after" and a sort by score see them so.
  std::optional<double> max_tracked;
  for (Match& m : c.matches) {
    m.score *= page.boost;
    if (page.track_scores) max_tracked = max_tracked ? std::max(*max_tracked, m.score) : m.score;
  }
  if (page.search_after) {
    if (auto refused = applySearchAfter(mr, sort, *page.search_after, c.matches))
      return std::unexpected(std::move(*refused));
  }

  const std::size_t need = page.from > std::numeric_limits<std::size_t>::max() - page.size
                               ? std::numeric_limits<std::size_t>::max()
                               : page.from + page.size;
  // A scroll hands out every match later, so the whole list is ordered even for an empty page;
  // a collapse walks the matches in order until it has seen enough groups.
  const bool scrolling = opts.scroll_ttl_ns && opts.store != nullptr;
  if (!sort.empty() && (page.size != 0 || scrolling)) {
    order(c.matches, page.collapse != nullptr ? c.matches.size() : need, sort, opts);
  }
  if (page.collapse != nullptr && page.size != 0) {
    if (auto refused = collapseMatches(st, mr, *page.collapse, c.matches, need))
      return std::unexpected(std::move(*refused));
  }
  const std::size_t n = c.matches.size();
  const std::size_t end = std::min(need, n);
  const std::span<const Match> shown =
      page.from < n ? std::span<const Match>(c.matches).subspan(page.from, end - page.from)
                    : std::span<const Match>();

  // Only the source, unless a hit shows more.
  const HitOptions source_only = [&] {
    HitOptions o(mr);
    o.source_spec = page.source_spec;
    return o;
  }();
  const HitOptions& shape = page.hits != nullptr ? *page.hits : source_only;
  auto docs = fetchStored(st, mr, shown, shape.seq_no);
  if (!docs) return std::unexpected(std::move(docs.error()));

  // The cursor is registered before the bucket limit is tested: a refused search may leave
  // one behind, which simply expires.
  const HitsTotal total =
      clipTotal(HitsTotal{.value = static_cast<std::int64_t>(std::min<std::uint64_t>(
                              c.total, std::numeric_limits<std::int64_t>::max())),
                          .exact = c.total_exact},
                page.total_cap);
  std::optional<std::string_view> scroll_id;
  if (scrolling) {
    auto id = registerScroll(mr, opts, index, c.matches,
                             {.pos = end,
                              .size = page.size,
                              .ttl_ns = *opts.scroll_ttl_ns,
                              .total = total,
                              .source_spec = &shape.source_spec,
                              .hits_text = page.hits_text,
                              .sort = sort});
    if (!id) {
      if (id.error() == ScrollStore::CreateErr::TooMany)
        return std::unexpected(Err::TooManyScrolls);
      return std::unexpected(Err::OutOfMemory);
    }
    scroll_id = *id;
  }

  std::pmr::vector<const dsl::Query::Nested*> inner(&mr);
  if (job.query != nullptr) collectInnerHits(*job.query, inner);

  // Accumulation counted every bucket it created; this also covers buckets made another way.
  if (aggs != nullptr && opts.limits.max_buckets >= 1 &&
      aggs->countBuckets() > static_cast<std::uint64_t>(opts.limits.max_buckets)) {
    return std::unexpected(tooManyBuckets(opts.limits.max_buckets));
  }

  SearchResult out(mr);
  out.hits = renderHits(mr, {.index = index,
                             .ctx = &ctx,
                             .page = shown,
                             .docs = *docs,
                             .sort = sort,
                             .inner = inner,
                             .shape = &shape,
                             .track_scores = page.track_scores});
  if (sort.empty() || page.track_scores) {
    out.scores.reserve(shown.size());
    for (const Match& m : shown) out.scores.push_back(m.score);
  }
  if (!sort.empty()) out.sorted.assign(shown.begin(), shown.end());
  const std::uint64_t now = sync::monotonicNs();
  out.took_ms = static_cast<std::int64_t>((now > page.t0 ? now - page.t0 : 0) / 1000000);
  out.trace = opts.trace;
  out.total = total;
  out.max_score = sort.empty() ? pageMaxScore(shown) : max_tracked;
  out.aggs = aggs;
  out.scroll_id = scroll_id;
  return out;
}

std::expected<json::Value, Error> runScanPath(std::pmr::memory_resource& mr, const ScanJob& job,
                                              const PageParams& page) {
  auto result = scanPathResult(mr, job, page);
  if (!result) return std::unexpected(std::move(result.error()));
  return renderResult(mr, *result, job.opts->typed_keys);
}

}  // namespace kvl::search::executor
