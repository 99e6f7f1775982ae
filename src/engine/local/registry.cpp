// The engine object and the life of an index: start-up, opening, pinning, creation, deletion,
// shutdown, metadata snapshots and the durable sequence checkpoint.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "fsx.h"
#include "index/settings.h"

namespace kvl::engine::local {

namespace ms = index::metastore;

thread_local bool Engine::suppress_emit = false;

namespace {

// How long (in steps of 2 ms) a deletion waits for the pins taken before it: about ten seconds
// for a client's own; for one applied from the log, time for a short read to end (a request
// that holds its pin for longer may be waiting for that very apply).
constexpr int kDeletionPinWaits = 5002;
constexpr int kAppliedDeletionPinWaits = 10;

}  // namespace

std::optional<MappingErr> Engine::checkFieldsLimit(const json::Value& settings,
                                                   const json::Value& mappings) const {
  const int64_t limit = std::min(index::mapping::totalFieldsLimit(settings), max_total_fields);
  if (index::mapping::countMappedFields(mappings) <= static_cast<uint64_t>(limit))
    return std::nullopt;
  return MappingErr(Err::TooManyFields, limit);
}

std::optional<MappingErr> mappingRefusal(std::pmr::memory_resource& arena,
                                         const json::Value& mappings,
                                         const index::mapping::MappingLimits& limits) {
  auto problem = index::mapping::mappingProblem(mappings, limits);
  if (!problem) return std::nullopt;
  const Err e = problem->kind == index::mapping::MappingProblem::Kind::limit ? Err::MappingLimit
                                                                             : Err::BadMapping;
  return MappingErr(e, json::copyText(arena, problem->reason));
}

std::string_view errName(Err e) {
  switch (e) {
    case Err::IndexNotFound:
      return "IndexNotFound";
    case Err::IndexAlreadyExists:
      return "IndexAlreadyExists";
    case Err::BadMapping:
      return "BadMapping";
    case Err::Engine:
      return "Engine";
    case Err::OutOfMemory:
      return "OutOfMemory";
    case Err::EmbeddingFailed:
      return "EmbeddingFailed";
    case Err::DocumentConflict:
      return "DocumentConflict";
    case Err::VersionConflict:
      return "VersionConflict";
    case Err::BadDocument:
      return "BadDocument";
    case Err::MetaMissing:
      return "MetaMissing";
    case Err::WriteFailed:
      return "WriteFailed";
    case Err::BadId:
      return "BadId";
    case Err::TooManyFields:
      return "TooManyFields";
    case Err::NoSpace:
      return "NoSpace";
    case Err::AliasExists:
      return "AliasExists";
    case Err::BadName:
      return "BadName";
    case Err::Unavailable:
      return "Unavailable";
    case Err::Aborted:
      return "Aborted";
    case Err::WriteBlocked:
      return "WriteBlocked";
    case Err::StrictDynamic:
      return "StrictDynamic";
    case Err::MappingLimit:
      return "MappingLimit";
  }
  return "Engine";
}

std::string_view OpenError::name() const {
  return from_store ? store::errName(store) : errName(err);
}

std::string OpenError::reason() const {
  std::string out = fmt::format("failed to open: {}", name());
  if (from_store && store::noSpace(store::Error(store, text))) {
    out += " (no space left on device)";
  } else if (err == Err::MetaMissing) {
    out += " (its metadata file is missing or unreadable)";
  } else if (!text.empty()) {
    out += " (" + publicErrorText(text) + ")";
  }
  return out;
}

namespace {
// What the last Unavailable of this thread was about (see Engine::unavailableReason).
thread_local std::string tl_unavailable;
}  // namespace

namespace detail {

std::unexpected<Err> unavailable(std::string_view index, std::string_view reason) {
  tl_unavailable = fmt::format("index [{}] is not open: {}", index, reason);
  return std::unexpected(Err::Unavailable);
}

std::unexpected<Err> unavailable(std::string_view index, const Engine::Unopened& u) {
  if (!u.recovering) return unavailable(index, u.reason);
  tl_unavailable = fmt::format("index [{}] is {}", index, u.reason);
  return std::unexpected(Err::Unavailable);
}

}  // namespace detail

std::string_view Engine::unavailableReason() {
  return tl_unavailable;
}

size_t StrHash::operator()(std::string_view s) const noexcept {
  return boost::hash<std::string_view>{}(s);
}

namespace {

// A character of another script a name may hold: no capital (its lower case is itself), no
// blank, and nothing invisible (controls, format characters, unassigned code points).
bool nameCodePoint(UChar32 c) {
  if (c < 0x80 || u_tolower(c) != c || u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
      return false;
    default:
      return true;
  }
}

}  // namespace

bool validIndexName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  const char first = name.front();
  if (first == '+' || first == '-' || first == '.' || first == '_') return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto len = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < len;) {
    const uint8_t b = bytes[i];
    if (b < 0x80) {
      const bool ok = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '+' || b == '-' ||
                      b == '.' || b == '_';
      if (!ok) return false;
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, len, c);  // a malformed sequence gives a negative c
    if (c < 0 || !nameCodePoint(c)) return false;
  }
  return true;
}

std::string publicErrorText(std::string_view text) {
  // Library texts may name files under the data directory or quote a value from a document;
  // neither belongs in an answer to a client. Quoted parts and words holding a '/' go.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      const size_t end = text.find(c, i + 1);
      out += "<...>";
      if (end == std::string_view::npos) break;
      i = end + 1;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      out += c == '\n' ? ' ' : c;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n') ++end;
    const std::string_view word = text.substr(i, end - i);
    out += word.find('/') != std::string_view::npos ? std::string_view("<...>") : word;
    i = end;
  }
  return out;
}

namespace detail {

int64_t wallMs() {
  return sync::now() / 1'000'000;
}

std::string indexDirOf(std::string_view data_dir, std::string_view uuid) {
  return ms::indexDir({.data_dir = data_dir, .uuid = uuid});
}

std::string zvecDirOf(std::string_view data_dir, std::string_view uuid) {
  return indexDirOf(data_dir, uuid) + "/zvec";
}

std::string tombstonesPathOf(std::string_view data_dir, std::string_view uuid) {
  return indexDirOf(data_dir, uuid) + "/" + std::string(index::tombstones::kFile);
}

std::expected<void, ms::Err> writeMetaLocked(std::pmr::memory_resource& arena,
                                             std::string_view data_dir, IndexState& st,
                                             ms::IndexMeta& meta) {
  if (st.lazy_fts) {
    std::vector<std::string_view> cols;
    std::lock_guard g(st.fts_mu);
    for (const auto& [k, v] : st.fts_ready) cols.push_back(json::copyText(arena, k));
    meta.fts_cols = std::move(cols);
  }
  auto saved = ms::saveIndexMeta(arena, data_dir, meta);
  if (saved) {
    // Kept monotonic: a checkpoint from the sequence file may already stand higher.
    std::lock_guard g(st.seq_file_mu);
    if (meta.next_seq > st.seq_checkpoint.load()) st.seq_checkpoint.store(meta.next_seq);
  }
  return saved;
}

Err fromMetaWrite(ms::Err e, Err other, std::string_view what, Err oom) {
  if (e == ms::Err::OutOfMemory) return oom;
  // Operators learn of a full disk or a lost permission from the log; clients from the answer.
  fmt::print(stderr, "error: {} not written: {}\n", what, ms::errText(e));
  return e == ms::Err::NoSpace ? Err::NoSpace : other;
}

void installSnapshot(IndexState& st, std::unique_ptr<MetaSnapshot> snap) {
  const MetaSnapshot* installed = snap.get();
  std::unique_ptr<MetaSnapshot> old = std::exchange(st.current_snapshot, std::move(snap));
  st.snapshot.store(installed, std::memory_order_release);
  // Pins taken before the swap may still read the old one; it goes when they have.
  if (old) st.snapshots.retire(std::move(old));
}

}  // namespace detail

Engine::~Engine() = default;

namespace {

// Aliases that older files may hold but that must not be taken over: one naming an index the
// file does not list would pass to the next index made under that name, and one sharing its
// name with an index is hidden by it for good. Both are dropped, with a line saying so.
void dropStrayAliases(ms::ClusterMeta& meta) {
  const auto listed = [&](std::string_view name) {
    return std::any_of(meta.indices.begin(), meta.indices.end(),
                       [&](const ms::ClusterMeta::Entry& e) { return e.name == name; });
  };
  std::erase_if(meta.aliases, [&](const ms::ClusterMeta::Entry& a) {
    const bool hidden = listed(a.name);
    const bool stray = !listed(a.uuid);
    if (!hidden && !stray) return false;
    fmt::print(stderr, "warning: alias {} of index {} dropped: {}\n", a.name, a.uuid,
               hidden ? "an index has its name" : "no such index");
    return true;
  });
}

}  // namespace

std::expected<std::unique_ptr<Engine>, Err> Engine::init(std::string_view data_dir,
                                                         InitOptions opts) {
  ignoreResult(fsx::makeDir(data_dir), "an existing directory is fine");
  ignoreResult(fsx::makeDir(fmt::format("{}/{}", data_dir, ms::kIndicesDir)),
               "an existing directory is fine");
  std::unique_ptr<Engine> eng;
  try {
    eng = std::make_unique<Engine>();
    std::pmr::monotonic_buffer_resource tmp;
    ms::ClusterMeta meta = ms::loadClusterMeta(tmp, data_dir);
    eng->data_dir = std::string(data_dir);
    eng->cluster_uuid = std::string(meta.cluster_uuid);
    dropStrayAliases(meta);
    if (auto saved = ms::saveClusterMeta(tmp, data_dir, meta); !saved) {
      return std::unexpected(
          detail::fromMetaWrite(saved.error(), Err::WriteFailed, "cluster metadata"));
    }
    for (const auto& a : meta.aliases) {
      eng->aliases.insert_or_assign(std::string(a.name), std::string(a.uuid));
    }
    // Known from the start, so that nothing takes their names and their requests are told
    // they are recovering, however long their stores take to open.
    for (const auto& ix : meta.indices) {
      eng->unopened.insert_or_assign(std::string(ix.name),
                                     Unopened{.uuid = std::string(ix.uuid),
                                              .error = {},
                                              .reason = std::string(detail::kRecoveringReason),
                                              .opening = false,
                                              .recovering = true});
    }
    eng->opening_at_start = !eng->unopened.empty();
  } catch (const std::bad_alloc&) {
    // Start-up is no request: the caller reports the failed start.
    return std::unexpected(Err::OutOfMemory);
  }
  // Memory that runs out at the start ends it: nothing is worth serving then.
  if (!opts.open_later && eng->recoverIndexes({}).out_of_memory)
    return std::unexpected(Err::OutOfMemory);
  return eng;
}

std::expected<std::unique_ptr<MetaSnapshot>, Err> Engine::buildSnapshot(const ms::IndexMeta& meta) {
  auto snap = std::make_unique<MetaSnapshot>();
  snap->arena_state = std::make_unique<std::pmr::monotonic_buffer_resource>();
  std::pmr::memory_resource& mr = *snap->arena_state;
  auto reparse = [&](const json::Value& v) -> std::optional<json::Value> {
    auto text = json::stringify(mr, v);
    if (!text) return std::nullopt;
    return json::parse(mr, *text);
  };
  auto settings = reparse(meta.settings);
  auto mappings = reparse(meta.mappings);
  if (!settings || !mappings) return std::unexpected(Err::Engine);
  ms::IndexMeta& m = snap->meta;
  m.name = json::copyText(mr, meta.name);
  m.uuid = json::copyText(mr, meta.uuid);
  m.created_ms = meta.created_ms;
  m.settings = *settings;
  m.mappings = *mappings;
  m.next_seq = meta.next_seq;
  for (std::string_view p : meta.source_only) m.source_only.push_back(json::copyText(mr, p));
  auto table = index::mapping::parseMappings(m.mappings);
  if (!table) return std::unexpected(Err::BadMapping);
  snap->table = std::move(*table);
  snap->mapped = index::mapping::MappedPaths::of(m.mappings);
  if (snap->mapped.keepsFieldsOut()) snap->table.kept_out = &snap->mapped;
  index::mapping::applyAnalysis(snap->table.fields, m.settings);
  index::mapping::applyIgnoreMalformed(snap->table.fields, m.settings);
  snap->write_blocked = index::settings::writeBlocked(m.settings);
  snap->gc_deletes_ms = index::settings::gcDeletesMs(m.settings);
  snap->limits = index::mapping::limitsOf(m.settings);
  if (!m.source_only.empty()) {
    const boost::unordered_flat_set<std::string_view> listed(m.source_only.begin(),
                                                             m.source_only.end());
    for (auto& f : snap->table.fields) {
      if (listed.contains(std::string_view(f.path)))
        f.state = index::mapping::FieldState::source_only;
    }
  }
  snap->by_path.reserve(snap->table.fields.size());
  for (const auto& f : snap->table.fields) snap->by_path.try_emplace(f.path, &f);
  return snap;
}

void Engine::refreshFtsIndexes(IndexState& st) {
  for (const index::mapping::FieldDef& f : st.snap().table.fields) {
    if (f.os_type != index::mapping::OsType::text || !f.hasColumn()) continue;
    if (st.lazy_fts && !st.fts_ready.contains(f.col)) continue;
    // The index keeps the analysis it was built with; one built under other analysis (by an
    // earlier build: stopwords and synonyms are now the analyzer's own) is built again from its
    // column, so old documents answer as new ones do.
    auto built = st.coll.ensureIndex(f.col, index::mapping::ftsIndexSpec(f));
    if (!built) {
      fmt::print(stderr, "index '{}': full-text index of '{}' not rebuilt: {}\n", st.name, f.path,
                 built.error().text);
    } else if (*built) {
      fmt::print("index '{}': full-text index of '{}' rebuilt for its current analysis\n", st.name,
                 f.path);
    }
  }
}

std::expected<void, OpenError> Engine::openExisting(std::string_view name, std::string_view uuid) {
  return openIndex(name, uuid, /*refuse_alias=*/false);
}

std::expected<void, OpenError> Engine::openIndex(std::string_view name, std::string_view uuid,
                                                 bool refuse_alias) {
  auto st = loadIndex(name, uuid);
  if (!st) return std::unexpected(std::move(st.error()));
  std::unique_lock lock(mu);
  // Replacing a registered state here would free it under its pins; whoever reopens an index
  // under a taken name deletes the old one first.
  if (map.contains(name) || unopened.contains(name))
    return std::unexpected(OpenError{.err = Err::IndexAlreadyExists});
  if (refuse_alias && aliases.contains(name))
    return std::unexpected(OpenError{.err = Err::AliasExists});
  IndexState* raw = st->get();
  map.insert_or_assign(raw->name, std::move(*st));
  return {};
}

std::expected<std::unique_ptr<IndexState>, OpenError> Engine::loadIndex(std::string_view name,
                                                                        std::string_view uuid) {
  try {
    std::pmr::monotonic_buffer_resource tmp;
    auto meta = ms::loadIndexMeta(tmp, {.data_dir = data_dir, .uuid = uuid});
    if (!meta) return std::unexpected(OpenError{.err = Err::MetaMissing});
    auto snap = buildSnapshot(*meta);
    if (!snap) return std::unexpected(OpenError{.err = snap.error()});
    auto coll = store::Collection::open(detail::zvecDirOf(data_dir, uuid));
    if (!coll)
      return std::unexpected(OpenError{.err = Err::Engine,
                                       .from_store = true,
                                       .store = coll.error(),
                                       .text = coll.error().text});
    const uint64_t ckpt = ms::loadSeqCheckpoint(tmp, {.data_dir = data_dir, .uuid = uuid});
    const uint64_t g = std::max(ckpt, meta->next_seq);
    const std::string tomb_path = detail::tombstonesPathOf(data_dir, uuid);
    auto tombs =
        index::tombstones::Store::open(tomb_path, detail::wallMs(), (*snap)->gc_deletes_ms);
    if (!tombs) {
      // The index still opens: refusing it would keep every document from its clients for
      // the sake of a few deletions, which are remembered only for a while anyway.
      fmt::print(stderr,
                 "warning: index {} ({}): its recently deleted versions are not remembered: {}\n",
                 name, uuid, fsx::errText(tombs.error()));
      tombs = index::tombstones::Store();
    }

    auto st = std::make_unique<IndexState>();
    st->name = std::string(name);
    st->uuid = std::string(uuid);
    st->coll = std::move(*coll);
    // Numbers up to g + slack may have been handed out before a crash, so counting resumes
    // there. The recorded checkpoint stays at the durable g: numbers from g + slack on are not
    // covered by anything on disk yet, so the first of them makes a new checkpoint durable
    // before it is used.
    st->next_seq = g + kSeqSlack;
    st->seq_checkpoint = g;
    st->tombstones = std::move(*tombs);
    st->flush_watch.opened = true;
    if (meta->fts_cols) {
      st->lazy_fts = true;
      for (std::string_view c : *meta->fts_cols) {
        st->fts_ready.insert_or_assign(std::string(c), ++st->fts_tick);
      }
    }
    detail::installSnapshot(*st, std::move(*snap));
    refreshFtsIndexes(*st);
    return st;
  } catch (const std::bad_alloc&) {
    // Kept local: start-up and restore take the failure as a value (start-up then ends, restore
    // removes its copy). Reading the metadata or the checkpoint for lack of memory lands here
    // too, never as a missing file.
    return std::unexpected(OpenError{.err = Err::OutOfMemory});
  }
}

std::string_view Engine::targetLocked(std::string_view name) const {
  if (map.contains(name) || unopened.contains(name)) return name;
  auto al = aliases.find(name);
  return al == aliases.end() ? name : std::string_view(al->second);
}

std::expected<Pin, Err> Engine::acquire(std::string_view name) {
  std::shared_lock lock(mu);
  auto it = map.find(name);
  if (it == map.end()) {
    const std::string_view target = targetLocked(name);
    it = map.find(target);
    if (it == map.end()) {
      if (auto u = unopened.find(target); u != unopened.end())
        return detail::unavailable(target, u->second);
      return std::unexpected(Err::IndexNotFound);
    }
  }
  return Pin(this, it->second.get());
}

void Engine::release(IndexState* st, uint8_t slot) {
  // Before the count drops: the count is what keeps the state (and its keeper) alive.
  if (slot != SnapshotKeeper::kNoSlot) st->snapshots.leave(slot);
  // The deleter holds a pin of its own until it lets go, so `doomed` is always set before the
  // count can reach 0 on a deleted index. `doomed` is read before the decrement: after it the
  // state may already be freed (a last pin dropped just before the deleter pinned sees 0 too,
  // and must neither touch the state again nor free it a second time).
  const bool doomed = st->doomed.load(std::memory_order_acquire);
  if (st->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 && doomed) finalize(st);
}

void Engine::finalize(IndexState* st) {
  std::unique_ptr<IndexState> owned(st);
  if (release_attachments) release_attachments(*owned);
  owned->coll.destroy();
  fsx::deleteTree(detail::indexDirOf(data_dir, owned->uuid));
  // Snapshots, the lazy full-text set and the pending table go with the state.
}

bool Engine::exists(std::string_view name) {
  std::shared_lock lock(mu);
  const std::string_view target = targetLocked(name);
  return map.contains(target) || unopened.contains(target);
}

bool Engine::existsForWrite(std::string_view name) {
  std::shared_lock lock(mu);
  const std::string_view target = targetLocked(name);
  // An index that did not open is there: its writes are answered with why.
  if (unopened.contains(target)) return true;
  auto it = map.find(target);
  return it != map.end() && !it->second->deletion_logged;
}

size_t Engine::indexCount() {
  std::shared_lock lock(mu);
  return map.size();
}

std::vector<std::string> Engine::indexNames() {
  std::shared_lock lock(mu);
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

std::vector<std::string> Engine::indexUuids() {
  std::shared_lock lock(mu);
  std::vector<std::string> out;
  out.reserve(map.size() + unopened.size());
  for (const auto& [k, v] : map) out.push_back(v->uuid);
  for (const auto& [k, u] : unopened) out.push_back(u.uuid);
  return out;
}

std::expected<uint64_t, Err> Engine::docCount(std::string_view name) {
  auto st = acquire(name);
  if (!st) return std::unexpected(st.error());
  auto n = (*st)->coll.docCount();
  if (!n) return std::unexpected(Err::Engine);
  return *n;
}

std::expected<void, Err> Engine::refreshIndex(std::string_view name) {
  auto st = acquire(name);
  // An index that is not open is tried again: a refresh is how clients ask for the latest.
  if (!st && st.error() == Err::Unavailable) return retryOpen(name);
  if (!st) return std::unexpected(st.error());
  return {};
}

std::expected<void, ms::Err> Engine::saveClusterMetaLocked(std::pmr::memory_resource& arena) {
  return writeClusterMetaLocked(arena, aliases);
}

std::expected<void, ms::Err> Engine::writeClusterMetaLocked(
    std::pmr::memory_resource& arena, const StrMap<std::string>& alias_table) {
  try {
    ms::ClusterMeta meta;
    meta.cluster_uuid = cluster_uuid;
    for (const auto& [k, v] : map) meta.indices.push_back({.name = k, .uuid = v->uuid});
    // An index that could not be opened is still the client's: it stays listed.
    for (const auto& [k, u] : unopened) meta.indices.push_back({.name = k, .uuid = u.uuid});
    for (const auto& [k, v] : alias_table) meta.aliases.push_back({.name = k, .uuid = v});
    return ms::saveClusterMeta(arena, data_dir, meta);
  } catch (const std::bad_alloc&) {
    // Kept local: deleteIndex calls this after taking the index out of the registry and must
    // go on to free it, so nothing may unwind from here.
    return std::unexpected(ms::Err::OutOfMemory);
  }
}

std::expected<std::string_view, MappingErr> Engine::createIndex(std::pmr::memory_resource& arena,
                                                                std::string_view name,
                                                                std::optional<json::Value> body) {
  if (!validIndexName(name)) return std::unexpected(Err::BadMapping);
  std::unique_lock lock(mu);
  // An index that did not open keeps its name until it is deleted.
  if (unopened.contains(name)) return std::unexpected(Err::IndexAlreadyExists);
  IndexState* deleting = nullptr;  // deferred: the state whose deletion is logged, not applied
  if (auto it = map.find(name); it != map.end()) {
    const bool gone = defer_apply && !suppress_emit && it->second->deletion_logged &&
                      !it->second->recreation_logged;
    if (!gone) return std::unexpected(Err::IndexAlreadyExists);
    deleting = it->second.get();
  }
  // A replicated creation must be followed: an alias of the name (one this node made before
  // aliases were logged, or one a later record makes again when the log is applied anew) gives
  // way (below, once the index exists).
  const bool replicated = suppress_emit;
  if (aliases.contains(name) && !replicated) return std::unexpected(Err::AliasExists);
  // Aliases the index is made with ({"aliases":{ALIAS:{...}}}), checked as the adds of an
  // alias change are. A replicated creation passes over one this node cannot take, as a
  // replicated alias change does.
  std::vector<std::string_view> with_aliases;
  if (const auto al = body && body->isObject() ? json::get(*body, "aliases") : std::nullopt) {
    const json::Object* o = al->asObject();
    if (o == nullptr) return std::unexpected(Err::BadMapping);
    for (const json::Member& m : *o) {
      const bool taken = map.contains(m.key) || unopened.contains(m.key);
      if (validIndexName(m.key) && m.key != name && !taken) {
        with_aliases.push_back(m.key);
        continue;
      }
      if (!replicated) return std::unexpected(taken ? Err::IndexAlreadyExists : Err::BadMapping);
      fmt::print(stderr, "warning: alias {} of index {} not set: {}\n", m.key, name,
                 taken ? "an index has its name" : "not a valid alias name");
    }
  }
  auto made_meta = prepareIndex(arena, name, body);
  if (!made_meta) return std::unexpected(made_meta.error());
  const json::Value settings = made_meta->meta.settings;
  const json::Value mappings = made_meta->meta.mappings;
  ms::IndexMeta& meta = made_meta->meta;
  const std::string_view uuid = meta.uuid;

  // The creation as the operation log records it: the settings and mappings it was made with.
  const auto emitCreate = [&] {
    json::Value payload = json::obj(arena);
    payload.objectRef().appendUnique("settings", settings);
    payload.objectRef().appendUnique("mappings", mappings);
    if (!with_aliases.empty()) {
      json::Value made_with = json::obj(arena);
      for (std::string_view a : with_aliases) made_with.objectRef().set(a, json::obj(arena));
      payload.objectRef().appendUnique("aliases", made_with);
    }
    auto text = json::stringify(arena, payload);
    return emitOp({.index = name,
                   .payload = text ? *text : std::string_view(),
                   .op = oprecord::OpKind::create_index});
  };
  if (defer_apply && !suppress_emit) {
    // After a logged deletion the creation is logged behind it; the old state answers for the
    // name until the apply thread carries both out.
    if (emitCreate() != 0 && deleting != nullptr) {
      std::lock_guard wl(deleting->write_mu);
      deleting->recreation_logged = true;
    }
    return uuid;
  }
  // Taken out before the index is registered, so the cluster metadata written with it no
  // longer lists the alias; put back if the creation fails.
  std::optional<std::string> hidden_alias;
  if (auto al = aliases.find(name); al != aliases.end()) {
    hidden_alias = std::move(al->second);
    aliases.erase(al);
  }
  // The index's own aliases go into the same cluster metadata write as the index; put back as
  // they were if the creation fails.
  std::vector<std::pair<std::string, std::optional<std::string>>> before;
  for (std::string_view a : with_aliases) {
    auto it = aliases.find(a);
    before.emplace_back(std::string(a),
                        it == aliases.end() ? std::nullopt : std::optional(it->second));
    aliases.insert_or_assign(std::string(a), std::string(name));
  }
  if (auto made = createLocalLocked(arena, name, meta, std::move(made_meta->snap)); !made) {
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      if (it->second)
        aliases.insert_or_assign(it->first, std::move(*it->second));
      else
        aliases.erase(it->first);
    }
    if (hidden_alias) aliases.insert_or_assign(std::string(name), std::move(*hidden_alias));
    return std::unexpected(made.error());
  }
  if (hidden_alias) {
    fmt::print(stderr, "warning: alias {} of index {} dropped: a replicated index has its name\n",
               name, *hidden_alias);
  }
  if (op_sink) emitCreate();
  auto it = map.find(name);
  return std::string_view(it->second->uuid);
}

std::expected<Engine::NewIndex, MappingErr> Engine::prepareIndex(
    std::pmr::memory_resource& arena, std::string_view name,
    const std::optional<json::Value>& body) {
  json::Value settings = json::obj(arena);
  json::Value mappings = json::obj(arena);
  if (body && body->isObject()) {
    if (auto s = json::get(*body, "settings")) settings = *s;
    if (auto m = json::get(*body, "mappings")) mappings = *m;
  }
  if (auto asked = index::mapping::totalFieldsSetting(settings);
      asked && *asked > max_total_fields) {
    return std::unexpected(MappingErr(Err::TooManyFields, *asked, max_total_fields));
  }
  if (auto over = checkFieldsLimit(settings, mappings)) return std::unexpected(*over);
  // Held to the limits where the mapping is made; a replicated creation is taken as the node
  // that made it took it.
  if (!suppress_emit) {
    if (auto bad = mappingRefusal(arena, mappings, index::mapping::limitsOf(settings)))
      return std::unexpected(*bad);
  }
  NewIndex out{.meta = {.name = name,
                        .uuid = json::copyText(arena, ms::newUuid()),
                        .created_ms = detail::wallMs(),
                        .settings = settings,
                        .mappings = mappings,
                        .fts_cols = index::mapping::lazy_fts.load()
                                        ? std::optional(std::vector<std::string_view>{})
                                        : std::nullopt},
               .snap = nullptr};
  auto snap = buildSnapshot(out.meta);
  if (!snap) return std::unexpected(snap.error());
  out.snap = std::move(*snap);
  return out;
}

std::expected<std::unique_ptr<IndexState>, Err> Engine::createUnregistered(
    std::pmr::memory_resource& arena, const ms::IndexMeta& meta,
    std::unique_ptr<MetaSnapshot> snap) {
  const std::string dir = detail::indexDirOf(data_dir, meta.uuid);
  // Text columns get their full-text index here only when indexes are not built lazily.
  const std::vector<store::FieldSpec> specs = index::mapping::buildFieldSpecs(snap->table);
  ignoreResult(fsx::makeDir(dir), "the collection create reports a missing directory");
  const std::string coll_name = fmt::format("idx_{}", meta.uuid);
  auto coll = store::Collection::create(
      {.dir = detail::zvecDirOf(data_dir, meta.uuid), .name = coll_name, .fields = specs});
  if (!coll) {
    fmt::print(stderr, "zvec create collection '{}' failed: {} \u2014 {}\n", meta.name,
               store::errName(coll.error()), coll.error().text);
    fsx::deleteTree(dir);
    return std::unexpected(detail::storeErr(coll.error()));
  }
  if (auto saved = ms::saveIndexMeta(arena, data_dir, meta); !saved) {
    coll->destroy();
    fsx::deleteTree(dir);
    return std::unexpected(detail::fromMetaWrite(saved.error(), Err::Engine, "index metadata"));
  }
  auto st = std::make_unique<IndexState>();
  st->name = std::string(meta.name);
  st->uuid = std::string(meta.uuid);
  st->coll = std::move(*coll);
  st->lazy_fts = meta.fts_cols.has_value();
  st->tombstones = index::tombstones::Store(detail::tombstonesPathOf(data_dir, meta.uuid));
  st->sources_unmapped.startEmpty(0);
  detail::installSnapshot(*st, std::move(snap));
  return st;
}

std::expected<void, Err> Engine::createLocalLocked(std::pmr::memory_resource& arena,
                                                   std::string_view name, ms::IndexMeta& meta,
                                                   std::unique_ptr<MetaSnapshot> snap) {
  auto made = createUnregistered(arena, meta, std::move(snap));
  if (!made) return std::unexpected(made.error());
  IndexState* raw = made->get();
  map.insert_or_assign(std::string(name), std::move(*made));
  if (auto saved = saveClusterMetaLocked(arena); !saved) {
    auto it = map.find(name);
    std::unique_ptr<IndexState> back = std::move(it->second);
    map.erase(it);
    back->coll.destroy();
    fsx::deleteTree(detail::indexDirOf(data_dir, raw->uuid));
    return std::unexpected(detail::fromMetaWrite(saved.error(), Err::Engine, "cluster metadata"));
  }
  return {};
}

std::expected<void, Err> Engine::deleteIndex(std::pmr::memory_resource& arena,
                                             std::string_view name) {
  return deleteIndexImpl(arena, name, /*keep_aliases=*/false);
}

std::expected<void, Err> Engine::deleteIndexImpl(std::pmr::memory_resource& arena,
                                                 std::string_view name, bool keep_aliases) {
  IndexState* st = nullptr;
  {
    std::unique_lock lock(mu);
    auto it = map.find(name);
    if (it == map.end()) {
      auto u = unopened.find(name);
      if (u == unopened.end()) return std::unexpected(Err::IndexNotFound);
      if (defer_apply && !suppress_emit) {
        emitOp({.index = name, .op = oprecord::OpKind::delete_index});
        return {};
      }
      const std::string dir = detail::indexDirOf(data_dir, u->second.uuid);
      // A try to open it that is under way finds it gone and removes the directory itself.
      const bool opening = u->second.opening;
      unopened.erase(u);
      if (!keep_aliases)
        boost::unordered::erase_if(aliases, [&](const auto& a) { return a.second == name; });
      ignoreResult(saveClusterMetaLocked(arena), "the index is gone; a stale entry fails to open");
      emitOp({.index = name, .op = oprecord::OpKind::delete_index});
      lock.unlock();
      if (!opening) fsx::deleteTree(dir);
      return {};
    }
    if (defer_apply && !suppress_emit) {
      IndexState& dying = *it->second;
      if (dying.deletion_logged && !dying.recreation_logged)
        return std::unexpected(Err::IndexNotFound);
      // Under write_mu, so that no write of the index is logged after the deletion unseen.
      std::lock_guard wl(dying.write_mu);
      if (emitOp({.index = name, .op = oprecord::OpKind::delete_index}) != 0) {
        dying.deletion_logged = true;
        dying.recreation_logged = false;
      }
      return {};
    }
    // Under the index's write lock: a write under way is logged before the deletion, and one
    // that pinned the index before takes the lock after it and finds it doomed (indexGone).
    // Logged after the deletion, its record would find no index where a replica applies it, or
    // a new index of the same name.
    std::lock_guard wl(it->second->write_mu);
    st = it->second.release();
    // Our own pin keeps the state alive until we let go below (see release()).
    ignoreResult(st->pin(/*reads_snapshots=*/false), "a keep-alive has no slot to give back");
    st->doomed.store(true, std::memory_order_release);
    map.erase(it);
    // Its aliases go with it: left behind, they would name whatever index gets the name next.
    if (!keep_aliases)
      boost::unordered::erase_if(aliases, [&](const auto& a) { return a.second == name; });
    ignoreResult(saveClusterMetaLocked(arena), "the index is gone; a stale entry fails to open");
    emitOp({.index = name, .op = oprecord::OpKind::delete_index});
  }
  // Give readers and writers that pinned the index before it left the registry time to finish;
  // one still pinned after that frees the state at its own release. A deletion carried out from
  // the log (or by a reset) gives them only a moment: a pinned request may itself be waiting for
  // the thread that applies it (on a raft leader, a write whose new fields wait for their mapping
  // change to be applied holds its index meanwhile), and every later record waits behind it.
  const int waits = suppress_emit ? kAppliedDeletionPinWaits : kDeletionPinWaits;
  for (int i = 0; i < waits && st->refs.load(std::memory_order_acquire) > 1; ++i) sync::sleepMs(2);
  release(st, SnapshotKeeper::kNoSlot);
  return {};
}

uint64_t Engine::emitOp(const oprecord::Record& rec) {
  if (suppress_emit || !op_sink || !op_sink->emit) return 0;
  return op_sink->emit(op_sink->ctx, rec);
}

uint64_t Engine::emitOps(std::span<const oprecord::Record> recs) {
  if (suppress_emit || !op_sink || recs.empty()) return 0;
  if (op_sink->emit_many) return op_sink->emit_many(op_sink->ctx, recs);
  if (!op_sink->emit) return 0;
  uint64_t last = 0;
  for (const auto& r : recs) {
    last = op_sink->emit(op_sink->ctx, r);
    if (last == 0) return 0;
  }
  return last;
}

namespace {

// Writes `value` to seq.json when it is above the durable checkpoint. One writer at a time, and
// never a value below one already durable, so a slow writer cannot undo a faster one.
[[nodiscard]] std::expected<void, ms::Err> writeCheckpoint(std::string_view data_dir,
                                                           IndexState& st, uint64_t value) {
  std::lock_guard g(st.seq_file_mu);
  if (value <= st.seq_checkpoint.load(std::memory_order_acquire)) return {};
  std::pmr::monotonic_buffer_resource tmp;
  auto saved = ms::saveSeqCheckpoint(tmp, st.loc(data_dir), value);
  if (saved) st.seq_checkpoint.store(value, std::memory_order_release);
  return saved;
}

}  // namespace

void Engine::checkpointSeq(IndexState& st) {
  ignoreResult(writeCheckpoint(data_dir, st, st.next_seq.load(std::memory_order_acquire)),
               "the checkpoint stays where it was; writes needing a higher one are refused");
}

std::expected<void, Err> Engine::commitSeq(IndexState& st) {
  try {
    auto saved = writeCheckpoint(data_dir, st, st.next_seq.load(std::memory_order_acquire));
    if (!saved) {
      return std::unexpected(
          detail::fromMetaWrite(saved.error(), Err::WriteFailed,
                                fmt::format("sequence checkpoint of index [{}]", st.name)));
    }
    return {};
  } catch (const std::bad_alloc&) {
    // Kept local: the install that calls this answers a failure and is tried again.
    return std::unexpected(Err::OutOfMemory);
  }
}

void Engine::maybeCheckpointSeq(IndexState& st) {
  if (st.next_seq.load(std::memory_order_acquire) >=
      st.seq_checkpoint.load(std::memory_order_acquire) + kSeqSlack) {
    checkpointSeq(st);
  }
}

std::expected<void, Err> Engine::reserveSeq(IndexState& st, uint64_t end) {
  // Numbers below checkpoint + slack are safe after a crash (reopening starts there); anything
  // beyond needs a checkpoint at least at `end` first, and without it the numbers could be
  // handed out again after a crash, so the write that needs them is refused.
  if (end > st.seq_checkpoint.load(std::memory_order_acquire) + kSeqSlack) {
    const uint64_t next = st.next_seq.load(std::memory_order_acquire);
    const uint64_t batch = std::min(end > next ? end - next : 0, kSeqSlack);
    auto saved = writeCheckpoint(data_dir, st, std::max(end, next) + batch * kSeqBatchesAhead);
    if (!saved) {
      return std::unexpected(
          detail::fromMetaWrite(saved.error(), Err::WriteFailed,
                                fmt::format("sequence checkpoint of index [{}]", st.name)));
    }
  }
  return {};
}

void Engine::saveMeta(IndexState& st) {
  std::lock_guard meta_lock(st.meta_mu);
  try {
    std::pmr::monotonic_buffer_resource tmp;
    ms::IndexMeta meta = st.snap().meta;
    meta.next_seq = st.next_seq.load(std::memory_order_acquire);
    ignoreResult(detail::writeMetaLocked(tmp, data_dir, st, meta),
                 "the next rewrite records the state again");
  } catch (const std::bad_alloc&) {
    // Dropped (also on the background chores that call this, where nothing may unwind): the
    // next rewrite records the state again.
  }
}

}  // namespace kvl::engine::local
