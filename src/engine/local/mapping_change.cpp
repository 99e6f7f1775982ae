// Mapping changes: working out what an add-only change adds, and which of the added fields can
// become columns of a live collection.
#include <mutex>
#include <new>
#include <string_view>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "fsx.h"

namespace kvl::engine::local {

namespace mp = index::mapping;

namespace {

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

// Gives the empty collection of `st` a column and index for every field of `table`. The new
// collection is built beside the live one and swapped in by renames, and is opened in place
// before the old one is dropped, so a failure at any step leaves the old collection in use.
// Requires: Engine::mu held for writing and st.write_mu held, with no pin on `st` (nothing can
// be using the collection that is closed here).
std::expected<void, Err> rebuildEmptyLocked(std::string_view data_dir, IndexState& st,
                                            const mp::FieldTable& table) {
  const std::vector<zvec::FieldSpec> specs = mp::buildFieldSpecs(table);
  const std::string live = detail::zvecDirOf(data_dir, st.uuid);
  const std::string fresh = live + ".new";
  const std::string old = live + ".old";
  fsx::deleteTree(fresh);  // left over from an interrupted rebuild
  fsx::deleteTree(old);
  const std::string coll_name = fmt::format("idx_{}", st.uuid);
  auto built = zvec::Collection::create({.dir = fresh, .name = coll_name, .fields = specs});
  if (!built) {
    fsx::deleteTree(fresh);
    return std::unexpected(Err::Engine);
  }
  built->close();

  auto back_to_old = [&]() -> std::expected<void, Err> {
    if (auto reopened = zvec::Collection::open(live)) st.coll = std::move(*reopened);
    fsx::deleteTree(fresh);
    return std::unexpected(Err::Engine);
  };
  st.coll.close();
  if (!fsx::renamePath(live, old)) return back_to_old();
  if (!fsx::renamePath(fresh, live)) {
    ignoreResult(fsx::renamePath(old, live), "nothing else to fall back to");
    return back_to_old();
  }
  auto opened = zvec::Collection::open(live);
  if (!opened) {
    ignoreResult(fsx::renamePath(live, fresh), "the new collection is dropped below");
    ignoreResult(fsx::renamePath(old, live), "nothing else to fall back to");
    return back_to_old();
  }
  st.coll = std::move(*opened);
  fsx::deleteTree(old);
  return {};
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

  // Top-level members of the old mappings are kept in order; "properties" keeps its place
  // (or comes last when the index had none) and only gains names it did not have. Values are
  // shared with the inputs, not copied: the merged tree is serialised before they go.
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
      } else {
        mo.appendUnique(m.key, m.value);
      }
    }
  }
  if (!placed) mo.appendUnique("properties", props);
  if (const json::Object* b = body.asObject()) {
    if (const json::Value* np = b->find("properties")) {
      for (const auto& p : np->objectRef()) {
        if (po.find(p.key) == nullptr) po.appendUnique(p.key, p.value);
      }
    }
  }
  out.merged = merged;
  // What the body nests below a name the index already has never reaches the merged mappings
  // (the old definition is kept whole), so such fields are not added either.
  auto merged_fields = fieldsOf(merged);
  if (!merged_fields) return std::unexpected(merged_fields.error());
  const auto merged_paths = byPathMap(*merged_fields);
  std::erase_if(out.added, [&](const mp::FieldDef& f) {
    return !merged_paths.contains(std::string_view(f.path));
  });
  return out;
}

std::optional<zvec::FieldSpec> liveColumnSpec(const mp::FieldDef& f) {
  using FT = zvec::FieldType;
  using OT = mp::OsType;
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
  return zvec::FieldSpec{.name = f.col, .index = zvec::InvertIndex{}, .type = *type};
}

// The whole change runs under the registry lock held for writing, so the index cannot be
// deleted, re-mapped or newly pinned meanwhile; requests that pinned it earlier keep their
// snapshot, which stays owned by the state.
std::expected<void, MappingErr> Engine::putMapping(std::pmr::memory_resource& arena,
                                                   std::string_view name,
                                                   const json::Value& mappings) {
  std::unique_lock lock(mu);
  auto it = map.find(name);
  if (it == map.end()) return std::unexpected(Err::IndexNotFound);
  IndexState& st = *it->second;
  if (defer_apply && !suppress_emit && st.deletion_logged)
    return std::unexpected(Err::IndexNotFound);
  const MetaSnapshot& cur = st.snap();

  auto merge = mergeMappings(arena, cur.meta.mappings, mappings);
  if (!merge) return std::unexpected(merge.error());
  if (!merge->added.empty()) {
    if (auto over = checkFieldsLimit(cur.meta.settings, merge->merged))
      return std::unexpected(*over);
  }

  auto record = [&]() -> cluster::oplog::Record {
    auto text = json::stringify(arena, mappings);
    return {.index = name,
            .payload = text ? *text : std::string_view(),
            .op = cluster::oplog::OpKind::put_mapping};
  };
  if (defer_apply && !suppress_emit) {
    // Carried out when the logged record is applied, where the merge runs again.
    emitOp(record());
    return {};
  }

  std::vector<std::string_view> source_only(cur.meta.source_only.begin(),
                                            cur.meta.source_only.end());
  for (const mp::FieldDef& f : merge->added) {
    auto spec = liveColumnSpec(f);
    // A refused column is not an error: the field is still searchable from the source.
    if (!spec || !st.coll.addColumn(*spec)) {
      source_only.push_back(json::copyText(arena, f.path));
    }
  }

  // An index without documents is rebuilt instead, so every field, old or new, gets its
  // proper column and indexes. Only while nothing else has it pinned: readers use the
  // collection without a lock, and under the registry lock no new pin can appear.
  auto docs = st.coll.docCount();
  if (docs && *docs == 0 && !source_only.empty() && st.refs.load(std::memory_order_acquire) == 0) {
    std::lock_guard write_lock(st.write_mu);
    index::metastore::IndexMeta meta{.name = cur.meta.name,
                                     .uuid = cur.meta.uuid,
                                     .created_ms = cur.meta.created_ms,
                                     .settings = cur.meta.settings,
                                     .mappings = merge->merged,
                                     .next_seq = st.next_seq.load(std::memory_order_acquire)};
    const bool lazy = mp::lazy_fts.load();
    if (lazy) meta.fts_cols.emplace();
    auto snap = buildSnapshot(meta);
    if (!snap) return std::unexpected(snap.error());
    if (auto rebuilt = rebuildEmptyLocked(data_dir, st, (*snap)->table); !rebuilt) {
      return std::unexpected(rebuilt.error());
    }
    {
      std::lock_guard meta_lock(st.meta_mu);
      if (auto saved = index::metastore::saveIndexMeta(arena, data_dir, meta); !saved) {
        return std::unexpected(
            detail::fromMetaWrite(saved.error(), Err::Engine, "index metadata", Err::Engine));
      }
    }
    detail::installSnapshot(st, std::move(*snap));
    st.lazy_fts = lazy;
    {
      // The new collection has none of the lazily built full-text indexes yet.
      std::lock_guard g(st.fts_mu);
      st.fts_ready.clear();
    }
    if (op_sink) emitOp(record());
    return {};
  }

  index::metastore::IndexMeta meta{.name = cur.meta.name,
                                   .uuid = cur.meta.uuid,
                                   .created_ms = cur.meta.created_ms,
                                   .settings = cur.meta.settings,
                                   .mappings = merge->merged,
                                   .next_seq = st.next_seq.load(std::memory_order_acquire),
                                   .source_only = std::move(source_only)};
  auto snap = buildSnapshot(meta);
  if (!snap) return std::unexpected(snap.error());
  {
    std::lock_guard meta_lock(st.meta_mu);
    if (auto saved = detail::writeMetaLocked(arena, data_dir, st, meta); !saved) {
      return std::unexpected(
          detail::fromMetaWrite(saved.error(), Err::Engine, "index metadata", Err::Engine));
    }
  }
  detail::installSnapshot(st, std::move(*snap));
  if (op_sink) emitOp(record());
  return {};
}
}  // namespace kvl::engine::local
