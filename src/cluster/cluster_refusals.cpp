// Peers that refuse the records this node sends them (a single-primary push answered 4xx, a Raft
// append refused although the log matches): the sender keeps trying as before, but a refusal
// that lasts is an operator's matter (a node of an older version that does not know a kind of
// record, a peer whose disk is full), so the node says so on standard error and keeps it for
// the console instead of retrying silently.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory_resource>
#include <new>

#include "cluster/cluster.h"

namespace kvl::cluster::cluster {

namespace {

// While a peer goes on refusing the same record, its line comes again at most this often.
constexpr int64_t kRefusalLogMs = 60'000;

int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view kindOr(const std::string& op) {
  return op.empty() ? std::string_view("kind unknown here") : std::string_view(op);
}

}  // namespace

void Cluster::noteRefusal(const transport::Addr& peer, uint64_t seq, std::string_view reason) {
  // The record's kind, as this node's log holds it (gone once compacted or cut).
  std::string op;
  try {
    std::pmr::monotonic_buffer_resource mr;
    if (const auto recs = oplog_->readFrom(mr, seq, 1);
        recs && !recs->empty() && recs->front().seq == seq)
      op = std::string(oprecord::opName(recs->front().op));
  } catch (const std::bad_alloc&) {
    // Said without the kind.
  }
  const int64_t now = steadyMs();
  const int64_t wall = wallMs();
  std::lock_guard lock(refusals_mu_);
  try {
    const std::string who = peer.str();
    auto it =
        std::ranges::find_if(refusals_, [&](const RefusalNote& n) { return n.shown.peer == who; });
    if (it == refusals_.end()) {
      refusals_.push_back({.shown = {.peer = who}});
      it = refusals_.end() - 1;
    }
    PeerRefusal& r = it->shown;
    const bool fresh = !r.refusing;
    const bool other = !fresh && r.seq != seq;
    if (fresh) {
      r.refusing = true;
      r.since_ms = wall;
      r.count = 0;
      refusing_.fetch_add(1);
    }
    r.last_ms = wall;
    r.seq = seq;
    r.op = std::move(op);
    r.reason = std::string(reason);
    ++r.count;
    if (!fresh && !other && now - it->logged_ms < kRefusalLogMs) return;
    it->logged_ms = now;
    if (fresh || other) {
      fmt::print(stderr,
                 "replication: peer {} refuses record {} ({}): {}; it is sent again until the "
                 "peer takes it\n",
                 who, seq, kindOr(r.op), r.reason);
    } else {
      fmt::print(stderr,
                 "replication: peer {} still refuses record {} ({}), {} times in {} s: {}\n", who,
                 seq, kindOr(r.op), r.count, (wall - r.since_ms) / 1000, r.reason);
    }
  } catch (const std::bad_alloc&) {
    // Not noted; the next refusal tries again.
  }
}

void Cluster::noteTaken(const transport::Addr& peer, uint64_t upto) {
  if (refusing_.load() == 0) return;
  std::lock_guard lock(refusals_mu_);
  try {
    const std::string who = peer.str();
    const auto it =
        std::ranges::find_if(refusals_, [&](const RefusalNote& n) { return n.shown.peer == who; });
    if (it == refusals_.end() || !it->shown.refusing || upto < it->shown.seq) return;
    PeerRefusal& r = it->shown;
    r.refusing = false;
    refusing_.fetch_sub(1);
    fmt::print(stderr, "replication: peer {} took record {} ({}) after {} refusals\n", who, r.seq,
               kindOr(r.op), r.count);
  } catch (const std::bad_alloc&) {
    // Noted at its next answer.
  }
}

bool Cluster::refusing(const transport::Addr& peer) {
  if (refusing_.load() == 0) return false;
  const std::string who = peer.str();
  std::lock_guard lock(refusals_mu_);
  return std::ranges::any_of(
      refusals_, [&](const RefusalNote& n) { return n.shown.refusing && n.shown.peer == who; });
}

std::vector<Cluster::PeerRefusal> Cluster::peerRefusals() {
  std::lock_guard lock(refusals_mu_);
  std::vector<PeerRefusal> out;
  out.reserve(refusals_.size());
  for (const RefusalNote& n : refusals_) out.push_back(n.shown);
  return out;
}

}  // namespace kvl::cluster::cluster
