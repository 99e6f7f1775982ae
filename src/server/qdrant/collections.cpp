// Collection routes: a collection is an index whose vectors are knn_vector fields.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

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

// The space of a vector config's "distance"; nothing for a distance the store does not rank
// by. Manhattan (L1) is one of those: building it as Euclid would rank by another measure and
// report it as asked.
std::optional<std::string_view> distanceToSpace(const json::Value& config) {
  const auto d = json::get(config, "distance");
  if (!d || d->isNull()) return "cosinesimil";
  if (!d->isString()) return std::nullopt;
  const std::string_view name = d->textValue();
  if (equalsIgnoreCase(name, "cosine")) return "cosinesimil";
  if (equalsIgnoreCase(name, "dot")) return "innerproduct";
  if (equalsIgnoreCase(name, "euclid")) return "l2";
  return std::nullopt;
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
// The graph's build width: at least 4, as the peer takes it (and its clients check it in
// collection information), at most what the store builds in reasonable time.
constexpr int64_t kMinEfConstruct = 4;
constexpr int64_t kMaxEfConstruct = 100000;

struct VectorParams {
  int64_t m = 24;
  int64_t ef_construct = 128;
  std::optional<std::string_view> quantization;
};

// One knn_vector property from a vector config, or why the config cannot be built.
std::expected<json::Value, std::string_view> vectorProperty(Arena& arena, const json::Value& config,
                                                            const VectorParams& p) {
  const auto size = json::get(config, "size");
  // The store builds no vector index outside these sizes; refusing here keeps that a client
  // error rather than a failed creation.
  if (!config.isObject() || !size || !size->isInt() || size->intValue() < 1 ||
      size->intValue() > kMaxDimension)
    return std::unexpected("bad vectors config");
  // Graph parameters the store cannot build with are the request's fault too.
  if (p.m < kMinM || p.m > kMaxM || p.ef_construct < kMinEfConstruct ||
      p.ef_construct > kMaxEfConstruct)
    return std::unexpected("bad vectors config");
  const auto space = distanceToSpace(config);
  if (!space)
    return std::unexpected(
        "bad vectors config: distance must be Cosine, Dot or Euclid (Manhattan is not "
        "supported)");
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
  prop.objectRef().appendUnique("space_type", json::str(*space));
  prop.objectRef().appendUnique("method", method);
  return prop;
}

// Mapping errors caused by what the client sent are its own fault.
uint16_t mappingStatus(Err e) {
  return e == Err::BadMapping || e == Err::TooManyFields || e == Err::MappingLimit ? 400 : 500;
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
    if (!prop) return fail(arena, rsp, 400, prop.error());
    props.objectRef().appendUnique("vector", *prop);
  } else {
    for (const json::Member& mbr : vectors->objectRef()) {
      auto prop = vectorProperty(arena, mbr.value, p);
      if (!prop) return fail(arena, rsp, 400, prop.error());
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
    // Deleting what is not there deleted nothing: the result says so, as clients that drop a
    // collection before creating it expect, rather than failing their first step.
    if (e == Err::IndexNotFound) return ok(arena, rsp, json::boolean(false));
    return failEngine(arena, rsp, e, name, engine::local::errName(e));
  }
  ok(arena, rsp, json::boolean(true));
}

namespace {

// The payload index type a mapped field answers as; empty for fields that are no payload
// (vectors, sparse vectors).
std::string_view payloadType(mp::OsType t) {
  switch (t) {
    case mp::OsType::keyword:
      return "keyword";
    case mp::OsType::long_:
    case mp::OsType::integer:
    case mp::OsType::short_:
    case mp::OsType::byte:
      return "integer";
    case mp::OsType::float_:
    case mp::OsType::double_:
      return "float";
    case mp::OsType::boolean:
      return "bool";
    case mp::OsType::text:
      return "text";
    case mp::OsType::date:
      return "datetime";
    default:
      return {};
  }
}

json::Value vectorParams(Arena& arena, const mp::FieldDef& f) {
  json::Value vec = json::obj(arena);
  vec.objectRef().appendUnique("size", json::int_(f.dims));
  vec.objectRef().appendUnique("distance", json::str(distanceName(f.space_type)));
  return vec;
}

// The store's own write buffer, which its log runs ahead of; 64 MiB unless configured. A
// buffer under 1 MiB still shows 1, the least a log segment may hold.
int64_t walCapacityMb() {
  const uint64_t bytes = store::default_max_buffer_bytes.load(std::memory_order_relaxed);
  return std::max<int64_t>(static_cast<int64_t>((bytes != 0 ? bytes : uint64_t{64} << 20) >> 20),
                           1);
}

// Settings the store has no counterpart of, shown as the peer's defaults: each lies within
// the bounds of the peer's schema (vacuum_min_vector_number at least 100, full_scan_threshold
// at least 10).
constexpr int64_t kShownFullScanThreshold = 10000;
constexpr int64_t kShownVacuumMinVectorNumber = 1000;

}  // namespace

void collectionInfo(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name) {
  auto pinned = ctx.engine->acquire(name);
  if (!pinned) return failUnpinned(arena, rsp, pinned.error());
  const engine::local::Pin st = std::move(*pinned);
  auto n = st->coll.docCount();
  if (!n) return fail(arena, rsp, 404, "collection not found");
  const mp::FieldTable& table = st->snap().table;
  const auto count = json::int_(static_cast<int64_t>(*n));

  // The vectors: the single unnamed form when "vector" is the only one, else one entry per
  // name. The graph parameters are the collection's (those of its first vector).
  std::vector<const mp::FieldDef*> vecs;
  for (const mp::FieldDef& f : table.fields)
    if (f.os_type == mp::OsType::knn_vector && !f.dup_col) vecs.push_back(&f);
  json::Value vectors = json::obj(arena);
  if (vecs.size() == 1 && vecs[0]->path == "vector") {
    vectors = vectorParams(arena, *vecs[0]);
  } else {
    for (const mp::FieldDef* f : vecs)
      vectors.objectRef().appendUnique(json::copyText(arena, f->path), vectorParams(arena, *f));
  }
  const mp::FieldDef* first = vecs.empty() ? nullptr : vecs[0];
  const mp::FieldDef defaults;

  json::Value params = json::obj(arena);
  params.objectRef().appendUnique("vectors", vectors);
  params.objectRef().appendUnique("shard_number", json::int_(1));
  params.objectRef().appendUnique("replication_factor", json::int_(1));
  params.objectRef().appendUnique("write_consistency_factor", json::int_(1));
  params.objectRef().appendUnique("on_disk_payload", json::boolean(false));

  // A graph the main port mapped narrower than the peer builds one is shown at the peer's
  // least, so that the answer stays within the bounds its clients check.
  const mp::FieldDef& graph = first != nullptr ? *first : defaults;
  json::Value hnsw = json::obj(arena);
  hnsw.objectRef().appendUnique("m", json::int_(std::max<int64_t>(graph.hnsw_m, 0)));
  hnsw.objectRef().appendUnique(
      "ef_construct", json::int_(std::max<int64_t>(graph.hnsw_ef_construction, kMinEfConstruct)));
  // The store has no fixed size below which it scans: it scans a filtered search exactly when
  // that costs less than the graph walk would. What is shown is the peer's default, which
  // lies within the bounds its clients check (a schema minimum of 10).
  hnsw.objectRef().appendUnique("full_scan_threshold", json::int_(kShownFullScanThreshold));

  // Each index is one collection the optimiser keeps compact by its own thresholds, and every
  // write is in the store's log when it is answered: no segment count, deleted ratio or flush
  // interval to report. Where the peer's schema sets a minimum, its default is shown instead
  // of 0, as clients that check answers against the schema stop at a number below it.
  json::Value optimizer = json::obj(arena);
  optimizer.objectRef().appendUnique("deleted_threshold", json::int_(0));
  optimizer.objectRef().appendUnique("vacuum_min_vector_number",
                                     json::int_(kShownVacuumMinVectorNumber));
  optimizer.objectRef().appendUnique("default_segment_number", json::int_(0));
  optimizer.objectRef().appendUnique("flush_interval_sec", json::int_(0));

  json::Value wal = json::obj(arena);
  wal.objectRef().appendUnique("wal_capacity_mb", json::int_(walCapacityMb()));
  wal.objectRef().appendUnique("wal_segments_ahead", json::int_(0));

  json::Value quant = json::null();
  if (first != nullptr && (first->quantize == "int8" || first->quantize == "rabitq")) {
    json::Value kind = json::obj(arena);
    if (first->quantize == "int8") kind.objectRef().appendUnique("type", json::str("int8"));
    quant = json::obj(arena);
    quant.objectRef().appendUnique(first->quantize == "int8" ? "scalar" : "binary", kind);
  }

  json::Value config = json::obj(arena);
  config.objectRef().appendUnique("params", params);
  config.objectRef().appendUnique("hnsw_config", hnsw);
  config.objectRef().appendUnique("optimizer_config", optimizer);
  config.objectRef().appendUnique("wal_config", wal);
  config.objectRef().appendUnique("quantization_config", quant);

  // Every payload field with a column is indexed (filters run on it); `points` counts the
  // points that hold a value there.
  json::Value schema = json::obj(arena);
  for (const mp::FieldDef& f : table.fields) {
    const std::string_view type = payloadType(f.os_type);
    if (type.empty() || !f.hasColumn()) continue;
    auto held = st->coll.count({.filter = fmt::format("{} is not null", f.col)},
                               std::numeric_limits<uint64_t>::max());
    if (!held) {
      return fail(arena, rsp, 500,
                  json::copyText(arena, engine::local::publicErrorText(held.error().text)));
    }
    json::Value info = json::obj(arena);
    info.objectRef().appendUnique("data_type", json::str(type));
    info.objectRef().appendUnique("points", json::int_(static_cast<int64_t>(*held)));
    schema.objectRef().appendUnique(json::copyText(arena, f.path), info);
  }

  json::Value r = json::obj(arena);
  r.objectRef().appendUnique("status", json::str("green"));
  r.objectRef().appendUnique("optimizer_status", json::str("ok"));
  r.objectRef().appendUnique("points_count", count);
  r.objectRef().appendUnique("indexed_vectors_count", count);
  r.objectRef().appendUnique("vectors_count", count);
  // The segments the store has written, plus the one it writes into now.
  r.objectRef().appendUnique(
      "segments_count",
      json::int_(static_cast<int64_t>(std::max<uint64_t>(ctx.engine->segmentCount(st->uuid), 1))));
  r.objectRef().appendUnique("config", config);
  r.objectRef().appendUnique("payload_schema", schema);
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

namespace {

// The mapping a payload index declares: its type, whether the field takes a list of values
// (as every payload field may hold one), and the analyzer of a text field.
struct IndexDecl {
  std::string_view type;
  bool list = false;
  std::optional<std::string_view> analyzer{};
};

// "field_schema": a type name, or an object read by its "type" (with "tokenizer" for text);
// absent or null is keyword. Types the server cannot index as asked are refused rather than
// indexed as something else.
std::expected<IndexDecl, std::string> indexDecl(const std::optional<json::Value>& schema) {
  std::string_view name = "keyword";
  std::optional<std::string_view> tokenizer;
  if (schema && !schema->isNull()) {
    if (schema->isString()) {
      name = schema->textValue();
    } else if (schema->isObject()) {
      auto t = json::getStr(*schema, "type");
      if (!t) return std::unexpected("field_schema object needs a string \"type\"");
      name = *t;
      tokenizer = json::getStr(*schema, "tokenizer");
    } else {
      return std::unexpected("field_schema must be a type name or an object with \"type\"");
    }
  }
  // Keyword and number fields hold lists as lists; the others hold one value a point.
  if (name == "keyword" || name == "uuid") return IndexDecl{.type = "keyword", .list = true};
  if (name == "integer") return IndexDecl{.type = "long", .list = true};
  if (name == "float") return IndexDecl{.type = "double", .list = true};
  if (name == "bool") return IndexDecl{.type = "boolean"};
  if (name == "datetime") return IndexDecl{.type = "date"};
  if (name == "text") {
    // Words as the peer's word and multilingual tokenizers cut them; whitespace alike.
    if (!tokenizer || *tokenizer == "word" || *tokenizer == "multilingual")
      return IndexDecl{.type = "text"};
    if (*tokenizer == "whitespace") return IndexDecl{.type = "text", .analyzer = "whitespace"};
    return std::unexpected(fmt::format(
        "text tokenizer \"{}\" is not supported (word, whitespace, multilingual)", *tokenizer));
  }
  return std::unexpected(fmt::format(
      "payload index type \"{}\" is not supported (keyword, uuid, integer, float, bool, text, "
      "datetime)",
      name));
}

}  // namespace

void createPayloadIndex(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                        std::string_view body) {
  const auto parsed = json::parse(arena, body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(body, "bad json"));
  const auto field = json::getStr(*parsed, "field_name");
  if (!field) return fail(arena, rsp, 400, "field_name required");
  // A path through a list ("a[].b") names the members of the list's objects; the store keeps
  // no column for those, so such an index would never be filled.
  if (field->find('[') != std::string_view::npos || field->empty())
    return fail(arena, rsp, 400, json::copyText(arena, fmt::format(kListPathFmt, *field)));
  const auto decl = indexDecl(json::get(*parsed, "field_schema"));
  if (!decl) return fail(arena, rsp, 400, json::copyText(arena, decl.error()));
  const std::string_view type = decl->type;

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
  if (decl->list) def.objectRef().appendUnique("array", json::boolean(true));
  if (decl->analyzer) def.objectRef().appendUnique("analyzer", json::str(*decl->analyzer));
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
