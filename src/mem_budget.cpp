#include "mem_budget.h"

#include <cstdlib>
#include <cstring>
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

bool LimitAllocator::overLimit(std::size_t add) noexcept {
  if (limit_ == 0) return false;
  if (add > limit_ || used_ > limit_ - add) {
    tripped_ = true;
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

}  // namespace kvl::mem_budget
