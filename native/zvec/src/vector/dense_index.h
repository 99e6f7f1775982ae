// DenseIndex: nearest-neighbour search over fixed-dimension fp32 vectors keyed
// by the store's internal document numbers (dense u32 that only grow).
//
// Kinds: HNSW (own graph, optional scalar quantisation with re-scoring on
// the full vectors), IVF (k-means lists, exact scan until trained) and flat
// (exact scan). Every kind answers `linear` with an exact scan and checks
// `allowed` during the search; a very selective `allowed` set switches HNSW
// to exact scoring of the matching rows.
//
// Thread-safety: every method may be called concurrently with every other
// (many adds and searches at once; rebuild runs beside adds, removes and
// searches, which wait only while it swaps structures; save holds adds back).
// Ownership: results are returned by value; `allowed` is borrowed per call.
//
// Numbers: the index keeps a table indexed by number (4 to 8 bytes per
// number up to the largest one), which suits the collection's dense
// numbering. `add` of a number already present replaces nothing; the caller
// (the collection) gives every new version of a row a new number and
// retires the old one with `remove` or by leaving it out of `allowed`.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vector/types.h"

namespace zvec::vec {

class DenseIndex {
 public:
  // Validates the parameters (dim 1..65536, m 2..256 after defaults).
  [[nodiscard]] static std::expected<std::unique_ptr<DenseIndex>, Error> create(
      const DenseParams& params);
  // Reads a file written by `save`. Corrupt or truncated files are refused.
  [[nodiscard]] static std::expected<std::unique_ptr<DenseIndex>, Error> load(
      const std::string& path);

  ~DenseIndex();
  DenseIndex(const DenseIndex&) = delete;
  DenseIndex& operator=(const DenseIndex&) = delete;

  const DenseParams& params() const { return params_; }

  // Adds the vector of `doc`. v.size() must equal dim (InvalidArgument
  // otherwise). Cosine indexes store the vector normalised. Adding a number
  // that is already present is InvalidArgument.
  [[nodiscard]] std::expected<void, Error> add(uint32_t doc, std::span<const float> v);
  // Retires `doc`: it is never returned again; its node keeps serving as a
  // path through the graph until the next rebuild. Unknown numbers are ignored.
  void remove(uint32_t doc);

  // Best first, at most k hits; with `allowed`, min(k, matching rows) hits
  // when the search reaches them all (always for exact search).
  [[nodiscard]] std::expected<std::vector<Hit>, Error> search(std::span<const float> query,
                                                              const SearchOptions& opts) const;

  // Drops every number not in `live` (and retired ones) and re-trains: IVF
  // trains its centroids, quantised indexes re-fit their ranges, HNSW
  // rebuilds its graph when enough of it is retired.
  [[nodiscard]] std::expected<void, Error> rebuild(const roaring::Roaring& live);

  // The bytes of the index file: what save writes, for writing later.
  [[nodiscard]] std::string image() const;
  // Writes the whole index to `path` atomically (path.tmp, fsync, rename,
  // fsync of the directory).
  [[nodiscard]] std::expected<void, Error> save(const std::string& path) const;

  // Number of vectors that can be returned (added and not retired).
  size_t size() const;
  MemoryStats memory() const;

 private:
  struct State;
  explicit DenseIndex(std::unique_ptr<State> state);

  DenseParams params_;
  std::unique_ptr<State> state_;
};

}  // namespace zvec::vec
