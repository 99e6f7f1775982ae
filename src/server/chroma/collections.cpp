// Collections: ids derived from names, the collection record, create, list and count, and the
// distance space a collection's vectors get.
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/local.h"
#include "fsx.h"
#include "server/chroma/internal.h"
#include "server/routes.h"
#include "server/security.h"

namespace kvl::server::chroma {

namespace {

// A copy of the stored metadata text of `name`: a concurrent create may replace it as soon as
// the lock is released.
std::optional<std::string> storedText(Ctx& ctx, std::string_view name) {
  std::lock_guard lock(ctx.meta_mu);
  auto it = ctx.metadata.find(std::string(name));
  if (it == ctx.metadata.end()) return std::nullopt;
  return it->second;
}

// The stored text parsed into `arena`, when it is an object.
std::optional<json::Value> storedObject(Ctx& ctx, std::pmr::memory_resource& arena,
                                        std::string_view name) {
  auto text = storedText(ctx, name);
  if (!text) return std::nullopt;
  const std::string_view kept = json::copyText(arena, *text);
  auto v = json::parse(arena, kept);
  if (!v || !v->isObject()) return std::nullopt;
  return v;
}

// The field "vector" of the index, copied out under a pin: its dimension and space.
struct VectorField {
  uint32_t dims = 0;
  index::mapping::SpaceType space = index::mapping::SpaceType::l2;
};
std::optional<VectorField> vectorField(Ctx& ctx, std::string_view name) {
  auto st = ctx.engine->acquire(name);
  if (!st) return std::nullopt;
  std::optional<VectorField> out;
  if (const auto* f = (*st)->snap().table.byPath("vector")) {
    out = VectorField{.dims = f->dims, .space = f->space_type};
  }
  return out;
}

constexpr std::string_view kBadName =
    "collection names are 1 to 255 characters of a-z, 0-9, '+', '-', '.' and '_', not starting "
    "with '+', '-', '.' or '_'";

}  // namespace

std::array<char, 36> uuidFromName(std::string_view name) {
  security::Digest d = security::sha256(name);
  d[6] = static_cast<uint8_t>((d[6] & 0x0F) | 0x40);
  d[8] = static_cast<uint8_t>((d[8] & 0x3F) | 0x80);
  constexpr std::string_view kHex = "0123456789abcdef";
  std::array<char, 36> out{};
  size_t o = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kHex[d[i] >> 4];
    out[o++] = kHex[d[i] & 0x0F];
  }
  return out;
}

std::optional<std::string> resolveCollection(Ctx& ctx, std::string_view s) {
  if (ctx.engine->exists(s)) return std::string(s);
  if (s.size() != 36) return std::nullopt;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto named = [&](std::string_view name) {
    const auto id = uuidFromName(name);
    bool same = true;
    for (size_t i = 0; i < id.size() && same; ++i) same = id[i] == lower(s[i]);
    return same;
  };
  for (const std::string& name : ctx.engine->indexNames())
    if (named(name)) return name;
  // An index that is known but not open (still opening after a start, say) is there all the
  // same: its operations answer why they cannot run now, rather than that it is gone.
  std::pmr::monotonic_buffer_resource scratch;
  for (const auto& u : ctx.engine->unopenedIndices(scratch))
    if (named(u.name)) return std::string(u.name);
  return std::nullopt;
}

json::Value collectionJson(Ctx& ctx, std::pmr::memory_resource& arena, std::string_view name,
                           Place place) {
  const auto id = uuidFromName(name);
  json::Value metadata = json::null();
  json::Value configuration = json::obj(arena);
  if (auto stored = storedObject(ctx, arena, name)) {
    if (auto md = json::get(*stored, "metadata")) metadata = *md;
    if (auto cf = json::get(*stored, "configuration"); cf && cf->isObject()) configuration = *cf;
  }
  const auto vf = vectorField(ctx, name);

  json::Value o = json::obj(arena);
  json::Object& oo = o.objectRef();
  oo.reserve(10);
  oo.appendUnique("id", json::strCopy(arena, std::string_view(id.data(), id.size())));
  oo.appendUnique("name", json::strCopy(arena, name));
  oo.appendUnique("metadata", metadata);
  oo.appendUnique("configuration_json", configuration);
  oo.appendUnique("serialized_schema", json::null());
  oo.appendUnique("dimension", vf ? json::int_(vf->dims) : json::null());
  oo.appendUnique("tenant", json::str(place.tenant));
  oo.appendUnique("database", json::str(place.database));
  oo.appendUnique("version", json::int_(0));
  oo.appendUnique("log_position", json::int_(0));
  return o;
}

void sendCollection(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                    std::string_view name, Place place) {
  // The record of a collection whose index is not open (still opening after a start, say)
  // would show no dimension: the client is told to come back instead.
  if (auto st = ctx.engine->acquire(name); !st && st.error() == engine::local::Err::Unavailable)
    return failUnpinned(arena, rsp, st.error());
  send(arena, rsp, collectionJson(ctx, arena, name, place));
}

void createCollection(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp, Place place) {
  auto body = json::parse(arena, req.body);
  if (!body) return fail(arena, rsp, 400, kInvalid, json::notParsedReason(req.body, "bad json"));
  auto name = json::getStr(*body, "name");
  if (!name) return fail(arena, rsp, 400, kInvalid, "name required");
  const auto goc = json::get(*body, "get_or_create");
  const bool get_or_create = goc && goc->isBool() && goc->boolValue();

  const bool exists = ctx.engine->exists(*name);
  // Fetching an existing collection through get_or_create only reads its record; anything
  // that may create one is a write on the name.
  if (!keyAllows(ctx, req, *name, !(exists && get_or_create))) {
    return fail(arena, rsp, 403, "AuthorizationError", kKeyRefused);
  }
  if (exists) {
    if (get_or_create) return sendCollection(ctx, arena, rsp, *name, place);
    return fail(arena, rsp, 409, "UniqueConstraintError", "collection already exists");
  }
  if (!engine::local::validIndexName(*name)) return fail(arena, rsp, 400, kInvalid, kBadName);

  auto mappings = json::parse(
      arena,
      R"({"mappings":{"properties":{"document":{"type":"text"},"uri":{"type":"keyword"}}}})");
  if (!mappings) throw std::bad_alloc();
  if (auto made = ctx.engine->createIndex(arena, *name, *mappings); !made) {
    using E = engine::local::Err;
    if (made.error() == E::OutOfMemory) throw std::bad_alloc();
    if (made.error() == E::IndexAlreadyExists) {
      // Created by someone else meanwhile.
      if (get_or_create) return sendCollection(ctx, arena, rsp, *name, place);
      return fail(arena, rsp, 409, "UniqueConstraintError", "collection already exists");
    }
    if (made.error() == E::AliasExists)
      return fail(arena, rsp, 400, kInvalid, engine::local::Engine::kAliasNameTaken);
    if (made.error() == E::NoSpace)
      return fail(
          arena, rsp, 500, kInternal,
          json::copyText(arena, fmt::format("create failed: {}", fsx::errText(fsx::Err::NoSpace))));
    return fail(arena, rsp, 500, kInternal, "create failed");
  }
  // On a raft node the collection exists, and its record can be read, once the cluster applied
  // its creation.
  if (const auto r = routes::settleTrackedWrite())
    return fail(arena, rsp, r->status, kInternal, r->reason);

  json::Value stored = json::obj(arena);
  if (auto md = json::get(*body, "metadata")) stored.objectRef().appendUnique("metadata", *md);
  if (auto cf = json::get(*body, "configuration")) {
    stored.objectRef().appendUnique("configuration", *cf);
  }
  auto text = json::stringify(arena, stored);
  if (!text) throw std::bad_alloc();
  {
    std::lock_guard lock(ctx.meta_mu);
    ctx.metadata.insert_or_assign(std::string(*name), std::string(*text));
  }
  sendCollection(ctx, arena, rsp, *name, place);
}

void listCollections(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                     http::Responder rsp, Place place) {
  auto list = ctx.engine->listIndices(arena);
  if (!list) return fail(arena, rsp, 500, kInternal, "list failed");
  json::Value out = json::arr(arena);
  for (const auto& info : *list) {
    if (!keyAllows(ctx, req, info.name, false)) continue;
    out.arrayRef().push_back(collectionJson(ctx, arena, info.name, place));
  }
  send(arena, rsp, out);
}

void countCollections(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                      http::Responder rsp) {
  auto list = ctx.engine->listIndices(arena);
  if (!list) return fail(arena, rsp, 500, kInternal, "list failed");
  size_t n = 0;
  for (const auto& info : *list) n += keyAllows(ctx, req, info.name, false) ? 1 : 0;
  rsp.json(200, fmt::format("{}", n));
}

std::string_view spaceFromChroma(std::string_view s) {
  if (s == "cosine") return "cosinesimil";
  if (s == "ip") return "innerproduct";
  return "l2";
}

std::string_view chromaSpace(Ctx& ctx, std::string_view name) {
  std::pmr::monotonic_buffer_resource scratch;
  if (auto stored = storedObject(ctx, scratch, name)) {
    const auto cf = json::get(*stored, "configuration");
    for (std::string_view kind : {"hnsw", "spann"}) {
      if (!cf) break;
      if (auto sp = json::getStr(json::get(*cf, kind).value_or(json::null()), "space")) {
        return spaceFromChroma(*sp);
      }
    }
    if (auto md = json::get(*stored, "metadata")) {
      if (auto sp = json::getStr(*md, "hnsw:space")) return spaceFromChroma(*sp);
    }
  }
  if (auto vf = vectorField(ctx, name)) return index::mapping::spaceName(vf->space);
  return "l2";
}

}  // namespace kvl::server::chroma
