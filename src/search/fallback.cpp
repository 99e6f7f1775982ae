// Per-document evaluation of query trees against stored sources.
#include "search/fallback.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>

#include <re2/re2.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "api/number.h"
#include "index/docvalues.h"
#include "search/datemath.h"
#include "search/geo.h"
#include "search/painless.h"
#include "search/spans.h"
#include "search/terms_lookup.h"
#include "sync.h"

namespace kvl::search::fallback {

namespace {

using dsl::Query;
using index::mapping::FieldDef;
using index::mapping::FieldState;
using index::mapping::FieldTable;
using index::mapping::OsType;
namespace docvalues = index::docvalues;

// Longest word the fuzzy rule compares.
constexpr std::size_t kMaxFuzzyLen = 64;

// What one read of a field may build: the text other fields copy into it, and the list of
// values gathered through lists of objects. The value read may point into both, so this must
// outlive the read.
struct ReadScratch {
  std::string copied;
  docvalues::PathScratch path;
};

// Calls `f` for each value of a field: the elements of an array, else the value itself,
// until `f` returns true; gives whether one did.
template <class F>
bool anyValue(const json::Value& v, F&& f) {
  if (const json::Array* a = v.asArray()) {
    for (const json::Value& e : *a)
      if (f(e)) return true;
    return false;
  }
  return f(v);
}

// ---- Fields as their columns hold them ------------------------------------------------------
//
// A field with a column is read here as the store keeps it, so that a query checked per
// document selects the same documents as the same query answered by the store: the encoder
// leaves a column null for a value it cannot hold (a list in a single-valued field, text in a
// number field, an empty list) and drops the elements of a list that do not convert. Such
// values are not seen here either. The stored source is never changed: the document keeps
// its value and every field without a column (unmapped, source-only, geo, objects) is read
// from the source as it is.

// The integer an integer column takes from a value (the encoder's own reading).
std::optional<std::int64_t> columnInt(const json::Value& v) {
  return docvalues::integerOf(v);
}

// Whether the column of `f` keeps the scalar `v` (for a list column: as one element).
bool columnKeeps(const FieldDef& f, const json::Value& v) {
  switch (f.os_type) {
    case OsType::text:
    case OsType::keyword: {
      if (f.ignore_above) {
        // A value past the keyword's ignore_above stays in the source, unindexed.
        std::array<std::byte, 256> buf;
        std::pmr::monotonic_buffer_resource mr(buf.data(), buf.size());
        auto text = v.isString() ? std::expected<std::string_view, json::Err>(v.textValue())
                                 : json::stringify(mr, v);
        if (text && index::mapping::ignoredAbove(f, *text)) return false;
      }
      // A NUL inside a list element would read back as two elements, so the encoder drops it.
      if (v.isString()) return !f.is_array || v.textValue().find('\0') == std::string_view::npos;
      return v.isBool() || v.isInt() || v.isFloat() || v.isNumberText();
    }
    case OsType::long_:
    case OsType::integer:
    case OsType::short_:
    case OsType::byte: {
      auto i = columnInt(v);
      if (!i) return false;
      // Lists keep 64-bit elements whatever the kind; a single narrow value must fit 32 bits.
      return f.is_array || f.os_type == OsType::long_ ||
             (*i >= std::numeric_limits<std::int32_t>::min() &&
              *i <= std::numeric_limits<std::int32_t>::max());
    }
    case OsType::float_:
    case OsType::double_:
      return (v.isInt() || v.isFloat() || v.isString()) && docvalues::coerceF64(v).has_value();
    case OsType::boolean:
      return v.isBool() || (v.isString() && (v.textValue() == "true" || v.textValue() == "false"));
    case OsType::date:
      return docvalues::dateToMillis(v).has_value();
    default:
      return true;
  }
}

// The column a query on `path` is answered by, when the store would answer it from one.
// `cols` is null where documents are not the stored ones (the objects of a nested query).
const FieldDef* columnOf(const FieldTable* cols, std::string_view path) {
  if (cols == nullptr) return nullptr;
  const FieldDef* f = cols->byPath(path);
  if (f == nullptr || f->state == FieldState::source_only || f->dup_col) return nullptr;
  switch (f->os_type) {
    case OsType::knn_vector:
    case OsType::rank_features:
    case OsType::unknown:
      return nullptr;
    default:
      return f;
  }
}

// A field's value as a query reads it; `col` set when only what that column keeps counts.
struct FieldRead {
  json::Value v;
  const FieldDef* col = nullptr;
};

// The text other fields copy into `target` ("copy_to"), built as the encoder builds it: the
// values of every field that names it, in table order, elements of lists one by one, nulls
// skipped, joined by one space; strings as they are, anything else as its JSON text.
void copiedInto(const FieldTable& table, const json::Value& doc, std::string_view target,
                std::string& out) {
  out.clear();
  std::array<std::byte, 256> buf;
  std::pmr::monotonic_buffer_resource mr(buf.data(), buf.size());
  for (const FieldDef& f : table.fields) {
    for (const std::string& to : f.copy_to) {
      if (to != target) continue;
      auto v = docvalues::resolveValue(mr, doc, f);
      if (!v || v->isNull()) continue;
      anyValue(*v, [&](const json::Value& e) {
        if (e.isNull()) return false;
        if (!out.empty()) out += ' ';
        if (e.isString()) {
          out += e.textValue();
        } else if (auto t = json::stringify(mr, e)) {
          out += *t;
        }
        return false;
      });
    }
  }
}

// The value read at `path` (docvalues::readPath), or the text other fields copy into its
// column when it has none; either may point into `scratch`.
std::optional<FieldRead> readField(const FieldTable* cols, const json::Value& doc,
                                   std::string_view path, ReadScratch& scratch) {
  auto v = docvalues::readPath(scratch.path.mr(), cols, doc, path);
  const FieldDef* col = columnOf(cols, path);
  if (col != nullptr && (!v || v->isNull())) {
    copiedInto(*cols, doc, col->path, scratch.copied);
    if (!scratch.copied.empty()) v = json::Value::string(scratch.copied);
  }
  if (!v) return std::nullopt;
  if (col == nullptr || v->isNull()) return FieldRead{*v, nullptr};
  if (const json::Array* a = v->asArray()) {
    if (!col->is_array) return std::nullopt;
    const bool kept = std::any_of(a->begin(), a->end(),
                                  [&](const json::Value& e) { return columnKeeps(*col, e); });
    if (!kept) return std::nullopt;
  } else if (!columnKeeps(*col, *v)) {
    return std::nullopt;
  }
  return FieldRead{*v, col};
}

// anyValue over what the field's column keeps, each value as the column holds it: a boolean
// column reads the texts "true" and "false" as booleans, and a keyword column keeps booleans
// and numbers as their JSON text (so a prefix "tr" finds true there, as the store does).
template <class F>
bool anyRead(const FieldRead& r, F&& f) {
  if (r.col == nullptr) return anyValue(r.v, f);
  return anyValue(r.v, [&](const json::Value& e) {
    if (!columnKeeps(*r.col, e)) return false;
    if (r.col->os_type == OsType::boolean && e.isString())
      return f(json::Value::boolean(e.textValue() == "true"));
    // An integer column holds a number's integer part.
    const OsType t = r.col->os_type;
    const bool integer =
        t == OsType::long_ || t == OsType::integer || t == OsType::short_ || t == OsType::byte;
    if (integer && !e.isInt()) return f(json::int_(*columnInt(e)));
    if (r.col->os_type == OsType::keyword && !e.isString()) {
      // The JSON text of a boolean or a number is short: a stack buffer nearly always holds
      // it, and the heap takes over when the writer wants more.
      std::array<std::byte, 256> buf;
      std::pmr::monotonic_buffer_resource mr(buf.data(), buf.size());
      auto text = json::stringify(mr, e);
      return text.has_value() && f(json::Value::string(*text));
    }
    return f(e);
  });
}

// A number from an integer, a float or a string holding one; integers (also integer texts)
// stay exact, so 2^53 + 1 is not equal to 2^53.
using Num = api::number::Num;
std::optional<Num> asNum(const json::Value& v) {
  if (v.isInt() || v.isFloat()) return api::number::ofJson(v);
  if (v.isString()) {
    // The same texts a number column takes (coerceF64), read exactly where they are integers.
    if (!docvalues::coerceF64(v)) return std::nullopt;
    return api::number::ofText(v.textValue());
  }
  return std::nullopt;
}

int cmpNum(const Num& a, const Num& b) {
  const std::partial_ordering c = api::number::compare(a, b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool scalarEq(const json::Value& v, const json::Value& wanted) {
  auto a = asNum(v);
  auto b = asNum(wanted);
  if (a && b) return cmpNum(*a, *b) == 0;
  return v.isString() && wanted.isString() && v.textValue() == wanted.textValue();
}

// ---- Range ----------------------------------------------------------------------------------

bool rangeMatchesScalar(const Query::Range& r, const json::Value& v, bool is_date,
                        std::int64_t now_ms) {
  const std::optional<json::Value>* bounds[] = {&r.gt, &r.gte, &r.lt, &r.lte};
  auto holds = [](int c, int which) {
    switch (which) {
      case 0:
        return c > 0;
      case 1:
        return c >= 0;
      case 2:
        return c < 0;
      default:
        return c <= 0;
    }
  };
  if (is_date) {
    auto ms = docvalues::dateToMillis(v);
    if (!ms) return false;
    for (int i = 0; i < 4; ++i) {
      if (!bounds[i]->has_value()) continue;
      // Bounds in the order gt, gte, lt, lte: lower for the first two, inclusive for gte, lte.
      auto b =
          filter::dateValue(**bounds[i], now_ms, datemath::boundRound(i < 2, i % 2 == 1), r.format);
      if (!b) return false;
      if (!holds(*ms < *b ? -1 : (*ms > *b ? 1 : 0), i)) return false;
    }
    return true;
  }
  if (auto n = asNum(v)) {
    for (int i = 0; i < 4; ++i) {
      if (!bounds[i]->has_value()) continue;
      auto b = asNum(**bounds[i]);
      if (!b || !holds(cmpNum(*n, *b), i)) return false;
    }
    return true;
  }
  if (v.isString()) {
    for (int i = 0; i < 4; ++i) {
      if (!bounds[i]->has_value()) continue;
      const json::Value& b = **bounds[i];
      if (!b.isString() || b.textValue().find('\0') != std::string_view::npos) return false;
      int c = v.textValue().compare(b.textValue());
      if (!holds(c < 0 ? -1 : (c > 0 ? 1 : 0), i)) return false;
    }
    return true;
  }
  return false;
}

bool evalRange(const filter::Ctx& ctx, const FieldTable* cols, const json::Value& doc,
               const Query::Range& r) {
  const auto* def = ctx.table->byPath(r.field);
  bool is_date = def != nullptr && def->os_type == OsType::date;
  ReadScratch copied;
  auto v = readField(cols, doc, r.field, copied);
  if (!v) return false;
  return anyRead(
      *v, [&](const json::Value& e) { return rangeMatchesScalar(r, e, is_date, ctx.now_ms); });
}

// The field whose analysis cuts the text of `path`: its mapping when that is a text field;
// otherwise (unmapped, or text held in a field of another kind) the default analysis.
const FieldDef* textDef(const filter::Ctx& ctx, std::string_view path) {
  const FieldDef* f = ctx.table != nullptr ? ctx.table->byPath(path) : nullptr;
  return f != nullptr && f->os_type == OsType::text ? f : nullptr;
}

// ---- Words ----------------------------------------------------------------------------------

// A text value of a field as its full-text column holds it: strings, and the JSON text of
// numbers and booleans (which the encoder writes as text too). Nothing for other values.
template <class F>
bool anyText(const FieldRead& r, F&& f) {
  return anyRead(r, [&](const json::Value& e) {
    if (e.isString()) return f(e.textValue());
    if (!e.isBool() && !e.isInt() && !e.isFloat()) return false;
    std::array<std::byte, 64> buf;
    std::pmr::monotonic_buffer_resource mr(buf.data(), buf.size());
    auto text = json::stringify(mr, e);
    return text.has_value() && f(*text);
  });
}

// Calls `f(term)` for each term of the field's values, as the field's analysis cuts them,
// until it returns true; gives whether it did.
template <class F>
bool anyTerm(const FieldDef* def, const FieldRead& r, F&& f) {
  return anyText(r, [&](std::string_view text) {
    bool hit = false;
    index::mapping::forEachToken(def, text, [&](const index::mapping::TextToken& t) {
      hit = f(t.term);
      return !hit;
    });
    return hit;
  });
}

// The terms of a query text with their positions, as the field's analysis gives them; with
// `prefix_last` the last one is normalised as a prefix is (no stemming of a word still being
// typed).
struct PosTerm {
  std::string term;
  std::uint32_t pos = 0;
};

std::vector<PosTerm> posTerms(const FieldDef* def, std::string_view text, bool prefix_last) {
  std::vector<PosTerm> out;
  std::string_view last_raw;
  index::mapping::forEachToken(def, text, [&](const index::mapping::TextToken& t) {
    out.push_back(PosTerm{std::string(t.term), t.position});
    last_raw = text.substr(t.start, t.end - t.start);
    return true;
  });
  if (prefix_last && !out.empty()) {
    // Every term cut from the last word's bytes is the prefix's; only one of them is kept.
    if (std::string last = index::mapping::normalizeTerm(def, last_raw); !last.empty()) {
      const std::uint32_t at = out.back().pos;
      while (!out.empty() && out.back().pos == at) out.pop_back();
      out.push_back(PosTerm{std::move(last), at});
    }
  }
  return out;
}

// Whether one text holds the phrase: each term at its offset from the first (the last, with
// `prefix_last`, as the beginning of a term there), give or take `slop`: the positions found,
// each less its offset in the phrase, lie within `slop` of each other, as the full-text index
// reads a sloppy phrase.
bool phraseIn(const FieldDef* def, std::string_view value, const std::vector<PosTerm>& q,
              bool prefix_last, std::uint32_t slop) {
  std::vector<std::vector<std::uint32_t>> at(q.size());
  index::mapping::forEachToken(def, value, [&](const index::mapping::TextToken& t) {
    for (std::size_t i = 0; i < q.size(); ++i) {
      const bool last = prefix_last && i + 1 == q.size();
      if (last ? t.term.starts_with(q[i].term) : t.term == q[i].term) at[i].push_back(t.position);
    }
    return true;
  });
  // One occurrence of each term at a time, lowest shifted position first: the window of the
  // current ones holds the phrase when it spans at most `slop`, else its low end moves on.
  std::vector<std::size_t> next(q.size(), 0);
  auto shifted = [&](std::size_t i) {
    return std::int64_t{at[i][next[i]]} - std::int64_t{q[i].pos} + std::int64_t{q[0].pos};
  };
  for (;;) {
    for (std::size_t i = 0; i < q.size(); ++i)
      if (next[i] >= at[i].size()) return false;
    std::int64_t lo = shifted(0), hi = lo;
    std::size_t lo_i = 0;
    for (std::size_t i = 1; i < q.size(); ++i) {
      const std::int64_t v = shifted(i);
      if (v < lo) lo = v, lo_i = i;
      hi = std::max(hi, v);
    }
    if (hi - lo <= std::int64_t{slop}) return true;
    ++next[lo_i];
  }
}

// A phrase (match_phrase, match_phrase_prefix) in any one text value of the field.
bool evalPhrase(const FieldDef* def, const FieldTable* cols, const json::Value& doc,
                std::string_view path, std::string_view text, bool prefix_last,
                std::uint32_t slop = 0) {
  ReadScratch copied;
  auto r = readField(cols, doc, path, copied);
  if (!r) return false;
  const std::vector<PosTerm> q = posTerms(def, text, prefix_last);
  if (q.empty()) return false;
  return anyText(
      *r, [&](std::string_view value) { return phraseIn(def, value, q, prefix_last, slop); });
}

// match_bool_prefix: a clause per position of the text's terms (alternatives at one position
// satisfy it alike), the last as the beginning of a term; all of them with the and-operator,
// else at least one, or the minimum_should_match of them.
bool evalBoolPrefix(const FieldDef* def, const FieldTable* cols, const json::Value& doc,
                    const Query::Match& m) {
  ReadScratch copied;
  auto r = readField(cols, doc, m.field, copied);
  if (!r) return false;
  const std::vector<PosTerm> q = posTerms(def, m.query, true);
  if (q.empty()) return false;
  std::vector<bool> hit(q.size());
  anyTerm(def, *r, [&](std::string_view w) {
    for (std::size_t i = 0; i < q.size(); ++i)
      if (!hit[i]) hit[i] = i + 1 == q.size() ? w.starts_with(q[i].term) : w == q[i].term;
    return false;
  });
  std::int64_t clauses = 0, found = 0;
  for (std::size_t i = 0; i < q.size();) {
    bool any = false;
    const std::uint32_t pos = q[i].pos;
    for (; i < q.size() && q[i].pos == pos; ++i) any = any || hit[i];
    ++clauses;
    if (any) ++found;
  }
  if (m.operator_ == dsl::Operator::and_op) return found == clauses;
  const std::int64_t need =
      m.msm && clauses > 1 ? std::max<std::int64_t>(m.msm->required(clauses), 1) : 1;
  return found >= need;
}

// Levenshtein distance of `a` and `b` (bytes, ASCII case folded) is at most `max`.
bool editDistanceLe(std::string_view a, std::string_view b, unsigned max) {
  if (a.size() > kMaxFuzzyLen || b.size() > kMaxFuzzyLen) return false;
  std::size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (diff > max) return false;
  std::array<std::uint8_t, kMaxFuzzyLen + 1> prev{}, cur{};
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<std::uint8_t>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<std::uint8_t>(i);
    std::uint8_t row_min = cur[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::uint8_t sub = prev[j - 1] + (foldAscii(a[i - 1]) == foldAscii(b[j - 1]) ? 0 : 1);
      cur[j] = std::min(
          {static_cast<std::uint8_t>(prev[j] + 1), static_cast<std::uint8_t>(cur[j - 1] + 1), sub});
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > max) return false;
    std::swap(prev, cur);
  }
  return prev[b.size()] <= max;
}

bool evalFuzzy(const FieldDef* def, const FieldTable* cols, const json::Value& doc,
               const Query::Fuzzy& f) {
  ReadScratch copied;
  auto v = readField(cols, doc, f.field, copied);
  if (!v) return false;
  const std::string want = index::mapping::normalizeTerm(def, f.value);
  return anyTerm(def, *v, [&](std::string_view w) { return editDistanceLe(w, want, f.max_edits); });
}

// ---- Geo ------------------------------------------------------------------------------------

template <class Test>
bool anyGeoPoint(const json::Value& v, Test&& test) {
  if (auto p = geo::parsePoint(v)) return test(*p);
  if (const json::Array* a = v.asArray())
    for (const json::Value& e : *a)
      if (auto p = geo::parsePoint(e); p && test(*p)) return true;
  return false;
}

bool inBox(const geo::Point& p, double top, double left, double bottom, double right) {
  if (p.lat < bottom || p.lat > top) return false;
  if (left <= right) return p.lon >= left && p.lon <= right;
  return p.lon >= left || p.lon <= right;  // the box crosses the antimeridian
}

bool geoShapeHit(const Query::GeoShape::Shape& s, const geo::Point& p) {
  using Shape = Query::GeoShape::Shape;
  switch (s.kind()) {
    case Shape::Kind::envelope: {
      const auto& e = std::get<Shape::Envelope>(s.v);
      return inBox(p, e.top, e.left, e.bottom, e.right);
    }
    case Shape::Kind::polygon:
      return geo::pointInPolygon(p, std::get<Shape::Polygon>(s.v).points);
    case Shape::Kind::multipolygon:
      for (const auto& ring : std::get<Shape::Multipolygon>(s.v).rings)
        if (ring.size() >= 3 && geo::pointInPolygon(p, ring)) return true;
      return false;
    case Shape::Kind::circle: {
      const auto& c = std::get<Shape::Circle>(s.v);
      return geo::haversineMeters(c.center.lat, c.center.lon, p.lat, p.lon) <= c.radius_m;
    }
    case Shape::Kind::point: {
      const auto& q = std::get<Shape::Point>(s.v).point;
      return q.lat == p.lat && q.lon == p.lon;
    }
  }
  return false;
}

// ---- Spans, terms_set -----------------------------------------------------------------------

bool evalSpan(const FieldDef* def, const FieldTable* cols, const json::Value& doc,
              const Query::Span& s) {
  ReadScratch copied;
  auto v = readField(cols, doc, s.field, copied);
  if (!v || s.node == nullptr) return false;
  return anyText(*v, [&](std::string_view text) {
    // The many short interval lists of one value go into a scratch arena released here.
    std::pmr::monotonic_buffer_resource scratch;
    return spans::matches(scratch, *s.node, def, text);
  });
}

bool evalTermAt(const filter::Ctx& ctx, const FieldTable* cols, const json::Value& doc,
                std::string_view path, const json::Value& wanted);

bool evalTermsSet(const filter::Ctx& ctx, const FieldTable* cols, const json::Value& doc,
                  const Query::TermsSet& t) {
  std::int64_t matched = 0;
  for (const json::Value& w : t.values)
    if (evalTermAt(ctx, cols, doc, t.field, w)) ++matched;
  std::int64_t required = static_cast<std::int64_t>(t.values.size());
  if (t.msm) {
    required = *t.msm;
  } else if (t.msm_field) {
    docvalues::PathScratch scratch;
    auto v = docvalues::readPath(scratch.mr(), cols, doc, *t.msm_field);
    if (!v || !v->isInt()) return false;
    required = v->intValue();
  }
  return required > 0 && matched >= required;
}

std::expected<bool, Err> evalAt(const filter::Ctx& ctx, const FieldTable* cols,
                                const json::Value& doc, const dsl::Query& q);

std::expected<bool, Err> evalBool(const filter::Ctx& ctx, const FieldTable* cols,
                                  const json::Value& doc, const Query::Bool& b) {
  for (const Query* c : b.must) {
    auto r = evalAt(ctx, cols, doc, *c);
    if (!r || !*r) return r;
  }
  for (const Query* c : b.filter) {
    auto r = evalAt(ctx, cols, doc, *c);
    if (!r || !*r) return r;
  }
  for (const Query* c : b.must_not) {
    auto r = evalAt(ctx, cols, doc, *c);
    if (!r) return r;
    if (*r) return false;
  }
  const std::int64_t m = b.minimum_should_match;
  if (!b.should.empty() && ((b.must.empty() && b.filter.empty()) || m > 0)) {
    std::int64_t hits = 0;
    for (const Query* c : b.should) {
      auto r = evalAt(ctx, cols, doc, *c);
      if (!r) return r;
      if (*r) ++hits;
    }
    if (hits < (m > 0 ? m : 1)) return false;
  }
  return true;
}

}  // namespace

bool supports(const dsl::Query& q, bool text_forms_pending) noexcept {
  switch (q.kind()) {
    case Query::Kind::match_all:
    case Query::Kind::match_none:
    case Query::Kind::ids:
    case Query::Kind::term:
    case Query::Kind::terms:
    case Query::Kind::range:
    case Query::Kind::exists:
    case Query::Kind::prefix:
    case Query::Kind::wildcard:
    case Query::Kind::match:
    case Query::Kind::match_phrase:
    case Query::Kind::multi_match:
    case Query::Kind::geo_distance:
    case Query::Kind::geo_bounding_box:
    case Query::Kind::geo_polygon:
    case Query::Kind::geo_shape:
    case Query::Kind::span:
    case Query::Kind::terms_set:
    case Query::Kind::fuzzy:
    case Query::Kind::script_filter:
      return true;
    case Query::Kind::query_string:
      return text_forms_pending;
    case Query::Kind::nested: {
      const auto* n = q.as<Query::Nested>();
      return n->query != nullptr && supports(*n->query, text_forms_pending);
    }
    case Query::Kind::bool_q: {
      const auto& b = *q.as<Query::Bool>();
      for (const auto* list : {&b.must, &b.should, &b.must_not, &b.filter})
        for (const Query* c : *list)
          if (!supports(*c, text_forms_pending)) return false;
      return true;
    }
    default:
      return false;
  }
}

bool globMatch(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_t = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool anyElement(const json::Value& v, const json::Value& wanted, OsType t, std::int64_t now_ms) {
  if (const json::Array* a = v.asArray()) {
    for (const json::Value& e : *a)
      if (anyElement(e, wanted, t, now_ms)) return true;
    return false;
  }
  switch (t) {
    case OsType::boolean:
      if (!v.isBool()) return false;
      if (wanted.isBool()) return v.boolValue() == wanted.boolValue();
      if (wanted.isString() && wanted.textValue() == "true") return v.boolValue();
      if (wanted.isString() && wanted.textValue() == "false") return !v.boolValue();
      return false;
    case OsType::date: {
      auto have = docvalues::dateToMillis(v);
      auto want = filter::dateValue(wanted, now_ms, datemath::Round::down);
      return have && want && *have == *want;
    }
    default:
      return scalarEq(v, wanted);
  }
}

namespace {

// The clauses of the query text, as the field's analysis gives them, found among the terms of
// the field's values: all of them (and), or one, or with a minimum_should_match that many.
bool matchAt(const FieldDef* def, const FieldTable* cols, const json::Value& doc,
             std::string_view path, std::string_view text, dsl::Operator op,
             const dsl::MinShouldMatch* msm = nullptr) {
  ReadScratch copied;
  auto v = readField(cols, doc, path, copied);
  if (!v) return false;
  const std::vector<index::mapping::QueryClause> clauses = index::mapping::queryClauses(def, text);
  const std::size_t n = clauses.size();
  // A text without terms (only stopwords or punctuation) asks for nothing the index could
  // hold, and finds nothing, as the full-text search of the same text does.
  if (n == 0) return false;
  boost::unordered_flat_set<std::string> have;
  anyTerm(def, *v, [&](std::string_view w) {
    have.emplace(w);
    return false;
  });
  std::size_t found = 0;
  for (const index::mapping::QueryClause& c : clauses)
    if (std::any_of(c.begin(), c.end(), [&](const std::string& t) { return have.contains(t); }))
      ++found;
  if (op == dsl::Operator::and_op) return found == n;
  // With a minimum_should_match, that many of the clauses (at least one). A text of one
  // clause is a term query, which has no clauses for a minimum to count.
  const std::int64_t need =
      msm != nullptr && n > 1
          ? std::max<std::int64_t>(msm->required(static_cast<std::int64_t>(n)), 1)
          : 1;
  return static_cast<std::int64_t>(found) >= need;
}

// A wanted value with a NUL byte names nothing a column holds: the store's filters find no
// document for it, and neither does this evaluator.
bool holdsNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The compiled form of a regular expression, compiled once per thread and pattern rather than
// once per document; nullptr for an invalid pattern (the parser refuses those first). The
// cache is bounded: it starts over when full.
const re2::RE2* compiledRegex(std::string_view pattern) {
  constexpr std::size_t kMaxCached = 32;
  thread_local std::unordered_map<std::string, std::unique_ptr<re2::RE2>> cache;
  std::string key(pattern);
  auto it = cache.find(key);
  if (it == cache.end()) {
    if (cache.size() >= kMaxCached) cache.clear();
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_never_capture(true);
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    it = cache.emplace(std::move(key), std::move(re)).first;
  }
  return it->second->ok() ? it->second.get() : nullptr;
}

}  // namespace

bool regexValid(std::string_view pattern) {
  return compiledRegex(pattern) != nullptr;
}

bool regexFullMatch(std::string_view pattern, std::string_view text) {
  const re2::RE2* re = compiledRegex(pattern);
  return re != nullptr && re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re);
}

namespace {

// One string against a prefix, glob or compiled regular expression.
bool likeOne(std::string_view text, std::string_view pattern, LikeKind kind, const re2::RE2* re) {
  if (kind == LikeKind::prefix) return text.starts_with(pattern);
  if (re != nullptr) return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re);
  return globMatch(pattern, text);
}

// With `words` (an analysed text field) the pattern is tested against each term of the value
// as the field indexes it, and a prefix or glob is normalised as the field's terms are;
// otherwise against the whole value as it is.
bool likeAt(const FieldDef* def, const FieldTable* cols, const json::Value& doc,
            std::string_view path, std::string_view pattern, LikeKind kind, bool words) {
  if (holdsNul(pattern)) return false;
  const re2::RE2* re = kind == LikeKind::regex ? compiledRegex(pattern) : nullptr;
  if (kind == LikeKind::regex && re == nullptr) return false;
  ReadScratch copied;
  auto v = readField(cols, doc, path, copied);
  if (!v) return false;
  if (!words) {
    return anyRead(*v, [&](const json::Value& e) {
      return e.isString() && likeOne(e.textValue(), pattern, kind, re);
    });
  }
  const std::string normalised =
      kind == LikeKind::regex ? std::string() : index::mapping::normalizeTerm(def, pattern);
  const std::string_view want = kind == LikeKind::regex ? pattern : normalised;
  return anyTerm(def, *v, [&](std::string_view w) { return likeOne(w, want, kind, re); });
}

bool evalTermAt(const filter::Ctx& ctx, const FieldTable* cols, const json::Value& doc,
                std::string_view path, const json::Value& wanted) {
  if (wanted.isString() && holdsNul(wanted.textValue())) return false;
  const auto* def = ctx.table->byPath(path);
  if (def != nullptr && def->os_type == OsType::text) {
    // One term, normalised as the field's terms are (case and accents, never cut or stemmed),
    // equal to one of the terms the field indexes.
    if (!wanted.isString()) return false;
    const std::string want = index::mapping::normalizeTerm(def, wanted.textValue());
    if (want.empty()) return false;
    ReadScratch copied;
    auto v = readField(cols, doc, path, copied);
    return v && anyTerm(def, *v, [&](std::string_view w) { return w == want; });
  }
  ReadScratch copied;
  auto v = readField(cols, doc, path, copied);
  if (!v) return false;
  const OsType t = def != nullptr ? def->os_type : OsType::unknown;
  return anyRead(*v, [&](const json::Value& e) { return anyElement(e, wanted, t, ctx.now_ms); });
}

// The match rule on one field: on a keyword, number, date or boolean column a term of the
// whole text, which is how the store answers it; elsewhere words.
bool matchField(const filter::Ctx& ctx, const FieldTable* cols, const json::Value& doc,
                std::string_view path, std::string_view text, dsl::Operator op,
                const dsl::MinShouldMatch* msm = nullptr) {
  if (const FieldDef* col = columnOf(cols, path); col != nullptr && col->os_type != OsType::text)
    return evalTermAt(ctx, cols, doc, path, json::Value::string(text));
  return matchAt(textDef(ctx, path), cols, doc, path, text, op, msm);
}

// The terms rule of evalTermAt for every listed value at once: each value the document
// holds is looked up in the query's sets, so the cost does not grow with the list.
bool evalTermsLookup(const filter::Ctx& ctx, const FieldTable* cols, const json::Value& doc,
                     std::string_view path, const dsl::TermsLookup& t) {
  const auto* def = ctx.table->byPath(path);
  ReadScratch copied;
  auto v = readField(cols, doc, path, copied);
  if (!v) return false;
  if (def != nullptr && def->os_type == OsType::text) {
    // The values were normalised by the default analysis when the query was parsed; a field
    // analysed otherwise normalises them its own way here.
    if (&index::mapping::textAnalyzer(def) == &index::mapping::textAnalyzer(nullptr) &&
        !def->join_tokens)
      return anyTerm(def, *v, [&](std::string_view w) { return t.words.contains(w); });
    boost::unordered_flat_set<std::string> own;
    for (std::string_view text : t.texts)
      if (std::string w = index::mapping::normalizeTerm(def, text); !w.empty())
        own.insert(std::move(w));
    return anyTerm(def, *v, [&](std::string_view w) { return own.contains(std::string(w)); });
  }
  const OsType type = def != nullptr ? def->os_type : OsType::unknown;
  auto scalar = [&](const json::Value& e) {
    switch (type) {
      case OsType::boolean:
        return e.isBool() && (e.boolValue() ? t.has_true : t.has_false);
      case OsType::date: {
        auto have = docvalues::dateToMillis(e);
        if (!have) return false;
        if (t.date_ms.contains(*have)) return true;
        for (const json::Value& w : t.date_now)
          if (filter::dateValue(w, ctx.now_ms, datemath::Round::down) == have) return true;
        return false;
      }
      default:
        break;
    }
    if (auto n = asNum(e)) {
      if (n->is_int) return t.ints.contains(n->i);
      if (auto i = dsl::exactInt(n->d)) return t.ints.contains(*i);
      return t.floats.contains(dsl::lookupKey(n->d));
    }
    return e.isString() && t.strings.contains(e.textValue());
  };
  // Lists inside lists are flattened, as anyElement does.
  auto flat = [&](auto& self, const json::Value& e) -> bool {
    if (const json::Array* a = e.asArray()) {
      for (const json::Value& x : *a)
        if (self(self, x)) return true;
      return false;
    }
    return scalar(e);
  };
  return anyRead(*v, [&](const json::Value& e) { return flat(flat, e); });
}

// Whether the request's deadline has passed, read from the clock on every 256th call.
bool pastDeadline(const filter::Ctx& ctx) noexcept {
  if (ctx.deadline_ns == 0) return false;
  thread_local std::uint32_t ticks = 0;
  if ((++ticks & 255u) != 0) return false;
  return static_cast<__int128>(sync::now()) > ctx.deadline_ns;
}

std::expected<bool, Err> evalAt(const filter::Ctx& ctx, const FieldTable* cols,
                                const json::Value& doc, const dsl::Query& q) {
  if (pastDeadline(ctx)) return std::unexpected(Err::Timeout);
  switch (q.kind()) {
    case Query::Kind::match_all:
      return true;
    case Query::Kind::match_none:
      return false;
    case Query::Kind::ids: {
      // Only a caller that knows which document this is can say.
      if (!ctx.doc_id) return std::unexpected(Err::Unsupported);
      const auto& ids = q.as<Query::Ids>()->values;
      return std::ranges::find(ids, *ctx.doc_id) != ids.end();
    }
    case Query::Kind::term: {
      const auto* t = q.as<Query::Term>();
      return evalTermAt(ctx, cols, doc, t->field, t->value);
    }
    case Query::Kind::terms: {
      const auto* t = q.as<Query::Terms>();
      if (t->lookup != nullptr) return evalTermsLookup(ctx, cols, doc, t->field, *t->lookup);
      for (const json::Value& w : t->values)
        if (evalTermAt(ctx, cols, doc, t->field, w)) return true;
      return false;
    }
    case Query::Kind::range:
      return evalRange(ctx, cols, doc, *q.as<Query::Range>());
    case Query::Kind::exists: {
      ReadScratch copied;
      auto v = readField(cols, doc, q.as<Query::Exists>()->field, copied);
      return v.has_value() && !v->v.isNull();
    }
    case Query::Kind::prefix: {
      const auto* p = q.as<Query::Prefix>();
      return likeAt(textDef(ctx, p->field), cols, doc, p->field, p->value, LikeKind::prefix,
                    filter::likeMatchesWords(*ctx.table, p->field));
    }
    case Query::Kind::wildcard: {
      const auto* w = q.as<Query::Wildcard>();
      return likeAt(textDef(ctx, w->field), cols, doc, w->field, w->value,
                    w->regex ? LikeKind::regex : LikeKind::wildcard,
                    filter::likeMatchesWords(*ctx.table, w->field));
    }
    case Query::Kind::match: {
      const auto* m = q.as<Query::Match>();
      if (m->prefix_last && m->phrase)
        return evalPhrase(textDef(ctx, m->field), cols, doc, m->field, m->query, true);
      if (m->prefix_last) return evalBoolPrefix(textDef(ctx, m->field), cols, doc, *m);
      return matchField(ctx, cols, doc, m->field, m->query, m->operator_,
                        m->msm ? &*m->msm : nullptr);
    }
    case Query::Kind::match_phrase: {
      const auto* m = q.as<Query::MatchPhrase>();
      // On an exact-value column a phrase is the whole value, as the store's filter reads it:
      // a keyword holds exactly the text, other kinds the value the text is.
      if (const FieldDef* col = columnOf(cols, m->field);
          col != nullptr && col->os_type != OsType::text) {
        if (col->os_type != OsType::keyword)
          return evalTermAt(ctx, cols, doc, m->field, json::Value::string(m->value));
        if (holdsNul(m->value)) return false;
        ReadScratch copied;
        auto v = readField(cols, doc, m->field, copied);
        return v && anyRead(*v, [&](const json::Value& e) {
                 return e.isString() && e.textValue() == m->value;
               });
      }
      return evalPhrase(textDef(ctx, m->field), cols, doc, m->field, m->value, false, m->slop);
    }
    case Query::Kind::multi_match: {
      // Any one field matching the text, each by the match rule.
      const auto* m = q.as<Query::MultiMatch>();
      return std::any_of(m->fields.begin(), m->fields.end(), [&](std::string_view f) {
        return matchField(ctx, cols, doc, f, m->query, m->operator_);
      });
    }
    case Query::Kind::fuzzy:
      return evalFuzzy(textDef(ctx, q.as<Query::Fuzzy>()->field), cols, doc, *q.as<Query::Fuzzy>());
    case Query::Kind::nested: {
      const auto* n = q.as<Query::Nested>();
      auto v = docvalues::lookupPath(doc, n->path);
      if (!v || n->query == nullptr) return false;
      std::expected<bool, Err> out = false;
      anyValue(*v, [&](const json::Value& e) {
        if (!e.isObject()) return false;
        // The objects of a nested list have no columns of their own: read as they are.
        out = evalAt(ctx, nullptr, e, *n->query);
        return !out || *out;
      });
      return out;
    }
    case Query::Kind::geo_distance: {
      const auto* g = q.as<Query::GeoDistance>();
      auto v = docvalues::lookupPath(doc, g->field);
      return v && anyGeoPoint(*v, [&](const geo::Point& p) {
               return geo::haversineMeters(g->origin.lat, g->origin.lon, p.lat, p.lon) <=
                      g->radius_m;
             });
    }
    case Query::Kind::geo_bounding_box: {
      const auto* g = q.as<Query::GeoBoundingBox>();
      auto v = docvalues::lookupPath(doc, g->field);
      return v && anyGeoPoint(*v, [&](const geo::Point& p) {
               return inBox(p, g->top, g->left, g->bottom, g->right);
             });
    }
    case Query::Kind::geo_polygon: {
      const auto* g = q.as<Query::GeoPolygon>();
      auto v = docvalues::lookupPath(doc, g->field);
      return v && anyGeoPoint(
                      *v, [&](const geo::Point& p) { return geo::pointInPolygon(p, g->points); });
    }
    case Query::Kind::geo_shape: {
      const auto* g = q.as<Query::GeoShape>();
      auto v = docvalues::lookupPath(doc, g->field);
      if (!v) return false;
      bool hit = anyGeoPoint(*v, [&](const geo::Point& p) { return geoShapeHit(g->shape, p); });
      return g->negate ? !hit : hit;
    }
    case Query::Kind::span:
      return evalSpan(textDef(ctx, q.as<Query::Span>()->field), cols, doc, *q.as<Query::Span>());
    case Query::Kind::terms_set:
      return evalTermsSet(ctx, cols, doc, *q.as<Query::TermsSet>());
    case Query::Kind::bool_q:
      return evalBool(ctx, cols, doc, *q.as<Query::Bool>());
    case Query::Kind::script_filter: {
      const auto* s = q.as<Query::ScriptFilter>();
      return s->script != nullptr && painless::eval(*s->script, doc);
    }
    default:
      return std::unexpected(Err::Unsupported);
  }
}

}  // namespace

bool evalTerm(const filter::Ctx& ctx, const json::Value& doc, std::string_view path,
              const json::Value& wanted) {
  return evalTermAt(ctx, ctx.table, doc, path, wanted);
}

bool evalMatch(const json::Value& doc, std::string_view path, std::string_view text,
               dsl::Operator op) {
  return matchAt(nullptr, nullptr, doc, path, text, op);
}

bool evalLike(const json::Value& doc, std::string_view path, std::string_view pattern,
              LikeKind kind) {
  return likeAt(nullptr, nullptr, doc, path, pattern, kind, false);
}

std::expected<bool, Err> eval(const filter::Ctx& ctx, const json::Value& doc, const dsl::Query& q) {
  return evalAt(ctx, ctx.table, doc, q);
}

std::expected<bool, Err> evalNestedObject(const filter::Ctx& ctx, const json::Value& object,
                                          const dsl::Query& q) {
  return evalAt(ctx, nullptr, object, q);
}

std::expected<bool, Err> eval(const filter::Ctx& ctx, std::string_view id, const json::Value& doc,
                              const dsl::Query& q) {
  filter::Ctx with_id = ctx;
  with_id.doc_id = id;
  return evalAt(with_id, with_id.table, doc, q);
}

}  // namespace kvl::search::fallback
