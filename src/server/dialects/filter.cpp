/*
 * Translates a metadata filter into one arena-allocated bool query per object level, noting the
 * first piece it cannot read instead of failing. pcFilter runs a Walker that recurses through
 * object, objectBody, combine and field, with a depth counter bounding nesting. filterTooLarge and
 * storeFilter act on the finished tree: the first counts its clauses against a limit, the second
 * hands it to search::filter::toFilter with the wall clock in milliseconds. terminated copies a
 * text with a trailing NUL.
 */
#include "server/dialects/filter.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "search/clauses.h"

namespace kvl::server::dialects {

namespace {

namespace json = api::jsonutil;
using search::dsl::List;
using search::dsl::make;
using search::dsl::Query;

// A text in the arena; the reason texts outlive the walk.
std::string_view keep(std::pmr::memory_resource& arena, const std::string& s) {
  // Copied through jsonutil so the view points into the arena, not into the temporary string the
  // caller formatted.
  return json::strCopy(arena, s).textValue();
}

// One Walker serves one pcFilter call: depth_ and skipped_ carry across the whole walk.
class Walker {
 public:
  explicit Walker(std::pmr::memory_resource& arena) : arena_(arena) {}

  // The node of one filter object; null when it adds no condition.
  Query* object(const json::Value& v) {
    const json::Object* obj = v.asObject();
    if (obj == nullptr) return nullptr;
    // Every level costs stack here and in the translation: past the query nesting bound the
    // filter is refused, as a query nested as deep would be.
    if (depth_ >= search::dsl::kMaxDepth) {
      skip(fmt::format("filter nests deeper than {} levels (the filter nesting bound)",
                       search::dsl::kMaxDepth));
      return nullptr;
    }
    ++depth_;
    Query* q = objectBody(*obj);
    // Restored after the body so that sibling objects share a level: only nesting counts against
    // the bound, not the number of items.
    --depth_;
    return q;
  }

  std::string_view skipped() const { return skipped_; }

 private:
  Query* objectBody(const json::Object& obj) {
    Query::Bool b(&arena_);
    for (const auto& m : obj) {
      const std::string_view key = m.key;
      if (key == "$and" || key == "$or") {
        // "$and" items go to must and "$or" items to should of this same bool, so
        // {"a":1,"$or":[...]} requires a and at least one "$or" item.
        combine(key, m.value, key == "$and" ? b.must : b.should);
        continue;
      }
      field(key, m.value, b);
    }
    // An object whose members were all skipped gives null, which a parent "$and" or "$or" then
    // reports as an item that adds no condition.
    if (b.must.empty() && b.should.empty() && b.must_not.empty()) return nullptr;
    // Should clauses beside must clauses would not otherwise constrain the match, so at least one
    // must hold whenever there are any.
    if (!b.should.empty()) b.minimum_should_match = 1;
    return make(arena_, std::move(b));
  }

  void skip(const std::string& why) {
    // Only the first reason is kept, though the walk goes on and still builds the clauses that
    // follow.
    if (skipped_.empty()) skipped_ = keep(arena_, why);
  }

  void combine(std::string_view op, const json::Value& v, List<Query*>& into) {
    const json::Array* items = v.asArray();
    if (items == nullptr || items->empty()) {
      skip(fmt::format("{} needs a non-empty array", op));
      return;
    }
    // One-based for the client, so the empty second item of [{"a":1},{}] is reported as "item 2".
    size_t i = 0;
    for (const json::Value& item : *items) {
      ++i;
      if (Query* q = object(item)) {
        into.push_back(q);
      } else {
        skip(fmt::format("{} item {} adds no condition", op, i));
      }
    }
  }

  void field(std::string_view name, const json::Value& v, Query::Bool& b) {
    const json::Object* ops = v.asObject();
    if (ops == nullptr) {
      // A plain value is an equality test, the same Term that "$eq" builds.
      b.must.push_back(make(arena_, Query::Term{.field = name, .value = v}));
      return;
    }
    // The loop below adds nothing for an empty operator object, so the field is reported here.
    if (ops->empty()) skip(fmt::format("no operator for field {}", name));
    for (const auto& m : *ops) {
      const std::string_view op = m.key;
      const json::Value& a = m.value;
      if (op == "$eq") {
        b.must.push_back(make(arena_, Query::Term{.field = name, .value = a}));
      } else if (op == "$ne") {
        b.must_not.push_back(make(arena_, Query::Term{.field = name, .value = a}));
      } else if (op == "$in" || op == "$nin") {
        const json::Array* items = a.asArray();
        if (items == nullptr) {
          skip(fmt::format("{} needs an array (field {})", op, name));
          continue;
        }
        // The operand items are copied into an arena list; "$nin" puts the same Terms node under
        // must_not.
        Query::Terms t{.field = name, .values = List<json::Value>(&arena_)};
        t.values.assign(items->begin(), items->end());
        (op == "$in" ? b.must : b.must_not).push_back(make(arena_, std::move(t)));
      } else if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") {
        // Each bound operator makes its own Range, so {"$gt":1,"$lt":5} becomes two must clauses
        // that hold both bounds together.
        Query::Range r{.field = name};
        if (op == "$gt") r.gt = a;
        if (op == "$gte") r.gte = a;
        if (op == "$lt") r.lt = a;
        if (op == "$lte") r.lte = a;
        b.must.push_back(search::dsl::makeRange(arena_, std::move(r)));
      } else {
        skip(fmt::format("unsupported operator {} (field {})", op, name));
      }
    }
  }

  std::pmr::memory_resource& arena_;
  std::string_view skipped_;
  int depth_ = 0;  // filter objects inside one another, this one included
};

}  // namespace

PcFilter pcFilter(std::pmr::memory_resource& arena, const json::Value& v) {
  Walker w(arena);
  // Null for a non-object value, an empty object or a filter past the depth bound; skipped tells a
  // reported case apart.
  const Query* node = w.object(v);
  return PcFilter{.node = node, .skipped = w.skipped()};
}

std::optional<std::string_view> filterTooLarge(std::pmr::memory_resource& arena,
                                               const search::dsl::Query& node,
                                               uint64_t max_clauses) {
  auto why = search::clauses::refusal(search::clauses::count(node), max_clauses);
  if (!why) return std::nullopt;
  // The refusal text is copied so that the returned view outlives the local result.
  return json::copyText(arena, *why);
}

search::filter::Result storeFilter(std::pmr::memory_resource& arena,
                                   const index::mapping::FieldTable* table,
                                   const search::dsl::Query& node) {
  // The clock is read once per call, so every date expression in one filter is resolved against
  // the same instant.
  const search::filter::Ctx fctx{.arena = &arena,
                                 .table = table,
                                 .now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()};
  return search::filter::toFilter(fctx, node);
}

std::string_view terminated(std::pmr::memory_resource& arena, std::string_view text) {
  std::pmr::polymorphic_allocator<char> alloc(&arena);
  // One byte more than the text: the returned view's length leaves out the NUL, which still
  // follows it in memory.
  char* p = alloc.allocate(text.size() + 1);
  std::copy(text.begin(), text.end(), p);
  p[text.size()] = '\0';
  return {p, text.size()};
}

}  // namespace kvl::server::dialects
