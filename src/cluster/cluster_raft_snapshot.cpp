// Raft mode of the cluster node: snapshots in chunks. The leader reads its engine a chunk at a
// time while it keeps taking writes, and holds back its checkpoints so that the records after
// the snapshot's point stay in its log; the follower stages the chunks beside its live
// indexes, answers each quickly, and on the last one swaps the staged indexes in and restarts
// its log after the snapshot's point. A restart finishes an install that reached its commit
// file and forgets one that did not.
//
// The snapshot's documents are read while writes go on, so a document may come as it was at
// the snapshot's point or as a later record left it; the follower then applies every record
// after that point from the log, which brings each document to where the leader has it (a
// record writes the whole document, deletes it, or deletes by a filter that the later records
// repeat), so the state it converges to is the leader's.
#include <fmt/format.h>

#include <algorithm>
#include <memory_resource>
#include <new>

#include "api/jsonutil.h"
#include "cluster/cluster.h"
#include "cluster/notes.h"
#include "cluster/raft.h"
#include "engine/local.h"
#include "engine/local/staging.h"
#include "fsx.h"

namespace kvl::cluster::cluster {
namespace json = api::jsonutil;

namespace {

// A chunk: large enough that the per-call cost does not dominate, small enough that either
// end holds only a few MiB of it and the follower answers well within its election time-out.
constexpr engine::local::SnapshotExport::Limits kChunk{.bytes = size_t{2} << 20, .records = 4096};
// Covers the last chunk, whose answer waits for the swap.
constexpr uint32_t kChunkTimeoutMs = 15000;
constexpr size_t kChunkAnswerBytes = 65536;
// After a chunk call without answer, and after one the follower refused for now.
constexpr uint32_t kChunkRetryMs = 100;
constexpr uint32_t kChunkRefusedRetryMs = 500;
// Records of a chunk staged between two notes that the leader is being heard from: a whole
// chunk of ours, since each slice costs the staged store a sync of its log.
constexpr size_t kStageSlice = kChunk.records;
// A chunk not taken for this long ends the transfer: a later one starts over.
constexpr int64_t kChunkStallMs = 30000;
// A follower whose leader has sent no chunk for this long no longer counts as catching up.
constexpr int64_t kInstallStaleMs = 30000;
// A member that answered within this time keeps what it still needs from the log.
constexpr int64_t kHoldLiveMs = 3000;

constexpr std::string_view kStagingFile = "install.staging";
constexpr std::string_view kCommitFile = raft::kInstallCommit;

// What a commit file says.
struct CommitNote {
  uint64_t index = 0;
  uint64_t term = 0;
  std::vector<std::string> members;
  std::vector<std::pair<std::string, std::string>> indices;
  std::vector<std::string> drop;
  // The snapshot's alias table and templates, when it carried them (payloads of their
  // whole-table records).
  std::optional<std::string> aliases{};
  std::optional<std::string> templates{};
};

// Nothing, or why the file could not be written.
std::optional<std::string_view> writeCommitNote(const std::string& path, const CommitNote& c) {
  try {
    std::pmr::monotonic_buffer_resource mr;
    std::pmr::string out(&mr);
    fmt::format_to(std::back_inserter(out), R"({{"index":{},"term":{},"members":)", c.index,
                   c.term);
    putTexts(out, c.members);
    out.append(R"(,"indices":[)");
    for (size_t i = 0; i < c.indices.size(); ++i) {
      if (i) out.push_back(',');
      out.append(R"({"name":)");
      json::writeTo(out, json::str(c.indices[i].first));
      out.append(R"(,"uuid":)");
      json::writeTo(out, json::str(c.indices[i].second));
      out.push_back('}');
    }
    out.append(R"(],"drop":)");
    putTexts(out, c.drop);
    for (const auto& [key, table] :
         {std::pair{"aliases", &c.aliases}, {"templates", &c.templates}}) {
      if (!*table) continue;
      fmt::format_to(std::back_inserter(out), R"(,"{}":)", key);
      out.append(**table);
    }
    out.push_back('}');
    if (auto w = fsx::writeWholeAtomic(path, out); !w) return fsx::errText(w.error());
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // The install answers failure; the leader sends the last chunk again.
    return "out of memory";
  }
}

std::optional<CommitNote> readCommitNote(const std::string& path) {
  const auto text = fsx::readWhole(path);
  if (!text) return std::nullopt;
  std::pmr::monotonic_buffer_resource mr;
  const auto v = json::parse(mr, *text);
  if (!v || !v->isObject()) return std::nullopt;
  CommitNote c{.index = u64Of(*v, "index"),
               .term = u64Of(*v, "term"),
               .members = textsOf(*v, "members"),
               .indices = {},
               .drop = textsOf(*v, "drop")};
  if (const auto a = json::get(*v, "indices"); a && a->isArray()) {
    for (const json::Value& e : a->arrayRef()) {
      const auto name = json::getStr(e, "name");
      const auto uuid = json::getStr(e, "uuid");
      if (name && uuid) c.indices.emplace_back(std::string(*name), std::string(*uuid));
    }
  }
  for (const auto& [key, table] : {std::pair{"aliases", &c.aliases}, {"templates", &c.templates}}) {
    const auto t = json::get(*v, key);
    if (!t || !t->isObject()) continue;
    if (const auto text = json::stringify(mr, *t)) *table = std::string(*text);
  }
  if (c.index == 0) return std::nullopt;
  return c;
}

// The answer to a chunk: "offset" and "done" only for a chunked call (the answer to a whole
// snapshot keeps its three members).
std::string_view chunkAnswer(std::pmr::memory_resource& arena, const raft::SnapshotArgs& req,
                             uint64_t term, bool success, uint64_t offset, bool done,
                             std::optional<raft::StagedPart> staged = std::nullopt) {
  return raft::encodeSnapshotResp(arena,
                                  {.term = term,
                                   .success = success,
                                   .offset = req.chunked ? std::optional(offset) : std::nullopt,
                                   .done = done,
                                   .staged = std::move(staged)})
      .value_or("{}");
}

// How often the same trouble of a stuck install is written to the log.
constexpr int64_t kTroubleLogMs = 10000;

}  // namespace

// ---- the receiving end --------------------------------------------------------------------------

Cluster::InstallSession::InstallSession() = default;
Cluster::InstallSession::~InstallSession() = default;

bool Cluster::catchingUp() const {
  const int64_t seen = install_seen_ms_.load();
  return seen != 0 && steadyMs() - seen < kInstallStaleMs;
}

bool Cluster::snapshotHeldLocked(uint64_t index) const {
  return !raft_->install_incomplete && index <= raft_->state.commit_index &&
         raft_->state.commit_index != 0;
}

void Cluster::discardInstallLocked() {
  install_seen_ms_ = 0;
  reportInstall(nullptr, {}, 0);
  if (!install_) return;
  if (install_->staging) install_->staging->discard();
  install_.reset();
  ignoreResult(fsx::deletePath(stateDir() + "/" + std::string(kStagingFile)),
               "a restart removes what the file lists, and finds nothing there");
}

void Cluster::reportInstall(const InstallSession* s, std::string_view trouble, uint64_t offset) {
  std::lock_guard lock(install_report_mu_);
  if (s == nullptr) {
    install_report_ = {};
    return;
  }
  install_report_.index = s->index;
  install_report_.term = s->term;
  install_report_.staged = s->held;
  install_report_.trouble = std::string(trouble);
  if (trouble.empty()) return;
  // A stuck install is tried again every moment: the log says why once, and again now and
  // then, not at every try.
  const int64_t now = steadyMs();
  if (trouble == trouble_logged_ && now - trouble_logged_ms_ < kTroubleLogMs) return;
  trouble_logged_ = std::string(trouble);
  trouble_logged_ms_ = now;
  fmt::print(stderr, "raft: snapshot chunk at {} not staged: {}; the leader sends it again\n",
             offset, trouble);
}

// The staging file as it must read before another index directory of the transfer exists;
// nothing, or why it could not be written.
std::optional<std::string_view> Cluster::writeStagingNote(const std::string& path,
                                                          const InstallSession& s) {
  try {
    std::pmr::monotonic_buffer_resource mr;
    std::pmr::string out(&mr);
    fmt::format_to(std::back_inserter(out), R"({{"snapshot_id":{},"index":{},"term":{},"uuids":)",
                   s.id, s.index, s.term);
    putTexts(out, s.uuids);
    out.push_back('}');
    if (auto w = fsx::writeWholeAtomic(path, out); !w) return fsx::errText(w.error());
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // The chunk is refused; the leader sends it again.
    return "out of memory";
  }
}

std::string_view Cluster::handleRaftSnapshot(std::pmr::memory_resource& arena,
                                             std::string_view body) {
  if (!raft_) return "{}";
  // However long this chunk takes to stage (and the last one to swap in), the node counts as
  // hearing from its leader: it starts no election and grants no pre-vote meanwhile.
  const InstallContact installing(*this);
  const auto req = raft::decodeSnapshotArgs(arena, body);
  std::optional<raft::Node::InstallVerdict> verdict;
  uint64_t term = 0;
  {
    // Only the term and the leader are settled here: the chunk is staged without raft_mu_, so
    // elections, appends and status requests never wait for it.
    std::lock_guard lock(raft_mu_);
    if (req) verdict = raft_->beginInstall(*req);
    term = raft_->state.term;
    raft_leader_cache_ = raft_->state.role == raft::Role::leader;
    leaderCallEndedLocked(req ? std::optional<uint64_t>(req->term) : std::nullopt);
  }
  if (!verdict) return "{}";
  switch (*verdict) {
    case raft::Node::InstallVerdict::stale:
      return chunkAnswer(arena, *req, term, false, 0, false);
    case raft::Node::InstallVerdict::held: {
      std::lock_guard il(install_mu_);
      discardInstallLocked();
      return chunkAnswer(arena, *req, term, true, 0, true);
    }
    case raft::Node::InstallVerdict::stage:
      break;
  }
  return stageChunk(arena, *req, term);
}

std::string_view Cluster::stageChunk(std::pmr::memory_resource& arena,
                                     const raft::SnapshotArgs& req, uint64_t term) {
  const auto answer = [&](bool success, uint64_t offset, bool done) {
    return chunkAnswer(arena, req, term, success, offset, done);
  };
  std::lock_guard il(install_mu_);
  {
    // A chunk sent again while the last one was being installed finds the install done.
    std::lock_guard lock(raft_mu_);
    if (snapshotHeldLocked(req.last_included_index)) {
      discardInstallLocked();
      return answer(true, 0, true);
    }
  }
  const std::string staging_path = stateDir() + "/" + std::string(kStagingFile);
  const auto refused = [&](const InstallSession& on, std::string_view why) {
    reportInstall(&on, why, req.offset);
    return answer(false, on.held, false);
  };
  if (!install_ || install_->id != req.snapshot_id || install_->index != req.last_included_index ||
      install_->term != req.last_included_term) {
    // Another snapshot: it can only start at its beginning, and replaces the one under way ...
    if (req.offset != 0) return answer(false, 0, false);
    const bool same_point = install_ && install_->index == req.last_included_index &&
                            install_->term == req.last_included_term;
    if (req.resume) {
      // ... unless it goes on with the one under way (a new leader's, at the same point): what
      // is staged stays and the transfer counts its records from here. With nothing of that
      // point staged (this node restarted, or discarded it) it cannot: the leader starts over.
      if (!same_point) return answer(false, 0, false);
      install_->id = req.snapshot_id;
      install_->held = 0;
      if (const auto why = writeStagingNote(staging_path, *install_))
        return refused(*install_, *why);
    } else if (install_ && req.resumable && !install_->complete.empty()) {
      // A new leader that could go on with it is told what is staged; it answers with a
      // transfer that does, or with this chunk again, not resumable, to start over.
      raft::StagedPart part{.index = install_->index, .term = install_->term};
      for (const std::string& name : install_->complete)
        part.indices.push_back(json::copyText(arena, name));
      return chunkAnswer(arena, req, term, false, 0, false, std::move(part));
    } else {
      discardInstallLocked();
      auto s = std::make_unique<InstallSession>();
      s->id = req.snapshot_id;
      s->index = req.last_included_index;
      s->term = req.last_included_term;
      if (const auto why = writeStagingNote(staging_path, *s)) return refused(*s, *why);
      InstallSession* raw = s.get();
      s->staging = std::make_unique<engine::local::Staging>(
          engine_,
          engine::local::Staging::Hooks{
              .created = [raw, staging_path](std::string_view /*name*/, std::string_view uuid) {
                raw->uuids.emplace_back(uuid);
                raw->trouble = writeStagingNote(staging_path, *raw).value_or("");
                return raw->trouble.empty();
              }});
      install_ = std::move(s);
    }
  }
  InstallSession& s = *install_;
  const uint64_t n = req.records.size();
  if (req.offset != s.held) {
    // A chunk sent again after its answer was lost is held already.
    if (!req.done && req.offset < s.held && req.offset + n <= s.held)
      return answer(true, s.held, false);
    return answer(false, s.held, false);
  }
  // The leader is heard from for as long as its chunk is being staged: a slow disk must not
  // let this node's election time-out pass meanwhile.
  const auto heard = [&] {
    std::lock_guard lock(raft_mu_);
    if (raft_->state.term == term) pushDeadlineLocked();
  };
  const std::span<const oprecord::Record> recs(req.records);
  for (size_t from = 0; from < recs.size(); from += kStageSlice) {
    const auto slice = recs.subspan(from, std::min(kStageSlice, recs.size() - from));
    s.trouble.clear();
    if (auto r = s.staging->apply(slice); !r)
      return refused(s, s.trouble.empty() ? installCause(r.error()) : std::string_view(s.trouble));
    heard();
  }
  // An index is whole once the records of the next one begin: a new leader need not send it
  // again (see raft::SnapshotArgs).
  for (const oprecord::Record& r : recs) {
    if (r.op != oprecord::OpKind::create_index || r.index == s.current) continue;
    if (!s.current.empty()) s.complete.push_back(s.current);
    s.current = std::string(r.index);
  }
  install_seen_ms_ = steadyMs();
  if (!req.done) {
    s.held += n;
    reportInstall(&s, {}, req.offset);
    return answer(true, s.held, false);
  }
  return completeInstallLocked(arena, req, term);
}

std::string_view Cluster::completeInstallLocked(std::pmr::memory_resource& arena,
                                                const raft::SnapshotArgs& req, uint64_t term) {
  InstallSession& s = *install_;
  const uint64_t held = s.held;
  // Done: every record of the snapshot is held; not: the last chunk must come again.
  const auto answer = [&](bool success, bool done) {
    return chunkAnswer(arena, req, term, success, done ? held + req.records.size() : held, done);
  };
  const auto failed = [&](std::string_view why) {
    reportInstall(&s, why, req.offset);
    return answer(false, false);
  };
  if (auto f = s.staging->flush(); !f) return failed(installCause(f.error()));
  const std::string commit_path = stateDir() + "/" + std::string(kCommitFile);
  CommitNote note{.index = req.last_included_index,
                  .term = req.last_included_term,
                  .members = {},
                  .indices = s.staging->listing(),
                  .drop = engine_.indexUuids()};
  try {
    if (const auto& t = s.staging->aliasTable())
      note.aliases = engine::local::tableChangePayload(*t, engine::local::TableValues::text);
    if (const auto& t = s.staging->templateTable())
      note.templates = engine::local::tableChangePayload(*t, engine::local::TableValues::json);
  } catch (const std::bad_alloc&) {
    // The last chunk is answered as not taken; the leader sends it again.
    return failed("out of memory");
  }
  for (std::string_view m : req.members) note.members.emplace_back(m);
  {
    std::lock_guard lock(raft_mu_);
    if (snapshotHeldLocked(req.last_included_index)) {
      discardInstallLocked();
      return answer(true, true);
    }
    raft_swapping_ = true;
    pushDeadlineLocked();
  }
  const auto swapFailed = [&](std::string_view why) {
    ignoreResult(fsx::deletePath(commit_path), "the swap did not happen; the file must not say so");
    {
      std::lock_guard lock(raft_mu_);
      raft_swapping_ = false;
    }
    return failed(why);
  };
  const auto stopHere = [&](std::string_view point) {
    if (!install_stop_for_test || !install_stop_for_test(point)) return false;
    std::lock_guard lock(raft_mu_);
    raft_swapping_ = false;
    return true;
  };
  // From here a restart finishes the install: every staged document is durable.
  if (const auto why = writeCommitNote(commit_path, note)) return swapFailed(*why);
  if (stopHere("committed")) return "{}";
  std::optional<bool> finished;
  {
    // The apply thread finishes its batch first and reads the log again after the install.
    std::lock_guard applying(apply_mu_);
    if (auto sw = s.staging->swapIn(); !sw) return swapFailed(installCause(sw.error()));
    if (stopHere("swapped")) return "{}";
    std::lock_guard lock(raft_mu_);
    raft_swapping_ = false;
    finished = raft_->finishInstall(req.last_included_index, req.last_included_term);
    // Without "raft.json" rewritten the install is complete all the same; only the answer waits
    // for a durable state.
    if (finished.value_or(true)) {
      if (adoptSnapshotMembersLocked(req.members, req.last_included_index))
        ensureVoterThreadsLocked();
      ignoreResult(fsx::deletePath(commit_path), "a restart finds the install done already");
    }
    last_applied_ = raft_->last_applied;
    raft_leader_cache_ = raft_->state.role == raft::Role::leader;
    pushDeadlineLocked();
    raft_applied_cond_.notify_all();
    raft_commit_cond_.notify_all();
  }
  // The staged indexes are the engine's now; only the staging's notes remain to go.
  install_->staging.reset();
  install_.reset();
  install_seen_ms_ = 0;
  reportInstall(nullptr, {}, 0);
  ignoreResult(fsx::deletePath(stateDir() + "/" + std::string(kStagingFile)),
               "a restart finds every listed index in use and removes nothing");
  if (!finished) return "{}";
  if (!*finished) return answer(false, false);
  return answer(true, true);
}

bool Cluster::adoptSnapshotMembersLocked(std::span<const std::string_view> members, uint64_t base) {
  // Identities that do not name a node we could dial are dropped by setVotersLocked. An empty
  // list changes nothing.
  if (members.empty()) return false;
  setVotersLocked(members);
  raft_removed_ = !raft_is_voter_;
  raft_pending_seq_ = 0;
  persistMembersLocked(base);
  return true;
}

void Cluster::recoverStagedInstallLocked() {
  const std::string dir = stateDir();
  const std::string commit_path = dir + "/" + std::string(kCommitFile);
  if (const auto note = readCommitNote(commit_path)) {
    // The swap writes the templates before the indexes: both are made again as the note says.
    const auto tableOf = [](const std::optional<std::string>& text, engine::local::TableValues v) {
      return text ? engine::local::parseTableChange(*text, v) : std::nullopt;
    };
    const auto aliases = tableOf(note->aliases, engine::local::TableValues::text);
    const auto templates = tableOf(note->templates, engine::local::TableValues::json);
    std::optional<engine::local::Err> failed;
    if (templates)
      if (auto r = engine_.applyTemplateChange(*templates); !r) failed = r.error();
    if (!failed)
      if (auto r = engine_.adoptIndexes(note->indices, aliases); !r) failed = r.error();
    if (failed) {
      fmt::print(stderr, "raft: the snapshot install cut short could not be finished: {}\n",
                 engine::local::errName(*failed));
      raft_->install_incomplete = true;
    } else if (oplog_->baseIndex() < note->index && !oplog_->installBase(note->index, note->term)) {
      fmt::print(stderr, "raft: the snapshot install cut short could not restart the log\n");
      raft_->install_incomplete = true;
    } else {
      engine_.removeUnlisted(note->drop);
      std::vector<std::string_view> members(note->members.begin(), note->members.end());
      adoptSnapshotMembersLocked(members, note->index);
      ignoreResult(fsx::deletePath(commit_path), "the install is finished either way");
    }
  } else if (fsx::readWhole(commit_path)) {
    // Written whole or not at all: a file that does not read was never complete, so the swap
    // it would announce never began.
    ignoreResult(fsx::deletePath(commit_path), "read as absent either way");
  }
  const std::string staging_path = dir + "/" + std::string(kStagingFile);
  if (const auto text = fsx::readWhole(staging_path)) {
    std::pmr::monotonic_buffer_resource mr;
    if (const auto v = json::parse(mr, *text); v && v->isObject())
      engine_.removeUnlisted(textsOf(*v, "uuids"));
    ignoreResult(fsx::deletePath(staging_path), "its directories are gone");
  }
}

// ---- the sending end ----------------------------------------------------------------------------

std::optional<uint64_t> Cluster::compactionHoldLocked() {
  std::optional<uint64_t> hold;
  const auto keep = [&](uint64_t at) { hold = hold ? std::min(*hold, at) : at; };
  for (const uint64_t at : raft_snapshot_holds_) keep(at);
  if (raft_->state.role != raft::Role::leader) return hold;
  // A member that keeps answering but lags behind is fed from the log; compacting past it
  // would cost it a whole snapshot. One that went quiet holds nothing, unless it refuses
  // records: a node of an older version would take a snapshot and pass over, without a word,
  // the records in it of kinds it does not know (aliases, templates), so it stays on the log,
  // which it keeps refusing where it is, until it is upgraded or removed.
  const uint64_t base = oplog_->baseIndex();
  const int64_t since = steadyMs() - kHoldLiveMs;
  const auto member = [&](const transport::Addr& a, uint64_t match) {
    if (match >= base && (answeredSinceLocked(a, since) || refusing(a))) keep(match);
  };
  for (size_t k = 0; k < raft_peer_addrs_.size() && k < raft_->match_index.size(); ++k)
    member(raft_peer_addrs_[k], raft_->match_index[k]);
  for (size_t j = 0; j < raft_learner_addrs_.size() && j < raft_learner_match_.size(); ++j)
    member(raft_learner_addrs_[j], raft_learner_match_[j]);
  return hold;
}

std::optional<raft::SnapshotResp> Cluster::sendChunk(std::pmr::memory_resource& arena,
                                                     const ChunkCall& c) {
  const int64_t give_up = steadyMs() + kChunkStallMs;
  for (;;) {
    {
      std::lock_guard lock(raft_mu_);
      if (raft_->state.role != raft::Role::leader || raft_->state.term != c.term)
        return std::nullopt;
    }
    std::optional<raft::SnapshotResp> resp;
    const auto r = call(arena, {.to = c.to,
                                .method = "POST",
                                .path = "/internal/raft/install-snapshot",
                                .body = c.body,
                                .timeout_ms = kChunkTimeoutMs,
                                .max_bytes = kChunkAnswerBytes});
    if (r && r->status == 200) resp = raft::decodeSnapshotResp(arena, r->body);
    if (resp) {
      std::lock_guard lock(raft_mu_);
      noteAnsweredLocked(c.to);
      if (resp->term > raft_->state.term) {
        stepDownLocked(resp->term);
        return std::nullopt;
      }
      // Taken, done, or the follower wants another place: the caller decides.
      if (resp->success || resp->done || !resp->offset || *resp->offset != c.offset) return resp;
    }
    // No answer, or a refusal of this chunk at its place (the follower could not stage it now):
    // the same chunk again, for as long as the transfer is not stalled.
    if (c.once || steadyMs() >= give_up) return resp;
    sync::sleepMs(resp ? kChunkRefusedRetryMs : kChunkRetryMs);
  }
}

// Told at most once a minute: the transfer is tried again every second meanwhile.
void Cluster::noteSnapshotWaits(const transport::Addr& to,
                                const engine::local::SnapshotExport& exported) {
  static std::atomic<int64_t> last_ms{0};
  const int64_t now = steadyMs();
  int64_t last = last_ms.load();
  if (last != 0 && now - last < 60000) return;
  if (!last_ms.compare_exchange_strong(last, now)) return;
  std::fprintf(stderr, "raft: snapshot for %s waits: %s\n", to.str().c_str(),
               exported.unreadable().c_str());
}

Cluster::SnapshotSent Cluster::sendSnapshot(const transport::Addr& to, uint64_t term) {
  // A peer cut off by the test fault hook would only throw the export away.
  if (faultFor(to) != Fault::none) return {};
  uint64_t index = 0;
  uint64_t snap_term = 0;
  std::pmr::monotonic_buffer_resource members_mr;
  std::vector<std::string_view> members;
  {
    std::lock_guard lock(raft_mu_);
    if (raft_->state.role != raft::Role::leader || raft_->state.term != term) return {};
    index = raft_->last_applied;
    snap_term = oplog_->termAt(index).value_or(term);
    members = currentVotersLocked(members_mr);
    // Records after the snapshot's point stay in the log until the follower has them.
    raft_snapshot_holds_.push_back(index);
  }
  struct Release {
    Cluster& c;
    uint64_t index;
    ~Release() {
      std::lock_guard lock(c.raft_mu_);
      auto& h = c.raft_snapshot_holds_;
      if (auto it = std::find(h.begin(), h.end(), index); it != h.end()) h.erase(it);
    }
  } release{*this, index};
  // Going on with what the follower staged of another leader's snapshot: the indexes it holds
  // whole are not sent again, and the transfer takes that snapshot's point.
  std::vector<std::string> skip;
  bool resume = false;
  bool resumable = true;
  for (;;) {
    const uint64_t id = randomId();
    const std::vector<std::string_view> skipped(skip.begin(), skip.end());
    // Read while the apply thread goes on: the engine stands at or after `index` throughout.
    engine::local::SnapshotExport exported(engine_, skipped);
    uint64_t offset = 0;
    std::optional<raft::StagedPart> offered;
    std::pmr::monotonic_buffer_resource offered_mr;
    for (;;) {
      std::pmr::monotonic_buffer_resource mr;
      auto recs = exported.next(mr, kChunk);
      if (!recs) {
        if (recs.error() == engine::local::Err::Unavailable) noteSnapshotWaits(to, exported);
        return {};
      }
      const bool done = exported.atEnd();
      const uint64_t n = recs->size();
      const auto body = raft::encodeSnapshotArgs(mr, {.term = term,
                                                      .leader = raft_self_id_,
                                                      .last_included_index = index,
                                                      .last_included_term = snap_term,
                                                      .snapshot_id = id,
                                                      .offset = offset,
                                                      .done = done,
                                                      .chunked = true,
                                                      .resumable = offset == 0 && resumable,
                                                      .resume = resume,
                                                      .records = std::move(*recs),
                                                      .members = members});
      if (!body) return {};
      // A follower that does not answer the first chunk may be down: the transfer ends at once
      // rather than keep the log from being compacted; the next pass tries again.
      const auto resp = sendChunk(
          mr, {.to = to, .term = term, .offset = offset, .body = *body, .once = offset == 0});
      if (!resp || resp->term > term) return {};
      if (offset == 0 && resumable && !resume && resp->staged) {
        offered = resp->staged;
        for (std::string_view& name : offered->indices) name = json::copyText(offered_mr, name);
        break;
      }
      if (resp->done) return {.ok = resp->success, .index = index};
      // A follower that does not say how far it is takes each chunk as it comes.
      const uint64_t held = resp->offset.value_or(offset + n);
      if (done) return {.ok = resp->success && !resp->offset, .index = index};
      // A follower that lost its place (it restarted, or took another snapshot meanwhile) needs
      // the whole snapshot again: a later pass starts over.
      if (!resp->success || held != offset + n) return {};
      offset = held;
    }
    // The follower staged part of another snapshot. This leader goes on with it when its log
    // still holds that point with the same term and its engine stands at or after it: the
    // records after the point then bring every staged document to where this leader has it,
    // as they do for its own snapshot. Otherwise it starts over, and the follower with it.
    resumable = false;
    std::lock_guard lock(raft_mu_);
    if (raft_->state.role != raft::Role::leader || raft_->state.term != term) return {};
    const uint64_t at = offered->index;
    if (at >= oplog_->baseIndex() && at <= raft_->last_applied &&
        oplog_->termAt(at) == std::optional<uint64_t>(offered->term)) {
      raft_snapshot_holds_.push_back(at);
      if (auto it = std::find(raft_snapshot_holds_.begin(), raft_snapshot_holds_.end(), index);
          it != raft_snapshot_holds_.end())
        raft_snapshot_holds_.erase(it);
      release.index = index = at;
      snap_term = offered->term;
      skip.assign(offered->indices.begin(), offered->indices.end());
      resume = true;
    }
  }
}

}  // namespace kvl::cluster::cluster
