// Aliases: second names of indexes, kept in the engine's alias table and the cluster metadata.
// An alias always names an index directly (never another alias), so resolving one is a single
// lookup, and an alias may not shadow an index name.
//
// Every change goes the same way, one action or many: the actions are applied in order to a
// copy of the table, the copy is written to the cluster metadata once (one atomic file
// replacement), and only then does it become the table. So a request is whole or absent, in
// memory and on disk, whatever fails or however the process ends.
//
// In a cluster every node keeps the same table: a change is logged as what it sets and unsets
// (not as the actions, whose checks depend on the table they meet), and a node that applies
// it sets and unsets the same. Applying a stretch of the log again over a table that already
// went further then ends where it was.
#include <fmt/format.h>

#include <algorithm>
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

std::expected<void, Engine::AliasActionError> Engine::applyAliasActions(
    std::pmr::memory_resource& arena, std::span<const AliasAction> actions) {
  const auto failAt = [](size_t at, Err e) {
    return std::unexpected(AliasActionError{.err = e, .at = at});
  };
  if (actions.empty()) return {};
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].kind == AliasAction::Kind::add && !validIndexName(actions[i].alias))
      return failAt(i, Err::BadMapping);
  }
  std::unique_lock lock(mu);
  StrMap<std::string> next = aliases;
  for (size_t i = 0; i < actions.size(); ++i) {
    const AliasAction& a = actions[i];
    if (a.kind == AliasAction::Kind::add) {
      // Only index names count as targets: an alias of an alias would need chained resolution.
      // An index that is not open is still one.
      const std::string_view target = a.index.value_or("");
      if (!map.contains(target) && !unopened.contains(target)) return failAt(i, Err::IndexNotFound);
      if (map.contains(a.alias) || unopened.contains(a.alias))
        return failAt(i, Err::IndexAlreadyExists);
      next.insert_or_assign(std::string(a.alias), std::string(target));
      continue;
    }
    auto it = next.find(a.alias);
    if (it == next.end()) return failAt(i, Err::IndexNotFound);
    if (a.index) {
      // The index may itself be named through an alias; what counts is the index behind it.
      auto via = next.find(*a.index);
      const std::string_view owner = via != next.end() ? std::string_view(via->second) : *a.index;
      if (it->second != owner) return failAt(i, Err::IndexNotFound);
    }
    next.erase(it);
  }
  // What the request changes, as every node applies it.
  TableChange change;
  for (const auto& [a, ix] : next)
    if (auto it = aliases.find(a); it == aliases.end() || it->second != ix)
      change.set.emplace_back(a, ix);
  for (const auto& [a, ix] : aliases)
    if (!next.contains(a)) change.unset.push_back(a);
  if (change.set.empty() && change.unset.empty()) return {};
  const std::string payload = tableChangePayload(change, TableValues::text);
  const oprecord::Record rec{.payload = payload, .op = oprecord::OpKind::alias_change};
  if (defer_apply && !suppress_emit) {
    // Made on every node, this one included, when the record is applied.
    emitOp(rec);
    return {};
  }
  if (auto saved = writeClusterMetaLocked(arena, next); !saved) {
    // The table stays as it was. A write that failed only after its rename (syncing the
    // directory) has put the new table in the file already; writing the old one again keeps
    // the file telling what the answer told.
    ignoreResult(writeClusterMetaLocked(arena, aliases),
                 "a write that fails before its rename leaves the old file in place");
    return failAt(actions.size() - 1, detail::fromMetaWrite(saved.error(), Err::Engine,
                                                            "cluster metadata", Err::Engine));
  }
  aliases = std::move(next);
  emitOp(rec);
  return {};
}

std::expected<void, Err> Engine::applyAliasChange(std::pmr::memory_resource& arena,
                                                  const TableChange& c) {
  std::unique_lock lock(mu);
  StrMap<std::string> next;
  if (!c.whole) next = aliases;
  for (const std::string& a : c.unset) next.erase(a);
  for (const auto& [a, ix] : c.set) {
    const bool is_index = map.contains(ix) || unopened.contains(ix);
    if (!validIndexName(a) || map.contains(a) || unopened.contains(a) || !is_index) {
      // Its index went (or an index took its name) by a record after this one: the alias
      // went with it there, and goes here alike.
      fmt::print(stderr, "warning: alias {} of index {} not set: {}\n", a, ix,
                 is_index ? "an index has its name" : "no such index");
      continue;
    }
    next.insert_or_assign(a, ix);
  }
  if (next == aliases) return {};
  if (auto saved = writeClusterMetaLocked(arena, next); !saved) {
    ignoreResult(writeClusterMetaLocked(arena, aliases),
                 "a write that fails before its rename leaves the old file in place");
    return std::unexpected(detail::fromMetaWrite(saved.error(), Err::Engine, "cluster metadata"));
  }
  aliases = std::move(next);
  return {};
}

TableChange Engine::aliasTable() {
  std::shared_lock lock(mu);
  TableChange c{.whole = true};
  c.set.reserve(aliases.size());
  for (const auto& [a, ix] : aliases) c.set.emplace_back(a, ix);
  return c;
}

namespace {

std::expected<void, Err> single(std::expected<void, Engine::AliasActionError> r) {
  if (!r) return std::unexpected(r.error().err);
  return {};
}

}  // namespace

std::expected<void, Err> Engine::addAlias(std::pmr::memory_resource& arena, std::string_view alias,
                                          std::string_view index) {
  const AliasAction a{.kind = AliasAction::Kind::add, .alias = alias, .index = index};
  return single(applyAliasActions(arena, std::span(&a, 1)));
}

std::expected<void, Err> Engine::removeAlias(std::pmr::memory_resource& arena,
                                             std::string_view alias) {
  const AliasAction a{.kind = AliasAction::Kind::remove, .alias = alias};
  return single(applyAliasActions(arena, std::span(&a, 1)));
}

std::expected<void, Err> Engine::removeAliasOf(std::pmr::memory_resource& arena,
                                               std::string_view alias, std::string_view index) {
  const AliasAction a{.kind = AliasAction::Kind::remove, .alias = alias, .index = index};
  return single(applyAliasActions(arena, std::span(&a, 1)));
}

std::optional<std::string> Engine::resolveName(std::string_view name) {
  std::shared_lock lock(mu);
  if (map.contains(name) || unopened.contains(name)) return std::string(name);
  auto it = aliases.find(name);
  if (it == aliases.end()) return std::nullopt;
  return it->second;
}

std::expected<std::vector<std::string>, size_t> Engine::resolveIndexes(
    std::span<const std::string_view> names) {
  std::shared_lock lock(mu);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // An index that is not open is named all the same: its search answers why.
    const std::string_view index = targetLocked(names[i]);
    if (!map.contains(index) && !unopened.contains(index)) return std::unexpected(i);
    if (std::find(out.begin(), out.end(), index) == out.end()) out.emplace_back(index);
  }
  return out;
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
