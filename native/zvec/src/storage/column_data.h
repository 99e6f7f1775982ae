// In-memory values of one column, indexed by internal document number.
//
// What: append-only arrays. Internal numbers only grow and a replaced
// document gets a new number, so a slot is written once and never changes
// until optimize renumbers the collection; readers may therefore keep
// (number -> value) views while they hold the collection's shared lock.
// Fixed-width types live in one packed byte array; variable-length ones
// (strings, arrays, vectors) in a byte heap with offsets. Nulls are a bitset.
// Thread-safety: the owning collection's lock (append exclusive, reads shared).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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
    return nulls_.capacity() * 8 + fixed_.capacity() + offsets_.capacity() * 8 + heap_.capacity();
  }

 private:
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
};

}  // namespace zvec::storage
