// One collection of the store: durable rows plus the in-memory state that
// answers queries.
//
// What: rows live in RocksDB (column family "rows": id -> encoded row with
// its insertion sequence; "meta": schema and counters; "journal": one entry
// per document each write changed, in write order, collection_parts.h),
// written through the write-ahead log with one WriteBatch per call, synced
// before the call returns. In memory every live row has a dense internal
// number (u32, assigned in insertion order, so number order is insertion
// order); a live-set bitmap marks the current numbers and append-only column
// arrays hold every column's values by number. A replaced row takes a new
// number and its old number is retired (dropped from the live set) until
// optimize renumbers. Per-column index objects (ColumnIndex) receive every add
// and remove.
// On disk: <dir>/db (RocksDB), numbered segment directories <dir>/<N>/ that
// hold the ids and vector values of a range of numbers, <dir>/indexes (the
// scalar table and index files) and <dir>/MANIFEST.zvs naming them with the
// journal point they reach: the files hold every write whose journal entry is
// below it. Open loads them and replays the journal from that point (each
// document named leaves its old number and comes back as the rows hold it
// now), so a crash costs work in proportion to what was written since the
// files, not to the collection; without usable files it rebuilds from every
// row, on the helper threads, with progress lines on standard error.
// A flush builds the state at the current journal point beside the
// collection, from the files of the last flush and the journal (a private
// collection that borrows the database through a snapshot), writes its image
// and trims the journal below that point; writers wait only while the point
// is taken. Optimize writes the image of its renumbered copy the same way.
// An open that replayed a long journal encodes the image of what it built
// before it hands the collection out, and the next flush writes that image
// instead of building anything: a second crash then replays only what came
// after the open.
// Close writes no index file when the files and the journal carry everything:
// it syncs the log and leaves the journal to the next open (unless the journal
// is long enough to slow that open down, or there are no usable files).
// A failed write of the database (a full disk, a failing device) closes the
// database at once: RocksDB's file writers must not be used again after an
// I/O error. Reads go on from memory, which never holds what the log did not
// take (where a failure leaves memory ahead, it is rebuilt from the reopened
// database before the lock is let go); the next write reopens the database
// (at most once per reopenGapMs while that fails) and writes reach the synced
// log before memory until one succeeds again. While a flush or optimize uses
// the database outside the lock, a failed write closes it only once that work
// is done (lendDb/returnDb), and refuses writes until then; a refusal the
// flush or optimize meets itself closes it the same way.
// Thread-safety: one reader-writer lock per collection (queries shared,
// writes and schema changes exclusive). Flush and optimize hold the shared
// lock only while they take their journal point or copy what they need, and
// do their long work (rebuilding beside, renumbering, compaction, index
// maintenance, writing files) without it, so queries and writes go on
// meanwhile; optimize takes the exclusive lock only to hand over the
// renumbered rows. An upsert checks and encodes its documents under the
// shared lock, then joins a commit queue: one writer at a time (the leader)
// takes the exclusive lock, applies every queued upsert, and syncs the log
// once for all of them before any of them returns, so concurrent upserts
// share one fsync and readers never see a write that is not yet durable.
// Close stops a flush or optimize at its next step (stopping_).
// Lock order: commit_mu_ is never held while taking mu_ or maint_mu_;
// maint_mu_ before mu_.
// Ownership: held through shared_ptr by the C handle and by open iterators.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include "storage/roaring.h"

#include "filter/table.h"
#include "status.h"
#include "storage/column_data.h"
#include "storage/column_index.h"
#include "storage/document.h"
#include "storage/id_index.h"
#include "storage/schema.h"
#include "vector/types.h"

namespace rocksdb {
class DB;
class ColumnFamilyHandle;
class Snapshot;
}  // namespace rocksdb

namespace zvec::storage {

struct Options {
  bool read_only = false;
  bool enable_mmap = true;
  uint64_t max_buffer_bytes = 0;  // 0: default write buffer
};

struct WriteCounts {
  size_t ok = 0;
  size_t failed = 0;
  std::string first_refusal;  // upsert: why the first skipped document was skipped
  size_t removed = 0;         // write: documents present before the call that it deleted
};

// Which columns a read hands out.
struct OutputSpec {
  std::vector<std::string> columns;  // empty: id and score only (unless all_scalar)
  bool all_scalar = false;           // every non-vector column
  bool include_vector = false;       // also vector columns when all_scalar
};

using DocPtr = std::unique_ptr<Document>;

// One entry of a write: the upsert of `doc` (null: a missing document, refused), or with
// `remove` the deletion of the document `id`.
struct WriteEntry {
  const Document* doc = nullptr;
  std::string_view id{};
  bool remove = false;
};

// One ranked search over one column: full text (a match string or a query
// string), a dense vector or a sparse vector, as the column's type says.
struct SearchLeg {
  std::string column;  // empty: the collection's first column that suits the query
  std::optional<std::string> match_string{};
  std::optional<std::string> query_string{};
  bool and_op = false;  // full text: every term must occur
  std::vector<float> vector{};
  std::vector<uint32_t> sparse_ids{};
  std::vector<float> sparse_weights{};
  int ef = 0;             // dense: search breadth (< 1: the index default), raised to top-k
  bool linear = false;    // dense: exact search
  size_t candidates = 0;  // multi-query legs: hits taken from this leg (0: the top-k)
};

// How a multi-query merges its legs: weighted over min-max-normalised leg
// scores when weights are given (one per leg), else reciprocal rank with
// constant `rrf_k`; or, with `sum`, by the sum of the legs' raw scores times
// their weights (none: 1 each), a document kept only when some leg of every
// nonzero group in `groups` (one per leg) matches it (vec::fuseSum). Summed
// legs read every document they match, whatever their candidate counts.
struct Fusion {
  std::vector<double> weights;
  int rrf_k = 60;
  bool sum = false;
  std::vector<uint16_t> groups;
};

class Collection : public std::enable_shared_from_this<Collection> {
 public:
  ~Collection();

  [[nodiscard]] static Result<std::shared_ptr<Collection>> create(const std::string& dir,
                                                                  Schema schema,
                                                                  const Options& opts);
  [[nodiscard]] static Result<std::shared_ptr<Collection>> open(const std::string& dir,
                                                                const Options& opts);

  // Flushes (unless read-only) and releases the storage; later calls fail.
  [[nodiscard]] Result<void> close();
  // Closes and removes the collection directory.
  [[nodiscard]] Result<void> destroy();

  // Writes the valid documents and skips the others. `status`, when not empty
  // (one entry per document), receives each document's own outcome: ZVEC_OK
  // when it was written (also when a later document of the same id in the
  // call replaced it), else why it was skipped. On a failing call nothing is
  // written and every entry holds the call's status.
  [[nodiscard]] Result<WriteCounts> upsert(std::span<const Document* const> docs,
                                           std::span<zvec_status_t> status = {});
  // Upserts and deletions in the given order as one write: one batch in the log, one sync,
  // all-or-nothing as an upsert. Within the call a later entry of an id overrides the earlier
  // ones (a deletion then an upsert leaves the upserted document, an upsert then a deletion
  // none); an upsert the schema refuses is skipped as in upsert and overrides nothing. A
  // deletion of a missing document is no failure. `status` as for upsert (a deletion is
  // ZVEC_OK); the counts are of the entries taken (ok), the upserts skipped (failed) and the
  // documents present before the call that it deleted (removed).
  [[nodiscard]] Result<WriteCounts> write(std::span<const WriteEntry> entries,
                                          std::span<zvec_status_t> status = {});
  [[nodiscard]] Result<WriteCounts> remove(std::span<const std::string_view> ids);
  [[nodiscard]] Result<size_t> removeByFilter(std::string_view filter);

  [[nodiscard]] Result<std::vector<DocPtr>> fetch(std::span<const std::string_view> ids,
                                                  const OutputSpec& out);
  // Filter-only query: matches in insertion order, at most `topk`.
  [[nodiscard]] Result<std::vector<DocPtr>> filterQuery(std::string_view filter, size_t topk,
                                                        const OutputSpec& out);

  // The keys of filterQuery's documents when no column is read, back to back in `bytes` with
  // key i ending at ends[i]: no document and no string is built per key.
  struct PackedKeys {
    std::string bytes;
    std::vector<size_t> ends;
  };
  [[nodiscard]] Result<PackedKeys> filterKeys(std::string_view filter, size_t topk);

  // A ranked query: BM25 for full text, the raw distance or dot product for
  // vectors (best first), over the live rows that match `filter` (blank: all).
  [[nodiscard]] Result<std::vector<DocPtr>> search(const SearchLeg& leg, std::string_view filter,
                                                   size_t topk, const OutputSpec& out);
  // How many live rows match `filter` (blank: all) and, when the leg carries a text, its full
  // text: the number of documents search() or filterQuery() would give with top-k `limit`,
  // counted without ranking. A vector leg is InvalidArgument.
  [[nodiscard]] Result<uint64_t> count(const SearchLeg& leg, std::string_view filter,
                                       uint64_t limit);
  // Runs every leg over the rows that match the one shared filter and fuses
  // their rankings; each document's score is its fused score.
  [[nodiscard]] Result<std::vector<DocPtr>> multiSearch(std::span<const SearchLeg> legs,
                                                        std::string_view filter,
                                                        const Fusion& fusion, size_t topk,
                                                        const OutputSpec& out);

  [[nodiscard]] Result<void> addColumn(ColumnDef col);
  // Adds the columns with one durable schema write for all of them. A column the schema
  // refuses (a taken name, a required column in a collection with rows, ...) is left out and
  // its error is at its position in the result (nothing for an added one). An error result
  // (the schema could not be written) adds none of them.
  [[nodiscard]] Result<std::vector<std::optional<Err>>> addColumns(std::vector<ColumnDef> cols);
  [[nodiscard]] Result<void> createIndex(std::string_view column, const IndexDef& idx);
  // createIndex, unless the column already has an index with exactly these parameters (then
  // nothing happens). Gives whether an index was built.
  [[nodiscard]] Result<bool> ensureIndex(std::string_view column, const IndexDef& idx);
  [[nodiscard]] Result<void> dropIndex(std::string_view column);

  // How flush may make the files: `now` writes memory out as it is when most documents came
  // after the files (cheaper, but writes wait while it is encoded); `beside` always builds the
  // state beside the collection, so that writes never wait for more than a moment (for
  // background flushes while writes go on).
  enum class FlushMode { now, beside };
  [[nodiscard]] Result<void> flush(FlushMode mode = FlushMode::now);
  // Off: upserts are not synced to the log one by one and are durable only once a later
  // flush returns (a bulk load that a crash discards whole). On by default.
  void setWriteSync(bool on) { write_sync_.store(on, std::memory_order_release); }
  // Renumbers the live rows densely (unless an iterator is open), compacts the rows, lets
  // every index drop retired numbers and re-train, and flushes every number into one segment.
  [[nodiscard]] Result<void> optimize();

  [[nodiscard]] Result<uint64_t> docCount() const;
  struct Stats {
    uint64_t docs = 0;
    // Journal entries since the files the next open would load (all of them when there are no
    // usable files): what an open after a crash has to replay. An upper bound (a write that
    // failed leaves a gap in the numbers).
    uint64_t journal = 0;
  };
  [[nodiscard]] Result<Stats> stats() const;
  [[nodiscard]] Schema schema() const;
  [[nodiscard]] const std::string& dir() const { return dir_; }
  // Whether open loaded the flushed files (false: rebuilt from the rows).
  [[nodiscard]] bool openedFromFiles() const { return opened_from_files_; }
  // How many journal entries open replayed over the flushed files.
  [[nodiscard]] size_t replayedAtOpen() const { return replayed_at_open_; }
  // Number of numbered segment directories (after open, flush or optimize).
  [[nodiscard]] size_t segmentCount() const;

  // Iteration support: a snapshot of the live numbers plus the number bound at
  // that moment; `readForIterator` yields the current version of the row that
  // held `num` in the snapshot, or nothing when it was deleted since.
  struct IterSnapshot {
    roaring::Roaring live;
    uint32_t bound = 0;
    uint64_t layout = 0;  // the numbering the snapshot's numbers belong to
  };
  [[nodiscard]] Result<IterSnapshot> beginIteration();
  void endIteration();
  // FAILED_PRECONDITION when the collection was renumbered since the snapshot (a rebuild after
  // a failed write): the snapshot's numbers no longer name its rows.
  [[nodiscard]] Result<DocPtr> readForIterator(const IterSnapshot& snap, uint32_t num,
                                               const OutputSpec& out);

 private:
  Collection() = default;

  struct Segment {
    uint64_t id = 0;
    uint32_t lo = 0, hi = 0;  // numbers [lo, hi)
  };

  // One write call on its way through the commit queue (collection.cpp).
  struct PendingWrite;
  // Checks, dedups and encodes the entries of `w`. Needs mu_ held (shared
  // is enough).
  [[nodiscard]] Result<void> prepareWriteLocked(PendingWrite& w) const;
  // Run by the leader of the commit queue: applies `group` under the
  // exclusive lock and sets each one's result.
  void commitGroup(const std::vector<PendingWrite*>& group);
  [[nodiscard]] Result<void> commitGroupLocked(std::span<PendingWrite* const> group);
  // Applies the rows of `group` to the in-memory state (and forgets the rows it deletes),
  // analysing full text and feeding the index objects on helper threads while the columns
  // are written here.
  void applyGroupLocked(std::span<PendingWrite* const> group);

  // The live rows renumbered densely, built beside the collection by optimize
  // (collection_optimize.cpp).
  struct Renumbered;
  // How far a renumbering came: given up before its image (the schema changed meanwhile),
  // its image written but the numbers left alone (the schema changed, or an iterator opened,
  // before the hand-over), or handed over.
  enum class Renumbering { abandoned, written, swapped };
  // Builds the renumbered rows while queries and writes go on, writes their image as the
  // flushed state, and hands them over under the exclusive lock. Needs maint_mu_ held and the
  // database lent.
  [[nodiscard]] Result<Renumbering> renumber();
  // optimize's work, between lendDb and returnDb.
  [[nodiscard]] Result<void> optimizeLent();
  // Copies up to `max_rows` live rows of numbers [r.scanned, end) into r. Needs mu_ held
  // (shared is enough).
  void copyRowsLocked(Renumbered& r, uint32_t end, uint32_t max_rows) const;
  // What a flush writes: the files of one consistent state of the rows, and the manifest that
  // names them with the journal point that state has reached.
  struct FlushImage;
  // How captureLocked encodes: `merge` writes one segment for every number (else only the
  // numbers past the last flushed segment get one), `all_indexes` writes every index file even
  // when nothing changed since the last flush; `journal_upto` and `rocks_seq` go to the
  // manifest.
  struct CaptureSpec {
    bool merge = false;
    bool all_indexes = false;
    uint64_t journal_upto = 0;
    uint64_t rocks_seq = 0;
  };
  // Encodes the files of the state held now. Needs maint_mu_ and mu_ held (shared is
  // enough), or sole ownership (a private collection).
  [[nodiscard]] Result<FlushImage> captureLocked(const CaptureSpec& spec);
  // Writes the segment and index files of `img` (nothing names them yet), several at once, on
  // the calling thread alone when `background` (see Workers::runAll). Needs maint_mu_ held (mu_
  // need not be).
  [[nodiscard]] Result<void> writeImageFiles(const FlushImage& img, bool background);
  // Makes the written files current: syncs the database (so that every row they describe is
  // durable), writes the manifest, trims the journal it covers, takes the files as the disk
  // state and removes the older ones. Needs maint_mu_ held and the database lent or mu_ held
  // exclusively.
  [[nodiscard]] Result<void> commitImage(const FlushImage& img);
  // The whole image of the state held now, written in place: open after a rebuild, create and
  // close use it while nobody writes. Needs maint_mu_ and mu_ held exclusively, or sole
  // ownership; a refusal of the database closes it (dbWriteFailedLocked).
  [[nodiscard]] Result<void> flushLocked();
  // What close does to the disk before the database is closed: a sync of the log, or the whole
  // image when the files cannot be the base of an open. Needs maint_mu_ and mu_ exclusively.
  [[nodiscard]] Result<void> settleForCloseLocked();
  // flush's work between lendDb and returnDb: the state at the current journal point is
  // rebuilt beside the collection from the flushed files and the journal (see the header) and
  // written out. `retrain`: the indexes of that state drop retired numbers and re-train first.
  [[nodiscard]] Result<void> flushLent(bool retrain, FlushMode mode = FlushMode::now);
  // Writes and makes current the image an open encoded (pending_image_), if there is one.
  // Needs maint_mu_ held and the database lent or mu_ held exclusively.
  [[nodiscard]] Result<void> writePendingImage(bool background);

  // A collection that is nobody's handle: it reads this collection's database (through
  // `snap`, when set) and never writes it, and writes its files into this collection's
  // directory under this collection's disk bookkeeping (flush and optimize build their images
  // in one). Needs maint_mu_ held.
  [[nodiscard]] std::shared_ptr<Collection> makePrivate(const rocksdb::Snapshot* snap) const;
  // Whether a flush from memory writes one segment for every number. Needs maint_mu_.
  [[nodiscard]] bool mergeSegments() const;
  // Takes back the disk bookkeeping a private collection's image changed. Needs maint_mu_.
  void adoptDiskState(const Collection& from);

  // ---- Bringing memory back from disk (collection_recover.cpp) -------------------------------
  // What a manifest says (layout in collection_persist.cpp).
  struct ManifestData;
  [[nodiscard]] static std::optional<ManifestData> readManifest(const std::string& dir);
  // Rewrites a manifest of the first layout in the second, at journal point 0.
  [[nodiscard]] static Result<void> upgradeManifest(const std::string& dir);
  // How a restore went.
  struct Restored {
    bool from_files = false;  // the flushed files were the base (else every row was read)
    uint64_t base_upto = 0;   // the journal point of the files, when they were the base
    size_t replayed = 0;      // journal entries replayed over the files
  };
  // The database as a restore reads it: its column families, and the snapshot to read at
  // (none: the current state).
  struct DbView {
    rocksdb::DB* db = nullptr;
    rocksdb::ColumnFamilyHandle* rows = nullptr;
    rocksdb::ColumnFamilyHandle* meta = nullptr;
    rocksdb::ColumnFamilyHandle* journal = nullptr;
    const rocksdb::Snapshot* snap = nullptr;
  };
  // This collection's database as a restore reads it.
  [[nodiscard]] DbView dbView() const;
  // Progress lines of a long restore on standard error (collection_recover.cpp).
  class Progress;
  // Where a restore starts from.
  struct RestoreFrom {
    DbView db;
    // The manifest of the flushed files, when there is one.
    const ManifestData* manifest = nullptr;
    // Whether the caller loaded the files already (open loads them beside the database).
    std::optional<bool> files_loaded{};
    // The files are known to hold the state up to this journal point (a flush builds on the
    // files open or the last flush vouched for); otherwise the manifest says whether they do.
    std::optional<uint64_t> trusted_upto{};
    // The journal entries from this one on are left out (none: every entry).
    std::optional<uint64_t> journal_end{};
  };
  // Brings memory to the state the database holds: the flushed files as the base, brought to
  // the database's schema and the journal entries they lack replayed over them, when they
  // serve; otherwise every row. Sets nothing of the disk bookkeeping. Needs mu_ exclusively or
  // sole ownership.
  [[nodiscard]] Result<Restored> restoreLocked(const RestoreFrom& from, Progress& progress);
  // Loads the files `m` names (schema_ must be the one they were written with); false when
  // they are missing or do not fit together.
  [[nodiscard]] Result<bool> loadFilesLocked(const ManifestData& m);
  // Brings memory loaded under an older schema to `target` (columns added, indexes created,
  // changed or dropped since); false when `target` is no such successor.
  [[nodiscard]] Result<bool> evolveSchemaLocked(const Schema& target);
  // Replays the journal entries [from, to) over memory: every document they name leaves its
  // old number and comes back as the database holds it now. `seq_floor` is the next insertion
  // sequence of the files memory was loaded from: the rows of the documents the entries name
  // are those at or above it, which a long journal finds by reading the rows in order rather
  // than looking each up. Gives the number of entries.
  [[nodiscard]] Result<size_t> replayJournalLocked(const DbView& db, uint64_t from, uint64_t to,
                                                   uint64_t seq_floor, Progress& progress);
  // Memory from every row of the database.
  [[nodiscard]] Result<void> rebuildFromRowsLocked(const DbView& db, Progress& progress);
  // One stored row on its way into memory.
  struct StoredRow;
  // Appends `rows` (sorted by insertion sequence) as new numbers after taking `removed` out,
  // decoding and indexing on the helper threads.
  [[nodiscard]] Result<void> applyRowsLocked(std::vector<StoredRow>& rows,
                                             std::vector<uint32_t> removed, Progress& progress);
  // The next journal number the database `db` allows: one past its last entry, at least
  // `floor`.
  [[nodiscard]] static Result<uint64_t> journalEndOf(const DbView& db, uint64_t floor);
  // Whether a long restore or image should give up: the collection is closing.
  [[nodiscard]] bool stopping() const {
    return stop_flag_ != nullptr && stop_flag_->load(std::memory_order_acquire);
  }

  [[nodiscard]] Result<void> openDb(bool create);
  // Takes an opened database (its handles: default, rows, meta, journal) as this one's.
  void installDbLocked(rocksdb::DB* db, std::vector<rocksdb::ColumnFamilyHandle*> h);
  void closeDbLocked();
  // A write of the database failed with `e`: closes the database (see the header) and, when
  // `memory_ahead` (memory may already hold the write), rebuilds memory from what the
  // reopened database kept. Returns `e`. Needs mu_ held exclusively.
  [[nodiscard]] std::unexpected<Err> dbWriteFailedLocked(Err e, bool memory_ahead);
  // Everything a write needs: an open, writable database (reopened when a failure closed it
  // and a reopen is due; the failure's error otherwise) and memory that matches it. Needs mu_
  // held exclusively.
  [[nodiscard]] Result<void> readyToWriteLocked();
  // Opens the database again after a failure; memory is rebuilt when the database holds
  // other writes than memory (or memory is stale). When the database cannot be opened for
  // writing, stale memory is still rebuilt from a read-only open. Needs mu_ exclusively.
  [[nodiscard]] Result<void> reopenDbLocked();
  // Rebuilds memory from `db` (the open database or a read-only one): schema, counters, then
  // the flushed files with the journal replayed over them, or every row. Needs mu_
  // exclusively.
  [[nodiscard]] Result<void> reloadFromLocked(rocksdb::DB* db,
                                              const std::vector<rocksdb::ColumnFamilyHandle*>& h);
  // Column values between the interface's byte layouts and the in-memory columns of one
  // row store (this collection's or a renumbered one's).
  [[nodiscard]] static bool readValue(const Schema& schema, const filter::ScalarTable& table,
                                      const std::vector<ColumnData>& columns, int c, uint32_t num,
                                      std::string* out);
  [[nodiscard]] static Result<void> setValue(filter::ScalarTable& t, const ColumnDef& col,
                                             uint32_t num, std::string_view bytes);
  // Flush and optimize use the database outside mu_, so a failed write must not close it
  // under them. lendDb starts such work (reopening the database first when a failure closed
  // it, as a write would); until returnDb, a failed write only marks the database for closing
  // and refuses writes with its error, and returnDb closes it then (also for a refusal the
  // work met itself, kept in maint_db_failure_). Both need maint_mu_ held and mu_ not held;
  // returnDb passes `r` through.
  [[nodiscard]] Result<void> lendDb();
  [[nodiscard]] Result<void> returnDb(Result<void> r);
  // What lent work checks under mu_ before each step: the collection writable and the
  // database not marked for closing.
  [[nodiscard]] Result<void> checkLentLocked() const;
  [[nodiscard]] Result<void> writeSchemaLocked();
  // The index object `def` asks for on column `c`, built over the live rows (nothing for an
  // inverted index, which the table holds). Needs mu_ held.
  [[nodiscard]] Result<std::unique_ptr<ColumnIndex>> buildIndexLocked(int c,
                                                                      const IndexDef& def) const;
  // Puts column `c`'s index (its definition already in the schema, `prev` the one it replaces)
  // in place in memory: the table's inverted index, or `idx`. Needs mu_ exclusively.
  [[nodiscard]] Result<void> installIndexLocked(int c, const std::optional<IndexDef>& prev,
                                                std::unique_ptr<ColumnIndex> idx);
  [[nodiscard]] Result<void> makeIndexesLocked();
  [[nodiscard]] Result<void> checkOpenLocked() const;
  [[nodiscard]] Result<void> checkWritableLocked() const;
  [[nodiscard]] Result<size_t> removeNumbersLocked(const std::vector<uint32_t>& nums);
  // The in-memory part of a deletion: the rows of `nums` leave the live set, the indexes, the
  // table and the id map. Needs mu_ held exclusively.
  void forgetNumbersLocked(std::span<const uint32_t> nums);
  // Appends one decoded row as the next number.
  [[nodiscard]] Result<void> appendRowLocked(std::string_view pk, uint64_t seq,
                                             const Document& doc);
  void indexAddLocked(uint32_t num);
  void indexRemoveLocked(uint32_t num);
  [[nodiscard]] DocPtr materializeLocked(uint32_t num, const OutputSpec& out) const;
  [[nodiscard]] Result<std::vector<int>> resolveOutputLocked(const OutputSpec& out) const;
  [[nodiscard]] DocPtr materializeColsLocked(uint32_t num, const std::vector<int>& cols) const;
  // The ids of rows `nums` (existing numbers), packed in that order.
  [[nodiscard]] PackedKeys packKeysLocked(std::span<const uint32_t> nums) const;
  // The value of column `c` at `num` in the interface's byte layout; false for null.
  [[nodiscard]] bool valueLocked(int c, uint32_t num, std::string* out) const;
  [[nodiscard]] Result<void> setValueLocked(filter::ScalarTable& t, int c, uint32_t num,
                                            std::string_view bytes) const;
  // Column `name` rebuilt from the rows, for the numbers the rows hold now: what replaces a
  // loaded column whose file turns out damaged. Needs mu_ held (shared is enough).
  [[nodiscard]] filter::Result<filter::Column> columnFromRowsLocked(std::string_view name) const;
  // A fresh table with the schema's scalar columns and inverted indexes.
  [[nodiscard]] Result<filter::ScalarTable> makeTableLocked() const;
  // The live rows matching `filter` (blank: all). The answer is shared with the cache of
  // recent answers and never changes: a repeated filter costs no copy of its rows.
  [[nodiscard]] Result<std::shared_ptr<const roaring::Roaring>> evalFilterLocked(
      std::string_view filter) const;
  // The rows a filter allows: the live set itself when there is no filter (no copy), else
  // the filter's answer, kept in `holder`.
  [[nodiscard]] Result<const roaring::Roaring*> allowedLocked(
      std::string_view filter, std::shared_ptr<const roaring::Roaring>& holder) const;
  // The exclusive lock for anything that changes rows, values or columns. It retires every
  // cached filter answer when it is taken and again before it is released: an answer worked
  // out inside the write (a delete by filter evaluates its filter there) describes rows the
  // write then changes, so nothing computed under this lock may be served after it.
  class WriteLock {
   public:
    explicit WriteLock(const Collection& c) : gen_(c.write_gen_), lock_(c.mu_) { retire(); }
    ~WriteLock() { retire(); }  // runs before lock_ releases the mutex
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

   private:
    void retire() { gen_.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<uint64_t>& gen_;
    std::unique_lock<std::shared_mutex> lock_;
  };
  [[nodiscard]] WriteLock writeLock() const { return WriteLock(*this); }
  struct LegHits {
    std::vector<vec::Hit> hits;  // best first
    bool higher_is_better = true;
  };
  // `every_match`: a full-text leg gives every match among `allowed`, in no particular order.
  [[nodiscard]] Result<LegHits> runLegLocked(const SearchLeg& leg, const roaring::Roaring& allowed,
                                             size_t k, bool every_match = false) const;
  // The legs of a summed multi-query (Fusion::sum) into `results` (one per leg, in leg order):
  // each leg every document it matches among those that every required group before it in
  // the fusion's order matched.
  [[nodiscard]] Result<void> runSummedLegsLocked(std::span<const SearchLeg> legs,
                                                 std::span<const uint16_t> groups,
                                                 const roaring::Roaring& allowed,
                                                 std::vector<LegHits>& results) const;
  [[nodiscard]] Result<int> legColumnLocked(const SearchLeg& leg) const;
  [[nodiscard]] Result<std::vector<DocPtr>> handOutLocked(const std::vector<vec::Hit>& hits,
                                                          const OutputSpec& out) const;
  void resetColumnsLocked();
  [[nodiscard]] static Result<void> addScalarColumn(filter::ScalarTable& t, const ColumnDef& col);

  std::string dir_;
  Options opts_;

  // Serialises flush, optimize and close; guards the disk bookkeeping below it and
  // maint_db_failure_.
  mutable std::mutex maint_mu_;
  // What the files on disk hold (the last flush's, or open's): the segments and the index
  // generation the manifest names, whether they can be the base of an open (with the journal
  // replayed over them), the journal entries they include, and the schema they were written
  // with. The numbering of the files is theirs: after a flush built beside the collection it
  // is not the numbering in memory.
  std::vector<Segment> segments_;
  uint64_t next_segment_id_ = 1;
  uint64_t index_generation_ = 0;
  bool disk_usable_ = false;
  uint64_t disk_journal_upto_ = 0;
  std::string disk_schema_;
  // The files number the rows as memory does (written from this memory, or loaded into it and
  // only appended to since): a flush from memory then adds a segment for the numbers past the
  // last one instead of writing every number again.
  bool disk_numbering_ours_ = false;
  // The image of what an open rebuilt from a long journal, encoded before the collection was
  // handed out and not written yet (see the header). Dropped once any newer image is current.
  std::unique_ptr<FlushImage> pending_image_;
  // disk_journal_upto_, readable without maint_mu_ (stats() reads it while a flush runs).
  std::atomic<uint64_t> files_journal_upto_{0};
  // A refusal of the database met by lent work (flush, optimize) outside mu_: returnDb
  // closes the database for it.
  std::optional<Err> maint_db_failure_;
  // Set by close: a flush or optimize at work gives up at its next step, so that a clean stop
  // does not wait for it. A private collection watches its owner's (stop_flag_).
  std::atomic<bool> stopping_{false};
  const std::atomic<bool>* stop_flag_ = &stopping_;
  mutable std::shared_mutex mu_;  // guards everything below
  bool closed_ = false;
  // Set when memory may hold writes the log did not take and could not be
  // rebuilt yet (the database could not even be read): reads are refused
  // until a write or a flush rebuilds it.
  bool memory_stale_ = false;
  // Owned; deleted on close, and null while a failed write keeps it closed.
  rocksdb::DB* db_ = nullptr;
  // Why the database is closed.
  std::optional<Err> db_failure_;
  // Set while flush or optimize uses the database outside mu_ (lendDb): written by that
  // work under mu_ (shared), read by writers under mu_ (exclusive).
  std::atomic<bool> db_lent_{false};
  // A write failed while the database was lent: returnDb closes it; writes are refused with
  // db_failure_ until then.
  bool db_close_due_ = false;
  // No reopen before this moment (after a failed one).
  std::chrono::steady_clock::time_point reopen_after_{};
  // The database's last sequence that memory reflects.
  uint64_t mem_rocks_seq_ = 0;
  // After a failure: writes reach the synced log before memory until one
  // succeeds, so a refused write leaves memory as it was.
  bool log_first_ = false;
  // Bumped by every change of the numbering (a rebuild after a failed write, optimize's
  // renumbering).
  uint64_t layout_ = 0;
  rocksdb::ColumnFamilyHandle* rows_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* meta_cf_ = nullptr;
  rocksdb::ColumnFamilyHandle* journal_cf_ = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  // A private collection (makePrivate) borrows its owner's database: it reads it through
  // read_snapshot_ (when set) and never writes or closes it.
  bool borrowed_db_ = false;
  const rocksdb::Snapshot* read_snapshot_ = nullptr;
  // The number of the next journal entry (see the header); taken by writers under the
  // exclusive lock.
  uint64_t journal_next_ = 0;
  Schema schema_;
  // Scalar columns (values, inverted indexes, filters) live in the table;
  // vector columns in columns_ (parallel to schema_.columns(), scalar
  // entries unused).
  filter::ScalarTable table_;
  std::vector<ColumnData> columns_;
  // Parallel to the schema's columns; null: no index object. Shared so that optimize can
  // maintain an index without the lock while a schema change replaces it.
  std::vector<std::shared_ptr<ColumnIndex>> indexes_;
  std::vector<std::string> pks_;  // by number
  std::vector<uint64_t> seqs_;    // by number, ascending
  IdIndex pk_num_{&pks_};         // live id -> number (declared after pks_)
  roaring::Roaring live_;
  uint64_t next_seq_ = 1;
  // Index files to write: set when memory changes, cleared by an image of it.
  std::atomic<bool> dirty_{false};

  // Bumped by every change of columns or indexes: an upsert prepared under
  // an older schema is prepared again before it is applied.
  uint64_t schema_gen_ = 0;

  std::mutex commit_mu_;  // guards commit_queue_ and committing_
  std::condition_variable commit_cv_;
  std::vector<PendingWrite*> commit_queue_;  // waiting for the next leader
  bool committing_ = false;                  // a leader is applying a group

  std::atomic<int> open_iterators_{0};
  // See setWriteSync; read by each commit.
  std::atomic<bool> write_sync_{true};

  // Answers of recent filters (the same filter repeated across searches, such as a k-NN
  // filtered by one term), valid while write_gen_ stays what it was when they were
  // computed. write_gen_ moves only under the exclusive lock (at its start and end, see
  // WriteLock), so a reader holding the shared lock sees it stable; filter_cache_mu_ guards
  // the map between readers.
  struct CachedFilter {
    uint64_t gen = 0;
    std::shared_ptr<const roaring::Roaring> bits;
  };
  mutable std::atomic<uint64_t> write_gen_{1};
  mutable std::mutex filter_cache_mu_;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  struct TextEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };
  mutable boost::unordered_flat_map<std::string, CachedFilter, TextHash, TextEq> filter_cache_;
  bool opened_from_files_ = false;  // set once by open
  size_t replayed_at_open_ = 0;     // set once by open
};

}  // namespace zvec::storage
