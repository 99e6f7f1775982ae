// Index endpoints: create (with index templates), describe, delete, mappings and settings.
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "api/decimal.h"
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
  auto st = eng.acquire(name);
  if (!st) return sendEngineError(arena, rsp, st.error(), {.index = name});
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

void handleCreateIndex(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                       http::Responder rsp, std::string_view name) {
  std::optional<json::Value> body;
  if (!req.body.empty()) {
    body = json::parse(arena, req.body);
    if (!body) {
      return sendBuilt(arena, rsp,
                       em::parsingException(arena, json::notParsedReason(req.body, kNotJson)));
    }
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
        if (auto a = json::get(*inner, "aliases")) addTemplateAliases(arena, b, *a);
        body = b;
      }
    }
  }
  const auto aliases = body && body->isObject() ? json::get(*body, "aliases") : std::nullopt;
  if (aliases) {
    if (const auto why = creationAliasesRefusal(arena, *aliases, name))
      return sendBuilt(arena, rsp, em::illegalArgument(arena, *why));
    // A scoped key names aliases at creation as it would through the alias endpoints; one it
    // may not name refuses the whole request before anything is created.
    if (req.key != nullptr && aliases->isObject()) {
      for (const json::Member& m : aliases->objectRef()) {
        if (keyMayNameAlias(*ctx.engine, req.key, m.key)) continue;
        std::pmr::string what("writes on alias '", &arena);
        what.append(m.key).append("'");
        return deny(arena, rsp, req.key->name, what);
      }
    }
  }
  auto r = ctx.engine->createIndex(arena, name, body);
  if (!r) {
    // An alias named like an index is refused for that name, as an alias action would be.
    std::string_view taken = name;
    const auto is_index = [&](std::string_view n) {
      return ctx.engine->resolveName(n) == std::optional<std::string>(n);
    };
    if (r.error() == engine::local::Err::IndexAlreadyExists && !is_index(name) && aliases &&
        aliases->isObject())
      for (const json::Member& m : aliases->objectRef())
        if (is_index(m.key)) taken = m.key;
    return sendEngineError(arena, rsp, r.error(),
                           {.index = taken,
                            .fields_limit = r.error().fields_limit,
                            .fields_cap = r.error().fields_cap});
  }
  json::Value v = json::obj(arena);
  add(v, "acknowledged", json::boolean(true));
  add(v, "shards_acknowledged", json::boolean(true));
  add(v, "index", json::str(name));
  sendJson(arena, rsp, 200, v);
}

void handleGetIndex(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                    std::string_view name) {
  withMeta(eng, arena, rsp, name, [&](const index::metastore::IndexMeta& meta) {
    json::Value info = indexInfoJson(arena, meta);
    if (auto pairs = eng.listAliases(arena)) {
      json::Value* of = info.objectRef().find("aliases");
      for (const Engine::AliasPair& p : *pairs)
        if (of != nullptr && p.index == meta.name) of->objectRef().set(p.alias, json::obj(arena));
    }
    json::Value v = json::obj(arena);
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
  auto r = ctx.engine->putMapping(arena, name, *parsed);
  if (!r)
    return sendEngineError(arena, rsp, r.error(),
                           {.index = name,
                            .fields_limit = r.error().fields_limit,
                            .fields_cap = r.error().fields_cap});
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

namespace {

constexpr std::string_view kEfSetting = "index.knn.algo_param.ef_search";
constexpr std::string_view kTotalFieldsSetting = "index.mapping.total_fields.limit";

// Calls `f(path, value)` for every non-object member below `v`, the path being the keys
// joined by "." ("index.knn.algo_param.ef_search" whether written flat or nested).
template <class F>
void forEachSetting(std::pmr::memory_resource& arena, const json::Value& v, std::string_view prefix,
                    int depth, F&& f) {
  const json::Object* o = v.asObject();
  if (o == nullptr || depth > 16) return;
  for (const json::Member& m : *o) {
    std::string_view path = m.key;
    if (!prefix.empty()) {
      std::pmr::string joined(prefix, &arena);
      joined.push_back('.');
      joined.append(m.key);
      path = json::copyText(arena, joined);
    }
    if (m.value.isObject()) {
      forEachSetting(arena, m.value, path, depth + 1, f);
    } else {
      f(path, m.value);
    }
  }
}

// A positive 32-bit integer, as a number or a decimal text.
std::optional<int32_t> positiveEf(const json::Value& v) {
  std::optional<int64_t> n;
  if (v.isInt()) {
    n = v.intValue();
  } else if (v.isString()) {
    const std::string_view t = v.textValue();
    int64_t parsed = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (ec == std::errc() && p == t.data() + t.size() && !t.empty()) n = parsed;
  }
  if (!n || *n < 1 || *n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*n);
}

// A non-negative 64-bit integer, as a number or a decimal text.
std::optional<int64_t> fieldsLimit(const json::Value& v) {
  std::optional<int64_t> n;
  if (v.isInt()) {
    n = v.intValue();
  } else if (v.isString()) {
    n = api::decimal::parseI64(v.textValue());
  }
  if (!n || *n < 0) return std::nullopt;
  return n;
}

// The refusal of a setting's value that is not of the kind the setting takes.
void refuseValue(std::pmr::memory_resource& arena, http::Responder rsp, const json::Value& v,
                 std::string_view setting, std::string_view must) {
  auto text = json::stringify(arena, v);
  const std::string reason = fmt::format("failed to parse value [{}] for setting [{}]: must be {}",
                                         text ? *text : std::string_view("?"), setting, must);
  sendBuilt(arena, rsp, em::illegalArgument(arena, json::copyText(arena, reason)));
}

}  // namespace

void handlePutSettings(Engine& eng, std::pmr::memory_resource& arena, std::string_view body,
                       http::Responder rsp, std::string_view name) {
  std::optional<json::Value> given;
  if (!body.empty()) {
    auto parsed = json::parse(arena, body);
    if (!parsed || !parsed->isObject())
      return sendBuilt(arena, rsp,
                       em::parsingException(arena, "request body is not a JSON object"));
    given = *parsed;
    // Clients may wrap the settings in "settings", as in a creation body.
    if (auto inner = json::get(*given, "settings"); inner && inner->isObject()) given = *inner;
  }
  // Two index settings take effect when changed: the k-NN search width, which searches read,
  // and the total-fields limit, which mapping changes are held to. Other keys have no effect
  // here and are acknowledged for the clients (bulk loaders) that send them.
  std::optional<json::Value> ef_value;
  std::optional<json::Value> fields_value;
  if (given) {
    forEachSetting(arena, *given, "", 0, [&](std::string_view path, const json::Value& v) {
      if (path == kEfSetting || path == kEfSetting.substr(6)) ef_value = v;
      if (path == kTotalFieldsSetting || path == kTotalFieldsSetting.substr(6)) fields_value = v;
    });
  }
  if (!ef_value && !fields_value) {
    if (!eng.exists(name)) return sendBuilt(arena, rsp, em::indexNotFound(arena, name));
    return rsp.json(200, R"({"acknowledged":true})");
  }
  // Every value is read before anything changes, so a refused one leaves both as they were.
  std::optional<int32_t> ef;
  if (ef_value && !ef_value->isNull()) {
    ef = positiveEf(*ef_value);
    if (!ef) return refuseValue(arena, rsp, *ef_value, kEfSetting, "a positive integer");
  }
  std::optional<int64_t> fields;
  if (fields_value && !fields_value->isNull()) {
    fields = fieldsLimit(*fields_value);
    if (!fields)
      return refuseValue(arena, rsp, *fields_value, kTotalFieldsSetting, "a non-negative integer");
  }
  if (fields_value) {
    auto r = eng.putTotalFieldsLimit(arena, name, fields);
    if (!r)
      return sendEngineError(arena, rsp, r.error(),
                             {.index = name,
                              .fields_limit = r.error().fields_limit,
                              .fields_cap = r.error().fields_cap});
  }
  if (ef_value) {
    auto r = eng.putKnnEfSearch(arena, name, ef);
    if (!r) return sendEngineError(arena, rsp, r.error(), {.index = name});
  }
  rsp.json(200, R"({"acknowledged":true})");
}

void handleClone(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view source, std::string_view target) {
  // On a raft node the target exists here, and takes the copies, once its creation is applied.
  std::optional<WriteRefusal> unsettled;
  const auto settled = [&] {
    unsettled = settleTrackedWrite();
    return !unsettled;
  };
  if (auto c = eng.cloneIndex(arena, {.source = source, .target = target, .created = settled});
      !c) {
    if (unsettled)
      return sendBuilt(arena, rsp,
                       em::make(arena, {.status = unsettled->status,
                                        .type = unsettled->status == 504 ? "timeout_exception"
                                                                         : "cluster_block_exception",
                                        .reason = unsettled->reason}));
    return sendEngineError(arena, rsp, c.error(), {.index = target});
  }
  json::Value v = json::obj(arena);
  add(v, "acknowledged", json::boolean(true));
  add(v, "shards_acknowledged", json::boolean(true));
  add(v, "index", json::str(target));
  sendJson(arena, rsp, 200, v);
}

}  // namespace kvl::server::routes
