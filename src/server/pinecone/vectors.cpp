// Vector writes and reads by id: upsert, fetch, update and delete.
//
// A vector is one document of the served index, under its document id (docId: the vector's id
// in the default namespace, a form of namespace and id in any other); its source holds the
// metadata members, then "vector" (the values as sent), then the namespace. Writes check every
// vector before anything is written, so a refused request leaves the index as it was.
#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "search/filter.h"
#include "server/dialects/batch.h"
#include "server/dialects/metadata.h"
#include "server/pinecone/internal.h"
#include "server/routes.h"

namespace kvl::server::pinecone {

using engine::local::Engine;
using engine::local::Err;

namespace {

std::string_view arenaFmt(std::pmr::memory_resource& arena, std::string_view s) {
  return json::copyText(arena, s);
}

// Metadata names that cannot become fields of the index: the stored vector and namespace, and
// the columns every document has.
bool reservedName(std::string_view k) {
  return k.empty() || k == kVectorField || k == kNsField || k == "_source" || k == "_seq" ||
         k == "_version";
}

std::string_view spaceOf(std::string_view metric) {
  if (metric == "euclidean") return "l2";
  if (metric == "dotproduct") return "innerproduct";
  return "cosinesimil";
}

// A field per scalar metadata member of `members` (a vector's metadata, or its stored source):
// what the first upsert maps, and what a later one brings that the index lacks.
json::Value metadataProperties(std::pmr::memory_resource& arena, const json::Value& members) {
  json::Value props = json::obj(arena);
  if (const json::Object* o = members.asObject()) {
    for (const json::Member& m : *o) {
      if (reservedName(m.key)) continue;
      if (auto f = dialects::metadataField(arena, m.value)) props.objectRef().set(m.key, *f);
    }
  }
  return props;
}

// The properties of the served index, made from the first vector of the first upsert: the
// vector, the namespace, and a field per scalar metadata member of that vector.
json::Value indexProperties(std::pmr::memory_resource& arena, const Ctx& ctx, uint32_t dims,
                            const json::Value& first) {
  json::Value props = json::obj(arena);
  auto& p = props.objectRef();
  json::Value vec = json::obj(arena);
  vec.objectRef().appendUnique("type", json::str("knn_vector"));
  vec.objectRef().appendUnique("dimension", json::int_(dims));
  vec.objectRef().appendUnique("space_type", json::str(spaceOf(ctx.metric)));
  p.appendUnique(kVectorField, vec);
  json::Value ns = json::obj(arena);
  ns.objectRef().appendUnique("type", json::str("keyword"));
  p.appendUnique(kNsField, ns);
  if (const auto meta = json::get(first, "metadata"); meta && meta->isObject()) {
    for (const json::Member& m : metadataProperties(arena, *meta).objectRef())
      p.set(m.key, m.value);
  }
  return props;
}

json::Value indexBody(std::pmr::memory_resource& arena, const json::Value& props) {
  json::Value mappings = json::obj(arena);
  mappings.objectRef().appendUnique("properties", props);
  json::Value body = json::obj(arena);
  body.objectRef().appendUnique("mappings", mappings);
  return body;
}

// The dimension of the served index's vectors: none without the index, 0 when it has no
// vector field.
std::optional<uint32_t> indexDims(Engine& eng, std::string_view name) {
  auto st = eng.acquire(name);
  if (!st) return std::nullopt;
  const engine::local::Pin pin = std::move(*st);
  const auto* f = vectorField(pin->snap().table);
  return f == nullptr ? 0 : f->dims;
}

bool allFloats(const json::Array& a) {
  for (const json::Value& v : a)
    if (!fitsFloat(v)) return false;
  return true;
}

// Why `values` cannot be stored as a vector of `dims` dimensions; nothing when it can.
std::optional<std::string_view> valuesProblem(std::pmr::memory_resource& arena, std::string_view id,
                                              const json::Value& values, uint32_t dims) {
  const json::Array* a = values.asArray();
  if (a == nullptr) return arenaFmt(arena, fmt::format("vector '{}': values must be an array", id));
  if (!allFloats(*a))
    return arenaFmt(
        arena,
        fmt::format("vector '{}': values must be numbers within the 32-bit float range", id));
  if (dims != 0 && a->size() != dims)
    return arenaFmt(
        arena, fmt::format("vector '{}' has {} dimensions, the index has {}", id, a->size(), dims));
  return std::nullopt;
}

// The stored source of one vector: metadata members in order, then the values and the
// namespace (which win over metadata members of the same names, keeping their places).
json::Value sourceOf(std::pmr::memory_resource& arena, const json::Value& item,
                     const json::Value& values, std::string_view ns) {
  json::Value src = json::obj(arena);
  auto& o = src.objectRef();
  if (const auto meta = json::get(item, "metadata"); meta && meta->isObject()) {
    o.reserve(meta->objectRef().size() + 2);
    for (const json::Member& m : meta->objectRef()) o.set(m.key, m.value);
  }
  o.set(kVectorField, values);
  o.set(kNsField, json::str(ns));
  return src;
}

std::string_view serialise(std::pmr::memory_resource& arena, const json::Value& v) {
  auto text = json::stringify(arena, v);
  if (!text) throw std::bad_alloc();
  return *text;
}

// Whether the member `key` of `body` is given (present and not null).
bool given(const json::Value& body, std::string_view key) {
  const auto v = json::get(body, key);
  return v && !v->isNull();
}

// The refusal of a vector whose record could not be written; nothing of the request was.
void answerRefused(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view id,
                   std::string_view why) {
  jerr(arena, rsp, 400,
       arenaFmt(arena, fmt::format("vector '{}' was refused: {}; nothing was written", id, why)));
}

// Creates the served index on the first upsert. Another first upsert creating it meanwhile is
// no failure. False after answering a failure.
bool ensureIndex(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                 const json::Value& props) {
  if (ctx.engine->exists(ctx.index_name)) return true;
  auto made = ctx.engine->createIndex(arena, ctx.index_name, indexBody(arena, props));
  if (made || made.error() == Err::IndexAlreadyExists) return true;
  if (made.error() == Err::AliasExists) {
    jerr(arena, rsp, 400, "index creation failed: an alias with the same name already exists");
  } else if (made.error() == Err::MappingLimit) {
    jerr(arena, rsp, 400,
         arenaFmt(arena, fmt::format("index creation failed: {}", made.error().reason)));
  } else {
    jerr(arena, rsp, 500, "index creation failed");
  }
  return false;
}

// A vector stored under its own id in a namespace other than the default, as every vector was
// before namespaces had document ids of their own (docId).
struct Earlier {
  std::string_view id;  // its id, also its document id
  std::string_view ns;
  int64_t seq = 0;  // its sequence number when read
};

// Those of the ids `ids` (distinct, none of them of docId's form) that hold such a vector. An
// index whose namespace field has no column never held a namespace of its own, so it has none.
std::expected<std::pmr::vector<Earlier>, Err> earlierVectors(
    Ctx& ctx, std::pmr::memory_resource& arena, std::span<const std::string_view> ids) {
  std::pmr::vector<Earlier> out(&arena);
  if (ids.empty()) return out;
  auto st = ctx.engine->acquire(ctx.index_name);
  if (!st) return out;  // the write reports what is wrong with the index
  const engine::local::Pin pin = std::move(*st);
  const auto* field = search::filter::fieldOf(pin->snap().table, kNsField);
  if (field == nullptr || !field->hasColumn()) return out;
  // Only the namespace and the sequence number are read: the common upsert finds none, or
  // vectors of the default namespace.
  const std::string_view cols[] = {field->col, "_seq"};
  auto docs = pin->coll.fetchFields({.ids = ids, .cols = cols});
  if (!docs) {
    if (docs.error() == store::Err::OutOfMemory) throw std::bad_alloc();
    return std::unexpected(Err::Engine);
  }
  const std::string col(field->col);
  for (size_t i = 0; i < docs->count(); ++i) {
    const store::DocView d = docs->at(i);
    const auto pk = d.pk(arena);
    const auto ns = d.getString(arena, col.c_str());
    if (!pk || !ns || ns->empty()) continue;
    out.push_back({.id = *pk, .ns = *ns, .seq = d.getInt64("_seq").value_or(0)});
  }
  return out;
}

// The batch an upsert writes: its vectors (`docs`, under their document ids, for the vector ids
// `ids` of the namespace `ns`), and what it must do about an earlier vector (Earlier) at one of
// those ids:
//  - the one the upsert replaces (of its namespace): the new vector goes under its document id,
//    and the earlier document is deleted;
//  - one of another namespace where the upsert writes the default namespace's vector of that
//    id, whose document id is that very id: it first moves to its own document id (unless a
//    document is there already, which makes it a stale copy), and the write replaces it.
// Each on condition that the earlier document is still as read: one written meanwhile fails
// the batch with VersionConflict rather than be lost. So no upsert removes a vector of another
// namespace, and no vector is stored twice.
std::expected<std::pmr::vector<Engine::BulkDocIn>, Err> upsertBatch(
    Ctx& ctx, std::pmr::memory_resource& arena, std::span<const Engine::BulkDocIn> docs,
    std::span<const std::string_view> ids, std::string_view ns) {
  std::pmr::vector<Engine::BulkDocIn> batch(docs.begin(), docs.end(), &arena);
  std::pmr::vector<std::string_view> own(&arena);
  own.reserve(ids.size());
  for (std::string_view id : ids)
    if (vectorId(id) == id) own.push_back(id);
  std::ranges::sort(own);
  own.erase(std::unique(own.begin(), own.end()), own.end());
  auto earlier = earlierVectors(ctx, arena, own);
  if (!earlier) return std::unexpected(earlier.error());
  if (earlier->empty()) return batch;

  const auto precond = [](int64_t seq) {
    return engine::local::Precond{.seq_no = seq, .primary_term = 1};
  };
  // The first write of `id` in the batch.
  const auto firstWrite = [&](std::string_view id) -> Engine::BulkDocIn* {
    for (Engine::BulkDocIn& d : batch)
      if (!d.remove && d.id == id) return &d;
    return nullptr;
  };
  std::pmr::vector<Engine::BulkDocIn> before(&arena);
  std::pmr::vector<Engine::BulkDocIn> after(&arena);
  for (const Earlier& e : *earlier) {
    if (e.ns == ns) {
      after.push_back({.id = e.id, .precond = precond(e.seq), .remove = true});
      continue;
    }
    Engine::BulkDocIn* replacing = firstWrite(e.id);
    if (replacing == nullptr) continue;  // the upsert writes elsewhere: nothing meets it
    const std::string_view moved_to = docId(arena, e.ns, e.id);
    const std::string_view both[] = {e.id, moved_to};
    auto got = ctx.engine->bulkGetDocs(arena, ctx.index_name, both);
    if (!got) return std::unexpected(got.error().err);
    if (!(*got)[0]) continue;  // gone meanwhile
    if (!(*got)[1]) {
      before.push_back({.id = moved_to, .source = (*got)[0]->source, .infer = &metadataProperties});
    }
    replacing->precond = precond((*got)[0]->seq);
  }
  if (before.empty() && after.empty()) return batch;
  before.insert(before.end(), batch.begin(), batch.end());
  before.insert(before.end(), after.begin(), after.end());
  return before;
}

}  // namespace

void upsert(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
            http::Responder rsp) {
  const auto body = json::parse(arena, req.body);
  if (!body) return jerr(arena, rsp, 400, json::notParsedReason(req.body, "bad json"));
  const auto vectors = json::get(*body, "vectors");
  if (!vectors) return jerr(arena, rsp, 400, "vectors required");
  const json::Array* items = vectors->asArray();
  if (items == nullptr || items->empty())
    return jerr(arena, rsp, 400, "vectors must be a non-empty array");
  const std::string_view ns = storedNs(json::getStr(*body, "namespace").value_or(""));
  if (!usableNs(ns)) return jerr(arena, rsp, 400, kNulNamespace);
  const json::Value& first = items->front();
  const auto first_values = json::get(first, "values");
  if (!first.isObject() || !first_values) return jerr(arena, rsp, 400, "values required");
  if (!first_values->isArray()) return jerr(arena, rsp, 400, "values must be an array");

  // The dimension every vector must have: the index's, or the first vector's before the index
  // exists.
  const std::optional<uint32_t> existing = indexDims(*ctx.engine, ctx.index_name);
  uint32_t dims = existing.value_or(0);
  if (dims == 0) dims = static_cast<uint32_t>(first_values->arrayRef().size());
  if (dims == 0) return jerr(arena, rsp, 400, "values must not be empty");

  std::pmr::vector<Engine::BulkDocIn> docs(&arena);
  std::pmr::vector<json::Value> sources(&arena);
  std::pmr::vector<std::string_view> ids(&arena);
  docs.reserve(items->size());
  sources.reserve(items->size());
  ids.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    const json::Value& item = (*items)[i];
    const auto id = json::getStr(item, "id");
    if (!item.isObject() || !id)
      return jerr(arena, rsp, 400, arenaFmt(arena, fmt::format("vectors[{}]: id required", i)));
    if (auto why = engine::local::docIdProblem(*id))
      return jerr(arena, rsp, 400, arenaFmt(arena, fmt::format("vectors[{}]: {}", i, *why)));
    const auto values = json::get(item, "values");
    if (!values)
      return jerr(arena, rsp, 400,
                  arenaFmt(arena, fmt::format("vector '{}': values required", *id)));
    if (auto why = valuesProblem(arena, *id, *values, dims)) return jerr(arena, rsp, 400, *why);
    // Sparse values have no field to go to: storing the dense part alone would answer success
    // for a vector that sparse queries could never find.
    if (given(item, "sparseValues"))
      return jerr(arena, rsp, 400,
                  arenaFmt(arena, fmt::format("vector '{}': sparse values are not served", *id)));
    if (given(item, "metadata") && !json::get(item, "metadata")->isObject())
      return jerr(arena, rsp, 400,
                  arenaFmt(arena, fmt::format("vector '{}': metadata must be an object", *id)));
    const std::string_view doc_id = docId(arena, ns, *id);
    if (engine::local::docIdProblem(doc_id)) {
      return jerr(arena, rsp, 400,
                  arenaFmt(arena, fmt::format("vectors[{}]: the id and the namespace take {} "
                                              "bytes together, more than the {} they may take",
                                              i, doc_id.size(), engine::local::kMaxIdBytes)));
    }
    sources.push_back(sourceOf(arena, item, *values, ns));
    ids.push_back(*id);
    docs.push_back(
        {.id = doc_id, .source = serialise(arena, sources.back()), .infer = &metadataProperties});
  }

  const json::Value props = indexProperties(arena, ctx, dims, first);
  if (!existing) {
    // The index is made from the first vector: a later vector it cannot take refuses the upsert
    // before the index exists.
    if (auto bad = dialects::mappingProblem(nullptr, &props, sources))
      return answerRefused(arena, rsp, ids[bad->pos], bad->reason);
    if (!ensureIndex(ctx, arena, rsp, props)) return;
    // On a raft node the index exists once the cluster applied its creation.
    if (const auto r = routes::settleTrackedWrite()) return jerr(arena, rsp, r->status, r->reason);
    // A concurrent first upsert may have made the index with its own dimension.
    const auto made = indexDims(*ctx.engine, ctx.index_name);
    if (made && *made != 0 && *made != dims)
      return jerr(arena, rsp, 400,
                  arenaFmt(arena, fmt::format("vectors have {} dimensions, the index has {}", dims,
                                              *made)));
  }

  // Every vector is checked before any is written: a refused upsert changes nothing.
  constexpr auto kWhole = Engine::BulkMode::all_or_nothing;
  const auto write = [&]() -> std::expected<std::vector<Engine::BulkDocOut>, Err> {
    auto batch = upsertBatch(ctx, arena, docs, ids, ns);
    if (!batch) return std::unexpected(batch.error());
    if (batch->size() == docs.size())
      return ctx.engine->bulkIndexDocs(arena, ctx.index_name, *batch, kWhole);
    auto mixed = ctx.engine->bulkWriteDocs(arena, ctx.index_name, *batch, kWhole);
    if (!mixed) return std::unexpected(mixed.error().err);
    return std::move(*mixed);
  };
  // An earlier vector the batch moves or replaces that changed meanwhile fails it whole: it is
  // read and planned again.
  const auto overtaken = [](const auto& r) {
    const Engine::BulkDocOut* refused = r ? Engine::firstRefused(*r) : nullptr;
    return refused != nullptr && refused->err == Err::VersionConflict;
  };
  auto out = write();
  for (int retry = 0; retry < 3 && overtaken(out); ++retry) out = write();
  // An index deleted under the upsert is made again, as the first upsert makes it.
  for (int retry = 0; retry < 3 && !out && out.error() == Err::IndexNotFound; ++retry) {
    if (!ensureIndex(ctx, arena, rsp, props)) return;
    out = write();
  }
  if (const std::string_view full = Engine::noSpaceCause(out); !full.empty())
    return jerr(arena, rsp, 500, arenaFmt(arena, fmt::format("upsert failed: {}", full)));
  // Known but not open: says why, as the main port does; write-blocked: names the block.
  if (!out) return jerrEngine(arena, rsp, ctx, out.error(), "upsert failed", "index not found");
  if (const Engine::BulkDocOut* refused = Engine::firstRefused(*out)) {
    if (refused->err == Err::OutOfMemory) throw std::bad_alloc();
    // The store's own refusal of an encoded vector is the server's fault, not the request's;
    // its text may quote stored values.
    if (refused->err == Err::Engine) {
      return jerr(arena, rsp, 500,
                  arenaFmt(arena, fmt::format("upsert failed: {}",
                                              engine::local::publicErrorText(refused->reason))));
    }
    if (refused->err == Err::VersionConflict)
      return jerr(arena, rsp, 409,
                  "upsert failed: the vectors changed while it was written; retry");
    // The engine's reasons for a refused vector are its own texts, naming the field.
    return answerRefused(
        arena, rsp, vectorId(refused->id),
        refused->reason.empty() ? engine::local::errName(*refused->err) : refused->reason);
  }
  json::Value ans = json::obj(arena);
  ans.objectRef().appendUnique("upsertedCount", json::int_(static_cast<int64_t>(docs.size())));
  sendOk(arena, rsp, ans);
}

void fetch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
           http::Responder rsp) {
  const QueryParams p = readQuery(arena, req.query());
  const std::string_view asked = p.ns.value_or("");
  const std::string_view ns = storedNs(asked);
  if (!usableNs(ns)) return jerr(arena, rsp, 400, kNulNamespace);
  json::Value vectors = json::obj(arena);
  if (!p.ids.empty()) {
    auto got = locate(ctx, arena, p.ids, ns);
    if (!got && got.error().err == Err::OutOfMemory) throw std::bad_alloc();
    if (!got) return jerr(arena, rsp, 500, "fetch failed");
    for (size_t i = 0; i < p.ids.size(); ++i) {
      const auto& found = (*got)[i];
      if (!found || !found->source) continue;
      const json::Value& src = *found->source;
      json::Value v = json::obj(arena);
      auto& o = v.objectRef();
      o.appendUnique("id", json::str(p.ids[i]));
      o.appendUnique("values", json::get(src, kVectorField).value_or(json::arr(arena)));
      o.appendUnique("metadata", metadataOf(arena, src));
      vectors.objectRef().set(p.ids[i], v);
    }
  }
  json::Value ans = json::obj(arena);
  ans.objectRef().appendUnique("vectors", vectors);
  ans.objectRef().appendUnique("namespace", json::str(asked));
  sendOk(arena, rsp, ans);
}

void update(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
            http::Responder rsp) {
  const auto body = json::parse(arena, req.body);
  if (!body) return jerr(arena, rsp, 400, json::notParsedReason(req.body, "bad json"));
  // What the update is not built to do is refused before anything is read or written.
  if (given(*body, "filter")) return jerr(arena, rsp, 400, "update by filter is not served");
  if (json::asBool(json::get(*body, "dryRun").value_or(json::null())).value_or(false))
    return jerr(arena, rsp, 400, "dryRun is not served (it belongs to update by filter)");
  const auto id = json::getStr(*body, "id");
  if (!id) return jerr(arena, rsp, 400, "id required");
  if (given(*body, "sparseValues")) return jerr(arena, rsp, 400, "sparse values are not served");
  const auto meta = json::get(*body, "setMetadata");
  if (meta && !meta->isNull() && !meta->isObject())
    return jerr(arena, rsp, 400, "setMetadata must be an object");
  const std::string_view ns = storedNs(json::getStr(*body, "namespace").value_or(""));
  if (!usableNs(ns)) return jerr(arena, rsp, 400, kNulNamespace);
  const auto values = json::get(*body, "values");
  if (values) {
    const uint32_t dims = indexDims(*ctx.engine, ctx.index_name).value_or(0);
    if (auto why = valuesProblem(arena, *id, *values, dims)) return jerr(arena, rsp, 400, *why);
  }

  // Read, changed and written by the engine, which keeps concurrent updates of the vector from
  // overwriting each other. The vector is looked for as locate does: under its document id,
  // then under its own id where vectors were stored before namespaces had document ids.
  const auto merge =
      [&](size_t, const std::optional<Engine::GetResult>& cur) -> std::optional<std::string_view> {
    if (!cur) return std::nullopt;
    json::Value src = json::parse(arena, cur->source).value_or(json::Value{});
    if (!src.isObject()) src = json::obj(arena);
    // A vector of another namespace is not there for this one (as for fetch).
    if (!inNamespace(json::getStr(src, kNsField), ns)) return std::nullopt;
    auto& o = src.objectRef();
    if (values) o.set(kVectorField, *values);
    if (meta && meta->isObject()) {
      // Metadata cannot reach the stored vector or move the vector to another namespace.
      for (const json::Member& m : meta->objectRef())
        if (m.key != kVectorField && m.key != kNsField) o.set(m.key, m.value);
    }
    return serialise(arena, src);
  };
  const std::string_view doc_id = docId(arena, ns, *id);
  Engine::UpdateIn one{.id = doc_id, .infer = &metadataProperties};
  auto done = ctx.engine->updateDocs(arena, ctx.index_name, std::span(&one, 1), merge);
  if (done && !(*done)[0] && doc_id != *id && vectorId(*id) == *id) {
    one.id = *id;
    done = ctx.engine->updateDocs(arena, ctx.index_name, std::span(&one, 1), merge);
  }
  if (!done)
    return jerrEngine(arena, rsp, ctx, done.error().err, "update failed", "vector not found");
  const auto& out = (*done)[0];
  if (!out) return jerr(arena, rsp, 404, "vector not found");
  if (out->err == Err::VersionConflict) return jerr(arena, rsp, 409, out->reason);
  if (out->err) {
    if (*out->err == Err::OutOfMemory) throw std::bad_alloc();
    // The merged vector is one the index cannot take (a list where a field holds one value,
    // say): the request's to change.
    if (*out->err == Err::BadDocument || *out->err == Err::BadId)
      return answerRefused(arena, rsp, *id,
                           out->reason.empty() ? engine::local::errName(*out->err) : out->reason);
    return jerrEngine(arena, rsp, ctx, *out->err, "update failed", "vector not found");
  }
  sendOk(arena, rsp, json::obj(arena));
}

void deleteVectors(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp) {
  const auto body = json::parse(arena, req.body);
  if (!body) return jerr(arena, rsp, 400, json::notParsedReason(req.body, "bad json"));
  if (!body->isObject()) return jerr(arena, rsp, 400, "ids, deleteAll or filter required");
  const std::string_view ns = storedNs(json::getStr(*body, "namespace").value_or(""));
  if (!usableNs(ns)) return jerr(arena, rsp, 400, kNulNamespace);
  Engine& eng = *ctx.engine;
  // A failure is reported (a write block as the refusal naming it); an index that does not
  // exist yet has nothing to delete.
  auto finish = [&](std::optional<Err> err) {
    if (err && *err != Err::IndexNotFound)
      return jerrEngine(arena, rsp, ctx, *err, "delete failed", "index not found");
    sendOk(arena, rsp, json::obj(arena));
  };
  auto errOf = [](const auto& r) { return r ? std::nullopt : std::optional<Err>(r.error()); };
  // The deletions by id: a vector moved to another namespace since it was read (its condition
  // failed) stays, as it should; any other id the engine did not delete fails the request.
  auto idErrOf = [](const auto& r) -> std::optional<Err> {
    if (!r) return r.error().err;
    for (const Engine::BulkDelOut& d : *r)
      if (d.err && *d.err != Err::VersionConflict && *d.err != Err::BadId) return *d.err;
    return std::nullopt;
  };

  const auto ids = json::get(*body, "ids");
  const bool by_ids = ids && ids->isArray();
  const bool all =
      json::asBool(json::get(*body, "deleteAll").value_or(json::null())).value_or(false);
  const auto filter = json::get(*body, "filter");
  // One way of choosing what goes: given two, either would delete what the other spares.
  if (int(by_ids) + int(all) + int(given(*body, "filter")) > 1)
    return jerr(arena, rsp, 400, "ids, deleteAll and filter exclude each other: give one");

  if (by_ids) {
    std::pmr::vector<std::string_view> list(&arena);
    list.reserve(ids->arrayRef().size());
    for (size_t i = 0; i < ids->arrayRef().size(); ++i) {
      const json::Value& v = ids->arrayRef()[i];
      if (!v.isString())
        return jerr(arena, rsp, 400, arenaFmt(arena, fmt::format("ids[{}] must be a string", i)));
      list.push_back(v.textValue());
    }
    if (list.empty()) return finish(std::nullopt);
    // Only vectors of the namespace go, each on condition that it is still the vector read, so
    // that one written meanwhile stays.
    auto found = locate(ctx, arena, list, ns);
    if (!found) return finish(found.error().err);
    std::pmr::vector<Engine::BulkDelIn> dels(&arena);
    for (const auto& f : *found) {
      if (!f) continue;
      dels.push_back({.id = f->doc_id,
                      .precond = engine::local::Precond{.seq_no = f->doc.seq, .primary_term = 1}});
    }
    if (dels.empty()) return finish(std::nullopt);
    return finish(idErrOf(eng.bulkDeleteDocs(arena, ctx.index_name, dels)));
  }
  if (all)
    return finish(errOf(eng.deleteByFilterCounted(ctx.index_name, namespaceClause(arena, ns))));
  if (!filter) return jerr(arena, rsp, 400, "ids, deleteAll or filter required");

  // A delete by filter must name what goes: a filter that adds no condition would empty the
  // whole namespace, which deleteAll says explicitly.
  const PcFilter pc = pcFilter(arena, *filter);
  if (!pc.skipped.empty())
    return answerFilterFailure(arena, rsp,
                               {.kind = FilterFailure::Kind::Unreadable, .reason = pc.skipped}, {});
  if (pc.node == nullptr)
    return jerr(arena, rsp, 400, "filter adds no condition (use deleteAll to empty a namespace)");

  std::optional<std::string_view> expr;
  {
    auto st = eng.acquire(ctx.index_name);
    if (!st) return jerrUnpinned(arena, rsp, st.error(), "index not found");
    const engine::local::Pin pin = std::move(*st);
    auto built = buildFilter(arena, pin->snap().table, ns, &*filter, ctx.limits.max_clauses);
    if (!built) return answerFilterFailure(arena, rsp, built.error(), "unsupported filter");
    expr = *built;
  }
  if (!expr) return finish(std::nullopt);  // no vector can match
  finish(errOf(eng.deleteByFilterCounted(ctx.index_name, *expr)));
}

}  // namespace kvl::server::pinecone
