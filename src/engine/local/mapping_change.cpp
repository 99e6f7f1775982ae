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
// change, and returns the paths of the added fields left without a column. `added` are the
// fields as the index reads them (fieldsAsRead): a text column's full-text index is built with
// the field's own analysis, and a field whose column an earlier field owns gets none.
std::vector<std::string_view> addLiveColumns(std::pmr::memory_resource& arena, IndexState& st,
                                             std::span<const mp::FieldDef> added) {
  std::vector<std::string_view> no_column;
  std::vector<store::FieldSpec> specs;
  std::vector<std::string_view> spec_paths;
  for (const mp::FieldDef& f : added) {
    std::optional<store::FieldSpec> spec;
    if (!f.dup_col) spec = liveColumnSpec(f, !st.lazy_fts);
    if (spec) {
      specs.push_back(std::move(*spec));
      spec_paths.push_back(f.path);
    } else {
      no_column.push_back(json::copyText(arena, f.path));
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

// A property the merge appended: its name, its definition and the path of the object it went
// into ("" at the top).
struct Appended {
  std::string_view key;
  json::Value def;
  std::string prefix;
};

// Appends to `into` the properties of `add` it lacks; an object both name gains, the same way,
// the properties the added one holds (in a copy: `into` shares its values with the stored
// mappings). A name `into` has in any other form keeps its definition whole. What is appended
// is listed in `appended`, in order.
void mergeMappedProperties(std::pmr::memory_resource& arena, json::Object& into,
                           const json::Object& add, const std::string& prefix,
                           std::vector<Appended>& appended) {
  for (const auto& p : add) {
    json::Value* have = into.find(p.key);
    if (have == nullptr) {
      into.appendUnique(p.key, p.value);
      appended.push_back({.key = p.key, .def = p.value, .prefix = prefix});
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
    const std::string path = prefix.empty() ? std::string(p.key) : prefix + "." + std::string(p.key);
    mergeMappedProperties(arena, props.objectRef(), more->objectRef(), path, appended);
    *have = def;
  }
}

// The merge, with the old fields known through `old_type` (the type of the first old field of a
// path, nothing for a path the index does not map), so that a change costs what it adds, not
// what the index already maps.
template <class OldType>
std::expected<MappingMerge, Err> mergeWith(std::pmr::memory_resource& arena,
                                           const json::Value& old_mappings, const json::Value& body,
                                           OldType&& old_type) {
  if (const json::Object* old = old_mappings.asObject()) {
    if (const json::Value* p = old->find("properties"); p != nullptr && !p->isObject())
      return std::unexpected(Err::BadMapping);
  }
  auto new_fields = fieldsOf(body);
  if (!new_fields) return std::unexpected(new_fields.error());
  for (const mp::FieldDef& f : *new_fields) {
    const std::optional<mp::OsType> had = old_type(std::string_view(f.path));
    if (had && *had != f.os_type) return std::unexpected(Err::BadMapping);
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
        po.reserve(m.value.objectRef().size() + 1);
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
  std::vector<Appended> appended;
  if (const json::Object* b = body.asObject()) {
    if (const json::Value* np = b->find("properties"))
      mergeMappedProperties(arena, po, np->objectRef(), "", appended);
  }

  MappingMerge out;
  out.merged = merged;
  // The fields of what was appended: what the body nests below a field the index already has
  // (sub-fields of a text, properties of a typed object) never reaches the merged mappings (the
  // old definition is kept whole), so such fields are not added; nor is a path the index maps
  // already under another spelling (a dotted name for the same object path).
  for (const Appended& a : appended) {
    json::Value one = json::obj(arena);
    one.objectRef().appendUnique(a.key, a.def);
    std::vector<mp::FieldDef> fields;
    if (!mp::walkProperties(fields, one.objectRef(), a.prefix)) return std::unexpected(Err::BadMapping);
    for (mp::FieldDef& f : fields)
      if (!old_type(std::string_view(f.path))) out.added.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::expected<MappingMerge, Err> mergeMappings(std::pmr::memory_resource& arena,
                                               const json::Value& old_mappings,
                                               const json::Value& body) {
  auto old_fields = fieldsOf(old_mappings);
  if (!old_fields) return std::unexpected(old_fields.error());
  const auto old_paths = byPathMap(*old_fields);
  return mergeWith(arena, old_mappings, body, [&](std::string_view path) {
    auto it = old_paths.find(path);
    return it == old_paths.end() ? std::nullopt : std::optional(it->second->os_type);
  });
}

std::expected<MappingMerge, Err> mergeMappings(std::pmr::memory_resource& arena,
                                               const MetaSnapshot& cur, const json::Value& body) {
  return mergeWith(arena, cur.meta.mappings, body, [&](std::string_view path) {
    const mp::FieldDef* f = cur.field(path);
    return f == nullptr ? std::nullopt : std::optional(f->os_type);
  });
}

std::vector<mp::FieldDef> fieldsAsRead(std::vector<mp::FieldDef> added, const MetaSnapshot& cur) {
  const json::Value& settings = cur.meta.settings;
  mp::applyAnalysis(added, settings);
  mp::applyIgnoreMalformed(added, settings);
  // A column an existing field has (the same path under another spelling) stays that field's.
  boost::unordered_flat_set<std::string_view> cols;
  for (const mp::FieldDef& f : cur.table.fields)
    if (f.os_type != mp::OsType::unknown) cols.insert(f.col);
  for (mp::FieldDef& f : added) {
    if (f.os_type == mp::OsType::unknown) continue;
    f.dup_col = !cols.insert(f.col).second;
  }
  return added;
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
    pinned = Pin(this, it->second.get());
  }
  return changeMapping(arena, *pinned, name, mappings);
}

std::expected<void, MappingErr> Engine::changeMapping(std::pmr::memory_resource& arena,
                                                      IndexState& st, std::string_view name,
                                                      const json::Value& mappings) {
  const auto change = st.lockChange();
  const MetaSnapshot& cur = st.snap();

  // Held to the limits where the change is asked for; a replicated one is taken as the node that
  // asked for it took it.
  if (!suppress_emit) {
    if (auto bad = mappingRefusal(arena, mappings, cur.limits)) return std::unexpected(*bad);
  }
  auto merge = mergeMappings(arena, cur, mappings);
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
  // The added fields as the index will read them (analysis applied, shared columns marked).
  const std::vector<mp::FieldDef> added = fieldsAsRead(std::move(merge->added), cur);
  std::vector<std::string_view> no_column;
  if (!added.empty()) no_column = addLiveColumns(arena, st, added);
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
      st.sources_unmapped.startEmpty(meta.next_seq);
      if (op_sink) emitOp(record());  // the registry lock is held: no deletion meanwhile
      return {};
    }
    // Someone pinned the index or wrote to it meanwhile: the live collection stays, with the
    // columns added above, which what was written meanwhile lacks.
    fsx::deleteTree(detail::zvecDirOf(data_dir, st.uuid) + ".new");
    meta.fts_cols.reset();
  }

  // The added fields with a column. Stored documents that hold values of them, which their new
  // columns lack, are written again from their sources (fillColumnsLocked); the fields are read
  // from the sources until then, as they were before the change. When no stored source holds
  // any of them (the usual case: a field first seen in the document being written), the
  // columns are read at once and nothing is rewritten.
  const std::vector<std::string_view> to_fill = withColumns(arena, added, no_column);
  meta.source_only = std::move(source_only);
  auto snap = buildSnapshot(meta);
  if (!snap) return std::unexpected(snap.error());
  bool fill = !to_fill.empty();
  std::unique_lock<sync::Mutex> held_off;  // writes, from the count of the sources to the switch
  if (fill) {
    auto held = unmappedSourcesHoldLocked(st, cur, added, to_fill);
    if (!held) return std::unexpected(held.error());
    if (!held->holds) {
      fill = false;
      held_off = std::move(held->write_lock);
    }
  }
  if (fill) {
    meta.source_only.insert(meta.source_only.end(), to_fill.begin(), to_fill.end());
    snap = buildSnapshot(meta);
    if (!snap) return std::unexpected(snap.error());
  }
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
  if (held_off.owns_lock()) held_off.unlock();
  if (op_sink) {
    if (auto logged = emitRecord(); !logged) return logged;
  }
  // A replica fills its own columns when it applies the record, from its own copies.
  if (fill) fillColumnsLocked(arena, st, to_fill);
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
