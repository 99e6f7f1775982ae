// Index settings changed after creation. Only the k-NN search width is kept: it is the one
// index setting a search reads, and it lives in the settings tree where creation put it, so
// the index reopens with it and shows it like any other setting.
#include <mutex>
#include <new>

#include "engine/local.h"
#include "engine/local/internal.h"

namespace kvl::engine::local {

namespace {

constexpr std::string_view kFlatEf = "knn.algo_param.ef_search";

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

}  // namespace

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

std::expected<void, Err> Engine::putKnnEfSearch(std::pmr::memory_resource& arena,
                                                std::string_view name, std::optional<int32_t> ef) {
  auto pinned = acquire(name);
  if (!pinned) return std::unexpected(pinned.error());
  IndexState& st = **pinned;
  // Serialised with mapping changes of the index, which install snapshots too.
  const auto change = st.lockChange();
  const MetaSnapshot& cur = st.snap();

  index::metastore::IndexMeta meta = cur.meta;
  meta.settings = settingsWithEfSearch(arena, cur.meta.settings, ef);
  meta.next_seq = st.next_seq.load(std::memory_order_acquire);
  auto snap = buildSnapshot(meta);
  if (!snap) return std::unexpected(snap.error());
  // Written before the new snapshot is installed, under the meta lock, so a failed write
  // changes nothing and no other rewrite of meta.json comes between.
  std::lock_guard meta_lock(st.meta_mu);
  if (auto saved = detail::writeMetaLocked(arena, data_dir, st, meta); !saved) {
    return std::unexpected(
        detail::fromMetaWrite(saved.error(), Err::WriteFailed, "index metadata", Err::WriteFailed));
  }
  detail::installSnapshot(st, std::move(*snap));
  return {};
}

}  // namespace kvl::engine::local
