// cluster::raft — one Raft participant of a raft-mode cluster node: its state (term, vote,
// commit point, role, leader), the rules that change it, the small state file that keeps term
// and vote across a crash, the JSON messages nodes exchange and the receiving side of the
// three calls (request-vote, append-entries, install-snapshot). A pre-vote is a request-vote
// message that changes nothing on either side (see State::grantsPreVote); a timeout-now asks a
// follower to stand for election at once (see TimeoutNow).
//
// The operation log is the Raft log: a record's seq is its index, its term the Raft term; the
// log's base ("snapshot.meta") is the last position held by the engine alone.
//
// On disk, in the cluster directory (each JSON object written whole to a temporary file,
// synced and renamed over the name, then the directory synced):
//   raft.json        {"term":N,"voted_for":"host:port"}   ("" when no vote)
//   install.pending  left by an older version while an install rebuilt the engine in place; a
//                    node that starts with it comes back empty at base 0 and is refilled
// (The files of a staged snapshot install are described in cluster.h.)
//
// Durability rule: nothing that depends on a term or vote goes out before "raft.json" holds
// them. The node remembers what the file holds; when a write fails the handler answers nothing
// ("{}"), and the next handler retries the write.
//
// Thread-safety: a Node is not synchronised; its owner (the cluster) serialises every call
// under its raft mutex. Lock order: the owner's raft mutex, then the log's mutex. The engine is
// called under the raft mutex only at start-up (before any raft thread runs).
// Ownership: decoded messages borrow texts and records from the arena they were decoded in.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/oplog.h"

namespace kvl::cluster::raft {

enum class Role : uint8_t { follower = 0, candidate = 1, leader = 2 };
[[nodiscard]] std::string_view roleName(Role r);

struct LogId {
  uint64_t index = 0;
  uint64_t term = 0;
};

// ---- messages ---------------------------------------------------------------------------------

struct VoteReq {
  uint64_t term = 0;
  std::string_view candidate{};
  LogId last{};
};

struct VoteResp {
  uint64_t term = 0;
  bool granted = false;
};

struct AppendArgs {
  uint64_t term = 0;
  std::string_view leader{};
  LogId prev{};  // index 0: no previous record (negative on the wire reads as 0)
  uint64_t leader_commit = 0;
  std::vector<oprecord::Record> entries{};
};

// The answer of append-entries and of install-snapshot (whose last_index is always 0).
struct AppendResp {
  uint64_t term = 0;
  bool success = false;
  uint64_t last_index = 0;
  // Why an append was refused although its prev matched (an entry that could not be read, a log
  // that could not store them); empty for a log that does not match yet, or a stale term. On
  // the wire "reason", only when not empty (older versions send none and read none).
  std::string reason{};
  // What the answering node could do as leader, sent by this version with every append answer
  // ("applied" and "ready"; an older version sends neither, which reads as not ready): its
  // applied point, and whether it could take every write once it held the log so far (all its
  // indexes open, an engine that matches its log, a voter). A leader that cannot take writes
  // yet hands its leadership to such a node (see TimeoutNow).
  std::optional<uint64_t> applied{};
  bool ready = false;
};

// The leader asks a follower to stand for election at once, without waiting for its time-out
// or asking a pre-vote: the leader cannot take writes yet and the follower can. The answer is a
// VoteResp whose "granted" says that the follower stands. Only the leader of the follower's
// current term is heeded.
struct TimeoutNow {
  uint64_t term = 0;
  std::string_view leader{};
};

// One chunk of a snapshot. A leader sends the records of one snapshot (one `snapshot_id`) in
// chunks of bounded size, `offset` counting the records sent before the chunk, and marks the
// last one `done`; the follower swaps the snapshot in once it holds the last chunk. A message
// without "done" is a whole snapshot in one call (offset 0, id 0, done).
//
// Resuming after a change of leader: the first chunk of a new leader's transfer says
// "resumable"; a follower that has staged part of another snapshot answers it with "staged"
// (the point of that snapshot and the indexes it holds whole) and keeps what it staged. The
// leader then either sends a transfer labelled with that point, marked "resume", without those
// indexes (the follower goes on with its staging), or sends its first chunk again without
// "resumable" (the follower starts over).
struct SnapshotArgs {
  uint64_t term = 0;
  std::string_view leader{};
  uint64_t last_included_index = 0;
  uint64_t last_included_term = 0;
  uint64_t snapshot_id = 0;
  uint64_t offset = 0;
  bool done = true;
  bool chunked = false;    // the message said "done" (true or false)
  bool resumable = false;  // on a first chunk: the sender can go on with a staged snapshot
  bool resume = false;     // this transfer goes on with the staged snapshot of its point
  std::vector<oprecord::Record> records{};
  std::vector<std::string_view> members{};
};

// What a follower holds of a snapshot it has staged in part.
struct StagedPart {
  uint64_t index = 0;  // the snapshot's point
  uint64_t term = 0;
  std::vector<std::string_view> indices{};  // the indexes it holds whole
};

// The answer to a snapshot chunk. "last_index" is always 0 on the wire. A chunked call also
// gets "offset", the records of the snapshot the follower holds (where the next chunk must
// start), and "done", true once the follower holds the whole snapshot (installed now or
// already held): the sender stops there. "staged" answers a resumable first chunk (see above).
struct SnapshotResp {
  uint64_t term = 0;
  bool success = false;
  std::optional<uint64_t> offset{};  // absent in the answer to a whole snapshot
  bool done = false;
  std::optional<StagedPart> staged{};
};

// The receiver's digest of an append-entries call.
struct AppendReq {
  uint64_t term = 0;
  std::string_view leader{};
  LogId prev{};
  uint64_t leader_commit = 0;
  uint64_t last_new_index = 0;  // the last entry's seq, or prev.index without entries
};

// Compact JSON, keys in the order of the fields above ("prev" and "last" as "*_index" and
// "*_term"). Nothing when memory runs out.
[[nodiscard]] std::optional<std::string_view> encodeVoteReq(std::pmr::memory_resource& arena,
                                                            const VoteReq& m);
[[nodiscard]] std::optional<std::string_view> encodeVoteResp(std::pmr::memory_resource& arena,
                                                             const VoteResp& m);
[[nodiscard]] std::optional<std::string_view> encodeAppendArgs(std::pmr::memory_resource& arena,
                                                               const AppendArgs& m);
[[nodiscard]] std::optional<std::string_view> encodeAppendResp(std::pmr::memory_resource& arena,
                                                               const AppendResp& m);
[[nodiscard]] std::optional<std::string_view> encodeSnapshotArgs(std::pmr::memory_resource& arena,
                                                                 const SnapshotArgs& m);
[[nodiscard]] std::optional<std::string_view> encodeTimeoutNow(std::pmr::memory_resource& arena,
                                                               const TimeoutNow& m);
// {"term","success","last_index":0} and, with an offset, "offset" and "done".
[[nodiscard]] std::optional<std::string_view> encodeSnapshotResp(std::pmr::memory_resource& arena,
                                                                 const SnapshotResp& m);

// Decoding: the text must be a JSON object. Integers count only as JSON integers (3.0 is
// missing), negatives read as 0; "term" is required everywhere, "candidate" or "leader" (text)
// where the message has one; flags are true only when JSON true. Malformed records among
// "entries"/"records" are skipped; non-text "members" are skipped. Nothing otherwise.
[[nodiscard]] std::optional<VoteReq> decodeVoteReq(std::pmr::memory_resource& arena,
                                                   std::string_view text);
[[nodiscard]] std::optional<VoteResp> decodeVoteResp(std::pmr::memory_resource& arena,
                                                     std::string_view text);
[[nodiscard]] std::optional<AppendArgs> decodeAppendArgs(std::pmr::memory_resource& arena,
                                                         std::string_view text);
[[nodiscard]] std::optional<AppendResp> decodeAppendResp(std::pmr::memory_resource& arena,
                                                         std::string_view text);
[[nodiscard]] std::optional<SnapshotArgs> decodeSnapshotArgs(std::pmr::memory_resource& arena,
                                                             std::string_view text);
[[nodiscard]] std::optional<TimeoutNow> decodeTimeoutNow(std::pmr::memory_resource& arena,
                                                         std::string_view text);
[[nodiscard]] std::optional<SnapshotResp> decodeSnapshotResp(std::pmr::memory_resource& arena,
                                                             std::string_view text);

// ---- the rules --------------------------------------------------------------------------------

// True when the candidate's log ends in a later term, or in the same term at least as far.
[[nodiscard]] bool atLeastAsUpToDate(LogId candidate, LogId mine);

struct State {
  uint64_t term = 0;
  std::optional<std::string> voted_for{};
  uint64_t commit_index = 0;
  std::optional<std::string> leader{};  // absent on a candidate, a leader, or before one is heard
  Role role = Role::follower;

  // A higher term: adopt it, forget vote and leader, become follower.
  void observeTerm(uint64_t t);
  // Whether the vote is granted (and recorded).
  [[nodiscard]] bool handleVote(const VoteReq& req, LogId mine);
  // Whether this node would give its vote to `req` (term not stale, no other vote in that term,
  // the candidate's log at least as up to date as `mine`). Changes nothing.
  [[nodiscard]] bool voteAllowed(const VoteReq& req, LogId mine) const;
  // The answer to a pre-vote, where `req.term` is the term the asker would stand in: granted
  // when the vote would be, that term has no leader known here, and this node neither leads
  // nor hears from a leader (`hears_leader`: its leader reached it lately). Changes nothing: a
  // pre-vote moves no term and spends no vote, so a node that could not win an election never
  // raises the term.
  [[nodiscard]] bool grantsPreVote(const VoteReq& req, LogId mine, bool hears_leader) const;
  // Whether the call is accepted: term not stale and `prev_ok`. Makes this node a follower of
  // the caller. The commit point is not moved here: it moves once the entries are stored.
  [[nodiscard]] bool handleAppend(const AppendReq& req, bool prev_ok);
  void startElection(std::string_view self);
  // Candidate → leader on a strict majority of the voters (peers + this node).
  void tallyElection(size_t votes, size_t peers);
  // The leader's commit point moves to `candidate` only when that is further and the record
  // there carries the current term (`term_at`: the log's term there, 0 when unknown): records
  // of earlier terms are committed only under a record of the leader's own term.
  void advanceLeaderCommit(uint64_t candidate, uint64_t term_at);
};

// ---- replication arithmetic ---------------------------------------------------------------

// The most voter peers whose match indexes the commit rule weighs.
inline constexpr size_t kMaxCommitPeers = 63;

// The highest index a majority of the voters hold: the leader's own last index and one match
// index per voter peer, sorted descending, the value at position (n + 1) / 2. Nothing with more
// than kMaxCommitPeers peers.
[[nodiscard]] std::optional<uint64_t> majorityMatch(uint64_t leader_last,
                                                    std::span<const uint64_t> match);

// A peer's next index after it refused an append: one step back (never below 1), at once to
// just past the peer's own log when that is shorter.
[[nodiscard]] uint64_t nextAfterRefusal(uint64_t next, uint64_t peer_last);

// How many records the log keeps behind a checkpoint, with the default for 0.
[[nodiscard]] uint64_t checkpointRetain(uint64_t configured);
// A checkpoint is taken once more records than this are applied; `retain` as configured.
[[nodiscard]] uint64_t checkpointThreshold(uint64_t base, uint64_t retain);

// The election time-out of a node: 1000 to 1999 ms, stable per advertised address.
[[nodiscard]] uint32_t electionTimeoutMs(std::string_view host, uint16_t port);
// How long a call from the leader keeps a follower from granting pre-votes: the shortest
// election time-out, so a follower that still hears its leader never helps another node
// unseat it, and one whose leader is gone grants by the time any other node times out.
inline constexpr int64_t kLeaderLeaseMs = 1000;
// The most a node adds at random to its time-out after an election it did not win.
inline constexpr uint32_t kRetryJitterMs = 1000;

// ---- the node ---------------------------------------------------------------------------------

// How the node reaches the engine. `reset` empties it (an install an older version left
// half-done starts from nothing); `flush` makes what was applied durable before the log
// forgets it. `apply` is false, and `apply_many` counts fewer than it was given, when the
// engine failed for a passing reason (memory, I/O, a full disk) at a record: that record and
// those after it were not applied, and must not be passed over. A record the engine refuses
// for good counts as applied (it is reported).
struct ApplySink {
  void* ctx = nullptr;
  bool (*apply)(void* ctx, const oprecord::Record& rec) = nullptr;
  // Optional: consecutive committed records in one call; how many were applied, in order.
  size_t (*apply_many)(void* ctx, std::span<const oprecord::Record> recs) = nullptr;
  void (*reset)(void* ctx) = nullptr;
  void (*flush)(void* ctx) = nullptr;
};

// How the node reports configuration-change records it stores or loses. Both run with the
// owner's raft mutex held; `reverted` is called newest first, after the records are gone.
struct MembershipSink {
  void* ctx = nullptr;
  void (*appended)(void* ctx, uint64_t seq, std::string_view payload) = nullptr;
  void (*reverted)(void* ctx, uint64_t seq, std::string_view payload) = nullptr;
};

inline constexpr std::string_view kRaftFile = "raft.json";
inline constexpr std::string_view kInstallMarker = "install.pending";
// Present once a staged snapshot is complete and durable, until it is swapped in and the log
// restarted after it (see cluster.h).
inline constexpr std::string_view kInstallCommit = "install.commit";

class Node {
 public:
  // Requires: `log` outlives the node.
  Node(std::string dir, oplog::Oplog& log, std::string self_id);

  State state;
  std::vector<std::string> peers;  // the voters other than this node
  std::optional<ApplySink> apply_sink;
  std::optional<MembershipSink> membership_sink;
  uint64_t last_applied = 0;
  // An install swapped a snapshot into the engine but could not replace the log (or a restart
  // could not finish such an install): the engine does not match the log until an install
  // succeeds. Nothing is applied meanwhile, and the node does not stand for election.
  bool install_incomplete = false;
  std::vector<uint64_t> next_index;  // leader only, one slot per peer
  std::vector<uint64_t> match_index;

  [[nodiscard]] const std::string& selfId() const { return self_id_; }
  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] oplog::Oplog& log() { return log_; }

  // Reads "raft.json" (missing or unreadable: term 0, no vote) and takes it as durable.
  void load();
  // Writes "raft.json" from the state; false when it could not be made durable.
  [[nodiscard]] bool persist();
  // Writes "raft.json" when term or vote differ from what it holds; false when that failed.
  [[nodiscard]] bool persistIfChanged();

  [[nodiscard]] LogId lastLogId();

  // The receiving side. Nothing means: answer "{}" (the state could not be made durable).
  [[nodiscard]] std::optional<VoteResp> onRequestVote(const VoteReq& req);
  [[nodiscard]] std::optional<AppendResp> onAppendEntries(const AppendArgs& req);
  // A snapshot chunk, before anything of it is staged: `stale` for a past term (nothing
  // changes), `held` when the commit point already covers the snapshot ("raft.json" written),
  // `stage` otherwise. Every call of at least the current term makes this node a follower of
  // the caller. Nothing means: answer "{}".
  enum class InstallVerdict : uint8_t { stale, held, stage };
  [[nodiscard]] std::optional<InstallVerdict> beginInstall(const SnapshotArgs& req);
  // The engine holds the snapshot at (index, term) now: the log restarts empty after it, the
  // commit and applied points move there and "raft.json" is written. False when the log could
  // not be replaced (the node then waits for another install: `install_incomplete`); nothing
  // when "raft.json" could not be written.
  [[nodiscard]] std::optional<bool> finishInstall(uint64_t index, uint64_t term);

  // Term + 1, candidate, vote for self, written to "raft.json"; false when that failed.
  [[nodiscard]] bool beginElection();
  // Counts one answer of a canvass into `votes`; a higher term steps down.
  void recordVote(const VoteResp& resp, size_t& votes);
  void initLeader();
  // The leader's commit rule over the log's end and `match_index`; false when nothing moved.
  bool maybeAdvanceCommit();

  // Hands committed records after last_applied to the apply sink, in order, up to the first
  // gap or the first record the engine could not apply for now (the caller's apply thread
  // takes it up again).
  void applyCommitted();
  // Completes an install interrupted by a crash: empty engine, empty log at base 0.
  void recoverInterruptedInstall();

 private:
  // Cuts the log from `from` on and reports the configuration changes it lost; false when the
  // cut failed.
  [[nodiscard]] bool truncateReporting(uint64_t from);
  // Reports the configuration changes among records just stored.
  void reportAppended(std::span<const oprecord::Record> recs);
  // Hands `recs` to the apply sink (which must be set); how many it applied, in order.
  size_t applyAll(std::span<const oprecord::Record> recs);

  std::string dir_;
  oplog::Oplog& log_;
  std::string self_id_;
  uint64_t durable_term_ = 0;                // what "raft.json" holds
  std::optional<std::string> durable_vote_;  // what "raft.json" holds
};

}  // namespace kvl::cluster::raft
