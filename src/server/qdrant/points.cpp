// Point routes: upsert, retrieve, delete, count and scroll, plus the id, payload and vector
// rules they share with the search routes.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "engine/local.h"
#include "server/qdrant/internal.h"

namespace kvl::server::qdrant {

namespace mp = index::mapping;
using engine::local::Engine;
using engine::local::Err;
using engine::local::IndexState;

// ---- ids, payloads, vectors ----------------------------------------------------------------

std::optional<std::string_view> idToString(std::pmr::memory_resource& arena,
                                           const json::Value& id) {
  // Numeric ids are unsigned 64-bit: a negative number, or one past 2^64 - 1 (which arrives as
  // number text), is no id.
  if (id.isInt()) {
    if (id.intValue() < 0) return std::nullopt;
    return json::copyText(arena, fmt::format("{}", id.intValue()));
  }
  if (id.isString()) return id.textValue();
  if (id.isNumberText()) {
    const std::string_view t = id.textValue();
    uint64_t n = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), n);
    if (!t.empty() && t.front() != '-' && r.ec == std::errc() && r.ptr == t.data() + t.size())
      return json::copyText(arena, fmt::format("{}", n));
  }
  return std::nullopt;
}

std::optional<IdNumber> idNumber(std::string_view id) {
  size_t i = 0;
  bool neg = false;
  if (i < id.size() && (id[i] == '+' || id[i] == '-')) neg = id[i++] == '-';
  if (i == id.size()) return std::nullopt;
  // Magnitude as unsigned, so that both the most negative signed and the largest unsigned
  // 64-bit numbers fit.
  uint64_t mag = 0;
  bool prev_digit = false;
  for (; i < id.size(); ++i) {
    const char c = id[i];
    if (c == '_') {
      if (!prev_digit || i + 1 == id.size()) return std::nullopt;
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (mag > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
    prev_digit = true;
  }
  if (!prev_digit) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMaxPos + 1) return std::nullopt;
    return -static_cast<IdNumber>(mag);
  }
  return static_cast<IdNumber>(mag);
}

json::Value idOut(std::pmr::memory_resource& arena, std::string_view id) {
  const auto n = idNumber(id);
  if (!n) return json::str(id);
  if (*n <= std::numeric_limits<int64_t>::max()) return json::int_(static_cast<int64_t>(*n));
  // Above the signed range: written as the unsigned number it is.
  return json::Value::numberText(
      json::copyText(arena, fmt::format("{}", static_cast<uint64_t>(*n))));
}

std::expected<std::pmr::vector<std::string_view>, std::string> idList(
    std::pmr::memory_resource& arena, const json::Array& list, std::string_view what) {
  std::pmr::vector<std::string_view> ids(&arena);
  ids.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    auto id = idToString(arena, list[i]);
    // An id that is none would be left out while the answer reads as if it had been looked at.
    if (!id) {
      return std::unexpected(fmt::format(
          "bad id at {}[{}]: an id must be an unsigned 64-bit integer or a string", what, i));
    }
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

json::Value payloadOf(std::pmr::memory_resource& arena, const json::Value& source) {
  json::Value out = json::obj(arena);
  if (const json::Object* o = source.asObject()) {
    for (const json::Member& m : *o)
      if (m.key != "vector") out.objectRef().appendUnique(m.key, m.value);
  }
  return out;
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

json::Value pointOut(Arena& arena, std::string_view id, const json::Value& source) {
  json::Value p = json::obj(arena);
  p.objectRef().appendUnique("id", idOut(arena, id));
  p.objectRef().appendUnique("version", json::int_(0));
  p.objectRef().appendUnique("payload", payloadOf(arena, source));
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
      const auto id = idv ? idToString(arena, *idv) : std::nullopt;
      if (!id) {
        return fail(arena, rsp, 400,
                    fmt::format("bad point {}: an id must be an unsigned 64-bit integer or a "
                                "string",
                                docs.size()));
      }
      if (auto bad = engine::local::docIdProblem(*id))
        return fail(arena, rsp, 400, fmt::format("bad id for point {}: {}", docs.size(), *bad));

      json::Value doc = json::obj(arena);
      if (auto payload = json::get(pt, "payload"); payload && payload->isObject()) {
        for (const json::Member& m : payload->objectRef())
          doc.objectRef().appendUnique(m.key, m.value);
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
      auto text = json::stringify(arena, doc);
      if (!text) throw std::bad_alloc();
      docs.push_back({.id = *id, .source = *text, .create_only = false});
    }
  }

  auto out = ctx.engine->bulkIndexDocs(arena, name, docs);
  if (const std::string_view full = Engine::noSpaceCause(out); !full.empty())
    return fail(arena, rsp, 500, fmt::format("upsert failed: {}", full));
  if (!out) {
    const Err e = out.error();
    return fail(arena, rsp, e == Err::IndexNotFound ? 404 : 500, engine::local::errName(e));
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
  const std::pmr::vector<std::string_view>& wanted = *listed;

  json::Value result = json::arr(arena);
  auto got = ctx.engine->bulkGetDocs(arena, name, wanted);
  if (!got) {
    // A missing collection has no points: the answer is an empty list. Any other failure must
    // not read as points that are not there.
    const Err e = got.error();
    if (e == Err::Unavailable) return failUnpinned(arena, rsp, e);
    if (e != Err::IndexNotFound) return fail(arena, rsp, 500, engine::local::errName(e));
    return ok(arena, rsp, result);
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!(*got)[i]) continue;
    result.arrayRef().push_back(pointOut(arena, wanted[i], parseSource(arena, (*got)[i]->source)));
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

  auto ids = idList(arena, points->arrayRef(), "points");
  if (!ids) return fail(arena, rsp, 400, ids.error());
  // Absent points and an absent collection delete nothing; neither is an error here.
  (void)ctx.engine->bulkDeleteDocs(arena, name, std::span<const std::string_view>(*ids));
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

void scrollPoints(Ctx& ctx, Arena& arena, http::Responder rsp, std::string_view name,
                  std::string_view body) {
  const auto parsed = optionalBody(arena, body);
  if (!parsed) return fail(arena, rsp, 400, json::notParsedReason(body, "bad json"));
  const json::Value req = *parsed;
  const int32_t limit = readLimit(req, 10);
  const auto offv = json::get(req, "offset");
  const auto offset = offv && !offv->isNull() ? idToString(arena, *offv) : std::nullopt;
  if (offv && !offv->isNull() && !offset)
    return fail(arena, rsp, 400,
                "bad offset: an id must be an unsigned 64-bit integer or a string");
  const bool with_vector = json::get(req, "with_vector").and_then(json::asBool).value_or(false);

  auto st = ctx.engine->acquire(name);
  if (!st) return failUnpinned(arena, rsp, st.error());
  const engine::local::Pin pin = std::move(*st);

  json::Value points = json::arr(arena);
  json::Value next = json::null();
  const StoreFilter f =
      storeFilter(arena, pin->snap().table, json::get(req, "filter"), ctx.limits.max_clauses);
  if (f.kind == StoreFilter::Kind::refused) return fail(arena, rsp, 400, f.text);
  if (f.kind != StoreFilter::Kind::none) {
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
    const std::span<const std::string_view> page(ids.data() + start, end - start);
    if (auto got = ctx.engine->bulkGetDocs(arena, name, page)) {
      for (size_t i = 0; i < page.size(); ++i) {
        if (!(*got)[i]) continue;
        const json::Value source = parseSource(arena, (*got)[i]->source);
        json::Value p = pointOut(arena, page[i], source);
        if (with_vector) {
          if (auto vec = json::get(source, "vector")) p.objectRef().appendUnique("vector", *vec);
        }
        points.arrayRef().push_back(p);
      }
    }
    if (end < ids.size()) next = idOut(arena, ids[end]);
  }
  json::Value r = json::obj(arena);
  r.objectRef().appendUnique("points", points);
  r.objectRef().appendUnique("next_page_offset", next);
  ok(arena, rsp, r);
}

}  // namespace kvl::server::qdrant
