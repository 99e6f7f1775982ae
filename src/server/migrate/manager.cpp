// The migration manager: starting a job, the job thread, progress records and the status.
#include <algorithm>
#include <chrono>
#include <new>

#include "server/migrate/migrate.h"
#include "sync.h"

namespace kvl::server::migrate {

namespace {

using engine::local::Engine;

std::string_view jobStateText(JobState s) {
  switch (s) {
    case JobState::running:
      return "running";
    case JobState::done:
      return "done";
    case JobState::failed:
      return "failed";
  }
  return "failed";
}

std::string_view indexStateText(IndexState s) {
  switch (s) {
    case IndexState::pending:
      return "pending";
    case IndexState::copying:
      return "copying";
    case IndexState::done:
      return "done";
    case IndexState::failed:
      return "failed";
  }
  return "failed";
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool runCopy(Manager& mgr, std::pmr::memory_resource& arena, const Source& src, IndexProgress& p) {
  switch (src.kind) {
    case SourceType::opensearch:
    case SourceType::elasticsearch:
      return copyOpenSearch(mgr, arena, src, p);
    case SourceType::qdrant:
      return copyQdrant(mgr, arena, src, p);
    case SourceType::chroma:
      return copyChroma(mgr, arena, src, p);
    case SourceType::pinecone:
      return copyPinecone(mgr, arena, src, p);
    case SourceType::weaviate:
      return copyWeaviate(mgr, arena, src, p);
    case SourceType::solr:
      return copySolr(mgr, arena, src, p);
  }
  setErr(mgr, p, "error");
  return false;
}

void add(json::Value& o, std::string_view k, json::Value v) {
  o.objectRef().appendUnique(k, v);
}

json::Value u64(uint64_t n) {
  return json::int_(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n));
}

}  // namespace

// ---- progress ---------------------------------------------------------------------------------

void setSourceCount(Manager& mgr, IndexProgress& p, uint64_t count) {
  std::lock_guard lock(mgr.mu);
  p.source_count = count;
}

void bump(Manager& mgr, IndexProgress& p, uint64_t n) {
  std::lock_guard lock(mgr.mu);
  p.copied += n;
}

void setErr(Manager& mgr, IndexProgress& p, std::string_view message) {
  std::lock_guard lock(mgr.mu);
  p.state = IndexState::failed;
  try {
    p.err = std::string(message);
  } catch (const std::bad_alloc&) {
    // A short literal fits in the small-string buffer: no allocation can fail here.
    p.err = std::string("error");
  }
}

uint64_t countOf(const std::optional<json::Value>& v) noexcept {
  if (!v) return 0;
  const auto i = json::asI64(*v);
  return i && *i > 0 ? static_cast<uint64_t>(*i) : 0;
}

bool tooManyPages(Manager& mgr, IndexProgress& p, uint64_t pages, uint64_t page_size) {
  uint64_t known = 0;
  {
    std::lock_guard lock(mgr.mu);
    known = p.source_count;
  }
  // Without a count the guard still holds: a source that never ends its pages would otherwise
  // keep the job, and every later start, waiting for as long as it answers.
  if (pages <= known / page_size + kPagesPastCount) return false;
  setErr(mgr, p, kPagesPastCountError);
  return true;
}

// ---- writing ----------------------------------------------------------------------------------

bool writeBatch(Manager& mgr, std::pmr::memory_resource& arena, IndexProgress& p,
                std::span<const Doc> docs) {
  std::vector<Engine::BulkDocIn> in;
  in.reserve(docs.size());
  // The target's mapping is the one the source declares; a member it does not type stays in the
  // sources, as it was there, rather than being typed by the first copied value and refusing
  // the documents whose values differ.
  for (const Doc& d : docs)
    in.push_back({.id = d.id,
                  .source = d.source,
                  .create_only = false,
                  .infer = &index::mapping::inferNothing});
  auto out = mgr.engine->bulkIndexDocs(arena, p.target, in);
  if (!out) {
    if (out.error() == engine::local::Err::OutOfMemory) throw std::bad_alloc();
    setErr(mgr, p, "bulk write failed");
    return false;
  }
  // Only what was written counts as copied; a document the index refuses (a list in a field
  // that holds one value, say) ends the copy with its reason rather than being left behind
  // unreported.
  uint64_t written = 0;
  const Engine::BulkDocOut* refused = nullptr;
  for (const Engine::BulkDocOut& o : *out) {
    if (!o.err) {
      ++written;
    } else if (refused == nullptr) {
      refused = &o;
    }
  }
  bump(mgr, p, written);
  if (refused != nullptr) {
    std::string why = "document [" + std::string(refused->id) + "] refused";
    if (!refused->reason.empty()) why += ": " + std::string(refused->reason);
    setErr(mgr, p, why);
    return false;
  }
  return true;
}

bool createTarget(Manager& mgr, std::pmr::memory_resource& arena, IndexProgress& p,
                  const json::Value& body) {
  auto r = mgr.engine->createIndex(arena, p.target, body);
  if (r) return true;
  if (r.error() == engine::local::Err::IndexAlreadyExists) {
    if (p.shares_target) return true;
    setErr(mgr, p, kTargetExists);
    return false;
  }
  if (r.error() == engine::local::Err::OutOfMemory) throw std::bad_alloc();
  setErr(mgr, p, "target index creation failed");
  return false;
}

// ---- inferred mappings --------------------------------------------------------------------------

InferredMapping::InferredMapping(std::pmr::memory_resource& arena)
    : arena_(arena), props_(json::obj(arena)) {}

void InferredMapping::vector(uint64_t dims, std::string_view space) {
  json::Value def = json::obj(arena_);
  add(def, "type", json::str("knn_vector"));
  add(def, "dimension", u64(dims));
  add(def, "space_type", json::str(space));
  props_.objectRef().set("vector", def);
  reserved_.push_back("vector");
}

void InferredMapping::field(std::string_view name, std::string_view type, bool reserve) {
  for (std::string_view r : reserved_)
    if (r == name) return;
  json::Value def = json::obj(arena_);
  add(def, "type", json::str(type));
  props_.objectRef().set(json::copyText(arena_, name), def);
  if (reserve) reserved_.push_back(json::copyText(arena_, name));
}

void InferredMapping::typedByValue(std::string_view name, const json::Value& v) {
  if (const json::Array* a = v.asArray()) {
    // A list of values needs a list column: strings become keywords, numbers doubles; other
    // lists stay unmapped.
    for (const json::Value& e : *a) {
      if (e.isNull()) continue;
      std::string_view type;
      if (e.isString()) type = "keyword";
      if (e.isInt() || e.isFloat()) type = "double";
      if (type.empty() || std::ranges::find(reserved_, name) != reserved_.end()) return;
      field(name, type);
      if (json::Value* def = props_.objectRef().find(name); def != nullptr && def->isObject())
        def->objectRef().set("array", json::boolean(true));
      return;
    }
    return;
  }
  switch (v.kind()) {
    case json::Kind::Int:
    case json::Kind::Float:
      field(name, "double");
      break;
    case json::Kind::Bool:
      field(name, "boolean");
      break;
    case json::Kind::String:
      field(name, "keyword");
      break;
    default:
      break;
  }
}

json::Value InferredMapping::body() const {
  json::Value mappings = json::obj(arena_);
  add(mappings, "properties", props_);
  json::Value b = json::obj(arena_);
  add(b, "mappings", mappings);
  return b;
}

bool graphqlName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (i > 0 && digit))) return false;
  }
  return true;
}

// ---- the job ------------------------------------------------------------------------------------

void jobMain(Manager& mgr, const Source& src, Job& job) {
  bool some_failed = false;
  for (IndexProgress& p : job.indexes) {
    {
      std::lock_guard lock(mgr.mu);
      p.state = IndexState::copying;
    }
    bool ok = false;
    try {
      std::pmr::monotonic_buffer_resource arena(mgr.gpa);
      ok = runCopy(mgr, arena, src, p);
    } catch (const std::bad_alloc&) {
      // The index must not stay "copying" once the job has ended.
      setErr(mgr, p, "error");
    }
    if (ok) {
      std::lock_guard lock(mgr.mu);
      p.state = IndexState::done;
      p.target_count = mgr.engine->docCount(p.target).value_or(0);
    } else {
      some_failed = true;
    }
  }
  std::lock_guard lock(mgr.mu);
  job.state = some_failed ? JobState::failed : JobState::done;
  // Nothing of the job is touched past this point: a new start may replace it at once.
}

std::expected<void, StartRefusal> start(Manager& mgr, const Source& src,
                                        std::span<const std::string_view> names,
                                        std::string_view label) {
  std::unique_lock lock(mgr.mu);
  if (mgr.job && mgr.job->state == JobState::running)
    return std::unexpected(StartRefusal{.why = StartErr::Busy});
  // The thread owns its copy of the source; the job's texts belong to the manager.
  struct ThreadArg {
    std::string host;
    std::string auth;
    Source src;
  };
  // Everything is allocated before the manager's job is replaced, so running out of memory
  // here leaves the manager as it was.
  auto fresh = std::make_unique<Job>();
  fresh->source_label = std::string(label);
  fresh->started_ms = nowMs();
  fresh->indexes.reserve(names.size());
  for (std::string_view n : names) {
    IndexProgress p;
    p.name = std::string(n);
    p.target = lowerAscii(n);
    // Like a restore, a copy never lands in an index that is there already: it would mix the
    // source's documents into another index's and overwrite those with the same ids.
    if (mgr.engine->exists(p.target))
      return std::unexpected(StartRefusal{.why = StartErr::TargetExists, .target = p.target});
    for (const IndexProgress& earlier : fresh->indexes)
      p.shares_target = p.shares_target || earlier.target == p.target;
    fresh->indexes.push_back(std::move(p));
  }
  auto arg = std::make_unique<ThreadArg>();
  arg->host = std::string(src.host);
  arg->auth = std::string(src.auth);
  arg->src = src;
  arg->src.host = arg->host;  // std::string keeps a NUL after its bytes
  arg->src.auth = arg->auth;
  mgr.job = std::move(fresh);
  Job* const job = mgr.job.get();
  auto spawned = sync::spawnDetached(
      sync::kDefaultStackBytes, [&mgr, job, a = std::move(arg)]() { jobMain(mgr, a->src, *job); });
  if (!spawned) {
    job->state = JobState::failed;
    job->err = std::string("failed to spawn worker thread");
  }
  return {};
}

// ---- status -------------------------------------------------------------------------------------

json::Value Manager::statusJson(std::pmr::memory_resource& arena) const {
  std::lock_guard lock(mu);
  json::Value out = json::obj(arena);
  if (!job) {
    add(out, "state", json::str("idle"));
    return out;
  }
  add(out, "state", json::str(jobStateText(job->state)));
  add(out, "source", json::strCopy(arena, job->source_label));
  add(out, "started_ms", json::int_(job->started_ms));
  if (job->err) add(out, "error", json::strCopy(arena, *job->err));
  json::Value list = json::arr(arena);
  list.arrayRef().reserve(job->indexes.size());
  for (const IndexProgress& p : job->indexes) {
    json::Value e = json::obj(arena);
    add(e, "name", json::strCopy(arena, p.name));
    add(e, "target", json::strCopy(arena, p.target));
    add(e, "state", json::str(indexStateText(p.state)));
    add(e, "source_count", u64(p.source_count));
    add(e, "copied", u64(p.copied));
    add(e, "target_count", u64(p.target_count));
    if (p.err) add(e, "error", json::strCopy(arena, *p.err));
    list.arrayRef().push_back(e);
  }
  add(out, "indexes", list);
  return out;
}

}  // namespace kvl::server::migrate
