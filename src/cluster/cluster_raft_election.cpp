// Raft mode of the cluster node: the election thread (time-outs, pre-votes, canvasses, the
// leader flag, the once-a-second "state.json", handing the leadership over), the receiving ends
// of pre-votes and of the leader's request to stand, and the start of the voter threads.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory_resource>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local.h"
#include "fsx.h"

namespace kvl::cluster::cluster {

namespace {

constexpr uint32_t kVoteTimeoutMs = 800;
constexpr size_t kSmallAnswerBytes = 65536;
constexpr uint32_t kTickMs = 30;
constexpr uint32_t kNextAskMs = 100;
// A new leader usually applies what its term inherited within milliseconds; one that has not
// within this time is slow at it (its indexes still open after a restart, a long backlog) and
// gives way to a voter that is ready.
constexpr int64_t kHandOverGraceMs = 1000;
// A voter's word that it is ready counts for this long (its leader hears from it every 200 ms).
constexpr int64_t kReadinessFreshMs = 1000;
// How long a hand-over may hold writes back: time for the voter to receive the rest of the log
// and win an election, which takes milliseconds when it is reachable.
constexpr int64_t kHandOverHoldMs = 2000;
// After a hand-over that did not happen, writes go on this long before the next try.
constexpr int64_t kHandOverRetryMs = 5000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Cluster::ensureVoterThreadsLocked() {
  if (!raft_is_voter_) return;
  if (!raft_election_running_) {
    raft_election_running_ =
        sync::spawnDetached(sync::kDefaultStackBytes, [this] { raftElectionLoop(); }).has_value();
  }
  while (raft_peer_loops_ < raft_peer_addrs_.size()) {
    const size_t k = raft_peer_loops_;
    if (!sync::spawnDetached(sync::kDefaultStackBytes, [this, k] { replicationLoop(false, k); }))
      break;
    ++raft_peer_loops_;
  }
}

void Cluster::raftPersistState() {
  {
    std::lock_guard lock(raft_mu_);
    if (raft_->state.commit_index <= raft_persisted_commit_.load()) return;
    raft_persisted_commit_ = raft_->state.commit_index;
    last_applied_ = raft_->last_applied;
  }
  saveState();
}

void Cluster::leaderCallEndedLocked(std::optional<uint64_t> call_term) {
  pushDeadlineLocked();
  if (call_term && *call_term == raft_->state.term && raft_->state.role == raft::Role::follower)
    raft_contact_ms_ = nowMs();
  raft_commit_cond_.notify_all();
}

bool Cluster::hearsLeaderLocked() const {
  return raft_installing_.load() > 0 ||
         (raft_->state.leader && nowMs() - raft_contact_ms_ < raft::kLeaderLeaseMs);
}

void Cluster::raftElectionLoop() {
  if (!raft_) return;
  {
    std::lock_guard lock(raft_mu_);
    pushDeadlineLocked();
  }
  int64_t last_check = 0;
  for (;;) {
    sync::sleepMs(kTickMs);
    bool leader = false;
    bool removed = false;
    bool asked = false;
    int64_t deadline = 0;
    {
      std::lock_guard lock(raft_mu_);
      leader = raft_->state.role == raft::Role::leader;
      raft_leader_cache_ = leader;
      if (leader && raft_term_opener_ == 0) openTermLocked();
      // A snapshot's voter list may have left this node out after its thread started. A node
      // whose engine awaits a snapshot must not lead from it.
      removed = raft_removed_ || !raft_is_voter_ || raft_->install_incomplete;
      // An install under way is the leader at work on this node, however long it takes
      // between the leader's calls: the time-out starts again once it ends.
      if (raft_installing_.load() > 0) {
        pushDeadlineLocked();
        raft_contact_ms_ = nowMs();
      }
      deadline = election_deadline_ms_;
      // The leader's request to stand goes before the time-out (which the leader's heartbeats
      // keep pushing until the vote), and holds only in the term it was made in.
      asked = std::exchange(raft_stand_term_, 0) == raft_->state.term && raft_->state.term != 0 &&
              raft_->state.role == raft::Role::follower;
    }
    // Writes taken while leader but never committed must not linger as pending.
    if (raft_was_leader_ && !leader) engine_.clearAllPending();
    raft_was_leader_ = leader;
    const int64_t now = nowMs();
    if (now - last_check > 999) {
      raftPersistState();
      last_check = now;
    }
    maybeHandOver();
    if (leader || removed || (!asked && now < deadline)) continue;
    const bool may_win = asked || raftPreVote();
    if (may_win) raftCanvass(asked);
    std::lock_guard lock(raft_mu_);
    // No majority would have it, still a candidate, or stepped down without hearing a leader:
    // nobody won this term, and the next try comes at a time of its own.
    if (!may_win || (raft_->state.role != raft::Role::leader && !raft_->state.leader))
      pushRetryDeadlineLocked();
    else
      pushDeadlineLocked();
  }
}

std::string_view Cluster::handleRaftPreVote(std::pmr::memory_resource& arena,
                                            std::string_view body) {
  if (!raft_) return "{}";
  std::lock_guard lock(raft_mu_);
  const auto req = raft::decodeVoteReq(arena, body);
  if (!req) return "{}";
  bool granted = false;
  if (isKnownVoterLocked(req->candidate)) {
    granted = raft_->state.grantsPreVote(*req, raft_->lastLogId(), hearsLeaderLocked());
  }
  return raft::encodeVoteResp(arena, {.term = raft_->state.term, .granted = granted})
      .value_or("{}");
}

bool Cluster::raftPreVote() {
  std::pmr::monotonic_buffer_resource mr;
  std::string_view body;
  std::vector<transport::Addr> voters;
  uint64_t term = 0;
  int64_t contact = 0;
  {
    std::lock_guard lock(raft_mu_);
    term = raft_->state.term;
    contact = raft_contact_ms_;
    const auto req = raft::encodeVoteReq(
        mr, {.term = term + 1, .candidate = raft_self_id_, .last = raft_->lastLogId()});
    if (!req) return false;
    body = *req;
    voters = raft_peer_addrs_;
  }
  size_t grants = 1;  // this node's own; guarded by raft_mu_
  const auto majority = [&] { return 2 * grants > voters.size() + 1; };
  // Whether the question is moot: a leader was heard, or the term moved on.
  const auto overtaken = [&] {
    return raft_->state.term != term || raft_contact_ms_ != contact ||
           raft_->state.role == raft::Role::leader;
  };
  askVoters(
      voters, "/internal/raft/pre-vote", body,
      [&](const raft::VoteResp& resp) {
        std::lock_guard lock(raft_mu_);
        if (resp.granted) {
          if (!overtaken()) ++grants;
        } else if (resp.term > raft_->state.term) {
          // A later term exists: this node follows it rather than ask in a term already over.
          stepDownLocked(resp.term);
        }
      },
      [&] { return majority() || overtaken(); });
  std::lock_guard lock(raft_mu_);
  return majority() && !overtaken();
}

void Cluster::raftCanvass(bool handed_over) {
  std::pmr::monotonic_buffer_resource mr;
  std::string_view body;
  std::vector<transport::Addr> voters;
  uint64_t term = 0;
  {
    std::lock_guard lock(raft_mu_);
    // A leader heard since the pre-vote keeps its term, unless it asked for this election.
    if (!handed_over && hearsLeaderLocked()) return;
    // Asking for votes in a term we could forget would let this node vote twice in it.
    if (!raft_->beginElection()) return;
    term = raft_->state.term;
    const auto req = raft::encodeVoteReq(
        mr, {.term = term, .candidate = raft_self_id_, .last = raft_->lastLogId()});
    if (!req) return;
    body = *req;
    voters = raft_peer_addrs_;
  }
  size_t votes = 1;  // guarded by raft_mu_
  askVoters(
      voters, "/internal/raft/request-vote", body,
      [&](const raft::VoteResp& resp) {
        std::lock_guard lock(raft_mu_);
        const bool was_candidate =
            raft_->state.role == raft::Role::candidate && raft_->state.term == term;
        raft_->recordVote(resp, votes);
        if (!was_candidate) return;
        if (raft_->state.role == raft::Role::leader) {
          // The followers' next index is set before the opening record is appended, so the
          // first append carries it.
          raft_->initLeader();
          raft_caught_up_ = false;
          raft_lead_since_ms_ = nowMs();
          raft_readiness_.clear();
          endHandOverLocked(0);
          openTermLocked();
          raft_leader_cache_ = true;
          ensureVoterThreadsLocked();
        } else if (raft_->state.role == raft::Role::follower) {
          pushDeadlineLocked();
        }
      },
      [&] { return raft_->state.term != term || raft_->state.role != raft::Role::candidate; });
}

// ---- handing the leadership over ------------------------------------------------------------
//
// After every node of a cluster was stopped, each opens its indexes again before it can apply
// its log, and the one that wins the first election may well be the slowest at it: writes would
// wait for it although another voter could take them. Elections stay as they are (readiness is
// no part of the vote, so a cluster in which no node is ready still elects one); instead a
// leader that cannot take writes a while after it won hands its leadership to a voter that
// can, as Raft's leadership transfer does: it stops taking writes, lets that voter catch up
// with its whole log, and asks it to stand at once. The voter's log is then as up to date as
// any, so it wins the next term; a leader that is ready never gives way.

bool Cluster::engineReadyLocked() const {
  return !engine_.openingAtStart() && !raft_->install_incomplete;
}

void Cluster::endHandOverLocked(int64_t next_ms) {
  raft_handover_to_.clear();
  raft_handover_end_ms_ = 0;
  raft_handover_asked_ = false;
  raft_handing_over_ = false;
  raft_handover_next_ms_ = next_ms;
}

void Cluster::noteReadinessLocked(const transport::Addr& a, const raft::AppendResp& resp) {
  if (!resp.applied) return;  // an older version says nothing of it
  const std::string id = a.str();
  auto it = std::find_if(raft_readiness_.begin(), raft_readiness_.end(),
                         [&](const PeerReadiness& r) { return r.id == id; });
  if (it == raft_readiness_.end()) it = raft_readiness_.insert(raft_readiness_.end(), {.id = id});
  it->applied = *resp.applied;
  it->ready = resp.ready;
  it->at_ms = nowMs();
}

std::optional<size_t> Cluster::handOverTargetLocked(int64_t now) const {
  std::optional<size_t> best;
  uint64_t best_applied = 0;
  if (raft_term_opener_ == 0) return best;
  for (const PeerReadiness& r : raft_readiness_) {
    if (!r.ready || r.applied < raft_term_opener_ || now - r.at_ms > kReadinessFreshMs) continue;
    const auto k = std::find(raft_peer_ids_.begin(), raft_peer_ids_.end(), r.id);
    if (k == raft_peer_ids_.end()) continue;
    if (!best || r.applied > best_applied) {
      best = static_cast<size_t>(k - raft_peer_ids_.begin());
      best_applied = r.applied;
    }
  }
  return best;
}

void Cluster::maybeHandOver() {
  std::pmr::monotonic_buffer_resource mr;
  transport::Addr to;
  std::string_view body;
  uint64_t term = 0;
  std::string note;  // said on standard error once raft_mu_ is let go
  const auto ask = [&] {
    std::lock_guard lock(raft_mu_);
    const int64_t now = nowMs();
    if (raft_->state.role != raft::Role::leader) {
      if (raft_handover_end_ms_ != 0) endHandOverLocked(0);
      return false;
    }
    if (raft_handover_end_ms_ == 0) {
      const bool engine_ready = engineReadyLocked();
      if ((engine_ready && raft_caught_up_.load()) ||
          now - raft_lead_since_ms_ < kHandOverGraceMs || now < raft_handover_next_ms_)
        return false;
      const auto k = handOverTargetLocked(now);
      if (!k) return false;
      raft_handover_to_ = raft_peer_ids_[*k];
      raft_handover_end_ms_ = now + kHandOverHoldMs;
      raft_handing_over_ = true;
      note = fmt::format("raft: handing the leadership of term {} to {}: this node {}\n",
                         raft_->state.term, raft_handover_to_,
                         engine_ready ? "has not applied what its term inherited yet"
                                      : "is still opening its indexes");
    } else if (now >= raft_handover_end_ms_) {
      // The voter did not take over in time: this node goes on leading, and takes writes.
      note = fmt::format("raft: {} did not take the leadership over; this node goes on leading\n",
                         raft_handover_to_);
      endHandOverLocked(now + kHandOverRetryMs);
      return false;
    }
    if (raft_handover_asked_) return false;
    // The voter takes over with the log as this node holds it, so it must hold all of it (the
    // log grows no more meanwhile: writes are held back).
    const auto k = std::find(raft_peer_ids_.begin(), raft_peer_ids_.end(), raft_handover_to_);
    const size_t slot = static_cast<size_t>(k - raft_peer_ids_.begin());
    if (k == raft_peer_ids_.end() || slot >= raft_->match_index.size() ||
        raft_->match_index[slot] < oplog_->lastSeq())
      return false;
    term = raft_->state.term;
    const auto req = raft::encodeTimeoutNow(mr, {.term = term, .leader = raft_self_id_});
    if (!req) return false;
    body = *req;
    to = raft_peer_addrs_[slot];
    raft_handover_asked_ = true;
    return true;
  };
  const bool asking = ask();
  if (!note.empty()) fmt::print(stderr, "{}", std::exchange(note, {}));
  if (!asking) return;
  const auto r = call(mr, {.to = to,
                           .method = "POST",
                           .path = "/internal/raft/timeout-now",
                           .body = body,
                           .timeout_ms = kVoteTimeoutMs,
                           .max_bytes = kSmallAnswerBytes});
  const auto resp = r && r->status == 200 ? raft::decodeVoteResp(mr, r->body) : std::nullopt;
  {
    std::lock_guard lock(raft_mu_);
    if (resp && resp->term > raft_->state.term) {
      stepDownLocked(resp->term);
    } else if (resp && !resp->granted && raft_->state.role == raft::Role::leader &&
               raft_->state.term == term && raft_handover_end_ms_ != 0) {
      // A voter that will not stand (no longer ready, or it left this term) frees the writes at
      // once; one that did not answer may be standing, and the hold runs its time.
      note = fmt::format("raft: {} will not take the leadership over; this node goes on leading\n",
                         raft_handover_to_);
      endHandOverLocked(nowMs() + kHandOverRetryMs);
    }
  }
  if (!note.empty()) fmt::print(stderr, "{}", note);
}

std::string_view Cluster::handleRaftTimeoutNow(std::pmr::memory_resource& arena,
                                               std::string_view body) {
  if (!raft_) return "{}";
  std::lock_guard lock(raft_mu_);
  const auto req = raft::decodeTimeoutNow(arena, body);
  if (!req) return "{}";
  const raft::State& s = raft_->state;
  const bool stand = req->term == s.term && s.role == raft::Role::follower && s.leader &&
                     *s.leader == req->leader && raft_is_voter_ && !raft_removed_ &&
                     engineReadyLocked();
  if (stand) raft_stand_term_ = s.term;
  return raft::encodeVoteResp(arena, {.term = s.term, .granted = stand}).value_or("{}");
}

// Voters are asked in order, but a voter that has not answered within kNextAskMs does not hold
// up the next one: a paused or cut-off voter first in the list would otherwise cost every
// candidate 800 ms per canvass, and candidates that keep timing out together split the votes
// again and again. A quick answer from the first voter still settles the question before the
// second is asked.
void Cluster::askVoters(std::span<const transport::Addr> voters, std::string_view path,
                        std::string_view body,
                        const std::function<void(const raft::VoteResp&)>& answer,
                        const std::function<bool()>& settled) {
  std::mutex done_mu;
  std::condition_variable done_cv;
  size_t answered = 0;  // guarded by done_mu
  const auto ask = [&](const transport::Addr& to) {
    std::pmr::monotonic_buffer_resource amr;
    const auto r = call(amr, {.to = to,
                              .method = "POST",
                              .path = path,
                              .body = body,
                              .timeout_ms = kVoteTimeoutMs,
                              .max_bytes = kSmallAnswerBytes});
    const auto resp = r && r->status == 200 ? raft::decodeVoteResp(amr, r->body) : std::nullopt;
    if (resp) answer(*resp);
    {
      std::lock_guard lock(done_mu);
      ++answered;
    }
    done_cv.notify_all();
  };
  std::vector<std::thread> asks;
  asks.reserve(voters.size());
  size_t launched = 0;
  for (const transport::Addr& to : voters) {
    {
      std::lock_guard lock(raft_mu_);
      if (settled()) break;
    }
    ++launched;
    try {
      asks.emplace_back(ask, std::cref(to));
    } catch (const std::system_error&) {
      ask(to);  // no thread to spare: ask in turn
    }
    std::unique_lock lock(done_mu);
    done_cv.wait_for(lock, std::chrono::milliseconds(kNextAskMs),
                     [&] { return answered == launched; });
  }
  for (std::thread& t : asks) t.join();
}

}  // namespace kvl::cluster::cluster
