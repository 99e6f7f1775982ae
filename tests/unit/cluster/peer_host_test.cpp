// Which host texts from the network may name a peer.
#include <gtest/gtest.h>

#include <string>

#include "cluster/cluster.h"

namespace kvl::cluster::cluster {
namespace {

TEST(PeerHost, OnlyHostNamesAndIpLiterals) {
  // A host of 253 characters is accepted and one of 254 (longest + "a") is refused, so the two
  // cases pin the length bound exactly.
  const std::string longest(253, 'a');
  struct Case {
    std::string host;
    bool ok;
  };
  // The embedded NUL case gets an explicit length of 3 so the string keeps the byte after it; line
  // breaks, spaces, slashes, at-signs and non-ASCII bytes must all be refused.
  const Case cases[] = {
      {"127.0.0.1", true},    {"node-2.example", true}, {"[::1]", true},
      {"fe80::1", true},      {longest, true},          {"", false},
      {longest + "a", false}, {"a b", false},           {"a\r\nX-Evil: 1", false},
      {"a/b", false},         {"a@b", false},           {std::string("a\0b", 3), false},
      {"h\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validPeerHost(c.host), c.ok) << c.host;
}

}  // namespace
}  // namespace kvl::cluster::cluster
