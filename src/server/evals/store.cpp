// The evaluation store: one JSON document in memory and on disk.
#include "server/evals/store.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>

#include "fsx.h"

namespace kvl::server::evals {

namespace {

// The member `key` of an object when it is itself an object.
json::Object* objectMember(const json::Value& doc, std::string_view key) {
  const auto m = json::get(doc, key);
  return m ? m->asObject() : nullptr;
}

// The member `key` of `parent`, made an empty object (or array) when it is missing or of
// another kind. Keys are stored by reference: `key` must live in the document's arena.
json::Value ensureMember(std::pmr::memory_resource& arena, json::Object& parent,
                         std::string_view key, json::Kind kind) {
  if (json::Value* v = parent.find(key); v != nullptr && v->kind() == kind) return *v;
  json::Value fresh = kind == json::Kind::Array ? json::arr(arena) : json::obj(arena);
  parent.set(key, fresh);
  return fresh;
}

}  // namespace

bool usableDocument(std::pmr::memory_resource& arena, std::string_view text) {
  const auto doc = json::parse(arena, text);
  if (!doc || !doc->isObject()) return false;
  for (std::string_view key : {std::string_view("sets"), std::string_view("runs")})
    if (const auto m = json::get(*doc, key); m && !m->isObject()) return false;
  return true;
}

std::unique_ptr<Store> Store::init(std::string path) {
  auto s = std::make_unique<Store>();
  s->path_ = std::move(path);
  auto text = fsx::readWhole(s->path_);
  if (!text) return s;  // missing or unreadable: an empty store, created by the first change
  std::pmr::monotonic_buffer_resource scratch;
  if (usableDocument(scratch, *text)) {
    s->bytes_ = std::move(*text);
    return s;
  }
  // What cannot be read must not be overwritten by the first change: move it out of the way
  // now, or (when that fails) before the first write.
  std::lock_guard lock(s->mu_);
  s->damaged_ = true;
  ignoreResult(s->setAsideLocked(), "retried before the first write");
  return s;
}

bool Store::setAsideLocked() {
  const int64_t ms = sync::now() / 1000000;
  const std::string aside = fmt::format("{}.corrupt-{}", path_, ms);
  if (!fsx::renamePath(path_, aside)) {
    fmt::print(stderr, "evals: {} is not a usable evaluation store and could not be set aside\n",
               path_);
    return false;
  }
  ignoreResult(fsx::fsyncParentDir(path_),
               "the rename is in place; only its durability is at risk");
  fmt::print(stderr, "evals: {} is not a usable evaluation store; set aside as {}\n", path_, aside);
  damaged_ = false;
  return true;
}

json::Value Store::loadLocked(std::pmr::memory_resource& arena) {
  // Parsed from a copy in the arena, so the tree never refers to bytes_ once the lock is gone.
  const auto doc = json::parse(arena, json::copyText(arena, bytes_));
  if (doc && doc->isObject()) return *doc;
  return json::obj(arena);
}

std::expected<void, StoreErr> Store::saveLocked(std::pmr::memory_resource& arena,
                                                const json::Value& doc) {
  const auto text = json::stringify(arena, doc);
  if (!text) return std::unexpected(StoreErr::OutOfMemory);
  std::string next(*text);
  if (damaged_ && !setAsideLocked()) return std::unexpected(StoreErr::NotSaved);
  if (auto w = fsx::writeWholeAtomic(path_, next); !w) {
    fmt::print(stderr, "evals: {} not written: {}\n", path_, fsx::errText(w.error()));
    return std::unexpected(w.error() == fsx::Err::NoSpace ? StoreErr::NoSpace : StoreErr::NotSaved);
  }
  bytes_ = std::move(next);
  return {};
}

std::expected<void, StoreErr> Store::putSet(std::pmr::memory_resource& arena, std::string_view name,
                                            const json::Value& set) {
  std::lock_guard lock(mu_);
  json::Value doc = loadLocked(arena);
  json::Value sets = ensureMember(arena, doc.objectRef(), "sets", json::Kind::Object);
  sets.objectRef().set(json::copyText(arena, name), set);
  return saveLocked(arena, doc);
}

std::optional<json::Value> Store::getSet(std::pmr::memory_resource& arena, std::string_view name) {
  std::lock_guard lock(mu_);
  const json::Value doc = loadLocked(arena);
  const json::Object* sets = objectMember(doc, "sets");
  if (sets == nullptr) return std::nullopt;
  const json::Value* set = sets->find(name);
  if (set == nullptr) return std::nullopt;
  return *set;
}

json::Value Store::listSets(std::pmr::memory_resource& arena) {
  json::Value out = json::arr(arena);
  std::lock_guard lock(mu_);
  const json::Value doc = loadLocked(arena);
  const json::Object* sets = objectMember(doc, "sets");
  if (sets == nullptr) return out;
  for (const json::Member& m : *sets) {
    const auto queries = json::get(m.value, "queries");
    const json::Array* list = queries ? queries->asArray() : nullptr;
    json::Value item = json::obj(arena);
    item.objectRef().appendUnique("name", json::str(m.key));
    item.objectRef().appendUnique(
        "queries", json::int_(list != nullptr ? static_cast<int64_t>(list->size()) : 0));
    out.arrayRef().push_back(item);
  }
  return out;
}

std::optional<json::Value> Store::lastRun(std::pmr::memory_resource& arena, std::string_view name) {
  std::optional<json::Value> last;
  {
    std::lock_guard lock(mu_);
    const json::Value doc = loadLocked(arena);
    const json::Object* runs = objectMember(doc, "runs");
    const json::Value* history = runs != nullptr ? runs->find(name) : nullptr;
    const json::Array* list = history != nullptr ? history->asArray() : nullptr;
    if (list == nullptr || list->empty()) return std::nullopt;
    last = list->back();
  }
  return json::get(*last, "summary");
}

std::expected<void, StoreErr> Store::appendRun(std::pmr::memory_resource& arena,
                                               std::string_view name, const json::Value& entry) {
  std::lock_guard lock(mu_);
  json::Value doc = loadLocked(arena);
  json::Value runs = ensureMember(arena, doc.objectRef(), "runs", json::Kind::Object);
  json::Value history =
      ensureMember(arena, runs.objectRef(), json::copyText(arena, name), json::Kind::Array);
  json::Array& list = history.arrayRef();
  list.push_back(entry);
  if (list.size() > kMaxHistory)
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxHistory));
  return saveLocked(arena, doc);
}

}  // namespace kvl::server::evals
