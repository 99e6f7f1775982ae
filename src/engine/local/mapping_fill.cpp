// Filling the new columns of a mapping change from the sources of the documents already
// stored, so that a field mapped after its values were indexed finds them as it would have
// had it been mapped from the start.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "engine/local/iter_doc.h"
#include "index/docvalues.h"

namespace kvl::engine::local {

namespace mp = index::mapping;

namespace {

// Documents rewritten per hold of write_mu: writes of the index wait at most one batch.
constexpr size_t kFillBatch = 256;
// How many documents pass between two progress lines.
constexpr size_t kFillReportEvery = 10000;

// The ids of the documents whose source holds a value for one of `fields`, in store order.
std::expected<std::vector<std::string>, Err> idsHolding(
    IndexState& st, std::span<const mp::FieldDef* const> fields) {
  static constexpr std::string_view kSourceCol[] = {"_source"};
  auto it = st.coll.iterate(std::span<const std::string_view>(kSourceCol));
  if (!it) return std::unexpected(detail::storeErr(it.error()));
  std::vector<std::string> out;
  for (size_t seen = 0;; ++seen) {
    // Each source is parsed and dropped: a scratch arena per document keeps the scan flat.
    std::pmr::monotonic_buffer_resource scratch;
    auto doc = it->next();
    if (!doc) return std::unexpected(detail::storeErr(doc.error()));
    if (!doc->has_value()) break;
    const detail::IterDoc d(**doc);
    const auto pk = d->pk(scratch);
    const auto text = d->getString(scratch, "_source");
    if (!pk || !text) continue;
    const auto source = json::parse(scratch, *text);
    if (!source || !source->isObject()) continue;
    const bool holds = std::ranges::any_of(fields, [&](const mp::FieldDef* f) {
      const auto v = index::docvalues::resolveValue(scratch, *source, *f);
      return v && !v->isNull();
    });
    if (holds) out.emplace_back(*pk);
  }
  return out;
}

struct Rewritten {
  size_t written = 0;
  size_t refused = 0;  // documents the store would not take (they keep their old row)
};

// Writes the stored documents of `ids` again as `table` encodes them, with their stored source,
// sequence number and version: only the columns change. Ids no longer stored are passed over.
// Requires: st.write_mu held, so that no write of these documents falls in between.
std::expected<Rewritten, Err> rewriteLocked(IndexState& st, const mp::FieldTable& table,
                                            std::span<const std::string_view> ids) {
  Rewritten out;
  if (ids.empty()) return out;
  std::pmr::monotonic_buffer_resource scratch;
  auto docs = st.coll.fetchFields({.ids = ids, .cols = Engine::GET_DOC_FIELDS});
  if (!docs) return std::unexpected(detail::storeErr(docs.error()));
  std::vector<store::DocBuilder> built;
  built.reserve(docs->count());
  for (size_t i = 0; i < docs->count(); ++i) {
    const store::DocView d = docs->at(i);
    const auto pk = d.pk(scratch);
    const auto text = d.getString(scratch, "_source");
    if (!pk || !text) continue;
    const auto parsed = json::parse(scratch, *text);
    if (!parsed || !parsed->isObject()) continue;
    auto doc = index::docvalues::buildDoc(scratch, table,
                                          {.id = *pk,
                                           .seq = d.getInt64("_seq").value_or(0),
                                           .version = d.getInt64("_version").value_or(1),
                                           .source = *text,
                                           .parsed = &*parsed});
    if (!doc) {
      ++out.refused;
      continue;
    }
    built.push_back(std::move(*doc));
  }
  if (built.empty()) return out;
  auto wrote = st.coll.upsert(built);
  if (!wrote) return std::unexpected(detail::storeErr(wrote.error()));
  out.written = wrote->ok;
  out.refused += wrote->failed;
  return out;
}

// The ids of the documents written since sequence number `from` (each write takes a number, so
// there are at most next - from of them). With st.write_mu held, every one of them is stored.
std::expected<std::vector<std::string>, Err> idsWrittenSinceLocked(IndexState& st, uint64_t from) {
  std::vector<std::string> out;
  const uint64_t next = st.next_seq.load(std::memory_order_acquire);
  if (next <= from) return out;
  const uint64_t most = next - from;
  const std::string filter = fmt::format("_seq >= {}", from);
  auto keys = st.coll.queryKeys({.filter = filter,
                                 .topk = static_cast<int32_t>(std::min<uint64_t>(
                                     most, std::numeric_limits<int32_t>::max()))});
  if (!keys) return std::unexpected(detail::storeErr(keys.error()));
  size_t start = 0;
  for (size_t i = 0; i < keys->count(); ++i) {
    out.emplace_back(keys->bytes().substr(start, keys->end(i) - start));
    start = keys->end(i);
  }
  return out;
}

// Adds to `held` the paths at which the source `text` (of the document numbered `seq`) holds
// values `mapped` does not name, and moves `held.upto` past `seq`; false once there are more
// paths than it keeps.
bool countSource(UnmappedSources& held, const mp::MappedPaths& mapped, std::string_view text,
                 std::optional<int64_t> seq) {
  if (seq && *seq >= 0) held.upto = std::max(held.upto, static_cast<uint64_t>(*seq) + 1);
  std::pmr::monotonic_buffer_resource scratch;
  const auto source = json::parse(scratch, text);
  if (!source || !source->isObject()) return true;
  return mapped.forEachUnmappedValue(*source, [&](std::string_view path) {
    if (!held.paths.contains(path)) held.paths.emplace(path);
    return held.paths.size() <= UnmappedSources::kMaxPaths;
  });
}

constexpr std::string_view kSourceSeqCols[] = {"_source", "_seq"};

// Counts into `held` the sources of every stored document.
std::expected<bool, Err> countAllSources(IndexState& st, UnmappedSources& held,
                                         const mp::MappedPaths& mapped) {
  auto it = st.coll.iterate(std::span<const std::string_view>(kSourceSeqCols));
  if (!it) return std::unexpected(detail::storeErr(it.error()));
  for (;;) {
    std::pmr::monotonic_buffer_resource scratch;
    auto doc = it->next();
    if (!doc) return std::unexpected(detail::storeErr(doc.error()));
    if (!doc->has_value()) return true;
    const detail::IterDoc d(**doc);
    const auto text = d->getString(scratch, "_source");
    if (text && !countSource(held, mapped, *text, d->getInt64("_seq"))) return false;
  }
}

// Counts into `held` the sources of the documents numbered from `held.upto` on.
std::expected<bool, Err> countSourcesSince(IndexState& st, UnmappedSources& held,
                                           const mp::MappedPaths& mapped);

std::string joined(std::span<const std::string_view> paths) {
  std::string out;
  for (std::string_view p : paths) {
    if (!out.empty()) out.append(", ");
    out.append(p);
  }
  return out;
}

std::expected<bool, Err> countSourcesSince(IndexState& st, UnmappedSources& held,
                                           const mp::MappedPaths& mapped) {
  auto ids = idsWrittenSinceLocked(st, held.upto);
  if (!ids) return std::unexpected(ids.error());
  for (size_t at = 0; at < ids->size(); at += kFillBatch) {
    std::vector<std::string_view> batch;
    for (size_t i = at; i < std::min(ids->size(), at + kFillBatch); ++i) batch.push_back((*ids)[i]);
    auto docs = st.coll.fetchFields({.ids = batch, .cols = kSourceSeqCols});
    if (!docs) return std::unexpected(detail::storeErr(docs.error()));
    for (size_t i = 0; i < docs->count(); ++i) {
      std::pmr::monotonic_buffer_resource scratch;
      const store::DocView d = docs->at(i);
      const auto text = d.getString(scratch, "_source");
      if (text && !countSource(held, mapped, *text, d.getInt64("_seq"))) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<Engine::SourcesHeld, Err> Engine::unmappedSourcesHoldLocked(
    IndexState& st, const MetaSnapshot& cur, std::span<const mp::FieldDef> added,
    std::span<const std::string_view> paths) {
  UnmappedSources& held = st.sources_unmapped;
  SourcesHeld out;
  if (held.overflow) return out;
  const auto count = [&](std::expected<bool, Err> r) -> std::expected<void, Err> {
    if (!r) {
      held.known = false;
      return std::unexpected(r.error());
    }
    if (!*r) {
      // More than is worth keeping: such an index fills every added field, as it always did.
      held.overflow = true;
      held.known = false;
      held.paths.clear();
    }
    return {};
  };
  // Most of the count without write_mu, writes going on. Documents are stored in the order of
  // their numbers (each write numbers and stores its documents under write_mu; replicated ones
  // are applied in that order), so counting on from the highest number seen finds every later
  // one.
  if (!held.known) {
    // A scan of the whole collection need not see documents written while it runs: they are
    // counted again below, from the number the first of them could take.
    uint64_t from = 0;
    {
      std::lock_guard wl(st.write_mu);
      from = st.next_seq.load(std::memory_order_acquire);
    }
    held.paths.clear();
    if (auto r = count(countAllSources(st, held, cur.mapped)); !r) return std::unexpected(r.error());
    if (held.overflow) return out;
    held.known = true;
    held.upto = from;
  } else if (auto r = count(countSourcesSince(st, held, cur.mapped)); !r) {
    return std::unexpected(r.error());
  }
  if (held.overflow) return out;
  // The rest with write_mu held: everything stored by now is counted, and nothing is stored
  // until the caller lets go.
  std::unique_lock wl(st.write_mu);
  if (auto r = count(countSourcesSince(st, held, cur.mapped)); !r)
    return std::unexpected(r.error());
  if (held.overflow) return out;
  const auto holds = [&](std::string_view path) { return held.paths.contains(path); };
  out.holds = false;
  for (const mp::FieldDef& f : added) {
    if (std::ranges::find(paths, std::string_view(f.path)) == paths.end()) continue;
    // A sub-field (title.keyword) reads its parent's value.
    const size_t dot = f.path.rfind('.');
    if (holds(f.path) || (f.sub_field && dot != std::string::npos && holds(f.path.substr(0, dot)))) {
      out.holds = true;
      break;
    }
  }
  if (!out.holds) out.write_lock = std::move(wl);
  return out;
}

void Engine::fillColumnsLocked(std::pmr::memory_resource& arena, IndexState& st,
                               std::span<const std::string_view> paths) {
  const std::string names = joined(paths);
  const auto give_up = [&](std::string_view why) {
    fmt::print(stderr,
               "warning: index {}: column(s) {} not filled ({}); the field(s) are read from the "
               "document sources\n",
               st.name, names, why);
  };
  // What searches read once the columns are filled: the current metadata without the paths
  // among the fields read from the sources.
  const auto targetMeta = [&] {
    index::metastore::IndexMeta m = st.snap().meta;
    std::erase_if(m.source_only,
                  [&](std::string_view p) { return std::ranges::find(paths, p) != paths.end(); });
    return m;
  };
  auto target = buildSnapshot(targetMeta());
  if (!target) return give_up("the metadata could not be read");
  const mp::FieldTable& table = (*target)->table;
  std::vector<const mp::FieldDef*> fields;
  for (std::string_view p : paths)
    if (const mp::FieldDef* f = table.byPath(p)) fields.push_back(f);

  // Writes from here on may build documents without the columns; they are written again below.
  // Read under write_mu: a write holds it from taking its number to storing its documents, so
  // every write numbered below this one is stored, and the scan finds it.
  uint64_t from_seq = 0;
  {
    std::lock_guard wl(st.write_mu);
    from_seq = st.next_seq.load(std::memory_order_acquire);
  }
  auto ids = idsHolding(st, fields);
  if (!ids) return give_up("the documents could not be read");
  const bool report = !ids->empty();
  if (report) {
    fmt::print(stderr, "[mapping] index {}: filling column(s) {} from {} stored document(s)\n",
               st.name, names, ids->size());
  }

  Rewritten total;
  size_t next_report = kFillReportEvery;
  for (size_t at = 0; at < ids->size(); at += kFillBatch) {
    if (st.doomed.load(std::memory_order_acquire)) return give_up("the index is being deleted");
    std::vector<std::string_view> batch;
    for (size_t i = at; i < std::min(ids->size(), at + kFillBatch); ++i) batch.push_back((*ids)[i]);
    std::lock_guard wl(st.write_mu);
    auto done = rewriteLocked(st, table, batch);
    if (!done) return give_up("a batch could not be written");
    total.written += done->written;
    total.refused += done->refused;
    applyWriteCounters(st, done->written, 0);
    if (at + batch.size() >= next_report) {
      fmt::print(stderr, "[mapping] index {}: {} of {} document(s) filled\n", st.name,
                 at + batch.size(), ids->size());
      next_report += kFillReportEvery;
    }
  }

  // The writes made during the pass, again, and the switch to the columns, with writes held
  // off: every later write builds its documents with the columns.
  std::lock_guard wl(st.write_mu);
  if (st.doomed.load(std::memory_order_acquire)) return give_up("the index is being deleted");
  auto since = idsWrittenSinceLocked(st, from_seq);
  if (!since) return give_up("the documents written meanwhile could not be read");
  for (size_t at = 0; at < since->size(); at += kFillBatch) {
    std::vector<std::string_view> batch;
    for (size_t i = at; i < std::min(since->size(), at + kFillBatch); ++i)
      batch.push_back((*since)[i]);
    auto done = rewriteLocked(st, table, batch);
    if (!done) return give_up("a batch could not be written");
    total.refused += done->refused;
    applyWriteCounters(st, done->written, 0);
  }
  // A document the store would not take again lacks the values: the columns cannot answer
  // for it, so they stay unread.
  if (total.refused != 0)
    return give_up(fmt::format("the store refused {} document(s)", total.refused));
  index::metastore::IndexMeta meta = targetMeta();
  auto snap = buildSnapshot(meta);
  if (!snap) return give_up("the metadata could not be built");
  {
    std::lock_guard meta_lock(st.meta_mu);
    meta.next_seq = st.next_seq.load(std::memory_order_acquire);
    if (auto saved = detail::writeMetaLocked(arena, data_dir, st, meta); !saved)
      return give_up("the metadata could not be written");
    detail::installSnapshot(st, std::move(*snap));
  }
  // Caches built from the columns before they held these values start over.
  st.mutation_version.fetch_add(1, std::memory_order_acq_rel);
  if (report) {
    fmt::print(stderr, "[mapping] index {}: column(s) {} filled for {} document(s)\n", st.name,
               names, total.written);
  }
}

}  // namespace kvl::engine::local
