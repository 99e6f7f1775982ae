// The one place where C calls meet the C++ inside of the store.
//
// What: `guard` runs a body, turns an `Err` or any escaping exception into a
// status code and parks the text as the calling thread's last error; the
// last-error text is per thread so concurrent failures never mix.
// Thread-safety: the last-error slot is thread_local.
#pragma once

#include <string>
#include <string_view>

#include "deadline.h"
#include "status.h"

namespace zvec::capi {

// Records `msg` as this thread's last error.
void setLastError(std::string_view msg) noexcept;
void clearLastError();
const std::string& lastError();

// Parks `e` and returns its status code.
zvec_status_t report(const Err& e) noexcept;

// Argument checks outside `guard` build only short texts and are noexcept:
// an allocation failure there ends the process instead of unwinding into C.
// Runs `body` (returning zvec_status_t or Result<void>) behind a catch-all.
template <class F>
zvec_status_t guard(F&& body) noexcept {
  try {
    auto r = body();
    if constexpr (std::is_same_v<decltype(r), zvec_status_t>) {
      return r;
    } else {
      if (!r) return report(r.error());
      return ZVEC_OK;
    }
  } catch (const std::bad_alloc&) {
    return report(Err{ZVEC_RESOURCE_EXHAUSTED, "out of memory"});
  } catch (const deadline::DeadlineExceeded&) {
    return report(Err{ZVEC_DEADLINE_EXCEEDED, "deadline exceeded"});
  } catch (const std::exception& e) {
    return report(Err{ZVEC_INTERNAL, std::string("internal error: ") + e.what()});
  } catch (...) {
    return report(Err{ZVEC_INTERNAL, "internal error"});
  }
}

// For functions returning a pointer (NULL on failure) or a plain value.
template <class T, class F>
T guardValue(T on_failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    report(Err{ZVEC_RESOURCE_EXHAUSTED, "out of memory"});
  } catch (const std::exception& e) {
    report(Err{ZVEC_INTERNAL, std::string("internal error: ") + e.what()});
  } catch (...) {
    report(Err{ZVEC_INTERNAL, "internal error"});
  }
  return on_failure;
}

}  // namespace zvec::capi
