// Raft mode of the cluster node: the election thread (time-outs, pre-votes, canvasses, the
// leader flag, the once-a-second "state.json"), the receiving end of pre-votes, and the start
// of the voter threads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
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
    const bool may_win = raftPreVote();
    if (may_win) raftCanvass();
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

void Cluster::raftCanvass() {
  std::pmr::monotonic_buffer_resource mr;
  std::string_view body;
  std::vector<transport::Addr> voters;
  uint64_t term = 0;
  {
    std::lock_guard lock(raft_mu_);
    // A leader heard since the pre-vote keeps its term.
    if (hearsLeaderLocked()) return;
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
          openTermLocked();
          raft_leader_cache_ = true;
          ensureVoterThreadsLocked();
        } else if (raft_->state.role == raft::Role::follower) {
          pushDeadlineLocked();
        }
      },
      [&] { return raft_->state.term != term || raft_->state.role != raft::Role::candidate; });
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
