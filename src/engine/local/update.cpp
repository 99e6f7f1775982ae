// Partial updates: read a document, merge, and write the result on condition that the document
// is still as read, one update of a document at a time.
//
// Two updates merged against the same version would both be written and the first one's
// change lost, although both were answered as done. Claiming the document keeps the updates of
// every road (the main port's single and bulk updates, the dialects') from overlapping; the
// condition on the write catches every other write that comes between (a plain index or
// delete), after which the update reads and merges again. In deferred (raft) mode a write
// reaches the store only when the apply thread applies it: an update first waits until its
// document has no logged, unapplied write, so that it merges into the document as last written.
#include <algorithm>
#include <mutex>
#include <string>

#include "engine/local.h"
#include "fsx.h"

namespace kvl::engine::local {

namespace {

// Documents claimed, read and written together: a very large bulk run is taken in steps, each
// with its own time to settle.
constexpr size_t kRoundDocs = 10'000;
// The longest single wait, so that a waiter checks its deadline on the monotonic clock even
// when the real-time clock (which the condition variables use) jumps.
constexpr uint64_t kWaitSliceNs = 50'000'000;
constexpr auto kSettleNs =
    static_cast<uint64_t>(std::chrono::nanoseconds(Engine::kUpdateSettleTime).count());

std::string claimKey(std::string_view index, std::string_view id) {
  std::string k;
  k.reserve(index.size() + 1 + id.size());
  k.append(index).push_back('\0');
  k.append(id);
  return k;
}

// Waits on `c` with `m` held, for a signal or one slice; false (without waiting) once the
// deadline has passed.
bool waitSlice(sync::Cond& c, sync::Mutex& m, uint64_t deadline_ns) {
  const uint64_t now = sync::monotonicNs();
  if (now >= deadline_ns) return false;
  const auto slice = static_cast<int64_t>(std::min(deadline_ns - now, kWaitSliceNs));
  ignoreResult(sync::timedWaitUntil(c, m, sync::now() + slice),
               "a time-out is one more look at the condition and the deadline");
  return true;
}

// The result of an update that could not settle in time.
Engine::BulkDocOut unsettled(std::pmr::memory_resource& arena, std::string_view id) {
  std::string reason = "[";
  reason.append(id).append(
      "]: version conflict, the document kept changing and the update could not be made in "
      "time");
  return {.id = id, .err = Err::VersionConflict, .reason = json::copyText(arena, reason)};
}

}  // namespace

bool Engine::claimUpdates(std::span<const std::string> keys, uint64_t deadline_ns) {
  std::unique_lock lock(update_claims_mu);
  while (
      std::ranges::any_of(keys, [&](const std::string& k) { return update_claims.contains(k); })) {
    if (!waitSlice(update_claims_freed, update_claims_mu, deadline_ns)) return false;
  }
  size_t n = 0;
  try {
    for (; n < keys.size(); ++n) update_claims.insert(keys[n]);
  } catch (const std::bad_alloc&) {
    // All or none: a claim left behind would block its document for good.
    for (size_t k = 0; k < n; ++k) update_claims.erase(keys[k]);
    throw;
  }
  return true;
}

void Engine::releaseUpdates(std::span<const std::string> keys) {
  std::lock_guard lock(update_claims_mu);
  for (const std::string& k : keys) update_claims.erase(k);
  sync::broadcast(update_claims_freed);
}

bool Engine::awaitApplied(std::string_view index, std::span<const std::string_view> ids,
                          uint64_t deadline_ns) {
  if (!defer_apply || suppress_emit) return true;
  auto pinned = acquire(index);
  if (!pinned) return true;  // the read that follows says what is wrong
  IndexState& st = **pinned;
  std::unique_lock wl(st.write_mu);
  bool first = true;
  while (std::ranges::any_of(ids, [&](std::string_view id) { return st.pending.contains(id); })) {
    if (first && update_waits_hook) update_waits_hook();
    first = false;
    if (!waitSlice(st.pending_cleared, st.write_mu, deadline_ns)) return false;
  }
  return true;
}

Engine::SeqFloor Engine::storedSeqFloor(IndexState& st) {
  std::lock_guard wl(st.write_mu);
  SeqFloor out;
  out.floor = static_cast<int64_t>(st.next_seq.load(std::memory_order_acquire));
  if (!defer_apply || suppress_emit) return out;
  for (const auto& [id, p] : st.pending)
    if (static_cast<int64_t>(p.dseq) < out.floor) out.pending.emplace(id, p.dseq);
  return out;
}

std::expected<std::vector<std::optional<Engine::BulkDocOut>>, Error> Engine::updateDocs(
    std::pmr::memory_resource& arena, std::string_view index, std::span<const UpdateIn> ups,
    const UpdateMerge& merge, BulkMode mode) {
  // Claims name the index itself, so that an alias and its index claim the same document.
  std::string_view name;
  {
    auto pinned = acquire(index);
    if (!pinned) return std::unexpected(Error(pinned.error()));
    name = json::copyText(arena, (*pinned)->name);
  }
  std::vector<std::optional<BulkDocOut>> out(ups.size());
  for (size_t from = 0; from < ups.size();) {
    // A round holds each id once: a repeated id goes to the next round, which reads what this
    // one wrote. An all-or-nothing call is one round.
    const size_t round_docs = mode == BulkMode::all_or_nothing ? ups.size() : kRoundDocs;
    boost::unordered_flat_set<std::string_view> ids;
    size_t to = from;
    while (to < ups.size() && to - from < round_docs && ids.insert(ups[to].id).second) ++to;
    auto done = updateRound(arena,
                            {.index = name,
                             .ups = ups,
                             .from = from,
                             .to = to,
                             .merge = &merge,
                             .deadline_ns = sync::monotonicNs() + kSettleNs,
                             .mode = mode},
                            out);
    if (!done) {
      if (from == 0) return std::unexpected(done.error());
      for (size_t i = from; i < ups.size(); ++i)
        out[i] = BulkDocOut{.id = ups[i].id, .err = done.error().err};
      break;
    }
    from = to;
  }
  return out;
}

std::expected<void, Error> Engine::updateRound(std::pmr::memory_resource& arena,
                                               const UpdateRound& r,
                                               std::vector<std::optional<BulkDocOut>>& out) {
  std::vector<std::string> keys;
  keys.reserve(r.to - r.from);
  for (size_t i = r.from; i < r.to; ++i) keys.push_back(claimKey(r.index, r.ups[i].id));
  if (!claimUpdates(keys, r.deadline_ns)) {
    for (size_t i = r.from; i < r.to; ++i) out[i] = unsettled(arena, r.ups[i].id);
    return {};
  }
  // The claims go however the round ends.
  struct Release {
    Engine& eng;
    std::span<const std::string> keys;
    ~Release() { eng.releaseUpdates(keys); }
  } const release{.eng = *this, .keys = keys};

  std::vector<size_t> todo;
  for (size_t i = r.from; i < r.to; ++i) todo.push_back(i);
  bool wrote = false;
  // A failure of a whole engine call: the round's error while nothing is written, else the
  // error of each update still to do.
  auto failed = [&](std::span<const size_t> who, const Error& e) -> std::expected<void, Error> {
    if (!wrote) return std::unexpected(e);
    for (size_t i : who) out[i] = BulkDocOut{.id = r.ups[i].id, .err = e.err};
    return {};
  };
  while (!todo.empty()) {
    std::vector<std::string_view> ids;
    ids.reserve(todo.size());
    for (size_t i : todo) ids.push_back(r.ups[i].id);
    if (!awaitApplied(r.index, ids, r.deadline_ns)) {
      for (size_t i : todo) out[i] = unsettled(arena, r.ups[i].id);
      return {};
    }
    auto cur = bulkGetDocs(arena, r.index, ids);
    if (!cur) return failed(todo, cur.error());

    std::vector<BulkDocIn> docs;
    std::vector<size_t> who;
    for (size_t k = 0; k < todo.size(); ++k) {
      const size_t i = todo[k];
      const std::optional<GetResult>& now = (*cur)[k];
      out[i].reset();
      const auto source = (*r.merge)(i, now);
      if (!source) continue;
      BulkDocIn d{.id = r.ups[i].id, .source = *source, .infer = r.ups[i].infer};
      if (r.ups[i].precond) {
        d.precond = r.ups[i].precond;
      } else if (now) {
        d.precond = Precond{.seq_no = now->seq, .primary_term = 1};
      } else {
        d.create_only = true;  // made meanwhile by another write: merge into that one
      }
      docs.push_back(d);
      who.push_back(i);
    }
    if (docs.empty()) return {};
    auto written = bulkIndexDocs(arena, r.index, docs, r.mode);
    if (!written) return failed(who, Error(written.error()));

    std::vector<size_t> again;
    const bool in_time = sync::monotonicNs() < r.deadline_ns;
    // Only the update's own condition can fail this way; the client's fails for good.
    auto overtaken = [&](size_t k) {
      const BulkDocOut& o = (*written)[k];
      return !r.ups[who[k]].precond &&
             (o.err == Err::VersionConflict || o.err == Err::DocumentConflict);
    };
    if (r.mode == BulkMode::all_or_nothing && firstRefused(*written) != nullptr) {
      // Nothing was written. Overtaken alone, the whole batch is read and merged again.
      bool all_overtaken = true;
      for (size_t k = 0; k < who.size(); ++k) {
        const auto& e = (*written)[k].err;
        if (e && *e != Err::Aborted && !overtaken(k)) all_overtaken = false;
      }
      if (all_overtaken && in_time) continue;
      // Refused for a document's own fault, an overtaken update is only Aborted; overtaken
      // alone past the deadline, it could not settle.
      for (size_t k = 0; k < who.size(); ++k) {
        const std::string_view id = r.ups[who[k]].id;
        if (!overtaken(k))
          out[who[k]] = (*written)[k];
        else if (all_overtaken)
          out[who[k]] = unsettled(arena, id);
        else
          out[who[k]] = BulkDocOut{.id = id, .err = Err::Aborted};
      }
      return {};
    }
    for (size_t k = 0; k < who.size(); ++k) {
      const size_t i = who[k];
      BulkDocOut& o = (*written)[k];
      if (overtaken(k) && in_time) {
        again.push_back(i);
        continue;
      }
      if (overtaken(k)) {
        out[i] = unsettled(arena, r.ups[i].id);
        continue;
      }
      if (!o.err) wrote = true;
      out[i] = o;
    }
    todo = std::move(again);
  }
  return {};
}

}  // namespace kvl::engine::local
