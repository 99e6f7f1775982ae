// Raft mode of the cluster node: the apply thread (committed records into the engine, in log
// order, on every node), checkpoints (flush the engine, move the log's base up), and the write
// protocol every front end follows: admission, the records a request logged, the commit wait.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory_resource>
#include <new>

#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local.h"

namespace kvl::cluster::cluster {

namespace {

using Clock = std::chrono::steady_clock;  // every raft wait: a clock step must not move it

constexpr auto kCommitWait = std::chrono::seconds(5);
constexpr auto kCommitRecheck = std::chrono::milliseconds(100);
constexpr auto kApplyIdle = std::chrono::milliseconds(50);
constexpr uint32_t kGapRetryMs = 5;
constexpr size_t kApplyBatch = 256;
constexpr uint32_t kRetryFirstMs = 10;
constexpr uint32_t kRetryMaxMs = 1000;
// Tries of a record applied with raft_mu_ held (start-up, snapshot installs): the node answers
// no Raft call meanwhile, so it gives up after some 10 s rather than stall the cluster.
constexpr unsigned kHeldTries = 16;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// Failures that may pass (memory, the store's I/O, a full disk, an index that could not open
// yet): the record is tried again. Every other failure is the record's own and would fail on
// every node alike. A committed record passed over for a full disk would leave this node
// without its change for good, while the others have it; so the apply waits for the operator
// to free space instead.
bool transient(engine::local::Err e) {
  using E = engine::local::Err;
  return e == E::OutOfMemory || e == E::Engine || e == E::WriteFailed || e == E::NoSpace ||
         e == E::Unavailable;
}

}  // namespace

thread_local Cluster::WriteTrack Cluster::write_track_{};

// ---- the write protocol -----------------------------------------------------------------------

bool Cluster::admitsWrites() {
  if (raft_) return raft_leader_cache_.load();
  return isPrimary() && canAcceptWrites() && !logBlocked();
}

void Cluster::beginWrite() {
  write_track_ = WriteTrack{.active = true};
}

bool Cluster::finishWrite() {
  return finishWriteOutcome() == WriteOutcome::committed;
}

Cluster::WriteOutcome Cluster::finishWriteOutcome() {
  const WriteTrack t = write_track_;
  write_track_ = {};
  if (t.disk_full) return WriteOutcome::log_disk_full;
  if (t.failed) return WriteOutcome::not_committed;
  if (!raft_) return WriteOutcome::committed;
  auto waited = [](bool committed) {
    return committed ? WriteOutcome::committed : WriteOutcome::not_committed;
  };
  if (t.last != 0) return waited(awaitCommit(t.last, t.term));
  // Nothing logged by this request: it answers after everything logged before it.
  const uint64_t end = oplog_->lastSeq();
  return waited(awaitCommit(end, oplog_->termAt(end).value_or(0)));
}

bool Cluster::writeLogged() {
  const WriteTrack& t = write_track_;
  return t.active && (t.failed || t.last != 0);
}

bool Cluster::writeRefused() {
  const WriteTrack& t = write_track_;
  return t.active && t.failed;
}

void Cluster::dropWrite() {
  write_track_ = {};
}

bool Cluster::settleWrite() {
  const WriteTrack& t = write_track_;
  if (!t.active) return true;
  if (t.failed) return false;
  if (t.last == 0 || t.owner == nullptr) return true;
  return t.owner->awaitCommit(t.last, t.term);
}

void Cluster::noteEmitted(const std::expected<uint64_t, oplog::Err>& seq, uint64_t term) {
  if (!raft_ && !seq && seq.error() != oplog::Err::OutOfMemory) {
    log_blocked_err_ = seq.error();
    log_blocked_ = true;
  }
  WriteTrack& t = write_track_;
  if (!t.active) return;
  if (!seq || *seq == 0) {
    t.failed = true;
    if (!seq && seq.error() == oplog::Err::NoSpace) t.disk_full = true;
  } else if (*seq > t.last) {
    t.last = *seq;
    t.term = term;
    t.owner = this;
  }
}

bool Cluster::awaitCommit(uint64_t index, uint64_t term) {
  if (!raft_) return true;
  const auto deadline = Clock::now() + kCommitWait;
  std::unique_lock lock(raft_mu_);
  for (;;) {
    if (index != 0) {
      // The record must still be the one the request wrote: a new leader may have cut it off
      // and stored another under the same number.
      const auto t = oplog_->termAt(index);
      if (t && *t != term) return false;
      if (!t && index > oplog_->lastSeq()) return false;
    }
    if (raft_->last_applied >= index && raft_->state.commit_index >= index) return true;
    if (raft_->state.role != raft::Role::leader) return false;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    raft_applied_cond_.wait_until(lock, std::min(deadline, now + kCommitRecheck));
  }
}

// ---- applying ---------------------------------------------------------------------------------

namespace {

void warnNotApplied(const oplog::Record& rec, engine::local::Err err) {
  const std::string_view op = oplog::opName(rec.op);
  const std::string_view why = engine::local::errName(err);
  std::fprintf(stderr, "raft: committed record %llu (%.*s on '%.*s') not applied: %.*s\n",
               static_cast<unsigned long long>(rec.seq), static_cast<int>(op.size()), op.data(),
               static_cast<int>(rec.index.size()), rec.index.data(), static_cast<int>(why.size()),
               why.data());
}

// Runs `attempt` until it succeeds or fails for good, with a growing pause between tries; at
// most `limit` tries (0: no limit), after which it says so and gives up.
template <typename F>
void retryTransient(uint64_t seq, unsigned limit, F&& attempt) {
  uint32_t wait = kRetryFirstMs;
  for (unsigned n = 0; !attempt(); ++n) {
    if (limit != 0 && n + 1 >= limit) {
      std::fprintf(stderr, "raft: committed record %llu not applied after %u tries\n",
                   static_cast<unsigned long long>(seq), limit);
      return;
    }
    if (n % 100 == 0)
      std::fprintf(stderr, "raft: committed record %llu failed to apply; retrying\n",
                   static_cast<unsigned long long>(seq));
    sync::sleepMs(wait);
    wait = std::min(wait * 2, kRetryMaxMs);
  }
}

}  // namespace

bool Cluster::applyEngineRecord(const oplog::Record& rec, bool retry) {
  std::optional<engine::local::Err> err;
  try {
    std::pmr::monotonic_buffer_resource mr;
    if (auto r = engine_.applyReplicated(mr, rec); !r) err = r.error();
  } catch (const std::bad_alloc&) {
    // The apply thread must go on: the failure is retried or reported like any other.
    err = engine::local::Err::OutOfMemory;
  }
  if (err && retry && transient(*err)) return false;
  if (err) warnNotApplied(rec, *err);
  if (rec.op == oplog::OpKind::upsert || rec.op == oplog::OpKind::delete_)
    engine_.clearPendingAt(rec.index, rec.id, rec.dseq < 0 ? 0 : static_cast<uint64_t>(rec.dseq));
  return true;
}

void Cluster::applyOne(const oplog::Record& rec, bool raft_mu_held) {
  if (rec.op == oplog::OpKind::config_change) {
    std::unique_lock lock(raft_mu_, std::defer_lock);
    if (!raft_mu_held) lock.lock();
    if (raft_pending_seq_ != 0 && raft_pending_seq_ <= rec.seq) raft_pending_seq_ = 0;
    return;
  }
  retryTransient(rec.seq, raft_mu_held ? kHeldTries : 0,
                 [&] { return applyEngineRecord(rec, true); });
}

void Cluster::applyUpsertRun(std::span<const oplog::Record> run, bool raft_mu_held) {
  retryTransient(run.front().seq, raft_mu_held ? kHeldTries : 0, [&] {
    std::pmr::monotonic_buffer_resource mr;
    const auto r = engine_.applyReplicatedUpserts(mr, run);
    if (!r && transient(r.error())) return false;
    for (size_t i = 0; i < run.size(); ++i) {
      const std::optional<engine::local::Err> err = r ? (*r)[i] : r.error();
      if (err) warnNotApplied(run[i], *err);
    }
    return true;
  });
}

// Consecutive upserts of one index go to the engine as one write; a repeated id ends a run so
// the later version is written after the earlier one.
void Cluster::applyRecords(std::span<const oplog::Record> recs, bool raft_mu_held) {
  size_t i = 0;
  while (i < recs.size()) {
    if (recs[i].op != oplog::OpKind::upsert) {
      applyOne(recs[i++], raft_mu_held);
      continue;
    }
    size_t j = i + 1;
    std::vector<std::string_view> ids{recs[i].id};
    while (j < recs.size() && recs[j].op == oplog::OpKind::upsert &&
           recs[j].index == recs[i].index &&
           std::find(ids.begin(), ids.end(), recs[j].id) == ids.end()) {
      ids.push_back(recs[j].id);
      ++j;
    }
    applyUpsertRun(recs.subspan(i, j - i), raft_mu_held);
    i = j;
  }
}

void Cluster::raftApplyLoop() {
  if (!raft_) return;
  int64_t last_checkpoint = nowMs();
  for (;;) {
    maybeCheckpoint(last_checkpoint);
    {
      std::unique_lock lock(raft_mu_);
      if (raft_->last_applied >= raft_->state.commit_index)
        raft_commit_cond_.wait_until(lock, Clock::now() + kApplyIdle);
      if (raft_->last_applied >= raft_->state.commit_index) continue;
    }
    // An install moves the applied point under apply_mu_: read it again once holding it.
    std::lock_guard applying(apply_mu_);
    uint64_t applied = 0;
    uint64_t commit = 0;
    {
      std::lock_guard lock(raft_mu_);
      applied = raft_->last_applied;
      commit = raft_->state.commit_index;
    }
    if (applied >= commit) continue;
    std::pmr::monotonic_buffer_resource mr;
    const auto recs = oplog_->readFrom(mr, applied + 1, kApplyBatch);
    if (!recs || recs->empty() || recs->front().seq != applied + 1) {
      sync::sleepMs(kGapRetryMs);
      continue;
    }
    uint64_t done = applied;
    size_t n = 0;
    for (const oplog::Record& r : *recs) {
      if (r.seq > commit || r.seq != done + 1) break;
      done = r.seq;
      ++n;
    }
    applyRecords(std::span(*recs).first(n), false);
    std::lock_guard lock(raft_mu_);
    raft_->last_applied = std::max(raft_->last_applied, done);
    last_applied_ = raft_->last_applied;
    raft_applied_cond_.notify_all();
  }
}

void Cluster::maybeCheckpoint(int64_t& last_ms) {
  const int64_t interval = cfg_.raft_compact_interval_s == 0
                               ? 30000
                               : static_cast<int64_t>(cfg_.raft_compact_interval_s) * 1000;
  if (nowMs() - last_ms < interval) return;
  // No record is applied and no snapshot installed while the engine is flushed and the log
  // forgets what the flush made durable.
  std::lock_guard applying(apply_mu_);
  uint64_t applied = 0;
  uint64_t base = 0;
  {
    std::lock_guard lock(raft_mu_);
    applied = raft_->last_applied;
    base = oplog_->baseIndex();
  }
  if (applied <= raft::checkpointThreshold(base, cfg_.raft_compact_retain)) return;
  engine_.flushAll();
  const uint64_t point = applied - raft::checkpointRetain(cfg_.raft_compact_retain);
  oplog_->compactTo(point, oplog_->termAt(point).value_or(0));
  last_ms = nowMs();
}

}  // namespace kvl::cluster::cluster
