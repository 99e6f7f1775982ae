// Aliases: second names of indexes, kept in the engine's alias table and the cluster metadata.
// An alias always names an index directly (never another alias), so resolving one is a single
// lookup, and an alias may not shadow an index name.
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "engine/local.h"
#include "engine/local/internal.h"

namespace kvl::engine::local {

namespace {

std::string_view copyInto(std::pmr::memory_resource& arena, std::string_view s) {
  if (s.empty()) return {};
  auto* p = static_cast<char*>(arena.allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

}  // namespace

std::expected<void, Err> Engine::addAlias(std::pmr::memory_resource& arena, std::string_view alias,
                                          std::string_view index) {
  if (!validIndexName(alias)) return std::unexpected(Err::BadMapping);
  std::unique_lock lock(mu);
  // Only index names count as targets: an alias of an alias would need chained resolution. An
  // index that is not open is still one.
  if (!map.contains(index) && !unopened.contains(index)) return std::unexpected(Err::IndexNotFound);
  if (map.contains(alias) || unopened.contains(alias))
    return std::unexpected(Err::IndexAlreadyExists);
  aliases.insert_or_assign(std::string(alias), std::string(index));
  if (auto saved = saveClusterMetaLocked(arena); !saved) {
    return std::unexpected(
        detail::fromMetaWrite(saved.error(), Err::Engine, "cluster metadata", Err::Engine));
  }
  return {};
}

std::expected<void, Err> Engine::removeAlias(std::pmr::memory_resource& arena,
                                             std::string_view alias) {
  std::unique_lock lock(mu);
  auto it = aliases.find(alias);
  if (it == aliases.end()) return std::unexpected(Err::IndexNotFound);
  aliases.erase(it);
  if (auto saved = saveClusterMetaLocked(arena); !saved) {
    return std::unexpected(
        detail::fromMetaWrite(saved.error(), Err::Engine, "cluster metadata", Err::Engine));
  }
  return {};
}

std::expected<void, Err> Engine::removeAliasOf(std::pmr::memory_resource& arena,
                                               std::string_view alias, std::string_view index) {
  std::unique_lock lock(mu);
  auto it = aliases.find(alias);
  if (it == aliases.end()) return std::unexpected(Err::IndexNotFound);
  // The index may itself be named through an alias; what counts is the index behind it.
  auto via = aliases.find(index);
  const std::string_view owner = via != aliases.end() ? std::string_view(via->second) : index;
  if (it->second != owner) return std::unexpected(Err::IndexNotFound);
  aliases.erase(it);
  if (auto saved = saveClusterMetaLocked(arena); !saved) {
    return std::unexpected(
        detail::fromMetaWrite(saved.error(), Err::Engine, "cluster metadata", Err::Engine));
  }
  return {};
}

std::optional<std::string> Engine::resolveName(std::string_view name) {
  std::shared_lock lock(mu);
  if (map.contains(name) || unopened.contains(name)) return std::string(name);
  auto it = aliases.find(name);
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<Engine::AliasPair>, Err> Engine::listAliases(
    std::pmr::memory_resource& arena) {
  std::unique_lock lock(mu);
  std::vector<AliasPair> out;
  out.reserve(aliases.size());
  for (const auto& [a, ix] : aliases) {
    out.push_back({.alias = copyInto(arena, a), .index = copyInto(arena, ix)});
  }
  return out;
}

}  // namespace kvl::engine::local
