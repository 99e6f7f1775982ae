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

#include "api/decimal.h"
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

json::Value countAnswer(std::pmr::memory_resource& mr, std::uint64_t n, bool terminated_early) {
  json::Value out = json::obj(mr);
  json::Object& o = out.objectRef();
  o.appendUnique("count", json::int_(static_cast<std::int64_t>(n)));
  if (terminated_early) o.appendUnique("terminated_early", json::boolean(true));
  json::Value shards = json::obj(mr);
  json::Object& s = shards.objectRef();
  s.appendUnique("total", json::int_(1));
  s.appendUnique("successful", json::int_(1));
  s.appendUnique("skipped", json::int_(0));
  s.appendUnique("failed", json::int_(0));
  o.appendUnique("_shards", shards);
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
      const auto id = docs->at(i).pk(scratch);
      if (!id) return false;
      auto hit = fallback::eval(ctx, *id, *src, q);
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
// over what is left, until a round finds none or deletes none, or max_docs are deleted.
std::expected<std::uint64_t, Error> deleteMatches(Engine& eng, IndexState& st,
                                                  std::pmr::memory_resource& mr,
                                                  const CountIn& in, std::string_view index,
                                                  std::optional<std::uint64_t> max_docs) {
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
    // At most max_docs matches are taken on, over every round.
    if (max_docs) ids.resize(std::min<std::uint64_t>(ids.size(), *max_docs - deleted));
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
          case engine::local::Err::WriteBlocked:
            return refuse(Err::WriteBlocked, index);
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
    if (max_docs && deleted >= *max_docs) break;
    if (this_round == 0 || (got->total_exact && ids.size() < kWholeRound)) break;
  }
  return deleted;
}

// Every document: the sequence column is set on each stored document.
constexpr std::string_view kEveryDocument = "_seq >= 0";

// The store's refusal of a deletion whose filter the stored sources contradict.
std::unexpected<Error> contradicted() {
  return refuse(Err::Unsupported,
                "_delete_by_query of documents whose stored values the filter reads "
                "differently (such as a list in a single-valued field)");
}

struct Limited {
  IndexState* st = nullptr;
  const filter::Ctx* ctx = nullptr;
  const dsl::Query* query = nullptr;
  std::string_view filter;
  std::uint64_t max = 0;
  const SearchOpts* opts = nullptr;
};

// Deletes at most `in.max` of the documents the filter selects, in the store's order: each is
// read and checked against the query first, and deleted by its id only while it is still as
// read (its sequence number), so a document written meanwhile is kept and counted as a
// conflict. Every check is made before the first deletion.
std::expected<void, Error> deleteUpTo(Engine& eng, std::pmr::memory_resource& mr, const Limited& in,
                                      DeleteSummary& out) {
  namespace zv = store;
  IndexState& st = *in.st;
  auto fail = [](const zv::Error& e) { return std::unexpected(storeError(e)); };
  auto n = st.coll.docCount();
  if (!n) return fail(n.error());
  const std::uint64_t want = std::min<std::uint64_t>({in.max, *n, INT32_MAX});
  if (want == 0) return {};
  const std::span<const std::string_view> ids_only{};
  auto hits = st.coll.query(
      {.filter = in.filter, .output_fields = ids_only, .topk = static_cast<std::int32_t>(want)});
  if (!hits) return fail(hits.error());
  std::pmr::vector<std::string_view> ids(&mr);
  ids.reserve(hits->count());
  for (std::size_t i = 0; i < hits->count(); ++i) {
    if (auto pk = hits->at(i).pk(mr)) ids.push_back(*pk);
  }
  hits->deinit();

  // Every match fits match_all: its source need not be read.
  const bool check = in.query->kind() != dsl::Query::Kind::match_all;
  constexpr std::string_view kCheckCols[] = {"_source", "_seq"};
  const std::span<const std::string_view> cols =
      check ? std::span(kCheckCols) : std::span(kCheckCols).subspan(1);
  std::pmr::vector<Engine::BulkDelIn> dels(&mr);
  dels.reserve(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += kCheckBatch) {
    if (deadlinePassed(*in.opts)) return std::unexpected(timeoutError());
    std::pmr::monotonic_buffer_resource scratch;
    const std::span<const std::string_view> batch(ids.data() + at,
                                                  std::min(kCheckBatch, ids.size() - at));
    auto docs = st.coll.fetchFields({.ids = batch, .cols = cols});
    if (!docs) return fail(docs.error());
    for (std::size_t i = 0; i < docs->count(); ++i) {
      const auto d = docs->at(i);
      const auto id = d.pk(mr);
      const auto seq = d.getInt64("_seq");
      // Gone since the query selected it.
      if (!id || !seq) continue;
      if (check) {
        auto src = json::parse(scratch, d.getString(scratch, "_source").value_or("{}"));
        if (!src) return contradicted();
        auto hit = fallback::eval(*in.ctx, *id, *src, *in.query);
        if (!hit && hit.error() == fallback::Err::Timeout) return std::unexpected(timeoutError());
        if (!hit || !*hit) return contradicted();
      }
      dels.push_back(
          {.id = *id, .precond = engine::local::Precond{.seq_no = *seq, .primary_term = 1}});
    }
  }
  out.total = dels.size();
  if (dels.empty()) return {};
  if (st.doomed.load(std::memory_order_acquire)) return unknownIndex(st.name);
  auto done = eng.bulkDeleteDocs(mr, st.name, dels);
  if (!done) {
    if (done.error().err == engine::local::Err::IndexNotFound) return unknownIndex(st.name);
    if (done.error().err == engine::local::Err::WriteBlocked)
      return refuse(Err::WriteBlocked, st.name);
    return storeFailure(mr, Error(Err::Engine, done.error().text));
  }
  for (std::size_t i = 0; i < dels.size(); ++i) {
    const Engine::BulkDelOut& r = (*done)[i];
    if (r.deleted) {
      ++out.deleted;
    } else if (r.err == engine::local::Err::VersionConflict) {
      out.conflicts.push_back({.index = st.name, .id = dels[i].id});
    } else if (r.err == engine::local::Err::NoSpace) {
      return storeFailure(mr, Error(Err::Engine, "no space left on device"));
    } else if (r.err) {
      return storeFailure(mr, Error(Err::Engine, std::string(engine::local::errName(*r.err))));
    }
  }
  return {};
}

// The body members a delete by query reads, and those it knows from elsewhere but does not
// carry out (read as they are, they would delete other documents than asked).
constexpr std::string_view kDeleteKeys[] = {"query", "max_docs", "size", "conflicts"};
constexpr std::string_view kDeleteNotDone[] = {"slice", "sort"};

// A positive max_docs: a JSON integer or, from the query string, its decimal text.
std::expected<std::uint64_t, Error> maxDocsOf(std::string_view name, std::optional<std::int64_t> n,
                                              std::string_view shown) {
  if (!n || *n < 1)
    return refuse(Err::IllegalArgument,
                  fmt::format("[{}] must be a positive integer, found [{}]", name, shown));
  return static_cast<std::uint64_t>(*n);
}

}  // namespace

std::optional<Error> countBodyRefusal(std::pmr::memory_resource& mr,
                                      const std::optional<json::Value>& body) {
  const json::Object* o = body ? body->asObject() : nullptr;
  if (o == nullptr) return std::nullopt;
  for (const json::Member& m : *o)
    if (m.key != "query") return Error(Err::BadRequest, std::string(unknownKeyReason(mr, m)));
  return std::nullopt;
}

std::expected<DeleteRequest, Error> readDeleteRequest(std::pmr::memory_resource& mr,
                                                      const std::optional<json::Value>& body,
                                                      const DeleteParams& params) {
  DeleteRequest out{.body = body, .max_docs = std::nullopt, .proceed_on_conflicts = false};
  // Every limit given must be the same, whatever name it was given under.
  auto take = [&](std::string_view name, std::uint64_t n) -> std::optional<Error> {
    if (out.max_docs && *out.max_docs != n)
      return Error(Err::IllegalArgument, fmt::format("[max_docs] set to two different values "
                                                     "[{}] and [{}] (given as [{}])",
                                                     *out.max_docs, n, name));
    out.max_docs = n;
    return std::nullopt;
  };
  auto notDone = [](std::string_view name) {
    return refuse(Err::IllegalArgument,
                  fmt::format("[{}] is not supported by _delete_by_query", name));
  };
  if (params.not_done) return notDone(*params.not_done);
  std::optional<std::string_view> conflicts = params.conflicts;
  if (const json::Object* o = body ? body->asObject() : nullptr) {
    for (const json::Member& m : *o) {
      if (std::ranges::find(kDeleteNotDone, m.key) != std::end(kDeleteNotDone))
        return notDone(m.key);
      if (std::ranges::find(kDeleteKeys, m.key) == std::end(kDeleteKeys))
        return refuse(Err::BadRequest, unknownKeyReason(mr, m));
      if (m.key == "max_docs" || m.key == "size") {
        auto text = json::stringify(mr, m.value);
        auto n = maxDocsOf(m.key, json::asI64(m.value), text ? *text : "?");
        if (!n) return std::unexpected(std::move(n.error()));
        if (auto twice = take(m.key, *n)) return std::unexpected(std::move(*twice));
      } else if (m.key == "conflicts") {
        auto c = json::asStr(m.value);
        if (!c) return refuse(Err::IllegalArgument, "[conflicts] must be a string");
        if (conflicts && *conflicts != *c)
          return refuse(Err::IllegalArgument, "[conflicts] set to two different values");
        conflicts = *c;
      }
    }
  }
  for (const auto& [name, given] : {std::pair{std::string_view("max_docs"), params.max_docs},
                                    std::pair{std::string_view("size"), params.size}}) {
    if (!given) continue;
    auto n = maxDocsOf(name, api::decimal::parseI64(*given), *given);
    if (!n) return std::unexpected(std::move(n.error()));
    if (auto twice = take(name, *n)) return std::unexpected(std::move(*twice));
  }
  if (conflicts) {
    if (*conflicts != "abort" && *conflicts != "proceed")
      return refuse(
          Err::IllegalArgument,
          fmt::format("conflicts may only be \"proceed\" or \"abort\" but was [{}]", *conflicts));
    out.proceed_on_conflicts = *conflicts == "proceed";
  }
  return out;
}

json::Value deleteByQueryAnswer(std::pmr::memory_resource& mr, const DeleteSummary& d) {
  // One batch, no retries and no throttling ever happen here, so those members are constants.
  json::Value out = json::obj(mr);
  json::Object& o = out.objectRef();
  o.appendUnique("took", json::int_(d.took_ms));
  o.appendUnique("timed_out", json::boolean(false));
  o.appendUnique("total", json::int_(static_cast<std::int64_t>(d.total)));
  o.appendUnique("deleted", json::int_(static_cast<std::int64_t>(d.deleted)));
  o.appendUnique("batches", json::int_(1));
  o.appendUnique("version_conflicts", json::int_(static_cast<std::int64_t>(d.conflicts.size())));
  o.appendUnique("noops", json::int_(0));
  json::Value retries = json::obj(mr);
  retries.objectRef().appendUnique("bulk", json::int_(0));
  retries.objectRef().appendUnique("search", json::int_(0));
  o.appendUnique("retries", retries);
  o.appendUnique("throttled_millis", json::int_(0));
  o.appendUnique("requests_per_second", json::float_(-1.0));
  o.appendUnique("throttled_until_millis", json::int_(0));
  json::Value failures = json::arr(mr);
  if (d.failed()) {
    for (const DeleteSummary::Conflict& c : d.conflicts) {
      const std::string reason =
          fmt::format("[{}]: version conflict, the document changed before it was deleted", c.id);
      json::Value cause = json::obj(mr);
      cause.objectRef().appendUnique("type", json::str("version_conflict_engine_exception"));
      cause.objectRef().appendUnique("reason", json::strCopy(mr, reason));
      cause.objectRef().appendUnique("index", json::str(c.index));
      json::Value f = json::obj(mr);
      f.objectRef().appendUnique("index", json::str(c.index));
      f.objectRef().appendUnique("id", json::str(c.id));
      f.objectRef().appendUnique("cause", cause);
      f.objectRef().appendUnique("status", json::int_(409));
      failures.arrayRef().push_back(f);
    }
  }
  o.appendUnique("failures", failures);
  return out;
}

std::optional<Error> terminateAfterRefusal(std::optional<std::int64_t> bound) {
  if (!bound || *bound >= 0) return std::nullopt;
  return Error(Err::IllegalArgument, "[terminate_after] must be a non-negative integer");
}

std::expected<std::uint64_t, Error> countIndex(engine::local::Engine& eng,
                                               std::pmr::memory_resource& mr,
                                               std::string_view index,
                                               const std::optional<json::Value>& body,
                                               const SearchOpts& opts) {
  if (auto why = terminateAfterRefusal(opts.terminate_after)) return std::unexpected(std::move(*why));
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
    if (auto why = planner::resolveMetaFields(ctx, *query, {.concrete = st.name, .given = index}))
      return refuse(Err::BadRequest, *why);
    planner::resolveZeroTerms(ctx, *query);
    plan = planner::planEx(ctx, *query, &residual);
    ensureFtsForPlan(eng, st, plan);
  }

  const CountIn in{
      .st = &st, .ctx = &ctx, .plan = &plan, .query = query, .residual = residual, .opts = &opts};
  auto n = countPlan(mr, in);
  // Counting stops at the bound asked for, as it would on a shard of the peers.
  if (n && opts.terminate_after && *opts.terminate_after > 0)
    return std::min(*n, static_cast<std::uint64_t>(*opts.terminate_after));
  return n;
}

std::expected<json::Value, Error> runCount(engine::local::Engine& eng,
                                           std::pmr::memory_resource& mr, std::string_view index,
                                           const std::optional<json::Value>& body,
                                           const SearchOpts& opts) {
  if (auto why = terminateAfterRefusal(opts.terminate_after)) return std::unexpected(std::move(*why));
  SearchOpts unbounded = opts;
  unbounded.terminate_after.reset();
  auto counted = countIndex(eng, mr, index, body, unbounded);
  if (!counted) return std::unexpected(std::move(counted.error()));
  const std::int64_t bound = opts.terminate_after.value_or(0);
  if (bound > 0 && *counted > static_cast<std::uint64_t>(bound))
    return countAnswer(mr, static_cast<std::uint64_t>(bound), true);
  return countAnswer(mr, *counted, false);
}

std::expected<DeleteSummary, Error> deleteByQueryIndex(engine::local::Engine& eng,
                                                       std::pmr::memory_resource& mr,
                                                       std::string_view index,
                                                       const DeleteRequest& req,
                                                       const SearchOpts& opts) {
  const std::uint64_t t0 = sync::monotonicNs();
  // Deleting every document is never a default: the query must be spelled out.
  const auto qv = queryOf(req.body);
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
  if (auto why = planner::resolveMetaFields(ctx, *query, {.concrete = st.name, .given = index}))
    return refuse(Err::BadRequest, *why);
  planner::resolveZeroTerms(ctx, *query);
  dsl::Query* residual = nullptr;
  const Plan plan = planner::planEx(ctx, *query, &residual);
  switch (plan.kind()) {
    case Plan::Kind::unsupported:
    case Plan::Kind::bad:
      return refusePlan(plan);
    case Plan::Kind::knn:
    case Plan::Kind::knn_multi_max:
    case Plan::Kind::sparse:
    case Plan::Kind::hybrid:
      // Nearest neighbours are an approximate top k, not a set a deletion can name.
      return refuse(Err::Unsupported, "_delete_by_query with knn or sparse-vector queries");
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
                           index, req.max_docs);
    if (!n) return std::unexpected(std::move(n.error()));
    DeleteSummary out(mr);
    out.proceed_on_conflicts = req.proceed_on_conflicts;
    out.took_ms = elapsedMs(t0);
    out.total = *n;
    out.deleted = *n;
    return out;
  }

  DeleteSummary out(mr);
  out.proceed_on_conflicts = req.proceed_on_conflicts;
  if (!filter.empty() && req.max_docs) {
    auto done = deleteUpTo(eng, mr,
                           Limited{.st = &st,
                                   .ctx = &ctx,
                                   .query = query,
                                   .filter = filter,
                                   .max = *req.max_docs,
                                   .opts = &opts},
                           out);
    if (!done) return std::unexpected(std::move(done.error()));
  } else if (!filter.empty()) {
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
        case engine::local::Err::WriteBlocked:
          return refuse(Err::WriteBlocked, index);
        case engine::local::Err::OutOfMemory:
          return std::unexpected(Err::OutOfMemory);
        case engine::local::Err::NoSpace:
          // Said as every refused write on a full disk says it.
          return storeFailure(mr, Error(Err::Engine, "no space left on device"));
        default:
          return storeFailure(mr, Error(Err::Engine, n.error().text));
      }
    }
    out.total = *n;
    out.deleted = *n;
  }

  out.took_ms = elapsedMs(t0);
  return out;
}

std::expected<json::Value, Error> runDeleteByQuery(engine::local::Engine& eng,
                                                   std::pmr::memory_resource& mr,
                                                   std::string_view index, const DeleteRequest& req,
                                                   const SearchOpts& opts) {
  auto done = deleteByQueryIndex(eng, mr, index, req, opts);
  if (!done) return std::unexpected(std::move(done.error()));
  return deleteByQueryAnswer(mr, *done);
}

}  // namespace kvl::search::executor
