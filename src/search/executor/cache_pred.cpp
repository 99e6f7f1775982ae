// Cached predicates: eligibility, compilation against one snapshot, row evaluation.
#include "search/executor/cache_pred.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "index/docvalues.h"
#include "search/filter.h"

namespace kvl::search::executor {

namespace mapping = index::mapping;
using api::number::Num;
using colcache::Column;
using mapping::OsType;
using QK = dsl::Query::Kind;

namespace {

bool isNumber(const json::Value& v) {
  return v.isInt() || v.isFloat();
}

bool isNumericType(OsType t) {
  return t != OsType::keyword && t != OsType::boolean;
}

// A date a query compares with, read as every other road reads it: date math against the
// request's now, rounded as the bound asks, in the range's format.
std::optional<Num> dateOf(const filter::Ctx& ctx, const json::Value& v, datemath::Round round,
                          const datefmt::Format* format = nullptr) {
  // A value filter::dateValue cannot read gives no number, and that alone makes a term or range on
  // a date field ineligible for the cache.
  auto ms = filter::dateValue(v, ctx.now_ms, round, format);
  if (!ms) return std::nullopt;
  return Num::int_(*ms);
}

// Whether a term value compares with the field's cached values without conversion rules the
// row-by-row evaluator does not have.
bool termFits(const filter::Ctx& ctx, const mapping::FieldDef& f, const json::Value& v) {
  // Keyword and boolean terms must already have the JSON kind the column holds; a date term must
  // read as a date rounded down; every other type needs a JSON integer or float.
  switch (f.os_type) {
    case OsType::keyword:
      return v.isString();
    case OsType::boolean:
      return v.isBool();
    case OsType::date:
      return dateOf(ctx, v, datemath::Round::down).has_value();
    default:
      return isNumber(v);
  }
}

// Unlike termFits there is no date case: a date field falls to the default, so terms on it fit
// only with JSON numbers, and a date string in the list keeps the whole query off the cache.
bool termsFits(const mapping::FieldDef& f, const json::Value& v) {
  switch (f.os_type) {
    case OsType::keyword:
      return v.isString();
    case OsType::boolean:
      return v.isBool();
    default:
      return isNumber(v);
  }
}

// The four bounds of a range, in the order gt, gte, lt, lte, with the end of its unit a date
// rounding takes.
struct Bound {
  // A pointer to one of the Range's optional bound members, so one loop can read gt, gte, lt and
  // lte in turn.
  std::optional<json::Value> dsl::Query::Range::*v;
  datemath::Round round;
};
// This order must match the slots array in compileCachePred, which fills p.gt, p.gte, p.lt and
// p.lte by the same index.
constexpr Bound kBounds[] = {{&dsl::Query::Range::gt, datemath::boundRound(true, false)},
                             {&dsl::Query::Range::gte, datemath::boundRound(true, true)},
                             {&dsl::Query::Range::lt, datemath::boundRound(false, false)},
                             {&dsl::Query::Range::lte, datemath::boundRound(false, true)}};

// A number as it compares with a number column, or a date as every road reads it.
std::optional<Num> valueOf(const filter::Ctx& ctx, const mapping::FieldDef& f, const json::Value& v,
                           datemath::Round round = datemath::Round::down,
                           const datefmt::Format* format = nullptr) {
  // Numeric fields accept only JSON numbers, so a bound written as the string "5" yields nullopt
  // and makes the range ineligible.
  if (f.os_type == OsType::date) return dateOf(ctx, v, round, format);
  if (v.isInt()) return Num::int_(v.intValue());
  if (v.isFloat()) return Num::float_(v.floatValue());
  return std::nullopt;
}

// A linear search of the dictionary at compile time. Nullopt means no row holds the text, and the
// caller turns that into match_none.
std::optional<std::uint32_t> dictIdOf(const Column& c, std::string_view text) {
  for (std::size_t i = 0; i < c.dict.size(); ++i) {
    if (c.dict[i] == text) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

bool numericCol(const Column& c) {
  return c.kind != Column::Kind::strs;
}

// Precondition: the row is non-null and the column is numeric. A column that is not ints is read
// as floats.
Num numRaw(const Column& c, std::size_t row) {
  return c.kind == Column::Kind::ints ? Num::int_(c.ints[row]) : Num::float_(c.floats[row]);
}

// Mixed integer and float cells go through api::number::compare, so equality never passes through
// a double that could merge two large integers.
bool sameNum(const Num& a, const Num& b) {
  return api::number::compare(a, b) == 0;
}

bool truthOf(const Column& c, std::size_t row) {
  if (c.kind == Column::Kind::ints) return c.ints[row] != 0;
  return std::trunc(c.floats[row]) != 0;
}

}  // namespace

// Must accept exactly what compileCachePred can build. Compilation relies on these checks and
// falls back to 0 without rechecking.
bool cachePredOk(const filter::Ctx& ctx, const dsl::Query& q) {
  const mapping::FieldTable& table = *ctx.table;
  switch (q.kind()) {
    case QK::match_all:
      return true;
    case QK::term: {
      const auto& t = *q.as<dsl::Query::Term>();
      const auto* f = cacheDef(table, t.field);
      return f != nullptr && termFits(ctx, *f, t.value);
    }
    case QK::terms: {
      const auto& t = *q.as<dsl::Query::Terms>();
      const auto* f = cacheDef(table, t.field);
      return f != nullptr && std::all_of(t.values.begin(), t.values.end(),
                                         [&](const json::Value& v) { return termsFits(*f, v); });
    }
    // Range is refused outright on keyword and boolean fields. Every bound that is present must
    // convert with its own rounding and the range's format.
    case QK::range: {
      const auto& r = *q.as<dsl::Query::Range>();
      const auto* f = cacheDef(table, r.field);
      if (f == nullptr || !isNumericType(f->os_type)) return false;
      return std::ranges::all_of(kBounds, [&](const Bound& b) {
        const std::optional<json::Value>& v = r.*b.v;
        return !v || valueOf(ctx, *f, *v, b.round, r.format).has_value();
      });
    }
    case QK::exists:
      return cacheDef(table, q.as<dsl::Query::Exists>()->field) != nullptr;
    // Recursion: the bool is eligible only when every must, filter and must_not child is. An empty
    // bool is eligible and matches every row.
    case QK::bool_q: {
      const auto& b = *q.as<dsl::Query::Bool>();
      // A should clause changes which rows match even with minimum_should_match 0 (it can
      // make the clause list non-empty); such queries stay on the other roads.
      if (!b.should.empty()) return false;
      auto ok = [&](const dsl::Query* c) { return cachePredOk(ctx, *c); };
      return std::all_of(b.must.begin(), b.must.end(), ok) &&
             std::all_of(b.filter.begin(), b.filter.end(), ok) &&
             std::all_of(b.must_not.begin(), b.must_not.end(), ok);
    }
    default:
      return false;
  }
}

CachePred compileCachePred(std::pmr::memory_resource& mr, const filter::Ctx& ctx,
                           const colcache::Snapshot& snap, const dsl::Query& q) {
  const mapping::FieldTable& table = *ctx.table;
  CachePred p(&mr);
  // Moves p out, so nothing may touch p after none() returns.
  auto none = [&] {
    p.kind = CachePred::Kind::match_none;
    return std::move(p);
  };
  // A leaf's field and column; a missing one matches nothing.
  auto leaf = [&](std::string_view name) -> std::pair<const mapping::FieldDef*, const Column*> {
    const auto* f = cacheDef(table, name);
    if (f == nullptr) return {nullptr, nullptr};
    // The field can be cacheable yet have no column in this snapshot. The leaf then compiles to
    // match_none instead of failing.
    const Column* c = snap.get(f->path);
    if (c == nullptr) return {nullptr, nullptr};
    // Dictionary ids exist only on string columns, so a keyword field backed by any other column
    // kind matches nothing.
    if (f->os_type == OsType::keyword && c->kind != Column::Kind::strs) return {nullptr, nullptr};
    return {f, c};
  };

  switch (q.kind()) {
    case QK::match_all:
      p.kind = CachePred::Kind::match_all;
      return p;
    case QK::term: {
      const auto& t = *q.as<dsl::Query::Term>();
      auto [f, c] = leaf(t.field);
      if (f == nullptr) return none();
      p.col = c;
      if (f->os_type == OsType::keyword) {
        auto id = dictIdOf(*c, t.value.textValue());
        if (!id) return none();
        p.kind = CachePred::Kind::term_id;
        p.id = *id;
      } else if (f->os_type == OsType::boolean) {
        p.kind = CachePred::Kind::term_bool;
        p.want = t.value.boolValue();
      } else {
        // Eligibility has read the value.
        p.kind = CachePred::Kind::term_num;
        // The zero fallback is reached only if eligibility was skipped; after cachePredOk the
        // value always converts.
        p.val = valueOf(ctx, *f, t.value).value_or(Num::int_(0));
      }
      return p;
    }
    case QK::terms: {
      const auto& t = *q.as<dsl::Query::Terms>();
      auto [f, c] = leaf(t.field);
      if (f == nullptr) return none();
      p.col = c;
      if (f->os_type == OsType::keyword) {
        for (const auto& v : t.values) {
          // Values missing from the dictionary are dropped. If none remain, no row can match,
          // hence match_none.
          if (auto id = dictIdOf(*c, v.textValue())) p.ids.push_back(*id);
        }
        if (p.ids.empty()) return none();
        p.kind = CachePred::Kind::terms_ids;
      } else if (f->os_type == OsType::boolean) {
        for (const auto& v : t.values) p.bools.push_back(v.boolValue());
        p.kind = CachePred::Kind::terms_bools;
      } else {
        for (const auto& v : t.values) p.nums.push_back(valueOf(ctx, *f, v).value_or(Num::int_(0)));
        p.kind = CachePred::Kind::terms_nums;
      }
      return p;
    }
    case QK::range: {
      const auto& r = *q.as<dsl::Query::Range>();
      auto [f, c] = leaf(r.field);
      if (f == nullptr) return none();
      p.kind = CachePred::Kind::range;
      p.col = c;
      std::optional<Num>* const slots[] = {&p.gt, &p.gte, &p.lt, &p.lte};
      for (std::size_t i = 0; i < std::size(kBounds); ++i) {
        const std::optional<json::Value>& v = r.*kBounds[i].v;
        // An absent bound leaves its slot empty, and eval skips it.
        if (v) *slots[i] = valueOf(ctx, *f, *v, kBounds[i].round, r.format);
      }
      return p;
    }
    case QK::exists: {
      auto [f, c] = leaf(q.as<dsl::Query::Exists>()->field);
      if (f == nullptr) return none();
      p.kind = CachePred::Kind::exists;
      p.col = c;
      return p;
    }
    case QK::bool_q: {
      const auto& b = *q.as<dsl::Query::Bool>();
      p.kind = CachePred::Kind::bool_q;
      // Must and filter both only have to hold here, because no scores are computed, so they share
      // one list.
      p.req.reserve(b.must.size() + b.filter.size());
      for (const auto* c : b.must) p.req.push_back(compileCachePred(mr, ctx, snap, *c));
      for (const auto* c : b.filter) p.req.push_back(compileCachePred(mr, ctx, snap, *c));
      for (const auto* c : b.must_not) p.not_.push_back(compileCachePred(mr, ctx, snap, *c));
      return p;
    }
    default:
      return none();
  }
}

bool CachePred::eval(std::size_t row) const noexcept {
  switch (kind) {
    case Kind::match_all:
      return true;
    case Kind::match_none:
      return false;
    case Kind::term_id:
      // Rows without a value carry kNullId, and the second test keeps them from matching even when
      // id equals kNullId.
      return col->idAt(row) == id && id != colcache::kNullId;
    case Kind::term_bool:
      // The numericCol check covers a boolean field whose column turned out to hold strings: such
      // rows never match.
      return !col->isNull(row) && numericCol(*col) && truthOf(*col, row) == want;
    case Kind::term_num:
      return !col->isNull(row) && numericCol(*col) && sameNum(numRaw(*col, row), val);
    case Kind::terms_ids: {
      const std::uint32_t got = col->idAt(row);
      if (got == colcache::kNullId) return false;
      return std::find(ids.begin(), ids.end(), got) != ids.end();
    }
    case Kind::terms_bools: {
      if (col->isNull(row) || !numericCol(*col)) return false;
      const bool t = truthOf(*col, row);
      return std::find(bools.begin(), bools.end(), t) != bools.end();
    }
    case Kind::terms_nums: {
      if (col->isNull(row) || !numericCol(*col)) return false;
      const Num v = numRaw(*col, row);
      return std::any_of(nums.begin(), nums.end(), [&](const Num& n) { return sameNum(v, n); });
    }
    case Kind::range: {
      if (col->isNull(row) || !numericCol(*col)) return false;
      const Num v = numRaw(*col, row);
      using api::number::compare;
      // Each bound present must hold. For example, with gt 5 a cell of 5 compares 0, which is not
      // greater than 0, so the row fails.
      if (gt && !(compare(v, *gt) > 0)) return false;
      if (gte && !(compare(v, *gte) >= 0)) return false;
      if (lt && !(compare(v, *lt) < 0)) return false;
      if (lte && !(compare(v, *lte) <= 0)) return false;
      return true;
    }
    case Kind::exists:
      return !col->isNull(row);
    // Every required child must match and no excluded child may. With both lists empty the row
    // matches.
    case Kind::bool_q:
      for (const auto& c : req) {
        if (!c.eval(row)) return false;
      }
      for (const auto& c : not_) {
        if (c.eval(row)) return false;
      }
      return true;
  }
  // Reached only for a Kind value outside the listed cases.
  return false;
}

}  // namespace kvl::search::executor
