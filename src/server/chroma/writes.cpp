// Record writes: add, upsert and update. Records arrive in column form (ids, embeddings,
// metadatas, documents, uris by position) and become engine documents whose source holds the
// metadata members, then "document", "uri" and "vector".
//
// Every id and embedding is checked before anything is written, so a bad request writes
// nothing. The first write that brings embeddings gives the collection its vector field (and
// fields for the first record's metadata), and it must end up as a real column: a field the
// store keeps only in the source would make every later vector query fail.
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/local.h"
#include "server/chroma/internal.h"
#include "server/dialects/batch.h"
#include "server/dialects/metadata.h"
#include "server/routes.h"

namespace kvl::server::chroma {

namespace {

using engine::local::Engine;

// The body members of a write; a member that is not an array counts as absent.
struct Columns {
  const json::Array* ids = nullptr;
  const json::Array* embeddings = nullptr;
  const json::Array* metadatas = nullptr;
  const json::Array* documents = nullptr;
  const json::Array* uris = nullptr;

  static const json::Value* at(const json::Array* a, size_t i) {
    return a != nullptr && i < a->size() ? &(*a)[i] : nullptr;
  }
};

// Parses the body and runs the checks every write shares; answers and gives nothing on a
// failure.
std::optional<Columns> readColumns(const Op& op) {
  auto body = json::parse(op.arena, op.body);
  if (!body) {
    fail(op.arena, op.rsp, 400, kInvalid, json::notParsedReason(op.body, "bad json"));
    return std::nullopt;
  }
  auto ids = json::get(*body, "ids");
  if (!ids) {
    fail(op.arena, op.rsp, 400, kInvalid, "ids required");
    return std::nullopt;
  }
  if (!ids->isArray()) {
    fail(op.arena, op.rsp, 400, kInvalid, "ids must be an array");
    return std::nullopt;
  }
  auto list = [&](std::string_view key) -> const json::Array* {
    auto v = json::get(*body, key);
    return v ? v->asArray() : nullptr;
  };
  return Columns{.ids = ids->asArray(),
                 .embeddings = list("embeddings"),
                 .metadatas = list("metadatas"),
                 .documents = list("documents"),
                 .uris = list("uris")};
}

// What the collection's vector field looks like right now.
struct VectorState {
  bool field = false;   // "vector" is mapped
  bool column = false;  // ... with a column of its own
  uint32_t dims = 0;
  bool empty = false;  // the collection holds no records
};
std::expected<VectorState, engine::local::Err> vectorState(Ctx& ctx, std::string_view index) {
  auto st = ctx.engine->acquire(index);
  if (!st) return std::unexpected(st.error());
  VectorState out;
  if (const auto* f = (*st)->snap().table.byPath("vector")) {
    out.field = true;
    out.column = f->hasColumn();
    out.dims = f->dims;
  }
  auto docs = (*st)->coll.docCount();
  out.empty = docs && *docs == 0;
  return out;
}

// Checks the lists and the positions that make records: every list given as long as "ids",
// every id storable, every embedding an array of `dims` numbers (or null). Answers 400 and
// gives false otherwise.
bool checkRecords(const Op& op, const Columns& c, std::optional<uint32_t> dims) {
  // Items pair with ids by position: a list of another length would leave records without
  // their items (or items without records) while the write reports success.
  const std::pair<std::string_view, const json::Array*> lists[] = {{"embeddings", c.embeddings},
                                                                   {"metadatas", c.metadatas},
                                                                   {"documents", c.documents},
                                                                   {"uris", c.uris}};
  for (const auto& [name, list] : lists) {
    if (list == nullptr || list->size() == c.ids->size()) continue;
    fail(op.arena, op.rsp, 400, kInvalid,
         json::copyText(op.arena, fmt::format("unequal lengths: ids has {} items, {} has {}",
                                              c.ids->size(), name, list->size())));
    return false;
  }
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < c.ids->size(); ++i) {
    auto id = json::asStr((*c.ids)[i]);
    // An id that is not a text would be left out while the write reports success.
    if (!id) {
      fail(op.arena, op.rsp, 400, kInvalid,
           json::copyText(op.arena, fmt::format("ids[{}] must be a string", i)));
      return false;
    }
    if (auto problem = engine::local::docIdProblem(*id)) {
      fail(op.arena, op.rsp, 400, kInvalid,
           json::copyText(op.arena, fmt::format("ids[{}]: {}", i, *problem)));
      return false;
    }
    // Which of two records of one id would stand is no choice to make for the client.
    if (!seen.insert(*id).second) {
      fail(op.arena, op.rsp, 400, kInvalid,
           json::copyText(op.arena,
                          fmt::format("ids must be unique: \"{}\" is given more than once", *id)));
      return false;
    }
    const json::Value* e = Columns::at(c.embeddings, i);
    if (e == nullptr || e->isNull()) continue;
    const json::Array* a = e->asArray();
    bool numbers = a != nullptr && !a->empty();
    for (size_t k = 0; numbers && k < a->size(); ++k) {
      numbers = ((*a)[k].isInt() || (*a)[k].isFloat()) && fitsFloat((*a)[k]);
    }
    if (!numbers) {
      fail(op.arena, op.rsp, 400, kInvalid,
           json::copyText(op.arena, fmt::format("embeddings[{}] must be a non-empty array of "
                                                "numbers within the 32-bit float range",
                                                i)));
      return false;
    }
    if (dims && a->size() != *dims) {
      fail(op.arena, op.rsp, 400, kInvalid,
           json::copyText(op.arena, fmt::format("embeddings[{}] has {} dimensions; the "
                                                "collection's embeddings have {}",
                                                i, a->size(), *dims)));
      return false;
    }
  }
  return true;
}

// The first embedding of the request that is an array, with its position.
std::optional<size_t> firstEmbedding(const Columns& c) {
  if (c.embeddings == nullptr) return std::nullopt;
  for (size_t i = 0; i < c.embeddings->size(); ++i) {
    if ((*c.embeddings)[i].isArray()) return i;
  }
  return std::nullopt;
}

// Names a metadata member may not be mapped under: the record's own columns and the store's
// reserved columns. A dotted name ("loc.lines.from") is one metadata key, and the field of that
// path reads it as such.
bool mappableKey(std::string_view k) {
  return !k.empty() && k != "document" && k != "uri" && k != "vector" && k != "_source" &&
         k != "_seq" && k != "_version";
}

// The fields a record's stored source brings: one per scalar metadata member (as the first
// add maps them), for the metadata of later writes.
json::Value metadataProperties(std::pmr::memory_resource& arena, const json::Value& source) {
  json::Value props = json::obj(arena);
  if (const json::Object* o = source.asObject()) {
    for (const auto& m : *o) {
      if (!mappableKey(m.key)) continue;
      if (auto def = dialects::metadataField(arena, m.value)) props.objectRef().set(m.key, *def);
    }
  }
  return props;
}

// {"properties": {"vector": ..., metadata fields...}}; `with_metadata` false maps the vector
// alone.
json::Value schemaBody(const Op& op, const index::mapping::FieldTable* table, uint32_t dims,
                       const json::Value* first_meta, bool with_metadata) {
  json::Value props = json::obj(op.arena);
  json::Value vec = json::obj(op.arena);
  json::Object& vo = vec.objectRef();
  vo.appendUnique("type", json::str("knn_vector"));
  vo.appendUnique("dimension", json::int_(dims));
  vo.appendUnique("space_type", json::str(chromaSpace(op.ctx, op.index)));
  props.objectRef().appendUnique("vector", vec);
  const json::Object* meta = first_meta != nullptr ? first_meta->asObject() : nullptr;
  if (with_metadata && meta != nullptr) {
    for (const auto& m : *meta) {
      if (!mappableKey(m.key) || props.objectRef().find(m.key) != nullptr) continue;
      if (table != nullptr && table->byPath(m.key) != nullptr) continue;
      if (auto def = dialects::metadataField(op.arena, m.value))
        props.objectRef().appendUnique(m.key, *def);
    }
  }
  json::Value body = json::obj(op.arena);
  body.objectRef().appendUnique("properties", props);
  return body;
}

enum class Schema : uint8_t { ready, gone, holds_records, busy, not_settled };

// Gives the collection a vector column of `dims` dimensions when it has none. The engine makes
// columns for new fields only by rebuilding a collection that is empty and that nobody has
// pinned, so no pin is held across the mapping change, and a change that left the vector in the
// source only (a reader had the collection pinned) is retried while the collection stays empty.
// `unsettled` receives why a raft node could not see its change applied (Schema::not_settled).
Schema ensureSchema(const Op& op, uint32_t dims, const json::Value* first_meta,
                    std::optional<routes::WriteRefusal>& unsettled) {
  auto real = op.ctx.engine->resolveName(op.index);
  if (!real) return Schema::gone;
  constexpr int kTries = 50;
  constexpr auto kPause = std::chrono::milliseconds(20);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    auto vs = vectorState(op.ctx, *real);
    if (!vs) return Schema::gone;
    if (vs->column) return Schema::ready;
    if (!vs->empty) return Schema::holds_records;
    if (attempt > 0) std::this_thread::sleep_for(kPause);

    const index::mapping::FieldTable* table = nullptr;
    auto st = op.ctx.engine->acquire(*real);
    if (!st) return Schema::gone;
    // The table only decides which metadata fields are new; it is read before the pin goes.
    table = &(*st)->snap().table;
    json::Value body = schemaBody(op, table, dims, first_meta, true);
    st->reset();
    auto put = op.ctx.engine->putMapping(op.arena, *real, body);
    if (!put && put.error() == engine::local::Err::OutOfMemory) throw std::bad_alloc();
    if (!put && (put.error() == engine::local::Err::BadMapping ||
                 put.error() == engine::local::Err::TooManyFields ||
                 put.error() == engine::local::Err::MappingLimit)) {
      // A metadata member the mapping cannot take must not cost the collection its vectors.
      auto again =
          op.ctx.engine->putMapping(op.arena, *real, schemaBody(op, nullptr, dims, nullptr, false));
      if (!again && again.error() == engine::local::Err::OutOfMemory) throw std::bad_alloc();
    }
    // On a raft node the change is in place once the cluster applied it.
    unsettled = routes::settleTrackedWrite();
    if (unsettled) return Schema::not_settled;
  }
  auto vs = vectorState(op.ctx, *real);
  if (!vs) return Schema::gone;
  if (vs->column) return Schema::ready;
  return vs->empty ? Schema::busy : Schema::holds_records;
}

// What a write's embeddings need before it goes ahead: whether the collection's vector field is
// still to be mapped, from which record's embedding and metadata, and with which dimension.
struct VectorPlan {
  std::optional<size_t> first;  // the first record with an embedding
  uint32_t dims = 0;
  bool map = false;  // the write maps the vector field (and the first record's metadata)
};

// Checks the records and their embeddings against the collection's dimension (or the request's
// first embedding before there is one). Answers and gives nothing when the write must not go
// ahead.
std::optional<VectorPlan> planVectors(const Op& op, const Columns& c, bool may_map) {
  auto vs = vectorState(op.ctx, op.index);
  if (!vs) {
    // One that is still opening is not missing: the client is to come back.
    failUnpinned(op.arena, op.rsp, vs.error());
    return std::nullopt;
  }
  const auto first = firstEmbedding(c);
  std::optional<uint32_t> dims;
  if (vs->field) {
    dims = vs->dims;
  } else if (first) {
    dims = static_cast<uint32_t>((*c.embeddings)[*first].arrayRef().size());
  }
  if (!checkRecords(op, c, dims)) return std::nullopt;
  return VectorPlan{
      .first = first, .dims = dims.value_or(0), .map = first && may_map && !vs->column};
}

// Why one of the records could not be written once the vector field and the first record's
// metadata are mapped: the mapping is made only for a write that will be accepted, so a refused
// write leaves none behind. Answers and gives false then.
bool recordsFitPlannedMapping(const Op& op, const Columns& c, const VectorPlan& plan,
                              std::span<const json::Value> sources,
                              std::span<const Engine::BulkDocIn> batch) {
  auto st = op.ctx.engine->acquire(op.index);
  if (!st) {
    failUnpinned(op.arena, op.rsp, st.error());
    return false;
  }
  const index::mapping::FieldTable& table = (*st)->snap().table;
  const json::Value body =
      schemaBody(op, &table, plan.dims, Columns::at(c.metadatas, *plan.first), true);
  const auto props = json::get(body, "properties");
  const auto bad = dialects::mappingProblem(&table, props ? &*props : nullptr, sources);
  if (!bad) return true;
  fail(op.arena, op.rsp, 400, kInvalid,
       json::copyText(op.arena, fmt::format("record {} was refused: {}; nothing was written",
                                            *batch[bad->pos].id, bad->reason)));
  return false;
}

// Whether the collection's settings block writes; answers the refusal then. The write itself
// would be refused as well, but only after the mapping change that precedes it.
bool writeBlocked(const Op& op) {
  auto st = op.ctx.engine->acquire(op.index);
  if (!st || !(*st)->snap().write_blocked) return false;
  failEngine(op.arena, op.rsp, engine::local::Err::WriteBlocked, op.index, "write failed");
  return true;
}

// Maps the vector field the plan asks for. Answers and gives false when the write must not go
// ahead.
bool mapVectors(const Op& op, const Columns& c, const VectorPlan& plan) {
  std::optional<routes::WriteRefusal> unsettled;
  switch (ensureSchema(op, plan.dims, Columns::at(c.metadatas, *plan.first), unsettled)) {
    case Schema::ready:
      return true;
    case Schema::gone:
      fail(op.arena, op.rsp, 404, kNotFound, "collection not found");
      return false;
    case Schema::holds_records:
      fail(op.arena, op.rsp, 400, kInvalid,
           "the collection already holds records without embeddings, so it cannot index "
           "embeddings; add them to a new collection");
      return false;
    case Schema::busy:
      fail(op.arena, op.rsp, 503, kInternal,
           "the collection is busy and its vector field could not be set up; retry the write");
      return false;
    case Schema::not_settled:
      fail(op.arena, op.rsp, unsettled->status, kInternal, unsettled->reason);
      return false;
  }
  return false;
}

// Answers a write's outcome: true, or what failed (the first record the engine refused: 400,
// or 409 for an update that could not settle). The write is all or nothing: a refusal means
// no record was written.
void answerWrite(const Op& op,
                 const std::expected<std::vector<Engine::BulkDocOut>, engine::local::Err>& out) {
  if (const std::string_view full = Engine::noSpaceCause(out); !full.empty())
    return fail(op.arena, op.rsp, 500, kInternal,
                json::copyText(op.arena, fmt::format("write failed: {}", full)));
  // Deleted by another request since it was resolved: the client's to know, not a fault; a
  // write block is refused naming it.
  if (!out) return failEngine(op.arena, op.rsp, out.error(), op.index, "write failed");
  if (const Engine::BulkDocOut* r = Engine::firstRefused(*out)) {
    if (*r->err == engine::local::Err::OutOfMemory) throw std::bad_alloc();
    if (*r->err == engine::local::Err::VersionConflict)
      return fail(op.arena, op.rsp, 409, kInternal, r->reason);
    const std::string why = r->reason.empty() ? std::string(engine::local::errName(*r->err))
                                              : engine::local::publicErrorText(r->reason);
    // The store refusing a record the checks let through is the server's fault.
    if (*r->err == engine::local::Err::Engine)
      return fail(op.arena, op.rsp, 500, kInternal,
                  json::copyText(op.arena, fmt::format("write failed: record {}: {}", r->id, why)));
    return fail(op.arena, op.rsp, 400, kInvalid,
                json::copyText(op.arena, fmt::format("record {} was refused: {}; nothing was "
                                                     "written",
                                                     r->id, why)));
  }
  op.rsp.json(200, "true");
}

std::string_view serialise(const Op& op, const json::Value& v) {
  auto text = json::stringify(op.arena, v);
  if (!text) throw std::bad_alloc();
  return *text;
}

// Sets the members the record's columns give at position `i` on its source object: the
// metadata members, then "document", "uri" and "vector" (which win over metadata members of
// those names).
void applyColumns(const Columns& c, size_t i, json::Object& so) {
  if (const json::Value* md = Columns::at(c.metadatas, i); md && md->isObject()) {
    for (const auto& m : md->objectRef()) so.set(m.key, m.value);
  }
  if (const json::Value* d = Columns::at(c.documents, i); d && d->isString()) {
    so.set("document", *d);
  }
  if (const json::Value* u = Columns::at(c.uris, i); u && u->isString()) so.set("uri", *u);
  if (const json::Value* e = Columns::at(c.embeddings, i); e && e->isArray()) {
    so.set("vector", *e);
  }
}

constexpr auto kWhole = Engine::BulkMode::all_or_nothing;

}  // namespace

void addOrUpsert(const Op& op) {
  auto c = readColumns(op);
  if (!c) return;
  const auto plan = planVectors(op, *c, true);
  if (!plan) return;

  std::vector<Engine::BulkDocIn> batch;
  std::vector<json::Value> sources;
  batch.reserve(c->ids->size());
  sources.reserve(c->ids->size());
  for (size_t i = 0; i < c->ids->size(); ++i) {
    auto id = json::asStr((*c->ids)[i]);
    if (!id) continue;
    json::Value src = json::obj(op.arena);
    applyColumns(*c, i, src.objectRef());
    sources.push_back(src);
    batch.push_back({.id = *id, .source = serialise(op, src), .infer = &metadataProperties});
  }
  if (plan->map) {
    if (!recordsFitPlannedMapping(op, *c, *plan, sources, batch)) return;
    // A write the block refuses must not leave the vector field it would have mapped.
    if (writeBlocked(op)) return;
    if (!mapVectors(op, *c, *plan)) return;
  }
  answerWrite(op, op.ctx.engine->bulkIndexDocs(op.arena, op.index, batch, kWhole));
}

void updateDocs(const Op& op) {
  auto c = readColumns(op);
  if (!c) return;
  // Update maps no vector field: embeddings are only checked against it. Metadata members it
  // brings are mapped as an add maps them.
  if (!planVectors(op, *c, false)) return;

  // Read, changed and written by the engine, which keeps concurrent updates of a record from
  // overwriting each other; all of them or none. Ids that are not found are skipped without
  // notice.
  std::vector<Engine::UpdateIn> ups;
  std::vector<size_t> pos;  // the column position of each update
  for (size_t i = 0; i < c->ids->size(); ++i) {
    if (auto id = json::asStr((*c->ids)[i])) {
      ups.push_back({.id = *id, .infer = &metadataProperties});
      pos.push_back(i);
    }
  }
  auto done = op.ctx.engine->updateDocs(
      op.arena, op.index, ups,
      [&](size_t k,
          const std::optional<Engine::GetResult>& cur) -> std::optional<std::string_view> {
        if (!cur) return std::nullopt;
        json::Value src = parseSource(op.arena, cur->source);
        applyColumns(*c, pos[k], src.objectRef());
        return serialise(op, src);
      },
      kWhole);
  if (!done) return answerWrite(op, std::unexpected(done.error().err));
  std::vector<Engine::BulkDocOut> written;
  for (const auto& r : *done)
    if (r) written.push_back(*r);
  answerWrite(op, written);
}

}  // namespace kvl::server::chroma
