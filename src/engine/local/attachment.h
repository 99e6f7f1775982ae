// engine::local attachments: the two halves every search-layer attachment of an IndexState
// needs, its creation on first use and its freeing together with the state.
//
// Thread-safety: attachmentOf may be called from any number of threads on one state; the
// state's write_mu decides which of them creates the attachment, and all see the same one.
// Ownership: the state owns its attachment once created; the pointer returned borrows it for
// as long as the state is pinned.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>

#include "engine/local.h"

namespace kvl::engine::local {

// The attachment held in member `Slot` of `st`, default-constructed on first use; null when it
// cannot be allocated. Requires: T complete where this is instantiated.
template <auto Slot>
[[nodiscard]] auto* attachmentOf(IndexState& st) noexcept {
  using T = std::remove_pointer_t<decltype((st.*Slot).load())>;
  auto& slot = st.*Slot;
  if (T* c = slot.load(std::memory_order_acquire)) return c;
  std::lock_guard lock(st.write_mu);
  if (T* c = slot.load(std::memory_order_acquire)) return c;
  std::unique_ptr<T> made;
  try {
    made = std::make_unique<T>();
  } catch (const std::bad_alloc&) {
    // Kept local: the function is noexcept and its callers go on without the attachment.
    return static_cast<T*>(nullptr);
  }
  slot.store(made.get(), std::memory_order_release);
  return made.release();
}

namespace detail {

template <auto Slot>
struct AttachmentRelease {
  static inline void (*prev)(IndexState&) = nullptr;

  static void release(IndexState& st) {
    using T = std::remove_pointer_t<decltype((st.*Slot).load())>;
    std::unique_ptr<T> owned((st.*Slot).exchange(nullptr, std::memory_order_acq_rel));
    if (prev != nullptr) prev(st);
  }
};

}  // namespace detail

// Makes Engine::release_attachments free the attachment in member `Slot` too, then call
// whatever was installed before. Call once per member, before requests are served (a
// namespace-scope initialiser of the module that owns the attachment's type).
template <auto Slot>
bool chainAttachmentRelease() {
  using R = detail::AttachmentRelease<Slot>;
  R::prev = Engine::release_attachments;
  Engine::release_attachments = &R::release;
  return true;
}

}  // namespace kvl::engine::local
