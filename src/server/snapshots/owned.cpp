// What the server wrote in an fs repository, and its removal: a snapshot's directory may sit
// next to (or, if someone put them there, hold) files that are not the server's, so a failed or
// deleted snapshot removes the entries it wrote one by one and never a whole tree.
#include <algorithm>
#include <set>
#include <string>

#include "fsx.h"
#include "server/snapshots/internal.h"

namespace kvl::server::snapshots::detail {

namespace {

void walkOwned(const std::string& snapdir, const std::string& rel, int depth,
               std::vector<std::string>& out) {
  auto names = fsx::listDir(snapdir + "/" + rel);
  if (!names) return;
  for (const std::string& n : *names) {
    const std::string child = rel + "/" + n;
    auto kind = fsx::entryKind(snapdir + "/" + child);
    if (!kind) continue;
    if (*kind == fsx::EntryKind::file) {
      out.push_back(child);
    } else if (*kind == fsx::EntryKind::dir) {
      out.push_back(child + "/");
      if (depth < fsx::kMaxTreeDepth) walkOwned(snapdir, child, depth + 1, out);
    }
    // Links and special files are never written by a copy: they are not the server's.
  }
}

// The entries a manifest's list names, when they are plain paths below the snapshot.
void addListed(const json::Value& list, std::vector<std::string>& out) {
  const json::Array* a = list.asArray();
  if (a == nullptr) return;
  for (const json::Value& e : *a) {
    auto s = json::asStr(e);
    if (!s) continue;
    std::string_view core = *s;
    if (core.ends_with('/')) core.remove_suffix(1);
    if (fsx::plainRelative(core)) out.emplace_back(*s);
  }
}

// The copies below indices/NAME of the index names in `names`.
void addCopies(std::string_view snapdir, const json::Value& names, std::vector<std::string>& out) {
  const json::Array* a = names.asArray();
  if (a == nullptr) return;
  for (const json::Value& e : *a) {
    auto name = json::asStr(e);
    // Only an index name can have been copied, and only such a name stays below indices/.
    if (!name || !engine::local::validIndexName(*name)) continue;
    for (std::string& entry : ownedCopy(snapdir, *name)) out.push_back(std::move(entry));
  }
}

size_t depthOf(std::string_view rel) {
  return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/'));
}

}  // namespace

std::vector<std::string> ownedCopy(std::string_view snapdir, std::string_view index) {
  std::vector<std::string> out;
  const std::string rel = "indices/" + std::string(index);
  const std::string root(snapdir);
  if (fsx::entryKind(root + "/" + rel) != fsx::EntryKind::dir) return out;
  out.push_back(rel + "/");
  walkOwned(root, rel, 0, out);
  return out;
}

std::vector<std::string> manifestEntries(std::string_view snapdir, const json::Value& manifest) {
  std::vector<std::string> out;
  if (auto files = json::get(manifest, kFilesKey)) {
    addListed(*files, out);
  } else if (auto indices = json::get(manifest, "indices")) {
    // Written before manifests listed their files.
    addCopies(snapdir, *indices, out);
  }
  if (auto pending = json::get(manifest, kPendingKey)) addCopies(snapdir, *pending, out);
  return out;
}

void removeOwned(std::string_view loc, std::string_view snap,
                 std::span<const std::string> entries) {
  const std::string base = std::string(snap) + "/";
  std::set<std::string> dirs;
  auto addParents = [&](std::string_view rel) {
    for (size_t at = rel.find('/'); at != std::string_view::npos; at = rel.find('/', at + 1))
      dirs.insert(std::string(rel.substr(0, at)));
  };
  for (const std::string& e : entries) {
    if (e.ends_with('/')) {
      dirs.insert(e.substr(0, e.size() - 1));
    } else {
      ignoreResult(fsx::removeUnder(loc, base + e, fsx::Removal::file),
                   "an entry gone already, or swapped for a directory, is left alone");
    }
    addParents(e);
  }
  // The manifest goes after the copies: a removal cut short leaves a snapshot that can be
  // deleted again.
  ignoreResult(fsx::removeUnder(loc, base + "meta.json", fsx::Removal::file),
               "a snapshot that failed before its manifest has none");
  std::vector<std::string> order(dirs.begin(), dirs.end());
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return depthOf(a) > depthOf(b);
  });
  for (const std::string& d : order) {
    ignoreResult(fsx::removeUnder(loc, base + d, fsx::Removal::empty_dir),
                 "a directory that still holds something not ours stays");
  }
  ignoreResult(fsx::removeUnder(loc, snap, fsx::Removal::empty_dir),
               "a snapshot directory that still holds something not ours stays");
}

json::Value publicManifest(std::pmr::memory_resource& arena, const json::Value& manifest) {
  const json::Object* o = manifest.asObject();
  if (o == nullptr) return manifest;
  json::Value out = json::obj(arena);
  for (const json::Member& m : *o) {
    if (m.key != kFilesKey && m.key != kPendingKey) out.objectRef().set(m.key, m.value);
  }
  return out;
}

}  // namespace kvl::server::snapshots::detail
