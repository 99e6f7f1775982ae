// Reads over the whole served index: vector queries, statistics and the id listing.
#include <algorithm>
#include <charconv>
#include <new>

#include <fmt/format.h>

#include "search/executor.h"
#include "search/filter.h"
#include "server/dialects/knn.h"
#include "server/pinecone/internal.h"

namespace kvl::server::pinecone {

using engine::local::Engine;
namespace zv = store;

namespace {

// Turns a store error into a 500 whose message is the error's public text, or a generic text when
// that text comes out empty.
void storeFailure(std::pmr::memory_resource& arena, http::Responder rsp, const zv::Error& e) {
  const std::string text = engine::local::publicErrorText(e.text);
  jerr(arena, rsp, 500, text.empty() ? std::string_view("vector store error") : text);
}

// topK as asked, clamped to [1, kMaxTopK]; 10 unless an integer is given.
int32_t topKOf(const json::Value& body) {
  // An absent topK reads as null, which gives no integer and so the default of 10; an integer is
  // clamped, so 0 or -5 becomes 1 and anything above kMaxTopK becomes kMaxTopK.
  const auto k = json::asI64(json::get(body, "topK").value_or(json::null()));
  if (!k) return 10;
  return static_cast<int32_t>(std::clamp<int64_t>(*k, 1, kMaxTopK));
}

// An absent, null or non-boolean member counts as false.
bool flag(const json::Value& body, std::string_view key) {
  return json::asBool(json::get(body, key).value_or(json::null())).value_or(false);
}

// Wraps the match list with the namespace; callers pass the name as the client asked it, not its
// stored form.
void answerMatches(std::pmr::memory_resource& arena, http::Responder rsp, json::Value matches,
                   std::string_view ns) {
  json::Value ans = json::obj(arena);
  ans.objectRef().appendUnique("matches", matches);
  ans.objectRef().appendUnique("namespace", json::str(ns));
  sendOk(arena, rsp, ans);
}

}  // namespace

void query(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
           http::Responder rsp) {
  const auto body = json::parse(arena, req.body);
  if (!body) return jerr(arena, rsp, 400, json::notParsedReason(req.body, "bad json"));
  const auto vec = json::get(*body, "vector");
  if (!vec) return jerr(arena, rsp, 400, "vector required");
  const json::Array* items = vec->asArray();
  if (items == nullptr) return jerr(arena, rsp, 400, "vector must be an array");
  // What the query is not built to do is refused rather than answered without it.
  const auto given = [&](std::string_view key) {
    const auto m = json::get(*body, key);
    return m && !m->isNull();
  };
  // A member that is present but null counts as not given, so {"id": null} still passes.
  if (given("id")) return jerr(arena, rsp, 400, "query by id is not served: send the vector alone");
  if (given("sparseVector")) return jerr(arena, rsp, 400, "sparse vectors are not served");
  std::pmr::vector<float> v(&arena);
  v.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    const json::Value& x = (*items)[i];
    // Integers, floats and numbers kept as text are all accepted; the range check below then
    // refuses a value such as 1e39 that a 32-bit float cannot hold.
    if (!x.isInt() && !x.isFloat() && !x.isNumberText())
      return jerr(arena, rsp, 400,
                  json::copyText(arena, fmt::format("vector[{}] must be a number", i)));
    if (!fitsFloat(x))
      return jerr(arena, rsp, 400, "vector values must be within the 32-bit float range");
    v.push_back(static_cast<float>(*json::asF64(x)));
  }
  const int32_t topk = topKOf(*body);
  const std::string_view asked = json::getStr(*body, "namespace").value_or("");
  // Searching and filtering use the stored form of the namespace, while every answer echoes
  // `asked` back unchanged.
  const std::string_view ns = storedNs(asked);
  if (!usableNs(ns)) return jerr(arena, rsp, 400, kNulNamespace);
  const bool with_meta = flag(*body, "includeMetadata");
  const bool with_values = flag(*body, "includeValues");

  Engine& eng = *ctx.engine;
  auto st = eng.acquire(ctx.index_name);
  if (!st) return jerrUnpinned(arena, rsp, st.error(), "index not found (upsert first)");
  // The pin keeps this snapshot open until the function returns, so `field` and the table stay
  // valid through the search and the building of the result.
  const engine::local::Pin pin = std::move(*st);
  const auto* field = vectorField(pin->snap().table);
  if (field == nullptr) return jerr(arena, rsp, 500, "no vector field");
  // An empty vector array is refused here too, since its size of 0 never equals the field's
  // dimension.
  if (v.size() != field->dims)
    return jerr(
        arena, rsp, 400,
        json::copyText(arena, fmt::format("query vector has {} dimensions, the index has {}",
                                          v.size(), field->dims)));

  const auto filter = json::get(*body, "filter");
  // The filter is built against the index's own mapping and always includes the namespace
  // condition; an absent filter passes nullptr and leaves only that condition.
  auto expr = buildFilter(arena, pin->snap().table, ns, filter ? &*filter : nullptr,
                          ctx.limits.max_clauses);
  if (!expr)
    return answerFilterFailure(arena, rsp, expr.error(),
                               "filter references unmapped metadata (present in later batches "
                               "only)");
  // An empty expression means no document can match, so the empty list is answered without
  // searching.
  if (!*expr) return answerMatches(arena, rsp, json::arr(arena), asked);

  // The stored source is read only when the answer shows part of it.
  namespace ex = search::executor;
  const bool read_source = with_values || with_meta;
  // The search runs under the same limits and time-out as the main port's searches, charged to
  // this request's client.
  auto found = ex::knnSearch(
      *pin, arena,
      {.field = field, .vector = v, .k = topk, .filter = **expr, .with_source = read_source},
      ex::limitedOpts(ctx.limits, ctx.request_timeout_s, req.client));
  if (!found) {
    const dialects::SearchFailure why = dialects::searchFailure(arena, found.error());
    return jerr(arena, rsp, why.status, why.message);
  }
  // For cosine the score is 1 - raw, so a raw distance of 0.2 is sent as 0.8; every other space
  // sends the raw value as it is.
  const bool cosine = field->space_type == index::mapping::SpaceType::cosinesimil;
  json::Value matches = json::arr(arena);
  matches.arrayRef().reserve(found->hits.size());
  for (const ex::KnnHit& h : found->hits) {
    // The store ranks cosine by distance; clients expect the similarity.
    json::Value m = json::obj(arena);
    auto& o = m.objectRef();
    o.appendUnique("id", json::str(vectorId(h.id)));
    o.appendUnique("score", json::float_(cosine ? 1.0 - h.raw : h.raw));
    if (read_source) {
      // A hit without stored source is read as "{}", which gives empty values and empty metadata
      // rather than an error.
      const SourceParts parts = sourceParts(arena, h.source.value_or("{}"));
      if (with_values) o.appendUnique("values", parts.values);
      if (with_meta) o.appendUnique("metadata", parts.metadata);
    }
    matches.arrayRef().push_back(m);
  }
  answerMatches(arena, rsp, matches, asked);
}

void describeStats(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp) {
  // The counts are of whole namespaces; a filter asking for fewer is refused rather than
  // answered with more than it selects.
  if (const auto body = json::parse(arena, req.body)) {
    // A body that does not parse, or that has no filter, is served as if no filter were given; a
    // filter that selects nothing and skips nothing, such as {}, is accepted.
    if (const auto filter = json::get(*body, "filter")) {
      const PcFilter pc = pcFilter(arena, *filter);
      if (pc.node != nullptr || !pc.skipped.empty())
        return jerr(arena, rsp, 400, "describe_index_stats does not take a filter");
    }
  }
  Engine& eng = *ctx.engine;
  json::Value namespaces = json::obj(arena);
  int64_t dims = 0;
  int64_t total = 0;
  auto st = eng.acquire(ctx.index_name);
  // Counts of an index that could not open would read as empty.
  if (!st && st.error() == engine::local::Err::Unavailable)
    return jerrUnpinned(arena, rsp, st.error(), "index not found");
  if (st) {
    const engine::local::Pin pin = std::move(*st);
    // A failed count reads as 0.
    total = static_cast<int64_t>(pin->coll.docCount().value_or(0));
    // When the mapping holds several vector fields, the last one in order gives the dimension.
    for (const auto& f : pin->snap().table.fields)
      if (f.os_type == index::mapping::OsType::knn_vector) dims = f.dims;
    const auto* ns_field = search::filter::fieldOf(pin->snap().table, kNsField);
    std::string_view ns_col = kNsField;
    if (ns_field != nullptr) ns_col = ns_field->col;
    const std::string_view cols[] = {ns_col};
    // A failed scan leaves the counts empty; the total is the store's own count.
    if (auto docs = pin->coll.query({.filter = "_seq >= 0",
                                     .output_fields = std::span<const std::string_view>(cols),
                                     .topk = kScanCap})) {
      // getString needs a NUL-terminated column name, which the string_view does not promise.
      const std::string col_z(ns_col);
      auto& o = namespaces.objectRef();
      for (size_t i = 0; i < docs->count(); ++i) {
        // A document without a namespace value is counted under the key "".
        const std::string_view ns = docs->at(i).getString(arena, col_z.c_str()).value_or("");
        // The first document of a namespace creates its entry with a count of 1 and each later one
        // adds 1, so the sequence a, a, b gives a:2 and b:1.
        json::Value* entry = o.find(ns);
        if (entry == nullptr) {
          json::Value e = json::obj(arena);
          e.objectRef().appendUnique("vectorCount", json::int_(1));
          o.appendUnique(ns, e);
        } else {
          json::Value* n = entry->objectRef().find("vectorCount");
          *n = json::int_(n->intValue() + 1);
        }
      }
    } else if (docs.error() == zv::Err::OutOfMemory) {
      // A scan that failed for lack of memory is raised as bad_alloc; any other failure leaves the
      // namespace map empty.
      throw std::bad_alloc();
    }
  }
  json::Value ans = json::obj(arena);
  auto& o = ans.objectRef();
  o.appendUnique("namespaces", namespaces);
  o.appendUnique("dimension", json::int_(dims));
  // Fullness is always reported as 0.0.
  o.appendUnique("indexFullness", json::float_(0.0));
  o.appendUnique("totalVectorCount", json::int_(total));
  sendOk(arena, rsp, ans);
}

void listVectors(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp) {
  const QueryParams p = readQuery(arena, req.query());
  uint64_t limit = 100;
  if (p.limit) {
    uint64_t n = 0;
    const auto r = std::from_chars(p.limit->data(), p.limit->data() + p.limit->size(), n);
    // A limit that does not parse as a whole unsigned number, such as "-1" or "10x", keeps the
    // default of 100; "0" is accepted and gives an empty page.
    if (r.ec == std::errc() && r.ptr == p.limit->data() + p.limit->size()) limit = n;
  }
  const std::string_view asked = p.ns.value_or("");
  const std::string_view ns = storedNs(asked);
  if (!usableNs(ns)) return jerr(arena, rsp, 400, kNulNamespace);
  const std::string_view prefix = p.prefix.value_or("");

  Engine& eng = *ctx.engine;
  auto st = eng.acquire(ctx.index_name);
  if (!st) return jerrUnpinned(arena, rsp, st.error(), "index not found");
  std::pmr::vector<std::string_view> ids(&arena);
  {
    const engine::local::Pin pin = std::move(*st);
    // Only primary keys are read: the namespace clause selects the documents and no other columns
    // are fetched.
    auto docs = pin->coll.query({.filter = namespaceClause(arena, ns),
                                 .output_fields = std::span<const std::string_view>(),
                                 .topk = kScanCap});
    if (!docs) {
      if (docs.error() == zv::Err::OutOfMemory) throw std::bad_alloc();
      return storeFailure(arena, rsp, docs.error());
    }
    ids.reserve(docs->count());
    for (size_t i = 0; i < docs->count(); ++i) {
      const auto doc_id = docs->at(i).pk(arena);
      // A document whose primary key cannot be read is skipped; an empty prefix keeps every id.
      if (!doc_id) continue;
      const std::string_view id = vectorId(*doc_id);
      if (id.starts_with(prefix)) ids.push_back(id);
    }
  }
  // Byte order (a proper prefix first): char_traits compares as unsigned bytes.
  std::ranges::sort(ids);
  size_t start = 0;
  // The token is the last id of the previous page, and upper_bound starts at the first id strictly
  // greater than it, so paging still resumes correctly after that id has been deleted.
  if (p.token) start = std::ranges::upper_bound(ids, *p.token) - ids.begin();
  // The page end is clamped to what remains: 250 ids with a limit of 100 and no token give ids 0
  // to 99, and with a token past every id the page is empty.
  const size_t end = start + std::min<uint64_t>(limit, ids.size() - start);

  json::Value vectors = json::arr(arena);
  vectors.arrayRef().reserve(end - start);
  for (size_t i = start; i < end; ++i) {
    json::Value one = json::obj(arena);
    one.objectRef().appendUnique("id", json::str(ids[i]));
    vectors.arrayRef().push_back(one);
  }
  json::Value ans = json::obj(arena);
  auto& o = ans.objectRef();
  o.appendUnique("vectors", vectors);
  // The next token is the last id sent, and it is given only when more ids remain and the page is
  // not empty, so a limit of 0 never returns a token that would repeat the same page.
  if (end < ids.size() && end > start) {
    json::Value page = json::obj(arena);
    page.objectRef().appendUnique("next", json::str(ids[end - 1]));
    o.appendUnique("pagination", page);
  }
  o.appendUnique("namespace", json::str(asked));
  sendOk(arena, rsp, ans);
}

}  // namespace kvl::server::pinecone
