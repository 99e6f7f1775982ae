// Sparse dot-product search and the fusion of multi-query legs, checked
// against hand-computed values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "vector/fusion.h"
#include "vector/sparse_index.h"

namespace zvec::vec {
namespace {

struct SparseRow {
  uint32_t doc;
  std::vector<uint32_t> idx;
  std::vector<float> val;
};

// doc 1: {3: 1, 7: 2}; doc 2: {7: 0.5, 9: 4}; doc 3: {3: 2, 3: 1} (merged
// to {3: 3}); doc 4: {100: 1} shares nothing with the query.
const SparseRow kRows[] = {
    {1, {3, 7}, {1.0f, 2.0f}},
    {2, {7, 9}, {0.5f, 4.0f}},
    {3, {3, 3}, {2.0f, 1.0f}},
    {4, {100}, {1.0f}},
};
// query {3: 2, 7: 1, 9: 0.25}
// doc 1: 2*1 + 1*2 = 4; doc 2: 1*0.5 + 0.25*4 = 1.5; doc 3: 2*3 = 6
const std::vector<uint32_t> kQi = {3, 7, 9};
const std::vector<float> kQv = {2.0f, 1.0f, 0.25f};

std::unique_ptr<SparseIndex> sample() {
  auto s = std::make_unique<SparseIndex>();
  for (const auto& r : kRows) EXPECT_TRUE(s->add(r.doc, r.idx, r.val).has_value());
  return s;
}

TEST(VectorSparse, DotProductTopK) {
  auto s = sample();
  auto got = s->search(kQi, kQv, 10, nullptr);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<Hit>{{3, 6.0f}, {1, 4.0f}, {2, 1.5f}}));
  EXPECT_EQ(*s->search(kQi, kQv, 2, nullptr), (std::vector<Hit>{{3, 6.0f}, {1, 4.0f}}));
  roaring::Roaring allowed;
  allowed.add(1);
  allowed.add(2);
  EXPECT_EQ(*s->search(kQi, kQv, 10, &allowed), (std::vector<Hit>{{1, 4.0f}, {2, 1.5f}}));
  EXPECT_TRUE(s->search(std::vector<uint32_t>{55}, std::vector<float>{1}, 10, nullptr)->empty());
  // A number far beyond the others takes the sparse accumulator; the
  // answers are the same.
  ASSERT_TRUE(s->add(4000000000u, std::vector<uint32_t>{3}, std::vector<float>{5.0f}).has_value());
  EXPECT_EQ(*s->search(kQi, kQv, 2, nullptr), (std::vector<Hit>{{4000000000u, 10.0f}, {3, 6.0f}}));
}

TEST(VectorSparse, RemoveRebuildAndErrors) {
  auto s = sample();
  s->remove(3);
  EXPECT_EQ(*s->search(kQi, kQv, 10, nullptr), (std::vector<Hit>{{1, 4.0f}, {2, 1.5f}}));
  roaring::Roaring live;
  live.add(2);
  live.add(3);
  live.add(4);
  s->rebuild(live);
  EXPECT_EQ(*s->search(kQi, kQv, 10, nullptr), (std::vector<Hit>{{2, 1.5f}}));
  EXPECT_EQ(s->size(), 2u);

  auto mismatch = s->add(9, std::vector<uint32_t>{1, 2}, std::vector<float>{1});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().code, Err::InvalidArgument);
  auto again = s->add(2, std::vector<uint32_t>{1}, std::vector<float>{1});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, Err::InvalidArgument);
  auto inf = s->add(10, std::vector<uint32_t>{1}, std::vector<float>{INFINITY});
  ASSERT_FALSE(inf.has_value());
  auto q = s->search(std::vector<uint32_t>{1}, std::vector<float>{}, 10, nullptr);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().code, Err::InvalidArgument);
}

TEST(VectorSparse, SaveAndLoadRoundTrip) {
  auto dir = std::filesystem::temp_directory_path() / ("zvec_sparse_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.idx").string();
  auto s = sample();
  s->remove(2);
  ASSERT_TRUE(s->save(path).has_value());
  auto back = SparseIndex::load(path);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*(*back)->search(kQi, kQv, 10, nullptr), *s->search(kQi, kQv, 10, nullptr));
  EXPECT_EQ((*back)->size(), 3u);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 3);
  auto bad = SparseIndex::load(path);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, Err::Corrupt);
  std::filesystem::remove_all(dir);
}

// The sparse file layout is a contract with files on disk: numbers 1
// {3: 1, 7: 2} and 2 {7: 0.5} must still load and answer.
TEST(VectorSparse, FileLayoutMatchesGoldenSample) {
  static const char kGolden[] =
      "\x5a\x56\x45\x43\x53\x50\x52\x31\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00"
      "\x00"
      "\x02\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00"
      "\x00"
      "\x01\x00\x00\x00\x00\x00\x80\x3f\x07\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00"
      "\x00"
      "\x00\x00\x00\x40\x02\x00\x00\x00\x00\x00\x00\x3f\xfd\x78\xca\x44\x77\xde\xb1\x75";
  auto dir =
      std::filesystem::temp_directory_path() / ("zvec_sparse_g" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "g.idx").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(kGolden, sizeof kGolden - 1);
  }
  auto s = SparseIndex::load(path);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ((*s)->size(), 2u);
  // query {3: 1, 7: 2}: doc 1 = 1 + 4 = 5, doc 2 = 1
  EXPECT_EQ(*(*s)->search(std::vector<uint32_t>{3, 7}, std::vector<float>{1, 2}, 10, nullptr),
            (std::vector<Hit>{{1, 5.0f}, {2, 1.0f}}));
  std::filesystem::remove_all(dir);
}

// Leg A (BM25-like, higher better): docs 10, 20, 30 scoring 9, 5, 1.
// Leg B (distance, lower better):  docs 20, 40 scoring 0.2, 0.6.
const std::vector<Hit> kLegA = {{10, 9.0f}, {20, 5.0f}, {30, 1.0f}};
const std::vector<Hit> kLegB = {{20, 0.2f}, {40, 0.6f}};
const std::vector<Leg> kLegs = {{kLegA, true}, {kLegB, false}};

TEST(VectorFusion, ReciprocalRankFusion) {
  struct Case {
    int k;
    std::vector<Hit> want;
  } cases[] = {
      // k 60: doc 20 = 1/62 + 1/61; doc 10 = 1/61; doc 40 = 1/62; doc 30 = 1/63.
      // 10 and 40 differ; order 20, 10, 40, 30.
      {60,
       {{20, float(1.0 / 62 + 1.0 / 61)},
        {10, float(1.0 / 61)},
        {40, float(1.0 / 62)},
        {30, float(1.0 / 63)}}},
      {0,
       {{20, float(1.0 / 62 + 1.0 / 61)},
        {10, float(1.0 / 61)},
        {40, float(1.0 / 62)},
        {30, float(1.0 / 63)}}},  // 0 means the default 60
      {1, {{20, float(1.0 / 3 + 1.0 / 2)}, {10, 0.5f}, {40, float(1.0 / 3)}, {30, 0.25f}}},
  };
  for (const Case& c : cases) {
    auto got = fuseRrf(kLegs, c.k, 10);
    ASSERT_EQ(got.size(), c.want.size()) << c.k;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].doc, c.want[i].doc) << c.k << " " << i;
      EXPECT_FLOAT_EQ(got[i].score, c.want[i].score) << c.k << " " << i;
    }
  }
  EXPECT_EQ(fuseRrf(kLegs, 60, 2).size(), 2u);
  // Equal fused scores keep the order of first appearance.
  std::vector<Hit> a = {{1, 5.0f}}, b = {{2, 5.0f}};
  std::vector<Leg> tie = {{a, true}, {b, true}};
  EXPECT_EQ(fuseRrf(tie, 60, 10)[0].doc, 1u);
  EXPECT_TRUE(fuseRrf({}, 60, 10).empty());
}

TEST(VectorFusion, WeightedFusionOfNormalisedScores) {
  // Leg A normalised: 10 -> 1, 20 -> 0.5, 30 -> 0. Leg B (lower better):
  // 20 -> 1, 40 -> 0. Weights 0.3, 0.7:
  // 20 = 0.3*0.5 + 0.7*1 = 0.85; 10 = 0.3; 30 = 0; 40 = 0.
  std::vector<double> w = {0.3, 0.7};
  auto got = fuseWeighted(kLegs, w, 10);
  ASSERT_TRUE(got.has_value());
  std::vector<Hit> want = {{20, 0.85f}, {10, 0.3f}, {30, 0.0f}, {40, 0.0f}};
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*got)[i].doc, want[i].doc) << i;
    EXPECT_NEAR((*got)[i].score, want[i].score, 1e-6) << i;
  }
  // A leg whose scores are all equal gives each of its hits 1; weight 0
  // removes a leg's influence (two identical legs weighted 1 and 0 give
  // the normalised scores of the first).
  std::vector<Hit> flat = {{7, 2.0f}, {8, 2.0f}};
  std::vector<Leg> legs = {{flat, true}, {flat, true}};
  std::vector<double> w10 = {1.0, 0.0};
  auto f = fuseWeighted(legs, w10, 10);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (std::vector<Hit>{{7, 1.0f}, {8, 1.0f}}));

  std::vector<double> one = {1.0};
  auto bad = fuseWeighted(kLegs, one, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, Err::InvalidArgument);
}

// Summed fusion: raw scores times weights, added over the legs that hold a document; a
// document stays only when some leg of every required group holds it.
TEST(VectorFusion, SummedFusionKeepsWhatEveryRequiredGroupMatches) {
  const std::vector<Hit> a = {{10, 9.0f}, {20, 5.0f}, {30, 1.0f}};
  const std::vector<Hit> b = {{20, 2.0f}, {40, 1.5f}};
  const std::vector<Hit> c = {{30, 4.0f}, {50, 3.0f}};
  const std::vector<Leg> legs = {{a, true}, {b, true}, {c, true}};
  // All-of groups (kAllOfGroup) add only where every one of their legs holds the document.
  const std::vector<Hit> x = {{1, 4.0f}, {2, 3.0f}};
  const std::vector<Hit> y = {{2, 1.0f}, {3, 2.0f}};
  const std::vector<Hit> z = {{2, 0.5f}, {3, 1.0f}, {4, 7.0f}};
  const std::vector<Leg> xyz = {{x, true}, {y, true}, {z, true}};
  const uint16_t all1 = kAllOfGroup | 1;
  struct Case {
    std::vector<uint16_t> groups;
    std::vector<double> weights;
    std::vector<Hit> want;
    const std::vector<Leg>* over = nullptr;  // xyz when set, else legs
  } cases[] = {
      // Alternatives only: every document, summed.
      {{0, 0, 0}, {}, {{10, 9}, {20, 7}, {30, 5}, {50, 3}, {40, 1.5}}},
      // a required, b and c only add.
      {{1, 0, 0}, {}, {{10, 9}, {20, 7}, {30, 5}}},
      // a and b required: 20 alone; c adds nothing to it.
      {{1, 2, 0}, {}, {{20, 7}}},
      // a required, b or c required (one group): 20 and 30.
      {{1, 2, 2}, {}, {{20, 7}, {30, 5}}},
      // The group numbers' order does not matter; weights scale each leg.
      {{2, 1, 1}, {0.5, 2, 1}, {{20, 6.5}, {30, 4.5}}},
      // An optional leg before the required one only adds.
      {{0, 0, 1}, {}, {{30, 5}, {50, 3}}},
      // x required; y and z together add 1.5 to 2; 3 holds both but not x.
      {{1, all1, all1}, {}, {{2, 4.5}, {1, 4}}, &xyz},
      // Nothing required: x and y together bring 2, z alone brings 2, 3 and 4.
      {{all1, all1, 0}, {}, {{4, 7}, {2, 4.5}, {3, 1}}, &xyz},
      // Two all-of groups, the second of z alone.
      {{all1, all1, uint16_t(kAllOfGroup | 2)}, {}, {{4, 7}, {2, 4.5}, {3, 1}}, &xyz},
      // y required, x and z together add: to 2 only (3 misses x).
      {{all1, 1, all1}, {}, {{2, 4.5}, {3, 2}}, &xyz},
  };
  for (const Case& k : cases) {
    auto got = fuseSum(k.over ? *k.over : legs, k.weights, k.groups, 10);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    ASSERT_EQ(got->size(), k.want.size()) << k.groups[0] << k.groups[1] << k.groups[2];
    for (size_t i = 0; i < k.want.size(); ++i) {
      EXPECT_EQ((*got)[i].doc, k.want[i].doc) << i;
      EXPECT_FLOAT_EQ((*got)[i].score, k.want[i].score) << i;
    }
  }
  const std::vector<Hit> none;
  const std::vector<Leg> empty_group = {{a, true}, {none, true}};
  EXPECT_TRUE(fuseSum(empty_group, {}, std::vector<uint16_t>{1, 2}, 10)->empty());
  EXPECT_EQ(fuseSum(legs, {}, std::vector<uint16_t>{0, 0, 0}, 2)->size(), 2u);
  // One group per leg; distances are not added.
  EXPECT_FALSE(fuseSum(legs, {}, std::vector<uint16_t>{0}, 10).has_value());
  EXPECT_FALSE(fuseSum(kLegs, {}, std::vector<uint16_t>{0, 0}, 10).has_value());
}

}  // namespace
}  // namespace zvec::vec
