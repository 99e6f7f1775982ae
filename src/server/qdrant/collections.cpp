// Collection routes: a collection is an index whose vectors are knn_vector fields.
#include <string>

#include <fmt/format.h>

#include "engine/local.h"
#include "server/qdrant/internal.h"
#include "server/security.h"

namespace kvl::server::qdrant {

namespace {

namespace mp = index::mapping;
using engine::local::Err;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

std::string_view distanceToSpace(const json::Value& config) {
  const auto d = json::getStr(config, "distance");
  if (!d || equalsIgnoreCase(*d, "cosine")) return "cosinesimil";
  if (equalsIgnoreCase(*d, "dot")) return "innerproduct";
  return "l2";
}

std::string_view distanceName(mp::SpaceType t) {
  switch (t) {
    case mp::SpaceType::cosinesimil:
      return "Cosine";
    case mp::SpaceType::innerproduct:
      return "Dot";
    case mp::SpaceType::l2:
      return "Euclid";
  }
  return "Euclid";
}

constexpr int64_t kMaxDimension = 65536;
constexpr int64_t kMinM = 2;
constexpr int64_t kMaxM = 1024;
constexpr int64_t kMaxEfConstruct = 100000;

struct VectorParams {
  int64_t m = 24;
  int64_t ef_construct = 128;
  std::optional<std::string_view> quantization;
};

// One knn_vector property from a vector config; nothing when the config is unusable.
std::optional<json::Value> vectorProperty(Arena& arena, const json::Value& config,
                                          const VectorParams& p) {
  const auto size = json::get(config, "size");
  // The store builds no vector index outside these sizes; refusing here keeps that a client
  // error rather than a failed creation.
  if (!config.isObject() || !size || !size->isInt() || size->intValue() < 1 ||
      size->intValue() > kMaxDimension)
    return std::nullopt;
  // Graph parameters the store cannot build with are the request's fault too.
  if (p.m < kMinM || p.m > kMaxM || p.ef_construct < 1 || p.ef_construct > kMaxEfConstruct)
    return std::nullopt;
  json::Value params = json::obj(arena);
  params.objectRef().appendUnique("m", json::int_(p.m));
  params.objectRef().appendUnique("ef_construction", json::int_(p.ef_construct));
  if (p.quantization) params.objectRef().appendUnique("quantization", json::str(*p.quantization));
  json::Value method = json::obj(arena);
  method.objectRef().appendUnique("name", json::str("hnsw"));
  method.objectRef().appendUnique("parameters", params);
  json::Value prop = json::obj(arena);
  prop.objectRef().appendUnique("type", json::str("knn_vector"));
  prop.objectRef().appendUnique("dimension", *size);
  prop.objectRef().appendUnique("space_type", json::str(distanceToSpace(config)));
  prop.objectRef().appendUnique("method", method);
  return prop;
}

// Mapping errors caused by what the client sent are its own fault.
uint16_t mappingStatus(Err e) {
  return e == Err::BadMapping || e == Err::TooManyFields ? 400 : 500;
}

}  // namespace

void listCollections(Ctx& ctx, Arena& arena, http::Responder rsp, const security::ApiKey* key) {
  auto list = ctx.engine->listIndices(arena);
  if (!list) return fail(arena, rsp, 500, "engine error");
  json::Value cols = json::arr(arena);
  for (const auto& info : *list) {
    // A scoped key sees only the collections it may read.
    if (key != nullptr && key->role != security::Role::admin &&
        !security::allows(*key, info.name, false))
      continue;
    json::Value c = json::obj(arena);
    c.objectRef().appendUnique("name", json::str(info.name));
    cols.arrayRef().push_back(c);
  }
  json::Value r = json::obj(arena);
  r.objectRef().appendUnique("collections", cols);
  ok(arena, rsp, r);
}

void createCollection(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                      std::string_view body) {
  const auto parsed = json::parse(arena, body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(body, "bad json"));
  if (!parsed->isObject()) return fail(arena, rsp, 400, "vectors config required");

  VectorParams p;
  if (auto hnsw = json::get(*parsed, "hnsw_config"); hnsw && hnsw->isObject()) {
    if (auto m = json::get(*hnsw, "m"); m && m->isInt()) p.m = m->intValue();
    if (auto ef = json::get(*hnsw, "ef_construct"); ef && ef->isInt())
      p.ef_construct = ef->intValue();
  }
  if (auto q = json::get(*parsed, "quantization_config"); q && q->isObject()) {
    if (json::get(*q, "binary"))
      p.quantization = "rabitq";
    else if (json::get(*q, "scalar"))
      p.quantization = "int8";
  }

  const auto vectors = json::get(*parsed, "vectors");
  if (!vectors) return fail(arena, rsp, 400, "vectors config required");
  if (!vectors->isObject()) return fail(arena, rsp, 400, "bad vectors config");

  json::Value props = json::obj(arena);
  if (json::get(*vectors, "size")) {
    auto prop = vectorProperty(arena, *vectors, p);
    if (!prop) return fail(arena, rsp, 400, "bad vectors config");
    props.objectRef().appendUnique("vector", *prop);
  } else {
    for (const json::Member& mbr : vectors->objectRef()) {
      auto prop = vectorProperty(arena, mbr.value, p);
      if (!prop) return fail(arena, rsp, 400, "bad vectors config");
      props.objectRef().appendUnique(mbr.key, *prop);
    }
  }
  json::Value mappings = json::obj(arena);
  mappings.objectRef().appendUnique("properties", props);
  json::Value index_body = json::obj(arena);
  index_body.objectRef().appendUnique("mappings", mappings);

  auto made = ctx.engine->createIndex(arena, name, index_body);
  if (!made) {
    const Err e = made.error();
    if (e == Err::AliasExists) return fail(arena, rsp, 400, engine::local::Engine::kAliasNameTaken);
    return fail(arena, rsp, e == Err::IndexAlreadyExists ? 409 : mappingStatus(e),
                engine::local::errName(e));
  }
  ok(arena, rsp, json::boolean(true));
}

void deleteCollection(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name) {
  auto gone = ctx.engine->deleteIndex(arena, name);
  if (!gone) {
    const Err e = gone.error();
    return fail(arena, rsp, e == Err::IndexNotFound ? 404 : 500, engine::local::errName(e));
  }
  ok(arena, rsp, json::boolean(true));
}

void collectionInfo(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name) {
  auto pinned = ctx.engine->acquire(name);
  if (!pinned) return failUnpinned(arena, rsp, pinned.error());
  const engine::local::Pin st = std::move(*pinned);
  auto n = st->coll.docCount();
  if (!n) return fail(arena, rsp, 404, "collection not found");
  const auto count = json::int_(static_cast<int64_t>(*n));
  json::Value r = json::obj(arena);
  r.objectRef().appendUnique("status", json::str("green"));
  r.objectRef().appendUnique("points_count", count);
  r.objectRef().appendUnique("indexed_vectors_count", count);
  r.objectRef().appendUnique("vectors_count", count);
  // Only a single unnamed vector has parameters of this shape; one pin serves the count and
  // them, so they always describe the counted collection.
  if (const mp::FieldDef* f = st->snap().table.byPath("vector");
      f != nullptr && f->os_type == mp::OsType::knn_vector) {
    json::Value vec = json::obj(arena);
    vec.objectRef().appendUnique("size", json::int_(f->dims));
    vec.objectRef().appendUnique("distance", json::str(distanceName(f->space_type)));
    json::Value params = json::obj(arena);
    params.objectRef().appendUnique("vectors", vec);
    json::Value config = json::obj(arena);
    config.objectRef().appendUnique("params", params);
    r.objectRef().appendUnique("config", config);
  }
  ok(arena, rsp, r);
}

namespace {

// What a payload index declaration finds the field to be in the collection it names.
enum class FieldNow : uint8_t {
  unknown,     // the collection could not be pinned: the mapping change answers for it
  new_empty,   // not mapped, and the collection holds no points: the index covers every point
  new_filled,  // not mapped, but points exist that the index would not cover
  indexed,     // mapped with that type and a column to filter on
  unindexed,   // mapped with that type but without a column (mapped once points existed)
  other,       // mapped with another type: the mapping change refuses it
};

FieldNow fieldNow(Ctx& ctx, std::string_view collection, std::string_view field, mp::OsType type) {
  auto pinned = ctx.engine->acquire(collection);
  if (!pinned) return FieldNow::unknown;
  const engine::local::Pin st = std::move(*pinned);
  if (const mp::FieldDef* f = st->snap().table.byPath(field)) {
    if (f->os_type != type) return FieldNow::other;
    return f->hasColumn() ? FieldNow::indexed : FieldNow::unindexed;
  }
  auto points = st->coll.docCount();
  return points && *points == 0 ? FieldNow::new_empty : FieldNow::new_filled;
}

// The refusal of an index that would not cover the points already in the collection.
void refuseLateIndex(Arena& arena, http::Responder rsp, std::string_view field) {
  auto quoted = json::stringify(arena, json::str(field));
  fail(arena, rsp, 400,
       json::copyText(arena,
                      fmt::format("payload index on {} not created: the collection already holds "
                                  "points, and an index declared now would not cover them; create "
                                  "the collection again, declare the index, then upsert the points",
                                  quoted ? *quoted : std::string_view("?"))));
}

}  // namespace

void createPayloadIndex(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                        std::string_view body) {
  const auto parsed = json::parse(arena, body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(body, "bad json"));
  const auto field = json::getStr(*parsed, "field_name");
  if (!field) return fail(arena, rsp, 400, "field_name required");

  const std::string_view schema = json::getStr(*parsed, "field_schema").value_or("keyword");
  std::string_view type = "keyword";
  if (schema == "integer")
    type = "long";
  else if (schema == "float")
    type = "double";
  else if (schema == "bool")
    type = "boolean";
  else if (schema == "text")
    type = "text";
  else if (schema == "datetime")
    type = "date";

  // The store builds a payload field's index with the collection: one declared once points
  // exist would cover only the points upserted after it, so a filter on it would silently
  // leave out the others. Such a declaration is refused; the same one again is a no-op.
  switch (fieldNow(ctx, name, *field, mp::parseOsType(type))) {
    case FieldNow::indexed:
      return ok(arena, rsp, operationAnswer(arena));
    case FieldNow::new_filled:
    case FieldNow::unindexed:
      return refuseLateIndex(arena, rsp, *field);
    case FieldNow::unknown:
    case FieldNow::new_empty:
    case FieldNow::other:
      break;
  }

  json::Value def = json::obj(arena);
  def.objectRef().appendUnique("type", json::str(type));
  json::Value props = json::obj(arena);
  props.objectRef().appendUnique(*field, def);
  json::Value mapping = json::obj(arena);
  mapping.objectRef().appendUnique("properties", props);
  auto put = ctx.engine->putMapping(arena, name, mapping);
  if (!put) {
    const Err e = put.error();
    return fail(arena, rsp, e == Err::IndexNotFound ? 404 : mappingStatus(e),
                engine::local::errName(e));
  }
  // A point upserted between the look above and the change leaves the field without an index;
  // the declaration did not take effect, and says so.
  if (fieldNow(ctx, name, *field, mp::parseOsType(type)) == FieldNow::unindexed)
    return refuseLateIndex(arena, rsp, *field);
  ok(arena, rsp, operationAnswer(arena));
}

}  // namespace kvl::server::qdrant
