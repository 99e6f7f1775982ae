// The document write path: single and batch indexing, deletion by id, by list and by filter,
// with versions, sequence numbers, the deferred (raft) pending table and missing vectors.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "fsx.h"
#include "index/docvalues.h"

namespace kvl::engine::local {

using index::mapping::OsType;

namespace {

// A parsed source that is an object, or nothing.
std::optional<json::Value> parseObject(std::pmr::memory_resource& arena, std::string_view src) {
  auto v = json::parse(arena, src);
  if (!v || !v->isObject()) return std::nullopt;
  return v;
}

// Why a source that parseObject refused cannot be indexed, when there is more to say than that
// it does not parse; empty otherwise.
std::string_view unparsedReason(std::string_view src) {
  static_assert(json::kMaxDepth == 1000, "the reason names the bound");
  if (json::nestsTooDeep(src))
    return "document nests deeper than 1000 levels (the JSON nesting bound)";
  return {};
}

std::string_view idOrNew(std::pmr::memory_resource& arena, std::optional<std::string_view> id) {
  return id ? json::copyText(arena, *id) : json::copyText(arena, index::metastore::newUuid());
}

// Ids the store can look up at all; any other id cannot have been stored, so a read or a
// version check simply does not find it (a fetch with it would fail for every id of the call).
bool storeCanHold(std::string_view id) {
  return !id.empty() && id.find('\0') == std::string_view::npos;
}

// Whether the index's settings refuse this thread's write. A record applied from the log was
// taken before any block that came after it, and goes through.
bool writesBlocked(const IndexState& st) {
  return !Engine::suppress_emit && st.snap().write_blocked;
}

// The current state of a document as a write's conditions see it.
struct Current {
  int64_t version = 0;  // 0: the document does not exist
  int64_t seq = 0;
  // A missing document: the version its remembered deletion left (0: none), once looked up.
  // Only a write with a version of the client's own looks, so the others pay nothing for it.
  std::optional<int64_t> deleted_version{};
};

// Whether a write's conditions let it go on against `cur`: nothing when they do, else the
// error and, for an external version, the reason text. A version of the client's own is held
// against the stored document, or against the version a remembered deletion left, which a
// late write of an older version must not undo.
std::optional<std::pair<Err, std::string_view>> condFails(
    std::pmr::memory_resource& arena, std::string_view id, const Current& cur,
    const std::optional<Precond>& pre, const std::optional<ExternalVersion>& ext) {
  if (pre && (cur.version == 0 || pre->seq_no != cur.seq || pre->primary_term != 1))
    return std::pair{Err::VersionConflict, std::string_view{}};
  const int64_t held = cur.version != 0 ? cur.version : cur.deleted_version.value_or(0);
  if (ext && held != 0 && (ext->gte ? ext->version < held : ext->version <= held)) {
    std::string r = "[" + std::string(id) + "]: version conflict, current version [" +
                    std::to_string(held) + "] is higher" + (ext->gte ? " than" : " or equal to") +
                    " the one provided [" + std::to_string(ext->version) + "]";
    return std::pair{Err::VersionConflict, json::copyText(arena, r)};
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::expected<void, Err> rememberDeletionsLocked(IndexState& st,
                                                 std::span<const index::tombstones::Deletion> dels,
                                                 bool sync) {
  if (dels.empty()) return {};
  auto r = st.tombstones.remember(dels, wallMs(), st.snap().gc_deletes_ms);
  if (r && sync) r = st.tombstones.sync();
  if (r) return {};
  fmt::print(stderr, "error: deletions in index [{}] not made: they could not be recorded: {}\n",
             st.name, fsx::errText(r.error()));
  return std::unexpected(r.error() == fsx::Err::NoSpace ? Err::NoSpace : Err::WriteFailed);
}

int64_t deletedVersionLocked(const IndexState& st, std::string_view id) {
  return st.tombstones.find(id, wallMs(), st.snap().gc_deletes_ms).value_or(0);
}

}  // namespace detail

std::string_view Engine::noSpaceCause(const std::expected<std::vector<BulkDocOut>, Err>& out) {
  const bool full =
      out ? std::ranges::any_of(*out, [](const BulkDocOut& d) { return d.err == Err::NoSpace; })
          : out.error() == Err::NoSpace;
  return full ? fsx::errText(fsx::Err::NoSpace) : std::string_view();
}

std::optional<std::string> docIdProblem(std::string_view id) {
  if (id.empty()) return "if _id is specified it must not be empty";
  if (id.size() > kMaxIdBytes)
    return "id [" + std::string(id.substr(0, 32)) + "...] is too long, must be no longer than " +
           std::to_string(kMaxIdBytes) + " bytes but was: " + std::to_string(id.size());
  if (id.find('\0') != std::string_view::npos) return "the document id must not hold a NUL byte";
  if (!json::validUtf8(id)) return "the document id is not valid UTF-8";
  return std::nullopt;
}

bool Engine::deletionLogged(const IndexState& st) const {
  return defer_apply && !suppress_emit && st.deletion_logged;
}

bool Engine::indexGone(const IndexState& st) const {
  return st.doomed.load(std::memory_order_acquire) || deletionLogged(st);
}

void Engine::applyWriteCounters(IndexState& st, uint64_t docs, uint64_t bytes) {
  st.docs_since_optimize.fetch_add(docs, std::memory_order_relaxed);
  st.bytes_since_optimize.fetch_add(bytes, std::memory_order_relaxed);
  st.mutation_version.fetch_add(1, std::memory_order_acq_rel);
  st.last_write_ms.store(static_cast<int64_t>(sync::monotonicNs() / 1'000'000),
                         std::memory_order_relaxed);
}

std::expected<StrMap<Engine::VerSeq>, Error> Engine::readVersions(
    IndexState& st, std::span<const std::string_view> ids) {
  StrMap<VerSeq> out;
  std::vector<std::string_view> held;
  held.reserve(ids.size());
  for (std::string_view id : ids)
    if (storeCanHold(id)) held.push_back(id);
  if (held.empty()) return out;
  auto docs = st.coll.fetchFields({.ids = held, .cols = VERSION_SEQ_FIELDS});
  if (!docs) return std::unexpected(detail::storeFailed(docs.error()));
  std::pmr::monotonic_buffer_resource tmp;
  for (size_t i = 0; i < docs->count(); ++i) {
    const store::DocView d = docs->at(i);
    auto pk = d.pk(tmp);
    if (!pk) continue;
    out.insert_or_assign(std::string(*pk), VerSeq{.version = d.getInt64("_version").value_or(0),
                                                  .seq = d.getInt64("_seq").value_or(0)});
  }
  return out;
}

std::expected<void, Err> Engine::putPendingLocked(IndexState& st, std::string_view id,
                                                  const PendingDoc& doc) {
  try {
    st.pending.insert_or_assign(std::string(id), doc);
    return {};
  } catch (const std::bad_alloc&) {
    // Kept local: the caller logs a deferred write only once it is recorded here, so the
    // pending table and the log stay in step.
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<std::vector<Engine::BulkDocIn>, Err> Engine::enrichDocs(
    std::pmr::memory_resource& arena, const IndexState& st, std::span<const BulkDocIn> docs) {
  std::vector<BulkDocIn> out(docs.begin(), docs.end());
  if (!inference_ep || !inference_ep->embed) return out;
  if (inference_ep->available != nullptr && !inference_ep->available(inference_ep->ep)) return out;
  const auto& table = st.snap().table;
  std::vector<std::optional<json::Value>> parsed(docs.size());
  std::vector<bool> tried(docs.size(), false), changed(docs.size(), false);
  for (const auto& f : table.fields) {
    if (f.os_type != OsType::knn_vector || f.embed_source.empty()) continue;
    std::vector<size_t> who;
    std::vector<EmbedInput> inputs;
    for (size_t i = 0; i < docs.size(); ++i) {
      if (!tried[i]) {
        tried[i] = true;
        parsed[i] = parseObject(arena, docs[i].source);
      }
      if (!parsed[i]) continue;
      const json::Object& o = parsed[i]->objectRef();
      if (o.find(f.path) != nullptr) continue;
      const json::Value* src = o.find(f.embed_source);
      if (!src || !src->isString() || src->textValue().empty()) continue;
      who.push_back(i);
      inputs.push_back({.value = src->textValue(), .is_image = f.embed_image});
    }
    if (inputs.empty()) continue;
    auto vecs = inference_ep->embed(arena, inference_ep->ep, inputs, f.embed_model,
                                    static_cast<int32_t>(f.dims));
    if (!vecs || vecs->size() != inputs.size()) return std::unexpected(Err::EmbeddingFailed);
    for (size_t k = 0; k < who.size(); ++k) {
      parsed[who[k]]->objectRef().set(f.path, (*vecs)[k]);
      changed[who[k]] = true;
    }
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!changed[i]) continue;
    auto text = json::stringify(arena, *parsed[i]);
    if (!text) return std::unexpected(Err::OutOfMemory);
    out[i].source = *text;
  }
  return out;
}

std::expected<Engine::IndexResult, Err> Engine::indexDoc(std::pmr::memory_resource& arena,
                                                         const IndexDocReq& req) {
  const BulkDocIn one{.id = req.id,
                      .source = req.source,
                      .create_only = req.op == OpType::create,
                      .precond = req.precond,
                      .external = req.external,
                      .infer = req.infer};
  auto out = bulkIndexDocs(arena, req.index, std::span(&one, 1));
  if (!out) {
    // A document that is no JSON object is told as such also when the index is missing.
    if (out.error() == Err::IndexNotFound && !parseObject(arena, req.source)) {
      if (req.reason != nullptr) *req.reason = unparsedReason(req.source);
      return std::unexpected(Err::BadDocument);
    }
    return std::unexpected(out.error());
  }
  const BulkDocOut& r = (*out)[0];
  if (r.err) {
    if (req.reason != nullptr) *req.reason = r.reason;
    return std::unexpected(*r.err);
  }
  return IndexResult{.id = r.id, .version = r.version, .seq = r.seq, .created = r.created};
}

const Engine::BulkDocOut* Engine::firstRefused(std::span<const BulkDocOut> out) {
  for (const BulkDocOut& d : out)
    if (d.err && *d.err != Err::Aborted) return &d;
  return nullptr;
}

namespace {

// All-or-nothing: when any document of `out` is refused, every other one that is not becomes
// Aborted, and true is returned (nothing of the batch may be written then).
bool abortIfRefused(std::span<Engine::BulkDocOut> out) {
  if (Engine::firstRefused(out) == nullptr) return false;
  for (Engine::BulkDocOut& d : out)
    if (!d.err) d.err = Err::Aborted;
  return true;
}

}  // namespace

std::expected<std::vector<Engine::BulkDocOut>, Err> Engine::bulkIndexDocs(
    std::pmr::memory_resource& arena, std::string_view index, std::span<const BulkDocIn> docs,
    BulkMode mode) {
  auto out = bulkWriteDocs(arena, index, docs, mode);
  if (!out) return std::unexpected(out.error().err);
  return std::move(*out);
}

std::expected<std::vector<Engine::BulkDocOut>, Error> Engine::bulkWriteDocs(
    std::pmr::memory_resource& arena, std::string_view index, std::span<const BulkDocIn> items,
    BulkMode mode) {
  const bool whole = mode == BulkMode::all_or_nothing;
  auto pinned = acquire(index);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  auto enriched = enrichDocs(arena, st, items);
  if (!enriched) return std::unexpected(enriched.error());
  const std::vector<BulkDocIn>& in = *enriched;

  std::vector<BulkDocOut> out(in.size());
  std::vector<std::optional<json::Value>> parsed(in.size());
  // Items that go on to the version checks (the others are answered already).
  std::vector<bool> checked(in.size(), false);
  std::vector<std::string_view> ids;
  ids.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].remove) {
      // No document has the empty id: deleting it finds nothing. Any other id the store
      // cannot hold is refused, as it is for writes.
      const std::string_view id = in[i].id.value_or("");
      if (id.empty()) continue;
      out[i].id = json::copyText(arena, id);
      if (auto why = docIdProblem(id)) {
        out[i].err = Err::BadId;
        out[i].reason = json::copyText(arena, *why);
        continue;
      }
      checked[i] = true;
      ids.push_back(out[i].id);
      continue;
    }
    if (in[i].id) {
      if (auto why = docIdProblem(*in[i].id)) {
        out[i].id = json::copyText(arena, *in[i].id);
        out[i].err = Err::BadId;
        out[i].reason = json::copyText(arena, *why);
        continue;
      }
    }
    out[i].id = idOrNew(arena, in[i].id);
    parsed[i] = parseObject(arena, in[i].source);
    if (!parsed[i]) {
      out[i].err = Err::BadDocument;
      out[i].reason = unparsedReason(in[i].source);
    }
  }
  // Fields the documents bring join the mapping before they are checked against it.
  mapNewFields(arena, st, in, parsed, out, mode);
  const auto& snap_table = st.snap().table;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i].remove || !parsed[i] || out[i].err) continue;
    if (auto why = index::docvalues::documentProblem(snap_table, *parsed[i])) {
      out[i].err = Err::BadDocument;
      out[i].reason = json::copyText(arena, *why);
      continue;
    }
    checked[i] = true;
    ids.push_back(out[i].id);
  }
  if (whole && abortIfRefused(out)) return out;

  std::lock_guard wl(st.write_mu);
  if (indexGone(st)) return std::unexpected(Error(Err::IndexNotFound));
  if (writesBlocked(st)) return std::unexpected(Error(Err::WriteBlocked));
  auto stored = readVersions(st, ids);
  if (!stored) return std::unexpected(stored.error());
  // The state of each id as the items find it, in order: what this call did to it already,
  // else (in deferred mode) its pending write, else the store.
  StrMap<Current> current;
  for (auto& [k, v] : *stored) current.insert_or_assign(k, Current{v.version, v.seq});
  // Whether the index remembers the versions its deletions leave (a window of 0 keeps none).
  const bool remembers = st.snap().gc_deletes_ms > 0;
  if (defer_apply) {
    // A logged deletion leaves its version as one applied would.
    for (const auto& [k, p] : st.pending) {
      current.insert_or_assign(
          k, p.deleted ? Current{.deleted_version = remembers ? p.version : 0}
                       : Current{.version = p.version, .seq = static_cast<int64_t>(p.dseq)});
    }
  }
  const bool deferred = defer_apply && !suppress_emit;
  // Every number this call can hand out is made safe against a crash before the first write.
  if (auto r = reserveSeq(st, st.next_seq.load(std::memory_order_acquire) + ids.size()); !r) {
    return std::unexpected(r.error());
  }

  const auto& table = st.snap().table;
  auto encode = [&](size_t i) {
    return index::docvalues::buildDoc(arena, table,
                                      {.id = out[i].id,
                                       .seq = static_cast<int64_t>(out[i].seq),
                                       .version = out[i].version,
                                       .source = in[i].source,
                                       .parsed = &*parsed[i]});
  };
  // The numbers handed out stay used by no stored document.
  auto refuse = [&] {
    maybeCheckpointSeq(st);
    return out;
  };

  std::vector<oprecord::Record> recs;
  std::vector<size_t> to_write;
  // An all-or-nothing batch in deferred mode marks nothing pending until every item passed.
  struct Held {
    size_t i;
    oprecord::Record rec;
    PendingDoc pending;
  };
  std::vector<Held> held;
  // until_refused: once an item is refused, none after it is carried out.
  const bool stop_at_refusal = mode == BulkMode::until_refused;
  bool stopped = false;
  for (size_t i = 0; i < in.size(); ++i) {
    if (stopped) {
      if (!out[i].err) out[i].err = Err::Aborted;
      continue;
    }
    if (out[i].err) {
      stopped = stop_at_refusal;
      continue;
    }
    if (!checked[i]) continue;
    Current& cur = current[std::string(out[i].id)];
    const Current before = cur;
    if (!in[i].remove && in[i].create_only && cur.version >= 1) {
      out[i].err = Err::DocumentConflict;
      stopped = stop_at_refusal;
      continue;
    }
    if (in[i].external && cur.version == 0 && !cur.deleted_version)
      cur.deleted_version = detail::deletedVersionLocked(st, out[i].id);
    if (auto bad = condFails(arena, out[i].id, cur, in[i].precond, in[i].external)) {
      out[i].err = bad->first;
      out[i].reason = bad->second;
      stopped = stop_at_refusal;
      continue;
    }
    oprecord::Record rec{.index = st.name, .id = out[i].id};
    PendingDoc pending;
    if (in[i].remove) {
      // A missing document takes no number and leaves nothing to log, unless the deletion
      // carries a version of the client's own and the index remembers deletions: that is
      // remembered all the same, so a write of an older version that arrives after it is
      // refused.
      if (cur.version == 0 && !(in[i].external && remembers)) continue;
      out[i].deleted = cur.version != 0;
      out[i].version = in[i].external ? in[i].external->version : cur.version + 1;
      out[i].seq = st.next_seq.fetch_add(1, std::memory_order_acq_rel);
      cur = Current{.deleted_version = remembers ? out[i].version : 0};
      rec.dseq = static_cast<int64_t>(out[i].seq);
      rec.version = out[i].version;
      rec.op = oprecord::OpKind::delete_;
      pending = {.version = out[i].version, .dseq = out[i].seq, .deleted = true};
    } else {
      out[i].created = cur.version == 0;
      out[i].version = in[i].external ? in[i].external->version : cur.version + 1;
      out[i].seq = st.next_seq.fetch_add(1, std::memory_order_acq_rel);
      // A repeated id builds on its earlier occurrence.
      cur = Current{out[i].version, static_cast<int64_t>(out[i].seq)};
      rec.dseq = static_cast<int64_t>(out[i].seq);
      rec.version = out[i].version;
      rec.payload = in[i].source;
      rec.op = oprecord::OpKind::upsert;
      pending = {.version = out[i].version, .dseq = out[i].seq};
    }
    if (!deferred) {
      to_write.push_back(i);
      continue;
    }
    if (whole) {
      held.push_back({i, rec, pending});
      continue;
    }
    if (auto put = putPendingLocked(st, out[i].id, pending); !put) {
      out[i].err = put.error();
      out[i].deleted = false;
      cur = before;
      stopped = stop_at_refusal;
      continue;
    }
    recs.push_back(rec);
  }
  if (whole && abortIfRefused(out)) return refuse();

  // The deletions about to be made are remembered first: made and then forgotten in a crash,
  // they would let a late write of an older version bring their documents back.
  // A version the client gave is the client's own record of the deletion, which nothing else
  // on this node keeps: it reaches the disk before the deletion is made, as the deletion
  // itself does. A version the engine derived (the stored one plus one) is synced by the
  // maintenance sweep, at flush and at shutdown.
  if (!deferred) {
    std::vector<index::tombstones::Deletion> dels;
    bool given = false;
    for (size_t i : to_write) {
      if (!in[i].remove) continue;
      dels.push_back({.id = out[i].id, .version = out[i].version});
      given = given || in[i].external.has_value();
    }
    if (auto kept = detail::rememberDeletionsLocked(st, dels, given); !kept) {
      std::erase_if(to_write, [&](size_t i) {
        if (!in[i].remove) return false;
        out[i].err = kept.error();
        out[i].deleted = false;
        return true;
      });
      if (whole && abortIfRefused(out)) return refuse();
    }
  }

  if (whole && deferred) {
    // The store sees these documents only when the log is applied: a document it could not
    // encode must be found now, while the batch can still be refused whole.
    for (const Held& h : held)
      if (!in[h.i].remove && !encode(h.i)) out[h.i].err = Err::BadDocument;
    if (abortIfRefused(out)) return refuse();
    for (const Held& h : held) {
      if (auto put = putPendingLocked(st, out[h.i].id, h.pending); !put) {
        out[h.i].err = put.error();
        out[h.i].deleted = false;
        abortIfRefused(out);
        dropPendingLocked(st, recs);
        return refuse();
      }
      recs.push_back(h.rec);
    }
  }

  // Written in order, a batch of items per store write, whatever their kinds: the store leaves
  // each document as the items one by one would. A store write encodes at most kUpsertBatch
  // documents; deletions encode nothing and go along with them, so deletions alone are one
  // store write (one sync of the store's log) however many there are. An all-or-nothing batch
  // is encoded whole before its one store write.
  for (size_t from = 0, to = 0; from < to_write.size(); from = to) {
    for (size_t docs = 0; to < to_write.size(); ++to) {
      if (in[to_write[to]].remove) continue;
      if (!whole && docs == kUpsertBatch) break;
      ++docs;
    }
    std::vector<store::DocBuilder> built;
    std::vector<store::Collection::WriteEntry> entries;
    std::vector<size_t> members;
    uint64_t bytes = 0;
    for (size_t k = from; k < to; ++k) {
      const size_t i = to_write[k];
      if (in[i].remove) {
        entries.push_back({.id = out[i].id});
        members.push_back(i);
        continue;
      }
      auto doc = encode(i);
      if (!doc) {
        out[i].err = Err::BadDocument;
        continue;
      }
      built.push_back(std::move(*doc));
      entries.push_back({});  // its document is set once `built` no longer moves
      members.push_back(i);
      bytes += in[i].source.size();
    }
    if (whole && abortIfRefused(out)) {
      for (size_t i : members) out[i].deleted = false;
      return refuse();
    }
    if (entries.empty()) continue;
    for (size_t k = 0, b = 0; k < entries.size(); ++k)
      if (!in[members[k]].remove) entries[k].doc = &built[b++];
    auto wrote = st.coll.write(entries);
    if (!wrote) {
      // The store's own words, for a caller that answers a failed write with them.
      const std::string_view text = json::copyText(arena, wrote.error().text);
      for (size_t i : members) {
        out[i].err = detail::storeErr(wrote.error());
        out[i].reason = text;
        out[i].deleted = false;
      }
      continue;
    }
    // The store writes what it accepts: exactly the documents it skipped fail, and only the
    // items carried out are counted and logged.
    size_t written = 0;
    for (size_t k = 0; k < members.size(); ++k) {
      const size_t i = members[k];
      if (k < wrote->refused.size() && wrote->refused[k]) {
        out[i].err = Err::Engine;
        bytes -= in[i].source.size();
        continue;
      }
      if (!in[i].remove) ++written;
      recs.push_back({.index = st.name,
                      .id = out[i].id,
                      .dseq = static_cast<int64_t>(out[i].seq),
                      .version = out[i].version,
                      .payload = in[i].remove ? std::string_view() : in[i].source,
                      .op = in[i].remove ? oprecord::OpKind::delete_ : oprecord::OpKind::upsert});
    }
    if (written > 0 || wrote->removed > 0) applyWriteCounters(st, written, bytes);
  }
  if (emitOps(recs) == 0 && deferred) dropPendingLocked(st, recs);
  maybeCheckpointSeq(st);
  return out;
}

void Engine::dropPendingLocked(IndexState& st, std::span<const oprecord::Record> recs) {
  for (const oprecord::Record& r : recs) {
    auto it = st.pending.find(r.id);
    if (it != st.pending.end() && static_cast<int64_t>(it->second.dseq) == r.dseq)
      st.pending.erase(it);
  }
  sync::broadcast(st.pending_cleared);
}

std::expected<bool, Err> Engine::deleteDoc(std::pmr::memory_resource& arena, std::string_view index,
                                           std::string_view id) {
  const BulkDelIn one{.id = id};
  auto out = bulkDeleteDocs(arena, index, std::span(&one, 1));
  if (!out) return std::unexpected(out.error());
  if ((*out)[0].err) return std::unexpected(*(*out)[0].err);
  return (*out)[0].deleted;
}

std::expected<std::vector<Engine::BulkDelOut>, Error> Engine::bulkDeleteDocs(
    std::pmr::memory_resource& arena, std::string_view index,
    std::span<const std::string_view> ids) {
  std::vector<BulkDelIn> dels;
  dels.reserve(ids.size());
  for (std::string_view id : ids) dels.push_back({.id = id});
  return bulkDeleteDocs(arena, index, dels);
}

std::expected<std::vector<Engine::BulkDelOut>, Error> Engine::bulkDeleteDocs(
    std::pmr::memory_resource& arena, std::string_view index, std::span<const BulkDelIn> dels,
    BulkMode mode) {
  std::vector<BulkDocIn> items;
  items.reserve(dels.size());
  for (const BulkDelIn& d : dels)
    items.push_back({.id = d.id, .precond = d.precond, .external = d.external, .remove = true});
  auto done = bulkWriteDocs(arena, index, items, mode);
  if (!done) return std::unexpected(std::move(done.error()));
  std::vector<BulkDelOut> out(dels.size());
  for (size_t i = 0; i < dels.size(); ++i) {
    const BulkDocOut& o = (*done)[i];
    out[i] = {
        .err = o.err, .deleted = o.deleted, .reason = o.reason, .seq = o.seq, .version = o.version};
  }
  return out;
}

std::expected<uint64_t, Error> Engine::deleteByFilterCounted(std::string_view index,
                                                             std::string_view filter) {
  auto pinned = acquire(index);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  std::lock_guard wl(st.write_mu);
  if (indexGone(st)) return std::unexpected(Error(Err::IndexNotFound));
  if (writesBlocked(st)) return std::unexpected(Error(Err::WriteBlocked));
  const oprecord::Record rec{
      .index = st.name, .payload = filter, .op = oprecord::OpKind::delete_by_filter};
  auto before = st.coll.docCount();
  if (!before) return std::unexpected(detail::storeFailed(before.error()));
  if (defer_apply && !suppress_emit) {
    uint64_t matching = 0;
    if (*before > 0) {
      const std::span<const std::string_view> no_cols{};
      auto hits =
          st.coll.query({.filter = filter,
                         .output_fields = no_cols,
                         .topk = static_cast<int32_t>(std::min<uint64_t>(*before, 5'000'000))});
      if (!hits) return std::unexpected(detail::storeFailed(hits.error()));
      matching = hits->count();
    }
    emitOp(rec);
    return matching;
  }
  if (auto gone = st.coll.deleteByFilter(filter); !gone)
    return std::unexpected(detail::storeFailed(gone.error()));
  auto after = st.coll.docCount();
  if (!after) return std::unexpected(detail::storeFailed(after.error()));
  const uint64_t n = *before > *after ? *before - *after : 0;
  if (n != 0) {
    st.mutation_version.fetch_add(1, std::memory_order_acq_rel);
    emitOp(rec);
  }
  return n;
}

}  // namespace kvl::engine::local
