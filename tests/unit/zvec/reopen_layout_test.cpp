// Reopening from flushed files: plain string columns (views into their mapped file), the
// full-text index served from its mapped file, and segment files in either layout. Each test
// holds the reopened state against a reference that never went through a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capi_test_helpers.h"
#include "filter/fileio.h"
#include "filter/table.h"
#include "fts/fts.h"
#include "storage/collection.h"
#include "storage/files.h"

namespace fs = std::filesystem;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<uint32_t> rowsOf(const roaring::Roaring& r) {
  return {r.begin(), r.end()};
}

// ----------------------------------------------------------------------------------------------
// Plain string columns

using zvec::filter::Column;
using zvec::filter::ColumnType;
using zvec::filter::Errc;
using zvec::filter::ScalarTable;

// 300 rows: "body" holds mostly distinct texts (a few repeats, every 7th row null), "tag" eight
// values and an inverted index.
void fill(ScalarTable& t, uint32_t from, uint32_t to) {
  for (uint32_t n = from; n < to; ++n) {
    std::string body = n % 50 == 0 ? "same text" : "doc " + std::to_string(n) + " about x";
    if (n % 7 == 0)
      ASSERT_TRUE(t.set(n, "body", std::monostate{}));
    else
      ASSERT_TRUE(t.set(n, "body", std::string_view(body)));
    std::string tag = "t" + std::to_string(n % 8);
    ASSERT_TRUE(t.set(n, "tag", std::string_view(tag)));
  }
}

ScalarTable makeTable() {
  ScalarTable t;
  EXPECT_TRUE(t.addColumn("body", ColumnType::String, true));
  EXPECT_TRUE(t.addColumn("tag", ColumnType::String, true));
  EXPECT_TRUE(t.createIndex("tag", {}));
  return t;
}

const char* const kFilters[] = {
    "body = 'doc 12 about x'",
    "body = 'same text'",
    "body != 'same text'",
    "body in ('doc 1 about x', 'same text', 'absent')",
    "body not in ('same text')",
    "body like 'doc 1%'",
    "body like '%9 about _'",
    "body > 'doc 5' and body < 'doc 6'",
    "body is null",
    "body is not null and tag = 't3'",
    "tag in ('t1', 't2') and body like '%0 about x'",
};

void expectSameAnswers(const ScalarTable& got, const ScalarTable& want, uint32_t rows) {
  roaring::Roaring live;
  live.addRange(0, rows);
  for (const char* f : kFilters) {
    auto pg = got.compile(f);
    auto pw = want.compile(f);
    ASSERT_TRUE(pg && pw) << f;
    EXPECT_EQ(rowsOf(got.evaluate(*pg, live)), rowsOf(want.evaluate(*pw, live))) << f;
    // The single-row path (used on small candidate sets) agrees with the bulk one.
    for (uint32_t n : {0u, 1u, 12u, 50u, rows - 1})
      EXPECT_EQ(got.matches(*pg, n), want.matches(*pw, n)) << f << " row " << n;
  }
  for (uint32_t n = 0; n < rows; ++n)
    ASSERT_EQ(got.column("body")->getString(n), want.column("body")->getString(n)) << n;
}

TEST(ReopenPlainColumn, RoundTripFiltersAndLaterWrites) {
  zvec_test::TempDir dir;
  ScalarTable ref = makeTable();
  fill(ref, 0, 300);
  ASSERT_TRUE(ref.save(dir.path()));

  ScalarTable t;
  ASSERT_TRUE(t.load(dir.path()));
  // The distinct texts load plain; the indexed keyword column keeps its dictionary.
  EXPECT_TRUE(t.column("body")->plain());
  EXPECT_FALSE(t.column("tag")->plain());
  expectSameAnswers(t, ref, 300);

  // Writes after the load: new rows, a retired row, a rewritten loaded row (which moves the
  // mapped rows into memory) -- the same on both sides.
  for (ScalarTable* s : {&t, &ref}) {
    fill(*s, 300, 400);
    s->clearRow(12);
    ASSERT_TRUE(s->set(5, "body", std::string_view("rewritten 5")));
    ASSERT_TRUE(s->set(320, "body", std::string_view("rewritten 320")));
  }
  EXPECT_TRUE(t.column("body")->plain());
  expectSameAnswers(t, ref, 400);

  // Saved again (plain to plain) and loaded: still the same.
  ASSERT_TRUE(t.save(dir.path()));
  ScalarTable again;
  ASSERT_TRUE(again.load(dir.path()));
  EXPECT_TRUE(again.column("body")->plain());
  expectSameAnswers(again, ref, 400);

  // An index over a plain column turns it back into a dictionary and answers alike.
  ASSERT_TRUE(again.createIndex("body", {}));
  EXPECT_FALSE(again.column("body")->plain());
  expectSameAnswers(again, ref, 400);
}

// A column filled in memory goes plain once its texts prove mostly distinct, without a save,
// and answers exactly as a dictionary-coded twin (kept so by an index) does; texts that repeat
// keep their dictionary.
TEST(ReopenPlainColumn, DistinctTextsGoPlainWhileWritten) {
  zvec_test::TempDir dir;
  constexpr uint32_t kRows = 3000;
  ScalarTable t = makeTable();
  ScalarTable ref = makeTable();
  ASSERT_TRUE(ref.createIndex("body", {}));
  ASSERT_TRUE(t.addColumn("kind", ColumnType::String, true));
  fill(t, 0, kRows);
  fill(ref, 0, kRows);
  for (uint32_t n = 0; n < kRows; ++n) {
    const std::string kind = "k" + std::to_string(n % 5);
    ASSERT_TRUE(t.set(n, "kind", std::string_view(kind)));
  }
  EXPECT_TRUE(t.column("body")->plain());
  EXPECT_FALSE(ref.column("body")->plain());
  EXPECT_FALSE(t.column("kind")->plain());
  EXPECT_EQ(t.column("kind")->getString(7), "k2");
  expectSameAnswers(t, ref, kRows);

  for (ScalarTable* s : {&t, &ref}) {
    fill(*s, kRows, kRows + 100);
    s->clearRow(12);
    ASSERT_TRUE(s->set(5, "body", std::string_view("rewritten 5")));
    ASSERT_TRUE(s->set(40, "body", std::monostate{}));
  }
  expectSameAnswers(t, ref, kRows + 100);

  ASSERT_TRUE(t.save(dir.path()));
  ScalarTable back;
  ASSERT_TRUE(back.load(dir.path()));
  EXPECT_TRUE(back.column("body")->plain());
  expectSameAnswers(back, ref, kRows + 100);
  ASSERT_TRUE(back.createIndex("body", {}));
  EXPECT_FALSE(back.column("body")->plain());
  expectSameAnswers(back, ref, kRows + 100);
}

TEST(ReopenPlainColumn, FewOrRepeatedTextsKeepTheDictionaryLayout) {
  zvec_test::TempDir dir;
  const std::string path = dir.path() + "/c.bin";
  struct Case {
    const char* what;
    uint32_t rows;
    uint32_t distinct;
    bool plain;
  } cases[] = {
      {"few rows", 20, 20, false},
      {"repeats", 400, 8, false},
      {"mostly distinct", 400, 400, true},
  };
  for (const Case& c : cases) {
    Column col(ColumnType::String, true);
    for (uint32_t n = 0; n < c.rows; ++n) col.setString(n, "v" + std::to_string(n % c.distinct));
    ASSERT_TRUE(col.save(path, /*allow_plain=*/true));
    auto back = Column::load(path);
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back->plain(), c.plain) << c.what;
    EXPECT_EQ(back->getString(c.rows - 1), col.getString(c.rows - 1)) << c.what;
  }
}

TEST(ReopenPlainColumn, OffsetsThatLeaveTheFileAreCorruption) {
  zvec_test::TempDir dir;
  const std::string path = dir.path() + "/c.bin";
  Column col(ColumnType::String, true);
  for (uint32_t n = 0; n < 100; ++n) col.setString(n, "text " + std::to_string(n));
  ASSERT_TRUE(col.save(path, true));
  const std::string good = readAll(path);
  // Header 28 bytes, two presence words, then 101 offsets.
  const size_t offsets_at = 28 + 2 * 8;
  auto resealed = [&](size_t at, uint64_t value) {
    std::string bad = good.substr(0, good.size() - 8);
    std::memcpy(bad.data() + at, &value, 8);
    zvec::filter::io::seal(bad);
    return bad;
  };
  const std::pair<const char*, std::string> cases[] = {
      {"falling offset", resealed(offsets_at + 50 * 8, 3)},
      {"end past the bytes", resealed(offsets_at + 100 * 8, 1u << 30)},
      {"first offset not zero", resealed(offsets_at, 1)},
  };
  for (const auto& [what, bytes] : cases) {
    writeAll(path, bytes);
    auto r = Column::load(path);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().code, Errc::Corruption) << what;
  }
}

// The checksum of a plain column can wait until a row of it is wanted; a damaged file is still
// never served: the first reader gets the repair's column, or no values at all without one.
TEST(ReopenPlainColumn, DeferredChecksumRefusesADamagedFileBeforeItsRowsAreRead) {
  zvec_test::TempDir dir;
  ScalarTable ref = makeTable();
  fill(ref, 0, 300);
  ASSERT_TRUE(ref.save(dir.path()));
  std::string body_file;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("col-") && name.ends_with("-0.bin")) body_file = e.path().string();
  }
  ASSERT_FALSE(body_file.empty());
  const std::string good = readAll(body_file);

  {  // Intact: served as loaded, nothing reported.
    ScalarTable t;
    ASSERT_TRUE(t.load(dir.path(), /*defer_checksums=*/true));
    expectSameAnswers(t, ref, 300);
    EXPECT_TRUE(t.deferredFailures().empty());
  }

  std::string bad = good;
  const size_t at = bad.find("doc 123 about x");
  ASSERT_NE(at, std::string::npos);
  bad[at + 4] = '9';  // "doc 923 about x": plausible text, wrong checksum
  writeAll(body_file, bad);
  EXPECT_EQ(ScalarTable().load(dir.path()).error().code, Errc::Corruption);  // checked up front

  // Each way of reaching the rows first meets the check.
  const std::function<void(ScalarTable&)> first_reads[] = {
      [](ScalarTable& t) { (void)t.column("body"); },
      [](ScalarTable& t) {
        roaring::Roaring live;
        live.addRange(0, 300);
        (void)t.evaluate(*t.compile("body = 'doc 923 about x'"), live);
      },
      [](ScalarTable& t) { t.clearRow(299); },
      [](ScalarTable& t) { ASSERT_TRUE(t.set(1, "body", std::string_view("x"))); },
  };
  for (const auto& first : first_reads) {
    ScalarTable t;
    ASSERT_TRUE(t.load(dir.path(), /*defer_checksums=*/true));
    int repairs = 0;
    t.repairWith([&](std::string_view name) -> zvec::filter::Result<Column> {
      ++repairs;
      EXPECT_EQ(name, "body");
      ScalarTable copy = makeTable();
      fill(copy, 0, 300);
      return copy.takeColumn("body");
    });
    first(t);
    EXPECT_EQ(repairs, 1);
    ASSERT_EQ(t.deferredFailures().size(), 1u);
    EXPECT_NE(t.deferredFailures()[0].find(body_file), std::string::npos);
    EXPECT_EQ(t.column("body")->getString(123), "doc 123 about x");
  }
  {  // A repaired table answers as the reference.
    ScalarTable t;
    ASSERT_TRUE(t.load(dir.path(), /*defer_checksums=*/true));
    t.repairWith([&](std::string_view) -> zvec::filter::Result<Column> {
      ScalarTable copy = makeTable();
      fill(copy, 0, 300);
      return copy.takeColumn("body");
    });
    expectSameAnswers(t, ref, 300);
  }
  {  // Without a repair the damaged rows are not served: the column reads as null.
    ScalarTable t;
    ASSERT_TRUE(t.load(dir.path(), /*defer_checksums=*/true));
    roaring::Roaring live;
    live.addRange(0, 300);
    EXPECT_TRUE(t.evaluate(*t.compile("body = 'doc 923 about x'"), live).isEmpty());
    EXPECT_FALSE(t.column("body")->getString(123));
    EXPECT_EQ(t.column("tag")->getString(3), "t3");
  }
}

// An index can wait until it is first wanted: read then, or rebuilt from its column when its
// file turns out damaged; whatever reaches it first, the answers are those of the reference.
TEST(ReopenIndex, DeferredIndexIsReadOnFirstUseOrRebuiltFromItsColumn) {
  zvec_test::TempDir dir;
  ScalarTable ref = makeTable();
  fill(ref, 0, 300);
  ASSERT_TRUE(ref.save(dir.path()));
  std::string idx_file;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("idx-")) idx_file = e.path().string();
  ASSERT_FALSE(idx_file.empty());
  const std::string good = readAll(idx_file);
  const std::string bad = [&] {
    std::string b = good;
    b[b.size() / 2] ^= 0x10;
    return b;
  }();

  roaring::Roaring live;
  live.addRange(0, 300);
  const std::function<void(ScalarTable&)> first_uses[] = {
      [&](ScalarTable& t) { (void)t.evaluate(*t.compile("tag = 't3'"), live); },
      [](ScalarTable& t) { EXPECT_EQ(t.index("tag")->rows(0).cardinality() > 0, true); },
      [](ScalarTable& t) { t.clearRow(299); },
      [](ScalarTable& t) { ASSERT_TRUE(t.set(3, "tag", std::string_view("t5"))); },
      [](ScalarTable& t) { ASSERT_TRUE(t.dropIndex("tag")); },
      [&](ScalarTable& t) {  // readers meeting the first use together
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i)
          readers.emplace_back([&] {
            EXPECT_EQ(t.evaluate(*t.compile("tag in ('t1', 't2')"), live).cardinality(), 76u);
          });
        for (auto& r : readers) r.join();
      },
  };
  for (const std::string* file : {&good, &bad}) {
    writeAll(idx_file, *file);
    if (file == &bad) {
      EXPECT_EQ(ScalarTable().load(dir.path()).error().code, Errc::Corruption);  // read up front
    }
    for (size_t i = 0; i < std::size(first_uses); ++i) {
      ScalarTable t;
      ASSERT_TRUE(t.load(dir.path(), /*defer_checksums=*/true));
      EXPECT_EQ(t.hasIndex("tag"), true);
      ScalarTable want = makeTable();
      fill(want, 0, 300);
      first_uses[i](t);
      first_uses[i](want);
      expectSameAnswers(t, want, 300);
      // Later writes keep the index in step.
      for (ScalarTable* s : {&t, &want}) {
        fill(*s, 300, 320);
        ASSERT_TRUE(s->set(7, "tag", std::string_view("t0")));
      }
      expectSameAnswers(t, want, 320);
      const auto failures = t.deferredFailures();
      if (file == &good || i == 4) {  // a dropped index is never read
        EXPECT_TRUE(failures.empty()) << i;
      } else {
        ASSERT_EQ(failures.size(), 1u) << i;
        EXPECT_NE(failures[0].find(idx_file), std::string::npos);
      }
    }
  }
}

// ----------------------------------------------------------------------------------------------
// Full-text index served from its mapped file

using zvec::fts::AnalyzerParams;
using zvec::fts::FullTextIndex;
using zvec::fts::Hit;
using zvec::fts::Operator;

std::string docText(uint32_t d, std::mt19937& rng) {
  static const char* const words[] = {"alpha", "beta",  "gamma", "delta", "eps",
                                      "zeta",  "theta", "iota",  "kappa", "lambda"};
  std::string s;
  for (int i = 0; i < 6; ++i) s += std::string(words[rng() % 10]) + " ";
  return s + "w" + std::to_string(d % 300);  // many rare terms, some with full blocks
}

std::vector<std::vector<Hit>> answers(const FullTextIndex& idx, const roaring::Roaring& live) {
  std::vector<std::vector<Hit>> out;
  for (const char* q : {"alpha beta", "w17", "w5 lambda", "fresh alpha"}) {
    out.push_back(idx.searchMatch(q, Operator::or_op, live, 20));
    out.push_back(idx.searchMatch(q, Operator::and_op, live, 20));
  }
  for (const char* q : {"\"alpha beta\"", "w1*", "lamda~1", "+gamma -delta", "fres*"}) {
    auto r = idx.searchQueryString(q, live, 20);
    EXPECT_TRUE(r) << q;
    out.push_back(r ? *r : std::vector<Hit>{});
  }
  return out;
}

TEST(ReopenFullText, LoadedIndexAnswersGrowsAndSavesLikeOneNeverSaved) {
  zvec_test::TempDir dir;
  const std::string path = dir.path() + "/i.fts";
  AnalyzerParams p{"whitespace", {"lowercase"}, ""};
  auto ref = std::move(*FullTextIndex::create(p, "body"));
  std::mt19937 rng(11);
  std::vector<std::string> texts;
  for (uint32_t d = 0; d < 2000; ++d) texts.push_back(docText(d, rng));
  for (uint32_t d = 0; d < 2000; ++d) ASSERT_TRUE(ref->add(d, texts[d]));
  ASSERT_TRUE(ref->save(path));
  auto loaded = FullTextIndex::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  FullTextIndex& got = **loaded;

  roaring::Roaring live;
  live.addRange(0, 2000);
  EXPECT_EQ(answers(got, live), answers(*ref, live));

  // Later writes reach loaded terms (appends, document frequencies) and new ones.
  for (FullTextIndex* idx : {&got, ref.get()}) {
    for (uint32_t d = 2000; d < 2300; ++d)
      ASSERT_TRUE(idx->add(d, d % 3 ? texts[d - 2000] : "fresh alpha " + std::to_string(d)));
    for (uint32_t d = 0; d < 300; d += 3) idx->remove(d, texts[d]);
  }
  live.addRange(2000, 2300);
  for (uint32_t d = 0; d < 300; d += 3) live.remove(d);
  EXPECT_EQ(answers(got, live), answers(*ref, live));
  EXPECT_EQ(got.stats().terms, ref->stats().terms);
  EXPECT_EQ(got.stats().postings, ref->stats().postings);

  // Saved from the loaded state (untouched terms go out as they came in) and loaded again.
  ASSERT_TRUE(got.save(path));
  auto again = FullTextIndex::load(path);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(answers(**again, live), answers(*ref, live));
}

// The file's checksum covers everything between the 16-byte header and the checksum.
uint64_t ftsChecksum(const std::string& b) {
  return FullTextIndex::fileChecksum(std::string_view(b).substr(16, b.size() - 24));
}

TEST(ReopenFullText, MalformedPostingsBehindAValidChecksumReadAsEmpty) {
  zvec_test::TempDir dir;
  const std::string path = dir.path() + "/i.fts";
  auto idx = std::move(*FullTextIndex::create({"whitespace", {}, ""}, "body"));
  ASSERT_TRUE(idx->add(0, "keep broken"));
  ASSERT_TRUE(idx->add(1, "keep"));
  ASSERT_TRUE(idx->save(path));
  std::string bytes = readAll(path);
  // The "broken" record: text, count, live_df, last_doc, blocks, then its document bytes,
  // which become a varint that never ends.
  const size_t at = bytes.find("broken");
  ASSERT_NE(at, std::string::npos);
  size_t p = at + 6 + 12;
  uint32_t len;
  std::memcpy(&len, bytes.data() + p, 4);
  p += 4 + len;
  std::memcpy(&len, bytes.data() + p, 4);
  ASSERT_GT(len, 0u);
  std::memset(bytes.data() + p + 4, 0xFF, len);
  const uint64_t sum = ftsChecksum(bytes);
  std::memcpy(bytes.data() + bytes.size() - 8, &sum, 8);
  writeAll(path, bytes);

  auto loaded = FullTextIndex::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message;
  roaring::Roaring live;
  live.addRange(0, 2);
  EXPECT_TRUE((*loaded)->searchMatch("broken", Operator::or_op, live, 10).empty());
  EXPECT_EQ((*loaded)->searchMatch("keep", Operator::or_op, live, 10).size(), 2u);
  // The damaged term takes new postings from scratch.
  ASSERT_TRUE((*loaded)->add(2, "broken again"));
  live.add(2);
  auto hits = (*loaded)->searchMatch("broken", Operator::or_op, live, 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].doc, 2u);
}

// The stored dictionary and record offsets are used from the file as they are: forged tables
// that still pass the checksum are refused at load or lead to no term, never out of the file.
TEST(ReopenFullText, ForgedDictionaryTablesBehindAValidChecksum) {
  zvec_test::TempDir dir;
  const std::string path = dir.path() + "/i.fts";
  auto idx = std::move(*FullTextIndex::create({"whitespace", {}, ""}, "body"));
  ASSERT_TRUE(idx->add(0, "alpha beta gamma"));
  ASSERT_TRUE(idx->add(1, "beta delta"));
  ASSERT_TRUE(idx->save(path));
  const std::string good = readAll(path);
  const size_t nterms = 4, nslots = 8;
  const size_t slots_at = good.size() - 8 - nslots * 4;
  const size_t at_at = slots_at - nterms * 8;
  roaring::Roaring live;
  live.addRange(0, 2);

  // Forges `bytes` with a valid checksum and loads it.
  auto forged = [&](std::string bytes) {
    const uint64_t sum = ftsChecksum(bytes);
    std::memcpy(bytes.data() + bytes.size() - 8, &sum, 8);
    writeAll(path, bytes);
    return FullTextIndex::load(path);
  };
  auto putU64 = [](std::string& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); };
  auto putU32 = [](std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };

  struct Refused {
    const char* what;
    std::function<void(std::string&)> forge;
  };
  const Refused refused[] = {
      {"offsets out of order",
       [&](std::string& b) {
         std::string first = b.substr(at_at, 8);
         b.replace(at_at, 8, b.substr(at_at + 8, 8));
         b.replace(at_at + 8, 8, first);
       }},
      {"offset past the records", [&](std::string& b) { putU64(b, at_at + 16, good.size()); }},
      {"offset far out of the file", [&](std::string& b) { putU64(b, at_at + 24, ~0ull - 8); }},
      {"slot count not a power of two",
       [&](std::string& b) {
         // The slot count sits right after the term count, which follows the bitmap; find it
         // by its value next to the known term count.
         const std::string key = std::string("\x04\0\0\0\x08\0\0\0", 8);
         const size_t at = b.find(key);
         ASSERT_NE(at, std::string::npos);
         putU32(b, at + 4, 7);
       }},
  };
  for (const Refused& r : refused) {
    std::string bytes = good;
    r.forge(bytes);
    auto loaded = forged(bytes);
    ASSERT_FALSE(loaded) << r.what;
    EXPECT_EQ(loaded.error().code, zvec::fts::Code::Corrupt) << r.what;
  }

  // Slots naming terms that do not exist, or a table without a free slot: lookups end and find
  // nothing; a term added later gets a fresh id.
  for (uint32_t fill : {0xFFFFFFFFu, 5u}) {
    std::string bytes = good;
    for (size_t i = 0; i < nslots; ++i) putU32(bytes, slots_at + i * 4, fill);
    auto loaded = forged(bytes);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_TRUE((*loaded)->searchMatch("beta", Operator::or_op, live, 10).empty());
    ASSERT_TRUE((*loaded)->add(2, "omega"));
    live.add(2);
    EXPECT_EQ((*loaded)->searchMatch("omega", Operator::or_op, live, 10).size(), 1u);
    live.remove(2);
  }
  // The untouched file still loads and answers.
  auto loaded = forged(good);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ((*loaded)->searchMatch("beta", Operator::or_op, live, 10).size(), 2u);
}

// ----------------------------------------------------------------------------------------------
// A collection reopened from files of both segment layouts and both column layouts

using namespace zvec::storage;

Document doc(const std::string& pk, int64_t n, const std::string& text, std::vector<float> v) {
  Document d;
  d.pk = pk;
  d.has_pk = true;
  d.fields.push_back(
      {"n", ZVEC_DATA_TYPE_INT64, false, std::string(reinterpret_cast<char*>(&n), 8)});
  d.fields.push_back({"text", ZVEC_DATA_TYPE_STRING, false, text});
  if (!v.empty())
    d.fields.push_back({"v", ZVEC_DATA_TYPE_VECTOR_FP32, false,
                        std::string(reinterpret_cast<char*>(v.data()), v.size() * 4)});
  return d;
}

void upsert(Collection& c, uint32_t from, uint32_t to) {
  std::vector<Document> docs;
  for (uint32_t i = from; i < to; ++i)
    docs.push_back(doc("id" + std::to_string(i), i % 10, "entry " + std::to_string(i) + " words",
                       i % 4 ? std::vector<float>{float(i), 1} : std::vector<float>{}));
  std::vector<const Document*> ptrs;
  for (auto& d : docs) ptrs.push_back(&d);
  auto r = c.upsert(ptrs);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_EQ(r->failed, 0u);
}

struct View {
  std::vector<std::string> rows;
  std::vector<std::vector<std::string>> answers;
  bool operator==(const View&) const = default;
};

View view(Collection& c) {
  View v;
  OutputSpec all;
  all.all_scalar = true;
  all.include_vector = true;
  auto docs = c.filterQuery("", 1 << 20, all);
  EXPECT_TRUE(docs);
  for (auto& d : *docs) {
    std::string line = d->pk;
    for (auto& f : d->fields) line += "|" + f.name + "=" + (f.null ? "<null>" : f.bytes);
    v.rows.push_back(line);
  }
  auto keys = [](const zvec::Result<std::vector<DocPtr>>& r) {
    std::vector<std::string> k;
    EXPECT_TRUE(r);
    if (r)
      for (auto& d : *r) k.push_back(d->pk);
    return k;
  };
  for (const char* f : {"text = 'entry 7 words'", "text like 'entry 1%'",
                        "text in ('entry 3 words', 'entry 150 words') and n >= 0"})
    v.answers.push_back(keys(c.filterQuery(f, 1000, {})));
  SearchLeg leg;
  leg.match_string = "entry 42";
  v.answers.push_back(keys(c.search(leg, "", 5, {})));
  SearchLeg knn;
  knn.vector = {41, 1};
  v.answers.push_back(keys(c.search(knn, "", 3, {})));
  return v;
}

Schema schema() {
  Schema s;
  s.name = "t";
  ColumnDef n;
  n.name = "n";
  n.type = ZVEC_DATA_TYPE_INT64;
  IndexDef inv;
  inv.kind = ZVEC_INDEX_TYPE_INVERT;
  n.index = inv;
  ColumnDef text;
  text.name = "text";
  text.type = ZVEC_DATA_TYPE_STRING;
  IndexDef fts;
  fts.kind = ZVEC_INDEX_TYPE_FTS;
  fts.tokenizer = "standard";
  text.index = fts;
  ColumnDef v;
  v.name = "v";
  v.type = ZVEC_DATA_TYPE_VECTOR_FP32;
  v.dimension = 2;
  IndexDef flat;
  flat.kind = ZVEC_INDEX_TYPE_FLAT;
  flat.metric = ZVEC_METRIC_TYPE_L2;
  v.index = flat;
  EXPECT_TRUE(s.add(n));
  EXPECT_TRUE(s.add(text));
  EXPECT_TRUE(s.add(v));
  return s;
}

// A damaged plain column file is found when the column is first read after the reopen, and
// the column is rebuilt from the rows: every answer stays what it was.
TEST(ReopenCollection, DamagedPlainColumnIsRebuiltFromTheRows) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  View before;
  {
    auto c = Collection::create(path, schema(), {});
    ASSERT_TRUE(c) << c.error().msg;
    upsert(**c, 0, 200);
    upsert(**c, 7, 8);
    ASSERT_TRUE((*c)->remove(std::vector<std::string_view>{"id3"}));
    before = view(**c);
    ASSERT_TRUE((*c)->flush());  // the column files hold the rows (close leaves them to the log)
    ASSERT_TRUE((*c)->close());
  }
  size_t damaged = 0;
  for (const auto& e : fs::recursive_directory_iterator(path)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("col-")) continue;
    std::string bytes = readAll(e.path().string());
    uint32_t version = 0;
    std::memcpy(&version, bytes.data() + 8, 4);
    if (version != 2) continue;  // the plain layout
    const size_t at = bytes.find("entry 150 words");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 6] = '9';
    writeAll(e.path().string(), bytes);
    ++damaged;
  }
  ASSERT_EQ(damaged, 1u);
  auto c = Collection::open(path, {});
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_TRUE((*c)->openedFromFiles());
  EXPECT_EQ(view(**c), before);
  ASSERT_TRUE((*c)->close());
}

// A collection opened from files enters its ids on first use, which may be several readers at
// once under the shared lock, or a write: every id still resolves to its live version.
TEST(ReopenCollection, IdsResolveOnFirstUseAfterAReopen) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  {
    auto c = Collection::create(path, schema(), {});
    ASSERT_TRUE(c) << c.error().msg;
    upsert(**c, 0, 300);
    upsert(**c, 7, 8);  // id7 lives on under a later number
    ASSERT_TRUE((*c)->remove(std::vector<std::string_view>{"id3"}));
    ASSERT_TRUE((*c)->close());
  }
  auto fetched = [](Collection& c, const std::string& id) -> std::string {
    const std::string_view ids[] = {id};
    OutputSpec out;
    out.columns = {"text"};
    auto docs = c.fetch(ids, out);
    EXPECT_TRUE(docs);
    if (!docs || docs->empty()) return "<none>";
    EXPECT_EQ(docs->size(), 1u);
    return (*docs)[0]->pk + ":" + (*docs)[0]->fields[0].bytes;
  };
  {
    auto c = Collection::open(path, {});
    ASSERT_TRUE(c) << c.error().msg;
    ASSERT_TRUE((*c)->openedFromFiles());
    // Readers race to the first lookup.
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
      readers.emplace_back([&, t] {
        for (int i = t; i < 300; i += 4) {
          const std::string id = "id" + std::to_string(i);
          const std::string want =
              i == 3 ? "<none>" : id + ":entry " + std::to_string(i) + " words";
          if (fetched(**c, id) != want) ++wrong;
        }
      });
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    ASSERT_TRUE((*c)->close());
  }
  // A write first: replacing an id keeps one live version, and removing one finds it.
  auto c = Collection::open(path, {});
  ASSERT_TRUE(c) << c.error().msg;
  upsert(**c, 7, 9);
  ASSERT_TRUE((*c)->remove(std::vector<std::string_view>{"id10"}));
  EXPECT_EQ(*(*c)->docCount(), 298u);
  EXPECT_EQ(fetched(**c, "id7"), "id7:entry 7 words");
  EXPECT_EQ(fetched(**c, "id10"), "<none>");
  EXPECT_EQ(fetched(**c, "id299"), "id299:entry 299 words");
}

TEST(ReopenCollection, MixedLayoutsReopenAndOptimizeToTheSameState) {
  zvec_test::TempDir dir;
  const std::string path = dir.sub("c");
  View before;
  {
    auto c = Collection::create(path, schema(), {});
    ASSERT_TRUE(c) << c.error().msg;
    // First flush in the row-by-row segment layout, with too few rows for a plain column.
    setLegacySegmentsForTesting(true);
    upsert(**c, 0, 40);
    auto flushed = (*c)->flush();
    setLegacySegmentsForTesting(false);
    ASSERT_TRUE(flushed);
    // Then enough distinct texts for the plain layout, a replaced row and a deleted one.
    upsert(**c, 40, 200);
    upsert(**c, 7, 8);
    ASSERT_TRUE((*c)->remove(std::vector<std::string_view>{"id3"}));
    before = view(**c);
    ASSERT_TRUE((*c)->flush());  // the second segment, in the columnar layout
    ASSERT_TRUE((*c)->close());
  }
  {
    auto c = Collection::open(path, {});
    ASSERT_TRUE(c) << c.error().msg;
    EXPECT_TRUE((*c)->openedFromFiles());
    EXPECT_EQ((*c)->segmentCount(), 2u);
    EXPECT_EQ(view(**c), before);
    ASSERT_TRUE((*c)->optimize());
    EXPECT_EQ(view(**c), before);
    ASSERT_TRUE((*c)->close());
  }
  auto c = Collection::open(path, {});
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_TRUE((*c)->openedFromFiles());
  EXPECT_EQ((*c)->segmentCount(), 1u);
  EXPECT_EQ(view(**c), before);
  // Without the files the rows rebuild the same state.
  ASSERT_TRUE((*c)->close());
  fs::remove(path + "/MANIFEST.zvs");
  auto rebuilt = Collection::open(path, {});
  ASSERT_TRUE(rebuilt) << rebuilt.error().msg;
  EXPECT_FALSE((*rebuilt)->openedFromFiles());
  EXPECT_EQ(view(**rebuilt), before);
}

}  // namespace
