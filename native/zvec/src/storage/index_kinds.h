// The store's own index objects behind the per-column hook: full text over
// string columns, dense vectors (HNSW, IVF, flat) and sparse vectors.
//
// What: thin adapters that feed a column's values (in the interface's byte
// layouts) to the full-text, dense and sparse index modules and expose
// those modules to the collection's query paths.
// Thread-safety: as ColumnIndex (writes under the collection's exclusive
// lock, searches under its shared lock, optimize beside both); the wrapped
// indexes are themselves safe for concurrent use.
// Ownership: each adapter owns its index; `clear` and `load` replace it.
#pragma once

#include <memory>

#include "fts/fts.h"
#include "storage/column_index.h"
#include "vector/dense_index.h"
#include "vector/sparse_index.h"

namespace zvec::storage {

// Makes the built-in index object of a column, or nullptr for a column
// that needs none (inverted indexes live in the scalar table).
[[nodiscard]] Result<std::unique_ptr<ColumnIndex>> makeBuiltinIndex(const ColumnDef& col,
                                                                    const IndexDef& idx);

[[nodiscard]] Err vecErr(const vec::Error& e);
[[nodiscard]] Err ftsErr(const fts::Err& e);

class FtsColumnIndex final : public ColumnIndex {
 public:
  FtsColumnIndex(fts::AnalyzerParams params, std::string column,
                 std::unique_ptr<fts::FullTextIndex> index)
      : params_(std::move(params)), column_(std::move(column)), index_(std::move(index)) {}
  [[nodiscard]] Result<void> add(uint32_t num, std::string_view bytes) override;
  void remove(uint32_t num, std::string_view bytes) override;
  void clear() override;
  [[nodiscard]] Result<std::string> image() const override;
  [[nodiscard]] Result<void> load(const std::string& path) override;
  [[nodiscard]] const fts::FullTextIndex& index() const { return *index_; }

 private:
  fts::AnalyzerParams params_;
  std::string column_;
  std::unique_ptr<fts::FullTextIndex> index_;
};

class DenseColumnIndex final : public ColumnIndex {
 public:
  DenseColumnIndex(vec::DenseParams params, std::unique_ptr<vec::DenseIndex> index)
      : params_(params), index_(std::move(index)) {}
  [[nodiscard]] Result<void> add(uint32_t num, std::string_view bytes) override;
  void remove(uint32_t num, std::string_view bytes) override;
  void clear() override;
  [[nodiscard]] Result<std::string> image() const override;
  [[nodiscard]] Result<void> load(const std::string& path) override;
  [[nodiscard]] Result<void> optimize(const roaring::Roaring& live) override;
  [[nodiscard]] const vec::DenseIndex& index() const { return *index_; }
  // Smaller raw scores are better for l2 and cosine distances.
  [[nodiscard]] bool higherIsBetter() const { return params_.metric == vec::Metric::ip; }

 private:
  vec::DenseParams params_;
  std::unique_ptr<vec::DenseIndex> index_;
};

class SparseColumnIndex final : public ColumnIndex {
 public:
  SparseColumnIndex() : index_(std::make_unique<vec::SparseIndex>()) {}
  [[nodiscard]] Result<void> add(uint32_t num, std::string_view bytes) override;
  void remove(uint32_t num, std::string_view bytes) override;
  void clear() override;
  [[nodiscard]] Result<std::string> image() const override;
  [[nodiscard]] Result<void> load(const std::string& path) override;
  [[nodiscard]] Result<void> optimize(const roaring::Roaring& live) override;
  [[nodiscard]] const vec::SparseIndex& index() const { return *index_; }

 private:
  std::unique_ptr<vec::SparseIndex> index_;
};

}  // namespace zvec::storage
