// The epoll wrapper: userdata comes back untouched and the flag bits map to
// the right fields, including a peer's hang-up.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>

#include "server/poller.h"

namespace kvl::server::poller {
namespace {

struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

TEST(EpollPoller, ReportsReadinessWithUserdataAndHangUp) {
  auto p = EpollPoller::create();
  ASSERT_TRUE(p.has_value());
  Pair s;
  const uint64_t tag = ~uint64_t{0} - 1;  // the largest tags must survive
  ASSERT_TRUE(p->add(s.a, kIn | kRdHup, tag).has_value());
  std::array<Event, 4> ev;

  auto n = p->wait(ev, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);  // nothing to read yet

  ASSERT_EQ(::write(s.b, "x", 1), 1);
  n = p->wait(ev, 1000);
  ASSERT_EQ(n.value_or(0), 1u);
  EXPECT_EQ(ev[0].userdata, tag);
  EXPECT_TRUE(ev[0].readable);
  EXPECT_FALSE(ev[0].writable);
  EXPECT_FALSE(ev[0].hup);

  // Switching interest to writability only.
  ASSERT_TRUE(p->modify(s.a, kOut, 7).has_value());
  n = p->wait(ev, 1000);
  ASSERT_EQ(n.value_or(0), 1u);
  EXPECT_EQ(ev[0].userdata, 7u);
  EXPECT_TRUE(ev[0].writable);
  EXPECT_FALSE(ev[0].readable);

  // The peer goes away: reported as a hang-up even with only the hang-up
  // interest left.
  ASSERT_TRUE(p->modify(s.a, kRdHup, 9).has_value());
  ::close(s.b);
  s.b = -1;
  n = p->wait(ev, 1000);
  ASSERT_EQ(n.value_or(0), 1u);
  EXPECT_EQ(ev[0].userdata, 9u);
  EXPECT_TRUE(ev[0].hup);

  ASSERT_TRUE(p->remove(s.a).has_value());
  n = p->wait(ev, 0);
  EXPECT_EQ(n.value_or(1), 0u);
  EXPECT_FALSE(p->remove(s.a).has_value());  // not registered any more
}

TEST(EpollPoller, HalfCloseIsAReadHangUpNotAHangUp) {
  auto p = EpollPoller::create();
  ASSERT_TRUE(p.has_value());
  Pair s;
  ASSERT_TRUE(p->add(s.a, kIn | kRdHup, 3).has_value());
  std::array<Event, 4> ev;
  // The peer sends its last bytes and stops sending, but still reads.
  ASSERT_EQ(::write(s.b, "x", 1), 1);
  ASSERT_EQ(::shutdown(s.b, SHUT_WR), 0);
  auto n = p->wait(ev, 1000);
  ASSERT_EQ(n.value_or(0), 1u);
  EXPECT_TRUE(ev[0].readable);
  EXPECT_TRUE(ev[0].rdhup);
  EXPECT_FALSE(ev[0].hup);

  // Without any interest only a real hang-up is still reported.
  ASSERT_TRUE(p->modify(s.a, 0, 3).has_value());
  n = p->wait(ev, 0);
  EXPECT_EQ(n.value_or(1), 0u);
  ::close(s.b);
  s.b = -1;
  n = p->wait(ev, 1000);
  ASSERT_EQ(n.value_or(0), 1u);
  EXPECT_TRUE(ev[0].hup);
}

}  // namespace
}  // namespace kvl::server::poller
