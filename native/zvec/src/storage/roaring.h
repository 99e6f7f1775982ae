// CRoaring's C++ bitmap as `roaring::Roaring` for the whole store (the
// filter layer owns the version shim).
#pragma once

#include "filter/roaring.h"
