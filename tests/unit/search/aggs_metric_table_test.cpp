// The metric table is the one list of metric names: every row must parse, render under its
// typed-keys prefix at the top level and inside buckets, and count for the cross-index
// refusal; names outside it are none of these.
#include <gtest/gtest.h>

#include <string>

#include "aggs_run.h"
#include "index/json_fixture.h"

namespace kvl::search::aggs {
namespace {

std::string metricBody(const MetricInfo& m) {
  // weighted_avg names its value and weight, percentile_ranks its values; the others take a
  // field alone.
  if (m.name == "weighted_avg") return R"({"value":{"field":"n"},"weight":{"field":"n"}})";
  if (m.name == "percentile_ranks") return R"({"field":"n","values":[2]})";
  return R"({"field":"n"})";
}

TEST(MetricTable, EveryComputedMetricParsesAndRendersUnderItsPrefix) {
  for (const MetricInfo& m : metricTable()) {
    if (!m.kind) continue;
    const std::string def = "{\"" + std::string(m.name) + "\":" + metricBody(m) + "}";
    const std::string prefix = std::string(m.typed_prefix) + "#";
    test::Run top;
    const std::string at_top = top("{\"m\":" + def + "}", R"([{"n":1},{"n":3}])", true);
    EXPECT_EQ(at_top.rfind("{\"" + prefix + "m\":", 0), 0u) << m.name << ": " << at_top;
    test::Run in_bucket;
    const std::string below = in_bucket(R"({"t":{"terms":{"field":"k"},"aggs":{"m":)" + def + "}}}",
                                        R"([{"k":"a","n":2}])", true);
    EXPECT_NE(below.find("\"" + prefix + "m\":"), std::string::npos) << m.name << ": " << below;
    EXPECT_EQ(metricKindOf(m.name), m.kind);
    EXPECT_EQ(metricPrefix(*m.kind), m.typed_prefix);
  }
}

TEST(MetricTable, NamesOutsideTheTableAreNoMetrics) {
  for (const std::string_view name : {"terms", "top_hits", "geo_centroid", "avg_bucket", "AVG"}) {
    EXPECT_EQ(metricInfo(name), nullptr) << name;
    EXPECT_FALSE(metricKindOf(name)) << name;
  }
  // Known but not computed: a metric for the refusal, no kind for the parser.
  const MetricInfo* mad = metricInfo("median_absolute_deviation");
  ASSERT_NE(mad, nullptr);
  EXPECT_FALSE(mad->kind);
  EXPECT_FALSE(mad->mergeable);
}

// Every computed metric keeps its whole state, so a search of several indexes combines it;
// only the names this server does not compute are refused there, at any depth.
TEST(MetricTable, OnlyUncomputedMetricsAreRefusedAcrossIndexes) {
  struct Refusal {
    std::string_view aggs;
    bool refused;
  };
  const Refusal cases[] = {
      {R"([{"avg":{}}])", false},
      {R"({"t":{"terms":{"field":"k"}},"h":{"top_hits":{}},"c":{"geo_centroid":{}}})", false},
      {R"({"a":{"avg":{"field":"n"}},"x":{"percentile_ranks":{}}})", false},
      {R"({"t":{"terms":{},"aggs":{"f":{"filter":{},"aggregations":{"c":{"cardinality":{}}}}}}})",
       false},
      {R"({"t":{"terms":{},"aggs":{},"aggregations":{"m":{"median_absolute_deviation":{}}}}})",
       true},
      {R"({"x":{"matrix_stats":{}}})", true},
  };
  kvl::test::JsonArena j;
  for (const Refusal& c : cases)
    EXPECT_EQ(containsUnmergeableMetric(j.parse(c.aggs)), c.refused) << c.aggs;
  EXPECT_FALSE(containsUnmergeableMetric(json::null()));
  for (const MetricInfo& m : metricTable()) EXPECT_EQ(m.mergeable, m.kind.has_value()) << m.name;
}

// A metric's body holds its own keys only: an unknown one is refused, a number format is not
// computed, and "missing" stands in for documents without a value.
TEST(MetricTable, BodyKeysAreTheRowsKeys) {
  for (const MetricInfo& m : metricTable()) {
    if (!m.kind) continue;
    kvl::test::JsonArena j;
    std::string body = metricBody(m);
    body.insert(body.size() - 1, R"(,"bogus":1)");
    auto bad = parseMetricFull(j.mr, "m", *m.kind, j.parse(body));
    ASSERT_FALSE(bad) << m.name;
    EXPECT_EQ(bad.error(), Err::BadAgg) << m.name;
    body = metricBody(m);
    body.insert(body.size() - 1, R"(,"format":"0.0")");
    auto fmt = parseMetricFull(j.mr, "m", *m.kind, j.parse(body));
    ASSERT_FALSE(fmt) << m.name;
    EXPECT_EQ(fmt.error(), Err::Unsupported) << m.name;
  }
  test::Run run;
  EXPECT_EQ(run(R"({"a":{"avg":{"field":"n","missing":10}},"c":{"value_count":{"field":"n",
                  "missing":0}},"s":{"sum":{"field":"n"}}})",
                R"([{"n":2},{"n":null},{"m":1},{"n":[]}])"),
            R"({"a":{"value":8},"c":{"value":4},"s":{"value":2}})");
}

}  // namespace
}  // namespace kvl::search::aggs
