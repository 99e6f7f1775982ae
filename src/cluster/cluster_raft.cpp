// Raft mode of the cluster node: building the Raft node at start-up (term and vote, voters,
// commit point, re-application of committed records), "members.json", the receiving ends of
// votes and appends (snapshots: cluster_raft_snapshot.cpp) and the status object of the
// console.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <random>

#include "api/jsonutil.h"
#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local.h"
#include "fsx.h"

namespace kvl::cluster::cluster {
namespace json = api::jsonutil;

namespace {

constexpr std::string_view kMembersFile = "members.json";
// A follower asking its leader for the cluster's health.
constexpr uint32_t kHealthAskMs = 1000;
constexpr size_t kHealthAnswerBytes = size_t{64} << 10;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An identity from a file or a message names a node only as "host:port" with a host we would
// dial.
std::optional<transport::Addr> parseIdentity(std::string_view id) {
  auto a = transport::Addr::parse(id);
  if (!a || !validPeerHost(a->host)) return std::nullopt;
  return a;
}

}  // namespace

uint32_t Cluster::raftTimeoutMs() const {
  return raft::electionTimeoutMs(cfg_.advertise.host, cfg_.advertise.port);
}

void Cluster::pushDeadlineLocked() {
  election_deadline_ms_ = nowMs() + raftTimeoutMs();
}

void Cluster::pushRetryDeadlineLocked() {
  thread_local std::minstd_rand rnd(static_cast<uint32_t>(std::random_device{}()) ^
                                    static_cast<uint32_t>(nowMs()));
  election_deadline_ms_ =
      nowMs() + raftTimeoutMs() + static_cast<int64_t>(rnd() % raft::kRetryJitterMs);
}

// ---- start-up ---------------------------------------------------------------------------------

void Cluster::bootScanBatch(BootScan& scan, uint64_t base, std::span<const oprecord::Record> recs) {
  if (!scan.started) {
    scan.applied = base;
    scan.started = true;
  }
  // An empty payload opens a leader's term; it changes no membership.
  for (const oprecord::Record& r : recs)
    if (r.op == oprecord::OpKind::config_change && !r.payload.empty())
      scan.config_changes.emplace_back(r.seq, std::string(r.payload));
  if (!scan.apply || scan.stopped) return;
  // The committed records that continue what is applied: up to the commit point "state.json"
  // holds, without a gap.
  const uint64_t commit = raft_persisted_commit_.load();
  size_t i = 0;
  while (i < recs.size() && recs[i].seq <= scan.applied) ++i;
  size_t n = 0;
  while (i + n < recs.size() && recs[i + n].seq == scan.applied + 1 + n &&
         recs[i + n].seq <= commit)
    ++n;
  const size_t done =
      n == 0 ? 0
             : applyRecords(recs.subspan(i, n), {.raft_mu_held = true, .stop_on_transient = true});
  scan.applied += done;
  // A record the engine cannot take now, or a gap before the commit point: start-up stops
  // applying here, and the apply thread reads on from the applied point.
  if (done < n || (i + n < recs.size() && recs[i + n].seq <= commit)) scan.stopped = true;
}

void Cluster::initRaft(const BootScan& scan) {
  raft_self_id_ = cfg_.advertise.str();
  {
    std::lock_guard lock(mu_);
    for (const Peer& p : peers_) {
      raft_peer_ids_.push_back(p.addr.str());
      raft_peer_addrs_.push_back(p.addr);
    }
  }
  std::lock_guard lock(raft_mu_);
  raft_ = std::make_unique<raft::Node>(stateDir(), *oplog_, raft_self_id_);
  raft_->peers = raft_peer_ids_;
  raft_->apply_sink = raft::ApplySink{.ctx = this,
                                      .apply = &raftApplyTrampoline,
                                      .apply_many = &raftApplyManyTrampoline,
                                      .reset = &raftResetTrampoline,
                                      .flush = &raftFlushTrampoline};
  raft_->membership_sink = raft::MembershipSink{.ctx = this,
                                                .appended = &membershipAppendedTrampoline,
                                                .reverted = &membershipRevertedTrampoline};
  raft_->load();
  raft_->recoverInterruptedInstall();
  recoverStagedInstallLocked();
  reconstructMembershipOnBoot(scan.config_changes);
  const uint64_t base = oplog_->baseIndex();
  // The log's opening pass applied what it could (nothing after an interrupted install).
  raft_->last_applied = scan.apply ? std::max(base, scan.applied) : base;
  raft_->state.commit_index =
      std::max(base, std::min(raft_persisted_commit_.load(), oplog_->lastSeq()));
  // A membership change that pass applied is committed.
  if (raft_pending_seq_ != 0 && raft_pending_seq_ <= raft_->last_applied) raft_pending_seq_ = 0;
  // Records the pass did not apply (an engine failure, a gap) are read again from here.
  raft_->applyCommitted();
  last_applied_ = raft_->last_applied;
}

void Cluster::setVotersLocked(std::span<const std::string_view> ids) {
  raft_peer_addrs_.clear();
  raft_peer_ids_.clear();
  raft_is_voter_ = false;
  for (std::string_view id : ids) {
    if (id == raft_self_id_) {
      raft_is_voter_ = true;
      continue;
    }
    auto a = parseIdentity(id);
    if (!a) continue;
    raft_peer_addrs_.push_back(std::move(*a));
    raft_peer_ids_.emplace_back(id);
  }
  raft_->peers = raft_peer_ids_;
}

void Cluster::reconstructMembershipOnBoot(
    std::span<const std::pair<uint64_t, std::string>> changes) {
  uint64_t base = 0;
  const auto text = fsx::readWhole(stateDir() + "/" + std::string(kMembersFile));
  if (!text) {
    raft_is_voter_ = !cfg_.raft_learner;
  } else {
    std::pmr::monotonic_buffer_resource mr;
    const auto v = json::parse(mr, *text);
    // A file that does not say who votes leaves this node out: it must not start elections
    // on a guess.
    if (v && v->isObject()) {
      if (const auto b = json::get(*v, "base"); b && b->isInt() && *json::asI64(*b) > 0)
        base = static_cast<uint64_t>(*json::asI64(*b));
      if (const auto voters = json::get(*v, "voters"); voters && voters->isArray()) {
        std::vector<std::string_view> ids;
        for (const json::Value& e : voters->arrayRef())
          if (const auto s = json::asStr(e)) ids.push_back(*s);
        setVotersLocked(ids);
      }
    }
  }
  // The changes the stored list may lack: those the log still holds after its base. (An
  // interrupted install has emptied the log since the pass saw them.)
  uint64_t pending = 0;
  const uint64_t from = std::max(base + 1, oplog_->earliestSeq());
  const uint64_t last = oplog_->lastSeq();
  for (const auto& [seq, payload] : changes) {
    if (seq < from || seq > last) continue;
    bootReplayDelta(payload);
    pending = seq;
  }
  if (pending > raft_->state.commit_index) raft_pending_seq_ = pending;
  persistMembersLocked(std::max(base, pending));
}

void Cluster::bootReplayDelta(std::string_view payload) {
  const size_t sp = payload.find(' ');
  if (sp == std::string_view::npos) return;
  const std::string_view verb = payload.substr(0, sp);
  const auto a = parseIdentity(payload.substr(sp + 1));
  if (!a) return;
  if (a->port == cfg_.advertise.port && a->host == cfg_.advertise.host) {
    raft_is_voter_ = verb != "remove";
    raft_removed_ = verb == "remove";
    return;
  }
  const auto it = std::find_if(
      raft_peer_addrs_.begin(), raft_peer_addrs_.end(),
      [&](const transport::Addr& p) { return p.port == a->port && p.host == a->host; });
  if (verb == "remove") {
    if (it != raft_peer_addrs_.end()) {
      raft_peer_ids_.erase(raft_peer_ids_.begin() + (it - raft_peer_addrs_.begin()));
      raft_peer_addrs_.erase(it);
    }
  } else if (it == raft_peer_addrs_.end()) {
    raft_peer_addrs_.push_back(*a);
    raft_peer_ids_.push_back(a->str());
  }
  raft_->peers = raft_peer_ids_;
}

void Cluster::persistMembersLocked(uint64_t base) {
  try {
    std::pmr::monotonic_buffer_resource mr;
    std::pmr::string out(&mr);
    fmt::format_to(std::back_inserter(out), "{{\"base\":{},\"voters\":[", base);
    bool first = true;
    const auto add = [&](std::string_view id) {
      if (!first) out.push_back(',');
      first = false;
      json::writeTo(out, json::str(id));
    };
    for (const std::string& id : raft_peer_ids_) add(id);
    if (raft_is_voter_) add(raft_self_id_);
    out.append("]}");
    ignoreResult(fsx::writeWholeAtomic(stateDir() + "/" + std::string(kMembersFile), out),
                 "the next membership change rewrites the whole file");
  } catch (const std::bad_alloc&) {
    // The next membership change rewrites the whole file; raft must go on meanwhile.
  }
}

bool Cluster::isKnownVoterLocked(std::string_view id) const {
  return id == raft_self_id_ ||
         std::find(raft_peer_ids_.begin(), raft_peer_ids_.end(), id) != raft_peer_ids_.end();
}

// ---- applying records -------------------------------------------------------------------------

// Start-up and snapshot installs: under raft_mu_ (or before any raft thread exists), stopping
// before a record the engine cannot take for now.
bool Cluster::raftApplyTrampoline(void* ctx, const oprecord::Record& rec) {
  return static_cast<Cluster*>(ctx)->applyRecords(
             std::span(&rec, 1), {.raft_mu_held = true, .stop_on_transient = true}) == 1;
}

size_t Cluster::raftApplyManyTrampoline(void* ctx, std::span<const oprecord::Record> recs) {
  return static_cast<Cluster*>(ctx)->applyRecords(
      recs, {.raft_mu_held = true, .stop_on_transient = true});
}

void Cluster::raftResetTrampoline(void* ctx) {
  std::pmr::monotonic_buffer_resource mr;
  static_cast<Cluster*>(ctx)->engine_.resetAllIndices(mr);
}

void Cluster::raftFlushTrampoline(void* ctx) {
  static_cast<Cluster*>(ctx)->engine_.flushAll();
}

// ---- the receiving ends -----------------------------------------------------------------------

std::string_view Cluster::handleRaftVote(std::pmr::memory_resource& arena, std::string_view body) {
  if (!raft_) return "{}";
  std::lock_guard lock(raft_mu_);
  std::string_view out = "{}";
  if (const auto req = raft::decodeVoteReq(arena, body)) {
    // A stranger's term must not move ours, or anyone could depose the leader.
    if (!isKnownVoterLocked(req->candidate)) {
      out =
          raft::encodeVoteResp(arena, {.term = raft_->state.term, .granted = false}).value_or("{}");
    } else if (const auto r = raft_->onRequestVote(*req)) {
      out = raft::encodeVoteResp(arena, *r).value_or("{}");
      // Having just voted, this node must give the candidate time to win and send its first
      // heartbeat; timing out now would start a rival term and unseat the winner.
      if (r->granted) pushDeadlineLocked();
    }
  }
  raft_leader_cache_ = raft_->state.role == raft::Role::leader;
  return out;
}

std::string_view Cluster::handleRaftAppend(std::pmr::memory_resource& arena,
                                           std::string_view body) {
  if (!raft_) return "{}";
  std::lock_guard lock(raft_mu_);
  std::string_view out = "{}";
  std::optional<uint64_t> term;
  // While a snapshot is swapped in the log is about to restart after it: the call gets no
  // answer and comes again.
  if (auto req = raft_swapping_ ? std::nullopt : raft::decodeAppendArgs(arena, body)) {
    term = req->term;
    // The fault hook's older version: its decoder passes over entries of kinds it does not know,
    // and its refusals give no reason.
    const bool older =
        cfg_.fault_injection && std::erase_if(req->entries, [&](const oprecord::Record& e) {
                                  return readsAsUnknown(e.op);
                                }) != 0;
    if (auto r = raft_->onAppendEntries(*req)) {
      if (older) r->reason.clear();
      // Whether the leader could hand its leadership to this node (see maybeHandOver).
      r->applied = raft_->last_applied;
      r->ready = engineReadyLocked() && raft_is_voter_ && !raft_removed_;
      out = raft::encodeAppendResp(arena, *r).value_or("{}");
    }
  }
  raft_leader_cache_ = raft_->state.role == raft::Role::leader;
  leaderCallEndedLocked(term);
  return out;
}

std::optional<std::string_view> Cluster::raftInfo(std::pmr::memory_resource& arena) {
  if (!raft_) return std::nullopt;
  std::lock_guard lock(raft_mu_);
  try {
    const raft::State& s = raft_->state;
    std::string_view leader;
    if (s.role == raft::Role::leader)
      leader = raft_self_id_;
    else if (s.leader)
      leader = *s.leader;
    std::pmr::string out(&arena);
    fmt::format_to(std::back_inserter(out),
                   "{{\"role\":\"{}\",\"term\":{},\"leader\":", raft::roleName(s.role), s.term);
    json::writeTo(out, json::str(leader));
    fmt::format_to(std::back_inserter(out),
                   ",\"commit_index\":{},\"last_applied\":{},\"base_index\":{},\"last_seq\":{},"
                   "\"earliest_seq\":{},\"segments\":{},\"voters\":{},\"learners\":{}",
                   s.commit_index, raft_->last_applied, oplog_->baseIndex(), oplog_->lastSeq(),
                   oplog_->earliestSeq(), oplog_->segmentCount(), raft_peer_addrs_.size() + 1,
                   raft_learner_addrs_.size());
    {
      // A snapshot this node is taking: how far it got, and why it is stuck when it is.
      std::lock_guard il(install_report_mu_);
      const InstallReport& r = install_report_;
      if (r.index != 0) {
        fmt::format_to(std::back_inserter(out),
                       ",\"install\":{{\"index\":{},\"term\":{},\"staged\":{},\"error\":", r.index,
                       r.term, r.staged);
        json::writeTo(out, r.trouble.empty() ? json::null() : json::str(r.trouble));
        out.push_back('}');
      }
    }
    out.push_back('}');
    return json::copyText(arena, out);
  } catch (const std::bad_alloc&) {
    // The console page shows the node without its raft section rather than failing.
    return std::nullopt;
  }
}

// ---- health ------------------------------------------------------------------------------------

void Cluster::noteAnsweredLocked(const transport::Addr& a) {
  const std::string id = a.str();
  const int64_t now = nowMs();
  for (auto& [who, at] : raft_answered_) {
    if (who == id) {
      at = now;
      return;
    }
  }
  raft_answered_.emplace_back(id, now);
}

bool Cluster::answeredSinceLocked(const transport::Addr& a, int64_t since_ms) const {
  const std::string id = a.str();
  return std::any_of(raft_answered_.begin(), raft_answered_.end(),
                     [&](const auto& e) { return e.first == id && e.second >= since_ms; });
}

Cluster::HealthFigures Cluster::leaderFiguresLocked() {
  // A member that let a whole election time-out pass without answering would, were it the
  // leader's follower, already be looking for another leader: it does not count as present.
  const int64_t since = nowMs() - raftTimeoutMs();
  size_t voters = 0;
  for (const transport::Addr& a : raft_peer_addrs_) voters += answeredSinceLocked(a, since) ? 1 : 0;
  size_t learners = 0;
  for (const transport::Addr& a : raft_learner_addrs_)
    learners += answeredSinceLocked(a, since) ? 1 : 0;
  // A member that is being sent a snapshot is present but does not hold the data yet; nor does
  // one that needs a snapshot, also between transfers (one that failed, say for a full disk
  // there, until the next is tried): it still answers from what it had.
  bool installs_due = false;
  for (size_t k = 0; k < raft_peer_addrs_.size() && k < raft_->next_index.size(); ++k)
    installs_due = installs_due || needsSnapshotLocked(raft_->next_index[k]);
  for (size_t j = 0; j < raft_learner_addrs_.size() && j < raft_learner_next_.size(); ++j)
    installs_due = installs_due || needsSnapshotLocked(raft_learner_next_[j]);
  return {.nodes = 1 + voters + learners,
          .green = voters == raft_peer_addrs_.size() &&
                   raft_->last_applied == raft_->state.commit_index &&
                   raft_snapshot_holds_.empty() && !installs_due};
}

Cluster::HealthFigures Cluster::askLeaderFigures(const transport::Addr& leader) {
  constexpr HealthFigures kAlone{.nodes = 1, .green = false};
  std::pmr::monotonic_buffer_resource mr;
  const auto got = call(mr, {.to = leader,
                             .method = "GET",
                             .path = "/_cluster/health",
                             .timeout_ms = kHealthAskMs,
                             .max_bytes = kHealthAnswerBytes});
  if (!got || got->status != 200) return kAlone;
  std::optional<json::Value> v;
  try {
    v = json::parse(mr, got->body);
  } catch (const std::bad_alloc&) {
    // An answer that cannot be read counts as none.
    return kAlone;
  }
  if (!v || !v->isObject()) return kAlone;
  const auto status = json::getStr(*v, "status");
  const auto n = json::get(*v, "number_of_nodes");
  const auto nodes = n ? json::asI64(*n) : std::nullopt;
  if (!status || !nodes || *nodes < 1) return kAlone;
  return {.nodes = static_cast<size_t>(*nodes), .green = *status == "green"};
}

Cluster::HealthFigures Cluster::healthFigures(bool asked_by_peer) {
  if (!raft_) {
    const Health h = health();
    return {.nodes = h.nodes_alive, .green = h.nodes_alive == h.nodes_total && h.max_lag == 0};
  }
  std::optional<transport::Addr> leader;
  {
    std::lock_guard lock(raft_mu_);
    if (raft_->state.role == raft::Role::leader) return leaderFiguresLocked();
    if (!raft_removed_ && raft_->state.leader) leader = parseIdentity(*raft_->state.leader);
  }
  if (asked_by_peer || !leader || isSelf(*leader)) return {.nodes = 1, .green = false};
  HealthFigures h = askLeaderFigures(*leader);
  // This node answers from what it had until the snapshot it takes is swapped in.
  if (catchingUp()) h.green = false;
  return h;
}

}  // namespace kvl::cluster::cluster
