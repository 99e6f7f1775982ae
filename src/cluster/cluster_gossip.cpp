// Gossip membership: the state document, joins, merging what peers report, probing, and the
// choice of the primary.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "api/jsonutil.h"
#include "cluster/cluster.h"
#include "fsx.h"

namespace kvl::cluster::cluster {
namespace json = api::jsonutil;

namespace {

constexpr uint32_t kGossipPauseMs = 2000;
constexpr uint32_t kProbeTimeoutMs = 1500;
constexpr size_t kStateMaxBytes = size_t{1} << 20;
// What one probe may take beyond its time-out (connecting, the merge, scheduling) before the
// round it belongs to counts as stalled.
constexpr int64_t kProbeSlackMs = 500;
// The watch thread ticks every kTickMs; a tick overdue by more than kStallMs means the process
// stood still. Another node takes over only after two probes of this one failed, one pause
// apart (at least 2 s plus a probe time-out of 1.5 s), so a shorter stall cannot have let it.
constexpr uint32_t kTickMs = 100;
constexpr int64_t kStallMs = 2000;
// How long the state document waits for this node's own writes to be logged once it no longer
// deems itself the primary, so that the node taking over learns where they end in one probe.
constexpr auto kOwnWritesWait = std::chrono::milliseconds(300);

// Whether the watch thread's last tick (0: no watch thread) is overdue at `now`.
bool tickOverdue(int64_t tick, int64_t now) {
  return tick != 0 && now - tick > kStallMs;
}

bool sameAddr(const transport::Addr& a, const transport::Addr& b) {
  return a.port == b.port && a.host == b.host;
}

uint64_t nonNegative(const json::Value& obj, std::string_view key, uint64_t missing) {
  const auto m = json::get(obj, key);
  if (!m) return missing;
  const auto i = json::asI64(*m);
  return i && *i > 0 ? static_cast<uint64_t>(*i) : 0;
}

// The epoch a state document reports; none from a node of an older version.
std::optional<uint64_t> epochOf(const json::Value& doc) {
  const auto m = json::get(doc, "epoch");
  const auto i = m ? json::asI64(*m) : std::nullopt;
  if (!i) return std::nullopt;
  return *i > 0 ? static_cast<uint64_t>(*i) : 0;
}

// An address that a peer reported: "host:port" with a host we accept from the network.
std::optional<transport::Addr> reportedAddr(std::string_view text) {
  auto a = transport::Addr::parse(text);
  if (!a || a->port == 0 || !validPeerHost(a->host)) return std::nullopt;
  return a;
}

}  // namespace

// ---- peers ------------------------------------------------------------------------------------

std::optional<size_t> Cluster::findPeerLocked(const transport::Addr& a) const {
  for (size_t i = 0; i < peers_.size(); ++i)
    if (sameAddr(peers_[i].addr, a)) return i;
  return std::nullopt;
}

bool Cluster::peerAllowedLocked(const transport::Addr& a) const {
  // Without a secret anyone could announce themselves; only the addresses the operator listed
  // may then become peers (and so candidates for primary).
  if (secret_hash_) return true;
  return std::any_of(configured_.begin(), configured_.end(),
                     [&](const transport::Addr& c) { return sameAddr(c, a); });
}

std::optional<size_t> Cluster::addPeerLocked(const transport::Addr& a, bool learnt) {
  if (sameAddr(a, cfg_.advertise)) return std::nullopt;
  if (auto i = findPeerLocked(a)) return i;
  if (learnt && (peers_.size() >= kMaxPeers || !peerAllowedLocked(a))) return std::nullopt;
  try {
    peers_.push_back(Peer{.addr = a});
  } catch (const std::bad_alloc&) {
    // A peer that cannot be recorded is not added; gossip announces it again later.
    return std::nullopt;
  }
  return peers_.size() - 1;
}

// ---- primary ----------------------------------------------------------------------------------

// The smallest address among the live nodes that hold no stale tail: a node that comes back
// with records another primary's stint superseded (an old primary's unpushed tail) does not
// take over with them. A node that is only behind stays a candidate, and catches up first.
// This node stays one when it is stale too but every peer is (it is the one to stand in).
std::string Cluster::primaryAddrLocked() {
  const bool self_stale = selfStaleLocked();
  std::string best;
  const auto consider = [&](std::string cand) {
    if (best.empty() || cand < best) best = std::move(cand);
  };
  if (!self_stale) consider(cfg_.advertise.str());
  for (const Peer& p : peers_)
    if (p.alive && !staleLocked(p)) consider(p.addr.str());
  return best.empty() ? cfg_.advertise.str() : best;
}

bool Cluster::staleLocked(const Peer& p) {
  // Asked on every write: the common case, a peer in this node's epoch, takes no log lock.
  if (!p.epoch || *p.epoch >= oplog_->lastTerm()) return false;
  const uint64_t newer_from = oplog_->firstAbove(*p.epoch);
  return newer_from != 0 && newer_from <= p.last_seq;
}

bool Cluster::selfStaleLocked() {
  const uint64_t mine = oplog_->lastTerm();
  const uint64_t end = oplog_->lastSeq();
  return std::ranges::any_of(peers_, [&](const Peer& p) {
    return p.alive && p.epoch && *p.epoch > mine && p.epoch_from != 0 && p.epoch_from <= end;
  });
}

std::string Cluster::primaryAddr() {
  std::lock_guard lock(mu_);
  return primaryAddrLocked();
}

bool Cluster::isPrimary() {
  // In raft mode the Raft leader takes the writes.
  if (raft_) return raft_leader_cache_.load();
  return primaryAddr() == cfg_.advertise.str();
}

// ---- the state document -----------------------------------------------------------------------

std::string Cluster::reportedPrimaryLocked() {
  return own_writes_ > 0 ? cfg_.advertise.str() : primaryAddrLocked();
}

std::string_view Cluster::stateJson(std::pmr::memory_resource& arena) {
  std::pmr::string out(&arena);
  std::unique_lock lock(mu_);
  // A node that no longer deems itself the primary may still be carrying out writes it
  // admitted before: the node taking over must not take writes until their records are logged
  // and it has them. Waiting a moment here lets this answer say where they end; if they are
  // still under way, it names this node as the primary, whose writes it still takes.
  own_writes_cond_.wait_for(lock, kOwnWritesWait, [&] {
    return own_writes_ == 0 || primaryAddrLocked() == cfg_.advertise.str();
  });
  out.append("{\"cluster\":");
  json::writeTo(out, json::str(cfg_.cluster_name));
  out.append(",\"node\":");
  json::writeTo(out, json::str(cfg_.advertise.str()));
  out.append(",\"name\":");
  json::writeTo(out, json::str(cfg_.node_name));
  fmt::format_to(std::back_inserter(out), ",\"last_seq\":{},\"primary\":", selfSeqLocked());
  json::writeTo(out, json::str(reportedPrimaryLocked()));
  out.append(",\"peers\":[");
  for (size_t i = 0; i < peers_.size(); ++i) {
    const Peer& p = peers_[i];
    if (i) out.push_back(',');
    out.append("{\"node\":");
    json::writeTo(out, json::str(p.addr.str()));
    out.append(",\"name\":");
    json::writeTo(out, json::str(p.name));
    // Shown alive once it answered this node's own probe since this node last stood still (a
    // join alone marks it alive but says nothing of its log): when every peer shows alive,
    // this node knows enough to take writes as the primary.
    const bool shown_alive = p.alive && p.report_ms >= stall_ms_;
    fmt::format_to(std::back_inserter(out), ",\"alive\":{},\"last_seq\":{}}}",
                   shown_alive ? "true" : "false", p.last_seq);
  }
  out.push_back(']');
  // Single-primary mode: the epoch this node's log ends in and where its records of that epoch
  // begin, for the peers to tell a stale tail from a log that is only behind (last, so that a
  // node of an older version reads the members it knows where it knows them).
  if (!raft_) {
    fmt::format_to(std::back_inserter(out), ",\"epoch\":{},\"epoch_from\":{}", oplog_->lastTerm(),
                   oplog_->lastTermFrom());
  }
  out.push_back('}');
  return json::copyText(arena, out);
}

Cluster::Answer Cluster::handleJoin(std::pmr::memory_resource& arena, std::string_view body) {
  static constexpr std::string_view kBad = R"({"error":"bad join request","status":400})";
  const auto v = json::parse(arena, body);
  if (!v || v->kind() != json::Kind::Object) return {400, kBad};
  const auto host = json::getStr(*v, "host");
  const auto port_v = json::get(*v, "port");
  const auto port = port_v ? json::asI64(*port_v) : std::nullopt;
  if (!host || !validPeerHost(*host) || !port || *port < 1) return {400, kBad};
  const transport::Addr a{.host = std::string(*host),
                          .port = static_cast<uint16_t>(std::min<int64_t>(*port, 65535))};
  {
    std::lock_guard lock(mu_);
    const bool known = findPeerLocked(a).has_value() || sameAddr(a, cfg_.advertise);
    if (!known && peers_.size() >= kMaxPeers) return {400, kBad};
    // A joiner this node may not trust still learns the cluster from the answer; it is only
    // not added here.
    if (auto i = addPeerLocked(a, true)) {
      Peer& p = peers_[*i];
      p.alive = true;
      if (auto name = json::getStr(*v, "name")) p.name = std::string(*name);
    }
  }
  return {200, stateJson(arena)};
}

void Cluster::mergeStateJson(std::pmr::memory_resource& arena, std::string_view text,
                             const Asked* asked) {
  std::optional<json::Value> v;
  try {
    v = json::parse(arena, text);
  } catch (const std::bad_alloc&) {
    // Kept local: merged on the gossip thread, where nothing may unwind; the next probe brings
    // the state again.
    return;
  }
  if (!v || v->kind() != json::Kind::Object) return;
  const auto node = json::getStr(*v, "node");
  if (!node || node->empty()) return;
  std::lock_guard lock(mu_);
  if (auto a = transport::Addr::parse(*node)) {
    if (auto i = findPeerLocked(*a)) {
      Peer& p = peers_[*i];
      p.alive = true;
      p.fails = 0;
      p.last_seq = nonNegative(*v, "last_seq", p.last_seq);
      p.epoch = epochOf(*v);
      p.epoch_from = nonNegative(*v, "epoch_from", 0);
      const auto name = json::getStr(*v, "name");
      if (p.name.empty() && name && !name->empty()) p.name = std::string(*name);
    }
  }
  // The report belongs to the peer asked, also when it calls itself by another address. A node
  // takes writes of its own when it names itself the primary.
  if (auto i = asked ? findPeerLocked(asked->of) : std::nullopt) {
    Peer& p = peers_[*i];
    const auto primary = json::getStr(*v, "primary");
    p.last_seq = nonNegative(*v, "last_seq", p.last_seq);
    p.epoch = epochOf(*v);
    p.epoch_from = nonNegative(*v, "epoch_from", 0);
    p.report_ms = asked->ms;
    p.taking_writes = primary && *primary == *node;
  }
  const auto peers = json::get(*v, "peers");
  if (!peers || peers->kind() != json::Kind::Array) return;
  for (const json::Value& e : peers->arrayRef()) {
    const auto n = json::getStr(e, "node");
    if (!n || n->empty()) continue;
    if (auto a = reportedAddr(*n))
      ignoreResult(addPeerLocked(*a, true), "a full list ignores more");
  }
}

// ---- the gossip thread -------------------------------------------------------------------------

std::string_view Cluster::joinBody(std::pmr::memory_resource& arena) const {
  std::pmr::string body(&arena);
  body.append("{\"host\":");
  json::writeTo(body, json::str(cfg_.advertise.host));
  fmt::format_to(std::back_inserter(body), ",\"port\":{},\"name\":", cfg_.advertise.port);
  json::writeTo(body, json::str(cfg_.node_name));
  body.append(",\"cluster\":");
  json::writeTo(body, json::str(cfg_.cluster_name));
  body.push_back('}');
  return json::copyText(arena, body);
}

bool Cluster::tryJoin(std::pmr::memory_resource& arena) {
  const int64_t asked = steadyMs();
  auto got = call(arena, {.to = *cfg_.seed,
                          .method = "POST",
                          .path = "/cluster/join",
                          .body = joinBody(arena),
                          .timeout_ms = kProbeTimeoutMs,
                          .max_bytes = kStateMaxBytes});
  if (!got || got->status != 200) return false;
  {
    // The seed is added first, so that its answer counts as its report.
    std::lock_guard lock(mu_);
    if (auto i = addPeerLocked(*cfg_.seed, false)) {
      peers_[*i].alive = true;
      peers_[*i].fails = 0;
      peers_[*i].announced = asked >= stall_ms_;
    }
  }
  const Asked report{.ms = asked, .of = *cfg_.seed};
  mergeStateJson(arena, got->body, &report);
  std::lock_guard lock(mu_);
  joined_ = true;
  return true;
}

void Cluster::probeAll(std::pmr::memory_resource& arena) {
  std::vector<std::pair<transport::Addr, bool>> targets;  // address, announce
  {
    std::lock_guard lock(mu_);
    for (const Peer& p : peers_) targets.emplace_back(p.addr, !p.announced);
  }
  for (const auto& [a, announce] : targets) {
    // After a start or a stall this node joins each peer instead of only asking for its state:
    // the peer counts it alive at once, so a peer that took over meanwhile stops taking writes
    // before it answers, rather than at its own next probe.
    const int64_t asked = steadyMs();
    auto got = call(arena, {.to = a,
                            .method = announce ? "POST" : "GET",
                            .path = announce ? "/cluster/join" : "/cluster/state",
                            .body = announce ? joinBody(arena) : std::string_view(),
                            .timeout_ms = kProbeTimeoutMs,
                            .max_bytes = kStateMaxBytes});
    const bool ok = got && got->status == 200;
    // Merged first: the peer shows alive together with what it reported, never with an older
    // report.
    if (ok) {
      const Asked report{.ms = asked, .of = a};
      mergeStateJson(arena, got->body, &report);
    }
    std::lock_guard lock(mu_);
    auto i = findPeerLocked(a);
    if (!i) continue;
    Peer& p = peers_[*i];
    // A join refused outright (the peer is full) is not tried again: its state is asked for.
    if ((ok || (got && got->status == 400)) && asked >= stall_ms_) p.announced = true;
    if (ok) {
      p.alive = true;
      p.fails = 0;
    } else {
      // One lost probe may be a hiccup; the second in a row marks the peer down.
      const uint8_t old = p.fails;
      if (p.fails < 255) ++p.fails;
      if (old != 0) p.alive = false;
    }
  }
}

bool Cluster::probeRound(std::pmr::memory_resource& arena) {
  size_t peers = 0;
  int64_t start = 0;
  {
    std::lock_guard lock(mu_);
    peers = peers_.size();
    // The gossip thread may wake from a stall before the watch thread: the round must then
    // count as after it, and announce this node again.
    start = steadyMs();
    ignoreResult(stalledLocked(start), "the round starts after the stall either way");
  }
  probeAll(arena);
  const int64_t end = steadyMs();
  std::lock_guard lock(mu_);
  // A round this process stood still in (seen by the watch thread, or by the time it took) may
  // hold answers gathered long before its end.
  if (stalledLocked(end) || start < stall_ms_) return false;
  const int64_t budget = static_cast<int64_t>(peers) * (kProbeTimeoutMs + kProbeSlackMs);
  if (end - start > budget + kProbeSlackMs) return true;
  round_start_ms_ = start;
  round_end_ms_ = end;
  round_took_ms_ = end - start;
  return true;
}

bool Cluster::viewFreshLocked() const {
  if (round_end_ms_ < 0) return false;
  // Answers gathered before this node last stood still say nothing of what happened while it
  // did: only a round that started after it counts.
  if (round_start_ms_ < stall_ms_) return false;
  // Rounds end one pause plus one round apart; a view older than two such intervals means the
  // gossip thread, and so this node, was held up.
  const int64_t interval = kGossipPauseMs + round_took_ms_;
  return steadyMs() - round_end_ms_ <= 2 * interval;
}

// ---- standing still ---------------------------------------------------------------------------
//
// A process that was stopped (SIGSTOP, a debugger, a VM frozen) or starved wakes up with the
// view it had before: it may still deem itself the primary while another node took over, and
// its request threads run on at once, before the gossip thread can ask anyone. The watch thread
// sees the stall as a tick far overdue on the monotonic clock; a request thread that finds the
// tick overdue sees it too, whichever wakes first.

int64_t Cluster::steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Cluster::noteStallLocked(int64_t now) {
  stall_ms_ = now;
  // Another node may have taken over meanwhile: writes after the stall are a new stint.
  lead_epoch_ = 0;
  tick_ms_ = now;
  stall_epoch_.fetch_add(1);
  for (Peer& p : peers_) p.announced = false;
  gossip_cond_.notify_all();  // a new round at once: until one completes, no writes
}

bool Cluster::stalledLocked(int64_t now) {
  if (!tickOverdue(tick_ms_.load(), now)) return false;
  noteStallLocked(now);
  return true;
}

bool Cluster::ownWriteStale() const {
  if (own_write_epoch_ == 0) return false;  // not a write this node admitted as the primary
  return own_write_epoch_ != stall_epoch_.load() || tickOverdue(tick_ms_.load(), steadyMs());
}

void Cluster::watchLoop() {
  for (;;) {
    sync::sleepMs(kTickMs);
    const int64_t now = steadyMs();
    std::lock_guard lock(mu_);
    ignoreResult(stalledLocked(now), "a stall is recorded there; the tick moves on either way");
    tick_ms_ = now;
  }
}

void Cluster::ensureSenders() {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < peers_.size(); ++i) {
    Peer& p = peers_[i];
    // A peer known alive only from its join has not said how far its log goes: its sender
    // starts once it has, rather than from the first record.
    if (!p.alive || p.sender_started || p.report_ms < 0) continue;
    p.sender_started = true;
    p.acked = p.last_seq;
    if (!sync::spawnDetached(sync::kDefaultStackBytes, [this, i] { senderLoop(i); }))
      p.sender_started = false;  // the next pass retries
  }
}

void Cluster::gossipLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!cfg_.seed) joined_ = true;
      if (joined_) break;
    }
    std::pmr::monotonic_buffer_resource arena;
    if (tryJoin(arena)) break;
    sync::sleepMs(kGossipPauseMs);
  }
  for (;;) {
    bool spoilt = false;
    {
      std::pmr::monotonic_buffer_resource arena;
      spoilt = !probeRound(arena);
    }
    ensureSenders();
    // A round spoilt by a stall is run again at once, and a stall seen during the pause ends
    // it: until a round completes after it, this node takes no writes. The next round starts
    // after the stall, so this does not repeat without another.
    if (spoilt) continue;
    std::unique_lock lock(mu_);
    const int64_t seen = stall_ms_;
    gossip_cond_.wait_for(lock, std::chrono::milliseconds(kGossipPauseMs),
                          [&] { return stall_ms_ != seen; });
  }
}

}  // namespace kvl::cluster::cluster
