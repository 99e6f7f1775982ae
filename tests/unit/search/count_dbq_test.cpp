// Count and delete by query against a real engine in a temporary directory: which number each
// kind of query counts, the answers and refusals, and above all that a delete by query removes
// exactly the documents its query matches (checked against the per-document evaluator) or
// refuses and removes nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <memory_resource>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/jsonutil.h"
#include "engine/local.h"
#include "engine/local_test_fixture.h"
#include "error_text.h"
#include "search/dsl.h"
#include "search/executor.h"
#include "search/fallback.h"
#include "search/filter.h"
#include "search/planner.h"
#include "store/zvec_c.h"

namespace kvl::search::executor {
namespace {

namespace json = api::jsonutil;
using engine::local::Engine;
using engine::local::testutil::EngineTest;

constexpr std::string_view kMapping = R"({"mappings":{"dynamic":false,"properties":{
  "title":{"type":"text"},
  "label":{"type":"text","fields":{"keyword":{"type":"keyword"}}},
  "tag":{"type":"keyword"},
  "n":{"type":"integer"},
  "d":{"type":"date"},
  "v":{"type":"knn_vector","dimension":2}}}})";

// Ids and sources of the small corpus most tests use. Fields are missing, null, numeric text
// in a keyword, only in the source ("note", added to the mapping once documents exist) or not
// mapped at all ("extra").
struct Doc {
  std::string_view id;
  std::string_view src;
};
constexpr Doc kDocs[] = {
    {"a", R"({"title":"red fox","tag":"x","n":1,"d":"2024-01-01","v":[1,0],"note":"n1"})"},
    {"b", R"({"title":"blue fox","tag":"y","n":5,"d":"2024-06-01","v":[0,1],"label":"L"})"},
    {"c", R"({"title":"green owl","tag":"10","n":10,"v":[1,1],"extra":"x"})"},
    {"d", R"({"title":"red owl","tag":null,"n":20,"d":"2023-12-31","note":"n2"})"},
    {"e", R"({"n":-3,"label":"M","note":"n3"})"},
};

class CountTest : public EngineTest {
 protected:
  // The index `name` with the corpus in it and "note" as a source-only keyword field.
  void seed(std::string_view name = "idx") {
    create(name, kMapping);
    for (const Doc& d : kDocs) ASSERT_TRUE(put(name, d.id, d.src).has_value());
    mapSourceOnly(name, R"({"properties":{"note":{"type":"keyword"}}})", {"note"});
    const auto* note = state(name).snap().table.byPath("note");
    ASSERT_NE(note, nullptr);
    ASSERT_EQ(note->state, index::mapping::FieldState::source_only);
  }

  std::optional<json::Value> body(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto v = json::parse(mr_, *text);
    EXPECT_TRUE(v.has_value()) << *text;
    return v;
  }
  // The answer of a count or deletion, or the error that ended it.
  struct Answer {
    std::optional<Error> err;
    json::Value body;  // the answer when there is no error
    [[nodiscard]] bool ok() const { return !err.has_value(); }
  };
  static Answer answerOf(std::expected<json::Value, Error> out) {
    if (!out) {
      EXPECT_NE(out.error(), Err::OutOfMemory);
      return {.err = std::move(out.error()), .body = json::null()};
    }
    return {.err = std::nullopt, .body = *out};
  }
  Answer count(std::string_view index, std::optional<std::string_view> text) {
    SearchOpts o;
    o.limits.knn_ef_default = 100;
    return answerOf(runCount(*eng_, mr_, index, body(text), o));
  }
  Answer dbq(std::string_view index, std::optional<std::string_view> text,
             std::optional<std::uint64_t> max_docs = std::nullopt) {
    return answerOf(runDeleteByQuery(
        *eng_, mr_, index, DeleteRequest{.body = body(text), .max_docs = max_docs}, SearchOpts{}));
  }
  std::string text(const json::Value& v) {
    auto s = json::stringify(mr_, v);
    return s ? std::string(*s) : std::string("<oom>");
  }
  // The answer's text, or the error's category and text.
  std::string text(const Answer& a) { return a.err ? testutil::describe(*a.err) : text(a.body); }
  static std::int64_t intAt(const json::Value& v, std::string_view key) {
    auto m = json::get(v, key);
    return m && m->isInt() ? m->intValue() : -1;
  }
  static std::optional<Err> code(const Answer& a) {
    return a.err ? std::optional<Err>(a.err->code) : std::nullopt;
  }
  static std::string reason(const Answer& a) { return a.err ? a.err->text : ""; }
  std::set<std::string> idsIn(std::string_view index) {
    std::set<std::string> out;
    for (const Doc& d : kDocs) {
      auto got = eng_->getDoc(mr_, index, d.id);
      EXPECT_TRUE(got.has_value());
      if (got && got->has_value()) out.insert(std::string(d.id));
    }
    return out;
  }
  // The ids the per-document evaluator finds for `query` on the seeded index.
  std::set<std::string> evaluatorMatches(std::string_view index, std::string_view query) {
    const filter::Ctx ctx{.arena = &mr_, .table = &state(index).snap().table, .now_ms = 0};
    auto qv = json::parse(mr_, query);
    auto q = dsl::parse(mr_, *qv);
    EXPECT_TRUE(q.has_value()) << query;
    planner::resolveTextForms(ctx, **q);
    std::set<std::string> out;
    for (const Doc& d : kDocs) {
      auto src = json::parse(mr_, d.src);
      auto hit = fallback::eval(ctx, d.id, *src, **q);
      EXPECT_TRUE(hit.has_value()) << query;
      if (hit && *hit) out.insert(std::string(d.id));
    }
    return out;
  }
};

TEST_F(CountTest, WithoutAQueryEveryDocumentCounts) {
  seed();
  for (auto b : {std::optional<std::string_view>{}, std::optional<std::string_view>{"[1,2]"},
                 std::optional<std::string_view>{"{}"},
                 std::optional<std::string_view>{R"({"query":{"match_all":{}}})"}}) {
    const Answer o = count("idx", b);
    EXPECT_TRUE(o.ok());
    EXPECT_EQ(text(o), R"({"count":5,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0}})")
        << (b ? *b : "no body");
  }
}

TEST_F(CountTest, EachKindOfQueryCountsItsMatches) {
  seed();
  struct Case {
    const char* what;
    std::string_view query;
    std::int64_t want;
  };
  const Case cases[] = {
      {"keyword term, pushed to the store", R"({"term":{"tag":"x"}})", 1},
      {"integer range", R"({"range":{"n":{"gte":1,"lte":10}}})", 3},
      {"numeric text on a keyword, checked per document", R"({"term":{"tag":10}})", 1},
      {"date range", R"({"range":{"d":{"gte":"2024-01-01"}}})", 2},
      {"source-only field", R"({"term":{"note":"n2"}})", 1},
      {"exists on a source-only field", R"({"exists":{"field":"note"}})", 3},
      {"exists on a keyword column", R"({"exists":{"field":"tag"}})", 3},
      {"must_not exists", R"({"bool":{"must_not":{"exists":{"field":"tag"}}}})", 2},
      {"exists on text without a keyword column", R"({"exists":{"field":"title"}})", 4},
      {"full text", R"({"match":{"title":"fox"}})", 2},
      {"full text with a per-document filter",
       R"({"bool":{"must":{"match":{"title":"red"}},"filter":{"term":{"note":"n2"}}}})", 1},
      {"ids", R"({"ids":{"values":["a","c","zz"]}})", 2},
      {"knn counts its k nearest", R"({"knn":{"v":{"vector":[1,0],"k":2}}})", 2},
      {"match_none", R"({"match_none":{}})", 0},
  };
  for (const Case& c : cases) {
    const Answer o = count("idx", fmt::format(R"({{"query":{}}})", c.query));
    EXPECT_TRUE(o.ok()) << c.what << ": " << text(o);
    EXPECT_EQ(intAt(o.body, "count"), c.want) << c.what;
  }
}

TEST_F(CountTest, AFilterCountIsExactPastTheStoreCap) {
  create("big", kMapping);
  std::vector<std::string> srcs;
  for (int i = 0; i < 10'050; ++i) srcs.push_back(fmt::format(R"({{"tag":"t","n":{}}})", i));
  std::vector<Engine::BulkDocIn> in;
  for (const auto& s : srcs) in.push_back({.source = s});
  ASSERT_TRUE(eng_->bulkIndexDocs(mr_, "big", in).has_value());
  const Answer o = count("big", R"({"query":{"term":{"tag":"t"}}})");
  EXPECT_EQ(intAt(o.body, "count"), 10'050) << text(o);
  const Answer r = count("big", R"({"query":{"range":{"n":{"gte":10}}}})");
  EXPECT_EQ(intAt(r.body, "count"), 10'040) << text(r.body);
}

TEST_F(CountTest, RefusalsAreAnswersWithTheirStatus) {
  seed();
  struct Case {
    const char* what;
    std::string_view index;
    std::string_view body;
    Err code;
    std::string_view reason;
  };
  const Case cases[] = {
      // The name as the request gave it, for the answer to quote.
      {"unknown index", "nope", R"({"query":{"match_all":{}}})", Err::IndexNotFound, "nope"},
      {"query that does not parse", "idx", R"({"query":{"term":"x"}})", Err::BadRequest,
       "failed to parse query"},
      {"query kind not served", "idx", R"({"query":{"no_such_query":{}}})", Err::Unsupported, ""},
      {"query that is not an object", "idx", R"({"query":7})", Err::BadRequest,
       "failed to parse query"},
      {"knn beside scored text cannot run", "idx",
       R"({"query":{"bool":{"must":[{"knn":{"v":{"vector":[1,0],"k":2}}},)"
       R"({"match":{"title":"fox"}}]}}})",
       Err::Unsupported, ""},
  };
  for (const Case& c : cases) {
    const Answer o = count(c.index, c.body);
    EXPECT_EQ(code(o), c.code) << c.what << ": " << text(o);
    if (!c.reason.empty()) {
      EXPECT_EQ(reason(o), c.reason) << c.what;
    }
  }
}

TEST_F(CountTest, DeleteByQueryNeedsAQueryBeforeTheIndexIsLookedUp) {
  for (auto b : {std::optional<std::string_view>{}, std::optional<std::string_view>{"[]"},
                 std::optional<std::string_view>{R"({"size":1})"}}) {
    const Answer o = dbq("nope", b);
    EXPECT_EQ(code(o), Err::BadRequest);
    EXPECT_EQ(reason(o), "_delete_by_query requires a query");
  }
  EXPECT_EQ(code(dbq("nope", R"({"query":{"match_all":{}}})")), Err::IndexNotFound);
  seed();
  const Answer bad = dbq("idx", R"({"query":{"term":"x"}})");
  EXPECT_EQ(code(bad), Err::BadRequest);
  EXPECT_EQ(reason(bad), "failed to parse query");
  EXPECT_EQ(idsIn("idx").size(), 5u);
}

// The text a store that refuses a deletion gives, as the library would hand it out: taken and
// cleared by the binding.
thread_local std::string t_store_text;

TEST_F(CountTest, AStoreFailureOfDeleteByQueryAnswersWithThatFailuresText) {
  seed();
  store::Api a = store::libraryApi();
  a.zvec_collection_delete = +[](zvec_collection_t*, const char* const*, size_t, size_t*,
                                 size_t*) -> zvec_status_t { return ZVEC_INTERNAL; };
  a.zvec_get_last_error = +[](char** out) -> zvec_status_t {
    *out = t_store_text.empty() ? nullptr : strdup(t_store_text.c_str());
    return ZVEC_OK;
  };
  a.zvec_clear_last_error = +[] { t_store_text.clear(); };
  store::testing::ScopedApi scoped(a);

  // The second failure comes without a text: it must not be answered with the first one's.
  for (const std::string store_text :
       {"cannot write /data/indices/abc/zvec/seg_3: value 'n1' rejected", ""}) {
    t_store_text = store_text;
    const Answer a = dbq("idx", R"({"query":{"term":{"tag":"x"}}})");
    EXPECT_EQ(code(a), Err::Engine) << text(a);
    EXPECT_EQ(reason(a), store_text);
  }
  EXPECT_EQ(idsIn("idx").size(), 5u);
}

TEST_F(CountTest, DeleteByQuerySummaryReportsWhatWasRemoved) {
  seed();
  const Answer none = dbq("idx", R"({"query":{"term":{"tag":"absent"}}})");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(intAt(none.body, "deleted"), 0);
  EXPECT_EQ(intAt(none.body, "batches"), 1);

  const Answer all = dbq("idx", R"({"query":{"match_all":{}}})");
  ASSERT_TRUE(all.ok());
  std::string s = text(all.body);
  // "took" varies; everything after it is fixed, keys in this order.
  const auto tail = s.substr(s.find(",\"timed_out\""));
  EXPECT_EQ(tail, R"(,"timed_out":false,"total":5,"deleted":5,"batches":1,"version_conflicts":0,)"
                  R"("noops":0,"retries":{"bulk":0,"search":0},"throttled_millis":0,)"
                  R"("requests_per_second":-1,"throttled_until_millis":0,"failures":[]})");
  EXPECT_TRUE(json::get(all.body, "requests_per_second")->isFloat());
  EXPECT_TRUE(idsIn("idx").empty());
  EXPECT_EQ(intAt(count("idx", std::nullopt).body, "count"), 0);
}

// Runs each query as a delete by query on a fresh copy of the corpus. Either it is refused with
// 501 and every document stays (nearest neighbours and ids), or exactly the documents the
// per-document evaluator matches are gone and the summary counts them: filters the store
// answers, and text, unmapped and source-only fields and per-document checks by their ids.
TEST_F(CountTest, DeleteByQueryRemovesExactlyWhatItsQueryMatchesOrRefuses) {
  struct Case {
    const char* what;
    std::string_view query;
    bool refused;
  };
  const Case cases[] = {
      {"keyword term", R"({"term":{"tag":"x"}})", false},
      {"keyword terms", R"({"terms":{"tag":["x","y","nope"]}})", false},
      {"integer range", R"({"range":{"n":{"gt":1,"lt":20}}})", false},
      {"must_not integer range", R"({"bool":{"must_not":{"range":{"n":{"gte":5}}}}})", false},
      {"exists on a keyword column (null and missing stay)", R"({"exists":{"field":"tag"}})",
       false},
      {"must_not exists on a keyword column", R"({"bool":{"must_not":{"exists":{"field":"tag"}}}})",
       false},
      {"exists through a keyword sub-field", R"({"exists":{"field":"label.keyword"}})", false},
      {"prefix on a keyword", R"({"prefix":{"tag":"1"}})", false},
      {"bool of filters",
       R"({"bool":{"filter":[{"range":{"n":{"gte":0}}}],)"
       R"("must_not":[{"term":{"tag":"y"}}]}})",
       false},
      {"term on an unmapped field", R"({"term":{"extra":"x"}})", false},
      {"must_not on an unmapped field", R"({"bool":{"must_not":{"term":{"extra":"x"}}}})", false},
      {"must_not exists on an unmapped field",
       R"({"bool":{"filter":{"range":{"n":{"gte":10}}},"must_not":{"exists":{"field":"extra"}}}})",
       false},
      {"numeric text on a keyword", R"({"term":{"tag":10}})", false},
      {"source-only term", R"({"term":{"note":"n1"}})", false},
      {"must_not on a source-only field", R"({"bool":{"must_not":{"term":{"note":"n1"}}}})", false},
      {"exists on a source-only field", R"({"exists":{"field":"note"}})", false},
      {"must_not exists on a source-only field",
       R"({"bool":{"must_not":{"exists":{"field":"note"}}}})", false},
      {"exists on text without a keyword column", R"({"exists":{"field":"title"}})", false},
      {"must_not exists on text without a keyword column",
       R"({"bool":{"must_not":{"exists":{"field":"title"}}}})", false},
      {"date range, checked per document", R"({"range":{"d":{"lt":"2024-03-01"}}})", false},
      {"a pushed filter beside a per-document one",
       R"({"bool":{"filter":[{"term":{"tag":"x"}},{"term":{"note":"n1"}}]}})", false},
      {"full text", R"({"match":{"title":"fox"}})", false},
      {"a phrase", R"({"match_phrase":{"title":"red fox"}})", false},
      {"text under must_not", R"({"bool":{"must_not":{"match_phrase":{"title":"red fox"}}}})",
       false},
      {"a query string in a filter",
       R"({"bool":{"filter":{"query_string":{"query":"title:owl AND n:>5"}}}})", false},
      {"ids", R"({"ids":{"values":["a"]}})", false},
      {"knn", R"({"knn":{"v":{"vector":[1,0],"k":1}}})", true},
  };
  int round = 0;
  std::string name;
  for (const Case& c : cases) {
    // A fresh copy only after something was removed: a refusal leaves the corpus as it was.
    if (name.empty() || idsIn(name).size() != std::size(kDocs)) {
      name = fmt::format("dbq{}", round++);
      seed(name);
    }
    const Answer o = dbq(name, fmt::format(R"({{"query":{}}})", c.query));
    if (c.refused) {
      EXPECT_EQ(code(o), Err::Unsupported) << c.what << ": " << text(o);
      EXPECT_EQ(idsIn(name).size(), std::size(kDocs)) << c.what;
      continue;
    }
    const auto matched = evaluatorMatches(name, c.query);
    const auto left = idsIn(name);
    ASSERT_TRUE(o.ok()) << c.what << ": " << text(o);
    EXPECT_EQ(intAt(o.body, "deleted"), static_cast<std::int64_t>(matched.size())) << c.what;
    for (const Doc& d : kDocs) {
      const bool gone = !left.contains(std::string(d.id));
      EXPECT_EQ(gone, matched.contains(std::string(d.id))) << c.what << ": document " << d.id;
    }
  }
}

// A column keeps less than the source can say: an empty list in a list field. Whatever the
// filter selects is read back and checked first, so such documents make the deletion refuse
// instead of taking them along. (A list in a single-valued field is refused when written.)
TEST_F(CountTest, DeleteByQueryChecksWhatTheFilterSelectsAgainstTheSources) {
  constexpr std::string_view kLists = R"({"mappings":{"properties":{
    "tag":{"type":"keyword"},"tags":{"type":"keyword","array":true}}}})";
  constexpr Doc kListDocs[] = {
      {"p", R"({"tag":"b","tags":["a"]})"},
      {"q", R"({"tag":"a","tags":[]})"},
      {"r", R"({"tag":"c"})"},
  };
  struct Case {
    const char* what;
    std::string_view query;
    std::set<std::string> left;
  };
  const Case cases[] = {
      // An empty list leaves its column empty, and the per-document check reads it the same
      // way, so both agree on what goes.
      {"must_not reaches every other value",
       R"({"bool":{"must_not":{"term":{"tag":"a"}}}})",
       {"q"}},
      {"must_not exists reaches an empty list",
       R"({"bool":{"must_not":{"exists":{"field":"tags"}}}})",
       {"p"}},
      {"a filter the sources confirm", R"({"term":{"tag":"c"}})", {"p", "q"}},
      {"a list field the column holds", R"({"term":{"tags":"a"}})", {"q", "r"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string name = fmt::format("lists{}", round++);
    create(name, kLists);
    for (const Doc& d : kListDocs) ASSERT_TRUE(put(name, d.id, d.src).has_value());
    const Answer o = dbq(name, fmt::format(R"({{"query":{}}})", c.query));
    EXPECT_TRUE(o.ok()) << c.what << ": " << text(o);
    std::set<std::string> left;
    for (const Doc& d : kListDocs)
      if (auto got = eng_->getDoc(mr_, name, d.id); got && got->has_value())
        left.insert(std::string(d.id));
    EXPECT_EQ(left, c.left) << c.what;
  }
}

// With max_docs a deletion takes on at most that many matches, each deleted by its id (so a
// replica repeats exactly those deletions) and only after it was checked against the query.
TEST_F(CountTest, DeleteByQueryWithMaxDocsDeletesAtMostThatManyMatches) {
  struct Case {
    const char* what;
    std::string_view query;
    std::uint64_t max_docs;
  };
  const Case cases[] = {
      {"fewer than match", R"({"range":{"n":{"gte":1}}})", 2},
      {"exactly as many", R"({"range":{"n":{"gte":1}}})", 4},
      {"more than match", R"({"terms":{"tag":["x","y"]}})", 10},
      {"one of every document", R"({"match_all":{}})", 1},
      {"none match", R"({"term":{"tag":"absent"}})", 3},
  };
  int round = 0;
  for (const Case& c : cases) {
    const std::string name = fmt::format("max{}", round++);
    seed(name);
    const auto matched = evaluatorMatches(name, c.query);
    eng_->op_sink = rec_.sink();
    rec_.recs.clear();
    const Answer o = dbq(name, fmt::format(R"({{"query":{}}})", c.query), c.max_docs);
    eng_->op_sink.reset();
    ASSERT_TRUE(o.ok()) << c.what << ": " << text(o);
    const auto want = std::min<std::size_t>(c.max_docs, matched.size());
    EXPECT_EQ(intAt(o.body, "deleted"), static_cast<std::int64_t>(want)) << c.what;
    EXPECT_EQ(intAt(o.body, "total"), static_cast<std::int64_t>(want)) << c.what;
    EXPECT_EQ(intAt(o.body, "version_conflicts"), 0) << c.what;
    const auto left = idsIn(name);
    EXPECT_EQ(left.size(), std::size(kDocs) - want) << c.what;
    std::set<std::string> logged;
    for (const auto& r : rec_.recs) {
      EXPECT_EQ(r.op, oprecord::OpKind::delete_) << c.what;
      EXPECT_EQ(r.index, name) << c.what;
      logged.insert(std::string(r.id));
    }
    for (const Doc& d : kDocs) {
      const bool gone = !left.contains(std::string(d.id));
      if (gone) {
        EXPECT_TRUE(matched.contains(std::string(d.id))) << c.what << ": " << d.id;
      }
      EXPECT_EQ(gone, logged.contains(std::string(d.id))) << c.what << ": " << d.id;
    }
  }
  // A query the store cannot filter exactly goes by the search road; the limit holds there too.
  seed("maxroad");
  const std::string_view by_road = R"({"exists":{"field":"note"}})";
  const auto road_matched = evaluatorMatches("maxroad", by_road);
  ASSERT_GE(road_matched.size(), 2u);
  const Answer r = dbq("maxroad", fmt::format(R"({{"query":{}}})", by_road), 1);
  ASSERT_TRUE(r.ok()) << text(r);
  EXPECT_EQ(intAt(r.body, "deleted"), 1);
  EXPECT_EQ(intAt(r.body, "total"), 1);
  const auto road_left = idsIn("maxroad");
  EXPECT_EQ(road_left.size(), std::size(kDocs) - 1);
  for (const Doc& d : kDocs)
    if (!road_left.contains(std::string(d.id)))
      EXPECT_TRUE(road_matched.contains(std::string(d.id)));
}

TEST(DeleteRequest, ReadsLimitsFromBodyAndQueryStringAndRefusesWhatIsNotDone) {
  struct Case {
    std::string_view body;
    DeleteParams params;
    std::optional<std::uint64_t> max_docs;
    bool proceed = false;
    std::optional<Err> err{};
    std::string_view says{};  // a part of the refusal
  };
  const Case cases[] = {
      {R"({"query":{"match_all":{}}})", {}, std::nullopt},
      {R"({"query":{"match_all":{}},"max_docs":3})", {}, 3},
      {R"({"query":{"match_all":{}},"size":3})", {}, 3},
      {R"({"query":{"match_all":{}}})", {.max_docs = "3"}, 3},
      {R"({"query":{"match_all":{}}})", {.size = "4"}, 4},
      {R"({"query":{"match_all":{}},"max_docs":3})", {.max_docs = "3"}, 3},
      {R"({"query":{"match_all":{}},"conflicts":"proceed"})", {}, std::nullopt, true},
      {R"({"query":{"match_all":{}}})", {.conflicts = "proceed"}, std::nullopt, true},
      {R"({"query":{"match_all":{}},"max_docs":3})",
       {.max_docs = "4"},
       std::nullopt,
       false,
       Err::IllegalArgument,
       "two different values"},
      {R"({"max_docs":3,"size":2})",
       {},
       std::nullopt,
       false,
       Err::IllegalArgument,
       "two different values"},
      {R"({"max_docs":0})", {}, std::nullopt, false, Err::IllegalArgument, "[max_docs]"},
      {R"({"max_docs":"3"})", {}, std::nullopt, false, Err::IllegalArgument, "[max_docs]"},
      {R"({"max_docs":2.5})", {}, std::nullopt, false, Err::IllegalArgument, "[max_docs]"},
      {"{}", {.max_docs = "-1"}, std::nullopt, false, Err::IllegalArgument, "[max_docs]"},
      {"{}", {.size = "x"}, std::nullopt, false, Err::IllegalArgument, "[size]"},
      {"{}", {.conflicts = "ignore"}, std::nullopt, false, Err::IllegalArgument, "conflicts"},
      {R"({"query":{"match_all":{}},"slice":{"id":0,"max":2}})",
       {},
       std::nullopt,
       false,
       Err::IllegalArgument,
       "[slice] is not supported"},
      {R"({"query":{"match_all":{}},"sort":["n"]})",
       {},
       std::nullopt,
       false,
       Err::IllegalArgument,
       "[sort] is not supported"},
      {R"({"query":{"match_all":{}},"foo":1})", {}, std::nullopt, false, Err::BadRequest, "[foo]"},
      {R"({"query":{"match_all":{}}})",
       {.max_docs = "3", .not_done = "sort"},
       std::nullopt,
       false,
       Err::IllegalArgument,
       "[sort] is not supported"},
  };
  for (const Case& c : cases) {
    std::pmr::monotonic_buffer_resource mr;
    const auto body = json::parse(mr, c.body);
    ASSERT_TRUE(body.has_value()) << c.body;
    const auto r = readDeleteRequest(mr, body, c.params);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().code, *c.err) << c.body;
      EXPECT_NE(r.error().text.find(c.says), std::string::npos) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().text;
    EXPECT_EQ(r->max_docs, c.max_docs) << c.body;
    EXPECT_EQ(r->proceed_on_conflicts, c.proceed) << c.body;
  }
}

TEST(DeleteRequest, CountBodiesHoldOnlyAQuery) {
  std::pmr::monotonic_buffer_resource mr;
  EXPECT_FALSE(countBodyRefusal(mr, json::parse(mr, R"({"query":{"match_all":{}}})")));
  EXPECT_FALSE(countBodyRefusal(mr, json::parse(mr, "[1]")));
  EXPECT_FALSE(countBodyRefusal(mr, std::nullopt));
  // Whatever else a body holds would change what is counted, or nothing: either way it is
  // not what was asked.
  const auto bad = countBodyRefusal(mr, json::parse(mr, R"({"query":{},"size":0})"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->code, Err::BadRequest);
  EXPECT_EQ(bad->text, "Unknown key for a VALUE_NUMBER in [size].");
}

TEST_F(CountTest, DeleteByQueryThroughAnAliasIsLoggedUnderTheIndexName) {
  seed("logs");
  ASSERT_TRUE(eng_->addAlias(mr_, "recent", "logs").has_value());
  eng_->op_sink = rec_.sink();
  const auto before = state("logs").mutation_version.load();
  const Answer o = dbq("recent", R"({"query":{"range":{"n":{"gte":10}}}})");
  ASSERT_TRUE(o.ok()) << text(o);
  EXPECT_EQ(intAt(o.body, "deleted"), 2);
  // Each deletion is logged by its id, under the index's own name: a replica repeating them
  // removes the same documents, whatever it holds when it does.
  std::set<std::string> logged;
  for (const auto& r : rec_.recs) {
    EXPECT_EQ(r.op, oprecord::OpKind::delete_);
    EXPECT_EQ(r.index, "logs");
    logged.insert(r.id);
  }
  EXPECT_EQ(logged, (std::set<std::string>{"c", "d"}));
  EXPECT_GT(state("logs").mutation_version.load(), before);
  EXPECT_EQ(idsIn("logs"), (std::set<std::string>{"a", "b", "e"}));
}

// A rewrite of a document between its match and its deletion, made by a test hook at the moment
// of each road where it can land: just after the store filter selected the matches, or just
// before the search road reads back what it found. `g_rewrite` runs once, at the first such
// store call.
std::function<void()> g_rewrite;

void rewriteNow() {
  if (g_rewrite) std::exchange(g_rewrite, nullptr)();
}

bool namesColumns(const char* const* cols, size_t n, std::initializer_list<std::string_view> want) {
  if (n != want.size()) return false;
  size_t i = 0;
  for (std::string_view w : want)
    if (cols[i++] != w) return false;
  return true;
}

// Whether the next query is the filter road's selection (bounded by the sequence number the
// deletion began at).
thread_local bool t_selecting = false;

store::Api rewritingStore() {
  store::Api a = store::libraryApi();
  a.zvec_vector_query_set_filter = +[](zvec_vector_query_t* q, const char* f) -> zvec_status_t {
    t_selecting = std::string_view(f).find(") and _seq < ") != std::string_view::npos;
    return ::zvec_vector_query_set_filter(q, f);
  };
  // The filter road selects its matches with their sequence numbers: the rewrite follows.
  a.zvec_collection_query = +[](zvec_collection_t* c, const zvec_vector_query_t* q,
                                zvec_doc_t*** docs, size_t* count) -> zvec_status_t {
    const zvec_status_t st = ::zvec_collection_query(c, q, docs, count);
    if (std::exchange(t_selecting, false)) rewriteNow();
    return st;
  };
  // The search road reads back the sequence numbers of what it found: the rewrite comes first.
  a.zvec_collection_fetch =
      +[](zvec_collection_t* c, const char* const* ids, size_t n, const char* const* cols,
          size_t n_cols, bool vec, zvec_doc_t*** docs, size_t* count) -> zvec_status_t {
    if (namesColumns(cols, n_cols, {"_seq"})) rewriteNow();
    return ::zvec_collection_fetch(c, ids, n, cols, n_cols, vec, docs, count);
  };
  return a;
}

constexpr std::string_view kRaceMapping = R"({"mappings":{"properties":{
  "tag":{"type":"keyword"},"title":{"type":"text"},"n":{"type":"integer"}}}})";
// Six documents every query of the race tests matches ("extra" is not mapped), and the rewrite
// that takes one of them out of every match.
constexpr int kRaceDocs = 6;
constexpr std::string_view kRewritten = R"({"tag":"b","title":"new owl","n":3,"extra":"b"})";

class DeleteRaceTest : public CountTest {
 protected:
  void seedRace(std::string_view name) {
    create(name, kRaceMapping);
    for (int i = 0; i < kRaceDocs; ++i) {
      const std::string src =
          fmt::format(R"({{"tag":"a","title":"old fox","n":{},"extra":"a"}})", i);
      ASSERT_TRUE(put(name, fmt::format("r{}", i), src).has_value());
    }
  }
  std::expected<DeleteSummary, Error> run(std::string_view index, std::string_view query,
                                          std::optional<std::uint64_t> max_docs, bool proceed) {
    return deleteByQueryIndex(*eng_, mr_, index,
                              DeleteRequest{.body = body(fmt::format(R"({{"query":{}}})", query)),
                                            .max_docs = max_docs,
                                            .proceed_on_conflicts = proceed},
                              SearchOpts{});
  }
  std::set<std::string> raceIds(std::string_view index) {
    std::set<std::string> out;
    for (int i = 0; i < kRaceDocs; ++i) {
      const std::string id = fmt::format("r{}", i);
      if (auto got = eng_->getDoc(mr_, index, id); got && got->has_value()) out.insert(id);
    }
    return out;
  }
  std::string sourceOf(std::string_view index, std::string_view id) {
    auto got = eng_->getDoc(mr_, index, id);
    return got && got->has_value() ? std::string((*got)->source) : std::string("<none>");
  }
  // Rewrites r3 of `index` when the hook fires.
  void rewriteWhenHooked(std::string_view index) {
    g_rewrite = [this, name = std::string(index)] {
      ASSERT_TRUE(put(name, "r3", kRewritten).has_value());
    };
  }
};

// The deletion's queries, one per road: a store filter (also unlimited, everything, and with a
// limit) and the search road (text ranked by the store, a field the mapping does not know).
struct RaceRoad {
  const char* what;
  std::string_view query;
  std::optional<std::uint64_t> max_docs;
};
constexpr RaceRoad kRaceRoads[] = {
    {"keyword term", R"({"term":{"tag":"a"}})", std::nullopt},
    {"everything", R"({"match_all":{}})", std::nullopt},
    {"keyword terms with max_docs", R"({"terms":{"tag":["a","z"]}})", kRaceDocs},
    {"full text", R"({"match":{"title":"fox"}})", std::nullopt},
    {"full text with max_docs", R"({"match":{"title":"fox"}})", kRaceDocs},
    {"an unmapped field", R"({"term":{"extra":"a"}})", std::nullopt},
};

// A document rewritten after the query matched it and before its deletion is kept as written
// and counted as a conflict, on every road: with conflicts=proceed every other match goes; with
// abort nothing after the conflict does, and the summary fails listing it.
TEST_F(DeleteRaceTest, ADocumentRewrittenAfterItMatchedIsKeptAndIsAConflict) {
  store::testing::ScopedApi scoped(rewritingStore());
  int round = 0;
  for (const RaceRoad& road : kRaceRoads) {
    for (const bool proceed : {true, false}) {
      const std::string what = fmt::format("{}, {}", road.what, proceed ? "proceed" : "abort");
      const std::string name = fmt::format("race{}", round++);
      seedRace(name);
      rewriteWhenHooked(name);
      auto done = run(name, road.query, road.max_docs, proceed);
      ASSERT_TRUE(done.has_value()) << what << ": " << testutil::describe(done.error());
      EXPECT_FALSE(g_rewrite) << what << ": the rewrite did not land between match and deletion";
      g_rewrite = nullptr;
      EXPECT_EQ(sourceOf(name, "r3"), kRewritten) << what;
      ASSERT_EQ(done->conflicts.size(), 1u) << what;
      EXPECT_EQ(done->conflicts[0].id, "r3") << what;
      EXPECT_EQ(done->conflicts[0].index, name) << what;
      EXPECT_EQ(done->failed(), !proceed) << what;
      EXPECT_EQ(done->total, done->deleted + 1) << what;
      const auto left = raceIds(name);
      EXPECT_EQ(left.size(), static_cast<std::size_t>(kRaceDocs) - done->deleted) << what;
      if (proceed) {
        EXPECT_EQ(left, (std::set<std::string>{"r3"})) << what;
      }
    }
  }
}

// Across indexes an abort ends the request at the index that met the conflict.
TEST_F(DeleteRaceTest, AnAbortedDeletionLeavesTheIndexesAfterItAlone) {
  store::testing::ScopedApi scoped(rewritingStore());
  for (const bool proceed : {true, false}) {
    const std::string first = proceed ? "pa" : "aa", second = proceed ? "pb" : "ab";
    seedRace(first);
    seedRace(second);
    rewriteWhenHooked(first);
    const std::string_view names[] = {first, second};
    auto done =
        deleteByQueryIndexes(*eng_, mr_, names,
                             DeleteRequest{.body = body(R"({"query":{"term":{"tag":"a"}}})"),
                                           .max_docs = std::nullopt,
                                           .proceed_on_conflicts = proceed},
                             SearchOpts{});
    ASSERT_TRUE(done.has_value()) << testutil::describe(done.error());
    EXPECT_EQ(done->conflicts.size(), 1u);
    EXPECT_EQ(raceIds(second).size(), proceed ? 0u : static_cast<std::size_t>(kRaceDocs));
    EXPECT_EQ(done->deleted, static_cast<std::uint64_t>(kRaceDocs) - raceIds(first).size() +
                                 (proceed ? kRaceDocs : 0));
  }
}

// On a raft node a write is logged and acknowledged before the store holds it. A deletion
// decides against that logged state: the pending rewrite of a match is a conflict, and the
// deletions it logs name exactly the documents it removes, so every node that applies the log
// in order ends with the rewrite and without the others.
TEST_F(DeleteRaceTest, OnARaftNodeALoggedRewriteOfAMatchIsAConflict) {
  int round = 0;
  for (const RaceRoad& road : {kRaceRoads[0], kRaceRoads[1], kRaceRoads[3]}) {
    const std::string name = fmt::format("raft{}", round++);
    eng_->defer_apply = false;
    seedRace(name);
    eng_->defer_apply = true;
    rec_ = {};
    eng_->op_sink = rec_.sink();
    ASSERT_TRUE(put(name, "r3", kRewritten).has_value());
    auto done = run(name, road.query, std::nullopt, true);
    ASSERT_TRUE(done.has_value()) << road.what << ": " << testutil::describe(done.error());
    ASSERT_EQ(done->conflicts.size(), 1u) << road.what;
    EXPECT_EQ(done->conflicts[0].id, "r3") << road.what;
    EXPECT_EQ(done->deleted, static_cast<std::uint64_t>(kRaceDocs - 1)) << road.what;
    std::set<std::string> logged;
    for (const auto& r : rec_.recs) {
      if (r.op == oprecord::OpKind::upsert) continue;
      EXPECT_EQ(r.op, oprecord::OpKind::delete_) << road.what;
      logged.insert(r.id);
    }
    EXPECT_EQ(logged, (std::set<std::string>{"r0", "r1", "r2", "r4", "r5"})) << road.what;
    // Applied in log order, as every node applies it.
    eng_->op_sink.reset();
    for (const auto& r : rec_.asRecords()) ASSERT_TRUE(eng_->applyReplicated(mr_, r).has_value());
    EXPECT_EQ(raceIds(name), (std::set<std::string>{"r3"})) << road.what;
    EXPECT_EQ(sourceOf(name, "r3"), kRewritten) << road.what;
  }
  eng_->defer_apply = false;
}

// A raft node's rewrite logged before the deletion began may reach the store only after the
// query met the version before it, with a number older than the deletion: it is checked as it
// stands, kept and counted as a conflict on every road, and every node that applies the log in
// order ends with it.
TEST_F(DeleteRaceTest, OnARaftNodeARewriteThatLandsAfterTheMatchIsKept) {
  store::testing::ScopedApi scoped(rewritingStore());
  int round = 0;
  for (const RaceRoad& road : {kRaceRoads[0], kRaceRoads[3], kRaceRoads[5]}) {
    const std::string name = fmt::format("landed{}", round++);
    eng_->defer_apply = false;
    seedRace(name);
    eng_->defer_apply = true;
    rec_ = {};
    eng_->op_sink = rec_.sink();
    ASSERT_TRUE(put(name, "r3", kRewritten).has_value());
    const auto rewrite = rec_.asRecords();
    ASSERT_EQ(rewrite.size(), 1u);
    g_rewrite = [&] { ASSERT_TRUE(eng_->applyReplicatedRun(mr_, rewrite).has_value()); };
    auto done = run(name, road.query, std::nullopt, true);
    ASSERT_TRUE(done.has_value()) << road.what << ": " << testutil::describe(done.error());
    EXPECT_FALSE(g_rewrite) << road.what << ": the rewrite did not land between match and deletion";
    g_rewrite = nullptr;
    ASSERT_EQ(done->conflicts.size(), 1u) << road.what;
    EXPECT_EQ(done->conflicts[0].id, "r3") << road.what;
    EXPECT_EQ(done->deleted, static_cast<std::uint64_t>(kRaceDocs - 1)) << road.what;
    eng_->op_sink.reset();
    const auto logged = rec_.asRecords();
    for (size_t i = 1; i < logged.size(); ++i)
      ASSERT_TRUE(eng_->applyReplicated(mr_, logged[i]).has_value());
    EXPECT_EQ(raceIds(name), (std::set<std::string>{"r3"})) << road.what;
    EXPECT_EQ(sourceOf(name, "r3"), kRewritten) << road.what;
  }
  eng_->defer_apply = false;
}

}  // namespace
}  // namespace kvl::search::executor
