// The per-column index hook of a collection.
//
// What: every column that carries an index definition (inverted, full-text,
// dense or sparse vector) holds one ColumnIndex. The collection feeds it
// every value written to the column (add), every value retired by a replace
// or delete (remove), and asks it to persist itself on flush and to restore
// itself on open. Index objects are made by an IndexFactory keyed on the
// index kind; a kind without a factory keeps its definition only (queries
// that need it answer NotSupported).
// Thread-safety: the collection calls add/remove/clear/load under its
// exclusive lock and image/search under at least its shared lock; optimize
// runs without the collection's lock, beside adds, removes and searches.
// Ownership: the collection owns its ColumnIndex objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "status.h"
#include "storage/roaring.h"
#include "storage/schema.h"

namespace zvec::storage {

class ColumnIndex {
 public:
  virtual ~ColumnIndex() = default;
  // `bytes` is a non-null value in the interface's layout for the column type.
  [[nodiscard]] virtual Result<void> add(uint32_t num, std::string_view bytes) = 0;
  virtual void remove(uint32_t num, std::string_view bytes) = 0;
  // Forgets everything (before a rebuild under new numbers).
  virtual void clear() = 0;
  // The index's file, whole: encoded while the collection holds the index
  // still, written by the collection once it has let go; load() reads it back.
  [[nodiscard]] virtual Result<std::string> image() const = 0;
  [[nodiscard]] virtual Result<void> load(const std::string& path) = 0;
  // Called by optimize: drops what `live` does not hold and re-trains (IVF
  // centroids, quantiser ranges) while the index keeps serving adds, removes
  // and searches. Most kinds need nothing.
  [[nodiscard]] virtual Result<void> optimize(const roaring::Roaring& live) {
    (void)live;
    return {};
  }
};

// Whether a column carries an index object: every index kind but inverted
// (which lives in the scalar table), and every sparse vector column, which
// is always searchable through its inverted lists.
[[nodiscard]] bool needsIndexObject(const ColumnDef& col);

// Makes the index object of a column; returns nullptr when the kind has no
// implementation in this build.
using IndexFactory =
    std::function<Result<std::unique_ptr<ColumnIndex>>(const ColumnDef& col, const IndexDef& idx)>;

// Index objects for a column: the registered factory of the kind when there
// is one, else the store's own full-text, dense and sparse indexes.
// Registers the factory of one index kind (process-wide; call before opening
// collections).
// An empty factory removes the kind's implementation.
void registerIndexFactory(zvec_index_type_t kind, IndexFactory factory);
[[nodiscard]] IndexFactory indexFactory(zvec_index_type_t kind);
[[nodiscard]] Result<std::unique_ptr<ColumnIndex>> makeIndex(const ColumnDef& col,
                                                             const IndexDef& idx);

}  // namespace zvec::storage
