// Searches served from the column cache against the same searches served from documents.
// Each request runs twice on one index: as written, where the trace must show the cache
// road, and with one extra aggregation the cache cannot compute (a percentiles), which sends
// the whole search down the document roads. Hits, sort values, totals and every other
// aggregation must come out the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/local_test_fixture.h"
#include "error_text.h"
#include "search/executor.h"
#include "search_limits.h"

namespace kvl::search::executor {
namespace {

namespace json = api::jsonutil;
using engine::local::Engine;

// One index mapping covers every column type the cases use: text, keyword, integer, long, double,
// float, boolean and date. "p" is a keyword that splits the corpus in two by parity.
constexpr std::string_view kMapping = R"({"mappings":{"properties":{
    "title":{"type":"text"},"tag":{"type":"keyword"},"n":{"type":"integer"},
    "big":{"type":"long"},"price":{"type":"double"},"ratio":{"type":"float"},
    "flag":{"type":"boolean"},"ts":{"type":"date"},"p":{"type":"keyword"}}}})";

// Each test gets the index "c" filled by SetUp. run() executes one search and records which roads
// it took, and comparable() reduces an answer to the parts both roads must agree on.
class ColcacheEquivTest : public engine::local::testutil::EngineTest {
 protected:
  // 60 documents with gaps: every 7th has no price, every 5th no tag, every 11th no ts.
  void SetUp() override {
    EngineTest::SetUp();
    create("c", kMapping);
    std::vector<std::string> ids, docs;
    // Worked row i=13: "blue whale w1", tag "t1", n=2, big=1000000000013, price "-4.5", ratio
    // "1.25", flag false, ts "2024-01-14T03:00:00Z", p "k1". Row i=0 has no tag, price or ts.
    for (int i = 0; i < 60; ++i) {
      std::string d = "{";
      d += R"("title":")" + std::string(i % 2 == 0 ? "red fox" : "blue whale") + " w" +
           std::to_string(i % 4) + "\"";
      if (i % 5 != 0) d += R"(,"tag":"t)" + std::to_string(i % 4) + "\"";
      // n cycles through -2..6, so negative values and zero appear in histograms, ranges and
      // sorts.
      d += R"(,"n":)" + std::to_string(i % 9 - 2);
      // Three clusters near 0, 1e12 and 2e12, offset by i so every value is distinct and most are
      // far above the 32-bit range.
      d += R"(,"big":)" + std::to_string(1000000000000LL * (i % 3) + i);
      // The sign comes from the integer and ".5" is appended after it. So -1 becomes "-1.5" and 0
      // becomes "0.5", giving -4.5..8.5 with no -0.5.
      if (i % 7 != 0) d += R"(,"price":)" + std::to_string(i % 13 - 4) + ".5";
      d += R"(,"ratio":)" + std::to_string(i % 6) + ".25";
      d += std::string(R"(,"flag":)") + (i % 3 == 0 ? "true" : "false");
      if (i % 11 != 0) {
        // A day below 10 gets a leading zero so the date stays in fixed format. Example: i%28=3
        // gives "04". The hour is always "00".."09".
        d += R"(,"ts":"2024-01-)" + std::string(i % 28 < 9 ? "0" : "") +
             std::to_string(i % 28 + 1) + "T0" + std::to_string(i % 10) + ":00:00Z\"";
      }
      d += R"(,"p":"k)" + std::to_string(i % 2) + "\"}";
      ids.push_back("d" + std::to_string(i));
      docs.push_back(d);
    }
    // The ids and sources live in the vectors above, which outlive the bulk call that reads them.
    std::vector<Engine::BulkDocIn> in;
    for (std::size_t i = 0; i < docs.size(); ++i) in.push_back({.id = ids[i], .source = docs[i]});
    auto out = eng_->bulkIndexDocs(mr_, "c", in);
    ASSERT_TRUE(out.has_value());
    // Checks each document separately: a bulk call can succeed as a whole while single documents
    // fail.
    for (const auto& d : *out) ASSERT_FALSE(d.err.has_value());
  }

  struct Run {
    bool answered = false;  // false: the search failed or was refused (`refusal` says why)
    std::string refusal;
    json::Value body;
    // Trace detail lines as "key=value", then one line per stage note. Tests search this text by
    // substring, so a road's note only has to appear somewhere in it.
    std::string roads;
  };
  Run run(std::string_view body_text) {
    Run out;
    auto body = json::parse(mr_, json::copyText(mr_, body_text));
    EXPECT_TRUE(body.has_value()) << body_text;
    // A fresh trace per run, so roads never mix notes from the cached and forced searches of one
    // case.
    Trace trace(mr_);
    auto r = runSearch(*eng_, mr_, "c", body, testutil::serverLimits(&trace));
    // On failure `body` and `roads` stay empty; only `refusal` is filled.
    if (!r) {
      out.refusal = testutil::describe(r.error());
      return out;
    }
    out.answered = true;
    out.body = *r;
    for (const auto& d : trace.detail)
      out.roads += std::string(d.k) + "=" + std::string(d.v) + "\n";
    for (const auto& s : trace.stages) out.roads += std::string(s.note) + "\n";
    return out;
  }
  // The parts of an answer that must not depend on the road: hits (ids, scores, sort
  // values), the total and the aggregations, without the one added to force the other road.
  std::string comparable(const json::Value& body) {
    json::Value out = json::obj(mr_);
    auto hits = json::get(body, "hits");
    if (hits) {
      // A missing part becomes null in both runs, so the texts still line up.
      out.objectRef().set("total", json::get(*hits, "total").value_or(json::null()));
      json::Value list = json::arr(mr_);
      if (auto h = json::get(*hits, "hits"); h && h->asArray()) {
        for (const auto& e : h->arrayRef()) {
          json::Value hit = json::obj(mr_);
          hit.objectRef().set("_id", json::get(e, "_id").value_or(json::null()));
          hit.objectRef().set("_score", json::get(e, "_score").value_or(json::null()));
          hit.objectRef().set("sort", json::get(e, "sort").value_or(json::null()));
          list.arrayRef().push_back(hit);
        }
      }
      out.objectRef().set("hits", list);
    }
    if (auto a = json::get(body, "aggregations"); a && a->isObject()) {
      json::Value aggs = json::obj(mr_);
      for (const auto& [k, v] : a->objectRef()) {
        // Drops only the aggregation added by forced(), which exists in the document run alone.
        if (k != "zz_force") aggs.objectRef().set(k, v);
      }
      // The key is omitted when nothing is left. A forced run whose only aggregation was
      // "zz_force" then matches a plain run that sent no aggregations.
      if (aggs.objectRef().size() > 0) out.objectRef().set("aggregations", aggs);
    }
    // The comparison is on text. The keys must therefore come out in the same order in both
    // answers, not just hold equal values.
    return std::string(*json::stringify(mr_, out));
  }
};

// A request body with `aggs` (a JSON object text, possibly "{}") spliced in.
std::string withAggs(std::string_view head, std::string_view aggs) {
  // The head must end with its closing brace. Example: {"size":0} becomes {"size":0,"aggs":{...}}.
  // A head of "{}" has size 2, gets no comma and becomes {"aggs":{...}}.
  std::string b(head);
  if (b.size() > 2) b.insert(b.size() - 1, ",");
  b.insert(b.size() - 1, std::string(R"("aggs":)") + std::string(aggs));
  return b;
}

// The key name must match the one comparable() drops. "{}" becomes {"zz_force":{...}}. Any other
// object gets ",\"zz_force\":{...}" inserted before its last brace.
std::string forced(std::string aggs) {
  const std::string extra = R"("zz_force":{"percentiles":{"field":"n"}})";
  if (aggs == "{}") return "{" + extra + "}";
  aggs.insert(aggs.size() - 1, "," + extra);
  return aggs;
}

TEST_F(ColcacheEquivTest, CachedAnswersEqualDocumentAnswers) {
  struct Case {
    const char* what;
    const char* head;  // the body without "aggs"
    const char* aggs;
    const char* road;  // trace note the cached run must show
  };
  const char* kCache = "path=column-cache";
  // The road for scored queries, where the hits come from documents but the aggregations are still
  // computed from the cache.
  const char* kScored = "path=scored+cache-fed-aggs";
  const Case cases[] = {
      {"terms with sub-metrics over everything", R"({"size":0})",
       R"({"t":{"terms":{"field":"tag"},"aggs":{"a":{"avg":{"field":"price"}},
           "s":{"extended_stats":{"field":"ratio","sigma":3}},"v":{"value_count":{"field":"big"}}}}})",
       kCache},
      {"terms ordered by key, small size", R"({"size":0})",
       R"({"t":{"terms":{"field":"tag","size":2,"order":{"_key":"desc"}},
           "aggs":{"m":{"max":{"field":"n"}}}}})",
       kCache},
      {"metrics and cardinality under a filter", R"({"size":0,"query":{"term":{"p":"k1"}}})",
       R"({"c":{"cardinality":{"field":"tag"}},"mn":{"min":{"field":"price"}},
           "mx":{"max":{"field":"big"}},"su":{"sum":{"field":"ratio"}},"st":{"stats":{"field":"n"}}})",
       kCache},
      {"histograms with negative values and empty sub-metrics", R"({"size":0})",
       R"({"h":{"histogram":{"field":"price","interval":2},"aggs":{"a":{"avg":{"field":"price"}}}},
           "h2":{"histogram":{"field":"n","interval":1},"aggs":{"s":{"sum":{"field":"price"}}}}})",
       kCache},
      {"date histogram with an avg", R"({"size":0,"query":{"range":{"n":{"gte":0}}}})",
       R"({"d":{"date_histogram":{"field":"ts","fixed_interval":"3d"},
           "aggs":{"a":{"avg":{"field":"n"}}}}})",
       kCache},
      {"calendar weeks and months", R"({"size":0})",
       R"({"w":{"date_histogram":{"field":"ts","calendar_interval":"week"},
           "aggs":{"a":{"max":{"field":"n"}}}},
           "m":{"date_histogram":{"field":"ts","calendar_interval":"1M"}}})",
       kCache},
      {"histograms with bounds, orders and a time zone", R"({"size":0})",
       R"({"h":{"histogram":{"field":"price","interval":2,"hard_bounds":{"min":0,"max":6},
           "extended_bounds":{"min":-4,"max":12},"order":{"_count":"desc"}}},
           "d":{"date_histogram":{"field":"ts","calendar_interval":"day",
           "time_zone":"Europe/Berlin","order":{"_key":"desc"},"min_doc_count":1},
           "aggs":{"a":{"avg":{"field":"n"}}}}})",
       kCache},
      {"terms with orders and minimum counts", R"({"size":0})",
       R"({"t":{"terms":{"field":"tag","size":2,"min_doc_count":2,"order":{"_count":"asc"}}},
           "u":{"terms":{"field":"tag","order":{"m":"desc"}},"aggs":{"m":{"max":{"field":"n"}}}}})",
       kCache},
      {"overlapping ranges and a date range", R"({"size":0})",
       R"({"r":{"range":{"field":"n","ranges":[{"to":2},{"from":0,"to":4},{"from":2}]},
           "aggs":{"s":{"sum":{"field":"ratio"}}}},
           "dr":{"date_range":{"field":"ts","ranges":[{"to":"2024-01-10T00:00:00Z"},
           {"from":"2024-01-10T00:00:00Z"}]}}})",
       kCache},
      {"keyword filter sorted by a number, descending", R"({"query":{"term":{"tag":"t2"}},
           "sort":[{"n":"desc"},"_id"],"size":5})",
       "{}", kCache},
      {"rows without a value under must_not", R"({"query":{"bool":{"must_not":[
           {"exists":{"field":"price"}}]}},"sort":["_id"],"size":20})",
       "{}", kCache},
      {"terms with a missing text, booleans", R"({"query":{"bool":{"filter":[
           {"terms":{"tag":["t1","zz","t3"]}},{"term":{"flag":false}}]}},"sort":["big"],"size":50})",
       R"({"t":{"terms":{"field":"tag"}}})", kCache},
      {"sorted by date then keyword",
       R"({"query":{"range":{"n":{"gte":1}}},
           "sort":[{"ts":"asc"},{"tag":"desc"}],"from":3,"size":6})",
       "{}", kCache},
      {"float and double bounds", R"({"query":{"bool":{"must":[{"range":{"ratio":{"gt":1.25}}},
           {"range":{"price":{"lte":3.5}}}],"must_not":[{"term":{"n":3}}]}},
           "sort":[{"price":"desc"},{"ratio":"asc"},"_id"],"size":100})",
       "{}", kCache},
      {"scored hits fed from the cache", R"({"query":{"match":{"title":"fox"}},"size":7,
           "sort":[{"price":"asc"},"_score"]})",
       R"({"t":{"terms":{"field":"tag"},"aggs":{"a":{"avg":{"field":"n"}}}}})", kScored},
      {"scored hits, score order, aggregations only", R"({"query":{"match":{"title":"w1"}}})",
       R"({"h":{"histogram":{"field":"ratio","interval":0.5}}})", kScored},
  };
  for (const Case& c : cases) {
    // A case without aggregations sends its head unchanged. The forced run still adds an "aggs"
    // holding only the percentiles.
    const std::string plain =
        std::string(c.aggs) == "{}" ? std::string(c.head) : withAggs(c.head, c.aggs);
    const Run cached = run(plain);
    const Run docs = run(withAggs(c.head, forced(c.aggs)));
    // These are ASSERTs inside the loop, so a failed search stops every later case as well.
    ASSERT_TRUE(cached.answered) << c.what << ": " << cached.refusal;
    ASSERT_TRUE(docs.answered) << c.what << ": " << docs.refusal;
    EXPECT_NE(cached.roads.find(c.road), std::string::npos) << c.what << "\n" << cached.roads;
    // "cache-fed" also matches the scored road's note. The forced run must show neither it nor the
    // pure cache road.
    EXPECT_EQ(docs.roads.find("cache-fed"), std::string::npos) << c.what << "\n" << docs.roads;
    EXPECT_EQ(docs.roads.find("path=column-cache"), std::string::npos) << c.what;
    // Hits, sort values, totals and the remaining aggregations must be identical text for both
    // roads.
    EXPECT_EQ(comparable(cached.body), comparable(docs.body)) << c.what;
  }
}

// Requests the cache cannot answer exactly go elsewhere and say why.
TEST_F(ColcacheEquivTest, RequestsTheCacheCannotAnswerTakeOtherRoads) {
  // Covers terms and cardinality on an integer, exclude and missing options, top_hits,
  // weighted_avg, a filter aggregation, a script, should with minimum_should_match 0, terms on a
  // date, a number against a keyword, a range over a keyword and a sort on text.
  const char* cases[] = {
      R"({"size":0,"aggs":{"t":{"terms":{"field":"n"}}}})",
      R"({"size":0,"aggs":{"t":{"terms":{"field":"tag","exclude":"t1"}}}})",
      R"({"size":0,"aggs":{"t":{"terms":{"field":"tag","exclude":["t1"]}}}})",
      R"({"size":0,"aggs":{"t":{"terms":{"field":"tag","missing":"none"}}}})",
      R"({"size":0,"aggs":{"h":{"histogram":{"field":"price","interval":1,"missing":0}}}})",
      R"({"size":0,"aggs":{"t":{"terms":{"field":"tag"},"aggs":{"h":{"top_hits":{"size":1}}}}}})",
      R"({"size":0,"aggs":{"w":{"weighted_avg":{"value":{"field":"n"},"weight":{"field":"big"}}}}})",
      R"({"size":0,"aggs":{"c":{"cardinality":{"field":"n"}}}})",
      R"({"size":0,"aggs":{"f":{"filter":{"term":{"tag":"t1"}}}}})",
      R"({"size":0,"aggs":{"s":{"avg":{"script":{"source":"doc['n'].value * 2"}}}}})",
      R"({"query":{"bool":{"should":[{"term":{"tag":"t1"}}],"minimum_should_match":0}},"sort":["n"]})",
      R"({"query":{"terms":{"ts":["2024-01-02T01:00:00Z"]}},"sort":["n"]})",
      R"({"query":{"term":{"tag":5}},"sort":["n"]})",
      R"({"query":{"range":{"tag":{"gte":"t1"}}},"sort":["n"]})",
      R"({"query":{"match_all":{}},"sort":["title"]})",
  };
  for (const char* body : cases) {
    // Only the cache road's absence is checked. A refusal leaves `roads` empty and so passes too,
    // as does an answer from any other road.
    const Run r = run(body);
    EXPECT_EQ(r.roads.find("path=column-cache"), std::string::npos) << body << "\n" << r.roads;
  }
}

}  // namespace
}  // namespace kvl::search::executor
