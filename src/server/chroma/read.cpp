// Get and delete: selecting records by id or by where clauses, and the column-form get answer.
#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/local.h"
#include "server/chroma/internal.h"

namespace kvl::server::chroma {

namespace {

using engine::local::Engine;

// One selected record before it is shaped.
struct Pair {
  std::string_view id;
  std::string_view source;
};

constexpr std::string_view kSourceOnly[] = {"_source"};
constexpr int32_t kScanCap = 100000;

// A body member as a non-negative count: integers only, negative ones 0; absent or any other
// kind gives `def`.
int64_t countOf(const json::Value& body, std::string_view key, int64_t def) {
  auto v = json::get(body, key);
  if (!v || !v->isInt()) return def;
  return std::max<int64_t>(v->intValue(), 0);
}

std::optional<json::Value> member(const json::Value& body, std::string_view key) {
  return json::get(body, key);
}

// The index pinned for one request, released on every path.
class Pin {
 public:
  Pin(Engine& e, std::string_view index) {
    auto st = e.acquire(index);
    if (st)
      pin_ = std::move(*st);
    else
      err_ = st.error();
  }
  void reset() { pin_.reset(); }
  engine::local::IndexState* get() const { return pin_.get(); }
  // Why nothing is pinned.
  engine::local::Err error() const { return err_; }

 private:
  engine::local::Pin pin_;
  engine::local::Err err_ = engine::local::Err::IndexNotFound;
};

// The records the filter selects, in the store's order (at most kScanCap are considered).
// `with_source` false reads ids only (when no document test needs the sources).
std::expected<std::vector<Pair>, store::Error> scan(std::pmr::memory_resource& arena,
                                                    engine::local::IndexState& st,
                                                    const WhereFilter& f, bool with_source) {
  store::QuerySpec q{.filter = f.pushed,
                     .output_fields = with_source ? std::span<const std::string_view>(kSourceOnly)
                                                  : std::span<const std::string_view>(),
                     .topk = kScanCap};
  auto docs = st.coll.query(q);
  if (!docs) return std::unexpected(docs.error());
  std::vector<Pair> out;
  out.reserve(docs->count());
  for (size_t i = 0; i < docs->count(); ++i) {
    const auto d = docs->at(i);
    auto pk = d.pk(arena);
    if (!pk) continue;
    std::string_view source = "{}";
    if (with_source) {
      if (auto s = d.getString(arena, "_source")) source = *s;
      if (f.hasDocPredicate() && !f.docMatches(parseSource(arena, source))) continue;
    }
    out.push_back({*pk, source});
  }
  return out;
}

// Keeps only the first `limit` records in id order (all without a limit).
void limitById(std::vector<Pair>& pairs, std::optional<uint64_t> limit) {
  if (!limit || *limit >= pairs.size()) return;
  std::partial_sort(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(*limit), pairs.end(),
                    [](const Pair& a, const Pair& b) { return a.id < b.id; });
  pairs.resize(*limit);
}

void sortById(std::vector<Pair>& pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.id < b.id; });
}

void sendGetResult(std::pmr::memory_resource& arena, http::Responder rsp,
                   std::span<const Pair> pairs, const Include& inc, int64_t offset, int64_t limit) {
  const size_t n = pairs.size();
  const size_t s = std::min<uint64_t>(static_cast<uint64_t>(offset), n);
  // Saturating: a huge limit reads as "to the end".
  const size_t e =
      limit != 0 && static_cast<uint64_t>(limit) < n - s ? s + static_cast<size_t>(limit) : n;

  json::Value ids = json::arr(arena);
  json::Value metas = json::arr(arena);
  json::Value docs = json::arr(arena);
  json::Value embs = json::arr(arena);
  json::Value uris = json::arr(arena);
  for (size_t i = s; i < e; ++i) {
    ids.arrayRef().push_back(json::str(pairs[i].id));
    if (!(inc.metadatas || inc.documents || inc.embeddings || inc.uris)) continue;
    const json::Value src = parseSource(arena, pairs[i].source);
    if (inc.metadatas) metas.arrayRef().push_back(metadataOf(arena, src));
    if (inc.documents) docs.arrayRef().push_back(columnOf(src, "document"));
    if (inc.embeddings) embs.arrayRef().push_back(columnOf(src, "vector"));
    if (inc.uris) uris.arrayRef().push_back(columnOf(src, "uri"));
  }
  json::Value out = json::obj(arena);
  json::Object& o = out.objectRef();
  json::Value names = json::arr(arena);
  o.appendUnique("ids", ids);
  auto column = [&](bool on, std::string_view name, json::Value list) {
    if (!on) return;
    o.appendUnique(name, list);
    names.arrayRef().push_back(json::str(name));
  };
  column(inc.metadatas, "metadatas", metas);
  column(inc.documents, "documents", docs);
  column(inc.embeddings, "embeddings", embs);
  column(inc.uris, "uris", uris);
  o.appendUnique("include", names);
  send(arena, rsp, out);
}

// The answer to a failed store call, showing the store's `text` of the failure.
void storeFailure(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view text) {
  fail(arena, rsp, 500, kInternal, storeErrorText(arena, text));
}

// A deletion the engine did not carry out: a write block names it, a store failure gives the
// store's text, the rest as every engine failure.
void deleteFailure(const Op& op, const engine::local::Error& e) {
  if (e.err == engine::local::Err::Engine && !e.text.empty())
    return storeFailure(op.arena, op.rsp, e.text);
  failEngine(op.arena, op.rsp, e.err, op.index, "delete failed");
}

// The string items of an "ids" array.
std::vector<std::string_view> stringIds(const json::Array& a) {
  std::vector<std::string_view> out;
  out.reserve(a.size());
  for (const auto& v : a) {
    if (auto s = json::asStr(v)) out.push_back(*s);
  }
  return out;
}

// The records of `ids` that exist, in the order asked (an id asked twice comes twice), those
// the where clauses reject left out. A failure is answered, and gives nothing.
std::optional<std::vector<Pair>> byIds(const Op& op, std::span<const std::string_view> ids,
                                       const WhereFilter* f) {
  auto got = op.ctx.engine->bulkGetDocs(op.arena, op.index, ids);
  if (!got) {
    if (got.error() == engine::local::Err::OutOfMemory) throw std::bad_alloc();
    if (got.error() == engine::local::Err::IndexNotFound ||
        got.error() == engine::local::Err::Unavailable) {
      failUnpinned(op.arena, op.rsp, got.error());
    } else {
      storeFailure(op.arena, op.rsp, got.error().text);
    }
    return std::nullopt;
  }
  std::vector<Pair> pairs;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!(*got)[i]) continue;
    const std::string_view source = (*got)[i]->source;
    if (f != nullptr && !f->recordMatches(op.arena, parseSource(op.arena, source))) continue;
    pairs.push_back({ids[i], source});
  }
  return pairs;
}

}  // namespace

Include Include::parse(std::optional<json::Value> v) {
  if (!v) return {.metadatas = true, .documents = true, .distances = true};
  Include inc;
  const json::Array* a = v->asArray();
  if (a == nullptr) return inc;
  for (const auto& item : *a) {
    const auto s = json::asStr(item);
    if (!s) continue;
    if (*s == "metadatas") inc.metadatas = true;
    if (*s == "documents") inc.documents = true;
    if (*s == "embeddings") inc.embeddings = true;
    if (*s == "uris") inc.uris = true;
    if (*s == "distances") inc.distances = true;
  }
  return inc;
}

json::Value parseSource(std::pmr::memory_resource& arena, std::string_view text) {
  auto v = json::parse(arena, text);
  if (v && v->isObject()) return *v;
  return json::obj(arena);
}

json::Value metadataOf(std::pmr::memory_resource& arena, const json::Value& src) {
  const json::Object* o = src.asObject();
  if (o == nullptr) return json::null();
  json::Value out = json::obj(arena);
  for (const auto& m : *o) {
    if (m.key == "vector" || m.key == "document" || m.key == "uri") continue;
    out.objectRef().appendUnique(m.key, m.value);
  }
  return out.objectRef().empty() ? json::null() : out;
}

json::Value columnOf(const json::Value& src, std::string_view member) {
  return json::get(src, member).value_or(json::null());
}

std::string_view storeErrorText(std::pmr::memory_resource& arena, std::string_view text) {
  return json::copyText(arena, engine::local::publicErrorText(text));
}

void getDocs(const Op& op) {
  // No body at all reads as {}; a body that does not parse (malformed, or nested beyond the
  // parser's depth) is refused, since reading it as {} would drop its filter and answer every
  // record.
  const bool blank = op.body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  const auto parsed =
      blank ? std::optional<json::Value>(json::obj(op.arena)) : json::parse(op.arena, op.body);
  if (!parsed)
    return fail(op.arena, op.rsp, 400, kInvalid, json::notParsedReason(op.body, "bad json"));
  const json::Value body = *parsed;
  const bool is_obj = body.isObject();
  const Include inc = Include::parse(is_obj ? member(body, "include") : std::nullopt);
  const int64_t limit = is_obj ? countOf(body, "limit", 0) : 0;
  const int64_t offset = is_obj ? countOf(body, "offset", 0) : 0;

  const json::Array* ids =
      is_obj ? json::get(body, "ids").value_or(json::null()).asArray() : nullptr;
  const auto where = is_obj ? member(body, "where") : std::nullopt;
  const auto where_document = is_obj ? member(body, "where_document") : std::nullopt;
  const bool by_ids = ids != nullptr && !ids->empty();
  if (by_ids && !where && !where_document) {
    const std::vector<std::string_view> want = stringIds(*ids);
    auto pairs = byIds(op, want, nullptr);
    if (!pairs) return;
    return sendGetResult(op.arena, op.rsp, *pairs, inc, offset, limit);
  }

  Pin pin(*op.ctx.engine, op.index);
  if (pin.get() == nullptr) return failUnpinned(op.arena, op.rsp, pin.error());
  auto f = buildFilter(op.arena, {.table = &pin.get()->snap().table,
                                  .where = where,
                                  .where_document = where_document,
                                  .max_clauses = op.ctx.limits.max_clauses});
  if (!f) return fail(op.arena, op.rsp, 400, kInvalid, f.error().message);
  if (f->none) return sendGetResult(op.arena, op.rsp, {}, inc, offset, limit);
  if (by_ids) {
    // Ids and where clauses together select the records of those ids that pass the clauses.
    const std::vector<std::string_view> want = stringIds(*ids);
    auto pairs = byIds(op, want, &*f);
    if (!pairs) return;
    return sendGetResult(op.arena, op.rsp, *pairs, inc, offset, limit);
  }
  auto pairs = scan(op.arena, *pin.get(), *f, true);
  if (!pairs) return storeFailure(op.arena, op.rsp, pairs.error().text);
  pin.reset();
  sortById(*pairs);
  sendGetResult(op.arena, op.rsp, *pairs, inc, offset, limit);
}

void deleteDocs(const Op& op) {
  auto body = json::parse(op.arena, op.body);
  if (!body)
    return fail(op.arena, op.rsp, 400, kInvalid, json::notParsedReason(op.body, "bad json"));
  auto answer = [&](uint64_t n) {
    json::Value o = json::obj(op.arena);
    o.objectRef().appendUnique("deleted", json::int_(static_cast<int64_t>(n)));
    send(op.arena, op.rsp, o);
  };
  auto deleteIds = [&](std::span<const std::string_view> ids) -> std::optional<uint64_t> {
    if (ids.empty()) return 0;
    auto res = op.ctx.engine->bulkDeleteDocs(op.arena, op.index, ids);
    if (!res) {
      deleteFailure(op, res.error());
      return std::nullopt;
    }
    uint64_t n = 0;
    for (const auto& r : *res) {
      // An id the store cannot hold names no record there is; any other refusal means a
      // record that should have gone may still be there.
      if (r.err && *r.err != engine::local::Err::BadId) {
        deleteFailure(op, *r.err);
        return std::nullopt;
      }
      n += r.deleted ? 1 : 0;
    }
    return n;
  };

  const json::Array* ids = json::get(*body, "ids").value_or(json::null()).asArray();
  const bool by_ids = ids != nullptr && !ids->empty();
  const auto where = member(*body, "where");
  const auto where_document = member(*body, "where_document");
  std::vector<std::string_view> id_list;
  if (by_ids) {
    // Every id is checked before anything is deleted.
    for (size_t i = 0; i < ids->size(); ++i) {
      const auto id = json::asStr((*ids)[i]);
      if (!id)
        return fail(op.arena, op.rsp, 400, kInvalid,
                    json::copyText(op.arena, fmt::format("ids[{}] must be a string", i)));
      if (auto problem = engine::local::docIdProblem(*id); problem && !id->empty())
        return fail(op.arena, op.rsp, 400, kInvalid,
                    json::copyText(op.arena, fmt::format("ids[{}]: {}", i, *problem)));
      id_list.push_back(*id);
    }
    if (!where && !where_document) {
      if (auto n = deleteIds(id_list)) answer(*n);
      return;
    }
  }
  if (!body->isObject() || (!where && !where_document)) return answer(0);

  // At most `limit` records, the first in id order; absent (or not an integer) is no limit.
  std::optional<uint64_t> limit;
  if (auto l = json::get(*body, "limit"); l && l->isInt()) {
    limit = static_cast<uint64_t>(std::max<int64_t>(l->intValue(), 0));
  }

  Pin pin(*op.ctx.engine, op.index);
  if (pin.get() == nullptr) return failUnpinned(op.arena, op.rsp, pin.error());
  // With ids the clauses only narrow what the ids chose, so one that adds no condition is
  // harmless there.
  auto f = buildFilter(op.arena, {.table = &pin.get()->snap().table,
                                  .where = where,
                                  .where_document = where_document,
                                  .require_condition = !by_ids,
                                  .max_clauses = op.ctx.limits.max_clauses});
  if (!f) return fail(op.arena, op.rsp, 400, kInvalid, f.error().message);
  if (f->none || (limit && *limit == 0)) return answer(0);
  if (by_ids) {
    // Only the records of those ids that pass the clauses go.
    auto pairs = byIds(op, id_list, &*f);
    if (!pairs) return;
    pin.reset();
    limitById(*pairs, limit);
    std::vector<std::string_view> chosen;
    chosen.reserve(pairs->size());
    for (const Pair& p : *pairs) chosen.push_back(p.id);
    if (auto n = deleteIds(chosen)) answer(*n);
    return;
  }

  if (!f->hasDocPredicate() && !limit) {
    const std::string real = pin.get()->name;
    pin.reset();
    auto n = op.ctx.engine->deleteByFilterCounted(real, f->pushed);
    // A failed delete must not read as "nothing matched": the records may still be there.
    if (!n) return deleteFailure(op, n.error());
    return answer(*n);
  }
  auto pairs = scan(op.arena, *pin.get(), *f, f->hasDocPredicate());
  if (!pairs) return storeFailure(op.arena, op.rsp, pairs.error().text);
  pin.reset();
  limitById(*pairs, limit);
  std::vector<std::string_view> matched;
  matched.reserve(pairs->size());
  for (const Pair& p : *pairs) matched.push_back(p.id);
  if (auto n = deleteIds(matched)) answer(*n);
}

}  // namespace kvl::server::chroma
