// Filter translation. Every leaf is written so that the store selects exactly the documents
// the per-document evaluator would accept; where the store's column cannot express that
// meaning (analysed text, negations that would contradict their positive form), the leaf is
// reported unsupported and left to per-document evaluation.
#include "search/filter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "api/decimal.h"
#include "index/docvalues.h"
#include "search/datemath.h"

namespace kvl::search::filter {

namespace {

using dsl::Query;
using index::mapping::FieldState;

// A field as a query names it: mapped with a column, mapped but source-only, or not mapped.
enum class Found : std::uint8_t { absent, source_only, ok };
struct Look {
  const FieldDef* f = nullptr;
  Found st = Found::absent;
};

Look lookup(const FieldTable& table, std::string_view path) {
  const FieldDef* f = table.byPath(path);
  if (f == nullptr) return {};
  // A field whose column name an earlier field owns has no column of its own: reading the
  // shared one would answer with the other field's values.
  if (f->state == FieldState::source_only || f->dup_col) return {f, Found::source_only};
  return {f, Found::ok};
}

std::string_view copy(std::pmr::memory_resource& arena, std::string_view s) {
  if (s.empty()) return {};
  auto* p = static_cast<char*>(arena.allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

std::optional<std::int64_t> parseI64(std::string_view s) {
  return api::decimal::parseI64(s);
}

std::optional<double> parseF64(std::string_view s) {
  double d = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;  // from_chars takes no plus sign
  auto [p, ec] = std::from_chars(b, e, d);
  if (ec != std::errc{} || p != e || b == e) return std::nullopt;
  return d;
}

// A double that lies within the signed 64-bit range and has no fraction.
std::optional<std::int64_t> wholeI64(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::optional<std::int64_t> truncI64(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  return wholeI64(std::trunc(d));
}

std::string_view decimal(std::pmr::memory_resource& arena, std::int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return copy(arena, {buf, static_cast<std::size_t>(p - buf)});
}

std::optional<std::string_view> floatLit(std::pmr::memory_resource& arena, double d) {
  // The expression grammar has no exponent and no infinities.
  if (!std::isfinite(d)) return std::nullopt;
  auto s = json::stringify(arena, json::Value::floating(d));
  if (!s) throw std::bad_alloc();
  return *s;
}

// A field the mapping does not know has no column, yet documents may still hold it in their
// source, where the per-document evaluator finds it; the store would read it as missing in
// every document, so every query on it is checked per document.
constexpr std::string_view kUnmapped = "query on a field without a mapping";

bool isText(const FieldDef& f) {
  return f.os_type == OsType::text;
}

bool isIntType(OsType t) {
  return t == OsType::long_ || t == OsType::integer || t == OsType::short_ || t == OsType::byte;
}

// A range bound with a fraction on an integer column has no integer literal, yet it still
// bounds the values (gt 2.5 holds for 3); such ranges are compared per document rather than
// written as matching nothing.
bool fractionalBound(OsType t, const json::Value& v) {
  if (!isIntType(t)) return false;
  std::optional<double> d;
  if (v.isFloat())
    d = v.floatValue();
  else if (v.isString() && !parseI64(v.textValue()))
    d = parseF64(v.textValue());
  return d && std::isfinite(*d) && *d != std::trunc(*d);
}
constexpr std::string_view kFractionalBound = "fractional range bound on integer field";

// A numeric bound beyond the signed 64-bit range has no integer literal, yet it still bounds
// every value (lt 1e20 holds for all of them); it too is compared per document.
bool hugeBound(OsType t, const json::Value& v) {
  if (!isIntType(t) || v.isInt()) return false;
  auto d = index::docvalues::coerceF64(v);
  return d && *d == std::trunc(*d) && !wholeI64(*d);
}
constexpr std::string_view kHugeBound = "range bound beyond the integer range";

std::string_view concat(std::pmr::memory_resource& arena,
                        std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return copy(arena, s);
}

// The ".keyword" sub-field of a text field, provided it has a column.
const FieldDef* keywordOf(const Ctx& ctx, const FieldDef& text_field) {
  std::string path = text_field.path + ".keyword";
  return fieldOf(*ctx.table, path);
}

bool isKeywordLike(const FieldDef& f) {
  return f.os_type == OsType::keyword || f.os_type == OsType::text;
}

// The per-document evaluator compares two values as numbers whenever both read as numbers
// ("1.0" in a document equals a wanted 1), while a keyword column compares text; a wanted
// number or numeric text on a keyword column is therefore left to the evaluator.
bool readsAsNumber(const json::Value& v) {
  return index::docvalues::coerceF64(v).has_value();
}
constexpr std::string_view kNumericKeyword = "numeric value on a keyword field";

// A keyword column compares stored text bytewise, the evaluator compares numeric-looking
// values as numbers and never orders a number against text, so no range over such a column
// can be written with the evaluator's meaning.
constexpr std::string_view kKeywordRange = "range on a keyword field";
// The evaluator gives booleans no order, so a range never holds for one.
constexpr std::string_view kBooleanRange = "range on boolean field";

// Presence of a vector or feature map is not kept in a scalar column.
constexpr std::string_view kVectorExists = "exists on a vector field";

// A NUL byte cannot be part of a column value (the store's texts end at one), so a wanted
// value holding one names nothing any column holds.
bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The literal a term value gives on a keyword column: unsupported for numeric values, none
// for a boolean (which the evaluator never finds equal to stored text).
struct KeywordWanted {
  std::optional<std::string_view> lit;
  bool numeric = false;
};
KeywordWanted keywordWanted(const Ctx& ctx, const json::Value& v) {
  if (readsAsNumber(v)) return {std::nullopt, true};
  if (!v.isString() || hasNul(v.textValue())) return {};
  return {strLit(*ctx.arena, v.textValue()), false};
}

// One value as a literal of the field's column: nothing when it cannot be one (it matches no
// row). A number against a keyword column is compared by its text in the source but by value
// by the store, so it cannot be pushed down exactly: unsupported.
std::expected<std::optional<std::string_view>, Result> valueLit(const Ctx& ctx, const FieldDef& f,
                                                                const json::Value& v) {
  if (!isKeywordLike(f)) return lit(ctx, f.os_type, v);
  // A value longer than the keyword's ignore_above is never indexed, so none equals it.
  if (v.isString() && index::mapping::ignoredAbove(f, v.textValue()))
    return std::optional<std::string_view>{};
  auto k = keywordWanted(ctx, v);
  if (k.numeric) return std::unexpected(Result::unsupported(kNumericKeyword));
  return k.lit;
}

// The literals of `values` that can be ones, joined by ", "; empty when none can.
std::expected<std::string, Result> literalList(const Ctx& ctx, const FieldDef& f,
                                               const dsl::List<json::Value>& values) {
  std::string out;
  for (const json::Value& v : values) {
    auto x = valueLit(ctx, f, v);
    if (!x) return std::unexpected(x.error());
    if (!*x) continue;
    if (!out.empty()) out += ", ";
    out += **x;
  }
  return out;
}

// The field exists / does not exist, as the per-document evaluator reads it.
Result existsFilter(const Ctx& ctx, std::string_view path, bool negated) {
  // An unmapped sub-path is not answered by its parent's column: the source may hold an
  // object there ({"price":{"raw":5}}), which leaves the parent's column empty while the
  // sub-path exists.
  Look l = lookup(*ctx.table, path);
  if (l.st == Found::source_only) return Result::unsupported(kSourceOnly);
  if (l.st == Found::absent) return Result::unsupported(kUnmapped);
  const FieldDef& f = *l.f;
  std::string_view test = negated ? " is null" : " is not null";
  if (f.os_type == OsType::knn_vector || f.os_type == OsType::rank_features)
    return Result::unsupported(kVectorExists);
  if (!isText(f)) return Result::expr(concat(*ctx.arena, {f.col, test}));
  // A text field without a keyword column cannot be tested for presence in the store; the
  // evaluator reads the source instead.
  const FieldDef* kw = keywordOf(ctx, f);
  if (kw == nullptr)
    return Result::unsupported("exists on analyzed text field without .keyword sub-field");
  return Result::expr(concat(*ctx.arena, {kw->col, test}));
}

Result termsFilter(const Ctx& ctx, const Query::Terms& t) {
  if (t.values.empty()) return Result::none();
  Look l = lookup(*ctx.table, t.field);
  if (l.st == Found::source_only) return Result::unsupported(kSourceOnly);
  if (l.st == Found::absent) return Result::unsupported(kUnmapped);
  if (isText(*l.f)) return Result::unsupported("terms on an analyzed text field");
  auto lits = literalList(ctx, *l.f, t.values);
  if (!lits) return lits.error();
  if (lits->empty()) return Result::none();
  return Result::expr(
      concat(*ctx.arena, {l.f->col, l.f->is_array ? " contain_any (" : " in (", *lits, ")"}));
}

// The four bounds of a range: the member that holds it, its comparison, the comparison of its
// complement (used when the range is negated), and the end of its unit a date rounding takes.
struct BoundOp {
  std::optional<json::Value> Query::Range::*v;
  std::string_view op;
  std::string_view neg_op;
  datemath::Round round;
};
constexpr BoundOp kBoundOps[] = {
    {&Query::Range::gt, " > ", " <= ", datemath::boundRound(true, false)},
    {&Query::Range::gte, " >= ", " < ", datemath::boundRound(true, true)},
    {&Query::Range::lt, " < ", " >= ", datemath::boundRound(false, false)},
    {&Query::Range::lte, " <= ", " > ", datemath::boundRound(false, true)}};

// Writes each bound of `r` as "col op literal" into `s`, joined by " and "; negated, each
// bound's complement joined by " or ". Returns the answer of the whole range when one bound
// decides it: a bound the store cannot compare exactly is unsupported, and a bound with no
// literal of the column's type matches nothing (its negation everything).
std::optional<Result> writeBounds(const Ctx& ctx, const Look& l, const Query::Range& r,
                                  bool negated, std::string& s) {
  for (const BoundOp& b : kBoundOps) {
    const std::optional<json::Value>& v = r.*b.v;
    if (!v.has_value()) continue;
    if (fractionalBound(l.f->os_type, *v)) return Result::unsupported(kFractionalBound);
    if (hugeBound(l.f->os_type, *v)) return Result::unsupported(kHugeBound);
    auto x = lit(ctx, l.f->os_type, *v, b.round, r.format);
    if (!x) return negated ? Result::all() : Result::none();
    if (!s.empty()) s += negated ? " or " : " and ";
    s += l.f->col;
    s += negated ? b.neg_op : b.op;
    s += *x;
  }
  return std::nullopt;
}

// A range on a list field (numbers only: keyword ranges are refused before): one element has
// to lie within every bound, which "col >= a and col < b" would not say, as each comparison
// may hold on another element. So two ends become one `between`; one end stays a comparison,
// which any element may meet. Negated, the whole of it is negated, nulls included.
Result arrayRange(const Ctx& ctx, const Look& l, const Query::Range& r, bool negated) {
  const std::optional<json::Value>* lo = r.gt ? &r.gt : &r.gte;
  const std::optional<json::Value>* hi = r.lt ? &r.lt : &r.lte;
  // Two bounds on one side would need both on the element too; that is rare enough to leave
  // to the per-document check.
  if ((r.gt && r.gte) || (r.lt && r.lte))
    return Result::unsupported("two bounds on one side of a range on an array field");
  std::string_view lits[2];
  int n = 0;
  for (const std::optional<json::Value>* b : {lo, hi}) {
    if (!b->has_value()) continue;
    const json::Value& v = **b;
    if (fractionalBound(l.f->os_type, v)) return Result::unsupported(kFractionalBound);
    if (hugeBound(l.f->os_type, v)) return Result::unsupported(kHugeBound);
    const bool lower = b == lo;
    auto x =
        lit(ctx, l.f->os_type, v,
            datemath::boundRound(lower, lower ? !r.gt.has_value() : !r.lt.has_value()), r.format);
    if (!x) return negated ? Result::all() : Result::none();
    lits[n++] = *x;
  }
  if (n == 0) return negated ? Result::all() : Result::none();
  std::string_view expr;
  if (n == 2) {
    expr = concat(*ctx.arena, {l.f->col, " between ", r.gt ? "(" : "[", lits[0], ", ", lits[1],
                               r.lt ? ")" : "]"});
  } else {
    const std::string_view op = lo->has_value() ? (r.gt ? " > " : " >= ") : (r.lt ? " < " : " <= ");
    expr = concat(*ctx.arena, {l.f->col, op, lits[0]});
  }
  if (!negated) return Result::expr(expr);
  return Result::expr(concat(*ctx.arena, {"not (", expr, ")"}));
}

Result rangeFilter(const Ctx& ctx, const Query::Range& r) {
  Look l = lookup(*ctx.table, r.field);
  if (l.st == Found::source_only) return Result::unsupported(kSourceOnly);
  if (l.st == Found::absent) return Result::unsupported(kUnmapped);
  if (l.f->is_array && !isKeywordLike(*l.f)) return arrayRange(ctx, l, r, false);
  if (isKeywordLike(*l.f)) return Result::unsupported(kKeywordRange);
  if (l.f->os_type == OsType::boolean) return Result::unsupported(kBooleanRange);
  std::string s;
  if (auto decided = writeBounds(ctx, l, r, false, s)) return *decided;
  if (s.empty()) return Result::none();
  return Result::expr(copy(*ctx.arena, s));
}

Result negatedRange(const Ctx& ctx, const Query::Range& r) {
  Look l = lookup(*ctx.table, r.field);
  if (l.st == Found::source_only) return Result::unsupported(kSourceOnly);
  if (l.st == Found::absent) return Result::unsupported(kUnmapped);
  // On an array column "col < lo or col > hi" holds when any element lies outside, which is
  // not the complement of "some element lies inside": the whole range is negated instead.
  if (l.f->is_array && !isKeywordLike(*l.f)) return arrayRange(ctx, l, r, true);
  if (isKeywordLike(*l.f)) return Result::unsupported(kKeywordRange);
  if (l.f->os_type == OsType::boolean) return Result::unsupported(kBooleanRange);
  std::string s;
  if (auto decided = writeBounds(ctx, l, r, true, s)) return *decided;
  if (s.empty()) return Result::all();
  s += " or ";
  s += l.f->col;
  s += " is null";
  return Result::expr(copy(*ctx.arena, s));
}

Result negatedTerm(const Ctx& ctx, const Query::Term& t) {
  Look l = lookup(*ctx.table, t.field);
  if (l.st == Found::source_only) return Result::unsupported(kSourceOnly);
  if (l.st == Found::absent) return Result::unsupported(kUnmapped);
  // The positive term on a text field matches analysed words; comparing a keyword column
  // whole would not be its complement.
  if (isText(*l.f)) return Result::unsupported("must_not term on analyzed text field");
  auto x = valueLit(ctx, *l.f, t.value);
  if (!x) return x.error();
  if (!*x) return Result::all();
  const std::string& c = l.f->col;
  // "c != x" on a list holds when any element differs; no element may equal x instead.
  if (l.f->is_array)
    return Result::expr(concat(*ctx.arena, {"not (", c, " contain_any (", **x, "))"}));
  return Result::expr(concat(*ctx.arena, {c, " != ", **x, " or ", c, " is null"}));
}

Result negatedTerms(const Ctx& ctx, const Query::Terms& t) {
  Look l = lookup(*ctx.table, t.field);
  if (l.st == Found::source_only) return Result::unsupported(kSourceOnly);
  if (l.st == Found::absent) return Result::unsupported(kUnmapped);
  if (isText(*l.f)) return Result::unsupported("must_not terms on analyzed text field");
  auto lits = literalList(ctx, *l.f, t.values);
  if (!lits) return lits.error();
  if (lits->empty()) return Result::all();
  const std::string& c = l.f->col;
  if (l.f->is_array)
    return Result::expr(concat(*ctx.arena, {"not (", c, " contain_any (", *lits, "))"}));
  return Result::expr(concat(*ctx.arena, {c, " not in (", *lits, ") or ", c, " is null"}));
}

Result toNegatedFilter(const Ctx& ctx, const Query& q) {
  switch (q.kind()) {
    case Query::Kind::match_all:
      return Result::none();
    case Query::Kind::match_none:
      return Result::all();
    case Query::Kind::term:
      return negatedTerm(ctx, *q.as<Query::Term>());
    case Query::Kind::terms:
      return negatedTerms(ctx, *q.as<Query::Terms>());
    case Query::Kind::range:
      return negatedRange(ctx, *q.as<Query::Range>());
    case Query::Kind::match: {
      const auto* m = q.as<Query::Match>();
      Look l = lookup(*ctx.table, m->field);
      if (!m->prefix_last && l.st == Found::ok && !isText(*l.f))
        return negatedTerm(ctx, Query::Term{m->field, json::Value::string(m->query)});
      return Result::unsupported("negation of this query type");
    }
    case Query::Kind::exists:
      return existsFilter(ctx, q.as<Query::Exists>()->field, true);
    case Query::Kind::prefix:
    case Query::Kind::wildcard:
      if (ctx.like_complement) {
        Result r;
        if (const auto* p = q.as<Query::Prefix>()) {
          r = likeFilter(ctx, p->field, p->value, true);
        } else if (const auto* w = q.as<Query::Wildcard>(); !w->regex) {
          r = likeFilter(ctx, w->field, w->value, false);
        } else {
          return Result::unsupported("negation of a regexp");
        }
        switch (r.kind) {
          case Result::Kind::str:
            return Result::expr(concat(*ctx.arena, {"not (", r.text, ")"}));
          case Result::Kind::match_none:
            return Result::all();
          case Result::Kind::match_all:
            return Result::none();
          case Result::Kind::unsupported:
            return r;
        }
      }
      return Result::unsupported("negation of bool/prefix/wildcard clauses");
    case Query::Kind::bool_q:
      return Result::unsupported("negation of bool/prefix/wildcard clauses");
    default:
      return Result::unsupported("negation of this query type");
  }
}

Result translate(const Ctx& ctx, const Query& q);

Result boolFilter(const Ctx& ctx, const Query::Bool& b) {
  std::pmr::vector<std::string_view> parts(ctx.arena);
  auto wrap = [&](std::string_view t) { return concat(*ctx.arena, {"(", t, ")"}); };
  // A required clause: its text joins the parts; anything but match_all may end the bool.
  auto required = [&](const Result& r) -> std::optional<Result> {
    switch (r.kind) {
      case Result::Kind::str:
        parts.push_back(wrap(r.text));
        return std::nullopt;
      case Result::Kind::match_all:
        return std::nullopt;
      default:
        return r;
    }
  };
  for (const Query* c : b.must)
    if (auto end = required(translate(ctx, *c))) return *end;
  for (const Query* c : b.filter)
    if (auto end = required(translate(ctx, *c))) return *end;
  for (const Query* c : b.must_not)
    if (auto end = required(toNegatedFilter(ctx, *c))) return *end;

  const std::int64_t m = b.minimum_should_match;
  if (m > 1) return Result::unsupported("minimum_should_match > 1");
  const bool group_required = m == 1 || (b.must.empty() && b.filter.empty());
  if (!b.should.empty() && group_required) {
    std::pmr::vector<std::string_view> alts(ctx.arena);
    bool always = false;
    for (const Query* c : b.should) {
      Result r = translate(ctx, *c);
      switch (r.kind) {
        case Result::Kind::str:
          alts.push_back(wrap(r.text));
          break;
        case Result::Kind::match_none:
          break;
        case Result::Kind::unsupported:
          return r;
        case Result::Kind::match_all:
          always = true;
          break;
      }
    }
    if (!always) {
      if (alts.empty()) return Result::none();
      parts.push_back(wrap(joinWith(*ctx.arena, alts, " or ")));
    }
  }
  if (parts.empty()) return Result::all();
  return Result::expr(joinWith(*ctx.arena, parts, " and "));
}

Result translate(const Ctx& ctx, const Query& q) {
  switch (q.kind()) {
    case Query::Kind::match_all:
      return Result::all();
    case Query::Kind::match_none:
      return Result::none();
    case Query::Kind::term: {
      auto* t = q.as<Query::Term>();
      return termFilter(ctx, t->field, t->value);
    }
    case Query::Kind::terms:
      return termsFilter(ctx, *q.as<Query::Terms>());
    case Query::Kind::range:
      return rangeFilter(ctx, *q.as<Query::Range>());
    case Query::Kind::exists:
      return existsFilter(ctx, q.as<Query::Exists>()->field, false);
    case Query::Kind::prefix: {
      auto* p = q.as<Query::Prefix>();
      return likeFilter(ctx, p->field, p->value, true);
    }
    case Query::Kind::wildcard: {
      auto* w = q.as<Query::Wildcard>();
      if (w->regex) return Result::unsupported("regexp");
      return likeFilter(ctx, w->field, w->value, false);
    }
    case Query::Kind::bool_q:
      return boolFilter(ctx, *q.as<Query::Bool>());
    case Query::Kind::ids:
      return Result::unsupported("ids inside a filter context");
    case Query::Kind::match: {
      // On a keyword, number, date or boolean column a match is a term of its whole text,
      // as the planner and the per-document evaluator answer it.
      auto* m = q.as<Query::Match>();
      Look l = lookup(*ctx.table, m->field);
      if (!m->prefix_last && l.st == Found::ok && !isText(*l.f))
        return termFilter(ctx, m->field, json::Value::string(m->query));
      return Result::unsupported("scoring query in pure filter context");
    }
    case Query::Kind::match_phrase: {
      auto* m = q.as<Query::MatchPhrase>();
      Look l = lookup(*ctx.table, m->field);
      if (l.st == Found::ok && l.f->os_type == OsType::keyword) {
        if (hasNul(m->value)) return Result::none();
        // A phrase is only ever answered by the column, never per document, so on a keyword
        // it is the exact text, numeric-looking or not.
        std::string_view x = strLit(*ctx.arena, m->value);
        if (l.f->is_array)
          return Result::expr(concat(*ctx.arena, {l.f->col, " contain_any (", x, ")"}));
        return Result::expr(concat(*ctx.arena, {l.f->col, " = ", x}));
      }
      if (l.st == Found::ok && !isText(*l.f))
        return termFilter(ctx, m->field, json::Value::string(m->value));
      return Result::unsupported("scoring query in pure filter context");
    }
    case Query::Kind::geo_distance:
    case Query::Kind::geo_bounding_box:
    case Query::Kind::geo_polygon:
    case Query::Kind::geo_shape:
      return Result::unsupported("geo query as a knn or delete-by-query filter");
    case Query::Kind::nested:
      return Result::unsupported("nested query as a knn or delete-by-query filter");
    case Query::Kind::span:
      return Result::unsupported("span query as a knn or delete-by-query filter");
    case Query::Kind::terms_set:
      return Result::unsupported("terms_set as a knn or delete-by-query filter");
    case Query::Kind::fuzzy:
      return Result::unsupported("fuzzy as a knn or delete-by-query filter");
    case Query::Kind::neural_sparse:
      return Result::unsupported("neural_sparse in filter context");
    case Query::Kind::script_filter:
      return Result::unsupported("script filter");
    case Query::Kind::multi_match:
    case Query::Kind::query_string:
    case Query::Kind::knn:
    case Query::Kind::script_score_knn:
    case Query::Kind::script_score_cosmax:
    case Query::Kind::hybrid:
      return Result::unsupported("scoring query in pure filter context");
    case Query::Kind::unsupported:
      return Result::unsupported(q.as<Query::Unsupported>()->name);
  }
  return Result::unsupported("scoring query in pure filter context");
}

}  // namespace

const FieldDef* fieldOf(const FieldTable& table, std::string_view path) {
  Look l = lookup(table, path);
  return l.st == Found::ok ? l.f : nullptr;
}

std::string_view strLit(std::pmr::memory_resource& arena, std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  s += '\'';
  for (char c : text) {
    if (c == '\'' || c == '\\') s += '\\';
    s += c;
  }
  s += '\'';
  return copy(arena, s);
}

std::string_view joinWith(std::pmr::memory_resource& arena, std::span<const std::string_view> parts,
                          std::string_view sep) {
  if (parts.size() == 1) return parts[0];
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) s += sep;
    s += parts[i];
  }
  return copy(arena, s);
}

std::optional<std::int64_t> dateValue(const json::Value& v, std::int64_t now_ms,
                                      datemath::Round round, const datefmt::Format* format) {
  if (v.isString()) return datemath::parse(v.textValue(), now_ms, round, format);
  if (!v.isInt() && !v.isFloat()) return std::nullopt;
  if (format != nullptr) {
    char buf[32];
    auto [p, ec] = v.isInt() ? std::to_chars(buf, buf + sizeof buf, v.intValue())
                             : std::to_chars(buf, buf + sizeof buf, v.floatValue());
    if (ec == std::errc()) {
      if (auto t = datefmt::read({buf, static_cast<std::size_t>(p - buf)}, format)) return t->ms;
    }
  }
  if (v.isInt()) return v.intValue();
  return truncI64(v.floatValue());
}

std::optional<std::string_view> lit(const Ctx& ctx, OsType t, const json::Value& v,
                                    datemath::Round round, const datefmt::Format* format) {
  std::pmr::memory_resource& a = *ctx.arena;
  switch (t) {
    case OsType::text:
    case OsType::keyword:
      if (v.isString()) {
        if (hasNul(v.textValue())) return std::nullopt;
        return strLit(a, v.textValue());
      }
      if (v.isBool() || v.isInt() || v.isFloat()) {
        auto s = json::stringify(a, v);
        if (!s) throw std::bad_alloc();
        return strLit(a, *s);
      }
      return std::nullopt;
    case OsType::long_:
    case OsType::integer:
    case OsType::short_:
    case OsType::byte: {
      std::optional<std::int64_t> n;
      if (v.isInt())
        n = v.intValue();
      else if (v.isFloat())
        n = wholeI64(v.floatValue());
      else if (v.isString()) {
        n = parseI64(v.textValue());
        // "2.0" or "2e0" names the integer 2 as surely as the number 2.0 does, and the
        // per-document evaluator reads it so.
        if (!n)
          if (auto d = index::docvalues::coerceF64(v)) n = wholeI64(*d);
      }
      if (!n) return std::nullopt;
      return decimal(a, *n);
    }
    case OsType::float_:
    case OsType::double_: {
      std::optional<double> d;
      if (v.isInt())
        d = static_cast<double>(v.intValue());
      else if (v.isFloat())
        d = v.floatValue();
      else if (v.isString())
        d = parseF64(v.textValue());
      if (!d) return std::nullopt;
      return floatLit(a, *d);
    }
    case OsType::boolean:
      if (v.isBool()) return v.boolValue() ? "true" : "false";
      if (v.isString() && (v.textValue() == "true" || v.textValue() == "false"))
        return v.textValue();
      return std::nullopt;
    case OsType::date: {
      auto n = dateValue(v, ctx.now_ms, round, format);
      if (!n) return std::nullopt;
      return decimal(a, *n);
    }
    default:
      return std::nullopt;
  }
}

Result termFilter(const Ctx& ctx, std::string_view field, const json::Value& value) {
  Look l = lookup(*ctx.table, field);
  if (l.st == Found::source_only) return Result::unsupported(kSourceOnly);
  if (l.st == Found::absent) return Result::unsupported(kUnmapped);
  if (isText(*l.f)) return Result::unsupported("term on an analyzed text field");
  auto x = valueLit(ctx, *l.f, value);
  if (!x) return x.error();
  if (!*x) return Result::none();
  if (l.f->is_array)
    return Result::expr(concat(*ctx.arena, {l.f->col, " contain_any (", **x, ")"}));
  return Result::expr(concat(*ctx.arena, {l.f->col, " = ", **x}));
}

namespace {

// The ".keyword" sub-field of the text field `f` that has a column, or null.
const FieldDef* keywordSubField(const FieldTable& table, const FieldDef& f) {
  // Sub-fields follow their parent in the table, so the search starts at the parent.
  const std::string want = f.path + ".keyword";
  const auto& fs = table.fields;
  for (std::size_t i = static_cast<std::size_t>(&f - fs.data()); i < fs.size(); ++i) {
    if (fs[i].path != want) continue;
    if (fs[i].state == FieldState::source_only || fs[i].dup_col) return nullptr;
    return &fs[i];
  }
  return nullptr;
}

}  // namespace

bool likeMatchesWords(const FieldTable& table, std::string_view path) {
  const FieldDef* f = table.byPath(path);
  if (f == nullptr || f->os_type != OsType::text) return false;
  const FieldDef* kw = keywordSubField(table, *f);
  return kw == nullptr || kw->os_type != OsType::keyword;
}

Result likeFilter(const Ctx& ctx, std::string_view field, std::string_view value, bool prefix) {
  Look l = lookup(*ctx.table, field);
  if (l.st == Found::source_only) return Result::unsupported(kSourceOnly);
  if (l.st == Found::absent) return Result::unsupported(kUnmapped);
  const FieldDef* f = l.f;
  if (f->os_type == OsType::text) {
    const FieldDef* kw = keywordSubField(*ctx.table, *f);
    if (kw == nullptr || kw->os_type != OsType::keyword)
      return Result::unsupported("prefix/wildcard on an analyzed text field");
    f = kw;
  } else if (f->os_type != OsType::keyword) {
    return Result::unsupported("prefix/wildcard on non-keyword field");
  }
  if (hasNul(value)) return Result::none();
  // In a like literal the store reads "\%", "\_" and "\\" as the literal bytes, so the
  // value's own such bytes are escaped once, here, and the pattern is quoted without a second
  // round of backslashes: a prefix then matches exactly what it says, and a glob has only "*"
  // and "?" as wildcards.
  std::string pat = "'";
  for (char c : value) {
    if (!prefix && c == '*') {
      pat += '%';
    } else if (!prefix && c == '?') {
      pat += '_';
    } else {
      if (c == '%' || c == '_' || c == '\\' || c == '\'') pat += '\\';
      pat += c;
    }
  }
  if (prefix) pat += '%';
  // The store takes like patterns up to a length; a longer one is checked per document.
  if (pat.size() - 1 > dsl::kMaxPatternBytes)
    return Result::unsupported("like pattern longer than the store takes");
  pat += '\'';
  return Result::expr(concat(*ctx.arena, {f->col, " like ", pat}));
}

namespace {

// Bool levels a pushed-down filter may hold. Every level adds up to two levels of
// parentheses, and the store refuses expressions nested deeper than 64; deeper trees are
// checked per document instead.
constexpr int kMaxFilterBoolDepth = 20;  // named in the refusal below

bool boolsDeeperThan(const Query& q, int levels) {
  const auto* b = q.as<Query::Bool>();
  if (b == nullptr) return false;
  if (levels == 0) return true;
  for (const auto* list : {&b->must, &b->filter, &b->must_not, &b->should})
    for (const Query* c : *list)
      if (boolsDeeperThan(*c, levels - 1)) return true;
  return false;
}

}  // namespace

Result toFilter(const Ctx& ctx, const dsl::Query& q) {
  if (boolsDeeperThan(q, kMaxFilterBoolDepth))
    return Result::unsupported(
        "bool clauses nested deeper than 20 levels (the pushed-down filter bound)");
  return translate(ctx, q);
}

}  // namespace kvl::search::filter
