// Optimizing a collection while it keeps serving. Each step works on what it copied or encoded
// under the shared lock, or on structures nobody else sees yet, so queries and writes go on
// beside it:
//   1. renumber: the live rows are copied a few thousand at a time into a collection of its own
//      with dense numbers and fresh indexes; rows written meanwhile are caught up the same way;
//   2. that copy is brought to one journal point under the shared lock (the last rows copied,
//      those deleted or replaced since retired), its indexes re-train, and its image is written
//      as the flushed state at that point, without any lock;
//   3. the exclusive lock is taken only to copy the rows written since, retire in the copy what
//      was deleted or replaced since, and swap the row stores;
//   4. the rows are compacted (the database serves writes meanwhile).
// Without a renumbering (nothing retired, or an iterator open) the indexes drop retired numbers
// and re-train beside their adds and searches, and a flush writes the state they describe.
#include <roaring/roaring.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <rocksdb/db.h>

#include "storage/collection.h"
#include "storage/collection_parts.h"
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
  // The renumbered rows: its table_, columns_, indexes_, pks_ and seqs_ (and live_ once the
  // image is taken) are what the hand-over swaps in.
  std::shared_ptr<Collection> copy;
  roaring::Roaring copied;   // old numbers copied, in order: old n is now copied.rank(n) - 1
  roaring::Roaring retired;  // new numbers retired in the copy
  uint32_t scanned = 0;      // old numbers below this were looked at

  // One row copied under the lock, applied here after it is released.
  struct Row {
    uint32_t old = 0;
    std::string pk;
    uint64_t seq = 0;
    std::vector<std::optional<std::string>> values;  // per column; nothing: null
  };
  std::vector<Row> pending;

  [[nodiscard]] Result<void> applyPending() {
    Collection& c = *copy;
    for (Row& row : pending) {
      const auto num = static_cast<uint32_t>(c.pks_.size());
      c.pks_.push_back(std::move(row.pk));
      c.seqs_.push_back(row.seq);
      for (size_t i = 0; i < row.values.size(); ++i) {
        const ColumnDef& col = schema.columns()[i];
        const auto& v = row.values[i];
        if (isVectorType(col.type)) {
          if (v)
            c.columns_[i].append(*v);
          else
            c.columns_[i].appendNull();
        } else if (v) {
          if (auto r = setValue(c.table_, col, num, *v); !r) return r;
        }
        // A value that was indexed once is indexable; an index refusing it would only lose
        // that row from its own results, as on the write path.
        if (v && c.indexes_[i]) (void)c.indexes_[i]->add(num, *v);
      }
      copied.add(row.old);
    }
    pending.clear();
    return {};
  }

  // Takes out of the copy a row that was deleted or replaced after it was copied (once).
  void retire(uint32_t num) {
    if (!retired.addChecked(num)) return;
    Collection& c = *copy;
    std::string v;
    for (size_t i = 0; i < c.indexes_.size(); ++i)
      if (c.indexes_[i] && readValue(schema, c.table_, c.columns_, static_cast<int>(i), num, &v))
        c.indexes_[i]->remove(num, v);
    c.table_.clearRow(num);
  }

  // The copy's live set: every number but the retired ones.
  [[nodiscard]] roaring::Roaring live() const {
    roaring::Roaring all;
    all.addRange(0, copy->pks_.size());
    all -= retired;
    all.runOptimize();
    return all;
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

Result<Collection::Renumbering> Collection::renumber() {
  Renumbered r;
  uint32_t end = 0;
  {
    std::shared_lock lock(mu_);
    if (auto ok = checkLentLocked(); !ok) return std::unexpected(ok.error());
    r.schema = schema_;
    r.schema_gen = schema_gen_;
    r.copy = makePrivate(nullptr);
    Collection& c = *r.copy;
    c.schema_ = schema_;
    auto table = makeTableLocked();
    if (!table) return std::unexpected(table.error());
    c.table_ = std::move(*table);
    for (auto& col : columns_) c.columns_.emplace_back(col.type());
    if (auto ok = c.makeIndexesLocked(); !ok) return std::unexpected(ok.error());
    const uint64_t n_live = live_.cardinality();
    c.pks_.reserve(n_live);
    c.seqs_.reserve(n_live);
    for (auto& col : c.columns_)
      if (col.type() != ZVEC_DATA_TYPE_UNDEFINED) col.reserve(n_live);
    end = static_cast<uint32_t>(pks_.size());
  }
  // Copy what is there now, then what was written meanwhile, round by round, while the
  // writes go on; stop once a round finds little.
  for (int round = 0;; ++round) {
    while (r.scanned < end) {
      if (stopping()) return fail(ZVEC_FAILED_PRECONDITION, "collection is closing");
      {
        std::shared_lock lock(mu_);
        if (auto ok = checkLentLocked(); !ok) return std::unexpected(ok.error());
        if (schema_gen_ != r.schema_gen) return Renumbering::abandoned;
        copyRowsLocked(r, end, kCopyRows);
      }
      if (auto ok = r.applyPending(); !ok) return std::unexpected(ok.error());
    }
    std::shared_lock lock(mu_);
    end = static_cast<uint32_t>(pks_.size());
    if (end - r.scanned <= kHandOverRows || round >= kCatchUpRounds) break;
  }

  // The copy at one journal point: the last rows copied and the rows deleted or replaced
  // since they were copied taken out, found while nothing moves; then its image is written
  // while the writes go on.
  Collection& copy = *r.copy;
  uint64_t upto = 0, rocks_seq = 0;
  roaring::Roaring gone;
  {
    std::shared_lock lock(mu_);
    if (auto ok = checkLentLocked(); !ok) return std::unexpected(ok.error());
    if (schema_gen_ != r.schema_gen) return Renumbering::abandoned;
    while (r.scanned < pks_.size())
      copyRowsLocked(r, static_cast<uint32_t>(pks_.size()), kCopyRows);
    gone = r.copied - live_;
    upto = journal_next_;
    rocks_seq = db_->GetLatestSequenceNumber();
    copy.next_seq_ = next_seq_;
  }
  if (auto ok = r.applyPending(); !ok) return std::unexpected(ok.error());
  for (uint32_t n : gone) r.retire(static_cast<uint32_t>(r.copied.rank(n) - 1));
  copy.live_ = r.live();
  holdPoint("optimize.indexes");
  if (stopping()) return fail(ZVEC_FAILED_PRECONDITION, "collection is closing");
  // Fresh indexes hold no retired number; quantisers and IVF lists train on what they hold.
  for (auto& idx : copy.indexes_)
    if (idx) {
      if (auto ok = idx->optimize(copy.live_); !ok) return std::unexpected(ok.error());
    }
  if (stopping()) return fail(ZVEC_FAILED_PRECONDITION, "collection is closing");
  auto img = copy.captureLocked(
      {.merge = true, .all_indexes = true, .journal_upto = upto, .rocks_seq = rocks_seq});
  adoptDiskState(copy);
  if (!img) return std::unexpected(img.error());
  holdPoint("flush.write");
  if (stopping()) return fail(ZVEC_FAILED_PRECONDITION, "collection is closing");
  if (auto ok = writeImageFiles(*img, /*background=*/true); !ok) return std::unexpected(ok.error());
  if (auto ok = commitImage(*img); !ok) return std::unexpected(ok.error());
  disk_numbering_ours_ = false;  // the copy's numbering, until the hand-over makes it memory's
  holdPoint("optimize.handover");

  {
    auto lock = writeLock();
    if (auto ok = checkLentLocked(); !ok) return std::unexpected(ok.error());
    // Renumbering would move documents under an open iterator, and a schema change made
    // the copy's columns or indexes stale: this optimize leaves the numbers alone then (the
    // image written is the state at its journal point all the same).
    if (schema_gen_ != r.schema_gen || open_iterators_.load() != 0) return Renumbering::written;
    while (r.scanned < pks_.size())
      copyRowsLocked(r, static_cast<uint32_t>(pks_.size()), kCopyRows);
    if (auto ok = r.applyPending(); !ok) return std::unexpected(ok.error());
    // Rows deleted or replaced after they were copied.
    for (uint32_t n : r.copied - live_) r.retire(static_cast<uint32_t>(r.copied.rank(n) - 1));
    roaring::Roaring live = r.live();
    std::swap(table_, copy.table_);
    std::swap(columns_, copy.columns_);
    std::swap(indexes_, copy.indexes_);
    std::swap(pks_, copy.pks_);
    std::swap(seqs_, copy.seqs_);
    live_ = std::move(live);
    ++layout_;  // no iterator is open (checked above); one begun later gets the new layout
    pk_num_.buildLater(live_);
    disk_numbering_ours_ = true;
  }
  // The copy holds the replaced state now and frees it here, outside the lock.
  return Renumbering::swapped;
}

Result<void> Collection::optimize() {
  std::lock_guard maint(maint_mu_);
  if (stopping()) return fail(ZVEC_FAILED_PRECONDITION, "collection is closing");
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
  Renumbering renumbered = Renumbering::abandoned;
  if (renumber_now) {
    auto r = renumber();
    if (!r) return std::unexpected(r.error());
    renumbered = *r;
  }

  // The database is lent (lendDb): a write failing meanwhile leaves it open for this
  // compaction, and a refusal here closes it once optimize returns it.
  rocksdb::CompactRangeOptions co;
  co.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForce;
  for (auto* cf : {rows_cf_, meta_cf_, journal_cf_})
    if (auto s = db_->CompactRange(co, cf, nullptr, nullptr); !s.ok()) {
      maint_db_failure_ = rocksErr(s);
      return std::unexpected(*maint_db_failure_);
    }
  // The renumbered rows came with trained indexes and their image.
  if (renumbered == Renumbering::swapped) return {};

  // Vector indexes drop retired numbers and train (IVF centroids, quantiser ranges) over
  // what is live now; numbers past the current end are rows written meanwhile, which they keep.
  std::vector<std::shared_ptr<ColumnIndex>> indexes;
  roaring::Roaring keep;
  {
    // Exclusive only for the compression of the live set: no row changes, so cached filter
    // answers stay good.
    auto lock = std::unique_lock(mu_);
    if (auto r = checkLentLocked(); !r) return r;
    live_.runOptimize();
    indexes = indexes_;
    keep = live_;
    keep.addRange(pks_.size(), uint64_t{1} << 32);
  }
  holdPoint("optimize.indexes");
  for (auto& idx : indexes)
    if (idx) {
      if (auto r = idx->optimize(keep); !r) return r;
    }
  if (renumbered == Renumbering::written) return {};
  // The flushed state re-trains its indexes the same way before it is written.
  return flushLent(/*retrain=*/true);
}

}  // namespace zvec::storage
