// Every SIMD variant of the distance kernels must agree with the scalar
// reference, at every length (tails included) and for every code format.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vector/kernels.h"
#include "vector/quantizer.h"

namespace zvec::vec {
namespace {

// Float sums in another order differ in the last bits only.
void expectClose(float want, float got, const char* what, const char* variant, size_t d) {
  EXPECT_NEAR(want, got, 1e-4f * (1.0f + std::fabs(want))) << what << " " << variant << " d=" << d;
}

TEST(VectorKernels, EveryVariantMatchesScalarReference) {
  auto all = supportedKernels();
  ASSERT_GE(all.size(), 1u);
  const KernelSet& ref = *all[0];
  ASSERT_STREQ(ref.name, "scalar");
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0.0f, 2.0f);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t d : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 100, 128, 129, 768}) {
    std::vector<float> a(d), b(d), step(d);
    std::vector<uint16_t> h(d);
    std::vector<uint8_t> u8(d);
    size_t padded = (d + 31) / 32 * 32;
    std::vector<float> qo(padded, 0.0f), step4(padded, 0.0f);
    std::vector<uint8_t> u4(padded / 2);
    for (size_t i = 0; i < d; ++i) {
      a[i] = g(rng);
      b[i] = g(rng);
      step[i] = std::fabs(g(rng)) / 100;
      h[i] = floatToHalf(g(rng));
      u8[i] = static_cast<uint8_t>(byte(rng));
      qo[i] = a[i];
      step4[i] = step[i];
    }
    for (auto& x : u4) x = static_cast<uint8_t>(byte(rng));
    for (const KernelSet* k : all) {
      expectClose(ref.l2sq(a.data(), b.data(), d), k->l2sq(a.data(), b.data(), d), "l2sq", k->name,
                  d);
      expectClose(ref.dot(a.data(), b.data(), d), k->dot(a.data(), b.data(), d), "dot", k->name, d);
      expectClose(ref.l2sq_f16(a.data(), h.data(), d), k->l2sq_f16(a.data(), h.data(), d),
                  "l2sq_f16", k->name, d);
      expectClose(ref.dot_f16(a.data(), h.data(), d), k->dot_f16(a.data(), h.data(), d), "dot_f16",
                  k->name, d);
      expectClose(ref.l2sq_u8(a.data(), step.data(), u8.data(), d),
                  k->l2sq_u8(a.data(), step.data(), u8.data(), d), "l2sq_u8", k->name, d);
      expectClose(ref.dot_u8(a.data(), u8.data(), d), k->dot_u8(a.data(), u8.data(), d), "dot_u8",
                  k->name, d);
      expectClose(ref.l2sq_u4(qo.data(), step4.data(), u4.data(), padded),
                  k->l2sq_u4(qo.data(), step4.data(), u4.data(), padded), "l2sq_u4", k->name, d);
      expectClose(ref.dot_u4(qo.data(), u4.data(), padded), k->dot_u4(qo.data(), u4.data(), padded),
                  "dot_u4", k->name, d);
    }
  }
}

// The four-row kernels back exact scans whose scores must not depend on how
// rows were grouped: each result equals the one-row kernel of the same
// variant bit for bit, at every length and for rows anywhere in memory.
TEST(VectorKernels, FourRowFormsEqualTheOneRowKernels) {
  std::mt19937 rng(11);
  std::normal_distribution<float> g(0.0f, 2.0f);
  for (size_t d : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 100, 128, 129, 768}) {
    std::vector<float> q(d), pool(5 * d + 3);
    for (auto& x : q) x = g(rng);
    for (auto& x : pool) x = g(rng);
    // Unaligned and overlapping rows, one repeated.
    const float* rows[4] = {&pool[1], &pool[d + 2], &pool[2 * d + 3], &pool[1]};
    for (const KernelSet* k : supportedKernels()) {
      float l2[4], dot[4];
      k->l2sq_x4(q.data(), rows, d, l2);
      k->dot_x4(q.data(), rows, d, dot);
      for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(l2[j], k->l2sq(q.data(), rows[j], d)) << k->name << " d=" << d << " row " << j;
        EXPECT_EQ(dot[j], k->dot(q.data(), rows[j], d)) << k->name << " d=" << d << " row " << j;
      }
    }
  }
}

TEST(VectorKernels, ScalarReferenceComputesTheDefinitions) {
  const KernelSet& ref = *supportedKernels()[0];
  float a[3] = {1, 2, 3}, b[3] = {4, 6, 3};
  EXPECT_FLOAT_EQ(ref.l2sq(a, b, 3), 25.0f);
  EXPECT_FLOAT_EQ(ref.dot(a, b, 3), 25.0f);
  // 4-bit block layout: byte j holds dimension j (low) and j + 16 (high).
  std::vector<uint8_t> code(16, 0);
  code[0] = 0x21;  // dim 0 -> 1, dim 16 -> 2
  std::vector<float> qs(32, 0.0f);
  qs[0] = 10;
  qs[16] = 100;
  EXPECT_FLOAT_EQ(ref.dot_u4(qs.data(), code.data(), 32), 210.0f);
}

TEST(VectorKernels, HalfPrecisionConversion) {
  struct Case {
    float in;
    uint16_t half;
    float back;
  } cases[] = {
      {0.0f, 0x0000, 0.0f},
      {-0.0f, 0x8000, -0.0f},
      {1.0f, 0x3c00, 1.0f},
      {-2.0f, 0xc000, -2.0f},
      {65504.0f, 0x7bff, 65504.0f},                            // largest finite half
      {70000.0f, 0x7c00, INFINITY},                            // overflow to infinity
      {5.960464477539063e-8f, 0x0001, 5.960464477539063e-8f},  // smallest subnormal
      {1e-9f, 0x0000, 0.0f},                                   // underflow to zero
      {1.0009765625f, 0x3c01, 1.0009765625f},
      {1.00048828125f, 0x3c00, 1.0f},  // halfway: ties to even
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floatToHalf(c.in), c.half) << c.in;
    EXPECT_EQ(halfToFloat(c.half), c.back) << c.in;
  }
  EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(NAN))));
}

TEST(VectorKernels, QuantiserCodeDistancesTrackTheTrueOnes) {
  constexpr uint32_t d = 40;  // not a multiple of 32: 4-bit padding is exercised
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> rows(200 * d);
  for (auto& x : rows) x = u(rng);
  const float* q = &rows[0];
  const float* v = &rows[d];
  const KernelSet& k = *supportedKernels()[0];
  float l2 = k.l2sq(q, v, d), dot = k.dot(q, v, d);
  struct Case {
    Quantize kind;
    float tol;  // absolute error allowed on a distance of about d * 2/3
  } cases[] = {{Quantize::fp16, 0.01f}, {Quantize::int8, 0.1f}, {Quantize::int4, 1.5f}};
  for (const Case& c : cases) {
    Quantizer qz(c.kind, d);
    qz.train(rows.data(), 200);
    std::vector<uint8_t> code(qz.codeBytes());
    qz.encode(v, code.data());
    Quantizer::Prepared p;
    qz.prepare(q, false, p);
    EXPECT_NEAR(qz.eval(p, code.data(), k), l2, c.tol) << static_cast<int>(c.kind);
    qz.prepare(q, true, p);
    EXPECT_NEAR(qz.eval(p, code.data(), k), dot, c.tol) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace zvec::vec
