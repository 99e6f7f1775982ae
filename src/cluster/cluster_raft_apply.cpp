// Raft mode of the cluster node: the apply thread (committed records into the engine, in log
// order, on every node), checkpoints (move the log's base up), and the write protocol every
// front end follows: admission, the records a request logged, the commit wait. Also the
// applying of replicated records itself, in runs, which the receiving end of single-primary
// replication shares.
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

constexpr auto kCommitRecheck = std::chrono::milliseconds(100);
constexpr auto kApplyIdle = std::chrono::milliseconds(50);
constexpr uint32_t kGapRetryMs = 5;
constexpr size_t kApplyBatch = 256;
// The most document writes handed to the engine as one write.
constexpr size_t kDocumentRunMax = 4096;
constexpr uint32_t kRetryFirstMs = 10;
constexpr uint32_t kRetryMaxMs = 1000;
// Refusals of committed records kept for the writes waiting on them (a waiter looks as soon as
// its records are applied).
constexpr size_t kSkippedKept = 4096;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

thread_local Cluster::WriteTrack Cluster::write_track_{};

// ---- the write protocol -----------------------------------------------------------------------

bool Cluster::admitsWrites() {
  if (raft_) return raftCaughtUp();
  return isPrimary() && canAcceptWrites() && !logBlocked();
}

void Cluster::beginWrite() {
  write_track_ = WriteTrack{.active = true};
}

bool Cluster::finishWrite() {
  return finishWriteOutcome() == WriteOutcome::committed;
}

// A request the log refused a record of. In raft mode the records it had logged before may
// still be committed by this leader or the next one: its fate is open, whatever the refusal.
Cluster::WriteOutcome Cluster::failedOutcome(const WriteTrack& t) {
  if (t.owner != nullptr && t.owner->raft_ && t.last != 0) return WriteOutcome::unconfirmed;
  return t.disk_full ? WriteOutcome::log_disk_full : WriteOutcome::not_committed;
}

Cluster::WriteOutcome Cluster::finishWriteOutcome(Skipped* skipped) {
  const WriteTrack t = std::move(write_track_);
  write_track_ = {};
  // Carried out here but not logged (this node stood still meanwhile): it may stay here.
  if (t.stood_still) return WriteOutcome::unconfirmed;
  if (t.failed) return failedOutcome(t);
  if (!raft_) return WriteOutcome::committed;
  if (t.last == 0) {
    // Nothing logged by this request: it answers after everything logged before it, and was
    // not taken when that does not happen.
    return settleLogged() ? WriteOutcome::committed : WriteOutcome::not_committed;
  }
  if (!awaitCommit(t.last, t.term)) return WriteOutcome::unconfirmed;
  std::lock_guard lock(raft_mu_);
  auto refused = skippedInLocked(t.ranges);
  if (!refused) return WriteOutcome::committed;
  if (skipped != nullptr) *skipped = std::move(*refused);
  return WriteOutcome::not_applied;
}

bool Cluster::settleLogged() {
  if (!raft_) return true;
  const uint64_t end = oplog_->lastSeq();
  return awaitCommit(end, oplog_->termAt(end).value_or(0));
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

Cluster::WriteOutcome Cluster::settleWrite() {
  const WriteTrack& t = write_track_;
  if (!t.active) return WriteOutcome::committed;
  if (t.failed) return failedOutcome(t);
  if (t.last == 0 || t.owner == nullptr) return WriteOutcome::committed;
  if (!t.owner->awaitCommit(t.last, t.term)) return WriteOutcome::unconfirmed;
  std::lock_guard lock(t.owner->raft_mu_);
  return t.owner->skippedInLocked(t.ranges) ? WriteOutcome::not_applied : WriteOutcome::committed;
}

void Cluster::noteEmitted(const std::expected<uint64_t, oplog::Err>& seq, uint64_t term,
                          size_t count) {
  if (!raft_ && !seq && seq.error() != oplog::Err::OutOfMemory) {
    log_blocked_err_ = seq.error();
    log_blocked_ = true;
  }
  WriteTrack& t = write_track_;
  if (!t.active) return;
  if (!seq || *seq == 0) {
    t.failed = true;
    if (!seq && seq.error() == oplog::Err::NoSpace) t.disk_full = true;
    return;
  }
  if (*seq > t.last) {
    t.last = *seq;
    t.term = term;
    t.owner = this;
  }
  try {
    t.ranges.emplace_back(*seq + 1 - std::min<uint64_t>(count, *seq), *seq);
  } catch (const std::bad_alloc&) {
    // Without its positions the request could not tell a refused record: it fails instead.
    t.failed = true;
  }
}

// A large write (a bulk of many thousand records) may need far longer than a small one to be
// replicated and applied; while the cluster keeps moving it is still on its way, and giving up
// would answer a write that will be applied as failed. A wait without movement, or a very long
// one, ends: the caller then says the write may have been applied.
bool Cluster::awaitCommit(uint64_t index, uint64_t term) {
  if (!raft_) return true;
  const auto start = Clock::now();
  const auto give_up = start + kCommitWaitMax;
  auto stalled_at = start + kCommitStall;
  std::unique_lock lock(raft_mu_);
  uint64_t seen_commit = raft_->state.commit_index;
  uint64_t seen_applied = raft_->last_applied;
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
    // A snapshot export or install, or a checkpoint, keeps the apply thread from moving for
    // as long as it takes; that is the cluster at work, and the write is applied after it.
    if (raft_->state.commit_index > seen_commit || raft_->last_applied > seen_applied ||
        raft_apply_held_.load()) {
      seen_commit = raft_->state.commit_index;
      seen_applied = raft_->last_applied;
      stalled_at = now + kCommitStall;
    }
    const auto deadline = std::min(give_up, stalled_at);
    if (now >= deadline) return false;
    raft_applied_cond_.wait_until(lock, std::min(deadline, now + kCommitRecheck));
  }
}

void Cluster::noteSkippedLocked(std::span<const SkippedAt> skipped) {
  for (const SkippedAt& s : skipped) {
    raft_skipped_.insert_or_assign(s.seq, s.what);
    if (raft_skipped_.size() > kSkippedKept) raft_skipped_.erase(raft_skipped_.begin());
  }
}

std::optional<Cluster::Skipped> Cluster::skippedInLocked(
    std::span<const std::pair<uint64_t, uint64_t>> ranges) const {
  for (const auto& [first, last] : ranges) {
    const auto it = raft_skipped_.lower_bound(first);
    if (it != raft_skipped_.end() && it->first <= last) return it->second;
  }
  return std::nullopt;
}

// ---- the leader's term ------------------------------------------------------------------------

void Cluster::openTermLocked() {
  raft_term_opener_ = 0;
  const oprecord::Record opener{.term = raft_->state.term, .op = oprecord::OpKind::config_change};
  // A log that cannot take it now (a full disk) is tried again by the election thread.
  raft_term_opener_ = oplog_->append(opener).value_or(0);
}

void Cluster::maybeCaughtUp() {
  uint64_t term = 0;
  {
    std::lock_guard lock(raft_mu_);
    if (raft_caught_up_.load() || raft_->state.role != raft::Role::leader ||
        raft_term_opener_ == 0 || raft_->last_applied < raft_term_opener_ ||
        raft_->state.commit_index < raft_term_opener_)
      return;
    term = raft_->state.term;
  }
  // Everything this node logged before its term opened is applied or was cut off: what is
  // still pending in the engine (the writes of an earlier term of ours, never committed) must
  // not steer the checks of the writes this term takes. Outside raft_mu_: the engine's locks
  // come first.
  engine_.clearAllPending();
  std::lock_guard lock(raft_mu_);
  if (raft_->state.role == raft::Role::leader && raft_->state.term == term) raft_caught_up_ = true;
}

// ---- applying ---------------------------------------------------------------------------------

namespace {

void warnNotApplied(const oprecord::Record& rec, engine::local::Err err) {
  const std::string_view op = oprecord::opName(rec.op);
  const std::string_view why = engine::local::errName(err);
  std::fprintf(stderr, "raft: committed record %llu (%.*s on '%.*s') not applied: %.*s\n",
               static_cast<unsigned long long>(rec.seq), static_cast<int>(op.size()), op.data(),
               static_cast<int>(rec.index.size()), rec.index.data(), static_cast<int>(why.size()),
               why.data());
}

void warnRetry(uint64_t seq, unsigned tries, bool stopping) {
  if (stopping) {
    std::fprintf(stderr, "raft: committed record %llu failed to apply; it is tried again later\n",
                 static_cast<unsigned long long>(seq));
  } else if (tries % 100 == 0) {
    std::fprintf(stderr, "raft: committed record %llu failed to apply; retrying\n",
                 static_cast<unsigned long long>(seq));
  }
}

// Runs `attempt` until it succeeds or fails for good (true), with a growing pause between
// tries; in a stopping mode only once, false when it failed for now. The receiving end of
// single-primary replication, which stops at any failure, leaves the telling to its sender.
struct Retry {
  bool stopping = false;  // one try only
  bool quiet = false;     // nothing on standard error
};
template <typename F>
bool retryTransient(uint64_t seq, Retry how, F&& attempt) {
  const bool stopping = how.stopping;
  uint32_t wait = kRetryFirstMs;
  for (unsigned n = 0; !attempt(); ++n) {
    if (!how.quiet) warnRetry(seq, n, stopping);
    if (stopping) return false;
    sync::sleepMs(wait);
    wait = std::min(wait * 2, kRetryMaxMs);
  }
  return true;
}

Cluster::SkippedAt skippedOf(const oprecord::Record& rec, engine::local::Err err) {
  return {.seq = rec.seq,
          .what = {.err = err, .index = std::string(rec.index), .id = std::string(rec.id)}};
}

}  // namespace

bool Cluster::applyEngineRecord(const oprecord::Record& rec, const ApplyMode& mode) {
  std::optional<engine::local::Err> err;
  try {
    std::pmr::monotonic_buffer_resource mr;
    if (auto r = engine_.applyReplicated(mr, rec); !r) err = r.error();
  } catch (const std::bad_alloc&) {
    // The apply thread must go on: the failure is retried or reported like any other.
    err = engine::local::Err::OutOfMemory;
  }
  if (err && (transient(*err) || mode.stop_on_refusal)) {
    if (mode.stopped_by != nullptr) *mode.stopped_by = *err;
    return false;
  }
  apply_batches_.fetch_add(1, std::memory_order_relaxed);
  if (err) {
    warnNotApplied(rec, *err);
    if (mode.skipped != nullptr) mode.skipped->push_back(skippedOf(rec, *err));
  }
  return true;
}

bool Cluster::applyOne(const oprecord::Record& rec, const ApplyMode& mode) {
  if (rec.op == oprecord::OpKind::config_change) {
    std::unique_lock lock(raft_mu_, std::defer_lock);
    if (!mode.raft_mu_held) lock.lock();
    if (raft_pending_seq_ != 0 && raft_pending_seq_ <= rec.seq) raft_pending_seq_ = 0;
    return true;
  }
  const Retry how{.stopping = mode.stop_on_transient, .quiet = mode.stop_on_refusal};
  return retryTransient(rec.seq, how, [&] { return applyEngineRecord(rec, mode); });
}

size_t Cluster::applyDocumentRun(std::span<const oprecord::Record> run, const ApplyMode& mode) {
  size_t done = 0;
  const auto attempt = [&] {
    std::pmr::monotonic_buffer_resource mr;
    const auto r = engine_.applyReplicatedRun(mr, run);
    if (!r && (transient(r.error()) || mode.stop_on_refusal) && mode.stopped_by != nullptr)
      *mode.stopped_by = r.error();
    if (!r && transient(r.error())) return false;
    // A run refused whole stops a mode that stops at refusals before it (done stays 0).
    if (!r && mode.stop_on_refusal) return true;
    apply_batches_.fetch_add(1, std::memory_order_relaxed);
    for (; done < run.size(); ++done) {
      const std::optional<engine::local::Err> err = r ? (*r)[done] : r.error();
      if (!err) continue;
      if (mode.stop_on_refusal) {
        if (mode.stopped_by != nullptr) *mode.stopped_by = *err;
        break;
      }
      warnNotApplied(run[done], *err);
      if (mode.skipped != nullptr) mode.skipped->push_back(skippedOf(run[done], *err));
    }
    return true;
  };
  const Retry how{.stopping = mode.stop_on_transient, .quiet = mode.stop_on_refusal};
  ignoreResult(retryTransient(run.front().seq, how, attempt),
               "how far the run went is counted by the attempt itself");
  return done;
}

// Consecutive document writes of one index go to the engine as one write, whatever their kinds
// and however often an id comes back: the store leaves every document as the records applied
// one by one would. Any other record is applied alone, in its place. A snapshot's documents of
// one index are one such stretch, so a run stops at kDocumentRunMax records to keep the
// documents built for one write bounded whatever the size of the index.
size_t Cluster::applyRecords(std::span<const oprecord::Record> recs, const ApplyMode& mode) {
  size_t i = 0;
  while (i < recs.size()) {
    if (!oprecord::writesDocument(recs[i].op)) {
      if (!applyOne(recs[i], mode)) return i;
      applied_records_.fetch_add(1, std::memory_order_relaxed);
      ++i;
      continue;
    }
    const size_t len = oprecord::documentRunEnd(recs, i, kDocumentRunMax) - i;
    const size_t done = applyDocumentRun(recs.subspan(i, len), mode);
    applied_records_.fetch_add(done, std::memory_order_relaxed);
    i += done;
    if (done < len) return i;
  }
  return i;
}

std::unique_lock<std::mutex> Cluster::lockApplying() {
  std::unique_lock applying(apply_mu_, std::try_to_lock);
  if (!applying.owns_lock()) {
    raft_apply_held_ = true;
    applying.lock();
    raft_apply_held_ = false;
  }
  return applying;
}

void Cluster::raftApplyLoop() {
  if (!raft_) return;
  int64_t last_checkpoint = nowMs();
  // Whether the node may apply: a failed install left an engine that matches nothing here.
  const auto due = [this] {
    return !raft_->install_incomplete && raft_->last_applied < raft_->state.commit_index;
  };
  for (;;) {
    maybeCheckpoint(last_checkpoint);
    maybeCaughtUp();
    {
      std::unique_lock lock(raft_mu_);
      if (!due()) raft_commit_cond_.wait_until(lock, Clock::now() + kApplyIdle);
      if (!due()) continue;
    }
    // An install moves the applied point under apply_mu_: read it again once holding it.
    const std::unique_lock applying = lockApplying();
    uint64_t applied = 0;
    uint64_t commit = 0;
    {
      std::lock_guard lock(raft_mu_);
      if (!due()) continue;
      applied = raft_->last_applied;
      commit = raft_->state.commit_index;
    }
    std::pmr::monotonic_buffer_resource mr;
    const auto recs = oplog_->readFrom(mr, applied + 1, kApplyBatch);
    if (!recs || recs->empty() || recs->front().seq != applied + 1) {
      sync::sleepMs(kGapRetryMs);
      continue;
    }
    uint64_t done = applied;
    size_t n = 0;
    for (const oprecord::Record& r : *recs) {
      if (r.seq > commit || r.seq != done + 1) break;
      done = r.seq;
      ++n;
    }
    std::vector<SkippedAt> skipped;
    ignoreResult(applyRecords(std::span(*recs).first(n), {.skipped = &skipped}),
                 "the apply thread retries until every record is applied or refused for good");
    // The batch that applies this leader's opening record also starts its writes, in the same
    // step that publishes the applied point: whoever sees the record applied sees writes taken.
    uint64_t opening_term = 0;
    {
      std::lock_guard lock(raft_mu_);
      if (!raft_caught_up_.load() && raft_->state.role == raft::Role::leader &&
          raft_term_opener_ != 0 && raft_term_opener_ <= done)
        opening_term = raft_->state.term;
    }
    if (opening_term != 0) engine_.clearAllPending();
    std::lock_guard lock(raft_mu_);
    noteSkippedLocked(skipped);
    raft_->last_applied = std::max(raft_->last_applied, done);
    last_applied_ = raft_->last_applied;
    if (opening_term != 0 && raft_->state.role == raft::Role::leader &&
        raft_->state.term == opening_term && raft_->state.commit_index >= raft_term_opener_ &&
        raft_->last_applied >= raft_term_opener_)
      raft_caught_up_ = true;
    raft_applied_cond_.notify_all();
  }
}

// A checkpoint lets the log forget the records up to a point; records behind it are then
// available only through snapshots, and a restart re-applies from it. That is safe as soon as
// every record up to the point is durable in the engine, and the apply thread moves past a
// record only once it is:
//   - a document write (a run of them) returns from the store only after the store's log is
//     synced: the apply road never turns the store's write sync off;
//   - an index-level change (creation, deletion, mapping, settings, deletion by filter) writes
//     its metadata files durably, or its store change synced, before it returns;
//   - a record the engine refused for good is refused alike on every replay;
//   - a snapshot install makes its indexes durable (flush and sequence checkpoint) before it
//     commits, and restarts the log after its own point;
//   - the deletions the engine remembers (written as applied, synced now and then) are synced
//     right before the log is cut.
// So the checkpoint flushes nothing else. A flush only writes the collections' in-memory index files
// for a faster reopen; held by the apply thread it kept every commit wait (and, while the store
// captured its images, every writer of that index) waiting for time that grows with the store.
// The collections are flushed at shutdown and by their maintenance instead.
void Cluster::maybeCheckpoint(int64_t& last_ms) {
  const int64_t interval = cfg_.raft_compact_interval_s == 0
                               ? 30000
                               : static_cast<int64_t>(cfg_.raft_compact_interval_s) * 1000;
  if (nowMs() - last_ms < interval) return;
  // No snapshot is swapped in between reading the applied point and compacting to it.
  const std::unique_lock applying = lockApplying();
  uint64_t applied = 0;
  uint64_t base = 0;
  std::optional<uint64_t> hold;
  {
    std::lock_guard lock(raft_mu_);
    applied = raft_->last_applied;
    base = oplog_->baseIndex();
    hold = compactionHoldLocked();
  }
  if (applied <= raft::checkpointThreshold(base, cfg_.raft_compact_retain)) return;
  const uint64_t point =
      std::min(applied - raft::checkpointRetain(cfg_.raft_compact_retain), hold.value_or(applied));
  if (point <= base) return;
  // The deletions the engine remembers are written as they are applied but synced only now and
  // then: the records that made them stay in the log until they are on the disk.
  engine_.syncDeletions();
  oplog_->compactTo(point, oplog_->termAt(point).value_or(0));
  last_ms = nowMs();
}

}  // namespace kvl::cluster::cluster
