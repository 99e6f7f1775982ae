/*
 * Tests the fsx file-system layer against a fresh private temporary directory made for each test:
 * whole-file and atomic writes, directory making and listing, descriptor I/O, tree copy, size and
 * delete, path containment, locks and random bytes. The FsxTest fixture makes the directory in
 * SetUp and, in TearDown, gives the owner full permissions back before removing it, so a test that
 * leaves a read-only directory still cleans up. ScopedFaults arms failures (failed fsyncs, failed
 * renames, a cap on disk space) until its scope ends. Failing calls return values whose error() is
 * an Err, and tests check both that category and what is left on disk.
 */
#include "fsx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvl::fsx::MadeDir;
using kvl::fsx::testing::Faults;
using kvl::fsx::testing::ScopedFaults;

class FsxTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in place inside tmpl's buffer, which is why the buffer is passed
  // mutable. A null return stops the test before any path is built.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvl_fsx_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // Permissions are reset first because a test may leave its root without owner write or search
  // rights, which would make remove_all fail on the entries. Errors go into ec, so teardown never
  // throws.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  // Joins with one slash and does not check rel, so "no/f" names a nested path.
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  // Writes in binary through a temporary ofstream, which is flushed and closed at the end of the
  // statement. Tests use it to set up files without going through fsx.
  static void put(const std::string& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // A missing file reads back as an empty string, not as an error, so tests check absence with
  // fs::exists instead.
  static std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Masks down to the permission bits; tests check & 0077 for zero, meaning no group or other bits
  // are set.
  static unsigned mode(const std::string& p) {
    return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all);
  }
  // A path of exactly `len` bytes naming `leaf` inside the root, padded with "./" components.
  std::string paddedPath(std::size_t len, std::string_view leaf) const {
    // Each "./" adds two bytes without changing the target. Example: root "/tmp/r" gives p
    // "/tmp/r/" (7 bytes); with leaf "ok" and len 12 the loop adds one "./" (9), stops since 9+2+2
    // > 12, then 9+2 < 12 adds "/" (10), and the leaf makes 12. A root longer than len cannot be
    // shortened, which the callers' ASSERT_EQ on size catches.
    std::string p = root_ + "/";
    while (p.size() + 2 + leaf.size() <= len) p += "./";
    if (p.size() + leaf.size() < len) p += "/";  // a doubled slash fixes an odd remainder
    p += leaf;
    return p;
  }

  std::string root_;
};

TEST_F(FsxTest, WholeFileRoundTripKeepsBytesAndTellsEmptyFromMissing) {
  // Longer than a short-string buffer, with a NUL and a high byte in it.
  const std::string bin = std::string("a\0b\xff\n", 5) + std::string(100, 'z');
  // The content holds a NUL and a 0xff byte, so a reader that stopped at NUL or translated text
  // would fail the equality.
  ASSERT_TRUE(kvl::fsx::writeWhole(path("f"), bin));
  EXPECT_EQ(kvl::fsx::readWhole(path("f")), bin);
  EXPECT_EQ(mode(path("f")) & 0077, 0u) << "created files are private";

  // An empty file reads back as a present, empty string. A missing file reads back as no value at
  // all.
  ASSERT_TRUE(kvl::fsx::writeWhole(path("empty"), ""));
  auto empty = kvl::fsx::readWhole(path("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  EXPECT_FALSE(kvl::fsx::readWhole(path("missing")).has_value());
  EXPECT_FALSE(kvl::fsx::readWhole(root_).has_value()) << "a directory is not a readable file";

  // Rewriting truncates the old, longer content.
  ASSERT_TRUE(kvl::fsx::writeWhole(path("f"), "xy"));
  EXPECT_EQ(get(path("f")), "xy");
}

// A file that cannot be read for lack of memory is not a missing or unreadable one: the
// caller sees std::bad_alloc, while what needs no memory still answers as before.
TEST_F(FsxTest, WholeFileReadThatRunsOutOfMemoryThrows) {
  // null_memory_resource throws bad_alloc on any allocation, so reading the 20-byte file must
  // throw. The missing file fails before any buffer is needed, and the empty file needs none, so
  // both still answer normally.
  put(path("f"), "{\"cluster_uuid\":\"x\"}");
  put(path("empty"), "");
  std::pmr::memory_resource* refusing = std::pmr::null_memory_resource();
  EXPECT_THROW(static_cast<void>(kvl::fsx::readWholeAlloc(refusing, path("f"))), std::bad_alloc);
  EXPECT_EQ(kvl::fsx::readWholeAlloc(refusing, path("missing")).error(), kvl::fsx::Err::NotFound);
  auto empty = kvl::fsx::readWholeAlloc(refusing, path("empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(FsxTest, PathsOf4096BytesAreRefusedWithoutTouchingTheDisk) {
  // kMaxPath - 1 bytes is the longest accepted path. The ASSERT on its size checks that the
  // padding reached that length exactly.
  const std::string ok_file = paddedPath(kvl::fsx::kMaxPath - 1, "ok");
  ASSERT_EQ(ok_file.size(), kvl::fsx::kMaxPath - 1);
  EXPECT_TRUE(kvl::fsx::writeWhole(ok_file, "x"));
  EXPECT_EQ(kvl::fsx::readWhole(ok_file), "x");
  const std::string ok_dir = paddedPath(kvl::fsx::kMaxPath - 1, "d");
  EXPECT_EQ(kvl::fsx::makeDir(ok_dir), MadeDir::created);

  // At kMaxPath bytes every call fails. The checks that follow show nothing was created and the
  // rename source was left in place.
  const std::string long_file = paddedPath(kvl::fsx::kMaxPath, "lf");
  const std::string long_dir = paddedPath(kvl::fsx::kMaxPath, "ld");
  ASSERT_EQ(long_file.size(), kvl::fsx::kMaxPath);
  EXPECT_FALSE(kvl::fsx::writeWhole(long_file, "x"));
  EXPECT_FALSE(kvl::fsx::readWhole(long_file).has_value());
  // makeDir names this failure TooLong, not a generic error.
  EXPECT_EQ(kvl::fsx::makeDir(long_dir), std::unexpected(kvl::fsx::Err::TooLong));
  EXPECT_FALSE(kvl::fsx::statPath(long_file).has_value());
  EXPECT_FALSE(kvl::fsx::renamePath(ok_file, long_file));
  EXPECT_FALSE(fs::exists(path("lf")));
  EXPECT_FALSE(fs::exists(path("ld")));
  EXPECT_TRUE(fs::exists(path("ok"))) << "the failed rename left the source alone";
}

TEST_F(FsxTest, PathWithEmbeddedNulIsRefused) {
  // The std::string holds a NUL. Handing it on as a C string would name path("a"), so fsx must
  // refuse it; makeDir reports the refusal as NotFound.
  const std::string p = path("a") + std::string("\0b", 2);
  EXPECT_FALSE(kvl::fsx::writeWhole(p, "x"));
  EXPECT_EQ(kvl::fsx::makeDir(p), std::unexpected(kvl::fsx::Err::NotFound));
  EXPECT_FALSE(fs::exists(path("a"))) << "the text before the NUL must not be used as the path";
}

TEST_F(FsxTest, FailedFsyncOrFullDiskIsReportedAsFailure) {
  {
    // fail_fsyncs = 1 fails only the next fsync, so the same write succeeds right after.
    ScopedFaults f(Faults{.fail_fsyncs = 1});
    EXPECT_FALSE(kvl::fsx::writeWhole(path("a"), "data"));
    EXPECT_TRUE(kvl::fsx::writeWhole(path("a"), "data")) << "the fault is consumed";
  }
  {
    // disk_space = 3 lets three bytes land: "hello" leaves "hel" behind and the write reports
    // failure.
    ScopedFaults f(Faults{.disk_space = 3});
    EXPECT_FALSE(kvl::fsx::writeWhole(path("b"), "hello"));
    EXPECT_EQ(get(path("b")), "hel") << "a partial write stays";
  }
  put(path("src"), "payload");
  {
    ScopedFaults f(Faults{.fail_fsyncs = 1});
    // copyFile also reports failure when the fsync fault fires. Once the scope has ended, the same
    // copy succeeds.
    EXPECT_FALSE(kvl::fsx::copyFile(path("src"), path("dst")));
  }
  EXPECT_TRUE(kvl::fsx::copyFile(path("src"), path("dst")));
  EXPECT_EQ(get(path("dst")), "payload");
}

TEST_F(FsxTest, FailuresKeepTheirCategory) {
  using kvl::fsx::Err;
  // A result that wrongly succeeded shows up as "ok" in the failure message, instead of error()
  // being called on a value.
  auto errOf = [](const auto& r) {
    return r ? std::string("ok") : std::string(kvl::fsx::errName(r.error()));
  };
  put(path("file"), "x");
  const std::string too_long = paddedPath(kvl::fsx::kMaxPath, "lf");
  struct Case {
    const char* what;
    std::string got;
    Err want;
  };
  // Listing a plain file reports NotFound, the same category as listing a missing directory.
  std::vector<Case> cases = {
      {"read of a missing file", errOf(kvl::fsx::readWhole(path("missing"))), Err::NotFound},
      {"write below a missing directory", errOf(kvl::fsx::writeWhole(path("no/f"), "x")),
       Err::NotFound},
      {"list of a missing directory", errOf(kvl::fsx::listDir(path("missing"))), Err::NotFound},
      {"list of a file", errOf(kvl::fsx::listDir(path("file"))), Err::NotFound},
      {"unlink of a missing file", errOf(kvl::fsx::deletePath(path("missing"))), Err::NotFound},
      {"write of a too long path", errOf(kvl::fsx::writeWhole(too_long, "x")), Err::TooLong},
      {"stat of a too long path", errOf(kvl::fsx::statPath(too_long)), Err::TooLong},
      {"rename to a too long path", errOf(kvl::fsx::renamePath(path("file"), too_long)),
       Err::TooLong},
  };
  {
    // With only two bytes of room, all three writes reach the cap and report NoSpace. The atomic
    // write leaves "file" holding "x", which is checked after the loop.
    ScopedFaults f(Faults{.disk_space = 2});
    cases.push_back(
        {"write past a full disk", errOf(kvl::fsx::writeWhole(path("b"), "hello")), Err::NoSpace});
    cases.push_back({"atomic write on a full disk",
                     errOf(kvl::fsx::writeWholeAtomic(path("file"), "hello")), Err::NoSpace});
    cases.push_back(
        {"copy onto a full disk", errOf(kvl::fsx::copyFile(path("b"), path("c"))), Err::NoSpace});
  }
  {
    // Both faults are armed. The write uses up the fsync fault and the rename uses up the rename
    // fault, and each is reported as Io.
    ScopedFaults f(Faults{.fail_fsyncs = 1, .fail_renames = 1});
    cases.push_back({"failed fsync", errOf(kvl::fsx::writeWhole(path("d"), "x")), Err::Io});
    cases.push_back({"failed rename", errOf(kvl::fsx::renamePath(path("d"), path("e"))), Err::Io});
  }
  // Root is not held back by directory permissions, so the read-only case runs only for other
  // users. Write permission is given back right after, so later steps and teardown can use the
  // directory.
  if (::geteuid() != 0) {
    fs::create_directory(path("ro"));
    fs::permissions(path("ro"), fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({"write into a read-only directory",
                     errOf(kvl::fsx::writeWhole(path("ro/f"), "x")), Err::Permission});
    fs::permissions(path("ro"), fs::perms::owner_all);
  }
  for (const Case& c : cases) EXPECT_EQ(c.got, kvl::fsx::errName(c.want)) << c.what;
  EXPECT_EQ(get(path("file")), "x") << "the refused atomic write left the old content";
  EXPECT_EQ(kvl::fsx::errText(Err::NoSpace), "no space left on device");
}

TEST_F(FsxTest, AtomicWriteReplacesWholeOrLeavesOldContent) {
  const std::string target = path("meta.json");
  // After a successful atomic write, no ".tmp" sibling is left beside the target.
  ASSERT_TRUE(kvl::fsx::writeWholeAtomic(target, "v1"));
  EXPECT_EQ(get(target), "v1");
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  struct Case {
    const char* name;
    Faults faults;
  };
  const Case cases[] = {
      {"file fsync fails", Faults{.fail_fsyncs = 1}},
      {"rename fails", Faults{.fail_renames = 1}},
      {"disk full", Faults{.disk_space = 4}},
  };
  // Each fault is armed alone. The write fails and the target still reads "v1".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedFaults f(c.faults);
    EXPECT_FALSE(kvl::fsx::writeWholeAtomic(target, "version two"));
    EXPECT_EQ(get(target), "v1");
  }

  // The file is in place but the directory entry could not be made durable: still a failure,
  // since a crash now could bring the old content back.
  {
    // fsyncs_before_failure = 1 lets the first fsync succeed and fails the second. The rename has
    // already happened, so the target reads "v2" even though the call reports failure.
    ScopedFaults f(Faults{.fail_fsyncs = 1, .fsyncs_before_failure = 1});
    EXPECT_FALSE(kvl::fsx::writeWholeAtomic(target, "v2"));
  }
  EXPECT_EQ(get(target), "v2");
  EXPECT_TRUE(kvl::fsx::writeWholeAtomic(target, "v3"));
  EXPECT_EQ(get(target), "v3");
}

// makeDir separates created from existed. An existing file at the path also counts as existed, so
// a caller that needs a directory must check the kind itself. A missing parent, or a file standing
// as the parent, gives NotFound.
TEST_F(FsxTest, MakeDirTellsCreatedExistingAndWhyItFailed) {
  EXPECT_EQ(kvl::fsx::makeDir(path("d")), MadeDir::created);
  EXPECT_EQ(mode(path("d")) & 0077, 0u);
  EXPECT_EQ(kvl::fsx::makeDir(path("d")), MadeDir::existed);
  put(path("file"), "");
  EXPECT_EQ(kvl::fsx::makeDir(path("file")), MadeDir::existed);
  EXPECT_EQ(kvl::fsx::makeDir(path("no/parent")), std::unexpected(kvl::fsx::Err::NotFound));
  EXPECT_EQ(kvl::fsx::makeDir(path("file/sub")), std::unexpected(kvl::fsx::Err::NotFound));
}

// Dot-files are listed, while "." and ".." are not. The order is not fixed, which is why the names
// are sorted before comparing.
TEST_F(FsxTest, ListDirGivesEveryNameButDots) {
  auto empty = kvl::fsx::listDir(root_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  put(path("b"), "");
  put(path(".hidden"), "");
  fs::create_directory(path("sub"));
  auto names = kvl::fsx::listDir(root_);
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "b", "sub"}));

  EXPECT_FALSE(kvl::fsx::listDir(path("missing")).has_value());
  EXPECT_FALSE(kvl::fsx::listDir(path("b")).has_value());
}

// statPath gives the size and whether the entry is a regular file. deletePath refuses a second
// delete of the same path because the entry is gone.
TEST_F(FsxTest, StatPathAndDelete) {
  put(path("f"), "12345");
  auto st = kvl::fsx::statPath(path("f"));
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->size, 5u);
  EXPECT_TRUE(st->is_file);
  auto dir = kvl::fsx::statPath(root_);
  ASSERT_TRUE(dir.has_value());
  EXPECT_FALSE(dir->is_file);
  EXPECT_FALSE(kvl::fsx::statPath(path("missing")).has_value());

  EXPECT_TRUE(kvl::fsx::deletePath(path("f")));
  EXPECT_FALSE(kvl::fsx::deletePath(path("f")));
  fs::create_directory(path("d"));
  EXPECT_FALSE(kvl::fsx::deletePath(path("d"))) << "directories are not unlinked";
}

TEST_F(FsxTest, DescriptorReadsStopAtEndOfFile) {
  put(path("f"), "abcdef");
  auto h = kvl::fsx::openRead(path("f"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(kvl::fsx::handleSize(*h), 6u);
  char buf[4];
  // readAll succeeds only when it fills the whole buffer. readSome returns how many bytes it got:
  // 2 for the remaining "ef", then 0 at end of file.
  EXPECT_TRUE(kvl::fsx::readAll(*h, buf));
  EXPECT_EQ(std::string_view(buf, 4), "abcd");
  EXPECT_EQ(kvl::fsx::readSome(*h, buf), 2u);
  EXPECT_EQ(kvl::fsx::readSome(*h, buf), 0u);
  EXPECT_FALSE(kvl::fsx::readAll(*h, buf)) << "end of file before the buffer is full";
  kvl::fsx::closeHandle(*h);

  // openCreate on the existing file: ten bytes are written and then truncated to three, so the
  // file reads "012".
  auto w = kvl::fsx::openCreate(path("f"));
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(kvl::fsx::writeAll(*w, "0123456789"));
  EXPECT_TRUE(kvl::fsx::ftruncateHandle(*w, 3));
  EXPECT_TRUE(kvl::fsx::fsyncHandle(*w));
  kvl::fsx::closeHandle(*w);
  EXPECT_EQ(get(path("f")), "012");
}

// The copies drop the source modes 0644 and 0755 and come out without group or other bits.
// Dot-files are copied too.
TEST_F(FsxTest, CopyTreeCopiesFilesAndDirsWithPrivateModes) {
  fs::create_directories(path("src/sub"));
  put(path("src/a"), "alpha");
  put(path("src/.b"), "beta");
  put(path("src/sub/c"), "gamma");
  fs::permissions(path("src/a"), fs::perms(0644));
  fs::permissions(path("src/sub"), fs::perms(0755));

  ASSERT_TRUE(kvl::fsx::copyTree(path("src"), path("dst")));
  EXPECT_EQ(get(path("dst/a")), "alpha");
  EXPECT_EQ(get(path("dst/.b")), "beta");
  EXPECT_EQ(get(path("dst/sub/c")), "gamma");
  EXPECT_EQ(mode(path("dst/a")) & 0077, 0u);
  EXPECT_EQ(mode(path("dst/sub")) & 0077, 0u);

  // Copying onto a destination that already exists succeeds; a missing source fails.
  EXPECT_TRUE(kvl::fsx::copyTree(path("src/sub"), path("dst/sub"))) << "existing destination";
  EXPECT_FALSE(kvl::fsx::copyTree(path("missing"), path("dst2")));
}

TEST_F(FsxTest, CopyTreeNeverFollowsSymbolicLinks) {
  fs::create_directories(path("src"));
  fs::create_directories(path("outside"));
  put(path("outside/secret"), "do not copy");
  put(path("src/real"), "real");
  fs::create_symlink(path("outside/secret"), path("src/file_link"));
  fs::create_symlink(path("outside"), path("src/dir_link"));

  // Links are neither copied nor followed. The copy still writes the other entries and only then
  // reports failure.
  EXPECT_FALSE(kvl::fsx::copyTree(path("src"), path("dst"))) << "links make the copy fail";
  EXPECT_EQ(get(path("dst/real")), "real") << "other entries are still copied";
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("dst/file_link"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("dst/dir_link"))));

  // A destination entry planted as a link is not written through.
  fs::remove_all(path("dst"));
  fs::create_directories(path("src2"));
  put(path("src2/x"), "new");
  fs::create_directories(path("dst"));
  // dst/x is planted as a link to the secret. copyTree must fail rather than write through it,
  // which is checked by the secret keeping its content.
  fs::create_symlink(path("outside/secret"), path("dst/x"));
  EXPECT_FALSE(kvl::fsx::copyTree(path("src2"), path("dst")));
  EXPECT_EQ(get(path("outside/secret")), "do not copy");
}

TEST_F(FsxTest, CopyTreeDepthIsBounded) {
  // Builds `levels` nested "d" directories with a leaf file at the bottom. Copying succeeds at
  // kMaxTreeDepth levels and fails at one level more.
  auto chain = [&](std::string base, int levels) {
    std::string p = base;
    for (int i = 0; i < levels; ++i) p += "/d";
    fs::create_directories(p);
    put(p + "/leaf", "x");
  };
  chain(path("ok"), kvl::fsx::kMaxTreeDepth);
  chain(path("deep"), kvl::fsx::kMaxTreeDepth + 1);
  EXPECT_TRUE(kvl::fsx::copyTree(path("ok"), path("ok_copy")));
  EXPECT_FALSE(kvl::fsx::copyTree(path("deep"), path("deep_copy")));
}

TEST_F(FsxTest, TreeBytesAddsRegularFilesBelowWithoutFollowingLinks) {
  fs::create_directories(path("t/sub/deeper"));
  put(path("t/a"), std::string(1000, 'a'));
  put(path("t/.hidden"), "12345");
  put(path("t/sub/deeper/b"), std::string(70000, 'b'));
  put(path("t/empty"), "");
  fs::create_directories(path("outside"));
  put(path("outside/big"), std::string(50000, 'x'));
  fs::create_symlink(path("outside/big"), path("t/file_link"));
  fs::create_symlink(path("outside"), path("t/sub/dir_link"));
  // 1000 + 5 + 70000: the dot-file counts, the empty file adds 0, and neither the link to the
  // 50000-byte file nor the link to the outside directory is followed.
  EXPECT_EQ(kvl::fsx::treeBytes(path("t")), 1000u + 5u + 70000u);
  EXPECT_EQ(kvl::fsx::treeBytes(path("t/sub")), 70000u);
  EXPECT_EQ(kvl::fsx::treeBytes(path("missing")), 0u);
  EXPECT_EQ(kvl::fsx::treeBytes(path("t/a")), 0u) << "a file is not a tree";
}

TEST_F(FsxTest, DeleteTreeRemovesLinksButNotTheirTargets) {
  fs::create_directories(path("t/sub/subsub"));
  put(path("t/a"), "");
  put(path("t/sub/subsub/b"), "");
  fs::create_directories(path("outside"));
  put(path("outside/keep"), "keep");
  fs::create_symlink(path("outside"), path("t/sub/link"));

  // The link at t/sub/link is removed as an entry; the directory it points to keeps its content.
  kvl::fsx::deleteTree(path("t"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("t"))));
  EXPECT_EQ(get(path("outside/keep")), "keep");

  put(path("plain"), "stay");
  kvl::fsx::deleteTree(path("plain"));
  EXPECT_EQ(get(path("plain")), "stay") << "a file path is not a tree";
}

TEST_F(FsxTest, LinksAreSeenAndRemovedThemselvesWhateverTheTrailingSlash) {
  fs::create_directories(path("target/sub"));
  put(path("target/keep"), "keep");
  fs::create_symlink(path("target"), path("link"));
  EXPECT_TRUE(kvl::fsx::isLink(path("link")));
  // A trailing slash would normally make path resolution follow the link, yet isLink still reports
  // the link itself.
  EXPECT_TRUE(kvl::fsx::isLink(path("link//")));
  EXPECT_FALSE(kvl::fsx::isLink(path("target")));
  EXPECT_FALSE(kvl::fsx::isLink(path("missing")));

  // With the trailing slash, only the link goes and the target keeps its files. On "target/" the
  // whole tree is removed.
  kvl::fsx::deleteTreeOrLink(path("link/"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("link"))));
  EXPECT_EQ(get(path("target/keep")), "keep");
  kvl::fsx::deleteTreeOrLink(path("target/"));
  EXPECT_FALSE(fs::exists(path("target")));
}

TEST_F(FsxTest, PathsOverlapPartByPartAndThroughLinksOnlyWhenAsked) {
  using kvl::fsx::Links;
  fs::create_directories(path("data/idx"));
  fs::create_directories(path("elsewhere"));
  fs::create_symlink(path("data"), path("alias"));
  struct Case {
    std::string a, b;
    bool as_written, resolved;
  };
  // Paths are compared by component after ".." is resolved, so "data2" does not overlap "data"
  // while "data/idx/../idx" does. "alias/x" overlaps "data" only when links are resolved. A path
  // too long to check counts as overlapping in both modes. The second call swaps the operands, so
  // the order of the operands is checked as well.
  const Case cases[] = {
      {path("data"), path("data"), true, true},
      {path("data/idx/new"), path("data"), true, true},
      {path("data/"), path("data/idx/../idx"), true, true},
      {path("data2"), path("data"), false, false},
      {path("elsewhere"), path("data"), false, false},
      {path("alias/x"), path("data"), false, true},
      {std::string(kvl::fsx::kMaxPath, 'a'), path("data"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvl::fsx::pathsOverlap(c.a, c.b, Links::as_written), c.as_written) << c.a;
    EXPECT_EQ(kvl::fsx::pathsOverlap(c.b, c.a, Links::resolved), c.resolved) << c.a;
  }
}

TEST_F(FsxTest, PathWithinIsOneWayAndRefusesWhatCannotBePlaced) {
  using kvl::fsx::Links;
  fs::create_directories(path("data/idx"));
  fs::create_directories(path("elsewhere"));
  fs::create_symlink(path("data"), path("alias"));
  fs::create_symlink(path("elsewhere"), path("data/out"));
  struct Case {
    std::string inner, outer;
    bool as_written, resolved;
  };
  // Containment runs one way: "data" is not within "data/idx". "../../x" climbs out. Through the
  // alias, containment holds only when links are resolved. "data/out/x" is inside as written but
  // resolves into "elsewhere", so it is false there. A path too long to check is not within even
  // "/", the opposite answer from pathsOverlap.
  const Case cases[] = {
      {path("data"), path("data"), true, true},
      {path("data/idx/new"), path("data/"), true, true},
      {path("data"), path("data/idx"), false, false},
      {path("data2"), path("data"), false, false},
      {path("data/idx/../../x"), path("data"), false, false},
      {path("alias/idx"), path("data"), false, true},
      {path("data/idx"), path("alias"), false, true},
      {path("data/out/x"), path("data"), true, false},
      {std::string(kvl::fsx::kMaxPath, 'a'), "/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvl::fsx::pathWithin(c.inner, c.outer, Links::as_written), c.as_written) << c.inner;
    EXPECT_EQ(kvl::fsx::pathWithin(c.inner, c.outer, Links::resolved), c.resolved) << c.inner;
  }
}

TEST_F(FsxTest, AnExclusiveLockHasOneHolderAndARefusalNamesIt) {
  const std::string lock = path("data.lock");
  auto first = kvl::fsx::lockExclusive(lock);
  ASSERT_TRUE(first.has_value());
  // The holder writes its pid and a newline into the lock file.
  EXPECT_EQ(get(lock), std::to_string(::getpid()) + "\n");
  // Another open file of the same path (another process would be the same) is refused and told
  // who holds the lock; the holder's file is left as it was.
  auto second = kvl::fsx::lockExclusive(lock);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().held);
  EXPECT_EQ(second.error().holder_pid, ::getpid());
  EXPECT_EQ(get(lock), std::to_string(::getpid()) + "\n");
  // Closing the holder's handle releases the lock; a stale file from a dead holder is reused.
  kvl::fsx::closeHandle(*first);
  // The old content is replaced by this process's pid when the lock is taken again.
  put(lock, "999999999\n");
  auto third = kvl::fsx::lockExclusive(lock);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(get(lock), std::to_string(::getpid()) + "\n");
  kvl::fsx::closeHandle(*third);
}

TEST_F(FsxTest, ALockIsTakenOnAFullDiskAndAFileThatCannotBeOpenedIsNoHolder) {
  const std::string lock = path("data.lock");
  {
    // No room for the id: the lock holds all the same, and a refusal cannot name the holder.
    ScopedFaults full(Faults{.disk_space = 0});
    // With zero bytes of room, the pid cannot be written, yet the lock is still granted. A refusal
    // then has held set but no holder_pid.
    auto held = kvl::fsx::lockExclusive(lock);
    ASSERT_TRUE(held.has_value());
    auto refused = kvl::fsx::lockExclusive(lock);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().held);
    EXPECT_FALSE(refused.error().holder_pid.has_value());
    kvl::fsx::closeHandle(*held);
  }
  // A lock file that cannot be opened is reported as not held, with the open's Err.
  auto missing = kvl::fsx::lockExclusive(path("no/such/dir/data.lock"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().held);
  EXPECT_EQ(missing.error().err, kvl::fsx::Err::NotFound);
}

TEST_F(FsxTest, EntryKindsAndResolvedPaths) {
  fs::create_directories(path("d/sub"));
  put(path("d/f"), "x");
  fs::create_symlink(path("d"), path("link"));
  using kvl::fsx::EntryKind;
  // entryKind does not follow the link. /dev/null is neither file, directory nor link, so it is
  // other.
  EXPECT_EQ(kvl::fsx::entryKind(path("d")), EntryKind::dir);
  EXPECT_EQ(kvl::fsx::entryKind(path("d/f")), EntryKind::file);
  EXPECT_EQ(kvl::fsx::entryKind(path("link")), EntryKind::link);
  EXPECT_EQ(kvl::fsx::entryKind("/dev/null"), EntryKind::other);
  EXPECT_EQ(kvl::fsx::entryKind(path("none")).error(), kvl::fsx::Err::NotFound);

  // Expected paths use canonical(root_) because the temporary directory may itself be reached
  // through a link. realPath resolves links and ".." against the real tree, so "none/.." fails
  // with NotFound instead of being shortened as text.
  const std::string real = fs::canonical(root_).string();
  EXPECT_EQ(kvl::fsx::realPath(path("link/sub/..")), real + "/d");
  EXPECT_EQ(kvl::fsx::realPath(path("d/./sub/")), real + "/d/sub");
  EXPECT_EQ(kvl::fsx::realPath(path("none/..")).error(), kvl::fsx::Err::NotFound);

  // canWriteIn follows the link to the directory "d"; a file and a missing path both give false.
  EXPECT_TRUE(kvl::fsx::canWriteIn(path("d")));
  EXPECT_TRUE(kvl::fsx::canWriteIn(path("link")));
  EXPECT_FALSE(kvl::fsx::canWriteIn(path("d/f")));
  EXPECT_FALSE(kvl::fsx::canWriteIn(path("none")));
}

TEST_F(FsxTest, PlainRelativePaths) {
  using namespace std::string_view_literals;
  // Dots inside a component are allowed, as in "a..b" and "...". The last bad case keeps its NUL
  // because a string_view literal's length includes it.
  for (std::string_view ok : {"a"sv, "a/b"sv, "a..b/c."sv, "..."sv, ".a/b"sv})
    EXPECT_TRUE(kvl::fsx::plainRelative(ok)) << ok;
  for (std::string_view bad :
       {""sv, "/a"sv, "a/"sv, "a//b"sv, "."sv, ".."sv, "a/../b"sv, "./a"sv, "a/."sv, "a\0b"sv})
    EXPECT_FALSE(kvl::fsx::plainRelative(bad)) << bad;
}

// What removeUnder may remove: one entry below the root, never through a link, never a
// directory that is not empty, never a directory when a file is asked for.
TEST_F(FsxTest, RemoveUnderRemovesOneEntryAndNeverFollowsALink) {
  using kvl::fsx::Removal;
  fs::create_directories(path("root/a/empty"));
  fs::create_directories(path("root/full"));
  fs::create_directories(path("outside"));
  put(path("root/a/f"), "x");
  put(path("root/full/keep"), "k");
  put(path("outside/secret"), "s");
  fs::create_directory_symlink(path("outside"), path("root/a/link"));
  fs::create_symlink(path("outside/secret"), path("root/filelink"));
  const std::string root = path("root");
  struct Case {
    std::string_view rel;
    Removal what;
    bool removed;
  };
  // The cases share state and run in order. "a/link" is refused as an empty_dir, then removed as a
  // file, meaning the link itself. "a/f" is removed by one case, so the last case fails because it
  // is gone.
  const Case cases[] = {
      {"a/link/secret", Removal::file, false},  // through a link
      {"a/link", Removal::empty_dir, false},    // a link is no directory
      {"../outside/secret", Removal::file, false},
      {"a/../full/keep", Removal::file, false},
      {"full", Removal::empty_dir, false},  // not empty
      {"a/empty", Removal::file, false},    // a directory asked as a file
      {"a/f", Removal::empty_dir, false},   // a file asked as a directory
      {"a/f", Removal::file, true},
      {"a/empty", Removal::empty_dir, true},
      {"filelink", Removal::file, true},  // the link itself
      {"a/link", Removal::file, true},    // the link itself
      {"a/f", Removal::file, false},      // gone already
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvl::fsx::removeUnder(root, c.rel, c.what).has_value(), c.removed) << c.rel;
  }
  EXPECT_EQ(get(path("outside/secret")), "s");
  EXPECT_EQ(get(path("root/full/keep")), "k");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("root/a/link"))));
  EXPECT_FALSE(fs::exists(path("root/a/empty")));
}

// Two 32-byte fills must differ, and filling an empty span succeeds.
TEST(FsxRandom, FillsTheBufferWithFreshBytes) {
  std::array<std::byte, 32> a{}, b{};
  ASSERT_TRUE(kvl::fsx::randomBytes(a));
  ASSERT_TRUE(kvl::fsx::randomBytes(b));
  EXPECT_NE(a, b);
  EXPECT_TRUE(kvl::fsx::randomBytes({}));
}

}  // namespace
