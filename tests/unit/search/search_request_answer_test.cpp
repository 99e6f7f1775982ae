/*
 * Tests the parts that build a search answer: clipping of hit totals, page ranges and the page's
 * max score, rendering one hit with source selection and highlights, streaming a page of hits as
 * text, the answer envelope, and running out of memory. Most tests build inputs, render them as
 * JSON values into the fixture's arena, and compare the stringified text with expected text. The
 * streamed page is checked against the array of individually rendered hits, so the two paths must
 * stay byte for byte the same.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include "search/executor.h"

namespace kvl::search::executor {
namespace {

// All values live in one monotonic arena that frees nothing until the fixture is destroyed, so
// parsed values stay valid for the whole test.
class SearchAnswerTest : public ::testing::Test {
 protected:
  json::Value parse(std::string_view text) {
    // A failed parse records a failure but yields null, so the case goes on and fails at its
    // comparison instead of reading an empty result.
    auto v = json::parse(arena_, text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::null();
  }
  std::string text(const json::Value& v) {
    // "<oom>" stands in when stringify fails, and no expected string equals it.
    auto s = json::stringify(arena_, v);
    return s ? std::string(*s) : "<oom>";
  }
  std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(SearchAnswerTest, TotalIsClippedOnlyByAnExplicitCap) {
  struct Case {
    std::int32_t cap;
    bool explicit_cap;
    HitsTotal counted;
    HitsTotal want;
  };
  // Without clip the count passes unchanged, even past the cap. With clip and cap 5, a count of
  // 100 becomes {5, not exact}, meaning at least 5; counts at or under the cap keep their
  // exactness. A negative cap acts as 0, so -3 with 100 gives {0, not exact} while 0 counted stays
  // {0, exact}.
  const Case cases[] = {
      {5, false, {100, true}, {100, true}}, {10000, false, {10000, false}, {10000, false}},
      {5, true, {100, true}, {5, false}},   {5, true, {5, true}, {5, true}},
      {5, true, {3, true}, {3, true}},      {5, true, {3, false}, {3, false}},
      {0, true, {100, true}, {0, false}},   {-3, true, {100, true}, {0, false}},
      {-3, true, {0, true}, {0, true}},
  };
  for (const Case& c : cases) {
    HitsTotal got = clipTotal(c.counted, TotalCap{.cap = c.cap, .clip = c.explicit_cap});
    EXPECT_EQ(got.value, c.want.value) << c.cap << " " << c.counted.value;
    EXPECT_EQ(got.exact, c.want.exact) << c.cap << " " << c.counted.value;
  }
}

TEST_F(SearchAnswerTest, PageRangeAndMaxScore) {
  struct Case {
    std::int64_t from, size;
    std::size_t n, begin, end;
  };
  // A start past the end gives an empty range at n (200+10 of 100 gives 100..100), a negative
  // start counts as 0, and INT64_MAX+INT64_MAX must not overflow but clamps to 7..7.
  const Case cases[] = {
      {0, 10, 100, 0, 10},
      {95, 10, 100, 95, 100},
      {200, 10, 100, 100, 100},
      {0, 0, 100, 0, 0},
      {0, 10, 0, 0, 0},
      {-5, 10, 100, 0, 10},
      {INT64_MAX, INT64_MAX, 7, 7, 7},
  };
  for (const Case& c : cases) {
    PageRange r = pageRange(c.from, c.size, c.n);
    EXPECT_EQ(r.begin, c.begin) << c.from << "+" << c.size << " of " << c.n;
    EXPECT_EQ(r.end, c.end) << c.from << "+" << c.size << " of " << c.n;
  }

  // An empty page has no max score rather than 0.
  EXPECT_FALSE(pageMaxScore({}));
  std::pmr::vector<Match> page(&arena_);
  // The largest score sits in the middle, so neither the first nor the last element passes by
  // chance.
  for (double s : {0.5, 2.25, 1.0}) page.push_back(Match{.id = "d", .score = s, .keys = {}});
  ASSERT_TRUE(pageMaxScore(page));
  EXPECT_EQ(*pageMaxScore(page), 2.25);
}

TEST_F(SearchAnswerTest, HitKeysAndSourceSelection) {
  // Only an unfiltered "true" selection copies the stored text with its spacing; any filtering
  // re-renders compactly, and "5" gives the whole source compacted.
  const char* stored = R"({"b": 2, "a":{"x":1}})";  // spacing kept only when embedded whole
  struct Case {
    const char* spec;
    const char* source_text;
    const char* want_source;  // nullptr: no "_source" key
  };
  // Unparsable or empty stored text renders as an empty object, not as an error.
  const Case cases[] = {
      {"true", stored, R"({"b": 2, "a":{"x":1}})"},
      {"false", stored, nullptr},
      {R"(["a.x"])", stored, R"({"a":{"x":1}})"},
      {R"({"excludes":["b"]})", stored, R"({"a":{"x":1}})"},
      {"5", stored, R"({"b":2,"a":{"x":1}})"},
      {R"(["a"])", "{broken", "{}"},
      {"true", "", "{}"},
  };
  for (const Case& c : cases) {
    std::string got = text(renderHit(arena_, HitParts{.index = "alias1",
                                                      .id = "7",
                                                      .score = 1.5,
                                                      .source_spec = parse(c.spec),
                                                      .source_text = c.source_text}));
    std::string want = R"({"_index":"alias1","_id":"7","_score":1.5)";
    if (c.want_source) want += std::string(R"(,"_source":)") + c.want_source;
    want += "}";
    EXPECT_EQ(got, want) << c.spec;
  }
  // With source off and a highlight given, "highlight" follows "_score" directly.
  std::string with_highlight =
      text(renderHit(arena_, HitParts{.index = "i",
                                      .id = "1",
                                      .score = 1,
                                      .source_spec = json::boolean(false),
                                      .highlight = parse(R"({"t":["<em>x</em>"]})")}));
  EXPECT_EQ(with_highlight,
            R"({"_index":"i","_id":"1","_score":1,"highlight":{"t":["<em>x</em>"]}})");
}

// A page written as text must be byte for byte the array of rendered hits: ids that need
// escaping or are not UTF-8, scores whose text is reused from the hit before (equal, -0 beside
// 0, NaN, magnitudes too long to keep), every kind of source selection and highlights, in
// seeded random orders.
TEST_F(SearchAnswerTest, HitsTextIsTheRenderedArray) {
  // Ids that need escaping, control bytes, valid and invalid multi-byte sequences, an embedded NUL
  // and a long id.
  const std::string_view ids[] = {"7",
                                  "",
                                  "a\"b\\c",
                                  "tab\there",
                                  "\x01\x1f",
                                  "caf\xc3\xa9",
                                  "bad\xff\xfe",
                                  "\xed\xa0\x80",
                                  std::string_view("n\0ul", 4),
                                  "a-rather-long-identifier-of-forty-bytes-x"};
  // Equal neighbours, both signed zeros, tiny and huge magnitudes, NaN and infinity, so the text
  // form of each score is exercised.
  const double scores[] = {1,
                           1,
                           0,
                           -0.0,
                           0.1,
                           1.5,
                           13.463632583618164,
                           1e-7,
                           1e300,
                           -1e-300,
                           2.5e15,
                           9007199254740993.0,
                           std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -2};
  const char* specs[] = {"true",
                         "false",
                         R"("a")",
                         R"(["a","b*"])",
                         R"({"excludes":["b"]})",
                         R"({"includes":["a.x"],"excludes":["c"]})",
                         "5"};
  const std::string_view stored[] = {R"({"a":{"x":1},"b":2,"bb":[1,2],"c":"x\u00e9"})", "",
                                     "{broken", R"([1,2])", R"({"b":"only"})"};
  const char* highlights[] = {nullptr, R"({"t":["<em>x</em>"]})"};
  // Neighbours whose text differs although they compare equal (or never compare equal).
  const std::vector<double> runs[] = {
      {0, -0.0, 0, -0.0},
      {scores[12], scores[12], 1, scores[12]},
      {1e300, 1e300, -1e-300, -1e-300, 1e300},
      {1, 1, 1.5, 1.5, 1},
  };
  // Id and spec are fixed, so only the score text differs between hits; a page that reused the
  // previous hit's score text whenever scores compared equal would print 0 for -0, and NaN never
  // compares equal.
  for (const std::vector<double>& run : runs) {
    HitsText page(arena_, "i");
    json::Value want = json::arr(arena_);
    for (double score : run) {
      const HitParts hit{
          .index = "i", .id = "1", .score = score, .source_spec = json::boolean(false)};
      page.add(hit);
      want.arrayRef().push_back(renderHit(arena_, hit));
    }
    EXPECT_EQ(std::string(page.finish().textValue()), text(want));
  }
  for (const std::string_view index : {std::string_view("idx"), std::string_view("al\"ias")}) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
      // A small linear congruential generator seeded from the loop counter, so a failing seed
      // printed below reproduces the same page; the low eight bits are dropped before the modulo.
      std::uint32_t rng = seed * 2654435761u;
      auto pick = [&rng](std::size_t n) {
        rng = rng * 1664525u + 1013904223u;
        return static_cast<std::size_t>((rng >> 8) % n);
      };
      HitsText page(arena_, index);
      json::Value want = json::arr(arena_);
      // n ranges over 0..11, so empty pages are covered too.
      const std::size_t n = pick(12);
      // A run of one source selection, as a real page has, or a mix.
      const bool mixed = pick(2) == 0;
      const json::Value page_spec = parse(specs[pick(std::size(specs))]);
      for (std::size_t i = 0; i < n; ++i) {
        const char* h = highlights[pick(std::size(highlights))];
        const HitParts hit{.index = index,
                           .id = ids[pick(std::size(ids))],
                           .score = scores[pick(2) == 0 ? 0 : pick(std::size(scores))],
                           .source_spec = mixed ? parse(specs[pick(std::size(specs))]) : page_spec,
                           .source_text = stored[pick(std::size(stored))],
                           .highlight = h ? std::optional<json::Value>(parse(h)) : std::nullopt};
        page.add(hit);
        want.arrayRef().push_back(renderHit(arena_, hit));
      }
      const json::Value got = page.finish();
      // finish returns the whole array as one raw text value, which is why it is compared through
      // textValue.
      ASSERT_TRUE(got.isNumberText());
      EXPECT_EQ(std::string(got.textValue()), text(want)) << "seed " << seed << " index " << index;
      // Embedding that raw text in the answer must give the same output as embedding the built
      // array.
      EXPECT_EQ(text(renderAnswer(arena_, AnswerParts{.hits = got})),
                text(renderAnswer(arena_, AnswerParts{.hits = want})));
    }
  }
}

TEST_F(SearchAnswerTest, EmptyTextsRenderAsEmptyStrings) {
  // Default parts render their empty index and id as empty strings and the score as 0.
  EXPECT_EQ(text(renderHit(arena_, HitParts{.source_spec = json::boolean(false)})),
            R"({"_index":"","_id":"","_score":0})");
}

TEST_F(SearchAnswerTest, AnswerShape) {
  json::Value hits = parse(R"([{"_id":"a"}])");
  EXPECT_EQ(text(renderAnswer(arena_, AnswerParts{.took_ms = 3,
                                                  .total = {.value = 10, .exact = false},
                                                  .max_score = 0.75,
                                                  .hits = hits})),
            R"({"took":3,"timed_out":false,)"
            R"("_shards":{"total":1,"successful":1,"skipped":0,"failed":0},)"
            R"("hits":{"total":{"value":10,"relation":"gte"},"max_score":0.75,)"
            R"("hits":[{"_id":"a"}]}})");

  // With a trace the "trace" object follows "took", holding the plan name and empty decisions and
  // stages; a missing max score renders as null and an exact total as "eq".
  Trace trace(arena_);
  trace.plan_kind = "scan_all";
  EXPECT_EQ(text(renderAnswer(arena_, AnswerParts{.took_ms = 0,
                                                  .trace = &trace,
                                                  .total = {.value = 4, .exact = true},
                                                  .hits = json::arr(arena_)})),
            R"({"took":0,"trace":{"plan":"scan_all","decisions":{},"stages":[]},)"
            R"("timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,"failed":0},)"
            R"("hits":{"total":{"value":4,"relation":"eq"},"max_score":null,"hits":[]}})");
}

// Running out of memory is left to the search's entry points.
TEST_F(SearchAnswerTest, ExhaustedArenaThrowsOutOfMemory) {
  // A 48-byte buffer with the null resource upstream: once it is used up, the next allocation
  // throws bad_alloc, and both render functions must let it escape rather than return a partial
  // value.
  std::array<std::byte, 48> buf;
  std::pmr::monotonic_buffer_resource small(buf.data(), buf.size(),
                                            std::pmr::null_memory_resource());
  // The hits array is built in the large arena, so only the envelope's own allocations draw on the
  // small buffer.
  EXPECT_THROW((void)renderAnswer(small, AnswerParts{.hits = json::arr(arena_)}), std::bad_alloc);
  EXPECT_THROW((void)renderHit(small, HitParts{.index = "i", .id = "1"}), std::bad_alloc);
}

}  // namespace
}  // namespace kvl::search::executor
