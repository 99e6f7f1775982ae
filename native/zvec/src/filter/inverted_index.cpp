/*
 * Maps each distinct key derived from a column's values to the set of rows holding it. A key held
 * by one row stores that row inline in ref_of with kSingle set. A key held by two or more rows
 * points to a roaring bitmap slot in postings, and slots emptied by removals are reused. build
 * fills the index in one sorted pass, add and remove keep it current row by row, and any change to
 * a key's reference drops the cached sorted key list. image, save and load write and read a
 * checksummed file; peek reads only its header.
 */
#include "filter/inverted_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <boost/unordered/unordered_flat_map.hpp>

#include "filter/fileio.h"
#include "filter/mapped_file.h"

namespace zvec::filter {

// A key's reference: a row number with kSingle set, or the slot of its bitmap.
constexpr uint64_t kSingle = uint64_t{1} << 63;

// addKey, removeKey, build and load all keep this invariant: a bitmap referenced from ref_of holds
// at least two rows, and a key that falls to one row goes back to an inline reference.
struct InvertedIndex::Impl {
  // One entry per distinct key (a row each for keys that never repeat): its table grows with
  // the rows, in huge pages once it is large.
  boost::unordered_flat_map<uint64_t, uint64_t, boost::hash<uint64_t>, std::equal_to<uint64_t>,
                            io::HugeAllocator<std::pair<const uint64_t, uint64_t>>>
      ref_of;
  std::vector<roaring::Roaring> postings;  // slots of keys held by two or more rows
  // Holds slots released by freeSlot. newSlot takes them last-in first-out before it grows
  // postings, so a key keeps its slot number while its bitmap lives.
  std::vector<uint32_t> free_slots;

  std::mutex sorted_mu;  // guards sorted
  std::shared_ptr<const SortedKeys> sorted;

  // The cache is dropped rather than patched, and sortedKeys rebuilds it on next use. Callers
  // holding the old shared_ptr keep their snapshot.
  void invalidate() {
    std::lock_guard lock(sorted_mu);
    sorted.reset();
  }
  void clear() {
    ref_of.clear();
    postings.clear();
    free_slots.clear();
    invalidate();
  }
  uint64_t newSlot() {
    if (!free_slots.empty()) {
      uint32_t slot = free_slots.back();
      free_slots.pop_back();
      return slot;
    }
    postings.emplace_back();
    return postings.size() - 1;
  }
  void freeSlot(uint64_t slot) {
    // Swapping in an empty bitmap hands the old contents to the temporary, which releases them
    // when it is destroyed.
    roaring::Roaring().swap(postings[slot]);
    free_slots.push_back(static_cast<uint32_t>(slot));
  }
  void addKey(uint64_t key, uint32_t number) {
    // try_emplace inserts the inline reference only for a new key. For an existing key it leaves
    // the reference to the cases below.
    auto [it, fresh] = ref_of.try_emplace(key, kSingle | number);
    if (fresh) {
      invalidate();
      return;
    }
    uint64_t& ref = it->second;
    if (ref & kSingle) {
      uint32_t other = static_cast<uint32_t>(ref);
      // One row may produce the same key twice (an array holding [3, 3]), so a repeat is ignored.
      if (other == number) return;
      uint64_t slot = newSlot();
      postings[slot].add(other);
      postings[slot].add(number);
      ref = slot;
      invalidate();  // the sorted list caches references
      return;
    }
    // Adding to an existing bitmap keeps its slot, so cached sorted refs stay correct and no
    // invalidation is needed.
    postings[ref].add(number);
  }
  void removeKey(uint64_t key, uint32_t number) {
    auto it = ref_of.find(key);
    if (it == ref_of.end()) return;
    uint64_t& ref = it->second;
    if (ref & kSingle) {
      // Example: row 7 holds [3, 3] and the key's bitmap is {7, 9}. The first call demotes the key
      // to single row 9; the second call finds 9 here and stops.
      if (static_cast<uint32_t>(ref) != number) return;
      ref_of.erase(it);
      invalidate();
      return;
    }
    auto& bm = postings[ref];
    bm.remove(number);
    const uint64_t left = bm.cardinality();
    // Only keys of two or more rows keep a bitmap. With one row left ({4, 9} minus 9) the key goes
    // back to inline row 4; with none it is erased. In both cases the slot is freed.
    if (left > 1) return;
    uint64_t slot = ref;
    if (left == 1)
      ref = kSingle | bm.minimum();
    else
      ref_of.erase(it);
    freeSlot(slot);
    invalidate();
  }
};

namespace {

// Calls fn(key) for the value (or each element) of row `number`; nothing for null.
template <typename Fn>
void forEachKey(const Column& c, uint32_t number, Fn&& fn) {
  // Null rows contribute no keys, so null values never appear in the index.
  if (c.isNull(number)) return;
  switch (c.type()) {
    case ColumnType::String:
      // String values are keyed by their codeData entry, not by their bytes.
      fn(uint64_t{c.codeData()[number]});
      break;
    case ColumnType::Bool:
      fn(InvertedIndex::intKey(c.boolData()[number]));
      break;
    case ColumnType::Int32:
      fn(InvertedIndex::intKey(c.int32Data()[number]));
      break;
    case ColumnType::Int64:
      fn(InvertedIndex::intKey(c.int64Data()[number]));
      break;
    case ColumnType::Float32:
      fn(InvertedIndex::floatKey(c.float32Data()[number]));
      break;
    case ColumnType::Float64:
      fn(InvertedIndex::floatKey(c.float64Data()[number]));
      break;
    case ColumnType::ArrayString: {
      auto s = c.spanData()[number];
      // Array columns yield one key per element of the row's span, repeats included; the callers
      // drop the repeats.
      for (uint32_t i = 0; i < s.len; ++i) fn(uint64_t{c.elemCodeData()[s.begin + i]});
      break;
    }
    case ColumnType::ArrayInt64: {
      auto s = c.spanData()[number];
      for (uint32_t i = 0; i < s.len; ++i)
        fn(InvertedIndex::intKey(c.elemInt64Data()[s.begin + i]));
      break;
    }
    case ColumnType::ArrayDouble: {
      auto s = c.spanData()[number];
      for (uint32_t i = 0; i < s.len; ++i)
        fn(InvertedIndex::floatKey(c.elemDoubleData()[s.begin + i]));
      break;
    }
  }
}

bool isFloatKeyed(ColumnType t) {
  return t == ColumnType::Float32 || t == ColumnType::Float64 || t == ColumnType::ArrayDouble;
}
bool isStringKeyed(ColumnType t) {
  return t == ColumnType::String || t == ColumnType::ArrayString;
}

}  // namespace

InvertedIndex::InvertedIndex(ColumnType type, IndexOptions options)
    : type_(type), options_(options), impl_(std::make_unique<Impl>()) {}
InvertedIndex::~InvertedIndex() = default;
InvertedIndex::InvertedIndex(InvertedIndex&&) noexcept = default;
InvertedIndex& InvertedIndex::operator=(InvertedIndex&&) noexcept = default;

uint64_t InvertedIndex::floatKey(double v) {
  if (v == 0) v = 0;  // -0 and +0 are equal values and must share one key
  // Every NaN, whatever its sign and payload bits, becomes one quiet NaN and therefore one key.
  if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
  return std::bit_cast<uint64_t>(v);
}
double InvertedIndex::keyAsDouble(uint64_t key) {
  return std::bit_cast<double>(key);
}

void InvertedIndex::build(const Column& column) {
  // Rebuilds from nothing; clear also drops the sorted cache and the free slots.
  impl_->clear();
  // Group rows by key first so each bitmap is filled with one sorted bulk add.
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  pairs.reserve(column.size());
  for (uint32_t n = 0; n < column.size(); ++n)
    forEachKey(column, n, [&](uint64_t k) { pairs.emplace_back(k, n); });
  // Sorting by (key, row) puts each key's rows together in ascending order, which both unique and
  // addMany rely on.
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint32_t> run;
  impl_->ref_of.reserve(pairs.size());
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i;
    run.clear();
    while (j < pairs.size() && pairs[j].first == pairs[i].first) run.push_back(pairs[j++].second);
    // Repeated elements of one row give equal pairs. For example, row 7 with [3, 3] yields (3, 7)
    // twice and ends as a single-row key.
    run.erase(std::unique(run.begin(), run.end()), run.end());
    if (run.size() == 1) {
      impl_->ref_of.emplace(pairs[i].first, kSingle | run[0]);
    } else {
      uint64_t slot = impl_->postings.size();
      impl_->postings.emplace_back();
      impl_->postings.back().addMany(run.size(), run.data());
      impl_->postings.back().runOptimize();
      impl_->ref_of.emplace(pairs[i].first, slot);
    }
    i = j;
  }
}

void InvertedIndex::remove(const Column& column, uint32_t number) {
  // Reads the row's keys from `column`, so it must be called while the column still holds the
  // values being removed.
  forEachKey(column, number, [&](uint64_t k) { impl_->removeKey(k, number); });
}

void InvertedIndex::add(const Column& column, uint32_t number) {
  forEachKey(column, number, [&](uint64_t k) { impl_->addKey(k, number); });
}

InvertedIndex::Rows InvertedIndex::rowsOf(uint64_t ref) const {
  Rows r;
  if (ref & kSingle) {
    r.single = static_cast<uint32_t>(ref);
    r.has_single = true;
  } else if (ref < impl_->postings.size()) {
    r.bitmap = &impl_->postings[ref];
  }
  return r;
}

InvertedIndex::Rows InvertedIndex::rows(uint64_t key) const {
  auto it = impl_->ref_of.find(key);
  return it == impl_->ref_of.end() ? Rows{} : rowsOf(it->second);
}

const roaring::Roaring* InvertedIndex::find(uint64_t key) const {
  Rows r = rows(key);
  if (r.bitmap || !r.has_single) return r.bitmap;
  // A single row is returned in a per-thread bitmap. The pointer stays valid only until the next
  // find call on the same thread.
  thread_local roaring::Roaring scratch;
  scratch = roaring::Roaring();
  scratch.add(r.single);
  return &scratch;
}

std::shared_ptr<const InvertedIndex::SortedKeys> InvertedIndex::sortedKeys() const {
  std::lock_guard lock(impl_->sorted_mu);
  // The list is built on first use under the mutex, then shared until a change invalidates it.
  if (!impl_->sorted) {
    auto s = std::make_shared<SortedKeys>();
    // String-keyed columns get an empty list, since their keys are codes.
    if (!isStringKeyed(type_)) {
      std::vector<std::pair<uint64_t, uint64_t>> v(impl_->ref_of.begin(), impl_->ref_of.end());
      if (isFloatKeyed(type_)) {
        // NaN compares with nothing, so it is left out of the ordered list.
        std::erase_if(v, [](const auto& p) { return std::isnan(keyAsDouble(p.first)); });
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
          return keyAsDouble(a.first) < keyAsDouble(b.first);
        });
      } else {
        // Integer keys are ordered by their bits read as int64.
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
          return static_cast<int64_t>(a.first) < static_cast<int64_t>(b.first);
        });
      }
      s->keys.reserve(v.size());
      s->refs.reserve(v.size());
      for (auto& [k, ref] : v) {
        s->keys.push_back(k);
        s->refs.push_back(ref);
      }
    }
    impl_->sorted = std::move(s);
  }
  return impl_->sorted;
}

size_t InvertedIndex::distinctKeys() const {
  return impl_->ref_of.size();
}

// An estimate: table buckets, vector capacities, and each bitmap's size from
// getSizeInBytes(false).
size_t InvertedIndex::memoryBytes() const {
  size_t n = impl_->ref_of.bucket_count() * 17 +
             impl_->postings.capacity() * sizeof(roaring::Roaring) +
             impl_->free_slots.capacity() * 4;
  for (const auto& p : impl_->postings) n += p.getSizeInBytes(false);
  return n;
}

// ---------------------------------------------------------------------------------------------
// File layout of an index (version 1, host byte order):
//   "ZVFIDX01" 8 bytes magic
//   u32 version = 2, u8 column type, u8 range_opt, u8 wildcard, u8 0
//   u64 K keys, then per key: u64 key, u32 B, then either B bytes of the bitmap in CRoaring's
//   portable serialisation, or, when B = 0xFFFFFFFF, the u32 row number of a key held by one row
//   u64 checksum of everything before it

namespace {
constexpr char kIndexMagic[8] = {'Z', 'V', 'F', 'I', 'D', 'X', '0', '1'};
constexpr uint32_t kIndexVersion = 2;
constexpr uint32_t kSingleMark = 0xFFFFFFFF;
}  // namespace

Result<void> InvertedIndex::save(const std::string& path, bool synced) const {
  // The whole image is built in memory first. An unsynced save is durable only after a later
  // io::syncFilesystem.
  const std::string bytes = image();
  return synced ? io::writeFileAtomic(path, bytes) : io::writeFileUnsynced(path, bytes);
}

std::string InvertedIndex::image() const {
  io::Writer w;
  w.bytes(kIndexMagic, 8);
  w.put<uint32_t>(kIndexVersion);
  w.put<uint8_t>(static_cast<uint8_t>(type_));
  w.put<uint8_t>(options_.range_opt);
  w.put<uint8_t>(options_.wildcard);
  w.put<uint8_t>(0);
  w.put<uint64_t>(impl_->ref_of.size());
  std::string buf;
  // Keys are written in hash-table order, not sorted, and load rejects repeats. Each bitmap uses
  // the portable serialisation that readSafe reads back, prefixed by its u32 length through w.str.
  for (const auto& [key, ref] : impl_->ref_of) {
    w.put<uint64_t>(key);
    if (ref & kSingle) {
      w.put<uint32_t>(kSingleMark);
      w.put<uint32_t>(static_cast<uint32_t>(ref));
      continue;
    }
    const auto& bm = impl_->postings[ref];
    buf.resize(bm.getSizeInBytes(true));
    bm.write(buf.data(), true);
    w.str(buf);
  }
  io::seal(w.out());
  return std::move(w.out());
}

Result<InvertedIndex> InvertedIndex::peek(const std::string& path) {
  // Reads 16 bytes: magic, u32 version, type, range_opt, wildcard and the pad byte, in the order
  // image writes them.
  char head[16];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(errno == ENOENT ? Errc::NotFound : Errc::IoError,
                "cannot open " + path + ": " + std::strerror(errno));
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  // Only the header is checked; the checksum and keys are not read, so a file that peek accepts
  // can still fail load.
  if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, kIndexMagic, 8) != 0)
    return fail(Errc::Corruption, "index file " + path + ": bad header");
  uint32_t version;
  std::memcpy(&version, head + 8, 4);
  const auto type = static_cast<uint8_t>(head[12]);
  if (version != kIndexVersion || type > static_cast<uint8_t>(ColumnType::ArrayDouble))
    return fail(Errc::Corruption, "index file " + path + ": bad header");
  IndexOptions opts;
  opts.range_opt = head[13] != 0;
  opts.wildcard = head[14] != 0;
  return InvertedIndex(static_cast<ColumnType>(type), opts);
}

Result<InvertedIndex> InvertedIndex::load(const std::string& path) {
  auto file = io::readFile(path);
  if (!file) return std::unexpected(file.error());
  auto body = io::unseal(*file, path);
  if (!body) return std::unexpected(body.error());
  auto corrupt = [&](std::string_view what) {
    return fail(Errc::Corruption, "index file " + path + ": " + std::string(what));
  };
  io::Reader r(*body);
  if (r.take(8) != std::string_view(kIndexMagic, 8)) return corrupt("bad magic");
  if (r.get<uint32_t>() != kIndexVersion) return corrupt("unsupported version");
  auto type = r.get<uint8_t>();
  if (type > static_cast<uint8_t>(ColumnType::ArrayDouble)) return corrupt("bad type");
  IndexOptions opts;
  opts.range_opt = r.get<uint8_t>() != 0;
  opts.wildcard = r.get<uint8_t>() != 0;
  r.get<uint8_t>();
  InvertedIndex idx(static_cast<ColumnType>(type), opts);
  // Each key needs at least 12 bytes (a u64 key plus a u32 length or mark). With 120 bytes
  // remaining, more than 10 keys cannot fit, and the check also bounds the reserve below.
  uint64_t count = r.get<uint64_t>();
  if (count > r.remaining() / 12) return corrupt("bad key count");
  auto& im = *idx.impl_;
  im.ref_of.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t key = r.get<uint64_t>();
    uint32_t len = r.get<uint32_t>();
    uint64_t ref;
    if (len == kSingleMark) {
      ref = kSingle | r.get<uint32_t>();
    } else {
      auto bytes = r.take(len);
      if (r.failed()) return corrupt("truncated");
      try {
        im.postings.push_back(roaring::Roaring::readSafe(bytes.data(), bytes.size()));
      } catch (const std::exception&) {
        return corrupt("unreadable bitmap");
      }
      // Enforces the at-least-two-rows invariant that removeKey relies on when it demotes or frees
      // slots.
      if (im.postings.back().cardinality() < 2) return corrupt("bitmap of fewer than two rows");
      ref = im.postings.size() - 1;
    }
    // Catches a short file in the single-row branch, where get returns 0 and only sets the failed
    // flag.
    if (r.failed()) return corrupt("truncated");
    if (!im.ref_of.emplace(key, ref).second) return corrupt("repeated key");
  }
  // The body must end exactly after the last key.
  if (r.remaining() != 0) return corrupt("trailing bytes");
  return idx;
}

}  // namespace zvec::filter
