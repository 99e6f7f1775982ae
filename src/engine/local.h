// engine::local — the storage engine: the registry of open indexes and aliases, the life of an
// index (open, pin, create, delete, close), the document write and read paths, the receiving end
// of replication, the deferred (raft) pending-write table, background maintenance, the lazy
// full-text indexes, index clones and whole-index copies (snapshot copy, restore, export, reset).
//
// Thread-safety: one Engine is shared by every thread. `mu` guards the registry and aliases and
// is held only to find and pin an index, or for registry changes; every document operation runs
// on a pinned IndexState and serialises on that index's `write_mu`. Reads take no index lock.
// Lock order: a partial update's claim of its documents (updateDocs: held across whole engine
// calls, so taken with nothing else held), then IndexState::dynamic_mu (a write mapping the
// fields its documents bring), then IndexState::change_mu (a metadata change of one
// index, never taken under mu), then Engine::mu, then IndexState::write_mu, then the op sink's
// own locks; IndexState::fts_build_mu before fts_mu; mu before fts_mu; meta_mu, seq_file_mu and
// update_claims_mu are leaves.
//
// Ownership: the engine owns every IndexState and its snapshots. A state stays valid while it is
// pinned (the Pin acquire returns lives); a deleted index's state is freed when its last pin goes,
// never while pinned. Metadata snapshots are immutable once installed and live as long as their
// state. Texts returned to callers live in the arena passed in.
//
// Memory: running out of memory is not one of the errors below. An operation whose arena (or
// the heap) runs out lets std::bad_alloc through to the caller, whose request boundary answers
// it; the locks and pins taken are released on the way out. Only the calls made off any request
// turn it into a value: init and openExisting (start-up), applyReplicated,
// applyReplicatedRun and exportSnapshotRecords (the cluster's threads), resetAllIndices and
// saveMeta (which drop it), putPendingLocked and saveClusterMetaLocked (whose callers must
// finish a change), and restoreIndex (which removes its copy first). The metadata writers
// report it as a value too, so a change is undone alike whatever failed. OutOfMemory in the
// error lists means a builder that reports it as a value.
//
// Layout of an index on disk (see index/metastore.h, index/tombstones.h):
// data_dir/indices/UUID/{meta.json, seq.json, tombstones.log, zvec/}. Sequence numbers never
// repeat, also after a crash: every number handed out is below the durable checkpoint + kSeqSlack
// (a write that would pass that bound first makes a higher checkpoint durable), and reopening
// resumes kSeqSlack above the durable checkpoint.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "api/jsonutil.h"
#include "index/mapping.h"
#include "index/mapping/dynamic.h"
#include "index/mapping/limits.h"
#include "index/metastore.h"
#include "index/settings.h"
#include "index/tombstones.h"
#include "oprecord/record.h"
#include "store/zvec.h"
#include "sync.h"

namespace kvl::search::colcache {
struct IndexCache;
}
namespace kvl::search::suggest {
struct Cache;
}

namespace kvl::engine::local {

namespace json = kvl::api::jsonutil;

enum class Err : uint8_t {
  IndexNotFound,
  IndexAlreadyExists,
  BadMapping,
  Engine,
  OutOfMemory,
  EmbeddingFailed,
  DocumentConflict,
  VersionConflict,
  BadDocument,
  MetaMissing,
  WriteFailed,
  BadId,          // a document id the store cannot hold (see docIdProblem)
  TooManyFields,  // the mapping would exceed the index's total-fields limit (MappingErr)
  NoSpace,        // a file the change needs could not be written: the disk is full
  AliasExists,    // a new index would take the name of an alias
  BadName,        // a write names no index and no valid name for a new one (kIndexNameRule)
  // The index is known (listed in the cluster metadata) but could not be opened; it is tried
  // again (Engine::retryOpen). Engine::unavailableReason says why.
  Unavailable,
  // A document of an all-or-nothing batch that was in order but not written, because another
  // document of the batch was refused (see Engine::BulkMode).
  Aborted,
  WriteBlocked,  // the index's settings block document writes ("index.blocks.write")
  // A document brings a field its mapping does not name, under an object whose mapping says
  // "dynamic": "strict".
  StrictDynamic,
  // A mapping (or the fields a document brings) would have a field deeper, or a name longer,
  // than the index's limits allow ("index.mapping.depth.limit",
  // "index.mapping.field_name_length.limit"); the refusal's text names the limit.
  MappingLimit,
};

[[nodiscard]] std::string_view errName(Err e);

// A refused index creation or mapping change: the category, and for TooManyFields the
// total-fields limit that refused it, which the answer's reason names. Converts to and from
// Err, so a caller that needs only the category compares and forwards it as an Err.
struct MappingErr {
  Err err = Err::Engine;
  int64_t fields_limit = 0;  // TooManyFields only: the limit the mapping would exceed
  // TooManyFields only: when not 0, the settings asked for the limit `fields_limit`, which is
  // above this cap of the server ("index.max-total-fields").
  int64_t fields_cap = 0;
  // MappingLimit, and BadMapping where it can say more than the category: what exactly is
  // wrong, for the client (in the arena of the call that refused); empty otherwise.
  std::string_view reason{};

  MappingErr(Err e) noexcept : err(e) {}  // NOLINT(google-explicit-constructor)
  MappingErr(Err e, int64_t limit, int64_t cap = 0) noexcept
      : err(e), fields_limit(limit), fields_cap(cap) {}
  MappingErr(Err e, std::string_view why) noexcept : err(e), reason(why) {}
  operator Err() const noexcept { return err; }  // NOLINT(google-explicit-constructor)
};

// A failed engine call whose caller may show why: the category, and where a store call
// failed, the store's own text of that failure (empty otherwise). The text may hold paths and
// document values: pass it through publicErrorText before it reaches a client. Converts to
// and from Err, so a caller that needs only the category compares and forwards it as an Err.
struct Error {
  Err err = Err::Engine;
  std::string text{};

  Error(Err e) : err(e) {}  // NOLINT(google-explicit-constructor): an Err is an Error
  Error(Err e, std::string t) : err(e), text(std::move(t)) {}
  operator Err() const noexcept { return err; }  // NOLINT(google-explicit-constructor)
};

// One change of an index setting: its name without "index." ("blocks.write") and its new
// value, or nothing to take it back to the server's default.
struct SettingChange {
  std::string_view path;
  std::optional<json::Value> value;
};

// `settings` with the setting `c.path` set to its value (or removed, with nothing): every
// spelling of it (under "index" or at the top, flat, nested or mixed) dropped, objects left
// empty with them, then the value put under "index", nested along the path; the k-NN search
// width goes in as one flat key ("knn.algo_param.ef_search", beside a "knn" flag), and the
// total-fields limit as a decimal text. The result shares unchanged members with `settings`.
// Throws std::bad_alloc.
[[nodiscard]] json::Value settingsWith(std::pmr::memory_resource& arena,
                                       const json::Value& settings, const SettingChange& c);
// settingsWith of the k-NN search width and of the total-fields limit.
[[nodiscard]] json::Value settingsWithEfSearch(std::pmr::memory_resource& arena,
                                               const json::Value& settings,
                                               std::optional<int32_t> ef);
[[nodiscard]] json::Value settingsWithTotalFields(std::pmr::memory_resource& arena,
                                                  const json::Value& settings,
                                                  std::optional<int64_t> limit);

// Why an index did not open: an engine error, or the store's own error for the failed open.
struct OpenError {
  Err err = Err::Engine;
  bool from_store = false;  // the store refused the open: `store` names why
  store::Err store = store::Err::Unknown;
  std::string text{};  // the store's text of its refusal (may hold paths)
  // The store's error name when the store refused the open, else the engine error's name.
  [[nodiscard]] std::string_view name() const;
  // For clients: "failed to open: " and the name, with the cause when one is known ("no space
  // left on device", or the store's text without paths and quoted values).
  [[nodiscard]] std::string reason() const;
};

// Sequence numbers handed out beyond the durable checkpoint before it must be rewritten; also
// the step a reopened index starts above its checkpoint.
inline constexpr uint64_t kSeqSlack = 1024;

// A batch that must rewrite the checkpoint before it writes records one this many batches of
// its size further on (each at most kSeqSlack numbers): every rewrite is a synced file write,
// which a bulk load would otherwise pay with nearly every request. What a crash can skip
// grows by as much; no number is used twice either way.
inline constexpr uint64_t kSeqBatchesAhead = 15;

// Documents per store upsert of a batch: a bulk request of the usual thousand documents is one
// store write, and so one sync of the store's log.
inline constexpr size_t kUpsertBatch = 1000;

// Documents read and written per step of an index clone.
inline constexpr size_t kCloneBatch = 1000;

// The index and alias name rule: 1..255 bytes of [a-z0-9+._-] and letters, digits and signs of
// other scripts written in UTF-8 (no capitals, blanks, control or format characters), not
// starting with one of "+-._". A valid name never holds "/", "\\" or a NUL and is never "." or
// "..", so it may name a directory or an object key: indexes themselves live in directories
// named by their UUID, snapshots keep each index under its name.
inline constexpr std::string_view kIndexNameRule =
    "must be lowercase, 1 to 255 bytes of a-z, 0-9, '+', '-', '.', '_' and letters of other "
    "scripts, and must not start with '+', '-', '.' or '_'";
[[nodiscard]] bool validIndexName(std::string_view name);

// Longest document id, in bytes.
inline constexpr size_t kMaxIdBytes = 512;

// Why a document id cannot be stored (empty, longer than kMaxIdBytes, holding a NUL byte, or
// not UTF-8), as a text for the client; nothing for a good id.
[[nodiscard]] std::optional<std::string> docIdProblem(std::string_view id);

// A library error text made fit for a client: paths and quoted values (which may hold document
// data) are replaced by "<...>".
[[nodiscard]] std::string publicErrorText(std::string_view text);

// Why `mappings` ({"dynamic": ..., "properties": ...}, or a change of them) cannot be taken under
// `limits`: MappingLimit for a path too deep or a name too long, BadMapping for a "dynamic" that
// names no mode, each with its reason (in `arena`); nothing when it can (see
// index::mapping::mappingProblem). Throws std::bad_alloc.
[[nodiscard]] std::optional<MappingErr> mappingRefusal(std::pmr::memory_resource& arena,
                                                       const json::Value& mappings,
                                                       const index::mapping::MappingLimits& limits);

// An add-only mapping change worked out against an index's current mappings.
struct MappingMerge {
  // The old mappings with the new top-level properties appended; refers to subtrees of both
  // inputs (containers in the arena given to mergeMappings), so it lives no longer than they do.
  json::Value merged;
  // The fields of the change that the index does not have yet, in walk order.
  std::vector<index::mapping::FieldDef> added;
};

// Merges the "properties" of `body` into `old_mappings`. Fields only ever get added, also
// under an object the index maps already: a path the index maps keeps its definition (also
// what the body nests below a typed field), and the same path with another type is BadMapping.
// A body without "properties" adds nothing. A "dynamic" of the body that names a mode replaces
// the index's.
// Errors: BadMapping (malformed properties included); running out of memory throws
// std::bad_alloc.
[[nodiscard]] std::expected<MappingMerge, Err> mergeMappings(std::pmr::memory_resource& arena,
                                                             const json::Value& old_mappings,
                                                             const json::Value& body);
struct MetaSnapshot;
// The same against an index's current snapshot: its field table stands for the old fields, so
// the merge costs what the body adds, not what the index maps already.
[[nodiscard]] std::expected<MappingMerge, Err> mergeMappings(std::pmr::memory_resource& arena,
                                                             const MetaSnapshot& cur,
                                                             const json::Value& body);
// The fields a merge adds (MappingMerge::added) as the index `cur` will read them: with the
// analysis and "ignore_malformed" of its settings, and marked dup_col where an existing field
// (or an earlier added one) has their column already.
[[nodiscard]] std::vector<index::mapping::FieldDef> fieldsAsRead(
    std::vector<index::mapping::FieldDef> added, const MetaSnapshot& cur);

// The column a field added to a live collection gets: numbers, booleans, dates, keywords and
// texts (with their full-text index when `with_fts`, else it is built on first use); other
// kinds (vectors, sparse features, unknown) stay in the stored source.
[[nodiscard]] std::optional<store::FieldSpec> liveColumnSpec(const index::mapping::FieldDef& f,
                                                             bool with_fts);

// The replication hook the cluster installs. The calls are made with the index's write_mu
// held, so records of one index arrive in sequence order. Each returns the log sequence it
// assigned (for a list, the last one), 0 when nothing was logged.
struct OpSink {
  void* ctx = nullptr;
  uint64_t (*emit)(void* ctx, const oprecord::Record& rec) = nullptr;
  // Optional: a list in one call (one append, one sync); absent = one emit per record.
  uint64_t (*emit_many)(void* ctx, std::span<const oprecord::Record> recs) = nullptr;
  // Optional, for deferred mode: waits until every record handed over so far is applied on
  // this node (called without any index lock); false when that did not happen in time or this
  // node stopped leading. Absent: records are applied when handed over.
  bool (*settle)(void* ctx) = nullptr;
};

// A change of one of the engine's name tables (aliases, index templates) as the log carries
// it: names given a value and names taken away; with `whole`, `set` is the whole table, in
// order, and every name it does not hold goes. For aliases a value is the index name, for
// templates the template body as JSON text.
struct TableChange {
  std::vector<std::pair<std::string, std::string>> set{};
  std::vector<std::string> unset{};
  bool whole = false;
};

// How a TableChange's values are written in a record's payload: as JSON strings (alias
// targets) or as the JSON they hold (template bodies).
enum class TableValues : uint8_t { text, json };

// The payload of an alias_change or template_change record: {"set":{NAME:VALUE,...},
// "unset":[NAME,...]} and "whole":true for a whole table. Throws std::bad_alloc.
[[nodiscard]] std::string tableChangePayload(const TableChange& c, TableValues values);
// The change a payload describes; nothing when it is not such a payload (a "set" member whose
// value is not of the form `values` asks for makes the whole payload unreadable). Throws
// std::bad_alloc.
[[nodiscard]] std::optional<TableChange> parseTableChange(std::string_view payload,
                                                          TableValues values);

// The index templates, which the server keeps and matches to the indexes it creates; the
// engine logs their changes, applies the ones it receives and carries them in snapshots.
// Installed at start-up, before the cluster replays its log.
struct TemplateKeeper {
  void* ctx = nullptr;
  // Applies the change whole, durably, or not at all. Errors: NoSpace, WriteFailed.
  std::expected<void, Err> (*change)(void* ctx, const TableChange& c) = nullptr;
  // Every template as (name, body as JSON text), in store order.
  std::vector<std::pair<std::string, std::string>> (*list)(void* ctx) = nullptr;
};

// The embedding service as the write path sees it; installed at start-up by the server layer
// (which owns the endpoint and the outbound client).
struct EmbedInput {
  std::string_view value;
  bool is_image = false;
};
struct EmbedService {
  const void* ep = nullptr;  // the server's endpoint, opaque here
  // One value per input, in input order, in `mr`; nothing on any failure.
  std::optional<std::vector<json::Value>> (*embed)(std::pmr::memory_resource& mr, const void* ep,
                                                   std::span<const EmbedInput> inputs,
                                                   std::string_view model, int32_t dims) = nullptr;
  // Whether a service is configured right now (it may be switched at run time); absent means
  // always. Without one, documents are written as they come.
  bool (*available)(const void* ep) = nullptr;
};

// One logged but not yet applied write (deferred mode).
struct PendingDoc {
  int64_t version = 0;  // for a deletion: the version it leaves (see IndexState::tombstones)
  uint64_t dseq = 0;
  bool deleted = false;
};

// Optimistic-concurrency precondition of a single write.
struct Precond {
  int64_t seq_no = 0;
  int64_t primary_term = 0;
};

// A version the client keeps itself: the write goes through only when `version` is above the
// stored version (or equal to it, with `gte`), or for a missing document above the version
// its remembered deletion left, and a written document takes it as its version.
struct ExternalVersion {
  int64_t version = 0;
  bool gte = false;
};

// Immutable metadata of an index: the metadata record and its parsed field table.
struct MetaSnapshot {
  // Owns every text and JSON tree of `meta`.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena_state;
  index::metastore::IndexMeta meta;  // fts_cols always absent here
  index::mapping::FieldTable table;
  // The paths the mappings name, with their dynamic modes: what a write tells new fields by.
  index::mapping::MappedPaths mapped;
  // The first field of each path of `table`, so that a change finds the fields it touches
  // without walking the others.
  boost::unordered_flat_map<std::string_view, const index::mapping::FieldDef*> by_path;
  bool write_blocked = false;  // the settings block document writes
  // How long a deleted document's version is remembered ("gc_deletes"), in milliseconds.
  int64_t gc_deletes_ms = index::settings::kGcDeletesMs;
  // How deep and how long the fields a change adds may be.
  index::mapping::MappingLimits limits;

  // The first field of `table` whose path is `path`; nullptr when none is.
  [[nodiscard]] const index::mapping::FieldDef* field(std::string_view path) const {
    auto it = by_path.find(path);
    return it == by_path.end() ? nullptr : it->second;
  }
};

// Frees the metadata snapshots an index replaces once no pin that may still read them is left,
// so that an index changed many times keeps one snapshot, not all of them. Pins register in one
// of two epoch slots; a snapshot replaced in epoch e can be read only by pins of epoch e or
// earlier, so it is freed once the epoch has moved on twice, and the epoch moves on only when
// the slot it reuses has drained (the pins of two epochs back are gone). A replaced snapshot
// therefore lives as long as the longest pin taken before its replacement, and no longer.
// Thread-safety: every member may be called from any thread.
class SnapshotKeeper {
 public:
  // The slot of a pin that reads no snapshot (a deletion's own keep-alive).
  static constexpr uint8_t kNoSlot = 2;

  SnapshotKeeper() = default;
  SnapshotKeeper(const SnapshotKeeper&) = delete;
  SnapshotKeeper& operator=(const SnapshotKeeper&) = delete;

  // Registers a pin; returns its slot for leave.
  [[nodiscard]] uint8_t enter() noexcept;
  // Ends a pin of `slot`; frees the snapshots no pin can read any more.
  void leave(uint8_t slot) noexcept;
  // Takes a replaced snapshot, to be freed once the pins that may read it are gone.
  void retire(std::unique_ptr<MetaSnapshot> old);
  // Replaced snapshots not freed yet.
  [[nodiscard]] size_t retained() const;

 private:
  // Moves the epoch on as far as the slots allow and frees what no pin can read.
  void reclaim() noexcept;

  std::atomic<uint64_t> epoch_{0};
  std::atomic<size_t> pins_[2]{};
  std::atomic<bool> waiting_{false};  // `retired_` is not empty
  mutable sync::Mutex mu_;            // guards retired_ and every move of epoch_
  // Replaced snapshots with the epoch they were replaced in, oldest first.
  std::vector<std::pair<uint64_t, std::unique_ptr<MetaSnapshot>>> retired_;
};

// Transparent hashing so lookups by string_view allocate nothing.
struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept;
};
struct StrEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
template <class V>
using StrMap = boost::unordered_flat_map<std::string, V, StrHash, StrEq>;

// What the stored sources of an index hold that its mapping did not name when they were written:
// the paths of such values, counted for the documents numbered below `upto` (see
// Engine::unmappedSourcesHoldLocked). A field a mapping change adds at a path none of them
// holds has no stored values its new column would lack.
struct UnmappedSources {
  // Most paths kept; an index whose sources hold more is counted no further (`overflow`).
  static constexpr size_t kMaxPaths = 10000;
  bool known = false;     // counted since the index was opened (or made)
  bool overflow = false;  // too many to keep: every change fills its fields from the sources
  uint64_t upto = 0;
  boost::unordered_flat_set<std::string, StrHash, StrEq> paths;

  // An index without documents, whose next document takes `next_seq`.
  void startEmpty(uint64_t next_seq) {
    known = true;
    overflow = false;
    upto = next_seq;
    paths.clear();
  }
};

// One open index.
struct IndexState {
  IndexState() = default;
  // Frees the search layer's attachments also when the state goes without being deleted
  // (the engine shutting down).
  ~IndexState();
  IndexState(const IndexState&) = delete;
  IndexState& operator=(const IndexState&) = delete;

  // Takes change_mu for a caller that holds a pin, which does not count as a user of the
  // collection while it waits (change_waiters).
  [[nodiscard]] std::unique_lock<sync::Mutex> lockChange() {
    change_waiters.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock lock(change_mu);
    change_waiters.fetch_sub(1, std::memory_order_acq_rel);
    return lock;
  }
  // Whether the holder of change_mu, with its one pin, is the only user of the collection
  // (under Engine::mu held for writing no new pin can appear).
  [[nodiscard]] bool onlyChangeHolder() const {
    return refs.load(std::memory_order_acquire) - change_waiters.load(std::memory_order_acquire) ==
           1;
  }

  std::string name;
  std::string uuid;
  // The current snapshot; read without a lock by pinned users, replaced only under change_mu.
  std::atomic<const MetaSnapshot*> snapshot{nullptr};
  // Owns the current snapshot; `snapshots` keeps a replaced one for the pins that may still
  // read it (see detail::installSnapshot).
  std::unique_ptr<MetaSnapshot> current_snapshot;
  SnapshotKeeper snapshots;
  store::Collection coll;

  sync::Mutex fts_mu;  // guards fts_ready, fts_tick
  StrMap<uint64_t> fts_ready;
  uint64_t fts_tick = 0;

  sync::Mutex fts_build_mu;  // one lazy full-text build at a time

  sync::Mutex write_mu;  // serialises writes; guards pending, tombstones
  StrMap<PendingDoc> pending;
  // The versions recently deleted documents had at their deletion, for the snapshot's
  // gc_deletes_ms: a write carrying a version of its own is checked against them as against a
  // stored document, so a late write of an older version does not bring a deleted document
  // back. Recorded (written to their file before the store is, so that they outlive a crash of
  // the process as the store's writes do) wherever deletions are carried out: by the write path
  // in immediate mode, by the apply of replicated records (every node of a cluster, the raft
  // leader included), and by a staged snapshot; synced to the disk by the maintenance sweep,
  // flushes, raft checkpoints, a snapshot's install and shutdown (Engine::syncDeletions).
  index::tombstones::Store tombstones;
  // Broadcast (under write_mu) whenever entries leave `pending`: a partial update waits on it
  // for the document it reads to be applied.
  sync::Cond pending_cleared;
  // Deferred mode: the index's deletion is logged but not applied yet, so writes to it would
  // be logged after the deletion and then find no index; they are refused instead, and a write
  // that creates indexes on first use creates it anew. `recreation_logged`: a new creation of
  // the name was logged after that deletion. Written with both Engine::mu (exclusive) and
  // write_mu held; read under either.
  bool deletion_logged = false;
  bool recreation_logged = false;

  // One write at a time maps the fields its documents bring (Engine::mapNewFields): held from
  // working out what is new until the mapping change is applied here, so two writes bringing
  // the same field never log two changes of it. Taken before change_mu.
  sync::Mutex dynamic_mu;
  // One metadata change (mapping, settings) of this index at a time; held across the whole
  // change, around write_mu and meta_mu, and taken through lockChange. Snapshots are installed
  // only under it.
  sync::Mutex change_mu;
  // Guarded by change_mu.
  UnmappedSources sources_unmapped;
  // Pins held by metadata changes that wait for change_mu: they touch nothing of the index
  // until they hold it, so they do not keep a rebuilt collection from being swapped in.
  std::atomic<uint32_t> change_waiters{0};
  sync::Mutex meta_mu;      // one writer of meta.json at a time
  sync::Mutex seq_file_mu;  // one writer of seq.json at a time; guards durable checkpoint moves

  std::atomic<size_t> refs{0};
  std::atomic<uint64_t> next_seq{0};
  std::atomic<uint64_t> seq_checkpoint{0};
  std::atomic<uint64_t> docs_since_optimize{0};
  std::atomic<uint64_t> bytes_since_optimize{0};
  std::atomic<uint64_t> mutation_version{0};
  // When documents were last written (monotonic milliseconds; 0: not since the index opened).
  std::atomic<int64_t> last_write_ms{0};
  // Attachments of the search layer, created and freed there.
  std::atomic<search::colcache::IndexCache*> colcache{nullptr};
  std::atomic<search::suggest::Cache*> suggest_cache{nullptr};
  // Held around a library optimise and a background flush; guards flush_watch. A copy of the
  // index directory holds it too, so that neither rewrites the files under the copy.
  sync::Mutex optimize_mu;
  std::atomic<int64_t> last_optimize_ms{0};
  // What the optimiser knows of the index's journal (the changes since the store last wrote its
  // files, which a crash replays): whether the index was opened from disk and not looked at
  // since, the mutation_version its last look saw (none yet) and since when it has not moved
  // (monotonic milliseconds), and what the store said of its journal and documents when it
  // last asked (`known`: nothing was written or flushed since).
  struct FlushWatch {
    bool opened = false;
    uint64_t seen_version = UINT64_MAX;
    int64_t seen_ms = 0;
    bool known = false;
    uint64_t journal = 0;
    uint64_t docs = 0;
    // Since when a due optimisation has waited for the writes to pause (0: it is not waiting).
    int64_t optimize_waiting_ms = 0;
  } flush_watch;
  bool lazy_fts = false;

  // Set when the index has left the registry; the last release then frees the state.
  std::atomic<bool> doomed{false};

  // Takes a pin: the count that keeps the state alive and, unless `slot` says the holder reads no
  // snapshot (SnapshotKeeper::kNoSlot), the epoch slot that keeps the snapshots it may read.
  // Returns the slot Engine::release takes back.
  [[nodiscard]] uint8_t pin(bool reads_snapshots = true) noexcept {
    refs.fetch_add(1, std::memory_order_acq_rel);
    return reads_snapshots ? snapshots.enter() : SnapshotKeeper::kNoSlot;
  }

  // The current metadata snapshot. Stays valid for as long as the state is pinned, also when a
  // newer one is installed meanwhile; needs no lock.
  [[nodiscard]] const MetaSnapshot& snap() const {
    return *snapshot.load(std::memory_order_acquire);
  }
  // Where this index lives under `data_dir`; refers to `data_dir` and this state's uuid.
  [[nodiscard]] index::metastore::IndexLoc loc(std::string_view data_dir) const {
    return {.data_dir = data_dir, .uuid = uuid};
  }
};

class Engine;

// A pin of one open index, as Engine::acquire hands it out: the state stays valid, also through
// a deletion, for as long as the pin lives, and the pin lets go of it when it goes out of scope
// (or at reset()). Movable, not copyable; an empty pin holds nothing. Not for concurrent use; a
// pin may be dropped on any thread.
class Pin {
 public:
  Pin() = default;
  Pin(Pin&& o) noexcept
      : eng_(std::exchange(o.eng_, nullptr)), st_(std::exchange(o.st_, nullptr)), slot_(o.slot_) {}
  Pin& operator=(Pin&& o) noexcept {
    if (this != &o) {
      reset();
      eng_ = std::exchange(o.eng_, nullptr);
      st_ = std::exchange(o.st_, nullptr);
      slot_ = o.slot_;
    }
    return *this;
  }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  ~Pin() { reset(); }

  // Drops the pin now. The last pin of a deleted index frees its state: nothing taken from it
  // may be used afterwards.
  inline void reset() noexcept;

  [[nodiscard]] IndexState* get() const { return st_; }
  IndexState& operator*() const { return *st_; }
  IndexState* operator->() const { return st_; }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend class Engine;
  // Pins `st` (IndexState::pin) for `eng`.
  Pin(Engine* eng, IndexState* st) : eng_(eng), st_(st), slot_(st->pin()) {}

  Engine* eng_ = nullptr;
  IndexState* st_ = nullptr;
  uint8_t slot_ = SnapshotKeeper::kNoSlot;
};

class Engine {
 public:
  enum class OpType : uint8_t { index = 0, create = 1 };
  // How a batch write treats a refused document. `each`: every document stands alone, the
  // others are written. `all_or_nothing`: every document is checked (id, source, mapping,
  // conditions, encoding) before any is written or logged; one refusal refuses the batch, the
  // refused documents carry their errors and every other one Aborted. The accepted documents
  // then go to the store in one call, so a crash keeps all or none of them. `until_refused`:
  // the items are taken in order and the first one refused by the checks (id, source, mapping,
  // conditions) ends the call: every item after it is Aborted and neither written nor logged,
  // those before it are carried out as with `each` (a document the store cannot encode when it
  // is written does not end it).
  enum class BulkMode : uint8_t { each = 0, all_or_nothing = 1, until_refused = 2 };

  struct BulkDocIn {
    std::optional<std::string_view> id{};
    std::string_view source{};
    bool create_only = false;
    std::optional<Precond> precond{};
    std::optional<ExternalVersion> external{};
    // The deletion of the document `id` instead of a write (bulkWriteDocs): no source, and
    // `create_only` does not apply.
    bool remove = false;
    // How fields the document brings and the mapping does not name are typed before it is
    // written (see index/mapping/dynamic.h); null: index::mapping::inferDocument.
    index::mapping::Inference infer = nullptr;
  };
  struct BulkDocOut {
    std::string_view id{};
    // A deletion: the version it leaves (the one a client keeps, else the stored one + 1).
    int64_t version = 0;
    uint64_t seq = 0;
    std::optional<Err> err{};
    bool created = false;
    bool deleted = false;  // a deletion that found its document
    // With some errors (BadId, BadDocument, VersionConflict): what exactly is wrong, for the
    // client; empty when the error's usual text says it all. With Engine or NoSpace from a
    // failed store write: the store's text of the failure. In the caller's arena.
    std::string_view reason{};
  };
  struct IndexResult {
    std::string_view id{};
    int64_t version = 0;
    uint64_t seq = 0;
    bool created = false;
  };
  struct BulkDelIn {
    std::string_view id{};
    std::optional<Precond> precond{};
    std::optional<ExternalVersion> external{};
  };
  struct BulkDelOut {
    std::optional<Err> err{};
    bool deleted = false;
    std::string_view reason{};  // as BulkDocOut::reason
    uint64_t seq = 0;           // the deletion's sequence number (when one was made)
    int64_t version = 0;        // the version the deletion leaves (when one was made)
  };
  struct GetResult {
    std::string_view source{};
    int64_t version = 0;
    int64_t seq = 0;
  };
  struct IndexDocReq {
    std::string_view index{};
    std::optional<std::string_view> id{};
    std::string_view source{};
    OpType op = OpType::index;
    std::optional<Precond> precond{};
    std::optional<ExternalVersion> external{};
    // When set, receives the refusal's text of a failed write (BulkDocOut::reason).
    std::string_view* reason = nullptr;
    index::mapping::Inference infer = nullptr;  // as BulkDocIn::infer
  };

  struct OptimizeThresholds {
    struct Decision {
      bool fire = false;
      bool emergency = false;
    };
    struct Inputs {
      uint64_t docs = 0;
      uint64_t bytes = 0;
      uint64_t segments = 0;
      int64_t now_ms = 0;
      int64_t last_ms = 0;
    };
    uint64_t docs = 100000;
    uint64_t bytes = uint64_t{256} << 20;
    uint64_t segments = 8;
    int64_t min_gap_ms = 180000;
    uint64_t emergency_segments = 16;
    // Background flushes (see FlushWatch), built beside the index so that writes go on. A flush
    // rewrites the index's files whole, so it is worth its cost once a crash would replay much:
    // its journal holds flush_docs changes and a 1/flush_share part of its documents, writes
    // going on or not (so that a crash during a load replays a bounded part of it, while a load
    // is written out a few times only: each time the index has about doubled); no write
    // has come for flush_quiet_ms and the journal holds flush_quiet_docs changes (at least a
    // hundredth of the index); any change has waited flush_idle_ms of quiet; or the index was
    // just opened with flush_open_docs changes in its journal (a replay, written back at once:
    // the store has its image ready).
    int64_t flush_quiet_ms = 20000;
    uint64_t flush_quiet_docs = 1000;
    int64_t flush_idle_ms = 300000;
    uint64_t flush_docs = 100000;
    uint64_t flush_share = 2;
    uint64_t flush_open_docs = 10000;
    // An optimisation that is due waits while the index is being written (a write came in the
    // last optimize_quiet_ms): it would take the core and the locks the writers need, and a bulk
    // load would leave it behind at once. An index written without such a pause is optimised
    // all the same once it has waited min_gap_ms; a store over emergency_segments never waits.
    int64_t optimize_quiet_ms = 5000;

    // Whether an optimise is due: `fire` once min_gap_ms has passed since the last one and any
    // of the docs, bytes or segments thresholds is reached; `emergency` at emergency_segments
    // (0: never) whatever the gap, so a store piling up segments is not left waiting.
    [[nodiscard]] Decision decide(const Inputs& in) const;
  };

  static constexpr std::string_view VERSION_SEQ_FIELDS[] = {"_version", "_seq"};
  static constexpr std::string_view GET_DOC_FIELDS[] = {"_source", "_version", "_seq"};

  // While set on a thread, nothing is handed to the op sink and the deferred short cuts are off.
  static thread_local bool suppress_emit;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- registry and lifecycle ----
  struct InitOptions {
    // Leave the listed indexes recovering for recoverIndexes, which the caller runs (the
    // server does, on a thread of its own, while it listens); otherwise init opens them all
    // before it returns.
    bool open_later = false;
  };
  // Opens the data directory: reads or creates the cluster metadata, writes it back and enters
  // every listed index as recovering (known, refused as Unavailable with a reason that says so,
  // never created over), then, unless `open_later`, opens them (recoverIndexes). An index that
  // fails to open is reported on standard error and kept known but not open (see `unopened`);
  // running out of memory while init opens them fails the whole start with OutOfMemory.
  [[nodiscard]] static std::expected<std::unique_ptr<Engine>, Err> init(std::string_view data_dir,
                                                                        InitOptions opts);
  [[nodiscard]] static std::expected<std::unique_ptr<Engine>, Err> init(std::string_view data_dir) {
    return init(data_dir, InitOptions{});
  }
  struct RecoveryOptions {
    // Indexes opened at once; 0: half the machine's cores, at least 2 and at most 4.
    size_t threads = 0;
    // Test hook: runs on the opening thread right before an index's store is opened, with the
    // index's name; it may block to hold that open. Absent in the server unless configured.
    std::function<void(std::string_view index)> before_open{};
  };
  struct RecoverySummary {
    size_t opened = 0;
    size_t failed = 0;           // left known but not open (see `unopened`)
    bool out_of_memory = false;  // one of the failures was for memory
  };
  // Opens every index that is recovering, biggest on disk first, several at once, and blocks
  // until each is open or has failed (a failed one is retried by retryUnopened, as any index
  // that did not open). Says on standard output when each open starts and ends (name,
  // documents, seconds) and sums up once all are done; a failure goes to standard error as
  // init's warning line. Once closeForShutdown has begun no further open starts, and none is
  // registered (the process ends). An index deleted while it waits is not opened; one deleted
  // while it opens is closed and its directory removed. Takes mu briefly around each open.
  RecoverySummary recoverIndexes(const RecoveryOptions& opts);
  // Indexes entered by init that are still opening. Takes mu shared.
  [[nodiscard]] size_t recoveringCount();
  // Whether indexes entered by init are still opening (recoverIndexes has not finished them):
  // the cluster's measure of a node that cannot take every write yet. Takes no lock.
  [[nodiscard]] bool openingAtStart() const {
    return opening_at_start.load(std::memory_order_acquire);
  }
  // The names a request over every index ("_all", "*") reaches: the open indexes and those
  // still recovering (whose requests then answer that they are), not those that failed to
  // open. Takes mu shared.
  [[nodiscard]] std::vector<std::string> allIndexNames();
  // Opens the index `uuid` from disk and registers it as `name`, its sequence numbers resuming
  // kSeqSlack above the durable checkpoint. Errors: MetaMissing (meta.json unreadable), those
  // of buildSnapshot, the store's own open error (from_store), IndexAlreadyExists (the name was
  // taken meanwhile, also by an index that is not open; nothing replaced), OutOfMemory. Takes
  // mu for writing only to register.
  [[nodiscard]] std::expected<void, OpenError> openExisting(std::string_view name,
                                                            std::string_view uuid);
  // Tries again to open `name` (or the index an alias names) when it is known but not open:
  // success when it is open afterwards (also when it already was). Errors: IndexNotFound (no
  // such index), Unavailable (it still fails; its reason is updated and parked for
  // unavailableReason), OutOfMemory. The open runs without mu; one try per index at a time.
  [[nodiscard]] std::expected<void, Err> retryOpen(std::string_view name);
  // retryOpen for every index that is not open (a background chore); failures stay recorded.
  void retryUnopened();
  // Why the last Unavailable of this thread was given (what acquire or retryOpen refused), for
  // the answer to the client; "" when none was. Like the store binding's parked error text,
  // it is per thread, so concurrent refusals do not mix.
  [[nodiscard]] static std::string_view unavailableReason();
  // Pins the index `name` (or the index an alias names): the state stays valid, also through a
  // deletion, while the returned pin lives. Unavailable for an index that is known but not
  // open (its reason parked for unavailableReason), IndexNotFound otherwise. Takes mu shared,
  // briefly; callable from any thread.
  [[nodiscard]] std::expected<Pin, Err> acquire(std::string_view name);
  // Whether `name` is a registered index, or an alias of one; an index that is known but not
  // open counts (it is never created over). Takes mu shared.
  [[nodiscard]] bool exists(std::string_view name);
  // As exists, except that in deferred mode an index whose deletion is logged but not applied
  // no longer counts: a write would find it gone. Takes mu shared.
  [[nodiscard]] bool existsForWrite(std::string_view name);
  // Live documents of the index (aliases resolve), as the store counts them; pending deferred
  // writes are not included. Errors: IndexNotFound; Engine (the store cannot count).
  [[nodiscard]] std::expected<uint64_t, Err> docCount(std::string_view name);
  // Creates an index from `body` ({"settings", "mappings", "aliases"}, all optional; "aliases"
  // names the aliases the index gets, {ALIAS: {...}}, which the caller has checked for
  // properties it cannot honour) and logs a create_index record that carries the aliases too.
  // Returns the new index's UUID (in `arena`). In deferred mode nothing
  // is created here: the record is only logged, the index appears when it is applied, and the
  // UUID returned is not the one it will get.
  // Errors: BadMapping (invalid name, mappings that do not parse, "aliases" not an object or
  // naming an invalid alias or the index itself); IndexAlreadyExists (also for an index that is
  // known but not open, and for an alias named like an index);
  // AliasExists (an alias has the name: the index would hide it; a replicated creation, which
  // this node must follow, drops that local alias instead); TooManyFields when the mappings define
  // more fields than the settings' "index.mapping.total_fields.limit" (default 1000, capped by
  // max_total_fields) allows, or when that setting asks for more than max_total_fields
  // (fields_cap set); Engine (the collection or a metadata file could not be written; nothing is
  // left behind), NoSpace instead when a metadata file found the disk full; OutOfMemory. Holds mu
  // for writing throughout, so creations and deletions never interleave.
  [[nodiscard]] std::expected<std::string_view, MappingErr> createIndex(
      std::pmr::memory_resource& arena, std::string_view name, std::optional<json::Value> body);
  // Deletes the index `name` (aliases do not resolve) with the aliases that name it, so a later
  // index of that name starts without them, and logs a delete_index record. An index that is
  // known but not open is deleted too (its directory goes). In deferred mode it is
  // only logged, and deleted when the record is applied. The index leaves the registry at once; the
  // call then waits (about ten seconds at most, without mu; a few milliseconds when the deletion
  // is applied from the log, whose later records must not wait on requests) for earlier pins to
  // drop, and a pin still held after that frees the state at its release. A failed cluster-metadata
  // rewrite is not an error: the stale entry fails to open at the next start. Errors: IndexNotFound
  // only.
  [[nodiscard]] std::expected<void, Err> deleteIndex(std::pmr::memory_resource& arena,
                                                     std::string_view name);
  // Writes are visible to searches as soon as they return, so a refresh only checks that the
  // index (or alias) exists; one that is known but not open is tried again (retryOpen).
  // Errors: IndexNotFound, Unavailable, OutOfMemory.
  [[nodiscard]] std::expected<void, Err> refreshIndex(std::string_view name);
  // Adds the fields of `mappings` ({"properties": ...}) to the index `name` (aliases do not
  // resolve). Added numbers, booleans, dates, keywords and texts get a column of the live
  // collection, filled from the stored sources of the documents that already hold them (read
  // from the sources until then); other added fields, and those the store refuses, are kept
  // only in the stored source. Existing
  // fields keep their definitions; a type change is BadMapping, and a merged mapping over the
  // index's total-fields limit (capped by max_total_fields) is TooManyFields (nothing
  // changes). Installs a new snapshot, rewrites meta.json and logs a put_mapping record with
  // the request as received. The new columns are added in one schema change, under the
  // index's change_mu with the index pinned: other indexes are not held up. Engine::mu is
  // taken only briefly, and for writing only to swap in the rebuilt collection of an index
  // without documents (which happens only while nobody else has it pinned).
  [[nodiscard]] std::expected<void, MappingErr> putMapping(std::pmr::memory_resource& arena,
                                                           std::string_view name,
                                                           const json::Value& mappings);
  // putMapping of an index the caller has pinned (`st`), known to the log as `name`.
  [[nodiscard]] std::expected<void, MappingErr> changeMapping(std::pmr::memory_resource& arena,
                                                              IndexState& st, std::string_view name,
                                                              const json::Value& mappings);
  // Makes `changes` the index's settings (settingsWith each, in order), all or none, for
  // what starts after the call; `name` may be an alias. The caller has checked the values;
  // the engine checks only the total-fields limit: one above max_total_fields is
  // TooManyFields with fields_cap set (lowering it below the fields the index maps already is
  // allowed: it refuses the next change that adds fields), and one that is no non-negative
  // integer BadDocument. Rewrites meta.json before installing the new snapshot, so a failed
  // write (WriteFailed, NoSpace) changes nothing, and logs one put_settings record
  // ({"index.PATH": value or null, ...}), which replicas apply the same way; in deferred mode
  // it is only logged, and carried out when applied.
  [[nodiscard]] std::expected<void, MappingErr> putSettings(std::pmr::memory_resource& arena,
                                                            std::string_view name,
                                                            std::span<const SettingChange> changes);
  // putSettings of the k-NN search width, "knn.algo_param.ef_search", and of the total-fields
  // limit, "mapping.total_fields.limit".
  [[nodiscard]] std::expected<void, MappingErr> putKnnEfSearch(std::pmr::memory_resource& arena,
                                                               std::string_view name,
                                                               std::optional<int32_t> ef);
  [[nodiscard]] std::expected<void, MappingErr> putTotalFieldsLimit(
      std::pmr::memory_resource& arena, std::string_view name, std::optional<int64_t> limit);
  // Checkpoints and closes every index, several at once (each close writes what the store holds
  // in memory); pinned collections are waited for a bounded time and left open when still
  // pinned. Stops recoverIndexes from starting or registering any further open. Holds mu and
  // every index's write_mu from the calling thread until the process ends.
  void closeForShutdown();
  // An immutable snapshot of `meta`: owns copies of its texts and trees, with the parsed field
  // table, the analysis settings applied and the source-only fields marked. The caller installs
  // it. Errors: BadMapping (mappings do not parse), Engine (a tree cannot be copied),
  // OutOfMemory. Takes no lock.
  [[nodiscard]] std::expected<std::unique_ptr<MetaSnapshot>, Err> buildSnapshot(
      const index::metastore::IndexMeta& meta);
  // Rewrites the cluster metadata file (cluster uuid, index list with the indexes that are not
  // open, aliases) from memory; the store's error when that fails, memory unchanged.
  // Requires: mu held for writing.
  [[nodiscard]] std::expected<void, index::metastore::Err> saveClusterMetaLocked(
      std::pmr::memory_resource& arena);
  // As saveClusterMetaLocked, with `alias_table` written in place of the current aliases (a
  // change not yet installed). Requires: mu held for writing.
  [[nodiscard]] std::expected<void, index::metastore::Err> writeClusterMetaLocked(
      std::pmr::memory_resource& arena, const StrMap<std::string>& alias_table);
  // Rewrites meta.json from the current snapshot with the current next sequence number (and,
  // with lazy full-text, the built columns). A failure is dropped: the next rewrite records the
  // state again. Takes st.meta_mu (then fts_mu and seq_file_mu briefly); st must be pinned.
  void saveMeta(IndexState& st);
  // Hands records to the op sink, unless there is none or this thread suppresses emission; the
  // log sequence is not waited for. Document writes call these with the index's write_mu held,
  // so one index's records reach the log in sequence order.
  // Hand records to the op sink; the (last) sequence it assigned, 0 when nothing was logged.
  uint64_t emitOp(const oprecord::Record& rec);
  uint64_t emitOps(std::span<const oprecord::Record> recs);
  // Logs an index-level change (mapping, settings) under the registry lock (shared), so the
  // record never follows the index's deletion, applied or only logged; IndexNotFound when the
  // index is being deleted.
  [[nodiscard]] std::expected<void, Err> emitIndexChange(IndexState& st,
                                                         const oprecord::Record& rec);
  // A deferred write the log refused is no longer pending. Requires: st.write_mu held.
  void dropPendingLocked(IndexState& st, std::span<const oprecord::Record> recs);
  // Makes the index's next sequence number durable in seq.json when it is above the durable
  // checkpoint; a failed write leaves the checkpoint where it was. Takes st.seq_file_mu.
  void checkpointSeq(IndexState& st);
  // checkpointSeq, but only once the numbers handed out reach checkpoint + kSeqSlack, so
  // ordinary writes rewrite seq.json once per kSeqSlack numbers.
  void maybeCheckpointSeq(IndexState& st);
  // Makes sure numbers below `end` are covered by the durable checkpoint before any of them is
  // written, so a crash cannot lead to their reuse; a checkpoint written for that covers the
  // next kSeqBatchesAhead batches of the same size too. When the checkpoint that needs cannot
  // be written the numbers must not be used: NoSpace (disk full), WriteFailed, OutOfMemory.
  // Takes st.seq_file_mu.
  [[nodiscard]] std::expected<void, Err> reserveSeq(IndexState& st, uint64_t end);
  // Registered index names, for background chores.
  [[nodiscard]] std::vector<std::string> indexNames();
  // The uuids of every index, open or not. Takes mu shared.
  [[nodiscard]] std::vector<std::string> indexUuids();
  // Registered indexes (aliases not counted). Takes mu shared.
  [[nodiscard]] size_t indexCount();

  // ---- aliases and listings ----
  // Texts of these records live in the arena passed to the call that returns them.
  struct IndexInfo {
    std::string_view name{};
    std::string_view uuid{};
    uint64_t docs = 0;
  };
  struct AliasPair {
    std::string_view alias{};
    std::string_view index{};
  };
  // An index that is known but not open.
  struct UnopenedInfo {
    std::string_view name{};
    std::string_view uuid{};
    std::string_view error{};   // the name of the error of its last try ("ResourceExhausted")
    std::string_view reason{};  // OpenError::reason of its last try, or that it is recovering
    bool recovering = false;    // still being opened at start-up (error and reason say so)
  };
  // The indexes that are known but not open, unsorted, texts in `arena`. Takes mu shared.
  [[nodiscard]] std::vector<UnopenedInfo> unopenedIndices(std::pmr::memory_resource& arena);
  struct IndexMetric {
    std::string_view name{};
    uint64_t docs = 0;
    uint64_t segments = 0;
    size_t fts_materialized = 0;
  };
  // One change of the alias table.
  struct AliasAction {
    enum class Kind : uint8_t { add, remove };
    Kind kind = Kind::add;
    std::string_view alias{};
    // add: the index the alias is to name (an index name; an alias is refused as target).
    // remove: when set, only an alias of this index (named directly or through another of its
    // aliases) is removed.
    std::optional<std::string_view> index{};
  };
  struct AliasActionError {
    Err err = Err::Engine;
    size_t at = 0;  // the action that failed (the last one when the file was not written)
  };
  // Applies `actions` in order as one change: all of them, or none when any fails. An add
  // points the alias at its index (replacing an alias of that name); a remove takes it away.
  // The result is written to the cluster metadata once, atomically, before it becomes the
  // table, so neither a failed write nor a crash leaves part of the change. The change is
  // logged as one alias_change record of what it sets and unsets; in deferred mode it is only
  // logged, and made when the record is applied. Errors: BadMapping (invalid alias name),
  // IndexNotFound (an add's index is no index, or a remove finds no such alias, or not of its
  // index), IndexAlreadyExists (an index has the alias's name), Engine or NoSpace (the
  // cluster metadata could not be written). Takes mu for writing.
  [[nodiscard]] std::expected<void, AliasActionError> applyAliasActions(
      std::pmr::memory_resource& arena, std::span<const AliasAction> actions);
  // applyAliasActions of one add.
  [[nodiscard]] std::expected<void, Err> addAlias(std::pmr::memory_resource& arena,
                                                  std::string_view alias, std::string_view index);
  // applyAliasActions of one remove of `alias`, whatever it names.
  [[nodiscard]] std::expected<void, Err> removeAlias(std::pmr::memory_resource& arena,
                                                     std::string_view alias);
  // applyAliasActions of one remove of `alias` from `index`.
  [[nodiscard]] std::expected<void, Err> removeAliasOf(std::pmr::memory_resource& arena,
                                                       std::string_view alias,
                                                       std::string_view index);
  // Applies a logged alias change (a record received, or a snapshot's table): aliases it sets
  // to an index that is no index (deleted since), or under a name that is now an index's, are
  // passed over, as the later records that removed them would have them, so that applying a
  // stretch of the log again leaves the table as it was. Nothing is logged. Errors: Engine or
  // NoSpace (the cluster metadata could not be written; nothing changed). Takes mu for writing.
  [[nodiscard]] std::expected<void, Err> applyAliasChange(std::pmr::memory_resource& arena,
                                                          const TableChange& c);
  // The alias table now, owned copies; for a snapshot. Takes mu shared.
  [[nodiscard]] TableChange aliasTable();

  // ---- index templates (kept by template_keeper) ----
  // Stores the template `name` with `body` (JSON text), in place of one of that name or after
  // the others, and logs a template_change record; in deferred mode it is only logged, and
  // stored when the record is applied. Errors: Engine (no template keeper), NoSpace,
  // WriteFailed (nothing stored). Takes template_mu.
  [[nodiscard]] std::expected<void, Err> putTemplate(std::string_view name, std::string_view body);
  // Removes the template `name` and logs it, as putTemplate. Errors: IndexNotFound (no such
  // template), and those of putTemplate.
  [[nodiscard]] std::expected<void, Err> deleteTemplate(std::string_view name);
  // Applies a logged template change (a record received, or a snapshot's templates); removing
  // a template that is not there is no error. Nothing is logged. Errors: as the keeper's.
  [[nodiscard]] std::expected<void, Err> applyTemplateChange(const TableChange& c);
  // Every template in store order, as a whole-table change (empty without a keeper).
  [[nodiscard]] TableChange templateTable();

  // The index a name stands for: the name itself for an index, the target for an alias (also
  // when that index has gone since); none for a name that is neither.
  [[nodiscard]] std::optional<std::string> resolveName(std::string_view name);
  // The distinct indexes `names` stand for, in the order first named: an index name is itself,
  // an alias its index, so a list naming one index twice (also through an alias) gives it
  // once. On a name that is neither (or an alias whose index is gone), its position in
  // `names`. Takes mu shared.
  [[nodiscard]] std::expected<std::vector<std::string>, size_t> resolveIndexes(
      std::span<const std::string_view> names);
  // Every alias with its index, unsorted, texts in `arena`. Errors: OutOfMemory. Takes mu.
  [[nodiscard]] std::expected<std::vector<AliasPair>, Err> listAliases(
      std::pmr::memory_resource& arena);
  // Both listings follow the registry's (unsorted) order and count documents outside the
  // registry lock, under a pin; a collection that cannot count reports 0.
  [[nodiscard]] std::expected<std::vector<IndexInfo>, Err> listIndices(
      std::pmr::memory_resource& arena);
  [[nodiscard]] std::expected<std::vector<IndexMetric>, Err> indexMetrics(
      std::pmr::memory_resource& arena);
  struct MetaView {
    std::string_view name{};  // the index's own name, also when an alias was given
    std::string_view uuid{};
    json::Value settings{};
    json::Value mappings{};
    int64_t created_ms = 0;
  };
  // A copy of the index's current metadata in `arena`, for answers; aliases resolve.
  [[nodiscard]] std::expected<MetaView, Err> getMeta(std::pmr::memory_resource& arena,
                                                     std::string_view name);

  // ---- clones and whole-index copies ----
  struct CloneReq {
    std::string_view source{};  // index or alias
    std::string_view target{};  // a new index name
    // Called once the target's creation is made (or, in deferred mode, logged) and before any
    // document is copied: in deferred mode the caller waits here until the creation is applied
    // on this node, since the copies are written to the target. False ends the clone there
    // (Unavailable); the caller knows why.
    std::function<bool()> created{};
    // The target's own settings, over the source's (settingsWith each, in order); the caller
    // has checked them as settings of a creation.
    std::span<const SettingChange> settings{};
    // The aliases the target is made with ({ALIAS: {...}}), as createIndex takes them (and
    // logs them with the creation); the caller has checked them as those of a creation.
    std::optional<json::Value> aliases{};
  };
  // Creates `target` with the source's mappings and settings (a write block of the source
  // left out, req.settings put over them) and copies every document into it in batches of
  // kCloneBatch; a write block req.settings give the target is set once the copy is done.
  // The copies are fresh writes of the target (versions from 1, the target's own sequence
  // numbers) and are logged like any other write. Not atomic: a failure after the creation
  // leaves the target with the batches copied so far.
  // Errors: those of getMeta, createIndex, bulkGetDocs and bulkIndexDocs; Engine; Unavailable
  // (req.created said no).
  [[nodiscard]] std::expected<void, Err> cloneIndex(std::pmr::memory_resource& arena,
                                                    const CloneReq& req);

  struct SnapshotReq {
    std::string_view index{};     // index or alias
    std::string_view dest_dir{};  // full path of the copy; whatever is there is replaced
  };
  struct SnapshotIndexInfo {
    std::string_view name{};  // the index's own name, also when an alias was given
    std::string_view uuid{};
    uint64_t docs = 0;  // live count at copy time; 0 when the store cannot say
    json::Value mappings{};
    json::Value settings{};
    int64_t created_ms = 0;
  };
  // Copies the index directory (metadata, sequence checkpoint, collection) to `dest_dir` with
  // the index's writers held off, and checks that the copy opens. Symbolic links are never
  // followed: a link in the index directory fails the copy, and a link at `dest_dir` is
  // replaced rather than written through. A destination overlapping the index directory is
  // refused. Errors: IndexNotFound; Engine (flush, copy or metadata read failed; a failed
  // copy is removed); NoSpace (the copy found the disk full; removed too); OutOfMemory.
  [[nodiscard]] std::expected<SnapshotIndexInfo, Err> snapshotIndex(
      std::pmr::memory_resource& arena, const SnapshotReq& req);

  // Deletes every index locally, logging nothing (also in deferred mode); aliases stay, for
  // the indexes the records applied next create again.
  void resetAllIndices(std::pmr::memory_resource& arena);

  // Finishes a swap of staged indexes (see engine/local/staging.h) that a crash cut short:
  // makes the registry exactly `listing` (name, uuid), keeping what is open under the same
  // uuid, opening the rest from their directories (one that fails stays known but not open),
  // and deleting every other index; with `alias_table` (a whole table), that becomes the alias
  // table in the same write. Errors: Engine, NoSpace (the cluster metadata could not be
  // written; nothing changed), OutOfMemory. Takes mu for writing.
  [[nodiscard]] std::expected<void, Err> adoptIndexes(
      std::span<const std::pair<std::string, std::string>> listing,
      const std::optional<TableChange>& alias_table = std::nullopt);
  // Removes the directories of `uuids` that no index (open or not) has: a staging that never
  // completed, or what a swap cut short left of the indexes it replaced. Takes mu shared.
  void removeUnlisted(std::span<const std::string> uuids);

  struct RestoreReq {
    std::string_view source_dir{};  // a copy made by snapshotIndex
    std::string_view target{};      // the new index's name
  };
  // Why a restore failed: its kind, and the reason text for the client (one of the kRestore*
  // texts below).
  struct RestoreError {
    enum class Kind : uint8_t {
      BadName,      // the target is no valid index name
      Exists,       // an index already has the target's name
      AliasExists,  // an alias has the target's name (the index would hide it)
      Failed,       // the copy could not be read, copied, opened or registered
      NoSpace,      // the copy or its metadata found the disk full
    };
    Kind kind = Kind::Failed;
    std::string_view reason{};
  };
  static constexpr std::string_view kRestoreBadName = "invalid target index name";
  static constexpr std::string_view kRestoreExists =
      "cannot restore over an existing open index; delete it or use "
      "rename_pattern/rename_replacement";
  static constexpr std::string_view kRestoreFailed =
      "failed to restore an index from the repository";
  // Why an index may not be made under an alias's name (restore, and every other creation).
  static constexpr std::string_view kAliasNameTaken = "an alias with the same name already exists";
  static constexpr std::string_view kRestoreNoSpace =
      "failed to restore an index from the repository: no space left on device";
  // Why restoreIndex would refuse `req` as things stand, without changing anything: the target
  // is no index name, names an index or an alias, or the copy's metadata cannot be read. A
  // restore of several indexes asks this of each before it installs the first.
  [[nodiscard]] std::optional<RestoreError> restoreRefusal(std::pmr::memory_resource& arena,
                                                           const RestoreReq& req);
  // Installs a copy as a new open index under a fresh UUID, keeping its creation time,
  // settings, mappings, source-only fields and sequence numbers. Nothing is logged. A failure
  // before registration removes the copied directory; a failed cluster-metadata write leaves
  // the index open and registered. A link at `source_dir` or inside it fails the restore.
  [[nodiscard]] std::expected<void, RestoreError> restoreIndex(std::pmr::memory_resource& arena,
                                                               const RestoreReq& req);

  // ---- writes ----
  // Every document write of a client (those below, and partial updates) is refused whole with
  // WriteBlocked while the index's settings block writes; what is applied from the log is not,
  // since its write was taken before the block.
  //
  // Writes one document (through bulkIndexDocs); a missing id gets a fresh UUID. The document's
  // own error becomes the call's error, its reason text going to req.reason. Errors:
  // IndexNotFound (BadDocument instead when the source is no JSON object), BadId, BadDocument,
  // DocumentConflict (create of an existing id), VersionConflict, EmbeddingFailed, Engine,
  // OutOfMemory. Texts of the result live in `arena`.
  [[nodiscard]] std::expected<IndexResult, Err> indexDoc(std::pmr::memory_resource& arena,
                                                         const IndexDocReq& req);
  // Writes `docs` into the index `index` (aliases resolve): one result per input, in input
  // order, texts in `arena`. Missing vectors are embedded first, without the write lock; then
  // st.write_mu is held over the version checks, the numbering, the store writes and the
  // logging, so writes of one index are serialised and logged in sequence order. A repeated id
  // builds on its earlier occurrence in the batch. Per document: BadId, BadDocument,
  // DocumentConflict, VersionConflict, Engine (the store refused it), NoSpace (the store found
  // the disk full), OutOfMemory. For the whole call: IndexNotFound, Unavailable (the index is
  // known but not open), EmbeddingFailed, Engine (stored versions unreadable), NoSpace or
  // WriteFailed (the sequence checkpoint the batch needs could not be written; nothing is
  // written), OutOfMemory. In
  // deferred mode nothing is written: each write is logged and held as pending, its result
  // giving the version and sequence number it will have.
  [[nodiscard]] std::expected<std::vector<BulkDocOut>, Err> bulkIndexDocs(
      std::pmr::memory_resource& arena, std::string_view index, std::span<const BulkDocIn> docs,
      BulkMode mode = BulkMode::each);
  // The first document of a batch's results that was refused for itself (not Aborted), or
  // nullptr when none was.
  [[nodiscard]] static const BulkDocOut* firstRefused(std::span<const BulkDocOut> out);
  // bulkIndexDocs of writes and deletions of one index together (`remove` items, each as
  // bulkDeleteDocs takes it), carried out in the order given: each item finds its document as
  // the items before it left it, the store is written in batches that mix both kinds, and the
  // records are logged in that order. So a request that interleaves writes and deletions costs
  // what one of writes alone costs. A deletion's result has `deleted` and `seq` as
  // bulkDeleteDocs gives them, and its `id`. Errors for the whole call as bulkIndexDocs, with
  // the store's text where a store read failed.
  [[nodiscard]] std::expected<std::vector<BulkDocOut>, Error> bulkWriteDocs(
      std::pmr::memory_resource& arena, std::string_view index, std::span<const BulkDocIn> items,
      BulkMode mode = BulkMode::each);
  // "no space left on device" when the call or any of its documents was refused for a full
  // disk, else empty. That is the server's trouble, not the documents': every port answers it
  // as a server error (500) naming this cause.
  [[nodiscard]] static std::string_view noSpaceCause(
      const std::expected<std::vector<BulkDocOut>, Err>& out);
  // Deletes one document by id: true when one was deleted, false when none had the id (also for
  // the empty id). Errors: IndexNotFound, BadId, Engine, OutOfMemory. As bulkDeleteDocs.
  [[nodiscard]] std::expected<bool, Err> deleteDoc(std::pmr::memory_resource& arena,
                                                   std::string_view index, std::string_view id);
  // Deletes `ids` from the index `index` (aliases resolve), unconditionally: one result per id,
  // in order; `deleted` says whether a document went, `seq` gives the number the deletion
  // took (a missing document takes none) and `version` the version it leaves, which the
  // index remembers for its gc_deletes window (IndexState::tombstones). The empty id finds
  // nothing; other ids the store cannot hold are BadId; a repeated id is deleted by its first
  // occurrence. A failed store delete is Engine for each id of it, and deletions that could not
  // be remembered are NoSpace or WriteFailed (not made). Call errors: IndexNotFound, Engine
  // (stored versions unreadable, with the store's text), OutOfMemory. Holds st.write_mu over
  // the check, the delete and the logging. In deferred mode the deletions are logged and held
  // as pending instead (and remembered when applied).
  [[nodiscard]] std::expected<std::vector<BulkDelOut>, Error> bulkDeleteDocs(
      std::pmr::memory_resource& arena, std::string_view index,
      std::span<const std::string_view> ids);
  // Deletions with conditions: one whose condition fails is VersionConflict and deletes nothing
  // (and, with BulkMode::until_refused, none after it is carried out: each of those is Aborted).
  // A deletion with a version the client keeps is checked against a remembered deletion of a
  // missing document too, and one of a missing document is made all the same (`deleted`
  // false): it takes a number, is logged and leaves its version remembered, so that a write
  // of an older version that arrives after it is refused.
  [[nodiscard]] std::expected<std::vector<BulkDelOut>, Error> bulkDeleteDocs(
      std::pmr::memory_resource& arena, std::string_view index, std::span<const BulkDelIn> dels,
      BulkMode mode = BulkMode::each);
  // Deletes every document of the index matching `filter` (an expression in the store's
  // filter language, built by the caller) and returns how many went; logs a delete_by_filter
  // record when any did. In deferred mode nothing is deleted: the record is logged and the
  // count is of the documents matching now (at most 5,000,000). Errors: IndexNotFound, Engine
  // (a store call failed; with the store's text). Holds st.write_mu throughout.
  [[nodiscard]] std::expected<uint64_t, Error> deleteByFilterCounted(std::string_view index,
                                                                     std::string_view filter);
  // Deferred mode: waits until none of `ids` of the index has a logged, unapplied write, so a
  // read of the store sees each as last written; false at the deadline (monotonic). True at
  // once otherwise. Takes the index's write_mu.
  [[nodiscard]] bool awaitApplied(std::string_view index, std::span<const std::string_view> ids,
                                  uint64_t deadline_ns);
  // Where a read-then-write request (a delete by query) begins: `floor`, the index's next
  // sequence number, read under st.write_mu, so every write numbered below it that is not
  // `pending` is in the store (a write takes its number and reaches the store under that
  // lock); and in deferred mode the logged writes numbered below it the store does not hold
  // yet, by id with the number each will have. A document a later read finds with an older
  // number is then the version a read in between met, unless it is one of those. Takes
  // st.write_mu.
  struct SeqFloor {
    int64_t floor = 0;
    StrMap<uint64_t> pending;
  };
  [[nodiscard]] SeqFloor storedSeqFloor(IndexState& st);
  // `docs` with the vectors the mapping embeds from another field filled in where a document
  // lacks them, by one service call per such field; changed sources are rewritten in `arena`.
  // Unchanged when no embedding service is configured or available. Errors: EmbeddingFailed
  // (the service failed or answered a wrong count), OutOfMemory. `st` must be pinned; takes no
  // lock, and since the service call may be slow, must not be called with write_mu held.
  [[nodiscard]] std::expected<std::vector<BulkDocIn>, Err> enrichDocs(
      std::pmr::memory_resource& arena, const IndexState& st, std::span<const BulkDocIn> docs);
  // Records a logged but not yet applied write of `id`, replacing an earlier one. Errors:
  // OutOfMemory (nothing recorded). Requires: st.write_mu held.
  [[nodiscard]] std::expected<void, Err> putPendingLocked(IndexState& st, std::string_view id,
                                                          const PendingDoc& doc);

  // ---- partial updates ----
  // One partial update of updateDocs.
  struct UpdateIn {
    std::string_view id{};
    // The client's own condition: the update goes through only while the document is at this
    // sequence number (with primary term 1); otherwise VersionConflict, without another try.
    std::optional<Precond> precond{};
    index::mapping::Inference infer = nullptr;  // as BulkDocIn::infer
  };
  // A partial update's merge: the new source of update `i` (a JSON text that lives in the
  // arena given to updateDocs) built from the document as it is now (none when absent), or
  // nothing when the update writes nothing (the caller keeps why). Called again for the same
  // `i` when the document changed between its read and its write; the last call counts.
  using UpdateMerge =
      std::function<std::optional<std::string_view>(size_t i, const std::optional<GetResult>& cur)>;
  // How long a partial update may take to settle: waiting for the other updates of its
  // document, for the document's logged writes to be applied (deferred mode), and reading and
  // merging again after a write that came between.
  static constexpr std::chrono::seconds kUpdateSettleTime{10};
  // Partial updates of documents of the index `index` (aliases resolve), in order. Each reads
  // its document, merges it (`merge`) and writes the result on condition that the document is
  // still as read: a write that came between makes it read and merge again, so no write made
  // meanwhile is lost. Updates of one document never overlap, on any road that comes here: an
  // update claims its document from before the read until after the write, and in deferred
  // mode first waits until the document's logged writes are applied, so it reads the document
  // as last written. A repeated id builds on its earlier occurrence. One result per update:
  // none when the last merge wrote nothing, else the write's result (as bulkIndexDocs), where
  // an update that could not settle within kUpdateSettleTime is VersionConflict with a reason.
  // Errors of the whole call, nothing written: IndexNotFound, Unavailable, Engine (a read
  // failed, with the store's text), and those of bulkIndexDocs; a call that already wrote
  // gives the rest of its updates the error instead. With BulkMode::all_or_nothing the merged
  // documents are written as one all-or-nothing batch (read and merged again, all of them,
  // when a concurrent write overtook any): either every update that writes is written, or
  // none is and the refused ones carry their errors, the others Aborted; that holds for
  // distinct ids only (a repeated id is written in a later step). Requires: no engine lock
  // held.
  [[nodiscard]] std::expected<std::vector<std::optional<BulkDocOut>>, Error> updateDocs(
      std::pmr::memory_resource& arena, std::string_view index, std::span<const UpdateIn> ups,
      const UpdateMerge& merge, BulkMode mode = BulkMode::each);

  // ---- reads and replication ----
  // The stored document `id` of the index (aliases resolve), texts in `arena`; none when
  // absent. Reads the store only, without an index lock: a pending deferred write is not seen.
  // Errors: IndexNotFound, Engine, OutOfMemory.
  [[nodiscard]] std::expected<std::optional<GetResult>, Err> getDoc(
      std::pmr::memory_resource& arena, std::string_view index, std::string_view id);
  // As getDoc, for `ids`: one result per id, in order. An id the store cannot hold (empty,
  // holding a NUL) finds nothing rather than failing the others. A failed store read is Engine
  // with the store's text.
  [[nodiscard]] std::expected<std::vector<std::optional<GetResult>>, Error> bulkGetDocs(
      std::pmr::memory_resource& arena, std::string_view index,
      std::span<const std::string_view> ids);
  // Applies a record received from the log, on this thread with emission suppressed, so it is
  // neither logged again nor deferred. An upsert keeps the record's version and sequence number
  // and moves the index's numbering past it. Replays are harmless: creating an existing index,
  // deleting a missing one or changing the mapping of a missing one succeeds, and alias and
  // template changes set and unset what they name (applyAliasChange, applyTemplateChange).
  // Errors: BadDocument (payload unparsable or unbuildable), IndexNotFound, Engine, OutOfMemory,
  // and those of createIndex, deleteIndex, putMapping and the alias and template changes.
  // Takes the locks of the operation applied.
  [[nodiscard]] std::expected<void, Err> applyReplicated(std::pmr::memory_resource& arena,
                                                         const oprecord::Record& rec);
  // Applies a run of replicated document writes of one index (`recs` all upserts and deletes
  // of the same index, in log order, an id any number of times) with one store write, which
  // leaves every document as the records applied one by one would, and forgets their pending
  // entries: one result per record (empty when written or deleted). Errors for the whole run,
  // nothing written: IndexNotFound, Engine (the store write failed), NoSpace (it found the disk
  // full), OutOfMemory, and those of reserveSeq. Per record: BadDocument, Engine (the store skipped
  // it). Emission is suppressed as for applyReplicated.
  [[nodiscard]] std::expected<std::vector<std::optional<Err>>, Err> applyReplicatedRun(
      std::pmr::memory_resource& arena, std::span<const oprecord::Record> recs);
  // Forgets the pending write of `id` once the write numbered `dseq` is applied; a newer
  // pending write of the id (higher number) stays. A missing index is no error. Takes
  // st.write_mu.
  void clearPendingAt(std::string_view index, std::string_view id, uint64_t dseq);
  // Empties every index's pending table and forgets logged, unapplied deletions and creations
  // (a new leader may have cut them off). Holds mu for writing, and each write_mu in turn.
  void clearAllPending();

  // ---- maintenance ----
  // For each of `names` still registered, optimises the collection when `th` decides it is due
  // (under st.optimize_mu; a failure is reported on standard error and retried next sweep),
  // else flushes it when th's flush rule says so (its files then hold everything written, so a
  // crash replays little), then checkpoints its sequence numbers and forgets the deletions older
  // than its gc_deletes window (under st.write_mu). May run for long: meant for a background
  // thread.
  void optimizeSweep(const OptimizeThresholds& th, std::span<const std::string> names);
  // For each of `names` still registered and not held by an optimisation or a copy, flushes it
  // beside its writes when th's flush rule says so; nothing else. Cheap when nothing is due
  // (atomic reads and, for an index written since the last look, the store's statistics):
  // meant to run every second or so, so that a fast load is flushed in time.
  void flushSweep(const OptimizeThresholds& th, std::span<const std::string> names);
  // Optimises the index now, whatever the thresholds, and restarts its write counters. Blocks
  // for the whole optimise, under st.optimize_mu. Errors: IndexNotFound, Unavailable, Engine,
  // NoSpace (the disk is full).
  [[nodiscard]] std::expected<void, Err> forceMerge(std::string_view name);
  // Segments of the collection of the index `uuid` (by uuid, not name), counted on disk; 0
  // when its directory cannot be read. Takes no lock.
  [[nodiscard]] uint64_t segmentCount(std::string_view uuid);
  // Makes the index's written documents, and the deletions it remembers, durable. Errors:
  // IndexNotFound, Unavailable, Engine, NoSpace (the disk is full).
  [[nodiscard]] std::expected<void, Err> flush(std::string_view name);
  // Flushes every registered index; failures are ignored. Pins them all under mu, then flushes
  // outside it.
  void flushAll();
  // Makes the deletions every registered index remembers durable on the disk (they outlive a
  // crash of the process as soon as they are made; see IndexState::tombstones): run before the
  // log forgets the records that made them. A failure is reported on standard error and
  // retried by the next call. Takes each write_mu in turn.
  void syncDeletions();
  // syncDeletions of one index. Requires: st.write_mu held.
  static void syncDeletionsLocked(IndexState& st);
  // With lazy full-text indexes, makes sure the text column `col` has its full-text index:
  // marks a built one as just used, else builds it, evicts the least recently used beyond
  // fts_max_cols and rewrites meta.json. Does nothing for a column that is no text field or
  // without lazy indexes; a failed build leaves the column unindexed. `st` must be pinned;
  // takes fts_build_mu, fts_mu and meta_mu, so none of them may be held by the caller.
  void ensureFtsCol(IndexState& st, std::string_view col);
  // Builds again, from their columns, the full-text indexes of `st` whose analysis is not the
  // one its mapping describes now. Run when an index is opened, before anyone can search it.
  void refreshFtsIndexes(IndexState& st);
  // Drops least recently used full-text indexes until at most fts_max_cols (0: no limit)
  // remain, never `just_built`; stops at the first drop the store refuses.
  // Requires: st.fts_mu held.
  void evictFtsLocked(IndexState& st, std::string_view just_built);

  // Frees the search layer's attachments (column cache, suggester dictionaries) of a state;
  // installed by the search layer, which alone knows their types. Called when the state is
  // freed, with no pins left: by the deletion of an index and again by the state's destructor,
  // so it must clear what it frees and find nothing the second time.
  static inline void (*release_attachments)(IndexState& st) = nullptr;

  // Settings and hooks, fixed before requests are served.
  std::optional<EmbedService> inference_ep{};
  std::string data_dir;
  size_t fts_max_cols = 0;
  // The most fields any index may map ("index.max-total-fields"): every index's own limit is
  // capped by it, and creating an index whose settings ask for more is refused.
  int64_t max_total_fields = index::mapping::kDefaultMaxTotalFields;
  std::string cluster_uuid;
  std::optional<OpSink> op_sink{};
  std::optional<TemplateKeeper> template_keeper{};
  bool defer_apply = false;
  // Test hook: runs each time a partial update starts to wait for its document's logged writes
  // to be applied, with the index's write_mu held (so it must not take that).
  std::function<void()> update_waits_hook{};

  // An index the cluster metadata lists that could not be opened. It stays in the metadata
  // and in listings, refuses requests (Unavailable), is never created over, and is tried again
  // (retryOpen) until it opens.
  struct Unopened {
    std::string uuid;
    std::string error;     // OpenError::name of the last try
    std::string reason;    // OpenError::reason of the last try
    bool opening = false;  // a try is under way without mu; a deletion leaves it the directory
    // Entered by init and not opened yet: recoverIndexes opens it (setting `opening` when its
    // open starts), no other try does, and requests are told the index is recovering.
    bool recovering = false;
  };

  // Set once closeForShutdown has begun: recoverIndexes starts no further open.
  std::atomic<bool> stopping{false};
  // Set by init while it lists indexes as recovering, cleared once recoverIndexes has opened
  // (or failed to open) every one of them.
  std::atomic<bool> opening_at_start{false};

  sync::RwLock mu;  // guards map, aliases, unopened
  StrMap<std::unique_ptr<IndexState>> map;
  StrMap<std::string> aliases;
  StrMap<Unopened> unopened;  // never a name that is in map

  // One template change at a time, held from its check through storing and logging it, so
  // that the records follow the order the changes were made in. Taken before the op sink's
  // locks and the keeper's own.
  sync::Mutex template_mu;

 private:
  friend class Pin;
  friend class Staging;
  // Drops a pin taken with IndexState::pin, which gave `slot`. The last release of a deleted
  // index frees the state, its collection and its directory, so `st` must not be touched
  // afterwards. Takes no lock but the state's SnapshotKeeper's, when snapshots wait there.
  void release(IndexState* st, uint8_t slot);
  // Frees a state that has left the registry (its collection and directory go with it).
  void finalize(IndexState* st);
  // What became of an open of an index known but not open, tried by the thread that set its
  // `opening`: open and registered (with its documents), failed (the reason recorded in
  // `unopened` for unavailableReason), or gone (deleted or replaced meanwhile: the collection
  // is closed and the directory removed).
  struct ClaimedOpen {
    enum class Kind : uint8_t { opened, failed, gone };
    Kind kind = Kind::gone;
    uint64_t docs = 0;  // opened
    OpenError error{};  // failed
  };
  // Opens the index `index` (uuid `uuid`) whose `opening` this thread set, and clears `opening`
  // and `recovering` in every outcome. Takes mu for writing to register or record.
  [[nodiscard]] ClaimedOpen openClaimed(const std::string& index, const std::string& uuid);
  // The index `uuid` read from disk as an unregistered state named `name` (openExisting's
  // work before registration). Takes no lock.
  [[nodiscard]] std::expected<std::unique_ptr<IndexState>, OpenError> loadIndex(
      std::string_view name, std::string_view uuid);
  // The index (not alias) `name` resolves to: itself when it is registered or not open, else
  // an alias's target. Requires: mu held.
  [[nodiscard]] std::string_view targetLocked(std::string_view name) const;
  // deleteIndex; `keep_aliases` leaves the aliases naming the index in place.
  [[nodiscard]] std::expected<void, Err> deleteIndexImpl(std::pmr::memory_resource& arena,
                                                         std::string_view name, bool keep_aliases);
  // openExisting; `refuse_alias` also refuses a name an alias has (AliasExists).
  [[nodiscard]] std::expected<void, OpenError> openIndex(std::string_view name,
                                                         std::string_view uuid, bool refuse_alias);
  [[nodiscard]] std::expected<void, Err> createLocalLocked(std::pmr::memory_resource& arena,
                                                           std::string_view name,
                                                           index::metastore::IndexMeta& meta,
                                                           std::unique_ptr<MetaSnapshot> snap);
  // A new index as a creation body ({"settings", "mappings"}) describes it: its metadata under
  // a fresh uuid (texts in `arena`) and the snapshot built from it. Errors: TooManyFields (the
  // settings ask for more than max_total_fields, or the mappings exceed the index's limit),
  // those of buildSnapshot. Takes no lock.
  struct NewIndex {
    index::metastore::IndexMeta meta;
    std::unique_ptr<MetaSnapshot> snap;
  };
  [[nodiscard]] std::expected<NewIndex, MappingErr> prepareIndex(
      std::pmr::memory_resource& arena, std::string_view name,
      const std::optional<json::Value>& body);
  // The collection and meta.json of the index `meta` describes, as a state that is not
  // registered; nothing is left on disk when it fails. Errors: Engine, NoSpace. Takes no lock.
  [[nodiscard]] std::expected<std::unique_ptr<IndexState>, Err> createUnregistered(
      std::pmr::memory_resource& arena, const index::metastore::IndexMeta& meta,
      std::unique_ptr<MetaSnapshot> snap);
  // How a write makes its sequence numbers safe from reuse after a crash.
  enum class SeqCover {
    // The durable checkpoint covers them before the write (reserveSeq) and follows the
    // numbers handed out (maybeCheckpointSeq).
    each_write,
    // Nothing per write: the caller checkpoints before the index can outlive a crash (a staged
    // index, which a restart removes unless its install was committed, see commitSeq).
    caller,
  };
  // Writes replicated upserts and deletes of one index (`recs`, in log order) to `st` with one
  // store write: one result per record, as applyReplicatedRun. Requires: st.write_mu held
  // (or `st` not registered), emission suppressed. Throws std::bad_alloc.
  [[nodiscard]] std::expected<std::vector<std::optional<Err>>, Err> writeReplicatedLocked(
      std::pmr::memory_resource& arena, IndexState& st, std::span<const oprecord::Record> recs,
      SeqCover cover = SeqCover::each_write);
  // Makes the index's next sequence number durable in seq.json now, as checkpointSeq, but a
  // failed write is the caller's: NoSpace, WriteFailed, OutOfMemory. Takes st.seq_file_mu.
  [[nodiscard]] std::expected<void, Err> commitSeq(IndexState& st);
  // Takes every index out of the registry (a state pinned for the caller to release, an
  // unopened index's uuid for the caller to delete) and registers `fresh` (and `fresh_unopened`
  // as known but not open) in their place, with one cluster metadata write; with
  // `alias_table` (a whole table) that becomes the alias table in the same write, else the
  // aliases stay; either way an alias that shares a name with a new index is dropped. When the
  // write fails nothing changes (`fresh` is left as it was). Requires: mu held for writing.
  struct Replaced {
    // Pinned once each (reading no snapshot: SnapshotKeeper::kNoSlot); release() them.
    std::vector<IndexState*> states;
    std::vector<std::string> unopened_uuids;
  };
  [[nodiscard]] std::expected<Replaced, Err> replaceAllLocked(
      std::pmr::memory_resource& arena, std::vector<std::unique_ptr<IndexState>>& fresh,
      StrMap<Unopened> fresh_unopened,
      const std::optional<TableChange>& alias_table = std::nullopt);
  // Stores and logs a template change, or in deferred mode only logs it. Requires: template_mu
  // held. Errors: those of putTemplate.
  [[nodiscard]] std::expected<void, Err> changeTemplatesLocked(const TableChange& c);
  // Lets go of what replaceAllLocked took out. Takes no lock.
  void dropReplaced(Replaced& old);
  // The stored versions and sequence numbers of `ids` (absent ids missing from the map).
  struct VerSeq {
    int64_t version = 0;
    int64_t seq = 0;
  };
  // Errors: Engine, with the store's text.
  [[nodiscard]] std::expected<StrMap<VerSeq>, Error> readVersions(
      IndexState& st, std::span<const std::string_view> ids);
  void applyWriteCounters(IndexState& st, uint64_t docs, uint64_t bytes);
  // TooManyFields with the limit when `mappings` defines more fields than `settings` allow
  // (capped by max_total_fields); nothing otherwise.
  [[nodiscard]] std::optional<MappingErr> checkFieldsLimit(const json::Value& settings,
                                                           const json::Value& mappings) const;
  // Fills the columns of `paths`, fields a mapping change has just added with a column and which
  // the current snapshot still reads from the sources, from the stored sources of the documents
  // that hold them; then installs (and writes to meta.json) a snapshot that reads the columns.
  // Writes go on meanwhile: each batch of documents is written again under write_mu from what is
  // stored then, and the documents written during the pass once more, with write_mu held, right
  // before the switch. Progress goes to the log. A failure (or a document the store would not
  // take) leaves the fields read from the sources, which answers alike, only slower, and is
  // logged; so does a crash before the switch. Requires: st's change lock held.
  void fillColumnsLocked(std::pmr::memory_resource& arena, IndexState& st,
                         std::span<const std::string_view> paths);
  // Whether a stored source may hold a value of one of `added` (fields a change adds, read as
  // the index will read them) whose path is in `paths`, at a path the current snapshot `cur`
  // does not name: counts into st.sources_unmapped what the sources written since the last count
  // hold (all of them at the first count after the index opened), most of it before write_mu is
  // taken. When none does, `write_lock` holds write_mu, so that no document holding one of the
  // fields is written before the caller has switched to a mapping that has their columns.
  // Errors: those of the store (Engine, NoSpace). Requires: st's change lock held.
  struct SourcesHeld {
    bool holds = true;
    std::unique_lock<sync::Mutex> write_lock{};
  };
  [[nodiscard]] std::expected<SourcesHeld, Err> unmappedSourcesHoldLocked(
      IndexState& st, const MetaSnapshot& cur, std::span<const index::mapping::FieldDef> added,
      std::span<const std::string_view> paths);
  // Before the documents of a write (`parsed[i]`, set for the items still to be written) are
  // checked against the mapping: gives the mapping the fields they bring and it does not name,
  // as their roads infer them (BulkDocIn::infer), in one mapping change (putMapping, so it is
  // logged before the documents and replicated in both modes) unless the mapping refuses new
  // fields; in deferred mode waits until the change is applied here. A document a strict
  // mapping refuses is StrictDynamic, one whose fields would pass the total-fields limit
  // TooManyFields, each with its reason in `out`. Does nothing for replicated writes (their
  // mapping changes come from the log) or when every field is mapped, which costs one lookup
  // per member. Requires: st pinned, no index lock held.
  void mapNewFields(std::pmr::memory_resource& arena, IndexState& st, std::span<const BulkDocIn> in,
                    std::span<const std::optional<json::Value>> parsed, std::span<BulkDocOut> out,
                    BulkMode mode);
  // Whether every document still to be written fits the mapping the change `body` would make;
  // the ones that do not are refused (BadDocument) in `out`.
  [[nodiscard]] bool fitsChange(std::pmr::memory_resource& arena, const IndexState& st,
                                const json::Value& body, std::span<const BulkDocIn> in,
                                std::span<const std::optional<json::Value>> parsed,
                                std::span<BulkDocOut> out);
  // A deferred write on this thread would be logged after the index's logged deletion.
  // Requires: st.write_mu or mu held.
  [[nodiscard]] bool deletionLogged(const IndexState& st) const;
  // The index was deleted while this thread held a pin on it (its deletion is carried out, or,
  // deferred, logged): a write of this thread would follow the deletion in the log, so it
  // changes nothing. Requires: st.write_mu or mu held.
  [[nodiscard]] bool indexGone(const IndexState& st) const;
  // Makes `settings` the index's settings: rewrites meta.json, then installs a snapshot with
  // them, so a failed write (WriteFailed, NoSpace) changes nothing. Errors: those of
  // buildSnapshot and of the write. Requires: st's change lock held (lockChange).
  [[nodiscard]] std::expected<void, Err> replaceSettingsLocked(std::pmr::memory_resource& arena,
                                                               IndexState& st,
                                                               const json::Value& settings);

  // ---- partial updates (update.cpp) ----
  struct UpdateRound {
    std::string_view index;  // the index's own name (no alias)
    std::span<const UpdateIn> ups;
    size_t from = 0;  // the round's updates: ups[from, to), no id twice
    size_t to = 0;
    const UpdateMerge* merge = nullptr;
    uint64_t deadline_ns = 0;  // monotonic
    BulkMode mode = BulkMode::each;
  };
  // Claims, reads, merges and writes the updates of one round, reading and merging again
  // those a concurrent write overtook. Errors only when nothing was written; later failures
  // go to the updates' results.
  [[nodiscard]] std::expected<void, Error> updateRound(std::pmr::memory_resource& arena,
                                                       const UpdateRound& r,
                                                       std::vector<std::optional<BulkDocOut>>& out);
  // Claims `keys` ("index\0id") for one update round, all or none, waiting while another
  // round holds any of them; false at the deadline. Takes update_claims_mu.
  [[nodiscard]] bool claimUpdates(std::span<const std::string> keys, uint64_t deadline_ns);
  void releaseUpdates(std::span<const std::string> keys);
  sync::Mutex update_claims_mu;    // guards update_claims
  sync::Cond update_claims_freed;  // broadcast whenever claims are released
  boost::unordered_flat_set<std::string, StrHash, StrEq> update_claims;
};

inline void Pin::reset() noexcept {
  if (st_ != nullptr) std::exchange(eng_, nullptr)->release(std::exchange(st_, nullptr), slot_);
}

inline IndexState::~IndexState() {
  if (Engine::release_attachments != nullptr) Engine::release_attachments(*this);
}

}  // namespace kvl::engine::local
