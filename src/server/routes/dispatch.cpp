// The router: path split, the rights of scoped keys, the route table, and the answer helpers
// every handler shares.
#include <array>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "fsx.h"
#include "search/executor.h"
#include "server/routes.h"
#include "server/routes/table.h"
#include "server/security.h"
#include "server/snapshots.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
using engine::local::Engine;

uint64_t Ctx::deadlineNs() const {
  return search::executor::deadlineAfter(request_timeout_s);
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

std::expected<bool, std::string> queryBool(std::string_view query, std::string_view key,
                                           bool fallback) {
  const auto v = queryParam(query, key);
  if (!v) return fallback;
  // A bare flag is set.
  if (v->empty()) return true;
  return api::bulk::flagValue(*v);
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
    // Callers choose: some fall back to the undecoded text, the others answer out of memory.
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
         seg == "_msearch" || seg == "_mget" || seg == "_analyze";
}
bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
}  // namespace

bool isMutation(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return false;
  if (startsWith(path, "/cluster/") || startsWith(path, "/internal/")) return false;
  // Only the action position of a two-segment route names a read; an id or a third
  // segment spelled like an action never does. Everything under "/_search" reads: scroll
  // cursors live on the node that opened them, so their pages and their clearing are served
  // there, never relayed to the primary.
  const PathSplit s = splitPath(path);
  if (s.count >= 1 && s.seg[0] == "_search") return false;
  if (s.count == 2 && isReadAction(s.seg[1])) return false;
  if (s.count == 1 && (s.seg[0] == "_msearch" || s.seg[0] == "_mget")) return false;
  return true;
}

KeyRule keyRuleFor(const PathSplit& s) {
  if (s.count == 0) return KeyRule::none;
  const std::string_view first = s.seg[0];
  if (first.empty() || first[0] != '_' || first == "_all") {
    const std::string_view action = s.seg[1];
    return s.count == 3 && (action == "_clone" || action == "_alias" || action == "_aliases")
               ? KeyRule::path_names_and_target
               : KeyRule::path_names;
  }
  if (first == "_bulk" || first == "_mget" || first == "_msearch") return KeyRule::body_names;
  // Scroll cursors name no index; their handlers serve a key only the cursors it opened.
  if (first == "_search" && s.count >= 2 && s.seg[1] == "scroll") return KeyRule::none;
  if (first == "_search" || first == "_aliases") return KeyRule::admin_only;
  return KeyRule::admin_writes;
}

bool segmentMatches(std::string_view pattern, std::string_view seg) {
  if (pattern == "*" || pattern == "{id}") return true;
  if (pattern.starts_with('\\')) return pattern.substr(1) == seg;
  if (pattern.size() > 1 && pattern.back() == '*')
    return seg.starts_with(pattern.substr(0, pattern.size() - 1));
  const bool name = !seg.empty() && seg[0] != '_';
  if (pattern == "{index}") return name;
  if (pattern == "{target}") return name || seg == "_all";
  return pattern == seg;
}

bool patternMatchesIn(std::string_view pattern, std::span<const std::string_view> seg, size_t count,
                      Captures& caps) {
  caps = {};
  size_t n = 0;
  while (!pattern.empty()) {
    const size_t slash = pattern.find('/');
    const std::string_view part = pattern.substr(0, slash);
    if (part == kRestOfPath) return true;
    if (n >= count || n >= seg.size() || !segmentMatches(part, seg[n])) return false;
    if (segmentCaptures(part)) {
      if (caps.count == caps.raw.size()) return false;
      caps.raw[caps.count++] = seg[n];
    }
    ++n;
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  return n == count;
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
    for (const std::string& ix : eng.allIndexNames())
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

bool keyMayNameAlias(Engine& eng, const security::ApiKey* key, std::string_view alias) {
  if (key == nullptr || key->role == security::Role::admin) return true;
  // Aliases and indexes share one set of names: an alias the key names outside its own
  // patterns would take a name from whoever may create that index, and is judged as an index
  // of that name would be.
  if (!security::allows(*key, alias, true)) return false;
  return !eng.resolveName(alias) || keyAllowsIndex(eng, key, alias, true);
}

bool isAliasName(Engine& eng, std::string_view name) {
  const std::optional<std::string> target = eng.resolveName(name);
  return target && *target != name;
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
  switch (e) {
    case E::IndexNotFound:
      out = em::indexNotFound(arena, t.index);
      break;
    case E::IndexAlreadyExists:
      out = em::resourceAlreadyExists(arena, t.index);
      break;
    case E::AliasExists:
      out = em::make(arena, {.status = 400,
                             .type = "invalid_index_name_exception",
                             .reason = Engine::kAliasNameTaken,
                             .index = t.index});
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
      out = em::versionConflict(arena, {.reason = json::copyText(arena, reason), .index = t.index});
      break;
    }
    case E::BadMapping:
      out = em::mapperParsing(arena, t.reason.empty() ? "invalid mappings or index name" : t.reason);
      break;
    case E::MappingLimit:
      out = em::illegalArgument(
          arena, t.reason.empty() ? "the mapping's depth or field name length limit is exceeded"
                                  : t.reason);
      break;
    case E::BadName: {
      const std::string reason =
          fmt::format("Invalid index name [{}], {}", t.index, engine::local::kIndexNameRule);
      out = em::make(arena, {.status = 400,
                             .type = "invalid_index_name_exception",
                             .reason = json::copyText(arena, reason),
                             .index = t.index});
      break;
    }
    case E::TooManyFields: {
      // A write whose new fields would pass the limit says how many it brought.
      if (!t.reason.empty()) {
        out = em::illegalArgument(arena, t.reason);
        break;
      }
      const std::string reason =
          t.fields_cap != 0
              ? fmt::format(
                    "Limit of total fields [{}] is above this server's maximum [{}] "
                    "(index.max-total-fields)",
                    t.fields_limit, t.fields_cap)
              : fmt::format("Limit of total fields [{}] has been exceeded", t.fields_limit);
      out = em::illegalArgument(arena, json::copyText(arena, reason));
      break;
    }
    case E::BadDocument:
      out = em::mapperParsing(arena, t.reason.empty() ? "failed to parse document" : t.reason);
      break;
    case E::StrictDynamic:
      out = em::make(arena, {.status = 400,
                             .type = "strict_dynamic_mapping_exception",
                             .reason = t.reason.empty() ? "mapping set to strict" : t.reason});
      break;
    case E::BadId:
      out = em::illegalArgument(arena, t.reason.empty() ? "invalid document id" : t.reason);
      break;
    case E::EmbeddingFailed:
      out =
          em::engineError(arena, "auto-embedding failed (inference server unreachable or errored)");
      break;
    case E::OutOfMemory:
      out = em::engineError(arena, "out of memory");
      break;
    case E::NoSpace:
      // Says so, so that the operator frees space instead of hunting for a bug.
      out = em::engineError(arena, fsx::errText(fsx::Err::NoSpace));
      break;
    case E::WriteBlocked:
      out = em::writeBlocked(arena, t.index);
      break;
    case E::Unavailable:
      // Copied: the engine's text is per thread and changes with the next refusal.
      out = em::indexUnavailable(arena, t.index,
                                 json::copyText(arena, engine::local::Engine::unavailableReason()));
      break;
    default:
      out = em::make(
          arena, {.status = 500, .type = "korva_nel_engine_exception", .reason = "engine error"});
      break;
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
  if (keyMayNameAlias(*ctx.engine, &key, name)) return true;
  denyOn(arena, rsp, key, "writes on alias", s.seg[2]);
  return false;
}

// The rights of a scoped key that is not admin under the route's rule. Returns true when the
// request may go on; otherwise the refusal has been sent.
bool authorizeScoped(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     const PathSplit& s, KeyRule rule, bool write, http::Responder rsp) {
  const security::ApiKey& key = *req.key;
  const std::string_view first = s.seg[0];
  switch (rule) {
    case KeyRule::none:
    case KeyRule::body_names:
      return true;
    case KeyRule::path_names:
    case KeyRule::path_names_and_target: {
      // Rights are checked on the indexes the handler will reach: the decoded names, every
      // member of a comma list, the index behind an alias, everything "_all" or a wildcard
      // covers.
      auto decoded = urlDecode(arena, first);
      const std::string_view names = decoded ? *decoded : first;
      if (keyAllowsIndex(*ctx.engine, &key, names, write))
        return write && rule == KeyRule::path_names_and_target
                   ? authorizeSecondName(ctx, arena, req, s, rsp)
                   : true;
      if (first == "_all")
        deny(arena, rsp, key.name, "cross-index search (name an index in the path)");
      else
        denyOn(arena, rsp, key, write ? "writes on index" : "reads on index", first);
      return false;
    }
    case KeyRule::admin_only:
      deny(arena, rsp, key.name,
           first == "_aliases" ? "alias administration"
                               : "cross-index search (name an index in the path)");
      return false;
    case KeyRule::admin_writes: {
      if (!write) return true;
      const bool cluster_admin = first == "_cluster" || first == "_cat" || first == "_nodes";
      deny(arena, rsp, key.name,
           cluster_admin ? "cluster administration" : "administrative endpoints");
      return false;
    }
  }
  return false;
}

// ---- the route table ----------------------------------------------------------------------------

constexpr Methods kGetHead = kGet | kHead;
constexpr Methods kGetPost = kGet | kPost;
constexpr Methods kPutPost = kPut | kPost;
constexpr Access R = Access::read;
constexpr Access W = Access::write;
constexpr KeyRule kNames = KeyRule::path_names;
constexpr KeyRule kAdminWrites = KeyRule::admin_writes;
// Scroll cursors name no index: any key reaches the routes, and the handlers serve a key only
// the cursors it opened itself.
constexpr KeyRule kScrollOwner = KeyRule::none;

Engine& eng(const RouteCall& c) {
  return *c.ctx.engine;
}
DocTarget doc(const RouteCall& c) {
  return {.index = c.params[0], .id = c.params[1]};
}
void search(const RouteCall& c, SearchKind kind) {
  handleSearchFamily(c.ctx, c.arena, c.req, c.rsp, {.index = c.params[0], .kind = kind});
}
void maintain(const RouteCall& c, Maintenance what) {
  handleMaintenance(eng(c), c.arena, c.rsp, c.params[0], what);
}

// Rows in matching order; a literal row comes before the slot rows its text would also match.
constexpr Route kRoutes[] = {
    // The root.
    {kHead, "", [](const RouteCall& c) { c.rsp.raw(200, http::kJsonContentType, {}); }, R,
     KeyRule::none},
    {kGet, "", [](const RouteCall& c) { handleRoot(c.ctx, c.arena, c.rsp); }, R, KeyRule::none},
    // One segment.
    {kGetHead, "health", [](const RouteCall& c) { handleHealth(c.ctx, c.arena, c.rsp); }, R,
     kNames},
    {kGet, "_nodes", [](const RouteCall& c) { handleNodes(c.ctx, c.arena, c.req.host, c.rsp); }, R,
     kAdminWrites},
    {kGet, "_index_template",
     [](const RouteCall& c) { handleTemplateList(c.ctx.templates, c.arena, c.rsp); }, R,
     kAdminWrites},
    {kGet, "_stats",
     [](const RouteCall& c) { handleStats(eng(c), c.arena, c.rsp, std::nullopt, c.req.key); }, R,
     kAdminWrites},
    {kPost, "_sql", [](const RouteCall& c) { handleSql(c.ctx, c.arena, c.req, c.rsp); }, W,
     kAdminWrites},
    {kGet, "_metrics", [](const RouteCall& c) { handleMetrics(c.ctx, c.arena, c.req.key, c.rsp); },
     R, kAdminWrites},
    {kPost, "_aliases",
     [](const RouteCall& c) { handleAliasesActions(c.ctx, c.arena, c.req.body, c.rsp); }, W,
     KeyRule::admin_only},
    {kGet, "_alias",
     [](const RouteCall& c) { handleGetAliases(eng(c), c.arena, c.rsp, c.req.key); }, R,
     kAdminWrites},
    {kPutPost, "_bulk",
     [](const RouteCall& c) { handleBulk(c.ctx, c.arena, c.req, c.rsp, std::nullopt); }, W,
     KeyRule::body_names},
    {kGetPost, "_msearch",
     [](const RouteCall& c) { handleMsearch(c.ctx, c.arena, c.req, c.rsp, std::nullopt); }, R,
     KeyRule::body_names},
    {kGetPost, "_mget",
     [](const RouteCall& c) { handleMget(c.ctx, c.arena, c.req, c.rsp, std::nullopt); }, R,
     KeyRule::body_names},
    {kPut, "{index}",
     [](const RouteCall& c) { handleCreateIndex(c.ctx, c.arena, c.req, c.rsp, c.params[0]); }, W,
     kNames},
    {kDelete, "{index}",
     [](const RouteCall& c) { handleDeleteIndex(eng(c), c.arena, c.rsp, c.params[0]); }, W, kNames},
    {kGetHead, "{index}",
     [](const RouteCall& c) { handleGetIndex(eng(c), c.arena, c.rsp, c.params[0]); }, R, kNames},
    // Two segments.
    {kGet, "_cluster/health",
     [](const RouteCall& c) {
       handleClusterHealth(c.ctx, c.arena, c.rsp, c.req.routed, c.req.query());
     },
     R, kAdminWrites},
    {kGet, "_cluster/stats",
     [](const RouteCall& c) { handleClusterStats(c.ctx, c.arena, c.rsp, c.req.key); }, R,
     kAdminWrites},
    {kGet, "_cluster/settings", [](const RouteCall& c) { handleClusterSettings(c.arena, c.rsp); },
     R, kAdminWrites},
    {kGet, "_nodes/*", [](const RouteCall& c) { handleNodes(c.ctx, c.arena, c.req.host, c.rsp); },
     R, kAdminWrites},
    {kGet, "_cat/indices",
     [](const RouteCall& c) { handleCatIndices(c.ctx, c.arena, c.req, c.rsp); }, R, kAdminWrites},
    // The template handler answers every method itself.
    {kGetHead, "_index_template/*",
     [](const RouteCall& c) { handleTemplate(c.ctx, c.arena, c.req, c.rsp, c.path.seg[1]); }, R,
     kAdminWrites},
    {kAnyMethod & ~kGetHead, "_index_template/*",
     [](const RouteCall& c) { handleTemplate(c.ctx, c.arena, c.req, c.rsp, c.path.seg[1]); }, W,
     kAdminWrites},
    {kGetPost, "_search/scroll",
     [](const RouteCall& c) { handleScrollNext(c.ctx, c.arena, c.req, c.rsp); }, R, kScrollOwner},
    {kDelete, "_search/scroll",
     [](const RouteCall& c) { handleScrollDelete(c.ctx, c.arena, c.req, c.rsp); }, R, kScrollOwner},
    {kPost, "_plugins/_sql", [](const RouteCall& c) { handleSql(c.ctx, c.arena, c.req, c.rsp); }, W,
     kAdminWrites},
    {kGetPost, "{target}/_search", [](const RouteCall& c) { search(c, SearchKind::search); }, R,
     kNames},
    {kGetPost, "{target}/_count", [](const RouteCall& c) { search(c, SearchKind::count); }, R,
     kNames},
    {kPost, "{target}/_delete_by_query",
     [](const RouteCall& c) { search(c, SearchKind::delete_by_query); }, W, kNames},
    {kGet, "{index}/_mapping",
     [](const RouteCall& c) { handleGetMapping(eng(c), c.arena, c.rsp, c.params[0]); }, R, kNames},
    {kPutPost, "{index}/_mapping",
     [](const RouteCall& c) { handlePutMapping(c.ctx, c.arena, c.req.body, c.rsp, c.params[0]); },
     W, kNames},
    {kGet, "{index}/_settings",
     [](const RouteCall& c) { handleGetSettings(eng(c), c.arena, c.rsp, c.params[0]); }, R, kNames},
    {kPut, "{index}/_settings",
     [](const RouteCall& c) { handlePutSettings(eng(c), c.arena, c.req.body, c.rsp, c.params[0]); },
     W, kNames},
    {kPost, "{index}/_doc",
     [](const RouteCall& c) {
       handleIndexDoc(c.ctx, c.arena, c.req, c.rsp, {.index = c.params[0], .id = std::nullopt});
     },
     W, kNames},
    {kPutPost, "{index}/_bulk",
     [](const RouteCall& c) { handleBulk(c.ctx, c.arena, c.req, c.rsp, c.params[0]); }, W, kNames},
    {kGetPost, "{index}/_msearch",
     [](const RouteCall& c) { handleMsearch(c.ctx, c.arena, c.req, c.rsp, c.params[0]); }, R,
     kNames},
    {kGetPost, "{index}/_mget",
     [](const RouteCall& c) { handleMget(c.ctx, c.arena, c.req, c.rsp, c.params[0]); }, R, kNames},
    {kGetPost, "{index}/_refresh", [](const RouteCall& c) { maintain(c, Maintenance::refresh); }, R,
     kNames},
    {kPost, "{index}/_forcemerge", [](const RouteCall& c) { maintain(c, Maintenance::forcemerge); },
     W, kNames},
    {kPost, "{index}/_open", [](const RouteCall& c) { maintain(c, Maintenance::open); }, W, kNames},
    {kPost, "{index}/_close", [](const RouteCall& c) { maintain(c, Maintenance::close); }, W,
     kNames},
    {kGetPost, "{index}/_flush",
     [](const RouteCall& c) { handleFlush(eng(c), c.arena, c.rsp, c.params[0]); }, R, kNames},
    {kGet, "{index}/_analyze",
     [](const RouteCall& c) { handleAnalyze(eng(c), c.arena, c.req, c.rsp, c.params[0]); }, R,
     kNames},
    {kPost, "{index}/_analyze",
     [](const RouteCall& c) { handleAnalyze(eng(c), c.arena, c.req, c.rsp, c.params[0]); }, R,
     kNames},
    {kGet, "{index}/_stats",
     [](const RouteCall& c) { handleStats(eng(c), c.arena, c.rsp, c.params[0], c.req.key); }, R,
     kNames},
    // Three segments.
    {kGet, "_nodes/*/*", [](const RouteCall& c) { handleNodes(c.ctx, c.arena, c.req.host, c.rsp); },
     R, kAdminWrites},
    {kGet, "_search/scroll/{id}",
     [](const RouteCall& c) { handleScrollNext(c.ctx, c.arena, c.req, c.rsp, c.params[0]); }, R,
     kScrollOwner},
    {kPost, "_search/scroll/{id}",
     [](const RouteCall& c) { handleScrollNext(c.ctx, c.arena, c.req, c.rsp, c.params[0]); }, R,
     kScrollOwner},
    {kDelete, "_search/scroll/{id}",
     [](const RouteCall& c) { handleScrollDelete(c.ctx, c.arena, c.req, c.rsp, c.params[0]); }, R,
     kScrollOwner},
    {kPutPost, "{index}/_doc/{id}",
     [](const RouteCall& c) { handleIndexDoc(c.ctx, c.arena, c.req, c.rsp, doc(c)); }, W, kNames},
    {kGetHead, "{index}/_doc/{id}",
     [](const RouteCall& c) { handleGetDoc(eng(c), c.arena, c.req, c.rsp, doc(c), true); }, R,
     kNames},
    {kDelete, "{index}/_doc/{id}",
     [](const RouteCall& c) { handleDeleteDoc(c.ctx, c.arena, c.req, c.rsp, doc(c)); }, W, kNames},
    {kPutPost, "{index}/_create/{id}",
     [](const RouteCall& c) { handleCreateDoc(c.ctx, c.arena, c.req, c.rsp, doc(c)); }, W, kNames},
    {kGetHead, "{index}/_source/{id}",
     [](const RouteCall& c) { handleGetDoc(eng(c), c.arena, c.req, c.rsp, doc(c), false); }, R,
     kNames},
    {kPost, "{index}/_update/{id}",
     [](const RouteCall& c) { handleUpdateDoc(c.ctx, c.arena, c.req, c.rsp, doc(c)); }, W, kNames},
    {kPutPost | kDelete, "{index}/_alias/{id}",
     [](const RouteCall& c) {
       handleAlias(eng(c), c.arena, c.req.method == "DELETE", c.rsp,
                   {.index = c.params[0], .alias = c.params[1], .body = c.req.body});
     },
     W, KeyRule::path_names_and_target},
    {kPutPost | kDelete, "{index}/_aliases/{id}",
     [](const RouteCall& c) {
       handleAlias(eng(c), c.arena, c.req.method == "DELETE", c.rsp,
                   {.index = c.params[0], .alias = c.params[1], .body = c.req.body});
     },
     W, KeyRule::path_names_and_target},
    {kPutPost, "{index}/_clone/{id}",
     [](const RouteCall& c) {
       handleClone(c.ctx, c.arena, c.req, c.rsp, c.params[0], c.params[1]);
     },
     W, KeyRule::path_names_and_target},
};

}  // namespace

std::span<const Route> mainRoutes() {
  return kRoutes;
}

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
    case Maintenance::open:
      // An index that failed to open is tried again here; open ones stay as they are.
      if (auto r = eng.retryOpen(index); !r)
        return sendEngineError(arena, rsp, r.error(), {.index = index});
      rsp.json(200, R"({"acknowledged":true,"shards_acknowledged":true})");
      return;
    case Maintenance::close:
      // Indexes are always open; the answer only says whether the index exists.
      if (!eng.exists(index)) return sendBuilt(arena, rsp, em::indexNotFound(arena, index));
      rsp.json(200, R"({"acknowledged":true,"shards_acknowledged":true})");
      return;
  }
}

namespace {

// The rights of a scoped key that is not admin under the route's rule; the snapshot API is for
// administrators only, whatever the method. True when the request may go on; otherwise the
// refusal has been sent.
bool authorizeKey(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                  const PathSplit& s, const Route* route, http::Responder rsp) {
  if (req.key == nullptr || req.key->role == security::Role::admin) return true;
  const KeyRule rule = route != nullptr ? route->key : keyRuleFor(s);
  const bool write =
      route != nullptr ? route->access == Access::write : isMutation(req.method, req.path());
  if (!authorizeScoped(ctx, arena, req, s, rule, write, rsp)) return false;
  if (s.count >= 1 && s.count <= 4 && s.seg[0] == "_snapshot") {
    deny(arena, rsp, req.key->name, "the snapshot API");
    return false;
  }
  return true;
}

// Whether every segment of the path decodes to UTF-8 text; nothing when decoding ran out of
// memory.
std::expected<bool, Err> segmentsAreText(std::pmr::memory_resource& arena, const PathSplit& s) {
  for (size_t i = 0; i < std::min<size_t>(s.count, 4); ++i) {
    auto decoded = urlDecode(arena, s.seg[i]);
    if (!decoded) return std::unexpected(decoded.error());
    if (!json::validUtf8(*decoded)) return false;
  }
  return true;
}

}  // namespace

bool authorizeHead(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp) {
  if (consoleRefused(arena, req, rsp)) return false;
  const BindEngine bound(ctx.engine);
  const PathSplit s = splitPath(req.path());
  // A path the router refuses for its bytes gets that answer once the request is read.
  auto text = segmentsAreText(arena, s);
  if (!text) throw std::bad_alloc();
  if (!*text) return true;
  Captures caps;
  return authorizeKey(ctx, arena, req, s, matchRoute(mainRoutes(), req.method, s, caps), rsp);
}

std::expected<void, Err> dispatchInner(Ctx& ctx, std::pmr::memory_resource& arena,
                                       const http::Request& req, http::Responder rsp) {
  const BindEngine bound(ctx.engine);
  const std::string_view path = req.path();
  const PathSplit s = splitPath(path);
  // Index names and ids are texts: bytes that are not UTF-8 could never be answered back as
  // strings, so such a path is refused before any handler sees (or stores) it.
  auto text = segmentsAreText(arena, s);
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    sendBuilt(arena, rsp,
              em::illegalArgument(arena, "index names and document ids must be valid UTF-8"));
    return {};
  }
  Captures caps;
  const Route* route = matchRoute(mainRoutes(), req.method, s, caps);
  if (!authorizeKey(ctx, arena, req, s, route, rsp)) return {};
  if (s.count >= 1 && s.count <= 4 && s.seg[0] == "_snapshot") {
    // The snapshot name becomes a directory and a key component: it is judged as the client
    // meant it ("%2e%2e" is ".."), not as it was escaped on the wire.
    std::array<std::string_view, 4> seg{s.seg[0], s.seg[1], s.seg[2], s.seg[3]};
    if (s.count >= 3) {
      auto snap = urlDecode(arena, seg[2]);
      if (!snap) return std::unexpected(snap.error());
      seg[2] = *snap;
    }
    snapshots::handle(*ctx.engine, ctx.data_dir, arena,
                      {.method = req.method,
                       .segments = {seg.data(), s.count},
                       .body = req.body,
                       .wait_for_completion = queryFlagTrue(req.query(), "wait_for_completion"),
                       .allowed_paths = ctx.snapshot_allowed_paths},
                      rsp);
    return {};
  }
  // The raft membership API; on a cluster node the inter-node endpoints, and writes relayed to
  // the primary or admitted (in raft mode behind the commit gate, which replaces rsp).
  CommitGate gate;
  if (routeCluster(ctx, arena, req, s, rsp, gate)) return {};
  if (route == nullptr) {
    noHandler(arena, req, rsp);
    return {};
  }
  std::array<std::string_view, 4> params{};
  for (size_t i = 0; i < caps.count; ++i) {
    auto decoded = urlDecode(arena, caps.raw[i]);
    if (!decoded) return std::unexpected(decoded.error());
    params[i] = *decoded;
  }
  route->handler({.ctx = ctx,
                  .arena = arena,
                  .req = req,
                  .rsp = rsp,
                  .path = s,
                  .params = std::span<const std::string_view>(params.data(), caps.count)});
  return {};
}

void dispatch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp) {
  // Running out of memory after the answer went out must not answer a second time.
  http::SentTracker tr{.inner = rsp};
  const http::Responder wrapped = tr.responder();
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
