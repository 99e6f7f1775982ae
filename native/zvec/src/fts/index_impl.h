// Inside of FullTextIndex: the term dictionary, postings, document lengths and statistics.
//
// Lock: `mu` guards every member after it. Searches take it shared for the whole search; add,
// remove and load take it exclusive only to change the members (analysis happens before).
#pragma once

#include <pthread.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "filter/mapped_file.h"
#include "fts/fts.h"
#include "fts/postings.h"

namespace zvec::fts {

inline constexpr double kK1 = 1.2;
inline constexpr double kB = 0.75;
inline constexpr uint32_t kNoTerm = 0xFFFFFFFFu;

// BM25 pieces that stay fixed for one search: idf per term and the length normalisation.
struct Bm25 {
  double n_docs = 0;
  double c1 = 0;  // k1 * (1 - b)
  double c2 = 0;  // k1 * b / avgdl

  static Bm25 of(uint64_t docs, uint64_t total_length) {
    Bm25 s;
    s.n_docs = static_cast<double>(docs);
    double avgdl = docs ? static_cast<double>(total_length) / static_cast<double>(docs) : 1.0;
    if (avgdl <= 0) avgdl = 1.0;
    s.c1 = kK1 * (1 - kB);
    s.c2 = kK1 * kB / avgdl;
    return s;
  }
  double idf(uint32_t df) const {
    double n = std::min<double>(df, n_docs);
    return std::log(1.0 + (n_docs - n + 0.5) / (n + 0.5));
  }
  // Contribution of one term to one document, before the term's weight (idf times boost).
  double tfNorm(double tf, double dl) const { return tf * (kK1 + 1) / (tf + c1 + c2 * dl); }
};

// A reader-writer lock that lets a waiting writer in before new readers. The default one
// (std::shared_mutex over glibc's reader-preferring rwlock) starves add() for as long as
// searches keep overlapping, which a busy collection does all the time.
class WriterFirstLock {
 public:
  WriterFirstLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstLock() { pthread_rwlock_destroy(&rw_); }
  WriterFirstLock(const WriterFirstLock&) = delete;
  WriterFirstLock& operator=(const WriterFirstLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&rw_); }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

// Dictionary keys are owned strings (short ones live inside the hash slot, so a lookup touches
// one cache line) found by string_view without building a string.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return boost::hash<std::string_view>{}(s); }
};
struct TermEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// A term's hash for the dictionary stored in the file: it is part of the file layout, so it
// must never change (unlike boost::hash, which may change with the library).
inline uint64_t termHash(std::string_view s) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

// Terms loaded from a file stay in the file: each is a record in the mapped file (the layout
// note in index.cpp), found through its offset, and the dictionary is an open-addressing table
// of term ids. A file of layout 2 carries both tables, so they are used from the mapping as they
// are and opening does no work per term; for layout 1 the load builds them (`owned_*`). Only a
// term that a search or a write reaches gets a TermPostings, which borrows the record's bytes.
//
// Records are read with bounds checks against the next record's offset: a checksum vouches for
// the file, and these checks keep a file that passes it but is still malformed from crashing a
// search (a malformed record reads as a term without postings).
struct FrozenTerms {
  const char* base = nullptr;       // the mapped file
  uint64_t records_end = 0;         // offset just past the last record
  const uint64_t* at = nullptr;     // by term id: offset of its record, strictly increasing
  const uint32_t* slots = nullptr;  // by termHash & mask: 0 (free) or term id + 1
  uint32_t mask = 0;                // slot count - 1 (a power of two less one)
  uint32_t n = 0;                   // ids [0, n) are loaded terms
  std::unique_ptr<uint64_t[]> owned_at;     // layout 1: `at` points here
  std::unique_ptr<uint32_t[]> owned_slots;  // layout 1: `slots` points here

  struct Record {
    std::string_view text, blocks, docs, pos;
    uint32_t count = 0, live_df = 0, last_doc = 0;
    bool ok = false;
  };
  static uint32_t u32(const char*& p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    p += 4;
    return v;
  }
  // Requires: id < n. The record's bytes (records are stored back to back).
  std::string_view bytes(uint32_t id) const {
    const uint64_t end = id + 1 < n ? at[id + 1] : records_end;
    return {base + at[id], static_cast<size_t>(end - at[id])};
  }
  // Requires: id < n. Empty when the record is malformed.
  std::string_view text(uint32_t id) const {
    const std::string_view b = bytes(id);
    if (b.size() < 4) return {};
    const char* p = b.data();
    const uint32_t len = u32(p);
    return len <= b.size() - 4 ? std::string_view(p, len) : std::string_view{};
  }
  // Requires: id < n. ok is false when the record does not parse within its bytes.
  Record record(uint32_t id) const {
    const std::string_view b = bytes(id);
    const char* p = b.data();
    const char* e = p + b.size();
    auto field = [&](std::string_view& out) {
      if (e - p < 4) return false;
      const uint32_t len = u32(p);
      if (static_cast<size_t>(e - p) < len) return false;
      out = {p, len};
      p += len;
      return true;
    };
    Record r;
    if (!field(r.text) || e - p < 12) return r;
    r.count = u32(p);
    r.live_df = u32(p);
    r.last_doc = u32(p);
    r.ok = field(r.blocks) && field(r.docs) && field(r.pos) && p == e &&
           r.blocks.size() % sizeof(detail::BlockMeta) == 0 && r.live_df <= r.count;
    return r;
  }
  uint32_t find(std::string_view t) const {
    if (n == 0) return kNoTerm;
    uint32_t i = static_cast<uint32_t>(termHash(t)) & mask;
    for (uint32_t probes = 0; probes <= mask; ++probes, i = (i + 1) & mask) {
      const uint32_t s = slots[i];
      if (s == 0) return kNoTerm;
      if (s <= n && text(s - 1) == t) return s - 1;
    }
    return kNoTerm;
  }
};

struct FullTextIndex::Impl {
  Analyzer analyzer;
  std::string column;

  mutable WriterFirstLock mu;  // guards everything below
  // Terms loaded from the file: ids [0, frozen.n).
  std::shared_ptr<const filter::io::MappedFile> file;  // keeps frozen.base valid
  FrozenTerms frozen;
  // Terms added since: ids from frozen.n on, at [id - frozen.n].
  std::deque<std::string> term_text;  // a deque never moves its strings
  boost::unordered_flat_map<std::string, uint32_t, TermHash, TermEq> dict;
  std::deque<detail::TermPostings> postings;  // a deque never moves them
  std::vector<uint32_t> doc_len;              // by document number; 0 for numbers never indexed
  roaring::Roaring counted;                   // documents in the statistics
  uint64_t n_docs = 0;
  uint64_t total_length = 0;
  uint64_t n_postings = 0;
  int64_t last_doc = -1;  // highest number given to add()

  // Postings of loaded terms, made on first use (under a shared lock, hence the mutex): the
  // record's bytes are borrowed and decoded in full once with bounds checks. A checksum
  // already vouches for the file; this check keeps a file that passes it but is still
  // malformed from crashing a search: a damaged term reads as having no postings.
  mutable std::mutex thaw_mu;  // guards thawed_store; thawed entries are set under it
  mutable std::unique_ptr<std::atomic<detail::TermPostings*>[]> thawed;  // by loaded term id
  mutable std::deque<detail::TermPostings> thawed_store;

  static const detail::TermPostings kNoPostings;

  // Term ids in text order, for prefix expansion. Kept up to date lazily by the first prefix
  // search after new terms arrive (sorting on every add would cost every write a tree insert).
  mutable std::mutex sorted_mu;  // guards sorted_ids; taken while mu is held shared
  mutable std::vector<uint32_t> sorted_ids;

  size_t termCount() const { return frozen.n + term_text.size(); }
  // Requires: mu held (shared or exclusive), id < termCount().
  std::string_view termText(uint32_t id) const {
    return id < frozen.n ? frozen.text(id) : std::string_view(term_text[id - frozen.n]);
  }
  // The document frequency of a term without making its postings.
  uint32_t liveDfLocked(uint32_t id) const {
    if (id >= frozen.n) return postings[id - frozen.n].live_df;
    if (auto* p = thawed[id].load(std::memory_order_acquire)) return p->live_df;
    const FrozenTerms::Record r = frozen.record(id);
    return r.ok ? r.live_df : 0;
  }

  // Requires: mu held (shared or exclusive). Brings sorted_ids up to the current dictionary.
  void refreshSortedLocked() const {
    const size_t n = termCount();
    const size_t old = sorted_ids.size();
    if (old == n) return;
    for (size_t id = old; id < n; ++id) sorted_ids.push_back(static_cast<uint32_t>(id));
    auto byText = [this](uint32_t a, uint32_t b) { return termText(a) < termText(b); };
    std::sort(sorted_ids.begin() + static_cast<ptrdiff_t>(old), sorted_ids.end(), byText);
    std::inplace_merge(sorted_ids.begin(), sorted_ids.begin() + static_cast<ptrdiff_t>(old),
                       sorted_ids.end(), byText);
  }

  // Requires: mu held (shared or exclusive). The postings of term `id`.
  const detail::TermPostings& postingsLocked(uint32_t id) const {
    if (id >= frozen.n) return postings[id - frozen.n];
    if (auto* p = thawed[id].load(std::memory_order_acquire)) return *p;
    return thawLocked(id);
  }
  // Requires: mu held exclusive. The postings of term `id`, to append to or to count down.
  detail::TermPostings& mutablePostingsLocked(uint32_t id) {
    if (id >= frozen.n) return postings[id - frozen.n];
    auto* p = thawed[id].load(std::memory_order_acquire);
    if (!p) p = const_cast<detail::TermPostings*>(&thawLocked(id));
    if (p == &kNoPostings) {
      // A damaged term starts over: what it held could not be read anyway.
      std::lock_guard g(thaw_mu);
      p = &thawed_store.emplace_back();
      thawed[id].store(p, std::memory_order_release);
    }
    return *p;
  }
  const detail::TermPostings& thawLocked(uint32_t id) const;  // index.cpp

  uint32_t termIdLocked(std::string_view t) const {
    if (uint32_t id = frozen.find(t); id != kNoTerm) return id;
    auto it = dict.find(t);
    return it == dict.end() ? kNoTerm : it->second;
  }
  Bm25 bm25Locked() const { return Bm25::of(n_docs, total_length); }
};

}  // namespace zvec::fts
