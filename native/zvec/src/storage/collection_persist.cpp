// Opening, creating, flushing, optimizing and closing a collection.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "filter/mapped_file.h"
#include "storage/codec.h"
#include "storage/collection.h"
#include "storage/files.h"
#include "storage/hold.h"
#include "storage/rocks_env.h"
#include "storage/rows.h"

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
constexpr std::string_view kManifestMagic = "ZVSMANI1";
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
}  // namespace

void setLegacySegmentsForTesting(bool on) {
  g_legacy_segments = on;
}

Collection::~Collection() {
  std::lock_guard maint(maint_mu_);
  auto lock = writeLock();
  if (closed_) return;
  if (!opts_.read_only && db_ && !memory_stale_) (void)flushLocked();
  closeDbLocked();
  closed_ = true;
}

namespace {

// An opened RocksDB with its column families (default, rows, meta).
struct OpenedDb {
  rocksdb::DB* db = nullptr;  // owned by whoever installs it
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
  std::vector<rocksdb::ColumnFamilyDescriptor> cfs = {
      {rocksdb::kDefaultColumnFamilyName, rocksdb::ColumnFamilyOptions(o)},
      {"rows", rocksdb::ColumnFamilyOptions(o)},
      {"meta", rocksdb::ColumnFamilyOptions(o)}};
  OpenedDb out;
  const std::string db_dir = dir + "/db";
  if (opts.read_only) {
    auto s = rocksdb::DB::OpenForReadOnly(o, db_dir, cfs, &out.handles, &out.db);
    if (!s.ok()) return std::unexpected(rocksErr(s));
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

// What MANIFEST.zvs says (layout in flushLocked).
struct ManifestData {
  uint64_t rocks_seq = 0;
  std::string schema_bytes;
  uint64_t next_seq = 0;
  uint64_t gen = 0;
};

std::optional<ManifestData> readManifestHead(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::nullopt;
  Reader r{*bytes};
  if (r.in.substr(0, kManifestMagic.size()) != kManifestMagic) return std::nullopt;
  r.in.remove_prefix(kManifestMagic.size());
  ManifestData m;
  m.rocks_seq = r.varint();
  m.schema_bytes = std::string(r.bytes());
  m.next_seq = r.varint();
  if (!r.ok) return std::nullopt;
  return m;
}

}  // namespace

Result<void> Collection::openDb(bool create) {
  auto opened = openRocks(dir_, opts_, create);
  if (!opened) return std::unexpected(opened.error());
  db_ = opened->db;
  handles_ = std::move(opened->handles);
  rows_cf_ = handles_[1];
  meta_cf_ = handles_[2];
  return {};
}

void Collection::closeDbLocked() {
  if (!db_) return;
  for (auto* h : handles_) db_->DestroyColumnFamilyHandle(h);
  handles_.clear();
  rows_cf_ = meta_cf_ = nullptr;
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
          for (auto* h : ro->handles) ro->db->DestroyColumnFamilyHandle(h);
          delete ro->db;
          if (r) memory_stale_ = false;
        }
      }
      return std::unexpected(opened.error());
    }
    db_ = opened->db;
    handles_ = std::move(opened->handles);
    rows_cf_ = handles_[1];
    meta_cf_ = handles_[2];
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
  std::string v;
  if (auto s = db->Get(rocksdb::ReadOptions(), h[2], "schema", &v); !s.ok())
    return std::unexpected(rocksErr(s));
  auto schema = Schema::decode(v);
  if (!schema) return std::unexpected(schema.error());
  schema_ = std::move(*schema);
  if (db->Get(rocksdb::ReadOptions(), h[2], "next_seq", &v).ok() && v.size() == 8) {
    uint64_t next;
    std::memcpy(&next, v.data(), 8);
    next_seq_ = std::max(next_seq_, next);
  }
  // Prepared writes and open iterators belong to the old state.
  ++schema_gen_;
  ++layout_;
  bool loaded = false;
  if (db == db_) {
    // The flushed files serve when nothing was written after them (a failure right after a
    // flush); they are checked against this database's sequence.
    auto files = loadSnapshotLocked();
    loaded = files && *files;
  }
  if (!loaded) {
    if (auto r = rebuildFromRowsLocked(db, h[1]); !r) return r;
  }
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
  // RocksDB opens on a helper thread while the flushed files load here under
  // the schema the manifest names; once both are done, the files count only
  // if the manifest's sequence and schema are still those of the rows.
  auto db_opened = runAsync([&dir, &opts] { return openRocks(dir, opts, false); });
  std::optional<ManifestData> manifest = readManifestHead(dir + kManifest);
  Result<bool> loaded = false;
  std::exception_ptr thrown;  // rethrown once the database has an owner
  try {
    if (manifest) {
      if (auto schema = Schema::decode(manifest->schema_bytes)) {
        c->schema_ = std::move(*schema);
        loaded = c->loadSnapshotLocked();
      }
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  auto db = db_opened.get();
  if (!db) return std::unexpected(db.error());
  c->db_ = db->db;
  c->handles_ = std::move(db->handles);
  c->rows_cf_ = c->handles_[1];
  c->meta_cf_ = c->handles_[2];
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
  if (!loaded) return failed(loaded.error());
  std::string v;
  if (auto s = c->db_->Get(rocksdb::ReadOptions(), c->meta_cf_, "schema", &v); !s.ok())
    return failed(Err{ZVEC_INTERNAL, "collection at " + dir + " has no schema: " + s.ToString()});
  if (*loaded &&
      (v != manifest->schema_bytes || manifest->rocks_seq != c->db_->GetLatestSequenceNumber()))
    *loaded = false;  // written after the files: the rows decide
  auto schema = Schema::decode(v);
  if (!schema) return failed(schema.error());
  c->schema_ = std::move(*schema);
  if (c->db_->Get(rocksdb::ReadOptions(), c->meta_cf_, "next_seq", &v).ok() && v.size() == 8) {
    uint64_t next;
    std::memcpy(&next, v.data(), 8);
    c->next_seq_ = std::max(c->next_seq_, next);
  }
  c->opened_from_files_ = *loaded;
  if (!*loaded) {
    if (auto r = c->rebuildFromRowsLocked(c->db_, c->rows_cf_); !r) return failed(r.error());
  }
  c->mem_rocks_seq_ = c->db_->GetLatestSequenceNumber();
  return c;
}

Result<void> Collection::rebuildFromRowsLocked(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* rows) {
  resetColumnsLocked();
  auto table = makeTableLocked();
  if (!table) return std::unexpected(table.error());
  table_ = std::move(*table);
  pks_.clear();
  seqs_.clear();
  pk_num_.clear();
  live_ = roaring::Roaring();
  segments_.clear();
  if (auto r = makeIndexesLocked(); !r) return r;

  struct Entry {
    uint64_t seq;
    std::string key, value;
  };
  std::vector<Entry> entries;
  rocksdb::ReadOptions ro;
  ro.fill_cache = false;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(ro, rows));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    auto v = it->value();
    if (v.size() < 8) return fail(ZVEC_INTERNAL, "corrupt row record");
    uint64_t seq;
    std::memcpy(&seq, v.data(), 8);
    entries.push_back({seq, it->key().ToString(), v.ToString()});
  }
  if (!it->status().ok()) return std::unexpected(rocksErr(it->status()));
  // Numbers follow insertion order, which callers see as the order of
  // filter-only results.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  pks_.reserve(entries.size());
  seqs_.reserve(entries.size());
  pk_num_.reserve(entries.size());
  for (auto& c : columns_)
    if (c.type() != ZVEC_DATA_TYPE_UNDEFINED) c.reserve(entries.size());
  for (auto& e : entries) {
    Document d;
    uint64_t seq;
    if (auto r = decodeRow(schema_, e.value, &seq, &d); !r) return r;
    auto num = static_cast<uint32_t>(pks_.size());
    if (auto r = appendRowLocked(e.key, seq, d); !r) return r;
    pk_num_.set(num);
    live_.add(num);
    indexAddLocked(num);
    next_seq_ = std::max(next_seq_, seq + 1);
    std::string().swap(e.value);
  }
  live_.runOptimize();
  dirty_ = true;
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
  rocksdb::ReadOptions ro;
  ro.fill_cache = false;
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ro, rows_cf_));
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

Result<bool> Collection::loadSnapshotLocked() {
  auto bytes = readFile(dir_ + kManifest);
  if (!bytes)
    return bytes.error().code == ZVEC_NOT_FOUND ? Result<bool>(false)
                                                : std::unexpected(bytes.error());
  Reader r{*bytes};
  if (r.in.substr(0, kManifestMagic.size()) != kManifestMagic) return false;
  r.in.remove_prefix(kManifestMagic.size());
  uint64_t rocks_seq = r.varint();
  auto schema_bytes = r.bytes();
  uint64_t next_seq = r.varint();
  r.varint();  // next segment id (directory scan is authoritative)
  uint64_t gen = r.varint();
  uint64_t nseg = r.varint();
  std::vector<Segment> segs;
  for (uint64_t i = 0; i < nseg && r.ok; ++i) {
    Segment s;
    s.id = r.varint();
    s.lo = static_cast<uint32_t>(r.varint());
    s.hi = static_cast<uint32_t>(r.varint());
    segs.push_back(s);
  }
  auto live_bytes = r.bytes();
  if (!r.ok) return false;
  // The files describe the rows only when nothing was written after them
  // and the schema is the one they were written with. (open checks the
  // sequence itself when it loads the files before the database is open.)
  if ((db_ && rocks_seq != db_->GetLatestSequenceNumber()) || schema_bytes != schema_.encode())
    return false;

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
    filter::io::reserveHuge(pks, segs.back().hi);
    filter::io::reserveHuge(seqs, segs.back().hi);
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
  segments_ = std::move(segs);
  next_seq_ = std::max(next_seq_, next_seq);
  index_generation_ = gen;
  pk_num_.buildLater(live_);
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i] || index_loaded[i].get()) continue;
    // No usable file: rebuild this index from the columns.
    indexes_[i]->clear();
    std::string v;
    for (uint32_t n : live_)
      if (valueLocked(static_cast<int>(i), n, &v)) (void)indexes_[i]->add(n, v);
  }
  dirty_ = false;
  return true;
}

// Everything a flush writes, encoded while the lock holds the collection still.
struct Collection::FlushImage {
  std::vector<Segment> segments;   // what the manifest names
  std::optional<Segment> segment;  // written by this flush
  std::string segment_bytes;
  uint64_t gen = 0;      // the index generation the manifest names
  bool new_gen = false;  // written by this flush:
  filter::ScalarTable::Image table;
  std::vector<std::pair<std::string, std::string>> index_files;  // name, bytes
  std::string manifest;
};

Result<void> Collection::flush() {
  std::lock_guard maint(maint_mu_);
  {
    std::shared_lock lock(mu_);
    if (closed_) return checkOpenLocked();
    if (opts_.read_only) return {};
  }
  if (auto r = lendDb(); !r) return r;
  return returnDb(flushConcurrently(/*merge=*/false));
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

Result<void> Collection::flushConcurrently(bool merge) {
  Result<FlushImage> img;
  {
    std::shared_lock lock(mu_);
    if (auto r = checkLentLocked(); !r) return r;
    img = captureLocked(merge);
  }
  if (!img) return std::unexpected(img.error());
  holdPoint("flush.write");
  return writeImage(*img);
}

Result<void> Collection::flushLocked() {
  if (!db_) return std::unexpected(db_failure_.value_or(Err{ZVEC_INTERNAL, "database closed"}));
  auto img = captureLocked(/*merge=*/false);
  if (!img) return std::unexpected(img.error());
  auto r = writeImage(*img);
  if (auto refused = std::exchange(maint_db_failure_, std::nullopt))
    return dbWriteFailedLocked(std::move(*refused), false);
  return r;
}

Result<Collection::FlushImage> Collection::captureLocked(bool merge) {
  FlushImage img;
  if (!merge) img.segments = segments_;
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
  if (dirty_.exchange(false) || img.gen == 0) {
    // A new generation directory per flush: the manifest on disk keeps
    // naming the previous one until the new manifest replaces it.
    ++img.gen;
    img.new_gen = true;
    img.table = table_.image();
    for (size_t i = 0; i < indexes_.size(); ++i) {
      if (!indexes_[i]) continue;
      auto bytes = indexes_[i]->image();
      if (!bytes) {
        dirty_ = true;
        return std::unexpected(bytes.error());
      }
      img.index_files.emplace_back(std::to_string(schema_.columns()[i].id) + ".idx",
                                   std::move(*bytes));
    }
  }

  // The sequence is that of the rows the files describe: a write after this capture moves the
  // database past it, and open then rebuilds from the rows rather than trust the files.
  std::string& m = img.manifest;
  m = kManifestMagic;
  putVarint(m, db_->GetLatestSequenceNumber());
  putBytes(m, schema_.encode());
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
  return img;
}

Result<void> Collection::writeImage(const FlushImage& img) {
  // The database's refusals close it, once nothing uses it any more (returnDb, flushLocked).
  auto refused = [this](const rocksdb::Status& s) {
    maint_db_failure_ = rocksErr(s);
    return std::unexpected(*maint_db_failure_);
  };
  auto written = [&]() -> Result<void> {
    rocksdb::FlushOptions fo;
    fo.wait = true;
    if (auto s = db_->Flush(fo, {rows_cf_, meta_cf_}); !s.ok()) return refused(s);
    // Keep level-0 small without background compaction (see openDb).
    std::string l0;
    if (db_->GetProperty(rows_cf_, "rocksdb.num-files-at-level0", &l0) && std::stoul(l0) > 16) {
      rocksdb::CompactRangeOptions co;
      if (auto s = db_->CompactRange(co, rows_cf_, nullptr, nullptr); !s.ok()) return refused(s);
    }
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
      if (auto r = filter::ScalarTable::writeImage(idir + "/scalars", img.table); !r)
        return std::unexpected(diskFullAsSuch(filterErr(r.error())));
      for (const auto& [name, bytes] : img.index_files)
        if (auto r = writeFileDurable(idir + "/" + name, bytes); !r) return r;
      if (auto r = syncDir(idir); !r) return r;
    }
    return writeFileDurable(dir_ + kManifest, img.manifest);
  }();
  if (!written) {
    if (img.new_gen) dirty_ = true;  // the files of this generation may be missing
    return written;
  }
  segments_ = img.segments;
  index_generation_ = img.gen;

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
  std::lock_guard maint(maint_mu_);
  auto lock = writeLock();
  if (closed_) return {};
  Result<void> r;
  // Memory a failure left unrebuilt is not written out; the log holds what is durable.
  if (!opts_.read_only && db_ && !memory_stale_) r = flushLocked();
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

Result<void> Collection::destroy() {
  auto r = close();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (ec) return fail(ZVEC_INTERNAL, "cannot remove " + dir_ + ": " + ec.message());
  return {};
}

}  // namespace zvec::storage
