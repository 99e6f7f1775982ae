// Writes, reads and schema changes of a collection (opening, flushing and
// optimizing are in collection_persist.cpp).
#include <future>
#include <mutex>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "storage/collection.h"
#include "storage/rows.h"

namespace zvec::storage {

Err rocksErr(const rocksdb::Status& s);  // collection_persist.cpp
Err filterErr(const filter::Error& e);   // collection_values.cpp

namespace {
// Every write call returns only once its batch is on stable storage: the
// write-ahead log is synced per call (RocksDB groups concurrent syncs).
rocksdb::WriteOptions durableWrite() {
  rocksdb::WriteOptions w;
  w.sync = true;
  return w;
}

Result<void> validate(const Schema& schema, const Document& d) {
  if (!d.has_pk || d.pk.empty()) return fail(ZVEC_INVALID_ARGUMENT, "document without id");
  for (auto& f : d.fields) {
    int c = schema.find(f.name);
    if (c < 0) return fail(ZVEC_INVALID_ARGUMENT, "unknown column " + f.name);
    const auto& col = schema.columns()[c];
    if (f.type != col.type)
      return fail(ZVEC_INVALID_ARGUMENT, "column " + f.name + " holds " +
                                             std::string(typeName(col.type)) + ", not " +
                                             std::string(typeName(f.type)));
    if (f.null) {
      if (!col.nullable)
        return fail(ZVEC_INVALID_ARGUMENT, "column " + f.name + " is not nullable");
      continue;
    }
    if (auto r = checkValue(col, f.bytes); !r) return r;
  }
  for (auto& col : schema.columns()) {
    if (col.nullable) continue;
    auto* f = d.find(col.name);
    if (!f) return fail(ZVEC_INVALID_ARGUMENT, "missing value of column " + col.name);
  }
  return {};
}
}  // namespace

Result<void> Collection::checkOpenLocked() const {
  if (closed_) return fail(ZVEC_FAILED_PRECONDITION, "collection is closed");
  if (broken_)
    return fail(ZVEC_INTERNAL, "a write of this collection could not be made durable; reopen it");
  return {};
}

Result<void> Collection::checkWritableLocked() const {
  if (auto r = checkOpenLocked(); !r) return r;
  if (opts_.read_only) return fail(ZVEC_PERMISSION_DENIED, "collection is opened read-only");
  return {};
}

Result<void> Collection::appendRowLocked(std::string_view pk, uint64_t seq, const Document& doc) {
  auto num = static_cast<uint32_t>(pks_.size());
  pks_.emplace_back(pk);
  seqs_.push_back(seq);
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnDef& col = schema_.columns()[i];
    const Field* f = doc.find(col.name);
    bool present = f && !f->null;
    if (isVectorType(col.type)) {
      if (present)
        columns_[i].append(f->bytes);
      else
        columns_[i].appendNull();
    } else if (present) {
      if (auto r = setValueLocked(table_, static_cast<int>(i), num, f->bytes); !r) return r;
    }
  }
  return {};
}

void Collection::indexAddLocked(uint32_t num) {
  std::string v;
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i] || !valueLocked(static_cast<int>(i), num, &v)) continue;
    // A value that passed validation is indexable; an index refusing it
    // would only lose that row from its own results, never the row itself.
    (void)indexes_[i]->add(num, v);
  }
}

void Collection::indexRemoveLocked(uint32_t num) {
  std::string v;
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i] || !valueLocked(static_cast<int>(i), num, &v)) continue;
    indexes_[i]->remove(num, v);
  }
}

Result<WriteCounts> Collection::upsert(std::span<const Document* const> docs) {
  std::unique_lock lock(mu_);
  if (auto r = checkWritableLocked(); !r) return std::unexpected(r.error());
  WriteCounts counts;
  // The last valid document of each id wins; remember where it is.
  boost::unordered_flat_map<std::string_view, size_t> last;
  std::vector<bool> valid(docs.size());
  std::string first_error;
  for (size_t i = 0; i < docs.size(); ++i) {
    if (!docs[i]) {
      ++counts.failed;
      continue;
    }
    if (auto r = validate(schema_, *docs[i]); !r) {
      if (first_error.empty()) first_error = r.error().msg;
      ++counts.failed;
      continue;
    }
    valid[i] = true;
    ++counts.ok;
    last[docs[i]->pk] = i;
  }
  if (last.empty()) return counts;
  std::vector<size_t> order;
  order.reserve(last.size());
  for (size_t i = 0; i < docs.size(); ++i)
    if (valid[i] && last[docs[i]->pk] == i) order.push_back(i);

  rocksdb::WriteBatch batch;
  uint64_t seq = next_seq_;
  for (size_t i : order) {
    auto s = batch.Put(rows_cf_, docs[i]->pk, encodeRow(schema_, seq++, *docs[i]));
    if (!s.ok()) return std::unexpected(rocksErr(s));
  }
  std::string seq_bytes;
  seq_bytes.append(reinterpret_cast<const char*>(&seq), 8);
  (void)batch.Put(meta_cf_, "next_seq", seq_bytes);
  // The batch goes to the log now and the log is synced on another thread
  // while this one applies the batch in memory; readers cannot see the
  // changes before the call returns (the exclusive lock is held), and the
  // call returns only after the sync, so it is as durable as a synced write
  // while the fsync and the in-memory work overlap.
  rocksdb::WriteOptions unsynced;
  if (auto s = db_->Write(unsynced, &batch); !s.ok()) return std::unexpected(rocksErr(s));
  auto synced = std::async(std::launch::async, [db = db_] { return db->SyncWAL(); });

  for (size_t i : order) {
    const Document& d = *docs[i];
    if (auto old = pk_num_.find(d.pk)) {
      live_.remove(*old);
      indexRemoveLocked(*old);
      table_.clearRow(*old);
    }
    auto num = static_cast<uint32_t>(pks_.size());
    // Validated above, so the columns accept every value.
    (void)appendRowLocked(d.pk, next_seq_++, d);
    pk_num_.set(num);
    live_.add(num);
    indexAddLocked(num);
  }
  dirty_ = true;
  if (auto st = synced.get(); !st.ok()) {
    broken_ = true;
    return std::unexpected(rocksErr(st));
  }
  return counts;
}

Result<size_t> Collection::removeNumbersLocked(const std::vector<uint32_t>& nums) {
  if (nums.empty()) return size_t{0};
  rocksdb::WriteBatch batch;
  for (uint32_t n : nums)
    if (auto s = batch.Delete(rows_cf_, pks_[n]); !s.ok()) return std::unexpected(rocksErr(s));
  if (auto s = db_->Write(durableWrite(), &batch); !s.ok()) return std::unexpected(rocksErr(s));
  for (uint32_t n : nums) {
    live_.remove(n);
    indexRemoveLocked(n);
    table_.clearRow(n);
    pk_num_.erase(pks_[n]);
  }
  dirty_ = true;
  return nums.size();
}

Result<WriteCounts> Collection::remove(std::span<const std::string_view> ids) {
  std::unique_lock lock(mu_);
  if (auto r = checkWritableLocked(); !r) return std::unexpected(r.error());
  std::vector<uint32_t> nums;
  boost::unordered_flat_set<uint32_t> seen;
  for (auto id : ids) {
    auto num = pk_num_.find(id);
    if (num && seen.insert(*num).second) nums.push_back(*num);
  }
  auto r = removeNumbersLocked(nums);
  if (!r) return std::unexpected(r.error());
  return WriteCounts{*r, 0};
}

Result<size_t> Collection::removeByFilter(std::string_view filter) {
  std::unique_lock lock(mu_);
  if (auto r = checkWritableLocked(); !r) return std::unexpected(r.error());
  auto hits = evalFilterLocked(filter);
  if (!hits) return std::unexpected(hits.error());
  std::vector<uint32_t> nums(hits->cardinality());
  hits->toUint32Array(nums.data());
  return removeNumbersLocked(nums);
}

Result<std::vector<int>> Collection::resolveOutputLocked(const OutputSpec& out) const {
  std::vector<int> cols;
  if (out.all_scalar) {
    for (size_t i = 0; i < schema_.columns().size(); ++i)
      if (out.include_vector || !isVectorType(schema_.columns()[i].type))
        cols.push_back(static_cast<int>(i));
    return cols;
  }
  for (auto& name : out.columns) {
    int c = schema_.find(name);
    if (c < 0) return fail(ZVEC_INVALID_ARGUMENT, "unknown column " + name);
    if (isVectorType(schema_.columns()[c].type) && !out.include_vector) continue;
    cols.push_back(c);
  }
  return cols;
}

DocPtr Collection::materializeColsLocked(uint32_t num, const std::vector<int>& cols) const {
  auto d = std::make_unique<Document>();
  d->pk = pks_[num];
  d->has_pk = true;
  d->fields.reserve(cols.size());
  for (int c : cols) {
    const auto& col = schema_.columns()[c];
    Field f{col.name, col.type, false, {}};
    f.null = !valueLocked(c, num, &f.bytes);
    d->fields.push_back(std::move(f));
  }
  return d;
}

DocPtr Collection::materializeLocked(uint32_t num, const OutputSpec& out) const {
  auto cols = resolveOutputLocked(out);
  return materializeColsLocked(num, cols ? *cols : std::vector<int>{});
}

Result<std::vector<DocPtr>> Collection::fetch(std::span<const std::string_view> ids,
                                              const OutputSpec& out) {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  auto cols = resolveOutputLocked(out);
  if (!cols) return std::unexpected(cols.error());
  std::vector<DocPtr> docs;
  boost::unordered_flat_set<uint32_t> seen;
  for (auto id : ids) {
    auto num = pk_num_.find(id);
    if (!num || !seen.insert(*num).second) continue;
    docs.push_back(materializeColsLocked(*num, *cols));
  }
  return docs;
}

Result<std::vector<DocPtr>> Collection::filterQuery(std::string_view filter, size_t topk,
                                                    const OutputSpec& out) {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  auto cols = resolveOutputLocked(out);
  if (!cols) return std::unexpected(cols.error());
  auto matched = evalFilterLocked(filter);
  if (!matched) return std::unexpected(matched.error());
  const roaring::Roaring& hits = *matched;
  std::vector<DocPtr> docs;
  // topk may be huge (callers page with it); size by what actually matched.
  docs.reserve(std::min<uint64_t>(topk, hits.cardinality()));
  for (uint32_t n : hits) {
    if (docs.size() >= topk) break;
    docs.push_back(materializeColsLocked(n, *cols));
  }
  return docs;
}

Result<uint64_t> Collection::docCount() const {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  return live_.cardinality();
}

Schema Collection::schema() const {
  std::shared_lock lock(mu_);
  return schema_;
}

Result<void> Collection::addColumn(ColumnDef col) {
  std::unique_lock lock(mu_);
  if (auto r = checkWritableLocked(); !r) return r;
  if (!col.nullable && !live_.isEmpty())
    return fail(ZVEC_INVALID_ARGUMENT,
                "column " + col.name + " must be nullable: the collection holds documents");
  Schema next = schema_;
  if (auto r = next.add(col); !r) return r;
  const ColumnDef& added = next.columns().back();
  bool scalar = !isVectorType(added.type);
  std::unique_ptr<ColumnIndex> idx;
  if (needsIndexObject(added)) {
    auto made = makeIndex(added, added.index ? *added.index : IndexDef{});
    if (!made) return std::unexpected(made.error());
    idx = std::move(*made);
  }
  if (scalar) {
    if (auto r = addScalarColumn(table_, added); !r) return r;
  }
  Schema prev = std::move(schema_);
  schema_ = std::move(next);
  if (auto r = writeSchemaLocked(); !r) {
    if (scalar) (void)table_.dropColumn(schema_.columns().back().name);
    schema_ = std::move(prev);
    return r;
  }
  ColumnData data(scalar ? ZVEC_DATA_TYPE_UNDEFINED : schema_.columns().back().type);
  if (!scalar) data.padNulls(pks_.size());
  columns_.push_back(std::move(data));
  indexes_.push_back(std::move(idx));
  dirty_ = true;
  return {};
}

Result<void> Collection::createIndex(std::string_view column, const IndexDef& def) {
  std::unique_lock lock(mu_);
  if (auto r = checkWritableLocked(); !r) return r;
  int c = schema_.find(column);
  if (c < 0) return fail(ZVEC_NOT_FOUND, "unknown column " + std::string(column));
  auto& col = schema_.columnsMut()[c];
  if (auto r = checkIndexFits(col, def); !r) return r;
  std::unique_ptr<ColumnIndex> idx;
  if (def.kind != ZVEC_INDEX_TYPE_INVERT) {
    auto made = makeIndex(col, def);
    if (!made) return std::unexpected(made.error());
    idx = std::move(*made);
    std::string v;
    if (idx) {
      for (uint32_t n : live_) {
        if (!valueLocked(c, n, &v)) continue;
        if (auto r = idx->add(n, v); !r) return r;
      }
      // Built over existing rows: train now rather than at the next optimize.
      if (!live_.isEmpty()) {
        if (auto r = idx->optimize(live_); !r) return r;
      }
    }
  }
  auto prev = col.index;
  col.index = def;
  if (auto r = writeSchemaLocked(); !r) {
    col.index = prev;
    return r;
  }
  // One index per column: the new one replaces whatever was there.
  if (def.kind == ZVEC_INDEX_TYPE_INVERT) {
    if (auto r = table_.createIndex(col.name, {def.range_opt, def.wildcard}); !r)
      return std::unexpected(filterErr(r.error()));
  } else if (prev && prev->kind == ZVEC_INDEX_TYPE_INVERT) {
    (void)table_.dropIndex(col.name);
  }
  indexes_[c] = std::move(idx);
  dirty_ = true;
  return {};
}

Result<void> Collection::dropIndex(std::string_view column) {
  std::unique_lock lock(mu_);
  if (auto r = checkWritableLocked(); !r) return r;
  int c = schema_.find(column);
  if (c < 0) return fail(ZVEC_NOT_FOUND, "unknown column " + std::string(column));
  auto& col = schema_.columnsMut()[c];
  if (!col.index) return {};  // nothing to drop: dropping is idempotent
  auto prev = col.index;
  col.index.reset();
  if (auto r = writeSchemaLocked(); !r) {
    col.index = prev;
    return r;
  }
  if (prev->kind == ZVEC_INDEX_TYPE_INVERT) (void)table_.dropIndex(col.name);
  // A sparse column stays searchable through its own lists.
  if (!needsIndexObject(col)) indexes_[c].reset();
  dirty_ = true;
  return {};
}

Result<Collection::IterSnapshot> Collection::beginIteration() {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  open_iterators_.fetch_add(1);
  return IterSnapshot{live_, static_cast<uint32_t>(pks_.size())};
}

void Collection::endIteration() {
  open_iterators_.fetch_sub(1);
}

Result<DocPtr> Collection::readForIterator(uint32_t num, uint32_t bound, const OutputSpec& out) {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  if (live_.contains(num)) return materializeLocked(num, out);
  // Replaced since the snapshot: hand out the current version once, here,
  // where the document stood when iteration began. A number at or above the
  // bound was written after the snapshot and is not in it.
  auto cur = pk_num_.find(pks_[num]);
  if (!cur || *cur < bound) return DocPtr{};
  return materializeLocked(*cur, out);
}

}  // namespace zvec::storage
