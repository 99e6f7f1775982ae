// The cluster node: construction, the replication state file, the op sink, the token, and the
// one door every outbound inter-node call goes through (with the test fault hook).
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <thread>

#include "api/jsonutil.h"
#include "cluster/cluster.h"
#include "cluster/raft.h"
#include "engine/local.h"
#include "fsx.h"

namespace kvl::cluster::cluster {
namespace json = api::jsonutil;

namespace {

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view errName(InitErr e) {
  switch (e) {
    case InitErr::OutOfMemory:
      return "OutOfMemory";
    case InitErr::OpenFailed:
      return "OpenFailed";
  }
  return "Unknown";
}

bool validPeerHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

// A committed record passed over for a full disk would leave this node without its change for
// good, while the others have it; so the apply waits for the operator to free space instead.
bool transient(engine::local::Err e) {
  using E = engine::local::Err;
  return e == E::OutOfMemory || e == E::Engine || e == E::WriteFailed || e == E::NoSpace ||
         e == E::Unavailable;
}

Cluster::Cluster(Config cfg, engine::local::Engine& engine, std::string data_dir)
    : cfg_(std::move(cfg)), engine_(engine), data_dir_(std::move(data_dir)) {}

Cluster::~Cluster() {
  if (engine_.op_sink && engine_.op_sink->ctx == this) engine_.op_sink.reset();
}

std::expected<std::unique_ptr<Cluster>, InitErr> Cluster::init(
    Config cfg, engine::local::Engine& engine, std::string_view data_dir,
    std::span<const std::string_view> peers) {
  try {
    std::unique_ptr<Cluster> c(new Cluster(std::move(cfg), engine, std::string(data_dir)));
    const std::string dir = c->stateDir();
    ignoreResult(fsx::makeDir(dir), "the log reports a directory it cannot use");
    oplog::Options opts;
    opts.segment_max_bytes = c->cfg_.oplog_segment_bytes != 0 ? c->cfg_.oplog_segment_bytes
                             : c->cfg_.oplog_segment_mb != 0  ? c->cfg_.oplog_segment_mb << 20
                                                              : oplog::kDefaultSegmentBytes;
    opts.retain_segments =
        c->cfg_.mode == Mode::raft ? static_cast<size_t>(c->cfg_.oplog_retain_segments) : 0;
    // The replication state comes first: in raft mode the log's opening pass re-applies the
    // records it says are committed.
    c->loadState();
    BootScan scan;
    oplog::OpenVisitor visitor;
    if (c->cfg_.mode == Mode::raft) {
      engine.defer_apply = true;
      // An interrupted install replaces the engine and the log right after: nothing to apply.
      scan.apply = !fsx::readWhole(dir + "/" + std::string(raft::kInstallMarker)).has_value() &&
                   !fsx::readWhole(dir + "/" + std::string(raft::kInstallCommit)).has_value();
      visitor = [&](uint64_t base, std::span<const oprecord::Record> recs) {
        c->bootScanBatch(scan, base, recs);
      };
    }
    auto log = oplog::Oplog::openWith(dir, opts, visitor);
    if (!log) {
      return std::unexpected(log.error() == oplog::Err::OutOfMemory ? InitErr::OutOfMemory
                                                                    : InitErr::OpenFailed);
    }
    c->oplog_ = std::move(*log);
    if (c->cfg_.secret) c->secret_hash_ = sha256(*c->cfg_.secret);
    if (c->cfg_.mode != Mode::raft) {
      c->last_applied_ = std::max(c->last_applied_.load(), c->oplog_->lastSeq());
      c->recoverResync();
    }

    // A seed equal to this node's own address is no seed: joining oneself would never end.
    if (c->cfg_.seed && c->cfg_.seed->port == c->cfg_.advertise.port &&
        c->cfg_.seed->host == c->cfg_.advertise.host)
      c->cfg_.seed.reset();
    if (c->cfg_.seed) c->configured_.push_back(*c->cfg_.seed);
    {
      std::lock_guard lock(c->mu_);
      for (std::string_view item : peers) {
        auto a = transport::Addr::parse(trimSpaces(item));
        if (!a) continue;
        if (a->port == c->cfg_.advertise.port && a->host == c->cfg_.advertise.host) continue;
        c->configured_.push_back(*a);
        c->peers_.push_back(Peer{.addr = *a});
      }
    }
    engine.op_sink = engine::local::OpSink{.ctx = c.get(),
                                           .emit = &emitTrampoline,
                                           .emit_many = &emitManyTrampoline,
                                           .settle = &settleTrampoline};
    if (c->cfg_.mode == Mode::raft) c->initRaft(scan);
    return c;
  } catch (const std::bad_alloc&) {
    // Start-up: the caller reports the error and the process ends.
    return std::unexpected(InitErr::OutOfMemory);
  }
}

void Cluster::start() {
  if (raft_) {
    ignoreResult(sync::spawnDetached(sync::kDefaultStackBytes, [this] { raftApplyLoop(); }),
                 "without its apply thread a node still votes and stores records");
    std::lock_guard lock(raft_mu_);
    ensureVoterThreadsLocked();
    return;
  }
  ignoreResult(sync::spawnDetached(sync::kDefaultStackBytes, [this] { gossipLoop(); }),
               "a node without gossip still serves its own writes");
  tick_ms_ = steadyMs();
  if (!sync::spawnDetached(sync::kDefaultStackBytes, [this] { watchLoop(); })) {
    tick_ms_ = 0;
    std::fprintf(stderr,
                 "cluster: the watch thread did not start; a stall of this process is seen only "
                 "by the age of its last probe round\n");
  }
}

// ---- replication state ------------------------------------------------------------------------

void Cluster::loadState() {
  const auto text = fsx::readWhole(stateDir() + "/state.json");
  if (!text) return;
  std::pmr::monotonic_buffer_resource mr;
  const auto v = json::parse(mr, *text);
  if (!v || v->kind() != json::Kind::Object) return;
  const auto m = json::get(*v, "last_applied");
  const auto i = m ? json::asI64(*m) : std::nullopt;
  if (i && *i > 0) last_applied_ = static_cast<uint64_t>(*i);
  const auto cm = json::get(*v, "commit_index");
  const auto ci = cm ? json::asI64(*cm) : std::nullopt;
  if (ci && *ci > 0) raft_persisted_commit_ = static_cast<uint64_t>(*ci);
  const auto em = json::get(*v, "epoch");
  const auto ei = em ? json::asI64(*em) : std::nullopt;
  if (ei && *ei > 0) epoch_ = static_cast<uint64_t>(*ei);
}

void Cluster::saveState() {
  std::lock_guard lock(state_file_mu_);
  std::string text = fmt::format("{{\"last_applied\":{},\"commit_index\":{}", last_applied_.load(),
                                 raft_persisted_commit_.load());
  // Only a single primary's node has an epoch; a state file without one reads as epoch 0.
  if (const uint64_t e = epoch_.load(); e != 0) text += fmt::format(",\"epoch\":{}", e);
  text.push_back('}');
  ignoreResult(fsx::writeWholeAtomic(stateDir() + "/state.json", text),
               "the log itself is the durable record; the state is rebuilt from it");
}

// ---- op sink ----------------------------------------------------------------------------------
// In single-primary mode the engine has carried the write out before it reaches the sink; a
// record the log refuses is told to the request (its answer becomes a refusal) and blocks
// further writes until the log's disk takes writes again.
//
// A write admitted before this node stood still is not logged: another node may have taken
// over and numbered its own records after the same log end, and a record logged here would
// take the number of one of them (each node then skips the other's as already held). The write
// stays on this node alone, and the request is told it may have been applied.

void Cluster::noteStoodStill() {
  WriteTrack& t = write_track_;
  if (!t.active) return;
  t.failed = true;
  t.stood_still = true;
}

// In raft mode only the leader logs writes, stamped with its term, and only once it holds what
// its term inherited (raftCaughtUp): the engine checked the write against its own state, which
// lacks the earlier terms' records until then. A write that reaches another node is not logged,
// and the request that made it is told (its answer becomes a refusal).
//
// The engine holds an index's write lock here, and a snapshot install calls the engine (taking
// those locks) under raft_mu_: the sink therefore never blocks on raft_mu_ while this node may
// have stopped leading. It tries the lock and gives up as soon as the leader flag drops, which
// the install clears before it touches the engine.
bool Cluster::lockForEmit(std::unique_lock<std::mutex>& lock) {
  for (unsigned spins = 0;; ++spins) {
    if (!raftCaughtUp()) return false;
    if (lock.try_lock())
      return raft_->state.role == raft::Role::leader && raft_caught_up_.load() &&
             !raft_handing_over_.load();
    if (spins < 200)
      std::this_thread::yield();
    else
      sync::sleepMs(1);
  }
}

uint64_t Cluster::emitTrampoline(void* ctx, const oprecord::Record& rec) {
  auto* c = static_cast<Cluster*>(ctx);
  if (!c->raft_) {
    if (c->ownWriteStale()) {
      noteStoodStill();
      return 0;
    }
    oprecord::Record stamped = rec;
    stamped.term = c->stampTerm();
    const auto seq = c->oplog_->append(stamped);
    c->noteEmitted(seq, 0, 1);
    return seq.value_or(0);
  }
  std::expected<uint64_t, oplog::Err> seq = 0;
  uint64_t term = 0;
  {
    std::unique_lock lock(c->raft_mu_, std::defer_lock);
    if (c->lockForEmit(lock)) {
      oprecord::Record stamped = rec;
      term = stamped.term = c->raft_->state.term;
      seq = c->oplog_->append(stamped);
    }
  }
  c->noteEmitted(seq, term, 1);
  return seq.value_or(0);
}

bool Cluster::settleTrampoline(void* ctx) {
  return static_cast<Cluster*>(ctx)->settleLogged();
}

uint64_t Cluster::emitManyTrampoline(void* ctx, std::span<const oprecord::Record> recs) {
  if (recs.empty()) return 0;
  auto* c = static_cast<Cluster*>(ctx);
  std::expected<uint64_t, oplog::Err> seq = 0;
  uint64_t term = 0;
  try {
    std::vector<oprecord::Record> stamped(recs.begin(), recs.end());
    if (!c->raft_) {
      if (c->ownWriteStale()) {
        noteStoodStill();
        return 0;
      }
      const uint64_t epoch = c->stampTerm();
      for (oprecord::Record& r : stamped) r.term = epoch;
      seq = c->oplog_->appendMany(stamped);
    } else if (std::unique_lock lock(c->raft_mu_, std::defer_lock); c->lockForEmit(lock)) {
      term = c->raft_->state.term;
      for (oprecord::Record& r : stamped) r.term = term;
      seq = c->oplog_->appendMany(stamped);
    }
  } catch (const std::bad_alloc&) {
    // Called by the engine through its op sink, which takes a failed append as sequence 0.
    seq = 0;
  }
  c->noteEmitted(seq, term, recs.size());
  return seq.value_or(0);
}

// ---- token, sequence, health ------------------------------------------------------------------

bool Cluster::checkToken(std::optional<std::string_view> token) const {
  if (!secret_hash_) return true;
  if (!token) return false;
  const auto got = sha256(*token);
  return CRYPTO_memcmp(got.data(), secret_hash_->data(), got.size()) == 0;
}

uint64_t Cluster::selfSeqLocked() {
  return std::max(last_applied_.load(), oplog_->lastSeq());
}

uint64_t Cluster::selfSeq() {
  return selfSeqLocked();
}

Cluster::Health Cluster::health() {
  std::lock_guard lock(mu_);
  const uint64_t s = selfSeqLocked();
  Health h{.nodes_total = peers_.size() + 1};
  for (const Peer& p : peers_) {
    if (!p.alive) continue;
    ++h.nodes_alive;
    if (p.last_seq < s) h.max_lag = std::max(h.max_lag, s - p.last_seq);
  }
  return h;
}

std::vector<Peer> Cluster::peersSnapshot() {
  std::lock_guard lock(mu_);
  return peers_;
}

// ---- outbound calls and the fault hook ---------------------------------------------------------

void Cluster::setFaults(std::vector<std::string> drop, bool hang,
                        std::vector<oprecord::OpKind> unknown_ops) {
  std::lock_guard lock(faults_mu_);
  drop_ = std::move(drop);
  hang_ = hang;
  unknown_ops_ = std::move(unknown_ops);
}

std::string Cluster::faultsJson() {
  std::lock_guard lock(faults_mu_);
  std::pmr::monotonic_buffer_resource mr;
  std::pmr::string out("{\"drop\":[", &mr);
  for (size_t i = 0; i < drop_.size(); ++i) {
    if (i) out.push_back(',');
    json::writeTo(out, json::str(drop_[i]));
  }
  out.append("],\"hang\":").append(hang_ ? "true" : "false").append(",\"unknown_ops\":[");
  for (size_t i = 0; i < unknown_ops_.size(); ++i) {
    if (i) out.push_back(',');
    json::writeTo(out, json::str(oprecord::opName(unknown_ops_[i])));
  }
  out.append("]}");
  return std::string(out);
}

bool Cluster::readsAsUnknown(oprecord::OpKind op) {
  if (!cfg_.fault_injection) return false;
  std::lock_guard lock(faults_mu_);
  return std::find(unknown_ops_.begin(), unknown_ops_.end(), op) != unknown_ops_.end();
}

Cluster::Fault Cluster::faultFor(const transport::Addr& to) {
  if (!cfg_.fault_injection) return Fault::none;
  const std::string text = to.str();
  std::lock_guard lock(faults_mu_);
  if (std::find(drop_.begin(), drop_.end(), text) == drop_.end()) return Fault::none;
  return hang_ ? Fault::hang : Fault::refuse;
}

namespace {

// A hanging peer as the caller meets it: no answer for the call's whole wait.
void hangLike(uint32_t timeout_ms, const std::optional<transport::FetchReq::AnswerWait>& wait) {
  if (!wait) return sync::sleepMs(timeout_ms);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait->total_ms);
  while (std::chrono::steady_clock::now() < until) {
    sync::sleepMs(transport::kAnswerCheckMs);
    if (wait->keep_waiting && !wait->keep_waiting()) return;
  }
}

}  // namespace

transport::FetchResult Cluster::call(std::pmr::memory_resource& arena, const Outbound& out) {
  switch (faultFor(out.to)) {
    case Fault::none:
      break;
    case Fault::refuse:
      return std::unexpected(transport::FetchErr::ConnectFailed);
    case Fault::hang:
      hangLike(out.timeout_ms, out.answer_wait);
      return std::unexpected(transport::FetchErr::ReceiveFailed);
  }
  const std::optional<std::string_view> secret =
      cfg_.secret ? std::optional<std::string_view>(*cfg_.secret) : std::nullopt;
  auto headers = transport::clusterHeaders(arena, secret);
  if (!headers) return std::unexpected(transport::FetchErr::OutOfMemory);
  std::string_view extra = *headers;
  if (!out.extra_headers.empty()) {
    try {
      std::pmr::string both(*headers, &arena);
      both.append(out.extra_headers);
      extra = json::copyText(arena, both);
    } catch (const std::bad_alloc&) {
      // The outbound call serves background threads too; they take failures as values.
      return std::unexpected(transport::FetchErr::OutOfMemory);
    }
  }
  return transport::httpFetchTls(arena, {.host = out.to.host,
                                         .port = out.to.port,
                                         .method = out.method,
                                         .path = out.path,
                                         .body = out.body,
                                         .extra_headers = extra,
                                         .timeout_ms = out.timeout_ms,
                                         .max_bytes = out.max_bytes,
                                         .tls = inter_node_tls.load(),
                                         .answer_wait = out.answer_wait});
}

}  // namespace kvl::cluster::cluster
