// Single-document endpoints, the analyze and flush endpoints, and the index auto-creation
// that every first write to a missing index goes through.
#include <algorithm>
#include <charconv>
#include <thread>

#include <unicode/utf8.h>

#include <fmt/format.h>

#include "api/bulk.h"
#include "fsx.h"
#include "index/docvalues.h"
#include "index/mapping/dynamic.h"
#include "index/mapping/limits.h"
#include "index/settings.h"
#include "search/executor.h"
#include "server/routes.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
using engine::local::Engine;

json::Value inferMappingBody(std::pmr::memory_resource& arena, const json::Value& props) {
  json::Value mappings = json::obj(arena);
  add(mappings, "properties", props);
  json::Value body = json::obj(arena);
  add(body, "mappings", mappings);
  return body;
}

std::optional<DocRefusal> ensureIndexForWrite(Ctx& ctx, std::pmr::memory_resource& arena,
                                              std::string_view index, std::string_view sample,
                                              const security::ApiKey* key) {
  Engine& eng = *ctx.engine;
  // An index whose deletion is logged but not yet applied is gone for a write: it is created
  // anew behind the deletion, as on one node.
  if (eng.existsForWrite(index)) return std::nullopt;
  // A name no index may take is refused as such: the write would otherwise find no index.
  if (!engine::local::validIndexName(index)) return DocRefusal{.err = engine::local::Err::BadName};
  if (!ctx.auto_create) return std::nullopt;
  // A document the write would refuse makes no index: a refused write changes nothing.
  const auto doc = json::parse(arena, sample);
  if (!doc || !doc->isObject()) return DocRefusal{.err = engine::local::Err::BadDocument};
  std::optional<json::Value> body;
  const std::optional<json::Value> tpl =
      ctx.templates != nullptr ? ctx.templates->matchFor(arena, index) : std::nullopt;
  const auto tpl_inner = tpl ? json::get(*tpl, "template") : std::nullopt;
  if (!tpl_inner || !json::get(*tpl_inner, "mappings")) {
    // The document's fields become the mapping: held to the limits before anything reads a
    // name as the objects it stands for.
    if (auto why = index::mapping::documentLimitProblem(*doc, index::mapping::MappingLimits{}))
      return DocRefusal{.err = engine::local::Err::MappingLimit,
                        .reason = json::copyText(arena, *why)};
    if (auto [props, any] = index::mapping::inferProperties(arena, *doc); any)
      body = inferMappingBody(arena, props);
  }
  if (tpl_inner) {
    const json::Value& inner = *tpl_inner;
    if (const auto mappings = json::get(inner, "mappings")) {
      json::Value b = json::obj(arena);
      add(b, "mappings", *mappings);
      if (auto settings = json::get(inner, "settings")) add(b, "settings", *settings);
      body = b;
    }
    // A template's aliases come with the index, however it is made (aliases the template
    // was refused for at storing time, only in a file of an older version, are left out).
    if (const auto aliases = json::get(inner, "aliases");
        aliases && !creationAliasesRefusal(arena, *aliases, index)) {
      // The writer names them as it would at an explicit creation.
      for (const json::Member& m : aliases->objectRef())
        if (!keyMayNameAlias(eng, key, m.key))
          return DocRefusal{.err = engine::local::Err::BadMapping, .denied_alias = m.key};
      if (!body) body = json::obj(arena);
      addTemplateAliases(arena, *body, *aliases);
    }
  }
  if (body) {
    const auto mappings = json::get(*body, "mappings");
    auto table = index::mapping::parseMappings(mappings.value_or(json::obj(arena)));
    if (table) {
      if (auto why = index::docvalues::documentProblem(*table, *doc))
        return DocRefusal{.err = engine::local::Err::BadDocument,
                          .reason = json::copyText(arena, *why)};
    }
  }
  // Other failed creations are not reported here: the write that follows says what is wrong.
  if (auto made = eng.createIndex(arena, index, body); !made) {
    using E = engine::local::Err;
    // An alias's name stays the alias's: the write would otherwise answer a plain 404. A full
    // disk is said as such, since the write would only find no index.
    if (made.error() == E::TooManyFields || made.error() == E::AliasExists ||
        made.error() == E::NoSpace || made.error() == E::MappingLimit)
      return DocRefusal{.err = made.error(), .reason = made.error().reason};
    return std::nullopt;
  }
  // Where creation is applied later by another thread, wait a bounded time for it.
  for (int i = 0; i < 120 && !eng.existsForWrite(index); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return std::nullopt;
}

json::Value writeResultJson(std::pmr::memory_resource& arena, std::string_view index,
                            const Engine::IndexResult& r, std::string_view result) {
  json::Value v = json::obj(arena);
  add(v, "_index", json::str(index));
  add(v, "_id", json::str(r.id));
  add(v, "_version", json::int_(r.version));
  add(v, "result", json::str(result));
  add(v, "_shards", oneSucceeded(arena));
  add(v, "_seq_no", json::int_(static_cast<int64_t>(r.seq)));
  add(v, "_primary_term", json::int_(1));
  return v;
}

json::Value mergeJson(std::pmr::memory_resource& arena, const json::Value& base,
                      const json::Value& patch) {
  if (!base.isObject() || !patch.isObject()) return patch;
  json::Value out = json::obj(arena);
  for (const json::Member& m : base.objectRef()) add(out, m.key, m.value);
  for (const json::Member& m : patch.objectRef()) {
    json::Value* have = out.objectRef().find(m.key);
    if (have != nullptr)
      *have = mergeJson(arena, *have, m.value);
    else
      add(out, m.key, m.value);
  }
  return out;
}

namespace {

std::optional<int64_t> parseI64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc{} || p != e) return std::nullopt;
  return v;
}

}  // namespace

std::expected<api::bulk::Conditions, std::string> queryConditions(std::string_view query,
                                                                  api::bulk::Action action) {
  api::bulk::VersionParams vp{.version_type = queryParam(query, "version_type")};
  const auto seq = queryParam(query, "if_seq_no");
  const auto term = queryParam(query, "if_primary_term");
  if (seq.has_value() != term.has_value())
    return std::unexpected("if_seq_no and if_primary_term must be used together");
  if (seq) {
    vp.if_seq_no = parseI64(*seq);
    if (!vp.if_seq_no) return std::unexpected("if_seq_no must be an integer");
    vp.if_primary_term = parseI64(*term);
    if (!vp.if_primary_term) return std::unexpected("if_primary_term must be an integer");
  }
  if (const auto v = queryParam(query, "version")) {
    vp.version = parseI64(*v);
    if (!vp.version) return std::unexpected("version must be an integer");
  }
  return api::bulk::conditionsOf(action, vp);
}

std::expected<em::ApiError, em::Err> requireAliasError(std::pmr::memory_resource& arena,
                                                       std::string_view index) {
  const std::string reason = fmt::format(
      "no such index [{}] and [require_alias] request flag is [true] and [{}] is not an alias",
      index, index);
  return em::make(arena, {.status = 404,
                          .type = "index_not_found_exception",
                          .reason = json::copyText(arena, reason),
                          .index = index});
}

void denyAlias(std::pmr::memory_resource& arena, http::Responder rsp, const security::ApiKey& key,
               std::string_view alias) {
  std::pmr::string what("writes on alias '", &arena);
  what.append(alias).append("'");
  deny(arena, rsp, key.name, what);
}

std::optional<engine::local::Precond> preconditionOf(const api::bulk::Conditions& c) {
  if (!c.if_seq_no) return std::nullopt;
  return engine::local::Precond{.seq_no = *c.if_seq_no,
                                .primary_term = c.if_primary_term.value_or(0)};
}

std::optional<engine::local::ExternalVersion> externalVersionOf(const api::bulk::Conditions& c) {
  if (!c.external) return std::nullopt;
  return engine::local::ExternalVersion{.version = *c.external, .gte = c.external_gte};
}

namespace {

// Answers 400 and gives true when the id of a write cannot be stored; nothing is written then
// (not even a missing index created).
bool refusedId(std::pmr::memory_resource& arena, http::Responder rsp,
               std::optional<std::string_view> id) {
  if (!id) return false;
  auto why = engine::local::docIdProblem(*id);
  if (!why) return false;
  sendBuilt(arena, rsp, em::illegalArgument(arena, json::copyText(arena, *why)));
  return true;
}

// The refusal of what a write's query string asks: 400 illegal_argument_exception.
void sendRefusedConditions(std::pmr::memory_resource& arena, http::Responder rsp,
                           std::string_view why) {
  sendBuilt(arena, rsp, em::illegalArgument(arena, json::copyText(arena, why)));
}

// Answers and gives true when the write's "require_alias" cannot be read (400) or asks for an
// alias and `index` is none (404): then nothing is written, and no index is made.
bool refusedUnlessAlias(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                        http::Responder rsp, std::string_view index) {
  const auto alias_only = queryBool(req.query(), "require_alias", false);
  if (!alias_only) {
    sendRefusedConditions(arena, rsp, alias_only.error());
    return true;
  }
  if (!*alias_only || isAliasName(*ctx.engine, index)) return false;
  sendBuilt(arena, rsp, requireAliasError(arena, index));
  return true;
}

void indexOne(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
              http::Responder rsp, const DocTarget& t, bool create_only) {
  if (refusedId(arena, rsp, t.id)) return;
  // Everything the request asks is read before anything is written: a refused request makes no
  // index either.
  const std::string_view q = req.query();
  if (const auto op = queryParam(q, "op_type")) {
    if (*op == "create") {
      create_only = true;
    } else if (*op != "index") {
      return sendRefusedConditions(arena, rsp, "op_type must be 'create' or 'index'");
    }
  }
  const auto cond =
      queryConditions(q, create_only ? api::bulk::Action::create : api::bulk::Action::index);
  if (!cond) return sendRefusedConditions(arena, rsp, cond.error());
  const std::optional<engine::local::Precond> pre = preconditionOf(*cond);
  if (refusedUnlessAlias(ctx, arena, req, rsp, t.index)) return;
  // A condition on the document's sequence number cannot hold in an index that does not
  // exist: no index is made for it, and the write answers that there is none.
  if (!pre) {
    // A body that is no JSON object is left to the engine, which says why also for a missing
    // index.
    auto refused = ensureIndexForWrite(ctx, arena, t.index, req.body, req.key);
    if (refused && !refused->denied_alias.empty())
      return denyAlias(arena, rsp, *req.key, refused->denied_alias);
    if (refused && (refused->err != engine::local::Err::BadDocument || !refused->reason.empty()))
      return sendEngineError(arena, rsp, refused->err,
                             {.index = t.index,
                              .id = t.id.value_or(""),
                              .reason = refused->reason,
                              .fields_limit = refused->err.fields_limit});
  }
  std::string_view reason;
  auto r = ctx.engine->indexDoc(arena,
                                {.index = t.index,
                                 .id = t.id,
                                 .source = req.body,
                                 .op = create_only ? Engine::OpType::create : Engine::OpType::index,
                                 .precond = pre,
                                 .external = externalVersionOf(*cond),
                                 .reason = &reason});
  if (!r)
    return sendEngineError(arena, rsp, r.error(),
                           {.index = t.index, .id = t.id.value_or(""), .reason = reason});
  sendJson(arena, rsp, r->created ? 201 : 200,
           writeResultJson(arena, t.index, *r, r->created ? "created" : "updated"));
}

}  // namespace

void handleIndexDoc(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                    http::Responder rsp, const DocTarget& t) {
  indexOne(ctx, arena, req, rsp, t, false);
}

void handleCreateDoc(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp, const DocTarget& t) {
  indexOne(ctx, arena, req, rsp, t, true);
}

void handleGetDoc(Engine& eng, std::pmr::memory_resource& arena, const http::Request& req,
                  http::Responder rsp, const DocTarget& t, bool whole) {
  const std::string_view id = t.id.value_or("");
  auto r = eng.getDoc(arena, t.index, id);
  if (!r) return sendEngineError(arena, rsp, r.error(), {.index = t.index, .id = id});
  if (!r->has_value()) {
    if (!whole)
      return sendBuilt(arena, rsp,
                       em::make(arena, {.status = 404,
                                        .type = "resource_not_found_exception",
                                        .reason = "Document not found",
                                        .index = t.index}));
    json::Value v = json::obj(arena);
    add(v, "_index", json::str(t.index));
    add(v, "_id", json::str(id));
    add(v, "found", json::boolean(false));
    return sendJson(arena, rsp, 404, v);
  }
  const Engine::GetResult& g = **r;
  const json::Value spec = urlSourceSpec(arena, req.query()).value_or(json::boolean(true));
  // The stored text goes out as it is unless the parameters take something away.
  const auto shown = [&] {
    auto src = json::parse(arena, g.source);
    return search::executor::filterSource(arena, src ? *src : json::obj(arena), spec);
  };
  if (!whole) {
    if (!search::executor::sourceEnabled(spec))
      return sendBuilt(arena, rsp,
                       em::make(arena, {.status = 404,
                                        .type = "resource_not_found_exception",
                                        .reason = "Source not found",
                                        .index = t.index}));
    if (search::executor::sourceIsAll(spec)) return rsp.json(200, g.source);
    return sendJson(arena, rsp, 200, shown());
  }
  json::Value v = json::obj(arena);
  add(v, "_index", json::str(t.index));
  add(v, "_id", json::str(id));
  add(v, "_version", json::int_(g.version));
  add(v, "_seq_no", json::int_(g.seq));
  add(v, "_primary_term", json::int_(1));
  add(v, "found", json::boolean(true));
  if (search::executor::sourceEnabled(spec)) add(v, "_source", shown());
  sendJson(arena, rsp, 200, v);
}

void handleDeleteDoc(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp, const DocTarget& t) {
  Engine& eng = *ctx.engine;
  const std::string_view id = t.id.value_or("");
  if (refusedId(arena, rsp, id)) return;
  const auto cond = queryConditions(req.query(), api::bulk::Action::delete_);
  if (!cond) return sendRefusedConditions(arena, rsp, cond.error());
  const Engine::BulkDelIn one{
      .id = id, .precond = preconditionOf(*cond), .external = externalVersionOf(*cond)};
  auto r = eng.bulkDeleteDocs(arena, t.index, std::span(&one, 1));
  if (!r) return sendEngineError(arena, rsp, r.error(), {.index = t.index, .id = id});
  const Engine::BulkDelOut& out = (*r)[0];
  if (out.err)
    return sendEngineError(arena, rsp, *out.err,
                           {.index = t.index, .id = id, .reason = out.reason});
  json::Value v = json::obj(arena);
  add(v, "_index", json::str(t.index));
  add(v, "_id", json::str(id));
  add(v, "_version", json::int_(deletionVersion(out.version)));
  add(v, "_seq_no", json::int_(static_cast<int64_t>(out.seq)));
  add(v, "_primary_term", json::int_(1));
  add(v, "result", json::str(out.deleted ? "deleted" : "not_found"));
  add(v, "_shards", oneSucceeded(arena));
  sendJson(arena, rsp, out.deleted ? 200 : 404, v);
}

namespace {

em::ApiError built(std::expected<em::ApiError, em::Err> e) {
  if (!e) throw std::bad_alloc();
  return std::move(*e);
}

}  // namespace

std::expected<json::Value, em::ApiError> updatedSource(std::pmr::memory_resource& arena,
                                                       std::string_view body,
                                                       std::optional<std::string_view> current,
                                                       const em::DocRef& target) {
  auto parsed = json::parse(arena, body);
  if (!parsed) {
    return std::unexpected(
        built(em::parsingException(arena, json::notParsedReason(body, kNotJson))));
  }
  if (!parsed->isObject())
    return std::unexpected(built(em::parsingException(arena, "_update requires a [doc] field")));
  if (json::get(*parsed, "script"))
    return std::unexpected(built(em::notImplemented(arena, "scripted _update")));
  const auto doc = json::get(*parsed, "doc");
  if (!doc)
    return std::unexpected(built(em::parsingException(arena, "_update requires a [doc] field")));
  const auto upsert_flag = json::get(*parsed, "doc_as_upsert");
  const bool as_upsert = upsert_flag && json::asBool(*upsert_flag).value_or(false);
  if (current) {
    auto base = json::parse(arena, *current);
    return mergeJson(arena, base ? *base : json::obj(arena), *doc);
  }
  if (as_upsert) return *doc;
  if (auto up = json::get(*parsed, "upsert")) return *up;
  return std::unexpected(built(em::documentMissing(arena, target)));
}

std::optional<std::string_view> mergedUpdate(std::pmr::memory_resource& arena,
                                             std::string_view body,
                                             const std::optional<Engine::GetResult>& cur,
                                             const em::DocRef& target,
                                             std::optional<em::ApiError>& refused) {
  refused.reset();
  std::optional<std::string_view> have;
  if (cur) have = cur->source;
  auto next = updatedSource(arena, body, have, target);
  if (!next) {
    refused = std::move(next.error());
    return std::nullopt;
  }
  auto text = json::stringify(arena, *next);
  if (!text) throw std::bad_alloc();
  return *text;
}

std::optional<DocRefusal> ensureIndexForUpdate(Ctx& ctx, std::pmr::memory_resource& arena,
                                               std::string_view index, std::string_view body,
                                               const security::ApiKey* key) {
  // Most updates find their index: they need not build the document they would create.
  if (ctx.engine->existsForWrite(index)) return std::nullopt;
  auto created = updatedSource(arena, body, std::nullopt, {.index = index, .id = {}});
  if (!created) {
    if (!engine::local::validIndexName(index))
      return DocRefusal{.err = engine::local::Err::BadName};
    return std::nullopt;
  }
  auto sample = json::stringify(arena, *created);
  if (!sample) throw std::bad_alloc();
  return ensureIndexForWrite(ctx, arena, index, *sample, key);
}

void handleUpdateDoc(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp, const DocTarget& t) {
  Engine& eng = *ctx.engine;
  const std::string_view id = t.id.value_or("");
  const std::string_view body = req.body;
  if (refusedId(arena, rsp, id)) return;
  // A body that is refused whatever the document holds is answered before the read.
  if (auto refused =
          updatedSource(arena, body, std::string_view("{}"), {.index = t.index, .id = id});
      !refused)
    return sendError(arena, rsp, refused.error());
  const auto cond = queryConditions(req.query(), api::bulk::Action::update);
  if (!cond) return sendRefusedConditions(arena, rsp, cond.error());
  if (refusedUnlessAlias(ctx, arena, req, rsp, t.index)) return;
  if (!settledForUpdate(ctx)) return sendNotCommitted(arena, rsp);
  // An update that would create its document makes a missing index, as a first _doc does.
  auto made = ensureIndexForUpdate(ctx, arena, t.index, body, req.key);
  if (made && !made->denied_alias.empty())
    return denyAlias(arena, rsp, *req.key, made->denied_alias);
  if (made)
    return sendEngineError(arena, rsp, made->err,
                           {.index = t.index,
                            .id = id,
                            .reason = made->reason,
                            .fields_limit = made->err.fields_limit});
  // Why the last merge wrote nothing.
  std::optional<em::ApiError> refused;
  const Engine::UpdateIn one{.id = id, .precond = preconditionOf(*cond)};
  auto r = eng.updateDocs(
      arena, t.index, std::span(&one, 1), [&](size_t, const std::optional<Engine::GetResult>& cur) {
        return mergedUpdate(arena, body, cur, {.index = t.index, .id = id}, refused);
      });
  if (!r) return sendEngineError(arena, rsp, r.error().err, {.index = t.index, .id = id});
  const std::optional<Engine::BulkDocOut>& out = (*r)[0];
  if (!out) return sendError(arena, rsp, *refused);
  if (out->err)
    return sendEngineError(arena, rsp, *out->err,
                           {.index = t.index, .id = id, .reason = out->reason});
  const Engine::IndexResult done{
      .id = out->id, .version = out->version, .seq = out->seq, .created = out->created};
  sendJson(arena, rsp, out->created ? 201 : 200,
           writeResultJson(arena, t.index, done, out->created ? "created" : "updated"));
}

namespace {

constexpr int64_t kDefaultMaxTokenCount = 10000;
constexpr std::string_view kMaxTokenSetting = "index.analyze.max_token_count";

// The most tokens one _analyze may produce: the index's "index.analyze.max_token_count" when it
// has one (a positive integer, as a number or a decimal text), else 10,000.
int64_t maxTokenCount(Engine& eng, std::string_view index) {
  auto pinned = eng.acquire(index);
  if (!pinned) return kDefaultMaxTokenCount;
  const json::Value* v =
      index::settings::find((*pinned)->snap().meta.settings, kMaxTokenSetting.substr(6));
  if (v == nullptr) return kDefaultMaxTokenCount;
  std::optional<int64_t> n = json::asI64(*v);
  if (!n && v->isString()) {
    const std::string_view t = v->textValue();
    int64_t parsed = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), parsed);
    if (ec == std::errc() && p == t.data() + t.size()) n = parsed;
  }
  return n && *n > 0 ? *n : kDefaultMaxTokenCount;
}

// The analysis an _analyze body asks for: the "field" of the index (its own analysis), else the
// "analyzer" named (the index's custom analyzers, or a built-in one), else a "tokenizer" with
// "filter"s, else the default text analysis. Each is the very analysis a text field of the
// index built that way has, so the tokens shown are the terms such a field indexes. Nothing:
// the default analysis. An analyzer neither built in nor defined by the index: the name, in
// `unknown`.
std::optional<index::mapping::FieldDef> chooseAnalysis(Engine& eng,
                                                       std::pmr::memory_resource& arena,
                                                       const json::Value* b, std::string_view index,
                                                       std::optional<std::string_view>& unknown) {
  if (b == nullptr || !b->isObject()) return std::nullopt;
  auto pinned = eng.acquire(index);
  const json::Value* settings = pinned ? &(*pinned)->snap().meta.settings : nullptr;
  if (auto f = json::getStr(*b, "field"); f && pinned) {
    const index::mapping::FieldDef* def = (*pinned)->snap().table.byPath(*f);
    if (def != nullptr && def->os_type == index::mapping::OsType::text) return *def;
  }
  auto analyzer = json::getStr(*b, "analyzer");
  auto tokenizer = json::get(*b, "tokenizer");
  auto filter = json::get(*b, "filter");
  // Without any, the index's own "default" analyzer is the one its text fields use.
  if (!analyzer && !tokenizer && !filter && settings != nullptr &&
      index::mapping::knowsAnalyzer(settings, index::mapping::kDefaultAnalyzer))
    analyzer = index::mapping::kDefaultAnalyzer;
  if (!analyzer && !tokenizer && !filter) return std::nullopt;
  index::mapping::FieldDef def;
  def.os_type = index::mapping::OsType::text;
  def.analyzer_given = true;
  json::Value analysis_settings = settings != nullptr ? *settings : json::null();
  if (analyzer) {
    if (!index::mapping::knowsAnalyzer(settings, *analyzer)) {
      unknown = *analyzer;
      return std::nullopt;
    }
    def.analyzer = std::string(*analyzer);
  } else {
    // A tokenizer and filters given inline are an analyzer of the request's own, read with the
    // index's tokenizer and filter definitions like any custom analyzer.
    // Only this analyzer is in the section built here, so its name cannot meet another.
    constexpr std::string_view kInline = "request";
    def.analyzer = std::string(kInline);
    json::Value defn = json::obj(arena);
    if (tokenizer) defn.objectRef().appendUnique("tokenizer", *tokenizer);
    if (filter) defn.objectRef().appendUnique("filter", *filter);
    json::Value analyzers = json::obj(arena);
    analyzers.objectRef().appendUnique(json::copyText(arena, kInline), defn);
    json::Value section = json::obj(arena);
    section.objectRef().appendUnique("analyzer", analyzers);
    if (const json::Object* own = settings ? index::mapping::analysisOf(*settings) : nullptr) {
      for (const json::Member& m : *own)
        if (m.key == "filter" || m.key == "tokenizer")
          section.objectRef().appendUnique(m.key, m.value);
    }
    analysis_settings = json::obj(arena);
    analysis_settings.objectRef().appendUnique("analysis", section);
  }
  std::vector<index::mapping::FieldDef> one{std::move(def)};
  index::mapping::applyAnalysis(one, analysis_settings);
  return std::move(one[0]);
}

}  // namespace

void handleAnalyze(Engine& eng, std::pmr::memory_resource& arena, const http::Request& req,
                   http::Responder rsp, std::string_view index) {
  std::string_view text;
  std::optional<json::Value> body;
  if (auto b = json::parse(arena, req.body); b && b->isObject()) {
    body = *b;
    if (auto t = json::get(*b, "text")) {
      if (t->isString()) {
        text = t->textValue();
      } else if (t->isArray()) {
        std::pmr::string joined(&arena);
        bool first = true;
        for (const json::Value& e : t->arrayRef()) {
          if (!first) joined.push_back(' ');
          first = false;
          if (e.isString()) joined.append(e.textValue());
        }
        text = json::copyText(arena, joined);
      }
    }
  }
  std::optional<std::string_view> unknown;
  const std::optional<index::mapping::FieldDef> chosen =
      chooseAnalysis(eng, arena, body ? &*body : nullptr, index, unknown);
  if (unknown) {
    const std::string reason = fmt::format("failed to find analyzer [{}]", *unknown);
    return sendBuilt(arena, rsp, em::illegalArgument(arena, json::copyText(arena, reason)));
  }
  const index::mapping::FieldDef* def = chosen ? &*chosen : nullptr;
  // The tokens are counted before any is written: a text of millions of words is refused at
  // once, without building an answer for it.
  const int64_t most = maxTokenCount(eng, index);
  int64_t count = 0;
  index::mapping::forEachToken(def, text,
                               [&](const index::mapping::TextToken&) { return ++count <= most; });
  if (count > most) {
    const std::string reason = fmt::format(
        "The number of tokens produced by calling _analyze has exceeded the allowed maximum of "
        "[{}]. This limit can be set by changing the [{}] index level setting.",
        most, kMaxTokenSetting);
    return sendBuilt(arena, rsp, em::illegalArgument(arena, json::copyText(arena, reason)));
  }
  // Offsets count UTF-16 code units, as clients count characters (Java and JavaScript strings
  // are UTF-16): a byte offset becomes the code units before it. Bytes that are not UTF-8 read
  // as one replacement character each.
  std::pmr::vector<uint32_t> units(&arena);
  const bool ascii = std::ranges::all_of(text, [](char c) { return (c & 0x80) == 0; });
  if (!ascii) {
    units.assign(text.size() + 1, 0);
    std::size_t i = 0;
    uint32_t n = 0;
    while (i < text.size()) {
      const std::size_t start = i;
      UChar32 c = 0;
      U8_NEXT(text.data(), i, text.size(), c);
      for (std::size_t k = start; k < i; ++k) units[k] = n;
      n += c >= 0x10000 ? 2 : 1;
    }
    units[text.size()] = n;
  }
  auto unitsAt = [&](uint32_t byte) -> int64_t {
    if (ascii) return byte;
    return units[std::min<std::size_t>(byte, text.size())];
  };
  json::Writer w(arena);
  w.raw("{\"tokens\":[");
  bool first = true;
  index::mapping::forEachToken(def, text, [&](const index::mapping::TextToken& t) {
    w.raw(first ? "{\"token\":" : ",{\"token\":");
    first = false;
    w.string(t.term);
    w.raw(",\"start_offset\":");
    w.integer(unitsAt(t.start));
    w.raw(",\"end_offset\":");
    w.integer(unitsAt(t.end));
    w.raw(",\"type\":\"<ALPHANUM>\",\"position\":");
    w.integer(static_cast<int64_t>(t.position));
    w.raw("}");
    return true;
  });
  w.raw("]}");
  rsp.json(200, w.view());
}

void handleFlush(Engine& eng, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index) {
  auto r = eng.flush(index);
  if (!r) return sendEngineError(arena, rsp, r.error(), {.index = index});
  rsp.json(200, R"({"_shards":{"total":1,"successful":1,"failed":0}})");
}

}  // namespace kvl::server::routes
