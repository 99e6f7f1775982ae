// Filter translation and the per-document evaluator must select the same documents: random
// query trees over keyword, long, double, boolean, vector and feature fields run once as a filter
// expression through the vector store and once through the evaluator over the same sources; the
// plan a delete by query would run must select the same documents too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "index/docvalues.h"
#include "index/json_fixture.h"
#include "index/mapping.h"
#include "search/dsl.h"
#include "search/fallback.h"
#include "search/filter.h"
#include "search/planner.h"
#include "store/zvec.h"

namespace kvl::search::test {
namespace {

namespace fs = std::filesystem;
namespace zv = store;

// The mapping declares the five scalar fields doc() and leaf() draw from (k, n, d, b, m), plus v
// and f, which leaves only query through exists. v has dimension 2, matching the two-element
// vector doc() stores.
constexpr std::string_view kMapping = R"({"properties":{
  "k":{"type":"keyword"},"n":{"type":"long"},"d":{"type":"double"},"b":{"type":"boolean"},
  "m":{"type":"long"},"v":{"type":"knn_vector","dimension":2},"f":{"type":"rank_features"}}})";

// Keyword values hold the store's like wildcards and its escape byte, and numeric-looking
// text that the evaluator compares as numbers ("1.0" equals "1").
const std::vector<std::string> kWords = {"a", "ab", "abc", "b",   "ba", "a%c", "a_c", "a\\c",
                                         "",  "A",  "1",   "1.0", "01", "10",  "2",   "-2.5"};
// Both numeric lists share "0" and "2", and the doubles include integral text, so generated leaf
// values often equal values stored under the other numeric type.
const std::vector<std::string> kLongs = {"-3", "0", "1", "2", "3", "7"};
const std::vector<std::string> kDoubles = {"-1.5", "0", "0.25", "2", "2.5", "1000.125"};

// Fixture owning the random generator, a JSON arena, and a collection in a fresh temporary
// directory. Its helpers turn the generator into random documents and random query trees written
// as JSON text.
class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the path is held in a mutable string. A
    // null result stops SetUp before dir_ is set.
    std::string tmpl = (fs::temp_directory_path() / "kvl-diff-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The collection is closed before the directory holding it is removed.
    coll_.close();
    fs::remove_all(dir_);
  }

  template <class T>
  const T& pick(const std::vector<T>& v) {
    // The distribution's bounds are inclusive, so v.size() - 1 is the last index drawn. Each call
    // advances the fixture's single generator.
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }
  // Draws 0..99 and compares the draw with percent, so chance(10) is true for 10 of the 100
  // equally likely draws.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

  // Builds a JSON string literal, escaping quotes and backslashes, so the word a\c is written with
  // its backslash doubled.
  static std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // A value for field `f` as JSON text, sometimes of a neighbouring type.
  std::string value(char f) {
    switch (f) {
      case 'k':
        // One keyword draw in ten gives a bare long or boolean literal instead of a string.
        if (chance(10)) return chance(50) ? pick(kLongs) : (chance(50) ? "true" : "false");
        return quoted(pick(kWords));
      case 'n':
      case 'm':
        // One draw in ten gives the text "2.0", the out-of-range 1e20, or the text "-1e19", split
        // about 2:1:1 by the nested coin flips. Otherwise 15 draws in 100 give a double.
        if (chance(10)) return chance(50) ? "\"2.0\"" : (chance(50) ? "1e20" : "\"-1e19\"");
        return chance(15) ? pick(kDoubles) : pick(kLongs);
      case 'd':
        return chance(15) ? pick(kLongs) : pick(kDoubles);
      default:
        // Boolean fields get mostly bare true or false, but one draw in five a quoted string of
        // the same word.
        return chance(80) ? (chance(50) ? "true" : "false")
                          : (chance(50) ? "\"true\"" : "\"false\"");
    }
  }

  // A value the mapping accepts as it is.
  std::string stored(char f) {
    // Unlike value(), never leaves the mapped type, so buildDoc accepts every document doc()
    // writes.
    switch (f) {
      case 'k':
        return quoted(pick(kWords));
      case 'n':
      case 'm':
        return pick(kLongs);
      case 'd':
        return pick(kDoubles);
      default:
        return chance(50) ? "true" : "false";
    }
  }

  // Each of k, n, d, b and m is left out one time in five and otherwise written as null one time
  // in ten, and v and f each appear half the time. Example: {"k":"ab","d":null,"v":[0.5,1]}.
  std::string doc() {
    std::string s = "{";
    for (char f : std::string("kndbm")) {
      if (chance(20)) continue;
      // A comma is needed only once something follows the opening brace, since earlier fields may
      // all have been skipped.
      if (s.size() > 1) s += ",";
      s += std::string("\"") + f + "\":" + (chance(10) ? "null" : stored(f));
    }
    if (chance(50)) s += std::string(s.size() > 1 ? "," : "") + "\"v\":[0.5,1]";
    if (chance(50)) s += std::string(s.size() > 1 ? "," : "") + "\"f\":{\"x\":1.5}";
    return s + "}";
  }

  // 5 draws in 100 give exists on v or f. The rest draw 0..8, where 7 and 8 fall through to a term
  // leaf, making term twice as likely as each other kind.
  std::string leaf() {
    const std::string fields = "kndbm";
    char f = fields[std::uniform_int_distribution<std::size_t>(0, fields.size() - 1)(rng_)];
    std::string name = std::string("\"") + f + "\"";
    if (chance(5))
      return std::string("{\"exists\":{\"field\":\"") + (chance(50) ? "v" : "f") + "\"}}";
    switch (std::uniform_int_distribution<int>(0, 8)(rng_)) {
      case 0:
        return "{\"terms\":{" + name + ":[" + value(f) + "," + value(f) + "]}}";
      case 1:
      case 2: {
        static const char* ops[] = {"gt", "gte", "lt", "lte"};
        // b is offset from a by 1 to 3 steps modulo 4, so the two operators always differ. For a =
        // 2 (lt) and rng_() % 3 = 2, b = (2 + 1 + 2) % 4 = 1, which is gte.
        std::size_t a = rng_() % 4, b = (a + 1 + rng_() % 3) % 4;
        std::string body = std::string("\"") + ops[a] + "\":" + value(f);
        if (chance(50)) body += std::string(",\"") + ops[b] + "\":" + value(f);
        return "{\"range\":{" + name + ":{" + body + "}}}";
      }
      case 3:
        return "{\"exists\":{\"field\":" + name + "}}";
      case 4: {
        // substr clamps to the word's length, so the empty word gives an empty prefix and "a"
        // gives "a".
        std::string p = pick(kWords).substr(0, 2);
        return "{\"prefix\":{\"k\":" + quoted(p) + "}}";
      }
      case 5: {
        static const std::vector<std::string> globs = {"a*", "*c", "a?c",  "a%*",
                                                       "?",  "*",  "a\\*", "*_*"};
        return "{\"wildcard\":{\"k\":" + quoted(pick(globs)) + "}}";
      }
      case 6:
        return chance(50) ? "{\"match_all\":{}}" : "{\"match_none\":{}}";
      default:
        break;
    }
    return "{\"term\":{" + name + ":" + value(f) + "}}";
  }

  // Builds a bool tree at most depth levels deep, where any level stops early at a leaf 35 times
  // in 100. Each clause list gets zero to two subtrees, and all four may be empty, which yields an
  // empty bool with or without minimum_should_match.
  std::string tree(int depth) {
    if (depth == 0 || chance(35)) return leaf();
    static const char* lists[] = {"must", "filter", "should", "must_not"};
    std::string s = "{\"bool\":{";
    bool first = true;
    for (const char* l : lists) {
      int n = std::uniform_int_distribution<int>(0, 2)(rng_);
      if (n == 0) continue;
      if (!first) s += ",";
      first = false;
      s += std::string("\"") + l + "\":[";
      for (int i = 0; i < n; ++i) s += (i ? "," : "") + tree(depth - 1);
      s += "]";
    }
    // first still true means minimum_should_match is the only key, so no comma precedes it.
    if (chance(30))
      s += std::string(first ? "" : ",") + "\"minimum_should_match\":" + (chance(50) ? "1" : "0");
    return s + "}}";
  }

  // With a fixed seed, every run builds the same documents and trees, so a failing body can be
  // replayed.
  std::mt19937_64 rng_{20261214};
  ::kvl::test::JsonArena j;
  fs::path dir_;
  zv::Collection coll_;
};

// Writes 80 random documents to a collection. Then, over 600 random trees, compares the documents
// the per-document evaluator selects with those selected by the translated filter and by the
// delete-by-query plan.
TEST_F(Differential, PushedFiltersAndPerDocumentEvaluationAgree) {
  auto table = index::mapping::parseMappings(j.parse(kMapping));
  ASSERT_TRUE(table.has_value());
  auto specs = index::mapping::buildFieldSpecs(*table);
  auto created =
      zv::Collection::create({.dir = (dir_ / "c").string(), .name = "diff", .fields = specs});
  // A store that reports NotSupported at creation skips the test instead of failing it.
  if (!created && created.error() == zv::Err::NotSupported) GTEST_SKIP() << created.error().text;
  ASSERT_TRUE(created.has_value()) << zv::errName(created.error()) << ": " << created.error().text;
  coll_ = std::move(*created);

  constexpr int kDocs = 80;
  std::vector<std::string> ids;
  std::vector<api::jsonutil::Value> sources;
  std::vector<std::string> docs;
  std::vector<zv::DocBuilder> builders;
  for (int i = 0; i < kDocs; ++i) {
    std::string src = doc();
    ids.push_back("d" + std::to_string(i));
    // The text passed to parse and buildDoc comes from copyText with the arena, not from src,
    // which each iteration replaces.
    std::string_view text = api::jsonutil::copyText(j.mr, src);
    auto parsed = api::jsonutil::parse(j.mr, text);
    ASSERT_TRUE(parsed.has_value()) << src;
    sources.push_back(*parsed);
    docs.push_back(src);
    // Sequence numbers start at 1 in insertion order, and every document has version 1.
    auto built = index::docvalues::buildDoc(
        j.mr, *table,
        {.id = ids.back(), .seq = i + 1, .version = 1, .source = text, .parsed = &*parsed});
    ASSERT_TRUE(built.has_value()) << src << ": " << built.error().text;
    builders.push_back(std::move(*built));
  }
  auto wrote = coll_.upsert(builders);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().text;
  // All 80 writes must succeed, or the store and the evaluator would be looking at different
  // document sets.
  ASSERT_EQ(wrote->ok, static_cast<uint64_t>(kDocs));

  // now_ms is fixed at 0, so both paths resolve any date math against the same instant.
  filter::Ctx ctx{.arena = &j.mr, .table = &*table, .now_ms = 0};
  // topk 1000 exceeds the 80 documents, so no match is cut off. A row without a primary key
  // becomes "?", which equals no generated id and so shows up as a difference.
  auto storeIds = [&](std::string_view expr) {
    std::set<std::string> out;
    auto res = coll_.query({.filter = expr, .topk = 1000});
    EXPECT_TRUE(res.has_value()) << expr << ": " << res.error().text;
    if (!res) return out;
    for (std::size_t i = 0; i < res->count(); ++i)
      out.insert(std::string(res->at(i).pk(j.mr).value_or("?")));
    return out;
  };
  const std::set<std::string> all(ids.begin(), ids.end());
  int compared = 0, planned = 0;
  for (int round = 0; round < 600; ++round) {
    std::string body = tree(3);
    auto q = dsl::parse(j.mr, j.parse(body));
    ASSERT_TRUE(q.has_value()) << body;

    // The reference set: the evaluator run on each parsed source.
    std::set<std::string> by_eval;
    for (int i = 0; i < kDocs; ++i) {
      auto hit = fallback::eval(ctx, sources[i], **q);
      ASSERT_TRUE(hit.has_value()) << body;
      if (*hit) by_eval.insert(ids[i]);
    }
    // Beside the two sets, lists each document that only one side selected, which side that was,
    // and its source.
    auto expectSame = [&](const std::set<std::string>& got, std::string_view how) {
      std::string differ;
      for (int i = 0; i < kDocs; ++i)
        if (got.count(ids[i]) != by_eval.count(ids[i]))
          differ += "\n  " + ids[i] + (got.count(ids[i]) ? " store " : " evaluator ") + docs[i];
      EXPECT_EQ(got, by_eval) << body << "\n  " << how << differ;
    };

    // match_all and str results are compared directly. Any other supported kind is compared as
    // selecting no document, and unsupported results skip this check.
    const filter::Result r = filter::toFilter(ctx, **q);
    if (r.kind != filter::Result::Kind::unsupported) {
      std::set<std::string> by_store;
      if (r.kind == filter::Result::Kind::match_all) by_store = all;
      if (r.kind == filter::Result::Kind::str) by_store = storeIds(std::string(r.text));
      expectSame(by_store, "filter: " + std::string(r.text));
      ++compared;
    }

    // The plan a delete by query runs selects the same documents.
    const planner::Plan p = planner::plan(ctx, **q);
    // filter_only runs its filter through the store, scan_all must equal every document, and empty
    // must equal none.
    switch (p.kind()) {
      case planner::Plan::Kind::filter_only:
        expectSame(storeIds(p.as<planner::Plan::FilterOnly>()->filter), planner::dump(p));
        ++planned;
        break;
      case planner::Plan::Kind::scan_all:
        expectSame(all, "scan_all");
        ++planned;
        break;
      case planner::Plan::Kind::empty:
        expectSame({}, "empty");
        ++planned;
        break;
      case planner::Plan::Kind::scan_predicate:
      case planner::Plan::Kind::unsupported:
        break;  // evaluated per document, or refused
      // Any other plan kind fails the round and reports the body and the plan dump.
      default:
        ADD_FAILURE() << body << " planned as " << planner::dump(p);
    }
  }
  // Most random trees are expressible; a generator that only made unsupported ones would
  // prove nothing.
  EXPECT_GT(compared, 200);
  // Over 600 rounds, each path must have been compared in more than a third of them.
  EXPECT_GT(planned, 200);
}

}  // namespace
}  // namespace kvl::search::test
