// Vector writes and reads by id: upsert, fetch, update and delete.
//
// A vector is one document of the served index: its id is the document id, its source holds the
// metadata members, then "vector" (the values as sent), then the namespace. Writes check every
// vector before anything is written, so a refused request leaves the index as it was.
#include <new>

#include <fmt/format.h>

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

// The served index's mapping, made from the first vector of the first upsert: the vector, the
// namespace, and a field per scalar metadata member of that vector.
json::Value indexBody(std::pmr::memory_resource& arena, const Ctx& ctx, uint32_t dims,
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
    for (const json::Member& m : meta->objectRef()) {
      if (reservedName(m.key)) continue;
      if (auto f = dialects::metadataField(arena, m.value)) p.set(m.key, *f);
    }
  }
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
std::string_view sourceOf(std::pmr::memory_resource& arena, const json::Value& item,
                          const json::Value& values, std::string_view ns) {
  json::Value src = json::obj(arena);
  auto& o = src.objectRef();
  if (const auto meta = json::get(item, "metadata"); meta && meta->isObject()) {
    o.reserve(meta->objectRef().size() + 2);
    for (const json::Member& m : meta->objectRef()) o.set(m.key, m.value);
  }
  o.set(kVectorField, values);
  o.set(kNsField, json::str(ns));
  auto text = json::stringify(arena, src);
  if (!text) throw std::bad_alloc();
  return *text;
}

// Creates the served index on the first upsert. Another first upsert creating it meanwhile is
// no failure. False after answering a failure.
bool ensureIndex(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp, uint32_t dims,
                 const json::Value& first) {
  if (ctx.engine->exists(ctx.index_name)) return true;
  auto made = ctx.engine->createIndex(arena, ctx.index_name, indexBody(arena, ctx, dims, first));
  if (made || made.error() == Err::IndexAlreadyExists) return true;
  if (made.error() == Err::AliasExists) {
    jerr(arena, rsp, 400, "index creation failed: an alias with the same name already exists");
  } else {
    jerr(arena, rsp, 500, "index creation failed");
  }
  return false;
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
  docs.reserve(items->size());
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
    docs.push_back({.id = *id, .source = sourceOf(arena, item, *values, ns)});
  }

  if (!existing) {
    if (!ensureIndex(ctx, arena, rsp, dims, first)) return;
    // On a raft node the index exists once the cluster applied its creation.
    if (const auto r = routes::settleTrackedWrite()) return jerr(arena, rsp, r->status, r->reason);
    // A concurrent first upsert may have made the index with its own dimension.
    const auto made = indexDims(*ctx.engine, ctx.index_name);
    if (made && *made != 0 && *made != dims)
      return jerr(arena, rsp, 400,
                  arenaFmt(arena, fmt::format("vectors have {} dimensions, the index has {}", dims,
                                              *made)));
  }

  auto out = ctx.engine->bulkIndexDocs(arena, ctx.index_name, docs);
  // An index deleted under the upsert is made again, as the first upsert makes it.
  for (int retry = 0; retry < 3 && !out && out.error() == Err::IndexNotFound; ++retry) {
    if (!ensureIndex(ctx, arena, rsp, dims, first)) return;
    out = ctx.engine->bulkIndexDocs(arena, ctx.index_name, docs);
  }
  if (const std::string_view full = Engine::noSpaceCause(out); !full.empty())
    return jerr(arena, rsp, 500, arenaFmt(arena, fmt::format("upsert failed: {}", full)));
  if (!out) {
    if (out.error() == Err::OutOfMemory) throw std::bad_alloc();
    if (out.error() == Err::IndexNotFound) return jerr(arena, rsp, 404, "index not found");
    // Known but not open: says why, as the main port does.
    if (out.error() == Err::Unavailable)
      return jerr(arena, rsp, 503,
                  json::copyText(arena, engine::local::Engine::unavailableReason()));
    return jerr(arena, rsp, 500, "upsert failed");
  }
  int64_t written = 0;
  const Engine::BulkDocOut* refused = nullptr;
  for (const Engine::BulkDocOut& r : *out) {
    if (!r.err)
      ++written;
    else if (refused == nullptr)
      refused = &r;
  }
  if (refused != nullptr) {
    // A partial write is no success: the client learns which vector was refused and why.
    const std::string_view why =
        refused->reason.empty() ? engine::local::errName(*refused->err) : refused->reason;
    return jerr(arena, rsp, 400,
                arenaFmt(arena, fmt::format("vector '{}' was not written: {} ({} of {} written)",
                                            refused->id, why, written, out->size())));
  }
  json::Value ans = json::obj(arena);
  ans.objectRef().appendUnique("upsertedCount", json::int_(written));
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
    auto got = ctx.engine->bulkGetDocs(arena, ctx.index_name, p.ids);
    if (!got && got.error() == Err::OutOfMemory) throw std::bad_alloc();
    if (!got && got.error() != Err::IndexNotFound) return jerr(arena, rsp, 500, "fetch failed");
    if (got) {
      for (size_t i = 0; i < p.ids.size(); ++i) {
        const auto& doc = (*got)[i];
        if (!doc) continue;
        const auto src = json::parse(arena, doc->source);
        if (!src) continue;
        // Vectors of another namespace are not there for this one; documents written
        // without a namespace belong to every one.
        if (const auto stored = json::getStr(*src, kNsField); stored && *stored != ns) continue;
        json::Value v = json::obj(arena);
        auto& o = v.objectRef();
        o.appendUnique("id", json::str(p.ids[i]));
        o.appendUnique("values", json::get(*src, kVectorField).value_or(json::arr(arena)));
        o.appendUnique("metadata", metadataOf(arena, *src));
        vectors.objectRef().set(p.ids[i], v);
      }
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
  const auto id = json::getStr(*body, "id");
  if (!id) return jerr(arena, rsp, 400, "id required");
  const auto values = json::get(*body, "values");
  if (values) {
    const uint32_t dims = indexDims(*ctx.engine, ctx.index_name).value_or(0);
    if (auto why = valuesProblem(arena, *id, *values, dims)) return jerr(arena, rsp, 400, *why);
  }

  const auto meta = json::get(*body, "setMetadata");
  // Read, changed and written by the engine, which keeps concurrent updates of the vector from
  // overwriting each other.
  const Engine::UpdateIn one{.id = *id};
  auto done = ctx.engine->updateDocs(
      arena, ctx.index_name, std::span(&one, 1),
      [&](size_t, const std::optional<Engine::GetResult>& cur) -> std::optional<std::string_view> {
        if (!cur) return std::nullopt;
        json::Value src = json::parse(arena, cur->source).value_or(json::Value{});
        if (!src.isObject()) src = json::obj(arena);
        auto& o = src.objectRef();
        if (values) o.set(kVectorField, *values);
        if (meta && meta->isObject()) {
          // Metadata cannot reach the stored vector or move the vector to another namespace.
          for (const json::Member& m : meta->objectRef())
            if (m.key != kVectorField && m.key != kNsField) o.set(m.key, m.value);
        }
        auto text = json::stringify(arena, src);
        if (!text) throw std::bad_alloc();
        return *text;
      });
  if (!done) {
    if (done.error().err == Err::OutOfMemory) throw std::bad_alloc();
    if (done.error().err == Err::IndexNotFound || done.error().err == Err::Unavailable)
      return jerrUnpinned(arena, rsp, done.error().err, "vector not found");
    return jerr(arena, rsp, 500, "update failed");
  }
  const auto& out = (*done)[0];
  if (!out) return jerr(arena, rsp, 404, "vector not found");
  if (out->err == Err::VersionConflict) return jerr(arena, rsp, 409, out->reason);
  if (out->err) {
    if (*out->err == Err::OutOfMemory) throw std::bad_alloc();
    return jerr(arena, rsp, 500, "update failed");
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
  // A store failure is reported; an index that does not exist yet has nothing to delete.
  auto finish = [&](std::optional<Err> err) {
    if (err == Err::OutOfMemory) throw std::bad_alloc();
    if (err && *err != Err::IndexNotFound) return jerr(arena, rsp, 500, "delete failed");
    sendOk(arena, rsp, json::obj(arena));
  };
  auto errOf = [](const auto& r) { return r ? std::nullopt : std::optional<Err>(r.error()); };

  if (const auto ids = json::get(*body, "ids"); ids && ids->isArray()) {
    // Ids are unique across namespaces, so the namespace plays no part here.
    std::pmr::vector<std::string_view> list(&arena);
    list.reserve(ids->arrayRef().size());
    for (const json::Value& v : ids->arrayRef())
      if (v.isString()) list.push_back(v.textValue());
    if (list.empty()) return finish(std::nullopt);
    return finish(errOf(eng.bulkDeleteDocs(arena, ctx.index_name, list)));
  }
  if (json::asBool(json::get(*body, "deleteAll").value_or(json::null())).value_or(false))
    return finish(errOf(eng.deleteByFilterCounted(ctx.index_name, namespaceClause(arena, ns))));
  const auto filter = json::get(*body, "filter");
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
