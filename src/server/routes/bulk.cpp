// The bulk endpoint: parses the whole body first (nothing is written when a line is bad),
// then runs consecutive operations on one index as one engine call each.
#include <array>
#include <chrono>
#include <memory_resource>

#include <fmt/format.h>

#include "api/bulk.h"
#include "runs.h"
#include "server/metrics.h"
#include "server/routes.h"

namespace kvl::server::routes {
namespace em = api::error_mapper;
namespace bulk = api::bulk;
using engine::local::Engine;

namespace {

// ---- what an item may take ------------------------------------------------------------------
//
// A bulk request is decided before its first write: the room its answer and its work are
// expected to take is reserved in its memory budget, and one that does not fit is refused with
// nothing applied. Once writing has begun the budget no longer refuses (it still counts), so
// every write made is answered. The answer's room is the longest item each operation can
// have, which is an error item naming the index in every field that can hold it:
//
//   ,{"ACTION":{"_index":I,"_id":D,"status":S,"error":{"root_cause":[{INNER}],INNER}}}
//   INNER: "type":T,"reason":R,"index":I,"index_uuid":"_na_","resource.type":"index_or_alias",
//          "resource.id":I
//
// A reason is its own words (at most kReasonRoom), the index and id it may name, and a little of
// the document (a field's name). One that would not fit its room (a long text from the store)
// is shortened, so an item never outgrows its room and the answer never outgrows its
// reservation, however many operations fail.

constexpr std::string_view kItemShell =
    R"(,{"create":{"_index":,"_id":,"status":000,"error":{"root_cause":[{}],}}})";
constexpr std::string_view kInnerShell =
    R"("type":,"reason":,"index":,"index_uuid":"_na_","resource.type":"index_or_alias",)"
    R"("resource.id":)";
constexpr size_t kTypeRoom = 40;        // the longest error type, quoted
constexpr size_t kReasonRoom = 128;     // a reason's own words beside what it names
constexpr size_t kDocReasonRoom = 256;  // the most of its document a reason may name
constexpr size_t kNewIdBound = 38;      // a generated id, quoted
// Room left before the items for the answer's head ({"took":T,"errors":E,"items":[), which is
// known only at the end.
constexpr size_t kHeadRoom = 64;

size_t quotedBound(std::string_view s) {
  size_t n = 2;
  for (const unsigned char c : s) n += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
  return n;
}

// The most bytes the item of `op` may take in the answer, its leading comma included.
size_t itemRoom(const bulk::Op& op) {
  const size_t index = quotedBound(op.index);
  // A generated id is only in a written item: reasons name the id the client gave.
  const size_t id = op.id ? quotedBound(*op.id) : kNewIdBound;
  const size_t named = op.id ? id - 2 : 0;
  const size_t reason =
      2 + kReasonRoom + (index - 2) + named + std::min(op.payload.size(), kDocReasonRoom);
  const size_t inner = kInnerShell.size() + kTypeRoom + reason + 2 * index;
  return kItemShell.size() + index + id + 2 * inner;
}

// A copy of an error object whose "reason" (and its root causes' reasons) is `drop` bytes
// shorter, the cut marked with "...". Nothing when there is no reason left to cut. The members
// are shared with `error`, which stays as it was (one error may serve the items of a run).
std::optional<json::Value> withShorterReasons(std::pmr::memory_resource& mr,
                                              const json::Value& error, size_t drop) {
  bool cut = false;
  auto copy = [&](const json::Value& o) {
    json::Value out = json::obj(mr);
    for (const json::Member& m : o.objectRef()) {
      const auto r = m.key == "reason" ? json::asStr(m.value) : std::nullopt;
      size_t keep = r && r->size() > drop ? r->size() - drop : 0;
      // Never in the middle of a character.
      while (r && keep > 0 && (static_cast<unsigned char>((*r)[keep]) & 0xC0) == 0x80) --keep;
      // A reason that would not get shorter (already cut to nothing) stays.
      if (!r || keep + 3 >= r->size()) {
        add(out, m.key, m.value);
        continue;
      }
      std::pmr::string text(r->substr(0, keep), &mr);
      text.append("...");
      add(out, m.key, json::str(json::copyText(mr, text)));
      cut = true;
    }
    return out;
  };
  if (!error.isObject()) return std::nullopt;
  json::Value out = copy(error);
  if (auto causes = json::get(error, "root_cause"); causes && causes->isArray()) {
    json::Value list = json::arr(mr);
    for (const json::Value& c : causes->arrayRef())
      list.arrayRef().push_back(c.isObject() ? copy(c) : c);
    out.objectRef().set("root_cause", list);
  }
  if (!cut) return std::nullopt;
  return out;
}

// The answer's items, written as JSON text as they come: a request of a thousand writes
// would otherwise build a thousand small trees only to serialise them once. An error item is
// built in a scratch arena that is emptied once the item is written, so failing operations
// cost their text and nothing more.
struct Items {
  std::pmr::memory_resource& arena;
  std::pmr::memory_resource& upstream;  // where the scratch arena takes more than its buffer
  json::Writer list{arena};             // the members of "items", without the brackets
  bool errors = false;
  bool empty = true;
  std::array<std::byte, 4096> scratch_buf{};
  std::pmr::monotonic_buffer_resource scratch{scratch_buf.data(), scratch_buf.size(), &upstream};

  // Opens the next item: {"ACTION":
  void open(const bulk::Op& op) {
    list.raw(empty ? "{" : ",{");
    empty = false;
    list.string(bulk::actionName(op.action));
    list.raw(":");
  }

  // An operation whose index could not be made for it.
  void notMade(const bulk::Op& op, const DocRefusal& r) {
    if (r.denied_alias.empty()) return error(op, r.err, r.reason);
    // The alias comes from the template of the new index.
    const std::string why =
        fmt::format("api key is not authorized to name alias [{}]", r.denied_alias);
    refused(op, json::copyText(scratch, why));
  }

  void error(const bulk::Op& op, engine::local::MappingErr e, std::string_view reason = {}) {
    auto mapped = engineApiError(scratch, e,
                                 {.index = op.index,
                                  .id = op.id.value_or(""),
                                  .reason = reason,
                                  .fields_limit = e.fields_limit});
    if (!mapped) throw std::bad_alloc();
    failed(op, *mapped);
  }

  // An operation refused before it reaches the engine (its metadata or id cannot be used).
  void invalid(const bulk::Op& op, std::string_view reason) {
    auto mapped = em::illegalArgument(scratch, reason);
    if (!mapped) throw std::bad_alloc();
    failed(op, *mapped);
  }

  void failed(const bulk::Op& op, const em::ApiError& mapped) {
    json::Value item = json::obj(scratch);
    add(item, "_index", json::str(op.index));
    if (op.id) add(item, "_id", json::str(*op.id));
    add(item, "status", json::int_(mapped.status));
    if (auto inner = json::get(mapped.body, "error")) add(item, "error", *inner);
    push(op, item);
  }

  // A write that requires an alias and names something else.
  void notAlias(const bulk::Op& op) {
    auto mapped = requireAliasError(scratch, op.index);
    if (!mapped) throw std::bad_alloc();
    failed(op, *mapped);
  }

  void refused(const bulk::Op& op,
               std::string_view reason = "api key is not authorized to write this index") {
    json::Value err = json::obj(scratch);
    add(err, "type", json::str("security_exception"));
    add(err, "reason", json::str(reason));
    json::Value item = json::obj(scratch);
    add(item, "_index", json::str(op.index));
    add(item, "_id", json::str(op.id.value_or("")));
    add(item, "status", json::int_(403));
    add(item, "error", err);
    push(op, item);
  }

 private:
  // Writes an error item built in the scratch arena, within the room of its operation.
  void push(const bulk::Op& op, json::Value item) {
    errors = true;
    const size_t frame = (empty ? 1 : 2) + quotedBound(bulk::actionName(op.action)) + 2;
    const size_t room = itemRoom(op);
    for (;;) {
      auto text = json::stringify(scratch, item);
      if (!text) throw std::bad_alloc();
      const size_t size = frame + text->size();
      if (size > room) {
        const auto err = json::get(item, "error");
        if (auto shorter =
                err ? withShorterReasons(scratch, *err, (size - room) / 2 + 4) : std::nullopt) {
          item.objectRef().set("error", *shorter);
          continue;
        }
      }
      open(op);
      list.raw(*text);
      list.raw("}");
      break;
    }
    scratch.release();
  }
};

void written(Items& items, const bulk::Op& op, const Engine::BulkDocOut& out, bool update) {
  json::Writer& w = items.list;
  items.open(op);
  w.raw("{\"_index\":");
  w.string(op.index);
  w.raw(",\"_id\":");
  w.string(out.id);
  w.raw(",\"_version\":");
  w.integer(out.version);
  w.raw(out.created ? ",\"result\":\"created\"" : ",\"result\":\"updated\"");
  if (!update) {
    w.raw(",\"_seq_no\":");
    w.integer(static_cast<int64_t>(out.seq));
    w.raw(",\"_primary_term\":1");
  }
  w.raw(out.created ? ",\"status\":201}}" : ",\"status\":200}}");
}

void deletedItem(Items& items, const bulk::Op& op, std::string_view id,
                 const Engine::BulkDocOut& out) {
  json::Writer& w = items.list;
  items.open(op);
  w.raw("{\"_index\":");
  w.string(op.index);
  w.raw(",\"_id\":");
  w.string(id);
  w.raw(",\"_version\":");
  w.integer(deletionVersion(out.version));
  w.raw(",\"_seq_no\":");
  w.integer(static_cast<int64_t>(out.seq));
  w.raw(out.deleted ? ",\"_primary_term\":1,\"result\":\"deleted\",\"status\":200}}"
                    : ",\"_primary_term\":1,\"result\":\"not_found\",\"status\":404}}");
}

// ---- what a request costs ------------------------------------------------------------------

// The work of one operation in the request's arena besides its answer item: its id, result
// and record in the engine call; its document parsed (a few dozen bytes per value, and its
// text) and encoded; for an update, the stored document read and merged as well.
constexpr size_t kWorkPerOp = 256;
constexpr size_t kWorkPerValue = 48;
constexpr size_t kWorkPerUpdate = 8192;

// About the work of parsing and encoding a source line: every value begins after one of
// "[", "{" or "," (those inside strings are counted too, erring high).
size_t sourceWork(std::string_view source) {
  size_t values = 1;
  for (const char c : source) values += c == ',' || c == '[' || c == '{';
  return source.size() + kWorkPerValue * values;
}

// The answer's room, every item in its longest form (into `answer`), and, added to it, the
// work's expected size, in bytes.
size_t expectedBytes(std::span<const bulk::Op> ops, size_t& answer) {
  answer = kHeadRoom + 2;
  size_t work = 0;
  for (const bulk::Op& op : ops) {
    answer += itemRoom(op);
    work += kWorkPerOp;
    if (!op.payload.empty()) work += sourceWork(op.payload);
    if (op.action == bulk::Action::update) work += kWorkPerUpdate;
  }
  return answer + work;
}

// Index, create and delete operations: those a run of one engine call carries, in order.
bool writesDocument(bulk::Action a) {
  return a == bulk::Action::index || a == bulk::Action::create || a == bulk::Action::delete_;
}

// Why an operation cannot run at all, before any engine call: its action line's metadata or
// its id cannot be used. Such an operation fails alone; the others of the request go on.
std::optional<std::string_view> refusalOf(std::pmr::memory_resource& arena, const bulk::Op& op) {
  if (op.bad) return op.bad;
  if (op.id) {
    if (auto why = engine::local::docIdProblem(*op.id)) return json::copyText(arena, *why);
  }
  return std::nullopt;
}

// Index, create and delete operations of one index, in order, as one engine call: writes and
// deletions that interleave cost what writes alone cost. A write may create the index first;
// deletions before the first write of a run on an index that does not exist find no index,
// as they would alone.
void runDocs(Ctx& ctx, std::pmr::memory_resource& arena, std::span<const bulk::Op> run,
             Items& items, const security::ApiKey* key) {
  const auto is_delete = [](const bulk::Op& op) { return op.action == bulk::Action::delete_; };
  while (!run.empty()) {
    if (is_delete(run.front())) {
      if (ctx.engine->existsForWrite(run.front().index)) break;
      const size_t lead = std::ranges::find_if_not(run, is_delete) - run.begin();
      if (lead == run.size()) break;  // deletions only: the engine answers them
      runDocs(ctx, arena, run.first(lead), items, key);
      run = run.subspan(lead);
      continue;
    }
    // A document that cannot make the new index (it is no object, does not fit the index's
    // template, or alone maps too many fields) fails by itself; the next one gets to create it.
    auto refused = ensureIndexForWrite(ctx, arena, run.front().index, run.front().payload, key);
    if (!refused) break;
    items.notMade(run.front(), *refused);
    run = run.subspan(1);
  }
  if (run.empty()) return;
  std::pmr::vector<Engine::BulkDocIn> docs(&arena);
  docs.reserve(run.size());
  for (const bulk::Op& op : run)
    docs.push_back({.id = op.id,
                    .source = op.payload,
                    .create_only = op.action == bulk::Action::create,
                    .precond = preconditionOf(op.cond),
                    .external = externalVersionOf(op.cond),
                    .remove = is_delete(op)});
  auto out = ctx.engine->bulkWriteDocs(arena, run.front().index, docs);
  for (size_t i = 0; i < run.size(); ++i) {
    const bulk::Op& op = run[i];
    if (!out) {
      items.error(op, out.error().err);
    } else if ((*out)[i].err) {
      items.error(op, *(*out)[i].err, (*out)[i].reason);
    } else if (is_delete(op)) {
      deletedItem(items, op, op.id.value_or(""), (*out)[i]);
    } else {
      written(items, op, (*out)[i], false);
    }
  }
}

// Updates of one run (no id twice): read, merged and written together by the engine, which
// keeps concurrent updates of a document from overwriting each other.
void runUpdates(Ctx& ctx, std::pmr::memory_resource& arena, std::span<const bulk::Op> run,
                Items& items, const security::ApiKey* key) {
  if (!settledForUpdate(ctx)) {
    auto mapped = notCommittedError(arena);
    if (!mapped) throw std::bad_alloc();
    for (const bulk::Op& op : run) items.failed(op, *mapped);
    return;
  }
  // An update that would create its document makes a missing index, as an index action does;
  // one that alone cannot (too many fields for a new index) fails by itself.
  while (!run.empty()) {
    auto refused = ensureIndexForUpdate(ctx, arena, run.front().index, run.front().payload, key);
    if (!refused) break;
    items.notMade(run.front(), *refused);
    run = run.subspan(1);
  }
  if (run.empty()) return;
  // A first update that cannot create its document leaves the index to a later one that can;
  // a refusal there shows in that update's own answer.
  for (const bulk::Op& op : run.subspan(1)) {
    if (!ctx.auto_create || ctx.engine->existsForWrite(op.index)) break;
    ignoreResult(ensureIndexForUpdate(ctx, arena, op.index, op.payload, key),
                 "the update that follows answers for a missing index");
  }
  std::pmr::vector<Engine::UpdateIn> ups(&arena);
  ups.reserve(run.size());
  for (const bulk::Op& op : run)
    ups.push_back({.id = op.id.value_or(""), .precond = preconditionOf(op.cond)});
  // Per operation: why its last merge wrote nothing.
  std::pmr::vector<std::optional<em::ApiError>> fail(run.size(), &arena);
  auto out = ctx.engine->updateDocs(
      arena, run.front().index, ups, [&](size_t i, const std::optional<Engine::GetResult>& cur) {
        return mergedUpdate(arena, run[i].payload, cur, {.index = run[i].index, .id = ups[i].id},
                            fail[i]);
      });
  for (size_t i = 0; i < run.size(); ++i) {
    if (!out) {
      items.error(run[i], out.error().err);
    } else if (!(*out)[i]) {
      items.failed(run[i], *fail[i]);
    } else if ((*out)[i]->err) {
      items.error(run[i], *(*out)[i]->err, (*out)[i]->reason);
    } else {
      written(items, run[i], *(*out)[i], true);
    }
  }
}

}  // namespace

void handleBulk(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                http::Responder rsp, std::optional<std::string_view> default_index) {
  // The request's flag holds for every item whose action line does not say otherwise.
  const auto alias_only = queryBool(req.query(), "require_alias", false);
  if (!alias_only)
    return sendBuilt(arena, rsp,
                     em::illegalArgument(arena, json::copyText(arena, alias_only.error())));
  const bulk::ParseResult parsed = bulk::parse(arena, req.body, default_index);
  if (parsed.bad)
    return sendBuilt(
        arena, rsp,
        em::make(arena,
                 {.status = 400, .type = "illegal_argument_exception", .reason = *parsed.bad}));
  const auto start = std::chrono::steady_clock::now();
  const std::pmr::vector<bulk::Op>& ops = parsed.ops;
  const security::ApiKey* key =
      req.key != nullptr && req.key->role != security::Role::admin ? req.key : nullptr;
  std::pmr::memory_resource* const upstream =
      req.budget != nullptr ? static_cast<std::pmr::memory_resource*>(req.budget)
                            : mem_budget::processAllocator();
  Items items{.arena = arena, .upstream = *upstream};
  if (req.budget != nullptr && !ops.empty()) {
    size_t answer = 0;
    const size_t need = expectedBytes(ops, answer);
    const auto room =
        req.budget->reserve(need, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    if (room != mem_budget::LimitAllocator::Room::ok) {
      metrics::bump(metrics::request_budget_trips_total);
      return rsp.json(429, http::budgetBody(room == mem_budget::LimitAllocator::Room::pool));
    }
    req.budget->commit();
    items.list.reserve(answer);
  }
  items.list.raw(std::string(kHeadRoom, ' '));
  std::pmr::vector<std::optional<std::string_view>> refusal(ops.size(), &arena);
  for (size_t i = 0; i < ops.size(); ++i) refusal[i] = refusalOf(arena, ops[i]);
  // Writes that require an alias and name none fail alone, before anything is created for
  // them. Deletions never create an index and are not held to it.
  std::pmr::vector<bool> unaliased(ops.size(), false, &arena);
  for (size_t i = 0; i < ops.size(); ++i)
    unaliased[i] = ops[i].action != bulk::Action::delete_ &&
                   bulk::flagOr(ops[i].require_alias, *alias_only) &&
                   !isAliasName(*ctx.engine, ops[i].index);
  // Whether ops[j] may join the run that ops[i] starts.
  auto joins = [&](size_t j, size_t i) {
    return !refusal[j] && !unaliased[j] && ops[j].index == ops[i].index;
  };
  for (size_t i = 0; i < ops.size();) {
    const bulk::Op& op = ops[i];
    if (!keyAllowsIndex(*ctx.engine, key, op.index, true)) {
      items.refused(op);
      ++i;
      continue;
    }
    if (refusal[i]) {
      items.invalid(op, *refusal[i]);
      ++i;
      continue;
    }
    if (unaliased[i]) {
      items.notAlias(op);
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (writesDocument(op.action)) {
      while (j < ops.size() && writesDocument(ops[j].action) && joins(j, i)) ++j;
      runDocs(ctx, arena, std::span(ops).subspan(i, j - i), items, key);
    } else {
      j = distinctRunEnd(
          i, ops.size(),
          [&](size_t k) { return ops[k].action == bulk::Action::update && joins(k, i); },
          [&](size_t k) { return ops[k].id.value_or(""); });
      runUpdates(ctx, arena, std::span(ops).subspan(i, j - i), items, key);
    }
    i = j;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  // The head goes into the room left for it before the items: the answer is not copied.
  const auto head = fmt::format(R"({{"took":{},"errors":{},"items":[)", took, items.errors);
  const size_t from = kHeadRoom - head.size();
  items.list.raw("]}");
  items.list.overwrite(from, head);
  rsp.json(200, items.list.view().substr(from));
}

}  // namespace kvl::server::routes
