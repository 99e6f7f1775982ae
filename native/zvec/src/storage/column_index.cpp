#include "storage/column_index.h"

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
  factories()[kind] = std::move(factory);
}

IndexFactory indexFactory(zvec_index_type_t kind) {
  std::lock_guard lock(g_factories_mu);
  auto it = factories().find(kind);
  return it == factories().end() ? IndexFactory{} : it->second;
}

Result<std::unique_ptr<ColumnIndex>> makeIndex(const ColumnDef& col, const IndexDef& idx) {
  IndexFactory f;
  {
    std::lock_guard lock(g_factories_mu);
    auto it = factories().find(idx.kind);
    if (it == factories().end() || !it->second) return std::unique_ptr<ColumnIndex>{};
    f = it->second;
  }
  return f(col, idx);
}

}  // namespace zvec::storage
