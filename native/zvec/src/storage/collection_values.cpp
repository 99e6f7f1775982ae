// Moving column values between the interface's byte layouts and the
// in-memory columns (scalar table for scalars, byte arrays for vectors).
#include <cstring>

#include "storage/collection.h"

namespace zvec::storage {

namespace {

// Maps filter error codes to interface status codes: InvalidArgument and TypeMismatch both become
// ZVEC_INVALID_ARGUMENT, NotFound becomes ZVEC_NOT_FOUND, and any other code becomes
// ZVEC_INTERNAL. The message is kept unchanged.
Err fromFilter(const filter::Error& e) {
  zvec_status_t code = ZVEC_INTERNAL;
  switch (e.code) {
    case filter::Errc::InvalidArgument:
    case filter::Errc::TypeMismatch:
      code = ZVEC_INVALID_ARGUMENT;
      break;
    case filter::Errc::NotFound:
      code = ZVEC_NOT_FOUND;
      break;
    default:
      break;
  }
  return Err{code, e.message};
}

// Any type not listed maps to String, ZVEC_DATA_TYPE_STRING included. makeTableLocked skips vector
// columns before they get here.
filter::ColumnType scalarType(zvec_data_type_t t) {
  switch (t) {
    case ZVEC_DATA_TYPE_BOOL:
      return filter::ColumnType::Bool;
    case ZVEC_DATA_TYPE_INT32:
      return filter::ColumnType::Int32;
    case ZVEC_DATA_TYPE_INT64:
      return filter::ColumnType::Int64;
    case ZVEC_DATA_TYPE_FLOAT:
      return filter::ColumnType::Float32;
    case ZVEC_DATA_TYPE_DOUBLE:
      return filter::ColumnType::Float64;
    case ZVEC_DATA_TYPE_ARRAY_STRING:
      return filter::ColumnType::ArrayString;
    case ZVEC_DATA_TYPE_ARRAY_INT64:
      return filter::ColumnType::ArrayInt64;
    case ZVEC_DATA_TYPE_ARRAY_DOUBLE:
      return filter::ColumnType::ArrayDouble;
    default:
      return filter::ColumnType::String;
  }
}

// memcpy lets the source bytes sit at any alignment. The caller must pass at least sizeof(T)
// bytes, because b.size() is not checked here.
template <class T>
T load(std::string_view b) {
  T v{};
  std::memcpy(&v, b.data(), sizeof(T));
  return v;
}

// Writes the value's bytes in host order, the same layout that load reads back, so a round trip
// through setValue and readValue gives the same bytes.
template <class T>
void appendRaw(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof(T));
}

}  // namespace

Err filterErr(const filter::Error& e) {
  return fromFilter(e);
}

// Adds the column to the scalar table. Only an inverted index definition is then built here, using
// the definition's range option and wildcard flag. A failure in either step comes back as the
// mapped filter error.
Result<void> Collection::addScalarColumn(filter::ScalarTable& t, const ColumnDef& col) {
  if (auto r = t.addColumn(col.name, scalarType(col.type), col.nullable); !r)
    return std::unexpected(fromFilter(r.error()));
  if (col.index && col.index->kind == ZVEC_INDEX_TYPE_INVERT) {
    if (auto r = t.createIndex(col.name, {col.index->range_opt, col.index->wildcard}); !r)
      return std::unexpected(fromFilter(r.error()));
  }
  return {};
}

// Builds a fresh table holding only the schema's non-vector columns, in schema order. The first
// column that fails stops the build, and its error is returned.
Result<filter::ScalarTable> Collection::makeTableLocked() const {
  filter::ScalarTable t;
  for (auto& col : schema_.columns()) {
    if (isVectorType(col.type)) continue;
    if (auto r = addScalarColumn(t, col); !r) return std::unexpected(r.error());
  }
  return t;
}

// Keeps columns_ indexed exactly like schema_.columns(). Each scalar column gets an UNDEFINED
// placeholder, because its values live in the scalar table instead.
void Collection::resetColumnsLocked() {
  columns_.clear();
  for (auto& col : schema_.columns())
    columns_.emplace_back(isVectorType(col.type) ? col.type : ZVEC_DATA_TYPE_UNDEFINED);
}

// c is a position in schema_.columns() and is not bounds-checked.
Result<void> Collection::setValueLocked(filter::ScalarTable& t, int c, uint32_t num,
                                        std::string_view b) const {
  return setValue(t, schema_.columns()[c], num, b);
}

// strs, ints and dbls are declared outside the switch so the spans stored in v still point at live
// storage when t.set runs below.
Result<void> Collection::setValue(filter::ScalarTable& t, const ColumnDef& col, uint32_t num,
                                  std::string_view b) {
  filter::ValueRef v;
  std::vector<std::string_view> strs;
  std::vector<int64_t> ints;
  std::vector<double> dbls;
  switch (col.type) {
    case ZVEC_DATA_TYPE_STRING:
      v = b;
      break;
    case ZVEC_DATA_TYPE_BOOL:
      // Only the first byte is read, and any non-zero byte means true.
      v = b[0] != 0;
      break;
    case ZVEC_DATA_TYPE_INT32:
      v = load<int32_t>(b);
      break;
    case ZVEC_DATA_TYPE_INT64:
      v = load<int64_t>(b);
      break;
    case ZVEC_DATA_TYPE_FLOAT:
      v = load<float>(b);
      break;
    case ZVEC_DATA_TYPE_DOUBLE:
      v = load<double>(b);
      break;
    case ZVEC_DATA_TYPE_ARRAY_STRING:
      strs = filter::splitPackedStrings(b);
      v = std::span<const std::string_view>(strs);
      break;
    case ZVEC_DATA_TYPE_ARRAY_INT64:
      // Copied out: the bytes carry no alignment promise.
      ints.resize(b.size() / 8);
      // Trailing bytes beyond a multiple of 8 are dropped: 20 bytes give 2 elements. An empty
      // array skips memcpy and is stored as an empty span.
      if (!ints.empty()) std::memcpy(ints.data(), b.data(), ints.size() * 8);
      v = std::span<const int64_t>(ints);
      break;
    case ZVEC_DATA_TYPE_ARRAY_DOUBLE:
      dbls.resize(b.size() / 8);
      if (!dbls.empty()) std::memcpy(dbls.data(), b.data(), dbls.size() * 8);
      v = std::span<const double>(dbls);
      break;
    default:
      // Vector and unknown types end here, because their values are not stored in the scalar
      // table.
      return fail(ZVEC_INTERNAL, "not a scalar column: " + col.name);
  }
  if (auto r = t.set(num, col.name, v); !r) return std::unexpected(fromFilter(r.error()));
  return {};
}

bool Collection::valueLocked(int c, uint32_t num, std::string* out) const {
  return readValue(schema_, table_, columns_, c, num, out);
}

// Static, so a caller can read from a schema, table and column set other than the collection's
// own. Returns false, with out cleared, for a null value, a missing value or an unhandled type.
bool Collection::readValue(const Schema& schema, const filter::ScalarTable& table,
                           const std::vector<ColumnData>& columns, int c, uint32_t num,
                           std::string* out) {
  const ColumnDef& col = schema.columns()[c];
  out->clear();
  if (isVectorType(col.type)) {
    const ColumnData& d = columns[c];
    // Vector columns are read from columns_[c], and their stored bytes are returned unchanged.
    if (d.isNull(num)) return false;
    out->assign(d.get(num));
    return true;
  }
  const filter::Column* fc = table.column(col.name);
  // A column missing from the table reads the same as a null value.
  if (!fc || fc->isNull(num)) return false;
  switch (col.type) {
    case ZVEC_DATA_TYPE_STRING: {
      auto s = fc->getString(num);
      if (!s) return false;
      out->assign(*s);
      return true;
    }
    case ZVEC_DATA_TYPE_BOOL: {
      auto x = fc->getBool(num);
      if (!x) return false;
      // One byte, 0 or 1, which setValue reads back as the same bool.
      out->push_back(*x ? 1 : 0);
      return true;
    }
    case ZVEC_DATA_TYPE_INT32: {
      auto x = fc->getInt32(num);
      if (!x) return false;
      appendRaw(out, *x);
      return true;
    }
    case ZVEC_DATA_TYPE_INT64: {
      auto x = fc->getInt64(num);
      if (!x) return false;
      appendRaw(out, *x);
      return true;
    }
    case ZVEC_DATA_TYPE_FLOAT: {
      auto x = fc->getFloat32(num);
      if (!x) return false;
      appendRaw(out, *x);
      return true;
    }
    case ZVEC_DATA_TYPE_DOUBLE: {
      auto x = fc->getFloat64(num);
      if (!x) return false;
      appendRaw(out, *x);
      return true;
    }
    case ZVEC_DATA_TYPE_ARRAY_STRING: {
      auto x = fc->getStringArray(num);
      if (!x) return false;
      // Each element is followed by a NUL byte: {"ab","c"} becomes "ab\0c\0", 5 bytes.
      for (auto s : *x) {
        out->append(s);
        out->push_back('\0');
      }
      return true;
    }
    case ZVEC_DATA_TYPE_ARRAY_INT64: {
      auto x = fc->getInt64Array(num);
      if (!x) return false;
      // 8 host-order bytes per element, the layout setValue splits apart again.
      out->append(reinterpret_cast<const char*>(x->data()), x->size() * 8);
      return true;
    }
    case ZVEC_DATA_TYPE_ARRAY_DOUBLE: {
      auto x = fc->getDoubleArray(num);
      if (!x) return false;
      out->append(reinterpret_cast<const char*>(x->data()), x->size() * 8);
      return true;
    }
    default:
      return false;
  }
}

// Results are cached by filter text and are valid only while write_gen_ is unchanged. A cached or
// returned bitmap is shared and read-only.
Result<std::shared_ptr<const roaring::Roaring>> Collection::evalFilterLocked(
    std::string_view filter) const {
  // A blank or whitespace-only filter matches every live document. It returns a copy of live_
  // without compiling anything or using the cache.
  if (filter.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return std::make_shared<const roaring::Roaring>(live_);
  // Callers hold mu_ (shared or exclusive), so write_gen_ cannot move under us.
  const uint64_t gen = write_gen_.load(std::memory_order_relaxed);
  {
    std::lock_guard g(filter_cache_mu_);
    auto it = filter_cache_.find(filter);
    // An entry from an older generation counts as a miss here and is overwritten by the insert
    // below.
    if (it != filter_cache_.end() && it->second.gen == gen) return it->second.bits;
  }
  auto prog = table_.compile(filter);
  if (!prog) return std::unexpected(fromFilter(prog.error()));
  // Evaluation is limited to live_, so retired numbers never match.
  auto bits = std::make_shared<const roaring::Roaring>(table_.evaluate(*prog, live_));
  // Small answers only, and a bounded number of them: the cache is for the repeated
  // selective filter, not a second copy of the index.
  constexpr size_t kMaxEntries = 32;
  constexpr size_t kMaxBytes = size_t{1} << 20;
  constexpr size_t kMaxFilterText = 4096;
  // A filter longer than 4096 characters, or a result over 1 MiB, is still returned but is not
  // cached.
  if (filter.size() <= kMaxFilterText && bits->getSizeInBytes() <= kMaxBytes) {
    std::lock_guard g(filter_cache_mu_);
    if (filter_cache_.size() >= kMaxEntries) {
      // Old generations go first; if every entry is current, start afresh.
      boost::unordered::erase_if(filter_cache_, [&](const auto& e) { return e.second.gen != gen; });
      // When every entry is current, the whole cache is dropped: with 32 current entries the cache
      // is cleared, and after the insert it holds 1.
      if (filter_cache_.size() >= kMaxEntries) filter_cache_.clear();
    }
    filter_cache_.insert_or_assign(std::string(filter), CachedFilter{gen, bits});
  }
  return bits;
}

}  // namespace zvec::storage
