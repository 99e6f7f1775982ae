// "_msearch" (one search per header/body line pair, several indexes merged like the
// cross-index search) and "_mget" (documents by id). Both only read, so scoped keys reach
// them; every index they touch is checked against the request's key here.
#include <limits>
#include <new>
#include <string>

#include <fmt/format.h>

#include "search/aggs.h"
#include "search/executor.h"
#include "server/routes.h"
#include "server/routes/search_error.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
namespace ex = search::executor;

namespace {

constexpr std::string_view kKeyRefused = "api key is not authorized for this index";

std::string_view trimLine(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The line splitter of an NDJSON body: the text between "\n"s, the last line without one.
class Lines {
 public:
  explicit Lines(std::string_view body) : rest_(body) {}
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const size_t nl = rest_.find('\n');
    const std::string_view line = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(nl + 1);
      // A final newline ends the body; it does not open an empty last line.
      if (rest_.empty()) done_ = true;
    }
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

struct LineCtx {
  Ctx* ctx = nullptr;
  std::pmr::memory_resource* arena = nullptr;
  const ex::SearchOpts* opts = nullptr;
  const http::Request* req = nullptr;
};

// Sets "status" on an object answer (in place when present).
json::Value withStatus(json::Value body, uint16_t status) {
  if (body.isObject()) body.objectRef().set("status", json::int_(status));
  return body;
}

// The answer of one line's search: the search's body, or the error body of its failure.
struct LineAnswer {
  json::Value body;
  uint16_t status = 200;
};

// One line's search, on one index or several. Each line is answered on its own: a line that
// runs out of memory gets a null item and the lines after it still run, so the search's
// out-of-memory is caught here rather than at the request boundary. All lines and the answer
// share the request's memory budget, though: once that has run out, the request ends
// (answered 429) instead of running the remaining lines for nothing.
template <typename Run>
std::optional<LineAnswer> answerLine(const LineCtx& lc, Run run) {
  try {
    auto out = run();
    if (out) return LineAnswer{.body = *out, .status = 200};
    const auto e = searchError(*lc.arena, out.error());
    if (!e) return std::nullopt;
    return LineAnswer{.body = e->body, .status = e->status};
  } catch (const std::bad_alloc&) {
    if (lc.req->overBudget()) throw;
    return std::nullopt;
  }
}

// The search of one line on several indexes, merged.
json::Value mergedItem(const LineCtx& lc, std::span<const std::string_view> given,
                       std::optional<json::Value> body) {
  std::pmr::memory_resource& arena = *lc.arena;
  const auto names = distinctIndexes(*lc.ctx->engine, arena, given);
  if (!names) return msearchErrItem(arena, "index_not_found_exception", "no such index", 404);
  const bool object_body = body && body->isObject();
  if (object_body) {
    // Per-index metrics cannot be merged into a correct answer.
    auto aggs = json::get(*body, "aggs");
    if (!aggs) aggs = json::get(*body, "aggregations");
    if (aggs && search::aggs::containsUnmergeableMetric(*aggs))
      return msearchErrItem(arena, "illegal_argument_exception",
                            "metric aggregations across multiple indices are not supported "
                            "(results would be incorrect); query a single index per msearch line",
                            400);
  }
  const int64_t from = pagingValue(body, "from", 0);
  const int64_t size = pagingValue(body, "size", 10);
  // Every index returns its first from + size hits; the page is cut after the merge.
  const int64_t upto = size > std::numeric_limits<int64_t>::max() - from
                           ? std::numeric_limits<int64_t>::max()
                           : from + size;
  const auto knn = flavourKnn(*lc.ctx, arena, body);
  if (!knn) return json::null();
  const auto request = ex::readSearchRequest(
      arena, body,
      {.from = 0, .size = upto, .query = std::nullopt, .knn = *knn, .es_keys = lc.ctx->es8});
  if (!request) return json::null();
  auto out = answerLine(lc, [&] {
    return ex::runSearchIndexes(*lc.ctx->engine, arena, *names, *request, *lc.opts,
                                {.from = from, .size = size});
  });
  if (!out) return json::null();
  return withStatus(out->body, out->status);
}

// The item of one header/body pair.
json::Value lineItem(const LineCtx& lc, const http::Request& req,
                     std::optional<std::string_view> default_index, const json::Value& header,
                     const json::Value& body) {
  std::pmr::memory_resource& arena = *lc.arena;
  std::pmr::vector<std::string_view> names(&arena);
  if (const auto idx = json::get(header, "index")) {
    if (idx->isArray()) {
      for (const json::Value& v : idx->arrayRef()) {
        if (const auto s = json::asStr(v); s && !s->empty()) names.push_back(*s);
      }
    } else if (const auto s = json::asStr(*idx)) {
      splitIndexList(*s, names);
    }
  }
  if (names.empty() && default_index) splitIndexList(*default_index, names);
  if (names.size() == 1 && (names[0] == "_all" || names[0] == "*")) {
    names.clear();
    for (const std::string& n : lc.ctx->engine->allIndexNames())
      names.push_back(json::copyText(arena, n));
  }
  bool allowed = !names.empty();
  for (const std::string_view name : names)
    allowed = allowed && keyAllowsIndex(req.key, name, false);
  if (!allowed) return msearchErrItem(arena, "security_exception", kKeyRefused, 403);

  if (names.size() > 1) return mergedItem(lc, names, body);
  const auto knn = flavourKnn(*lc.ctx, arena, body);
  if (!knn) return json::null();
  const auto request = ex::readSearchRequest(arena, body, {.knn = *knn, .es_keys = lc.ctx->es8});
  if (!request) return json::null();
  auto out = answerLine(
      lc, [&] { return ex::runSearch(*lc.ctx->engine, arena, names[0], *request, *lc.opts); });
  if (!out) return json::null();
  return withStatus(out->body, out->status);
}

}  // namespace

json::Value msearchErrItem(std::pmr::memory_resource& arena, std::string_view type,
                           std::string_view reason, uint16_t status) {
  try {
    json::Value err = json::obj(arena);
    add(err, "type", json::str(type));
    add(err, "reason", json::str(reason));
    json::Value item = json::obj(arena);
    add(item, "error", err);
    add(item, "status", json::int_(status));
    return item;
  } catch (const std::bad_alloc&) {
    return json::null();
  }
}

namespace {

void answerMsearch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp, std::optional<std::string_view> default_index) {
  const ex::SearchOpts opts = crossIndexOpts(ctx, req);
  const bool flatten = restTotalAsIntParam(req.target);
  const LineCtx lc{.ctx = &ctx, .arena = &arena, .opts = &opts, .req = &req};
  json::Value items = json::arr(arena);
  Lines lines(req.body);
  // A malformed header or body line ends the run; the items gathered so far are answered.
  while (const auto raw_header = lines.next()) {
    // A line that ran out of the shared budget ends the request (see searchLine).
    if (req.overBudget()) throw std::bad_alloc();
    const std::string_view header_text = trimLine(*raw_header);
    if (header_text.empty()) continue;
    const auto header = json::parse(arena, header_text);
    const bool header_deep = !header && json::nestsTooDeep(header_text);
    if (!header && !header_deep) break;
    const auto raw_body = lines.next();
    if (!raw_body) break;
    const std::string_view body_text = trimLine(*raw_body);
    const auto body = header_deep ? std::nullopt : json::parse(arena, body_text);
    // A pair nested past the JSON bound fails alone, saying so, like a query past the query
    // bound; the run goes on.
    if (header_deep || (!body && json::nestsTooDeep(body_text))) {
      items.arrayRef().push_back(
          msearchErrItem(arena, "parsing_exception", json::kTooDeepReason, 400));
      continue;
    }
    if (!body) break;
    json::Value item = lineItem(lc, req, default_index, *header, *body);
    if (flatten && item.isObject()) {
      const auto status = json::get(item, "status");
      if (!status || !status->isInt() || status->intValue() == 200) flattenHitsTotal(item);
    }
    items.arrayRef().push_back(item);
  }
  // The last line may have run out of the budget too: no answer with a failed line for it.
  if (req.overBudget()) throw std::bad_alloc();
  json::Value answer = json::obj(arena);
  add(answer, "took", json::int_(1));
  add(answer, "responses", items);
  sendJson(arena, rsp, 200, answer);
}

// A query parameter, percent-decoded (as given when its escapes are broken).
std::optional<std::string_view> decodedParam(std::pmr::memory_resource& arena,
                                             std::string_view query, std::string_view key) {
  const auto raw = queryParam(query, key);
  if (!raw) return std::nullopt;
  const auto decoded = urlDecode(arena, *raw);
  return decoded ? *decoded : *raw;
}

// The fields of a comma list, trimmed of blanks, empty ones dropped.
json::Value fieldList(std::pmr::memory_resource& arena, std::string_view list) {
  json::Value out = json::arr(arena);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view f = list.substr(0, comma);
    while (!f.empty() && f.front() == ' ') f.remove_prefix(1);
    while (!f.empty() && f.back() == ' ') f.remove_suffix(1);
    if (!f.empty()) out.arrayRef().push_back(json::str(f));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

// The "_source" the query parameters give every document without one of its own: "_source"
// is true, false or a comma list of fields to include; "_source_includes" (which replaces that
// list) and "_source_excludes" are comma lists. "_source=false" shows no source whatever the
// lists say. Nothing when no parameter is given.
std::optional<json::Value> urlSourceSpec(std::pmr::memory_resource& arena, std::string_view query) {
  const auto source = decodedParam(arena, query, "_source");
  const auto includes = decodedParam(arena, query, "_source_includes");
  const auto excludes = decodedParam(arena, query, "_source_excludes");
  if (!source && !includes && !excludes) return std::nullopt;
  std::optional<json::Value> listed;
  if (source && *source == "false") return json::boolean(false);
  if (source && !source->empty() && *source != "true") listed = fieldList(arena, *source);
  if (includes) listed = fieldList(arena, *includes);
  if (!listed && !excludes) return json::boolean(true);
  json::Value spec = json::obj(arena);
  if (listed) add(spec, "includes", *listed);
  if (excludes) add(spec, "excludes", fieldList(arena, *excludes));
  return spec;
}

void handleMsearch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp, std::optional<std::string_view> default_index) {
  try {
    answerMsearch(ctx, arena, req, rsp, default_index);
  } catch (const std::bad_alloc&) {
    // Every line and the answer share the request's budget: once it has run out, the whole
    // request is refused as over its budget, not answered as a server failure.
    if (!req.overBudget()) throw;
    rsp.json(429, http::budgetBody(req));
  }
}

namespace {

// The id an entry names: a text, or a number as its JSON text (clients send numeric ids as
// numbers); nothing for anything else.
std::optional<std::string_view> docIdText(std::pmr::memory_resource& arena, const json::Value& v) {
  if (v.isString()) return v.textValue();
  if (v.isInt() || v.isFloat() || v.isNumberText()) {
    auto text = json::stringify(arena, v);
    if (!text) throw std::bad_alloc();
    return *text;
  }
  return std::nullopt;
}

}  // namespace

void handleMget(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                http::Responder rsp, std::optional<std::string_view> default_index) {
  std::optional<json::Value> parsed;
  if (!req.body.empty()) parsed = json::parse(arena, req.body);
  if (!parsed) {
    return sendBuilt(arena, rsp,
                     em::parsingException(arena, json::notParsedReason(req.body, kNotJson)));
  }

  struct Entry {
    std::string_view index;
    std::string_view id;
    json::Value source_spec;  // what of the stored source this document shows
  };
  std::pmr::vector<Entry> entries(&arena);
  // Every entry gets one answer, in order, or the request is refused: an entry that names no
  // document would otherwise vanish from the answer and shift every later one. What is wrong
  // with each is listed, numbered as clients number validation failures.
  std::string invalid;
  std::size_t failures = 0;
  auto refuseEntry = [&](std::size_t i, std::string_view what) {
    invalid += fmt::format("{}: {} for doc {};", ++failures, what, i);
  };
  // A document's own "_source" wins over the query parameters', which win over the body's,
  // which wins over the whole source.
  json::Value all_source = json::boolean(true);
  const auto url_source = urlSourceSpec(arena, req.query());
  if (parsed->isObject()) {
    if (const auto spec = json::get(*parsed, "_source")) all_source = *spec;
    if (url_source) all_source = *url_source;
    if (const auto docs = json::get(*parsed, "docs")) {
      if (!docs->isArray())
        return sendBuilt(arena, rsp, em::parsingException(arena, "[docs] must be an array"));
      std::size_t i = 0;
      for (const json::Value& d : docs->arrayRef()) {
        const std::size_t at = i++;
        if (!d.isObject()) {
          refuseEntry(at, "an object is expected");
          continue;
        }
        const auto id_value = json::get(d, "_id");
        const auto id = id_value ? docIdText(arena, *id_value) : std::nullopt;
        auto index = json::getStr(d, "_index");
        if (!index) index = default_index;
        if (!id) refuseEntry(at, "id is missing");
        if (!index) refuseEntry(at, "index is missing");
        if (!id || !index) continue;
        const auto own = json::get(d, "_source");
        entries.push_back({.index = *index, .id = *id, .source_spec = own ? *own : all_source});
      }
    } else if (const auto ids = json::get(*parsed, "ids")) {
      if (!default_index)
        return sendBuilt(arena, rsp,
                         em::illegalArgument(arena, "_mget with ids requires an index in the URL"));
      if (!ids->isArray())
        return sendBuilt(arena, rsp, em::parsingException(arena, "[ids] must be an array"));
      std::size_t i = 0;
      for (const json::Value& v : ids->arrayRef()) {
        const std::size_t at = i++;
        const auto id = docIdText(arena, v);
        if (!id) {
          refuseEntry(at, "id is missing");
          continue;
        }
        entries.push_back({.index = *default_index, .id = *id, .source_spec = all_source});
      }
    }
  }
  if (!invalid.empty()) {
    return sendBuilt(
        arena, rsp,
        em::make(arena, {.status = 400,
                         .type = "action_request_validation_exception",
                         .reason = json::copyText(arena, "Validation Failed: " + invalid)}));
  }

  json::Value docs = json::arr(arena);
  for (const Entry& e : entries) {
    json::Value doc = json::obj(arena);
    add(doc, "_index", json::str(e.index));
    add(doc, "_id", json::str(e.id));
    if (!keyAllowsIndex(req.key, e.index, false)) {
      json::Value err = json::obj(arena);
      add(err, "type", json::str("security_exception"));
      add(err, "reason", json::str(kKeyRefused));
      add(doc, "error", err);
    } else if (auto got = ctx.engine->getDoc(arena, e.index, e.id); got && got->has_value()) {
      add(doc, "_version", json::int_((*got)->version));
      add(doc, "found", json::boolean(true));
      if (ex::sourceEnabled(e.source_spec)) {
        const auto src = json::parse(arena, (*got)->source);
        add(doc, "_source", ex::filterSource(arena, src ? *src : json::obj(arena), e.source_spec));
      }
    } else if (got || got.error() == engine::local::Err::IndexNotFound) {
      add(doc, "found", json::boolean(false));
    } else {
      // A read that failed says so for that document (a stored one must never look missing);
      // the other documents still come back.
      auto mapped = engineApiError(arena, got.error(), {.index = e.index, .id = e.id});
      if (!mapped) return rsp.json(500, http::kOutOfMemoryBody);
      const json::Value* err = mapped->body.objectRef().find("error");
      add(doc, "error", err != nullptr ? *err : json::obj(arena));
    }
    docs.arrayRef().push_back(doc);
  }
  json::Value answer = json::obj(arena);
  add(answer, "docs", docs);
  sendJson(arena, rsp, 200, answer);
}

}  // namespace kvl::server::routes
