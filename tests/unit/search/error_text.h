// The search errors as short texts for assertions and failure messages:
// "<category>: <text>" ("TooManyBuckets: limit 11" for the bucket limit).
#pragma once

#include <string>
#include <string_view>

#include "search/executor.h"

namespace kvl::search::executor::testutil {

// Returns the enumerator's own spelling for each listed code, so a message names the category
// exactly as it is written in Err.
inline std::string_view errName(Err e) {
  switch (e) {
    case Err::OutOfMemory:
      return "OutOfMemory";
    case Err::Engine:
      return "Engine";
    case Err::BadRequest:
      return "BadRequest";
    case Err::IllegalArgument:
      return "IllegalArgument";
    case Err::Unsupported:
      return "Unsupported";
    case Err::IndexNotFound:
      return "IndexNotFound";
    case Err::AggsExecution:
      return "AggsExecution";
    case Err::TooManyBuckets:
      return "TooManyBuckets";
    case Err::Timeout:
      return "Timeout";
    case Err::ScrollMissing:
      return "ScrollMissing";
    case Err::TooManyScrolls:
      return "TooManyScrolls";
    case Err::Unavailable:
      return "Unavailable";
    case Err::WriteBlocked:
      return "WriteBlocked";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer, so
  // an unknown code still prints as a category.
  return "?";
}

inline std::string describe(const Error& e) {
  std::string out(errName(e.code));
  out += ": ";
  // Only TooManyBuckets ignores e.text and prints its limit field; every other code appends e.text
  // unchanged, so an empty text leaves just "<category>: ".
  out += e.code == Err::TooManyBuckets ? "limit " + std::to_string(e.limit) : e.text;
  return out;
}

}  // namespace kvl::search::executor::testutil
