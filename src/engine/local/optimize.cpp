// Background optimisation, on-demand maintenance (force merge, flush, segment count) and the
// lazily built full-text indexes.
#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <utility>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "fsx.h"

namespace kvl::engine::local {

Engine::OptimizeThresholds::Decision Engine::OptimizeThresholds::decide(const Inputs& in) const {
  const int64_t gap = in.now_ms - in.last_ms;
  Decision d;
  d.fire = gap >= min_gap_ms && (in.segments >= segments || in.bytes >= bytes || in.docs >= docs);
  d.emergency = emergency_segments != 0 && in.segments >= emergency_segments;
  return d;
}

uint64_t Engine::segmentCount(std::string_view uuid) {
  auto names = fsx::listDir(detail::zvecDirOf(data_dir, uuid));
  if (!names) return 0;
  uint64_t n = 0;
  for (const std::string& name : *names) {
    if (name.empty()) continue;
    bool digits = true;
    for (char c : name) digits = digits && c >= '0' && c <= '9';
    if (digits) ++n;
  }
  return n;
}

namespace {

int64_t monoMs() {
  return static_cast<int64_t>(sync::monotonicNs() / 1'000'000);
}

// The background flush of one index, when its rule says so (see OptimizeThresholds): its files
// then hold everything up to the flush's start, and a crash replays only what came after. The
// flush is built beside the collection, so the writes go on meanwhile. Needs st.optimize_mu.
void maybeFlushLocked(IndexState& st, std::string_view name, const Engine::OptimizeThresholds& th) {
  IndexState::FlushWatch& w = st.flush_watch;
  const uint64_t version = st.mutation_version.load(std::memory_order_acquire);
  const int64_t now = monoMs();
  const bool first_look = std::exchange(w.opened, false);
  if (version != w.seen_version) {
    w.seen_version = version;
    w.seen_ms = now;
    w.known = false;
  }
  // The store is asked only when something was written or flushed since it was last asked, or
  // while its journal holds changes (so that the quiet and idle rules see it come down).
  if (!w.known || w.journal > 0) {
    auto stats = st.coll.stats();
    if (!stats) return;  // a closing or failed store: the next look asks again
    w.journal = stats->journal;
    w.docs = stats->docs;
    w.known = true;
  }
  const uint64_t journal = w.journal;
  if (journal == 0) return;
  const int64_t quiet = now - w.seen_ms;
  const bool due =
      (first_look && journal >= th.flush_open_docs) ||
      (journal >= th.flush_docs && journal * th.flush_share >= w.docs) ||
      (quiet >= th.flush_quiet_ms && journal >= th.flush_quiet_docs && journal * 100 >= w.docs) ||
      quiet >= th.flush_idle_ms;
  if (!due) return;
  if (auto ok = st.coll.flushBeside(); ok) {
    w.known = false;
  } else if (ok.error().code != store::Err::FailedPrecondition) {
    // (A collection closing for the shutdown refuses with FailedPrecondition: no news.)
    fmt::print(stderr, "[optimize] {}: flush FAILED (will retry next sweep): {} \u2014 {}\n", name,
               store::errName(ok.error()), ok.error().text);
  }
}

// Whether a due optimisation waits for the writes to pause (see optimize_quiet_ms).
bool optimizeWaits(IndexState& st, const Engine::OptimizeThresholds& th, bool emergency) {
  if (emergency) return false;
  const int64_t now = monoMs();
  const int64_t written = st.last_write_ms.load(std::memory_order_relaxed);
  std::lock_guard g(st.optimize_mu);
  int64_t& since = st.flush_watch.optimize_waiting_ms;
  if (written == 0 || now - written >= th.optimize_quiet_ms) return false;
  if (since == 0) since = now;
  return now - since < th.min_gap_ms;
}

}  // namespace

void Engine::optimizeSweep(const OptimizeThresholds& th, std::span<const std::string> names) {
  for (const std::string& name : names) {
    // The shutdown closes only indexes nobody pins: a sweep starts no work once it began.
    if (stopping.load(std::memory_order_acquire)) return;
    auto pinned = acquire(name);
    if (!pinned) continue;
    IndexState& st = **pinned;
    const uint64_t docs = st.docs_since_optimize.load(std::memory_order_relaxed);
    const uint64_t bytes = st.bytes_since_optimize.load(std::memory_order_relaxed);
    const uint64_t segments = docs != 0 ? segmentCount(st.uuid) : 0;
    const int64_t now = detail::wallMs();
    const int64_t last = st.last_optimize_ms.load(std::memory_order_relaxed);
    const auto d = th.decide(
        {.docs = docs, .bytes = bytes, .segments = segments, .now_ms = now, .last_ms = last});
    if ((d.fire || d.emergency) && !optimizeWaits(st, th, d.emergency)) {
      const uint64_t t0 = sync::monotonicNs();
      std::lock_guard g(st.optimize_mu);
      st.flush_watch.optimize_waiting_ms = 0;
      // An optimisation writes the files as of its start: writes during it are left to the
      // next flush.
      if (auto ok = st.coll.optimize(); ok) {
        st.docs_since_optimize.store(0, std::memory_order_relaxed);
        st.bytes_since_optimize.store(0, std::memory_order_relaxed);
        const uint64_t took = (sync::monotonicNs() - t0) / 1'000'000;
        st.last_optimize_ms.store(detail::wallMs(), std::memory_order_relaxed);
        st.flush_watch.known = false;  // its files hold what it started from
        const bool only_emergency = (now - last) < th.min_gap_ms && d.emergency;
        fmt::print(stderr, "[optimize] {}: docs={} bytes={} segments={} took={}ms{}\n", name, docs,
                   bytes, segments, took,
                   only_emergency ? " (emergency: over segment ceiling)" : "");
      } else {
        fmt::print(stderr, "[optimize] {} FAILED (will retry next sweep): {} \u2014 {}\n", name,
                   store::errName(ok.error()), ok.error().text);
      }
    } else {
      std::lock_guard g(st.optimize_mu);
      maybeFlushLocked(st, name, th);
    }
    if (stopping.load(std::memory_order_acquire)) return;
    checkpointSeq(st);
    try {
      // The shutdown takes every write lock and keeps it: waiting for this one then would keep
      // the index pinned, and so unclosed, until the process ends.
      std::unique_lock wl(st.write_mu, std::defer_lock);
      while (!wl.try_lock()) {
        if (stopping.load(std::memory_order_acquire)) return;
        sync::sleepMs(1);
      }
      ignoreResult(st.tombstones.prune(detail::wallMs(), st.snap().gc_deletes_ms),
                   "the file keeps its lines until a later sweep rewrites it");
      syncDeletionsLocked(st);
    } catch (const std::bad_alloc&) {
      // Kept local: a background chore; the file keeps its lines until a later sweep.
    }
  }
}

void Engine::flushSweep(const OptimizeThresholds& th, std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (stopping.load(std::memory_order_acquire)) return;
    auto pinned = acquire(name);
    if (!pinned) continue;
    IndexState& st = **pinned;
    // An optimisation or a copy of the index holds it: its turn comes at a later look.
    std::unique_lock g(st.optimize_mu, std::try_to_lock);
    if (g.owns_lock()) maybeFlushLocked(st, name, th);
  }
}

std::expected<void, Err> Engine::forceMerge(std::string_view name) {
  auto pinned = acquire(name);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  st.docs_since_optimize.store(0, std::memory_order_relaxed);
  st.bytes_since_optimize.store(0, std::memory_order_relaxed);
  std::lock_guard g(st.optimize_mu);
  if (auto r = st.coll.optimize(); !r) return std::unexpected(detail::storeErr(r.error()));
  return {};
}

std::expected<void, Err> Engine::flush(std::string_view name) {
  auto pinned = acquire(name);
  if (!pinned) return std::unexpected(pinned.error());
  if (auto r = (*pinned)->coll.flush(); !r) return std::unexpected(detail::storeErr(r.error()));
  std::lock_guard wl((*pinned)->write_mu);
  if (auto r = (*pinned)->tombstones.sync(); !r)
    return std::unexpected(r.error() == fsx::Err::NoSpace ? Err::NoSpace : Err::Engine);
  return {};
}

void Engine::syncDeletionsLocked(IndexState& st) {
  if (auto r = st.tombstones.sync(); !r) {
    fmt::print(stderr,
               "warning: recent deletions in index [{}] not synced (tried again later): {}\n",
               st.name, fsx::errText(r.error()));
  }
}

void Engine::syncDeletions() {
  try {
    for (const std::string& name : indexNames()) {
      auto pinned = acquire(name);
      if (!pinned) continue;
      std::lock_guard wl((*pinned)->write_mu);
      syncDeletionsLocked(**pinned);
    }
  } catch (const std::bad_alloc&) {
    // Kept local: called on the raft apply thread, where nothing may unwind; the maintenance
    // sweep syncs them all the same.
  }
}

void Engine::flushAll() {
  std::vector<IndexState*> all;
  {
    std::unique_lock lock(mu);
    all.reserve(map.size());
    for (auto& [k, st] : map) {
      ignoreResult(st->pin(/*reads_snapshots=*/false), "flushing reads no snapshot");
      all.push_back(st.get());
    }
  }
  for (IndexState* st : all) {
    ignoreResult(st->coll.flush(), "flushAll reports nothing; the text stays parked");
    {
      std::lock_guard wl(st->write_mu);
      syncDeletionsLocked(*st);
    }
    release(st, SnapshotKeeper::kNoSlot);
  }
}

void Engine::ensureFtsCol(IndexState& st, std::string_view col) {
  if (!st.lazy_fts) return;
  {
    std::lock_guard g(st.fts_mu);
    if (auto it = st.fts_ready.find(col); it != st.fts_ready.end()) {
      it->second = ++st.fts_tick;
      return;
    }
  }
  const index::mapping::FieldDef* field = nullptr;
  for (const auto& f : st.snap().table.fields) {
    if (f.os_type == index::mapping::OsType::text && f.col == col) {
      field = &f;
      break;
    }
  }
  if (!field) return;
  std::lock_guard build(st.fts_build_mu);
  {
    std::lock_guard g(st.fts_mu);
    if (st.fts_ready.contains(col)) return;
  }
  if (!st.coll.createIndex(col, index::mapping::ftsIndexSpec(*field))) return;
  {
    std::lock_guard g(st.fts_mu);
    if (!st.fts_ready.contains(col)) {
      st.fts_ready.insert_or_assign(std::string(col), ++st.fts_tick);
      evictFtsLocked(st, col);
    }
  }
  // Under fts_build_mu, so two rewrites of the column list cannot interleave (saveMeta also
  // takes the index's meta lock against mapping changes).
  saveMeta(st);
}

void Engine::evictFtsLocked(IndexState& st, std::string_view just_built) {
  while (fts_max_cols != 0 && st.fts_ready.size() > fts_max_cols) {
    auto victim = st.fts_ready.end();
    for (auto it = st.fts_ready.begin(); it != st.fts_ready.end(); ++it) {
      if (it->first == just_built) continue;
      if (victim == st.fts_ready.end() || it->second < victim->second) victim = it;
    }
    if (victim == st.fts_ready.end()) return;
    if (!st.coll.dropIndex(victim->first)) return;
    st.fts_ready.erase(victim);
  }
}

}  // namespace kvl::engine::local
