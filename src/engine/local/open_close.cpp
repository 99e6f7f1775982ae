// Opening the indexes of the data directory, and closing them all at shutdown.
//
// At start-up every listed index is known at once and opened in the background, several at a
// time, so a store that takes long to open (one written to since its last flush is rebuilt)
// delays only its own requests, which are told that it is recovering. An index that failed to
// open is tried again by a background chore or on request. Shutdown closes the stores on
// several threads: each close writes out what its store holds in memory, and many indexes
// must not add up.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>

#include "engine/local.h"
#include "engine/local/internal.h"
#include "fsx.h"

namespace kvl::engine::local {

namespace detail {

void forEachParallel(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<sync::Thread> pool;
  try {
    for (size_t t = 1; t < std::min(threads, n); ++t) {
      auto started = sync::spawn(sync::kDefaultStackBytes, [&work] { work(); });
      if (started) pool.push_back(std::move(*started));
    }
  } catch (const std::bad_alloc&) {
    // Fewer helpers: the work is shared among those that run.
  }
  work();
  for (sync::Thread& t : pool) t.join();
}

}  // namespace detail

namespace {

size_t cores() {
  return std::max(1u, std::thread::hardware_concurrency());
}

double secondsSince(uint64_t start_ns) {
  return static_cast<double>(sync::monotonicNs() - start_ns) / 1e9;
}

}  // namespace

Engine::ClaimedOpen Engine::openClaimed(const std::string& index, const std::string& uuid) {
  auto st = loadIndex(index, uuid);
  const uint64_t docs = st ? (*st)->coll.docCount().value_or(0) : 0;
  std::unique_lock lock(mu);
  auto u = unopened.find(index);
  if (u == unopened.end() || u->second.uuid != uuid) {
    // Deleted (or replaced by a snapshot install) while it was being opened: whoever took it
    // out left the directory to this try.
    lock.unlock();
    if (st) (*st)->coll.destroy();
    fsx::deleteTree(detail::indexDirOf(data_dir, uuid));
    return {.kind = ClaimedOpen::Kind::gone};
  }
  u->second.opening = false;
  u->second.recovering = false;
  if (!st) {
    u->second.error = std::string(st.error().name());
    u->second.reason = st.error().reason();
    return {.kind = ClaimedOpen::Kind::failed, .error = std::move(st.error())};
  }
  unopened.erase(u);
  IndexState* raw = st->get();
  map.insert_or_assign(raw->name, std::move(*st));
  return {.kind = ClaimedOpen::Kind::opened, .docs = docs};
}

std::expected<void, Err> Engine::retryOpen(std::string_view name) {
  std::string index;
  std::string uuid;
  {
    std::unique_lock lock(mu);
    const std::string_view target = targetLocked(name);
    if (map.contains(target)) return {};
    auto u = unopened.find(target);
    if (u == unopened.end()) return std::unexpected(Err::IndexNotFound);
    // One try at a time; an index still recovering is opened by recoverIndexes alone.
    if (u->second.opening || u->second.recovering) return detail::unavailable(target, u->second);
    u->second.opening = true;
    index = std::string(target);
    uuid = u->second.uuid;
  }
  const ClaimedOpen done = openClaimed(index, uuid);
  switch (done.kind) {
    case ClaimedOpen::Kind::gone:
      return std::unexpected(Err::IndexNotFound);
    case ClaimedOpen::Kind::failed:
      if (done.error.err == Err::OutOfMemory) return std::unexpected(Err::OutOfMemory);
      return detail::unavailable(index, done.error.reason());
    case ClaimedOpen::Kind::opened:
      break;
  }
  fmt::print("index {} ({}) opened\n", index, uuid);
  std::fflush(stdout);
  return {};
}

void Engine::retryUnopened() {
  std::vector<std::string> names;
  {
    std::shared_lock lock(mu);
    for (const auto& [k, u] : unopened) names.push_back(k);
  }
  for (const std::string& n : names) ignoreResult(retryOpen(n), "it stays listed with its reason");
}

Engine::RecoverySummary Engine::recoverIndexes(const RecoveryOptions& opts) {
  struct Job {
    std::string name;
    std::string uuid;
    uint64_t bytes = 0;
  };
  std::vector<Job> jobs;
  {
    std::shared_lock lock(mu);
    for (const auto& [name, u] : unopened)
      if (u.recovering) jobs.push_back({.name = name, .uuid = u.uuid});
  }
  // Biggest first: the longest opens start at once, and the small ones fill in beside them.
  for (Job& j : jobs) j.bytes = fsx::treeBytes(detail::indexDirOf(data_dir, j.uuid));
  std::sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.name < b.name;
  });
  const uint64_t start = sync::monotonicNs();
  std::atomic<size_t> opened{0};
  std::atomic<size_t> failed{0};
  std::atomic<bool> out_of_memory{false};
  const auto recover = [&](size_t i) {
    const Job& job = jobs[i];
    if (stopping.load(std::memory_order_acquire)) return;
    try {
      {
        // Claimed like any try to open; one deleted (or replaced) before its turn is gone with
        // its directory, which its deleter removed as nobody was opening it.
        std::unique_lock lock(mu);
        auto u = unopened.find(job.name);
        if (u == unopened.end() || u->second.uuid != job.uuid || !u->second.recovering ||
            u->second.opening)
          return;
        u->second.opening = true;
      }
      fmt::print("index {}: opening ({:.1f} MB on disk)\n", job.name,
                 static_cast<double>(job.bytes) / (1 << 20));
      std::fflush(stdout);
      const uint64_t began = sync::monotonicNs();
      if (opts.before_open) opts.before_open(job.name);
      const ClaimedOpen done = openClaimed(job.name, job.uuid);
      switch (done.kind) {
        case ClaimedOpen::Kind::opened:
          opened.fetch_add(1);
          fmt::print("index {}: open, {} documents in {:.1f} s\n", job.name, done.docs,
                     secondsSince(began));
          std::fflush(stdout);
          break;
        case ClaimedOpen::Kind::failed:
          failed.fetch_add(1);
          if (done.error.err == Err::OutOfMemory) out_of_memory.store(true);
          // Kept known: listed, refused, never created over, and tried again until it opens.
          fmt::print(stderr, "warning: index {} ({}) failed to open: {}\n", job.name, job.uuid,
                     done.error.name());
          break;
        case ClaimedOpen::Kind::gone:
          break;
      }
    } catch (const std::bad_alloc&) {
      // The open itself reports memory as a value; only its bookkeeping lands here. The index
      // is left as one that failed to open, which the background chore tries again.
      failed.fetch_add(1);
      out_of_memory.store(true);
      std::unique_lock lock(mu);
      if (auto u = unopened.find(job.name); u != unopened.end() && u->second.uuid == job.uuid) {
        u->second.opening = false;
        u->second.recovering = false;
        try {
          u->second.error = errName(Err::OutOfMemory);
          u->second.reason = "failed to open: OutOfMemory";
        } catch (const std::bad_alloc&) {
          u->second.reason.clear();  // refused without a reason rather than not at all
        }
      }
    }
  };
  const size_t threads = opts.threads != 0 ? opts.threads : std::clamp<size_t>(cores() / 2, 2, 4);
  detail::forEachParallel(jobs.size(), threads, recover);
  if (!stopping.load(std::memory_order_acquire)) {
    opening_at_start.store(false, std::memory_order_release);
    if (failed.load() == 0) {
      fmt::print("indexes: all {} open in {:.1f} s\n", opened.load(), secondsSince(start));
    } else {
      fmt::print("indexes: {} of {} open in {:.1f} s; {} failed to open\n", opened.load(),
                 jobs.size(), secondsSince(start), failed.load());
    }
    std::fflush(stdout);
  }
  return {.opened = opened.load(), .failed = failed.load(), .out_of_memory = out_of_memory.load()};
}

size_t Engine::recoveringCount() {
  std::shared_lock lock(mu);
  return static_cast<size_t>(std::count_if(unopened.begin(), unopened.end(),
                                           [](const auto& e) { return e.second.recovering; }));
}

std::vector<std::string> Engine::allIndexNames() {
  std::shared_lock lock(mu);
  std::vector<std::string> out;
  out.reserve(map.size() + unopened.size());
  for (const auto& [k, v] : map) out.push_back(k);
  for (const auto& [k, u] : unopened)
    if (u.recovering) out.push_back(k);
  return out;
}

void Engine::closeForShutdown() {
  stopping.store(true, std::memory_order_release);
  mu.lock();  // held (with every write_mu) until the process ends
  // Every write lock first, by this thread, which keeps them: a write running now finishes,
  // and none lands after its index's checkpoint.
  for (auto& [k, st] : map) st->write_mu.lock();
  const auto close = [this](IndexState& st) {
    try {
      checkpointSeq(st);
    } catch (const std::bad_alloc&) {
      // Numbers stay covered by the last checkpoint plus the slack a reopening adds.
    }
    syncDeletionsLocked(st);
    // A search pinned before the shutdown may still be reading the collection: wait a little,
    // and leave a collection that stays pinned open (only the process exit follows). An
    // optimisation or background flush holding the index is waited for longer: it lets go as
    // soon as its store call returns, and an index left unclosed replays its whole journal
    // since the last files at the next open.
    constexpr uint64_t kPinnedWaitMs = 2000;
    constexpr uint64_t kMaintenanceWaitMs = 120000;
    const auto pinned = [&] { return st.refs.load(std::memory_order_acquire) > 0; };
    const auto maintaining = [&] {
      if (!st.optimize_mu.try_lock()) return true;
      st.optimize_mu.unlock();
      return false;
    };
    const uint64_t t0 = sync::monotonicNs();
    bool said = false;
    while (pinned()) {
      const uint64_t waited_ms = (sync::monotonicNs() - t0) / 1'000'000;
      if (waited_ms >= kPinnedWaitMs) {
        if (waited_ms >= kMaintenanceWaitMs || !maintaining()) break;
        if (!said) {
          fmt::print(stderr, "[shutdown] index [{}]: waiting for its optimisation to end\n",
                     st.name);
          said = true;
        }
      }
      sync::sleepMs(2);
    }
    if (!pinned()) st.coll.close();
  };
  std::vector<IndexState*> states;
  try {
    states.reserve(map.size());
  } catch (const std::bad_alloc&) {
    for (auto& [k, st] : map) close(*st);
    return;
  }
  for (auto& [k, st] : map) states.push_back(st.get());
  detail::forEachParallel(states.size(), std::clamp<size_t>(cores(), 2, 8),
                          [&](size_t i) { close(*states[i]); });
  // The watcher ends the process; the locks are deliberately not released.
}

}  // namespace kvl::engine::local
