#include <gtest/gtest.h>

#include <new>
#include <string>

#include <fmt/format.h>

#include "aggs_run.h"
#include "index/docvalues.h"

namespace kvl::search::aggs {
namespace {

struct Case {
  const char* aggs;
  const char* docs;
  const char* want;
};

void check(const Case* begin, const Case* end, bool typed = false) {
  for (const auto* c = begin; c != end; ++c) {
    test::Run run;
    EXPECT_EQ(run(c->aggs, c->docs, typed), c->want) << c->aggs;
  }
}

TEST(AggsRender, BucketKindsOverDocuments) {
  const Case cases[] = {
      // Per document, not per value; null skipped; scalars keyed by their JSON text.
      {R"({"t":{"terms":{"field":"k"}}})",
       R"([{"k":["a","a","b"]},{"k":["a"]},{"k":5},{"k":true},{"k":null}])",
       R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
       R"({"key":"a","doc_count":2},{"key":"5","doc_count":1},{"key":"b","doc_count":1},)"
       R"({"key":"true","doc_count":1}]}})"},
      // exclude wins over an include list; an empty include list counts nothing.
      {R"({"t":{"terms":{"field":"k","include":["a","b"],"exclude":"a"}},
          "x":{"terms":{"field":"k","include":["a","b"],"exclude":["b"]}},
          "e":{"terms":{"field":"k","include":[]}}})",
       R"([{"k":["a","b"]}])",
       R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
       R"({"key":"b","doc_count":1}]},"x":{"doc_count_error_upper_bound":0,)"
       R"("sum_other_doc_count":0,"buckets":[{"key":"a","doc_count":1}]},)"
       R"("e":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[]}})"},
      // Regular-expression include as a glob; size 0 puts everything in the other count.
      {R"({"t":{"terms":{"field":"k","include":"a.*","size":0}}})", R"([{"k":["ab","a","b"]}])",
       R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":2,"buckets":[]}})"},
      // A keyword sub-field reads its text; object member missing gives nothing; a list of
      // objects gives each object's value.
      {R"({"t":{"terms":{"field":"title.keyword"}},"u":{"terms":{"field":"a.b"}},
          "v":{"terms":{"field":"items.id"}}})",
       R"([{"title":"x","a":{"c":1},"items":[{"id":1}]}])",
       R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
       R"({"key":"x","doc_count":1}]},"u":{"doc_count_error_upper_bound":0,)"
       R"("sum_other_doc_count":0,"buckets":[]},"v":{"doc_count_error_upper_bound":0,)"
       R"("sum_other_doc_count":0,"buckets":[{"key":"1","doc_count":1}]}})"},
      // Order by key; sub-metrics follow the count, top hits after them.
      {R"({"t":{"terms":{"field":"k","order":{"_key":"asc"}},
          "aggs":{"th":{"top_hits":{"size":1,"_source":false}},"s":{"sum":{"field":"n"}}}}})",
       R"([{"k":"b","n":1},{"k":"b","n":2},{"k":"a","n":5}])",
       R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
       R"({"key":"a","doc_count":1,"s":{"value":5},"th":{"hits":{"total":{"value":1,)"
       R"("relation":"eq"},"max_score":1,"hits":[{"_index":"idx","_id":"d2","_score":1}]}}},)"
       R"({"key":"b","doc_count":2,"s":{"value":3},"th":{"hits":{"total":{"value":2,)"
       R"("relation":"eq"},"max_score":1,"hits":[{"_index":"idx","_id":"d0","_score":1}]}}}]}})"},
      // Histogram: floor buckets, negative values, fractional interval; empty buckets left out
      // on request.
      {R"({"h":{"histogram":{"field":"x","interval":10,"min_doc_count":1}},
          "f":{"histogram":{"field":"x","interval":0.5,"min_doc_count":1}}})",
       R"([{"x":[-1,10,55]},{"x":"0.3"},{"x":0.7}])",
       R"({"h":{"buckets":[{"key":-10,"doc_count":1},{"key":0,"doc_count":2},)"
       R"({"key":10,"doc_count":1},{"key":50,"doc_count":1}]},"f":{"buckets":[)"
       R"({"key":-1,"doc_count":1},{"key":0,"doc_count":1},{"key":0.5,"doc_count":1},)"
       R"({"key":10,"doc_count":1},{"key":55,"doc_count":1}]}})"},
      // A bucket's key is its lower bound, offset included; whole bounds stay integers. A
      // document counts once per bucket; empty buckets between two full ones are shown.
      {R"({"q":{"histogram":{"field":"x","interval":0.25,"offset":0.1,"min_doc_count":1}},
          "o":{"histogram":{"field":"x","interval":5,"offset":2}}})",
       R"([{"x":[0.3,0.36,-0.2,1]},{"x":7}])",
       R"({"q":{"buckets":[{"key":-0.4,"doc_count":1},{"key":0.1,"doc_count":1},)"
       R"({"key":0.35,"doc_count":1},{"key":0.85,"doc_count":1},{"key":6.85,"doc_count":1}]},)"
       R"("o":{"buckets":[{"key":-3,"doc_count":1},{"key":2,"doc_count":0},)"
       R"({"key":7,"doc_count":1}]}})"},
      // A minimum above one hides the smaller buckets.
      {R"({"h":{"histogram":{"field":"x","interval":1,"min_doc_count":2}}})",
       R"([{"x":[1,1,3]},{"x":1},{"x":3.5}])",
       R"({"h":{"buckets":[{"key":1,"doc_count":2},{"key":3,"doc_count":2}]}})"},
      {R"({"d":{"date_histogram":{"field":"t","calendar_interval":"1d","min_doc_count":1}}})",
       R"([{"t":"2024-03-05T13:14:15Z"},{"t":"86400001"},{"t":"bad"}])",
       R"({"d":{"buckets":[{"key":86400000,"key_as_string":"1970-01-02T00:00:00.000Z",)"
       R"("doc_count":1},{"key":1709596800000,"key_as_string":"2024-03-05T00:00:00.000Z",)"
       R"("doc_count":1}]}})"},
      // Range: lower inclusive, upper exclusive, overlaps, numeric text counts; ordered by
      // lower bound, keys with a fraction.
      {R"({"r":{"range":{"field":"x","ranges":[{"from":0,"to":10},{"from":5},{"to":0}]},
          "aggs":{"m":{"max":{"field":"x"}}}}})",
       R"([{"x":0},{"x":9.99},{"x":10},{"x":"5"},{"x":"2024-01-01"}])",
       R"({"r":{"buckets":[{"key":"*-0.0","to":0,"doc_count":0},)"
       R"({"key":"0.0-10.0","from":0,"to":10,"doc_count":3,"m":{"value":9.99}},)"
       R"({"key":"5.0-*","from":5,"doc_count":3,"m":{"value":10}}]}})"},
      // Date texts count in a date range; a range of numbers does not read them.
      {R"({"r":{"date_range":{"field":"x","ranges":[{"from":1.5,"to":"1970-01-02"}]}}})",
       R"([{"x":100},{"x":"1970-01-01T01:00:00Z"},{"x":"1970-01-03"}])",
       R"({"r":{"buckets":[{"key":"1970-01-01T00:00:00.001Z-1970-01-02T00:00:00.000Z",)"
       R"("from":1,"from_as_string":)"
       R"("1970-01-01T00:00:00.001Z","to":86400000,"to_as_string":"1970-01-02T00:00:00.000Z",)"
       R"("doc_count":2}]}})"},
      // Filter, missing, global and filters; a sub-aggregation named doc_count replaces it.
      {R"({"f":{"filter":{"term":{"k":"a"}},"aggs":{"doc_count":{"sum":{"field":"n"}}}},
          "m":{"missing":{"field":"n"}},"g":{"global":{}},
          "fs":{"filters":{"filters":{"x":{"term":{"k":"a"}},"y":{"match_all":{}}}}},
          "fa":{"filters":{"filters":[{"term":{"k":"b"}}]}}})",
       R"([{"k":"a","n":2},{"k":"b"},{"k":"a","n":3}])",
       R"({"f":{"doc_count":{"value":5}},"m":{"doc_count":1},"g":{"doc_count":3},)"
       R"("fs":{"buckets":{"x":{"doc_count":2},"y":{"doc_count":3}}},)"
       R"("fa":{"buckets":[{"doc_count":1}]}})"},
      // Geo: [lon, lat] pairs; a bare pair is one point; rings in the requested unit.
      {R"({"g":{"geo_distance":{"field":"p","origin":"52.5,13.4","unit":"km",
              "ranges":[{"to":1},{"from":1,"to":1000},{"from":1000}]}},
          "c":{"geo_centroid":{"field":"p"}},"z":{"geo_centroid":{"field":"none"}}})",
       R"([{"p":[13.4,52.5]},{"p":[[13.4,52.5],[2.35,48.85]]},{"p":"bad"}])",
       R"({"g":{"buckets":[{"key":"*-1.0","to":1,"doc_count":2},{"key":"1.0-1000.0","from":1,)"
       R"("to":1000,"doc_count":1},{"key":"1000.0-*","from":1000,"doc_count":0}]},)"
       R"("c":{"location":{"lat":51.28333333333333,"lon":9.716666666666667},"count":3},)"
       R"("z":{"count":0}})"},
      // Nested: only objects count; reverse_nested counts each document once.
      {R"({"n":{"nested":{"path":"items"},"aggs":{"ids":{"terms":{"field":"items.id"}},
          "back":{"reverse_nested":{},"aggs":{"o":{"terms":{"field":"owner"}}}}}}})",
       R"([{"owner":"x","items":[{"id":"a"},7,{"id":"b"}]}])",
       R"({"n":{"doc_count":2,"ids":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,)"
       R"("buckets":[{"key":"a","doc_count":1},{"key":"b","doc_count":1}]},"back":{)"
       R"("doc_count":1,"o":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,)"
       R"("buckets":[{"key":"x","doc_count":1}]}}}})"},
      // multi_terms: every array element, missing part drops, "|" in a part kept apart;
      // unmapped fields key by the values' texts, ties by their parts.
      {R"({"m":{"multi_terms":{"terms":[{"field":"a"},{"field":"b"}],"size":2}}})",
       R"([{"a":["x","y"],"b":1},{"a":"x"},{"a":"p|q","b":"r"},{"a":"p","b":"q|r"},)"
       R"({"a":"x","b":1}])",
       R"({"m":{"doc_count_error_upper_bound":0,"sum_other_doc_count":2,"buckets":[)"
       R"({"key":["x","1"],"key_as_string":"x|1","doc_count":2},)"
       R"({"key":["p","q|r"],"key_as_string":"p|q|r","doc_count":1}]}})"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(AggsRender, TermsTopKMatchesFullSort) {
  // 25 terms take the bounded insertion, 20 the full sort; both order B before a.
  for (int n : {20, 25}) {
    std::string docs = "[";
    for (int i = 0; i < n; ++i) {
      const std::string k = i == 0 ? "a" : i == 1 ? "B" : "k" + std::to_string(i);
      const int reps = i < 2 ? 5 : (i == 2 ? 4 : 1);
      for (int r = 0; r < reps; ++r) docs += R"({"k":")" + k + R"("},)";
    }
    docs.back() = ']';
    test::Run run;
    EXPECT_EQ(run(R"({"t":{"terms":{"field":"k","size":3}}})", docs),
              R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":)" +
                  std::to_string(n - 3) +
                  R"(,"buckets":[{"key":"B","doc_count":5},{"key":"a","doc_count":5},)"
                  R"({"key":"k2","doc_count":4}]}})")
        << n;
    // The answer holds the three it shows, whatever the number of keys counted.
    EXPECT_EQ(run.buckets, 3u);
  }
}

TEST(AggsRender, TypedKeysAtEveryLevel) {
  const Case cases[] = {
      {R"({"t":{"terms":{"field":"k"},"aggs":{"a":{"avg":{"field":"n"}},
              "p":{"percentiles":{"field":"n","percents":[50]}}}},
          "g":{"global":{},"aggs":{"m":{"missing":{"field":"z"}}}},
          "s":{"stats_bucket":{"buckets_path":"t"}},"v":{"max_bucket":{"buckets_path":"t"}}})",
       R"([{"k":"x","n":1}])",
       R"({"sterms#t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
       R"({"key":"x","doc_count":1,"avg#a":{"value":1},"tdigest_percentiles#p":{"values":)"
       R"({"50.0":1}}}]},"global#g":{"doc_count":1,"missing#m":{"doc_count":1}},)"
       R"("stats_bucket#s":{"count":1,"min":1,"max":1,"avg":1,"sum":1},)"
       R"("bucket_metric_value#v":{"value":1,"keys":["x"]}})"},
  };
  check(std::begin(cases), std::end(cases), true);
}

TEST(AggsRender, TopHitsOrderAndPaging) {
  test::Run run;
  // Equal scores keep the first offered; from beyond the kept entries renders no hits.
  EXPECT_EQ(run(R"({"a":{"top_hits":{"size":1}},"b":{"top_hits":{"from":5}},
                   "c":{"top_hits":{"size":2,"sort":[{"s":"desc"}],"_source":false}},
                   "d":{"top_hits":{"size":1,"sort":"none","_source":false}},
                   "e":{"top_hits":{"size":9223372036854775807,"from":9223372036854775807,
                                    "_source":false}}})",
                R"([{"s":1},{"s":"x"},{"s":3},{}])", false, {2, 2, 1, 0.5}),
            R"({"a":{"hits":{"total":{"value":4,"relation":"eq"},"max_score":2,"hits":[)"
            R"({"_index":"idx","_id":"d0","_score":2,"_source":{"s":1}}]}},)"
            R"("b":{"hits":{"total":{"value":4,"relation":"eq"},"max_score":null,"hits":[]}},)"
            R"("c":{"hits":{"total":{"value":4,"relation":"eq"},"max_score":2,"hits":[)"
            R"({"_index":"idx","_id":"d1","_score":2,"sort":["x"]},)"
            R"({"_index":"idx","_id":"d2","_score":1,"sort":[3]}]}},)"
            R"("d":{"hits":{"total":{"value":4,"relation":"eq"},"max_score":2,"hits":[)"
            R"({"_index":"idx","_id":"d0","_score":2,"sort":[null]}]}},)"
            R"("e":{"hits":{"total":{"value":4,"relation":"eq"},"max_score":null,"hits":[]}}})");
}

TEST(AggsRender, AutoDateHistogramRungs) {
  const Case cases[] = {
      {R"({"a":{"auto_date_histogram":{"field":"t"}}})", R"([{}])",
       R"({"a":{"buckets":[],"interval":"1s"}})"},
      {R"({"a":{"auto_date_histogram":{"field":"t","buckets":10}}})",
       R"([{"t":[0,1000,5999]},{"t":"1970-01-01T00:00:05Z"}])",
       R"({"a":{"buckets":[{"key":0,"key_as_string":"1970-01-01T00:00:00.000Z","doc_count":1},)"
       R"({"key":1000,"key_as_string":"1970-01-01T00:00:01.000Z","doc_count":1},)"
       R"({"key":5000,"key_as_string":"1970-01-01T00:00:05.000Z","doc_count":2}],)"
       R"("interval":"1s"}})"},
      {R"({"a":{"auto_date_histogram":{"field":"t","buckets":1}}})",
       R"([{"t":0},{"t":34560000000}])",
       R"({"a":{"buckets":[{"key":0,"key_as_string":"1970-01-01T00:00:00.000Z","doc_count":1},)"
       R"({"key":31536000000,"key_as_string":"1971-01-01T00:00:00.000Z","doc_count":1}],)"
       R"("interval":"365d"}})"},
      {R"({"a":{"auto_date_histogram":{"field":"t","buckets":1}}})",
       R"([{"t":[-9223372036854775808, 1e300]}])",
       R"({"a":{"buckets":[{"key":-9223372036854775808,"key_as_string":)"
       R"("-292275055-05-16T16:47:04.192Z","doc_count":1},{"key":9223372015488000000,)"
       R"("key_as_string":"292278993-12-13T00:00:00.000Z","doc_count":1}],"interval":"365d"}})"},
      {R"({"a":{"auto_date_histogram":{"field":"t","buckets":3}}})", R"([{"t":[-1,60000]}])",
       R"({"a":{"buckets":[{"key":-60000,"key_as_string":"1969-12-31T23:59:00.000Z",)"
       R"("doc_count":1},{"key":60000,"key_as_string":"1970-01-01T00:01:00.000Z",)"
       R"("doc_count":1}],"interval":"1m"}})"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(AggsRender, CompositePagingAndOrder) {
  const char* docs = R"([{"a":1},{"a":2},{"a":3},{"a":"1"},{"b":1}])";
  const Case cases[] = {
      {R"({"c":{"composite":{"size":2,"sources":[{"s":{"terms":{"field":"a"}}}]}}})", docs,
       R"({"c":{"buckets":[{"key":{"s":1},"doc_count":1},{"key":{"s":2},"doc_count":1}],)"
       R"("after_key":{"s":2}}})"},
      {R"({"c":{"composite":{"size":2,"sources":[{"s":{"terms":{"field":"a"}}}],"after":{"s":2}}}})",
       docs,
       R"({"c":{"buckets":[{"key":{"s":3},"doc_count":1},{"key":{"s":"1"},"doc_count":1}],)"
       R"("after_key":{"s":"1"}}})"},
      {R"({"c":{"composite":{"sources":[{"s":{"terms":{"field":"a"}}}],"after":{"s":"1"}}}})", docs,
       R"({"c":{"buckets":[]}})"},
      // Descending puts texts before numbers.
      {R"({"c":{"composite":{"sources":[{"s":{"terms":{"field":"a","order":"desc"}}}]}}})", docs,
       R"({"c":{"buckets":[{"key":{"s":"1"},"doc_count":1},{"key":{"s":3},"doc_count":1},)"
       R"({"key":{"s":2},"doc_count":1},{"key":{"s":1},"doc_count":1}],"after_key":{"s":1}}})"},
      {R"({"c":{"composite":{"sources":[{"h":{"histogram":{"field":"a","interval":2.5}}},
              {"d":{"date_histogram":{"field":"t","fixed_interval":"1d"}}}]},
              "aggs":{"n":{"value_count":{"field":"a"}}}}})",
       R"([{"a":3,"t":"1970-01-02T05:00:00Z"},{"a":4,"t":90000000},{"a":1},{"a":0.5,"t":0}])",
       R"({"c":{"buckets":[{"key":{"h":0,"d":0},"doc_count":1,"n":{"value":1}},)"
       R"({"key":{"h":2.5,"d":86400000},"doc_count":2,"n":{"value":2}}],)"
       R"("after_key":{"h":2.5,"d":86400000}}})"},
      // A date source in a time zone keys by its local days.
      {R"({"c":{"composite":{"sources":[{"d":{"date_histogram":{"field":"t",
              "calendar_interval":"day","time_zone":"Asia/Tokyo"}}}]}}})",
       R"([{"t":"2024-01-01T20:00:00Z"},{"t":"2024-01-01T14:59:59Z"}])",
       R"({"c":{"buckets":[{"key":{"d":1704034800000},"doc_count":1},)"
       R"({"key":{"d":1704121200000},"doc_count":1}],"after_key":{"d":1704121200000}}})"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(AggsRender, SiblingPipelines) {
  const char* docs =
      R"([{"k":"a","t":0,"n":1},{"k":"b","t":86400000,"n":2},{"k":"c","t":86400000},)"
      R"({"k":"d","n":4},{"k":"e","n":5}])";
  const Case cases[] = {
      {R"({"h":{"date_histogram":{"field":"t","fixed_interval":"1d"},
               "aggs":{"s":{"sum":{"field":"n"}}}},
          "p":{"avg_bucket":{"buckets_path":"h>s"}},"m":{"max_bucket":{"buckets_path":"h"}},
          "n":{"histogram":{"field":"n","interval":2}},"l":{"min_bucket":{"buckets_path":"n"}}})",
       docs,
       R"({"h":{"buckets":[{"key":0,"key_as_string":"1970-01-01T00:00:00.000Z","doc_count":1,)"
       R"("s":{"value":1}},{"key":86400000,"key_as_string":"1970-01-02T00:00:00.000Z",)"
       R"("doc_count":2,"s":{"value":2}}]},"p":{"value":1.5},)"
       R"("m":{"value":2,"keys":["1970-01-02T00:00:00.000Z"]},)"
       R"("n":{"buckets":[{"key":0,"doc_count":1},{"key":2,"doc_count":1},{"key":4,)"
       R"("doc_count":2}]},"l":{"value":1,"keys":["0.0","2.0"]}})"},
      // Pipelines may precede their target; size does not hide buckets from them; a bucket
      // without the metric's value is left out; members of multi-value metrics and the
      // buckets of ranges are read.
      {R"({"p":{"sum_bucket":{"buckets_path":"t"}},"q":{"avg_bucket":{"buckets_path":"t>a"}},
          "t":{"terms":{"field":"k","size":2},"aggs":{"a":{"avg":{"field":"n"}},
               "st":{"stats":{"field":"n"}}}},
          "x":{"stats_bucket":{"buckets_path":"t>st.max"}},"y":{"min_bucket":{"buckets_path":"r"}},
          "r":{"range":{"field":"n","ranges":[{"to":3}]}},
          "w":{"max_bucket":{"buckets_path":"t>a"}}})",
       docs,
       R"({"p":{"value":5},"q":{"value":3},"t":{"doc_count_error_upper_bound":0,)"
       R"("sum_other_doc_count":3,"buckets":[{"key":"a","doc_count":1,"a":{"value":1},)"
       R"("st":{"count":1,"min":1,"max":1,"avg":1,"sum":1}},{"key":"b","doc_count":1,)"
       R"("a":{"value":2},"st":{"count":1,"min":2,"max":2,"avg":2,"sum":2}}]},)"
       R"("x":{"count":4,"min":1,"max":5,"avg":3,"sum":12},"y":{"value":2,"keys":["*-3.0"]},)"
       R"("r":{"buckets":[{"key":"*-3.0","to":3,"doc_count":2}]},"w":{"value":5,"keys":["e"]}})"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(AggsRender, TermsOnTextFieldsAreTokenised) {
  test::Run run;
  index::mapping::FieldDef body;
  body.path = "body";
  body.os_type = index::mapping::OsType::text;
  index::mapping::FieldDef kw;
  kw.path = "tag";
  kw.os_type = index::mapping::OsType::keyword;
  run.table.fields = {body, kw};
  EXPECT_EQ(
      run(R"({"b":{"terms":{"field":"body"}},"k":{"terms":{"field":"tag"}}})",
          R"([{"body":["Hello, World_Wide","HELLO (again)!", 5, "e-mail École"],)"
          R"("tag":"Hello, World_Wide"}])"),
      // The keys are the terms the field indexes: "_" stays inside a word, "-" cuts, case and
      // accents fold.
      R"({"b":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
      R"({"key":"again","doc_count":1},{"key":"e","doc_count":1},{"key":"ecole","doc_count":1},)"
      R"({"key":"hello","doc_count":1},{"key":"mail","doc_count":1},)"
      R"({"key":"world_wide","doc_count":1}]},"k":{"doc_count_error_upper_bound":0,)"
      R"("sum_other_doc_count":0,"buckets":[{"key":"Hello, World_Wide","doc_count":1}]}})");
}

// A document counts once in every combination of its values; one whose values combine into
// more keys than a request may build from one document is refused with the reason.
TEST(AggsRender, CombinationsOfOneDocumentAreBounded) {
  std::string a = "[", b = "[";
  for (int i = 0; i < 300; ++i) {
    a += (i ? "," : "") + std::to_string(i);
    b += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  }
  const std::string doc = R"({"a":)" + a + R"(],"b":)" + b + "]}";
  for (const char* aggs : {R"({"c":{"composite":{"sources":[{"a":{"terms":{"field":"a"}}},
                                {"b":{"terms":{"field":"b"}}}]}}})",
                           R"({"m":{"multi_terms":{"terms":[{"field":"a"},{"field":"b"}]}}})"}) {
    kvl::test::JsonArena j;
    auto set = parse(j.mr, j.parse(aggs));
    ASSERT_TRUE(set);
    filter::Ctx ctx{.arena = &j.mr, .table = nullptr, .now_ms = 0};
    auto fed = set->accumulate(j.mr, ctx, j.parse(doc), DocRef{.id = "d"});
    ASSERT_FALSE(fed) << aggs;
    EXPECT_EQ(fed.error(), Err::Refused);
    EXPECT_NE(set->refusal.find("combine into more than 65536 keys"), std::string_view::npos)
        << set->refusal;
  }
  test::Run run;
  EXPECT_EQ(run(R"({"c":{"composite":{"sources":[{"a":{"terms":{"field":"a"}}},
                     {"b":{"terms":{"field":"b"}}}]}}})",
                R"([{"a":[1,2,1],"b":["x","y"]},{"a":2,"b":["y",null]},{"a":[],"b":"x"}])"),
            R"({"c":{"buckets":[{"key":{"a":1,"b":"x"},"doc_count":1},)"
            R"({"key":{"a":1,"b":"y"},"doc_count":1},{"key":{"a":2,"b":"x"},"doc_count":1},)"
            R"({"key":{"a":2,"b":"y"},"doc_count":2}],"after_key":{"a":2,"b":"y"}}})");
}

// A text field on the keyword tokenizer holds each value as one term: its key is that term, a
// blank a blank and an underscore an underscore.
TEST(AggsRender, KeywordTokenizerKeysAreTheIndexedTerms) {
  test::Run run;
  index::mapping::FieldDef f;
  f.path = "name";
  f.os_type = index::mapping::OsType::text;
  f.analyzer = "keyword";
  f.join_tokens = true;
  run.table.fields = {f};
  index::mapping::bindAnalyzers(run.table.fields);
  EXPECT_EQ(run(R"({"t":{"terms":{"field":"name"}}})",
                R"([{"name":"foo_bar baz"},{"name":"  Foo_bar baz "},{"name":"a b"},)"
                R"({"name":"a_b"}])"),
            R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
            R"({"key":"foo_bar baz","doc_count":2},{"key":"a b","doc_count":1},)"
            R"({"key":"a_b","doc_count":1}]}})");
}

// Keys of number, boolean and date fields are what the values are, whatever the document spells:
// numbers as JSON numbers ordered by value (integers exact past 2^53), booleans and dates as
// numbers with their text beside them. Unmapped fields keep keys of the values' JSON text.
TEST(AggsRender, TermsKeysFollowTheMapping) {
  test::Run run;
  const auto field = [](const char* path, index::mapping::OsType t) {
    index::mapping::FieldDef d;
    d.path = path;
    d.os_type = t;
    return d;
  };
  using T = index::mapping::OsType;
  run.table.fields = {field("i", T::long_), field("f", T::double_), field("b", T::boolean),
                      field("d", T::date), field("k", T::keyword)};
  EXPECT_EQ(run(R"({"i":{"terms":{"field":"i"}},"ik":{"terms":{"field":"i","order":{"_key":"asc"}}},
              "f":{"terms":{"field":"f","order":{"_key":"desc"}}},"b":{"terms":{"field":"b"}},
              "d":{"terms":{"field":"d","order":{"_key":"asc"}}},"k":{"terms":{"field":"k"}},
              "u":{"terms":{"field":"u"}}})",
                R"([{"i":2,"f":1.5,"b":true,"d":"2024-01-15","k":10,"u":2},
              {"i":"2","f":"1.5","b":"false","d":1705276800000,"k":"10","u":"2"},
              {"i":2.0,"f":10,"b":false,"d":"2024-01-15T00:00:00Z","k":9},
              {"i":9007199254740993,"f":-0.0,"d":"bad"},{"i":-10,"f":0},{"i":"x"}])"),
            R"({"i":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
            R"({"key":2,"doc_count":3},{"key":-10,"doc_count":1},)"
            R"({"key":9007199254740993,"doc_count":1}]},)"
            R"("ik":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
            R"({"key":-10,"doc_count":1},{"key":2,"doc_count":3},)"
            R"({"key":9007199254740993,"doc_count":1}]},)"
            R"("f":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
            R"({"key":10,"doc_count":1},{"key":1.5,"doc_count":2},{"key":0,"doc_count":2}]},)"
            R"("b":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
            R"({"key":0,"key_as_string":"false","doc_count":2},)"
            R"({"key":1,"key_as_string":"true","doc_count":1}]},)"
            R"("d":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
            R"({"key":1705276800000,"key_as_string":"2024-01-15T00:00:00.000Z","doc_count":3}]},)"
            R"("k":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
            R"({"key":"10","doc_count":2},{"key":"9","doc_count":1}]},)"
            R"("u":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
            R"({"key":"2","doc_count":2}]}})");
}

// The order of terms buckets in either direction, by count, key or a sub-metric; the minimum
// count (the buckets under it are in no count); excluded keys; the key of documents without a
// value.
TEST(AggsRender, TermsOptions) {
  const char* docs =
      R"([{"k":"a","n":5},{"k":"b","n":1},{"k":"b","n":2},{"k":"c","n":9},{"k":"c"},{"k":"c"},)"
      R"({"n":4},{"k":null}])";
  const auto terms = [](const char* buckets, int other = 0) {
    return std::string(R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":)") +
           std::to_string(other) + R"(,"buckets":[)" + buckets + "]}}";
  };
  struct Row {
    const char* spec;
    std::string want;
  };
  const Row rows[] = {
      {R"({"field":"k","order":{"_count":"asc"}})",
       terms(R"({"key":"a","doc_count":1},{"key":"b","doc_count":2},{"key":"c","doc_count":3})")},
      {R"({"field":"k","order":{"_key":"DESC"},"size":2})",
       terms(R"({"key":"c","doc_count":3},{"key":"b","doc_count":2})", 1)},
      {R"({"field":"k","order":[{"_count":"desc"},{"_key":"desc"}],"size":1})",
       terms(R"({"key":"c","doc_count":3})", 3)},
      {R"({"field":"k","min_doc_count":2,"size":1})", terms(R"({"key":"c","doc_count":3})", 2)},
      {R"({"field":"k","min_doc_count":0})",
       terms(R"({"key":"c","doc_count":3},{"key":"b","doc_count":2},{"key":"a","doc_count":1})")},
      {R"({"field":"k","exclude":["c","z"]})",
       terms(R"({"key":"b","doc_count":2},{"key":"a","doc_count":1})")},
      {R"({"field":"k","missing":"none"})",
       terms(R"({"key":"c","doc_count":3},{"key":"b","doc_count":2},)"
             R"({"key":"none","doc_count":2},{"key":"a","doc_count":1})")},
      {R"({"field":"k","show_term_doc_count_error":true,"size":1})",
       terms(R"({"key":"c","doc_count":3,"doc_count_error_upper_bound":0})", 3)},
  };
  for (const Row& r : rows) {
    test::Run run;
    EXPECT_EQ(run(std::string(R"({"t":{"terms":)") + r.spec + "}}", docs), r.want) << r.spec;
  }
  // By a sub-metric, buckets without a value last in either direction; by a member of stats.
  test::Run run;
  EXPECT_EQ(
      run(R"({"t":{"terms":{"field":"k","order":{"m":"desc"}},"aggs":{"m":{"max":{"field":"n"}}}},
              "u":{"terms":{"field":"k","order":{"m":"asc"}},"aggs":{"m":{"max":{"field":"n"}}}},
              "s":{"terms":{"field":"k","order":{"st.min":"desc"}},
                   "aggs":{"st":{"stats":{"field":"n"}}}},
              "w":{"terms":{"field":"k","order":{"wa":"desc"}},
                   "aggs":{"wa":{"weighted_avg":{"value":{"field":"n"},"weight":{"field":"n"}}}}}})",
          R"([{"k":"a","n":5},{"k":"b","n":1},{"k":"b","n":2},{"k":"c","n":9},{"k":"d"}])"),
      R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
      R"({"key":"c","doc_count":1,"m":{"value":9}},{"key":"a","doc_count":1,"m":{"value":5}},)"
      R"({"key":"b","doc_count":2,"m":{"value":2}},{"key":"d","doc_count":1,"m":{"value":null}}]},)"
      R"("u":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
      R"({"key":"b","doc_count":2,"m":{"value":2}},{"key":"a","doc_count":1,"m":{"value":5}},)"
      R"({"key":"c","doc_count":1,"m":{"value":9}},{"key":"d","doc_count":1,"m":{"value":null}}]},)"
      R"("s":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
      R"({"key":"c","doc_count":1,"st":{"count":1,"min":9,"max":9,"avg":9,"sum":9}},)"
      R"({"key":"a","doc_count":1,"st":{"count":1,"min":5,"max":5,"avg":5,"sum":5}},)"
      R"({"key":"b","doc_count":2,"st":{"count":2,"min":1,"max":2,"avg":1.5,"sum":3}},)"
      R"({"key":"d","doc_count":1,"st":{"count":0,"min":null,"max":null,"avg":null,"sum":0}}]},)"
      R"("w":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
      R"({"key":"c","doc_count":1,"wa":{"value":9}},{"key":"a","doc_count":1,"wa":{"value":5}},)"
      R"({"key":"b","doc_count":2,"wa":{"value":1.6666666666666667}},)"
      R"({"key":"d","doc_count":1,"wa":{"value":null}}]}})");
}

// Histogram options: the order, empty buckets out to the extended bounds (also over no
// document), no bucket outside the hard bounds (their clip wins over the extended bounds),
// the value of documents without one, buckets keyed by their keys' texts.
TEST(AggsRender, HistogramOptions) {
  const char* docs = R"([{"n":1},{"n":3},{"n":3},{"n":7},{"n":12},{}])";
  const auto hist = [](const char* buckets) {
    return std::string(R"({"h":{"buckets":[)") + buckets + "]}}";
  };
  struct Row {
    const char* spec;
    const char* docs;
    std::string want;
  };
  const Row rows[] = {
      {R"({"field":"n","interval":5,"order":{"_count":"desc"}})", docs,
       hist(R"({"key":0,"doc_count":3},{"key":5,"doc_count":1},{"key":10,"doc_count":1})")},
      {R"({"field":"n","interval":5,"order":{"_key":"desc"},"min_doc_count":2})", docs,
       hist(R"({"key":0,"doc_count":3})")},
      {R"({"field":"n","interval":5,"order":{"_count":"asc"}})", docs,
       hist(R"({"key":5,"doc_count":1},{"key":10,"doc_count":1},{"key":0,"doc_count":3})")},
      {R"({"field":"n","interval":5,"extended_bounds":{"min":-6,"max":21}})", docs,
       hist(R"({"key":-10,"doc_count":0},{"key":-5,"doc_count":0},{"key":0,"doc_count":3},)"
            R"({"key":5,"doc_count":1},{"key":10,"doc_count":1},{"key":15,"doc_count":0},)"
            R"({"key":20,"doc_count":0})")},
      {R"({"field":"n","interval":5,"extended_bounds":{"min":0,"max":10}})", "[]",
       hist(R"({"key":0,"doc_count":0},{"key":5,"doc_count":0},{"key":10,"doc_count":0})")},
      {R"({"field":"n","interval":5,"extended_bounds":{"min":0,"max":30},"min_doc_count":1})", docs,
       hist(R"({"key":0,"doc_count":3},{"key":5,"doc_count":1},{"key":10,"doc_count":1})")},
      {R"({"field":"n","interval":5,"hard_bounds":{"min":2,"max":10},
           "extended_bounds":{"min":-20,"max":40}})",
       docs, hist(R"({"key":5,"doc_count":1},{"key":10,"doc_count":1})")},
      {R"({"field":"n","interval":2,"hard_bounds":{"max":3}})", docs,
       hist(R"({"key":0,"doc_count":1},{"key":2,"doc_count":2})")},
      {R"({"field":"n","interval":5,"missing":21,"min_doc_count":1})", docs,
       hist(R"({"key":0,"doc_count":3},{"key":5,"doc_count":1},{"key":10,"doc_count":1},)"
            R"({"key":20,"doc_count":1})")},
      {R"({"field":"n","interval":5,"keyed":true,"min_doc_count":1})", docs,
       R"({"h":{"buckets":{"0":{"key":0,"doc_count":3},"5":{"key":5,"doc_count":1},)"
       R"("10":{"key":10,"doc_count":1}}}})"},
  };
  for (const Row& r : rows) {
    test::Run run;
    EXPECT_EQ(run(std::string(R"({"h":{"histogram":)") + r.spec + "}}", r.docs), r.want) << r.spec;
  }
  // A sub-metric orders too; empty buckets have no value and come last.
  test::Run run;
  EXPECT_EQ(run(R"({"h":{"histogram":{"field":"n","interval":5,"order":{"m":"asc"}},
                       "aggs":{"m":{"min":{"field":"n"}}}}})",
                R"([{"n":7},{"n":16},{"n":3}])"),
            R"({"h":{"buckets":[{"key":0,"doc_count":1,"m":{"value":3}},)"
            R"({"key":5,"doc_count":1,"m":{"value":7}},{"key":15,"doc_count":1,"m":{"value":16}},)"
            R"({"key":10,"doc_count":0,"m":{"value":null}}]}})");
}

// Date histograms in a time zone cut days and months at its local midnights (its changes of
// offset included) and write their keys there; a format writes the keys' texts; an offset
// shifts calendar units.
TEST(AggsRender, DateHistogramZonesFormatsAndOffsets) {
  // 2024-03-31 is the day Berlin moves from +01:00 to +02:00 (at 01:00 UTC).
  const char* docs =
      R"([{"t":"2024-01-31T23:30:00Z"},{"t":"2024-03-31T00:30:00Z"},{"t":"2024-03-31T01:30:00Z"},)"
      R"({"t":"2024-03-31T22:30:00Z"}])";
  struct Row {
    const char* spec;
    const char* want;
  };
  const Row rows[] = {
      {R"({"calendar_interval":"month","time_zone":"Europe/Berlin"})",
       R"({"key":1706742000000,"key_as_string":"2024-02-01T00:00:00.000+01:00","doc_count":1},)"
       R"({"key":1709247600000,"key_as_string":"2024-03-01T00:00:00.000+01:00","doc_count":2},)"
       R"({"key":1711922400000,"key_as_string":"2024-04-01T00:00:00.000+02:00","doc_count":1})"},
      {R"({"calendar_interval":"day","time_zone":"Europe/Berlin","min_doc_count":1,
           "format":"yyyy-MM-dd"})",
       R"({"key":1706742000000,"key_as_string":"2024-02-01","doc_count":1},)"
       R"({"key":1711839600000,"key_as_string":"2024-03-31","doc_count":2},)"
       R"({"key":1711922400000,"key_as_string":"2024-04-01","doc_count":1})"},
      {R"({"fixed_interval":"12h","time_zone":"-05:30","min_doc_count":1,"format":"epoch_millis"})",
       R"({"key":1706722200000,"key_as_string":"1706722200000","doc_count":1},)"
       R"({"key":1711819800000,"key_as_string":"1711819800000","doc_count":2},)"
       R"({"key":1711906200000,"key_as_string":"1711906200000","doc_count":1})"},
      {R"({"calendar_interval":"month","offset":"+1d","min_doc_count":1,
           "format":"dd MMM yyyy HH:mm 'h' XXX"})",
       R"({"key":1704153600000,"key_as_string":"02 Jan 2024 00:00 h Z","doc_count":1},)"
       R"({"key":1709337600000,"key_as_string":"02 Mar 2024 00:00 h Z","doc_count":3})"},
  };
  // Bounds that name no offset are wall times of the zone.
  test::Run local;
  EXPECT_EQ(local(R"({"d":{"date_histogram":{"field":"t","calendar_interval":"day",
                      "time_zone":"-05:00","format":"yyyy-MM-dd",
                      "extended_bounds":{"min":"2024-03-29","max":"2024-04-02"},
                      "hard_bounds":{"max":"2024-04-01"}}}})",
                  R"([{"t":"2024-03-30T12:00:00Z"}])"),
            R"({"d":{"buckets":[{"key":1711688400000,"key_as_string":"2024-03-29","doc_count":0},)"
            R"({"key":1711774800000,"key_as_string":"2024-03-30","doc_count":1},)"
            R"({"key":1711861200000,"key_as_string":"2024-03-31","doc_count":0},)"
            R"({"key":1711947600000,"key_as_string":"2024-04-01","doc_count":0}]}})");
  for (const Row& r : rows) {
    test::Run run;
    std::string spec = r.spec;
    spec.insert(1, R"("field":"t",)");
    EXPECT_EQ(run(std::string(R"({"d":{"date_histogram":)") + spec + "}}", docs),
              std::string(R"({"d":{"buckets":[)") + r.want + "]}}")
        << r.spec;
  }
}

// Calendar intervals bucket on the calendar (UTC): months, quarters and years from the first
// day of the unit, weeks from Monday, with the empty units between shown; composite sources
// key the same way; fixed intervals stay multiples of their length from the epoch.
TEST(AggsRender, CalendarIntervalsStartOnTheCalendar) {
  const char* docs =
      R"([{"t":"2024-01-31T23:59:59.999Z"},{"t":"2024-02-01T00:00:00Z"},)"
      R"({"t":"2024-02-29T12:00:00Z"},{"t":"2024-04-30"},{"t":"2024-12-31T23:00:00Z"},)"
      R"({"t":"2025-01-01"}])";
  const auto keys = [](std::initializer_list<std::pair<const char*, int>> ks) {
    std::string out = "[";
    for (const auto& [iso, n] : ks) {
      if (out.size() > 1) out += ",";
      const auto ms = index::docvalues::parseIso8601Millis(iso).value();
      out += fmt::format(R"({{"key":{},"key_as_string":"{}T00:00:00.000Z","doc_count":{}}})", ms,
                         iso, n);
    }
    return out + "]";
  };
  const std::string months = keys({{"2024-01-01", 1},
                                   {"2024-02-01", 2},
                                   {"2024-03-01", 0},
                                   {"2024-04-01", 1},
                                   {"2024-05-01", 0},
                                   {"2024-06-01", 0},
                                   {"2024-07-01", 0},
                                   {"2024-08-01", 0},
                                   {"2024-09-01", 0},
                                   {"2024-10-01", 0},
                                   {"2024-11-01", 0},
                                   {"2024-12-01", 1},
                                   {"2025-01-01", 1}});
  const std::string quarters = keys({{"2024-01-01", 3},
                                     {"2024-04-01", 1},
                                     {"2024-07-01", 0},
                                     {"2024-10-01", 1},
                                     {"2025-01-01", 1}});
  const std::string years = keys({{"2024-01-01", 5}, {"2025-01-01", 1}});
  const std::pair<const char*, std::string> cases[] = {
      {R"({"m":{"date_histogram":{"field":"t","calendar_interval":"month"}}})", months},
      {R"({"m":{"date_histogram":{"field":"t","calendar_interval":"1q"}}})", quarters},
      {R"({"m":{"date_histogram":{"field":"t","interval":"year"}}})", years},
  };
  for (const auto& [aggs, want] : cases) {
    test::Run run;
    EXPECT_EQ(run(aggs, docs), R"({"m":{"buckets":)" + want + "}}") << aggs;
  }
  // Weeks from Monday: 2024-02-29 is a Thursday, 2024-12-31 a Tuesday, 2025-01-01 in the same
  // week; the minimum hides the empty weeks.
  test::Run weeks;
  EXPECT_EQ(weeks(R"({"w":{"date_histogram":{"field":"t","calendar_interval":"1w",
                  "min_doc_count":1}}})",
                  docs),
            R"({"w":{"buckets":)" +
                keys({{"2024-01-29", 2}, {"2024-02-26", 1}, {"2024-04-29", 1}, {"2024-12-30", 2}}) +
                "}}");
  // A composite source keys its buckets by the same starts.
  test::Run comp;
  EXPECT_EQ(
      comp(R"({"c":{"composite":{"sources":[{"m":{"date_histogram":{"field":"t",
                  "calendar_interval":"month"}}}]}}})",
           R"([{"t":"2024-02-29T12:00:00Z"},{"t":"2024-02-01"},{"t":"2023-12-31T23:59:59Z"}])"),
      R"({"c":{"buckets":[{"key":{"m":1701388800000},"doc_count":1},)"
      R"({"key":{"m":1706745600000},"doc_count":2}],"after_key":{"m":1706745600000}}})");
  // A fixed 30 days stays 30 days from the epoch.
  test::Run fixed;
  EXPECT_EQ(fixed(R"({"f":{"date_histogram":{"field":"t","fixed_interval":"30d"}}})",
                  R"([{"t":"2024-01-15"},{"t":"2024-02-01"}])"),
            R"({"f":{"buckets":[{"key":1702944000000,"key_as_string":"2023-12-19T00:00:00.000Z",)"
            R"("doc_count":1},{"key":1705536000000,"key_as_string":"2024-01-18T00:00:00.000Z",)"
            R"("doc_count":1}]}})");
}

TEST(AggsRender, DatesAndBucketCounts) {
  test::Run run;
  struct D {
    std::int64_t ms;
    const char* want;
  };
  const D dates[] = {{0, "1970-01-01T00:00:00.000Z"},
                     {-1, "1969-12-31T23:59:59.999Z"},
                     {-62135596800000, "0001-01-01T00:00:00.000Z"},
                     {951782400000, "2000-02-29T00:00:00.000Z"}};
  for (const auto& d : dates) EXPECT_EQ(millisToIso(run.j.mr, d.ms), d.want) << d.ms;
  run(R"({"f":{"filter":{"match_all":{}},"aggs":{"t":{"terms":{"field":"k","size":1}}}},
         "fs":{"filters":{"filters":[{"match_all":{}},{"match_all":{}}]}},
         "r":{"range":{"field":"n","ranges":[{"to":1},{"from":1}]}},
         "n":{"nested":{"path":"o"}},"c":{"composite":{"sources":[{"s":{"terms":{"field":"k"}}}]}}})",
      R"([{"k":"a"},{"k":"b"},{"k":"c"}])");
  // The terms counts the one bucket it shows of its three keys; the composite its page: three
  // keys of a page of ten.
  EXPECT_EQ(run.buckets, 1u + 1u + 2u + 2u + 0u + 3u);
}

TEST(AggsRender, BucketBudgetStopsAtTheFirstBucketPastTheLimit) {
  struct Case {
    const char* aggs;
    std::uint64_t limit;
    std::size_t docs_taken;  // documents accumulated before the refusal (all 4: none)
  };
  // Fixed buckets: filter 1, ranges 2. New ones: one histogram key per doc. Terms and
  // multi_terms keys are not stopped while they are counted: the limit bounds the buckets they
  // show (TermsCountTheBucketsTheyShow), the keys counted are the memory budget's business.
  const Case cases[] = {
      {R"({"t":{"terms":{"field":"k"}}})", 1, 4},
      {R"({"h":{"histogram":{"field":"n","interval":1}}})", 2, 2},
      {R"({"f":{"filter":{"match_all":{}},"aggs":{"h":{"histogram":{"field":"n",
          "interval":1}}}}})",
       3, 2},
      {R"({"f":{"filter":{"match_all":{}},"aggs":{"t":{"terms":{"field":"k"}}}}})", 1, 4},
      {R"({"m":{"multi_terms":{"terms":[{"field":"k"},{"field":"n"}]}}})", 1, 4},
      {R"({"r":{"range":{"field":"n","ranges":[{"to":1},{"from":1}]}},
          "h":{"histogram":{"field":"n","interval":1}}})",
       4, 2},
      // A composite counts the buckets of its page, never more than its size.
      {R"({"c":{"composite":{"sources":[{"s":{"terms":{"field":"k"}}}]}}})", 1, 1},
      {R"({"c":{"composite":{"size":2,"sources":[{"s":{"terms":{"field":"k"}}}]}}})", 2, 4},
  };
  for (const auto& c : cases) {
    kvl::test::JsonArena j;
    auto set = parse(j.mr, j.parse(c.aggs));
    ASSERT_TRUE(set) << c.aggs;
    BucketBudget budget{.limit = c.limit, .used = 0};
    ASSERT_TRUE(set->limitBuckets(budget)) << c.aggs;
    filter::Ctx ctx{.arena = &j.mr, .table = nullptr, .now_ms = 0};
    std::size_t taken = 0;
    for (int i = 0; i < 4; ++i) {
      const auto doc =
          j.parse(R"({"k":"k)" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}");
      auto fed = set->accumulate(j.mr, ctx, doc, DocRef{.id = "d"});
      if (!fed) {
        EXPECT_EQ(fed.error(), Err::TooManyBuckets) << c.aggs;
        break;
      }
      ++taken;
    }
    EXPECT_EQ(taken, c.docs_taken) << c.aggs;
  }
  // Fixed buckets alone past the limit are refused before anything is read, and so are the
  // empty buckets out to a histogram's extended bounds.
  for (const char* aggs : {R"({"r":{"range":{"field":"n","ranges":[{},{},{}]}}})",
                           R"({"h":{"histogram":{"field":"n","interval":1,
                                "extended_bounds":{"min":0,"max":2}}}})"}) {
    kvl::test::JsonArena j;
    auto set = parse(j.mr, j.parse(aggs));
    ASSERT_TRUE(set);
    BucketBudget budget{.limit = 2, .used = 0};
    EXPECT_FALSE(set->limitBuckets(budget)) << aggs;
  }
}

// Top hits sorted by a field holding lists sort by a list's least value ascending and its
// greatest descending (numbers before texts ascending), show that value, and put documents
// without a value last either way.
TEST(AggsRender, TopHitsSortListsByTheirEnds) {
  const char* docs = R"([{"v":[5,1]},{"v":3},{"v":[4,9]},{},{"v":["b",2]},{"v":["a","c"]}])";
  struct Case {
    const char* order;
    const char* ids;
  };
  const Case cases[] = {
      {"asc", R"(["d0",[1]],["d4",[2]],["d1",[3]],["d2",[4]],["d5",["a"]],["d3",[null]])"},
      {"desc", R"(["d5",["c"]],["d4",["b"]],["d2",[9]],["d0",[5]],["d1",[3]],["d3",[null]])"},
  };
  for (const Case& c : cases) {
    test::Run run;
    const std::string out =
        run(std::string(R"({"h":{"top_hits":{"size":6,"_source":false,"sort":[{"v":")") + c.order +
                R"("}]}}})",
            docs);
    kvl::test::JsonArena j;
    std::string got;
    for (const auto& h : j.parse(out)
                             .objectRef()
                             .find("h")
                             ->objectRef()
                             .find("hits")
                             ->objectRef()
                             .find("hits")
                             ->arrayRef()) {
      got += std::string(got.empty() ? "" : ",") + "[" +
             std::string(*json::stringify(j.mr, *h.objectRef().find("_id"))) + "," +
             std::string(*json::stringify(j.mr, *h.objectRef().find("sort"))) + "]";
    }
    EXPECT_EQ(got, c.ids) << c.order;
  }
}

// A terms or multi_terms aggregation counts against the bucket limit the buckets its answer
// holds: those at or above its minimum count, at most its size, whatever the keys it counted.
TEST(AggsRender, TermsCountTheBucketsTheyShow) {
  struct Case {
    const char* aggs;
    std::size_t buckets;
  };
  // Six keys: k0 thrice, k1 twice, k2 to k5 once.
  const char* docs =
      R"([{"k":"k0","n":0},{"k":"k0","n":0},{"k":"k0","n":1},{"k":"k1","n":1},{"k":"k1","n":1},)"
      R"({"k":"k2","n":2},{"k":"k3","n":3},{"k":"k4","n":4},{"k":"k5","n":5}])";
  const Case cases[] = {
      {R"({"t":{"terms":{"field":"k"}}})", 6},
      {R"({"t":{"terms":{"field":"k","size":2}}})", 2},
      {R"({"t":{"terms":{"field":"k","min_doc_count":2}}})", 2},
      {R"({"t":{"terms":{"field":"k","min_doc_count":3,"size":5}}})", 1},
      {R"({"t":{"terms":{"field":"k","size":1}},"u":{"terms":{"field":"n","size":3}}})", 4},
      {R"({"f":{"filter":{"match_all":{}},"aggs":{"t":{"terms":{"field":"k","size":4}}}}})", 5},
      {R"({"m":{"multi_terms":{"terms":[{"field":"k"},{"field":"n"}],"size":3}}})", 3},
      {R"({"m":{"multi_terms":{"terms":[{"field":"k"},{"field":"n"}]}}})", 7},
  };
  for (const Case& c : cases) {
    test::Run run;
    run(c.aggs, docs);
    EXPECT_EQ(run.buckets, c.buckets) << c.aggs;
  }
}

// A histogram that shows its empty buckets counts every bucket between its first and its last,
// and out to its extended bounds, exactly: two values 2^31 or 2^32 apart, or the two ends of the
// 64-bit range, are that many buckets and never a few.
TEST(AggsRender, HistogramBucketCountsAreExactFarApart) {
  constexpr std::uint64_t k31 = std::uint64_t{1} << 31, k32 = std::uint64_t{1} << 32;
  struct Case {
    const char* what;
    const char* aggs;
    std::vector<std::string> values;  // the field's values, one document each
    std::uint64_t limit;
    std::optional<std::uint64_t> counted;  // the buckets counted; none: refused
  };
  const std::string h = R"({"h":{"histogram":{"field":"n","interval":1}}})";
  const Case cases[] = {
      {"2^31 apart", h.c_str(), {"0", std::to_string(k31)}, 65535, std::nullopt},
      {"2^32 apart", h.c_str(), {"0", std::to_string(k32)}, 65535, std::nullopt},
      {"2^32 apart under a limit past them", h.c_str(), {"0", std::to_string(k32)}, 2 * k32,
       k32 + 1},
      {"the ends of the 64-bit range", h.c_str(), {"-9223372036854775808", "9223372036854775807"},
       2 * k32, std::nullopt},
      {"beside one document at 2^32, shown alone", R"({"h":{"histogram":{"field":"n",
          "interval":1,"min_doc_count":1}}})", {"0", std::to_string(k32)}, 2, 2},
      {"a date histogram of milliseconds 2^32 apart",
       R"({"d":{"date_histogram":{"field":"n","fixed_interval":"1s"}}})",
       {"0", std::to_string(k32 * 1000)}, 65535, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvl::test::JsonArena j;
    auto set = parse(j.mr, j.parse(c.aggs));
    ASSERT_TRUE(set);
    BucketBudget budget{.limit = c.limit, .used = 0};
    ASSERT_TRUE(set->limitBuckets(budget));
    filter::Ctx ctx{.arena = &j.mr, .table = nullptr, .now_ms = 0};
    bool refused = false;
    for (const std::string& v : c.values) {
      auto fed = set->accumulate(j.mr, ctx, j.parse(R"({"n":)" + v + "}"), DocRef{.id = "d"});
      if (!fed) {
        EXPECT_EQ(fed.error(), Err::TooManyBuckets);
        refused = true;
        break;
      }
    }
    EXPECT_EQ(refused, !c.counted);
    if (c.counted) {
      EXPECT_EQ(budget.used, *c.counted);
      EXPECT_EQ(set->countBuckets(), *c.counted);
    }
  }
  // Extended bounds alone, 2^32 apart, are refused before anything is read.
  kvl::test::JsonArena j;
  auto set = parse(j.mr, j.parse(R"({"h":{"histogram":{"field":"n","interval":1,
                                      "extended_bounds":{"min":0,"max":4294967296}}}})"));
  ASSERT_TRUE(set);
  BucketBudget budget{.limit = 65535, .used = 0};
  EXPECT_FALSE(set->limitBuckets(budget));
}

// Each step either completes or throws std::bad_alloc for the request boundary to answer;
// none reports another error or leaves a half-built value behind.
TEST(AggsRender, ExhaustedArenaThrowsEverywhere) {
  kvl::test::JsonArena j;
  const auto body =
      j.parse(R"({"t":{"terms":{"field":"k"},"aggs":{"c":{"cardinality":{"field":"k"}},
                                 "th":{"top_hits":{}}}},
                               "p":{"percentiles":{"field":"n"}},
                               "n":{"nested":{"path":"o"},"aggs":{"r":{"reverse_nested":{}}}}})");
  const auto doc = j.parse(R"({"k":["alpha","beta","gamma"],"n":[1,2,3],"o":[{},{}]})");
  for (std::size_t budget : {0, 64, 512, 2048}) {
    std::pmr::monotonic_buffer_resource tiny(budget == 0 ? 1 : budget,
                                             std::pmr::null_memory_resource());
    bool parse_threw = false;
    try {
      EXPECT_TRUE(parse(tiny, body)) << budget;
    } catch (const std::bad_alloc&) {
      parse_threw = true;
    }
    EXPECT_TRUE(budget != 0 || parse_threw);
    auto set = parse(j.mr, body);
    ASSERT_TRUE(set);
    filter::Ctx ctx{.arena = &tiny, .table = nullptr, .now_ms = 0};
    std::pmr::monotonic_buffer_resource tiny2(budget == 0 ? 1 : budget,
                                              std::pmr::null_memory_resource());
    bool accumulate_threw = false;
    try {
      EXPECT_TRUE(set->accumulate(tiny2, ctx, doc, DocRef{.id = "d"})) << budget;
    } catch (const std::bad_alloc&) {
      accumulate_threw = true;
    }
    EXPECT_TRUE(budget != 0 || accumulate_threw);
    try {
      EXPECT_TRUE(set->render(tiny2, true)) << budget;
    } catch (const std::bad_alloc&) {
    }
  }
}

}  // namespace
}  // namespace kvl::search::aggs
