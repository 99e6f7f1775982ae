// Single-primary replication: sender threads push log records to peers, the replicate handler
// applies and logs what arrives, write admission on the primary, and the relay of writes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <new>

#include "api/jsonutil.h"
#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local.h"

namespace kvl::cluster::cluster {
namespace json = api::jsonutil;

namespace {

constexpr size_t kBatchRecords = 500;
constexpr uint32_t kReplicateTimeoutMs = 15000;
constexpr size_t kReplicateAnswerBytes = size_t{1} << 20;
constexpr uint32_t kForwardTimeoutMs = 15000;
// Raft mode: the leader answers a write once it is committed and applied, which may take up to
// the commit wait's whole bound; the relay waits for that answer as long, plus the time the
// leader takes to carry the write out before it waits.
constexpr uint32_t kRaftForwardAnswerMs =
    static_cast<uint32_t>(std::chrono::milliseconds(Cluster::kCommitWaitMax).count()) +
    kForwardTimeoutMs;
// Once this node sees a later term, the leader the write went to no longer leads: it can answer
// only what it had settled before, which comes at once when it answers at all.
constexpr auto kRelayAfterNewTerm = std::chrono::seconds(3);
constexpr size_t kForwardAnswerBytes = size_t{64} << 20;

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// ---- sending ----------------------------------------------------------------------------------

void Cluster::senderLoop(size_t i) {
  std::unique_ptr<transport::KeepAliveConn> conn;
  transport::Addr conn_addr;
  for (;;) {
    transport::Addr to;
    bool alive = false;
    uint64_t from = 0;
    {
      std::lock_guard lock(mu_);
      if (i >= peers_.size()) return;
      const Peer& p = peers_[i];
      to = p.addr;
      alive = p.alive;
      from = std::max(p.last_seq, p.acked);
    }
    if (!alive) {
      sync::sleepMs(2000);
      continue;
    }
    if (from >= oplog_->lastSeq()) {
      oplog_->waitForSeqBeyond(from, 200);
      continue;
    }
    std::pmr::monotonic_buffer_resource arena;
    auto batch = oplog_->readLinesFrom(arena, from + 1, kBatchRecords);
    if (!batch) continue;
    if (batch->empty()) {
      sync::sleepMs(200);
      continue;
    }
    switch (faultFor(to)) {
      case Fault::none:
        break;
      case Fault::refuse:
        sync::sleepMs(1000);
        continue;
      case Fault::hang:
        sync::sleepMs(kReplicateTimeoutMs);
        continue;
    }
    if (conn && (conn_addr.port != to.port || conn_addr.host != to.host)) conn.reset();
    if (!conn) {
      try {
        conn = std::make_unique<transport::KeepAliveConn>(to.host, to.port, inter_node_tls.load());
        conn_addr = to;
      } catch (const std::bad_alloc&) {
        // The sender thread must not end: it waits and tries again.
        sync::sleepMs(1000);
        continue;
      }
    }
    const std::optional<std::string_view> secret =
        cfg_.secret ? std::optional<std::string_view>(*cfg_.secret) : std::nullopt;
    auto got = transport::httpRequestConn(*conn, arena,
                                          {.path = "/internal/replicate",
                                           .body = *batch,
                                           .secret = secret,
                                           .timeout_ms = kReplicateTimeoutMs,
                                           .max_bytes = kReplicateAnswerBytes});
    std::optional<json::Value> v;
    try {
      if (got) v = json::parse(arena, got->body);
    } catch (const std::bad_alloc&) {
      // Kept local: the sender thread must not end; an answer it cannot read is retried like
      // one that did not come.
    }
    if (!v || v->kind() != json::Kind::Object) {
      sync::sleepMs(1000);
      continue;
    }
    const std::string_view member = got->status == 200   ? "applied_seq"
                                    : got->status == 409 ? "have"
                                                         : "";
    const auto m = member.empty() ? std::nullopt : json::get(*v, member);
    if (!m) {
      sync::sleepMs(1000);
      continue;
    }
    const auto n = json::asI64(*m);
    std::lock_guard lock(mu_);
    // A 409 moves the mark to where the receiver really is, downwards too.
    if (i < peers_.size()) peers_[i].acked = n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
  }
}

// ---- receiving --------------------------------------------------------------------------------

Cluster::ReplicateResult Cluster::handleReplicate(std::pmr::memory_resource& arena,
                                                  std::string_view body) {
  std::lock_guard rl(repl_mu_);
  // Records that continue this log must not meet writes of this node's own: both would take
  // the same numbers (and the engine both changes). While applying, this node admits none;
  // while some are under way, the records wait (the sender tries again shortly).
  bool excluding = false;
  struct EndExclusion {
    Cluster& c;
    const bool& excluding;
    ~EndExclusion() {
      if (!excluding) return;
      std::lock_guard lock(c.mu_);
      c.applying_ = false;
    }
  } end_exclusion{*this, excluding};
  uint64_t have = std::max(last_applied_.load(), oplog_->lastSeq());
  uint16_t status = 200;
  // The records that continue this log, in order, up to the first line that does not decode
  // or leaves a gap; the answer then says so, for the records before it.
  std::vector<oprecord::Record> recs;
  try {
    while (!body.empty()) {
      const size_t nl = body.find('\n');
      const std::string_view line = body.substr(0, nl);
      body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
      if (line.empty()) continue;
      std::optional<oprecord::Record> rec = oprecord::Record::decode(arena, line);
      if (!rec) {
        status = 400;
        break;
      }
      const uint64_t next = recs.empty() ? have + 1 : recs.back().seq + 1;
      if (rec->seq < next) continue;
      if (rec->seq > next) {
        status = 409;
        break;
      }
      recs.push_back(*rec);
    }
  } catch (const std::bad_alloc&) {
    // Kept local: the records read before this one are still applied, logged and answered.
    // This one is answered as not taken, and the sender resends from it.
    status = 409;
  }
  if (!recs.empty()) {
    std::lock_guard lock(mu_);
    if (own_writes_ > 0) {
      recs.clear();
      status = 503;
    } else {
      applying_ = excluding = true;
      // An own write logged between the first look and now moved the log's end.
      have = std::max(last_applied_.load(), oplog_->lastSeq());
      const auto held = std::ranges::find_if(recs, [&](const auto& r) { return r.seq > have; });
      recs.erase(recs.begin(), held);
      if (!recs.empty() && recs.front().seq != have + 1) {
        recs.clear();
        status = 409;
      }
    }
  }
  // Applied in runs, as the records were logged: a request of 500 documents costs the store a
  // write or two, not 500. What is answered as applied is applied, and logged below; a record
  // the engine refuses ends the request there, and the sender sends it again.
  const size_t applied = applyRecords(recs, {.stop_on_transient = true, .stop_on_refusal = true});
  if (applied < recs.size()) status = 409;
  const std::span<const oprecord::Record> done(recs.data(), applied);
  if (done.empty()) {
    last_applied_ = have;
    return {.applied_or_have = have, .status = status};
  }
  uint64_t result = done.back().seq;
  if (!oplog_->appendExactMany(done)) {
    // Applied but not logged: the sender sends them again and they are applied again.
    status = 409;
    result = have;
  }
  last_applied_ = result;
  saveState();
  return {.applied_or_have = result, .status = status};
}

bool Cluster::canAcceptWrites() {
  if (raft_) return raft_leader_cache_.load();
  std::lock_guard lock(mu_);
  return canAcceptWritesLocked(steadyMs());
}

bool Cluster::canAcceptWritesLocked(int64_t now) {
  // Alone (no peer configured, learnt or to join through), nobody else can have taken over.
  if (peers_.empty() && !cfg_.seed) return true;
  if (stalledLocked(now) || !viewFreshLocked()) return false;
  // Every alive peer must have answered since this node last stood still, and said then that it
  // takes no writes of its own and holds nothing this node lacks. A peer that took over while
  // this node stood still stops when it sees this node again; what it took until then, up to
  // its last own write, must be here before this node numbers records of its own after it.
  const uint64_t s = selfSeqLocked();
  return std::none_of(peers_.begin(), peers_.end(), [&](const Peer& p) {
    return p.alive && (p.report_ms < stall_ms_ || p.taking_writes || p.last_seq > s);
  });
}

thread_local uint64_t Cluster::own_write_epoch_ = 0;

bool Cluster::admitOwnWrite() {
  std::lock_guard lock(mu_);
  if (applying_ || primaryAddrLocked() != cfg_.advertise.str() ||
      !canAcceptWritesLocked(steadyMs()))
    return false;
  ++own_writes_;
  own_write_epoch_ = stall_epoch_.load();
  return true;
}

void Cluster::endOwnWrite() {
  if (own_write_epoch_ == 0) return;
  own_write_epoch_ = 0;
  {
    std::lock_guard lock(mu_);
    --own_writes_;
  }
  own_writes_cond_.notify_all();
}

std::optional<oplog::Err> Cluster::logBlocked() {
  if (raft_ || !log_blocked_.load()) return std::nullopt;
  // One trial at a time; the others are refused meanwhile with the last known cause.
  std::unique_lock trial(log_probe_mu_, std::try_to_lock);
  if (!trial.owns_lock()) return log_blocked_err_.load();
  if (const auto t = oplog_->trialWrite(); !t) {
    log_blocked_err_ = t.error();
    return t.error();
  }
  log_blocked_ = false;
  return std::nullopt;
}

// ---- relaying writes --------------------------------------------------------------------------

namespace {

// Whether a failed relay may have reached the primary whole: once the request is sent, a lost
// or cut answer says nothing about whether it was carried out.
bool maybeDelivered(transport::FetchErr e) {
  switch (e) {
    case transport::FetchErr::BadRequest:
    case transport::FetchErr::ConnectFailed:
    case transport::FetchErr::TlsFailed:
    case transport::FetchErr::SendFailed:  // the request did not leave whole: the primary cannot
                                           // run it
      return false;
    case transport::FetchErr::ReceiveFailed:
    case transport::FetchErr::Truncated:
    case transport::FetchErr::BadAnswer:
    case transport::FetchErr::TooLarge:
    case transport::FetchErr::OutOfMemory:
      return true;
  }
  return true;
}

}  // namespace

std::expected<Cluster::Answer, Cluster::RelayFailure> Cluster::forward(
    std::pmr::memory_resource& arena, const ForwardReq& req) {
  const auto not_sent = std::unexpected(RelayFailure::not_sent);
  std::string primary;
  uint64_t term = 0;
  if (raft_) {
    std::lock_guard lock(raft_mu_);
    primary = raft_->state.leader.value_or("");
    term = raft_->state.term;
  } else {
    primary = primaryAddr();
  }
  const auto to = transport::Addr::parse(primary);
  if (!to || (to->port == cfg_.advertise.port && to->host == cfg_.advertise.host)) return not_sent;
  std::string_view extra;
  if (req.key_name) {
    // The primary trusts this header only together with a valid token.
    if (hasLineBreakOrNul(*req.key_name)) return not_sent;
    try {
      std::pmr::string h("X-KVL-Key: ", &arena);
      h.append(*req.key_name).append("\r\n");
      extra = json::copyText(arena, h);
    } catch (const std::bad_alloc&) {
      // Nothing went out: answered as no reachable primary.
      return not_sent;
    }
  }
  std::optional<transport::FetchReq::AnswerWait> answer_wait;
  if (raft_) {
    // The leader's commit wait goes on while the cluster moves; so does this one, until this
    // node learns of a later term (the leader was replaced: stopped, cut off or deposed).
    std::optional<std::chrono::steady_clock::time_point> new_term_at;
    answer_wait = transport::FetchReq::AnswerWait{
        .total_ms = kRaftForwardAnswerMs, .keep_waiting = [this, term, new_term_at]() mutable {
          {
            std::lock_guard lock(raft_mu_);
            if (raft_->state.term == term) return true;
          }
          const auto now = std::chrono::steady_clock::now();
          if (!new_term_at) new_term_at = now;
          return now - *new_term_at < kRelayAfterNewTerm;
        }};
  }
  auto got = call(arena, {.to = *to,
                          .method = req.method,
                          .path = req.target,
                          .body = req.body,
                          .extra_headers = extra,
                          .timeout_ms = kForwardTimeoutMs,
                          .max_bytes = kForwardAnswerBytes,
                          .answer_wait = std::move(answer_wait)});
  if (!got)
    return std::unexpected(maybeDelivered(got.error()) ? RelayFailure::no_answer
                                                       : RelayFailure::not_sent);
  if (got->status == 0) return std::unexpected(RelayFailure::no_answer);
  return Answer{.status = got->status, .body = got->body};
}

}  // namespace kvl::cluster::cluster
