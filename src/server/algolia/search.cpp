// Search: one index (query and browse routes) or several (multiple queries), run by the search
// executor on the DSL body params.cpp builds, its answer reshaped into Algolia's hits answer.
#include <new>

#include "engine/local.h"
#include "search/clauses.h"
#include "search/dsl.h"
#include "search/executor.h"
#include "server/algolia/internal.h"
#include "server/algolia/names.h"
#include "server/algolia/params.h"

namespace kvl::server::algolia {

namespace {

namespace ex = search::executor;

constexpr std::string_view kNoIndex = "index does not exist";

void add(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().appendUnique(k, v);
}

// The one place this dialect calls the executor, with its fixed limits.
[[nodiscard]] std::expected<json::Value, ex::Error> runQuery(Ctx& ctx,
                                                             std::pmr::memory_resource& arena,
                                                             std::string_view index,
                                                             const json::Value& body) {
  ex::SearchOpts o;
  // The built-in limits, with no bucket limit and the listener's k-NN width and clause limit.
  o.limits.max_buckets = 0;
  o.limits.knn_ef_default = ctx.knn_ef_default;
  o.limits.max_clauses = ctx.max_clauses;
  return ex::runSearch(*ctx.engine, arena, index, body, std::move(o));
}

// The refusal of a search body whose query holds more than `limit` clauses (0: no limit), as
// the executor counts them; nothing when it is within the limit or is no query the executor
// reads (the executor then answers for it).
std::optional<std::string_view> overClauseLimit(std::pmr::memory_resource& arena,
                                                const json::Value& body, uint64_t limit) {
  const auto query = json::get(body, "query");
  if (limit == 0 || !query) return std::nullopt;
  const auto node = search::dsl::parse(arena, *query);
  if (!node) return std::nullopt;
  auto why = search::clauses::refusal(search::clauses::count(**node), limit);
  if (!why) return std::nullopt;
  return json::copyText(arena, *why);
}

// The paths of the index's text fields in mapping order; none for a missing index.
std::pmr::vector<std::string_view> textFields(Ctx& ctx, std::pmr::memory_resource& arena,
                                              std::string_view index) {
  std::pmr::vector<std::string_view> out(&arena);
  const auto st = ctx.engine->acquire(index);
  if (!st) return out;
  for (const index::mapping::FieldDef& f : (*st)->snap().table.fields)
    if (f.os_type == index::mapping::OsType::text) out.push_back(json::copyText(arena, f.path));
  return out;
}

std::optional<json::Value> member(const json::Value& v, std::string_view k) {
  return json::get(v, k);
}

int64_t intAt(const json::Value& v, std::initializer_list<std::string_view> path) {
  std::optional<json::Value> cur = v;
  for (std::string_view k : path) {
    cur = member(*cur, k);
    if (!cur) return 0;
  }
  return json::asI64(*cur).value_or(0);
}

// The paging members every answer shares.
void addPaging(json::Value& o, const SearchParams& p, int64_t nb_hits, int64_t nb_pages) {
  add(o, "nbHits", json::int_(nb_hits));
  add(o, "page", json::int_(p.page));
  add(o, "nbPages", json::int_(nb_pages));
  add(o, "hitsPerPage", json::int_(p.hits_per_page));
}

// What a search the executor did not answer with 200 (a missing index, a page past the result
// window) gives: no hits.
json::Value emptyAnswer(std::pmr::memory_resource& arena, const SearchParams& p,
                        std::string_view index) {
  json::Value o = json::obj(arena);
  add(o, "hits", json::arr(arena));
  addPaging(o, p, 0, 0);
  add(o, "processingTimeMS", json::int_(0));
  add(o, "query", json::str(p.query));
  add(o, "params", json::str(""));
  add(o, "index", json::str(index));
  return o;
}

json::Value hitOf(std::pmr::memory_resource& arena, const SearchParams& p, const json::Value& hit) {
  json::Value src;
  if (const auto s = member(hit, "_source")) {
    if (s->isNumberText()) {
      // Stored sources arrive as their raw text.
      src = json::parse(arena, s->textValue()).value_or(json::obj(arena));
    } else {
      src = *s;
    }
  }
  json::Value out = json::obj(arena);
  json::Value highlight = json::obj(arena);
  if (const json::Object* o = src.asObject()) {
    out.objectRef().reserve(o->size() + 2);
    for (const json::Member& m : *o) {
      if (!retrieved(p, m.key)) continue;
      add(out, m.key, m.value);
      if (!m.value.isString()) continue;
      json::Value h = json::obj(arena);
      add(h, "value", m.value);
      add(h, "matchLevel", json::str("none"));
      add(h, "matchedWords", json::arr(arena));
      add(highlight, m.key, h);
    }
  }
  if (const auto id = json::getStr(hit, "_id"); id && !id->empty())
    out.objectRef().set("objectID", json::str(*id));
  out.objectRef().set("_highlightResult", highlight);
  return out;
}

json::Value facetsOf(std::pmr::memory_resource& arena, const SearchParams& p,
                     const json::Value& aggs) {
  json::Value out = json::obj(arena);
  for (const Facet& facet : p.facets) {
    const std::string_view f = facet.name;
    const auto agg = member(aggs, f);
    const auto buckets = agg && agg->isObject() ? member(*agg, "buckets") : std::nullopt;
    if (!buckets || !buckets->isArray()) continue;
    json::Value counts = json::obj(arena);
    for (const json::Value& b : buckets->arrayRef()) {
      // Facet values are texts: a number, boolean or date key by the text its bucket shows.
      auto key = json::getStr(b, "key_as_string");
      if (!key) key = json::getStr(b, "key");
      if (!key) {
        const auto k = member(b, "key");
        if (!k || k->isNull()) continue;
        auto text = json::valueToString(arena, *k);
        if (!text) throw std::bad_alloc();
        key = *text;
      }
      const auto n = member(b, "doc_count");
      counts.objectRef().set(*key, json::int_(n ? json::asI64(*n).value_or(0) : 0));
    }
    out.objectRef().set(f, counts);
  }
  return out;
}

json::Value answerOf(std::pmr::memory_resource& arena, const SearchParams& p,
                     std::string_view index, const json::Value& body) {
  json::Value hits = json::arr(arena);
  if (const auto outer = member(body, "hits")) {
    if (const auto list = member(*outer, "hits"); list && list->isArray()) {
      hits.arrayRef().reserve(list->arrayRef().size());
      for (const json::Value& h : list->arrayRef()) hits.arrayRef().push_back(hitOf(arena, p, h));
    }
  }
  const int64_t nb_hits = intAt(body, {"hits", "total", "value"});
  json::Value o = json::obj(arena);
  add(o, "hits", hits);
  addPaging(o, p, nb_hits, pageCount(nb_hits, p.hits_per_page));
  add(o, "processingTimeMS", json::int_(intAt(body, {"took"})));
  add(o, "query", json::str(p.query));
  add(o, "params", json::str(p.params));
  add(o, "index", json::str(index));
  if (!p.facets.empty())
    add(o, "facets", facetsOf(arena, p, member(body, "aggregations").value_or(json::obj(arena))));
  return o;
}

// An empty object stands for a missing body; a body that does not parse gives nothing, since
// reading it as {} would drop its filters and answer every object.
std::optional<json::Value> searchObject(std::pmr::memory_resource& arena, std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::obj(arena);
  return json::parse(arena, body);
}

}  // namespace

std::expected<json::Value, SearchRefusal> searchIndex(Ctx& ctx, std::pmr::memory_resource& arena,
                                                      std::string_view index,
                                                      const json::Value& search) {
  const std::pmr::vector<std::string_view> text = textFields(ctx, arena, index);
  const auto p = readSearch(arena, search, TextAttrs{.names = text});
  if (!p) return std::unexpected(SearchRefusal{.status = 400, .message = p.error()});
  std::pmr::vector<std::string_view> fields(&arena);
  bool none = false;
  if (!p->query.empty()) {
    if (const auto settings = storedSettings(ctx, arena, index))
      fields = searchableFields(arena, *settings);
    if (fields.empty()) fields = text;
    if (p->restrict_to) {
      // Restricted to attributes that are not searched, the text can match nothing.
      fields = restrictFields(arena, *p, fields);
      none = fields.empty();
    }
  }
  const json::Value body = searchBody(arena, *p, fields, none);
  // The clause limit holds here as on every other road, and is said as such: the executor's
  // refusals otherwise answer as no hits, which would pass a search it never ran for one that
  // found nothing.
  if (auto why = overClauseLimit(arena, body, ctx.max_clauses))
    return std::unexpected(SearchRefusal{.status = 400, .message = *why});
  const auto out = runQuery(ctx, arena, index, body);
  if (!out) {
    if (out.error() == ex::Err::OutOfMemory) throw std::bad_alloc();
    // A store that failed is a failure, not an empty result; nor is an index that is not
    // there. A search the executor refuses otherwise (a page past the result window) answers
    // as one that found nothing.
    if (out.error() == ex::Err::Engine)
      return std::unexpected(SearchRefusal{.status = 500, .message = "search failed"});
    if (out.error() == ex::Err::IndexNotFound)
      return std::unexpected(SearchRefusal{.status = 404, .message = kNoIndex});
    // An index that is not open (recovering, or failed to open) has hits it cannot show now.
    if (out.error() == ex::Err::Unavailable)
      return std::unexpected(
          SearchRefusal{.status = 503, .message = json::copyText(arena, out.error().text)});
    return emptyAnswer(arena, *p, index);
  }
  return answerOf(arena, *p, index, *out);
}

void searchRoute(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp, std::string_view index) {
  const auto search = searchObject(arena, req.body);
  if (!search) return jerr(arena, rsp, 400, json::notParsedReason(req.body, "invalid json"));
  const auto answer = searchIndex(ctx, arena, index, *search);
  if (!answer) return jerr(arena, rsp, answer.error().status, answer.error().message);
  sendOk(arena, rsp, *answer);
}

void multiQueries(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                  http::Responder rsp) {
  const auto body = json::parse(arena, req.body);
  if (!body) return jerr(arena, rsp, 400, json::notParsedReason(req.body, "invalid json"));
  const auto requests = json::get(*body, "requests");
  if (!requests) return jerr(arena, rsp, 400, "requests required");
  if (!requests->isArray()) return jerr(arena, rsp, 400, "requests must be an array");
  // Every request is checked before any runs: results[i] always answers requests[i], so one
  // request that cannot run fails the whole call rather than shifting the others.
  std::pmr::vector<std::string_view> names(&arena);
  names.reserve(requests->arrayRef().size());
  for (const json::Value& r : requests->arrayRef()) {
    const auto name = json::getStr(r, "indexName");
    if (!name) return jerr(arena, rsp, 400, "every request needs a string indexName");
    names.push_back(sanitizeName(arena, *name));
    if (!guard(ctx, req.key, names.back(), false)) return jerr(arena, rsp, 403, "forbidden");
  }
  json::Value results = json::arr(arena);
  results.arrayRef().reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // results[i] answers requests[i]: one search that cannot be answered fails the call.
    const auto answer = searchIndex(ctx, arena, names[i], requests->arrayRef()[i]);
    if (!answer) return jerr(arena, rsp, answer.error().status, answer.error().message);
    results.arrayRef().push_back(*answer);
  }
  json::Value o = json::obj(arena);
  add(o, "results", results);
  sendOk(arena, rsp, o);
}

}  // namespace kvl::server::algolia
