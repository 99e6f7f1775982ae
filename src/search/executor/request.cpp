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

// The options of one clause given as an object; the reason it is refused, or nothing. Every
// clause takes a direction and the type an index that does not map its field would give it
// (dashboards send one on every clause, "_doc" included, where it changes nothing); a field
// (or "_id") also where its missing values go, how a list of values reads, and the format of
// its date values.
std::optional<std::string> readOptions(const json::Object& opts, std::string_view name,
                                       SortSpec& s) {
  const bool field = !s.is_score && !s.is_doc;
  for (const json::Member& m : opts) {
    const json::Value& v = m.value;
    if (m.key == "unmapped_type") {
      if (!v.isString())
        return fmt::format("sort: [unmapped_type] of [{}] must be a type name", name);
      if (field && !s.is_id) s.unmapped_type = v.textValue();
    } else if (field && m.key == "format") {
      if (!v.isString()) return fmt::format("sort: [format] of [{}] must be a date format", name);
      s.format = v.textValue();
    } else if (m.key == "order") {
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
  // Only descending "_score" clauses mean the ranking itself; any other clause, an ascending
  // score included, is an order the hits are put in.
  bool ordered =
      std::ranges::any_of(clauses, [](const SortSpec& s) { return !s.is_score || !s.desc; });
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

// Whether a value asks for something: not null, false, an empty text, an empty list or an
// empty object (clients send empty sections of options they do not use).
bool asks(const json::Value& v) noexcept {
  if (v.isNull()) return false;
  if (v.isBool()) return v.boolValue();
  if (v.isString()) return !v.textValue().empty();
  if (const json::Array* a = v.asArray()) return !a->empty();
  if (const json::Object* o = v.asObject()) return !o->empty();
  return true;
}

// What the first key of the body asks for that would change which documents come back, their
// order or what a hit holds, and that no search here does: refused rather than dropped. Empty
// when there is none.
std::string_view notBuiltKey(const json::Object& body, bool es_keys) {
  struct Key {
    std::string_view key, what;
    bool es_only;
  };
  static constexpr Key kKeys[] = {
      {"rescore", "search option [rescore] (rescoring the top hits)", false},
      {"explain", "search option [explain] (the explanation of each hit's score)", false},
      {"script_fields", "search option [script_fields]", false},
      {"search_pipeline", "search option [search_pipeline]", false},
      {"derived", "search option [derived] (derived fields)", false},
      {"pit", "search option [pit] (point in time searches)", false},
      {"retriever", "search option [retriever]", true},
      {"rank", "search option [rank]", true},
      {"sub_searches", "search option [sub_searches]", true},
      {"runtime_mappings", "search option [runtime_mappings] (runtime fields)", true},
  };
  for (const json::Member& m : body) {
    for (const Key& k : kKeys) {
      if (m.key == k.key && (es_keys || !k.es_only) && asks(m.value)) return k.what;
    }
  }
  return {};
}

// Whether "stored_fields" turns the stored fields, "_source" among them, off.
bool noStoredFields(const json::Value& v) noexcept {
  if (v.isString()) return v.textValue() == "_none_";
  if (const json::Array* a = v.asArray()) {
    return std::ranges::any_of(
        *a, [](const json::Value& e) { return e.isString() && e.textValue() == "_none_"; });
  }
  return false;
}

bool isTrue(const std::optional<json::Value>& v) noexcept {
  return v && v->isBool() && v->boolValue();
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
  // Defined by both flavours' search bodies: read below or by the search, accepted where they
  // change nothing here, or refused as not built (notBuiltKey) where they would.
  static constexpr std::string_view kAccepted[] = {
      // how the search runs
      "timeout", "terminate_after", "profile", "stats", "search_pipeline", "verbose_pipeline",
      "pit", "slice", "ext",
      // what each hit carries besides its source
      "version", "seq_no_primary_term", "explain", "track_scores", "stored_fields",
      "docvalue_fields", "script_fields", "fields", "derived", "include_named_queries_score",
      // ranking and grouping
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
  if (overrides.source) r.source_spec = *overrides.source;
  r.query = overrides.query;
  if (!body) return r;
  const json::Value& b = *body;
  r.unknown_key = unknownKeyRefusal(mr, b.objectRef(), overrides.es_keys);
  r.not_built = notBuiltKey(b.objectRef(), overrides.es_keys);
  if (auto v = json::get(b, "from"); v && !overrides.from)
    r.from = pagingNumber(*v).value_or(r.from);
  if (auto v = json::get(b, "size"); v && !overrides.size)
    r.size = pagingNumber(*v).value_or(r.size);
  if (auto v = json::get(b, "min_score")) r.min_score = json::asF64(*v);
  if (auto v = json::get(b, "terminate_after")) {
    // A count, 0 meaning none; anything else is refused where the search starts.
    const std::optional<std::int64_t> n = json::asI64(*v);
    r.terminate_after = n && *n >= 0 ? *n : -1;
  }
  if (auto v = json::get(b, "_source")) {
    r.source_spec = *v;
  } else if (auto sf = json::get(b, "stored_fields"); sf && noStoredFields(*sf)) {
    r.source_spec = json::boolean(false);
  }
  r.version = isTrue(json::get(b, "version"));
  r.seq_no_primary_term = isTrue(json::get(b, "seq_no_primary_term"));
  r.fields = json::get(b, "fields");
  r.docvalue_fields = json::get(b, "docvalue_fields");
  r.track_scores = isTrue(json::get(b, "track_scores"));
  r.collapse = json::get(b, "collapse");
  r.slice = json::get(b, "slice");
  r.indices_boost = json::get(b, "indices_boost");
  r.highlight = json::get(b, "highlight");
  if (!overrides.query) r.query = json::get(b, "query");
  r.aggs = json::get(b, "aggs");
  if (!r.aggs) r.aggs = json::get(b, "aggregations");
  r.search_after = json::get(b, "search_after");
  if (auto v = json::get(b, "track_total_hits")) {
    using K = TrackTotalHits::Kind;
    if (v->isBool()) {
      r.track_total_hits = TrackTotalHits{.kind = v->boolValue() ? K::Every : K::PageEnd};
    } else if (v->isInt()) {
      // -1 is the clients' spelling of false; other negative counts mean nothing.
      const std::int64_t n = v->intValue();
      const K kind = n >= 0 ? K::UpTo : n == -1 ? K::PageEnd : K::Refused;
      r.track_total_hits = TrackTotalHits{.kind = kind, .upto = n};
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
    case TrackTotalHits::Kind::Every:
      return TotalCap{.cap = limits.total_cap, .clip = false, .every = true};
    case TrackTotalHits::Kind::PageEnd: {
      // Saturating: paging is checked after the cap is taken, so from and size may still be
      // anything here.
      const __int128 end = static_cast<__int128>(req.from) + req.size;
      return TotalCap{
          .cap = static_cast<std::int32_t>(std::clamp<__int128>(end, 0, kMaxResultWindow)),
          .clip = true};
    }
    case TrackTotalHits::Kind::UpTo:
      // Counted exactly up to any number asked for: the store counts without ranking.
      return TotalCap{.cap = static_cast<std::int32_t>(std::clamp<std::int64_t>(
                          t.upto, 0, std::numeric_limits<std::int32_t>::max())),
                      .clip = true};
    case TrackTotalHits::Kind::Refused:
      break;
  }
  return TotalCap{.cap = limits.total_cap, .clip = false};
}

std::optional<Error> trackTotalHitsRefusal(const SearchRequest& req) {
  if (!req.track_total_hits || req.track_total_hits->kind != TrackTotalHits::Kind::Refused)
    return std::nullopt;
  return Error(Err::IllegalArgument,
               fmt::format("[track_total_hits] parameter must be positive or equals to -1, got {}",
                           req.track_total_hits->upto));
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

std::expected<const index::mapping::FieldDef*, Error> readCollapse(
    const json::Value& v, const index::mapping::FieldTable& table, bool scrolls) {
  using index::mapping::OsType;
  const auto bad = [](std::string why) {
    return std::unexpected(Error(Err::BadRequest, "[collapse] " + why));
  };
  auto field = json::getStr(v, "field");
  if (!v.isObject() || !field) return bad("needs a field");
  if (auto inner = json::get(v, "inner_hits"); inner && !inner->isNull())
    return std::unexpected(Error(Err::Unsupported, "[inner_hits] of [collapse]"));
  if (scrolls) return bad("cannot be used in a scroll context");
  const index::mapping::FieldDef* f = table.byPath(*field);
  if (f == nullptr)
    return bad(fmt::format("no mapping found for [{}] in order to collapse on", *field));
  if (!index::mapping::holdsExactValue(f->os_type)) {
    return bad(
        fmt::format("cannot collapse on field [{}]: only keyword and numeric fields "
                    "collapse",
                    *field));
  }
  if (f->is_array)
    return bad(fmt::format("cannot collapse on field [{}], which holds lists", *field));
  if (!f->hasColumn())
    return std::unexpected(
        Error(Err::Unsupported,
              fmt::format("[collapse] on [{}], which is kept in the source only", *field)));
  return f;
}

bool Slice::holds(std::string_view doc_id) const noexcept {
  // FNV-1a: the same id falls in the same slice in every request and every process.
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : doc_id) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h % max == id;
}

std::expected<Slice, Error> readSlice(const json::Value& v, bool scrolls) {
  const auto bad = [](std::string_view why) {
    return std::unexpected(Error(Err::BadRequest, std::string("[slice] ").append(why)));
  };
  if (!v.isObject()) return bad("must be an object of id and max");
  if (auto field = json::get(v, "field");
      field && !(field->isString() && field->textValue() == "_id"))
    return std::unexpected(Error(Err::Unsupported, "[slice] by a field other than _id"));
  auto id = json::get(v, "id");
  auto max = json::get(v, "max");
  if (!id || !id->isInt() || !max || !max->isInt()) return bad("needs integers id and max");
  if (max->intValue() <= 1) return bad("max must be greater than 1");
  if (id->intValue() < 0) return bad("id must be greater than or equal to 0");
  if (id->intValue() >= max->intValue()) return bad("max must be greater than id");
  if (max->intValue() > std::numeric_limits<std::uint32_t>::max()) return bad("max is too large");
  if (!scrolls) return bad("can only be used with [scroll] requests");
  return Slice{.id = static_cast<std::uint32_t>(id->intValue()),
               .max = static_cast<std::uint32_t>(max->intValue())};
}

std::expected<double, Error> indexBoost(const json::Value& v, std::string_view given,
                                        std::string_view own) {
  const auto bad = [] {
    return std::unexpected(
        Error(Err::BadRequest, "[indices_boost] must be a list of {index: boost} objects"));
  };
  std::span<const json::Value> entries(&v, 1);
  if (const json::Array* a = v.asArray()) entries = std::span<const json::Value>(*a);
  std::optional<double> found;
  for (const json::Value& e : entries) {
    const json::Object* o = e.asObject();
    if (o == nullptr) return bad();
    for (const json::Member& m : *o) {
      auto boost = json::asF64(m.value);
      if (!boost) return bad();
      const bool names =
          m.key == given || m.key == own || patMatch(m.key, given) || patMatch(m.key, own);
      if (names && !found) found = *boost;
    }
  }
  return found.value_or(1.0);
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
