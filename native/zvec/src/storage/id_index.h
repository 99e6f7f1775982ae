// Document id -> internal number of the live version.
//
// What: a hash set of numbers that hashes and compares through the id text
// already kept per number (the collection's `pks` vector), so each id is
// stored once, not again as a map key. Looked up by id text (string_view).
// Thread-safety: none inside; the collection's lock (lookups shared,
// changes exclusive). `pks` must hold an entry for every number inserted
// for as long as it stays in the index.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

namespace zvec::storage {

class IdIndex {
 public:
  explicit IdIndex(const std::vector<std::string>* pks) : set_(0, Hash{pks}, Eq{pks}) {}

  [[nodiscard]] std::optional<uint32_t> find(std::string_view id) const {
    auto it = set_.find(id);
    if (it == set_.end()) return std::nullopt;
    return *it;
  }
  // Makes `num` the live number of its id (replacing an older number).
  void set(uint32_t num) {
    auto it = set_.find(num);
    if (it != set_.end()) set_.erase(it);
    set_.insert(num);
  }
  void erase(std::string_view id) {
    auto it = set_.find(id);
    if (it != set_.end()) set_.erase(it);
  }
  void clear() { set_.clear(); }
  void reserve(size_t n) { set_.reserve(n); }
  [[nodiscard]] size_t size() const { return set_.size(); }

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
  boost::unordered_flat_set<uint32_t, Hash, Eq> set_;
};

}  // namespace zvec::storage
