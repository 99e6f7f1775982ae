// The metric table is the one list of metric names: every row must parse, render under its
// typed-keys prefix at the top level and inside buckets, and count for the cross-index
// refusal; names outside it are none of these.
#include <gtest/gtest.h>

#include <string>

#include "aggs_run.h"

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

}  // namespace
}  // namespace kvl::search::aggs
