// Copying one Pinecone index (list and fetch, 100 ids a page), one Weaviate class (objects after
// the last id, 200 a page) or one Solr collection (cursor mark, 500 documents a page) into a
// local index with an inferred mapping.
#include <string>

#include "server/migrate/migrate.h"
#include "server/migrate/util.h"

namespace kvl::server::migrate {

namespace {

// Page sizes passed to tooManyPages. The requests themselves hard-code the same numbers
// ("limit=100", "limit=200", "rows=500"), so changing a constant alone does not change the page
// the source is asked for.
constexpr uint64_t kPineconePage = 100;
constexpr uint64_t kWeaviatePage = 200;
constexpr uint64_t kSolrPage = 500;

// Maps a source dataType name to a local field type. Any name not listed here, "text[]" for
// example, yields an empty view, and the caller leaves that property out of the mapping.
std::string_view weaviateType(std::string_view data_type) {
  if (data_type == "text") return "text";
  if (data_type == "string" || data_type == "uuid") return "keyword";
  if (data_type == "int") return "long";
  if (data_type == "number") return "double";
  if (data_type == "boolean") return "boolean";
  if (data_type == "date") return "date";
  return {};
}

// Picks a field type from the JSON kind of a value in the first document. Strings become full-text
// fields. Arrays, objects and null yield an empty view, so such fields get no mapping entry.
std::string_view solrType(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Bool:
      return "boolean";
    case json::Kind::Int:
      return "long";
    case json::Kind::Float:
      return "double";
    case json::Kind::String:
      return "text";
    default:
      return {};
  }
}

}  // namespace

// The describe call is best effort and can supply the dimension and the source count. After it,
// each loop pass lists up to 100 ids and fetches those ids. The first non-empty page creates the
// target from its first entry. Then the page is written, and the pass follows the pagination token
// until none comes back.
bool copyPinecone(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                  IndexProgress& p) {
  static_cast<void>(arena);
  // Zero means the dimension is unknown. It is filled from the stats answer, otherwise from the
  // first fetched vector.
  uint64_t dims = 0;
  {
    // A failed or malformed stats answer is not an error: the copy goes on without a count and
    // with the dimension still zero. The block's own arena frees the answer before paging starts.
    std::pmr::monotonic_buffer_resource step(mgr.gpa);
    if (auto r = fetch(step, src, "POST", "/describe_index_stats", "{}")) {
      if (auto v = json::parse(step, r->body); v && v->isObject()) {
        dims = countOf(json::get(*v, "dimension"));
        if (auto c = json::get(*v, "totalVectorCount")) setSourceCount(mgr, p, countOf(c));
      }
    }
  }

  // One arena serves every page and is released at the end of each pass. Anything that must
  // outlive a pass, such as the token, is kept in a std::string instead.
  std::pmr::monotonic_buffer_resource page(mgr.gpa);
  std::string token;  // the pagination token just used; empty for the first page
  bool created = false;
  for (uint64_t pages = 1;; ++pages) {
    if (tooManyPages(mgr, p, pages, kPineconePage)) return false;
    std::string list_target = "/vectors/list?limit=100";
    // The token from the previous list answer is percent-encoded into the query. The first request
    // has no token.
    if (!token.empty()) list_target.append("&paginationToken=").append(pathEncode(page, token));
    auto lr = fetch(page, src, "GET", list_target, {});
    if (!lr) return setErr(mgr, p, "list failed (needs the serverless /vectors/list API)"), false;
    if (lr->status != 200) return setErr(mgr, p, "source list error"), false;
    auto list = json::parse(page, lr->body);
    if (!list) return setErr(mgr, p, "bad list response"), false;
    const auto listed = json::get(*list, "vectors");
    // A missing or empty id list ends the copy as successful. If that happens on the first page,
    // createTarget is never called.
    if (!listed || !listed->isArray() || listed->arrayRef().empty()) return true;

    // Builds one fetch target for the whole page, e.g. "/vectors/fetch?ids=a&ids=b". Entries
    // without a string id are left out.
    std::string fetch_target = "/vectors/fetch?";
    bool first = true;
    for (const json::Value& e : listed->arrayRef()) {
      const auto id = json::getStr(e, "id");
      if (!id) continue;
      fetch_target.append(first ? "ids=" : "&ids=").append(pathEncode(page, *id));
      first = false;
    }
    auto fr = fetch(page, src, "GET", fetch_target, {});
    // An error answer must not pass for a page without vectors: the copy would end "done"
    // with documents missing.
    if (!fr || fr->status != 200) return setErr(mgr, p, "fetch failed"), false;
    auto fetched = json::parse(page, fr->body);
    if (!fetched) return setErr(mgr, p, "bad fetch response"), false;
    const auto vectors = json::get(*fetched, "vectors");
    // An answer without a "vectors" object ends the copy as successful.
    if (!vectors || !vectors->isObject()) return true;
    const json::Object& vecs = vectors->objectRef();

    // The mapping comes only from the first member of the first fetched page. Metadata keys that
    // first appear in later vectors do not shape the mapping.
    if (!created) {
      const std::optional<json::Value> first_entry =
          vecs.empty() ? std::nullopt : std::optional<json::Value>(vecs.begin()->value);
      // The stats dimension takes priority. The first vector's length counts only when stats gave
      // zero, e.g. a failed stats call and 1536 values give dims 1536.
      if (dims == 0 && first_entry) {
        const auto values = json::get(*first_entry, "values");
        if (values && values->isArray()) dims = values->arrayRef().size();
      }
      InferredMapping m(page);
      // With the dimension still zero, no vector field is mapped. The space is always cosinesimil
      // because no metric is read from the source.
      if (dims > 0) m.vector(dims, "cosinesimil");
      if (first_entry)
        if (const auto meta = json::get(*first_entry, "metadata"); meta && meta->isObject())
          for (const json::Member& f : meta->objectRef()) m.typedByValue(f.key, f.value);
      if (!createTarget(mgr, page, p, m.body())) return false;
      created = true;
    }

    std::vector<Doc> docs;
    docs.reserve(vecs.size());
    for (const json::Member& e : vecs) {
      json::Value doc = json::obj(page);
      // Metadata keys become top-level source fields. The "values" array is set after them under
      // the key "vector".
      if (const auto meta = json::get(e.value, "metadata"); meta && meta->isObject())
        for (const json::Member& f : meta->objectRef()) doc.objectRef().set(f.key, f.value);
      if (const auto values = json::get(e.value, "values"); values && values->isArray())
        doc.objectRef().set("vector", *values);
      // The document id is the key under which the fetch answer returned the vector.
      docs.push_back({.id = e.key, .source = util::text(page, doc)});
    }
    if (!writeBatch(mgr, page, p, docs)) return false;

    // A missing or non-string "pagination.next" ends the copy as successful.
    const auto next = util::at(*list, {"pagination", "next"});
    const auto next_token = next ? json::asStr(*next) : std::nullopt;
    if (!next_token) return true;
    // A source that hands back the token it was just given would be read forever.
    if (*next_token == token) return setErr(mgr, p, "bad list response"), false;
    // The token is copied out because next_token points into the page arena, which is released
    // just below.
    token.assign(*next_token);
    // Drops the docs, whose sources live in the page arena, before that arena is released.
    docs = {};
    page.release();
  }
}

// The class schema gives the typed fields, and the object count bounds the paging. After that,
// each pass asks for 200 objects after the last id seen. The first non-empty page creates the
// target from the schema fields and the first object's vector length.
bool copyWeaviate(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                  IndexProgress& p) {
  const std::string_view name = p.name;
  // The schema's properties in order, as (name, type) pairs kept across pages.
  std::vector<std::pair<std::string, std::string_view>> schema_fields;
  {
    std::pmr::monotonic_buffer_resource step(mgr.gpa);
    auto r = fetch(step, src, "GET", "/v1/schema", {});
    if (!r) return setErr(mgr, p, "source unreachable"), false;
    auto v = json::parse(step, r->body);
    if (!v) return setErr(mgr, p, "bad schema response"), false;
    const auto classes = json::get(*v, "classes");
    if (classes && classes->isArray()) {
      for (const json::Value& c : classes->arrayRef()) {
        // A class entry without a string "class" never matches, because an empty optional differs
        // from the wrapped name.
        if (json::getStr(c, "class") != std::optional<std::string_view>(name)) continue;
        const auto props = json::get(c, "properties");
        if (!props || !props->isArray()) continue;
        for (const json::Value& prop : props->arrayRef()) {
          const auto pname = json::getStr(prop, "name");
          if (!pname) continue;
          // A property without a usable dataType is treated as text. Only the first element of a
          // dataType array is looked at.
          std::string_view dt = "text";
          if (const auto types = json::get(prop, "dataType");
              types && types->isArray() && !types->arrayRef().empty())
            dt = json::asStr(types->arrayRef().front()).value_or("text");
          const std::string_view t = weaviateType(dt);
          // The name is copied because the schema answer lives in the block's arena. The type is a
          // view of a literal returned by weaviateType, so it outlives the block.
          if (!t.empty()) schema_fields.emplace_back(std::string(*pname), t);
        }
      }
    }
  }

  {
    // The count bounds the paging, as for every other source kind.
    std::pmr::monotonic_buffer_resource step(mgr.gpa);
    setSourceCount(mgr, p, weaviateCount(step, src, name));
  }

  // Kept in the outer arena because every page's target starts from it. "limit=200" must agree
  // with kWeaviatePage for the short-page test below.
  const std::string_view first_target = util::cat(
      arena, {"/v1/objects?class=", pathEncode(arena, name), "&limit=200&include=vector"});
  std::pmr::monotonic_buffer_resource page(mgr.gpa);
  std::string last_id;
  bool created = false;
  for (uint64_t pages = 1;; ++pages) {
    if (tooManyPages(mgr, p, pages, kWeaviatePage)) return false;
    // Later pages append the last id seen, e.g. first_target + "&after=x" after a page that ended
    // with id "x".
    const std::string_view target =
        last_id.empty() ? first_target
                        : util::cat(page, {first_target, "&after=", pathEncode(page, last_id)});
    auto r = fetch(page, src, "GET", target, {});
    if (!r) return setErr(mgr, p, "objects fetch failed"), false;
    if (r->status != 200) return setErr(mgr, p, "source objects error"), false;
    auto v = json::parse(page, r->body);
    if (!v) return setErr(mgr, p, "bad objects response"), false;
    const auto objects = json::get(*v, "objects");
    // An empty page ends the copy. On the first page that means createTarget is never called.
    if (!objects || !objects->isArray() || objects->arrayRef().empty()) return true;
    const json::Array& objs = objects->arrayRef();

    if (!created) {
      InferredMapping m(page);
      for (const auto& [fname, ftype] : schema_fields) m.field(fname, ftype);
      // The vector field is sized from the first object's vector. If that object has none, the
      // mapping gets no vector field.
      if (const auto vec = json::get(objs.front(), "vector");
          vec && vec->isArray() && !vec->arrayRef().empty())
        m.vector(vec->arrayRef().size(), "cosinesimil");
      if (!createTarget(mgr, page, p, m.body())) return false;
      created = true;
    }

    // Remembers the cursor this request used, so the code can tell whether the page moved it.
    const std::string used = last_id;
    std::vector<Doc> docs;
    docs.reserve(objs.size());
    for (const json::Value& o : objs) {
      const auto id = json::getStr(o, "id");
      // Objects without an id are skipped and do not move the cursor.
      if (!id) continue;
      json::Value doc = json::obj(page);
      if (const auto props = json::get(o, "properties"); props && props->isObject())
        for (const json::Member& f : props->objectRef()) doc.objectRef().set(f.key, f.value);
      if (const auto vec = json::get(o, "vector"); vec && vec->isArray())
        doc.objectRef().set("vector", *vec);
      docs.push_back({.id = *id, .source = util::text(page, doc)});
      last_id.assign(*id);
    }
    if (!writeBatch(mgr, page, p, docs)) return false;
    // A page shorter than 200 is taken as the last one, which saves a request. For example, 450
    // objects take pages of 200, 200 and 50, and the copy stops after the third.
    if (objs.size() < kWeaviatePage || last_id.empty()) return true;
    // A full page without a new id would ask for the same page again.
    if (last_id == used) return setErr(mgr, p, "bad objects response"), false;
    docs = {};
    page.release();
  }
}

// Reads the count with a zero-row query. Then it pages with cursor marks over a sort on id, and
// stops when the source returns the mark it was given.
bool copySolr(Manager& mgr, std::pmr::memory_resource& arena, const Source& src, IndexProgress& p) {
  const std::string_view base = util::cat(arena, {"/solr/", pathEncode(arena, p.name), "/select"});
  {
    std::pmr::monotonic_buffer_resource step(mgr.gpa);
    // The count is best effort: an unreachable or malformed answer leaves it unset.
    if (auto r = fetch(step, src, "GET", util::cat(step, {base, "?q=*:*&rows=0&wt=json"}), {})) {
      if (auto v = json::parse(step, r->body))
        if (const auto response = json::get(*v, "response"); response && response->isObject())
          if (auto n = json::get(*response, "numFound")) setSourceCount(mgr, p, countOf(n));
    }
  }

  std::pmr::monotonic_buffer_resource page(mgr.gpa);
  // "*" is the Solr cursor mark that starts from the beginning.
  std::string cursor = "*";
  bool created = false;
  for (uint64_t pages = 1;; ++pages) {
    if (tooManyPages(mgr, p, pages, kSolrPage)) return false;
    // Cursor paging needs a sort that includes the unique key, hence "sort=id asc". "rows=500"
    // matches kSolrPage.
    const std::string_view target = util::cat(
        page,
        {base, "?q=*:*&rows=500&sort=id+asc&cursorMark=", urlEncode(page, cursor), "&wt=json"});
    auto r = fetch(page, src, "GET", target, {});
    if (!r) return setErr(mgr, p, "source unreachable"), false;
    if (r->status != 200)
      return setErr(mgr, p, "source select error (needs a sortable id field)"), false;
    auto v = json::parse(page, r->body);
    if (!v) return setErr(mgr, p, "bad select response"), false;
    const auto response = json::get(*v, "response");
    // An answer without a "response" object ends the copy as successful.
    if (!response || !response->isObject()) return true;
    const auto found = json::get(*response, "docs");
    if (!found || !found->isArray() || found->arrayRef().empty()) return true;
    const json::Array& list = found->arrayRef();

    if (!created) {
      InferredMapping m(page);
      // Fields come from the first document only. Empty keys, keys starting with '_' and the id
      // are skipped, as are values for which solrType gives no type, such as arrays.
      if (const json::Object* first = list.front().asObject())
        for (const json::Member& f : *first) {
          if (f.key.empty() || f.key.front() == '_' || f.key == "id") continue;
          if (const std::string_view t = solrType(f.value); !t.empty()) m.field(f.key, t);
        }
      if (!createTarget(mgr, page, p, m.body())) return false;
      created = true;
    }

    std::vector<Doc> docs;
    docs.reserve(list.size());
    for (const json::Value& d : list) {
      if (!d.isObject()) continue;
      // Documents without an id that idText can turn into text are skipped.
      const auto id = util::idText(page, json::get(d, "id"));
      if (!id) continue;
      json::Value doc = json::obj(page);
      for (const json::Member& f : d.objectRef())
        if (f.key != "id" && f.key != "_version_") doc.objectRef().appendUnique(f.key, f.value);
      docs.push_back({.id = *id, .source = util::text(page, doc)});
    }
    if (!writeBatch(mgr, page, p, docs)) return false;

    // Solr repeats the same cursor mark once no documents remain, so an unchanged mark is the
    // normal end, as are a missing or empty one.
    const auto next = json::getStr(*v, "nextCursorMark");
    if (!next || next->empty() || *next == cursor) return true;
    // Copied because next views the page arena, which is released below.
    cursor.assign(*next);
    docs = {};
    page.release();
  }
}

}  // namespace kvl::server::migrate
