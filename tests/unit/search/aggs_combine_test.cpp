// Merge of the accumulated aggregation state of several indexes: the documents split over
// indexes must answer exactly what one index holding all of them answers, for every kind,
// below buckets, with typed keys or without.
#include "search/aggs.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "index/json_fixture.h"
#include "index/mapping.h"

namespace kvl::search::aggs {
namespace {

// Holds everything a run needs in one JSON arena: the parsed bodies, the documents, the boxed sets
// and the texts of their ids. table is the mapping every set gets, empty unless a test fills it.
struct Indexes {
  kvl::test::JsonArena j;
  index::mapping::FieldTable table;

  // One accumulated set per part, each fed its documents in order; every document keeps the
  // id and score it has in the whole list, and every set the same index name, so that hits
  // read the same whichever set kept them.
  std::vector<AggSet*> sets(std::string_view aggs,
                            const std::vector<std::vector<std::string>>& parts) {
    // n counts documents across all parts, so a document keeps the id and score of its place in
    // the whole list. The fifth one is "d4" with score 2.0 in any split, since 4 % 3 is 1.
    std::vector<AggSet*> out;
    filter::Ctx ctx{.arena = &j.mr, .table = &table, .now_ms = 0};
    std::size_t n = 0;
    for (const auto& part : parts) {
      // Each part parses the body again, so the sets share no state before they are merged.
      auto set = parse(j.mr, j.parse(aggs));
      EXPECT_TRUE(set.has_value()) << aggs;
      // A body that fails to parse gives no sets at all, which callers see as the wrong number of
      // sets.
      if (!set) return {};
      // The parsed set is moved into storage from the arena, so the pointer handed to mergeSets
      // stays valid as long as j does.
      auto* boxed = new (j.mr.allocate(sizeof(AggSet), alignof(AggSet))) AggSet(std::move(*set));
      boxed->setIndex("idx");
      boxed->setMapping(j.mr, table);
      for (const std::string& d : part) {
        const DocRef ref{.id = text("d" + std::to_string(n)),
                         .score = 1.0 + static_cast<double>(n % 3)};
        const json::Value doc = j.parse(d);
        // Every document goes through both accumulate and accumulateGlobal, in the same order as
        // in the one-index run. So each split feeds each path exactly what the whole list feeds
        // it.
        EXPECT_TRUE(boxed->accumulate(j.mr, ctx, doc, ref).has_value());
        EXPECT_TRUE(boxed->accumulateGlobal(j.mr, ctx, doc, ref).has_value());
        ++n;
      }
      out.push_back(boxed);
    }
    return out;
  }

  // Copies into the arena, so the id view in a DocRef outlives the temporary string it was built
  // from.
  std::string_view text(const std::string& s) { return json::copyText(j.mr, s); }
  // Renders a value as JSON text through the arena.
  std::string str(const json::Value& v) { return std::string(*json::stringify(j.mr, v)); }
};

// One merge scenario: a label for the trace, the aggregation body, and one JSON document per
// entry.
struct Case {
  const char* what;
  const char* aggs;
  std::vector<std::string> docs;
};

// The documents split at every point into two indexes, and into one index each, against all
// of them in one index.
void expectSameAsOneIndex(const Case& c, bool typed) {
  SCOPED_TRACE(std::string(c.what) + (typed ? " (typed keys)" : ""));
  Indexes one;
  // The reference is a single set fed every document and rendered in the same keyed mode as the
  // merge.
  const auto whole = one.sets(c.aggs, {c.docs});
  ASSERT_EQ(whole.size(), 1u);
  auto want = whole.front()->render(one.j.mr, typed);
  ASSERT_TRUE(want);
  const std::string expected = one.str(*want);
  // For n documents, the two-way splits run from an empty first index to an empty last one, n + 1
  // of them. One more split gives each document an index of its own. Four documents make six
  // merges, two of them with an empty index.
  std::vector<std::vector<std::vector<std::string>>> splits;
  for (std::size_t at = 0; at <= c.docs.size(); ++at)
    splits.push_back({{c.docs.begin(), c.docs.begin() + static_cast<std::ptrdiff_t>(at)},
                      {c.docs.begin() + static_cast<std::ptrdiff_t>(at), c.docs.end()}});
  std::vector<std::vector<std::string>> each;
  for (const std::string& d : c.docs) each.push_back({d});
  splits.push_back(each);
  for (const auto& parts : splits) {
    // A fresh arena per split keeps one merge from reading what another left. The last argument is
    // the bucket limit, 0 as in the other merges here that expect no refusal.
    Indexes many;
    auto got = mergeSets(many.j.mr, many.sets(c.aggs, parts), typed, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(many.str(*got), expected) << parts.size() << " indexes, the first holding "
                                        << parts.front().size() << " documents";
  }
}

// Each case aims at a different merge path: terms cut to two buckets with every metric and
// pipelines above them, top hits past their first hit, histograms whose indexes leave gaps between
// keys, ranges and geo rings, composites paged after a key, multi_terms and auto_date_histogram,
// and single-bucket, filters and nested aggregations.
const Case kCases[] = {
    {"terms with every metric and top hits below, and pipelines over them",
     R"({"t":{"terms":{"field":"k","size":2},"aggs":{
           "avg":{"avg":{"field":"n"}},"min":{"min":{"field":"n"}},"max":{"max":{"field":"n"}},
           "sum":{"sum":{"field":"n"}},"vc":{"value_count":{"field":"n"}},
           "card":{"cardinality":{"field":"n"}},"st":{"stats":{"field":"n"}},
           "ex":{"extended_stats":{"field":"n","sigma":3}},
           "wa":{"weighted_avg":{"value":{"field":"n"},"weight":{"field":"w"}}},
           "pc":{"percentiles":{"field":"n","percents":[10,50,90]}},
           "pr":{"percentile_ranks":{"field":"n","values":[2,4]}},
           "top":{"top_hits":{"size":2,"sort":[{"n":"desc"}],"_source":["k"]}}}},
         "avg_of":{"avg_bucket":{"buckets_path":"t>avg"}},
         "max_of":{"max_bucket":{"buckets_path":"t>st.max"}},
         "min_count":{"min_bucket":{"buckets_path":"t>_count"}},
         "stats_of":{"stats_bucket":{"buckets_path":"t>pc.50"}}})",
     {R"({"k":"a","n":1,"w":2})", R"({"k":"b","n":4,"w":1})", R"({"k":["a","c"],"n":6,"w":1})",
      R"({"k":"b","n":[2,8],"w":3})", R"({"k":"a","n":5})", R"({"k":"c","w":4})"}},
    {"top hits by score and by field, from past the first hits",
     R"({"s":{"top_hits":{"size":2,"from":1}},"f":{"top_hits":{"size":3,"sort":["k"]}},
         "m":{"max":{"field":"n"}},"c":{"cardinality":{"field":"k"}}})",
     {R"({"k":"e","n":1})", R"({"k":"b","n":2})", R"({"k":"d"})", R"({"k":"a","n":-3})",
      R"({"n":7})"}},
    {"histograms: gaps between indexes filled, metrics below, ordered by a metric",
     R"({"h":{"histogram":{"field":"n","interval":2},"aggs":{"s":{"sum":{"field":"n"}}}},
         "o":{"histogram":{"field":"n","interval":3,"order":{"m":"desc"},"min_doc_count":1},
          "aggs":{"m":{"max":{"field":"n"}}}},
         "d":{"date_histogram":{"field":"t","calendar_interval":"month"},
          "aggs":{"p":{"percentiles":{"field":"n"}}}},
         "dh":{"avg_bucket":{"buckets_path":"d>p.50"}}})",
     {R"({"n":1,"t":"2024-01-31T23:00:00Z"})", R"({"n":9,"t":"2024-04-02T00:00:00Z"})",
      R"({"n":4})", R"({"n":[4,5],"t":"2024-02-01T00:00:00Z"})"}},
    {"ranges and rings with metrics below",
     R"({"r":{"range":{"field":"n","ranges":[{"from":3},{"to":3},{"from":1,"to":5}]},
          "aggs":{"a":{"avg":{"field":"n"}}}},
         "g":{"geo_distance":{"field":"p","origin":{"lat":0,"lon":0},
              "ranges":[{"to":200000},{"from":200000}]},"aggs":{"c":{"value_count":{"field":"n"}}}},
         "rs":{"sum_bucket":{"buckets_path":"r>a"}}})",
     {R"({"n":1,"p":{"lat":1,"lon":1}})", R"({"n":4,"p":{"lat":0,"lon":1}})", R"({"n":7})",
      R"({"n":3,"p":[[1,1],[40,40]]})"}},
    {"composite over many values, metrics below, paged after a key",
     R"({"c":{"composite":{"size":3,"sources":[{"k":{"terms":{"field":"k"}}},
           {"h":{"histogram":{"field":"n","interval":5,"order":"desc"}}}]},
          "aggs":{"s":{"sum":{"field":"n"}}}},
         "a":{"composite":{"size":2,"after":{"k":"a"},"sources":[{"k":{"terms":{"field":"k"}}}]}},
         "sc":{"max_bucket":{"buckets_path":"c>s"}}})",
     {R"({"k":["a","b"],"n":[1,6]})", R"({"k":"b","n":2})", R"({"k":"c","n":11})",
      R"({"k":["a","c"],"n":7})"}},
    {"composite pages held by each index alone (no pipeline reads them), merged",
     R"({"c":{"composite":{"size":2,"sources":[{"k":{"terms":{"field":"k","order":"desc"}}}]},
          "aggs":{"m":{"max":{"field":"n"}},"d":{"cardinality":{"field":"n"}}}},
         "p":{"composite":{"size":2,"after":{"k":"b"},"sources":[{"k":{"terms":{"field":"k"}}}]},
          "aggs":{"s":{"sum":{"field":"n"}}}}})",
     {R"({"k":"a","n":1})", R"({"k":"e","n":2})", R"({"k":"c","n":3})", R"({"k":["d","e"],"n":4})",
      R"({"k":"b","n":5})", R"({"k":"e","n":6})", R"({"k":"c","n":7})", R"({"k":"d","n":4})"}},
    {"multi_terms over many values, cut to its size; auto_date_histogram over every sample",
     R"({"m":{"multi_terms":{"terms":[{"field":"k"},{"field":"n"}],"size":3}},
         "a":{"auto_date_histogram":{"field":"t","buckets":3}}})",
     {R"({"k":["a","b"],"n":1,"t":"2024-01-01T00:00:00Z"})",
      R"({"k":"a","n":[1,2],"t":"2024-01-09T00:00:00Z"})", R"({"k":"b","n":2,"t":"2024-01-02"})",
      R"({"k":"c","n":1,"t":"2024-02-20T00:00:00Z"})"}},
    {"single buckets, filters and nesting, each summing below",
     R"({"g":{"global":{},"aggs":{"t":{"terms":{"field":"k"}},"a":{"avg":{"field":"n"}}}},
         "m":{"missing":{"field":"n"},"aggs":{"c":{"value_count":{"field":"k"}}}},
         "f":{"filters":{"filters":{"x":{"term":{"k":"a"}},"y":{"term":{"k":"b"}}}},
          "aggs":{"s":{"stats":{"field":"n"}}}},
         "p":{"filters":{"filters":[{"term":{"k":"a"}},{"match_all":{}}]},
          "aggs":{"h":{"top_hits":{"size":1}}}},
         "ne":{"nested":{"path":"items"},"aggs":{
           "t":{"terms":{"field":"items.c"},"aggs":{"x":{"max":{"field":"items.v"}}}},
           "back":{"reverse_nested":{},"aggs":{"k":{"terms":{"field":"k"}}}}}},
         "c":{"geo_centroid":{"field":"p"}}})",
     {R"({"k":"a","n":1,"items":[{"c":"x","v":2},{"c":"y","v":3}],"p":{"lat":10,"lon":20}})",
      R"({"k":"b","items":[{"c":"y","v":5}]})", R"({"k":"a","n":4,"p":{"lat":-30,"lon":4}})",
      R"({"k":"c","items":[{"c":"x","v":1},{"c":"x","v":9}]})"}},
};

// Each case runs with untyped and typed keys, since the typed form prefixes each aggregation's
// name with its kind.
TEST(AggsMergeState, SplitOverIndexesAnswersAsOneIndex) {
  for (const Case& c : kCases) {
    expectSameAsOneIndex(c, false);
    expectSameAsOneIndex(c, true);
  }
}

// The bucket limit applies to the merged buckets: indexes within it each may pass it together,
// and a histogram's gaps between indexes count.
TEST(AggsMergeState, MergedBucketsPassingTheLimitAreRefused) {
  // Two indexes of one document each. A histogram with interval 1 over n = 0 and n = 9 shows ten
  // buckets once the gap between the indexes is filled, so a limit of 10 passes and 9 is refused.
  // With min_doc_count 1, only the two filled buckets count. The terms case with size 1 shows one
  // bucket of the two keys, so a limit of 1 passes.
  const std::vector<std::vector<std::string>> parts = {{R"({"n":0,"k":"a"})"},
                                                       {R"({"n":9,"k":"b"})"}};
  struct Limit {
    const char* aggs;
    std::int64_t max_buckets;
    bool refused;
  };
  const Limit cases[] = {
      {R"({"t":{"terms":{"field":"k"}}})", 2, false},
      {R"({"t":{"terms":{"field":"k"}}})", 1, true},
      // The limit bounds the buckets shown, not the keys counted.
      {R"({"t":{"terms":{"field":"k","size":1}}})", 1, false},
      {R"({"h":{"histogram":{"field":"n","interval":1}}})", 10, false},
      {R"({"h":{"histogram":{"field":"n","interval":1}}})", 9, true},
      {R"({"h":{"histogram":{"field":"n","interval":1,"min_doc_count":1}}})", 2, false},
  };
  for (const Limit& c : cases) {
    Indexes ix;
    auto got = mergeSets(ix.j.mr, ix.sets(c.aggs, parts), false, c.max_buckets);
    EXPECT_EQ(!got, c.refused) << c.aggs << " limit " << c.max_buckets;
    if (!got) {
      // A refusal must come as TooManyBuckets, not as any other failure.
      EXPECT_EQ(got.error(), Err::TooManyBuckets);
    }
  }
}

// A field mapped as a long in one index and as a double in another: its keys meet as the
// decimals they are (a whole 14 and 14.0 one key, 2^53 + 1 the double it rounds to), in numeric
// order, whichever index comes first.
TEST(AggsMergeState, WholeNumbersAndDecimalsMeetAsDecimals) {
  // Both orders, so the result cannot depend on which index's key kind the merge meets first.
  for (const bool long_first : {true, false}) {
    Indexes ix;
    // Builds a mapping holding only the field n, with the given type.
    auto table = [](index::mapping::OsType t) {
      index::mapping::FieldDef n;
      n.path = "n";
      n.os_type = t;
      index::mapping::FieldTable out;
      out.fields = {n};
      return out;
    };
    const index::mapping::FieldTable longs = table(index::mapping::OsType::long_);
    const index::mapping::FieldTable doubles = table(index::mapping::OsType::double_);
    struct Part {
      const index::mapping::FieldTable* table;
      std::vector<const char*> docs;
    };
    // The long index holds 9007199254740993, which is 2^53 + 1 and rounds to 9007199254740992 as a
    // double. Its 14 and the other index's 14.0 become one key with a count of 2.
    std::vector<Part> parts = {
        {&longs, {R"({"n":10})", R"({"n":100})", R"({"n":14})", R"({"n":9007199254740993})"}},
        {&doubles, {R"({"n":14.6})", R"({"n":14.0})", R"({"n":-0.5})"}}};
    if (!long_first) std::swap(parts[0], parts[1]);
    std::vector<AggSet*> sets;
    for (const Part& p : parts) {
      // Each index reads its documents through its own mapping, given both in the filter context
      // and to setMapping.
      filter::Ctx ctx{.arena = &ix.j.mr, .table = p.table, .now_ms = 0};
      auto set = parse(ix.j.mr, ix.j.parse(R"({"t":{"terms":{"field":"n","order":{"_key":"asc"}}},
                                               "c":{"terms":{"field":"n","size":1}}})"));
      ASSERT_TRUE(set);
      auto* boxed = new (ix.j.mr.allocate(sizeof(AggSet), alignof(AggSet))) AggSet(std::move(*set));
      boxed->setMapping(ix.j.mr, *p.table);
      for (const char* d : p.docs)
        ASSERT_TRUE(boxed->accumulate(ix.j.mr, ctx, ix.j.parse(d), {}).has_value());
      sets.push_back(boxed);
    }
    // The expected "c" keeps only the largest bucket, 14 with 2 documents, so sum_other_doc_count
    // is the remaining 5 of 7. The "dterms#" prefix shows the merged keys are typed as decimals.
    auto got = mergeSets(ix.j.mr, sets, true, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(ix.str(*got),
              R"({"dterms#t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
              R"({"key":-0.5,"doc_count":1},{"key":10,"doc_count":1},{"key":14,"doc_count":2},)"
              R"({"key":14.6,"doc_count":1},{"key":100,"doc_count":1},)"
              R"({"key":9007199254740992,"doc_count":1}]},)"
              R"("dterms#c":{"doc_count_error_upper_bound":0,"sum_other_doc_count":5,"buckets":[)"
              R"({"key":14,"doc_count":2}]}})")
        << (long_first ? "long index first" : "double index first");
  }
}

// Keys of one field mapped as a number in one index and as a text in another meet as texts.
TEST(AggsMergeState, KeysOfDifferentKindsMeetAsTexts) {
  // One index maps n as a long, the other has an empty mapping; both take the text "x7" and the
  // number 7.
  Indexes ix;
  index::mapping::FieldDef n;
  n.path = "n";
  n.os_type = index::mapping::OsType::long_;
  ix.table.fields = {n};
  filter::Ctx ctx{.arena = &ix.j.mr, .table = &ix.table, .now_ms = 0};
  index::mapping::FieldTable none;
  filter::Ctx untyped{.arena = &ix.j.mr, .table = &none, .now_ms = 0};
  std::vector<AggSet*> sets;
  for (const filter::Ctx* c : {&ctx, &untyped}) {
    auto set = parse(ix.j.mr, ix.j.parse(R"({"t":{"terms":{"field":"n"}}})"));
    ASSERT_TRUE(set);
    auto* boxed = new (ix.j.mr.allocate(sizeof(AggSet), alignof(AggSet))) AggSet(std::move(*set));
    ASSERT_TRUE(boxed->accumulate(ix.j.mr, *c, ix.j.parse(R"({"n":"x7"})"), {}).has_value());
    ASSERT_TRUE(boxed->accumulate(ix.j.mr, *c, ix.j.parse(R"({"n":7})"), {}).has_value());
    sets.push_back(boxed);
  }
  // Four documents give three bucket counts: one "x7" is left out, and the number 7 from both
  // indexes meets as the text "7", so "7" holds 2. The "sterms#" prefix shows the keys merged as
  // texts.
  auto got = mergeSets(ix.j.mr, sets, true, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(ix.str(*got),
            R"({"sterms#t":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[)"
            R"({"key":"7","doc_count":2},{"key":"x7","doc_count":1}]}})");
}

}  // namespace
}  // namespace kvl::search::aggs
