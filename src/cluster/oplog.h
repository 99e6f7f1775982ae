// cluster::oplog — the operation log: every document and index write of a cluster node as one
// numbered record (1, 2, 3, ...), durable before the append returns. It is the replication
// queue of the cluster: senders read it to push records to peers, receivers append what they
// get under the same numbers.
//
// On disk: a directory of newline-delimited JSON segment files plus "snapshot.meta".
//
//   oplog.ndjson          records from 1 on
//   oplog.<start>.ndjson  records from <start> (plain decimal) on, up to the next segment
//   snapshot.meta         {"base_index":N,"base_term":T}: the last position whose effect is
//                         held outside the log (compacted or installed); 0 = none
//
// A segment is closed once it holds kDefaultSegmentBytes (4 MiB) or the configured size, so that
// compaction, which deletes whole segments only, can drop what lies behind a checkpoint. A log
// written with larger segments (or as one "oplog.ndjson") opens as it is.
//
// A record line is one compact JSON object, members in this order, each optional one only
// when not empty / not 0:  "seq", "op", "index", "id"?, "dseq"?, "version"?, "term"?,
// "payload"?  — followed by one newline byte. A torn last line (a crash in mid-write) is cut
// off when the log is opened. Golden lines live in tests/unit/oprecord/golden/.
//
// "op" is one of "upsert", "delete", "create_index", "delete_index", "put_mapping",
// "delete_by_filter", "config_change", "put_settings", "alias_change", "template_change"
// (numbered in that order, see oprecord/record.h). Kinds are only ever added at the end, with
// payloads of their own, so a log written before a kind existed reads as it did:
//   alias_change     "index" empty; payload {"set":{ALIAS:INDEX,...},"unset":[ALIAS,...]}
//   template_change  "index" empty; payload {"set":{NAME:BODY,...},"unset":[NAME,...]}
// and a create_index payload may carry "aliases" ({ALIAS:{},...}) beside its settings and
// mappings. A "delete" carries as "version" the version its deletion leaves, which every node
// that applies it remembers for the index's gc_deletes window (absent in lines written before:
// nothing to remember). A snapshot sent to a Raft follower uses the same kinds with "whole":true:
// the set is then the whole table (templates in store order), not a change of it. "term" is the
// Raft term in raft mode and, in single-primary mode, the epoch of the primary's stint that logged
// the record (see cluster.h); a line without one, as every single-primary line written before
// epochs existed, reads as epoch 0.
//
// Durability rule: `next_seq` only moves past records whose bytes were written and synced.
// A failed write or sync cuts the file back to its last good length, so a failure never leaves
// half a record that a later append would continue. A failed append is written to the error
// log with its cause, and a full disk is answered as NoSpace, so the operator frees space
// instead of hunting for a bug.
//
// Reading: opening reads every segment once, front to back, and keeps in memory the byte
// offset of every kMarkStride-th line of each segment; a read starts at the last such mark at or
// before the record it wants and stops at the first mark past the last one, so it reads about
// the lines it returns, however long the log. A read at the log's end touches no file.
//
// Thread-safety: an Oplog is shared by request threads, sender threads and (later) raft
// threads; one mutex guards everything, and file writes and syncs happen under it. Readers
// copy lines or the byte ranges to read under it and read files without it. Records handed out
// by readFrom live in the caller's arena. Lock order: callers' locks (the cluster's mu,
// raft_mu, index locks) come before the log's mutex; the log takes no other lock.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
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
#include <vector>

#include "fsx.h"
#include "oprecord/record.h"

namespace kvl::cluster::oplog {

// The segment size when none is configured: small enough that a checkpoint's compaction finds
// whole segments behind it, large enough that a busy log does not make a file per second.
inline constexpr uint64_t kDefaultSegmentBytes = uint64_t{4} << 20;
// Every this many records of a segment, the log keeps the byte offset of the record's line.
inline constexpr uint64_t kMarkStride = 16;

struct Options {
  uint64_t segment_max_bytes = kDefaultSegmentBytes;  // a segment is closed once this big
  size_t retain_segments = 0;                         // 0 keeps every segment
};

// Where a record's line starts in its segment file.
struct Mark {
  uint64_t seq = 0;
  uint64_t offset = 0;
};

struct Segment {
  uint64_t start_seq = 0;
  std::string path{};
  std::vector<Mark> marks{};  // ascending; the first record and then one every kMarkStride
  uint64_t bytes = 0;         // closed segments: the length of their whole lines
  bool indexed = true;        // false: opening could not read it; readers read it whole
};

// What readers took from the segment files since the log was opened.
struct ReadStats {
  uint64_t files_opened = 0;
  uint64_t bytes_read = 0;
};

// Sees the records of the opening pass: every record that decodes, segment after segment, in
// batches; `base` is the log's base. The records live only during the call.
using OpenVisitor = std::function<void(uint64_t base, std::span<const oprecord::Record> recs)>;

struct TermRange {
  uint64_t start = 0;
  uint64_t term = 0;
};

enum class Err : uint8_t {
  OutOfMemory,
  OpenFailed,
  NoSpace,      // an append found the disk full; nothing of it was kept
  WriteFailed,  // an append's write, sync or reopen failed otherwise; nothing of it was kept
};
[[nodiscard]] std::string_view errName(Err e);

class Oplog {
 public:
  static constexpr size_t kTailSlots = 2048;

  // Creates the directory when needed and loads the log in it, reading every segment once;
  // `visitor`, when set, sees every record of that pass (a caller that must replay the log at
  // start-up does so without reading it again).
  [[nodiscard]] static std::expected<std::unique_ptr<Oplog>, Err> openWith(
      std::string_view dir, const Options& opts, const OpenVisitor& visitor = {});

  ~Oplog();
  Oplog(const Oplog&) = delete;
  Oplog& operator=(const Oplog&) = delete;

  [[nodiscard]] uint64_t lastSeq();
  [[nodiscard]] uint64_t earliestSeq();
  [[nodiscard]] size_t segmentCount();
  [[nodiscard]] uint64_t baseIndex();

  // One record under the next sequence; returns it. Errors (nothing stored): NoSpace,
  // WriteFailed, OutOfMemory.
  [[nodiscard]] std::expected<uint64_t, Err> append(const oprecord::Record& rec);
  // Consecutive sequences, one write and one sync; the last sequence (0 for an empty list).
  // Errors as append; nothing of the list is stored then.
  [[nodiscard]] std::expected<uint64_t, Err> appendMany(std::span<const oprecord::Record> recs);
  // Records that carry their own sequence (replicated ones); those below next_seq are
  // skipped. The caller passes only records that continue the log. Errors as append.
  [[nodiscard]] std::expected<void, Err> appendExactMany(std::span<const oprecord::Record> recs);
  // Whether the log's directory takes writes again after a refused append: writes, syncs and
  // removes a trial file of one page ("append.trial") beside the segments. Errors: NoSpace,
  // WriteFailed. Success says the disk had room for the trial, not for any later record.
  [[nodiscard]] std::expected<void, Err> trialWrite();

  // Up to `max` records with seq >= from, in order, texts in `arena`. Nothing, without a file
  // read, when `from` lies past the log's end; otherwise the recent records come from memory and
  // older ones from about the lines they occupy in the segment files.
  [[nodiscard]] std::expected<std::vector<oprecord::Record>, Err> readFrom(
      std::pmr::memory_resource& arena, uint64_t from, size_t max);
  // The same records as lines, each followed by a newline, as one text in `arena`.
  [[nodiscard]] std::expected<std::string_view, Err> readLinesFrom(std::pmr::memory_resource& arena,
                                                                   uint64_t from, size_t max);

  // What reads took from the segment files so far (opening included).
  [[nodiscard]] ReadStats readStats() const;

  // Blocks until lastSeq() > seq or the time-out passes.
  void waitForSeqBeyond(uint64_t seq, uint32_t timeout_ms);

  [[nodiscard]] std::optional<uint64_t> termAt(uint64_t index);
  // The term of the last record: the base's when the log holds nothing after its base, 0 for an
  // empty log (and for records written without one). Read without the lock: the cluster asks
  // for it on every write, and must not wait behind another write's sync.
  [[nodiscard]] uint64_t lastTerm() const;
  // The first position from which every record carries the last term (the base when they reach
  // back to it); 0 for an empty log.
  [[nodiscard]] uint64_t lastTermFrom();
  // The first position, from the base on, whose term is above `term` (the base itself when its
  // term is); 0 when the log holds none.
  [[nodiscard]] uint64_t firstAbove(uint64_t term);
  [[nodiscard]] bool truncateFrom(uint64_t from);
  void compactTo(uint64_t index, uint64_t term);
  [[nodiscard]] bool installBase(uint64_t index, uint64_t term);

  // Paths of the log's files.
  [[nodiscard]] std::string segFullPath(uint64_t start) const;
  [[nodiscard]] std::string basePath() const;
  // The start of a segment file name, or nothing when the name is not a segment.
  [[nodiscard]] static std::optional<uint64_t> parseSegName(std::string_view name);

 private:
  Oplog(std::string dir, const Options& opts);

  // A byte range of one segment file to read: [begin, end), or from begin to the file's end.
  struct Range {
    std::string path;
    uint64_t begin = 0;
    uint64_t end = 0;
    bool to_eof = false;
  };
  struct ScanResult {
    uint64_t valid = 0;     // bytes up to and including the last newline
    uint64_t last_seq = 0;  // the last record that decoded; 0 for none
    bool read = false;      // the whole file could be read
  };

  void loadBase();
  void saveBaseLocked();
  // The opening pass over one segment: its marks and, above the base, its terms.
  [[nodiscard]] ScanResult scanSegment(Segment& seg, const OpenVisitor& visitor);
  // The ranges that hold the records [from, from + max) (from within the log).
  [[nodiscard]] std::vector<Range> rangesLocked(uint64_t from, size_t max) const;
  // Reads a range into `arena`; an empty text when the file is gone or unreadable.
  [[nodiscard]] std::string_view readRange(std::pmr::memory_resource& arena, const Range& r);
  [[nodiscard]] fsx::Status openActiveLocked();
  // Writes `bytes` to the active file and syncs; on failure cuts the file back so no partial
  // line stays, and logs why. Without an open file, tries to reopen first; an error when that
  // fails too (NoSpace for a full disk, else WriteFailed).
  [[nodiscard]] std::expected<void, Err> writeSyncedLocked(std::string_view bytes);
  void noteTermLocked(uint64_t seq, uint64_t term);
  // Publishes the last term (lastTerm) once the log's end moved.
  void publishEndLocked();
  // Notes where a record's line starts in the active segment (when it is due a mark).
  void noteMarkLocked(uint64_t seq, uint64_t offset);
  void noteTailLocked(uint64_t seq, std::string_view line);
  void dropTailFromLocked(uint64_t from);
  void clearTailLocked();
  void maybeRollLocked();
  void applyRetentionLocked();
  void closeActiveLocked();
  void deleteSegmentFrontLocked();

  std::string dir_;
  Options opts_;

  std::mutex mu_;                  // guards everything below
  std::condition_variable cond_;   // broadcast after every change of the log's end
  std::vector<Segment> segments_;  // ascending by start; the last one is active
  uint64_t active_bytes_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t base_index_ = 0;
  uint64_t base_term_ = 0;
  std::vector<TermRange> term_ranges_;
  std::array<std::string, kTailSlots> tail_;  // empty string = empty slot
  std::array<bool, kTailSlots> tail_set_{};
  uint64_t tail_lo_ = 0;
  int fd_ = -1;  // the active segment, open for appending; -1 after a failed reopen

  std::atomic<uint64_t> last_term_{0};  // written under mu_ (publishEndLocked), read without

  // Counted without the lock: files are read outside it.
  std::atomic<uint64_t> files_opened_{0};
  std::atomic<uint64_t> bytes_read_{0};
};

}  // namespace kvl::cluster::oplog
