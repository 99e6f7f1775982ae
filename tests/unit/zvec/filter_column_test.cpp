// Scalar columns, inverted indexes and the table that keeps them: typed reads, dictionary
// reuse, save/load round trips, damaged files, and index builds over rows already written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "filter/table.h"

namespace zvec::filter {
namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zvec-filter-XXXXXX";
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array rather
    // than a pointer to a string literal.
    path_ = mkdtemp(tmpl);
  }
  // remove_all deletes the directory and everything a test wrote into it, so each test starts and
  // ends without files on disk.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An Int32 column takes an int64 value that fits and reads it back through either width. Reads of
// a row never written, or of a row far past the end, yield an empty result. Values out of range or
// of the wrong kind are refused with TypeMismatch instead of being converted.
TEST(FilterColumn, TypedWritesReadsAndMismatches) {
  Column i32(ColumnType::Int32, true);
  EXPECT_TRUE(i32.set(3, int64_t{-5}));
  EXPECT_EQ(i32.getInt32(3), -5);
  EXPECT_EQ(i32.getInt64(3), -5);  // widens
  EXPECT_FALSE(i32.getInt32(2));   // never written: null
  EXPECT_FALSE(i32.getInt32(1000));
  // 3000000000 exceeds INT32_MAX (2147483647), so the write must fail rather than wrap around.
  auto big = i32.set(4, int64_t{3000000000LL});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, Errc::TypeMismatch);
  EXPECT_EQ(i32.set(4, std::string_view("x")).error().code, Errc::TypeMismatch);

  Column f32(ColumnType::Float32, true);
  // The double 0.1 is stored at float precision, so it reads back equal to 0.1f and not to the
  // double 0.1.
  EXPECT_TRUE(f32.set(0, 0.1));
  EXPECT_EQ(f32.getFloat32(0), 0.1f);

  Column b(ColumnType::Bool, true);
  // Even the integer 1 is rejected by a Bool column: no numeric-to-bool conversion takes place.
  EXPECT_EQ(b.set(0, int32_t{1}).error().code, Errc::TypeMismatch);

  Column arr(ColumnType::ArrayString, true);
  std::vector<std::string_view> v{"x", "y", "x"};
  EXPECT_TRUE(arr.set(1, std::span<const std::string_view>(v)));
  EXPECT_EQ(*arr.getStringArray(1), v);
  // An empty span stores an empty array, which stays distinct from null.
  EXPECT_TRUE(arr.set(1, std::span<const std::string_view>()));
  EXPECT_TRUE(arr.getStringArray(1)->empty());  // empty, not null
  // Clearing the row must drop every dictionary reference its elements held, including the second
  // "x", so the live count falls to zero.
  arr.clear(1);
  EXPECT_FALSE(arr.getStringArray(1));
  EXPECT_EQ(arr.dict().live(), 0u);  // every text released
}

// Equal texts in different rows share one dictionary code, and each row holds its own reference to
// it. Once the last reference is gone, the code is freed and can be reused.
TEST(FilterColumn, DictionaryCountsReferencesAndReusesCodes) {
  Column s(ColumnType::String, true);
  s.setString(0, "red");
  s.setString(1, "red");
  s.setString(2, "blue");
  // "red" written twice and "blue" once give two live entries, not three.
  EXPECT_EQ(s.dict().live(), 2u);
  uint32_t red = s.dict().find("red");
  s.setString(0, "red");  // rewriting the same text keeps its code
  EXPECT_EQ(s.dict().find("red"), red);
  // With row 0 cleared, row 1 still holds one reference to "red". Clearing row 1 drops the count
  // to zero, and find then reports kNone.
  s.clear(0);
  EXPECT_EQ(s.dict().refs(red), 1u);
  s.clear(1);
  EXPECT_EQ(s.dict().find("red"), StringDict::kNone);
  // Capacity stays at 2 because "green" takes the code that "red" gave up.
  s.setString(5, "green");  // takes the freed slot instead of growing
  EXPECT_EQ(s.dict().capacity(), 2u);
  EXPECT_EQ(s.getString(5), "green");
  EXPECT_EQ(s.getString(2), "blue");
}

// 20000 rewrites cycle over ten rows, each writing eight copies of the round number. Only 80
// elements stay live, so the memory bound checks that replaced arrays are reclaimed.
TEST(FilterColumn, ArrayRewritesCompactWithoutLosingValues) {
  Column a(ColumnType::ArrayInt64, true);
  std::vector<int64_t> v(8);
  for (uint32_t round = 0; round < 20000; ++round) {
    for (auto& x : v) x = round;
    a.setInt64Array(round % 10, v);
  }
  // Row n is last written in round 19990+n: 19990 is a multiple of 10 and the rounds end at 19999.
  for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ((*a.getInt64Array(n))[0], 19990 + n);
  EXPECT_LT(a.memoryBytes(), 4u << 20);  // garbage was reclaimed, not kept for 160k elements
}

// A plain column's texts live in chunks that never move: texts that end a chunk, outgrow the
// next one or are empty, rewrites that compact the heap, and rows appended after a reload must
// all read back as written (a stale locator reads another row's bytes).
TEST(FilterColumn, PlainTextsSurviveChunkEdgesCompactionAndReload) {
  TempDir dir;
  std::vector<std::string> want;
  // Builds a distinct text for each row: len copies of a letter chosen by n, with the first one
  // upper-cased and n appended. For example, text(3, 3) is "Ddd3" and text(28, 0) is "28".
  auto text = [](uint32_t n, size_t len) {
    std::string s(len, static_cast<char>('a' + n % 26));
    if (!s.empty()) s.front() = static_cast<char>('A' + n % 26);
    return s + std::to_string(n);
  };
  // Rows whose n % 100 is below 8 take these lengths, which run from empty through tens of KiB up
  // to 3 MiB.
  const size_t sizes[] = {0, 1, 60 << 10, 70 << 10, 300, (3u << 20), 5, 200 << 10};
  Column c(ColumnType::String, true);
  for (uint32_t n = 0; n < 80; ++n) c.setString(n, text(n, 3));
  // All 80 texts differ, so the switch away from the dictionary must succeed; later writes then go
  // to the plain representation.
  ASSERT_TRUE(c.usePlainIfDistinct());
  for (uint32_t n = 0; n < 80; ++n) want.push_back(text(n, 3));
  for (uint32_t n = 80; n < 2000; ++n) {
    // Every other row takes n % 700 bytes, so lengths vary from 0 to 699.
    want.push_back(n % 100 < 8 ? text(n, sizes[n % 100]) : text(n, n % 700));
    c.setString(n, want.back());
  }
  // Rewrites: garbage outweighs the live bytes, so the heap is laid out afresh.
  for (uint32_t round = 0; round < 3; ++round)
    for (uint32_t n = 100; n < 2000; n += 3) {
      // Three rounds rewrite every third row from 100 with 9000-byte texts. Because the content
      // depends on n + round, each round really replaces the bytes, and the discarded texts pile
      // up as garbage.
      want[n] = text(n + round, 9000);
      c.setString(n, want[n]);
    }
  // Row 7 becomes null, and check expects null there instead of comparing text.
  c.setNull(7);
  auto check = [&](const Column& col, size_t rows) {
    for (uint32_t n = 0; n < rows; ++n) {
      if (n == 7) {
        EXPECT_TRUE(col.isNull(n));
        continue;
      }
      ASSERT_EQ(col.getString(n), want[n]) << "row " << n;
    }
  };
  ASSERT_TRUE(c.plain());
  check(c, want.size());
  const std::string path = dir.path() + "/plain.col";
  ASSERT_TRUE(c.save(path, true));
  auto loaded = Column::load(path);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->plain());
  // Rows appended after the load, including one 3 MiB text at row 2050, and a rewrite of row 10
  // show that the loaded column accepts new writes correctly.
  for (uint32_t n = 2000; n < 2100; ++n) {
    want.push_back(text(n, n == 2050 ? (3u << 20) : 40));
    loaded->setString(n, want.back());
  }
  loaded->setString(10, "rewritten after the load");
  want[10] = "rewritten after the load";
  check(*loaded, want.size());
  // The image of the loaded, extended and rewritten column must equal that of a column built once
  // from the final values. Row 7 is skipped in the fresh column, which shows that a row never
  // written and a row set to null give the same image.
  EXPECT_EQ(loaded->image(true), [&] {
    Column fresh(ColumnType::String, true);
    for (uint32_t n = 0; n < want.size(); ++n)
      if (n != 7) fresh.setString(n, want[n]);
    EXPECT_TRUE(fresh.usePlainIfDistinct());
    return fresh.image(true);
  }());
}

// Every column type with nulls, empty arrays, a freed dictionary code and a long text.
ScalarTable sampleTable() {
  // The table has nine columns, one of each type.
  ScalarTable t;
  const std::pair<const char*, ColumnType> cols[] = {
      {"s", ColumnType::String},       {"b", ColumnType::Bool},
      {"i32", ColumnType::Int32},      {"i64", ColumnType::Int64},
      {"f32", ColumnType::Float32},    {"f64", ColumnType::Float64},
      {"as", ColumnType::ArrayString}, {"ai", ColumnType::ArrayInt64},
      {"ad", ColumnType::ArrayDouble}};
  for (auto [n, ty] : cols) EXPECT_TRUE(t.addColumn(n, ty, true));
  std::mt19937 rng(5);
  std::string long_text(3000, 'q');
  for (uint32_t n = 0; n < 500; ++n) {
    // Rows 3, 14, 25, … are never written, so every column is null there.
    if (n % 11 == 3) continue;  // rows never written
    // Row 7 gets a 3000-byte text; every other row gets one of 40 short values, so dictionary
    // codes repeat often.
    std::string s = n == 7 ? long_text : "v" + std::to_string(rng() % 40);
    EXPECT_TRUE(t.set(n, "s", std::string_view(s)));
    EXPECT_TRUE(t.set(n, "b", n % 3 == 0));
    EXPECT_TRUE(t.set(n, "i32", static_cast<int32_t>(rng() % 100) - 50));
    // rng() yields 32-bit values; shifting them by 20 in int64 spreads them over a wide,
    // non-negative range.
    EXPECT_TRUE(t.set(n, "i64", static_cast<int64_t>(rng()) << 20));
    EXPECT_TRUE(t.set(n, "f32", static_cast<float>(n) / 7));
    // f64 stays unwritten for rows that are multiples of 5, so "f64 is null" has matches.
    if (n % 5) {
      EXPECT_TRUE(t.set(n, "f64", n * 0.25));
    }
    std::vector<std::string_view> as{"x", n % 2 ? "odd" : "even"};
    // Array lengths n % 4 and n % 3 include zero, which gives empty but non-null arrays.
    std::vector<int64_t> ai(n % 4, static_cast<int64_t>(n));
    std::vector<double> ad(n % 3, n * 0.5);
    EXPECT_TRUE(t.set(n, "as", std::span<const std::string_view>(as)));
    EXPECT_TRUE(t.set(n, "ai", std::span<const int64_t>(ai)));
    EXPECT_TRUE(t.set(n, "ad", std::span<const double>(ad)));
  }
  // clearRow nulls every column of row 20, while the monostate write nulls only s in row 21.
  t.clearRow(20);
  EXPECT_TRUE(t.set(21, "s", std::monostate{}));
  // Each index uses different options, so a round trip must keep each set of options with its own
  // column.
  EXPECT_TRUE(t.createIndex("s", {.range_opt = false, .wildcard = true}));
  EXPECT_TRUE(t.createIndex("i64", {.range_opt = true}));
  EXPECT_TRUE(t.createIndex("as", {}));
  return t;
}

// Compares two tables in two ways: through ten filters over rows 0 to 599, and through direct
// reads of rows 0 to 509. Rows at 500 and above were never written, so trailing null rows are
// compared as well.
void expectSameRows(const ScalarTable& a, const ScalarTable& b) {
  roaring::Roaring live;
  live.addRange(0, 600);
  for (const char* f : {"s like 'v1%'", "s = 'v3' or b = true", "i32 < 0 and f32 > 10", "i64 > 0",
                        "f64 is null", "as contain_any ('odd')", "ai > 100",
                        "ad is not null and ad < 20", "s is null", "as is null"}) {
    auto pa = a.compile(f);
    auto pb = b.compile(f);
    ASSERT_TRUE(pa && pb) << f;
    EXPECT_EQ(a.evaluate(*pa, live), b.evaluate(*pb, live)) << f;
    // Guards against empty agreement: every filter except "s is null" must select at least one row
    // in a.
    EXPECT_FALSE(a.evaluate(*pa, live).isEmpty() && std::string(f) != "s is null") << f;
  }
  for (uint32_t n = 0; n < 510; ++n) {
    for (const char* c : {"s", "b", "i32", "i64", "f32", "f64", "as", "ai", "ad"})
      EXPECT_EQ(a.column(c)->isNull(n), b.column(c)->isNull(n)) << c << " row " << n;
    EXPECT_EQ(a.column("s")->getString(n), b.column("s")->getString(n));
    EXPECT_EQ(a.column("i64")->getInt64(n), b.column("i64")->getInt64(n));
    EXPECT_EQ(a.column("f32")->getFloat32(n), b.column("f32")->getFloat32(n));
    EXPECT_EQ(a.column("as")->getStringArray(n), b.column("as")->getStringArray(n));
    // Int arrays are compared element by element, but only after checking that both are present or
    // both are absent.
    auto ai = a.column("ai")->getInt64Array(n), bi = b.column("ai")->getInt64Array(n);
    ASSERT_EQ(ai.has_value(), bi.has_value());
    if (ai) {
      EXPECT_TRUE(std::ranges::equal(*ai, *bi));
    }
  }
}

TEST(FilterPersist, TableSaveLoadRoundTripKeepsValuesIndexesAndWrites) {
  TempDir dir;
  ScalarTable t = sampleTable();
  ASSERT_TRUE(t.save(dir.path()));
  ScalarTable back;
  ASSERT_TRUE(back.load(dir.path()));
  // Only s, i64 and as were indexed. The loaded table must keep each index's options, and it must
  // not gain an index on b.
  ASSERT_NE(back.index("s"), nullptr);
  EXPECT_TRUE(back.index("s")->options().wildcard);
  EXPECT_TRUE(back.index("i64")->options().range_opt);
  EXPECT_EQ(back.index("b"), nullptr);
  expectSameRows(t, back);

  // The loaded table keeps working: writes update its columns and indexes alike, and a second
  // save replaces the first generation's files.
  for (ScalarTable* x : {&t, &back}) {
    ASSERT_TRUE(x->set(600, "s", std::string_view("v1-new")));
    ASSERT_TRUE(x->set(7, "s", std::string_view("v3")));
    x->clearRow(8);
  }
  expectSameRows(t, back);
  // Saving the second generation into the same directory must leave exactly one generation's
  // files.
  ASSERT_TRUE(back.save(dir.path()));
  ScalarTable again;
  ASSERT_TRUE(again.load(dir.path()));
  expectSameRows(t, again);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  // 9 columns, 3 indexes and 1 manifest make 13 entries; any extra entry means old or temporary
  // files were left behind.
  EXPECT_EQ(files, 9u + 3u + 1u);  // columns, indexes, manifest; no leftovers
}

TEST(FilterPersist, DamagedOrMissingFilesAreReportedNotLoaded) {
  TempDir dir;
  Column c(ColumnType::String, true);
  c.setString(0, "hello");
  c.setString(2, "world");
  const std::string path = dir.path() + "/c.bin";
  ASSERT_TRUE(c.save(path));
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto writeBytes = [&](const std::string& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << b;
  };
  // A flipped byte anywhere, a cut file, an empty file.
  for (size_t at : {size_t{0}, size_t{9}, size_t{30}, bytes.size() - 1}) {
    std::string bad = bytes;
    bad[at] ^= 0x40;
    writeBytes(bad);
    auto r = Column::load(path);
    ASSERT_FALSE(r) << at;
    EXPECT_EQ(r.error().code, Errc::Corruption);
  }
  // Truncations to 0 bytes, 5 bytes and half the file must all be reported as Corruption too.
  for (size_t len : {size_t{0}, size_t{5}, bytes.size() / 2}) {
    writeBytes(bytes.substr(0, len));
    auto r = Column::load(path);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error().code, Errc::Corruption);
  }
  // Restoring the original bytes makes the file load again, which shows the failures came from the
  // damage alone.
  writeBytes(bytes);
  auto ok = Column::load(path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->getString(2), "world");
  // A missing file or table directory reports NotFound, which is kept distinct from Corruption.
  EXPECT_EQ(Column::load(dir.path() + "/absent.bin").error().code, Errc::NotFound);
  ScalarTable t;
  EXPECT_EQ(t.load(dir.path() + "/nowhere").error().code, Errc::NotFound);
  // A successful save leaves no ".tmp" sibling of the target path.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files written by the first release of the layout (five rows; see the values below). They
// must keep loading, and columns must keep saving byte for byte the same.
TEST(FilterPersist, GoldenFilesLoadAndColumnsRewriteIdentically) {
  // The golden directory sits next to this source file, so the test finds it wherever it is run
  // from.
  const std::string golden =
      (std::filesystem::path(__FILE__).parent_path() / "filter_golden").string();
  ScalarTable t;
  auto loaded = t.load(golden);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(t.column("name")->getString(4), "O'Neil");
  EXPECT_TRUE(t.column("name")->isNull(2));
  EXPECT_EQ(t.column("price")->getInt64(3), 25);
  EXPECT_EQ(t.column("score")->getFloat32(4), 2.0f);
  EXPECT_EQ(*t.column("tags")->getStringArray(2), (std::vector<std::string_view>{"new", "sale"}));
  EXPECT_EQ(t.column("flag")->getBool(1), true);
  EXPECT_FALSE(t.column("flag")->nullable());
  ASSERT_NE(t.index("name"), nullptr);
  EXPECT_TRUE(t.index("name")->options().wildcard);
  EXPECT_TRUE(t.index("price")->options().range_opt);

  roaring::Roaring live;
  live.addRange(0, 5);
  // Each case pairs a filter with the exact rows it must select among rows 0 to 4. The first
  // filter escapes the quote inside its literal with a backslash.
  const std::pair<const char*, std::vector<uint32_t>> cases[] = {
      {"name = 'O\\'Neil'", {4}},
      {"name like 'a%'", {0, 3}},
      {"price >= 5 and price < 25", {1, 2}},
      {"tags contain_any ('sale')", {2}},
      {"score is null", {1, 3}},
      {"flag = true", {1, 3}},
  };
  for (const auto& [f, expect] : cases) {
    auto prog = t.compile(f);
    ASSERT_TRUE(prog) << f;
    auto got = t.evaluate(*prog, live);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.end()), expect) << f;
  }

  TempDir dir;
  // Index i follows the order in names, so column i must save byte for byte the same as golden
  // file col-1-<i>.bin.
  for (size_t i = 0; i < 5; ++i) {
    const char* names[] = {"name", "price", "score", "tags", "flag"};
    const std::string out = dir.path() + "/c.bin";
    ASSERT_TRUE(t.column(names[i])->save(out));
    EXPECT_EQ(readAll(out), readAll(golden + "/col-1-" + std::to_string(i) + ".bin")) << names[i];
  }
}

TEST(FilterIndex, BuildOverExistingRowsEqualsIncrementalMaintenance) {
  // Same writes, one index built afterwards and one maintained throughout: identical postings.
  ScalarTable built, kept;
  for (ScalarTable* t : {&built, &kept}) {
    ASSERT_TRUE(t->addColumn("k", ColumnType::String, true));
    ASSERT_TRUE(t->addColumn("n", ColumnType::Int64, true));
    ASSERT_TRUE(t->addColumn("d", ColumnType::ArrayDouble, true));
  }
  for (const char* c : {"k", "n", "d"}) ASSERT_TRUE(kept.createIndex(c, {}));
  std::mt19937 rng(3);
  for (int i = 0; i < 20000; ++i) {
    // 20000 steps over 2000 rows, so most rows are rewritten many times before the late index
    // build.
    uint32_t row = rng() % 2000;
    std::string k = "k" + std::to_string(rng() % 50);
    // 3000 possible values over 2000 rows, so most values have a single row. This exercises the
    // single-row form of Rows.
    int64_t n = static_cast<int64_t>(rng() % 3000) - 1500;  // mostly one row per value
    // Every array also holds -0.0, which later gives a zero match in every written row.
    std::vector<double> d{static_cast<double>(rng() % 20), -0.0};
    // One step in ten clears the row in both tables instead of writing it.
    const bool retire = rng() % 10 == 0;
    for (ScalarTable* t : {&built, &kept}) {
      if (retire) {
        t->clearRow(row);
        continue;
      }
      ASSERT_TRUE(t->set(row, "k", std::string_view(k)));
      ASSERT_TRUE(t->set(row, "n", n));
      ASSERT_TRUE(t->set(row, "d", std::span<const double>(d)));
    }
  }
  // These indexes are built only after every write, over the rows already present.
  for (const char* c : {"k", "n", "d"}) ASSERT_TRUE(built.createIndex(c, {}));
  // A Rows result either holds a bitmap, or a single row flagged by has_single, or both; merging
  // them gives one list to compare.
  auto asVector = [](const InvertedIndex::Rows& r) {
    std::vector<uint32_t> v;
    if (r.bitmap) v.assign(r.bitmap->begin(), r.bitmap->end());
    if (r.has_single) v.push_back(r.single);
    return v;
  };
  for (const char* c : {"k", "n", "d"}) {
    const InvertedIndex* a = built.index(c);
    const InvertedIndex* b = kept.index(c);
    EXPECT_EQ(a->distinctKeys(), b->distinctKeys()) << c;
    // Strings are keyed by dictionary code (both tables saw the same writes, so the same codes).
    std::vector<uint64_t> keys = a->sortedKeys()->keys;
    // For the string column, the codes with live references are appended. The combined key list
    // must count exactly distinctKeys.
    if (std::string(c) == "k") {
      const StringDict& dict = built.column(c)->dict();
      for (uint32_t code = 0; code < dict.capacity(); ++code)
        if (dict.refs(code)) keys.push_back(code);
    }
    ASSERT_EQ(keys.size(), a->distinctKeys()) << c;
    for (uint64_t key : keys) {
      auto rows = asVector(a->rows(key));
      // Every key must have at least one row. Both indexes must agree, and find must return the
      // same rows as rows.
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows, asVector(b->rows(key))) << c << " key " << key;
      const roaring::Roaring* bm = b->find(key);
      ASSERT_NE(bm, nullptr);
      EXPECT_EQ(std::vector<uint32_t>(bm->begin(), bm->end()), rows);
    }
  }
  // -0 and +0 share one key; the index answers zero-equality for rows written with -0.
  auto zero = built.compile("d = 0");
  roaring::Roaring live;
  live.addRange(0, 2000);
  ASSERT_TRUE(zero);
  EXPECT_EQ(built.evaluate(*zero, live).cardinality(),
            built.evaluate(*built.compile("d is not null"), live).cardinality());
}

// Tables with thousands of columns look names up through maps that adding, indexing and
// dropping columns keep in step with the slots.
TEST(ScalarTableNames, ManyColumnsStayAddressableThroughAddIndexAndDrop) {
  ScalarTable t;
  constexpr int kCols = 3000;
  for (int c = 0; c < kCols; ++c)
    ASSERT_TRUE(t.addColumn("c" + std::to_string(c), ColumnType::Int64, true));
  // A second column with an existing name is refused.
  EXPECT_FALSE(t.addColumn("c17", ColumnType::Int64, true));
  // Even-numbered columns are indexed. Then c0's index and the whole column c1 are dropped, which
  // leaves 2999 catalog entries.
  for (int c = 0; c < kCols; c += 2) ASSERT_TRUE(t.createIndex("c" + std::to_string(c), {}));
  ASSERT_TRUE(t.dropIndex("c0"));
  ASSERT_TRUE(t.dropColumn("c1"));
  for (uint32_t n = 0; n < 4; ++n)
    for (int c : {0, 2, 2999, 1500}) ASSERT_TRUE(t.set(n, "c" + std::to_string(c), int64_t{c + n}));
  EXPECT_FALSE(t.set(0, "c1", int64_t{1}));
  EXPECT_EQ(t.column("c1"), nullptr);
  ASSERT_EQ(t.catalog().entries().size(), static_cast<size_t>(kCols - 1));
  for (int c : {0, 2, 1500, 2999}) {
    const std::string name = "c" + std::to_string(c);
    auto slot = t.catalog().find(name);
    ASSERT_TRUE(slot.has_value()) << name;
    EXPECT_EQ(t.catalog().entries()[*slot].name, name);
    // Only even columns other than c0 should still report an index.
    EXPECT_EQ(t.catalog().entries()[*slot].indexed, c != 0 && c % 2 == 0) << name;
    // The binding at the catalog slot must point to the same column and index objects that lookup
    // by name returns.
    EXPECT_EQ(t.bindings()[*slot].column, t.column(name)) << name;
    EXPECT_EQ(t.bindings()[*slot].index, t.index(name)) << name;
  }
  auto p = t.compile("c2999 = 3001 or c1500 = 1500 or c0 = 3");
  ASSERT_TRUE(p) << p.error().message;
  roaring::Roaring live;
  for (uint32_t n = 0; n < 4; ++n) live.add(n);
  EXPECT_EQ(t.evaluate(*p, live).cardinality(), 3u);
}

}  // namespace
}  // namespace zvec::filter
