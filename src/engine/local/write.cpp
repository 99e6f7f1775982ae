// The document write path: single and batch indexing, deletion by id, by list and by filter,
// with versions, sequence numbers, the deferred (raft) pending table and missing vectors.
#include <mutex>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "index/docvalues.h"

namespace kvl::engine::local {

namespace oplog = cluster::oplog;
using index::mapping::OsType;

namespace {

// A parsed source that is an object, or nothing.
std::optional<json::Value> parseObject(std::pmr::memory_resource& arena, std::string_view src) {
  auto v = json::parse(arena, src);
  if (!v || !v->isObject()) return std::nullopt;
  return v;
}

std::string_view idOrNew(std::pmr::memory_resource& arena, std::optional<std::string_view> id) {
  return id ? json::copyText(arena, *id) : json::copyText(arena, index::metastore::newUuid());
}

}  // namespace

void Engine::applyWriteCounters(IndexState& st, uint64_t docs, uint64_t bytes) {
  st.docs_since_optimize.fetch_add(docs, std::memory_order_relaxed);
  st.bytes_since_optimize.fetch_add(bytes, std::memory_order_relaxed);
  st.mutation_version.fetch_add(1, std::memory_order_acq_rel);
}

std::expected<StrMap<Engine::VerSeq>, Err> Engine::readVersions(
    IndexState& st, std::span<const std::string_view> ids) {
  StrMap<VerSeq> out;
  if (ids.empty()) return out;
  auto docs = st.coll.fetchFields({.ids = ids, .cols = VERSION_SEQ_FIELDS});
  if (!docs) return std::unexpected(Err::Engine);
  std::pmr::monotonic_buffer_resource tmp;
  for (size_t i = 0; i < docs->count(); ++i) {
    const zvec::DocView d = docs->at(i);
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
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<std::vector<Engine::BulkDocIn>, Err> Engine::enrichDocs(
    std::pmr::memory_resource& arena, const IndexState& st, std::span<const BulkDocIn> docs) {
  std::vector<BulkDocIn> out(docs.begin(), docs.end());
  if (!inference_ep || !inference_ep->embed) return out;
  const auto& table = st.snap().table;
  std::vector<std::optional<json::Value>> parsed(docs.size());
  std::vector<bool> tried(docs.size(), false), changed(docs.size(), false);
  try {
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
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
  return out;
}

std::expected<Engine::IndexResult, Err> Engine::indexDoc(std::pmr::memory_resource& arena,
                                                         const IndexDocReq& req) {
  try {
    auto parsed = parseObject(arena, req.source);
    if (!parsed) return std::unexpected(Err::BadDocument);
    auto pinned = acquire(req.index);
    if (!pinned) return std::unexpected(pinned.error());
    IndexState& st = **pinned;
    detail::Pin pin(*this, &st);

    std::string_view source = req.source;
    if (inference_ep) {
      const BulkDocIn one{.id = req.id, .source = req.source};
      auto enriched = enrichDocs(arena, st, std::span(&one, 1));
      if (!enriched) return std::unexpected(enriched.error());
      if ((*enriched)[0].source.data() != req.source.data()) {
        source = (*enriched)[0].source;
        parsed = parseObject(arena, source);
        if (!parsed) return std::unexpected(Err::BadDocument);
      }
    }
    const std::string_view id = idOrNew(arena, req.id);

    std::lock_guard wl(st.write_mu);
    int64_t cur_version = 0;
    int64_t cur_seq = 0;
    bool from_pending = false;
    if (defer_apply) {
      if (auto p = st.pending.find(id); p != st.pending.end()) {
        from_pending = true;
        if (!p->second.deleted && p->second.version != 0) {
          cur_version = p->second.version;
          cur_seq = static_cast<int64_t>(p->second.dseq);
        }
      }
    }
    if (!from_pending) {
      auto stored = readVersions(st, std::span(&id, 1));
      if (!stored) return std::unexpected(stored.error());
      if (auto it = stored->find(id); it != stored->end()) {
        cur_version = it->second.version;
        cur_seq = it->second.seq;
      }
    }
    const bool exists = cur_version != 0;
    if (!exists && req.precond) return std::unexpected(Err::VersionConflict);
    if (exists && req.op == OpType::create) return std::unexpected(Err::DocumentConflict);
    if (exists && req.precond &&
        (req.precond->seq_no != cur_seq || req.precond->primary_term != 1)) {
      return std::unexpected(Err::VersionConflict);
    }
    const int64_t version = cur_version + 1;
    reserveSeq(st, st.next_seq.load(std::memory_order_acquire) + 1);
    const uint64_t seq = st.next_seq.fetch_add(1, std::memory_order_acq_rel);
    const oplog::Record rec{.index = st.name,
                            .id = id,
                            .dseq = static_cast<int64_t>(seq),
                            .version = version,
                            .payload = source,
                            .op = oplog::OpKind::upsert};
    const IndexResult result{.id = id, .version = version, .seq = seq, .created = !exists};

    if (defer_apply && !suppress_emit) {
      if (auto put = putPendingLocked(st, id, {.version = version, .dseq = seq}); !put) {
        return std::unexpected(put.error());
      }
      emitOp(rec);
      return result;
    }
    auto doc = index::docvalues::buildDoc(arena, st.snap().table,
                                          {.id = id,
                                           .seq = static_cast<int64_t>(seq),
                                           .version = version,
                                           .source = source,
                                           .parsed = &*parsed});
    if (!doc) {
      return std::unexpected(doc.error() == zvec::Err::OutOfMemory ? Err::OutOfMemory
                                                                   : Err::Engine);
    }
    auto wrote = st.coll.upsert(std::span(&*doc, 1));
    if (!wrote || wrote->failed != 0) return std::unexpected(Err::Engine);
    applyWriteCounters(st, 1, source.size());
    maybeCheckpointSeq(st);
    emitOp(rec);
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<std::vector<Engine::BulkDocOut>, Err> Engine::bulkIndexDocs(
    std::pmr::memory_resource& arena, std::string_view index, std::span<const BulkDocIn> docs) {
  try {
    auto pinned = acquire(index);
    if (!pinned) return std::unexpected(pinned.error());
    IndexState& st = **pinned;
    detail::Pin pin(*this, &st);
    auto enriched = enrichDocs(arena, st, docs);
    if (!enriched) return std::unexpected(enriched.error());
    const std::vector<BulkDocIn>& in = *enriched;

    std::vector<BulkDocOut> out(in.size());
    std::vector<std::optional<json::Value>> parsed(in.size());
    std::vector<std::string_view> ids;
    ids.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      out[i].id = idOrNew(arena, in[i].id);
      parsed[i] = parseObject(arena, in[i].source);
      if (!parsed[i]) {
        out[i].err = Err::BadDocument;
        continue;
      }
      ids.push_back(out[i].id);
    }

    std::lock_guard wl(st.write_mu);
    auto stored = readVersions(st, ids);
    if (!stored) return std::unexpected(stored.error());
    StrMap<int64_t> current;
    for (auto& [k, v] : *stored) current.insert_or_assign(k, v.version);
    if (defer_apply) {
      for (const auto& [k, p] : st.pending) current.insert_or_assign(k, p.deleted ? 0 : p.version);
    }
    const bool deferred = defer_apply && !suppress_emit;
    // Every number this call can hand out is made safe against a crash before the first write.
    reserveSeq(st, st.next_seq.load(std::memory_order_acquire) + ids.size());

    StrMap<int64_t> batch_version;
    std::vector<oplog::Record> recs;
    std::vector<size_t> to_write;
    for (size_t i = 0; i < in.size(); ++i) {
      if (out[i].err) continue;
      int64_t cur = 0;
      if (auto b = batch_version.find(out[i].id); b != batch_version.end()) {
        cur = b->second;
      } else if (auto c = current.find(out[i].id); c != current.end()) {
        cur = c->second;
      }
      if (in[i].create_only && cur >= 1) {
        out[i].err = Err::DocumentConflict;
        continue;
      }
      out[i].created = cur == 0;
      out[i].version = cur + 1;
      batch_version.insert_or_assign(std::string(out[i].id), out[i].version);
      out[i].seq = st.next_seq.fetch_add(1, std::memory_order_acq_rel);
      const oplog::Record rec{.index = st.name,
                              .id = out[i].id,
                              .dseq = static_cast<int64_t>(out[i].seq),
                              .version = out[i].version,
                              .payload = in[i].source,
                              .op = oplog::OpKind::upsert};
      if (deferred) {
        if (!putPendingLocked(st, out[i].id, {.version = out[i].version, .dseq = out[i].seq})) {
          out[i].err = Err::OutOfMemory;
          continue;
        }
        recs.push_back(rec);
      } else {
        to_write.push_back(i);
      }
    }

    const auto& table = st.snap().table;
    for (size_t from = 0; from < to_write.size(); from += kUpsertBatch) {
      const size_t to = std::min(to_write.size(), from + kUpsertBatch);
      std::vector<zvec::DocBuilder> built;
      std::vector<size_t> members;
      uint64_t bytes = 0;
      for (size_t k = from; k < to; ++k) {
        const size_t i = to_write[k];
        auto doc = index::docvalues::buildDoc(arena, table,
                                              {.id = out[i].id,
                                               .seq = static_cast<int64_t>(out[i].seq),
                                               .version = out[i].version,
                                               .source = in[i].source,
                                               .parsed = &*parsed[i]});
        if (!doc) {
          out[i].err = Err::BadDocument;
          continue;
        }
        built.push_back(std::move(*doc));
        members.push_back(i);
        bytes += in[i].source.size();
      }
      if (built.empty()) continue;
      auto wrote = st.coll.upsert(built);
      if (!wrote || wrote->failed != 0) {
        for (size_t i : members) out[i].err = Err::Engine;
        continue;
      }
      applyWriteCounters(st, members.size(), bytes);
      for (size_t i : members) {
        recs.push_back({.index = st.name,
                        .id = out[i].id,
                        .dseq = static_cast<int64_t>(out[i].seq),
                        .version = out[i].version,
                        .payload = in[i].source,
                        .op = oplog::OpKind::upsert});
      }
    }
    emitOps(recs);
    maybeCheckpointSeq(st);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

namespace {

// Whether `id` exists for a deferred deletion: a pending entry decides, else the store.
std::expected<bool, Err> existsForDeferred(IndexState& st, std::string_view id) {
  if (auto p = st.pending.find(id); p != st.pending.end()) {
    return !p->second.deleted && p->second.version != 0;
  }
  const std::string_view cols[] = {"_version", "_seq"};
  auto docs = st.coll.fetchFields({.ids = std::span(&id, 1), .cols = cols});
  if (!docs) return std::unexpected(Err::Engine);
  return docs->count() > 0;
}

}  // namespace

std::expected<bool, Err> Engine::deleteDoc(std::pmr::memory_resource& arena, std::string_view index,
                                           std::string_view id_in) {
  try {
    auto pinned = acquire(index);
    if (!pinned) return std::unexpected(pinned.error());
    IndexState& st = **pinned;
    detail::Pin pin(*this, &st);
    const std::string_view id = json::copyText(arena, id_in);
    std::lock_guard wl(st.write_mu);
    if (defer_apply && !suppress_emit) {
      auto there = existsForDeferred(st, id);
      if (!there) return std::unexpected(there.error());
      if (!*there) return false;
      reserveSeq(st, st.next_seq.load(std::memory_order_acquire) + 1);
      const uint64_t seq = st.next_seq.fetch_add(1, std::memory_order_acq_rel);
      if (auto put = putPendingLocked(st, id, {.version = 0, .dseq = seq, .deleted = true}); !put) {
        return std::unexpected(put.error());
      }
      emitOp({.index = st.name,
              .id = id,
              .dseq = static_cast<int64_t>(seq),
              .op = oplog::OpKind::delete_});
      return true;
    }
    auto removed = st.coll.delete_(std::span(&id, 1));
    if (!removed) return std::unexpected(Err::Engine);
    if (removed->ok == 0) return false;
    st.mutation_version.fetch_add(1, std::memory_order_acq_rel);
    emitOp({.index = st.name, .id = id, .op = oplog::OpKind::delete_});
    return true;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<std::vector<Engine::BulkDelOut>, Err> Engine::bulkDeleteDocs(
    std::pmr::memory_resource& arena, std::string_view index,
    std::span<const std::string_view> ids) {
  try {
    std::vector<BulkDelOut> out(ids.size());
    if (defer_apply && !suppress_emit) {
      if (!exists(index)) return std::unexpected(Err::IndexNotFound);
      for (size_t i = 0; i < ids.size(); ++i) {
        auto r = deleteDoc(arena, index, ids[i]);
        if (r) {
          out[i].deleted = *r;
        } else {
          out[i].err = r.error();
        }
      }
      return out;
    }
    auto pinned = acquire(index);
    if (!pinned) return std::unexpected(pinned.error());
    IndexState& st = **pinned;
    detail::Pin pin(*this, &st);
    std::lock_guard wl(st.write_mu);
    auto stored = readVersions(st, ids);
    if (!stored) return std::unexpected(stored.error());
    std::vector<std::string_view> taken;
    std::vector<size_t> taken_pos;
    for (size_t i = 0; i < ids.size(); ++i) {
      auto it = stored->find(ids[i]);
      if (it == stored->end()) continue;
      stored->erase(it);  // a repeated id is deleted by its first occurrence only
      taken.push_back(ids[i]);
      taken_pos.push_back(i);
      out[i].deleted = true;
    }
    if (taken.empty()) return out;
    auto removed = st.coll.delete_(taken);
    if (!removed) {
      for (size_t i : taken_pos) out[i] = {.err = Err::Engine, .deleted = false};
      return out;
    }
    st.mutation_version.fetch_add(1, std::memory_order_acq_rel);
    std::vector<oplog::Record> recs;
    recs.reserve(taken.size());
    for (std::string_view id : taken) {
      recs.push_back({.index = st.name, .id = id, .op = oplog::OpKind::delete_});
    }
    emitOps(recs);
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<uint64_t, Err> Engine::deleteByFilterCounted(std::string_view index,
                                                           std::string_view filter) {
  auto pinned = acquire(index);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  detail::Pin pin(*this, &st);
  std::lock_guard wl(st.write_mu);
  const oplog::Record rec{
      .index = st.name, .payload = filter, .op = oplog::OpKind::delete_by_filter};
  auto before = st.coll.docCount();
  if (!before) return std::unexpected(Err::Engine);
  if (defer_apply && !suppress_emit) {
    uint64_t matching = 0;
    if (*before > 0) {
      const std::span<const std::string_view> no_cols{};
      auto hits =
          st.coll.query({.filter = filter,
                         .output_fields = no_cols,
                         .topk = static_cast<int32_t>(std::min<uint64_t>(*before, 5'000'000))});
      if (!hits) return std::unexpected(Err::Engine);
      matching = hits->count();
    }
    emitOp(rec);
    return matching;
  }
  if (!st.coll.deleteByFilter(filter)) return std::unexpected(Err::Engine);
  auto after = st.coll.docCount();
  if (!after) return std::unexpected(Err::Engine);
  const uint64_t n = *before > *after ? *before - *after : 0;
  if (n != 0) {
    st.mutation_version.fetch_add(1, std::memory_order_acq_rel);
    emitOp(rec);
  }
  return n;
}

}  // namespace kvl::engine::local
