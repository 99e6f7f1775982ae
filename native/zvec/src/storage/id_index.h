// Document id -> internal number of the live version.
//
// What: a hash set of numbers that hashes and compares through the id text
// already kept per number (the collection's `pks` vector), so each id is
// stored once, not again as a map key. Looked up by id text (string_view).
// Thread-safety: the collection's lock (lookups shared, changes exclusive).
// A build deferred by buildLater() runs inside the first call that needs
// the index, which may be a lookup under the shared lock: it serialises on
// its own mutex. `pks` must hold an entry for every number inserted (or
// handed to buildLater) for as long as it stays in the index.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "filter/mapped_file.h"
#include "storage/roaring.h"

namespace zvec::storage {

class IdIndex {
 public:
  explicit IdIndex(const std::vector<std::string>* pks) : set_(0, Hash{pks}, Eq{pks}) {}

  [[nodiscard]] std::optional<uint32_t> find(std::string_view id) const {
    ensureBuilt();
    auto it = set_.find(id);
    if (it == set_.end()) return std::nullopt;
    return *it;
  }
  // Makes `num` the live number of its id (replacing an older number).
  void set(uint32_t num) {
    ensureBuilt();
    auto it = set_.find(num);
    if (it != set_.end()) set_.erase(it);
    set_.insert(num);
  }
  void erase(std::string_view id) {
    ensureBuilt();
    auto it = set_.find(id);
    if (it != set_.end()) set_.erase(it);
  }
  void clear() {
    std::lock_guard g(build_mu_);
    pending_.reset();
    has_pending_.store(false, std::memory_order_release);
    set_.clear();
  }
  void reserve(size_t n) {
    ensureBuilt();
    set_.reserve(n);
  }
  // Replaces the contents with the numbers of `live` (each id once), entered on first use
  // rather than now: a reopened collection answers searches, which need no id lookups, before
  // a map of a million ids would be built.
  void buildLater(roaring::Roaring live) {
    std::lock_guard g(build_mu_);
    set_.clear();
    pending_ = std::move(live);
    has_pending_.store(true, std::memory_order_release);
  }
  [[nodiscard]] size_t size() const {
    ensureBuilt();
    return set_.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    const std::vector<std::string>* pks;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
    size_t operator()(uint32_t n) const noexcept { return (*this)(std::string_view((*pks)[n])); }
  };
  struct Eq {
    using is_transparent = void;
    const std::vector<std::string>* pks;
    std::string_view text(uint32_t n) const { return (*pks)[n]; }
    bool operator()(uint32_t a, uint32_t b) const noexcept { return text(a) == text(b); }
    bool operator()(std::string_view a, uint32_t b) const noexcept { return a == text(b); }
    bool operator()(uint32_t a, std::string_view b) const noexcept { return text(a) == b; }
  };
  void ensureBuilt() const {
    if (!has_pending_.load(std::memory_order_acquire)) return;
    std::lock_guard g(build_mu_);
    if (!pending_) return;  // built by another reader meanwhile
    set_.reserve(pending_->cardinality());
    for (uint32_t n : *pending_) {
      // Live numbers have distinct ids; should two share one, the later number is the live one,
      // as set() would have left it.
      auto [it, fresh] = set_.insert(n);
      if (!fresh && *it < n) {
        set_.erase(it);
        set_.insert(n);
      }
    }
    pending_.reset();
    has_pending_.store(false, std::memory_order_release);
  }

  mutable std::mutex build_mu_;  // guards pending_ and the deferred build of set_
  mutable std::optional<roaring::Roaring> pending_;
  mutable std::atomic<bool> has_pending_{false};  // pending_ holds numbers not yet entered
  // Grows with the rows, in huge pages once it is large.
  mutable boost::unordered_flat_set<uint32_t, Hash, Eq, filter::io::HugeAllocator<uint32_t>> set_;
};

}  // namespace zvec::storage
