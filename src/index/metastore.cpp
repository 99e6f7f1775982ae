// The engine's state files: atomic writes, lenient reads, and identifiers.
#include "index/metastore.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "fsx.h"

namespace kvl::index::metastore {
namespace {

// The "/" is always added, so an empty `a` gives "/b".
std::string join(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  out.push_back('/');
  out.append(b);
  return out;
}

// Builders throw std::bad_alloc when the arena runs out; the writers report that as a value.
// Kept local: every caller of a writer undoes its change when the write fails (a new index's
// directory, an alias or a mapping change), and must do so for memory as for the disk.
template <class F>
std::expected<void, Err> guarded(F&& f) {
  // Only std::bad_alloc is turned into Err::OutOfMemory; any other exception still propagates to
  // the caller.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Err::OutOfMemory);
  }
}

json::Value stringArray(std::pmr::memory_resource& mr, std::span<const std::string_view> items) {
  json::Value a = json::arr(mr);
  for (std::string_view s : items) a.arrayRef().push_back(json::str(s));
  return a;
}

json::Value entryObject(std::pmr::memory_resource& mr,
                        const std::vector<ClusterMeta::Entry>& entries) {
  json::Value o = json::obj(mr);
  for (const ClusterMeta::Entry& e : entries) o.objectRef().set(e.name, json::str(e.uuid));
  return o;
}

// A missing key, or one whose value is not an object, gives an empty list. Members whose value is
// not a string are dropped without notice.
std::vector<ClusterMeta::Entry> readEntries(const json::Value& root, std::string_view key) {
  std::vector<ClusterMeta::Entry> out;
  auto v = json::get(root, key);
  if (!v || !v->isObject()) return out;
  for (const json::Member& m : v->objectRef()) {
    if (m.value.isString()) out.push_back({m.key, m.value.textValue()});
  }
  return out;
}

// Non-string elements are dropped. The views come from the parsed tree, so the list is usable only
// while that tree's arena lives.
std::vector<std::string_view> readStrings(const json::Array& a) {
  std::vector<std::string_view> out;
  for (const json::Value& e : a) {
    if (e.isString()) out.push_back(e.textValue());
  }
  return out;
}

// A missing value, a non-integer or a negative number reads as 0: -5 gives 0 and 42 gives 42.
uint64_t nonNegative(const std::optional<json::Value>& v) {
  if (!v || !v->isInt() || v->intValue() < 0) return 0;
  return static_cast<uint64_t>(v->intValue());
}

}  // namespace

// fsx::Err::Io, and any value the switch does not name, both become WriteFailed.
Err fromFsx(fsx::Err e) noexcept {
  switch (e) {
    case fsx::Err::NoSpace:
      return Err::NoSpace;
    case fsx::Err::Permission:
      return Err::Permission;
    case fsx::Err::NotFound:
      return Err::NotFound;
    case fsx::Err::TooLong:
      return Err::TooLong;
    case fsx::Err::Io:
      return Err::WriteFailed;
  }
  return Err::WriteFailed;
}

// Disk-related errors reuse fsx's own texts, so the same failure reads the same from either layer.
std::string_view errText(Err e) noexcept {
  switch (e) {
    case Err::WriteFailed:
      return "write failed";
    case Err::OutOfMemory:
      return "out of memory";
    case Err::NoSpace:
      return fsx::errText(fsx::Err::NoSpace);
    case Err::Permission:
      return fsx::errText(fsx::Err::Permission);
    case Err::NotFound:
      return fsx::errText(fsx::Err::NotFound);
    case Err::TooLong:
      return fsx::errText(fsx::Err::TooLong);
  }
  return "write failed";
}

std::string clusterMetaPath(std::string_view data_dir) {
  return join(data_dir, kClusterMetaFile);
}

std::string indexDir(const IndexLoc& loc) {
  // The layout is <data_dir>/<kIndicesDir>/<uuid>, and each index's files sit inside that
  // directory.
  return join(join(loc.data_dir, kIndicesDir), loc.uuid);
}

std::string metaPath(const IndexLoc& loc) {
  return join(indexDir(loc), kMetaFile);
}

std::string seqPath(const IndexLoc& loc) {
  return join(indexDir(loc), kSeqFile);
}

std::expected<void, Err> writeJsonAtomic(std::pmr::memory_resource& mr, std::string_view path,
                                         const json::Value& v) {
  auto text = json::stringify(mr, v);
  // Serialising happens before any disk access, so a failure here leaves the existing file
  // untouched.
  if (!text) return std::unexpected(Err::OutOfMemory);
  // The path is refused if, together with kTmpSuffix, it would reach fsx::kMaxPath, before the
  // atomic write begins.
  if (path.size() + kTmpSuffix.size() >= fsx::kMaxPath) return std::unexpected(Err::WriteFailed);
  if (auto w = fsx::writeWholeAtomic(path, *text); !w) return std::unexpected(fromFsx(w.error()));
  return {};
}

std::optional<json::Value> readJson(std::pmr::memory_resource& mr, std::string_view path) {
  auto bytes = fsx::readWholeAlloc(&mr, path);
  // A missing file and an unreadable file both give nothing. Callers such as loadSeqCheckpoint
  // treat either one as "start fresh".
  if (!bytes) return std::nullopt;
  // The tree refers to its input text, so the text must live in the arena as long as it.
  std::string_view text = json::copyText(mr, *bytes);
  return json::parse(mr, text);
}

std::expected<void, Err> saveClusterMeta(std::pmr::memory_resource& mr, std::string_view data_dir,
                                         const ClusterMeta& meta) {
  return guarded([&]() -> std::expected<void, Err> {
    json::Value root = json::obj(mr);
    json::Object& o = root.objectRef();
    o.appendUnique("cluster_uuid", json::str(meta.cluster_uuid));
    o.appendUnique("indices", entryObject(mr, meta.indices));
    // Aliases are left out when there are none; readEntries reads a missing "aliases" as an empty
    // list, so a saved state loads back the same.
    if (!meta.aliases.empty()) o.appendUnique("aliases", entryObject(mr, meta.aliases));
    return writeJsonAtomic(mr, clusterMetaPath(data_dir), root);
  });
}

ClusterMeta loadClusterMeta(std::pmr::memory_resource& mr, std::string_view data_dir) {
  ClusterMeta meta;
  auto root = readJson(mr, clusterMetaPath(data_dir));
  if (!root) {
    // Without a readable file, the cluster gets a fresh identifier and no indices; nothing is
    // written here. The identifier is copied into the arena because newUuid() returns a temporary
    // string.
    meta.cluster_uuid = json::copyText(mr, newUuid());
    return meta;
  }
  // A file that exists but lacks "cluster_uuid" gives "unknown", not a fresh identifier.
  meta.cluster_uuid = json::getStr(*root, "cluster_uuid").value_or("unknown");
  meta.indices = readEntries(*root, "indices");
  meta.aliases = readEntries(*root, "aliases");
  return meta;
}

std::expected<void, Err> saveIndexMeta(std::pmr::memory_resource& mr, std::string_view data_dir,
                                       const IndexMeta& meta) {
  return guarded([&]() -> std::expected<void, Err> {
    json::Value root = json::obj(mr);
    json::Object& o = root.objectRef();
    o.appendUnique("name", json::str(meta.name));
    o.appendUnique("uuid", json::str(meta.uuid));
    o.appendUnique("created_ms", json::int_(meta.created_ms));
    o.appendUnique("settings", meta.settings);
    o.appendUnique("mappings", meta.mappings);
    o.appendUnique("next_seq", json::int_(static_cast<int64_t>(meta.next_seq)));
    // Optional members are written only when set, matching the defaults loadIndexMeta uses when
    // they are absent.
    if (!meta.source_only.empty()) {
      o.appendUnique("source_only", stringArray(mr, meta.source_only));
    }
    if (meta.fts_cols) o.appendUnique("fts_cols", stringArray(mr, *meta.fts_cols));
    if (meta.dotted_names_read) o.appendUnique("dotted_names_read", json::boolean(true));
    return writeJsonAtomic(mr, metaPath({.data_dir = data_dir, .uuid = meta.uuid}), root);
  });
}

std::optional<IndexMeta> loadIndexMeta(std::pmr::memory_resource& mr, const IndexLoc& loc) {
  auto root = readJson(mr, metaPath(loc));
  if (!root || !root->isObject()) return std::nullopt;
  auto name = json::getStr(*root, "name");
  auto id = json::getStr(*root, "uuid");
  // Name and uuid are the only required members; without either, the file counts as no index.
  if (!name || !id) return std::nullopt;
  IndexMeta meta;
  meta.name = *name;
  meta.uuid = *id;
  if (auto c = json::get(*root, "created_ms"); c && c->isInt()) meta.created_ms = c->intValue();
  // Missing settings or mappings become empty objects in the arena, so callers always get an
  // object.
  meta.settings = json::get(*root, "settings").value_or(json::obj(mr));
  meta.mappings = json::get(*root, "mappings").value_or(json::obj(mr));
  meta.next_seq = nonNegative(json::get(*root, "next_seq"));
  if (auto so = json::get(*root, "source_only"); so && so->isArray()) {
    meta.source_only = readStrings(so->arrayRef());
  }
  if (auto fc = json::get(*root, "fts_cols"); fc && fc->isArray()) {
    meta.fts_cols = readStrings(fc->arrayRef());
  }
  if (auto d = json::get(*root, "dotted_names_read"); d && d->isBool()) {
    meta.dotted_names_read = d->boolValue();
  }
  return meta;
}

std::expected<void, Err> saveSeqCheckpoint(std::pmr::memory_resource& mr, const IndexLoc& loc,
                                           uint64_t next_seq) {
  // The sequence checkpoint lives in its own file, so advancing it does not rewrite the whole
  // index meta.
  return guarded([&]() -> std::expected<void, Err> {
    json::Value root = json::obj(mr);
    root.objectRef().appendUnique("next_seq", json::int_(static_cast<int64_t>(next_seq)));
    return writeJsonAtomic(mr, seqPath(loc), root);
  });
}

uint64_t loadSeqCheckpoint(std::pmr::memory_resource& mr, const IndexLoc& loc) {
  auto root = readJson(mr, seqPath(loc));
  // A missing or unreadable checkpoint gives 0.
  if (!root) return 0;
  return nonNegative(json::get(*root, "next_seq"));
}

void newUuid(std::span<char, kUuidLen> out) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::array<std::byte, kUuidLen> bytes;
  // There is no fallback source of randomness: without random bytes the process stops rather than
  // making identifiers.
  if (!fsx::randomBytes(bytes)) {
    std::fputs("fatal: the kernel gives no random bytes; cannot make identifiers\n", stderr);
    std::abort();
  }
  for (size_t i = 0; i < kUuidLen; ++i) {
    // Each random byte picks one of the 62 symbols by remainder; for example, byte 70 gives 70 %
    // 62 = 8, which is '8'.
    out[i] = kAlphabet[static_cast<unsigned>(bytes[i]) % kAlphabet.size()];
  }
}

std::string newUuid() {
  // The string is sized to kUuidLen first, and the span overload then overwrites every character.
  std::string s(kUuidLen, '0');
  newUuid(std::span<char, kUuidLen>(s.data(), kUuidLen));
  return s;
}

}  // namespace kvl::index::metastore
