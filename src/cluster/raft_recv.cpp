// The receiving side of the Raft calls: votes, log entries from the leader, snapshot installs,
// and the re-application of committed records at start-up.
#include <algorithm>
#include <memory_resource>
#include <string>
#include <vector>

#include "cluster/raft.h"
#include "fsx.h"

namespace kvl::cluster::raft {

std::optional<VoteResp> Node::onRequestVote(const VoteReq& req) {
  const LogId mine = lastLogId();
  const bool granted = state.handleVote(req, mine);
  // A vote that is not durable could be given twice in one term after a crash.
  if (!persistIfChanged()) return std::nullopt;
  return VoteResp{.term = state.term, .granted = granted};
}

namespace {

// Where the entries stop continuing the log right after prev, one sequence after another: the
// position the first entry out of line should have held (an entry the decoder passed over, as
// one of a kind this version does not know), or nothing when they all follow on.
std::optional<uint64_t> firstMissing(const AppendArgs& req) {
  uint64_t want = req.prev.index + 1;
  for (const oprecord::Record& e : req.entries) {
    if (e.seq != want) return want;
    ++want;
  }
  return std::nullopt;
}

}  // namespace

bool Node::truncateReporting(uint64_t from) {
  struct Lost {
    uint64_t seq;
    std::string payload;
  };
  std::vector<Lost> lost;
  if (membership_sink) {
    // The records about to go are read first: once cut, their payloads are gone too.
    const uint64_t last = log_.lastSeq();
    for (uint64_t at = from; at <= last;) {
      std::pmr::monotonic_buffer_resource mr;
      const auto recs = log_.readFrom(mr, at, 256);
      if (!recs || recs->empty()) break;
      for (const oprecord::Record& r : *recs)
        if (r.op == oprecord::OpKind::config_change && r.seq >= from)
          lost.push_back({r.seq, std::string(r.payload)});
      at = recs->back().seq + 1;
    }
  }
  if (!log_.truncateFrom(from)) return false;
  for (auto it = lost.rbegin(); it != lost.rend(); ++it)
    membership_sink->reverted(membership_sink->ctx, it->seq, it->payload);
  return true;
}

void Node::reportAppended(std::span<const oprecord::Record> recs) {
  if (!membership_sink) return;
  for (const oprecord::Record& r : recs)
    if (r.op == oprecord::OpKind::config_change)
      membership_sink->appended(membership_sink->ctx, r.seq, r.payload);
}

std::optional<AppendResp> Node::onAppendEntries(const AppendArgs& req) {
  const bool prev_ok =
      req.prev.index == 0 || log_.termAt(req.prev.index) == std::optional(req.prev.term);
  const AppendReq digest{
      .term = req.term,
      .leader = req.leader,
      .prev = req.prev,
      .leader_commit = req.leader_commit,
      .last_new_index = req.entries.empty() ? req.prev.index : req.entries.back().seq};
  const std::optional<uint64_t> missing = firstMissing(req);
  const bool ok = state.handleAppend(digest, prev_ok && !missing);
  if (!persistIfChanged()) return std::nullopt;
  // A refusal says why when the log matched: the leader then does not back off, it tells.
  const auto refuse = [&](std::string reason = {}) {
    return AppendResp{.term = state.term,
                      .success = false,
                      .last_index = log_.lastSeq(),
                      .reason = std::move(reason)};
  };
  if (!ok) {
    if (prev_ok && missing && req.term >= state.term)
      return refuse("entry " + std::to_string(*missing) +
                    " could not be read (a kind of record this version does not know?)");
    return refuse();
  }

  // The first entry the log does not already hold with the same term starts the tail to store;
  // a different term there is a conflict, and everything from it on is cut first.
  // An entry whose term the log cannot tell but that lies within the log (at or below its base,
  // or in a segment retention removed) is already held: it is passed over, so that a conflict
  // further on is still found rather than skipped by the log's append.
  size_t from = req.entries.size();
  const uint64_t last = log_.lastSeq();
  for (size_t i = 0; i < req.entries.size(); ++i) {
    const auto have = log_.termAt(req.entries[i].seq);
    if (!have && req.entries[i].seq <= last) continue;
    if (!have) {
      from = i;
      break;
    }
    if (*have != req.entries[i].term) {
      if (!truncateReporting(req.entries[i].seq))
        return refuse("its log could not drop the entries from " +
                      std::to_string(req.entries[i].seq));
      from = i;
      break;
    }
  }
  if (from < req.entries.size()) {
    const std::span<const oprecord::Record> tail(req.entries.data() + from,
                                                 req.entries.size() - from);
    if (!log_.appendExactMany(tail))
      return refuse("its log could not store entries " + std::to_string(tail.front().seq) + " to " +
                    std::to_string(tail.back().seq));
    reportAppended(tail);
  }
  // Only now is everything up to last_new_index verified or stored here.
  if (req.leader_commit > state.commit_index)
    state.commit_index =
        std::max(state.commit_index, std::min(req.leader_commit, digest.last_new_index));
  return AppendResp{.term = state.term, .success = true, .last_index = log_.lastSeq()};
}

std::optional<Node::InstallVerdict> Node::beginInstall(const SnapshotArgs& req) {
  if (req.term < state.term) return InstallVerdict::stale;
  state.observeTerm(req.term);
  state.role = Role::follower;
  state.leader = std::string(req.leader);
  // Already held, unless an install failed half-way since: the engine must be replaced then.
  if (!install_incomplete && req.last_included_index <= state.commit_index &&
      state.commit_index != 0) {
    if (!persist()) return std::nullopt;
    return InstallVerdict::held;
  }
  if (!persistIfChanged()) return std::nullopt;
  return InstallVerdict::stage;
}

std::optional<bool> Node::finishInstall(uint64_t index, uint64_t term) {
  if (!log_.installBase(index, term)) {
    install_incomplete = true;
    return false;
  }
  install_incomplete = false;
  state.commit_index = index;
  last_applied = index;
  if (!persist()) return std::nullopt;
  return true;
}

void Node::applyCommitted() {
  if (!apply_sink) {
    last_applied = std::max(last_applied, state.commit_index);
    return;
  }
  while (last_applied < state.commit_index) {
    std::pmr::monotonic_buffer_resource mr;
    const auto recs = log_.readFrom(mr, last_applied + 1, 256);
    if (!recs || recs->empty() || recs->front().seq != last_applied + 1) return;
    size_t n = 0;
    for (const oprecord::Record& r : *recs) {
      if (r.seq > state.commit_index || r.seq != last_applied + 1 + n) break;
      ++n;
    }
    const size_t done = applyAll(std::span<const oprecord::Record>(recs->data(), n));
    last_applied += done;
    if (done < n) return;
  }
}

size_t Node::applyAll(std::span<const oprecord::Record> recs) {
  if (apply_sink->apply_many) return apply_sink->apply_many(apply_sink->ctx, recs);
  size_t done = 0;
  while (done < recs.size() && apply_sink->apply(apply_sink->ctx, recs[done])) ++done;
  return done;
}

void Node::recoverInterruptedInstall() {
  const std::string marker = dir_ + "/" + std::string(kInstallMarker);
  if (!fsx::readWhole(marker)) return;
  if (apply_sink && apply_sink->reset) apply_sink->reset(apply_sink->ctx);
  if (apply_sink && apply_sink->flush) apply_sink->flush(apply_sink->ctx);
  if (!log_.installBase(0, 0)) {
    // The marker stays: the next start tries again. Until then the emptied engine matches
    // nothing here, as after a failed install.
    install_incomplete = true;
    return;
  }
  ignoreResult(fsx::deletePath(marker), "a stale marker only costs a full resend");
  state.commit_index = 0;
  last_applied = 0;
}

}  // namespace kvl::cluster::raft
