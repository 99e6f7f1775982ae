// Index endpoints: create (with index templates), describe, delete, mappings and settings.
#include <fmt/format.h>

#include "server/routes.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
using engine::local::Engine;

namespace {

void add(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().appendUnique(k, v);
}

// Runs `fn` on the metadata of a pinned index (or alias); the metadata stays valid only
// while the pin is held, so the answer is built inside.
template <class Fn>
void withMeta(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
              std::string_view name, Fn&& fn) {
  auto st = eng.acquire(name);
  if (!st) return sendEngineError(arena, rsp, st.error(), {.index = name});
  struct Pin {
    Engine& e;
    engine::local::IndexState* s;
    ~Pin() { e.release(s); }
  } pin{eng, *st};
  fn((*st)->snap().meta);
}

}  // namespace

json::Value indexInfoJson(std::pmr::memory_resource& arena,
                          const index::metastore::IndexMeta& meta) {
  json::Value idx = json::obj(arena);
  json::Object& o = idx.objectRef();
  if (auto inner = json::get(meta.settings, "index"); inner && inner->isObject())
    for (const json::Member& m : inner->objectRef()) o.set(json::copyText(arena, m.key), m.value);
  if (const json::Object* s = meta.settings.asObject())
    for (const json::Member& m : *s)
      if (m.key != "index" && o.find(m.key) == nullptr)
        o.set(json::copyText(arena, m.key), m.value);
  if (o.find("number_of_shards") == nullptr) o.set("number_of_shards", json::str("1"));
  if (o.find("number_of_replicas") == nullptr) o.set("number_of_replicas", json::str("0"));
  o.set("uuid", json::strCopy(arena, meta.uuid));
  o.set("creation_date", json::strCopy(arena, fmt::format("{}", meta.created_ms)));
  o.set("provided_name", json::strCopy(arena, meta.name));
  json::Value settings = json::obj(arena);
  add(settings, "index", idx);
  json::Value v = json::obj(arena);
  add(v, "aliases", json::obj(arena));
  // The metadata tree belongs to the index; copying it through text keeps the answer
  // independent of the pin.
  auto mtext = json::stringify(arena, meta.mappings.isNull() ? json::obj(arena) : meta.mappings);
  add(v, "mappings", mtext ? json::rawJson(*mtext) : json::obj(arena));
  auto stext = json::stringify(arena, settings);
  add(v, "settings", stext ? json::rawJson(*stext) : settings);
  return v;
}

void handleCreateIndex(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                       http::Responder rsp, std::string_view name) {
  std::optional<json::Value> body;
  if (!req.body.empty()) {
    body = json::parse(arena, req.body);
    if (!body)
      return sendBuilt(arena, rsp, em::parsingException(arena, "request body is not valid JSON"));
  }
  const bool consult =
      ctx.templates != nullptr && (!body || (body->isObject() && !json::get(*body, "mappings")));
  if (consult) {
    if (auto tpl = ctx.templates->matchFor(arena, name)) {
      if (auto inner = json::get(*tpl, "template")) {
        json::Value b = body ? *body : json::obj(arena);
        if (auto m = json::get(*inner, "mappings")) b.objectRef().set("mappings", *m);
        if (!json::get(b, "settings"))
          if (auto s = json::get(*inner, "settings")) b.objectRef().set("settings", *s);
        body = b;
      }
    }
  }
  auto r = ctx.engine->createIndex(arena, name, body);
  if (!r) return sendEngineError(arena, rsp, r.error(), {.index = name});
  json::Value v = json::obj(arena);
  add(v, "acknowledged", json::boolean(true));
  add(v, "shards_acknowledged", json::boolean(true));
  add(v, "index", json::str(name));
  sendJson(arena, rsp, 200, v);
}

void handleGetIndex(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                    std::string_view name) {
  withMeta(eng, arena, rsp, name, [&](const index::metastore::IndexMeta& meta) {
    json::Value v = json::obj(arena);
    add(v, name, indexInfoJson(arena, meta));
    sendJson(arena, rsp, 200, v);
  });
}

void handleDeleteIndex(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                       std::string_view name) {
  auto r = eng.deleteIndex(arena, name);
  if (!r) return sendEngineError(arena, rsp, r.error(), {.index = name});
  rsp.json(200, R"({"acknowledged":true})");
}

void handleGetMapping(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                      std::string_view name) {
  withMeta(eng, arena, rsp, name, [&](const index::metastore::IndexMeta& meta) {
    auto text = json::stringify(arena, meta.mappings.isNull() ? json::obj(arena) : meta.mappings);
    if (!text) {
      rsp.json(500, http::kOutOfMemoryBody);
      return;
    }
    json::Value inner = json::obj(arena);
    add(inner, "mappings", json::rawJson(*text));
    json::Value v = json::obj(arena);
    add(v, name, inner);
    sendJson(arena, rsp, 200, v);
  });
}

void handlePutMapping(Ctx& ctx, std::pmr::memory_resource& arena, std::string_view body,
                      http::Responder rsp, std::string_view name) {
  auto parsed = json::parse(arena, body);
  if (!parsed)
    return sendBuilt(arena, rsp, em::parsingException(arena, "request body is not valid JSON"));
  auto r = ctx.engine->putMapping(arena, name, *parsed);
  if (!r) return sendEngineError(arena, rsp, r.error(), {.index = name});
  rsp.json(200, R"({"acknowledged":true})");
}

void handleGetSettings(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                       std::string_view name) {
  withMeta(eng, arena, rsp, name, [&](const index::metastore::IndexMeta& meta) {
    const json::Value info = indexInfoJson(arena, meta);
    json::Value inner = json::obj(arena);
    add(inner, "settings", *json::get(info, "settings"));
    json::Value v = json::obj(arena);
    add(v, name, inner);
    sendJson(arena, rsp, 200, v);
  });
}

void handlePutSettings(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                       std::string_view name) {
  // Index settings are fixed at creation; the call is accepted for clients that send it.
  if (!eng.exists(name)) return sendBuilt(arena, rsp, em::indexNotFound(arena, name));
  rsp.json(200, R"({"acknowledged":true})");
}

namespace {

// Collects every document id of the source while it is pinned.
std::expected<std::vector<std::string_view>, engine::local::Err> allIds(
    Engine& eng, std::pmr::memory_resource& arena, std::string_view source) {
  auto st = eng.acquire(source);
  if (!st) return std::unexpected(st.error());
  struct Pin {
    Engine& e;
    engine::local::IndexState* s;
    ~Pin() { e.release(s); }
  } pin{eng, *st};
  static constexpr std::string_view kIdOnly[] = {"_version"};
  auto it = (*st)->coll.iterate(std::span<const std::string_view>(kIdOnly));
  if (!it) return std::unexpected(engine::local::Err::Engine);
  std::vector<std::string_view> ids;
  for (;;) {
    auto doc = it->next();
    if (!doc) return std::unexpected(engine::local::Err::Engine);
    if (!doc->has_value()) break;
    auto pk = (*doc)->pk(arena);
    (*doc)->destroy();
    if (pk) ids.push_back(*pk);
  }
  return ids;
}

}  // namespace

void handleClone(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view source, std::string_view target) {
  auto fail = [&](engine::local::Err e) { sendEngineError(arena, rsp, e, {.index = target}); };
  // The target is made from the source's metadata, read while it is pinned.
  std::optional<json::Value> body;
  {
    auto st = eng.acquire(source);
    if (!st) return fail(st.error());
    const index::metastore::IndexMeta& meta = (*st)->snap().meta;
    json::Value b = json::obj(arena);
    auto m = json::stringify(arena, meta.mappings.isNull() ? json::obj(arena) : meta.mappings);
    auto s = json::stringify(arena, meta.settings.isNull() ? json::obj(arena) : meta.settings);
    eng.release(*st);
    if (!m || !s) return fail(engine::local::Err::OutOfMemory);
    add(b, "mappings", *json::parse(arena, *m));
    add(b, "settings", *json::parse(arena, *s));
    body = b;
  }
  if (auto c = eng.createIndex(arena, target, body); !c) return fail(c.error());
  auto ids = allIds(eng, arena, source);
  if (!ids) return fail(ids.error());
  constexpr size_t kBatch = 1000;
  for (size_t i = 0; i < ids->size(); i += kBatch) {
    const auto batch =
        std::span<const std::string_view>(*ids).subspan(i, std::min(kBatch, ids->size() - i));
    auto got = eng.bulkGetDocs(arena, source, batch);
    if (!got) return fail(got.error());
    std::vector<Engine::BulkDocIn> docs;
    for (size_t k = 0; k < batch.size(); ++k)
      if ((*got)[k]) docs.push_back({.id = batch[k], .source = (*got)[k]->source});
    if (docs.empty()) continue;
    // Per-document failures are left out of the copy; only a failed call stops it.
    if (auto w = eng.bulkIndexDocs(arena, target, docs); !w) return fail(w.error());
  }
  json::Value v = json::obj(arena);
  add(v, "acknowledged", json::boolean(true));
  add(v, "shards_acknowledged", json::boolean(true));
  add(v, "index", json::str(target));
  sendJson(arena, rsp, 200, v);
}

}  // namespace kvl::server::routes
