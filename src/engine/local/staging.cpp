// The engine's state carried to another node: the export that reads every index as records a
// chunk at a time, the staging that builds them beside the live indexes, and the swap that makes
// the staged indexes the engine's (also when a restart has to finish it).
#include "engine/local/staging.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <shared_mutex>

#include <boost/unordered/unordered_flat_set.hpp>

#include "engine/local/internal.h"
#include "engine/local/iter_doc.h"
#include "fsx.h"

namespace kvl::engine::local {

namespace ms = index::metastore;

namespace {

constexpr std::string_view kExportCols[] = {"_source", "_seq", "_version"};

// {"settings":...,"mappings":...} as a creation body; members that are not objects become
// empty objects so the body always creates an index.
std::expected<std::string_view, Err> creationPayload(std::pmr::memory_resource& arena,
                                                     const ms::IndexMeta& meta) {
  json::Value body = json::obj(arena);
  body.objectRef().appendUnique("settings",
                                meta.settings.isObject() ? meta.settings : json::obj(arena));
  body.objectRef().appendUnique("mappings",
                                meta.mappings.isObject() ? meta.mappings : json::obj(arena));
  auto text = json::stringify(arena, body);
  if (!text) return std::unexpected(Err::OutOfMemory);
  return *text;
}

// What a record of a snapshot is charged against a chunk's size: its texts and the framing of
// its line.
size_t recordBytes(const oprecord::Record& r) {
  constexpr size_t kFraming = 96;
  return r.index.size() + r.id.size() + r.payload.size() + kFraming;
}

void warnPassedOver(const oprecord::Record& rec, Err err) {
  fmt::print(stderr, "warning: snapshot record ({} on '{}', id '{}') not applied: {}\n",
             oprecord::opName(rec.op), rec.index, rec.id, errName(err));
}

// A failure that may pass (memory, the store, the disk); any other is the record's own.
bool transient(Err e) {
  return e == Err::OutOfMemory || e == Err::Engine || e == Err::NoSpace || e == Err::WriteFailed;
}

}  // namespace

// ---- the export ---------------------------------------------------------------------------------

SnapshotExport::SnapshotExport(Engine& eng, std::span<const std::string_view> skip)
    : eng_(eng),
      names_(eng.indexNames()),
      aliases_(eng.aliasTable()),
      templates_(eng.templateTable()) {
  std::erase_if(names_, [&](const std::string& n) {
    return std::find(skip.begin(), skip.end(), n) != skip.end();
  });
  // The receiver takes the export for the whole engine and drops every index it does not carry,
  // so an index this node cannot read now (still recovering, or failed to open) must not be
  // passed over: the export is refused until it can be read.
  std::shared_lock lock(eng.mu);
  for (const auto& [name, u] : eng.unopened) {
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    unreadable_ =
        fmt::format("index [{}] is not open ({})", name, u.recovering ? "recovering" : u.reason);
    break;
  }
}

bool SnapshotExport::openNext(std::pmr::memory_resource& arena,
                              std::vector<oprecord::Record>& out) {
  while (at_ < names_.size()) {
    auto pinned = eng_.acquire(names_[at_]);
    // Deleted since the names were taken: a record after the export's point deletes it anyway.
    if (!pinned || (*pinned)->name != names_[at_]) {
      ++at_;
      continue;
    }
    auto it = (*pinned)->coll.iterate(std::span<const std::string_view>(kExportCols));
    if (!it) return false;
    pin_ = std::move(*pinned);
    it_.emplace(std::move(*it));
    opened_ = true;
    name_ = json::copyText(arena, names_[at_]);
    if (auto meta = ms::loadIndexMeta(arena, pin_->loc(eng_.data_dir))) {
      auto payload = creationPayload(arena, *meta);
      if (!payload) throw std::bad_alloc();
      out.push_back({.index = name_, .payload = *payload, .op = oprecord::OpKind::create_index});
    }
    {
      // The deletions the index remembers go before its documents: a document written again
      // since its deletion follows and stands, and one deleted later is deleted by a record
      // after the snapshot's point.
      std::lock_guard wl(pin_->write_mu);
      deletions_ = pin_->tombstones.live(detail::wallMs(), pin_->snap().gc_deletes_ms);
    }
    deletions_at_ = 0;
    return true;
  }
  return true;
}

void SnapshotExport::closeIndex() {
  it_.reset();
  pin_.reset();
  deletions_.clear();
  deletions_at_ = 0;
  opened_ = false;
  ++at_;
}

std::expected<std::vector<oprecord::Record>, Err> SnapshotExport::next(
    std::pmr::memory_resource& arena, const Limits& limits) {
  if (!unreadable_.empty()) return std::unexpected(Err::Unavailable);
  try {
    std::vector<oprecord::Record> out;
    size_t bytes = 0;
    const auto full = [&] {
      return !out.empty() && (out.size() >= limits.records || bytes >= limits.bytes);
    };
    // An index deleted since: its deletion waits for the pins of its readers, and the records
    // after the export's point delete it anyway.
    if (opened_ && pin_->doomed.load(std::memory_order_acquire)) closeIndex();
    // Texts of a chunk live in its arena: the name of the index under way is copied anew.
    if (opened_) name_ = json::copyText(arena, names_[at_]);
    // The tables come first; the records after the export's point bring them up to date like
    // the rest.
    for (; tables_sent_ < 2 && !full(); ++tables_sent_) {
      const bool of_aliases = tables_sent_ == 0;
      const std::string text = tableChangePayload(
          of_aliases ? aliases_ : templates_, of_aliases ? TableValues::text : TableValues::json);
      out.push_back(
          {.payload = json::copyText(arena, text),
           .op = of_aliases ? oprecord::OpKind::alias_change : oprecord::OpKind::template_change});
      bytes += recordBytes(out.back());
    }
    while (at_ < names_.size() && !full()) {
      if (!opened_) {
        const size_t before = out.size();
        if (!openNext(arena, out)) return std::unexpected(Err::Engine);
        for (size_t k = before; k < out.size(); ++k) bytes += recordBytes(out[k]);
        continue;
      }
      for (; deletions_at_ < deletions_.size() && !full(); ++deletions_at_) {
        const auto& [id, version] = deletions_[deletions_at_];
        out.push_back({.index = name_,
                       .id = json::copyText(arena, id),
                       .version = version,
                       .op = oprecord::OpKind::delete_});
        bytes += recordBytes(out.back());
      }
      while (!full()) {
        auto doc = it_->next();
        // A read that fails leaves the export short of documents: it must not pass as whole.
        if (!doc) return std::unexpected(Err::Engine);
        if (!doc->has_value()) {
          closeIndex();
          break;
        }
        const detail::IterDoc d(**doc);
        auto id = d->pk(arena);
        if (!id) continue;
        out.push_back({.index = name_,
                       .id = *id,
                       .dseq = d->getInt64("_seq").value_or(0),
                       .version = d->getInt64("_version").value_or(1),
                       .payload = d->getString(arena, "_source").value_or("{}"),
                       .op = oprecord::OpKind::upsert});
        bytes += recordBytes(out.back());
      }
    }
    return out;
  } catch (const std::bad_alloc&) {
    // Kept local: the export runs on the cluster's replication thread, where nothing may
    // unwind; the transfer starts over.
    return std::unexpected(Err::OutOfMemory);
  }
}

// ---- staging ------------------------------------------------------------------------------------

Staging::Staging(Engine& eng, Hooks hooks) : eng_(eng), hooks_(std::move(hooks)) {}

Staging::~Staging() = default;

namespace {

IndexState* findStaged(std::span<const std::unique_ptr<IndexState>> states, std::string_view name) {
  for (const auto& st : states)
    if (st->name == name) return st.get();
  return nullptr;
}

// A snapshot's name table (aliases or templates) as its records describe it: a whole table
// replaces what came before, a change is made to it, in order.
void foldTable(std::optional<TableChange>& table, const TableChange& c) {
  if (c.whole || !table) table = TableChange{.whole = true};
  auto& set = table->set;
  const auto drop = [&](std::string_view name) {
    std::erase_if(set, [&](const auto& e) { return e.first == name; });
  };
  for (const std::string& name : c.unset) drop(name);
  for (const auto& [name, value] : c.set) {
    auto it = std::find_if(set.begin(), set.end(), [&](const auto& e) { return e.first == name; });
    if (it != set.end())
      it->second = value;
    else
      set.emplace_back(name, value);
  }
}

}  // namespace

std::expected<void, Err> Staging::apply(std::span<const oprecord::Record> recs) {
  detail::SuppressEmit quiet;
  try {
    std::pmr::monotonic_buffer_resource mr;
    size_t i = 0;
    while (i < recs.size()) {
      const oprecord::Record& r = recs[i];
      if (r.op == oprecord::OpKind::create_index) {
        ++i;
        if (findStaged(states_, r.index) != nullptr) continue;
        auto body = json::parse(mr, r.payload);
        if (!body || !validIndexName(r.index)) {
          warnPassedOver(r, body ? Err::BadMapping : Err::BadDocument);
          continue;
        }
        auto made = eng_.prepareIndex(mr, r.index, *body);
        if (!made) {
          if (transient(made.error())) return std::unexpected(made.error().err);
          warnPassedOver(r, made.error());
          continue;
        }
        if (hooks_.created && !hooks_.created(made->meta.name, made->meta.uuid))
          return std::unexpected(Err::Engine);
        auto st = eng_.createUnregistered(mr, made->meta, std::move(made->snap));
        if (!st) return std::unexpected(st.error());
        // Nothing reads a staged index before flush(), and a crash discards it whole: its
        // writes need not be synced one by one. Still synced should this fail, only slower.
        ignoreResult((*st)->coll.setWriteSync(false), "each write is synced as before");
        states_.push_back(std::move(*st));
        continue;
      }
      if (r.op == oprecord::OpKind::alias_change || r.op == oprecord::OpKind::template_change) {
        ++i;
        const bool of_aliases = r.op == oprecord::OpKind::alias_change;
        const auto c =
            parseTableChange(r.payload, of_aliases ? TableValues::text : TableValues::json);
        if (!c) {
          warnPassedOver(r, Err::BadDocument);
          continue;
        }
        foldTable(of_aliases ? aliases_ : templates_, *c);
        continue;
      }
      if (!oprecord::writesDocument(r.op)) {
        warnPassedOver(r, Err::BadDocument);
        ++i;
        continue;
      }
      // A run of document writes of one index (the upserts of its documents, the deletions it
      // remembers) goes to the store in batches.
      const size_t j = oprecord::documentRunEnd(recs, i, recs.size() - i);
      const std::span<const oprecord::Record> run = recs.subspan(i, j - i);
      i = j;
      IndexState* st = findStaged(states_, r.index);
      if (st == nullptr) {
        for (const oprecord::Record& u : run) warnPassedOver(u, Err::IndexNotFound);
        continue;
      }
      // The whole run in one store write: a staged index answers no request, so nothing
      // gains from smaller writes. Its sequence numbers need no checkpoint per write either
      // (nor its rows a synced log): a restart removes a staged index unless flush() made it
      // durable, checkpoint included, before the install's commit.
      std::pmr::monotonic_buffer_resource batch;
      std::lock_guard wl(st->write_mu);
      auto wrote = eng_.writeReplicatedLocked(batch, *st, run, Engine::SeqCover::caller);
      if (!wrote) return std::unexpected(wrote.error());
      for (size_t k = 0; k < run.size(); ++k)
        if ((*wrote)[k]) warnPassedOver(run[k], *(*wrote)[k]);
    }
    return {};
  } catch (const std::bad_alloc&) {
    // Kept local: a chunk is applied on a request thread of the cluster's own call, which
    // answers it as failed; the sender tries again.
    return std::unexpected(Err::OutOfMemory);
  }
}

std::expected<void, Err> Staging::flush() {
  for (const auto& st : states_) {
    // Writes after the install (the log's records, then clients') are durable one by one
    // again; the flush covers the staged ones.
    if (auto r = st->coll.setWriteSync(true); !r)
      return std::unexpected(detail::storeErr(r.error()));
    if (auto r = st->coll.flush(); !r) return std::unexpected(detail::storeErr(r.error()));
    if (auto r = st->tombstones.sync(); !r)
      return std::unexpected(r.error() == fsx::Err::NoSpace ? Err::NoSpace : Err::WriteFailed);
    // The staged writes left their numbers to this checkpoint: without it the index must not
    // be committed, or the node could hand those numbers out again after a crash.
    if (auto r = eng_.commitSeq(*st); !r) return std::unexpected(r.error());
    eng_.saveMeta(*st);
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> Staging::listing() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(states_.size());
  for (const auto& st : states_) out.emplace_back(st->name, st->uuid);
  return out;
}

void Staging::discard() {
  for (const auto& st : states_) {
    st->coll.destroy();
    fsx::deleteTree(detail::indexDirOf(eng_.data_dir, st->uuid));
  }
  states_.clear();
}

std::expected<void, Err> Staging::swapIn() {
  // The templates first: their file is written apart from the cluster metadata, and they go
  // back as they were when the swap does not happen.
  std::optional<TableChange> old_templates;
  if (templates_) {
    old_templates = eng_.templateTable();
    if (auto r = eng_.applyTemplateChange(*templates_); !r) return std::unexpected(r.error());
  }
  Engine::Replaced old;
  {
    std::pmr::monotonic_buffer_resource mr;
    std::unique_lock lock(eng_.mu);
    auto r = eng_.replaceAllLocked(mr, states_, {}, aliases_);
    if (!r) {
      lock.unlock();
      if (old_templates)
        ignoreResult(eng_.applyTemplateChange(*old_templates),
                     "the templates stay the snapshot's until the install is tried again");
      return std::unexpected(r.error());
    }
    old = std::move(*r);
  }
  states_.clear();
  eng_.dropReplaced(old);
  return {};
}

// ---- the registry changing over -----------------------------------------------------------------

std::expected<Engine::Replaced, Err> Engine::replaceAllLocked(
    std::pmr::memory_resource& arena, std::vector<std::unique_ptr<IndexState>>& fresh,
    StrMap<Unopened> fresh_unopened, const std::optional<TableChange>& alias_table) {
  StrMap<std::unique_ptr<IndexState>> old_map = std::move(map);
  StrMap<Unopened> old_unopened = std::move(unopened);
  map.clear();
  unopened = std::move(fresh_unopened);
  StrMap<std::string> next_aliases;
  if (alias_table) {
    for (const auto& [a, ix] : alias_table->set) next_aliases.insert_or_assign(a, ix);
  } else {
    next_aliases = aliases;
  }
  std::vector<std::pair<std::string, std::string>> shadowed;
  const auto shadow = [&](const std::string& name) {
    if (auto it = next_aliases.find(name); it != next_aliases.end()) {
      shadowed.emplace_back(it->first, it->second);
      next_aliases.erase(it);
    }
  };
  std::vector<std::string> names;
  names.reserve(fresh.size());
  for (auto& st : fresh) {
    names.push_back(st->name);
    unopened.erase(st->name);
    shadow(st->name);
    map.insert_or_assign(st->name, std::move(st));
  }
  for (const auto& [k, u] : unopened) shadow(k);
  if (auto saved = writeClusterMetaLocked(arena, next_aliases); !saved) {
    for (size_t i = 0; i < names.size(); ++i) fresh[i] = std::move(map[names[i]]);
    map = std::move(old_map);
    unopened = std::move(old_unopened);
    return std::unexpected(detail::fromMetaWrite(saved.error(), Err::Engine, "cluster metadata"));
  }
  for (const auto& [k, v] : shadowed)
    fmt::print(stderr, "warning: alias {} of index {} dropped: a replicated index has its name\n",
               k, v);
  aliases = std::move(next_aliases);
  fresh.clear();
  Replaced out;
  for (auto& [k, st] : old_map) {
    IndexState* raw = st.release();
    // Our own pin keeps the state alive until dropReplaced lets go (see release()).
    ignoreResult(raw->pin(/*reads_snapshots=*/false), "a keep-alive has no slot to give back");
    raw->doomed.store(true, std::memory_order_release);
    out.states.push_back(raw);
  }
  // An index being opened meanwhile finds itself gone and removes its directory itself.
  for (const auto& [k, u] : old_unopened)
    if (!u.opening) out.unopened_uuids.push_back(u.uuid);
  return out;
}

void Engine::dropReplaced(Replaced& old) {
  for (IndexState* st : old.states) release(st, SnapshotKeeper::kNoSlot);
  old.states.clear();
  for (const std::string& uuid : old.unopened_uuids)
    fsx::deleteTree(detail::indexDirOf(data_dir, uuid));
  old.unopened_uuids.clear();
}

std::expected<void, Err> Engine::adoptIndexes(
    std::span<const std::pair<std::string, std::string>> listing,
    const std::optional<TableChange>& alias_table) {
  try {
    std::pmr::monotonic_buffer_resource mr;
    std::vector<std::unique_ptr<IndexState>> fresh;
    std::vector<bool> kept;  // taken from the registry as it was, per entry of `fresh`
    StrMap<Unopened> failed;
    Replaced old;
    {
      std::unique_lock lock(mu);
      for (const auto& [name, uuid] : listing) {
        if (auto it = map.find(name); it != map.end() && it->second->uuid == uuid) {
          fresh.push_back(std::move(it->second));
          map.erase(it);
          kept.push_back(true);
          continue;
        }
        if (auto u = unopened.find(name); u != unopened.end() && u->second.uuid == uuid) {
          failed.insert_or_assign(name, u->second);
          unopened.erase(u);
          continue;
        }
        auto st = loadIndex(name, uuid);
        if (!st) {
          if (st.error().err == Err::OutOfMemory) throw std::bad_alloc();
          fmt::print(stderr, "warning: index {} ({}) failed to open: {}\n", name, uuid,
                     st.error().name());
          failed.insert_or_assign(name, Unopened{.uuid = uuid,
                                                 .error = std::string(st.error().name()),
                                                 .reason = st.error().reason()});
          continue;
        }
        fresh.push_back(std::move(*st));
        kept.push_back(false);
      }
      auto r = replaceAllLocked(mr, fresh, failed, alias_table);
      if (!r) {
        // Back as it was: what was taken from the registry returns, what was opened closes.
        for (size_t i = 0; i < fresh.size(); ++i)
          if (kept[i] && fresh[i]) map.insert_or_assign(fresh[i]->name, std::move(fresh[i]));
        for (auto& [k, u] : failed)
          if (!map.contains(k)) unopened.insert_or_assign(k, std::move(u));
        return std::unexpected(r.error());
      }
      old = std::move(*r);
    }
    dropReplaced(old);
    return {};
  } catch (const std::bad_alloc&) {
    // Start-up takes the failure as a value and tries again at the next start.
    return std::unexpected(Err::OutOfMemory);
  }
}

void Engine::removeUnlisted(std::span<const std::string> uuids) {
  boost::unordered_flat_set<std::string> known;
  {
    std::shared_lock lock(mu);
    for (const auto& [k, st] : map) known.insert(st->uuid);
    for (const auto& [k, u] : unopened) known.insert(u.uuid);
  }
  for (const std::string& uuid : uuids) {
    // Names come from this node's own files; a name that is not a plain directory name is no
    // index of ours.
    if (uuid.empty() || !fsx::plainRelative(uuid) || uuid.find('/') != std::string::npos ||
        known.contains(uuid))
      continue;
    fsx::deleteTree(detail::indexDirOf(data_dir, uuid));
  }
}

}  // namespace kvl::engine::local
