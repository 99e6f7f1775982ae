// Nearest-neighbour search in its two request forms: the search route answers a plain list of
// scored points, the query route {"points": [...]}. Both run one store query on the pinned
// collection, with the payloads read by that same query.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/local.h"
#include "search/executor.h"
#include "server/dialects/knn.h"
#include "server/qdrant/internal.h"

namespace kvl::server::qdrant {

namespace mp = index::mapping;

namespace {

struct VectorQuery {
  const http::Request* req = nullptr;
  std::string_view collection;
  std::string_view field = "vector";
  std::pmr::vector<float>* vector = nullptr;
  int32_t limit = 10;
  int64_t offset = 0;  // best points passed over before the page starts
  std::optional<json::Value> filter{};
  int32_t hnsw_ef = 0;                // below 1: the index's width
  const json::Value* body = nullptr;  // where "with_payload" and "with_vector" are read
  // The least score a point may have (for Euclid, the largest distance); none: no bound.
  std::optional<double> score_threshold{};
};

// The outcome of a run: the scored points, or the status and message of a refusal.
struct RunResult {
  json::Value points{};
  uint16_t status = 200;
  std::string_view error{};
};

double spaceScore(mp::SpaceType space, double d) {
  switch (space) {
    case mp::SpaceType::innerproduct:
      return d;
    case mp::SpaceType::l2:
      // The store ranks by squared distance; clients read the distance itself, nearest first,
      // and bound it from above with score_threshold.
      return std::sqrt(std::max(d, 0.0));
    case mp::SpaceType::cosinesimil:
      return 1 - d;
  }
  return d;
}

double qdrantScore(mp::SpaceType space, double raw) {
  const double s = spaceScore(space, raw);
  // A zero score prints as 0 whatever its sign: orthogonal vectors under Dot would otherwise
  // read -0.
  return s == 0 ? 0.0 : s;
}

// Whether a point scored `score` lies beyond the request's score_threshold: for Euclid the
// score is a distance, bounded from above; for the others a similarity, bounded from below.
bool pastThreshold(mp::SpaceType space, double score, double threshold) {
  return space == mp::SpaceType::l2 ? score > threshold : score < threshold;
}

RunResult runVectorQuery(Ctx& ctx, Arena& arena, const VectorQuery& q) {
  RunResult out{.points = json::arr(arena)};
  auto pinned = ctx.engine->acquire(q.collection);
  if (!pinned && pinned.error() == engine::local::Err::Unavailable)
    return {.status = 503,
            .error = json::copyText(arena, engine::local::Engine::unavailableReason())};
  if (!pinned) return {.status = 404, .error = "collection not found"};
  const engine::local::Pin st = std::move(*pinned);

  const mp::FieldTable& table = st->snap().table;
  const mp::FieldDef* f = table.byPath(q.field);
  if (f == nullptr || f->os_type != mp::OsType::knn_vector)
    return {.status = 400, .error = "unknown vector name"};
  // A vector field added to an index that already held documents is kept only in the source:
  // the store has no column to search, and asking it anyway fails as its own error.
  if (!f->hasColumn()) return {.status = 400, .error = "vector name has no vector index"};
  // A query of another length would be refused deep in the store, or worse, compared
  // against a prefix of each vector.
  if (q.vector->size() != f->dims) return {.status = 400, .error = "bad vector"};
  // A number beyond the 32-bit range arrives infinite; the store would refuse it as its own
  // failure.
  if (!std::all_of(q.vector->begin(), q.vector->end(), [](float x) { return std::isfinite(x); }))
    return {.status = 400, .error = "bad vector"};

  const auto shape = readPointShape(arena, *q.body, true, table);
  if (!shape) return {.status = 400, .error = json::copyText(arena, shape.error())};

  const StoreFilter filter = storeFilter(arena, table, q.filter, ctx.limits.max_clauses);
  if (filter.kind == StoreFilter::Kind::refused) return {.status = 400, .error = filter.text};
  if (filter.kind == StoreFilter::Kind::none) return out;

  // A page is the best `offset + limit` points with the first `offset` passed over. A page
  // that starts past the last point is empty, which is how a client paging forward learns it
  // is done; a page that would need more hits than one search may collect is refused rather
  // than cut short, since a short page reads as the last one.
  if (q.offset > 0) {
    auto points = st->coll.docCount();
    if (points && static_cast<uint64_t>(q.offset) >= *points) return out;
  }
  const uint64_t wanted = static_cast<uint64_t>(q.limit) + static_cast<uint64_t>(q.offset);
  const uint64_t cap = std::max<uint64_t>(ctx.limits.topk_cap, 1);
  if (q.offset > 0 &&
      (wanted > cap || wanted > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))) {
    return {.status = 400,
            .error = json::copyText(
                arena, fmt::format("offset + limit is {}: a search returns at most {} points "
                                   "(scan.topk-cap)",
                                   wanted, cap))};
  }

  namespace ex = search::executor;
  auto found = ex::knnSearch(*st, arena,
                             {.field = f,
                              .vector = *q.vector,
                              .k = static_cast<int32_t>(wanted),
                              .filter = filter.kind == StoreFilter::Kind::expr
                                            ? std::optional<std::string_view>(filter.text)
                                            : std::nullopt,
                              .ef = q.hnsw_ef,
                              .with_source = shape->needsSource()},
                             ex::limitedOpts(ctx.limits, ctx.request_timeout_s, q.req->client));
  if (!found) {
    const dialects::SearchFailure why = dialects::searchFailure(arena, found.error());
    return {.status = why.status, .error = why.message};
  }
  for (size_t i = static_cast<size_t>(q.offset); i < found->hits.size(); ++i) {
    const ex::KnnHit& h = found->hits[i];
    const double score = qdrantScore(f->space_type, h.raw);
    // Hits come best first, so the first one past the bound ends the answer.
    if (q.score_threshold && pastThreshold(f->space_type, score, *q.score_threshold)) break;
    json::Value p = json::obj(arena);
    p.objectRef().appendUnique("id", idOut(arena, h.id));
    p.objectRef().appendUnique("version", json::int_(0));
    p.objectRef().appendUnique("score", json::float_(score));
    if (shape->needsSource())
      addPayloadAndVectors(arena, p, parseSource(arena, h.source.value_or("{}")), table, *shape);
    out.points.arrayRef().push_back(p);
  }
  return out;
}

// The options both routes read the same way: "params"."hnsw_ef", "filter", "score_threshold"
// ("with_payload" and "with_vector" are read against the collection's fields by the run).
std::optional<std::string_view> readCommon(const json::Value& body, VectorQuery& q) {
  if (auto params = json::get(body, "params")) {
    if (auto ef = json::get(*params, "hnsw_ef"); ef && ef->isInt())
      q.hnsw_ef = static_cast<int32_t>(static_cast<uint32_t>(ef->intValue()));
  }
  q.body = &body;
  q.filter = json::get(body, "filter");
  if (auto t = json::get(body, "score_threshold"); t && !t->isNull()) {
    const auto d = t->isInt() || t->isFloat() ? json::asF64(*t) : std::nullopt;
    if (!d) return "score_threshold must be a number";
    q.score_threshold = *d;
  }
  return std::nullopt;
}

// "offset": the number of best points the page passes over. Absent or null is 0; anything but
// a non-negative integer is refused, as the page it asks for cannot be told. An integer past the
// 64-bit range is one, but no search collects that many hits: the refusal names the bound
// (`cap`, "scan.topk-cap").
std::optional<std::string_view> readOffset(Arena& arena, const json::Value& body, VectorQuery& q,
                                           uint64_t cap) {
  const auto v = json::get(body, "offset");
  if (!v || v->isNull()) return std::nullopt;
  if (v->isNumberText() && !v->textValue().empty() &&
      v->textValue().find_first_not_of("0123456789") == std::string_view::npos) {
    return json::copyText(
        arena, fmt::format("offset is {}: a search returns at most {} points (scan.topk-cap)",
                           v->textValue(), std::max<uint64_t>(cap, 1)));
  }
  if (!v->isInt() || v->intValue() < 0) return "bad offset: offset must be a non-negative integer";
  q.offset = v->intValue();
  return std::nullopt;
}

}  // namespace

void searchPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                  const http::Request& req) {
  const auto parsed = json::parse(arena, req.body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(req.body, "bad json"));
  const auto vec = json::get(*parsed, "vector");
  if (!vec) return fail(arena, rsp, 400, "vector required");

  VectorQuery q{.req = &req, .collection = name};
  std::optional<std::pmr::vector<float>> v;
  if (vec->isArray()) {
    v = parseVec(arena, *vec);
  } else if (vec->isObject()) {
    if (auto inner = json::get(*vec, "vector")) v = parseVec(arena, *inner);
    if (auto n = json::getStr(*vec, "name")) q.field = *n;
  }
  if (!v) return fail(arena, rsp, 400, "bad vector");
  q.vector = &*v;
  q.limit = readLimit(*parsed, 10);
  if (auto bad = readCommon(*parsed, q)) return fail(arena, rsp, 400, *bad);
  if (auto bad = readOffset(arena, *parsed, q, ctx.limits.topk_cap))
    return fail(arena, rsp, 400, *bad);

  const RunResult r = runVectorQuery(ctx, arena, q);
  if (r.status != 200) return fail(arena, rsp, r.status, r.error);
  ok(arena, rsp, r.points);
}

void queryPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                 const http::Request& req) {
  const auto parsed = json::parse(arena, req.body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(req.body, "bad json"));
  const auto query = json::get(*parsed, "query");
  if (!query) return fail(arena, rsp, 400, "query required");

  std::optional<std::pmr::vector<float>> v;
  if (query->isArray()) {
    v = parseVec(arena, *query);
  } else if (auto nearest = json::get(*query, "nearest"); nearest && nearest->isArray()) {
    // A member beside "nearest" (mmr, say) changes what the query asks for; running the plain
    // nearest search instead would answer something the client did not ask.
    for (const json::Member& m : query->objectRef()) {
      if (m.key == "nearest") continue;
      return fail(arena, rsp, 400,
                  fmt::format("query member \"{}\" is not supported: only {{\"nearest\": "
                              "vector}} queries are served",
                              m.key));
    }
    v = parseVec(arena, *nearest);
  }
  if (!v) return fail(arena, rsp, 400, "only vector (nearest) queries are supported");

  VectorQuery q{.req = &req, .collection = name};
  q.vector = &*v;
  q.limit = readLimit(*parsed, 10);
  if (auto using_ = json::getStr(*parsed, "using")) q.field = *using_;
  if (auto bad = readCommon(*parsed, q)) return fail(arena, rsp, 400, *bad);
  if (auto bad = readOffset(arena, *parsed, q, ctx.limits.topk_cap))
    return fail(arena, rsp, 400, *bad);

  const RunResult r = runVectorQuery(ctx, arena, q);
  if (r.status != 200) return fail(arena, rsp, r.status, r.error);
  json::Value result = json::obj(arena);
  result.objectRef().appendUnique("points", r.points);
  ok(arena, rsp, result);
}

}  // namespace kvl::server::qdrant
