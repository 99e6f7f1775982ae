/*
 * Provides float/half conversion and the distance kernels for vector search: squared L2 and dot
 * product between a float query and float, half, 8-bit or packed 4-bit data, plus batched four-row
 * float variants. Each kernel exists as a plain scalar loop and as AVX2 and AVX-512 versions,
 * compiled per function through target attributes so the file still builds for the baseline CPU.
 * The versions are gathered into three KernelSet tables. On first use the CPU features are probed
 * once; kernels() returns the widest table the CPU supports, and supportedKernels() lists every
 * usable table, narrowest first.
 */
#include "vector/kernels.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstring>

namespace zvec::vec {

// Works on the raw bits and rounds to nearest, ties to even. Normal example: 1.0f is 0x3f800000.
// Subtracting 0x38000000 rebiases the exponent and shifting by 13 drops the low mantissa bits,
// giving 0x3c00.
uint16_t floatToHalf(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t mag = x & 0x7fffffffu;
  if (mag >= 0x7f800000u) {  // inf or nan
    // A NaN keeps a set mantissa bit so it does not become infinity once the low bits are dropped.
    return static_cast<uint16_t>(sign | 0x7c00u | (mag > 0x7f800000u ? 0x200u : 0u));
  }
  // From this bound up, rounding would carry past the largest finite half.
  if (mag >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // overflow to inf
  if (mag < 0x38800000u) {                                               // subnormal or zero
    // Too small to round up to the smallest subnormal, so only the sign is kept.
    if (mag < 0x33000000u) return static_cast<uint16_t>(sign);
    uint32_t exp = mag >> 23;
    // Restores the implicit leading 1 so the shift below yields the subnormal mantissa directly.
    // Example: 2^-24 has exp 103 and shift 23; mant >> 23 = 1 with no remainder, giving 0x0001.
    uint32_t mant = (mag & 0x7fffffu) | 0x800000u;
    uint32_t shift = 126 - exp;  // 14..24
    uint32_t half = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    // Round half to even. A value above the midpoint rounds up, and one exactly at it rounds up
    // only when the kept value is odd. A carry out of the 10 mantissa bits lands in the exponent,
    // giving the smallest normal.
    if (rem > mid || (rem == mid && (half & 1u))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  // Rebiases the exponent and keeps the top 10 mantissa bits. rem holds the 13 dropped bits, and
  // 0x1000 is their midpoint.
  uint32_t half = ((mag - 0x38000000u) >> 13);
  uint32_t rem = mag & 0x1fffu;
  // A carry out of the mantissa bumps the exponent, which the format expects.
  if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;
  return static_cast<uint16_t>(sign | half);
}

// Exact: every half value, subnormals included, is representable as a float.
float halfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1fu;
  uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // Shifts until the leading 1 reaches the implicit-bit position and counts the extra shifts
      // in e. Example: h = 0x0001 takes 10 shifts, e = 9, exponent field 112 - 9 = 103, which is
      // 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | ((112u - e) << 23) | ((mant & 0x3ffu) << 13);
    }
  } else if (exp == 31) {
    // Infinity or NaN; a NaN payload moves into the top float mantissa bits.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    // 112 is the difference between the float and half exponent biases, 127 - 15.
    bits = sign | ((exp + 112u) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

namespace {

// ---------------------------------------------------------------- scalar
// The reference: plain loops, compiled for the baseline instruction set.

float l2sqScalar(const float* a, const float* b, size_t d) {
  float s = 0;
  for (size_t i = 0; i < d; ++i) {
    float t = a[i] - b[i];
    s += t * t;
  }
  return s;
}
float dotScalar(const float* a, const float* b, size_t d) {
  float s = 0;
  for (size_t i = 0; i < d; ++i) s += a[i] * b[i];
  return s;
}
// Each code is widened with halfToFloat.
float l2sqF16Scalar(const float* q, const uint16_t* c, size_t d) {
  float s = 0;
  for (size_t i = 0; i < d; ++i) {
    float t = q[i] - halfToFloat(c[i]);
    s += t * t;
  }
  return s;
}
float dotF16Scalar(const float* q, const uint16_t* c, size_t d) {
  float s = 0;
  for (size_t i = 0; i < d; ++i) s += q[i] * halfToFloat(c[i]);
  return s;
}
// Sum of (qo[i] - step[i] * c[i])^2 over all dimensions.
float l2sqU8Scalar(const float* qo, const float* step, const uint8_t* c, size_t d) {
  float s = 0;
  for (size_t i = 0; i < d; ++i) {
    float t = qo[i] - step[i] * static_cast<float>(c[i]);
    s += t * t;
  }
  return s;
}
float dotU8Scalar(const float* qs, const uint8_t* c, size_t d) {
  float s = 0;
  for (size_t i = 0; i < d; ++i) s += qs[i] * static_cast<float>(c[i]);
  return s;
}
// 4-bit codes are packed in 16-byte blocks of 32 dimensions. The low nibbles of a block hold its
// first 16 dimensions and the high nibbles the next 16. Example: i = 37 is block 1, j = 5, so it
// is the low nibble of byte 16 + 5 = 21.
inline uint8_t nibble(const uint8_t* c, size_t i) {
  size_t block = i / 32, j = i % 32;
  uint8_t b = c[block * 16 + (j & 15)];
  return j < 16 ? (b & 0x0f) : (b >> 4);
}
float l2sqU4Scalar(const float* qo, const float* step, const uint8_t* c, size_t d) {
  float s = 0;
  for (size_t i = 0; i < d; ++i) {
    float t = qo[i] - step[i] * static_cast<float>(nibble(c, i));
    s += t * t;
  }
  return s;
}
float dotU4Scalar(const float* qs, const uint8_t* c, size_t d) {
  float s = 0;
  for (size_t i = 0; i < d; ++i) s += qs[i] * static_cast<float>(nibble(c, i));
  return s;
}

// The batch form is simply four single-row calls.
void l2sqX4Scalar(const float* q, const float* const* rows, size_t d, float* out) {
  for (int j = 0; j < 4; ++j) out[j] = l2sqScalar(q, rows[j], d);
}
void dotX4Scalar(const float* q, const float* const* rows, size_t d, float* out) {
  for (int j = 0; j < 4; ++j) out[j] = dotScalar(q, rows[j], d);
}

// ---------------------------------------------------------------- AVX2
#define ZVEC_AVX2 __attribute__((target("avx2,fma,f16c")))

// Adds the two 128-bit halves, then folds lanes 1 into 0 and 3 into 2, then lane 2 into lane 0,
// which leaves the total in lane 0.
ZVEC_AVX2 inline float hsum256(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v);
  __m128 hi = _mm256_extractf128_ps(v, 1);
  lo = _mm_add_ps(lo, hi);
  __m128 sh = _mm_movehdup_ps(lo);
  __m128 s = _mm_add_ps(lo, sh);
  sh = _mm_movehl_ps(sh, s);
  s = _mm_add_ss(s, sh);
  return _mm_cvtss_f32(s);
}

// Two accumulators let consecutive FMAs run without waiting on each other. Example, d = 27: one
// 16-wide pass covers 0..15, the 8-wide step covers 16..23 and the scalar loop covers 24..26.
ZVEC_AVX2 float l2sqAvx2(const float* a, const float* b, size_t d) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    __m256 t0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    __m256 t1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
    s0 = _mm256_fmadd_ps(t0, t0, s0);
    s1 = _mm256_fmadd_ps(t1, t1, s1);
  }
  if (i + 8 <= d) {
    __m256 t0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    s0 = _mm256_fmadd_ps(t0, t0, s0);
    i += 8;
  }
  // The vector lanes are reduced before the scalar tail is added, the same order x4Avx2 uses.
  float s = hsum256(_mm256_add_ps(s0, s1));
  for (; i < d; ++i) {
    float t = a[i] - b[i];
    s += t * t;
  }
  return s;
}
// Same blocking as l2sqAvx2, with products in place of squared differences.
ZVEC_AVX2 float dotAvx2(const float* a, const float* b, size_t d) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  if (i + 8 <= d) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    i += 8;
  }
  float s = hsum256(_mm256_add_ps(s0, s1));
  for (; i < d; ++i) s += a[i] * b[i];
  return s;
}
// Four rows at a time, each summed exactly as l2sqAvx2 / dotAvx2 sum one row
// (same lanes, same accumulators, same order), so the results are identical.
template <bool kL2>
ZVEC_AVX2 inline __m256 termAvx2(__m256 q, const float* r, __m256 s) {
  // One 8-lane step: squared difference for L2 or product for dot, accumulated into s.
  if constexpr (kL2) {
    __m256 t = _mm256_sub_ps(q, _mm256_loadu_ps(r));
    return _mm256_fmadd_ps(t, t, s);
  } else {
    return _mm256_fmadd_ps(q, _mm256_loadu_ps(r), s);
  }
}
template <bool kL2>
ZVEC_AVX2 inline void x4Avx2(const float* q, const float* const* rows, size_t d, float* out) {
  // The query chunks x and y are loaded once and reused for all four rows. Each row keeps its own
  // a accumulator (first 8 lanes) and b accumulator (second 8), mirroring s0 and s1 of the
  // single-row kernels.
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  __m256 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    __m256 x = _mm256_loadu_ps(q + i), y = _mm256_loadu_ps(q + i + 8);
    a0 = termAvx2<kL2>(x, r0 + i, a0);
    b0 = termAvx2<kL2>(y, r0 + i + 8, b0);
    a1 = termAvx2<kL2>(x, r1 + i, a1);
    b1 = termAvx2<kL2>(y, r1 + i + 8, b1);
    a2 = termAvx2<kL2>(x, r2 + i, a2);
    b2 = termAvx2<kL2>(y, r2 + i + 8, b2);
    a3 = termAvx2<kL2>(x, r3 + i, a3);
    b3 = termAvx2<kL2>(y, r3 + i + 8, b3);
  }
  if (i + 8 <= d) {
    __m256 x = _mm256_loadu_ps(q + i);
    a0 = termAvx2<kL2>(x, r0 + i, a0);
    a1 = termAvx2<kL2>(x, r1 + i, a1);
    a2 = termAvx2<kL2>(x, r2 + i, a2);
    a3 = termAvx2<kL2>(x, r3 + i, a3);
    i += 8;
  }
  // Each row's vector sum is reduced before its scalar tail, as in the single-row kernels.
  const float head[4] = {hsum256(_mm256_add_ps(a0, b0)), hsum256(_mm256_add_ps(a1, b1)),
                         hsum256(_mm256_add_ps(a2, b2)), hsum256(_mm256_add_ps(a3, b3))};
  for (int j = 0; j < 4; ++j) {
    float s = head[j];
    const float* r = rows[j];
    for (size_t t = i; t < d; ++t) {
      if constexpr (kL2) {
        float e = q[t] - r[t];
        s += e * e;
      } else {
        s += q[t] * r[t];
      }
    }
    out[j] = s;
  }
}
ZVEC_AVX2 void l2sqX4Avx2(const float* q, const float* const* rows, size_t d, float* out) {
  x4Avx2<true>(q, rows, d, out);
}
ZVEC_AVX2 void dotX4Avx2(const float* q, const float* const* rows, size_t d, float* out) {
  x4Avx2<false>(q, rows, d, out);
}
// Converts 8 halves at a time in hardware; the leftover dimensions go through halfToFloat.
ZVEC_AVX2 float l2sqF16Avx2(const float* q, const uint16_t* c, size_t d) {
  __m256 s0 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
    __m256 t = _mm256_sub_ps(_mm256_loadu_ps(q + i), x);
    s0 = _mm256_fmadd_ps(t, t, s0);
  }
  float s = hsum256(s0);
  for (; i < d; ++i) {
    float t = q[i] - halfToFloat(c[i]);
    s += t * t;
  }
  return s;
}
ZVEC_AVX2 float dotF16Avx2(const float* q, const uint16_t* c, size_t d) {
  __m256 s0 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), x, s0);
  }
  float s = hsum256(s0);
  for (; i < d; ++i) s += q[i] * halfToFloat(c[i]);
  return s;
}
// Loads exactly 8 bytes and widens them to floats in 0..255.
ZVEC_AVX2 inline __m256 u8x8(const uint8_t* p) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
ZVEC_AVX2 float l2sqU8Avx2(const float* qo, const float* step, const uint8_t* c, size_t d) {
  __m256 s0 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= d; i += 8) {
    // fnmadd computes qo - step * code in one instruction.
    __m256 t = _mm256_fnmadd_ps(_mm256_loadu_ps(step + i), u8x8(c + i), _mm256_loadu_ps(qo + i));
    s0 = _mm256_fmadd_ps(t, t, s0);
  }
  float s = hsum256(s0);
  for (; i < d; ++i) {
    float t = qo[i] - step[i] * static_cast<float>(c[i]);
    s += t * t;
  }
  return s;
}
ZVEC_AVX2 float dotU8Avx2(const float* qs, const uint8_t* c, size_t d) {
  __m256 s0 = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 8 <= d; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(qs + i), u8x8(c + i), s0);
  float s = hsum256(s0);
  for (; i < d; ++i) s += qs[i] * static_cast<float>(c[i]);
  return s;
}
// Unpacks one 32-dimension block into four groups of 8 floats.
ZVEC_AVX2 inline void u4Block(const uint8_t* p, __m256 out[4]) {
  // The low nibbles of the 16 bytes are dimensions 0..15 and the high nibbles are 16..31, as
  // nibble() reads them. Each group of 8 bytes is widened separately, using an 8-byte shift for
  // the upper group.
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_set1_epi8(0x0f);
  __m128i lo = _mm_and_si128(b, m);
  // SSE has no per-byte shift, so 16-bit lanes are shifted and the bits pulled in from the
  // neighbouring byte are masked off.
  __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), m);
  out[0] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo));
  out[1] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)));
  out[2] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi));
  out[3] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)));
}
// There is no scalar tail: each block reads 32 floats of qo and step and 16 code bytes, so those
// arrays must cover d rounded up to a multiple of 32.
ZVEC_AVX2 float l2sqU4Avx2(const float* qo, const float* step, const uint8_t* c, size_t d) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  __m256 x[4];
  for (size_t i = 0; i < d; i += 32, c += 16) {
    u4Block(c, x);
    // Groups 0 and 2 accumulate in s0, and groups 1 and 3 in s1.
    for (int g = 0; g < 4; g += 2) {
      __m256 t0 = _mm256_fnmadd_ps(_mm256_loadu_ps(step + i + 8 * g), x[g],
                                   _mm256_loadu_ps(qo + i + 8 * g));
      __m256 t1 = _mm256_fnmadd_ps(_mm256_loadu_ps(step + i + 8 * g + 8), x[g + 1],
                                   _mm256_loadu_ps(qo + i + 8 * g + 8));
      s0 = _mm256_fmadd_ps(t0, t0, s0);
      s1 = _mm256_fmadd_ps(t1, t1, s1);
    }
  }
  return hsum256(_mm256_add_ps(s0, s1));
}
// Same block layout and coverage rule as l2sqU4Avx2.
ZVEC_AVX2 float dotU4Avx2(const float* qs, const uint8_t* c, size_t d) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  __m256 x[4];
  for (size_t i = 0; i < d; i += 32, c += 16) {
    u4Block(c, x);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(qs + i), x[0], s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(qs + i + 8), x[1], s1);
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(qs + i + 16), x[2], s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(qs + i + 24), x[3], s1);
  }
  return hsum256(_mm256_add_ps(s0, s1));
}

// ---------------------------------------------------------------- AVX-512
// GCC 12's AVX-512 headers seed reductions and conversions with undefined
// registers, which its own warnings then flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#define ZVEC_AVX512 __attribute__((target("avx512f,avx2,fma,f16c")))

// Sets the low n bits, one per float still left; n is always below 16 here.
ZVEC_AVX512 inline __mmask16 tailMask(size_t n) {
  return static_cast<__mmask16>((1u << n) - 1u);
}

// Example, d = 40: one 32-wide pass covers 0..31, then one masked pass loads 32..39 with mask
// 0xff. Masked-off lanes load as zero and add nothing to the sum.
ZVEC_AVX512 float l2sqAvx512(const float* a, const float* b, size_t d) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= d; i += 32) {
    __m512 t0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
    __m512 t1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
    s0 = _mm512_fmadd_ps(t0, t0, s0);
    s1 = _mm512_fmadd_ps(t1, t1, s1);
  }
  for (; i < d; i += 16) {
    // Masked loads do not touch memory for masked-off lanes, so nothing past d is read.
    __mmask16 m = d - i >= 16 ? __mmask16(0xffff) : tailMask(d - i);
    __m512 t0 = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
    s0 = _mm512_fmadd_ps(t0, t0, s0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}
// Same structure as l2sqAvx512, with products.
ZVEC_AVX512 float dotAvx512(const float* a, const float* b, size_t d) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= d; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
  }
  for (; i < d; i += 16) {
    __mmask16 m = d - i >= 16 ? __mmask16(0xffff) : tailMask(d - i);
    s0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}
// Four rows at a time, each summed exactly as l2sqAvx512 / dotAvx512 sum one
// row, so the results are identical.
template <bool kL2>
ZVEC_AVX512 inline __m512 term512(__m512 q, __m512 r, __m512 s) {
  if constexpr (kL2) {
    __m512 t = _mm512_sub_ps(q, r);
    return _mm512_fmadd_ps(t, t, s);
  } else {
    return _mm512_fmadd_ps(q, r, s);
  }
}
template <bool kL2>
ZVEC_AVX512 inline void x4Avx512(const float* q, const float* const* rows, size_t d, float* out) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  __m512 b0 = a0, b1 = a0, b2 = a0, b3 = a0;
  size_t i = 0;
  for (; i + 32 <= d; i += 32) {
    __m512 x = _mm512_loadu_ps(q + i), y = _mm512_loadu_ps(q + i + 16);
    a0 = term512<kL2>(x, _mm512_loadu_ps(r0 + i), a0);
    b0 = term512<kL2>(y, _mm512_loadu_ps(r0 + i + 16), b0);
    a1 = term512<kL2>(x, _mm512_loadu_ps(r1 + i), a1);
    b1 = term512<kL2>(y, _mm512_loadu_ps(r1 + i + 16), b1);
    a2 = term512<kL2>(x, _mm512_loadu_ps(r2 + i), a2);
    b2 = term512<kL2>(y, _mm512_loadu_ps(r2 + i + 16), b2);
    a3 = term512<kL2>(x, _mm512_loadu_ps(r3 + i), a3);
    b3 = term512<kL2>(y, _mm512_loadu_ps(r3 + i + 16), b3);
  }
  // Same masked tail as the single-row kernels. Zeroed lanes give (0 - 0)^2 or 0 * 0, so they add
  // nothing.
  for (; i < d; i += 16) {
    __mmask16 m = d - i >= 16 ? __mmask16(0xffff) : tailMask(d - i);
    __m512 x = _mm512_maskz_loadu_ps(m, q + i);
    a0 = term512<kL2>(x, _mm512_maskz_loadu_ps(m, r0 + i), a0);
    a1 = term512<kL2>(x, _mm512_maskz_loadu_ps(m, r1 + i), a1);
    a2 = term512<kL2>(x, _mm512_maskz_loadu_ps(m, r2 + i), a2);
    a3 = term512<kL2>(x, _mm512_maskz_loadu_ps(m, r3 + i), a3);
  }
  out[0] = _mm512_reduce_add_ps(_mm512_add_ps(a0, b0));
  out[1] = _mm512_reduce_add_ps(_mm512_add_ps(a1, b1));
  out[2] = _mm512_reduce_add_ps(_mm512_add_ps(a2, b2));
  out[3] = _mm512_reduce_add_ps(_mm512_add_ps(a3, b3));
}
ZVEC_AVX512 void l2sqX4Avx512(const float* q, const float* const* rows, size_t d, float* out) {
  x4Avx512<true>(q, rows, d, out);
}
ZVEC_AVX512 void dotX4Avx512(const float* q, const float* const* rows, size_t d, float* out) {
  x4Avx512<false>(q, rows, d, out);
}
// Converts 16 halves per step; the remainder is handled by a scalar loop with halfToFloat.
ZVEC_AVX512 float l2sqF16Avx512(const float* q, const uint16_t* c, size_t d) {
  __m512 s0 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    __m512 x = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
    __m512 t = _mm512_sub_ps(_mm512_loadu_ps(q + i), x);
    s0 = _mm512_fmadd_ps(t, t, s0);
  }
  float s = _mm512_reduce_add_ps(s0);
  for (; i < d; ++i) {
    float t = q[i] - halfToFloat(c[i]);
    s += t * t;
  }
  return s;
}
ZVEC_AVX512 float dotF16Avx512(const float* q, const uint16_t* c, size_t d) {
  __m512 s0 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    __m512 x = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(q + i), x, s0);
  }
  float s = _mm512_reduce_add_ps(s0);
  for (; i < d; ++i) s += q[i] * halfToFloat(c[i]);
  return s;
}
// Widens 16 code bytes to 16 floats.
ZVEC_AVX512 inline __m512 u8x16(const uint8_t* p) {
  return _mm512_cvtepi32_ps(
      _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
ZVEC_AVX512 float l2sqU8Avx512(const float* qo, const float* step, const uint8_t* c, size_t d) {
  __m512 s0 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    __m512 t = _mm512_fnmadd_ps(_mm512_loadu_ps(step + i), u8x16(c + i), _mm512_loadu_ps(qo + i));
    s0 = _mm512_fmadd_ps(t, t, s0);
  }
  float s = _mm512_reduce_add_ps(s0);
  for (; i < d; ++i) {
    float t = qo[i] - step[i] * static_cast<float>(c[i]);
    s += t * t;
  }
  return s;
}
ZVEC_AVX512 float dotU8Avx512(const float* qs, const uint8_t* c, size_t d) {
  __m512 s0 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= d; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(qs + i), u8x16(c + i), s0);
  float s = _mm512_reduce_add_ps(s0);
  for (; i < d; ++i) s += qs[i] * static_cast<float>(c[i]);
  return s;
}
// lo_f holds dimensions 0..15 of the block (low nibbles) and hi_f holds 16..31 (high nibbles),
// matching nibble().
ZVEC_AVX512 inline void u4Block512(const uint8_t* p, __m512& lo_f, __m512& hi_f) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_set1_epi8(0x0f);
  lo_f = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(b, m)));
  hi_f = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(b, 4), m)));
}
// Like the AVX2 version, it reads whole 32-dimension blocks with no tail.
ZVEC_AVX512 float l2sqU4Avx512(const float* qo, const float* step, const uint8_t* c, size_t d) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  for (size_t i = 0; i < d; i += 32, c += 16) {
    __m512 lo, hi;
    u4Block512(c, lo, hi);
    __m512 t0 = _mm512_fnmadd_ps(_mm512_loadu_ps(step + i), lo, _mm512_loadu_ps(qo + i));
    __m512 t1 = _mm512_fnmadd_ps(_mm512_loadu_ps(step + i + 16), hi, _mm512_loadu_ps(qo + i + 16));
    s0 = _mm512_fmadd_ps(t0, t0, s0);
    s1 = _mm512_fmadd_ps(t1, t1, s1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}
// Same block layout and coverage rule as l2sqU4Avx512.
ZVEC_AVX512 float dotU4Avx512(const float* qs, const uint8_t* c, size_t d) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
  for (size_t i = 0; i < d; i += 32, c += 16) {
    __m512 lo, hi;
    u4Block512(c, lo, hi);
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(qs + i), lo, s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(qs + i + 16), hi, s1);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

#pragma GCC diagnostic pop

// The initialisers are positional, so each table must list its name and kernels in the order of
// KernelSet's members.
constexpr KernelSet kScalar{"scalar",     l2sqScalar,   dotScalar,   l2sqF16Scalar,
                            dotF16Scalar, l2sqU8Scalar, dotU8Scalar, l2sqU4Scalar,
                            dotU4Scalar,  l2sqX4Scalar, dotX4Scalar};
constexpr KernelSet kAvx2{"avx2",    l2sqAvx2,   dotAvx2,   l2sqF16Avx2, dotF16Avx2, l2sqU8Avx2,
                          dotU8Avx2, l2sqU4Avx2, dotU4Avx2, l2sqX4Avx2,  dotX4Avx2};
constexpr KernelSet kAvx512{"avx512",     l2sqAvx512,   dotAvx512,   l2sqF16Avx512,
                            dotF16Avx512, l2sqU8Avx512, dotU8Avx512, l2sqU4Avx512,
                            dotU4Avx512,  l2sqX4Avx512, dotX4Avx512};

// Collects the usable tables narrowest first; kernels() relies on the widest being last.
struct Supported {
  std::array<const KernelSet*, 3> list{};
  size_t n = 0;
  Supported() {
    // Prepares the CPU feature data before the queries below, which matters if this runs during
    // static initialisation.
    __builtin_cpu_init();
    list[n++] = &kScalar;
    // The AVX2 kernels also need FMA and F16C, all of which are named in their target attribute.
    bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                __builtin_cpu_supports("f16c");
    if (avx2) list[n++] = &kAvx2;
    // The AVX-512 kernels are compiled with AVX2, FMA and F16C as well, so AVX-512F alone does not
    // qualify.
    if (avx2 && __builtin_cpu_supports("avx512f")) list[n++] = &kAvx512;
  }
};

// Probed once, on first use; a function-local static is initialised only once, even when several
// threads call it first at the same time.
const Supported& supported() {
  static const Supported s;
  return s;
}

}  // namespace

// The choice is fixed for the process on the first call. The scalar table is always present, so n
// is at least 1.
const KernelSet& kernels() {
  static const KernelSet& best = *supported().list[supported().n - 1];
  return best;
}

// Every table this CPU can run, narrowest first, with scalar always included.
std::span<const KernelSet* const> supportedKernels() {
  return {supported().list.data(), supported().n};
}

}  // namespace zvec::vec
