#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory_resource>
#include <new>
#include <string>

#include "search/executor.h"

namespace kvl::search::executor {
namespace {

class SearchAnswerTest : public ::testing::Test {
 protected:
  json::Value parse(std::string_view text) {
    auto v = json::parse(arena_, text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::null();
  }
  std::string text(const json::Value& v) {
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

  EXPECT_FALSE(pageMaxScore({}));
  std::pmr::vector<Match> page(&arena_);
  for (double s : {0.5, 2.25, 1.0}) page.push_back(Match{.id = "d", .score = s, .keys = {}});
  ASSERT_TRUE(pageMaxScore(page));
  EXPECT_EQ(*pageMaxScore(page), 2.25);
}

TEST_F(SearchAnswerTest, HitKeysAndSourceSelection) {
  const char* stored = R"({"b": 2, "a":{"x":1}})";  // spacing kept only when embedded whole
  struct Case {
    const char* spec;
    const char* source_text;
    const char* want_source;  // nullptr: no "_source" key
  };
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
  std::string with_highlight =
      text(renderHit(arena_, HitParts{.index = "i",
                                      .id = "1",
                                      .score = 1,
                                      .source_spec = json::boolean(false),
                                      .highlight = parse(R"({"t":["<em>x</em>"]})")}));
  EXPECT_EQ(with_highlight,
            R"({"_index":"i","_id":"1","_score":1,"highlight":{"t":["<em>x</em>"]}})");
}

TEST_F(SearchAnswerTest, EmptyTextsRenderAsEmptyStrings) {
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
  std::array<std::byte, 48> buf;
  std::pmr::monotonic_buffer_resource small(buf.data(), buf.size(),
                                            std::pmr::null_memory_resource());
  EXPECT_THROW((void)renderAnswer(small, AnswerParts{.hits = json::arr(arena_)}), std::bad_alloc);
  EXPECT_THROW((void)renderHit(small, HitParts{.index = "i", .id = "1"}), std::bad_alloc);
}

}  // namespace
}  // namespace kvl::search::executor
