// Reads by id, applying replicated records, and the bookkeeping of deferred writes.
#include <mutex>
#include <shared_mutex>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "index/docvalues.h"

namespace kvl::engine::local {

namespace {

Engine::GetResult readResult(std::pmr::memory_resource& arena, const store::DocView& d) {
  Engine::GetResult r;
  r.source = d.getString(arena, "_source").value_or("{}");
  r.version = d.getInt64("_version").value_or(1);
  r.seq = d.getInt64("_seq").value_or(0);
  return r;
}

// The next number a record's document sequence number leaves free.
uint64_t afterSeq(int64_t dseq) {
  return dseq < 0 ? 0 : static_cast<uint64_t>(dseq) + 1;
}

// Raises the index's next sequence number to `want` when it is lower.
void raiseNextSeq(IndexState& st, uint64_t want) {
  uint64_t cur = st.next_seq.load(std::memory_order_acquire);
  while (cur < want && !st.next_seq.compare_exchange_weak(cur, want, std::memory_order_acq_rel)) {
  }
}

}  // namespace

std::expected<std::optional<Engine::GetResult>, Err> Engine::getDoc(
    std::pmr::memory_resource& arena, std::string_view index, std::string_view id) {
  auto got = bulkGetDocs(arena, index, std::span(&id, 1));
  if (!got) return std::unexpected(got.error());
  return (*got)[0];
}

std::expected<std::vector<std::optional<Engine::GetResult>>, Error> Engine::bulkGetDocs(
    std::pmr::memory_resource& arena, std::string_view index,
    std::span<const std::string_view> ids) {
  auto pinned = acquire(index);
  if (!pinned) return std::unexpected(pinned.error());
  std::vector<std::optional<GetResult>> out(ids.size());
  // An empty id or one holding a NUL cannot be stored, so it finds nothing; handed to the
  // store it would fail the fetch of every other id.
  std::vector<std::string_view> held;
  held.reserve(ids.size());
  for (std::string_view id : ids)
    if (!id.empty() && id.find('\0') == std::string_view::npos) held.push_back(id);
  if (held.empty()) return out;
  auto docs = (*pinned)->coll.fetchFields({.ids = held, .cols = GET_DOC_FIELDS});
  if (!docs) return std::unexpected(detail::storeFailed(docs.error()));
  StrMap<GetResult> by_id;
  for (size_t i = 0; i < docs->count(); ++i) {
    const store::DocView d = docs->at(i);
    auto pk = d.pk(arena);
    if (!pk) continue;
    by_id.insert_or_assign(std::string(*pk), readResult(arena, d));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (auto it = by_id.find(ids[i]); it != by_id.end()) out[i] = it->second;
  }
  return out;
}

std::expected<void, Err> Engine::applyReplicated(std::pmr::memory_resource& arena,
                                                 const oprecord::Record& rec) {
  detail::SuppressEmit quiet;
  try {
    switch (rec.op) {
      case oprecord::OpKind::upsert:
      case oprecord::OpKind::delete_: {
        // A document write is a run of one: one road for both.
        auto out = applyReplicatedRun(arena, std::span(&rec, 1));
        if (!out) return std::unexpected(out.error());
        if ((*out)[0]) return std::unexpected(*(*out)[0]);
        return {};
      }
      case oprecord::OpKind::delete_by_filter: {
        auto pinned = acquire(rec.index);
        if (!pinned) return std::unexpected(pinned.error());
        IndexState& st = **pinned;
        std::lock_guard wl(st.write_mu);
        if (!st.coll.deleteByFilter(rec.payload)) return std::unexpected(Err::Engine);
        st.mutation_version.fetch_add(1, std::memory_order_acq_rel);
        return {};
      }
      case oprecord::OpKind::create_index: {
        auto body = json::parse(arena, rec.payload);
        if (!body) return std::unexpected(Err::BadDocument);
        auto made = createIndex(arena, rec.index, *body);
        if (!made && made.error() != Err::IndexAlreadyExists) {
          return std::unexpected(made.error());
        }
        return {};
      }
      case oprecord::OpKind::delete_index: {
        auto gone = deleteIndex(arena, rec.index);
        if (!gone && gone.error() != Err::IndexNotFound) return std::unexpected(gone.error());
        return {};
      }
      case oprecord::OpKind::put_mapping: {
        auto body = json::parse(arena, rec.payload);
        if (!body) return std::unexpected(Err::BadDocument);
        // The payload is the request as received, so applying it repeats the same add-only
        // merge; a second application adds nothing. A vanished index has nothing to change.
        auto changed = putMapping(arena, rec.index, *body);
        if (!changed && changed.error() != Err::IndexNotFound) {
          return std::unexpected(changed.error());
        }
        return {};
      }
      case oprecord::OpKind::put_settings: {
        auto body = json::parse(arena, rec.payload);
        if (!body || !body->isObject()) return std::unexpected(Err::BadDocument);
        // {"index.PATH": value or null, ...}, as putSettings logs it. A vanished index has
        // nothing to change.
        std::vector<SettingChange> changes;
        for (const json::Member& m : body->objectRef()) {
          std::string_view path = m.key;
          if (path.starts_with("index.")) path.remove_prefix(6);
          changes.push_back(
              {.path = path, .value = m.value.isNull() ? std::nullopt : std::optional(m.value)});
        }
        auto changed = putSettings(arena, rec.index, changes);
        if (!changed && changed.error() != Err::IndexNotFound) {
          return std::unexpected(changed.error());
        }
        return {};
      }
      case oprecord::OpKind::alias_change: {
        const auto c = parseTableChange(rec.payload, TableValues::text);
        if (!c) return std::unexpected(Err::BadDocument);
        return applyAliasChange(arena, *c);
      }
      case oprecord::OpKind::template_change: {
        const auto c = parseTableChange(rec.payload, TableValues::json);
        if (!c) return std::unexpected(Err::BadDocument);
        return applyTemplateChange(*c);
      }
      case oprecord::OpKind::config_change:
        return {};
    }
    return {};
  } catch (const std::bad_alloc&) {
    // Kept local: records are applied on the raft apply thread, where nothing may unwind, and
    // by the receiving end of replication, which must still answer for the records it applied
    // before; a record refused for memory is handled like any other refused record.
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<std::vector<std::optional<Err>>, Err> Engine::writeReplicatedLocked(
    std::pmr::memory_resource& arena, IndexState& st, std::span<const oprecord::Record> recs,
    SeqCover cover) {
  std::vector<std::optional<Err>> out(recs.size());
  // Built documents and the entries of the write, in record order (a deletion's entry names
  // its id); members[k] is the record of entry k.
  std::vector<store::DocBuilder> built;
  std::vector<store::Collection::WriteEntry> entries;
  std::vector<size_t> members;
  built.reserve(recs.size());
  entries.reserve(recs.size());
  uint64_t want = 0;
  uint64_t bytes = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    const oprecord::Record& rec = recs[i];
    if (rec.op == oprecord::OpKind::delete_) {
      entries.push_back({.id = rec.id});
      members.push_back(i);
      want = std::max(want, afterSeq(rec.dseq));
      continue;
    }
    auto parsed = json::parse(arena, rec.payload);
    if (!parsed) {
      out[i] = Err::BadDocument;
      continue;
    }
    auto doc = index::docvalues::buildDoc(arena, st.snap().writeTable(),
                                          {.id = json::copyText(arena, rec.id),
                                           .seq = rec.dseq,
                                           .version = rec.version,
                                           .source = rec.payload,
                                           .parsed = &*parsed});
    if (!doc) {
      out[i] = Err::BadDocument;
      continue;
    }
    built.push_back(std::move(*doc));
    entries.push_back({});  // its document is set below, once `built` no longer moves
    members.push_back(i);
    want = std::max(want, afterSeq(rec.dseq));
    bytes += rec.payload.size();
  }
  if (entries.empty()) return out;
  for (size_t k = 0, b = 0; k < entries.size(); ++k)
    if (recs[members[k]].op != oprecord::OpKind::delete_) entries[k].doc = &built[b++];
  // Every node remembers the versions the deletions leave, as the node that took them does,
  // before it makes them (a record from a node that sent none carries version 0: nothing).
  std::vector<index::tombstones::Deletion> dels;
  for (const oprecord::Record& rec : recs)
    if (rec.op == oprecord::OpKind::delete_ && rec.version > 0)
      dels.push_back({.id = rec.id, .version = rec.version});
  // Synced once for the run, as the run's store write is: a node may take over from the one
  // that took the deletions, and must not forget a version its client gave.
  if (auto kept = detail::rememberDeletionsLocked(st, dels, true); !kept)
    return std::unexpected(kept.error());
  // The follower must not hand out these numbers itself after a crash either, so without a
  // durable checkpoint covering them nothing of the run is written.
  if (cover == SeqCover::each_write) {
    if (auto r = reserveSeq(st, want); !r) return std::unexpected(r.error());
  }
  auto wrote = st.coll.write(entries);
  if (!wrote) return std::unexpected(detail::storeErr(wrote.error()));
  size_t written = 0;  // upserts
  for (size_t k = 0; k < members.size(); ++k) {
    const bool deletion = recs[members[k]].op == oprecord::OpKind::delete_;
    if (k < wrote->refused.size() && wrote->refused[k])
      out[members[k]] = Err::Engine;
    else if (!deletion)
      ++written;
  }
  raiseNextSeq(st, want);
  if (written > 0 || wrote->removed > 0) applyWriteCounters(st, written, bytes);
  if (cover == SeqCover::each_write) maybeCheckpointSeq(st);
  return out;
}

std::expected<std::vector<std::optional<Err>>, Err> Engine::applyReplicatedRun(
    std::pmr::memory_resource& arena, std::span<const oprecord::Record> recs) {
  detail::SuppressEmit quiet;
  try {
    if (recs.empty()) return std::vector<std::optional<Err>>{};
    auto pinned = acquire(recs.front().index);
    if (!pinned) return std::unexpected(pinned.error());
    IndexState& st = **pinned;
    std::lock_guard wl(st.write_mu);
    auto out = writeReplicatedLocked(arena, st, recs);
    if (!out) return out;
    for (const oprecord::Record& rec : recs) {
      const uint64_t dseq = rec.dseq < 0 ? 0 : static_cast<uint64_t>(rec.dseq);
      if (auto it = st.pending.find(rec.id); it != st.pending.end() && it->second.dseq <= dseq)
        st.pending.erase(it);
    }
    sync::broadcast(st.pending_cleared);
    return out;
  } catch (const std::bad_alloc&) {
    // Kept local: runs are applied on the raft apply thread, where nothing may unwind; it
    // retries a run refused for memory like any other transient refusal.
    return std::unexpected(Err::OutOfMemory);
  }
}

void Engine::clearPendingAt(std::string_view index, std::string_view id, uint64_t dseq) {
  auto pinned = acquire(index);
  if (!pinned) return;
  IndexState& st = **pinned;
  std::lock_guard wl(st.write_mu);
  if (auto it = st.pending.find(id); it != st.pending.end() && it->second.dseq <= dseq) {
    st.pending.erase(it);
    sync::broadcast(st.pending_cleared);
  }
}

void Engine::clearAllPending() {
  std::unique_lock lock(mu);
  for (auto& [k, st] : map) {
    std::lock_guard wl(st->write_mu);
    st->pending.clear();
    sync::broadcast(st->pending_cleared);
    st->deletion_logged = false;
    st->recreation_logged = false;
  }
}

}  // namespace kvl::engine::local
