// Internal error values of the store.
//
// What: `Err` carries one of the interface's status codes and a text for the
// caller; `Result<T>` is the store's error-as-value return type. Nothing in
// the store throws across a module boundary; the C layer turns an `Err` into
// a status code and parks its text as the calling thread's last error.
// Thread-safety: plain values.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "zvec/zvec_c_api.h"

namespace zvec {

struct Err {
  zvec_status_t code = ZVEC_INTERNAL;
  std::string msg;
};

template <class T>
using Result = std::expected<T, Err>;

[[nodiscard]] inline std::unexpected<Err> fail(zvec_status_t code, std::string msg) {
  return std::unexpected(Err{code, std::move(msg)});
}

}  // namespace zvec
