// Who holds the connection slots with uploads, and which upload makes room at the cap.
//
// Both transports make room at their connection cap in the same order: a connection that has
// not yet sent a complete head goes first (it has proven nothing), then an upload of a client
// that holds more than its share of the cap with uploads, then an idle keep-alive connection,
// then the slowest upload that trickles. This module holds the part the two share: whom an
// upload counts against (its Uploader) and the choice among the uploads in progress.
//
// Thread-safety: the functions are pure; an UploadPicker belongs to the caller.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "server/http.h"

namespace kvl::server::http {

// Whom an upload counts against: its scoped key, the admin key, or for a request without a key
// the client's address. Keys are told apart by their records (the listener's, which live as
// long as it), addresses by a hash (odd, so never equal to a key's).
using Uploader = uint64_t;

// The uploader of a client address; 1 when the address is unknown.
[[nodiscard]] Uploader peerUploader(const sockaddr* addr, socklen_t len) noexcept;

// The uploader of a request the gate let through, on a connection from `peer`.
[[nodiscard]] Uploader uploaderOf(const Handler::Gate& gate, Uploader peer) noexcept;
// Request::keyless_client of such a request: `peer` when it passed without any key, else 0.
[[nodiscard]] Uploader keylessClient(const Handler::Gate& gate, Uploader peer) noexcept;

// How many uploads one uploader may hold at `max_conns` with `share_percent` (1..100; other
// values count as 100 above and 1 below): at least one. Unlimited when there is no cap.
[[nodiscard]] size_t uploadShare(size_t max_conns, unsigned share_percent) noexcept;

// An upload at the cap is trickling when it has been arriving for this long at under this
// rate on average: it then makes room before a 503.
inline constexpr uint64_t kUploadGraceNs = 1'000'000'000;
inline constexpr uint64_t kTricklingBytesPerS = 16 * 1024;

// Fed the uploads in progress one by one, picks the one to end: the slowest upload of an
// uploader over its share, and the slowest trickling upload. An upload in its first
// kUploadGraceNs is picked over its uploader's older ones only when all are that young.
class UploadPicker {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  UploadPicker(size_t share, uint64_t now_ns) : share_(share), now_ns_(now_ns) {}

  // Upload `index`: `held` uploads of its uploader in progress (itself included), `got` body
  // bytes received since `start_ns` (monotonic).
  void consider(size_t index, size_t held, uint64_t got, uint64_t start_ns) noexcept;

  // The slowest upload of an uploader over its share; kNone when no uploader is.
  [[nodiscard]] size_t overShare() const noexcept { return over_; }
  // The slowest trickling upload; kNone when none trickles.
  [[nodiscard]] size_t trickling() const noexcept { return trickling_; }

 private:
  size_t share_;
  uint64_t now_ns_;
  size_t over_ = kNone;
  bool over_young_ = true;
  uint64_t over_rate_ = UINT64_MAX;
  size_t trickling_ = kNone;
  uint64_t trickling_rate_ = UINT64_MAX;
};

}  // namespace kvl::server::http
