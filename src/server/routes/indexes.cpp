// Index endpoints: create (with index templates), describe, delete, mappings and settings.
#include <vector>

#include <fmt/format.h>

#include "index/mapping.h"
#include "index/settings.h"
#include "server/routes.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
using engine::local::Engine;

namespace {

// Runs `fn` on the metadata of a pinned index (or alias); the metadata stays valid only
// while the pin is held, so the answer is built inside.
template <class Fn>
void withMeta(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
              std::string_view name, Fn&& fn) {
  // Acquiring may fail for a name that is neither an index nor an alias, and then the engine error
  // is answered for the requested name and `fn` never runs.
  auto st = eng.acquire(name);
  if (!st) return sendEngineError(arena, rsp, st.error(), {.index = name});
  // `fn` runs at most once, and only on success. Anything it keeps from the metadata must be
  // copied or sent before it returns, because `st` ends with this function.
  fn((*st)->snap().meta);
}

// A scoped key names the aliases of a new index as it would through the alias endpoints: one
// it may not name refuses the whole request (403, answered here, giving true) before anything
// is created.
bool deniedAliases(Ctx& ctx, std::pmr::memory_resource& arena, const security::ApiKey* key,
                   http::Responder rsp, const json::Value& aliases) {
  // Only a scoped key is checked. An `aliases` value that is not an object is left to
  // `creationAliasesRefusal`, which both callers run before this.
  if (key == nullptr || !aliases.isObject()) return false;
  for (const json::Member& m : aliases.objectRef()) {
    // Each alias name is checked on its own. The first one refused stops the loop, because
    // `denyAlias` has already answered.
    if (keyMayNameAlias(*ctx.engine, key, m.key)) continue;
    denyAlias(arena, rsp, *key, m.key);
    return true;
  }
  return false;
}

// The name a failed creation of `name` is answered for: an alias it was to get whose name is
// an index's is refused for that name, as an alias action would be.
std::string_view nameRefused(Engine& eng, std::string_view name, engine::local::Err e,
                             const std::optional<json::Value>& aliases) {
  // A name counts as an index's own only when `resolveName` gives back exactly that name. A name
  // that resolves to nothing or to a different name is not counted.
  const auto is_index = [&](std::string_view n) {
    return eng.resolveName(n) == std::optional<std::string>(n);
  };
  // Only an IndexAlreadyExists failure is re-pointed, and only when `name` itself is not an index
  // and aliases were given as an object. For example, creating "logs" with alias "old", where
  // "old" is an index, is answered for "old".
  if (e != engine::local::Err::IndexAlreadyExists || is_index(name) || !aliases ||
      !aliases->isObject())
    return name;
  std::string_view taken = name;
  // If several aliases are index names, the last one met in the loop is reported. If none is, the
  // answer stays with `name`.
  for (const json::Member& m : aliases->objectRef())
    if (is_index(m.key)) taken = m.key;
  return taken;
}

}  // namespace

// Builds the describe body for one index: "aliases" is left empty, and "mappings" and "settings"
// are re-parsed from text. The index-info, settings and describe handlers all build on it.
json::Value indexInfoJson(std::pmr::memory_resource& arena,
                          const index::metastore::IndexMeta& meta) {
  json::Value idx = json::obj(arena);
  json::Object& o = idx.objectRef();
  // Keys nested under "index" go in first, and top-level keys only fill gaps. So with
  // {"index":{"number_of_shards":"2"},"number_of_shards":"3"}, the answer shows "2".
  if (auto inner = json::get(meta.settings, "index"); inner && inner->isObject())
    for (const json::Member& m : inner->objectRef()) o.set(json::copyText(arena, m.key), m.value);
  if (const json::Object* s = meta.settings.asObject())
    for (const json::Member& m : *s)
      if (m.key != "index" && o.find(m.key) == nullptr)
        o.set(json::copyText(arena, m.key), m.value);
  // Shard and replica counts default to "1" and "0", as strings like the stored values, when the
  // settings do not give them.
  if (o.find("number_of_shards") == nullptr) o.set("number_of_shards", json::str("1"));
  if (o.find("number_of_replicas") == nullptr) o.set("number_of_replicas", json::str("0"));
  o.set("uuid", json::strCopy(arena, meta.uuid));
  // The creation time in milliseconds is shown as a decimal string, not a number.
  o.set("creation_date", json::strCopy(arena, fmt::format("{}", meta.created_ms)));
  o.set("provided_name", json::strCopy(arena, meta.name));
  json::Value settings = json::obj(arena);
  add(settings, "index", idx);
  json::Value v = json::obj(arena);
  // The aliases object is left empty here; `handleGetIndex` fills it from the engine's alias list.
  add(v, "aliases", json::obj(arena));
  // The metadata tree belongs to the index; copying it through text keeps the answer
  // independent of the pin.
  auto mtext = json::stringify(arena, meta.mappings.isNull() ? json::obj(arena) : meta.mappings);
  // If stringifying fails, an empty object is shown in place of the mappings.
  add(v, "mappings", mtext ? json::rawJson(*mtext) : json::obj(arena));
  auto stext = json::stringify(arena, settings);
  // If stringifying fails, the freshly built settings value is used instead.
  add(v, "settings", stext ? json::rawJson(*stext) : settings);
  return v;
}

// Returns true only after it has answered with a mapper parsing error, and callers stop there.
// Only the one field that `unknownFieldType` reports is named.
bool refusedFieldType(std::pmr::memory_resource& arena, http::Responder rsp,
                      const json::Value& mappings) {
  const auto bad = index::mapping::unknownFieldType(mappings);
  if (!bad) return false;
  // A type the server does not know would be kept and shown as if the field were mapped by it.
  const std::string reason =
      fmt::format("No handler for type [{}] declared on field [{}]", bad->type, bad->field);
  sendBuilt(arena, rsp, em::mapperParsing(arena, json::copyText(arena, reason)));
  return true;
}

// Template aliases the body does not name are kept, and every alias the body names replaces the
// template's. For example, template {"a":{},"b":X} with body {"b":{}} gives "a" from the template
// and "b" as {}.
void addTemplateAliases(std::pmr::memory_resource& arena, json::Value& body,
                        const json::Value& aliases) {
  if (!body.isObject() || !aliases.isObject()) return;
  const auto asked = json::get(body, "aliases");
  json::Value merged = json::obj(arena);
  for (const json::Member& m : aliases.objectRef())
    if (!asked || !asked->isObject() || asked->objectRef().find(m.key) == nullptr)
      merged.objectRef().set(m.key, m.value);
  if (asked && asked->isObject())
    for (const json::Member& m : asked->objectRef()) merged.objectRef().set(m.key, m.value);
  // A body whose "aliases" is no object keeps it, and is refused for it.
  if (!asked || asked->isObject()) body.objectRef().set("aliases", merged);
}

// The steps run in a fixed order: parse, apply a template, field types, settings, alias checks,
// then create. The first refusal answers and nothing is created.
void handleCreateIndex(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                       http::Responder rsp, std::string_view name) {
  std::optional<json::Value> body;
  // An empty body means no body at all, not an empty object, and it may still take a template.
  if (!req.body.empty()) {
    body = json::parse(arena, req.body);
    if (!body) {
      return sendBuilt(arena, rsp,
                       em::parsingException(arena, json::notParsedReason(req.body, kNotJson)));
    }
  }
  // Templates apply only when a template store exists and the body is absent or is an object
  // without "mappings". A body with its own mappings skips the template's settings and aliases as
  // well.
  const bool consult =
      ctx.templates != nullptr && (!body || (body->isObject() && !json::get(*body, "mappings")));
  if (consult) {
    // A match without a "template" part leaves the body unchanged.
    if (auto tpl = ctx.templates->matchFor(arena, name)) {
      if (auto inner = json::get(*tpl, "template")) {
        json::Value b = body ? *body : json::obj(arena);
        // Template mappings can be set unconditionally, since `consult` guarantees the body had
        // none.
        if (auto m = json::get(*inner, "mappings")) b.objectRef().set("mappings", *m);
        // Settings are taken whole: any body "settings" keeps the template's out entirely, with no
        // key-by-key merge.
        if (!json::get(b, "settings"))
          if (auto s = json::get(*inner, "settings")) b.objectRef().set("settings", *s);
        if (auto a = json::get(*inner, "aliases")) addTemplateAliases(arena, b, *a);
        body = b;
      }
    }
  }
  if (const auto mappings = body ? json::get(*body, "mappings") : std::nullopt)
    if (refusedFieldType(arena, rsp, *mappings)) return;
  // Settings the index would not act on are refused, not kept and shown as if they were.
  if (const auto settings = body ? json::get(*body, "settings") : std::nullopt) {
    // The `create` road is used here; `handlePutSettings` checks the same settings under the
    // `update` road.
    if (auto why = settingsRefusal(arena, *settings, index::settings::Road::create))
      return sendBuilt(arena, rsp, em::illegalArgument(arena, json::copyText(arena, *why)));
  }
  // Aliases are read only from an object body.
  const auto aliases = body && body->isObject() ? json::get(*body, "aliases") : std::nullopt;
  if (aliases) {
    // Malformed aliases are refused with 400 before the key's permissions are checked, so a bad
    // body never reaches the 403.
    if (const auto why = creationAliasesRefusal(arena, *aliases, name))
      return sendBuilt(arena, rsp, em::illegalArgument(arena, *why));
    if (deniedAliases(ctx, arena, req.key, rsp, *aliases)) return;
  }
  // `body` may be `nullopt` here, when nothing was sent and no template matched.
  auto r = ctx.engine->createIndex(arena, name, body);
  if (!r) {
    return sendEngineError(arena, rsp, r.error(),
                           {.index = nameRefused(*ctx.engine, name, r.error(), aliases),
                            .reason = r.error().reason,
                            .fields_limit = r.error().fields_limit,
                            .fields_cap = r.error().fields_cap});
  }
  json::Value v = json::obj(arena);
  add(v, "acknowledged", json::boolean(true));
  add(v, "shards_acknowledged", json::boolean(true));
  // The answer echoes the requested name.
  add(v, "index", json::str(name));
  sendJson(arena, rsp, 200, v);
}

void handleGetIndex(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                    std::string_view name) {
  withMeta(eng, arena, rsp, name, [&](const index::metastore::IndexMeta& meta) {
    json::Value info = indexInfoJson(arena, meta);
    // If the alias list cannot be read, the index is still described, with "aliases" left empty.
    if (auto pairs = eng.listAliases(arena)) {
      json::Value* of = info.objectRef().find("aliases");
      for (const Engine::AliasPair& p : *pairs)
        if (of != nullptr && p.index == meta.name) of->objectRef().set(p.alias, json::obj(arena));
    }
    json::Value v = json::obj(arena);
    // The top-level key is the name as requested, which may be an alias rather than `meta.name`.
    add(v, name, info);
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
    // Unlike `indexInfoJson`, a failed stringify here answers 500 rather than showing an empty
    // object.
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
  if (!parsed) {
    return sendBuilt(arena, rsp,
                     em::parsingException(arena, json::notParsedReason(body, kNotJson)));
  }
  // Unknown field types are refused before the engine sees the mapping.
  if (refusedFieldType(arena, rsp, *parsed)) return;
  auto r = ctx.engine->putMapping(arena, name, *parsed);
  if (!r)
    return sendEngineError(arena, rsp, r.error(),
                           {.index = name,
                            .reason = r.error().reason,
                            .fields_limit = r.error().fields_limit,
                            .fields_cap = r.error().fields_cap});
  rsp.json(200, R"({"acknowledged":true})");
}

void handleGetSettings(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                       std::string_view name) {
  withMeta(eng, arena, rsp, name, [&](const index::metastore::IndexMeta& meta) {
    const json::Value info = indexInfoJson(arena, meta);
    json::Value inner = json::obj(arena);
    // Dereferencing is sound because `indexInfoJson` always adds "settings".
    add(inner, "settings", *json::get(info, "settings"));
    json::Value v = json::obj(arena);
    add(v, name, inner);
    sendJson(arena, rsp, 200, v);
  });
}

// A non-object is refused with a fixed message. Otherwise the settings are flattened and the first
// refusal for `road` is returned; `nullopt` means all of them are acceptable.
std::optional<std::string> settingsRefusal(std::pmr::memory_resource& arena,
                                           const json::Value& settings,
                                           index::settings::Road road) {
  if (!settings.isObject()) return std::string("[settings] must be an object");
  for (const index::settings::Given& g : index::settings::flatten(arena, settings))
    if (auto why = index::settings::refusal(g, road)) return why;
  return std::nullopt;
}

namespace {

// The changes that make the settings given an index's; null takes one back to its default.
std::vector<engine::local::SettingChange> settingChanges(
    const std::vector<index::settings::Given>& given) {
  std::vector<engine::local::SettingChange> changes;
  changes.reserve(given.size());
  for (const index::settings::Given& g : given)
    changes.push_back(
        {.path = g.path, .value = g.value.isNull() ? std::nullopt : std::optional(g.value)});
  return changes;
}

}  // namespace

void handlePutSettings(Engine& eng, std::pmr::memory_resource& arena, std::string_view body,
                       http::Responder rsp, std::string_view name) {
  std::vector<index::settings::Given> given;
  // An empty body yields no settings. That case is answered below without touching the index.
  if (!body.empty()) {
    auto parsed = json::parse(arena, body);
    if (!parsed || !parsed->isObject())
      return sendBuilt(arena, rsp,
                       em::parsingException(arena, "request body is not a JSON object"));
    json::Value settings = *parsed;
    // Clients may wrap the settings in "settings", as in a creation body.
    if (auto inner = json::get(settings, "settings"); inner && inner->isObject()) settings = *inner;
    given = index::settings::flatten(arena, settings);
  }
  // Every setting is checked before anything changes: one refused leaves them all as they were.
  for (const index::settings::Given& g : given) {
    if (auto why = index::settings::refusal(g, index::settings::Road::update))
      return sendBuilt(arena, rsp, em::illegalArgument(arena, json::copyText(arena, *why)));
  }
  // With nothing to change, the request only confirms the index exists: index-not-found if it does
  // not, acknowledged otherwise.
  if (given.empty()) {
    if (!eng.exists(name)) return sendBuilt(arena, rsp, em::indexNotFound(arena, name));
    return rsp.json(200, R"({"acknowledged":true})");
  }
  // All changes are passed to the engine in one call.
  auto r = eng.putSettings(arena, name, settingChanges(given));
  if (!r)
    return sendEngineError(arena, rsp, r.error(),
                           {.index = name,
                            .fields_limit = r.error().fields_limit,
                            .fields_cap = r.error().fields_cap});
  rsp.json(200, R"({"acknowledged":true})");
}

void handleClone(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp, std::string_view source, std::string_view target) {
  Engine& eng = *ctx.engine;
  const std::string_view body = req.body;
  // Settings of the body are the target's, held to what a creation takes; its aliases are the
  // target's, held to what a creation names.
  std::vector<engine::local::SettingChange> changes;
  std::optional<json::Value> aliases;
  // With an empty body, the target gets no setting changes and no aliases.
  if (!body.empty()) {
    auto parsed = json::parse(arena, body);
    if (!parsed || !parsed->isObject())
      return sendBuilt(arena, rsp,
                       em::parsingException(arena, "request body is not a JSON object"));
    if (const auto settings = json::get(*parsed, "settings")) {
      // Clone settings use the `create` road, since they become the new index's settings, not an
      // update.
      if (auto why = settingsRefusal(arena, *settings, index::settings::Road::create))
        return sendBuilt(arena, rsp, em::illegalArgument(arena, json::copyText(arena, *why)));
      changes = settingChanges(index::settings::flatten(arena, *settings));
    }
    if (const auto al = json::get(*parsed, "aliases")) {
      // Aliases are checked against the target, the index they will belong to.
      if (const auto why = creationAliasesRefusal(arena, *al, target))
        return sendBuilt(arena, rsp, em::illegalArgument(arena, *why));
      if (deniedAliases(ctx, arena, req.key, rsp, *al)) return;
      // The aliases are kept for the clone itself and for `nameRefused` if it fails.
      aliases = *al;
    }
  }
  // On a raft node the target exists here, and takes the copies, once its creation is applied.
  std::optional<WriteRefusal> unsettled;
  // This callback is handed to `cloneIndex` as `created`. When called, it stores any refusal from
  // `settleTrackedWrite` and returns false, so the failure is answered with that refusal below.
  const auto settled = [&] {
    unsettled = settleTrackedWrite();
    return !unsettled;
  };
  if (auto c = eng.cloneIndex(arena, {.source = source,
                                      .target = target,
                                      .created = settled,
                                      .settings = changes,
                                      .aliases = aliases});
      !c) {
    // A recorded refusal takes precedence over the engine's error. Status 504 is reported as a
    // timeout, and any other status as a cluster block.
    if (unsettled)
      return sendBuilt(
          arena, rsp,
          em::make(arena, {.status = unsettled->status,
                           .type = unsettled->status == 504 ? "timeout_exception"
                                                            : "cluster_block_exception",
                           .reason = unsettled->reason}));
    return sendEngineError(arena, rsp, c.error(),
                           {.index = nameRefused(eng, target, c.error(), aliases)});
  }
  json::Value v = json::obj(arena);
  add(v, "acknowledged", json::boolean(true));
  add(v, "shards_acknowledged", json::boolean(true));
  add(v, "index", json::str(target));
  sendJson(arena, rsp, 200, v);
}

}  // namespace kvl::server::routes
