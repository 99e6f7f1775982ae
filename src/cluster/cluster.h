// The cluster node (`Cluster`): the operation log, the peer list and the replication state of
// a server started with "cluster.peers" or "cluster.seed". Its outbound requests go through the
// HTTP client of transport/client.h, which this header includes, so callers of the node
// also see `Addr`, `FetchReq` and the connection types.
//
// Thread-safety and ownership: see the block before `Cluster` below.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/oplog.h"
#include "sync.h"
#include "transport/client.h"

namespace kvl::engine::local {
class Engine;
class Staging;
class SnapshotExport;
enum class Err : uint8_t;
}  // namespace kvl::engine::local
namespace kvl::cluster::raft {
class Node;
struct VoteResp;
struct AppendResp;
struct SnapshotArgs;
struct SnapshotResp;
}  // namespace kvl::cluster::raft

namespace kvl::cluster::cluster {

// ---- the cluster node -------------------------------------------------------------------------
//
// A server started with "cluster.peers" or "cluster.seed" is a cluster node. Every engine write
// reaches the node through the op sink and becomes a log record; nodes find each other by
// gossip (every 2 s each node fetches every known peer's state document), each computes the
// primary as the bytewise-smallest "host:port" among itself and its live peers, one sender
// thread per live peer pushes the log records the peer lacks, and a write that reaches a node
// that is not the primary is relayed to the primary.
//
// Thread-safety: every public operation may be called from any thread. Lock order: `mu_`
// (peers), then the log's mutex; `repl_mu_` (one replicate request at a time) before `mu_`
// and before an index's write lock, which comes before the log's mutex. No network call is
// made with a lock held.
// Ownership: the node lives until the process ends; its threads are detached and never stop.

// Whether inter-node requests use TLS; set by start-up before `Cluster::start`.
inline std::atomic<bool> inter_node_tls{false};

enum class Mode : uint8_t { single_primary = 0, raft = 1 };

// The most peers a node keeps: joins beyond it are refused, learnt entries beyond it ignored.
inline constexpr size_t kMaxPeers = 64;

struct Config {
  std::string cluster_name = "korvanel-index";
  std::string node_name;
  transport::Addr advertise;
  std::optional<std::string> secret{};
  std::optional<transport::Addr> seed{};
  uint64_t oplog_retain_segments = 0;
  uint64_t oplog_segment_mb = 0;
  uint64_t oplog_segment_bytes = 0;
  uint64_t raft_compact_retain = 0;
  uint64_t raft_compact_interval_s = 0;
  Mode mode = Mode::single_primary;
  bool raft_learner = false;
  bool fault_injection = false;  // serves /internal/faults (tests only)
};

// One other node as this node sees it.
struct Peer {
  transport::Addr addr;
  std::string name{};     // empty until learnt
  uint64_t last_seq = 0;  // what the peer last reported in its state document
  uint64_t acked = 0;     // the highest sequence the peer confirmed to our sender
  bool alive = false;
  uint8_t fails = 0;  // consecutive failed probes, saturating
  bool sender_started = false;
  // The last state document this node fetched from the peer: when the request for it left
  // (steady-clock ms, -1 before the first), and whether the peer then took writes of its own
  // (it named itself the primary: it deemed itself so, or still had such writes under way).
  int64_t report_ms = -1;
  bool taking_writes = false;
  // Whether this node has announced itself to the peer (a join, which the peer answers by
  // counting it alive at once) since it started or last stood still.
  bool announced = false;
  // Single-primary mode: the epoch of the last record in the peer's log, as it last reported
  // it (or as its answers to our sender imply); none from a node of an older version, which
  // reports none. `epoch_from`: the position from which its records all carry that epoch.
  std::optional<uint64_t> epoch{};
  uint64_t epoch_from = 0;
};

enum class InitErr : uint8_t { OutOfMemory, OpenFailed };
[[nodiscard]] std::string_view errName(InitErr e);

// Whether a host text from the network may name a peer: letters, digits and ".-:[]", 1 to 253
// bytes.
[[nodiscard]] bool validPeerHost(std::string_view host);

// Whether a failure to apply a record may pass (memory, the store's I/O, a full disk, an index
// that could not open yet): the record is tried again. Every other failure is the record's own
// and would fail on every node alike.
[[nodiscard]] bool transient(engine::local::Err e);

class Cluster {
 public:
  struct Health {
    size_t nodes_total = 1;
    size_t nodes_alive = 1;
    uint64_t max_lag = 0;
  };
  // What the cluster health answer reports: the nodes counted and whether all is well.
  struct HealthFigures {
    size_t nodes = 1;
    bool green = true;
  };
  struct ReplicateResult {
    uint64_t applied_or_have = 0;
    uint16_t status = 200;
    // Why the records after `applied_or_have` were not taken, when that is not a gap; the
    // answer carries it as "reason" (senders of older versions read only the number).
    std::string reason{};
    // 409 answers that are no gap (carried as members of the same names):
    // `resync`: this node's log or engine is not the sender's history from `applied_or_have`
    // on (its records there are of an older epoch, or it refuses one of the sender's records
    // for good); it takes a full copy from the sender instead.
    // `newer`: this node holds records of a newer epoch where the sender's go: the sender's are
    // not the cluster's history, and it is the one to take a copy.
    bool resync = false;
    bool newer = false;
  };
  // Where the records of a replicate request continue the sender's log: its position and term
  // just before the first record ("prev" and "prev_term" in the request's query).
  struct ReplicatePrev {
    uint64_t seq = 0;
    uint64_t term = 0;
  };
  // One chunk of a full copy (POST /internal/resync; the numbers travel in the query): `id`
  // names the transfer, `offset` counts its records sent before this chunk, `seq` and `term`
  // are the sender's log position the copy stands for, `done` marks the last chunk, and
  // `settle` (on the last chunk; 0 when not given) the sender's log end once the copy was read:
  // the copy may already hold what the records up to there change.
  struct ResyncChunk {
    uint64_t id = 0;
    uint64_t offset = 0;
    uint64_t seq = 0;
    uint64_t term = 0;
    bool done = false;
    uint64_t settle = 0;
  };
  // 200 with "offset" (the records staged so far), or "applied_seq" once the last chunk is
  // installed; 400, 409 (with "offset": the transfer goes on from there, or starts over at 0)
  // or 503 (another transfer is under way, or this node takes writes of its own) with "reason".
  struct ResyncAnswer {
    uint16_t status = 200;
    uint64_t offset = 0;
    std::optional<uint64_t> applied_seq{};
    std::string reason{};
  };
  struct Answer {
    uint16_t status = 0;
    std::string_view body{};  // JSON text in the caller's arena
  };
  struct ForwardReq {
    std::string_view method{};
    std::string_view target{};  // path and query
    std::string_view body{};
    // The client's scoped key, by name, so the primary applies the same rights.
    std::optional<std::string_view> key_name{};
  };

  // Opens the log under data_dir/cluster, loads the replication state, adds the configured
  // peers and installs the op sink in `engine`.
  [[nodiscard]] static std::expected<std::unique_ptr<Cluster>, InitErr> init(
      Config cfg, engine::local::Engine& engine, std::string_view data_dir,
      std::span<const std::string_view> peers);
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // Single-primary mode: starts the gossip thread (which starts the senders). Raft mode, on a
  // voter: the election thread and one replication thread per voter peer.
  void start();

  [[nodiscard]] bool isRaft() const { return raft_ != nullptr; }
  [[nodiscard]] const Config& config() const { return cfg_; }
  [[nodiscard]] oplog::Oplog& log() { return *oplog_; }

  // Whether a presented inter-node token is accepted: everything without a secret, else the
  // digests must match (compared in constant time).
  [[nodiscard]] bool checkToken(std::optional<std::string_view> token) const;

  // The larger of last_applied and the log's last sequence.
  [[nodiscard]] uint64_t selfSeq();
  // The state document as JSON text in `arena`. Throws std::bad_alloc when memory runs out.
  // A node that no longer deems itself the primary first waits a moment for the writes it
  // admitted as the primary to be logged (see `admitOwnWrite`).
  [[nodiscard]] std::string_view stateJson(std::pmr::memory_resource& arena);
  // POST /cluster/join: 200 with the state document or 400 "bad join request".
  [[nodiscard]] Answer handleJoin(std::pmr::memory_resource& arena, std::string_view body);
  // A document this node asked a peer for: when the request left, and whom it went to.
  struct Asked {
    int64_t ms = 0;
    transport::Addr of;
  };
  // With `asked`, the document is that peer's report (`Peer::report_ms`).
  void mergeStateJson(std::pmr::memory_resource& arena, std::string_view text,
                      const Asked* asked = nullptr);
  [[nodiscard]] std::string primaryAddr();
  [[nodiscard]] bool isPrimary();
  [[nodiscard]] Health health();
  // Single-primary mode: this node's view (`health`): green when every peer is alive and none
  // trails. Raft mode, on the leader: itself and the members that answered a Raft call within
  // the election time-out; green when every voter did and the leader applied all it committed.
  // On any other raft node: its leader's figures, asked over the network unless `asked_by_peer`
  // (the question came from another node, which must not start a chain); yellow with this node
  // alone when no leader is known, this node was removed, or the leader does not answer.
  [[nodiscard]] HealthFigures healthFigures(bool asked_by_peer);
  [[nodiscard]] std::vector<Peer> peersSnapshot();

  // POST /internal/replicate. Records that continue this node's log wait (status 503, the
  // sender retries) while writes of its own are under way; the others are applied in runs (see
  // applyRecords), then logged, and answered as far as they were applied.
  // With `prev`, the records must continue this node's log where the sender's do: a record
  // this node holds under another term, or a different term at `prev`, is answered `resync`
  // (this node's is older) or `newer`.
  [[nodiscard]] ReplicateResult handleReplicate(std::pmr::memory_resource& arena,
                                                std::string_view body,
                                                std::optional<ReplicatePrev> prev = std::nullopt);
  // POST /internal/resync: stages a chunk of a full copy; the last one replaces every index,
  // alias and template of this node with the copy's, and restarts its log after `seq`.
  [[nodiscard]] ResyncAnswer handleResync(std::pmr::memory_resource& arena, const ResyncChunk& c,
                                          std::string_view body);
  // Single-primary mode: the epoch this node's log ends in (the term of its last record).
  [[nodiscard]] uint64_t logEpoch() { return oplog_->lastTerm(); }
  // On the primary: false while an alive peer holds records this node lacks, and in
  // single-primary mode also while its view of the peers is stale (see `viewFreshLocked`), or
  // an alive peer may still take writes of its own: it has not answered a probe asked after
  // this node last stood still, or its last answer named itself the primary.
  [[nodiscard]] bool canAcceptWrites();

  // Single-primary mode: admits one write of this node's own, carried out on this request
  // thread, when this node deems itself the primary, `canAcceptWrites` holds and no replicated
  // records are being applied; false otherwise (the write is not carried out). An admitted
  // write is open until `endOwnWrite` on the same thread, called when the request ends (after
  // its records are logged): while one is open, this node's state document names it the
  // primary, so a node taking over from it waits until the records are logged, and then for
  // them. Should this node stand still before the records reach the log, they are not logged
  // (answered as WriteOutcome::unconfirmed: it may stay on this node alone).
  [[nodiscard]] bool admitOwnWrite();
  void endOwnWrite();
  // Single-primary mode: why the log cannot take records now (it refused the last one and a
  // trial write in its directory still fails), or nothing. A write carried out here would stand
  // on this node alone, so request handling refuses writes meanwhile.
  [[nodiscard]] std::optional<oplog::Err> logBlocked();

  // Why a relay brought no answer back. `not_sent`: the request never reached the primary
  // whole (none known, connection refused, the request could not be sent), so it was not
  // carried out. `no_answer`: it went out but no complete answer came back (time-out, the
  // connection dropped): the primary may have carried it out.
  enum class RelayFailure : uint8_t { not_sent, no_answer };
  // Relays a write to the primary (the Raft leader in raft mode) and returns its answer. In
  // raft mode the answer is awaited as long as the leader's commit wait may last (plus its own
  // work), and no longer than a few seconds after this node learnt of a later term.
  [[nodiscard]] std::expected<Answer, RelayFailure> forward(std::pmr::memory_resource& arena,
                                                            const ForwardReq& req);

  // Test hook: asked at two points of a snapshot install, "committed" (the commit file is
  // written, nothing swapped yet) and "swapped" (the engine holds the snapshot, the log does
  // not restart after it yet); true stops the install there as a crash would (the call is
  // answered "{}"), so that a restart can be tested from either point.
  std::function<bool(std::string_view point)> install_stop_for_test{};

  // Test fault hook: outbound inter-node calls to the listed "host:port" addresses fail as
  // refused, or (hang) after their time-out. An empty list heals. `unknown_ops`: kinds of record
  // this node then reads as a node of an older version that does not know them would (a
  // replicated line of such a kind does not decode; an append's entry of such a kind is passed
  // over, as the older decoder skips it).
  void setFaults(std::vector<std::string> drop, bool hang,
                 std::vector<oprecord::OpKind> unknown_ops = {});
  // The current fault plan as {"drop":[...],"hang":bool,"unknown_ops":[...]}.
  [[nodiscard]] std::string faultsJson();

  // ---- raft mode (cluster_raft*.cpp) ----
  // The three Raft calls: the answer's JSON text in `arena`, "{}" when this node has no Raft
  // node, the body does not decode, or the state the answer depends on is not durable.
  [[nodiscard]] std::string_view handleRaftVote(std::pmr::memory_resource& arena,
                                                std::string_view body);
  // POST /internal/raft/pre-vote: a request-vote body naming the term the asker would stand
  // in; answered {"term","granted"} as a vote, but nothing changes here (no term, no vote).
  [[nodiscard]] std::string_view handleRaftPreVote(std::pmr::memory_resource& arena,
                                                   std::string_view body);
  [[nodiscard]] std::string_view handleRaftAppend(std::pmr::memory_resource& arena,
                                                  std::string_view body);
  [[nodiscard]] std::string_view handleRaftSnapshot(std::pmr::memory_resource& arena,
                                                    std::string_view body);
  // POST /internal/raft/timeout-now: this node's leader, which cannot take writes yet, asks it
  // to stand for election at once (raft::TimeoutNow). Answered {"term","granted"}: granted
  // when the call comes from the leader of this node's current term and this node, a voter,
  // could take every write (see raft::AppendResp::ready); it then asks for votes within one
  // tick, without a pre-vote.
  [[nodiscard]] std::string_view handleRaftTimeoutNow(std::pmr::memory_resource& arena,
                                                      std::string_view body);
  // Marks a snapshot install under way on this node for as long as it lives, however long
  // the install takes and whatever locks it holds or lets go: meanwhile the node counts as
  // hearing from its leader, so it starts no election and grants no pre-vote. Taking and
  // dropping it takes no lock.
  class InstallContact {
   public:
    explicit InstallContact(Cluster& c) : c_(c) { c_.raft_installing_.fetch_add(1); }
    ~InstallContact() { c_.raft_installing_.fetch_sub(1); }
    InstallContact(const InstallContact&) = delete;
    InstallContact& operator=(const InstallContact&) = delete;

   private:
    Cluster& c_;
  };
  // True while this node takes a snapshot from its leader: it still answers from the state it
  // had, which may lack what the leader holds. Read without a lock.
  [[nodiscard]] bool catchingUp() const;
  // The Raft status object of the console; nothing without a Raft node or memory.
  [[nodiscard]] std::optional<std::string_view> raftInfo(std::pmr::memory_resource& arena);
  // What this node applied of what it received, in both modes, since it started: the records
  // ("applied_records") and the engine calls that wrote them ("apply_batches"; a run of
  // document writes of one index is one call, and so is every other record). Read without a
  // lock.
  struct ReplicationStats {
    uint64_t applied_records = 0;
    uint64_t apply_batches = 0;
  };
  [[nodiscard]] ReplicationStats replicationStats() const {
    return {.applied_records = applied_records_.load(std::memory_order_relaxed),
            .apply_batches = apply_batches_.load(std::memory_order_relaxed)};
  }
  // A peer that refuses records this node sends it, in both modes: a single-primary push
  // answered 4xx (other than the 409 of a gap), or a Raft append refused for another reason
  // than a log that does not match yet. The node retries as before; it says so on standard
  // error (the first refusal, again once a minute while they go on, and once the peer takes the
  // record) and keeps what the console shows here: one entry per peer that ever refused, the
  // latest stretch of refusals.
  struct PeerRefusal {
    std::string peer;       // "host:port"
    bool refusing = false;  // until the peer takes the record
    int64_t since_ms = 0;   // wall-clock epoch ms of the stretch's first refusal
    int64_t last_ms = 0;    // ... of its latest
    uint64_t seq = 0;       // the record refused last (its log position)
    std::string op{};       // its kind; empty when this node's log no longer holds it
    std::string reason{};   // the peer's reason, or what it answered
    uint64_t count = 0;     // refusals in the stretch
  };
  [[nodiscard]] std::vector<PeerRefusal> peerRefusals();

  // True while this node is the Raft leader (read without a lock).
  [[nodiscard]] bool raftLeader() const { return raft_leader_cache_.load(); }
  // True while this node leads and holds everything its term inherited: the record that opened
  // its term is committed and every record up to it applied. Until then it takes no writes;
  // nor while it hands its leadership over to a follower (see maybeHandOver).
  [[nodiscard]] bool raftCaughtUp() const {
    return raft_leader_cache_.load() && raft_caught_up_.load() && !raft_handing_over_.load();
  }

  // ---- writes in raft mode (cluster_raft_apply.cpp) ----
  //
  // Every front end that changes data through the engine on a cluster node follows one
  // protocol, so that no write is answered as done before a majority holds it:
  //
  //   1. `admitsWrites()` false: this node may not carry the write out; do not call the
  //      engine. Relay it to the leader (`forward`) or answer 503.
  //   2. `beginWrite()` on the request thread, then the engine calls, on that same thread.
  //   3. Before a 2xx answer goes out: `finishWrite()`. False: answer with a refusal instead.
  //      A 4xx/5xx answer is sent without waiting. `finishWriteOutcome()` tells the refusals
  //      apart: a write that was not logged (503: not taken), one that was logged but not known
  //      to be committed and applied in time or whose node stopped leading (504: it may have
  //      been applied, so a retry could do it twice), a log that found its disk full, and a
  //      record the apply passed over.
  //
  // The REST router does this for every mutation (its commit gate). The dialect listeners do
  // not know which of their requests write: on a cluster node they track every request, and
  // after the router ran ask `writeLogged()`; a 2xx answer of a request that logged a record,
  // and any answer of one that had a record refused (`writeRefused()`), goes through
  // `finishWriteOutcome()`; any other ends with `dropWrite()` and never waits. In
  // single-primary mode admitsWrites() is the primary check (with `logBlocked`), and
  // finishWrite() passes at once unless the log refused a record the request made (the engine
  // had carried that write out here already).
  [[nodiscard]] bool admitsWrites();
  static void beginWrite();
  [[nodiscard]] bool finishWrite();
  // Whether this thread's tracked write logged a record or had the op sink refuse one (on a
  // node that does not lead): true means its answer must pass finishWrite().
  [[nodiscard]] static bool writeLogged();
  // Whether the log refused a record of this thread's tracked write (the write was not carried
  // out): its answer is the refusal finishWriteOutcome() names, whatever the router said after.
  [[nodiscard]] static bool writeRefused();
  // Ends this thread's tracking without a wait: for a request that logged nothing, or one
  // answered with an error.
  static void dropWrite();
  enum class WriteOutcome : uint8_t {
    committed,
    not_committed,  // nothing logged: refused by the log (for another reason) or not leading
    unconfirmed,    // logged, but not committed and applied in time, or this node stopped
                    // leading: it may yet be applied
    log_disk_full,  // the log's disk was full: the write was not logged
    not_applied,    // committed, but the engine refused one of its records for good
  };
  // For a tracked request whose next step reads what an earlier step wrote (an index created,
  // then written to): waits until the records this thread logged so far are committed and
  // applied here, and goes on tracking. `committed` at once when nothing is tracked or logged;
  // otherwise as finishWriteOutcome() tells it.
  [[nodiscard]] static WriteOutcome settleWrite();
  // The reason every front end gives for `not_committed` (503: the write was not taken).
  static constexpr std::string_view kNotCommitted = "write not committed to a quorum";
  // The reason every front end gives for `unconfirmed` (504 "timeout_exception").
  static constexpr std::string_view kUnconfirmed =
      "the write was not confirmed by a quorum in time; it may have been applied";
  // A committed record the apply passed over: the engine's refusal, for the answer.
  struct Skipped {
    engine::local::Err err{};
    std::string index;
    std::string id;
  };
  // A committed record the engine refused for good, by log position.
  struct SkippedAt {
    uint64_t seq = 0;
    Skipped what;
  };
  // `skipped`, when given, receives the refusal behind a not_applied outcome.
  [[nodiscard]] WriteOutcome finishWriteOutcome(Skipped* skipped = nullptr);
  // For a read that must see every write logged before it (an update building on the document
  // as last written): on the Raft leader, waits until every record logged so far is committed
  // and applied here. True at once without a Raft node; false when that did not happen in time
  // (as awaitCommit) or this node stopped leading.
  [[nodiscard]] bool settleLogged();

  // Waits until log position `index` is committed and applied on this node while the log still
  // holds it with `term` (compacted positions count as held). The wait goes on as long as this
  // node leads and the cluster moves: false at once on a node that is not leader or when the
  // term there changed, after kCommitStall without the commit or applied point moving (time
  // in which the apply thread was held up by a snapshot or a checkpoint does not count), or
  // after kCommitWaitMax in all. True without a Raft node.
  [[nodiscard]] bool awaitCommit(uint64_t index, uint64_t term);
  static constexpr std::chrono::seconds kCommitStall{5};
  static constexpr std::chrono::seconds kCommitWaitMax{60};
  // The log's last sequence.
  [[nodiscard]] uint64_t logEnd() { return oplog_->lastSeq(); }

  // ---- raft membership (cluster_raft_members.cpp) ----
  // The administrator's changes, on the leader only; false is the single refusal of each.
  [[nodiscard]] bool addRaftLearner(std::string_view host, uint16_t port);
  enum class Promotion : uint8_t {
    done,
    refused,    // the single refusal: not the leader, already a voter, a change in flight
    no_member,  // neither a learner nor a node answering the state call with our token
  };
  // Makes a node vote. One that is not a learner is first asked for its state document (the
  // call is made without raft_mu_): a voter that does not exist would still count toward
  // every majority.
  [[nodiscard]] Promotion promoteRaftLearner(std::string_view host, uint16_t port);
  [[nodiscard]] bool removeRaftVoter(std::string_view host, uint16_t port);

  // The op sink: appends to the log; the sequence assigned, 0 when nothing was logged.
  static uint64_t emitTrampoline(void* ctx, const oprecord::Record& rec);
  static uint64_t emitManyTrampoline(void* ctx, std::span<const oprecord::Record> recs);
  // The op sink's settle: everything logged so far is committed and applied here (settleLogged).
  static bool settleTrampoline(void* ctx);

 private:
  Cluster(Config cfg, engine::local::Engine& engine, std::string data_dir);

  struct Outbound {
    transport::Addr to;
    std::string_view method = "GET";
    std::string_view path = "/";
    std::string_view body{};
    std::string_view extra_headers{};
    uint32_t timeout_ms = 1500;
    size_t max_bytes = size_t{1} << 20;
    std::optional<transport::FetchReq::AnswerWait> answer_wait{};
  };
  enum class Fault : uint8_t { none, refuse, hang };
  [[nodiscard]] Fault faultFor(const transport::Addr& to);
  // One-shot inter-node request with the cluster headers, through the fault hook.
  [[nodiscard]] transport::FetchResult call(std::pmr::memory_resource& arena, const Outbound& out);

  void loadState();
  void saveState();
  [[nodiscard]] std::string stateDir() const { return data_dir_ + "/cluster"; }
  [[nodiscard]] uint64_t selfSeqLocked();
  [[nodiscard]] std::string primaryAddrLocked();
  [[nodiscard]] bool peerAllowedLocked(const transport::Addr& a) const;
  // Adds a peer unless it is this node, known, or over the cap. Returns the peer's position.
  std::optional<size_t> addPeerLocked(const transport::Addr& a, bool learnt);
  [[nodiscard]] std::optional<size_t> findPeerLocked(const transport::Addr& a) const;

  // What the opening pass over the log gathers for a raft node's start-up, so that start-up
  // reads the log once: committed records after the base are applied as they go by, and the
  // membership changes are kept for reconstructMembershipOnBoot.
  struct BootScan {
    bool apply = false;    // apply committed records (not when an install was interrupted)
    bool started = false;  // the first batch set `applied` to the log's base
    bool stopped = false;  // a gap, or an engine failure for now: the apply thread goes on later
    uint64_t applied = 0;  // the last record applied during the pass, or the base
    std::vector<std::pair<uint64_t, std::string>> config_changes;  // seq and payload, in order
  };
  // The log's opening visitor in raft mode (no raft thread exists yet).
  void bootScanBatch(BootScan& scan, uint64_t base, std::span<const oprecord::Record> recs);

  // Raft mode. Functions ending in Locked require raft_mu_.
  void initRaft(const BootScan& scan);
  void reconstructMembershipOnBoot(std::span<const std::pair<uint64_t, std::string>> changes);
  void bootReplayDelta(std::string_view payload);
  void setVotersLocked(std::span<const std::string_view> ids);
  void persistMembersLocked(uint64_t base);
  [[nodiscard]] bool isKnownVoterLocked(std::string_view id) const;
  void ensureVoterThreadsLocked();
  void pushDeadlineLocked();
  // After an election this node did not win: the time-out plus a random extra of up to
  // kRetryJitterMs, so two candidates whose fixed time-outs lie close together do not split the
  // votes again in every later term.
  void pushRetryDeadlineLocked();
  [[nodiscard]] uint32_t raftTimeoutMs() const;
  void raftElectionLoop();
  // Whether a majority of the voters (this node included) would vote for this node in the
  // next term; asked without raising the term. False also when a leader was heard meanwhile.
  [[nodiscard]] bool raftPreVote();
  // `handed_over`: the leader asked this node to stand (raft::TimeoutNow), so it asks for votes
  // although it still hears that leader.
  void raftCanvass(bool handed_over = false);
  // Sends `body` to `path` of every voter in turn, moving on to the next after kNextAskMs
  // without an answer; `answer` gets every decoded answer (one at a time, raft_mu_ not held).
  // Asking stops once `settled` (called with raft_mu_ held) is true; returns once every call
  // ended.
  void askVoters(std::span<const transport::Addr> voters, std::string_view path,
                 std::string_view body, const std::function<void(const raft::VoteResp&)>& answer,
                 const std::function<bool()>& settled);
  // After an append-entries or install-snapshot call, whatever its outcome: the election waits
  // a whole time-out again, and a call of the current term counts as the leader's contact.
  void leaderCallEndedLocked(std::optional<uint64_t> call_term);
  // Whether this node hears from a leader: an install is under way, or a call of its leader
  // came within raft::kLeaderLeaseMs. Such a node starts no election and grants no pre-vote.
  [[nodiscard]] bool hearsLeaderLocked() const;
  void raftPersistState();
  // Whether this node's engine could take every write: every index open (none still opening
  // after the start) and an engine that matches its log. Takes no further lock.
  [[nodiscard]] bool engineReadyLocked() const;
  // The leader hands its leadership over: when it cannot take writes yet (its engine is not
  // ready, or it has not applied what its term inherited) a while after it won, and a voter
  // said in a fresh answer that it could and has applied this term's opening record, this
  // node holds writes, waits until that voter holds its whole log, and asks it to stand now
  // (raft::TimeoutNow). The voter wins the next term. A hand-over that does not end in time
  // lets writes go on and is tried again later. Run by the election thread on every tick.
  void maybeHandOver();
  // Ends a hand-over (or forgets one on a node that no longer leads); none starts before
  // `next_ms`.
  void endHandOverLocked(int64_t next_ms);
  // The leader's note of what a voter peer said of its readiness in an answer of this term.
  void noteReadinessLocked(const transport::Addr& a, const raft::AppendResp& resp);
  // The voter peer the leader would hand over to now, by slot: ready, with this term's
  // opening record applied, reported lately; the one that applied most.
  [[nodiscard]] std::optional<size_t> handOverTargetLocked(int64_t now) const;
  // Replication threads: one per voter slot and one per learner slot, for the life of the
  // process; idle while this node does not lead or the slot is empty.
  // `refused`: the member holds what the call continues from and still refused its one entry
  // (said, see noteRefusal); `narrow`: the same for several entries, which one is not known: the
  // next call carries the first alone.
  enum class Pass : uint8_t { idle, answered, no_answer, snapshot_failed, refused, narrow };
  void replicationLoop(bool learner, size_t slot);
  // Whether a member whose next record is `next` must be sent a snapshot: the log no longer
  // holds what it needs. Requires: raft_mu_ held.
  [[nodiscard]] bool needsSnapshotLocked(uint64_t next);
  // One append-entries (or install-snapshot) call for the slot, with up to `batch` entries.
  Pass replicateSlot(bool learner, size_t slot, std::unique_ptr<transport::KeepAliveConn>& conn,
                     transport::Addr& conn_to, size_t batch);
  // ---- snapshots in chunks (cluster_raft_snapshot.cpp) ----
  //
  // A follower that needs records the leader's log no longer holds gets the leader's engine
  // as records, a chunk of a few MiB per call: the leader reads its collections while it goes
  // on taking writes, and keeps the records after the snapshot's point in its log until the
  // follower has them (`compactionHoldLocked`), so one transfer and then the log bring the
  // follower up to date. The follower stages the chunks beside its live indexes and swaps
  // them in when the last arrives; until then it answers reads from what it had. A new leader
  // goes on with what the follower staged of its predecessor's snapshot when its own log still
  // holds that snapshot's point (see raft::SnapshotArgs): the staged documents are as they were
  // at or after that point, and the records after it, which the new leader sends next, bring
  // them up to date as they would its own.
  //
  // Files of the receiving end, in the cluster directory:
  //   install.staging  {"snapshot_id","index","term","uuids":[...]}: the index directories a
  //                    transfer in progress has made; a restart removes them (the transfer
  //                    starts over), the live indexes untouched.
  //   install.commit   {"index","term","members":[...],"indices":[{"name","uuid"}...],
  //                    "drop":[...],"aliases"?:{...},"templates"?:{...}}: written once every
  //                    chunk is staged and durable, before the swap; a restart that finds it
  //                    finishes the install (the engine takes exactly those indexes, and the
  //                    snapshot's alias table and templates when it carried them, given as the
  //                    payloads of their whole-table records; the log restarts after index).
  struct SnapshotSent {
    bool ok = false;
    uint64_t index = 0;
  };
  // One whole transfer to `to` for this leader's `term`.
  [[nodiscard]] SnapshotSent sendSnapshot(const transport::Addr& to, uint64_t term);
  // Says on standard error (at most once a minute) that the transfer to `to` waits for an
  // index the export cannot read yet.
  static void noteSnapshotWaits(const transport::Addr& to,
                                const engine::local::SnapshotExport& exported);
  // One chunk, sent again after a call without answer or a refusal at the same offset (unless
  // `once`), until it is answered otherwise, this node stops leading in `term`, or the
  // transfer stalls. Nothing without an answer.
  struct ChunkCall {
    const transport::Addr& to;
    uint64_t term = 0;
    uint64_t offset = 0;
    std::string_view body{};
    bool once = false;
  };
  [[nodiscard]] std::optional<raft::SnapshotResp> sendChunk(std::pmr::memory_resource& arena,
                                                            const ChunkCall& c);
  // The last log position a checkpoint may compact to: none passes a snapshot in flight, or
  // what a member that answered lately, or that refuses records, still needs from the log.
  // Nothing when unbounded.
  [[nodiscard]] std::optional<uint64_t> compactionHoldLocked();
  // The transfer this node is taking: which snapshot, how far, and its staged indexes.
  struct InstallSession {
    InstallSession();
    ~InstallSession();
    InstallSession(const InstallSession&) = delete;
    InstallSession& operator=(const InstallSession&) = delete;
    uint64_t id = 0;
    uint64_t index = 0;
    uint64_t term = 0;
    uint64_t held = 0;               // records of the snapshot staged so far
    std::vector<std::string> uuids;  // as the staging file lists them
    std::unique_ptr<engine::local::Staging> staging;
    std::string current;                // the index whose records came last
    std::vector<std::string> complete;  // the indexes staged whole (records of another came)
    std::string trouble;                // why the staging note could not be written
  };
  // What this node's install reports in raftInfo ("install"): the transfer under way, how far
  // it got, and why its last step failed here, if it did.
  struct InstallReport {
    uint64_t index = 0;  // 0: no transfer under way
    uint64_t term = 0;
    uint64_t staged = 0;
    std::string trouble{};
  };
  // Notes the transfer `s` (none: it ended) and why its last step failed (empty: it did not);
  // a failure also goes to the log, once and then now and then. Takes install_report_mu_.
  void reportInstall(const InstallSession* s, std::string_view trouble, uint64_t offset);
  // The receiving end of one chunk (raft_mu_ not held).
  [[nodiscard]] std::string_view stageChunk(std::pmr::memory_resource& arena,
                                            const raft::SnapshotArgs& req, uint64_t term);
  // The last chunk staged: the swap and the new log base. Requires: install_mu_ held.
  [[nodiscard]] std::string_view completeInstallLocked(std::pmr::memory_resource& arena,
                                                       const raft::SnapshotArgs& req,
                                                       uint64_t term);
  // Whether the commit point covers `index` already (an install would undo records).
  [[nodiscard]] bool snapshotHeldLocked(uint64_t index) const;
  // Drops the transfer in progress and its staged indexes. Requires: install_mu_ held.
  void discardInstallLocked();
  // A snapshot's voter list replaces the voters; false for an empty one, which changes nothing.
  bool adoptSnapshotMembersLocked(std::span<const std::string_view> members, uint64_t base);
  // Nothing, or why the file could not be written.
  [[nodiscard]] static std::optional<std::string_view> writeStagingNote(const std::string& path,
                                                                        const InstallSession& s);
  // Start-up: finishes an install that reached its commit file, removes the staging of one
  // that did not. Requires: raft_mu_ held, no raft thread running.
  void recoverStagedInstallLocked();
  // The voters' identities for a snapshot: the peers, then this node when it votes.
  [[nodiscard]] std::vector<std::string_view> currentVotersLocked(std::pmr::memory_resource& arena);
  void startLearnerThreadLocked();
  void raftApplyLoop();
  void maybeCheckpoint(int64_t& last_ms);
  // For the apply thread: takes apply_mu_, with raft_apply_held_ set while it waits for it.
  [[nodiscard]] std::unique_lock<std::mutex> lockApplying();
  // How applying meets a transient engine failure (memory, the store's I/O, a full disk): the
  // apply thread retries the record without limit, since passing it over would leave this node
  // without a committed change for good. Start-up and snapshot installs, which hold raft_mu_,
  // stop before it instead: the apply thread, or the leader's next install, takes it up again.
  // The receiving end of single-primary replication stops at any failure, also a record the
  // engine refuses for good: what it answers as applied is exactly what it applied, and its
  // sender sends the rest again.
  struct ApplyMode {
    bool raft_mu_held = false;  // start-up and snapshot installs
    bool stop_on_transient = false;
    bool stop_on_refusal = false;               // single-primary replication
    std::vector<SkippedAt>* skipped = nullptr;  // receives the records passed over
    // Receives the failure that stopped a mode that stops (at the record where it stopped).
    std::optional<engine::local::Err>* stopped_by = nullptr;
  };
  // Applies records in log order: each run of document writes (upserts and deletes) of one
  // index in one engine call, every other record alone. Returns how many were applied or
  // passed over: all of them, unless a failure stopped a mode that stops.
  size_t applyRecords(std::span<const oprecord::Record> recs, const ApplyMode& mode);
  [[nodiscard]] bool applyOne(const oprecord::Record& rec, const ApplyMode& mode);
  // One run of document writes of one index (oprecord::documentRunEnd): how many of its
  // records, from the first, were applied or passed over.
  [[nodiscard]] size_t applyDocumentRun(std::span<const oprecord::Record> run,
                                        const ApplyMode& mode);
  // One engine application; false when it failed transiently (or at all, in a mode that stops
  // at refusals). Any other failure is reported on standard error, noted in mode.skipped, and
  // passed over.
  [[nodiscard]] bool applyEngineRecord(const oprecord::Record& rec, const ApplyMode& mode);
  // Keeps the refusals of committed records a while, for the writes that are waiting on them.
  void noteSkippedLocked(std::span<const SkippedAt> skipped);
  // The first refusal among this node's records in `ranges`, once they are applied.
  [[nodiscard]] std::optional<Skipped> skippedInLocked(
      std::span<const std::pair<uint64_t, uint64_t>> ranges) const;
  // Opens this leader's term: appends a record of the term that changes nothing (a
  // configuration change with an empty payload). Records of earlier terms are committed only
  // under one of the leader's own, and writes wait until it is committed and everything before
  // it applied, so no write is carried out against a state that lacks what the term inherited.
  void openTermLocked();
  // After the apply thread moved: once this leader's opening record is applied, forgets what
  // earlier terms left pending in the engine and starts taking writes.
  void maybeCaughtUp();
  // Takes raft_mu_ for the op sink unless this node stops leading (or is not caught up)
  // meanwhile; true when held and it may log.
  [[nodiscard]] bool lockForEmit(std::unique_lock<std::mutex>& lock);
  // The op sink's report of `count` records appended on this thread (the sequence of the last;
  // 0 or an error: nothing was logged).
  void noteEmitted(const std::expected<uint64_t, oplog::Err>& seq, uint64_t term, size_t count);
  struct WriteTrack;
  // The outcome of a tracked write the log refused a record of.
  [[nodiscard]] static WriteOutcome failedOutcome(const WriteTrack& t);
  void stepDownLocked(uint64_t term);
  // Membership (cluster_raft_members.cpp); all require raft_mu_.
  [[nodiscard]] bool proposeConfigChangeLocked(std::string_view payload);
  void applyConfigChangeLocked(std::string_view payload);
  void revertConfigChangeLocked(std::string_view payload);
  void growLeaderArraysLocked();
  void dropVoterSlotLocked(size_t k);
  void leaveVotersLocked();
  void keepReplicatingRemovedLocked(const transport::Addr& a);
  [[nodiscard]] bool isSelf(const transport::Addr& a) const;
  [[nodiscard]] std::optional<size_t> voterSlotLocked(const transport::Addr& a) const;
  [[nodiscard]] std::optional<size_t> learnerSlotLocked(const transport::Addr& a) const;
  [[nodiscard]] bool committedInTermLocked();
  [[nodiscard]] bool promotableLocked(const transport::Addr& a);
  // Whether `a` answers GET /cluster/state with this cluster's token.
  [[nodiscard]] bool answersAsMember(const transport::Addr& a);
  // The leader's record of which members answered its Raft calls, and when.
  void noteAnsweredLocked(const transport::Addr& a);
  [[nodiscard]] bool answeredSinceLocked(const transport::Addr& a, int64_t since_ms) const;
  [[nodiscard]] HealthFigures leaderFiguresLocked();
  [[nodiscard]] HealthFigures askLeaderFigures(const transport::Addr& leader);
  static void membershipAppendedTrampoline(void* ctx, uint64_t seq, std::string_view payload);
  static void membershipRevertedTrampoline(void* ctx, uint64_t seq, std::string_view payload);
  static bool raftApplyTrampoline(void* ctx, const oprecord::Record& rec);
  static size_t raftApplyManyTrampoline(void* ctx, std::span<const oprecord::Record> recs);
  static void raftResetTrampoline(void* ctx);
  static void raftFlushTrampoline(void* ctx);

  void gossipLoop();
  [[nodiscard]] bool tryJoin(std::pmr::memory_resource& arena);
  void probeAll(std::pmr::memory_resource& arena);
  // One probe round over every peer, timed: a round that took longer than its probes could, or
  // that this process stood still in, does not count as a fresh view. False when a stall
  // spoilt it.
  [[nodiscard]] bool probeRound(std::pmr::memory_resource& arena);
  // Single-primary mode: whether this node's view of the peers is fresh enough to take writes
  // on. A node that was stopped (paused, starved) may wake up believing it is still the primary
  // while another node took over; writes wait until a probe round after the pause completed.
  [[nodiscard]] bool viewFreshLocked() const;
  void ensureSenders();
  void senderLoop(size_t i);
  // The watch thread: ticks every kTickMs; a tick that comes much later than due means this
  // process stood still (see `noteStallLocked`).
  void watchLoop();
  // Records that this process stood still, seen at `now`: the views gathered before count no
  // more, the peers are announced to again, and writes admitted before are not logged.
  void noteStallLocked(int64_t now);
  // Whether the last tick is overdue at `now` (this process stands still, or just did); records
  // the stall when so.
  [[nodiscard]] bool stalledLocked(int64_t now);
  [[nodiscard]] bool canAcceptWritesLocked(int64_t now);
  // The primary the state document names: the one this node sees, or itself while writes it
  // admitted as the primary are still under way (it still takes those).
  [[nodiscard]] std::string reportedPrimaryLocked();
  // The join body: this node's address, name and cluster.
  [[nodiscard]] std::string_view joinBody(std::pmr::memory_resource& arena) const;
  // For the op sink: whether the write this request thread carries out was admitted before this
  // node last stood still (or stands still now), so that another node may have taken over.
  [[nodiscard]] bool ownWriteStale() const;
  // Tells this thread's tracked write that its records were not logged (ownWriteStale).
  static void noteStoodStill();

  // ---- epochs and full copies (single-primary mode; cluster_resync.cpp) ----
  //
  // Every stint of a node as the primary has an epoch of its own, which every record it logs
  // carries as its "term" (records written before epochs existed carry none: epoch 0). A node
  // starts its epoch when it admits its first write as the primary: the newest epoch it knows
  // of (its own, its log's, its peers') plus one in the high 32 bits, random low bits, so that
  // two nodes that start one unaware of each other still differ. It persists it ("epoch" in
  // state.json) before any record carries it, and its stint ends when it stands still, when
  // it applies another node's records, or when it takes a copy.
  //
  // Of two records at one log position, the one of the newer epoch is the cluster's: the
  // primary is chosen among the live nodes whose log ends in the newest epoch, and a node whose
  // records there are older (an old primary's tail it never pushed before another took over)
  // discards them, its log and its engine, for a full copy from a node that holds the newer
  // history. The copy is the sender's engine read while it goes on (SnapshotExport), staged
  // beside the live indexes (Staging), swapped in and followed by the sender's records after
  // the log position it stands for, which bring every document to where the sender has it.
  // A node also takes a copy when it refuses a record for good, and when the sender's log no
  // longer holds the records it lacks (the sender took a copy itself).
  //
  // "state.json" ({"last_applied":N,"commit_index":C}) gains "epoch":E once the node started or
  // installed one; a file without it reads as epoch 0.
  //
  // File of the receiving end, in the cluster directory:
  //   resync.note  {"seq","term","uuids":[...],"drop":[...]}: the staged index directories of
  //                a copy in progress ("uuids", each noted before it is made) and the indexes
  //                the swap replaces ("drop"); a restart removes whichever the engine does not
  //                list, and when it lists the staged ones (the swap happened) restarts the log
  //                after "seq" as the install would have.
  struct ResyncSession {
    ResyncSession();
    ~ResyncSession();
    ResyncSession(const ResyncSession&) = delete;
    ResyncSession& operator=(const ResyncSession&) = delete;
    uint64_t id = 0;
    uint64_t seq = 0;
    uint64_t term = 0;
    uint64_t held = 0;     // records staged so far
    uint64_t log_end = 0;  // this node's log end when the copy began
    int64_t seen_ms = 0;   // when the last chunk came (steady clock)
    std::vector<std::string> uuids;
    std::unique_ptr<engine::local::Staging> staging;
  };
  // A copy that has seen no chunk for this long is given up: a later one starts over.
  static constexpr int64_t kResyncStallMs = 30000;
  // Starts this node's epoch as the primary (persisted first). Requires: mu_ held.
  void startEpochLocked();
  // The epoch a record this thread hands the op sink carries.
  [[nodiscard]] uint64_t stampTerm();
  // Whether `p`, as it last reported, holds records of an older epoch where this node's log
  // holds ones of a newer epoch: a tail another primary's stint superseded. Its records there
  // are not the cluster's, and it is no candidate for primary. Requires: mu_ held.
  [[nodiscard]] bool staleLocked(const Peer& p);
  // The same of this node, as far as its peers' reports tell. Requires: mu_ held.
  [[nodiscard]] bool selfStaleLocked();
  // Sends the peer a full copy of this node's indexes (from its sender thread); true once the
  // peer installed it, holding this node's log up to the returned position.
  [[nodiscard]] std::optional<uint64_t> sendResync(const transport::Addr& to, std::string_view why);
  // Start-up: finishes or forgets a copy that a crash cut short (see resync.note).
  void recoverResync();
  // Ends the copy in progress and removes what it staged. Requires: repl_mu_ held.
  void discardResyncLocked();
  [[nodiscard]] static int64_t steadyMs();

  Config cfg_;
  engine::local::Engine& engine_;
  std::string data_dir_;
  std::unique_ptr<oplog::Oplog> oplog_;
  std::optional<std::array<uint8_t, 32>> secret_hash_;
  // "cluster.peers" and the seed: the only peers allowed without a secret.
  std::vector<transport::Addr> configured_;

  // Guards peers_, joined_, the round and stall times, own_writes_ and applying_.
  std::mutex mu_;
  std::vector<Peer> peers_;  // only grows: a position names its sender thread
  bool joined_ = false;
  // The last probe round that counted (steady-clock ms): when it started and ended and how
  // long it took; -1 before the first.
  int64_t round_start_ms_ = -1;
  int64_t round_end_ms_ = -1;
  int64_t round_took_ms_ = 0;
  // When this process was last seen to have stood still (steady-clock ms, 0 before): rounds
  // and peer reports count only when they started at or after it.
  int64_t stall_ms_ = 0;
  // Writes admitted as the primary and not yet ended (admitOwnWrite), and whether a replicate
  // request is applying records that continue this node's log: the two exclude each other.
  size_t own_writes_ = 0;
  bool applying_ = false;
  std::condition_variable own_writes_cond_;  // own_writes_ dropped (with mu_)
  std::condition_variable gossip_cond_;      // a stall was seen: the gossip pause ends (mu_)
  // Written under mu_, read without it by the op sink: the watch thread's last tick
  // (steady-clock ms; 0 while no watch thread runs) and a count of the stalls seen, which an
  // admitted write remembers.
  std::atomic<int64_t> tick_ms_{0};
  std::atomic<uint64_t> stall_epoch_{1};
  // The stall count at this request thread's admitted write (admitOwnWrite); 0 when none is
  // open.
  static thread_local uint64_t own_write_epoch_;

  // Single-primary mode: the log refused a record; cleared once a trial write succeeds.
  std::mutex log_probe_mu_;  // one trial write at a time; guards nothing else
  std::atomic<bool> log_blocked_{false};
  std::atomic<oplog::Err> log_blocked_err_{oplog::Err::WriteFailed};

  std::mutex repl_mu_;  // one replicate or copy request at a time; guards resync_
  std::unique_ptr<ResyncSession> resync_;  // the copy this node is taking, if any
  // The last record that the copy this node installed may stand past (its `settle`): such a
  // record refused after the copy is passed over rather than answered `resync`. Guarded by
  // repl_mu_.
  uint64_t copy_settle_ = 0;
  // When the copy under way last took a chunk (steady-clock ms; 0: none under way): meanwhile
  // this node admits no write of its own, which the copy would replace. Read without a lock.
  std::atomic<int64_t> resync_seen_ms_{0};
  std::atomic<uint64_t> last_applied_{0};
  // Single-primary mode: the newest epoch this node started or installed (persisted), and the
  // epoch of its stint as the primary (0 between stints). Read without a lock by the op sink.
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> lead_epoch_{0};
  // The epoch of the write this request thread admitted as the primary (admitOwnWrite); 0
  // when none is open.
  static thread_local uint64_t own_write_term_;
  std::mutex state_file_mu_;  // one writer of state.json at a time; guards nothing else
  // Replicated records this node applied since it started (at start-up, from its leader or
  // primary, and from snapshots), and the engine calls that took them (see replicationStats).
  std::atomic<uint64_t> applied_records_{0};
  std::atomic<uint64_t> apply_batches_{0};

  // Taken before raft_mu_: keeps the apply thread, snapshot swaps and checkpoints apart, so
  // the engine never mixes records read before a swap with the swapped-in state.
  std::mutex apply_mu_;
  // Set while the apply thread is held up by work that excludes applying (it waits for
  // apply_mu_): the cluster is busy, not stalled, and a commit wait goes on (see awaitCommit).
  // Read without a lock.
  std::atomic<bool> raft_apply_held_{false};

  // Taken before apply_mu_: one snapshot chunk staged at a time.
  std::mutex install_mu_;                    // guards install_
  std::unique_ptr<InstallSession> install_;  // the transfer this node is taking, if any
  // When the last chunk was staged (steady-clock ms); 0 while no transfer is under way.
  std::atomic<int64_t> install_seen_ms_{0};
  // A leaf: taken under install_mu_ and under raft_mu_ (raftInfo), takes nothing.
  std::mutex install_report_mu_;  // guards install_report_, trouble_logged_*
  InstallReport install_report_;
  std::string trouble_logged_;
  int64_t trouble_logged_ms_ = 0;

  std::mutex raft_mu_;                // guards raft_'s state and arrays and the raft_* fields below
  std::unique_ptr<raft::Node> raft_;  // present exactly in raft mode
  std::string raft_self_id_;
  std::vector<std::string> raft_peer_ids_;        // the voters other than this node; slot k of both
  std::vector<transport::Addr> raft_peer_addrs_;  // lists is replication thread k
  bool raft_is_voter_ = false;
  bool raft_removed_ = false;
  bool raft_election_running_ = false;
  size_t raft_peer_loops_ = 0;
  uint64_t raft_pending_seq_ = 0;
  int64_t election_deadline_ms_ = 0;
  // When a leader's call of the current term last reached this follower (steady-clock ms; 0
  // before the first): within raft::kLeaderLeaseMs of it, pre-votes are refused.
  int64_t raft_contact_ms_ = 0;
  // Snapshot installs under way (InstallContact); read without a lock.
  std::atomic<int> raft_installing_{0};
  std::condition_variable raft_commit_cond_;   // the commit point may have moved
  std::condition_variable raft_applied_cond_;  // last_applied moved (or leadership changed)
  // Learners (leader only, in memory): slot j of both lists is learner thread j.
  std::vector<transport::Addr> raft_learner_addrs_;
  std::vector<uint64_t> raft_learner_next_;
  std::vector<uint64_t> raft_learner_match_;  // the last index a learner acknowledged
  size_t raft_learner_loops_ = 0;
  uint64_t raft_term_opener_ = 0;             // this leader's opening record; 0 until it is logged
  std::map<uint64_t, Skipped> raft_skipped_;  // recent refusals of committed records, by seq
  std::atomic<uint64_t> raft_persisted_commit_{0};  // the commit point "state.json" holds
  std::atomic<bool> raft_leader_cache_{false};
  // Set once this leader's opening record is applied; meaningful only with raft_leader_cache_
  // (read the leader flag first). Cleared before the flag is set for a new term.
  std::atomic<bool> raft_caught_up_{false};
  bool raft_was_leader_ = false;  // election thread only
  int64_t raft_lead_since_ms_ = 0;  // when this node last won a term (steady-clock ms)
  // Leader only: what each voter peer said of its readiness in its last answer of this term
  // (raft::AppendResp::applied), by identity; cleared when this node wins a term.
  struct PeerReadiness {
    std::string id;
    uint64_t applied = 0;
    bool ready = false;
    int64_t at_ms = 0;  // steady-clock ms of the answer
  };
  std::vector<PeerReadiness> raft_readiness_;
  // A hand-over of the leadership under way (leader only): to whom, until when it may take
  // (0: none under way), whether that voter was asked to stand; and the earliest next start.
  std::string raft_handover_to_;
  int64_t raft_handover_end_ms_ = 0;
  bool raft_handover_asked_ = false;
  int64_t raft_handover_next_ms_ = 0;
  // Set while a hand-over holds writes back; read without a lock, with the leader flag.
  std::atomic<bool> raft_handing_over_{false};
  // Follower: the term in which its leader asked it to stand at once; 0 when none.
  uint64_t raft_stand_term_ = 0;
  // Leader only: when each member last answered one of its Raft calls (steady-clock ms).
  std::vector<std::pair<std::string, int64_t>> raft_answered_;
  // Leader only: the points of the snapshots being sent, one entry per transfer.
  std::vector<uint64_t> raft_snapshot_holds_;
  // Set while a snapshot is swapped into the engine: appends wait (answered "{}"), so that the
  // commit point cannot pass the snapshot before the log restarts after it.
  bool raft_swapping_ = false;

  // The records the op sink logged on the current request thread (see beginWrite).
  struct WriteTrack {
    bool active = false;
    bool failed = false;
    bool disk_full = false;    // an append failed for lack of disk space
    bool stood_still = false;  // not logged: this node stood still meanwhile (admitOwnWrite)
    uint64_t last = 0;
    uint64_t term = 0;
    Cluster* owner = nullptr;                             // the node whose log took `last`
    std::vector<std::pair<uint64_t, uint64_t>> ranges{};  // first and last seq of each append
  };
  static thread_local WriteTrack write_track_;

  std::mutex faults_mu_;  // guards drop_, hang_, unknown_ops_
  std::vector<std::string> drop_;
  bool hang_ = false;
  std::vector<oprecord::OpKind> unknown_ops_;
  // Whether the fault hook has this node read records of kind `op` as unknown.
  [[nodiscard]] bool readsAsUnknown(oprecord::OpKind op);

  // Peers refusing records (see PeerRefusal). A leaf lock: taken with no other held, or under
  // mu_ or raft_mu_ for nothing but this state.
  struct RefusalNote {
    PeerRefusal shown;
    int64_t logged_ms = 0;  // steady-clock ms of the last line on standard error
  };
  std::mutex refusals_mu_;  // guards refusals_
  std::vector<RefusalNote> refusals_;
  std::atomic<size_t> refusing_{0};  // entries with `refusing` set; read without the lock
  // The peer refused record `seq`; `reason` as it gave it or as it answered. Reads the record's
  // kind from the log: call with no lock held.
  void noteRefusal(const transport::Addr& peer, uint64_t seq, std::string_view reason);
  // The peer holds everything up to `upto`: a refusal of a record at or below it is over.
  void noteTaken(const transport::Addr& peer, uint64_t upto);
  // Whether the peer refuses records now.
  [[nodiscard]] bool refusing(const transport::Addr& peer);
};

}  // namespace kvl::cluster::cluster
