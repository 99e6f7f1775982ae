/*
 * Describes column types, checks indexes and values against their columns, and keeps the ordered
 * column list of a collection. Schema maps names to positions through a hash map kept in step with
 * the column vector. Each added column takes the next id from a counter that never goes back.
 * encode writes a version, the name, the id counter and every column with its optional index;
 * decode reads them back in the same order and checks the version and each column type.
 */
#include "storage/schema.h"

#include <cstring>

#include "storage/codec.h"

namespace zvec::storage {

// checkValue tests these widths before anything else, so a fixed-width value must match exactly.
uint32_t fixedWidth(zvec_data_type_t t) {
  switch (t) {
    case ZVEC_DATA_TYPE_BOOL:
      return 1;
    case ZVEC_DATA_TYPE_INT32:
    case ZVEC_DATA_TYPE_FLOAT:
      return 4;
    case ZVEC_DATA_TYPE_INT64:
    case ZVEC_DATA_TYPE_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

bool knownType(zvec_data_type_t t) {
  switch (t) {
    case ZVEC_DATA_TYPE_STRING:
    case ZVEC_DATA_TYPE_BOOL:
    case ZVEC_DATA_TYPE_INT32:
    case ZVEC_DATA_TYPE_INT64:
    case ZVEC_DATA_TYPE_FLOAT:
    case ZVEC_DATA_TYPE_DOUBLE:
    case ZVEC_DATA_TYPE_VECTOR_FP32:
    case ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32:
    case ZVEC_DATA_TYPE_ARRAY_STRING:
    case ZVEC_DATA_TYPE_ARRAY_INT64:
    case ZVEC_DATA_TYPE_ARRAY_DOUBLE:
      return true;
    default:
      return false;
  }
}

bool isVectorType(zvec_data_type_t t) {
  return t == ZVEC_DATA_TYPE_VECTOR_FP32 || t == ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32;
}

std::string_view typeName(zvec_data_type_t t) {
  switch (t) {
    case ZVEC_DATA_TYPE_STRING:
      return "string";
    case ZVEC_DATA_TYPE_BOOL:
      return "bool";
    case ZVEC_DATA_TYPE_INT32:
      return "int32";
    case ZVEC_DATA_TYPE_INT64:
      return "int64";
    case ZVEC_DATA_TYPE_FLOAT:
      return "float32";
    case ZVEC_DATA_TYPE_DOUBLE:
      return "float64";
    case ZVEC_DATA_TYPE_VECTOR_FP32:
      return "vector_fp32";
    case ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32:
      return "sparse_fp32";
    case ZVEC_DATA_TYPE_ARRAY_STRING:
      return "array_string";
    case ZVEC_DATA_TYPE_ARRAY_INT64:
      return "array_int64";
    case ZVEC_DATA_TYPE_ARRAY_DOUBLE:
      return "array_double";
    default:
      return "unknown";
  }
}

// INVERT accepts any non-vector column and FTS only strings. HNSW and IVF need a dense vector
// column, while FLAT accepts a dense or a sparse one.
Result<void> checkIndexFits(const ColumnDef& col, const IndexDef& idx) {
  switch (idx.kind) {
    case ZVEC_INDEX_TYPE_INVERT:
      if (isVectorType(col.type))
        return fail(ZVEC_INVALID_ARGUMENT,
                    "an inverted index needs a scalar column, not " + col.name);
      return {};
    case ZVEC_INDEX_TYPE_FTS:
      if (col.type != ZVEC_DATA_TYPE_STRING)
        return fail(ZVEC_INVALID_ARGUMENT,
                    "a full-text index needs a string column, not " + col.name);
      return {};
    case ZVEC_INDEX_TYPE_HNSW:
    case ZVEC_INDEX_TYPE_IVF:
    case ZVEC_INDEX_TYPE_FLAT:
      if (col.type == ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32 && idx.kind == ZVEC_INDEX_TYPE_FLAT)
        return {};
      if (col.type != ZVEC_DATA_TYPE_VECTOR_FP32)
        return fail(ZVEC_INVALID_ARGUMENT, "a vector index needs a vector column, not " + col.name);
      return {};
    default:
      return fail(ZVEC_INVALID_ARGUMENT, "unknown index kind");
  }
}

Result<void> checkValue(const ColumnDef& col, std::string_view b) {
  auto bad = [&](std::string_view why) {
    return fail(
        ZVEC_INVALID_ARGUMENT,
        "column " + col.name + " (" + std::string(typeName(col.type)) + "): " + std::string(why));
  };
  // Fixed-width types are judged by size alone: an INT64 value of 4 bytes fails here.
  if (uint32_t w = fixedWidth(col.type)) {
    if (b.size() != w) return bad("wrong value size");
    return {};
  }
  switch (col.type) {
    case ZVEC_DATA_TYPE_STRING:
      return {};
    case ZVEC_DATA_TYPE_VECTOR_FP32:
      // Example: dimension 128 needs exactly 512 bytes.
      if (b.size() != size_t(col.dimension) * 4)
        return bad("vector length does not match dimension " + std::to_string(col.dimension));
      return {};
    case ZVEC_DATA_TYPE_ARRAY_INT64:
    case ZVEC_DATA_TYPE_ARRAY_DOUBLE:
      if (b.size() % 8) return bad("array size is not a multiple of 8");
      return {};
    case ZVEC_DATA_TYPE_ARRAY_STRING:
      // An empty value passes; "a\0b" fails because its last byte is not NUL.
      if (!b.empty() && b.back() != '\0') return bad("packed texts must each end with a NUL");
      return {};
    case ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32: {
      // The layout is a u32 count n, then n ids and n weights of 4 bytes each. Example: n = 2
      // needs 20 bytes.
      if (b.size() < 4) return bad("sparse vector without count");
      uint32_t n;
      std::memcpy(&n, b.data(), 4);
      if (b.size() != 4 + size_t(n) * 8) return bad("sparse vector size does not match count");
      return {};
    }
    default:
      return bad("unknown type");
  }
}

int Schema::find(std::string_view n) const {
  auto it = by_name_.find(n);
  return it == by_name_.end() ? -1 : it->second;
}

// A linear scan over columns, unlike find, which uses the name map.
int Schema::findId(uint32_t id) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].id == id) return static_cast<int>(i);
  return -1;
}

// All checks run before an id is taken, so a rejected column uses up no id.
Result<void> Schema::add(ColumnDef col) {
  if (col.name.empty()) return fail(ZVEC_INVALID_ARGUMENT, "empty column name");
  if (find(col.name) >= 0) return fail(ZVEC_ALREADY_EXISTS, "column " + col.name + " exists");
  if (!knownType(col.type)) return fail(ZVEC_INVALID_ARGUMENT, "unknown type of " + col.name);
  if (col.type == ZVEC_DATA_TYPE_VECTOR_FP32 && col.dimension == 0)
    return fail(ZVEC_INVALID_ARGUMENT, "vector column " + col.name + " needs a dimension");
  if (col.index) {
    if (auto r = checkIndexFits(col, *col.index); !r) return r;
  }
  col.id = next_id_++;
  // The position is taken before the push, so it is the new column's index.
  by_name_.try_emplace(col.name, static_cast<int>(columns_.size()));
  columns_.push_back(std::move(col));
  return {};
}

void Schema::removeLast() {
  // next_id_ is not lowered, so the removed column's id is never handed out again.
  by_name_.erase(columns_.back().name);
  columns_.pop_back();
}

namespace {
// Written first by encode; decode refuses any other value.
constexpr uint64_t kSchemaVersion = 1;

void encodeIndex(std::string& out, const IndexDef& x) {
  putVarint(out, static_cast<uint64_t>(x.kind));
  // Bit 1 is range_opt and bit 2 is wildcard, so both set encode as 3.
  putVarint(out, (x.range_opt ? 1 : 0) | (x.wildcard ? 2 : 0));
  putBytes(out, x.tokenizer);
  putVarint(out, x.filters.size());
  for (auto& f : x.filters) putBytes(out, f);
  putBytes(out, x.extra_params);
  putVarint(out, static_cast<uint64_t>(x.metric));
  putVarint(out, static_cast<uint64_t>(x.m));
  putVarint(out, static_cast<uint64_t>(x.ef_construction));
  putVarint(out, static_cast<uint64_t>(x.quantize));
  putVarint(out, static_cast<uint64_t>(x.n_list));
  putVarint(out, static_cast<uint64_t>(x.n_iters));
}

// Reads in encodeIndex's order without checking r.ok itself; Schema::decode checks the reader
// after the loop.
IndexDef decodeIndex(Reader& r) {
  IndexDef x;
  x.kind = static_cast<zvec_index_type_t>(r.varint());
  auto flags = r.varint();
  x.range_opt = flags & 1;
  x.wildcard = flags & 2;
  x.tokenizer = r.bytes();
  auto nf = r.varint();
  for (uint64_t i = 0; i < nf && r.ok; ++i) x.filters.emplace_back(r.bytes());
  x.extra_params = r.bytes();
  x.metric = static_cast<zvec_metric_type_t>(r.varint());
  x.m = static_cast<int>(r.varint());
  x.ef_construction = static_cast<int>(r.varint());
  x.quantize = static_cast<zvec_quantize_type_t>(r.varint());
  x.n_list = static_cast<int>(r.varint());
  x.n_iters = static_cast<int>(r.varint());
  return x;
}
}  // namespace

std::string Schema::encode() const {
  std::string out;
  putVarint(out, kSchemaVersion);
  putBytes(out, name);
  // The id counter is persisted, so ids stay unique across reloads even after removeLast.
  putVarint(out, next_id_);
  putVarint(out, columns_.size());
  for (auto& c : columns_) {
    putBytes(out, c.name);
    putVarint(out, static_cast<uint64_t>(c.type));
    putVarint(out, c.nullable ? 1 : 0);
    putVarint(out, c.dimension);
    putVarint(out, c.id);
    putVarint(out, c.index ? 1 : 0);
    if (c.index) encodeIndex(out, *c.index);
  }
  return out;
}

Result<Schema> Schema::decode(std::string_view bytes) {
  Reader r{bytes};
  Schema s;
  if (r.varint() != kSchemaVersion) return fail(ZVEC_INTERNAL, "unknown schema encoding");
  s.name = r.bytes();
  s.next_id_ = static_cast<uint32_t>(r.varint());
  auto n = r.varint();
  for (uint64_t i = 0; i < n && r.ok; ++i) {
    ColumnDef c;
    c.name = r.bytes();
    const uint64_t code = r.varint();
    // The code is bounded before it is cast to the enum type, then checked against the known
    // types.
    if (code > 0x7FFFFFFF) return fail(ZVEC_INTERNAL, "corrupt schema record");
    c.type = static_cast<zvec_data_type_t>(code);
    if (!knownType(c.type)) return fail(ZVEC_INTERNAL, "corrupt schema record");
    c.nullable = r.varint() != 0;
    c.dimension = static_cast<uint32_t>(r.varint());
    c.id = static_cast<uint32_t>(r.varint());
    if (r.varint()) c.index = decodeIndex(r);
    // If a record names a column twice, try_emplace keeps the first position in the map.
    s.by_name_.try_emplace(c.name, static_cast<int>(s.columns_.size()));
    s.columns_.push_back(std::move(c));
  }
  // The loop stops once the reader fails, and this test turns any short or broken record into an
  // error.
  if (!r.ok) return fail(ZVEC_INTERNAL, "corrupt schema record");
  return s;
}

}  // namespace zvec::storage
