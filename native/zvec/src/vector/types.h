// Shared vocabulary of the store's vector indexes: metrics, index kinds,
// quantisation, search options, results and errors.
//
// Thread-safety: plain value types. Ownership: everything here is a value.
//
// Raw score conventions (what a search returns per hit, best first):
//   l2     squared Euclidean distance, smallest first
//   cosine 1 - cosine similarity, smallest first
//   ip     the dot product, largest first
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <roaring/roaring.hh>

// CRoaring 0.2.x (Debian 12) declares Roaring in the global namespace;
// later releases put it in `roaring`. The alias lets the store use the
// later spelling today.
namespace roaring {
using Roaring = ::Roaring;
}

namespace zvec::vec {

enum class Metric : uint8_t { l2 = 0, cosine = 1, ip = 2 };
enum class Kind : uint8_t { hnsw = 0, ivf = 1, flat = 2 };
// rabitq is accepted and served by the 4-bit scalar quantiser.
enum class Quantize : uint8_t { none = 0, fp16 = 1, int8 = 2, int4 = 3, rabitq = 4 };

enum class Err : uint8_t {
  InvalidArgument,  // wrong vector length, bad parameters, bad weights
  NotFound,         // file missing
  Io,               // read/write/fsync/rename failed
  Corrupt,          // file present but not a valid index file
  NotSupported,     // file written by a newer layout version
};

struct Error {
  Err code;
  std::string message;
};

// Index parameters. Zero or negative m / ef_construction take the defaults
// (16 / 200); n_list 0 lets IVF pick a size from the row count at training.
struct DenseParams {
  uint32_t dim = 0;
  Metric metric = Metric::l2;
  Kind kind = Kind::hnsw;
  int m = 16;
  int ef_construction = 200;
  Quantize quantize = Quantize::none;
  int n_list = 0;
};

// One search. ef <= 0 takes the index default; the effective beam is
// max(ef, k). `linear` asks for an exact scan. `allowed`, when given, limits
// the results to the numbers it contains (the caller passes live rows and
// filter matches); it is borrowed for the duration of the call.
struct SearchOptions {
  size_t k = 10;
  int ef = 0;
  bool linear = false;
  const roaring::Roaring* allowed = nullptr;
};

// One result: internal document number and its raw score.
struct Hit {
  uint32_t doc;
  float score;
  friend bool operator==(const Hit&, const Hit&) = default;
};

// Bytes held in memory by an index, split by purpose.
//   graph_bytes   links and per-node bookkeeping (HNSW) or list ids (IVF)
//   code_bytes    quantised codes (0 without quantisation)
//   vector_bytes  full-precision vectors (search data of unquantised
//                 indexes; re-scoring data of quantised ones)
struct MemoryStats {
  size_t graph_bytes = 0;
  size_t code_bytes = 0;
  size_t vector_bytes = 0;
  size_t total() const { return graph_bytes + code_bytes + vector_bytes; }
};

}  // namespace zvec::vec
