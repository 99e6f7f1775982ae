// The scan path against a real index: which road collection takes, the scan limit and the
// deadline, residual checks, aggregations fed from the scan, ordering and paging of the answer,
// search_after, sort values, inner hits and the bucket limit.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "engine/local_test_fixture.h"
#include "error_text.h"
#include "search/aggs.h"
#include "search/datemath.h"
#include "search/dsl.h"
#include "search/executor/scan.h"
#include "search/executor/scan_counters.h"
#include "search/executor/scroll.h"
#include "search/planner.h"
#include "search_limits.h"
#include "sync.h"

namespace kvl::search::executor {
namespace {

namespace json = api::jsonutil;
using engine::local::Engine;

// Fields the mapping does not name stay unmapped ("dynamic": false), in the sources only.
constexpr std::string_view kMapping = R"({"mappings":{"dynamic":false,"properties":{
    "n":{"type":"integer"},"tag":{"type":"keyword"},"title":{"type":"text"},
    "price":{"type":"double"},"flag":{"type":"boolean"}}}})";

struct Answer {
  std::optional<Error> err;  // set when the search was refused or failed
  json::Value body;          // the answer when there is no error
  std::string text;          // the answer's text, or error()

  [[nodiscard]] bool ok() const { return !err.has_value(); }

  json::Value hits() const { return *json::get(*json::get(body, "hits"), "hits"); }
  std::string ids() const {
    std::string out;
    for (const auto& h : hits().arrayRef()) {
      out += (out.empty() ? "" : ",") + std::string(*json::getStr(h, "_id"));
    }
    return out;
  }
  std::int64_t total() const {
    return *json::asI64(*json::get(*json::get(*json::get(body, "hits"), "total"), "value"));
  }
  std::string at(std::initializer_list<std::string_view> path,
                 std::pmr::memory_resource& mr) const {
    json::Value v = body;
    for (auto k : path) {
      if (auto* a = v.asArray()) {
        v = (*a)[static_cast<std::size_t>(std::stoi(std::string(k)))];
      } else {
        auto next = json::get(v, k);
        if (!next) return "<absent>";
        v = *next;
      }
    }
    return std::string(*json::stringify(mr, v));
  }
  // "<category>: <text>" of the error that ended the search; empty when it answered.
  std::string error() const { return err ? testutil::describe(*err) : ""; }
};

class ScanPathTest : public engine::local::testutil::EngineTest {
 protected:
  // Documents "d0", "d1", ... in one batch.
  void load(std::string_view index, const std::vector<std::string>& docs,
            std::string_view mapping = kMapping) {
    create(index, mapping);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < docs.size(); ++i) ids.push_back("d" + std::to_string(i));
    std::vector<Engine::BulkDocIn> in;
    for (std::size_t i = 0; i < docs.size(); ++i) in.push_back({.id = ids[i], .source = docs[i]});
    auto out = eng_->bulkIndexDocs(mr_, index, in);
    ASSERT_TRUE(out.has_value());
    for (const auto& d : *out) ASSERT_FALSE(d.err.has_value());
  }
  // n documents: "n" its number, "tag" t0..t2, "word" w0 or w1 (full text), "label" l<n> and
  // "extra" <n>. "label" is mapped only after loading, so it lives in sources alone and a
  // query on it is checked per document; "extra" is not mapped at all.
  void loadCount(std::string_view index, int n) {
    std::vector<std::string> docs;
    for (int i = 0; i < n; ++i) {
      const std::string k = std::to_string(i);
      docs.push_back(R"({"n":)" + k + R"(,"tag":"t)" + std::to_string(i % 3) + R"(","title":"w)" +
                     std::to_string(i % 2) + R"(","label":"l)" + k + R"(","extra":)" + k + "}");
    }
    load(index, docs);
    sourceOnly(index, "label");
  }
  // Maps a keyword field on a loaded index, read from the sources: its documents have no column
  // for it.
  void sourceOnly(std::string_view index, std::string_view field) {
    mapSourceOnly(index, R"({"properties":{")" + std::string(field) + R"(":{"type":"keyword"}}})",
                  {std::string(field)});
    const auto* f = state(index).snap().table.byPath(field);
    ASSERT_TRUE(f != nullptr && f->state == index::mapping::FieldState::source_only);
  }

  // Runs a search body on the scan path the way a search request does, with `opts`.
  Answer search(std::string_view index, std::string_view body_text,
                SearchOpts opts = testutil::serverLimits()) {
    Answer out;
    auto body = json::parse(mr_, json::copyText(mr_, body_text));
    EXPECT_TRUE(body.has_value()) << body_text;
    auto req = readSearchRequest(mr_, body);
    EXPECT_TRUE(req);
    const SortParse* sort = &req->sort;
    std::optional<aggs::AggSet> set;
    if (req->aggs) {
      auto parsed = aggs::parse(mr_, *req->aggs);
      EXPECT_TRUE(parsed.has_value());
      set.emplace(std::move(*parsed));
      set->setIndex(index);
    }
    auto& st = state(index);
    const filter::Ctx ctx{.arena = &mr_, .table = &st.snap().table, .now_ms = datemath::nowMs()};
    planner::Plan plan{planner::Plan::ScanAll{}};
    dsl::Query* query = nullptr;
    dsl::Query* residual = nullptr;
    if (req->query) {
      auto q = dsl::parse(mr_, *req->query);
      EXPECT_TRUE(q.has_value());
      query = *q;
      plan = planner::planEx(ctx, *query, &residual);
      ensureFtsForPlan(*eng_, st, plan);
    }
    plan_kind = plan.kind();
    had_residual = residual != nullptr;
    const std::span<const SortSpec> specs = sort->kind == SortParse::Kind::Specs
                                                ? std::span<const SortSpec>(sort->specs)
                                                : std::span<const SortSpec>();
    auto r = runScanPath(mr_,
                         ScanJob{.st = &st,
                                 .ctx = &ctx,
                                 .plan = &plan,
                                 .query = query,
                                 .residual = residual,
                                 .sort = specs,
                                 .aggs = set ? &*set : nullptr,
                                 .opts = &opts,
                                 .collect_hits = req->from + req->size > 0},
                         PageParams{.t0 = sync::monotonicNs(),
                                    .index = index,
                                    .from = static_cast<std::size_t>(req->from),
                                    .size = static_cast<std::size_t>(req->size),
                                    .source_spec = req->source_spec,
                                    .search_after = req->search_after});
    if (!r) {
      EXPECT_NE(r.error(), Err::OutOfMemory);
      out.err = r.error();
      out.text = out.error();
      return out;
    }
    out.body = *r;
    out.text = std::string(*json::stringify(mr_, *r));
    return out;
  }

  std::string str(const json::Value& v) { return std::string(*json::stringify(mr_, v)); }

  planner::Plan::Kind plan_kind = planner::Plan::Kind::scan_all;
  bool had_residual = false;
};

// A trace's decisions and stage notes as one text, for "did this road run" checks.
std::string roads(const Trace& t) {
  std::string out;
  for (const auto& d : t.detail) out += std::string(d.k) + "=" + std::string(d.v) + "\n";
  for (const auto& s : t.stages) out += std::string(s.name) + ":" + std::string(s.note) + "\n";
  return out;
}

std::uint64_t counter(std::atomic<std::uint64_t>* c) {
  return c->load();
}

// ---- Collection roads -----------------------------------------------------------------------

TEST_F(ScanPathTest, TypedColumnsServeFiltersAndSourcesServeTheRest) {
  loadCount("s", 50);
  Trace trace(mr_);
  SearchOpts opts = testutil::serverLimits();
  opts.trace = &trace;
  const auto before = counter(scan_counters.iterator_scans);
  // An include pattern keeps the aggregation off the column cache, so the store is asked.
  auto a =
      search("s", R"({"size":0,"aggs":{"t":{"terms":{"field":"tag","include":"t.*"}}}})", opts);
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(a.total(), 50);
  EXPECT_EQ(a.at({"aggregations", "t", "buckets", "0"}, mr_), R"({"key":"t0","doc_count":17})");
  EXPECT_NE(roads(trace).find("column_cache=ineligible"), std::string::npos) << roads(trace);
  EXPECT_NE(roads(trace).find("collect:path=batched-query matched=0"), std::string::npos);
  EXPECT_EQ(counter(scan_counters.iterator_scans), before);

  // A source-only field is checked per document, and an unmapped one sorts from sources.
  Trace trace2(mr_);
  opts.trace = &trace2;
  auto b = search("s", R"({"query":{"prefix":{"label":"l4"}},"sort":[{"extra":"desc"}],"size":3})",
                  opts);
  ASSERT_TRUE(b.ok()) << b.text;
  EXPECT_EQ(plan_kind, planner::Plan::Kind::scan_predicate);
  EXPECT_EQ(b.ids(), "d49,d48,d47");
  EXPECT_EQ(b.total(), 11);
  EXPECT_NE(roads(trace2).find("iterator_scan="), std::string::npos) << roads(trace2);
  EXPECT_EQ(counter(scan_counters.iterator_scans), before + 1);
}

TEST_F(ScanPathTest, APhraseOnAKeywordReadsAlikeFromItsColumnAndPerDocument) {
  loadCount("s", 6);
  // A phrase on a keyword is answered by its column, and a scan that evaluates it per document
  // (here to sort by a field without a column) reads the whole value the same way.
  const std::string query = R"("query":{"match_phrase":{"tag":"t1"}})";
  auto columns = search("s", "{" + query + R"(,"sort":["n"]})");
  EXPECT_EQ(plan_kind, planner::Plan::Kind::filter_only);
  ASSERT_TRUE(columns.ok()) << columns.text;
  EXPECT_EQ(columns.ids(), "d1,d4");

  auto sources = search("s", "{" + query + R"(,"sort":["extra","n"]})");
  ASSERT_TRUE(sources.ok()) << sources.text;
  EXPECT_EQ(sources.total(), 2);
}

TEST_F(ScanPathTest, ScanLimitRefusesWhatItCannotFinish) {
  loadCount("s", 10);
  SearchOpts opts = testutil::serverLimits();
  opts.limits.scan_max_docs = 5;
  const std::string limit =
      "IllegalArgument: query requires scanning more than scan.max-docs documents; "
      "add a more selective filter";
  const struct {
    const char* what;
    const char* body;
    bool refused;
  } cases[] = {
      // A sort on a text field keeps these off the column cache and on the batched query.
      {"batched query returning the limit",
       R"({"query":{"range":{"n":{"lt":5}}},"sort":["title"]})", true},
      {"batched query under the limit", R"({"query":{"range":{"n":{"lt":4}}},"sort":["title"]})",
       false},
      // The column cache holds every row, so the index size counts, not the matches.
      {"column cache over more rows", R"({"query":{"range":{"n":{"lt":4}}}})", true},
      // The iterator reads every document, so the index size counts, not the matches.
      {"iterator over more documents", R"({"query":{"term":{"label":"l0"}}})", true},
  };
  for (const auto& c : cases) {
    auto a = search("s", c.body, opts);
    EXPECT_EQ(a.error(), c.refused ? limit : "") << c.what << ": " << a.text;
  }
  opts.limits.scan_max_docs = 10;
  auto a = search("s", R"({"query":{"term":{"label":"l0"}}})", opts);
  EXPECT_TRUE(a.ok()) << "an iterator reading exactly the limit: " << a.text;
  EXPECT_EQ(a.ids(), "d0");
}

TEST_F(ScanPathTest, ACutShortBatchedQueryFallsBackToTheIterator) {
  loadCount("s", 12);
  Trace trace(mr_);
  SearchOpts opts = testutil::serverLimits();
  opts.limits.topk_cap = 4;
  opts.trace = &trace;
  const auto before = counter(scan_counters.iterator_scans);
  // The sort on a text field keeps the column cache out of it.
  auto a =
      search("s", R"({"query":{"range":{"n":{"gte":2}}},"size":20,"sort":["title","n"]})", opts);
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(a.total(), 10);
  EXPECT_EQ(a.ids(), "d2,d4,d6,d8,d10,d3,d5,d7,d9,d11");
  EXPECT_EQ(counter(scan_counters.iterator_scans), before + 1);
  EXPECT_NE(roads(trace).find("iterator_scan="), std::string::npos) << roads(trace);
}

TEST_F(ScanPathTest, DeadlineIsCheckedEvery256DocumentsOfAScan) {
  loadCount("big", 300);
  loadCount("small", 255);
  SearchOpts opts = testutil::serverLimits();
  opts.deadline_ns = 1;  // long past
  const std::string body = R"({"query":{"prefix":{"label":"l"}},"size":1})";

  const auto before = counter(scan_counters.timeouts);
  auto late = search("big", body, opts);
  EXPECT_EQ(late.error(), "Timeout: ");
  EXPECT_EQ(counter(scan_counters.timeouts), before + 1);

  auto small = search("small", body, opts);
  EXPECT_TRUE(small.ok()) << "fewer than 256 documents never read the clock";
  EXPECT_EQ(small.total(), 255);

  // Global aggregations scan the whole index too, under the same deadline.
  auto global =
      search("big", R"({"query":{"term":{"tag":"t1"}},"aggs":{"all":{"global":{}}}})", opts);
  EXPECT_EQ(global.error(), "Timeout: ");
  EXPECT_EQ(counter(scan_counters.timeouts), before + 2);
}

TEST_F(ScanPathTest, AScanStopsAtItsNextCheckOnceTheClientHasGone) {
  loadCount("big", 600);
  struct Client {
    std::atomic<int> asked{0};
    bool gone = false;
  };
  const auto probe = [](const void* ctx) noexcept {
    auto* c = static_cast<Client*>(const_cast<void*>(ctx));
    c->asked.fetch_add(1);
    return c->gone;
  };
  const std::string body = R"({"query":{"prefix":{"label":"l"}},"size":1})";

  Client present;
  SearchOpts opts = testutil::serverLimits();  // no deadline: only the probe can stop it
  opts.client = {.gone = probe, .ctx = &present};
  auto served = search("big", body, opts);
  EXPECT_TRUE(served.ok()) << served.text;
  EXPECT_EQ(served.total(), 600);
  EXPECT_GE(present.asked.load(), 2) << "asked at every check of the scan";

  Client left{.gone = true};
  opts.client = {.gone = probe, .ctx = &left};
  auto stopped = search("big", body, opts);
  EXPECT_EQ(stopped.error(), "Timeout: ");
  EXPECT_EQ(left.asked.load(), 1) << "stopped at the first check";
}

TEST_F(ScanPathTest, ResidualChecksKeepOnlyPassingScoredHitsAndCountThem) {
  load("s", {R"({"title":"red apple","extra":"x"})", R"({"title":"red car","extra":"y"})",
             R"({"title":"red hat","extra":"x"})", R"({"title":"blue sky","extra":"x"})"});
  sourceOnly("s", "extra");
  auto a = search("s", R"({"query":{"bool":{"must":[{"match":{"title":"red"}}],
                          "filter":[{"term":{"extra":"x"}}]}},"sort":["_id"],
                          "aggs":{"v":{"value_count":{"field":"extra"}}}})");
  ASSERT_TRUE(had_residual) << "the fixture needs a residual";
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(a.ids(), "d0,d2");
  EXPECT_EQ(a.at({"hits", "total"}, mr_), R"({"value":2,"relation":"eq"})");
  EXPECT_EQ(a.at({"aggregations", "v", "value"}, mr_), "2");

  // Without the residual the store's total stands, and sort keys come from typed columns.
  auto b = search("s", R"({"query":{"match":{"title":"red"}},"sort":[{"title":"desc"}]})");
  ASSERT_TRUE(b.ok()) << b.text;
  EXPECT_EQ(b.ids(), "d2,d1,d0");
  EXPECT_EQ(b.total(), 3);
  EXPECT_EQ(b.at({"hits", "hits", "0", "sort"}, mr_), R"(["red hat"])");
}

// ---- Aggregations ------------------------------------------------------------------------

TEST_F(ScanPathTest, AggregationsSeeEveryMatchWhateverThePage) {
  loadCount("s", 30);
  const std::string aggs = R"("aggs":{"t":{"terms":{"field":"tag"}},"m":{"max":{"field":"n"}},
      "all":{"global":{},"aggs":{"c":{"value_count":{"field":"n"}}}}})";
  for (const char* paging : {R"("size":0)", R"("size":2,"from":1)"}) {
    auto a = search(
        "s", std::string(R"({"query":{"range":{"n":{"gte":20}}},)") + paging + "," + aggs + "}");
    ASSERT_TRUE(a.ok()) << a.text;
    EXPECT_EQ(a.total(), 10) << paging;
    EXPECT_EQ(a.at({"aggregations", "m", "value"}, mr_), "29") << paging;
    EXPECT_EQ(a.at({"aggregations", "t", "buckets"}, mr_),
              R"([{"key":"t2","doc_count":4},{"key":"t0","doc_count":3},)"
              R"({"key":"t1","doc_count":3}])")
        << paging;
    // The global aggregation counts every document of the index, matching or not.
    EXPECT_EQ(a.at({"aggregations", "all", "doc_count"}, mr_), "30") << paging;
    EXPECT_EQ(a.at({"aggregations", "all", "c", "value"}, mr_), "30") << paging;
  }
  auto page = search("s", R"({"query":{"range":{"n":{"gte":20}}},"size":2,"from":1,
                             "sort":["n"]})");
  EXPECT_EQ(page.ids(), "d21,d22");
}

TEST_F(ScanPathTest, GlobalAggregationRespectsTheScanLimit) {
  loadCount("s", 8);
  SearchOpts opts = testutil::serverLimits();
  opts.limits.scan_max_docs = 5;
  // The query is scored, so only the global aggregation scans.
  auto a = search("s", R"({"query":{"match":{"title":"w1"}},"aggs":{"all":{"global":{}}}})", opts);
  EXPECT_EQ(a.error(),
            "IllegalArgument: global aggregation requires scanning more than scan.max-docs "
            "documents");
}

TEST_F(ScanPathTest, BucketLimitRefusesLargeResultsUnlessDisabled) {
  loadCount("s", 12);
  const std::string body = R"({"size":0,"aggs":{"n":{"terms":{"field":"n","size":100}}}})";
  SearchOpts opts = testutil::serverLimits();
  opts.limits.max_buckets = 11;
  const auto before = counter(scan_counters.too_many_buckets);
  auto over = search("s", body, opts);
  EXPECT_EQ(over.error(), "TooManyBuckets: limit 11");
  EXPECT_EQ(counter(scan_counters.too_many_buckets), before + 1);

  for (std::int64_t limit : {12, 0, -1}) {
    opts.limits.max_buckets = limit;
    auto ok = search("s", body, opts);
    EXPECT_TRUE(ok.ok()) << "limit " << limit << ": " << ok.text;
  }
}

// ---- Ordering, paging, sort values ---------------------------------------------------------

TEST_F(ScanPathTest, SortOrdersOverColumnsAndSources) {
  // n is a typed column; "loose" is unmapped, so it is read from sources by the iterator.
  load("s", {R"({"n":5,"loose":2,"title":"beta"})", R"({"title":"alpha","loose":"10"})",
             R"({"n":3,"title":"gamma","loose":true})", R"({"n":3,"title":"delta"})"});
  auto docOrder = search("s", R"({"sort":["_doc"]})").ids();
  ASSERT_EQ(docOrder.size(), std::string("d0,d1,d2,d3").size());
  // Ties keep collection order: d2 and d3 come as the _doc order has them.
  const std::string threes = docOrder.find("d2") < docOrder.find("d3") ? "d2,d3" : "d3,d2";
  const struct {
    const char* sort;
    std::string want;
  } cases[] = {
      {R"([{"n":"asc"}])", threes + ",d0,d1"},
      {R"([{"n":{"order":"desc"}}])", "d0," + threes + ",d1"},
      {R"([{"n":"asc"},{"title":"desc"}])", "d2,d3,d0,d1"},
      {R"([{"_id":"desc"}])", "d3,d2,d1,d0"},
      {R"([{"title.keyword":"asc"}])", "d1,d0,d3,d2"},  // sub-field missing: title's text
      {R"([{"_doc":"desc"}])", docOrder},
      {R"([{"loose":"asc"}])", "d2,d0,d1,d3"},   // true is 1, then 2, then the text, then none
      {R"([{"loose":"desc"}])", "d1,d0,d2,d3"},  // the text first descending, none still last
  };
  for (const auto& c : cases) {
    auto a = search("s", std::string(R"({"sort":)") + c.sort + "}");
    ASSERT_TRUE(a.ok()) << a.text;
    EXPECT_EQ(a.ids(), c.want) << c.sort;
  }
}

TEST_F(ScanPathTest, HitsCarrySortValuesAndNoScores) {
  load("s", {R"({"n":7,"price":2.5})", R"({"n":9,"price":1e15})",
             R"({"n":8,"price":999999999999999})", R"({"n":6})"});
  auto a = search("s", R"({"sort":[{"price":"desc"},"_score",{"n":"asc"}],"_source":["n"]})");
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(a.at({"hits", "max_score"}, mr_), "null");
  EXPECT_EQ(a.at({"hits", "hits", "0"}, mr_),
            R"({"_index":"s","_id":"d1","_score":null,"_source":{"n":9},)"
            R"("sort":[1000000000000000,1,9]})");
  const auto& h = a.hits().arrayRef();
  EXPECT_TRUE((*json::get(h[0], "sort")).arrayRef()[0].isFloat()) << "1e15 stays a float";
  EXPECT_TRUE((*json::get(h[1], "sort")).arrayRef()[0].isInt());
  EXPECT_EQ(a.at({"hits", "hits", "2", "sort"}, mr_), "[2.5,1,7]");
  EXPECT_EQ(a.at({"hits", "hits", "3", "sort"}, mr_), "[null,1,6]");

  // Without an explicit order, scan hits keep their scores.
  auto plain = search("s", R"({"aggs":{"m":{"min":{"field":"n"}}},"size":1})");
  EXPECT_EQ(plain.at({"hits", "max_score"}, mr_), "1");
  EXPECT_EQ(plain.at({"hits", "hits", "0", "_score"}, mr_), "1");
  EXPECT_EQ(plain.at({"hits", "hits", "0", "sort"}, mr_), "<absent>");
}

TEST_F(ScanPathTest, PagingCutsTheSortedMatches) {
  loadCount("s", 25);
  const struct {
    const char* paging;
    std::size_t hits;
    const char* first;
  } cases[] = {
      {R"("from":20,"size":10)", 5, "d20"},
      {R"("from":30,"size":10)", 0, nullptr},
      {R"("from":0,"size":0)", 0, nullptr},
      {R"("from":3,"size":2)", 2, "d3"},
  };
  for (const auto& c : cases) {
    auto a = search("s", std::string(R"({"sort":["n"],)") + c.paging + "}");
    ASSERT_TRUE(a.ok()) << a.text;
    EXPECT_EQ(a.total(), 25) << c.paging;
    ASSERT_EQ(a.hits().arrayRef().size(), c.hits) << c.paging;
    if (c.first) {
      EXPECT_EQ(*json::getStr(a.hits().arrayRef()[0], "_id"), c.first) << c.paging;
    }
  }
}

TEST_F(ScanPathTest, HeapSelectionAndFullSortAgree) {
  loadCount("s", 1000);
  Trace small(mr_);
  SearchOpts opts = testutil::serverLimits();
  opts.trace = &small;
  const std::string sort = R"("sort":[{"tag":"desc"},{"n":"desc"}])";
  auto top = search("s", "{" + sort + R"(,"size":10})", opts);
  EXPECT_NE(roads(small).find("sort:top-k heap select k=10"), std::string::npos) << roads(small);

  Trace large(mr_);
  opts.trace = &large;
  auto full = search("s", "{" + sort + R"(,"size":600})", opts);
  EXPECT_NE(roads(large).find("sort:full sort n=1000"), std::string::npos) << roads(large);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(top.ids(), "d998,d995,d992,d989,d986,d983,d980,d977,d974,d971");
  EXPECT_EQ(full.ids().substr(0, top.ids().size()), top.ids());

  Trace tiny(mr_);
  opts.trace = &tiny;
  loadCount("few", 15);
  (void)search("few", R"({"sort":["n"],"size":10})", opts);
  EXPECT_NE(roads(tiny).find("sort:full sort n=15"), std::string::npos) << roads(tiny);
}

TEST_F(ScanPathTest, SearchAfterResumesAfterTheLastHit) {
  load("s", {R"({"n":1})", R"({"n":2})", R"({"n":2})", R"({"n":3})", R"({})"});
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"sort":[{"n":"asc"},"_id"],"search_after":[2,"d1"]})", "d2,d3,d4"},
      {R"({"sort":[{"n":"desc"},"_id"],"search_after":[2,"d1"]})", "d2,d0,d4"},
      // Ties with the after point are dropped, so one clause skips the other 2 as well.
      {R"({"sort":[{"n":"asc"}],"search_after":[2]})", "d3,d4"},
      // Missing values sort last, so nothing follows them.
      {R"({"sort":[{"n":"asc"}],"search_after":[null]})", ""},
      {R"({"sort":[{"_id":"asc"}],"search_after":["d3"]})", "d4"},
      // A _doc value bounds the collection order the hits showed.
      {R"({"sort":["_doc"],"search_after":[2]})", "*3"},
  };
  for (const auto& c : cases) {
    auto a = search("s", c.body);
    ASSERT_TRUE(a.ok()) << c.body << ": " << a.text;
    if (c.want[0] == '*') {
      EXPECT_EQ(a.hits().arrayRef().size(), 2u) << c.body;
      EXPECT_EQ(a.at({"hits", "hits", "0", "sort"}, mr_), "[3]") << c.body;
    } else {
      EXPECT_EQ(a.ids(), c.want) << c.body;
    }
    EXPECT_EQ(a.total(), 5) << "the total stays the collection's: " << c.body;
  }

  for (const char* bad :
       {R"({"sort":["n","_id"],"search_after":[1]})", R"({"sort":["n"],"search_after":{"n":1}})"}) {
    auto a = search("s", bad);
    EXPECT_EQ(a.error(), "IllegalArgument: search_after must match the sort field count") << bad;
  }
}

TEST_F(ScanPathTest, PagingBySearchAfterVisitsEveryHitOnce) {
  loadCount("s", 40);
  std::string all =
      search("s", R"({"sort":[{"tag":"asc"},{"_score":"desc"},"_id"],"size":40})").ids();
  std::string paged;
  std::string after;
  for (int round = 0; round < 10; ++round) {
    std::string body = R"({"sort":[{"tag":"asc"},{"_score":"desc"},"_id"],"size":7)";
    if (!after.empty()) body += R"(,"search_after":)" + after;
    auto a = search("s", body + "}");
    ASSERT_TRUE(a.ok()) << a.text;
    const auto& hits = a.hits().arrayRef();
    if (hits.empty()) break;
    paged += (paged.empty() ? "" : ",") + a.ids();
    after = str(*json::get(hits.back(), "sort"));
  }
  EXPECT_EQ(paged, all);
}

TEST_F(ScanPathTest, InnerHitsShowMatchingNestedObjects) {
  load("s", {R"({"c":[{"k":1},7,{"k":1},{"k":2},{"k":1},{"k":1},{"k":1}],"n":1})",
             R"({"c":{"k":1},"n":2})", R"({"c":[{"k":2}],"n":3})"});
  auto a = search("s", R"({"query":{"nested":{"path":"c","query":{"term":{"k":1}},
                        "inner_hits":{"size":2}}},"sort":["n"]})");
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(a.ids(), "d0,d1");
  EXPECT_EQ(a.at({"hits", "hits", "0", "inner_hits", "c", "hits", "total"}, mr_),
            R"({"value":5,"relation":"eq"})");
  EXPECT_EQ(a.at({"hits", "hits", "0", "inner_hits", "c", "hits", "hits"}, mr_),
            R"([{"_index":"s","_id":"d0","_nested":{"field":"c","offset":0},"_score":1,)"
            R"("_source":{"k":1}},{"_index":"s","_id":"d0","_nested":{"field":"c","offset":2},)"
            R"("_score":1,"_source":{"k":1}}])");
  // A single object counts as a one-element list; inner_hits sits before "sort".
  EXPECT_EQ(a.at({"hits", "hits", "1", "inner_hits", "c", "hits", "total", "value"}, mr_), "1");
  EXPECT_NE(a.text.find(R"("inner_hits":{"c":{"hits":{"total":{"value":1,"relation":"eq"},)"
                        R"("max_score":1,"hits":[{"_index":"s","_id":"d1","_nested":{"field":"c",)"
                        R"("offset":0},"_score":1,"_source":{"k":1}}]}}},"sort":[2])"),
            std::string::npos)
      << a.text;
}

TEST_F(ScanPathTest, AScrollRegistersEveryMatchInOrderAndPagesContinueFromTheFirst) {
  loadCount("s", 7);
  ScrollStore store;
  SearchOpts opts = testutil::serverLimits();
  opts.scroll_ttl_ns = 60'000'000'000ULL;
  opts.store = &store;
  // The first page has size 3 out of 7 matches: a top-k heap would order only 3, a scroll needs
  // all of them in order.
  auto a = search("s", R"({"sort":[{"n":"desc"}],"size":3,"_source":false})", opts);
  ASSERT_TRUE(a.ok()) << a.text;
  EXPECT_EQ(a.ids(), "d6,d5,d4");
  const auto id = json::getStr(a.body, "_scroll_id");
  ASSERT_TRUE(id.has_value()) << a.text;
  EXPECT_EQ(a.text.rfind(R"({"_scroll_id":")", 0), 0u) << a.text;

  std::string rest;
  for (int page = 0; page < 3; ++page) {
    auto out = runScroll(*eng_, store, mr_, {}, *id, 60'000'000'000ULL);
    ASSERT_TRUE(out.has_value()) << testutil::describe(out.error());
    // Every page repeats the search's total and shard block, as the first page gave them.
    EXPECT_EQ(*json::stringify(mr_, *json::get(*json::get(*out, "hits"), "total")),
              R"({"value":7,"relation":"eq"})");
    EXPECT_EQ(*json::stringify(mr_, *json::get(*out, "_shards")),
              *json::stringify(mr_, *json::get(a.body, "_shards")));
    const json::Value hits = *json::get(*json::get(*out, "hits"), "hits");
    for (const json::Value& h : hits.arrayRef()) {
      rest += std::string(*json::getStr(h, "_id")) + ",";
      // Pages show the source as the search asked for it (here none), and the hits as the
      // first page does: under a field sort, no score and the hit's sort values.
      EXPECT_FALSE(json::get(h, "_source").has_value());
      EXPECT_TRUE(json::get(h, "_score")->isNull());
      EXPECT_EQ(*json::stringify(mr_, *json::get(h, "sort")),
                "[" + std::string(json::getStr(h, "_id")->substr(1)) + "]");
    }
  }
  EXPECT_EQ(rest, "d3,d2,d1,d0,");

  // Without a store the search still answers, without an id.
  opts.store = nullptr;
  auto b = search("s", R"({"sort":["n"],"size":2})", opts);
  EXPECT_TRUE(b.ok());
  EXPECT_FALSE(json::get(b.body, "_scroll_id").has_value());
}

TEST_F(ScanPathTest, AFullScrollStoreRefusesTheSearchWith429) {
  loadCount("s", 3);
  ScrollStore store({.max_open = 1, .max_ids = 100});
  SearchOpts opts = testutil::serverLimits();
  opts.scroll_ttl_ns = 60'000'000'000ULL;
  opts.store = &store;
  EXPECT_TRUE(search("s", R"({"size":1})", opts).ok());
  auto refused = search("s", R"({"size":1})", opts);
  EXPECT_EQ(refused.error(), "TooManyScrolls: ");
  EXPECT_EQ(store.openCount(), 1u);
}

}  // namespace
}  // namespace kvl::search::executor
