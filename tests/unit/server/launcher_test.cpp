// The dialect launcher in-process: starting, refusing and stopping listeners, the ports it
// reports and writes into the routes context, and a listener that really answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "server/dialects/launcher.h"
#include "server/routes.h"

namespace kvl::server::dialects {
namespace {

// A socket listening on a kernel-chosen loopback port; closed with the object.
struct Held {
  // -1 means the socket is closed.
  int fd = -1;
  uint16_t port = 0;
  Held() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is zero from value-initialization, so bind lets the kernel choose the port, and
    // getsockname then reads the chosen port.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Held() { close(); }
  // Resetting fd to -1 makes a second close, including the one in the destructor, do nothing.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A port that was free a moment ago.
uint16_t freePort() {
  // The socket closes when h goes out of scope, so the port is free on return but not reserved.
  Held h;
  return h.port;
}

// The answer to GET / on the port, or "" when nothing answers.
std::string getRoot(uint16_t port) {
  // If connect fails the result stays empty. Connection: close lets the recv loop run until the
  // server ends the stream, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string_view req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

class LauncherTest : public ::testing::Test {
 protected:
  routes::Ctx ctx;
  // Members are built in declaration order, so ctx already exists when config takes its address.
  Launcher launcher{config(ctx)};

  // Only the routes context and a loopback host are set; everything else keeps its default.
  static Launcher::Config config(routes::Ctx& c) {
    Launcher::Config cfg;
    cfg.routes_ctx = &c;
    cfg.host = "127.0.0.1";
    return cfg;
  }
};

TEST_F(LauncherTest, StartedListenerAnswersAndReportsItsPort) {
  const uint16_t port = freePort();
  // start records the port both in the launcher and in the routes context.
  ASSERT_TRUE(launcher.start(Kind::qdrant, port).has_value());
  EXPECT_EQ(launcher.portOf(Kind::qdrant), port);
  EXPECT_EQ(ctx.dialectPort(Kind::qdrant), port);
  // A kind that was never started reports port 0.
  EXPECT_EQ(launcher.portOf(Kind::pinecone), 0);
  EXPECT_NE(getRoot(port).find("qdrant - vector search engine"), std::string::npos);
  EXPECT_TRUE(launcher.stopListener(Kind::qdrant));
}

TEST_F(LauncherTest, StartingARunningKindKeepsItsPort) {
  const uint16_t port = freePort();
  ASSERT_TRUE(launcher.start(Kind::chroma, port).has_value());
  // Starting a running kind again fails with AlreadyRunning and leaves its first port in both
  // places.
  const auto again = launcher.start(Kind::chroma, freePort());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), StartErr::AlreadyRunning);
  EXPECT_EQ(errName(again.error()), "AlreadyRunning");
  EXPECT_EQ(launcher.portOf(Kind::chroma), port);
  EXPECT_EQ(ctx.dialectPort(Kind::chroma), port);
  EXPECT_TRUE(launcher.stopListener(Kind::chroma));
}

TEST_F(LauncherTest, StopReportsOnceAndClearsBothPorts) {
  const uint16_t port = freePort();
  ASSERT_TRUE(launcher.start(Kind::algolia, port).has_value());
  EXPECT_TRUE(launcher.stopListener(Kind::algolia));
  EXPECT_EQ(launcher.portOf(Kind::algolia), 0);
  EXPECT_EQ(ctx.dialectPort(Kind::algolia), 0);
  // A second stop of the same kind returns false.
  EXPECT_FALSE(launcher.stopListener(Kind::algolia));
  EXPECT_FALSE(launcher.stopListener(Kind::mcp));  // never started
}

TEST_F(LauncherTest, RestartsAtOnceOnTheSamePort) {
  const uint16_t port = freePort();
  ASSERT_TRUE(launcher.start(Kind::qdrant, port).has_value());
  ASSERT_TRUE(launcher.stopListener(Kind::qdrant));
  // A restart on the port just released must succeed at once.
  ASSERT_TRUE(launcher.start(Kind::qdrant, port).has_value());
  EXPECT_EQ(launcher.portOf(Kind::qdrant), port);
  EXPECT_EQ(ctx.dialectPort(Kind::qdrant), port);
  EXPECT_NE(getRoot(port).find("qdrant - vector search engine"), std::string::npos);
  EXPECT_TRUE(launcher.stopListener(Kind::qdrant));
}

TEST_F(LauncherTest, TakenPortFailsToListenAndLeavesTheKindStopped) {
  // Held keeps the port listening, so the launcher cannot bind there and must record nothing for
  // the kind.
  Held taken;
  const auto r = launcher.start(Kind::pinecone, taken.port);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StartErr::ListenFailed);
  EXPECT_EQ(errName(r.error()), "ListenFailed");
  EXPECT_EQ(launcher.portOf(Kind::pinecone), 0);
  EXPECT_EQ(ctx.dialectPort(Kind::pinecone), 0);
  EXPECT_FALSE(launcher.stopListener(Kind::pinecone));
  // Once the port is free the same kind starts there.
  taken.close();
  // The same kind starts on the same port once Held has closed it.
  ASSERT_TRUE(launcher.start(Kind::pinecone, taken.port).has_value());
  EXPECT_TRUE(launcher.stopListener(Kind::pinecone));
}

}  // namespace
}  // namespace kvl::server::dialects
