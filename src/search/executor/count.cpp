// Count and delete by query on one index or alias.
//
// A count runs the request's query the cheapest way that still gives an exact number where
// one is promised: the collection's own statistics for "everything", the vector store for
// filters and scored queries, and the scan-path collector where something is left to check per
// document. A delete by query takes on what a store filter expresses exactly by that filter's
// matches, once their sources confirm the filter's choice; every other query it answers (text
// ranked by the store, clauses checked per document, fields the mapping does not know, a
// filter a stored source reads otherwise) by what the search road finds, which checks each
// candidate's source. Either way each match is deleted by its id and only as it was when it
// matched, each deletion logged as a bulk deletion's is. Nearest-neighbour and ids queries are
// refused.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <new>
#include <string>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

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

// Milliseconds since `t0` (a monotonic reading; 0 when it was not taken).
std::int64_t elapsedMs(std::uint64_t t0) {
  const std::uint64_t now = sync::monotonicNs();
  return t0 == 0 || now < t0 ? 0 : static_cast<std::int64_t>((now - t0) / 1'000'000);
}

// ---- Delete by query ----------------------------------------------------------------------
//
// A deletion removes a document only as it was when the query matched it. Each match is taken
// on with the sequence number it had then, and the engine deletes it only while it still has
// that number: the precondition a deletion with if_seq_no makes, checked under the index's
// write lock against what is written and, on a raft node, against what is logged but not yet
// applied. A document that an acknowledged write changed (or a deletion removed) meanwhile is
// kept and counted as a version conflict. Every deletion is logged by its id with that
// decision made, so every node of a cluster removes exactly these documents, whenever it
// applies the record. Documents written after the deletion began are not taken on.

// Documents whose stored values are read per batch while matches are settled.
constexpr std::size_t kCheckBatch = 512;
// Matches handed to one engine deletion call, which holds the index's write lock for them and
// syncs the store's log once (a sync costs as much as the deletion of thousands of documents,
// while much larger calls cost the store more per document than smaller ones).
constexpr std::size_t kDeleteBatch = 10'000;
// Matches a store filter is asked for per round; the round's matches are held until deleted.
constexpr std::uint64_t kFilterRound = kDeleteBatch;
// A round of the search road that found fewer matches than this found them all: every road
// that may stop short (the store's ranked hits) reads at least this many.
constexpr std::uint64_t kWholeRound = static_cast<std::uint64_t>(kMaxResultWindow);
// Rounds of one deletion at most; each one deletes what the last left.
constexpr int kMaxDeleteRounds = 10000;
// How long a round waits at most on a raft node for its own deletions to be applied before the
// next round reads the store (less when the request's deadline comes first).
constexpr std::uint64_t kAppliedWaitNs = 60'000'000'000;

// Every document: the sequence column is set on each stored document.
constexpr std::string_view kEveryDocument = "_seq >= 0";
constexpr std::string_view kSeqCol[] = {"_seq"};
constexpr std::string_view kSourceSeqCols[] = {"_source", "_seq"};

// One match a deletion takes on: its id and the sequence number its deletion requires.
struct Taken {
  std::string_view id;
  std::int64_t seq = 0;
  // Known already to have changed or gone since it matched: a conflict the engine need not be
  // asked about.
  bool changed = false;
};

// What the steps of one deletion share.
struct Deletion {
  Engine* eng = nullptr;
  IndexState* st = nullptr;
  const filter::Ctx* ctx = nullptr;
  const dsl::Query* query = nullptr;
  const SearchOpts* opts = nullptr;
  std::string_view index;       // as the request named it
  std::string_view index_name;  // the index's own name, in the request arena
  // The index's next sequence number when the deletion began: every document written since
  // has this number or a later one.
  std::int64_t begun_at = 0;
  // Writes numbered below begun_at that were logged but not yet in the store when it began
  // (a raft node), by id with their numbers: found with that number later, such a document
  // may have reached the store after the search met its older version.
  const engine::local::StrMap<std::uint64_t>* pending_at_start = nullptr;
  bool proceed = false;  // conflicts=proceed
};

// A failed engine deletion as the request's error.
std::unexpected<Error> engineFailure(const Deletion& d, engine::local::Err e,
                                     std::string_view text) {
  switch (e) {
    case engine::local::Err::IndexNotFound:
      return unknownIndex(d.index);
    case engine::local::Err::WriteBlocked:
      return refuse(Err::WriteBlocked, d.index);
    case engine::local::Err::OutOfMemory:
      return refuse(Err::OutOfMemory, {});
    case engine::local::Err::NoSpace:
      // Said as every refused write on a full disk says it.
      return refuse(Err::Engine, "no space left on device");
    case engine::local::Err::Engine:
      return refuse(Err::Engine, text);
    default:
      return refuse(Err::Engine, engine::local::errName(e));
  }
}

// Deletes `taken` in order, a batch at a time, each only as it was when it matched, and adds
// what became of each to `out`. With conflicts=abort nothing after the first conflict is
// deleted or counted, and true says it stopped there. Texts of the engine's answers go to
// `mr`; the ids of conflicts are copied to `keep`.
std::expected<bool, Error> deleteTaken(std::pmr::memory_resource& mr,
                                       std::pmr::memory_resource& keep, const Deletion& d,
                                       std::span<const Taken> taken, DeleteSummary& out) {
  auto conflict = [&](const Taken& t) {
    ++out.total;
    out.conflicts.push_back({.index = d.index_name, .id = json::copyText(keep, t.id)});
  };
  std::pmr::vector<Engine::BulkDelIn> dels(&mr);
  for (std::size_t from = 0; from < taken.size();) {
    if (deadlinePassed(*d.opts)) return std::unexpected(timeoutError());
    // A state that has left the registry no longer owns its name: deleting by that name would
    // reach whatever index holds it now.
    if (d.st->doomed.load(std::memory_order_acquire)) return unknownIndex(d.index);
    const std::size_t len = std::min(kDeleteBatch, taken.size() - from);
    // Stopping at the first conflict, the batch ends before the first match already known to
    // have changed, and the engine stops at the first one it finds.
    std::size_t upto = len;
    if (!d.proceed) {
      upto = 0;
      while (upto < len && !taken[from + upto].changed) ++upto;
    }
    const auto batch = taken.subspan(from, upto);
    dels.clear();
    for (const Taken& t : batch) {
      if (t.changed) continue;
      dels.push_back(
          {.id = t.id, .precond = engine::local::Precond{.seq_no = t.seq, .primary_term = 1}});
    }
    std::vector<Engine::BulkDelOut> done;
    if (!dels.empty()) {
      // By the index's own name: an alias is local to this node and means nothing to the
      // replicas that repeat the logged deletions.
      auto r = d.eng->bulkDeleteDocs(
          mr, d.index_name, std::span<const Engine::BulkDelIn>(dels),
          d.proceed ? Engine::BulkMode::each : Engine::BulkMode::until_refused);
      if (!r) return engineFailure(d, r.error().err, r.error().text);
      done = std::move(*r);
    }
    std::size_t k = 0;
    for (const Taken& t : batch) {
      if (t.changed) {
        conflict(t);
        continue;
      }
      const Engine::BulkDelOut& r = done[k++];
      if (r.deleted) {
        ++out.total;
        ++out.deleted;
      } else if (!r.err || *r.err == engine::local::Err::VersionConflict) {
        // A document gone since it matched fails its condition as a changed one does.
        conflict(t);
        if (!d.proceed) return true;
      } else {
        return engineFailure(d, *r.err, r.reason);
      }
    }
    if (upto < len) {
      conflict(taken[from + upto]);
      return true;
    }
    from += len;
  }
  return false;
}

// How long a deletion waits for writes to be applied (a raft cluster): up to a minute, and
// never past the request's deadline; a monotonic time.
std::uint64_t appliedWaitDeadline(const SearchOpts& opts) {
  std::uint64_t wait_ns = kAppliedWaitNs;
  if (opts.deadline_ns != 0) {
    const __int128 left = opts.deadline_ns - static_cast<__int128>(sync::now());
    wait_ns = static_cast<std::uint64_t>(
        std::clamp<__int128>(left, 0, static_cast<__int128>(kAppliedWaitNs)));
  }
  return sync::monotonicNs() + wait_ns;
}

// On a raft node a round's deletions are logged at once but reach the store only when they are
// applied: the next round reads the store once they (and the writes that made the others
// conflicts) are, so it does not meet them again. At once elsewhere.
std::expected<void, Error> awaitRound(const Deletion& d, std::span<const Taken> taken) {
  if (taken.empty()) return {};
  std::vector<std::string_view> ids;
  ids.reserve(taken.size());
  for (const Taken& t : taken) ids.push_back(t.id);
  if (!d.eng->awaitApplied(d.index_name, ids, appliedWaitDeadline(*d.opts)))
    return std::unexpected(timeoutError());
  return {};
}

// Up to `want` documents the store filter selects among those written before the deletion
// began, each with the sequence number it had when selected; `more` when the store may hold
// further ones.
struct Selected {
  explicit Selected(std::pmr::memory_resource& mr) : taken(&mr) {}
  std::pmr::vector<Taken> taken;
  bool more = false;
};
std::expected<Selected, Error> selectByFilter(std::pmr::memory_resource& mr, const Deletion& d,
                                              std::string_view filter, std::uint64_t want) {
  const std::string bounded = fmt::format("({}) and _seq < {}", filter, d.begun_at);
  auto hits = d.st->coll.query({.filter = bounded,
                                .output_fields = std::span<const std::string_view>(kSeqCol),
                                .topk = static_cast<std::int32_t>(want)});
  if (!hits) return std::unexpected(storeError(hits.error()));
  Selected out(mr);
  out.more = hits->count() >= want;
  out.taken.reserve(hits->count());
  for (std::size_t i = 0; i < hits->count(); ++i) {
    const store::DocView doc = hits->at(i);
    const auto id = doc.pk(mr);
    const auto seq = doc.getInt64("_seq");
    if (id && seq) out.taken.push_back({.id = *id, .seq = *seq});
  }
  hits->deinit();
  return out;
}

// Position of each id of a batch, to find the documents a fetch gives back in any order.
using BatchIndex = boost::unordered_flat_map<
    std::string_view, std::size_t, boost::hash<std::string_view>, std::equal_to<>,
    std::pmr::polymorphic_allocator<std::pair<const std::string_view, std::size_t>>>;

// Reads back each match the filter selected: one gone or changed since is a conflict; one the
// query does not match as its stored source reads, unchanged, shows that the filter reads this
// index's stored values otherwise than the sources do (an empty list, say). Filters stand in
// for the query on columns, and a deletion must never reach a document the query does not
// match: false then, and nothing the filter chose may be deleted by its choice.
std::expected<bool, Error> confirmSelected(const Deletion& d, std::span<Taken> taken) {
  for (std::size_t at = 0; at < taken.size(); at += kCheckBatch) {
    if (deadlinePassed(*d.opts)) return std::unexpected(timeoutError());
    // Sources live only while their batch is checked.
    std::pmr::monotonic_buffer_resource scratch;
    const auto batch = taken.subspan(at, std::min(kCheckBatch, taken.size() - at));
    std::pmr::vector<std::string_view> ids(&scratch);
    BatchIndex where{BatchIndex::allocator_type(&scratch)};
    for (std::size_t i = 0; i < batch.size(); ++i) {
      ids.push_back(batch[i].id);
      where.emplace(batch[i].id, i);
    }
    auto docs = d.st->coll.fetchFields({.ids = ids, .cols = kSourceSeqCols});
    if (!docs) return std::unexpected(storeError(docs.error()));
    std::pmr::vector<bool> seen(batch.size(), false, &scratch);
    for (std::size_t i = 0; i < docs->count(); ++i) {
      const store::DocView doc = docs->at(i);
      const auto id = doc.pk(scratch);
      const auto found = id ? where.find(*id) : where.end();
      if (found == where.end()) continue;
      Taken& t = batch[found->second];
      seen[found->second] = true;
      if (doc.getInt64("_seq") != t.seq) {
        t.changed = true;
        continue;
      }
      auto src = json::parse(scratch, doc.getString(scratch, "_source").value_or("{}"));
      if (!src) return false;
      auto hit = fallback::eval(*d.ctx, *id, *src, *d.query);
      if (!hit && hit.error() == fallback::Err::Timeout) return std::unexpected(timeoutError());
      if (!hit || !*hit) return false;
    }
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (!seen[i]) batch[i].changed = true;
  }
  return true;
}

// Deletes the documents a store filter selects, at most `max` taken on in all (none: every
// one), a round of them at a time. False, with nothing of that round deleted, when their
// sources contradict the filter: the search road takes over what is left.
std::expected<bool, Error> deleteByFilter(std::pmr::memory_resource& mr, const Deletion& d,
                                          std::string_view filter, std::optional<std::uint64_t> max,
                                          DeleteSummary& out) {
  // Every match fits match_all: its source need not be read.
  const bool check = d.query->kind() != dsl::Query::Kind::match_all;
  for (int round = 0; round < kMaxDeleteRounds; ++round) {
    std::uint64_t want = kFilterRound;
    if (max) {
      if (out.total >= *max) break;
      want = std::min(want, *max - out.total);
    }
    // A round's ids live until its deletions are done.
    std::pmr::monotonic_buffer_resource scratch;
    auto sel = selectByFilter(scratch, d, filter, want);
    if (!sel) return std::unexpected(std::move(sel.error()));
    if (sel->taken.empty()) break;
    if (check) {
      auto confirmed = confirmSelected(d, sel->taken);
      if (!confirmed) return std::unexpected(std::move(confirmed.error()));
      if (!*confirmed) return false;
    }
    auto stopped = deleteTaken(scratch, mr, d, sel->taken, out);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    if (*stopped || !sel->more) break;
    if (auto waited = awaitRound(d, sel->taken); !waited)
      return std::unexpected(std::move(waited.error()));
  }
  return true;
}

// The matches the search road found (`found`), settled against the store as it stands: one
// whose sequence number is older than the deletion is the very document the search matched,
// and is taken on as it is; one gone since is a conflict; one written since is checked against
// the query: a conflict when it no longer matches (it changed after it matched), left alone
// when it does (the search may have met it only as written since, which the deletion did not
// ask for). A raft node's logged write numbered before the deletion may reach the store after
// the search met the version before it: such a document is checked too, and taken on as it
// is when it still matches.
std::expected<std::pmr::vector<Taken>, Error> settleFound(std::pmr::memory_resource& mr,
                                                          const Deletion& d,
                                                          std::span<const std::string_view> found) {
  std::pmr::vector<Taken> out(&mr);
  out.reserve(found.size());
  for (std::size_t at = 0; at < found.size(); at += kCheckBatch) {
    if (deadlinePassed(*d.opts)) return std::unexpected(timeoutError());
    std::pmr::monotonic_buffer_resource scratch;
    const auto ids = found.subspan(at, std::min(kCheckBatch, found.size() - at));
    BatchIndex where{BatchIndex::allocator_type(&scratch)};
    for (std::size_t i = 0; i < ids.size(); ++i) where.emplace(ids[i], i);
    // What each id holds now: its sequence number, none when it is gone.
    std::pmr::vector<std::optional<std::int64_t>> seqs(ids.size(), std::nullopt, &scratch);
    auto docs = d.st->coll.fetchFields({.ids = ids, .cols = kSeqCol});
    if (!docs) return std::unexpected(storeError(docs.error()));
    for (std::size_t i = 0; i < docs->count(); ++i) {
      const store::DocView doc = docs->at(i);
      const auto id = doc.pk(scratch);
      const auto found_at = id ? where.find(*id) : where.end();
      if (found_at != where.end()) seqs[found_at->second] = doc.getInt64("_seq");
    }
    docs->deinit();
    // Those written since the deletion began are read whole and checked, and so are those a
    // logged write numbered before it brought to the store only since: the search may have
    // met the version before that write.
    std::pmr::vector<bool> landed(ids.size(), false, &scratch);
    if (d.pending_at_start != nullptr && !d.pending_at_start->empty()) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto p = d.pending_at_start->find(ids[i]);
        landed[i] = seqs[i] && p != d.pending_at_start->end() &&
                    *seqs[i] >= static_cast<std::int64_t>(p->second);
      }
    }
    std::pmr::vector<std::string_view> recent(&scratch);
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (seqs[i] && (*seqs[i] >= d.begun_at || landed[i])) recent.push_back(ids[i]);
    std::pmr::vector<bool> still_matches(ids.size(), false, &scratch);
    if (!recent.empty()) {
      auto whole = d.st->coll.fetchFields({.ids = recent, .cols = kSourceSeqCols});
      if (!whole) return std::unexpected(storeError(whole.error()));
      for (std::size_t i = 0; i < whole->count(); ++i) {
        const store::DocView doc = whole->at(i);
        const auto id = doc.pk(scratch);
        const auto found_at = id ? where.find(*id) : where.end();
        if (found_at == where.end()) continue;
        auto src = json::parse(scratch, doc.getString(scratch, "_source").value_or("{}"));
        if (!src) continue;
        auto hit = fallback::eval(*d.ctx, *id, *src, *d.query);
        if (!hit && hit.error() == fallback::Err::Timeout) return std::unexpected(timeoutError());
        // A document that changed and cannot be checked is not deleted: it changed.
        still_matches[found_at->second] = hit && *hit;
      }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!seqs[i]) {
        out.push_back({.id = ids[i], .seq = 0, .changed = true});
      } else if (*seqs[i] < d.begun_at && !landed[i]) {
        out.push_back({.id = ids[i], .seq = *seqs[i]});
      } else if (!still_matches[i]) {
        out.push_back({.id = ids[i], .seq = *seqs[i], .changed = true});
      } else if (*seqs[i] < d.begun_at) {
        // Written before the deletion began and matching as it stands: taken on as it is.
        out.push_back({.id = ids[i], .seq = *seqs[i]});
      }
    }
  }
  return out;
}

// Deletes the documents the search road finds for the query (ranked, checked per document, or
// both), settled as settleFound does. Where the search may have stopped short of every match,
// the query runs again over what is left, until a round finds none or deletes none, or max_docs
// are taken on.
std::expected<void, Error> deleteBySearch(std::pmr::memory_resource& mr, const Deletion& d,
                                          const CountIn& in, std::optional<std::uint64_t> max,
                                          DeleteSummary& out) {
  const SearchOpts opts = countOpts(*in.opts);
  for (int round = 0; round < kMaxDeleteRounds; ++round) {
    if (max && out.total >= *max) break;
    // The search runs within the request's memory budget; what settles and deletes its
    // matches lives only for the round.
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
    std::pmr::monotonic_buffer_resource scratch;
    std::pmr::vector<std::string_view> ids(&scratch);
    ids.reserve(got->matches.size());
    for (const Match& m : got->matches) ids.push_back(m.id);
    if (ids.empty()) break;
    auto taken = settleFound(scratch, d, ids);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // At most max_docs matches are taken on, over every round.
    if (max) taken->resize(std::min<std::uint64_t>(taken->size(), *max - out.total));
    const std::uint64_t deleted_before = out.deleted;
    auto stopped = deleteTaken(scratch, mr, d, *taken, out);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    if (*stopped) break;
    if (out.deleted == deleted_before || (got->total_exact && ids.size() < kWholeRound)) break;
    if (auto waited = awaitRound(d, *taken); !waited)
      return std::unexpected(std::move(waited.error()));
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
  if (auto why = terminateAfterRefusal(opts.terminate_after))
    return std::unexpected(std::move(*why));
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
  if (auto why = terminateAfterRefusal(opts.terminate_after))
    return std::unexpected(std::move(*why));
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
  // The pin is held until the deletion is done: the query was read against this index's
  // fields, so it must reach this index and no other (an alias may be re-pointed, an index
  // deleted and created again under its name) while the state cannot be freed under us.
  IndexState& st = **pinned;
  // Read before anything is matched: what is written from here on is not taken on. A match
  // read back later with an older number is the version the query met, unless a logged write
  // gave it that number and reached the store only since (settleFound).
  const engine::local::Engine::SeqFloor floor = eng.storedSeqFloor(st);
  const std::int64_t begun_at = floor.floor;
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
  if (auto too_many = clauseRefusal(query, nullptr, opts.limits)) return std::unexpected(*too_many);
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

  DeleteSummary out(mr);
  out.proceed_on_conflicts = req.proceed_on_conflicts;
  const Deletion d{.eng = &eng,
                   .st = &st,
                   .ctx = &ctx,
                   .query = query,
                   .opts = &opts,
                   .index = index,
                   .index_name = json::copyText(mr, st.name),
                   .begun_at = begun_at,
                   .pending_at_start = &floor.pending,
                   .proceed = req.proceed_on_conflicts};

  // What a store filter alone selects goes by that filter, as long as the stored sources
  // confirm its choice; everything else (text ranked by the store, what is checked per
  // document, a filter a stored source reads otherwise, a field the mapping does not know) by
  // what the search road finds with the per-document check.
  std::string_view filter;
  bool by_filter = residual == nullptr && !unmappedField(mr, st.snap().table, *query);
  if (by_filter) {
    switch (plan.kind()) {
      case Plan::Kind::empty:
        out.took_ms = elapsedMs(t0);
        return out;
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
  if (by_filter) {
    auto done = deleteByFilter(mr, d, filter, req.max_docs, out);
    if (!done) return std::unexpected(std::move(done.error()));
    by_filter = *done;
  }
  if (!by_filter && !out.failed()) {
    // A filter plan the store cannot be trusted with is checked on every document instead.
    const Plan scan{Plan::ScanPredicate{}};
    const bool filter_kind = plan.kind() == Plan::Kind::empty ||
                             plan.kind() == Plan::Kind::scan_all ||
                             plan.kind() == Plan::Kind::filter_only;
    const Plan& road = filter_kind && residual == nullptr ? scan : plan;
    ensureFtsForPlan(eng, st, road);
    auto done = deleteBySearch(mr, d,
                               CountIn{.st = &st,
                                       .ctx = &ctx,
                                       .plan = &road,
                                       .query = query,
                                       .residual = residual,
                                       .opts = &opts},
                               req.max_docs, out);
    if (!done) return std::unexpected(std::move(done.error()));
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
