// Qdrant filters ("must", "should", "must_not" and "min_should" over conditions on payload
// keys) as query trees, and from there as the store's filter expressions.
#include <algorithm>
#include <initializer_list>
#include <new>
#include <vector>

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
// The most groups a min_should may expand into (one per choice of min_count conditions).
constexpr uint64_t kMaxMinShouldGroups = 256;

dsl::Query* filterAt(std::pmr::memory_resource& arena, const json::Value& filter, int depth);
dsl::Query* conditionAt(std::pmr::memory_resource& arena, const json::Value& cond, int depth);

// A part of a filter this translation cannot read. It refuses the request: dropping it would
// hand out points the client excluded (or leave out points it asked for).
dsl::Query* unreadable(std::pmr::memory_resource& arena, std::string_view why) {
  return dsl::make(arena, dsl::Query::Unsupported{.name = why});
}

dsl::Query* unreadableFmt(std::pmr::memory_resource& arena, std::string_view fmt_text,
                          std::string_view what) {
  return unreadable(arena,
                    json::copyText(arena, fmt::vformat(fmt_text, fmt::make_format_args(what))));
}

// One condition as a node: a nested filter that holds no condition matches every point, and
// stays in its clause as such (under "should" it makes the clause hold, under "must_not" it
// excludes every point).
dsl::Query* conditionNode(std::pmr::memory_resource& arena, const json::Value& c, int depth) {
  if (dsl::Query* q = conditionAt(arena, c, depth)) return q;
  return dsl::make(arena, dsl::Query::MatchAll{});
}

// Appends the nodes of one clause member: an array of conditions, or a single condition;
// null (as generated clients send an unset clause) is no clause.
void addClause(std::pmr::memory_resource& arena, const json::Value& v, dsl::List<dsl::Query*>& out,
               int depth) {
  if (v.isNull()) return;
  if (const json::Array* a = v.asArray()) {
    for (const json::Value& c : *a) out.push_back(conditionNode(arena, c, depth));
    return;
  }
  out.push_back(conditionNode(arena, v, depth));
}

uint64_t choose(uint64_t n, uint64_t k) {
  uint64_t r = 1;
  for (uint64_t i = 1; i <= k; ++i) {
    r = r * (n - k + i) / i;
    if (r > kMaxMinShouldGroups) return r;
  }
  return r;
}

// "min_should": at least `min_count` of its conditions. None asked is no condition; all of
// them is their conjunction; more than there are matches nothing; otherwise the alternatives
// are spelled out, one group per choice of conditions, as the store counts no matches.
dsl::Query* minShould(std::pmr::memory_resource& arena, const json::Value& v, int depth) {
  if (!v.isObject()) return unreadable(arena, "min_should must be an object");
  for (const json::Member& m : v.objectRef()) {
    if (m.key != "conditions" && m.key != "min_count")
      return unreadableFmt(arena, "min_should member \"{}\" is not supported", m.key);
  }
  const auto conds = json::get(v, "conditions");
  const auto count = json::get(v, "min_count");
  if (!conds || !conds->isArray() || !count || !count->isInt() || count->intValue() < 0)
    return unreadable(arena,
                      "min_should needs \"conditions\" (a list) and \"min_count\" (an integer of "
                      "0 or more)");
  dsl::List<dsl::Query*> nodes(&arena);
  for (const json::Value& c : conds->arrayRef()) nodes.push_back(conditionNode(arena, c, depth));
  const uint64_t n = nodes.size();
  const uint64_t k = static_cast<uint64_t>(count->intValue());
  if (k == 0) return nullptr;
  if (k > n) return dsl::make(arena, dsl::Query::MatchNone{});
  if (choose(n, k) > kMaxMinShouldGroups) {
    return unreadable(
        arena, json::copyText(arena, fmt::format("min_should with {} conditions and min_count {} "
                                                 "is not supported (at most {} combinations)",
                                                 n, k, kMaxMinShouldGroups)));
  }
  dsl::Query::Bool any(&arena);
  std::vector<size_t> pick(k);
  for (size_t i = 0; i < k; ++i) pick[i] = i;
  for (;;) {
    dsl::Query::Bool all(&arena);
    for (size_t i : pick) all.must.push_back(nodes[i]);
    all.minimum_should_match = -1;
    any.should.push_back(k == 1 ? nodes[pick[0]] : dsl::make(arena, std::move(all)));
    // The next choice in lexicographic order.
    size_t i = k;
    while (i > 0 && pick[i - 1] == n - k + i - 1) --i;
    if (i == 0) break;
    ++pick[i - 1];
    for (size_t j = i; j < k; ++j) pick[j] = pick[j - 1] + 1;
  }
  any.minimum_should_match = 1;
  return dsl::make(arena, std::move(any));
}

dsl::Query* filterAt(std::pmr::memory_resource& arena, const json::Value& filter, int depth) {
  if (depth > kMaxFilterDepth)
    return dsl::make(arena, dsl::Query::Unsupported{
                                .name = "filter nests deeper than 64 levels (the filter nesting "
                                        "bound)"});
  if (!filter.isObject()) return unreadable(arena, "a filter must be an object");
  dsl::Query::Bool b(&arena);
  for (const json::Member& m : filter.objectRef()) {
    if (m.key == "must")
      addClause(arena, m.value, b.must, depth + 1);
    else if (m.key == "should")
      addClause(arena, m.value, b.should, depth + 1);
    else if (m.key == "must_not")
      addClause(arena, m.value, b.must_not, depth + 1);
    else if (m.key == "min_should") {
      if (m.value.isNull()) continue;
      if (dsl::Query* q = minShould(arena, m.value, depth + 1)) b.must.push_back(q);
    } else {
      return unreadableFmt(arena, "filter member \"{}\" is not supported", m.key);
    }
  }
  if (b.must.empty() && b.should.empty() && b.must_not.empty()) return nullptr;
  b.minimum_should_match = b.should.empty() ? -1 : 1;
  return dsl::make(arena, std::move(b));
}

// Selects points without the key: not (key exists).
dsl::Query* keyMissing(std::pmr::memory_resource& arena, std::string_view key) {
  dsl::Query::Bool b(&arena);
  b.must_not.push_back(dsl::make(arena, dsl::Query::Exists{.field = key}));
  return dsl::make(arena, std::move(b));
}

// The one member of `o` besides those in `known` that the condition does not read, if any.
std::optional<std::string_view> strayMember(const json::Value& o,
                                            std::initializer_list<std::string_view> known) {
  for (const json::Member& m : o.objectRef())
    if (std::find(known.begin(), known.end(), m.key) == known.end()) return m.key;
  return std::nullopt;
}

dsl::Query* matchCondition(std::pmr::memory_resource& arena, std::string_view key,
                           const json::Value& match) {
  if (!match.isObject()) return unreadable(arena, "match must be an object");
  if (json::get(match, "except")) return unreadable(arena, "match.except is not supported");
  if (auto stray = strayMember(match, {"value", "any", "text"}))
    return unreadableFmt(arena, "match member \"{}\" is not supported", *stray);
  if (match.objectRef().size() != 1)
    return unreadable(arena, "match takes one of value, any or text");
  if (auto value = json::get(match, "value")) {
    if (value->isNull() || value->isObject() || value->isArray())
      return unreadable(arena, "match.value must be a string, a number or a boolean");
    return dsl::make(arena, dsl::Query::Term{.field = key, .value = *value});
  }
  if (auto any = json::get(match, "any")) {
    if (!any->isArray()) return unreadable(arena, "match.any must be a list");
    dsl::List<json::Value> values(any->arrayRef().begin(), any->arrayRef().end(), &arena);
    return dsl::make(arena, dsl::Query::Terms{.field = key, .values = std::move(values)});
  }
  const auto text = json::getStr(match, "text");
  if (!text) return unreadable(arena, "match.text must be a string");
  return dsl::make(
      arena,
      dsl::Query::Match{
          .field = key, .query = *text, .operator_ = dsl::Operator::and_op, .prefix_last = false});
}

dsl::Query* conditionAt(std::pmr::memory_resource& arena, const json::Value& cond, int depth) {
  if (!cond.isObject()) return unreadable(arena, "a filter condition must be an object");
  // {} reads as a nested filter without conditions, which every point meets.
  if (cond.objectRef().empty()) return nullptr;
  if (json::get(cond, "must") || json::get(cond, "should") || json::get(cond, "must_not") ||
      json::get(cond, "min_should"))
    return filterAt(arena, cond, depth);
  // The clients' own form of the empty-field condition names its key inside.
  if (auto inner = json::get(cond, "is_empty"); inner && inner->isObject()) {
    if (auto stray = strayMember(cond, {"is_empty"}))
      return unreadableFmt(arena, "condition member \"{}\" is not supported", *stray);
    if (auto stray = strayMember(*inner, {"key"}))
      return unreadableFmt(arena, "is_empty member \"{}\" is not supported", *stray);
    auto key = json::getStr(*inner, "key");
    if (!key) return unreadable(arena, "is_empty needs a string key");
    if (key->find('[') != std::string_view::npos) return unreadableFmt(arena, kListPathFmt, *key);
    return keyMissing(arena, *key);
  }
  const auto key = json::getStr(cond, "key");
  if (!key) {
    if (cond.objectRef().size() == 1) {
      return unreadableFmt(arena, "condition \"{}\" is not supported",
                           cond.objectRef().begin()->key);
    }
    return unreadable(arena,
                      "only conditions on a payload key (match, range, is_empty) and nested "
                      "filters are supported");
  }
  if (key->find('[') != std::string_view::npos) return unreadableFmt(arena, kListPathFmt, *key);
  // A condition reads its key and exactly one test; anything else beside them would be
  // dropped, so it is refused instead.
  if (auto stray = strayMember(cond, {"key", "match", "range", "is_empty"}))
    return unreadableFmt(arena, "condition member \"{}\" is not supported", *stray);
  if (cond.objectRef().size() != 2)
    return unreadable(arena, "a condition on a key takes one of match, range or is_empty");

  if (auto match = json::get(cond, "match")) return matchCondition(arena, *key, *match);
  if (auto range = json::get(cond, "range")) {
    if (!range->isObject()) return unreadable(arena, "range must be an object");
    if (auto stray = strayMember(*range, {"gt", "gte", "lt", "lte"}))
      return unreadableFmt(arena, "range member \"{}\" is not supported", *stray);
    dsl::Query::Range r{.field = *key};
    r.gt = json::get(*range, "gt");
    r.gte = json::get(*range, "gte");
    r.lt = json::get(*range, "lt");
    r.lte = json::get(*range, "lte");
    return dsl::makeRange(arena, std::move(r));
  }
  return keyMissing(arena, *key);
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

// The first field of the tree a full-text match ("match": {"text": ...}) is asked of that is
// a text field: words in such a field are matched by a full-text query, which a filter of a
// vector search or a scroll cannot hold.
std::optional<std::string_view> textMatchField(const index::mapping::FieldTable& table,
                                               const dsl::Query& q) {
  if (const auto* b = q.as<dsl::Query::Bool>()) {
    for (const auto* list : {&b->must, &b->should, &b->must_not})
      for (const dsl::Query* c : *list)
        if (auto f = textMatchField(table, *c)) return f;
    return std::nullopt;
  }
  const auto* m = q.as<dsl::Query::Match>();
  if (m == nullptr) return std::nullopt;
  const index::mapping::FieldDef* f = search::filter::fieldOf(table, m->field);
  if (f == nullptr || f->os_type != index::mapping::OsType::text) return std::nullopt;
  return m->field;
}

// A text match ("match": {"text": ...}) on a keyword field, which has no full-text index, holds
// where the text occurs anywhere in the value (in any value of a list), as the peer reads it;
// taken as a match query it would be an equality. The like pattern the substring becomes has no
// escape for a glob's "*" and "?", so a text holding one is refused rather than matched as a
// wider pattern.
dsl::Query* substringMatches(std::pmr::memory_resource& arena,
                             const index::mapping::FieldTable& table, dsl::Query* q) {
  if (const auto* b = q->as<dsl::Query::Bool>()) {
    dsl::Query::Bool out(&arena);
    out.minimum_should_match = b->minimum_should_match;
    for (dsl::Query* m : b->must) out.must.push_back(substringMatches(arena, table, m));
    for (dsl::Query* s : b->should) out.should.push_back(substringMatches(arena, table, s));
    for (dsl::Query* n : b->must_not) out.must_not.push_back(substringMatches(arena, table, n));
    return dsl::make(arena, std::move(out));
  }
  const auto* m = q->as<dsl::Query::Match>();
  if (m == nullptr) return q;
  const index::mapping::FieldDef* f = search::filter::fieldOf(table, m->field);
  if (f == nullptr || f->os_type != index::mapping::OsType::keyword) return q;
  if (m->query.find_first_of("*?") != std::string_view::npos)
    return unreadable(
        arena, "match.text holding \"*\" or \"?\" is not supported on a keyword payload index");
  std::pmr::string glob("*", &arena);
  glob.append(m->query).push_back('*');
  return dsl::make(arena,
                   dsl::Query::Wildcard{.field = m->field, .value = json::copyText(arena, glob)});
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
  if (auto field = textMatchField(table, *node)) {
    auto quoted = json::stringify(arena, json::str(*field));
    return {.kind = StoreFilter::Kind::refused,
            .text = json::copyText(
                arena, fmt::format("match.text on the text payload index {} is not supported in "
                                   "filters",
                                   quoted ? *quoted : std::string_view("?")))};
  }
  node = normalize(arena, substringMatches(arena, table, node));
  // A text match in must_not is the complement of its substring test (the filter has no
  // per-document check to fall back on).
  const search::filter::Ctx fctx{
      .arena = &arena, .table = &table, .now_ms = sync::now() / 1000000, .like_complement = true};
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
