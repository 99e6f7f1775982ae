// Store filters against per-document evaluation over sources the columns cannot hold as they
// are: lists in single-valued fields, empty lists, lists whose elements do not all convert,
// values of the wrong kind, and fields the mapping does not know. Every query whose filter or
// plan the store answers must select exactly the documents the evaluator accepts.
#include <gtest/gtest.h>

#include <filesystem>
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

constexpr std::string_view kMapping = R"({"properties":{
  "k":{"type":"keyword"},"n":{"type":"long"},"i":{"type":"integer"},"d":{"type":"date"},
  "b":{"type":"boolean"},"ks":{"type":"keyword","array":true},
  "ns":{"type":"long","array":true},"all":{"type":"keyword"},
  "c1":{"type":"keyword","copy_to":"all"},"c2":{"type":"long","copy_to":["all"]}}})";

// "x" is not mapped at all.
constexpr const char* kDocs[] = {
    R"({"k":"a","n":1,"i":1,"d":"2024-01-01","b":true,"ks":["a","b"],"ns":[1,2],"x":"a"})",
    R"({"k":["a","zz"],"n":[1,3],"i":[2],"d":["2024-01-01"],"b":[true],"ks":[],"ns":[]})",
    R"({"k":{"o":"a"},"n":"abc","i":4294967296,"d":"someday","b":1,"ks":[["a"]],"ns":["x"]})",
    R"({"k":true,"n":3.5,"i":"7","d":1704067200000,"b":"false","ks":"a","ns":3,"x":["a","b"]})",
    R"({"k":1,"n":"3","i":-2,"ks":[{"o":1},"c",null],"ns":["1","x",2.0],"x":[]})",
    R"({"k":null,"n":null,"i":null,"d":null,"b":null,"ks":null,"ns":null,"x":null})",
    R"({"k":"","ns":[2.5,"4"],"x":{"y":"a"}})",
    // "all" takes what c1 and c2 copy into it unless it has a value of its own.
    R"({"c1":"a","c2":3})",
    R"({"c1":["a",null,"b"],"all":null})",
    R"({"c2":"x","all":"own"})",
    R"({"c1":true})",
    R"({})",
};

// Leaves over every field, with values that hit and miss the corpus.
std::vector<std::string> leaves() {
  std::vector<std::string> out;
  const std::vector<std::pair<std::string, std::vector<std::string>>> values = {
      {"k", {R"("a")", R"("b")", R"("zz")", R"("")"}},
      {"n", {"1", "3", R"("3")"}},
      {"i", {"2", "7", "-2"}},
      {"d", {R"("2024-01-01")"}},
      {"b", {"true", "false"}},
      {"ks", {R"("a")", R"("c")"}},
      {"ns", {"1", "2", "3", "4"}},
      {"x", {R"("a")", R"("b")"}},
      {"all", {R"("a 3")", R"("a b")", R"("own")", R"("true")"}},
  };
  for (const auto& [f, vs] : values) {
    const std::string name = "\"" + f + "\"";
    out.push_back(R"({"exists":{"field":)" + name + "}}");
    out.push_back(R"({"terms":{)" + name + ":[" + vs.front() + "," + vs.back() + "]}}");
    for (const std::string& v : vs) out.push_back(R"({"term":{)" + name + ":" + v + "}}");
    if (f != "k" && f != "ks" && f != "x" && f != "all")
      out.push_back(R"({"range":{)" + name + R"(:{"gte":)" + vs.front() + "}}}");
  }
  out.push_back(R"({"prefix":{"k":"a"}})");
  out.push_back(R"({"prefix":{"k":"1"}})");
  out.push_back(R"({"wildcard":{"k":"t*"}})");
  out.push_back(R"({"prefix":{"all":"a "}})");
  for (const char* m : {R"({"match":{"k":"a"}})", R"({"match":{"k":"1"}})",
                        R"({"match":{"n":"3"}})", R"({"match":{"x":"a"}})"})
    out.push_back(m);
  out.push_back(R"({"wildcard":{"ks":"?"}})");
  // NUL bytes name nothing a column holds; regular expressions are globs or checked per
  // document.
  for (const char* v : {R"({"term":{"k":"a\u0000"}})", R"({"terms":{"ks":["a\u0000","c"]}})",
                        R"({"prefix":{"k":"\u0000"}})", R"({"match":{"k":"a\u0000b"}})",
                        R"({"regexp":{"k":"a.*"}})", R"({"regexp":{"ks":"[a-c]"}})"})
    out.push_back(v);
  out.push_back(R"({"exists":{"field":"x.y"}})");
  return out;
}

class PushdownSources : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kvl-pushsrc-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    coll_.close();
    fs::remove_all(dir_);
  }

  ::kvl::test::JsonArena j;
  fs::path dir_;
  zv::Collection coll_;
};

TEST_F(PushdownSources, StoreAndEvaluatorSelectTheSameDocuments) {
  auto table = index::mapping::parseMappings(j.parse(kMapping));
  ASSERT_TRUE(table.has_value());
  auto specs = index::mapping::buildFieldSpecs(*table);
  auto created =
      zv::Collection::create({.dir = (dir_ / "c").string(), .name = "src", .fields = specs});
  if (!created && created.error() == zv::Err::NotSupported) GTEST_SKIP() << created.error().text;
  ASSERT_TRUE(created.has_value()) << zv::errName(created.error()) << ": " << created.error().text;
  coll_ = std::move(*created);

  std::vector<std::string> ids;
  std::vector<api::jsonutil::Value> sources;
  std::vector<zv::DocBuilder> builders;
  for (const char* src : kDocs) {
    ids.push_back("d" + std::to_string(ids.size()));
    std::string_view text = api::jsonutil::copyText(j.mr, src);
    auto parsed = api::jsonutil::parse(j.mr, text);
    ASSERT_TRUE(parsed.has_value()) << src;
    sources.push_back(*parsed);
    // Values that do not fit their field never fail the write.
    auto built = index::docvalues::buildDoc(
        j.mr, *table,
        {.id = ids.back(), .seq = 1, .version = 1, .source = text, .parsed = &*parsed});
    ASSERT_TRUE(built.has_value()) << src << ": " << built.error().text;
    builders.push_back(std::move(*built));
  }
  auto wrote = coll_.upsert(builders);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().text;
  ASSERT_EQ(wrote->ok, std::size(kDocs));

  filter::Ctx ctx{.arena = &j.mr, .table = &*table, .now_ms = 0};
  auto storeIds = [&](std::string_view expr) {
    std::set<std::string> out;
    auto res = coll_.query({.filter = expr, .topk = 100});
    EXPECT_TRUE(res.has_value()) << expr << ": " << res.error().text;
    if (!res) return out;
    for (std::size_t i = 0; i < res->count(); ++i)
      out.insert(std::string(res->at(i).pk(j.mr).value_or("?")));
    return out;
  };
  const std::set<std::string> all(ids.begin(), ids.end());

  std::vector<std::string> queries;
  for (const std::string& l : leaves()) {
    queries.push_back(l);
    queries.push_back(R"({"bool":{"must_not":)" + l + "}}");
  }
  // Bool trees over the leaves (there is no text field here: a match on these fields is an
  // exact-value filter or a per-document check), drawn from a fixed seed.
  std::vector<std::string> ls = leaves();
  std::mt19937_64 rng(20261214);
  auto pick = [&] { return ls[rng() % ls.size()]; };
  static const char* kLists[] = {"must", "filter", "should", "must_not"};
  for (int n = 0; n < 300; ++n) {
    std::string b = R"({"bool":{)";
    bool any = false;
    for (const char* list : kLists) {
      if (rng() % 2 != 0 && !(list == kLists[3] && !any)) continue;
      b += std::string(any ? "," : "") + "\"" + list + "\":[" + pick() + "," + pick() + "]";
      any = true;
    }
    queries.push_back(b + "}}");
  }
  queries.push_back(R"({"bool":{"filter":[{"term":{"k":"a"}},{"term":{"x":"a"}}]}})");
  queries.push_back(R"({"bool":{"should":[{"term":{"n":3}},{"exists":{"field":"ks"}}]}})");

  int pushed = 0, unmapped_scanned = 0;
  for (const std::string& body : queries) {
    auto q = dsl::parse(j.mr, j.parse(body));
    ASSERT_TRUE(q.has_value()) << body;
    std::set<std::string> by_eval;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto hit = fallback::eval(ctx, sources[i], **q);
      ASSERT_TRUE(hit.has_value()) << body;
      if (*hit) by_eval.insert(ids[i]);
    }
    const planner::Plan p = planner::plan(ctx, **q);
    std::set<std::string> by_store;
    switch (p.kind()) {
      case planner::Plan::Kind::filter_only:
        by_store = storeIds(p.as<planner::Plan::FilterOnly>()->filter);
        break;
      case planner::Plan::Kind::scan_all:
        by_store = all;
        break;
      case planner::Plan::Kind::empty:
        break;
      case planner::Plan::Kind::scan_predicate:
        if (body.find("\"x") != std::string::npos) ++unmapped_scanned;
        continue;  // the evaluator is the only road
      case planner::Plan::Kind::unsupported:
        continue;  // refused: no road selects anything
      default:
        ADD_FAILURE() << body << " planned as " << planner::dump(p);
        continue;
    }
    ++pushed;
    EXPECT_EQ(by_store, by_eval) << body << "\n  plan: " << planner::dump(p);
  }
  // Most of these run in the store; every query on the unmapped field reads the sources.
  EXPECT_GT(pushed, 200);
  EXPECT_GE(unmapped_scanned, 8);
}

}  // namespace
}  // namespace kvl::search::test
