#include "mem_budget.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace kvl::mem_budget {

namespace {

// malloc/free for ordinary alignments, aligned_alloc beyond. free() needs no size, which is
// what lets a block be shrunk in place for accounting purposes.
class MallocResource final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
      p = std::malloc(bytes == 0 ? 1 : bytes);
    } else {
      // aligned_alloc wants a size that is a multiple of the alignment.
      const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
      p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, std::size_t, std::size_t) override { std::free(p); }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }
};

}  // namespace

std::pmr::memory_resource* processAllocator() noexcept {
  static MallocResource r;
  return &r;
}

namespace {

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

std::size_t addSat(std::size_t a, std::size_t b) noexcept {
  return a > kMaxSize - b ? kMaxSize : a + b;
}

}  // namespace

void Pool::setLimit(std::size_t limit) noexcept {
  limit_ = limit;
  // About 1/256 of the pool, within 64 KiB and 1 MiB: hundreds of small requests fit before
  // their unused reservations matter, and a large one reserves a few hundred times at most.
  constexpr std::size_t kMinChunk = std::size_t{64} << 10;
  constexpr std::size_t kMaxChunk = std::size_t{1} << 20;
  chunk_ = limit == 0 ? 0 : std::clamp(limit / 256, kMinChunk, kMaxChunk);
  setShares();
}

void Pool::setKeySharePercent(unsigned percent) noexcept {
  share_percent_ = std::clamp(percent, 1u, 100u);
  setShares();
}

void Pool::setShares() noexcept {
  if (limit_ == 0) {
    share_ = reserve_ = over_top_ = 0;
    return;
  }
  share_ = limit_ / 100 * share_percent_ + limit_ % 100 * share_percent_ / 100;
  share_ = std::min(limit_, std::max(share_, chunk_));
  // Beyond its share a key leaves a sixteenth of the pool (at least two chunks) free for the
  // others: a key alone anywhere in the pool, a key beside others below the claim ceiling, so
  // that another key's request can always start at once, its body included (a body is held
  // within that ceiling while it arrives).
  const std::size_t ceiling = claimCeiling();
  reserve_ = std::min({limit_ - share_, ceiling, std::max(limit_ / 16, 2 * chunk_)});
  over_top_ = ceiling - reserve_;
}

std::size_t Pool::heldBy(KeyId key) const noexcept {
  if (key == 0) return 0;
  std::lock_guard lk(keys_mu_);
  const auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second.held;
}

bool Pool::takeRaw(std::size_t n, std::size_t top) noexcept {
  // Sequentially consistent, so that a waiter's look after counting itself in `waiters_` and a
  // give's look at `waiters_` after lowering `held_` cannot both miss the other (a relaxed load
  // may be served before the count is visible on weakly ordered CPUs: a lost wake-up).
  std::size_t cur = held_.load(std::memory_order_seq_cst);
  do {
    if (top != 0 && (n > top || cur > top - n)) return false;
  } while (!held_.compare_exchange_weak(cur, cur + n, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  return true;
}

bool Pool::shareAllowsLocked(const KeyUse& use, std::size_t n) const noexcept {
  if (n <= share_ && use.held <= share_ - n) return true;
  // Beyond its share: not while another key waits for room within its own, so that what the
  // others give back goes to that key.
  if (modest_waiters_ > use.modest_waiters) return false;
  // Alone (the key's own entry is the only one), all but the reserve; beside others, only while
  // the reserve stays free below the claim ceiling.
  const std::size_t top = keys_.size() == 1 ? loneTop() : over_top_;
  const std::size_t cur = held_.load(std::memory_order_relaxed);
  return n <= top && cur <= top - n;
}

std::size_t Pool::topForLocked(For use, KeyId key) const noexcept {
  if (use == For::request) return limit_;
  const std::size_t ceiling = claimCeiling();
  if (key == 0 || big_key_ == 0 || big_key_ == key) return ceiling;
  // A key that was alone may hold the pool past the ceiling: the room it left beyond, the
  // reserve, must serve a newcomer's body too. Half of it, so that requests already whole still
  // find the other half beside stalled uploads.
  const auto it = keys_.find(big_key_);
  if (it == keys_.end() || it->second.held <= over_top_) return ceiling;
  return std::min(ceiling + (it->second.held - over_top_), limit_ - reserve_ / 2);
}

void Pool::noteBigLocked(KeyId key, const KeyUse& use) noexcept {
  if (use.held > over_top_) big_key_ = key;
}

bool Pool::tryTakeLocked(std::size_t n, For use, KeyId key) noexcept {
  try {
    KeyUse& u = keys_[key];
    if (shareAllowsLocked(u, n) && takeRaw(n, topForLocked(use, key))) {
      u.held += n;
      noteBigLocked(key, u);
      return true;
    }
    if (u.held == 0 && u.waiters == 0) keys_.erase(key);
  } catch (const std::bad_alloc&) {
    // No record for the key: nothing taken.
  }
  return false;
}

bool Pool::tryTake(std::size_t n, For use, KeyId key) noexcept {
  if (key == 0 || limit_ == 0) return takeRaw(n, use == For::body ? claimCeiling() : limit_);
  std::lock_guard lk(keys_mu_);
  return tryTakeLocked(n, use, key);
}

bool Pool::take(std::size_t n, Deadline until, For use, KeyId key) noexcept {
  if (tryTake(n, use, key)) return true;
  if (until <= std::chrono::steady_clock::now()) return false;
  // Counted as a waiter before looking again under the lock: a give that follows either sees
  // the count and wakes this thread, or came before the look and left the room it finds.
  std::unique_lock lk(wait_mu_);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  // While it waits the key is present: no other key counts as alone. A take that fits its key's
  // share also holds back the keys beyond theirs.
  bool present = false;
  bool modest = false;
  if (key != 0 && limit_ != 0) {
    std::lock_guard kl(keys_mu_);
    try {
      KeyUse& u = keys_[key];
      present = true;
      ++u.waiters;
      if (n <= share_ && u.held <= share_ - n) {
        modest = true;
        ++u.modest_waiters;
        ++modest_waiters_;
      }
    } catch (const std::bad_alloc&) {
      // Waits without being seen.
    }
  }
  bool ok = false;
  for (;;) {
    if (tryTake(n, use, key)) {
      ok = true;
      break;
    }
    if (room_.wait_until(lk, until) == std::cv_status::timeout) {
      ok = tryTake(n, use, key);
      break;
    }
  }
  if (present) {
    std::lock_guard kl(keys_mu_);
    if (modest) --modest_waiters_;
    const auto it = keys_.find(key);
    if (it != keys_.end()) {
      --it->second.waiters;
      if (modest) --it->second.modest_waiters;
      if (it->second.waiters == 0 && it->second.held == 0) keys_.erase(it);
    }
  }
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  return ok;
}

void Pool::force(std::size_t n, KeyId key) noexcept {
  held_.fetch_add(n, std::memory_order_relaxed);
  if (key == 0 || limit_ == 0) return;
  std::lock_guard lk(keys_mu_);
  try {
    KeyUse& u = keys_[key];
    u.held += n;
    noteBigLocked(key, u);
  } catch (const std::bad_alloc&) {
    // Counted in the pool only; the key's give finds less to take back and stops at 0.
  }
}

void Pool::give(std::size_t n, KeyId key) noexcept {
  if (key != 0 && limit_ != 0) {
    std::lock_guard lk(keys_mu_);
    const auto it = keys_.find(key);
    if (it != keys_.end()) {
      it->second.held -= std::min(n, it->second.held);
      if (it->second.held == 0 && it->second.waiters == 0) keys_.erase(it);
    }
  }
  held_.fetch_sub(n, std::memory_order_seq_cst);
  if (waiters_.load(std::memory_order_seq_cst) != 0) {
    std::lock_guard lk(wait_mu_);
    room_.notify_all();
  }
}

Pool& processPool() noexcept {
  static Pool pool;
  return pool;
}

LimitAllocator::~LimitAllocator() {
  if (pool_ != nullptr && reserved_ != 0) pool_->give(reserved_, key_);
}

bool LimitAllocator::reserveUpTo(std::size_t need, Deadline until) noexcept {
  if (need <= reserved_) return true;
  const std::size_t chunk = pool_->chunk();
  const std::size_t want =
      chunk == 0 || need > kMaxSize - chunk ? need : (need + chunk - 1) / chunk * chunk;
  if (forced_ || committed_) {
    pool_->force(want - reserved_, key_);
    reserved_ = want;
    return true;
  }
  if (pool_->take(want - reserved_, until, Pool::For::request, key_)) {
    reserved_ = want;
    return true;
  }
  // Near a full pool the exact need may still fit where the whole chunk does not.
  if (want > need && pool_->tryTake(need - reserved_, Pool::For::request, key_)) {
    reserved_ = need;
    return true;
  }
  return false;
}

bool LimitAllocator::join(Pool& pool, std::size_t outside, Deadline until,
                          std::size_t carried) noexcept {
  if (!pool.on() || pool_ != nullptr) {
    if (carried != 0) pool.give(carried, key_);
    return true;
  }
  pool_ = &pool;
  outside_ = outside;
  reserved_ = carried;
  if (reserveUpTo(addSat(addSat(used_, outside_), 1), until)) return true;
  if (reserved_ != 0) pool.give(reserved_, key_);
  reserved_ = 0;
  pool_ = nullptr;
  outside_ = 0;
  return false;
}

void LimitAllocator::joinForced(Pool& pool, std::size_t outside, std::size_t carried) noexcept {
  if (!pool.on() || pool_ != nullptr) {
    if (carried != 0) pool.give(carried, key_);
    return;
  }
  pool_ = &pool;
  outside_ = outside;
  reserved_ = carried;
  forced_ = true;
  static_cast<void>(reserveUpTo(addSat(addSat(used_, outside_), 1), Deadline{}));
}

LimitAllocator::Room LimitAllocator::reserve(std::size_t bytes, Deadline until) noexcept {
  if (committed_) return Room::ok;
  if (limit_ != 0 && (bytes > limit_ || used_ > limit_ - bytes)) return Room::request;
  if (pool_ != nullptr && !reserveUpTo(addSat(addSat(used_, outside_), bytes), until))
    return Room::pool;
  return Room::ok;
}

void LimitAllocator::commit() noexcept {
  committed_ = true;
}

std::size_t LimitAllocator::handOff(std::size_t bytes) noexcept {
  if (pool_ == nullptr) return 0;
  const std::size_t n = std::min(bytes, reserved_);
  reserved_ -= n;
  return n;
}

bool LimitAllocator::overLimit(std::size_t add) noexcept {
  if (!committed_ && limit_ != 0 && (add > limit_ || used_ > limit_ - add)) {
    tripped_ = true;
    return true;
  }
  if (pool_ != nullptr && !reserveUpTo(addSat(addSat(used_, outside_), add), Deadline{})) {
    tripped_ = tripped_pool_ = true;
    return true;
  }
  return false;
}

void* LimitAllocator::alloc(std::size_t size, std::size_t alignment) noexcept {
  if (overLimit(size)) return nullptr;
  void* p = nullptr;
  try {
    p = child_->allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
  used_ += size;
  return p;
}

bool LimitAllocator::resize(void* block, std::size_t old_size, std::size_t new_size,
                            std::size_t alignment) noexcept {
  if (new_size > old_size) {
    // No child here can grow a block in place; the limit test still comes first so a growth
    // that would not fit is recorded as a trip.
    static_cast<void>(overLimit(new_size - old_size));
    return false;
  }
  // Shrinking in place is only sound where deallocate ignores the size it is given.
  if (child_ != processAllocator()) return false;
  used_ -= old_size - new_size;
  return true;
}

void* LimitAllocator::remap(void* block, std::size_t old_size, std::size_t new_size,
                            std::size_t alignment) noexcept {
  if (new_size > old_size && overLimit(new_size - old_size)) return nullptr;
  if (block == nullptr) return alloc(new_size, alignment);
  if (child_ == processAllocator() && alignment <= alignof(std::max_align_t)) {
    void* p = std::realloc(block, new_size == 0 ? 1 : new_size);
    if (p == nullptr) return nullptr;
    used_ = used_ - old_size + new_size;
    return p;
  }
  void* p = nullptr;
  try {
    p = child_->allocate(new_size, alignment);
  } catch (...) {
    return nullptr;
  }
  std::memcpy(p, block, old_size < new_size ? old_size : new_size);
  child_->deallocate(block, old_size, alignment);
  used_ = used_ - old_size + new_size;
  return p;
}

bool LimitAllocator::hold(std::size_t bytes) noexcept {
  if (overLimit(bytes)) return false;
  used_ += bytes;
  return true;
}

void LimitAllocator::unhold(std::size_t bytes) noexcept {
  used_ -= bytes <= used_ ? bytes : used_;
}

LimitAllocator* budgetOf(std::pmr::memory_resource& mr) noexcept {
  if (auto* b = dynamic_cast<LimitAllocator*>(&mr)) return b;
  if (auto* arena = dynamic_cast<std::pmr::monotonic_buffer_resource*>(&mr))
    return dynamic_cast<LimitAllocator*>(arena->upstream_resource());
  return nullptr;
}

bool Hold::tryResize(std::size_t bytes) noexcept {
  if (budget_ != nullptr && bytes > held_ &&
      budget_->reserve(bytes - held_, Deadline{}) != LimitAllocator::Room::ok)
    return false;
  return resize(bytes);
}

bool Hold::resize(std::size_t bytes) noexcept {
  if (budget_ == nullptr) {
    held_ = bytes;
    return true;
  }
  if (bytes > held_) {
    if (!budget_->hold(bytes - held_)) return false;
  } else {
    budget_->unhold(held_ - bytes);
  }
  held_ = bytes;
  return true;
}

void LimitAllocator::free(void* block, std::size_t size, std::size_t alignment) noexcept {
  if (block == nullptr) return;
  child_->deallocate(block, size, alignment);
  used_ -= size <= used_ ? size : used_;
}

void* LimitAllocator::do_allocate(std::size_t bytes, std::size_t alignment) {
  void* p = alloc(bytes, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void LimitAllocator::do_deallocate(void* p, std::size_t bytes, std::size_t alignment) {
  free(p, bytes, alignment);
}

bool LimitAllocator::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  return this == &other;
}

bool Claim::growTo(Pool& pool, std::size_t bytes, std::size_t most, Deadline until,
                   KeyId key) noexcept {
  if (!pool.on() || bytes <= held_) return true;
  if (pool_ == nullptr) key_ = key;
  pool_ = &pool;
  // Doubling keeps the number of steps of a large body small; `most` keeps a body that is
  // nearly whole from holding twice its size.
  // The first step is small whatever the pool's chunk: thousands of bodies that have sent a
  // byte each must not hold the pool between them.
  constexpr std::size_t kFirstStep = std::size_t{64} << 10;
  std::size_t want = std::max({bytes, held_ > kMaxSize / 2 ? kMaxSize : held_ * 2, kFirstStep});
  want = std::max(bytes, std::min(want, most));
  if (pool.take(want - held_, until, Pool::For::body, key_)) {
    held_ = want;
    return true;
  }
  // Near a full pool the exact need may still fit where the whole step does not.
  if (want > bytes && pool.tryTake(bytes - held_, Pool::For::body, key_)) {
    held_ = bytes;
    return true;
  }
  return false;
}

void Claim::release() noexcept {
  if (pool_ != nullptr && held_ != 0) pool_->give(held_, key_);
  held_ = 0;
  pool_ = nullptr;
  key_ = 0;
}

void Claim::takeOver(LimitAllocator& from, std::size_t bytes) noexcept {
  Pool* pool = from.pool();
  if (pool == nullptr || bytes == 0) return;
  pool_ = pool;
  key_ = from.key();
  const std::size_t moved = from.handOff(bytes);
  // The rest is a copy of something already in memory beside the request (a text it did not
  // build in its arena): counting it may pass the limit, as the original's release follows.
  if (moved < bytes) pool->force(bytes - moved, key_);
  held_ += bytes;
}

std::size_t Claim::handOver() noexcept {
  const std::size_t n = held_;
  held_ = 0;
  pool_ = nullptr;
  key_ = 0;
  return n;
}

}  // namespace kvl::mem_budget
