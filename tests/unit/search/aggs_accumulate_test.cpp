// Accumulation of a composite aggregation: it holds only the buckets its page can need, so its
// memory follows the page whatever the number of keys, and every page (with the metrics below
// it) is the one a composite holding every key shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory_resource>
#include <random>
#include <string>

#include <fmt/format.h>

#include "aggs_run.h"
#include "index/json_fixture.h"
#include "search/aggs.h"

namespace kvl::search::aggs {
namespace {

// Counts what the arena above it takes.
class Counting final : public std::pmr::memory_resource {
 public:
  std::size_t bytes = 0;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    bytes += n;
    return std::pmr::new_delete_resource()->allocate(n, align);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    std::pmr::new_delete_resource()->deallocate(p, n, align);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }
};

// Feeds `docs` documents (`doc(i)` gives each one's text) to the aggregations of `body`, in a
// request arena over a counting resource. Gives what the arena took and the rendered result.
struct Fed {
  std::size_t bytes = 0;
  std::string rendered;
};
Fed feed(std::string_view body, int docs, const std::function<std::string(int)>& doc) {
  Counting up;
  std::pmr::monotonic_buffer_resource arena(&up);
  auto set = parse(arena, *json::parse(arena, body));
  EXPECT_TRUE(set) << body;
  if (!set) return {};
  filter::Ctx ctx{.arena = &arena, .table = nullptr, .now_ms = 0};
  std::pmr::monotonic_buffer_resource doc_mr;
  for (int i = 0; i < docs; ++i) {
    doc_mr.release();
    const std::string text = doc(i);  // the parsed value reads its strings in place
    auto d = json::parse(doc_mr, text);
    EXPECT_TRUE(d);
    EXPECT_TRUE(set->accumulate(arena, ctx, *d, DocRef{.id = "d"}));
  }
  Fed out{.bytes = up.bytes};
  auto r = set->render(arena, false);
  EXPECT_TRUE(r);
  if (r) out.rendered = *json::stringify(arena, *r);
  return out;
}

// Keys arriving from the largest down: each new key is smaller than every held one and drops
// the largest, with its metrics (distinct texts and samples included). Holding every key, or
// not reusing what a dropped one held, takes megabytes here.
TEST(AggsComposite, HoldsOnlyItsPageWhateverTheNumberOfKeys) {
  constexpr int kKeys = 100000;
  const Fed fed = feed(
      R"({"c":{"composite":{"size":3,"sources":[{"k":{"terms":{"field":"k"}}}]},
      "aggs":{"mx":{"max":{"field":"n"}},"cd":{"cardinality":{"field":"n"}},
              "p":{"percentiles":{"field":"n","percents":[50]}}}}})",
      2 * kKeys, [](int i) { return fmt::format(R"({{"k":"k{:06}","n":{}}})", kKeys - i / 2, i); });
  EXPECT_LT(fed.bytes, std::size_t{256} << 10);
  std::string want = R"({"c":{"buckets":[)";
  for (int k = 1; k <= 3; ++k) {
    // The two documents of key k are 2 * (kKeys - k) and the one after it.
    const int hi = 2 * (kKeys - k) + 1;
    want += fmt::format(R"({}{{"key":{{"k":"k{:06}"}},"doc_count":2,"mx":{{"value":{}}},)"
                        R"("cd":{{"value":2}},"p":{{"values":{{"50.0":{}}}}}}})",
                        k == 1 ? "" : ",", k, hi, hi - 0.5);
  }
  want += R"(],"after_key":{"k":"k000003"}}})";
  EXPECT_EQ(fed.rendered, want);
}

// What one document needs only while it is taken (its keys and values, the texts of its
// numbers a cardinality compares) does not stay in the request arena: these aggregations over
// few keys take next to nothing there however many documents come, where they took up to
// hundreds of bytes a document.
TEST(AggsAccumulate, DocumentsLeaveNothingBehindButTheirCounts) {
  const Fed fed = feed(
      R"({"t":{"terms":{"field":"g"},"aggs":{"c":{"cardinality":{"field":"h"}}}},
      "m":{"multi_terms":{"terms":[{"field":"g"},{"field":"h"}]}},
      "c":{"cardinality":{"field":"h"}},
      "h":{"histogram":{"field":"h","interval":1},"aggs":{"c":{"cardinality":{"field":"h"}}}},
      "r":{"range":{"field":"h","ranges":[{"to":1},{"from":1}]}}})",
      100000, [](int i) { return fmt::format(R"({{"g":["g{}","x"],"h":{}}})", i % 3, i % 2); });
  EXPECT_LT(fed.bytes, std::size_t{64} << 10);
  EXPECT_NE(fed.rendered.find(R"({"key":"x","doc_count":100000,"c":{"value":2}})"),
            std::string::npos)
      << fed.rendered;
}

// Values a keyword's ignore_above keeps out of its column are not aggregated on any road that
// reads sources: not as keys, counts or distinct values, not as a composite or multi_terms key,
// not as a top_hits sort key, and a document with nothing else counts as missing.
TEST(AggsAccumulate, KeywordValuesPastIgnoreAboveAreNotAggregated) {
  test::Run run;
  kvl::test::JsonArena j;
  auto table = index::mapping::parseMappings(j.parse(R"({"properties":{
      "k":{"type":"keyword","ignore_above":3},"ka":{"type":"keyword","array":true,
      "ignore_above":3},"t":{"type":"text","fields":{"raw":{"type":"keyword","ignore_above":3}}}}})"));
  ASSERT_TRUE(table);
  run.table = std::move(*table);
  const std::string_view docs =
      R"([{"k":"abc","ka":["ab","abcd"],"t":"abcd"},{"k":"abcdef","ka":["abcd"],"t":"ab"},
          {"k":12345,"ka":["xy",123456]}])";
  const struct {
    std::string_view aggs, want;
  } cases[] = {
      {R"({"a":{"terms":{"field":"k"}}})",
       R"({"a":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[{"key":"abc","doc_count":1}]}})"},
      {R"({"a":{"terms":{"field":"ka"}},"b":{"terms":{"field":"t.raw"}}})",
       R"({"a":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[{"key":"ab","doc_count":1},{"key":"xy","doc_count":1}]},)"
       R"("b":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[{"key":"ab","doc_count":1}]}})"},
      {R"({"c":{"cardinality":{"field":"k"}},"v":{"value_count":{"field":"ka"}},"m":{"missing":{"field":"k"}}})",
       R"({"c":{"value":1},"v":{"value":2},"m":{"doc_count":2}})"},
      {R"({"c":{"composite":{"sources":[{"k":{"terms":{"field":"k"}}}]}},"m":{"multi_terms":{"terms":[{"field":"k"},{"field":"ka"}]}}})",
       R"({"c":{"buckets":[{"key":{"k":"abc"},"doc_count":1}],"after_key":{"k":"abc"}},)"
       R"("m":{"doc_count_error_upper_bound":0,"sum_other_doc_count":0,"buckets":[{"key":["abc","ab"],"key_as_string":"abc|ab","doc_count":1}]}})"},
      {R"({"h":{"top_hits":{"size":3,"_source":false,"sort":[{"k":"desc"}]}}})",
       R"({"h":{"hits":{"total":{"value":3,"relation":"eq"},"max_score":1,"hits":[)"
       R"({"_index":"idx","_id":"d0","_score":1,"sort":["abc"]},{"_index":"idx","_id":"d1","_score":1,"sort":[null]},)"
       R"({"_index":"idx","_id":"d2","_score":1,"sort":[null]}]}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.aggs, docs), c.want) << c.aggs;
}

// Pages walked with "after" through keys of two sources (one descending, numbers and texts
// mixed, several values a document, repeated keys in a shuffled order), for several sizes,
// against the same composite read by a sibling pipeline, which holds every key.
TEST(AggsComposite, EveryPageIsThePageOfAllKeys) {
  std::mt19937 rng(71);
  const auto a = [&]() -> std::string {
    const unsigned r = rng() % 40;
    return r < 25 ? std::to_string(r) : fmt::format(R"("t{}")", r - 25);
  };
  std::string docs = "[";
  for (int i = 0; i < 600; ++i) {
    if (i > 0) docs += ",";
    if (rng() % 10 == 0) {
      docs += fmt::format(R"({{"a":{}}})", a());  // no "n": left out
    } else if (rng() % 3 == 0) {
      docs += fmt::format(R"({{"a":[{},{}],"n":{}}})", a(), a(), rng() % 400);
    } else {
      docs += fmt::format(R"({{"a":{},"n":{}}})", a(), rng() % 400);
    }
  }
  docs += "]";
  for (int size : {1, 7, 40}) {
    SCOPED_TRACE(fmt::format("size {}", size));
    std::string after;
    std::size_t keys = 0;
    std::size_t seen = 0;
    for (int page = 0;; ++page) {
      ASSERT_LT(page, 1000);
      const std::string composite = fmt::format(
          R"("c":{{"composite":{{"size":{},{}"sources":[
               {{"a":{{"terms":{{"field":"a","order":"desc"}}}}}},
               {{"h":{{"histogram":{{"field":"n","interval":50}}}}}}]}},
             "aggs":{{"mx":{{"max":{{"field":"n"}}}},"cd":{{"cardinality":{{"field":"n"}}}}}}}})",
          size, after.empty() ? "" : R"("after":)" + after + ",");
      test::Run paged;
      test::Run all;
      const std::string got = paged("{" + composite + "}", docs);
      const std::string every =
          all("{" + composite + R"(,"s":{"stats_bucket":{"buckets_path":"c>_count"}}})", docs);
      const auto ref = all.j.parse(every);
      ASSERT_EQ(every.substr(0, every.find(R"(,"s":)")) + "}", got) << "page " << page;
      if (page == 0)
        keys = static_cast<std::size_t>(json::get(*json::get(ref, "s"), "count")->intValue());
      const auto c = *json::get(paged.j.parse(got), "c");
      seen += json::get(c, "buckets")->arrayRef().size();
      const auto key = json::get(c, "after_key");
      if (!key) break;
      after = *json::stringify(paged.j.mr, *key);
    }
    EXPECT_EQ(seen, keys);
    EXPECT_GT(keys, 150u);
  }
}

// A numeric text such as "nan" keys a histogram source by NaN, which sorts after every other
// number (before every number descending), also when a full page drops keys for it; it is
// written as the text "nan".
TEST(AggsComposite, NaNKeysHaveOnePlace) {
  const char* docs = R"([{"n":3},{"n":"nan"},{"n":1},{"n":"NaN"},{"n":2}])";
  struct Case {
    const char* order;
    int size;
    const char* keys;
  };
  const Case cases[] = {
      {"asc", 10, R"({"h":1},{"h":2},{"h":3},{"h":"nan"})"},
      {"asc", 2, R"({"h":1},{"h":2})"},
      {"desc", 10, R"({"h":"nan"},{"h":3},{"h":2},{"h":1})"},
      {"desc", 2, R"({"h":"nan"},{"h":3})"},
  };
  for (const Case& c : cases) {
    test::Run run;
    const std::string got = run(fmt::format(R"({{"c":{{"composite":{{"size":{},"sources":[
            {{"h":{{"histogram":{{"field":"n","interval":1,"order":"{}"}}}}}}]}}}}}})",
                                            c.size, c.order),
                                docs);
    std::string keys;
    for (std::size_t at = got.find(R"("key":)"); at != std::string::npos;
         at = got.find(R"("key":)", at + 1)) {
      keys += (keys.empty() ? "" : ",") + got.substr(at + 6, got.find('}', at) - at - 5);
    }
    EXPECT_EQ(keys, c.keys) << c.order << " " << c.size << ": " << got;
  }
}

}  // namespace
}  // namespace kvl::search::aggs
