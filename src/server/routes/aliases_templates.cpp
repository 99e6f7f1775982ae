// Aliases (list, actions, one alias) and index templates: the store behind
// "index_templates.json" and its endpoints.
#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include "fsx.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
using engine::local::Engine;

namespace {

// "index_templates.json" layout: one JSON object; member names are template names in store
// order, member values the template bodies.
constexpr std::string_view kFileName = "/index_templates.json";

}  // namespace

// Builds a store for `data_dir` and fills it from the templates file at once. A missing or
// unreadable file leaves the store empty rather than failing, so a fresh data directory starts
// with no templates.
std::unique_ptr<TemplateStore> TemplateStore::init(std::string_view data_dir) {
  auto s = std::make_unique<TemplateStore>();
  s->data_dir_ = std::string(data_dir);
  s->load();
  return s;
}

// Reloads every entry under the lock, dropping whatever was held before. No file, text that is not
// JSON, or a top-level value that is not an object all leave the store empty. Each member value is
// re-serialised, so `raw` holds that serialisation of the body rather than the file's own spacing.
void TemplateStore::load() {
  std::lock_guard lock(mu_);
  entries_.clear();
  auto text = fsx::readWhole(data_dir_ + std::string(kFileName));
  if (!text) return;
  // The parse arena lives only for this call. Entries keep `std::string` copies of names and
  // bodies, so nothing in the store points into the arena after it is freed.
  std::pmr::monotonic_buffer_resource arena;
  auto v = json::parse(arena, *text);
  if (!v || !v->isObject()) return;
  for (const json::Member& m : v->objectRef()) {
    auto raw = json::stringify(arena, m.value);
    // If one body cannot be serialised, the entries read before it stay and the rest of the file
    // is skipped.
    if (!raw) return;
    entries_.push_back({std::string(m.key), std::string(*raw)});
  }
}

// The caller must hold `mu_`. Rebuilds the whole file from `entries_` in store order and writes it
// in one go. An entry whose `raw` no longer parses is left out of the file, and `set` keeps one
// member per name. Returns `not_saved` when memory runs out or the write fails, and `no_space`
// only when the filesystem reports no space.
TemplateStore::Change TemplateStore::saveLocked() {
  std::pmr::monotonic_buffer_resource arena;
  std::optional<std::string_view> text;
  try {
    json::Value file = json::obj(arena);
    for (const Entry& e : entries_)
      if (auto v = json::parse(arena, e.raw)) file.objectRef().set(e.name, *v);
    if (auto t = json::stringify(arena, file)) text = *t;
  } catch (const std::bad_alloc&) {
    // Kept local: put and del undo their change when the file is not written, and must do so
    // for memory as for the disk (a template left out of the file would be lost at restart).
  }
  if (!text) return Change::not_saved;
  // The file is rewritten whole on every saved change, not patched, so its member order is always
  // the order of `entries_`.
  auto written = fsx::writeWholeAtomic(path(), *text);
  if (written) return Change::done;
  fmt::print(stderr, "error: index templates not written: {}\n", fsx::errText(written.error()));
  return written.error() == fsx::Err::NoSpace ? Change::no_space : Change::not_saved;
}

// A change that cannot be saved is undone, so that what the store answers is always what a
// restart will find: a template acknowledged only in memory would vanish with the process.
TemplateStore::Change TemplateStore::apply(const engine::local::TableChange& c) {
  // `before` is a full copy taken under the lock so a failed save can restore memory exactly.
  // Unsets run before sets, so a name both unset and set in one change ends up set. A name that is
  // set replaces its entry in place; a new name is appended, so store order is first-creation
  // order.
  std::lock_guard lock(mu_);
  std::vector<Entry> before = entries_;
  if (c.whole) entries_.clear();
  for (const std::string& name : c.unset)
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
  for (const auto& [name, raw] : c.set) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.name == name; });
    if (it != entries_.end())
      it->raw = raw;
    else
      entries_.push_back({name, raw});
  }
  // A change applied again (a log replayed) finds nothing to do and writes nothing.
  if (entries_ == before) return Change::done;
  // Only a change that altered something reaches the disk. If it is not saved, `entries_` returns
  // to its old contents and the caller gets the reason.
  const Change saved = saveLocked();
  if (saved != Change::done) entries_ = std::move(before);
  return saved;
}

// A put is a change of one set entry. Putting the same body twice writes once and then answers
// `done` without touching the file.
TemplateStore::Change TemplateStore::put(std::string_view name, std::string_view raw) {
  engine::local::TableChange c;
  c.set.emplace_back(name, raw);
  return apply(c);
}

// The existence check takes the lock in its own scope and releases it. `apply` locks `mu_` itself,
// and holding the lock here as well would block on the same mutex.
TemplateStore::Change TemplateStore::del(std::string_view name) {
  {
    std::lock_guard lock(mu_);
    if (std::none_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.name == name; }))
      return Change::missing;
  }
  engine::local::TableChange c;
  c.unset.emplace_back(name);
  return apply(c);
}

namespace {

// Adapts `apply` to the engine's callback shape, where `ctx` is the store. `missing` counts as
// success for the engine, and only a full disk is told apart from other write failures.
std::expected<void, engine::local::Err> keeperChange(void* ctx,
                                                     const engine::local::TableChange& c) {
  using E = engine::local::Err;
  switch (static_cast<TemplateStore*>(ctx)->apply(c)) {
    case TemplateStore::Change::done:
    case TemplateStore::Change::missing:
      return {};
    case TemplateStore::Change::no_space:
      return std::unexpected(E::NoSpace);
    case TemplateStore::Change::not_saved:
      break;
  }
  return std::unexpected(E::WriteFailed);
}

// `list()` returns a copy taken under the lock, so moving its strings out cannot disturb the
// store.
std::vector<std::pair<std::string, std::string>> keeperList(void* ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  for (TemplateStore::Entry& e : static_cast<TemplateStore*>(ctx)->list())
    out.emplace_back(std::move(e.name), std::move(e.raw));
  return out;
}

}  // namespace

// The keeper carries `this` untyped, so the store must outlive every use of the returned keeper.
engine::local::TemplateKeeper TemplateStore::keeper() {
  return {.ctx = this, .change = &keeperChange, .list = &keeperList};
}

// The body is copied into the caller's arena while the lock is held. The returned view therefore
// stays valid after a later put or delete replaces the entry.
std::optional<std::string_view> TemplateStore::get(std::pmr::memory_resource& arena,
                                                   std::string_view name) {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_)
    if (e.name == name) return json::copyText(arena, e.raw);
  return std::nullopt;
}

std::vector<TemplateStore::Entry> TemplateStore::list() {
  std::lock_guard lock(mu_);
  return entries_;
}

// Returns the first template in store order that has a string pattern in its `index_patterns`
// array matching `index`. Entries that are not objects, or whose `index_patterns` is missing or
// not an array, are skipped, and patterns that are not strings never match. The text is copied
// into `arena` before parsing, so the returned tree lives there and not in the store.
std::optional<json::Value> TemplateStore::matchFor(std::pmr::memory_resource& arena,
                                                   std::string_view index) {
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    auto v = json::parse(arena, json::copyText(arena, e.raw));
    if (!v || !v->isObject()) continue;
    auto pats = json::get(*v, "index_patterns");
    if (!pats || !pats->isArray()) continue;
    for (const json::Value& p : pats->arrayRef())
      if (p.isString() && security::globMatch(p.textValue(), index)) return v;
  }
  return std::nullopt;
}

namespace {

// One element of an answer's `index_templates` list. A stored body that does not parse is shown as
// null rather than dropping the item.
json::Value templateItem(std::pmr::memory_resource& arena, std::string_view name,
                         std::string_view raw) {
  json::Value item = json::obj(arena);
  add(item, "name", json::strCopy(arena, name));
  auto body = json::parse(arena, json::copyText(arena, raw));
  add(item, "index_template", body ? *body : json::null());
  return item;
}

json::Value listBody(std::pmr::memory_resource& arena, json::Value items) {
  json::Value v = json::obj(arena);
  add(v, "index_templates", items);
  return v;
}

}  // namespace

// With no store, the list is answered as an empty array with status 200.
void handleTemplateList(TemplateStore* store, std::pmr::memory_resource& arena,
                        http::Responder rsp) {
  json::Value items = json::arr(arena);
  if (store != nullptr)
    for (const auto& e : store->list())
      items.arrayRef().push_back(templateItem(arena, e.name, e.raw));
  sendJson(arena, rsp, 200, listBody(arena, items));
}

// Writes and deletions go through the engine, which reaches this store through `keeper()`. Reads
// go to the store directly. Without a store every method answers 501.
void handleTemplate(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                    http::Responder rsp, std::string_view raw_name) {
  TemplateStore* const store = ctx.templates;
  if (store == nullptr) {
    rsp.json(501, R"({"error":"index templates not initialized","status":501})");
    return;
  }
  auto decoded = urlDecode(arena, raw_name);
  // A name that cannot be decoded is answered as out of memory.
  if (!decoded) {
    rsp.json(500, http::kOutOfMemoryBody);
    return;
  }
  const std::string_view name = *decoded;
  const std::string_view m = req.method;
  auto missing = [&] {
    sendBuilt(arena, rsp,
              em::make(arena, {.status = 404,
                               .type = "resource_not_found_exception",
                               .reason = "index template missing"}));
  };
  auto notSaved = [&](engine::local::Err why) {
    sendBuilt(arena, rsp,
              em::engineError(arena, why == engine::local::Err::NoSpace
                                         ? "index templates could not be saved (no space left on "
                                           "device); nothing was changed"
                                         : "index templates could not be saved "
                                           "(index_templates.json could not be written); nothing "
                                           "was changed"));
  };
  if (m == "PUT" || m == "POST") {
    auto body = json::parse(arena, req.body);
    if (!body) {
      return sendBuilt(arena, rsp,
                       em::parsingException(arena, json::notParsedReason(req.body, kNotJson)));
    }
    // Only the presence of `index_patterns` is required here; its value may be of any type.
    // `matchFor` skips a template whose value is not an array.
    if (!body->isObject() || !json::get(*body, "index_patterns"))
      return sendBuilt(arena, rsp,
                       em::parsingException(arena, "index template requires index_patterns"));
    // Aliases the template gives its indexes must be ones an index can have, and the settings
    // it would give them are held to what a creation takes: refused here, rather than at
    // every creation the template applies to.
    const auto inner = json::get(*body, "template");
    // Mapping checks run only when the template has `mappings`. Their limits come from the
    // template's own `settings`, or from a null value when it has none.
    if (const auto mappings = inner ? json::get(*inner, "mappings") : std::nullopt) {
      if (refusedFieldType(arena, rsp, *mappings)) return;
      // Held to the limits its indexes will have, as their creation would be.
      const auto settings = json::get(*inner, "settings");
      if (const auto bad = engine::local::mappingRefusal(
              arena, *mappings, index::mapping::limitsOf(settings.value_or(json::null()))))
        return sendEngineError(arena, rsp, bad->err, {.reason = bad->reason});
    }
    // No index name is passed: the indexes a template will apply to are not known yet, so no alias
    // can be compared with one.
    if (const auto al = inner && inner->isObject() ? json::get(*inner, "aliases") : std::nullopt)
      if (const auto why = creationAliasesRefusal(arena, *al, {}))
        return sendBuilt(arena, rsp, em::illegalArgument(arena, *why));
    if (const auto settings = inner ? json::get(*inner, "settings") : std::nullopt) {
      if (auto why = settingsRefusal(arena, *settings, index::settings::Road::create))
        return sendBuilt(arena, rsp, em::illegalArgument(arena, json::copyText(arena, *why)));
    }
    if (auto put = ctx.engine->putTemplate(name, req.body); !put) return notSaved(put.error());
    rsp.json(200, R"({"acknowledged":true})");
    return;
  }
  // The engine's `IndexNotFound` for a template name is answered as the 404 of a missing template;
  // every other error means the file was not written.
  if (m == "DELETE") {
    if (auto del = ctx.engine->deleteTemplate(name); !del) {
      if (del.error() == engine::local::Err::IndexNotFound) return missing();
      return notSaved(del.error());
    }
    rsp.json(200, R"({"acknowledged":true})");
    return;
  }
  // Every method other than PUT, POST and DELETE reads the template, so any unlisted method is
  // answered like GET.
  auto raw = store->get(arena, name);
  if (m == "HEAD") {
    // HEAD answers only with the status and an empty body.
    rsp.raw(raw ? 200 : 404, http::kJsonContentType, {});
    return;
  }
  if (!raw) return missing();
  json::Value items = json::arr(arena);
  items.arrayRef().push_back(templateItem(arena, name, *raw));
  sendJson(arena, rsp, 200, listBody(arena, items));
}

// ---- aliases ---------------------------------------------------------------------------------

void handleGetAliases(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                      const security::ApiKey* key) {
  // Any engine failure is answered as a 500 with no detail.
  auto pairs = eng.listAliases(arena);
  if (!pairs)
    return sendBuilt(
        arena, rsp,
        em::make(arena,
                 {.status = 500, .type = "korva_nel_engine_exception", .reason = "engine error"}));
  // One member per index, in the order the engine lists the pairs; Values are handles, so
  // the "aliases" object found again is the one inside the answer.
  json::Value v = json::obj(arena);
  for (const Engine::AliasPair& p : *pairs) {
    // Pairs of indexes this key is not allowed to see are left out, so such an index never appears
    // in the answer, even with an empty alias list.
    if (key != nullptr && !security::allows(*key, p.index, false)) continue;
    json::Value* entry = v.objectRef().find(p.index);
    if (entry == nullptr) {
      json::Value e = json::obj(arena);
      add(e, "aliases", json::obj(arena));
      v.objectRef().appendUnique(p.index, e);
      entry = v.objectRef().find(p.index);
    }
    // `set` replaces an existing member, so a pair listed twice still yields one alias. Each alias
    // maps to an empty object because aliases here carry no properties.
    json::get(*entry, "aliases")->objectRef().set(p.alias, json::obj(arena));
  }
  sendJson(arena, rsp, 200, v);
}

namespace {

using AliasAction = Engine::AliasAction;

// Aliases here are plain second names of one index. Properties that would make an alias show
// less than its index, or send writes or reads elsewhere, cannot be honoured, so they are
// refused rather than acknowledged and ignored.
constexpr std::string_view kViewProps[] = {"filter", "routing", "index_routing", "search_routing"};

// `fmt::format` returns a temporary string. The copy in the arena is what lets a returned reason
// outlive it.
std::string_view inArena(std::pmr::memory_resource& arena, std::string_view text) {
  return json::copyText(arena, text);
}

// Why the properties of an add (the members of `props` other than `named`, which the caller
// reads itself) cannot be carried out; nothing when they can. `where` prefixes the reason.
std::optional<std::string_view> unsupportedAddProperty(std::pmr::memory_resource& arena,
                                                       const json::Object& props,
                                                       std::span<const std::string_view> named,
                                                       std::string_view where) {
  // Only the first unsupported member is reported, and keys are tested in a fixed order. For
  // example, `{"is_write_index":true}` passes, while `{"is_write_index":false}` or
  // `{"is_write_index":"true"}` is refused because the value is not the boolean true.
  for (const json::Member& m : props) {
    if (std::find(named.begin(), named.end(), m.key) != named.end()) continue;
    if (std::find(std::begin(kViewProps), std::end(kViewProps), m.key) != std::end(kViewProps)) {
      return inArena(arena, fmt::format("{}[{}] is not supported: an alias is a second name of "
                                        "its whole index, without filter or routing",
                                        where, m.key));
    }
    if (m.key == "is_write_index") {
      // The one index an alias names is where its writes go; only that can be honoured.
      if (m.value.isBool() && m.value.boolValue()) continue;
      return inArena(arena, fmt::format("{}[is_write_index] other than true is not supported: "
                                        "an alias names exactly one index, which takes its writes",
                                        where));
    }
    if (m.key == "indices" || m.key == "aliases") {
      return inArena(arena, fmt::format("{}[{}] is not supported: name one [index] and one "
                                        "[alias] per action",
                                        where, m.key));
    }
    return inArena(arena, fmt::format("{}[{}] is not supported", where, m.key));
  }
  return std::nullopt;
}

}  // namespace

// Checks the `aliases` section of an index creation or a template. The first problem found ends
// the check. With no `named` keys, even `index` or `alias` inside an alias's properties is refused
// as unsupported.
std::optional<std::string_view> creationAliasesRefusal(std::pmr::memory_resource& arena,
                                                       const json::Value& aliases,
                                                       std::string_view index) {
  const json::Object* o = aliases.asObject();
  if (o == nullptr) return "[aliases] must be an object of alias names";
  for (const json::Member& m : *o) {
    const std::string where = fmt::format("[aliases][{}]", m.key);
    const json::Object* props = m.value.asObject();
    if (props == nullptr) return inArena(arena, fmt::format("{} must be an object", where));
    if (auto why = unsupportedAddProperty(arena, *props, {}, where)) return why;
    if (!engine::local::validIndexName(m.key))
      return inArena(arena, fmt::format("invalid alias name [{}]", m.key));
    // An alias named like its own index is refused. Other clashes between names are left to the
    // engine.
    if (m.key == index)
      return inArena(arena, fmt::format("alias [{}] cannot have the name of its index", m.key));
  }
  return std::nullopt;
}

namespace {

struct ParsedActions {
  std::vector<AliasAction> actions;
  // A refusal rejects the whole request: when set, none of the request's actions reach the engine.
  std::optional<std::string_view> refusal;  // set: the request is refused with this reason
};

// The actions of an _aliases body as engine actions, or why they cannot be carried out.
ParsedActions parseActions(std::pmr::memory_resource& arena, const json::Array& list) {
  // `refuse` moves `out` away, so it is used only in a return. The `alias` and `index` views point
  // into the parsed body, which must outlive the returned actions.
  ParsedActions out;
  const auto refuse = [&](std::string_view why) {
    out.refusal = why;
    return std::move(out);
  };
  out.actions.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const json::Value& act = list[i];
    const std::string where = fmt::format("[actions][{}]", i);
    const json::Object* o = act.asObject();
    // `{"add":{...},"remove":{...}}` is refused: each element must name exactly one operation.
    if (o == nullptr || o->size() != 1) {
      return refuse(inArena(arena, fmt::format("{} must be an object with exactly one of [add] "
                                               "or [remove]",
                                               where)));
    }
    const json::Member& op = *o->begin();
    if (op.key != "add" && op.key != "remove") {
      return refuse(inArena(
          arena, fmt::format("{} [{}] is not supported; use [add] or [remove]", where, op.key)));
    }
    const bool add = op.key == "add";
    const std::string at = fmt::format("{}[{}]", where, op.key);
    const json::Object* props = op.value.asObject();
    if (props == nullptr) return refuse(inArena(arena, fmt::format("{} must be an object", at)));
    const auto index = json::getStr(op.value, "index");
    const auto alias = json::getStr(op.value, "alias");
    if (add) {
      static constexpr std::string_view kNamed[] = {"index", "alias"};
      if (auto why = unsupportedAddProperty(arena, *props, kNamed, at)) return refuse(*why);
    } else {
      // A remove takes only `index` and `alias`, so even properties an add accepts (such as
      // `is_write_index`) are refused here.
      for (const json::Member& m : *props) {
        if (m.key != "index" && m.key != "alias")
          return refuse(inArena(arena, fmt::format("{}[{}] is not supported", at, m.key)));
      }
    }
    if (!alias || (add && !index)) {
      return refuse(
          inArena(arena, fmt::format("{} requires {}", at,
                                     add ? "[index] and [alias] strings" : "an [alias] string")));
    }
    // `getStr` gives nothing for a value that is not a string. A present but non-string `index` on
    // a remove is therefore refused, not treated as absent.
    if (!add && json::get(op.value, "index") && !index)
      return refuse(inArena(arena, fmt::format("{}[index] must be a string", at)));
    out.actions.push_back({.kind = add ? AliasAction::Kind::add : AliasAction::Kind::remove,
                           .alias = *alias,
                           .index = index});
  }
  // One request may move an alias (remove, then add), but never hand it to two indexes.
  boost::unordered_flat_map<std::string_view, std::string_view> added;
  for (size_t i = 0; i < out.actions.size(); ++i) {
    const AliasAction& a = out.actions[i];
    if (a.kind != AliasAction::Kind::add) continue;
    // Only adds are compared, and removes do not clear a claim. For example, add a→i1 then add
    // a→i1 passes, while add a→i1 then add a→i2 is refused at the second, even with a remove of
    // `a` between them.
    const auto [it, fresh] = added.try_emplace(a.alias, *a.index);
    if (!fresh && it->second != *a.index) {
      return refuse(inArena(arena, fmt::format("[actions][{}] would make alias [{}] name two "
                                               "indexes, [{}] and [{}]; an alias names exactly "
                                               "one index",
                                               i, a.alias, it->second, *a.index)));
    }
  }
  return out;
}

}  // namespace

// Every problem with the body is refused before the engine is called.
void handleAliasesActions(Ctx& ctx, std::pmr::memory_resource& arena, std::string_view body,
                          http::Responder rsp) {
  auto parsed = json::parse(arena, body);
  if (!parsed) {
    return sendBuilt(arena, rsp,
                     em::parsingException(arena, json::notParsedReason(body, kNotJson)));
  }
  auto actions = parsed->isObject() ? json::get(*parsed, "actions") : std::nullopt;
  if (!actions)
    return sendBuilt(arena, rsp, em::parsingException(arena, "_aliases requires [actions]"));
  if (!actions->isArray())
    return sendBuilt(arena, rsp, em::parsingException(arena, "[actions] must be an array"));
  ParsedActions p = parseActions(arena, actions->arrayRef());
  if (p.refusal) return sendBuilt(arena, rsp, em::illegalArgument(arena, *p.refusal));
  if (auto r = ctx.engine->applyAliasActions(arena, p.actions); !r) {
    // The engine's error tells which action failed, and that action's index and alias name the
    // error. A remove without an index shows an empty index.
    const AliasAction& failed = p.actions[r.error().at];
    return sendEngineError(arena, rsp, r.error().err,
                           {.index = failed.index.value_or(""), .id = failed.alias});
  }
  rsp.json(200, R"({"acknowledged":true})");
}

// Only an add with a non-empty body has its properties checked. An empty body adds a plain alias,
// and a removal ignores its body. The reason reads, for example, "alias property [routing] is not
// supported: …".
void handleAlias(Engine& eng, std::pmr::memory_resource& arena, bool remove, http::Responder rsp,
                 const AliasTarget& t) {
  if (!remove && !t.body.empty()) {
    auto body = json::parse(arena, t.body);
    if (!body) {
      return sendBuilt(arena, rsp,
                       em::parsingException(arena, json::notParsedReason(t.body, kNotJson)));
    }
    const json::Object* props = body->asObject();
    if (props == nullptr)
      return sendBuilt(arena, rsp, em::parsingException(arena, "alias body must be an object"));
    if (auto why = unsupportedAddProperty(arena, *props, {}, "alias property "))
      return sendBuilt(arena, rsp, em::illegalArgument(arena, *why));
  }
  // Removal through an index path takes only an alias of that index: the path's index is
  // what the caller's rights were checked against.
  auto r =
      remove ? eng.removeAliasOf(arena, t.alias, t.index) : eng.addAlias(arena, t.alias, t.index);
  if (!r) return sendEngineError(arena, rsp, r.error(), {.index = t.index, .id = t.alias});
  rsp.json(200, R"({"acknowledged":true})");
}

}  // namespace kvl::server::routes
