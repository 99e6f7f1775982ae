// Makes `roaring::Roaring` available whatever CRoaring release is installed: releases before
// 0.3 (Debian 12 ships 0.2.66) declare the C++ class at global scope, later ones inside
// namespace roaring. Include this instead of <roaring/roaring.hh>.
// Note: a TU that includes this must not also forward-declare `namespace roaring { class
// Roaring; }`, since on the old release the name is an alias.
#pragma once

#include <roaring/roaring_version.h>
#include <roaring/roaring.hh>

#if ROARING_VERSION_MAJOR == 0 && ROARING_VERSION_MINOR < 3
namespace roaring {
using ::Roaring;
using ::RoaringSetBitForwardIterator;
}  // namespace roaring
#endif
