/*
 * Turns float vectors into fp16, 8-bit or 4-bit codes and scores prepared queries against them.
 * The constructor fixes code size and padding from the kind; train() fits a per-dimension minimum
 * and step for the 8- and 4-bit forms, which encode() needs before it can produce useful codes.
 * prepare() folds the query into the form the kernels take, so eval() only picks a kernel by bit
 * width. write() and read() store the kind, the dimension and, once trained, the ranges.
 */
#include "vector/quantizer.h"

#include <algorithm>
#include <cmath>

namespace zvec::vec {

Quantizer::Quantizer(Quantize q, uint32_t dim) : kind_(q), dim_(dim), padded_(dim) {
  // rabitq is stored and scored exactly as int4 from here on, so bits() and the code layout are
  // those of 4-bit codes.
  if (kind_ == Quantize::rabitq) kind_ = Quantize::int4;
  switch (bits()) {
    case 16:
      code_bytes_ = size_t{dim} * 2;
      break;
    case 8:
      code_bytes_ = dim;
      break;
    case 4:
      // Example: dim 40 gives padded 64 and 32 code bytes; the 24 extra dimensions keep zero vmin
      // and step.
      padded_ = (dim + 31) / 32 * 32;
      code_bytes_ = padded_ / 2;
      break;
    default:
      code_bytes_ = 0;
  }
  trained_ = !needsTraining();
}

int Quantizer::bits() const {
  switch (kind_) {
    case Quantize::fp16:
      return 16;
    case Quantize::int8:
      return 8;
    case Quantize::int4:
    case Quantize::rabitq:
      return 4;
    default:
      return 0;
  }
}

void Quantizer::train(const float* rows, size_t n) {
  if (!needsTraining()) return;
  std::vector<float> lo(padded_, 0.0f), hi(padded_, 0.0f);
  for (uint32_t j = 0; j < dim_; ++j) {
    // With no rows every range is zero, so every step is zero and encode() writes code 0 for each
    // dimension.
    lo[j] = n > 0 ? rows[j] : 0.0f;
    hi[j] = lo[j];
  }
  for (size_t i = 1; i < n; ++i) {
    const float* r = rows + i * dim_;
    for (uint32_t j = 0; j < dim_; ++j) {
      lo[j] = std::min(lo[j], r[j]);
      hi[j] = std::max(hi[j], r[j]);
    }
  }
  float levels = bits() == 8 ? 255.0f : 15.0f;
  vmin_ = lo;
  step_.assign(padded_, 0.0f);
  for (uint32_t j = 0; j < dim_; ++j) step_[j] = (hi[j] - lo[j]) / levels;
  trained_ = true;
}

void Quantizer::encode(const float* v, uint8_t* code) const {
  switch (bits()) {
    case 16: {
      auto* h = reinterpret_cast<uint16_t*>(code);
      for (uint32_t j = 0; j < dim_; ++j) h[j] = floatToHalf(v[j]);
      return;
    }
    case 8:
    case 4: {
      float levels = bits() == 8 ? 255.0f : 15.0f;
      // 4-bit codes are built by OR-ing nibbles into shared bytes, so the buffer must start at
      // zero; padding nibbles stay zero.
      if (bits() == 4) std::fill(code, code + code_bytes_, uint8_t{0});
      for (uint32_t j = 0; j < dim_; ++j) {
        float c = 0;
        if (step_[j] > 0)
          c = std::clamp(std::nearbyint((v[j] - vmin_[j]) / step_[j]), 0.0f, levels);
        auto u = static_cast<uint8_t>(c);
        if (bits() == 8) {
          code[j] = u;
        } else {
          // Example: dimension 37 is block 1, k 5, the low nibble of byte 21; dimension 53 is k 21
          // and lands in the high nibble of that same byte.
          size_t block = j / 32, k = j % 32;
          uint8_t& b = code[block * 16 + (k & 15)];
          b |= k < 16 ? u : static_cast<uint8_t>(u << 4);
        }
      }
      return;
    }
    default:
      return;
  }
}

void Quantizer::prepare(const float* q, bool metric_dot, Prepared& out) const {
  out.dot = metric_dot;
  out.bias = 0;
  out.a.assign(padded_, 0.0f);
  if (bits() == 16) {
    std::copy(q, q + dim_, out.a.begin());
    return;
  }
  for (uint32_t j = 0; j < dim_; ++j) {
    // For dot, q · (vmin + step * c) splits into the constant bias plus qs · c; for l2, q - (vmin
    // + step * c) equals qo - step * c.
    if (metric_dot) {
      out.a[j] = q[j] * step_[j];
      out.bias += q[j] * vmin_[j];
    } else {
      out.a[j] = q[j] - vmin_[j];
    }
  }
}

float Quantizer::eval(const Prepared& p, const uint8_t* code, const KernelSet& k) const {
  switch (bits()) {
    case 16: {
      auto* h = reinterpret_cast<const uint16_t*>(code);
      return p.dot ? k.dot_f16(p.a.data(), h, dim_) : k.l2sq_f16(p.a.data(), h, dim_);
    }
    case 8:
      return p.dot ? p.bias + k.dot_u8(p.a.data(), code, dim_)
                   : k.l2sq_u8(p.a.data(), step_.data(), code, dim_);
    case 4:
      // Padded slots hold zero in both a and step, so they add nothing to either sum.
      return p.dot ? p.bias + k.dot_u4(p.a.data(), code, padded_)
                   : k.l2sq_u4(p.a.data(), step_.data(), code, padded_);
    default:
      return 0;
  }
}

// Body: u8 kind, u32 dim, u8 trained, then (8/4-bit) vmin[padded], step[padded].
void Quantizer::write(io::Writer& w) const {
  w.put<uint8_t>(static_cast<uint8_t>(kind_));
  w.put<uint32_t>(dim_);
  w.put<uint8_t>(trained_ ? 1 : 0);
  if (needsTraining() && trained_) {
    w.array<float>(vmin_);
    w.array<float>(step_);
  }
}

bool Quantizer::read(io::Reader& r) {
  auto kind = static_cast<Quantize>(r.get<uint8_t>());
  uint32_t dim = r.get<uint32_t>();
  bool trained = r.get<uint8_t>() != 0;
  if (r.failed() || static_cast<uint8_t>(kind) > static_cast<uint8_t>(Quantize::rabitq)) {
    return false;
  }
  *this = Quantizer(kind, dim);
  if (needsTraining() && trained) {
    if (!r.array(vmin_, padded_) || !r.array(step_, padded_)) return false;
    if (vmin_.size() != padded_ || step_.size() != padded_) return false;
    trained_ = true;
  }
  return true;
}

}  // namespace zvec::vec
