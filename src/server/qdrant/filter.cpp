// Qdrant filters ("must", "should", "must_not" over conditions on payload keys) as query trees,
// and from there as the store's filter expressions.
#include <new>

#include <fmt/format.h>

#include "search/clauses.h"
#include "search/filter.h"
#include "server/qdrant/internal.h"
#include "sync.h"

namespace kvl::server::qdrant {

namespace dsl = search::dsl;

namespace {

// Deeper filters are refused rather than walked: every level costs stack in the translation.
constexpr int kMaxFilterDepth = 64;  // named in the refusal below

dsl::Query* filterAt(std::pmr::memory_resource& arena, const json::Value& filter, int depth);
dsl::Query* conditionAt(std::pmr::memory_resource& arena, const json::Value& cond, int depth);

// Appends the nodes of one clause member: an array of conditions, or a single condition.
void addClause(std::pmr::memory_resource& arena, const json::Value& v, dsl::List<dsl::Query*>& out,
               int depth) {
  if (const json::Array* a = v.asArray()) {
    for (const json::Value& c : *a)
      if (dsl::Query* q = conditionAt(arena, c, depth)) out.push_back(q);
    return;
  }
  if (dsl::Query* q = conditionAt(arena, v, depth)) out.push_back(q);
}

dsl::Query* filterAt(std::pmr::memory_resource& arena, const json::Value& filter, int depth) {
  if (depth > kMaxFilterDepth)
    return dsl::make(arena, dsl::Query::Unsupported{
                                .name = "filter nests deeper than 64 levels (the filter nesting "
                                        "bound)"});
  dsl::Query::Bool b(&arena);
  if (auto v = json::get(filter, "must")) addClause(arena, *v, b.must, depth + 1);
  if (auto v = json::get(filter, "should")) addClause(arena, *v, b.should, depth + 1);
  if (auto v = json::get(filter, "must_not")) addClause(arena, *v, b.must_not, depth + 1);
  if (b.must.empty() && b.should.empty() && b.must_not.empty()) return nullptr;
  b.minimum_should_match = b.should.empty() ? -1 : 1;
  return dsl::make(arena, std::move(b));
}

// A condition this translation cannot read. It refuses the request: dropping it would hand
// out points the client excluded.
dsl::Query* unreadable(std::pmr::memory_resource& arena, std::string_view why) {
  return dsl::make(arena, dsl::Query::Unsupported{.name = why});
}

// Selects points without the key: not (key exists).
dsl::Query* keyMissing(std::pmr::memory_resource& arena, std::string_view key) {
  dsl::Query::Bool b(&arena);
  b.must_not.push_back(dsl::make(arena, dsl::Query::Exists{.field = key}));
  return dsl::make(arena, std::move(b));
}

dsl::Query* conditionAt(std::pmr::memory_resource& arena, const json::Value& cond, int depth) {
  if (!cond.isObject()) return unreadable(arena, "a filter condition must be an object");
  if (json::get(cond, "must") || json::get(cond, "should") || json::get(cond, "must_not"))
    return filterAt(arena, cond, depth);
  // The clients' own form of the empty-field condition names its key inside.
  if (auto inner = json::get(cond, "is_empty"); inner && inner->isObject()) {
    if (auto key = json::getStr(*inner, "key")) return keyMissing(arena, *key);
  }
  const auto key = json::getStr(cond, "key");
  if (!key) {
    return unreadable(arena,
                      "only conditions on a payload key (match, range, is_empty) and nested "
                      "filters are supported");
  }

  if (auto match = json::get(cond, "match"); match && match->isObject()) {
    if (auto value = json::get(*match, "value"))
      return dsl::make(arena, dsl::Query::Term{.field = *key, .value = *value});
    if (auto any = json::get(*match, "any"); any && any->isArray()) {
      dsl::List<json::Value> values(any->arrayRef().begin(), any->arrayRef().end(), &arena);
      return dsl::make(arena, dsl::Query::Terms{.field = *key, .values = std::move(values)});
    }
    if (auto text = json::getStr(*match, "text")) {
      return dsl::make(arena, dsl::Query::Match{.field = *key,
                                                .query = *text,
                                                .operator_ = dsl::Operator::and_op,
                                                .prefix_last = false});
    }
  }
  if (auto range = json::get(cond, "range")) {
    dsl::Query::Range r{.field = *key};
    r.gt = json::get(*range, "gt");
    r.gte = json::get(*range, "gte");
    r.lt = json::get(*range, "lt");
    r.lte = json::get(*range, "lte");
    return dsl::makeRange(arena, std::move(r));
  }
  if (json::get(cond, "is_empty")) return keyMissing(arena, *key);
  return unreadable(arena,
                    "a condition on a key needs match (value, any or text), range or "
                    "is_empty");
}

// The store's translator negates only single conditions, while Qdrant clients put whole
// filters under "must_not" (an is_empty, a nested filter). So negations of groups are pushed
// down to single conditions first: not(all of M, any of S, none of N) is
// any of (not m..., none of S, n...). Every group this module builds has its "should"
// required (minimum 1) whenever it has one, which is what makes that rewrite exact.
dsl::Query* normalize(std::pmr::memory_resource& arena, dsl::Query* q);

dsl::Query* negate(std::pmr::memory_resource& arena, dsl::Query* q) {
  const auto* b = q->as<dsl::Query::Bool>();
  if (b == nullptr) {
    dsl::Query::Bool out(&arena);
    out.must_not.push_back(q);
    return dsl::make(arena, std::move(out));
  }
  dsl::Query::Bool any(&arena);
  for (dsl::Query* m : b->must) any.should.push_back(negate(arena, m));
  if (!b->should.empty()) {
    dsl::Query::Bool none_of(&arena);
    none_of.must_not.assign(b->should.begin(), b->should.end());
    any.should.push_back(normalize(arena, dsl::make(arena, std::move(none_of))));
  }
  for (dsl::Query* n : b->must_not) any.should.push_back(normalize(arena, n));
  if (any.should.empty()) return dsl::make(arena, dsl::Query::MatchNone{});
  any.minimum_should_match = 1;
  return dsl::make(arena, std::move(any));
}

dsl::Query* normalize(std::pmr::memory_resource& arena, dsl::Query* q) {
  const auto* b = q->as<dsl::Query::Bool>();
  if (b == nullptr) return q;
  dsl::Query::Bool out(&arena);
  out.minimum_should_match = b->minimum_should_match;
  for (dsl::Query* m : b->must) out.must.push_back(normalize(arena, m));
  for (dsl::Query* s : b->should) out.should.push_back(normalize(arena, s));
  for (dsl::Query* n : b->must_not) {
    if (n->as<dsl::Query::Bool>() != nullptr)
      out.must.push_back(negate(arena, n));
    else
      out.must_not.push_back(n);
  }
  return dsl::make(arena, std::move(out));
}

// The first payload field a condition of the tree names that has no column to filter on;
// nothing when every one has.
std::optional<std::string_view> undeclaredField(const index::mapping::FieldTable& table,
                                                const dsl::Query& q) {
  if (const auto* b = q.as<dsl::Query::Bool>()) {
    for (const auto* list : {&b->must, &b->should, &b->must_not})
      for (const dsl::Query* c : *list)
        if (auto f = undeclaredField(table, *c)) return f;
    return std::nullopt;
  }
  std::string_view field;
  if (const auto* t = q.as<dsl::Query::Term>())
    field = t->field;
  else if (const auto* ts = q.as<dsl::Query::Terms>())
    field = ts->field;
  else if (const auto* m = q.as<dsl::Query::Match>())
    field = m->field;
  else if (const auto* r = q.as<dsl::Query::Range>())
    field = r->field;
  else if (const auto* e = q.as<dsl::Query::Exists>())
    field = e->field;
  else
    return std::nullopt;
  if (search::filter::fieldOf(table, field) != nullptr) return std::nullopt;
  return field;
}

// Why a filter on `field` cannot run: the field was never declared, or it was mapped once the
// collection already held points and so has no index over them.
std::string_view undeclaredReason(std::pmr::memory_resource& arena,
                                  const index::mapping::FieldTable& table, std::string_view field) {
  auto quoted = json::stringify(arena, json::str(field));
  const std::string_view name = quoted ? *quoted : std::string_view("?");
  if (table.byPath(field) != nullptr) {
    return json::copyText(
        arena, fmt::format("filter uses payload field {}, which was mapped after points were "
                           "inserted and has no payload index over them (create the collection "
                           "again and declare the index before inserting points)",
                           name));
  }
  return json::copyText(arena, fmt::format(kUndeclaredFieldFmt, name));
}

}  // namespace

dsl::Query* qdrantFilter(std::pmr::memory_resource& arena, const json::Value& filter) {
  return filterAt(arena, filter, 0);
}

dsl::Query* qdrantCondition(std::pmr::memory_resource& arena, const json::Value& cond) {
  return conditionAt(arena, cond, 0);
}

StoreFilter storeFilter(std::pmr::memory_resource& arena, const index::mapping::FieldTable& table,
                        std::optional<json::Value> filter, uint64_t max_clauses) {
  if (!filter || filter->isNull()) return {};
  if (!filter->isObject()) {
    return {.kind = StoreFilter::Kind::refused,
            .text = "unsupported filter: a filter must be an object"};
  }
  dsl::Query* node = qdrantFilter(arena, *filter);
  if (node == nullptr) return {};
  if (auto why = search::clauses::refusal(search::clauses::count(*node), max_clauses))
    return {.kind = StoreFilter::Kind::refused, .text = json::copyText(arena, *why)};
  if (auto field = undeclaredField(table, *node))
    return {.kind = StoreFilter::Kind::refused, .text = undeclaredReason(arena, table, *field)};
  node = normalize(arena, node);
  const search::filter::Ctx fctx{.arena = &arena, .table = &table, .now_ms = sync::now() / 1000000};
  // Running out of memory here throws and so ends the request: answering without the filter
  // would hand out points the client excluded.
  const auto r = search::filter::toFilter(fctx, *node);
  using K = search::filter::Result::Kind;
  switch (r.kind) {
    case K::str:
      return {.kind = StoreFilter::Kind::expr, .text = r.text};
    case K::match_none:
      return {.kind = StoreFilter::Kind::none};
    case K::match_all:
      return {};
    case K::unsupported:
      return {.kind = StoreFilter::Kind::refused,
              .text = json::copyText(arena, fmt::format("unsupported filter: {}", r.text))};
  }
  return {.kind = StoreFilter::Kind::refused, .text = "unsupported filter"};
}

}  // namespace kvl::server::qdrant
