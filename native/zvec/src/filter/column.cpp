/*
 * Stores one typed column of a filter table in memory, indexed by row number, with a presence
 * bitmap marking rows that hold a value, and writes it to or reads it from a checksummed file.
 * String rows live either in a reference-counted StringDict, one code per row, or in the plain
 * layout, where each row is a span into an append-only TextHeap; after a version-2 load, the first
 * frozen_n_ rows read straight from the mapped file instead. Array columns keep every row's
 * elements in one flat vector addressed by per-row spans, and replaced elements count as garbage
 * until compaction. Setters grow storage with growTo, release the old value, write, then mark the
 * row present. loadFile checks every count and offset before trusting it.
 */
#include "filter/column.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <deque>
#include <limits>
#include <mutex>

#include <boost/unordered/unordered_flat_map.hpp>

#include "filter/fileio.h"

namespace zvec::filter {

// ---------------------------------------------------------------------------------------------
// StringDict

struct StringDict::Impl {
  // A deque never moves its elements, so the map's views into them stay valid.
  std::deque<std::string> texts;
  // Reference count per code, indexed by code. A count of 0 marks a free slot, and the vector's
  // size is the dictionary's capacity.
  std::vector<uint32_t> refs;
  // Codes whose count fell to 0; acquire reuses the last one before appending a new code.
  std::vector<uint32_t> free_codes;
  // Maps text to code for live entries only. Its keys view strings in `texts`, so an entry must be
  // erased before its text is cleared.
  boost::unordered_flat_map<std::string_view, uint32_t> by_text;
  // Number of codes with a nonzero count.
  uint32_t live = 0;

  std::mutex sorted_mu;  // guards sorted
  // Live codes in text order, built lazily by sorted(). Adding a new text or freeing one drops it,
  // and readers holding the old pointer keep their copy.
  std::shared_ptr<const std::vector<uint32_t>> sorted;

  void invalidate() {
    std::lock_guard lock(sorted_mu);
    sorted.reset();
  }
};

StringDict::StringDict() : impl_(std::make_unique<Impl>()) {}
StringDict::~StringDict() = default;

uint32_t StringDict::capacity() const {
  return static_cast<uint32_t>(impl_->refs.size());
}
uint32_t StringDict::live() const {
  return impl_->live;
}
std::string_view StringDict::text(uint32_t code) const {
  return code < impl_->texts.size() ? std::string_view(impl_->texts[code]) : std::string_view();
}
uint32_t StringDict::refs(uint32_t code) const {
  return code < impl_->refs.size() ? impl_->refs[code] : 0;
}
uint32_t StringDict::find(std::string_view text) const {
  auto it = impl_->by_text.find(text);
  return it == impl_->by_text.end() ? kNone : it->second;
}

std::shared_ptr<const std::vector<uint32_t>> StringDict::sorted() const {
  // Rebuilds only after invalidation, from every code with a nonzero count sorted by text; for
  // example, live "b" (code 0) and "a" (code 1) give {1, 0}.
  std::lock_guard lock(impl_->sorted_mu);
  if (!impl_->sorted) {
    auto v = std::make_shared<std::vector<uint32_t>>();
    v->reserve(impl_->live);
    for (uint32_t c = 0; c < impl_->refs.size(); ++c)
      if (impl_->refs[c] != 0) v->push_back(c);
    const auto& texts = impl_->texts;
    std::sort(v->begin(), v->end(), [&](uint32_t a, uint32_t b) { return texts[a] < texts[b]; });
    impl_->sorted = std::move(v);
  }
  return impl_->sorted;
}

uint32_t StringDict::acquire(std::string_view text) {
  auto& d = *impl_;
  auto it = d.by_text.find(text);
  // A known text only gains a reference. Its code and the sorted order are unchanged, so nothing
  // is invalidated.
  if (it != d.by_text.end()) {
    if (d.refs[it->second]++ == 0) ++d.live;
    return it->second;
  }
  uint32_t code;
  if (!d.free_codes.empty()) {
    code = d.free_codes.back();
    d.free_codes.pop_back();
    // The reused slot was emptied by release, so assign refills it.
    d.texts[code].assign(text);
  } else {
    code = static_cast<uint32_t>(d.texts.size());
    d.texts.emplace_back(text);
    d.refs.push_back(0);
  }
  d.refs[code] = 1;
  ++d.live;
  // The key views the stored copy rather than `text`, which need not outlive the call.
  d.by_text.emplace(std::string_view(d.texts[code]), code);
  d.invalidate();
  return code;
}

void StringDict::release(uint32_t code) {
  auto& d = *impl_;
  // Out-of-range or already free codes are ignored, so an extra release cannot drive a count below
  // zero.
  if (code >= d.refs.size() || d.refs[code] == 0) return;
  if (--d.refs[code] != 0) return;
  --d.live;
  // The map entry goes first, because its key views the string that is emptied next.
  d.by_text.erase(std::string_view(d.texts[code]));
  // Swapping with an empty string frees the buffer, which clear() would keep.
  std::string().swap(d.texts[code]);
  d.free_codes.push_back(code);
  d.invalidate();
}

size_t StringDict::memoryBytes() const {
  // This is an estimate: 4 bytes per count and free code, one std::string per slot, a view plus 8
  // bytes per map bucket, and a separate buffer only for texts longer than 15 bytes, which are
  // counted as heap storage.
  size_t n = impl_->refs.capacity() * 4 + impl_->free_codes.capacity() * 4 +
             impl_->texts.size() * sizeof(std::string) +
             impl_->by_text.bucket_count() * (sizeof(std::string_view) + 8);
  for (const auto& t : impl_->texts)
    if (t.capacity() > 15) n += t.capacity() + 1;
  return n;
}

// ---------------------------------------------------------------------------------------------
// TextHeap

uint64_t TextHeap::append(std::string_view v) {
  // A text larger than the room left opens a chunk of at least max(next_, text size), and next_
  // then doubles up to kLargestChunk. For example, with next_ 4096 a 10000-byte text gets a chunk
  // of at least 10000 bytes.
  if (v.size() > room_) {
    // A new chunk; what is left of the last one stays unused. It is filled before the next
    // one is taken, so its pages are put in place at once.
    chunks_.reserve(chunks_.size() + 1);
    size_t size = 0;
    auto* p = static_cast<char*>(io::takeBlock(std::max(next_, v.size()), true, &size));
    chunks_.emplace_back(p, size);
    capacity_ += size;
    used_ = 0;
    room_ = size;
    next_ = std::min(next_ * 2, kLargestChunk);
  }
  // The chunk index sits above kOffsetBits and the offset within the chunk below it; chunk 2 at
  // offset 100 gives (2 << kOffsetBits) | 100.
  const uint64_t locator = (uint64_t{chunks_.size() - 1} << kOffsetBits) | used_;
  if (!v.empty()) std::memcpy(chunks_.back().p + used_, v.data(), v.size());
  used_ += v.size();
  room_ -= v.size();
  bytes_ += v.size();
  return locator;
}

// ---------------------------------------------------------------------------------------------
// Column

namespace {
// No compaction is tried below 65536 garbage elements, and above that garbage must also be at
// least half of all elements.
constexpr uint64_t kArrayCompactMin = 1u << 16;
// Below this many rows a dictionary costs nothing worth saving.
constexpr uint64_t kPlainMinRows = 64;
}  // namespace

Column::Column(ColumnType type, bool nullable)
    : type_(type), nullable_(nullable), dict_(std::make_unique<StringDict>()) {}
Column::~Column() = default;
Column::Column(Column&&) noexcept = default;
Column& Column::operator=(Column&&) noexcept = default;

void Column::growTo(uint32_t number) {
  // Rows already inside the column need no growth.
  if (number < size_) return;
  // Row numbers start at 0, so holding row `number` needs number + 1 rows; row 100 gives 101 rows
  // and 2 presence words.
  uint32_t n = number + 1;
  // vector::resize grows capacity geometrically, so a run of appends costs amortised O(1).
  present_.resize((static_cast<size_t>(n) + 63) / 64, 0);
  switch (type_) {
    case ColumnType::String:
      // In the plain layout spans_ covers only rows past the frozen ones, hence n - frozen_n_
      // entries.
      if (plain_)
        spans_.resize(n - frozen_n_);
      else
        codes_.resize(n, 0);
      break;
    case ColumnType::Bool:
      b_.resize(n, 0);
      break;
    case ColumnType::Int32:
      i32_.resize(n, 0);
      break;
    case ColumnType::Int64:
      i64_.resize(n, 0);
      break;
    case ColumnType::Float32:
      f32_.resize(n, 0);
      break;
    case ColumnType::Float64:
      f64_.resize(n, 0);
      break;
    case ColumnType::ArrayString:
    case ColumnType::ArrayInt64:
    case ColumnType::ArrayDouble:
      spans_.resize(n);
      break;
  }
  size_ = n;
}

void Column::markPresent(uint32_t number, bool on) {
  // Row n is bit n % 64 of word n / 64, so row 70 is bit 6 of word 1.
  uint64_t bit = uint64_t{1} << (number & 63);
  if (on)
    present_[number >> 6] |= bit;
  else
    present_[number >> 6] &= ~bit;
}

// Gives back what a row holds: dictionary references, or heap bytes and array elements counted as
// garbage. Null rows hold nothing, and frozen plain rows keep their bytes in the file. Setters
// call it before writing the row's new value.
void Column::releaseLocked(uint32_t number) {
  if (isNull(number)) return;
  switch (type_) {
    case ColumnType::String:
      if (!plain_) {
        dict_->release(codes_[number]);
      } else if (number >= frozen_n_) {
        // In the plain layout garbage_elems_ counts heap bytes; for arrays it counts elements.
        garbage_elems_ += spans_[number - frozen_n_].len;
        spans_[number - frozen_n_] = {};
      }
      break;
    case ColumnType::ArrayString: {
      const Span s = spans_[number];
      for (uint32_t i = 0; i < s.len; ++i) dict_->release(elem_codes_[s.begin + i]);
      garbage_elems_ += s.len;
      spans_[number] = {};
      break;
    }
    case ColumnType::ArrayInt64:
    case ColumnType::ArrayDouble:
      garbage_elems_ += spans_[number].len;
      spans_[number] = {};
      break;
    default:
      break;
  }
}

void Column::maybeCompactArrays() {
  size_t total = type_ == ColumnType::ArrayString  ? elem_codes_.size()
                 : type_ == ColumnType::ArrayInt64 ? elem_i64_.size()
                                                   : elem_f64_.size();
  // For example, 70000 garbage of 100000 elements compacts, while 70000 of 200000 or 1000 of 1500
  // does not.
  if (garbage_elems_ < kArrayCompactMin || garbage_elems_ * 2 < total) return;
  auto compact = [&](auto& elems) {
    std::remove_reference_t<decltype(elems)> fresh;
    fresh.reserve(total - garbage_elems_);
    // Copies each present row's elements into a fresh vector in row order and repoints its span;
    // null rows are skipped.
    for (uint32_t n = 0; n < size_; ++n) {
      Span& s = spans_[n];
      if (isNull(n)) continue;
      uint64_t b = fresh.size();
      fresh.insert(fresh.end(), elems.begin() + static_cast<ptrdiff_t>(s.begin),
                   elems.begin() + static_cast<ptrdiff_t>(s.begin + s.len));
      s.begin = b;
    }
    elems.swap(fresh);
  };
  if (type_ == ColumnType::ArrayString) compact(elem_codes_);
  if (type_ == ColumnType::ArrayInt64) compact(elem_i64_);
  if (type_ == ColumnType::ArrayDouble) compact(elem_f64_);
  garbage_elems_ = 0;
}

void Column::maybeCompactHeap() {
  // The thresholds are the same as for arrays, measured in bytes against the heap's total.
  if (garbage_elems_ < kArrayCompactMin || garbage_elems_ * 2 < heap_.bytes()) return;
  TextHeap fresh;
  // Only unfrozen rows live in heap_; frozen rows stay in the file.
  for (uint32_t n = frozen_n_; n < size_; ++n) {
    Span& s = spans_[n - frozen_n_];
    if (isNull(n)) {
      s = {};
      continue;
    }
    // Reads the old text through its locator and length, then stores the new locator.
    s.begin = fresh.append(heap_.at(s.begin, s.len));
  }
  heap_ = std::move(fresh);
  garbage_elems_ = 0;
}

// Rebuilds spans_ and heap_ with every non-null row's text, in row order, from `textOf`, which
// may read the layout being replaced: the new one is swapped in only when complete.
template <class TextOf>
void Column::layOutPlain(TextOf textOf) {
  // Sized to all rows, frozen ones included, since the new layout has no frozen part.
  Rows<Span> spans(size_);
  TextHeap heap;
  for (uint32_t n = 0; n < size_; ++n) {
    if (isNull(n)) continue;
    const std::string_view v = textOf(n);
    spans[n] = {heap.append(v), static_cast<uint32_t>(v.size())};
  }
  spans_.swap(spans);
  heap_ = std::move(heap);
  garbage_elems_ = 0;
}

void Column::thawPlain() {
  // Copies every frozen row out of the mapped file so that any row may be rewritten. Afterwards
  // spans_ covers all rows and the mapping is dropped.
  if (frozen_n_ == 0) return;
  // plainAt still reads the old frozen bytes and spans here, which stay in place until layOutPlain
  // swaps.
  layOutPlain([this](uint32_t n) { return plainAt(n); });
  frozen_n_ = 0;
  frozen_off_ = frozen_bytes_ = nullptr;
  file_.reset();
}

// Every present row's text is acquired into the dictionary before the heap and file are dropped,
// since plainAt reads from them.
void Column::useDictionary() {
  if (!plain_) return;
  Rows<uint32_t> codes(size_, 0);
  for (uint32_t n = 0; n < size_; ++n)
    if (!isNull(n)) codes[n] = dict_->acquire(plainAt(n));
  codes_.swap(codes);
  plain_ = false;
  frozen_n_ = 0;
  frozen_off_ = frozen_bytes_ = nullptr;
  file_.reset();
  Rows<Span>().swap(spans_);
  heap_ = TextHeap();
  garbage_elems_ = 0;
}

bool Column::usePlainIfDistinct() {
  if (plain_) return true;
  // The switch happens only when writesPlain(true) agrees. Texts are read through the old
  // dictionary before it is replaced by an empty one.
  if (!writesPlain(/*allow_plain=*/true)) return false;
  layOutPlain([this](uint32_t n) { return dict_->text(codes_[n]); });
  frozen_n_ = 0;
  frozen_off_ = frozen_bytes_ = nullptr;
  Rows<uint32_t>().swap(codes_);
  dict_ = std::make_unique<StringDict>();
  plain_ = true;
  return true;
}

bool Column::writesPlain(bool allow_plain) const {
  if (type_ != ColumnType::String) return false;
  if (plain_) return true;
  if (!allow_plain) return false;
  // Mostly distinct texts: a dictionary would hold one entry per row anyway.
  uint64_t present = 0;
  // For example, 100 present rows with 60 live texts gives 120 > 100, so plain; 50 live texts
  // gives 100, not greater, so the dictionary stays. Under 64 present rows the dictionary always
  // stays.
  for (uint64_t w : present_) present += static_cast<uint64_t>(std::popcount(w));
  return present >= kPlainMinRows && uint64_t{dict_->live()} * 2 > present;
}

void Column::setNull(uint32_t number) {
  if (number >= size_) return;  // already null
  // Releases before clearing the bit, since releaseLocked skips rows it already sees as null.
  releaseLocked(number);
  markPresent(number, false);
  // Null rows keep a zero value so that scans may test values before presence.
  switch (type_) {
    case ColumnType::String:
      if (!plain_) codes_[number] = 0;
      break;
    case ColumnType::Bool:
      b_[number] = 0;
      break;
    case ColumnType::Int32:
      i32_[number] = 0;
      break;
    case ColumnType::Int64:
      i64_[number] = 0;
      break;
    case ColumnType::Float32:
      f32_[number] = 0;
      break;
    case ColumnType::Float64:
      f64_[number] = 0;
      break;
    default:
      break;
  }
  // Nulling can add garbage, so each layout checks its compaction threshold.
  if (isArray(type_)) maybeCompactArrays();
  if (plain_) maybeCompactHeap();
}

void Column::setString(uint32_t number, std::string_view v) {
  assert(type_ == ColumnType::String);
  if (plain_) {
    if (number < frozen_n_) thawPlain();  // rare: rows are written once, then retired
    growTo(number);
    releaseLocked(number);
    // spans_ is offset by frozen_n_; the thaw above has set it to 0 when a frozen row was written.
    spans_[number - frozen_n_] = {heap_.append(v), static_cast<uint32_t>(v.size())};
    markPresent(number, true);
    maybeCompactHeap();
    return;
  }
  growTo(number);
  // Acquire before release so that rewriting the same text never frees and re-adds it.
  uint32_t code = dict_->acquire(v);
  releaseLocked(number);
  codes_[number] = code;
  markPresent(number, true);
}

void Column::setBool(uint32_t number, bool v) {
  assert(type_ == ColumnType::Bool);
  growTo(number);
  b_[number] = v ? 1 : 0;
  markPresent(number, true);
}

// Int32 columns truncate through static_cast, so callers must keep `v` in int32 range as set does.
void Column::setInt(uint32_t number, int64_t v) {
  growTo(number);
  if (type_ == ColumnType::Int32)
    i32_[number] = static_cast<int32_t>(v);
  else
    i64_[number] = v;
  markPresent(number, true);
}

void Column::setFloat(uint32_t number, double v) {
  growTo(number);
  // A Float32 column narrows to the nearest float, so 0.1 reads back as about 0.100000001.
  if (type_ == ColumnType::Float32)
    f32_[number] = static_cast<float>(v);
  else
    f64_[number] = v;
  markPresent(number, true);
}

void Column::setStringArray(uint32_t number, std::span<const std::string_view> v) {
  assert(type_ == ColumnType::ArrayString);
  growTo(number);
  std::vector<uint32_t> codes;
  codes.reserve(v.size());
  // All new codes are acquired before the old ones are released, so rewriting the same texts keeps
  // their counts above zero and their codes stable.
  for (auto s : v) codes.push_back(dict_->acquire(s));
  releaseLocked(number);
  // New elements are appended at the end, and the old ones stay behind as garbage until
  // compaction.
  spans_[number] = {elem_codes_.size(), static_cast<uint32_t>(codes.size())};
  elem_codes_.insert(elem_codes_.end(), codes.begin(), codes.end());
  markPresent(number, true);
  maybeCompactArrays();
}

void Column::setInt64Array(uint32_t number, std::span<const int64_t> v) {
  assert(type_ == ColumnType::ArrayInt64);
  growTo(number);
  releaseLocked(number);
  spans_[number] = {elem_i64_.size(), static_cast<uint32_t>(v.size())};
  elem_i64_.insert(elem_i64_.end(), v.begin(), v.end());
  markPresent(number, true);
  maybeCompactArrays();
}

void Column::setDoubleArray(uint32_t number, std::span<const double> v) {
  assert(type_ == ColumnType::ArrayDouble);
  growTo(number);
  releaseLocked(number);
  spans_[number] = {elem_f64_.size(), static_cast<uint32_t>(v.size())};
  elem_f64_.insert(elem_f64_.end(), v.begin(), v.end());
  markPresent(number, true);
  maybeCompactArrays();
}

Result<void> Column::set(uint32_t number, const ValueRef& value) {
  // UINT32_MAX is refused because growTo would compute number + 1 = 0 rows.
  if (number == UINT32_MAX) return fail(Errc::InvalidArgument, "row number out of range");
  auto mismatch = [&]() {
    return fail(Errc::TypeMismatch,
                std::string("value does not fit a column of type ") + std::string(typeName(type_)));
  };
  // monostate means null for every column type.
  if (std::holds_alternative<std::monostate>(value)) {
    setNull(number);
    return {};
  }
  switch (type_) {
    case ColumnType::String:
      if (auto* s = std::get_if<std::string_view>(&value))
        return setString(number, *s), Result<void>{};
      return mismatch();
    case ColumnType::Bool:
      if (auto* b = std::get_if<bool>(&value)) return setBool(number, *b), Result<void>{};
      return mismatch();
    case ColumnType::Int32:
    case ColumnType::Int64: {
      int64_t v;
      if (auto* a = std::get_if<int32_t>(&value))
        v = *a;
      else if (auto* b = std::get_if<int64_t>(&value))
        v = *b;
      else
        return mismatch();
      // An int64 of 3000000000 into an Int32 column is a mismatch, not a truncation.
      if (type_ == ColumnType::Int32 &&
          (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()))
        return mismatch();
      setInt(number, v);
      return {};
    }
    case ColumnType::Float32:
    case ColumnType::Float64:
      if (auto* f = std::get_if<float>(&value)) return setFloat(number, *f), Result<void>{};
      if (auto* d = std::get_if<double>(&value)) return setFloat(number, *d), Result<void>{};
      return mismatch();
    case ColumnType::ArrayString:
      if (auto* s = std::get_if<std::span<const std::string_view>>(&value))
        return setStringArray(number, *s), Result<void>{};
      return mismatch();
    case ColumnType::ArrayInt64:
      if (auto* s = std::get_if<std::span<const int64_t>>(&value))
        return setInt64Array(number, *s), Result<void>{};
      return mismatch();
    case ColumnType::ArrayDouble:
      if (auto* s = std::get_if<std::span<const double>>(&value))
        return setDoubleArray(number, *s), Result<void>{};
      return mismatch();
  }
  // Reached only when type_ holds a value outside the enum.
  return mismatch();
}

std::optional<std::string_view> Column::getString(uint32_t number) const {
  if (type_ != ColumnType::String || isNull(number)) return std::nullopt;
  return stringAt(number);
}
std::optional<bool> Column::getBool(uint32_t number) const {
  if (type_ != ColumnType::Bool || isNull(number)) return std::nullopt;
  return b_[number] != 0;
}
std::optional<int32_t> Column::getInt32(uint32_t number) const {
  if (type_ != ColumnType::Int32 || isNull(number)) return std::nullopt;
  return i32_[number];
}
std::optional<int64_t> Column::getInt64(uint32_t number) const {
  if (isNull(number)) return std::nullopt;
  // Int32 columns widen here, so getInt64 serves both integer types, while getInt32 rejects Int64
  // columns.
  if (type_ == ColumnType::Int64) return i64_[number];
  if (type_ == ColumnType::Int32) return i32_[number];
  return std::nullopt;
}
std::optional<float> Column::getFloat32(uint32_t number) const {
  if (type_ != ColumnType::Float32 || isNull(number)) return std::nullopt;
  return f32_[number];
}
std::optional<double> Column::getFloat64(uint32_t number) const {
  if (isNull(number)) return std::nullopt;
  // Float32 widens to double here in the same way.
  if (type_ == ColumnType::Float64) return f64_[number];
  if (type_ == ColumnType::Float32) return f32_[number];
  return std::nullopt;
}
std::optional<std::span<const int64_t>> Column::getInt64Array(uint32_t number) const {
  if (type_ != ColumnType::ArrayInt64 || isNull(number)) return std::nullopt;
  const Span s = spans_[number];
  // The span views the element vector, which a later set may reallocate or compact.
  return std::span<const int64_t>(elem_i64_.data() + s.begin, s.len);
}
std::optional<std::span<const double>> Column::getDoubleArray(uint32_t number) const {
  if (type_ != ColumnType::ArrayDouble || isNull(number)) return std::nullopt;
  const Span s = spans_[number];
  return std::span<const double>(elem_f64_.data() + s.begin, s.len);
}
std::optional<std::vector<std::string_view>> Column::getStringArray(uint32_t number) const {
  if (type_ != ColumnType::ArrayString || isNull(number)) return std::nullopt;
  const Span s = spans_[number];
  std::vector<std::string_view> out;
  out.reserve(s.len);
  // The views point into dictionary text and stay valid while the row holds its references.
  for (uint32_t i = 0; i < s.len; ++i) out.push_back(dict_->text(elem_codes_[s.begin + i]));
  return out;
}

size_t Column::memoryBytes() const {
  size_t n = present_.capacity() * 8 + i64_.capacity() * 8 + i32_.capacity() * 4 +
             f64_.capacity() * 8 + f32_.capacity() * 4 + b_.capacity() + codes_.capacity() * 4 +
             spans_.capacity() * sizeof(Span) + elem_codes_.capacity() * 4 +
             elem_i64_.capacity() * 8 + elem_f64_.capacity() * 8;
  // Dictionary and heap sizes count only for types that use them; a plain column also counts its
  // mapped file.
  if (type_ == ColumnType::String || type_ == ColumnType::ArrayString) n += dict_->memoryBytes();
  if (plain_) n += heap_.capacity() + (file_ ? file_->size() : 0);
  return n;
}

// ---------------------------------------------------------------------------------------------
// File layout of a column (version 1, host byte order, little-endian in practice):
//   "ZVFCOL01"            8 bytes magic
//   u32 version = 1, u8 type (ColumnType), u8 nullable, u16 0, u32 size (rows)
//   u64 presence words W, then W u64 words (bit n set = row n holds a value)
//   payload by type:
//     Bool: size bytes; Int32/Float32: size x 4 bytes; Int64/Float64: size x 8 bytes
//     String: dictionary, then size x u32 codes
//     ArrayString: dictionary, size x u32 lengths, u64 E, E x u32 codes
//     ArrayInt64 / ArrayDouble: size x u32 lengths, u64 E, E x 8 bytes
//   dictionary: u32 C code slots, then per code u32 length + bytes (free slots are empty);
//               reference counts are recounted from the codes on load
//   u64 checksum of everything before it
// Arrays are written compacted, in row order.
//
// Version 2 is the plain layout of a String column, the same but for its payload:
//   (size + 1) x u64 offsets (row n's text is bytes[offsets[n], offsets[n + 1]); a null row
//   has an empty range), then the bytes. It loads without copying (see Column::plain()).
// Version 1 files stay byte for byte what they were; a reader takes both.

namespace {
constexpr char kColumnMagic[8] = {'Z', 'V', 'F', 'C', 'O', 'L', '0', '1'};
constexpr uint32_t kColumnVersion = 1;
constexpr uint32_t kPlainVersion = 2;
}  // namespace

Result<void> Column::save(const std::string& path, bool allow_plain, bool synced) const {
  const std::string bytes = image(allow_plain);
  // synced selects writeFileAtomic, and otherwise writeFileUnsynced is used.
  return synced ? io::writeFileAtomic(path, bytes) : io::writeFileUnsynced(path, bytes);
}

size_t Column::imageBytes(bool plain) const {
  // Exact image size for the reserve. For 100 Int32 rows: 36 fixed bytes + 2 presence words × 8 +
  // 400 = 452.
  size_t n = 8 + 12 + 8 + present_.size() * 8 + 8;  // magic, head, presence, checksum
  auto dictBytes = [&] {
    size_t d = 4;
    // Free slots add only their 4-byte length, since release empties their text.
    for (const std::string& t : dict_->impl_->texts) d += 4 + t.size();
    return d;
  };
  size_t elems = 0;
  if (isArray(type_))
    for (uint32_t r = 0; r < size_; ++r) elems += isNull(r) ? 0 : spans_[r].len;
  switch (type_) {
    case ColumnType::Bool:
      return n + size_;
    case ColumnType::Int32:
    case ColumnType::Float32:
      return n + size_ * 4ull;
    case ColumnType::Int64:
    case ColumnType::Float64:
      return n + size_ * 8ull;
    case ColumnType::String:
      if (plain) {
        n += (size_t{size_} + 1) * 8;
        for (uint32_t r = 0; r < size_; ++r) n += isNull(r) ? 0 : stringAt(r).size();
        return n;
      }
      return n + dictBytes() + size_ * 4ull;
    case ColumnType::ArrayString:
      return n + dictBytes() + size_ * 4ull + 8 + elems * 4;
    case ColumnType::ArrayInt64:
    case ColumnType::ArrayDouble:
      return n + size_ * 4ull + 8 + elems * 8;
  }
  return n;
}

std::string Column::image(bool allow_plain) const {
  // Decided once, so imageBytes and the payload agree on the layout.
  const bool plain = writesPlain(allow_plain);
  io::Writer w;
  w.reserve(imageBytes(plain));
  w.bytes(kColumnMagic, 8);
  w.put<uint32_t>(plain ? kPlainVersion : kColumnVersion);
  w.put<uint8_t>(static_cast<uint8_t>(type_));
  w.put<uint8_t>(nullable_ ? 1 : 0);
  w.put<uint16_t>(0);
  w.put<uint32_t>(size_);
  w.put<uint64_t>(present_.size());
  w.bytes(present_.data(), present_.size() * 8);
  auto writeDict = [&]() {
    const auto& d = *dict_->impl_;
    w.put<uint32_t>(static_cast<uint32_t>(d.texts.size()));
    // Free codes write an empty text, so every code keeps its number in the file.
    for (size_t c = 0; c < d.texts.size(); ++c) w.str(d.refs[c] ? d.texts[c] : std::string());
  };
  auto writeArrays = [&](const auto& elems) {
    uint64_t total = 0;
    for (uint32_t n = 0; n < size_; ++n) {
      // Null rows write length 0 and no elements, so a reader can rebuild spans from running
      // totals.
      uint32_t len = isNull(n) ? 0 : spans_[n].len;
      w.put<uint32_t>(len);
      total += len;
    }
    w.put<uint64_t>(total);
    for (uint32_t n = 0; n < size_; ++n)
      if (!isNull(n)) w.bytes(elems.data() + spans_[n].begin, spans_[n].len * sizeof(elems[0]));
  };
  switch (type_) {
    case ColumnType::Bool:
      w.bytes(b_.data(), size_);
      break;
    case ColumnType::Int32:
      w.bytes(i32_.data(), size_ * 4ull);
      break;
    case ColumnType::Int64:
      w.bytes(i64_.data(), size_ * 8ull);
      break;
    case ColumnType::Float32:
      w.bytes(f32_.data(), size_ * 4ull);
      break;
    case ColumnType::Float64:
      w.bytes(f64_.data(), size_ * 8ull);
      break;
    case ColumnType::String:
      if (plain) {
        // Rows "ab", null and "c" give offsets 0, 2, 2, 3 followed by the bytes "abc".
        uint64_t off = 0;
        w.put<uint64_t>(0);
        for (uint32_t n = 0; n < size_; ++n) {
          if (!isNull(n)) off += stringAt(n).size();
          w.put<uint64_t>(off);
        }
        for (uint32_t n = 0; n < size_; ++n)
          if (!isNull(n)) {
            const std::string_view v = stringAt(n);
            w.bytes(v.data(), v.size());
          }
        break;
      }
      writeDict();
      w.bytes(codes_.data(), size_ * 4ull);
      break;
    case ColumnType::ArrayString:
      writeDict();
      writeArrays(elem_codes_);
      break;
    case ColumnType::ArrayInt64:
      writeArrays(elem_i64_);
      break;
    case ColumnType::ArrayDouble:
      writeArrays(elem_f64_);
      break;
  }
  io::seal(w.out());
  return std::move(w.out());
}

Result<Column> Column::load(const std::string& path) {
  return loadFile(path, nullptr);
}

Result<Column> Column::loadDeferred(const std::string& path, bool* deferred) {
  *deferred = false;
  return loadFile(path, deferred);
}

Result<void> Column::verifyDeferred(const std::string& path) const {
  // Only a column still holding its version-2 file has a deferred check.
  if (!plain_ || !file_) return {};
  file_->populate();
  // Only the error from unseal matters; the body itself was already read at load.
  auto body = io::unseal(file_->bytes(), path);
  if (!body) return std::unexpected(body.error());
  return {};
}

Result<Column> Column::loadFile(const std::string& path, bool* deferred) {
  // Mapped rather than read: a plain column keeps pointing into the file, and the others copy
  // out of cached pages instead of out of a second, freshly allocated buffer.
  io::MappedFile::Error merr;
  auto file = deferred != nullptr ? io::MappedFile::openLazy(path, &merr)
                                  : io::MappedFile::open(path, &merr);
  if (!file) return fail(merr.errno_value == ENOENT ? Errc::NotFound : Errc::IoError, merr.text);
  // The plain layout is the only one whose rows stay in the file, and the largest: checking it
  // can wait until a row is first wanted (the layout below is checked either way).
  const std::string_view sealed = file->bytes();
  uint32_t peek_version = 0;
  // The version sits in the 4 bytes after the magic and is read before any checksum. Files shorter
  // than 20 bytes leave it 0 and are never deferred.
  if (sealed.size() >= 20) std::memcpy(&peek_version, sealed.data() + 8, 4);
  const bool defer = deferred != nullptr && peek_version == kPlainVersion;
  // Every other file is read whole right away.
  if (deferred != nullptr && !defer) file->populate();
  // A deferred body is the file without its last 8 checksum bytes, unchecked. Its header and
  // offsets are still validated below.
  auto body = defer ? Result<std::string_view>(sealed.substr(0, sealed.size() - 8))
                    : io::unseal(sealed, path);
  if (!body) return std::unexpected(body.error());
  auto corrupt = [&](std::string_view what) {
    return fail(Errc::Corruption, "column file " + path + ": " + std::string(what));
  };
  io::Reader r(*body);
  if (r.take(8) != std::string_view(kColumnMagic, 8)) return corrupt("bad magic");
  const uint32_t version = r.get<uint32_t>();
  if (version != kColumnVersion && version != kPlainVersion) return corrupt("unsupported version");
  auto type = r.get<uint8_t>();
  if (type > static_cast<uint8_t>(ColumnType::ArrayDouble)) return corrupt("bad type");
  if (version == kPlainVersion && type != static_cast<uint8_t>(ColumnType::String))
    return corrupt("plain layout on a column that is not a string column");
  bool nullable = r.get<uint8_t>() != 0;
  r.get<uint16_t>();
  Column col(static_cast<ColumnType>(type), nullable);
  uint32_t size = r.get<uint32_t>();
  uint64_t words = r.get<uint64_t>();
  // Size 100 needs exactly 2 words, and the words must also fit in what remains, so a bogus count
  // cannot cause a huge allocation.
  if (words != (static_cast<uint64_t>(size) + 63) / 64 || words > r.remaining() / 8)
    return corrupt("bad presence bitmap");
  col.present_.resize(words);
  r.array(col.present_.data(), words);
  col.size_ = size;
  auto readDict = [&]() -> bool {
    uint32_t cap = r.get<uint32_t>();
    // Each slot needs at least its 4-byte length, so a larger count is corrupt before anything is
    // allocated.
    if (cap > r.remaining() / 4) return false;
    auto& d = *col.dict_->impl_;
    d.refs.assign(cap, 0);
    // Sized once: a column of unique texts would otherwise rehash the
    // lookup map some twenty times while it is rebuilt.
    d.by_text.reserve(cap);
    for (uint32_t c = 0; c < cap; ++c) d.texts.emplace_back(r.str());
    return !r.failed();
  };
  // Recounts references from the codes and rebuilds the lookup map; false on a code that
  // points outside the dictionary.
  auto finishDict = [&](const uint32_t* codes, size_t n) -> bool {
    auto& d = *col.dict_->impl_;
    for (size_t i = 0; i < n; ++i) {
      if (codes[i] >= d.refs.size()) return false;
      ++d.refs[codes[i]];
    }
    for (uint32_t c = 0; c < d.refs.size(); ++c) {
      if (d.refs[c] == 0) {
        std::string().swap(d.texts[c]);
        d.free_codes.push_back(c);
      } else {
        ++d.live;
        // Two live codes with the same text fail the load, since lookup needs one code per text.
        if (!d.by_text.emplace(std::string_view(d.texts[c]), c).second) return false;
      }
    }
    return true;
  };
  auto readArrays = [&](auto& elems) -> bool {
    // Each row needs a 4-byte length, so a larger row count is corrupt.
    if (size > r.remaining() / 4) return false;
    col.spans_.resize(size);
    uint64_t total = 0;
    for (uint32_t n = 0; n < size; ++n) {
      uint32_t len = r.get<uint32_t>();
      // Spans are laid out end to end: lengths 2, 0, 3 give {0,2}, {2,0}, {2,3} and a total of 5.
      col.spans_[n] = {total, len};
      total += len;
    }
    // The stored total must equal the summed lengths and fit the bytes that remain.
    if (r.get<uint64_t>() != total || total > r.remaining() / sizeof(elems[0])) return false;
    elems.resize(total);
    return r.array(elems.data(), total);
  };
  bool ok = true;
  switch (col.type_) {
    case ColumnType::Bool:
      io::reserveHuge(col.b_, size);
      col.b_.resize(size);
      ok = r.array(col.b_.data(), size);
      break;
    case ColumnType::Int32:
      io::reserveHuge(col.i32_, size);
      col.i32_.resize(size);
      ok = r.array(col.i32_.data(), size);
      break;
    case ColumnType::Int64:
      io::reserveHuge(col.i64_, size);
      col.i64_.resize(size);
      ok = r.array(col.i64_.data(), size);
      break;
    case ColumnType::Float32:
      io::reserveHuge(col.f32_, size);
      col.f32_.resize(size);
      ok = r.array(col.f32_.data(), size);
      break;
    case ColumnType::Float64:
      io::reserveHuge(col.f64_, size);
      col.f64_.resize(size);
      ok = r.array(col.f64_.data(), size);
      break;
    case ColumnType::String: {
      if (version == kPlainVersion) {
        // Offsets must rise and end at the byte count, so no row reads outside the file.
        const std::string_view offs = r.take((size_t{size} + 1) * 8);
        if (r.failed()) break;
        uint64_t prev = 0, first;
        std::memcpy(&first, offs.data(), 8);
        ok = first == 0;
        // Offsets must never decrease, so 0, 2, 2, 3 passes while 0, 3, 2 fails.
        for (uint32_t n = 1; ok && n <= size; ++n) {
          uint64_t o;
          std::memcpy(&o, offs.data() + size_t{n} * 8, 8);
          ok = o >= prev;
          prev = o;
        }
        // The last offset must equal the bytes left, so the text ends exactly where the body ends.
        if (!ok || prev != r.remaining()) {
          ok = false;
          break;
        }
        const std::string_view bytes = r.take(prev);
        col.plain_ = true;
        // The column keeps pointers into the mapping, and file_ holds the mapping they read from.
        col.frozen_off_ = offs.data();
        col.frozen_bytes_ = bytes.data();
        col.frozen_n_ = size;
        col.file_ = file;
        if (defer) *deferred = true;
        break;
      }
      ok = readDict();
      if (!ok) break;
      io::reserveHuge(col.codes_, size);
      col.codes_.resize(size);
      ok = r.array(col.codes_.data(), size);
      if (!ok) break;
      // Null rows carry code 0 without holding a reference; count only present rows.
      auto& refs = col.dict_->impl_->refs;
      for (uint32_t n = 0; ok && n < size; ++n) {
        if (col.isNull(n)) {
          col.codes_[n] = 0;  // scans index tables by code before testing presence
        } else if (col.codes_[n] < refs.size()) {
          ++refs[col.codes_[n]];
        } else {
          ok = false;  // a code outside the dictionary
        }
      }
      // References were counted in the loop above, so finishDict only frees unused slots and
      // rebuilds the map.
      ok = ok && finishDict(nullptr, 0);
      break;
    }
    case ColumnType::ArrayString:
      // Here finishDict counts references from the element codes themselves.
      ok = readDict() && readArrays(col.elem_codes_) &&
           finishDict(col.elem_codes_.data(), col.elem_codes_.size());
      break;
    case ColumnType::ArrayInt64:
      ok = readArrays(col.elem_i64_);
      break;
    case ColumnType::ArrayDouble:
      ok = readArrays(col.elem_f64_);
      break;
  }
  if (!ok || r.failed()) return corrupt("truncated or inconsistent payload");
  if (r.remaining() != 0) return corrupt("trailing bytes");
  // Presence bits past the row count would make reads run off the arrays.
  if (size % 64 != 0 && words > 0 && (col.present_.back() >> (size % 64)) != 0)
    return corrupt("presence bit past the last row");
  return col;
}

}  // namespace zvec::filter
