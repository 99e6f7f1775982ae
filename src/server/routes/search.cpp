// The search family: "_search", "_count" and "_delete_by_query" on one index (through the
// executor) or across several (one after the other, merged into one answer), and the
// query-parameter helpers that multi-search shares.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "api/decimal.h"
#include "search/aggs.h"
#include "search/executor.h"
#include "search/executor/scroll.h"
#include "server/routes.h"
#include "server/routes/search_error.h"
#include "server/security.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
namespace ex = search::executor;

namespace {

bool flagParam(std::string_view target, std::string_view key) {
  // The query begins after the first "?"; a later "?" belongs to a value.
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  const auto v = queryParam(target.substr(q + 1), key);
  return v && (v->empty() || *v == "true" || *v == "1");
}

std::optional<int64_t> parseI64(std::string_view t) {
  return api::decimal::parseI64(t);
}

std::optional<uint64_t> parseU64(std::string_view t, uint64_t max) {
  return api::decimal::parseU64(t, max);
}

void sendOom(http::Responder rsp) {
  rsp.json(500, http::kOutOfMemoryBody);
}

bool isCrossIndex(std::string_view index) {
  return index.find(',') != std::string_view::npos || index == "_all" || index == "*";
}

// The request body: none when empty; a parse failure has been answered (400) when the
// outer optional is empty.
std::optional<std::optional<json::Value>> readBody(std::pmr::memory_resource& arena,
                                                   const http::Request& req, http::Responder rsp) {
  if (req.body.empty()) return std::optional<json::Value>{};
  auto parsed = json::parse(arena, req.body);
  if (!parsed) {
    sendBuilt(arena, rsp, em::parsingException(arena, json::notParsedReason(req.body, kNotJson)));
    return std::nullopt;
  }
  return std::optional<json::Value>{*parsed};
}

// Embeds the "neural" clauses of the query that will run: the body's, then those in the
// values of the nearest-neighbour searches given beside it, in the order the search meets
// them. Nothing when a refusal was answered.
std::optional<std::pmr::vector<ex::NeuralOverride>> embedClauses(
    const Ctx& ctx, std::pmr::memory_resource& arena, const std::optional<json::Value>& body,
    std::span<const ex::KnnOverride> knn, std::string_view index, http::Responder rsp) {
  std::pmr::vector<ex::NeuralOverride> done(&arena);
  const ex::EmbedHook hook = embedHook(ctx);
  std::optional<NeuralFault> fault;
  // A value as a walk over the query meets it below a member: objects are walked, and so is
  // every element of an array.
  const auto below = [&](const json::Value& v) {
    if (const json::Array* a = v.asArray()) {
      for (const json::Value& el : *a) {
        // Only an object can be or hold a clause; a vector's numbers are passed over here.
        if (!el.isObject()) continue;
        if ((fault = ex::embedNeural(arena, el, index, hook, done))) return;
      }
      return;
    }
    fault = ex::embedNeural(arena, v, index, hook, done);
  };
  const auto query = body && body->isObject() ? json::get(*body, "query") : std::nullopt;
  if (query) fault = ex::embedNeural(arena, *query, index, hook, done);
  for (const ex::KnnOverride& e : knn) {
    if (fault) break;
    below(e.vector);
    if (!fault) below(e.k);
    if (!fault && e.filter) below(*e.filter);
  }
  if (fault) {
    sendNeuralFault(arena, rsp, *fault);
    return std::nullopt;
  }
  return done;
}

// The body a count or delete by query reads: the embedded clauses in place of the "neural"
// ones. False when a refusal was answered.
bool bodyWithEmbeddings(std::pmr::memory_resource& arena, std::optional<json::Value>& body,
                        std::span<const ex::NeuralOverride> done, http::Responder rsp) {
  if (done.empty() || !body) return true;
  try {
    body = ex::withNeural(arena, *body, done);
  } catch (const std::bad_alloc&) {
    sendNeuralFault(arena, rsp, NeuralFault{.reason = "oom"});
    return false;
  }
  return true;
}

void sendRerankFailed(std::pmr::memory_resource& arena, http::Responder rsp) {
  sendBuilt(arena, rsp, em::engineError(arena, "rerank call failed"));
}

// The options every kind shares; the one-index path adds trace and scroll.
ex::SearchOpts baseOpts(const Ctx& ctx, const http::Request& req) {
  ex::SearchOpts o = ex::limitedOpts(ctx.limits, ctx.request_timeout_s, req.client);
  o.store = nullptr;  // set only by a one-index search that opens a scroll
  if (const auto bound = queryParam(req.query(), "terminate_after")) {
    const auto n = parseI64(*bound);
    o.terminate_after = n && *n >= 0 ? *n : -1;
  }
  o.typed_keys = typedKeysParam(req.target);
  o.knn_score_os3 = compatMajorAtLeast3(ctx.compat_version);
  // more_like_this may read liked documents from other indexes, named or through an alias: a
  // scoped key reaches only the indexes it may read.
  if (const security::ApiKey* key = req.key; key != nullptr) {
    engine::local::Engine* eng = ctx.engine;
    o.may_read_index = [eng, key](std::string_view name) {
      return keyAllowsIndex(*eng, key, name, false);
    };
  }
  return o;
}

// A search or a count; `search` is the request read from `body`, needed for a search only.
std::expected<json::Value, ex::Error> runKind(Ctx& ctx, std::pmr::memory_resource& arena,
                                              std::string_view index, SearchKind kind,
                                              const std::optional<json::Value>& body,
                                              const ex::SearchRequest* search,
                                              const ex::SearchOpts& opts) {
  if (kind == SearchKind::count) return ex::runCount(*ctx.engine, arena, index, body, opts);
  return ex::runSearch(*ctx.engine, arena, index, *search, opts);
}

// "from" and "size" of the query string, to be read in place of the body's. Numbers beyond
// 64 bits become the nearest extreme, which paging refuses like any other value out of range;
// a value that is not a decimal integer is ignored.
ex::RequestOverrides pagingParams(std::string_view query) {
  ex::RequestOverrides out;
  for (const std::string_view key : {std::string_view{"from"}, std::string_view{"size"}}) {
    const auto raw = queryParam(query, key);
    if (!raw) continue;
    int64_t value = 0;
    if (const auto v = parseI64(*raw)) {
      value = *v;
    } else if (const auto d = api::decimal::parse(*raw)) {
      value = d->neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    } else {
      continue;
    }
    (key == "from" ? out.from : out.size) = value;
  }
  return out;
}

// Whether values given beside the body are read: a body of another kind than an object reads
// as all keys absent, those values included.
bool takesGivenValues(const std::optional<json::Value>& body) {
  return !body || body->isObject();
}

json::Value shardsBlock(std::pmr::memory_resource& arena) {
  json::Value s = json::obj(arena);
  add(s, "total", json::int_(1));
  add(s, "successful", json::int_(1));
  add(s, "skipped", json::int_(0));
  add(s, "failed", json::int_(0));
  return s;
}

// How a delete by query takes a parameter of its query string. It carries some out, gives the
// effect others ask for with the values it accepts (an index is one shard and one slice,
// deletions are never throttled and are visible at once, the answer waits for the deletion),
// and refuses the rest: rather than delete otherwise than asked, a request is answered 400
// naming the first parameter it cannot honour, before anything is deleted.
enum class DbqParam : uint8_t {
  limit,          // read with the body (readDeleteRequest): max_docs, size, conflicts
  flag,           // true, false or bare
  time_value,     // a time value: accepted, as nothing waits for shard copies or a scroll here
  completion,     // wait_for_completion: true only
  slices,         // 1 or auto
  rate,           // requests_per_second: -1 (unthrottled) only
  batch_size,     // scroll_size: a positive whole number (the batches are the server's)
  active_shards,  // wait_for_active_shards: 0 or 1
  any,            // a value one shard reads alike whatever it is
  not_done,       // known to the peers' APIs, not carried out here
};

struct DbqParamRow {
  std::string_view name;
  DbqParam rule;
};

constexpr DbqParamRow kDbqParams[] = {
    {"max_docs", DbqParam::limit},
    {"size", DbqParam::limit},
    {"conflicts", DbqParam::limit},
    {"refresh", DbqParam::flag},
    {"pretty", DbqParam::flag},
    {"human", DbqParam::flag},
    {"error_trace", DbqParam::flag},
    {"timeout", DbqParam::time_value},
    {"scroll", DbqParam::time_value},
    {"wait_for_completion", DbqParam::completion},
    {"slices", DbqParam::slices},
    {"requests_per_second", DbqParam::rate},
    {"scroll_size", DbqParam::batch_size},
    {"wait_for_active_shards", DbqParam::active_shards},
    {"routing", DbqParam::any},
    {"preference", DbqParam::any},
    // Which matches are taken on, in what order, or from which indexes.
    {"sort", DbqParam::not_done},
    {"from", DbqParam::not_done},
    {"terminate_after", DbqParam::not_done},
    {"q", DbqParam::not_done},
    {"df", DbqParam::not_done},
    {"analyzer", DbqParam::not_done},
    {"analyze_wildcard", DbqParam::not_done},
    {"default_operator", DbqParam::not_done},
    {"lenient", DbqParam::not_done},
    {"search_type", DbqParam::not_done},
    {"search_timeout", DbqParam::not_done},
    {"expand_wildcards", DbqParam::not_done},
    {"allow_no_indices", DbqParam::not_done},
    {"ignore_unavailable", DbqParam::not_done},
    {"request_cache", DbqParam::not_done},
    {"stats", DbqParam::not_done},
    {"version", DbqParam::not_done},
    {"_source", DbqParam::not_done},
    {"_source_includes", DbqParam::not_done},
    {"_source_excludes", DbqParam::not_done},
    {"filter_path", DbqParam::not_done},
};

// "-1", "0", or a whole number with a unit of time.
bool isTimeValue(std::string_view v) {
  if (v == "-1" || v == "0") return true;
  // Longer units first: "ms" ends like "s".
  for (const std::string_view unit : {"nanos", "micros", "ms", "d", "h", "m", "s"}) {
    if (!v.ends_with(unit)) continue;
    const std::string_view n = v.substr(0, v.size() - unit.size());
    return !n.empty() && parseU64(n, std::numeric_limits<uint64_t>::max()).has_value();
  }
  return false;
}

// A decimal number, whole or not.
std::optional<double> parseNumber(std::string_view v) {
  double out = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

bool isFlag(std::string_view v) {
  return v.empty() || v == "true" || v == "false";
}

// What is wrong with `value` for `rule`: the values it must have when it is malformed, or why
// a well-formed one cannot be honoured; nothing when it is taken.
struct ParamFault {
  std::string_view must_be;  // malformed: what it must be
  std::string_view why;      // well formed, not honoured: why
};
ParamFault mustBe(std::string_view what) {
  return {.must_be = what, .why = {}};
}
ParamFault notHonoured(std::string_view why) {
  return {.must_be = {}, .why = why};
}
std::optional<ParamFault> paramFault(DbqParam rule, std::string_view v) {
  switch (rule) {
    case DbqParam::flag:
      if (isFlag(v)) return std::nullopt;
      return mustBe("true or false");
    case DbqParam::time_value:
      if (isTimeValue(v)) return std::nullopt;
      return mustBe("a time value such as 30s, 1m or -1");
    case DbqParam::completion:
      if (v.empty() || v == "true") return std::nullopt;
      if (v == "false") return notHonoured("the answer always waits for the deletion");
      return mustBe("true or false");
    case DbqParam::slices: {
      if (v == "auto") return std::nullopt;
      const auto n = parseU64(v, std::numeric_limits<uint64_t>::max());
      if (!n || *n == 0) return mustBe("a positive whole number or auto");
      if (*n > 1) return notHonoured("an index is deleted from as one slice (1 or auto)");
      return std::nullopt;
    }
    case DbqParam::rate: {
      const auto n = parseNumber(v);
      if (n && *n == -1) return std::nullopt;
      if (n && *n > 0) return notHonoured("deletions are not throttled (-1)");
      return mustBe("-1 (unthrottled) or a number above 0");
    }
    case DbqParam::batch_size: {
      const auto n = parseU64(v, std::numeric_limits<uint64_t>::max());
      if (n && *n > 0) return std::nullopt;
      return mustBe("a positive whole number");
    }
    case DbqParam::active_shards: {
      if (v == "0" || v == "1") return std::nullopt;
      if (v == "all" || parseU64(v, std::numeric_limits<uint64_t>::max()))
        return notHonoured("an index has one shard copy to wait for (0 or 1)");
      return mustBe("a whole number or all");
    }
    case DbqParam::limit:
    case DbqParam::any:
    case DbqParam::not_done:
      return std::nullopt;
  }
  return std::nullopt;
}

// Reads the query string of a delete by query into `params`: the limits, and the first
// parameter known to the peers' APIs that is not carried out here (which readDeleteRequest
// refuses). The refusal of the first parameter that is unknown, malformed or cannot be
// honoured; nothing when every one is taken.
std::optional<ex::Error> readDeleteParams(std::pmr::memory_resource& arena,
                                          const http::Request& req, ex::DeleteParams& params) {
  std::string_view rest = req.query();
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const size_t eq = item.find('=');
    const std::string_view raw_key = item.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    if (raw_key.empty()) continue;
    const std::string_view key = urlDecode(arena, raw_key).value_or(raw_key);
    const auto value = urlDecode(arena, raw_value);
    const auto row = std::ranges::find(kDbqParams, key, &DbqParamRow::name);
    if (row == std::end(kDbqParams))
      return ex::Error(
          ex::Err::IllegalArgument,
          fmt::format("request [{}] contains unrecognized parameter: [{}]", req.path(), key));
    if (row->rule == DbqParam::not_done) {
      params.not_done = row->name;
      break;
    }
    if (!value)
      return ex::Error(ex::Err::IllegalArgument,
                       fmt::format("[{}] is not a valid URL-encoded value: [{}]", key, raw_value));
    const auto fault = paramFault(row->rule, *value);
    if (!fault) continue;
    if (!fault->why.empty())
      return ex::Error(
          ex::Err::IllegalArgument,
          fmt::format("[{}={}] is not supported by _delete_by_query: {}", key, *value, fault->why));
    return ex::Error(ex::Err::IllegalArgument,
                     fmt::format("[{}] must be {}, found [{}]", key, fault->must_be, *value));
  }
  const std::string_view q = req.query();
  params.max_docs = queryParam(q, "max_docs");
  params.size = queryParam(q, "size");
  params.conflicts = queryParam(q, "conflicts");
  return std::nullopt;
}

// What a count or a delete by query asks besides its query, read before anything runs: a
// count's body holds nothing else, and a delete by query's limits are read from its body and
// its query string (see readDeleteRequest). Nothing, the refusal answered, when the request asks
// for what is not done; `del` receives the deletion's request.
bool readKindRequest(std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp, SearchKind kind, const std::optional<json::Value>& body,
                     std::optional<ex::DeleteRequest>& del) {
  if (kind == SearchKind::count) {
    if (auto bad = ex::countBodyRefusal(arena, body)) {
      sendSearchError(arena, rsp, *bad);
      return false;
    }
  } else if (kind == SearchKind::delete_by_query) {
    ex::DeleteParams params;
    if (auto bad = readDeleteParams(arena, req, params)) {
      sendSearchError(arena, rsp, *bad);
      return false;
    }
    auto read = ex::readDeleteRequest(arena, body, params);
    if (!read) {
      sendSearchError(arena, rsp, read.error());
      return false;
    }
    del = std::move(*read);
  }
  return true;
}

// A delete by query's summary; 409 when documents it took on changed before their deletion and
// the request did not ask to pass over them.
void sendDeleted(std::pmr::memory_resource& arena, http::Responder rsp,
                 const ex::DeleteSummary& done) {
  sendJson(arena, rsp, done.failed() ? 409 : 200, ex::deleteByQueryAnswer(arena, done));
}

// The names a cross-index operation runs on, in order; nothing when an answer was sent.
std::optional<std::pmr::vector<std::string_view>> crossIndexNames(Ctx& ctx,
                                                                  std::pmr::memory_resource& arena,
                                                                  std::string_view text,
                                                                  http::Responder rsp) {
  std::pmr::vector<std::string_view> names(&arena);
  if (text == "_all" || text == "*") {
    // Indexes still recovering are in: their searches answer that they are, rather than
    // leave their documents out of an answer that looks whole.
    for (const std::string& n : ctx.engine->allIndexNames())
      names.push_back(json::copyText(arena, n));
  } else {
    std::pmr::vector<std::string_view> given(&arena);
    splitIndexList(text, given);
    auto distinct = distinctIndexes(*ctx.engine, arena, given);
    if (!distinct) {
      sendBuilt(arena, rsp, em::indexNotFound(arena, distinct.error()));
      return std::nullopt;
    }
    names = std::move(*distinct);
  }
  if (names.empty()) {
    sendBuilt(arena, rsp, em::indexNotFound(arena, text));
    return std::nullopt;
  }
  return names;
}

}  // namespace

// ---- several indexes, shared with multi-search ------------------------------------------

void splitIndexList(std::string_view text, std::pmr::vector<std::string_view>& out) {
  while (true) {
    const size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) out.push_back(name);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

std::expected<std::pmr::vector<std::string_view>, std::string_view> distinctIndexes(
    engine::local::Engine& eng, std::pmr::memory_resource& arena,
    std::span<const std::string_view> names) {
  auto resolved = eng.resolveIndexes(names);
  if (!resolved) return std::unexpected(names[resolved.error()]);
  std::pmr::vector<std::string_view> out(&arena);
  out.reserve(resolved->size());
  for (const std::string& n : *resolved) out.push_back(json::copyText(arena, n));
  return out;
}

// A non-negative paging value: the one given beside the body, else the body's member, else
// the default.
int64_t pagingValue(const std::optional<json::Value>& body, std::string_view key, int64_t dflt,
                    std::optional<int64_t> given) {
  if (given && takesGivenValues(body)) return std::max<int64_t>(*given, 0);
  if (!body || !body->isObject()) return dflt;
  const auto v = json::get(*body, key);
  const auto n = v ? ex::pagingNumber(*v) : std::nullopt;
  if (!n) return dflt;
  return std::max<int64_t>(*n, 0);
}

constexpr std::string_view kNoQParam =
    "the q parameter is not supported; send the query in the body";

ex::SearchOpts crossIndexOpts(const Ctx& ctx, const http::Request& req) {
  return baseOpts(ctx, req);
}

// ---- query parameters -------------------------------------------------------------------

bool typedKeysParam(std::string_view target) {
  return flagParam(target, "typed_keys");
}

bool restTotalAsIntParam(std::string_view target) {
  return flagParam(target, "rest_total_hits_as_int");
}

std::optional<uint64_t> parseDurationNs(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t unit = 60000000000u;  // a bare number means minutes
  switch (text.back()) {
    case 'd':
      unit = 86400000000000u;
      break;
    case 'h':
      unit = 3600000000000u;
      break;
    case 's':
      unit = 1000000000u;
      break;
    default:
      break;
  }
  const char last = text.back();
  if (last == 'd' || last == 'h' || last == 'm' || last == 's') text.remove_suffix(1);
  const auto n = parseU64(text, std::numeric_limits<uint64_t>::max());
  if (!n) return std::nullopt;
  // A keep-alive beyond 584 years is a typing error, not a wish: it takes the default.
  if (*n > std::numeric_limits<uint64_t>::max() / unit) return std::nullopt;
  return *n * unit;
}

bool compatMajorAtLeast3(std::string_view version) {
  const auto major = parseU64(version.substr(0, version.find('.')), 0xffffffffu);
  return major && *major >= 3;
}

void flattenHitsTotal(json::Value& body) {
  const auto hits = json::get(body, "hits");
  if (!hits || !hits->isObject()) return;
  json::Value* total = hits->objectRef().find("total");
  if (total == nullptr || !total->isObject()) return;
  const json::Value* value = total->objectRef().find("value");
  if (value == nullptr) return;
  *total = *value;  // in place: "total" keeps its position among the keys of "hits"
}

namespace {

// A knn entry's "filter" is one query or a list of queries that must all hold: the list is
// the filter clauses of one bool (one query alone is that query), and an empty list filters
// nothing, which is what clients that always send the member send by default.
std::optional<json::Value> knnFilter(std::pmr::memory_resource& arena,
                                     const std::optional<json::Value>& given) {
  if (!given || !given->isArray()) return given;
  const json::Array& list = given->arrayRef();
  if (list.empty()) return std::nullopt;
  if (list.size() == 1) return list.front();
  json::Value inner = json::obj(arena);
  add(inner, "filter", *given);
  json::Value boolq = json::obj(arena);
  add(boolq, "bool", inner);
  return boolq;
}

}  // namespace

std::pmr::vector<ex::KnnOverride> es8KnnEntries(std::pmr::memory_resource& arena,
                                                const json::Value& body) {
  std::pmr::vector<ex::KnnOverride> out(&arena);
  const json::Value* knn = body.isObject() ? body.objectRef().find("knn") : nullptr;
  if (knn == nullptr) return out;
  const auto take = [&](const json::Value& e) {
    const auto field = json::getStr(e, "field");
    const auto vec = json::get(e, "query_vector");
    if (!field || !vec) return;  // not a knn entry this server can run
    out.push_back({.field = *field,
                   .vector = *vec,
                   .k = json::get(e, "k").value_or(json::int_(10)),
                   .filter = knnFilter(arena, json::get(e, "filter"))});
  };
  if (knn->isArray()) {
    for (const json::Value& e : knn->arrayRef()) take(e);
  } else {
    take(*knn);
  }
  return out;
}

std::optional<std::pmr::vector<ex::KnnOverride>> flavourKnn(
    const Ctx& ctx, std::pmr::memory_resource& arena, const std::optional<json::Value>& body) {
  try {
    if (!ctx.es8 || !body || !body->isObject()) return std::pmr::vector<ex::KnnOverride>(&arena);
    return es8KnnEntries(arena, *body);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// ---- handlers --------------------------------------------------------------------------------

namespace {

// What a search of the family reads before anything else, on one index or several: the body,
// and what the query string gives beside it (read with the body, in its place).
struct Preamble {
  std::optional<json::Value> body;
  ex::RequestOverrides given;
};

// Nothing when an answer was sent: a query in the query string (it would be a filter silently
// not applied) or a body that is not JSON.
std::optional<Preamble> readPreamble(std::pmr::memory_resource& arena, const http::Request& req,
                                     http::Responder rsp, SearchKind kind) {
  const std::string_view query = req.query();
  if (queryParam(query, "q")) {
    sendBuilt(arena, rsp, em::illegalArgument(arena, kNoQParam));
    return std::nullopt;
  }
  auto read = readBody(arena, req, rsp);
  if (!read) return std::nullopt;
  Preamble out{.body = *read, .given = {}};
  if (kind == SearchKind::search) {
    out.given = pagingParams(query);
    out.given.source = urlSourceSpec(arena, query);
  }
  return out;
}

}  // namespace

void handleSearchFamily(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                        http::Responder rsp, const SearchTarget& t) {
  if (isCrossIndex(t.index)) return handleMultiIndexSearch(ctx, arena, req, rsp, t);
  const std::string_view query = req.query();
  auto pre = readPreamble(arena, req, rsp, t.kind);
  if (!pre) return;
  std::optional<json::Value> body = pre->body;
  ex::RequestOverrides given = pre->given;
  std::optional<ex::DeleteRequest> del;
  if (!readKindRequest(arena, req, rsp, t.kind, body, del)) return;

  std::pmr::vector<ex::KnnOverride> knn(&arena);
  if (t.kind == SearchKind::search) {
    auto read = flavourKnn(ctx, arena, body);
    if (!read) return sendOom(rsp);
    knn = std::move(*read);
    given.knn = knn;
    given.es_keys = ctx.es8;
  }
  const auto embedded = embedClauses(ctx, arena, body, knn, t.index, rsp);
  if (!embedded) return;
  if (t.kind == SearchKind::search) {
    given.neural = *embedded;
  } else if (!bodyWithEmbeddings(arena, body, *embedded, rsp)) {
    return;
  }
  RerankPrep rerank;
  if (t.kind == SearchKind::search) {
    int64_t requested = 10;
    if (given.size && takesGivenValues(body)) {
      requested = *given.size;
    } else if (const auto size_v = body ? json::get(*body, "size") : std::nullopt) {
      requested = json::asI64(*size_v).value_or(10);
    }
    rerank = prepareRerank(ctx, arena, body, {.requested = requested, .fetch = requested}, rsp);
    if (rerank.answered) return;
    if (rerank.size) given.size = rerank.size;
  }

  ex::SearchOpts opts = baseOpts(ctx, req);
  // The answer is only sent on, unless a rerank reorders its hits first.
  opts.hits_as_text = !rerank.plan;
  if (t.kind == SearchKind::search) {
    if (const auto scroll = queryParam(query, "scroll")) {
      const auto decoded = urlDecode(arena, *scroll);
      opts.scroll_ttl_ns =
          parseDurationNs(decoded ? *decoded : *scroll).value_or(ctx.limits.scroll_default_ttl_ns);
      opts.store = ctx.scroll_store;
      const ex::ScrollCaller who = scrollCaller(arena, req);
      opts.scroll_owner = who.owner;
      opts.scroll_share = who.share;
    }
    const auto trace = queryParam(query, "trace");
    if (trace && (*trace == "true" || *trace == "1"))
      opts.trace = std::pmr::polymorphic_allocator<>(&arena).new_object<ex::Trace>(arena);
  }

  if (del) {
    del->body = body;
    auto done = ex::deleteByQueryIndex(*ctx.engine, arena, t.index, *del, opts);
    if (!done) return sendSearchError(arena, rsp, done.error());
    return sendDeleted(arena, rsp, *done);
  }
  std::optional<ex::SearchRequest> search;
  if (t.kind == SearchKind::search) {
    auto read_req = ex::readSearchRequest(arena, body, given);
    if (!read_req) return sendOom(rsp);
    search.emplace(std::move(*read_req));
  }
  auto out = runKind(ctx, arena, t.index, t.kind, body, search ? &*search : nullptr, opts);
  if (!out) return sendSearchError(arena, rsp, out.error());
  if (rerank.plan && !applyRerank(ctx, arena, *out, *rerank.plan))
    return sendRerankFailed(arena, rsp);
  if (restTotalAsIntParam(req.target)) flattenHitsTotal(*out);
  sendJson(arena, rsp, 200, *out);
}

void handleMultiIndexSearch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                            http::Responder rsp, const SearchTarget& t) {
  const std::string_view query = req.query();
  std::optional<std::pmr::vector<std::string_view>> names;
  try {
    names = crossIndexNames(ctx, arena, t.index, rsp);
  } catch (const std::bad_alloc&) {
    return sendOom(rsp);
  }
  if (!names) return;
  auto pre = readPreamble(arena, req, rsp, t.kind);
  if (!pre) return;
  std::optional<json::Value> body = pre->body;
  const ex::RequestOverrides given = pre->given;
  std::optional<ex::DeleteRequest> del;
  if (!readKindRequest(arena, req, rsp, t.kind, body, del)) return;
  // Both refusals below are about what the request asks for, not a failure of the store. A
  // delete by query keeps no cursor: its scroll parameter was read as a time value.
  if (t.kind != SearchKind::delete_by_query && queryParam(query, "scroll"))
    return sendBuilt(
        arena, rsp,
        em::illegalArgument(arena,
                            "scroll across multiple indices is not supported; scroll one index at "
                            "a time"));
  const bool object_body = body && body->isObject();
  if (t.kind == SearchKind::search && object_body) {
    if (names->size() > 1) {
      auto aggs = json::get(*body, "aggs");
      if (!aggs) aggs = json::get(*body, "aggregations");
      if (aggs && search::aggs::containsUnmergeableMetric(*aggs))
        return sendBuilt(arena, rsp,
                         em::illegalArgument(arena,
                                             "metric aggregations across multiple indices are not "
                                             "supported (results would be incorrect); query a "
                                             "single index or use _msearch"));
    }
  }

  // Every index returns its first from + size hits; the page is cut after the merge.
  const int64_t from = pagingValue(body, "from", 0, given.from);
  const int64_t size = pagingValue(body, "size", 10, given.size);
  const int64_t upto = size > std::numeric_limits<int64_t>::max() - from
                           ? std::numeric_limits<int64_t>::max()
                           : from + size;
  std::pmr::vector<ex::KnnOverride> knn(&arena);
  if (t.kind == SearchKind::search) {
    auto read = flavourKnn(ctx, arena, body);
    if (!read) return sendOom(rsp);
    knn = std::move(*read);
  }
  // The first index's mapping serves all of them.
  const auto embedded = embedClauses(ctx, arena, body, knn, names->front(), rsp);
  if (!embedded) return;
  if (t.kind != SearchKind::search && !bodyWithEmbeddings(arena, body, *embedded, rsp)) return;
  RerankPrep rerank;
  if (t.kind == SearchKind::search) {
    rerank = prepareRerank(ctx, arena, body, {.requested = size, .fetch = upto}, rsp);
    if (rerank.answered) return;
  }

  const ex::SearchOpts opts = baseOpts(ctx, req);  // no trace, no scroll across indexes
  try {
    json::Value answer = json::obj(arena);
    switch (t.kind) {
      case SearchKind::delete_by_query: {
        // A failing index ends the operation with its own answer; deletions already done
        // in earlier indexes stay.
        del->body = body;
        auto done = ex::deleteByQueryIndexes(*ctx.engine, arena, *names, *del, opts);
        if (!done) return sendSearchError(arena, rsp, done.error());
        return sendDeleted(arena, rsp, *done);
      }
      case SearchKind::count: {
        auto counted = ex::countIndexes(*ctx.engine, arena, *names, body, opts);
        if (!counted) return sendSearchError(arena, rsp, counted.error());
        add(answer, "count", json::int_(*counted));
        add(answer, "_shards", shardsBlock(arena));
        break;
      }
      case SearchKind::search: {
        auto search = ex::readSearchRequest(arena, body,
                                            {.from = 0,
                                             .size = rerank.size.value_or(upto),
                                             .query = std::nullopt,
                                             .source = given.source,
                                             .knn = knn,
                                             .neural = *embedded,
                                             .es_keys = ctx.es8});
        if (!search) return sendOom(rsp);
        // A rerank sees every merged hit and keeps its own page.
        auto merged =
            ex::runSearchIndexes(*ctx.engine, arena, *names, *search, opts,
                                 {.from = from, .size = size, .whole = rerank.plan.has_value()});
        if (!merged) return sendSearchError(arena, rsp, merged.error());
        answer = *merged;
        if (rerank.plan && !applyRerank(ctx, arena, answer, *rerank.plan))
          return sendRerankFailed(arena, rsp);
        if (restTotalAsIntParam(req.target)) flattenHitsTotal(answer);
        break;
      }
    }
    sendJson(arena, rsp, 200, answer);
  } catch (const std::bad_alloc&) {
    sendOom(rsp);
  }
}

}  // namespace kvl::server::routes
