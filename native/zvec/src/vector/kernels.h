// Distance kernels of the vector indexes, in one variant per instruction set
// (AVX-512, AVX2 with FMA and F16C, baseline). The best variant the CPU
// supports is chosen once at run time, so one binary runs everywhere.
//
// Quantised codes (see quantizer.h): the query is prepared once per search
// so the inner loops only convert codes and multiply-add:
//   l2 over codes:  sum_i (qo[i] - step[i] * c[i])^2   with qo = q - vmin
//   dot over codes: sum_i qs[i] * c[i]                  with qs = q * step
// 4-bit codes come in blocks of 32 dimensions stored in 16 bytes: byte j
// holds dimension j in its low nibble and dimension j + 16 in its high
// nibble; their kernels take the padded dimension (a multiple of 32).
//
// The four-row forms (l2sq_x4, dot_x4) score one query against four vectors
// at once, keeping the query's loads shared and four independent sums in
// flight; each out[j] is bit for bit what the one-row kernel of the same
// variant gives for rows[j], so an exact scan ranks and scores as before.
//
// Thread-safety: pure functions. Pointers are borrowed for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zvec::vec {

struct KernelSet {
  const char* name;
  float (*l2sq)(const float* a, const float* b, size_t d);
  float (*dot)(const float* a, const float* b, size_t d);
  float (*l2sq_f16)(const float* q, const uint16_t* c, size_t d);
  float (*dot_f16)(const float* q, const uint16_t* c, size_t d);
  float (*l2sq_u8)(const float* qo, const float* step, const uint8_t* c, size_t d);
  float (*dot_u8)(const float* qs, const uint8_t* c, size_t d);
  float (*l2sq_u4)(const float* qo, const float* step, const uint8_t* c, size_t d_padded);
  float (*dot_u4)(const float* qs, const uint8_t* c, size_t d_padded);
  void (*l2sq_x4)(const float* q, const float* const* rows, size_t d, float* out);
  void (*dot_x4)(const float* q, const float* const* rows, size_t d, float* out);
};

// The variant used by the indexes: the widest one this CPU supports.
const KernelSet& kernels();
// Every variant this CPU can run, the scalar reference first.
std::span<const KernelSet* const> supportedKernels();

// IEEE half precision, round to nearest even (used when encoding).
uint16_t floatToHalf(float f);
float halfToFloat(uint16_t h);

}  // namespace zvec::vec
