// Optimizing a collection while it keeps serving. Each step works on what it copied or encoded
// under the shared lock, or on structures nobody else sees yet, so queries and writes go on
// beside it:
//   1. renumber: the live rows are copied a few thousand at a time into a fresh row store with
//      dense numbers and fresh indexes; rows written meanwhile are caught up the same way; the
//      exclusive lock is taken only to copy the last few, retire in the copy what was deleted
//      or replaced meanwhile, and swap the stores;
//   2. the rows are compacted (the database serves writes meanwhile);
//   3. every index drops retired numbers and re-trains beside its adds and searches;
//   4. every number is flushed into one segment, encoded under the shared lock and written
//      without it.
#include <roaring/roaring.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <rocksdb/db.h>

#include "storage/collection.h"
#include "storage/hold.h"

namespace zvec::storage {

Err rocksErr(const rocksdb::Status& s);  // collection_persist.cpp

namespace {
// Live rows copied per turn of the shared lock: a waiting writer gets in after a few
// milliseconds.
constexpr uint32_t kCopyRows = 2048;
// Rows written meanwhile that the hand-over copies under the exclusive lock; more are caught
// up under the shared one first.
constexpr uint32_t kHandOverRows = 256;
// Catch-up rounds before the hand-over copies whatever is left (a writer faster than the copy
// would otherwise keep it going).
constexpr int kCatchUpRounds = 8;
}  // namespace

struct Collection::Renumbered {
  Schema schema;  // as of the start: a change of it abandons the renumbering
  uint64_t schema_gen = 0;
  filter::ScalarTable table;
  std::vector<ColumnData> columns;
  std::vector<std::shared_ptr<ColumnIndex>> indexes;
  std::vector<std::string> pks;
  std::vector<uint64_t> seqs;
  roaring::Roaring copied;  // old numbers copied, in order: old n is now copied.rank(n) - 1
  uint32_t scanned = 0;     // old numbers below this were looked at

  // One row copied under the lock, applied here after it is released.
  struct Row {
    uint32_t old = 0;
    std::string pk;
    uint64_t seq = 0;
    std::vector<std::optional<std::string>> values;  // per column; nothing: null
  };
  std::vector<Row> pending;

  [[nodiscard]] Result<void> applyPending() {
    for (Row& row : pending) {
      const auto num = static_cast<uint32_t>(pks.size());
      pks.push_back(std::move(row.pk));
      seqs.push_back(row.seq);
      for (size_t c = 0; c < row.values.size(); ++c) {
        const ColumnDef& col = schema.columns()[c];
        const auto& v = row.values[c];
        if (isVectorType(col.type)) {
          if (v)
            columns[c].append(*v);
          else
            columns[c].appendNull();
        } else if (v) {
          if (auto r = setValue(table, col, num, *v); !r) return r;
        }
        // A value that was indexed once is indexable; an index refusing it would only lose
        // that row from its own results, as on the write path.
        if (v && indexes[c]) (void)indexes[c]->add(num, *v);
      }
      copied.add(row.old);
    }
    pending.clear();
    return {};
  }

  // Takes out of the copy a row that was deleted or replaced after it was copied.
  void retire(uint32_t num) {
    std::string v;
    for (size_t c = 0; c < indexes.size(); ++c)
      if (indexes[c] && readValue(schema, table, columns, static_cast<int>(c), num, &v))
        indexes[c]->remove(num, v);
    table.clearRow(num);
  }
};

void Collection::copyRowsLocked(Renumbered& r, uint32_t end, uint32_t max_rows) const {
  roaring_uint32_iterator_t it;
  roaring_init_iterator(&live_.roaring, &it);
  roaring_move_uint32_iterator_equalorlarger(&it, r.scanned);
  const size_t n_cols = r.schema.columns().size();
  uint32_t taken = 0;
  std::string v;
  for (; it.has_value && it.current_value < end && taken < max_rows;
       roaring_advance_uint32_iterator(&it), ++taken) {
    const uint32_t n = it.current_value;
    Renumbered::Row row{n, pks_[n], seqs_[n], {}};
    row.values.resize(n_cols);
    for (size_t c = 0; c < n_cols; ++c)
      if (valueLocked(static_cast<int>(c), n, &v)) row.values[c] = v;
    r.pending.push_back(std::move(row));
  }
  r.scanned = it.has_value && it.current_value < end ? it.current_value : end;
}

Result<bool> Collection::renumber() {
  Renumbered r;
  uint32_t end = 0;
  {
    std::shared_lock lock(mu_);
    if (auto ok = checkLentLocked(); !ok) return std::unexpected(ok.error());
    r.schema = schema_;
    r.schema_gen = schema_gen_;
    auto table = makeTableLocked();
    if (!table) return std::unexpected(table.error());
    r.table = std::move(*table);
    for (auto& c : columns_) r.columns.emplace_back(c.type());
    r.indexes.resize(schema_.columns().size());
    for (size_t i = 0; i < schema_.columns().size(); ++i) {
      const ColumnDef& col = schema_.columns()[i];
      if (!needsIndexObject(col)) continue;
      auto idx = makeIndex(col, col.index ? *col.index : IndexDef{});
      if (!idx) return std::unexpected(idx.error());
      r.indexes[i] = std::move(*idx);
    }
    const uint64_t n_live = live_.cardinality();
    r.pks.reserve(n_live);
    r.seqs.reserve(n_live);
    for (auto& c : r.columns)
      if (c.type() != ZVEC_DATA_TYPE_UNDEFINED) c.reserve(n_live);
    end = static_cast<uint32_t>(pks_.size());
  }
  // Copy what is there now, then what was written meanwhile, round by round, while the
  // writes go on; stop once a round finds little, which the hand-over copies itself.
  for (int round = 0;; ++round) {
    while (r.scanned < end) {
      {
        std::shared_lock lock(mu_);
        if (auto ok = checkLentLocked(); !ok) return std::unexpected(ok.error());
        if (schema_gen_ != r.schema_gen) return false;
        copyRowsLocked(r, end, kCopyRows);
      }
      if (auto ok = r.applyPending(); !ok) return std::unexpected(ok.error());
    }
    std::shared_lock lock(mu_);
    end = static_cast<uint32_t>(pks_.size());
    if (end - r.scanned <= kHandOverRows || round >= kCatchUpRounds) break;
  }
  holdPoint("optimize.handover");

  {
    auto lock = writeLock();
    if (auto ok = checkLentLocked(); !ok) return std::unexpected(ok.error());
    // Renumbering would move documents under an open iterator, and a schema change made
    // the copy's columns or indexes stale: this optimize leaves the numbers alone then.
    if (schema_gen_ != r.schema_gen || open_iterators_.load() != 0) return false;
    while (r.scanned < pks_.size())
      copyRowsLocked(r, static_cast<uint32_t>(pks_.size()), kCopyRows);
    if (auto ok = r.applyPending(); !ok) return std::unexpected(ok.error());
    // Rows deleted or replaced after they were copied.
    roaring::Roaring live;
    live.addRange(0, r.pks.size());
    for (uint32_t n : r.copied - live_) {
      const auto num = static_cast<uint32_t>(r.copied.rank(n) - 1);
      r.retire(num);
      live.remove(num);
    }
    live.runOptimize();
    std::swap(table_, r.table);
    std::swap(columns_, r.columns);
    std::swap(indexes_, r.indexes);
    std::swap(pks_, r.pks);
    std::swap(seqs_, r.seqs);
    live_ = std::move(live);
    ++layout_;  // no iterator is open (checked above); one begun later gets the new layout
    pk_num_.buildLater(live_);
    segments_.clear();  // the numbers they hold are gone; the next flush writes one for all
    dirty_ = true;
  }
  // `r` holds the replaced state now and frees it here, outside the lock.
  return true;
}

Result<void> Collection::optimize() {
  std::lock_guard maint(maint_mu_);
  if (auto r = lendDb(); !r) return r;
  return returnDb(optimizeLent());
}

Result<void> Collection::optimizeLent() {
  bool renumber_now = false;
  {
    std::shared_lock lock(mu_);
    if (auto r = checkLentLocked(); !r) return r;
    renumber_now = open_iterators_.load() == 0 && live_.cardinality() < pks_.size();
  }
  bool renumbered = false;
  if (renumber_now) {
    auto r = renumber();
    if (!r) return std::unexpected(r.error());
    renumbered = *r;
  }

  // The database is lent (lendDb): a write failing meanwhile leaves it open for this
  // compaction, and a refusal here closes it once optimize returns it.
  rocksdb::CompactRangeOptions co;
  co.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  for (auto* cf : {rows_cf_, meta_cf_})
    if (auto s = db_->CompactRange(co, cf, nullptr, nullptr); !s.ok()) {
      maint_db_failure_ = rocksErr(s);
      return std::unexpected(*maint_db_failure_);
    }

  // Vector indexes drop retired numbers and train (IVF centroids, quantiser ranges) over
  // what is live now; numbers past the current end are rows written meanwhile, which they keep.
  std::vector<std::shared_ptr<ColumnIndex>> indexes;
  roaring::Roaring keep;
  {
    // Exclusive only for the compression of the live set (a renumbering left it compressed):
    // no row changes, so cached filter answers stay good.
    std::unique_lock lock(mu_, std::defer_lock);
    std::shared_lock shared(mu_, std::defer_lock);
    if (renumbered)
      shared.lock();
    else
      lock.lock();
    if (auto r = checkLentLocked(); !r) return r;
    if (!renumbered) live_.runOptimize();
    indexes = indexes_;
    keep = live_;
    keep.addRange(pks_.size(), uint64_t{1} << 32);
  }
  holdPoint("optimize.indexes");
  for (auto& idx : indexes)
    if (idx) {
      if (auto r = idx->optimize(keep); !r) return r;
    }
  return flushConcurrently(/*merge=*/true);
}

}  // namespace zvec::storage
