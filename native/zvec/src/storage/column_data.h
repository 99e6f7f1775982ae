// In-memory values of one column, indexed by internal document number.
//
// What: append-only arrays. Internal numbers only grow and a replaced
// document gets a new number, so a slot is written once and never changes
// until optimize renumbers the collection; readers may therefore keep
// (number -> value) views while they hold the collection's shared lock.
// Fixed-width types live in one packed byte array; variable-length ones
// (strings, arrays, vectors) in a byte heap with offsets. Nulls are a bitset.
// Variable-length values loaded from a segment file stay in the mapped file:
// the first rows may be views into such files (frozen_), kept alive by
// files_, and later rows go to the heap.
// Thread-safety: the owning collection's lock (append exclusive, reads shared).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/mapped_file.h"
#include "storage/schema.h"

namespace zvec::storage {

class ColumnData {
 public:
  ColumnData() = default;
  explicit ColumnData(zvec_data_type_t type) : type_(type), width_(fixedWidth(type)) {
    if (!width_) offsets_.push_back(0);
  }

  [[nodiscard]] zvec_data_type_t type() const { return type_; }
  [[nodiscard]] size_t size() const { return size_; }

  void appendNull() {
    setNullBit(size_, true);
    appendRaw({});
  }
  void append(std::string_view bytes) {
    setNullBit(size_, false);
    appendRaw(bytes);
  }
  // Values stored column-wise in a file: n null flags (non-zero: null), n u32 lengths (host
  // order, any alignment) and the non-null values' bytes back to back.
  struct Run {
    const char* nulls;
    const char* lengths;
    const char* bytes;
    uint32_t n;
    // When set, `bytes` lies in this file and the values may stay there.
    std::shared_ptr<const filter::io::MappedFile> file;
  };
  // Appends a run of values: as views into run.file while no value has gone
  // to the heap yet, else with one copy of its bytes.
  void appendRun(const Run& run) {
    if (run.file && !width_ && frozen_.size() == size_) {
      filter::io::reserveHuge(frozen_, size_ + run.n);
      const char* p = run.bytes;
      for (uint32_t i = 0; i < run.n; ++i) {
        const uint32_t len = lengthAt(run, i);
        setNullBit(size_, run.nulls[i] != 0);
        frozen_.emplace_back(p, len);
        p += len;
        ++size_;
      }
      files_.push_back(run.file);
      return;
    }
    reserve(size_ + run.n);
    const char* p = run.bytes;
    if (!width_) {
      size_t total = 0;
      for (uint32_t i = 0; i < run.n; ++i) total += lengthAt(run, i);
      heap_.reserve(heap_.size() + total);
    }
    for (uint32_t i = 0; i < run.n; ++i) {
      if (run.nulls[i]) {
        appendNull();
        continue;
      }
      const uint32_t len = lengthAt(run, i);
      append({p, len});
      p += len;
    }
  }

  // Extends with nulls up to `n` values (a column added to a populated
  // collection).
  void padNulls(size_t n) {
    while (size_ < n) appendNull();
  }

  [[nodiscard]] bool isNull(size_t n) const {
    return n >= size_ || (nulls_[n >> 6] >> (n & 63)) & 1;
  }
  [[nodiscard]] std::string_view get(size_t n) const {
    if (width_) return {reinterpret_cast<const char*>(fixed_.data()) + n * width_, width_};
    if (n < frozen_.size()) return frozen_[n];
    n -= frozen_.size();
    return {heap_.data() + offsets_[n], static_cast<size_t>(offsets_[n + 1] - offsets_[n])};
  }
  template <class T>
  [[nodiscard]] T getAs(size_t n) const {
    T v;
    std::memcpy(&v, fixed_.data() + n * width_, sizeof(T));
    return v;
  }

  void reserve(size_t n) {
    nulls_.reserve((n + 63) / 64);
    if (width_)
      fixed_.reserve(n * width_);
    else
      offsets_.reserve(n + 1);
  }

  [[nodiscard]] size_t memoryBytes() const {
    return nulls_.capacity() * 8 + fixed_.capacity() + offsets_.capacity() * 8 + heap_.capacity() +
           frozen_.capacity() * sizeof(std::string_view);
  }

 private:
  static uint32_t lengthAt(const Run& run, uint32_t i) {
    uint32_t v;
    std::memcpy(&v, run.lengths + size_t{i} * 4, 4);
    return run.nulls[i] ? 0 : v;
  }
  void setNullBit(size_t n, bool v) {
    if ((n >> 6) >= nulls_.size()) nulls_.push_back(0);
    if (v)
      nulls_[n >> 6] |= uint64_t(1) << (n & 63);
    else
      nulls_[n >> 6] &= ~(uint64_t(1) << (n & 63));
  }
  void appendRaw(std::string_view bytes) {
    if (width_) {
      size_t at = fixed_.size();
      fixed_.resize(at + width_);
      if (bytes.size() == width_) std::memcpy(fixed_.data() + at, bytes.data(), width_);
    } else {
      heap_.append(bytes);
      offsets_.push_back(heap_.size());
    }
    ++size_;
  }

  zvec_data_type_t type_ = ZVEC_DATA_TYPE_UNDEFINED;
  uint32_t width_ = 0;
  size_t size_ = 0;
  std::vector<uint64_t> nulls_;
  std::vector<uint8_t> fixed_;
  std::vector<uint64_t> offsets_;
  std::string heap_;
  std::vector<std::string_view> frozen_;  // rows [0, frozen_.size()): views into files_
  std::vector<std::shared_ptr<const filter::io::MappedFile>> files_;
};

}  // namespace zvec::storage
