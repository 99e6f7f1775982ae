// Bringing a collection's memory back from disk: the flushed files as the base with the journal
// replayed over them, or, when there is no usable base, every row of the database. Open, a
// reopen after a failed write and a flush (in a collection of its own) all restore this way.
//
// A restore keeps the numbering rule of the write path: numbers follow the rows' insertion
// sequences, and a document the journal names leaves the number the files gave it and comes
// back, as the database holds it now, after every number there is. Rows are decoded, and full
// text analysed and indexes fed, on the helper threads (storage/workers.h).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rocksdb/db.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "storage/collection.h"
#include "storage/collection_parts.h"
#include "storage/rows.h"
#include "storage/workers.h"

namespace zvec::storage {

Err rocksErr(const rocksdb::Status& s);  // collection_persist.cpp

namespace {

// Rows applied at a time: the unit of the progress lines and of a stop's check, and a bound on
// the decoded documents held at once.
constexpr size_t kApplyRows = 4096;
// Rows a decoding task takes.
constexpr size_t kDecodeSlice = 512;
// Seconds between two progress lines.
constexpr double kProgressEvery = 3.0;
// A replay reads every row in key order, rather than looking up those the journal names, once
// the journal names at least one document in this many of the collection's: a lookup costs a
// few dozen times the read of a row in order (it searches every file that overlaps its key).
constexpr size_t kScanShare = 16;

rocksdb::ReadOptions readAt(const rocksdb::Snapshot* snap) {
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  ro.fill_cache = false;
  return ro;
}

Err closing() {
  return Err{ZVEC_FAILED_PRECONDITION, "collection is closing"};
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// ---- Progress ---------------------------------------------------------------------------------

void Collection::Progress::start(const std::string& what, uint64_t total, std::string unit) {
  started_ = true;
  unit_ = std::move(unit);
  total_ = total;
  done_ = 0;
  t0_ = last_ = std::chrono::steady_clock::now();
  if (loud_) std::fprintf(stderr, "[store] %s: %s\n", dir_.c_str(), what.c_str());
}

void Collection::Progress::advance(uint64_t n) {
  done_ += n;
  if (!loud_ || !started_ || secondsSince(last_) < kProgressEvery) return;
  last_ = std::chrono::steady_clock::now();
  std::fprintf(stderr, "[store] %s: %llu / %llu %s\n", dir_.c_str(),
               static_cast<unsigned long long>(done_), static_cast<unsigned long long>(total_),
               unit_.c_str());
}

void Collection::Progress::finish() {
  if (!loud_ || !started_) return;
  std::fprintf(stderr, "[store] %s: done, %llu %s in %.1f s\n", dir_.c_str(),
               static_cast<unsigned long long>(total_), unit_.c_str(), secondsSince(t0_));
  started_ = false;
}

// ---- Restoring --------------------------------------------------------------------------------

Result<Collection::Restored> Collection::restoreLocked(const RestoreFrom& from,
                                                       Progress& progress) {
  const DbView& db = from.db;
  const rocksdb::ReadOptions ro = readAt(db.snap);
  // The database's schema and counters decide; the files must come up to them.
  std::string db_schema, v;
  if (auto s = db.db->Get(ro, db.meta, "schema", &db_schema); !s.ok())
    return fail(ZVEC_INTERNAL, "collection at " + dir_ + " has no schema: " + s.ToString());
  if (db.db->Get(ro, db.meta, "next_seq", &v).ok() && v.size() == 8) {
    uint64_t next;
    std::memcpy(&next, v.data(), 8);
    next_seq_ = std::max(next_seq_, next);
  }
  auto target = Schema::decode(db_schema);
  if (!target) return std::unexpected(target.error());

  const ManifestData* m = from.manifest;
  std::string why;
  uint64_t upto = 0;
  if (!m) {
    why = "no index files";
  } else {
    bool loaded = false;
    if (from.files_loaded) {
      loaded = *from.files_loaded;
    } else if (auto schema = Schema::decode(m->schema_bytes)) {
      schema_ = std::move(*schema);
      auto r = loadFilesLocked(*m);
      if (!r) return std::unexpected(r.error());
      loaded = *r;
    }
    const uint64_t db_seq =
        db.snap ? db.snap->GetSequenceNumber() : db.db->GetLatestSequenceNumber();
    if (!loaded) {
      why = "damaged index files";
    } else if (from.trusted_upto) {
      upto = *from.trusted_upto;
    } else if (m->version >= 2 && m->rocks_seq <= db_seq) {
      upto = m->journal_upto;
    } else if (m->version >= 2) {
      // Files written after every row the database holds: not its files (a directory put
      // together from two copies, say), so they are not trusted.
      why = "files newer than the log";
    } else if (m->rocks_seq != db_seq || m->schema_bytes != db_schema) {
      why = "files older than the log";
    }
    if (why.empty() && m->schema_bytes != db_schema) {
      auto evolved = evolveSchemaLocked(*target);
      if (!evolved) return std::unexpected(evolved.error());
      if (!*evolved) why = "schema changed since the files";
    }
  }
  if (why.empty()) {
    auto replayed =
        replayJournalLocked(db, upto, from.journal_end.value_or(UINT64_MAX), m->next_seq, progress);
    if (!replayed) return std::unexpected(replayed.error());
    return Restored{.from_files = true, .base_upto = upto, .replayed = *replayed};
  }
  schema_ = std::move(*target);
  progress.start("rebuilding from the rows (" + why + ")", 0, "rows");
  if (auto r = rebuildFromRowsLocked(db, progress); !r) return std::unexpected(r.error());
  progress.finish();
  return Restored{};
}

Result<bool> Collection::evolveSchemaLocked(const Schema& target) {
  // Columns are only ever added, each with the next id; their indexes change in place.
  const auto& have = schema_.columns();
  const auto& want = target.columns();
  if (have.size() > want.size()) return false;
  for (size_t i = 0; i < have.size(); ++i) {
    if (have[i].id != want[i].id || have[i].name != want[i].name || have[i].type != want[i].type ||
        have[i].dimension != want[i].dimension || have[i].nullable != want[i].nullable)
      return false;
  }
  std::vector<std::optional<IndexDef>> had;
  for (const ColumnDef& col : have) had.push_back(col.index);
  // Added columns: no row the files hold has a value in them.
  for (size_t i = have.size(); i < want.size(); ++i) {
    const ColumnDef& col = want[i];
    std::unique_ptr<ColumnIndex> idx;
    if (needsIndexObject(col)) {
      auto made = makeIndex(col, col.index ? *col.index : IndexDef{});
      if (!made) return std::unexpected(made.error());
      idx = std::move(*made);
    }
    ColumnData data(ZVEC_DATA_TYPE_UNDEFINED);
    if (isVectorType(col.type)) {
      data = ColumnData(col.type);
      data.padNulls(pks_.size());
    } else if (auto r = addScalarColumn(table_, col); !r) {
      return std::unexpected(r.error());
    }
    columns_.push_back(std::move(data));
    indexes_.push_back(std::move(idx));
  }
  const size_t known = had.size();
  schema_ = target;
  // Indexes created, changed or dropped on the columns the files knew.
  for (size_t i = 0; i < known; ++i) {
    if (had[i] == want[i].index) continue;
    const auto c = static_cast<int>(i);
    std::unique_ptr<ColumnIndex> idx;
    if (want[i].index) {
      auto built = buildIndexLocked(c, *want[i].index);
      if (!built) return std::unexpected(built.error());
      idx = std::move(*built);
    }
    if (auto r = installIndexLocked(c, had[i], std::move(idx)); !r)
      return std::unexpected(r.error());
  }
  ++schema_gen_;
  dirty_ = true;
  return true;
}

Result<uint64_t> Collection::journalEndOf(const DbView& db, uint64_t floor) {
  if (!db.journal) return floor;
  std::unique_ptr<rocksdb::Iterator> it(db.db->NewIterator(readAt(db.snap), db.journal));
  it->SeekToLast();
  if (!it->status().ok()) return std::unexpected(rocksErr(it->status()));
  if (!it->Valid()) return floor;
  return std::max(floor, journalNumber({it->key().data(), it->key().size()}) + 1);
}

Result<size_t> Collection::replayJournalLocked(const DbView& db, uint64_t from, uint64_t to,
                                               uint64_t seq_floor, Progress& progress) {
  if (!db.journal || from >= to) return size_t{0};
  const rocksdb::ReadOptions ro = readAt(db.snap);
  // The documents the entries name, each once, in the order of their first entry.
  std::vector<std::string> ids;
  boost::unordered_flat_set<std::string> named;
  size_t entries = 0;
  {
    std::unique_ptr<rocksdb::Iterator> it(db.db->NewIterator(ro, db.journal));
    const std::string end = journalKey(to);
    for (it->Seek(journalKey(from)); it->Valid(); it->Next()) {
      if (to != UINT64_MAX && it->key().compare(end) >= 0) break;
      ++entries;
      std::string id = it->value().ToString();
      if (named.insert(id).second) ids.push_back(std::move(id));
    }
    if (!it->status().ok()) return std::unexpected(rocksErr(it->status()));
  }
  if (entries == 0) return size_t{0};
  progress.start("journal replay of " + std::to_string(entries) + " changes", ids.size(),
                 "documents");
  // Every document named leaves the number the files gave it...
  std::vector<uint32_t> removed;
  for (const std::string& id : ids)
    if (auto num = pk_num_.find(id)) removed.push_back(*num);
  // ... and comes back as the database holds it (unless it is deleted there), in insertion
  // order after every number there is.
  std::vector<StoredRow> rows;
  rows.reserve(ids.size());
  const auto take = [&rows](std::string pk, std::string value) -> Result<void> {
    if (value.size() < 8) return fail(ZVEC_INTERNAL, "corrupt row record");
    StoredRow row{.seq = 0, .pk = std::move(pk), .value = std::move(value)};
    std::memcpy(&row.seq, row.value.data(), 8);
    rows.push_back(std::move(row));
    return {};
  };
  if (ids.size() * kScanShare >= live_.cardinality() + ids.size()) {
    // A long journal (a bulk load since the files): the rows written since the files are those
    // whose insertion sequence is at or above the files' next one, found by reading the rows
    // in key order, which costs a fraction of looking each one up among files that overlap.
    std::unique_ptr<rocksdb::Iterator> it(db.db->NewIterator(ro, db.rows));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (stopping()) return std::unexpected(closing());
      const rocksdb::Slice v = it->value();
      if (v.size() < 8) return fail(ZVEC_INTERNAL, "corrupt row record");
      uint64_t seq = 0;
      std::memcpy(&seq, v.data(), 8);
      if (seq < seq_floor) continue;
      std::string pk = it->key().ToString();
      // Every row written since the files has a journal entry; should one not, its document
      // still must not be held twice.
      if (!named.contains(pk))
        if (auto num = pk_num_.find(pk)) removed.push_back(*num);
      if (auto r = take(std::move(pk), v.ToString()); !r) return std::unexpected(r.error());
    }
    if (!it->status().ok()) return std::unexpected(rocksErr(it->status()));
  } else {
    // Looked up a batch at a time, in key order within the batch.
    std::sort(ids.begin(), ids.end());
    for (size_t at = 0; at < ids.size(); at += kApplyRows) {
      if (stopping()) return std::unexpected(closing());
      const size_t n = std::min(ids.size(), at + kApplyRows) - at;
      std::vector<rocksdb::Slice> keys(ids.begin() + at, ids.begin() + at + n);
      std::vector<rocksdb::PinnableSlice> values(n);
      std::vector<rocksdb::Status> statuses(n);
      db.db->MultiGet(ro, db.rows, n, keys.data(), values.data(), statuses.data(),
                      /*sorted_input=*/true);
      for (size_t k = 0; k < n; ++k) {
        if (statuses[k].IsNotFound()) continue;
        if (!statuses[k].ok()) return std::unexpected(rocksErr(statuses[k]));
        if (auto r = take(std::move(ids[at + k]), values[k].ToString()); !r)
          return std::unexpected(r.error());
      }
    }
  }
  named.clear();
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  if (auto r = applyRowsLocked(rows, std::move(removed), progress); !r)
    return std::unexpected(r.error());
  progress.finish();
  return entries;
}

Result<void> Collection::rebuildFromRowsLocked(const DbView& db, Progress& progress) {
  resetColumnsLocked();
  auto table = makeTableLocked();
  if (!table) return std::unexpected(table.error());
  table_ = std::move(*table);
  pks_.clear();
  seqs_.clear();
  pk_num_.clear();
  live_ = roaring::Roaring();
  if (auto r = makeIndexesLocked(); !r) return r;

  std::vector<StoredRow> rows;
  std::unique_ptr<rocksdb::Iterator> it(db.db->NewIterator(readAt(db.snap), db.rows));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    auto v = it->value();
    if (v.size() < 8) return fail(ZVEC_INTERNAL, "corrupt row record");
    StoredRow row{.seq = 0, .pk = it->key().ToString(), .value = v.ToString()};
    std::memcpy(&row.seq, v.data(), 8);
    rows.push_back(std::move(row));
  }
  if (!it->status().ok()) return std::unexpected(rocksErr(it->status()));
  it.reset();
  // Numbers follow insertion order, which callers see as the order of filter-only results.
  std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  progress.setTotal(rows.size());
  pks_.reserve(rows.size());
  seqs_.reserve(rows.size());
  pk_num_.reserve(rows.size());
  for (auto& c : columns_)
    if (c.type() != ZVEC_DATA_TYPE_UNDEFINED) c.reserve(rows.size());
  if (auto r = applyRowsLocked(rows, {}, progress); !r) return r;
  dirty_ = true;
  return {};
}

Result<void> Collection::applyRowsLocked(std::vector<StoredRow>& rows,
                                         std::vector<uint32_t> removed, Progress& progress) {
  Workers& workers = Workers::instance();
  bool first = true;
  for (size_t at = 0; at < rows.size() || first; at += kApplyRows) {
    if (stopping()) return std::unexpected(closing());
    const size_t end = std::min(rows.size(), at + kApplyRows);
    const size_t n = end - at;
    // Decoded on the helper threads, a slice per task.
    std::vector<Document> docs(n);
    std::vector<std::optional<Err>> bad((n + kDecodeSlice - 1) / kDecodeSlice);
    std::vector<std::function<void()>> tasks;
    for (size_t from = 0; from < n; from += kDecodeSlice) {
      tasks.emplace_back([&, from] {
        for (size_t k = from; k < std::min(n, from + kDecodeSlice); ++k) {
          StoredRow& row = rows[at + k];
          Document& d = docs[k];
          uint64_t seq = 0;
          if (auto r = decodeRow(schema_, row.value, &seq, &d); !r) {
            bad[from / kDecodeSlice] = r.error();
            return;
          }
          d.pk = row.pk;
          d.has_pk = true;
          std::string().swap(row.value);
        }
      });
    }
    if (n >= kDecodeSlice && workers.size() > 0)
      workers.runAll(tasks, 0, /*background=*/borrowed_db_);
    else
      for (auto& t : tasks) t();
    for (auto& b : bad)
      if (b) return std::unexpected(*b);
    std::vector<WriteEntry> entries(n);
    PendingWrite w;
    w.order.resize(n);
    w.seqs.resize(n);
    for (size_t k = 0; k < n; ++k) {
      entries[k].doc = &docs[k];
      w.order[k] = k;
      w.seqs[k] = rows[at + k].seq;
    }
    w.entries = entries;
    if (first) w.removed = std::move(removed);
    PendingWrite* group[] = {&w};
    applyGroupLocked(group);
    progress.advance(n);
    first = false;
  }
  live_.runOptimize();
  return {};
}

filter::Result<filter::Column> Collection::columnFromRowsLocked(std::string_view name) const {
  auto damaged = [&](const std::string& why) {
    return filter::fail(filter::Errc::Corruption,
                        "cannot rebuild column " + std::string(name) + ": " + why);
  };
  const int c = schema_.find(name);
  if (c < 0 || isVectorType(schema_.columns()[c].type)) return damaged("no such scalar column");
  const ColumnDef& col = schema_.columns()[c];
  filter::ScalarTable scratch;
  if (auto r = addScalarColumn(scratch, col); !r) return damaged(r.error().msg);
  if (!db_) return damaged("the database is closed after a failed write");
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(readAt(read_snapshot_), rows_cf_));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const auto num = pk_num_.find(std::string_view(it->key().data(), it->key().size()));
    if (!num) continue;
    Document d;
    uint64_t seq;
    if (auto r =
            decodeRow(schema_, std::string_view(it->value().data(), it->value().size()), &seq, &d);
        !r)
      return damaged(r.error().msg);
    const Field* f = d.find(col.name);
    if (!f || f->null) continue;
    if (auto r = setValueLocked(scratch, c, *num, f->bytes); !r) return damaged(r.error().msg);
  }
  if (!it->status().ok()) return damaged(it->status().ToString());
  return scratch.takeColumn(col.name);
}

}  // namespace zvec::storage
