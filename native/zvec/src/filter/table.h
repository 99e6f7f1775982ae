// zvec::filter::ScalarTable — all scalar columns of one collection with their inverted indexes,
// addressed by column name: the one object the collection keeps for filters and typed reads.
//
// It keeps the Catalog, the Columns, the InvertedIndexes and the bindings in step: set()
// updates the index around the column write; createIndex() builds over the existing rows;
// addColumn() on a populated collection is free (the column reads as null everywhere).
//
// Thread-safety: as Column — many readers or one writer, under the collection's lock.
// A Program compiled by compile() stays valid until the next addColumn/dropColumn/createIndex/
// dropIndex (slots and bindings change); compile and evaluate under one shared lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "filter/roaring.h"

#include "filter/column.h"
#include "filter/eval.h"
#include "filter/expr.h"
#include "filter/inverted_index.h"
#include "filter/types.h"

namespace zvec::filter {

class ScalarTable {
 public:
  ScalarTable();
  ~ScalarTable();
  ScalarTable(ScalarTable&&) noexcept;
  ScalarTable& operator=(ScalarTable&&) noexcept;

  // InvalidArgument when the name is taken or empty.
  [[nodiscard]] Result<void> addColumn(std::string_view name, ColumnType type, bool nullable);
  // NotFound when absent. Drops its index too.
  [[nodiscard]] Result<void> dropColumn(std::string_view name);
  // Builds the index over the rows already written; replaces an existing index.
  [[nodiscard]] Result<void> createIndex(std::string_view name, IndexOptions options);
  [[nodiscard]] Result<void> dropIndex(std::string_view name);

  [[nodiscard]] bool hasColumn(std::string_view name) const { return findSlot(name) != nullptr; }
  [[nodiscard]] const Column* column(std::string_view name) const;
  // Moves the column's contents out (the slot keeps an empty column); NotFound when absent.
  [[nodiscard]] Result<Column> takeColumn(std::string_view name);
  [[nodiscard]] const InvertedIndex* index(std::string_view name) const;
  // Whether the column has an index, without waiting for a deferred one to be read.
  [[nodiscard]] bool hasIndex(std::string_view name) const {
    const Slot* s = findSlot(name);
    return s && s->index;
  }
  [[nodiscard]] const Catalog& catalog() const { return catalog_; }

  // NotFound for an unknown column, TypeMismatch for a value of the wrong type; monostate
  // writes null.
  [[nodiscard]] Result<void> set(uint32_t number, std::string_view name, const ValueRef& value);
  // The row was retired: every column forgets it.
  void clearRow(uint32_t number);

  [[nodiscard]] Result<Program> compile(std::string_view text) const;
  [[nodiscard]] roaring::Roaring evaluate(const Program& program,
                                          const roaring::Roaring& live) const;
  [[nodiscard]] bool matches(const Program& program, uint32_t number) const;
  [[nodiscard]] std::span<const ColumnBinding> bindings() const {
    settleAll();
    return bindings_;
  }

  // Writes every column and index into `dir` (created when missing) under a new generation,
  // then the manifest "scalars.manifest" (atomically), then removes older generations' files.
  [[nodiscard]] Result<void> save(const std::string& dir) const;
  // What a save writes, encoded now under generation `gen` (file names relative to the
  // directory), and how it is written: an owner encodes while it holds the table still and
  // writes once it has let go. writeImage into a directory that holds another generation
  // replaces it as save() does.
  struct Image {
    uint64_t generation = 0;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    std::string manifest;
  };
  [[nodiscard]] Image image(uint64_t gen = 1) const;
  [[nodiscard]] static Result<void> writeImage(const std::string& dir, const Image& image);
  // Replaces the contents with what the manifest in `dir` names. NotFound without a manifest.
  // With `defer_checksums`, plain string columns are checked, and indexes read and checked,
  // when first wanted (through any member here) rather than now; see repairWith().
  [[nodiscard]] Result<void> load(const std::string& dir, bool defer_checksums = false);

  // What makes a fresh column when a column whose check was deferred turns out damaged: the
  // damaged one is replaced before any of its rows is served. Without a repair, or when it
  // fails too, the column reads as all null (its damaged rows are never served). `repair`
  // runs under whatever lock the first reader holds and must outlive the table. A deferred
  // index that turns out damaged is rebuilt from its column.
  using Repair = std::function<Result<Column>(std::string_view name)>;
  void repairWith(Repair repair) { repair_ = std::move(repair); }
  // The failures of deferred checks so far, "path: reason" each (for diagnostics and tests).
  [[nodiscard]] std::vector<std::string> deferredFailures() const;

 private:
  struct Deferred {
    std::string path;        // the column's file, when its check is deferred
    std::string index_path;  // the index's file, when reading it is deferred
    std::once_flag once;
    std::string failure;  // set by the check: "path: reason" (the index's appended)
  };
  struct Slot {
    std::string name;
    std::unique_ptr<Column> column;
    std::unique_ptr<InvertedIndex> index;
    uint32_t sets_since_plain_check = 0;  // String columns without an index
    // Set while the checksum of the column's file is still to be checked, or its index still
    // to be read (see settle()).
    std::unique_ptr<Deferred> deferred;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  // Checks a deferred column before its rows are read (once; concurrent callers wait), and
  // replaces it when damaged. Const: readers under a shared lock call it.
  void settle(const Slot& s) const;
  void settleAll() const;
  [[nodiscard]] Slot* findSlot(std::string_view name);
  [[nodiscard]] const Slot* findSlot(std::string_view name) const;
  // Rebuilds the catalog, the bindings and the name map from the slots (after a drop or a
  // load); adding a column or an index updates them in place, so that building a table of
  // n columns costs time linear in n. The caller holds the collection's write lock.
  void rebindLocked();
  // The catalog entry and binding of `s` after its index was built or dropped.
  void rebindIndexLocked(const Slot& s);

  std::vector<Slot> slots_;
  // Column name to position in slots_ (and in the catalog and the bindings).
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> by_name_;
  Catalog catalog_;
  std::vector<ColumnBinding> bindings_;
  mutable uint64_t generation_ = 0;
  Repair repair_;
};

}  // namespace zvec::filter
