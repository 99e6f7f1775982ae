// The documents an index stored before member names holding dots were read as the paths they
// spell: their columns lack what such a member ({"log.level": "warn"}) gives a field, which
// searches answered from the columns would miss while those reading the sources find it. When
// such an index is opened, its columns are refilled once, in the background, with the scan and
// the rewrite a mapping change fills its new columns with, restricted to the documents holding
// such names.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "index/docvalues.h"

namespace kvl::engine::local {

namespace mp = index::mapping;

namespace {

// How long the refill thread waits between two looks at whether the indexes opening at
// start-up are open: their opening comes first.
constexpr uint32_t kOpeningPollMs = 20;
// Documents written again per hold of the change lock and write_mu: writes wait one batch.
constexpr size_t kRefillBatch = 256;

// What the refill of one index's columns covers. Owns its texts: the snapshot it was read from
// may be replaced while the refill runs.
struct Reach {
  // The columned fields whose values a member name holding dots can give.
  std::vector<std::string> fields;
  // The document paths (holding dots) those fields read their values from.
  std::vector<std::string> reads;
  // The fields read from the sources until the refill ends: all of `fields` but the vectors,
  // which no search reads from the sources.
  std::vector<std::string> from_sources;
};

// The document paths `f` reads: its own; a sub-field also its parent's (title for
// title.keyword).
void readsOf(const mp::FieldDef& f, std::vector<std::string_view>& out) {
  out.emplace_back(f.path);
  if (f.sub_field) {
    const std::string_view path = f.path;
    out.push_back(path.substr(0, path.rfind('.')));
  }
}

Reach reachOf(const mp::FieldTable& table) {
  Reach out;
  std::vector<std::string_view> reads;
  for (const mp::FieldDef& f : table.fields) {
    if (!f.hasColumn()) continue;
    reads.clear();
    readsOf(f, reads);
    // A field others copy their values to reads theirs too.
    for (const mp::FieldDef& from : table.fields) {
      if (std::ranges::find(from.copy_to, f.path) != from.copy_to.end()) readsOf(from, reads);
    }
    std::erase_if(reads, [](std::string_view p) { return p.find('.') == std::string_view::npos; });
    if (reads.empty()) continue;
    out.fields.emplace_back(f.path);
    out.reads.insert(out.reads.end(), reads.begin(), reads.end());
    if (f.os_type != mp::OsType::knn_vector && f.os_type != mp::OsType::rank_features)
      out.from_sources.emplace_back(f.path);
  }
  return out;
}

}  // namespace

namespace detail {

void readWhileRefilled(MetaSnapshot& snap, std::span<const std::string> paths) {
  if (snap.meta.dotted_names_read) return;
  snap.write_table = std::make_unique<const mp::FieldTable>(snap.table);
  for (mp::FieldDef& f : snap.table.fields) {
    if (std::ranges::find(paths, f.path) != paths.end()) f.state = mp::FieldState::source_only;
  }
}

}  // namespace detail

void Engine::queueDottedRefill(const IndexState& st) {
  if (st.snap().meta.dotted_names_read) return;
  std::lock_guard g(dotted_refills.mu);
  if (dotted_refills.stopped) return;
  dotted_refills.queue.emplace_back(st.name, st.uuid);
  if (dotted_refills.running) return;
  // The thread that ran last has left its loop (it cleared `running` on its way out).
  if (dotted_refills.thread.joinable()) dotted_refills.thread.join();
  auto started = sync::spawn(sync::kDefaultStackBytes, [this] { runDottedRefills(); });
  if (!started) {
    // The index stays unmarked and is refilled at a later open.
    fmt::print(stderr, "warning: index {}: refill of dotted member names not started: no thread\n",
               st.name);
    dotted_refills.queue.clear();
    return;
  }
  dotted_refills.thread = std::move(*started);
  dotted_refills.running = true;
}

void Engine::runDottedRefills() {
  while (true) {
    std::pair<std::string, std::string> job;
    {
      std::lock_guard g(dotted_refills.mu);
      if (dotted_refills.queue.empty() || stopping.load(std::memory_order_acquire)) {
        dotted_refills.queue.clear();
        dotted_refills.running = false;
        sync::broadcast(dotted_refills.idle);
        return;
      }
      job = std::move(dotted_refills.queue.front());
      dotted_refills.queue.erase(dotted_refills.queue.begin());
    }
    while (opening_at_start.load(std::memory_order_acquire) &&
           !stopping.load(std::memory_order_acquire)) {
      sync::sleepMs(kOpeningPollMs);
    }
    auto pinned = acquire(job.first);
    // Deleted, or replaced by another index of its name, since it was opened.
    if (!pinned || (*pinned)->uuid != job.second) continue;
    try {
      refillDottedNames(**pinned);
    } catch (const std::bad_alloc&) {
      // Kept local: nothing may unwind on this thread; the fields the refill had turned to the
      // sources stay read from there, and the next open tries again.
      fmt::print(stderr,
                 "warning: index {}: refill of dotted member names stopped: out of memory\n",
                 job.first);
    }
  }
}

void Engine::refillDottedNames(IndexState& st) {
  std::pmr::monotonic_buffer_resource arena;
  // Marks the index done from its current metadata. Requires: st's change lock held.
  const auto markDoneLocked = [&]() -> bool {
    index::metastore::IndexMeta meta = st.snap().meta;
    meta.dotted_names_read = true;
    auto snap = buildSnapshot(meta);
    if (!snap) return false;
    std::lock_guard meta_lock(st.meta_mu);
    meta.next_seq = st.next_seq.load(std::memory_order_acquire);
    if (auto saved = detail::writeMetaLocked(arena, data_dir, st, meta); !saved) {
      ignoreResult(detail::fromMetaWrite(saved.error(), Err::Engine, "index metadata"),
                   "logged; the refill runs again at the next open");
      return false;
    }
    st.dotted_refill.clear();
    detail::installSnapshot(st, std::move(*snap));
    return true;
  };
  const auto halted = [&] {
    return st.doomed.load(std::memory_order_acquire) || stopping.load(std::memory_order_acquire);
  };

  Reach reach;
  {
    const auto change = st.lockChange();
    if (st.snap().meta.dotted_names_read) return;
    reach = reachOf(st.snap().table);
    // Nothing a member name holding dots could have filled: the index is done as it is.
    if (reach.fields.empty()) {
      markDoneLocked();
      return;
    }
  }
  // Documents written from here on get their columns from either spelling, so the scan needs
  // no lock: what it misses was written right.
  const std::vector<std::string_view> reads(reach.reads.begin(), reach.reads.end());
  const index::docvalues::DottedReach holds(reads);
  auto ids =
      detail::idsNeeding(st, {.needs = [&](std::pmr::memory_resource&,
                                           const json::Value& source) { return holds.in(source); },
                              .may_need = index::docvalues::mayHoldDottedName,
                              .halted = halted});
  if (!ids || halted()) {
    if (!ids) {
      fmt::print(stderr,
                 "warning: index {}: documents stored by an earlier version not checked for "
                 "member names holding dots ({}); tried again at the next open\n",
                 st.name, errName(ids.error()));
    }
    return;
  }
  if (ids->empty()) {
    const auto change = st.lockChange();
    if (!st.snap().meta.dotted_names_read) markDoneLocked();
    return;
  }

  // Until every document found is written again, searches read the fields from the sources,
  // where their values are, and writes still give them their columns.
  {
    const auto change = st.lockChange();
    if (st.snap().meta.dotted_names_read) return;
    auto snap = buildSnapshot(st.snap().meta);
    if (!snap) return;
    st.dotted_refill = std::move(reach.from_sources);
    detail::installSnapshot(st, std::move(*snap));
  }
  fmt::print(stderr,
             "[mapping] index {}: {} document(s) stored by an earlier version hold member names "
             "holding dots; column(s) {} are refilled from their sources\n",
             st.name, ids->size(), fmt::join(reach.fields, ", "));
  if (dotted_refill_hook) dotted_refill_hook(st.name);

  detail::Rewritten total;
  for (size_t at = 0; at < ids->size(); at += kRefillBatch) {
    std::vector<std::string_view> batch;
    for (size_t i = at; i < std::min(ids->size(), at + kRefillBatch); ++i)
      batch.push_back((*ids)[i]);
    // The change lock keeps a mapping change (and the fill of its columns) out of the batch;
    // under write_mu each document is written again as it is stored now, with the table the
    // writes use, so neither a write nor a mapping change made meanwhile is undone.
    const auto change = st.lockChange();
    std::lock_guard wl(st.write_mu);
    // Under write_mu, as writes look: nothing is written into an index being deleted.
    if (halted()) return;
    auto done = detail::rewriteLocked(st, st.snap().writeTable(), batch);
    if (!done) {
      fmt::print(stderr,
                 "warning: index {}: refill of dotted member names stopped ({}); the field(s) "
                 "are read from the document sources until the next open\n",
                 st.name, errName(done.error()));
      return;
    }
    total.written += done->written;
    total.refused += done->refused;
    applyWriteCounters(st, done->written, 0);
  }
  // A document the store would not take again lacks the values: the columns cannot answer
  // for it, so the fields stay read from the sources.
  if (total.refused != 0) {
    fmt::print(stderr,
               "warning: index {}: refill of dotted member names: the store refused {} "
               "document(s); the field(s) are read from the document sources\n",
               st.name, total.refused);
    return;
  }
  {
    const auto change = st.lockChange();
    if (halted() || !markDoneLocked()) return;
  }
  // Caches built from the columns before they held these values start over.
  st.mutation_version.fetch_add(1, std::memory_order_acq_rel);
  fmt::print(stderr, "[mapping] index {}: column(s) {} refilled for {} document(s)\n", st.name,
             fmt::join(reach.fields, ", "), total.written);
}

void Engine::awaitDottedRefills() {
  std::lock_guard g(dotted_refills.mu);
  while (dotted_refills.running) sync::wait(dotted_refills.idle, dotted_refills.mu);
}

void Engine::stopDottedRefills() {
  stopping.store(true, std::memory_order_release);
  sync::Thread last;
  {
    std::lock_guard g(dotted_refills.mu);
    dotted_refills.stopped = true;
    dotted_refills.queue.clear();
    last = std::move(dotted_refills.thread);
  }
  if (last.joinable()) last.join();
}

}  // namespace kvl::engine::local
