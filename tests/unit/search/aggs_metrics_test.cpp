/*
 * Checks metric aggregations end to end: each row runs an aggregation request over a small JSON
 * document list through test::Run and compares the rendered text exactly. Value formatting, such
 * as null for no data and no fraction on whole numbers, is therefore part of each expectation. The
 * last two tests call percentileOf, rankOf and Metric::scalarValue directly.
 */
#include <gtest/gtest.h>

#include <vector>

#include "aggs_run.h"

namespace kvl::search::aggs {
namespace {

TEST(AggsMetrics, RenderOverDocumentTable) {
  struct Case {
    const char* aggs;
    const char* docs;
    const char* want;
  };
  // Worked rows: weighted_avg gives (10*1 + 20*3)/(1+3) = 17.5, with the v=1000 document adding
  // nothing. For [2,4,4,4,5,5,7,9] the mean is 5, the population variance is 232/8 - 25 = 4 and
  // the sample variance is 32/7. In the mixed array, value_count counts 1, "2" and "x", while avg
  // uses only 1 and 2.
  const Case cases[] = {
      // Nothing seen.
      {R"({"a":{"avg":{"field":"x"}},"b":{"min":{"field":"x"}},"c":{"sum":{"field":"x"}},
          "d":{"value_count":{"field":"x"}},"e":{"cardinality":{"field":"x"}},
          "f":{"stats":{"field":"x"}}})",
       R"([{}])",
       R"({"a":{"value":null},"b":{"value":null},"c":{"value":0},"d":{"value":0},)"
       R"("e":{"value":0},"f":{"count":0,"min":null,"max":null,"avg":null,"sum":0}})"},
      // Mixed array: null skipped, numeric text parsed, other text skipped.
      {R"({"n":{"value_count":{"field":"x"}},"a":{"avg":{"field":"x"}}})",
       R"([{"x":[1,null,"2","x"]}])", R"({"n":{"value":3},"a":{"value":1.5}})"},
      // A path holds only what lies at it (a text holds nothing below it); lists of objects
      // give every object's value.
      {R"({"n":{"value_count":{"field":"a.b"}},"c":{"cardinality":{"field":"a.b"}},
          "i":{"value_count":{"field":"items.price"}},"p":{"avg":{"field":"items.price"}}})",
       R"([{"a":"x","items":[{"price":1},{"price":2}]}])",
       R"({"n":{"value":0},"c":{"value":0},"i":{"value":2},"p":{"value":1.5}})"},
      // Integer 3 and text 3 are one distinct value; an average of exactly 2 has no fraction.
      {R"({"c":{"cardinality":{"field":"x"}},"a":{"avg":{"field":"x"}}})",
       R"([{"x":3},{"x":"3"},{"x":0}])", R"({"c":{"value":2},"a":{"value":2}})"},
      // Big integers kept as number text count but are not numbers.
      {R"({"n":{"value_count":{"field":"x"}},"s":{"sum":{"field":"x"}}})",
       R"([{"x":123456789012345678901234567890},{"x":4}])", R"({"n":{"value":2},"s":{"value":4}})"},
      {R"({"w":{"weighted_avg":{"value":{"field":"v"},"weight":{"field":"w"}}}})",
       R"([{"v":10,"w":1},{"v":20,"w":3},{"v":1000}])", R"({"w":{"value":17.5}})"},
      {R"({"w":{"weighted_avg":{"value":{"field":"v"},"weight":{"field":"w"}}}})",
       R"([{"v":10,"w":0}])", R"({"w":{"value":null}})"},
      {R"({"x":{"extended_stats":{"field":"x"}}})", R"([{"x":4}])",
       R"({"x":{"count":1,"min":4,"max":4,"avg":4,"sum":4,"sum_of_squares":16,"variance":0,)"
       R"("variance_population":0,"variance_sampling":0,"std_deviation":0,)"
       R"("std_deviation_population":0,"std_deviation_sampling":0,"std_deviation_bounds":)"
       R"({"upper":4,"lower":4,"upper_population":4,"lower_population":4,"upper_sampling":4,)"
       R"("lower_sampling":4}}})"},
      {R"({"x":{"extended_stats":{"field":"x","sigma":1}}})", R"([{"x":[2,4,4,4,5,5,7,9]}])",
       R"({"x":{"count":8,"min":2,"max":9,"avg":5,"sum":40,"sum_of_squares":232,"variance":4,)"
       R"("variance_population":4,"variance_sampling":4.571428571428571,"std_deviation":2,)"
       R"("std_deviation_population":2,"std_deviation_sampling":2.138089935299395,)"
       R"("std_deviation_bounds":{"upper":7,"lower":3,"upper_population":7,)"
       R"("lower_population":3,"upper_sampling":7.138089935299395,)"
       R"("lower_sampling":2.861910064700605}}})"},
      {R"({"x":{"extended_stats":{"field":"x"}}})", R"([{}])",
       R"({"x":{"count":0,"min":null,"max":null,"avg":null,"sum":0,"sum_of_squares":null,)"
       R"("variance":null,"variance_population":null,"variance_sampling":null,)"
       R"("std_deviation":null,"std_deviation_population":null,"std_deviation_sampling":null,)"
       R"("std_deviation_bounds":{"upper":null,"lower":null,"upper_population":null,)"
       R"("lower_population":null,"upper_sampling":null,"lower_sampling":null}}})"},
      {R"({"p":{"percentiles":{"field":"x"}}})", R"([{"x":[10,9,8,7,6,5,4,3,2,1]}])",
       R"({"p":{"values":{"1.0":1.09,"5.0":1.45,"25.0":3.25,"50.0":5.5,"75.0":7.75,)"
       R"("95.0":9.549999999999999,"99.0":9.91}}})"},
      {R"({"p":{"percentiles":{"field":"x","percents":[50,99.9,50,-20,250]}}})",
       R"([{"x":[1,2,3]}])", R"({"p":{"values":{"50.0":2,"99.9":2.998,"-20.0":1,"250.0":3}}})"},
      {R"({"p":{"percentiles":{"field":"x","percents":[50],"keyed":false}}})", R"([{}])",
       R"({"p":{"values":[{"key":50,"value":null}]}})"},
      {R"({"r":{"percentile_ranks":{"field":"x","values":[2,1,0,4,2.5]}}})", R"([{"x":[3,2,2,1]}])",
       R"({"r":{"values":{"2.0":50,"1.0":12.5,"0.0":0,"4.0":100,"2.5":68.75}}})"},
      {R"({"p":{"percentiles":{"field":"x","percents":[50]}},
          "r":{"percentile_ranks":{"field":"x","values":[3]}}})",
       R"([{"x":[3,"nan",1]}])", R"({"p":{"values":{"50.0":2}},"r":{"values":{"3.0":75}}})"},
      {R"({"r":{"percentile_ranks":{"field":"x","values":[1],"keyed":false}}})", R"([{}])",
       R"({"r":{"values":[{"key":1,"value":null}]}})"},
      // Scripts: a ternary picks its operand per document; text results are skipped.
      {R"({"s":{"sum":{"script":{"source":"doc['a'].value > 1 ? doc['b'].value : 0"}}},
          "c":{"cardinality":{"script":"doc['a'].value"}}})",
       R"([{"a":2,"b":10},{"a":1,"b":10},{"a":"z","b":5},{"a":2.5,"b":1}])",
       R"({"s":{"value":11},"c":{"value":3}})"},
  };
  // In the script row, the sum takes 10 from the first document, 0 from the second, nothing from
  // a="z" and 1 from a=2.5, giving 11. Cardinality sees 2, 1 and 2.5, with the text z skipped.
  for (const auto& c : cases) {
    test::Run run;
    EXPECT_EQ(run(c.aggs, c.docs), c.want) << c.aggs;
  }
}

TEST(AggsMetrics, PercentileAndRankHelpers) {
  const std::vector<double> s{1, 2, 2, 3};
  // An empty sample list has no percentile at all, while 0 and 100 land on the first and last
  // samples.
  EXPECT_EQ(percentileOf({}, 50), std::nullopt);
  EXPECT_EQ(*percentileOf(s, 0), 1);
  EXPECT_EQ(*percentileOf(s, 100), 3);
  EXPECT_EQ(*percentileOf(s, 1e308), 3);  // clamped, never past the samples
  EXPECT_EQ(*percentileOf(s, -1e308), 1);
  // rankOf returns a JSON value rather than a number: null for no samples, a float otherwise.
  EXPECT_TRUE(rankOf({}, 1).isNull());
  EXPECT_EQ(rankOf(s, 2).floatValue(), 50.0);
  EXPECT_EQ(rankOf(s, 2.5).floatValue(), 68.75);
}

// scalarValue is the single number a metric yields. With nothing accumulated, avg, min and max
// have no value while sum is 0. The same accumulated 3 and 5 then read as sum 8 and, once kind is
// switched, as avg 4, so the state does not depend on kind. A multi-valued stats has no single
// scalar.
TEST(AggsMetrics, ScalarValuesForPipelines) {
  test::Run run;
  // The Metric allocates from the Run's arena, which outlives it within this test.
  Metric m(&run.j.mr);
  for (auto k : {MetricKind::avg, MetricKind::min, MetricKind::max}) {
    m.kind = k;
    EXPECT_EQ(m.scalarValue(), std::nullopt);
  }
  m.kind = MetricKind::sum;
  EXPECT_EQ(m.scalarValue(), 0.0);
  m.accumulateNum(3);
  m.accumulateNum(5);
  EXPECT_EQ(m.scalarValue(), 8.0);
  m.kind = MetricKind::avg;
  EXPECT_EQ(m.scalarValue(), 4.0);
  m.kind = MetricKind::stats;
  EXPECT_EQ(m.scalarValue(), std::nullopt);
}

}  // namespace
}  // namespace kvl::search::aggs
