// Object and index writes and reads: save, get, delete, batch, clear, delete index and the
// index listing.
#include <algorithm>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "engine/local.h"
#include "fsx.h"
#include "index/metastore.h"
#include "server/algolia/internal.h"
#include "server/routes.h"

namespace kvl::server::algolia {

namespace {

namespace local = engine::local;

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

// A failure that is the server's, not the request's: 503 with why for an index that could not
// open, else 500 with `what`, naming the cause when the disk is full.
void serverFault(std::pmr::memory_resource& arena, http::Responder rsp, std::string_view what,
                 local::Err e) {
  if (e == local::Err::Unavailable)
    return jerr(arena, rsp, 503, json::copyText(arena, local::Engine::unavailableReason()));
  if (e == local::Err::NoSpace)
    return jerr(arena, rsp, 500, concat(arena, what, ": ", fsx::errText(fsx::Err::NoSpace)));
  jerr(arena, rsp, 500, what);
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
      type = "long";
      break;
    case json::Kind::Float:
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

// Makes the engine index from the members of the first object written to it; false after
// answering a failure. An index made meanwhile by a concurrent first write is no failure.
bool ensureIndex(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index, const json::Value& object) {
  if (ctx.engine->exists(index)) return true;
  json::Value props = json::obj(arena);
  if (const json::Object* o = object.asObject()) {
    for (const json::Member& m : *o) {
      if (m.key == "objectID") continue;
      if (auto p = propertyOf(arena, m.value)) props.objectRef().set(m.key, *p);
    }
  }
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
  serverFault(arena, rsp, "index creation failed", made.error());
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
                                                  .reason = &reason});
  if (!wrote) {
    if (wrote.error() == local::Err::OutOfMemory) throw std::bad_alloc();
    if (clientFault(wrote.error()))
      return jerr(arena, rsp, 400,
                  concat(arena, "write failed: ", errText(arena, wrote.error(), reason)));
    if (wrote.error() == local::Err::IndexNotFound)
      return jerr(arena, rsp, 404, "index does not exist");
    return serverFault(arena, rsp, "write failed", wrote.error());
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
    if (got.error() == local::Err::IndexNotFound)
      return jerr(arena, rsp, 404, "index does not exist");
    // A read that failed must not read as a missing object.
    return serverFault(arena, rsp, "read failed", got.error());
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
    if (gone.error() == local::Err::IndexNotFound)
      return jerr(arena, rsp, 404, "index does not exist");
    return serverFault(arena, rsp, "delete failed", gone.error());
  }
  json::Value o = taskAnswer(ctx, arena);
  add(o, "deletedAt", json::str(kTimestamp));
  sendOk(arena, rsp, o);
}

void deleteIndex(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
                 std::string_view index) {
  const auto gone = ctx.engine->deleteIndex(arena, index);
  if (!gone) {
    if (gone.error() == local::Err::IndexNotFound)
      return jerr(arena, rsp, 404, "index does not exist");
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
    return serverFault(arena, rsp, "clear failed", cleared.error());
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

// The batch's requests as operations, in order; requests that cannot be carried out are left
// out. Nothing (after answering) when an objectID cannot be stored, before anything is written.
std::optional<std::pmr::vector<Op>> readOps(std::pmr::memory_resource& arena, http::Responder rsp,
                                            const json::Array& requests) {
  std::pmr::vector<Op> ops(&arena);
  ops.reserve(requests.size());
  for (const json::Value& r : requests) {
    if (!r.isObject()) continue;
    const auto name = json::getStr(r, "action");
    if (!name) continue;
    const auto action = actionOf(*name);
    if (!action) continue;
    const json::Value body = json::get(r, "body").value_or(json::obj(arena));
    std::optional<std::string_view> id = json::getStr(body, "objectID");
    if (*action == Action::add && !id) id = json::copyText(arena, index::metastore::newUuid());
    if (!id) continue;
    if (!checkObjectId(arena, rsp, *id)) return std::nullopt;
    ops.push_back({.action = *action, .id = *id, .body = body});
  }
  return ops;
}

// `base`'s members followed by the body's (a body member replaces one of the same name in place).
json::Value merged(std::pmr::memory_resource& arena, const json::Value& base,
                   const json::Value& body) {
  json::Value out = json::obj(arena);
  for (const json::Member& m : base.objectRef()) add(out, m.key, m.value);
  if (const json::Object* b = body.asObject())
    for (const json::Member& m : *b)
      if (m.key != "objectID") out.objectRef().set(m.key, m.value);
  return out;
}

bool isPartial(Action a) {
  return a == Action::partial || a == Action::partial_no_create;
}

// A batch's writes, carried out in runs of one kind in request order: plain writes as one
// batch write, partial updates through the engine's update, which keeps concurrent updates of
// an object from overwriting each other. A partial update thus builds on an earlier write of
// the same batch. A refused object is kept to be answered after every run, so the objects
// written before and after it stay; a failure of a whole run is answered at once.
class BatchWriter {
 public:
  BatchWriter(Ctx& ctx, std::pmr::memory_resource& arena, http::Responder rsp,
              std::string_view index, std::span<const Op> ops)
      : ctx_(ctx), arena_(arena), rsp_(rsp), index_(index), ops_(ops), accepted_(ops.size()) {}

  // Writes the operations `run` (positions in ops_; all plain writes or all partial
  // updates); false after answering a failure that ends the batch.
  bool write(std::span<const size_t> run) {
    return isPartial(ops_[run.front()].action) ? partial(run) : plain(run);
  }

  // After every run: false after answering the first refused object (or a full disk).
  bool settled() {
    if (no_space_) {
      serverFault(arena_, rsp_, "batch write failed", local::Err::NoSpace);
      return false;
    }
    if (!refused_) return true;
    jerr(arena_, rsp_, refused_status_, *refused_);
    return false;
  }

  // Whether the operation at `i` wrote (its objectID goes into the answer).
  [[nodiscard]] bool accepted(size_t i) const { return accepted_[i]; }

 private:
  bool ready(const json::Value& sample) {
    if (!ensureIndex(ctx_, arena_, rsp_, index_, sample)) return false;
    index_ready_ = true;
    first_source_ = sample;
    return true;
  }

  bool plain(std::span<const size_t> run) {
    std::pmr::vector<local::Engine::BulkDocIn> writes(&arena_);
    for (size_t i : run) {
      const json::Value source = stripObjectId(arena_, ops_[i].body);
      if (!index_ready_ && !ready(source)) return false;
      writes.push_back({.id = ops_[i].id, .source = serialise(arena_, source)});
      accepted_[i] = true;
    }
    auto out = ctx_.engine->bulkIndexDocs(arena_, index_, writes);
    // An index deleted between its creation above and the write is made again, as a write to
    // a missing index always does; a failure to do so is reported like any other.
    for (int retry = 0; retry < 3 && !out && out.error() == local::Err::IndexNotFound; ++retry) {
      if (!ensureIndex(ctx_, arena_, rsp_, index_, first_source_)) return false;
      out = ctx_.engine->bulkIndexDocs(arena_, index_, writes);
    }
    if (!out) return failedWhole(out.error());
    for (const local::Engine::BulkDocOut& d : *out) note(d);
    return true;
  }

  bool partial(std::span<const size_t> run) {
    if (!index_ready_) {
      // Without the index only an update that may create its object has anything to write.
      const auto creator =
          std::ranges::find_if(run, [&](size_t i) { return ops_[i].action == Action::partial; });
      if (creator == run.end() && !ctx_.engine->exists(index_)) return true;
      const json::Value sample =
          creator != run.end() ? stripObjectId(arena_, ops_[*creator].body) : json::obj(arena_);
      if (!ready(sample)) return false;
    }
    std::vector<local::Engine::UpdateIn> ups;
    ups.reserve(run.size());
    for (size_t i : run) ups.push_back({.id = ops_[i].id});
    auto merge =
        [&](size_t k,
            const std::optional<local::Engine::GetResult>& cur) -> std::optional<std::string_view> {
      const Op& op = ops_[run[k]];
      if (cur) {
        if (auto stored = json::parse(arena_, cur->source); stored && stored->isObject())
          return serialise(arena_, merged(arena_, *stored, op.body));
      }
      if (op.action == Action::partial_no_create) return std::nullopt;
      return serialise(arena_, stripObjectId(arena_, op.body));
    };
    auto out = ctx_.engine->updateDocs(arena_, index_, ups, merge);
    for (int retry = 0; retry < 3 && !out && out.error().err == local::Err::IndexNotFound;
         ++retry) {
      if (!ensureIndex(ctx_, arena_, rsp_, index_, first_source_)) return false;
      out = ctx_.engine->updateDocs(arena_, index_, ups, merge);
    }
    if (!out) return failedWhole(out.error().err);
    for (size_t k = 0; k < run.size(); ++k) {
      if (!(*out)[k]) continue;  // an absent object that is not to be created
      accepted_[run[k]] = true;
      note(*(*out)[k]);
    }
    return true;
  }

  bool failedWhole(local::Err e) {
    if (e == local::Err::OutOfMemory) throw std::bad_alloc();
    if (e == local::Err::IndexNotFound) {
      jerr(arena_, rsp_, 404, "index does not exist");
    } else {
      // Known but not open: says why, as the main port does.
      serverFault(arena_, rsp_, "batch write failed", e);
    }
    return false;
  }

  void note(const local::Engine::BulkDocOut& d) {
    if (!d.err) return;
    // A full disk is no fault of the objects.
    if (*d.err == local::Err::NoSpace) no_space_ = true;
    if (refused_) return;
    // An update that could not settle in time is a conflict, not a bad object.
    if (*d.err == local::Err::VersionConflict && !d.reason.empty()) {
      refused_status_ = 409;
      refused_ = d.reason;
      return;
    }
    const std::string_view why = errText(arena_, *d.err, d.reason);
    refused_ = concat(arena_, concat(arena_, "objectID \"", d.id), "\" was refused: ", why);
  }

  Ctx& ctx_;
  std::pmr::memory_resource& arena_;
  http::Responder rsp_;
  std::string_view index_;
  std::span<const Op> ops_;
  std::vector<bool> accepted_;
  bool index_ready_ = false;
  json::Value first_source_ = json::null();  // the object the index was made from
  std::optional<std::string_view> refused_;
  uint16_t refused_status_ = 400;
  bool no_space_ = false;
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
  std::pmr::vector<std::string_view> deletes(&arena);
  std::vector<size_t> run;
  // Ends the run of writes of one kind; false after answering a failure.
  auto flush = [&] {
    if (run.empty()) return true;
    const bool ok = writer.write(run);
    run.clear();
    return ok;
  };
  for (size_t i = 0; i < ops->size(); ++i) {
    const Op& op = (*ops)[i];
    // Deletions run after every write, whatever their place in the batch.
    if (op.action == Action::remove) {
      deletes.push_back(op.id);
      continue;
    }
    if (!run.empty() && isPartial((*ops)[run.front()].action) != isPartial(op.action) && !flush())
      return;
    run.push_back(i);
  }
  if (!flush() || !writer.settled()) return;
  if (!deletes.empty()) {
    // Absent objects and a missing index leave nothing to delete; a store failure is reported.
    const auto gone =
        ctx.engine->bulkDeleteDocs(arena, index, std::span<const std::string_view>(deletes));
    bool failed = !gone && gone.error() != local::Err::IndexNotFound;
    if (!gone && gone.error() == local::Err::OutOfMemory) throw std::bad_alloc();
    if (gone)
      for (const local::Engine::BulkDelOut& d : *gone) failed = failed || d.err.has_value();
    if (failed && !gone) return serverFault(arena, rsp, "batch delete failed", gone.error());
    if (failed) return jerr(arena, rsp, 500, "batch delete failed");
  }

  json::Value object_ids = json::arr(arena);
  for (size_t i = 0; i < ops->size(); ++i)
    if ((*ops)[i].action == Action::remove || writer.accepted(i))
      object_ids.arrayRef().push_back(json::str((*ops)[i].id));
  json::Value o = taskAnswer(ctx, arena);
  add(o, "objectIDs", object_ids);
  sendOk(arena, rsp, o);
}

}  // namespace kvl::server::algolia
