// The operation log: the line format, opening and its torn tail, rolling and retention, reads
// from the ring and from disk, terms, truncation, compaction, bases, failed writes and
// concurrent appenders.
#include "cluster/oplog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fsx.h"

namespace kvl::cluster::oplog {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty directory made by mkdtemp and deletes it, with everything under
// it, when the test ends; log() names a "cluster" subdirectory that opening the log creates, or
// that a test creates itself first.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the template is a local array
    // and not a string literal.
    char tmpl[] = "/tmp/kvl-oplog-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string log() const { return path_ + "/cluster"; }

 private:
  std::string path_;
};

// A missing file reads as "<missing>", so it never compares equal to an empty file; the tests that
// expect "" rely on this to show the file exists.
std::string slurp(const std::string& p) {
  return fsx::readWhole(p).value_or("<missing>");
}

// Sorted, so a test can compare the whole listing with a fixed vector whatever order the directory
// yields.
std::vector<std::string> files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// EXPECT_TRUE records a failed open without stopping the test, and nullptr comes back in place of
// a log.
std::unique_ptr<Oplog> open(const std::string& dir, Options o = {}) {
  auto log = Oplog::openWith(dir, o);
  EXPECT_TRUE(log.has_value());
  return log ? std::move(*log) : nullptr;
}

// seq is left at its default, so append and appendMany assign the sequence; tests set seq
// themselves only where appendExactMany needs it.
oprecord::Record upsert(std::string_view id, uint64_t term = 0) {
  return {.index = "ix", .id = id, .dseq = 1, .version = 1, .term = term, .payload = "{}"};
}

// The encoded line without its newline; tests add 1 to get the bytes one record takes in a
// segment, and size segments in multiples of that.
std::string encode(const oprecord::Record& r) {
  std::pmr::string s;
  r.encodeTo(s);
  return std::string(s);
}

// The bare "oplog.ndjson" is the segment starting at 1; any other name needs a non-empty run of
// digits between "oplog." and a final ".ndjson".
TEST(OplogSegments, NamesThatAreSegments) {
  EXPECT_EQ(Oplog::parseSegName("oplog.ndjson"), 1u);
  EXPECT_EQ(Oplog::parseSegName("oplog.501.ndjson"), 501u);
  EXPECT_EQ(Oplog::parseSegName("oplog.5a.ndjson"), std::nullopt);
  EXPECT_EQ(Oplog::parseSegName("oplog..ndjson"), std::nullopt);
  EXPECT_EQ(Oplog::parseSegName("oplog.5.ndjson.bak"), std::nullopt);
  // Twenty nines exceed the largest uint64_t, 18446744073709551615, so the name is rejected rather
  // than wrapped to a smaller start.
  EXPECT_EQ(Oplog::parseSegName("oplog.99999999999999999999.ndjson"), std::nullopt);
  EXPECT_EQ(Oplog::parseSegName("snapshot.meta"), std::nullopt);
}

// A log opened on a directory that does not exist yet creates it with one empty segment; lastSeq 0
// and earliestSeq 1 mean nothing is held and the next record is 1.
TEST(OplogOpen, FreshDirectoryStartsAtOneWithPrivateFiles) {
  TempDir t;
  auto log = open(t.log());
  EXPECT_EQ(log->lastSeq(), 0u);
  EXPECT_EQ(log->earliestSeq(), 1u);
  EXPECT_EQ(log->segmentCount(), 1u);
  EXPECT_EQ(log->append(upsert("a")), 1u);
  EXPECT_EQ(files(t.log()), std::vector<std::string>{"oplog.ndjson"});
  const auto perms = fs::status(t.log() + "/oplog.ndjson").permissions();
  // Neither the group nor others may hold any permission bit on the segment.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST(OplogOpen, CutsATornTailAndContinuesAfterTheLastGoodLine) {
  TempDir t;
  {
    auto log = open(t.log());
    ASSERT_EQ(log->appendMany(std::vector<oprecord::Record>{upsert("a"), upsert("b")}), 2u);
  }
  const std::string path = t.log() + "/oplog.ndjson";
  // Taken before the partial line is added, so the comparison after reopening shows the cut
  // removed exactly the torn bytes and nothing before them.
  const std::string good = slurp(path);
  {
    auto fd = fsx::openAppend(path);
    ASSERT_TRUE(fd);
    // No closing brace and no newline: a line cut off during a write.
    ASSERT_TRUE(fsx::writeAll(*fd, R"({"seq":3,"op":"ups)"));
    fsx::closeHandle(*fd);
  }
  auto log = open(t.log());
  EXPECT_EQ(slurp(path), good);
  EXPECT_EQ(log->lastSeq(), 2u);
  // The torn line had claimed sequence 3; after the cut that sequence is free and goes to "c".
  EXPECT_EQ(log->append(upsert("c")), 3u);
  std::pmr::monotonic_buffer_resource mr;
  auto all = log->readFrom(mr, 1, 10);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].id, "c");
}

TEST(OplogOpen, ALastSegmentWithoutGoodLinesContinuesAtItsStart) {
  TempDir t;
  ASSERT_TRUE(fsx::makeDir(t.log()));
  // The name says the segment begins at 40; neither line in it is taken as a record, so the end
  // comes from the name alone: a segment starting at 40 with no records ends at 39, and the next
  // append gets 40.
  ASSERT_TRUE(fsx::writeWhole(t.log() + "/oplog.40.ndjson", "not json\n{\"seq\":1}\n"));
  auto log = open(t.log());
  EXPECT_EQ(log->lastSeq(), 39u);
  EXPECT_EQ(log->append(upsert("a")), 40u);
}

TEST(OplogRoll, RollsAtTheLimitAndRetentionKeepsRecordsAboveTheBase) {
  TempDir t;
  // One record's line plus its newline; with segment_max_bytes twice that, each segment holds two
  // records and the log rolls once a segment is full, so six appends leave 1..2, 3..4, 5..6 and an
  // empty segment at 7.
  const uint64_t line =
      encode(oprecord::Record{
                 .seq = 1, .index = "ix", .id = "a", .dseq = 1, .version = 1, .payload = "{}"})
          .size() +
      1;
  // retain_segments is 2, yet the listing after the compaction still holds three segments: only
  // segments whose records all lie at or below the base are dropped.
  auto log = open(t.log(), {.segment_max_bytes = 2 * line, .retain_segments = 2});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(log->append(upsert("a")));
  // Two records per segment; nothing is compacted, so retention may delete nothing.
  EXPECT_EQ(files(t.log()), (std::vector<std::string>{"oplog.3.ndjson", "oplog.5.ndjson",
                                                      "oplog.7.ndjson", "oplog.ndjson"}));
  log->compactTo(4, 1);  // deletes the first segment (1..2); 3..4 is at the base
  EXPECT_EQ(log->earliestSeq(), 3u);
  ASSERT_TRUE(log->append(upsert("a")));
  ASSERT_TRUE(log->append(upsert("a")));  // rolls to 9: retention drops 3..4 only
  EXPECT_EQ(files(t.log()), (std::vector<std::string>{"oplog.5.ndjson", "oplog.7.ndjson",
                                                      "oplog.9.ndjson", "snapshot.meta"}));
  // Records 7 and 8 filled segment 7; segment 9 is empty, so the end stays at 8.
  EXPECT_EQ(log->lastSeq(), 8u);
}

TEST(OplogRoll, SinglePrimaryKeepsEverySegment) {
  TempDir t;
  // With a limit of one byte every line overflows its segment, so each of the four appends rolls:
  // four one-record segments and an empty fifth; nothing is compacted, so none is deleted.
  auto log = open(t.log(), {.segment_max_bytes = 1});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(log->append(upsert("a")));
  EXPECT_EQ(log->segmentCount(), 5u);
  std::pmr::monotonic_buffer_resource mr;
  // Reading from 0 starts at the first record, the same as reading from 1.
  auto all = log->readFrom(mr, 0, 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
}

TEST(OplogRead, RingReadsEqualDiskReads) {
  TempDir t;
  std::vector<std::string> ids;
  {
    auto log = open(t.log(), {.segment_max_bytes = 4000});
    for (int i = 0; i < 2100; ++i) {
      ids.push_back("d" + std::to_string(i));
    }
    std::vector<oprecord::Record> batch;
    // ids.size() is already 2100 here, so every record gets term 1 + 2100 % 3 = 1.
    for (const auto& id : ids) batch.push_back(upsert(id, 1 + ids.size() % 3));
    ASSERT_EQ(log->appendMany(batch), 2100u);
    std::pmr::monotonic_buffer_resource a, b;
    // Served from the in-memory ring while the log that wrote these records is still open;
    // readLinesFrom returns the lines as text, newlines included.
    auto ring = log->readLinesFrom(a, 1900, 150);
    ASSERT_TRUE(ring);
    // A reopened log has an empty ring: the same read comes from the files.
    auto old = log->readLinesFrom(a, 10, 5);  // older than the ring
    ASSERT_TRUE(old);
    log.reset();
    auto reopened = open(t.log());
    auto disk = reopened->readLinesFrom(b, 1900, 150);
    ASSERT_TRUE(disk);
    // Byte-for-byte equality: the ring keeps each line exactly as it was written to the file.
    EXPECT_EQ(*ring, *disk);
    EXPECT_EQ(std::count(ring->begin(), ring->end(), '\n'), 150);
    auto old2 = reopened->readLinesFrom(b, 10, 5);
    ASSERT_TRUE(old2);
    EXPECT_EQ(*old, *old2);
    // The read starts at the exact sequence asked for, not at the start of its segment.
    EXPECT_TRUE(old->starts_with(R"({"seq":10,)"));
  }
}

TEST(OplogTerms, TermAtFollowsRangesAndTheBase) {
  TempDir t;
  auto log = open(t.log());
  for (uint64_t term : {1, 1, 2, 2, 2, 5}) ASSERT_TRUE(log->append(upsert("a", term)));
  // 0 is the term before any record; past the end, at 7, there is no term at all.
  EXPECT_EQ(log->termAt(0), 0u);
  EXPECT_EQ(log->termAt(1), 1u);
  EXPECT_EQ(log->termAt(3), 2u);
  EXPECT_EQ(log->termAt(5), 2u);
  EXPECT_EQ(log->termAt(6), 5u);
  EXPECT_EQ(log->termAt(7), std::nullopt);
  // A reopened log rebuilds the ranges from its files.
  log.reset();
  log = open(t.log());
  // After reopening, the term ranges come from the lines in the files.
  EXPECT_EQ(log->termAt(4), 2u);
  // Base 4 with term 2: from the base on, terms stay known, and below it they are gone.
  log->compactTo(4, 2);
  EXPECT_EQ(log->termAt(4), 2u);
  EXPECT_EQ(log->termAt(3), std::nullopt);
  EXPECT_EQ(log->termAt(6), 5u);
}

// What replication compares logs by: the last record's term, where the records of that term
// begin, and where a term above a given one first appears; over the base as over records.
TEST(OplogTerms, TheLastTermAndWhereANewerOneBegins) {
  TempDir t;
  auto log = open(t.log());
  // On an empty log all three give 0, which firstAbove also uses for "no such record".
  EXPECT_EQ(log->lastTerm(), 0u);
  EXPECT_EQ(log->lastTermFrom(), 0u);
  EXPECT_EQ(log->firstAbove(0), 0u);
  for (uint64_t term : {0, 0, 4, 4, 9, 9, 9}) ASSERT_TRUE(log->append(upsert("a", term)));
  EXPECT_EQ(log->lastTerm(), 9u);
  EXPECT_EQ(log->lastTermFrom(), 5u);
  // Terms by sequence are 0,0,4,4,9,9,9 at 1..7: the first term above 0 or 3 is 4 at 3, above 4 or
  // 8 it is 9 at 5, and nothing lies above 9, giving 0.
  const std::vector<std::pair<uint64_t, uint64_t>> above = {{0, 3}, {3, 3}, {4, 5}, {8, 5}, {9, 0}};
  for (const auto& [term, first] : above) EXPECT_EQ(log->firstAbove(term), first) << term;
  // After a base: the base's term counts from the base on.
  ASSERT_TRUE(log->installBase(20, 9));
  EXPECT_EQ(log->lastTerm(), 9u);
  EXPECT_EQ(log->lastTermFrom(), 20u);
  EXPECT_EQ(log->firstAbove(4), 20u);
  ASSERT_TRUE(log->append(upsert("b", 9)));
  EXPECT_EQ(log->lastTermFrom(), 20u);
  // Record 21 kept term 9, so the run still began at 20; record 22 with term 12 starts a new run,
  // and no term lies above 12.
  ASSERT_TRUE(log->append(upsert("c", 12)));
  EXPECT_EQ(log->lastTerm(), 12u);
  EXPECT_EQ(log->lastTermFrom(), 22u);
  EXPECT_EQ(log->firstAbove(9), 22u);
  EXPECT_EQ(log->firstAbove(12), 0u);
}

TEST(OplogTruncate, RemovesTheSuffixFromFilesAndTerms) {
  TempDir t;
  const uint64_t line = encode(upsert("a")).size() + 1;
  // Three lines per segment: 1..3 in oplog.ndjson, 4..6 in oplog.4, 7..8 in oplog.7.
  auto log = open(t.log(), {.segment_max_bytes = 3 * line});
  for (uint64_t i = 1; i <= 8; ++i) ASSERT_TRUE(log->append(upsert("a", i <= 4 ? 1 : 2)));
  EXPECT_TRUE(log->truncateFrom(9));  // nothing to remove
  EXPECT_EQ(log->lastSeq(), 8u);
  // Cutting at 5 deletes oplog.7 whole and shortens oplog.4 to its first line, sequence 4.
  ASSERT_TRUE(log->truncateFrom(5));
  EXPECT_EQ(log->lastSeq(), 4u);
  EXPECT_EQ(files(t.log()), (std::vector<std::string>{"oplog.4.ndjson", "oplog.ndjson"}));
  const std::string kept = slurp(t.log() + "/oplog.4.ndjson");
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 1);
  EXPECT_EQ(log->termAt(5), std::nullopt);
  EXPECT_EQ(log->append(upsert("b", 3)), 5u);
  EXPECT_EQ(log->termAt(5), 3u);
  std::pmr::monotonic_buffer_resource mr;
  auto recs = log->readFrom(mr, 4, 10);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[1].id, "b");

  // Cutting at 1 keeps only the first file, emptied, and sequences start again at 1.
  ASSERT_TRUE(log->truncateFrom(1));
  EXPECT_EQ(files(t.log()), std::vector<std::string>{"oplog.ndjson"});
  EXPECT_EQ(slurp(t.log() + "/oplog.ndjson"), "");
  EXPECT_EQ(log->lastSeq(), 0u);
  EXPECT_EQ(log->append(upsert("c")), 1u);
}

// A cut that cannot read, write or rename the segment it keeps fails, and no record before the
// cut is lost: read and write failures leave the log as it was; a failed rename (the later
// segments already gone) leaves the kept segment whole and the log ending where it ends.
TEST(OplogTruncate, AFailedCutKeepsEveryRecordBeforeIt) {
  struct Case {
    const char* name;
    fsx::testing::Faults faults;
    uint64_t end_after;  // the log's last sequence after the failed cut
    std::string_view logged;
  };
  // In the rename case the log ends at 6: segment 7..8 is already deleted when the rename fails,
  // and 4..6 stays whole.
  const Case cases[] = {
      {"read fails", {.fail_reads = 1}, 8, "(read): input/output error"},
      {"disk full", {.disk_space = 0}, 8, "(write): no space left on device"},
      {"rename fails", {.fail_renames = 1}, 6, "(rename): input/output error"},
  };
  const uint64_t line = encode(upsert("a")).size() + 1;
  for (const Case& c : cases) {
    TempDir t;
    // Three records per segment: 1..3, 4..6, 7..8.
    auto log = open(t.log(), {.segment_max_bytes = 3 * line});
    for (uint64_t i = 1; i <= 8; ++i)
      ASSERT_TRUE(log->append(upsert("d" + std::to_string(i), i <= 4 ? 1 : 2)));
    ::testing::internal::CaptureStderr();
    {
      // Faults hold only inside this block, so the appends and the retried cut below run against a
      // working disk.
      fsx::testing::ScopedFaults f(c.faults);
      EXPECT_FALSE(log->truncateFrom(5)) << c.name;
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
    EXPECT_EQ(log->lastSeq(), c.end_after) << c.name;
    // Record 4 was written with term 1, and its term survives each failed cut.
    EXPECT_EQ(log->termAt(4), 1u) << c.name;
    // The next append continues the log without a hole, and the cut succeeds when retried.
    EXPECT_EQ(log->append(upsert("next", 2)), c.end_after + 1) << c.name;
    // The retry also removes the record appended after the failed cut, sequence 9 or 7.
    ASSERT_TRUE(log->truncateFrom(5)) << c.name;
    EXPECT_EQ(log->lastSeq(), 4u) << c.name;
    // What the files hold, read again from scratch: every record before the cut.
    log.reset();
    log = open(t.log());
    std::pmr::monotonic_buffer_resource mr;
    auto recs = log->readFrom(mr, 1, 100);
    ASSERT_TRUE(recs) << c.name;
    ASSERT_EQ(recs->size(), 4u) << c.name;
    for (uint64_t i = 1; i <= 4; ++i) {
      EXPECT_EQ((*recs)[i - 1].seq, i) << c.name;
      EXPECT_EQ((*recs)[i - 1].id, "d" + std::to_string(i)) << c.name;
    }
    // Whatever the failure, the retried cut ends with the same two files as a clean one.
    EXPECT_EQ(files(t.log()), (std::vector<std::string>{"oplog.4.ndjson", "oplog.ndjson"}))
        << c.name;
  }
}

TEST(OplogTruncate, AMissingSegmentIsCutAsAnEmptyOne) {
  TempDir t;
  const uint64_t line = encode(upsert("a")).size() + 1;
  auto log = open(t.log(), {.segment_max_bytes = 3 * line});
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(log->append(upsert("a", 1)));
  // The file holding 4..6 is deleted while the log is open.
  fs::remove(t.log() + "/oplog.4.ndjson");
  ASSERT_TRUE(log->truncateFrom(5));
  EXPECT_EQ(log->lastSeq(), 4u);
  // The segment is recreated: slurp gives "" rather than "<missing>", so the file exists and holds
  // no lines, while the log's end is still taken as 4.
  EXPECT_EQ(slurp(t.log() + "/oplog.4.ndjson"), "");
  EXPECT_EQ(log->append(upsert("b", 2)), 5u);
}

TEST(OplogBase, CompactToMovesTheBaseButNeverPastTheNewestRecord) {
  TempDir t;
  auto log = open(t.log(), {.segment_max_bytes = 1});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->append(upsert("a", 1)));
  log->compactTo(5, 1);  // the newest record is never compacted
  // baseIndex 0 means no base, and a refused compaction writes no snapshot.meta.
  EXPECT_EQ(log->baseIndex(), 0u);
  EXPECT_FALSE(fs::exists(t.log() + "/snapshot.meta"));
  // With one record per segment, compacting to 3 drops the segments of 1 and 2 and keeps the one
  // holding the base record, so earliestSeq is 3.
  log->compactTo(3, 1);
  EXPECT_EQ(log->baseIndex(), 3u);
  EXPECT_EQ(slurp(t.log() + "/snapshot.meta"), R"({"base_index":3,"base_term":1})");
  EXPECT_EQ(log->earliestSeq(), 3u);
  log.reset();
  // The base survives a reopen, coming back from snapshot.meta.
  log = open(t.log());
  EXPECT_EQ(log->baseIndex(), 3u);
  EXPECT_EQ(log->lastSeq(), 5u);
}

TEST(OplogBase, InstallBaseRestartsTheLogAfterTheIndex) {
  TempDir t;
  auto log = open(t.log());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(log->append(upsert("a", 1)));
  // Every segment is removed and an empty one named for 501 takes their place; the base stands for
  // 500 with term 7.
  ASSERT_TRUE(log->installBase(500, 7));
  EXPECT_EQ(files(t.log()), (std::vector<std::string>{"oplog.501.ndjson", "snapshot.meta"}));
  EXPECT_EQ(slurp(t.log() + "/oplog.501.ndjson"), "");
  EXPECT_EQ(slurp(t.log() + "/snapshot.meta"), R"({"base_index":500,"base_term":7})");
  EXPECT_EQ(log->lastSeq(), 500u);
  EXPECT_EQ(log->termAt(500), 7u);
  EXPECT_EQ(log->append(upsert("b", 8)), 501u);
  log.reset();
  log = open(t.log());
  EXPECT_EQ(log->lastSeq(), 501u);
  // After reopening only 501 is held, so earliestSeq and lastSeq are both 501.
  EXPECT_EQ(log->earliestSeq(), 501u);
}

TEST(OplogExact, SkipsRecordsTheLogHolds) {
  TempDir t;
  auto log = open(t.log());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(log->append(upsert("a")));
  std::vector<oprecord::Record> recs;
  for (uint64_t s : {5, 6, 7}) {
    oprecord::Record r = upsert("x");
    r.seq = s;
    recs.push_back(r);
  }
  ASSERT_TRUE(log->appendExactMany(std::span(recs).subspan(0, 1)));  // 5 is held already
  EXPECT_EQ(log->lastSeq(), 5u);
  // Of 5, 6 and 7, 5 is skipped and keeps its old id "a"; 6 and 7 are appended.
  ASSERT_TRUE(log->appendExactMany(recs));
  EXPECT_EQ(log->lastSeq(), 7u);
  std::pmr::monotonic_buffer_resource mr;
  auto got = log->readFrom(mr, 5, 10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].id, "a");
  EXPECT_EQ((*got)[1].id, "x");
}

TEST(OplogFailures, FailedWritesAndSyncsLeaveTheFileAndTheEndUnchanged) {
  struct Case {
    const char* name;
    fsx::testing::Faults faults;
    Err why;
    std::string_view logged;
  };
  const Case cases[] = {
      {"disk full mid-line", {.disk_space = 10}, Err::NoSpace, "no space left on device"},
      {"disk full at once", {.disk_space = 0}, Err::NoSpace, "no space left on device"},
      {"fsync fails", {.fail_fsyncs = 100}, Err::WriteFailed, "(sync): input/output error"},
  };
  for (const Case& c : cases) {
    TempDir t;
    auto log = open(t.log());
    ASSERT_EQ(log->append(upsert("a")), 1u);
    const std::string before = slurp(t.log() + "/oplog.ndjson");
    ::testing::internal::CaptureStderr();
    {
      fsx::testing::ScopedFaults f(c.faults);
      // The cause is kept, so a full disk can be answered as such.
      EXPECT_EQ(log->append(upsert("b")), std::unexpected(c.why)) << c.name;
      EXPECT_EQ(log->appendMany(std::vector<oprecord::Record>{upsert("c"), upsert("d")}),
                std::unexpected(c.why))
          << c.name;
      oprecord::Record r = upsert("e");
      // Sequence 2 is exactly the next one, so only the fault can make this call fail.
      r.seq = 2;
      EXPECT_EQ(log->appendExactMany(std::span(&r, 1)), std::unexpected(c.why)) << c.name;
    }
    // ... and the error log says what happened.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << c.name << ": " << logged;
    EXPECT_EQ(slurp(t.log() + "/oplog.ndjson"), before) << c.name;
    // No failed call used up a sequence: the end stays at 1 and the next append gets 2.
    EXPECT_EQ(log->lastSeq(), 1u) << c.name;
    EXPECT_EQ(log->append(upsert("f")), 2u) << c.name;
    log.reset();
    log = open(t.log());
    EXPECT_EQ(log->lastSeq(), 2u) << c.name;
  }
}

TEST(OplogFailures, AfterAFailedReopenAppendsAreRefusedUntilTheFileOpensAgain) {
  TempDir t;
  auto log = open(t.log());
  ASSERT_EQ(log->append(upsert("a")), 1u);
  // With its directory gone the new segment cannot be opened.
  fs::remove_all(t.log());
  // installBase fails yet still moves the log's end to 10, and with no segment open the append is
  // refused.
  EXPECT_FALSE(log->installBase(10, 2));
  EXPECT_EQ(log->append(upsert("b")), std::unexpected(Err::WriteFailed));
  EXPECT_EQ(log->lastSeq(), 10u);
  ASSERT_TRUE(fsx::makeDir(t.log()));
  // Once the directory exists again, the append opens a segment and gets 11.
  EXPECT_EQ(log->append(upsert("c")), 11u);
  log.reset();
  log = open(t.log());
  EXPECT_EQ(log->lastSeq(), 11u);
  std::pmr::monotonic_buffer_resource mr;
  auto recs = log->readFrom(mr, 1, 10);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  // Reading from 1 finds only "c": the first record went with the directory, and nothing up to 10
  // is held.
  EXPECT_EQ((*recs)[0].id, "c");
}

TEST(OplogConcurrency, EightAppendersGetDenseUniqueSequencesAndAWaiterWakes) {
  TempDir t;
  auto log = open(t.log(), {.segment_max_bytes = 16 * 1024});
  constexpr int kThreads = 8, kEach = 60;
  std::atomic<uint64_t> seen_by_waiter{0};
  std::thread waiter([&] {
    uint64_t at = 0;
    // The waiter rereads lastSeq after every wait, so it stops only once all 480 records are in,
    // and reports the end it saw.
    while (at < kThreads * kEach) {
      log->waitForSeqBeyond(at, 200);
      at = log->lastSeq();
    }
    seen_by_waiter = at;
  });
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        if (k % 3 == 0) {
          // A failure gives 0, which the count below catches.
          const uint64_t last =
              log->appendMany(std::vector<oprecord::Record>{upsert("x"), upsert("y")}).value_or(0);
          // appendMany returns the last sequence of its batch; the batch's other record is taken
          // as last - 1, which the set below confirms only if a batch's sequences stay adjacent
          // while other threads append.
          got[i].push_back(last - 1);
          got[i].push_back(last);
          // The batch counts as two appends: for every three values of k a thread adds three
          // records, so each thread adds 60, and all together add 480.
          ++k;
        } else {
          got[i].push_back(log->append(upsert("z")).value_or(0));
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  waiter.join();
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  // 480 distinct values running from 1 to 480 mean the sequences are dense and unique.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kThreads * kEach});
  EXPECT_EQ(seen_by_waiter.load(), uint64_t{kThreads * kEach});
  std::pmr::monotonic_buffer_resource mr;
  auto recs = log->readFrom(mr, 1, 10000);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), size_t{kThreads * kEach});
  // The records read back run 1..480 in order with no gap.
  for (size_t i = 0; i < recs->size(); ++i) EXPECT_EQ((*recs)[i].seq, i + 1);
}

}  // namespace
}  // namespace kvl::cluster::oplog
