// The router: path split, the rights of scoped keys, the route table, and the answer helpers
// every handler shares.
#include <chrono>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "server/routes.h"
#include "server/security.h"
#include "server/snapshots.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
using engine::local::Engine;

uint64_t Ctx::deadlineNs() const {
  if (request_timeout_s == 0) return 0;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
         request_timeout_s * 1000000000u;
}

// ---- query string and path --------------------------------------------------------------------

std::optional<std::string_view> queryParam(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const size_t eq = item.find('=');
    if (item.substr(0, eq) == key)
      return eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

bool queryFlagTrue(std::string_view query, std::string_view key) {
  const auto v = queryParam(query, key);
  return v && (v->empty() || *v == "true");
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::expected<std::string_view, Err> urlDecode(std::pmr::memory_resource& arena,
                                               std::string_view text) {
  if (text.find('%') == std::string_view::npos) return text;
  char* out = nullptr;
  try {
    out = static_cast<char*>(arena.allocate(text.size(), 1));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexVal(text[i + 1]) >= 0 &&
        hexVal(text[i + 2]) >= 0) {
      out[n++] = static_cast<char>(hexVal(text[i + 1]) * 16 + hexVal(text[i + 2]));
      i += 2;
    } else {
      out[n++] = text[i];
    }
  }
  return std::string_view{out, n};
}

PathSplit splitPath(std::string_view path) {
  PathSplit s;
  size_t pieces = 0;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    const size_t end = std::min(path.find('/', i), path.size());
    if (pieces < 4) s.seg[pieces] = path.substr(i, end - i);
    ++pieces;
    i = end;
  }
  s.count = pieces > 4 ? 5 : pieces;
  return s;
}

namespace {
bool isReadAction(std::string_view seg) {
  return seg == "_search" || seg == "_count" || seg == "_refresh" || seg == "_flush" ||
         seg == "_msearch" || seg == "_mget";
}
bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
}  // namespace

bool isMutation(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return false;
  if (startsWith(path, "/cluster/") || startsWith(path, "/internal/")) return false;
  // Only the action position of a two-segment route names a read; an id or a third
  // segment spelled like an action never does.
  const PathSplit s = splitPath(path);
  if (s.count == 2 && (isReadAction(s.seg[1]) || s.seg[0] == "_search")) return false;
  if (s.count == 1 && (s.seg[0] == "_msearch" || s.seg[0] == "_mget")) return false;
  return true;
}

namespace {

// The engine of the request the router is answering on this thread, so that handlers can
// check names found in bodies without carrying the engine to every helper.
thread_local Engine* t_engine = nullptr;

class BindEngine {
 public:
  explicit BindEngine(Engine* e) : prev_(t_engine) { t_engine = e; }
  ~BindEngine() { t_engine = prev_; }
  BindEngine(const BindEngine&) = delete;
  BindEngine& operator=(const BindEngine&) = delete;

 private:
  Engine* prev_;  // internal calls dispatch again on the same thread
};

// One name of a list: the key must reach every index the name can touch.
bool nameAllowed(Engine& eng, const security::ApiKey& key, std::string_view name, bool write) {
  const bool all = name == "_all";
  if (all || name.find('*') != std::string_view::npos) {
    for (const std::string& ix : eng.indexNames())
      if ((all || security::globMatch(name, ix)) && !security::allows(key, ix, write)) return false;
    if (all) return true;
    // A pattern also reaches the indexes behind the aliases it matches.
    std::pmr::monotonic_buffer_resource mr;
    auto pairs = eng.listAliases(mr);
    if (!pairs) return false;
    for (const Engine::AliasPair& p : *pairs)
      if (security::globMatch(name, p.alias) && !security::allows(key, p.index, write))
        return false;
    return true;
  }
  // An alias is judged by its index, never by its own name: the alias name is whatever its
  // creator chose and says nothing about whose data is behind it.
  const std::optional<std::string> target = eng.resolveName(name);
  return security::allows(key, target ? std::string_view(*target) : name, write);
}

}  // namespace

bool keyAllowsIndex(Engine& eng, const security::ApiKey* key, std::string_view names, bool write) {
  if (key == nullptr || key->role == security::Role::admin) return true;
  bool any = false;
  for (;;) {
    const size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) {
      if (!nameAllowed(eng, *key, name, write)) return false;
      any = true;
    }
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return any;
}

bool keyAllowsIndex(const security::ApiKey* key, std::string_view names, bool write) {
  if (key == nullptr || key->role == security::Role::admin) return true;
  if (t_engine == nullptr) return false;
  return keyAllowsIndex(*t_engine, key, names, write);
}

// ---- answers -------------------------------------------------------------------------------

void sendJson(std::pmr::memory_resource& arena, http::Responder rsp, uint16_t status,
              const json::Value& v) {
  auto text = json::stringify(arena, v);
  if (!text) {
    rsp.json(500, http::kOutOfMemoryBody);
    return;
  }
  rsp.json(status, *text);
}

void sendError(std::pmr::memory_resource& arena, http::Responder rsp, const em::ApiError& e) {
  auto text = e.stringify(arena);
  if (!text) {
    rsp.json(500, http::kOutOfMemoryBody);
    return;
  }
  rsp.json(e.status, *text);
}

void sendBuilt(std::pmr::memory_resource& arena, http::Responder rsp,
               const std::expected<em::ApiError, em::Err>& e) {
  if (!e) {
    rsp.json(500, http::kOutOfMemoryBody);
    return;
  }
  sendError(arena, rsp, *e);
}

std::expected<em::ApiError, Err> engineApiError(std::pmr::memory_resource& arena,
                                                engine::local::Err e, const ErrTarget& t) {
  using E = engine::local::Err;
  std::expected<em::ApiError, em::Err> out = std::unexpected(em::Err::OutOfMemory);
  try {
    switch (e) {
      case E::IndexNotFound:
        out = em::indexNotFound(arena, t.index);
        break;
      case E::IndexAlreadyExists:
        out = em::resourceAlreadyExists(arena, t.index);
        break;
      case E::VersionConflict:
        if (!t.reason.empty()) {
          out = em::versionConflict(arena, {.reason = t.reason, .index = t.index});
          break;
        }
        [[fallthrough]];
      case E::DocumentConflict: {
        const std::string_view tail =
            e == E::DocumentConflict
                ? "]: version conflict, document already exists"
                : "]: version conflict, required seqNo/primaryTerm does not match the current "
                  "document";
        std::pmr::string reason("[", &arena);
        reason.append(t.id).append(tail);
        out =
            em::versionConflict(arena, {.reason = json::copyText(arena, reason), .index = t.index});
        break;
      }
      case E::BadMapping:
        out = em::mapperParsing(arena, "invalid mappings or index name");
        break;
      case E::TooManyFields:
        out = em::illegalArgument(
            arena, json::copyText(arena, fmt::format("Limit of total fields [{}] has been exceeded",
                                                     engine::local::Engine::fieldsLimitRefused())));
        break;
      case E::BadDocument:
        out = em::mapperParsing(arena, t.reason.empty() ? "failed to parse document" : t.reason);
        break;
      case E::BadId:
        out = em::illegalArgument(arena, t.reason.empty() ? "invalid document id" : t.reason);
        break;
      case E::EmbeddingFailed:
        out = em::engineError(arena,
                              "auto-embedding failed (inference server unreachable or errored)");
        break;
      case E::OutOfMemory:
        out = em::engineError(arena, "out of memory");
        break;
      default:
        out = em::make(
            arena, {.status = 500, .type = "korva_nel_engine_exception", .reason = "engine error"});
        break;
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
  if (!out) return std::unexpected(Err::OutOfMemory);
  return std::move(*out);
}

void sendEngineError(std::pmr::memory_resource& arena, http::Responder rsp, engine::local::Err e,
                     const ErrTarget& t) {
  auto err = engineApiError(arena, e, t);
  if (!err) {
    rsp.json(500, http::kOutOfMemoryBody);
    return;
  }
  sendError(arena, rsp, *err);
}

void deny(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view key_name,
          std::string_view resource) {
  // Key names and index names come from outside: the writer escapes them. The body has the
  // shape of every other error, so clients read the refusal where they read any failure.
  std::pmr::string reason("api key '", &arena);
  reason.append(key_name).append("' is not authorized for ").append(resource);
  sendBuilt(arena, rsp,
            em::make(arena, {.status = 403, .type = "security_exception", .reason = reason}));
}

namespace {

constexpr std::string_view kShardsOk = R"({"_shards":{"total":1,"successful":1,"failed":0}})";

void noHandler(std::pmr::memory_resource& arena, const http::Request& req, http::Responder rsp) {
  sendBuilt(arena, rsp, em::noHandler(arena, {.path = req.path(), .method = req.method}));
}

void denyOn(std::pmr::memory_resource& arena, http::Responder rsp, const security::ApiKey& key,
            std::string_view what, std::string_view name) {
  std::pmr::string res(what, &arena);
  res.append(" '").append(name).append("'");
  deny(arena, rsp, key.name, res);
}

// Routes that name a second index or alias in their third segment change what stands behind
// it too: a clone writes its target, and pointing an existing alias elsewhere takes it from
// the index it named. True when the request may go on; otherwise the refusal has been sent.
bool authorizeSecondName(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                         const PathSplit& s, http::Responder rsp) {
  if (s.count != 3 || !(req.method == "PUT" || req.method == "POST")) return true;
  const std::string_view action = s.seg[1];
  const bool clone = action == "_clone";
  if (!clone && action != "_alias" && action != "_aliases") return true;
  auto decoded = urlDecode(arena, s.seg[2]);
  const std::string_view name = decoded ? *decoded : s.seg[2];
  const security::ApiKey& key = *req.key;
  if (clone) {
    if (keyAllowsIndex(*ctx.engine, &key, name, true)) return true;
    denyOn(arena, rsp, key, "writes on index", s.seg[2]);
    return false;
  }
  // A new alias name is free to choose; an existing one belongs to its index.
  if (!ctx.engine->resolveName(name) || keyAllowsIndex(*ctx.engine, &key, name, true)) return true;
  denyOn(arena, rsp, key, "writes on alias", s.seg[2]);
  return false;
}

// The rights of a scoped key that is not admin. Returns true when the request may go on;
// otherwise the refusal has been sent.
bool authorizeScoped(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     const PathSplit& s, http::Responder rsp) {
  const security::ApiKey& key = *req.key;
  if (s.count == 0) return true;
  const bool write = isMutation(req.method, req.path());
  const std::string_view first = s.seg[0];
  if (first.empty() || first[0] != '_' || first == "_all") {
    // Rights are checked on the indexes the handler will reach: the decoded names, every
    // member of a comma list, the index behind an alias, everything "_all" or a wildcard
    // covers.
    auto decoded = urlDecode(arena, first);
    const std::string_view names = decoded ? *decoded : first;
    if (keyAllowsIndex(*ctx.engine, &key, names, write))
      return write ? authorizeSecondName(ctx, arena, req, s, rsp) : true;
    if (first == "_all")
      deny(arena, rsp, key.name, "cross-index search (name an index in the path)");
    else
      denyOn(arena, rsp, key, write ? "writes on index" : "reads on index", first);
    return false;
  }
  if (first == "_bulk" || first == "_mget" || first == "_msearch") return true;
  if (first == "_search") {
    deny(arena, rsp, key.name, "cross-index search (name an index in the path)");
    return false;
  }
  if (first == "_aliases") {
    deny(arena, rsp, key.name, "alias administration");
    return false;
  }
  if (!write) return true;
  const bool cluster_admin = first == "_cluster" || first == "_cat" || first == "_nodes";
  deny(arena, rsp, key.name, cluster_admin ? "cluster administration" : "administrative endpoints");
  return false;
}

bool is(std::string_view m, std::initializer_list<std::string_view> any) {
  for (auto a : any)
    if (m == a) return true;
  return false;
}

std::expected<void, Err> routeCount1(Ctx& ctx, std::pmr::memory_resource& arena,
                                     const http::Request& req, const PathSplit& s,
                                     http::Responder rsp) {
  const std::string_view m = req.method;
  const std::string_view a = s.seg[0];
  Engine& eng = *ctx.engine;
  if (a == "health") {
    if (is(m, {"GET", "HEAD"})) return handleHealth(ctx, arena, rsp), std::expected<void, Err>{};
  } else if (a == "_nodes") {
    if (m == "GET") return handleNodes(ctx, arena, req.host, rsp), std::expected<void, Err>{};
  } else if (a == "_index_template") {
    if (m == "GET")
      return handleTemplateList(ctx.templates, arena, rsp), std::expected<void, Err>{};
  } else if (a == "_stats") {
    if (m == "GET")
      return handleStats(eng, arena, rsp, std::nullopt, req.key), std::expected<void, Err>{};
  } else if (a == "_sql") {
    if (m == "POST") return handleSql(ctx, arena, req, rsp), std::expected<void, Err>{};
  } else if (a == "_metrics") {
    if (m == "GET") return handleMetrics(ctx, arena, req.key, rsp), std::expected<void, Err>{};
  } else if (a == "_aliases") {
    if (m == "POST")
      return handleAliasesActions(ctx, arena, req.body, rsp), std::expected<void, Err>{};
  } else if (a == "_alias") {
    if (m == "GET") return handleGetAliases(eng, arena, rsp, req.key), std::expected<void, Err>{};
  } else if (a == "_bulk") {
    if (is(m, {"POST", "PUT"}))
      return handleBulk(ctx, arena, req, rsp, std::nullopt), std::expected<void, Err>{};
  } else if (a == "_msearch" || a == "_mget") {
    if (is(m, {"GET", "POST"}))
      return (a == "_msearch" ? handleMsearch : handleMget)(ctx, arena, req, rsp, std::nullopt),
             std::expected<void, Err>{};
  } else if (!a.empty() && a[0] != '_') {
    auto name = urlDecode(arena, a);
    if (!name) return std::unexpected(name.error());
    if (m == "PUT")
      return handleCreateIndex(ctx, arena, req, rsp, *name), std::expected<void, Err>{};
    if (m == "DELETE") return handleDeleteIndex(eng, arena, rsp, *name), std::expected<void, Err>{};
    if (is(m, {"GET", "HEAD"}))
      return handleGetIndex(eng, arena, rsp, *name), std::expected<void, Err>{};
  }
  noHandler(arena, req, rsp);
  return {};
}

std::expected<void, Err> routeCount2(Ctx& ctx, std::pmr::memory_resource& arena,
                                     const http::Request& req, const PathSplit& s,
                                     http::Responder rsp) {
  const std::string_view m = req.method;
  const std::string_view a = s.seg[0];
  const std::string_view b = s.seg[1];
  Engine& eng = *ctx.engine;
  if (a == "_cluster") {
    if (m == "GET") {
      if (b == "health") return handleClusterHealth(ctx, arena, rsp), std::expected<void, Err>{};
      if (b == "stats")
        return handleClusterStats(ctx, arena, rsp, req.key), std::expected<void, Err>{};
      if (b == "settings") return handleClusterSettings(arena, rsp), std::expected<void, Err>{};
    }
  } else if (a == "_nodes") {
    if (m == "GET") return handleNodes(ctx, arena, req.host, rsp), std::expected<void, Err>{};
  } else if (a == "_cat") {
    if (b == "indices" && m == "GET")
      return handleCatIndices(eng, arena, req, rsp), std::expected<void, Err>{};
  } else if (a == "_index_template") {
    return handleTemplate(ctx.templates, arena, req, rsp, b), std::expected<void, Err>{};
  } else if (a == "_search" && b == "scroll") {
    if (is(m, {"GET", "POST"})) return handleScrollNext(ctx, arena, req, rsp), std::expected<void, Err>{};
    if (m == "DELETE") return handleScrollDelete(ctx, arena, req, rsp), std::expected<void, Err>{};
  } else if (a == "_plugins") {
    if (b == "_sql" && m == "POST")
      return handleSql(ctx, arena, req, rsp), std::expected<void, Err>{};
  } else if (a == "_all" || (!a.empty() && a[0] != '_')) {
    auto name = urlDecode(arena, a);
    if (!name) return std::unexpected(name.error());
    const bool get = m == "GET";
    const bool post = m == "POST";
    if (b == "_search" || b == "_count") {
      if (get || post)
        return handleSearchFamily(
                   ctx, arena, req, rsp,
                   {.index = *name,
                    .kind = b == "_search" ? SearchKind::search : SearchKind::count}),
               std::expected<void, Err>{};
    } else if (b == "_delete_by_query") {
      if (post)
        return handleSearchFamily(ctx, arena, req, rsp,
                                  {.index = *name, .kind = SearchKind::delete_by_query}),
               std::expected<void, Err>{};
    } else if (a == "_all") {
      // "_all" names only the search family; its other pairs have no route.
    } else if (b == "_mapping") {
      if (get) return handleGetMapping(eng, arena, rsp, *name), std::expected<void, Err>{};
      if (post || m == "PUT")
        return handlePutMapping(ctx, arena, req.body, rsp, *name), std::expected<void, Err>{};
    } else if (b == "_settings") {
      if (get) return handleGetSettings(eng, arena, rsp, *name), std::expected<void, Err>{};
      if (m == "PUT")
        return handlePutSettings(eng, arena, req.body, rsp, *name), std::expected<void, Err>{};
    } else if (b == "_doc") {
      if (post)
        return handleIndexDoc(ctx, arena, req, rsp, {.index = *name, .id = std::nullopt}),
               std::expected<void, Err>{};
    } else if (b == "_bulk") {
      if (post || m == "PUT")
        return handleBulk(ctx, arena, req, rsp, *name), std::expected<void, Err>{};
    } else if (b == "_msearch" || b == "_mget") {
      if (get || post)
        return (b == "_msearch" ? handleMsearch : handleMget)(ctx, arena, req, rsp, *name),
               std::expected<void, Err>{};
    } else if (b == "_refresh") {
      if (get || post)
        return handleMaintenance(eng, arena, rsp, *name, Maintenance::refresh),
               std::expected<void, Err>{};
    } else if (b == "_forcemerge") {
      if (post)
        return handleMaintenance(eng, arena, rsp, *name, Maintenance::forcemerge),
               std::expected<void, Err>{};
    } else if (b == "_open" || b == "_close") {
      if (post)
        return handleMaintenance(eng, arena, rsp, *name, Maintenance::open_close),
               std::expected<void, Err>{};
    } else if (b == "_flush") {
      if (get || post) return handleFlush(eng, arena, rsp, *name), std::expected<void, Err>{};
    } else if (b == "_analyze") {
      if (get || post) return handleAnalyze(arena, req, rsp), std::expected<void, Err>{};
    } else if (b == "_stats") {
      if (get) return handleStats(eng, arena, rsp, *name, req.key), std::expected<void, Err>{};
    }
  }
  noHandler(arena, req, rsp);
  return {};
}

std::expected<void, Err> routeCount3(Ctx& ctx, std::pmr::memory_resource& arena,
                                     const http::Request& req, const PathSplit& s,
                                     http::Responder rsp) {
  const std::string_view m = req.method;
  const std::string_view a = s.seg[0];
  const std::string_view b = s.seg[1];
  Engine& eng = *ctx.engine;
  if (a == "_nodes") {
    if (m == "GET") return handleNodes(ctx, arena, req.host, rsp), std::expected<void, Err>{};
  } else if (a == "_search" && b == "scroll") {
    auto id = urlDecode(arena, s.seg[2]);
    if (!id) return std::unexpected(id.error());
    if (is(m, {"GET", "POST"}))
      return handleScrollNext(ctx, arena, req, rsp, *id), std::expected<void, Err>{};
    if (m == "DELETE") return handleScrollDelete(ctx, arena, req, rsp, *id), std::expected<void, Err>{};
  } else if (!a.empty() && a[0] != '_') {
    auto name = urlDecode(arena, a);
    if (!name) return std::unexpected(name.error());
    auto third = urlDecode(arena, s.seg[2]);
    if (!third) return std::unexpected(third.error());
    const DocTarget t{.index = *name, .id = *third};
    if (b == "_doc") {
      if (is(m, {"PUT", "POST"}))
        return handleIndexDoc(ctx, arena, req, rsp, t), std::expected<void, Err>{};
      if (is(m, {"GET", "HEAD"}))
        return handleGetDoc(eng, arena, rsp, t, true), std::expected<void, Err>{};
      if (m == "DELETE") return handleDeleteDoc(ctx, arena, rsp, t), std::expected<void, Err>{};
    } else if (b == "_create") {
      if (is(m, {"PUT", "POST"}))
        return handleCreateDoc(ctx, arena, req, rsp, t), std::expected<void, Err>{};
    } else if (b == "_source") {
      if (is(m, {"GET", "HEAD"}))
        return handleGetDoc(eng, arena, rsp, t, false), std::expected<void, Err>{};
    } else if (b == "_update") {
      if (m == "POST")
        return handleUpdateDoc(ctx, arena, req.body, rsp, t), std::expected<void, Err>{};
    } else if (b == "_alias" || b == "_aliases") {
      if (is(m, {"PUT", "POST", "DELETE"}))
        return handleAlias(eng, arena, m == "DELETE", rsp, {.index = *name, .alias = *third}),
               std::expected<void, Err>{};
    } else if (b == "_clone") {
      if (is(m, {"POST", "PUT"}))
        return handleClone(eng, arena, rsp, *name, *third), std::expected<void, Err>{};
    }
  }
  noHandler(arena, req, rsp);
  return {};
}

}  // namespace

void handleMaintenance(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                       std::string_view index, Maintenance what) {
  switch (what) {
    case Maintenance::refresh:
    case Maintenance::forcemerge: {
      auto r = what == Maintenance::refresh ? eng.refreshIndex(index) : eng.forceMerge(index);
      if (!r) return sendEngineError(arena, rsp, r.error(), {.index = index});
      rsp.json(200, kShardsOk);
      return;
    }
    case Maintenance::open_close:
      // Indexes are always open; the answer only says whether the index exists.
      if (!eng.exists(index)) return sendBuilt(arena, rsp, em::indexNotFound(arena, index));
      rsp.json(200, R"({"acknowledged":true,"shards_acknowledged":true})");
      return;
  }
}

std::expected<void, Err> dispatchInner(Ctx& ctx, std::pmr::memory_resource& arena,
                                       const http::Request& req, http::Responder rsp) {
  const BindEngine bound(ctx.engine);
  const std::string_view path = req.path();
  const PathSplit s = splitPath(path);
  // Index names and ids are texts: bytes that are not UTF-8 could never be answered back as
  // strings, so such a path is refused before any handler sees (or stores) it.
  for (size_t i = 0; i < std::min<size_t>(s.count, 4); ++i) {
    auto decoded = urlDecode(arena, s.seg[i]);
    if (!decoded) return std::unexpected(decoded.error());
    if (!json::validUtf8(*decoded)) {
      sendBuilt(arena, rsp,
                em::illegalArgument(arena, "index names and document ids must be valid UTF-8"));
      return {};
    }
  }
  if (req.key != nullptr && req.key->role != security::Role::admin &&
      !authorizeScoped(ctx, arena, req, s, rsp))
    return {};
  // The snapshot API is for administrators only, whatever the method.
  if (s.count >= 1 && s.count <= 4 && s.seg[0] == "_snapshot" && req.key != nullptr &&
      req.key->role != security::Role::admin) {
    deny(arena, rsp, req.key->name, "the snapshot API");
    return {};
  }
  if (s.count >= 1 && s.count <= 4 && s.seg[0] == "_snapshot") {
    snapshots::handle(*ctx.engine, ctx.data_dir, arena,
                      {.method = req.method,
                       .segments = {s.seg, s.count},
                       .body = req.body,
                       .wait_for_completion = queryFlagTrue(req.query(), "wait_for_completion")},
                      rsp);
    return {};
  }
  // On a cluster node: the inter-node endpoints, and writes relayed to the primary or admitted.
  if (routeCluster(ctx, arena, req, rsp)) return {};
  // Without a cluster the raft endpoints fall through to the table and are answered as routes
  // that do not exist.
  switch (s.count) {
    case 0:
      if (req.method == "HEAD") {
        rsp.raw(200, http::kJsonContentType, {});
        return {};
      }
      if (req.method == "GET") {
        handleRoot(ctx, arena, rsp);
        return {};
      }
      break;
    case 1:
      return routeCount1(ctx, arena, req, s, rsp);
    case 2:
      return routeCount2(ctx, arena, req, s, rsp);
    case 3:
      return routeCount3(ctx, arena, req, s, rsp);
    default:
      break;
  }
  noHandler(arena, req, rsp);
  return {};
}

void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp) {
  // A responder that remembers whether an answer went out, so running out of memory
  // after the answer is not answered a second time.
  struct Tracker {
    http::Responder inner;
    bool sent = false;
    static void json(void* c, uint16_t st, std::string_view body) {
      auto* t = static_cast<Tracker*>(c);
      t->sent = true;
      t->inner.json(st, body);
    }
    static void raw(void* c, uint16_t st, std::string_view ct, std::string_view body) {
      auto* t = static_cast<Tracker*>(c);
      t->sent = true;
      t->inner.raw(st, ct, body);
    }
    static void rawHeaders(void* c, uint16_t st, std::string_view ct, std::string_view headers,
                           std::string_view body) {
      auto* t = static_cast<Tracker*>(c);
      t->sent = true;
      t->inner.rawWithHeaders(st, ct, headers, body);
    }
  };
  static const http::Responder::VTable vt{&Tracker::json, &Tracker::raw, &Tracker::rawHeaders};
  Tracker tr{.inner = rsp};
  const http::Responder wrapped{&tr, &vt};
  bool oom = false;
  try {
    // The console's page, its admin API and the request recording come first.
    if (!dispatchConsole(ctx, arena, req, wrapped))
      oom = !dispatchInner(ctx, arena, req, wrapped).has_value();
  } catch (const std::bad_alloc&) {
    oom = true;
  }
  if (oom && !tr.sent) rsp.json(500, http::kOutOfMemoryBody);
}

}  // namespace kvl::server::routes
