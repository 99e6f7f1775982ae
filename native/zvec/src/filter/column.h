// zvec::filter::Column — one scalar column of a collection held in memory, indexed by the
// collection's internal row number (dense u32). It is the basis of filters, sorting and typed
// reads without touching the durable rows.
//
// Layout: a presence bitmap (a missing bit, or a number past the end, is null) beside one
// typed value array. Strings are dictionary-coded (one u32 code per row, each distinct text
// stored once with a reference count; freed codes are reused) -- unless the column is "plain":
// a column of mostly distinct texts (whole documents) saved by the table in the plain file
// layout loads as views into its mapped file (row offsets plus bytes) and stays plain, since a
// dictionary of texts that never repeat only costs memory and an allocation per row on load.
// Rows appended after the load go to a heap of their own (TextHeap). Plain columns carry no
// inverted index; making one turns the column back into a dictionary. Arrays keep (begin, length)
// per row into one flat element array; rewritten rows leave garbage that is compacted once it
// outweighs the live elements. Arrays grow geometrically, so appending rows never reallocates
// per row, and a new column over a populated collection costs nothing until it is written
// (every row reads as null).
//
// Thread-safety: none inside. Any number of concurrent readers, or one writer (the collection's
// reader-writer lock provides this). Views returned by reads are valid until the next write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filter/mapped_file.h"
#include "filter/types.h"

namespace zvec::filter {

class StringDict;

// The texts of a plain column's rows written in memory, appended into chunks that never move.
// A column of a million documents grows without copying what it already holds, so each page
// of it is first touched once: a buffer that doubles touches every page again with each
// larger copy, and on virtual machines that first touch of fresh memory is most of what
// appending a text costs. Chunks double from 64 KiB up to 8 MiB, the large ones taken whole in
// huge pages where the kernel offers them (io::takeBlock); a text longer than the next chunk
// gets a chunk of its own. A text is found by the locator append() gives: its chunk number and
// offset. Views stay valid until the heap is cleared or replaced.
class TextHeap {
 public:
  TextHeap() = default;
  // A heap moved from is left empty, so that appending to it takes a fresh chunk.
  TextHeap(TextHeap&& o) noexcept { *this = std::move(o); }
  TextHeap& operator=(TextHeap&& o) noexcept {
    if (this == &o) return *this;
    chunks_ = std::exchange(o.chunks_, {});
    used_ = std::exchange(o.used_, 0);
    room_ = std::exchange(o.room_, 0);
    next_ = std::exchange(o.next_, kFirstChunk);
    bytes_ = std::exchange(o.bytes_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }
  TextHeap(const TextHeap&) = delete;
  TextHeap& operator=(const TextHeap&) = delete;
  ~TextHeap() = default;

  [[nodiscard]] uint64_t append(std::string_view v);
  [[nodiscard]] std::string_view at(uint64_t locator, uint32_t len) const {
    if (len == 0) return {};
    return {chunks_[locator >> kOffsetBits].p + (locator & kOffsetMask), len};
  }
  // Bytes appended, and bytes the chunks hold.
  [[nodiscard]] uint64_t bytes() const { return bytes_; }
  [[nodiscard]] uint64_t capacity() const { return capacity_; }

 private:
  static constexpr unsigned kOffsetBits = 40;  // a text is shorter than 4 GiB (a u32 length)
  static constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;
  static constexpr size_t kFirstChunk = size_t{64} << 10;
  static constexpr size_t kLargestChunk = size_t{8} << 20;

  struct Chunk {
    char* p = nullptr;
    size_t size = 0;
    Chunk(char* block, size_t bytes) : p(block), size(bytes) {}
    Chunk(Chunk&& o) noexcept : p(std::exchange(o.p, nullptr)), size(o.size) {}
    Chunk& operator=(Chunk&& o) noexcept {
      std::swap(p, o.p);
      std::swap(size, o.size);
      return *this;
    }
    ~Chunk() { io::giveBlock(p, size); }
  };
  std::vector<Chunk> chunks_;
  size_t used_ = 0;  // bytes of the last chunk in use
  size_t room_ = 0;  // bytes of the last chunk free
  size_t next_ = kFirstChunk;
  uint64_t bytes_ = 0;
  uint64_t capacity_ = 0;
};

class Column {
 public:
  Column(ColumnType type, bool nullable);
  ~Column();
  Column(Column&&) noexcept;
  Column& operator=(Column&&) noexcept;
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;

  [[nodiscard]] ColumnType type() const { return type_; }
  [[nodiscard]] bool nullable() const { return nullable_; }
  // One past the highest number ever written; numbers at or past it read as null.
  [[nodiscard]] uint32_t size() const { return size_; }

  // Writes a value; monostate writes null. A value of another type is TypeMismatch, except
  // that integers widen/narrow between Int32 and Int64 when they fit, Float32 and Float64
  // accept either float width, and a bool column accepts nothing but bool.
  [[nodiscard]] Result<void> set(uint32_t number, const ValueRef& value);
  void setNull(uint32_t number);
  // The row was retired: its value is dropped (reads as null) and its storage released.
  void clear(uint32_t number) { setNull(number); }
  // Typed writers without the variant; they assume the column has that type (checked in debug).
  // Requires (all writers): number < UINT32_MAX; set() reports that case, these do not check.
  void setString(uint32_t number, std::string_view v);
  void setBool(uint32_t number, bool v);
  void setInt(uint32_t number, int64_t v);   // Int32 or Int64 (the caller range-checks Int32)
  void setFloat(uint32_t number, double v);  // Float32 (narrowed) or Float64
  void setStringArray(uint32_t number, std::span<const std::string_view> v);
  void setInt64Array(uint32_t number, std::span<const int64_t> v);
  void setDoubleArray(uint32_t number, std::span<const double> v);

  [[nodiscard]] bool isNull(uint32_t number) const {
    return number >= size_ || ((present_[number >> 6] >> (number & 63)) & 1) == 0;
  }
  // Typed reads; nothing for null or when the column has another type.
  [[nodiscard]] std::optional<std::string_view> getString(uint32_t number) const;  // in place
  [[nodiscard]] std::optional<bool> getBool(uint32_t number) const;
  [[nodiscard]] std::optional<int32_t> getInt32(uint32_t number) const;
  [[nodiscard]] std::optional<int64_t> getInt64(uint32_t number) const;  // Int32 widens
  [[nodiscard]] std::optional<float> getFloat32(uint32_t number) const;
  [[nodiscard]] std::optional<double> getFloat64(uint32_t number) const;  // Float32 widens
  // Array reads, in place. Null gives nothing; an empty array gives an empty span/vector.
  [[nodiscard]] std::optional<std::span<const int64_t>> getInt64Array(uint32_t number) const;
  [[nodiscard]] std::optional<std::span<const double>> getDoubleArray(uint32_t number) const;
  [[nodiscard]] std::optional<std::vector<std::string_view>> getStringArray(uint32_t number) const;

  // Bytes held (values, dictionary, presence), for statistics.
  [[nodiscard]] size_t memoryBytes() const;

  // Binary file with a layout note in column.cpp. Writes `path`.tmp, fsyncs, renames over
  // `path` and fsyncs the directory, so a crash leaves the old file or the new one.
  // A String column is written in the plain layout when it is plain already, or when
  // `allow_plain` and most of its rows hold distinct texts; otherwise dictionary-coded.
  // `synced` false leaves the file unsynced (the caller syncs many files at once).
  [[nodiscard]] Result<void> save(const std::string& path, bool allow_plain = false,
                                  bool synced = true) const;
  // The bytes save() writes, without writing them.
  [[nodiscard]] std::string image(bool allow_plain = false) const;
  [[nodiscard]] static Result<Column> load(const std::string& path);
  // As load(), except that a column in the plain layout is served from its mapped file before
  // the file's checksum is checked (the layout itself is checked): its caller must call
  // verifyDeferred() before it reads a row, and drop the column when that fails. The other
  // layouts copy their rows out of the file, so their checksum is checked first as in load().
  // *deferred tells which happened.
  [[nodiscard]] static Result<Column> loadDeferred(const std::string& path, bool* deferred);
  // Checks the checksum of the file a plain column was loaded from (Corruption on a mismatch);
  // nothing to do for any other column. Reads the whole file.
  [[nodiscard]] Result<void> verifyDeferred(const std::string& path) const;

  // Plain string storage (see the layout note above).
  [[nodiscard]] bool plain() const { return plain_; }
  // Makes a plain column dictionary-coded (before an inverted index is built over it).
  void useDictionary();
  // Makes an unindexed String column of mostly distinct texts plain, as a save would write it
  // (see writesPlain): its dictionary would hold one entry per row, and every new text would
  // cost a hash-map insertion. True when the column is plain afterwards.
  bool usePlainIfDistinct();
  // The text of row `number` of a String column, either layout. Requires: number < size().
  // A null row reads as an empty or stale text; callers test presence.
  [[nodiscard]] std::string_view stringAt(uint32_t number) const;
  [[nodiscard]] std::string_view plainAt(uint32_t number) const {
    if (number < frozen_n_) {
      uint64_t b, e;
      std::memcpy(&b, frozen_off_ + size_t{number} * 8, 8);
      std::memcpy(&e, frozen_off_ + size_t{number} * 8 + 8, 8);
      return {frozen_bytes_ + b, static_cast<size_t>(e - b)};
    }
    const Span s = spans_[number - frozen_n_];
    return heap_.at(s.begin, s.len);
  }

  // ---- Raw access for the evaluator and the inverted index (read-only) ----
  [[nodiscard]] std::span<const uint64_t> presentWords() const { return present_; }
  [[nodiscard]] const int64_t* int64Data() const { return i64_.data(); }
  [[nodiscard]] const int32_t* int32Data() const { return i32_.data(); }
  [[nodiscard]] const double* float64Data() const { return f64_.data(); }
  [[nodiscard]] const float* float32Data() const { return f32_.data(); }
  [[nodiscard]] const uint8_t* boolData() const { return b_.data(); }
  // String codes per row (String) or flat element codes (ArrayString).
  [[nodiscard]] const uint32_t* codeData() const { return codes_.data(); }
  [[nodiscard]] const StringDict& dict() const { return *dict_; }
  struct Span {
    uint64_t begin = 0;
    uint32_t len = 0;
  };
  [[nodiscard]] const Span* spanData() const { return spans_.data(); }
  [[nodiscard]] const uint32_t* elemCodeData() const { return elem_codes_.data(); }
  [[nodiscard]] const int64_t* elemInt64Data() const { return elem_i64_.data(); }
  [[nodiscard]] const double* elemDoubleData() const { return elem_f64_.data(); }

 private:
  // Per-row arrays grow with the rows; large buffers of theirs come in huge pages.
  template <class T>
  using Rows = std::vector<T, io::HugeAllocator<T>>;

  void growTo(uint32_t number);
  void markPresent(uint32_t number, bool on);
  void releaseLocked(uint32_t number);  // drops the old value's storage (dict refs, spans)
  void maybeCompactArrays();
  void maybeCompactHeap();
  [[nodiscard]] static Result<Column> loadFile(const std::string& path, bool* deferred);
  void thawPlain();  // moves mapped rows into the heap (before one of them is rewritten)
  template <class TextOf>
  void layOutPlain(TextOf textOf);  // spans_ and heap_ from every non-null row's text
  [[nodiscard]] bool writesPlain(bool allow_plain) const;
  [[nodiscard]] size_t imageBytes(bool plain) const;  // what image() writes, its checksum included

  ColumnType type_;
  bool nullable_;
  uint32_t size_ = 0;
  Rows<uint64_t> present_;
  // Exactly one of these per-row arrays is used, by type.
  Rows<int64_t> i64_;
  Rows<int32_t> i32_;
  Rows<double> f64_;
  Rows<float> f32_;
  Rows<uint8_t> b_;
  Rows<uint32_t> codes_;
  std::unique_ptr<StringDict> dict_;  // String and ArrayString
  // Array columns.
  Rows<Span> spans_;
  Rows<uint32_t> elem_codes_;
  Rows<int64_t> elem_i64_;
  Rows<double> elem_f64_;
  uint64_t garbage_elems_ = 0;
  // Plain String columns: rows [0, frozen_n_) are views into the mapped file (frozen_off_ holds
  // frozen_n_ + 1 offsets into frozen_bytes_); later rows are spans_[n - frozen_n_], whose
  // begin is a locator into heap_.
  bool plain_ = false;
  std::shared_ptr<const io::MappedFile> file_;
  const char* frozen_off_ = nullptr;
  const char* frozen_bytes_ = nullptr;
  uint32_t frozen_n_ = 0;
  TextHeap heap_;
};

// The dictionary of a string column: code -> text, text -> code, with reference counts.
// Codes are dense from 0; a code whose count dropped to 0 is free and reused.
class StringDict {
 public:
  StringDict();
  ~StringDict();
  StringDict(const StringDict&) = delete;
  StringDict& operator=(const StringDict&) = delete;

  static constexpr uint32_t kNone = UINT32_MAX;
  // Number of code slots (live and free); codes are < capacity().
  [[nodiscard]] uint32_t capacity() const;
  [[nodiscard]] uint32_t live() const;
  [[nodiscard]] std::string_view text(uint32_t code) const;
  [[nodiscard]] uint32_t refs(uint32_t code) const;
  // The code of a text, or kNone.
  [[nodiscard]] uint32_t find(std::string_view text) const;
  // Codes of all live texts in bytewise order. Computed on demand; cached until the next
  // change that adds a text (guarded internally so that concurrent readers may call it).
  [[nodiscard]] std::shared_ptr<const std::vector<uint32_t>> sorted() const;
  // Bumps the reference count of `text`, adding it when new.
  uint32_t acquire(std::string_view text);
  void release(uint32_t code);
  [[nodiscard]] size_t memoryBytes() const;

 private:
  friend class Column;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

inline std::string_view Column::stringAt(uint32_t number) const {
  if (!plain_) return dict_->text(codes_[number]);
  return plainAt(number);
}

}  // namespace zvec::filter
