// The scroll store: ids, owners, sweeping, renewal, limits and concurrent readers of one cursor.
#include "search/executor/scroll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <memory_resource>
#include <random>
#include <regex>
#include <set>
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
                            std::size_t pos = 0, std::string_view owner = {}) {
    const auto owned = idsN(n);
    std::vector<std::string_view> views(owned.begin(), owned.end());
    auto id = s.create({.caller = {.owner = owner},
                        .index = "idx",
                        .ids = views,
                        .pos = pos,
                        .size = size,
                        .ttl_ns = ttl});
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  std::string page(ScrollStore& s, const std::string& id, std::uint64_t ttl = 60 * kSec,
                   std::string_view caller = {}) {
    auto b = s.next(mr_, {.owner = caller}, id, ttl);
    if (!b) return "missing";
    std::string out;
    for (auto v : b->ids) out += std::string(v) + ",";
    return out + (b->done ? "done" : "more");
  }

  std::pmr::monotonic_buffer_resource mr_;
};

TEST_F(ScrollStoreTest, IdsAreRandomAndPagesWalkTheListThenStayEmpty) {
  ScrollStore s;
  s.now_ns = &fakeNow;
  const std::string id = create(s, 5, 60 * kSec, 2, 1);
  // Nothing in an id tells how many came before it or when it was made.
  const std::regex shape("kvl-scroll-[0-9a-f]{32}");
  EXPECT_TRUE(std::regex_match(id, shape)) << id;
  std::set<std::string> seen{id};
  for (int i = 0; i < 50; ++i) {
    const std::string other = create(s, 1, kSec);
    EXPECT_TRUE(std::regex_match(other, shape)) << other;
    EXPECT_TRUE(seen.insert(other).second) << "repeated id " << other;
    EXPECT_TRUE(s.remove({}, other));
  }
  EXPECT_EQ(page(s, id), "d1,d2,more");
  EXPECT_EQ(page(s, id), "d3,d4,done");
  EXPECT_EQ(page(s, id), "done");
  EXPECT_EQ(page(s, id), "done");
  EXPECT_EQ(s.heldIds(), 5u);
  EXPECT_TRUE(s.remove({}, id));
  EXPECT_FALSE(s.remove({}, id));
  EXPECT_EQ(page(s, id), "missing");
  EXPECT_EQ(s.heldIds(), 0u);
}

TEST_F(ScrollStoreTest, OnlyTheOwnerAndTheAdminReachACursor) {
  ScrollStore s;
  s.now_ns = &fakeNow;
  struct Case {
    std::string_view opener, caller;
    bool reaches;
  };
  const Case cases[] = {
      {"", "", true},      {"", "key:a", false},      {"key:a", "key:a", true},
      {"key:a", "", true}, {"key:a", "key:b", false}, {"key:a", "key:a2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.opener) + " opened, " + std::string(c.caller) + " asks");
    const std::string id = create(s, 3, 60 * kSec, 1, 0, c.opener);
    EXPECT_EQ(page(s, id, 60 * kSec, c.caller), c.reaches ? "d0,more" : "missing");
    EXPECT_EQ(s.remove({.owner = c.caller}, id), c.reaches);
    // A cursor the caller could not reach is still there for its owner.
    EXPECT_EQ(page(s, id, 60 * kSec, c.opener), c.reaches ? "missing" : "d0,more");
    static_cast<void>(s.remove({.owner = c.opener}, id));
  }
  EXPECT_EQ(s.openCount(), 0u);
}

TEST_F(ScrollStoreTest, ClearingAllTakesTheCallersOwnOrEverythingForTheAdmin) {
  ScrollStore s;
  s.now_ns = &fakeNow;
  for (std::string_view owner : {"key:a", "key:a", "key:b", ""})
    create(s, 2, 60 * kSec, 1, 0, owner);
  EXPECT_EQ(s.removeAll({.owner = "key:c"}), 0u);
  EXPECT_EQ(s.removeAll({.owner = "key:a"}), 2u);
  EXPECT_EQ(s.openCount(), 2u);
  EXPECT_EQ(s.openCount("key:a"), 0u);
  EXPECT_EQ(s.openCount("key:b"), 1u);
  EXPECT_EQ(s.removeAll({}), 2u);
  EXPECT_EQ(s.openCount(), 0u);
  EXPECT_EQ(s.heldIds(), 0u);
}

TEST_F(ScrollStoreTest, OneKeyHoldsAtMostAQuarterOfTheStore) {
  ScrollStore s({.max_open = 8, .max_ids = 40});
  s.now_ns = &fakeNow;
  const auto tryCreate = [&](std::string_view owner, std::size_t n) {
    const auto owned = idsN(n);
    std::vector<std::string_view> views(owned.begin(), owned.end());
    return s.create(
        {.caller = {.owner = owner}, .index = "idx", .ids = views, .size = 1, .ttl_ns = 60 * kSec});
  };
  // A quarter of 8 cursors: two each for a key; the admin is not held to a share.
  ASSERT_TRUE(tryCreate("key:a", 1).has_value());
  auto second = tryCreate("key:a", 1);
  ASSERT_TRUE(second.has_value());
  auto third = tryCreate("key:a", 1);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), ScrollStore::CreateErr::TooMany);
  EXPECT_TRUE(tryCreate("key:b", 1).has_value());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(tryCreate("", 1).has_value());
  EXPECT_EQ(s.openCount(), 7u);
  // Clearing one of its cursors gives the key room for one more.
  ASSERT_TRUE(s.remove({.owner = "key:a"}, *second));
  EXPECT_TRUE(tryCreate("key:a", 1).has_value());
  // A quarter of 40 ids: ten for a key in all.
  EXPECT_FALSE(tryCreate("key:c", 11).has_value());
  EXPECT_TRUE(tryCreate("key:c", 10).has_value());
  EXPECT_EQ(s.openCount("key:c"), 1u);
  // Expired cursors give their share back at the next sweep.
  g_now += 61 * kSec;
  EXPECT_TRUE(tryCreate("key:a", 1).has_value());
  EXPECT_TRUE(tryCreate("key:a", 1).has_value());
  EXPECT_EQ(s.openCount("key:a"), 2u);
}

TEST_F(ScrollStoreTest, WithoutKeysAnAddressLeavesTheOthersAQuarterAndReachesEveryCursor) {
  ScrollStore s({.max_open = 8, .max_ids = 40});
  s.now_ns = &fakeNow;
  const auto tryCreate = [&](std::string_view share, std::size_t n) {
    const auto owned = idsN(n);
    std::vector<std::string_view> views(owned.begin(), owned.end());
    return s.create({.caller = {.share = share}, .index = "idx", .ids = views, .size = 1,
                     .ttl_ns = 60 * kSec});
  };
  // A lone address goes past its quarter (two of eight) until three quarters of the store are
  // held; another address then still opens its quarter, and no more once the store is full.
  std::optional<std::string> mine;
  for (int i = 0; i < 6; ++i) {
    auto made = tryCreate("addr:1", 1);
    ASSERT_TRUE(made.has_value()) << i;
    if (i == 0) mine = *made;
  }
  EXPECT_FALSE(tryCreate("addr:1", 1).has_value());
  ASSERT_TRUE(tryCreate("addr:2", 1).has_value());
  ASSERT_TRUE(tryCreate("addr:2", 1).has_value());
  EXPECT_FALSE(tryCreate("addr:3", 1).has_value());
  EXPECT_EQ(s.openCount("addr:1"), 6u);
  EXPECT_EQ(s.openCount("addr:2"), 2u);
  EXPECT_EQ(s.openCount(), 8u);
  // Access is as before: a keyless caller reaches every cursor, another address's included;
  // clearing one gives the room back.
  EXPECT_EQ(page(s, *mine), "d0,done");
  ASSERT_TRUE(s.remove({.share = "addr:9"}, *mine));
  EXPECT_TRUE(tryCreate("addr:3", 1).has_value());
  // Beside another address's ids, an address holds a quarter of the ids; alone, three quarters.
  EXPECT_EQ(s.removeAll({}), 8u);
  EXPECT_TRUE(tryCreate("addr:1", 30).has_value());
  EXPECT_FALSE(tryCreate("addr:1", 1).has_value());
  EXPECT_FALSE(tryCreate("addr:2", 11).has_value());
  EXPECT_TRUE(tryCreate("addr:2", 10).has_value());
}

TEST_F(ScrollStoreTest, KeysTogetherLeaveTheAdminAReserve) {
  ScrollStore s({.max_open = 8, .max_ids = 40});
  s.now_ns = &fakeNow;
  const auto tryCreate = [&](std::string_view owner, std::size_t n) {
    const auto owned = idsN(n);
    std::vector<std::string_view> views(owned.begin(), owned.end());
    return s.create(
        {.caller = {.owner = owner}, .index = "idx", .ids = views, .size = 1, .ttl_ns = 60 * kSec});
  };
  // Four keys at their quarters would fill the table; together they stop at six of eight.
  for (std::string_view key : {"key:a", "key:b", "key:c"}) {
    ASSERT_TRUE(tryCreate(key, 1).has_value()) << key;
    ASSERT_TRUE(tryCreate(key, 1).has_value()) << key;
  }
  EXPECT_FALSE(tryCreate("key:d", 1).has_value());
  EXPECT_TRUE(tryCreate("", 1).has_value());
  EXPECT_TRUE(tryCreate("", 1).has_value());
  EXPECT_EQ(s.openCount(), 8u);
  EXPECT_EQ(s.removeAll({}), 8u);
  // The same for ids: three keys hold thirty of forty, the fourth gets none, the admin ten.
  for (std::string_view key : {"key:a", "key:b", "key:c"})
    ASSERT_TRUE(tryCreate(key, 10).has_value());
  EXPECT_FALSE(tryCreate("key:d", 1).has_value());
  EXPECT_TRUE(tryCreate("", 10).has_value());
  EXPECT_EQ(s.heldIds(), 40u);
}

// Memory is a limit beside the counts: a cursor costs its ids' bytes, so long ids fill a key's
// share sooner than short ones, and the same quarter rules hold.
TEST_F(ScrollStoreTest, CursorMemoryIsBoundedPerKeyByTheBytesOfItsIds) {
  const std::vector<std::string> longIds(1000, std::string(200, 'x'));
  const std::vector<std::string> shortIds(1000, "d");
  const auto args = [](const std::vector<std::string>& owned, std::vector<std::string_view>& views,
                       std::string_view owner) {
    views.assign(owned.begin(), owned.end());
    return ScrollStore::CreateArgs{
        .caller = {.owner = owner}, .index = "idx", .ids = views, .size = 1, .ttl_ns = 60 * kSec};
  };
  std::vector<std::string_view> views;
  const std::uint64_t long_bytes = ScrollStore::cursorBytes(args(longIds, views, "key:a"));
  EXPECT_GT(long_bytes, 200u * 1000);
  // A key's quarter holds two cursors of long ids and some room, not three.
  ScrollStore s({.max_open = 100, .max_ids = 1'000'000, .max_bytes = 4 * (2 * long_bytes + 8192)});
  s.now_ns = &fakeNow;
  const auto tryCreate = [&](const std::vector<std::string>& owned, std::string_view owner) {
    std::vector<std::string_view> v;
    return s.create(args(owned, v, owner));
  };
  ASSERT_TRUE(tryCreate(longIds, "key:a").has_value());
  ASSERT_TRUE(tryCreate(longIds, "key:a").has_value());
  const std::uint64_t held = s.heldBytes();
  EXPECT_EQ(held, 2 * long_bytes);
  const auto refused = tryCreate(longIds, "key:a");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ScrollStore::CreateErr::TooMany);
  EXPECT_EQ(s.heldBytes(), held) << "a refused cursor holds nothing";
  // The same count of short ids still fits the key, and another key has its own share.
  EXPECT_TRUE(tryCreate(shortIds, "key:a").has_value());
  EXPECT_TRUE(tryCreate(longIds, "key:b").has_value());
  // The admin has no share of its own, only the whole bound: eight long lists in all.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(tryCreate(longIds, "").has_value()) << i;
  EXPECT_FALSE(tryCreate(longIds, "").has_value());
  EXPECT_EQ(s.removeAll({}), 9u);
  EXPECT_EQ(s.heldBytes(), 0u);
  EXPECT_TRUE(tryCreate(longIds, "key:a").has_value());
}

// Random creations, pages, clears and clock moves by five owners, against a model of who
// holds what: the store's per-owner counts, its totals and every reach decision must agree.
TEST_F(ScrollStoreTest, RandomOperationsAgreeWithAModel) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rnd(seed);
  ScrollStore s({.max_open = 12, .max_ids = 60});
  s.now_ns = &fakeNow;
  struct Model {
    std::string owner;
    std::size_t ids = 0;
    std::uint64_t deadline = 0;
  };
  std::map<std::string, Model> model;
  // Four keys can fill their quarters only up to the admin's reserve.
  const std::string owners[] = {"", "key:a", "key:b", "key:c", "key:d"};
  const auto sweep = [&] {
    std::erase_if(model, [](const auto& kv) { return kv.second.deadline < g_now; });
  };
  const auto ownCount = [&](std::string_view owner) {
    return static_cast<std::size_t>(std::count_if(
        model.begin(), model.end(), [&](const auto& kv) { return kv.second.owner == owner; }));
  };
  for (int step = 0; step < 2000; ++step) {
    const std::string& who = owners[rnd() % std::size(owners)];
    switch (rnd() % 5) {
      case 0:
      case 1: {
        const std::size_t n = 1 + rnd() % 8;
        const std::uint64_t ttl = (1 + rnd() % 20) * kSec;
        const auto owned = idsN(n);
        std::vector<std::string_view> views(owned.begin(), owned.end());
        auto id = s.create(
            {.caller = {.owner = who}, .index = "idx", .ids = views, .size = 3, .ttl_ns = ttl});
        sweep();
        std::size_t held = 0, own_ids = 0, key_ids = 0;
        for (const auto& [k, m] : model) {
          held += m.ids;
          if (m.owner == who) own_ids += m.ids;
          if (!m.owner.empty()) key_ids += m.ids;
        }
        const std::size_t key_open = model.size() - ownCount("");
        bool fits = model.size() < 12 && held + n <= 60;
        if (!who.empty()) {
          fits = fits && ownCount(who) < 3 && own_ids + n <= 15;
          fits = fits && key_open < 9 && key_ids + n <= 45;
        }
        ASSERT_EQ(id.has_value(), fits) << "step " << step;
        if (id) model[*id] = {.owner = who, .ids = n, .deadline = g_now + ttl};
        break;
      }
      case 2: {
        if (model.empty()) break;
        auto it = std::next(model.begin(), static_cast<long>(rnd() % model.size()));
        const std::string id = it->first;
        auto b = s.next(mr_, {.owner = who}, id, 10 * kSec);
        sweep();
        const auto m = model.find(id);
        const bool reach = m != model.end() && (who.empty() || m->second.owner == who);
        ASSERT_EQ(b.has_value(), reach) << "step " << step;
        if (reach) m->second.deadline = g_now + 10 * kSec;
        // A page request sweeps the store: it holds exactly what the model does.
        std::size_t held = 0;
        for (const auto& [k, mm] : model) held += mm.ids;
        ASSERT_EQ(s.openCount(), model.size()) << "step " << step;
        ASSERT_EQ(s.heldIds(), held) << "step " << step;
        for (std::string_view o : owners)
          ASSERT_EQ(s.openCount(o), ownCount(o)) << o << " at step " << step;
        break;
      }
      case 3: {
        if (model.empty()) break;
        auto it = std::next(model.begin(), static_cast<long>(rnd() % model.size()));
        const std::string id = it->first;
        const bool reach = who.empty() || it->second.owner == who;
        ASSERT_EQ(s.remove({.owner = who}, id), reach) << "step " << step;
        if (reach) model.erase(id);
        break;
      }
      default:
        g_now += (rnd() % 4) * kSec;
        break;
    }
  }
  // After a sweep, a key clears exactly its own cursors and the admin the rest.
  EXPECT_FALSE(s.next(mr_, {}, "kvl-scroll-none", kSec).has_value());
  sweep();
  EXPECT_EQ(s.removeAll({.owner = "key:a"}), ownCount("key:a"));
  EXPECT_EQ(s.removeAll({}), model.size() - ownCount("key:a"));
  EXPECT_EQ(s.openCount(), 0u);
  EXPECT_EQ(s.heldIds(), 0u);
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
  static_cast<void>(create(s, 1, kSec));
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
  ASSERT_TRUE(s.remove({}, *third));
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
      auto b = s.next(mr, {}, id, 600 * kSec);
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
