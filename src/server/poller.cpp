/*
 * Wraps epoll for EpollPoller. `create` opens a close-on-exec set, `add`/`modify` send interest
 * bits through `toEpoll` and `ctl`, and `wait` copies kernel reports into `Event` values. Each
 * failure returns the errno read right after the failing call. A moved-from poller holds -1, so it
 * closes nothing.
 */
#include "server/poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kvl::server::poller {
namespace {

// Bits other than kIn, kOut and kRdHup are dropped. EPOLLET is never set, so registrations stay
// level-triggered.
uint32_t toEpoll(uint32_t interest) {
  uint32_t ev = 0;
  if (interest & kIn) ev |= EPOLLIN;
  if (interest & kOut) ev |= EPOLLOUT;
  if (interest & kRdHup) ev |= EPOLLRDHUP;
  return ev;
}

std::expected<void, int> ctl(int epfd, int op, int fd, uint32_t interest, uint64_t userdata) {
  epoll_event ev{};
  ev.events = toEpoll(interest);
  ev.data.u64 = userdata;
  if (::epoll_ctl(epfd, op, fd, &ev) != 0) return std::unexpected(errno);
  return {};
}

// Reports taken from the kernel per wait; the loop asks for at most this many.
constexpr size_t kBatch = 256;

}  // namespace

std::expected<EpollPoller, int> EpollPoller::create() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return EpollPoller(fd);
}

EpollPoller& EpollPoller::operator=(EpollPoller&& o) noexcept {
  if (this != &o) {
    // The self-check above keeps a self-move from closing the descriptor it keeps.
    if (epfd_ >= 0) ::close(epfd_);
    epfd_ = o.epfd_;
    o.epfd_ = -1;
  }
  return *this;
}

EpollPoller::~EpollPoller() {
  if (epfd_ >= 0) ::close(epfd_);
}

std::expected<void, int> EpollPoller::add(int fd, uint32_t interest, uint64_t userdata) {
  return ctl(epfd_, EPOLL_CTL_ADD, fd, interest, userdata);
}

std::expected<void, int> EpollPoller::modify(int fd, uint32_t interest, uint64_t userdata) {
  return ctl(epfd_, EPOLL_CTL_MOD, fd, interest, userdata);
}

std::expected<void, int> EpollPoller::remove(int fd) {
  epoll_event ev{};  // ignored by the kernel, but old kernels want a pointer
  if (::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev) != 0) return std::unexpected(errno);
  return {};
}

std::expected<size_t, int> EpollPoller::wait(std::span<Event> out, int timeout_ms) {
  std::array<epoll_event, kBatch> raw;
  // At most kBatch reports are taken per call. With a span of 1000, at most 256 are taken; the
  // rest are reported again at the next wait.
  const int max = static_cast<int>(std::min(out.size(), raw.size()));
  // An empty span returns 0 without calling epoll_wait, which rejects a maxevents of 0.
  if (max == 0) return 0;
  const int n = ::epoll_wait(epfd_, raw.data(), max, timeout_ms);
  if (n < 0) return std::unexpected(errno);
  for (int i = 0; i < n; ++i) {
    const uint32_t e = raw[i].events;
    out[i] = {.userdata = raw[i].data.u64,
              .readable = (e & EPOLLIN) != 0,
              .writable = (e & EPOLLOUT) != 0,
              .hup = (e & (EPOLLERR | EPOLLHUP)) != 0,
              .rdhup = (e & EPOLLRDHUP) != 0};
  }
  return static_cast<size_t>(n);
}

}  // namespace kvl::server::poller
