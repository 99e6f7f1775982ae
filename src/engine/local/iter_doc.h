// A document handed out by a collection iterator, freed on every path out of a scope (the
// iterator gives ownership to the caller, and reading it may throw when an arena runs out).
#pragma once

#include "store/zvec.h"

namespace kvl::engine::local::detail {

class IterDoc {
 public:
  explicit IterDoc(store::DocView d) : d_(d) {}
  ~IterDoc() { d_.destroy(); }
  IterDoc(const IterDoc&) = delete;
  IterDoc& operator=(const IterDoc&) = delete;

  const store::DocView& operator*() const { return d_; }
  const store::DocView* operator->() const { return &d_; }

 private:
  store::DocView d_;
};

}  // namespace kvl::engine::local::detail
