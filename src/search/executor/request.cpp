// Reading a search request: paging, sort clauses, the folded post filter, the total cap and
// the values given beside the body.
#include <algorithm>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "search/executor.h"

namespace kvl::search::executor {

namespace {

// One clause named by a sort key; `desc` is the direction already read from its value.
SortSpec clauseFor(std::string_view name, bool desc) {
  SortSpec s;
  if (name == "_score") {
    s.is_score = true;
  } else if (name == "_doc") {
    s.is_doc = true;
  } else if (name == "_id") {
    s.is_id = true;
  } else {
    s.field = name;
  }
  s.desc = desc;
  return s;
}

bool equalsFold(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == y;
         });
}

// "asc" or "desc" in any case; nothing for another text.
std::optional<bool> descOf(std::string_view order) noexcept {
  if (equalsFold(order, "desc")) return true;
  if (equalsFold(order, "asc")) return false;
  return std::nullopt;
}

std::optional<SortMode> modeOf(std::string_view m) noexcept {
  static constexpr std::pair<std::string_view, SortMode> kModes[] = {{"min", SortMode::min},
                                                                     {"max", SortMode::max},
                                                                     {"sum", SortMode::sum},
                                                                     {"avg", SortMode::avg},
                                                                     {"median", SortMode::median}};
  for (const auto& [name, mode] : kModes) {
    if (m == name) return mode;
  }
  return std::nullopt;
}

// The options of one clause given as an object; the reason it is refused, or nothing. Score and
// collection order take a direction only; a field (or "_id") also where its missing values go,
// how a list of values reads, and the type an index that does not map it would give it (such
// an index has no values for it, which is what the clause sees without the option too).
std::optional<std::string> readOptions(const json::Object& opts, std::string_view name,
                                       SortSpec& s) {
  const bool field = !s.is_score && !s.is_doc;
  for (const json::Member& m : opts) {
    const json::Value& v = m.value;
    if (m.key == "order") {
      const auto desc = v.isString() ? descOf(v.textValue()) : std::nullopt;
      if (!desc) return fmt::format("sort: [order] of [{}] must be asc or desc", name);
      s.desc = *desc;
    } else if (field && m.key == "missing") {
      if (v.isString() && v.textValue() == "_last") {
        s.missing_first = false;
      } else if (v.isString() && v.textValue() == "_first") {
        s.missing_first = true;
      } else if (v.isString() || v.isInt() || v.isFloat() || v.isNumberText() || v.isBool()) {
        s.missing = v;
      } else if (!v.isNull()) {
        return fmt::format("sort: [missing] of [{}] must be _first, _last or a value", name);
      }
    } else if (field && m.key == "mode") {
      const auto mode = v.isString() ? modeOf(v.textValue()) : std::nullopt;
      if (!mode)
        return fmt::format("sort: [mode] of [{}] must be min, max, sum, avg or median", name);
      s.mode = *mode;
    } else if (field && m.key == "unmapped_type") {
      if (!v.isString())
        return fmt::format("sort: [unmapped_type] of [{}] must be a type name", name);
    } else {
      return fmt::format("sort: unknown option [{}] in the clause of [{}]", m.key, name);
    }
  }
  return std::nullopt;
}

}  // namespace

SortParse parseSortSpecs(std::pmr::memory_resource& mr, const std::optional<json::Value>& body) {
  SortParse out{.kind = SortParse::Kind::ScoreOnly, .specs = std::pmr::vector<SortSpec>(&mr)};
  if (!body) return out;
  auto sort = json::get(*body, "sort");
  if (!sort) return out;

  std::span<const json::Value> elems(&*sort, 1);
  if (const json::Array* a = sort->asArray()) elems = std::span<const json::Value>(*a);

  std::pmr::vector<SortSpec> clauses(&mr);
  auto bad = [&](std::string_view reason) {
    out.kind = SortParse::Kind::Bad;
    out.reason = json::copyText(mr, reason);
    out.clauses = clauses.size();
    return std::move(out);
  };
  // Sorts by distance or by script compute their keys; reading them as field names would
  // order every document as missing.
  auto computed = [](std::string_view name) {
    return name == "_geo_distance" || name == "_script";
  };
  for (const json::Value& e : elems) {
    if (e.isString() && computed(e.textValue())) {
      return bad(fmt::format("sort: [{}] sorts are not supported", e.textValue()));
    }
    if (e.isString()) {
      // A bare "_score" means best first; every other bare name ascends.
      clauses.push_back(clauseFor(e.textValue(), e.textValue() == "_score"));
    } else if (const json::Object* o = e.asObject()) {
      for (const json::Member& m : *o) {
        if (computed(m.key)) return bad(fmt::format("sort: [{}] sorts are not supported", m.key));
        if (m.value.isString()) {
          const auto desc = descOf(m.value.textValue());
          if (!desc) return bad(fmt::format("sort: the order of [{}] must be asc or desc", m.key));
          clauses.push_back(clauseFor(m.key, *desc));
        } else if (const json::Object* opts = m.value.asObject()) {
          SortSpec s = clauseFor(m.key, false);
          if (auto why = readOptions(*opts, m.key, s)) return bad(*why);
          clauses.push_back(s);
        } else {
          clauses.push_back(clauseFor(m.key, m.key == "_score"));
        }
      }
    } else {
      return bad({});
    }
  }
  out.clauses = clauses.size();
  // Only "_score" clauses, whatever their direction, still mean descending score.
  bool ordered = std::ranges::any_of(clauses, [](const SortSpec& s) { return !s.is_score; });
  if (ordered) {
    out.kind = SortParse::Kind::Specs;
    out.specs = std::move(clauses);
  }
  return out;
}

std::optional<std::int64_t> pagingNumber(const json::Value& v) noexcept {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (v.isInt()) return v.intValue();
  if (v.isFloat()) {
    const double d = v.floatValue();
    if (d <= -9223372036854775808.0) return kMin;
    if (d >= 9223372036854775808.0) return kMax;
    return std::nullopt;
  }
  // Number texts are the numbers that fit neither form: beyond 64 bits or beyond binary64.
  if (v.isNumberText()) return v.textValue().starts_with('-') ? kMin : kMax;
  return std::nullopt;
}

namespace {

// The query with the nearest-neighbour searches given beside it. Throws std::bad_alloc.
json::Value withKnn(std::pmr::memory_resource& mr, const std::optional<json::Value>& query,
                    std::span<const KnnOverride> knn, std::span<const NeuralOverride> neural) {
  json::Value queries = json::arr(mr);
  if (query) queries.arrayRef().push_back(*query);
  for (const KnnOverride& e : knn) {
    json::Value spec = json::obj(mr);
    spec.objectRef().appendUnique("vector", withNeural(mr, e.vector, neural));
    spec.objectRef().appendUnique("k", withNeural(mr, e.k, neural));
    if (e.filter) spec.objectRef().appendUnique("filter", withNeural(mr, *e.filter, neural));
    json::Value on_field = json::obj(mr);
    on_field.objectRef().appendUnique(e.field, spec);
    json::Value clause = json::obj(mr);
    clause.objectRef().appendUnique("knn", on_field);
    queries.arrayRef().push_back(clause);
  }
  if (queries.arrayRef().size() == 1) return queries.arrayRef()[0];
  json::Value inner = json::obj(mr);
  inner.objectRef().appendUnique("queries", queries);
  json::Value hybrid = json::obj(mr);
  hybrid.objectRef().appendUnique("hybrid", inner);
  return hybrid;
}

// The parser's name of the token a value starts with, as the refusal of its key words it.
std::string_view tokenName(const json::Value& v) noexcept {
  switch (v.kind()) {
    case json::Kind::Object:
      return "START_OBJECT";
    case json::Kind::Array:
      return "START_ARRAY";
    case json::Kind::String:
      return "VALUE_STRING";
    case json::Kind::Bool:
      return "VALUE_BOOLEAN";
    case json::Kind::Null:
      return "VALUE_NULL";
    default:
      return "VALUE_NUMBER";
  }
}

// The refusal of the first key of the body no search knows; empty when there is none.
std::string_view unknownKeyRefusal(std::pmr::memory_resource& mr, const json::Object& body,
                                   bool es_keys) {
  for (const json::Member& m : body) {
    if (!searchKeyKnown(m.key, es_keys)) return unknownKeyReason(mr, m);
  }
  return {};
}

}  // namespace

std::string_view unknownKeyReason(std::pmr::memory_resource& mr, const json::Member& m) {
  std::string why("Unknown key for a ");
  why.append(tokenName(m.value)).append(" in [").append(m.key).append("].");
  return json::copyText(mr, why);
}

bool searchKeyKnown(std::string_view key, bool es_keys) noexcept {
  // What a search reads, in the order of the reader below, then "rerank", which the REST
  // layer reads.
  static constexpr std::string_view kRead[] = {
      "from",    "size",        "min_score",    "_source",      "highlight",
      "query",   "aggs",        "aggregations", "search_after", "track_total_hits",
      "suggest", "post_filter", "sort",         "rerank"};
  // Defined by both flavours' search bodies, accepted and not acted on.
  static constexpr std::string_view kAccepted[] = {
      // how the search runs
      "timeout", "terminate_after", "profile", "stats", "search_pipeline", "verbose_pipeline",
      "pit", "slice", "ext",
      // what each hit carries besides its source
      "version", "seq_no_primary_term", "explain", "track_scores", "stored_fields",
      "docvalue_fields", "script_fields", "fields", "derived", "include_named_queries_score",
      // ranking and grouping this server does not compute
      "indices_boost", "rescore", "collapse"};
  // The Elasticsearch flavour's own.
  static constexpr std::string_view kEs[] = {"knn", "runtime_mappings", "rank", "retriever",
                                             "sub_searches"};
  const auto in = [key](std::span<const std::string_view> list) {
    return std::ranges::find(list, key) != list.end();
  };
  return in(kRead) || in(kAccepted) || (es_keys && in(kEs));
}

std::expected<SearchRequest, Error> readSearchRequest(std::pmr::memory_resource& mr,
                                                      const std::optional<json::Value>& body,
                                                      const RequestOverrides& overrides) try {
  SearchRequest r;
  r.sort.specs = std::pmr::vector<SortSpec>(&mr);
  if (body && !body->isObject()) return r;
  r.sort = parseSortSpecs(mr, body);
  if (overrides.from) r.from = *overrides.from;
  if (overrides.size) r.size = *overrides.size;
  r.query = overrides.query;
  if (!body) return r;
  const json::Value& b = *body;
  r.unknown_key = unknownKeyRefusal(mr, b.objectRef(), overrides.es_keys);
  if (auto v = json::get(b, "from"); v && !overrides.from)
    r.from = pagingNumber(*v).value_or(r.from);
  if (auto v = json::get(b, "size"); v && !overrides.size)
    r.size = pagingNumber(*v).value_or(r.size);
  if (auto v = json::get(b, "min_score")) r.min_score = json::asF64(*v);
  if (auto v = json::get(b, "_source")) r.source_spec = *v;
  r.highlight = json::get(b, "highlight");
  if (!overrides.query) r.query = json::get(b, "query");
  r.aggs = json::get(b, "aggs");
  if (!r.aggs) r.aggs = json::get(b, "aggregations");
  r.search_after = json::get(b, "search_after");
  if (auto v = json::get(b, "track_total_hits")) {
    if (v->isBool()) {
      r.track_total_hits = TrackTotalHits{.kind = v->boolValue() ? TrackTotalHits::Kind::Window
                                                                 : TrackTotalHits::Kind::PageEnd};
    } else if (v->isInt()) {
      r.track_total_hits =
          TrackTotalHits{.kind = TrackTotalHits::Kind::UpTo, .upto = v->intValue()};
    }
  }
  if (auto v = json::get(b, "suggest")) {
    if (v->isObject()) {
      r.suggest = *v;
    } else {
      r.suggest_malformed = true;
    }
  }

  if (r.query && !overrides.neural.empty()) r.query = withNeural(mr, *r.query, overrides.neural);
  if (!overrides.knn.empty()) r.query = withKnn(mr, r.query, overrides.knn, overrides.neural);

  // The post filter joins the query as a filter clause, so aggregations also see only
  // the documents that pass it.
  if (auto pf = json::get(b, "post_filter")) {
    json::Value q = r.query ? *r.query : json::obj(mr);
    if (!r.query) q.objectRef().appendUnique("match_all", json::obj(mr));
    json::Value must = json::arr(mr);
    must.arrayRef().push_back(q);
    json::Value filter = json::arr(mr);
    filter.arrayRef().push_back(*pf);
    json::Value inner = json::obj(mr);
    inner.objectRef().appendUnique("must", must);
    inner.objectRef().appendUnique("filter", filter);
    json::Value boolq = json::obj(mr);
    boolq.objectRef().appendUnique("bool", inner);
    r.query = boolq;
  }
  return r;
} catch (const std::bad_alloc&) {
  return std::unexpected(Err::OutOfMemory);
}

TotalCap totalCap(const SearchRequest& req, const Limits& limits) noexcept {
  if (!req.track_total_hits) return TotalCap{.cap = limits.total_cap, .clip = false};
  const TrackTotalHits& t = *req.track_total_hits;
  switch (t.kind) {
    case TrackTotalHits::Kind::Window:
      return TotalCap{.cap = static_cast<std::int32_t>(kMaxResultWindow), .clip = false};
    case TrackTotalHits::Kind::PageEnd: {
      // Saturating: paging is checked after the cap is taken, so from and size may still be
      // anything here.
      const __int128 end = static_cast<__int128>(req.from) + req.size;
      return TotalCap{.cap = static_cast<std::int32_t>(std::min<__int128>(end, kMaxResultWindow)),
                      .clip = true};
    }
    case TrackTotalHits::Kind::UpTo:
      return TotalCap{
          .cap = static_cast<std::int32_t>(std::clamp<std::int64_t>(t.upto, 0, kMaxResultWindow)),
          .clip = true};
  }
  return TotalCap{.cap = limits.total_cap, .clip = false};
}

PagingFault checkPaging(std::int64_t from, std::int64_t size, std::int64_t window) noexcept {
  if (from < 0 || size < 0) return PagingFault::Negative;
  // Both are non-negative 64-bit values: the sum cannot overflow an unsigned 64-bit.
  if (static_cast<std::uint64_t>(from) + static_cast<std::uint64_t>(size) >
      static_cast<std::uint64_t>(std::max<std::int64_t>(window, 0))) {
    return PagingFault::TooDeep;
  }
  return PagingFault::None;
}

Error pagingError(PagingFault fault, std::int64_t window) {
  if (fault == PagingFault::Negative)
    return Error(Err::IllegalArgument, "from/size must be non-negative");
  return Error(
      Err::IllegalArgument,
      fmt::format("from + size must be less than or equal to [{}] (index.max-result-window)",
                  window));
}

Error requestError(RequestFault fault, std::string_view unsupported_agg) {
  switch (fault) {
    case RequestFault::BadSort:
      return Error(Err::BadRequest, "invalid sort");
    case RequestFault::AggsUnsupported:
      return Error(Err::Unsupported, "this aggregation type");
    case RequestFault::AggsBad:
      if (unsupported_agg.empty()) return Error(Err::BadRequest, "failed to parse aggregations");
      return Error(Err::BadRequest, "failed to parse aggregations (unsupported aggregation type: " +
                                        std::string(unsupported_agg) + ")");
    case RequestFault::AggsGlobalBelow:
      return Error(Err::AggsExecution,
                   "Global aggregations can only be defined as top level aggregations, not below "
                   "another aggregation");
    case RequestFault::SearchAfterNeedsSort:
      return Error(Err::IllegalArgument, "search_after requires an explicit sort on fields");
    case RequestFault::BadQuery:
      break;
  }
  return Error(Err::BadRequest, "failed to parse query");
}

std::optional<Error> sortClauseRefusal(const SortParse& sort, const Limits& limits) {
  if (limits.max_sort_clauses == 0 || sort.clauses <= limits.max_sort_clauses) return std::nullopt;
  return Error(Err::IllegalArgument,
               fmt::format("the sort holds {} clauses; at most {} are allowed "
                           "(search.max-sort-clauses)",
                           sort.clauses, limits.max_sort_clauses));
}

bool searchAfterLacksSort(const SearchRequest& req, const SortParse& sort) noexcept {
  return req.search_after.has_value() && sort.kind != SortParse::Kind::Specs;
}

bool takesFastPath(const RoadFacts& f) noexcept {
  return f.sort->kind == SortParse::Kind::ScoreOnly && !f.has_aggs && !f.opts->scroll_ttl_ns &&
         !f.req->search_after && !f.has_residual &&
         f.plan_kind != planner::Plan::Kind::scan_predicate;
}

}  // namespace kvl::search::executor
