// The bulk endpoint: parses the whole body first (nothing is written when a line is bad),
// then runs consecutive operations on one index as one engine call each.
#include <chrono>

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

// The answer's items, written as JSON text as they come: a request of a thousand writes
// would otherwise build a thousand small trees only to serialise them once.
struct Items {
  std::pmr::memory_resource& arena;
  json::Writer list{arena};  // the members of "items", without the brackets
  bool errors = false;
  bool empty = true;

  // Opens the next item: {"ACTION":
  void open(const bulk::Op& op) {
    list.raw(empty ? "{" : ",{");
    empty = false;
    list.string(bulk::actionName(op.action));
    list.raw(":");
  }

  void push(const bulk::Op& op, json::Value item) {
    open(op);
    list.value(item);
    list.raw("}");
  }

  void error(const bulk::Op& op, engine::local::MappingErr e, std::string_view reason = {}) {
    auto mapped = engineApiError(arena, e,
                                 {.index = op.index,
                                  .id = op.id.value_or(""),
                                  .reason = reason,
                                  .fields_limit = e.fields_limit});
    if (!mapped) throw std::bad_alloc();
    failed(op, *mapped);
  }

  // An operation refused before it reaches the engine (its metadata or id cannot be used).
  void invalid(const bulk::Op& op, std::string_view reason) {
    auto mapped = em::illegalArgument(arena, reason);
    if (!mapped) throw std::bad_alloc();
    failed(op, *mapped);
  }

  void failed(const bulk::Op& op, const em::ApiError& mapped) {
    errors = true;
    json::Value item = json::obj(arena);
    add(item, "_index", json::str(op.index));
    if (op.id) add(item, "_id", json::str(*op.id));
    add(item, "status", json::int_(mapped.status));
    if (auto inner = json::get(mapped.body, "error")) add(item, "error", *inner);
    push(op, item);
  }

  void refused(const bulk::Op& op) {
    errors = true;
    json::Value err = json::obj(arena);
    add(err, "type", json::str("security_exception"));
    add(err, "reason", json::str("api key is not authorized to write this index"));
    json::Value item = json::obj(arena);
    add(item, "_index", json::str(op.index));
    add(item, "_id", json::str(op.id.value_or("")));
    add(item, "status", json::int_(403));
    add(item, "error", err);
    push(op, item);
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
                 const Engine::BulkDelOut& out) {
  json::Writer& w = items.list;
  items.open(op);
  w.raw("{\"_index\":");
  w.string(op.index);
  w.raw(",\"_id\":");
  w.string(id);
  w.raw(",\"_version\":1,\"_seq_no\":");
  w.integer(static_cast<int64_t>(out.seq));
  w.raw(out.deleted ? ",\"_primary_term\":1,\"result\":\"deleted\",\"status\":200}}"
                    : ",\"_primary_term\":1,\"result\":\"not_found\",\"status\":404}}");
}

// ---- what a request costs ------------------------------------------------------------------
//
// A bulk request is decided before its first write: the room its answer and its work are
// expected to take is reserved in its memory budget, and one that does not fit is refused with
// nothing applied. Once writing has begun the budget no longer refuses (it still counts), so
// every write made is answered; the estimate is what keeps that within the budget.

// Room left before the items for the answer's head ({"took":T,"errors":E,"items":[), which is
// known only at the end.
constexpr size_t kHeadRoom = 64;
// An item in its usual form besides its index and id: the longest action name, 20-digit
// numbers, the result and status, and the comma before it.
constexpr size_t kItemFixed = 144;
constexpr size_t kNewIdBound = 38;  // a generated id, quoted
// The work of one operation in the request's arena besides its answer item: its id, result
// and record in the engine call; its document parsed (a few dozen bytes per value, and its
// text) and encoded; for an update, the stored document read and merged as well.
constexpr size_t kWorkPerOp = 256;
constexpr size_t kWorkPerValue = 48;
constexpr size_t kWorkPerUpdate = 8192;

size_t quotedBound(std::string_view s) {
  size_t n = 2;
  for (const unsigned char c : s) n += c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1;
  return n;
}

// About the work of parsing and encoding a source line: every value begins after one of
// "[", "{" or "," (those inside strings are counted too, erring high).
size_t sourceWork(std::string_view source) {
  size_t values = 1;
  for (const char c : source) values += c == ',' || c == '[' || c == '{';
  return source.size() + kWorkPerValue * values;
}

// The answer's size in its usual form (into `answer`) and, added to it, the work's expected
// size, in bytes.
size_t expectedBytes(std::span<const bulk::Op> ops, size_t& answer) {
  answer = kHeadRoom + 2;
  size_t work = 0;
  for (const bulk::Op& op : ops) {
    answer += kItemFixed + quotedBound(op.index) + (op.id ? quotedBound(*op.id) : kNewIdBound);
    work += kWorkPerOp;
    if (!op.payload.empty()) work += sourceWork(op.payload);
    if (op.action == bulk::Action::update) work += kWorkPerUpdate;
  }
  return answer + work;
}

bool isWrite(bulk::Action a) {
  return a == bulk::Action::index || a == bulk::Action::create;
}

std::optional<engine::local::Precond> precondOf(const bulk::Op& op) {
  if (!op.cond.if_seq_no) return std::nullopt;
  return engine::local::Precond{.seq_no = *op.cond.if_seq_no,
                                .primary_term = op.cond.if_primary_term.value_or(0)};
}

std::optional<engine::local::ExternalVersion> externalOf(const bulk::Op& op) {
  if (!op.cond.external) return std::nullopt;
  return engine::local::ExternalVersion{.version = *op.cond.external, .gte = op.cond.external_gte};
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

// Index and create operations of one run: one batch write.
void runWrites(Ctx& ctx, std::pmr::memory_resource& arena, std::span<const bulk::Op> run,
               Items& items) {
  // A document that alone maps too many fields for a new index fails by itself; the next
  // one gets to create the index.
  while (!run.empty()) {
    auto refused = ensureIndexForWrite(ctx, arena, run.front().index, run.front().payload);
    if (!refused) break;
    items.error(run.front(), *refused);
    run = run.subspan(1);
  }
  if (run.empty()) return;
  std::vector<Engine::BulkDocIn> docs;
  docs.reserve(run.size());
  for (const bulk::Op& op : run)
    docs.push_back({.id = op.id,
                    .source = op.payload,
                    .create_only = op.action == bulk::Action::create,
                    .precond = precondOf(op),
                    .external = externalOf(op)});
  auto out = ctx.engine->bulkIndexDocs(arena, run.front().index, docs);
  for (size_t i = 0; i < run.size(); ++i) {
    if (!out) {
      items.error(run[i], out.error());
    } else if ((*out)[i].err) {
      items.error(run[i], *(*out)[i].err, (*out)[i].reason);
    } else {
      written(items, run[i], (*out)[i], false);
    }
  }
}

// Updates of one run (no id twice): read, merged and written together by the engine, which
// keeps concurrent updates of a document from overwriting each other.
void runUpdates(Ctx& ctx, std::pmr::memory_resource& arena, std::span<const bulk::Op> run,
                Items& items) {
  if (!settledForUpdate(ctx)) {
    auto mapped = notCommittedError(arena);
    if (!mapped) throw std::bad_alloc();
    for (const bulk::Op& op : run) items.failed(op, *mapped);
    return;
  }
  std::vector<Engine::UpdateIn> ups;
  ups.reserve(run.size());
  for (const bulk::Op& op : run)
    ups.push_back({.id = op.id.value_or(""), .precond = precondOf(op)});
  // Per operation: why its last merge wrote nothing.
  std::vector<std::optional<em::ApiError>> fail(run.size());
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

void runDeletes(Ctx& ctx, std::pmr::memory_resource& arena, std::span<const bulk::Op> run,
                Items& items) {
  std::vector<std::string_view> ids;
  std::vector<Engine::BulkDelIn> dels;
  for (const bulk::Op& op : run) {
    ids.push_back(op.id.value_or(""));
    dels.push_back({.id = ids.back(), .precond = precondOf(op), .external = externalOf(op)});
  }
  auto out = ctx.engine->bulkDeleteDocs(arena, run.front().index, std::span(dels));
  for (size_t i = 0; i < run.size(); ++i) {
    const bulk::Op& op = run[i];
    if (!out) {
      items.error(op, out.error().err);
      continue;
    }
    if ((*out)[i].err) {
      items.error(op, *(*out)[i].err, (*out)[i].reason);
      continue;
    }
    deletedItem(items, op, ids[i], (*out)[i]);
  }
}

}  // namespace

void handleBulk(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                http::Responder rsp, std::optional<std::string_view> default_index) {
  const bulk::ParseResult parsed = bulk::parse(arena, req.body, default_index);
  if (parsed.bad)
    return sendBuilt(
        arena, rsp,
        em::make(arena,
                 {.status = 400, .type = "illegal_argument_exception", .reason = *parsed.bad}));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<bulk::Op>& ops = parsed.ops;
  const security::ApiKey* key =
      req.key != nullptr && req.key->role != security::Role::admin ? req.key : nullptr;
  Items items{.arena = arena};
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
  std::vector<std::optional<std::string_view>> refusal(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) refusal[i] = refusalOf(arena, ops[i]);
  // Whether ops[j] may join the run that ops[i] starts.
  auto joins = [&](size_t j, size_t i) { return !refusal[j] && ops[j].index == ops[i].index; };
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
    size_t j = i + 1;
    if (isWrite(op.action)) {
      while (j < ops.size() && isWrite(ops[j].action) && joins(j, i)) ++j;
      runWrites(ctx, arena, std::span(ops).subspan(i, j - i), items);
    } else if (op.action == bulk::Action::update) {
      j = distinctRunEnd(
          i, ops.size(),
          [&](size_t k) { return ops[k].action == bulk::Action::update && joins(k, i); },
          [&](size_t k) { return ops[k].id.value_or(""); });
      runUpdates(ctx, arena, std::span(ops).subspan(i, j - i), items);
    } else {
      while (j < ops.size() && ops[j].action == bulk::Action::delete_ && joins(j, i)) ++j;
      runDeletes(ctx, arena, std::span(ops).subspan(i, j - i), items);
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
