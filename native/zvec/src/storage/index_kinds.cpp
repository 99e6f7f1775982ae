/*
 * Builds each column's built-in index and wraps the full-text, dense and sparse index modules
 * behind the ColumnIndex calls. makeBuiltinIndex picks the adapter: sparse vector columns take the
 * sparse one whatever the index kind, FTS columns the full-text one, HNSW, IVF and FLAT the dense
 * one, and any other kind gets no object. The full-text and dense adapters keep the parameters
 * they were built with, so clear can make a fresh empty index and load can refuse a file built
 * under other settings. Module errors become store status codes through vecErr and ftsErr.
 */
#include "storage/index_kinds.h"

#include <cstring>
#include <vector>

namespace zvec::storage {

// InvalidArgument, NotFound and NotSupported keep their meaning; Io, Corrupt and any code outside
// the switch become ZVEC_INTERNAL. The message is passed through unchanged.
Err vecErr(const vec::Error& e) {
  zvec_status_t code = ZVEC_INTERNAL;
  switch (e.code) {
    case vec::Err::InvalidArgument:
      code = ZVEC_INVALID_ARGUMENT;
      break;
    case vec::Err::NotFound:
      code = ZVEC_NOT_FOUND;
      break;
    case vec::Err::NotSupported:
      code = ZVEC_NOT_SUPPORTED;
      break;
    case vec::Err::Io:
    case vec::Err::Corrupt:
      code = ZVEC_INTERNAL;
      break;
  }
  return Err{code, e.message};
}

// Same mapping as vecErr, but the full-text module has no NotSupported case, so only two codes
// keep their meaning.
Err ftsErr(const fts::Err& e) {
  zvec_status_t code = ZVEC_INTERNAL;
  switch (e.code) {
    case fts::Code::InvalidArgument:
      code = ZVEC_INVALID_ARGUMENT;
      break;
    case fts::Code::NotFound:
      code = ZVEC_NOT_FOUND;
      break;
    case fts::Code::IoError:
    case fts::Code::Corrupt:
      code = ZVEC_INTERNAL;
      break;
  }
  return Err{code, e.message};
}

namespace {

// ZVEC_METRIC_TYPE_UNDEFINED, the IndexDef default, lands in the default branch.
vec::Metric toMetric(zvec_metric_type_t m) {
  switch (m) {
    case ZVEC_METRIC_TYPE_IP:
      return vec::Metric::ip;
    case ZVEC_METRIC_TYPE_COSINE:
      return vec::Metric::cosine;
    default:
      return vec::Metric::l2;  // l2 is the store's default distance
  }
}

// Any unlisted value, ZVEC_QUANTIZE_TYPE_NONE included, means no quantization.
vec::Quantize toQuantize(zvec_quantize_type_t q) {
  switch (q) {
    case ZVEC_QUANTIZE_TYPE_FP16:
      return vec::Quantize::fp16;
    case ZVEC_QUANTIZE_TYPE_INT8:
      return vec::Quantize::int8;
    case ZVEC_QUANTIZE_TYPE_INT4:
      return vec::Quantize::int4;
    case ZVEC_QUANTIZE_TYPE_RABITQ:
      return vec::Quantize::rabitq;
    default:
      return vec::Quantize::none;
  }
}

// Values arrive as bytes of a std::string, which need not be aligned for
// floats; copy them into a per-thread buffer instead of casting.
template <class T>
std::span<const T> copyOut(std::string_view bytes, std::vector<T>& buf) {
  // Integer division drops a trailing partial element: 10 bytes give 2 floats, and the last 2
  // bytes are ignored. The returned span views buf, so it stays valid only until this thread next
  // reuses that buffer.
  buf.resize(bytes.size() / sizeof(T));
  // An empty buffer skips memcpy, since its data() may be null.
  if (!buf.empty()) std::memcpy(buf.data(), bytes.data(), buf.size() * sizeof(T));
  return buf;
}

Result<std::unique_ptr<ColumnIndex>> makeFts(const ColumnDef& col, const IndexDef& idx) {
  fts::AnalyzerParams p;
  // The stored params hold "standard" rather than an empty name, so a later load compares against
  // the name actually used.
  p.tokenizer = idx.tokenizer.empty() ? "standard" : idx.tokenizer;
  p.filters = idx.filters;
  p.extra_params_json = idx.extra_params;
  auto made = fts::FullTextIndex::create(p, col.name);
  if (!made) return std::unexpected(ftsErr(made.error()));
  // The params are kept in the adapter after create has used them, for clear and load.
  return std::make_unique<FtsColumnIndex>(std::move(p), col.name, std::move(*made));
}

Result<std::unique_ptr<ColumnIndex>> makeDense(const ColumnDef& col, const IndexDef& idx) {
  vec::DenseParams p;
  p.dim = col.dimension;
  p.metric = toMetric(idx.metric);
  // Any kind other than IVF or FLAT becomes HNSW; makeBuiltinIndex only gets here for HNSW, IVF or
  // FLAT.
  p.kind = idx.kind == ZVEC_INDEX_TYPE_IVF    ? vec::Kind::ivf
           : idx.kind == ZVEC_INDEX_TYPE_FLAT ? vec::Kind::flat
                                              : vec::Kind::hnsw;
  p.m = idx.m;
  p.ef_construction = idx.ef_construction;
  p.quantize = toQuantize(idx.quantize);
  p.n_list = idx.n_list;
  auto made = vec::DenseIndex::create(p);
  if (!made) return std::unexpected(vecErr(made.error()));
  return std::make_unique<DenseColumnIndex>(p, std::move(*made));
}

}  // namespace

Result<std::unique_ptr<ColumnIndex>> makeBuiltinIndex(const ColumnDef& col, const IndexDef& idx) {
  // Tested before the kind. checkIndexFits admits only FLAT for a sparse column, so that FLAT
  // becomes a sparse index, not a dense one.
  if (col.type == ZVEC_DATA_TYPE_SPARSE_VECTOR_FP32)
    return std::unique_ptr<ColumnIndex>(std::make_unique<SparseColumnIndex>());
  switch (idx.kind) {
    case ZVEC_INDEX_TYPE_FTS:
      return makeFts(col, idx);
    case ZVEC_INDEX_TYPE_HNSW:
    case ZVEC_INDEX_TYPE_IVF:
    case ZVEC_INDEX_TYPE_FLAT:
      return makeDense(col, idx);
    default:
      // INVERT and any other kind succeed with a null pointer, not an error.
      return std::unique_ptr<ColumnIndex>{};
  }
}

// --- full text ----------------------------------------------------------------

Result<void> FtsColumnIndex::add(uint32_t num, std::string_view bytes) {
  if (auto r = index_->add(num, bytes); !r) return std::unexpected(ftsErr(r.error()));
  return {};
}

// Unlike the vector adapters, this passes the value's bytes on to the index.
void FtsColumnIndex::remove(uint32_t num, std::string_view bytes) {
  index_->remove(num, bytes);
}

void FtsColumnIndex::clear() {
  // The parameters were accepted when this index was made, so they still are.
  if (auto made = fts::FullTextIndex::create(params_, column_)) index_ = std::move(*made);
}

Result<std::string> FtsColumnIndex::image() const {
  return index_->image();
}

Result<void> FtsColumnIndex::load(const std::string& path) {
  auto loaded = fts::FullTextIndex::load(path);
  if (!loaded) return std::unexpected(ftsErr(loaded.error()));
  // Tokenizer, filters and extra JSON are compared. On a mismatch index_ is left as it was, and
  // the loaded index is dropped.
  const auto& got = (*loaded)->analyzer().params();
  // A file written under other analysis settings would answer with other
  // terms; the caller rebuilds instead.
  if (got.tokenizer != params_.tokenizer || got.filters != params_.filters ||
      got.extra_params_json != params_.extra_params_json)
    return fail(ZVEC_INTERNAL, "full-text index file was written with other analysis settings");
  // Replaced only after every check passes.
  index_ = std::move(*loaded);
  return {};
}

// --- dense vectors --------------------------------------------------------------

Result<void> DenseColumnIndex::add(uint32_t num, std::string_view bytes) {
  // One buffer per thread, reused across calls, so repeated adds do not allocate once it has
  // grown.
  thread_local std::vector<float> buf;
  if (auto r = index_->add(num, copyOut(bytes, buf)); !r) return std::unexpected(vecErr(r.error()));
  return {};
}

void DenseColumnIndex::remove(uint32_t num, std::string_view) {
  index_->remove(num);
}

void DenseColumnIndex::clear() {
  if (auto made = vec::DenseIndex::create(params_)) index_ = std::move(*made);
}

Result<std::string> DenseColumnIndex::image() const {
  return index_->image();
}

Result<void> DenseColumnIndex::load(const std::string& path) {
  auto loaded = vec::DenseIndex::load(path);
  if (!loaded) return std::unexpected(vecErr(loaded.error()));
  const auto& got = (*loaded)->params();
  // Only these four fields are compared; a file with a different m, ef_construction or n_list
  // still loads.
  if (got.dim != params_.dim || got.metric != params_.metric || got.kind != params_.kind ||
      got.quantize != params_.quantize)
    return fail(ZVEC_INTERNAL, "vector index file was written with other parameters");
  index_ = std::move(*loaded);
  return {};
}

Result<void> DenseColumnIndex::optimize(const roaring::Roaring& live) {
  if (auto r = index_->rebuild(live); !r) return std::unexpected(vecErr(r.error()));
  return {};
}

// --- sparse vectors -------------------------------------------------------------

Result<void> SparseColumnIndex::add(uint32_t num, std::string_view bytes) {
  // Layout: u32 count n, n u32 ids, n f32 weights (checked on upsert).
  uint32_t n = 0;
  // With fewer than 4 bytes, n stays 0, so the size test below needs exactly 4 bytes and fails.
  // Example: n = 3 needs 4 + 3*4 + 3*4 = 28 bytes.
  if (bytes.size() >= 4) std::memcpy(&n, bytes.data(), 4);
  if (bytes.size() != 4 + size_t(n) * 8)
    return fail(ZVEC_INVALID_ARGUMENT, "sparse vector size does not match its count");
  thread_local std::vector<uint32_t> ids;
  thread_local std::vector<float> weights;
  // With n = 3, ids are bytes 4 to 15 and weights are bytes 16 to 27 (the rest of the value).
  auto i = copyOut(bytes.substr(4, size_t(n) * 4), ids);
  auto w = copyOut(bytes.substr(4 + size_t(n) * 4), weights);
  if (auto r = index_->add(num, i, w); !r) return std::unexpected(vecErr(r.error()));
  return {};
}

void SparseColumnIndex::remove(uint32_t num, std::string_view) {
  index_->remove(num);
}

void SparseColumnIndex::clear() {
  // A sparse index takes no parameters, so clear needs none stored.
  index_ = std::make_unique<vec::SparseIndex>();
}

Result<std::string> SparseColumnIndex::image() const {
  return index_->image();
}

Result<void> SparseColumnIndex::load(const std::string& path) {
  auto loaded = vec::SparseIndex::load(path);
  if (!loaded) return std::unexpected(vecErr(loaded.error()));
  // There are no stored parameters to compare, so any readable file is accepted.
  index_ = std::move(*loaded);
  return {};
}

Result<void> SparseColumnIndex::optimize(const roaring::Roaring& live) {
  index_->rebuild(live);
  return {};
}

}  // namespace zvec::storage
