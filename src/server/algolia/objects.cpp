// Object and index writes and reads: save, get, delete, batch, clear, delete index and the
// index listing.
#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "engine/local.h"
#include "index/metastore.h"
#include "server/algolia/internal.h"
#include "server/dialects/batch.h"
#include "server/dialects/engine_error.h"
#include "server/routes.h"

namespace kvl::server::algolia {

namespace {

namespace local = engine::local;

constexpr std::string_view kNoIndex = "index does not exist";

void add(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().appendUnique(k, v);
}

json::Value taskAnswer(Ctx& ctx, std::pmr::memory_resource& arena) {
  json::Value o = json::obj(arena);
  add(o, "taskID", json::int_(static_cast<int64_t>(nextTask(ctx))));
  return o;
}

std::string_view concat(std::pmr::memory_resource& arena, std::string_view a, std::string_view b,
                        std::string_view c = {}) {
  std::pmr::string s(&arena);
  s.reserve(a.size() + b.size() + c.size());
  s.append(a).append(b).append(c);
  return json::copyText(arena, s);
}

// A failed engine call on `index` (dialects::engineFailure): 503 with why for an index that
// could not open; 403 naming a write block, a 4xx, which the client hands to its caller where
// it retries a 5xx on every host and then reports them unreachable; 404 "index does not
// exist"; else 500 with `what`, naming the cause when the disk is full.
void serverFault(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view index,
                 std::string_view what, local::Err e) {
  const dialects::EngineFailure f =
      dialects::engineFailure(arena, e, {.index = index, .what = what, .missing = kNoIndex});
  jerr(arena, rsp, f.status, f.message);
}

// The property an object member maps to when its index is made by the first write; nothing
// for values that get no column (null, objects, empty arrays, arrays of non-strings).
std::optional<json::Value> propertyOf(std::pmr::memory_resource& arena, const json::Value& v) {
  std::string_view type;
  bool array = false;
  switch (v.kind()) {
    case json::Kind::Bool:
      type = "boolean";
      break;
    case json::Kind::Int:
    case json::Kind::Float:
      // Algolia has one kind of number: an attribute that holds 10 in one object holds 9.99 in
      // the next.
      type = "double";
      break;
    case json::Kind::String:
      type = "text";
      break;
    case json::Kind::Array:
      if (v.arrayRef().empty() || !v.arrayRef().front().isString()) return std::nullopt;
      type = "keyword";
      array = true;
      break;
    default:
      return std::nullopt;
  }
  json::Value p = json::obj(arena);
  add(p, "type", json::str(type));
  if (array) add(p, "array", json::boolean(true));
  return p;
}

// The properties of an index made by writing `object` first: one per member that maps.
json::Value propertiesOf(std::pmr::memory_resource& arena, const json::Value& object) {
  json::Value props = json::obj(arena);
  if (const json::Object* o = object.asObject()) {
    for (const json::Member& m : *o) {
      if (m.key == "objectID") continue;
      if (auto p = propertyOf(arena, m.value)) props.objectRef().set(m.key, *p);
    }
  }
  return props;
}

// Makes the engine index from the members of the first object written to it; false after
// answering a failure. An index made meanwhile by a concurrent first write is no failure.
bool ensureIndex(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index, const json::Value& object) {
  if (ctx.engine->exists(index)) return true;
  const json::Value props = propertiesOf(arena, object);
  json::Value mappings = json::obj(arena);
  add(mappings, "properties", props);
  json::Value body = json::obj(arena);
  add(body, "mappings", mappings);
  const auto made = ctx.engine->createIndex(arena, index, body);
  if (made || made.error() == local::Err::IndexAlreadyExists) {
    // On a raft node the index exists once the cluster applied its creation.
    const auto r = routes::settleTrackedWrite();
    if (!r) return true;
    jerr(arena, rsp, r->status, r->reason);
    return false;
  }
  // A name or mapping the engine refuses is the client's to change: a 4xx, so clients do not
  // retry it as a server fault.
  if (made.error() == local::Err::MappingLimit) {
    jerr(arena, rsp, 400, concat(arena, "index creation failed: ", made.error().reason));
    return false;
  }
  if (made.error() == local::Err::BadMapping || made.error() == local::Err::TooManyFields) {
    jerr(arena, rsp, 400,
         local::validIndexName(index)
             ? "index creation failed: the objects' attributes cannot be mapped"
             : "index creation failed: invalid index name");
    return false;
  }
  if (made.error() == local::Err::AliasExists) {
    jerr(arena, rsp, 400, "index creation failed: an alias with the same name already exists");
    return false;
  }
  if (made.error() == local::Err::OutOfMemory) throw std::bad_alloc();
  serverFault(arena, rsp, index, "index creation failed", made.error());
  return false;
}

// The object without its "objectID" member; anything but an object comes back unchanged.
json::Value stripObjectId(std::pmr::memory_resource& arena, const json::Value& v) {
  const json::Object* o = v.asObject();
  if (o == nullptr || o->find("objectID") == nullptr) return v;
  json::Value out = json::obj(arena);
  out.objectRef().reserve(o->size());
  for (const json::Member& m : *o)
    if (m.key != "objectID") add(out, m.key, m.value);
  return out;
}

std::string_view serialise(std::pmr::memory_resource& arena, const json::Value& v) {
  const auto text = json::stringify(arena, v);
  if (!text) throw std::bad_alloc();
  return *text;
}

// An objectID the store cannot hold (empty, too long, a NUL byte, not UTF-8) is refused with
// 400 before anything is written; false after answering.
bool checkObjectId(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view id) {
  const auto problem = local::docIdProblem(id);
  if (!problem) return true;
  jerr(arena, rsp, 400, concat(arena, "invalid objectID: ", *problem));
  return false;
}

// Whether an engine write error is the client's doing (a 4xx) rather than the server's.
bool clientFault(local::Err e) {
  switch (e) {
    case local::Err::BadId:
    case local::Err::BadDocument:
    case local::Err::BadMapping:
    case local::Err::TooManyFields:
    case local::Err::StrictDynamic:
    case local::Err::MappingLimit:
    case local::Err::DocumentConflict:
    case local::Err::VersionConflict:
      return true;
    default:
      return false;
  }
}

std::string_view errText(std::pmr::memory_resource& arena, local::Err e, std::string_view reason) {
  return reason.empty() ? json::copyText(arena, local::errName(e)) : reason;
}

}  // namespace

void listIndexes(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                 http::Responder rsp) {
  const auto list = ctx.engine->listIndices(arena);
  if (!list) {
    if (list.error() == local::Err::OutOfMemory) throw std::bad_alloc();
    return jerr(arena, rsp, 500, "list failed");
  }
  json::Value items = json::arr(arena);
  for (const local::Engine::IndexInfo& info : *list) {
    // A scoped key sees only the indexes its patterns reach.
    if (!guard(ctx, req.key, info.name, false)) continue;
    json::Value it = json::obj(arena);
    add(it, "name", json::str(info.name));
    add(it, "entries", json::int_(static_cast<int64_t>(info.docs)));
    add(it, "createdAt", json::str(kTimestamp));
    add(it, "updatedAt", json::str(kTimestamp));
    add(it, "pendingTask", json::boolean(false));
    items.arrayRef().push_back(it);
  }
  json::Value o = json::obj(arena);
  add(o, "items", items);
  add(o, "nbPages", json::int_(1));
  sendOk(arena, rsp, o);
}

void saveObject(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
                http::Responder rsp, std::string_view index,
                std::optional<std::string_view> object_id) {
  const auto body = json::parse(arena, req.body);
  if (!body) return jerr(arena, rsp, 400, json::notParsedReason(req.body, "invalid json"));
  if (!body->isObject()) return jerr(arena, rsp, 400, "object body required");
  // A caller's objectID is kept, so saving the same object again replaces it.
  std::string_view id;
  if (object_id) {
    id = *object_id;
  } else if (const auto given = json::getStr(*body, "objectID")) {
    id = *given;
  } else {
    id = json::copyText(arena, index::metastore::newUuid());
  }
  if (!checkObjectId(arena, rsp, id)) return;
  if (!ensureIndex(ctx, arena, rsp, index, *body)) return;
  const std::string_view source = serialise(arena, stripObjectId(arena, *body));
  std::string_view reason;
  const auto wrote = ctx.engine->indexDoc(arena, {.index = index,
                                                  .id = id,
                                                  .source = source,
                                                  .op = local::Engine::OpType::index,
                                                  .reason = &reason,
                                                  .infer = &propertiesOf});
  if (!wrote) {
    if (wrote.error() == local::Err::OutOfMemory) throw std::bad_alloc();
    if (clientFault(wrote.error()))
      return jerr(arena, rsp, 400,
                  concat(arena, "write failed: ", errText(arena, wrote.error(), reason)));
    if (wrote.error() == local::Err::IndexNotFound) return jerr(arena, rsp, 404, kNoIndex);
    return serverFault(arena, rsp, index, "write failed", wrote.error());
  }
  json::Value o = taskAnswer(ctx, arena);
  add(o, "objectID", json::str(id));
  sendOk(arena, rsp, o);
}

void getObject(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
               std::string_view index, std::string_view object_id) {
  if (!checkObjectId(arena, rsp, object_id)) return;
  const auto got = ctx.engine->getDoc(arena, index, object_id);
  if (!got) {
    if (got.error() == local::Err::OutOfMemory) throw std::bad_alloc();
    if (got.error() == local::Err::IndexNotFound) return jerr(arena, rsp, 404, kNoIndex);
    // A read that failed must not read as a missing object.
    return serverFault(arena, rsp, index, "read failed", got.error());
  }
  if (!*got) return jerr(arena, rsp, 404, "objectID does not exist");
  const auto parsed = json::parse(arena, (*got)->source.empty() ? "{}" : (*got)->source);
  if (!parsed || !parsed->isObject()) return jerr(arena, rsp, 500, "bad stored doc");
  parsed->objectRef().set("objectID", json::str(object_id));
  sendOk(arena, rsp, *parsed);
}

void deleteObject(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                  std::string_view index, std::string_view object_id) {
  if (!checkObjectId(arena, rsp, object_id)) return;
  const auto gone = ctx.engine->deleteDoc(arena, index, object_id);
  if (!gone) {
    if (gone.error() == local::Err::OutOfMemory) throw std::bad_alloc();
    if (gone.error() == local::Err::IndexNotFound) return jerr(arena, rsp, 404, kNoIndex);
    return serverFault(arena, rsp, index, "delete failed", gone.error());
  }
  json::Value o = taskAnswer(ctx, arena);
  add(o, "deletedAt", json::str(kTimestamp));
  sendOk(arena, rsp, o);
}

void deleteIndex(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index) {
  const auto gone = ctx.engine->deleteIndex(arena, index);
  if (!gone) {
    if (gone.error() == local::Err::IndexNotFound) return jerr(arena, rsp, 404, kNoIndex);
    if (gone.error() == local::Err::OutOfMemory) throw std::bad_alloc();
    return jerr(arena, rsp, 500, "delete failed");
  }
  dropSettings(ctx, index);
  json::Value o = taskAnswer(ctx, arena);
  add(o, "deletedAt", json::str(kTimestamp));
  sendOk(arena, rsp, o);
}

void clearIndex(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                std::string_view index) {
  // A missing index has nothing to clear; a store that fails to delete is reported.
  const auto cleared = ctx.engine->deleteByFilterCounted(index, "_seq >= 0");
  if (!cleared && cleared.error() != local::Err::IndexNotFound) {
    if (cleared.error() == local::Err::OutOfMemory) throw std::bad_alloc();
    return serverFault(arena, rsp, index, "clear failed", cleared.error());
  }
  sendOk(arena, rsp, taskAnswer(ctx, arena));
}

namespace {

enum class Action : uint8_t { add, update, partial, partial_no_create, remove };

struct Op {
  Action action;
  std::string_view id;
  json::Value body;
};

std::optional<Action> actionOf(std::string_view a) {
  if (a == "addObject") return Action::add;
  if (a == "updateObject") return Action::update;
  if (a == "partialUpdateObject") return Action::partial;
  if (a == "partialUpdateObjectNoCreate") return Action::partial_no_create;
  if (a == "deleteObject") return Action::remove;
  return std::nullopt;
}

bool isPartial(Action a) {
  return a == Action::partial || a == Action::partial_no_create;
}

// The built-in operations a partial update may give an attribute instead of a value
// ({"_operation": "Increment", "value": 2}); those that change the update's fate by the stored
// value (IncrementFrom, IncrementSet) are not served.
enum class BuiltIn : uint8_t { increment, decrement, add, remove, add_unique };

std::optional<BuiltIn> builtInOf(std::string_view op) {
  if (op == "Increment") return BuiltIn::increment;
  if (op == "Decrement") return BuiltIn::decrement;
  if (op == "Add") return BuiltIn::add;
  if (op == "Remove") return BuiltIn::remove;
  if (op == "AddUnique") return BuiltIn::add_unique;
  return std::nullopt;
}

// The "_operation" of an attribute's value, when it is one.
std::optional<std::string_view> operationOf(const json::Value& v) {
  return v.isObject() ? json::getStr(v, "_operation") : std::nullopt;
}

// Why the built-in operations of a partial update's body cannot be carried out; nothing when
// they can.
std::optional<std::string> builtInProblem(const json::Value& body) {
  for (const json::Member& m : body.objectRef()) {
    const auto op = operationOf(m.value);
    if (!op) continue;
    const auto kind = builtInOf(*op);
    if (!kind) return fmt::format("attribute \"{}\": operation \"{}\" is not served", m.key, *op);
    const auto value = json::get(m.value, "value");
    if (!value) return fmt::format("attribute \"{}\": operation \"{}\" needs a value", m.key, *op);
    if ((*kind == BuiltIn::increment || *kind == BuiltIn::decrement) && !value->isInt() &&
        !value->isFloat())
      return fmt::format("attribute \"{}\": operation \"{}\" needs a number", m.key, *op);
  }
  return std::nullopt;
}

// The requests of a batch as operations, in order, every one checked before anything is
// written; nothing (after answering 400 naming the request) when any cannot be carried out.
std::optional<std::pmr::vector<Op>> readOps(std::pmr::memory_resource& arena, http::Responder rsp,
                                            const json::Array& requests) {
  std::pmr::vector<Op> ops(&arena);
  ops.reserve(requests.size());
  auto refuse = [&](size_t i, std::string_view why) {
    jerr(arena, rsp, 400, json::copyText(arena, fmt::format("requests[{}]: {}", i, why)));
    return std::nullopt;
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    const json::Value& r = requests[i];
    if (!r.isObject()) return refuse(i, "a request must be an object");
    const auto name = json::getStr(r, "action");
    if (!name) return refuse(i, "action required");
    const auto action = actionOf(*name);
    if (!action) {
      // Index-wide actions inside a batch would have to run in their place among the others.
      if (*name == "clear")
        return refuse(i, "action \"clear\" is not served in a batch (use the clear route)");
      if (*name == "delete")
        return refuse(i, "action \"delete\" is not served in a batch (delete the index)");
      return refuse(i, fmt::format("unknown action \"{}\"", *name));
    }
    const json::Value body = json::get(r, "body").value_or(json::obj(arena));
    if (!body.isObject()) return refuse(i, "body must be an object");
    const auto given_id = json::get(body, "objectID");
    if (given_id && !given_id->isString()) return refuse(i, "objectID must be a string");
    std::optional<std::string_view> id = json::getStr(body, "objectID");
    if (*action == Action::add && !id) id = json::copyText(arena, index::metastore::newUuid());
    if (!id) return refuse(i, "objectID required");
    // Answered as a single write's bad objectID is.
    if (!checkObjectId(arena, rsp, *id)) return std::nullopt;
    if (isPartial(*action)) {
      if (auto why = builtInProblem(body)) return refuse(i, *why);
    }
    ops.push_back({.action = *action, .id = *id, .body = body});
  }
  return ops;
}

bool sameValue(std::pmr::memory_resource& arena, const json::Value& a, const json::Value& b) {
  const auto ta = json::stringify(arena, a);
  const auto tb = json::stringify(arena, b);
  if (!ta || !tb) throw std::bad_alloc();
  return *ta == *tb;
}

// The attribute after a built-in operation on its current value (none: absent).
json::Value applyBuiltIn(std::pmr::memory_resource& arena, BuiltIn kind,
                         const std::optional<json::Value>& cur, const json::Value& value) {
  switch (kind) {
    case BuiltIn::increment:
    case BuiltIn::decrement: {
      // A missing or non-numeric attribute counts from 0.
      const bool neg = kind == BuiltIn::decrement;
      const json::Value base = cur && (cur->isInt() || cur->isFloat()) ? *cur : json::int_(0);
      int64_t sum = 0;
      if (base.isInt() && value.isInt() &&
          !(neg ? __builtin_sub_overflow(base.intValue(), value.intValue(), &sum)
                : __builtin_add_overflow(base.intValue(), value.intValue(), &sum)))
        return json::int_(sum);
      const double b = *json::asF64(base), v = *json::asF64(value);
      return json::float_(neg ? b - v : b + v);
    }
    case BuiltIn::add:
    case BuiltIn::add_unique:
    case BuiltIn::remove: {
      json::Value list = json::arr(arena);
      if (cur && cur->isArray()) {
        for (const json::Value& e : cur->arrayRef()) list.arrayRef().push_back(e);
      } else if (cur && !cur->isNull()) {
        list.arrayRef().push_back(*cur);  // a single value becomes a list holding it
      }
      if (kind == BuiltIn::remove) {
        json::Value kept = json::arr(arena);
        for (const json::Value& e : list.arrayRef())
          if (!sameValue(arena, e, value)) kept.arrayRef().push_back(e);
        return kept;
      }
      if (kind == BuiltIn::add_unique)
        for (const json::Value& e : list.arrayRef())
          if (sameValue(arena, e, value)) return list;
      list.arrayRef().push_back(value);
      return list;
    }
  }
  return value;
}

// `base`'s members followed by the body's: a body member replaces one of the same name in
// place, a built-in operation works on the member's current value.
json::Value merged(std::pmr::memory_resource& arena, const json::Value& base,
                   const json::Value& body) {
  json::Value out = json::obj(arena);
  for (const json::Member& m : base.objectRef()) add(out, m.key, m.value);
  for (const json::Member& m : body.objectRef()) {
    if (m.key == "objectID") continue;
    if (const auto op = operationOf(m.value)) {
      const json::Value* cur = out.objectRef().find(m.key);
      const json::Value next = applyBuiltIn(arena, *builtInOf(*op),
                                            cur ? std::optional<json::Value>(*cur) : std::nullopt,
                                            *json::get(m.value, "value"));
      // Removing from an absent attribute leaves it absent.
      if (cur == nullptr && *builtInOf(*op) == BuiltIn::remove) continue;
      out.objectRef().set(m.key, next);
      continue;
    }
    out.objectRef().set(m.key, m.value);
  }
  return out;
}

// The operations of one objectID, in request order.
struct Group {
  std::string_view id;
  std::vector<size_t> ops;
  bool partial = false;  // holds a partial update (whose result depends on the stored object)
  bool removes = false;  // holds a deletion
};

// The object one group leaves, starting from the stored one (none: absent); none when it
// leaves no object (deleted last, or partial updates that may not create one, of an absent
// object).
std::optional<json::Value> fold(std::pmr::memory_resource& arena, std::span<const Op> ops,
                                const Group& g, std::optional<json::Value> doc) {
  for (size_t i : g.ops) {
    const Op& op = ops[i];
    switch (op.action) {
      case Action::add:
      case Action::update:
        doc = stripObjectId(arena, op.body);
        break;
      case Action::partial:
        doc = merged(arena, doc ? *doc : json::obj(arena), op.body);
        break;
      case Action::partial_no_create:
        if (doc) doc = merged(arena, *doc, op.body);
        break;
      case Action::remove:
        doc.reset();
        break;
    }
  }
  return doc;
}

// A batch's writes: the operations of each objectID folded, in request order, into the object
// they leave and written as one all-or-nothing batch, so a refused object leaves every object
// as it was; a batch with partial updates goes through the engine's update, which merges into
// each object as last written. An objectID whose operations end in its deletion (a deletion
// after which nothing creates the object again) is deleted once the writes are done.
class BatchWriter {
 public:
  BatchWriter(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
              std::string_view index, std::span<const Op> ops)
      : ctx_(ctx), arena_(arena), rsp_(rsp), index_(index), ops_(ops), wrote_(ops.size()) {
    std::vector<Group> all;
    std::unordered_map<std::string_view, size_t> at;
    for (size_t i = 0; i < ops.size(); ++i) {
      auto [it, fresh] = at.try_emplace(ops[i].id, all.size());
      if (fresh) all.push_back({.id = ops[i].id, .ops = {}});
      Group& g = all[it->second];
      g.ops.push_back(i);
      g.partial = g.partial || isPartial(ops[i].action);
      g.removes = g.removes || ops[i].action == Action::remove;
    }
    // After a deletion the stored object plays no part, so whether the group leaves an object
    // is known from the batch alone.
    for (Group& g : all)
      (g.removes && !fold(arena_, ops_, g, std::nullopt) ? deleted_ : groups_).push_back(g);
  }

  // Writes every group; false after answering a failure (nothing was written then).
  bool write() {
    if (groups_.empty()) return true;
    // What the batch leaves where nothing is stored: the objects a missing index is made from.
    std::vector<json::Value> made;
    std::vector<std::string_view> made_ids;
    for (const Group& g : groups_) {
      if (auto doc = fold(arena_, ops_, g, std::nullopt)) {
        made.push_back(*doc);
        made_ids.push_back(g.id);
      }
    }
    if (!made.empty()) sample_ = made.front();
    if (!ctx_.engine->exists(index_)) {
      // Partial updates that may not create their objects have nothing to write there.
      if (made.empty()) return true;
      if (!makeIndex(made, made_ids)) return false;
    }
    const bool partial = std::ranges::any_of(groups_, &Group::partial);
    return partial ? writeUpdates() : writePlain();
  }

  // Deletes the objectIDs whose operations end in their deletion, after write(); false after
  // answering a failure. Absent objects and a missing index leave nothing to delete.
  bool remove() {
    if (deleted_.empty()) return true;
    std::pmr::vector<std::string_view> ids(&arena_);
    for (const Group& g : deleted_) ids.push_back(g.id);
    const auto gone =
        ctx_.engine->bulkDeleteDocs(arena_, index_, std::span<const std::string_view>(ids));
    if (!gone && gone.error() == local::Err::OutOfMemory) throw std::bad_alloc();
    if (!gone && gone.error() != local::Err::IndexNotFound) {
      serverFault(arena_, rsp_, index_, "batch delete failed", gone.error());
      return false;
    }
    if (gone) {
      for (const local::Engine::BulkDelOut& d : *gone) {
        if (!d.err) continue;
        serverFault(arena_, rsp_, index_, "batch delete failed", *d.err);
        return false;
      }
    }
    for (const Group& g : deleted_) markWritten(g);
    return true;
  }

  // Whether the operation at `i` took effect (its objectID goes into the answer).
  [[nodiscard]] bool wrote(size_t i) const { return wrote_[i]; }

 private:
  // Makes the index from the first object the batch leaves, once every object it leaves is
  // known to fit the mapping so made: a refused batch makes no index.
  bool makeIndex(std::span<const json::Value> made, std::span<const std::string_view> ids) {
    const json::Value props = propertiesOf(arena_, sample_);
    if (auto bad = dialects::mappingProblem(nullptr, &props, made)) {
      refuse(ids[bad->pos], bad->reason);
      return false;
    }
    return ensureIndex(ctx_, arena_, rsp_, index_, sample_);
  }

  bool writePlain() {
    std::pmr::vector<local::Engine::BulkDocIn> writes(&arena_);
    writes.reserve(groups_.size());
    for (const Group& g : groups_)
      writes.push_back({.id = g.id,
                        .source = serialise(arena_, *fold(arena_, ops_, g, {})),
                        .infer = &propertiesOf});
    auto out = ctx_.engine->bulkIndexDocs(arena_, index_, writes, kWhole);
    // An index deleted between its creation above and the write is made again, as a write to
    // a missing index always does; a failure to do so is reported like any other.
    for (int retry = 0; retry < 3 && !out && out.error() == local::Err::IndexNotFound; ++retry) {
      if (!remake()) return false;
      out = ctx_.engine->bulkIndexDocs(arena_, index_, writes, kWhole);
    }
    if (!out) return failedWhole(out.error());
    if (!settled(*out)) return false;
    for (const Group& g : groups_) markWritten(g);
    return true;
  }

  bool writeUpdates() {
    std::vector<local::Engine::UpdateIn> ups;
    ups.reserve(groups_.size());
    for (const Group& g : groups_) ups.push_back({.id = g.id, .infer = &propertiesOf});
    auto merge =
        [&](size_t k,
            const std::optional<local::Engine::GetResult>& cur) -> std::optional<std::string_view> {
      std::optional<json::Value> stored;
      if (cur) {
        auto parsed = json::parse(arena_, cur->source);
        stored = parsed && parsed->isObject() ? *parsed : json::obj(arena_);
      }
      const auto doc = fold(arena_, ops_, groups_[k], stored);
      if (!doc) return std::nullopt;
      return serialise(arena_, *doc);
    };
    auto out = ctx_.engine->updateDocs(arena_, index_, ups, merge, kWhole);
    for (int retry = 0; retry < 3 && !out && out.error().err == local::Err::IndexNotFound;
         ++retry) {
      if (!remake()) return false;
      out = ctx_.engine->updateDocs(arena_, index_, ups, merge, kWhole);
    }
    if (!out) return failedWhole(out.error().err);
    std::vector<local::Engine::BulkDocOut> results;
    for (const auto& r : *out)
      if (r) results.push_back(*r);
    if (!settled(results)) return false;
    for (size_t k = 0; k < groups_.size(); ++k)
      if ((*out)[k]) markWritten(groups_[k]);
    return true;
  }

  bool remake() {
    if (sample_.isNull()) sample_ = json::obj(arena_);
    return ensureIndex(ctx_, arena_, rsp_, index_, sample_);
  }

  void markWritten(const Group& g) {
    for (size_t i : g.ops) wrote_[i] = true;
  }

  // False after answering the first refused object (nothing was written then).
  bool settled(std::span<const local::Engine::BulkDocOut> out) {
    if (const std::string_view full = local::Engine::noSpaceCause(
            std::vector<local::Engine::BulkDocOut>(out.begin(), out.end()));
        !full.empty()) {
      serverFault(arena_, rsp_, index_, "batch write failed", local::Err::NoSpace);
      return false;
    }
    const local::Engine::BulkDocOut* d = local::Engine::firstRefused(out);
    if (d == nullptr) return true;
    if (*d->err == local::Err::OutOfMemory) throw std::bad_alloc();
    // An update that could not settle in time is a conflict, not a bad object.
    if (*d->err == local::Err::VersionConflict && !d->reason.empty()) {
      jerr(arena_, rsp_, 409, d->reason);
      return false;
    }
    if (!clientFault(*d->err)) {
      serverFault(arena_, rsp_, index_, "batch write failed", *d->err);
      return false;
    }
    refuse(d->id, errText(arena_, *d->err, d->reason));
    return false;
  }

  void refuse(std::string_view id, std::string_view why) {
    jerr(arena_, rsp_, 400,
         json::copyText(
             arena_, fmt::format("objectID \"{}\" was refused: {}; nothing was written", id, why)));
  }

  bool failedWhole(local::Err e) {
    if (e == local::Err::OutOfMemory) throw std::bad_alloc();
    if (e == local::Err::IndexNotFound) {
      jerr(arena_, rsp_, 404, kNoIndex);
    } else {
      // Known but not open: says why, as the main port does.
      serverFault(arena_, rsp_, index_, "batch write failed", e);
    }
    return false;
  }

  static constexpr auto kWhole = local::Engine::BulkMode::all_or_nothing;

  Ctx& ctx_;
  std::pmr::memory_resource& arena_;
  http::Responder rsp_;
  std::string_view index_;
  std::span<const Op> ops_;
  std::vector<Group> groups_;   // the objectIDs that are left holding an object
  std::vector<Group> deleted_;  // those whose operations end in their deletion
  std::vector<bool> wrote_;
  json::Value sample_ = json::null();  // the object the index was made from
};

}  // namespace

void batch(Ctx& ctx, std::pmr::memory_resource& arena, const http::Request& req,
           http::Responder rsp, std::string_view index) {
  const auto body = json::parse(arena, req.body);
  if (!body) return jerr(arena, rsp, 400, json::notParsedReason(req.body, "invalid json"));
  const auto requests = json::get(*body, "requests");
  if (!requests) return jerr(arena, rsp, 400, "requests required");
  if (!requests->isArray()) return jerr(arena, rsp, 400, "requests must be an array");
  const auto ops = readOps(arena, rsp, requests->arrayRef());
  if (!ops) return;

  BatchWriter writer(ctx, arena, rsp, index, *ops);
  if (!writer.write() || !writer.remove()) return;

  json::Value object_ids = json::arr(arena);
  for (size_t i = 0; i < ops->size(); ++i)
    if ((*ops)[i].action == Action::remove || writer.wrote(i))
      object_ids.arrayRef().push_back(json::str((*ops)[i].id));
  json::Value o = taskAnswer(ctx, arena);
  add(o, "objectIDs", object_ids);
  sendOk(arena, rsp, o);
}

}  // namespace kvl::server::algolia
