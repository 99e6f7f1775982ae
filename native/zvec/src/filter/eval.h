// zvec::filter evaluation — runs a compiled Program over bound columns.
//
// evaluate() gives the bitmap of live row numbers that match, using a column's inverted index
// where one is bound and the predicate can use it (equality, `in`, narrow ranges, `like`
// prefixes), tight scans of the column arrays elsewhere, and per-row checks of the remaining
// conjuncts once an `and` has narrowed the candidates. matches() tests one row, for use inside
// vector and full-text searches.
//
// Thread-safety: read-only over its inputs; many evaluations may run at once while no writer
// changes the bound columns (the collection's reader-writer lock).
#pragma once

#include <cstdint>
#include <span>

#include "filter/roaring.h"

#include "filter/column.h"
#include "filter/expr.h"
#include "filter/inverted_index.h"

namespace zvec::filter {

// What a catalog slot refers to at evaluation time. `column` may be null (a column added to
// the catalog but never materialised reads as all null); `index` is optional.
struct ColumnBinding {
  const Column* column = nullptr;
  const InvertedIndex* index = nullptr;
};

// Requires: `bindings` is indexed like the catalog the program was compiled with, and each
// bound column has the type recorded there.
[[nodiscard]] roaring::Roaring evaluate(const Program& program,
                                        std::span<const ColumnBinding> bindings,
                                        const roaring::Roaring& live);

[[nodiscard]] bool matches(const Program& program, std::span<const ColumnBinding> bindings,
                           uint32_t number);

}  // namespace zvec::filter
