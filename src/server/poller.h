// A thin owner of one epoll set for the event-loop transport.
//
// The loop registers descriptors with a 64-bit userdata and waits for
// readiness reports, which come back as plain Event values so the loop never
// deals with epoll's packed struct or its flag bits. Registrations are
// level-triggered: a ready descriptor is reported again at every wait until
// it has been served or its interest changed.
//
// Thread-safety: the epoll calls themselves are thread-safe, but the poller is
// meant to be driven by the one loop thread that owns the registrations.
// Ownership: the poller owns its epoll descriptor and closes it when
// destroyed; it never owns the descriptors registered with it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

namespace kvl::server::poller {

// Interest bits for add/modify.
inline constexpr uint32_t kIn = 1u << 0;     // readable
inline constexpr uint32_t kOut = 1u << 1;    // writable
inline constexpr uint32_t kRdHup = 1u << 2;  // the peer closed or half-closed
// Errors and full hang-ups are reported whatever the interest, even with none.

// One readiness report.
struct Event {
  uint64_t userdata = 0;
  bool readable = false;
  bool writable = false;
  bool hup = false;    // error or hang-up: the connection is gone both ways
  bool rdhup = false;  // the peer will send nothing more (it may still read)
};

class EpollPoller {
 public:
  // A poller with its close-on-exec epoll descriptor, or the errno of the
  // failed epoll_create1.
  [[nodiscard]] static std::expected<EpollPoller, int> create();

  EpollPoller() = default;
  EpollPoller(EpollPoller&& o) noexcept : epfd_(o.epfd_) { o.epfd_ = -1; }
  EpollPoller& operator=(EpollPoller&& o) noexcept;
  ~EpollPoller();
  EpollPoller(const EpollPoller&) = delete;
  EpollPoller& operator=(const EpollPoller&) = delete;

  // Each returns the errno of a failed epoll_ctl.
  [[nodiscard]] std::expected<void, int> add(int fd, uint32_t interest, uint64_t userdata);
  [[nodiscard]] std::expected<void, int> modify(int fd, uint32_t interest, uint64_t userdata);
  [[nodiscard]] std::expected<void, int> remove(int fd);

  // Waits up to `timeout_ms` (-1: no limit) and fills `out` from the front.
  // Returns the number of reports (0 on time-out) or the errno of the failed
  // wait (EINTR included: the caller decides whether to wait again).
  [[nodiscard]] std::expected<size_t, int> wait(std::span<Event> out, int timeout_ms);

  [[nodiscard]] int fd() const { return epfd_; }

 private:
  explicit EpollPoller(int epfd) : epfd_(epfd) {}
  int epfd_ = -1;
};

}  // namespace kvl::server::poller
