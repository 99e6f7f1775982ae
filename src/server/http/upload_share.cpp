// Whom an upload counts against at the connection cap, and which upload makes room.
#include "server/upload_share.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kvl::server::http {
namespace {

// The admin key's uploader: no key record lives at this address, and addresses are odd.
constexpr Uploader kAdminUploader = 2;

// Bytes per second since `start_ns`, over at least a millisecond.
uint64_t rateOf(uint64_t got, uint64_t start_ns, uint64_t now_ns) {
  const uint64_t elapsed = std::max<uint64_t>(now_ns > start_ns ? now_ns - start_ns : 0, 1'000'000);
  return got >= UINT64_MAX / 1'000'000'000 ? UINT64_MAX : got * 1'000'000'000 / elapsed;
}

}  // namespace

Uploader peerUploader(const sockaddr* addr, socklen_t len) noexcept {
  // Only the host counts: one client's connections come from many ports.
  const unsigned char* bytes = nullptr;
  size_t n = 0;
  if (addr != nullptr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr);
    n = sizeof(in_addr);
  } else if (addr != nullptr && addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    bytes = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr);
    n = sizeof(in6_addr);
  }
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return n == 0 ? 1 : h | 1;
}

Uploader uploaderOf(const Handler::Gate& gate, Uploader peer) noexcept {
  if (gate.key != nullptr) return reinterpret_cast<uintptr_t>(gate.key);
  return gate.admin ? kAdminUploader : peer;
}

Uploader keylessClient(const Handler::Gate& gate, Uploader peer) noexcept {
  return gate.key == nullptr && !gate.admin ? peer : 0;
}

size_t uploadShare(size_t max_conns, unsigned share_percent) noexcept {
  if (max_conns == 0) return SIZE_MAX;
  const size_t pct = std::clamp<size_t>(share_percent, 1, 100);
  return std::max<size_t>(1, max_conns / 100 * pct + max_conns % 100 * pct / 100);
}

void UploadPicker::consider(size_t index, size_t held, uint64_t got, uint64_t start_ns) noexcept {
  const uint64_t rate = rateOf(got, start_ns, now_ns_);
  const bool young = now_ns_ < start_ns + kUploadGraceNs;
  if (held > share_ &&
      (std::pair{young, rate} < std::pair{over_young_, over_rate_} || over_ == kNone)) {
    over_ = index;
    over_young_ = young;
    over_rate_ = rate;
  }
  if (!young && rate < kTricklingBytesPerS && rate < trickling_rate_) {
    trickling_ = index;
    trickling_rate_ = rate;
  }
}

}  // namespace kvl::server::http
