#include "filter/table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>

#include "filter/strcat.h"

#include "filter/fileio.h"

namespace zvec::filter {

namespace {
// How often an unindexed String column checks whether its texts are distinct enough to drop
// its dictionary: the check counts the present rows.
constexpr uint32_t kPlainCheckEvery = 1024;
}  // namespace

ScalarTable::ScalarTable() = default;
ScalarTable::~ScalarTable() = default;
ScalarTable::ScalarTable(ScalarTable&&) noexcept = default;
ScalarTable& ScalarTable::operator=(ScalarTable&&) noexcept = default;

void ScalarTable::settle(const Slot& s) const {
  if (!s.deferred) return;
  std::call_once(s.deferred->once, [&] {
    Deferred& d = *s.deferred;
    if (!d.path.empty()) {
      if (auto ok = s.column->verifyDeferred(d.path); !ok) {
        d.failure = d.path + ": " + ok.error().message;
        Result<Column> fresh =
            repair_ ? repair_(s.name) : fail(Errc::Corruption, "no repair for a damaged column");
        // The bindings point at the column object, so its contents are replaced in place.
        *s.column = fresh ? std::move(*fresh) : Column(s.column->type(), s.column->nullable());
      }
    }
    // The bindings point at the index object too. A dropped index has nothing to fill.
    if (d.index_path.empty() || !s.index) return;
    auto idx = InvertedIndex::load(d.index_path);
    if (idx && (idx->type() != s.column->type() ||
                idx->options().range_opt != s.index->options().range_opt ||
                idx->options().wildcard != s.index->options().wildcard || s.column->plain()))
      idx = fail(Errc::Corruption, "index does not suit its column");
    if (idx) {
      *s.index = std::move(*idx);
      return;
    }
    if (!d.failure.empty()) d.failure += "; ";
    d.failure += d.index_path + ": " + idx.error().message;
    InvertedIndex rebuilt(s.index->type(), s.index->options());
    rebuilt.build(*s.column);
    *s.index = std::move(rebuilt);
  });
}

void ScalarTable::settleAll() const {
  for (const Slot& s : slots_) settle(s);
}

std::vector<std::string> ScalarTable::deferredFailures() const {
  std::vector<std::string> out;
  for (const Slot& s : slots_) {
    if (!s.deferred) continue;
    settle(s);
    if (!s.deferred->failure.empty()) out.push_back(s.deferred->failure);
  }
  return out;
}

ScalarTable::Slot* ScalarTable::findSlot(std::string_view name) {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &slots_[it->second];
}
const ScalarTable::Slot* ScalarTable::findSlot(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &slots_[it->second];
}

void ScalarTable::rebindLocked() {
  catalog_ = Catalog();
  bindings_.clear();
  by_name_.clear();
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    by_name_.try_emplace(s.name, i);
    catalog_.add({.name = s.name,
                  .type = s.column->type(),
                  .nullable = s.column->nullable(),
                  .indexed = s.index != nullptr});
    bindings_.push_back({.column = s.column.get(), .index = s.index.get()});
  }
}

Result<void> ScalarTable::addColumn(std::string_view name, ColumnType type, bool nullable) {
  if (name.empty()) return fail(Errc::InvalidArgument, "empty column name");
  if (findSlot(name))
    return fail(Errc::InvalidArgument, detail::cat("column ", name, " already exists"));
  slots_.push_back(
      {std::string(name), std::make_unique<Column>(type, nullable), nullptr, 0, nullptr});
  const Slot& s = slots_.back();
  by_name_.try_emplace(s.name, slots_.size() - 1);
  catalog_.add({.name = s.name, .type = type, .nullable = nullable, .indexed = false});
  bindings_.push_back({.column = s.column.get(), .index = nullptr});
  return {};
}

void ScalarTable::rebindIndexLocked(const Slot& s) {
  const size_t i = by_name_.find(s.name)->second;
  catalog_.setIndexed(static_cast<uint32_t>(i), s.index != nullptr);
  bindings_[i].index = s.index.get();
}

Result<void> ScalarTable::dropColumn(std::string_view name) {
  auto it =
      std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.name == name; });
  if (it == slots_.end()) return fail(Errc::NotFound, detail::cat("unknown column ", name));
  slots_.erase(it);
  rebindLocked();
  return {};
}

Result<void> ScalarTable::createIndex(std::string_view name, IndexOptions options) {
  Slot* s = findSlot(name);
  if (!s) return fail(Errc::NotFound, detail::cat("unknown column ", name));
  settle(*s);
  // The index keys string rows by dictionary code.
  s->column->useDictionary();
  auto idx = std::make_unique<InvertedIndex>(s->column->type(), options);
  idx->build(*s->column);
  s->index = std::move(idx);
  rebindIndexLocked(*s);
  return {};
}

Result<void> ScalarTable::dropIndex(std::string_view name) {
  Slot* s = findSlot(name);
  if (!s) return fail(Errc::NotFound, detail::cat("unknown column ", name));
  s->index.reset();
  rebindIndexLocked(*s);
  return {};
}

const Column* ScalarTable::column(std::string_view name) const {
  const Slot* s = findSlot(name);
  if (s) settle(*s);
  return s ? s->column.get() : nullptr;
}
Result<Column> ScalarTable::takeColumn(std::string_view name) {
  Slot* s = findSlot(name);
  if (!s) return fail(Errc::NotFound, detail::cat("unknown column ", name));
  settle(*s);
  Column out = std::move(*s->column);
  *s->column = Column(out.type(), out.nullable());
  return out;
}

const InvertedIndex* ScalarTable::index(std::string_view name) const {
  const Slot* s = findSlot(name);
  if (s) settle(*s);
  return s ? s->index.get() : nullptr;
}

Result<void> ScalarTable::set(uint32_t number, std::string_view name, const ValueRef& value) {
  Slot* s = findSlot(name);
  if (!s) return fail(Errc::NotFound, detail::cat("unknown column ", name));
  settle(*s);
  if (s->index) {
    s->index->remove(*s->column, number);
  } else if (s->column->type() == ColumnType::String && !s->column->plain() &&
             ++s->sets_since_plain_check >= kPlainCheckEvery) {
    // Every so many writes, since the test counts the rows.
    s->sets_since_plain_check = 0;
    s->column->usePlainIfDistinct();
  }
  auto r = s->column->set(number, value);
  // On a type mismatch the column kept its old value, which goes back into the index.
  if (s->index) s->index->add(*s->column, number);
  return r;
}

void ScalarTable::clearRow(uint32_t number) {
  settleAll();
  for (auto& s : slots_) {
    if (s.index) s.index->remove(*s.column, number);
    s.column->clear(number);
  }
}

Result<Program> ScalarTable::compile(std::string_view text) const {
  return filter::compile(text, catalog_);
}
roaring::Roaring ScalarTable::evaluate(const Program& program, const roaring::Roaring& live) const {
  settleAll();
  return filter::evaluate(program, bindings_, live);
}
bool ScalarTable::matches(const Program& program, uint32_t number) const {
  settleAll();
  return filter::matches(program, bindings_, number);
}

// ---------------------------------------------------------------------------------------------
// Manifest "scalars.manifest" (version 1, host byte order):
//   "ZVFMAN01" magic, u32 version = 1, u64 generation, u32 column count, then per column:
//   u32 length + name, u8 has_index
//   u64 checksum
// Column i of generation g is "col-<g>-<i>.bin", its index "idx-<g>-<i>.bin".

namespace {
constexpr char kManifestMagic[8] = {'Z', 'V', 'F', 'M', 'A', 'N', '0', '1'};
constexpr uint32_t kManifestVersion = 1;
constexpr const char* kManifestName = "scalars.manifest";

std::string colFile(const std::string& dir, uint64_t gen, size_t i) {
  return detail::cat(dir, "/col-", gen, "-", i, ".bin");
}
std::string idxFile(const std::string& dir, uint64_t gen, size_t i) {
  return detail::cat(dir, "/idx-", gen, "-", i, ".bin");
}

Result<uint64_t> readGeneration(const std::string& dir);
}  // namespace

ScalarTable::Image ScalarTable::image(uint64_t gen) const {
  settleAll();
  Image img;
  img.generation = gen;
  io::Writer w;
  w.bytes(kManifestMagic, 8);
  w.put<uint32_t>(kManifestVersion);
  w.put<uint64_t>(gen);
  w.put<uint32_t>(static_cast<uint32_t>(slots_.size()));
  for (size_t i = 0; i < slots_.size(); ++i) {
    const Slot& s = slots_[i];
    // Unindexed columns of mostly distinct texts go out in the plain layout, which loads
    // without building a dictionary.
    img.files.emplace_back(colFile("", gen, i).substr(1),
                           s.column->image(/*allow_plain=*/!s.index));
    if (s.index) img.files.emplace_back(idxFile("", gen, i).substr(1), s.index->image());
    w.str(s.name);
    w.put<uint8_t>(s.index ? 1 : 0);
  }
  io::seal(w.out());
  img.manifest = std::move(w.out());
  return img;
}

Result<void> ScalarTable::writeImage(const std::string& dir, const Image& img) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(Errc::IoError, detail::cat("cannot create ", dir, ": ", ec.message()));
  // The files of a new generation are named by nothing until the manifest below is written,
  // so they are synced all at once before it rather than one by one.
  for (const auto& [name, bytes] : img.files)
    if (auto r = io::writeFileUnsynced(dir + "/" + name, bytes); !r) return r;
  if (auto r = io::syncFilesystem(dir); !r) return r;
  if (auto r = io::writeFileAtomic(dir + "/" + kManifestName, img.manifest); !r) return r;
  // Files of older generations are garbage now; failing to remove them loses nothing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string fname = entry.path().filename().string();
    if (!(fname.starts_with("col-") || fname.starts_with("idx-"))) continue;
    const std::string mine = detail::cat("-", img.generation, "-");
    if (fname.find(mine) == 3) continue;
    std::filesystem::remove(entry.path(), ec);
  }
  return {};
}

Result<void> ScalarTable::save(const std::string& dir) const {
  // Continue numbering after whatever is on disk so a new save never overwrites the files the
  // current manifest names.
  uint64_t gen = generation_ + 1;
  if (auto onDisk = readGeneration(dir); onDisk && *onDisk >= gen) gen = *onDisk + 1;
  if (auto r = writeImage(dir, image(gen)); !r) return r;
  generation_ = gen;
  return {};
}

namespace {

struct Manifest {
  uint64_t generation = 0;
  std::vector<std::pair<std::string, bool>> columns;
};

Result<Manifest> readManifest(const std::string& dir) {
  const std::string path = dir + "/" + kManifestName;
  auto file = io::readFile(path);
  if (!file) return std::unexpected(file.error());
  auto body = io::unseal(*file, path);
  if (!body) return std::unexpected(body.error());
  io::Reader r(*body);
  Manifest m;
  if (r.take(8) != std::string_view(kManifestMagic, 8) || r.get<uint32_t>() != kManifestVersion)
    return fail(Errc::Corruption, "bad manifest " + path);
  m.generation = r.get<uint64_t>();
  uint32_t n = r.get<uint32_t>();
  for (uint32_t i = 0; i < n && !r.failed(); ++i) {
    std::string name(r.str());
    bool has_index = r.get<uint8_t>() != 0;
    m.columns.emplace_back(std::move(name), has_index);
  }
  if (r.failed() || r.remaining() != 0) return fail(Errc::Corruption, "bad manifest " + path);
  return m;
}

Result<uint64_t> readGeneration(const std::string& dir) {
  auto m = readManifest(dir);
  if (!m) return std::unexpected(m.error());
  return m->generation;
}

}  // namespace

Result<void> ScalarTable::load(const std::string& dir, bool defer_checksums) {
  auto m = readManifest(dir);
  if (!m) return std::unexpected(m.error());
  // Columns load side by side: each is its own file and object, and loading is bound by
  // mapping, checksums and first touch of memory, which threads overlap.
  auto loadSlot = [&dir, &m, defer_checksums](size_t i) -> Result<Slot> {
    const std::string path = colFile(dir, m->generation, i);
    bool deferred = false;
    auto col = defer_checksums ? Column::loadDeferred(path, &deferred) : Column::load(path);
    if (!col) return std::unexpected(col.error());
    Slot s{m->columns[i].first, std::make_unique<Column>(std::move(*col)), nullptr, 0, nullptr};
    if (deferred) {
      s.deferred = std::make_unique<Deferred>();
      s.deferred->path = path;
    }
    if (m->columns[i].second) {
      const std::string ipath = idxFile(dir, m->generation, i);
      // Deferred, an index is read when first wanted: a search that filters nothing, the
      // first after a reopen say, does not wait for indexes of a million keys.
      auto idx = defer_checksums ? InvertedIndex::peek(ipath) : InvertedIndex::load(ipath);
      if (!idx) return std::unexpected(idx.error());
      if (idx->type() != s.column->type() || s.column->plain())
        return fail(Errc::Corruption, "index does not suit its column in " + dir);
      s.index = std::make_unique<InvertedIndex>(std::move(*idx));
      if (defer_checksums) {
        if (!s.deferred) s.deferred = std::make_unique<Deferred>();
        s.deferred->index_path = ipath;
      }
    }
    return s;
  };
  std::vector<std::future<Result<Slot>>> loading;
  for (size_t i = 0; i < m->columns.size(); ++i) {
    try {
      loading.push_back(std::async(std::launch::async, loadSlot, i));
    } catch (const std::system_error&) {  // no thread to be had: load it here, later
      loading.push_back(std::async(std::launch::deferred, loadSlot, i));
    }
  }
  std::vector<Slot> slots;
  std::optional<Error> first_error;
  for (auto& f : loading) {
    auto s = f.get();
    if (!s) {
      if (!first_error) first_error = s.error();
      continue;
    }
    slots.push_back(std::move(*s));
  }
  if (first_error) return std::unexpected(*first_error);
  slots_ = std::move(slots);
  generation_ = m->generation;
  rebindLocked();
  return {};
}

}  // namespace zvec::filter
