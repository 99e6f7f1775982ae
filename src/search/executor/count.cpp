// Count and delete by query on one index or alias.
//
// A count runs the request's query the cheapest way that still gives an exact number where
// one is promised: the collection's own statistics for "everything", the vector store for
// filters and scored queries, and the scan-path collector where something is left to check per
// document. A delete by query removes what a store filter expresses exactly through the
// engine's delete-by-filter path (which logs the operation for replication), after reading back
// the documents the filter selects and checking their sources against the query. Every other
// query it answers (text ranked by the store, clauses checked per document, fields the mapping
// does not know, a filter a stored source reads otherwise) is run on the search road, which
// checks each candidate's source, and the documents it finds are deleted by id, each deletion
// logged as a bulk deletion's is. Nearest-neighbour and ids queries are refused.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <string>

#include <fmt/format.h>

#include "engine/local.h"
#include "search/datemath.h"
#include "search/dsl.h"
#include "search/executor.h"
#include "search/executor/scan.h"
#include "search/fallback.h"
#include "search/filter.h"
#include "search/planner.h"
#include "store/zvec.h"
#include "sync.h"

namespace kvl::search::executor {
namespace {

using engine::local::Engine;
using engine::local::IndexState;
using planner::Plan;

// Ends the step with a failed store call, carrying the store's text of the failure.
std::unexpected<Error> storeFailure(std::pmr::memory_resource& /*mr*/, Error e) {
  return std::unexpected(std::move(e));
}

std::unexpected<Error> refuse(Err code, std::string_view text) {
  return std::unexpected(Error(code, std::string(text)));
}

std::unexpected<Error> unknownIndex(std::string_view index) {
  return refuse(Err::IndexNotFound, index);
}

// The body's "query" member when the body is an object that has one.
std::optional<json::Value> queryOf(const std::optional<json::Value>& body) noexcept {
  if (!body || !body->isObject()) return std::nullopt;
  return json::get(*body, "query");
}

// The parsed query, or the refusal of it.
std::expected<dsl::Query*, Error> parseQuery(std::pmr::memory_resource& mr, const json::Value& v) {
  std::string_view why;
  auto q = dsl::parse(mr, v, &why);
  if (q) return *q;
  if (q.error() == dsl::Err::Refused) return refuse(Err::IllegalArgument, why);
  return refuse(Err::BadRequest, why.empty() ? "failed to parse query" : why);
}

std::string_view reasonOf(const Plan& plan) noexcept {
  if (const auto* u = plan.as<Plan::Unsupported>()) return u->reason;
  if (const auto* b = plan.as<Plan::Bad>()) return b->reason;
  return {};
}

// A plan that can never run: bad queries are the client's fault, unsupported ones ours.
std::unexpected<Error> refusePlan(const Plan& plan) {
  return refuse(plan.kind() == Plan::Kind::bad ? Err::BadRequest : Err::Unsupported,
                reasonOf(plan));
}

// A count reads every match it has to, whatever the server's scan limit and k-NN settings
// say for searches: a count has no page to cut, so it runs under the built-in limits, without
// a bucket limit, but within the request's deadline and only while its client waits.
SearchOpts countOpts(const SearchOpts& request) {
  SearchOpts o;
  o.limits.max_buckets = 0;
  o.deadline_ns = request.deadline_ns;
  o.client = request.client;
  return o;
}

struct CountIn {
  IndexState* st = nullptr;
  const filter::Ctx* ctx = nullptr;
  const Plan* plan = nullptr;
  const dsl::Query* query = nullptr;
  const dsl::Query* residual = nullptr;
  const SearchOpts* opts = nullptr;
};

// Counts what the collector finds, every match of a text plan read.
std::expected<std::uint64_t, Error> viaCollector(std::pmr::memory_resource& mr, const CountIn& in) {
  const SearchOpts opts = countOpts(*in.opts);
  auto got = collectMatches(mr, ScanJob{.st = in.st,
                                        .ctx = in.ctx,
                                        .plan = in.plan,
                                        .query = in.query,
                                        .residual = in.residual,
                                        .sort = {},
                                        .aggs = nullptr,
                                        .opts = &opts,
                                        .collect_hits = false,
                                        .exact_total = true});
  if (!got) return std::unexpected(std::move(got.error()));
  return got->total;
}

// Filter and text plans are counted by the store to the last match, without ranking where it
// can; nearest-neighbour plans count the hits their k gives.
std::expected<std::uint64_t, Error> viaStore(std::pmr::memory_resource& mr, const CountIn& in) {
  auto ran = executePlan(*in.st, mr, *in.plan,
                         {.extract_upto = 0,
                          .total_cap = Limits{}.total_cap,
                          .knn_ef_default = in.opts->limits.knn_ef_default,
                          .knn_score_os3 = in.opts->knn_score_os3,
                          .exact_total = true});
  if (!ran) return std::unexpected(std::move(ran.error()));
  return ran->total;
}

std::expected<std::uint64_t, Error> countPlan(std::pmr::memory_resource& mr, const CountIn& in) {
  const Plan& plan = *in.plan;
  if (in.residual != nullptr) {
    if (plan.kind() == Plan::Kind::bad || plan.kind() == Plan::Kind::unsupported)
      return refusePlan(plan);
    return viaCollector(mr, in);
  }
  switch (plan.kind()) {
    case Plan::Kind::empty:
      return 0;
    case Plan::Kind::scan_all: {
      auto n = in.st->coll.docCount();
      return n ? *n : 0;
    }
    case Plan::Kind::scan_predicate:
      return viaCollector(mr, in);
    default:
      // Plans that cannot run get their refusal from plan execution.
      return viaStore(mr, in);
  }
}

json::Value countAnswer(std::pmr::memory_resource& mr, std::uint64_t n) {
  json::Value out = json::obj(mr);
  json::Object& o = out.objectRef();
  o.appendUnique("count", json::int_(static_cast<std::int64_t>(n)));
  json::Value shards = json::obj(mr);
  json::Object& s = shards.objectRef();
  s.appendUnique("total", json::int_(1));
  s.appendUnique("successful", json::int_(1));
  s.appendUnique("skipped", json::int_(0));
  s.appendUnique("failed", json::int_(0));
  o.appendUnique("_shards", shards);
  return out;
}

// The summary clients of the delete-by-query endpoint read. One batch, no retries and no
// throttling ever happen here, so those members are constants.
json::Value deleteAnswer(std::pmr::memory_resource& mr, const DeleteSummary& d) {
  const auto n = json::int_(static_cast<std::int64_t>(d.deleted));
  json::Value out = json::obj(mr);
  json::Object& o = out.objectRef();
  o.appendUnique("took", json::int_(d.took_ms));
  o.appendUnique("timed_out", json::boolean(false));
  o.appendUnique("total", n);
  o.appendUnique("deleted", n);
  o.appendUnique("batches", json::int_(1));
  o.appendUnique("version_conflicts", json::int_(0));
  o.appendUnique("noops", json::int_(0));
  json::Value retries = json::obj(mr);
  retries.objectRef().appendUnique("bulk", json::int_(0));
  retries.objectRef().appendUnique("search", json::int_(0));
  o.appendUnique("retries", retries);
  o.appendUnique("throttled_millis", json::int_(0));
  o.appendUnique("requests_per_second", json::float_(-1.0));
  o.appendUnique("throttled_until_millis", json::int_(0));
  o.appendUnique("failures", json::arr(mr));
  return out;
}

// The first field the query names that the mapping does not know (neither the path nor the
// object holding it). The store has no column for such a field, so a store filter reads it as
// missing everywhere, while the documents may well hold it: "must_not" on it would select
// documents that have the excluded value.
std::optional<std::string_view> unmappedField(std::pmr::memory_resource& mr,
                                              const index::mapping::FieldTable& t,
                                              const dsl::Query& q) {
  dsl::List<std::string_view> paths(&mr);
  dsl::collectFields(q, paths);
  for (std::string_view p : paths) {
    if (t.byPath(p) != nullptr) continue;
    const auto dot = p.rfind('.');
    if (dot != std::string_view::npos && t.byPath(p.substr(0, dot)) != nullptr) continue;
    return p;
  }
  return std::nullopt;
}

// Documents whose stored source is read per batch while a deletion is checked.
constexpr std::size_t kCheckBatch = 512;

// Whether every document the store filter selects matches the query as its stored source
// reads. Filters stand in for the query on columns, and a column can hold less than the
// source (a list in a single-valued field, say); a deletion must never reach a document the
// query does not match, so the filter's choice is read back and checked before anything goes.
std::expected<bool, Error> filterConfirmed(IndexState& st, std::pmr::memory_resource& mr,
                                           const filter::Ctx& ctx, const dsl::Query& q,
                                           std::string_view filter, const SearchOpts& opts) {
  namespace zv = store;
  auto fail = [](const zv::Error& e) { return std::unexpected(storeError(e)); };
  auto n = st.coll.docCount();
  if (!n) return fail(n.error());
  if (*n == 0) return true;
  const std::span<const std::string_view> ids_only{};
  auto hits =
      st.coll.query({.filter = filter,
                     .output_fields = ids_only,
                     .topk = static_cast<std::int32_t>(std::min<std::uint64_t>(*n, INT32_MAX))});
  if (!hits) return fail(hits.error());
  std::pmr::vector<std::string_view> ids(&mr);
  ids.reserve(hits->count());
  for (std::size_t i = 0; i < hits->count(); ++i) {
    if (auto pk = hits->at(i).pk(mr)) ids.push_back(*pk);
  }
  hits->deinit();

  constexpr std::string_view kSourceCol[] = {"_source"};
  for (std::size_t at = 0; at < ids.size(); at += kCheckBatch) {
    if (deadlinePassed(opts)) return std::unexpected(timeoutError());
    // Sources live only while their batch is checked.
    std::pmr::monotonic_buffer_resource scratch;
    const std::span<const std::string_view> batch(ids.data() + at,
                                                  std::min(kCheckBatch, ids.size() - at));
    auto docs = st.coll.fetchFields({.ids = batch, .cols = kSourceCol});
    if (!docs) return fail(docs.error());
    for (std::size_t i = 0; i < docs->count(); ++i) {
      auto text = docs->at(i).getString(scratch, "_source");
      auto src = json::parse(scratch, text.value_or("{}"));
      if (!src) return false;
      auto hit = fallback::eval(ctx, *src, q);
      if (!hit && hit.error() == fallback::Err::Timeout) return std::unexpected(timeoutError());
      if (!hit || !*hit) return false;
    }
  }
  return true;
}

// Milliseconds since `t0` (a monotonic reading; 0 when it was not taken).
std::int64_t elapsedMs(std::uint64_t t0) {
  const std::uint64_t now = sync::monotonicNs();
  return t0 == 0 || now < t0 ? 0 : static_cast<std::int64_t>((now - t0) / 1'000'000);
}

// Ids handed to one engine deletion call.
constexpr std::size_t kDeleteBatch = 1000;
// A round that found fewer matches than this found them all: every road that may stop short
// (the store's ranked hits) reads at least this many.
constexpr std::uint64_t kWholeRound = static_cast<std::uint64_t>(kMaxResultWindow);
// Rounds of one deletion at most; each one deletes what the last left.
constexpr int kMaxDeleteRounds = 10000;

// Deletes the documents the search road finds for the query (ranked, checked per document, or
// both), by their ids, as a bulk deletion of them would: each deletion is logged for
// replication. Where the search may have stopped short of every match, the query runs again
// over what is left, until a round finds none or deletes none.
std::expected<std::uint64_t, Error> deleteMatches(Engine& eng, IndexState& st,
                                                  std::pmr::memory_resource& mr,
                                                  const CountIn& in, std::string_view index) {
  const SearchOpts opts = countOpts(*in.opts);
  std::uint64_t deleted = 0;
  for (int round = 0; round < kMaxDeleteRounds; ++round) {
    auto got = collectMatches(mr, ScanJob{.st = in.st,
                                          .ctx = in.ctx,
                                          .plan = in.plan,
                                          .query = in.query,
                                          .residual = in.residual,
                                          .sort = {},
                                          .aggs = nullptr,
                                          .opts = &opts,
                                          .collect_hits = true});
    if (!got) return std::unexpected(std::move(got.error()));
    std::pmr::vector<std::string_view> ids(&mr);
    ids.reserve(got->matches.size());
    for (const Match& m : got->matches) ids.push_back(m.id);
    if (ids.empty()) break;
    // A state that has left the registry no longer owns its name.
    if (st.doomed.load(std::memory_order_acquire)) return unknownIndex(index);
    std::uint64_t this_round = 0;
    for (std::size_t at = 0; at < ids.size(); at += kDeleteBatch) {
      if (deadlinePassed(*in.opts)) return std::unexpected(timeoutError());
      const std::span<const std::string_view> batch(ids.data() + at,
                                                    std::min(kDeleteBatch, ids.size() - at));
      // By the index's own name: an alias is local to this node and means nothing to the
      // replicas that repeat the logged deletions.
      auto out = eng.bulkDeleteDocs(mr, st.name, batch);
      if (!out) {
        switch (out.error().err) {
          case engine::local::Err::IndexNotFound:
            return unknownIndex(index);
          case engine::local::Err::OutOfMemory:
            return std::unexpected(Err::OutOfMemory);
          default:
            return storeFailure(mr, Error(Err::Engine, out.error().text));
        }
      }
      for (const auto& r : *out) {
        if (r.err && *r.err == engine::local::Err::IndexNotFound) return unknownIndex(index);
        if (r.err && *r.err == engine::local::Err::NoSpace)
          return storeFailure(mr, Error(Err::Engine, "no space left on device"));
        if (r.deleted) ++this_round;
      }
    }
    deleted += this_round;
    if (this_round == 0 || (got->total_exact && ids.size() < kWholeRound)) break;
  }
  return deleted;
}

// Every document: the sequence column is set on each stored document.
constexpr std::string_view kEveryDocument = "_seq >= 0";

}  // namespace

std::expected<std::uint64_t, Error> countIndex(engine::local::Engine& eng,
                                               std::pmr::memory_resource& mr,
                                               std::string_view index,
                                               const std::optional<json::Value>& body,
                                               const SearchOpts& opts) {
  auto pinned = eng.acquire(index);
  if (!pinned) return std::unexpected(pinFailure(pinned.error(), index));
  IndexState& st = **pinned;
  const store::ThreadDeadline store_deadline(opts.deadline_ns);

  const filter::Ctx ctx{.arena = &mr,
                        .table = &st.snap().table,
                        .now_ms = datemath::nowMs(),
                        .deadline_ns = opts.deadline_ns};
  Plan plan{Plan::ScanAll{}};
  dsl::Query* query = nullptr;
  dsl::Query* residual = nullptr;
  if (auto qv = queryOf(body)) {
    auto parsed = parseQuery(mr, *qv);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    query = *parsed;
    if (auto too_many = clauseRefusal(query, nullptr, opts.limits))
      return std::unexpected(*too_many);
    planner::resolveTextForms(ctx, *query);
    if (auto too_many = clauseRefusal(query, nullptr, opts.limits))
      return std::unexpected(*too_many);
    planner::resolveZeroTerms(ctx, *query);
    plan = planner::planEx(ctx, *query, &residual);
    ensureFtsForPlan(eng, st, plan);
  }

  const CountIn in{
      .st = &st, .ctx = &ctx, .plan = &plan, .query = query, .residual = residual, .opts = &opts};
  return countPlan(mr, in);
}

std::expected<json::Value, Error> runCount(engine::local::Engine& eng,
                                           std::pmr::memory_resource& mr, std::string_view index,
                                           const std::optional<json::Value>& body,
                                           const SearchOpts& opts) {
  auto counted = countIndex(eng, mr, index, body, opts);
  if (!counted) return std::unexpected(std::move(counted.error()));
  return countAnswer(mr, *counted);
}

std::expected<DeleteSummary, Error> deleteByQueryIndex(engine::local::Engine& eng,
                                                       std::pmr::memory_resource& mr,
                                                       std::string_view index,
                                                       const std::optional<json::Value>& body,
                                                       const SearchOpts& opts) {
  const std::uint64_t t0 = sync::monotonicNs();
  // Deleting every document is never a default: the query must be spelled out.
  const auto qv = queryOf(body);
  if (!qv) return refuse(Err::BadRequest, "_delete_by_query requires a query");

  auto pinned = eng.acquire(index);
  if (!pinned) return std::unexpected(pinFailure(pinned.error(), index));
  // The pin is held until the deletion is done: the filter was written against this index's
  // fields, so it must reach this index and no other (an alias may be re-pointed, an index
  // deleted and created again under its name) while the state cannot be freed under us.
  IndexState& st = **pinned;
  const store::ThreadDeadline store_deadline(opts.deadline_ns);

  const filter::Ctx ctx{.arena = &mr,
                        .table = &st.snap().table,
                        .now_ms = datemath::nowMs(),
                        .deadline_ns = opts.deadline_ns};
  auto parsed = parseQuery(mr, *qv);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto too_many = clauseRefusal(*parsed, nullptr, opts.limits))
    return std::unexpected(*too_many);
  dsl::Query* query = *parsed;
  planner::resolveTextForms(ctx, *query);
  if (auto too_many = clauseRefusal(query, nullptr, opts.limits))
    return std::unexpected(*too_many);
  planner::resolveZeroTerms(ctx, *query);
  dsl::Query* residual = nullptr;
  const Plan plan = planner::planEx(ctx, *query, &residual);
  switch (plan.kind()) {
    case Plan::Kind::unsupported:
    case Plan::Kind::bad:
      return refusePlan(plan);
    case Plan::Kind::ids:
    case Plan::Kind::knn:
    case Plan::Kind::knn_multi_max:
    case Plan::Kind::sparse:
    case Plan::Kind::hybrid:
      // Nearest neighbours are an approximate top k, not a set a deletion can name.
      return refuse(Err::Unsupported, "_delete_by_query with knn, sparse-vector or ids queries");
    default:
      break;
  }

  // What a store filter alone selects goes by that filter, once the stored sources confirm it;
  // everything else (text ranked by the store, what is checked per document, a filter a stored
  // source reads otherwise, a field the mapping does not know) by the ids the search road finds
  // with the per-document check.
  std::string_view filter;
  bool by_filter = residual == nullptr && !unmappedField(mr, st.snap().table, *query);
  if (by_filter) {
    switch (plan.kind()) {
      case Plan::Kind::empty:
        break;
      case Plan::Kind::scan_all:
        filter = kEveryDocument;
        break;
      case Plan::Kind::filter_only:
        filter = plan.as<Plan::FilterOnly>()->filter;
        break;
      default:
        by_filter = false;
        break;
    }
  }
  if (by_filter && !filter.empty() && query->kind() != dsl::Query::Kind::match_all) {
    auto confirmed = filterConfirmed(st, mr, ctx, *query, filter, opts);
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    by_filter = *confirmed;
  }
  if (!by_filter) {
    // A filter plan the store cannot be trusted with is checked on every document instead.
    const Plan scan{Plan::ScanPredicate{}};
    const bool filter_kind = plan.kind() == Plan::Kind::empty ||
                             plan.kind() == Plan::Kind::scan_all ||
                             plan.kind() == Plan::Kind::filter_only;
    const Plan& road = filter_kind && residual == nullptr ? scan : plan;
    ensureFtsForPlan(eng, st, road);
    auto n = deleteMatches(eng, st, mr,
                           CountIn{.st = &st,
                                   .ctx = &ctx,
                                   .plan = &road,
                                   .query = query,
                                   .residual = residual,
                                   .opts = &opts},
                           index);
    if (!n) return std::unexpected(std::move(n.error()));
    return DeleteSummary{.took_ms = elapsedMs(t0), .deleted = *n};
  }

  std::uint64_t deleted = 0;
  if (!filter.empty()) {
    // A state that has left the registry no longer owns its name; deleting by that name would
    // reach whatever index holds it now.
    if (st.doomed.load(std::memory_order_acquire)) return unknownIndex(index);
    // By the index's own name: an alias is local to this node and means nothing to the
    // replicas that repeat the logged deletion.
    auto n = eng.deleteByFilterCounted(st.name, filter);
    if (!n) {
      switch (n.error()) {
        case engine::local::Err::IndexNotFound:
          return unknownIndex(index);
        case engine::local::Err::OutOfMemory:
          return std::unexpected(Err::OutOfMemory);
        case engine::local::Err::NoSpace:
          // Said as every refused write on a full disk says it.
          return storeFailure(mr, Error(Err::Engine, "no space left on device"));
        default:
          return storeFailure(mr, Error(Err::Engine, n.error().text));
      }
    }
    deleted = *n;
  }

  return DeleteSummary{.took_ms = elapsedMs(t0), .deleted = deleted};
}

std::expected<json::Value, Error> runDeleteByQuery(engine::local::Engine& eng,
                                                   std::pmr::memory_resource& mr,
                                                   std::string_view index,
                                                   const std::optional<json::Value>& body,
                                                   const SearchOpts& opts) {
  auto done = deleteByQueryIndex(eng, mr, index, body, opts);
  if (!done) return std::unexpected(std::move(done.error()));
  return deleteAnswer(mr, *done);
}

}  // namespace kvl::search::executor
