// Copying one index of an OpenSearch or Elasticsearch server: its mapping and analysis settings,
// then its documents through a scroll, 500 hits a page.
#include <algorithm>
#include <string>

#include "index/docvalues.h"
#include "index/mapping.h"
#include "server/migrate/migrate.h"
#include "server/migrate/util.h"

namespace kvl::server::migrate {

namespace {

constexpr uint64_t kPage = 500;

// The analysis settings of a settings answer, top-level or under "index" (the usual layout).
std::optional<json::Value> analysisOf(const json::Value& answer, std::string_view name) {
  const auto settings = util::at(answer, {name, "settings"});
  if (!settings || !settings->isObject()) return std::nullopt;
  if (auto a = json::get(*settings, "analysis")) return a;
  return util::at(*settings, {"index", "analysis"});
}

// Whether the field kind takes "array": true (keyword and number fields).
bool takesArrayFlag(std::string_view type) {
  return index::mapping::arrayCapable(index::mapping::parseOsType(type));
}

// The source allows a list in any field; here a field holds one value unless its mapping says
// "array": true. Every keyword or number field that holds a list in one of `hits` (the first
// page) gets the flag, so those documents can be written. `props` is changed in place.
void markListFields(std::pmr::memory_resource& arena, json::Value& props, std::string_view prefix,
                    const json::Array& hits) {
  json::Object* o = props.asObject() != nullptr ? &props.objectRef() : nullptr;
  if (o == nullptr) return;
  for (json::Member& m : *o) {
    if (!m.value.isObject()) continue;
    const std::string_view path = prefix.empty() ? m.key : util::cat(arena, {prefix, ".", m.key});
    if (json::Value* sub = m.value.objectRef().find("properties"); sub != nullptr) {
      markListFields(arena, *sub, path, hits);
      continue;
    }
    const auto type = json::getStr(m.value, "type");
    if (!type || !takesArrayFlag(*type) || json::get(m.value, "array")) continue;
    const bool listed = std::ranges::any_of(hits, [&](const json::Value& h) {
      const auto source = json::get(h, "_source");
      const auto v = source ? index::docvalues::lookupPath(*source, path) : std::nullopt;
      return v && v->isArray() && std::ranges::any_of(v->arrayRef(), [](const json::Value& e) {
               return e.isString() || e.isInt() || e.isFloat() || e.isBool();
             });
    });
    if (listed) m.value.objectRef().set("array", json::boolean(true));
  }
}

}  // namespace

bool copyOpenSearch(Manager& mgr, std::pmr::memory_resource& arena, const Source& src,
                    IndexProgress& p) {
  const std::string_view name = p.name;
  const std::string_view base = util::cat(arena, {"/", pathEncode(arena, name)});

  if (auto r = fetch(arena, src, "GET", util::cat(arena, {base, "/_count"}), {})) {
    if (auto v = json::parse(arena, r->body); v && v->isObject())
      if (auto c = json::get(*v, "count")) setSourceCount(mgr, p, countOf(c));
  }

  // The creation body: the source's mapping, and its analysis settings when it has any. It is
  // made once the first page is in hand, whose documents tell which fields hold lists.
  std::pmr::monotonic_buffer_resource step(mgr.gpa);
  auto mr = fetch(step, src, "GET", util::cat(step, {base, "/_mapping"}), {});
  if (!mr) return setErr(mgr, p, "source unreachable"), false;
  auto mv = json::parse(step, mr->body);
  if (!mv) return setErr(mgr, p, "bad mapping response"), false;
  const auto entry = json::get(*mv, name);
  if (!entry) return setErr(mgr, p, "index missing in mapping response"), false;

  // One page in memory at a time: the page arena is released once its documents are written,
  // and only the scroll id is carried to the next request.
  std::pmr::monotonic_buffer_resource page(mgr.gpa);
  std::optional<transport::SmallResp> r =
      fetch(page, src, "POST", util::cat(page, {base, "/_search?scroll=2m"}),
            R"({"size":500,"query":{"match_all":{}}})");
  if (!r) return setErr(mgr, p, "scroll open failed"), false;
  if (r->status != 200) return setErr(mgr, p, "source scroll error"), false;

  {
    json::Value body = json::obj(step);
    auto m = json::get(*entry, "mappings");
    if (m && m->isObject()) {
      auto first = json::parse(step, r->body);
      const auto hits = first ? util::at(*first, {"hits", "hits"}) : std::nullopt;
      json::Value* props = m->objectRef().find("properties");
      if (props != nullptr && hits && hits->isArray())
        markListFields(step, *props, "", hits->arrayRef());
    }
    body.objectRef().appendUnique("mappings", m ? *m : json::obj(step));
    if (auto s = fetch(step, src, "GET", util::cat(step, {base, "/_settings"}), {})) {
      if (auto sv = json::parse(step, s->body)) {
        if (auto a = analysisOf(*sv, name)) {
          json::Value settings = json::obj(step);
          settings.objectRef().appendUnique("analysis", *a);
          body.objectRef().appendUnique("settings", settings);
        }
      }
    }
    if (!createTarget(mgr, step, p, body)) return false;
  }
  step.release();

  std::string scroll_id;
  for (uint64_t pages = 1;; ++pages) {
    if (tooManyPages(mgr, p, pages, kPage)) return false;
    auto v = json::parse(page, r->body);
    if (!v) return setErr(mgr, p, "bad scroll response"), false;
    const auto hits = util::at(*v, {"hits", "hits"});
    if (!hits || !hits->isArray() || hits->arrayRef().empty()) return true;
    std::vector<Doc> docs;
    docs.reserve(hits->arrayRef().size());
    for (const json::Value& h : hits->arrayRef()) {
      const auto id = json::getStr(h, "_id");
      const auto source = json::get(h, "_source");
      if (!id || !source) continue;
      docs.push_back({.id = *id, .source = util::text(page, *source)});
    }
    if (!writeBatch(mgr, page, p, docs)) return false;
    const auto next = json::getStr(*v, "_scroll_id");
    if (!next) return true;
    scroll_id.assign(*next);
    docs = {};
    page.release();
    json::Value body = json::obj(page);
    body.objectRef().appendUnique("scroll", json::str("2m"));
    body.objectRef().appendUnique("scroll_id", json::str(scroll_id));
    r = fetch(page, src, "POST", "/_search/scroll", util::text(page, body));
    if (!r) return setErr(mgr, p, "scroll continuation failed"), false;
    if (r->status != 200) return setErr(mgr, p, "source scroll error"), false;
  }
}

}  // namespace kvl::server::migrate
