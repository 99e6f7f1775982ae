// The Raft rules on the state, the election time-out, and "raft.json".
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory_resource>
#include <new>

#include "api/jsonutil.h"
#include "cluster/raft.h"
#include "fsx.h"

namespace kvl::cluster::raft {
namespace json = api::jsonutil;

// The final return covers a value outside the three enumerators, which the switch leaves
// unhandled.
std::string_view roleName(Role r) {
  switch (r) {
    case Role::follower:
      return "follower";
    case Role::candidate:
      return "candidate";
    case Role::leader:
      return "leader";
  }
  return "follower";
}

// A later last term wins outright; only with equal terms does the longer log count, e.g. {term 3,
// index 5} beats {term 2, index 9}.
bool atLeastAsUpToDate(LogId candidate, LogId mine) {
  if (candidate.term != mine.term) return candidate.term > mine.term;
  return candidate.index >= mine.index;
}

// Only a strictly higher term clears the vote and leader and demotes; an equal or lower one
// changes nothing.
void State::observeTerm(uint64_t t) {
  if (t <= term) return;
  term = t;
  voted_for.reset();
  leader.reset();
  role = Role::follower;
}

bool State::voteAllowed(const VoteReq& req, LogId mine) const {
  if (req.term < term) return false;
  // A higher term frees the vote; in this term it may go to one candidate only.
  if (req.term == term && voted_for && *voted_for != req.candidate) return false;
  return atLeastAsUpToDate(req.last, mine);
}

// The term is observed even when the vote is refused, and the grant is recorded after observeTerm
// so its reset of voted_for cannot erase it.
bool State::handleVote(const VoteReq& req, LogId mine) {
  const bool grant = voteAllowed(req, mine);
  observeTerm(req.term);
  if (grant) voted_for = std::string(req.candidate);
  return grant;
}

// Const: a pre-vote neither adopts the term nor records a vote.
bool State::grantsPreVote(const VoteReq& req, LogId mine, bool hears_leader) const {
  if (hears_leader || role == Role::leader) return false;
  // A term that already has its leader is not up for election.
  if (req.term == term && leader) return false;
  return voteAllowed(req, mine);
}

// Any request of the current or a higher term makes this node that leader's follower, even when
// its log does not match prev.
bool State::handleAppend(const AppendReq& req, bool prev_ok) {
  if (req.term < term) return false;
  observeTerm(req.term);
  role = Role::follower;
  leader = std::string(req.leader);
  return prev_ok;
}

void State::startElection(std::string_view self) {
  ++term;
  role = Role::candidate;
  voted_for = std::string(self);
  leader.reset();
}

// A strict majority of the peers plus this node: with 4 peers (5 nodes), 2*votes must exceed 5, so
// 3 votes win.
void State::tallyElection(size_t votes, size_t peers) {
  if (role == Role::candidate && 2 * votes > peers + 1) {
    role = Role::leader;
    leader.reset();
  }
}

// Only an entry of the leader's own term is committed by counting; earlier ones follow it.
void State::advanceLeaderCommit(uint64_t candidate, uint64_t term_at) {
  if (role == Role::leader && candidate > commit_index && term_at == term) commit_index = candidate;
}

// Sorted high to low, v[n/2] is the highest index a majority holds: leader 10 with peers {9,4,7,2}
// gives 10,9,7,4,2 and v[2]=7, held by three of five. Nothing when there are more peers than the
// array fits.
std::optional<uint64_t> majorityMatch(uint64_t leader_last, std::span<const uint64_t> match) {
  if (match.size() > kMaxCommitPeers) return std::nullopt;
  std::array<uint64_t, kMaxCommitPeers + 1> v{};
  v[0] = leader_last;
  std::copy(match.begin(), match.end(), v.begin() + 1);
  const size_t n = match.size() + 1;
  std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n), std::greater<>());
  return v[n / 2];
}

// One step back, never below 1, or straight to just past the peer's last entry: next 10 with
// peer_last 3 gives min(9,4)=4.
uint64_t nextAfterRefusal(uint64_t next, uint64_t peer_last) {
  const uint64_t back = std::max<uint64_t>(next, 2) - 1;
  return std::min(back, peer_last + 1);
}

uint64_t checkpointRetain(uint64_t configured) {
  return configured == 0 ? 8192 : configured;
}

// With retain 0 the default 8192 is used, so the threshold is base + 8192 + 1024 + 64.
uint64_t checkpointThreshold(uint64_t base, uint64_t retain) {
  const uint64_t r = checkpointRetain(retain);
  return base + r + r / 8 + 64;
}

// FNV-1a steps from a fixed start, so every address gets its own stable wait and two voters
// rarely time out together.
uint32_t electionTimeoutMs(std::string_view host, uint16_t port) {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t h = 0x14650fb0739d0383ULL;
  for (unsigned char b : host) h = (h ^ b) * kPrime;
  h = (h ^ port) * kPrime;
  // The result lies in 1000..1999 ms.
  return 1000 + static_cast<uint32_t>(h % 1000);
}

// ---- the node's state file --------------------------------------------------------------------

Node::Node(std::string dir, oplog::Oplog& log, std::string self_id)
    : dir_(std::move(dir)), log_(log), self_id_(std::move(self_id)) {}

// A missing or unparsable file leaves the state as it was; a negative term becomes 0, and an empty
// voted_for means no vote, matching what persist writes for none.
void Node::load() {
  const auto text = fsx::readWhole(dir_ + "/" + std::string(kRaftFile));
  if (!text) return;
  std::pmr::monotonic_buffer_resource mr;
  const auto v = json::parse(mr, *text);
  if (!v || !v->isObject()) return;
  if (const auto t = json::get(*v, "term"); t && t->isInt()) {
    const int64_t i = *json::asI64(*t);
    state.term = i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  if (const auto vf = json::getStr(*v, "voted_for"); vf && !vf->empty())
    state.voted_for = std::string(*vf);
  // The loaded values count as durable, so persistIfChanged does not rewrite them.
  durable_term_ = state.term;
  durable_vote_ = state.voted_for;
}

bool Node::persist() {
  try {
    std::pmr::monotonic_buffer_resource mr;
    std::pmr::string text(&mr);
    fmt::format_to(std::back_inserter(text), "{{\"term\":{},\"voted_for\":", state.term);
    json::writeTo(text, json::str(state.voted_for ? std::string_view(*state.voted_for) : ""));
    text.push_back('}');
    // The durable copies move only after the atomic write succeeds, so a failure makes the next
    // persistIfChanged retry.
    if (!fsx::writeWholeAtomic(dir_ + "/" + std::string(kRaftFile), text)) return false;
    durable_term_ = state.term;
    durable_vote_ = state.voted_for;
    return true;
  } catch (const std::bad_alloc&) {
    // The durable term and vote stay unchanged; raft retries before it answers anything.
    return false;
  }
}

bool Node::persistIfChanged() {
  if (state.term == durable_term_ && state.voted_for == durable_vote_) return true;
  return persist();
}

LogId Node::lastLogId() {
  const uint64_t last = log_.lastSeq();
  // The term is 0 when the log cannot tell the term of its last sequence.
  return {.index = last, .term = log_.termAt(last).value_or(0)};
}

// The new term and self-vote are written before the result is returned; false means they are not
// durable.
bool Node::beginElection() {
  state.startElection(self_id_);
  return persist();
}

void Node::recordVote(const VoteResp& resp, size_t& votes) {
  // Stepping down happens even when the write fails.
  if (resp.term > state.term) {
    state.observeTerm(resp.term);
    ignoreResult(persist(), "stepping down needs no durable record; the next change rewrites it");
    return;
  }
  // A grant counts only for the term being canvassed.
  if (!resp.granted || resp.term != state.term || state.role != Role::candidate) return;
  ++votes;
  state.tallyElection(votes, peers.size());
}

void Node::initLeader() {
  // Vectors are resized only when the peer count changed; every peer then restarts at one past the
  // leader's last entry with nothing confirmed.
  if (next_index.size() != peers.size()) {
    next_index.assign(peers.size(), 0);
    match_index.assign(peers.size(), 0);
  }
  const uint64_t next = log_.lastSeq() + 1;
  for (size_t k = 0; k < peers.size(); ++k) {
    next_index[k] = next;
    match_index[k] = 0;
  }
}

bool Node::maybeAdvanceCommit() {
  const auto candidate = majorityMatch(log_.lastSeq(), match_index);
  if (!candidate) return false;
  const uint64_t before = state.commit_index;
  // A candidate whose term the log cannot tell is passed in as term 0.
  state.advanceLeaderCommit(*candidate, log_.termAt(*candidate).value_or(0));
  return state.commit_index != before;
}

}  // namespace kvl::cluster::raft
