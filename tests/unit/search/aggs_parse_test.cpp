/*
 * Feeds aggregation requests through parse and checks either the error kind it returns or fields
 * of the parsed tree. Err::BadAgg marks malformed input, Err::Unsupported a recognised option that
 * is not computed, Err::Refused a well-formed request declined with a reason, and Err::GlobalBelow
 * a global aggregation below the top level. A string_view passed as the third argument receives
 * the reason text. The helper parsers intervalMs, dateStep and parseTopHitsSpec are checked on
 * their own, as are the parsed tree's fieldPaths, needsSource, hasGlobal and setIndex.
 */
#include <gtest/gtest.h>

#include <string>

#include "index/json_fixture.h"
#include "search/aggs.h"

namespace kvl::search::aggs {
namespace {

TEST(AggsParse, ErrorsByKind) {
  struct Case {
    const char* json;
    std::optional<Err> want;  // nullopt: parses
  };
  // The top level must be an object of named objects, and meta is not computed. A named entry
  // needs an aggregation type besides aggs, and aggs must be an object. Metrics and top_hits take
  // no sub-aggregations, nor do a terms below terms or a top_hits below a histogram (all
  // Unsupported). An include accepts a list of scalars but not objects or a bare number, and a
  // histogram interval must be a positive number, not text.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"([])", Err::BadAgg},
      {R"("x")", Err::BadAgg},
      {R"({"a": 1})", Err::BadAgg},
      {R"({"a": {"terms": {"field": "f"}, "meta": {}}})", Err::Unsupported},
      {R"({"a": {"aggs": {}}})", Err::BadAgg},
      {R"({"a": {"terms": {"field": "f"}, "aggs": []}})", Err::BadAgg},
      {R"({"a": {"terms": {}}})", Err::BadAgg},
      {R"({"a": {"terms": {"field": "f", "include": [1, true, "x"]}}})", std::nullopt},
      {R"({"a": {"terms": {"field": "f", "include": [{}]}}})", Err::BadAgg},
      {R"({"a": {"terms": {"field": "f", "include": 3}}})", Err::BadAgg},
      {R"({"a": {"terms": {"field": "f", "exclude": ["x"]}}})", std::nullopt},
      {R"({"a": {"histogram": {"field": "f", "interval": 0}}})", Err::BadAgg},
      {R"({"a": {"histogram": {"field": "f", "interval": -1}}})", Err::BadAgg},
      {R"({"a": {"histogram": {"field": "f", "interval": "5"}}})", Err::BadAgg},
      // A calendar interval is one unit; a multiple is refused, naming it.
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "1q"}}})", std::nullopt},
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "2M"}}})", Err::Refused},
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "2d"}}})", Err::Refused},
      {R"({"a": {"composite": {"sources": [{"m": {"date_histogram": {"field": "f",
                 "calendar_interval": "3M"}}}]}}})",
       Err::Refused},
      // Months, quarters and years have no fixed length: refused as fixed intervals.
      {R"({"a": {"date_histogram": {"field": "f", "fixed_interval": "1q"}}})", Err::Refused},
      {R"({"a": {"date_histogram": {"field": "f", "fixed_interval": "1M"}}})", Err::Refused},
      {R"({"a": {"date_histogram": {"field": "f", "fixed_interval": "year"}}})", Err::Refused},
      {R"({"a": {"date_histogram": {"field": "f", "interval": "2q"}}})", Err::Refused},
      {R"({"a": {"date_histogram": {"field": "f", "interval": "2M"}}})", Err::Refused},
      {R"({"a": {"date_histogram": {"field": "f", "fixed_interval": "1x"}}})", Err::BadAgg},
      {R"({"a": {"date_histogram": {"field": "f", "interval": 1000}}})", Err::BadAgg},
      {R"({"a": {"date_histogram": {"field": "f", "fixed_interval": "0d"}}})", Err::BadAgg},
      {R"({"a": {"range": {"field": "f"}}})", Err::BadAgg},
      {R"({"a": {"global": 1}})", Err::BadAgg},
      {R"({"a": {"filter": 7}})", Err::BadAgg},
      {R"({"a": {"filter": {"bogus_query": {}}}})", Err::Unsupported},
      {R"({"a": {"filters": {"filters": 3}}})", Err::BadAgg},
      {R"({"a": {"geo_distance": {"field": "g", "origin": "x", "ranges": []}}})", Err::BadAgg},
      {R"({"a": {"geo_distance": {"field": "g", "origin": "1,2", "unit": "parsec", "ranges": []}}})",
       Err::BadAgg},
      {R"({"a": {"multi_terms": {"terms": []}}})", Err::BadAgg},
      {R"({"a": {"multi_terms": {"terms": [{"x": 1}]}}})", Err::BadAgg},
      {R"({"a": {"composite": {"sources": [{"s": {"geotile_grid": {"field": "g"}}}]}}})",
       Err::Unsupported},
      {R"({"a": {"composite": {"sources": [{"s": {"terms": {"field": "f"}}}], "after": {}}}})",
       Err::BadAgg},
      {R"({"a": {"composite": {"sources": [{"s": {"terms": {"field": "f"}}}],
                 "after": {"s": null}}}})",
       Err::BadAgg},
      {R"({"a": {"composite": {"sources": [{}]}}})", Err::BadAgg},
      {R"({"a": {"avg_bucket": {}}})", Err::BadAgg},
      {R"({"a": {"percentiles": {"field": "f", "percents": []}}})", Err::BadAgg},
      {R"({"a": {"percentile_ranks": {"field": "f"}}})", Err::BadAgg},
      {R"({"a": {"weighted_avg": {"value": {"field": "v"}}}})", Err::BadAgg},
      {R"({"a": {"avg": {}}})", Err::BadAgg},
      {R"({"a": {"avg": {"script": {"lang": "x"}}}})", Err::BadAgg},
      {R"({"a": {"avg": {"field": "f"}, "aggs": {"b": {"max": {"field": "g"}}}}})",
       Err::Unsupported},
      {R"({"a": {"histogram": {"field": "f", "interval": 1},
                 "aggs": {"t": {"top_hits": {}}}}})",
       Err::Unsupported},
      {R"({"a": {"terms": {"field": "f"}, "aggs": {"t": {"terms": {"field": "g"}}}}})",
       Err::Unsupported},
      {R"({"a": {"terms": {"field": "f"}, "aggs": {"t": {}}}})", Err::BadAgg},
      {R"({"a": {"top_hits": {}, "aggs": {}}})", Err::Unsupported},
      // A global aggregation means every document of the index: only at the top level.
      {R"({"a": {"global": {}, "aggs": {"b": {"avg": {"field": "f"}}}}})", std::nullopt},
      {R"({"f": {"filter": {"match_all": {}}, "aggs": {"g": {"global": {}}}}})", Err::GlobalBelow},
      {R"({"f": {"filters": {"filters": [{"match_all": {}}]}, "aggs": {"g": {"global": {}}}}})",
       Err::GlobalBelow},
      {R"({"n": {"nested": {"path": "o"}, "aggs": {"r": {"reverse_nested": {},
                 "aggs": {"g": {"global": {}}}}}}})",
       Err::GlobalBelow},
      {R"({"t": {"terms": {"field": "f"}, "aggs": {"g": {"global": {}}}}})", Err::GlobalBelow},
      {R"({"g": {"global": {}, "aggs": {"g2": {"global": {}}}}})", Err::GlobalBelow},
      // Histogram offsets are numbers.
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "offset": 0.5}}})", std::nullopt},
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "offset": "x"}}})", Err::BadAgg},
  };
  for (const auto& c : cases) {
    test::JsonArena j;
    auto r = parse(j.mr, j.parse(c.json));
    if (c.want) {
      // ASSERT stops the whole test on the first row that parses when it should fail, since
      // r.error() below is only meant to be read on a failed result.
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), *c.want) << c.json;
    } else {
      EXPECT_TRUE(r.has_value()) << c.json;
    }
  }
}

// Every option of terms and histograms is read or refused: a key read by nobody would answer
// something else than what was asked. Refusals name what they refuse.
TEST(AggsParse, BucketOptionsAreReadOrRefused) {
  struct Case {
    const char* json;
    std::optional<Err> want;  // nullopt: parses
    const char* why;          // a fragment of the reason
  };
  // Unknown keys are BadAgg, and the reason names both the aggregation type and the key. Tuning
  // options that cannot change an exact answer are accepted. Order paths must reach a single-value
  // metric sub-aggregation or a named percentile: m.avg on an avg is refused, and a bare stats is
  // refused with [s.avg] in the reason. Unknown time zones and pattern letters are Refused.
  const Case cases[] = {
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "intervall": 2}}})", Err::BadAgg,
       "[histogram] unknown field [intervall]"},
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "day", "size": 2}}})",
       Err::BadAgg, "[date_histogram] unknown field [size]"},
      {R"({"a": {"terms": {"field": "f", "sort": {"_count": "asc"}}}})", Err::BadAgg,
       "[terms] unknown field [sort]"},
      {R"({"a": {"histogram": {"field": "f", "interval": 1,
                 "extended_bounds": {"min": 0, "maxx": 1}}}})",
       Err::BadAgg, "[extended_bounds] unknown field [maxx]"},
      // Options without an effect on an exact answer are taken.
      {R"({"a": {"terms": {"field": "f", "shard_size": 50, "execution_hint": "map",
                 "collect_mode": "breadth_first", "shard_min_doc_count": 1,
                 "value_type": "string"}}})",
       std::nullopt, ""},
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "keyed": false}}})", std::nullopt, ""},
      // Orders: directions, compound orders, metric paths.
      {R"({"a": {"terms": {"field": "f", "order": [{"_count": "asc"}, {"_term": "desc"}]}}})",
       std::nullopt, ""},
      {R"({"a": {"terms": {"field": "f", "order": {"_count": "up"}}}})", Err::BadAgg,
       "Unknown order direction [up]"},
      {R"({"a": {"terms": {"field": "f", "order": "asc"}}})", Err::BadAgg, "[order]"},
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "order": []}}})", Err::BadAgg,
       "[order]"},
      {R"({"a": {"terms": {"field": "f", "order": {"m": "desc"}}}})", Err::Refused,
       "Invalid aggregation order path [m]"},
      {R"({"a": {"terms": {"field": "f", "order": {"m": "desc"}},
                 "aggs": {"m": {"avg": {"field": "g"}}}}})",
       std::nullopt, ""},
      {R"({"a": {"terms": {"field": "f", "order": {"w": "desc"}},
                 "aggs": {"w": {"weighted_avg": {"value": {"field": "g"},
                                                 "weight": {"field": "h"}}}}}})",
       std::nullopt, ""},
      {R"({"a": {"terms": {"field": "f", "order": {"m.avg": "desc"}},
                 "aggs": {"m": {"avg": {"field": "g"}}}}})",
       Err::Refused, "single-value"},
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "order": {"s": "desc"}},
                 "aggs": {"s": {"stats": {"field": "g"}}}}})",
       Err::Refused, "[s.avg]"},
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "order": {"p.99": "desc"}},
                 "aggs": {"p": {"percentiles": {"field": "g"}}}}})",
       std::nullopt, ""},
      // Counts and bounds.
      {R"({"a": {"terms": {"field": "f", "min_doc_count": -1}}})", Err::BadAgg, "min_doc_count"},
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "min_doc_count": "2"}}})", Err::BadAgg,
       "min_doc_count"},
      {R"({"a": {"histogram": {"field": "f", "interval": 1,
                 "extended_bounds": {"min": 10, "max": 1}}}})",
       Err::Refused, "[extended_bounds.min][10] cannot be greater than [extended_bounds.max][1]"},
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "hard_bounds": {"min": "x"}}}})",
       Err::BadAgg, "[hard_bounds.min]"},
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "day",
                 "hard_bounds": {"min": "2024-01-01", "max": "now+1d/d"},
                 "extended_bounds": {"min": 1704067200000}}}})",
       std::nullopt, ""},
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "missing": "x"}}})", Err::BadAgg, ""},
      {R"({"a": {"terms": {"field": "f", "missing": [1]}}})", Err::BadAgg, ""},
      {R"({"a": {"terms": {"field": "f", "exclude": 3}}})", Err::BadAgg, ""},
      // Dates: zones, formats, offsets.
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "day",
                 "time_zone": "America/New_York", "format": "yyyy-MM-dd||epoch_millis",
                 "offset": "-6h"}}})",
       std::nullopt, ""},
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "day",
                 "time_zone": "Nowhere/Else"}}})",
       Err::Refused, "Unknown time zone [Nowhere/Else]"},
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "day",
                 "format": "yyyy-QQ"}}})",
       Err::Refused, "unknown pattern letter [Q]"},
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "day", "offset": "1M"}}})",
       Err::BadAgg, "[offset]"},
      {R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "day",
                 "time_zone": "utc"}}})",
       std::nullopt, ""},
      // Composite sources: their own keys, a zone and an offset for dates.
      {R"({"a": {"composite": {"sources": [{"d": {"date_histogram": {"field": "f",
                 "calendar_interval": "day", "time_zone": "Asia/Tokyo", "offset": "+1h",
                 "missing_bucket": false}}}]}}})",
       std::nullopt, ""},
      {R"({"a": {"composite": {"sources": [{"d": {"date_histogram": {"field": "f",
                 "calendar_interval": "day", "min_doc_count": 1}}}]}}})",
       Err::BadAgg, "[date_histogram] unknown field [min_doc_count]"},
      {R"({"a": {"composite": {"sources": [{"t": {"terms": {"field": "f",
                 "missing_bucket": true}}}]}}})",
       Err::Unsupported, "[terms] option [missing_bucket]"},
      // A date source's keys are written in its format and read back from "after" in it.
      {R"({"a": {"composite": {"sources": [{"d": {"date_histogram": {"field": "f",
                 "calendar_interval": "month", "format": "yyyy-MM||epoch_millis"}}}],
                 "after": {"d": "2024-01"}}}})",
       std::nullopt, ""},
      {R"({"a": {"composite": {"sources": [{"d": {"date_histogram": {"field": "f",
                 "calendar_interval": "month", "format": "yyyy-MM"}}}],
                 "after": {"d": "January"}}}})",
       Err::BadAgg, "[composite] [after] value [January] of [d] is not a date in the format"},
      {R"({"a": {"composite": {"sources": [{"t": {"terms": {"field": "f",
                 "format": "yyyy"}}}]}}})",
       Err::BadAgg, "[terms] unknown field [format]"},
      // What is not computed is refused as such.
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "script": "doc['f'].value"}}})",
       Err::Unsupported, "[histogram] option [script]"},
      {R"({"a": {"histogram": {"field": "f", "interval": 1, "format": "0.00"}}})", Err::Unsupported,
       "[histogram] option [format]"},
      {R"({"a": {"terms": {"field": "f", "include": {"partition": 0, "num_partitions": 4}}}})",
       Err::Unsupported, "include partitions"},
  };
  for (const auto& c : cases) {
    test::JsonArena j;
    std::string_view why;
    // The third argument receives the reason; on success it is printed only to help read a failed
    // expectation.
    auto r = parse(j.mr, j.parse(c.json), &why);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << why;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error(), *c.want) << c.json;
    // This is a fragment match, not equality. Accepted rows carry an empty fragment and never
    // reach here; an empty fragment would match any reason anyway, since find of an empty string
    // returns 0.
    EXPECT_NE(why.find(c.why), std::string_view::npos) << c.json << ": " << why;
  }
}

TEST(AggsParse, NestingIsBounded) {
  test::JsonArena j;
  std::string body = R"({"g": {"missing": {"field": "f"}}})";
  // The innermost missing aggregation plus kMaxDepth + 5 wrappers gives kMaxDepth + 6 levels, with
  // each wrapper placing the previous body under its aggs.
  for (int i = 0; i < kMaxDepth + 5; ++i) {
    body = R"({"g": {"missing": {"field": "f"}, "aggs": )" + body + "}}";
  }
  std::string_view why;
  auto r = parse(j.mr, j.parse(body), &why);
  ASSERT_FALSE(r);
  // Refused, with a reason the client can act on, not as a malformed request.
  EXPECT_EQ(r.error(), Err::Refused);
  // The whole message is compared, so any rewording of it changes this test.
  EXPECT_EQ(why, "aggregations nest deeper than 100 levels (the aggregation nesting bound)");
}

TEST(AggsParse, TermsOptions) {
  test::JsonArena j;
  // size -5 becomes 0, and size given as the text "3" comes out as 10 rather than being read.
  // "last" holds both terms and avg and parses as a metric, so the later type key decides in this
  // case. In "subs", the top_hits child goes to top_spec and top_name, not sub_specs, and gets
  // size 3.
  auto r = parse(j.mr, j.parse(R"({
    "neg": {"terms": {"field": "f", "size": -5}},
    "strsize": {"terms": {"field": "f", "size": "3", "order": {"_key": "desc"}}},
    "inc": {"terms": {"field": "f", "include": "ab.*c.", "exclude": "x\\.y"}},
    "last": {"terms": {"field": "f"}, "avg": {"field": "n"}},
    "subs": {"terms": {"field": "f"}, "aggs": {"a": {"avg": {"field": "n"}},
                                                 "t": {"top_hits": {}}}}
  })"));
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  auto& a = r->aggs;
  // aggs keeps one entry per name, in request order, which the indexes below rely on.
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0].as<TermsAgg>()->size, 0u);
  EXPECT_EQ(a[1].as<TermsAgg>()->size, 10u);
  ASSERT_EQ(a[1].as<TermsAgg>()->order.size(), 1u);
  EXPECT_EQ(a[1].as<TermsAgg>()->order.front().by, OrderStep::By::key);
  EXPECT_TRUE(a[1].as<TermsAgg>()->order.front().desc);
  // Regular expressions, matched whole as they are written.
  EXPECT_EQ(*a[2].as<TermsAgg>()->include_regex, "ab.*c.");
  EXPECT_EQ(*a[2].as<TermsAgg>()->exclude_regex, "x\\.y");
  EXPECT_EQ(a[3].kind(), Agg::Kind::metric);
  const auto* t = a[4].as<TermsAgg>();
  ASSERT_EQ(t->sub_specs.size(), 1u);
  EXPECT_EQ(t->sub_specs[0].name, "a");
  ASSERT_TRUE(t->top_spec);
  EXPECT_EQ(t->top_spec->size, 3u);
  EXPECT_EQ(t->top_name, "t");
}

// Ranges come out ordered by their lower bounds, then their upper ones (open sides outermost),
// keyed by numbers written with a fraction ("100.0") or, for dates, by the dates as the
// aggregation's format writes them.
TEST(AggsParse, RangesAndKeys) {
  test::JsonArena j;
  // Trace of the expected key order. Entries without a lower bound come first, with to 100 before
  // the fully open one that the bare 7 produces. Next comes 0.0001, written 1.0E-4, then the two
  // 1.5 entries, bounded 2.5E7 before open, since "to":"9" as text leaves the upper side open.
  // Last comes from 5, which carries its own key, five.
  auto r = parse(j.mr, j.parse(R"({
    "r": {"range": {"field": "f", "ranges": [{"to": 100}, {"from": 1.5, "to": "9"},
                                             {"from": 5, "key": "five"}, 7,
                                             {"from": 1.5, "to": 2.5e7}, {"from": 0.0001}]}},
    "d": {"date_range": {"field": "d", "ranges": [{"from": "2024-01-02", "to": "2024-01-03||+1d"},
                                                  {"from": 1.9}]}},
    "f": {"date_range": {"field": "d", "format": "yyyy-MM", "time_zone": "+02:00",
                         "ranges": [{"to": "2024-03-01"}]}}
  })"));
  ASSERT_TRUE(r);
  std::vector<std::string_view> keys;
  for (const auto& range : r->aggs[0].as<RangeAgg>()->ranges) keys.push_back(range.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"*-100.0", "*-*", "1.0E-4-*", "1.5-2.5E7", "1.5-*",
                                                 "five"}));
  const auto& ds = r->aggs[1].as<RangeAgg>()->ranges;
  // A from of 1.9 ms is read as 1 ms, the fraction dropped, and the key writes it as a date. This
  // range sorts first because its lower bound is smaller than the 2024 one.
  EXPECT_EQ(*ds[0].from, 1.0);
  EXPECT_EQ(ds[0].key, "1970-01-01T00:00:00.001Z-*");
  // 2024-01-02 at UTC midnight is 1704153600000 ms. "2024-01-03||+1d" applies the date math to
  // reach 2024-01-04, which is 1704326400000 ms.
  EXPECT_EQ(*ds[1].from, 1704153600000.0);
  EXPECT_EQ(*ds[1].to, 1704326400000.0);  // date math is read
  EXPECT_EQ(ds[1].key, "2024-01-02T00:00:00.000Z-2024-01-04T00:00:00.000Z");
  // A date without an offset is a wall time of the zone; the key is written there too.
  const auto& fs = r->aggs[2].as<RangeAgg>()->ranges;
  // With zone +02:00, 2024-03-01 local midnight is 2024-02-29T22:00Z: 1709251200000 - 7200000 =
  // 1709244000000 ms. The key uses the yyyy-MM format, giving 2024-03.
  EXPECT_EQ(*fs[0].to, 1709244000000.0);
  EXPECT_EQ(fs[0].key, "*-2024-03");
}

// Each spec is wrapped as the aggregation named x and must fail. An unknown key is BadAgg, format
// and missing are Unsupported, and keyed must be a boolean. A from that is not a date is BadAgg,
// and bad patterns or zones are Refused.
TEST(AggsParse, RangeOptionsAreReadOrRefused) {
  struct Case {
    const char* spec;
    Err err;
  };
  const Case cases[] = {
      {R"({"range": {"field": "f", "ranges": [], "bogus": 1}})", Err::BadAgg},
      {R"({"range": {"field": "f", "ranges": [], "format": "0.0"}})", Err::Unsupported},
      {R"({"range": {"field": "f", "ranges": [], "missing": 1}})", Err::Unsupported},
      {R"({"range": {"field": "f", "ranges": [], "keyed": "yes"}})", Err::BadAgg},
      {R"({"date_range": {"field": "d", "ranges": [{"from": "yesterday"}]}})", Err::BadAgg},
      {R"({"date_range": {"field": "d", "ranges": [], "format": "yyyy-QQ"}})", Err::Refused},
      {R"({"date_range": {"field": "d", "ranges": [], "time_zone": "Mars/Base"}})", Err::Refused},
  };
  for (const Case& c : cases) {
    test::JsonArena j;
    auto r = parse(j.mr, j.parse(std::string(R"({"x":)") + c.spec + "}"));
    ASSERT_FALSE(r) << c.spec;
    EXPECT_EQ(r.error(), c.err) << c.spec;
  }
}

// Terms: min_doc_count 0 is kept (keys of documents outside the matches show), and an include
// or exclude text must be a regular expression.
TEST(AggsParse, TermsMinimumAndPatterns) {
  // min_doc_count 0 survives parsing as 0 rather than being raised. The bad patterns below are
  // unbalanced, and the reason says they are not valid regular expressions.
  test::JsonArena j;
  auto r = parse(j.mr,
                 j.parse(R"({"t":{"terms":{"field":"f","min_doc_count":0,"include":"a|b"}}})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->aggs[0].as<TermsAgg>()->min_doc_count, 0u);
  for (const char* bad : {R"({"t":{"terms":{"field":"f","include":"a("}}})",
                          R"({"t":{"terms":{"field":"f","exclude":"[b"}}})"}) {
    std::string_view why;
    auto b = parse(j.mr, j.parse(bad), &why);
    ASSERT_FALSE(b) << bad;
    EXPECT_EQ(b.error(), Err::BadAgg) << bad;
    EXPECT_NE(why.find("is not a valid regular expression"), std::string_view::npos) << why;
  }
}

// A buckets path names a sibling with buckets and a number each bucket holds; anything else is
// refused when the request is read, never answered as null.
TEST(AggsParse, PipelinePathsAreChecked) {
  // Sibling setup: t is a terms with an avg a, a stats s and a percentiles p at 50 and 99.9, while
  // m is a top-level max, which has no buckets. Each case adds a max_bucket pipeline x that reads
  // the path under test.
  const char* sibling =
      R"("t":{"terms":{"field":"k"},"aggs":{"a":{"avg":{"field":"n"}},"s":{"stats":{"field":"n"}},
          "p":{"percentiles":{"field":"n","percents":[50,99.9]}}}},"m":{"max":{"field":"n"}})";
  struct Case {
    const char* path;
    const char* why;  // null: accepted
  };
  // Accepted are a bare t, t>_count, a single-value metric, a named stats value, and a requested
  // percentile by dot or in brackets. Refused are an unknown sibling, a sibling without buckets,
  // an unknown sub-aggregation, a named value on a single-value metric, a bare multi-value metric,
  // an unknown stats value, and a percentile not requested (75).
  const Case cases[] = {
      {"t", nullptr},
      {"t>_count", nullptr},
      {"t>a", nullptr},
      {"t>s.max", nullptr},
      {"t>p.50", nullptr},
      {"t>p[99.9]", nullptr},
      {"nothing", "no sibling aggregation is named [nothing]"},
      {"m", "[m] has no buckets to read"},
      {"t>b", "[t] has no metric sub-aggregation [b]"},
      {"t>a.value", "[a] is a single-value metric"},
      {"t>s", "[s] has several values; name one"},
      {"t>s.median", "[s] has no value [median]"},
      {"t>p.75", "[p] has no value [75]"},
  };
  for (const Case& c : cases) {
    test::JsonArena j;
    const std::string body = std::string("{") + sibling +
                             R"(,"x":{"max_bucket":{"buckets_path":")" + c.path + R"("}}})";
    std::string_view why;
    auto r = parse(j.mr, j.parse(body), &why);
    if (c.why == nullptr) {
      EXPECT_TRUE(r) << c.path << ": " << why;
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    // Every bad path is Refused while parsing, not BadAgg, and the reason starts with a fixed
    // prefix naming the path and the pipeline.
    EXPECT_EQ(r.error(), Err::Refused) << c.path;
    EXPECT_NE(why.find(c.why), std::string_view::npos) << c.path << ": " << why;
    EXPECT_EQ(why.rfind(std::string("Invalid buckets_path [") + c.path + "] of [x]: ", 0), 0u)
        << why;
  }
}

// intervalMs converts a unit text to milliseconds, with M counting 30 days, quarter 90 and year
// 365 (1M = 30 * 86400000 = 2592000000). A sign is kept, and underscores separate digits one at a
// time, so 1_000s gives 1000000 but 1__0s fails. Fractions, a missing number, 1q and a count that
// overflows all give nullopt.
TEST(AggsParse, Intervals) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1d", 86400000},
      {"2w", 2 * 604800000LL},
      {"1M", 2592000000},
      {"quarter", 7776000000},
      {"year", 31536000000},
      {"1_000s", 1000000},
      {"-2h", -7200000},
      {"1q", std::nullopt},
      {"h", std::nullopt},
      {"1.5h", std::nullopt},
      {"1ms", 1},
      {"60000ms", 60000},
      {"ms", std::nullopt},
      {"1.5ms", std::nullopt},
      {"1__0s", std::nullopt},
      {"99999999999999999y", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(intervalMs(c.text), c.want) << c.text;
}

// Which bucket rule each interval key gives a text: calendar units (months counted on the
// calendar, weeks from a Monday), fixed lengths, or nothing.
TEST(AggsParse, DateHistogramIntervalsByKey) {
  // dateStep picks the bucket rule for one interval key and text. calendar_interval takes a single
  // unit only. Month, quarter and year count calendar months, with 30, 90 and 365 days as the
  // interval. Week is 7 days shifted by 4, so buckets start on a Monday (the epoch day was a
  // Thursday). Day, hour, minute and second become fixed lengths. fixed_interval takes multiples
  // of days and weeks but no month, quarter or year unit.
  constexpr double kDay = 86400000;
  struct Case {
    const char* key;
    const char* text;
    std::optional<DateStep> want;
  };
  const DateStep month{.interval = 30 * kDay, .months = 1};
  const DateStep quarter{.interval = 90 * kDay, .months = 3};
  const DateStep year{.interval = 365 * kDay, .months = 12};
  const DateStep week{.interval = 7 * kDay, .offset = 4 * kDay};
  const auto fixed = [](double ms) { return DateStep{.interval = ms}; };
  const Case cases[] = {
      {"calendar_interval", "month", month},
      {"calendar_interval", "1M", month},
      {"calendar_interval", "quarter", quarter},
      {"calendar_interval", "1q", quarter},
      {"calendar_interval", "year", year},
      {"calendar_interval", "1y", year},
      {"calendar_interval", "week", week},
      {"calendar_interval", "1w", week},
      {"calendar_interval", "day", fixed(kDay)},
      {"calendar_interval", "1h", fixed(3600000)},
      {"calendar_interval", "minute", fixed(60000)},
      {"calendar_interval", "1s", fixed(1000)},
      {"calendar_interval", "2M", std::nullopt},
      {"calendar_interval", "2w", std::nullopt},
      {"calendar_interval", "30d", std::nullopt},
      {"fixed_interval", "30d", fixed(30 * kDay)},
      {"fixed_interval", "1M", std::nullopt},
      {"fixed_interval", "1w", fixed(7 * kDay)},
      {"fixed_interval", "month", std::nullopt},
      {"fixed_interval", "1q", std::nullopt},
      {"fixed_interval", "2y", std::nullopt},
      {"interval", "1M", month},
      {"interval", "quarter", quarter},
      {"interval", "1w", week},
      {"interval", "2M", std::nullopt},
      {"interval", "7d", fixed(7 * kDay)},
      {"interval", "2q", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = dateStep(c.key, c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.key << " " << c.text;
    if (!got) continue;
    // All three fields must match, because a month step and a fixed 30-day step share the same
    // interval and differ only in months.
    EXPECT_EQ(got->interval, c.want->interval) << c.key << " " << c.text;
    EXPECT_EQ(got->offset, c.want->offset) << c.key << " " << c.text;
    EXPECT_EQ(got->months, c.want->months) << c.key << " " << c.text;
  }
  // The refusal names the interval.
  test::JsonArena j;
  std::string_view why;
  auto r = parse(j.mr,
                 j.parse(R"({"a": {"date_histogram": {"field": "f", "calendar_interval": "2M"}}})"),
                 &why);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Err::Refused);
  EXPECT_NE(why.find("[2M]"), std::string_view::npos) << why;
}

// parseTopHitsSpec defaults to size 3, ascending order, no sort field and source enabled. _score
// or an empty sort leaves no field, while a bare text or an object sets the field and direction. A
// size of -1 becomes 0, _source disables only as the boolean false, not as text, and a non-object
// such as 7 gives all defaults.
TEST(AggsParse, TopHitsSpecAndMetricOptions) {
  test::JsonArena j;
  struct Case {
    const char* json;
    std::optional<std::string_view> field;
    bool desc;
    std::uint64_t size;
    bool source;
  };
  const Case cases[] = {
      {R"({"sort": [{"f": {"order": "desc"}}]})", "f", true, 3, true},
      {R"({"sort": ["_score"]})", std::nullopt, false, 3, true},
      {R"({"sort": []})", std::nullopt, false, 3, true},
      {R"({"sort": "g", "size": -1, "_source": "false"})", "g", false, 0, true},
      {R"({"sort": {"h": "desc"}, "_source": false})", "h", true, 3, false},
      {R"(7)", std::nullopt, false, 3, true},
  };
  for (const auto& c : cases) {
    auto s = parseTopHitsSpec(j.parse(c.json));
    EXPECT_EQ(s.sort_field, c.field) << c.json;
    EXPECT_EQ(s.sort_desc, c.desc) << c.json;
    EXPECT_EQ(s.size, c.size) << c.json;
    EXPECT_EQ(s.source_enabled, c.source) << c.json;
  }
  // Ten entries are read back by position. sigma given as text leaves 2, and a script leaves field
  // empty. Composite size 0 becomes 1, a desc source sets asc false, and after k 5 is stored as
  // int64. auto_date_histogram buckets 0 becomes 1, and 10 is used when buckets is absent. A
  // buckets_path naming only c reads _count. missing is a FilterAgg with its own prefix and a
  // query, global is one with no query, and an empty filters array is unkeyed.
  auto r = parse(j.mr, j.parse(R"({
    "x": {"extended_stats": {"field": "f", "sigma": "3"}},
    "s": {"avg": {"field": "f", "script": "doc['n'].value"}},
    "c": {"composite": {"size": 0, "sources": [{"k": {"terms": {"field": "f", "order": "desc"}}}],
                        "after": {"k": 5}}},
    "ad": {"auto_date_histogram": {"field": "d", "buckets": 0}},
    "ad2": {"auto_date_histogram": {"field": "d"}},
    "p": {"avg_bucket": {"buckets_path": "c>_count"}},
    "q": {"sum_bucket": {"buckets_path": "c"}},
    "m": {"missing": {"field": "z"}},
    "g": {"global": {}},
    "fs": {"filters": {"filters": []}}
  })"));
  ASSERT_TRUE(r) << static_cast<int>(r.error());
  auto& a = r->aggs;
  EXPECT_EQ(a[0].as<Metric>()->sigma, 2.0);
  EXPECT_TRUE(a[1].as<Metric>()->field.empty());
  EXPECT_NE(a[1].as<Metric>()->script, nullptr);
  const auto* c = a[2].as<CompositeAgg>();
  EXPECT_EQ(c->size, 1u);
  EXPECT_FALSE(c->sources[0].asc);
  ASSERT_TRUE(c->after);
  EXPECT_EQ(std::get<std::int64_t>((*c->after)[0].v), 5);
  EXPECT_EQ(a[3].as<AutoDateHistAgg>()->target, 1u);
  EXPECT_EQ(a[4].as<AutoDateHistAgg>()->target, 10u);
  EXPECT_EQ(a[5].as<PipelineAgg>()->path_agg, "c");
  EXPECT_EQ(a[5].as<PipelineAgg>()->path_metric, "_count");
  EXPECT_EQ(a[6].as<PipelineAgg>()->path_agg, "c");
  EXPECT_EQ(a[6].as<PipelineAgg>()->path_metric, "_count");
  EXPECT_EQ(a[7].as<FilterAgg>()->typed_prefix, "missing");
  EXPECT_NE(a[7].as<FilterAgg>()->query, nullptr);
  EXPECT_TRUE(a[8].as<FilterAgg>()->is_global);
  EXPECT_EQ(a[8].as<FilterAgg>()->query, nullptr);
  EXPECT_TRUE(a[9].as<FiltersAgg>()->entries.empty());
  EXPECT_FALSE(a[9].as<FiltersAgg>()->keyed);
}

TEST(AggsParse, NestedPrefixesIndexNameAndFieldPaths) {
  test::JsonArena j;
  auto r = parse(j.mr, j.parse(R"({
    "n": {"nested": {"path": "items"}, "aggs": {
      "t": {"terms": {"field": "items.sku"}, "aggs": {"p": {"sum": {"field": "items.price"}}}},
      "same": {"terms": {"field": "items"}},
      "other": {"terms": {"field": "itemsx.y"}},
      "f": {"filter": {"match_all": {}}, "aggs": {"th": {"top_hits": {}}}}
    }},
    "w": {"weighted_avg": {"value": {"field": "v"}, "weight": {"field": "w"}}}
  })"));
  ASSERT_TRUE(r);
  // setIndex reaches down through nested and filter children, including a top_hits below a filter.
  r->setIndex("idx");
  const auto& sub = *r->aggs[0].as<NestedAgg>()->sub;
  // Paths inside a nested aggregation lose the nested path only when they continue it with a dot:
  // items.sku becomes sku and items.price becomes price, while items itself and itemsx.y stay
  // whole.
  EXPECT_EQ(sub.aggs[0].as<TermsAgg>()->field, "sku");
  EXPECT_EQ(sub.aggs[0].as<TermsAgg>()->sub_specs[0].field, "price");
  EXPECT_EQ(sub.aggs[1].as<TermsAgg>()->field, "items");
  EXPECT_EQ(sub.aggs[2].as<TermsAgg>()->field, "itemsx.y");
  EXPECT_EQ(sub.aggs[0].as<TermsAgg>()->index_name, "idx");
  const auto& f = *sub.aggs[3].as<FilterAgg>();
  EXPECT_EQ(f.sub->aggs[0].as<TopHitsAgg>()->index_name, "idx");
  // fieldPaths of this request names the nested path items, not the inner fields, then v and w of
  // the weighted_avg.
  const auto paths = r->fieldPaths(j.mr);
  EXPECT_EQ(std::vector<std::string_view>(paths.begin(), paths.end()),
            (std::vector<std::string_view>{"items", "v", "w"}));
}

// needsSource is false when only a metric and a terms read fields. It is true with a top_hits, a
// global, a geo_centroid, or a filter holding a missing. hasGlobal is true only in the global row.
TEST(AggsParse, WhatTheScanMustFetch) {
  struct Case {
    const char* json;
    bool needs_source;
    bool has_global;
  };
  const Case cases[] = {
      {R"({"a":{"avg":{"field":"x"}},"t":{"terms":{"field":"k"}}})", false, false},
      {R"({"t":{"terms":{"field":"k"},"aggs":{"h":{"top_hits":{}}}}})", true, false},
      {R"({"g":{"global":{}}})", true, true},
      {R"({"c":{"geo_centroid":{"field":"p"}}})", true, false},
      {R"({"f":{"filter":{"match_all":{}},"aggs":{"m":{"missing":{"field":"x"}}}}})", true, false},
  };
  for (const auto& c : cases) {
    test::JsonArena j;
    auto r = parse(j.mr, j.parse(c.json));
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->needsSource(), c.needs_source) << c.json;
    EXPECT_EQ(r->hasGlobal(), c.has_global) << c.json;
  }
  test::JsonArena j;
  // The expected list follows request order and, within a script, the order the doc fields appear.
  // So a, b and c from the sum come before k and z of the terms, and the composite source f1 comes
  // before its sub-aggregation's f2.
  auto r = parse(j.mr, j.parse(R"({
    "s": {"sum": {"script": "doc['a'].value > 1 ? doc['b'].value : doc['c'].value"}},
    "t": {"terms": {"field": "k"}, "aggs": {"m": {"max": {"script": "doc['z'].value"}}}},
    "c": {"composite": {"sources": [{"x": {"terms": {"field": "f1"}}}]},
          "aggs": {"n": {"min": {"field": "f2"}}}},
    "mt": {"multi_terms": {"terms": [{"field": "g1"}, {"field": "g2"}]}},
    "r": {"range": {"field": "r1", "ranges": []},
          "aggs": {"w": {"weighted_avg": {"value": {"field": "v1"}, "weight": {"field": "w1"}}}}}
  })"));
  ASSERT_TRUE(r);
  const auto paths = r->fieldPaths(j.mr);
  // A bucket's metrics name every path they read: script fields, and a weight beside a value.
  EXPECT_EQ(std::vector<std::string_view>(paths.begin(), paths.end()),
            (std::vector<std::string_view>{"a", "b", "c", "k", "z", "f1", "f2", "g1", "g2", "r1",
                                           "v1", "w1"}));
}

}  // namespace
}  // namespace kvl::search::aggs
