// Replaced metadata snapshots, kept for the pins that may still read them and freed once those
// are gone.
#include <mutex>

#include "engine/local.h"

namespace kvl::engine::local {

uint8_t SnapshotKeeper::enter() noexcept {
  for (;;) {
    const uint64_t e = epoch_.load();
    const auto slot = static_cast<uint8_t>(e & 1);
    pins_[slot].fetch_add(1);
    // The epoch moved on between the two reads: the slot may already count as drained for the
    // epoch this pin would have joined, so it joins the new one instead.
    if (epoch_.load() == e) return slot;
    pins_[slot].fetch_sub(1);
  }
}

void SnapshotKeeper::leave(uint8_t slot) noexcept {
  pins_[slot].fetch_sub(1);
  if (waiting_.load()) reclaim();
}

void SnapshotKeeper::retire(std::unique_ptr<MetaSnapshot> old) {
  {
    std::lock_guard lock(mu_);
    retired_.emplace_back(epoch_.load(), std::move(old));
    waiting_.store(true);
  }
  reclaim();
}

size_t SnapshotKeeper::retained() const {
  std::lock_guard lock(mu_);
  return retired_.size();
}

void SnapshotKeeper::reclaim() noexcept {
  std::lock_guard lock(mu_);
  // From epoch e to e + 1 once the slot e + 1 will use has no pin of epoch e - 1 left; a
  // snapshot replaced in epoch t is then unreadable once the epoch stands at t + 2.
  for (int step = 0; step < 2; ++step) {
    const uint64_t e = epoch_.load();
    if (pins_[(e + 1) & 1].load() != 0) break;
    epoch_.store(e + 1);
  }
  const uint64_t now = epoch_.load();
  auto keep = retired_.begin();
  while (keep != retired_.end() && keep->first + 2 <= now) ++keep;
  retired_.erase(retired_.begin(), keep);
  waiting_.store(!retired_.empty());
}

}  // namespace kvl::engine::local
