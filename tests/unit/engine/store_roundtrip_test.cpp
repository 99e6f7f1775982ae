// A mapping becomes a collection, encoded documents go in through the binding, and filter
// queries and fetches give them back — against the real store, across a reopen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory_resource>
#include <set>

#include "api/jsonutil.h"
#include "index/docvalues.h"
#include "index/mapping.h"
#include "store/zvec.h"

namespace kvl::store {
namespace {

namespace fs = std::filesystem;
namespace json = api::jsonutil;

// The mapping covers every field type the round trip checks: a text field with a keyword subfield,
// a keyword array, integer, double, boolean, date, a three-dimension vector and rank features.
constexpr std::string_view kMapping = R"({"properties":{
  "title":{"type":"text","fields":{"keyword":{"type":"keyword"}}},
  "n":{"type":"integer"},
  "tags":{"type":"keyword","array":true},
  "price":{"type":"double"},
  "ok":{"type":"boolean"},
  "when":{"type":"date"},
  "v":{"type":"knn_vector","dimension":3},
  "feat":{"type":"rank_features"}}})";

// The documents mix spellings on purpose. d2 gives price and ok as strings and a single tag
// instead of an array, and has no date. d3 gives an empty tag array, its date as epoch
// milliseconds, and a vector that is not an array.
constexpr std::string_view kDocs[][2] = {
    {"d1", R"({"title":"Hello","n":1,"tags":["a","b"],"price":1.5,"ok":true,
               "when":"2024-01-01","v":[1,0,0],"feat":{"x":1}})"},
    {"d2", R"({"title":"World","n":2,"tags":"b","price":"2.5","ok":"false","v":[0,1,0]})"},
    {"d3", R"({"title":"Hello again","n":3,"tags":[],"when":86400000,"v":"bad"})"},
};

class StoreRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing XXXXXX in place, so the template string ends up as the created
    // directory's path.
    std::string tmpl = (fs::temp_directory_path() / "kvl-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The collection is closed before the directory under it is removed.
    coll_.close();
    fs::remove_all(dir_);
  }

  // Skips the test while the store does not serve an operation yet.
  template <class T>
  bool unsupported(const std::expected<T, Error>& r) {
    // Only NotSupported turns into a skip; any other error still reaches the asserts that follow
    // and fails the test.
    return !r.has_value() && r.error() == Err::NotSupported;
  }

  std::string path() const { return (dir_ / "zvec").string(); }

  std::pmr::monotonic_buffer_resource mr_;
  fs::path dir_;
  Collection coll_;
};

TEST_F(StoreRoundTrip, MappedDocumentsComeBackThroughFilterQueriesAndFetches) {
  auto mapping = json::parse(mr_, kMapping);
  ASSERT_TRUE(mapping.has_value());
  auto table = index::mapping::parseMappings(*mapping);
  ASSERT_TRUE(table.has_value());
  auto specs = index::mapping::buildFieldSpecs(*table);

  auto created = Collection::create({.dir = path(), .name = "idx_roundtrip", .fields = specs});
  if (unsupported(created))
    GTEST_SKIP() << "store cannot create collections yet: " << created.error().text;
  ASSERT_TRUE(created.has_value()) << errName(created.error()) << ": " << created.error().text;
  coll_ = std::move(*created);

  std::vector<DocBuilder> docs;
  // seq is pre-incremented for each document, so d1 gets 1, d2 gets 2 and d3 gets 3. The "_seq >
  // 1" case below therefore expects d2 and d3.
  int64_t seq = 0;
  for (const auto& [id, src] : kDocs) {
    auto parsed = json::parse(mr_, src);
    ASSERT_TRUE(parsed.has_value());
    auto doc = index::docvalues::buildDoc(
        mr_, *table, {.id = id, .seq = ++seq, .version = 1, .source = src, .parsed = &*parsed});
    ASSERT_TRUE(doc.has_value()) << errName(doc.error()) << ": " << doc.error().text;
    docs.push_back(std::move(*doc));
  }
  auto wrote = coll_.upsert(docs);
  if (unsupported(wrote)) GTEST_SKIP() << "store cannot write yet: " << wrote.error().text;
  ASSERT_TRUE(wrote.has_value()) << errName(wrote.error()) << ": " << wrote.error().text;
  EXPECT_EQ(wrote->ok, 3u);
  EXPECT_EQ(wrote->failed, 0u);

  // Maps a result to its primary keys in result order, with "?" for a key that cannot be read.
  // Comparing vectors therefore checks the order as well as the membership.
  auto ids = [&](const OwnedDocs& r) {
    std::vector<std::string> out;
    for (size_t i = 0; i < r.count(); ++i) out.emplace_back(r.at(i).pk(mr_).value_or("?"));
    return out;
  };
  struct Case {
    std::string_view filter;
    std::vector<std::string> want;
  } cases[] = {
      {"n >= 2", {"d2", "d3"}},
      {"title_x2E_keyword = 'Hello'", {"d1"}},
      {"tags contain_any ('b')", {"d1", "d2"}},
      {"ok = false", {"d2"}},
      {"price > 2 and n < 3", {"d2"}},
      {"when is null", {"d2"}},
      {"when = 86400000 or n = 1", {"d1", "d3"}},
      {"_seq > 1", {"d2", "d3"}},
  };
  for (const Case& c : cases) {
    auto r = coll_.query({.filter = c.filter, .topk = 10});
    if (unsupported(r)) GTEST_SKIP() << "store cannot run filter queries yet: " << r.error().text;
    ASSERT_TRUE(r.has_value()) << c.filter << ": " << errName(r.error()) << ": " << r.error().text;
    EXPECT_EQ(ids(*r), c.want) << c.filter;
  }

  auto check = [&] {
    // The id list holds a missing id and d3 twice. The expected result is d3 then d1, so a missing
    // id yields nothing and a repeated one comes back once.
    std::string_view want_ids[] = {"d3", "missing", "d1", "d3"};
    std::string_view cols[] = {"_source", "_version", "when", "n", "ok", "price"};
    auto r = coll_.fetchFields({.ids = want_ids, .cols = cols});
    ASSERT_TRUE(r.has_value()) << errName(r.error()) << ": " << r.error().text;
    ASSERT_EQ(ids(*r), (std::vector<std::string>{"d3", "d1"}));
    DocView d3 = r->at(0), d1 = r->at(1);
    // _source comes back byte for byte as the text that was written, including d3's invalid
    // vector.
    EXPECT_EQ(d3.getString(mr_, "_source"), kDocs[2][1]);
    EXPECT_EQ(d3.getInt64("_version"), 1);
    EXPECT_EQ(d3.getInt64("when"), 86400000);
    EXPECT_EQ(d3.getInt32("n"), 3);
    // d3 has no ok field, so the column is null and getBool gives an empty optional rather than
    // false.
    EXPECT_TRUE(d3.isNull("ok"));
    EXPECT_FALSE(d3.getBool("ok").has_value());
    // A date string is stored as epoch milliseconds: the day count for 2024-01-01 times 86400000.
    EXPECT_EQ(d1.getInt64("when"), index::docvalues::daysFromCivil({2024, 1, 1}) * 86400000);
    EXPECT_EQ(d1.getBool("ok"), true);
    EXPECT_EQ(d1.getFloat64("price"), 1.5);
    auto count = coll_.docCount();
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, 3u);
  };
  // The same checks run again after the reopen at the end, proving the written values survive
  // closing the collection.
  check();

  // Iterating from std::nullopt must reach all three documents. Each document view is destroyed
  // once its key is read, and the iterator is closed before the collection.
  auto it = coll_.iterate(std::nullopt);
  ASSERT_TRUE(it.has_value()) << it.error().text;
  std::set<std::string> seen;
  while (true) {
    auto d = it->next();
    ASSERT_TRUE(d.has_value()) << d.error().text;
    if (!d->has_value()) break;
    seen.insert(std::string((*d)->pk(mr_).value_or("?")));
    (*d)->destroy();
  }
  it->close();
  EXPECT_EQ(seen, (std::set<std::string>{"d1", "d2", "d3"}));

  // The collection is closed before being reopened from the same path, so the second check reads
  // only what was persisted.
  coll_.close();
  auto reopened = Collection::open(path());
  ASSERT_TRUE(reopened.has_value()) << errName(reopened.error()) << ": " << reopened.error().text;
  coll_ = std::move(*reopened);
  check();
}

}  // namespace
}  // namespace kvl::store
