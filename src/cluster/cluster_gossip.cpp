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

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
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

std::string Cluster::primaryAddrLocked() {
  std::string best = cfg_.advertise.str();
  for (const Peer& p : peers_) {
    if (!p.alive) continue;
    std::string cand = p.addr.str();
    if (cand < best) best = std::move(cand);
  }
  return best;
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

std::string_view Cluster::stateJson(std::pmr::memory_resource& arena) {
  std::pmr::string out(&arena);
  std::lock_guard lock(mu_);
  out.append("{\"cluster\":");
  json::writeTo(out, json::str(cfg_.cluster_name));
  out.append(",\"node\":");
  json::writeTo(out, json::str(cfg_.advertise.str()));
  out.append(",\"name\":");
  json::writeTo(out, json::str(cfg_.node_name));
  fmt::format_to(std::back_inserter(out), ",\"last_seq\":{},\"primary\":", selfSeqLocked());
  json::writeTo(out, json::str(primaryAddrLocked()));
  out.append(",\"peers\":[");
  for (size_t i = 0; i < peers_.size(); ++i) {
    const Peer& p = peers_[i];
    if (i) out.push_back(',');
    out.append("{\"node\":");
    json::writeTo(out, json::str(p.addr.str()));
    out.append(",\"name\":");
    json::writeTo(out, json::str(p.name));
    fmt::format_to(std::back_inserter(out), ",\"alive\":{},\"last_seq\":{}}}",
                   p.alive ? "true" : "false", p.last_seq);
  }
  out.append("]}");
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

void Cluster::mergeStateJson(std::pmr::memory_resource& arena, std::string_view text) {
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
      const auto name = json::getStr(*v, "name");
      if (p.name.empty() && name && !name->empty()) p.name = std::string(*name);
    }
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

bool Cluster::tryJoin(std::pmr::memory_resource& arena) {
  std::pmr::string body(&arena);
  body.append("{\"host\":");
  json::writeTo(body, json::str(cfg_.advertise.host));
  fmt::format_to(std::back_inserter(body), ",\"port\":{},\"name\":", cfg_.advertise.port);
  json::writeTo(body, json::str(cfg_.node_name));
  body.append(",\"cluster\":");
  json::writeTo(body, json::str(cfg_.cluster_name));
  body.push_back('}');
  auto got = call(arena, {.to = *cfg_.seed,
                          .method = "POST",
                          .path = "/cluster/join",
                          .body = body,
                          .timeout_ms = kProbeTimeoutMs,
                          .max_bytes = kStateMaxBytes});
  if (!got || got->status != 200) return false;
  mergeStateJson(arena, got->body);
  std::lock_guard lock(mu_);
  if (auto i = addPeerLocked(*cfg_.seed, false)) {
    peers_[*i].alive = true;
    peers_[*i].fails = 0;
  }
  joined_ = true;
  return true;
}

void Cluster::probeAll(std::pmr::memory_resource& arena) {
  std::vector<transport::Addr> addrs;
  {
    std::lock_guard lock(mu_);
    for (const Peer& p : peers_) addrs.push_back(p.addr);
  }
  for (const transport::Addr& a : addrs) {
    auto got = call(arena, {.to = a,
                            .method = "GET",
                            .path = "/cluster/state",
                            .timeout_ms = kProbeTimeoutMs,
                            .max_bytes = kStateMaxBytes});
    const bool ok = got && got->status == 200;
    {
      std::lock_guard lock(mu_);
      auto i = findPeerLocked(a);
      if (!i) continue;
      Peer& p = peers_[*i];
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
    if (ok) mergeStateJson(arena, got->body);
  }
}

void Cluster::probeRound(std::pmr::memory_resource& arena) {
  size_t peers = 0;
  {
    std::lock_guard lock(mu_);
    peers = peers_.size();
  }
  const int64_t start = steadyMs();
  probeAll(arena);
  const int64_t end = steadyMs();
  // A round longer than its probes could take means this process stood still in the middle:
  // the answers it gathered before may be long out of date.
  const int64_t budget = static_cast<int64_t>(peers) * (kProbeTimeoutMs + kProbeSlackMs);
  if (end - start > budget + kProbeSlackMs) return;
  std::lock_guard lock(mu_);
  round_end_ms_ = end;
  round_took_ms_ = end - start;
}

bool Cluster::viewFreshLocked() const {
  // Alone (no peer configured, learnt or to join through), nobody else can have taken over.
  if (peers_.empty() && !cfg_.seed) return true;
  if (round_end_ms_ < 0) return false;
  // Rounds end one pause plus one round apart; a view older than two such intervals means the
  // gossip thread, and so this node, was held up.
  const int64_t interval = kGossipPauseMs + round_took_ms_;
  return steadyMs() - round_end_ms_ <= 2 * interval;
}

void Cluster::ensureSenders() {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < peers_.size(); ++i) {
    Peer& p = peers_[i];
    if (!p.alive || p.sender_started) continue;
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
    {
      std::pmr::monotonic_buffer_resource arena;
      probeRound(arena);
    }
    ensureSenders();
    sync::sleepMs(kGossipPauseMs);
  }
}

}  // namespace kvl::cluster::cluster
