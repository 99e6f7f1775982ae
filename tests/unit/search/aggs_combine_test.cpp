// Merge of the accumulated aggregation state of several indexes: the answer must be the one the
// rendered per-index results merge to, byte for byte, for every kind and nesting.
#include "search/aggs.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "index/json_fixture.h"
#include "index/mapping.h"

namespace kvl::search::aggs {
namespace {

struct Indexes {
  kvl::test::JsonArena j;
  index::mapping::FieldTable table;

  // One accumulated set per index; index k is named "i<k>", its documents "<k>-<position>",
  // each scored by its position in `scores` (1 when absent).
  std::vector<AggSet*> sets(std::string_view aggs, const std::vector<std::string_view>& docs,
                            const std::vector<double>& scores) {
    std::vector<AggSet*> out;
    filter::Ctx ctx{.arena = &j.mr, .table = &table, .now_ms = 0};
    for (std::size_t k = 0; k < docs.size(); ++k) {
      auto set = parse(j.mr, j.parse(aggs));
      EXPECT_TRUE(set.has_value()) << aggs;
      if (!set) return {};
      auto* boxed = new (j.mr.allocate(sizeof(AggSet), alignof(AggSet))) AggSet(std::move(*set));
      boxed->setIndex(text("i" + std::to_string(k)));
      std::size_t i = 0;
      for (const auto& d : j.parse(docs[k]).arrayRef()) {
        const DocRef ref{.id = text(std::to_string(k) + "-" + std::to_string(i)),
                         .score = i < scores.size() ? scores[i] : 1.0};
        EXPECT_TRUE(boxed->accumulate(j.mr, ctx, d, ref).has_value());
        EXPECT_TRUE(boxed->accumulateGlobal(j.mr, ctx, d, ref).has_value());
        ++i;
      }
      out.push_back(boxed);
    }
    return out;
  }

  std::string_view text(const std::string& s) { return json::copyText(j.mr, s); }

  std::string str(const json::Value& v) { return std::string(*json::stringify(j.mr, v)); }
};

struct Case {
  const char* what;
  const char* aggs;
  std::vector<std::string_view> docs;  // a JSON array of documents per index
  std::vector<double> scores{};
  std::int64_t max_buckets = 0;
};

// Each index's set merged as state, against the same sets rendered and merged as results.
void expectSameAsRendered(const Case& c, bool typed) {
  SCOPED_TRACE(std::string(c.what) + (typed ? " (typed keys)" : ""));
  Indexes state, rendered;
  const auto sets = state.sets(c.aggs, c.docs, c.scores);
  const auto twins = rendered.sets(c.aggs, c.docs, c.scores);
  ASSERT_EQ(sets.size(), c.docs.size());
  std::vector<json::Value> results;
  for (AggSet* s : twins) {
    auto r = s->render(rendered.j.mr, typed);
    ASSERT_TRUE(r);
    results.push_back(*r);
  }
  auto request = parse(rendered.j.mr, rendered.j.parse(c.aggs));
  ASSERT_TRUE(request);
  const std::string want = rendered.str(
      mergeAggregations(rendered.j.mr, results, {.aggs = &*request, .max_buckets = c.max_buckets}));
  auto got = mergeSets(state.j.mr, sets, typed, c.max_buckets);
  ASSERT_TRUE(got);
  EXPECT_EQ(state.str(*got), want);
}

const Case kCases[] = {
    {"terms: buckets recombine by key, their counts added up",
     R"({"t":{"terms":{"field":"k","size":4}}})",
     {R"([{"k":"a"},{"k":"a"},{"k":"a"},{"k":"b"},{"k":"b"},{"k":"c"}])",
      R"([{"k":"c"},{"k":"c"},{"k":"c"},{"k":"b"},{"k":"d"},{"k":"d"},{"k":"a"}])", R"([])"}},
    {"terms by key, with top hits and a filter below",
     R"({"t":{"terms":{"field":"k","size":3,"order":{"_key":"asc"}},
          "aggs":{"th":{"top_hits":{"size":1,"_source":false}}}},
         "f":{"filter":{"term":{"k":"b"}},"aggs":{"u":{"terms":{"field":"n","size":1}}}}})",
     {R"([{"k":"b","n":1},{"k":"z","n":2},{"k":"a","n":2},{"k":"b","n":2}])",
      R"([{"k":"b","n":3},{"k":"y","n":3},{"k":"a","n":4}])"}},
    {"single buckets: global, missing, nested and reverse nested, each summing below",
     R"({"g":{"global":{},"aggs":{"t":{"terms":{"field":"k"}}}},
         "m":{"missing":{"field":"n"}},
         "ne":{"nested":{"path":"items"},"aggs":{
           "t":{"terms":{"field":"items.c"}},
           "back":{"reverse_nested":{},"aggs":{"k":{"terms":{"field":"k"}}}}}}})",
     {R"([{"k":"a","items":[{"c":"x"},{"c":"y"}]},{"k":"b","n":1}])",
      R"([{"k":"a","items":[{"c":"y"}]},{"n":2}])"}},
    {"filters keyed, anonymous, and with sub-aggregations",
     R"({"f":{"filters":{"filters":{"x":{"term":{"k":"a"}},"y":{"term":{"k":"b"}}}},
          "aggs":{"t":{"terms":{"field":"n"}}}},
         "p":{"filters":{"filters":[{"term":{"k":"a"}},{"match_all":{}}]}}})",
     {R"([{"k":"a","n":1},{"k":"b","n":2}])", R"([{"k":"a","n":3}])"}},
    {"top hits: re-ranked by score over every index, as many as one index shows",
     R"({"th":{"top_hits":{"size":2}},"f":{"top_hits":{"size":2,"from":1}}})",
     {R"([{"k":"a"},{"k":"b"},{"k":"c"}])", R"([{"k":"d"},{"k":"e"}])"},
     {0.5, 2.0, 1.0}},
    {"top hits sorted by a field, and one index without hits",
     R"({"th":{"top_hits":{"size":3,"sort":[{"n":"desc"}]}}})",
     {R"([{"n":1},{"n":5}])", R"([])", R"([{"n":3}])"}},
    {"geo centroid: the count-weighted mean; an index without points adds nothing",
     R"({"g":{"geo_centroid":{"field":"p"}}})",
     {R"([{"p":{"lat":10.1,"lon":20.3}},{"p":{"lat":11.7,"lon":-3.3}}])", R"([{"q":1}])",
      R"([{"p":{"lat":-45.25,"lon":100.5}}])"}},
    {"geo centroid with no point anywhere",
     R"({"g":{"geo_centroid":{"field":"p"}}})",
     {R"([{"q":1}])", R"([])"}},
    {"histograms with gaps between indexes, within the bucket limit and past it",
     R"({"h":{"histogram":{"field":"n","interval":2}},
         "d":{"date_histogram":{"field":"d","calendar_interval":"day","min_doc_count":1}}})",
     {R"([{"n":1,"d":"2024-01-01T00:00:00Z"},{"n":2}])",
      R"([{"n":11,"d":"2024-01-05T00:00:00Z"}])"},
     {},
     4},
    {"calendar months, quarters and weeks with gaps between indexes",
     R"({"m":{"date_histogram":{"field":"d","calendar_interval":"month"}},
         "q":{"date_histogram":{"field":"d","calendar_interval":"1q"},
          "aggs":{"s":{"sum":{"field":"n"}}}},
         "w":{"date_histogram":{"field":"d","interval":"week"}}})",
     {R"([{"n":1,"d":"2024-01-31T23:59:59Z"},{"n":2,"d":"2024-02-29T00:00:00Z"}])",
      R"([{"n":3,"d":"2024-06-30T12:00:00Z"}])", R"([{"n":4,"d":"2024-02-01T00:00:00Z"}])"}},
    {"histograms on one index: its own gaps filled, an offset, a fractional interval",
     R"({"h":{"histogram":{"field":"n","interval":3,"offset":1}},
         "f":{"histogram":{"field":"n","interval":0.25,"min_doc_count":0}}})",
     {R"([{"n":-4},{"n":2.6},{"n":9}])"}},
    {"histograms over four indexes: gaps between them filled, shared keys keep the first "
     "index's sub-metrics",
     R"({"h":{"histogram":{"field":"n","interval":2},
          "aggs":{"s":{"sum":{"field":"v"}},"m":{"max":{"field":"v"}}}},
         "o":{"histogram":{"field":"n","interval":2.5,"offset":0.5}},
         "d":{"date_histogram":{"field":"d","fixed_interval":"1h","min_doc_count":0}}})",
     {R"([{"n":1,"v":1,"d":"2024-01-01T00:10:00Z"},{"n":1,"v":2},{"n":5,"v":7}])",
      R"([{"n":12,"v":3,"d":"2024-01-01T04:00:00Z"},{"n":11,"v":4},{"n":6,"v":8}])", R"([])",
      R"([{"n":-3,"v":5,"d":"2024-01-01T02:59:59Z"},{"n":5.5,"v":6,"d":"2024-01-01T00:30:00Z"}])"}},
    {"histograms ordered by count, out to extended bounds, keyed in a zone; terms by key",
     R"({"h":{"histogram":{"field":"n","interval":2,"order":{"_count":"desc"},
              "extended_bounds":{"min":-4,"max":12},"hard_bounds":{"max":11}}},
         "k":{"date_histogram":{"field":"d","calendar_interval":"day","keyed":true,
              "format":"yyyy-MM-dd","time_zone":"+02:00"}},
         "t":{"terms":{"field":"k","order":{"_key":"desc"}}}})",
     {R"([{"n":1,"d":"2024-01-01T23:00:00Z","k":"a"},{"n":2,"k":"b"},{"n":3,"k":"b"}])",
      R"([{"n":7,"d":"2024-01-03T10:00:00Z","k":"a"},{"n":3,"k":"c"},{"n":30}])"}},
    {"a fractional interval whose keys read back just off a whole multiple of it",
     R"({"h":{"histogram":{"field":"n","interval":0.1}}})",
     {R"([{"n":-0.3}])", R"([{"n":0.05}])"}},
    {"histogram sub-metrics named like bucket members",
     R"({"h":{"histogram":{"field":"n","interval":1},
          "aggs":{"doc_count":{"max":{"field":"n"}},"key":{"min":{"field":"n"}}}}})",
     {R"([{"n":1},{"n":4}])", R"([{"n":4},{"n":6}])"}},
    {"histograms whose gaps between indexes pass the bucket limit are not filled",
     R"({"h":{"histogram":{"field":"n","interval":1}},
         "w":{"histogram":{"field":"n","interval":0.5,"offset":0.25},
          "aggs":{"s":{"sum":{"field":"n"}}}},
         "d":{"date_histogram":{"field":"d","calendar_interval":"day"}}})",
     {R"([{"n":0,"d":"2024-01-01T00:00:00Z"},{"n":1}])", R"([{"n":5,"d":"2024-01-09T00:00:00Z"}])",
      R"([{"n":2.5,"d":"2024-01-02T12:00:00Z"}])"},
     {},
     5},
    {"histograms with only empty or missing values in some indexes, min_doc_count 1",
     R"({"h":{"histogram":{"field":"n","interval":10,"min_doc_count":1}},
         "d":{"date_histogram":{"field":"d","calendar_interval":"hour","min_doc_count":1}}})",
     {R"([{"k":1},{"n":"x"}])", R"([{"n":-25,"d":"2024-01-01T00:00:00Z"},{"n":95}])",
      R"([{"n":-21,"d":"2024-01-01T00:20:00Z"},{"d":"2024-01-01T00:40:00Z"}])"}},
    {"ranges, rings, composite, multi_terms and auto_date_histogram",
     R"({"r":{"range":{"field":"n","ranges":[{"to":2},{"from":2},{"key":"x","to":1},
           {"key":"x","from":3}]}},
         "dr":{"date_range":{"field":"d","ranges":[{"to":"2024-02-01T00:00:00Z"},{"from":0}]}},
         "c":{"composite":{"size":2,"sources":[{"s":{"terms":{"field":"k"}}}]}},
         "m":{"multi_terms":{"terms":[{"field":"k"},{"field":"n"}],"size":2}},
         "a":{"auto_date_histogram":{"field":"d","buckets":2}},
         "g":{"geo_distance":{"field":"p","origin":{"lat":0,"lon":0},
              "ranges":[{"to":1000000},{"from":1000000}]}}})",
     {R"([{"k":"b","n":1,"d":"2024-01-01T00:00:00Z","p":{"lat":1,"lon":1}},{"k":"b|1"},
          {"k":"a|b","n":1},{"k":"a","n":"b|1"},{"k":"a","n":"b|1"}])",
      R"([{"k":"a","n":3,"d":"2024-03-01T00:00:00Z","p":{"lat":50,"lon":1}},{"k":"c","n":3},
          {"k":"a|b","n":1},{"k":"a","n":"b|1"},{"k":"c","n":3}])"}},
    {"multi_terms ties ordered by the text of their keys, not by the joined parts",
     R"({"m":{"multi_terms":{"terms":[{"field":"k"},{"field":"n"}],"size":3}}})",
     {R"([{"k":"a#","n":"x"},{"k":"a","n":"c"},{"k":"b","n":"c"},{"k":"b","n":"c"}])",
      R"([{"k":"a","n":"c"},{"k":"a#","n":"x"}])"}},
    {"auto_date_histogram: each index at its own interval, the first index's shown",
     R"({"a":{"auto_date_histogram":{"field":"d","buckets":3}}})",
     {R"([{"k":1}])", R"([{"d":"2023-12-01T00:00:00Z"},{"d":"2024-01-01T00:00:00Z"}])",
      R"([{"d":"2024-01-01T10:00:00Z"},{"d":"2024-01-01T11:30:00Z"},{"d":"2024-01-02T00:00:00Z"}])",
      R"([{"d":"2024-01-01T11:00:00Z"},{"d":"2024-01-01T13:00:00Z"},{"d":"2024-01-02T01:00:00Z"}])"}},
    {"composite: each index's page past the same after, the union cut to size in key order",
     R"({"c":{"composite":{"size":3,"after":{"s":"a","h":0},"sources":[
           {"s":{"terms":{"field":"k"}}},{"h":{"histogram":{"field":"n","interval":2,"order":"desc"}}}]}},
         "u":{"composite":{"size":2,"sources":[{"h":{"histogram":{"field":"n","interval":0.5}}}]}}})",
     {R"([{"k":"a","n":1},{"k":"a","n":4},{"k":"b","n":3},{"k":"c","n":9},{"k":"d","n":1}])",
      R"([{"k":"b","n":2},{"k":"b","n":3},{"k":"a","n":4},{"k":"c","n":0.75}])",
      R"([{"k":"e","n":-1}])"}},
    {"metrics and pipelines show the first index's values (one index searched)",
     R"({"t":{"terms":{"field":"k"}},"s":{"sum":{"field":"n"}},
         "mx":{"max_bucket":{"buckets_path":"t>_count"}}})",
     {R"([{"k":"a","n":1},{"k":"a","n":2},{"k":"b","n":4}])"}},
};

TEST(AggsMergeState, SameAsMergingRenderedResults) {
  for (const Case& c : kCases) {
    expectSameAsRendered(c, false);
    expectSameAsRendered(c, true);
  }
}

// The months between two indexes' buckets are calendar months, on both merge roads.
TEST(AggsMergeState, CalendarGapsBetweenIndexesAreCalendarMonths) {
  const char* aggs = R"({"m":{"date_histogram":{"field":"d","calendar_interval":"month"}}})";
  const std::vector<std::string_view> docs = {R"([{"d":"2024-01-31T23:59:59Z"}])",
                                              R"([{"d":"2024-04-01T00:00:00Z"}])"};
  const std::string want =
      R"({"m":{"buckets":[{"key":1704067200000,"key_as_string":"2024-01-01T00:00:00.000Z",)"
      R"("doc_count":1},{"key":1706745600000,"key_as_string":"2024-02-01T00:00:00.000Z",)"
      R"("doc_count":0},{"key":1709251200000,"key_as_string":"2024-03-01T00:00:00.000Z",)"
      R"("doc_count":0},{"key":1711929600000,"key_as_string":"2024-04-01T00:00:00.000Z",)"
      R"("doc_count":1}]}})";
  Indexes state, rendered;
  auto got = mergeSets(state.j.mr, state.sets(aggs, docs, {}), false, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(state.str(*got), want);
  std::vector<json::Value> results;
  for (AggSet* s : rendered.sets(aggs, docs, {}))
    results.push_back(*s->render(rendered.j.mr, false));
  auto request = parse(rendered.j.mr, rendered.j.parse(aggs));
  ASSERT_TRUE(request);
  EXPECT_EQ(rendered.str(mergeAggregations(rendered.j.mr, results, {.aggs = &*request})), want);
}

// The options of a request apply to the sums over every index, never to one index's part: a
// key that no index alone ranks high enough, or that no index alone holds often enough, shows
// when the indexes together do; an order and the bounds of a histogram apply to the whole.
TEST(AggsMergeState, OptionsApplyToTheSums) {
  struct Case {
    const char* what;
    const char* aggs;
    std::vector<std::string_view> docs;
    const char* want;
  };
  const Case cases[] = {
      {"terms size 1: the key with the most documents in all",
       R"({"t":{"terms":{"field":"k","size":1}}})",
       {R"([{"k":"a"},{"k":"a"},{"k":"a"},{"k":"b"},{"k":"b"}])",
        R"([{"k":"c"},{"k":"c"},{"k":"c"},{"k":"b"},{"k":"b"}])"},
       R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":6,"buckets":[)"
       R"({"key":"b","doc_count":4}]}})"},
      {"terms min_doc_count 2 over keys split between indexes, fewest first",
       R"({"t":{"terms":{"field":"k","min_doc_count":2,"order":{"_count":"asc"}}}})",
       {R"([{"k":"a"},{"k":"b"},{"k":"c"},{"k":"c"}])", R"([{"k":"a"},{"k":"c"},{"k":"d"}])"},
       R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
       R"({"key":"a","doc_count":2},{"key":"c","doc_count":3}]}})"},
      {"terms by key descending, numbers by value",
       R"({"t":{"terms":{"field":"k","order":{"_key":"desc"},"size":2}}})",
       {R"([{"k":"b"},{"k":"a"}])", R"([{"k":"c"},{"k":"a"}])"},
       R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":2,"buckets":[)"
       R"({"key":"c","doc_count":1},{"key":"b","doc_count":1}]}})"},
      {"histogram min_doc_count 2 over a bucket split between indexes",
       R"({"h":{"histogram":{"field":"n","interval":2,"min_doc_count":2}}})",
       {R"([{"n":1},{"n":1},{"n":5}])", R"([{"n":12},{"n":4.5}])"},
       R"({"h":{"buckets":[{"key":0,"doc_count":2},{"key":4,"doc_count":2}]}})"},
      {"histogram by count, then key; empty buckets between indexes keep their metrics",
       R"({"h":{"histogram":{"field":"n","interval":1,"order":{"_count":"desc"}},
           "aggs":{"s":{"sum":{"field":"n"}}}}})",
       {R"([{"n":0},{"n":3}])", R"([{"n":3},{"n":1}])"},
       R"({"h":{"buckets":[{"key":3,"doc_count":2,"s":{"value":3}},)"
       R"({"key":0,"doc_count":1,"s":{"value":0}},{"key":1,"doc_count":1,"s":{"value":1}},)"
       R"({"key":2,"doc_count":0,"s":{"value":0}}]}})"},
      {"extended bounds reach past every index, hard bounds cut inside them",
       R"({"e":{"histogram":{"field":"n","interval":5,"extended_bounds":{"min":-10,"max":19}}},
           "x":{"histogram":{"field":"n","interval":5,"hard_bounds":{"min":5,"max":10},
                "extended_bounds":{"min":0,"max":30}}}})",
       {R"([{"n":1}])", R"([{"n":7},{"n":12}])"},
       R"({"e":{"buckets":[{"key":-10,"doc_count":0},{"key":-5,"doc_count":0},)"
       R"({"key":0,"doc_count":1},{"key":5,"doc_count":1},{"key":10,"doc_count":1},)"
       R"({"key":15,"doc_count":0}]},"x":{"buckets":[{"key":5,"doc_count":1},)"
       R"({"key":10,"doc_count":1}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Indexes ix;
    auto got = mergeSets(ix.j.mr, ix.sets(c.aggs, c.docs, {}), false, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(ix.str(*got), c.want);
  }
}

}  // namespace
}  // namespace kvl::search::aggs
