// Which upload makes room at the connection cap, and whom an upload counts against.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <vector>

#include "server/upload_share.h"

namespace kvl::server::http {
namespace {

constexpr uint64_t kS = 1'000'000'000;

TEST(UploadShare, IsThePercentOfTheCapAtLeastOne) {
  struct Row {
    size_t cap;
    unsigned pct;
    size_t want;
  };
  const Row rows[] = {
      {64, 50, 32}, {4096, 50, 2048}, {16, 50, 8},   {3, 50, 1},        {1, 50, 1}, {64, 0, 1},
      {64, 1, 1},   {64, 100, 64},    {64, 250, 64}, {0, 50, SIZE_MAX},  // no cap: no share either
  };
  for (const Row& r : rows)
    EXPECT_EQ(uploadShare(r.cap, r.pct), r.want) << r.cap << " at " << r.pct << "%";
}

TEST(UploadShare, UploadersAreKeysAdminOrTheClientHost) {
  const security::ApiKey reader{};
  const security::ApiKey writer{};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000001);
  a.sin_port = htons(40000);
  sockaddr_in same_host = a;
  same_host.sin_port = htons(40001);
  sockaddr_in other = a;
  other.sin_addr.s_addr = htonl(0x7f000002);
  const auto peer = [](const sockaddr_in& s) {
    return peerUploader(reinterpret_cast<const sockaddr*>(&s), sizeof s);
  };

  // One host's connections count together whatever their ports; other hosts apart.
  EXPECT_EQ(peer(a), peer(same_host));
  EXPECT_NE(peer(a), peer(other));

  const Uploader p = peer(a);
  const Uploader by_reader = uploaderOf({.pass = true, .key = &reader}, p);
  const Uploader by_writer = uploaderOf({.pass = true, .key = &writer}, p);
  const Uploader by_admin = uploaderOf({.pass = true, .admin = true}, p);
  const Uploader keyless = uploaderOf({.pass = true}, p);
  // A key counts the same from every address; without a key, the address is who uploads.
  EXPECT_EQ(by_reader, uploaderOf({.pass = true, .key = &reader}, peer(other)));
  EXPECT_EQ(keyless, p);
  const std::vector<Uploader> all{by_reader, by_writer, by_admin, keyless, peer(other)};
  for (size_t i = 0; i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " vs " << j;
}

// One upload as the picker sees it, `age` after its start at 100 s.
struct Up {
  size_t held;
  uint64_t got;
  uint64_t age_ns;
};

struct Picked {
  size_t over;
  size_t trickling;
};

Picked pick(size_t share, const std::vector<Up>& ups) {
  const uint64_t now = 100 * kS;
  UploadPicker p(share, now);
  for (size_t i = 0; i < ups.size(); ++i)
    p.consider(i, ups[i].held, ups[i].got, now - ups[i].age_ns);
  return {p.overShare(), p.trickling()};
}

TEST(UploadShare, PicksTheSlowestOverShareAndTheSlowestTrickling) {
  constexpr size_t kNone = UploadPicker::kNone;
  struct Row {
    const char* name;
    size_t share;
    std::vector<Up> ups;
    Picked want;
  };
  const std::vector<Row> rows = {
      {"nobody over share, nothing slow",
       2,
       {{2, 200'000, 2 * kS}, {1, 100'000, 2 * kS}},
       {kNone, kNone}},
      // 20 KiB/s is over the trickling rate, so only the share rule can end one of these.
      {"a key over its share at a steady pace",
       2,
       {{3, 60 * 1024, 3 * kS}, {3, 38 * 1024, 2 * kS}, {3, 61 * 1024, 3 * kS}, {1, 10, 5 * kS}},
       {1, 3}},
      {"the slowest of the key over share, not the slowest overall",
       1,
       {{1, 5, 5 * kS}, {2, 50'000, 2 * kS}, {2, 90'000, 2 * kS}},
       {1, 0}},
      {"an upload in its first second goes only when all of the key's are that young",
       1,
       {{3, 0, kS / 10}, {3, 900'000, 3 * kS}, {3, 950'000, 3 * kS}},
       {1, kNone}},
      {"all young: the slowest of them", 1, {{2, 5000, kS / 2}, {2, 100, kS / 2}}, {1, kNone}},
      {"trickling needs a second of age and under 16 KiB/s",
       10,
       {{1, 0, kS / 2}, {1, 16 * 1024, kS}, {1, 15 * 1024, kS}, {1, 3000, kS}},
       {kNone, 3}},
      {"no uploads", 1, {}, {kNone, kNone}},
  };
  for (const Row& r : rows) {
    const Picked got = pick(r.share, r.ups);
    EXPECT_EQ(got.over, r.want.over) << r.name;
    EXPECT_EQ(got.trickling, r.want.trickling) << r.name;
  }
}

}  // namespace
}  // namespace kvl::server::http
