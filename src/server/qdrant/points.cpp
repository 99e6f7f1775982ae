// Point routes: upsert, retrieve, delete, count and scroll, plus the id, payload and vector
// rules they share with the search routes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/local.h"
#include "index/docvalues.h"
#include "search/datemath.h"
#include "search/executor.h"
#include "server/qdrant/internal.h"
#include "sync.h"

namespace kvl::server::qdrant {

namespace mp = index::mapping;
using engine::local::Engine;
using engine::local::Err;
using engine::local::IndexState;

// ---- ids, payloads, vectors ----------------------------------------------------------------

std::optional<uint64_t> idNumber(std::string_view id) {
  // A leading zero (or a sign, or an underscore) makes another text of the same number: such
  // an id is a main-port id of its own, answered as the string it is.
  if (id.empty() || (id.size() > 1 && id.front() == '0')) return std::nullopt;
  uint64_t n = 0;
  const auto r = std::from_chars(id.data(), id.data() + id.size(), n);
  if (r.ec != std::errc() || r.ptr != id.data() + id.size() || id.front() == '-' ||
      id.front() == '+')
    return std::nullopt;
  return n;
}

std::optional<std::array<char, 36>> canonicalUuid(std::string_view t) {
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, 36);
  } else if (t.size() == 45 && t.starts_with("urn:uuid:")) {
    t = t.substr(9);
  }
  const bool hyphenated = t.size() == 36;
  if (!hyphenated && t.size() != 32) return std::nullopt;
  std::array<char, 36> out{};
  size_t o = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return std::nullopt;
      out[o++] = '-';
      continue;
    }
    if (!hyphenated && (o == 8 || o == 13 || o == 18 || o == 23)) out[o++] = '-';
    if (c >= '0' && c <= '9') {
      out[o++] = c;
    } else if (c >= 'a' && c <= 'f') {
      out[o++] = c;
    } else if (c >= 'A' && c <= 'F') {
      out[o++] = static_cast<char>(c - 'A' + 'a');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kIdRule = "an id must be an unsigned 64-bit integer or a UUID";

// An integer id's decimal text: a JSON integer from 0, or number text up to 2^64 - 1 (beyond
// the signed range a number arrives as text).
std::optional<std::string_view> integerId(std::pmr::memory_resource& arena, const json::Value& id) {
  if (id.isInt()) {
    if (id.intValue() < 0) return std::nullopt;
    return json::copyText(arena, fmt::format("{}", id.intValue()));
  }
  if (id.isNumberText()) {
    const std::string_view t = id.textValue();
    uint64_t n = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && t.front() != '-' && r.ec == std::errc() && r.ptr == t.data() + t.size())
      return json::copyText(arena, fmt::format("{}", n));
  }
  return std::nullopt;
}

std::string_view uuidText(std::pmr::memory_resource& arena, const std::array<char, 36>& u) {
  return json::copyText(arena, std::string_view(u.data(), u.size()));
}

}  // namespace

std::expected<std::string_view, std::string> writeId(std::pmr::memory_resource& arena,
                                                     const json::Value& id) {
  if (auto n = integerId(arena, id)) return *n;
  if (!id.isString()) return std::unexpected(std::string(kIdRule));
  // Any other string would be a point no client of the peer could name again, and one
  // spelling of a UUID must not make a point beside another spelling's.
  if (auto u = canonicalUuid(id.textValue())) return uuidText(arena, *u);
  return std::unexpected(fmt::format("\"{}\" is not a UUID: {}", id.textValue(), kIdRule));
}

std::expected<IdRef, std::string> readId(std::pmr::memory_resource& arena, const json::Value& id) {
  if (auto n = integerId(arena, id)) return IdRef{.id = *n, .canonical = *n};
  if (!id.isString()) return std::unexpected(std::string(kIdRule));
  const std::string_view s = id.textValue();
  // The document of that number is answered as the number, never as this string.
  if (idNumber(s)) {
    return std::unexpected(
        fmt::format("\"{}\" is an integer id written as a string: send it as a number", s));
  }
  if (auto u = canonicalUuid(s)) {
    const std::string_view canon = uuidText(arena, *u);
    return IdRef{.id = s, .canonical = canon == s ? s : canon};
  }
  return IdRef{.id = s, .canonical = s};
}

std::optional<std::string_view> offsetId(std::pmr::memory_resource& arena, const json::Value& id) {
  if (auto n = integerId(arena, id)) return *n;
  if (id.isString()) return id.textValue();
  return std::nullopt;
}

json::Value idOut(std::pmr::memory_resource& arena, std::string_view id) {
  const auto n = idNumber(id);
  if (!n) return json::str(id);
  if (*n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return json::int_(static_cast<int64_t>(*n));
  // Above the signed range: written as the unsigned number it is.
  return json::Value::numberText(json::copyText(arena, fmt::format("{}", *n)));
}

std::expected<std::pmr::vector<IdRef>, std::string> idList(std::pmr::memory_resource& arena,
                                                           const json::Array& list,
                                                           std::string_view what) {
  std::pmr::vector<IdRef> ids(&arena);
  ids.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto id = readId(arena, list[i]);
    // An id that is none would be left out while the answer reads as if it had been looked at.
    if (!id) return std::unexpected(fmt::format("bad id at {}[{}]: {}", what, i, id.error()));
    ids.push_back(*id);
  }
  return ids;
}

bool idLess(std::string_view a, std::string_view b) {
  const auto na = idNumber(a);
  const auto nb = idNumber(b);
  if (na && nb) return *na < *nb;
  // Numbers come before texts, so that the order stays total when both kinds are mixed
  // (2 < 10 numerically but "10" < "1a" < "2" bytewise would form a cycle).
  if (na || nb) return na.has_value();
  // string_view compares chars as unsigned bytes, a proper prefix first.
  return a < b;
}

namespace {

bool payloadIsNumber(mp::OsType t) {
  switch (t) {
    case mp::OsType::long_:
    case mp::OsType::integer:
    case mp::OsType::short_:
    case mp::OsType::byte:
    case mp::OsType::float_:
    case mp::OsType::double_:
      return true;
    default:
      return false;
  }
}

bool isVectorField(const mp::FieldTable& table, std::string_view name) {
  const mp::FieldDef* f = table.byPath(name);
  return f != nullptr && f->os_type == mp::OsType::knn_vector;
}

// The vector fields of a collection, in mapping order.
std::vector<const mp::FieldDef*> vectorFields(const mp::FieldTable& table) {
  std::vector<const mp::FieldDef*> out;
  for (const mp::FieldDef& f : table.fields)
    if (f.os_type == mp::OsType::knn_vector && !f.dup_col) out.push_back(&f);
  return out;
}

// A list of strings, or why not.
std::expected<std::vector<std::string_view>, std::string> stringList(const json::Value& v,
                                                                     std::string_view what) {
  std::vector<std::string_view> out;
  const json::Array* a = v.asArray();
  if (a == nullptr) return std::unexpected(fmt::format("{} must be a list of strings", what));
  for (const json::Value& e : *a) {
    if (!e.isString()) return std::unexpected(fmt::format("{} must be a list of strings", what));
    out.push_back(e.textValue());
  }
  return out;
}

// A payload selector's key as a path of the source picker, which steps into the objects of a
// list at the list's own path: "a[].b" is "a.b", "a[]" is "a". Any other bracket ("a[0]", a
// "[]" followed by a name) is refused, as dropping it would select other members.
std::expected<std::string_view, std::string> selectorPath(std::pmr::memory_resource& arena,
                                                          std::string_view key) {
  if (key.find_first_of("[]") == std::string_view::npos) return key;
  std::string path;
  path.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == ']' ||
        (key[i] == '[' && (i == 0 || key.compare(i, 2, "[]") != 0 ||
                           (i + 2 < key.size() && key[i + 2] != '.' && key[i + 2] != '[')))) {
      return std::unexpected(fmt::format(
          "with_payload key \"{}\": only [] (every element of a list) may follow a key", key));
    }
    if (key[i] == '[') {
      ++i;  // the "[]" goes; the "." after it (if any) stays
      continue;
    }
    path.push_back(key[i]);
  }
  return json::copyText(arena, path);
}

// stringList of payload keys, each as selectorPath reads it.
std::expected<std::vector<std::string_view>, std::string> selectorList(
    std::pmr::memory_resource& arena, const json::Value& v, std::string_view what) {
  auto keys = stringList(v, what);
  if (!keys) return keys;
  for (std::string_view& k : *keys) {
    auto p = selectorPath(arena, k);
    if (!p) return std::unexpected(p.error());
    k = *p;
  }
  return keys;
}

}  // namespace

std::expected<PointShape, std::string> readPointShape(std::pmr::memory_resource& arena,
                                                      const json::Value& body, bool payload_default,
                                                      const mp::FieldTable& table) {
  PointShape shape{.payload = payload_default};
  if (auto wp = json::get(body, "with_payload"); wp && !wp->isNull()) {
    constexpr std::string_view kForms =
        "with_payload must be a boolean, a list of keys, {\"include\": [...]} or "
        "{\"exclude\": [...]}";
    if (wp->isBool()) {
      shape.payload = wp->boolValue();
    } else if (wp->isArray()) {
      auto keys = selectorList(arena, *wp, "with_payload");
      if (!keys) return std::unexpected(keys.error());
      shape.payload = true;
      shape.include = std::move(*keys);
    } else if (wp->isObject() && wp->objectRef().size() == 1 &&
               (json::get(*wp, "include") || json::get(*wp, "exclude"))) {
      const json::Member& m = *wp->objectRef().begin();
      auto keys = selectorList(arena, m.value, fmt::format("with_payload.{}", m.key));
      if (!keys) return std::unexpected(keys.error());
      shape.payload = true;
      if (m.key == "include")
        shape.include = std::move(*keys);
      else
        shape.exclude = std::move(*keys);
    } else {
      return std::unexpected(std::string(kForms));
    }
  }
  auto wv = json::get(body, "with_vector");
  if (!wv || wv->isNull()) wv = json::get(body, "with_vectors");
  if (wv && !wv->isNull()) {
    if (wv->isBool()) {
      shape.vectors = wv->boolValue();
    } else if (wv->isArray()) {
      auto names = stringList(*wv, "with_vector");
      if (!names) return std::unexpected(names.error());
      for (std::string_view n : *names) {
        if (!isVectorField(table, n))
          return std::unexpected(fmt::format("with_vector: unknown vector name \"{}\"", n));
      }
      shape.vectors = true;
      shape.names = std::move(*names);
    } else {
      return std::unexpected("with_vector must be a boolean or a list of vector names");
    }
  }
  return shape;
}

json::Value payloadOf(std::pmr::memory_resource& arena, const json::Value& source,
                      const mp::FieldTable& table, const PointShape& shape) {
  json::Value out = json::obj(arena);
  // The vectors live beside the payload in the stored source; they are no part of it.
  if (const json::Object* o = source.asObject()) {
    for (const json::Member& m : *o)
      if (!isVectorField(table, m.key)) out.objectRef().appendUnique(m.key, m.value);
  }
  if (!shape.include && shape.exclude.empty()) return out;
  // An empty list of keys keeps none of them.
  if (shape.include && shape.include->empty()) return json::obj(arena);
  return search::executor::pickFields(
      arena, out, shape.include.value_or(std::vector<std::string_view>{}), shape.exclude);
}

void addPayloadAndVectors(std::pmr::memory_resource& arena, json::Value& point,
                          const json::Value& source, const mp::FieldTable& table,
                          const PointShape& shape) {
  if (shape.payload)
    point.objectRef().appendUnique("payload", payloadOf(arena, source, table, shape));
  if (!shape.vectors) return;
  const std::vector<const mp::FieldDef*> fields = vectorFields(table);
  auto wanted = [&](std::string_view name) {
    return !shape.names ||
           std::find(shape.names->begin(), shape.names->end(), name) != shape.names->end();
  };
  // One unnamed vector comes back as the list itself, named ones by name.
  if (fields.size() == 1 && fields[0]->path == "vector") {
    if (!wanted("vector")) return;
    if (auto v = json::get(source, "vector"); v && v->isArray())
      point.objectRef().appendUnique("vector", *v);
    return;
  }
  json::Value named = json::obj(arena);
  for (const mp::FieldDef* f : fields) {
    if (!wanted(f->path)) continue;
    if (auto v = json::get(source, f->path); v && v->isArray())
      named.objectRef().appendUnique(json::copyText(arena, f->path), *v);
  }
  point.objectRef().appendUnique("vector", named);
}

json::Value parseSource(std::pmr::memory_resource& arena, std::string_view text) {
  auto v = json::parse(arena, text);
  return v ? *v : json::obj(arena);
}

std::optional<std::pmr::vector<float>> parseVec(std::pmr::memory_resource& arena,
                                                const json::Value& v) {
  const json::Array* a = v.asArray();
  if (a == nullptr) return std::nullopt;
  std::pmr::vector<float> out(&arena);
  out.reserve(a->size());
  for (const json::Value& e : *a) {
    auto f = json::asF64(e);
    if (!f) return std::nullopt;
    out.push_back(static_cast<float>(*f));
  }
  return out;
}

int32_t readLimit(const json::Value& body, int32_t fallback) {
  const auto v = json::get(body, "limit");
  if (!v || !v->isInt()) return fallback;
  return static_cast<int32_t>(std::clamp<int64_t>(v->intValue(), 1, kMaxLimit));
}

namespace {

// The body of a route whose options are all optional: nothing at all reads as {}. A body that
// is present must parse, so a filter in a malformed body is refused rather than dropped.
std::optional<json::Value> optionalBody(Arena& arena, std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::obj(arena);
  return json::parse(arena, body);
}

json::Value pointOut(Arena& arena, std::string_view id, const json::Value& source,
                     const mp::FieldTable& table, const PointShape& shape) {
  json::Value p = json::obj(arena);
  p.objectRef().appendUnique("id", idOut(arena, id));
  p.objectRef().appendUnique("version", json::int_(0));
  addPayloadAndVectors(arena, p, source, table, shape);
  return p;
}

// Why a point's vector cannot be stored in field `name`; nothing when it can. The store would
// keep a document whose vector it cannot index without one, and report success.
std::optional<std::string> vectorProblem(const mp::FieldTable& table, std::string_view name,
                                         const json::Value& vec) {
  const mp::FieldDef* f = table.byPath(name);
  if (f == nullptr || f->os_type != mp::OsType::knn_vector)
    return fmt::format("unknown vector name \"{}\"", name);
  // A vector field mapped after the collection held points is kept only in the source: no
  // search would ever find a point by it.
  if (!f->hasColumn()) {
    return fmt::format(
        "vector \"{}\" has no vector index (it was mapped after the collection held points); "
        "store these points in a new collection",
        name);
  }
  const json::Array* a = vec.asArray();
  if (a == nullptr) return std::string("vector must be an array of numbers");
  for (const json::Value& e : *a) {
    if (!e.isInt() && !e.isFloat()) return std::string("vector must be an array of numbers");
    // The store keeps 32-bit floats: a number beyond their range would become infinite.
    if (!std::isfinite(static_cast<float>(*json::asF64(e))))
      return std::string("vector values must be finite 32-bit floats");
  }
  if (a->size() != f->dims) return fmt::format("expected dimension {}, got {}", f->dims, a->size());
  return std::nullopt;
}

}  // namespace

// ---- routes --------------------------------------------------------------------------------

void upsertPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                  std::string_view body) {
  const auto parsed = json::parse(arena, body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(body, "bad json"));
  const auto points = json::get(*parsed, "points");
  if (!points) return fail(arena, rsp, 400, "points required");
  if (!points->isArray()) return fail(arena, rsp, 400, "points must be an array");

  std::pmr::vector<Engine::BulkDocIn> docs(&arena);
  {
    auto st = ctx.engine->acquire(name);
    if (!st && st.error() == Err::Unavailable) return failUnpinned(arena, rsp, st.error());
    if (!st) return fail(arena, rsp, 404, engine::local::errName(Err::IndexNotFound));
    const engine::local::Pin pin = std::move(*st);
    const mp::FieldTable& table = pin->snap().table;
    docs.reserve(points->arrayRef().size());
    for (const json::Value& pt : points->arrayRef()) {
      // A point that cannot be stored refuses the whole request: skipping it would report a
      // write that never happened.
      const auto idv = pt.isObject() ? json::get(pt, "id") : std::nullopt;
      std::expected<std::string_view, std::string> id = std::unexpected(std::string(kIdRule));
      if (idv) id = writeId(arena, *idv);
      if (!id)
        return fail(arena, rsp, 400, fmt::format("bad point {}: {}", docs.size(), id.error()));
      if (auto bad = engine::local::docIdProblem(*id))
        return fail(arena, rsp, 400, fmt::format("bad id for point {}: {}", docs.size(), *bad));

      json::Value doc = json::obj(arena);
      if (auto payload = json::get(pt, "payload"); payload && payload->isObject()) {
        for (const json::Member& m : payload->objectRef()) {
          // The vectors are stored beside the payload under their names: a payload member of
          // that name would be lost to the vector, or taken for one.
          if (isVectorField(table, m.key)) {
            return fail(arena, rsp, 400,
                        fmt::format("point {}: payload key \"{}\" is the name of a vector of "
                                    "the collection",
                                    *id, m.key));
          }
          doc.objectRef().appendUnique(m.key, m.value);
        }
      }
      // Every vector is checked before anything is written, so a bad point refuses the whole
      // request rather than landing without its vector.
      auto refuse = [&](const std::string& why) {
        fail(arena, rsp, 400, fmt::format("bad vector for point {}: {}", *id, why));
      };
      if (auto vec = json::get(pt, "vector")) {
        if (vec->isArray()) {
          if (auto bad = vectorProblem(table, "vector", *vec)) return refuse(*bad);
          doc.objectRef().set("vector", *vec);
        } else if (vec->isObject()) {
          for (const json::Member& m : vec->objectRef()) {
            if (auto bad = vectorProblem(table, m.key, m.value)) return refuse(*bad);
            doc.objectRef().set(m.key, m.value);
          }
        }
      }
      // What the store would refuse in one document (a list where its field holds one value,
      // say) refuses the whole batch here, before anything of it is written.
      if (auto bad = index::docvalues::documentProblem(table, doc))
        return fail(arena, rsp, 400, fmt::format("point {} refused: {}", *id, *bad));
      auto text = json::stringify(arena, doc);
      if (!text) throw std::bad_alloc();
      // Payload fields are mapped by the payload indexes a collection declares, never by the
      // points that hold them.
      docs.push_back({.id = *id,
                      .source = *text,
                      .create_only = false,
                      .infer = &index::mapping::inferNothing});
    }
  }

  auto out = ctx.engine->bulkIndexDocs(arena, name, docs);
  if (const std::string_view full = Engine::noSpaceCause(out); !full.empty())
    return fail(arena, rsp, 500, fmt::format("upsert failed: {}", full));
  if (!out) {
    const Err e = out.error();
    if (e == Err::IndexNotFound) return fail(arena, rsp, 404, engine::local::errName(e));
    return failEngine(arena, rsp, e, name, engine::local::errName(e));
  }
  for (const Engine::BulkDocOut& d : *out) {
    if (!d.err) continue;
    // What the store refuses in a document (a payload value its field cannot hold) is the
    // client's to change.
    const bool client = *d.err == Err::BadId || *d.err == Err::BadDocument ||
                        *d.err == Err::BadMapping || *d.err == Err::TooManyFields;
    if (!client) return fail(arena, rsp, 500, "upsert failed for one or more points");
    return fail(arena, rsp, 400,
                fmt::format("point {} refused: {}", d.id,
                            d.reason.empty() ? engine::local::errName(*d.err) : d.reason));
  }
  ok(arena, rsp, operationAnswer(arena));
}

void retrievePoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                    std::string_view body) {
  const auto parsed = json::parse(arena, body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(body, "bad json"));
  const auto ids = json::get(*parsed, "ids");
  if (!ids) return fail(arena, rsp, 400, "ids required");
  if (!ids->isArray()) return fail(arena, rsp, 400, "ids must be an array");

  auto listed = idList(arena, ids->arrayRef(), "ids");
  if (!listed) return fail(arena, rsp, 400, listed.error());
  const std::pmr::vector<IdRef>& wanted = *listed;

  json::Value result = json::arr(arena);
  auto st = ctx.engine->acquire(name);
  if (!st) {
    // A missing collection has no points: the answer is an empty list.
    if (st.error() == Err::Unavailable) return failUnpinned(arena, rsp, st.error());
    return ok(arena, rsp, result);
  }
  const engine::local::Pin pin = std::move(*st);
  const mp::FieldTable& table = pin->snap().table;
  const auto shape = readPointShape(arena, *parsed, true, table);
  if (!shape) return fail(arena, rsp, 400, shape.error());
  // Each id as sent first; the canonical form of a UUID spelt otherwise after it.
  std::pmr::vector<std::string_view> found(&arena);
  std::pmr::vector<std::string_view> sources(&arena);
  found.resize(wanted.size());
  sources.resize(wanted.size());
  for (const bool second : {false, true}) {
    std::pmr::vector<std::string_view> look(&arena);
    std::pmr::vector<size_t> at(&arena);
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (!found[i].empty()) continue;
      if (second && wanted[i].canonical == wanted[i].id) continue;
      look.push_back(second ? wanted[i].canonical : wanted[i].id);
      at.push_back(i);
    }
    if (look.empty()) break;
    auto got = ctx.engine->bulkGetDocs(arena, name, look);
    if (!got) {
      // Any failure but a collection deleted meanwhile must not read as points that are not
      // there.
      const Err e = got.error();
      if (e == Err::Unavailable) return failUnpinned(arena, rsp, e);
      if (e != Err::IndexNotFound) return fail(arena, rsp, 500, engine::local::errName(e));
      return ok(arena, rsp, result);
    }
    for (size_t k = 0; k < look.size(); ++k) {
      if (!(*got)[k]) continue;
      found[at[k]] = look[k];
      sources[at[k]] = (*got)[k]->source;
    }
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (found[i].empty()) continue;
    result.arrayRef().push_back(
        pointOut(arena, found[i], parseSource(arena, sources[i]), table, *shape));
  }
  ok(arena, rsp, result);
}

void deletePoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                  std::string_view body) {
  const auto parsed = json::parse(arena, body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(body, "bad json"));
  const auto points = json::get(*parsed, "points");
  if (!points || !points->isArray())
    return fail(arena, rsp, 400,
                "points list required (filter-based delete: use the OpenSearch dialect)");
  // Ids and a filter together ask for something no reading makes plain (the listed points, or
  // only those of them the filter selects): refused before anything is deleted.
  if (auto filter = json::get(*parsed, "filter"); filter && !filter->isNull())
    return fail(arena, rsp, 400,
                "give either points or filter, not both (points and filter together are not "
                "supported)");

  auto ids = idList(arena, points->arrayRef(), "points");
  if (!ids) return fail(arena, rsp, 400, ids.error());
  // Each id as sent first, then the canonical form of a UUID spelt otherwise when the first
  // named no point. Absent points delete nothing, which is no error; a deletion the engine did
  // not carry out is never answered as completed.
  std::pmr::vector<std::string_view> look(&arena);
  for (const IdRef& r : *ids) look.push_back(r.id);
  for (const bool second : {false, true}) {
    if (look.empty()) break;
    auto gone = ctx.engine->bulkDeleteDocs(arena, name, std::span<const std::string_view>(look));
    if (!gone) return failEngine(arena, rsp, gone.error().err, name, "delete failed");
    std::pmr::vector<std::string_view> again(&arena);
    for (size_t k = 0; k < gone->size(); ++k) {
      const Engine::BulkDelOut& d = (*gone)[k];
      // An id the store cannot hold names no point there is.
      if (d.err && *d.err != Err::BadId)
        return failEngine(arena, rsp, *d.err, name, "delete failed");
      if (!second && !d.deleted && (*ids)[k].canonical != (*ids)[k].id)
        again.push_back((*ids)[k].canonical);
    }
    look = std::move(again);
  }
  json::Value r = json::obj(arena);
  r.objectRef().appendUnique("status", json::str("completed"));
  ok(arena, rsp, r);
}

void countPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                 std::string_view body) {
  const auto parsed = optionalBody(arena, body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(body, "bad json"));
  auto st = ctx.engine->acquire(name);
  if (!st) return failUnpinned(arena, rsp, st.error());
  const engine::local::Pin pin = std::move(*st);

  const StoreFilter f =
      storeFilter(arena, pin->snap().table, json::get(*parsed, "filter"), ctx.limits.max_clauses);
  std::expected<uint64_t, store::Err> n = 0;
  switch (f.kind) {
    case StoreFilter::Kind::refused:
      return fail(arena, rsp, 400, f.text);
    case StoreFilter::Kind::none:
      break;
    case StoreFilter::Kind::all:
      n = pin->coll.docCount();
      break;
    case StoreFilter::Kind::expr:
      n = pin->coll.count({.filter = f.text}, std::numeric_limits<uint64_t>::max());
      break;
  }
  if (!n) return fail(arena, rsp, 404, "collection not found");
  json::Value r = json::obj(arena);
  r.objectRef().appendUnique("count", json::int_(static_cast<int64_t>(*n)));
  ok(arena, rsp, r);
}

namespace {

// A scroll's "order_by": the points holding a number (or instant) at `key`, by that value.
struct OrderBy {
  const mp::FieldDef* field = nullptr;
  bool desc = false;
  std::optional<long double> start_from{};
};

// Reads "order_by" (a key, or {"key", "direction", "start_from"}) against the collection's
// fields; nothing when absent or null, or why it is refused.
std::expected<std::optional<OrderBy>, std::string> readOrderBy(const json::Value& body,
                                                               const mp::FieldTable& table,
                                                               int64_t now_ms) {
  const auto v = json::get(body, "order_by");
  if (!v || v->isNull()) return std::nullopt;
  OrderBy o;
  std::string_view key;
  std::optional<json::Value> start;
  if (v->isString()) {
    key = v->textValue();
  } else if (v->isObject()) {
    for (const json::Member& m : v->objectRef()) {
      if (m.key != "key" && m.key != "direction" && m.key != "start_from")
        return std::unexpected(fmt::format("order_by member \"{}\" is not supported", m.key));
    }
    auto k = json::getStr(*v, "key");
    if (!k) return std::unexpected("order_by needs a string \"key\"");
    key = *k;
    if (auto d = json::get(*v, "direction"); d && !d->isNull()) {
      if (!d->isString() || (d->textValue() != "asc" && d->textValue() != "desc"))
        return std::unexpected("order_by.direction must be \"asc\" or \"desc\"");
      o.desc = d->textValue() == "desc";
    }
    if (auto sf = json::get(*v, "start_from"); sf && !sf->isNull()) start = sf;
  } else {
    return std::unexpected("order_by must be a key or an object with \"key\"");
  }
  const mp::FieldDef* f = table.byPath(key);
  const bool numeric =
      f != nullptr && (payloadIsNumber(f->os_type) || f->os_type == mp::OsType::date);
  if (!numeric || !f->hasColumn()) {
    return std::unexpected(
        fmt::format("order_by needs an integer, float or datetime payload index on \"{}\"", key));
  }
  o.field = f;
  if (start) {
    std::optional<long double> at;
    if (start->isInt()) {
      at = static_cast<long double>(start->intValue());
    } else if (start->isFloat()) {
      at = static_cast<long double>(start->floatValue());
    } else if (start->isString() && f->os_type == mp::OsType::date) {
      if (auto ms =
              search::datemath::parse(start->textValue(), now_ms, search::datemath::Round::down))
        at = static_cast<long double>(*ms);
    }
    if (!at)
      return std::unexpected("order_by.start_from must be a number (or an instant for a datetime)");
    o.start_from = at;
  }
  return o;
}

// One point of an ordered scroll: its id and the value it is placed by.
struct Ordered {
  std::string_view id;
  long double value = 0;
};

// The value a point is placed by: its one value, or of a list the least (ascending) or the
// greatest (descending) of those on the near side of start_from. Nothing when none is.
std::optional<long double> orderValue(std::pmr::memory_resource& mr, const store::DocView& d,
                                      const OrderBy& o) {
  const char* col = o.field->col.c_str();
  std::optional<long double> best;
  auto take = [&](long double x) {
    if (o.start_from && (o.desc ? x > *o.start_from : x < *o.start_from)) return;
    if (!best || (o.desc ? x > *best : x < *best)) best = x;
  };
  if (o.field->is_array) {
    if (auto ints = d.getInt64Array(mr, col)) {
      for (int64_t x : *ints) take(static_cast<long double>(x));
    } else if (auto dbls = d.getFloat64Array(mr, col)) {
      for (double x : *dbls) take(static_cast<long double>(x));
    }
    return best;
  }
  if (auto i = d.getInt64(col))
    take(static_cast<long double>(*i));
  else if (auto i32 = d.getInt32(col))
    take(static_cast<long double>(*i32));
  else if (auto f64 = d.getFloat64(col))
    take(static_cast<long double>(*f64));
  else if (auto f32 = d.getFloat32(col))
    take(static_cast<long double>(*f32));
  return best;
}

json::Value orderValueOut(const mp::FieldDef& f, long double v) {
  if (payloadIsNumber(f.os_type) && f.os_type != mp::OsType::float_ &&
      f.os_type != mp::OsType::double_)
    return json::int_(static_cast<int64_t>(v));
  if (f.os_type == mp::OsType::date) return json::int_(static_cast<int64_t>(v));
  return json::float_(static_cast<double>(v));
}

}  // namespace

void scrollPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                  std::string_view body) {
  const auto parsed = optionalBody(arena, body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(body, "bad json"));
  const json::Value req = *parsed;
  const int32_t limit = readLimit(req, 10);
  const auto offv = json::get(req, "offset");
  const auto offset = offv && !offv->isNull() ? offsetId(arena, *offv) : std::nullopt;
  if (offv && !offv->isNull() && !offset)
    return fail(arena, rsp, 400, "bad offset: an id must be an unsigned 64-bit integer or a UUID");

  auto st = ctx.engine->acquire(name);
  if (!st) return failUnpinned(arena, rsp, st.error());
  const engine::local::Pin pin = std::move(*st);
  const mp::FieldTable& table = pin->snap().table;
  const auto shape = readPointShape(arena, req, true, table);
  if (!shape) return fail(arena, rsp, 400, shape.error());
  const auto order = readOrderBy(req, table, sync::now() / 1000000);
  if (!order) return fail(arena, rsp, 400, order.error());
  // Ordered pages go on from a value ("start_from"), not from a point id.
  if (*order && offset)
    return fail(arena, rsp, 400, "offset cannot be used with order_by (use order_by.start_from)");

  json::Value points = json::arr(arena);
  json::Value next = json::null();
  const StoreFilter f = storeFilter(arena, table, json::get(req, "filter"), ctx.limits.max_clauses);
  if (f.kind == StoreFilter::Kind::refused) return fail(arena, rsp, 400, f.text);
  auto page_out = [&](std::span<const std::string_view> page, auto&& decorate) {
    auto got = ctx.engine->bulkGetDocs(arena, name, page);
    if (!got) return;
    for (size_t i = 0; i < page.size(); ++i) {
      if (!(*got)[i]) continue;
      json::Value p =
          pointOut(arena, page[i], parseSource(arena, (*got)[i]->source), table, *shape);
      decorate(p, i);
      points.arrayRef().push_back(p);
    }
  };
  if (f.kind != StoreFilter::Kind::none && *order) {
    const OrderBy& o = **order;
    const std::string_view col = o.field->col;
    std::string expr = fmt::format("{} is not null", col);
    if (f.kind == StoreFilter::Kind::expr) expr = fmt::format("({}) and {}", f.text, expr);
    const std::string_view outs[] = {col};
    auto found = pin->coll.query({.filter = expr,
                                  .output_fields = std::span<const std::string_view>(outs),
                                  .topk = static_cast<int32_t>(kMaxLimit)});
    if (!found) {
      return fail(arena, rsp, 500,
                  json::copyText(arena, engine::local::publicErrorText(found.error().text)));
    }
    std::pmr::vector<Ordered> rows(&arena);
    rows.reserve(found->count());
    for (size_t i = 0; i < found->count(); ++i) {
      const store::DocView d = found->at(i);
      auto pk = d.pk(arena);
      auto v = pk ? orderValue(arena, d, o) : std::nullopt;
      if (v) rows.push_back({.id = *pk, .value = *v});
    }
    found->deinit();
    // Equal values keep the id order, so a page is the same from one call to the next.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Ordered& a, const Ordered& b) { return idLess(a.id, b.id); });
    std::stable_sort(rows.begin(), rows.end(), [&](const Ordered& a, const Ordered& b) {
      return o.desc ? a.value > b.value : a.value < b.value;
    });
    const size_t end = std::min(rows.size(), static_cast<size_t>(limit));
    std::pmr::vector<std::string_view> page(&arena);
    for (size_t i = 0; i < end; ++i) page.push_back(rows[i].id);
    page_out(page, [&](json::Value& p, size_t i) {
      p.objectRef().appendUnique("order_value", orderValueOut(*o.field, rows[i].value));
    });
  } else if (f.kind != StoreFilter::Kind::none) {
    const std::string_view expr = f.kind == StoreFilter::Kind::expr ? f.text : "_seq >= 0";
    auto found = pin->coll.query({.filter = expr,
                                  // ids only: no column is read
                                  .output_fields = std::span<const std::string_view>(),
                                  .topk = static_cast<int32_t>(kMaxLimit)});
    if (!found) {
      return fail(arena, rsp, 500,
                  json::copyText(arena, engine::local::publicErrorText(found.error().text)));
    }
    std::pmr::vector<std::string_view> ids(&arena);
    ids.reserve(found->count());
    for (size_t i = 0; i < found->count(); ++i)
      if (auto pk = found->at(i).pk(arena)) ids.push_back(*pk);
    found->deinit();
    std::stable_sort(ids.begin(), ids.end(), idLess);

    // The page starts at the first id not before the offset, so an offset point deleted
    // between pages neither restarts the scroll nor skips what follows it.
    size_t start = 0;
    if (offset) {
      start = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), *offset, idLess) -
                                  ids.begin());
    }
    const size_t end = std::min(ids.size(), start + static_cast<size_t>(limit));
    page_out(std::span<const std::string_view>(ids.data() + start, end - start),
             [](json::Value&, size_t) {});
    if (end < ids.size()) next = idOut(arena, ids[end]);
  }
  json::Value r = json::obj(arena);
  r.objectRef().appendUnique("points", points);
  r.objectRef().appendUnique("next_page_offset", next);
  ok(arena, rsp, r);
}

}  // namespace kvl::server::qdrant
