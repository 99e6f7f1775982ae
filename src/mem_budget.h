// mem_budget: the memory budgets of requests.
//
// LimitAllocator is a std::pmr::memory_resource that passes requests on to a child resource
// while the bytes it has handed out stay within a limit. The first request that would go over
// the limit is refused without asking the child (std::bad_alloc from allocate, nothing from
// alloc) and the refusal is remembered in `tripped()`, which the transport reads after the
// handler to tell "ran out of budget" from every other outcome. A request arena
// (std::pmr::monotonic_buffer_resource) sits on top, so `used()` counts the arena's blocks,
// not the individual objects built inside it.
//
// A growth is over the limit when the limit is not 0 and used + growth > limit: reaching the
// limit exactly is allowed. A limit of 0 means no limit (the wrapper then only counts).
//
// Pool is the process-wide budget every request draws from once it runs: the sum of what the
// running requests hold stays within its limit, so requests that each fit their own limit
// cannot together exhaust the process. A wrapper that has joined a pool reserves its bytes
// there in chunks (one atomic step per chunk, none per allocation) and hands them back when
// it is destroyed; a growth the pool has no room for is refused and trips the wrapper like its
// own limit (`trippedPool()` tells which). Joining waits a bounded time for room. A pool whose
// limit is 0 is off: joining it does nothing.
//
// A Claim holds bytes of a pool for something the process buffers outside a running request: a
// body still arriving (it grows in steps as the bytes come and is handed over to the
// LimitAllocator of the request when that joins), or an answer and body a connection holds
// until the answer is sent (taken over from the request's LimitAllocator). It gives them back
// when it is released or destroyed.
//
// The pool is shared out between keys (a scoped key, the admin key, or a client address
// without one; see KeyId). Bytes taken for a key count against it. Up to its share (a
// percentage of the pool) a key takes whatever fits. Beyond it:
//   - a key alone (no other key holds bytes of the pool or waits for room) takes all but a
//     reserve (a sixteenth of the pool), which stays free for a newcomer: the share protects
//     other keys, and while there are none it would only turn away work that fits;
//   - beside other keys, a key takes more only while the pool keeps the reserve free below the
//     claim ceiling (so another key's body, too, can start), and not at all while another key
//     waits for room within its own share.
// So one key's load cannot hold the pool against another key's requests: once another key
// comes, the first key's requests that grow beyond its share are refused, its new ones wait,
// and what its requests give back goes to the newcomer. A newcomer starts in the reserve at
// once, its body included: bodies of other keys may fill half of the reserve that a key alone
// left beyond the claim ceiling. Bytes taken for no key (KeyId 0) are not shared out. The
// per-key counts are kept under a mutex, taken once per chunk (never per allocation).
//
// Thread-safety: a LimitAllocator and a Claim have none; one wrapper belongs to the one thread
// serving its request. A Pool is shared by every thread (atomics; a mutex per chunk taken for a
// key, and while a request waits for room). Ownership: borrows `child` and the pool, which must
// outlive the wrapper; blocks must be returned to the wrapper they came from, with the size they
// currently have.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <mutex>

#include <boost/unordered/unordered_flat_map.hpp>

namespace kvl::mem_budget {

// The process allocator (malloc and free). Sizes passed to deallocate are not needed by it,
// which is what lets LimitAllocator shrink its blocks in place; it is the default child.
[[nodiscard]] std::pmr::memory_resource* processAllocator() noexcept;

using Deadline = std::chrono::steady_clock::time_point;

// Whom bytes of a pool count against: a scoped key, the admin key or a client address, told
// apart by the caller's own numbering (the transports use their uploader ids); 0: nobody.
using KeyId = std::uint64_t;

// The process-wide budget of the requests being served.
class Pool {
 public:
  // `limit` bytes in all; 0: off.
  explicit Pool(std::size_t limit = 0) noexcept { setLimit(limit); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Start-up only, before any request is served.
  void setLimit(std::size_t limit) noexcept;
  // The share of the pool, in percent, one key may hold whatever the others do (values above
  // 100 count as 100, below 1 as 1). Start-up only; 50 until set.
  void setKeySharePercent(unsigned percent) noexcept;

  // What bytes are taken for: a request being worked on, or a body still arriving (a claim),
  // which may not fill the pool past `claimCeiling()`.
  enum class For : std::uint8_t { request, body };

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] bool on() const noexcept { return limit_ != 0; }
  // Bytes the requests hold now (may pass the limit through forced takes).
  [[nodiscard]] std::size_t held() const noexcept { return held_.load(std::memory_order_relaxed); }
  // The step in which requests reserve: small beside the limit, so that what is reserved and
  // not yet used stays a small part of it.
  [[nodiscard]] std::size_t chunk() const noexcept { return chunk_; }
  // What one key may hold whatever the others do; beyond it, see `loneTop()` and `sharedTop()`.
  [[nodiscard]] std::size_t keyShare() const noexcept { return share_; }
  // The room a key over its share leaves free for the others.
  [[nodiscard]] std::size_t keyReserve() const noexcept { return reserve_; }
  // How full a key alone may make the pool: all but the reserve.
  [[nodiscard]] std::size_t loneTop() const noexcept { return limit_ - reserve_; }
  // How full a key beyond its share may make the pool beside other keys (none of them waiting
  // within its share): the reserve stays free below the claim ceiling.
  [[nodiscard]] std::size_t sharedTop() const noexcept { return over_top_; }
  // Bytes held for `key` now (0 for KeyId 0, which is not counted per key).
  [[nodiscard]] std::size_t heldBy(KeyId key) const noexcept;

  // Takes `n` bytes for `key` when they fit (under the limit, or for a body the claim ceiling)
  // and the key's share allows; never waits.
  [[nodiscard]] bool tryTake(std::size_t n, For use = For::request, KeyId key = 0) noexcept;
  // Takes `n` bytes for `key`, waiting until `until` for others to give back enough. While it
  // waits, the key counts as present (no other key is alone), and a take within the key's share
  // holds back the keys beyond theirs.
  [[nodiscard]] bool take(std::size_t n, Deadline until, For use = For::request,
                          KeyId key = 0) noexcept;
  // How far claims (bodies still arriving) may fill the pool: three quarters, so that requests
  // already whole always find room to be worked on beside any number of stalled uploads. (Bodies
  // of other keys may also use half of the reserve that a key alone left beyond it.)
  [[nodiscard]] std::size_t claimCeiling() const noexcept { return limit_ - limit_ / 4; }
  // Takes `n` bytes for `key` even past the limit and the key's share: for work that must not
  // fail half-way.
  void force(std::size_t n, KeyId key = 0) noexcept;
  // Gives back `n` bytes taken earlier for `key` and wakes the requests waiting for room.
  void give(std::size_t n, KeyId key = 0) noexcept;

 private:
  struct KeyUse {
    std::size_t held = 0;
    unsigned waiters = 0;         // its takes waiting for room
    unsigned modest_waiters = 0;  // of those, the ones within its share
  };
  // Whether `key`, holding `use`, may take `n` more by the share rule (keys_mu_ held).
  [[nodiscard]] bool shareAllowsLocked(const KeyUse& use, std::size_t n) const noexcept;
  // How full a take of `key` for `use` may make the pool (keys_mu_ held when `key` is not 0).
  [[nodiscard]] std::size_t topForLocked(For use, KeyId key) const noexcept;
  // Notes the key whose bytes passed `over_top_` (keys_mu_ held).
  void noteBigLocked(KeyId key, const KeyUse& use) noexcept;
  // Takes `n` bytes from the whole pool when they fit under `top`.
  [[nodiscard]] bool takeRaw(std::size_t n, std::size_t top) noexcept;
  [[nodiscard]] bool tryTakeLocked(std::size_t n, For use, KeyId key) noexcept;
  void setShares() noexcept;

  std::size_t limit_ = 0;
  std::size_t chunk_ = 0;
  unsigned share_percent_ = 50;
  std::size_t share_ = 0;
  std::size_t reserve_ = 0;
  std::size_t over_top_ = 0;  // how full a key beyond its share may make the pool beside others
  std::atomic<std::size_t> held_{0};
  std::atomic<unsigned> waiters_{0};
  std::mutex wait_mu_;  // guards nothing but the wait on room_; taken before keys_mu_
  std::condition_variable room_;
  mutable std::mutex keys_mu_;  // guards keys_, modest_waiters_, big_key_
  // Keys holding bytes or waiting for room; a key is dropped when it has neither.
  boost::unordered_flat_map<KeyId, KeyUse> keys_;
  unsigned modest_waiters_ = 0;  // takes of any key waiting for room within their key's share
  // The last key seen holding more than `over_top_` (only a key that was alone gets there): the
  // room it holds beyond that is what bodies of other keys may use of the reserve (0: none).
  KeyId big_key_ = 0;
};

// The pool of the requests of this process ("search.max-total-request-mb"); off until
// start-up sets its limit.
[[nodiscard]] Pool& processPool() noexcept;

class LimitAllocator final : public std::pmr::memory_resource {
 public:
  // `used` starts at 0 and `tripped` false; no pool until join.
  explicit LimitAllocator(std::pmr::memory_resource* child = processAllocator(),
                          std::size_t limit = 0) noexcept
      : child_(child), limit_(limit) {}
  // Gives back what it holds of its pool.
  ~LimitAllocator() override;
  LimitAllocator(const LimitAllocator&) = delete;
  LimitAllocator& operator=(const LimitAllocator&) = delete;

  // Joins `pool` (admission): reserves what is used now plus `outside` bytes that the request
  // holds elsewhere (a body in a connection buffer), waiting until `until` for room. False,
  // leaving the wrapper out of the pool and not tripped, when there is none in time. Later
  // growth reserves more without waiting and is refused when the pool has no room. A pool
  // that is off is not joined (true).
  // `carried`: bytes already taken from `pool` for this request (Claim::handOver), which the
  // wrapper then holds and gives back; also when joining fails.
  [[nodiscard]] bool join(Pool& pool, std::size_t outside, Deadline until,
                          std::size_t carried = 0) noexcept;
  // Joins without waiting and is never refused by the pool: work the process must do whatever
  // the load (a peer's replication) is still counted, so other requests see it.
  void joinForced(Pool& pool, std::size_t outside, std::size_t carried = 0) noexcept;
  // Whom the request's bytes count against in the pool (its share there). Before join only;
  // `carried` bytes handed to join must have been taken for the same key.
  void setKey(KeyId key) noexcept { key_ = key; }
  [[nodiscard]] KeyId key() const noexcept { return key_; }

  enum class Room : std::uint8_t { ok, request, pool };
  // Makes sure `bytes` more can be allocated: within the wrapper's own limit, and reserved in
  // its pool (waiting until `until` for room). Nothing is allocated and nothing trips; `request`
  // or `pool` says which budget has no room.
  [[nodiscard]] Room reserve(std::size_t bytes, Deadline until) noexcept;
  // From now on nothing is refused for either budget (it is still counted): work that has
  // begun to change state must be able to finish and answer. Used after `reserve` has made
  // room for what that work is expected to need.
  void commit() noexcept;

  // A new block, or nullptr (over the limit: tripped; or the child failed).
  [[nodiscard]] void* alloc(std::size_t size, std::size_t alignment) noexcept;

  // Whether the block could take `new_size` in place. Growth over the limit trips and refuses.
  // In place, only shrinking over the process allocator succeeds (`used` falls by the
  // difference); growth in place is never possible, and other children refuse both.
  [[nodiscard]] bool resize(void* block, std::size_t old_size, std::size_t new_size,
                            std::size_t alignment = alignof(std::max_align_t)) noexcept;

  // The block resized to `new_size`, possibly moved (contents kept up to the smaller size), or
  // nullptr; on nullptr the old block is untouched and `used` unchanged. Same limit test as
  // resize.
  [[nodiscard]] void* remap(void* block, std::size_t old_size, std::size_t new_size,
                            std::size_t alignment = alignof(std::max_align_t)) noexcept;

  // Returns the block (of its current size) to the child.
  void free(void* block, std::size_t size,
            std::size_t alignment = alignof(std::max_align_t)) noexcept;

  // Counts `bytes` the request holds outside its blocks (buffers another library hands back)
  // as if allocated here: false, tripped, when either budget has no room for them. Given
  // back with unhold.
  [[nodiscard]] bool hold(std::size_t bytes) noexcept;
  void unhold(std::size_t bytes) noexcept;

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  // Before the first allocation only (a request whose body size is known once its head is
  // read: what the body holds beside the wrapper is left out of the wrapper's own limit).
  void setLimit(std::size_t limit) noexcept { limit_ = limit; }
  [[nodiscard]] std::size_t used() const noexcept { return used_; }
  // Set when a request was refused for the limit or the pool; never cleared.
  [[nodiscard]] bool tripped() const noexcept { return tripped_; }
  // Set when the refusal was the pool's (the requests together), not the wrapper's own limit.
  [[nodiscard]] bool trippedPool() const noexcept { return tripped_pool_; }
  [[nodiscard]] std::pmr::memory_resource* child() const noexcept { return child_; }
  // Bytes reserved in the pool now (0 outside a pool).
  [[nodiscard]] std::size_t reserved() const noexcept { return reserved_; }
  // The pool joined; null before join, when joining failed, or when the pool is off.
  [[nodiscard]] Pool* pool() const noexcept { return pool_; }
  // Whether the pool never refuses this wrapper (joined forced, or committed).
  [[nodiscard]] bool unrefused() const noexcept { return forced_ || committed_; }
  // Gives up to `bytes` of its reservation to the caller, who then holds them in the pool for
  // the same key and gives them back (Claim::takeOver): bytes copied out of the request to
  // outlive it take over the room the request held for them. Returns how many.
  [[nodiscard]] std::size_t handOff(std::size_t bytes) noexcept;

 private:
  // Over the limit, or no room in the pool, for a growth of `add` bytes; records the trip.
  bool overLimit(std::size_t add) noexcept;
  // Reserves in the pool up to `need` bytes in all (rounded up to its chunk); false when the
  // pool has no room by `until` (a past deadline: no wait).
  bool reserveUpTo(std::size_t need, Deadline until) noexcept;

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  std::pmr::memory_resource* child_;
  std::size_t limit_;
  std::size_t used_ = 0;
  Pool* pool_ = nullptr;
  KeyId key_ = 0;
  std::size_t outside_ = 0;   // bytes held elsewhere, reserved in the pool beside used_
  std::size_t reserved_ = 0;  // taken from pool_
  bool forced_ = false;       // the pool never refuses
  bool committed_ = false;    // nothing is refused
  bool tripped_ = false;
  bool tripped_pool_ = false;
};

// The budget under `mr`: `mr` itself when it is a LimitAllocator, or the upstream of a request
// arena (a monotonic buffer) when that is one; else null.
[[nodiscard]] LimitAllocator* budgetOf(std::pmr::memory_resource& mr) noexcept;

// Bytes held outside a request's arena, counted in its budget for as long as the hold lives.
// Without a budget it counts nothing and never refuses.
class Hold {
 public:
  explicit Hold(std::pmr::memory_resource& mr) noexcept : budget_(budgetOf(mr)) {}
  ~Hold() { static_cast<void>(resize(0)); }  // shrinking never fails
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  // Holds `bytes` in all from now on; false, holding what it held, when the budget has no room
  // for the growth (the budget is then tripped).
  [[nodiscard]] bool resize(std::size_t bytes) noexcept;
  // The same, but a growth without room leaves the budget untripped: for a caller that has a
  // thriftier way to go on.
  [[nodiscard]] bool tryResize(std::size_t bytes) noexcept;
  [[nodiscard]] std::size_t held() const noexcept { return held_; }

 private:
  LimitAllocator* budget_;
  std::size_t held_ = 0;
};

// Bytes of a pool held ahead of a request's admission. A claim on a pool that is off holds
// nothing and never refuses.
class Claim {
 public:
  Claim() noexcept = default;
  ~Claim() { release(); }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  // Makes sure at least `bytes` are held in `pool` for `key` (taken as a body, within the
  // key's share), growing by doubling from 64 KiB (never past `most`), waiting until `until`
  // for room. False, holding what it held, when the pool has none in time. A claim serves one
  // pool and one key until released.
  [[nodiscard]] bool growTo(Pool& pool, std::size_t bytes, std::size_t most, Deadline until,
                            KeyId key = 0) noexcept;
  [[nodiscard]] std::size_t held() const noexcept { return held_; }
  // Gives everything back.
  void release() noexcept;
  // Stops holding without giving back: the bytes now belong to the caller (a LimitAllocator's
  // join). Returns their count.
  [[nodiscard]] std::size_t handOver() noexcept;
  // Holds `bytes` more that a request copies out of its arena to outlive it (an answer waiting
  // for a slow client): the room `from` reserved is taken over first (the original goes when
  // the request's arena is released), and what it did not reserve is counted even past the
  // limit, for the same key. Never refused: the answer is made (perhaps after a write) and the
  // copy overlaps its original only for a moment; requests that come later see it counted.
  // Nothing is held when `from` is in no pool. A claim serves one pool and one key until
  // released: `from` must be of the same key as the claim's earlier bytes.
  void takeOver(LimitAllocator& from, std::size_t bytes) noexcept;

 private:
  Pool* pool_ = nullptr;
  KeyId key_ = 0;
  std::size_t held_ = 0;
};

}  // namespace kvl::mem_budget
