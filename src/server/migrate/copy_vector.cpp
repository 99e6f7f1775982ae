// Copying one Qdrant collection (scroll, 256 points a page) or one Chroma collection (get with
// offsets, 500 records a page) into a local index with an inferred mapping.
#include <string>

#include "server/migrate/migrate.h"
#include "server/migrate/util.h"

namespace kvl::server::migrate {

namespace {

// Must match the "limit":256 and "limit":500 written into the request bodies below.
constexpr uint64_t kQdrantPage = 256;
constexpr uint64_t kChromaPage = 500;
// Only collections under this tenant and database are searched for the requested name.
constexpr std::string_view kChromaCollections =
    "/api/v2/tenants/default_tenant/databases/default_database/collections";

// Translates the source distance name into a space name. A missing distance, or any name besides
// "Dot" and "Euclid", gives cosinesimil.
std::string_view qdrantSpace(const std::optional<json::Value>& distance) {
  const auto d = distance ? json::asStr(*distance) : std::nullopt;
  if (d == "Dot") return "innerproduct";
  if (d == "Euclid") return "l2";
  return "cosinesimil";
}

// Zero for a missing or non-array value, so a record without an embedding leaves the dimension
// unknown.
uint64_t arrayLen(const std::optional<json::Value>& v) {
  return v && v->isArray() ? v->arrayRef().size() : 0;
}

// Reads element i of one of the parallel answer arrays with bounds and type checks. For example, a
// null "metadatas" makes every lookup empty instead of failing.
std::optional<json::Value> elementAt(const std::optional<json::Value>& arr, size_t i) {
  if (!arr || !arr->isArray() || i >= arr->arrayRef().size()) return std::nullopt;
  return arr->arrayRef()[i];
}

}  // namespace

// Collection info supplies the source count, the vector size and the distance. Then scroll pages
// of 256 points with payloads and vectors are read. The first non-empty page creates the target,
// and each next_page_offset is followed until it is null.
bool copyQdrant(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                IndexProgress& p) {
  const std::string_view base = util::cat(arena, {"/collections/", pathEncode(arena, p.name)});
  uint64_t dims = 0;
  std::string_view space;
  {
    std::pmr::monotonic_buffer_resource step(mgr.gpa);
    // Unlike the count calls of other sources, failing to read the collection info stops the copy.
    auto r = fetch(step, src, "GET", base, {});
    if (!r) return setErr(mgr, p, "source unreachable"), false;
    auto v = json::parse(step, r->body);
    const auto result = v ? json::get(*v, "result") : std::nullopt;
    if (!result) return setErr(mgr, p, "bad collection info"), false;
    if (auto c = json::get(*result, "points_count")) setSourceCount(mgr, p, countOf(c));
    // Reads the single vector config. When it has no "size", the dimension falls back to the
    // length of the first point's vector array.
    const auto vectors = util::at(*result, {"config", "params", "vectors"});
    dims = countOf(vectors ? json::get(*vectors, "size") : std::nullopt);
    space = qdrantSpace(vectors ? json::get(*vectors, "distance") : std::nullopt);
  }

  const std::string_view scroll_path = util::cat(arena, {base, "/points/scroll"});
  std::pmr::monotonic_buffer_resource page(mgr.gpa);
  std::string offset;  // compact JSON of the last offset used; empty for the first page
  bool created = false;
  for (uint64_t pages = 1;; ++pages) {
    if (tooManyPages(mgr, p, pages, kQdrantPage)) return false;
    // The offset is inserted as raw JSON text, so a numeric or string offset is sent exactly as
    // the source returned it. For example, offset 42 gives
    // {"limit":256,"with_payload":true,"with_vector":true,"offset":42}.
    std::string body = R"({"limit":256,"with_payload":true,"with_vector":true)";
    if (!offset.empty()) body.append(R"(,"offset":)").append(offset);
    body.push_back('}');
    auto r = fetch(page, src, "POST", scroll_path, body);
    if (!r) return setErr(mgr, p, "points scroll failed"), false;
    if (r->status != 200) return setErr(mgr, p, "source scroll error"), false;
    auto v = json::parse(page, r->body);
    if (!v) return setErr(mgr, p, "bad scroll response"), false;
    const auto result = json::get(*v, "result");
    // A missing or non-object "result" ends the copy as successful.
    if (!result || !result->isObject()) return true;
    const auto points = json::get(*result, "points");
    if (!points || !points->isArray() || points->arrayRef().empty()) return true;
    const json::Array& pts = points->arrayRef();

    if (!created) {
      const auto first_vec = json::get(pts.front(), "vector");
      // The collection's configured size takes priority over the first point's vector length.
      if (dims == 0 && first_vec && first_vec->isArray()) dims = first_vec->arrayRef().size();
      InferredMapping m(page);
      if (dims > 0) m.vector(dims, space);
      if (const auto payload = json::get(pts.front(), "payload"); payload && payload->isObject())
        for (const json::Member& f : payload->objectRef()) m.typedByValue(f.key, f.value);
      if (!createTarget(mgr, page, p, m.body())) return false;
      created = true;
    }

    std::vector<Doc> docs;
    docs.reserve(pts.size());
    for (const json::Value& pt : pts) {
      if (!pt.isObject()) continue;
      // Points whose id idText cannot turn into text are skipped. The payload keys become
      // top-level fields, and the vector is set after them as "vector".
      const auto id = util::idText(page, json::get(pt, "id"));
      if (!id) continue;
      json::Value doc = json::obj(page);
      if (const auto payload = json::get(pt, "payload"); payload && payload->isObject())
        for (const json::Member& f : payload->objectRef()) doc.objectRef().set(f.key, f.value);
      if (const auto vec = json::get(pt, "vector"); vec && vec->isArray())
        doc.objectRef().set("vector", *vec);
      docs.push_back({.id = *id, .source = util::text(page, doc)});
    }
    if (!writeBatch(mgr, page, p, docs)) return false;

    const auto next = json::get(*result, "next_page_offset");
    // A missing or null next offset marks the end of the scroll.
    if (!next || next->isNull()) return true;
    // The offset is kept as its JSON text in a std::string, which survives the page arena release
    // and compares directly with the offset just sent.
    std::string next_text(util::text(page, *next));
    // A source that hands back the offset it was just given would be read forever.
    if (next_text == offset) return setErr(mgr, p, "bad scroll response"), false;
    offset = std::move(next_text);
    docs = {};
    page.release();
  }
}

// The collection id is looked up by name, and the source count comes from the count endpoint.
// Records are then fetched in pages of 500 by numeric offset. The first page creates the target
// with a vector field, a "document" text field and the first record's metadata keys.
bool copyChroma(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                IndexProgress& p) {
  std::string_view id;
  uint64_t dims = 0;
  {
    std::pmr::monotonic_buffer_resource step(mgr.gpa);
    auto r = fetch(step, src, "GET", kChromaCollections, {});
    if (!r) return setErr(mgr, p, "source unreachable"), false;
    auto v = json::parse(step, r->body);
    if (!v) return setErr(mgr, p, "bad collections response"), false;
    std::optional<json::Value> match;
    // The listing must be a JSON array. If several collections share the name, the last one listed
    // is used.
    if (v->isArray())
      for (const json::Value& c : v->arrayRef())
        if (json::getStr(c, "name") == std::optional<std::string_view>(p.name)) match = c;
    const auto cid = match ? json::getStr(*match, "id") : std::nullopt;
    if (!cid) return setErr(mgr, p, "collection not found on source"), false;
    // Copied into the outer arena because the listing's arena is released at the end of the block,
    // while the id is needed to build every path.
    id = json::copyText(arena, *cid);
    dims = countOf(json::get(*match, "dimension"));
  }
  const std::string_view base = util::cat(arena, {kChromaCollections, "/", pathEncode(arena, id)});
  {
    std::pmr::monotonic_buffer_resource step(mgr.gpa);
    if (auto r = fetch(step, src, "GET", util::cat(step, {base, "/count"}), {}))
      setSourceCount(mgr, p, util::decimalText(r->body));
  }

  const std::string_view get_path = util::cat(arena, {base, "/get"});
  std::pmr::monotonic_buffer_resource page(mgr.gpa);
  // Advances by the number of ids returned, including ids skipped below, so skipped records do not
  // shift later pages. For example, 1200 records are read at offsets 0, 500 and 1000, and the
  // request at 1200 returns no ids and ends the copy.
  uint64_t offset = 0;
  bool created = false;
  for (uint64_t pages = 1;; ++pages) {
    if (tooManyPages(mgr, p, pages, kChromaPage)) return false;
    // The include list asks for three arrays parallel to "ids", matched by index.
    const std::string body = R"({"limit":500,"offset":)" + std::to_string(offset) +
                             R"(,"include":["embeddings","metadatas","documents"]})";
    auto r = fetch(page, src, "POST", get_path, body);
    if (!r) return setErr(mgr, p, "get failed"), false;
    if (r->status != 200) return setErr(mgr, p, "source get error"), false;
    auto v = json::parse(page, r->body);
    if (!v) return setErr(mgr, p, "bad get response"), false;
    const auto ids = json::get(*v, "ids");
    if (!ids || !ids->isArray() || ids->arrayRef().empty()) return true;
    const auto embeddings = json::get(*v, "embeddings");
    const auto metadatas = json::get(*v, "metadatas");
    const auto documents = json::get(*v, "documents");

    if (!created) {
      const auto first_emb = elementAt(embeddings, 0);
      // The dimension comes from the first embedding only when the collection entry gave none.
      if (dims == 0) dims = arrayLen(first_emb);
      InferredMapping m(page);
      if (dims > 0) m.vector(dims, "cosinesimil");
      m.field("document", "text", true);
      if (const auto meta = elementAt(metadatas, 0); meta && meta->isObject())
        for (const json::Member& f : meta->objectRef()) m.typedByValue(f.key, f.value);
      if (!createTarget(mgr, page, p, m.body())) return false;
      created = true;
    }

    const json::Array& id_list = ids->arrayRef();
    std::vector<Doc> docs;
    docs.reserve(id_list.size());
    // One index addresses ids, metadatas, documents and embeddings. elementAt turns a short or
    // missing array into an empty value for that record.
    for (size_t i = 0; i < id_list.size(); ++i) {
      const auto rid = json::asStr(id_list[i]);
      if (!rid) continue;
      json::Value doc = json::obj(page);
      if (const auto meta = elementAt(metadatas, i); meta && meta->isObject())
        for (const json::Member& f : meta->objectRef()) doc.objectRef().set(f.key, f.value);
      // Only string documents are stored. A null or otherwise typed document leaves the "document"
      // field absent.
      if (const auto d = elementAt(documents, i); d && d->isString())
        doc.objectRef().set("document", *d);
      if (const auto e = elementAt(embeddings, i); e && e->isArray())
        doc.objectRef().set("vector", *e);
      docs.push_back({.id = *rid, .source = util::text(page, doc)});
    }
    if (!writeBatch(mgr, page, p, docs)) return false;
    offset += id_list.size();
    docs = {};
    page.release();
  }
}

}  // namespace kvl::server::migrate
