/*
 * Keeps a process-wide map from index kind to factory, guarded by one mutex, and builds a column's
 * index object through the registered factory. When the kind has no factory, or only an empty one,
 * makeBuiltinIndex builds it instead.
 */
#include "storage/column_index.h"

#include "storage/index_kinds.h"

#include <map>
#include <mutex>

namespace zvec::storage {
namespace {
std::mutex g_factories_mu;  // guards g_factories
std::map<zvec_index_type_t, IndexFactory>& factories() {
  static std::map<zvec_index_type_t, IndexFactory> f;
  return f;
}
}  // namespace

void registerIndexFactory(zvec_index_type_t kind, IndexFactory factory) {
  std::lock_guard lock(g_factories_mu);
  // Registering a kind again replaces its factory. An empty factory stays in the map, but
  // makeIndex treats it as absent.
  factories()[kind] = std::move(factory);
}

IndexFactory indexFactory(zvec_index_type_t kind) {
  std::lock_guard lock(g_factories_mu);
  auto it = factories().find(kind);
  return it == factories().end() ? IndexFactory{} : it->second;
}

bool needsIndexObject(const ColumnDef& col) {
  // A sparse vector column always gets an index object, even without an index definition.
  if (col.type == ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32) return true;
  return col.index && col.index->kind != ZVEC_INDEX_TYPE_INVERT &&
         col.index->kind != ZVEC_INDEX_TYPE_NONE;
}

Result<std::unique_ptr<ColumnIndex>> makeIndex(const ColumnDef& col, const IndexDef& idx) {
  IndexFactory f;
  {
    std::lock_guard lock(g_factories_mu);
    auto it = factories().find(idx.kind);
    // The factory is copied out so it runs after the lock is released. It may therefore call
    // registerIndexFactory or indexFactory without deadlocking.
    if (it != factories().end() && it->second) f = it->second;
  }
  if (f) return f(col, idx);
  return makeBuiltinIndex(col, idx);
}

}  // namespace zvec::storage
