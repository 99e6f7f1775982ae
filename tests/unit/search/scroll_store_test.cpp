// The scroll store: ids, sweeping, renewal, limits and concurrent readers of one cursor.
#include "search/executor/scroll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

namespace kvl::search::executor {
namespace {

// A clock the tests move by hand.
std::uint64_t g_now = 1'000'000'000;
std::uint64_t fakeNow() {
  return g_now;
}

constexpr std::uint64_t kSec = 1'000'000'000;

class ScrollStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now = 1'000'000'000; }

  static std::vector<std::string> idsN(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("d" + std::to_string(i));
    return out;
  }
  static std::string create(ScrollStore& s, std::size_t n, std::uint64_t ttl, std::size_t size = 2,
                            std::size_t pos = 0) {
    const auto owned = idsN(n);
    std::vector<std::string_view> views(owned.begin(), owned.end());
    auto id = s.create({.index = "idx", .ids = views, .pos = pos, .size = size, .ttl_ns = ttl});
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  std::string page(ScrollStore& s, const std::string& id, std::uint64_t ttl = 60 * kSec) {
    auto b = s.next(mr_, id, ttl);
    if (!b) return "missing";
    std::string out;
    for (auto v : b->ids) out += std::string(v) + ",";
    return out + (b->done ? "done" : "more");
  }

  std::pmr::monotonic_buffer_resource mr_;
};

TEST_F(ScrollStoreTest, IdsCountFromOneAndPagesWalkTheListThenStayEmpty) {
  ScrollStore s;
  s.now_ns = &fakeNow;
  const std::string id = create(s, 5, 60 * kSec, 2, 1);
  EXPECT_EQ(id, "kvl-scroll-1-1000000000");
  EXPECT_EQ(create(s, 1, kSec).rfind("kvl-scroll-2-", 0), 0u);
  EXPECT_EQ(page(s, id), "d1,d2,more");
  EXPECT_EQ(page(s, id), "d3,d4,done");
  EXPECT_EQ(page(s, id), "done");
  EXPECT_EQ(page(s, id), "done");
  EXPECT_EQ(s.heldIds(), 6u);
  EXPECT_TRUE(s.remove(id));
  EXPECT_FALSE(s.remove(id));
  EXPECT_EQ(page(s, id), "missing");
  EXPECT_EQ(s.heldIds(), 1u);
}

TEST_F(ScrollStoreTest, ExpiryRenewalAndTheSixteenthCreationSweep) {
  ScrollStore s;
  s.now_ns = &fakeNow;
  const std::string short_lived = create(s, 3, 5 * kSec);
  const std::string renewed = create(s, 3, 300 * kSec);
  // A page with a one-minute keep-alive moves the deadline to a minute from now, shorter
  // than the five minutes it was created with.
  g_now += 10 * kSec;
  EXPECT_EQ(page(s, renewed, 60 * kSec), "d0,d1,more");
  // The expired cursor is gone on the next page request (every page request sweeps).
  EXPECT_EQ(page(s, short_lived), "missing");
  g_now += 61 * kSec;
  EXPECT_EQ(page(s, renewed), "missing");
  EXPECT_EQ(s.openCount(), 0u);

  // Expired cursors stay until a sweep; the 16th creation sweeps before registering.
  for (int i = 3; i <= 15; ++i) create(s, 1, kSec);
  g_now += 2 * kSec;
  EXPECT_EQ(s.openCount(), 13u);
  const std::string sixteenth = create(s, 1, kSec);
  EXPECT_EQ(sixteenth.rfind("kvl-scroll-16-", 0), 0u);
  EXPECT_EQ(s.openCount(), 1u);
}

TEST_F(ScrollStoreTest, LimitsRefuseAfterSweepingAndKeepAlivesAreCapped) {
  ScrollStore s({.max_open = 2, .max_ids = 10});
  s.now_ns = &fakeNow;
  const auto tryCreate = [&](std::size_t n, std::uint64_t ttl) {
    const auto owned = idsN(n);
    std::vector<std::string_view> views(owned.begin(), owned.end());
    return s.create({.index = "idx", .ids = views, .size = 1, .ttl_ns = ttl});
  };
  ASSERT_TRUE(tryCreate(1, kSec).has_value());
  ASSERT_TRUE(tryCreate(1, 100 * kSec).has_value());
  // Two open: the third is refused and nothing is registered.
  auto refused = tryCreate(1, kSec);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ScrollStore::CreateErr::TooMany);
  EXPECT_EQ(s.openCount(), 2u);
  // Once the first expires, the creation sweeps it and fits.
  g_now += 2 * kSec;
  auto third = tryCreate(1, kSec);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(s.openCount(), 2u);
  ASSERT_TRUE(s.remove(*third));
  // One id is held: ten more would pass the id limit, nine fit exactly.
  EXPECT_FALSE(tryCreate(10, kSec).has_value());
  EXPECT_EQ(s.heldIds(), 1u);
  EXPECT_TRUE(tryCreate(9, kSec).has_value());
  EXPECT_EQ(s.heldIds(), 10u);

  // A keep-alive far beyond a day (even one that would overflow the clock) counts as a day.
  ScrollStore capped;
  capped.now_ns = &fakeNow;
  const std::string id = create(capped, 1, UINT64_MAX);
  g_now += 86400 * kSec - 1;
  EXPECT_NE(page(capped, id, UINT64_MAX), "missing");
  g_now += 86400 * kSec + 1;
  EXPECT_EQ(page(capped, id), "missing");
}

TEST_F(ScrollStoreTest, TwoThreadsOnOneCursorGetDisjointPages) {
  ScrollStore s;
  const std::string id = create(s, 2000, 600 * kSec, 7);
  std::vector<std::string> got[2];
  auto reader = [&](int t) {
    std::pmr::monotonic_buffer_resource mr;
    for (;;) {
      auto b = s.next(mr, id, 600 * kSec);
      ASSERT_TRUE(b.has_value());
      if (b->ids.empty()) return;
      for (auto v : b->ids) got[t].emplace_back(v);
    }
  };
  std::thread a(reader, 0);
  std::thread b(reader, 1);
  a.join();
  b.join();
  std::vector<std::string> all = got[0];
  all.insert(all.end(), got[1].begin(), got[1].end());
  std::sort(all.begin(), all.end());
  auto expected = idsN(2000);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);  // every id exactly once
}

}  // namespace
}  // namespace kvl::search::executor
