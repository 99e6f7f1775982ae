// The operation log at length: a log of many segments opens in one pass over its files, and a
// read anywhere in it (at its end, in the middle, across a segment boundary, after a cut or a
// compaction) returns the right records while reading about the lines it returns. What is
// read is counted by the log itself (readStats), not timed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <string>
#include <vector>

#include "cluster/oplog.h"
#include "fsx.h"

namespace kvl::cluster::oplog {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kvl-oplog-index-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string log() const { return path_ + "/cluster"; }

 private:
  std::string path_;
};

// What the log should hold: the id and term of every sequence, 1-based.
struct Model {
  std::vector<std::string> ids{""};
  std::vector<uint64_t> terms{0};
  uint64_t last() const { return ids.size() - 1; }
};

uint64_t termOf(uint64_t seq) {
  return 1 + seq / 3000;
}

// `n` records appended the way a leader (appendMany, in bulk batches) and a follower
// (appendExactMany, with their own sequences) append them, alternating.
void grow(Oplog& log, Model& m, uint64_t n) {
  std::vector<std::string> ids;
  while (n > 0) {
    const uint64_t k = std::min<uint64_t>(n, 97);
    const uint64_t first = m.last() + 1;
    ids.clear();
    for (uint64_t s = first; s < first + k; ++s) ids.push_back("doc-" + std::to_string(s));
    std::vector<oprecord::Record> recs;
    for (uint64_t s = first; s < first + k; ++s)
      recs.push_back({.seq = s,
                      .index = "ix",
                      .id = ids[s - first],
                      .dseq = static_cast<int64_t>(s),
                      .version = 1,
                      .term = termOf(s),
                      .payload = R"({"n":1})"});
    if ((first / 97) % 2 == 0) {
      ASSERT_EQ(log.appendMany(recs), first + k - 1);
    } else {
      ASSERT_TRUE(log.appendExactMany(recs).has_value());
    }
    for (uint64_t s = first; s < first + k; ++s) {
      m.ids.push_back("doc-" + std::to_string(s));
      m.terms.push_back(termOf(s));
    }
    n -= k;
  }
}

struct Files {
  std::vector<uint64_t> starts;
  uint64_t bytes = 0;
};

Files segmentFiles(const std::string& dir) {
  Files f;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (const auto start = Oplog::parseSegName(e.path().filename().string())) {
      f.starts.push_back(*start);
      f.bytes += e.file_size();
    }
  }
  std::sort(f.starts.begin(), f.starts.end());
  return f;
}

constexpr Options kSmallSegments{.segment_max_bytes = 64 * 1024};
// Longer than any line of these logs ("doc-20000" and its numbers), newline included.
constexpr uint64_t kLineMax = 128;

TEST(OplogIndex, OpeningReadsEverySegmentOnceAndShowsEachRecordInOrder) {
  TempDir t;
  Model m;
  {
    auto log = Oplog::openWith(t.log(), kSmallSegments);
    ASSERT_TRUE(log.has_value());
    grow(**log, m, 20000);
  }
  // A crash in mid-write left a torn line: neither shown nor kept.
  const Files before = segmentFiles(t.log());
  ASSERT_GT(before.starts.size(), 20u);
  const std::string active = t.log() + "/oplog." + std::to_string(before.starts.back()) + ".ndjson";
  constexpr std::string_view kTorn = R"({"seq":20001,"op":"ups)";
  {
    auto fd = fsx::openAppend(active);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(fsx::writeAll(*fd, kTorn));
    fsx::closeHandle(*fd);
  }
  std::vector<uint64_t> seen;
  std::vector<std::string> seen_ids;
  auto log = Oplog::openWith(t.log(), kSmallSegments,
                             [&](uint64_t base, std::span<const oprecord::Record> recs) {
                               EXPECT_EQ(base, 0u);
                               for (const oprecord::Record& r : recs) {
                                 seen.push_back(r.seq);
                                 seen_ids.emplace_back(r.id);
                               }
                             });
  ASSERT_TRUE(log.has_value());
  const ReadStats stats = (*log)->readStats();
  EXPECT_EQ(stats.files_opened, before.starts.size());
  EXPECT_EQ(stats.bytes_read, before.bytes + kTorn.size());  // every byte once
  ASSERT_EQ(seen.size(), m.last());
  for (uint64_t s = 1; s <= m.last(); ++s) {
    ASSERT_EQ(seen[s - 1], s);
    ASSERT_EQ(seen_ids[s - 1], m.ids[s]);
  }
  EXPECT_EQ((*log)->lastSeq(), 20000u);
  EXPECT_EQ((*log)->termAt(12345), termOf(12345));
  EXPECT_EQ((*log)->append({.index = "ix", .id = "next", .term = 9}), 20001u);
}

// Reads after a reopen (nothing in memory but the marks): at and past the end nothing is read
// at all; elsewhere the right records come back and about the lines returned are read.
TEST(OplogIndex, AReadTakesAboutTheLinesItReturnsWhereverItStarts) {
  TempDir t;
  Model m;
  {
    auto log = Oplog::openWith(t.log(), kSmallSegments);
    ASSERT_TRUE(log.has_value());
    grow(**log, m, 20000);
  }
  auto opened = Oplog::openWith(t.log(), kSmallSegments);
  ASSERT_TRUE(opened.has_value());
  Oplog& log = **opened;
  const Files files = segmentFiles(t.log());
  const uint64_t boundary = files.starts[files.starts.size() / 2];

  struct Case {
    const char* name;
    uint64_t from;
    size_t max;
    uint64_t first;  // the first record expected; 0 for none
    size_t n;
  };
  const Case cases[] = {
      {"at the end", 20001, 256, 0, 0},
      {"past the end", 25000, 256, 0, 0},
      {"from the start", 1, 256, 1, 256},
      {"from 0", 0, 10, 1, 10},
      {"in the middle", 10007, 256, 10007, 256},
      {"across a segment boundary", boundary - 5, 256, boundary - 5, 256},
      {"the last few", 19995, 256, 19995, 6},
      {"one record", 14444, 1, 14444, 1},
      {"a large batch", 3001, 5000, 3001, 5000},
  };
  for (const Case& c : cases) {
    const ReadStats before = log.readStats();
    std::pmr::monotonic_buffer_resource mr;
    const auto got = log.readFrom(mr, c.from, c.max);
    const ReadStats after = log.readStats();
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->size(), c.n) << c.name;
    for (size_t i = 0; i < got->size(); ++i) {
      const oprecord::Record& r = (*got)[i];
      ASSERT_EQ(r.seq, c.first + i) << c.name;
      ASSERT_EQ(r.id, m.ids[r.seq]) << c.name;
      ASSERT_EQ(r.term, m.terms[r.seq]) << c.name;
    }
    const uint64_t read = after.bytes_read - before.bytes_read;
    if (c.n == 0) {
      EXPECT_EQ(after.files_opened, before.files_opened) << c.name;
      EXPECT_EQ(read, 0u) << c.name;
    } else {
      // The lines returned, and at most a mark's stride before and after them.
      EXPECT_LE(read, (c.n + 2 * kMarkStride) * kLineMax) << c.name;
      // ... from the segments that hold them, and no other.
      const auto spanned =
          1 + std::count_if(files.starts.begin(), files.starts.end(),
                            [&](uint64_t s) { return s > c.first && s < c.first + c.n; });
      EXPECT_EQ(after.files_opened - before.files_opened, static_cast<uint64_t>(spanned)) << c.name;
    }
  }
}

// The marks follow the log through a cut in the middle of a segment, new appends after it, a
// compaction that drops segments, and another reopen.
TEST(OplogIndex, ReadsStayRightAfterACutACompactionAndAReopen) {
  TempDir t;
  Model m;
  auto opened = Oplog::openWith(t.log(), kSmallSegments);
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<Oplog> log = std::move(*opened);
  grow(*log, m, 12000);
  ASSERT_TRUE(log->truncateFrom(7777));
  m.ids.resize(7777);
  m.terms.resize(7777);
  grow(*log, m, 3000);  // 7777.. again, now partly from the ring

  const auto check = [&](const char* when) {
    for (uint64_t from : {uint64_t{1}, uint64_t{7700}, uint64_t{7777}, uint64_t{9000}}) {
      const ReadStats before = log->readStats();
      std::pmr::monotonic_buffer_resource mr;
      const auto got = log->readFrom(mr, from, 40);
      ASSERT_TRUE(got.has_value()) << when;
      const uint64_t first = std::max(from, log->earliestSeq());
      ASSERT_EQ(got->size(), std::min<uint64_t>(40, m.last() + 1 - first)) << when << " " << from;
      for (size_t i = 0; i < got->size(); ++i) {
        ASSERT_EQ((*got)[i].seq, first + i) << when << " " << from;
        ASSERT_EQ((*got)[i].id, m.ids[first + i]) << when << " " << from;
      }
      EXPECT_LE(log->readStats().bytes_read - before.bytes_read, (40 + 2 * kMarkStride) * kLineMax)
          << when << " " << from;
    }
  };
  check("after the cut");
  log.reset();
  opened = Oplog::openWith(t.log(), kSmallSegments);
  ASSERT_TRUE(opened.has_value());
  log = std::move(*opened);
  check("after a reopen");
  log->compactTo(8000, termOf(8000));
  EXPECT_GT(log->earliestSeq(), 1u);
  EXPECT_LE(log->earliestSeq(), 8000u);
  check("after a compaction");
}

// A log written as one large "oplog.ndjson" (the old default kept everything in one file)
// opens under the default options: reads in its middle take about their lines, the next append
// closes it and starts a segment, and compaction past that segment's start deletes it.
TEST(OplogIndex, AnOldSingleFileLogOpensAndIsCutAndDroppedFromThenOn) {
  TempDir t;
  Model m;
  {
    auto log = Oplog::openWith(t.log(), {.segment_max_bytes = uint64_t{64} << 20});
    ASSERT_TRUE(log.has_value());
    grow(**log, m, 60000);
  }
  ASSERT_EQ(segmentFiles(t.log()).starts, std::vector<uint64_t>{1});
  ASSERT_GT(segmentFiles(t.log()).bytes, kDefaultSegmentBytes);

  auto opened = Oplog::openWith(t.log(), {});
  ASSERT_TRUE(opened.has_value());
  Oplog& log = **opened;
  const ReadStats before = log.readStats();
  std::pmr::monotonic_buffer_resource mr;
  const auto got = log.readFrom(mr, 33333, 100);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 100u);
  EXPECT_EQ(got->front().id, m.ids[33333]);
  EXPECT_EQ(got->back().id, m.ids[33432]);
  EXPECT_LE(log.readStats().bytes_read - before.bytes_read, (100 + 2 * kMarkStride) * kLineMax);

  grow(log, m, 10);  // written to the old file, which is then closed
  EXPECT_EQ(segmentFiles(t.log()).starts, (std::vector<uint64_t>{1, 60011}));
  grow(log, m, 10);
  log.compactTo(60015, termOf(60015));
  EXPECT_EQ(segmentFiles(t.log()).starts, std::vector<uint64_t>{60011});
  EXPECT_EQ(log.earliestSeq(), 60011u);
  EXPECT_EQ(log.lastSeq(), 60020u);
}

}  // namespace
}  // namespace kvl::cluster::oplog
