// mem_budget: the per-request memory budget.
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
// Thread-safety: none; one wrapper belongs to the one thread serving its request.
// Ownership: borrows `child`, which must outlive the wrapper; blocks must be returned to the
// wrapper they came from, with the size they currently have.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace kvl::mem_budget {

// The process allocator (malloc and free). Sizes passed to deallocate are not needed by it,
// which is what lets LimitAllocator shrink its blocks in place; it is the default child.
[[nodiscard]] std::pmr::memory_resource* processAllocator() noexcept;

class LimitAllocator final : public std::pmr::memory_resource {
 public:
  // `used` starts at 0 and `tripped` false.
  explicit LimitAllocator(std::pmr::memory_resource* child = processAllocator(),
                          std::size_t limit = 0) noexcept
      : child_(child), limit_(limit) {}
  LimitAllocator(const LimitAllocator&) = delete;
  LimitAllocator& operator=(const LimitAllocator&) = delete;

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

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t used() const noexcept { return used_; }
  // Set when a request was refused for the limit; never cleared.
  [[nodiscard]] bool tripped() const noexcept { return tripped_; }
  [[nodiscard]] std::pmr::memory_resource* child() const noexcept { return child_; }

 private:
  // Over the limit for a growth of `add` bytes; records the trip.
  bool overLimit(std::size_t add) noexcept;

  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  std::pmr::memory_resource* child_;
  std::size_t limit_;
  std::size_t used_ = 0;
  bool tripped_ = false;
};

}  // namespace kvl::mem_budget
