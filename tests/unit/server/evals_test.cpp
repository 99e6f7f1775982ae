// Evaluation metrics (NDCG, overlap, id extraction, the regression rule) and the store of sets
// and run histories, including what a failed write leaves behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <string>
#include <vector>

#include "engine/local_test_fixture.h"
#include "fsx.h"
#include "server/evals/run.h"
#include "server/evals/store.h"
#include "store/zvec_c.h"

namespace kvl::server::evals {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string_view>;

// Parses text into the arena and, on failure, records a non-fatal failure tagged with the text and
// returns JSON null so the caller can go on. The result lives in the arena, so the arena must
// outlive it; as a later test notes, the tree also points into the text.
json::Value parse(std::pmr::memory_resource& arena, std::string_view text) {
  auto v = json::parse(arena, text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::null();
}

// Copies the serialized form into an owned std::string, so the result stays readable after the
// arena is gone.
std::string text(std::pmr::memory_resource& arena, const json::Value& v) {
  return std::string(json::stringify(arena, v).value());
}

// ---- metrics -----------------------------------------------------------------------------

TEST(EvalsNdcg, GradesRanksAndUndefinedCases) {
  // The discount at rank 2 is 1/log2(2+1), and rank 1's discount is 1/log2(2) = 1. The expected
  // values below are built from these two discounts.
  const double inv_log3 = 1.0 / std::log2(3.0);
  struct Case {
    const char* what;
    Ids ranked;
    const char* judgments;
    std::optional<double> want;
  };
  // Gains are 2^grade - 1, so a grade of 2 gains 3 and a grade of 1 gains 1. For "two grades
  // swapped", ranking b,a gives DCG 1 + 3/log2 3, while the ideal a,b gives 3 + 1/log2 3, and NDCG
  // is their ratio. For "the one relevant id second", a's gain of 7 sits at rank 2, giving
  // 7·inv_log3 over an ideal of 7.
  const Case cases[] = {
      {"perfect order; a text grade is no grade", {"a"}, R"({"a":3,"b":"high"})", 1.0},
      {"the one relevant id second", {"x", "a"}, R"({"a":3,"b":"high"})", inv_log3},
      {"two grades in the ideal order", {"a", "b"}, R"({"a":2,"b":1})", 1.0},
      {"two grades swapped",
       {"b", "a"},
       R"({"a":2,"b":1})",
       (1.0 + 3.0 * inv_log3) / (3.0 + 1.0 * inv_log3)},
      {"float grades count", {"a"}, R"({"a":1.5})", 1.0},
      {"only grade 0: ideal DCG is 0", {"a"}, R"({"a":0})", std::nullopt},
      {"no numeric grade at all", {"a"}, R"({"a":"3","b":null,"c":true})", std::nullopt},
      {"empty judgments", {"a"}, R"({})", std::nullopt},
      {"not an object", {"a"}, R"([1])", std::nullopt},
      {"nothing relevant found", {"x", "y"}, R"({"a":1})", 0.0},
      {"nothing found at all", {}, R"({"a":1})", 0.0},
      // 2^5000 - 1 is not finite: that grade is dropped, from the ranking and the ideal alike.
      {"a huge grade is no grade", {"a", "b"}, R"({"a":5000,"b":1})", inv_log3},
      {"a grade beyond double range is no grade", {"b"}, R"({"a":1e400,"b":1})", 1.0},
      // Gains that are finite one by one may still overflow once summed.
      {"sums that overflow are left out",
       {"a", "b", "c"},
       R"({"a":1023,"b":1023,"c":1023})",
       std::nullopt},
      {"only the first 10 ranks count",
       {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "a"},
       R"({"a":1})",
       0.0},
  };
  // Each case gets a fresh arena, so parsed judgments never outlive their case. An empty want
  // means ndcgAtK must report the score as undefined rather than 0.
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    const auto got = ndcgAtK(c.ranked, parse(arena, c.judgments));
    // The assert ends the test at the first case whose definedness differs, so *got is never read
    // when it is empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (c.want) {
      // A small absolute tolerance absorbs rounding from log2 and from the order of summation.
      EXPECT_NEAR(*got, *c.want, 1e-12) << c.what;
    }
  }
}

// A negative grade yields a negative gain. Ranking b then a is already the ideal order, because
// b's gain of 1 beats a's gain of -0.5, so the ratio is exactly 1.
TEST(EvalsNdcg, NegativeGradesAreUsedAsGiven) {
  std::pmr::monotonic_buffer_resource arena;
  // Gains: a -> 2^-1 - 1 = -0.5, b -> 1. Ideal: 1 + (-0.5)/log2(3).
  const auto got = ndcgAtK(Ids{"b", "a"}, parse(arena, R"({"a":-1,"b":1})"));
  ASSERT_TRUE(got);
  EXPECT_NEAR(*got, 1.0, 1e-12);
}

// overlapAtK compares only the first ten ids of each list. The cases show the shared count is
// divided by the longer truncated length: {"a","b","c"} against {"c","d"} shares one id out of 3,
// giving 1/3. Two empty lists count as full agreement, and exactly one empty list counts as none.
TEST(EvalsOverlap, TopTenAgreement) {
  // The two lists differ only at places 11 and 12, which lie past the compared prefix.
  const Ids twelve = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"};
  const Ids twelve_other_tail = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "x", "y"};
  struct Case {
    const char* what;
    Ids a, b;
    double want;
  };
  const Case cases[] = {
      {"both empty", {}, {}, 1.0},
      {"one empty", {"a"}, {}, 0.0},
      {"the other empty", {}, {"a"}, 0.0},
      {"one shared of three", {"a", "b", "c"}, {"c", "d"}, 1.0 / 3.0},
      {"same ids, other order", {"a", "b"}, {"b", "a"}, 1.0},
      {"only the first ten compared", twelve, twelve_other_tail, 1.0},
      {"longer list sets the denominator", {"a"}, {"a", "b", "c", "d"}, 0.25},
      {"a repeated id counts at each place", {"a", "a"}, {"a", "b"}, 1.0},
      {"byte-wise equality", {"A"}, {"a"}, 0.0},
  };
  // EXPECT_DOUBLE_EQ allows a few ULPs, which is enough for quotients such as 1/3.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(overlapAtK(c.a, c.b), c.want) << c.what;
}

// idsOf walks hits.hits in order and keeps only string _id values. Non-object hits, numeric ids,
// hits without _id, and answers whose shape differs give nothing.
TEST(EvalsIds, HitsInOrderSkippingWhatIsNotAnId) {
  struct Case {
    const char* answer;
    Ids want;
  };
  const Case cases[] = {
      {R"({"hits":{"hits":[{"_id":"a"},{"_id":"b"}]}})", {"a", "b"}},
      {R"({"hits":{"hits":[{"_id":"a"},7,{"_id":3},{"x":1},{"_id":"b"}]}})", {"a", "b"}},
      {R"({"hits":{"hits":[]}})", {}},
      {R"({"hits":{"total":1}})", {}},
      {R"({"hits":[{"_id":"a"}]})", {}},
      {R"({"error":"x"})", {}},
      {R"([1,2])", {}},
      {R"("text")", {}},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    // The returned views point into the parsed tree, so they are compared while this iteration's
    // arena is still alive.
    const auto got = idsOf(arena, parse(arena, c.answer));
    EXPECT_EQ(Ids(got.begin(), got.end()), c.want) << c.answer;
  }
}

// A metric regresses when it falls by more than 0.05 from the previous summary: 0.80 to 0.76 drops
// 0.04 and passes, while 0.80 to 0.74 drops 0.06 and is reported. The cases show only the overlap
// and NDCG averages are checked, overlap first, whatever the key order in either summary.
TEST(EvalsRegressions, DropsOfMoreThanFiveHundredthsOnly) {
  struct Case {
    const char* what;
    const char* previous;  // nullptr: no previous run
    const char* current;
    std::vector<std::string_view> metrics;
  };
  const Case cases[] = {
      {"no previous run", nullptr, R"({"avg_ndcg_at_10":0.1})", {}},
      {"0.80 to 0.76 is within bounds",
       R"({"avg_ndcg_at_10":0.8})",
       R"({"avg_ndcg_at_10":0.76})",
       {}},
      {"0.80 to 0.74 is a regression",
       R"({"avg_ndcg_at_10":0.8})",
       R"({"avg_ndcg_at_10":0.74})",
       {"avg_ndcg_at_10"}},
      {"an integer previous value counts",
       R"({"avg_overlap_at_10":1})",
       R"({"avg_overlap_at_10":0.5})",
       {"avg_overlap_at_10"}},
      {"overlap first, then ndcg",
       R"({"avg_ndcg_at_10":1,"avg_overlap_at_10":1})",
       R"({"avg_overlap_at_10":0.1,"avg_ndcg_at_10":0.1})",
       {"avg_overlap_at_10", "avg_ndcg_at_10"}},
      {"a rise is no regression", R"({"avg_ndcg_at_10":0.2})", R"({"avg_ndcg_at_10":0.9})", {}},
      {"missing now: not compared", R"({"avg_overlap_at_10":1})", R"({"queries":1})", {}},
      {"missing before: not compared", R"({"queries":1})", R"({"avg_overlap_at_10":0})", {}},
      {"a text value before: not compared",
       R"({"avg_ndcg_at_10":"0.9"})",
       R"({"avg_ndcg_at_10":0.1})",
       {}},
      {"latency and top-1 never regress",
       R"({"avg_latency_ms":1,"top1_match_rate":1,"avg_baseline_latency_ms":1})",
       R"({"avg_latency_ms":100,"top1_match_rate":0,"avg_baseline_latency_ms":100})",
       {}},
      {"a previous summary that is no object", R"([0.9])", R"({"avg_ndcg_at_10":0.1})", {}},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource arena;
    // An empty optional means there was no previous run, which differs from a previous summary
    // that is present but not an object.
    std::optional<json::Value> prev;
    if (c.previous != nullptr) prev = parse(arena, c.previous);
    const auto got = regressions(arena, prev, parse(arena, c.current));
    std::vector<std::string_view> names;
    for (const Regression& r : got) names.push_back(r.metric);
    EXPECT_EQ(names, c.metrics) << c.what;
  }
  // Beyond the metric names, this checks that a Regression carries both the previous and the
  // current value.
  std::pmr::monotonic_buffer_resource arena;
  const auto got = regressions(arena, parse(arena, R"({"avg_ndcg_at_10":0.8})"),
                               parse(arena, R"({"avg_ndcg_at_10":0.74})"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].previous, 0.8);
  EXPECT_DOUBLE_EQ(got[0].current, 0.74);
}

// ---- the store ---------------------------------------------------------------------------

class EvalStoreTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and creates the directory, so each test starts with its
  // own empty directory. A failed assert here skips the test body before path_ is ever used.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvl_evals_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/evals.json";
  }
  // The error_code overload keeps teardown from throwing if the directory is already gone.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Binary mode keeps the bytes exact for comparison with JSON text, and a missing file reads as
  // an empty string.
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The temporary stream is flushed and closed at the end of this statement.
  static void write(const std::string& p, std::string_view t) {
    std::ofstream(p, std::ios::binary) << t;
  }
  // Lists the copies the store makes when it moves an unusable evals.json aside into the same
  // directory.
  std::vector<std::string> corruptCopies() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with("evals.json.corrupt-"))
        out.push_back(e.path().string());
    return out;
  }
  // An ASSERT in a void helper returns only from the helper: the calling test records the failure
  // and keeps going.
  void put(Store& s, std::string_view name, std::string_view set) {
    std::pmr::monotonic_buffer_resource arena;
    ASSERT_TRUE(s.putSet(arena, name, parse(arena, set)));
  }
  void append(Store& s, std::string_view name, std::string_view entry) {
    std::pmr::monotonic_buffer_resource arena;
    ASSERT_TRUE(s.appendRun(arena, name, parse(arena, entry)));
  }
  // As the cases below show, each set lists as {name, queries}, where queries is the length of its
  // queries array, or 0 when that field is not an array.
  std::string list(Store& s) {
    std::pmr::monotonic_buffer_resource arena;
    return text(arena, s.listSets(arena));
  }

  std::string dir_, path_;
};

TEST_F(EvalStoreTest, SetsAndHistoryKeepTheirOrderAndPlace) {
  // Opening a path with no file gives an empty store and creates nothing on disk until the first
  // change.
  auto s = Store::init(path_);
  EXPECT_EQ(list(*s), "[]");
  EXPECT_FALSE(fs::exists(path_)) << "nothing is written before the first change";

  put(*s, "s1", R"({"queries":[{"id":"q"}],"note":"x"})");
  // The file is compact JSON with keys in insertion order, and it has no "runs" key until a run is
  // appended.
  EXPECT_EQ(read(path_), R"({"sets":{"s1":{"queries":[{"id":"q"}],"note":"x"}}})");
  // The saved file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  append(*s, "s1", R"({"ran_at_ms":1,"summary":{"queries":1}})");
  put(*s, "s2", R"({"queries":"not a list"})");
  // Replacing a set keeps its position, so s1 still comes before s2.
  put(*s, "s1", R"({"queries":[1,2,3]})");  // replaced in place, history untouched
  EXPECT_EQ(read(path_), R"({"sets":{"s1":{"queries":[1,2,3]},"s2":{"queries":"not a list"}},)"
                         R"("runs":{"s1":[{"ran_at_ms":1,"summary":{"queries":1}}]}})");
  EXPECT_EQ(list(*s), R"([{"name":"s1","queries":3},{"name":"s2","queries":0}])");

  std::pmr::monotonic_buffer_resource arena;
  EXPECT_EQ(text(arena, s->getSet(arena, "s2").value()), R"({"queries":"not a list"})");
  EXPECT_FALSE(s->getSet(arena, "s3"));
  // lastRun returns the summary of the newest entry, not the whole entry with its ran_at_ms.
  EXPECT_EQ(text(arena, s->lastRun(arena, "s1").value()), R"({"queries":1})");
  EXPECT_FALSE(s->lastRun(arena, "s2"));

  // Reopened from the file, the store reads back the same.
  auto again = Store::init(path_);
  EXPECT_EQ(list(*again), list(*s));
  EXPECT_EQ(text(arena, again->lastRun(arena, "s1").value()), R"({"queries":1})");
}

// The golden file sits next to this source file. It checks the byte-for-byte output and that the
// same bytes read back without being set aside as corrupt.
TEST_F(EvalStoreTest, WritesAndReadsTheGoldenFile) {
  const std::string golden =
      read((fs::path(__FILE__).parent_path() / "golden" / "evals.json").string());
  ASSERT_FALSE(golden.empty());
  auto s = Store::init(path_);
  put(*s, "smoke",
      R"({"queries":[{"id":"q1","index":"docs","request":{"query":{"match":{"title":"hello"}}},)"
      R"("judgments":{"d1":3,"d2":1}}]})");
  append(*s, "smoke",
         R"({"ran_at_ms":1700000000000,"summary":{"queries":1,"avg_latency_ms":1.5,)"
         R"("avg_ndcg_at_10":0.75}})");
  EXPECT_EQ(read(path_), golden);

  // Removing the file and rewriting it from the golden text ensures the reopened store reads the
  // golden bytes rather than its own output.
  fs::remove(path_);
  write(path_, golden);
  auto again = Store::init(path_);
  EXPECT_EQ(list(*again), R"([{"name":"smoke","queries":1}])");
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_EQ(text(arena, again->lastRun(arena, "smoke").value()),
            R"({"queries":1,"avg_latency_ms":1.5,"avg_ndcg_at_10":0.75})");
  EXPECT_TRUE(corruptCopies().empty());
}

// After 21 appends, the oldest entry alone is dropped: the front of the history has ran_at_ms 2
// and the back has 21.
TEST_F(EvalStoreTest, HistoryKeepsTheNewestTwenty) {
  auto s = Store::init(path_);
  put(*s, "s", R"({"queries":[]})");
  for (int i = 1; i <= 21; ++i)
    append(
        *s, "s",
        R"({"ran_at_ms":)" + std::to_string(i) + R"(,"summary":{"n":)" + std::to_string(i) + "}}");
  std::pmr::monotonic_buffer_resource arena;
  // The tree points into the text, so the text must outlive it.
  const std::string file = read(path_);
  const json::Value doc = parse(arena, file);
  // This assumes both the "runs" key and the "s" entry exist; the size assert below catches a
  // wrong history length.
  const json::Array& runs = json::get(*json::get(doc, "runs"), "s")->arrayRef();
  ASSERT_EQ(runs.size(), kMaxHistory);
  EXPECT_EQ(json::asI64(*json::get(runs.front(), "ran_at_ms")), 2);
  EXPECT_EQ(json::asI64(*json::get(runs.back(), "ran_at_ms")), 21);
  EXPECT_EQ(text(arena, s->lastRun(arena, "s").value()), R"({"n":21})");
}

// Under each fault plan, both calls must fail with the expected error and leave the file bytes and
// the in-memory state as they were.
TEST_F(EvalStoreTest, AFailedWriteChangesNothing) {
  auto s = Store::init(path_);
  put(*s, "kept", R"({"queries":[]})");
  append(*s, "kept", R"({"ran_at_ms":1,"summary":{}})");
  const std::string before = read(path_);
  // Two failures each: one for the set, one for the history entry.
  struct Plan {
    fsx::testing::Faults faults;
    StoreErr want;
  };
  // Failed fsyncs and failed renames both surface as NotSaved, while having no disk space surfaces
  // as NoSpace.
  const Plan plans[] = {{{.fail_fsyncs = 2}, StoreErr::NotSaved},
                        {{.fail_renames = 2}, StoreErr::NotSaved},
                        {{.disk_space = 0}, StoreErr::NoSpace}};
  for (const Plan& plan : plans) {
    std::pmr::monotonic_buffer_resource arena;
    {
      // Faults apply only within this block, so the reads and listing that follow run without
      // injected failures.
      fsx::testing::ScopedFaults faults(plan.faults);
      EXPECT_EQ(s->putSet(arena, "new", parse(arena, R"({"queries":[]})")).error(), plan.want);
      EXPECT_EQ(
          s->appendRun(arena, "kept", parse(arena, R"({"ran_at_ms":2,"summary":{}})")).error(),
          plan.want);
    }
    EXPECT_EQ(read(path_), before);
    // A failed putSet must not leave the set in memory, or later reads would serve data that was
    // never saved.
    EXPECT_FALSE(s->getSet(arena, "new")) << "a set that was not written is not served";
    EXPECT_EQ(list(*s), R"([{"name":"kept","queries":0}])");
  }
  // The next change goes through and holds only what was acknowledged.
  put(*s, "later", R"({"queries":[]})");
  // Neither the "new" set nor the run with ran_at_ms 2 appears, because both failed writes were
  // dropped from memory.
  EXPECT_EQ(read(path_), R"({"sets":{"kept":{"queries":[]},"later":{"queries":[]}},)"
                         R"("runs":{"kept":[{"ran_at_ms":1,"summary":{}}]}})");
}

// The cases are a truncated document, a top level that is not an object, an empty file, "sets"
// that is not an object, and "runs" that is not an object. Removing the earlier copies first makes
// "exactly one copy" hold for each case.
TEST_F(EvalStoreTest, AnUnusableFileIsSetAsideBeforeAnythingIsWritten) {
  const char* damaged[] = {"{\"sets\":{\"a\":", "[1,2]", "", R"({"sets":[]})", R"({"runs":5})"};
  for (const char* content : damaged) {
    for (const std::string& p : corruptCopies()) fs::remove(p);
    write(path_, content);
    // Opening the store moves the unusable file aside and starts with no sets.
    auto s = Store::init(path_);
    EXPECT_EQ(list(*s), "[]") << content;
    const auto aside = corruptCopies();
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(read(aside[0]), content);
    put(*s, "fresh", R"({"queries":[]})");
    // The new file holds nothing from the damaged text.
    EXPECT_EQ(read(path_), R"({"sets":{"fresh":{"queries":[]}}})");
    EXPECT_EQ(read(aside[0]), content) << "the unreadable text survives the change";
  }
}

// When the move aside fails, the store leaves the file where it is and refuses every write until
// the move succeeds.
TEST_F(EvalStoreTest, AFileThatCannotBeSetAsideIsNeverOverwritten) {
  write(path_, "not json");
  std::unique_ptr<Store> s;
  {
    fsx::testing::ScopedFaults faults({.fail_renames = 1});
    // The single injected rename failure is used up by init's attempt to move the file aside.
    s = Store::init(path_);
  }
  EXPECT_TRUE(corruptCopies().empty());
  {
    fsx::testing::ScopedFaults faults({.fail_renames = 1});
    std::pmr::monotonic_buffer_resource arena;
    // putSet tries the move again first, and that failure yields NotSaved before the file is
    // replaced.
    EXPECT_EQ(s->putSet(arena, "x", parse(arena, R"({"queries":[]})")).error(), StoreErr::NotSaved);
  }
  EXPECT_EQ(read(path_), "not json");
  // Once it can be moved, it is, and the change follows.
  put(*s, "x", R"({"queries":[]})");
  ASSERT_EQ(corruptCopies().size(), 1u);
  EXPECT_EQ(read(corruptCopies()[0]), "not json");
  EXPECT_EQ(read(path_), R"({"sets":{"x":{"queries":[]}}})");
}

// ---- runs ---------------------------------------------------------------------------------

class EvalRunTest : public engine::local::testutil::EngineTest {
 protected:
  // The base fixture supplies dir_, eng_, create and put. Index "docs" holds one document; the set
  // has one query that matches it, one with an unknown query type, and one aimed at an index that
  // does not exist.
  void SetUp() override {
    EngineTest::SetUp();
    create("docs");
    ASSERT_TRUE(put("docs", "a", R"({"title":"hello world","tag":"x","n":1})").has_value());
    store_ = Store::init(dir_ + "/evals.json");
    ASSERT_TRUE(store_ != nullptr);
    std::pmr::monotonic_buffer_resource arena;
    ASSERT_TRUE(store_->putSet(arena, "s", parse(arena, R"({"queries":[
      {"id":"found","index":"docs","request":{"query":{"match":{"title":"hello"}}}},
      {"id":"bad","index":"docs","request":{"query":{"no_such_query":{}}}},
      {"id":"missing","index":"nowhere","request":{"query":{"match_all":{}}}}]})")));
  }
  // Per query id: its "error" ("" when none) and whether it has a latency.
  std::vector<std::tuple<std::string, std::string, bool>> results(const json::Value& report) {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    // This assumes the report has a "results" array, and missing fields fall back to "?" and "".
    for (const json::Value& r : json::get(report, "results")->arrayRef()) {
      out.emplace_back(std::string(json::getStr(r, "id").value_or("?")),
                       std::string(json::getStr(r, "error").value_or("")),
                       json::get(r, "latency_ms").has_value());
    }
    return out;
  }
  std::unique_ptr<Store> store_;
};

// In the healthy run, queries the engine refuses report "local search errored" and still carry a
// latency. With storage query and count failing, only "found" turns into "local search failed" and
// loses its latency, while the other two report exactly as before.
TEST_F(EvalRunTest, AStoreFailureFailsTheSearchWhileRefusedSearchesError) {
  using Row = std::tuple<std::string, std::string, bool>;
  std::pmr::monotonic_buffer_resource arena;
  // The run reads set "s", which SetUp stored.
  const RunInput in{.store = *store_, .engine = *eng_, .set_name = "s"};
  auto healthy = run(arena, in);
  ASSERT_TRUE(healthy.has_value());
  EXPECT_EQ(results(*healthy), (std::vector<Row>{{"found", "", true},
                                                 {"bad", "local search errored", true},
                                                 {"missing", "local search errored", true}}));

  // Starts from the library's real function table and overrides only the two entries the search
  // path calls; ScopedApi installs the table for the rest of this test's scope.
  store::Api failing = store::libraryApi();
  failing.zvec_collection_query = [](zvec_collection_t*, const zvec_vector_query_t*, zvec_doc_t***,
                                     size_t*) { return ZVEC_INTERNAL; };
  failing.zvec_collection_count = [](zvec_collection_t*, const zvec_vector_query_t*, uint64_t,
                                     uint64_t*) { return ZVEC_INTERNAL; };
  store::testing::ScopedApi scoped(failing);
  auto broken = run(arena, in);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(results(*broken), (std::vector<Row>{{"found", "local search failed", false},
                                                {"bad", "local search errored", true},
                                                {"missing", "local search errored", true}}));
  // Every searched query is counted; only answered ones add to the latency.
  EXPECT_EQ(json::asI64(*json::get(*json::get(*broken, "summary"), "queries")), 3);
}

}  // namespace
}  // namespace kvl::server::evals
