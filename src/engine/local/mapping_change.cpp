// Mapping changes: working out what an add-only change adds, and which of the added fields can
// become columns of a live collection.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "fsx.h"

namespace kvl::engine::local {

namespace mp = index::mapping;

namespace {

// How long the swap of a rebuilt empty collection waits, under the registry lock, for readers
// pinned before it to finish.
constexpr std::uint64_t kQuietWaitNs = 100'000'000;

// The fields of a mappings object's "properties"; nothing when there is no such member.
std::expected<std::vector<mp::FieldDef>, Err> fieldsOf(const json::Value& mappings) {
  std::vector<mp::FieldDef> out;
  const json::Object* o = mappings.asObject();
  if (o == nullptr) return out;
  const json::Value* props = o->find("properties");
  if (props == nullptr) return out;
  const json::Object* po = props->asObject();
  if (po == nullptr) return std::unexpected(Err::BadMapping);
  if (auto w = mp::walkProperties(out, *po, ""); !w) return std::unexpected(Err::BadMapping);
  return out;
}

// The first field of each path, so that a change adding n fields to an index of m fields
// costs time linear in n + m.
boost::unordered_flat_map<std::string_view, const mp::FieldDef*> byPathMap(
    const std::vector<mp::FieldDef>& fs) {
  boost::unordered_flat_map<std::string_view, const mp::FieldDef*> out;
  out.reserve(fs.size());
  for (const mp::FieldDef& f : fs) out.try_emplace(f.path, &f);
  return out;
}

// Builds, beside the live collection of `st`, an empty one with a column and index for every
// field of `table` ("<zvec dir>.new"). Nothing is locked: nobody else uses that directory.
std::expected<void, Err> buildFreshCollection(std::string_view data_dir, const IndexState& st,
                                              const mp::FieldTable& table) {
  const std::string fresh = detail::zvecDirOf(data_dir, st.uuid) + ".new";
  fsx::deleteTree(fresh);  // left over from an interrupted rebuild
  auto built = store::Collection::create(
      {.dir = fresh, .name = fmt::format("idx_{}", st.uuid), .fields = mp::buildFieldSpecs(table)});
  if (!built) {
    fsx::deleteTree(fresh);
    return std::unexpected(Err::Engine);
  }
  built->close();
  return {};
}

// Swaps the collection buildFreshCollection made in for the live one, by renames, and opens it
// in place before the old one is dropped, so a failure at any step leaves the old collection
// in use. Requires: Engine::mu held for writing and st.write_mu held, with no pin on `st` but
// the caller's (nothing can be using the collection that is closed here).
std::expected<void, Err> swapInFreshLocked(std::string_view data_dir, IndexState& st) {
  const std::string live = detail::zvecDirOf(data_dir, st.uuid);
  const std::string fresh = live + ".new";
  const std::string old = live + ".old";
  fsx::deleteTree(old);
  auto back_to_old = [&]() -> std::expected<void, Err> {
    if (auto reopened = store::Collection::open(live)) st.coll = std::move(*reopened);
    fsx::deleteTree(fresh);
    return std::unexpected(Err::Engine);
  };
  st.coll.close();
  if (!fsx::renamePath(live, old)) return back_to_old();
  if (!fsx::renamePath(fresh, live)) {
    ignoreResult(fsx::renamePath(old, live), "nothing else to fall back to");
    return back_to_old();
  }
  auto opened = store::Collection::open(live);
  if (!opened) {
    ignoreResult(fsx::renamePath(live, fresh), "the new collection is dropped below");
    ignoreResult(fsx::renamePath(old, live), "nothing else to fall back to");
    return back_to_old();
  }
  st.coll = std::move(*opened);
  fsx::deleteTree(old);
  return {};
}

// Gives the live collection a column for every added field that can have one, in one schema
// change, and returns the paths of the added fields left without a column. `table` is the
// mapping after the change, analysed as the index reads it: a text column's full-text index is
// built with the field's own analysis, and a field whose column an earlier field owns gets none.
std::vector<std::string_view> addLiveColumns(std::pmr::memory_resource& arena, IndexState& st,
                                             std::span<const mp::FieldDef> added,
                                             const mp::FieldTable& table) {
  std::vector<std::string_view> no_column;
  std::vector<store::FieldSpec> specs;
  std::vector<std::string_view> spec_paths;
  for (const mp::FieldDef& a : added) {
    const mp::FieldDef* f = table.byPath(a.path);
    if (f == nullptr || f->dup_col) {
      no_column.push_back(json::copyText(arena, a.path));
      continue;
    }
    if (auto spec = liveColumnSpec(*f, !st.lazy_fts)) {
      specs.push_back(std::move(*spec));
      spec_paths.push_back(f->path);
    } else {
      no_column.push_back(json::copyText(arena, f->path));
    }
  }
  if (specs.empty()) return no_column;
  // A column the store refuses is not an error: the field is still searchable from the source.
  auto made = st.coll.addColumns(specs);
  for (size_t i = 0; i < specs.size(); ++i) {
    if (!made || !(*made)[i]) no_column.push_back(json::copyText(arena, spec_paths[i]));
  }
  return no_column;
}

// The paths of the added fields that got a column (those not in `no_column`), in the arena.
std::vector<std::string_view> withColumns(std::pmr::memory_resource& arena,
                                          std::span<const mp::FieldDef> added,
                                          std::span<const std::string_view> no_column) {
  std::vector<std::string_view> out;
  for (const mp::FieldDef& f : added) {
    if (std::ranges::find(no_column, std::string_view(f.path)) == no_column.end())
      out.push_back(json::copyText(arena, f.path));
  }
  return out;
}

// Whether a property is an object of the mapping that takes new properties: no type of its own
// and not switched off.
bool openObject(const json::Value& def) {
  const json::Object* o = def.asObject();
  if (o == nullptr || o->find("type") != nullptr) return false;
  const json::Value* enabled = o->find("enabled");
  return enabled == nullptr || !enabled->isBool() || enabled->boolValue();
}

// Appends to `into` the properties of `add` it lacks; an object both name gains, the same way,
// the properties the added one holds (in a copy: `into` shares its values with the stored
// mappings). A name `into` has in any other form keeps its definition whole.
void mergeMappedProperties(std::pmr::memory_resource& arena, json::Object& into,
                           const json::Object& add) {
  for (const auto& p : add) {
    json::Value* have = into.find(p.key);
    if (have == nullptr) {
      into.appendUnique(p.key, p.value);
      continue;
    }
    const auto more = json::get(p.value, "properties");
    if (!more || !more->isObject() || json::get(p.value, "type") || !openObject(*have)) continue;
    json::Value def = json::obj(arena);
    json::Value props = json::obj(arena);
    bool placed = false;
    for (const auto& m : have->objectRef()) {
      if (m.key == "properties" && m.value.isObject()) {
        for (const auto& c : m.value.objectRef()) props.objectRef().appendUnique(c.key, c.value);
        def.objectRef().appendUnique(m.key, props);
        placed = true;
      } else if (m.key != "properties") {
        def.objectRef().appendUnique(m.key, m.value);
      }
    }
    if (!placed) def.objectRef().appendUnique("properties", props);
    mergeMappedProperties(arena, props.objectRef(), more->objectRef());
    *have = def;
  }
}

}  // namespace

std::expected<MappingMerge, Err> mergeMappings(std::pmr::memory_resource& arena,
                                               const json::Value& old_mappings,
                                               const json::Value& body) {
  auto old_fields = fieldsOf(old_mappings);
  if (!old_fields) return std::unexpected(old_fields.error());
  auto new_fields = fieldsOf(body);
  if (!new_fields) return std::unexpected(new_fields.error());

  MappingMerge out;
  const auto old_paths = byPathMap(*old_fields);
  for (mp::FieldDef& f : *new_fields) {
    auto it = old_paths.find(std::string_view(f.path));
    const mp::FieldDef* had = it == old_paths.end() ? nullptr : it->second;
    if (had == nullptr) {
      out.added.push_back(std::move(f));
    } else if (had->os_type != f.os_type) {
      return std::unexpected(Err::BadMapping);
    }
  }

  // Top-level members of the old mappings are kept in order ("dynamic" takes the body's mode
  // when it names one); "properties" keeps its place (or comes last when the index had none)
  // and only gains names it did not have, objects included. Values are shared with the inputs,
  // not copied: the merged tree is serialised before they go.
  const json::Value* new_dynamic = nullptr;
  if (const json::Object* b = body.asObject()) {
    if (const json::Value* d = b->find("dynamic"); d != nullptr && mp::parseDynamic(*d))
      new_dynamic = d;
  }
  json::Value merged = json::obj(arena);
  json::Object& mo = merged.objectRef();
  json::Value props = json::obj(arena);
  json::Object& po = props.objectRef();
  bool placed = false;
  if (const json::Object* old = old_mappings.asObject()) {
    mo.reserve(old->size() + 1);
    for (const auto& m : *old) {
      if (m.key == "properties") {
        // fieldsOf above has already refused a "properties" that is not an object.
        for (const auto& p : m.value.objectRef()) po.appendUnique(p.key, p.value);
        mo.appendUnique(m.key, props);
        placed = true;
      } else if (m.key == "dynamic" && new_dynamic != nullptr) {
        mo.appendUnique(m.key, *new_dynamic);
        new_dynamic = nullptr;
      } else {
        mo.appendUnique(m.key, m.value);
      }
    }
  }
  if (new_dynamic != nullptr) mo.appendUnique("dynamic", *new_dynamic);
  if (!placed) mo.appendUnique("properties", props);
  if (const json::Object* b = body.asObject()) {
    if (const json::Value* np = b->find("properties"))
      mergeMappedProperties(arena, po, np->objectRef());
  }
  out.merged = merged;
  // What the body nests below a field the index already has (sub-fields of a text, properties
  // of a typed object) never reaches the merged mappings (the old definition is kept whole), so
  // such fields are not added either.
  auto merged_fields = fieldsOf(merged);
  if (!merged_fields) return std::unexpected(merged_fields.error());
  const auto merged_paths = byPathMap(*merged_fields);
  std::erase_if(out.added, [&](const mp::FieldDef& f) {
    return !merged_paths.contains(std::string_view(f.path));
  });
  return out;
}

std::optional<store::FieldSpec> liveColumnSpec(const mp::FieldDef& f, bool with_fts) {
  using FT = store::FieldType;
  using OT = mp::OsType;
  // Texts and keywords: a string column (a list column for keyword lists); a text's full-text
  // index comes with it unless such indexes are built on first use.
  if (f.os_type == OT::text) {
    return store::FieldSpec{.name = f.col,
                            .index = with_fts ? mp::ftsIndexSpec(f) : store::IndexSpec{},
                            .type = FT::string};
  }
  if (f.os_type == OT::keyword) {
    return store::FieldSpec{.name = f.col,
                            .index = store::InvertIndex{},
                            .type = f.is_array ? FT::array_string : FT::string};
  }
  std::optional<FT> type;
  switch (f.os_type) {
    case OT::long_:
    case OT::date:
      type = FT::int64;
      break;
    case OT::integer:
    case OT::short_:
    case OT::byte:
      type = FT::int32;
      break;
    case OT::float_:
      type = FT::float32;
      break;
    case OT::double_:
      type = FT::float64;
      break;
    case OT::boolean:
      type = FT::boolean;
      break;
    default:
      break;
  }
  if (!type) return std::nullopt;
  // A field declared as a list is written as a list value, so its column has to be a list
  // column too (as at creation); a scalar column would refuse every document that has it.
  if (f.is_array) {
    switch (f.os_type) {
      case OT::long_:
      case OT::integer:
      case OT::short_:
      case OT::byte:
        type = FT::array_int64;
        break;
      case OT::float_:
      case OT::double_:
        type = FT::array_double;
        break;
      default:
        break;
    }
  }
  return store::FieldSpec{.name = f.col, .index = store::InvertIndex{}, .type = *type};
}

// The change runs under the index's own change lock, with the index pinned: other indexes,
// and reads and writes of this one, go on meanwhile. The registry lock is taken only briefly
// (shared) to emit the record in order with a deletion of the index, and for writing only to
// swap in a rebuilt empty collection.
std::expected<void, MappingErr> Engine::putMapping(std::pmr::memory_resource& arena,
                                                   std::string_view name,
                                                   const json::Value& mappings) {
  Pin pinned;
  {
    std::shared_lock registry(mu);
    auto it = map.find(name);
    if (it == map.end()) {
      // An index that is not open (still recovering, or failed to open) is there all the same:
      // the change waits for it, and a replicated one is applied once it opens rather than
      // passed over as meant for a deleted index.
      if (auto u = unopened.find(name); u != unopened.end())
        return std::unexpected(detail::unavailable(name, u->second).error());
      return std::unexpected(Err::IndexNotFound);
    }
    // A change behind the index's logged deletion would find no index once applied.
    if (defer_apply && !suppress_emit && it->second->deletion_logged)
      return std::unexpected(Err::IndexNotFound);
    it->second->refs.fetch_add(1, std::memory_order_acq_rel);
    pinned = Pin(this, it->second.get());
  }
  return changeMapping(arena, *pinned, name, mappings);
}

std::expected<void, MappingErr> Engine::changeMapping(std::pmr::memory_resource& arena,
                                                      IndexState& st, std::string_view name,
                                                      const json::Value& mappings) {
  const auto change = st.lockChange();
  const MetaSnapshot& cur = st.snap();

  auto merge = mergeMappings(arena, cur.meta.mappings, mappings);
  if (!merge) return std::unexpected(merge.error());
  if (!merge->added.empty()) {
    if (auto over = checkFieldsLimit(cur.meta.settings, merge->merged))
      return std::unexpected(*over);
  }

  // Logged under the registry lock (shared), so the record can never follow the deletion of
  // the index in the log; a deleted index answers as a missing one.
  auto record = [&]() -> oprecord::Record {
    auto text = json::stringify(arena, mappings);
    return {.index = name,
            .payload = text ? *text : std::string_view(),
            .op = oprecord::OpKind::put_mapping};
  };
  auto emitRecord = [&]() -> std::expected<void, MappingErr> {
    const oprecord::Record rec = record();
    if (auto logged = emitIndexChange(st, rec); !logged) return std::unexpected(logged.error());
    return {};
  };
  if (defer_apply && !suppress_emit) {
    // Carried out when the logged record is applied, where the merge runs again.
    return emitRecord();
  }

  index::metastore::IndexMeta meta{.name = cur.meta.name,
                                   .uuid = cur.meta.uuid,
                                   .created_ms = cur.meta.created_ms,
                                   .settings = cur.meta.settings,
                                   .mappings = merge->merged};
  std::vector<std::string_view> source_only(cur.meta.source_only.begin(),
                                            cur.meta.source_only.end());
  std::vector<std::string_view> no_column;
  if (!merge->added.empty()) {
    // The added fields as the index will read them (analysis applied, shared columns marked).
    auto probe = buildSnapshot(meta);
    if (!probe) return std::unexpected(probe.error());
    no_column = addLiveColumns(arena, st, merge->added, (*probe)->table);
  }
  source_only.insert(source_only.end(), no_column.begin(), no_column.end());

  // An index without documents is rebuilt instead, so every field, old or new, gets its
  // proper column and indexes. Only while nothing else uses it: readers use the collection
  // without a lock, and under the registry lock no new pin can appear.
  auto docs = st.coll.docCount();
  if (docs && *docs == 0 && !source_only.empty()) {
    const bool lazy = mp::lazy_fts.load();
    if (lazy) meta.fts_cols.emplace();
    auto snap = buildSnapshot(meta);
    if (!snap) return std::unexpected(snap.error());
    // The new collection is made without any lock; only the swap needs the index to itself.
    if (auto built = buildFreshCollection(data_dir, st, (*snap)->table); !built) {
      return std::unexpected(built.error());
    }
    std::unique_lock registry(mu);
    std::lock_guard write_lock(st.write_mu);
    // Readers pinned before the registry lock was taken finish their short requests; they are
    // given a moment rather than costing the index its rebuild.
    const std::uint64_t give_up = sync::monotonicNs() + kQuietWaitNs;
    while (!st.onlyChangeHolder() && sync::monotonicNs() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto still_empty = st.coll.docCount();
    if (!st.doomed.load(std::memory_order_acquire) && st.onlyChangeHolder() && still_empty &&
        *still_empty == 0) {
      if (auto swapped = swapInFreshLocked(data_dir, st); !swapped) {
        return std::unexpected(swapped.error());
      }
      meta.next_seq = st.next_seq.load(std::memory_order_acquire);
      {
        std::lock_guard meta_lock(st.meta_mu);
        if (auto saved = index::metastore::saveIndexMeta(arena, data_dir, meta); !saved) {
          return std::unexpected(
              detail::fromMetaWrite(saved.error(), Err::Engine, "index metadata", Err::Engine));
        }
        detail::installSnapshot(st, std::move(*snap));
      }
      st.lazy_fts = lazy;
      {
        // The new collection has none of the lazily built full-text indexes yet.
        std::lock_guard g(st.fts_mu);
        st.fts_ready.clear();
      }
      if (op_sink) emitOp(record());  // the registry lock is held: no deletion meanwhile
      return {};
    }
    // Someone pinned the index or wrote to it meanwhile: the live collection stays, with the
    // columns added above, which what was written meanwhile lacks.
    fsx::deleteTree(detail::zvecDirOf(data_dir, st.uuid) + ".new");
    meta.fts_cols.reset();
  }

  // The documents stored may hold values of the added fields, which their new columns lack:
  // until the columns are filled from the sources, the fields are read from the sources, as
  // they were before the change.
  const std::vector<std::string_view> to_fill = withColumns(arena, merge->added, no_column);
  source_only.insert(source_only.end(), to_fill.begin(), to_fill.end());
  meta.source_only = std::move(source_only);
  auto snap = buildSnapshot(meta);
  if (!snap) return std::unexpected(snap.error());
  {
    // Written and installed under the meta lock, so a concurrent rewrite of meta.json from the
    // current snapshot (a lazily built full-text index) cannot put the old mapping back.
    std::lock_guard meta_lock(st.meta_mu);
    meta.next_seq = st.next_seq.load(std::memory_order_acquire);
    if (auto saved = detail::writeMetaLocked(arena, data_dir, st, meta); !saved) {
      return std::unexpected(
          detail::fromMetaWrite(saved.error(), Err::Engine, "index metadata", Err::Engine));
    }
    detail::installSnapshot(st, std::move(*snap));
  }
  if (op_sink) {
    if (auto logged = emitRecord(); !logged) return logged;
  }
  // A replica fills its own columns when it applies the record, from its own copies.
  if (!to_fill.empty()) fillColumnsLocked(arena, st, to_fill);
  return {};
}

std::expected<void, Err> Engine::emitIndexChange(IndexState& st, const oprecord::Record& rec) {
  std::shared_lock registry(mu);
  // A deletion logged while the change waited for the index's change lock: the record would
  // follow it and find no index when applied, or a new index of the same name.
  if (indexGone(st)) return std::unexpected(Err::IndexNotFound);
  emitOp(rec);
  return {};
}

}  // namespace kvl::engine::local
