// What the files of one collection's implementation share and nothing else sees: the write on
// its way through the commit queue, the image a flush writes, the parsed manifest, a stored row
// on its way into memory, the journal's key layout, and the progress lines of a restore.
// Thread-safety: plain values; RecoveryLog belongs to the one thread that restores.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/table.h"
#include "storage/collection.h"

namespace zvec::storage {

// ---- The journal ------------------------------------------------------------------------------
// Column family "journal" of the collection's database: one entry per document a write changed
// (an upsert or a deletion), written in the same batch as the row itself. Key: the entry's
// number, 8 bytes big-endian (so keys sort in write order); value: the document id. A flush's
// manifest names the first number its files do not include; entries below it are trimmed once
// that manifest is durable. Numbers are never reused: a write that fails leaves a gap.
inline std::string journalKey(uint64_t n) {
  std::string k(8, '\0');
  for (int i = 7; i >= 0; --i, n >>= 8) k[i] = static_cast<char>(n & 0xff);
  return k;
}
// Requires: `key` came from journalKey (8 bytes); anything else reads as 0.
inline uint64_t journalNumber(std::string_view key) {
  if (key.size() != 8) return 0;
  uint64_t n = 0;
  for (char c : key) n = n << 8 | static_cast<uint8_t>(c);
  return n;
}

// ---- Writes -----------------------------------------------------------------------------------
// One write call on its way through the commit queue (collection.cpp), or a run of stored rows
// a restore applies (collection_recover.cpp).
struct Collection::PendingWrite {
  std::span<const WriteEntry> entries;

  // Set by prepare.
  uint64_t schema_gen = 0;
  WriteCounts counts;
  std::vector<zvec_status_t> status;  // per entry: ZVEC_OK or why it is skipped
  std::vector<size_t> order;          // upserts to apply, in order
  std::vector<std::string> rows;      // their encoded rows, parallel to order
  // Ids to delete: those whose last entry is a deletion (none of them is in `order`).
  std::vector<std::string_view> removes;
  // The insertion sequences of the upserts, parallel to order, when they are known already (a
  // restore applies stored rows); empty: the commit gives them the next ones.
  std::vector<uint64_t> seqs;

  // Set by the commit: the numbers of the rows `removes` found.
  std::vector<uint32_t> removed;

  [[nodiscard]] const Document& doc(size_t k) const { return *entries[order[k]].doc; }

  // Set by the commit.
  Result<void> result;
  bool done = false;  // under commit_mu_
};

// ---- Flushing ---------------------------------------------------------------------------------
// What a manifest says (layout in collection_persist.cpp).
struct Collection::ManifestData {
  int version = 0;  // 1: written before the journal existed; 2: with its journal point
  uint64_t rocks_seq = 0;
  std::string schema_bytes;
  uint64_t next_seq = 0;
  uint64_t gen = 0;
  std::vector<Segment> segments;
  std::string live_bytes;
  uint64_t journal_upto = 0;  // version 2
};

// Everything a flush writes, encoded from one state of the rows.
struct Collection::FlushImage {
  std::vector<Segment> segments;   // what the manifest names
  std::optional<Segment> segment;  // written by this flush
  std::string segment_bytes;
  uint64_t gen = 0;      // the index generation the manifest names
  bool new_gen = false;  // written by this flush:
  filter::ScalarTable::Image table;
  std::vector<std::pair<std::string, std::string>> index_files;  // name, bytes
  std::string manifest;
  uint64_t journal_upto = 0;
  std::string schema_bytes;
};

// ---- Restoring --------------------------------------------------------------------------------
// One row read from the database: its id, insertion sequence and encoded value.
struct Collection::StoredRow {
  uint64_t seq = 0;
  std::string pk;
  std::string value;
};

// Progress lines of a long restore of a collection's memory on standard error: a line when it
// starts (the collection's directory and why), what it has done every few seconds, and how long
// it took. Plain lines without time stamps, prefixed "[store] ". Quiet ones print nothing (a
// flush restores beside the collection, which is no news).
class Collection::Progress {
 public:
  Progress(std::string dir, bool loud) : dir_(std::move(dir)), loud_(loud) {}
  // `what` says what runs and why; `total` units of work (0: not known yet).
  void start(const std::string& what, uint64_t total, std::string unit);
  void setTotal(uint64_t total) { total_ = total; }
  void advance(uint64_t n);
  // Prints how long the work since start() took, unless nothing started.
  void finish();

 private:
  std::string dir_;
  bool loud_ = false;
  bool started_ = false;
  std::string unit_;
  uint64_t total_ = 0, done_ = 0;
  std::chrono::steady_clock::time_point t0_{}, last_{};
};

}  // namespace zvec::storage
