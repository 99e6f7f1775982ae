// Index settings changed after creation. Two are kept: the k-NN search width, the one index
// setting a search reads, and the total-fields limit, which every mapping change is held to.
// Both live in the settings tree where creation puts them, so the index reopens with them
// and shows them like any other setting. The limit decides which mapping changes a node takes,
// so its change is logged for replication: every node must refuse the same changes.
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>

#include "engine/local.h"
#include "engine/local/internal.h"

namespace kvl::engine::local {

namespace {

constexpr std::string_view kFlatEf = "knn.algo_param.ef_search";
// The spellings of the total-fields limit that index::mapping::totalFieldsSetting reads,
// from the top of the settings tree.
constexpr std::string_view kTotalFieldsPaths[] = {"index.mapping.total_fields.limit",
                                                  "mapping.total_fields.limit"};

json::Value shallowCopy(std::pmr::memory_resource& arena, const json::Value& v) {
  json::Value out = json::obj(arena);
  if (const json::Object* o = v.asObject()) {
    out.objectRef().reserve(o->size());
    for (const json::Member& m : *o) out.objectRef().appendUnique(m.key, m.value);
  }
  return out;
}

// `scope` without any ef_search, flat or nested (copies only what changes).
void dropEf(std::pmr::memory_resource& arena, json::Object& scope) {
  scope.erase(kFlatEf);
  json::Value* knn = scope.find("knn");
  if (knn == nullptr || !knn->isObject()) return;
  const json::Value* algo = knn->objectRef().find("algo_param");
  if (algo == nullptr || !algo->isObject() || algo->objectRef().find("ef_search") == nullptr) {
    return;
  }
  json::Value algo_copy = shallowCopy(arena, *algo);
  algo_copy.objectRef().erase("ef_search");
  json::Value knn_copy = shallowCopy(arena, *knn);
  knn_copy.objectRef().set("algo_param", algo_copy);
  scope.set("knn", knn_copy);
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

}  // namespace

json::Value settingsWithTotalFields(std::pmr::memory_resource& arena, const json::Value& settings,
                                    std::optional<int64_t> limit) {
  json::Value top = settings.isObject() ? settings : json::obj(arena);
  for (std::string_view path : kTotalFieldsPaths)
    if (auto rest = withoutPath(arena, top, path)) top = *rest;
  top = shallowCopy(arena, top);
  if (!limit) return top;
  // Nested, as a text: the form clients are shown index settings in.
  json::Value index = childToChange(arena, top, "index");
  json::Value mapping = childToChange(arena, index, "mapping");
  json::Value total = childToChange(arena, mapping, "total_fields");
  total.objectRef().set("limit", json::strCopy(arena, std::to_string(*limit)));
  mapping.objectRef().set("total_fields", total);
  index.objectRef().set("mapping", mapping);
  top.objectRef().set("index", index);
  return top;
}

json::Value settingsWithEfSearch(std::pmr::memory_resource& arena, const json::Value& settings,
                                 std::optional<int32_t> ef) {
  // The search reads the "index" object when there is one, else the top level.
  json::Value top = shallowCopy(arena, settings);
  json::Object& t = top.objectRef();
  const json::Value* inner = t.find("index");
  if (inner == nullptr || !inner->isObject()) {
    dropEf(arena, t);
    if (!ef) return top;
    if (inner == nullptr) {
      json::Value scope = json::obj(arena);
      scope.objectRef().appendUnique(kFlatEf, json::int_(*ef));
      t.appendUnique("index", scope);
    } else {
      // An "index" member that is no object would hide any value below it; it is replaced.
      json::Value scope = json::obj(arena);
      scope.objectRef().appendUnique(kFlatEf, json::int_(*ef));
      t.set("index", scope);
    }
    return top;
  }
  json::Value scope = shallowCopy(arena, *inner);
  dropEf(arena, scope.objectRef());
  if (ef) scope.objectRef().set(kFlatEf, json::int_(*ef));
  t.set("index", scope);
  return top;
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

std::expected<void, Err> Engine::putKnnEfSearch(std::pmr::memory_resource& arena,
                                                std::string_view name, std::optional<int32_t> ef) {
  auto pinned = acquire(name);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  // Serialised with mapping changes of the index, which install snapshots too.
  const auto change = st.lockChange();
  return replaceSettingsLocked(arena, st, settingsWithEfSearch(arena, st.snap().meta.settings, ef));
}

std::expected<void, MappingErr> Engine::putTotalFieldsLimit(std::pmr::memory_resource& arena,
                                                            std::string_view name,
                                                            std::optional<int64_t> limit) {
  // Refused as index creation refuses it: a limit above the server's own cap.
  if (limit && *limit > max_total_fields)
    return std::unexpected(MappingErr(Err::TooManyFields, *limit, max_total_fields));
  auto pinned = acquire(name);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  // A change behind the index's logged deletion would find no index once applied.
  {
    std::shared_lock registry(mu);
    if (deletionLogged(st)) return std::unexpected(Err::IndexNotFound);
  }
  // Serialised with mapping changes of the index, which read the limit, so the log holds the
  // two kinds of change in the order they took effect.
  const auto change = st.lockChange();

  // Logged under the registry lock (shared), so the record never follows the index's
  // deletion; a deleted index answers as a missing one.
  auto emitRecord = [&]() -> std::expected<void, MappingErr> {
    json::Value body = json::obj(arena);
    body.objectRef().appendUnique(kTotalFieldsPaths[0], limit ? json::int_(*limit) : json::null());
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

  auto replaced = replaceSettingsLocked(
      arena, st, settingsWithTotalFields(arena, st.snap().meta.settings, limit));
  if (!replaced) return std::unexpected(replaced.error());
  if (op_sink) return emitRecord();
  return {};
}

}  // namespace kvl::engine::local
