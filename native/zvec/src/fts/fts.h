// Full-text indexing and BM25 search over one text column of a collection.
//
// What it offers:
//   - Analyzer: turns text into terms with positions. Tokenizers "standard" (Unicode word
//     boundaries, "_" stays inside a word), "whitespace", "ngram" (character n-grams inside each
//     blank-separated word; extra parameters {"ngram_min":N,"ngram_max":M}, default 2 and 3),
//     "jieba" (dictionary-based CJK word breaking) and "pattern" (the text between the matches
//     of the regular expression, RE2 syntax, in the extra parameter "pattern", default "\W+";
//     empty pieces are dropped); filters "lowercase", "ascii_folding" (Latin
//     letters to their ASCII base), "stemmer" (English Snowball), "stop" (drops the terms listed
//     in the extra parameter "stopwords", an array of strings, compared with the term as the
//     filters before it left it; a dropped term takes no position, unless the extra parameter
//     "stop_gaps" is 1: then it keeps its place, and the next term's position skips it, so a
//     phrase never joins the words on both sides of a stopword) and "synonym" (the rules of
//     the extra parameter "synonyms", an array of strings "a, b" (each stands for all of them)
//     or "a, b => c, d" (a and b stand for c and d); a rule's words are cut and filtered by the
//     tokenizer and the filters before it, may be several words long, and match the longest
//     run of terms first; the terms they stand for take the position of the run's first term
//     and its bytes, one position more per further word), applied in the given order.
//   - FullTextIndex: term dictionary, block-compressed postings with term frequencies and
//     positions, document lengths, BM25 (k1 1.2, b 0.75, idf = ln(1 + (N - n + 0.5) / (n + 0.5))),
//     top-k search with block-max pruning that returns exactly what exhaustive scoring would,
//     a lenient query-string language, and a versioned binary file format.
//
// Document numbers are the collection's internal numbers: each is added at most once and they
// only grow. The caller passes "allowed" (live rows ANDed with any filter) to every search, so a
// retired number never needs to be erased from the postings; remove() only takes the row out of
// the collection statistics (document count, average length, document frequencies).
//
// Thread-safety: Analyzer is immutable after construction and safe for concurrent use.
// FullTextIndex serves any number of concurrent searches alongside one writer (add/remove/load);
// writers are serialised internally, so several writers are safe too, only not concurrent with
// each other. Searches hold a shared lock, writes an exclusive one for the short time they
// change the postings (analysis runs outside the lock).
//
// Ownership: results are plain values owned by the caller; an index owns its analyzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/roaring.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace zvec::fts {

enum class Code {
  InvalidArgument,  // unknown tokenizer/filter, bad extra parameters, too deep query nesting,
                    // a document number that does not grow
  NotFound,         // load(): no such file
  IoError,          // save()/load(): the file system refused
  Corrupt,          // load(): bad magic, version, checksum or layout
};

struct Err {
  Code code;
  std::string message;
};

// One analysed token: its term text, its position (0-based ordinal among the tokens) and the
// byte range of the text it was cut from ([start, end), for highlighting).
struct Token {
  std::string term;
  uint32_t position = 0;
  uint32_t start = 0;
  uint32_t end = 0;
};

struct AnalyzerParams {
  std::string tokenizer = "standard";
  std::vector<std::string> filters;  // applied in this order
  std::string extra_params_json;     // "" or a JSON object such as {"ngram_min":2,"ngram_max":3}
};

class Analyzer {
 public:
  // Errors: InvalidArgument for an unknown tokenizer or filter name, extra parameters that are
  // not a JSON object of integers, or n-gram bounds outside 1 <= min <= max <= 64.
  [[nodiscard]] static std::expected<Analyzer, Err> create(const AnalyzerParams& params);

  // Appends the tokens of text to out (positions continue from none: the first token is 0).
  // Invalid UTF-8 is replaced, never rejected.
  void analyze(std::string_view text, std::vector<Token>& out) const;
  [[nodiscard]] std::vector<Token> analyze(std::string_view text) const;

  // Applies only the filters, without tokenizing and without stemming: how prefix and fuzzy
  // query terms are normalised so that "Caf*" still finds "café" under lowercase+ascii_folding.
  [[nodiscard]] std::string normalize(std::string_view word) const;

  [[nodiscard]] const AnalyzerParams& params() const { return params_; }

  // Whether no token spans an ASCII blank, so a long text may be analysed a piece at a time
  // with the pieces cut at blanks (a pattern may keep blanks inside its pieces).
  [[nodiscard]] bool cutsAtBlanks() const { return tok_ != Tok::pattern; }

  enum class Tok : uint8_t { standard, whitespace, ngram, jieba, pattern };
  enum class Filter : uint8_t { lowercase, ascii_folding, stemmer, stop, synonym };

  struct Synonyms;  // the rules, keyed by the terms a rule's words give

 private:
  // The tokens of the tokenizer with the filters before the synonym rules (all of them when
  // there are none), numbered by position.
  void analyzeBefore(std::string_view text, std::vector<Token>& out) const;

  AnalyzerParams params_;
  Tok tok_ = Tok::standard;
  std::vector<Filter> filters_;
  uint32_t ngram_min_ = 2;
  uint32_t ngram_max_ = 3;
  std::shared_ptr<const re2::RE2> pattern_;                // Tok::pattern: where pieces end
  bool stop_gaps_ = false;                                 // a dropped stopword keeps its position
  std::shared_ptr<const std::vector<std::string>> stops_;  // sorted
  std::shared_ptr<const Synonyms> synonyms_;
};

// One search result: the internal document number and its BM25 score.
struct Hit {
  uint32_t doc;
  float score;
  friend bool operator==(const Hit&, const Hit&) = default;
};

enum class Operator : uint8_t { or_op, and_op };

struct QueryStringOptions {
  // How clauses without AND/OR/+/- combine, and how the several terms that one word analyses
  // into combine. A query carrying the "AND" full-text parameters uses and_op.
  Operator default_operator = Operator::or_op;
  // A prefix term ("abc*") expands to at most this many terms of the dictionary (the most
  // frequent ones); a fuzzy term ("abc~1") likewise, preferring the closest.
  size_t max_expansions = 50;
};

struct IndexStats {
  uint64_t docs = 0;          // documents counted in BM25 statistics (added, not removed)
  uint64_t terms = 0;         // distinct terms in the dictionary
  uint64_t postings = 0;      // (term, document) pairs stored
  uint64_t total_length = 0;  // sum of the counted documents' token counts
  uint64_t memory_bytes = 0;  // approximate heap bytes held by the index
};

class FullTextIndex {
 public:
  // column: this index's column name; a query-string field prefix naming any other column
  // matches nothing.
  [[nodiscard]] static std::expected<std::unique_ptr<FullTextIndex>, Err> create(
      const AnalyzerParams& params, std::string column);
  ~FullTextIndex();
  FullTextIndex(const FullTextIndex&) = delete;
  FullTextIndex& operator=(const FullTextIndex&) = delete;

  // Indexes one row's text. doc must be greater than every number added before
  // (InvalidArgument otherwise). A text without tokens adds nothing and is not counted.
  [[nodiscard]] std::expected<void, Err> add(uint32_t doc, std::string_view text);

  // Takes a row out of the statistics. text must be the text given to add() (it is analysed
  // again to lower the document frequencies); the row's postings stay and the caller keeps it
  // out of "allowed". Removing an unknown or already removed number does nothing.
  void remove(uint32_t doc, std::string_view text);

  // k for searchMatch and searchQueryString: every allowed match, in no particular order and
  // without pruning, for callers that add each hit's score to other rankings.
  static constexpr size_t kEveryMatch = SIZE_MAX;

  // match_string: the text is analysed; its distinct terms combine with OR (or_op) or must all
  // occur (and_op). Best first, ties by document number ascending, at most k hits.
  [[nodiscard]] std::vector<Hit> searchMatch(std::string_view text, Operator op,
                                             const roaring::Roaring& allowed, size_t k) const;
  [[nodiscard]] std::vector<Hit> searchMatch(std::string_view text, bool and_mode,
                                             const roaring::Roaring& allowed, size_t k) const {
    return searchMatch(text, and_mode ? Operator::and_op : Operator::or_op, allowed, k);
  }

  // The same hits as searchMatch, found by scoring every posting: the reference that checks
  // and benchmarks compare the pruned search with.
  [[nodiscard]] std::vector<Hit> searchMatchExhaustive(std::string_view text, Operator op,
                                                       const roaring::Roaring& allowed,
                                                       size_t k) const;

  // How many allowed documents the match text matches (the number of hits searchMatch gives
  // with k = limit), counted without scores and stopping at limit.
  [[nodiscard]] uint64_t countMatch(std::string_view text, Operator op,
                                    const roaring::Roaring& allowed, uint64_t limit) const;

  // query_string: terms, AND / OR / NOT, + / -, ( ), "phrases"~slop, field:, prefix*, fuzzy~N,
  // ^boost. Malformed text never fails (an unterminated quote or group closes at the end, a
  // stray ")" is skipped); only nesting deeper than kMaxQueryDepth is InvalidArgument.
  static constexpr int kMaxQueryDepth = 64;
  [[nodiscard]] std::expected<std::vector<Hit>, Err> searchQueryString(
      std::string_view text, const roaring::Roaring& allowed, size_t k,
      const QueryStringOptions& options = {}) const;

  // The number of hits searchQueryString gives with k = limit, counted without scores
  // where the query is a flat group of terms.
  [[nodiscard]] std::expected<uint64_t, Err> countQueryString(
      std::string_view text, const roaring::Roaring& allowed, uint64_t limit,
      const QueryStringOptions& options = {}) const;

  // Writes the whole index to path (through path + ".tmp", fsync, rename, fsync of the folder).
  [[nodiscard]] std::expected<void, Err> save(const std::string& path) const;
  // The bytes save() writes, encoded now, and how save() puts such bytes on disk: an owner
  // encodes while it holds the index still and writes once it has let go.
  [[nodiscard]] std::string image() const;
  [[nodiscard]] static std::expected<void, Err> writeFile(const std::string& path,
                                                          std::string_view bytes);
  // Reads an index written by save(), or by a build that wrote the older file layout. The
  // analyzer and column come from the file.
  [[nodiscard]] static std::expected<std::unique_ptr<FullTextIndex>, Err> load(
      const std::string& path);
  // The checksum save() ends the file with, over the bytes between the 16-byte header and the
  // checksum itself (for tests that forge a well-sealed but malformed file).
  [[nodiscard]] static uint64_t fileChecksum(std::string_view payload);

  [[nodiscard]] IndexStats stats() const;
  [[nodiscard]] const Analyzer& analyzer() const;
  [[nodiscard]] const std::string& column() const;

  struct Impl;

 private:
  explicit FullTextIndex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvec::fts
