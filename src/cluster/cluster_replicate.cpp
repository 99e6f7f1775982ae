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

// After a refusal that is not a gap, the sender tries the same records again a second later,
// as after an answer it cannot read: the peer would refuse them as fast as they came.
constexpr uint32_t kRefusedRetryMs = 1000;
// A peer that holds newer records where ours go is not sent ours; this node's own log is put
// right by a copy from a node of the newer history meanwhile.
constexpr uint32_t kNewerRetryMs = 2000;
// How much of an answer without a reason of its own a refusal quotes.
constexpr size_t kQuotedAnswer = 200;

// What a replicated line that does not decode says of itself: its position and kind when it
// is an object that names them (a kind this version does not know), else nothing.
std::string describeLine(std::pmr::memory_resource& arena, std::string_view line) {
  try {
    const auto v = json::parse(arena, line);
    const auto seq = v && v->isObject() ? json::get(*v, "seq") : std::nullopt;
    const auto op = v && v->isObject() ? json::getStr(*v, "op") : std::nullopt;
    const auto n = seq ? json::asI64(*seq) : std::nullopt;
    if (n && op) return fmt::format("record {} of kind \"{}\" could not be read", *n, *op);
  } catch (const std::bad_alloc&) {
    // Said without the details.
  }
  return "a record line could not be read";
}

// The reason a refusal names: the peer's own ("reason" in its answer), else its answer. A 400
// without a reason is how a node of an older version meets a kind of record it does not know.
std::string refusalReason(uint16_t status, std::string_view body,
                          const std::optional<json::Value>& v) {
  if (v && v->isObject())
    if (const auto r = json::getStr(*v, "reason"); r && !r->empty()) return std::string(*r);
  return fmt::format("answered {} {}{}", status, body.substr(0, kQuotedAnswer),
                     status == 400 ? " (no reason given: a node of an older version refuses the "
                                     "kinds of record it does not know)"
                                   : "");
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
    std::optional<uint64_t> peer_epoch;
    {
      std::lock_guard lock(mu_);
      if (i >= peers_.size()) return;
      const Peer& p = peers_[i];
      to = p.addr;
      alive = p.alive;
      from = std::max(p.last_seq, p.acked);
      peer_epoch = p.epoch;
    }
    if (!alive) {
      sync::sleepMs(2000);
      continue;
    }
    // A peer whose log ends in an older epoch may hold records that are not ours past the
    // point where our newer epoch begins (a primary's tail it never pushed): its log is
    // checked from there, and taken apart from it when they differ.
    if (peer_epoch && *peer_epoch < oplog_->lastTerm()) {
      const uint64_t newer_from = oplog_->firstAbove(*peer_epoch);
      if (newer_from != 0 && from >= newer_from) from = newer_from - 1;
    }
    // Records this node's log no longer holds (it took a copy itself): the peer takes one too.
    if (from < oplog_->baseIndex() && (!peer_epoch || *peer_epoch <= oplog_->lastTerm())) {
      if (const auto upto =
              sendResync(to, "this node's log no longer holds the records it lacks")) {
        std::lock_guard lock(mu_);
        if (i < peers_.size()) peers_[i].acked = *upto;
      } else {
        sync::sleepMs(kRefusedRetryMs);
      }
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
    // Where the batch continues this log, for the peer to check against its own (a node of an
    // older version does not read the query).
    std::string_view path = "/internal/replicate";
    if (const auto prev_term = oplog_->termAt(from)) {
      path = json::copyText(
          arena, fmt::format("/internal/replicate?prev={}&prev_term={}", from, *prev_term));
    }
    auto got = transport::httpRequestConn(*conn, arena,
                                          {.path = path,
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
    const uint16_t status = got->status;
    const auto flag = [&](std::string_view key) {
      const auto f = json::get(*v, key);
      return f && json::asBool(*f).value_or(false);
    };
    if (status == 409 && flag("newer")) {
      sync::sleepMs(kNewerRetryMs);
      continue;
    }
    if (status == 409 && flag("resync")) {
      const auto r = json::getStr(*v, "reason");
      if (const auto upto = sendResync(to, r ? *r : std::string_view("it asked for one"))) {
        noteTaken(to, *upto);
        std::lock_guard lock(mu_);
        if (i < peers_.size()) {
          peers_[i].acked = *upto;
          if (peers_[i].epoch) peers_[i].epoch = oplog_->termAt(*upto).value_or(*peers_[i].epoch);
        }
      } else {
        sync::sleepMs(kRefusedRetryMs);
      }
      continue;
    }
    const std::string_view member = status == 200 ? "applied_seq" : status == 409 ? "have" : "";
    const auto m = member.empty() ? std::nullopt : json::get(*v, member);
    const auto n = m ? json::asI64(*m) : std::nullopt;
    const uint64_t mark = n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
    // A peer that answers 4xx for the records it holds the one before of refuses the next one
    // (it cannot read it, cannot apply it, or refuses the call): retried as before, but said.
    // A 409 whose "have" lies before the batch is a gap, the normal way to find the peer's end.
    if (status >= 400 && status < 500 && !(status == 409 && mark < from)) {
      uint64_t refused = from + 1;
      if (status == 400 || status == 409) {
        const auto have = json::get(*v, "have");
        const auto h = have ? json::asI64(*have) : std::nullopt;
        if (h && *h >= 0 && static_cast<uint64_t>(*h) >= from)
          refused = static_cast<uint64_t>(*h) + 1;
      }
      noteRefusal(to, refused, refusalReason(status, got->body, v));
    } else if (status == 200 && m) {
      noteTaken(to, mark);
    }
    if (!m) {
      sync::sleepMs(kRefusedRetryMs);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // A 409 moves the mark to where the receiver really is, downwards too.
      if (i < peers_.size()) {
        Peer& p = peers_[i];
        p.acked = mark;
        // The peer checked the batch against its log and took it: its log now ends where ours
        // does at the mark, until its next report says otherwise (a node of an older version
        // reports no epoch, and none is made up for it).
        if (p.epoch && status == 200 && mark > from && mark <= oplog_->lastSeq())
          p.epoch = oplog_->termAt(mark).value_or(*p.epoch);
      }
    }
    if (status == 409 && mark >= from) sync::sleepMs(kRefusedRetryMs);
  }
}

// ---- receiving --------------------------------------------------------------------------------

namespace {

// Where this node's record at `seq` (of epoch `mine`) differs from the sender's (`theirs`): the
// older one is not the cluster's history, and its holder takes a copy.
Cluster::ReplicateResult termConflict(uint64_t have, uint64_t seq, uint64_t mine, uint64_t theirs) {
  if (mine < theirs) {
    return {.applied_or_have = seq - 1,
            .status = 409,
            .reason = fmt::format(
                "its records from {} on are of an older epoch ({}) than the sender's ({})", seq,
                mine, theirs),
            .resync = true};
  }
  return {.applied_or_have = have,
          .status = 409,
          .reason = fmt::format("it holds record {} of a newer epoch ({}) than the sender's ({})",
                                seq, mine, theirs),
          .newer = true};
}

}  // namespace

Cluster::ReplicateResult Cluster::handleReplicate(std::pmr::memory_resource& arena,
                                                  std::string_view body,
                                                  std::optional<ReplicatePrev> prev) {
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
  if (resync_) {
    // The records would be applied to what the copy replaces: the sender tries again once
    // it is installed (or given up).
    if (steadyMs() - resync_->seen_ms < kResyncStallMs)
      return {.applied_or_have = have, .status = 503, .reason = "it is taking a full copy"};
    discardResyncLocked();
  }
  // Single-primary mode: the records must continue this log where they continue the sender's.
  // A position both hold under different epochs is a fork: the older side's records there are
  // a primary's tail that another's stint superseded.
  const auto termHere = [&](uint64_t seq) -> std::optional<uint64_t> {
    if (raft_ || seq == 0 || seq > have) return std::nullopt;
    return oplog_->termAt(seq);
  };
  if (prev) {
    if (const auto t = termHere(prev->seq); t && *t != prev->term)
      return termConflict(have, prev->seq, *t, prev->term);
  }
  uint16_t status = 200;
  std::string reason;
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
      if (rec && readsAsUnknown(rec->op)) {
        status = 400;  // the fault hook's older version, which gives no reason
        break;
      }
      if (!rec) {
        status = 400;
        reason = describeLine(arena, line);
        break;
      }
      const uint64_t next = recs.empty() ? have + 1 : recs.back().seq + 1;
      if (rec->seq < next) {
        if (const auto t = termHere(rec->seq); t && *t != rec->term)
          return termConflict(have, rec->seq, *t, rec->term);
        continue;
      }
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
    reason = "out of memory reading the records";
  }
  if (!recs.empty()) {
    std::lock_guard lock(mu_);
    if (own_writes_ > 0) {
      recs.clear();
      status = 503;
      reason = "it is taking writes of its own";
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
  std::optional<engine::local::Err> stopped_by;
  // Records that a copy this node installed may already stand past: one it cannot apply on top
  // of the copy (an upsert into an index a later record deletes, which the copy no longer
  // holds) is passed over, as the copy already holds what follows from it.
  const size_t settled = static_cast<size_t>(
      std::ranges::find_if(recs, [&](const auto& r) { return r.seq > copy_settle_; }) -
      recs.begin());
  size_t applied = applyRecords(std::span(recs).first(settled),
                                {.stop_on_transient = true, .stopped_by = &stopped_by});
  if (applied == settled) {
    applied += applyRecords(
        std::span(recs).subspan(settled),
        {.stop_on_transient = true, .stop_on_refusal = true, .stopped_by = &stopped_by});
  }
  bool resync = false;
  if (applied < recs.size()) {
    status = 409;
    const oprecord::Record& r = recs[applied];
    reason = fmt::format("record {} ({} on '{}') could not be applied: {}", r.seq,
                         oprecord::opName(r.op), r.index,
                         stopped_by ? engine::local::errName(*stopped_by) : "failed");
    // A record refused for good would be refused at every try, and nothing after it applied:
    // this node's engine is not what the sender's was before it. A copy puts that right.
    resync = !raft_ && stopped_by && !transient(*stopped_by);
  }
  const std::span<const oprecord::Record> done(recs.data(), applied);
  if (done.empty()) {
    last_applied_ = have;
    return {
        .applied_or_have = have, .status = status, .reason = std::move(reason), .resync = resync};
  }
  // Another node's records follow this node's own: a write it takes later is a new stint.
  lead_epoch_ = 0;
  uint64_t result = done.back().seq;
  if (!oplog_->appendExactMany(done)) {
    // Applied but not logged: the sender sends them again and they are applied again.
    status = 409;
    result = have;
    reason =
        fmt::format("its log could not store records {} to {}", done.front().seq, done.back().seq);
  }
  last_applied_ = result;
  saveState();
  return {
      .applied_or_have = result, .status = status, .reason = std::move(reason), .resync = resync};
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
  // A stale peer's records beyond this node's are not the cluster's: it discards them for a
  // copy, and they hold nothing up.
  const uint64_t s = selfSeqLocked();
  return std::none_of(peers_.begin(), peers_.end(), [&](const Peer& p) {
    return p.alive &&
           (p.report_ms < stall_ms_ || p.taking_writes || (p.last_seq > s && !staleLocked(p)));
  });
}

thread_local uint64_t Cluster::own_write_epoch_ = 0;
thread_local uint64_t Cluster::own_write_term_ = 0;

bool Cluster::admitOwnWrite() {
  std::lock_guard lock(mu_);
  const int64_t now = steadyMs();
  const int64_t copying = resync_seen_ms_.load();
  if (copying != 0 && now - copying < kResyncStallMs) return false;
  if (applying_ || primaryAddrLocked() != cfg_.advertise.str() || !canAcceptWritesLocked(now))
    return false;
  if (lead_epoch_ == 0) startEpochLocked();
  ++own_writes_;
  own_write_epoch_ = stall_epoch_.load();
  own_write_term_ = lead_epoch_.load();
  return true;
}

void Cluster::endOwnWrite() {
  if (own_write_epoch_ == 0) return;
  own_write_epoch_ = 0;
  own_write_term_ = 0;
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
