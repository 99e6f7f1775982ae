// Writes, reads and schema changes of a collection (opening, flushing and closing are in
// collection_persist.cpp, restoring memory from disk in collection_recover.cpp, optimizing in
// collection_optimize.cpp).
#include <algorithm>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "fts/words.h"
#include "storage/collection.h"
#include "storage/collection_parts.h"
#include "storage/index_kinds.h"
#include "storage/rows.h"
#include "storage/workers.h"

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
  if (memory_stale_) {
    // Says "retry later": the next write or flush rebuilds it once the disk can be read.
    std::string why = db_failure_ ? db_failure_->msg : std::string("unknown failure");
    return fail(ZVEC_UNAVAILABLE,
                "collection is recovering from a write that could not be made durable (" + why +
                    "); retry later");
  }
  return {};
}

Result<void> Collection::checkWritableLocked() const {
  if (closed_) return fail(ZVEC_FAILED_PRECONDITION, "collection is closed");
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

// --- upsert ---------------------------------------------------------------
//
// An upsert (or a write that also deletes) goes through three steps:
//   1. prepare (shared lock, caller's thread): validation, last-of-each-id
//      (a deletion counts as the id's last entry like an upsert),
//      rows encoded with their sequence left blank;
//   2. commit (commit queue): the leader takes the exclusive lock, stamps the
//      sequences and hands one WriteBatch for every queued call to a thread
//      that writes and syncs the log, while the leader applies the rows in
//      memory; it returns the calls once the log is synced;
//   3. in memory, full-text values are analysed on the workers, then each
//      indexed column is fed by a task of its own (in number order) while
//      the leader writes the columns, the id map and the live set.
// Nothing a query can see changes before the leader holds the exclusive
// lock, and the lock is released only after the sync, so no reader sees a
// write that a crash could still lose. The lock is held for as long as the
// log takes anyway, so the in-memory work costs readers nothing extra as
// long as it is done sooner.

namespace {

// Below this many documents the helper threads cost more than they save.
constexpr size_t kParallelDocs = 256;

}  // namespace

Result<void> Collection::prepareWriteLocked(PendingWrite& w) const {
  w.schema_gen = schema_gen_;
  w.counts = {};
  w.order.clear();
  w.rows.clear();
  w.removes.clear();
  const auto entries = w.entries;
  w.status.assign(entries.size(), ZVEC_OK);
  const auto key = [&](size_t i) -> std::string_view {
    return entries[i].remove ? entries[i].id : std::string_view(entries[i].doc->pk);
  };
  // The last valid entry of each id wins, whichever its kind: applied in order, every earlier
  // one would be replaced (an upsert replaces a document whole) or deleted by it. Remember
  // where it is.
  boost::unordered_flat_map<std::string_view, size_t> last;
  last.reserve(entries.size());
  std::vector<bool> valid(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const WriteEntry& e = entries[i];
    Result<void> ok = e.remove ? Result<void>{}
                      : e.doc  ? validate(schema_, *e.doc)
                               : fail(ZVEC_INVALID_ARGUMENT, "missing document");
    if (!ok) {
      ++w.counts.failed;
      w.status[i] = ok.error().code;
      if (w.counts.first_refusal.empty())
        w.counts.first_refusal = "document " + std::to_string(i) + ": " + ok.error().msg;
      continue;
    }
    valid[i] = true;
    ++w.counts.ok;
    last[key(i)] = i;
  }
  if (last.empty()) return {};
  w.order.reserve(last.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!valid[i] || last.find(key(i))->second != i) continue;
    if (entries[i].remove)
      w.removes.push_back(entries[i].id);
    else
      w.order.push_back(i);
  }

  w.rows.resize(w.order.size());
  for (size_t k = 0; k < w.order.size(); ++k) w.rows[k] = encodeRow(schema_, 0, w.doc(k));
  return {};
}

Result<WriteCounts> Collection::upsert(std::span<const Document* const> docs,
                                       std::span<zvec_status_t> status) {
  std::vector<WriteEntry> entries(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) entries[i].doc = docs[i];
  return write(entries, status);
}

Result<WriteCounts> Collection::write(std::span<const WriteEntry> entries,
                                      std::span<zvec_status_t> status) {
  PendingWrite w;
  w.entries = entries;
  // Every document's outcome is the call's own until the call has succeeded.
  auto failed = [&](const Err& e) -> Result<WriteCounts> {
    std::fill(status.begin(), status.end(), e.code);
    return std::unexpected(e);
  };
  auto done = [&]() -> Result<WriteCounts> {
    if (!status.empty()) std::copy(w.status.begin(), w.status.end(), status.begin());
    w.counts.removed = w.removed.size();
    return w.counts;
  };
  if (!status.empty() && status.size() != entries.size())
    return failed(Err{ZVEC_INVALID_ARGUMENT, "one status entry per document is needed"});
  {
    std::shared_lock lock(mu_);
    if (auto r = checkWritableLocked(); !r) return failed(r.error());
    if (auto r = prepareWriteLocked(w); !r) return failed(r.error());
  }
  if (w.order.empty() && w.removes.empty()) return done();

  std::unique_lock q(commit_mu_);
  commit_queue_.push_back(&w);
  while (!w.done) {
    if (committing_) {
      commit_cv_.wait(q);
      continue;
    }
    // Lead: take everything queued so far (this call included).
    committing_ = true;
    std::vector<PendingWrite*> group;
    group.swap(commit_queue_);
    q.unlock();
    commitGroup(group);
    q.lock();
    committing_ = false;
    for (auto* g : group) g->done = true;
    commit_cv_.notify_all();
  }
  if (!w.result) return failed(w.result.error());
  return done();
}

void Collection::commitGroup(const std::vector<PendingWrite*>& group) {
  auto lock = writeLock();
  // The calls of one commit are merged by id as if they were one call of upserts, which a
  // deletion between them would break: a call that deletes is committed by itself, in its
  // place in the queue.
  for (size_t i = 0; i < group.size();) {
    size_t j = i + 1;
    if (group[i]->removes.empty())
      while (j < group.size() && group[j]->removes.empty()) ++j;
    const std::span<PendingWrite* const> part(group.data() + i, j - i);
    i = j;
    Result<void> r;
    try {
      r = commitGroupLocked(part);
    } catch (const std::exception& e) {
      // Part of the group may be applied in memory and in the log: only what the
      // reopened database holds tells what is durable.
      r = dbWriteFailedLocked(Err{ZVEC_INTERNAL, std::string("upsert failed: ") + e.what()}, true);
    }
    for (auto* w : part)
      if (!r) w->result = std::unexpected(r.error());
  }
}

Result<void> Collection::commitGroupLocked(std::span<PendingWrite* const> group) {
  if (auto r = readyToWriteLocked(); !r) return r;
  size_t bytes = 64;
  for (auto* w : group) {
    if (w->schema_gen != schema_gen_) {
      if (auto r = prepareWriteLocked(*w); !r) return r;
    }
    for (size_t k = 0; k < w->order.size(); ++k)
      bytes += w->rows[k].size() + 2 * w->doc(k).pk.size() + 40;
    for (std::string_view id : w->removes) bytes += 2 * id.size() + 40;
  }
  rocksdb::WriteBatch batch(bytes);
  // Every document the batch changes gets a journal entry in the same batch (collection.h).
  // Numbers taken by a batch that then fails are not given again: the journal has a gap there.
  auto journal = [&](std::string_view id) {
    return batch.Put(journal_cf_, journalKey(journal_next_++), id);
  };
  for (auto* w : group) {
    w->removed.clear();
    for (std::string_view id : w->removes) {
      const auto num = pk_num_.find(id);
      if (!num) continue;
      w->removed.push_back(*num);
      auto s = batch.Delete(rows_cf_, pks_[*num]);
      if (s.ok()) s = journal(id);
      if (!s.ok()) return std::unexpected(rocksErr(s));
    }
  }
  uint64_t seq = next_seq_;
  for (auto* w : group) {
    for (size_t k = 0; k < w->order.size(); ++k) {
      setRowSeq(w->rows[k], seq++);
      auto s = batch.Put(rows_cf_, w->doc(k).pk, w->rows[k]);
      if (s.ok()) s = journal(w->doc(k).pk);
      if (!s.ok()) return std::unexpected(rocksErr(s));
    }
  }
  std::string seq_bytes;
  seq_bytes.append(reinterpret_cast<const char*>(&seq), 8);
  (void)batch.Put(meta_cf_, "next_seq", seq_bytes);
  // The log is synced on another thread while this one applies the batch in
  // memory. Readers cannot see the changes before the calls return (the
  // exclusive lock is held until the log is synced), so this is as durable
  // as a synced write while the log work and the in-memory work overlap.
  // With cores to spare the batch is written to the log on that thread too;
  // a log that refuses it (a full or failing disk) then leaves memory ahead
  // of the log, which only a reopen can reconcile. On one core the write
  // would only take turns with the in-memory work, so it is done first and
  // a refusal leaves the collection as it was. After a failure, the write is
  // synced before memory is touched, so that a disk that stays full costs no
  // rebuild per refused write.
  // Unsynced writes (setWriteSync) still reach the log here; the flush that makes them
  // durable writes the memtables out whole.
  const bool synced = write_sync_.load(std::memory_order_acquire);
  if (log_first_) {
    if (auto s = db_->Write(synced ? durableWrite() : rocksdb::WriteOptions(), &batch); !s.ok())
      return dbWriteFailedLocked(rocksErr(s), false);
    applyGroupLocked(group);
    mem_rocks_seq_ = db_->GetLatestSequenceNumber();
    log_first_ = false;
    return {};
  }
  const bool write_aside = Workers::instance().size() > 0;
  if (!write_aside) {
    if (auto s = db_->Write(rocksdb::WriteOptions(), &batch); !s.ok())
      return dbWriteFailedLocked(rocksErr(s), false);
  }
  // On one core the thread that syncs the log runs only when this one lets go of the core:
  // left to the scheduler, it would start its sync after the in-memory work instead of beside
  // it, and the call would wait for the disk after all. So this thread waits until the sync is
  // under way, and the disk works while the core applies the batch.
  const bool hand_over = !write_aside && synced;
  std::promise<void> sync_started;
  auto logged =
      std::async(std::launch::async, [db = db_, &batch, write_aside, synced, hand_over,
                                      &sync_started] {
        if (write_aside) {
          if (auto s = db->Write(rocksdb::WriteOptions(), &batch); !s.ok()) return s;
        }
        if (hand_over) sync_started.set_value();
        return synced ? db->SyncWAL() : rocksdb::Status::OK();
      });
  if (hand_over) sync_started.get_future().wait();
  try {
    applyGroupLocked(group);
  } catch (...) {
    logged.wait();
    throw;
  }
  if (auto st = logged.get(); !st.ok()) return dbWriteFailedLocked(rocksErr(st), true);
  mem_rocks_seq_ = db_->GetLatestSequenceNumber();
  return {};
}

void Collection::applyGroupLocked(std::span<PendingWrite* const> group) {
  // The ids a call deletes are none of those it upserts, and a call that deletes is committed
  // alone, so the deletions may go first.
  for (auto* w : group) forgetNumbersLocked(w->removed);
  // What each index object must do, in number order: retire the old
  // version's value, then add the new one.
  struct IndexJob {
    uint32_t num;
    std::optional<uint32_t> old;
    std::string old_value;         // when old holds a value
    const Field* value = nullptr;  // null: no value to add
    bool analysed = false;         // tokens hold the analysis of value
    std::vector<fts::Token> tokens;
  };
  const size_t n_cols = indexes_.size();
  std::vector<std::vector<IndexJob>> jobs(n_cols);
  size_t total = 0;
  for (auto* w : group) total += w->order.size();
  for (size_t c = 0; c < n_cols; ++c)
    if (indexes_[c]) jobs[c].reserve(total);

  // Numbers and replaced versions first, while nothing has changed yet: the
  // helpers read only these jobs and the documents, never the columns this
  // thread is about to write.
  struct Slot {
    uint32_t num;
    std::optional<uint32_t> old;
  };
  std::vector<Slot> slots;
  slots.reserve(total);
  // Ids written earlier in this group (a later call of the group replaces them).
  boost::unordered_flat_map<std::string_view, std::pair<uint32_t, const Document*>> in_group;
  if (group.size() > 1) in_group.reserve(total);
  auto next = static_cast<uint32_t>(pks_.size());
  for (auto* w : group) {
    for (size_t k = 0; k < w->order.size(); ++k) {
      const Document& d = w->doc(k);
      Slot slot{next++, std::nullopt};
      const Document* old_doc = nullptr;
      if (group.size() > 1) {
        auto [it, fresh] = in_group.try_emplace(d.pk, slot.num, &d);
        if (!fresh) {
          slot.old = it->second.first;
          old_doc = it->second.second;
          it->second = {slot.num, &d};
        }
      }
      if (!slot.old) slot.old = pk_num_.find(d.pk);
      slots.push_back(slot);
      for (size_t c = 0; c < n_cols; ++c) {
        if (!indexes_[c]) continue;
        const std::string& name = schema_.columns()[c].name;
        IndexJob job{slot.num, slot.old, {}, nullptr, false, {}};
        if (slot.old) {
          if (old_doc) {
            const Field* f = old_doc->find(name);
            if (f && !f->null)
              job.old_value = f->bytes;
            else
              job.old.reset();
          } else if (!valueLocked(static_cast<int>(c), *slot.old, &job.old_value)) {
            job.old.reset();
          }
        }
        const Field* f = d.find(name);
        if (f && !f->null) job.value = f;
        if (job.old || job.value) jobs[c].push_back(std::move(job));
      }
    }
  }

  Workers& workers = Workers::instance();
  const bool parallel = total >= kParallelDocs && workers.size() > 0;

  // Full-text values are analysed in slices on every thread at hand while
  // each index is fed in number order by a task of its own, which takes a
  // slice as soon as it is analysed (so the feeding, which cannot be split,
  // starts at once and then only inserts), and the columns, the id map and
  // the live set are written here. On one thread the index analyses each
  // value as it adds it, which saves holding the tokens of the whole group.
  struct Analysis {
    const fts::Analyzer* analyzer;
    std::vector<IndexJob>* jobs;
    std::mutex mu;  // guards ready
    std::condition_variable cv;
    std::vector<char> ready;  // by slice
  };
  constexpr size_t kSlice = 64;
  std::vector<std::unique_ptr<Analysis>> analyses(n_cols);
  std::vector<std::function<void()>> tasks;
  tasks.emplace_back([&] {
    size_t at = 0;
    for (auto* w : group) {
      for (size_t k = 0; k < w->order.size(); ++k, ++at) {
        const Document& d = w->doc(k);
        const Slot& slot = slots[at];
        if (slot.old) {
          live_.remove(*slot.old);
          table_.clearRow(*slot.old);
        }
        // Validated, so the columns accept every value.
        const uint64_t seq = w->seqs.empty() ? next_seq_ : w->seqs[k];
        next_seq_ = std::max(next_seq_, seq + 1);
        (void)appendRowLocked(d.pk, seq, d);
        pk_num_.set(slot.num);
        live_.add(slot.num);
      }
    }
  });
  auto feed = [this, &jobs, &analyses, &workers](size_t c) {
    ColumnIndex& idx = *indexes_[c];
    Analysis* a = analyses[c].get();
    for (size_t i = 0; i < jobs[c].size(); ++i) {
      if (a && i % kSlice == 0) {
        const size_t slice = i / kSlice;
        for (;;) {
          {
            std::lock_guard lock(a->mu);
            if (a->ready[slice]) break;
          }
          if (workers.helpOne()) continue;
          std::unique_lock lock(a->mu);
          a->cv.wait(lock, [&] { return a->ready[slice] != 0; });
          break;
        }
      }
      IndexJob& j = jobs[c][i];
      if (j.old) idx.remove(*j.old, j.old_value);
      if (!j.value) continue;
      std::optional<fts::LentTokens> loan;
      if (j.analysed) loan.emplace(j.value->bytes, j.tokens);
      // A value that passed validation is indexable; an index refusing it
      // would only lose that row from its own results, never the row itself.
      (void)idx.add(j.num, j.value->bytes);
    }
  };
  size_t feeds = 0;
  for (size_t c = 0; c < n_cols; ++c) {
    if (jobs[c].empty()) continue;
    tasks.emplace_back([&feed, c] { feed(c); });
    ++feeds;
    if (!parallel) continue;
    if (auto* f = dynamic_cast<const FtsColumnIndex*>(indexes_[c].get())) {
      analyses[c] = std::make_unique<Analysis>();
      analyses[c]->analyzer = &f->index().analyzer();
      analyses[c]->jobs = &jobs[c];
      analyses[c]->ready.assign((jobs[c].size() + kSlice - 1) / kSlice, 0);
    }
  }
  for (auto& a : analyses) {
    if (!a) continue;
    for (size_t from = 0; from < a->jobs->size(); from += kSlice) {
      tasks.emplace_back([a = a.get(), from] {
        // Ready even when analysis fails part way: the feeder must not wait
        // forever, and it lets the index analyse what was not.
        struct MarkReady {
          Analysis* a;
          size_t slice;
          ~MarkReady() {
            std::lock_guard lock(a->mu);
            a->ready[slice] = 1;
            a->cv.notify_all();
          }
        } mark{a, from / kSlice};
        const size_t to = std::min(a->jobs->size(), from + kSlice);
        for (size_t i = from; i < to; ++i) {
          IndexJob& j = (*a->jobs)[i];
          if (!j.value) continue;
          a->analyzer->analyze(j.value->bytes, j.tokens);
          j.analysed = true;
        }
      });
    }
  }
  if (parallel) {
    // A private collection is a flush building its state: the writers' work goes first.
    workers.runAll(tasks, feeds, /*background=*/borrowed_db_);
  } else {
    for (auto& t : tasks) t();
  }
  dirty_ = true;
}

Result<size_t> Collection::removeNumbersLocked(const std::vector<uint32_t>& nums) {
  if (nums.empty()) return size_t{0};
  rocksdb::WriteBatch batch;
  for (uint32_t n : nums) {
    auto s = batch.Delete(rows_cf_, pks_[n]);
    if (s.ok()) s = batch.Put(journal_cf_, journalKey(journal_next_++), pks_[n]);
    if (!s.ok()) return std::unexpected(rocksErr(s));
  }
  if (auto s = db_->Write(durableWrite(), &batch); !s.ok())
    return dbWriteFailedLocked(rocksErr(s), false);
  mem_rocks_seq_ = db_->GetLatestSequenceNumber();
  forgetNumbersLocked(nums);
  return nums.size();
}

void Collection::forgetNumbersLocked(std::span<const uint32_t> nums) {
  if (nums.empty()) return;
  for (uint32_t n : nums) {
    live_.remove(n);
    indexRemoveLocked(n);
    table_.clearRow(n);
    pk_num_.erase(pks_[n]);
  }
  dirty_ = true;
}

Result<WriteCounts> Collection::remove(std::span<const std::string_view> ids) {
  auto lock = writeLock();
  if (auto r = readyToWriteLocked(); !r) return std::unexpected(r.error());
  std::vector<uint32_t> nums;
  boost::unordered_flat_set<uint32_t> seen;
  for (auto id : ids) {
    auto num = pk_num_.find(id);
    if (num && seen.insert(*num).second) nums.push_back(*num);
  }
  auto r = removeNumbersLocked(nums);
  if (!r) return std::unexpected(r.error());
  return WriteCounts{.ok = *r, .failed = 0, .first_refusal = {}};
}

Result<size_t> Collection::removeByFilter(std::string_view filter) {
  auto lock = writeLock();
  if (auto r = readyToWriteLocked(); !r) return std::unexpected(r.error());
  auto hits = evalFilterLocked(filter);
  if (!hits) return std::unexpected(hits.error());
  std::vector<uint32_t> nums((*hits)->cardinality());
  (*hits)->toUint32Array(nums.data());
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
  const roaring::Roaring& hits = **matched;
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

Result<Collection::Stats> Collection::stats() const {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  const uint64_t upto = files_journal_upto_.load(std::memory_order_acquire);
  return Stats{.docs = live_.cardinality(),
               .journal = journal_next_ > upto ? journal_next_ - upto : 0};
}

Schema Collection::schema() const {
  std::shared_lock lock(mu_);
  return schema_;
}

Result<void> Collection::addColumn(ColumnDef col) {
  std::vector<ColumnDef> one;
  one.push_back(std::move(col));
  auto r = addColumns(std::move(one));
  if (!r) return std::unexpected(r.error());
  if ((*r)[0]) return std::unexpected(*(*r)[0]);
  return {};
}

Result<std::vector<std::optional<Err>>> Collection::addColumns(std::vector<ColumnDef> cols) {
  auto lock = writeLock();
  if (auto r = readyToWriteLocked(); !r) return std::unexpected(r.error());
  std::vector<std::optional<Err>> refused(cols.size());
  // Every column is checked and made ready against a copy of the schema; the collection
  // changes only after the one schema write that covers them all.
  Schema next = schema_;
  struct Ready {
    std::unique_ptr<ColumnIndex> idx;
    bool scalar = false;
  };
  std::vector<Ready> ready;
  std::vector<std::string> in_table;  // scalar columns already given to table_
  for (size_t i = 0; i < cols.size(); ++i) {
    ColumnDef& col = cols[i];
    if (!col.nullable && !live_.isEmpty()) {
      refused[i] = Err{ZVEC_INVALID_ARGUMENT,
                       "column " + col.name + " must be nullable: the collection holds documents"};
      continue;
    }
    if (auto r = next.add(std::move(col)); !r) {
      refused[i] = r.error();
      continue;
    }
    const ColumnDef& added = next.columns().back();
    Ready one{.idx = nullptr, .scalar = !isVectorType(added.type)};
    if (needsIndexObject(added)) {
      auto made = makeIndex(added, added.index ? *added.index : IndexDef{});
      if (!made) {
        refused[i] = made.error();
        next.removeLast();
        continue;
      }
      one.idx = std::move(*made);
    }
    if (one.scalar) {
      if (auto r = addScalarColumn(table_, added); !r) {
        refused[i] = r.error();
        // The column may be in the table without its index.
        const std::string partial[] = {added.name};
        table_.dropColumns(partial);
        next.removeLast();
        continue;
      }
      in_table.push_back(added.name);
    }
    ready.push_back(std::move(one));
  }
  if (ready.empty()) return refused;

  Schema prev = std::move(schema_);
  schema_ = std::move(next);
  if (auto r = writeSchemaLocked(); !r) {
    table_.dropColumns(in_table);
    schema_ = std::move(prev);
    return std::unexpected(r.error());
  }
  const size_t first = schema_.columns().size() - ready.size();
  for (size_t k = 0; k < ready.size(); ++k) {
    const ColumnDef& c = schema_.columns()[first + k];
    ColumnData data(ready[k].scalar ? ZVEC_DATA_TYPE_UNDEFINED : c.type);
    if (!ready[k].scalar) data.padNulls(pks_.size());
    columns_.push_back(std::move(data));
    indexes_.push_back(std::move(ready[k].idx));
  }
  ++schema_gen_;
  dirty_ = true;
  return refused;
}

Result<bool> Collection::ensureIndex(std::string_view column, const IndexDef& def) {
  {
    std::shared_lock lock(mu_);
    if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
    const int c = schema_.find(column);
    if (c < 0) return fail(ZVEC_NOT_FOUND, "unknown column " + std::string(column));
    const auto& have = schema_.columns()[c].index;
    if (have && *have == def) return false;
  }
  if (auto r = createIndex(column, def); !r) return std::unexpected(r.error());
  return true;
}

Result<std::unique_ptr<ColumnIndex>> Collection::buildIndexLocked(int c,
                                                                  const IndexDef& def) const {
  if (def.kind == ZVEC_INDEX_TYPE_INVERT) return nullptr;  // the table builds it
  auto made = makeIndex(schema_.columns()[c], def);
  if (!made) return std::unexpected(made.error());
  std::unique_ptr<ColumnIndex> idx = std::move(*made);
  if (!idx) return idx;
  std::string v;
  for (uint32_t n : live_) {
    if (!valueLocked(c, n, &v)) continue;
    if (auto r = idx->add(n, v); !r) return std::unexpected(r.error());
  }
  // Built over existing rows: train now rather than at the next optimize.
  if (!live_.isEmpty()) {
    if (auto r = idx->optimize(live_); !r) return std::unexpected(r.error());
  }
  return idx;
}

Result<void> Collection::installIndexLocked(int c, const std::optional<IndexDef>& prev,
                                            std::unique_ptr<ColumnIndex> idx) {
  const ColumnDef& col = schema_.columns()[c];
  // One index per column: the new one replaces whatever was there.
  if (col.index && col.index->kind == ZVEC_INDEX_TYPE_INVERT) {
    if (auto r = table_.createIndex(col.name, {col.index->range_opt, col.index->wildcard}); !r)
      return std::unexpected(filterErr(r.error()));
  } else if (prev && prev->kind == ZVEC_INDEX_TYPE_INVERT) {
    (void)table_.dropIndex(col.name);
  }
  if (col.index)
    indexes_[c] = std::move(idx);
  else if (!needsIndexObject(col))
    indexes_[c].reset();  // a sparse column stays searchable through its own lists
  ++schema_gen_;
  dirty_ = true;
  return {};
}

Result<void> Collection::createIndex(std::string_view column, const IndexDef& def) {
  auto lock = writeLock();
  if (auto r = readyToWriteLocked(); !r) return r;
  int c = schema_.find(column);
  if (c < 0) return fail(ZVEC_NOT_FOUND, "unknown column " + std::string(column));
  auto& col = schema_.columnsMut()[c];
  if (auto r = checkIndexFits(col, def); !r) return r;
  auto idx = buildIndexLocked(c, def);
  if (!idx) return std::unexpected(idx.error());
  auto prev = col.index;
  col.index = def;
  if (auto r = writeSchemaLocked(); !r) {
    col.index = prev;
    return r;
  }
  return installIndexLocked(c, prev, std::move(*idx));
}

Result<void> Collection::dropIndex(std::string_view column) {
  auto lock = writeLock();
  if (auto r = readyToWriteLocked(); !r) return r;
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
  return installIndexLocked(c, prev, nullptr);
}

Result<Collection::IterSnapshot> Collection::beginIteration() {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  open_iterators_.fetch_add(1);
  return IterSnapshot{live_, static_cast<uint32_t>(pks_.size()), layout_};
}

void Collection::endIteration() {
  open_iterators_.fetch_sub(1);
}

Result<DocPtr> Collection::readForIterator(const IterSnapshot& snap, uint32_t num,
                                           const OutputSpec& out) {
  std::shared_lock lock(mu_);
  if (auto r = checkOpenLocked(); !r) return std::unexpected(r.error());
  if (snap.layout != layout_)
    return fail(ZVEC_FAILED_PRECONDITION,
                "the collection was reloaded after a failed write; iterate again");
  const uint32_t bound = snap.bound;
  if (live_.contains(num)) return materializeLocked(num, out);
  // Replaced since the snapshot: hand out the current version once, here,
  // where the document stood when iteration began. A number at or above the
  // bound was written after the snapshot and is not in it.
  auto cur = pk_num_.find(pks_[num]);
  if (!cur || *cur < bound) return DocPtr{};
  return materializeLocked(*cur, out);
}

}  // namespace zvec::storage
