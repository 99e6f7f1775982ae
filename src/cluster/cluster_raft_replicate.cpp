// Raft mode of the cluster node: the leader's replication threads. One thread per voter slot
// and one per learner slot sends append-entries calls of up to 256 records (an empty one is
// the heartbeat), or a snapshot of the engine when the records the follower needs are gone
// from the log (cluster_raft_snapshot.cpp), and after every voter call the leader recomputes
// its commit point.
#include <fmt/format.h>

#include <algorithm>
#include <memory_resource>

#include "api/jsonutil.h"
#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local.h"
#include "fsx.h"

namespace kvl::cluster::cluster {
namespace json = api::jsonutil;

namespace {

constexpr uint32_t kAppendTimeoutMs = 800;
constexpr size_t kSmallAnswerBytes = 65536;
constexpr size_t kBatch = 256;
constexpr uint32_t kHeartbeatMs = 200;
constexpr uint32_t kIdleMs = 50;
// After a call that got no answer: a peer that is down must not be called back to back.
constexpr uint32_t kRetryMs = 50;
// After a failed snapshot: a transfer that failed or lost its place starts over, and reading the
// whole engine again is not done back to back.
constexpr uint32_t kSnapshotRetryMs = 1000;
// After a member refused entries that continue what it holds: the same call comes again at the
// pace of heartbeats (each still counts as the leader's contact there), not back to back.
constexpr uint32_t kRefusedRetryMs = kHeartbeatMs;

bool sameAddr(const transport::Addr& a, const transport::Addr& b) {
  return a.port == b.port && a.host == b.host;
}

}  // namespace

std::vector<std::string_view> Cluster::currentVotersLocked(std::pmr::memory_resource& arena) {
  std::vector<std::string_view> out;
  out.reserve(raft_peer_ids_.size() + 1);
  for (const std::string& id : raft_peer_ids_) out.push_back(json::copyText(arena, id));
  if (raft_is_voter_) out.push_back(json::copyText(arena, raft_self_id_));
  return out;
}

void Cluster::stepDownLocked(uint64_t term) {
  raft_->state.observeTerm(term);
  ignoreResult(raft_->persist(), "stepping down needs no durable record");
  raft_leader_cache_ = false;
  // A deposed leader's deadline is long past: without a fresh one it would start an election
  // at once and unseat the leader it just learnt of.
  pushDeadlineLocked();
  raft_applied_cond_.notify_all();
}

void Cluster::replicationLoop(bool learner, size_t slot) {
  if (!raft_) return;
  std::unique_ptr<transport::KeepAliveConn> conn;
  transport::Addr conn_to;
  // One entry at a time after a refusal, until the member takes one: then the refusal names
  // exactly the record it refuses.
  size_t batch = kBatch;
  for (;;) {
    const Pass pass = replicateSlot(learner, slot, conn, conn_to, batch);
    if (pass == Pass::narrow || pass == Pass::refused) {
      batch = 1;
    } else if (pass == Pass::answered) {
      batch = kBatch;
    }
    if (pass == Pass::idle) {
      sync::sleepMs(kIdleMs);
      continue;
    }
    uint64_t last = 0;
    bool behind = false;
    {
      std::lock_guard lock(raft_mu_);
      const bool leader = raft_->state.role == raft::Role::leader;
      if (!learner) {
        if (leader) raft_->maybeAdvanceCommit();
        raft_commit_cond_.notify_all();
      }
      last = oplog_->lastSeq();
      if (leader) {
        if (learner && slot < raft_learner_next_.size())
          behind = raft_learner_next_[slot] <= last;
        else if (!learner && slot < raft_->next_index.size())
          behind = raft_->next_index[slot] <= last;
      }
    }
    if (pass == Pass::narrow) continue;
    if (pass == Pass::no_answer || pass == Pass::snapshot_failed || pass == Pass::refused) {
      sync::sleepMs(pass == Pass::no_answer ? kRetryMs
                    : pass == Pass::refused ? kRefusedRetryMs
                                            : kSnapshotRetryMs);
      continue;
    }
    if (behind) continue;
    oplog_->waitForSeqBeyond(last, kHeartbeatMs);
  }
}

bool Cluster::needsSnapshotLocked(uint64_t next) {
  next = std::max<uint64_t>(next, 1);
  const uint64_t prev = next - 1;
  const uint64_t base = oplog_->baseIndex();
  // Records the peer needs that the log no longer holds come as a snapshot; so does a log that
  // cannot tell the term before them.
  const auto known = prev == 0 ? std::optional<uint64_t>(0) : oplog_->termAt(prev);
  return (base != 0 && next <= base) || next < oplog_->earliestSeq() || !known;
}

Cluster::Pass Cluster::replicateSlot(bool learner, size_t slot,
                                     std::unique_ptr<transport::KeepAliveConn>& conn,
                                     transport::Addr& conn_to, size_t batch) {
  std::pmr::monotonic_buffer_resource mr;
  transport::Addr to;
  uint64_t term = 0;
  uint64_t next = 0;
  uint64_t prev_term = 0;
  uint64_t commit = 0;
  bool snapshot = false;
  bool behind = false;
  {
    std::lock_guard lock(raft_mu_);
    if (raft_->state.role != raft::Role::leader) return Pass::idle;
    const std::vector<transport::Addr>& addrs = learner ? raft_learner_addrs_ : raft_peer_addrs_;
    const std::vector<uint64_t>& nexts = learner ? raft_learner_next_ : raft_->next_index;
    if (slot >= addrs.size() || slot >= nexts.size()) return Pass::idle;
    // The arrays are resized with the voter list; until then the slot may name another peer.
    if (!learner && nexts.size() != addrs.size()) return Pass::idle;
    to = addrs[slot];
    term = raft_->state.term;
    next = std::max<uint64_t>(nexts[slot], 1);
    const uint64_t prev = next - 1;
    const auto known = prev == 0 ? std::optional<uint64_t>(0) : oplog_->termAt(prev);
    if (needsSnapshotLocked(next)) {
      snapshot = true;
    } else {
      prev_term = *known;
      commit = raft_->state.commit_index;
      // A peer that holds everything gets the heartbeat, which needs no record at all.
      behind = next <= oplog_->lastSeq();
    }
  }

  std::vector<oprecord::Record> recs;
  if (behind) {
    // Outside raft_mu_: records the log's memory no longer holds come from its files, and
    // elections, appends and the other senders must not wait for that.
    if (auto entries = oplog_->readFrom(mr, next, batch)) recs = std::move(*entries);
    if (!recs.empty() && recs.front().seq != next) {
      snapshot = true;  // compacted away meanwhile
    } else {
      std::lock_guard lock(raft_mu_);
      const std::vector<transport::Addr>& addrs = learner ? raft_learner_addrs_ : raft_peer_addrs_;
      const std::vector<uint64_t>& nexts = learner ? raft_learner_next_ : raft_->next_index;
      // The call is built for the term and position read above, or not at all.
      if (raft_->state.role != raft::Role::leader || raft_->state.term != term ||
          slot >= addrs.size() || slot >= nexts.size() || !sameAddr(addrs[slot], to) ||
          std::max<uint64_t>(nexts[slot], 1) != next)
        return Pass::idle;
      commit = raft_->state.commit_index;
    }
  }
  const uint64_t prev = next - 1;
  const uint64_t last_new = recs.empty() ? prev : recs.back().seq;
  const size_t entries_sent = recs.size();
  std::string_view body;
  if (!snapshot) {
    const auto req = raft::encodeAppendArgs(mr, {.term = term,
                                                 .leader = raft_self_id_,
                                                 .prev = {.index = prev, .term = prev_term},
                                                 .leader_commit = commit,
                                                 .entries = std::move(recs)});
    if (!req) return Pass::no_answer;
    body = *req;
  }

  std::optional<raft::AppendResp> resp;
  uint64_t snap_index = 0;
  if (snapshot) {
    const SnapshotSent sent = sendSnapshot(to, term);
    if (!sent.ok) return Pass::snapshot_failed;
    snap_index = sent.index;
    resp = raft::AppendResp{.term = term, .success = true, .last_index = sent.index};
  } else {
    if (!conn || !sameAddr(conn_to, to)) {
      conn = std::make_unique<transport::KeepAliveConn>(to.host, to.port, inter_node_tls.load());
      conn_to = to;
    }
    const std::optional<std::string_view> secret =
        cfg_.secret ? std::optional<std::string_view>(*cfg_.secret) : std::nullopt;
    switch (faultFor(to)) {
      case Fault::refuse:
        break;
      case Fault::hang:
        sync::sleepMs(kAppendTimeoutMs);
        break;
      case Fault::none: {
        const auto r = transport::httpRequestConn(*conn, mr,
                                                  {.path = "/internal/raft/append-entries",
                                                   .body = body,
                                                   .secret = secret,
                                                   .timeout_ms = kAppendTimeoutMs,
                                                   .max_bytes = kSmallAnswerBytes});
        if (r && r->status == 200) resp = raft::decodeAppendResp(mr, r->body);
        break;
      }
    }
    if (!resp) return Pass::no_answer;
  }

  // A refusal of entries that continue what the member holds: noted once raft_mu_ is let go.
  // `taken_short`: it answered as taken but kept less than it was sent.
  std::optional<uint64_t> refused;
  bool taken_short = false;
  {
    std::lock_guard lock(raft_mu_);
    noteAnsweredLocked(to);
    if (resp->term > raft_->state.term) {
      stepDownLocked(resp->term);
      return Pass::answered;
    }
    // The answer belongs to the peer and term the call was built for: after a membership
    // change the slot may hold another peer, and after a new term the numbers mean something
    // else.
    if (raft_->state.role != raft::Role::leader || raft_->state.term != term) return Pass::answered;
    if (!learner && !snapshot) noteReadinessLocked(to, *resp);
    std::vector<transport::Addr>& addrs = learner ? raft_learner_addrs_ : raft_peer_addrs_;
    std::vector<uint64_t>& nexts = learner ? raft_learner_next_ : raft_->next_index;
    if (slot >= addrs.size() || slot >= nexts.size() || !sameAddr(addrs[slot], to))
      return Pass::answered;
    std::vector<uint64_t>* matches = learner ? &raft_learner_match_ : &raft_->match_index;
    if (slot >= matches->size()) matches = nullptr;
    if (snapshot) {
      nexts[slot] = snap_index + 1;
      if (matches) (*matches)[slot] = std::max((*matches)[slot], snap_index);
    } else if (resp->success && resp->last_index < last_new) {
      // It took the call but does not hold what it was sent: a node of an older version passes
      // over the entries of kinds it does not know, and a call left empty so looks taken. Only
      // prev is confirmed; counting the entries as held there could commit a record that a
      // majority does not hold. The first entry it lacks is the one it refused.
      if (matches) (*matches)[slot] = std::max((*matches)[slot], prev);
      refused = std::clamp(resp->last_index + 1, prev + 1, last_new);
      taken_short = true;
    } else if (resp->success) {
      nexts[slot] = last_new + 1;
      if (matches) (*matches)[slot] = std::max((*matches)[slot], last_new);
    } else if (resp->last_index >= prev && (prev == 0 || (matches && prev <= (*matches)[slot]))) {
      // The member holds prev (it reaches that far, and an append of this term confirmed it, or
      // it is the log's start), yet refused: not a log that does not match yet, so backing off
      // would only send it again what it holds. Its next record stays where it is, and the
      // record refused is the first of the entries it does not hold.
      refused = std::clamp(resp->last_index + 1, prev + 1, std::max(last_new, prev + 1));
    } else {
      nexts[slot] = raft::nextAfterRefusal(nexts[slot], resp->last_index);
    }
  }
  if (refused && entries_sent > 1) return Pass::narrow;
  if (refused) {
    constexpr std::string_view kOlder =
        "(a node of an older version passes over the kinds of record it does not know)";
    noteRefusal(to, *refused,
                taken_short ? fmt::format("answered the entries as taken but kept none from "
                                          "record {} on {}",
                                          *refused, kOlder)
                : resp->reason.empty()
                    ? fmt::format("refused the entries after record {}, which it holds, and "
                                  "gave no reason {}",
                                  prev, kOlder)
                    : resp->reason);
    return Pass::refused;
  }
  if (resp->success) noteTaken(to, snapshot ? snap_index : last_new);
  return Pass::answered;
}

}  // namespace kvl::cluster::cluster
