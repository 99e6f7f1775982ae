// Routing on a cluster node: the raft membership API, the inter-node endpoints, the test fault
// hook, and write gating (relay to the primary or leader, admission, the commit gate).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <memory_resource>
#include <new>
#include <optional>

#include "cluster/cluster.h"
#include "fsx.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;

namespace {

constexpr std::string_view kBadToken = R"({"error":"invalid cluster token","status":403})";
constexpr std::string_view kNotCommitted =
    R"({"error":{"root_cause":[{"type":"cluster_block_exception","reason":"write not committed to a quorum"}],"type":"cluster_block_exception","reason":"write not committed to a quorum"},"status":503})";

constexpr std::string_view kRelayUnanswered =
    "the primary gave no complete answer to the relayed write; it may have been applied";

// A write whose fate is open: the same 504 as a relay that got no answer.
void unconfirmed(http::Responder rsp) {
  std::array<std::byte, 1024> buf;
  std::pmr::monotonic_buffer_resource arena(buf.data(), buf.size());
  sendBuilt(arena, rsp,
            em::make(arena, {.status = 504,
                             .type = "timeout_exception",
                             .reason = cluster::cluster::Cluster::kUnconfirmed}));
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

void blocked(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view reason) {
  sendBuilt(arena, rsp,
            em::make(arena, {.status = 503, .type = "cluster_block_exception", .reason = reason}));
}

// GET and POST /internal/faults: the partition hook of the multi-node tests.
void handleFaults(cluster::cluster::Cluster& cl, std::pmr::memory_resource& arena,
                  const http::Request& req, http::Responder rsp) {
  if (req.method == "POST") {
    const auto v = json::parse(arena, req.body);
    const auto drop = v ? json::get(*v, "drop") : std::nullopt;
    if (!drop || drop->kind() != json::Kind::Array) {
      rsp.json(400, R"({"error":"drop must be an array of host:port texts","status":400})");
      return;
    }
    std::vector<std::string> list;
    for (const json::Value& e : drop->arrayRef()) {
      const auto t = json::asStr(e);
      if (!t) {
        rsp.json(400, R"({"error":"drop must be an array of host:port texts","status":400})");
        return;
      }
      list.emplace_back(*t);
    }
    const auto hang = json::get(*v, "hang");
    // Kinds of record this node then reads as a node of an older version would.
    std::vector<oprecord::OpKind> unknown;
    if (const auto ops = json::get(*v, "unknown_ops")) {
      const auto bad = [&] {
        rsp.json(400, R"({"error":"unknown_ops must be an array of record kinds","status":400})");
      };
      if (ops->kind() != json::Kind::Array) return bad();
      for (const json::Value& e : ops->arrayRef()) {
        const auto t = json::asStr(e);
        const auto k = t ? oprecord::parseOpKind(*t) : std::nullopt;
        if (!k) return bad();
        unknown.push_back(*k);
      }
    }
    cl.setFaults(std::move(list), hang && json::asBool(*hang).value_or(false), std::move(unknown));
  }
  const std::string body = cl.faultsJson();
  rsp.json(200, json::copyText(arena, body));
}

// A whole decimal number of the query, or nothing.
std::optional<uint64_t> queryNumber(std::string_view query, std::string_view key) {
  const auto t = queryParam(query, key);
  if (!t || t->empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size()) return std::nullopt;
  return v;
}

// The inter-node endpoints; true when answered.
bool interNode(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
               std::string_view path, http::Responder rsp) {
  cluster::cluster::Cluster& cl = *ctx.cluster;
  if (!cl.checkToken(req.cluster_token)) {
    rsp.json(403, kBadToken);
    return true;
  }
  const std::string_view m = req.method;
  if (m == "GET" && path == "/cluster/state") {
    rsp.json(200, cl.stateJson(arena));
    return true;
  }
  if (m == "POST" && path == "/cluster/join") {
    const auto a = cl.handleJoin(arena, req.body);
    rsp.json(a.status, a.body);
    return true;
  }
  if (m == "POST" && path == "/internal/replicate") {
    // Where the records continue the sender's log (senders of older versions do not say).
    std::optional<cluster::cluster::Cluster::ReplicatePrev> prev;
    const auto prev_seq = queryNumber(req.query(), "prev");
    const auto prev_term = queryNumber(req.query(), "prev_term");
    if (prev_seq && prev_term) prev = {.seq = *prev_seq, .term = *prev_term};
    const auto r = cl.handleReplicate(arena, req.body, prev);
    std::pmr::string body(&arena);
    fmt::format_to(std::back_inserter(body), "{{\"{}\":{}",
                   r.status == 200 ? "applied_seq" : "have", r.applied_or_have);
    // Why the records after "have" were not taken, when that is not a gap: the sender says so.
    if (!r.reason.empty()) {
      body.append(",\"reason\":");
      json::writeTo(body, json::str(r.reason));
    }
    if (r.resync) body.append(",\"resync\":true");
    if (r.newer) body.append(",\"newer\":true");
    body.push_back('}');
    rsp.json(r.status, body);
    return true;
  }
  if (m == "POST" && path == "/internal/resync") {
    const std::string_view q = req.query();
    const auto id = queryNumber(q, "id");
    const auto offset = queryNumber(q, "offset");
    const auto seq = queryNumber(q, "seq");
    const auto term = queryNumber(q, "term");
    const auto done = queryNumber(q, "done");
    if (!id || !offset || !seq || !term || !done) {
      rsp.json(400, R"({"error":"bad resync request","status":400})");
      return true;
    }
    const auto r = cl.handleResync(arena,
                                   {.id = *id,
                                    .offset = *offset,
                                    .seq = *seq,
                                    .term = *term,
                                    .done = *done != 0,
                                    .settle = queryNumber(q, "settle").value_or(0)},
                                   req.body);
    std::pmr::string body(&arena);
    if (r.applied_seq)
      fmt::format_to(std::back_inserter(body), "{{\"applied_seq\":{}", *r.applied_seq);
    else
      fmt::format_to(std::back_inserter(body), "{{\"offset\":{}", r.offset);
    if (!r.reason.empty()) {
      body.append(",\"reason\":");
      json::writeTo(body, json::str(r.reason));
    }
    body.push_back('}');
    rsp.json(r.status, body);
    return true;
  }
  if (m == "POST" && startsWith(path, "/internal/raft/")) {
    const std::string_view call = path.substr(std::string_view("/internal/raft/").size());
    if (call == "request-vote") {
      rsp.json(200, cl.handleRaftVote(arena, req.body));
      return true;
    }
    if (call == "pre-vote") {
      rsp.json(200, cl.handleRaftPreVote(arena, req.body));
      return true;
    }
    if (call == "append-entries") {
      rsp.json(200, cl.handleRaftAppend(arena, req.body));
      return true;
    }
    if (call == "install-snapshot") {
      rsp.json(200, cl.handleRaftSnapshot(arena, req.body));
      return true;
    }
    if (call == "timeout-now") {
      rsp.json(200, cl.handleRaftTimeoutNow(arena, req.body));
      return true;
    }
  }
  if (cl.config().fault_injection && path == "/internal/faults" && (m == "GET" || m == "POST")) {
    // Partitions are an administrator's tool: the admin key as well as the token.
    if (req.key != nullptr && req.key->role != security::Role::admin) {
      deny(arena, rsp, req.key->name, "the fault hook");
      return true;
    }
    handleFaults(cl, arena, req, rsp);
    return true;
  }
  return false;
}

// The refusal of a promotion whose address is no member: the reason names the address, so the
// administrator sees the typo.
void noMember(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view host,
              uint16_t port) {
  std::pmr::string reason(&arena);
  fmt::format_to(std::back_inserter(reason),
                 "{}:{} is not a learner and does not answer GET /cluster/state with the cluster "
                 "token",
                 host, port);
  std::pmr::string body(R"({"error":{"type":"illegal_state","reason":)", &arena);
  json::writeTo(body, json::str(reason));
  body.append(R"(},"status":409})");
  rsp.json(409, body);
}

// POST /_cluster/raft/{add-learner,promote,remove}; true when the path is one of them.
bool raftMembership(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                    const PathSplit& s, http::Responder rsp) {
  if (req.method != "POST" || s.count != 3 || s.seg[0] != "_cluster" || s.seg[1] != "raft")
    return false;
  enum class Op : uint8_t { add, promote, remove };
  Op op = Op::add;
  std::string_view refusal;
  if (s.seg[2] == "add-learner") {
    refusal =
        R"({"error":{"type":"illegal_state","reason":"not the leader or learner already known"},"status":409})";
  } else if (s.seg[2] == "promote") {
    op = Op::promote;
    refusal =
        R"({"error":{"type":"illegal_state","reason":"not the leader, already a voter, or a membership change is in flight"},"status":409})";
  } else if (s.seg[2] == "remove") {
    op = Op::remove;
    refusal =
        R"({"error":{"type":"illegal_state","reason":"not the leader, unknown member, removing the leader, or a membership change is in flight"},"status":409})";
  } else {
    return false;
  }
  if (ctx.cluster == nullptr) {
    rsp.json(400, R"({"error":"not a cluster","status":400})");
    return true;
  }
  const auto v = json::parse(arena, req.body);
  if (!v) {
    rsp.json(400, R"({"error":"bad body","status":400})");
    return true;
  }
  const auto host = v->isObject() ? json::getStr(*v, "host") : std::nullopt;
  if (!host) {
    rsp.json(400, R"({"error":"host required","status":400})");
    return true;
  }
  // A missing, non-integer or negative port asks for port 0; one beyond the port range names
  // no node this cluster could reach, so it is refused like any unknown member.
  int64_t port = 0;
  if (const auto p = json::get(*v, "port"); p && p->isInt())
    port = std::max<int64_t>(*json::asI64(*p), 0);
  if (port > 65535) {
    rsp.json(409, refusal);
    return true;
  }
  const auto port16 = static_cast<uint16_t>(port);
  cluster::cluster::Cluster& cl = *ctx.cluster;
  bool done = false;
  switch (op) {
    case Op::add:
      done = cl.addRaftLearner(*host, port16);
      break;
    case Op::remove:
      done = cl.removeRaftVoter(*host, port16);
      break;
    case Op::promote: {
      using Promotion = cluster::cluster::Cluster::Promotion;
      const Promotion p = cl.promoteRaftLearner(*host, port16);
      if (p == Promotion::no_member) {
        noMember(arena, rsp, *host, port16);
        return true;
      }
      done = p == Promotion::done;
      break;
    }
  }
  if (done)
    rsp.json(200, R"({"acknowledged":true})");
  else
    rsp.json(409, refusal);
  return true;
}

using Outcome = cluster::cluster::Cluster::WriteOutcome;

// The log's disk trouble, alike with the engine's own answer for it: a full disk says so, so
// the operator frees space instead of retrying.
void logTrouble(http::Responder inner, fsx::Err why) {
  std::array<std::byte, 1024> buf;
  std::pmr::monotonic_buffer_resource arena(buf.data(), buf.size());
  sendBuilt(arena, inner, em::engineError(arena, fsx::errText(why)));
}

// The log's own disk trouble behind a refused write; none when the cluster did not commit it.
std::optional<fsx::Err> diskCause(bool raft, Outcome why) {
  if (why == Outcome::log_disk_full) return fsx::Err::NoSpace;
  // Without raft there is no quorum to wait for: only the log's own failure gets here.
  if (!raft) return fsx::Err::Io;
  return std::nullopt;
}

// The answer that replaces a success the log could not hold, or that a record the apply
// refused takes instead (answered as the engine's refusal would have been on one node).
void refuse(const CommitGate& g, Outcome why, const cluster::cluster::Cluster::Skipped& skip) {
  if (why == Outcome::not_applied) {
    std::array<std::byte, 2048> buf;
    std::pmr::monotonic_buffer_resource arena(buf.data(), buf.size());
    return sendEngineError(arena, g.inner, skip.err, {.index = skip.index, .id = skip.id});
  }
  if (why == Outcome::unconfirmed) return unconfirmed(g.inner);
  if (const auto cause = diskCause(g.cl->isRaft(), why)) return logTrouble(g.inner, *cause);
  g.inner.json(503, kNotCommitted);
}

// Sends through `pass` when the write behind a 2xx answer is committed and applied.
template <typename Pass>
void gated(void* c, uint16_t status, Pass&& pass) {
  auto* g = static_cast<CommitGate*>(c);
  cluster::cluster::Cluster::Skipped skip;
  Outcome o = Outcome::committed;
  if (status >= 200 && status <= 299 && g->cl != nullptr) o = g->cl->finishWriteOutcome(&skip);
  if (o == Outcome::committed)
    pass(g->inner);
  else
    refuse(*g, o, skip);
}

void gateJson(void* c, uint16_t status, std::string_view body) {
  gated(c, status, [&](http::Responder& in) { in.json(status, body); });
}

void gateRaw(void* c, uint16_t status, std::string_view ct, std::string_view body) {
  gated(c, status, [&](http::Responder& in) { in.raw(status, ct, body); });
}

void gateRawHeaders(void* c, uint16_t status, std::string_view ct, std::string_view headers,
                    std::string_view body) {
  gated(c, status, [&](http::Responder& in) { in.rawWithHeaders(status, ct, headers, body); });
}

constexpr http::Responder::VTable kGateVTable{
    .json = &gateJson, .raw = &gateRaw, .raw_headers = &gateRawHeaders};

}  // namespace

std::optional<WriteRefusal> finishTrackedWrite(std::pmr::memory_resource& arena,
                                               cluster::cluster::Cluster& cl) {
  const Outcome why = cl.finishWriteOutcome();
  if (why == Outcome::committed) return std::nullopt;
  if (why == Outcome::unconfirmed)
    return WriteRefusal{.status = 504, .reason = cluster::cluster::Cluster::kUnconfirmed};
  const auto cause = diskCause(cl.isRaft(), why);
  if (!cause)
    return WriteRefusal{.status = 503, .reason = cluster::cluster::Cluster::kNotCommitted};
  // The engine's own status and reason for the disk's trouble, as the main port answers it.
  const auto err = em::engineError(arena, fsx::errText(*cause));
  if (!err) throw std::bad_alloc();
  const auto inner = json::get(err->body, "error");
  const auto reason = inner ? json::getStr(*inner, "reason") : std::nullopt;
  return WriteRefusal{.status = err->status, .reason = reason.value_or(fsx::errText(*cause))};
}

std::optional<WriteRefusal> settleTrackedWrite() {
  using cluster::cluster::Cluster;
  switch (Cluster::settleWrite()) {
    case Outcome::committed:
      return std::nullopt;
    case Outcome::unconfirmed:
      return WriteRefusal{.status = 504, .reason = Cluster::kUnconfirmed};
    case Outcome::not_committed:
    case Outcome::log_disk_full:  // the router's gate answers it as the log's own trouble
    case Outcome::not_applied:
      break;
  }
  return WriteRefusal{.status = 503, .reason = Cluster::kNotCommitted};
}

bool settledForUpdate(Ctx& ctx) {
  return ctx.cluster == nullptr || ctx.cluster->settleLogged();
}

void sendNotCommitted(std::pmr::memory_resource& /*arena*/, http::Responder rsp) {
  rsp.json(503, kNotCommitted);
}

std::expected<em::ApiError, em::Err> notCommittedError(std::pmr::memory_resource& arena) {
  return em::make(arena, {.status = 503,
                          .type = "cluster_block_exception",
                          .reason = cluster::cluster::Cluster::kNotCommitted});
}

CommitGate::~CommitGate() {
  if (admitted && cl != nullptr) cl->endOwnWrite();
}

http::Responder CommitGate::responder() {
  return {.ctx = this, .vtable = &kGateVTable};
}

bool routeCluster(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                  const PathSplit& s, http::Responder& rsp, CommitGate& commit_gate) {
  if (raftMembership(ctx, arena, req, s, rsp)) return true;
  if (ctx.cluster == nullptr) return false;
  cluster::cluster::Cluster& cl = *ctx.cluster;
  const std::string_view path = req.path();
  if (startsWith(path, "/cluster/") || startsWith(path, "/internal/"))
    return interNode(ctx, arena, req, path, rsp);
  if (!isMutation(req.method, path)) return false;
  // A relayed write that reaches a node that is no longer the primary (or leader) must not be
  // carried out here: only the primary's log takes writes, and a node that saw the primary
  // come back after standing in for it must take no more. It is not relayed again (relays
  // could go round in circles while views differ).
  if (req.routed && !cl.isPrimary()) {
    blocked(arena, rsp, "no reachable primary for writes");
    return true;
  }
  if (!req.routed && !cl.isPrimary()) {
    std::optional<std::string_view> key_name;
    if (req.key != nullptr) key_name = req.key->name;
    const auto answer = cl.forward(
        arena,
        {.method = req.method, .target = req.target, .body = req.body, .key_name = key_name});
    if (answer) {
      rsp.json(answer->status, answer->body);
      return true;
    }
    // A relay that went out may have been carried out: running it here as well would do it
    // twice, and 503 would tell the client it was not taken.
    if (answer.error() == cluster::cluster::Cluster::RelayFailure::no_answer) {
      sendBuilt(arena, rsp,
                em::make(arena,
                         {.status = 504, .type = "timeout_exception", .reason = kRelayUnanswered}));
      return true;
    }
    if (!cl.isPrimary()) {
      blocked(arena, rsp, "no reachable primary for writes");
      return true;
    }
  }
  if (!cl.isRaft()) {
    // Here the engine writes before its record is logged: while the log cannot take records, a
    // write would stand on this node alone, so none is carried out.
    if (const auto why = cl.logBlocked()) {
      logTrouble(rsp, *why == cluster::oplog::Err::NoSpace ? fsx::Err::NoSpace : fsx::Err::Io);
      return true;
    }
  }
  // Single-primary mode: the admission holds until the request ends (the gate ends it), so that
  // the state document names this node the primary until their records are logged.
  if (cl.isRaft() ? !cl.admitsWrites() : !cl.admitOwnWrite()) {
    blocked(arena, rsp, "primary is catching up on the op-log; retry shortly");
    return true;
  }
  // Both modes: a success is answered only once the log holds the write (in raft mode, once a
  // majority holds it and it is applied here).
  commit_gate.cl = &cl;
  commit_gate.inner = rsp;
  commit_gate.admitted = !cl.isRaft();
  rsp = commit_gate.responder();
  cluster::cluster::Cluster::beginWrite();
  return false;
}

}  // namespace kvl::server::routes
