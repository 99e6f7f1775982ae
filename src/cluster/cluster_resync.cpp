// Single-primary mode: the epochs of the primary's stints, and the full copy that brings a node
// whose records or engine are not the cluster's history back into it (see cluster.h).
//
// The copy is the sender's engine read while the sender goes on, so a document may come as it
// was at the copy's log position or as a later record left it; the receiver then gets every
// record after that position, which brings each document to where the sender has it (a record
// writes the whole document, deletes it, or deletes by a filter that the later records repeat).
#include <fmt/format.h>

#include <algorithm>
#include <memory_resource>
#include <new>

#include "api/jsonutil.h"
#include "cluster/cluster.h"
#include "cluster/notes.h"
#include "engine/local.h"
#include "engine/local/staging.h"
#include "fsx.h"

namespace kvl::cluster::cluster {
namespace json = api::jsonutil;

namespace {

// A chunk: a few MiB, so that either end holds little of it and the receiver answers quickly.
constexpr engine::local::SnapshotExport::Limits kChunk{.bytes = size_t{2} << 20, .records = 4096};
constexpr uint32_t kChunkTimeoutMs = 15000;
// The last chunk's answer waits for the staged indexes to be flushed and swapped in.
constexpr uint32_t kLastChunkTimeoutMs = 120000;
constexpr size_t kChunkAnswerBytes = 65536;
// A chunk the receiver did not answer, or could not take for now, is sent again after this.
constexpr uint32_t kChunkRetryMs = 500;

constexpr std::string_view kNoteFile = "resync.note";

// The epoch after `newest`: one more stint in the high half, random low bits.
uint64_t nextEpoch(uint64_t newest) {
  return (((newest >> 32) + 1) << 32) | (randomId() & 0xffff'ffffu);
}

// What resync.note says of the copy under way.
struct Note {
  uint64_t seq = 0;
  uint64_t term = 0;
  std::span<const std::string> uuids{};  // made for it
  std::span<const std::string> drop{};   // replaced by it
};

// Nothing, or why the note could not be written.
std::optional<std::string> writeNote(const std::string& path, const Note& n) {
  try {
    std::pmr::monotonic_buffer_resource mr;
    std::pmr::string out(&mr);
    fmt::format_to(std::back_inserter(out), R"({{"seq":{},"term":{},"uuids":)", n.seq, n.term);
    putTexts(out, n.uuids);
    out.append(R"(,"drop":)");
    putTexts(out, n.drop);
    out.push_back('}');
    if (auto w = fsx::writeWholeAtomic(path, out); !w) return std::string(fsx::errText(w.error()));
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // The chunk is answered as not taken; the sender sends it again.
    return "out of memory";
  }
}

}  // namespace

Cluster::ResyncSession::ResyncSession() = default;
Cluster::ResyncSession::~ResyncSession() = default;

// ---- epochs -------------------------------------------------------------------------------------

void Cluster::startEpochLocked() {
  uint64_t newest = std::max(epoch_.load(), oplog_->lastTerm());
  for (const Peer& p : peers_)
    if (p.epoch) newest = std::max(newest, *p.epoch);
  const uint64_t e = nextEpoch(newest);
  // Durable before any record carries it: after a crash this node never starts it again.
  epoch_ = e;
  saveState();
  lead_epoch_ = e;
}

uint64_t Cluster::stampTerm() {
  if (own_write_term_ != 0) return own_write_term_;
  if (const uint64_t lead = lead_epoch_.load(); lead != 0) return lead;
  // A write that no admission covers (a dialect's, say) goes on in the epoch the log is in.
  return oplog_->lastTerm();
}

// ---- the sending end ----------------------------------------------------------------------------

std::optional<uint64_t> Cluster::sendResync(const transport::Addr& to, std::string_view why) {
  const std::string who = to.str();
  // Every record up to the log's end is in the engine already (a write is carried out before
  // it is logged, a replicated record applied before it is appended): the engine read after
  // this stands at or after it.
  const uint64_t seq = oplog_->lastSeq();
  const auto term = oplog_->termAt(seq);
  if (!term) return std::nullopt;
  fmt::print(stderr, "replication: peer {} takes a full copy up to record {}: {}\n", who, seq, why);
  const uint64_t id = randomId();
  const auto failed = [&](std::string_view cause) -> std::optional<uint64_t> {
    fmt::print(stderr, "replication: the full copy for peer {} stopped: {}; it is tried again\n",
               who, cause);
    return std::nullopt;
  };
  try {
    engine::local::SnapshotExport exported(engine_);
    uint64_t offset = 0;
    for (;;) {
      std::pmr::monotonic_buffer_resource mr;
      auto recs = exported.next(mr, kChunk);
      if (!recs)
        return failed(exported.unreadable().empty() ? installCause(recs.error())
                                                    : std::string_view(exported.unreadable()));
      const bool done = exported.atEnd();
      std::pmr::string body(&mr);
      for (const oprecord::Record& r : *recs) {
        r.encodeTo(body);
        body.push_back('\n');
      }
      std::string path = fmt::format("/internal/resync?id={}&offset={}&seq={}&term={}&done={}", id,
                                     offset, seq, *term, done ? 1 : 0);
      // Read as the copy ends: the records the copy may already be past, which the peer
      // passes over if it cannot apply them on top of it (an upsert into an index the copy
      // no longer holds, say).
      if (done) path += fmt::format("&settle={}", oplog_->lastSeq());
      // The same chunk again while the receiver does not answer, or cannot take it for now (a
      // full disk, a write of its own under way), for as long as the transfer is not stalled; a
      // chunk it holds already is answered as held. Any other refusal ends the transfer, and so
      // does a first chunk refused for another copy under way: the sender's next pass finds out
      // whether the peer still needs one.
      const int64_t give_up = steadyMs() + kResyncStallMs;
      std::optional<json::Value> v;
      uint16_t status = 0;
      for (;;) {
        const auto r = call(mr, {.to = to,
                                 .method = "POST",
                                 .path = path,
                                 .body = body,
                                 .timeout_ms = done ? kLastChunkTimeoutMs : kChunkTimeoutMs,
                                 .max_bytes = kChunkAnswerBytes});
        status = r ? r->status : 0;
        v.reset();
        if (r) v = json::parse(mr, r->body);
        if (v && v->isObject() && (status != 503 || offset == 0)) break;
        if (steadyMs() >= give_up) {
          const auto reason = v && v->isObject() ? json::getStr(*v, "reason") : std::nullopt;
          return failed(reason ? *reason : std::string_view("no answer"));
        }
        sync::sleepMs(kChunkRetryMs);
      }
      if (status != 200) {
        const auto reason = json::getStr(*v, "reason");
        return failed(reason ? *reason : std::string_view("refused"));
      }
      // Installed, or (at any chunk) held already.
      if (json::get(*v, "applied_seq")) {
        if (u64Of(*v, "applied_seq") != seq) return failed("the copy was not installed");
        if (done)
          fmt::print(stderr, "replication: peer {} took a full copy up to record {}\n", who, seq);
        else
          fmt::print(stderr, "replication: peer {} needs no copy: it holds record {} already\n",
                     who, seq);
        return seq;
      }
      if (done) return failed("the last chunk was not installed");
      offset += recs->size();
      if (u64Of(*v, "offset") != offset) return failed("the peer lost its place");
    }
  } catch (const std::bad_alloc&) {
    // Kept local: the sender thread must not end; the copy is tried again.
    return failed("out of memory");
  }
}

// ---- the receiving end --------------------------------------------------------------------------

void Cluster::discardResyncLocked() {
  resync_seen_ms_ = 0;
  if (!resync_) return;
  if (resync_->staging) resync_->staging->discard();
  resync_.reset();
  ignoreResult(fsx::deletePath(stateDir() + "/" + std::string(kNoteFile)),
               "a restart removes what the note lists, and finds nothing there");
}

Cluster::ResyncAnswer Cluster::handleResync(std::pmr::memory_resource& arena, const ResyncChunk& c,
                                            std::string_view body) {
  std::lock_guard rl(repl_mu_);
  if (raft_) return {.status = 400, .reason = "a raft node takes snapshots from its leader"};
  const auto refused = [&](uint16_t status, std::string_view why) {
    return ResyncAnswer{
        .status = status, .offset = resync_ ? resync_->held : 0, .reason = std::string(why)};
  };
  std::vector<oprecord::Record> recs;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (line.empty()) continue;
    auto rec = oprecord::Record::decode(arena, line);
    if (!rec) return refused(400, "a record of the copy could not be read");
    recs.push_back(*rec);
  }
  const std::string note_path = stateDir() + "/" + std::string(kNoteFile);
  if (!resync_ || resync_->id != c.id) {
    // This node holds the copy's point already, in the sender's history: the copy was
    // installed (its last chunk comes again after a lost answer), or another sender's copy and
    // the records since brought it there. Installed now, it would take the node back.
    if (c.seq <= oplog_->lastSeq() && oplog_->termAt(c.seq) == std::optional<uint64_t>(c.term))
      return {.applied_seq = c.seq};
    // A copy of an earlier point than the one this node took: the records since bring it on.
    if (c.seq < oplog_->baseIndex()) return refused(409, "it took a copy of a later point");
    if (c.offset != 0) return refused(409, "another copy is under way here, or none");
    if (resync_ && steadyMs() - resync_->seen_ms < kResyncStallMs)
      return refused(503, "another copy is under way here");
    // A copy of an older epoch than this node's log would take it back out of the cluster's
    // history.
    if (c.term < oplog_->lastTerm())
      return refused(409, "the copy is of an older epoch than this node's log");
    discardResyncLocked();
    auto s = std::make_unique<ResyncSession>();
    s->id = c.id;
    s->seq = c.seq;
    s->term = c.term;
    s->log_end = oplog_->lastSeq();
    ResyncSession* raw = s.get();
    s->staging = std::make_unique<engine::local::Staging>(
        engine_, engine::local::Staging::Hooks{.created = [raw, note_path](std::string_view,
                                                                           std::string_view uuid) {
          raw->uuids.emplace_back(uuid);
          return !writeNote(note_path, {.seq = raw->seq, .term = raw->term, .uuids = raw->uuids})
                      .has_value();
        }});
    if (const auto why = writeNote(note_path, {.seq = s->seq, .term = s->term}))
      return refused(503, *why);
    resync_ = std::move(s);
    fmt::print(stderr,
               "replication: taking a full copy up to record {} (epoch {}); it replaces this "
               "node's indexes, and the log restarts after it\n",
               c.seq, c.term);
  }
  ResyncSession& s = *resync_;
  if (c.offset != s.held) {
    // A chunk sent again after its answer was lost is held already.
    if (!c.done && c.offset + recs.size() == s.held) return {.offset = s.held};
    return refused(409, "the chunk does not follow on");
  }
  if (auto r = s.staging->apply(recs); !r) return refused(503, installCause(r.error()));
  s.held += recs.size();
  s.seen_ms = steadyMs();
  resync_seen_ms_ = s.seen_ms;
  if (!c.done) return {.offset = s.held};

  if (auto f = s.staging->flush(); !f) return refused(503, installCause(f.error()));
  {
    // Writes of this node's own would meet the swap; none is admitted until it is done.
    std::lock_guard lock(mu_);
    if (own_writes_ > 0) return refused(503, "it is taking writes of its own");
    applying_ = true;
  }
  struct EndExclusion {
    Cluster& c;
    ~EndExclusion() {
      std::lock_guard lock(c.mu_);
      c.applying_ = false;
    }
  } end_exclusion{*this};
  // Records this node logged since the copy began (a write admitted before it) lie beyond the
  // copy's point: the install would drop them. The copy is given up; the sender tries again.
  if (oplog_->lastSeq() != s.log_end) {
    discardResyncLocked();
    return refused(409, "this node logged records of its own meanwhile");
  }
  // From here a restart finishes the copy when the swap happened, and forgets it otherwise.
  const std::vector<std::string> replaced = engine_.indexUuids();
  if (const auto why =
          writeNote(note_path, {.seq = s.seq, .term = s.term, .uuids = s.uuids, .drop = replaced}))
    return refused(503, *why);
  if (auto sw = s.staging->swapIn(); !sw) return refused(503, installCause(sw.error()));
  if (!oplog_->installBase(s.seq, s.term)) {
    // The engine holds the copy; the log restarts after it at the next start (see the note).
    fmt::print(stderr, "replication: the log could not restart after the copy's record {}\n",
               s.seq);
    return refused(503, "the log could not restart after the copy");
  }
  last_applied_ = s.seq;
  copy_settle_ = std::max(c.settle, s.seq);
  epoch_ = std::max(epoch_.load(), s.term);
  saveState();
  {
    // The copy may make this node a candidate for primary again; what its peers reported
    // before counts no more, as after a stall: it takes writes only once every live peer
    // answered it since (one may have taken writes while this node was out of the running).
    std::lock_guard lock(mu_);
    noteStallLocked(steadyMs());
  }
  const uint64_t installed = s.seq;
  resync_->staging.reset();
  resync_.reset();
  resync_seen_ms_ = 0;
  ignoreResult(fsx::deletePath(note_path), "a restart finds every listed index in use");
  fmt::print(stderr, "replication: took a full copy up to record {}\n", installed);
  return {.applied_seq = installed};
}

void Cluster::recoverResync() {
  const std::string path = stateDir() + "/" + std::string(kNoteFile);
  const auto text = fsx::readWhole(path);
  if (!text) return;
  std::pmr::monotonic_buffer_resource mr;
  const auto v = json::parse(mr, *text);
  if (v && v->isObject()) {
    const uint64_t seq = u64Of(*v, "seq");
    const uint64_t term = u64Of(*v, "term");
    std::vector<std::string> uuids = textsOf(*v, "uuids");
    const std::vector<std::string> drop = textsOf(*v, "drop");
    const std::vector<std::string> listed = engine_.indexUuids();
    const bool swapped = !uuids.empty() && std::ranges::all_of(uuids, [&](const std::string& u) {
      return std::ranges::find(listed, u) != listed.end();
    });
    if (swapped && oplog_->baseIndex() < seq) {
      if (oplog_->installBase(seq, term)) {
        last_applied_ = seq;
        epoch_ = std::max(epoch_.load(), term);
        saveState();
      } else {
        fmt::print(stderr, "replication: the log could not restart after the copy's record {}\n",
                   seq);
      }
    }
    uuids.insert(uuids.end(), drop.begin(), drop.end());
    engine_.removeUnlisted(uuids);
  }
  ignoreResult(fsx::deletePath(path), "what it lists is gone or in use");
}

}  // namespace kvl::cluster::cluster
