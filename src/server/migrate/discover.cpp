// Discovery: the indexes of a source with their document counts, in the source's order.
#include <new>
#include <string>

#include "server/migrate/migrate.h"
#include "server/migrate/util.h"

namespace kvl::server::migrate {

namespace {

using util::at;
using util::cat;
using util::decimalText;
using Result = std::expected<std::vector<Discovered>, DiscoverErr>;
// Chroma's v2 collections listing under the default tenant and database; discoverChroma builds
// each count path by appending "/", the encoded id and "/count" to this text.
constexpr std::string_view kChromaCollections =
    "/api/v2/tenants/default_tenant/databases/default_database/collections";

// The first request of a kind: its failures decide the outcome of the whole discovery.
std::expected<json::Value, DiscoverErr> firstJson(std::pmr::memory_resource& arena,
                                                  const Source& src, std::string_view method,
                                                  std::string_view target,
                                                  std::string_view body = {}) {
  // fetch gives nothing on a transport failure (out of memory is thrown instead), which becomes
  // Unreachable; any status other than 200, and a body that is not JSON, both become SourceError.
  auto r = fetch(arena, src, method, target, body);
  if (!r) return std::unexpected(DiscoverErr::Unreachable);
  if (r->status != 200) return std::unexpected(DiscoverErr::SourceError);
  auto v = json::parse(arena, r->body);
  if (!v) return std::unexpected(DiscoverErr::SourceError);
  return *v;
}

// A later request: whatever JSON comes back, whatever its status; nothing when none.
std::optional<json::Value> laterJson(std::pmr::memory_resource& arena, const Source& src,
                                     std::string_view method, std::string_view target,
                                     std::string_view body = {}) {
  // The status is not checked, so an error answer with a JSON body is still returned; callers read
  // counts out of it with at and countOf, which give 0 when the expected path is absent.
  auto r = fetch(arena, src, method, target, body);
  if (!r) return std::nullopt;
  return json::parse(arena, r->body);
}

// Lists indexes through the _cat API in JSON form, keeping the source's order and skipping entries
// without a name, with an empty name or with a name starting with '.'.
Result discoverOpenSearch(std::pmr::memory_resource& arena, const Source& src) {
  auto list = firstJson(arena, src, "GET", "/_cat/indices?format=json");
  if (!list) return std::unexpected(list.error());
  if (!list->isArray()) return std::unexpected(DiscoverErr::SourceError);
  std::vector<Discovered> out;
  for (const json::Value& e : list->arrayRef()) {
    const auto name = json::getStr(e, "index");
    // A dot-prefixed name such as ".internal" is left out, while "logs" is kept.
    if (!name || name->empty() || name->front() == '.') continue;
    // The listing reports docs.count as a string, so it is read through decimalText; a missing
    // value gives 0.
    const auto docs = json::getStr(e, "docs.count");
    out.push_back({.name = *name, .docs = docs ? decimalText(*docs) : 0});
  }
  return out;
}

// The listing request alone decides failure; each named collection then costs one best-effort
// lookup for its points_count, so N collections take N+1 requests.
Result discoverQdrant(std::pmr::memory_resource& arena, const Source& src) {
  auto list = firstJson(arena, src, "GET", "/collections");
  if (!list) return std::unexpected(list.error());
  // A missing "result"/"collections" path, or one that is not an array, is SourceError.
  const auto cols = at(*list, {"result", "collections"});
  if (!cols || !cols->isArray()) return std::unexpected(DiscoverErr::SourceError);
  std::vector<Discovered> out;
  for (const json::Value& e : cols->arrayRef()) {
    const auto name = json::getStr(e, "name");
    if (!name) continue;
    // The name is percent-encoded because it goes into the path; a failed lookup leaves info empty
    // and the count at 0.
    auto info =
        laterJson(arena, src, "GET", cat(arena, {"/collections/", pathEncode(arena, *name)}));
    out.push_back({.name = *name, .docs = countOf(at(info, {"result", "points_count"}))});
  }
  return out;
}

// Counts are addressed by collection id, not by name, so an entry missing either one is skipped.
Result discoverChroma(std::pmr::memory_resource& arena, const Source& src) {
  auto list = firstJson(arena, src, "GET", kChromaCollections);
  if (!list) return std::unexpected(list.error());
  if (!list->isArray()) return std::unexpected(DiscoverErr::SourceError);
  std::vector<Discovered> out;
  for (const json::Value& e : list->arrayRef()) {
    const auto name = json::getStr(e, "name");
    const auto id = json::getStr(e, "id");
    if (!name || !id) continue;
    // The count answer's body is read as decimal text without JSON parsing; only a missing answer
    // gives 0.
    auto r = fetch(arena, src, "GET",
                   cat(arena, {kChromaCollections, "/", pathEncode(arena, *id), "/count"}), {});
    out.push_back({.name = *name, .docs = r ? decimalText(r->body) : 0});
  }
  return out;
}

// Reports exactly one entry: its name comes from a best-effort /indexes listing, falling back to
// "pinecone", and its count from describe_index_stats, whose failure ends the discovery.
Result discoverPinecone(std::pmr::memory_resource& arena, const Source& src) {
  std::string_view name = "pinecone";
  // No answer, a status other than 200, a body that is not JSON, or a first entry that is missing
  // or not a string all leave the name as "pinecone".
  if (auto r = fetch(arena, src, "GET", "/indexes", {}); r && r->status == 200) {
    if (auto v = json::parse(arena, r->body)) {
      const auto list = json::get(*v, "indexes");
      if (list && list->isArray() && !list->arrayRef().empty())
        if (auto s = json::asStr(list->arrayRef().front())) name = *s;
    }
  }
  // An empty JSON object is sent as the body; this is the first request of its kind, so its
  // failure decides the outcome.
  auto stats = firstJson(arena, src, "POST", "/describe_index_stats", "{}");
  if (!stats) return std::unexpected(stats.error());
  std::vector<Discovered> out;
  // A missing, non-integer or negative totalVectorCount gives 0 through countOf.
  out.push_back({.name = name, .docs = countOf(json::get(*stats, "totalVectorCount"))});
  return out;
}

}  // namespace

// For class C the posted body is {"query":"{ Aggregate { C { meta { count } } } }"}, and the count
// is read from data.Aggregate.C[0].meta.count.
uint64_t weaviateCount(std::pmr::memory_resource& arena, const Source& src, std::string_view cls) {
  // Only a GraphQL name can go into the query text; anything else would change the query.
  if (!graphqlName(cls)) return 0;
  json::Value q = json::obj(arena);
  q.objectRef().appendUnique(
      "query", json::str(cat(arena, {"{ Aggregate { ", cls, " { meta { count } } } }"})));
  const auto body = json::stringify(arena, q);
  // A failed stringify is treated as exhausted memory, matching the declared std::bad_alloc.
  if (!body) throw std::bad_alloc();
  auto ans = laterJson(arena, src, "POST", "/v1/graphql", *body);
  const auto per_class = at(ans, {"data", "Aggregate", cls});
  // An absent, non-array or empty per-class answer counts 0, the same as an unreachable source.
  if (!per_class || !per_class->isArray() || per_class->arrayRef().empty()) return 0;
  return countOf(at(per_class->arrayRef().front(), {"meta", "count"}));
}

namespace {

// Class names come from the schema's "classes" list, and each class costs one GraphQL count
// request.
Result discoverWeaviate(std::pmr::memory_resource& arena, const Source& src) {
  auto schema = firstJson(arena, src, "GET", "/v1/schema");
  if (!schema) return std::unexpected(schema.error());
  const auto classes = json::get(*schema, "classes");
  if (!classes || !classes->isArray()) return std::unexpected(DiscoverErr::SourceError);
  std::vector<Discovered> out;
  for (const json::Value& e : classes->arrayRef()) {
    const auto name = json::getStr(e, "class");
    if (!name) continue;
    out.push_back({.name = *name, .docs = weaviateCount(arena, src, *name)});
  }
  return out;
}

// The collections listing is best effort; the core status request is used only when it yields no
// names, and it is the request whose failure decides the outcome.
Result discoverSolr(std::pmr::memory_resource& arena, const Source& src) {
  std::vector<std::string_view> names;
  if (auto r = fetch(arena, src, "GET", "/solr/admin/collections?action=LIST&wt=json", {});
      r && r->status == 200) {
    if (auto v = json::parse(arena, r->body)) {
      const auto cols = json::get(*v, "collections");
      if (cols && cols->isArray())
        for (const json::Value& c : cols->arrayRef())
          if (auto s = json::asStr(c)) names.push_back(*s);
    }
  }
  // Taken both when the collections request failed and when it answered with an empty list.
  if (names.empty()) {
    auto cores = firstJson(arena, src, "GET", "/solr/admin/cores?action=STATUS&wt=json");
    if (!cores) return std::unexpected(cores.error());
    // Core names are the keys of the "status" object; a missing or non-object status gives an
    // empty list, not an error.
    if (const auto st = json::get(*cores, "status"); st && st->isObject())
      for (const json::Member& m : st->objectRef()) names.push_back(m.key);
  }
  std::vector<Discovered> out;
  for (std::string_view n : names) {
    // rows=0 with q=*:* asks only for the match count, read from response.numFound.
    auto ans =
        laterJson(arena, src, "GET",
                  cat(arena, {"/solr/", pathEncode(arena, n), "/select?q=*:*&rows=0&wt=json"}));
    out.push_back({.name = n, .docs = countOf(at(ans, {"response", "numFound"}))});
  }
  return out;
}

}  // namespace

// Dispatches on the source kind; opensearch and elasticsearch share one discovery routine.
std::expected<std::vector<Discovered>, DiscoverErr> discover(std::pmr::memory_resource& arena,
                                                             const Source& src) {
  switch (src.kind) {
    case SourceType::opensearch:
    case SourceType::elasticsearch:
      return discoverOpenSearch(arena, src);
    case SourceType::qdrant:
      return discoverQdrant(arena, src);
    case SourceType::chroma:
      return discoverChroma(arena, src);
    case SourceType::pinecone:
      return discoverPinecone(arena, src);
    case SourceType::weaviate:
      return discoverWeaviate(arena, src);
    case SourceType::solr:
      return discoverSolr(arena, src);
  }
  // Reached only for a kind value outside the enumerators handled above.
  return std::unexpected(DiscoverErr::SourceError);
}

}  // namespace kvl::server::migrate
