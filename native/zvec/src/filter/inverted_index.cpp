#include "filter/inverted_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include <boost/unordered/unordered_flat_map.hpp>

#include "filter/fileio.h"

namespace zvec::filter {

struct InvertedIndex::Impl {
  boost::unordered_flat_map<uint64_t, uint32_t> slot_of;
  std::vector<roaring::Roaring> postings;
  std::vector<uint64_t> key_of;  // slot -> key, for rebuilding the sorted list
  std::vector<uint32_t> free_slots;
  roaring::Roaring empty;

  std::mutex sorted_mu;  // guards sorted
  std::shared_ptr<const SortedKeys> sorted;

  void invalidate() {
    std::lock_guard lock(sorted_mu);
    sorted.reset();
  }
  void clear() {
    slot_of.clear();
    postings.clear();
    key_of.clear();
    free_slots.clear();
    invalidate();
  }
  void addKey(uint64_t key, uint32_t number) {
    auto [it, fresh] = slot_of.try_emplace(key, 0u);
    if (fresh) {
      uint32_t slot;
      if (!free_slots.empty()) {
        slot = free_slots.back();
        free_slots.pop_back();
        key_of[slot] = key;
      } else {
        slot = static_cast<uint32_t>(postings.size());
        postings.emplace_back();
        key_of.push_back(key);
      }
      it->second = slot;
      invalidate();
    }
    postings[it->second].add(number);
  }
  void removeKey(uint64_t key, uint32_t number) {
    auto it = slot_of.find(key);
    if (it == slot_of.end()) return;
    auto& bm = postings[it->second];
    bm.remove(number);
    if (bm.isEmpty()) {
      roaring::Roaring().swap(bm);
      free_slots.push_back(it->second);
      slot_of.erase(it);
      invalidate();
    }
  }
};

namespace {

// Calls fn(key) for the value (or each element) of row `number`; nothing for null.
template <typename Fn>
void forEachKey(const Column& c, uint32_t number, Fn&& fn) {
  if (c.isNull(number)) return;
  switch (c.type()) {
    case ColumnType::String:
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
  if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
  return std::bit_cast<uint64_t>(v);
}
double InvertedIndex::keyAsDouble(uint64_t key) {
  return std::bit_cast<double>(key);
}

void InvertedIndex::build(const Column& column) {
  impl_->clear();
  // Group rows by key first so each bitmap is filled with one sorted bulk add.
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  pairs.reserve(column.size());
  for (uint32_t n = 0; n < column.size(); ++n)
    forEachKey(column, n, [&](uint64_t k) { pairs.emplace_back(k, n); });
  std::sort(pairs.begin(), pairs.end());
  std::vector<uint32_t> run;
  for (size_t i = 0; i < pairs.size();) {
    size_t j = i;
    run.clear();
    while (j < pairs.size() && pairs[j].first == pairs[i].first) run.push_back(pairs[j++].second);
    run.erase(std::unique(run.begin(), run.end()), run.end());
    uint32_t slot = static_cast<uint32_t>(impl_->postings.size());
    impl_->postings.emplace_back();
    impl_->postings.back().addMany(run.size(), run.data());
    impl_->postings.back().runOptimize();
    impl_->key_of.push_back(pairs[i].first);
    impl_->slot_of.emplace(pairs[i].first, slot);
    i = j;
  }
}

void InvertedIndex::remove(const Column& column, uint32_t number) {
  forEachKey(column, number, [&](uint64_t k) { impl_->removeKey(k, number); });
}

void InvertedIndex::add(const Column& column, uint32_t number) {
  forEachKey(column, number, [&](uint64_t k) { impl_->addKey(k, number); });
}

const roaring::Roaring* InvertedIndex::find(uint64_t key) const {
  auto it = impl_->slot_of.find(key);
  return it == impl_->slot_of.end() ? nullptr : &impl_->postings[it->second];
}

std::shared_ptr<const InvertedIndex::SortedKeys> InvertedIndex::sortedKeys() const {
  std::lock_guard lock(impl_->sorted_mu);
  if (!impl_->sorted) {
    auto s = std::make_shared<SortedKeys>();
    if (!isStringKeyed(type_)) {
      std::vector<std::pair<uint64_t, uint32_t>> v(impl_->slot_of.begin(), impl_->slot_of.end());
      if (isFloatKeyed(type_)) {
        // NaN compares with nothing, so it is left out of the ordered list.
        std::erase_if(v, [](const auto& p) { return std::isnan(keyAsDouble(p.first)); });
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
          return keyAsDouble(a.first) < keyAsDouble(b.first);
        });
      } else {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
          return static_cast<int64_t>(a.first) < static_cast<int64_t>(b.first);
        });
      }
      s->keys.reserve(v.size());
      s->slots.reserve(v.size());
      for (auto& [k, slot] : v) {
        s->keys.push_back(k);
        s->slots.push_back(slot);
      }
    }
    impl_->sorted = std::move(s);
  }
  return impl_->sorted;
}

const roaring::Roaring& InvertedIndex::postings(uint32_t slot) const {
  return slot < impl_->postings.size() ? impl_->postings[slot] : impl_->empty;
}
size_t InvertedIndex::distinctKeys() const {
  return impl_->slot_of.size();
}

size_t InvertedIndex::memoryBytes() const {
  size_t n = impl_->slot_of.bucket_count() * 12 + impl_->key_of.capacity() * 8 +
             impl_->postings.capacity() * sizeof(roaring::Roaring);
  for (const auto& p : impl_->postings) n += p.getSizeInBytes(false);
  return n;
}

// ---------------------------------------------------------------------------------------------
// File layout of an index (version 1, host byte order):
//   "ZVFIDX01" 8 bytes magic
//   u32 version = 1, u8 column type, u8 range_opt, u8 wildcard, u8 0
//   u64 K keys, then per key: u64 key, u32 B, B bytes of the bitmap in CRoaring's portable
//   serialisation
//   u64 checksum of everything before it

namespace {
constexpr char kIndexMagic[8] = {'Z', 'V', 'F', 'I', 'D', 'X', '0', '1'};
constexpr uint32_t kIndexVersion = 1;
}  // namespace

Result<void> InvertedIndex::save(const std::string& path) const {
  io::Writer w;
  w.bytes(kIndexMagic, 8);
  w.put<uint32_t>(kIndexVersion);
  w.put<uint8_t>(static_cast<uint8_t>(type_));
  w.put<uint8_t>(options_.range_opt);
  w.put<uint8_t>(options_.wildcard);
  w.put<uint8_t>(0);
  w.put<uint64_t>(impl_->slot_of.size());
  std::string buf;
  for (const auto& [key, slot] : impl_->slot_of) {
    const auto& bm = impl_->postings[slot];
    buf.resize(bm.getSizeInBytes(true));
    bm.write(buf.data(), true);
    w.put<uint64_t>(key);
    w.str(buf);
  }
  io::seal(w.out());
  return io::writeFileAtomic(path, w.out());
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
  uint64_t count = r.get<uint64_t>();
  if (count > r.remaining() / 12) return corrupt("bad key count");
  auto& im = *idx.impl_;
  im.postings.reserve(count);
  im.key_of.reserve(count);
  im.slot_of.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t key = r.get<uint64_t>();
    auto bytes = r.str();
    if (r.failed()) return corrupt("truncated");
    try {
      im.postings.push_back(roaring::Roaring::readSafe(bytes.data(), bytes.size()));
    } catch (const std::exception&) {
      return corrupt("unreadable bitmap");
    }
    im.key_of.push_back(key);
    if (!im.slot_of.emplace(key, static_cast<uint32_t>(i)).second) return corrupt("repeated key");
  }
  if (r.remaining() != 0) return corrupt("trailing bytes");
  return idx;
}

}  // namespace zvec::filter
