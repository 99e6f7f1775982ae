// Manifests of background S3 snapshots that the store does not hold, kept in memory.
#include <map>
#include <mutex>
#include <tuple>

#include "server/snapshots/internal.h"

namespace kvl::server::snapshots::detail {

namespace {

using Key = std::tuple<std::string, std::string, std::string>;  // data dir, repository, name

std::mutex g_kept_mu;  // guards g_kept
std::map<Key, KeptManifest> g_kept;

Key keyOf(const Target& t) {
  return {std::string(t.data_dir), std::string(t.repo), std::string(t.snap)};
}

}  // namespace

// Replaces any manifest kept under the same data directory, repository and name, so an IN_PROGRESS
// entry is overwritten by the FAILED one.
void keepManifest(const Target& t, KeptManifest m) {
  std::lock_guard lock(g_kept_mu);
  g_kept.insert_or_assign(keyOf(t), std::move(m));
}

void dropManifest(const Target& t) {
  std::lock_guard lock(g_kept_mu);
  g_kept.erase(keyOf(t));
}

void dropRepoManifests(std::string_view data_dir, std::string_view repo) {
  std::lock_guard lock(g_kept_mu);
  // An empty name sorts before every other name, so this finds the first key of the pair; the loop
  // stops at the first key of another data directory or repository.
  auto it = g_kept.lower_bound({std::string(data_dir), std::string(repo), std::string()});
  while (it != g_kept.end() && std::get<0>(it->first) == data_dir && std::get<1>(it->first) == repo)
    it = g_kept.erase(it);
}

std::optional<KeptManifest> keptManifest(const Target& t) {
  std::lock_guard lock(g_kept_mu);
  const auto it = g_kept.find(keyOf(t));
  if (it == g_kept.end()) return std::nullopt;
  // Returned by copy while the lock is held, so the caller's copy stays valid after another thread
  // drops or replaces the entry.
  return it->second;
}

std::vector<KeptManifest> keptManifests(std::string_view data_dir, std::string_view repo) {
  std::vector<KeptManifest> out;
  std::lock_guard lock(g_kept_mu);
  // Same range walk as in dropRepoManifests; map order yields name order.
  for (auto it = g_kept.lower_bound({std::string(data_dir), std::string(repo), std::string()});
       it != g_kept.end() && std::get<0>(it->first) == data_dir && std::get<1>(it->first) == repo;
       ++it)
    out.push_back(it->second);
  return out;
}

}  // namespace kvl::server::snapshots::detail
