#include "capi_guard.h"

namespace zvec::capi {

namespace {
thread_local std::string t_last_error;
}

void setLastError(std::string_view msg) noexcept {
  try {
    t_last_error.assign(msg);
  } catch (...) {
    // No memory for the text: an empty string still reports the status.
    t_last_error.clear();
  }
}
void clearLastError() {
  t_last_error.clear();
}
const std::string& lastError() {
  return t_last_error;
}

zvec_status_t report(const Err& e) noexcept {
  setLastError(e.msg.empty() ? "unknown error" : e.msg);
  return e.code == ZVEC_OK ? ZVEC_INTERNAL : e.code;
}

}  // namespace zvec::capi
