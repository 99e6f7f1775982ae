// Scalar quantiser of the HNSW index: fp16, 8-bit and 4-bit codes per
// dimension. 8- and 4-bit codes map each dimension's trained [min, max]
// range onto 255 or 15 steps; values outside the range are clamped, which
// only costs precision because searches re-score their best candidates on
// the full vectors.
//
// Thread-safety: const methods are safe to call concurrently; train() and
// read() must not overlap any other call.
#pragma once

#include <cstdint>
#include <vector>

#include "vector/io.h"
#include "vector/kernels.h"
#include "vector/types.h"

namespace zvec::vec {

class Quantizer {
 public:
  Quantizer() = default;
  Quantizer(Quantize q, uint32_t dim);

  Quantize kind() const { return kind_; }
  bool active() const { return kind_ != Quantize::none; }
  // 8- and 4-bit codes need ranges before they can encode.
  bool needsTraining() const { return bits() == 8 || bits() == 4; }
  bool trained() const { return trained_; }
  size_t codeBytes() const { return code_bytes_; }

  // Fits per-dimension ranges on `n` rows of `dim` floats.
  void train(const float* rows, size_t n);
  void encode(const float* v, uint8_t* code) const;

  // A query prepared for code distances; `metric_dot` selects the dot
  // product (ip and cosine) instead of squared L2.
  struct Prepared {
    std::vector<float> a;  // q (fp16), q - vmin (l2) or q * step (dot), padded
    float bias = 0;        // dot only: sum q * vmin
    bool dot = false;
  };
  void prepare(const float* q, bool metric_dot, Prepared& out) const;
  // Squared L2 or dot product between the prepared query and one code.
  float eval(const Prepared& p, const uint8_t* code, const KernelSet& k) const;

  void write(io::Writer& w) const;
  bool read(io::Reader& r);

 private:
  int bits() const;
  Quantize kind_ = Quantize::none;
  uint32_t dim_ = 0;
  uint32_t padded_ = 0;  // dim rounded up to 32 for 4-bit blocks
  size_t code_bytes_ = 0;
  bool trained_ = false;
  std::vector<float> vmin_;  // padded with zeros
  std::vector<float> step_;  // padded with zeros
};

}  // namespace zvec::vec
