// Qdrant filters ("must", "should", "must_not" over conditions on payload keys) as query trees,
// and from there as the store's filter expressions.
#include <new>

#include "search/filter.h"
#include "server/qdrant/internal.h"
#include "sync.h"

namespace kvl::server::qdrant {

namespace dsl = search::dsl;

namespace {

// Appends the nodes of one clause member: an array of conditions, or a single condition.
void addClause(std::pmr::memory_resource& arena, const json::Value& v, dsl::List<dsl::Query*>& out) {
  if (const json::Array* a = v.asArray()) {
    for (const json::Value& c : *a)
      if (dsl::Query* q = qdrantCondition(arena, c)) out.push_back(q);
    return;
  }
  if (dsl::Query* q = qdrantCondition(arena, v)) out.push_back(q);
}

}  // namespace

dsl::Query* qdrantFilter(std::pmr::memory_resource& arena, const json::Value& filter) {
  dsl::Query::Bool b(&arena);
  if (auto v = json::get(filter, "must")) addClause(arena, *v, b.must);
  if (auto v = json::get(filter, "should")) addClause(arena, *v, b.should);
  if (auto v = json::get(filter, "must_not")) addClause(arena, *v, b.must_not);
  if (b.must.empty() && b.should.empty() && b.must_not.empty()) return nullptr;
  b.minimum_should_match = b.should.empty() ? -1 : 1;
  return dsl::make(arena, std::move(b));
}

dsl::Query* qdrantCondition(std::pmr::memory_resource& arena, const json::Value& cond) {
  if (!cond.isObject()) return nullptr;
  if (json::get(cond, "must") || json::get(cond, "should") || json::get(cond, "must_not"))
    return qdrantFilter(arena, cond);
  const auto key = json::getStr(cond, "key");
  if (!key) return nullptr;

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
    return dsl::make(arena, std::move(r));
  }
  if (json::get(cond, "is_empty")) {
    // Selects points without the key: not (key exists).
    dsl::Query::Bool b(&arena);
    b.must_not.push_back(dsl::make(arena, dsl::Query::Exists{.field = *key}));
    return dsl::make(arena, std::move(b));
  }
  return nullptr;
}

StoreFilter storeFilter(std::pmr::memory_resource& arena, const index::mapping::FieldTable& table,
                        std::optional<json::Value> filter) {
  if (!filter) return {};
  const dsl::Query* node = qdrantFilter(arena, *filter);
  if (node == nullptr) return {};
  const search::filter::Ctx fctx{.arena = &arena, .table = &table, .now_ms = sync::now() / 1000000};
  // Running out of memory here must end the request: answering without the filter would
  // hand out points the client excluded.
  auto r = search::filter::toFilter(fctx, *node);
  if (!r) throw std::bad_alloc();
  using K = search::filter::Result::Kind;
  switch (r->kind) {
    case K::str:
      return {.kind = StoreFilter::Kind::expr, .text = r->text};
    case K::match_none:
      return {.kind = StoreFilter::Kind::none};
    case K::match_all:
      return {};
    case K::unsupported:
      return {.kind = StoreFilter::Kind::refused, .text = kUndeclaredField};
  }
  return {.kind = StoreFilter::Kind::refused, .text = kUndeclaredField};
}

}  // namespace kvl::server::qdrant
