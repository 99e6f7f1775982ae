// Query: one nearest-neighbour search per query embedding on the collection's vector field,
// under its where clauses, answered in column form.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "engine/local.h"
#include "search/executor.h"
#include "server/chroma/internal.h"
#include "server/dialects/knn.h"

namespace kvl::server::chroma {

namespace ex = search::executor;

namespace {

constexpr int64_t kMaxResults = 100000;

// One list per query embedding for every answered column.
struct Lists {
  json::Value ids, distances, metadatas, documents, embeddings, uris;
  explicit Lists(std::pmr::memory_resource& a)
      : ids(json::arr(a)),
        distances(json::arr(a)),
        metadatas(json::arr(a)),
        documents(json::arr(a)),
        embeddings(json::arr(a)),
        uris(json::arr(a)) {}
};

// An embedding as 32-bit floats; elements that are not numbers count as 0.
std::pmr::vector<float> toFloats(std::pmr::memory_resource& arena, const json::Array& a) {
  std::pmr::vector<float> v(&arena);
  v.reserve(a.size());
  for (const auto& x : a) v.push_back(static_cast<float>(json::asF64(x).value_or(0.0)));
  return v;
}

// One record a query chose by id: its id, its parsed source and its stored embedding.
struct Candidate {
  std::string_view id;
  json::Value source;
  std::pmr::vector<float> vec;
};

// The distance of `a` to `b` as the store ranks it for `space` (squared Euclidean for l2,
// 1 - cosine for cosine, the dot product for inner product), then as Chroma reports it.
double distance(index::mapping::SpaceType space, std::span<const float> a,
                std::span<const float> b) {
  double dot = 0, na = 0, nb = 0, l2 = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
    l2 += (x - y) * (x - y);
  }
  switch (space) {
    case index::mapping::SpaceType::innerproduct:
      return 1.0 - dot;
    case index::mapping::SpaceType::cosinesimil:
      return na == 0 || nb == 0 ? 1.0 : 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
    default:
      return l2;
  }
}

// The "ids" a query is restricted to, without repeats; none when absent or empty. Answers 400
// and gives false for ids that are not a list of strings.
bool readIds(const Op& op, const json::Value& body, std::vector<std::string_view>& out) {
  const auto v = json::get(body, "ids");
  if (!v || v->isNull()) return true;
  const json::Array* a = v->asArray();
  if (a == nullptr) {
    fail(op.arena, op.rsp, 400, kInvalid, "ids must be an array of strings");
    return false;
  }
  std::unordered_set<std::string_view> seen;
  for (size_t i = 0; i < a->size(); ++i) {
    const auto id = json::asStr((*a)[i]);
    if (!id) {
      fail(op.arena, op.rsp, 400, kInvalid,
           json::copyText(op.arena, fmt::format("ids[{}] must be a string", i)));
      return false;
    }
    if (seen.insert(*id).second) out.push_back(*id);
  }
  return true;
}

// The records of `ids` that pass the filter and hold an embedding of the field's dimension.
// A failure is answered, and gives nothing.
std::optional<std::vector<Candidate>> candidatesOf(const Op& op,
                                                   std::span<const std::string_view> ids,
                                                   const WhereFilter& f, uint32_t dims) {
  std::vector<Candidate> out;
  if (f.none) return out;
  auto got = op.ctx.engine->bulkGetDocs(op.arena, op.index, ids);
  if (!got) {
    if (got.error() == engine::local::Err::OutOfMemory) throw std::bad_alloc();
    if (got.error() == engine::local::Err::IndexNotFound ||
        got.error() == engine::local::Err::Unavailable) {
      failUnpinned(op.arena, op.rsp, got.error());
    } else {
      fail(op.arena, op.rsp, 500, kInternal, storeErrorText(op.arena, got.error().text));
    }
    return std::nullopt;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!(*got)[i]) continue;
    json::Value src = parseSource(op.arena, (*got)[i]->source);
    if (!f.recordMatches(op.arena, src)) continue;
    const json::Array* e = json::get(src, "vector").value_or(json::null()).asArray();
    if (e == nullptr || e->size() != dims || !std::ranges::all_of(*e, fitsFloat)) continue;
    out.push_back({.id = ids[i], .source = src, .vec = toFloats(op.arena, *e)});
  }
  return out;
}

}  // namespace

bool fitsFloat(const json::Value& v) {
  if (v.isInt()) return true;
  if (v.isFloat()) return std::fabs(v.floatValue()) <= std::numeric_limits<float>::max();
  // Number texts are the values a double cannot hold; other kinds query as 0.
  return !v.isNumberText();
}

void queryDocs(const Op& op) {
  auto& arena = op.arena;
  auto body = json::parse(arena, op.body);
  if (!body) return fail(arena, op.rsp, 400, kInvalid, json::notParsedReason(op.body, "bad json"));
  auto qe = json::get(*body, "query_embeddings");
  if (!qe) return fail(arena, op.rsp, 400, kInvalid, "query_embeddings required");
  const json::Array* queries = qe->asArray();
  if (queries == nullptr) {
    return fail(arena, op.rsp, 400, kInvalid, "query_embeddings must be an array");
  }
  int64_t n = 10;
  if (auto nr = json::get(*body, "n_results"); nr && nr->isInt()) {
    n = std::clamp<int64_t>(nr->intValue(), 1, kMaxResults);
  }
  const Include inc = Include::parse(json::get(*body, "include"));
  std::vector<std::string_view> only;
  if (!readIds(op, *body, only)) return;

  auto pinned = op.ctx.engine->acquire(op.index);
  if (!pinned) return failUnpinned(arena, op.rsp, pinned.error());
  engine::local::IndexState& st = **pinned;

  const auto& table = st.snap().table;
  const index::mapping::FieldDef* vf = table.byPath("vector");
  if (vf == nullptr || !vf->hasColumn()) {
    return fail(arena, op.rsp, 400, kInvalid, "collection has no embeddings yet");
  }
  auto f = buildFilter(arena, {.table = &table,
                               .where = json::get(*body, "where"),
                               .where_document = json::get(*body, "where_document"),
                               .max_clauses = op.ctx.limits.max_clauses});
  if (!f) return fail(arena, op.rsp, 400, kInvalid, f.error().message);

  // With a document test the store is asked for more hits than wanted, since the test runs on
  // what comes back.
  const int64_t k =
      f->hasDocPredicate() ? std::min<int64_t>(std::max<int64_t>(20 * n, 200), 10000) : n;
  for (size_t qi = 0; qi < queries->size(); ++qi) {
    const json::Array* a = (*queries)[qi].asArray();
    // Every query gets its own result list in order; leaving one out would pair the later
    // lists with the wrong queries.
    if (a == nullptr) {
      return fail(arena, op.rsp, 400, kInvalid,
                  json::copyText(arena, fmt::format("query_embeddings[{}] must be an array of "
                                                    "numbers",
                                                    qi)));
    }
    if (!std::ranges::all_of(*a, fitsFloat)) {
      return fail(arena, op.rsp, 400, kInvalid,
                  json::copyText(arena, fmt::format("query_embeddings[{}] holds a number outside "
                                                    "the 32-bit float range",
                                                    qi)));
    }
    if (a->size() != vf->dims) {
      return fail(arena, op.rsp, 400, kInvalid,
                  json::copyText(arena, fmt::format("query_embeddings[{}] has {} dimensions; the "
                                                    "collection's embeddings have {}",
                                                    qi, a->size(), vf->dims)));
    }
  }

  const bool ip = vf->space_type == index::mapping::SpaceType::innerproduct;
  // Restricted to ids, the query ranks exactly the records of those ids.
  std::optional<std::vector<Candidate>> chosen;
  if (!only.empty()) {
    chosen = candidatesOf(op, only, *f, vf->dims);
    if (!chosen) return;
  }
  // One deadline for the whole request, however many embeddings it asks about.
  const ex::SearchOpts opts = ex::limitedOpts(op.ctx.limits, op.ctx.request_timeout_s, op.client);
  Lists out(arena);
  for (const auto& item : *queries) {
    const json::Array* a = item.asArray();
    if (a == nullptr) continue;
    json::Value ids = json::arr(arena), dists = json::arr(arena), metas = json::arr(arena),
                docs = json::arr(arena), embs = json::arr(arena), uris = json::arr(arena);
    auto keep = [&](std::string_view id, double dist, const json::Value& src) {
      ids.arrayRef().push_back(json::str(id));
      dists.arrayRef().push_back(json::float_(dist));
      if (inc.metadatas) metas.arrayRef().push_back(metadataOf(arena, src));
      if (inc.documents) docs.arrayRef().push_back(columnOf(src, "document"));
      if (inc.embeddings) embs.arrayRef().push_back(columnOf(src, "vector"));
      if (inc.uris) uris.arrayRef().push_back(columnOf(src, "uri"));
    };
    if (chosen) {
      const std::pmr::vector<float> vec = toFloats(arena, *a);
      std::vector<std::pair<double, size_t>> ranked;
      ranked.reserve(chosen->size());
      for (size_t c = 0; c < chosen->size(); ++c)
        ranked.emplace_back(distance(vf->space_type, vec, (*chosen)[c].vec), c);
      std::ranges::stable_sort(ranked, {}, &std::pair<double, size_t>::first);
      for (size_t r = 0; r < ranked.size() && static_cast<int64_t>(r) < n; ++r) {
        const Candidate& c = (*chosen)[ranked[r].second];
        keep(c.id, ranked[r].first, c.source);
      }
    } else if (!f->none) {
      const std::pmr::vector<float> vec = toFloats(arena, *a);
      // Every document passes "_seq >= 0", so without a where clause no filter goes to the
      // store at all: an unfiltered search is the cheaper one.
      auto found = ex::knnSearch(
          st, arena,
          {.field = vf,
           .vector = vec,
           .k = static_cast<int32_t>(k),
           .filter = f->narrowed ? std::optional<std::string_view>(f->pushed) : std::nullopt,
           .with_source = true},
          opts);
      if (!found) {
        const dialects::SearchFailure why = dialects::searchFailure(arena, found.error());
        return fail(arena, op.rsp, why.status, kInternal, why.message);
      }
      int64_t kept = 0;
      for (const ex::KnnHit& h : found->hits) {
        if (kept >= n) break;
        const json::Value src = parseSource(arena, h.source.value_or("{}"));
        if (!f->docMatches(src)) continue;
        ++kept;
        keep(h.id, ip ? 1.0 - h.raw : h.raw, src);
      }
    }
    out.ids.arrayRef().push_back(ids);
    out.distances.arrayRef().push_back(dists);
    out.metadatas.arrayRef().push_back(metas);
    out.documents.arrayRef().push_back(docs);
    out.embeddings.arrayRef().push_back(embs);
    out.uris.arrayRef().push_back(uris);
  }

  json::Value answer = json::obj(arena);
  json::Object& o = answer.objectRef();
  json::Value names = json::arr(arena);
  o.appendUnique("ids", out.ids);
  auto column = [&](bool on, std::string_view name, json::Value lists) {
    if (!on) return;
    o.appendUnique(name, lists);
    names.arrayRef().push_back(json::str(name));
  };
  column(inc.distances, "distances", out.distances);
  column(inc.metadatas, "metadatas", out.metadatas);
  column(inc.documents, "documents", out.documents);
  column(inc.embeddings, "embeddings", out.embeddings);
  column(inc.uris, "uris", out.uris);
  o.appendUnique("include", names);
  send(arena, op.rsp, answer);
}

}  // namespace kvl::server::chroma
