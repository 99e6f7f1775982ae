// Raft mode of the cluster node: membership. Voters change one at a time through
// configuration-change records ("add host:port", "remove host:port"); a change takes effect on a
// node as soon as its record is in that node's log, is undone when truncation removes the
// record, and only one may be uncommitted at a time. Learners are fed by the leader without
// counting for the commit; they live in the leader's memory only.
#include <fmt/format.h>

#include <algorithm>
#include <memory_resource>

#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local.h"

namespace kvl::cluster::cluster {

namespace {

constexpr size_t kMaxPayload = 128;
// The state call that shows a node to be promoted is a member of this cluster.
constexpr uint32_t kMemberProbeMs = 1500;
constexpr size_t kMemberProbeBytes = size_t{1} << 20;

struct Change {
  std::string_view verb;
  transport::Addr addr;
};

std::optional<Change> parseChange(std::string_view payload) {
  const size_t sp = payload.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  auto a = transport::Addr::parse(payload.substr(sp + 1));
  if (!a || !validPeerHost(a->host)) return std::nullopt;
  return Change{.verb = payload.substr(0, sp), .addr = std::move(*a)};
}

bool sameAddr(const transport::Addr& a, const transport::Addr& b) {
  return a.port == b.port && a.host == b.host;
}

}  // namespace

bool Cluster::isSelf(const transport::Addr& a) const {
  return sameAddr(a, cfg_.advertise);
}

std::optional<size_t> Cluster::voterSlotLocked(const transport::Addr& a) const {
  for (size_t k = 0; k < raft_peer_addrs_.size(); ++k)
    if (sameAddr(raft_peer_addrs_[k], a)) return k;
  return std::nullopt;
}

std::optional<size_t> Cluster::learnerSlotLocked(const transport::Addr& a) const {
  for (size_t j = 0; j < raft_learner_addrs_.size(); ++j)
    if (sameAddr(raft_learner_addrs_[j], a)) return j;
  return std::nullopt;
}

// A leader's first record of its own term settles which earlier records survive; before that a
// change could be proposed on top of records a later leader discards.
bool Cluster::committedInTermLocked() {
  const uint64_t c = raft_->state.commit_index;
  return c != 0 && oplog_->termAt(c) == std::optional(raft_->state.term);
}

void Cluster::startLearnerThreadLocked() {
  while (raft_learner_loops_ < raft_learner_addrs_.size()) {
    const size_t j = raft_learner_loops_;
    if (!sync::spawnDetached(sync::kDefaultStackBytes, [this, j] { replicationLoop(true, j); }))
      break;
    ++raft_learner_loops_;
  }
}

// ---- the administrator's operations -----------------------------------------------------------

bool Cluster::addRaftLearner(std::string_view host, uint16_t port) {
  if (!raft_) return false;
  const transport::Addr a{.host = std::string(host), .port = port};
  std::lock_guard lock(raft_mu_);
  if (raft_->state.role != raft::Role::leader || isSelf(a) || voterSlotLocked(a) ||
      learnerSlotLocked(a))
    return false;
  raft_learner_addrs_.push_back(a);
  raft_learner_next_.push_back(oplog_->lastSeq() + 1);
  raft_learner_match_.push_back(0);
  startLearnerThreadLocked();
  return true;
}

bool Cluster::promotableLocked(const transport::Addr& a) {
  const bool in_flight = raft_pending_seq_ != 0 && raft_pending_seq_ > raft_->state.commit_index;
  return raft_->state.role == raft::Role::leader && !isSelf(a) && !voterSlotLocked(a) &&
         committedInTermLocked() && !in_flight;
}

bool Cluster::answersAsMember(const transport::Addr& a) {
  if (a.port == 0 || !validPeerHost(a.host)) return false;
  std::pmr::monotonic_buffer_resource mr;
  const auto got = call(mr, {.to = a,
                             .method = "GET",
                             .path = "/cluster/state",
                             .timeout_ms = kMemberProbeMs,
                             .max_bytes = kMemberProbeBytes});
  return got && got->status == 200;
}

Cluster::Promotion Cluster::promoteRaftLearner(std::string_view host, uint16_t port) {
  if (!raft_) return Promotion::refused;
  const transport::Addr a{.host = std::string(host), .port = port};
  bool learner = false;
  {
    std::lock_guard lock(raft_mu_);
    if (!promotableLocked(a)) return Promotion::refused;
    learner = learnerSlotLocked(a).has_value();
  }
  // A voter counts toward every majority whether it exists or not: a mistyped address would
  // raise the quorum for good. A node this leader already feeds is known; any other must show
  // it is a member of this cluster (it answers with our token) before it gets a vote.
  if (!learner && !answersAsMember(a)) return Promotion::no_member;
  std::lock_guard lock(raft_mu_);
  if (!promotableLocked(a)) return Promotion::refused;
  return proposeConfigChangeLocked(fmt::format("add {}", a.str())) ? Promotion::done
                                                                   : Promotion::refused;
}

bool Cluster::removeRaftVoter(std::string_view host, uint16_t port) {
  if (!raft_) return false;
  const transport::Addr a{.host = std::string(host), .port = port};
  std::lock_guard lock(raft_mu_);
  if (raft_->state.role != raft::Role::leader || isSelf(a) || !voterSlotLocked(a) ||
      !committedInTermLocked())
    return false;
  return proposeConfigChangeLocked(fmt::format("remove {}", a.str()));
}

bool Cluster::proposeConfigChangeLocked(std::string_view payload) {
  if (payload.size() > kMaxPayload) return false;
  if (raft_pending_seq_ != 0 && raft_pending_seq_ > raft_->state.commit_index) return false;
  const oprecord::Record rec{
      .term = raft_->state.term, .payload = payload, .op = oprecord::OpKind::config_change};
  const uint64_t seq = oplog_->append(rec).value_or(0);
  if (seq == 0) return false;
  applyConfigChangeLocked(payload);
  raft_pending_seq_ = seq;
  persistMembersLocked(seq);
  return true;
}

// ---- changing the voter set -------------------------------------------------------------------

void Cluster::growLeaderArraysLocked() {
  const size_t n = raft_peer_addrs_.size();
  if (raft_->next_index.size() == n) return;
  raft_->next_index.resize(n, oplog_->lastSeq() + 1);
  raft_->match_index.resize(n, 0);
}

void Cluster::dropVoterSlotLocked(size_t k) {
  raft_peer_addrs_.erase(raft_peer_addrs_.begin() + static_cast<std::ptrdiff_t>(k));
  raft_peer_ids_.erase(raft_peer_ids_.begin() + static_cast<std::ptrdiff_t>(k));
  raft_->peers = raft_peer_ids_;
  if (k < raft_->next_index.size()) {
    raft_->next_index.erase(raft_->next_index.begin() + static_cast<std::ptrdiff_t>(k));
    raft_->match_index.erase(raft_->match_index.begin() + static_cast<std::ptrdiff_t>(k));
  }
}

void Cluster::keepReplicatingRemovedLocked(const transport::Addr& a) {
  if (learnerSlotLocked(a)) return;
  raft_learner_addrs_.push_back(a);
  raft_learner_next_.push_back(std::max<uint64_t>(raft_->state.commit_index, 1));
  raft_learner_match_.push_back(0);
  startLearnerThreadLocked();
}

// This node is out of the voters: it stops leading and asks for no votes until it is added again.
void Cluster::leaveVotersLocked() {
  raft_removed_ = true;
  raft_is_voter_ = false;
  raft_->state.role = raft::Role::follower;
  raft_leader_cache_ = false;
}

void Cluster::applyConfigChangeLocked(std::string_view payload) {
  const auto ch = parseChange(payload);
  if (!ch) return;
  const bool leader = raft_->state.role == raft::Role::leader;
  if (ch->verb == "remove") {
    if (isSelf(ch->addr)) {
      leaveVotersLocked();
      return;
    }
    if (const auto k = voterSlotLocked(ch->addr)) {
      dropVoterSlotLocked(*k);
      // The removed node still needs the records up to its own removal.
      if (leader) keepReplicatingRemovedLocked(ch->addr);
    }
    return;
  }
  if (voterSlotLocked(ch->addr)) return;
  if (isSelf(ch->addr)) {
    raft_removed_ = false;
    raft_is_voter_ = true;
    ensureVoterThreadsLocked();
    return;
  }
  raft_peer_addrs_.push_back(ch->addr);
  raft_peer_ids_.push_back(ch->addr.str());
  raft_->peers = raft_peer_ids_;
  std::optional<std::pair<uint64_t, uint64_t>> was_learner;  // next, acknowledged
  if (const auto j = learnerSlotLocked(ch->addr)) {
    was_learner = {raft_learner_next_[*j], raft_learner_match_[*j]};
    const auto at = static_cast<std::ptrdiff_t>(*j);
    raft_learner_addrs_.erase(raft_learner_addrs_.begin() + at);
    raft_learner_next_.erase(raft_learner_next_.begin() + at);
    raft_learner_match_.erase(raft_learner_match_.begin() + at);
  }
  if (leader) {
    growLeaderArraysLocked();
    if (was_learner && !raft_->next_index.empty()) {
      raft_->next_index.back() = std::max<uint64_t>(was_learner->first, 1);
      // Only what the learner acknowledged counts toward the commit.
      raft_->match_index.back() = was_learner->second;
    }
  }
  ensureVoterThreadsLocked();
}

void Cluster::revertConfigChangeLocked(std::string_view payload) {
  const auto ch = parseChange(payload);
  if (!ch) return;
  if (ch->verb == "add") {
    if (isSelf(ch->addr)) {
      leaveVotersLocked();
    } else if (const auto k = voterSlotLocked(ch->addr)) {
      dropVoterSlotLocked(*k);
    }
    return;
  }
  if (isSelf(ch->addr)) {
    raft_removed_ = false;
    raft_is_voter_ = true;
    ensureVoterThreadsLocked();
    return;
  }
  applyConfigChangeLocked(fmt::format("add {}", ch->addr.str()));
}

// An empty payload opens a leader's term (openTermLocked): it is no membership change and
// leaves none in flight.
void Cluster::membershipAppendedTrampoline(void* ctx, uint64_t seq, std::string_view payload) {
  if (payload.empty()) return;
  auto* c = static_cast<Cluster*>(ctx);
  c->applyConfigChangeLocked(payload);
  c->raft_pending_seq_ = seq;
  c->persistMembersLocked(seq);
}

void Cluster::membershipRevertedTrampoline(void* ctx, uint64_t seq, std::string_view payload) {
  if (payload.empty()) return;
  auto* c = static_cast<Cluster*>(ctx);
  c->revertConfigChangeLocked(payload);
  if (c->raft_pending_seq_ == seq) c->raft_pending_seq_ = 0;
  c->persistMembersLocked(seq == 0 ? 0 : seq - 1);
}

}  // namespace kvl::cluster::cluster
