// Raft mode of the cluster node: the election thread (time-outs, canvasses, the leader flag,
// the once-a-second "state.json") and the start of the voter threads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory_resource>
#include <system_error>
#include <thread>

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
    int64_t deadline = 0;
    {
      std::lock_guard lock(raft_mu_);
      leader = raft_->state.role == raft::Role::leader;
      raft_leader_cache_ = leader;
      if (leader && raft_term_opener_ == 0) openTermLocked();
      // A snapshot's voter list may have left this node out after its thread started. A node
      // whose engine awaits a snapshot must not lead from it.
      removed = raft_removed_ || !raft_is_voter_ || raft_->install_incomplete;
      deadline = election_deadline_ms_;
    }
    // Writes taken while leader but never committed must not linger as pending.
    if (raft_was_leader_ && !leader) engine_.clearAllPending();
    raft_was_leader_ = leader;
    const int64_t now = nowMs();
    if (now - last_check > 999) {
      raftPersistState();
      last_check = now;
    }
    if (leader || removed || now < deadline) continue;
    raftCanvass();
    std::lock_guard lock(raft_mu_);
    // Still a candidate, or stepped down without hearing a leader: nobody won this term.
    if (raft_->state.role != raft::Role::leader && !raft_->state.leader)
      pushRetryDeadlineLocked();
    else
      pushDeadlineLocked();
  }
}

// Voters are asked in order, but a voter that has not answered within kNextAskMs does not hold
// up the next one: a paused or cut-off voter first in the list would otherwise cost every
// candidate 800 ms per canvass, and candidates that keep timing out together split the votes
// again and again. A quick grant from the first voter still settles the election before the
// second is asked.
void Cluster::raftCanvass() {
  std::pmr::monotonic_buffer_resource mr;
  std::string_view body;
  std::vector<transport::Addr> voters;
  uint64_t term = 0;
  {
    std::lock_guard lock(raft_mu_);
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
  std::mutex done_mu;
  std::condition_variable done_cv;
  size_t answered = 0;  // guarded by done_mu
  const auto ask = [&](const transport::Addr& to) {
    std::pmr::monotonic_buffer_resource amr;
    const auto r = call(amr, {.to = to,
                              .method = "POST",
                              .path = "/internal/raft/request-vote",
                              .body = body,
                              .timeout_ms = kVoteTimeoutMs,
                              .max_bytes = kSmallAnswerBytes});
    const auto resp = r && r->status == 200 ? raft::decodeVoteResp(amr, r->body) : std::nullopt;
    if (resp) {
      std::lock_guard lock(raft_mu_);
      const bool was_candidate =
          raft_->state.role == raft::Role::candidate && raft_->state.term == term;
      raft_->recordVote(*resp, votes);
      if (!was_candidate) {
      } else if (raft_->state.role == raft::Role::leader) {
        // The followers' next index is set before the opening record is appended, so the
        // first append carries it.
        raft_->initLeader();
        raft_caught_up_ = false;
        openTermLocked();
        raft_leader_cache_ = true;
        ensureVoterThreadsLocked();
      } else if (raft_->state.role == raft::Role::follower) {
        pushDeadlineLocked();
      }
    }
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
      if (raft_->state.term != term || raft_->state.role != raft::Role::candidate) break;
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
