// Opening, creating, flushing and closing a collection, and the formats of its own files
// (optimizing is in collection_optimize.cpp; bringing memory back from disk in
// collection_recover.cpp).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "filter/mapped_file.h"
#include "storage/codec.h"
#include "storage/collection.h"
#include "storage/collection_parts.h"
#include "storage/files.h"
#include "storage/hold.h"
#include "storage/rocks_env.h"
#include "storage/rows.h"
#include "storage/workers.h"

namespace fs = std::filesystem;

namespace zvec::storage {

Err filterErr(const filter::Error& e);  // collection_values.cpp

Err rocksErr(const rocksdb::Status& s) {
  zvec_status_t code = ZVEC_INTERNAL;
  if (s.IsNoSpace()) code = ZVEC_RESOURCE_EXHAUSTED;
  if (s.IsBusy() || s.IsTryAgain()) code = ZVEC_UNAVAILABLE;
  return Err{code, "storage: " + s.ToString()};
}

namespace {
// MANIFEST.zvs names the files of one flushed state of the rows:
//   "ZVSMANI2", varint database sequence the state was taken at (for diagnostics), bytes
//   schema, varint next insertion sequence, varint next segment id (the directory scan is
//   authoritative), varint index generation, varint segment count, per segment varint id, lo,
//   hi, bytes live-set bitmap (portable roaring), varint journal point: the files hold every
//   write whose journal entry is numbered below it (entries from it on are replayed by open).
//   "ZVSMANI1", written before the journal existed: the same without the journal point. Its
//   files hold the rows as of the database sequence, so they serve only while that is still
//   the database's; open rewrites such a manifest as "ZVSMANI2" at journal point 0.
// (bytes = varint length + bytes.) Written whole to a temporary file, synced and renamed.
constexpr std::string_view kManifestMagic1 = "ZVSMANI1";
constexpr std::string_view kManifestMagic2 = "ZVSMANI2";
// Segment files, "<dir>/<id>/rows.seg": the ids, insertion sequences and vector values of the
// numbers [lo, hi) as of a flush.
//   layout 1 "ZVSSEG01": varint lo, hi, ncol, ncol x varint column id, then per row: bytes id,
//     fixed64 sequence, per column u8 null + (when not null) bytes value
//     (bytes = varint length + bytes).
//   layout 2 "ZVSSEG02": the same header, then column by column so that a load copies runs
//     instead of decoding each row: n = hi - lo; n x u32 id lengths, the id bytes;
//     n x u64 sequences; per column n x u8 null flags, n x u32 value lengths (0 when null),
//     the value bytes.
// Flushes write layout 2; open reads both.
constexpr std::string_view kSegmentMagic = "ZVSSEG01";
constexpr std::string_view kSegmentMagic2 = "ZVSSEG02";
std::atomic<bool> g_legacy_segments{false};
constexpr const char* kManifest = "/MANIFEST.zvs";
// A flush that finds this many segments writes one for every number instead of adding one:
// each open reads them all, and optimize writes one anyway.
constexpr size_t kMergeSegments = 4;
// Close writes memory out when the journal since the files holds this many entries or more:
// less is left to the next open to replay, which takes a fraction of a second, so that an open
// after a clean stop costs about what loading the files costs, whatever the store's size.
constexpr uint64_t kCloseImageEntries = 10000;
constexpr const char* kSegmentFile = "/rows.seg";

std::string_view take(Reader& r, uint64_t n) {
  if (!r.ok || n > r.in.size()) {
    r.ok = false;
    return {};
  }
  auto v = r.in.substr(0, n);
  r.in.remove_prefix(n);
  return v;
}

uint32_t u32At(const char* p, size_t i) {
  uint32_t v;
  std::memcpy(&v, p + i * 4, 4);
  return v;
}

// Runs `fn` on a thread of its own, or on the caller's thread at get() when
// no thread can be had.
template <class Fn>
auto runAsync(Fn fn) -> std::future<decltype(fn())> {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, fn);
  }
}

// A file write that failed for a full disk says so by its code, as the database's do.
Err diskFullAsSuch(Err e) {
  if (e.msg.find(std::strerror(ENOSPC)) != std::string::npos) e.code = ZVEC_RESOURCE_EXHAUSTED;
  return e;
}

bool isNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs `fn` on a thread of its own at the lowest priority (lowestPriorityForThisThread), or here
// when no thread can be had; returns once it is done.
void runAtLowestPriority(const std::function<void()>& fn) {
  try {
    std::thread t([&fn] {
      lowestPriorityForThisThread();
      fn();
    });
    t.join();
  } catch (const std::system_error&) {
    fn();
  }
}
}  // namespace

void setLegacySegmentsForTesting(bool on) {
  g_legacy_segments = on;
}

Collection::~Collection() {
  if (borrowed_db_) return;  // a private collection: the database is its owner's
  stopping_.store(true, std::memory_order_release);
  std::lock_guard maint(maint_mu_);
  auto lock = writeLock();
  if (closed_) return;
  (void)settleForCloseLocked();
  closeDbLocked();
  closed_ = true;
}

namespace {

// An opened RocksDB with its column families (default, rows, meta, journal).
struct OpenedDb {
  rocksdb::DB* db = nullptr;  // owned by whoever installs it
  // The journal's is null in a read-only open of a database that has none (written before
  // the journal existed).
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
};

// The names of the files in a database directory.
std::set<std::string> dbFiles(const std::string& db_dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(db_dir, ec)) names.insert(e.path().filename().string());
  return names;
}

Result<OpenedDb> openRocks(const std::string& dir, const Options& opts, bool create) {
  rocksdb::Options o;
  o.create_if_missing = create;
  o.create_missing_column_families = true;
  o.write_buffer_size = opts.max_buffer_bytes ? opts.max_buffer_bytes : (64u << 20);
  // Write buffers are filled in blocks of half a mebibyte rather than one: blocks that size
  // come from the allocator's heap, so the memory a flushed buffer gives back is what the next
  // one fills, instead of fresh mappings to be faulted in page by page for every buffer.
  o.arena_block_size = 512u << 10;
  o.allow_mmap_reads = opts.enable_mmap;
  // Compaction runs only inside optimize (and flush when many files pile
  // up), so a flushed directory stays byte-stable and can be copied while
  // the collection is open.
  o.disable_auto_compactions = true;
  o.level0_slowdown_writes_trigger = 1 << 20;
  o.level0_stop_writes_trigger = 1 << 20;
  o.max_background_jobs = 2;
  // See rocks_env.h: no file-backed info log, and the test hook's file system.
  o.env = storageEnv();
  o.info_log = storageLogger();
  // The log is kept until every column family has written out what it holds; the small ones
  // (meta, journal) would otherwise pin it until the next flush, and a crash would replay all
  // of it. Past this size the oldest of them are written out.
  o.max_total_wal_size = 256u << 20;
  std::vector<rocksdb::ColumnFamilyDescriptor> cfs = {
      {rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions(o)},
      {"rows", rocksdb::ColumnFamilyOptions(o)},
      {"meta", rocksdb::ColumnFamilyOptions(o)},
      {"journal", rocksdb::ColumnFamilyOptions(o)}};
  OpenedDb out;
  const std::string db_dir = dir + "/db";
  if (opts.read_only) {
    // A read-only open cannot add the journal to a database written before it existed.
    std::vector<std::string> names;
    bool journal = false;
    if (rocksdb::DB::ListColumnFamilies(o, db_dir, &names).ok())
      journal = std::find(names.begin(), names.end(), "journal") != names.end();
    if (!journal) cfs.pop_back();
    auto s = rocksdb::DB::OpenForReadOnly(o, db_dir, cfs, &out.handles, &out.db);
    if (!s.ok()) return std::unexpected(rocksErr(s));
    if (!journal) out.handles.push_back(nullptr);
    return out;
  }
  const auto before = dbFiles(db_dir);
  const auto current_before = readFile(db_dir + "/CURRENT");
  auto s = rocksdb::DB::Open(o, db_dir, cfs, &out.handles, &out.db);
  if (!s.ok()) {
    // An open that found the disk full leaves the files it had begun (a new manifest, an empty
    // log) behind, and one made on every retry would take the last room the disk has. They
    // are unreferenced as long as CURRENT still names the old manifest (otherwise nothing
    // goes), and no other instance wrote them: the open had taken the database's lock.
    const auto current_after = readFile(db_dir + "/CURRENT");
    if (!create && s.IsNoSpace() && current_before && current_after &&
        *current_before == *current_after) {
      std::error_code ec;
      for (const std::string& name : dbFiles(db_dir))
        if (!before.contains(name)) fs::remove(db_dir + "/" + name, ec);
    }
    return std::unexpected(rocksErr(s));
  }
  return out;
}

// Closes a database whose handles were never installed in a collection.
void closeOpened(OpenedDb& o) {
  for (auto* h : o.handles)
    if (h) o.db->DestroyColumnFamilyHandle(h);
  delete o.db;  // RocksDB hands out a raw owning pointer
  o = {};
}

}  // namespace

std::optional<Collection::ManifestData> Collection::readManifest(const std::string& dir) {
  auto bytes = readFile(dir + kManifest);
  if (!bytes) return std::nullopt;
  Reader r{*bytes};
  ManifestData m;
  const std::string_view magic = r.in.substr(0, kManifestMagic2.size());
  if (magic == kManifestMagic2)
    m.version = 2;
  else if (magic == kManifestMagic1)
    m.version = 1;
  else
    return std::nullopt;
  r.in.remove_prefix(kManifestMagic2.size());
  m.rocks_seq = r.varint();
  m.schema_bytes = std::string(r.bytes());
  m.next_seq = r.varint();
  r.varint();  // next segment id (the directory scan is authoritative)
  m.gen = r.varint();
  const uint64_t nseg = r.varint();
  for (uint64_t i = 0; i < nseg && r.ok; ++i) {
    Segment s;
    s.id = r.varint();
    s.lo = static_cast<uint32_t>(r.varint());
    s.hi = static_cast<uint32_t>(r.varint());
    m.segments.push_back(s);
  }
  m.live_bytes = std::string(r.bytes());
  if (m.version == 2) m.journal_upto = r.varint();
  if (!r.ok) return std::nullopt;
  return m;
}

Collection::DbView Collection::dbView() const {
  return {.db = db_,
          .rows = rows_cf_,
          .meta = meta_cf_,
          .journal = journal_cf_,
          .snap = read_snapshot_};
}

Result<void> Collection::openDb(bool create) {
  auto opened = openRocks(dir_, opts_, create);
  if (!opened) return std::unexpected(opened.error());
  installDbLocked(opened->db, std::move(opened->handles));
  return {};
}

void Collection::installDbLocked(rocksdb::DB* db, std::vector<rocksdb::ColumnFamilyHandle*> h) {
  db_ = db;
  handles_ = std::move(h);
  rows_cf_ = handles_[1];
  meta_cf_ = handles_[2];
  journal_cf_ = handles_[3];
}

void Collection::closeDbLocked() {
  if (!db_ || borrowed_db_) return;
  for (auto* h : handles_)
    if (h) db_->DestroyColumnFamilyHandle(h);
  handles_.clear();
  rows_cf_ = meta_cf_ = journal_cf_ = nullptr;
  delete db_;  // RocksDB hands out a raw owning pointer
  db_ = nullptr;
}

std::unexpected<Err> Collection::dbWriteFailedLocked(Err e, bool memory_ahead) {
  db_failure_ = e;
  log_first_ = true;
  reopen_after_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(reopenGapMs());
  if (db_lent_) {
    // A flush or optimize is using the database outside the lock: it is closed once that
    // work returns it (returnDb), and nothing else writes to it until then. Memory the
    // failure left ahead of the log is not served meanwhile.
    db_close_due_ = true;
    if (memory_ahead) memory_stale_ = true;
    return std::unexpected(std::move(e));
  }
  closeDbLocked();
  if (memory_ahead) {
    // Readers must not see the refused write: rebuild now, from whatever the disk allows.
    memory_stale_ = true;
    reopen_after_ = {};
    (void)reopenDbLocked();
  }
  return std::unexpected(std::move(e));
}

Result<void> Collection::readyToWriteLocked() {
  if (auto r = checkWritableLocked(); !r) return r;
  // Marked for closing while lent: refused until the flush or optimize using it is done.
  if (db_close_due_)
    return std::unexpected(db_failure_.value_or(Err{ZVEC_INTERNAL, "write failed"}));
  if (!db_ || memory_stale_) {
    if (std::chrono::steady_clock::now() < reopen_after_ && db_failure_)
      return std::unexpected(*db_failure_);
    if (auto r = reopenDbLocked(); !r) return r;
  }
  return {};
}

Result<void> Collection::reopenDbLocked() {
  if (!db_) {
    auto opened = openRocks(dir_, opts_, false);
    if (!opened) {
      reopen_after_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(reopenGapMs());
      db_failure_ = opened.error();
      if (memory_stale_) {
        // Reads can still be served from what the disk holds.
        auto ro_opts = opts_;
        ro_opts.read_only = true;
        if (auto ro = openRocks(dir_, ro_opts, false)) {
          auto r = reloadFromLocked(ro->db, ro->handles);
          closeOpened(*ro);
          if (r) memory_stale_ = false;
        }
      }
      return std::unexpected(opened.error());
    }
    installDbLocked(opened->db, std::move(opened->handles));
  }
  if (memory_stale_ || db_->GetLatestSequenceNumber() != mem_rocks_seq_) {
    memory_stale_ = true;
    if (auto r = reloadFromLocked(db_, handles_); !r) {
      // The database cannot be read: keep it closed, and reads refused, until a later try.
      db_failure_ = r.error();
      closeDbLocked();
      reopen_after_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(reopenGapMs());
      return r;
    }
    memory_stale_ = false;
  }
  db_failure_.reset();
  return {};
}

Result<void> Collection::reloadFromLocked(rocksdb::DB* db,
                                          const std::vector<rocksdb::ColumnFamilyHandle*>& h) {
  // Prepared writes and open iterators belong to the old state.
  ++schema_gen_;
  ++layout_;
  const DbView view{.db = db, .rows = h[1], .meta = h[2], .journal = h[3], .snap = nullptr};
  Progress progress(dir_, /*loud=*/true);
  const auto manifest = readManifest(dir_);
  auto restored =
      restoreLocked({.db = view, .manifest = manifest ? &*manifest : nullptr}, progress);
  if (!restored) return std::unexpected(restored.error());
  auto end = journalEndOf(view, journal_next_);
  if (!end) return std::unexpected(end.error());
  journal_next_ = *end;
  mem_rocks_seq_ = db->GetLatestSequenceNumber();
  return {};
}

Result<void> Collection::writeSchemaLocked() {
  rocksdb::WriteOptions w;
  w.sync = true;
  if (auto s = db_->Put(w, meta_cf_, "schema", schema_.encode()); !s.ok())
    return dbWriteFailedLocked(rocksErr(s), false);
  mem_rocks_seq_ = db_->GetLatestSequenceNumber();
  return {};
}

Result<void> Collection::makeIndexesLocked() {
  indexes_.clear();
  indexes_.resize(schema_.columns().size());
  for (size_t i = 0; i < schema_.columns().size(); ++i) {
    const auto& col = schema_.columns()[i];
    if (!needsIndexObject(col)) continue;
    auto idx = makeIndex(col, col.index ? *col.index : IndexDef{});
    if (!idx) return std::unexpected(idx.error());
    indexes_[i] = std::move(*idx);
  }
  return {};
}

Result<std::shared_ptr<Collection>> Collection::create(const std::string& dir, Schema schema,
                                                       const Options& opts) {
  std::error_code ec;
  if (fs::exists(dir + "/db/CURRENT", ec))
    return fail(ZVEC_ALREADY_EXISTS, "a collection already exists at " + dir);
  if (opts.read_only) return fail(ZVEC_INVALID_ARGUMENT, "cannot create a read-only collection");
  fs::create_directories(dir, ec);
  if (ec) return fail(ZVEC_INTERNAL, "cannot create " + dir + ": " + ec.message());
  std::shared_ptr<Collection> c(new Collection());
  c->dir_ = dir;
  c->opts_ = opts;
  std::lock_guard maint(c->maint_mu_);
  auto lock = c->writeLock();
  // A create that fails must not write files on its way out.
  auto failed = [&c](Err e) -> Result<std::shared_ptr<Collection>> {
    c->opts_.read_only = true;
    return std::unexpected(std::move(e));
  };
  c->schema_ = std::move(schema);
  if (auto r = c->openDb(true); !r) return failed(r.error());
  if (auto r = c->writeSchemaLocked(); !r) return failed(r.error());
  c->resetColumnsLocked();
  auto table = c->makeTableLocked();
  if (!table) return failed(table.error());
  c->table_ = std::move(*table);
  if (auto r = c->makeIndexesLocked(); !r) return failed(r.error());
  if (auto r = c->flushLocked(); !r) return failed(r.error());
  return c;
}

Result<std::shared_ptr<Collection>> Collection::open(const std::string& dir, const Options& opts) {
  std::error_code ec;
  if (!fs::exists(dir + "/db/CURRENT", ec)) return fail(ZVEC_NOT_FOUND, "no collection at " + dir);
  std::shared_ptr<Collection> c(new Collection());
  c->dir_ = dir;
  c->opts_ = opts;
  auto lock = c->writeLock();
  for (auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (isNumber(name) && name.size() < 19)
      c->next_segment_id_ = std::max<uint64_t>(c->next_segment_id_, std::stoull(name) + 1);
  }
  // RocksDB opens on a helper thread while the flushed files load here under the schema the
  // manifest names; once both are done, the restore decides whether they serve.
  auto db_opened = runAsync([&dir, &opts] { return openRocks(dir, opts, false); });
  const std::optional<ManifestData> manifest = readManifest(dir);
  std::optional<bool> loaded;
  std::optional<Err> load_error;
  std::exception_ptr thrown;  // rethrown once the database has an owner
  try {
    if (manifest) {
      loaded = false;
      if (auto schema = Schema::decode(manifest->schema_bytes)) {
        c->schema_ = std::move(*schema);
        if (auto r = c->loadFilesLocked(*manifest))
          loaded = *r;
        else
          load_error = r.error();
      }
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  auto db = db_opened.get();
  if (!db) return std::unexpected(db.error());
  c->installDbLocked(db->db, std::move(db->handles));
  if (thrown) {
    c->opts_.read_only = true;  // nothing gets flushed on the way out
    std::rethrow_exception(thrown);
  }
  // From here the collection owns the database; an open that fails must not
  // write files on its way out.
  auto failed = [&c](Err e) -> Result<std::shared_ptr<Collection>> {
    c->opts_.read_only = true;
    return std::unexpected(std::move(e));
  };
  if (load_error) return failed(*load_error);
  Progress progress(dir, /*loud=*/true);
  auto restored = c->restoreLocked(
      {.db = c->dbView(), .manifest = manifest ? &*manifest : nullptr, .files_loaded = loaded},
      progress);
  if (!restored) return failed(restored.error());
  auto end = journalEndOf(c->dbView(), restored->base_upto);
  if (!end) return failed(end.error());
  c->journal_next_ = *end;
  c->opened_from_files_ = restored->from_files;
  c->replayed_at_open_ = restored->replayed;
  c->mem_rocks_seq_ = c->db_->GetLatestSequenceNumber();
  // The disk bookkeeping (maint_mu_'s; the collection is nobody else's yet).
  if (restored->from_files) {
    c->segments_ = manifest->segments;
    c->index_generation_ = manifest->gen;
    c->disk_usable_ = true;
    c->disk_journal_upto_ = restored->base_upto;
    c->files_journal_upto_ = restored->base_upto;
    c->disk_schema_ = manifest->schema_bytes;
    c->disk_numbering_ours_ = true;  // the replay only appended numbers
    // A long replay is encoded now, while nothing else holds the collection, and written by
    // the next flush: a crash before that replays it again, one after it only what followed.
    // Building it beside the collection later would redo the whole replay.
    if (restored->replayed >= kCloseImageEntries && !opts.read_only) {
      auto img = c->captureLocked({.merge = c->mergeSegments(),
                                   .all_indexes = true,
                                   .journal_upto = c->journal_next_,
                                   .rocks_seq = c->mem_rocks_seq_});
      if (img)
        c->pending_image_ = std::make_unique<FlushImage>(std::move(*img));
      else
        std::fprintf(stderr, "[store] %s: the replayed state is left to the next flush (%s)\n",
                     dir.c_str(), img.error().msg.c_str());
    }
    // Files written before the journal existed are the base from its first entry on: the
    // manifest says so now, so that a crash before the next flush still finds them.
    if (manifest->version == 1 && !opts.read_only) {
      if (auto r = upgradeManifest(dir); !r)
        std::fprintf(stderr, "[store] %s: the index files stay unmarked (%s)\n", dir.c_str(),
                     r.error().msg.c_str());
    }
  } else if (!opts.read_only) {
    // What was rebuilt is written at once, while no write can wait for it, so that the next
    // open (after a crash too) loads it instead of rebuilding again.
    if (auto r = c->flushLocked(); !r)
      std::fprintf(stderr, "[store] %s: the rebuilt state was not written (%s)\n", dir.c_str(),
                   r.error().msg.c_str());
  }
  return c;
}

Result<void> Collection::upgradeManifest(const std::string& dir) {
  auto bytes = readFile(dir + kManifest);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->starts_with(kManifestMagic1)) return fail(ZVEC_INTERNAL, "not a first manifest");
  std::string next(kManifestMagic2);
  next.append(*bytes, kManifestMagic1.size());
  putVarint(next, 0);  // the journal point: every entry is to be replayed
  return writeFileDurable(dir + kManifest, next);
}

Result<bool> Collection::loadFilesLocked(const ManifestData& m) {
  if (m.schema_bytes != schema_.encode()) return false;
  const uint64_t next_seq = m.next_seq;
  const uint64_t gen = m.gen;
  const std::vector<Segment>& segs = m.segments;
  const std::string_view live_bytes = m.live_bytes;

  // The scalar table and each index file load on helper threads while this
  // one reads the segments: they touch separate files and objects, and
  // loading is bound by mapping and first-touch of memory, which threads
  // overlap. Every early return below waits for them (the futures join).
  const std::string gdir = dir_ + "/indexes/g" + std::to_string(gen);
  filter::ScalarTable table;
  // Plain string columns (the stored sources and texts, most of the bytes) are checked when
  // first read rather than now: a query that needs none of them is answered sooner.
  auto table_loaded =
      runAsync([&] { return table.load(gdir + "/scalars", /*defer_checksums=*/true).has_value(); });
  if (auto r2 = makeIndexesLocked(); !r2) return std::unexpected(r2.error());
  std::vector<std::future<bool>> index_loaded(indexes_.size());
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i]) continue;
    std::string path = gdir + "/" + std::to_string(schema_.columns()[i].id) + ".idx";
    index_loaded[i] = runAsync([this, i, path] {
      std::error_code ec;
      return fs::exists(path, ec) && indexes_[i]->load(path).has_value();
    });
  }

  std::vector<ColumnData> cols;
  for (auto& col : schema_.columns())
    cols.emplace_back(isVectorType(col.type) ? col.type : ZVEC_DATA_TYPE_UNDEFINED);
  std::vector<std::string> pks;
  std::vector<uint64_t> seqs;
  if (!segs.empty() && segs.back().hi >= segs.front().lo) {
    // Room for the rows written after the open (the journal's first): the first of them would
    // otherwise move every id loaded.
    const size_t room = segs.back().hi + segs.back().hi / 8 + 1024;
    filter::io::reserveHuge(pks, room);
    filter::io::reserveHuge(seqs, room);
  }
  uint32_t expect = 0;
  for (auto& s : segs) {
    if (s.lo != expect) return false;
    filter::io::MappedFile::Error merr;
    auto data =
        filter::io::MappedFile::open(dir_ + "/" + std::to_string(s.id) + kSegmentFile, &merr);
    if (!data) return false;
    Reader sr{data->bytes()};
    const std::string_view magic = sr.in.substr(0, kSegmentMagic.size());
    if (magic != kSegmentMagic && magic != kSegmentMagic2) return false;
    const bool columnar = magic == kSegmentMagic2;
    sr.in.remove_prefix(kSegmentMagic.size());
    if (sr.varint() != s.lo || sr.varint() != s.hi) return false;
    if (s.hi < s.lo) return false;
    uint64_t ncol = sr.varint();
    if (!sr.ok || ncol > sr.in.size()) return false;
    std::vector<int> map;  // segment column -> schema position (-1: dropped)
    for (uint64_t i = 0; i < ncol && sr.ok; ++i)
      map.push_back(schema_.findId(static_cast<uint32_t>(sr.varint())));
    for (int m : map)
      if (m >= 0 && !isVectorType(schema_.columns()[m].type)) return false;
    const uint32_t n = s.hi - s.lo;
    for (auto& c : cols)
      if (c.type() != ZVEC_DATA_TYPE_UNDEFINED) c.reserve(s.hi);
    if (columnar) {
      const std::string_view lens = take(sr, uint64_t{n} * 4);
      if (!sr.ok) return false;
      uint64_t total = 0;
      for (uint32_t i = 0; i < n; ++i) total += u32At(lens.data(), i);
      const std::string_view ids = take(sr, total);
      const std::string_view seq = take(sr, uint64_t{n} * 8);
      if (!sr.ok) return false;
      seqs.resize(seqs.size() + n);
      std::memcpy(seqs.data() + seqs.size() - n, seq.data(), seq.size());
      for (uint32_t i = 0, at = 0; i < n; ++i) {
        const uint32_t len = u32At(lens.data(), i);
        pks.emplace_back(ids.data() + at, len);
        at += len;
      }
      for (uint64_t c = 0; c < ncol && sr.ok; ++c) {
        const std::string_view nulls = take(sr, n);
        const std::string_view vlens = take(sr, uint64_t{n} * 4);
        if (!sr.ok) return false;
        uint64_t vtotal = 0;
        for (uint32_t i = 0; i < n; ++i) vtotal += u32At(vlens.data(), i);
        const std::string_view values = take(sr, vtotal);
        if (!sr.ok) return false;
        if (map[c] < 0) continue;
        cols[map[c]].appendRun({.nulls = nulls.data(),
                                .lengths = vlens.data(),
                                .bytes = values.data(),
                                .n = n,
                                .file = data});
      }
      for (auto& c : cols)  // columns added after this segment
        if (c.type() != ZVEC_DATA_TYPE_UNDEFINED) c.padNulls(s.hi);
      if (!sr.ok || !sr.in.empty()) return false;
    } else {
      for (uint32_t num = s.lo; num < s.hi && sr.ok; ++num) {
        pks.emplace_back(sr.bytes());
        seqs.push_back(sr.fixed64());
        for (uint64_t i = 0; i < ncol && sr.ok; ++i) {
          bool null = sr.byte() != 0;
          std::string_view v = null ? std::string_view{} : sr.bytes();
          if (map[i] < 0) continue;
          if (null)
            cols[map[i]].appendNull();
          else
            cols[map[i]].append(v);
        }
        for (auto& c : cols)  // columns added after this segment
          if (c.type() != ZVEC_DATA_TYPE_UNDEFINED) c.padNulls(num + 1);
      }
    }
    if (!sr.ok) return false;
    expect = s.hi;
  }
  roaring::Roaring live;
  try {
    live = roaring::Roaring::readSafe(live_bytes.data(), live_bytes.size());
  } catch (...) {
    return false;
  }
  if (!live.isEmpty() && live.maximum() >= expect) return false;
  if (!table_loaded.get()) return false;
  for (auto& col : schema_.columns()) {
    if (isVectorType(col.type)) continue;
    bool want_index = col.index && col.index->kind == ZVEC_INDEX_TYPE_INVERT;
    if (!table.hasColumn(col.name) || table.hasIndex(col.name) != want_index) return false;
  }

  table_ = std::move(table);
  table_.repairWith([this](std::string_view name) { return columnFromRowsLocked(name); });
  columns_ = std::move(cols);
  pks_ = std::move(pks);
  seqs_ = std::move(seqs);
  live_ = std::move(live);
  next_seq_ = std::max(next_seq_, next_seq);
  pk_num_.buildLater(live_);
  bool rebuilt = false;
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i] || index_loaded[i].get()) continue;
    // No usable file: rebuild this index from the columns (and write it at the next flush).
    rebuilt = true;
    indexes_[i]->clear();
    std::string v;
    for (uint32_t n : live_)
      if (valueLocked(static_cast<int>(i), n, &v)) (void)indexes_[i]->add(n, v);
  }
  dirty_ = rebuilt;
  return true;
}

// A flush writes the state of the rows at the journal point it starts at. When few rows changed
// since the files, it builds that state beside the collection rather than reading it from
// memory: the files of the last flush are loaded into a collection of its own (mostly by
// mapping them), the journal entries since are replayed over them from a snapshot of the
// database, and that collection's image is written (see the header). Writers wait for nothing
// but the moment the point is taken, and the files hold exactly what an open would rebuild
// from the same files and journal. When most rows are new since the files, memory is encoded as
// it is (flushLent says why).
Result<void> Collection::flush(FlushMode mode) {
  std::lock_guard maint(maint_mu_);
  {
    std::shared_lock lock(mu_);
    if (closed_) return checkOpenLocked();
    if (opts_.read_only) return {};
  }
  if (stopping()) return fail(ZVEC_FAILED_PRECONDITION, "collection is closing");
  if (auto r = lendDb(); !r) return r;
  if (mode == FlushMode::now) return returnDb(flushLent(/*retrain=*/false, mode));
  // Work for the background, done on a thread of the lowest priority: on a busy core it takes
  // what the writes leave instead of half of it.
  Result<void> r;
  runAtLowestPriority([&] { r = flushLent(/*retrain=*/false, mode); });
  return returnDb(std::move(r));
}

Result<void> Collection::writePendingImage(bool background) {
  if (!pending_image_) return {};
  // Taken out first: whether or not it gets written, a later flush makes an image of its own.
  const std::unique_ptr<FlushImage> img = std::move(pending_image_);
  if (auto r = writeImageFiles(*img, background); !r) return r;
  return commitImage(*img);
}

Result<void> Collection::flushLent(bool retrain, FlushMode mode) {
  const bool background = mode == FlushMode::beside;
  // What the open encoded goes first: it costs only its writing, and what follows builds on it.
  // In the background that is enough: what came after the open is a short journal, left to
  // the next flush rather than building the whole state again right away.
  const bool had_image = pending_image_ != nullptr;
  if (auto r = writePendingImage(background); !r) return r;
  if (had_image && background && !retrain) return {};
  // The journal point and a snapshot of the database, taken together: under the lock no write
  // is half done, so the snapshot holds exactly the entries below the point.
  uint64_t upto = 0;
  std::string schema_now;
  bool nothing_new = false;
  const rocksdb::Snapshot* snap = nullptr;
  {
    std::shared_lock lock(mu_);
    if (auto r = checkLentLocked(); !r) return r;
    upto = journal_next_;
    schema_now = schema_.encode();
    nothing_new =
        !retrain && disk_usable_ && upto == disk_journal_upto_ && schema_now == disk_schema_;
    // When most of the rows came after the files (a staged copy, a load that nothing writes
    // any more), building the state beside would redo nearly all of their work: memory is
    // written out as it is, under the shared lock, instead, unless the caller works beside
    // writes that must not wait that long (FlushMode::beside).
    const bool most_new = !disk_usable_ || (upto - disk_journal_upto_) * 2 >= live_.cardinality();
    if (most_new && !retrain && !nothing_new && mode == FlushMode::now) {
      auto img = captureLocked({.merge = mergeSegments(),
                                .all_indexes = true,
                                .journal_upto = upto,
                                .rocks_seq = db_->GetLatestSequenceNumber()});
      lock.unlock();
      if (!img) return std::unexpected(img.error());
      holdPoint("flush.write");
      if (stopping()) return fail(ZVEC_FAILED_PRECONDITION, "collection is closing");
      if (auto r = writeImageFiles(*img, /*background=*/false); !r) return r;
      return commitImage(*img);
    }
    snap = db_->GetSnapshot();
  }
  struct Release {
    rocksdb::DB* db;
    const rocksdb::Snapshot* snap;
    ~Release() { db->ReleaseSnapshot(snap); }
  } release{db_, snap};
  if (nothing_new) {
    // The files hold everything already; writes made without a sync become durable all the
    // same.
    if (auto s = db_->SyncWAL(); !s.ok()) {
      maint_db_failure_ = rocksErr(s);
      return std::unexpected(*maint_db_failure_);
    }
    return {};
  }
  std::shared_ptr<Collection> image = makePrivate(snap);
  Progress quiet(dir_, /*loud=*/false);
  std::optional<ManifestData> manifest;
  if (disk_usable_) manifest = readManifest(dir_);
  auto restored = image->restoreLocked(
      {.db = image->dbView(),
       .manifest = manifest ? &*manifest : nullptr,
       .trusted_upto = disk_usable_ ? std::optional(disk_journal_upto_) : std::nullopt,
       .journal_end = upto},
      quiet);
  if (!restored) return std::unexpected(restored.error());
  if (restored->from_files) {
    image->segments_ = manifest->segments;
    image->index_generation_ = std::max(image->index_generation_, manifest->gen);
  } else {
    image->segments_.clear();  // every number goes into one new segment
  }
  if (retrain) {
    for (auto& idx : image->indexes_)
      if (idx) {
        if (auto r = idx->optimize(image->live_); !r) return r;
      }
  }
  holdPoint("flush.image");
  if (stopping()) return fail(ZVEC_FAILED_PRECONDITION, "collection is closing");
  auto img = image->captureLocked({.merge = image->segments_.size() >= kMergeSegments,
                                   .all_indexes = retrain || !restored->from_files,
                                   .journal_upto = upto,
                                   .rocks_seq = snap->GetSequenceNumber()});
  adoptDiskState(*image);
  if (!img) return std::unexpected(img.error());
  holdPoint("flush.write");
  if (stopping()) return fail(ZVEC_FAILED_PRECONDITION, "collection is closing");
  if (auto r = writeImageFiles(*img, background); !r) return r;
  if (auto r = commitImage(*img); !r) return r;
  disk_numbering_ours_ = false;  // the files number the rows their own way now
  return {};
}

bool Collection::mergeSegments() const {
  return !disk_numbering_ours_ || segments_.size() >= kMergeSegments;
}

std::shared_ptr<Collection> Collection::makePrivate(const rocksdb::Snapshot* snap) const {
  std::shared_ptr<Collection> p(new Collection());
  p->dir_ = dir_;
  p->opts_ = opts_;
  p->borrowed_db_ = true;
  p->db_ = db_;
  p->rows_cf_ = rows_cf_;
  p->meta_cf_ = meta_cf_;
  p->journal_cf_ = journal_cf_;
  p->read_snapshot_ = snap;
  p->segments_ = segments_;
  p->next_segment_id_ = next_segment_id_;
  p->index_generation_ = index_generation_;
  p->stop_flag_ = &stopping_;
  return p;
}

void Collection::adoptDiskState(const Collection& from) {
  // Segment ids and generations taken by the other's image are not given again, whether or
  // not it was written.
  next_segment_id_ = std::max(next_segment_id_, from.next_segment_id_);
}

Result<void> Collection::lendDb() {
  {
    std::shared_lock lock(mu_);
    if (auto r = checkWritableLocked(); !r) return r;
    if (db_ && !memory_stale_ && !db_close_due_) {
      db_lent_ = true;
      return {};
    }
  }
  // A database a failure closed is reopened (when due) first, as for a write.
  auto lock = writeLock();
  if (auto r = readyToWriteLocked(); !r) return r;
  db_lent_ = true;
  return {};
}

Result<void> Collection::returnDb(Result<void> r) {
  std::optional<Err> refused = std::exchange(maint_db_failure_, std::nullopt);
  {
    std::shared_lock lock(mu_);
    if (!refused && !db_close_due_) {
      db_lent_ = false;
      return r;
    }
  }
  auto lock = writeLock();
  db_lent_ = false;
  if (std::exchange(db_close_due_, false)) {
    // A write failed meanwhile and recorded why; memory it left ahead of the log is rebuilt
    // from the reopened database now, as it would have been at once.
    closeDbLocked();
    if (memory_stale_) {
      reopen_after_ = {};
      (void)reopenDbLocked();
    }
  } else if (refused && db_) {
    (void)dbWriteFailedLocked(*refused, false);
  }
  return r;
}

Result<void> Collection::checkLentLocked() const {
  if (auto r = checkWritableLocked(); !r) return r;
  if (db_close_due_)
    return std::unexpected(db_failure_.value_or(Err{ZVEC_INTERNAL, "write failed"}));
  return {};
}

Result<void> Collection::flushLocked() {
  if (!db_) return std::unexpected(db_failure_.value_or(Err{ZVEC_INTERNAL, "database closed"}));
  auto img = captureLocked({.merge = mergeSegments(),
                            .all_indexes = true,
                            .journal_upto = journal_next_,
                            .rocks_seq = db_->GetLatestSequenceNumber()});
  if (!img) return std::unexpected(img.error());
  auto r = writeImageFiles(*img, /*background=*/false);
  if (r) r = commitImage(*img);
  if (auto refused = std::exchange(maint_db_failure_, std::nullopt))
    return dbWriteFailedLocked(std::move(*refused), false);
  return r;
}

Result<Collection::FlushImage> Collection::captureLocked(const CaptureSpec& spec) {
  FlushImage img;
  if (!spec.merge) img.segments = segments_;
  const auto total = static_cast<uint32_t>(pks_.size());
  const uint32_t covered = img.segments.empty() ? 0 : img.segments.back().hi;
  if (covered < total) {
    Segment seg{next_segment_id_++, covered, total};
    const bool legacy = g_legacy_segments.load();
    std::string& out = img.segment_bytes;
    out = legacy ? kSegmentMagic : kSegmentMagic2;
    putVarint(out, seg.lo);
    putVarint(out, seg.hi);
    // Scalars are saved whole by the table below; segments hold the ids,
    // insertion sequences and vector values of their range of numbers.
    std::vector<size_t> vec_cols;
    for (size_t i = 0; i < columns_.size(); ++i)
      if (isVectorType(schema_.columns()[i].type)) vec_cols.push_back(i);
    if (!legacy) {
      // Sized once: the ids of a large load would otherwise be copied with every doubling.
      size_t need = out.size() + 16 * (vec_cols.size() + 2) + size_t{seg.hi - seg.lo} * 12;
      for (uint32_t n = seg.lo; n < seg.hi; ++n) need += pks_[n].size();
      for (size_t i : vec_cols)
        for (uint32_t n = seg.lo; n < seg.hi; ++n)
          need += 5 + (columns_[i].isNull(n) ? 0 : columns_[i].get(n).size());
      out.reserve(need);
      filter::io::prepareForWrite(out.data(), out.capacity());
    }
    putVarint(out, vec_cols.size());
    for (size_t i : vec_cols) putVarint(out, schema_.columns()[i].id);
    auto putU32 = [&out](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    if (legacy) {
      for (uint32_t n = seg.lo; n < seg.hi; ++n) {
        putBytes(out, pks_[n]);
        putFixed64(out, seqs_[n]);
        for (size_t i : vec_cols) {
          bool null = columns_[i].isNull(n);
          out.push_back(null ? 1 : 0);
          if (!null) putBytes(out, columns_[i].get(n));
        }
      }
    } else {
      for (uint32_t n = seg.lo; n < seg.hi; ++n) putU32(static_cast<uint32_t>(pks_[n].size()));
      for (uint32_t n = seg.lo; n < seg.hi; ++n) out.append(pks_[n]);
      out.append(reinterpret_cast<const char*>(seqs_.data() + seg.lo), size_t{seg.hi - seg.lo} * 8);
      for (size_t i : vec_cols) {
        const ColumnData& c = columns_[i];
        for (uint32_t n = seg.lo; n < seg.hi; ++n) out.push_back(c.isNull(n) ? 1 : 0);
        for (uint32_t n = seg.lo; n < seg.hi; ++n)
          putU32(c.isNull(n) ? 0 : static_cast<uint32_t>(c.get(n).size()));
        for (uint32_t n = seg.lo; n < seg.hi; ++n)
          if (!c.isNull(n)) out.append(c.get(n));
      }
    }
    img.segment = seg;
    img.segments.push_back(seg);
  }

  img.gen = index_generation_;
  // Cleared now: a write after this capture is not in the files and sets it again.
  if (dirty_.exchange(false) || spec.all_indexes || img.gen == 0) {
    // A new generation directory per flush: the manifest on disk keeps
    // naming the previous one until the new manifest replaces it.
    ++img.gen;
    img.new_gen = true;
    // The table and each index encode themselves independently, on the helper threads: at a
    // million documents the full-text index alone takes seconds, which a close waits for.
    std::vector<size_t> with;
    for (size_t i = 0; i < indexes_.size(); ++i)
      if (indexes_[i]) with.push_back(i);
    std::vector<Result<std::string>> bytes(with.size(), std::string());
    std::vector<std::function<void()>> tasks;
    tasks.emplace_back([&] { img.table = table_.image(); });
    for (size_t k = 0; k < with.size(); ++k)
      tasks.emplace_back([&, k] { bytes[k] = indexes_[with[k]]->image(); });
    // Under the lock (a close, a flush from memory) every worker helps: the writers wait for
    // it; a collection built beside encodes on its own (background) thread.
    Workers::instance().runAll(tasks, 0, /*background=*/borrowed_db_);
    for (size_t k = 0; k < with.size(); ++k) {
      if (!bytes[k]) {
        dirty_ = true;
        return std::unexpected(bytes[k].error());
      }
      img.index_files.emplace_back(std::to_string(schema_.columns()[with[k]].id) + ".idx",
                                   std::move(*bytes[k]));
    }
  }

  img.journal_upto = spec.journal_upto;
  img.schema_bytes = schema_.encode();
  std::string& m = img.manifest;
  m = kManifestMagic2;
  putVarint(m, spec.rocks_seq);
  putBytes(m, img.schema_bytes);
  putVarint(m, next_seq_);
  putVarint(m, next_segment_id_);
  putVarint(m, img.gen);
  putVarint(m, img.segments.size());
  for (auto& s : img.segments) {
    putVarint(m, s.id);
    putVarint(m, s.lo);
    putVarint(m, s.hi);
  }
  std::string lb(live_.getSizeInBytes(), '\0');
  live_.write(lb.data());
  putBytes(m, lb);
  putVarint(m, img.journal_upto);
  return img;
}

Result<void> Collection::writeImageFiles(const FlushImage& img, bool background) {
  auto written = [&]() -> Result<void> {
    std::error_code ec;
    if (img.segment) {
      std::string sdir = dir_ + "/" + std::to_string(img.segment->id);
      fs::create_directories(sdir, ec);
      if (ec) return fail(ZVEC_INTERNAL, "cannot create " + sdir + ": " + ec.message());
      if (auto r = writeFileDurable(sdir + kSegmentFile, img.segment_bytes); !r) return r;
      if (auto r = syncDir(dir_); !r) return r;
    }
    if (img.new_gen) {
      std::string idir = dir_ + "/indexes/g" + std::to_string(img.gen);
      fs::remove_all(idir, ec);
      fs::create_directories(idir, ec);
      if (ec) return fail(ZVEC_INTERNAL, "cannot create " + idir + ": " + ec.message());
      // Each file is written and synced on a thread of its own: the syncs overlap.
      std::vector<Result<void>> done(img.index_files.size() + 1);
      std::vector<std::function<void()>> tasks;
      tasks.emplace_back([&] {
        if (auto r = filter::ScalarTable::writeImage(idir + "/scalars", img.table); !r)
          done.back() = std::unexpected(diskFullAsSuch(filterErr(r.error())));
      });
      for (size_t k = 0; k < img.index_files.size(); ++k)
        tasks.emplace_back([&, k] {
          done[k] =
              writeFileDurable(idir + "/" + img.index_files[k].first, img.index_files[k].second);
        });
      Workers::instance().runAll(tasks, 0, background);
      for (auto& r : done)
        if (!r) return r;
      if (auto r = syncDir(idir); !r) return r;
    }
    return {};
  }();
  if (!written && img.new_gen) dirty_ = true;  // the files of this generation may be missing
  return written;
}

Result<void> Collection::commitImage(const FlushImage& img) {
  // The database's refusals close it, once nothing uses it any more (returnDb, flushLocked).
  auto refused = [this](const rocksdb::Status& s) {
    maint_db_failure_ = rocksErr(s);
    return std::unexpected(*maint_db_failure_);
  };
  // Every row the files describe is on disk before the manifest names them, the writes made
  // without a sync of the log included.
  rocksdb::FlushOptions fo;
  fo.wait = true;
  if (auto s = db_->Flush(fo, {rows_cf_, meta_cf_, journal_cf_}); !s.ok()) return refused(s);
  // Keep level 0 small without background compaction (see openRocks); the files of meta and
  // the journal are small but pile up one per flush, the journal's with the ranges trimmed.
  // A close leaves that to the next flush: a stop must be quick.
  for (auto [cf, most] :
       {std::pair{rows_cf_, 16ul}, std::pair{meta_cf_, 8ul}, std::pair{journal_cf_, 8ul}}) {
    if (stopping()) break;
    std::string l0;
    if (db_->GetProperty(cf, "rocksdb.num-files-at-level0", &l0) && std::stoul(l0) > most) {
      rocksdb::CompactRangeOptions co;
      if (auto s = db_->CompactRange(co, cf, nullptr, nullptr); !s.ok()) return refused(s);
    }
  }
  holdPoint("flush.files");
  if (auto r = writeFileDurable(dir_ + kManifest, img.manifest); !r) {
    if (img.new_gen) dirty_ = true;
    return r;
  }
  segments_ = img.segments;
  index_generation_ = img.gen;
  disk_usable_ = true;
  disk_journal_upto_ = img.journal_upto;
  files_journal_upto_.store(img.journal_upto, std::memory_order_release);
  disk_schema_ = img.schema_bytes;
  disk_numbering_ours_ = true;
  // An image an open left to be written is older than this one, and would take the disk back.
  if (pending_image_ && pending_image_->journal_upto <= img.journal_upto) pending_image_.reset();
  holdPoint("flush.trim");
  // The entries below the point are in the files now. A crash before the trim leaves them to
  // the next one; open starts from the manifest's point in any case. No sync: a trim the log
  // loses is done again.
  if (img.journal_upto > 0) {
    if (auto s = db_->DeleteRange(rocksdb::WriteOptions(), journal_cf_, journalKey(0),
                                  journalKey(img.journal_upto));
        !s.ok())
      maint_db_failure_ = rocksErr(s);  // the files are current; the database is reopened
  }

  // Only now that the manifest names the new files are the old ones garbage.
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir_, ec)) {
    auto name = e.path().filename().string();
    if (!isNumber(name)) continue;
    bool listed = std::any_of(segments_.begin(), segments_.end(),
                              [&](auto& s) { return std::to_string(s.id) == name; });
    if (!listed) fs::remove_all(e.path(), ec);
  }
  for (auto& e : fs::directory_iterator(dir_ + "/indexes", ec)) {
    if (e.path().filename().string() != "g" + std::to_string(img.gen)) fs::remove_all(e.path(), ec);
  }
  return {};
}

size_t Collection::segmentCount() const {
  std::lock_guard maint(maint_mu_);
  return segments_.size();
}

Result<void> Collection::close() {
  // A flush or optimize at work gives up at its next step rather than hold the stop up.
  stopping_.store(true, std::memory_order_release);
  std::lock_guard maint(maint_mu_);
  auto lock = writeLock();
  if (closed_) return {};
  Result<void> r = settleForCloseLocked();
  closeDbLocked();
  closed_ = true;
  columns_.clear();
  indexes_.clear();
  table_ = filter::ScalarTable();
  pks_.clear();
  seqs_.clear();
  pk_num_.clear();
  live_ = roaring::Roaring();
  return r;
}

Result<void> Collection::settleForCloseLocked() {
  // Memory a failure left unrebuilt is not written out; the log holds what is durable.
  if (opts_.read_only || !db_ || memory_stale_) return {};
  // An image the open encoded costs only its writing, and leaves the journal since the open.
  if (auto r = writePendingImage(/*background=*/false); !r)
    std::fprintf(stderr, "[store] %s: the state an open rebuilt was not written (%s)\n",
                 dir_.c_str(), r.error().msg.c_str());
  // Files that an open can build on, and the journal since them, carry everything: nothing is
  // written but the log's sync (for writes made without one). Without such files (their last
  // write failed), or with a journal long enough that replaying it would make the next open
  // slow, memory is written out now: nobody writes any more, and it takes seconds at most.
  const uint64_t pending = journal_next_ - disk_journal_upto_;
  if (!disk_usable_ || pending >= kCloseImageEntries) {
    Progress said(dir_, /*loud=*/true);
    said.start("writing the index files before closing (journal of " + std::to_string(pending) +
                   " changes)",
               live_.cardinality(), "documents");
    auto r = flushLocked();
    if (r) said.finish();
    return r;
  }
  if (auto s = db_->SyncWAL(); !s.ok()) return std::unexpected(rocksErr(s));
  return {};
}

Result<void> Collection::destroy() {
  auto r = close();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) return fail(ZVEC_INTERNAL, "cannot remove " + dir_ + ": " + ec.message());
  return {};
}

}  // namespace zvec::storage
