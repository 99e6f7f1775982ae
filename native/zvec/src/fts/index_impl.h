// Inside of FullTextIndex: the term dictionary, postings, document lengths and statistics.
//
// Lock: `mu` guards every member after it. Searches take it shared for the whole search; add,
// remove and load take it exclusive only to change the members (analysis happens before).
#pragma once

#include <pthread.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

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

struct FullTextIndex::Impl {
  Analyzer analyzer;
  std::string column;

  mutable WriterFirstLock mu;         // guards everything below
  std::deque<std::string> term_text;  // by term id; a deque never moves its strings
  boost::unordered_flat_map<std::string, uint32_t, TermHash, TermEq> dict;
  std::deque<detail::TermPostings> postings;  // by term id; a deque never moves them
  std::vector<uint32_t> doc_len;              // by document number; 0 for numbers never indexed
  roaring::Roaring counted;                   // documents in the statistics
  uint64_t n_docs = 0;
  uint64_t total_length = 0;
  uint64_t n_postings = 0;
  int64_t last_doc = -1;  // highest number given to add()

  // Term ids in text order, for prefix expansion. Kept up to date lazily by the first prefix
  // search after new terms arrive (sorting on every add would cost every write a tree insert).
  mutable std::mutex sorted_mu;  // guards sorted_ids; taken while mu is held shared
  mutable std::vector<uint32_t> sorted_ids;

  // Requires: mu held (shared or exclusive). Brings sorted_ids up to the current dictionary.
  void refreshSortedLocked() const {
    const size_t n = term_text.size();
    const size_t old = sorted_ids.size();
    if (old == n) return;
    for (size_t id = old; id < n; ++id) sorted_ids.push_back(static_cast<uint32_t>(id));
    auto byText = [this](uint32_t a, uint32_t b) { return term_text[a] < term_text[b]; };
    std::sort(sorted_ids.begin() + static_cast<ptrdiff_t>(old), sorted_ids.end(), byText);
    std::inplace_merge(sorted_ids.begin(), sorted_ids.begin() + static_cast<ptrdiff_t>(old),
                       sorted_ids.end(), byText);
  }

  uint32_t termIdLocked(std::string_view t) const {
    auto it = dict.find(t);
    return it == dict.end() ? kNoTerm : it->second;
  }
  Bm25 bm25Locked() const { return Bm25::of(n_docs, total_length); }
};

}  // namespace zvec::fts
