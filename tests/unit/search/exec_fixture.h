// A small real index for the search-execution suites: an engine on a temporary data
// directory, one index ("docs", with an alias) whose documents exercise every plan kind
// (text, keyword, numbers, three vector spaces, two cosine fields, sparse features), and two
// side indexes for liked documents. Built once per suite; searches never write, so the
// tests of a suite share it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <memory_resource>
#include <string>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "error_text.h"
#include "search/executor.h"

namespace kvl::search::executor::testutil {

namespace fs = std::filesystem;
using engine::local::Engine;

inline constexpr std::string_view kDocsMapping = R"({"mappings":{"properties":{
  "title":{"type":"text"},
  "body":{"type":"text"},
  "tag":{"type":"keyword"},
  "n":{"type":"integer"},
  "cv":{"type":"knn_vector","dimension":3,"method":{"name":"hnsw","space_type":"cosinesimil"}},
  "cw":{"type":"knn_vector","dimension":3,"method":{"name":"hnsw","space_type":"cosinesimil"}},
  "lv":{"type":"knn_vector","dimension":2,"method":{"name":"hnsw","space_type":"l2"}},
  "iv":{"type":"knn_vector","dimension":2,"method":{"name":"flat","space_type":"innerproduct"}},
  "feat":{"type":"rank_features"}}}})";

// id, source. Vectors are chosen so the scores are exact: cosine distances 0, 1 and 2,
// l2 distances 0, 1 and 4, inner products 3 and -1.
struct Doc {
  const char* id;
  const char* src;
};
inline constexpr Doc kDocs[] = {
    {"d1", R"({"title":"quick brown fox", "body":"alpha", "tag":"a", "n":1,
      "cv":[1,0,0], "cw":[0,1,0], "lv":[0,0], "iv":[3,0], "feat":{"apple":2.0}})"},
    {"d2", R"({"title":"lazy dog","body":"fox fox fox","tag":"a","n":2,
      "cv":[0,1,0],"cw":[1,0,0],"lv":[1,0],"iv":[-1,0],"feat":{"apple":1.0}})"},
    {"d3", R"({"title":"the fox jumps over the fox","tag":"b","n":3,
      "cv":[-1,0,0],"cw":[-1,0,0],"lv":[2,0],"iv":[0,0],"feat":{"pear":1.0}})"},
    {"d4", R"({"title":"zebra crossing","tag":"b","n":4,"cv":[0,0,1],"cw":[0,0,1]})"},
    {"d5", R"({"title":"zebra stripes","tag":"b","n":5,"cv":[0,0,1],"cw":[0,0,1]})"},
    {"d6", R"({"title":"nothing here","tag":"c","n":6})"},
};
inline constexpr std::size_t kDocCount = std::size(kDocs);

class ExecFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "kvl-exec-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = new std::string(tmpl);
    auto e = Engine::init(*dir_);
    ASSERT_TRUE(e.has_value());
    eng_ = e->release();
    std::pmr::monotonic_buffer_resource mr;
    create(mr, "docs", kDocsMapping);
    create(mr, "other", R"({"mappings":{"properties":{"title":{"type":"text"}}}})");
    create(mr, "secret", R"({"mappings":{"properties":{"title":{"type":"text"}}}})");
    std::vector<Engine::BulkDocIn> in;
    for (const Doc& d : kDocs) in.push_back({.id = d.id, .source = d.src});
    auto out = eng_->bulkIndexDocs(mr, "docs", in);
    ASSERT_TRUE(out.has_value());
    for (const auto& d : *out) ASSERT_FALSE(d.err.has_value());
    ASSERT_TRUE(eng_->indexDoc(
        mr, {.index = "other", .id = "o1", .source = R"({"title":"lazy lazy dog"})"}));
    ASSERT_TRUE(eng_->indexDoc(
        mr, {.index = "secret", .id = "s1", .source = R"({"title":"zebra zebra zebra"})"}));
    ASSERT_TRUE(eng_->addAlias(mr, "docs-alias", "docs"));
  }
  static void TearDownTestSuite() {
    delete eng_;
    eng_ = nullptr;
    fs::remove_all(*dir_);
    delete dir_;
  }
  static void create(std::pmr::memory_resource& mr, std::string_view name, std::string_view body) {
    auto parsed = json::parse(mr, body);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(eng_->createIndex(mr, name, *parsed).has_value()) << name;
  }

  // One search: the answer as a parsed tree plus its text, or the error that ended it.
  struct Answer {
    std::optional<Error> error;  // set when the search was refused or failed
    json::Value body;            // the answer when there is no error
    std::string text;            // the answer's text, or the error's category and text
    [[nodiscard]] bool ok() const { return !error.has_value(); }
  };
  Answer search(std::string_view body, SearchOpts opts = {}, std::string_view index = "docs") {
    std::optional<json::Value> b;
    if (!body.empty()) {
      // The answer may point into the request tree (as it does in the server, where the
      // body outlives the answer), so the text is kept in the fixture's arena.
      b = json::parse(mr_, json::copyText(mr_, body));
      EXPECT_TRUE(b.has_value()) << body;
    }
    auto out = runSearch(*eng_, mr_, index, b, std::move(opts));
    if (!out) {
      EXPECT_NE(out.error().code, Err::OutOfMemory) << body;
      return {.error = out.error(), .body = json::null(), .text = describe(out.error())};
    }
    auto text = json::stringify(mr_, *out);
    return {.error = std::nullopt, .body = *out, .text = text ? std::string(*text) : ""};
  }

  static SearchOpts traced(Trace& t) {
    SearchOpts o;
    o.trace = &t;
    return o;
  }

  static json::Value at(const json::Value& v, std::initializer_list<std::string_view> path) {
    json::Value cur = v;
    for (std::string_view k : path) cur = json::get(cur, k).value_or(json::null());
    return cur;
  }
  static std::vector<std::string> ids(const Answer& a) {
    std::vector<std::string> out;
    if (const json::Array* hits = at(a.body, {"hits", "hits"}).asArray()) {
      for (const json::Value& h : *hits) out.emplace_back(json::getStr(h, "_id").value_or("?"));
    }
    return out;
  }
  static std::vector<double> scores(const Answer& a) {
    std::vector<double> out;
    if (const json::Array* hits = at(a.body, {"hits", "hits"}).asArray()) {
      for (const json::Value& h : *hits) {
        out.push_back(json::asF64(json::get(h, "_score").value_or(json::null())).value_or(-1));
      }
    }
    return out;
  }
  // "value/relation" of hits.total.
  static std::string total(const Answer& a) {
    const json::Value t = at(a.body, {"hits", "total"});
    return std::to_string(json::asI64(json::get(t, "value").value_or(json::null())).value_or(-1)) +
           "/" + std::string(json::getStr(t, "relation").value_or("?"));
  }
  // The category of the error that ended the search (nothing when it answered).
  static std::optional<Err> code(const Answer& a) {
    return a.error ? std::optional<Err>(a.error->code) : std::nullopt;
  }
  // The text of that error.
  static std::string reason(const Answer& a) { return a.error ? a.error->text : ""; }
  std::string show(const json::Value& v) {
    auto t = json::stringify(mr_, v);
    return t ? std::string(*t) : "<oom>";
  }

  engine::local::IndexState& state(std::string_view name) {
    auto st = eng_->acquire(name);
    EXPECT_TRUE(st.has_value());
    engine::local::IndexState& s = **st;
    st->reset();  // the registry keeps it alive
    return s;
  }

  static inline std::string* dir_ = nullptr;
  static inline Engine* eng_ = nullptr;
  std::pmr::monotonic_buffer_resource mr_;
};

}  // namespace kvl::search::executor::testutil
