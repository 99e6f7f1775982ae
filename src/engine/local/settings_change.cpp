// Index settings changed after creation. Every change lives in the settings tree where creation
// puts settings, so the index reopens with it and shows it like any other setting, and is
// logged for replication: the settings that act (the total-fields limit decides which mapping
// changes a node takes, a write block which writes it takes) must act alike on every node.
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "engine/local.h"
#include "engine/local/internal.h"

namespace kvl::engine::local {

namespace {

constexpr std::string_view kEfPath = "knn.algo_param.ef_search";
constexpr std::string_view kTotalFieldsPath = "mapping.total_fields.limit";

json::Value shallowCopy(std::pmr::memory_resource& arena, const json::Value& v) {
  json::Value out = json::obj(arena);
  if (const json::Object* o = v.asObject()) {
    out.objectRef().reserve(o->size());
    for (const json::Member& m : *o) out.objectRef().appendUnique(m.key, m.value);
  }
  return out;
}

// `v` without the member `path` reaches, however the path's dots are split into keys
// ({"a.b": x}, {"a": {"b": x}} or a mix); objects on the way are copied, other values shared,
// and an object the removal leaves empty goes too. Nothing when no member was removed.
std::optional<json::Value> withoutPath(std::pmr::memory_resource& arena, const json::Value& v,
                                       std::string_view path) {
  const json::Object* o = v.asObject();
  if (o == nullptr) return std::nullopt;
  bool changed = false;
  json::Value out = json::obj(arena);
  out.objectRef().reserve(o->size());
  for (const json::Member& m : *o) {
    if (m.key == path) {
      changed = true;
      continue;
    }
    if (path.size() > m.key.size() && path.starts_with(m.key) && path[m.key.size()] == '.') {
      if (auto inner = withoutPath(arena, m.value, path.substr(m.key.size() + 1))) {
        changed = true;
        if (!inner->objectRef().empty()) out.objectRef().appendUnique(m.key, *inner);
        continue;
      }
    }
    out.objectRef().appendUnique(m.key, m.value);
  }
  if (!changed) return std::nullopt;
  return out;
}

// A copy of the object member `key` of `parent` to change; an empty object when there is none
// or it is no object.
json::Value childToChange(std::pmr::memory_resource& arena, const json::Value& parent,
                          std::string_view key) {
  const json::Object* o = parent.asObject();
  const json::Value* v = o != nullptr ? o->find(key) : nullptr;
  return v != nullptr && v->isObject() ? shallowCopy(arena, *v) : json::obj(arena);
}

// `scope` with `value` at `path`, nested along its dots.
json::Value nestedSet(std::pmr::memory_resource& arena, const json::Value& scope,
                      std::string_view path, const json::Value& value) {
  json::Value out = shallowCopy(arena, scope);
  const std::size_t dot = path.find('.');
  if (dot == std::string_view::npos) {
    out.objectRef().set(path, value);
    return out;
  }
  const std::string_view head = path.substr(0, dot);
  out.objectRef().set(
      head, nestedSet(arena, childToChange(arena, scope, head), path.substr(dot + 1), value));
  return out;
}

// The total-fields limit of a change: a non-negative integer, given as one or as its text.
std::optional<int64_t> totalFieldsOf(const json::Value& v) {
  std::optional<int64_t> n = json::asI64(v);
  if (!n && v.isString()) n = index::mapping::settingInt(&v, -1);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

}  // namespace

json::Value settingsWith(std::pmr::memory_resource& arena, const json::Value& settings,
                         const SettingChange& c) {
  json::Value top = settings.isObject() ? settings : json::obj(arena);
  const std::string prefixed = "index." + std::string(c.path);
  for (std::string_view p : {std::string_view(prefixed), c.path})
    if (auto rest = withoutPath(arena, top, p)) top = *rest;
  top = shallowCopy(arena, top);
  if (!c.value) return top;
  json::Value value = *c.value;
  // The mapping's limits are shown as text, the form clients are shown index settings in; the
  // width as the number it has always been shown as.
  if (c.path == kTotalFieldsPath || c.path == "mapping.depth.limit" ||
      c.path == "mapping.field_name_length.limit") {
    if (auto n = totalFieldsOf(value)) value = json::strCopy(arena, std::to_string(*n));
  } else if (c.path == kEfPath) {
    if (auto n = index::mapping::settingInt(&value, -1); n > 0) value = json::int_(n);
  }
  json::Value index = childToChange(arena, top, "index");
  // The width beside a "knn" flag: nested, it would have to replace the flag.
  if (c.path == kEfPath) {
    index.objectRef().set(kEfPath, value);
  } else {
    index = nestedSet(arena, index, c.path, value);
  }
  top.objectRef().set("index", index);
  return top;
}

json::Value settingsWithEfSearch(std::pmr::memory_resource& arena, const json::Value& settings,
                                 std::optional<int32_t> ef) {
  return settingsWith(
      arena, settings,
      {.path = kEfPath, .value = ef ? std::optional(json::int_(*ef)) : std::nullopt});
}

json::Value settingsWithTotalFields(std::pmr::memory_resource& arena, const json::Value& settings,
                                    std::optional<int64_t> limit) {
  return settingsWith(arena, settings,
                      {.path = kTotalFieldsPath,
                       .value = limit ? std::optional(json::int_(*limit)) : std::nullopt});
}

std::expected<void, Err> Engine::replaceSettingsLocked(std::pmr::memory_resource& arena,
                                                       IndexState& st,
                                                       const json::Value& settings) {
  index::metastore::IndexMeta meta = st.snap().meta;
  meta.settings = settings;
  auto snap = buildSnapshot(meta);
  if (!snap) return std::unexpected(snap.error());
  // Written before the new snapshot is installed, under the meta lock, so a failed write
  // changes nothing and no other rewrite of meta.json comes between.
  std::lock_guard meta_lock(st.meta_mu);
  meta.next_seq = st.next_seq.load(std::memory_order_acquire);
  if (auto saved = detail::writeMetaLocked(arena, data_dir, st, meta); !saved) {
    return std::unexpected(
        detail::fromMetaWrite(saved.error(), Err::WriteFailed, "index metadata", Err::WriteFailed));
  }
  detail::installSnapshot(st, std::move(*snap));
  return {};
}

std::expected<void, MappingErr> Engine::putSettings(std::pmr::memory_resource& arena,
                                                    std::string_view name,
                                                    std::span<const SettingChange> changes) {
  for (const SettingChange& c : changes) {
    if (c.path != kTotalFieldsPath || !c.value || c.value->isNull()) continue;
    const auto limit = totalFieldsOf(*c.value);
    if (!limit) return std::unexpected(Err::BadDocument);
    // Refused as index creation refuses it: a limit above the server's own cap.
    if (*limit > max_total_fields)
      return std::unexpected(MappingErr(Err::TooManyFields, *limit, max_total_fields));
  }
  auto pinned = acquire(name);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  // A change behind the index's logged deletion would find no index once applied.
  {
    std::shared_lock registry(mu);
    if (deletionLogged(st)) return std::unexpected(Err::IndexNotFound);
  }
  // Serialised with mapping changes of the index, which read the total-fields limit, so the
  // log holds the two kinds of change in the order they took effect.
  const auto change = st.lockChange();

  // Logged under the registry lock (shared), so the record never follows the index's
  // deletion; a deleted index answers as a missing one.
  auto emitRecord = [&]() -> std::expected<void, MappingErr> {
    json::Value body = json::obj(arena);
    for (const SettingChange& c : changes)
      body.objectRef().set(json::copyText(arena, "index." + std::string(c.path)),
                           c.value.value_or(json::null()));
    auto text = json::stringify(arena, body);
    if (!text) return std::unexpected(Err::OutOfMemory);
    const oprecord::Record rec{
        .index = st.name, .payload = *text, .op = oprecord::OpKind::put_settings};
    if (auto logged = emitIndexChange(st, rec); !logged) return std::unexpected(logged.error());
    return {};
  };
  if (defer_apply && !suppress_emit) {
    // Carried out when the logged record is applied.
    return emitRecord();
  }

  json::Value next = st.snap().meta.settings;
  for (const SettingChange& c : changes) {
    const std::optional<json::Value> value = c.value && !c.value->isNull() ? c.value : std::nullopt;
    next = settingsWith(arena, next, {.path = c.path, .value = value});
  }
  if (auto replaced = replaceSettingsLocked(arena, st, next); !replaced)
    return std::unexpected(replaced.error());
  if (op_sink) return emitRecord();
  return {};
}

std::expected<void, MappingErr> Engine::putKnnEfSearch(std::pmr::memory_resource& arena,
                                                       std::string_view name,
                                                       std::optional<int32_t> ef) {
  const SettingChange c{.path = kEfPath,
                        .value = ef ? std::optional(json::int_(*ef)) : std::nullopt};
  return putSettings(arena, name, std::span(&c, 1));
}

std::expected<void, MappingErr> Engine::putTotalFieldsLimit(std::pmr::memory_resource& arena,
                                                            std::string_view name,
                                                            std::optional<int64_t> limit) {
  const SettingChange c{.path = kTotalFieldsPath,
                        .value = limit ? std::optional(json::int_(*limit)) : std::nullopt};
  return putSettings(arena, name, std::span(&c, 1));
}

}  // namespace kvl::engine::local
