// The JSON bodies of the Raft calls and their answers.
#include <fmt/format.h>

#include <iterator>
#include <new>

#include "api/jsonutil.h"
#include "cluster/raft.h"

namespace kvl::cluster::raft {
namespace json = api::jsonutil;

namespace {

using Out = std::pmr::string;

// Called before every key: a comma goes in whenever the buffer holds more than the opening brace
// that `build` puts first. The test looks at the whole buffer, so it only works for top-level
// keys. A nested object written with it would get a comma right after its own brace.
void key(Out& out, std::string_view k) {
  if (out.size() > 1) out.push_back(',');
  out.push_back('"');
  out.append(k);
  out.append("\":");
}

// Written as a bare decimal with no quotes. The decoder reads it back as a JSON integer.
void putU64(Out& out, std::string_view k, uint64_t v) {
  key(out, k);
  fmt::format_to(std::back_inserter(out), "{}", v);
}

// The value is written as a JSON string by the jsonutil writer, so quotes and control characters
// in it do not break the message.
void putStr(Out& out, std::string_view k, std::string_view v) {
  key(out, k);
  json::writeTo(out, json::str(v));
}

// The JSON literals `true` and `false`. These are the only values `getFlag` on the other side
// takes as true or false.
void putFlag(Out& out, std::string_view k, bool v) {
  key(out, k);
  out.append(v ? "true" : "false");
}

// A record's log line is already the JSON object a message carries.
void putRecords(Out& out, std::string_view k, std::span<const oprecord::Record> recs) {
  // The key is always written, so an empty span gives `"k":[]` rather than a missing key.
  key(out, k);
  out.push_back('[');
  for (size_t i = 0; i < recs.size(); ++i) {
    if (i) out.push_back(',');
    // Each record adds its own log line, which is already a JSON object, so elements need no
    // further quoting.
    recs[i].encodeTo(out);
  }
  out.push_back(']');
}

// Every message is an object. `fill` writes only the members, and this wrapper adds the braces and
// turns a failed allocation into nothing.
template <class Fill>
std::optional<std::string_view> build(std::pmr::memory_resource& arena, Fill fill) {
  try {
    Out out(&arena);
    out.push_back('{');
    fill(out);
    out.push_back('}');
    // The returned view points at this copy in `arena`, not at `out`, which is destroyed when the
    // function returns. The text therefore lives as long as the arena.
    return json::copyText(arena, out);
  } catch (const std::bad_alloc&) {
    // Callers take a message that cannot be built as a value: senders try again later, receivers
    // answer an empty object.
    return std::nullopt;
  }
}

// "term" and one named flag: the shape of the vote answer.
std::optional<std::string_view> encodeTermFlag(std::pmr::memory_resource& arena, uint64_t term,
                                               std::string_view flag, bool value) {
  // Gives, for example, `{"term":5,"granted":true}`.
  return build(arena, [&](Out& out) {
    putU64(out, "term", term);
    putFlag(out, flag, value);
  });
}

// Text that does not parse, or parses to an array, number or string, gives nothing. Only an object
// can carry keys.
std::optional<json::Value> parseObject(std::pmr::memory_resource& arena, std::string_view text) {
  auto v = json::parse(arena, text);
  if (!v || !v->isObject()) return std::nullopt;
  return v;
}

// Only JSON integers count; negatives read as 0.
std::optional<uint64_t> getU64(const json::Value& obj, std::string_view k) {
  // For example, `"term":7` gives 7, `"term":-3` gives 0, `"term":3.0` or `"term":"7"` gives
  // nothing, and a missing key gives nothing. Callers of optional fields turn that nothing into 0
  // with `value_or`.
  const auto m = json::get(obj, k);
  if (!m || !m->isInt()) return std::nullopt;
  // The dereference relies on the `isInt` check just above.
  const int64_t i = *json::asI64(*m);
  return i < 0 ? 0 : static_cast<uint64_t>(i);
}

// Only a JSON boolean counts. A missing key, `1` or `"true"` all read as false.
bool getFlag(const json::Value& obj, std::string_view k) {
  const auto m = json::get(obj, k);
  return m && json::asBool(*m).value_or(false);
}

// Each element written back to text and read as a log line; elements that are not records
// are skipped. Throws std::bad_alloc.
std::vector<oprecord::Record> getRecords(std::pmr::memory_resource& arena, const json::Value& obj,
                                         std::string_view k) {
  // A missing key or a non-array value gives an empty list rather than a failure. An append
  // without "entries" therefore carries no records.
  std::vector<oprecord::Record> out;
  const auto m = json::get(obj, k);
  if (!m || !m->isArray()) return out;
  for (const json::Value& e : m->arrayRef()) {
    // Non-object elements are skipped before anything is written back to text.
    if (!e.isObject()) continue;
    const auto line = json::valueToString(arena, e);
    // A failed write-back is taken as lack of memory. The throw reaches the catch in
    // `decodeWithTerm`, so the whole message decodes to nothing instead of quietly losing one
    // record.
    if (!line) throw std::bad_alloc();
    // An object that is not a valid log line is dropped, and the records around it keep their
    // order. Decoded records borrow from `line`, which lives in the arena.
    if (auto r = oprecord::Record::decode(arena, *line)) out.push_back(*r);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> encodeVoteReq(std::pmr::memory_resource& arena, const VoteReq& m) {
  // The vote request's `last` goes out as "last_index" and "last_term", which `decodeVoteReq`
  // reads back.
  return build(arena, [&](Out& out) {
    putU64(out, "term", m.term);
    putStr(out, "candidate", m.candidate);
    putU64(out, "last_index", m.last.index);
    putU64(out, "last_term", m.last.term);
  });
}

std::optional<std::string_view> encodeVoteResp(std::pmr::memory_resource& arena,
                                               const VoteResp& m) {
  return encodeTermFlag(arena, m.term, "granted", m.granted);
}

std::optional<std::string_view> encodeAppendArgs(std::pmr::memory_resource& arena,
                                                 const AppendArgs& m) {
  return build(arena, [&](Out& out) {
    putU64(out, "term", m.term);
    putStr(out, "leader", m.leader);
    putU64(out, "prev_index", m.prev.index);
    putU64(out, "prev_term", m.prev.term);
    putU64(out, "leader_commit", m.leader_commit);
    putRecords(out, "entries", m.entries);
  });
}

std::optional<std::string_view> encodeAppendResp(std::pmr::memory_resource& arena,
                                                 const AppendResp& m) {
  // The optional members are left out rather than written empty. A receiver then sees the same
  // absence as from a sender that never writes them.
  return build(arena, [&](Out& out) {
    putU64(out, "term", m.term);
    putFlag(out, "success", m.success);
    putU64(out, "last_index", m.last_index);
    // An empty reason is never sent, and the decoder turns a missing reason back into an empty
    // string.
    if (!m.reason.empty()) putStr(out, "reason", m.reason);
    // "ready" is written only together with "applied". The decoder counts "ready" only when
    // "applied" is present, so a node without an applied point never reads as ready.
    if (m.applied) {
      putU64(out, "applied", *m.applied);
      putFlag(out, "ready", m.ready);
    }
  });
}

std::optional<std::string_view> encodeTimeoutNow(std::pmr::memory_resource& arena,
                                                 const TimeoutNow& m) {
  return build(arena, [&](Out& out) {
    putU64(out, "term", m.term);
    putStr(out, "leader", m.leader);
  });
}

std::optional<std::string_view> encodeSnapshotArgs(std::pmr::memory_resource& arena,
                                                   const SnapshotArgs& m) {
  return build(arena, [&](Out& out) {
    putU64(out, "term", m.term);
    putStr(out, "leader", m.leader);
    putU64(out, "last_included_index", m.last_included_index);
    putU64(out, "last_included_term", m.last_included_term);
    // Without `chunked`, no id, offset or done is written. The receiver then reads a whole
    // snapshot: done, offset 0, id 0.
    if (m.chunked) {
      putU64(out, "snapshot_id", m.snapshot_id);
      putU64(out, "offset", m.offset);
      putFlag(out, "done", m.done);
      // These two flags are written only when true. Their absence reads as false on the other
      // side.
      if (m.resumable) putFlag(out, "resumable", true);
      if (m.resume) putFlag(out, "resume", true);
    }
    putRecords(out, "records", m.records);
    // "members" is always written, as `[]` when there are none.
    key(out, "members");
    out.push_back('[');
    for (size_t i = 0; i < m.members.size(); ++i) {
      if (i) out.push_back(',');
      json::writeTo(out, json::str(m.members[i]));
    }
    out.push_back(']');
  });
}

std::optional<std::string_view> encodeSnapshotResp(std::pmr::memory_resource& arena,
                                                   const SnapshotResp& m) {
  return build(arena, [&](Out& out) {
    putU64(out, "term", m.term);
    putFlag(out, "success", m.success);
    // The snapshot answer carries a fixed 0 here, whatever the follower holds.
    putU64(out, "last_index", 0);
    // An offset, and with it "done", is written only for a chunked call. A whole-snapshot answer
    // therefore decodes with no offset.
    if (m.offset) {
      putU64(out, "offset", *m.offset);
      putFlag(out, "done", m.done);
    }
    if (m.staged) {
      key(out, "staged");
      out.push_back('{');
      // The nested object is written by hand because `key` would see the non-empty outer buffer
      // and put a comma right after this brace. The point and term are bare integers, and the
      // indexes are strings.
      fmt::format_to(std::back_inserter(out), R"("index":{},"term":{},"indices":[)",
                     m.staged->index, m.staged->term);
      for (size_t i = 0; i < m.staged->indices.size(); ++i) {
        if (i) out.push_back(',');
        json::writeTo(out, json::str(m.staged->indices[i]));
      }
      out.append("]}");
    }
  });
}

namespace {

// Every message carries its sender's term: `text` must be an object holding "term", and both go
// to `build`. A body that is not an object, lacks the term, or runs out of memory decodes to
// nothing.
template <class Build>
auto decodeWithTerm(std::pmr::memory_resource& arena, std::string_view text, Build build)
    -> decltype(build(std::declval<const json::Value&>(), uint64_t{})) {
  // The return type is whatever `build` returns, an optional of the message. An early `nullopt`
  // from here therefore converts to it.
  try {
    const auto v = parseObject(arena, text);
    if (!v) return std::nullopt;
    const auto term = getU64(*v, "term");
    if (!term) return std::nullopt;
    // `build` gets the parsed object and the term already checked. It may still refuse, for
    // example when a required name is missing.
    return build(*v, *term);
  } catch (const std::bad_alloc&) {
    // A message that cannot be read is dropped like a malformed one; its sender tries again.
    return std::nullopt;
  }
}

}  // namespace

std::optional<VoteReq> decodeVoteReq(std::pmr::memory_resource& arena, std::string_view text) {
  return decodeWithTerm(arena, text,
                        [](const json::Value& v, uint64_t term) -> std::optional<VoteReq> {
                          // "candidate" must be text. A missing or non-text candidate fails the
                          // whole request, while a missing last index or term reads as 0.
                          const auto cand = json::getStr(v, "candidate");
                          if (!cand) return std::nullopt;
                          return VoteReq{.term = term,
                                         .candidate = *cand,
                                         .last = {.index = getU64(v, "last_index").value_or(0),
                                                  .term = getU64(v, "last_term").value_or(0)}};
                        });
}

std::optional<VoteResp> decodeVoteResp(std::pmr::memory_resource& arena, std::string_view text) {
  return decodeWithTerm(arena, text,
                        [](const json::Value& v, uint64_t term) -> std::optional<VoteResp> {
                          // A missing or non-boolean "granted" counts as refused.
                          return VoteResp{.term = term, .granted = getFlag(v, "granted")};
                        });
}

std::optional<AppendArgs> decodeAppendArgs(std::pmr::memory_resource& arena,
                                           std::string_view text) {
  return decodeWithTerm(arena, text,
                        [&](const json::Value& v, uint64_t term) -> std::optional<AppendArgs> {
                          // An append without a text "leader" is not a message.
                          const auto leader = json::getStr(v, "leader");
                          if (!leader) return std::nullopt;
                          // Missing prev or commit fields read as 0, so `prev` becomes "no
                          // previous record" and the commit point becomes nothing yet committed.
                          return AppendArgs{.term = term,
                                            .leader = *leader,
                                            .prev = {.index = getU64(v, "prev_index").value_or(0),
                                                     .term = getU64(v, "prev_term").value_or(0)},
                                            .leader_commit = getU64(v, "leader_commit").value_or(0),
                                            .entries = getRecords(arena, v, "entries")};
                        });
}

std::optional<AppendResp> decodeAppendResp(std::pmr::memory_resource& arena,
                                           std::string_view text) {
  return decodeWithTerm(arena, text,
                        [](const json::Value& v, uint64_t term) -> std::optional<AppendResp> {
                          // The reason is copied into the answer's own string, unlike the borrowed
                          // views elsewhere. A missing reason becomes empty.
                          const auto reason = json::getStr(v, "reason");
                          const auto applied = getU64(v, "applied");
                          return AppendResp{.term = term,
                                            .success = getFlag(v, "success"),
                                            .last_index = getU64(v, "last_index").value_or(0),
                                            .reason = std::string(reason.value_or("")),
                                            .applied = applied,
                                            .ready = applied && getFlag(v, "ready")};
                        });
}

std::optional<SnapshotArgs> decodeSnapshotArgs(std::pmr::memory_resource& arena,
                                               std::string_view text) {
  return decodeWithTerm(
      arena, text, [&](const json::Value& v, uint64_t term) -> std::optional<SnapshotArgs> {
        const auto leader = json::getStr(v, "leader");
        if (!leader) return std::nullopt;
        // Without "done" the call is a whole snapshot; with it, a chunk of the snapshot its
        // id names.
        const auto done = json::get(v, "done");
        SnapshotArgs out{.term = term,
                         .leader = *leader,
                         .last_included_index = getU64(v, "last_included_index").value_or(0),
                         .last_included_term = getU64(v, "last_included_term").value_or(0),
                         .snapshot_id = done ? getU64(v, "snapshot_id").value_or(0) : 0,
                         .offset = done ? getU64(v, "offset").value_or(0) : 0,
                         .done = !done || getFlag(v, "done"),
                         .chunked = done.has_value(),
                         .resumable = done && getFlag(v, "resumable"),
                         .resume = done && getFlag(v, "resume"),
                         .records = getRecords(arena, v, "records"),
                         .members = {}};
        // A missing or non-array "members" leaves the list empty. Non-text elements are skipped
        // and the rest keep their order.
        if (const auto m = json::get(v, "members"); m && m->isArray())
          for (const json::Value& e : m->arrayRef())
            if (const auto s = json::asStr(e)) out.members.push_back(*s);
        return out;
      });
}

std::optional<TimeoutNow> decodeTimeoutNow(std::pmr::memory_resource& arena,
                                           std::string_view text) {
  return decodeWithTerm(arena, text,
                        [](const json::Value& v, uint64_t term) -> std::optional<TimeoutNow> {
                          // A timeout-now without a text "leader" is not a message.
                          const auto leader = json::getStr(v, "leader");
                          if (!leader) return std::nullopt;
                          return TimeoutNow{.term = term, .leader = *leader};
                        });
}

std::optional<SnapshotResp> decodeSnapshotResp(std::pmr::memory_resource& arena,
                                               std::string_view text) {
  return decodeWithTerm(arena, text,
                        [](const json::Value& v, uint64_t term) -> std::optional<SnapshotResp> {
                          // The offset stays absent when it is not a JSON integer. This is how the
                          // sender tells the answer to a whole snapshot from the answer to a
                          // chunk.
                          SnapshotResp out{.term = term,
                                           .success = getFlag(v, "success"),
                                           .offset = getU64(v, "offset"),
                                           .done = getFlag(v, "done")};
                          if (const auto st = json::get(v, "staged"); st && st->isObject()) {
                            StagedPart part{.index = getU64(*st, "index").value_or(0),
                                            .term = getU64(*st, "term").value_or(0)};
                            if (const auto a = json::get(*st, "indices"); a && a->isArray())
                              for (const json::Value& e : a->arrayRef())
                                if (const auto n = json::asStr(e)) part.indices.push_back(*n);
                            // A staged part whose point is 0, missing or not an integer is
                            // dropped, so a present `staged` always names a non-zero snapshot
                            // point.
                            if (part.index != 0) out.staged = std::move(part);
                          }
                          return out;
                        });
}

}  // namespace kvl::cluster::raft
