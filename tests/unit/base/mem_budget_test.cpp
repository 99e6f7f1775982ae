#include "mem_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <thread>
#include <vector>

namespace {

using kvl::mem_budget::LimitAllocator;
using kvl::mem_budget::Pool;
using Room = LimitAllocator::Room;
using Clock = std::chrono::steady_clock;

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

// ---- the process-wide pool ----------------------------------------------------------------

Clock::time_point in(int ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

TEST(Pool, RequestsTogetherStayWithinThePoolAndGiveEverythingBack) {
  // Eight threads, each running requests that grow an arena to a random size past what the
  // pool can give them all at once: those the pool has no room for trip (and are told apart
  // from their own limit); the pool never holds more than its limit, and nothing stays held.
  Pool pool(8 * kMiB);
  std::atomic<std::size_t> peak{0};
  std::atomic<int> pool_trips{0};
  std::atomic<int> own_trips{0};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      unsigned seed = 17u * static_cast<unsigned>(t) + 1;
      for (int r = 0; r < 200; ++r) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t want = (seed >> 8) % (3 * kMiB);
        LimitAllocator la(kvl::mem_budget::processAllocator(), 2 * kMiB);
        ASSERT_TRUE(la.join(pool, 0, in(2000)));
        {
          std::pmr::monotonic_buffer_resource arena(4096, &la);
          try {
            for (std::size_t got = 0; got < want; got += 8192) {
              static_cast<void>(arena.allocate(8192));
              std::size_t h = pool.held();
              std::size_t p = peak.load();
              while (h > p && !peak.compare_exchange_weak(p, h)) {
              }
            }
            ++served;
          } catch (const std::bad_alloc&) {
            EXPECT_TRUE(la.tripped());
            (la.trippedPool() ? pool_trips : own_trips)++;
          }
        }
        EXPECT_LE(la.used(), 2 * kMiB);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(peak.load(), 8 * kMiB);
  EXPECT_EQ(pool.held(), 0u) << "every reservation went back";
  EXPECT_GT(served.load(), 0);
  EXPECT_GT(own_trips.load(), 0) << "requests past 2 MiB trip on their own limit";
  EXPECT_EQ(served + pool_trips + own_trips, 8 * 200);
}

TEST(Pool, AGrowthThePoolCannotHoldTripsThePoolNotTheRequestLimit) {
  Pool pool(kMiB);
  LimitAllocator a(kvl::mem_budget::processAllocator(), 0);
  LimitAllocator b(kvl::mem_budget::processAllocator(), 0);
  ASSERT_TRUE(a.join(pool, 0, in(0)));
  ASSERT_TRUE(b.join(pool, 0, in(0)));
  void* big = a.alloc(900 * 1024, 16);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(b.alloc(200 * 1024, 16), nullptr);
  EXPECT_TRUE(b.tripped());
  EXPECT_TRUE(b.trippedPool());
  EXPECT_FALSE(a.tripped());
  void* small = b.alloc(16 * 1024, 16);  // what is left still serves
  EXPECT_NE(small, nullptr);
  b.free(small, 16 * 1024);
  a.free(big, 900 * 1024);
  EXPECT_LE(pool.held(), kMiB);
}

TEST(Pool, ReservationsGoInChunksNotPerAllocation) {
  Pool pool(64 * kMiB);  // 256 KiB chunks
  ASSERT_EQ(pool.chunk(), 256 * 1024u);
  LimitAllocator la(kvl::mem_budget::processAllocator(), 0);
  ASSERT_TRUE(la.join(pool, 0, in(0)));
  std::vector<void*> held;
  for (int i = 0; i < 1000; ++i) held.push_back(la.alloc(100, 16));
  EXPECT_EQ(la.reserved(), pool.chunk()) << "100,000 bytes fit in the first chunk";
  EXPECT_EQ(pool.held(), pool.chunk());
  void* big = la.alloc(pool.chunk(), 16);
  EXPECT_EQ(la.reserved(), 2 * pool.chunk());
  la.free(big, pool.chunk());
  for (void* p : held) la.free(p, 100);
  EXPECT_EQ(pool.held(), 2 * pool.chunk()) << "kept until the request ends";
}

TEST(Pool, JoiningWaitsForRoomThenGivesUp) {
  Pool pool(kMiB);
  auto holder = std::make_unique<LimitAllocator>(kvl::mem_budget::processAllocator(), 0);
  ASSERT_TRUE(holder->join(pool, 900 * 1024, in(0)));  // a body held outside the wrapper

  // No room and no time: refused at once, neither joined nor tripped.
  LimitAllocator early(kvl::mem_budget::processAllocator(), 0);
  const auto t0 = Clock::now();
  EXPECT_FALSE(early.join(pool, 200 * 1024, in(100)));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
  EXPECT_FALSE(early.tripped());
  EXPECT_EQ(early.reserved(), 0u);

  // Room that comes while it waits: joined.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder.reset();
  });
  LimitAllocator late(kvl::mem_budget::processAllocator(), 0);
  EXPECT_TRUE(late.join(pool, 200 * 1024, in(5000)));
  release.join();
  EXPECT_GE(late.reserved(), 200 * 1024u);
}

TEST(Pool, ReserveSaysWhichBudgetAndCommitNeverRefuses) {
  struct Case {
    const char* name;
    std::size_t own_limit;
    std::size_t others;  // held in the pool by another request
    std::size_t ask;
    Room want;
  };
  const Case cases[] = {
      {"fits both", 4 * kMiB, 0, 2 * kMiB, Room::ok},
      {"over its own limit", kMiB, 0, 2 * kMiB, Room::request},
      {"over the pool's room", 8 * kMiB, 3 * kMiB, 2 * kMiB, Room::pool},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(4 * kMiB);
    LimitAllocator other(kvl::mem_budget::processAllocator(), 0);
    ASSERT_TRUE(other.join(pool, c.others, in(0)));
    LimitAllocator la(kvl::mem_budget::processAllocator(), c.own_limit);
    ASSERT_TRUE(la.join(pool, 0, in(0)));
    EXPECT_EQ(la.reserve(c.ask, in(0)), c.want);
    EXPECT_FALSE(la.tripped()) << "reserving never trips";
    if (c.want == Room::ok) {
      // What was reserved is then allocated without touching the pool again.
      const std::size_t before = pool.held();
      void* p = la.alloc(c.ask, 16);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(pool.held(), before);
      la.free(p, c.ask);
    }
  }

  // Committed: allocations past both budgets succeed and are counted.
  Pool pool(kMiB);
  {
    LimitAllocator la(kvl::mem_budget::processAllocator(), kMiB);
    ASSERT_TRUE(la.join(pool, 0, in(0)));
    la.commit();
    void* p = la.alloc(3 * kMiB, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(la.tripped());
    EXPECT_GE(pool.held(), 3 * kMiB);
    LimitAllocator next(kvl::mem_budget::processAllocator(), 0);
    EXPECT_FALSE(next.join(pool, 0, in(0))) << "others see the pool full meanwhile";
    la.free(p, 3 * kMiB);
  }
  EXPECT_EQ(pool.held(), 0u);
}

TEST(Pool, ForcedJoinIsCountedButNeverRefused) {
  Pool pool(kMiB);
  LimitAllocator full(kvl::mem_budget::processAllocator(), 0);
  ASSERT_TRUE(full.join(pool, kMiB - 1, in(0)));  // the whole pool
  {
    LimitAllocator peer(kvl::mem_budget::processAllocator(), 0);
    peer.joinForced(pool, 0);
    void* p = peer.alloc(2 * kMiB, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(peer.tripped());
    EXPECT_GE(pool.held(), 3 * kMiB);
    peer.free(p, 2 * kMiB);
  }
  EXPECT_EQ(pool.held(), kMiB);
}

TEST(Pool, AnOffPoolIsNeverJoined) {
  Pool pool(0);
  LimitAllocator la(kvl::mem_budget::processAllocator(), 0);
  EXPECT_TRUE(la.join(pool, 64 * kMiB, in(0)));
  void* p = la.alloc(8 * kMiB, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(la.reserved(), 0u);
  EXPECT_EQ(pool.held(), 0u);
  la.free(p, 8 * kMiB);
}

}  // namespace

// ---- claims: bytes held for a body before its request is admitted ------------------------------

// Bytes held outside the arena (another library's buffers) count in both budgets while the
// hold lives; the arena above finds them, and a hold without room trips only when asked to.
TEST(Hold, CountsOutsideBytesInBothBudgetsFoundThroughTheArena) {
  Pool pool(kMiB);
  LimitAllocator a(kvl::mem_budget::processAllocator(), 768 * 1024);
  LimitAllocator other(kvl::mem_budget::processAllocator(), 0);
  ASSERT_TRUE(a.join(pool, 0, in(0)));
  ASSERT_TRUE(other.join(pool, 0, in(0)));
  std::pmr::monotonic_buffer_resource arena(&a);
  EXPECT_EQ(kvl::mem_budget::budgetOf(arena), &a);
  EXPECT_EQ(kvl::mem_budget::budgetOf(a), &a);
  std::pmr::monotonic_buffer_resource plain;
  EXPECT_EQ(kvl::mem_budget::budgetOf(plain), nullptr);
  {
    kvl::mem_budget::Hold h(arena);
    ASSERT_TRUE(h.resize(512 * 1024));
    EXPECT_EQ(a.used(), 512 * 1024u);
    // Past the request's own limit: refused; tryResize leaves the budget untripped.
    EXPECT_FALSE(h.tryResize(800 * 1024));
    EXPECT_FALSE(a.tripped());
    EXPECT_EQ(h.held(), 512 * 1024u);
    // The pool counts the hold: another request finds the rest only.
    EXPECT_EQ(other.alloc(600 * 1024, 16), nullptr);
    EXPECT_TRUE(other.trippedPool());
    EXPECT_FALSE(h.resize(800 * 1024));
    EXPECT_TRUE(a.tripped());
    ASSERT_TRUE(h.resize(64 * 1024));
    EXPECT_EQ(a.used(), 64 * 1024u);
  }
  EXPECT_EQ(a.used(), 0u);
  // Without a budget a hold counts nothing and never refuses.
  kvl::mem_budget::Hold loose(plain);
  EXPECT_TRUE(loose.resize(std::size_t{1} << 40));
}

TEST(Claim, GrowsByDoublingWithinTheMostAndHandsItsBytesToTheRequest) {
  Pool pool(64 * kMiB);  // 256 KiB chunks
  {
    kvl::mem_budget::Claim claim;
    ASSERT_TRUE(claim.growTo(pool, 1, 10 * kMiB, in(0)));
    EXPECT_EQ(claim.held(), 64 * 1024u) << "one byte takes a small first step";
    ASSERT_TRUE(claim.growTo(pool, 64 * 1024 + 1, 10 * kMiB, in(0)));
    EXPECT_EQ(claim.held(), 128 * 1024u);
    ASSERT_TRUE(claim.growTo(pool, 6 * kMiB, 10 * kMiB, in(0)));
    EXPECT_EQ(claim.held(), 6 * kMiB) << "a step past the double takes just what is needed";
    ASSERT_TRUE(claim.growTo(pool, 6 * kMiB + 1, 10 * kMiB, in(0)));
    EXPECT_EQ(claim.held(), 10 * kMiB) << "doubling stops at the body's size";
    EXPECT_EQ(pool.held(), 10 * kMiB);

    // The request joins with the claim's bytes: nothing is taken twice, all goes back once.
    LimitAllocator la(kvl::mem_budget::processAllocator(), 0);
    ASSERT_TRUE(la.join(pool, 10 * kMiB, in(0), claim.handOver()));
    EXPECT_EQ(claim.held(), 0u);
    EXPECT_LE(pool.held(), 10 * kMiB + pool.chunk());
  }
  EXPECT_EQ(pool.held(), 0u);
}

TEST(Claim, WaitsForRoomThenGivesUpHoldingWhatItHad) {
  Pool pool(kMiB);
  kvl::mem_budget::Claim a;
  kvl::mem_budget::Claim b;
  ASSERT_TRUE(a.growTo(pool, 700 * 1024, kMiB, in(0)));
  ASSERT_TRUE(b.growTo(pool, 64 * 1024, kMiB, in(0)));
  const auto t0 = Clock::now();
  EXPECT_FALSE(b.growTo(pool, 256 * 1024, kMiB, in(100)));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
  EXPECT_EQ(b.held(), 64 * 1024u);
  // Room given back by another body lets a waiting one go on.
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a.release();
  });
  EXPECT_TRUE(b.growTo(pool, 256 * 1024, kMiB, in(5000)));
  giver.join();
  // A failed join gives the carried bytes back rather than losing them.
  kvl::mem_budget::Claim c;
  ASSERT_TRUE(c.growTo(pool, 400 * 1024, kMiB, in(0)));
  LimitAllocator la(kvl::mem_budget::processAllocator(), 0);
  const std::size_t before = pool.held();
  EXPECT_FALSE(la.join(pool, 2 * kMiB, in(0), c.handOver()));
  EXPECT_EQ(pool.held(), before - 400 * 1024);
  b.release();
  EXPECT_EQ(pool.held(), 0u);
}

TEST(Claim, BodiesLeaveAQuarterOfThePoolToRequestsBeingWorkedOn) {
  Pool pool(4 * kMiB);
  std::vector<std::unique_ptr<kvl::mem_budget::Claim>> bodies;
  for (;;) {
    auto c = std::make_unique<kvl::mem_budget::Claim>();
    if (!c->growTo(pool, 256 * 1024, 256 * 1024, in(0))) break;
    bodies.push_back(std::move(c));
  }
  EXPECT_EQ(bodies.size(), 12u) << "three quarters of 4 MiB in 256 KiB bodies";
  // A request that is whole still joins and works in the quarter left.
  LimitAllocator la(kvl::mem_budget::processAllocator(), 0);
  ASSERT_TRUE(la.join(pool, 0, in(0)));
  void* p = la.alloc(900 * 1024, 16);
  EXPECT_NE(p, nullptr);
  la.free(p, 900 * 1024);
}

TEST(Claim, AnAnswerCopiedOutOfItsRequestTakesOverTheRoomItHeldForItsKey) {
  Pool pool(16 * kMiB);  // 64 KiB chunks
  constexpr kvl::mem_budget::KeyId kKey = 7;
  kvl::mem_budget::Claim answer;
  {
    LimitAllocator la(kvl::mem_budget::processAllocator(), 0);
    la.setKey(kKey);
    ASSERT_TRUE(la.join(pool, 0, in(0)));
    void* p = la.alloc(3 * kMiB, 16);  // the answer, built in the request's arena
    ASSERT_NE(p, nullptr);
    const std::size_t during = pool.held();
    // Copying it out takes no new room: the request's reservation moves to the copy.
    answer.takeOver(la, 3 * kMiB);
    EXPECT_EQ(pool.held(), during);
    EXPECT_EQ(answer.held(), 3 * kMiB);
    // A part the request did not hold (a text outside its arena) is counted all the same, even
    // past the limit: it already exists beside the request.
    answer.takeOver(la, 15 * kMiB);
    EXPECT_EQ(answer.held(), 18 * kMiB);
    EXPECT_GT(pool.held(), pool.limit());
    la.free(p, 3 * kMiB);
  }
  // The request is gone; the copies stay counted, for the key, until they are freed.
  EXPECT_EQ(pool.held(), 18 * kMiB);
  EXPECT_EQ(pool.heldBy(kKey), 18 * kMiB);
  EXPECT_FALSE(pool.tryTake(64 * 1024, Pool::For::request, 9)) << "another key sees the pool full";
  answer.release();
  EXPECT_EQ(pool.held(), 0u);
  EXPECT_EQ(pool.heldBy(kKey), 0u);

  // A request in no pool (the pool off, or refused at admission) has its copy counted nowhere.
  LimitAllocator outside(kvl::mem_budget::processAllocator(), 0);
  answer.takeOver(outside, kMiB);
  EXPECT_EQ(answer.held(), 0u);
  EXPECT_EQ(pool.held(), 0u);
}

TEST(Claim, OnAPoolThatIsOffHoldsNothing) {
  Pool pool(0);
  kvl::mem_budget::Claim claim;
  EXPECT_TRUE(claim.growTo(pool, 100 * kMiB, 100 * kMiB, in(0)));
  EXPECT_EQ(claim.held(), 0u);
  EXPECT_EQ(pool.held(), 0u);
}

// ---- the share of each key ----------------------------------------------------------------

// A request of `key` that joins `pool` and holds `bytes` (allocated through its arena's
// wrapper), or nothing when it could not join or allocate.
struct Held {
  explicit Held(Pool& pool, kvl::mem_budget::KeyId key) {
    la.setKey(key);
    joined = la.join(pool, 0, Clock::now());
  }
  ~Held() {
    for (auto [p, n] : blocks) la.free(p, n);
  }
  bool grow(std::size_t n) {
    void* p = la.alloc(n, 16);
    if (p != nullptr) blocks.emplace_back(p, n);
    return p != nullptr;
  }
  LimitAllocator la{kvl::mem_budget::processAllocator(), 0};
  bool joined = false;
  std::vector<std::pair<void*, std::size_t>> blocks;
};

// Requests of `key`, each growing to 8 MiB in 1 MiB steps, until the pool refuses one.
std::vector<std::unique_ptr<Held>> fillAs(Pool& pool, kvl::mem_budget::KeyId key) {
  std::vector<std::unique_ptr<Held>> out;
  for (bool room = true; room;) {
    auto h = std::make_unique<Held>(pool, key);
    if (!h->joined) break;
    while ((room = h->grow(kMiB)) && h->la.used() < 8 * kMiB) {
    }
    EXPECT_TRUE(room || h->la.trippedPool());
    out.push_back(std::move(h));
  }
  return out;
}

TEST(KeyShare, AKeyAloneTakesAllButTheReserveWhichServesANewcomerAtOnce) {
  Pool pool(64 * kMiB);  // 256 KiB chunks; share 32 MiB, reserve 4 MiB
  ASSERT_EQ(pool.keyShare(), 32 * kMiB);
  ASSERT_EQ(pool.keyReserve(), 4 * kMiB);
  ASSERT_EQ(pool.loneTop(), 60 * kMiB);
  ASSERT_EQ(pool.sharedTop(), 44 * kMiB);
  auto heavy = fillAs(pool, 7);
  EXPECT_GT(pool.held(), pool.loneTop() - 2 * kMiB) << "one key alone takes all but the reserve";
  EXPECT_LE(pool.held(), pool.loneTop());
  EXPECT_EQ(pool.heldBy(7), pool.held());
  // Its own bodies stay below the claim ceiling: its own requests wait first.
  kvl::mem_budget::Claim own;
  EXPECT_FALSE(own.growTo(pool, 64 * 1024, kMiB, in(0), 7));
  // A newcomer's body starts at once in the reserve, and so does a newcomer's request.
  kvl::mem_budget::Claim body;
  EXPECT_TRUE(body.growTo(pool, 512 * 1024, kMiB, in(0), 11));
  Held light(pool, 9);
  ASSERT_TRUE(light.joined);
  EXPECT_TRUE(light.grow(kMiB));
  // No longer alone, the heavy key takes nothing more beyond its share: not even a new request
  // of its own gets in, although the pool is short of the most it held.
  Held probe(pool, 7);
  EXPECT_FALSE(probe.joined);
  // What its requests give back goes to the others.
  EXPECT_FALSE(light.grow(8 * kMiB));
  heavy.resize(heavy.size() - 2);
  EXPECT_TRUE(light.grow(8 * kMiB));
  body.release();
  heavy.clear();
  EXPECT_EQ(pool.heldBy(7), 0u);
}

TEST(KeyShare, AKeyWaitingForRoomIsPresentEvenBeyondItsShare) {
  Pool pool(64 * kMiB);
  auto a1 = std::make_unique<Held>(pool, 7);
  ASSERT_TRUE(a1->grow(40 * kMiB));
  // Another key waits for more than its share: it holds nobody back, but while it waits the
  // first key is not alone, and beside it stays below the shared top.
  std::atomic<bool> in_b{false};
  std::atomic<bool> b_done{false};
  std::thread b([&] {
    LimitAllocator la(kvl::mem_budget::processAllocator(), 0);
    la.setKey(9);
    in_b = la.join(pool, 40 * kMiB, in(10000));
    b_done = true;
  });
  const auto until = Clock::now() + std::chrono::seconds(10);
  bool refused = false;
  while (!refused && Clock::now() < until) {
    Held probe(pool, 7);
    refused = !probe.joined || !probe.grow(6 * kMiB);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused) << "past the shared top while another key waits";
  {
    Held within(pool, 7);  // up to the shared top it still grows
    EXPECT_TRUE(within.joined && within.grow(2 * kMiB));
  }
  EXPECT_FALSE(b_done.load());
  a1.reset();
  b.join();
  EXPECT_TRUE(in_b.load());
  EXPECT_EQ(pool.held(), 0u);
}

TEST(KeyShare, AKeyWaitingWithinItsShareStopsTheKeyBeyondItsShare) {
  Pool pool(64 * kMiB);
  auto a1 = std::make_unique<Held>(pool, 7);
  auto a2 = std::make_unique<Held>(pool, 7);
  ASSERT_TRUE(a1->grow(28 * kMiB));
  ASSERT_TRUE(a2->grow(14 * kMiB));  // 42 MiB and change: beyond its share, short of its top
  // Another key needs more than is free, within its share: it waits.
  std::atomic<bool> in_b{false};
  std::thread b([&] {
    LimitAllocator la(kvl::mem_budget::processAllocator(), 0);
    la.setKey(9);
    in_b = la.join(pool, 24 * kMiB, in(10000));
  });
  // While it waits, the key beyond its share gets nothing more, although it is still short of
  // the most it may hold.
  const auto until = Clock::now() + std::chrono::seconds(10);
  bool refused = false;
  while (!refused && Clock::now() < until) {
    Held probe(pool, 7);
    refused = !probe.joined || !probe.grow(kMiB);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(refused) << "the heavy key's growth is refused while the other key waits";
  EXPECT_FALSE(in_b.load());
  a2.reset();  // what it gives back goes to the waiting key
  b.join();
  EXPECT_TRUE(in_b.load());
  a1.reset();
  EXPECT_EQ(pool.held(), 0u);
}

TEST(KeyShare, KeysWithinTheirSharesAndClaimsAreCountedPerKey) {
  struct Case {
    unsigned percent;
    std::size_t share;
    std::size_t reserve;
  };
  const Case cases[] = {{50, 8 * kMiB, kMiB}, {0, 16 * kMiB / 100, kMiB}, {250, 16 * kMiB, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    Pool pool(16 * kMiB);  // 64 KiB chunks
    pool.setKeySharePercent(c.percent);
    EXPECT_EQ(pool.keyShare(), c.share);
    EXPECT_EQ(pool.keyReserve(), c.reserve);
  }
  Pool pool(16 * kMiB);
  // Two keys each at their share fill the pool between them.
  Held a(pool, 3);
  auto b = std::make_unique<Held>(pool, 5);
  EXPECT_TRUE(a.grow(8 * kMiB - 128 * 1024));
  EXPECT_TRUE(b->grow(8 * kMiB - 128 * 1024));
  EXPECT_EQ(pool.heldBy(3), a.la.reserved());
  // A body still arriving counts against its key, and so does the request it becomes.
  kvl::mem_budget::Claim body;
  EXPECT_FALSE(body.growTo(pool, 512 * 1024, kMiB, in(0), 5)) << "the pool is full";
  b.reset();
  EXPECT_EQ(pool.heldBy(5), 0u);
  ASSERT_TRUE(body.growTo(pool, 512 * 1024, kMiB, in(0), 5));
  EXPECT_EQ(pool.heldBy(5), body.held());
  {
    LimitAllocator la(kvl::mem_budget::processAllocator(), 0);
    la.setKey(5);
    ASSERT_TRUE(la.join(pool, 512 * 1024, in(0), body.handOver()));
    EXPECT_EQ(pool.heldBy(5), la.reserved());
  }
  EXPECT_EQ(pool.heldBy(5), 0u);
  EXPECT_EQ(pool.heldBy(3), pool.held());
}
