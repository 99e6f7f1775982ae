// Cross-index aggregation merge: rendered results of several indexes become one, kind by
// kind (as the request names them, else as recognised from their shapes), and the refusal
// test for unmergeable metrics.
#include "search/aggs.h"

#include <gtest/gtest.h>

#include <array>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace kvl::search::aggs {
namespace {

// Parses one JSON text into the arena. A failure is recorded as a non-fatal test failure that
// prints the text, and json::null() is returned so the case goes on and fails later at the
// comparison instead of dereferencing an empty result.
json::Value parseOrDie(std::pmr::memory_resource& arena, std::string_view text) {
  auto v = json::parse(arena, text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::null();
}

// Stringifies into the arena and copies the text out to a std::string, so the result outlives the
// arenas that the callers destroy on return. A failed stringify records a test failure and gives
// an empty string.
std::string compact(std::pmr::memory_resource& arena, const json::Value& v) {
  auto s = json::stringify(arena, v);
  EXPECT_TRUE(s);
  return s ? std::string(*s) : std::string();
}

// Merges the per-index "aggregations" texts and gives the merged answer as compact text.
std::string merge(std::vector<std::string_view> per_index) {
  // One monotonic arena holds every parsed input and the merged result. Nothing is freed before
  // merge returns, and compact copies the answer out before the arena goes away.
  std::pmr::monotonic_buffer_resource arena;
  std::vector<json::Value> in;
  // Inputs keep the order given, and that order matters: the merge takes plain members,
  // sub-aggregation values, key order and names from the first index.
  for (std::string_view t : per_index) in.push_back(parseOrDie(arena, t));
  return compact(arena, mergeAggregations(arena, in));
}

// Runs the expected literal through the same parse and stringify path as merge, so the line breaks
// and spacing of the table's raw strings do not affect the comparison.
std::string normal(std::string_view text) {
  std::pmr::monotonic_buffer_resource arena;
  return compact(arena, parseOrDie(arena, text));
}

// One merge scenario: the per-index aggregation texts in index order, and the expected merged
// text. The field what only labels the row, since test names come from the row's position.
struct Case {
  const char* what;
  std::vector<std::string_view> in;
  std::string_view out;
};

class AggMergeShapes : public testing::TestWithParam<Case> {};

// Each row is compared as one whole compact text, so bucket order is part of what every row
// checks.
TEST_P(AggMergeShapes, MergesAsExpected) {
  const Case& c = GetParam();
  // In the single-bucket row, for example, doc_count comes out as 4 + (-1) = 3, with the text "7"
  // adding nothing. The inner terms bucket k sums to 4 + 2 = 6, while avg#a stays 1.5 from the
  // first view.
  EXPECT_EQ(merge(c.in), normal(c.out));
}

// Trace of the first row: counts add to a = 2+1, b = 1+2, B = 3 and ab = 3, all 3. The key
// tie-break therefore decides, and bytewise order puts B first (uppercase sorts before lowercase),
// then a, ab and b. Bucket a keeps m value 1 from the first index, and b gets no m because the
// first index holding b had none. In the centroid row, lat is (10*1 + 20*3)/4 = 17.5 and lon is
// (20*1 + 40*3)/4 = 35; the count-0 input adds no weight.
const Case kCases[] = {
    {"terms buckets add up by key, re-sort by count, ties by key bytewise (B before b, a "
     "before ab); members and sub-aggregations come from the first index that had the key",
     {R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":3,"buckets":[
          {"key":"a","doc_count":2,"m":{"value":1}},{"key":"b","doc_count":1}]}})",
      R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":-4,"buckets":[
          {"key":"b","doc_count":2,"m":{"value":5}},{"key":"B","doc_count":3},
          {"key":"a","doc_count":1,"m":{"value":9}},{"key":"ab","doc_count":3}]}})"},
     R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":3,"buckets":[
          {"key":"B","doc_count":3},{"key":"a","doc_count":3,"m":{"value":1}},
          {"key":"ab","doc_count":3},{"key":"b","doc_count":3}]}})"},
    {"a date histogram merges by numeric key and comes out ordered by count",
     {R"({"h":{"buckets":[{"key":0,"key_as_string":"1970-01-01T00:00:00.000Z","doc_count":1},
                        {"key":1000,"key_as_string":"1970-01-01T00:00:01.000Z","doc_count":2}]}})",
      R"({"h":{"buckets":[{"key":0,"key_as_string":"x","doc_count":4}]}})"},
     R"({"h":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[
          {"key":0,"key_as_string":"1970-01-01T00:00:00.000Z","doc_count":5},
          {"key":1000,"key_as_string":"1970-01-01T00:00:01.000Z","doc_count":2}]}})"},
    {"one index's histogram still gets the merged shape and the count order",
     {R"({"h":{"buckets":[{"key":1,"doc_count":1},{"key":10,"doc_count":5}]}})"},
     R"({"h":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[
          {"key":10,"doc_count":5},{"key":1,"doc_count":1}]}})"},
    {"range buckets keep the first index's order, then keys first seen later",
     {R"({"r":{"buckets":[{"key":"*-10","to":10.0,"doc_count":1},
                        {"key":"10-*","from":10.0,"doc_count":2}]}})",
      R"({"r":{"buckets":[{"key":"10-*","from":10.0,"doc_count":5},
                        {"key":"late","from":99.0,"doc_count":9}]}})"},
     R"({"r":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[
          {"key":"*-10","to":10,"doc_count":1},{"key":"10-*","from":10,"doc_count":7},
          {"key":"late","from":99,"doc_count":9}]}})"},
    {"range buckets listing the same keys merge by position, equal keys kept apart",
     {R"({"r":{"buckets":[{"key":"6-*","from":6.0,"doc_count":0},{"key":"*-0","to":0.0,"doc_count":1},
                        {"key":"*-0","to":0.0,"doc_count":1}]}})",
      R"({"r":{"buckets":[{"key":"6-*","from":6.0,"doc_count":1},{"key":"*-0","to":0.0,"doc_count":0},
                        {"key":"*-0","to":0.0,"doc_count":0}]}})"},
     R"({"r":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[
          {"key":"6-*","from":6,"doc_count":1},{"key":"*-0","to":0,"doc_count":1},
          {"key":"*-0","to":0,"doc_count":1}]}})"},
    {"keyed filters merge each named bucket and its sub-aggregations recursively",
     {R"({"f":{"buckets":{"err":{"doc_count":2,"t":{"buckets":[{"key":"x","doc_count":2}]}},
                        "warn":{"doc_count":1}}}})",
      R"({"f":{"buckets":{"err":{"doc_count":3,"t":{"buckets":[{"key":"y","doc_count":3}]}},
                        "other":{"doc_count":8}}}})"},
     R"({"f":{"buckets":{"err":{"doc_count":5,"t":{"doc_count_error_upper_bound":0,
          "sum_other_doc_count":0,"buckets":[{"key":"y","doc_count":3},{"key":"x","doc_count":2}]}},
          "warn":{"doc_count":1}}}})"},
    {"anonymous filters buckets merge by position; a shorter list adds nothing",
     {R"({"f":{"buckets":[{"doc_count":1},{"doc_count":2}]}})",
      R"({"f":{"buckets":[{"doc_count":10}]}})"},
     R"({"f":{"buckets":[{"doc_count":11},{"doc_count":2}]}})"},
    {"single-bucket views sum counts (negatives as they are) and merge sub-aggregations; "
     "metrics and plain members come from the first view",
     {R"({"g":{"doc_count":4,"key":"first","avg#a":{"value":1.5},
               "t":{"buckets":[{"key":"k","doc_count":4}]}}})",
      R"({"g":{"doc_count":-1,"key":"second","avg#a":{"value":9},
               "t":{"buckets":[{"key":"k","doc_count":2}]}}})",
      R"({"g":{"doc_count":"7"}})"},
     R"({"g":{"doc_count":3,"key":"first","avg#a":{"value":1.5},
               "t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,
                    "buckets":[{"key":"k","doc_count":6}]}}})"},
    {"top hits re-rank by score, keep as many as the longest list, total is exact",
     {R"({"th":{"hits":{"total":{"value":10,"relation":"eq"},"max_score":3,"hits":[
          {"_id":"a3","_score":3.0},{"_id":"a1","_score":1.0},{"_id":"a0","_score":0.5}]}}})",
      R"({"th":{"hits":{"total":{"value":4,"relation":"eq"},"max_score":2.5,"hits":[
          {"_id":"b2","_score":2.5},{"_id":"b1","_score":1}]}}})"},
     R"({"th":{"hits":{"total":{"value":14,"relation":"eq"},"max_score":3,"hits":[
          {"_id":"a3","_score":3},{"_id":"b2","_score":2.5},{"_id":"a1","_score":1}]}}})"},
    {"a top hits result of one index gets relation eq; hits without a score rank as 0",
     {R"({"th":{"hits":{"total":{"value":2,"relation":"gte"},"max_score":null,"hits":[
          {"_id":"n"},{"_id":"neg","_score":-1},{"_id":"z","_score":0}]},"extra":1}})"},
     R"({"th":{"hits":{"total":{"value":2,"relation":"eq"},"max_score":null,"hits":[
          {"_id":"n"},{"_id":"z","_score":0},{"_id":"neg","_score":-1}]}}})"},
    {"geo centroids combine weighted by count; an empty centroid adds nothing",
     {R"({"c":{"location":{"lat":10,"lon":20},"count":1}})", R"({"c":{"count":0}})",
      R"({"c":{"location":{"lat":20.0,"lon":40.0},"count":3}})"},
     R"({"c":{"location":{"lat":17.5,"lon":35},"count":4}})"},
    {"centroids that saw no point stay empty",
     {R"({"c":{"count":0}})", R"({"c":{"count":0}})"},
     R"({"c":{"count":0}})"},
    {"stats and extended stats of a single index pass through unchanged",
     {R"({"s":{"count":3,"min":1,"max":5,"avg":3,"sum":9},
          "e":{"count":0,"min":null,"max":null,"avg":null,"sum":0,"sum_of_squares":null,
               "std_deviation_bounds":{"upper":null}}})"},
     R"({"s":{"count":3,"min":1,"max":5,"avg":3,"sum":9},
          "e":{"count":0,"min":null,"max":null,"avg":null,"sum":0,"sum_of_squares":null,
               "std_deviation_bounds":{"upper":null}}})"},
    {"metric values (stats_bucket and percentiles included) come from the first index",
     {R"({"a":{"value":1},"sb":{"count":2,"min":1,"max":2,"avg":1.5,"sum":3},
          "p":{"values":{"50.0":2}},"plain":7})",
      R"({"a":{"value":2},"sb":{"count":5,"min":0,"max":9,"avg":4,"sum":20},
          "p":{"values":{"50.0":8}},"plain":8})"},
     R"({"a":{"value":1},"sb":{"count":2,"min":1,"max":2,"avg":1.5,"sum":3},
          "p":{"values":{"50.0":2}},"plain":7})"},
    {"names only later indexes hold are dropped; the first index's order stays",
     {R"({"z":{"value":1},"y":{"doc_count":1}})", R"({"only":{"value":2},"y":{"doc_count":2}})"},
     R"({"z":{"value":1},"y":{"doc_count":3}})"},
    {"composite and multi_terms keys merge by their JSON text",
     {R"({"c":{"buckets":[{"key":{"s":1},"doc_count":1},{"key":{"s":"1"},"doc_count":1}],
               "after_key":{"s":"1"}}})",
      R"({"c":{"buckets":[{"key":{"s":1},"doc_count":2}]}})"},
     R"({"c":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[
          {"key":{"s":1},"doc_count":3},{"key":{"s":"1"},"doc_count":1}]}})"},
    {"an empty terms result merges with a full one",
     {R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[]}})",
      R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":2,
               "buckets":[{"key":"q","doc_count":1}]}})"},
     R"({"t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":2,
               "buckets":[{"key":"q","doc_count":1}]}})"},
    {"a first result that is not an object is the answer", {"[1]", "{}"}, "[1]"},
};

// Test names are built from the row index because gtest names may hold only letters, digits and
// underscores, which the descriptive what texts do not keep to.
INSTANTIATE_TEST_SUITE_P(Shapes, AggMergeShapes, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) {
                           return "case" + std::to_string(i.index);
                         });

// Merging sums counts across inputs, so this checks that the sums land in fresh values rather than
// in the first index's parsed tree. After the merge, each input must still stringify to its own
// original text.
TEST(AggMerge, LeavesTheIndexesAnswersUnchanged) {
  std::pmr::monotonic_buffer_resource arena;
  // Both indexes share bucket a and view g, so a merge that wrote 1+2 into the first input would
  // show here.
  const std::array<std::string_view, 2> texts = {
      R"({"t":{"buckets":[{"key":"a","doc_count":1}]},"g":{"doc_count":1}})",
      R"({"t":{"buckets":[{"key":"a","doc_count":2}]},"g":{"doc_count":2}})"};
  std::vector<json::Value> in;
  for (std::string_view t : texts) in.push_back(parseOrDie(arena, t));
  (void)mergeAggregations(arena, in);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(compact(arena, in[i]), normal(texts[i]));
}

// mergeDocCountViews on its own. The int 5 is not an object and adds nothing, giving 2 + 3 = 5,
// and key comes from the first view. An empty list still yields an object with doc_count 0.
TEST(AggMerge, DocCountViewsAlone) {
  std::pmr::monotonic_buffer_resource arena;
  std::vector<json::Value> views = {parseOrDie(arena, R"({"doc_count":2,"key":"k"})"),
                                    json::int_(5), parseOrDie(arena, R"({"doc_count":3})")};
  EXPECT_EQ(compact(arena, mergeDocCountViews(arena, views)), R"({"doc_count":5,"key":"k"})");
  EXPECT_EQ(compact(arena, mergeDocCountViews(arena, {})), R"({"doc_count":0})");
}

TEST(AggMerge, RunningOutOfMemoryThrowsToTheRequestBoundary) {
  // Inputs live in a separate unbounded arena, so only the merge's own allocations count against
  // the tight budgets below.
  std::pmr::monotonic_buffer_resource input;
  std::vector<json::Value> in = {
      parseOrDie(input, R"({"t":{"buckets":[{"key":"a","doc_count":1},{"key":"b","doc_count":1}]},
                           "f":{"buckets":{"x":{"doc_count":1}}}})"),
      parseOrDie(input, R"({"t":{"buckets":[{"key":"c","doc_count":1}]}})")};
  // Every budget short of what the merge needs throws std::bad_alloc, never crashes or gives
  // a partial answer; a large enough budget succeeds.
  bool succeeded = false;
  // Budgets grow by 16 bytes up to 64 KiB, and the loop stops at the first one that succeeds. Each
  // attempt gets a fresh buffer and resource, so no space carries over between tries.
  for (std::size_t budget = 1; budget <= 64 * 1024 && !succeeded; budget += 16) {
    std::vector<std::byte> buf(budget);
    // With null_memory_resource as upstream, running past the buffer makes the resource throw
    // std::bad_alloc instead of falling back to the heap. That is what drives the merge into its
    // failure path.
    std::pmr::monotonic_buffer_resource tight(buf.data(), buf.size(),
                                              std::pmr::null_memory_resource());
    try {
      (void)mergeAggregations(tight, in);
      succeeded = true;
    } catch (const std::bad_alloc&) {
    }
  }
  // Fails if even 64 KiB never suffices for these two small inputs.
  EXPECT_TRUE(succeeded);
}

// containsUnmergeableMetric is given the request's aggregations object, not the rendered results.
// The rows show that an array at the top gives false and that a definition given as text
// ("t":"avg") is no metric. Nested definitions are found under either aggs or aggregations,
// including when an empty aggs sits beside a populated aggregations.
TEST(AggMergeRefusal, FindsMetricsAtAnyDepth) {
  struct Refusal {
    std::string_view aggs;
    bool refused;
  };
  const Refusal cases[] = {
      {R"([{"avg":{}}])", false},
      {R"({"t":{"terms":{"field":"k"}},"h":{"top_hits":{}},"c":{"geo_centroid":{}}})", false},
      {R"({"t":"avg","u":{"terms":{},"aggs":{"x":{"filter":{}}}}})", false},
      {R"({"a":{"avg":{"field":"n"}}})", true},
      {R"({"t":{"terms":{},"aggs":{"s":{"stats":{}}}}})", true},
      {R"({"t":{"terms":{},"aggs":{"f":{"filter":{},"aggregations":{"c":{"cardinality":{}}}}}}})",
       true},
      {R"({"t":{"terms":{},"aggs":{},"aggregations":{"m":{"median_absolute_deviation":{}}}}})",
       true},
      {R"({"x":{"matrix_stats":{}}})", true},
      {R"({"x":{"percentile_ranks":{}}})", true},
  };
  std::pmr::monotonic_buffer_resource arena;
  for (const Refusal& c : cases)
    EXPECT_EQ(containsUnmergeableMetric(parseOrDie(arena, c.aggs)), c.refused) << c.aggs;
  EXPECT_FALSE(containsUnmergeableMetric(json::null()));
}

}  // namespace
}  // namespace kvl::search::aggs
