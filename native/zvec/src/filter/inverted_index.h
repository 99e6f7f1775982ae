// zvec::filter::InvertedIndex — the inverted index of one scalar column: each distinct value
// maps to the CRoaring bitmap of the row numbers holding it (any element, for arrays), with the
// distinct values kept in sorted order for range predicates. Strings are keyed by their
// dictionary code in the column, so the column's StringDict::sorted() list serves `like`
// prefixes and string ranges.
//
// Maintenance is incremental and reads the column itself: call remove() before a row's value
// changes or is cleared, and add() after it was written. build() indexes a populated column.
//
// Thread-safety: as Column — many readers or one writer. The sorted-key cache is computed on
// first use after a change under an internal mutex, so concurrent readers may trigger it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filter/roaring.h"

#include "filter/column.h"
#include "filter/types.h"

namespace zvec::filter {

struct IndexOptions {
  bool range_opt = false;  // ranges are expected: keep the sorted-key list warm
  bool wildcard = false;   // `like` is expected on this string column
};

class InvertedIndex {
 public:
  InvertedIndex(ColumnType type, IndexOptions options);
  ~InvertedIndex();
  InvertedIndex(InvertedIndex&&) noexcept;
  InvertedIndex& operator=(InvertedIndex&&) noexcept;

  [[nodiscard]] ColumnType type() const { return type_; }
  [[nodiscard]] const IndexOptions& options() const { return options_; }

  // Replaces the contents with every non-null row of `column`.
  void build(const Column& column);
  // Requires: `column` still holds the row's old value (call before overwriting or clearing).
  void remove(const Column& column, uint32_t number);
  // Requires: `column` already holds the row's new value.
  void add(const Column& column, uint32_t number);

  // Key encoding shared with the evaluator: ints and bools as int64, floats as double bits
  // (after widening float32; -0 folds into 0), strings as their dictionary code.
  [[nodiscard]] static uint64_t intKey(int64_t v) { return static_cast<uint64_t>(v); }
  [[nodiscard]] static uint64_t floatKey(double v);
  [[nodiscard]] static double keyAsDouble(uint64_t key);

  // The rows holding one key. A key held by a single row (the common case for unique values)
  // is stored as that row number instead of a bitmap, which saves several allocations per key.
  struct Rows {
    const roaring::Roaring* bitmap = nullptr;
    uint32_t single = 0;
    bool has_single = false;
    [[nodiscard]] bool empty() const { return !bitmap && !has_single; }
    [[nodiscard]] uint64_t cardinality() const {
      return bitmap ? bitmap->cardinality() : (has_single ? 1 : 0);
    }
  };
  [[nodiscard]] Rows rows(uint64_t key) const;

  // Distinct keys in value order (ints signed, floats numeric; strings: not provided, use the
  // dictionary's sorted list). `refs[i]` gives the rows of `keys[i]` through rowsOf().
  struct SortedKeys {
    std::vector<uint64_t> keys;
    std::vector<uint64_t> refs;
  };
  [[nodiscard]] std::shared_ptr<const SortedKeys> sortedKeys() const;
  [[nodiscard]] Rows rowsOf(uint64_t ref) const;

  // Rows holding `key` as a bitmap, or nullptr when none. For a key held by one row the bitmap
  // is a per-thread scratch object, valid until the same thread calls find() again; rows()
  // avoids that.
  [[nodiscard]] const roaring::Roaring* find(uint64_t key) const;
  [[nodiscard]] size_t distinctKeys() const;
  [[nodiscard]] size_t memoryBytes() const;

  // Binary file (layout note in inverted_index.cpp), written through .tmp + fsync + rename.
  // A loaded index is only valid beside the column file saved at the same moment, since string
  // keys are dictionary codes of that column.
  // `synced` false leaves the file unsynced (the caller syncs many files at once).
  [[nodiscard]] Result<void> save(const std::string& path, bool synced = true) const;
  // The bytes save() writes, without writing them.
  [[nodiscard]] std::string image() const;
  [[nodiscard]] static Result<InvertedIndex> load(const std::string& path);
  // An empty index of the column type and options that the file at `path` was saved with,
  // read from its header alone; load() reads and checks the whole file.
  [[nodiscard]] static Result<InvertedIndex> peek(const std::string& path);

 private:
  struct Impl;
  ColumnType type_;
  IndexOptions options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zvec::filter
