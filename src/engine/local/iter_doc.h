// A document handed out by a collection iterator, freed on every path out of a scope (the
// iterator gives ownership to the caller, and reading it may throw when an arena runs out).
#pragma once

#include "engine/zvec/zvec.h"

namespace kvl::engine::local::detail {

class IterDoc {
 public:
  explicit IterDoc(zvec::DocView d) : d_(d) {}
  ~IterDoc() { d_.destroy(); }
  IterDoc(const IterDoc&) = delete;
  IterDoc& operator=(const IterDoc&) = delete;

  const zvec::DocView& operator*() const { return d_; }
  const zvec::DocView* operator->() const { return &d_; }

 private:
  zvec::DocView d_;
};

}  // namespace kvl::engine::local::detail
