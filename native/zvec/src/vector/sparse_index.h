// SparseIndex: dot-product top-k over sparse fp32 vectors (u32 dimension ids)
// keyed by internal document numbers, kept as inverted lists
// dimension -> (doc, weight).
//
// Thread-safety: all methods may run concurrently (adds exclusive,
// searches shared). Ownership: results by value; `allowed` borrowed per call.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vector/types.h"

namespace zvec::vec {

class SparseIndex {
 public:
  SparseIndex();
  ~SparseIndex();
  SparseIndex(const SparseIndex&) = delete;
  SparseIndex& operator=(const SparseIndex&) = delete;

  // indices and values must have the same length (InvalidArgument
  // otherwise); a repeated dimension adds its weights; non-finite weights are
  // InvalidArgument. An empty vector is accepted and never matches.
  [[nodiscard]] std::expected<void, Error> add(uint32_t doc, std::span<const uint32_t> indices,
                                               std::span<const float> values);
  void remove(uint32_t doc);

  // Documents sharing at least one dimension with the query, by descending
  // dot product (ties: lower number first), at most k.
  [[nodiscard]] std::expected<std::vector<Hit>, Error> search(
      std::span<const uint32_t> indices, std::span<const float> values, size_t k,
      const roaring::Roaring* allowed) const;

  // Drops postings of numbers not in `live` and of removed numbers.
  void rebuild(const roaring::Roaring& live);

  // The bytes of the index file: what save writes, for writing later.
  [[nodiscard]] std::string image() const;
  [[nodiscard]] std::expected<void, Error> save(const std::string& path) const;
  [[nodiscard]] static std::expected<std::unique_ptr<SparseIndex>, Error> load(
      const std::string& path);

  size_t size() const;
  size_t memoryBytes() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zvec::vec
