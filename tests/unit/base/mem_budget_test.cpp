#include "mem_budget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <vector>

namespace {

using kvl::mem_budget::LimitAllocator;

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(LimitAllocator, RefusesFirstRequestOverTheLimitAndRemembers) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::size_t> sizes;
    int refused_at;  // index of the first refused request, -1 for none
  };
  const Case cases[] = {
      {"reaching the limit exactly is allowed", 100, {60, 40}, -1},
      {"one byte more trips", 100, {60, 41}, 1},
      {"a single request larger than the limit", 100, {101}, 0},
      {"no limit never trips", 0, {kMiB, 16 * kMiB, 1}, -1},
      {"a huge request does not wrap around", 100, {10, SIZE_MAX - 5}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LimitAllocator la(kvl::mem_budget::processAllocator(), c.limit);
    std::vector<std::pair<void*, std::size_t>> held;
    int refused = -1;
    std::size_t expect_used = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      void* p = la.alloc(c.sizes[i], alignof(std::max_align_t));
      if (p == nullptr) {
        refused = static_cast<int>(i);
        break;
      }
      held.emplace_back(p, c.sizes[i]);
      expect_used += c.sizes[i];
    }
    EXPECT_EQ(refused, c.refused_at);
    EXPECT_EQ(la.tripped(), c.refused_at >= 0);
    EXPECT_EQ(la.used(), expect_used) << "a refused request is not counted";
    for (auto [p, n] : held) la.free(p, n);
    EXPECT_EQ(la.used(), 0u);
    EXPECT_EQ(la.tripped(), c.refused_at >= 0) << "tripped is never cleared";
  }
}

TEST(LimitAllocator, MemoryResourceInterfaceThrowsBadAllocAndFitsLaterRequests) {
  LimitAllocator la(kvl::mem_budget::processAllocator(), 1000);
  std::pmr::memory_resource& mr = la;
  void* a = mr.allocate(900);
  EXPECT_THROW(static_cast<void>(mr.allocate(200)), std::bad_alloc);
  EXPECT_TRUE(la.tripped());
  void* b = mr.allocate(100);  // still fits: the test is made per request
  EXPECT_EQ(la.used(), 1000u);
  mr.deallocate(b, 100);
  mr.deallocate(a, 900);
  EXPECT_EQ(la.used(), 0u);
}

TEST(LimitAllocator, RequestArenaOnTopTripsAtTheBudget) {
  LimitAllocator la(kvl::mem_budget::processAllocator(), kMiB);
  bool threw = false;
  {
    std::pmr::monotonic_buffer_resource arena(&la);
    std::pmr::vector<std::pmr::vector<char>> data(&arena);
    try {
      for (int i = 0; i < 10000; ++i) data.emplace_back(4096, 'x');
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    EXPECT_LE(la.used(), kMiB);
    EXPECT_GT(la.used(), 0u);
  }
  EXPECT_TRUE(threw);
  EXPECT_TRUE(la.tripped());
  EXPECT_EQ(la.used(), 0u) << "the arena returned every block";

  LimitAllocator roomy(kvl::mem_budget::processAllocator(), 0);
  {
    std::pmr::monotonic_buffer_resource arena(&roomy);
    std::pmr::vector<char> v(8 * kMiB, 'x', &arena);
  }
  EXPECT_FALSE(roomy.tripped());
}

TEST(LimitAllocator, ShrinkInPlaceLowersUsedSoLaterGrowthFits) {
  LimitAllocator la(kvl::mem_budget::processAllocator(), 1000);
  void* p = la.alloc(800, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(la.alloc(300, 16), nullptr);
  EXPECT_TRUE(la.tripped());

  EXPECT_TRUE(la.resize(p, 800, 500));
  EXPECT_EQ(la.used(), 500u);
  void* q = la.alloc(300, 16);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(la.used(), 800u);

  EXPECT_FALSE(la.resize(q, 300, 600)) << "growth over the limit is refused";
  EXPECT_EQ(la.used(), 800u);
  la.free(q, 300);
  la.free(p, 500);
  EXPECT_EQ(la.used(), 0u);
}

TEST(LimitAllocator, RemapKeepsContentsAndAccountsTheNewSize) {
  LimitAllocator la(kvl::mem_budget::processAllocator(), 4096);
  auto* p = static_cast<char*>(la.alloc(16, alignof(std::max_align_t)));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789abcdef", 16);
  auto* q = static_cast<char*>(la.remap(p, 16, 3000));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::memcmp(q, "0123456789abcdef", 16), 0);
  EXPECT_EQ(la.used(), 3000u);
  EXPECT_FALSE(la.tripped());

  EXPECT_EQ(la.remap(q, 3000, 5000), nullptr);
  EXPECT_TRUE(la.tripped());
  EXPECT_EQ(la.used(), 3000u) << "a refused remap changes nothing";
  EXPECT_EQ(std::memcmp(q, "0123456789abcdef", 16), 0);

  auto* r = static_cast<char*>(la.remap(q, 3000, 8));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(la.used(), 8u);
  la.free(r, 8);
}

// A child that has nothing to give: its failures are not budget trips.
class EmptyResource final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t, std::size_t) override { throw std::bad_alloc(); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const memory_resource& o) const noexcept override { return this == &o; }
};

TEST(LimitAllocator, ChildFailureIsNotATripAndOtherChildrenNeverShrinkInPlace) {
  EmptyResource empty;
  LimitAllocator la(&empty, 1000);
  EXPECT_EQ(la.alloc(10, 8), nullptr);
  EXPECT_THROW(static_cast<void>(static_cast<std::pmr::memory_resource&>(la).allocate(10)),
               std::bad_alloc);
  EXPECT_FALSE(la.tripped());
  EXPECT_EQ(la.used(), 0u);

  std::pmr::unsynchronized_pool_resource pool;
  LimitAllocator other(&pool, 1000);
  void* p = other.alloc(100, 8);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(other.resize(p, 100, 50)) << "the pool needs the original size back";
  EXPECT_EQ(other.used(), 100u);
  other.free(p, 100);
}

TEST(LimitAllocator, OverAlignedBlocksHonourTheirAlignment) {
  LimitAllocator la;
  void* p = la.alloc(100, 256);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 256, 0u);
  la.free(p, 100, 256);
}

}  // namespace
