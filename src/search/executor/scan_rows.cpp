// Typed rows: which columns a scan can read instead of parsing stored sources, and the JSON
// object built from them.
#include <algorithm>

#include "search/executor/scan.h"

namespace kvl::search::executor {

namespace mapping = index::mapping;
using mapping::OsType;

namespace {

// The field a wanted path reads: the field of that path, else the field of its parent (a
// sub-field such as title.keyword holds its parent's value).
const mapping::FieldDef* resolveField(const mapping::FieldTable& table, std::string_view path) {
  if (const auto* f = table.byPath(path)) return f;
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  return table.byPath(path.substr(0, dot));
}

// Whether a column gives the same value a source read would.
bool readsLikeSource(const mapping::FieldDef& f, bool text_aggregated) {
  // Arrays keep only one value per column; vectors and features are not scalars; a text
  // column holds the analysed-for-search text, which an aggregation must not bucket.
  if (!f.hasColumn() || f.is_array) return false;
  switch (f.os_type) {
    case OsType::knn_vector:
    case OsType::rank_features:
    case OsType::unknown:
      return false;
    case OsType::text:
      return !text_aggregated;
    default:
      return true;
  }
}

}  // namespace

std::optional<ColumnList> planColumns(std::pmr::memory_resource& mr, const ColumnNeeds& need) {
  std::pmr::vector<std::string_view> wanted(&mr);
  if (need.query != nullptr && need.plan->kind() == planner::Plan::Kind::filter_only) {
    // The iterator evaluates the whole query on rows, so rows must hold what it names.
    dsl::collectFields(*need.query, wanted);
  }
  bool text_aggregated = false;
  if (need.aggs != nullptr) {
    for (std::string_view p : need.aggs->fieldPaths(mr)) {
      const auto* f = need.table->byPath(p);
      if (f != nullptr && f->os_type == OsType::text) text_aggregated = true;
      wanted.push_back(p);
    }
  }
  for (const SortSpec& s : need.sort) {
    if (readsField(s)) wanted.push_back(s.field);
  }

  ColumnList cols(&mr);
  for (std::string_view p : wanted) {
    const auto* f = resolveField(*need.table, p);
    if (f == nullptr || !readsLikeSource(*f, text_aggregated)) return std::nullopt;
    if (std::find(cols.begin(), cols.end(), f) == cols.end()) cols.push_back(f);
  }
  return cols;
}

std::pmr::vector<std::string_view> columnNames(std::pmr::memory_resource& mr,
                                               const ColumnList& cols) {
  std::pmr::vector<std::string_view> names(&mr);
  names.reserve(cols.size());
  for (const auto* f : cols) names.push_back(f->col);
  return names;
}

namespace {

std::optional<json::Value> readColumn(std::pmr::memory_resource& mr, const store::DocView& doc,
                                      const mapping::FieldDef& f) {
  const char* col = f.col.c_str();
  switch (f.os_type) {
    case OsType::text:
    case OsType::keyword:
      if (auto s = doc.getString(mr, col)) return json::str(*s);
      return std::nullopt;
    case OsType::long_:
    case OsType::date:
      if (auto v = doc.getInt64(col)) return json::int_(*v);
      return std::nullopt;
    case OsType::integer:
    case OsType::short_:
    case OsType::byte:
      if (auto v = doc.getInt32(col)) return json::int_(*v);
      return std::nullopt;
    case OsType::float_:
      if (auto v = doc.getFloat32(col)) return json::float_(static_cast<double>(*v));
      return std::nullopt;
    case OsType::double_:
      if (auto v = doc.getFloat64(col)) return json::float_(*v);
      return std::nullopt;
    case OsType::boolean:
      if (auto v = doc.getBool(col)) return json::boolean(*v);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Sets `v` at the dotted `path` of `row`, creating intermediate objects.
void place(std::pmr::memory_resource& mr, json::Object& row, std::string_view path, json::Value v) {
  json::Object* at = &row;
  for (;;) {
    const std::size_t dot = path.find('.');
    if (dot == std::string_view::npos) {
      at->set(path, v);
      return;
    }
    const std::string_view head = path.substr(0, dot);
    json::Value* member = at->find(head);
    if (member == nullptr) {
      json::Value child = json::obj(mr);
      at->set(head, child);
      at = child.asObject();
    } else if (json::Object* o = member->asObject()) {
      at = o;
    } else {
      return;  // a shorter field already holds a value here: keep it
    }
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

json::Value buildRow(std::pmr::memory_resource& mr, const store::DocView& doc,
                     std::span<const mapping::FieldDef* const> cols) {
  json::Value row = json::obj(mr);
  for (const auto* f : cols) {
    if (doc.isNull(f->col.c_str())) continue;
    if (auto v = readColumn(mr, doc, *f)) place(mr, row.objectRef(), f->path, *v);
  }
  return row;
}

}  // namespace kvl::search::executor
