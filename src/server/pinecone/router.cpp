// The Pinecone listener's entry: the scoped-key check, the route table, the shared answer
// helpers and the query-string reader.
#include <memory>
#include <new>

#include "server/pinecone/internal.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::pinecone {

namespace {

// The error class is ignored; every error body is just {"code": status, "message": text}.
json::Value errorBody(std::pmr::memory_resource& arena, uint16_t status,
                      std::string_view message, std::string_view /*cls*/) {
  json::Value body = json::obj(arena);
  auto& o = body.objectRef();
  o.appendUnique("code", json::int_(status));
  o.appendUnique("message", json::str(message));
  return body;
}

// One Ctx per listener, filled from the launcher configuration: the served index, its metric,
// search limits and request time-out; dialects::own takes ownership of it.
dialects::OwnedCtx makeCtx(const dialects::Launcher::Config& cfg) {
  auto c = std::make_unique<Ctx>();
  c->engine = cfg.engine;
  c->index_name = cfg.pinecone_index;
  c->metric = cfg.pinecone_metric;
  c->limits = cfg.search_limits;
  c->request_timeout_s = cfg.request_timeout_s;
  return dialects::own(std::move(c));
}

}  // namespace

constinit const dialects::Shape kShape{
    .wrap = nullptr, .error = &errorBody, .out_of_memory = kOutOfMemoryBody};

// Registers the listener: its port comes from Settings::pinecone_port, keys arrive in the Api-Key
// header, and dispatchAs routes requests to dispatch with this Ctx.
constinit const dialects::Row kRow{.kind = dialects::Kind::pinecone,
                                   .name = "pinecone",
                                   .port_setting = &config::Settings::pinecone_port,
                                   .key_header = "Api-Key",
                                   .make = &makeCtx,
                                   .dispatch = &dialects::dispatchAs<Ctx, &dispatch>,
                                   .shape = &kShape,
                                   .gated = true};

json::Value metadataOf(std::pmr::memory_resource& arena, const json::Value& source) {
  json::Value out = json::obj(arena);
  const json::Object* src = source.asObject();
  if (src == nullptr) return out;
  auto& o = out.objectRef();
  o.reserve(src->size());
  for (const json::Member& m : *src) {
    // Members keep their stored order; only the vector and the namespace member are left out.
    if (m.key == kVectorField || m.key == kNsField) continue;
    o.appendUnique(m.key, m.value);
  }
  return out;
}

void jerrUnpinned(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e,
                  std::string_view missing) {
  // Every error except Unavailable is answered as a missing index, so the caller's `missing` text
  // is used.
  if (e != engine::local::Err::Unavailable) e = engine::local::Err::IndexNotFound;
  const dialects::EngineFailure f = dialects::engineFailure(arena, e, {.missing = missing});
  jerr(arena, rsp, f.status, f.message);
}

void jerrEngine(std::pmr::memory_resource& arena, http::Responder rsp, const Ctx& ctx,
                engine::local::Err e, std::string_view what, std::string_view missing) {
  const dialects::EngineFailure f = dialects::engineFailure(
      arena, e, {.index = ctx.index_name, .what = what, .missing = missing});
  jerr(arena, rsp, f.status, f.message);
}

namespace {

constexpr size_t npos = std::string_view::npos;

bool isWs(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

size_t skipWs(std::string_view t, size_t i) {
  while (i < t.size() && isWs(t[i])) ++i;
  return i;
}

// The position after the string that opens at t[i]; npos when it does not end.
size_t skipString(std::string_view t, size_t i) {
  // A backslash skips the byte after it, so an escaped quote does not close the string; a
  // backslash as the last byte runs past the end and gives npos.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\')
      ++i;
    else if (t[i] == '"')
      return i + 1;
  }
  return npos;
}

// The position after the value that starts at t[i]; npos when it does not end.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return npos;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Braces and brackets share one depth counter, and strings are skipped so brackets inside them
    // do not count: for [1,{"a":"]"}] the depth goes 1, 2, back to 1, then 0 at the last "]",
    // which ends the value.
    size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  // A number, true, false or null ends at a comma, a closing bracket or a blank.
  const size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !isWs(t[i])) ++i;
  // No bytes at all, as in "a":, means there is no value.
  return i == start ? npos : i;
}

// Splits the object text `t` into the text of its "vector" member and the object text of its
// other members without the namespace. False when `t` is not an object this cut reads (an
// escaped key, for one); the caller then parses it.
bool cutSource(std::string_view t, std::pmr::string& meta, std::string_view& values) {
  size_t i = skipWs(t, 0);
  if (i >= t.size() || t[i] != '{') return false;
  // `meta` is built as object text while reading; when no "vector" member appears, `values` is
  // left as the caller set it.
  meta.push_back('{');
  i = skipWs(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    meta.push_back('}');
    // Any non-blank text after the closing brace makes the cut fail.
    return skipWs(t, i + 1) == t.size();
  }
  bool first = true;
  for (;;) {
    i = skipWs(t, i);
    if (i >= t.size() || t[i] != '"') return false;
    const size_t key_end = skipString(t, i);
    if (key_end == npos) return false;
    const std::string_view quoted = t.substr(i, key_end - i);
    const std::string_view key = quoted.substr(1, quoted.size() - 2);
    // An escaped key could spell "vector" or the namespace field without matching them byte for
    // byte, so such a source goes to the parser instead.
    if (key.find('\\') != npos) return false;
    i = skipWs(t, key_end);
    if (i >= t.size() || t[i] != ':') return false;
    i = skipWs(t, i + 1);
    const size_t val_end = skipValue(t, i);
    if (val_end == npos) return false;
    const std::string_view val = t.substr(i, val_end - i);
    if (key == kVectorField) {
      // A repeated "vector" key leaves the last one's text.
      values = val;
    } else if (key != kNsField) {
      if (!first) meta.push_back(',');
      first = false;
      // Key and value are copied as written, quotes and number spelling included, so the metadata
      // text needs no re-serialising.
      meta.append(quoted).push_back(':');
      meta.append(val);
    }
    i = skipWs(t, val_end);
    // Text ending before "," or "}" is a cut-off object.
    if (i >= t.size()) return false;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    if (t[i] != '}') return false;
    meta.push_back('}');
    return skipWs(t, i + 1) == t.size();
  }
}

}  // namespace

SourceParts sourceParts(std::pmr::memory_resource& arena, std::string_view source) {
  std::pmr::string meta(&arena);
  // The metadata text is never longer than the source, so one reservation covers it.
  meta.reserve(source.size());
  std::string_view values;
  if (cutSource(source, meta, values)) {
    // `values` points into `source`, while the metadata is copied into the arena; a source without
    // "vector" shows [].
    return {.values = values.empty() ? json::arr(arena) : json::rawJson(values),
            .metadata = json::rawJson(json::copyText(arena, meta))};
  }
  // Also reached when the cut fails midway; the partly built `meta` is dropped, and a source that
  // does not parse counts as an empty object.
  const json::Value src = json::parse(arena, source).value_or(json::obj(arena));
  return {.values = json::get(src, kVectorField).value_or(json::arr(arena)),
          .metadata = metadataOf(arena, src)};
}

// Keys are compared undecoded; every "ids" value is kept, while a later namespace, limit,
// paginationToken or prefix replaces an earlier one. For "ids=a&ids=b&namespace=x&namespace=y"
// this gives ids [a, b] and namespace y.
QueryParams readQuery(std::pmr::memory_resource& arena, std::string_view query) {
  QueryParams p{.ids = std::pmr::vector<std::string_view>(&arena),
                .ns = {},
                .limit = {},
                .token = {},
                .prefix = {}};
  auto decode = [&](std::string_view raw) {
    auto d = routes::urlDecode(arena, raw);
    // Any failure of urlDecode is thrown as std::bad_alloc.
    if (!d) throw std::bad_alloc();
    return *d;
  };
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = piece.find('=');
    // A piece without "=" is skipped, and keys other than the five read are ignored.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view val = piece.substr(eq + 1);
    if (key == "ids") {
      p.ids.push_back(decode(val));
    } else if (key == "namespace") {
      p.ns = decode(val);
    } else if (key == "limit") {
      p.limit = decode(val);
    } else if (key == "paginationToken") {
      p.token = decode(val);
    } else if (key == "prefix") {
      p.prefix = decode(val);
    }
  }
  return p;
}

const index::mapping::FieldDef* vectorField(const index::mapping::FieldTable& t) {
  const index::mapping::FieldDef* f = t.byPath(kVectorField);
  // Only a knn_vector field with a column of its own is the vector field; a "vector" of any other
  // type gives nullptr.
  if (f == nullptr || f->os_type != index::mapping::OsType::knn_vector || !f->hasColumn())
    return nullptr;
  return f;
}

void answerFilterFailure(std::pmr::memory_resource& arena, http::Responder rsp,
                         const FilterFailure& f, std::string_view unsupported) {
  switch (f.kind) {
    case FilterFailure::Kind::Unreadable: {
      std::pmr::string msg("filter not understood: ", &arena);
      msg.append(f.reason);
      return jerr(arena, rsp, 400, msg);
    }
    case FilterFailure::Kind::Unsupported: {
      // With neither a field nor a reason, the route's own text is the whole message.
      if (f.field.empty() && f.reason.empty()) return jerr(arena, rsp, 400, unsupported);
      if (f.field.empty()) {
        // The store's reason (a filter nested past its bound, say) is what the client can act on.
        std::pmr::string msg("unsupported filter: ", &arena);
        msg.append(f.reason);
        return jerr(arena, rsp, 400, msg);
      }
      // Only the scalar metadata members upserts brought have a column: say which field is not
      // among them.
      std::pmr::string msg("filter on metadata field \"", &arena);
      msg.append(f.field);
      msg.append(
          "\" is not supported: only string, number and boolean metadata members of upserted "
          "vectors are filterable (not lists or objects)");
      return jerr(arena, rsp, 400, msg);
    }
    case FilterFailure::Kind::TooLarge:
      // For TooLarge the reason is the whole message.
      return jerr(arena, rsp, 400, f.reason);
  }
}

namespace {

// Searches and statistics only read; everything else on the port changes vectors.
bool isRead(std::string_view method, std::string_view path) {
  // Every GET counts as a read, and of the POST routes only query and the statistics.
  return method == "GET" || path == "/query" || path == "/describe_index_stats";
}

void indexList(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp) {
  json::Value names = json::arr(arena);
  // Only the served index is ever listed, and only when it exists; otherwise the list is empty.
  if (ctx.engine->exists(ctx.index_name)) names.arrayRef().push_back(json::str(ctx.index_name));
  json::Value body = json::obj(arena);
  body.objectRef().appendUnique("indexes", names);
  sendOk(arena, rsp, body);
}

void route(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
           http::Responder rsp) {
  const std::string_view m = req.method;
  const std::string_view path = req.path();
  // A request without a key and an admin key skip the check; any other key must be allowed for the
  // served index, with write access asked for unless the route only reads.
  if (req.key != nullptr && req.key->role != security::Role::admin &&
      !routes::keyAllowsIndex(*ctx.engine, req.key, ctx.index_name, !isRead(m, path))) {
    return jerr(arena, rsp, 403, "api key is not authorized for this index");
  }
  if (m == "POST" && path == "/vectors/upsert") return upsert(ctx, arena, req, rsp);
  if (m == "POST" && path == "/query") return query(ctx, arena, req, rsp);
  if (m == "GET" && path == "/vectors/fetch") return fetch(ctx, arena, req, rsp);
  if (m == "POST" && path == "/vectors/delete") return deleteVectors(ctx, arena, req, rsp);
  if (m == "POST" && path == "/vectors/update") return update(ctx, arena, req, rsp);
  // The statistics route takes both GET and POST.
  if ((m == "GET" || m == "POST") && path == "/describe_index_stats")
    return describeStats(ctx, arena, req, rsp);
  if (m == "GET" && path == "/vectors/list") return listVectors(ctx, arena, req, rsp);
  if (m == "GET" && path == "/indexes") return indexList(ctx, arena, rsp);
  // A known path with another method also gets 404.
  jerr(arena, rsp, 404, "not found");
}

}  // namespace

void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp) {
  // route and every route behind it answer through the responder answerOnce hands in, with kShape
  // for the answer's form.
  dialects::answerOnce(kShape, rsp, [&](http::Responder once) { route(ctx, arena, req, once); });
}

}  // namespace kvl::server::pinecone
