/*
 * Tests how cluster and index metadata are stored as JSON files in a temporary directory. Saves
 * are compared byte for byte with golden samples and then read back. Loads are fed damaged or
 * mistyped files and must fall back field by field. Atomic writes are made to fail through the fsx
 * fault hooks and must leave the old content in place, and loads under tiny arenas must throw
 * rather than report a missing file. Each fixture test gets a fresh directory and a JsonArena
 * whose memory resource backs its saves and loads.
 */
#include "index/metastore.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "fsx.h"
#include "index/json_fixture.h"

namespace kvl::index::metastore {
namespace {

namespace fs = std::filesystem;
using test::JsonArena;

// Reads in binary mode so golden comparisons see exact bytes with no newline translation; a file
// that cannot be opened yields an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the text exactly, with no trailing newline; the temporary stream closes at the end of the
// statement, so the file is complete before the next load reads it.
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Resolved against the directory of this source file through __FILE__, not the working directory.
fs::path golden(std::string_view name) {
  return fs::path(__FILE__).parent_path() / "golden" / name;
}

// Each test gets its own directory, so files from one test never reach another; JsonArena holds
// the parsed values and supplies the memory resource passed as j_.mr.
class MetaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvl-meta-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, hence the writable data() buffer; a failed ASSERT in
    // SetUp stops the test before it runs.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir() const { return dir_.string(); }

  JsonArena j_;
  fs::path dir_;
};

TEST_F(MetaFiles, WrittenFilesMatchTheGoldenSamplesAndReadBack) {
  // The aliases entry maps an alias name to an index name, which the Entry keeps in its uuid
  // field.
  ClusterMeta cm{
      .cluster_uuid = "Zq3x0Yt7LmN2pR5sVw8aBc",
      .indices = {{"logs", "A1b2C3d4E5f6G7h8I9j0Kl"}, {"books", "Mn0Op1Qr2St3Uv4Wx5Yz6A"}},
      .aliases = {{"current", "logs"}}};
  ASSERT_TRUE(saveClusterMeta(j_.mr, dir(), cm).has_value());
  EXPECT_EQ(slurp(clusterMetaPath(dir())), slurp(golden("cluster_meta.json")));

  std::string uuid = "Mn0Op1Qr2St3Uv4Wx5Yz6A";
  // The index directory is made beforehand, as every index save in these tests does.
  fs::create_directories(indexDir({dir(), uuid}));
  IndexMeta im{
      .name = "books",
      .uuid = uuid,
      .created_ms = 1700000000123,
      .settings = j_.parse(R"({"index":{"number_of_shards":1}})"),
      .mappings = j_.parse(
          R"({"properties":{"title":{"type":"text"},"tags":{"type":"keyword","array":true}}})"),
      .next_seq = 42,
      .source_only = {"extra.blob"},
      .fts_cols = std::vector<std::string_view>{},
      .dotted_names_read = true};
  ASSERT_TRUE(saveIndexMeta(j_.mr, dir(), im).has_value());
  EXPECT_EQ(slurp(metaPath({dir(), uuid})), slurp(golden("meta.json")));
  ASSERT_TRUE(saveSeqCheckpoint(j_.mr, {dir(), uuid}, 42).has_value());
  EXPECT_EQ(slurp(seqPath({dir(), uuid})), slurp(golden("seq.json")));
  // A successful save leaves no .tmp file beside meta.json.
  EXPECT_FALSE(fs::exists(metaPath({dir(), uuid}) + ".tmp"));

  // Reading the golden samples gives back what was written.
  fs::copy_file(golden("cluster_meta.json"), clusterMetaPath(dir()),
                fs::copy_options::overwrite_existing);
  // Overwriting with the golden sample makes the read-back depend on the sample itself, not just
  // on what the save produced.
  const ClusterMeta back = loadClusterMeta(j_.mr, dir());
  EXPECT_EQ(back.cluster_uuid, cm.cluster_uuid);
  ASSERT_EQ(back.indices.size(), 2u);
  EXPECT_EQ(back.indices[1].name, "books");
  EXPECT_EQ(back.indices[1].uuid, uuid);
  ASSERT_EQ(back.aliases.size(), 1u);
  EXPECT_EQ(back.aliases[0].uuid, "logs");

  auto meta = loadIndexMeta(j_.mr, {dir(), uuid});
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->name, "books");
  EXPECT_EQ(meta->created_ms, 1700000000123);
  EXPECT_EQ(meta->next_seq, 42u);
  EXPECT_EQ(meta->source_only, std::vector<std::string_view>{"extra.blob"});
  // An empty fts_cols list is written and read back as present but empty, which differs from an
  // absent one.
  ASSERT_TRUE(meta->fts_cols.has_value());
  EXPECT_TRUE(meta->fts_cols->empty());
  EXPECT_TRUE(meta->dotted_names_read);
  EXPECT_EQ(*json::stringify(j_.mr, meta->mappings),
            R"({"properties":{"title":{"type":"text"},"tags":{"type":"keyword","array":true}}})");
  EXPECT_EQ(loadSeqCheckpoint(j_.mr, {dir(), uuid}), 42u);
}

TEST_F(MetaFiles, OptionalKeysAreLeftOutWhenEmptyOrAbsent) {
  // An empty indices object is still written, while empty aliases are left out.
  ASSERT_TRUE(saveClusterMeta(j_.mr, dir(), ClusterMeta{.cluster_uuid = "u"}).has_value());
  EXPECT_EQ(slurp(clusterMetaPath(dir())), R"({"cluster_uuid":"u","indices":{}})");

  fs::create_directories(indexDir({dir(), "id"}));
  IndexMeta im{.name = "n", .uuid = "id", .settings = j_.parse("{}"), .mappings = j_.parse("{}")};
  ASSERT_TRUE(saveIndexMeta(j_.mr, dir(), im).has_value());
  // created_ms and next_seq are written even at 0; source_only, fts_cols and dotted_names_read are
  // dropped when empty, absent or false.
  EXPECT_EQ(slurp(metaPath({dir(), "id"})),
            R"({"name":"n","uuid":"id","created_ms":0,"settings":{},"mappings":{},"next_seq":0})");
}

// Without a file or with unparsable text, a fresh identifier is made; a parsable file without a
// string cluster_uuid gives "unknown". Index or alias entries that are not strings are dropped and
// the rest keep their file order, and indices or aliases that are not objects read as empty.
TEST_F(MetaFiles, ClusterMetaIsReadLeniently) {
  struct Case {
    std::optional<std::string_view> file;  // nothing: no file
    std::string_view uuid;                 // empty: a fresh identifier
    std::vector<std::string> indices, aliases;
  } cases[] = {
      {std::nullopt, "", {}, {}},
      {"not json", "", {}, {}},
      {R"({"indices":{}})", "unknown", {}, {}},
      {R"([1])", "unknown", {}, {}},
      {R"({"cluster_uuid":7,"indices":{"a":"U1","b":5,"c":"U3"},"aliases":{"x":"a","y":null}})",
       "unknown",
       {"a=U1", "c=U3"},
       {"x=a"}},
      {R"({"cluster_uuid":"C","indices":[],"aliases":"a"})", "C", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    // Removing the file first keeps one case's file from carrying into the next; removing a
    // missing file is not an error.
    fs::remove(clusterMetaPath(dir()));
    if (c.file) spit(clusterMetaPath(dir()), *c.file);
    const ClusterMeta m = loadClusterMeta(j_.mr, dir());
    // A fresh identifier is random, so only its length can be checked.
    if (c.uuid.empty()) {
      EXPECT_EQ(m.cluster_uuid.size(), kUuidLen);
    } else {
      EXPECT_EQ(m.cluster_uuid, c.uuid);
    }
    // Joining each entry as name=uuid compares names, targets and order in one comparison; for
    // example, the mistyped case gives a=U1 then c=U3.
    auto flat = [](const std::vector<ClusterMeta::Entry>& es) {
      std::vector<std::string> out;
      for (const auto& e : es) out.push_back(std::string(e.name) + "=" + std::string(e.uuid));
      return out;
    };
    EXPECT_EQ(flat(m.indices), c.indices);
    EXPECT_EQ(flat(m.aliases), c.aliases);
  }
}

// A file is dropped only when it cannot be parsed, is not an object, or lacks a string name and
// uuid. Otherwise each bad field falls back on its own: negative or fractional next_seq gives 0,
// non-string array items are dropped, an object fts_cols reads as absent, and only a JSON true
// sets dotted_names_read.
TEST_F(MetaFiles, IndexMetaAndCheckpointAreReadLeniently) {
  struct Case {
    std::string_view file;
    bool present;
    uint64_t next_seq = 0;
    std::vector<std::string_view> source_only = {};
    std::optional<std::vector<std::string_view>> fts_cols = std::nullopt;
    std::string_view settings = "{}";
    bool dotted_names_read = false;  // absent in files of versions that did not read them
  } cases[] = {
      {"{", false},
      {R"(["name","uuid"])", false},
      {R"({"name":"n"})", false},
      {R"({"name":"n","uuid":5})", false},
      {R"({"name":"n","uuid":"u","next_seq":-5,"source_only":["a",1,"b"],"created_ms":"x"})",
       true,
       0,
       {"a", "b"}},
      {R"({"name":"n","uuid":"u","next_seq":9,"fts_cols":["t",false],"settings":[1]})",
       true,
       9,
       {},
       std::vector<std::string_view>{"t"},
       "[1]"},
      {R"({"name":"n","uuid":"u","next_seq":1.5,"fts_cols":{},"source_only":"a"})", true, 0},
      {R"({"name":"n","uuid":"u","dotted_names_read":true})", true, 0, {}, {}, "{}", true},
      {R"({"name":"n","uuid":"u","dotted_names_read":"true"})", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    spit(metaPath({dir(), "u"}), c.file);
    auto m = loadIndexMeta(j_.mr, {dir(), "u"});
    ASSERT_EQ(m.has_value(), c.present);
    if (!m) continue;
    EXPECT_EQ(m->next_seq, c.next_seq);
    // No case gives created_ms as a number, so it is always 0 here.
    EXPECT_EQ(m->created_ms, 0);
    EXPECT_EQ(m->source_only, c.source_only);
    EXPECT_EQ(m->fts_cols, c.fts_cols);
    EXPECT_EQ(m->dotted_names_read, c.dotted_names_read);
    // settings are kept as whatever JSON they hold, even the array [1]; absent mappings read as an
    // empty object.
    EXPECT_EQ(*json::stringify(j_.mr, m->settings), c.settings);
    EXPECT_EQ(*json::stringify(j_.mr, m->mappings), "{}");
  }
  EXPECT_FALSE(loadIndexMeta(j_.mr, {dir(), "missing"}).has_value());

  // A missing, unparsable, negative, string or non-object checkpoint gives 0.
  struct Seq {
    std::optional<std::string_view> file;
    uint64_t want;
  } seqs[] = {{std::nullopt, 0},
              {R"({"next_seq":17})", 17},
              {R"({"next_seq":-3})", 0},
              {R"({"next_seq":"17"})", 0},
              {R"([17])", 0},
              {"garbage", 0}};
  for (const Seq& s : seqs) {
    fs::remove(seqPath({dir(), "u"}));
    if (s.file) spit(seqPath({dir(), "u"}), *s.file);
    EXPECT_EQ(loadSeqCheckpoint(j_.mr, {dir(), "u"}), s.want) << s.file.value_or("<no file>");
  }
}

// The first faulty write fails at its rename and reports WriteFailed, and the second fails at its
// fsync. Neither changes the file, and a later write with no fault replaces it.
TEST_F(MetaFiles, AFailedWriteLeavesThePreviousContent) {
  auto v1 = j_.parse(R"({"v":1})");
  auto v2 = j_.parse(R"({"v":2})");
  std::string path = dir() + "/state.json";
  ASSERT_TRUE(writeJsonAtomic(j_.mr, path, v1).has_value());
  {
    fsx::testing::ScopedFaults faults({.fail_renames = 1});
    auto r = writeJsonAtomic(j_.mr, path, v2);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Err::WriteFailed);
  }
  {
    fsx::testing::ScopedFaults faults({.fail_fsyncs = 1});
    EXPECT_FALSE(writeJsonAtomic(j_.mr, path, v2).has_value());
  }
  EXPECT_EQ(slurp(path), R"({"v":1})");
  ASSERT_TRUE(writeJsonAtomic(j_.mr, path, v2).has_value());
  EXPECT_EQ(slurp(path), R"({"v":2})");
  // writeJsonAtomic does not create missing parent directories.
  EXPECT_FALSE(writeJsonAtomic(j_.mr, dir() + "/no/such/dir/x.json", v1).has_value());
}

TEST_F(MetaFiles, PathsTooLongForTheirTemporaryNameAreRefused) {
  // Build a real directory whose meta.json path is exactly 4091 bytes, then one byte more.
  std::string base = dir() + "/indices/";
  std::string uuid;
  // Each 200-byte directory plus its slash takes 201 bytes, added while more than that is left,
  // and a run of 'e' fills the rest. For example, room 3900 takes 19 segments (3819 bytes) and 81
  // 'e'.
  size_t room = 4091 - base.size() - std::string("/meta.json").size();
  while (uuid.size() + 201 < room) uuid += std::string(200, 'd') + "/";
  uuid += std::string(room - uuid.size(), 'e');
  fs::create_directories(base + uuid);
  ASSERT_EQ(metaPath({dir(), uuid}).size(), 4091u);

  auto v = j_.parse("{}");
  IndexMeta im{.name = "n", .uuid = uuid, .settings = v, .mappings = v};
  EXPECT_TRUE(saveIndexMeta(j_.mr, dir(), im).has_value());
  EXPECT_TRUE(fs::exists(metaPath({dir(), uuid})));

  // With the .tmp suffix, the 4091-byte path becomes a 4095-byte name and this one-byte-longer
  // path a 4096-byte one; only the longer one is refused.
  std::string longer = uuid + "f";
  fs::create_directories(base + longer);
  im.uuid = longer;
  auto r = saveIndexMeta(j_.mr, dir(), im);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Err::WriteFailed);
  // A refused save leaves nothing in its directory, not even a partial temporary file.
  EXPECT_TRUE(fs::is_empty(base + longer));
}

// A metadata file that cannot be read for lack of memory must never pass for a missing or
// damaged one: start-up would then begin a new cluster over cluster_meta.json, and an index
// would resume its numbers from a checkpoint of 0. Every arena, from none at all to a roomy
// one, either reads the whole file or throws.
TEST_F(MetaFiles, RunningOutOfMemoryIsNeverReadAsAbsent) {
  const std::string uuid = "Mn0Op1Qr2St3Uv4Wx5Yz6A";
  fs::create_directories(indexDir({dir(), uuid}));
  fs::copy_file(golden("cluster_meta.json"), clusterMetaPath(dir()));
  fs::copy_file(golden("meta.json"), metaPath({dir(), uuid}));
  fs::copy_file(golden("seq.json"), seqPath({dir(), uuid}));
  const std::string cluster_before = slurp(clusterMetaPath(dir()));

  int refused = 0;
  int read = 0;
  // There are 257 arenas, from 0 to 4096 bytes in steps of 16. Any arena too small to read a file
  // must throw std::bad_alloc.
  for (std::size_t room = 0; room <= 4096; room += 16) {
    SCOPED_TRACE(room);
    // One extra byte keeps the buffer non-empty even at room 0; with null_memory_resource
    // upstream, any request beyond the buffer throws std::bad_alloc.
    std::vector<std::byte> buf(room + 1);
    // A fresh arena for each load, so no load inherits space another has already used.
    auto arena = [&] {
      return std::pmr::monotonic_buffer_resource(buf.data(), room + 1,
                                                 std::pmr::null_memory_resource());
    };
    try {
      auto mr = arena();
      const ClusterMeta m = loadClusterMeta(mr, dir());
      EXPECT_EQ(m.cluster_uuid, "Zq3x0Yt7LmN2pR5sVw8aBc");
      EXPECT_EQ(m.indices.size(), 2u);
      ++read;
    } catch (const std::bad_alloc&) {
      ++refused;
    }
    try {
      auto mr = arena();
      const auto m = loadIndexMeta(mr, {dir(), uuid});
      // A load that returned nullopt instead of throwing would fail here, which is the case this
      // test guards against.
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->name, "books");
      EXPECT_EQ(m->next_seq, 42u);
    } catch (const std::bad_alloc&) {
    }
    try {
      auto mr = arena();
      EXPECT_EQ(loadSeqCheckpoint(mr, {dir(), uuid}), 42u);
    } catch (const std::bad_alloc&) {
    }
  }
  // Both ways were taken, and reading wrote nothing.
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);
  // Loading under memory pressure must not replace cluster_meta.json with a new cluster.
  EXPECT_EQ(slurp(clusterMetaPath(dir())), cluster_before);
}

TEST(Identifiers, TwentyTwoAlphanumericCharactersThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newUuid();
    ASSERT_EQ(id.size(), kUuidLen);
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  // All 1000 identifiers must differ.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace kvl::index::metastore
