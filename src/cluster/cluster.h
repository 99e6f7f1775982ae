// The cluster node's outbound side: node addresses and the small HTTP/1.1 client every
// outbound call of the server goes through (peer nodes, the embedding service, object stores,
// migration sources and evaluation baselines).
//
// Two forms, both over plain TCP or TLS (server/tls.h):
// - httpFetchTls: one request on a new connection, closed afterwards.
// - KeepAliveConn: a persistent connection carrying POSTs one after the other, owned by a
//   caller thread or lent out by a ConnPool.
// An answer is read whole into memory. It counts only when it is complete: a Content-Length
// answer needs exactly that many body bytes, a chunked answer its last chunk, any other answer
// a clean close by the peer. A cut-off, oversized or malformed answer is a failure, never a
// short success; a non-2xx status is not a failure (the caller decides). The extra header
// block, method and path are checked before anything is sent: CR, LF or NUL inside them (or a
// blank in the path) refuses the request, so callers must percent-encode path segments.
//
// Thread-safety: httpFetchTls keeps no shared state. A KeepAliveConn is used by one thread at
// a time. A ConnPool is shared: its mutex is held only to take or return an idle connection,
// never during network input or output.
// Ownership: the body of a SmallResp lives in the arena passed to the request; a pool owns its
// idle connections and lives until the process ends.
//
// The cluster node (`Cluster`, at the end of this header) owns the operation log, the peer
// list and the replication state; its outbound requests use the clients above.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/oplog.h"
#include "server/tls.h"
#include "sync.h"

namespace kvl::engine::local {
class Engine;
}
namespace kvl::cluster::raft {
class Node;
}

namespace kvl::cluster::cluster {

// Decimal numbers of addresses and status lines: an optional leading "+", then digits, with
// single underscores between digits skipped ("9_200" is 9200); "-" followed only by zeros is
// 0. Nothing for an empty text, blanks, a leading or trailing underscore, any other character
// or a value above `max`.
[[nodiscard]] std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max);

// A node address, host as written.
struct Addr {
  std::string host;
  uint16_t port = 0;

  // Splits at the last ":" ("a:b:7000" is host "a:b", port 7000); nothing without a ":" or
  // with a bad port. The host may be empty.
  [[nodiscard]] static std::optional<Addr> parse(std::string_view text);
  // "host:port".
  [[nodiscard]] std::string str() const;
};

// The result of a request: the body (de-chunked) in the caller's arena and the status code
// (0 when the status line cannot be read).
struct SmallResp {
  std::string_view body{};
  uint16_t status = 0;
};

enum class FetchErr : uint8_t {
  BadRequest,     // CR, LF or NUL in the method, path, host or headers; blank in the path
  ConnectFailed,  // name not resolved, refused, or timed out
  TlsFailed,      // handshake failed (including a certificate that does not verify)
  SendFailed,
  ReceiveFailed,  // receive error or time-out before the answer was complete
  Truncated,      // the peer closed before the answer was complete
  BadAnswer,      // unreadable head, bad Content-Length or chunk framing
  TooLarge,       // the answer is larger than the cap
  OutOfMemory,
};

[[nodiscard]] std::string_view errName(FetchErr e);

using FetchResult = std::expected<SmallResp, FetchErr>;

// A socket connected to host:port (every resolved address in turn), with `timeout_ms` as its
// send and receive time-out (0: none), so connecting, each send and each receive wait at most
// that long; nothing when no address connects.
[[nodiscard]] std::optional<int> tcpConnect(const char* host, uint16_t port, uint32_t timeout_ms);

inline constexpr size_t kDefaultMaxAnswerBytes = size_t{64} << 20;

struct FetchReq {
  std::string_view host{};
  uint16_t port = 0;
  std::string_view method = "GET";
  std::string_view path = "/";
  std::string_view body{};
  // Zero or more complete header lines, each ending with CR LF, copied in unchanged.
  std::string_view extra_headers{};
  uint32_t timeout_ms = 30000;
  size_t max_bytes = kDefaultMaxAnswerBytes;  // cap on the answer body
  bool tls = false;
  // The "Host" value to send instead of host:port, for peers that check it against what they
  // were told to expect (a request signature covering the host at its scheme's default port).
  std::optional<std::string_view> host_header{};
};

// One request on a new connection that is closed afterwards ("Connection: close").
[[nodiscard]] FetchResult httpFetchTls(std::pmr::memory_resource& arena, const FetchReq& req);
// The same without TLS, whatever req.tls says.
[[nodiscard]] FetchResult httpFetch(std::pmr::memory_resource& arena, FetchReq req);

// Percent-encoding for the paths and query values of outbound requests: A-Z a-z 0-9 - . _ ~
// and the bytes in `keep` stay, every other byte becomes "%XX" (upper-case hex). The text
// lives in the arena.
[[nodiscard]] std::string_view percentEncode(std::pmr::memory_resource& arena,
                                             std::string_view text, std::string_view keep = {});

// One persistent connection: unconnected until its first request, connected again after a
// failure or an answer that closed it.
class KeepAliveConn {
 public:
  KeepAliveConn(std::string_view host, uint16_t port, bool tls);
  ~KeepAliveConn();
  KeepAliveConn(const KeepAliveConn&) = delete;
  KeepAliveConn& operator=(const KeepAliveConn&) = delete;

  struct Post {
    std::string_view path{};
    std::string_view body{};
    std::string_view extra_headers{};  // complete lines ending with CR LF
    uint32_t timeout_ms = 30000;
    size_t max_bytes = kDefaultMaxAnswerBytes;
  };

  // POSTs on the connection, connecting first when needed. When a connection that was already
  // open fails (the peer may have closed it while idle), the request is sent once more on a
  // new connection, so a POST can reach the peer twice.
  [[nodiscard]] FetchResult request(std::pmr::memory_resource& arena, const Post& post);

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // Closes the session and the socket and forgets unread bytes.
  void dropConn();

 private:
  [[nodiscard]] std::expected<void, FetchErr> ensureConn(uint32_t timeout_ms);
  [[nodiscard]] FetchResult attempt(std::pmr::memory_resource& arena, std::string_view head,
                                    const Post& post);

  std::string host_;
  uint16_t port_;
  bool tls_;
  int fd_ = -1;
  std::optional<server::tls::Client> tconn_;  // while connected over TLS
  std::string carry_;  // bytes read past the previous answer: the start of the next one
};

// Idle persistent connections to one host and port, reused last in, first out.
class ConnPool {
 public:
  static constexpr size_t kMaxIdle = 8;
  static constexpr uint32_t kTimeoutMs = 120000;
  static constexpr size_t kMaxBytes = size_t{64} << 20;

  [[nodiscard]] static std::unique_ptr<ConnPool> init(std::string_view host, uint16_t port,
                                                      bool tls);

  // POSTs through a pooled connection (a new one when none is idle). The number of
  // connections is not limited, only the number kept idle.
  [[nodiscard]] FetchResult request(std::pmr::memory_resource& arena, std::string_view path,
                                    std::string_view extra_headers, std::string_view body);

  [[nodiscard]] size_t idleCount();

 private:
  ConnPool(std::string_view host, uint16_t port, bool tls);
  [[nodiscard]] std::unique_ptr<KeepAliveConn> acquire();
  void release(std::unique_ptr<KeepAliveConn> conn);

  std::string host_;
  uint16_t port_;
  bool tls_;

  sync::Mutex mu_;                                    // guards idle_
  std::vector<std::unique_ptr<KeepAliveConn>> idle_;  // most recently returned last
};

// The header block every inter-node request carries: "X-KVL-Cluster: <secret>" (when a secret
// is set) and "X-KVL-Routed: 1", each line ending with CR LF, in the arena. Nothing when the
// arena is exhausted or the secret holds CR, LF or NUL.
[[nodiscard]] std::optional<std::string_view> clusterHeaders(
    std::pmr::memory_resource& arena, std::optional<std::string_view> secret);

struct NodeRequest {
  std::string_view path{};
  std::string_view body{};
  std::optional<std::string_view> secret{};
  uint32_t timeout_ms = 30000;
  size_t max_bytes = kDefaultMaxAnswerBytes;
};

// An inter-node POST on a persistent connection, with the cluster headers.
[[nodiscard]] FetchResult httpRequestConn(KeepAliveConn& conn, std::pmr::memory_resource& arena,
                                          const NodeRequest& req);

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
// (peers), then the log's mutex; `repl_mu_` (one replicate request at a time) before an
// index's write lock before the log's mutex. No network call is made with a lock held.
// Ownership: the node lives until the process ends; its threads are detached and never stop.

// Whether inter-node requests use TLS; set by start-up before `Cluster::start`.
inline std::atomic<bool> inter_node_tls{false};

enum class Mode : uint8_t { single_primary = 0, raft = 1 };

// The most peers a node keeps: joins beyond it are refused, learnt entries beyond it ignored.
inline constexpr size_t kMaxPeers = 64;

struct Config {
  std::string cluster_name = "korvanel-index";
  std::string node_name;
  Addr advertise;
  std::optional<std::string> secret;
  std::optional<Addr> seed;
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
  Addr addr;
  std::string name;       // empty until learnt
  uint64_t last_seq = 0;  // what the peer last reported in its state document
  uint64_t acked = 0;     // the highest sequence the peer confirmed to our sender
  bool alive = false;
  uint8_t fails = 0;  // consecutive failed probes, saturating
  bool sender_started = false;
};

enum class InitErr : uint8_t { OutOfMemory, OpenFailed };
[[nodiscard]] std::string_view errName(InitErr e);

// Whether a host text from the network may name a peer: letters, digits and ".-:[]", 1 to 253
// bytes.
[[nodiscard]] bool validPeerHost(std::string_view host);

class Cluster {
 public:
  struct Health {
    size_t nodes_total = 1;
    size_t nodes_alive = 1;
    uint64_t max_lag = 0;
  };
  struct ReplicateResult {
    uint64_t applied_or_have = 0;
    uint16_t status = 200;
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
  // The state document as JSON text in `arena`; nothing when memory runs out.
  [[nodiscard]] std::optional<std::string_view> stateJson(std::pmr::memory_resource& arena);
  // POST /cluster/join: 200 with the state document or 400 "bad join request".
  [[nodiscard]] Answer handleJoin(std::pmr::memory_resource& arena, std::string_view body);
  void mergeStateJson(std::pmr::memory_resource& arena, std::string_view text);
  [[nodiscard]] std::string primaryAddr();
  [[nodiscard]] bool isPrimary();
  [[nodiscard]] Health health();
  [[nodiscard]] std::vector<Peer> peersSnapshot();

  // POST /internal/replicate.
  [[nodiscard]] ReplicateResult handleReplicate(std::pmr::memory_resource& arena,
                                                std::string_view body);
  // On the primary: false while an alive peer holds records this node lacks.
  [[nodiscard]] bool canAcceptWrites();

  // Relays a write to the primary; nothing when there is none to reach or the relay failed.
  [[nodiscard]] std::optional<Answer> forward(std::pmr::memory_resource& arena,
                                              const ForwardReq& req);

  // Test fault hook: outbound inter-node calls to the listed "host:port" addresses fail as
  // refused, or (hang) after their time-out. An empty list heals.
  void setFaults(std::vector<std::string> drop, bool hang);
  // The current fault plan as {"drop":[...],"hang":bool}.
  [[nodiscard]] std::string faultsJson();

  // ---- raft mode (cluster_raft*.cpp) ----
  // The three Raft calls: the answer's JSON text in `arena`, "{}" when this node has no Raft
  // node, the body does not decode, or the state the answer depends on is not durable.
  [[nodiscard]] std::string_view handleRaftVote(std::pmr::memory_resource& arena,
                                                std::string_view body);
  [[nodiscard]] std::string_view handleRaftAppend(std::pmr::memory_resource& arena,
                                                  std::string_view body);
  [[nodiscard]] std::string_view handleRaftSnapshot(std::pmr::memory_resource& arena,
                                                    std::string_view body);
  // The Raft status object of the console; nothing without a Raft node or memory.
  [[nodiscard]] std::optional<std::string_view> raftInfo(std::pmr::memory_resource& arena);
  // True while this node is the Raft leader (read without a lock).
  [[nodiscard]] bool raftLeader() const { return raft_leader_cache_.load(); }

  // The op sink: appends to the log; the sequence assigned, 0 when nothing was logged.
  static uint64_t emitTrampoline(void* ctx, const oplog::Record& rec);
  static uint64_t emitManyTrampoline(void* ctx, std::span<const oplog::Record> recs);

 private:
  Cluster(Config cfg, engine::local::Engine& engine, std::string data_dir);

  struct Outbound {
    Addr to;
    std::string_view method = "GET";
    std::string_view path = "/";
    std::string_view body{};
    std::string_view extra_headers{};
    uint32_t timeout_ms = 1500;
    size_t max_bytes = size_t{1} << 20;
  };
  enum class Fault : uint8_t { none, refuse, hang };
  [[nodiscard]] Fault faultFor(const Addr& to);
  // One-shot inter-node request with the cluster headers, through the fault hook.
  [[nodiscard]] FetchResult call(std::pmr::memory_resource& arena, const Outbound& out);

  void loadState();
  void saveState();
  [[nodiscard]] std::string stateDir() const { return data_dir_ + "/cluster"; }
  [[nodiscard]] uint64_t selfSeqLocked();
  [[nodiscard]] std::string primaryAddrLocked();
  [[nodiscard]] bool peerAllowedLocked(const Addr& a) const;
  // Adds a peer unless it is this node, known, or over the cap. Returns the peer's position.
  std::optional<size_t> addPeerLocked(const Addr& a, bool learnt);
  [[nodiscard]] std::optional<size_t> findPeerLocked(const Addr& a) const;

  // Raft mode. Functions ending in Locked require raft_mu_.
  void initRaft();
  void reconstructMembershipOnBoot();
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
  void raftCanvass();
  void raftPersistState();
  void raftPeerLoop(size_t k);
  static void raftApplyTrampoline(void* ctx, const oplog::Record& rec);
  static void raftResetTrampoline(void* ctx);
  static void raftFlushTrampoline(void* ctx);

  void gossipLoop();
  [[nodiscard]] bool tryJoin(std::pmr::memory_resource& arena);
  void probeAll(std::pmr::memory_resource& arena);
  void ensureSenders();
  void senderLoop(size_t i);

  Config cfg_;
  engine::local::Engine& engine_;
  std::string data_dir_;
  std::unique_ptr<oplog::Oplog> oplog_;
  std::optional<std::array<uint8_t, 32>> secret_hash_;
  // "cluster.peers" and the seed: the only peers allowed without a secret.
  std::vector<Addr> configured_;

  std::mutex mu_;            // guards peers_, joined_
  std::vector<Peer> peers_;  // only grows: a position names its sender thread
  bool joined_ = false;

  std::mutex repl_mu_;  // one replicate request at a time; guards nothing else
  std::atomic<uint64_t> last_applied_{0};

  std::mutex raft_mu_;  // guards raft_'s state and arrays and the raft_* fields below
  std::unique_ptr<raft::Node> raft_;  // present exactly in raft mode
  std::string raft_self_id_;
  std::vector<std::string> raft_peer_ids_;  // the voters other than this node; slot k of both
  std::vector<Addr> raft_peer_addrs_;       // lists is replication thread k
  bool raft_is_voter_ = false;
  bool raft_removed_ = false;
  bool raft_election_running_ = false;
  size_t raft_peer_loops_ = 0;
  uint64_t raft_pending_seq_ = 0;
  int64_t election_deadline_ms_ = 0;
  std::condition_variable raft_commit_cond_;  // the commit point may have moved
  std::atomic<uint64_t> raft_persisted_commit_{0};  // the commit point "state.json" holds
  std::atomic<bool> raft_leader_cache_{false};
  bool raft_was_leader_ = false;  // election thread only

  std::mutex faults_mu_;  // guards drop_, hang_
  std::vector<std::string> drop_;
  bool hang_ = false;
};

}  // namespace kvl::cluster::cluster
