// The column cache: building snapshots from one store query, sharing them between searches,
// and freeing them when the last holder lets go.
#include "search/colcache.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "engine/local/attachment.h"

namespace kvl::search::colcache {

namespace mapping = index::mapping;
using mapping::OsType;

// A keyword column or a null row gives none; an ints cell is returned as it is.
std::optional<std::int64_t> Column::intAt(std::size_t row) const noexcept {
  if (nulls[row] != 0) return std::nullopt;
  if (kind == Kind::ints) return ints[row];
  if (kind == Kind::floats) {
    const double v = floats[row];
    // Out-of-range and NaN values have no integer; treating them as absent keeps the
    // conversion defined.
    if (!(v > -9.2233720368547758e18 && v < 9.2233720368547758e18)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// fetch_sub returns the count before the decrement, so only the call that takes it from 1 to 0
// deletes the snapshot. acq_rel orders the other holders' reads before the delete, and freeing the
// snapshot also frees its arena with every span and text in it.
void Snapshot::release(const Snapshot* s) noexcept {
  if (s->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_ptr<const Snapshot> owned(s);
  }
}

// A name missing as a path is retried with its last segment cut off. For example, "title.raw"
// falls back to "title"; a name with no dot then gives null.
const mapping::FieldDef* cacheableField(const mapping::FieldTable& table,
                                        std::string_view name) noexcept {
  const mapping::FieldDef* f = table.byPath(name);
  if (f == nullptr) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    f = table.byPath(name.substr(0, dot));
  }
  if (f == nullptr || f->state != mapping::FieldState::columned || f->is_array) return nullptr;
  return mapping::holdsExactValue(f->os_type) ? f : nullptr;
}

namespace {

// keyword maps to strs, float and double to floats, and every other type to ints; a type that
// read() does not handle ends up as null rows of an ints column.
Column::Kind kindOf(OsType t) {
  switch (t) {
    case OsType::keyword:
      return Column::Kind::strs;
    case OsType::float_:
    case OsType::double_:
      return Column::Kind::floats;
    default:
      return Column::Kind::ints;
  }
}

// One column while its rows are read. Value arrays live in the snapshot's arena; the
// dictionary's lookup map only for the build.
struct ColBuilder {
  // nulls starts all 0, and only the array of this column's kind is sized to n rows, filled with
  // its null value (0, 0.0 or kNullId); the other arrays stay empty.
  ColBuilder(std::pmr::memory_resource& arena, const mapping::FieldDef& f, std::size_t n)
      : def(&f),
        kind(kindOf(f.os_type)),
        nulls(n, 0, &arena),
        ints(&arena),
        floats(&arena),
        ids(&arena),
        dict(&arena) {
    switch (kind) {
      case Column::Kind::ints:
        ints.resize(n, 0);
        break;
      case Column::Kind::floats:
        floats.resize(n, 0.0);
        break;
      case Column::Kind::strs:
        ids.resize(n, kNullId);
        break;
    }
  }

  void setNull(std::size_t r) noexcept { nulls[r] = 1; }

  // A null or unreadable value marks the row null and keeps the fill value. int32 and bool widen
  // into the int64 array, true giving 1 and false 0, and float32 widens into doubles.
  void read(std::pmr::memory_resource& arena, std::pmr::memory_resource& scratch,
            const store::DocView& doc, std::size_t r) {
    const char* col = def->col.c_str();
    if (doc.isNull(col)) return setNull(r);
    switch (def->os_type) {
      case OsType::long_:
      case OsType::date:
        if (auto v = doc.getInt64(col)) return void(ints[r] = *v);
        return setNull(r);
      case OsType::integer:
      case OsType::short_:
      case OsType::byte:
        if (auto v = doc.getInt32(col)) return void(ints[r] = *v);
        return setNull(r);
      case OsType::boolean:
        if (auto v = doc.getBool(col)) return void(ints[r] = *v ? 1 : 0);
        return setNull(r);
      case OsType::float_:
        if (auto v = doc.getFloat32(col)) return void(floats[r] = static_cast<double>(*v));
        return setNull(r);
      case OsType::double_:
        if (auto v = doc.getFloat64(col)) return void(floats[r] = *v);
        return setNull(r);
      case OsType::keyword: {
        auto text = doc.getString(scratch, col);
        if (!text) return setNull(r);
        // Each distinct keyword is copied into the arena once and gets the next id in order of
        // first appearance. For example, rows "a", "b", "a" give ids 0, 1, 0 and dict ["a", "b"].
        // The map keys point at the arena copies, not at the scratch text that is released after
        // each document.
        auto it = dict_map.find(*text);
        if (it == dict_map.end()) {
          const std::string_view kept = api::jsonutil::copyText(arena, *text);
          it = dict_map.emplace(kept, static_cast<std::uint32_t>(dict.size())).first;
          dict.push_back(kept);
        }
        ids[r] = it->second;
        return;
      }
      default:
        return setNull(r);
    }
  }

  // The spans point at buffers allocated from the snapshot's arena. A monotonic resource ignores
  // deallocation, so those buffers outlive the builder's vectors and last as long as the snapshot.
  Column finish() const {
    Column c;
    c.kind = kind;
    c.nulls = nulls;
    c.ints = ints;
    c.floats = floats;
    c.ids = ids;
    c.dict = dict;
    return c;
  }

  const mapping::FieldDef* def;
  Column::Kind kind;
  std::pmr::vector<std::uint8_t> nulls;
  std::pmr::vector<std::int64_t> ints;
  std::pmr::vector<double> floats;
  std::pmr::vector<std::uint32_t> ids;
  std::pmr::vector<std::string_view> dict;
  boost::unordered_flat_map<std::string_view, std::uint32_t> dict_map;
};

// A snapshot serves a request only when its version matches and every wanted path has a column;
// extra columns do no harm.
bool fits(const Snapshot& s, std::uint64_t version,
          std::span<const mapping::FieldDef* const> wanted) {
  if (s.version != version) return false;
  for (const auto* f : wanted) {
    if (!s.cols.contains(f->path)) return false;
  }
  return true;
}

}  // namespace

// Only the cache's own reference is given back; searches that still hold the snapshot keep it
// alive.
IndexCache::~IndexCache() {
  if (current_ != nullptr) Snapshot::release(current_);
}

std::expected<SnapshotRef, Err> IndexCache::acquire(
    store::Collection& coll, const mapping::FieldTable& table, std::uint64_t version,
    std::span<const mapping::FieldDef* const> wanted) {
  SnapshotRef prev;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // After each wake-up the test runs again, because the build that just ended may already fit
      // this request.
      if (current_ != nullptr && fits(*current_, version, wanted)) {
        current_->acquire();
        return SnapshotRef(current_);
      }
      if (!building_) break;
      cond_.wait(lock);
    }
    // From here this thread is the only builder. The reference to the current snapshot keeps
    // prev's column list alive while mu_ is dropped for the store query.
    building_ = true;
    if (current_ != nullptr) {
      current_->acquire();
      prev = SnapshotRef(current_);
    }
  }

  // The store is queried without mu_, so requests that the current snapshot fits are still served
  // while this build runs.
  auto built = build(coll, table, version, wanted, prev.get());
  prev.reset();
  std::lock_guard lock(mu_);
  building_ = false;
  // Waiters are woken whether the build succeeded or failed; after a failure, one of them starts
  // its own build.
  cond_.notify_all();
  if (!built) return std::unexpected(built.error());
  // The old snapshot loses only the cache's reference, and searches holding it keep reading it.
  // The built snapshot starts at count 1, which the returned SnapshotRef takes, so the acquire
  // below makes it 2.
  if (current_ != nullptr) Snapshot::release(current_);
  current_ = *built;
  current_->acquire();  // the cache's own reference
  return SnapshotRef(*built);
}

std::expected<const Snapshot*, Err> IndexCache::build(
    store::Collection& coll, const mapping::FieldTable& table, std::uint64_t version,
    std::span<const mapping::FieldDef* const> wanted, const Snapshot* prev) try {
  // Earlier searches' columns come along, so alternating searches do not rebuild each other
  // out of the cache.
  std::vector<const mapping::FieldDef*> fields(wanted.begin(), wanted.end());
  // Adds a field only when its path is not yet in the list, so prev's columns never duplicate a
  // wanted field.
  auto add = [&](const mapping::FieldDef* f) {
    for (const auto* g : fields) {
      if (g->path == f->path) return;
    }
    fields.push_back(f);
  };
  if (prev != nullptr) {
    for (const auto& [path, col] : prev->cols) {
      if (const auto* f = cacheableField(table, path)) add(f);
    }
  }
  // Repeated fields are read once.
  std::vector<const mapping::FieldDef*> unique;
  for (const auto* f : fields) {
    bool seen = false;
    for (const auto* g : unique) seen = seen || g->path == f->path;
    if (!seen) unique.push_back(f);
  }

  std::vector<std::string_view> names;
  names.reserve(unique.size());
  for (const auto* f : unique) names.push_back(f->col);
  // One row more than a snapshot may hold tells an index that grew past the limit since it
  // was counted from one that fits: a cut snapshot would give wrong totals as exact.
  const std::size_t limit = max_rows;
  auto res = coll.query({.filter = "_seq >= 0",
                         .output_fields = std::span<const std::string_view>(names),
                         .topk = static_cast<std::int32_t>(limit + 1)});
  // The store's error text is left for the caller to read.
  if (!res) return std::unexpected(Err::Engine);
  if (res->count() > limit) return std::unexpected(Err::TooManyRows);
  // The store result is complete here but no column is filled yet, which is the window a test uses
  // to slip in a write or a second search.
  if (on_build != nullptr) on_build();

  // Only this friend class can construct a Snapshot; the unique_ptr frees it if an allocation
  // below throws.
  std::unique_ptr<Snapshot> snap(new Snapshot());
  snap->version = version;
  std::pmr::memory_resource& arena = snap->arena_;
  const std::size_t n = res->count();

  // A document without an id keeps the empty view in its slot.
  std::vector<std::string_view> pks(n);
  std::vector<ColBuilder> builders;
  builders.reserve(unique.size());
  for (const auto* f : unique) builders.emplace_back(arena, *f, n);

  std::pmr::monotonic_buffer_resource scratch;
  for (std::size_t r = 0; r < n; ++r) {
    const store::DocView doc = res->at(r);
    if (auto pk = doc.pk(scratch)) pks[r] = api::jsonutil::copyText(arena, *pk);
    for (auto& b : builders) b.read(arena, scratch, doc, r);
    // Texts already copied into the arena; the scratch only held this document's reads.
    scratch.release();
  }
  // The store result can go once every row is read, because every kept text was copied into the
  // arena.
  res->deinit();

  snap->cols.reserve(builders.size());
  for (const auto& b : builders) {
    // The key is copied into the arena so that it does not depend on the field table's lifetime.
    snap->cols.emplace(api::jsonutil::copyText(arena, b.def->path), b.finish());
  }
  snap->pk_index.reserve(n);
  // A later row with the same id overwrites an earlier one, so a repeated id maps to its last row;
  // rows without an id all share the empty key.
  for (std::size_t r = 0; r < n; ++r) snap->pk_index[pks[r]] = static_cast<std::uint32_t>(r);
  snap->pks = std::move(pks);
  snap->row_count = n;
  // Ownership passes to acquire with the snapshot's starting count of 1.
  return snap.release();
} catch (const std::bad_alloc&) {
  // acquire() must clear building_ and wake the waiting requests whatever happens.
  return std::unexpected(Err::OutOfMemory);
}

namespace {

// Installed before requests are served; chains whatever another module installed first.
[[maybe_unused]] const bool g_installed =
    engine::local::chainAttachmentRelease<&engine::local::IndexState::colcache>();

}  // namespace

// The cache is the colcache attachment of the index state, and its release goes through the chain
// installed by g_installed above.
IndexCache* cacheOf(engine::local::IndexState& st) noexcept {
  return engine::local::attachmentOf<&engine::local::IndexState::colcache>(st);
}

}  // namespace kvl::search::colcache
