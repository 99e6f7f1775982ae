// Queries answered from the column cache: which query trees can be, and their compiled form,
// a small tree evaluated row by row with exact integer and float comparisons.
//
// Thread-safety: compilation and evaluation are pure; a compiled predicate may be evaluated
// from any thread while its snapshot is referenced.
//
// Ownership: a CachePred and its lists live in the arena passed to compileCachePred; its
// column pointers point into the snapshot, which must stay referenced while it is used.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <vector>

#include "api/number.h"
#include "index/mapping.h"
#include "search/colcache.h"
#include "search/dsl.h"
#include "search/filter.h"

namespace kvl::search::executor {

namespace json = api::jsonutil;

// The cached field a name reads (its own field, else its parent's), or null.
[[nodiscard]] inline const index::mapping::FieldDef* cacheDef(
    const index::mapping::FieldTable& table, std::string_view name) noexcept {
  return colcache::cacheableField(table, name);
}

struct CachePred {
  enum class Kind : std::uint8_t {
    match_all,
    match_none,
    term_id,
    term_bool,
    term_num,
    terms_ids,
    terms_bools,
    terms_nums,
    range,
    exists,
    bool_q,
  };
  explicit CachePred(std::pmr::memory_resource* mr)
      : ids(mr), bools(mr), nums(mr), req(mr), not_(mr) {}

  Kind kind = Kind::match_all;
  const colcache::Column* col = nullptr;
  std::uint32_t id = colcache::kNullId;
  bool want = false;
  // Wanted numbers keep 64-bit integers exact: a long cell of 2^53 + 1 is not the term 2^53.
  api::number::Num val;
  std::optional<api::number::Num> gt, gte, lt, lte;
  std::pmr::vector<std::uint32_t> ids;
  std::pmr::vector<bool> bools;
  std::pmr::vector<api::number::Num> nums;
  std::pmr::vector<CachePred> req;   // all must hold
  std::pmr::vector<CachePred> not_;  // none may hold

  [[nodiscard]] bool eval(std::size_t row) const noexcept;
};

// Whether the query can be answered from cached columns alone, over the context's fields. Date
// values (also date math and range formats) are read as filter::dateValue reads them, against
// the context's now.
[[nodiscard]] bool cachePredOk(const filter::Ctx& ctx, const dsl::Query& q);

// The compiled form of a query that passed cachePredOk with the same context. Throws
// std::bad_alloc when the arena is exhausted.
[[nodiscard]] CachePred compileCachePred(std::pmr::memory_resource& mr, const filter::Ctx& ctx,
                                         const colcache::Snapshot& snap, const dsl::Query& q);

}  // namespace kvl::search::executor
